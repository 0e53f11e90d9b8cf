// What the platform's own reassembly makes of the ELI datagrams of a capture, datagram by
// datagram, as the PD's receiver would: every UDP datagram to the port goes through its step at
// the frame's time stamp, which stands for the receiver's monotonic clock. One line per datagram:
//
//   FRAME <tab> OUTCOME [<tab> KIND: TEXT]...
//
// OUTCOME is "-" or the message delivered, "SIZE DOMAIN/FROM_PD/ID/PAYLOAD_SIZE"; then each report
// of the step with its rate-limited kind and its text as the PD logs it. With --payload the
// delivered message's payload (if it has one) follows its header, in hexadecimal.
//
//   reassembly_replay [--payload] CAPTURE.pcap [PORT]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "ELI_wire.hpp"
#include "apos_log.hpp"
#include "fragment.hpp"
#include "pcap_file.hpp"
#include "tool_common.hpp"

namespace {

std::string kindOf(const Diagnostic_Report& report) {
  const Diagnostic_Entry& entry = report.entry();
  if (entry.kind == Rate_Limited_Kind::NONE) return "none";
  return RATE_LIMITED_KINDS[static_cast<size_t>(entry.kind) + report.instance].name;
}

std::string textOf(const Diagnostic_Report& report) {
  const Diagnostic_Text text(report);
  std::string line(text.data(), static_cast<size_t>(text.length()));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::string delivered(const uint8_t* message, uint32_t size, bool payload) {
  const auto header = eli_wire::decodeMessageHeader({message, size});
  std::string outcome = std::to_string(size);
  if (!header) return outcome;
  outcome += " " + std::to_string(header->domain) + "/" + std::to_string(header->logicalPlatform) + "/" +
             std::to_string(header->ID) + "/" + std::to_string(header->payloadSize);
  if (payload && size > ELI_HEADER_SIZE) {
    outcome += " ";
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = ELI_HEADER_SIZE; i < size; ++i) {
      outcome += digits[message[i] >> 4];
      outcome += digits[message[i] & 15];
    }
  }
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const TOOL = "reassembly_replay";
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    puts("usage: reassembly_replay [--payload] CAPTURE.pcap [PORT]\n"
         "Each UDP datagram of the capture to PORT (60000, the PD's) through the platform's reassembly at\n"
         "its frame's time stamp; one line per datagram: FRAME, what it delivered (- for nothing: else\n"
         "SIZE DOMAIN/FROM_PD/ID/PAYLOAD_SIZE, and with --payload the payload in hexadecimal), then\n"
         "each report as KIND: TEXT, tab-separated.");
    return 0;
  }
  int first = 1;
  const bool payload = argc > 1 && strcmp(argv[1], "--payload") == 0;
  if (payload) ++first;
  if (argc - first < 1 || argc - first > 2) return zeq_tools::usageError(TOOL, "it takes [--payload] CAPTURE [PORT]");
  uint16_t port = 60000;
  if (argc - first == 2) {
    const auto given = zeq_tools::parseUnsigned(argv[first + 1], 65535);
    if (!given) return zeq_tools::usageError(TOOL, std::string("not a port: ") + argv[first + 1]);
    port = static_cast<uint16_t>(*given);
  }
  std::vector<zeq_test::CapturedDatagram> datagrams;
  try {
    datagrams = zeq_test::readPcapDatagrams(argv[first]);
  } catch (const std::exception& refused) {
    fprintf(stderr, "%s: %s\n", TOOL, refused.what());
    return 1;
  }
  for (const zeq_test::CapturedDatagram& datagram : datagrams) {
    if (datagram.destinationPort != port) continue;
    const Reassembly_Verdict verdict = reassembleVerdict(
        datagram.payload.data(), static_cast<ECOA__uint32>(datagram.payload.size()), datagram.timeNs);
    std::string line = std::to_string(datagram.frame) + "\t";
    line += verdict.message != nullptr ? delivered(verdict.message, verdict.messageSize, payload) : "-";
    for (size_t i = 0; i < verdict.reportCount; ++i) {
      line += "\t" + kindOf(verdict.reports[i]) + ": " + textOf(verdict.reports[i]);
    }
    free(verdict.message);
    puts(line.c_str());
    if (verdict.noMemory) return 1;
  }
  return 0;
}
