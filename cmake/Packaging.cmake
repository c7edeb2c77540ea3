# Installation and Debian packages. Two packages, neither with maintainer
# scripts: quillo-eyesound carries the daemon, its two tools, the systemd
# unit and its options file; quillo-wavepack carries the sound preparation
# tool, kept apart so the board's daemon does not pull in codec libraries.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME eyesound)

foreach(_t quillo-eyesound quilloctl quillo-wavecheck)
  if(TARGET ${_t})
    install(TARGETS ${_t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT eyesound)
  endif()
endforeach()
set(QUILLO_PACKAGE_COMPONENTS eyesound)
if(TARGET quillo-wavepack)
  install(TARGETS quillo-wavepack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT wavepack)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillo-wavepack
          COMPONENT wavepack)
  list(APPEND QUILLO_PACKAGE_COMPONENTS wavepack)
endif()
set(QUILLO_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillo-eyesound)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${QUILLO_DOCDIR})
if(EXISTS ${CMAKE_SOURCE_DIR}/docs)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${QUILLO_DOCDIR})
endif()

# The unit, the options file and the working directory belong to a system
# package only; a plain `cmake --install --prefix DIR` must not write to /etc.
option(QUILLO_SYSTEM_FILES "install the systemd unit, /etc/default file and /var/lib folder" OFF)
if(QUILLO_SYSTEM_FILES)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/quillo-eyesound.service DESTINATION lib/systemd/system)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/quillo-eyesound.default
          DESTINATION /etc/default RENAME quillo-eyesound)
  install(DIRECTORY DESTINATION /var/lib/quillo-eyesound/QuilloSoundWaves)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QUILLO_PACKAGE_COMPONENTS})
set(CPACK_DEBIAN_EYESOUND_PACKAGE_NAME quillo-eyesound)
set(CPACK_DEBIAN_WAVEPACK_PACKAGE_NAME quillo-wavepack)
# CPack gives every package the one summary line below; the description
# body says which part this is.
set(CPACK_COMPONENT_WAVEPACK_DESCRIPTION "The sound preparation tool quillo-wavepack. It turns recordings (WAV of any\nkind, AIFF, FLAC, Ogg, MP3) into the one WAV form the eye-and-sound daemon\nplays: mono, 24000 Hz, 16-bit PCM with a plain header.\nWrites the built-in sounds and the speech files of a wave directory, keeps\nits speech configuration up to date and checks the result as the daemon\nloads it.")
set(CPACK_PACKAGE_NAME quillo-eyesound)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quillo simulator team <quillo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "eyes and voice of the patient-simulator mannequin")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Drives the mannequin's two serial eye units and plays its breathing sounds,\nscreams and recorded speech through ALSA, following the control block that\nthe simulator's control process publishes in shared memory. Ships the daemon,\nthe control-process peer quilloctl and the wave directory checker\nquillo-wavecheck.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The options file is the administrator's: upgrades keep their edits.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/default/quillo-eyesound\n")
if(QUILLO_SYSTEM_FILES)
  set(CPACK_DEBIAN_EYESOUND_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
include(CPack)
