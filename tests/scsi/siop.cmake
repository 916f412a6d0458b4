# The 53c8xx SCRIPTS driver on the board (--scsi sym) under strict caches:
# sd0 at target 1 behind scsibus0 on a 53c810a, a 53c825 (wide) and a
# 53c860 (Ultra); the SCSI disk's board cases run over it and the host
# reads back what they wrote, and a power cut keeps what was flushed
# (dev/scsipi/tests/sd_board_check.py).  Further runs take the label case
# through tagged commands with disconnections and through the faults the
# driver recovers from (each must show where it prints).
set(SIOP_SCSIBUS "--expect=scsibus0 at siop0: 8 targets, 8 luns per target")
set(SIOP_SD "--expect=sd0 at scsibus0 target 1 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed")
function(siop_board name)
  add_test(NAME kernel.siop.sd_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/sd_board_check.py
            --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --work ${CMAKE_BINARY_DIR}/siop-board/${name}
            ${SIOP_SD} ${ARGN})
  set_tests_properties(kernel.siop.sd_${name} PROPERTIES LABELS kernel TIMEOUT 300)
endfunction()
set(SIOP_810 "--expect=siop0 at pci0 dev 14 function 0: Symbios Logic 53c810a (fast scsi)" ${SIOP_SCSIBUS})
siop_board(label --adapter sym ${SIOP_810})
siop_board(powercut --adapter sym --powercut ${SIOP_810})
siop_board(tagged --adapter sym --disk-opts=,disconnect=always,inq7=0x12 ${SIOP_810}
  "--expect=sd0: sync (100.00ns offset 8), 8-bit (10.000MB/s) transfers, tagged queueing")
siop_board(wide_825 --adapter sym,product=0x03,rev=0 --disk-opts=,inq7=0x32
  "--expect=siop0 at pci0 dev 14 function 0: Symbios Logic 53c825 (fast wide scsi)"
  "--expect=scsibus0 at siop0: 16 targets, 8 luns per target"
  "--expect=sd0: sync (100.00ns offset 8), 16-bit (20.000MB/s) transfers, tagged queueing")
siop_board(ultra_860 --adapter sym,product=0x06 --disk-opts=,inq7=0x12,disconnect=always
  "--expect=siop0 at pci0 dev 14 function 0: Symbios Logic 53c860 (ultra scsi)" ${SIOP_SCSIBUS}
  "--expect=sd0: sync (50.00ns offset 8), 8-bit (20.000MB/s) transfers, tagged queueing")
# The script in the chip's own RAM; and, its RAM not mappable, in host memory.
siop_board(ram_825a --adapter sym,product=0x03,rev=0x10 --disk-opts=,inq7=0x32,disconnect=always
  "--expect=siop0: using on-board RAM"
  "--expect=sd0: sync (100.00ns offset 8), 16-bit (20.000MB/s) transfers, tagged queueing")
siop_board(ram_unmapped --adapter sym,product=0x03,rev=0x10,ram=off --disk-opts=,inq7=0x32
  "--expect=siop0: can't map on-board RAM"
  "--expect=sd0: sync (100.00ns offset 8), 16-bit (20.000MB/s) transfers, tagged queueing")
# A WDTR the target rejects on a chip that may go synchronous: SDTR next.
siop_board(reject_wdtr --adapter sym,product=0x03,rev=0 --disk-opts=,inq7=0x32,reject=wdtr
  "--expect=sd0: sync (100.00ns offset 8), 8-bit (10.000MB/s) transfers, tagged queueing")
siop_board(reject_sdtr --adapter sym --disk-opts=,inq7=0x12,reject=sdtr
  "--expect=sd0: async, 8-bit transfers, tagged queueing")
# A target that rejects the tag message runs the command untagged.
siop_board(reject_tag --adapter sym --disk-opts=,inq7=0x12,reject=tag,disconnect=always)
siop_board(sense --adapter sym --disk-opts=,sense@cmd12=6/29/00:once)
siop_board(busy --adapter sym --disk-opts=,inq7=0x12,busy@cmd12)
siop_board(task_set_full --adapter sym --disk-opts=,inq7=0x12,qfull@cmd12
  "--expect=sd0(siop0:0:1:0): QUEUE FULL resulted in 0 openings")
siop_board(parity --adapter sym --disk-opts=,parity@cmd8:data-in "--expect=sd0(siop0:0:1:0): parity error"
  "--expect=siop0: scsi bus reset" "--expect=sd0(siop0:0:1:0): command with tag id 0 reset")
siop_board(bad_msg --adapter sym --disk-opts=,bad-msg@cmd8 "--expect=sd0(siop0:0:1:0): unhandled message 0x17")
siop_board(foreign_reset --adapter sym,reset-at-ms=6000 --disk-opts=,inq7=0x12 "--expect=siop0: scsi bus reset")
# A target that lets the bus go after a command block: that command is
# retried; one gone silent with a command: the time-out resets the bus and
# later I/O works.
siop_board(bus_free --adapter sym --disk-opts=,inq7=0x12,busfree@cmd8 "--expect=sd0(siop0:0:1:0): unexpected disconnect")
siop_board(silent_target --adapter sym --disk-opts=,inq7=0x12,silent@cmd12
  "--expect=sd0(siop0:0:1:0): command timeout, CDB: " "--expect=siop0: scsi bus reset"
  "--expect=sd0(siop0:0:1:0): command with tag id 1 reset")
# A target that sends data on a command without any (the 7th, a TEST UNIT
# READY): the script refuses a data phase the command does not allow; one
# that sends more than a read asked (the 8th) meets an empty move, never an
# earlier command's buffer.  The bus reset ends each, the command is retried.
siop_board(stray_data_in --adapter sym --disk-opts=,inq7=0x12,extra-in@cmd7=512
  "--expect=sd0(siop0:0:1:0): data phase in the wrong direction" "--expect=siop0: scsi bus reset")
siop_board(overrun --adapter sym --disk-opts=,inq7=0x12,extra-in@cmd8=512 "--expect=siop0: scsi bus reset")
# The 25th command's block (the blocks are used in turn) last held a longer
# transfer: an overrun there must still meet an empty move (an illegal
# instruction, the bus reset), never that transfer's buffer.
siop_board(overrun_after_a_longer_read --adapter sym --disk-opts=,inq7=0x12,extra-in@cmd25=512
  "--expect=siop0: scsi bus reset")
# The committed program is what the assembler makes of its source (the
# kernel's C library has <stdint.h>, not <cstdint>).
add_test(NAME kernel.siop.script_matches_source
  COMMAND sh -c "'${Python3_EXECUTABLE}' tools/scripts-asm.py dev/ic/siop_script.ss -o /dev/stdout --namespace siopscript | sed 's/#include <cstdint>/#include <stdint.h>/' | diff -u - dev/ic/siop_script.h"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(kernel.siop.script_matches_source PROPERTIES LABELS kernel)
# st, cd, uk and the scsibus control device on the 53c810's bus
# (tests/scsi/periph.cmake); the driver resets its bus on request.
scsi_periph_boards(kernel.siop. sym --reset)
