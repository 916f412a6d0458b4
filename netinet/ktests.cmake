# Registered beside the code; included from tests/ktest/tests.cmake.
# The IPv4 and AppleTalk board suite with the caches modelled: frames
# copied in and out of the test interface, headers at 2 mod 4.
add_test(NAME ktest.inet_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "inet_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.inet_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# TCP's board suite with the caches modelled.
add_test(NAME ktest.tcp_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "tcp_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.tcp_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# TCP's default keepalive timeline, 2 h 10 min of virtual time (about 1.7G
# instructions, run only when named).
add_test(NAME ktest.tcp_board_long
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "tcp_board_long.*" --budget 3G --timeout 110)
set_tests_properties(ktest.tcp_board_long PROPERTIES LABELS ktest TIMEOUT 120)
# The filter's packet description on the board: its 32-bit record layouts,
# and packets at every alignment of their IP header.
add_test(NAME ktest.filter_core_board
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "filter_core_board.*")
set_tests_properties(ktest.filter_core_board PROPERTIES LABELS ktest TIMEOUT 120)
# NAT translation with the whole of NAT on the board: map and rdr rules,
# sessions made by session creation, every checksum recomputed.
add_test(NAME ktest.nat_board
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "nat_board.*")
set_tests_properties(ktest.nat_board PROPERTIES LABELS ktest TIMEOUT 120)
# The IP filter's board case with the caches modelled: enabled on the IPv4
# hooks, UDP over lo0 through them, a fast-routed datagram in fragments.
add_test(NAME ktest.filter_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "filter_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.filter_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# The fragment cache through ipf_check with the caches modelled: a
# datagram's fragments in order, reversed, overlapping and tiny.
add_test(NAME ktest.frag_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "frag_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.frag_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# TCP tracking of state entries on the board with the caches modelled: a
# connection through the window check and new ISNs written into its
# segments, the IP header at every alignment.
add_test(NAME ktest.tcp_state_board
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "tcp_state_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.tcp_state_board PROPERTIES LABELS ktest TIMEOUT 120)
# The state device's records and the 4.1 layouts on the board, where the
# entry is the native 624-byte structure: save record, log body, old rule
# and state entry at odd buffer offsets, with the caches modelled.
add_test(NAME ktest.state_ctl_board
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "state_ctl_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.state_ctl_board PROPERTIES LABELS ktest TIMEOUT 120)
# The state table on the board with the caches modelled: an outbound
# keep-state rule against a default-block inbound policy, replies of TCP,
# UDP and ICMP flows let in, the unsolicited and out-of-window kept out.
add_test(NAME ktest.filter_state_board
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "filter_state_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.filter_state_board PROPERTIES LABELS ktest TIMEOUT 120)
# Hash tables and destination lists on the board: records through the real
# copyin from a page lent to user mode, bucket counts at the edge of the
# 32-bit address space, the keyed MD5 policies against hashlib's choices.
add_test(NAME ktest.filter_lookup_ht_board
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "lookup_ht_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.filter_lookup_ht_board PROPERTIES LABELS ktest TIMEOUT 120)
# Address pools on the board with the caches modelled: the kernel's pool and
# node layouts, the radix tree against a brute-force list, a pool resolved
# by number answering searches.
add_test(NAME ktest.lookup_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "lookup_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.lookup_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
