# ---- bench: a cold read of a 4 MiB file from cd0 in at most 70 read
# transfers (fs/cd9660/tests/cd9660_bench_board_test.cpp), the ATAPI CD
# model on the second IDE channel by Ultra-DMA with strict caches.  The
# image: one file whose every 2048-byte block starts with its number.
# tools/bench-kernel.sh reports the figure.
find_program(CD9660_GENISOIMAGE genisoimage)
set(CD9660_BENCH_DIR ${CMAKE_BINARY_DIR}/cd9660-bench)
set(CD9660_BENCH_IMAGE ${CD9660_BENCH_DIR}/bench.iso)
if(CD9660_GENISOIMAGE)
  add_custom_command(OUTPUT ${CD9660_BENCH_IMAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CD9660_BENCH_DIR}/tree
    COMMAND ${Python3_EXECUTABLE} -c
            "import struct; open('${CD9660_BENCH_DIR}/tree/big', 'wb').write(b''.join(struct.pack('<I', i) + bytes(2044) for i in range(2048)))"
    COMMAND ${CD9660_GENISOIMAGE} -quiet -o ${CD9660_BENCH_IMAGE} ${CD9660_BENCH_DIR}/tree
    COMMENT "cd9660 bench image"
    VERBATIM)
  add_custom_target(cd9660-bench-image ALL DEPENDS ${CD9660_BENCH_IMAGE})
  add_test(NAME ktest.cd9660.bench
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "cd9660_bench.*" --budget 4G --timeout 200
            --emu-option=--ide --emu-option=m5229 --emu-option=--cache --emu-option=strict
            --emu-option=--disk --emu-option=${CD9660_BENCH_IMAGE},type=cd,channel=1,ro cd9660_bench)
else()
  # No image maker: the case cannot run, so it fails.
  add_test(NAME ktest.cd9660.bench COMMAND sh -c "echo 'genisoimage is missing (tools/setup.sh)'; exit 1")
endif()
set_tests_properties(ktest.cd9660.bench PROPERTIES LABELS ktest TIMEOUT 300)
