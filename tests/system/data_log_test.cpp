// data.log in a working directory that others may write to, seen from outside the running PD: a
// link of another user, a link of the PD's own user, a FIFO and a full disk put in its way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "data_log.hpp"
#include "file_reading.hpp"
#include "pd_process.hpp"
#include "scratch_directory.hpp"
#include "text_lines.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zeq_test::linesOf;
using zeq_test::occurrences;
using zeq_test::PdProcess;
using zeq_test::readWholeFile;
using zeq_test::ScratchDirectory;
using zeq_test::waitForDataLogLines;

namespace {

constexpr uid_t OTHER_USER = 65534;
// Tick 1 comes 3 s after start-up, the first Flam 10 s after tick 5.
constexpr auto FIRST_TICK = 10s;
constexpr auto FIRST_FLAM = 40s;
const std::regex TICK_LINE("([0-9]+):[0-9]+\\.[0-9]{9}:#[0-9]+#[0-9a-f]+#");

// What a refused data.log must leave alone: the ticks and the cycle go on, so Flam events come
// and no Tick is turned away; the refusal is logged once. Once data.log is taken away, the next
// tick's line carries on the count.
void expectTheTicksGoOnWhileRefused(PdProcess& pd, const std::string& refusal) {
  ASSERT_TRUE(pd.waitForOutput(refusal, FIRST_TICK)) << pd.output();
  ASSERT_TRUE(pd.waitForOutput("Flam! (DL_Trig2) next in", FIRST_FLAM)) << pd.output();
  std::string output = pd.output();
  EXPECT_THAT(output, ::testing::Not(HasSubstr("Queue Full for Tick")));
  EXPECT_EQ(occurrences(output, "data.log"), 1u) << "one line while the refusal lasts\n" << output;

  ASSERT_EQ(unlink((pd.directory() + "/data.log").c_str()), 0);
  const auto lines = waitForDataLogLines(pd.directory() + "/data.log", 1, 5s);
  ASSERT_FALSE(lines.empty()) << pd.output();
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(lines[0], fields, TICK_LINE)) << lines[0];
  EXPECT_GT(std::stoul(fields[1]), 5u) << "tick 5 has started the cycle: the count went on";
  EXPECT_TRUE(pd.waitForOutput(":data.log written again\n", 2s)) << pd.output();
}

// Unmounts what a test mounted on the PD's directory before the directory is removed; declared
// after the PD, so that it runs first.
struct Unmount {
  std::string path;
  ~Unmount() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
};

}  // namespace

TEST(DataLog, LinkOfAnotherUserIsRefusedItsTargetUntouchedAndTheTicksGoOn) {
  ScratchDirectory elsewhere;
  const std::string target = elsewhere.path() + "/secret";
  {
    FILE* file = fopen(target.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("secret\n", file);
    fclose(file);
  }
  ASSERT_EQ(chmod(target.c_str(), 0400), 0);
  struct stat before;
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  if (symlink(target.c_str(), "probe") != 0 || lchown("probe", OTHER_USER, OTHER_USER) != 0) {
    GTEST_SKIP() << "cannot give a link to another user here";
  }
  PdProcess::Options options;
  options.prepare = [&](const std::string& directory) {
    const std::string link = directory + "/data.log";
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(lchown(link.c_str(), OTHER_USER, OTHER_USER), 0);
  };
  PdProcess pd(options);
  expectTheTicksGoOnWhileRefused(
      pd, ":data.log refused: a symbolic link of uid 65534, not of this process's uid " + std::to_string(geteuid()));
  struct stat after;
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_EQ(readWholeFile(target), "secret\n");
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST(DataLog, LinkOfThePdsOwnUserIsFollowed) {
  ScratchDirectory volume;
  const std::string target = volume.path() + "/data.log";
  PdProcess::Options options;
  options.prepare = [&](const std::string& directory) {
    EXPECT_EQ(symlink(target.c_str(), (directory + "/data.log").c_str()), 0);
  };
  PdProcess pd(options);
  const auto lines = waitForDataLogLines(target, 2, FIRST_TICK + 3s);
  ASSERT_GE(lines.size(), 2u) << pd.output();
  zeq_test::expectDataLogLines(lines);
  struct stat link;
  ASSERT_EQ(lstat((pd.directory() + "/data.log").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_THAT(pd.output(), ::testing::Not(HasSubstr("data.log")));
}

TEST(DataLog, FifoIsRefusedWithoutBlockingAndFlamEventsCome) {
  PdProcess::Options options;
  options.prepare = [](const std::string& directory) { mkfifo((directory + "/data.log").c_str(), 0666); };
  PdProcess pd(options);
  expectTheTicksGoOnWhileRefused(pd, ":data.log refused: a FIFO, not a regular file\n");
}

// A small file system of the test's own, filled so that the next line finds room for only part
// of itself: the line is cut off again, never left in part or glued to the next.
TEST(DataLog, DiskFullInTheMiddleOfALineLeavesNoPartOfIt) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of its own here";
  }
  // One page of earlier lines but for the last 100 bytes; every other page of the file system
  // taken by a filler.
  const std::string earlier = std::string(4095 - 100, 'x') + "\n";
  bool mounted = false;
  PdProcess::Options options;
  options.prepare = [&](const std::string& directory) {
    if (mount("zeq-test", directory.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) return;
    mounted = true;
    FILE* file = fopen((directory + "/data.log").c_str(), "w");
    fputs(earlier.c_str(), file);
    fclose(file);
    FILE* filler = fopen((directory + "/filler").c_str(), "w");
    const std::string page(4096, 'f');
    for (int i = 0; i < 64 && fwrite(page.data(), 1, page.size(), filler) == page.size(); ++i) fflush(filler);
    fclose(filler);
  };
  PdProcess pd(options);
  Unmount unmount{mounted ? pd.directory() : ""};
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here";

  const std::string dataLog = pd.directory() + "/data.log";
  ASSERT_TRUE(pd.waitForOutput(":data.log: line not written, the file took 100 of its ", FIRST_TICK)) << pd.output();
  EXPECT_EQ(readWholeFile(dataLog), earlier);
  // The next tick finds the same room and fails the same way, unlogged.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(readWholeFile(dataLog), earlier);
  EXPECT_EQ(occurrences(pd.output(), "data.log"), 1u) << pd.output();

  ASSERT_EQ(unlink((pd.directory() + "/filler").c_str()), 0);
  const auto lines = waitForDataLogLines(dataLog, 3, 8s);
  ASSERT_EQ(lines.size(), 3u) << pd.output();
  EXPECT_EQ(lines[0], earlier.substr(0, earlier.size() - 1));
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(lines[1], first, TICK_LINE)) << lines[1];
  ASSERT_TRUE(std::regex_match(lines[2], second, TICK_LINE)) << lines[2];
  EXPECT_GE(std::stoul(first[1]), 3u) << "the ticks that found no room were counted";
  EXPECT_EQ(std::stoul(second[1]), std::stoul(first[1]) + 1);
  EXPECT_TRUE(pd.waitForOutput(":data.log written again\n", 1s)) << pd.output();
  EXPECT_EQ(occurrences(pd.output(), "data.log"), 2u) << pd.output();
}
