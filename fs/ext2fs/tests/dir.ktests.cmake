# ---- dir: lookups of every name of 1000-entry directories in order and
# in reverse on the directory test image (fs/ext2fs/tests/dir.cmake) on
# wd0, copy-on-write so that it stays as built; tools/bench-kernel.sh
# profiles the same case for the instructions.
add_test(NAME ktest.ext2fs_lookup_bench
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ext2_bench.*" --budget 8G --timeout 300
          --emu-option=--ide --emu-option=m5229
          --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ext2-images/dir-1k.img,channel=0,drive=0,cow ext2_bench)
set_tests_properties(ktest.ext2fs_lookup_bench PROPERTIES LABELS ktest TIMEOUT 400)
