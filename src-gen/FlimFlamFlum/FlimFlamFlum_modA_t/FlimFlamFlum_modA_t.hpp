// The ILIs of the component type modA_t: their numbers, their names in log texts, and the
// parameter blocks of the events that carry data.
#pragma once

#include <iterator>

#include "ECOA.hpp"
#include "event_parameters.hpp"

enum : int {
  FlimFlamFlum_FlimFlamFlum_modA_t_ILI_INITIALIZE = 0,
  FlimFlamFlum_FlimFlamFlum_modA_t_ILI_START = 1,
  FlimFlamFlum_FlimFlamFlum_modA_t_ILI_STOP = 2,
  FlimFlamFlum_FlimFlamFlum_modA_t_ILI_SHUTDOWN = 3,
  FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Tick = 4,
  FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flim = 5,
  FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flam = 6,
  FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flum = 7,
};

inline constexpr const char* FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Names_Array[] = {
    "Initialize", "Start", "Stop", "Shutdown", "Tick", "Flim", "Flam", "Flum"};
constexpr ECOA__uint32 FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Count =
    static_cast<ECOA__uint32>(std::size(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Names_Array));

using FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flim_params = LogItem_Event_Params;
using FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Flum_params = LogItem_Event_Params;

const char* FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Get_ILI_Name(ECOA__uint32 iliID);
