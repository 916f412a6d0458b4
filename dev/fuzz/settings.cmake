# libFuzzer target of the audio device (audio.fuzz.settings): settings,
# mixer records, requests, writes, reads, maps and interrupts against one
# unit over the converting test driver, built with clang over the kernel
# objects the netinet fuzzers share (netinet/fuzz/fuzz.cmake, included
# first) and the audio sources; run under ctest for a bounded time with a
# fixed seed from corpus/settings.
if(NOT SORVIK_FUZZ_CXX OR NOT inet_fuzz_objs)
  message(STATUS "audio fuzzer: no clang++ or no shared kernel objects, not built")
  return()
endif()
set(AUDIO_FUZZ_DIR ${CMAKE_SOURCE_DIR}/dev/fuzz)
set(AUDIO_FUZZ_OUT ${CMAKE_BINARY_DIR}/audio-fuzz)
file(MAKE_DIRECTORY ${AUDIO_FUZZ_OUT}/settings.work)
set(audio_fuzz_srcs ${AUDIO_FUZZ_DIR}/audio_settings_fuzz.cpp ${AUDIO_CORE_SOURCES} ${AUDIO_PATHS_SOURCES}
  ${AUCONV_SOURCES})
list(TRANSFORM audio_fuzz_srcs REPLACE "^dev/" "${CMAKE_SOURCE_DIR}/dev/")
file(GLOB AUDIO_FUZZ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dev/*.h ${CMAKE_SOURCE_DIR}/dev/tests/*.h
  ${CMAKE_SOURCE_DIR}/sys/*.h)
set(audio_settings_exe ${AUDIO_FUZZ_OUT}/settings)
add_custom_command(OUTPUT ${audio_settings_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${audio_fuzz_srcs} ${inet_fuzz_objs}
          -Wl,--gc-sections -lgtest -lpthread -o ${audio_settings_exe}
  DEPENDS ${audio_fuzz_srcs} ${inet_fuzz_objs} ${AUDIO_FUZZ_HEADERS}
  COMMENT "Building the audio settings fuzzer"
  VERBATIM)
add_custom_target(audio_fuzz_settings ALL DEPENDS ${audio_settings_exe})
add_test(NAME audio.fuzz.settings
  COMMAND ${audio_settings_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${AUDIO_FUZZ_OUT}/settings.work ${AUDIO_FUZZ_DIR}/corpus/settings)
set_tests_properties(audio.fuzz.settings PROPERTIES LABELS fuzz TIMEOUT 120)
