# The Amiga scratch-volume boots (tests/user/fsimg_init.c, read-only, on an
# FFS root; the volume on wd1 under strict caches), judged on the host by
# tests/fsimg/fsimg_board_check.py --read-only: the guest reads every file
# as the manifest made it, tools/adf/adfcheck.py finds the volume clean
# with that tree, and the run leaves its bytes as they were.  Each volume
# is a disk with a native label (tools/mkdiskimage.py): floppy-typed
# (drive type 10, the volume from sector 0, the label in the second boot
# block) for the old, fast and international variants, and a partition
# of 512-byte blocks with two reserved (frag size 512, one frag a block,
# two cylinders a group) for a hard-disk volume.
set(ADOSFS_BOARD_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/adosfs_board.manifest)
set(ADOSFS_FSIMG_DIR ${CMAKE_BINARY_DIR}/fsimg-adosfs)
file(MAKE_DIRECTORY ${ADOSFS_FSIMG_DIR})
set(ADOSFS_PART_START 64)
set(ADOSFS_PART_BLOCKS 20000)
set(ADOSFS_FSIMG_ROOTS)
set(ADOSFS_FSIMG_DISKS)
foreach(volume ofs ffs intl part)
  set(out ${ADOSFS_FSIMG_DIR}/${volume})
  set(opts --blocks 1760)
  set(disk --data 0:${out}.adf --dtype 10 --part a:0:1760:ados --sectors 1760)
  set(device /dev/wd1c)
  if(volume STREQUAL "ffs" OR volume STREQUAL "intl")
    list(APPEND opts --ffs)
  endif()
  if(volume STREQUAL "intl")
    list(APPEND opts --intl)
  endif()
  if(volume STREQUAL "part")
    set(opts --blocks ${ADOSFS_PART_BLOCKS} --ffs)
    math(EXPR sectors "${ADOSFS_PART_START} + ${ADOSFS_PART_BLOCKS}")
    set(disk --data ${ADOSFS_PART_START}:${out}.adf --part a:${ADOSFS_PART_START}:${ADOSFS_PART_BLOCKS}:ados:512:1:2
             --sectors ${sectors})
    set(device /dev/wd1a)
  endif()
  add_custom_command(OUTPUT ${out}.img ${out}.tree
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/adf/mkadfimage.py -o ${out}.adf ${opts}
            ${ADOSFS_BOARD_MANIFEST}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py ${out}.img --label ${disk}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/manifest_tree.py ${ADOSFS_BOARD_MANIFEST}
            > ${out}.tree
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/adf/mkadfimage.py ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py
            ${CMAKE_SOURCE_DIR}/tools/ffs/tests/manifest_tree.py ${ADOSFS_BOARD_MANIFEST}
    COMMENT "Amiga board disk ${volume}.img"
    VERBATIM)
  list(APPEND ADOSFS_FSIMG_DISKS ${out}.img)
  set(FSIMG_CONF "device=${device} type=adosfs readonly")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/adosfs_fsimg_root.manifest.in ${out}-root.manifest @ONLY)
  root_image(${out}-root.img ${out}-root.manifest --format ufs2 --label --size 2M --bsize 8192 --fsize 1024
             --seed 51 --fsmnt /)
  list(APPEND ADOSFS_FSIMG_ROOTS ${out}-root.img)
  add_test(NAME ktest.adosfs.fsimg_${volume}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/fsimg/fsimg_board_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --checker ${CMAKE_SOURCE_DIR}/tools/adf/adfcheck.py --read-only
            --root ${out}-root.img --volume ${out}.img --work ${out}-run.img --source-tree ${out}.tree
            --expect "fsimg: mount adosfs ${device} on /mnt read-only (flags 0x1): 0 (error 0)")
  set_tests_properties(ktest.adosfs.fsimg_${volume} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
add_custom_target(adosfs-fsimg ALL DEPENDS ${ADOSFS_FSIMG_ROOTS} ${ADOSFS_FSIMG_DISKS})
