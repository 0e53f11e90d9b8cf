/*
 * Turns a diagnostic report into text and sends it out. APOS_Diagnostic asks the rate limit first,
 * has Diagnostic_Text format the report, then writes the plain text to the console or wraps it in
 * a Container_Line for both routes. Diagnostic_Format walks the format itself, because the values
 * come as an array and not as variadic arguments, and hands snprintf one conversion at a time.
 * Texts and lines are locals of the call that sends them, so their buffers end with it.
 */
#include "apos_log.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "apos_console.hpp"
#include "log_throttle.hpp"
#include "osl004_apos.hpp"
#include "posix_apos_binding.hpp"

namespace {

using diagnostic_table_check::Conversion;

// One conversion with its value, in the C type its length modifier and type name: the compile-time
// check of the report made that the type the value was given in. `piece` is that conversion's
// own text of the format ("%-5u"), alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int formatValue(char* into, size_t room, const char* piece, const Conversion& conversion,
                const Diagnostic_Value& value) {
  if (conversion.type == 's') return snprintf(into, room, piece, value.text);
  const unsigned long long bits = value.number;
  if (conversion.type == 'c') return snprintf(into, room, piece, static_cast<int>(bits));
  const bool isSigned = conversion.type == 'd' || conversion.type == 'i';
  // The length modifier stands right before the type name.
  const char last = piece[conversion.length - 2];
  // A bare "%d" has length 2, so there is no character two before the type name to read. For
  // "%lld" (length 4) both characters looked at are 'l', and that pair must be tested before the
  // single 'l' below.
  const char beforeLast = conversion.length >= 3 ? piece[conversion.length - 3] : '\0';
  if (last == 'l' && beforeLast == 'l') {
    return isSigned ? snprintf(into, room, piece, static_cast<long long>(bits)) : snprintf(into, room, piece, bits);
  }
  switch (last) {
    case 'l':
      return isSigned ? snprintf(into, room, piece, static_cast<long>(bits))
                      : snprintf(into, room, piece, static_cast<unsigned long>(bits));
    case 'j':
      return isSigned ? snprintf(into, room, piece, static_cast<intmax_t>(bits))
                      : snprintf(into, room, piece, static_cast<uintmax_t>(bits));
    case 'z':
      return isSigned ? snprintf(into, room, piece, static_cast<ssize_t>(bits))
                      : snprintf(into, room, piece, static_cast<size_t>(bits));
    case 't':
      return isSigned ? snprintf(into, room, piece, static_cast<ptrdiff_t>(bits))
                      : snprintf(into, room, piece, static_cast<std::make_unsigned_t<ptrdiff_t>>(bits));
    default:
      // No modifier, h or hh: the value travels as an int, as a variadic call passes it.
      return isSigned ? snprintf(into, room, piece, static_cast<int>(bits))
                      : snprintf(into, room, piece, static_cast<unsigned>(bits));
  }
}
#pragma GCC diagnostic pop

}  // namespace

// With a buffer of 50 bytes a result of 60 becomes 49, the characters really stored before the
// terminator; a failed snprintf (negative) counts as an empty text. The size must be at least 1,
// as 0 would give -1.
int Formatted_Length(int result, size_t bufferSize) {
  if (result < 0) return 0;
  return std::min(result, static_cast<int>(bufferSize) - 1);
}

// Values are taken in the order of the conversions, so the report must hold one for each
// conversion except "%%". The length goes on counting after the buffer is full: with room 8, "abc
// %u" and 12345 store "abc 123" and return 9.
int Diagnostic_Format(const Diagnostic_Report& report, char* into, size_t room) {
  const char* format = report.entry().format;
  size_t length = 0;  // of the whole text; what passes room - 1 is cut
  size_t next = 0;    // the next value
  const auto put = [&](const char* bytes, size_t count) {
    if (length + 1 < room) memcpy(into + length, bytes, std::min(count, room - 1 - length));
    length += count;
  };
  for (size_t at = 0; format[at] != '\0';) {
    if (format[at] != '%') {
      const size_t end = at + strcspn(format + at, "%");
      put(format + at, end - at);
      at = end;
      continue;
    }
    const Conversion conversion = diagnostic_table_check::conversionAt(format, at);
    if (conversion.type == '%') {
      put("%", 1);
    } else {
      // Holds one conversion of up to 23 characters and its terminator, a bound that each format
      // must keep. The copy is needed because snprintf would otherwise read on into the rest of
      // the format.
      char piece[24];
      memcpy(piece, format + at, conversion.length);
      piece[conversion.length] = '\0';
      const Diagnostic_Value& value = report.values[next++];
      // Once the buffer is full, snprintf gets no buffer and only measures, which keeps the
      // returned length that of the whole text.
      const int written = length + 1 < room ? formatValue(into + length, room - length, piece, conversion, value)
                                            : formatValue(nullptr, 0, piece, conversion, value);
      if (written > 0) length += static_cast<size_t>(written);
    }
    at += conversion.length;
  }
  // Ends the text also where put wrote last, since memcpy adds no terminator. With no room at all
  // nothing is written.
  if (room > 0) into[std::min(length, room - 1)] = '\0';
  return static_cast<int>(length);
}

Diagnostic_Text::Diagnostic_Text(const Diagnostic_Report& report) {
  const Diagnostic_Entry& entry = report.entry();
  // A fixed text is used in place, neither copied nor cut, and a percent sign in it stays as it
  // stands.
  if (entry.buffer == FIXED_TEXT) {
    text_ = entry.format;
    length_ = static_cast<int>(strlen(entry.format));
    return;
  }
  // The entry's size, not the array's, is the limit here, so it must lie between 1 and
  // DIAGNOSTIC_MAX_BUFFER. text_ then points into this very object, which a copied pointer would
  // not follow.
  length_ = Formatted_Length(Diagnostic_Format(report, buffer_, entry.buffer), entry.buffer);
  text_ = buffer_;
}

bool Diagnostic_Admitted(const Diagnostic_Report& report) {
  const Diagnostic_Entry& entry = report.entry();
  if (entry.kind == Rate_Limited_Kind::NONE) return true;
  // The instances of a kind have consecutive enumerators starting at the entry's kind: with a
  // kindCount of 3, instance 2 uses the limit of kind + 2. An instance out of range, say 5, shares
  // the limit of the first. Ask once per report, as asking counts it.
  const size_t instance = report.instance < entry.kindCount ? report.instance : 0;
  return Log_Throttle_Of(static_cast<Rate_Limited_Kind>(static_cast<size_t>(entry.kind) + instance)).admit();
}

Container_Line::Container_Line(const char* prefix, const char* levelWord, const char* text, int textLength) {
  // textLength only sizes the buffer; the text itself is read up to its NUL and cut if it is
  // longer than announced. A length of 462 gives 512 bytes and still fits local_, while 463 goes
  // to the heap.
  const size_t size = static_cast<size_t>(std::max(textLength, 0)) + 50;
  if (size > sizeof local_) {
    large_ = std::make_unique<char[]>(size);
    data_ = large_.get();
  }
  Time_Type now;
  Time_Status_Type timeStatus;
  Get_Absolute_Local_Time(&now, &timeStatus);
  length_ = Formatted_Length(snprintf(data_, size, "%s%s/%d %d:%s", prefix, levelWord, static_cast<int>(now.Seconds),
                                     static_cast<int>(now.Nanoseconds), text),
                            size);
}

void APOS_Send_Monitoring_Line(char* line, int length) {
  SMNB_Status_Type status;
  Send_Message_Non_Blocking(VC_MONITORING, line, length, &status);
}

void APOS_Send_Container_Line(char* line, int length) {
  APOS_Send_Monitoring_Line(line, length);
  // The console takes the line up to its NUL and not `length`, so the line must be terminated even
  // though the datagram does not need it.
  APOS_Console_Write(line, strlen(line));
}

void APOS_Container_Text(Diagnostic_Origin origin, const char* text, int textLength) {
  Container_Line line(Diagnostic_Prefix(origin), CONTAINER_LEVEL_WORDS[0], text, textLength);
  APOS_Send_Container_Line(line.data(), line.length());
}

void APOS_Diagnostic(const Diagnostic_Report& report) {
  // Comes before the formatting so that a report over its limit costs none.
  if (!Diagnostic_Admitted(report)) return;
  const Diagnostic_Text text(report);
  const Diagnostic_Origin origin = report.entry().origin;
  if (origin == Diagnostic_Origin::CONSOLE) {
    if (text.length() > 0) APOS_Console_Write(text.data(), static_cast<size_t>(text.length()));
  } else {
    APOS_Container_Text(origin, text.data(), text.length());
  }
}
