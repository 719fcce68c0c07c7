# Build-time helpers: the big generated message headers compiled once per target, and a quicker linker.

# tolm_precompile_message_headers(TARGETS <target>... [HEADERS <header>...])
# The message headers that Pellix's record and client headers include are several hundred thousand lines once
# expanded, and nearly every source of the named targets reaches them; they are compiled once per target as a
# precompiled header, with any HEADERS given. Targets that do not exist (not built here) are skipped.
function(tolm_precompile_message_headers)
  cmake_parse_arguments(ARG "" "" "TARGETS;HEADERS" ${ARGN})
  if(NOT TOLM_PRECOMPILED_HEADERS)
    return()
  endif()
  # Scanned at configure time; a header is used only while its schema exists, so a removed schema cannot break
  # the build (a list that has grown stale only precompiles less).
  file(GLOB_RECURSE record_headers ${PROJECT_SOURCE_DIR}/pellix/*.h)
  set(headers "")
  foreach(file IN LISTS record_headers)
    file(STRINGS ${file} lines REGEX "^#include \"[A-Za-z0-9_/]+\\.pb\\.h\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([A-Za-z0-9_/]+)\\.pb\\.h\".*" "\\1" schema "${line}")
      if(EXISTS ${PROJECT_SOURCE_DIR}/pellix/proto/${schema}.proto)
        list(APPEND headers "\"${schema}.pb.h\"")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES headers)
  list(SORT headers)
  list(APPEND headers ${ARG_HEADERS})
  foreach(target IN LISTS ARG_TARGETS)
    if(NOT TARGET ${target})
      continue()
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
    # With that much text ahead of every source GCC would stop tracking columns and drop -Wmisleading-indentation.
    target_compile_options(${target} PRIVATE -flarge-source-files)
    if(CMAKE_CXX_COMPILER_LAUNCHER)
      # ccache caches objects built with a precompiled header only when told that its macros and time stamps may
      # be trusted; the setting is given to these calls alone.
      set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
  endforeach()
endfunction()

# tolm_use_fast_linker(): links with lld when the compiler can, which is several times quicker than the default
# linker on the large test programs.
function(tolm_use_fast_linker)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TOLM_HAVE_LLD)
  if(TOLM_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endfunction()

# tolm_quicker_sanitized_code(TARGETS <target>... MATCHING <regex> [LEVEL <-Ox>] [ADDRESS_LEVEL <-Ox>])
# In the sanitizer trees, the sources of the named targets whose paths match are compiled at LEVEL (default -O1; in
# the AddressSanitizer tree at ADDRESS_LEVEL if given): with the sanitizers' instrumentation, -O2 costs nearly twice
# the compile time on the generated message code and on the sources that instantiate a web-socket stream (one of
# those took over ten minutes, longer than the rest of its tree). The checks are the same at any level. With UBSan's
# checks on the web-socket stream, even -O1 takes 392 s of CPU and 3.6 GB for the largest (TLS inside a proxy's
# TLS), against 129 s and 2.9 GB at -O0. The largest generated message source takes 157 s at -O1 and 93 s at -O0
# with AddressSanitizer and UBSan, 57 s and 31 s with ThreadSanitizer.
function(tolm_quicker_sanitized_code)
  cmake_parse_arguments(ARG "" "MATCHING;LEVEL;ADDRESS_LEVEL" "TARGETS" ${ARGN})
  if(TOLM_SANITIZE STREQUAL "")
    return()
  endif()
  set(level -O1)
  if(ARG_LEVEL)
    set(level ${ARG_LEVEL})
  endif()
  if(TOLM_SANITIZE STREQUAL "address" AND ARG_ADDRESS_LEVEL)
    set(level ${ARG_ADDRESS_LEVEL})
  endif()
  foreach(target IN LISTS ARG_TARGETS)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "${ARG_MATCHING}")
    if(sources)
      set_property(SOURCE ${sources} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${level})
    endif()
  endforeach()
endfunction()
