# Installs the build below a made-up prefix inside a scratch DESTDIR and checks that exactly the
# expected files land there, all below that prefix (an install must not write outside its
# prefix), that the unit starts the zeq installed with it, and that the installed tools run and
# give the project's version.
#   cmake -DBUILD_DIR=... -DSTAGE=... -DLIBDIR=... -DVERSION=... -P check_install.cmake
file(REMOVE_RECURSE ${STAGE})
set(prefix /opt/zeq-install-check)
set(ENV{DESTDIR} ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(python_package __init__ application diagnostics escape events lines printf schedule share version)
list(TRANSFORM python_package PREPEND share/zeq/python/zeq/)
list(TRANSFORM python_package APPEND .py)
set(expected
  bin/zeq bin/pf_manager bin/zeq_monitor bin/zeq_timing_report bin/zeq_web
  share/zeq/diagnostics.json share/zeq/application.json ${python_package}
  share/zeq/timing_report/zeq_timing_report.py share/zeq/timing_report/timing_analysis.py
  share/zeq/timing_report/timing_figures.py share/zeq/timing_report/timing_output.py
  share/zeq/timing_report/timing_plot.py
  share/zeq/web/zeq_web.py share/zeq/web/view_state.py share/zeq/web/view_application.py
  share/zeq/web/view_commands.py share/zeq/web/view_metrics.py share/zeq/web/web_listener.py
  share/zeq/web/pd_threads.py
  share/zeq/web/static/index.html share/zeq/web/static/app.js share/zeq/web/static/style.css
  ${LIBDIR}/wireshark/plugins/eli.lua
  lib/systemd/system/zeq.service
  share/doc/zeq/examples/cpu-affinity.conf
  share/man/man1/zeq.1.gz share/man/man1/pf_manager.1.gz share/man/man1/zeq_monitor.1.gz
  share/man/man1/zeq_timing_report.1.gz share/man/man1/zeq_web.1.gz)
list(TRANSFORM expected PREPEND ${prefix}/)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${STAGE} ${STAGE}/*)
list(TRANSFORM installed PREPEND /)
set(outside ${installed})
list(FILTER outside EXCLUDE REGEX "^${prefix}/")
if(outside)
  message(FATAL_ERROR "installed outside the prefix ${prefix}: ${outside}")
endif()
set(missing ${expected})
list(REMOVE_ITEM missing ${installed})
set(unexpected ${installed})
list(REMOVE_ITEM unexpected ${expected})
if(missing OR unexpected)
  message(FATAL_ERROR "not installed: ${missing}; installed unexpectedly: ${unexpected}")
endif()

file(STRINGS ${STAGE}${prefix}/lib/systemd/system/zeq.service exec REGEX "^ExecStart=")
if(NOT exec STREQUAL "ExecStart=${prefix}/bin/zeq")
  message(FATAL_ERROR "the unit does not start the zeq installed with it: ${exec}")
endif()
# zeq_timing_report and zeq_web through their links in bin/: they find their modules beside them
# and the package installed with them.
foreach(tool pf_manager zeq_monitor zeq_timing_report zeq_web)
  execute_process(COMMAND ${STAGE}${prefix}/bin/${tool} --help RESULT_VARIABLE result OUTPUT_VARIABLE help)
  string(TOLOWER "${help}" help)
  if(NOT result EQUAL 0 OR NOT help MATCHES "usage: ${tool}")
    message(FATAL_ERROR "the installed ${tool} does not answer --help: ${result}")
  endif()
  execute_process(COMMAND ${STAGE}${prefix}/bin/${tool} --version RESULT_VARIABLE result OUTPUT_VARIABLE version)
  if(NOT result EQUAL 0 OR NOT version STREQUAL "${tool} (zeq) ${VERSION}\n")
    message(FATAL_ERROR "the installed ${tool} gives its version as '${version}', not ${VERSION}")
  endif()
endforeach()
# The installed package finds the data files installed beside it, whatever folder a run names.
unset(ENV{ZEQ_SHARE_DIR})
file(WRITE ${STAGE}/data.log "1:1797915087.000000000:#0##\n2:1797915090.000000000:#0##\n")
execute_process(COMMAND ${STAGE}${prefix}/bin/zeq_timing_report ${STAGE}/data.log
  RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT report MATCHES "run 1 of 1 in data.log: 2 ticks")
  message(FATAL_ERROR "the installed zeq_timing_report does not read data.log (${result}): ${errors}")
endif()
file(REMOVE_RECURSE ${STAGE})
