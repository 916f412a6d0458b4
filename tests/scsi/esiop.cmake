# The enhanced 53c8xx driver on the board's 53c8xx model (--scsi sym) under
# strict caches: the disk at target 1 attaches as sd0 behind scsibus0 and the
# SCSI disk's board cases run over it, the host reading back what they wrote
# (dev/scsipi/tests/sd_board_check.py).  A 53c875 (narrow and asynchronous,
# then wide, synchronous and tagged with disconnections), a 53c895 whose bus
# swaps from LVD to single-ended mid-run, a 53c1010 agreeing DT clocking by
# PPR (and two disks at once on it), and the faults the driver recovers
# from (each must show).
set(ESIOP_ATTACH
  "--expect=scsibus0 at esiop0: 16 targets, 8 luns per target"
  "--expect=sd0 at scsibus0 target 1 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed")
set(ESIOP_RAM "--expect=esiop0: using on-board RAM")
function(esiop_board name adapter)
  add_test(NAME kernel.esiop.sd_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/sd_board_check.py
            --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --work ${CMAKE_BINARY_DIR}/esiop-board/${name}
            --adapter ${adapter} ${ESIOP_ATTACH} ${ARGN})
  set_tests_properties(kernel.esiop.sd_${name} PROPERTIES LABELS kernel TIMEOUT 300)
endfunction()
# The script in on-chip RAM, or (esiop_host_board) in a host page.
macro(esiop_ram_board name adapter)
  esiop_board(${name} ${adapter} ${ESIOP_RAM} ${ARGN})
endmacro()
macro(esiop_host_board name adapter)
  esiop_board(${name} ${adapter} ${ARGN})
endmacro()
set(ESIOP_875 sym,product=0x0f)
set(ESIOP_WIDE_TAGGED "--expect=sd0: sync (50.00ns offset 15), 16-bit (40.000MB/s) transfers, tagged queueing")
esiop_ram_board(875_label ${ESIOP_875} "--expect=esiop0 at pci0 dev 14 function 0: Symbios Logic 53c875 (ultra-wide scsi)"
  "--expect=sd0: async, 8-bit transfers")
esiop_ram_board(875_powercut ${ESIOP_875} --powercut)
esiop_ram_board(875_tagged ${ESIOP_875} --disk-opts=,disconnect=always,inq7=0x32 ${ESIOP_WIDE_TAGGED})
esiop_ram_board(895_mode_change sym,product=0x0c,mode-change@ms=6000 --disk-opts=,inq7=0x32
  "--expect=esiop0 at pci0 dev 14 function 0: Symbios Logic 53c895 (ultra2-wide scsi)"
  "--expect=esiop0: switching to single-ended mode" ${ESIOP_WIDE_TAGGED})
# (INQUIRY byte 56, the clocking the disk claims, needs an answer past 36 bytes.)
esiop_ram_board(1010_dt sym,product=0x20,rev=1 --disk-opts=,inq7=0x32,inq56=0x0c,inquiry=96,ppr=on,sync=9/31
  "--expect=esiop0 at pci0 dev 14 function 0: Symbios Logic 53c1010-33 (ultra3-wide scsi)"
  "--expect=sd0: sync (12.50ns offset 31), 16-bit (160.000MB/s) transfers, tagged queueing")
esiop_host_board(875_host_ram sym,product=0x0f,ram=off --disk-opts=,disconnect=always,inq7=0x32
  "--expect=esiop0: can't map on-board RAM" ${ESIOP_WIDE_TAGGED})
esiop_ram_board(sense ${ESIOP_875} --disk-opts=,inq7=0x32,sense@cmd8=3/11/00:once)
esiop_ram_board(busy_qfull ${ESIOP_875} --disk-opts=,inq7=0x32,busy@cmd8,qfull@cmd9
  "--expect=sd0(esiop0:0:1:0): QUEUE FULL resulted in 0 openings")
esiop_ram_board(parity ${ESIOP_875} --disk-opts=,inq7=0x32,parity@cmd8:data-in
  "--expect=sd0(esiop0:0:1:0): parity error" "--expect=esiop0: scsi bus reset")
esiop_ram_board(tag_reject ${ESIOP_875} --disk-opts=,inq7=0x32,reject=tag ${ESIOP_WIDE_TAGGED})
esiop_ram_board(foreign_reset ${ESIOP_875},reset-at-ms=6000 --disk-opts=,inq7=0x32 "--expect=esiop0: scsi bus reset")
esiop_ram_board(bad_msg ${ESIOP_875} --disk-opts=,inq7=0x32,bad-msg@cmd8 "--expect=sd0(esiop0:0:1:0): unhandled message 0x17")
esiop_ram_board(reject_wdtr ${ESIOP_875} --disk-opts=,inq7=0x32,reject=wdtr
  "--expect=sd0: sync (50.00ns offset 15), 8-bit (20.000MB/s) transfers, tagged queueing")
esiop_ram_board(reject_sdtr ${ESIOP_875} --disk-opts=,inq7=0x32,reject=sdtr,disconnect=always
  "--expect=sd0: async, 16-bit transfers, tagged queueing")
esiop_ram_board(target_negotiates ${ESIOP_875} --disk-opts=,inq7=0x32,initiate=wdtr,initiate=sdtr
  ${ESIOP_WIDE_TAGGED})
# A target that lets the bus go after a command block: that command is
# retried; one gone silent with a command: the time-out resets the bus and
# later I/O works.
esiop_ram_board(bus_free ${ESIOP_875} --disk-opts=,inq7=0x32,busfree@cmd8
  "--expect=sd0(esiop0:0:1:0): unexpected disconnect")
esiop_ram_board(silent_target ${ESIOP_875} --disk-opts=,inq7=0x32,silent@cmd12
  "--expect=sd0(esiop0:0:1:0): command timeout, CDB: " "--expect=esiop0: scsi bus reset"
  "--expect=sd0(esiop0:0:1:0): command with tag id 0 reset")
# Data sent on a command without any (the 7th): the script refuses a data
# phase the command does not allow; more than a read asked (the 8th): an
# empty move.  The bus reset ends each, the command is retried.
esiop_ram_board(stray_data_in ${ESIOP_875} --disk-opts=,inq7=0x32,extra-in@cmd7=512
  "--expect=sd0(esiop0:0:1:0): data phase in the wrong direction" "--expect=esiop0: scsi bus reset")
esiop_ram_board(overrun ${ESIOP_875} --disk-opts=,inq7=0x32,extra-in@cmd8=512 "--expect=esiop0: scsi bus reset")
# A DT-capable disk that refuses PPR: the 53c1010 settles on asynchronous
# narrow transfers (untagged: its products carry the reselection erratum);
# a disk that claims no DT clocking is offered WDTR and SDTR.
esiop_ram_board(1010_ppr_refused sym,product=0x20,rev=1 --disk-opts=,inq7=0x32,inq56=0x0c,inquiry=96
  "--expect=sd0: async, 8-bit transfers")
esiop_ram_board(1010_no_dt sym,product=0x20,rev=1 --disk-opts=,inq7=0x32 ${ESIOP_WIDE_TAGGED})
# Two disks read at once on a 53c1010, each target reselecting among the
# other's selections: every reselection restores its own SCNTL3, SXFER and
# SCNTL4 (DT clocking), else the DT disk meets a gross error.  First a DT
# disk beside a single-transition one, then two DT disks at two periods.
function(esiop_two_disks name)
  add_test(NAME kernel.esiop.two_disks_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scsi/sym_two_disks_check.py
            --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --work ${CMAKE_BINARY_DIR}/esiop-board/two_${name}
            --adapter sym,product=0x20,rev=1 --forbid "gross error" --forbid "scsi bus reset" ${ARGN})
  set_tests_properties(kernel.esiop.two_disks_${name} PROPERTIES LABELS kernel TIMEOUT 300)
endfunction()
set(ESIOP_DT_DISK ",inq7=0x32,inq56=0x0c,inquiry=96,ppr=on,disconnect=always")
esiop_two_disks(dt_and_st --disk1=${ESIOP_DT_DISK},sync=9/31 --disk2=,inq7=0x32,disconnect=always
  "--expect=sd0: sync (12.50ns offset 31), 16-bit (160.000MB/s) transfers, tagged queueing"
  "--expect=sd1: sync (50.00ns offset 15), 16-bit (40.000MB/s) transfers, tagged queueing")
esiop_two_disks(both_dt --disk1=${ESIOP_DT_DISK},sync=9/31 --disk2=${ESIOP_DT_DISK},sync=10/31
  "--expect=sd0: sync (12.50ns offset 31), 16-bit (160.000MB/s) transfers, tagged queueing"
  "--expect=sd1: sync (25.00ns offset 31), 16-bit (80.000MB/s) transfers, tagged queueing")
# A chip whose script processor never runs: the scan's commands time out,
# reset the bus and end, and the boot goes on.
add_test(NAME kernel.esiop.stuck_scripts_end_the_scan
  COMMAND sh ${CMAKE_SOURCE_DIR}/dev/ic/tests/esiop_stuck_check.sh $<TARGET_FILE:sorvik-emu>
          ${SORVIK_ARM_BINARY_DIR}/sorvik ${CMAKE_BINARY_DIR}/esiop-board/stuck)
set_tests_properties(kernel.esiop.stuck_scripts_end_the_scan PROPERTIES LABELS kernel TIMEOUT 300)
# st, cd, uk and the scsibus control device on the 53c875's bus
# (tests/scsi/periph.cmake); the driver resets its bus on request.
scsi_periph_boards(kernel.esiop. ${ESIOP_875} --reset)
