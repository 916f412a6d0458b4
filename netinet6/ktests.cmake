# Registered beside the code; included from tests/ktest/tests.cmake.
# The IPv6 address suite with the caches modelled.
add_test(NAME ktest.in6addr_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "in6addr_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.in6addr_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# The IPv6 sockets over lo0 with the caches modelled.
add_test(NAME ktest.inet6_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "inet6_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.inet6_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# Neighbour discovery's board suite with the caches modelled.
add_test(NAME ktest.nd6_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "nd6_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.nd6_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
