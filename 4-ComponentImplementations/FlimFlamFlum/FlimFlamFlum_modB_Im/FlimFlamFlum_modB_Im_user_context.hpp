// modB keeps no state; the record has one unused field.
#pragma once

struct FlimFlamFlum_modB_Im_user_context {
  int dmy;
};
