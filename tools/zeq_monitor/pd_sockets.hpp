// Which datagrams come from the PD itself: the PD sends its monitoring lines from its send socket,
// whose port the system picks, so anyone on the host could send lines to the monitoring port too.
// The PD's sockets are found as the kernel lists them, through the PD's process ID.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zeq_monitor {

struct Endpoint {
  uint32_t address;  // network byte order, as in sockaddr_in; 0 for a socket bound to no address
  uint16_t port;     // host byte order
};

// The local endpoints of the UDP sockets that process `pid` holds: its descriptors' socket inodes
// (/proc/PID/fd) looked up in /proc/PID/net/udp, the table of the process's own network namespace,
// so that this works from outside that namespace too. Nothing, with the reason in `error`, when the
// process cannot be read.
std::optional<std::vector<Endpoint>> udpEndpointsOf(pid_t pid, std::string& error);

// A datagram's source against the PD's sockets: named by its PID or by a file that holds it
// (written anew when the PD is started again). The sockets are looked up again when a datagram
// comes from elsewhere, at once when the PID has changed and otherwise at most every 100 ms, so
// that lines from other senders do not make it read /proc for each.
class PdSockets {
 public:
  PdSockets(std::optional<pid_t> pid, std::string pidFile);
  bool named() const { return pid_ || !pidFile_.empty(); }
  bool fromPd(const sockaddr_in& source);
  // What went wrong with the last look-up, once per change of it ("" once it works again).
  std::optional<std::string> takeProblem();

 private:
  std::optional<pid_t> currentPid() const;
  bool matches(const sockaddr_in& source) const;
  void refresh(std::optional<pid_t> pid);

  std::optional<pid_t> pid_;
  std::string pidFile_;
  std::optional<pid_t> lookedUp_;
  std::vector<Endpoint> endpoints_;
  std::chrono::steady_clock::time_point refreshed_{};
  bool everRefreshed_ = false;
  std::string problem_;
  std::string said_;
};

}  // namespace zeq_monitor
