#include "console_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace zeq_test {

ConsolePipe::ConsolePipe(bool full) {
  if (pipe2(ends_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  fcntl(ends_[1], F_SETPIPE_SZ, 4096);
  if (full) {
    // The flag is the test's only while it fills.
    fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    while (write(ends_[1], filler.data(), filler.size()) > 0) continue;
    fcntl(ends_[1], F_SETFL, 0);
  }
}

ConsolePipe::~ConsolePipe() {
  closeWriteEnd();
  closeReadEnd();
}

void ConsolePipe::closeWriteEnd() {
  if (ends_[1] >= 0) close(ends_[1]);
  ends_[1] = -1;
}

void ConsolePipe::closeReadEnd() {
  if (ends_[0] >= 0) close(ends_[0]);
  ends_[0] = -1;
}

bool ConsolePipe::readUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (read_.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    pollfd ready = {ends_[0], POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(ends_[0], chunk, sizeof chunk);
    if (got <= 0) return false;
    read_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace zeq_test
