// A text file that a module appends whole lines to, opened afresh for each line (modA's data.log,
// through its writer: ECOA_append_writer). The file lies in a directory that others may write to,
// so it is opened with care: without blocking, never through a symbolic link that the kernel's
// protected_symlinks rule would refuse (whatever the machine sets that rule to), and only when
// what it names is a regular file or a FIFO that has a reader; a line that did not go in whole is
// cut off again. Failures are container lines: one when a kind of failure begins, one when lines
// go in again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "diagnostics.hpp"

// As many links as the kernel itself follows in one lookup.
constexpr int APPEND_FILE_MAX_LINKS = 40;

class AppendFile {
 public:
  // name: a path, relative to the working directory or absolute; kept, not copied.
  explicit constexpr AppendFile(const char* name) : name_(name) {}
  ~AppendFile() { close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens the file for appending, creating it (mode 0666 less the umask) if it is absent. The path
  // is walked one name at a time without following links, so that each symbolic link on the way is
  // judged by the rule of the kernel's protected_symlinks: one that lies in a sticky
  // world-writable directory is followed only when it belongs to this process's effective user or
  // to the directory's owner; any other is followed. At most 40 links are followed. What the path
  // leads to is opened for writing only when it is a regular file, or a FIFO that has a reader
  // (opened without blocking: one without a reader is refused until it has one); anything else is
  // refused without being opened. False when the file is not open.
  bool open();
  bool isOpen() const { return fd_ >= 0; }
  const char* name() const { return name_; }
  // Appends one line (its newline included) in one write. A write that fails or goes in short is
  // undone: the file is cut back to where the line began. A FIFO that has no room for the line
  // costs the line, counted and said once a line goes in again. False when the line is not in the
  // file.
  bool appendLine(const char* line, size_t length);
  void close();

 private:
  enum class Failure : uint8_t { notRegular, foreignLink, tooManyLinks, open, write, undo, noReader };
  bool refused(Failure kind, const Diagnostic_Report& report);
  bool cannotOpen(int error);
  void wentIn();

  const char* name_;
  int fd_ = -1;
  bool fifo_ = false;  // what is open is a FIFO
  // The failures logged since the last line went in, one bit per kind.
  uint8_t reported_ = 0;
  // Lines a full FIFO had no room for, since the last line went in.
  unsigned long long fifoFull_ = 0;
  // A line that went in part way and could not be cut off again: the next line in the same file
  // begins with a newline, so that it is not glued onto that part.
  bool partialTail_ = false;
  dev_t partialDevice_ = 0;
  ino_t partialInode_ = 0;
};
