// Platform-level ECOA declarations: the lifecycle state of a module instance or trigger.
#pragma once

#include "ECOA.hpp"

typedef ECOA__uint32 ECOA_Platform__module_states_type;

constexpr ECOA_Platform__module_states_type ECOA_Platform__module_states_type_IDLE = 0;
constexpr ECOA_Platform__module_states_type ECOA_Platform__module_states_type_READY = 1;
constexpr ECOA_Platform__module_states_type ECOA_Platform__module_states_type_RUNNING = 2;
