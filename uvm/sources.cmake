# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES
  uvm/uvm_page.cpp
  uvm/uvm_pglist.cpp
  uvm/uvm_object.cpp
  uvm/uvm_aobj.cpp
  uvm/uvm_pager.cpp
  uvm/uvm_mmap.cpp
  uvm/uvm_meter.cpp
  uvm/uvm_map.cpp
  uvm/uvm_map_enter.cpp
  uvm/uvm_map_range.cpp
  uvm/uvm_vmspace.cpp
  uvm/uvm_amap.cpp
  uvm/uvm_anon.cpp
  uvm/uvm_loan.cpp)
list(APPEND KERNEL_MI_SOURCES uvm/uvm_vnode.cpp uvm/uvm_readahead.cpp)
list(APPEND KERNEL_MD_SOURCES
  uvm/uvm_fault.cpp
  uvm/uvm_km.cpp
  uvm/uvm_km_size.cpp
  uvm/uvm_init.cpp
  uvm/uvm_glue.cpp
  uvm/uvm_io.cpp
  uvm/uvm_coredump.cpp
  uvm/uvm_mmap_anon.cpp)
list(APPEND KERNEL_MD_SOURCES
  uvm/uvm_swap.cpp
  uvm/uvm_pdaemon.cpp
  uvm/uvm_pdpolicy_clock.cpp
  uvm/uvm_device.cpp)
# The page-cache windows copy through the MMU; the host tests give them
# a program of their own (tests/host/tests.cmake).
list(APPEND KERNEL_MD_SOURCES uvm/uvm_bio.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES uvm/tests/uvm_page_test.cpp uvm/tests/uvm_aobj_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  uvm/tests/uvm_km_board_test.cpp
  uvm/tests/uvm_pdaemon_board_test.cpp
  uvm/tests/uvm_fault_board_test.cpp
  uvm/tests/uvm_bio_board_test.cpp
  uvm/tests/uvm_pager_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES uvm/tests/uvm_map_board_test.cpp uvm/tests/uvm_amap_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES uvm/tests/ubc_bench.cpp)
list(APPEND KERNEL_BENCH_SOURCES uvm/tests/uvm_fault_bench.cpp)
# swap: the board cases over wd0's swap partition and a wedge.
list(APPEND KERNEL_TARGET_TEST_SOURCES uvm/tests/swap_board_test.cpp)
list(APPEND HOST_ONLY_TESTS
  uvm/tests/uvm_page_host_test.cpp
  uvm/tests/uvm_aobj_host_test.cpp
  uvm/tests/uvm_pager_host_test.cpp
  uvm/tests/uvm_map_host_test.cpp
  uvm/tests/uvm_amap_host_test.cpp
  uvm/tests/uvm_mmap_host_test.cpp
  uvm/tests/uvm_meter_host_test.cpp
  uvm/tests/uvm_vnode_host_test.cpp)
