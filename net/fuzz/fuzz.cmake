# libFuzzer targets of the PPP compressors, built with clang (the host test
# build uses g++) over host doubles of the mbufs and the allocator, and run
# as CTest tests for a bounded time with a fixed seed from their seed corpora
# (made by make_*_corpus.py); new inputs go to work directories in the build
# tree.
#   bsd_decomp: BSD-Compress's receiver on arbitrary packets and round trips
#               through a second sender and receiver.
find_program(SORVIK_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT SORVIK_FUZZ_CXX)
  message(STATUS "net fuzzers: no clang++, not built")
  return()
endif()

set(NET_FUZZ_DIR ${CMAKE_SOURCE_DIR}/net/fuzz)
set(NET_FUZZ_OUT ${CMAKE_BINARY_DIR}/net-fuzz)
set(NET_FUZZ_TIME 20 CACHE STRING "Seconds each net fuzzer runs under ctest")
file(GLOB NET_FUZZ_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/net/*.h ${CMAKE_SOURCE_DIR}/sys/*.h ${CMAKE_SOURCE_DIR}/tests/host/machine/*.h)

function(net_fuzzer name)
  set(exe ${NET_FUZZ_OUT}/${name})
  set(srcs ${NET_FUZZ_DIR}/${name}_fuzz.cpp)
  foreach(s ${ARGN})
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/${s})
  endforeach()
  file(MAKE_DIRECTORY ${NET_FUZZ_OUT}/${name}.work)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
            -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host
            ${srcs} -o ${exe}
    DEPENDS ${srcs} ${NET_FUZZ_HEADERS}
    COMMENT "Building net fuzzer ${name}"
    VERBATIM)
  add_custom_target(net_fuzz_${name} ALL DEPENDS ${exe})
  add_test(NAME net.fuzz.${name}
    COMMAND ${exe} -max_total_time=${NET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${NET_FUZZ_OUT}/${name}.work ${NET_FUZZ_DIR}/corpus/${name})
  set_tests_properties(net.fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

net_fuzzer(bsd_decomp net/bsd-comp.cpp)

# libFuzzer target of header compression over the kernel objects the
# netinet fuzzers build (netinet/fuzz/fuzz.cmake, included first), run as
# a CTest test for a bounded time from corpus/vj (make_vj_corpus.py).
if(NOT SORVIK_FUZZ_CXX OR NOT inet_fuzz_objs)
  message(STATUS "net fuzzers: no clang++ or no netinet fuzzer objects, not built")
  return()
endif()
set(NET_FUZZ_DIR ${CMAKE_SOURCE_DIR}/net/fuzz)
set(NET_FUZZ_OUT ${CMAKE_BINARY_DIR}/net-fuzz)
file(MAKE_DIRECTORY ${NET_FUZZ_OUT}/vj.work)
set(vj_exe ${NET_FUZZ_OUT}/vj)
set(vj_srcs ${NET_FUZZ_DIR}/vj_fuzz.cpp ${CMAKE_SOURCE_DIR}/net/slcompress.cpp)
add_custom_command(OUTPUT ${vj_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${vj_srcs} ${inet_fuzz_objs}
          -Wl,--gc-sections -lgtest -lpthread -o ${vj_exe}
  DEPENDS ${vj_srcs} ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS}
  COMMENT "Building the header compression fuzzer"
  VERBATIM)
add_custom_target(net_fuzz_vj ALL DEPENDS ${vj_exe})
add_test(NAME net.fuzz.vj
  COMMAND ${vj_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NET_FUZZ_OUT}/vj.work ${NET_FUZZ_DIR}/corpus/vj)
set_tests_properties(net.fuzz.vj PROPERTIES LABELS fuzz TIMEOUT 120)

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
