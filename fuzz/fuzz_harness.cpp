/*
 * Sets up a fuzzing process and collects what the code under test prints and sends. start() runs
 * first and fills the two descriptors that the take functions read. Each take call also empties
 * its source, so one input's output does not show up in the next one's. A broken property ends in
 * fail(), whose report goes to standard error, which is never redirected.
 */
#include "fuzz_harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "apos_console.hpp"
#include "circuits.hpp"
#include "netns.hpp"
#include "posix_apos_binding.hpp"

namespace zeq_fuzz {

namespace {

int consoleFile = -1;
// Stays -1 without a private namespace or when binding fails; takeMonitoring() then returns an
// empty list.
int monitoringSocket = -1;

int bindMonitoringPort() {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(MONITORING_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Lines of a container message reach 65K; the buffer holds a few of them.
  const int size = 1 << 20;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

}  // namespace

void start(Console console) {
  const bool privateNetwork = zeq_test::enterPrivateNetworkNamespace().empty();
  if (!privateNetwork) fprintf(stderr, "zeq fuzz: no private network namespace; monitoring lines are not checked\n");

  // Text buffered so far must leave through the old descriptor before dup2 replaces it.
  fflush(stdout);
  // Replaying one input by hand with ZEQ_FUZZ_CONSOLE=1 shows what the code under test printed.
  const char* shown = getenv("ZEQ_FUZZ_CONSOLE");
  if (console == Console::Discard && shown != nullptr && shown[0] == '1') {
    // Standard output stays where it is.
  } else if (console == Console::Capture) {
    consoleFile = memfd_create("zeq-console", MFD_CLOEXEC);
    if (consoleFile < 0) fail("memfd_create failed");
    dup2(consoleFile, STDOUT_FILENO);
  } else {
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
  }

  // A socket belongs to the namespace it is created in, so this has to follow the namespace
  // change.
  zeq_test::openSendCircuits();
  if (privateNetwork) monitoringSocket = bindMonitoringPort();
}

bool monitoring() { return monitoringSocket >= 0; }

std::string takeConsole() {
  if (consoleFile < 0) return {};
  fflush(stdout);
  if (!APOS_Console_Drain(std::chrono::seconds(10))) fail("the console was not written within 10 s");
  // dup2 made standard output share this descriptor's file offset, so the offset is the number of
  // bytes written: after 40 printed bytes it is 40, and pread fetches them from 0 without moving
  // it.
  const off_t size = lseek(consoleFile, 0, SEEK_CUR);
  std::string text(static_cast<size_t>(size), '\0');
  if (size > 0 && pread(consoleFile, text.data(), text.size(), 0) != size) fail("reading the console failed");
  // Truncating leaves the offset alone; without the seek the next write would start after a gap of
  // zero bytes.
  if (ftruncate(consoleFile, 0) != 0 || lseek(consoleFile, 0, SEEK_SET) != 0) fail("resetting the console failed");
  return text;
}

std::vector<std::string> takeMonitoring() {
  std::vector<std::string> lines;
  if (monitoringSocket < 0) return lines;
  // Loopback delivers during the sender's sendto, so whatever was sent is queued by now.
  static char datagram[1 << 17];
  for (;;) {
    const ssize_t got = recv(monitoringSocket, datagram, sizeof datagram, MSG_DONTWAIT);
    if (got < 0) return lines;
    lines.emplace_back(datagram, static_cast<size_t>(got));
  }
}

void fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  fputs("zeq fuzz: ", stderr);
  vfprintf(stderr, format, arguments);
  fputc('\n', stderr);
  va_end(arguments);
  abort();
}

}  // namespace zeq_fuzz
