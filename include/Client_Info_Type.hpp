// Pending client requests of a module instance controller.
#pragma once

#include "ECOA.hpp"

typedef ECOA__uint32 Client_Type;

struct Client_Info_Type {
  Client_Type type;
  ECOA__uint32 ID;
  ECOA__uint32 serviceUID;
  ECOA__uint32 localSeqNum;
  ECOA__uint32 globalSeqNum;
};

constexpr ECOA__uint32 Client_Lookup_Free_ID = 4294967295u;

struct Client_Lookup_Type {
  ECOA__uint32 ID;  // Client_Lookup_Free_ID marks a free entry
  Client_Info_Type clientInfo;
};
