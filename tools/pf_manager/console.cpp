/*
 * Reads command lines from standard input while other output is printed to the same terminal. With
 * editing, a reader thread runs libedit, queues finished lines and writes a byte to a pipe that
 * wakes the main loop, which collects them with take; otherwise take reads standard input
 * directly. One mutex guards libedit, the history and the queue. The reader gives it up only while
 * it waits for a key, and in that gap write can remove the prompt, print its line and have the
 * prompt drawn again.
 */
#include "console.hpp"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace pf_manager {

namespace {

const char* const PROMPT = "pf> ";
// The length of PROMPT, which clearPrompt counts on; the two must change together.
constexpr size_t PROMPT_WIDTH = 4;
// A raw datagram of the largest size, written in hexadecimal with blanks, fits in a line.
constexpr size_t MAX_INPUT_LINE = 256 * 1024;
constexpr int HISTORY_SIZE = 500;

// Set in the signal handler, which may do little more, and consumed under the lock by whichever of
// readKey and write comes first.
std::atomic<bool> resized{false};

const char* prompt(EditLine*) { return PROMPT; }

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

void refuseOverlong() {
  fprintf(stderr, "pf_manager: command line longer than %zu bytes ignored\n", MAX_INPUT_LINE);
}

// The columns libedit takes for the text: a control character shows as ^X, any other byte
// outside printable ASCII as an octal escape.
size_t shownWidth(const char* begin, const char* end) {
  size_t width = 0;
  for (const char* c = begin; c < end; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    width += byte >= 0x20 && byte < 0x7F ? 1 : byte < 0x20 || byte == 0x7F ? 2 : 4;
  }
  return width;
}

}  // namespace

Console::Console(bool commands, bool editing) : open_(commands) {
  // Line editing needs a terminal on both sides and this process in its foreground. On an early
  // return no reader thread exists.
  if (!commands || !editing || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) ||
      tcgetpgrp(STDIN_FILENO) != getpgrp()) {
    return;
  }
  // Non-blocking, so that take can read until the pipe is empty and a full pipe does not hold up a
  // writer; a full pipe wakes its reader anyway.
  if (pipe2(wakeMain_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (pipe2(wakeReader_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(wakeMain_[0]);
    close(wakeMain_[1]);
    return;
  }
  history_ = history_init();
  HistEvent event;
  history(history_, &event, H_SETSIZE, HISTORY_SIZE);
  history(history_, &event, H_SETUNIQUE, 1);
  editor_ = el_init("pf_manager", stdin, stdout, stderr);
  el_set(editor_, EL_EDITOR, "emacs");
  el_set(editor_, EL_PROMPT, prompt);
  el_set(editor_, EL_HIST, history, history_);
  // The termination signals reach the main loop through its signal descriptor; libedit handles none.
  el_set(editor_, EL_SIGNAL, 0);
  el_set(editor_, EL_CLIENTDATA, this);
  el_set(editor_, EL_GETCFN, readKey);
  el_source(editor_, nullptr);  // the user's ~/.editrc, as every libedit program reads it

  struct sigaction onResize {};
  onResize.sa_handler = [](int) { resized = true; };
  sigemptyset(&onResize.sa_mask);
  sigaction(SIGWINCH, &onResize, nullptr);

  // Started last, since the thread uses the editor, the history and the pipes set up above.
  reader_ = std::thread([this] { readLines(); });
}

// The order matters: set the flag, wake the reader out of its poll, join it, and only then free
// the editor and close the pipes it used.
Console::~Console() {
  if (!editing()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  (void)!::write(wakeReader_[1], "", 1);
  reader_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    el_end(editor_);  // back to the terminal modes it found
    history_end(history_);
  }
  for (const int fd : {wakeMain_[0], wakeMain_[1], wakeReader_[0], wakeReader_[1]}) close(fd);
}

// Holds the lock for the whole loop, el_gets included; readKey is where it is let go.
void Console::readLines() {
  lock_.lock();
  while (!stopping_) {
    int count = 0;
    const char* typed = el_gets(editor_, &count);
    if (typed == nullptr || count <= 0 || stopping_) break;
    std::string line(typed, static_cast<size_t>(count));
    if (line.back() == '\n') line.pop_back();
    if (line.size() > MAX_INPUT_LINE) {
      refuseOverlong();
      continue;
    }
    if (blank(line)) continue;
    HistEvent event;
    history(history_, &event, H_ENTER, line.c_str());
    typed_.push_back(std::move(line));
    (void)!::write(wakeMain_[1], "", 1);
  }
  // What libedit leaves of its prompt goes; the cursor stays at the start of the line.
  fputs("\r\033[J", stdout);
  fflush(stdout);
  // Set after the last line is queued, so that take hands over what was typed along with the end.
  typingEnded_ = true;
  (void)!::write(wakeMain_[1], "", 1);
  lock_.unlock();
}

// Called by libedit with the lock held and returns with it held again. It gives 1 for a key, 0 for
// the end of input and -1 for an error.
int Console::readKey(EditLine* editor, wchar_t* key) {
  Console* self = nullptr;
  el_get(editor, EL_CLIENTDATA, &self);
  self->waitingForKey_ = true;
  self->lock_.unlock();
  pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {self->wakeReader_[0], POLLIN, 0}};
  int woken;
  do woken = poll(ready, 2, -1);
  while (woken < 0 && errno == EINTR);
  self->lock_.lock();
  self->waitingForKey_ = false;
  if (resized.exchange(false)) el_resize(editor);
  // Tested before the read, so that on shutdown a key already typed is left in the terminal's
  // input.
  if (woken < 0 || ready[1].revents != 0 || self->stopping_) return 0;
  unsigned char byte = 0;
  ssize_t got;
  do got = read(STDIN_FILENO, &byte, 1);
  while (got < 0 && errno == EINTR);
  if (got == 1) {
    *key = byte;
    return 1;
  }
  if (got < 0) fprintf(stderr, "pf_manager: commands off: standard input: %s\n", strerror(errno));
  return got == 0 ? 0 : -1;
}

void Console::clearPrompt() {
  const LineInfo* line = el_line(editor_);
  int columns = 0;
  el_get(editor_, EL_GETTC, "co", &columns);
  // The row of the cursor within the wrapped text: with 80 columns, 4 for the prompt and 100
  // before the cursor make 104, so row 1. Row 0 has its own branch because terminals take a count
  // of 0 as 1 and would move up a line.
  const size_t offset = PROMPT_WIDTH + shownWidth(line->buffer, line->cursor);
  const size_t row = columns > 0 ? offset / static_cast<size_t>(columns) : 0;
  if (row > 0) {
    fprintf(stdout, "\r\033[%zuA\033[J", row);
  } else {
    fputs("\r\033[J", stdout);
  }
  fflush(stdout);
}

void Console::write(FILE* stream, std::string_view line) {
  std::lock_guard<std::mutex> hold(lock_);
  // The reader holds the lock but while libedit waits for a key: the prompt is then on the screen.
  const bool prompting = editing() && waitingForKey_;
  if (prompting) {
    if (resized.exchange(false)) el_resize(editor_);
    clearPrompt();
  }
  fwrite(line.data(), 1, line.size(), stream);
  fputc('\n', stream);
  fflush(stream);
  if (prompting) el_set(editor_, EL_REFRESH);
}

std::vector<std::string> Console::take(bool& ended) {
  if (!open_) return {};
  if (!editing()) return takePlain(ended);
  char drained[64];
  // Emptied before the queue is read. A line queued in between leaves a new byte, at worst one
  // needless wake-up; the other order could swallow the wake-up of a line not yet taken.
  while (read(wakeMain_[0], drained, sizeof drained) > 0) {
  }
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> hold(lock_);
  lines.assign(std::make_move_iterator(typed_.begin()), std::make_move_iterator(typed_.end()));
  typed_.clear();
  if (typingEnded_) {
    open_ = false;
    ended = true;
  }
  return lines;
}

std::vector<std::string> Console::takePlain(bool& ended) {
  char chunk[4096];
  // One read per call, which blocks if nothing is there, so the caller should first see standard
  // input readable. A line split between reads waits in pending_.
  const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
  std::vector<std::string> lines;
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return lines;
  if (got <= 0) {
    // A background job that reads its terminal gets EIO (SIGTTIN is ignored).
    if (got < 0) fprintf(stderr, "pf_manager: commands off: standard input: %s\n", strerror(errno));
    open_ = false;
    ended = true;
    return lines;
  }
  for (ssize_t i = 0; i < got; ++i) {
    const char c = chunk[i];
    if (c == '\n') {
      if (!overlong_ && !blank(pending_)) lines.push_back(pending_);
      pending_.clear();
      overlong_ = false;
    } else if (pending_.size() < MAX_INPUT_LINE) {
      pending_ += c;
    } else if (!overlong_) {
      // The flag limits the message to one per line; the rest of the line is dropped until its
      // newline clears the flag.
      overlong_ = true;
      refuseOverlong();
    }
  }
  return lines;
}

}  // namespace pf_manager
