# Registered beside the code; included from tests/ktest/tests.cmake.
# cryptodev: the crypto device from a user program with the caches
# modelled, its seeded random requests recomputed with python3-cryptography
# and hashlib (opencrypto/tests/cryptodev_board_check.py), run by Debian's
# python3, which has the cryptography package.
find_program(CRYPTODEV_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME ktest.cryptodev_user_strict_caches
  COMMAND ${CRYPTODEV_PYTHON3} ${CMAKE_SOURCE_DIR}/opencrypto/tests/cryptodev_board_check.py
          --run-ktest ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.cryptodev_user_strict_caches PROPERTIES LABELS ktest TIMEOUT 300)
