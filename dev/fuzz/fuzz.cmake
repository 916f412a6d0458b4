# libFuzzer target of the audio format converters, built with clang (the
# host test build uses g++) and run as a CTest test for a bounded time
# with a fixed seed from its seed corpus.
#   converters: converter selection and encoding sets over random format
#          tables, and random chains of the conversion filters pulled
#          through rings of random sizes (dev/fuzz/converters_fuzz.cpp;
#          corpus/converters, written by make_converters_corpus.py).
find_program(SORVIK_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT SORVIK_FUZZ_CXX)
  message(STATUS "audio fuzzers: no clang++, not built")
  return()
endif()

set(AUDIO_FUZZ_DIR ${CMAKE_SOURCE_DIR}/dev/fuzz)
set(AUDIO_FUZZ_OUT ${CMAKE_BINARY_DIR}/audio-fuzz)
set(AUDIO_FUZZ_TIME 20 CACHE STRING "Seconds each audio fuzzer runs under ctest")
file(MAKE_DIRECTORY ${AUDIO_FUZZ_OUT} ${AUDIO_FUZZ_OUT}/converters.work)
file(GLOB AUDIO_FUZZ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dev/*.h ${CMAKE_SOURCE_DIR}/sys/*.h)

set(converters_exe ${AUDIO_FUZZ_OUT}/converters)
set(converters_srcs ${AUDIO_FUZZ_DIR}/converters_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/dev/auconv.cpp ${CMAKE_SOURCE_DIR}/dev/aurateconv.cpp ${CMAKE_SOURCE_DIR}/dev/mulaw.cpp)
add_custom_command(OUTPUT ${converters_exe}
  COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
          -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host
          ${converters_srcs} -o ${converters_exe}
  DEPENDS ${converters_srcs} ${AUDIO_FUZZ_HEADERS}
  COMMENT "Building audio fuzzer converters"
  VERBATIM)
add_custom_target(audio_fuzz_converters ALL DEPENDS ${converters_exe})
add_test(NAME audio.fuzz.converters
  COMMAND ${converters_exe} -max_total_time=${AUDIO_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${AUDIO_FUZZ_OUT}/converters.work ${AUDIO_FUZZ_DIR}/corpus/converters)
set_tests_properties(audio.fuzz.converters PROPERTIES LABELS fuzz TIMEOUT 120)
