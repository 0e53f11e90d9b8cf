// A text file that a module appends whole lines to, opened afresh for each batch of lines (modA's
// data.log). The file lies in a directory that others may write to, so it is opened with care:
// without blocking, only when it is (or a symbolic link of this process's own user leads to) a
// regular file, and a line that did not go in whole is cut off again. Failures are container
// lines: one when a kind of failure begins, one when lines go in again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "diagnostics.hpp"

class AppendFile {
 public:
  // name: a path, relative to the working directory or absolute; kept, not copied.
  explicit constexpr AppendFile(const char* name) : name_(name) {}
  ~AppendFile() { close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens the file for appending, creating it (mode 0666 less the umask) if it is absent. A
  // symbolic link is followed only when its owner is this process's effective user, as the
  // kernel's protected_symlinks does in shared directories; anything but a regular file at the
  // end is refused without being opened for writing. False when the file is not open.
  bool open();
  bool isOpen() const { return fd_ >= 0; }
  // Appends one line (its newline included) in one write. A write that fails or goes in short is
  // undone: the file is cut back to where the line began. False when the line is not in the file.
  bool appendLine(const char* line, size_t length);
  void close();

 private:
  enum class Failure : uint8_t { notRegular, foreignLink, tooManyLinks, open, write, undo };
  bool refused(Failure kind, const Diagnostic_Report& report);
  bool cannotOpen(int error);
  void wentIn();

  const char* name_;
  int fd_ = -1;
  // The failures logged since the last line went in, one bit per kind.
  uint8_t reported_ = 0;
  // A line that went in part way and could not be cut off again: the next line in the same file
  // begins with a newline, so that it is not glued onto that part.
  bool partialTail_ = false;
  dev_t partialDevice_ = 0;
  ino_t partialInode_ = 0;
};
