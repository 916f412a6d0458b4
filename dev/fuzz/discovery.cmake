# libFuzzer target of the audio device's attach over mixer descriptions
# from the input (audio.fuzz.discovery), built like the settings fuzzer
# (dev/fuzz/settings.cmake) over the kernel objects the netinet fuzzers
# share; run under ctest for a bounded time with a fixed seed from
# corpus/discovery.
if(NOT SORVIK_FUZZ_CXX OR NOT inet_fuzz_objs)
  message(STATUS "audio discovery fuzzer: no clang++ or no shared kernel objects, not built")
  return()
endif()
set(AUDIO_DISCOVERY_OUT ${CMAKE_BINARY_DIR}/audio-fuzz)
file(MAKE_DIRECTORY ${AUDIO_DISCOVERY_OUT}/discovery.work)
set(audio_discovery_srcs ${CMAKE_SOURCE_DIR}/dev/fuzz/audio_discovery_fuzz.cpp ${AUDIO_CORE_SOURCES}
  ${AUDIO_PATHS_SOURCES} ${AUCONV_SOURCES} dev/tests/audio_test_hw.cpp)
list(TRANSFORM audio_discovery_srcs REPLACE "^dev/" "${CMAKE_SOURCE_DIR}/dev/")
file(GLOB AUDIO_DISCOVERY_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dev/*.h ${CMAKE_SOURCE_DIR}/dev/tests/*.h
  ${CMAKE_SOURCE_DIR}/sys/*.h)
set(audio_discovery_exe ${AUDIO_DISCOVERY_OUT}/discovery)
add_custom_command(OUTPUT ${audio_discovery_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${audio_discovery_srcs} ${inet_fuzz_objs}
          -Wl,--gc-sections -lgtest -lpthread -o ${audio_discovery_exe}
  DEPENDS ${audio_discovery_srcs} ${inet_fuzz_objs} ${AUDIO_DISCOVERY_HEADERS}
  COMMENT "Building the audio discovery fuzzer"
  VERBATIM)
add_custom_target(audio_fuzz_discovery ALL DEPENDS ${audio_discovery_exe})
add_test(NAME audio.fuzz.discovery
  COMMAND ${audio_discovery_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${AUDIO_DISCOVERY_OUT}/discovery.work ${CMAKE_SOURCE_DIR}/dev/fuzz/corpus/discovery)
set_tests_properties(audio.fuzz.discovery PROPERTIES LABELS fuzz TIMEOUT 120)
