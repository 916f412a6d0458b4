# The cluster-mapping bench case (fs/msdosfs/tests/msdosfs_fat_bench_board_test.cpp)
# over an empty FAT32 volume with 4 KiB clusters on wd0, copy-on-write.
set(MSDOSFS_BENCH_IMAGE ${CMAKE_BINARY_DIR}/msdosfs-fatbench.img)
add_custom_command(OUTPUT ${MSDOSFS_BENCH_IMAGE}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${MSDOSFS_BENCH_IMAGE}
  COMMAND mkfs.fat -C -a --invariant -F 32 -s 8 -S 512 ${MSDOSFS_BENCH_IMAGE} 65536
  COMMENT "FAT image msdosfs-fatbench.img"
  VERBATIM)
add_custom_target(msdosfs-fatbench-image ALL DEPENDS ${MSDOSFS_BENCH_IMAGE})
add_test(NAME ktest.msdosfs.fat_bench
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "msdosfs_fat_bench.*" --budget 4G --timeout 200
          --emu-option=--ide --emu-option=m5229 --emu-option=--cache --emu-option=strict
          --emu-option=--disk --emu-option=${MSDOSFS_BENCH_IMAGE},channel=0,drive=0,cow msdosfs_fat_bench)
set_tests_properties(ktest.msdosfs.fat_bench PROPERTIES LABELS ktest TIMEOUT 300)
