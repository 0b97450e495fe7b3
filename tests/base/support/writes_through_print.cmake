# cmake -DSOURCE_DIR=<source folder> -P writes_through_print.cmake
# Fails when code under src/ writes to standard output or standard error past the one path
# that hands a Windows console its text as UTF-16 (base/print.h and platform::write_text):
# a direct fmt::print, fwrite, fputs, printf, puts, putchar or iostream write.
cmake_minimum_required(VERSION 3.20)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR must be given")
endif()
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h)
# The console-aware write itself, on each system.
set(allowed src/platform/posix/console_text.cpp src/platform/win/console_text.cpp)
set(pattern
    "(fmt::v?[0-9]*:?:?print|[^_a-z]v?f?printf|fwrite|[^_a-z]f?puts|putc|putchar|std::(cout|cerr|clog|wcout|wcerr))[ \t]*\\(|std::(cout|cerr|clog|wcout|wcerr)[^a-z_]")
set(found)
foreach(source IN LISTS sources)
  if(source IN_LIST allowed)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    # Comments and quoted texts may name these calls.
    string(REGEX REPLACE "\"([^\"\\\\]|\\\\.)*\"" "\"\"" code "${line}")
    string(REGEX REPLACE "//.*$" "" code "${code}")
    if(code MATCHES "${pattern}")
      list(APPEND found "${source}:${number}: ${line}")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" found)
  message(FATAL_ERROR "direct writes to the standard streams (use base::print or "
                      "platform::write_text):\n${found}")
endif()
message(STATUS "every write to the standard streams goes through base::print or platform::write_text")
