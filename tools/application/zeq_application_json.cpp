// Writes the application's timing as the PD's own tables give it out as JSON, for the tools that
// reconstruct the cycle from the PD's lines (the timing report, the web view): one object, a
// field to a line.
//   zeq_application_json OUTPUT
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "FlimFlamFlum_DL_Trig1_Controller.hpp"
#include "FlimFlamFlum_DL_Trig2_Controller.hpp"
#include "FlimFlamFlum_DL_Trig3_Controller.hpp"
#include "FlimFlamFlum_FlimFlamFlum_Ticker_Controller.hpp"
#include "FlimFlamFlum_modA_Im.hpp"
#include "FlimFlamFlum_modA_t.hpp"
#include "json_line.hpp"
#include "zeq_PD_Controller.hpp"

namespace {

using Cycle = FlimFlamFlum_modA_Im_Cycle;
using zeq_tools::JsonObject;

constexpr long long NS = 1000000000;

// Ticks are numbered from 1 and modA counts them from 0: the tick that finds the count at `reset`
// is the cycle's last, and its number is its length.
constexpr ECOA__int32 CYCLE_TICKS = Cycle::reset + 1;
static_assert(Cycle::start > 0 && Cycle::start <= Cycle::reset);

std::string numbers(const auto& values, long long scale) {
  std::string text = "[";
  for (const auto value : values) {
    if (text.size() > 1) text += ",";
    text += std::to_string(static_cast<long long>(value) * scale);
  }
  return text + "]";
}

JsonObject event(int ili, const char* trigger, const char* format, FlimFlamFlum_modA_Im_Delay_Step step) {
  return JsonObject()
      .add("event", FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Names_Array[ili])
      .add("trigger", trigger)
      .add("format", format)
      .add("step_ns", step.step * NS)
      .add("modulo_ns", step.modulo * NS);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: zeq_application_json OUTPUT\n");
    return 2;
  }
  const Timeout_Type tick = FlimFlamFlum_Ticker_Table::period;
  const std::vector<JsonObject> events = {
      event(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flim, FlimFlamFlum_DL_Trig1_Table::logName, Cycle::flimText,
            Cycle::flimStep),
      event(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flam, FlimFlamFlum_DL_Trig2_Table::logName, Cycle::flamText,
            Cycle::flamStep),
      event(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flum, FlimFlamFlum_DL_Trig3_Table::logName, Cycle::flumText,
            Cycle::flumStep),
  };
  std::string eventList = "[";
  for (const JsonObject& object : events) eventList += (eventList.size() > 1 ? "," : "") + object.text();
  eventList += "]";
  const std::vector<std::pair<const char*, std::string>> fields = {
      {"tick_period_ns", std::to_string(tick.Seconds * NS + tick.Nanoseconds)},
      {"status_period_ns", std::to_string(ZEQ_SUPERVISION_PERIOD_SECONDS * NS)},
      {"cycle_ticks", std::to_string(CYCLE_TICKS)},
      {"request_tick", std::to_string(Cycle::start)},
      {"reset_tick", std::to_string(CYCLE_TICKS)},
      {"request_trigger", zeq_tools::jsonString(FlimFlamFlum_DL_Trig2_Table::logName)},
      {"request_delays_ns", numbers(Cycle::delays, NS)},
      {"first_delay_ns", std::to_string(Cycle::firstDelay.seconds * NS + Cycle::firstDelay.nanoseconds)},
      {"events", eventList},
  };
  FILE* out = fopen(argv[1], "w");
  if (out == nullptr) {
    perror(argv[1]);
    return 1;
  }
  fputs("{\n", out);
  for (size_t i = 0; i < fields.size(); ++i) {
    fprintf(out, "%s:%s%s\n", zeq_tools::jsonString(fields[i].first).c_str(), fields[i].second.c_str(),
            i + 1 < fields.size() ? "," : "");
  }
  fputs("}\n", out);
  return fclose(out) == 0 ? 0 : 1;
}
