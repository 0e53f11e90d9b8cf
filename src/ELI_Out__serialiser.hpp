// Serialisers of the zeq application types: serialise_<type>(value, cursor) for every type of
// ZEQ_APPLICATION_VALUE_TYPES.
#pragma once

#include "ELI_value_types.hpp"

ZEQ_APPLICATION_VALUE_TYPES(ZEQ_DECLARE_SERIALISER)
