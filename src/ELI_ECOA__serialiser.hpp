// Serialisers of the ECOA basic types: serialise_<type>(value, cursor) for every type of
// ZEQ_ECOA_VALUE_TYPES.
#pragma once

#include "ELI_value_types.hpp"

ZEQ_ECOA_VALUE_TYPES(ZEQ_DECLARE_SERIALISER)
