// zeq_monitor as its user sees it: one line per datagram on 127.0.0.1:60421, marked by kind, with
// nothing raw that could drive a terminal; its filter; its answers to wrong arguments and to a
// taken port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "json_lines.hpp"
#include "tool_process.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using zeq_test::PdProcess;
using zeq_test::UdpPort;

namespace {

// Runs the monitor as a child process, sends it UDP datagrams over loopback and checks its printed
// lines or JSON records and its exit status. A datagram sent before the monitor has bound its port
// is lost, so the tests that need its output first repeat a probe line until something is printed.
// They then send their cases, mostly closed by an end mark: one socket's datagrams arrive in order
// on loopback, so once the mark is printed the cases before it have been handled. The ports are
// fixed, so two of these tests running at once on one machine would take each other's port.
constexpr uint16_t MONITORING_PORT = 60421;

// The datagram holds exactly the bytes of the line, with no terminator added, so embedded NULs and
// empty lines go out as they are. A failed assertion returns from this helper alone; the calling
// test runs on.
void sendLine(UdpPort& sender, const std::string& line, uint16_t port = MONITORING_PORT) {
  ASSERT_TRUE(sender.sendTo(port, zeq_test::Bytes(line.begin(), line.end())));
}

// Waits for the monitor to bind its port (what is sent before is lost) by sending `probe`, a line
// of a kind it shows, until it prints one.
void waitUntilListening(PdProcess& monitor, UdpPort& sender, const std::string& probe = "$3_probe",
                        uint16_t port = MONITORING_PORT) {
  // At most 100 probes with a wait of up to 50 ms after each, so about 5 s in all. If the monitor
  // is slow to print, several probes can reach it before the first one shows, so callers must not
  // count on exactly one probe line.
  for (int i = 0; i < 100; ++i) {
    sendLine(sender, probe, port);
    if (zeq_test::waitForTimedLines(monitor, 1, 50ms)) return;
  }
  FAIL() << "zeq_monitor never printed a line:\n" << monitor.output();
}

// What the monitor printed for the lines sent after the probes: sends the probe once more as the
// end mark and gives what came between the last probe before it and it.
std::vector<std::string> printedAfterProbes(PdProcess& monitor, UdpPort& sender, const std::string& probe = "$3_probe") {
  // Counted before the end mark goes out. While no case has been printed yet the last line is
  // still a start-up probe, which reads just like the end mark; asking for more lines than this
  // tells the two apart.
  const size_t before = zeq_test::timedLines(monitor.output()).size();
  sendLine(sender, probe);
  std::vector<std::string> lines;
  for (int i = 0; i < 250; ++i) {
    lines = zeq_test::timedLines(monitor.output());
    // The space before the probe ties the match to a whole line after its kind column, not to a
    // longer text that happens to end the same way. With 250 rounds of 20 ms the wait ends after
    // about 5 s.
    if (lines.size() > before && lines.back().ends_with(" " + probe)) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(!lines.empty() && lines.back().ends_with(" " + probe)) << monitor.output();
  lines.pop_back();
  // Searches backwards once the end mark is removed, because start-up may have left more than one
  // probe. The base() of the reverse iterator points just past the probe found: with probe, probe,
  // A, B the erase drops the first two and leaves A, B.
  const auto lastProbe = std::find_if(lines.rbegin(), lines.rend(), [&](auto& l) { return l.ends_with(" " + probe); });
  lines.erase(lines.begin(), lastProbe.base());
  return lines;
}

}  // namespace

TEST(ZeqMonitor, PrintsEveryLineByKindWithEachControlCharacterAsAnEscape) {
  PdProcess monitor(zeq_test::zeqMonitor({}));
  UdpPort sender;
  waitUntilListening(monitor, sender);
  // Pairs of a datagram and its line without the time. One trailing newline is dropped and any
  // other is escaped, so "two\nlines\n\n" keeps two escapes. Bytes without a short escape become
  // \xNN, and a backslash is doubled so that it can't be confused with an escape. The length 18 is
  // explicit because the text holds a NUL, and "back" is a literal of its own because its first
  // letters would otherwise be read as more digits of \x9b. Without the underscore "$3" is no kind
  // prefix and falls under other.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY", "lifecycle $3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY"},
      {"$4_zeq~Level1/1797912793 779726360:alive - sent PD status\n",
       "container $4_zeq~Level1/1797912793 779726360:alive - sent PD status"},
      {"$4_zeq~Level1/1 2:ELI_In received an unhandled message type",
       "container $4_zeq~Level1/1 2:ELI_In received an unhandled message type"},
      {"$4_GENERIC~Level1/1 2:reassemble ERROR - END received before BEGIN\n",
       "container $4_GENERIC~Level1/1 2:reassemble ERROR - END received before BEGIN"},
      {"$5_zeq~INFO/12 5:FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a\n",
       "module    $5_zeq~INFO/12 5:FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\\a"},
      {"\x1b[2J\x1b]0;title\a", "other     \\x1b[2J\\x1b]0;title\\a"},
      {"two\nlines\n\n", "other     two\\nlines\\n"},
      {std::string("nul\0tab\tcr\rbs\bdel\x7f", 18) + "\xc2\x9b" + "back\\slash",
       "other     nul\\x00tab\\tcr\\rbs\\bdel\\x7f\\xc2\\x9bback\\\\slash"},
      {"$3", "other     $3"},
      {"", "other     "},
  };
  std::vector<std::string> expected;
  for (const auto& [datagram, line] : cases) {
    sendLine(sender, datagram);
    expected.push_back(line);
  }
  EXPECT_THAT(printedAfterProbes(monitor, sender), ElementsAreArray(expected));
  // Goes over the whole output, time stamps included, so a raw byte is found even outside the
  // lines compared above. The cast makes a byte such as 0x9B read as 155 in the message instead of
  // a negative number.
  for (const char c : monitor.output()) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << "raw byte " << int{byte} << " printed";
  }
}

TEST(ZeqMonitor, ListensOnThePortItIsGiven) {
  PdProcess monitor(zeq_test::zeqMonitor({"--port", "61421"}));
  UdpPort sender;
  // The probes must go to the given port too; sent to the default one they would not be seen and
  // the wait would run out.
  waitUntilListening(monitor, sender, "$3_probe", 61421);
  sendLine(sender, "$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY", 61421);
  // Sent before the wait below, so the line is already on its way when the output is searched for
  // it.
  sendLine(sender, "$3_on the usual port:READY");
  ASSERT_TRUE(monitor.waitForOutput(" lifecycle $3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY\n", 5s))
      << monitor.output();
  EXPECT_THAT(monitor.output(), ::testing::Not(HasSubstr("usual port")));
}

TEST(ZeqMonitor, ShowsOnlyTheKindsAskedFor) {
  struct Filter {
    std::string only;
    std::string probe;  // a line of a kind the filter shows
    std::vector<std::string> shown;
  };
  // The filter takes kinds by name, by digit or by prefix, mixed in one list. The shown kinds
  // stand in the order the lines are sent, not in the order of the filter: "other,container,5"
  // still gives container, module, other. The probe has to be of a shown kind, or neither the
  // start nor the end mark would be printed.
  const std::vector<Filter> filters = {
      {"module,3", "$3_probe", {"lifecycle", "module"}},
      {"$4_", "$4_probe", {"container"}},
      {"other,container,5", "$5_probe", {"container", "module", "other"}},
  };
  for (const Filter& filter : filters) {
    PdProcess monitor(zeq_test::zeqMonitor({"--only", filter.only}));
    UdpPort sender;
    waitUntilListening(monitor, sender, filter.probe);
    for (const char* line : {"$3_x:READY", "$4_zeq~Level1/1 2:y\n", "$5_zeq~INFO/1 2:z\n", "w"}) sendLine(sender, line);
    std::vector<std::string> kinds;
    for (const std::string& line : printedAfterProbes(monitor, sender, filter.probe)) {
      // The kind is the first word of the line, so cutting at the first space also drops the
      // padding of shorter names.
      kinds.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_THAT(kinds, ElementsAreArray(filter.shown)) << filter.only;
  }
}

TEST(ZeqMonitor, RefusesWrongArgumentsAndATakenPortAndEndsCleanly) {
  // Covers an unknown kind, an empty element after a comma, a missing value, a time that is no
  // number or negative, ports just outside 1 to 65535, an unknown option and a stray argument.
  const std::vector<std::vector<std::string>> wrong = {
      {"--only", "bogus"}, {"--only", "3,"}, {"--only"}, {"--exit-after", "soon"}, {"--exit-after", "-1"},
      {"--port", "0"}, {"--port", "65536"},
      {"--frobnicate"},    {"extra"},
  };
  for (const auto& arguments : wrong) {
    PdProcess monitor(zeq_test::zeqMonitor(arguments));
    EXPECT_EQ(monitor.waitForExit(5s), 2) << arguments[0];
    EXPECT_THAT(monitor.output(), HasSubstr("zeq_monitor: ")) << arguments[0];
  }
  {
    PdProcess help(zeq_test::zeqMonitor({"--help"}));
    EXPECT_EQ(help.waitForExit(5s), 0);
    for (const char* text : {"Usage: zeq_monitor", "--only KINDS", "--port PORT", "127.0.0.1:60421",
                             "\n  0  ended as asked\n", "\n  1  could not start: its port is taken\n",
                             "\n  2  a wrong argument\n"}) {
      EXPECT_THAT(help.output(), HasSubstr(text));
    }
  }
  {
    PdProcess version(zeq_test::zeqMonitor({"--version"}));
    EXPECT_EQ(version.waitForExit(5s), 0);
    EXPECT_EQ(version.output(), "zeq_monitor (zeq) " ZEQ_PROJECT_VERSION "\n");
  }
  {
    // The block keeps the port bound while the monitor tries to start and releases it at its end,
    // so that later monitors can bind it again.
    UdpPort taken(MONITORING_PORT);
    PdProcess monitor(zeq_test::zeqMonitor({}));
    EXPECT_EQ(monitor.waitForExit(5s), 1);
    EXPECT_THAT(monitor.output(), HasSubstr("cannot listen on 127.0.0.1:60421: Address already in use"));
  }
  {
    UdpPort taken(61421);
    PdProcess monitor(zeq_test::zeqMonitor({"--port", "61421"}));
    EXPECT_EQ(monitor.waitForExit(5s), 1);
    EXPECT_THAT(monitor.output(), HasSubstr("cannot listen on 127.0.0.1:61421: Address already in use"));
  }
  {
    PdProcess monitor(zeq_test::zeqMonitor({"--exit-after", "0.3"}));
    EXPECT_EQ(monitor.waitForExit(5s), 0);
  }
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    PdProcess monitor(zeq_test::zeqMonitor({}));
    UdpPort sender;
    // A printed line proves that the monitor is past its start-up; a signal sent earlier could end
    // it by the default action, which gives no exit status 0.
    waitUntilListening(monitor, sender);
    kill(monitor.pid(), signal);
    EXPECT_EQ(monitor.waitForExit(5s), 0) << signal;
  }
}

TEST(ZeqMonitor, JsonLinesCarryEveryDecodedPartAndEveryByteOfTheLine) {
  // Taken before the monitor starts, as the lower bound for the time stamps of its records.
  const int64_t start = zeq_test::wallClockNs();
  PdProcess monitor(zeq_test::zeqMonitor({"--json"}));
  UdpPort sender;
  const std::string probe = "$3_probe:IDLE";
  size_t probes = 0;
  // Probes by hand instead of through waitUntilListening, which looks for lines in the timed text
  // form; here any first output line will do.
  for (; probes < 100 && zeq_test::linesOf(monitor.output()).empty(); ++probes) {
    sendLine(sender, probe);
    std::this_thread::sleep_for(50ms);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY",
       R"j({"type":"monitor","kind":3,"kind_name":"lifecycle","line":"$3_FlimFlamFlum/FlimFlamFlum_modA_Instance:READY",)j"
       R"j("size":48,"instance":"FlimFlamFlum/FlimFlamFlum_modA_Instance","state":1,"state_name":"READY"})j"},
      {"$3_x:SLEEPING",
       R"j({"type":"monitor","kind":3,"kind_name":"lifecycle","line":"$3_x:SLEEPING","size":13,"instance":"x",)j"
       R"j("state":null,"state_name":"SLEEPING"})j"},
      {"$4_zeq~Level1/1797912793 779726360:alive - sent PD status\n",
       R"j({"type":"monitor","kind":4,"kind_name":"container","line":"$4_zeq~Level1/1797912793 779726360:alive - )j"
       R"j(sent PD status\u000a","size":58,"origin":"zeq","level":6,"level_name":"Level1","seconds":1797912793,)j"
       R"j("nanoseconds":779726360,"text":"alive - sent PD status"})j"},
      // Past 2^31 seconds the PD's "%d" prints a negative number.
      {"$4_GENERIC~Level3/-2 999999999:reassemble ERROR - END received before BEGIN\n",
       R"j({"type":"monitor","kind":4,"kind_name":"container","line":"$4_GENERIC~Level3/-2 999999999:reassemble ERROR )j"
       R"j(- END received before BEGIN\u000a","size":76,"origin":"GENERIC","level":8,"level_name":"Level3",)j"
       R"j("seconds":4294967294,"nanoseconds":999999999,"text":"reassemble ERROR - END received before BEGIN"})j"},
      {"$4_zeq~INFO/1 2:a module's level in a container line",
       R"j({"type":"monitor","kind":4,"kind_name":"container","line":"$4_zeq~INFO/1 2:a module's level in a container )j"
       R"j(line","size":52,"origin":"zeq","level":null,"level_name":"INFO","seconds":1,"nanoseconds":2,"text":)j"
       R"j("a module's level in a container line"})j"},
      {"$5_zeq~INFO/12 5:FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a\n",
       R"j({"type":"monitor","kind":5,"kind_name":"module","line":"$5_zeq~INFO/12 5:FlimFlamFlum_modA_Im_container__)j"
       R"j(Trig2Reset__send() sent\u0007\u000a","size":74,"pd_name":"zeq","level":2,"level_name":"INFO","seconds":12,)j"
       R"j("nanoseconds":5,"text":"FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\u0007"})j"},
      {"$5_zeq~FATAL/0x1 5:no hexadecimal time stamps",
       R"j({"type":"monitor","kind":5,"kind_name":"module","line":"$5_zeq~FATAL/0x1 5:no hexadecimal time stamps",)j"
       R"j("size":45})j"},
      {"$4_zeq~Level1/12:no nanoseconds",
       R"j({"type":"monitor","kind":4,"kind_name":"container","line":"$4_zeq~Level1/12:no nanoseconds","size":31})j"},
      {std::string("\x1b[2J\0\t\"\\\x7f\xc2\x9b\xff", 12),
       R"j({"type":"monitor","kind":null,"kind_name":"other","line":"\u001b[2J\u0000\u0009\"\\\u007f\u00c2\u009b)j"
       R"j(\u00ff","size":12})j"},
      {"$3", R"j({"type":"monitor","kind":null,"kind_name":"other","line":"$3","size":2})j"},
      {"", R"j({"type":"monitor","kind":null,"kind_name":"other","line":"","size":0})j"},
  };
  // Every record ends with its source: the sender's socket, bound by its first send.
  sockaddr_in bound{};
  socklen_t boundSize = sizeof bound;
  ASSERT_EQ(getsockname(sender.descriptor(), reinterpret_cast<sockaddr*>(&bound), &boundSize), 0);
  const std::string source = R"j(,"source_address":"127.0.0.1","source_port":)j" + std::to_string(ntohs(bound.sin_port)) + "}";
  for (const auto& [datagram, record] : cases) sendLine(sender, datagram);
  sendLine(sender, "$3_end:IDLE");
  ASSERT_TRUE(monitor.waitForOutput("\"line\":\"$3_end:IDLE\"", 5s)) << monitor.output();
  kill(monitor.pid(), SIGTERM);
  // The end mark's text stands in the middle of its record, so the wait above can return before
  // that record is complete. After the exit the output no longer grows.
  EXPECT_EQ(monitor.waitForExit(5s), 0);

  const std::vector<std::string> lines = zeq_test::linesOf(monitor.output());
  ASSERT_GE(lines.size(), cases.size() + 2);
  // The probes that were seen come first, the end mark last.
  const std::vector<std::string> cased(lines.end() - static_cast<ptrdiff_t>(cases.size()) - 1, lines.end() - 1);
  std::vector<std::string> expected;
  // Cuts the closing brace off the expected record and appends the source members, which bring a
  // brace of their own. The port is known only at run time, so it can't stand in the table.
  for (const auto& [datagram, record] : cases) expected.push_back(record.substr(0, record.size() - 1) + source);
  std::vector<std::string> records;
  for (const std::string& line : cased) records.push_back(zeq_test::withoutTime(line));
  EXPECT_THAT(records, ElementsAreArray(expected));

  std::string problem;
  // Reads the records back with a separate JSON parser, so the escapes are checked by what they
  // decode to and not just by their spelling. The times, removed for the comparison above, are
  // bounded here by the start and the present.
  const std::vector<std::string> bytes = zeq_test::parsedByPython(lines, "line", start, zeq_test::wallClockNs(), problem);
  ASSERT_EQ(bytes.size(), lines.size()) << problem;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(bytes[bytes.size() - cases.size() - 1 + i], zeq_test::plainHex(cases[i].first)) << "line of case " << i;
  }
}

// Sends a line from a socket of a process of its own, which this test process does not hold.
void sendFromAnotherProcess(const std::string& line) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The socket is opened after the fork, so it belongs to the child alone; opened before, it would
  // be held by the test process as well and the line would not count as coming from elsewhere.
  if (child == 0) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MONITORING_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = sendto(sock, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(line.size());
    // Leaves without running destructors, exit handlers or stdio flushes, which would otherwise
    // act a second time on state copied from the test process.
    _exit(sent ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child fixes the order: its datagram has been sent before the caller sends
  // anything more. The child's socket is closed by then, so the monitor may have to judge a line
  // whose sender no longer exists.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Named the PD (here this test process, whose socket stands for the PD's send socket), the monitor
// marks every line from another sender as foreign, in its text and in its JSON records, whether the
// PD is named by its PID or by a file that holds it.
TEST(ZeqMonitor, MarksLinesThatDoNotComeFromThePdsOwnSocket) {
  const std::string pidFile = zeq_test::scratchFile("pid");
  {
    // The inner block closes the file, which flushes the PID to disk before a monitor is told to
    // read it.
    std::ofstream file(pidFile);
    file << getpid() << "\n";
  }
  const std::string pid = std::to_string(getpid());
  struct Named {
    std::vector<std::string> arguments;
    bool json;
  };
  for (const Named& named : std::vector<Named>{{{"--pd-pid", pid}, false}, {{"--json", "--pd-pid-file", pidFile}, true}}) {
    SCOPED_TRACE(named.arguments.back());
    PdProcess monitor(zeq_test::zeqMonitor(named.arguments));
    UdpPort pd;
    for (int i = 0; i < 100 && !monitor.waitForOutput("$3_probe:IDLE", 50ms); ++i) sendLine(pd, "$3_probe:IDLE");
    sendFromAnotherProcess("$4_zeq~Level1/4000000000 1:PD Timeout for PD 0");
    sendLine(pd, "$3_end:IDLE");
    ASSERT_TRUE(monitor.waitForOutput("$3_end:IDLE", 5s)) << monitor.output();
    const std::vector<std::string> lines = zeq_test::linesOf(monitor.output());
    ASSERT_GE(lines.size(), 3u);
    // The line from the other process was sent just before the end mark, so it is the last but one
    // whatever the number of probes.
    const std::string& forged = lines[lines.size() - 2];
    const std::string& own = lines.back();
    if (named.json) {
      EXPECT_THAT(forged, HasSubstr(R"j("text":"PD Timeout for PD 0","source_address":"127.0.0.1","source_port":)j"));
      EXPECT_TRUE(forged.ends_with(R"j(,"from_pd":false})j")) << forged;
      EXPECT_TRUE(own.ends_with(R"j(,"from_pd":true})j")) << own;
    } else {
      EXPECT_THAT(forged, ::testing::MatchesRegex(
                              R"r([0-9:.]+ container \[foreign 127\.0\.0\.1:[0-9]+\] \$4_zeq~Level1/4000000000 1:PD Timeout for PD 0)r"));
      // The kind stands directly before the line's text, which shows that no foreign mark was put
      // between them.
      EXPECT_TRUE(own.ends_with(" lifecycle $3_end:IDLE")) << own;
    }
  }
}
