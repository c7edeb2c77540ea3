# GoogleTest is built from Debian's source package in every configuration,
# so the i386 and sanitizer builds get a gtest compiled with their own flags.
if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# The label "i386" marks what a 32-bit build can break: the records shared
# with other processes and their sizes (ipc, the control block and its
# library, quilloctl, the C example), 32-bit time and size arithmetic
# (foundation, containers), file offsets and sizes (WAV files and claims of
# 2 GB, the wave tool), the ALSA calls whose frame counts are longs (the
# sound device on the virtual card and the card itself), the audio switch's
# page in /dev/mem, and the daemon end to end (eyes, sound). Where the i386
# build runs under qemu-i386, `./run test` runs only these; natively, and
# with `ctest --test-dir build/i386`, every test runs. The tests left out
# there exercise the same code paths at process level (faults, the
# handshake, recovery, the demo, the soak) and run in native and sanitize.
set(QUILLO_I386_TESTS
  ipc_test control_lib_test control_example_test quilloctl_test
  foundation_runtime_test
  containers_array_test containers_sorted_array_test containers_vector_test containers_sorted_vector_test
  containers_unique_id_test containers_resource_test containers_queue_test containers_list_test
  sound_data_test faults_files_test wavepack_test
  sound_device_test vcard_test sound_output_test
  driver_unit_test driver_e2e_test sound_e2e_test interleave_test)

# The test programs that take longest (seconds, roughly, in the sanitize
# build): CTest starts them first, so that a parallel run does not end on
# one of them alone. Later runs of a tree use the times CTest measured.
set(QUILLO_TEST_COSTS
  soak_test=120 faults_card_test=80 sound_e2e_test=70 faults_control_test=55 faults_files_test=50
  wavepack_test=45 sound_handshake_test=37 driver_e2e_test=36 sound_recovery_test=32 control_lib_test=29
  faults_eye_test=25 interleave_test=20)

# quillo_add_gtest(NAME SOURCES... [LIBS libs...] [LABELS labels...] [TIMEOUT s])
# One test executable registered as one CTest test.
function(quillo_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(name IN_LIST QUILLO_I386_TESTS)
    list(APPEND A_LABELS i386)
  endif()
  add_executable(${name} ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} gtest gmock gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  foreach(_cost IN LISTS QUILLO_TEST_COSTS)
    if(_cost MATCHES "^${name}=([0-9]+)$")
      set_tests_properties(${name} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(A_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
  if(QUILLO_TSAN)
    # The playback thread and threads started without keeping their id are
    # joinable by design and never joined.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1")
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
