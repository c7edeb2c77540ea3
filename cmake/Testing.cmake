# GoogleTest is built from Debian's source package in every configuration,
# so the i386 and sanitizer builds get a gtest compiled with their own flags.
if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# quillo_add_gtest(NAME SOURCES... [LIBS libs...] [LABELS labels...] [TIMEOUT s])
# One test executable registered as one CTest test.
function(quillo_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${A_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} gtest gmock gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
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
