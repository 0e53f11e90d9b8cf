// Appending whole lines to a file in a directory others may write to: what is opened (a regular
// file, a FIFO with a reader, through links the kernel's protected_symlinks rule would follow),
// what is refused, how a line that does not go in whole is undone, and what is logged about it.
#include "ECOA_append_file.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "circuits.hpp"
#include "file_reading.hpp"
#include "scratch_directory.hpp"
#include "stdout_capture.hpp"

using ::testing::HasSubstr;
using zeq_test::ScratchDirectory;
using zeq_test::StdoutCapture;

namespace {

constexpr char LINE[] = "1:2.000000003:#2#ab#\n";
constexpr uid_t OTHER_USER = 65534;

// A symbolic link that a case is made of: a case without it would test something else.
void makeLink(const std::string& target, const char* name) {
  EXPECT_EQ(symlink(target.c_str(), name), 0) << name << " -> " << target;
}

class AppendFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zeq_test::openSendCircuits(); }
  // Opens, appends LINE and closes, as modA does on a tick; true when the line went in.
  static bool appendOnce(AppendFile& file) {
    const bool opened = file.open();
    const bool written = opened && file.appendLine(LINE, sizeof LINE - 1);
    file.close();
    EXPECT_EQ(opened, written) << "an opened file takes the line";
    return written;
  }
  static void write(const std::string& name, const std::string& text) {
    FILE* file = fopen(name.c_str(), "w");
    ASSERT_NE(file, nullptr) << name;
    fputs(text.c_str(), file);
    fclose(file);
  }
  // Earlier lines in data.log, enough that a file-size limit just above them stays above what
  // the test's own capture of standard output, a file too, grows to.
  std::string writeEarlierLines() {
    std::string earlier;
    for (int i = 0; i < 1000; ++i) earlier += "0:0.000000000:#0##\n";
    write("data.log", earlier);
    return scratch.read("data.log");
  }
  // A write beyond the limit then goes in short, or fails, instead of ending the process.
  static void limitFileSize(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {bytes, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ScratchDirectory scratch;
};

struct OpenCase {
  const char* what;
  std::function<void(const std::string& elsewhere)> make;  // builds data.log in the working directory
  const char* lineIn;                                      // the file the line must reach, or null
  const char* logged;                                      // the refusal line, when refused
};

}  // namespace

TEST_F(AppendFileTest, OpensRegularFilesAndLinksToThemAndRefusesEverythingElse) {
  const OpenCase cases[] = {
      {"absent: created", [](const std::string&) {}, "data.log", nullptr},
      {"a regular file", [](const std::string&) { write("data.log", "before\n"); }, "data.log", nullptr},
      {"own link, absolute target",
       [](const std::string& elsewhere) {
         write(elsewhere + "/volume.log", "before\n");
         makeLink(elsewhere + "/volume.log", "data.log");
       },
       "ELSEWHERE/volume.log", nullptr},
      {"own links, a relative target read from its link's directory",
       [](const std::string&) {
         mkdir("sub", 0755);
         makeLink("sub/next", "data.log");
         makeLink("../real.log", "sub/next");
       },
       "real.log", nullptr},
      {"a link to a directory on the way",
       [](const std::string& elsewhere) {
         mkdir((elsewhere + "/logs").c_str(), 0755);
         makeLink(elsewhere, "volume");
         makeLink("volume/logs/data.log", "data.log");
       },
       "ELSEWHERE/logs/data.log", nullptr},
      {"own dangling link: its target created",
       [](const std::string& elsewhere) { makeLink(elsewhere + "/new.log", "data.log"); },
       "ELSEWHERE/new.log", nullptr},
      {"a FIFO without a reader", [](const std::string&) { mkfifo("data.log", 0666); }, nullptr,
       "data.log refused: a FIFO without a reader\n"},
      {"a directory", [](const std::string&) { mkdir("data.log", 0755); }, nullptr,
       "data.log refused: a directory, not a regular file\n"},
      {"own link to a device", [](const std::string&) { makeLink("/dev/null", "data.log"); }, nullptr,
       "data.log refused: a character device, not a regular file\n"},
      {"own link to a directory with a slash", [](const std::string&) { makeLink("/tmp/", "data.log"); }, nullptr,
       "data.log refused: a directory, not a regular file\n"},
      {"a loop of links",
       [](const std::string&) {
         makeLink("other", "data.log");
         makeLink("data.log", "other");
       },
       nullptr, "data.log refused: more than 40 symbolic links\n"},
  };
  umask(022);
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory elsewhere, here;  // the second is the working directory
    c.make(elsewhere.path());
    StdoutCapture out;
    AppendFile file("data.log");
    const bool written = appendOnce(file);
    EXPECT_EQ(written, c.lineIn != nullptr);
    if (c.lineIn != nullptr) {
      std::string path = c.lineIn;
      if (path.starts_with("ELSEWHERE")) path.replace(0, 9, elsewhere.path());
      EXPECT_THAT(zeq_test::readWholeFile(path), ::testing::AnyOf(std::string(LINE), "before\n" + std::string(LINE)))
          << path;
      struct stat status;
      ASSERT_EQ(stat(path.c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(out.text(), "");
    } else {
      EXPECT_THAT(out.text(), ::testing::MatchesRegex("\\$4_GENERIC~Level1/[0-9]+ [0-9]+:" + std::string(c.logged)));
    }
  }
  struct stat created;
  ScratchDirectory fresh;
  AppendFile file("data.log");
  ASSERT_TRUE(appendOnce(file));
  ASSERT_EQ(stat("data.log", &created), 0);
  EXPECT_EQ(created.st_mode & 07777, 0644u) << "0666 less the umask, as fopen creates it";
}

// The rule of the kernel's protected_symlinks, whatever the machine sets: a link in a sticky
// world-writable folder is followed by its owner, and when it belongs to the folder's owner; one
// of anybody else there is refused, and its target untouched. Everywhere else a link is followed,
// whoever owns it: an operator's link in their own folder, with the PD run as root (as by sudo).
TEST_F(AppendFileTest, LinksAreJudgedByTheKernelsProtectedSymlinksRule) {
  if (geteuid() != 0) GTEST_SKIP() << "gives links and folders to other users: root only";
  struct LinkCase {
    const char* what;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t linkOwner;
    bool followed;
  };
  const LinkCase cases[] = {
      {"another user's link in their own folder", 0755, OTHER_USER, OTHER_USER, true},
      {"another user's link in a folder of root that others may not write", 0755, 0, OTHER_USER, true},
      {"another user's link in a world-writable folder that is not sticky", 0777, 0, OTHER_USER, true},
      {"another user's link in a sticky folder that others may not write", 01755, 0, OTHER_USER, true},
      {"a foreign link in a sticky world-writable folder", 01777, 0, OTHER_USER, false},
      {"the sticky world-writable folder's owner's link", 01777, OTHER_USER, OTHER_USER, true},
      {"the follower's own link in a sticky world-writable folder", 01777, OTHER_USER, 0, true},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory elsewhere, here;
    const std::string target = elsewhere.path() + "/volume.log";
    write(target, "before\n");
    ASSERT_EQ(mkdir("folder", 0755), 0);
    makeLink(target, "folder/data.log");
    ASSERT_EQ(lchown("folder/data.log", c.linkOwner, c.linkOwner), 0);
    ASSERT_EQ(chown("folder", c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod("folder", c.folderMode), 0);
    StdoutCapture out;
    AppendFile file("folder/data.log");
    EXPECT_EQ(appendOnce(file), c.followed);
    EXPECT_EQ(zeq_test::readWholeFile(target), c.followed ? "before\n" + std::string(LINE) : "before\n");
    if (c.followed) {
      EXPECT_EQ(out.text(), "");
    } else {
      EXPECT_THAT(out.text(), HasSubstr(":folder/data.log refused: a symbolic link of uid 65534 in a sticky "
                                        "world-writable directory of uid 0, followed by uid 0\n"));
    }
  }
}

// Every link on the way counts, the folders' too: one in a sticky world-writable folder that leads
// to the file's folder is judged as the file's own link would be.
TEST_F(AppendFileTest, ALinkToAFolderOnTheWayIsJudgedToo) {
  if (geteuid() != 0) GTEST_SKIP() << "gives a link to another user: root only";
  ScratchDirectory elsewhere, here;
  ASSERT_EQ(mkdir("shared", 01777), 0);
  ASSERT_EQ(chmod("shared", 01777), 0);
  makeLink(elsewhere.path(), "shared/logs");
  ASSERT_EQ(lchown("shared/logs", OTHER_USER, OTHER_USER), 0);
  makeLink("shared/logs/volume.log", "data.log");
  StdoutCapture out;
  AppendFile file("data.log");
  EXPECT_FALSE(appendOnce(file));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/volume.log")) << "nothing created beyond the link";
  EXPECT_THAT(out.text(), HasSubstr(":data.log refused: a symbolic link of uid 65534 in a sticky world-writable "
                                    "directory of uid 0, followed by uid 0\n"));
}

// As many links as the kernel follows in one lookup, 40, and not one more.
TEST_F(AppendFileTest, AChainOfFortyLinksIsFollowedAndOneOfFortyOneRefused) {
  for (const int links : {40, 41}) {
    SCOPED_TRACE(std::to_string(links) + " links");
    ScratchDirectory here;
    // data.log -> link1 -> ... -> link<links - 1> -> real.log
    for (int i = 0; i < links; ++i) {
      const std::string name = i == 0 ? "data.log" : "link" + std::to_string(i);
      const std::string next = i + 1 == links ? "real.log" : "link" + std::to_string(i + 1);
      makeLink(next, name.c_str());
    }
    StdoutCapture out;
    AppendFile file("data.log");
    const bool written = appendOnce(file);
    if (links == 40) {
      EXPECT_TRUE(written);
      EXPECT_EQ(here.read("real.log"), LINE);
      EXPECT_EQ(out.text(), "");
    } else {
      EXPECT_FALSE(written);
      EXPECT_FALSE(std::filesystem::exists("real.log"));
      EXPECT_THAT(out.text(), HasSubstr(":data.log refused: more than 40 symbolic links\n"));
    }
  }
}

// A FIFO is written while it has a reader, never waited for: without one it is refused (said once)
// until one comes; a line it has no room for is dropped, and the count said once a line goes in.
TEST_F(AppendFileTest, AFifoIsWrittenWhileItHasAReaderAndNeverWaitedFor) {
  ASSERT_EQ(mkfifo("data.log", 0666), 0);
  StdoutCapture out;
  AppendFile file("data.log");
  EXPECT_FALSE(appendOnce(file)) << "no reader";
  EXPECT_FALSE(appendOnce(file)) << "still none";
  const int reader = ::open("data.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // One page of room: a few hundred lines fill it.
  ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  EXPECT_TRUE(appendOnce(file)) << "a reader came";
  ASSERT_TRUE(file.open());
  int wentIn = 1;
  int dropped = 0;
  for (int i = 0; i < 400; ++i) (file.appendLine(LINE, sizeof LINE - 1) ? wentIn : dropped) += 1;
  file.close();
  std::string read;
  const auto readAll = [&] {
    char chunk[8192];
    for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;) read.append(chunk, static_cast<size_t>(got));
  };
  readAll();
  EXPECT_GT(dropped, 0) << "the FIFO filled up";
  EXPECT_TRUE(appendOnce(file)) << "room again";
  readAll();
  close(reader);
  std::string whole;
  for (int i = 0; i <= wentIn; ++i) whole += LINE;
  EXPECT_EQ(read, whole) << "whole lines, each once, in order";
  std::vector<std::string> texts;
  for (const std::string& line : out.lines()) texts.push_back(line.substr(line.find(':') + 1));
  EXPECT_THAT(texts, ::testing::ElementsAre("data.log refused: a FIFO without a reader", "data.log written again",
                                            "data.log: " + std::to_string(dropped) +
                                                " lines dropped: the FIFO was full"));
}

TEST_F(AppendFileTest, EachKindOfFailureIsLoggedOnceUntilALineGoesInAgain) {
  StdoutCapture out;
  AppendFile file("data.log");
  ASSERT_EQ(mkfifo("data.log", 0666), 0);
  EXPECT_FALSE(appendOnce(file));
  EXPECT_FALSE(appendOnce(file));
  unlink("data.log");
  mkdir("data.log", 0755);
  EXPECT_FALSE(appendOnce(file));
  rmdir("data.log");
  makeLink("/dev/null", "data.log");
  EXPECT_FALSE(appendOnce(file)) << "a device is the same kind of failure as a directory";
  unlink("data.log");
  makeLink("data.log", "data.log");
  EXPECT_FALSE(appendOnce(file));
  unlink("data.log");
  EXPECT_TRUE(appendOnce(file));
  EXPECT_TRUE(appendOnce(file));
  mkfifo("data.log.new", 0666);
  rename("data.log.new", "data.log");
  EXPECT_FALSE(appendOnce(file));

  std::vector<std::string> texts;
  for (const std::string& line : out.lines()) texts.push_back(line.substr(line.find(':') + 1));
  EXPECT_THAT(texts, ::testing::ElementsAre("data.log refused: a FIFO without a reader",
                                            "data.log refused: a directory, not a regular file",
                                            "data.log refused: more than 40 symbolic links", "data.log written again",
                                            "data.log refused: a FIFO without a reader"));
}

TEST_F(AppendFileTest, ALineThatDoesNotGoInWholeIsCutOffAgain) {
  const std::string before = writeEarlierLines();
  StdoutCapture out;
  AppendFile file("data.log");
  ASSERT_TRUE(file.open());
  // 10 bytes of the line go in, then none.
  limitFileSize(before.size() + 10);
  EXPECT_FALSE(file.appendLine(LINE, sizeof LINE - 1));
  EXPECT_EQ(scratch.read("data.log"), before);
  limitFileSize(before.size());
  EXPECT_FALSE(file.appendLine(LINE, sizeof LINE - 1));
  EXPECT_EQ(scratch.read("data.log"), before);
  limitFileSize(RLIM_INFINITY);
  EXPECT_TRUE(file.appendLine(LINE, sizeof LINE - 1));
  file.close();
  EXPECT_EQ(scratch.read("data.log"), before + LINE);
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u) << out.text();
  EXPECT_THAT(lines[0], ::testing::EndsWith(":data.log: line not written, the file took 10 of its 21 bytes and is cut "
                                            "back to its last whole line"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(":data.log written again"));
}

// An append-only file takes lines but cannot be cut back: what went in of a line stays, and the
// next line begins on a line of its own rather than being glued onto it.
TEST_F(AppendFileTest, APartLineThatCannotBeCutOffIsEndedByTheNextLine) {
  const std::string before = writeEarlierLines();
  // Taken off again whatever happens, or the scratch directory could not be removed.
  struct AppendOnly {
    int fd = ::open("data.log", O_RDONLY);
    bool set(int flags) { return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0; }
    ~AppendOnly() {
      set(0);
      close(fd);
    }
  } appendOnly;
  if (!appendOnly.set(FS_APPEND_FL)) GTEST_SKIP() << "cannot make a file append-only here";
  StdoutCapture out;
  AppendFile file("data.log");
  ASSERT_TRUE(file.open());
  limitFileSize(before.size() + 10);
  EXPECT_FALSE(file.appendLine(LINE, sizeof LINE - 1));
  limitFileSize(RLIM_INFINITY);
  file.close();
  ASSERT_TRUE(file.open());
  EXPECT_TRUE(file.appendLine(LINE, sizeof LINE - 1));
  EXPECT_TRUE(file.appendLine(LINE, sizeof LINE - 1));
  file.close();
  EXPECT_EQ(scratch.read("data.log"), before + std::string(LINE, 10) + "\n" + LINE + LINE);
  EXPECT_THAT(out.text(), HasSubstr(":data.log: part of a line could not be cut off - errno = 1; the next line starts "
                                    "on a line of its own\n"));
}

// Where /proc is not mounted a regular file is opened again by its name, and still only that.
TEST_F(AppendFileTest, WithoutProcTheSameFilesAreOpenedAndRefused) {
  write("data.log", "");
  mkfifo("fifo.log", 0666);
  const auto ranOrCouldNot = [](int status) {
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3);
  };
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
          _exit(3);
        }
        AppendFile file("data.log");
        AppendFile fifo("fifo.log");
        const bool written = file.open() && file.appendLine(LINE, sizeof LINE - 1);
        _exit(written && !fifo.open() ? 0 : 1);  // 3: no mount namespace of its own, data.log left empty
      },
      ranOrCouldNot, "");
  const std::string text = scratch.read("data.log");
  if (text.empty()) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(text, LINE);
}
