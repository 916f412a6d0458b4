# The kernel images booted in the emulator: the in-kernel test groups of
# sorvik-test (one CTest test per suite, judged by run_ktest.py), the boot
# of sorvik itself, and the runner's own tests.
#
# A new suite of in-kernel tests gets its line in KTEST_SUITES; ktest.all
# runs every test of the image, so a suite left out still runs somewhere.

set(KTEST_EMU $<TARGET_FILE:sorvik-emu>)
set(KTEST_IMAGE ${SORVIK_ARM_BINARY_DIR}/sorvik-test)
set(KTEST_KERNEL ${SORVIK_ARM_BINARY_DIR}/sorvik)
set(KTEST_DIR ${CMAKE_CURRENT_LIST_DIR})

set(KTEST_SUITES ilist string early_printf cats sched_4qel mutex rwlock kernel_lock pcq callback once startup vnode buf syncer physio mount genfs genio tmpfs tmpfs_lookup specdev lockf
                 lookup namecache
                 kprintf snprintf printf aprint vmem pool pool_cache devsw evcnt module
                 rb ptree cdbr hash prop prop_xml ppath mtprng format strutil inet extent blist kcpuset percpu ipi pcu xcall workqueue uvm_page uvm_aobj uvm_map uvm_amap uvm_km uvm_pdaemon uvm_fault uvm_pager ubc kmem cpufunc exception fiq syscall user
                 intr clock timecounter ntp time timecalls clock_time calendar todr pps rnd_board ksyms
                 cons msgbuf fcom bus_dma sysctl sysctl_board resource
                 copy atomic lock_cas_restart lock_cas_abort pmap pmap_activate
                 digest rijndael des blowfish camellia arc4 aes_xcbc_mac aes_gmac cipher_alignment
                 cpuswitch softint cpuctl autoconf machdep uio pci specificdata kthread
                 descrip
                 exec_subr exec_aout exec_script
                 core
                 exec_elf32
                 sigcalls
                 exec_scripts exec spawn sigframe core_signal
                 ktrace
                 ktrace_user
                 lwp_create
                 ptrace
                 ptrace_lwp
                 acct
                 boot
                 disk disklabel dkwedge ata
                 fstest)

# mbuf
list(APPEND KTEST_SUITES mbuf)
# nfs_module: the NFS client's type, module and nodes on the board
list(APPEND KTEST_SUITES nfs_module)
# nfsserver_module: the NFS server's module and call 155 on the board
list(APPEND KTEST_SUITES nfsserver_module)
# bus_space: the generic repeated accesses
list(APPEND KTEST_SUITES bus_space)
# ffsalloc
list(APPEND KTEST_SUITES ffsalloc)
# ufsdir
list(APPEND KTEST_SUITES ufsdir)
# select
list(APPEND KTEST_SUITES select)
# pipe
list(APPEND KTEST_SUITES pipe_user)
# aio
list(APPEND KTEST_SUITES aio)
# mqsem
list(APPEND KTEST_SUITES mqsem)
# sysvmsg: message queues between processes.
list(APPEND KTEST_SUITES sysv_msg)
# sysvsemshm
list(APPEND KTEST_SUITES sysvsemshm)
# ipcfuzz
list(APPEND KTEST_SUITES ipc_fuzz)
# kevent
list(APPEND KTEST_SUITES kevent)
# itimer
list(APPEND KTEST_SUITES itimer)
# mem
list(APPEND KTEST_SUITES memdev)
# tty: the terminal base on the board.
list(APPEND KTEST_SUITES tty)
# pty: a job on a pseudo-terminal between user processes.
list(APPEND KTEST_SUITES pty_user)
# tty_input: terminal input and reads on the board.
list(APPEND KTEST_SUITES tty_input)
# tty_fuzz: hostile requests and records for the terminals.
list(APPEND KTEST_SUITES tty_fuzz)

# klog
list(APPEND KTEST_SUITES klog)
# cons_redirect: console output given to a pseudo-terminal.
list(APPEND KTEST_SUITES cons_redirect)
# md: the memory disk, kernel memory and a user process serving it.
list(APPEND KTEST_SUITES md)
# ether_user: interface cloners from a user program.
list(APPEND KTEST_SUITES ether_user)
# atalk_spl: the interrupt level of a thread that sleeps at the network level.
list(APPEND KTEST_SUITES atalk_spl)
# inet_board: ARP, reassembly, AARP and IGMP timelines over etest in
# virtual time; UDP and raw sockets over lo0.
list(APPEND KTEST_SUITES inet_board)
# tcp_board: TCP against scripted segments over etest1, the timers'
# timelines in virtual time.
list(APPEND KTEST_SUITES tcp_board)
# in6addr_board: IPv6 link-local zones, link down and up, temporary
# identifiers over etest0 and etest1 in virtual time.
list(APPEND KTEST_SUITES in6addr_board)
# inet6_board: UDP, TCP and raw IPv6 sockets over lo0, fragments and
# reassembly, ICMPv6 echo and type filters.
list(APPEND KTEST_SUITES inet6_board)
# icmp6_reflect: echo replies follow the peer's route as it changes, over
# etest8 and etest9.
list(APPEND KTEST_SUITES icmp6_reflect)
# nd6_board: neighbour discovery, detection, router advertisements and MLD
# over etest6 in virtual time.
list(APPEND KTEST_SUITES nd6_board)
# wsevent_board, wsfont_board: the event queue and the font registry.
list(APPEND KTEST_SUITES wsevent_board wsfont_board)
# wsdisplay: the display layer over a driver double.
list(APPEND KTEST_SUITES wsdisplay)
# vt100: the vt100 emulation over a screen of the test's own, on the board.
list(APPEND KTEST_SUITES vt100)
# ddb: the debugger's error return and expression nesting on the board.
list(APPEND KTEST_SUITES ddb)
# ddb_sym: the image's own symbol table through the debugger's printing.
list(APPEND KTEST_SUITES ddb_sym)
# CAST-128, Skipjack, the cipher modules, and the compression transform
list(APPEND KTEST_SUITES cast128 skipjack cipher_modules deflate)
# opencrypto: the framework with its thread and soft interrupt
list(APPEND KTEST_SUITES opencrypto)
# The per-process files of procfs from user programs, the board's caches
# modelled.
add_test(NAME ktest.procfs_proc
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "procfs_proc.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.procfs_proc PROPERTIES LABELS ktest TIMEOUT 300)
foreach(suite ${KTEST_SUITES})
  add_test(NAME ktest.${suite}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "${suite}.*")
  set_tests_properties(ktest.${suite} PROPERTIES LABELS ktest TIMEOUT 120)
endforeach()
# procfs mounted through the mount call, looked up and listed as root and
# as an ordinary user under the production models.
add_test(NAME ktest.procfs
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "procfs.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.procfs PROPERTIES LABELS ktest TIMEOUT 120)
# Null and umap mounts over the tmpfs root through the mount call, the
# board's caches modelled.
add_test(NAME ktest.layerfs
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "layerfs.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.layerfs PROPERTIES LABELS ktest TIMEOUT 120)
# kernfs and fdesc mounted on the tmpfs root, with a user program as an
# ordinary user and as root, the board's caches modelled.
add_test(NAME ktest.kernfs
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "kernfs.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.kernfs PROPERTIES LABELS ktest TIMEOUT 120)

# Overlay over the directory it covers, forced unmounts with open files.
add_test(NAME ktest.layer_mounts
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "layer_mounts.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.layer_mounts PROPERTIES LABELS ktest TIMEOUT 120)
# Overlay over a directory of the standard fast file system image on wd0.
add_test(NAME ktest.layer_mounts_ffs
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "layer_mounts.overlay_over_an_ffs_directory"
          --budget 4G --timeout 200 --emu-option=--cache --emu-option=strict --emu-option=--ide
          --emu-option=m5229 --emu-option=--disk
          --emu-option=${CMAKE_BINARY_DIR}/ufs-images/ufs2.img,channel=0,drive=0,cow layer_mounts_ffs)
set_tests_properties(ktest.layer_mounts_ffs PROPERTIES LABELS ktest TIMEOUT 300)
# The file rows on a union whose upper layer is a fast file system, the
# upper image read back after the halt.
add_test(NAME rows.fs_union_ffs
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/fs/layerfs/tests/union_rows_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --run-ktest ${KTEST_DIR}/run_ktest.py
          --native-dir ${CMAKE_BINARY_DIR}/tests --upper ${FFS_IMAGE_DIR}/union-upper.img
          --dir ${CMAKE_CURRENT_BINARY_DIR}/rows_union_ffs)
set_tests_properties(rows.fs_union_ffs PROPERTIES LABELS ktest TIMEOUT 900)
# A union unmounted by force with files open on it.
add_test(NAME ktest.union_mounts
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "union_mounts.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.union_mounts PROPERTIES LABELS ktest TIMEOUT 120)
# A union whose upper layer is a fast file system, read after the halt by
# the checker and sleuthkit; the lower one, read-only, keeps its SHA-256.
ffs_image(union-lower.img ufs2 ${CMAKE_SOURCE_DIR}/fs/layerfs/tests/union_lower.manifest --size 4M --seed 95)
ffs_image(union-upper.img ufs2 ${CMAKE_SOURCE_DIR}/fs/layerfs/tests/union_upper.manifest --size 4M --seed 96)
add_test(NAME ktest.union_peers
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/fs/layerfs/tests/union_peers_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --run-ktest ${KTEST_DIR}/run_ktest.py
          --lower ${FFS_IMAGE_DIR}/union-lower.img --upper ${FFS_IMAGE_DIR}/union-upper.img
          --dir ${CMAKE_CURRENT_BINARY_DIR}/union_peers)
set_tests_properties(ktest.union_peers PROPERTIES LABELS ktest TIMEOUT 600)
# The same over the standard fast file system image on wd0.
add_test(NAME ktest.layerfs_ffs
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "layerfs.*" --budget 4G --timeout 200
          --emu-option=--cache --emu-option=strict --emu-option=--ide --emu-option=m5229
          --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ufs-images/ufs2.img,channel=0,drive=0,cow layerfs_ffs)
set_tests_properties(ktest.layerfs_ffs PROPERTIES LABELS ktest TIMEOUT 300)
# ptyfs on /dev/pts of the tmpfs root, its slaves taken by an ordinary
# user through the multiplexer; the board's caches modelled.
add_test(NAME ktest.ptyfs
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ptyfs.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.ptyfs PROPERTIES LABELS ktest TIMEOUT 120)

# Union mounts over tmpfs directories, and over disks (boot word
# union_ffs): the standard UFS2 tree read-only below (the image's SHA-256
# is checked after the run), the UFS1 tree above, the old-format tree.
add_test(NAME ktest.union
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "union.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.union PROPERTIES LABELS ktest TIMEOUT 120)
add_test(NAME ktest.union_ffs
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/fs/union/tests/union_ffs_board_check.py
          --image ${CMAKE_BINARY_DIR}/ufs-images/ufs2.img --
          ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "union.*" --budget 4G --timeout 200
          --emu-option=--cache --emu-option=strict --emu-option=--ide --emu-option=m5229
          --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ufs-images/ufs2.img,channel=0,drive=0,ro
          --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ufs-images/ufs1.img,channel=0,drive=1,cow
          --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ufs-images/ufs1old.img,channel=1,drive=0,cow
          union_ffs)
set_tests_properties(ktest.union_ffs PROPERTIES LABELS ktest TIMEOUT 300)

# The ISA glue and ISA DMA with the emulator's ISA DMA test card (port
# 0x300, IRQ 5), which the whole-image runs get too; once more with the
# caches modelled, where a missing clean or invalidate around a transfer
# gives stale data.
set(KTEST_ISA_CARD --emu-option=--device --emu-option=isadma-test)
add_test(NAME ktest.isa
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "isa.*,isa_dma.*" ${KTEST_ISA_CARD})
add_test(NAME ktest.isa_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "isa.*,isa_dma.*" ${KTEST_ISA_CARD}
          --emu-option=--cache --emu-option=strict)
# The bus attached with the clock's row (its devices stay, so the suite
# runs only when named): the attach line, and with a dead backup cell the
# warning on it and the clock registered all the same.
# The bus is configured at the early point, before threads can be made:
# the board goes without the mouse, whose driver starts a thread at attach.
add_test(NAME ktest.isa_bus
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --budget 2G --timeout 120 --emu-option=--i8042 --emu-option=mouse=none
          --expect "isa0 (root)" --expect "ds1687rtc0 at isa0 port 0x72-0x73"
          --expect-re "ok [0-9]+ isa_bus.attaches_the_clock_from_its_row"
          ktest=isa_bus.attaches_the_clock_from_its_row)
add_test(NAME ktest.isa_dead_cell
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --emu-option=--rtc-battery --emu-option=dead --budget 2G --timeout 120
          --emu-option=--i8042 --emu-option=mouse=none
          --expect "ds1687rtc0 at isa0 port 0x72-0x73: lithium cell is dead, RTC unreliable"
          --expect-re "ok [0-9]+ isa_bus.attaches_the_clock_from_its_row"
          ktest=isa_bus.attaches_the_clock_from_its_row)
# An IRQ's second handler of the other trigger type.
add_test(NAME ktest.isa_panic_trigger_types
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --panic-ok --console-input x
          --expect "panic: intr_establish: can't share edge-triggered with level-triggered"
          ktest=isa_panic.edge_then_level_on_irq_5)
# Raw I/O with the caches modelled: the windows vmapbuf makes alias the
# user's pages, which a missing clean on removal leaves stale.
add_test(NAME ktest.physio_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "physio.*"
          --emu-option=--cache --emu-option=strict)
# TCP between kernel sockets over lo0, once as the board runs and once
# with the caches modelled.  Its 16 MiB each way take about 1.4G
# instructions (SHA-256 of what arrives is most of it): 6 s of host time,
# 12 s with the cache model.
foreach(mode coherent strict)
  set(name ktest.tcp_lo0)
  if(mode STREQUAL strict)
    set(name ktest.tcp_lo0_strict_caches)
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "tcp_lo0.*"
            --budget 3G --timeout 110 --emu-option=--cache --emu-option=${mode})
  set_tests_properties(${name} PROPERTIES LABELS ktest TIMEOUT 120)
endforeach()
set_tests_properties(ktest.isa ktest.isa_strict_caches ktest.physio_strict_caches ktest.isa_bus ktest.isa_dead_cell ktest.isa_panic_trigger_types
  PROPERTIES LABELS ktest TIMEOUT 120)
# Memory pressure without swap on a small machine: a user program writing
# anonymous memory past RAM is killed out of swap (the line names it) and
# the next one runs (kern/tests/user_launch_board_test.cpp), twice; then
# the fault handler run out of memory and everything given back (16 MiB).
set(PRESSURE_KILL_LINE "UVM: pid [0-9]+ \\(vm_pressure\\), uid 1000 killed: out of swap")
# One suite a run: the order of tests within a run follows the link order.
# 24 MiB: the test image takes half of 16, and the program run after the
# kills needs 7 of what is left.
add_test(NAME ktest.memory_pressure_24m
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --emu-option=--ram --emu-option=24 --budget 4G --timeout 120
          --expect-re ${PRESSURE_KILL_LINE} --expect-re ${PRESSURE_KILL_LINE}
          --expect-re "ok [0-9]+ user_pressure.anonymous_memory_past_ram_kills_the_program"
          --expect "# 1 passed, 0 failed"
          "ktest=user_pressure.*")
add_test(NAME ktest.memory_pressure_16m_fault
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --emu-option=--ram --emu-option=16 --budget 4G --timeout 120
          --expect-re "ok [0-9]+ uvm_fault.faulting_until_memory_is_out_then_freeing_it_all"
          --expect "# 1 passed, 0 failed"
          "ktest=uvm_fault.*")
set_tests_properties(ktest.memory_pressure_24m ktest.memory_pressure_16m_fault PROPERTIES LABELS ktest TIMEOUT 180)

# Start-up against what the command line and the loader's block asked for
# (boot_test.cpp's command_line_expectations): boot flags in word, prefix
# and dash forms; the host-bridge clock taken at the top of its range and
# refused just outside it; console values that fall back to the bridge's
# serial port.
function(ktest_boot name)
  add_test(NAME ktest.boot_${name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "boot.*" ${ARGN})
  set_tests_properties(ktest.boot_${name} PROPERTIES LABELS ktest TIMEOUT 120)
endfunction()
ktest_boot(howto -- sing -q kdb=0 -d expect_howto=0x10002)
ktest_boot(howto_negated -- !single -a verbose=1 expect_howto=0x20001)
# "-d" stops twice in initarm at "db> "; "c" goes on each time.
ktest_boot(howto_kdb --console-input "c\\rc\\r" -- -d expect_howto=0x40)
ktest_boot(fclk_top --emu-option=--fclk=66000000 expect_fclk=66000000)
ktest_boot(fclk_above --emu-option=--fclk=66000001 expect_fclk=50000000)
ktest_boot(fclk_below --emu-option=--fclk=49999999 expect_fclk=50000000)
foreach(console vga com diagnostic xyz empty)
  if(console STREQUAL "empty")
    ktest_boot(console_${console} console=)
  else()
    ktest_boot(console_${console} console=${console})
  endif()
endforeach()

# The tracing suite's producer waits out its 5 s timeout and the select
# and event-queue programs their time-outs, which the idle loop spends in
# instructions: the whole image needs more than the default budget.
# The undefined suite's three debugger stops are each continued with "c".
add_test(NAME ktest.all
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          ${KTEST_ISA_CARD} --budget 14G --console-input "c\\rc\\rc\\r")
set_tests_properties(ktest.all PROPERTIES LABELS ktest TIMEOUT 120)

# Every in-kernel test again with the SA-110's caches modelled: a missing
# clean or invalidate gives the stale data the board would.
add_test(NAME ktest.all_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --emu-option=--cache --emu-option=strict ${KTEST_ISA_CARD} --timeout 240 --budget 14G
          --console-input "c\\rc\\rc\\r")
# The cache model makes the run slower (about 2.8G instructions for the
# whole suite, as many as without it, 30 s on an idle machine); a loaded
# machine must not turn that into a failure.
set_tests_properties(ktest.all_strict_caches PROPERTIES LABELS ktest TIMEOUT 300)

add_test(NAME ktest.runner
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/test_run_ktest.py)
set_tests_properties(ktest.runner PROPERTIES LABELS ktest TIMEOUT 60)
# The board runners' shared boot paths fail a strict run with its caches off.
add_test(NAME ktest.strict_runners
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/test_strict_runners.py)
set_tests_properties(ktest.strict_runners PROPERTIES LABELS ktest TIMEOUT 60)
# Every strict-cache run of the build, and every script that starts one,
# goes through a runner that judges the cache figures.
add_test(NAME ktest.strict_runners_judged
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/strict_runners_judged.py --source ${CMAKE_SOURCE_DIR}
          --build ${CMAKE_BINARY_DIR})
set_tests_properties(ktest.strict_runners_judged PROPERTIES LABELS ktest TIMEOUT 60)

# The way out (arch/arm/tests/reboot_board_test.cpp, one case a boot):
# a reset reaches the boot ROM (exit 0); a halt prints its two lines and
# waits for a key typed on the console, a power-down request warns first;
# while the kernel is cold every reboot halts.  Without a key the halt
# waits until the budget ends the run.
function(reboot_test name)
  add_test(NAME kernel.reboot.${name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
            ${ARGN})
  set_tests_properties(kernel.reboot.${name} PROPERTIES LABELS kernel TIMEOUT 60)
endfunction()
set(HALT_LINES --expect "The operating system has halted." --expect "Please press any key to reboot.")

# The vectors nothing should reach: each case panics with its report.  A
# fatal abort stops in the debugger first ("c" goes on to the panic); a
# panic while cold halts: a key typed on the console lets it reset.
function(trap_panic_test name)
  add_test(NAME kernel.trap_panic.${name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
            --panic-ok --console-input "c\\rx" ${ARGN} ktest=trap_panic.${name})
  set_tests_properties(kernel.trap_panic.${name} PROPERTIES LABELS kernel TIMEOUT 60)
endfunction()
trap_panic_test(reset_vector --expect "panic: Reset vector called, LR = 0x12345678")
trap_panic_test(address_exception
  --expect "Address Exception CPSR=0x000000d3 SPSR=0x000000d3 LR=0xf0000008"
  --expect "Fatal kernel mode data abort: 'Translation Fault (S)'"
  --expect "FSR=00000005, FAR=40000010, spsr=000000d3"
  --expect "r0 =f0000008, r1 =11111111, r2 =22222222, r3 =33333333"
  --expect "panic: Fatal abort")
trap_panic_test(kernel_load_of_a_hole
  --expect-re "^# hole at f[0-9a-f]+$"
  --expect-re "^uvm_fault\\(0x[0-9a-f]+, f[0-9a-f]+000, 1\\) -> e$"
  --expect-re "^Fatal kernel mode data abort: 'Translation Fault \\([SP]\\)'$"
  --expect "panic: Fatal abort")

# Frees the allocators cannot take (sorvik-test checks every free): each
# case panics naming the routine, the cache and the object (and halts, as
# above).
function(alloc_panic_test name)
  add_test(NAME kernel.alloc_panic.${name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
            --panic-ok --console-input x ${ARGN} ktest=alloc_panic.${name})
  set_tests_properties(kernel.alloc_panic.${name} PROPERTIES LABELS kernel TIMEOUT 60)
endfunction()
alloc_panic_test(kmem_freed_twice --expect-re "panic: kmem_intr_free: kmem-16: 0x[0-9a-f]+ freed twice")
alloc_panic_test(kmem_other_class --expect-re "panic: kmem_intr_free: kmem-24: 0x[0-9a-f]+ is not one of its objects")
alloc_panic_test(kmem_foreign --expect-re "panic: kmem_intr_free: kmem-16: 0x[0-9a-f]+ is not one of its objects")
alloc_panic_test(pool_cache_put_twice --expect-re "panic: pool_cache_put_paddr: pcbad: 0x[0-9a-f]+ freed twice")
alloc_panic_test(pool_cache_other_cache
  --expect-re "panic: pool_cache_put_paddr: pcbad: 0x[0-9a-f]+ is not one of its objects")
alloc_panic_test(pool_cache_foreign
  --expect-re "panic: pool_cache_put_paddr: pcbad: 0x[0-9a-f]+ is not one of its objects")

# The kernel's first console lines and its way out.  With no disk to
# boot from, start-up asks the operator for the root device; the boots
# answer "halt" and then press a key.  The backspaces before it (which an
# empty line ignores) cover the boot up to the question: until then the
# serial port's interrupt drops what is typed.  A test's own
# --console-input replaces this.
set(KERNEL_BOOT_END "root device: halt")
string(REPEAT "\\x08" 3000 KERNEL_BOOT_PAD)
string(REPEAT "x" 3000 KERNEL_BOOT_KEYS)
set(KERNEL_BOOT_HALT "--console-input=${KERNEL_BOOT_PAD}halt\\r${KERNEL_BOOT_KEYS}")
function(kernel_boot_test name)
  add_test(NAME kernel.boot.${name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL}
            ${KERNEL_BOOT_HALT} ${ARGN})
  set_tests_properties(kernel.boot.${name} PROPERTIES LABELS kernel TIMEOUT 60)
endfunction()

kernel_boot_test(banner
  --expect "Sorvik/cats booting ..."
  --expect "bootfile: sorvik"
  --expect "bootargs: console=fcom"
  --expect "init subsystems: patch busses done."
  --expect "Doing freeblocks: 1"
  --expect "init subsystems: irq done."
  --expect "Copyright (c) 2026 The Sorvik Project.  All rights reserved."
  --expect-re "Sorvik 7\\.0\\.1 \\(CATS\\) #0: .+"
  --expect "total memory = 65536 KB"
  # Step 10's free lists: all of the 64 MB but the kernel image and the
  # boot-time tables (59364 KB as this is written, with the image's own
  # symbol table; it shrinks as the image grows).
  --expect-re "avail memory = (5[5-9]|6[0-3])[0-9][0-9][0-9] KB"
  --expect "${KERNEL_BOOT_END}")
# ---- rootinit: the choice of the root, over a labelled disk with no file
# system (a: 28672 sectors, b: swap), so every mount fails and the
# operator is asked again.  Each answer comes after a run of backspaces,
# which an empty line ignores, so that it is typed while the question
# polls (long enough for every root-mounting type to fail first); "halt"
# ends each run.
string(REPEAT "\\x08" 400 ROOTCONF_GAP)
function(rootconf_boot_test name input)
  kernel_boot_test(rootconf_${name}
    --emu-option=--ide --emu-option=m5229
    --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ufs-images/nofs.img,channel=0,drive=0,cow
    --budget 2G --timeout 60
    "--console-input=${KERNEL_BOOT_PAD}${input}${KERNEL_BOOT_KEYS}" ${ARGN}
    --expect "The operating system has halted.")
endfunction()
# The boot option names the root; the failed mount asks, and a name that
# is no device gets the list of choices.
rootconf_boot_test(option_then_dialog "nosuch\\r${ROOTCONF_GAP}wedge:none\\r${ROOTCONF_GAP}halt\\r"
  --expect "boot device: wd0" --expect "root on wd0a dumps on wd0b"
  --expect "cannot mount root, error = 79"
  --expect "root device (default wd0a): nosuch" --expect "use one of: wd0[a-p] ddb halt reboot"
  --expect "root device (default wd0a): wedge:none" --expect "use one of: wd0[a-p] ddb halt reboot"
  --expect "root device (default wd0a): halt"
  -- root=wd0a)
# No boot device: the dialog from the start.  "wd0*" picks partition b,
# the empty answers take the default dump partition and "generic" (whose
# mounts of every type take two gaps to fail).
rootconf_boot_test(dialog_star_and_defaults
  "wd0*\\r${ROOTCONF_GAP}\\r${ROOTCONF_GAP}\\r${ROOTCONF_GAP}${ROOTCONF_GAP}halt\\r"
  --expect "boot device: <unknown>" --expect "root device: wd0*"
  --expect-re "dump device \\(default wd0b\\): " --expect-re "file system \\(default generic\\): "
  --expect "root on wd0b dumps on wd0b" --expect "cannot mount root, error = 79"
  --expect "root device (default wd0b): halt")
# "none" leaves no dump device; an unknown type gets the types that can
# mount a root.
rootconf_boot_test(dialog_no_dump_and_types
  "wd0a\\r${ROOTCONF_GAP}none\\r${ROOTCONF_GAP}bogus\\r${ROOTCONF_GAP}\\r${ROOTCONF_GAP}halt\\r"
  --expect "root device: wd0a" --expect "dump device (default wd0b): none"
  --expect "file system (default generic): bogus" --expect-re "use one of: generic( [a-z0-9]+)* ddb halt reboot"
  --expect "root on wd0a" --expect "cannot mount root, error = 79")
# "reboot" at the root question resets the board at once, no key asked.
kernel_boot_test(rootconf_reboot
  --emu-option=--ide --emu-option=m5229
  --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ufs-images/nofs.img,channel=0,drive=0,cow
  --budget 2G --timeout 60 "--console-input=${KERNEL_BOOT_PAD}reboot\\r"
  --expect "root device: reboot" --expect "rebooting..." --absent "The operating system has halted.")
# The boot option's forms: a /dev/ prefix, no partition (a), another
# partition; a unit with no device, a letter past 'q' and a name with no
# driver find no boot device.
foreach(row "dev_prefix|root=/dev/wd0|boot device: wd0|root on wd0a dumps on wd0b"
            "partition_e|root=wd0e|boot device: wd0|root on wd0e dumps on wd0b"
            "no_such_unit|root=wd7a|boot device: <unknown>|root device: halt"
            "bad_partition|root=wd0z|boot device: <unknown>|root device: halt"
            "no_driver|root=zz0a|boot device: <unknown>|root device: halt")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 option)
  list(GET row 2 first)
  list(GET row 3 second)
  rootconf_boot_test(option_${name} "halt\\r" --expect "${first}" --expect "${second}" -- ${option})
endforeach()

# The second loader family's magic boots the same way.
kernel_boot_test(ebsa_magic --emu-option=--boot-magic --emu-option=0x45425341
  --expect "Sorvik/cats booting ..."
  --expect "${KERNEL_BOOT_END}")
# Any other magic: the banner, the panic, and still a clean reset.
# It halts (the kernel is cold) until a key is typed.
kernel_boot_test(bad_magic --emu-option=--boot-magic --emu-option=0x12345678 --panic-ok --console-input x
  --expect "Sorvik/cats booting ..."
  --expect "panic: Incompatible magic number 0x12345678 passed in boot args"
  --expect "The operating system has halted."
  --expect "rebooting...")
kernel_boot_test(bootargs --emu-option=--bootfile --emu-option=kernel.old
  --expect "bootfile: kernel.old"
  --expect "bootargs: -s root=wd0a console=fcom"
  -- -s root=wd0a)

# The symbol-table device's image read off the board and checked by the
# binutils' ELF readers against the file the table came from.
add_test(NAME ktest.ksyms_image_binutils
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/ksyms_image_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --source ${SORVIK_ARM_BINARY_DIR}/tests/board-arm/board-hello)
set_tests_properties(ktest.ksyms_image_binutils PROPERTIES LABELS ktest TIMEOUT 120)

# ISA Plug-and-Play against emulated cards (verbose boots: the search and
# conflict messages are verbose ones).  A ';' in a message is matched as
# '.': CMake would split the argument there.
set(PNP_CARDS ${CMAKE_SOURCE_DIR}/tests/isapnp)
function(pnp_boot_test name)
  kernel_boot_test(isapnp_${name} ${ARGN})
endfunction()
pnp_boot_test(no_card
  --expect "isapnp0 at isa0 port 0x279"
  --expect "isapnp0: no ISA Plug 'n Play devices found"
  -- -v)
# The second parallel port at 0x278 takes its status reads through 0x279,
# the Plug-and-Play address port, which the card search still drives.
pnp_boot_test(lpt_second_port
  --emu-option=--lpt --emu-option=1
  --emu-option=--device --emu-option=isapnp-card,file=${PNP_CARDS}/dma.pnp
  --expect "isapnp0 at isa0 port 0x279"
  --expect "lpt0 at isa0 port 0x378-0x37b irq 7"
  --expect "lpt1 at isa0 port 0x278-0x27b irq 5"
  --expect "isapnp0: <, SVK0010, , > port 0x300/8 drq 1 not configured"
  --expect "${KERNEL_BOOT_END}"
  -- -v)
pnp_boot_test(two_cards
  --emu-option=--device --emu-option=isapnp-card,file=${PNP_CARDS}/uart.pnp
  --emu-option=--device --emu-option=isapnp-card,file=${PNP_CARDS}/dma.pnp
  --expect "isapnp0 at isa0 port 0x279"
  --expect "isapnp0: read port 0x203"
  --expect "com2 at isapnp0 port 0x2e8/8 irq 5"
  --expect "isapnp0: <, SVK0010, , > port 0x300/8 drq 1 not configured"
  --expect "${KERNEL_BOOT_END}"
  -- -v)
pnp_boot_test(failover_and_conflict
  --emu-option=--device --emu-option=isapnp-card,file=${PNP_CARDS}/failover.pnp
  --expect "isapnp0: <, SVK0001, , > port 0x3e8/8 irq 5 not configured"
  --expect-re "isapnp0: <, SVK0002, , > ignored. resource conflict"
  -- -v)
pnp_boot_test(no_serial_identifier
  --emu-option=--device --emu-option=isapnp-card,file=${PNP_CARDS}/noserial.pnp
  --expect-re "isapnp0: card 1 violates PnP spec. byte 0"
  --expect "com2 at isapnp0 port 0x2e8/8 irq 5"
  -- -v)
pnp_boot_test(bad_isolation_checksum
  --emu-option=--device --emu-option=isapnp-card,file=${PNP_CARDS}/badsum.pnp
  --expect "isapnp0: no ISA Plug 'n Play devices found"
  -- -v)
pnp_boot_test(resource_timeout
  --emu-option=--device --emu-option=isapnp-card,file=${PNP_CARDS}/stall.pnp
  --expect "isapnp0: Resource timeout, card 1"
  --absent "isapnp0: <, SVK0001, , > not configured"
  -- -v)
pnp_boot_test(ten_tag_errors
  --emu-option=--device --emu-option=isapnp-card,file=${PNP_CARDS}/tagerr.pnp
  --expect "isapnp0: No current device for tag, card 1"
  --expect "isapnp0: Too many tag errors, card 1"
  -- -v)
# ---- ep at isapnp: an EtherLink III ISA Plug-and-Play card found by
# isolation, given its ports and its interrupt with the trigger type of its
# resource data, then attached by the chip core: a 3c509-class card with
# its native media, and the PnP part behind its PHY.
pnp_boot_test(ep_tcm5090
  --emu-option=--nic --emu-option=3c509,id=TCM5090,net=none
  --expect-re "ep0 at isapnp0 port 0x[0-9a-f]+/16 irq [0-9]+"
  --expect "ep0: 3Com EtherLink III (TP) Ethernet"
  --expect "ep0: address 00:00:5e:00:53:01, 8KB byte-wide FIFO, 5:3 Rx:Tx split"
  --expect "ep0: 10baseT, 10base2 (default 10baseT)"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(ep_tcm5051
  --emu-option=--nic --emu-option=3c509,id=TCM5051,net=none
  --expect-re "ep0 at isapnp0 port 0x[0-9a-f]+/32 irq [0-9]+"
  --expect "ep0: 3Com Fast EtherLink ISA Ethernet"
  --expect "ep0: address 00:00:5e:00:53:01, 16KB word-wide FIFO, 5:3 Rx:Tx split"
  --expect "ukphy0 at ep0 phy 1: OUI 0x00005e, model 0x0001, rev. 0"
  --expect "${KERNEL_BOOT_END}")
# Two cards: one known only by its compatible id, and the PnP part on an
# edge-triggered interrupt; each isolated by its serial number and given
# ports and an IRQ of its own.
pnp_boot_test(ep_two_cards
  --emu-option=--nic --emu-option=3c509,id=PNP80F8,net=none
  --emu-option=--nic --emu-option=3c509,id=TCM5051,net=none,irq-type=edge
  --expect "ep0 at isapnp0 port 0x210/16 irq 5"
  --expect "ep0: EtherLink III compatible Ethernet"
  --expect "ep0: 10baseT, 10base5, 10base2 (default 10baseT)"
  --expect "ep1 at isapnp0 port 0x220/32 irq 9"
  --expect "ep1: address 00:00:5e:00:53:02, 16KB word-wide FIFO, 5:3 Rx:Tx split"
  --expect "ukphy0 at ep1 phy 1: OUI 0x00005e, model 0x0001, rev. 0"
  --expect "${KERNEL_BOOT_END}")
# ---- fmv at isapnp: FMV-18x boards, the model named by the board's type
# and revision registers and the address taken from its ID ROM; a board of
# no known model, or whose ID ROM holds no manufacturer's individual
# address, is reported and its chip left alone.
pnp_boot_test(fmv_181
  --emu-option=--nic --emu-option=fmv,model=181,net=none
  --expect-re "fmv0 at isapnp0 port 0x[0-9a-f]+/32 irq [0-9]+: FMV-181 Ethernet"
  --expect "fmv0: Ethernet address 00:00:5e:00:53:01"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(fmv_184
  --emu-option=--nic --emu-option=fmv,model=184,id=FUJ01D1,net=none
  --expect-re "fmv0 at isapnp0 port 0x[0-9a-f]+/32 irq [0-9]+: FMV-184 Ethernet"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(fmv_unknown_model
  --emu-option=--nic --emu-option=fmv,model=none,net=none
  --expect "fmv0: unknown FMV-18x card"
  --absent "fmv0: Ethernet address"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(fmv_local_address
  --emu-option=--nic --emu-option=fmv,model=181,mac=02:00:5e:00:53:01,net=none
  --expect "fmv0: unknown FMV-18x card"
  --absent "fmv0: Ethernet address"
  --expect "${KERNEL_BOOT_END}")
# A bridge whose secondary bus is the bus it sits on: refused, and the
# walk of the buses ends.
kernel_boot_test(pci_bridge_back_to_its_bus
  --emu-option=--device --emu-option=ppb,dev=11,behind=2,loop=1
  --expect "ppb1: secondary bus 1 is already attached, not configured"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(no_end_tag
  --emu-option=--device --emu-option=isapnp-card,file=${PNP_CARDS}/noend.pnp
  --expect "isapnp0: Unknown tag 0x00, card 1"
  --expect "isapnp0: Too many tag errors, card 1"
  --expect "${KERNEL_BOOT_END}"
  -- -v)

# The rows programs (tests/user/rows.cmake), each run on the board and
# natively (built here with the host compiler, over the C library) and
# compared row by row; the board's caches modelled.
include(${CMAKE_SOURCE_DIR}/tests/user/rows.cmake)
# The mount rows' disks (both builds, "mountfs" in user_rows.run and
# user_rows32.run): wd0 the standard UFS2 image of mkffsimage, wd1 a FAT
# volume of mkfs.fat's.  USER_ROWS_BOARD_OPTIONS_NAME: a program's own
# emulator and boot options.
find_program(ROWS_MKFS_FAT mkfs.fat PATHS /usr/sbin /sbin)
if(NOT ROWS_MKFS_FAT)
  set(ROWS_MKFS_FAT mkfs.fat)
endif()
set(ROWS_MOUNT_FAT_IMAGE ${CMAKE_BINARY_DIR}/rows-images/mount-fat.img)
add_custom_command(OUTPUT ${ROWS_MOUNT_FAT_IMAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/rows-images
  COMMAND ${CMAKE_COMMAND} -E rm -f ${ROWS_MOUNT_FAT_IMAGE}
  COMMAND ${ROWS_MKFS_FAT} -C -F 12 -n ROWS -i 524f5753 ${ROWS_MOUNT_FAT_IMAGE} 1024
  COMMENT "FAT image of the mount rows"
  VERBATIM)
add_custom_target(rows-mount-images ALL DEPENDS ${ROWS_MOUNT_FAT_IMAGE})
add_dependencies(rows-mount-images ffsimg-ufs2)
set(USER_ROWS_BOARD_OPTIONS_mount
    --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ufs-images/ufs2.img,channel=0,drive=0,cow
    --emu-option=--disk --emu-option=${ROWS_MOUNT_FAT_IMAGE},channel=0,drive=1,cow --boot-arg mountfs)
foreach(name ${USER_ROWS_PROGRAMS})
  add_executable(rows-native-${name} ${CMAKE_SOURCE_DIR}/tests/user/rows_${name}.c
                 ${CMAKE_SOURCE_DIR}/tests/user/rows.c)
  target_compile_definitions(rows-native-${name} PRIVATE ROWS_NATIVE)
  target_include_directories(rows-native-${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/user/include)
  add_test(NAME rows.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/rows-compare.py --run-ktest ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --native $<TARGET_FILE:rows-native-${name}> --name ${name}
            --emu-option=--cache --emu-option=strict ${USER_ROWS_BOARD_OPTIONS_${name}})
  set_tests_properties(rows.${name} PROPERTIES LABELS ktest TIMEOUT 180)
endforeach()
# The pty rows again over the slaves of a ptyfs on /dev/pts.
add_test(NAME rows.pty_ptyfs
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/rows-compare.py --run-ktest ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --native $<TARGET_FILE:rows-native-pty> --name pty
          --emu-option=--cache --emu-option=strict --boot-arg ptyfs)
set_tests_properties(rows.pty_ptyfs PROPERTIES LABELS ktest TIMEOUT 180)

# The file rows again with their scratch directories in a null mount, in
# an identity umap mount and in union mounts (modes below and above) of a
# tmpfs directory (user_rows.run's "layer=").
foreach(layer null umap union union-above)
  string(REPLACE "-" "_" kind ${layer})
  foreach(name fs1 fs2)
    add_test(NAME rows.${name}_${kind}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/rows-compare.py --run-ktest ${KTEST_DIR}/run_ktest.py
              --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --native $<TARGET_FILE:rows-native-${name}> --name ${name}
              --emu-option=--cache --emu-option=strict --boot-arg layer=${layer})
    set_tests_properties(rows.${name}_${kind} PROPERTIES LABELS ktest TIMEOUT 180)
  endforeach()
endforeach()
# Those not yet run on the board: the native run must meet every row.
list(REMOVE_ITEM USER_ROWS_NATIVE_ONLY ${USER_ROWS_PROGRAMS})
foreach(name ${USER_ROWS_NATIVE_ONLY})
  add_executable(rows-native-${name} ${CMAKE_SOURCE_DIR}/tests/user/rows_${name}.c
                 ${CMAKE_SOURCE_DIR}/tests/user/rows.c)
  target_compile_definitions(rows-native-${name} PRIVATE ROWS_NATIVE)
  target_include_directories(rows-native-${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/user/include)
  add_test(NAME rows_native.${name} COMMAND rows-native-${name})
  set_tests_properties(rows_native.${name} PROPERTIES TIMEOUT 60)
endforeach()
# The puffs server library and memory file system (tests/user/puffs) on
# the host, against frames laid out from the protocol's tables.
add_executable(puffs-server-host ${CMAKE_SOURCE_DIR}/tests/user/puffs/host_test.c
               ${CMAKE_SOURCE_DIR}/tests/user/puffs/puffs_srv.c ${CMAKE_SOURCE_DIR}/tests/user/puffs/puffs_memfs.c)
target_compile_definitions(puffs-server-host PRIVATE PS_HOST)
target_compile_options(puffs-server-host PRIVATE -Wall -Wextra -Werror)
add_test(NAME user_host.puffs_server COMMAND puffs-server-host)
set_tests_properties(user_host.puffs_server PROPERTIES TIMEOUT 60)
include(${CMAKE_SOURCE_DIR}/tests/user/userfs.cmake)
# An ELF core the board wrote for a user program, taken off the console
# and read by the ELF tools and pyelftools (/usr/bin/python3 has it).
add_test(NAME ktest.core_files
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/core-check.py --run-ktest ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.core_files PROPERTIES LABELS ktest TIMEOUT 180)
# Trace files a user program wrote of itself in header versions 0, 1 and
# 2, taken off the console and checked record by record with the decoder.
add_test(NAME ktest.ktrace_user_traces
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/ktrace_board_check.py
          --run-ktest ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.ktrace_user_traces PROPERTIES LABELS ktest TIMEOUT 180)

# Accounting records user programs left at exit, taken off the console
# and read by the trace decoder (tools/ktrace-decode.py).
add_test(NAME ktest.acct_records
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/acct_board_check.py
          --run-ktest ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.acct_records PROPERTIES LABELS ktest TIMEOUT 180)

# ---- The IDE controller variants, error paths, power cut and crash dump
# over the whole disk stack (dev/ata/tests/ide_board_test.cpp), each run
# on a fresh image that tools/tests/ide_board_check.py then checks with the
# console; the caches modelled wherever data moves.
function(ide_board_test name)
  add_test(NAME ktest.ide_board_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/ide_board_check.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --image ${CMAKE_CURRENT_BINARY_DIR}/ide_board_${name}.img
            --emu-option=--cache --emu-option=strict ${ARGN})
  set_tests_properties(ktest.ide_board_${name} PROPERTIES LABELS ktest TIMEOUT 300)
endfunction()
set(IDE_MOVES ktest=ide_board.moves_data_in_the_mode_set_up ide_board)
set(IDE_MOVES_CHECK --seed 3 --written 2:1 --written 300:8 --written 1200:128 --written 3000:17)
set(IDE_MOVES48_CHECK ${IDE_MOVES_CHECK} --written 4090:12 --written 6000:40 --written 8191:1)
# Discard: the whole sectors 511..529 of a written 500..563 trimmed; on a
# drive without TRIM nothing cleared.
set(IDE_DISCARD ktest=ide_board.discard_zeroes_exactly_the_whole_sectors ide_board ide_discard)
# Timing registers: Ultra-DMA 5, Ultra-DMA 2 on 40 wires, multiword DMA 2.
set(IDE_ACER ktest=ide_board.acer_timing_registers_follow_the_modes ide_board ide_acer)
# Error paths.  The request is sectors 200-207, written first with seed 7
# when it is a read; then 1000-1001 and a cache sync.  The drive counts
# commands from power-up: the request is its 21st, the sync its 24th.
set(IDE_FAULT ktest=ide_board.faulty_request_ends_as_expected ide_board ide_fault)
set(IDE_FAULT_CHECK --seed 7 --written 200:8 --written 1000:2)
# ---- The PCI IDE drivers on each IDE controller the emulator offers
# (dev/pci/tests/pciide_board_test.cpp; the M5229 also at revision 0xC7 and
# with both channels native, which the board property turns back),
# with a 1 MiB disk on the primary channel for the
# DMA round trip (copy-on-write: the image stays zero).
set(PCIIDE_DISK_IMAGE ${CMAKE_CURRENT_BINARY_DIR}/pciide-board-disk.img)
add_test(NAME ktest.pciide_board_disk COMMAND truncate -s 1M ${PCIIDE_DISK_IMAGE})
set_tests_properties(ktest.pciide_board_disk PROPERTIES FIXTURES_SETUP pciide_board_disk)
# What wd prints of a drive when it attaches (model, capacity, geometry)
# against Debian's hdparm decoding of the same drive's IDENTIFY data.
add_test(NAME ktest.wd_attach_agrees_with_hdparm
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/emu/dev/ide/tests/ide_hdparm_test.py
          --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL})
set_tests_properties(ktest.wd_attach_agrees_with_hdparm PROPERTIES LABELS ktest TIMEOUT 300 SKIP_RETURN_CODE 77)
foreach(f ufs2 ufs1)
  add_test(NAME ktest.bigfile_root_${f}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ffsboot/bigfile_board_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --image ${FFS_IMAGE_DIR}/bigfile-root-${f}.img --work ${FFS_IMAGE_DIR}/bigfile-root-${f}-run.img
            --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py)
  set_tests_properties(ktest.bigfile_root_${f} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
# snapshot: a snapshot of a mounted UFS2 scratch image on wd0, the files
# changed afterwards; the host rebuilds the frozen image from the disk and
# holds it against the tree the board printed (checker, fls, icat).
ffs_image(snapshot.img ufs2 ${CMAKE_SOURCE_DIR}/tools/ffs/tests/standard.manifest
  --size 8M --bsize 8192 --fsize 1024 --ncg 4 --seed 13 --fsmnt /)
# The timing words read back against the chips' tables (drive 0 of the
# primary channel: PIO 4 pulse 2 recovery 0; Ultra-DMA 0xC0 plus the cycle
# value), suspend and resume, and the SATA port's status after the probe.
set(VIA_BOARD ktest=viaide_board.* viaide_board)
# No drive at all: DET 0, nothing printed.
add_test(NAME ktest.viaide_board_sata_no_device
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --budget 4G --timeout 200 --emu-option=--ide --emu-option=via-sata
          --absent "viaide0 port 0: device connected, but communication not established"
          --expect-re "^ok [0-9]+ viaide_board.controller_and_primary_channel_timings"
          --expect-re "^ok [0-9]+ viaide_board.sata_port_status_after_the_probe"
          ${VIA_BOARD} via_spd=0 via_drives=0)
set_tests_properties(ktest.viaide_board_sata_no_device PROPERTIES LABELS ktest TIMEOUT 300)

# ---- The CMD/Silicon Image, HighPoint, Acard, SiS and 82C105 controllers
# (emulator --ide cmd, hpt, acard, sis, sl82c105): the seeded data round
# trip of ide_board checked on the host, then the timing registers read
# back against the chips' tables (dev/pci/tests/pciide_chips_board_test.cpp);
# the boot is verbose for the attach and mode lines.
function(ide_chip_test name ide)
  cmake_parse_arguments(CHIP "" "" "DISK;CHECK;BOOT" ${ARGN})
  add_test(NAME ktest.ide_chip_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/ide_board_check.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --image ${CMAKE_CURRENT_BINARY_DIR}/ide_chip_${name}.img
            --emu-option=--cache --emu-option=strict --emu-option=--ide --emu-option=${ide}
            ${CHIP_DISK} ${IDE_MOVES_CHECK} ${CHIP_CHECK}
            -- ktest=ide_board.moves*,ide_chips.*
            ide_board ide_chips verbose ${CHIP_BOOT})
  set_tests_properties(ktest.ide_chip_${name} PROPERTIES LABELS ktest TIMEOUT 300)
endfunction()
# swap: 16 MiB machines paging to wd0 (M5229, Ultra-DMA), whose label's
# partition b is a 40 MiB swap partition and e one of 8 pages
# (uvm/tests/swap_board_test.cpp); the image stays zero (copy-on-write).
set(SWAP_BOARD_DISK ${CMAKE_CURRENT_BINARY_DIR}/swap-board-disk.img)
add_test(NAME ktest.swap_board_disk
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py ${SWAP_BOARD_DISK} --sectors 98304
          --label --part a:64:4000:ffs --part b:8192:81920:swap --part e:90112:64:swap)
set_tests_properties(ktest.swap_board_disk PROPERTIES FIXTURES_SETUP swap_board_disk)
# 24 MiB of RAM: the cases dirty more than what the test kernel (15 MB,
# growing with every suite) leaves free, which still holds the 4 MiB the
# swap-off pages back in.
set(SWAP_BOARD_RAM --emu-option=--ram --emu-option=24)
# The drive refuses the first slots' sectors (wd0 bn 8200): the write
# fails for good, the data is all there; and the shutdown walk over swap
# still on.
set(SWAP_BOARD_EMU ${SWAP_BOARD_RAM} --emu-option=--ide --emu-option=m5229
    --emu-option=--disk --emu-option=${SWAP_BOARD_DISK},channel=0,drive=0,cow,udma=5)
# vnd: a disk partitioned on the host (sfdisk's MBR, fdisk's nested native
# label) on wd0, copied into a tmpfs file and configured on vnd0; the
# partitions the unit finds must be partx's, and what goes in through vnd0
# (a pattern, a new label) must be on the disk when the file is copied back.
set(VND_BOARD_IMAGE ${CMAKE_BINARY_DIR}/vnd-board/base.img)
add_custom_target(vnd-board-image ALL DEPENDS ${VND_BOARD_IMAGE})
# ---- The Promise, SATALink and Intel 31244 controllers: the seeded round
# trip in the mode each sets up, checked on the host.
set(PDC_ULTRA66 "pdcide0 at pci0 dev 16 function 0: Promise Ultra66/ATA Bus Master IDE Accelerator (rev. 0x01)")
# What the drivers leave in the chips' registers (dev/pci/tests/pdcsii_board_test.cpp).
set(PDCSII ktest=pdcsii_board.* ide_board ide_other)

# ---- atapi: packet drives over the task-file channels
# (dev/ata/tests/atapi_board_test.cpp) with the emulator's CD-ROM holding an
# ISO 9660 image made here with xorriso; tools/tests/atapi_board_check.py
# compares what the kernel read with the image.  Without xorriso the tests
# fail: they cannot run.
set(ATAPI_ISO ${CMAKE_CURRENT_BINARY_DIR}/atapi/sorvikcd.iso)
add_custom_command(OUTPUT ${ATAPI_ISO}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/atapi
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/atapi_board_check.py --make-iso ${ATAPI_ISO} || true
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/tests/atapi_board_check.py)
add_custom_target(atapi_board_iso ALL DEPENDS ${ATAPI_ISO})
function(atapi_board_test name)
  add_test(NAME ktest.atapi_board_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/atapi_board_check.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --iso ${ATAPI_ISO} ${ARGN})
  set_tests_properties(ktest.atapi_board_${name} PROPERTIES LABELS ktest TIMEOUT 300)
endfunction()
# ---- cd: the CD-ROM driver on a two-session image made by xorriso
# (dev/scsipi/tests/cd_board_test.cpp, tools/tests/cd_board_check.py), the
# caches modelled: by Ultra-DMA and by PIO.
function(cd_board_test name)
  add_test(NAME ktest.cd_board_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/cd_board_check.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --work ${CMAKE_CURRENT_BINARY_DIR}/cd-board-${name}
            --emu-option=--cache --emu-option=strict ${ARGN})
  set_tests_properties(ktest.cd_board_${name} PROPERTIES LABELS ktest TIMEOUT 400)
endfunction()
# ---- tlp: a 21143 found through the PCI front end, with the emulator's
# ROM built from mac= and with an ISV ROM whose MII block names the first
# PHY (ordinal 0), which the generic PHY driver takes.
add_test(NAME kernel.boot.tlp_rom_setup
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tulip-srom.py isv --chip 21143
          --mac 00:00:5e:00:53:01 --devices 8 --block mii-sia:0 -o ${CMAKE_BINARY_DIR}/tlp-21143-mii.rom)
set_tests_properties(kernel.boot.tlp_rom_setup PROPERTIES FIXTURES_SETUP tlp_rom)
set(TLP_BOOT_LINES
  --expect "tlp0 at pci0 dev 8 function 0: DECchip 21143 Ethernet, pass 4.1"
  --expect-re "tlp0: interrupting at irq [0-9]+"
  --expect "tlp0: Ethernet address 00:00:5e:00:53:01")
kernel_boot_test(tlp_21143 --emu-option=--nic --emu-option=tulip,chip=21143,rev=0x41,net=none
  ${TLP_BOOT_LINES} --expect "ukphy0 at tlp0 phy 1: OUI 0x00005e, model 0x0001, rev. 0"
  --absent "tlp0: unable to configure MII" --expect "${KERNEL_BOOT_END}")
kernel_boot_test(tlp_21143_phy
  --emu-option=--nic --emu-option=tulip,chip=21143,rev=0x41,net=none,srom=${CMAKE_BINARY_DIR}/tlp-21143-mii.rom
  ${TLP_BOOT_LINES} --expect "ukphy0 at tlp0 phy 1: OUI 0x00005e, model 0x0001, rev. 0"
  --absent "tlp0: unable to configure MII" --expect "${KERNEL_BOOT_END}")
set_tests_properties(kernel.boot.tlp_21143_phy PROPERTIES FIXTURES_REQUIRED tlp_rom)
# ---- ep: EtherLink III PCI parts through the PCI front end; the attach
# line names the FIFO the chip reports, then its native media.
kernel_boot_test(ep_3c590 --emu-option=--nic --emu-option=3c59x,product=0x5900,net=none
  --expect "ep0 at pci0 dev 8 function 0: 3Com 3c590 Ethernet"
  --expect-re "ep0: interrupting at irq [0-9]+"
  --expect "ep0: address 00:00:5e:00:53:01, 32KB word-wide FIFO, 5:3 Rx:Tx split"
  --expect "ep0: 10baseT, 10baseT-FDX, 10base5, 10base2 (default 10baseT)"
  --expect "${KERNEL_BOOT_END}")
kernel_boot_test(ep_3c595_mii --emu-option=--nic --emu-option=3c59x,product=3c595-mii,txavail=bytes,net=none
  --expect "ep0 at pci0 dev 8 function 0: 3Com 3c595-MII 10/100 Ethernet"
  --expect "ep0: address 00:00:5e:00:53:01, 32KB word-wide FIFO, 5:3 Rx:Tx split"
  --expect "ep0: manual (default manual)" --expect "${KERNEL_BOOT_END}")
# ---- ex: the 3c90x parts through their PCI front end: a 3c905C-TX with
# its Broadcom PHY; a 3c905B-TX whose management lines also carry a PHY at
# address 1, which it must not see; a 3c900-COMBO with native media only;
# a 3c556B found in D3 and brought back.
set(EX_BOOT_LINES --expect-re "ex0: interrupting at irq [0-9]+" --expect "ex0: MAC address 00:00:5e:00:53:01")
kernel_boot_test(ex_3c905c --emu-option=--nic --emu-option=3c90x,product=0x9200,phy=bcm3c905c@24,net=none
  --expect "ex0 at pci0 dev 8 function 0: 3Com 3c905C-TX 10/100 Ethernet with mngmt (rev. 0x0)" ${EX_BOOT_LINES}
  --expect "bmtphy0 at ex0 phy 24: Broadcom 3c905C internal PHY, rev. 0" --expect "${KERNEL_BOOT_END}")
kernel_boot_test(ex_3c905b_phy24 --emu-option=--nic --emu-option=3c90x,product=0x9055,phy=ukphy@1+bcm3c905b@24,net=none
  --expect "ex0 at pci0 dev 8 function 0: 3Com 3c905B-TX 10/100 Ethernet (rev. 0x0)" ${EX_BOOT_LINES}
  --expect "bmtphy0 at ex0 phy 24: Broadcom 3c905B internal PHY, rev. 0" --absent "ukphy0 at ex0"
  --expect "${KERNEL_BOOT_END}")
kernel_boot_test(ex_3c900_combo --emu-option=--nic --emu-option=3c90x,product=0x9001,net=none
  --expect "ex0 at pci0 dev 8 function 0: 3Com 3c900-COMBO Ethernet (rev. 0x0)" ${EX_BOOT_LINES}
  --expect "ex0: 10baseT, 10baseT-FDX, 10base5, 10base2, default 10baseT" --absent "phy" --expect "${KERNEL_BOOT_END}")
kernel_boot_test(ex_3c556b_d3 --emu-option=--nic --emu-option=3c90x,product=0x6056,power=d3,net=none
  --expect "ex0 at pci0 dev 8 function 0: 3Com 3c556B MiniPCI 10/100 Ethernet (rev. 0x0)"
  --expect "ex0: found in power state D3, attempting to recover." --expect "ex0: changed power state to D0."
  ${EX_BOOT_LINES} --expect "ukphy0 at ex0 phy 1: OUI 0x00005e, model 0x0001, rev. 0" --expect "${KERNEL_BOOT_END}")
# ---- fxp: the i8255x generations found through the PCI front end, each
# named by product and revision, its EEPROM read (and on the i82559 class
# repaired once: the second boot after a warm reboot finds nothing to do),
# and its media: an MII PHY, or the 80c24 serial interface EEPROM word 6
# names.
set(FXP_REPAIR_LINES
  --expect "fxp0: WARNING: Disabling dynamic standby mode in EEPROM to work around a"
  --expect "fxp0: WARNING: hardware bug.  You must reset the system before using this"
  --expect "fxp0: WARNING: interface."
  --expect "fxp0: new EEPROM ID: 0x0000")
kernel_boot_test(fxp_i82559_inphy --emu-option=--nic --emu-option=i8255x,rev=8,net=none,phy=i82555
  --expect "fxp0 at pci0 dev 8 function 0: i82559 Ethernet (rev. 0x08)"
  --expect-re "fxp0: interrupting at irq [0-9]+" ${FXP_REPAIR_LINES}
  --expect "fxp0: EEPROM checksum @ 0x3f: 0xb903 -> 0xb905"
  --expect "fxp0: Ethernet address 00:00:5e:00:53:01"
  --expect "inphy0 at fxp0 phy 1: i82555 10/100 media interface, rev. 0" --expect "${KERNEL_BOOT_END}")
# The emulator types its --console-input texts one after the other: the
# first boot's answer, then the usual halt for the second.
kernel_boot_test(fxp_eeprom_repaired_once --emu-option=--nic --emu-option=i8255x,rev=8,net=none,phy=i82555
  --emu-option=--reboots --emu-option=1 "--emu-option=--console-input=${KERNEL_BOOT_PAD}reboot\\r"
  ${FXP_REPAIR_LINES} --expect "root device: reboot" --expect "Sorvik/cats booting ..."
  --expect "fxp0: Ethernet address 00:00:5e:00:53:01"
  --expect "inphy0 at fxp0 phy 1: i82555 10/100 media interface, rev. 0" --expect "${KERNEL_BOOT_END}"
  --count "fxp0: new EEPROM ID: 0x0000=1" --count "fxp0: Ethernet address 00:00:5e:00:53:01=2")
# An i82557 (no repair) whose 7-bit part the size detection does not accept:
# read with 6 address bits, never written.
kernel_boot_test(fxp_i82557_eeprom_7_bits --emu-option=--nic --emu-option=i8255x,rev=1,eeprom-bits=7,net=none,phy=i82555
  --expect "fxp0 at pci0 dev 8 function 0: Intel i8255x Ethernet (rev. 0x01)"
  --expect "fxp0: failed to detect EEPROM size"
  --expect "inphy0 at fxp0 phy 1: i82555 10/100 media interface, rev. 0" --expect "${KERNEL_BOOT_END}"
  --absent "fxp0: WARNING: Disabling dynamic standby mode in EEPROM to work around a")
kernel_boot_test(fxp_i82550 --emu-option=--nic --emu-option=i8255x,rev=12,eeprom-bits=8,net=none
  --expect "fxp0 at pci0 dev 8 function 0: i82550 Ethernet (rev. 0x0c)" ${FXP_REPAIR_LINES}
  --expect "fxp0: EEPROM checksum @ 0xff: 0xb903 -> 0xb905"
  --expect "ukphy0 at fxp0 phy 1: OUI 0x00005e, model 0x0001, rev. 0" --expect "${KERNEL_BOOT_END}")
kernel_boot_test(fxp_80c24 --emu-option=--nic --emu-option=i8255x,rev=8,serial,net=none
  --expect "fxp0: Ethernet address 00:00:5e:00:53:01"
  --expect "fxp0: Seeq 80c24 AutoDUPLEX media interface present" --expect "${KERNEL_BOOT_END}"
  --absent "ukphy0 at fxp0 phy 1: OUI 0x00005e, model 0x0001, rev. 0")
kernel_boot_test(fxp_i82551er --emu-option=--nic --emu-option=i8255x,product=0x1209,rev=16,net=none
  --expect "fxp0 at pci0 dev 8 function 0: Intel i82551ER Ethernet (rev. 0x10)" --expect "${KERNEL_BOOT_END}")
# IPv6 addresses on a Tulip whose cable the emulator pulls and puts back
# three times in virtual time (the last pull during detection): the suite
# in6link_board judges the flags from inside, netinet6/tests/in6link_check.py
# the probes in the card's capture (tshark); once more with the caches
# modelled, the frames moving by DMA.
foreach(mode coherent strict)
  set(name ktest.in6link_board)
  if(mode STREQUAL strict)
    set(name ktest.in6link_board_strict_caches)
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/netinet6/tests/in6link_check.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
            --toggles 30000:36000:44000:47000:48500:55000 --cache ${mode})
  set_tests_properties(${name} PROPERTIES LABELS ktest TIMEOUT 120)
endforeach()
# ---- epic: an 83c170 found through the PCI front end, its EEPROM name and
# address, the PHY behind its management engine.
kernel_boot_test(epic_83c170 --emu-option=--nic --emu-option=epic,net=none
  --expect "epic0 at pci0 dev 8 function 0: SMC 83c170 Fast Ethernet (rev. 0x00)"
  --expect-re "epic0: interrupting at irq [0-9]+"
  --expect "epic0: SMC EPIC/100, Ethernet address 00:00:5e:00:53:01"
  --expect "ukphy0 at epic0 phy 1: OUI 0x00005e, model 0x0001, rev. 0"
  --absent "MII timed out"
  --absent "10base2/BNC"
  --expect "root device: halt")
# A BNC board (its subsystem identifier) adds the coaxial medium after the
# PHY's; a fibre board hands its PHY the fibre flag, so the PHY offers
# 100baseFX, and has no BNC medium.
kernel_boot_test(epic_83c170_bnc --emu-option=--nic --emu-option=epic,net=none,subsys=0xa01510b8
  --expect "ukphy0 at epic0 phy 1: OUI 0x00005e, model 0x0001, rev. 0"
  --expect "epic0: 10base2/BNC"
  --absent "MII timed out"
  --expect "root device: halt")
kernel_boot_test(epic_83c170_fibre --emu-option=--nic --emu-option=epic,net=none,subsys=0xa01610b8,phy=lxt970
  --expect "lxtphy0 at epic0 phy 1: LXT970 10/100 media interface, rev. 0"
  --expect "lxtphy0: 100baseFX, 100baseFX-FDX, 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto"
  --absent "10base2/BNC"
  --expect "root device: halt")
# A board offering only its I/O window attaches through it.
kernel_boot_test(epic_83c170_io --emu-option=--nic --emu-option=epic,net=none,bars=io
  --expect "epic0: SMC EPIC/100, Ethernet address 00:00:5e:00:53:01"
  --expect "ukphy0 at epic0 phy 1: OUI 0x00005e, model 0x0001, rev. 0"
  --absent "unable to map device registers"
  --expect "root device: halt")
# An 83c175 on the other BNC board identifier.
kernel_boot_test(epic_83c175_bnc --emu-option=--nic --emu-option=epic,net=none,product=6,subsys=0xa02410b8
  --expect "epic0 at pci0 dev 8 function 0: SMC 83c175 Fast Ethernet (rev. 0x00)"
  --expect "epic0: SMC EtherPwr, Ethernet address 00:00:5e:00:53:01"
  --expect "epic0: 10base2/BNC"
  --expect "root device: halt")
# ---- rtk: an RTL8139 through the PCI front end, its EEPROM address (a
# 93C46, found by word 0) and the internal PHY at address 7; an RTL8129
# reaching its external PHY over the management pins; a board whose I/O
# window is missing attaches through its memory window.
kernel_boot_test(rtk_8139 --emu-option=--nic --emu-option=rtl8139,net=none
  --expect "rtk0 at pci0 dev 8 function 0: Realtek 8139 10/100BaseTX (rev. 0x10)"
  --expect-re "rtk0: interrupting at irq [0-9]+"
  --expect "rtk0: Ethernet address 00:00:5e:00:53:01"
  --expect "ukphy0 at rtk0 phy 7: OUI 0x000000, model 0x0000, rev. 0"
  --absent "reset never completed"
  --expect "root device: halt")
kernel_boot_test(rtk_8129 --emu-option=--nic --emu-option=rtl8129,net=none,phy=ics1890,eeprom=93c56
  --expect "rtk0 at pci0 dev 8 function 0: Realtek 8129 10/100BaseTX (rev. 0x10)"
  --expect "rtk0: Ethernet address 00:00:5e:00:53:01"
  --expect "icsphy0 at rtk0 phy 1: ICS1890 10/100 media interface, rev. 0"
  --absent "phy 7"
  --expect "root device: halt")
kernel_boot_test(rtk_8139_mem --emu-option=--nic --emu-option=rtl8139,net=none,bars=mem,product=9
  --expect "rtk0 at pci0 dev 8 function 0: D-Link Systems DFE 530TX+ (rev. 0x10)"
  --expect "rtk0: Ethernet address 00:00:5e:00:53:01"
  --absent "can't map registers"
  --expect "root device: halt")
# ---- vr: a VT6102 through the PCI attachment (the names come from the
# PCI database, which loads after autoconfiguration), its address as found
# in its registers, the PHY behind the bit-banged management pins.
kernel_boot_test(vr_vt6102 --emu-option=--nic --emu-option=rhine,net=none
  --expect "vr0 at pci0 dev 8 function 0: vendor 0x1106 product 0x3065"
  --expect-re "vr0: interrupting at irq [0-9]+"
  --expect "vr0: Ethernet address: 00:00:5e:00:53:01"
  --expect "ukphy0 at vr0 phy 1: OUI 0x00005e, model 0x0001, rev. 0"
  --absent "vr0: reset never completed!"
  --absent "vr0: using force reset command."
  --expect "root device: halt")
# A VT6105M of revision 0x40 whose reset never ends is forced through
# register 0x81; its registers start empty, so the address it prints is
# the EEPROM's.  An older chip in the same state can only say so.
kernel_boot_test(vr_forced_reset --emu-option=--nic --emu-option=rhine,net=none,product=0x3053,rev=0x40,stuck-reset
  --expect "vr0: using force reset command."
  --expect "vr0: Ethernet address: 00:00:5e:00:53:01"
  --expect "ukphy0 at vr0 phy 1: OUI 0x00005e, model 0x0001, rev. 0"
  --expect "root device: halt")
kernel_boot_test(vr_reset_never_completed
  --emu-option=--nic --emu-option=rhine,net=none,product=0x3043,rev=0x3f,stuck-reset
  --expect "vr0: reset never completed!"
  --absent "vr0: using force reset command."
  --expect "root device: halt")
# ---- sip: a DP83815 through the sip attachment, its station address
# shifted and bit-reversed in its EEPROM, its internal PHY at address 0.
kernel_boot_test(sip_dp83815 --emu-option=--nic --emu-option=dp83815,net=none
  --expect-re "sip0 at pci0 dev 8 function 0: NatSemi DP83815 10/100 Ethernet, rev .+"
  --expect-re "sip0: interrupting at irq [0-9]+"
  --expect "sip0: Ethernet address 00:00:5e:00:53:01"
  --expect "nsphyter0 at sip0 phy 0: DP83815 10/100 media interface, rev. 0"
  --absent "Checksum ("
  --expect "root device: halt")
# A SiS 900 of revision 0x90 keeps its address in filter memory; one of
# 0x91 whose shared EEPROM is never granted gives up with a message.
kernel_boot_test(sip_sis900_r90 --emu-option=--nic --emu-option=sis900,rev=0x90,net=none
  --expect "sip0 at pci0 dev 8 function 0: SiS 900 10/100 Ethernet, rev 0x90"
  --expect "sip0: Ethernet address 00:00:5e:00:53:01"
  --expect "ukphy0 at sip0 phy 1: OUI 0x00005e, model 0x0001, rev. 0"
  --expect "root device: halt")
kernel_boot_test(sip_sis900_no_grant --emu-option=--nic --emu-option=sis900,rev=0x91,no-grant,net=none
  --expect "sip0: EEPROM access not granted, no Ethernet address"
  --absent "at sip0 phy"
  --expect "root device: halt")
# The DP83820's gsip attachment is the test image's only: the production
# image leaves the card alone.
kernel_boot_test(sip_dp83820_not_in_production --emu-option=--nic --emu-option=dp83820,net=none
  --absent "sip0"
  --expect "root device: halt")
# Start-up step 88 attaches the font device, which registers the built-in
# font, once.
kernel_boot_test(wsfont_attach
  --calls wsfontattach=1
  --expect "root device: halt")

# ---- vga: the VGA driver on the emulator's adapter with the caches
# modelled: its attach lines with the serial console, no match with the
# adapter's I/O decoding off, the serial port kept when console=vga finds
# no VGA, and the kernel's messages on the screen when it does.
set(VGA_BOOT_IMAGE ${SORVIK_ARM_BINARY_DIR}/sorvik)
add_test(NAME ktest.vga_attach
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${VGA_BOOT_IMAGE}
          --budget 300M --timeout 60 --status 124
          --emu-option=--device --emu-option=vga --emu-option=--cache --emu-option=strict
          --expect-re "vga0 at pci0 dev 8 function 0: .*" --expect "wsdisplay0 at vga0 kbdmux 1")
add_test(NAME ktest.vga_io_off
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${VGA_BOOT_IMAGE}
          --budget 300M --timeout 60 --status 124
          --emu-option=--device --emu-option=vga,io=off --emu-option=--cache --emu-option=strict
          --expect-re ".* at pci0 dev 8 function 0 not configured"
          --absent "vga0 at pci0 dev 8 function 0: vendor 0x5333 product 0x8811 (rev. 0x00)"
          --absent "wsdisplay0 at vga0 kbdmux 1")
add_test(NAME ktest.vga_console_without_vga
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${VGA_BOOT_IMAGE}
          --budget 300M --timeout 60 --status 124 --expect "pci0 at footbridge0 bus 0" console=vga)
# The screen is judged when the interval timer's row is matched: the ISA
# devices attached after it scroll the display's own lines off the screen.
add_test(NAME ktest.vga_console
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/ic/tests/vga_console_check.py --emu ${KTEST_EMU}
          --kernel ${VGA_BOOT_IMAGE} --emu-option=--cache --emu-option=strict
          --snapshot-at attimer_isa_match
          --expect-re "vga0 at pci0 dev 8 function 0: .*"
          --expect-re "wsdisplay0 at vga0 kbdmux 1: console \\(80x25, vt100 emulation\\)"
          --expect-re "pckbc0 at isa0 port 0x60-0x64"
          --expect-re "wskbd0 at pckbd0: console keyboard, using wsdisplay0"
          --serial-absent "at pci0 dev")
# A 64-bit BAR is reported and left out; an adapter the probe does not
# take (cells that do not keep a pattern, an attribute register that does
# not keep its value) leaves console=vga on the serial port.
add_test(NAME ktest.vga_bar64
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${VGA_BOOT_IMAGE}
          --budget 300M --timeout 60 --status 124 --emu-option=--device --emu-option=vga,bar64
          --expect-re "vga0 at pci0 dev 8 function 0: .*" --expect "vga0: WARNING: ignoring 64-bit BAR @ 0x10"
          --expect "wsdisplay0 at vga0 kbdmux 1")
foreach(fault mem atc)
  add_test(NAME ktest.vga_probe_${fault}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${VGA_BOOT_IMAGE}
            --budget 300M --timeout 60 --status 124 --emu-option=--device --emu-option=vga,probe=${fault}
            --expect "pci0 at footbridge0 bus 0" --expect-re ".* at pci0 dev 8 function 0 not configured"
            console=vga)
  set_tests_properties(ktest.vga_probe_${fault} PROPERTIES LABELS ktest TIMEOUT 150)
endforeach()
set_tests_properties(ktest.vga_attach ktest.vga_io_off ktest.vga_console_without_vga ktest.vga_console
  ktest.vga_bar64 PROPERTIES LABELS ktest TIMEOUT 150)
# ---- inputboard: the keyboard controller, keyboard and mouse attach on the
# production kernel: their lines on the default board, the console keyboard
# with the display as the console, no controller when its self test fails,
# no mouse on a controller without an auxiliary port, the keyboard's probe
# message when its reset fails.
set(INPUT_BOOT_IMAGE ${SORVIK_ARM_BINARY_DIR}/sorvik)
add_test(NAME kernel.input.attach
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${INPUT_BOOT_IMAGE}
          --budget 300M --timeout 60 --status 124
          --expect "pckbc0 at isa0 port 0x60-0x64" --expect "pckbd0 at pckbc0 (kbd slot)"
          --expect "pckbc0: using irq 1 for kbd slot" --expect "wskbd0 at pckbd0 mux 1"
          --expect "pms0 at pckbc0 (aux slot)" --expect "pckbc0: using irq 12 for aux slot"
          --expect "wsmouse0 at pms0 mux 0")
add_test(NAME kernel.input.console_keyboard
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/ic/tests/vga_console_check.py --emu ${KTEST_EMU}
          --kernel ${INPUT_BOOT_IMAGE} --budget 600M
          --expect-re "pckbc0 at isa0 port 0x60-0x64" --expect-re "pckbd0 at pckbc0 \\(kbd slot\\)"
          --expect-re "wskbd0 at pckbd0: console keyboard, using wsdisplay0"
          --expect-re "pms0 at pckbc0 \\(aux slot\\)" --expect-re "wsmouse0 at pms0 mux 0")
add_test(NAME kernel.input.selftest_bad
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${INPUT_BOOT_IMAGE}
          --budget 300M --timeout 60 --status 124 --emu-option=--i8042 --emu-option=selftest=bad
          --expect "isa0 at pcib0" --expect "isapnp0 at isa0 port 0x279"
          --absent "pckbc0 at isa0 port 0x60-0x64" --absent "wskbd0 at pckbd0 mux 1")
add_test(NAME kernel.input.no_aux_port
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${INPUT_BOOT_IMAGE}
          --budget 300M --timeout 60 --status 124 --emu-option=--i8042 --emu-option=aux=no
          --expect "pckbc0 at isa0 port 0x60-0x64" --expect "wskbd0 at pckbd0 mux 1"
          --expect "isapnp0 at isa0 port 0x279"
          --absent "pms0 at pckbc0 (aux slot)" --absent "wsmouse0 at pms0 mux 0")
add_test(NAME kernel.input.kbd_reset_fails
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${INPUT_BOOT_IMAGE}
          --budget 300M --timeout 60 --status 124 --emu-option=--i8042 --emu-option=kbd-reset=fail
          --expect "pckbc0 at isa0 port 0x60-0x64" --expect "pckbdprobe: reset response 0xfc"
          --expect "pms0 at pckbc0 (aux slot)" --absent "wskbd0 at pckbd0 mux 1")
set_tests_properties(kernel.input.attach kernel.input.console_keyboard kernel.input.selftest_bad
  kernel.input.no_aux_port kernel.input.kbd_reset_fails PROPERTIES LABELS kernel TIMEOUT 150)
find_program(DDB_ARM_NM arm-none-eabi-nm REQUIRED)

# ---- hifn: the Hifn 7751-family driver on the emulator's chip with the
# caches modelled (dev/pci/tests/hifn_board_test.cpp): a 7751 with SRAM,
# a 7811 (whose writes must keep the no-burst rule: the model counts those
# that break it) and a 7955 with its DRAM, each with its RAM size and
# session limit; an abort with two requests finished before it; the
# attach lines, and a RAM test that never finishes ending the attach.
set(HIFN_CHECK ${CMAKE_SOURCE_DIR}/dev/pci/tests/hifn_check.py)
set(HIFN_STRICT --emu-option=--cache --emu-option=strict)
foreach(row "7751|hifn,model=7751|193|128|0" "7811|hifn,model=7811|193|128|0" "7955|hifn,model=7955|64|32|1"
            "7751_dram|hifn,model=7751,ram=dram|449|256|1")
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 device)
  list(GET f 2 maxses)
  list(GET f 3 ramkb)
  list(GET f 4 dram)
  string(REGEX REPLACE "_.*" "" chip ${name})
  add_test(NAME ktest.hifn_${name}
    COMMAND ${Python3_EXECUTABLE} ${HIFN_CHECK}
            --emu-expect-re "sorvik-emu: hifn ${chip}: [1-9][0-9]* commands, .*, 0 aborts, 0 overflows, 0 refused, 0 burst-rule writes"
            -- --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "hifn.*" --budget 1G
            --emu-option=--device --emu-option=${device} ${HIFN_STRICT}
            hifn hifn_maxses=${maxses} hifn_ramkb=${ramkb} hifn_dram=${dram})
  set_tests_properties(ktest.hifn_${name} PROPERTIES LABELS ktest TIMEOUT 180)
endforeach()
add_test(NAME ktest.hifn_abort
  COMMAND ${Python3_EXECUTABLE} ${HIFN_CHECK} --emu-expect-re "sorvik-emu: hifn 7955: 3 commands, .*, 1 aborts, .*"
          -- --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "hifn_abort.*"
          --emu-option=--device --emu-option=hifn,model=7955,abort-after=3 ${HIFN_STRICT} hifn_abort)
add_test(NAME ktest.hifn_detach
  COMMAND ${Python3_EXECUTABLE} ${HIFN_CHECK} --emu-expect-re "sorvik-emu: hifn 7811: .*, 0 burst-rule writes"
          -- --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "hifn_detach.*"
          --emu-option=--device --emu-option=hifn,model=7811 ${HIFN_STRICT} hifn_detach)
add_test(NAME ktest.hifn_attach_7955
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL}
          --budget 400M --timeout 60 --status 124 --emu-option=--device --emu-option=hifn,model=7955 ${HIFN_STRICT}
          --expect "hifn0 at pci0 dev 11 function 0: Hifn 7955 (rev. 0x00)"
          --expect "hifn0: 3DES/AES, 32KB DRAM, interrupting at irq 11")
add_test(NAME ktest.hifn_attach_7751_des
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL}
          --budget 400M --timeout 60 --status 124 --emu-option=--device --emu-option=hifn,model=7751,level=0x10
          ${HIFN_STRICT} --expect "hifn0 at pci0 dev 11 function 0: Hifn 7751 (rev. 0x00)"
          --expect "hifn0: DES, 128KB SRAM, interrupting at irq 11")
add_test(NAME ktest.hifn_ram_test_stuck
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL}
          --budget 400M --timeout 60 --status 124 --emu-option=--device --emu-option=hifn,model=7751,ram-test=stuck
          ${HIFN_STRICT} --expect "hifn0 at pci0 dev 11 function 0: Hifn 7751 (rev. 0x00)"
          --expect "hifn0: writeramaddr -- result[0](addr 0) still valid"
          --absent "hifn0: 3DES, 128KB SRAM, interrupting at irq 11")
add_test(NAME ktest.hifn_attach_7811_lzs
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL}
          --budget 400M --timeout 60 --status 124 --emu-option=--device --emu-option=hifn,model=7811,level=0x30
          ${HIFN_STRICT} --expect "hifn0 at pci0 dev 11 function 0: Hifn 7811 (rev. 0x00)"
          --expect "hifn0: LZS-only (no encr/auth), 128KB SRAM, interrupting at irq 11")
# A NetSec board of revision 0x61 has half the RAM its test finds.
add_test(NAME ktest.hifn_attach_netsec_rev61
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL}
          --budget 400M --timeout 60 --status 124 --emu-option=--device --emu-option=hifn,model=7751-netsec,rev=0x61
          ${HIFN_STRICT} --expect "hifn0 at pci0 dev 11 function 0: Hifn 7751 (NetSec) (rev. 0x61)"
          --expect "hifn0: 3DES, 64KB SRAM, interrupting at irq 11")
set_tests_properties(ktest.hifn_attach_7811_lzs ktest.hifn_attach_netsec_rev61 ktest.hifn_abort ktest.hifn_detach ktest.hifn_attach_7955 ktest.hifn_attach_7751_des ktest.hifn_ram_test_stuck
  PROPERTIES LABELS ktest TIMEOUT 180)
# The suite's known answers are what the host computes from their seeds.
add_test(NAME tools.hifn_vectors
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/pci/tests/hifn_vectors.py
          --check ${CMAKE_SOURCE_DIR}/dev/pci/tests/hifn_vectors.h)
# The debugger's register set and trace against GDB's at the same
# instruction, through the emulator's stub (tests/ddb/ddb_gdb.exp); a
# missing GDB fails the test.
find_program(DDB_GDB gdb-multiarch)
if(NOT DDB_GDB)
  set(DDB_GDB gdb-multiarch)
endif()
# "ddb" at the root question while the console may not enter the debugger
# (fromconsole 0) is taken as a name like any other: the choices, and the
# next answer goes to the question, not to a debugger.
rootconf_boot_test(ddb_refused "ddb\\r${ROOTCONF_GAP}halt\\r"
  --expect "root device (default wd0a): ddb" --expect "use one of: wd0[a-p] ddb halt reboot"
  --expect "root device (default wd0a): halt"
  -- root=wd0a)
# Asked for the init path (-a) after the root's defaults, a pipe of
# answers that are no path ends in the halt after ten of them, and its key
# ends the run.
string(REPEAT "x" 60 ROOTCONF_BAD_LINE)
kernel_boot_test(rootconf_piped_init_answers
  --emu-option=--ide --emu-option=m5229
  --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ufs-images/boot.img,channel=0,drive=0,cow
  --budget 2G --timeout 60
  "--console-input=${KERNEL_BOOT_PAD}\\r${ROOTCONF_GAP}\\r${ROOTCONF_GAP}\\r${ROOTCONF_GAP}"
  "--piped=${ROOTCONF_BAD_LINE}\\n"
  --expect "root device (default wd0a): " --expect "root on wd0a dumps on wd0b"
  --expect "root file system type: ffs"
  --expect "use absolute path, \"ddb\", \"halt\", or \"reboot\""
  --expect "halting after 10 answers in a row that chose no init path"
  --expect "The operating system has halted." --expect "rebooting..."
  --absent "init: trying /sbin/init"
  -- root=wd0a -a)
# The display's console with two disks and no root: what is piped at the
# emulator is typed at the PC keyboard, so the root question gets its
# answers there, ten that name no device halt the system, and the halt's
# key resets the board.
kernel_boot_test(rootconf_vga_piped_answers
  --emu-option=--ide --emu-option=m5229 --emu-option=--device --emu-option=vga
  --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ufs-images/nofs.img,channel=0,drive=0,cow
  --emu-option=--disk --emu-option=${CMAKE_BINARY_DIR}/ufs-images/nofs.img,channel=0,drive=1,cow
  --budget 2G --timeout 60 --piped=x\\n
  --screen "root device: x" --screen "use one of: wd0[a-p] wd1[a-p] ddb halt reboot"
  --screen "halting after 10 answers in a row that chose no root device"
  --screen "The operating system has halted." --screen "rebooting..."
  -- console=vga)
# The NFS client is built in, a type that can mount a root, with its
# diskless boot: on an interface with no wire BOOTP/DHCP gets no answer,
# the root on the interface fails with 60 (ETIMEDOUT, after the exchange's
# 30 seconds) and the question comes back.
kernel_boot_test(rootconf_nfs_root_without_boot_method
  --emu-option=--nic --emu-option=tulip,chip=21143,rev=0x41,net=none
  --budget 6G --timeout 120
  "--console-input=${KERNEL_BOOT_PAD}tlp0\\r${ROOTCONF_GAP}\\r${ROOTCONF_GAP}bogus\\r${ROOTCONF_GAP}nfs\\r"
  --piped=halt\\r
  --expect "root device: tlp0" --expect "file system (default generic): bogus"
  --expect-re "use one of: generic( [a-z0-9]+)* nfs( [a-z0-9]+)* ddb halt reboot"
  --expect "file system (default generic): nfs" --expect "root on tlp0"
  --expect "nfs_boot: trying DHCP/BOOTP" --expect "cannot mount root, error = 60"
  --expect-re "root device( \\(default tlp0\\))?: halt"
  --expect "The operating system has halted.")
# Start-up step 88 attaches the crypto device once.
kernel_boot_test(crypto_attach
  --calls cryptoattach=1
  --expect "root device: halt")
# ---- ohcidrv: the OHCI driver on the emulator's controller, under strict
# caches (the HCCA, descriptors and buffers are coherent memory): a 4-port
# hub on root port 1 with the test device on its port 2, enumerated by the
# bus's event thread before the root question.  The enumeration takes the
# boot past the usual typing pad, hence a longer one (raw backspaces: the
# escaped form would not fit in one argument).
string(ASCII 8 OHCI_BS)
string(REPEAT "${OHCI_BS}" 30000 OHCI_BOOT_PAD)
string(REPEAT "x" 300 OHCI_BOOT_KEYS)
kernel_boot_test(ohci_hub_and_device
  --emu-option=--usb --emu-option=ohci --emu-option=--usb-device --emu-option=hub,at=1,ports=4
  --emu-option=--usb-device --emu-option=test,at=1.2 --emu-option=--cache --emu-option=strict
  --budget 400M "--console-input=${OHCI_BOOT_PAD}halt\\r${OHCI_BOOT_KEYS}"
  --expect-re "ohci0 at pci0 dev 20 function 0: vendor 0x10b9 product 0x5237 \\(rev\\. 0x00\\)"
  --expect-re "ohci0: interrupting at irq [0-9]+"
  --expect "ohci0: OHCI version 1.0"
  --expect "usb0 at ohci0: USB revision 1.0"
  --expect "uhub0 at usb0: vendor 0x10b9 OHCI root hub, class 9/0, rev 1.00/1.00, addr 1"
  --expect "uhub1 at uhub0 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 2"
  --expect "ugen0 at uhub1 port 2"
  --expect "ugen0: Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3"
  --expect "${KERNEL_BOOT_END}"
  --expect "The operating system has halted.")
# A low-speed test device on root port 2 (only EDs marked low speed reach
# it) and an 8-port hub with the test device on its last port.
string(REPEAT "${OHCI_BS}" 40000 OHCI_BOOT_PAD_LONG)
kernel_boot_test(ohci_low_speed_and_8_port_hub
  --emu-option=--usb --emu-option=ohci --emu-option=--usb-device --emu-option=test,at=2,low-speed
  --emu-option=--usb-device --emu-option=hub,at=1,ports=8 --emu-option=--usb-device --emu-option=test,at=1.8
  --emu-option=--cache --emu-option=strict
  --budget 400M "--console-input=${OHCI_BOOT_PAD_LONG}halt\\r${OHCI_BOOT_KEYS}"
  --expect "uhub1 at uhub0 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 2"
  --expect "ugen0 at uhub1 port 8"
  --expect "ugen0: Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3"
  --expect "ugen1 at uhub0 port 2"
  --expect "ugen1: Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 4"
  --expect "${KERNEL_BOOT_END}"
  --expect "The operating system has halted.")
# The YAP handset's driver on the emulator's EZ-USB part: uyap0 loads its
# image, the part comes back as the loaded product (its device descriptors
# in the bus capture, by tshark) and its memory equals the image read out
# of the kernel's ELF file (pyelftools); a part refusing the CPU's release
# gives the download error.
find_program(EZUSB_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)

# Split per directory: each directory registers its own sources and tests.
include(${CMAKE_SOURCE_DIR}/arch/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/net/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/netinet/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/netinet6/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/kern/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/dev/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/ufs/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/ext2fs/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/msdosfs/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/lfs/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/cd9660/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/fs/adosfs/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/ufs/mfs/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/tests/ffsboot/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/uvm/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/dev/scsipi/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/tests/serial/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/tests/ddb/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/opencrypto/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/dev/usb/ktests.cmake)
include(${CMAKE_SOURCE_DIR}/compat/ktests.cmake)

