# Registered beside the code; included from tests/ktest/tests.cmake.
foreach(swap_case "table;swap_table;udma=5" "wd0b;swap_wd0b;udma=5" "wedge;swap_wedge;udma=5")
  list(GET swap_case 0 swap_name)
  list(GET swap_case 1 swap_word)
  list(GET swap_case 2 swap_disk)
  add_test(NAME ktest.swap_board_${swap_name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "swap_board.*" --budget 40G --timeout 600
            ${SWAP_BOARD_RAM} --emu-option=--ide --emu-option=m5229
            --emu-option=--disk --emu-option=${SWAP_BOARD_DISK},channel=0,drive=0,cow,${swap_disk} ${swap_word})
  set_tests_properties(ktest.swap_board_${swap_name} PROPERTIES LABELS ktest TIMEOUT 660
    FIXTURES_REQUIRED swap_board_disk)
endforeach()
add_test(NAME ktest.swap_board_write_error
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --budget 40G --timeout 600 ${SWAP_BOARD_EMU},fault=idnf@8200
          --expect "wd0b: error writing fsbn 8 of 8-135 (wd0 bn 8200; cn 8 tn 2 sn 10)"
          --expect-re "# user: swap off with [0-9]+ blocks in use; the 4 MiB kept read back"
          --expect-re "ok [0-9]+ swap_board.a_failed_write_loses_no_data"
          --expect-re "# [0-9]+ passed, 0 failed" "ktest=swap_board.*" swap_write_error)
# Two processes asking more anonymous memory than memory and swap (wd0e's
# 8 pages): one at least killed "out of swap", the kernel running on with
# every slot back.
add_test(NAME ktest.swap_board_exhaust
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --budget 40G --timeout 600 ${SWAP_BOARD_EMU}
          --expect-re "UVM: pid [0-9]+ \\(swap_calls\\), uid 0 killed: out of swap"
          --expect-re "# user: exhaust: [12] killed, [01] whole; [0-9]+ blocks of swap in use before, [0-9]+ after"
          --expect-re "ok [0-9]+ swap_board.two_processes_exhaust_memory_and_swap"
          --expect-re "# [0-9]+ passed, 0 failed" "ktest=swap_board.*" swap_exhaust)
set_tests_properties(ktest.swap_board_exhaust PROPERTIES LABELS ktest TIMEOUT 660
  FIXTURES_REQUIRED swap_board_disk)
add_test(NAME ktest.swap_board_reboot
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --budget 40G --timeout 600 ${SWAP_BOARD_EMU}
          --expect-re "# swap: rebooting with [0-9]+ slots in use"
          --expect "turning of swap... done"
          --expect-re "ok [0-9]+ swap_board.reboot_turns_swap_off"
          --expect-re "# [0-9]+ passed, 0 failed" "ktest=swap_board.*" swap_reboot)
set_tests_properties(ktest.swap_board_write_error ktest.swap_board_reboot PROPERTIES LABELS ktest TIMEOUT 660
  FIXTURES_REQUIRED swap_board_disk)
# Swap to files of a fast file system on wd0 (uvm/tests/swap_fs.manifest):
# a regular-file area, and a vnode disk over another file.
ffs_image(swapfs.img ufs2 ${CMAKE_SOURCE_DIR}/uvm/tests/swap_fs.manifest
  --size 72M --bsize 16384 --fsize 2048 --seed 31 --fsmnt /)
foreach(swap_case "file;swap_file" "vnd;swap_vnd")
  list(GET swap_case 0 swap_name)
  list(GET swap_case 1 swap_word)
  add_test(NAME ktest.swap_board_${swap_name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "swap_board.*" --budget 40G --timeout 600
            ${SWAP_BOARD_RAM} --emu-option=--ide --emu-option=m5229
            --emu-option=--disk --emu-option=${FFS_IMAGE_DIR}/swapfs.img,channel=0,drive=0,cow,udma=5 ${swap_word})
  set_tests_properties(ktest.swap_board_${swap_name} PROPERTIES LABELS ktest TIMEOUT 660)
endforeach()
