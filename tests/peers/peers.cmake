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
