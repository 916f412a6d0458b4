# ---- vnops: lookup along hash chains, listings, both read variants, the
# block map, attributes, links and damaged blocks met while reading.
include(${CMAKE_CURRENT_LIST_DIR}/adosfs_env.cmake)
adosfs_host_program(adosfs_vnops_host_tests fs/adosfs/tests/adosfs_vnops_host_test.cpp)
