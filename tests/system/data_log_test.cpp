// data.log in a working directory that others may write to, seen from outside the running PD:
// links of other users and of the PD's own, a FIFO and a full disk put in its way, a write of the
// file held up, a stop right after a tick, the file swapped under the writer where /proc is not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "data_log.hpp"
#include "faults.hpp"
#include "flam_chains.hpp"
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

// Until the fault library has held or failed a call of the PD, at most `timeout`.
[[maybe_unused]] void waitForAnInjectedFault(const PdProcess& pd, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (zeq_test::injectedFaults(pd).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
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

// The PD's working directory sticky and world-writable, as /tmp is: a link another user put there
// is not followed (the kernel's protected_symlinks rule, whatever the machine sets).
TEST(DataLog, ForeignLinkInAStickyWorldWritableFolderIsRefusedItsTargetUntouchedAndTheTicksGoOn) {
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
    EXPECT_EQ(chmod(directory.c_str(), 01777), 0);
    const std::string link = directory + "/data.log";
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(lchown(link.c_str(), OTHER_USER, OTHER_USER), 0);
  };
  PdProcess pd(options);
  const std::string uid = std::to_string(geteuid());
  expectTheTicksGoOnWhileRefused(pd, ":data.log refused: a symbolic link of uid 65534 in a sticky world-writable "
                                     "directory of uid " + uid + ", followed by uid " + uid + "\n");
  struct stat after;
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_EQ(readWholeFile(target), "secret\n");
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

// Links the kernel's rule follows, with the PD run as root (as by sudo) and the link another
// user's: an operator's link in their own folder, and a link of the owner of a sticky
// world-writable folder.
TEST(DataLog, LinksTheKernelsRuleFollowsAreFollowedWhoeverOwnsThem) {
  struct Folder {
    const char* what;
    mode_t mode;
  };
  for (const Folder folder : {Folder{"the operator's own folder", 0755}, Folder{"their sticky world-writable folder", 01777}}) {
    SCOPED_TRACE(folder.what);
    ScratchDirectory volume;
    const std::string target = volume.path() + "/data.log";
    bool given = true;
    PdProcess::Options options;
    options.prepare = [&](const std::string& directory) {
      const std::string link = directory + "/data.log";
      EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
      given = lchown(link.c_str(), OTHER_USER, OTHER_USER) == 0 && chown(directory.c_str(), OTHER_USER, OTHER_USER) == 0;
      EXPECT_EQ(chmod(directory.c_str(), folder.mode), 0);
    };
    PdProcess pd(options);
    if (!given) GTEST_SKIP() << "cannot give a link and a folder to another user here";
    const auto lines = waitForDataLogLines(target, 1, FIRST_TICK);
    ASSERT_EQ(lines.size(), 1u) << pd.output();
    zeq_test::expectDataLogLines(lines);
    EXPECT_THAT(pd.output(), ::testing::Not(HasSubstr("data.log")));
  }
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

TEST(DataLog, FifoWithoutAReaderIsRefusedWithoutBlockingAndFlamEventsCome) {
  PdProcess::Options options;
  options.prepare = [](const std::string& directory) { mkfifo((directory + "/data.log").c_str(), 0666); };
  PdProcess pd(options);
  expectTheTicksGoOnWhileRefused(pd, ":data.log refused: a FIFO without a reader\n");
}

// A FIFO is written as soon as it has a reader, and the ticks before that are refused: their lines
// go nowhere, and the ones after come whole, in order.
TEST(DataLog, FifoGetsTheLinesOnceItHasAReader) {
  PdProcess::Options options;
  options.prepare = [](const std::string& directory) { mkfifo((directory + "/data.log").c_str(), 0666); };
  PdProcess pd(options);
  ASSERT_TRUE(pd.waitForOutput(":data.log refused: a FIFO without a reader\n", FIRST_TICK)) << pd.output();
  const int reader = open((pd.directory() + "/data.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string read;
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (occurrences(read, "\n") < 2 && std::chrono::steady_clock::now() < deadline) {
    char chunk[4096];
    const ssize_t got = ::read(reader, chunk, sizeof chunk);
    if (got > 0) read.append(chunk, static_cast<size_t>(got));
    std::this_thread::sleep_for(50ms);
  }
  close(reader);
  const auto lines = linesOf(read);
  ASSERT_EQ(lines.size(), 2u) << read << pd.output();
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(lines[0], first, TICK_LINE)) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], second, TICK_LINE)) << lines[1];
  EXPECT_GE(std::stoul(first[1]), 2u) << "the first tick's line went nowhere";
  EXPECT_EQ(std::stoul(second[1]), std::stoul(first[1]) + 1);
  EXPECT_TRUE(pd.waitForOutput(":data.log written again\n", 1s)) << pd.output();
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

// The writer's first write of data.log held for 27 s, from tick 1 at about 3 s: modA goes on
// meanwhile, its ticks on their schedule and its first Flam on time (at about 25 s, while data.log
// is still empty), and every line held up arrives once the write goes on, whole and in order.
TEST(DataLog, AWriteOfDataLogHeldUpHoldsUpNeitherModANorItsLines) {
#ifndef ZEQ_FAULT_PRELOAD
  GTEST_SKIP() << "the fault library holds the write: default build only";
#else
  PdProcess pd(zeq_test::withFaults({"write=hold,for=27,thread=zeq_files,nth=1"}));
  ASSERT_TRUE(pd.waitForOutput("Flam! (DL_Trig2) next in 3.000000000 seconds...", FIRST_FLAM)) << pd.output();
  EXPECT_EQ(pd.readFile("data.log"), "") << "the first Flam came while the write was held";
  const auto lines = waitForDataLogLines(pd.directory() + "/data.log", 10, 15s);
  ASSERT_GE(lines.size(), 10u) << pd.output();
  zeq_test::expectDataLogLines(lines);
  const auto ticks = zeq_test::tickTimes(readWholeFile(pd.directory() + "/data.log"));
  for (unsigned tick = 2; tick <= 10; ++tick) {
    EXPECT_NEAR(static_cast<double>(ticks.at(tick) - ticks.at(tick - 1)), 3e9, 50e6) << "tick " << tick;
  }
  const auto flams = zeq_test::flamLines(pd.output());
  ASSERT_FALSE(flams.empty());
  const int64_t lateness = flams[0].time - (ticks.at(5) + 10 * zeq_test::SECOND);
  EXPECT_GE(lateness, 0);
  EXPECT_LT(lateness, 50000000) << "the first Flam within 50 ms of its due time";
  EXPECT_THAT(zeq_test::injectedFaults(pd), ::testing::ElementsAre("write held=27 call=1 thread=zeq_files"));
  EXPECT_THAT(pd.output(), ::testing::Not(HasSubstr("data.log")));
#endif
}

// SIGTERM while modA is still in tick 5, its line queued but the writer not yet woken for it (the
// fault library holds modA's thread in the clock reading of its first request): the stop hands
// the line to the writer and waits for it, so that it is in data.log when the PD has ended.
TEST(DataLog, AStopRightAfterATicksLineWasQueuedStillFindsItInDataLog) {
#ifndef ZEQ_FAULT_PRELOAD
  GTEST_SKIP() << "the fault library holds modA: default build only";
#else
  PdProcess pd(zeq_test::withFaults({"clock_gettime=hold,for=5,caller=Trig2Set__send,nth=1"}));
  waitForAnInjectedFault(pd, 20s);
  ASSERT_THAT(zeq_test::injectedFaults(pd), ::testing::ElementsAre(::testing::StartsWith("clock_gettime held=5 call=1")));
  kill(pd.pid(), SIGTERM);
  EXPECT_EQ(pd.waitForExit(3s), 128 + SIGTERM) << pd.output();
  const auto lines = linesOf(pd.readFile("data.log"));
  ASSERT_EQ(lines.size(), 5u) << pd.output();
  zeq_test::expectDataLogLines(lines);
#endif
}

// Where /proc cannot be opened (the fault library refuses the writer's every open of it) a regular
// file is opened again by its name, and kept only if it is still the file that was looked at:
// swapped for a device between the look and the open, it is looked at again and refused, and the
// line never reaches the device (one that fails every write, as /dev/full does).
TEST(DataLog, WithoutProcAFileSwappedBetweenTheLookAndTheOpenIsLookedAtAgain) {
#ifndef ZEQ_FAULT_PRELOAD
  GTEST_SKIP() << "the fault library holds the writer: default build only";
#else
  PdProcess::Options options = zeq_test::withFaults(
      {"open=ENOENT,thread=zeq_files,times=all", "fstat=hold,for=2,thread=zeq_files,nth=1"});
  options.prepare = [](const std::string& directory) {
    FILE* file = fopen((directory + "/data.log").c_str(), "w");
    if (file != nullptr) fclose(file);
  };
  PdProcess pd(options);
  waitForAnInjectedFault(pd, FIRST_TICK);
  ASSERT_THAT(zeq_test::injectedFaults(pd), ::testing::ElementsAre("fstat held=2 call=1 thread=zeq_files"));
  // What /dev/full is, in the place of the file the writer has just looked at.
  const std::string swapped = pd.directory() + "/swapped";
  if (mknod(swapped.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "cannot make a device here";
  ASSERT_EQ(rename(swapped.c_str(), (pd.directory() + "/data.log").c_str()), 0);
  EXPECT_TRUE(pd.waitForOutput(":data.log refused: a character device, not a regular file\n", 5s)) << pd.output();
  EXPECT_THAT(pd.output(), ::testing::Not(HasSubstr("line not written"))) << "no line written to the device";
#endif
}
