# libFuzzer target of the speaker music device's player, built with clang
# (the host test build uses g++) and run as a CTest test for a bounded time
# with a fixed seed from its seed corpus (corpus/spkr_play, music strings
# written by hand); new inputs go to a work directory in the build tree.
find_program(SORVIK_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT SORVIK_FUZZ_CXX)
  message(STATUS "speaker fuzzer: no clang++, not built")
  return()
endif()
set(SPKR_FUZZ_DIR ${CMAKE_SOURCE_DIR}/dev/isa/fuzz)
set(SPKR_FUZZ_OUT ${CMAKE_BINARY_DIR}/audio-fuzz)
set(SPKR_FUZZ_TIME 20 CACHE STRING "Seconds the speaker fuzzer runs under ctest")
file(MAKE_DIRECTORY ${SPKR_FUZZ_OUT} ${SPKR_FUZZ_OUT}/spkr_play.work)
set(spkr_play_exe ${SPKR_FUZZ_OUT}/spkr_play)
set(spkr_play_srcs ${SPKR_FUZZ_DIR}/spkr_play_fuzz.cpp ${CMAKE_SOURCE_DIR}/dev/isa/spkr_play.cpp)
add_custom_command(OUTPUT ${spkr_play_exe}
  COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
          -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host
          ${spkr_play_srcs} -o ${spkr_play_exe}
  DEPENDS ${spkr_play_srcs} ${CMAKE_SOURCE_DIR}/dev/isa/spkrvar.h ${CMAKE_SOURCE_DIR}/dev/isa/pcppivar.h
  COMMENT "Building the speaker fuzzer spkr_play"
  VERBATIM)
add_custom_target(audio_fuzz_spkr_play ALL DEPENDS ${spkr_play_exe})
add_test(NAME audio.fuzz.spkr_play
  COMMAND ${spkr_play_exe} -max_total_time=${SPKR_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${SPKR_FUZZ_OUT}/spkr_play.work ${SPKR_FUZZ_DIR}/corpus/spkr_play)
set_tests_properties(audio.fuzz.spkr_play PROPERTIES LABELS fuzz TIMEOUT 120)
