# The scratch-volume boots (tests/user/fsimg_init.c on an FFS root, the
# volume a bare disk wd1 under strict caches), judged on the host by
# tests/fsimg/fsimg_board_check.py: the guest reads the image as its
# source, its writes leave a volume the readers' check finds clean with
# the tree the guest listed.  One boot a flavour: rev 0 with 1 KiB
# blocks, rev 1 with 2 KiB blocks and 128-byte inodes, mke2fs's defaults
# (4 KiB, 256-byte inodes); and the fast file system, the init's own
# check on a volume type that already works.
include(${CMAKE_CURRENT_LIST_DIR}/ext2_env.cmake)
set(FSIMG_DIR ${CMAKE_BINARY_DIR}/fsimg)
file(MAKE_DIRECTORY ${FSIMG_DIR})
set(FSIMG_RUNS ext2fs:rev0-1k ext2fs:rev1-2k ext2fs:default-4k ffs:ufs2)
set(FSIMG_ROOTS)
foreach(run ${FSIMG_RUNS})
  string(REPLACE ":" ";" parts ${run})
  list(GET parts 0 type)
  list(GET parts 1 volume)
  string(LENGTH "${volume}" seed)
  set(FSIMG_CONF "device=/dev/wd1c type=${type} seed=${seed}")
  # The 2 KiB flavour runs mounted synchronous (MNT_SYNCHRONOUS).
  if(volume STREQUAL "rev1-2k")
    set(FSIMG_CONF "${FSIMG_CONF} flags=0x2")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/tests/fsimg/root.manifest.in ${FSIMG_DIR}/root-${volume}.manifest @ONLY)
  root_image(${FSIMG_DIR}/root-${volume}.img ${FSIMG_DIR}/root-${volume}.manifest --format ufs2 --label
             --size 2M --bsize 8192 --fsize 1024 --seed 51 --fsmnt /)
  list(APPEND FSIMG_ROOTS ${FSIMG_DIR}/root-${volume}.img)
endforeach()
add_custom_target(fsimg-roots ALL DEPENDS ${FSIMG_ROOTS})

set(FSIMG_CHECK ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/fsimg/fsimg_board_check.py
    --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik)
foreach(volume rev0-1k rev1-2k default-4k)
  string(REPLACE "-" "_" name ${volume})
  add_test(NAME ktest.ext2fs.fsimg_${name}
    COMMAND ${FSIMG_CHECK} --root ${FSIMG_DIR}/root-${volume}.img --volume ${EXT2_IMAGE_DIR}/${volume}.img
            --work ${FSIMG_DIR}/${volume}-run.img --source-tree ${EXT2_IMAGE_DIR}/${volume}.tree
            --checker ${CMAKE_SOURCE_DIR}/tools/ext2/ext2_readers_check.py
            --expect "fsimg: mount ext2fs /dev/wd1c on /mnt read-only (flags 0x1): 0 (error 0)")
  set_tests_properties(ktest.ext2fs.fsimg_${name} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
add_test(NAME ktest.fsimg.ffs_ufs2
  COMMAND ${FSIMG_CHECK} --root ${FSIMG_DIR}/root-ufs2.img --volume ${FFS_IMAGE_DIR}/ufs2.img
          --work ${FSIMG_DIR}/ufs2-run.img --checker ${CMAKE_SOURCE_DIR}/tools/ffs/readers_check.py
          --expect "fsimg: mount ffs /dev/wd1c on /mnt read-only (flags 0x1): 0 (error 0)")
set_tests_properties(ktest.fsimg.ffs_ufs2 PROPERTIES LABELS ktest TIMEOUT 300)

# An ext2 root: a labelled disk whose partition a (type ext2fs) mke2fs -d
# filled, its device nodes made by debugfs; the boot mounts it as the root
# and runs its init, and the disk it leaves checks clean with its tree.
configure_file(${CMAKE_CURRENT_LIST_DIR}/ext2root.manifest.in ${FSIMG_DIR}/ext2root.manifest @ONLY)
set(EXT2ROOT ${FSIMG_DIR}/ext2root.img)
add_custom_command(OUTPUT ${EXT2ROOT} ${EXT2ROOT}.tree
  COMMAND ${Python3_EXECUTABLE} ${EXT2_IMAGE_TOOL} -o ${EXT2ROOT} --size 4M --tree ${EXT2ROOT}.tree --label
          --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${FSIMG_DIR}/ext2root.manifest -- -t ext2 -b 1024
  DEPENDS ${EXT2_IMAGE_TOOL} ${FSIMG_DIR}/ext2root.manifest ${SORVIK_ARM_BINARY_DIR}/tests/user/user-init
  COMMENT "ext2 root disk ext2root.img"
  VERBATIM)
set_property(GLOBAL APPEND PROPERTY SORVIK_ARM_OUTPUTS ${SORVIK_ARM_BINARY_DIR}/tests/user/user-init)
add_custom_target(ext2root-image ALL DEPENDS ${EXT2ROOT})
add_test(NAME ktest.ext2fs.root_boot
  COMMAND ${FSIMG_CHECK} --root ${EXT2ROOT} --work ${FSIMG_DIR}/ext2root-run.img --source-tree ${EXT2ROOT}.tree
          --checker ${CMAKE_SOURCE_DIR}/tools/ext2/ext2_readers_check.py
          --expect "root file system type: ext2fs" --expect "init: running from the root file system"
          --expect "init: started as init")
set_tests_properties(ktest.ext2fs.root_boot PROPERTIES LABELS ktest TIMEOUT 200)

# The 1 MiB transfer bench (fs/ext2fs/tests/ext2fs_bench_board_test.cpp):
# written in 64 KiB calls and fsynced in at most 24 write transfers with
# no read, read cold after a remount in at most 24; an empty mke2fs image
# of 4 KiB blocks on wd0, copy-on-write so it stays as built.
# tools/bench-kernel.sh reports the figures and the instructions.
ext2_image(ext2bench 16M ${CMAKE_SOURCE_DIR}/ufs/tests/ffs_bench.manifest -t ext2 -T default -b 4096 -I 256)
add_test(NAME ktest.ext2fs.bench
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ext2fs_bench.*" --budget 4G --timeout 200
          --emu-option=--ide --emu-option=m5229 --emu-option=--cache --emu-option=strict
          --emu-option=--disk --emu-option=${EXT2_IMAGE_DIR}/ext2bench.img,channel=0,drive=0,cow ext2fs_bench)
set_tests_properties(ktest.ext2fs.bench PROPERTIES LABELS ktest TIMEOUT 300)
