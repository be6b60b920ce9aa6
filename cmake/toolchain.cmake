# What the chosen compiler needs beside the sources.

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Crash reports name frames through libbacktrace, which Debian ships only
  # inside GCC: its header sits in GCC's private include folder. -idirafter
  # keeps that folder behind every other, so none of GCC's own intrinsics
  # headers shadow Clang's.
  find_program(HOLVO_GCC gcc)
  if(HOLVO_GCC)
    execute_process(COMMAND ${HOLVO_GCC} -print-file-name=include
                    OUTPUT_VARIABLE HOLVO_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT HOLVO_GCC_INCLUDE OR NOT EXISTS "${HOLVO_GCC_INCLUDE}/backtrace.h")
    message(FATAL_ERROR "backtrace.h not found in GCC's include folder (${HOLVO_GCC_INCLUDE}); install build-essential")
  endif()
  add_compile_options("SHELL:-idirafter ${HOLVO_GCC_INCLUDE}")

  # lld links the test binaries several times faster than ld.bfd.
  find_program(HOLVO_LLD ld.lld-19)
  if(HOLVO_LLD)
    add_link_options(-fuse-ld=lld-19)
  endif()
endif()
