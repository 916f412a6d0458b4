# libFuzzer target of the PPP compressors, over the shared kernel objects
# of netinet/fuzz/fuzz.cmake (included first), run as a CTest test for a
# bounded time with a fixed seed from its seed corpus.
#   z_decomp: packets into a Deflate decompressor, compressed and not.
# zlib's files and the compressor are compiled here with zlib's own flags.
if(NOT SORVIK_FUZZ_CXX OR NOT inet_fuzz_objs)
  return()
endif()
find_program(SORVIK_FUZZ_CC NAMES clang-14 clang)
set(NET_FUZZ_OUT ${CMAKE_BINARY_DIR}/net-fuzz)
set(net_zlib_objs)
foreach(src ${SORVIK_ZLIB_SOURCES} ${CMAKE_SOURCE_DIR}/net/ppp-deflate.cpp)
  get_filename_component(base ${src} NAME)
  set(obj ${NET_FUZZ_OUT}/obj/${base}.o)
  if(src MATCHES "\\.c$")
    set(cc ${SORVIK_FUZZ_CC} -O1 -g -w -DZ_SOLO -fsanitize=fuzzer-no-link,address,undefined
        -fno-sanitize-recover=all -ffunction-sections -fdata-sections)
  else()
    set(cc ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -DZ_SOLO -I${SORVIK_ZLIB_DIR})
  endif()
  add_custom_command(OUTPUT ${obj}
    COMMAND ${cc} -c ${src} -o ${obj}
    DEPENDS ${src} ${CMAKE_SOURCE_DIR}/net/ppp-deflate.h ${CMAKE_SOURCE_DIR}/net/ppp-comp.h
    VERBATIM)
  list(APPEND net_zlib_objs ${obj})
endforeach()
file(MAKE_DIRECTORY ${NET_FUZZ_OUT}/obj ${NET_FUZZ_OUT}/z_decomp.work)
set(z_decomp_exe ${NET_FUZZ_OUT}/z_decomp)
add_custom_command(OUTPUT ${z_decomp_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${CMAKE_SOURCE_DIR}/net/fuzz/z_decomp_fuzz.cpp
          ${net_zlib_objs} ${inet_fuzz_objs} -Wl,--gc-sections -lgtest -lpthread -o ${z_decomp_exe}
  DEPENDS ${CMAKE_SOURCE_DIR}/net/fuzz/z_decomp_fuzz.cpp ${net_zlib_objs} ${inet_fuzz_objs}
  COMMENT "Building the Deflate decompression fuzzer"
  VERBATIM)
add_custom_target(net_fuzz_z_decomp ALL DEPENDS ${z_decomp_exe})
add_test(NAME net.fuzz.z_decomp
  COMMAND ${z_decomp_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NET_FUZZ_OUT}/z_decomp.work ${CMAKE_SOURCE_DIR}/net/fuzz/corpus/z_decomp)
set_tests_properties(net.fuzz.z_decomp PROPERTIES LABELS fuzz TIMEOUT 120)
