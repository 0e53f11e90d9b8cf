// The names of the executable's own functions, from its symbol table, so that a fault can be
// confined to calls made on behalf of one of them (anywhere on the caller's stack). The
// executable is neither linked for dynamic export nor its static functions visible to dladdr:
// the table is read from the file itself, once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq_fault {

// Loads the table of /proc/self/exe; false if the file has no symbol table.
bool loadFunctionNames();

// Whether any of the return addresses lies in a function of the executable whose (mangled) name
// contains `part`.
bool anyFrameIn(void* const* frames, int count, const char* part);

// The name of the innermost function of the executable among the return addresses (the one that
// made the call, through whatever library code lies between), or null.
const char* innermostFunction(void* const* frames, int count);

}  // namespace zeq_fault
