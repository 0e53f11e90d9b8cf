// pf_manager's standard input and output. When both are the terminal, and pf_manager is in its
// foreground, commands are typed behind a prompt with libedit's line editing and history, and every
// line pf_manager prints appears above the prompt, which is drawn again below it with what is typed
// so far. Otherwise the input is read as plain lines and the output written as it is, without a
// prompt or any escape sequence (./run reads the output through a pipe).
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct editline;
struct history;

namespace pf_manager {

class Console {
 public:
  // `commands`: standard input carries commands at all; `editing`: edit them on a terminal.
  Console(bool commands, bool editing);
  ~Console();  // leaves the terminal as it found it
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool editing() const { return editor_ != nullptr; }

  // Writes one line (its line end added) to the stream.
  void write(FILE* stream, std::string_view line);

  // The descriptor that becomes readable when commands may be taken, or -1 once there is no input.
  int readyFd() const { return open_ ? (editing() ? wakeMain_[0] : STDIN_DESCRIPTOR) : -1; }
  // The command lines completed now, blank ones left out. At the end of the input (or a failure to read it,
  // reported on standard error) it sets `ended`, and the console reads no more.
  std::vector<std::string> take(bool& ended);

 private:
  static constexpr int STDIN_DESCRIPTOR = 0;
  std::vector<std::string> takePlain(bool& ended);
  void readLines();
  void clearPrompt();
  static int readKey(editline* editor, wchar_t* key);

  bool open_;
  // Plain input, cut into lines; a line longer than any command is skipped whole.
  std::string pending_;
  bool overlong_ = false;

  // Editing: libedit runs on a thread of its own, which holds `lock_` except while it waits for a
  // key, so that the main thread prints (and redraws the prompt) only while libedit waits.
  editline* editor_ = nullptr;
  history* history_ = nullptr;
  std::mutex lock_;
  std::thread reader_;
  std::deque<std::string> typed_;
  bool typingEnded_ = false;
  bool waitingForKey_ = false;
  bool stopping_ = false;
  int wakeMain_[2] = {-1, -1};    // the reader tells the main loop of typed lines
  int wakeReader_[2] = {-1, -1};  // the main thread tells a waiting reader to stop
};

}  // namespace pf_manager
