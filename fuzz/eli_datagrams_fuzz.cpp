// Sequences of datagrams through reassembly into the handling of whole messages and the PD
// manager, as the ELI receive thread feeds them, with this PD up. The slots and the PD manager keep
// whatever one datagram leaves for the next; only at the end of an input are the slots it touched
// closed again, so that every input replays alone as it ran. An input is a list of datagram
// records (eli_datagram_records.hpp).
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "ELI_Message.hpp"
#include "ELI_wire.hpp"
#include "eli_datagram_records.hpp"
#include "fragment.hpp"
#include "fuzz_harness.hpp"
#include "zeq_ELI_In.hpp"
#include "zeq_ELI_Support.hpp"
#include "zeq_PD_Manager.hpp"

namespace {

uint32_t big32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// What reassembly hands on must be one whole message, as long as its header says and no longer
// than a sender of the platform can make; a sole fragment is delivered as its exact copy.
void checkDelivered(const std::vector<uint8_t>& datagram, const uint8_t* message, uint32_t size) {
  if (size < ELI_HEADER_SIZE) zeq_fuzz::fail("delivered a message of %u bytes, shorter than its header", size);
  if (message[0] != 0xEC || message[1] != 0x0A) zeq_fuzz::fail("delivered a message without the ECOA mark");
  const uint32_t announced = big32(message + offsetof(ELIHeader, payloadSize));
  if (uint64_t{announced} + ELI_HEADER_SIZE != size)
    zeq_fuzz::fail("delivered %u bytes for a header announcing %u payload bytes", size, announced);
  if (size > ELI_MAX_MESSAGE_SIZE) zeq_fuzz::fail("delivered %u bytes, more than any sender makes", size);
  if ((datagram[0] & FRAGMENT_PART_MASK) == FRAGMENT_BEGIN_END &&
      (datagram.size() != size + FRAGMENT_HEADER_SIZE ||
       memcmp(datagram.data() + FRAGMENT_HEADER_SIZE, message, size) != 0))
    zeq_fuzz::fail("a BEGIN-END of %zu bytes was not delivered as its own data", datagram.size());
}

// Nothing a peer sends may switch this PD off or change whom the PD manager knows.
void checkPdManager() {
  ELI_Message__PlatformStatus own;
  zeq_PD_Manager__Get_PD_Status(OWN_PD_ID, &own);
  if (own != PD_STATUS_UP) zeq_fuzz::fail("this PD's own status became %u", own);
  if (zeq_pdAvailabilityList[0].pdID != PF_MANAGER_PD_ID || zeq_pdAvailabilityList[1].pdID != OWN_PD_ID)
    zeq_fuzz::fail("the availability list now names PDs %u and %u", zeq_pdAvailabilityList[0].pdID,
                   zeq_pdAvailabilityList[1].pdID);
}

void feed(const std::vector<uint8_t>& datagram) {
  ECOA__uint8* message;
  ECOA__uint32 size;
  reassemble(datagram.data(), static_cast<ECOA__uint32>(datagram.size()), &message, &size);
  if (message == nullptr) {
    if (size != 0) zeq_fuzz::fail("no message delivered, but a size of %u", size);
    return;
  }
  checkDelivered(datagram, message, size);
  zeq_processELIMessage(message, size);
  checkPdManager();
}

// A BEGIN-END of an unknown domain, which the PD drops without a word: it ends whatever the slot
// held and leaves it empty.
void closeSlot(uint8_t platformID, uint8_t channel) {
  constexpr ELI_Message__Domain NO_DOMAIN = 3;
  const auto bytes = eli_wire::datagram({platformID, FRAGMENT_BEGIN_END, channel, 0},
                                        eli_wire::encode(eli_wire::MessageHeader{.domain = NO_DOMAIN}));
  feed(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zeq_fuzz::start(zeq_fuzz::Console::Discard);
  zeq_PD_Manager__Initialise();
  zeq_ELI_Support__Initialise();
  zeq_PD_Manager__Set_PD_Status(OWN_PD_ID, PD_STATUS_UP);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::set<std::pair<uint8_t, uint8_t>> touched;
  zeq_fuzz::forEachEliDatagram(data, size, [&](const std::vector<uint8_t>& datagram) {
    if (const auto header = eli_wire::decodeFragmentHeader(datagram))
      touched.insert({header->platformID, header->channelID});
    feed(datagram);
  });
  for (const auto& [platform, channel] : touched) closeSlot(platform, channel);
  zeq_PD_Manager__Set_PD_Status(PF_MANAGER_PD_ID, PD_STATUS_DOWN);
  return 0;
}
