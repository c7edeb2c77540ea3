# Installation and Debian packages, built by CPack for amd64 and for the
# board's i386 with the same multilib toolchain the tests use:
#   quillo-eyesound      the daemon (in /usr/sbin), the unit and its options
#                        file (a conffile), with the maintainer scripts
#                        debhelper writes for a daemon (see
#                        packaging/maintscripts.sh) and the group "quillo";
#                        for the mannequin's board only: installing it starts
#                        a root service on the serial ports and /dev/mem;
#   quillo-tools         quilloctl and quillo-wavecheck, for a programmer's or
#                        content author's workstation as much as the board;
#   quillo-wavepack      the sound preparation tool, kept apart so the board's
#                        daemon does not pull in codec libraries;
#   quillo-xcontrol-dev  the control block's header, C library and pkg-config
#                        file: whatever the build installs as component "dev"
#                        (no package when nothing does).
# Every package carries the copyright file, the Debian changelog, its
# manual pages and its lintian overrides (each with its reason). What CPack
# cannot write (Multi-Arch, fixed timestamps, a stripped static library) is
# finished by packaging/finish-deb.sh once CPack is done.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME eyesound)

# Read before this file adds rules of its own to "dev".
get_cmake_property(_quillo_components_so_far COMPONENTS)

# The Debian version, [epoch:]upstream[-revision]: the project's version
# unless a rebuild asks for another (an upgrade test builds a higher one).
set(QUILLO_PACKAGE_VERSION "" CACHE STRING "Debian version of the packages (empty: the project version)")
set(QUILLO_PACKAGE_MAINTAINER "Quillo simulator team <quillo@quillo.example>"
    CACHE STRING "Maintainer field of the packages")
set(_deb_version "${QUILLO_PACKAGE_VERSION}")
if(_deb_version STREQUAL "")
  set(_deb_version ${PROJECT_VERSION})
endif()
set(_deb_upstream "${_deb_version}")
set(_deb_epoch "")
set(_deb_revision "")
if(_deb_upstream MATCHES "^([0-9]+):(.*)$")
  set(_deb_epoch ${CMAKE_MATCH_1})
  set(_deb_upstream ${CMAKE_MATCH_2})
endif()
if(_deb_upstream MATCHES "^(.*)-([A-Za-z0-9.+~]+)$")
  set(_deb_upstream ${CMAKE_MATCH_1})
  set(_deb_revision ${CMAKE_MATCH_2})
endif()
if(NOT _deb_upstream MATCHES "^[0-9][A-Za-z0-9.+~-]*$")
  message(FATAL_ERROR "QUILLO_PACKAGE_VERSION '${_deb_version}' is not a Debian version")
endif()

# An administrator's daemon: /usr/sbin, as Debian keeps its own.
if(TARGET quillo-eyesound)
  install(TARGETS quillo-eyesound RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT eyesound)
endif()
set(QUILLO_PACKAGE_COMPONENTS eyesound)
foreach(_t quilloctl quillo-wavecheck)
  if(TARGET ${_t})
    install(TARGETS ${_t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    if(NOT "tools" IN_LIST QUILLO_PACKAGE_COMPONENTS)
      list(APPEND QUILLO_PACKAGE_COMPONENTS tools)
    endif()
  endif()
endforeach()
if(TARGET quillo-wavepack)
  install(TARGETS quillo-wavepack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT wavepack)
  list(APPEND QUILLO_PACKAGE_COMPONENTS wavepack)
endif()
if("dev" IN_LIST _quillo_components_so_far)
  list(APPEND QUILLO_PACKAGE_COMPONENTS dev)
  if(EXISTS ${CMAKE_SOURCE_DIR}/docs/control-block.md)
    install(FILES ${CMAKE_SOURCE_DIR}/docs/control-block.md
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillo-xcontrol-dev COMPONENT dev)
  endif()
endif()
# The installed system gets the operator's guide, which stands on its own;
# the source tree's README and notes speak of a checkout and its ./run.
set(QUILLO_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillo-eyesound)
install(FILES ${CMAKE_SOURCE_DIR}/docs/operator-guide.md DESTINATION ${QUILLO_DOCDIR} COMPONENT eyesound)

# The unit, the options file and the working directory belong to a system
# package only; a plain `cmake --install --prefix DIR` must not write to /etc.
# The unit goes where Debian 12's debhelper puts units (/lib, not /usr/lib).
option(QUILLO_SYSTEM_FILES "install the systemd unit, /etc/default file and /var/lib folder" OFF)
if(QUILLO_SYSTEM_FILES)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/quillo-eyesound.service DESTINATION /lib/systemd/system
          COMPONENT eyesound)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/quillo-eyesound.default
          DESTINATION /etc/default RENAME quillo-eyesound COMPONENT eyesound)
  install(DIRECTORY DESTINATION /var/lib/quillo-eyesound/QuilloSoundWaves COMPONENT eyesound)
endif()

# The Debian changelog: packaging/changelog, with an entry on top for a
# rebuild under another version, dated QUILLO_PACKAGE_DATE: `./run package`
# gives both architectures the same date, so their packages of one version
# carry the same file.
set(QUILLO_PACKAGE_DATE "" CACHE STRING "date of a rebuild's changelog entry (RFC 2822; empty: now)")
set(_deb_doc ${CMAKE_BINARY_DIR}/debian-doc)
file(MAKE_DIRECTORY ${_deb_doc})
file(READ ${CMAKE_SOURCE_DIR}/packaging/changelog _changelog)
string(REGEX MATCH "^quillo \\(([^)]+)\\)" _ ${_changelog})
set(_changelog_version ${CMAKE_MATCH_1})
if(NOT _changelog_version STREQUAL _deb_version)
  set(_changelog_date "${QUILLO_PACKAGE_DATE}")
  if(_changelog_date STREQUAL "")
    string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  string(PREPEND _changelog
    "quillo (${_deb_version}) unstable; urgency=medium\n\n"
    "  * Rebuilt from the ${_changelog_version} sources as ${_deb_version}.\n\n"
    " -- ${QUILLO_PACKAGE_MAINTAINER}  ${_changelog_date}\n\n")
endif()
# A native version (no revision) names its log changelog.gz.
set(_changelog_name changelog.gz)
if(_deb_revision)
  set(_changelog_name changelog.Debian.gz)
endif()
file(REMOVE ${_deb_doc}/changelog.gz ${_deb_doc}/changelog.Debian.gz)
file(WRITE ${_deb_doc}/changelog "${_changelog}")
execute_process(COMMAND gzip -9nc ${_deb_doc}/changelog OUTPUT_FILE ${_deb_doc}/${_changelog_name}
                RESULT_VARIABLE _gzip_result)
if(NOT _gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_SOURCE_DIR}/packaging/copyright
  ${CMAKE_SOURCE_DIR}/packaging/quillo-eyesound.service ${CMAKE_SOURCE_DIR}/packaging/quillo-eyesound.default
  ${CMAKE_SOURCE_DIR}/packaging/quillo-eyesound.postinst ${CMAKE_SOURCE_DIR}/packaging/quillo-eyesound.postrm
  ${CMAKE_SOURCE_DIR}/packaging/debian-control ${CMAKE_SOURCE_DIR}/packaging/maintscripts.sh
  ${CMAKE_SOURCE_DIR}/docs/operator-guide.md)

foreach(_comp IN LISTS QUILLO_PACKAGE_COMPONENTS)
  string(TOUPPER ${_comp} _COMP)
  set(_pkg quillo-${_comp})
  if(_comp STREQUAL "dev")
    set(_pkg quillo-xcontrol-dev)
  endif()
  set(CPACK_DEBIAN_${_COMP}_PACKAGE_NAME ${_pkg})
  # Every package comes from the one source "quillo".
  set(CPACK_DEBIAN_${_COMP}_PACKAGE_SOURCE quillo)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_deb_doc}/${_changelog_name}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_pkg} COMPONENT ${_comp})
  if(EXISTS ${CMAKE_SOURCE_DIR}/packaging/${_pkg}.lintian-overrides)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/${_pkg}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${_pkg} COMPONENT ${_comp})
  endif()
endforeach()

# Each package's own summary (the first line) and description.
set(CPACK_DEBIAN_EYESOUND_DESCRIPTION "eyes and voice of the patient-simulator mannequin (for its board)
Drives the mannequin's two serial eye units and plays its breathing sounds,
screams and recorded speech through ALSA, following the control block that
the simulator's control process publishes in shared memory.
.
This package is for the mannequin's board only: it enables and starts a
root service that opens /dev/ttyS0, /dev/ttyS1 and /dev/mem. A workstation
wants quillo-tools (and quillo-wavepack) instead.
.
Ships the daemon quillo-eyesound with its systemd service and options file,
and an operator's guide. Control processes belong to the system group
quillo, which the service runs with.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "control-block and wave-directory tools for the mannequin's daemon
quilloctl plays the simulator's control process towards the mannequin's
eye-and-sound daemon: it serves the control block in shared memory, writes
its fields, asks for sounds and shows the block. quillo-wavecheck checks a
wave directory as the daemon loads it.
.
Neither opens any hardware: the tools serve a programmer's or content
author's workstation as well as the mannequin's board.")
set(CPACK_DEBIAN_WAVEPACK_DESCRIPTION "sound preparation tool for the mannequin's eye-and-sound daemon
quillo-wavepack turns recordings (WAV of any kind, AIFF, FLAC, Ogg, MP3)
into the one WAV form the eye-and-sound daemon plays: mono, 24000 Hz,
16-bit PCM with a plain header.
.
It writes the built-in sounds and the speech files of a wave directory,
keeps its speech configuration up to date and checks the result as the
daemon loads it. Packaged apart from the daemon so that the mannequin's
board needs no codec libraries.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "control block interface of the mannequin's eye-and-sound daemon
The header <quillo/xcontrol.h> (C and C++) defines the 76-byte control block
through which a simulator's control process drives the eye-and-sound daemon,
the same bytes on 32- and 64-bit machines.
.
A small static C library (pkg-config: quillo-xcontrol) does what every
control process repeats: create or open the block with the right mode and
group, keep its heartbeat fresh, write eye inputs, request sounds following
the daemon's handshake and build scenario-state sound IDs.")
set(CPACK_DEBIAN_EYESOUND_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_WAVEPACK_PACKAGE_SECTION sound)
# Multi-Arch, which CPack cannot write: finish-deb.sh adds it. A tool of
# any architecture serves; the -dev packages of two architectures live
# side by side (their files lie in per-architecture folders, the rest is
# the same in both).
set(QUILLO_MULTIARCH_tools foreign)
set(QUILLO_MULTIARCH_wavepack foreign)
set(QUILLO_MULTIARCH_dev same)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)

# Maintainer scripts and conffiles as debhelper writes them for a daemon.
if(QUILLO_SYSTEM_FILES)
  find_program(QUILLO_DH_INSTALLSYSTEMD dh_installsystemd)
  if(NOT QUILLO_DH_INSTALLSYSTEMD)
    message(FATAL_ERROR "the daemon's package needs debhelper (apt-get install debhelper)")
  endif()
  set(_maint ${CMAKE_BINARY_DIR}/maintscripts)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/packaging/maintscripts.sh ${CMAKE_SOURCE_DIR}/packaging ${_maint}
                  RESULT_VARIABLE _maint_result OUTPUT_VARIABLE _maint_out ERROR_VARIABLE _maint_out)
  if(NOT _maint_result EQUAL 0)
    message(FATAL_ERROR "debhelper could not write the maintainer scripts:\n${_maint_out}")
  endif()
  file(GLOB _maint_files ${_maint}/DEBIAN/*)
  set(CPACK_DEBIAN_EYESOUND_PACKAGE_CONTROL_EXTRA ${_maint_files})
  # addgroup, called by postinst.
  set(CPACK_DEBIAN_EYESOUND_PACKAGE_DEPENDS adduser)
endif()
# An administrator checks the wave directory and tries the service with
# the tools; a board installs them unless told not to.
if("tools" IN_LIST QUILLO_PACKAGE_COMPONENTS)
  set(CPACK_DEBIAN_EYESOUND_PACKAGE_RECOMMENDS quillo-tools)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QUILLO_PACKAGE_COMPONENTS})
set(CPACK_PACKAGE_NAME quillo-eyesound)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${_deb_upstream})
if(_deb_revision)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${_deb_revision})
endif()
if(_deb_epoch)
  set(CPACK_DEBIAN_PACKAGE_EPOCH ${_deb_epoch})
endif()
set(CPACK_PACKAGE_CONTACT "${QUILLO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Run by CPack on every package it made: Multi-Arch, timestamps, strip.
set(_finish ${CMAKE_BINARY_DIR}/finish-debs.cmake)
set(_finish_lines "")
foreach(_comp IN LISTS QUILLO_PACKAGE_COMPONENTS)
  string(TOUPPER ${_comp} _COMP)
  string(APPEND _finish_lines "set(_multiarch_${CPACK_DEBIAN_${_COMP}_PACKAGE_NAME} \"${QUILLO_MULTIARCH_${_comp}}\")\n")
endforeach()
file(WRITE ${_finish} "${_finish_lines}
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_name \${_deb} NAME)
  string(REGEX REPLACE \"_.*\" \"\" _pkg \${_name})
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/packaging/finish-deb.sh \${_deb} \"\${_multiarch_\${_pkg}}\"
                  RESULT_VARIABLE _r)
  if(NOT _r EQUAL 0)
    message(FATAL_ERROR \"finish-deb.sh failed on \${_deb}\")
  endif()
endforeach()
")
set(CPACK_POST_BUILD_SCRIPTS ${_finish})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
include(CPack)
