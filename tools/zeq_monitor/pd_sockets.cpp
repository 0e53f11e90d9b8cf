/*
 * Tells whether a datagram's source is one of a process's UDP sockets. fromPd() first compares the
 * source with the endpoints of the last look-up; on a miss it may call refresh(), which collects
 * the socket inodes from the process's descriptors and picks their rows from its UDP table. A
 * failed look-up leaves no endpoints and a text in problem_, which takeProblem() hands out once
 * per change.
 */
#include "pd_sockets.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace zeq_monitor {

namespace {

constexpr auto LOOK_UP_AGAIN_AFTER = std::chrono::milliseconds(100);

std::optional<std::set<unsigned long>> socketInodes(pid_t pid, std::string& error) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (fds == nullptr) {
    error = folder + ": " + strerror(errno);
    return std::nullopt;
  }
  std::set<unsigned long> inodes;
  while (const dirent* entry = readdir(fds)) {
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    // readlink() writes no terminating zero, so one byte is kept free for it. Entries that are no
    // links, such as "." and "..", fail here and are skipped.
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned long inode = 0;
    // "socket:[12345]" gives inode 12345; files and pipes do not match.
    if (sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(fds);
  return inodes;
}

}  // namespace

std::optional<std::vector<Endpoint>> udpEndpointsOf(pid_t pid, std::string& error) {
  const auto inodes = socketInodes(pid, error);
  if (!inodes) return std::nullopt;
  const std::string table = "/proc/" + std::to_string(pid) + "/net/udp";
  std::ifstream file(table);
  if (!file) {
    error = table + ": " + strerror(errno);
    return std::nullopt;
  }
  std::vector<Endpoint> endpoints;
  std::string line;
  std::getline(file, line);  // the heading
  while (std::getline(file, line)) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
    // with the local address as the kernel's 32-bit value and the port, both in hexadecimal.
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    unsigned address = 0;
    unsigned port = 0;
    if (!inodes->contains(inode) || sscanf(local.c_str(), "%8X:%4X", &address, &port) != 2) continue;
    endpoints.push_back({static_cast<uint32_t>(address), static_cast<uint16_t>(port)});
  }
  return endpoints;
}

PdSockets::PdSockets(std::optional<pid_t> pid, std::string pidFile) : pid_(pid), pidFile_(std::move(pidFile)) {}

std::optional<pid_t> PdSockets::currentPid() const {
  if (pid_) return pid_;
  std::ifstream file(pidFile_);
  long pid = 0;
  // The file is read anew on each call; an absent or unreadable number, zero or a negative one
  // counts as no PID.
  if (!(file >> pid) || pid < 1) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool PdSockets::matches(const sockaddr_in& source) const {
  const uint16_t port = ntohs(source.sin_port);
  for (const Endpoint& own : endpoints_) {
    if (own.port == port && (own.address == 0 || own.address == source.sin_addr.s_addr)) return true;
  }
  return false;
}

void PdSockets::refresh(std::optional<pid_t> pid) {
  // The PID and the time are noted before the outcome is known, so a failed look-up also counts
  // towards the 100 ms.
  lookedUp_ = pid;
  refreshed_ = std::chrono::steady_clock::now();
  everRefreshed_ = true;
  endpoints_.clear();
  if (!pid) return;  // a PD not started yet, whose lines cannot have come either
  std::string error;
  if (const auto found = udpEndpointsOf(*pid, error)) {
    endpoints_ = *found;
    problem_.clear();
  } else {
    problem_ = "cannot read the PD's sockets: " + error;
  }
}

bool PdSockets::fromPd(const sockaddr_in& source) {
  if (matches(source)) return true;
  const auto pid = currentPid();
  // A second miss 40 ms after a look-up of the same PID is answered from the list as it stands.
  if (!everRefreshed_ || pid != lookedUp_ || std::chrono::steady_clock::now() - refreshed_ >= LOOK_UP_AGAIN_AFTER) {
    refresh(pid);
  }
  return matches(source);
}

std::optional<std::string> PdSockets::takeProblem() {
  if (problem_ == said_) return std::nullopt;
  said_ = problem_;
  return problem_;
}

}  // namespace zeq_monitor
