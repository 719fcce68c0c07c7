# Shared helpers for the project's CMake files.

# tolm_library(NAME DIR <dir>... [EXCLUDE <regex>] [LIBS ...])
# One static library from every .cpp under the DIRs (but those whose path matches EXCLUDE), test sources excluded.
# Headers are included from the repo root.
function(tolm_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DIR;LIBS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_DIR)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/tests/")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)  # header-only, or not written yet
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# tolm_tests(NAME DIR <dir> LABEL <label> [EXCLUDE <regex>] [LIBS ...])
# One test executable from every *_test.cpp under DIR (but those whose path matches EXCLUDE), registered with
# CTest under LABEL.
function(tolm_tests name)
  cmake_parse_arguments(ARG "" "DIR;LABEL;EXCLUDE" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tolm_strict_checks GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()

# tolm_bench(NAME LIBS ...): a Google Benchmark program from bench/NAME.cpp.
function(tolm_bench name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main)
endfunction()

# tolm_embed_files(TARGET DIR <dir> GLOB <pattern> HEADER <include path> FUNCTION <qualified name> OUTPUT <file>)
# Compiles every file of DIR matching GLOB into TARGET, generated at build time; FUNCTION (declared in HEADER as
# `std::span<const base::EmbeddedFile> FUNCTION()`) returns them in ascending name order.
function(tolm_embed_files target)
  cmake_parse_arguments(ARG "" "DIR;GLOB;HEADER;FUNCTION;OUTPUT" "" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS "${ARG_DIR}/${ARG_GLOB}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIR} -DGLOB=${ARG_GLOB} -DHEADER=${ARG_HEADER} -DFUNCTION=${ARG_FUNCTION}
            -DOUTPUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${ARG_DIR}/${ARG_GLOB}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# tolm_check_duplicate_symbols(): a test that fails when one of the project's static libraries holds two objects
# with a strong definition of the same symbol (scripts/check-duplicate-symbols). Call it once, after every
# add_subdirectory. The sanitizer trees build only the threaded test programs, so not every library, and their
# flags change no definition: the check runs in the full tree alone.
function(tolm_check_duplicate_symbols)
  if(NOT TOLM_SANITIZE STREQUAL "")
    return()
  endif()
  set(libraries "")
  tolm_project_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND libraries "$<TARGET_FILE:${t}>")
    endif()
  endforeach()
  add_test(NAME NoSymbolIsDefinedTwiceInOneLibrary
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-duplicate-symbols ${libraries})
  set_tests_properties(NoSymbolIsDefinedTwiceInOneLibrary PROPERTIES LABELS unit)
endfunction()

# tolm_project_targets(OUT): every target that the project's directories define, into OUT.
function(tolm_project_targets out)
  set(all "")
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# tolm_check_test_programs(): the configure fails when a test program (a program named *_tests, or one that links
# GoogleTest) does not link tolm_strict_checks, without which a programming error in it is only logged and its test
# can pass. Call it once, after every add_subdirectory.
function(tolm_check_test_programs)
  tolm_project_targets(targets)
  set(lax "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT libs)
      set(libs "")
    endif()
    string(FIND "${libs}" "GTest::" gtest_at)
    if(NOT t MATCHES "_tests$" AND gtest_at EQUAL -1)
      continue()
    endif()
    if(NOT "tolm_strict_checks" IN_LIST libs)
      list(APPEND lax ${t})
    endif()
  endforeach()
  if(lax)
    list(JOIN lax ", " lax)
    message(FATAL_ERROR "test programs that do not link tolm_strict_checks (see base/programming_error.h): ${lax}")
  endif()
endfunction()
