# The fuzz targets of tests/fuzz, in one of two builds of their own:
#   HOLVO_FUZZ           libFuzzer with AddressSanitizer and
#                        UndefinedBehaviorSanitizer (scripts/fuzz);
#   HOLVO_FUZZ_COVERAGE  Clang's source-based coverage, no sanitizers: each
#                        target runs the inputs it is given and writes a
#                        profile (scripts/fuzz --coverage).
# Every library is built with the same flags, so the feedback (or the
# coverage) reaches into the code that the targets drive.
option(HOLVO_FUZZ "Build the libFuzzer targets with ASan and UBSan" OFF)
option(HOLVO_FUZZ_COVERAGE "Build the fuzz targets for a coverage report" OFF)

if(HOLVO_FUZZ AND HOLVO_FUZZ_COVERAGE)
  message(FATAL_ERROR "HOLVO_FUZZ and HOLVO_FUZZ_COVERAGE are separate builds; choose one")
endif()
if((HOLVO_FUZZ OR HOLVO_FUZZ_COVERAGE) AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need Clang (clang++-19 and libfuzzer-19-dev)")
endif()

if(HOLVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(HOLVO_FUZZ_COVERAGE)
  add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
  add_link_options(-fprofile-instr-generate)
endif()
