# hp_library(<name> [SOURCES ...] [DEPS ...])
# One library target per module. Headers live beside the sources and are
# included from the src/ root ("log/logger.hpp"). A module without sources
# becomes an INTERFACE target.
function(hp_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The header libraries every test is compiled with. Tests share one
# precompiled header, and GCC takes it only where the macro definitions are
# those it was made with.
set(HP_TEST_HEADER_LIBRARIES GTest::gtest GTest::gmock fmt::fmt msgpackc-cxx nlohmann_json::nlohmann_json)

# hp_test(<name> SOURCES ... [DEPS ...] [NETNS] [LABELS ...] [TIMEOUT s])
# A GoogleTest executable registered with CTest. NETNS runs it inside a
# private network namespace with only loopback up, so tests that start
# servers never touch the machine's own interfaces.
function(hp_test name)
  cmake_parse_arguments(ARG "NETNS" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${HP_TEST_HEADER_LIBRARIES} GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM hp_test_support)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(command $<TARGET_FILE:${name}>)
  if(ARG_NETNS)
    set(command ${PROJECT_SOURCE_DIR}/scripts/netns-run ${command})
  endif()
  add_test(NAME ${name} COMMAND ${command})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "HP_BUILD_DIR=${PROJECT_BINARY_DIR};HP_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
