# Registered beside the code; included from cmake/kernel-sources.cmake.
# ---- crypto-xform: the compression transform over zlib (cmake/zlib.cmake).
# KERNEL_ZLIB_SOURCES: opencrypto/deflate.cpp and zlib's files, relative to
# the source tree.  The kernel images compile them with the other kernel
# sources; on the host they stay out of the shared sources (the fuzzers
# compile those in one command, which cannot give zlib its flags), and
# the programs that need them list them (tests/host/tests.cmake).
include(${CMAKE_SOURCE_DIR}/cmake/zlib.cmake)
list(APPEND KERNEL_ZLIB_SOURCES opencrypto/deflate.cpp)
foreach(zlib_src IN LISTS SORVIK_ZLIB_SOURCES)
  file(RELATIVE_PATH zlib_rel ${CMAKE_SOURCE_DIR} ${zlib_src})
  list(APPEND KERNEL_ZLIB_SOURCES ${zlib_rel})
endforeach()
if(SORVIK_ARM)
  list(APPEND KERNEL_MI_SOURCES ${KERNEL_ZLIB_SOURCES})
  # The transform on the board, over the kernel's allocator (suite deflate).
  list(APPEND KERNEL_TARGET_TEST_SOURCES opencrypto/tests/deflate_board_test.cpp)
endif()
# zlib's own code is a dependency: built as it is, quietly, and never
# failed by the project's -Werror.
set_source_files_properties(${SORVIK_ZLIB_SOURCES} PROPERTIES
  COMPILE_DEFINITIONS Z_SOLO COMPILE_OPTIONS "-w;-Wno-error")
set_source_files_properties(${CMAKE_SOURCE_DIR}/opencrypto/deflate.cpp PROPERTIES
  COMPILE_DEFINITIONS Z_SOLO INCLUDE_DIRECTORIES ${SORVIK_ZLIB_DIR})
# ---- opencrypto: the crypto framework (drivers, sessions, the request
# queues, "cryptoret"), its uio buffers, and the software driver with the
# transform tables.
list(APPEND KERNEL_MI_SOURCES
  opencrypto/crypto.cpp
  opencrypto/criov.cpp
  opencrypto/cryptosoft.cpp
  opencrypto/cryptosoft_xform.cpp)
# A request through the software driver completing through "cryptoret",
# and a driver that answers ERESTART (suite opencrypto).
list(APPEND KERNEL_TARGET_TEST_SOURCES opencrypto/tests/crypto_board_test.cpp)
# ---- cryptodev: the crypto device (/dev/crypto, major 160), its current
# and old request forms.
list(APPEND KERNEL_MI_SOURCES opencrypto/cryptodev.cpp opencrypto/ocryptodev.cpp)
# The device from a user program on the board (tests/user/cryptodev_calls.c).
list(APPEND KERNEL_TARGET_TEST_SOURCES opencrypto/tests/cryptodev_user_board_test.cpp)
