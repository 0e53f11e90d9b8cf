// Deserialisers of the zeq application types: deserialise_<type>(cursor, &value) for every type of
// ZEQ_APPLICATION_VALUE_TYPES.
#pragma once

#include "ELI_value_types.hpp"

ZEQ_APPLICATION_VALUE_TYPES(ZEQ_DECLARE_DESERIALISER)
