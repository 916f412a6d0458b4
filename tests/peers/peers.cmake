# The packet filter against independent peers: Linux's socket filter on a
# tap device in a network namespace, and tcpdump's reading of the same
# corpus (tests/peers/bpf_peer_check.py).  The check needs root, tcpdump,
# iproute2 and Debian's scapy, and fails when any is missing.
add_executable(bpf_filter_driver
  ${CMAKE_SOURCE_DIR}/net/bpf_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bpf_filter_driver.cpp)
target_include_directories(bpf_filter_driver PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(bpf_filter_driver PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -Wall -Wextra)
sorvik_sanitize(bpf_filter_driver)
add_test(NAME net.bpf_filter_peers
  COMMAND ${DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bpf_peer_check.py
          --driver $<TARGET_FILE:bpf_filter_driver> --python ${DEBIAN_PYTHON3}
          --dir ${CMAKE_CURRENT_BINARY_DIR}/bpf_filter_peers)
set_tests_properties(net.bpf_filter_peers PROPERTIES LABELS net TIMEOUT 300)

# The capture device on the board: tests/user/bpf_capture.c's records over
# the test image's Ethernet cloner (net/tests/bpf_capture_board_test.cpp),
# read back by tshark and checked against the filter built here.
add_test(NAME net.bpf_capture_board_peers
  COMMAND ${DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bpf_board_check.py
          --run-ktest ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --corpus ${SORVIK_ARM_BINARY_DIR}/tests/user/gen/bpf_corpus.pcap
          --driver $<TARGET_FILE:bpf_filter_driver> --pattern "bpf_capture_peer.*"
          --dir ${CMAKE_CURRENT_BINARY_DIR}/bpf_capture_board_peers)
set_tests_properties(net.bpf_capture_board_peers PROPERTIES LABELS net TIMEOUT 300)

# The capture device on lo0: an IPv4 and an IPv6 datagram looped out
# (net/tests/bpf_loop_board_test.cpp), their null-link records read back by
# tshark with the families, addresses and lengths checked.
add_test(NAME net.bpf_loop_board_peers
  COMMAND ${DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bpf_loop_check.py
          --run-ktest ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --pattern "bpf_loop_peer.*" --dir ${CMAKE_CURRENT_BINARY_DIR}/bpf_loop_board_peers)
set_tests_properties(net.bpf_loop_board_peers PROPERTIES LABELS net TIMEOUT 300)
