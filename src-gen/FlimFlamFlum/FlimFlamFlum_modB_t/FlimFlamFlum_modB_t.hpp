// The ILIs of the component type modB_t: their numbers, their names in log texts, and the
// parameter block of Flim.
#pragma once

#include <iterator>

#include "ECOA.hpp"
#include "event_parameters.hpp"

enum : int {
  FlimFlamFlum_FlimFlamFlum_modB_t_ILI_INITIALIZE = 0,
  FlimFlamFlum_FlimFlamFlum_modB_t_ILI_START = 1,
  FlimFlamFlum_FlimFlamFlum_modB_t_ILI_STOP = 2,
  FlimFlamFlum_FlimFlamFlum_modB_t_ILI_SHUTDOWN = 3,
  FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Flim = 4,
};

inline constexpr const char* FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Names_Array[] = {"Initialize", "Start", "Stop",
                                                                                   "Shutdown", "Flim"};
constexpr ECOA__uint32 FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Count =
    static_cast<ECOA__uint32>(std::size(FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Names_Array));

using FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Flim_params = LogItem_Event_Params;

const char* FlimFlamFlum_FlimFlamFlum_modB_t_ILI_Get_ILI_Name(ECOA__uint32 iliID);
