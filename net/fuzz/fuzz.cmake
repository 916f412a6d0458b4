# libFuzzer targets of the serial-line and PPP code, built with clang (the
# host test build uses g++) and run as CTest tests for a bounded time with a
# fixed seed from their seed corpora (made by make_*_corpus.py); new inputs
# go to work directories in the build tree.
#   bsd_decomp: BSD-Compress's receiver on arbitrary packets and round trips
#               through a second sender and receiver (host doubles only);
#   vj:         header compression, mbuf counts back to their start;
#   z_decomp:   packets into a Deflate decompressor, compressed and not;
#   ppp_async:  serial-line bytes through the "ppp" discipline into a unit
#               with VJ and either decompressor, mbuf counts back to their
#               start;
#   slip:       line bytes, packets and clock steps through the "slip"
#               discipline, mbuf counts back to their start;
#   pppoe:      discovery and session frames, timers and the engine's frames
#               on one PPPoE interface, mbuf counts back to their start;
#   strip:      line bytes, packets, clock steps and bodies for the
#               byte-stuffing code through the "strip" discipline, mbuf
#               counts back to their start.
#   gre:        tunnel datagrams, output packets and configuration commands
#               on one GRE interface over lo0, mbuf counts back to their
#               start.
#   bridge:     frames in and out of three bridge members, driver-specific
#               requests and clock steps, mbufs and address entries back and
#               no member left behind.
#   lacp:       slow-protocol and data frames, media, flags, port changes and
#               clock steps on an aggregation of two ports, mbuf counts back
#               to their start.
#   tuntap:     writes, reads, output, requests and queued frames on a tun
#               and a tap unit, mbuf counts back to their start.
#   encap:      tunnel packets into the encapsulation table with gif and stf
#               registered, their outputs and reconfigurations, mbuf counts
#               back to their start.
#
# net_fuzzer(NAME [HOST] [ZLIB] SOURCES...): NAME_fuzz.cpp with SOURCES
# (relative to the tree).  HOST builds over the host doubles of the mbufs and
# the allocator alone; otherwise the target links the kernel objects of
# netinet/fuzz/fuzz.cmake (included first), and a source already among them
# is not compiled twice.  ZLIB adds zlib's files, compiled with its own
# flags, and compiles SOURCES with zlib's headers.
if(NOT SORVIK_FUZZ_CXX)
  message(STATUS "net fuzzers: no clang++, not built")
  return()
endif()
find_program(SORVIK_FUZZ_CC NAMES clang-14 clang)

set(NET_FUZZ_DIR ${CMAKE_SOURCE_DIR}/net/fuzz)
set(NET_FUZZ_OUT ${CMAKE_BINARY_DIR}/net-fuzz)
file(MAKE_DIRECTORY ${NET_FUZZ_OUT}/obj)

function(net_fuzzer name)
  cmake_parse_arguments(F "HOST;ZLIB" "" "" ${ARGN})
  set(exe ${NET_FUZZ_OUT}/${name})
  set(main ${NET_FUZZ_DIR}/${name}_fuzz.cpp)
  file(MAKE_DIRECTORY ${NET_FUZZ_OUT}/${name}.work)
  set(srcs)
  foreach(s ${F_UNPARSED_ARGUMENTS})
    if(F_HOST OR NOT "${CMAKE_SOURCE_DIR}/${s}" IN_LIST inet_fuzz_kernel)
      list(APPEND srcs ${CMAKE_SOURCE_DIR}/${s})
    endif()
  endforeach()
  if(F_HOST)
    set(cmd ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
        -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host ${main} ${srcs})
    set(deps ${main} ${srcs} ${NETINET_FUZZ_HEADERS})
  else()
    if(NOT inet_fuzz_objs)
      message(STATUS "net fuzzer ${name}: no netinet fuzzer objects, not built")
      return()
    endif()
    set(objs)
    set(zflags)
    if(F_ZLIB)
      set(zflags -DZ_SOLO -I${SORVIK_ZLIB_DIR})
      foreach(src ${SORVIK_ZLIB_SOURCES})
        get_filename_component(base ${src} NAME)
        set(obj ${NET_FUZZ_OUT}/obj/zlib_${base}.o)
        if(NOT TARGET net_fuzz_zlib_${base})
          add_custom_command(OUTPUT ${obj}
            COMMAND ${SORVIK_FUZZ_CC} -O1 -g -w -DZ_SOLO -fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=all -ffunction-sections -fdata-sections -c ${src} -o ${obj}
            DEPENDS ${src} VERBATIM)
          add_custom_target(net_fuzz_zlib_${base} DEPENDS ${obj})
        endif()
        list(APPEND objs ${obj})
      endforeach()
    endif()
    set(cmd ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} ${zflags} -fsanitize=fuzzer ${main} ${srcs} ${objs}
        ${inet_fuzz_objs} -Wl,--gc-sections -lgtest -lpthread)
    set(deps ${main} ${srcs} ${objs} ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS})
  endif()
  add_custom_command(OUTPUT ${exe}
    COMMAND ${cmd} -o ${exe}
    DEPENDS ${deps}
    COMMENT "Building net fuzzer ${name}"
    VERBATIM)
  add_custom_target(net_fuzz_${name} ALL DEPENDS ${exe})
  add_test(NAME net.fuzz.${name}
    COMMAND ${exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${NET_FUZZ_OUT}/${name}.work ${NET_FUZZ_DIR}/corpus/${name})
  set_tests_properties(net.fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

net_fuzzer(bsd_decomp HOST net/bsd-comp.cpp)
net_fuzzer(vj net/slcompress.cpp)
net_fuzzer(z_decomp ZLIB net/ppp-deflate.cpp)
net_fuzzer(ppp_async ZLIB net/ppp-deflate.cpp kern/tests/tty_test_support.cpp)
net_fuzzer(slip net/slcompress.cpp net/if_sl.cpp kern/tests/tty_test_support.cpp)
net_fuzzer(pppoe net/if_pppoe.cpp net/tests/pppoe_engine_doubles.cpp)
# vlan: frames both ways, requests, modes, groups and a departing parent on
# two VLANs over a software- and a hardware-tagging parent; the parents'
# counts, modes and groups and the mbuf counts back to their start.
net_fuzzer(vlan net/if_vlan.cpp)
net_fuzzer(strip net/slcompress.cpp net/if_strip.cpp kern/tests/tty_test_support.cpp)
net_fuzzer(gre net/if_gre.cpp)
net_fuzzer(bridge)
net_fuzzer(lacp)
net_fuzzer(tuntap)
net_fuzzer(encap)
