// modB: one "Beep!" line per Flim, and nothing else.
#include "FlimFlamFlum_modB_Im.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "circuits.hpp"
#include "log_items.hpp"
#include "stdout_capture.hpp"

using ::testing::MatchesRegex;
using zeq_test::StdoutCapture;

// The second case fixes that a is printed as unsigned: -1 comes out as 4294967295. The nanoseconds
// are padded to nine digits.
TEST(ModB, EachFlimLogsOneBeepLineWithTheUnsignedAAndTheTimeStamp) {
  zeq_test::openSendCircuits();
  FlimFlamFlum_modB_Im__context context = {};
  zeq__LogItem item = zeq_test::logItem(1, "b");
  item.timeStamp = {3, 5};
  struct Case {
    ECOA__int32 a;
    const char* text;
  };
  const Case cases[] = {
      {1234, "Beep! (DL_Trig1) a = 1234; b->timeStamp = {3,000000005}..."},
      {-1, "Beep! (DL_Trig1) a = 4294967295; b->timeStamp = {3,000000005}..."},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    FlimFlamFlum_modB_Im__Flim__received(&context, c.a, &item);
    // MatchesRegex must match the whole text, and the part before the newline cannot hold another
    // one, so a second line would fail here.
    EXPECT_THAT(out.text(), MatchesRegex("[0-9]+ seconds, [0-9]+ nanoseconds:0:INFO:cpu:zeq:[^\n]*\n"))
        << "one console line";
    EXPECT_NE(out.text().find(std::string(":INFO:cpu:zeq:") + c.text + "\n"), std::string::npos) << out.text();
  }
}

TEST(ModB, LifecycleHandlersLogNothingAndChangeNothing) {
  // The 7 is a value no handler may touch; a handler that reset the user context would show in the
  // last check.
  FlimFlamFlum_modB_Im__context context = {nullptr, {7}};
  StdoutCapture out;
  FlimFlamFlum_modB_Im__INITIALIZE__received(&context);
  FlimFlamFlum_modB_Im__START__received(&context);
  FlimFlamFlum_modB_Im__STOP__received(&context);
  FlimFlamFlum_modB_Im__SHUTDOWN__received(&context);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(context.user.dmy, 7);
}
