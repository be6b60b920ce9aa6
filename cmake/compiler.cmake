# Picks Clang 19 before project() enables the languages. A compiler the
# user named (in the environment or on the command line, or kept in an
# existing cache) is left alone.
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  find_program(HOLVO_CLANGXX clang++-19)
  if(HOLVO_CLANGXX)
    set(CMAKE_CXX_COMPILER ${HOLVO_CLANGXX})
  else()
    message(WARNING "clang++-19 not found (scripts/install-deps installs it); using the default C++ compiler")
  endif()
endif()
if(NOT DEFINED CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
  find_program(HOLVO_CLANG clang-19)
  if(HOLVO_CLANG)
    set(CMAKE_C_COMPILER ${HOLVO_CLANG})
  endif()
endif()
