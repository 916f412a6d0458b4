# ---- inode: inode numbers and the free list, block charges and the
# registered-block tree, inode times, truncation (host program, ctest
# prefix kernel.lfs).
include(${CMAKE_CURRENT_LIST_DIR}/lfs_env.cmake)
lfs_host_program(lfs_inode_host_tests fs/lfs/tests/lfs_inode_host_test.cpp uvm/uvm_pdaemon.cpp uvm/uvm_pdpolicy_clock.cpp)
