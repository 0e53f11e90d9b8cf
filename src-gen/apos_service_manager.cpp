/*
 * Sends state lines to the socket named by the environment. The first call of any of the three
 * public functions builds the one Service_Manager, which is constant from then on and shared by
 * all threads. A set-up failure is kept in it as an error number, so that each notification meets
 * it and reports it like a failed send.
 */
#include "apos_service_manager.hpp"

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "apos_log.hpp"

namespace {

// `listens` can be true while `error` is set: a manager was named but cannot be reached. The
// socket and address may be used only when `error` is 0.
struct Service_Manager {
  bool listens = false;
  int socket = -1;
  int error = 0;  // why nothing can be sent, when the socket or its address could not be made
  sockaddr_un address{};
  socklen_t addressLength = 0;
  uint64_t watchdogMicroseconds = 0;
};

// A path must be absolute; an abstract name has its leading '@' replaced by a NUL and takes no
// terminator. Either must fit sun_path, a path with its terminator: what the protocol allows.
bool addressOf(const char* name, sockaddr_un* address, socklen_t* length) {
  const size_t size = strlen(name);
  address->sun_family = AF_UNIX;
  // With a sun_path of 108 bytes a path may have 107 characters, an abstract name 108 with its
  // '@'. The length handed back must be exact, since every byte it covers belongs to an abstract
  // name: "@zeq" counts 4.
  if (name[0] == '/' && size < sizeof address->sun_path) {
    memcpy(address->sun_path, name, size + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
    return true;
  }
  if (name[0] == '@' && size <= sizeof address->sun_path) {
    address->sun_path[0] = '\0';
    memcpy(address->sun_path + 1, name + 1, size - 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
    return true;
  }
  return false;
}

uint64_t microsecondsOf(const char* text) {
  // strtoull would accept leading blanks and signs, and turn "-1" into a huge number, so the first
  // character must be a digit. "30s" and a number too large also give 0.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(text, &end, 10);
  return *end == '\0' && errno == 0 ? value : 0;
}

const Service_Manager& serviceManager() {
  static const Service_Manager manager = [] {
    Service_Manager made;
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') return made;
    made.listens = true;
    made.watchdogMicroseconds = microsecondsOf(getenv("WATCHDOG_USEC"));
    if (!addressOf(name, &made.address, &made.addressLength)) {
      made.error = EINVAL;
      return made;
    }
    made.socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (made.socket < 0) made.error = errno;
    return made;
  }();
  return manager;
}

std::atomic<bool> failing{false};

}  // namespace

bool Service_Manager_Listens() { return serviceManager().listens; }

uint64_t Service_Manager_Watchdog_Microseconds() { return serviceManager().watchdogMicroseconds; }

void Service_Manager_Notify(const char* state) {
  const Service_Manager& manager = serviceManager();
  if (!manager.listens) return;
  int error = manager.error;
  // A full receive queue fails at once with EAGAIN instead of blocking, and counts as a failure.
  if (error == 0 &&
      sendto(manager.socket, state, strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&manager.address), manager.addressLength) < 0) {
    error = errno;
  }
  if (error == 0) {
    // exchange returns the old value, so of several threads failing together just one reports.
    failing.store(false);
  } else if (!failing.exchange(true)) {
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(SERVICE_NOTIFICATION_NOT_SENT, state, error));
  }
}
