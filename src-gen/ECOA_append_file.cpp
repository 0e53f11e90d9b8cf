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
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown type";
}

// The kernel's protected_symlinks rule (Documentation/admin-guide/sysctl/fs.rst), applied whatever
// the machine sets it to: a link is followed unless it lies in a sticky world-writable directory
// and belongs neither to the follower nor to the directory's owner.
bool mayFollow(const struct stat& link, const struct stat& directory, uid_t follower) {
  constexpr mode_t shared = S_ISVTX | S_IWOTH;
  if ((directory.st_mode & shared) != shared) return true;
  return link.st_uid == follower || link.st_uid == directory.st_uid;
}

// O_NONBLOCK keeps an open of a FIFO from waiting for a reader (it fails with ENXIO instead) and a
// write to one from waiting for room; it changes nothing for a regular file.
constexpr int WRITE_FLAGS = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int ANOTHER_FILE = -2;

// Opens for writing the very file that `object` (an O_PATH descriptor of a regular file or a FIFO)
// holds, through its entry in /proc, so that nothing put in its place since it was looked at is
// opened. Without /proc the name is opened again, never through a link, and kept only if it is
// still the same file. -1 with errno set when it cannot be opened; ANOTHER_FILE when the name now
// holds something else, which is then to be looked at afresh.
int reopen(const Descriptor& object, const struct stat& looked, int directory, const char* name) {
  char own[40];
  snprintf(own, sizeof own, "/proc/self/fd/%d", object.get());
  const int fd = ::open(own, WRITE_FLAGS);
  if (fd >= 0 || errno != ENOENT) return fd;
  Descriptor byName(openat(directory, name, WRITE_FLAGS | O_NOFOLLOW));
  if (byName.get() < 0) {
    // Gone, a link, a directory, or (where a regular file was) a FIFO without a reader.
    const bool replaced = errno == ENOENT || errno == ELOOP || errno == EISDIR || (errno == ENXIO && S_ISREG(looked.st_mode));
    return replaced ? ANOTHER_FILE : -1;
  }
  struct stat opened;
  if (fstat(byName.get(), &opened) != 0) return -1;
  if (opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino) return ANOTHER_FILE;
  return byName.release();
}

}  // namespace

bool AppendFile::open() {
  close();
  // What is left of the path to walk, from `directory` on: the name, and in place of each link met
  // on the way its target followed by the rest of the path.
  char path[PATH_MAX];
  if (strlen(name_) >= sizeof path) return cannotOpen(ENAMETOOLONG);
  strcpy(path, name_);
  const char* at = path;
  Descriptor held;  // the directory reached, once the walk has left the working directory
  int directory = AT_FDCWD;
  // Links followed, and looks taken again at a name that changed under the walk: both count
  // against the kernel's bound, so that a name swapped back and forth cannot keep the walk going.
  int steps = 0;
  for (;;) {
    if (*at == '/') {
      held.reset(openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (held.get() < 0) return cannotOpen(errno);
      directory = held.get();
      while (*at == '/') ++at;
    }
    // A path that ends in a slash names a directory: its last name is then ".".
    const char* end = strchrnul(at, '/');
    const size_t length = static_cast<size_t>(end - at);
    char name[NAME_MAX + 1];
    if (length > NAME_MAX) return cannotOpen(ENAMETOOLONG);
    memcpy(name, length > 0 ? at : ".", length > 0 ? length : 1);
    name[length > 0 ? length : 1] = '\0';
    const bool last = *end == '\0';
    const char* rest = end;
    while (*rest == '/') ++rest;

    // O_PATH opens nothing for reading or writing: a FIFO cannot block here and a device sees no
    // open. O_NOFOLLOW gives a link itself, which is then judged.
    Descriptor object(openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (object.get() < 0) {
      if (errno != ENOENT || !last) return cannotOpen(errno);
      // O_EXCL creates a new regular file or nothing: it follows no link put there meanwhile.
      fd_ = openat(directory, name, WRITE_FLAGS | O_CREAT | O_EXCL, 0666);
      if (fd_ >= 0) return true;
      if (errno != EEXIST) return cannotOpen(errno);
      if (++steps > APPEND_FILE_MAX_LINKS) break;
      continue;
    }
    struct stat looked;
    if (fstat(object.get(), &looked) != 0) return cannotOpen(errno);
    if (S_ISLNK(looked.st_mode)) {
      if (++steps > APPEND_FILE_MAX_LINKS) break;
      struct stat parent;
      if (fstatat(directory, "", &parent, AT_EMPTY_PATH) != 0) return cannotOpen(errno);
      const uid_t follower = geteuid();
      if (!mayFollow(looked, parent, follower)) {
        return refused(Failure::foreignLink,
                       ZEQ_DIAGNOSTIC(FILE_FOREIGN_LINK, name_, static_cast<unsigned>(looked.st_uid),
                                      static_cast<unsigned>(parent.st_uid), static_cast<unsigned>(follower)));
      }
      // The target of this very link, read through its descriptor: no other link can be slipped in.
      char target[PATH_MAX];
      const ssize_t size = readlinkat(object.get(), "", target, sizeof target);
      if (size < 0 || static_cast<size_t>(size) >= sizeof target) return cannotOpen(size < 0 ? errno : ENAMETOOLONG);
      // The target takes the link's place; a relative one is read from the link's directory, where
      // the walk stands. A slash after the link's name stays after its target.
      const size_t restLength = strlen(end);
      if (static_cast<size_t>(size) + restLength >= sizeof path) return cannotOpen(ENAMETOOLONG);
      memmove(path + size, end, restLength + 1);
      memcpy(path, target, static_cast<size_t>(size));
      at = path;
      continue;
    }
    if (!last) {
      if (!S_ISDIR(looked.st_mode)) return cannotOpen(ENOTDIR);
      held.reset(object.release());
      directory = held.get();
      at = rest;
      continue;
    }
    if (!S_ISREG(looked.st_mode) && !S_ISFIFO(looked.st_mode)) {
      return refused(Failure::notRegular, ZEQ_DIAGNOSTIC(FILE_NOT_REGULAR, name_, typeOf(looked.st_mode)));
    }
    const int fd = reopen(object, looked, directory, name);
    if (fd == ANOTHER_FILE) {
      if (++steps > APPEND_FILE_MAX_LINKS) break;
      continue;
    }
    if (fd < 0 && S_ISFIFO(looked.st_mode) && errno == ENXIO) {
      return refused(Failure::noReader, ZEQ_DIAGNOSTIC(FILE_FIFO_WITHOUT_READER, name_));
    }
    if (fd < 0) return cannotOpen(errno);
    fd_ = fd;
    fifo_ = S_ISFIFO(looked.st_mode);
    return true;
  }
  return refused(Failure::tooManyLinks, ZEQ_DIAGNOSTIC(FILE_TOO_MANY_LINKS, name_, APPEND_FILE_MAX_LINKS));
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
  // A reader that does not keep up: its FIFO is full. Not a failure of the file, but a line lost.
  if (written < 0 && fifo_ && error == EAGAIN) {
    ++fifoFull_;
    return false;
  }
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
  fifo_ = false;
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
  if (reported_ != 0) {
    reported_ = 0;
    logDiagnostic(ZEQ_DIAGNOSTIC(FILE_WRITTEN_AGAIN, name_));
  }
  if (fifoFull_ != 0) {
    logDiagnostic(ZEQ_DIAGNOSTIC(FILE_FIFO_FULL, name_, fifoFull_));
    fifoFull_ = 0;
  }
}
