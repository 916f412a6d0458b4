# Images of the real kernel's root file system: `make boot`'s, and one per
# layout for the board runs of the test init (tests/user/fstest_init.c).
# Each is remade when its builder, manifest or programs change.

set(FFSBOOT_DIR ${CMAKE_BINARY_DIR}/ufs-images)
configure_file(${CMAKE_CURRENT_LIST_DIR}/boot.manifest.in ${FFSBOOT_DIR}/boot.manifest @ONLY)
root_image(${FFSBOOT_DIR}/boot.img ${FFSBOOT_DIR}/boot.manifest --format ufs2 --label --size 8M --bsize 8192
           --fsize 1024 --seed 11 --fsmnt /)
set(FFSBOOT_IMAGES ${FFSBOOT_DIR}/boot.img)

# flavour: layout, options of the builder, and the test init's options.
set(FFSBOOT_FLAVOURS ufs2 ufs1 ufs1-old)
set(FFSBOOT_ufs2_ARGS --bsize 8192 --fsize 1024 --ncg 3 --clusters 8)
set(FFSBOOT_ufs1_ARGS --bsize 4096 --fsize 512 --ncg 4)
set(FFSBOOT_ufs1-old_ARGS --bsize 8192 --fsize 2048 --ncg 3)
set(FFSBOOT_discard_FORMAT ufs2)
foreach(flavour ${FFSBOOT_FLAVOURS} discard)
  if(flavour STREQUAL "discard")
    set(format ufs2)
    set(args ${FFSBOOT_ufs2_ARGS})
    set(FSTEST_CONF "seed=7 discard")
  else()
    set(format ${flavour})
    set(args ${FFSBOOT_${flavour}_ARGS})
    string(LENGTH "${flavour}" seed)
    set(FSTEST_CONF "seed=${seed}")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/fstest.manifest.in ${FFSBOOT_DIR}/fstest-${flavour}.manifest @ONLY)
  root_image(${FFSBOOT_DIR}/fstest-${flavour}.img ${FFSBOOT_DIR}/fstest-${flavour}.manifest
             --format ${format} --label --size 8M ${args} --seed 5 --fsmnt /)
  list(APPEND FFSBOOT_IMAGES ${FFSBOOT_DIR}/fstest-${flavour}.img)
endforeach()
# The process-record run's root (tests/user/proc_records.c as init).
configure_file(${CMAKE_CURRENT_LIST_DIR}/procrec.manifest.in ${FFSBOOT_DIR}/procrec.manifest @ONLY)
root_image(${FFSBOOT_DIR}/procrec.img ${FFSBOOT_DIR}/procrec.manifest --format ufs2 --label --size 8M
           --bsize 8192 --fsize 1024 --seed 17 --fsmnt /)
# The securelevel device runs' file system, bare: their check script puts
# it on a disk of its own layout.
configure_file(${CMAKE_CURRENT_LIST_DIR}/secdev.manifest.in ${FFSBOOT_DIR}/secdev.manifest @ONLY)
root_image(${FFSBOOT_DIR}/secdev-fs.img ${FFSBOOT_DIR}/secdev.manifest --format ufs2 --size 4M --bsize 8192
           --fsize 1024 --seed 17 --fsmnt /)
# A labelled disk with no file system on it, for the root dialog's boots.
add_custom_command(OUTPUT ${FFSBOOT_DIR}/nofs.img
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py ${FFSBOOT_DIR}/nofs.img --sectors 32768
          --mbr 0xa9:63:32705 --label --part a:63:28672:ffs --part b:28735:4033:swap
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py
  COMMENT "Disk image nofs.img"
  VERBATIM)
add_custom_target(ffsboot-images ALL DEPENDS ${FFSBOOT_IMAGES} ${FFSBOOT_DIR}/procrec.img
                  ${FFSBOOT_DIR}/secdev-fs.img ${FFSBOOT_DIR}/nofs.img)

# The boots on these roots, once the kernel has the fast file system and
# the tree has its checker.
set(FFSBOOT_CHECK ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ffs_board_check.py
    --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik)
if(EXISTS ${CMAKE_SOURCE_DIR}/ufs/ffs/ffs_vfsops.cpp)
  # `make boot`: the root chosen from the boot option, init's lines (the
  # two old-convention programs it runs among them), the halt.
  add_test(NAME kernel.boot.ffs_root
    COMMAND ${FFSBOOT_CHECK} --image ${FFSBOOT_DIR}/boot.img --work ${FFSBOOT_DIR}/boot-run.img
            --expect "boot device: wd0" --expect "root on wd0a dumps on wd0b"
            --expect "root file system type: ffs"
            --expect "init: running from the root file system" --expect "init: started as init"
            --expect "hello32: argc 3" --expect "hello32: argv[0] /bin/hello32" --expect "hello32: argv[2] init"
            --expect "hello32: envp[0] GREETING=hi" --expect "init: /bin/hello32 ended with status 0x0"
            --expect "hello32: argv[0] /bin/hello32.zmagic" --expect "hello32: envp[0] GREETING=hi"
            --expect "init: /bin/hello32.zmagic ended with status 0x0"
            --expect "init: halting" --expect "syncing disks... done"
            --expect "The operating system has halted." --expect "rebooting..."
            --emu-option=--cache --emu-option=strict)
  set_tests_properties(kernel.boot.ffs_root PROPERTIES LABELS kernel TIMEOUT 120)
  # `make boot` on a terminal: init within a bound of virtual time, and on
  # the com0 console every byte the kernel wrote, to the reset.
  add_test(NAME kernel.boot.on_a_terminal
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/boot_pty_check.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${FFSBOOT_DIR}/boot.img --work ${FFSBOOT_DIR}/boot-pty)
  set_tests_properties(kernel.boot.on_a_terminal PROPERTIES LABELS kernel TIMEOUT 240)
  # The debugger from a terminal: "-d" stops twice, Ctrl-] b breaks into
  # it on com0, and its trace names and places the frames.
  find_program(DDB_ARM_NM arm-none-eabi-nm REQUIRED)
  add_test(NAME kernel.ddb.break_key
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_break_key.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${FFSBOOT_DIR}/boot.img --nm ${DDB_ARM_NM})
  set_tests_properties(kernel.ddb.break_key PROPERTIES LABELS kernel TIMEOUT 180)
  # The start-up steps from the root's choice on, each entered once (and
  # left: the profile counts a call when it returns, so the last step,
  # uvm_scheduler, which never does, is not among them).
  add_test(NAME kernel.boot.startup_ffs_root
    COMMAND ${FFSBOOT_CHECK} --image ${FFSBOOT_DIR}/boot.img --work ${FFSBOOT_DIR}/boot-steps.img
            --expect "boot device: wd0" --expect "root on wd0a dumps on wd0b" --expect "root file system type: ffs"
            --expect "init: running from the root file system"
            --expect "init: kern.boottime is the clock's boot time, and init started then" --expect "turning of swap... done"
            --expect "The operating system has halted."
            --calls cpu_rootconf=1 --calls rootconf=1 --calls setroot=1 --calls cpu_dumpconf=1
            --calls domountroothook=1 --calls vfs_mountroot=1 --calls ffs_mountroot=1
            --calls mountroothook_destroy=1 --calls config_create_mountrootthreads=1 --calls inittodr=1
            --calls config_finalize_mountroot=1 --calls start_init=1 --calls sys_execve=1
            --calls uvm_swap_init=1 --calls uvm_swap_shutdown=1)
  set_tests_properties(kernel.boot.startup_ffs_root PROPERTIES LABELS kernel TIMEOUT 120)
  # Single user (boot flag -s): init's second argument.
  add_test(NAME kernel.boot.ffs_root_single_user
    COMMAND ${FFSBOOT_CHECK} --image ${FFSBOOT_DIR}/boot.img --work ${FFSBOOT_DIR}/boot-single.img
            --expect "root file system type: ffs" --expect "init: started as init -s"
            --expect "The operating system has halted." -- -s)
  set_tests_properties(kernel.boot.ffs_root_single_user PROPERTIES LABELS kernel TIMEOUT 120)
  # Asked for everything (boot flag -a): the defaults for the root, then
  # an init path that does not exist, one that is not absolute, then the
  # default path.
  string(REPEAT "\\x08" 3000 pad)
  string(REPEAT "\\x08" 200 gap)
  add_test(NAME kernel.boot.ffs_root_asked
    COMMAND ${FFSBOOT_CHECK} --image ${FFSBOOT_DIR}/boot.img --work ${FFSBOOT_DIR}/boot-asked.img
            "--emu-option=--console-input=${pad}\\r${gap}\\r${gap}\\r${gap}/nope\\r${gap}nope\\r${gap}\\r"
            --expect "root device (default wd0a): " --expect "dump device (default wd0b): "
            --expect "file system (default generic): " --expect "root on wd0a dumps on wd0b"
            --expect "root file system type: ffs"
            --expect "init path (default /sbin/init): /nope" --expect "init: trying /nope"
            --expect "exec /nope: error 2" --expect "init path (default /sbin/init): nope"
            --expect "use absolute path, \"ddb\", \"halt\", or \"reboot\""
            --expect "init path (default /sbin/init): "
            --expect "init: trying /sbin/init" --expect "init: running from the root file system"
            --expect "The operating system has halted." -- -a)
  set_tests_properties(kernel.boot.ffs_root_asked PROPERTIES LABELS kernel TIMEOUT 120)
  # An ordinary user reads whole process, thread and file records: no
  # kernel address in them, nothing that changes between reads of an idle
  # process.
  add_test(NAME kernel.boot.proc_records_unprivileged
    COMMAND ${FFSBOOT_CHECK} --image ${FFSBOOT_DIR}/procrec.img --work ${FFSBOOT_DIR}/procrec-run.img
            --expect "root file system type: ffs" --expect "procrec: 25 checks, 0 failed"
            --expect "procrec: reader status 0x0" --expect "The operating system has halted.")
  set_tests_properties(kernel.boot.proc_records_unprivileged PROPERTIES LABELS kernel TIMEOUT 120)
endif()
# Raw disk access and mount updates at securelevels 0, 1 and 2, a revoke
# of the root's block device, then the root checked.
add_test(NAME kernel.boot.securelevel_devices
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/secdev_board_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
          --fs ${FFSBOOT_DIR}/secdev-fs.img --work ${FFSBOOT_DIR}/secdev-run.img
          --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py)
set_tests_properties(kernel.boot.securelevel_devices PROPERTIES LABELS kernel TIMEOUT 240)
if(EXISTS ${CMAKE_SOURCE_DIR}/ufs/ffs/ffs_vfsops.cpp AND EXISTS ${CMAKE_SOURCE_DIR}/tools/ffs/readers_check.py)
  foreach(flavour ${FFSBOOT_FLAVOURS} discard cypress)
    set(image ${flavour})
    # Every reader must agree with the checker on what the kernel wrote.
    set(extra --strict-readers)
    if(flavour STREQUAL "discard")
      list(APPEND extra --discard)
    elseif(flavour STREQUAL "cypress")
      set(image ufs2)
      list(APPEND extra --ide cypress)
    endif()
    add_test(NAME ktest.ffs_root_${flavour}
      COMMAND ${FFSBOOT_CHECK} --image ${FFSBOOT_DIR}/fstest-${image}.img
              --work ${FFSBOOT_DIR}/fstest-${flavour}-run.img
              --checker ${CMAKE_SOURCE_DIR}/tools/ffs/readers_check.py ${extra})
    set_tests_properties(ktest.ffs_root_${flavour} PROPERTIES LABELS ktest TIMEOUT 300)
  endforeach()
endif()

# The serial-console boot: the kernel's console on the host bridge's
# serial port behind a pseudo-terminal, and a script typing at the
# session its test init starts there.
configure_file(${CMAKE_SOURCE_DIR}/tests/console/console.manifest.in ${FFSBOOT_DIR}/console.manifest @ONLY)
root_image(${FFSBOOT_DIR}/console.img ${FFSBOOT_DIR}/console.manifest --format ufs2 --label --size 8M
           --bsize 8192 --fsize 1024 --seed 13 --fsmnt /)
add_custom_target(console-image ALL DEPENDS ${FFSBOOT_DIR}/console.img)
find_program(EXPECT_PROGRAM expect REQUIRED)
add_test(NAME kernel.console.serial_tty
  COMMAND ${EXPECT_PROGRAM} -f ${CMAKE_SOURCE_DIR}/tests/console/console_tty.exp $<TARGET_FILE:sorvik-emu>
          ${SORVIK_ARM_BINARY_DIR}/sorvik ${FFSBOOT_DIR}/console.img ${FFSBOOT_DIR}/console-run.img)
set_tests_properties(kernel.console.serial_tty PROPERTIES LABELS kernel TIMEOUT 90)
# The screen-switching boot: a process controls a screen of the VGA's
# display (not the console) and answers the release and acquire signals,
# refuses, lets a release time out, and a killed controller lets the next
# switch through (tests/user/vt_switch.c).
configure_file(${CMAKE_SOURCE_DIR}/tests/ffsboot/vtswitch.manifest.in ${FFSBOOT_DIR}/vtswitch.manifest @ONLY)
root_image(${FFSBOOT_DIR}/vtswitch.img ${FFSBOOT_DIR}/vtswitch.manifest --format ufs2 --label --size 8M
           --bsize 8192 --fsize 1024 --seed 19 --fsmnt /)
add_custom_target(vtswitch-image ALL DEPENDS ${FFSBOOT_DIR}/vtswitch.img)
add_test(NAME kernel.boot.vt_switch
  COMMAND ${FFSBOOT_CHECK} --image ${FFSBOOT_DIR}/vtswitch.img --work ${FFSBOOT_DIR}/vtswitch-run.img
          --budget 20G --emu-option=--device --emu-option=vga
          --expect "wsdisplay0 at vga0 kbdmux 1" --expect "root file system type: ffs"
          --expect "usl_detachtimeout" --expect "usl_detachack: not detaching"
          --expect "usl_sync_check: process 2 died" --expect "vtsw: 40 checks, 0 failed"
          --expect "The operating system has halted.")
set_tests_properties(kernel.boot.vt_switch PROPERTIES LABELS kernel TIMEOUT 240)
# The terminal peer boots: the init relays between the serial console and
# screen 1 of the VGA's display (tests/user/vt_board.c); vttest on the
# host's end walks its menus and its reports are judged as on the host,
# and pyte's streams are drawn on the board and the snapshots' screens
# compared with pyte's.
configure_file(${CMAKE_SOURCE_DIR}/tests/display/vtboard.manifest.in ${FFSBOOT_DIR}/vtboard.manifest @ONLY)
root_image(${FFSBOOT_DIR}/vtboard.img ${FFSBOOT_DIR}/vtboard.manifest --format ufs2 --label --size 8M
           --bsize 8192 --fsize 1024 --seed 23 --fsmnt /)
add_custom_target(vtboard-image ALL DEPENDS ${FFSBOOT_DIR}/vtboard.img)
set(VTBOARD_ARGS --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
    --init ${SORVIK_ARM_BINARY_DIR}/tests/user/user-vt-board --image ${FFSBOOT_DIR}/vtboard.img)
add_test(NAME kernel.boot.vttest_board
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/display/vttest_board.py ${VTBOARD_ARGS}
          --work ${FFSBOOT_DIR}/vtboard-vttest.img --out ${FFSBOOT_DIR}/vttest-board-screens)
set_tests_properties(kernel.boot.vttest_board PROPERTIES LABELS kernel TIMEOUT 300)
add_test(NAME kernel.boot.pyte_board
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/display/pyte_board.py ${VTBOARD_ARGS}
          --work ${FFSBOOT_DIR}/vtboard-pyte.img --out ${FFSBOOT_DIR}/pyte-board-snapshots
          --allow ${CMAKE_SOURCE_DIR}/tests/display/pyte_diff.txt)
set_tests_properties(kernel.boot.pyte_board PROPERTIES LABELS kernel TIMEOUT 300)
# The VGA line feed's instruction targets (tools/bench-vga-lf.sh): moving
# the display start at most 1,500, copying at least five times dearer.
add_test(NAME kernel.bench.vga_lf COMMAND bash ${CMAKE_SOURCE_DIR}/tools/bench-vga-lf.sh ${CMAKE_BINARY_DIR})
set_tests_properties(kernel.bench.vga_lf PROPERTIES LABELS kernel TIMEOUT 180)
# The same session with the console on the ISA serial port com0.
add_test(NAME kernel.com.console_tty
  COMMAND ${EXPECT_PROGRAM} -f ${CMAKE_SOURCE_DIR}/tests/console/console_tty.exp $<TARGET_FILE:sorvik-emu>
          ${SORVIK_ARM_BINARY_DIR}/sorvik ${FFSBOOT_DIR}/console.img ${FFSBOOT_DIR}/com-console-run.img com)
set_tests_properties(kernel.com.console_tty PROPERTIES LABELS kernel TIMEOUT 90)
