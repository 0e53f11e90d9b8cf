# Installs the build into a scratch DESTDIR and checks that the PD, its peers, the report tool and the
# dissector land where they belong and that the installed tool runs.
#   cmake -DBUILD_DIR=... -DSTAGE=... -DPLUGIN_DIR=... -DBIN_DIR=... -P check_install.cmake
file(REMOVE_RECURSE ${STAGE})
set(ENV{DESTDIR} ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(path ${BIN_DIR}/zeq ${BIN_DIR}/pf_manager ${BIN_DIR}/zeq_monitor ${BIN_DIR}/zeq_timing_report ${PLUGIN_DIR}/eli.lua)
  if(NOT EXISTS ${STAGE}${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
execute_process(COMMAND ${STAGE}${BIN_DIR}/zeq_timing_report --help RESULT_VARIABLE result OUTPUT_VARIABLE help)
if(NOT result EQUAL 0 OR NOT help MATCHES "usage: zeq_timing_report")
  message(FATAL_ERROR "the installed zeq_timing_report does not answer --help: ${result}")
endif()
file(REMOVE_RECURSE ${STAGE})
