# The test-support targets, defined once by whichever folder needs them
# first: test folders are added in name order and most come before this
# one, so each includes this file instead of waiting for it.
#   quillo_test_support  files, temporary folders, captured output (gtest)
#   quillo_test_rig      the daemon on the harness's virtual hardware, made
#                        by quillo_need_test_rig() where the virtual sound
#                        card is built
include_guard(GLOBAL)

add_library(quillo_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/TestSupport.cpp)
target_include_directories(quillo_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(quillo_test_support PUBLIC gtest)

# A folder the QUILLO_SUBDIRS filter leaves out but the rig needs (the card,
# quilloctl, the harness) is added from here, so that for instance
# -DQUILLO_SUBDIRS='tests/(support|faults)' still builds the fault tests.
function(_quillo_support_pull folder)
  if(NOT "${folder}" MATCHES "^(${QUILLO_SUBDIRS})$" AND EXISTS ${CMAKE_SOURCE_DIR}/${folder}/CMakeLists.txt)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${folder} ${CMAKE_BINARY_DIR}/${folder})
  endif()
endfunction()

# Defines quillo_test_rig when it can be built; test folders check
# `if(TARGET quillo_test_rig)` afterwards.
function(quillo_need_test_rig)
  if(TARGET quillo_test_rig)
    return()
  endif()
  if(NOT TARGET quillo_vcard_conf)
    _quillo_support_pull(tools/vcard)
  endif()
  if(NOT TARGET quillo_vcard_conf)
    return()
  endif()
  _quillo_support_pull(tools/quilloctl)
  _quillo_support_pull(tests/harness)
  add_library(quillo_test_rig STATIC ${CMAKE_SOURCE_DIR}/tests/support/TestRig.cpp)
  target_link_libraries(quillo_test_rig PUBLIC quillo_test_support quillo_harness quillo_vcard_conf)
endfunction()
