# The log-structured file system on the board, under strict caches:
# - the scratch-volume boots (tests/user/fsimg_init.c on an FFS root, the
#   volume a bare disk wd1, tests/fsimg/fsimg_board_check.py): version 2
#   read as its source and left clean by the init's writes with the tree
#   it listed; version 1 mounted read-only, read as its source, unchanged;
# - the cleaner's run (tests/user/lfs_clean_init.c, judged by
#   fs/lfs/tests/lfs_clean_board_check.py): fill to 75 %, remove half,
#   clean until segments come back, the tree unchanged and clean;
# - a log-structured root that boots and halts, left clean.
# The checker is tools/lfs/lfscheck.py throughout.  Registered once the
# kernel images hold the file system (LFS_IN_KERNEL, cmake/lfs-images.cmake).
set(LFSBOARD_DIR ${LFS_IMAGE_DIR}/board)
file(MAKE_DIRECTORY ${LFSBOARD_DIR})
set(LFSBOARD_CHECKER ${CMAKE_SOURCE_DIR}/tools/lfs/lfscheck.py)
# The board volume: the board's geometry with room for the init's runs.
lfs_image(board-v2 ${FFS_STANDARD_MANIFEST} --segsize 1M --segments 32)
# The cleaner's volume: an empty tree on small segments, so that the fill
# spreads over many of them.
lfs_image(clean-v2 ${CMAKE_SOURCE_DIR}/tests/crash/scratch.manifest --segsize 256K --segments 48)

set(LFSBOARD_ROOTS)
foreach(run "board-v2:seed=3 nofill" "v1-8k1k:seed=4 readonly")
  string(REPLACE ":" ";" parts ${run})
  list(GET parts 0 volume)
  list(GET parts 1 conf)
  set(FSIMG_CONF "device=/dev/wd1c type=lfs ${conf}")
  configure_file(${CMAKE_SOURCE_DIR}/tests/fsimg/root.manifest.in ${LFSBOARD_DIR}/root-${volume}.manifest @ONLY)
  root_image(${LFSBOARD_DIR}/root-${volume}.img ${LFSBOARD_DIR}/root-${volume}.manifest --format ufs2 --label
             --size 2M --bsize 8192 --fsize 1024 --seed 53 --fsmnt /)
  list(APPEND LFSBOARD_ROOTS ${LFSBOARD_DIR}/root-${volume}.img)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/lfsclean.manifest.in ${LFSBOARD_DIR}/lfsclean.manifest @ONLY)
root_image(${LFSBOARD_DIR}/root-clean.img ${LFSBOARD_DIR}/lfsclean.manifest --format ufs2 --label
           --size 2M --bsize 8192 --fsize 1024 --seed 54 --fsmnt /)
list(APPEND LFSBOARD_ROOTS ${LFSBOARD_DIR}/root-clean.img)

# The log-structured root disk, labelled (partition a), and its listing.
configure_file(${CMAKE_CURRENT_LIST_DIR}/lfsroot.manifest.in ${LFSBOARD_DIR}/lfsroot.manifest @ONLY)
set(LFSROOT ${LFSBOARD_DIR}/lfsroot.img)
add_custom_command(OUTPUT ${LFSROOT} ${LFSROOT}.tree
  COMMAND ${Python3_EXECUTABLE} ${LFS_IMAGE_TOOL} -o ${LFSROOT} --label --segsize 1M --segments 8
          --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${LFSBOARD_DIR}/lfsroot.manifest
  COMMAND ${Python3_EXECUTABLE} ${LFS_MANIFEST_TREE} ${LFSBOARD_DIR}/lfsroot.manifest
          --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp > ${LFSROOT}.tree
  DEPENDS ${LFS_IMAGE_TOOL} ${LFS_MANIFEST_TREE} ${LFSBOARD_DIR}/lfsroot.manifest
          ${SORVIK_ARM_BINARY_DIR}/tests/user/user-init
  COMMENT "LFS root disk lfsroot.img"
  VERBATIM)
set_property(GLOBAL APPEND PROPERTY SORVIK_ARM_OUTPUTS ${SORVIK_ARM_BINARY_DIR}/tests/user/user-init
             ${SORVIK_ARM_BINARY_DIR}/tests/user/user-lfs-clean-init ${SORVIK_ARM_BINARY_DIR}/tests/user/user-lfs-cleaner)
add_custom_target(lfs-board-images ALL DEPENDS ${LFSBOARD_ROOTS} ${LFSROOT})

if(LFS_IN_KERNEL)
  set(LFSBOARD_FSIMG ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/fsimg/fsimg_board_check.py
      --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --checker ${LFSBOARD_CHECKER})
  add_test(NAME ktest.lfs.fsimg_v2
    COMMAND ${LFSBOARD_FSIMG} --root ${LFSBOARD_DIR}/root-board-v2.img --volume ${LFS_IMAGE_DIR}/board-v2.img
            --work ${LFSBOARD_DIR}/board-v2-run.img --source-tree ${LFS_IMAGE_DIR}/board-v2.tree
            --expect "fsimg: mount lfs /dev/wd1c on /mnt read-only (flags 0x1): 0 (error 0)")
  add_test(NAME ktest.lfs.fsimg_v1_read_only
    COMMAND ${LFSBOARD_FSIMG} --root ${LFSBOARD_DIR}/root-v1-8k1k.img --volume ${LFS_IMAGE_DIR}/v1-8k1k.img
            --work ${LFSBOARD_DIR}/v1-run.img --source-tree ${LFS_IMAGE_DIR}/v1-8k1k.tree --read-only
            --expect "fsimg: mount lfs /dev/wd1c on /mnt read-only (flags 0x1): 0 (error 0)")
  add_test(NAME ktest.lfs.root_boot
    COMMAND ${LFSBOARD_FSIMG} --root ${LFSROOT} --work ${LFSBOARD_DIR}/lfsroot-run.img --source-tree ${LFSROOT}.tree
            --expect "root file system type: lfs" --expect "init: running from the root file system"
            --expect "init: started as init")
  add_test(NAME ktest.lfs.cleaner
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/lfs_clean_board_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --root ${LFSBOARD_DIR}/root-clean.img --volume ${LFS_IMAGE_DIR}/clean-v2.img
            --work ${LFSBOARD_DIR}/clean-run.img --checker ${LFSBOARD_CHECKER})
  set_tests_properties(ktest.lfs.fsimg_v2 ktest.lfs.fsimg_v1_read_only ktest.lfs.root_boot
                       PROPERTIES LABELS ktest TIMEOUT 300)
  set_tests_properties(ktest.lfs.cleaner PROPERTIES LABELS ktest TIMEOUT 1000)

  # The segment writer's bench (fs/lfs/tests/lfs_bench_board_test.cpp): an
  # empty image of the FFS bench tree on wd0, copy-on-write; 1 MiB written
  # and fsynced in at most 22 write transfers and 1.1 MiB.
  # tools/bench-kernel.sh reports the figures and the instructions against
  # the fast file system's, and the cleaner's cost per KiB it moves.
  # An empty tree: kept apart from the images the tools' tests read whole.
  lfs_image(lfsbench ${CMAKE_SOURCE_DIR}/ufs/tests/ffs_bench.manifest DIR board --segsize 1M --segments 16)
  add_test(NAME ktest.lfs.bench
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "lfs_bench.*" --budget 4G --timeout 200
            --emu-option=--ide --emu-option=m5229 --emu-option=--cache --emu-option=strict
            --emu-option=--disk --emu-option=${LFS_IMAGE_DIR}/board/lfsbench.img,channel=0,drive=0,cow lfs_bench)
  set_tests_properties(ktest.lfs.bench PROPERTIES LABELS ktest TIMEOUT 300)
endif()
