# Registered beside the code; included from tests/host/tests.cmake.
# ---- opencrypto: the crypto framework with fake drivers, the uio request
# buffers, and the software driver against python3-cryptography and
# hashlib (opencrypto/tests/cryptosoft_oracle.py, run by the test); the
# compressors are wrapped, so the driver's handling of their results is
# tested whatever compressor is linked; the start-up's allocations and
# thread are wrapped too, to fail on request.
kernel_host_program(opencrypto_host_tests kernel.opencrypto "${HOST_KERNEL_SOURCES}"
  opencrypto/tests/crypto_host_test.cpp
  opencrypto/tests/criov_host_test.cpp
  opencrypto/tests/cryptosoft_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(opencrypto_host_tests PRIVATE
  CRYPTOSOFT_ORACLE="${CMAKE_SOURCE_DIR}/opencrypto/tests/cryptosoft_oracle.py"
  CRYPTOSOFT_PYTHON="${DEBIAN_PYTHON3}")
target_link_options(opencrypto_host_tests PRIVATE
  -Wl,--wrap=_Z14deflate_globalPhjiPS_j -Wl,--wrap=_Z11gzip_globalPhjiPS_j
  -Wl,--wrap=kmem_zalloc -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests opencrypto_host_tests)
# ---- cryptodev: the crypto device through its file operations on a test
# process: the software driver against python3-cryptography, hashlib and
# zlib, and a driver of the test's own that holds requests (pending
# results, poll, close, completions under crypto_mtx, moved sessions);
# kmem_free and pool_put wrapped to find key bytes released uncleared.
kernel_host_program(cryptodev_host_tests kernel.cryptodev "${HOST_KERNEL_SOURCES}"
  ${KERNEL_ZLIB_SOURCES} opencrypto/tests/cryptodev_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(cryptodev_host_tests PRIVATE CRYPTODEV_PYTHON="${DEBIAN_PYTHON3}")
target_link_options(cryptodev_host_tests PRIVATE -Wl,--wrap=kmem_free -Wl,--wrap=pool_put)
add_dependencies(kernel_host_tests cryptodev_host_tests)
