// The floor of the logging: a report formatted as printf would format its diagnostic's format with
// its values, and APOS's own diagnostics on their routes.
#include "apos_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "circuits.hpp"
#include "stdout_capture.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using zeq_test::StdoutCapture;

namespace {

std::string formatted(const Diagnostic_Report& report, size_t room = DIAGNOSTIC_MAX_BUFFER) {
  char text[DIAGNOSTIC_MAX_BUFFER];
  const int length = Diagnostic_Format(report, text, room);
  EXPECT_EQ(strlen(text), std::min<size_t>(static_cast<size_t>(length), room - 1)) << "the text ends where it is cut";
  return text;
}

}  // namespace

// Every kind of conversion the table uses, each value in the type its conversion takes.
TEST(DiagnosticFormat, EachConversionAsPrintfWouldFormatIt) {
  struct Case {
    Diagnostic_Report report;
    const char* expected;
  };
  const Case cases[] = {
      {ZEQ_DIAGNOSTIC(SEM_INIT_FAILED, -3), "ERROR -3 - sem_init\n"},
      {ZEQ_DIAGNOSTIC(TIMER_NOT_CREATED, 7, 0x1ful, 11), "Create_Timer 7 (0x1f) failed - errno = 11\n"},
      {ZEQ_DIAGNOSTIC(ELI_IN_OWN_STATUS, 4294967295u),
       "ELI_In ignored a PLATFORM_STATUS in the name of this PD (4294967295)\n"},
      {ZEQ_DIAGNOSTIC(REASSEMBLY_BEGIN_TOO_LARGE, 4294967315ull, 327515u),
       "ELI reassembly: dropped a BEGIN announcing 4294967315 bytes, more than the largest message of 327515 bytes\n"},
      {ZEQ_DIAGNOSTIC(FILE_LINE_WRITTEN_SHORT, "data.log", static_cast<ssize_t>(-1), static_cast<size_t>(177)),
       "data.log: line not written, the file took -1 of its 177 bytes and is cut back to its last whole line\n"},
      {ZEQ_DIAGNOSTIC(RATE_LIMIT_SUMMARY, 1234ull, "sendto", 10u, 5ll),
       "rate limit: suppressed 1234 lines of kind sendto (more than 10 in 5 s)\n"},
      {ZEQ_DIAGNOSTIC(ELI_IN_UNHANDLED), "ELI_In received an unhandled message type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report.entry().id);
    EXPECT_EQ(formatted(c.report), c.expected);
  }
}

// Cut as snprintf cuts: in a literal part or within a value, the length of the whole text returned.
TEST(DiagnosticFormat, AShortBufferCutsTheTextAndKeepsItsWholeLength) {
  char text[64];
  EXPECT_EQ(Diagnostic_Format(ZEQ_DIAGNOSTIC(REASSEMBLY_SHORT_HEADER, "BEGIN-END", 7u), text, 20), 81);
  EXPECT_STREQ(text, "ELI reassembly: dro");
  EXPECT_EQ(Diagnostic_Format(ZEQ_DIAGNOSTIC(REASSEMBLY_BEGIN_TOO_LARGE, 4294967315ull, 327515u), text, 45), 107);
  EXPECT_STREQ(text, "ELI reassembly: dropped a BEGIN announcing 4");
  EXPECT_EQ(formatted(ZEQ_DIAGNOSTIC(REASSEMBLY_BEGIN_TOO_LARGE, 4294967315ull, 327515u), 30),
            "ELI reassembly: dropped a BEG");
}

TEST(DiagnosticText, AFixedTextIsItsFormatAndAFormattedOneIsCutToItsBuffer) {
  const Diagnostic_Text fixed(ZEQ_DIAGNOSTIC(BIND_FAILED));
  EXPECT_EQ(fixed.data(), diagnostic_format::BIND_FAILED);
  EXPECT_EQ(fixed.length(), 12);
  const std::string name(300, 'n');
  const Diagnostic_Text cut(ZEQ_DIAGNOSTIC(FILE_WRITTEN_AGAIN, name.c_str()));
  EXPECT_EQ(cut.length(), 255);
  EXPECT_EQ(std::string(cut.data()), name.substr(0, 255));
}

// A plain line goes to the console only; a container line of APOS (the message queue's) to the
// monitoring port and the console, the same bytes; a line of a rate-limited kind only within its
// limit.
TEST(AposDiagnostic, EachOnTheRoutesOfItsOrigin) {
  zeq_test::openSendCircuits();
  zeq_test::UdpPort monitoring(60421);
  {
    StdoutCapture out;
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(SEM_INIT_FAILED, 22));
    EXPECT_EQ(out.text(), "ERROR 22 - sem_init\n");
    EXPECT_FALSE(monitoring.receive(100ms));
  }
  {
    StdoutCapture out;
    APOS_Diagnostic(ZEQ_DIAGNOSTIC(QUEUE_WITHOUT_RECORD));
    const auto datagram = monitoring.receiveText(2s);
    ASSERT_TRUE(datagram);
    EXPECT_THAT(*datagram, MatchesRegex("\\$4_GENERIC~Level1/[0-9]+ [0-9]+:Create_Message_Queue - ERROR qPtr <= 0\n"));
    EXPECT_EQ(out.text(), *datagram);
  }
  {
    StdoutCapture out;
    for (int i = 0; i < 12; ++i) APOS_Diagnostic(ZEQ_DIAGNOSTIC(SEND_FAILED));
    EXPECT_EQ(out.count("sendto failed\n"), 10u) << "the first 10 of a window of the kind sendto";
  }
}
