/*
 * Cuts the process off from the machine's network with unshare, then works on the new namespace's
 * own loopback, which starts out down. An ordinary user gains the right to do so from a user
 * namespace, in which the id maps make that user root. Each step reports its failure as text built
 * from errno.
 */
#include "netns.hpp"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace zeq_test {

namespace {

bool writeFile(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // The flush forces the write here, so that a refusal by the kernel shows in the result.
  return static_cast<bool>(file.flush());
}

std::string failure(const std::string& what) { return what + ": " + strerror(errno); }

std::string bringLoopbackUp() {
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return failure("socket");
  struct ifreq request = {};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(sock, SIOCGIFFLAGS, &request) != 0) {
    close(sock);
    return failure("SIOCGIFFLAGS lo");
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  const bool up = ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  // The message is built before close, which could change errno.
  const std::string result = up ? "" : failure("SIOCSIFFLAGS lo");
  close(sock);
  return result;
}

}  // namespace

std::string enterPrivateNetworkNamespace() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) != 0) return failure("unshare(CLONE_NEWNET)");
  } else {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failure("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
    // The kernel refuses an unprivileged write of gid_map until setgroups is denied.
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return failure("uid_map");
    if (!writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return failure("gid_map");
  }
  return bringLoopbackUp();
}

}  // namespace zeq_test
