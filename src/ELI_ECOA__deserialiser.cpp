/*
 * Expands the ECOA type table into deserialisers that forward to zeq_value::deserialise.
 */
#include "ELI_ECOA__deserialiser.hpp"

#include "ELI_value_rules.hpp"

ZEQ_ECOA_VALUE_TYPES(ZEQ_DEFINE_DESERIALISER)
