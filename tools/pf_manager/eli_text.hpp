// ELI traffic as pf_manager prints it: fragments by part and counter, messages by domain, ID,
// sender and decoded payload.
#pragma once

#include <string>

#include "eli_decode.hpp"

namespace pf_manager {

// "BEGIN#3", "BEGIN-END#0": the fragment's part and counter; "datagram of 3 bytes" when the
// datagram is shorter than a fragment header.
std::string fragmentText(const Fragment& fragment);
// The fragment's sender as the reassembly keys it: "platform 0 channel 1".
std::string fragmentSender(const Fragment& fragment);

// "PD PLATFORM_STATUS from PD 1: status UP (1), deployment 97314".
std::string messageText(const Message& message);

}  // namespace pf_manager
