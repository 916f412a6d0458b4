# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES
  crypto/md4.cpp
  crypto/md5.cpp
  crypto/sha1.cpp
  crypto/sha2.cpp
  crypto/rmd160.cpp
  crypto/rijndael.cpp
  crypto/rijndael_api.cpp
  crypto/des.cpp
  crypto/blowfish.cpp
  crypto/camellia.cpp
  crypto/arc4.cpp
  crypto/aes_xcbc_mac.cpp
  crypto/gmac.cpp)
list(APPEND KERNEL_MI_SOURCES crypto/nist_ctr_drbg.cpp crypto/chacha_core.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES
  crypto/tests/digest_test.cpp
  crypto/tests/rijndael_test.cpp
  crypto/tests/des_test.cpp
  crypto/tests/cipher_misc_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES crypto/tests/crypto_bench.cpp)
# ---- crypto-xform: CAST-128 and Skipjack.
list(APPEND KERNEL_MI_SOURCES crypto/cast128.cpp crypto/skipjack.cpp)
list(APPEND HOST_ONLY_TESTS
  crypto/tests/digest_vectors_host_test.cpp
  crypto/tests/cipher_vectors_host_test.cpp)
