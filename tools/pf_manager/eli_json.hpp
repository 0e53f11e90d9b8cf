// ELI traffic as the fields of pf_manager's JSON records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "eli_decode.hpp"
#include "json_line.hpp"

namespace pf_manager {

// The fragment's part (number and name), counter and size, as far as the datagram holds them.
zeq_tools::JsonObject fragmentJson(const Fragment& fragment);
// The sender as the fragment header names it: platform_id and channel.
zeq_tools::JsonObject senderJson(const Fragment& fragment);
// Every field of the ELIHeader and of the decoded payload, and the message's size.
zeq_tools::JsonObject messageJson(const Message& message);

// The bytes as hexadecimal digits, two per byte, without separators: "30000000".
std::string hexDigits(const uint8_t* bytes, size_t size);

}  // namespace pf_manager
