#include "zeq_PD_Manager.hpp"

#include <mutex>
#include <optional>

#include "ECOA_time_utils.hpp"
#include "ELI_wire.hpp"
#include "ecoaLog.hpp"
#include "zeq_ELI_Support.hpp"

PD_Availability_List_Type zeq_pdAvailabilityList = {
    {PF_MANAGER_PD_ID, PD_STATUS_DOWN, {0, 0}},
    {OWN_PD_ID, PD_STATUS_DOWN, {0, 0}},
};

// Each read and each update of an entry is one step under this lock, so that a status that
// arrives while the main thread times its sender out is never lost between the test and the set.
static std::mutex zeq_pdAvailabilityLock;

// A sender alternating status 0 and 1 in a peer's name brings it up again and again, and its
// silence times it out: per entry, each of the two lines is of a kind of its own (the entry's
// index, which is the PD's ID), limited as every line that traffic causes, so that a peer's quick
// but honest sequence keeps every line and only a flood is summarised.
static_assert(ZEQ_KNOWN_PDS == 2 && PF_MANAGER_PD_ID == 0 && OWN_PD_ID == 1, "one kind per entry, named by ID");
static_assert(Diagnostic_Entry_Of(Diagnostic::PD_UP).kindCount == ZEQ_KNOWN_PDS &&
                  Diagnostic_Entry_Of(Diagnostic::PD_TIMED_OUT).kindCount == ZEQ_KNOWN_PDS,
              "one kind per entry");

void zeq_PD_Manager__Initialise() {
  std::lock_guard<std::mutex> lock(zeq_pdAvailabilityLock);
  zeq_pdAvailabilityList[0] = {PF_MANAGER_PD_ID, PD_STATUS_DOWN, {0, 0}};
  zeq_pdAvailabilityList[1] = {OWN_PD_ID, PD_STATUS_DOWN, {0, 0}};
}

static PD_Availability_Type* entryOf(ECOA__uint32 pdID) {
  for (auto& entry : zeq_pdAvailabilityList) {
    if (entry.pdID == pdID) return &entry;
  }
  return nullptr;
}

void zeq_PD_Manager__Get_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus* status) {
  std::lock_guard<std::mutex> lock(zeq_pdAvailabilityLock);
  const PD_Availability_Type* entry = entryOf(pdID);
  *status = entry ? entry->pdStatus : PD_STATUS_DOWN;
}

static ECOA__hr_time now() {
  ECOA__hr_time time;
  ECOA_get_relative_local_time(&time);
  return time;
}

void zeq_PD_Manager__Set_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus status) {
  const ECOA__hr_time stamp = now();
  ELI_Message__PlatformStatus previous;
  ptrdiff_t index;
  {
    std::lock_guard<std::mutex> lock(zeq_pdAvailabilityLock);
    PD_Availability_Type* entry = entryOf(pdID);
    if (entry == nullptr) return;
    index = entry - zeq_pdAvailabilityList;
    previous = entry->pdStatus;
    entry->pdStatus = status;
    entry->timestamp = stamp;
  }
  if (pdID == OWN_PD_ID) {
    if (previous != status) zeq_PD_Manager__Send_PD_Status(PF_MANAGER_PD_ID);
    return;
  }
  if (previous == PD_STATUS_DOWN && status == PD_STATUS_UP) {
    zeq_PD_Manager__Send_PD_Status(pdID);
    logDiagnostic(ZEQ_DIAGNOSTIC(PD_UP, static_cast<int>(pdID)).forInstance(static_cast<uint8_t>(index)));
    if (pdID != PF_MANAGER_PD_ID) zeq_PD_Manager__Send_Versioned_Data_Request(pdID);
  }
}

template <typename Message>
static void sendTo(ECOA__uint32 pdID, Message& message) {
  zeq_ELI_Support__SendPDELIMessage(message.data(), static_cast<int>(message.size()), pdID);
}

void zeq_PD_Manager__Send_PD_Status(ECOA__uint32 pdID) {
  ELI_Message__PlatformStatus own;
  zeq_PD_Manager__Get_PD_Status(OWN_PD_ID, &own);
  auto message = eli_wire::platformMessage(OWN_PD_ID, PLATFORM_STATUS, PlatformStatus{own, DEPLOYMENT_ID});
  sendTo(pdID, message);
}

void zeq_PD_Manager__Send_Versioned_Data_Request(ECOA__uint32 pdID) {
  auto message = eli_wire::platformMessage(OWN_PD_ID, VERSIONED_DATA_PULL, VersionedDataPull{EUID_ALL});
  sendTo(pdID, message);
}

// This assembly has no versioned data.
void zeq_PD_Manager__Send_Versioned_Data(ECOA__uint32 /*pdID*/) {}
void zeq_PD_Manager__Send_Single_Versioned_Data(ECOA__uint32 /*euid*/) {}

void zeq_PD_Manager__Check_PDs() { zeq_PD_Manager__Check_PDs_At(now()); }

void zeq_PD_Manager__Check_PDs_At(ECOA__hr_time time) {
  for (auto& entry : zeq_pdAvailabilityList) {
    std::optional<ECOA__uint32> timedOut;
    {
      // Whole seconds only: a peer goes once the seconds count has moved on by 6 or more.
      std::lock_guard<std::mutex> lock(zeq_pdAvailabilityLock);
      if (entry.pdID != OWN_PD_ID && entry.pdStatus == PD_STATUS_UP &&
          time.seconds > entry.timestamp.seconds + ZEQ_PD_TIMEOUT_SECONDS) {
        // Going down from up has no reaction to send, so the set is made here, in the same step
        // as the test.
        entry.pdStatus = PD_STATUS_DOWN;
        entry.timestamp = now();
        timedOut = entry.pdID;
      }
    }
    if (timedOut) {
      logDiagnostic(ZEQ_DIAGNOSTIC(PD_TIMED_OUT, static_cast<int>(*timedOut))
                        .forInstance(static_cast<uint8_t>(&entry - zeq_pdAvailabilityList)));
    }
  }
}
