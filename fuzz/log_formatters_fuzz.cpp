// The module-message and container-message formatters with arbitrary levels, sizes and texts. An
// input is a selector byte (module message, PD container message, generic container message), a
// signed level byte, a big-endian 32-bit size (a module record's current_size; a container
// message's messageLen, taken as a signed 16-bit value), then the text bytes.
//
// The lines that reach the console and the monitoring port are checked against their formats:
// the text a line carries is the one the caller gave, cut where its formats say, and never more.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ECOA.hpp"
#include "ecoaLog.hpp"
#include "fuzz_harness.hpp"

namespace {

using zeq_fuzz::fail;

// Parses "<seconds> <nanoseconds>:" at `at` (both as %d prints them), moving past it.
bool timeStamp(std::string_view line, size_t& at, std::string* stamp) {
  const size_t blank = line.find(' ', at);
  const size_t colon = blank == std::string_view::npos ? blank : line.find(':', blank);
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view digits) {
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    return !digits.empty() && digits.size() <= 10 && digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!number(line.substr(at, blank - at)) || !number(line.substr(blank + 1, colon - blank - 1))) return false;
  *stamp = std::string(line.substr(at, colon - at));
  at = colon + 1;
  return true;
}

const char* moduleWord(int level) {
  static const char* const words[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
  return level >= 0 && level <= 5 ? words[level] : nullptr;
}

bool toMonitoring(int level) { return level >= 6 && level <= 9; }
bool toConsole(int level) { return level != 9; }

void moduleMessage(int level, uint32_t currentSize, const uint8_t* text, size_t textSize) {
  ECOA__log log;
  // Bytes past the ones the input gives are not zero, so a formatter that reads past current_size
  // shows it.
  memset(log.data, 'Z', sizeof log.data);
  memcpy(log.data, text, std::min(textSize, sizeof log.data));
  log.current_size = currentSize;
  static char node[] = "cpu";
  static char pd[] = "zeq";
  logFormattedModuleMessage(log, static_cast<logLevel_t>(level), node, pd);

  const size_t shown = std::min<size_t>(currentSize, ECOA__LOG_MAXSIZE);
  const std::string expectedText(log.data, strnlen(log.data, shown));
  const std::string console = zeq_fuzz::takeConsole();
  const std::vector<std::string> sent = zeq_fuzz::takeMonitoring();

  std::string expectedConsole;
  if (moduleWord(level) == nullptr) expectedConsole = "logFormattedModuleMessage - unhandled log level\n";
  // Both lines carry one time stamp and one level word; the monitoring line shows them.
  if (!zeq_fuzz::monitoring()) return;
  if (sent.empty()) fail("a module message sent nothing to the monitoring port");
  const std::string_view monitored = sent.back();
  const std::string head = "$5_zeq~";
  if (monitored.substr(0, head.size()) != head) fail("a module monitoring line starts with something else");
  size_t at = head.size();
  const size_t slash = monitored.find('/', at);
  if (slash == std::string_view::npos) fail("a module monitoring line has no level word");
  const std::string word(monitored.substr(at, slash - at));
  if (moduleWord(level) != nullptr && word != moduleWord(level)) fail("level %d was logged as %s", level, word.c_str());
  at = slash + 1;
  std::string stamp;
  if (!timeStamp(monitored, at, &stamp)) fail("a module monitoring line has no time stamp");
  if (monitored.substr(at) != expectedText + "\n")
    fail("a module message with current_size %u carried %zu text bytes, not %zu", currentSize,
         monitored.size() - at, expectedText.size() + 1);

  const size_t blank = stamp.find(' ');
  const std::string consoleLine = stamp.substr(0, blank) + " seconds, " + stamp.substr(blank + 1) +
                                  " nanoseconds:0:" + word + ":cpu:zeq:" + expectedText + "\n";
  const std::vector<std::string> expectedSent =
      toMonitoring(level) ? std::vector<std::string>{consoleLine, std::string(monitored)}
                          : std::vector<std::string>{std::string(monitored)};
  if (sent != expectedSent) fail("a module message at level %d sent %zu monitoring lines", level, sent.size());
  if (toConsole(level)) expectedConsole += consoleLine;
  if (console != expectedConsole) fail("a module message at level %d printed other console lines", level);
}

void containerMessage(bool generic, int level, int messageLen, const uint8_t* bytes, size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  const size_t textLength = strlen(text.c_str());
  if (generic) {
    logGenericContainerLevelMessage(text.data(), messageLen, static_cast<logLevel_t>(level));
  } else {
    logContainerLevelMessage(text.data(), messageLen, static_cast<logLevel_t>(level));
  }
  const std::string console = zeq_fuzz::takeConsole();
  const std::vector<std::string> sent = zeq_fuzz::takeMonitoring();

  std::string_view shown = console;
  const bool known = level >= 6 && level <= 8;
  const std::string_view unhandled = "logContainerLevelMessage - unhandled log level\n";
  if (!known) {
    if (shown.substr(0, unhandled.size()) != unhandled) fail("level %d printed no unhandled-level line", level);
    shown.remove_prefix(unhandled.size());
  }
  // Whether a line is the container line of this call: its prefix, level word, time stamp and the
  // text as the formatting buffer (messageLen + 50 characters, its terminator among them) keeps it.
  const std::string head = generic ? "$4_GENERIC~" : "$4_zeq~";
  auto isTheLine = [&](std::string_view line) {
    if (line.substr(0, head.size()) != head) return false;
    size_t at = head.size();
    const size_t slash = line.find('/', at);
    if (slash == std::string_view::npos) return false;
    static const char* const words[] = {"Level1", "Level2", "Level3"};
    if (known && line.substr(at, slash - at) != words[level - 6]) return false;
    at = slash + 1;
    std::string stamp;
    if (!timeStamp(line, at, &stamp)) return false;
    const size_t room = static_cast<size_t>(std::max(messageLen, 0)) + 49;
    const size_t kept = at >= room ? 0 : std::min(textLength, room - at);
    return line.substr(at) == std::string_view(text.data(), kept);
  };

  if (!toConsole(level)) {
    if (!shown.empty()) fail("a monitoring-only container line reached the console");
    if (!zeq_fuzz::monitoring()) return;
    if (sent.size() != 1) fail("a monitoring-only container line was sent %zu times", sent.size());
    if (!isTheLine(sent[0])) fail("a monitoring-only container line of messageLen %d is not as formatted", messageLen);
    return;
  }
  // On the console the line ends with a newline: its text's own, or one added.
  if (shown.empty() || shown.back() != '\n') fail("a container line on the console has no line end");
  const std::string_view withoutAdded = shown.substr(0, shown.size() - 1);
  std::string_view line;
  if (isTheLine(shown)) {
    line = shown;
  } else if (withoutAdded.empty() || withoutAdded.back() != '\n') {
    line = withoutAdded;
  }
  if (line.empty() || !isTheLine(line)) fail("a container line of messageLen %d is not as formatted", messageLen);
  if (zeq_fuzz::monitoring() &&
      sent != (toMonitoring(level) ? std::vector<std::string>{std::string(line)} : std::vector<std::string>{})) {
    fail("a container line at level %d went to the monitoring port %zu times, or other than formatted", level,
         sent.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zeq_fuzz::start(zeq_fuzz::Console::Capture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zeq_fuzz::Reader input(data, size);
  const uint8_t which = input.byte() % 3;
  const int level = static_cast<int8_t>(input.byte());
  const uint32_t count = input.big(4);
  size_t textSize;
  const uint8_t* text = input.take(input.left(), &textSize);
  if (which == 0) {
    moduleMessage(level, count, text, textSize);
  } else {
    containerMessage(which == 2, level, static_cast<int16_t>(count), text, textSize);
  }
  return 0;
}
