# The Debian package: `cpack --preset package` after building the package preset writes
# zeq_<version>-<revision>_<arch>.deb and its debug symbols, zeq-dbgsym_<version>-<revision>_<arch>.ddeb,
# into build/package. The library dependencies come from dpkg-shlibdeps;
# the rest from what the tools run: the timing report is Python 3.10 or later, draws its plots
# with gnuplot, the web view serves with aiohttp, draws with Chart.js and writes its metrics with
# the Prometheus client, and the dissector runs inside tshark or Wireshark.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeq)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ECOA protection domain zeq of the assembly FlimFlamFlum")
# CPack puts the summary first and indents each line below it; Debian wants them within 80
# columns.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
zeq is the protection domain (PD) executable of the ECOA assembly
FlimFlamFlum: one process of real-time POSIX threads, one-shot timers and UDP
sockets on the local host, run by its systemd unit (not enabled on
installation).

Beside it: the peers pf_manager (a PF manager for the PD's ELI link) and
zeq_monitor (the listener of its monitoring lines), zeq_timing_report (tick
schedule and delayed-event lateness of a run), the live web view zeq_web, and
an ELI dissector for Wireshark and tshark.")

# The package's version and its maintainer's address default to those of the newest entry of
# the Debian changelog, which is shipped with the package: its version is the project's,
# followed by the package's revision.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^zeq \\(([^()-]+)-([^()-]+)\\) ")
  message(FATAL_ERROR "deploy/debian/changelog does not begin with an entry 'zeq (VERSION-REVISION) ...'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "the newest entry of deploy/debian/changelog is for ${CMAKE_MATCH_1}, the project is at "
                      "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog changelog_signer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" changelog_signer "${changelog_signer}")
set(ZEQ_PACKAGE_MAINTAINER "${changelog_signer}" CACHE STRING
    "The package's Maintainer field (NAME <ADDRESS>)")
set(CPACK_PACKAGE_CONTACT ${ZEQ_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.10)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot, python3-aiohttp, libjs-chart.js, python3-prometheus-client")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The executables go stripped, their debug information beside them in zeq-dbgsym (a .ddeb), by
# build ID below /usr/lib/debug/.build-id, where gdb and debuginfod look. CPack splits only what
# is not stripped yet, so it does the stripping itself.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_STRIP_FILES FALSE)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/dbgsym.cmake)
# The Debian files (copyright, changelog, lintian's overrides) are installed into the package
# only, not by a plain `cmake --install`.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
include(CPack)
