// Appending whole lines to a file in a directory others may write to: what is opened, what is
// refused, how a line that does not go in whole is undone, and what is logged about it.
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

TEST_F(AppendFileTest, OpensRegularFilesAndOwnLinksToThemAndRefusesEverythingElse) {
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
      {"own dangling link: its target created",
       [](const std::string& elsewhere) { makeLink(elsewhere + "/new.log", "data.log"); },
       "ELSEWHERE/new.log", nullptr},
      {"a FIFO without a reader", [](const std::string&) { mkfifo("data.log", 0666); }, nullptr,
       "data.log refused: a FIFO, not a regular file\n"},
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

TEST_F(AppendFileTest, LinkOfAnotherUserIsRefusedAndItsTargetUntouched) {
  ScratchDirectory elsewhere;
  const std::string target = elsewhere.path() + "/secret";
  write(target, "secret\n");
  chmod(target.c_str(), 0400);
  ASSERT_EQ(symlink(target.c_str(), "data.log"), 0);
  if (lchown("data.log", OTHER_USER, OTHER_USER) != 0) GTEST_SKIP() << "cannot give a link to another user here";
  StdoutCapture out;
  AppendFile file("data.log");
  EXPECT_FALSE(appendOnce(file));
  EXPECT_EQ(elsewhere.read("secret"), "secret\n");
  EXPECT_THAT(out.text(), HasSubstr(":data.log refused: a symbolic link of uid 65534, not of this process's uid " +
                                    std::to_string(geteuid()) + "\n"));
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
  EXPECT_FALSE(appendOnce(file)) << "a directory is the same kind of failure as a FIFO";
  rmdir("data.log");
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
  EXPECT_THAT(texts, ::testing::ElementsAre("data.log refused: a FIFO, not a regular file",
                                            "data.log refused: more than 40 symbolic links", "data.log written again",
                                            "data.log refused: a FIFO, not a regular file"));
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
