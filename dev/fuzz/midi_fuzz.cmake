# libFuzzer target of the MIDI device's parser (midi.fuzz.parser), built
# with clang as the netinet fuzzers are and run under ctest for a bounded
# time with a fixed seed from corpus/midi_parser.
find_program(MIDI_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT MIDI_FUZZ_CXX)
  message(STATUS "midi fuzzer: no clang++, not built")
  return()
endif()
set(MIDI_FUZZ_DIR ${CMAKE_SOURCE_DIR}/dev/fuzz)
set(MIDI_FUZZ_OUT ${CMAKE_BINARY_DIR}/midi-fuzz)
set(MIDI_FUZZ_TIME 20 CACHE STRING "Seconds the MIDI fuzzer runs under ctest")
file(MAKE_DIRECTORY ${MIDI_FUZZ_OUT}/parser.work)
set(midi_parser_exe ${MIDI_FUZZ_OUT}/parser)
set(midi_parser_srcs ${MIDI_FUZZ_DIR}/midi_parser_fuzz.cpp ${CMAKE_SOURCE_DIR}/dev/midi_fst.cpp)
add_custom_command(OUTPUT ${midi_parser_exe}
  COMMAND ${MIDI_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
          -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host
          ${midi_parser_srcs} -o ${midi_parser_exe}
  DEPENDS ${midi_parser_srcs} ${CMAKE_SOURCE_DIR}/dev/midivar.h ${CMAKE_SOURCE_DIR}/dev/midi_if.h
  COMMENT "Building the MIDI parser fuzzer"
  VERBATIM)
add_custom_target(midi_fuzz_parser ALL DEPENDS ${midi_parser_exe})
add_test(NAME midi.fuzz.parser
  COMMAND ${midi_parser_exe} -max_total_time=${MIDI_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${MIDI_FUZZ_OUT}/parser.work ${MIDI_FUZZ_DIR}/corpus/midi_parser)
set_tests_properties(midi.fuzz.parser PROPERTIES LABELS fuzz TIMEOUT 120)
