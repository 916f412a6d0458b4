# libFuzzer target of the sequencer, over the shared kernel objects of
# netinet/fuzz/fuzz.cmake (included first), run as a CTest test for a
# bounded time with a fixed seed from its seed corpus.
#   sequencer: event streams, requests, virtual time, port input and reads
#              through the sequencer over the MIDI device and fake ports
#              (corpus/sequencer, written by make_sequencer_corpus.py).
if(NOT SORVIK_FUZZ_CXX OR NOT inet_fuzz_objs)
  return()
endif()
set(seq_fuzz_exe ${NETINET_FUZZ_OUT}/sequencer)
set(seq_fuzz_srcs
  ${CMAKE_SOURCE_DIR}/dev/fuzz/sequencer_fuzz.cpp ${CMAKE_SOURCE_DIR}/dev/sequencer.cpp ${CMAKE_SOURCE_DIR}/dev/midi.cpp
  ${CMAKE_SOURCE_DIR}/dev/midi_fst.cpp ${CMAKE_SOURCE_DIR}/dev/audio_standin.cpp
  ${CMAKE_SOURCE_DIR}/dev/audio_double.cpp ${CMAKE_SOURCE_DIR}/dev/audio_if.cpp ${CMAKE_SOURCE_DIR}/vfs/vfs_bio.cpp
  ${CMAKE_SOURCE_DIR}/vfs/tests/wired_km_host.cpp ${CMAKE_SOURCE_DIR}/vfs/tests/ramblk.cpp
  ${CMAKE_SOURCE_DIR}/vfs/tests/spec_env_host.cpp)
file(GLOB seq_fuzz_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dev/*.h)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/sequencer.work)
add_custom_command(OUTPUT ${seq_fuzz_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${seq_fuzz_srcs} ${inet_fuzz_objs}
          -Wl,--gc-sections -Wl,--wrap=microuptime -lgtest -lpthread -o ${seq_fuzz_exe}
  DEPENDS ${seq_fuzz_srcs} ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS} ${seq_fuzz_headers}
  COMMENT "Building the sequencer fuzzer"
  VERBATIM)
add_custom_target(midi_fuzz_sequencer ALL DEPENDS ${seq_fuzz_exe})
add_test(NAME midi.fuzz.sequencer
  COMMAND ${seq_fuzz_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/sequencer.work ${CMAKE_SOURCE_DIR}/dev/fuzz/corpus/sequencer)
set_tests_properties(midi.fuzz.sequencer PROPERTIES LABELS fuzz TIMEOUT 120)
