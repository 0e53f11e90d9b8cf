// Application types of the zeq type library.
#pragma once

#include "ECOA.hpp"

constexpr ECOA__uint32 zeq__BLOB_MAXSIZE = 100000;

struct zeq__TimeStamp {
  ECOA__uint32 secs;
  ECOA__uint32 nsecs;
};

struct zeq__BLOB {
  ECOA__uint32 current_size;
  ECOA__char8 data[zeq__BLOB_MAXSIZE];
};

struct zeq__LogItem {
  ECOA__uint32 seq;
  zeq__TimeStamp timeStamp;
  zeq__BLOB data;
};
