// The ELI wire format: the fragment header that opens every datagram, the ELIHeader that opens
// every message, and the platform messages with their payload records. Every field wider than a
// byte is big-endian on the wire. The records are packed, so that their offsets are those of the
// wire; ELI_wire.hpp writes and reads every field through them.
#pragma once

#include <cstddef>

#include "ECOA.hpp"

constexpr int32_t PAYLOAD_SIZE = 65503;   // data bytes of a full fragment
constexpr int32_t FRAGMENT_SIZE = 65507;  // a full fragment with its header: the largest UDP payload
constexpr int32_t FRAGMENT_HEADER_SIZE = FRAGMENT_SIZE - PAYLOAD_SIZE;

// Byte 0 of the fragment header: platform ID in bits 0-3, message part in bits 4-5 (bits 6-7 are
// sent as 0 and ignored on receipt). Byte 1 is the channel ID, bytes 2-3 the fragment counter.
constexpr std::size_t FRAGMENT_CHANNEL_OFFSET = 1;
constexpr std::size_t FRAGMENT_COUNTER_OFFSET = 2;
constexpr ECOA__uint8 FRAGMENT_PLATFORM_ID_MASK = 0x0F;
constexpr ECOA__uint8 FRAGMENT_PART_MASK = 0x30;
constexpr ECOA__uint8 FRAGMENT_BEGIN = 0x00;
constexpr ECOA__uint8 FRAGMENT_MIDDLE = 0x10;
constexpr ECOA__uint8 FRAGMENT_END = 0x20;
constexpr ECOA__uint8 FRAGMENT_BEGIN_END = 0x30;

typedef ECOA__uint8 ELI_Message__Version;
typedef ECOA__uint8 ELI_Message__Domain;
typedef ECOA__uint32 ELI_Message__PlatformStatus;

constexpr ECOA__uint16 ECOA_MARK = 0xEC0A;
constexpr ELI_Message__Version ELI_VERSION = 2;

constexpr ELI_Message__Domain ELI_DOMAIN_SERVICE_OP = 1;
constexpr ELI_Message__Domain ELI_DOMAIN_PD = 2;

// Platform message IDs (the header's ID in the PD domain).
constexpr ECOA__uint32 PLATFORM_STATUS = 1;
constexpr ECOA__uint32 PLATFORM_STATUS_REQUEST = 2;
constexpr ECOA__uint32 UNKNOWN_OPERATION = 3;
constexpr ECOA__uint32 VERSIONED_DATA_PULL = 4;

constexpr ELI_Message__PlatformStatus PD_STATUS_DOWN = 0;
constexpr ELI_Message__PlatformStatus PD_STATUS_UP = 1;

constexpr ECOA__uint32 EUID_ALL = 0xFFFFFFFF;
constexpr ECOA__uint32 DEPLOYMENT_ID = 97314;

constexpr ECOA__uint32 PF_MANAGER_PD_ID = 0;
constexpr ECOA__uint32 OWN_PD_ID = 1;

struct __attribute__((packed)) ELIHeader {
  ECOA__uint16 ecoaMark;
  ELI_Message__Version version;
  ELI_Message__Domain domain;
  ECOA__uint32 logicalPlatform;
  ECOA__uint32 ID;
  ECOA__uint32 payloadSize;
  ECOA__uint32 sequenceNumber;
};

struct __attribute__((packed)) PlatformStatus {
  ELI_Message__PlatformStatus status;
  ECOA__uint32 deploymentID;
};

struct __attribute__((packed)) DeploymentChangeRequest {
  ECOA__uint32 deploymentID;
};

struct __attribute__((packed)) DeploymentChangeRequestAck {
  ECOA__uint32 status;
};

struct __attribute__((packed)) VersionedDataPull {
  ECOA__uint32 euid;
};

struct __attribute__((packed)) UnknownOperation {
  ECOA__uint32 euid;
};

union __attribute__((packed)) PlatformELIPayload {
  PlatformStatus platformStatus;
  DeploymentChangeRequest deploymentChangeRequest;
  DeploymentChangeRequestAck deploymentChangeRequestAck;
  VersionedDataPull versionedDataPull;
  UnknownOperation unknownOperation;
};

constexpr ECOA__uint32 ELI_HEADER_SIZE = sizeof(ELIHeader);

static_assert(sizeof(ELIHeader) == 20);
static_assert(offsetof(ELIHeader, version) == 2 && offsetof(ELIHeader, domain) == 3);
static_assert(offsetof(ELIHeader, logicalPlatform) == 4 && offsetof(ELIHeader, ID) == 8);
static_assert(offsetof(ELIHeader, payloadSize) == 12 && offsetof(ELIHeader, sequenceNumber) == 16);
static_assert(sizeof(PlatformStatus) == 8 && offsetof(PlatformStatus, deploymentID) == 4);
static_assert(sizeof(DeploymentChangeRequest) == 4 && sizeof(DeploymentChangeRequestAck) == 4);
static_assert(sizeof(VersionedDataPull) == 4 && sizeof(UnknownOperation) == 4);
static_assert(sizeof(PlatformELIPayload) == 8);
