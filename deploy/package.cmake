# The Debian package: `cpack --preset package` after building the package preset writes
# zeq_<version>_<arch>.deb into build/package. The library dependencies come from dpkg-shlibdeps;
# the rest from what the tools run: the timing report is Python 3.10 or later, draws its plots
# with gnuplot, the web view serves with aiohttp and draws with Chart.js, and the dissector runs
# inside tshark or Wireshark.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeq)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ECOA protection domain zeq of the assembly FlimFlamFlum")
# CPack puts the summary first and indents this text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The real-time PD executable zeq with its systemd unit, the \
peers pf_manager (a PF manager for the ELI link) and zeq_monitor (the monitoring listener), \
zeq_timing_report, the web view zeq_web, and an ELI dissector for Wireshark and tshark.")
set(ZEQ_PACKAGE_MAINTAINER "zeq maintainers <zeq@localhost>" CACHE STRING
    "The package's Maintainer field")
set(CPACK_PACKAGE_CONTACT ${ZEQ_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.10)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot, python3-aiohttp, libjs-chart.js")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
