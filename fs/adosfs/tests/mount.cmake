# ---- mount: geometry from the label, DOS types, free counts, refusals,
# updates, arguments, handles and the module, on images built by
# fs/adosfs/tests/adosfs_env.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/adosfs_env.cmake)
adosfs_host_program(adosfs_mount_host_tests fs/adosfs/tests/adosfs_mount_host_test.cpp)
