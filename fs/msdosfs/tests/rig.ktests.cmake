# The FAT scratch-volume boots (tests/user/fsimg_init.c on an FFS root, the
# volume a bare disk wd1 under strict caches), judged on the host by
# tests/fsimg/fsimg_board_check.py: the guest reads every file of the
# image as its source, its plain-file workload ("files") leaves a volume
# tools/fat/fat_readers_check.py finds clean (fsck.fat -n) with the tree
# the guest listed (mcopy -s).  FAT12, 16 and 32 at 512-byte and 4 KiB
# clusters, one FAT and two, FAT32 unmirrored, and GEMDOS (short names).
include(${CMAKE_CURRENT_LIST_DIR}/msdosfs_env.cmake)
set(MSDOSFS_BOARD_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/msdosfs_board.manifest)
msdosfs_image(board-fat12-512 2M ${MSDOSFS_BOARD_MANIFEST} -F 12 -s 1)
msdosfs_image(board-fat12-4k 8M ${MSDOSFS_BOARD_MANIFEST} -F 12 -s 8)
msdosfs_image(board-fat16-512-1fat 16M ${MSDOSFS_BOARD_MANIFEST} -F 16 -s 1 -f 1)
msdosfs_image(board-fat16-4k 32M ${MSDOSFS_BOARD_MANIFEST} -F 16 -s 8)
msdosfs_image(board-fat32-512 40M ${MSDOSFS_BOARD_MANIFEST} FIX --fsinfo-trail -F 32 -s 1)
msdosfs_image(board-fat32-4k 260M ${MSDOSFS_BOARD_MANIFEST} FIX --fsinfo-trail -F 32 -s 8)
msdosfs_image(board-fat32-unmirrored 40M ${MSDOSFS_BOARD_MANIFEST} FIX "--fsinfo-trail --extflags 0x81"
  -F 32 -s 1)

set(MSDOSFS_FSIMG_DIR ${CMAKE_BINARY_DIR}/fsimg-msdosfs)
file(MAKE_DIRECTORY ${MSDOSFS_FSIMG_DIR})
set(MSDOSFS_FSIMG_CHECK ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/fsimg/fsimg_board_check.py
    --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
    --checker ${CMAKE_SOURCE_DIR}/tools/fat/fat_readers_check.py)
set(MSDOSFS_FSIMG_ROOTS)
foreach(volume board-fat12-512 board-fat12-4k board-fat16-512-1fat board-fat16-4k board-fat32-512 board-fat32-4k
        board-fat32-unmirrored gemdos)
  string(LENGTH "${volume}" seed)
  set(FSIMG_CONF "device=/dev/wd1c type=msdos seed=${seed} files")
  if(volume STREQUAL "gemdos")
    # GEMDOS is named at mount (FATMNT_GEMDOSFS) and holds short names alone.
    set(FSIMG_CONF "${FSIMG_CONF} fsflags=0x8 shortnames")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/tests/fsimg/root.manifest.in ${MSDOSFS_FSIMG_DIR}/root-${volume}.manifest @ONLY)
  root_image(${MSDOSFS_FSIMG_DIR}/root-${volume}.img ${MSDOSFS_FSIMG_DIR}/root-${volume}.manifest --format ufs2
             --label --size 2M --bsize 8192 --fsize 1024 --seed 51 --fsmnt /)
  list(APPEND MSDOSFS_FSIMG_ROOTS ${MSDOSFS_FSIMG_DIR}/root-${volume}.img)
  string(REPLACE "board-" "" name ${volume})
  string(REPLACE "-" "_" name ${name})
  add_test(NAME ktest.msdosfs.fsimg_${name}
    COMMAND ${MSDOSFS_FSIMG_CHECK} --root ${MSDOSFS_FSIMG_DIR}/root-${volume}.img
            --volume ${MSDOSFS_IMAGE_DIR}/${volume}.img --work ${MSDOSFS_FSIMG_DIR}/${volume}-run.img
            --source-tree ${MSDOSFS_IMAGE_DIR}/${volume}.tree
            --expect "fsimg: mount msdos /dev/wd1c on /mnt read-only (flags 0x1): 0 (error 0)"
            --expect "fsimg: files run done")
  set_tests_properties(ktest.msdosfs.fsimg_${name} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
add_custom_target(msdosfs-fsimg-roots ALL DEPENDS ${MSDOSFS_FSIMG_ROOTS})


# A FAT root: a labelled disk whose partition a (type msdos, FAT16) mkfs.fat
# and mcopy filled; the boot mounts it as the root and runs its init
# (tests/user/fatroot_init.c), which updates it to read-write and writes a
# file there, and the disk it
# leaves checks clean with that file in its tree.
configure_file(${CMAKE_CURRENT_LIST_DIR}/fatroot.manifest.in ${MSDOSFS_FSIMG_DIR}/fatroot.manifest @ONLY)
set(FATROOT ${MSDOSFS_FSIMG_DIR}/fatroot.img)
add_custom_command(OUTPUT ${FATROOT} ${FATROOT}.tree
  COMMAND ${Python3_EXECUTABLE} ${MSDOSFS_IMAGE_TOOL} -o ${FATROOT} --size 16M --tree ${FATROOT}.tree --label
          ${MSDOSFS_FSIMG_DIR}/fatroot.manifest -- -F 16 -s 4
  COMMAND ${Python3_EXECUTABLE} -c
          "import sys; open(sys.argv[1], 'a').write('/fatroot.txt f 32 *' + chr(10))" ${FATROOT}.tree
  DEPENDS ${MSDOSFS_IMAGE_TOOL} ${MSDOSFS_FSIMG_DIR}/fatroot.manifest ${SORVIK_ARM_BINARY_DIR}/tests/user/user-fatroot-init
          ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py
  COMMENT "FAT root disk fatroot.img"
  VERBATIM)
set_property(GLOBAL APPEND PROPERTY SORVIK_ARM_OUTPUTS ${SORVIK_ARM_BINARY_DIR}/tests/user/user-fatroot-init)
add_custom_target(fatroot-image ALL DEPENDS ${FATROOT})
add_test(NAME ktest.msdosfs.root_boot
  COMMAND ${MSDOSFS_FSIMG_CHECK} --root ${FATROOT} --work ${MSDOSFS_FSIMG_DIR}/fatroot-run.img --timeout 60
          --source-tree ${FATROOT}.tree
          --expect "root file system type: msdos" --expect "init: running from the root file system"
          --expect "init: / is msdos from root_device, read-only"
          --expect "init: update of / to read-write: 0 (error 0)" --expect "init: / is msdos from root_device, read-write"
          --expect "init: wrote /fatroot.txt: 32 bytes, fsync 0 (error 0)")
set_tests_properties(ktest.msdosfs.root_boot PROPERTIES LABELS ktest TIMEOUT 200)
