# The Am53c974 on the board (--scsi pcscp) under strict caches: the disk at
# target 1 attaches as sd0 behind scsibus0, the SCSI disk's board cases run
# over it and the host reads back what they wrote, and a power cut keeps
# what was flushed (dev/scsipi/tests/sd_board_check.py).  Further runs take
# the label case through tagged commands with disconnections, synchronous
# transfers, and the faults the driver recovers from (each must show).
set(PCSCP_ATTACH
  "--expect=pcscp0: AM53C974, 40MHz, SCSI ID 7"
  "--expect=scsibus0 at pcscp0: 8 targets, 8 luns per target"
  "--expect=sd0 at scsibus0 target 1 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed")
function(pcscp_board name)
  add_test(NAME kernel.pcscp.sd_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/sd_board_check.py
            --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --work ${CMAKE_BINARY_DIR}/pcscp-board/${name}
            ${PCSCP_ATTACH} ${ARGN})
  set_tests_properties(kernel.pcscp.sd_${name} PROPERTIES LABELS kernel TIMEOUT 300)
endfunction()
pcscp_board(label --adapter pcscp)
pcscp_board(powercut --adapter pcscp --powercut)
pcscp_board(tagged --adapter pcscp --disk-opts=,disconnect=always,inq7=0x12
  "--expect=sd0: sync (100.00ns offset 15), 8-bit (10.000MB/s) transfers, tagged queueing")
pcscp_board(sync_offset8 --adapter pcscp --disk-opts=,inq7=0x10,sync=25/8
  "--expect=sd0: sync (100.00ns offset 8), 8-bit (10.000MB/s) transfers")
pcscp_board(target_sdtr --adapter pcscp --disk-opts=,initiate=sdtr
  "--expect=sd0: async, 8-bit transfers")
pcscp_board(dma_error --adapter pcscp,dma-error@cmd12
  "--expect=pcscp0: error: DMA error detected" "--expect=pcscp0: DMA error")
pcscp_board(parity --adapter pcscp --disk-opts=,parity@cmd8:data-in "--expect=pcscp0: SCSI bus parity error")
pcscp_board(bad_msg --adapter pcscp --disk-opts=,bad-msg@cmd8
  "--expect=sd0(pcscp0:0:1:0): pcscp0: unrecognized MESSAGE")
pcscp_board(foreign_reset --adapter pcscp,reset-at-ms=6000 "--expect=pcscp0: SCSI bus reset")
pcscp_board(bus_free --adapter pcscp --disk-opts=,busfree@cmd8 "--expect=pcscp0: unexpected disconnect")
# st, cd, uk and the scsibus control device on the Am53c974's bus
# (tests/scsi/periph.cmake); the chip resets its bus on request.
scsi_periph_boards(kernel.pcscp. pcscp --reset)
scsi_periph_boards(kernel.pcscp.tagged_ pcscp --reset --disk-opts=,inq7=0x12,disconnect=always)
