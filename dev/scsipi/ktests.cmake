# Registered beside the code; included from tests/ktest/tests.cmake.
# An ATAPI tape is uk0's: a user program writes a tar archive on it in
# 10240-byte records with file marks by pass-through, and the host lists it
# from the tape image with tar (dev/scsipi/tests/uk_tape_board_check.py).
add_test(NAME ktest.uk_tape_tar
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/uk_tape_board_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.uk_tape_tar PROPERTIES LABELS ktest TIMEOUT 300)
cd_board_test(udma)
cd_board_test(pio --pio --cd-opts udma=none,mwdma=none)
# ---- sd: a packet drive of type disk on IDE channel 0 attaches as sd0
# (dev/scsipi/tests/sd_board_test.cpp) with strict caches; the image is
# partitioned by sfdisk and fdisk, the kernel's patterns and label are read
# back on the host (sfdisk -d, partx), and a power cut keeps what was
# flushed (dev/scsipi/tests/sd_board_check.py).
foreach(sd_case "label;" "powercut;--powercut")
  list(GET sd_case 0 sd_name)
  list(GET sd_case 1 sd_flag)
  add_test(NAME ktest.sd_board_${sd_name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/sd_board_check.py
            --runner ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
            --work ${CMAKE_BINARY_DIR}/sd-board ${sd_flag})
  set_tests_properties(ktest.sd_board_${sd_name} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
# Eight 4 KiB reads in flight through the block switch on a parallel SCSI
# adapter's tagged queue (the 53c810a), strict caches; the bench measures
# the same reads on the bench kernel.
add_test(NAME ktest.sd_scsi_reads_depth_8
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --pattern "sd_board.bench_reads_of_4k_depth_8" --budget 4G --timeout 200
          --emu-option=--cache --emu-option=strict --emu-option=--scsi --emu-option=sym
          --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ufs-images/nofs.img,scsi=0,target=1,inq7=0x12,cow
          sd_board sd_bench sd_scsi)
set_tests_properties(ktest.sd_scsi_reads_depth_8 PROPERTIES LABELS ktest TIMEOUT 300)
