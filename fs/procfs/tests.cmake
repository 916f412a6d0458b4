# Registered beside the code; included from tests/host/tests.cmake.
# The process file system in one host program (ctest prefix
# kernel.procfs) over the vnode layer and the host's process table.
list(APPEND PROCFS_HOST_TESTS
  fs/procfs/tests/procfs_host_test.cpp
  fs/procfs/tests/procfs_proc_host_test.cpp
  fs/procfs/tests/procfs_linux_host_test.cpp)
kernel_host_program(procfs_host_tests kernel.procfs "${HOST_KERNEL_SOURCES}" ${PROCFS_SOURCES}
  ${PROCFS_HOST_TESTS} ${HOST_SUPPORT_SOURCES})
# The parser of the Linux process files: first on the host's own /proc
# (Linux as an independent producer), then against board-layout trees,
# whole and spoilt.
add_test(NAME tools.procfs_linux_check_host_proc
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/procfs-linux-check.py --root /proc)
add_test(NAME tools.procfs_linux_check
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/procfs_linux_check_test.py)
# Linux's own readers (procps, findmnt, psutil) on a board-layout tree
# written on the host, then on the tree a board run copies out of a Linux
# procfs mount onto its FFS root (read back with sleuthkit), once procfs is
# in the kernel images.
add_test(NAME tools.procfs_linux_peers_synthetic
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/fs/procfs/tests/procfs_linux_peers.py --synthetic)
set(PROCFS_LINUX_DIR ${CMAKE_BINARY_DIR}/procfs-linux)
configure_file(${CMAKE_SOURCE_DIR}/fs/procfs/tests/procfs_linux_root.manifest.in
  ${PROCFS_LINUX_DIR}/root.manifest @ONLY)
root_image(${PROCFS_LINUX_DIR}/root.img ${PROCFS_LINUX_DIR}/root.manifest --format ufs2 --label --size 4M
           --bsize 8192 --fsize 1024 --seed 23 --fsmnt /)
add_custom_target(procfs-linux-root ALL DEPENDS ${PROCFS_LINUX_DIR}/root.img)
set(PROCFS_IN_KERNEL FALSE)
foreach(src IN LISTS KERNEL_MD_SOURCES)
  if(src MATCHES "fs/procfs/procfs_vfsops\\.cpp$")
    set(PROCFS_IN_KERNEL TRUE)
  endif()
endforeach()
if(PROCFS_IN_KERNEL)
  add_test(NAME kernel.boot.procfs_linux_peers
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/fs/procfs/tests/procfs_linux_peers.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --image ${PROCFS_LINUX_DIR}/root.img --work ${PROCFS_LINUX_DIR}/run.img)
  set_tests_properties(kernel.boot.procfs_linux_peers PROPERTIES LABELS kernel TIMEOUT 300)
endif()
