// ELI traffic as pf_manager prints it: fragments by part and counter, messages by domain, ID,
// sender and decoded payload. Every reader checks the length it is given before it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pf_manager {

// "BEGIN#3", "BEGIN-END#0": the fragment's part and counter; "datagram of 3 bytes" when the
// datagram is shorter than a fragment header.
std::string fragmentText(const uint8_t* datagram, size_t size);
// The fragment's sender as the reassembly keys it: "platform 0 channel 1".
std::string fragmentSender(const uint8_t* datagram, size_t size);

// "PD PLATFORM_STATUS from PD 1: status UP (1), deployment 97314".
std::string messageText(const uint8_t* message, size_t size);

// The reports of the platform's reassembly during the last call of reassemble(), each without its
// line end; taking them empties the list.
std::vector<std::string> takeReassemblyReports();

}  // namespace pf_manager
