// The console: lines go out whole and in order through one writer; a console that takes nothing,
// or fails every write, costs lines (counted and reported), never a wait of the printing thread;
// an idle writer sleeps until a line or a rate-limit summary is due.
#include "apos_console.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "circuits.hpp"
#include "log_throttle.hpp"
#include "pd_threads.hpp"
#include "stdout_capture.hpp"

using namespace std::chrono_literals;
using zeq_test::StdoutCapture;

namespace {

void print(const std::string& line) { APOS_Console_Write(line.data(), line.size()); }

// Descriptor 1 on the write end of a fresh pipe for the life of the object: `full` fills it
// first, `nonBlocking` leaves O_NONBLOCK on it, as a program that started the PD might.
struct PipeOptions {
  int capacity = 0;
  bool full = false;
  bool nonBlocking = false;
};
class StdoutPipe {
 public:
  explicit StdoutPipe(int capacity = 0) : StdoutPipe(PipeOptions{capacity}) {}
  explicit StdoutPipe(PipeOptions options) {
    EXPECT_TRUE(APOS_Console_Drain(5s));
    EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0);
    if (options.capacity > 0) fcntl(ends_[1], F_SETPIPE_SZ, options.capacity);
    if (options.full || options.nonBlocking) fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    if (options.full) {
      const std::string filler(4096, '.');
      while (write(ends_[1], filler.data(), filler.size()) > 0) continue;
    }
    if (!options.nonBlocking) fcntl(ends_[1], F_SETFL, 0);
    saved_ = dup(STDOUT_FILENO);
    dup2(ends_[1], STDOUT_FILENO);
    close(ends_[1]);
  }
  ~StdoutPipe() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    closeReadEnd();
  }
  void closeReadEnd() {
    if (ends_[0] >= 0) close(ends_[0]);
    ends_[0] = -1;
  }
  // Reads what the console writes until it has written everything queued (at most 30 s);
  // `pause` between reads makes a slow reader. The reader waits for the pipe, not for the writer:
  // a writer held by the full pipe is let go at once, however loaded the machine.
  std::string readAll(std::chrono::milliseconds pause = 0ms) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    char chunk[4096];
    for (bool written = false; std::chrono::steady_clock::now() < deadline;) {
      pollfd ready = {ends_[0], POLLIN, 0};
      const ssize_t got = poll(&ready, 1, 10) > 0 ? read(ends_[0], chunk, sizeof chunk) : 0;
      if (got > 0) {
        all.append(chunk, static_cast<size_t>(got));
        std::this_thread::sleep_for(pause);
        continue;
      }
      // Nothing came for a moment: once everything queued is written, what is left is in the pipe.
      if (written) break;
      written = APOS_Console_Drain(0ms);
    }
    return all;
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

// Prints `count` numbered lines of about `size` bytes on a thread of its own; true if that ended
// within 10 s, that is if no print waited for the console.
bool printWithoutWaiting(int count, size_t size) {
  auto done = std::async(std::launch::async, [=] {
    for (int i = 0; i < count; ++i) print("line " + std::to_string(i) + " " + std::string(size, 'x') + "\n");
  });
  return done.wait_for(10s) == std::future_status::ready;
}

size_t droppedIn(const std::string& text, const char* why) {
  const std::regex report(std::string("console: ([0-9]+) lines dropped: ") + why);
  size_t dropped = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), report); it != std::sregex_iterator(); ++it)
    dropped += std::stoul((*it)[1]);
  return dropped;
}

}  // namespace

// Lines of several threads never mix within a line and keep each thread's order; a line the
// buffer had no room for is counted in a report, so that every line is accounted for.
TEST(Console, LinesOfManyThreadsArriveWholeAndInOrder) {
  StdoutCapture out;
  constexpr int THREADS = 4, LINES = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < LINES; ++i) print("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<std::string> lines = out.lines();
  const std::regex numbered("thread ([0-9]) line ([0-9]+)");
  std::vector<int> last(THREADS, -1);
  size_t seen = 0;
  for (const std::string& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, std::regex("console: [0-9]+ lines dropped: standard output did not keep up")))
      continue;
    ASSERT_TRUE(std::regex_match(line, match, numbered)) << "a broken line: " << line;
    const int thread = std::stoi(match[1]);
    const int index = std::stoi(match[2]);
    EXPECT_GT(index, last[static_cast<size_t>(thread)]) << line;
    last[static_cast<size_t>(thread)] = index;
    ++seen;
  }
  EXPECT_EQ(seen + droppedIn(out.text(), "standard output did not keep up"), size_t{THREADS} * LINES);
}

TEST(Console, EveryLineEndsWithANewlineAndAnEmptyTextIsNone) {
  StdoutCapture out;
  print("no line end");
  print("");
  print("line end\n");
  EXPECT_EQ(out.text(), "no line end\nline end\n");
}

// Standard output that takes nothing (a pipe nobody reads): printing goes on, lines are dropped,
// and once the pipe is read the report counts them.
TEST(Console, StalledConsoleCostsLinesNotWaits) {
  constexpr int LINES = 3000;  // 300 kB: far more than the pipe and the buffer hold
  bool printedWithoutWaiting = false;
  bool drainedWhileFull = true;
  std::string text;
  {
    // Nothing is asserted while the pipe is standard output: a failure's message would wait for it.
    StdoutPipe stalled(4096);
    printedWithoutWaiting = printWithoutWaiting(LINES, 90);
    drainedWhileFull = APOS_Console_Drain(200ms);
    text = stalled.readAll();
  }
  ASSERT_TRUE(printedWithoutWaiting) << "a print waited for the console";
  EXPECT_FALSE(drainedWhileFull) << "nothing can be written while the pipe is full";
  const size_t dropped = droppedIn(text, "standard output did not keep up");
  EXPECT_GT(dropped, 0u);
  const std::regex numbered("line ([0-9]+) x+\n");
  size_t delivered = 0;
  int last = -1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), numbered); it != std::sregex_iterator(); ++it) {
    EXPECT_GT(std::stoi((*it)[1]), last);
    last = std::stoi((*it)[1]);
    ++delivered;
  }
  EXPECT_EQ(delivered + dropped, static_cast<size_t>(LINES));
}

// A console whose reader has gone fails each write (EPIPE) without ending the process; the lines
// are counted and reported where the console can be written again.
TEST(Console, ClosedConsoleFailsTheWriteAndTheLinesAreReportedLater) {
  {
    StdoutPipe closed;
    closed.closeReadEnd();
    ASSERT_TRUE(printWithoutWaiting(5, 10));
    EXPECT_TRUE(APOS_Console_Drain(5s)) << "a failed write is done with";
  }
  StdoutCapture out;
  print("after\n");
  EXPECT_EQ(out.text(),
            "console: 5 lines dropped: writing standard output failed (errno " + std::to_string(EPIPE) + ")\nafter\n");
}

// The writer sleeps without a time-out while nothing is queued and no rate-limit summary is due:
// an idle PD's console writer is never put on a CPU.
TEST(Console, AnIdleWriterIsNeverWoken) {
  StdoutCapture out;
  print("a line\n");
  ASSERT_TRUE(APOS_Console_Drain(5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(zeq_test::timeSlicesDuring(getpid(), "zeq_console", 2500ms), 0u);
}

// A window with lines suppressed and no later line of its kind: its summary comes from the writer,
// which the first suppressed line told when to look, at the end of the window.
TEST(Console, TheWriterLogsASummaryThatNoLineCarriesWhenItsWindowEnds) {
  zeq_test::openSendCircuits();
  static Log_Throttle kind("idle-kind", Diagnostic_Origin::GENERIC, {1, 300 * 1000000});
  StdoutCapture out;
  print("a line\n");
  ASSERT_TRUE(APOS_Console_Drain(5s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(kind.admit());
  EXPECT_FALSE(kind.admit());
  EXPECT_FALSE(kind.admit());
  ASSERT_TRUE(out.waitFor("rate limit: suppressed 2 lines of kind idle-kind (more than 1 in 0 s)\n", 5s)) << out.text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "not before the window ends";
}

// The console writer's thread, by its name.
std::optional<pid_t> writerThread() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "zeq_console") return std::stoi(task.path().filename());
  }
  return std::nullopt;
}

// Whether a thread sits in a write to descriptor 1 (its system call and first argument).
bool writingStandardOutput(pid_t thread) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  std::string descriptor;
  syscall >> number >> descriptor;
  return number == SYS_write && descriptor == "0x1";
}

// Lines that fill the free space of the buffer to the byte are all kept, the last of them one
// without a line end of its own (its newline takes the last byte), and one byte more is a line
// dropped: the writer is held in its write of a first line to a full pipe, so the buffer is empty
// and its start is no longer at the start of its memory, and the lines wrap around its end.
// Nothing is asserted while the pipe is standard output: a failure's message would wait for it.
TEST(Console, LinesThatFillTheBufferToTheByteAreKeptAndTheNextIsDropped) {
  const std::string first = "first line, taken by the writer\n";
  std::vector<std::string> lines;
  for (int i = 0; i < 63; ++i) lines.push_back("line " + std::to_string(100 + i) + " " + std::string(1014, 'x') + "\n");
  lines.push_back("last " + std::string(1018, 'y'));  // 1023 bytes and the newline the console adds
  size_t filled = 0;
  for (const std::string& line : lines) filled += line.size() + (line.back() == '\n' ? 0 : 1);
  ASSERT_EQ(filled, APOS_CONSOLE_BUFFER_BYTES);

  bool writerHeld = false;
  std::string text;
  {
    StdoutPipe held(PipeOptions{4096, true});
    print(first);
    std::optional<pid_t> writer;
    for (int i = 0; i < 1000 && !(writer = writerThread()); ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; writer && i < 1000 && !(writerHeld = writingStandardOutput(*writer)); ++i)
      std::this_thread::sleep_for(10ms);
    if (writerHeld) {
      for (const std::string& line : lines) print(line);
      print("z\n");
    }
    text = held.readAll();
  }
  ASSERT_TRUE(writerHeld) << "the console writer never waited in its write to the full pipe";
  std::string expected = std::string(4096, '.') + first;
  for (const std::string& line : lines) expected += line.back() == '\n' ? line : line + "\n";
  expected += "console: 1 lines dropped: standard output did not keep up\n";
  EXPECT_EQ(text, expected);
}

// Standard output that whoever started the process left non-blocking, read slowly: the writer
// waits for it rather than giving up, so every line is written and none is reported lost.
TEST(Console, StandardOutputLeftNonBlockingLosesNoLine) {
  std::string expected, text;
  {
    StdoutPipe slow(PipeOptions{4096, false, true});
    for (int i = 0; i < 300; ++i) {
      const std::string line = "line " + std::to_string(i) + " " + std::string(150, 'x') + "\n";
      print(line);
      expected += line;
    }
    text = slow.readAll(2ms);
  }
  EXPECT_EQ(text, expected);
}
