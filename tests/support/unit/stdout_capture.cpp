/*
 * Redirects descriptor 1 to a temporary file and reads that file back through a second descriptor.
 * The searching methods all start from text(), which drains the console and then returns the
 * capture from its beginning. Nothing is consumed, so they can be called repeatedly and in any
 * order.
 */
#include "stdout_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "apos_console.hpp"

namespace zeq_test {

namespace {

// What the code printed reaches descriptor 1 through the console writer: every line queued
// before is written once this returns.
void flushConsole() {
  fflush(stdout);
  if (!APOS_Console_Drain(std::chrono::seconds(10))) ADD_FAILURE() << "the console was not written within 10 s";
}

}  // namespace

StdoutCapture::StdoutCapture() {
  char path[] = "/tmp/zeq-stdout-XXXXXX";
  const int writeFd = mkstemp(path);
  if (writeFd < 0) throw std::runtime_error("mkstemp");
  // Opened while the file still has a name; after the unlink, it lasts until its last descriptor
  // is closed.
  readFd_ = open(path, O_RDONLY | O_CLOEXEC);
  unlink(path);
  fcntl(writeFd, F_SETFL, O_APPEND);
  // Lines queued before the capture began still go to the old standard output.
  flushConsole();
  savedStdout_ = dup(STDOUT_FILENO);
  dup2(writeFd, STDOUT_FILENO);
  close(writeFd);
}

StdoutCapture::~StdoutCapture() {
  // Taken while descriptor 1 still points at the file, so that queued lines end up in the capture
  // and not on the restored output.
  const std::string captured = text();
  dup2(savedStdout_, STDOUT_FILENO);
  close(savedStdout_);
  close(readFd_);
  // Failure messages of assertions made while capturing went into the capture too: show them,
  // with what the code printed, once the test has failed.
  if (::testing::Test::HasFailure()) {
    fprintf(stdout, "---- captured standard output ----\n%s\n---- end of captured output ----\n", captured.c_str());
    fflush(stdout);
  }
}

std::string StdoutCapture::text() const {
  flushConsole();
  std::string all;
  char chunk[8192];
  off_t offset = 0;
  // pread takes its offset from the loop and leaves the descriptor's position alone, so each call
  // starts at byte 0.
  for (ssize_t got; (got = pread(readFd_, chunk, sizeof chunk, offset)) > 0; offset += got) {
    all.append(chunk, static_cast<size_t>(got));
  }
  return all;
}

std::vector<std::string> StdoutCapture::lines() const {
  const std::string all = text();
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(all.substr(start, end - start));
  }
  return result;
}

bool StdoutCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t from) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string all = text();
    if (all.size() >= from && all.find(needle, from) != std::string::npos) return true;
    // Checked after the search, so even a timeout of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t StdoutCapture::count(const std::string& needle) const {
  const std::string all = text();
  size_t found = 0;
  // Goes on after the whole match, so overlapping ones are not counted: "aa" is found once in
  // "aaa".
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++found;
  return found;
}

}  // namespace zeq_test
