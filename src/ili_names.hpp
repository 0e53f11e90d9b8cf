// The name of an ILI in a component type's names array. Senders never produce a number outside
// the array; should one come, it is named by an empty text rather than read past the array.
#pragma once

#include <cstddef>

#include "ECOA.hpp"

template <size_t N>
const char* ILI_Name_Of(const char* const (&names)[N], ECOA__uint32 iliID) {
  return iliID < N ? names[iliID] : "";
}
