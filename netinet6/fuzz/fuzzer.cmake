# netinet6_fuzzer(NAME WORLD OBJS WRAPS COMMENT): the libFuzzer target
# NAME (netinet6/fuzz/NAME_fuzz.cpp) over the test world WORLD, the kernel
# objects in the list named by OBJS and the link options in the list named
# by WRAPS, run under ctest from corpus/NAME.
include_guard(GLOBAL)
function(netinet6_fuzzer name world objs wraps comment)
  set(exe ${NETINET_FUZZ_OUT}/${name})
  set(srcs ${CMAKE_SOURCE_DIR}/netinet6/fuzz/${name}_fuzz.cpp ${world})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/netinet6/*.h ${CMAKE_SOURCE_DIR}/netinet6/tests/*.h)
  file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/${name}.work)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${srcs} ${${objs}}
            -Wl,--gc-sections ${${wraps}} -lgtest -lpthread -o ${exe}
    DEPENDS ${srcs} ${${objs}} ${NETINET_FUZZ_HEADERS} ${headers}
    COMMENT "${comment}"
    VERBATIM)
  add_custom_target(netinet6_fuzz_${name} ALL DEPENDS ${exe})
  add_test(NAME netinet6.fuzz.${name}
    COMMAND ${exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${NETINET_FUZZ_OUT}/${name}.work ${CMAKE_SOURCE_DIR}/netinet6/fuzz/corpus/${name})
  set_tests_properties(netinet6.fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
