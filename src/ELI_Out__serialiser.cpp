/*
 * Expands the application type table into serialisers that advance the caller's cursor.
 */
#include "ELI_Out__serialiser.hpp"

#include "ELI_value_rules.hpp"

ZEQ_APPLICATION_VALUE_TYPES(ZEQ_DEFINE_SERIALISER)
