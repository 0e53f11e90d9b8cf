// The module containers: clocks and their resolutions, logging at the module levels, raise_error,
// and modA's trigger requests with the expiry times they hand to the triggers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FlimFlamFlum_DL_Trig1_Controller.hpp"
#include "FlimFlamFlum_DL_Trig2_Controller.hpp"
#include "FlimFlamFlum_DL_Trig3_Controller.hpp"
#include "FlimFlamFlum_Manager.hpp"
#include "FlimFlamFlum_modA_Im_container.hpp"
#include "FlimFlamFlum_modB_Im_container.hpp"
#include "circuits.hpp"
#include "log_items.hpp"
#include "scratch_directory.hpp"
#include "stdout_capture.hpp"
#include "udp_receiver.hpp"

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using zeq_test::StdoutCapture;
using zeq_test::UdpPort;

namespace {

// Contexts at namespace scope, so that the lambdas in the table below can use them without a
// capture and still convert to plain function pointers.
FlimFlamFlum_modA_Im__context contextA = {};
FlimFlamFlum_modB_Im__context contextB = {};

// One number makes times easy to compare and add. The 64-bit factor is essential: in 32 bits the
// product would already overflow at 5 seconds.
uint64_t nanoseconds(ECOA__global_time time) { return time.seconds * 1000000000ull + time.nanoseconds; }

// Reads the time through the platform's own call, to bracket what the containers report.
ECOA__global_time now() {
  ECOA__global_time time;
  ECOA_setTimestamp(&time);
  return time;
}

// Builds a log text by length: the terminator is not copied and the rest of the data stays zero.
// The content has to fit into the data array, as no length is checked here.
ECOA__log text(const char* content) {
  ECOA__log log = {};
  log.current_size = static_cast<ECOA__uint32>(strlen(content));
  memcpy(log.data, content, strlen(content));
  return log;
}

// The containers' operations that both modules have, side by side.
struct Container {
  // Stands for the module in failure messages, since the same checks run for both.
  const char* name;
  ECOA__return_status (*utc)(ECOA__global_time*);
  ECOA__return_status (*absolute)(ECOA__global_time*);
  void (*relative)(ECOA__hr_time*);
  // In the order relative local, UTC, absolute system time.
  void (*resolutions[3])(ECOA__duration*);
  // In the order trace, debug, info, warning. The logging test pairs this index with its own list
  // of level words, so both must keep the same order.
  void (*log[4])(const ECOA__log);
  void (*raiseError)(const ECOA__log);
};

// Each lambda binds one container function to its module's context, which gives both modules the
// same signatures and lets one loop test them. A new shared operation needs a field above and an
// entry in both rows.
const Container containers[] = {
    {"modA",
     [](ECOA__global_time* t) { return FlimFlamFlum_modA_Im_container__get_UTC_time(&contextA, t); },
     [](ECOA__global_time* t) { return FlimFlamFlum_modA_Im_container__get_absolute_system_time(&contextA, t); },
     [](ECOA__hr_time* t) { FlimFlamFlum_modA_Im_container__get_relative_local_time(&contextA, t); },
     {[](ECOA__duration* d) { FlimFlamFlum_modA_Im_container__get_relative_local_time_resolution(&contextA, d); },
      [](ECOA__duration* d) { FlimFlamFlum_modA_Im_container__get_UTC_time_resolution(&contextA, d); },
      [](ECOA__duration* d) { FlimFlamFlum_modA_Im_container__get_absolute_system_time_resolution(&contextA, d); }},
     {[](const ECOA__log l) { FlimFlamFlum_modA_Im_container__log_trace(&contextA, l); },
      [](const ECOA__log l) { FlimFlamFlum_modA_Im_container__log_debug(&contextA, l); },
      [](const ECOA__log l) { FlimFlamFlum_modA_Im_container__log_info(&contextA, l); },
      [](const ECOA__log l) { FlimFlamFlum_modA_Im_container__log_warning(&contextA, l); }},
     [](const ECOA__log l) { FlimFlamFlum_modA_Im_container__raise_error(&contextA, l); }},
    {"modB",
     [](ECOA__global_time* t) { return FlimFlamFlum_modB_Im_container__get_UTC_time(&contextB, t); },
     [](ECOA__global_time* t) { return FlimFlamFlum_modB_Im_container__get_absolute_system_time(&contextB, t); },
     [](ECOA__hr_time* t) { FlimFlamFlum_modB_Im_container__get_relative_local_time(&contextB, t); },
     {[](ECOA__duration* d) { FlimFlamFlum_modB_Im_container__get_relative_local_time_resolution(&contextB, d); },
      [](ECOA__duration* d) { FlimFlamFlum_modB_Im_container__get_UTC_time_resolution(&contextB, d); },
      [](ECOA__duration* d) { FlimFlamFlum_modB_Im_container__get_absolute_system_time_resolution(&contextB, d); }},
     {[](const ECOA__log l) { FlimFlamFlum_modB_Im_container__log_trace(&contextB, l); },
      [](const ECOA__log l) { FlimFlamFlum_modB_Im_container__log_debug(&contextB, l); },
      [](const ECOA__log l) { FlimFlamFlum_modB_Im_container__log_info(&contextB, l); },
      [](const ECOA__log l) { FlimFlamFlum_modB_Im_container__log_warning(&contextB, l); }},
     [](const ECOA__log l) { FlimFlamFlum_modB_Im_container__raise_error(&contextB, l); }},
};

// Holds the receiving end of the monitoring output for the length of each test, while the send
// circuits are opened once for the whole suite.
class Containers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zeq_test::openSendCircuits(); }
  UdpPort monitoring{60421};
};

// The trigger requests of modA reach triggers that run, driven on the test's thread.
class TriggerRequests : public Containers {
 protected:
  // Two steps bring each trigger to running; before that it would refuse the requests. The tests
  // then take requests off the queues instead of handling them, so no timeout is armed and the
  // timer table is not set up here.
  void SetUp() override {
    FlimFlamFlum_Manager__Initialise();
    for (int i = 0; i < 2; ++i) {
      FlimFlamFlum_DL_Trig1.Process_One();
      FlimFlamFlum_DL_Trig2.Process_One();
      FlimFlamFlum_DL_Trig3.Process_One();
    }
  }
  // The next request in a trigger's queue, taken off without handling it.
  template <typename Trigger>
  static ILI_Message take(Trigger& trigger) {
    // Starts zeroed, so a failed take returns an entry without data. After a successful take the
    // data block belongs to the caller, who has to free it.
    ILI_Message entry = {};
    EXPECT_TRUE(trigger.Take_Next(&entry));
    return entry;
  }
  zeq_test::ScratchDirectory scratch;
};

}  // namespace

// Each reading must lie between two readings of the platform time taken around it, which holds for
// all three clocks only if they run on that same time.
TEST_F(Containers, EveryClockIsTheWallClockAndEveryResolutionAMicrosecond) {
  for (const Container& c : containers) {
    const uint64_t before = nanoseconds(now());
    ECOA__global_time utc, absolute;
    ECOA__hr_time relative;
    EXPECT_EQ(c.utc(&utc), 0u) << c.name;
    EXPECT_EQ(c.absolute(&absolute), 0u) << c.name;
    c.relative(&relative);
    const uint64_t after = nanoseconds(now());
    for (uint64_t reading : {nanoseconds(utc), nanoseconds(absolute), nanoseconds({relative.seconds, relative.nanoseconds})}) {
      EXPECT_GE(reading, before) << c.name;
      EXPECT_LE(reading, after) << c.name;
    }
    for (auto resolution : c.resolutions) {
      // Starts with values that are wrong in both fields, so a call that writes nothing, or only
      // one field, is noticed.
      ECOA__duration d = {9, 9};
      resolution(&d);
      EXPECT_EQ(d.seconds, 0u) << c.name;
      EXPECT_EQ(d.nanoseconds, 1000u) << c.name;
    }
  }
}

TEST_F(Containers, ModuleLogsGoToTheConsoleNamingCpuAndZeqAndToMonitoringNamingZeq) {
  const char* levels[] = {"TRACE", "DEBUG", "INFO", "WARNING"};
  for (const Container& c : containers) {
    for (int level = 0; level < 4; ++level) {
      StdoutCapture out;
      // Throws away what earlier output left at the port, so that the next line received belongs
      // to this call.
      monitoring.drain();
      c.log[level](text("x"));
      const std::string word = levels[level];
      // The expression must match the whole captured text, so a second console line would fail the
      // test as well.
      EXPECT_THAT(out.text(), MatchesRegex("[0-9]+ seconds, [0-9]+ nanoseconds:0:" + word + ":cpu:zeq:x\n")) << c.name;
      const auto line = monitoring.receiveText(2s);
      // Asserted because the line is dereferenced next.
      ASSERT_TRUE(line) << c.name << " " << word;
      EXPECT_THAT(*line, MatchesRegex("\\$5_zeq~" + word + "/[0-9]+ [0-9]+:x\n"));
      EXPECT_EQ(monitoring.receiveText(50ms), std::nullopt) << "one monitoring line";
    }
  }
}

// Going on to the next container is itself the proof that raise_error returns. The error comes out
// as a module log line, followed by the notice about the fault handler in the layout of the
// monitoring lines.
TEST_F(Containers, RaiseErrorLogsTheErrorAndTheMissingFaultHandlerAndReturns) {
  for (const Container& c : containers) {
    StdoutCapture out;
    c.raiseError(text("bad"));
    const auto lines = out.lines();
    // Asserted because both lines are then accessed by index.
    ASSERT_EQ(lines.size(), 2u) << c.name << "\n" << out.text();
    EXPECT_THAT(lines[0], MatchesRegex("[0-9]+ seconds, [0-9]+ nanoseconds:0:ERROR:cpu:zeq:bad"));
    EXPECT_THAT(lines[1], MatchesRegex("\\$4_zeq~Level1/[0-9]+ [0-9]+:FAULT HANDLER NOT FOUND"));
  }
}

// The moment of sending is not known exactly, so the expiry time is checked against the times
// before and after the call, each plus the delay. The second delay makes a carry all but certain,
// and the third needs one about half the time: sent at 100.6 s, 13.5 s later is 114 s and
// 100000000 ns.
TEST_F(TriggerRequests, ASetHandsTheTriggerTheTimeOfTheSendPlusTheDelay) {
  for (const ECOA__duration delay : {ECOA__duration{10, 0}, ECOA__duration{0, 999999999}, ECOA__duration{13, 500000000}}) {
    const uint64_t before = nanoseconds(now());
    FlimFlamFlum_modA_Im_container__Trig2Set__send(&contextA, &delay);
    const uint64_t after = nanoseconds(now());
    const ILI_Message request = take(FlimFlamFlum_DL_Trig2);
    // Asserted before the cast below, which is right only for an in request.
    ASSERT_EQ(request.messageID, DYNAMIC_TRIGGER_ILI_IN);
    const auto* block = static_cast<const DL_Trig2_ILI_in_params*>(request.messageDataPointer);
    EXPECT_LT(block->expiryTime.nanoseconds, 1000000000u) << "nanoseconds carried into the seconds";
    const uint64_t delayNs = delay.seconds * 1000000000ull + delay.nanoseconds;
    EXPECT_GE(nanoseconds(block->expiryTime), before + delayNs);
    EXPECT_LE(nanoseconds(block->expiryTime), after + delayNs);
    free(request.messageDataPointer);
  }
}

// Each queue keeps the order of sending: DL_Trig1 and DL_Trig3 hold a set followed by a reset,
// DL_Trig2 a reset alone. The sets are therefore taken first, and what remains in all three queues
// is the reset.
TEST_F(TriggerRequests, SetsWithParametersCopyThemAndResetsQueueACancel) {
  zeq__LogItem item = zeq_test::logItem(42, "payload");
  const ECOA__duration delay = {1, 0};
  FlimFlamFlum_modA_Im_container__Trig1Set__send(&contextA, &delay, 1234, &item);
  FlimFlamFlum_modA_Im_container__Trig3Set__send(&contextA, &delay, -7, &item);
  item.seq = 0;  // the requests hold their own copies
  FlimFlamFlum_modA_Im_container__Trig1Reset__send(&contextA);
  FlimFlamFlum_modA_Im_container__Trig2Reset__send(&contextA);
  FlimFlamFlum_modA_Im_container__Trig3Reset__send(&contextA);

  ILI_Message request = take(FlimFlamFlum_DL_Trig1);
  const auto* first = static_cast<const DL_Trig1_ILI_in_params*>(request.messageDataPointer);
  EXPECT_EQ(first->a, 1234);
  // Still 42 although the caller's item was set to 0 after sending, so the request does not point
  // back to it.
  EXPECT_EQ(first->b.seq, 42u);
  EXPECT_STREQ(first->b.data.data, "payload");
  free(request.messageDataPointer);
  request = take(FlimFlamFlum_DL_Trig3);
  EXPECT_EQ(static_cast<const DL_Trig3_ILI_in_params*>(request.messageDataPointer)->a, -7);
  EXPECT_EQ(static_cast<const DL_Trig3_ILI_in_params*>(request.messageDataPointer)->b.seq, 42u);
  free(request.messageDataPointer);

  EXPECT_EQ(take(FlimFlamFlum_DL_Trig1).messageID, DYNAMIC_TRIGGER_ILI_RESET);
  EXPECT_EQ(take(FlimFlamFlum_DL_Trig2).messageID, DYNAMIC_TRIGGER_ILI_RESET);
  EXPECT_EQ(take(FlimFlamFlum_DL_Trig3).messageID, DYNAMIC_TRIGGER_ILI_RESET);
}
