# Registered beside the code; included from tests/host/tests.cmake.
add_test(NAME crypto.random_compare
  COMMAND ${DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/crypto/tests/crypto_compare.py
          --driver $<TARGET_FILE:crypto_oracle>)
