// The Wireshark dissector (tools/wireshark/eli.lua) as tshark runs it, beside tshark without it on
// the same capture: the time to decode the PD's traffic, and the peak resident memory on a capture
// of fragmented messages, whose reassembled bytes the dissector holds when frames are shown again
// (two passes, as Wireshark makes them) and lets go once shown otherwise. The captures are
// written here, into a scratch folder that is removed at the end; no network is touched.
//   dissector_bench [--frames N] [--megabytes M] [--runs R] [--script PATH]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "command.hpp"
#include "file_reading.hpp"
#include "fake_pf_manager.hpp"
#include "pcap_file.hpp"
#include "tool_common.hpp"

using zeq_bench::Absolute_Figure;
using zeq_bench::Comparison;
using zeq_test::Bytes;

namespace {

constexpr uint16_t PD_PORT = 60000, PF_MANAGER_PORT = 60001, MONITORING_PORT = 60421;
// The source ports of the PD's sending circuit and of the PF manager.
constexpr uint16_t PD_SENDER = 41234, PF_SENDER = 41235;
// Message bytes in a full fragment: five of them make the 327515-byte message of writeFragmented,
// and one byte more than two of them forces a third fragment.
constexpr size_t FULL = 65503;

struct Options {
  int frames = 100000;
  int megabytes = 300;
  int runs = 5;
  std::string script = std::string(ZEQ_SOURCE_DIR) + "/tools/wireshark/eli.lua";
};

Options parse(int argc, char** argv) {
  Options options;
  zeq_tools::parseProgramOptions("dissector_bench",
                                 "usage: dissector_bench [--frames N] [--megabytes M] [--runs R] [--script PATH]\n"
                                 "  --frames N     frames of the PD's traffic in the first capture (100000)\n"
                                 "  --megabytes M  size of the capture of fragmented messages (300)\n"
                                 "  --runs R       runs of tshark with and without the script on each capture (5)\n"
                                 "  --script PATH  the dissector measured (the source's tools/wireshark/eli.lua),\n"
                                 "                 so that another version of it meets the same machine\n",
                                 argc, argv,
                                 {zeq_tools::NumberOption{"frames", &options.frames, 1000, 10000000},
                                  zeq_tools::NumberOption{"megabytes", &options.megabytes, 10, 10000},
                                  zeq_tools::NumberOption{"runs", &options.runs, 1, 100},
                                  zeq_tools::WordOption{"script", &options.script, {}}});
  return options;
}

Bytes text(const std::string& line) { return Bytes(line.begin(), line.end()); }

// Frames lie one millisecond apart: frame 1234 gives "1800000001 234000000", the seconds and then
// the nanoseconds, which are not padded with zeros.
std::string stamp(int frame) { return std::to_string(1800000000 + frame / 1000) + " " + std::to_string(frame % 1000 * 1000000); }

// What ./run shows of the PD, sped up: its status to the PF manager and the PF manager's to it,
// status requests and their answers, the versioned-data pull, the monitoring lines of the ticks,
// the delay chains and the heartbeat, and now and then a message of three fragments (the
// PF manager's `send 9 131000`).
void writeTraffic(const std::string& path, int frames) {
  zeq_test::PcapWriter pcap(path);
  uint16_t pdCounter = 0, pfCounter = 0;
  const Bytes big = zeq_test::platformMessage(9, Bytes(131000, 0x5A));
  // A BEGIN-END from the PD (platform 1) or from the PF manager (platform 0), each on channel 1.
  const auto fromPd = [&](const Bytes& message) {
    return zeq_test::fragmentDatagram({OWN_PD_ID, FRAGMENT_BEGIN_END, 1, pdCounter++}, message);
  };
  const auto fromPf = [&](const Bytes& message) {
    return zeq_test::fragmentDatagram({PF_MANAGER_PD_ID, FRAGMENT_BEGIN_END, 1, pfCounter++}, message);
  };
  while (pcap.frames() < frames) {
    const int n = pcap.frames();
    switch (n % 10) {
      case 0: pcap.udp(PD_SENDER, PF_MANAGER_PORT, fromPd(zeq_test::platformStatus(PD_STATUS_UP, OWN_PD_ID)));
        break;
      case 1: pcap.udp(PF_SENDER, PD_PORT, fromPf(zeq_test::platformStatus(PD_STATUS_UP)));
        break;
      case 2: pcap.udp(PD_SENDER, MONITORING_PORT, text("$4_zeq~Level1/" + stamp(n) + ":alive - sent PD status\n"));
        break;
      case 3: pcap.udp(PD_SENDER, MONITORING_PORT,
                       text("$5_zeq~INFO/" + stamp(n) + ":Flam! (DL_Trig2) next in 3.000000000 seconds...\n"));
        break;
      case 4: pcap.udp(PF_SENDER, PD_PORT, fromPf(zeq_test::platformMessage(PLATFORM_STATUS_REQUEST, {})));
        break;
      case 5: pcap.udp(PD_SENDER, PF_MANAGER_PORT, fromPd(zeq_test::platformStatus(PD_STATUS_UP, OWN_PD_ID)));
        break;
      case 6: pcap.udp(PD_SENDER, MONITORING_PORT, text("$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:RUNNING"));
        break;
      case 7: pcap.udp(PD_SENDER, MONITORING_PORT,
                       text("$4_GENERIC~Level1/" + stamp(n) + ":INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID 3\n"));
        break;
      case 8: pcap.udp(PD_SENDER, PF_MANAGER_PORT,
                       fromPd(zeq_test::platformMessage(VERSIONED_DATA_PULL, VersionedDataPull{EUID_ALL}, OWN_PD_ID)));
        break;
      default:
        if (n % 1000 == 9) {
          for (const Bytes& datagram : zeq_test::fragmentsOf(big, 0, 1, pfCounter)) pcap.udp(PF_SENDER, PD_PORT, datagram);
        } else {
          pcap.udp(PD_SENDER, MONITORING_PORT, text("$5_zeq~INFO/" + stamp(n) + ":Tick 7\n"));
        }
    }
  }
}

// Messages of five and of three fragments (327515 and 131007 bytes), two channels interleaved
// fragment by fragment, until the capture holds `megabytes`. Returns the bytes reassembled.
size_t writeFragmented(const std::string& path, int megabytes) {
  zeq_test::PcapWriter pcap(path);
  uint16_t counter = 0;
  // platformMessage adds 20 bytes to each payload, so that much is taken off here to make the
  // whole messages exactly 5 * FULL and 2 * FULL + 1 bytes long.
  Bytes large(5 * FULL - 20), small(2 * FULL + 1 - 20);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 31 + 7);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i * 17 + 3);
  // Both messages are cut into fragments once, and the loop below writes the same datagrams again
  // in each round.
  const auto a = zeq_test::fragmentsOf(zeq_test::platformMessage(9, large), 0, 1, counter);
  const auto b = zeq_test::fragmentsOf(zeq_test::platformMessage(7, small), 0, 2, counter);
  size_t written = 0, reassembled = 0;
  // Counts the datagrams' bytes, not what the capture format adds, and stops only after a whole
  // round, so no message is left incomplete and the size can pass the target by up to one round,
  // about 0.46 MB.
  while (written < static_cast<size_t>(megabytes) * 1000000) {
    // The order is a0 b0 a1 b1 a2 b2 a3 a4, so both channels have a message open at once. The loop
    // runs over `a`, which must therefore have at least as many fragments as `b`.
    for (size_t i = 0; i < a.size(); ++i) {
      pcap.udp(PF_SENDER, PD_PORT, a[i]);
      written += a[i].size();
      if (i < b.size()) {
        pcap.udp(PF_SENDER, PD_PORT, b[i]);
        written += b[i].size();
      }
    }
    // The 40 puts back the 20 bytes of each of the two messages: 327495 + 130987 + 40 = 458522
    // bytes a round.
    reassembled += large.size() + small.size() + 40;
  }
  return reassembled;
}

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system
  double peakMegabytes = 0;
};

// Runs tshark once as a child process and returns what it cost. The decoded output goes to
// /dev/null, so neither a terminal nor a disk slows the run; a failure ends the whole benchmark,
// since a median over broken runs would mean nothing.
Run runTshark(const std::vector<std::string>& arguments, const std::string& errPath) {
  std::vector<std::string> full = {"tshark"};
  full.insert(full.end(), arguments.begin(), arguments.end());
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = zeq_test::spawn(full, "/dev/null", errPath);
  int status = 0;
  rusage usage = {};
  // wait4 gives the usage of this one child. getrusage for all children would give the highest
  // peak of any run so far, and a small run after a large one would show the large one's memory.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "tshark failed:\n%s\n", zeq_test::readWholeFile(errPath).c_str());
    exit(1);
  }
  const std::string errors = zeq_test::readWholeFile(errPath);
  // An exit status of 0 does not prove that the script worked, so the error output is searched as
  // well, in the runs without the script too.
  if (errors.find("Lua") != std::string::npos) {
    fprintf(stderr, "the dissector failed:\n%s\n", errors.c_str());
    exit(1);
  }
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Linux reports ru_maxrss in units of 1024 bytes, so 204800 becomes 200.
  run.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

// Without a tree (the summary lines measured) a Lua error shows nowhere; a dissection with a
// tree shows it as expert info, and none may occur.
void expectNoLuaErrors(const std::string& capture, const std::string& script) {
  // The filter prints only the frames that carry such an error, so a good capture gives status 0
  // and empty output.
  const auto run = zeq_test::runCommand({"tshark", "-X", "lua_script:" + script, "-r", capture, "-Y",
                                         "_ws.expert.message contains \"Lua Error\""},
                                        std::chrono::minutes(10));
  if (run.exitStatus != 0 || !run.out.empty()) {
    fprintf(stderr, "the dissector failed on %s:\n%s%s\n", capture.c_str(), run.out.substr(0, 2000).c_str(),
            run.err.c_str());
    exit(1);
  }
}

// Takes a copy, so the caller's values keep their order. An even count gives the mean of the
// middle two: 1, 2, 4, 10 gives 3. The vector must not be empty, or the index would fall outside
// it.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One entry per round in each vector, the same index meaning the same round; the `base` ones come
// from tshark without the script.
struct Pair {
  std::vector<double> seconds, baseSeconds, cpu, baseCpu, peak, basePeak;
};

// Runs with and without the script, taking turns, so that a noisy moment weighs on both alike.
Pair measure(const std::vector<std::string>& arguments, const std::string& script, int runs, const std::string& errPath) {
  Pair pair;
  // The script option goes in front and the other arguments follow unchanged, so the script is the
  // only difference between the two commands.
  std::vector<std::string> withScript = {"-X", "lua_script:" + script};
  withScript.insert(withScript.end(), arguments.begin(), arguments.end());
  for (int i = 0; i < runs; ++i) {
    const Run base = runTshark(arguments, errPath);
    const Run lua = runTshark(withScript, errPath);
    pair.baseSeconds.push_back(base.seconds);
    pair.baseCpu.push_back(base.cpuSeconds);
    pair.basePeak.push_back(base.peakMegabytes);
    pair.seconds.push_back(lua.seconds);
    pair.cpu.push_back(lua.cpuSeconds);
    pair.peak.push_back(lua.peakMegabytes);
  }
  return pair;
}

double megabytesOf(const std::string& path) { return static_cast<double>(std::filesystem::file_size(path)) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::string& script = options.script;
  if (access(script.c_str(), R_OK) != 0) {
    fprintf(stderr, "dissector_bench: cannot read the script %s\n", script.c_str());
    return 2;
  }
  // A copy installed as a plugin would be loaded by the baseline runs too.
  if (zeq_test::runCommand({"tshark", "-G", "plugins"}, std::chrono::seconds(60)).out.find("eli.lua") !=
      std::string::npos) {
    fprintf(stderr, "an installed eli.lua is loaded by every tshark: remove it, or there is no baseline without it\n");
    return 1;
  }
  char folder[] = "/tmp/zeq-dissector-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string traffic = std::string(folder) + "/traffic.pcap", fragmented = std::string(folder) + "/fragmented.pcap";
  const std::string errPath = std::string(folder) + "/tshark.err";
  fclose(fopen(errPath.c_str(), "w"));
  writeTraffic(traffic, options.frames);
  const size_t reassembled = writeFragmented(fragmented, options.megabytes);
  const double reassembledMegabytes = static_cast<double>(reassembled) / 1e6;
  std::cout << "captures: " << options.frames << " frames of the PD's traffic (" << zeq_bench::fixed(megabytesOf(traffic), 1)
            << " MB); fragmented messages, " << zeq_bench::fixed(megabytesOf(fragmented), 1) << " MB, "
            << zeq_bench::fixed(reassembledMegabytes, 1) << " MB reassembled; " << options.runs
            << " runs each, with and without the script taking turns\n";

  expectNoLuaErrors(traffic, script);
  expectNoLuaErrors(fragmented, script);
  const Pair summary = measure({"-r", traffic}, script, options.runs, errPath);
  const Pair tree = measure({"-r", traffic, "-V"}, script, options.runs, errPath);
  const Pair memory = measure({"-r", fragmented}, script, options.runs, errPath);
  const Pair verbose = measure({"-r", fragmented, "-V"}, script, 1, errPath);
  // Two passes, as Wireshark makes them: each message reassembled is kept to be shown again.
  const Pair kept = measure({"-r", fragmented, "-2"}, script, 1, errPath);
  std::filesystem::remove_all(folder);

  const std::string frames = std::to_string(options.frames);
  std::vector<Comparison> rows = {
      {"decode " + frames + " frames of PD traffic", median(summary.seconds), "tshark without the script",
       median(summary.baseSeconds), "s", Comparison::Target::AtMost, 1.3,
       "the Lua calls per frame that make the Info column (no fields are added without a tree)"},
      {"CPU time, " + frames + " frames of PD traffic", median(summary.cpu), "tshark without the script",
       median(summary.baseCpu), "s", Comparison::Target::None, 0, ""},
      {"the same with -V (every field of every frame)", median(tree.seconds), "tshark -V without the script",
       median(tree.baseSeconds), "s", Comparison::Target::AtMost, 1.3,
       "Wireshark's Lua interface: each field shown is a call that makes a tree item and a byte range "
       "(about 0.5 us), 19 of them for a status, 9 for a monitoring line"},
      {"decode the fragmented messages", median(memory.seconds), "tshark without the script",
       median(memory.baseSeconds), "s", Comparison::Target::AtMost, 1.3, "copying each fragment's bytes once"},
      {"peak RSS, " + frames + " frames of PD traffic", median(summary.peak), "tshark without the script",
       median(summary.basePeak), "MB", Comparison::Target::None, 0, ""},
      {"peak RSS, fragmented messages", median(memory.peak), "tshark without the script", median(memory.basePeak), "MB",
       Comparison::Target::AtMost, 1.3, "the fragments of the messages still unfinished"},
      {"peak RSS, fragmented messages, -V", verbose.peak[0], "tshark -V without the script", verbose.basePeak[0], "MB",
       Comparison::Target::None, 0, ""},
      {"peak RSS, fragmented messages, -2", kept.peak[0], "tshark -2 without the script", kept.basePeak[0], "MB",
       Comparison::Target::None, 0, ""},
  };
  zeq_bench::printComparisons(std::cout, "Wireshark dissector (medians of runs taking turns)", rows);
  zeq_bench::printTargetLines(std::cout, rows);

  const double beyond = (kept.peak[0] - kept.basePeak[0]) / reassembledMegabytes;
  const std::vector<Absolute_Figure> absolutes = {
      {"peak RSS beyond tshark's with two passes, per byte reassembled", beyond, "B/B", "<= 1.5", beyond <= 1.5,
       zeq_bench::fixed(kept.peak[0] - kept.basePeak[0], 0) + " MB beyond tshark's for " +
           zeq_bench::fixed(reassembledMegabytes, 0) + " MB reassembled"},
  };
  zeq_bench::printAbsolute(std::cout, "Wireshark dissector: memory", absolutes);
  zeq_bench::printTargetLines(std::cout, absolutes);
  return 0;
}
