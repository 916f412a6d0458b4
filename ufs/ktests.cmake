# Registered beside the code; included from tests/ktest/tests.cmake.

# ffshdr: the fast file system's on-disk format on the board.
add_test(NAME ktest.ffs_format
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ffs_format.*")
set_tests_properties(ktest.ffs_format PROPERTIES LABELS ktest TIMEOUT 120)

# ffsperf: 1 MiB written and synced, read cold after a remount and warm, on
# a UFS2 image (16 KiB blocks, 2 KiB fragments, 64 KiB clusters) on wd0;
# the case checks the transfer limits, tools/bench-kernel.sh the
# instructions.  The image stays as built: the disk is copy-on-write.
ffs_image(ffsbench.img ufs2 ${CMAKE_SOURCE_DIR}/ufs/tests/ffs_bench.manifest
  --size 16M --bsize 16384 --fsize 2048 --clusters 4 --seed 9 --fsmnt /)
add_test(NAME ktest.ffs_bench
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ffs_bench.*" --budget 4G --timeout 200
          --emu-option=--ide --emu-option=m5229
          --emu-option=--disk --emu-option=${FFS_IMAGE_DIR}/ffsbench.img,channel=0,drive=0,cow ffs_bench)
set_tests_properties(ktest.ffs_bench PROPERTIES LABELS ktest TIMEOUT 300)

# extattr: a user program's extended attributes on a UFS1 image on wd0
# whose backing files the builder made, mounted with them started; the
# written image's backing files are then decoded (sleuthkit, the decoder)
# and held against what it printed, and the checker passes the image.
ffs_image(extattr1.img ufs1 ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_extattr.manifest
  --size 4M --bsize 4096 --fsize 512 --ncg 2 --seed 21 --fsmnt /)
add_test(NAME ktest.ufs_extattr_board
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_extattr_board_check.py
          --run-ktest ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --image ${FFS_IMAGE_DIR}/extattr1.img --work ${FFS_IMAGE_DIR}/extattr1-run.img
          --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py --decoder ${CMAKE_SOURCE_DIR}/tools/ffs/extattr_decode.py
          --readers ${CMAKE_SOURCE_DIR}/tools/ffs/readers_check.py --premade user/color --premade user/stale)
set_tests_properties(ktest.ufs_extattr_board PROPERTIES LABELS ktest TIMEOUT 300 SKIP_RETURN_CODE 77)
# ffswapbl: journaled mounts on the board, an end-of-partition log (wd0)
# and a journal file (wd1) written and unmounted, a third disk left
# mounted and replayed by a second boot; the host checks the disks the
# runs left (ufs/tests/ffs_wapbl_board_check.py).
ffs_image(wapblend.img ufs2 ${CMAKE_SOURCE_DIR}/tools/ffs/tests/standard.manifest
  --size 4M --bsize 8192 --fsize 1024 --ncg 3 --room 1048576 --seed 33 --fsmnt /)
add_test(NAME ktest.ffs_wapbl
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/ufs/tests/ffs_wapbl_board_check.py
          --runner ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py --work ${CMAKE_BINARY_DIR}/ffs-wapbl-board
          --end ${FFS_IMAGE_DIR}/wapblend.img --file ${FFS_IMAGE_DIR}/ufs2.img)
set_tests_properties(ktest.ffs_wapbl PROPERTIES LABELS ktest TIMEOUT 600)
add_test(NAME ktest.ffs_snapshot
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/ufs/tests/ffs_snapshot_board_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --ktest ${KTEST_DIR}/run_ktest.py
          --image ${FFS_IMAGE_DIR}/snapshot.img --work ${CMAKE_BINARY_DIR}/ufs-images/snapshot-run.img
          --tools ${CMAKE_SOURCE_DIR}/tools/ffs)
set_tests_properties(ktest.ffs_snapshot PROPERTIES LABELS ktest TIMEOUT 300 SKIP_RETURN_CODE 77)
