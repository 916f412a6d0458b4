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
foreach(suite ${KTEST_SUITES})
  add_test(NAME ktest.${suite}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "${suite}.*")
  set_tests_properties(ktest.${suite} PROPERTIES LABELS ktest TIMEOUT 120)
endforeach()
# The kernel's undefined instructions of class 16 stop in the debugger
# before the handlers under test see them: three stops, each continued
# with "c" (the pc unchanged, the debugger passes the instruction on).
add_test(NAME ktest.undefined
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "undefined.*" --console-input "c\\rc\\rc\\r")
set_tests_properties(ktest.undefined PROPERTIES LABELS ktest TIMEOUT 120)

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
# The interface cloners with the caches modelled.
add_test(NAME ktest.ether_user_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ether_user.*"
          --emu-option=--cache --emu-option=strict)
# The IPv4 and AppleTalk board suite with the caches modelled: frames
# copied in and out of the test interface, headers at 2 mod 4.
add_test(NAME ktest.inet_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "inet_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.inet_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# The IPv6 address suite with the caches modelled.
add_test(NAME ktest.in6addr_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "in6addr_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.in6addr_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# The IPv6 sockets over lo0 with the caches modelled.
add_test(NAME ktest.inet6_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "inet6_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.inet6_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# Neighbour discovery's board suite with the caches modelled.
add_test(NAME ktest.nd6_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "nd6_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.nd6_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# TCP's board suite with the caches modelled.
add_test(NAME ktest.tcp_board_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "tcp_board.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.tcp_board_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# TCP's default keepalive timeline, 2 h 10 min of virtual time (about 1.7G
# instructions, run only when named).
add_test(NAME ktest.tcp_board_long
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "tcp_board_long.*" --budget 3G --timeout 110)
set_tests_properties(ktest.tcp_board_long PROPERTIES LABELS ktest TIMEOUT 120)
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
# The exec commands with the caches modelled: code read in must run as
# read (kern/tests/exec_subr_board_test.cpp).
add_test(NAME ktest.exec_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "exec_subr.*,exec_aout.*,exec_script.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.exec_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
set_tests_properties(ktest.isa ktest.isa_strict_caches ktest.physio_strict_caches ktest.isa_bus ktest.isa_dead_cell ktest.isa_panic_trigger_types
  PROPERTIES LABELS ktest TIMEOUT 120)
# The PCI buses of the configured machine with two bridges added, one
# numbered by the firmware with a function behind it, one left unnumbered
# (dev/pci/tests/pci_board_test.cpp).
add_test(NAME ktest.pci_board
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "pci_board.*"
          --emu-option=--device --emu-option=ppb,dev=9,behind=2
          --emu-option=--device --emu-option=ppb,dev=16,unnumbered pci_board)
set_tests_properties(ktest.pci_board PROPERTIES LABELS ktest TIMEOUT 120)
# A bus master's registers mapped through its BAR, copying by DMA.
add_test(NAME ktest.pci_dma
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "pci_dma.*"
          --emu-option=--device --emu-option=pcidma,dev=10 pci_dma)
set_tests_properties(ktest.pci_dma PROPERTIES LABELS ktest TIMEOUT 120)

# The message buffer kept across a warm reboot: two boots, judged on the last.
add_test(NAME ktest.msgbuf_warm_reboot
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "msgbuf.survives_warm_reboot"
          --emu-option=--reboots --emu-option=1 msgbuf_reboot)
set_tests_properties(ktest.msgbuf_warm_reboot PROPERTIES LABELS ktest TIMEOUT 120)
# The idle thread's long wait for a timer costs little: the emulator skips
# the idle loop's passes, which take and drop locks but change nothing.
# The budget covers the boot, the VM start-up and the runner's pick among
# all the tests, the module ones included; without the skips the wait
# alone is 50M.
add_test(NAME ktest.cpuswitch_idle_skips
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "cpuswitch.idle*" --budget 20M cpuswitch_idle_skips)
set_tests_properties(ktest.cpuswitch_idle_skips PROPERTIES LABELS ktest TIMEOUT 120)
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
# Polled console input through the serial driver, typed in at boot.
add_test(NAME ktest.fcom_input
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "fcom.polled_input"
          --emu-option=--console-input --emu-option=fcom-in.k fcom_input)
set_tests_properties(ktest.fcom_input PROPERTIES LABELS ktest TIMEOUT 120)

# The configuration editor at the console, typed in at boot, before the
# machine is configured from the table it leaves (kern/tests/
# subr_autoconf_board_test.cpp): exact lines of listings, patterns, states,
# numbers, paging and the change dialogue, then the machine's devices.
# The test image has one row past the production table's 153 (gsip).
add_test(NAME ktest.userconf_session
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --budget 2G --timeout 120
          "--console-input=find 8\\rfind 10\\rfind com*\\rfind com\\rfind com0\\rdisable 8\\rdisable 8\\renable 8\\rbase 12\\rbase x\\rchange 8\\ry888\\r\\r\\r\\r\\r\\r\\rbase 8\\rfind 8\\rlines 08\\rlines 1a\\rlines -2147483648\\rlines 0x\\rlist\\rqfind 155\\rchange 44\\rY\\r\\r\\r\\r?\\r4\\r\\r\\rquit\\r"
          --expect "userconf: configure system autoconfiguration:"
          --expect "uc> find 8"
          --expect "[  8] lpt0 at isa? port 0x378 size ? iomem ? iosiz ? irq 7 drq ? drq2 ?"
          --expect "uc> find 10"
          --expect "[ 10] acphy* at mii? phy ?"
          --expect "uc> find com*"
          --expect "[ 46] com* at isapnp? port ? size ? iomem ? iosiz ? irq ? drq ?"
          --expect "uc> find com"
          --expect "[ 44] com0 at isa? port 0x3f8 size ? iomem ? iosiz ? irq 4 drq ? drq2 ?"
          --expect "[ 45] com1 at isa? port 0x2f8 size ? iomem ? iosiz ? irq 3 drq ? drq2 ?"
          --expect "[ 46] com* at isapnp? port ? size ? iomem ? iosiz ? irq ? drq ?"
          --expect "uc> find com0"
          --expect "[ 44] com0 at isa? port 0x3f8 size ? iomem ? iosiz ? irq 4 drq ? drq2 ?"
          --expect "uc> disable 8"
          --expect "[  8] lpt0 disabled"
          --expect "uc> disable 8"
          --expect "[  8] lpt0 already disabled"
          --expect "uc> enable 8"
          --expect "[  8] lpt0 enabled"
          --expect "uc> base 12"
          --expect "8|10|16 expected"
          --expect "uc> base x"
          --expect "Unknown argument"
          --expect "uc> change 8"
          --expect "change (y/n) ?"
          --expect "port [0x378] ? 888"
          --expect "size [?] ? "
          --expect "[  8] lpt0 changed"
          --expect "[  8] lpt0 at isa? port 0x378 size ? iomem ? iosiz ? irq 7 drq ? drq2 ?"
          --expect "uc> base 8"
          --expect "uc> find 8"
          --expect "[  8] lpt0 at isa? port 01570 size ? iomem ? iosiz ? irq 7 drq ? drq2 ?"
          --expect "uc> lines 08"
          --expect "Unknown argument"
          --expect "uc> lines 1a"
          --expect "Unknown argument"
          --expect "uc> lines -2147483648"
          --expect "Unknown argument"
          --expect "uc> lines 0x"
          --expect "uc> list"
          --expect "-- more --"
          --expect "uc> find 155"
          --expect "Unknown devno (max is 154)"
          --expect "uc> change 44"
          --expect "irq [4] ? ?"
          --expect "No default"
          --expect "irq [4] ? 4"
          --expect "[ 44] com0 changed"
          --expect "uc> quit"
          --expect "Continuing..."
          --expect "mainbus0 (root)"
          --expect "cpu0 at mainbus0 core 0: SA-110 step K (SA-1 V4 core)"
          --expect "footbridge0 at mainbus0: DC21285 rev 3"
          --expect "fcom0 at footbridge0: console"
          --expect-re "ok [0-9]+ userconf.editor_session"
          ktest=userconf.editor_session userconf_session)
set_tests_properties(ktest.userconf_session PROPERTIES LABELS ktest TIMEOUT 180)
# Disabled rows stay unattached; disabling the root's row changes nothing.
add_test(NAME ktest.userconf_disabled_rows
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --budget 2G --timeout 120
          "--console-input=disable 66\\rdisable 63\\rquit\\r"
          --expect "[ 66] fcom0 disabled"
          --expect "[ 63] mainbus0 disabled"
          --expect "Continuing..."
          --expect "mainbus0 (root)"
          --expect "footbridge0 at mainbus0: DC21285 rev 3"
          --expect-re "ok [0-9]+ userconf.disabled_rows"
          ktest=userconf.disabled_rows userconf_disable)
set_tests_properties(ktest.userconf_disabled_rows PROPERTIES LABELS ktest TIMEOUT 180)

# The compare-and-swap interrupted at each instruction of its restartable
# sequence and right after it (host-bridge source 7 raised by the emulator),
# run by the kernel and by user code.
foreach(off 0 4 8 12)
  add_test(NAME ktest.lock_cas_restart_at_${off}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "lock_cas_restart.*"
            --emu-option=--irq-at=_lock_cas+${off}:7 lock_cas_irq=${off})
  set_tests_properties(ktest.lock_cas_restart_at_${off} PROPERTIES LABELS ktest TIMEOUT 120)
endforeach()

# A user program's restartable sequence interrupted (host-bridge source 7)
# at its first instruction and strictly inside it, the interrupt switching
# to another thread: "ras_irq=N" is how often the first instruction must
# then have run.
foreach(point ras_seq_start:1 ras_seq_load:2 ras_seq_store:2)
  string(REPLACE ":" ";" parts ${point})
  list(GET parts 0 sym)
  list(GET parts 1 runs)
  add_test(NAME ktest.ras_restart_at_${sym}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "user.ras_restart"
            --irq-at-symbol=${SORVIK_ARM_BINARY_DIR}/tests/user/user-ras-restart:${sym}:7 ras_irq=${runs})
  set_tests_properties(ktest.ras_restart_at_${sym} PROPERTIES LABELS ktest TIMEOUT 120)
endforeach()

# The compare-and-swap whose store takes a modified-emulation abort, with an
# interrupt (source 7, raised on entry to the data-abort vector) taken while
# the abort handler runs.
add_test(NAME ktest.lock_cas_abort_irq
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "lock_cas_abort.*"
          --emu-option=--irq-at=data_abort_entry:7 lock_cas_abort_irq=1)
set_tests_properties(ktest.lock_cas_abort_irq PROPERTIES LABELS ktest TIMEOUT 120)

# The address-space switch interrupted at each of its instructions (source 7,
# one boot per instruction of pmap_activate and of the domain-register write).
# A boot that takes an exception inside the switch never gets out of it: the
# small budget ends it.
add_test(NAME ktest.pmap_activate_irq
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "pmap_activate.*" --budget 200M --timeout 20
          --irq-each pmap_activate:7 --irq-each cpufunc_domains:7 pmap_activate_irq=1)
set_tests_properties(ktest.pmap_activate_irq PROPERTIES LABELS ktest TIMEOUT 300)

# The system-call entry and exit interrupted at each of their instructions
# (source 7, one boot per instruction of swi_entry): the call and its return
# to user mode come out the same.
add_test(NAME ktest.swi_entry_irq
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "syscall.entry_and_exit_take_an_interrupt_anywhere"
          --budget 200M --timeout 20 --irq-each swi_entry:7 swi_irq=1)
set_tests_properties(ktest.swi_entry_irq PROPERTIES LABELS ktest TIMEOUT 300)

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
add_test(NAME ktest.boot_howto_kdb_prompts
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --console-input "c\\rc\\r" --count "db> c=2" --calls "_Z7db_trapii=2"
          --expect "ok 1 boot.debugger_flag_enters_the_debugger" -- -d ktest=boot.debugger_flag_enters_the_debugger)
set_tests_properties(ktest.boot_howto_kdb_prompts PROPERTIES LABELS ktest TIMEOUT 120)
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
# The DMA syncs alone with the caches modelled: a missing write-back or
# invalidate gives the device or the CPU stale data.
add_test(NAME ktest.bus_dma_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --pattern "bus_dma.*" --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.bus_dma_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)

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

# The cache lines the range operations touch, seen through the debugger.
add_test(NAME ktest.cpufunc_lines
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/arch/arm/tests/cpufunc_lines_gdb.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.cpufunc_lines PROPERTIES LABELS ktest TIMEOUT 120)

# The level start-up holds while it attaches the network domains, read
# through the debugger stub on the shipped image.
add_test(NAME kernel.startup_levels
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/kern/tests/startup_levels_gdb.py
          --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL})
set_tests_properties(kernel.startup_levels PROPERTIES LABELS ktest TIMEOUT 120)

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
reboot_test(reset --expect "rebooting..." --absent "The operating system has halted." ktest=reboot.reset)
reboot_test(reset_after_sync --expect "rebooting..." ktest=reboot.reset_after_sync)
reboot_test(halt --console-input x ${HALT_LINES} --expect "rebooting..."
            --absent "WARNING: powerdown not supported" ktest=reboot.halt)
reboot_test(halt_waits_for_a_key --budget 60M --status 124 ${HALT_LINES} ktest=reboot.halt)
reboot_test(powerdown --console-input x --expect "WARNING: powerdown not supported" ${HALT_LINES}
            --expect "rebooting..." ktest=reboot.powerdown)
reboot_test(while_cold --console-input x ${HALT_LINES} --expect "rebooting..." ktest=reboot.while_cold)
reboot_test(while_cold_waits_for_a_key --budget 60M --status 124 ${HALT_LINES} ktest=reboot.while_cold)
# A dump with no driver behind the device: the numbers, then the 5 s wait.
reboot_test(dump_without_a_driver --budget 2G --timeout 50 --expect "dump to dev 291,424005 not possible"
            --expect "ok 1 reboot.dump_without_a_driver" ktest=reboot.dump_without_a_driver)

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
# `main` runs every built start-up step and skips each missing one that no
# step it runs later uses (kern/init_main.cpp's table, docs/STARTUP.md):
# the skip lines in order; with no disk, the root question of step 89,
# answered "halt", so that steps 90 on never run: each step before it
# entered once and those after it (inittodr, the "aiodoned" queue,
# uvm_scheduler) never.  Preemption is disabled and enabled once more
# than step 32 and 76 do for each thread that starts at the yield of step
# 74 through lwp_startup: the cross-call thread made at step 40, the two
# power-management work-queue threads of step 60, the "modunload" thread
# of step 45, the "vdrain", "vrele" and "cachegc" threads of step 47, the
# "sopendfree" thread of step 58, the mouse's "pms0" reset thread of step
# 63 and the eight "configintr" threads of step 73; and once more
# for each of the 32 kernel threads lwp_create makes before the question,
# the collector thread "unpgc" of step 81 among them, which starts through
# lwp_startup as well.
# The eight "configintr" threads find their queue
# empty and exit: each disables preemption for its last switch and never
# enables it again.  workqueue_create is entered for
# those two queues and step 79's "vmem_rehash".
kernel_boot_test(startup
  --absent "[ Kernel symbol table missing! ]"
  --expect "kern.module.path=/stand/cats/7.0/modules"
  --expect "mainbus0 (root)"
  --expect "cpu0 at mainbus0 core 0: SA-110 step K (SA-1 V4 core)"
  --expect "footbridge0 at mainbus0: DC21285 rev 3"
  --expect "pci0 at footbridge0 bus 0"
  --expect "pcib0 at pci0 dev 7 function 0"
  --expect "isa0 at pcib0"
  --expect "isapnp0 at isa0 port 0x279"
  --expect "ds1687rtc0 at isa0 port 0x72-0x73"
  --expect "lpt0 at isa0 port 0x378-0x37b irq 7"
  --expect "fcom0 at footbridge0: console"
  --expect "boot device: <unknown>"
  --expect "${KERNEL_BOOT_END}"
  --expect "The operating system has halted."
  --absent "main: start-up step 57 (spldebug_start) is not built yet, skipped"
  --absent "main: start-up step 26 (bpf_setops) is not built yet, skipped"
  --absent "main: start-up step 29 (soinit) is not built yet, skipped"
  --absent "main: start-up step 58 (soinit1) is not built yet, skipped"
  --absent "main: start-up step 56 (ifinit1) is not built yet, skipped"
  --absent "main: start-up step 81 (ifinit, domaininit, if_attachdomain) is not built yet, skipped"
  --calls bpf_setops=1
  --calls ifinit1=1
  --calls etherinit=1
  --calls ifinit=1
  --calls if_attachdomain=1
  --calls soinit=1
  --calls soinit1=1
  --calls domaininit=1
  --absent "main: start-up step 65 (ssp_init) is not built yet, skipped"
  --absent "main: start-up step 71 (mp_online) is not built yet, skipped"
  --absent "main: start-up step 84 (machdep_init) is not built yet, skipped"
  --absent "statclockhandler: Statclock overrun"
  --calls spldebug_start=1
  --calls ssp_init=1
  --calls machdep_init=1
  --calls uvm_init=1
  --calls ubchist_init=1
  --calls uvm_km_bootstrap=1
  --calls uvm_scheduler=0
  --calls kernel_lock_init=1
  # Step 24, and the four security models of step 27 registered with their
  # listeners: 7 superuser, 6 securelevel, 3 extensions, the module
  # framework's own, the raw-I/O listener (step 25), the process scope's
  # built-in one (step 31), the scheduler's and the processor sets' (step
  # 38), the mount listener (step 47), kernel tracing's and ptrace's
  # (step 82), the socket layer's (step 29), and the fast file system's
  # snapshot listener (its module);
  # the System V listener (step 78), the event queues' (step 49), and the
  # message-queue and semaphore modules' (step 87), the terminals' open
  # listener (step 52), the interfaces' (step 81), the routing table's (the
  # routing domain's start, step 81) and the clock-control device's (step
  # 88's pseudo-devices).
  --calls kauth_init=1
  --calls secmodel_init=1
  --calls suser_modcmd=1
  --calls securelevel_modcmd=1
  --calls extensions_modcmd=1
  --calls secmodel_qel44_modcmd=1
  --calls secmodel_register=4
  --calls kauth_listen_scope=36
  --calls tty_init=1
  --calls ttyldisc_init=1
  --calls msginit=1
  --calls seminit=1
  --calls shminit=1
  --calls kqueue_init=1
  --calls pipe_init=1
  --calls aio_modcmd=1
  --calls mqueue_modcmd=1
  --calls ksem_modcmd=1
  --calls kernconfig_lock_init=1
  --calls devsw_init=1
  --calls evcnt_init=1
  --calls cpufreq_init=1
  --calls pmf_init=1
  --calls mm_init=1
  --calls clockctlattach=1
  --calls once_init=1
  --calls kcpuset_sysinit=1
  --calls prop_kern_init=1
  --calls iostat_init=1
  --calls ksyms_init=1
  --calls kprintf_init=1
  --calls percpu_init=1
  --calls mutex_obj_init=1
  --calls rw_obj_init=1
  --calls pserialize_init=1
  --calls extent_init=1
  --calls cpu_startup=1
  --calls rnd_init=1
  --calls cprng_init=1
  --calls callout_startup=1
  --calls config_init_mi=1
  --calls userconf_init=1
  --calls cpu_configure=1
  --calls config_create_interruptthreads=1
  --calls config_finalize=1
  --calls initclocks=1
  # The M5229's two channels attach their atabus devices in step 63, whose
  # threads and configuration passes add four of these (and of the enables);
  # the Internet, Internet6 and AppleTalk domains' start at step 81 (per-CPU
  # counters, the fast generator's draws, run at SPL_VM) adds 24; the crypto framework's
  # "cryptoret" thread, made when the "swcrypto" module attaches its
  # pseudo-device in step 87, adds one (and one enable).
  --calls kpreempt_disable=80
  --calls sched_rqinit=1
  --calls turnstile_init=1
  # The sleep table (step 37) and the park table (lwpinit, step 31).
  --calls sleeptab_init=2
  --calls sched_init=1
  --calls psets_init=1
  --calls mi_cpu_init=1
  --calls mi_cpu_attach=1
  --calls loginit=1
  --calls vfsinit=1
  --calls bufinit=1
  --calls bufinit2=1
  --calls vfs_vnode_sysinit=1
  # The built-in vectors (vfsinit), then tmpfs's three and the fast file
  # system's three as their modules attach the types (module_init_class (2)
  # in vfsinit).
  --calls vfs_opv_init=3
  --calls nchinit=1
  --calls cwd_sys_init=1
  --calls cprng_strong_create=1
  --calls cprng_fast_init=1
  --calls uvm_cpu_attach=1
  --calls rnd_init_softint=1
  --calls runq_init=1
  --calls synch_init=1
  --calls yield=1
  --calls ipi_sysinit=1
  --calls kpreempt_enable=72
  --calls vmem_rehash_start=1
  --calls fork1=1
  --calls signal_init=1
  --calls resource_init=1
  --calls siginit=1
  --calls workqueue_create=3
  --calls inittimecounter=1
  --calls ntp_init=1
  --calls time_init=1
  --calls uid_init=1
  --calls chgproccnt=2
  --calls time_init2=1
  --calls inittodr=0
  --calls module_init=1
  --calls module_init_class=3
  --calls module_start_unload_thread=1
  --calls module_builtin_require_force=1
  --calls kthread_sysinit=1
  --calls procinit=1
  --calls lwpinit=1
  --calls proc0_init=1
  --calls lwp0_init=1
  --calls uuid_init=1
  --calls procinit_sysctl=1)
# ---- rootinit: the choice of the root, over a labelled disk with no file
# system (a: 28672 sectors, b: swap), so every mount fails and the
# operator is asked again.  Each answer comes after a run of backspaces,
# which an empty line ignores, so that it is typed while the question
# polls; "halt" ends each run.
string(REPEAT "\\x08" 200 ROOTCONF_GAP)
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
# the empty answers take the default dump partition and "generic".
rootconf_boot_test(dialog_star_and_defaults
  "wd0*\\r${ROOTCONF_GAP}\\r${ROOTCONF_GAP}\\r${ROOTCONF_GAP}halt\\r"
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
foreach(name ${USER_ROWS_PROGRAMS})
  add_executable(rows-native-${name} ${CMAKE_SOURCE_DIR}/tests/user/rows_${name}.c
                 ${CMAKE_SOURCE_DIR}/tests/user/rows.c)
  target_compile_definitions(rows-native-${name} PRIVATE ROWS_NATIVE)
  target_include_directories(rows-native-${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/user/include)
  add_test(NAME rows.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/rows-compare.py --run-ktest ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --native $<TARGET_FILE:rows-native-${name}> --name ${name}
            --emu-option=--cache --emu-option=strict)
  set_tests_properties(rows.${name} PROPERTIES LABELS ktest TIMEOUT 180)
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

# The capture device from a user program on the test image's Ethernet
# cloner, with the caches modelled (tests/user/bpf_calls.c).
add_test(NAME ktest.bpf_user_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "user.bpf_calls"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.bpf_user_strict_caches PROPERTIES LABELS ktest TIMEOUT 180)
# Link-layer addresses from a user program through a link-domain socket on
# the test Ethernet cloner, as the superuser and as an ordinary user, with
# the caches modelled (tests/user/link_addr_calls.c).
add_test(NAME ktest.link_addr_user_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "user.link_addr_calls"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.link_addr_user_strict_caches PROPERTIES LABELS ktest TIMEOUT 180)
# The urandom device read from a user program through its node; the bytes
# go through rng-tools5's rngtest.
add_test(NAME ktest.rnd_urandom_rngtest
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/kern/tests/rnd_urandom_check.py --run-ktest ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.rnd_urandom_rngtest PROPERTIES LABELS ktest TIMEOUT 180)
# The routing socket from a user program, as the superuser and as an
# ordinary user: every message it read, decoded by tools/route_decode.py.
add_test(NAME ktest.rtsock_user
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/net/tests/rtsock_board_check.py --run-ktest ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.rtsock_user PROPERTIES LABELS ktest TIMEOUT 240)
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
# The ptrace round trip: the child the tracer sent to another function
# with a new r4 says so.
add_test(NAME ktest.ptrace_round_trip
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --budget 2G --timeout 120
          --expect "# user: ptrace trip: child in the other function, r4 0x5eed1234"
          --expect "# user: ptrace trip: child exit 42"
          --expect-re "ok [0-9]+ ptrace.round_trip_registers_and_pc"
          ktest=ptrace.round_trip_registers_and_pc)
set_tests_properties(ktest.ptrace_round_trip PROPERTIES LABELS ktest TIMEOUT 180)

# Accounting records user programs left at exit, taken off the console
# and read by the trace decoder (tools/ktrace-decode.py).
add_test(NAME ktest.acct_records
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/acct_board_check.py
          --run-ktest ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.acct_records PROPERTIES LABELS ktest TIMEOUT 180)
# The runtime's hello program written into tmpfs and exec'ed with
# arguments by a forked program: its own console lines.
add_test(NAME ktest.exec_hello
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --budget 2G --timeout 120
          --expect "# user: hello: argc 3" --expect "# user: hello: argv[0] hello"
          --expect "# user: hello: argv[1] one" --expect "# user: hello: argv[2] two words"
          --expect "# user: hello: envp[0] GREETING=hi"
          --expect "# user: exec_run: /exec/hello ended with status 0x0"
          --expect-re "ok [0-9]+ exec.programs_from_tmpfs"
          ktest=exec.programs_from_tmpfs)
set_tests_properties(ktest.exec_hello PROPERTIES LABELS ktest TIMEOUT 180)
# The core a signal wrote (sigexit): the program killed by SIGQUIT.  The
# launcher's emulation is a copy of the native one, so no machine flags.
add_test(NAME ktest.core_signal_files
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/core-check.py --run-ktest ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "core_signal.*" --name quit.core --flags 0)
set_tests_properties(ktest.core_signal_files PROPERTIES LABELS ktest TIMEOUT 180)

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
# M5229 revisions: 0xC4 moves 48-bit transfers by PIO, 0xC5 by DMA.
ide_board_test(m5229_c4_lba48_by_pio --emu-option=--ide --emu-option=m5229,rev=0xc4
  --disk-opts udma=5,lba28=4096 ${IDE_MOVES48_CHECK}
  --expect "aceride0 at pci0 dev 16 function 0: Acer Labs M5229 UDMA IDE Controller (rev. 0xc4)"
  -- ${IDE_MOVES} ide_lba48 ide_dma48=0)
ide_board_test(m5229_c5_lba48_by_dma --emu-option=--ide --emu-option=m5229,rev=0xc5
  --disk-opts udma=5,lba28=4096 ${IDE_MOVES48_CHECK} -- ${IDE_MOVES} ide_lba48 ide_dma48=1)
ide_board_test(m5229_c5_lba48_by_mwdma --emu-option=--ide --emu-option=m5229,rev=0xc5
  --disk-opts udma=none,mwdma=2,lba28=4096 ${IDE_MOVES48_CHECK} -- ${IDE_MOVES} ide_lba48 ide_dma48=1 ide_xfer=1)
ide_board_test(lba48_by_pio_multiple --disk-opts udma=none,mwdma=none,multiple=16,lba28=4096 ${IDE_MOVES48_CHECK}
  -- ${IDE_MOVES} ide_lba48 ide_xfer=0 ide_multi=16)
# A 40-wire cable holds Ultra-DMA at mode 2.
ide_board_test(m5229_40_wire_cable --emu-option=--ide --emu-option=m5229,rev=0xc5,cable=40
  --disk-opts udma=5 ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_udma=2)
# Revision 0xC1 in another slot stays native, on its own interrupt.
ide_board_test(m5229_c1_native --emu-option=--ide --emu-option=m5229,rev=0xc1,dev=12,progif=0x8f
  --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect "aceride0: using irq 18 for native-PCI interrupt" --called acer_pci_intr
  -- ${IDE_MOVES} ide_udma=2 ide_native)
# PIO only.
ide_board_test(m5229_pio --disk-opts udma=none,mwdma=none ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=0)
# The three transfer modes on 28-bit commands: PIO through the 32-bit
# data port, multiword DMA 2, Ultra-DMA 5.
ide_board_test(m5229_pio_io32 --disk-opts udma=none,mwdma=none,io32=on ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_xfer=0 ide_cap32=1)
ide_board_test(m5229_mwdma --disk-opts udma=none,mwdma=2 ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(m5229_udma --disk-opts udma=5 ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=2 ide_udma=5)
# PIO by single-sector commands and by READ/WRITE MULTIPLE with 16- and
# 128-sector blocks (the 17-sector region ends in a short block).
ide_board_test(pio_single_sector --disk-opts udma=none,mwdma=none,multiple=0 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_xfer=0 ide_multi=1)
ide_board_test(pio_multiple_16 --disk-opts udma=none,mwdma=none,multiple=16 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_xfer=0 ide_multi=16)
ide_board_test(pio_multiple_128 --disk-opts udma=none,mwdma=none,multiple=128 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_xfer=0 ide_multi=128)
# Four drives, two on each channel, each with its own pattern.
ide_board_test(four_drives --disk-opts channel=0,drive=0,udma=5 --more-disk-opts channel=0,drive=1,udma=5
  --more-disk-opts channel=1,drive=0,udma=5 --more-disk-opts channel=1,drive=1,udma=5 --each-disk
  ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_drives=4 ide_xfer=2 ide_udma=5)
# Discard: the whole sectors 511..529 of a written 500..563 trimmed; on a
# drive without TRIM nothing cleared.
set(IDE_DISCARD ktest=ide_board.discard_zeroes_exactly_the_whole_sectors ide_board ide_discard)
ide_board_test(discard_trims --disk-opts udma=5,trim=on --seed 13 --written 500:11 --zero 511:19 --written 530:34
  -- ${IDE_DISCARD})
ide_board_test(discard_without_trim --disk-opts udma=5,trim=off --seed 13 --written 500:64
  -- ${IDE_DISCARD} ide_notrim)
# Through partition a (64..563): the discard running past its end stops
# there.
ide_board_test(discard_in_a_partition --mkimage "--label --part a:64:500:ffs" --disk-opts udma=5
  --seed 13 --written 500:11 --zero 511:53 --written 564:16 -- ${IDE_DISCARD} ide_part)
# Timing registers: Ultra-DMA 5, Ultra-DMA 2 on 40 wires, multiword DMA 2.
set(IDE_ACER ktest=ide_board.acer_timing_registers_follow_the_modes ide_board ide_acer)
ide_board_test(m5229_timings_udma5 --emu-option=--ide --emu-option=m5229,rev=0xc5 --disk-opts udma=5
  -- ${IDE_ACER} ide_udma=5)
ide_board_test(m5229_timings_40_wire --emu-option=--ide --emu-option=m5229,rev=0xc5,cable=40 --disk-opts udma=5
  -- ${IDE_ACER} ide_udma=2)
ide_board_test(m5229_timings_mwdma --emu-option=--ide --emu-option=m5229,rev=0xc5 --disk-opts udma=none,mwdma=2
  -- ${IDE_ACER} ide_udma=-1)
# Revision 0xC3: the ISA bridge's channel bit pulsed low for 1 ms.
ide_board_test(m5229_c3_reset_pulse --emu-option=--ide --emu-option=m5229,rev=0xc3 --disk-opts udma=5
  --pulse58-us 1000 --seed 5 --written 40:4
  -- ktest=ide_board.channel_reset_restores_the_bridge_state ide_board ide_reset)
# The Cypress functions (the drive on function 2, IRQ 15) and the OPTi.
ide_board_test(cypress_function_2 --emu-option=--ide --emu-option=cypress --disk-opts channel=1
  ${IDE_MOVES_CHECK} --expect "cypide1: secondary channel interrupting at irq 15" --expect "wd0 at atabus1 drive 0"
  -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(opti --emu-option=--ide --emu-option=opti ${IDE_MOVES_CHECK}
  --expect "optiide0 at pci0 dev 16 function 0: OPTi 82c621 PCI IDE controller (rev. 0x30)"
  -- ${IDE_MOVES} ide_xfer=1)
# Two drives on one OPTi channel, PIO 4 and PIO 1: the shared address
# setup slows drive 0 to PIO 1.
ide_board_test(opti_shared_setup --emu-option=--ide --emu-option=opti,speed=0
  --disk-opts pio=4,mwdma=none,udma=none --second-disk-opts channel=0,drive=1,pio=1,mwdma=none,udma=none
  --seed 11 --written 300:8 -- ktest=ide_board.opti_shared_setup_slows_the_faster_drive ide_board ide_two)
# Error paths.  The request is sectors 200-207, written first with seed 7
# when it is a read; then 1000-1001 and a cache sync.  The drive counts
# commands from power-up: the request is its 21st, the sync its 24th.
set(IDE_FAULT ktest=ide_board.faulty_request_ends_as_expected ide_board ide_fault)
set(IDE_FAULT_CHECK --seed 7 --written 200:8 --written 1000:2)
ide_board_test(media_error_once --disk-opts udma=5,fault=media@203:once ${IDE_FAULT_CHECK}
  --expect-re "^wd0c: error reading fsbn 200 of 200-207 \\(wd0 bn 200. cn 0 tn 3 sn 11\\), retrying$"
  --expect "wd0: soft error (corrected)" -- ${IDE_FAULT} ide_tries=2)
ide_board_test(media_error_persistent --disk-opts udma=5,fault=media@203 ${IDE_FAULT_CHECK}
  --expect-re "^wd0c: error reading fsbn 203 of 200-207 \\(wd0 bn 203. cn 0 tn 3 sn 14\\)$"
  --absent "wd0: soft error (corrected)" -- ${IDE_FAULT} ide_tries=6 ide_single=2 ide_error=5)
ide_board_test(idnf_on_write --disk-opts udma=5,fault=idnf@203 --seed 7 --may-write 200:8 --written 1000:2
  --expect-re "^wd0c: error writing fsbn 203 of 200-207 \\(wd0 bn 203. cn 0 tn 3 sn 14\\)$"
  -- ${IDE_FAULT} ide_write ide_tries=6 ide_single=2 ide_error=5)
ide_board_test(crc_downgrades_udma --disk-opts udma=5,fault=crc@cmd21 ${IDE_FAULT_CHECK}
  --expect "wd0: transfer error, downgrading to Ultra-DMA mode 4" --expect "wd0: soft error (corrected)"
  -- ${IDE_FAULT} ide_tries=2 ide_udma_after=4)
ide_board_test(lost_interrupt --disk-opts udma=5,fault=noirq@cmd21 ${IDE_FAULT_CHECK}
  --expect "aceride0:0:0: lost interrupt" --expect "wd0: soft error (corrected)" -- ${IDE_FAULT} ide_tries=2)
ide_board_test(stuck_busy --disk-opts udma=5,fault=busy@cmd21 ${IDE_FAULT_CHECK}
  --expect-re "^wd0c: device timeout reading fsbn 200 of 200-207" --expect "wd0: soft error (corrected)"
  -- ${IDE_FAULT} ide_tries=2)
ide_board_test(flush_aborted --disk-opts udma=5,fault=abrt@cmd24 ${IDE_FAULT_CHECK}
  -- ${IDE_FAULT} ide_tries=1 ide_flush_error=19)
# Power cut: a volatile write cache and a backing that keeps only the 24
# sectors the two cache syncs commit.
ide_board_test(power_cut --disk-opts udma=5,wcache=on,volatile-cache,drop-writes-after=24
  --seed 9 --written 600:16 --written 700:8 --zero 100:8
  -- ktest=ide_board.synced_writes_survive_a_power_cut ide_board ide_powercut)
# Crash dump to the label's swap partition wd0b of a 16 MiB board.
ide_board_test(crash_dump --sectors 65536 --mkimage "--label --part a:64:16000:ffs --part b:20000:40000:swap"
  --emu-option=--ram --emu-option=16 --disk-opts udma=5 --dump 20000:40000 --expect-re "succeeded$"
  -- ktest=ide_board.dump_reaches_the_swap_partition ide_board ide_dump)
# ---- The PCI IDE drivers on each IDE controller the emulator offers
# (dev/pci/tests/pciide_board_test.cpp; the M5229 also at revision 0xC7 and
# with both channels native, which the board property turns back),
# with a 1 MiB disk on the primary channel for the
# DMA round trip (copy-on-write: the image stays zero).
set(PCIIDE_DISK_IMAGE ${CMAKE_CURRENT_BINARY_DIR}/pciide-board-disk.img)
add_test(NAME ktest.pciide_board_disk COMMAND truncate -s 1M ${PCIIDE_DISK_IMAGE})
set_tests_properties(ktest.pciide_board_disk PROPERTIES FIXTURES_SETUP pciide_board_disk)
foreach(chip_case "acer;1;m5229" "acer_c7;1;m5229,rev=0xc7" "acer_native;1;m5229,progif=0x8f" "cypress;2;cypress"
                  "opti;3;opti")
  list(GET chip_case 0 chip_name)
  list(GET chip_case 1 chip_number)
  list(GET chip_case 2 chip_option)
  add_test(NAME ktest.pciide_board_${chip_name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "pciide_board.*"
            --emu-option=--ide --emu-option=${chip_option}
            --emu-option=--disk --emu-option=${PCIIDE_DISK_IMAGE},cow
            pciide_board pciide_dma pciide_chip=${chip_number})
  set_tests_properties(ktest.pciide_board_${chip_name} PROPERTIES LABELS ktest TIMEOUT 120
    FIXTURES_REQUIRED pciide_board_disk)
endforeach()
# What wd prints of a drive when it attaches (model, capacity, geometry)
# against Debian's hdparm decoding of the same drive's IDENTIFY data.
add_test(NAME ktest.wd_attach_agrees_with_hdparm
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/emu/dev/ide/tests/ide_hdparm_test.py
          --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL})
set_tests_properties(ktest.wd_attach_agrees_with_hdparm PROPERTIES LABELS ktest TIMEOUT 300 SKIP_RETURN_CODE 77)

# ffshdr: the fast file system's on-disk format on the board.
add_test(NAME ktest.ffs_format
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ffs_format.*")
set_tests_properties(ktest.ffs_format PROPERTIES LABELS ktest TIMEOUT 120)

# ffsperf: 1 MiB written and synced, read cold after a remount and warm, on
# a UFS2 image (16 KiB blocks, 2 KiB fragments, 64 KiB clusters) on wd0;
# the case checks the transfer limits, tools/bench-kernel.sh the
# instructions.  The image stays as built: the disk is copy-on-write.
ffs_image(ffsbench.img ufs2 ${CMAKE_SOURCE_DIR}/ufs/tests/ffs_bench.manifest
  --size 16M --bsize 16384 --fsize 2048 --clusters 4 --seed 9 --fsmnt /)
add_test(NAME ktest.ffs_bench
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ffs_bench.*" --budget 4G --timeout 200
          --emu-option=--ide --emu-option=m5229
          --emu-option=--disk --emu-option=${FFS_IMAGE_DIR}/ffsbench.img,channel=0,drive=0,cow ffs_bench)
set_tests_properties(ktest.ffs_bench PROPERTIES LABELS ktest TIMEOUT 300)

# extattr: a user program's extended attributes on a UFS1 image on wd0
# whose backing files the builder made, mounted with them started; the
# written image's backing files are then decoded (sleuthkit, the decoder)
# and held against what it printed, and the checker passes the image.
ffs_image(extattr1.img ufs1 ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_extattr.manifest
  --size 4M --bsize 4096 --fsize 512 --ncg 2 --seed 21 --fsmnt /)
add_test(NAME ktest.ufs_extattr_board
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/ufs/tests/ufs_extattr_board_check.py
          --run-ktest ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --image ${FFS_IMAGE_DIR}/extattr1.img --work ${FFS_IMAGE_DIR}/extattr1-run.img
          --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py --decoder ${CMAKE_SOURCE_DIR}/tools/ffs/extattr_decode.py
          --readers ${CMAKE_SOURCE_DIR}/tools/ffs/readers_check.py --premade user/color --premade user/stale)
set_tests_properties(ktest.ufs_extattr_board PROPERTIES LABELS ktest TIMEOUT 300 SKIP_RETURN_CODE 77)
# ---- quota: the quota calls on real roots, version-1 files on UFS1 and
# in-file-system quota files on UFS2: a user program sets limits and fills
# an ordinary user's; the host decodes the quota files left behind
# (tests/ffsboot/quota_board_check.py) and checks the image.
foreach(v 1 2)
  set(QUOTA_VERSION v${v})
  configure_file(${CMAKE_SOURCE_DIR}/tests/ffsboot/quota.manifest.in ${FFS_IMAGE_DIR}/quota-root-v${v}.manifest @ONLY)
endforeach()
root_image(${FFS_IMAGE_DIR}/quota-root-v1.img ${FFS_IMAGE_DIR}/quota-root-v1.manifest --format ufs1 --label
           --size 8M --bsize 4096 --fsize 512 --ncg 2 --seed 41 --fsmnt /)
root_image(${FFS_IMAGE_DIR}/quota-root-v2.img ${FFS_IMAGE_DIR}/quota-root-v2.manifest --format ufs2 --label
           --size 8M --bsize 8192 --fsize 1024 --ncg 2 --seed 42 --fsmnt / --quota2 both)
add_custom_target(quota-root-images ALL
                  DEPENDS ${FFS_IMAGE_DIR}/quota-root-v1.img ${FFS_IMAGE_DIR}/quota-root-v2.img)
foreach(v 1 2)
  add_test(NAME ktest.quota_root_v${v}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ffsboot/quota_board_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --image ${FFS_IMAGE_DIR}/quota-root-v${v}.img --work ${FFS_IMAGE_DIR}/quota-root-v${v}-run.img
            --version v${v} --decoder ${CMAKE_SOURCE_DIR}/tools/ffs/quota_decode.py
            --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py)
  set_tests_properties(ktest.quota_root_v${v} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
# ---- files of 4 GiB and more on FFS roots (UFS2 and UFS1): sparse writes,
# lseek, pread, st_size and statvfs on the board; the host reads the sizes
# and the data back with sleuthkit (tests/ffsboot/bigfile_board_check.py).
configure_file(${CMAKE_SOURCE_DIR}/tests/ffsboot/bigfile.manifest.in ${FFS_IMAGE_DIR}/bigfile-root.manifest @ONLY)
root_image(${FFS_IMAGE_DIR}/bigfile-root-ufs2.img ${FFS_IMAGE_DIR}/bigfile-root.manifest --format ufs2 --label
           --size 8M --bsize 8192 --fsize 1024 --ncg 2 --seed 43 --fsmnt /)
root_image(${FFS_IMAGE_DIR}/bigfile-root-ufs1.img ${FFS_IMAGE_DIR}/bigfile-root.manifest --format ufs1 --label
           --size 8M --bsize 4096 --fsize 512 --ncg 2 --seed 44 --fsmnt /)
add_custom_target(bigfile-root-images ALL
                  DEPENDS ${FFS_IMAGE_DIR}/bigfile-root-ufs2.img ${FFS_IMAGE_DIR}/bigfile-root-ufs1.img)
foreach(f ufs2 ufs1)
  add_test(NAME ktest.bigfile_root_${f}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ffsboot/bigfile_board_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --image ${FFS_IMAGE_DIR}/bigfile-root-${f}.img --work ${FFS_IMAGE_DIR}/bigfile-root-${f}-run.img
            --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py)
  set_tests_properties(ktest.bigfile_root_${f} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
# ---- local-domain sockets on an FFS root with a tmpfs /tmp: descriptors
# and credentials between processes, the collector, identities, the pcb
# list; the host reads the name bound on the root back with sleuthkit
# (tests/ffsboot/unp_board_check.py).
configure_file(${CMAKE_SOURCE_DIR}/tests/ffsboot/unp.manifest.in ${FFS_IMAGE_DIR}/unp-root.manifest @ONLY)
root_image(${FFS_IMAGE_DIR}/unp-root.img ${FFS_IMAGE_DIR}/unp-root.manifest --format ufs2 --label --size 8M
           --bsize 8192 --fsize 1024 --ncg 2 --seed 45 --fsmnt /)
add_custom_target(unp-root-images ALL DEPENDS ${FFS_IMAGE_DIR}/unp-root.img)
add_test(NAME ktest.unp_root
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ffsboot/unp_board_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
          --image ${FFS_IMAGE_DIR}/unp-root.img --work ${FFS_IMAGE_DIR}/unp-root-run.img
          --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py)
set_tests_properties(ktest.unp_root PROPERTIES LABELS ktest TIMEOUT 300)
# ffswapbl: journaled mounts on the board, an end-of-partition log (wd0)
# and a journal file (wd1) written and unmounted, a third disk left
# mounted and replayed by a second boot; the host checks the disks the
# runs left (ufs/tests/ffs_wapbl_board_check.py).
ffs_image(wapblend.img ufs2 ${CMAKE_SOURCE_DIR}/tools/ffs/tests/standard.manifest
  --size 4M --bsize 8192 --fsize 1024 --ncg 3 --room 1048576 --seed 33 --fsmnt /)
add_test(NAME ktest.ffs_wapbl
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/ufs/tests/ffs_wapbl_board_check.py
          --runner ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py --work ${CMAKE_BINARY_DIR}/ffs-wapbl-board
          --end ${FFS_IMAGE_DIR}/wapblend.img --file ${FFS_IMAGE_DIR}/ufs2.img)
set_tests_properties(ktest.ffs_wapbl PROPERTIES LABELS ktest TIMEOUT 600)
# fss: a snapshot of the file system of a copy of ufs2.img on wd0 with its
# backing store on the tmpfs root; the frozen image copied onto a scratch
# wd1 is held against the original tree by the image checker and the
# readers, and rebuilt from the store (copied onto wd2) and the live disk.
add_test(NAME ktest.fss_board
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/tests/fss_board_check.py
          --runner ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --image ${FFS_IMAGE_DIR}/ufs2.img --work ${CMAKE_BINARY_DIR}/fss-board
          --readers ${CMAKE_SOURCE_DIR}/tools/ffs/readers_check.py --ffscheck ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py
          --decoder ${CMAKE_SOURCE_DIR}/tools/ffs/fss_decode.py)
set_tests_properties(ktest.fss_board PROPERTIES LABELS ktest TIMEOUT 320)
# snapshot: a snapshot of a mounted UFS2 scratch image on wd0, the files
# changed afterwards; the host rebuilds the frozen image from the disk and
# holds it against the tree the board printed (checker, fls, icat).
ffs_image(snapshot.img ufs2 ${CMAKE_SOURCE_DIR}/tools/ffs/tests/standard.manifest
  --size 8M --bsize 8192 --fsize 1024 --ncg 4 --seed 13 --fsmnt /)
add_test(NAME ktest.ffs_snapshot
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/ufs/tests/ffs_snapshot_board_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --ktest ${KTEST_DIR}/run_ktest.py
          --image ${FFS_IMAGE_DIR}/snapshot.img --work ${CMAKE_BINARY_DIR}/ufs-images/snapshot-run.img
          --tools ${CMAKE_SOURCE_DIR}/tools/ffs)
set_tests_properties(ktest.ffs_snapshot PROPERTIES LABELS ktest TIMEOUT 300 SKIP_RETURN_CODE 77)
# fss persistent: the store a file of the snapshotted file system (its own
# snapshot), on ufs2.img copy-on-write.
add_test(NAME ktest.fss_persistent
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "fss.*" --budget 4G --timeout 200
          --emu-option=--ide --emu-option=m5229
          --emu-option=--disk --emu-option=${FFS_IMAGE_DIR}/ufs2.img,channel=0,drive=0,cow fss_persistent)
set_tests_properties(ktest.fss_persistent PROPERTIES LABELS ktest TIMEOUT 300)
# ---- viaide: the VIA, AMD and NVIDIA IDE and SATA functions the emulator
# offers (--ide via, amd, nvidia, via-sata, nvidia-sata, vt6421): the
# attach and mode lines, a seeded write and read-back checked on the host
# image, in the mode each chip allows.
ide_board_test(via_vt8235_udma --emu-option=--ide --emu-option=via --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect "viaide0 at pci0 dev 16 function 1" --expect "viaide0: VIA Technologies VT8235 ATA133 controller"
  -- ${IDE_MOVES} ide_udma=5)
# The VT82C596A bridge's revision 0x12 is the first of the ATA66 parts.
ide_board_test(via_596_rev11 --emu-option=--ide --emu-option=via,bridge=0x0596,bridge-rev=0x11 --disk-opts udma=5
  ${IDE_MOVES_CHECK} --expect "viaide0: VIA Technologies VT82C596A (Apollo Pro) ATA33 controller"
  -- ${IDE_MOVES} ide_udma=2)
ide_board_test(via_596_rev12 --emu-option=--ide --emu-option=via,bridge=0x0596,bridge-rev=0x12 --disk-opts udma=5
  ${IDE_MOVES_CHECK} --expect "viaide0: VIA Technologies VT82C596A (Apollo Pro) ATA66 controller"
  -- ${IDE_MOVES} ide_udma=4)
ide_board_test(via_no_bridge --emu-option=--ide --emu-option=via,bridge=none --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect "viaide0: unknown VIA ATA controller" -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(via_native --emu-option=--ide --emu-option=via,progif=0x8f --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect-re "^viaide0: using irq [0-9]+ for native-PCI interrupt$" -- ${IDE_MOVES} ide_udma=5 ide_native)
ide_board_test(via_mwdma --emu-option=--ide --emu-option=via --disk-opts udma=none,mwdma=2 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(amd768 --emu-option=--ide --emu-option=amd --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect "viaide0 at pci0 dev 16 function 0: AMD AMD768 IDE Controller (rev. 0x06)" -- ${IDE_MOVES} ide_udma=5)
# The AMD756 before revision 4 runs a multiword-DMA drive by PIO.
ide_board_test(amd756_rev3 --emu-option=--ide --emu-option=amd,product=0x7409,rev=3 --disk-opts udma=none,mwdma=2
  ${IDE_MOVES_CHECK} --expect "viaide0:0:0: multi-word DMA disabled due to chip revision"
  -- ${IDE_MOVES} ide_xfer=0)
ide_board_test(nvidia --emu-option=--ide --emu-option=nvidia --disk-opts udma=6 ${IDE_MOVES_CHECK}
  --expect "viaide0 at pci0 dev 16 function 0: NVIDIA nForce2 IDE Controller (rev. 0x06)" -- ${IDE_MOVES} ide_udma=6)
ide_board_test(via_sata_300ms --emu-option=--ide --emu-option=via-sata,link-ms=300,speed=3 --disk-opts udma=5
  ${IDE_MOVES_CHECK} --expect "viaide0 port 0: device present, speed: 6.0Gb/s"
  --absent "viaide0 port 0: device connected, but communication not established" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(nvidia_sata --emu-option=--ide --emu-option=nvidia-sata --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect "viaide0 at pci0 dev 16 function 0: NVIDIA nForce4 Serial ATA Controller (rev. 0x80)"
  --expect "viaide0 port 0: device present, speed: 3.0Gb/s" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(vt6421_parallel --emu-option=--ide --emu-option=vt6421 --disk-opts channel=2,udma=5 ${IDE_MOVES_CHECK}
  --expect "atabus2 at viaide0 channel 2" --expect "wd0 at atabus2 drive 0" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(vt6421_sata --emu-option=--ide --emu-option=vt6421 --disk-opts channel=1,udma=5 ${IDE_MOVES_CHECK}
  --expect "wd0 at atabus1 drive 0" -- ${IDE_MOVES} ide_udma=5)
# The timing words read back against the chips' tables (drive 0 of the
# primary channel: PIO 4 pulse 2 recovery 0; Ultra-DMA 0xC0 plus the cycle
# value), suspend and resume, and the SATA port's status after the probe.
set(VIA_BOARD ktest=viaide_board.* viaide_board)
ide_board_test(via_timings_udma133 --emu-option=--ide --emu-option=via --disk-opts udma=5
  -- ${VIA_BOARD} via_cap=6 via_regbase=0x40 via_tim=0x2000 via_utim=0xc100)
ide_board_test(via_timings_udma66 --emu-option=--ide --emu-option=via,bridge=0x0596,bridge-rev=0x12 --disk-opts udma=5
  -- ${VIA_BOARD} via_cap=4 via_tim=0x2000 via_utim=0xc008)
ide_board_test(via_timings_udma100 --emu-option=--ide --emu-option=via,bridge=0x0686,bridge-rev=0x40 --disk-opts udma=5
  -- ${VIA_BOARD} via_cap=5 via_tim=0x2000 via_utim=0xc000)
# Multiword DMA 1 with PIO 4: both run at mode 3.
ide_board_test(via_timings_mwdma --emu-option=--ide --emu-option=via --disk-opts pio=4,udma=none,mwdma=1
  -- ${VIA_BOARD} via_tim=0x2200 via_utim=0)
ide_board_test(amd_timings --emu-option=--ide --emu-option=amd --disk-opts udma=5
  -- ${VIA_BOARD} via_cap=5 via_regbase=0x40 via_tim=0x2000 via_utim=0xc600)
ide_board_test(nvidia_timings --emu-option=--ide --emu-option=nvidia --disk-opts udma=6
  -- ${VIA_BOARD} via_cap=6 via_regbase=0x50 via_tim=0x2000 via_utim=0xc700)
ide_board_test(via_sata_speed3 --emu-option=--ide --emu-option=via-sata,link-ms=300,speed=3 --disk-opts udma=5
  --expect "viaide0 port 0: device present, speed: 6.0Gb/s" -- ${VIA_BOARD} via_spd=3)
# DET stuck at 1: no drive attaches after the further 5 s of polling.
ide_board_test(via_sata_det_stuck --emu-option=--ide --emu-option=via-sata,stuck=0 --disk-opts udma=5
  --expect "viaide0 port 0: device connected, but communication not established"
  --absent "wd0 at atabus0 drive 0" -- ${VIA_BOARD} via_spd=0 via_drives=0)
# No drive at all: DET 0, nothing printed.
add_test(NAME ktest.viaide_board_sata_no_device
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --budget 4G --timeout 200 --emu-option=--ide --emu-option=via-sata
          --absent "viaide0 port 0: device connected, but communication not established"
          --expect-re "^ok [0-9]+ viaide_board.controller_and_primary_channel_timings"
          --expect-re "^ok [0-9]+ viaide_board.sata_port_status_after_the_probe"
          ${VIA_BOARD} via_spd=0 via_drives=0)
set_tests_properties(ktest.viaide_board_sata_no_device PROPERTIES LABELS ktest TIMEOUT 300)
# The IDE configuration's enable bits: the secondary channel off.
ide_board_test(via_secondary_disabled --emu-option=--ide --emu-option=via,enable=2 --disk-opts udma=5
  ${IDE_MOVES_CHECK} --expect "viaide0: secondary channel ignored (disabled)" --absent "atabus1 at viaide0 channel 1"
  -- ${IDE_MOVES} ide_udma=5)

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
# CMD 064x: Ultra-DMA 5 on 80 wires (0x73: enable only, PIO 4 byte 0x3F at
# 0x54); on 40 wires Ultra-DMA 2 with the 33 MHz bit (0x15); the 0643 by
# multiword DMA 2 (0x3F) on its native interrupt; the 0640 by PIO.
ide_chip_test(cmd0649_udma5 cmd DISK --disk-opts udma=5
  CHECK --expect "cmdide0 at pci0 dev 16 function 0: CMD Technology PCI0649 (rev. 0x02)"
        --expect "wd0(cmdide0:0:0): using PIO mode 4, Ultra-DMA mode 5 (Ultra/100) (using DMA)"
  BOOT ide_xfer=2 ide_udma=5 cr0=0x70 cv0=0x01000000 cm0=0xff000000 cr1=0x54 cv1=0x3f
       cm1=0xff)
ide_chip_test(cmd0649_40_wire cmd,cable=40 DISK --disk-opts udma=5
  BOOT ide_xfer=2 ide_udma=2 cr0=0x70 cv0=0x15000000 cm0=0xff000000)
ide_chip_test(cmd0643_native_mwdma cmd,product=0x0643,progif=0x8f DISK --disk-opts udma=5,mwdma=2
  CHECK --called cmd_pci_intr --expect "cmdide0: using irq 18 for native-PCI interrupt"
  BOOT ide_xfer=1 ide_native cr0=0x54 cv0=0x3f cm0=0xff)
ide_chip_test(cmd0646_rev4_no_udma cmd,product=0x0646,rev=4 DISK --disk-opts udma=5,mwdma=2
  BOOT ide_xfer=1 cmode=1 cr0=0x70 cv0=0 cm0=0xff000000)
ide_chip_test(cmd0640_pio cmd,product=0x0640 DISK --disk-opts udma=5,mwdma=2
  CHECK --expect "cmdide0: hardware does not support DMA"
  BOOT ide_xfer=0 cmode=0)
# Silicon Image 0680: Ultra-DMA 6 drops to 5 when the clock never switches
# (mode byte 3, byte 0x01 of the normal table), runs at 6 once it does;
# the fast clock's table for mode 5 (0x02); the initial timing bytes of
# both channels; a PIO 4 drive's word 0x10C1.
ide_chip_test(sii680_slow_clock cmd,product=0x0680,clock=slow DISK --disk-opts udma=6
  BOOT ide_xfer=2 ide_udma=5 cr0=0x80 cv0=0x03 cm0=0xff cr1=0xac cv1=0x01 cm1=0xff
       cr2=0xa4 cv2=0x328a328a cr3=0xb0 cv3=0x328a0000 cm3=0xffff0000)
ide_chip_test(sii680_switched_clock cmd,product=0x0680,clock=switch DISK --disk-opts udma=6
  CHECK --expect "wd0(cmdide0:0:0): using PIO mode 4, Ultra-DMA mode 6 (Ultra/133) (using DMA)"
  BOOT ide_xfer=2 ide_udma=6 cr0=0xac cv0=0x01 cm0=0xff cr1=0x88 cv1=0x00110000
       cm1=0x00ff0000)
ide_chip_test(sii680_fast_udma5 cmd,product=0x0680,clock=fast DISK --disk-opts udma=5
  BOOT ide_xfer=2 ide_udma=5 cr0=0xac cv0=0x02 cm0=0xff)
ide_chip_test(sii680_pio cmd,product=0x0680 DISK --disk-opts udma=none,mwdma=none
  BOOT ide_xfer=0 cr0=0x80 cv0=0x01 cm0=0xff cr1=0xa4 cv1=0x10c1 cm1=0xffff)
# HighPoint: the HPT370's Ultra-DMA 5 word and, on 40 wires, mode 2's
# 0x16494E31; native on its own interrupt; the HPT366's second function
# carries the secondary channel (IRQ 15) and stops at Ultra-DMA 4; the
# HPT374's Ultra-DMA 6; the HPT372A's PIO 4 word.
ide_chip_test(hpt370_udma5 hpt DISK --disk-opts udma=5
  CHECK --expect "hptide0: Triones/Highpoint HPT370 IDE Controller"
        --expect "wd0(hptide0:0:0): using PIO mode 4, Ultra-DMA mode 5 (Ultra/100) (using DMA)"
  BOOT ide_xfer=2 ide_udma=5 cr0=0x40 cv0=0x1a85f442)
ide_chip_test(hpt370_40_wire hpt,cable=40 DISK --disk-opts udma=5
  BOOT ide_xfer=2 ide_udma=2 cr0=0x40 cv0=0x16494e31)
ide_chip_test(hpt370_native hpt,progif=0x85 DISK --disk-opts udma=5
  CHECK --called hpt_pci_intr BOOT ide_xfer=2 ide_udma=5 ide_native cr0=0x40 cv0=0x1a85f442)
ide_chip_test(hpt366_function_1 hpt,rev=1 DISK --disk-opts udma=5,channel=1
  CHECK --expect "hptide1: secondary channel interrupting at irq 15" --expect "wd0 at atabus1 drive 0"
        --expect "wd0(hptide1:0:0): using PIO mode 3, Ultra-DMA mode 4 (Ultra/66) (using DMA)"
  BOOT ide_xfer=2 ide_udma=4 cr0=0x40 cv0=0x10c9a731)
ide_chip_test(hpt374_udma6 hpt,product=0x0008 DISK --disk-opts udma=6
  BOOT ide_xfer=2 ide_udma=6 cr0=0x40 cv0=0x12808242)
ide_chip_test(hpt372a_pio hpt,product=0x0005 DISK --disk-opts udma=none,mwdma=none
  BOOT ide_xfer=0 cr0=0x40 cv0=0x0c829c62 cr1=0x58 cv1=0x20000000 cm1=0xff000000)
# Acard: an ATP860 PIO-only drive on channel 1 drive 0 (byte 0x31 at bits
# 16-23 of 0x40, bit 0x40000 of 0x48, the interrupt bit cleared); the
# ATP865 at Ultra-DMA 6; the ATP850 layout at Ultra-DMA 2; an ATP860 on
# 40 wires at Ultra-DMA 2.
ide_chip_test(atp860_pio_channel_1 acard DISK --disk-opts udma=none,mwdma=none,channel=1
  CHECK --expect "acardide0 at pci0 dev 16 function 0: Acard ATP860 Ultra66 IDE Controller (rev. 0x01)"
  BOOT ide_xfer=0 cr0=0x40 cv0=0x00310000 cm0=0xffff0000 cr1=0x48 cv1=0x00040000
       cm1=0x00050000)
ide_chip_test(atp865_udma6 acard,product=0x0008 DISK --disk-opts udma=6
  CHECK --expect "wd0(acardide0:0:0): using PIO mode 4, Ultra-DMA mode 6 (Ultra/133) (using DMA)"
  BOOT ide_xfer=2 ide_udma=6 cr0=0x44 cv0=0x07 cm0=0xff cr1=0x40 cv1=0x31 cm1=0xff)
ide_chip_test(atp850_udma2 acard,product=0x0005 DISK --disk-opts udma=5
  BOOT ide_xfer=2 ide_udma=2 cr0=0x54 cv0=0x03 cm0=0x0f cr1=0x40 cv1=0x0301
       cm1=0xffff)
ide_chip_test(atp860_40_wire acard,cable=40 DISK --disk-opts udma=5
  BOOT ide_xfer=2 ide_udma=2 cr0=0x44 cv0=0x03 cm0=0xff)
# SiS: host bridge 630 at revision 0x30 is the "630S" (new Ultra-DMA 100
# layout: 0x81 in bits 8-15), at 0x2F the "630" (Ultra-DMA 66 layout);
# a 746 announces 6 but its layout stops at 5; a 645 with the south bridge
# times Ultra-DMA 6 in the old 133 layout; with the function showing
# 0x5518 it is the 96x layout, one word per drive (at 0x70 when asked);
# the 0x0008 bridge that shows 0x0964 selects the 96x layout by itself;
# no bridge at all is a 5597/5598.
ide_chip_test(sis_630s sis,bridge=0x0630,bridge-rev=0x30 DISK --disk-opts udma=5
  CHECK --expect "siside0: Silicon Integrated Systems 630S IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=5 cr0=0x40 cv0=0x8131 cm0=0xffff cr1=0x48 cv1=0x0100
       cm1=0x0100)
ide_chip_test(sis_630 sis,bridge=0x0630,bridge-rev=0x2f DISK --disk-opts udma=5
  CHECK --expect "siside0: Silicon Integrated Systems 630 IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=4 cr0=0x40 cv0=0x9301 cm0=0xffff cr1=0x50 cv1=0x000d0000
       cm1=0x000d0000)
ide_chip_test(sis_746_capped sis,bridge=0x0746 DISK --disk-opts udma=6
  CHECK --expect "wd0(siside0:0:0): using PIO mode 4, Ultra-DMA mode 5 (Ultra/100) (using DMA)"
  BOOT ide_xfer=2 ide_udma=5 cr0=0x40 cv0=0x8131 cm0=0xffff)
ide_chip_test(sis_645_south sis,bridge=0x0645,south=0x10 DISK --disk-opts udma=6
  CHECK --expect "siside0: Silicon Integrated Systems 645 IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=6 cr0=0x40 cv0=0x8131 cm0=0xffff)
ide_chip_test(sis_96x_two_drives sis,bridge=0x0645,id5518=on,base70=on
  DISK --disk-opts udma=6 --second-disk-opts channel=0,drive=1,udma=none,mwdma=none
  CHECK --expect "siside0: Silicon Integrated Systems 96X UDMA6 645 IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=6 cr0=0x70 cv0=0x0509321c cr1=0x74 cv1=0x05093008
       cr2=0x54 cv2=0x00000000 cm2=0x80000000)
ide_chip_test(sis_south_shows_964 sis,south=0x10,south-shows=0x0964 DISK --disk-opts udma=6
  CHECK --expect "siside0: Silicon Integrated Systems 964 IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=6 cr0=0x40 cv0=0x0509321c)
ide_chip_test(sis_5597 sis DISK --disk-opts udma=5
  CHECK --expect "siside0: Silicon Integrated Systems 5597/5598 IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=2 cr0=0x40 cv0=0xb301 cm0=0xffff)
# 82C105: multiword DMA 2 at {2, 0}; a PIO 3 drive holds multiword DMA at
# 1, {2, 1}; a Winbond bridge at revision 5 leaves the core
# without DMA, revision 6 with it.
ide_chip_test(sl82c105_mwdma2 sl82c105 DISK --disk-opts udma=none,mwdma=2
  CHECK --expect "slide0 at pci0 dev 16 function 0: Symphony Labs 82C105 IDE controller (rev. 0x05)"
  BOOT ide_xfer=1 cr0=0x44 cv0=0x0200 cm0=0x1fff)
ide_chip_test(sl82c105_pio3 sl82c105 DISK --disk-opts udma=none,mwdma=2,pio=3
  CHECK --expect "wd0(slide0:0:0): using PIO mode 3, DMA mode 1 (using DMA)"
  BOOT ide_xfer=1 cr0=0x44 cv0=0x0201 cm0=0x1fff)
ide_chip_test(w83c553_rev5_no_dma sl82c105,vendor=winbond,bridge=5 DISK --disk-opts udma=none,mwdma=2
  CHECK --expect "slide0 at pci0 dev 16 function 0: Winbond W83C553F IDE controller (rev. 0x05)"
        --expect "slide0: bus-master DMA support present but disabled due to 83c553 rev. <= 0x05"
  BOOT ide_xfer=0 cr0=0x44 cv0=0x0200 cm0=0x1fff)
ide_chip_test(w83c553_rev6_dma sl82c105,vendor=winbond,bridge=6 DISK --disk-opts udma=none,mwdma=2
  BOOT ide_xfer=1 cr0=0x44 cv0=0x0200 cm0=0x1fff)
# swap: 16 MiB machines paging to wd0 (M5229, Ultra-DMA), whose label's
# partition b is a 40 MiB swap partition and e one of 8 pages
# (uvm/tests/swap_board_test.cpp); the image stays zero (copy-on-write).
set(SWAP_BOARD_DISK ${CMAKE_CURRENT_BINARY_DIR}/swap-board-disk.img)
add_test(NAME ktest.swap_board_disk
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py ${SWAP_BOARD_DISK} --sectors 98304
          --label --part a:64:4000:ffs --part b:8192:81920:swap --part e:90112:64:swap)
set_tests_properties(ktest.swap_board_disk PROPERTIES FIXTURES_SETUP swap_board_disk)
# 20 MiB of RAM: the cases dirty more than that, and the test kernel (which
# grows with every suite) still leaves the 4 MiB swap-off pages back in.
set(SWAP_BOARD_RAM --emu-option=--ram --emu-option=20)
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
# The drive refuses the first slots' sectors (wd0 bn 8200): the write
# fails for good, the data is all there; and the shutdown walk over swap
# still on.
set(SWAP_BOARD_EMU ${SWAP_BOARD_RAM} --emu-option=--ide --emu-option=m5229
    --emu-option=--disk --emu-option=${SWAP_BOARD_DISK},channel=0,drive=0,cow,udma=5)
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
# vnd: a disk partitioned on the host (sfdisk's MBR, fdisk's nested native
# label) on wd0, copied into a tmpfs file and configured on vnd0; the
# partitions the unit finds must be partx's, and what goes in through vnd0
# (a pattern, a new label) must be on the disk when the file is copied back.
set(VND_BOARD_IMAGE ${CMAKE_BINARY_DIR}/vnd-board/base.img)
add_custom_command(OUTPUT ${VND_BOARD_IMAGE}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/tests/vnd_board_check.py --make-image ${VND_BOARD_IMAGE}
  DEPENDS ${CMAKE_SOURCE_DIR}/dev/tests/vnd_board_check.py
  COMMENT "Partitioning the vnd board test disk")
add_custom_target(vnd-board-image ALL DEPENDS ${VND_BOARD_IMAGE})
add_test(NAME ktest.vnd_board
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/tests/vnd_board_check.py
          --runner ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --image ${VND_BOARD_IMAGE} --work ${CMAKE_BINARY_DIR}/vnd-board)
set_tests_properties(ktest.vnd_board PROPERTIES LABELS ktest TIMEOUT 300)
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
# ccd: ccd0 interleaved over two zeroed disks of different sizes, a seeded
# pattern written through it; the host holds both images against its own
# model of the layout.
add_test(NAME ktest.ccd_board
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/tests/ccd_board_check.py
          --runner ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --work ${CMAKE_BINARY_DIR}/ccd-board)
set_tests_properties(ktest.ccd_board PROPERTIES LABELS ktest TIMEOUT 320)
# ---- The Promise, SATALink and Intel 31244 controllers: the seeded round
# trip in the mode each sets up, checked on the host.
set(PDC_ULTRA66 "pdcide0 at pci0 dev 16 function 0: Promise Ultra66/ATA Bus Master IDE Accelerator (rev. 0x01)")
ide_board_test(promise_ultra66 --emu-option=--ide --emu-option=promise ${IDE_MOVES_CHECK} --expect "${PDC_ULTRA66}"
  --called pdc202xx_pci_intr -- ${IDE_MOVES} ide_udma=4 ide_native)
ide_board_test(promise_ultra66_40_wire --emu-option=--ide --emu-option=promise,cable=40 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_udma=2)
ide_board_test(promise_ultra66_lba48 --emu-option=--ide --emu-option=promise --disk-opts udma=5,lba28=4096
  ${IDE_MOVES48_CHECK} --called pdc20262_dma_start -- ${IDE_MOVES} ide_lba48 ide_dma48=1 ide_udma=4)
ide_board_test(promise_ultra33_pio --emu-option=--ide --emu-option=promise,product=0x4d33
  --disk-opts udma=none,mwdma=none ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=0)
ide_board_test(promise_ultra100_mwdma --emu-option=--ide --emu-option=promise,product=0x4d30
  --disk-opts udma=none,mwdma=2 ${IDE_MOVES_CHECK} --called pdc20265_pci_intr -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(promise_tx2_40_wire --emu-option=--ide --emu-option=promise,product=0x4d68,cable=40
  ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_udma=2)
ide_board_test(promise_ultra133_two_drives --emu-option=--ide --emu-option=promise,product=0x4d69
  --disk-opts channel=0,drive=0,udma=5 --more-disk-opts channel=0,drive=1,udma=5 --each-disk ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_drives=2 ide_udma=5)
ide_board_test(pdcsata --emu-option=--ide --emu-option=pdcsata ${IDE_MOVES_CHECK}
  --expect "pdcsata0 at pci0 dev 16 function 0: Promise PDC20318 SATA150 controller (rev. 0x00)"
  --called pdcsata_pci_intr --called pdc203xx_dma_start -- ${IDE_MOVES} ide_udma=5 ide_native)
ide_board_test(pdcsata_port_3 --emu-option=--ide --emu-option=pdcsata,product=0x3d17 --disk-opts channel=3,udma=5
  ${IDE_MOVES_CHECK} --expect "wd0 at atabus3 drive 0" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(pdcsata_combo_parallel_port --emu-option=--ide --emu-option=pdcsata,product=0x3371
  --disk-opts channel=2,drive=0,udma=5 ${IDE_MOVES_CHECK} --expect "wd0 at atabus2 drive 0" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(pdcsata_ultra133_lba48 --emu-option=--ide --emu-option=pdcsata,product=0x6617,pata=3
  --disk-opts udma=5,lba28=4096 ${IDE_MOVES48_CHECK} --expect "atabus3 at pdcsata0 channel 3"
  -- ${IDE_MOVES} ide_lba48 ide_dma48=1 ide_udma=5)
ide_board_test(sii3112 --emu-option=--ide --emu-option=sii3112 ${IDE_MOVES_CHECK}
  --expect "satalink0 at pci0 dev 16 function 0: Silicon Image SATALink 3112 (rev. 0x02)"
  --expect "satalink0: port 0: device present, speed: 3.0Gb/s" -- ${IDE_MOVES} ide_udma=5 ide_native)
ide_board_test(sii3112_indirect_ba5 --emu-option=--ide --emu-option=sii3112,ba5=off --disk-opts channel=1,udma=5
  ${IDE_MOVES_CHECK} --expect "satalink0: port 1: device present, speed: 3.0Gb/s" --called ba5_read_4_ind
  -- ${IDE_MOVES} ide_udma=5)
ide_board_test(sii3112_rev1_8k_segments --emu-option=--ide --emu-option=sii3112,rev=1 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_udma=5)
ide_board_test(sii3114_port_2 --emu-option=--ide --emu-option=sii3114 --disk-opts channel=2,udma=5
  ${IDE_MOVES_CHECK} --expect "satalink0: port 2: device present, speed: 3.0Gb/s" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(sii3114_port_3_mwdma --emu-option=--ide --emu-option=sii3114 --disk-opts channel=3,udma=none,mwdma=2
  ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(i31244_dpa_lba48 --emu-option=--ide --emu-option=i31244 --disk-opts udma=5,lba28=4096
  ${IDE_MOVES48_CHECK} --expect "artsata0: interface wired in DPA mode" -- ${IDE_MOVES} ide_lba48 ide_dma48=1 ide_udma=5)
ide_board_test(i31244_dpa_pio --emu-option=--ide --emu-option=i31244,cls=0 --disk-opts channel=1,udma=5
  ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=0)
ide_board_test(i31244_ide_mode --emu-option=--ide --emu-option=i31244,mode=ide ${IDE_MOVES_CHECK}
  --absent "artsata0: interface wired in DPA mode" -- ${IDE_MOVES} ide_udma=5)
# What the drivers leave in the chips' registers (dev/pci/tests/pdcsii_board_test.cpp).
set(PDCSII ktest=pdcsii_board.* ide_board ide_other)
# Ultra33, PIO 4 only: 0x00056401 | 0xc0 | 0x10 | 0x20 | 0x400000.
ide_board_test(pdcsii_ultra33_pio --emu-option=--ide --emu-option=promise,product=0x4d33,raid=on
  --disk-opts udma=none,mwdma=none -- ${PDCSII} pdcsii=pdcold pdc_timing=0x004564f1 pdc_scr=0x01130001)
# Ultra66, Ultra-DMA 4 (MB 1, MC 1) on 80 wires, and on 40 wires held at
# Ultra-DMA 2 (the same fields) with the Ultra-66 bit clear.
ide_board_test(pdcsii_ultra66_udma4 --emu-option=--ide --emu-option=promise --disk-opts udma=5
  -- ${PDCSII} pdcsii=pdcold pdc_timing=0x004124f1 pdc_scr=0x01130020 pdc_u66=1 pdc_udma=4)
ide_board_test(pdcsii_ultra66_40_wire --emu-option=--ide --emu-option=promise,cable=40 --disk-opts udma=5
  -- ${PDCSII} pdcsii=pdcold pdc_timing=0x004124f1 pdc_scr=0x01130020 pdc_u66=0 pdc_udma=2)
# Ultra100, multiword DMA 2 (MB 3, MC 3).
ide_board_test(pdcsii_ultra100_mwdma --emu-option=--ide --emu-option=promise,product=0x4d30
  --disk-opts udma=none,mwdma=2 -- ${PDCSII} pdcsii=pdcold pdc_timing=0x004364f1 pdc_scr=0x01130003 pdc_u66=0)
ide_board_test(pdcsii_ultra66_lba48 --emu-option=--ide --emu-option=promise --disk-opts udma=5,lba28=4096
  --may-write 5000:128 -- ${PDCSII} pdcsii=pdclba48)
ide_board_test(pdcsii_ultra133_index --emu-option=--ide --emu-option=promise,product=0x4d69 --disk-opts udma=5
  -- ${PDCSII} pdcsii=pdcnew pdc_udma=5)
ide_board_test(pdcsii_tx2_40_wire --emu-option=--ide --emu-option=promise,product=0x4d68,cable=40 --disk-opts udma=5
  -- ${PDCSII} pdcsii=pdcnew pdc_udma=2)
ide_board_test(pdcsii_pdcsata_s1 --emu-option=--ide --emu-option=pdcsata
  -- ${PDCSII} pdcsii=pdcsata pdc_channels=4 pdc_setup_off=0x6c pdc_setup=0x00ff0033)
ide_board_test(pdcsii_pdcsata_c2 --emu-option=--ide --emu-option=pdcsata,product=0x3571
  -- ${PDCSII} pdcsii=pdcsata pdc_channels=3 pdc_setup_off=0x60 pdc_setup=0x00ff00ff)
ide_board_test(pdcsii_pdcsata_ultra133 --emu-option=--ide --emu-option=pdcsata,product=0x6626,pata=1
  -- ${PDCSII} pdcsii=pdcsata pdc_channels=3)
ide_board_test(pdcsii_sii3112 --emu-option=--ide --emu-option=sii3112 -- ${PDCSII} pdcsii=sii)
ide_board_test(pdcsii_sii3112_indirect --emu-option=--ide --emu-option=sii3112,ba5=off
  -- ${PDCSII} pdcsii=sii sii_ba5=0)
ide_board_test(pdcsii_sii3114_port_2 --emu-option=--ide --emu-option=sii3114 --disk-opts channel=2,udma=5
  -- ${PDCSII} pdcsii=sii)
ide_board_test(pdcsii_i31244_dpa --emu-option=--ide --emu-option=i31244 -- ${PDCSII} pdcsii=artisea art_dpa)
ide_board_test(pdcsii_i31244_dpa_no_cache_line --emu-option=--ide --emu-option=i31244,cls=0
  --expect "artsata0: bus-master DMA support present, but unused (cacheline size not set in PCI conf)"
  -- ${PDCSII} pdcsii=artisea art_dpa art_dma=0 -v)
ide_board_test(pdcsii_i31244_ide --emu-option=--ide --emu-option=i31244,mode=ide -- ${PDCSII} pdcsii=artisea)
ide_board_test(pdcsii_i31244_spread_spectrum --emu-option=--ide --emu-option=i31244,ssc=on
  --expect "artsata0: Spread-specturm clocking not supported by device"
  -- ${PDCSII} pdcsii=artisea_ssc pdc_nodisk)
# An Ultra66 whose bus-master block is missing: PIO, the timing words, and
# interrupts through every native channel's handler.
ide_board_test(pdcsii_ultra66_without_bus_master --emu-option=--ide --emu-option=promise,bmbar=off
  --disk-opts udma=5 -- ${PDCSII} pdcsii=pdcold pdc_timing=0x004564f1 pdc_nobm)
ide_board_test(promise_ultra66_without_bus_master --emu-option=--ide --emu-option=promise,bmbar=off
  ${IDE_MOVES_CHECK} --called pdc202xx_pci_intr -- ${IDE_MOVES} ide_xfer=0)
ide_board_test(pdcsii_sii3112_rev1 --emu-option=--ide --emu-option=sii3112,rev=1 -- ${PDCSII} pdcsii=sii sii_seg=8192)
ide_board_test(pdcsii_sii3512_rev1 --emu-option=--ide --emu-option=sii3112,product=0x3512,rev=1 -- ${PDCSII} pdcsii=sii)
# The SATALink probe by SStatus: 0x113 (generation 1) attaches the drive;
# a link that never finishes negotiation attaches none.
ide_board_test(sii3112_first_generation_link --emu-option=--ide --emu-option=sii3112,speed=1 ${IDE_MOVES_CHECK}
  --expect "satalink0: port 0: device present, speed: 1.5Gb/s" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(pdcsii_sii3112_stuck_link --emu-option=--ide --emu-option=sii3112,stuck=on
  --expect "satalink0: port 0: device connected, but communication not established" --absent "wd0 at atabus0 drive 0"
  -- ktest=pdcsii_board.* ide_board ide_other pdcsii=sii_nodrive pdc_nodisk)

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
# By DMA on the M5229 (Ultra-DMA), the caches modelled.
atapi_board_test(dma --hash --emu-option=--cache --emu-option=strict
  --absent-re "wdc_atapi_intr: warning" --absent-re "rejected"
  -- ktest=atapi_board.* atapi_dma=1)
# By PIO, with a drive that refuses PIO mode 4 and asks more on writes, and
# a tape beside it whose seek-complete bit never sets (the unknown-device
# driver's: tapes are st's on SCSI buses only).
atapi_board_test(pio --hash --cd-opts udma=none,mwdma=none,refuse-pio4,ask-more=16
  --more-disk @ISO@,type=tape,ro,dsc=never,channel=0,drive=1,udma=none,mwdma=none
  --expect "wdc_atapi_intr: warning: write only 100 of 116 requested bytes"
  --expect-re "^[a-z]+[0-9]+:0:0: PIO mode 4 rejected, falling back to PIO mode 3$"
  --expect-times "2:^[a-z]+[0-9]+:0:1: wait_for_dsc failed$"
  --expect-re "^uk[0-9]+ at atapibus0 drive 1: <SORVIK EMULATED TAPE, [^>]*> tape removable$"
  --absent-re "^st[0-9]+ at atapibus"
  -- ktest=atapi_board.* atapi_dma=0 atapi_ask_more atapi_refuse_pio4 atapi_tape)
# Without the tests' own driver: the drives of the second channel as the
# ATAPI bus prints them, a drive no driver takes "not configured".
atapi_board_test(unclaimed --cd-opts channel=1
  --more-disk @ISO@,type=unknown,ro,channel=1,drive=1
  --expect "atapibus0 at atabus1: 2 targets"
  --expect-re "^((cd|uk)[0-9]+ at )?atapibus0 drive 0: <SORVIK EMULATED CD-ROM, EMUCD0000001, 1\\.0> cdrom removable( not configured)?$"
  --expect-re "^([a-z]+[0-9]+ at )?atapibus0 drive 1: <[^>]*> processor fixed( not configured)?$"
  -- ktest=atapi_board.a_drive_no_driver_takes_is_forgotten atapi_nokeep)
# An ATAPI tape is uk0's: a user program writes a tar archive on it in
# 10240-byte records with file marks by pass-through, and the host lists it
# from the tape image with tar (dev/scsipi/tests/uk_tape_board_check.py).
add_test(NAME ktest.uk_tape_tar
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/uk_tape_board_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.uk_tape_tar PROPERTIES LABELS ktest TIMEOUT 300)
# A drive offering 2352-byte blocks and asking for the packet by DRQ alone.
atapi_board_test(raw --cd-opts udma=none,mwdma=none,raw,drq=ready
  --expect "wdc_atapi_intr: warning: reading only 2048 of 2352 bytes"
  -- ktest=atapi_board.* atapi_raw atapi_drq_ready)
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
cd_board_test(udma)
cd_board_test(pio --pio --cd-opts udma=none,mwdma=none)
# The board's own CY82C693: by multiword DMA, and by PIO with its bus-master
# interface switched off.
atapi_board_test(cypress_dma --hash --emu-option=--ide --emu-option=cypress
  -- ktest=atapi_board.* atapi_dma=1)
atapi_board_test(cypress_no_dma --hash --emu-option=--ide --emu-option=cypress,progif=0
  -- ktest=atapi_board.* atapi_dma=0)
# A Promise SATA chip without its bus-master block: no channel, interrupt removed.
ide_board_test(pdcsii_pdcsata_without_bus_master --emu-option=--ide --emu-option=pdcsata,bmbar=off
  --expect "pdcsata0: couldn't map bus-master DMA registers" --absent "atabus0 at pdcsata0"
  -- ${PDCSII} pdcsii=pdcsata_nobm pdc_nodisk)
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
add_test(NAME ktest.vga_console
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/ic/tests/vga_console_check.py --emu ${KTEST_EMU}
          --kernel ${VGA_BOOT_IMAGE} --emu-option=--cache --emu-option=strict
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

# The serial console on com0 (console=com): a break after each phase line
# of com_console.break_enters_only_when_allowed, from the port's script,
# and a framing-error character on com1; the console's text is com0's
# out= file.
add_test(NAME ktest.com_console_break
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --pattern "com_console.*" --emu-option=--cache --emu-option=strict --emu-option=--com
          --emu-option=0,out=${CMAKE_CURRENT_BINARY_DIR}/com-console-break.out,script=${CMAKE_SOURCE_DIR}/tests/serial/com_break.script
          --emu-option=--com --emu-option=1,script=${CMAKE_SOURCE_DIR}/tests/serial/com1_framing.script
          --console-file ${CMAKE_CURRENT_BINARY_DIR}/com-console-break.out
          console=com com_break)
set_tests_properties(ktest.com_console_break PROPERTIES LABELS ktest TIMEOUT 150)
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
# ddb_md: the debugger's text writes, checked reads and stack trace on the
# board; with the caches modelled a text write works only after its
# I-cache sync.
add_test(NAME ktest.ddb_md
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ddb_md.*")
add_test(NAME ktest.ddb_md_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ddb_md.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.ddb_md ktest.ddb_md_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
# A debugger session typed at the console's pseudo-terminal, on the host
# bridge's UART and on com0, and a panic that stops, traces and reboots
# (tests/ddb/ddb_session.exp), with the caches modelled.
find_program(EXPECT_PROGRAM expect REQUIRED)
find_program(DDB_ARM_NM arm-none-eabi-nm REQUIRED)
foreach(mode fcom com panic)
  set(mode_arg ${mode})
  if(mode STREQUAL "fcom")
    set(mode_arg "")
  endif()
  add_test(NAME kernel.ddb.console_session_${mode}
    COMMAND ${EXPECT_PROGRAM} -f ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_session.exp ${KTEST_EMU} ${KTEST_IMAGE}
            ${DDB_ARM_NM} ${mode_arg})
  set_tests_properties(kernel.ddb.console_session_${mode} PROPERTIES LABELS kernel TIMEOUT 120)
endforeach()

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
# ---- ubsec: the uBsec driver on the emulator's chips with the caches
# modelled (dev/pci/tests/ubsec_board_test.cpp): the BCM5805 (short
# contexts, key unit without normalisation or big keys), the BCM5820 (long
# contexts, normalisation, big keys) and the BCM5860 (AES, 17 packets an
# MCR); then the BCM5820 whose second MCR fails with a DMA error.
foreach(model 5805 5820 5860)
  add_test(NAME ktest.ubsec_board_${model}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ubsec_board.*"
            --emu-option=--device --emu-option=ubsec,model=${model}
            --emu-option=--cache --emu-option=strict --budget 4G --timeout 110
            ubsec_board ubsec_model=${model})
  set_tests_properties(ktest.ubsec_board_${model} PROPERTIES LABELS ktest TIMEOUT 120)
endforeach()
add_test(NAME ktest.ubsec_board_dma_error
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ubsec_board.a_dma_error*"
          --emu-option=--device --emu-option=ubsec,model=5820,dma-error-after=2,delay-us=1000
          --emu-option=--cache --emu-option=strict --budget 4G --timeout 110
          ubsec_dmaerr)
set_tests_properties(ktest.ubsec_board_dma_error PROPERTIES LABELS ktest TIMEOUT 120)
# A slow BCM5820 (1 ms a packet): an MCR looked at before the chip is done
# with it is looked at afresh later; then the detach.
add_test(NAME ktest.ubsec_board_slow
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ubsec_board.an_mcr_read*,ubsec_board.detach*"
          --emu-option=--device --emu-option=ubsec,model=5820,delay-us=1000
          --emu-option=--cache --emu-option=strict ubsec_slow)
set_tests_properties(ktest.ubsec_board_slow PROPERTIES LABELS ktest TIMEOUT 120)
# The debugger's register set and trace against GDB's at the same
# instruction, through the emulator's stub (tests/ddb/ddb_gdb.exp); a
# missing GDB fails the test.
find_program(DDB_GDB gdb-multiarch)
if(NOT DDB_GDB)
  set(DDB_GDB gdb-multiarch)
endif()
add_test(NAME kernel.ddb.gdb_cross_check
  COMMAND ${EXPECT_PROGRAM} -f ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_gdb.exp ${KTEST_EMU} ${KTEST_IMAGE}
          ${DDB_ARM_NM} ${DDB_GDB} ${CMAKE_CURRENT_BINARY_DIR}/ddb_gdb.trace)
set_tests_properties(kernel.ddb.gdb_cross_check PROPERTIES LABELS kernel TIMEOUT 120)
# The debugger's inspection of a running system at the console: the "ddb"
# nodes from user programs (an ordinary user's writes refused, root's
# commandonenter run at the next entry), ps/l of three LWPs, show vnode,
# w/l into text and kill (tests/ddb/ddb_inspect.exp).
add_test(NAME kernel.ddb.inspect_session
  COMMAND ${EXPECT_PROGRAM} -f ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_inspect.exp ${KTEST_EMU} ${KTEST_IMAGE})
set_tests_properties(kernel.ddb.inspect_session PROPERTIES LABELS kernel TIMEOUT 120)
# Ctrl+Alt+Esc on the display's keyboard enters the debugger with
# fromconsole 1 and does not with 0 (tests/ddb/ddb_vga_magic.py, the
# production kernel at its root prompt).
foreach(fromconsole 0 1)
  add_test(NAME kernel.ddb.vga_magic_fromconsole_${fromconsole}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_vga_magic.py --emu ${KTEST_EMU}
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --work ${CMAKE_CURRENT_BINARY_DIR}/ddb_vga_magic
            --fromconsole ${fromconsole})
  set_tests_properties(kernel.ddb.vga_magic_fromconsole_${fromconsole} PROPERTIES LABELS kernel TIMEOUT 150)
endforeach()
# "sync" at the prompt writes the crash dump that the disk stack's dump
# reader checks, then resets (tests/ddb/ddb_sync_dump.exp: the production
# kernel, entered from the init path prompt with the root mounted).
find_program(DDB_ARM_OBJCOPY arm-none-eabi-objcopy REQUIRED)
add_test(NAME kernel.ddb.sync_dump
  COMMAND ${EXPECT_PROGRAM} -f ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_sync_dump.exp ${KTEST_EMU}
          ${SORVIK_ARM_BINARY_DIR}/sorvik ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py
          $<TARGET_FILE:mkffsimage> ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${DDB_ARM_OBJCOPY}
          ${CMAKE_CURRENT_BINARY_DIR}/ddb_sync_dump)
set_tests_properties(kernel.ddb.sync_dump PROPERTIES LABELS kernel TIMEOUT 150)
# The same with no partition of the disk open (the root mount failed): the
# dump reports its area unavailable and the board resets instead of
# waiting for ever on a first open.
add_test(NAME kernel.ddb.sync_dump_closed_disk
  COMMAND ${EXPECT_PROGRAM} -f ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_sync_dump.exp ${KTEST_EMU}
          ${SORVIK_ARM_BINARY_DIR}/sorvik ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py
          $<TARGET_FILE:mkffsimage> ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${DDB_ARM_OBJCOPY}
          ${CMAKE_CURRENT_BINARY_DIR}/ddb_sync_dump closed)
set_tests_properties(kernel.ddb.sync_dump_closed_disk PROPERTIES LABELS kernel TIMEOUT 150)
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
# cryptodev: the crypto device from a user program with the caches
# modelled, its seeded random requests recomputed with python3-cryptography
# and hashlib (opencrypto/tests/cryptodev_board_check.py), run by Debian's
# python3, which has the cryptography package.
find_program(CRYPTODEV_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME ktest.cryptodev_user_strict_caches
  COMMAND ${CRYPTODEV_PYTHON3} ${CMAKE_SOURCE_DIR}/opencrypto/tests/cryptodev_board_check.py
          --run-ktest ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.cryptodev_user_strict_caches PROPERTIES LABELS ktest TIMEOUT 300)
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
  --expect "Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3, uhub1 port 2 not configured"
  --expect "${KERNEL_BOOT_END}"
  --expect "The operating system has halted.")
# The same boot's bus capture (pcap=) held to tshark: every record decodes
# (but the descriptor headers read by themselves), the devices' own
# descriptors carry what the attach lines say, the hub's four ports.
add_test(NAME kernel.boot.ohci_capture_peer
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/usb/tests/ohci_pcap_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL})
set_tests_properties(kernel.boot.ohci_capture_peer PROPERTIES LABELS kernel TIMEOUT 120)
# A low-speed test device on root port 2 (only EDs marked low speed reach
# it) and an 8-port hub with the test device on its last port.
string(REPEAT "${OHCI_BS}" 40000 OHCI_BOOT_PAD_LONG)
kernel_boot_test(ohci_low_speed_and_8_port_hub
  --emu-option=--usb --emu-option=ohci --emu-option=--usb-device --emu-option=test,at=2,low-speed
  --emu-option=--usb-device --emu-option=hub,at=1,ports=8 --emu-option=--usb-device --emu-option=test,at=1.8
  --emu-option=--cache --emu-option=strict
  --budget 400M "--console-input=${OHCI_BOOT_PAD_LONG}halt\\r${OHCI_BOOT_KEYS}"
  --expect "uhub1 at uhub0 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 2"
  --expect "Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3, uhub1 port 8 not configured"
  --expect "Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 4, uhub0 port 2 not configured"
  --expect "${KERNEL_BOOT_END}"
  --expect "The operating system has halted.")
# ---- usbxfer: transfers on the test device behind the OHCI on root port 1
# (dev/usb/tests/usb_xfer_board_test.cpp), the bus attached as start-up
# attaches it, under strict caches; no warning of the driver's may appear
# (a done queue reaching a freed descriptor shows only as one), and the
# test driver whose device leaves under its transfers is reported gone.
add_test(NAME ktest.usb_xfer
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/usb/tests/usb_xfer_check.py
          --absent-re "^ohci[0-9]+: WARNING" --absent-re "^usb[0-9]+: WARNING"
          --present-re "^utdet0: at uhub0 port 1 \\(addr 2\\) disconnected" --
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "usb_xfer.*" --budget 4G --timeout 240
          --emu-option=--usb --emu-option=ohci --emu-option=--usb-device --emu-option=test,at=1
          --emu-option=--cache --emu-option=strict usb_xfer)
set_tests_properties(ktest.usb_xfer PROPERTIES LABELS ktest TIMEOUT 300)
# The YAP handset's driver on the emulator's EZ-USB part: uyap0 loads its
# image, the part comes back as the loaded product (its device descriptors
# in the bus capture, by tshark) and its memory equals the image read out
# of the kernel's ELF file (pyelftools); a part refusing the CPU's release
# gives the download error.
find_program(EZUSB_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME kernel.boot.ohci_uyap_loads_its_image
  COMMAND ${EZUSB_PYTHON3} ${CMAKE_SOURCE_DIR}/dev/usb/tests/ezusb_board_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL})
add_test(NAME kernel.boot.ohci_uyap_refused_reset
  COMMAND ${EZUSB_PYTHON3} ${CMAKE_SOURCE_DIR}/dev/usb/tests/ezusb_board_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL} --refuse-reset)
set_tests_properties(kernel.boot.ohci_uyap_loads_its_image kernel.boot.ohci_uyap_refused_reset
  PROPERTIES LABELS kernel TIMEOUT 300)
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
