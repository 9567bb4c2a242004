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

# hp_reuse_precompiled_header(<directory>...)
# Every library and program defined in the directories, or below them,
# compiles with hp_precompiled's header. The header holds Asio, whose compiled
# part, referred to by every unit that includes it, is in hp_utils: each of
# them links hp_utils.
function(hp_reuse_precompiled_header)
  foreach(directory ${ARGN})
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        target_precompile_headers(${target} REUSE_FROM hp_precompiled)
        if(NOT target STREQUAL "hp_utils")
          target_link_libraries(${target} PRIVATE hp_utils)
        endif()
      endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    if(subdirectories)
      hp_reuse_precompiled_header(${subdirectories})
    endif()
  endforeach()
endfunction()

# The header libraries every test is compiled with. Where tests share a
# precompiled header (the ASan build), GCC takes it only where the macro
# definitions are those it was made with.
set(HP_TEST_HEADER_LIBRARIES Boost::headers GTest::gtest GTest::gmock fmt::fmt msgpackc-cxx nlohmann_json::nlohmann_json)

# A test program, to which hp_test(... PROGRAM name ...) adds sources. Its
# sources are compiled together in units of BATCH sources (16 unless given).
function(hp_test_program name)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  add_executable(${name})
  # hp_utils holds the compiled part of Asio, which most tests and the
  # precompiled header include.
  target_link_libraries(${name} PRIVATE ${HP_TEST_HEADER_LIBRARIES} hp_test_main hp_utils)
  if(NOT HP_UNITY_BUILD)
    target_precompile_headers(${name} REUSE_FROM hp_test_support)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_BATCH)
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
  endif()
endfunction()

# hp_test(<name> SOURCES ... [PROGRAM <program>] [DEPS ...] [NETNS] [EACH] [LABELS ...] [TIMEOUT s])
# A CTest test running the GoogleTest tests defined in SOURCES; with EACH, a
# CTest test per GoogleTest test (<name>.<test>), so that the long ones run
# side by side. The sources
# are compiled into PROGRAM (by default a program of the test's own name);
# tests that share a program are compiled together (in units of up to 16
# sources, outside the ASan build), which takes a fraction of the time of
# compiling each alone,
# and each runs only its own sources' tests
# (tests/support/test_main.cpp). NETNS runs it inside a private network
# namespace with only loopback up, so tests that start servers never touch
# the machine's own interfaces.
function(hp_test name)
  cmake_parse_arguments(ARG "NETNS;EACH" "TIMEOUT;PROGRAM" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_PROGRAM)
    set(ARG_PROGRAM ${name})
  endif()
  if(NOT TARGET ${ARG_PROGRAM})
    hp_test_program(${ARG_PROGRAM})
  endif()
  target_sources(${ARG_PROGRAM} PRIVATE ${ARG_SOURCES})
  target_link_libraries(${ARG_PROGRAM} PRIVATE ${ARG_DEPS})
  set(command $<TARGET_FILE:${ARG_PROGRAM}>)
  if(ARG_NETNS)
    set(command ${PROJECT_SOURCE_DIR}/scripts/netns-run ${command})
  endif()
  set(names)
  set(commands)
  if(ARG_EACH)
    foreach(source ${ARG_SOURCES})
      # A test added or renamed configures again.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
      file(STRINGS ${source} defined REGEX "^TEST(_F)?\\([A-Za-z0-9_]+, *[A-Za-z0-9_]+\\)")
      foreach(line ${defined})
        string(REGEX REPLACE "^TEST(_F)?\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\).*" "\\2;\\3" test "${line}")
        list(GET test 0 suite)
        list(GET test 1 case)
        list(APPEND names ${name}.${case})
        list(APPEND commands "--test=${suite}.${case}")
      endforeach()
    endforeach()
    if(NOT names)
      message(FATAL_ERROR "hp_test(${name} EACH): no TEST or TEST_F found in ${ARG_SOURCES}")
    endif()
  else()
    set(arguments)
    foreach(source ${ARG_SOURCES})
      file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      list(APPEND arguments --source=${source})
    endforeach()
    set(names ${name})
    list(JOIN arguments "|" commands)  # one entry of the list zipped with the names below
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  foreach(test arguments IN ZIP_LISTS names commands)
    string(REPLACE "|" ";" arguments "${arguments}")
    add_test(NAME ${test} COMMAND ${command} ${arguments})
    # CTest starts the costliest tests first; before it has timings of its
    # own (a fresh build), the time limit stands for the cost.
    set_tests_properties(${test} PROPERTIES
      ENVIRONMENT "HP_BUILD_DIR=${PROJECT_BINARY_DIR};HP_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT})
    if(ARG_LABELS)
      set_tests_properties(${test} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
  endforeach()
endfunction()
