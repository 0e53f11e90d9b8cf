/*
 * Looks up the log name of an ILI number in modA_t's names array.
 */
#include "FlimFlamFlum_modA_t.hpp"

#include "ili_names.hpp"

const char* FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Get_ILI_Name(ECOA__uint32 iliID) {
  return ILI_Name_Of(FlimFlamFlum_FlimFlamFlum_modA_t_ILI_Names_Array, iliID);
}
