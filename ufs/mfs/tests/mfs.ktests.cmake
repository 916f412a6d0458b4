# The memory file system's board run (tests/user/mfs_mount.c as init on
# an FFS root, the scratch disk wd1 under strict caches), judged on the
# host by ufs/mfs/tests/mfs_board_check.py: the stress of two processes
# served by a third from its memory, the signal dropped while a file is
# open and ending the mount with nothing open, and the region written out
# holding the listed tree with no fault.
set(MFS_BOARD_DIR ${CMAKE_BINARY_DIR}/mfs-board)
file(MAKE_DIRECTORY ${MFS_BOARD_DIR})
ffs_image(mfs-serve.img ufs1 ${CMAKE_SOURCE_DIR}/tools/ffs/tests/standard.manifest
  --size 4M --bsize 8192 --fsize 1024 --ncg 2 --seed 41 --fsmnt /)
configure_file(${CMAKE_CURRENT_LIST_DIR}/mfs_root.manifest.in ${MFS_BOARD_DIR}/root.manifest @ONLY)
root_image(${MFS_BOARD_DIR}/root.img ${MFS_BOARD_DIR}/root.manifest --format ufs2 --label --size 12M
           --bsize 8192 --fsize 1024 --seed 53 --fsmnt /)
add_custom_target(mfs-board-root ALL DEPENDS ${MFS_BOARD_DIR}/root.img)
add_dependencies(mfs-board-root ffsimg-mfs-serve)
add_test(NAME ktest.mfs.serve
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/mfs_board_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
          --root ${MFS_BOARD_DIR}/root.img --served ${FFS_IMAGE_DIR}/mfs-serve.img
          --work ${MFS_BOARD_DIR}/scratch.img --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py)
set_tests_properties(ktest.mfs.serve PROPERTIES LABELS ktest TIMEOUT 300)
# The miniroot boot: the kernel variant carrying an FFS image (the init
# that reports its root) mounts it from memory as the root and reaches
# init; the disk given is not used.
add_test(NAME kernel.boot.mfs_miniroot
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ffsboot/ffs_board_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-miniroot
          --image ${MFS_BOARD_DIR}/root.img --work ${MFS_BOARD_DIR}/miniroot-disk.img
          --expect "root file system type: mfs" --expect "init: running from the root file system"
          --expect "init: started as init"
          --expect "init: halting" --expect "The operating system has halted."
          --calls vfs_mountroot=1 --calls mfs_mountroot=1 --calls mfs_initminiroot=1 --calls start_init=1)
set_tests_properties(kernel.boot.mfs_miniroot PROPERTIES LABELS kernel TIMEOUT 120)
