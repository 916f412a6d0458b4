# ---- lock: the segment lock, the writer gate, reservations, flushing and
# the writer's reserve memory and the page writer over the page layer, over doubles of the segment writer (host
# program, ctest prefix kernel.lfs).  The thresholds read the buffer cache
# and the page daemon's estimate, so both are linked.
kernel_host_program(lfs_lock_host_tests kernel.lfs "${HOST_KERNEL_SOURCES}"
  fs/lfs/lfs_subr.cpp fs/lfs/lfs_bio.cpp fs/lfs/lfs_pages.cpp fs/lfs/lfs_format.cpp fs/lfs/tests/lfs_lock_host_test.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp uvm/uvm_pdaemon.cpp uvm/uvm_pdpolicy_clock.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# The same release on a mounted builder image (fsync and both superblocks).
include(${CMAKE_CURRENT_LIST_DIR}/lfs_env.cmake)
lfs_host_program(lfs_lock_image_host_tests fs/lfs/tests/lfs_lock_image_host_test.cpp)
