// Defaulters of every value type, ECOA and application: default_<type>(&value).
#pragma once

#include "ELI_value_types.hpp"

ZEQ_ECOA_VALUE_TYPES(ZEQ_DECLARE_DEFAULTER)
ZEQ_APPLICATION_VALUE_TYPES(ZEQ_DECLARE_DEFAULTER)
