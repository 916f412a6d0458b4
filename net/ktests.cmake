# Registered beside the code; included from tests/ktest/tests.cmake.
# The interface cloners with the caches modelled.
add_test(NAME ktest.ether_user_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ether_user.*"
          --emu-option=--cache --emu-option=strict)
# The routing socket from a user program, as the superuser and as an
# ordinary user: every message it read, decoded by tools/route_decode.py.
add_test(NAME ktest.rtsock_user
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/net/tests/rtsock_board_check.py --run-ktest ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.rtsock_user PROPERTIES LABELS ktest TIMEOUT 240)
# SLIP: compressed TCP across two units on in-kernel lines, the caches
# modelled.
add_test(NAME ktest.slip
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "slip.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.slip PROPERTIES LABELS ktest TIMEOUT 120)
# STRIP: frames across two units on in-kernel lines, the caches modelled.
add_test(NAME ktest.strip
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "strip.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.strip PROPERTIES LABELS ktest TIMEOUT 120)
# GRE: raw GRE both ways, a handed-over socket and an IPv6 path over lo0
# through the kernel's soft interrupts and descriptor thread, the caches
# modelled.
add_test(NAME ktest.gre
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "gre.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.gre PROPERTIES LABELS ktest TIMEOUT 240)
# The bridge: its forwarding matrix over etest members joined by a user
# program, the caches modelled.
add_test(NAME ktest.bridge
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "bridge.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.bridge PROPERTIES LABELS ktest TIMEOUT 180)
# Bridges, a VLAN and aggregations over taps the fixture clones and whose
# cables it holds (or relays between two guest interfaces), the caches
# modelled.
add_test(NAME ktest.l2_taps
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "l2_taps.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.l2_taps PROPERTIES LABELS ktest TIMEOUT 180)
# tun and tap from a user program, as the superuser and as an ordinary
# user, with the caches modelled (tests/user/tuntap_calls.c).
add_test(NAME ktest.tuntap_user_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "user.tuntap_calls"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.tuntap_user_strict_caches PROPERTIES LABELS ktest TIMEOUT 240)
# gif: the cloners from start-up, and an echo request inside IPv4-in-IPv4
# answered back through the tunnel, the caches modelled.
add_test(NAME ktest.gif
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "gif.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.gif PROPERTIES LABELS ktest TIMEOUT 120)
