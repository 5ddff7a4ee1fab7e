# nrv_add_gtest(<target> SUBSYSTEM <folder> LABEL <unit|bus|root|vm>
#               SOURCES <files...> [LIBS <libs...>] [TIMEOUT <s>] [ONE_PROCESS])
# Builds one GoogleTest binary and registers each of its cases with CTest
# as "<folder>.<Suite>.<Case>" under the given label. The root ones are also
# run in a chroot whose "/" is not a mount point (testsupport/).
# ONE_PROCESS also registers the binary whole, as "<folder>.<target>": its
# cases run one after another in one process, for code that must hold up
# when what an earlier case left in the process (a library's cached
# connection) meets the next.
include(GoogleTest)
find_package(GTest REQUIRED)

function(nrv_add_gtest target)
  if(NOT NRV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ONE_PROCESS" "SUBSYSTEM;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SUBSYSTEM OR NOT T_LABEL)
    message(FATAL_ERROR "nrv_add_gtest(${target}): SUBSYSTEM and LABEL are required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(T_LABEL STREQUAL "root")
    set_property(GLOBAL APPEND PROPERTY NRV_ROOT_TEST_TARGETS ${target})
  endif()
  if(T_ONE_PROCESS)
    add_test(NAME ${T_SUBSYSTEM}.${target} COMMAND ${target})
    set_tests_properties(${T_SUBSYSTEM}.${target} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${T_SUBSYSTEM}."
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
endfunction()
