/*
 * Expands the application type table into deserialisers; records are read field by field.
 */
#include "ELI_In__deserialiser.hpp"

#include "ELI_value_rules.hpp"

ZEQ_APPLICATION_VALUE_TYPES(ZEQ_DEFINE_DESERIALISER)
