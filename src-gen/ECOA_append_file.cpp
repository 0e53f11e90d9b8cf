#include "ECOA_append_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ecoaLog.hpp"

namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int MAX_LINKS = 40;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

const char* typeOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown type";
}

// O_NONBLOCK changes nothing for a regular file; it keeps an open by name from waiting on a FIFO
// put in the file's place.
constexpr int WRITE_FLAGS = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens for writing the very file that `object` (an O_PATH descriptor of a regular file) holds,
// through its entry in /proc, so that nothing put in its place since it was looked at is opened.
// Without /proc the name is opened again, never through a link, and kept only if it is still the
// same file. -1 with errno set when it cannot be opened; -2 when the name now holds another file.
int reopen(const Descriptor& object, const struct stat& looked, int directory, const char* name) {
  char own[40];
  snprintf(own, sizeof own, "/proc/self/fd/%d", object.get());
  const int fd = ::open(own, WRITE_FLAGS);
  if (fd >= 0 || errno != ENOENT) return fd;
  Descriptor byName(openat(directory, name, WRITE_FLAGS | O_NOFOLLOW));
  if (byName.get() < 0) return -1;
  struct stat opened;
  if (fstat(byName.get(), &opened) != 0) return -1;
  if (opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino) return -2;
  return byName.release();
}

}  // namespace

bool AppendFile::open() {
  close();
  // Where the name being looked at lies: the working directory, then the directory of each link's
  // target in turn, since a relative target is read from the directory that holds its link.
  int directory = AT_FDCWD;
  Descriptor targetDirectory;
  const char* name = name_;
  char target[PATH_MAX];
  for (int step = 0; step <= MAX_LINKS; ++step) {
    // O_PATH opens nothing for reading or writing: a FIFO cannot block here and a device sees no
    // open. O_NOFOLLOW gives the link itself, whose owner is then checked.
    Descriptor object(openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (object.get() < 0) {
      if (errno != ENOENT) return cannotOpen(errno);
      // O_EXCL creates a new regular file or nothing: it follows no link put there meanwhile.
      fd_ = openat(directory, name, WRITE_FLAGS | O_CREAT | O_EXCL, 0666);
      if (fd_ >= 0) return true;
      if (errno == EEXIST) continue;
      return cannotOpen(errno);
    }
    struct stat looked;
    if (fstat(object.get(), &looked) != 0) return cannotOpen(errno);
    if (S_ISREG(looked.st_mode)) {
      const int fd = reopen(object, looked, directory, name);
      if (fd == -2) continue;
      if (fd < 0) return cannotOpen(errno);
      fd_ = fd;
      return true;
    }
    if (!S_ISLNK(looked.st_mode)) {
      return refused(Failure::notRegular, ZEQ_DIAGNOSTIC(FILE_NOT_REGULAR, name_, typeOf(looked.st_mode)));
    }
    if (looked.st_uid != geteuid()) {
      return refused(Failure::foreignLink, ZEQ_DIAGNOSTIC(FILE_FOREIGN_LINK, name_, static_cast<unsigned>(looked.st_uid),
                                                          static_cast<unsigned>(geteuid())));
    }
    // The target of this very link, read through its descriptor: no other link can be slipped in.
    const ssize_t length = readlinkat(object.get(), "", target, sizeof target);
    if (length < 0 || static_cast<size_t>(length) >= sizeof target) {
      return cannotOpen(length < 0 ? errno : ENAMETOOLONG);
    }
    target[length] = '\0';
    char* slash = strrchr(target, '/');
    if (slash == nullptr) {
      name = target;
      continue;
    }
    *slash = '\0';
    Descriptor next(openat(directory, slash == target ? "/" : target, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0) return cannotOpen(errno);
    targetDirectory.reset(next.release());
    directory = targetDirectory.get();
    // A target ending in a slash names a directory, which the next look refuses.
    name = slash[1] != '\0' ? slash + 1 : ".";
  }
  return refused(Failure::tooManyLinks, ZEQ_DIAGNOSTIC(FILE_TOO_MANY_LINKS, name_, MAX_LINKS));
}

bool AppendFile::appendLine(const char* line, size_t length) {
  if (fd_ < 0) return false;
  struct stat before;
  if (fstat(fd_, &before) != 0) {
    return refused(Failure::write, ZEQ_DIAGNOSTIC(FILE_LINE_NOT_WRITTEN, name_, errno));
  }
  std::string separated;
  const bool separate = partialTail_ && before.st_dev == partialDevice_ && before.st_ino == partialInode_;
  if (separate) {
    separated.reserve(length + 1);
    separated.append(1, '\n').append(line, length);
    line = separated.data();
    length = separated.size();
  }
  ssize_t written;
  do {
    written = ::write(fd_, line, length);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(length)) {
    partialTail_ = false;
    wentIn();
    return true;
  }
  const int error = errno;
  // With O_APPEND the line began at the end of the file as it was before the write.
  if (written > 0 && ftruncate(fd_, before.st_size) != 0) {
    partialTail_ = true;
    partialDevice_ = before.st_dev;
    partialInode_ = before.st_ino;
    return refused(Failure::undo, ZEQ_DIAGNOSTIC(FILE_PART_NOT_CUT_OFF, name_, errno));
  }
  if (written >= 0) {
    return refused(Failure::write, ZEQ_DIAGNOSTIC(FILE_LINE_WRITTEN_SHORT, name_, written, length));
  }
  return refused(Failure::write, ZEQ_DIAGNOSTIC(FILE_LINE_NOT_WRITTEN, name_, error));
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AppendFile::refused(Failure kind, const Diagnostic_Report& report) {
  const auto bit = static_cast<uint8_t>(1u << static_cast<unsigned>(kind));
  if ((reported_ & bit) != 0) return false;
  reported_ = static_cast<uint8_t>(reported_ | bit);
  logDiagnostic(report);
  return false;
}

bool AppendFile::cannotOpen(int error) { return refused(Failure::open, ZEQ_DIAGNOSTIC(FILE_NOT_OPENED, name_, error)); }

void AppendFile::wentIn() {
  if (reported_ == 0) return;
  reported_ = 0;
  logDiagnostic(ZEQ_DIAGNOSTIC(FILE_WRITTEN_AGAIN, name_));
}
