// The names the module containers of this PD give the logger.
#pragma once

struct zeq_Container_Names {
  static inline char nodeName[] = "cpu";
  static inline char pdName[] = "zeq";
};
