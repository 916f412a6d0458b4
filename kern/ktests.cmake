# Registered beside the code; included from tests/ktest/tests.cmake.
# The exec commands with the caches modelled: code read in must run as
# read (kern/tests/exec_subr_board_test.cpp).
add_test(NAME ktest.exec_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "exec_subr.*,exec_aout.*,exec_script.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.exec_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)

# fork's copies with the caches modelled: the fork and wait calls of
# tests/user/fork_wait.c, the fault-in paths of tests/user/vm_fault.c, and
# what the pmap's copy-on-write protections rely on: line operations that
# load no translation, whole-cache cleans that write back every dirty line
# (arch/arm/tests/cpufunc_test.cpp).
add_test(NAME ktest.fork_vm_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --pattern "user.fork_wait_*,user.vm_fault,cpufunc.line_operations_*,cpufunc.whole_clean_*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.fork_vm_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)

# The message buffer kept across a warm reboot: two boots, judged on the last.
add_test(NAME ktest.msgbuf_warm_reboot
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "msgbuf.survives_warm_reboot"
          --emu-option=--reboots --emu-option=1 msgbuf_reboot)
set_tests_properties(ktest.msgbuf_warm_reboot PROPERTIES LABELS ktest TIMEOUT 120)

# The configuration editor at the console, typed in at boot, before the
# machine is configured from the table it leaves (kern/tests/
# subr_autoconf_board_test.cpp): exact lines of listings, patterns, states,
# numbers, paging and the change dialogue, then the machine's devices.
# The test image has one row past the production table's 154 (gsip).
add_test(NAME ktest.userconf_session
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --budget 2G --timeout 120
          "--console-input=find 8\\rfind 10\\rfind com*\\rfind com\\rfind com0\\rdisable 8\\rdisable 8\\renable 8\\rbase 12\\rbase x\\rchange 8\\ry888\\r\\r\\r\\r\\r\\r\\rbase 8\\rfind 8\\rlines 08\\rlines 1a\\rlines -2147483648\\rlines 0x\\rlist\\rqfind 157\\rchange 45\\rY\\r\\r\\r\\r?\\r4\\r\\r\\rquit\\r"
          --expect "userconf: configure system autoconfiguration:"
          --expect "uc> find 8"
          --expect "[  8] lpt0 at isa? port 0x378 size ? iomem ? iosiz ? irq 7 drq ? drq2 ?"
          --expect "uc> find 10"
          --expect "[ 10] acphy* at mii? phy ?"
          --expect "uc> find com*"
          --expect "[ 47] com* at isapnp? port ? size ? iomem ? iosiz ? irq ? drq ?"
          --expect "uc> find com"
          --expect "[ 45] com0 at isa? port 0x3f8 size ? iomem ? iosiz ? irq 4 drq ? drq2 ?"
          --expect "[ 46] com1 at isa? port 0x2f8 size ? iomem ? iosiz ? irq 3 drq ? drq2 ?"
          --expect "[ 47] com* at isapnp? port ? size ? iomem ? iosiz ? irq ? drq ?"
          --expect "uc> find com0"
          --expect "[ 45] com0 at isa? port 0x3f8 size ? iomem ? iosiz ? irq 4 drq ? drq2 ?"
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
          --expect "uc> find 157"
          --expect "Unknown devno (max is 156)"
          --expect "uc> change 45"
          --expect "irq [4] ? ?"
          --expect "No default"
          --expect "irq [4] ? 4"
          --expect "[ 45] com0 changed"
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
          "--console-input=disable 67\\rdisable 64\\rquit\\r"
          --expect "[ 67] fcom0 disabled"
          --expect "[ 64] mainbus0 disabled"
          --expect "Continuing..."
          --expect "mainbus0 (root)"
          --expect "footbridge0 at mainbus0: DC21285 rev 3"
          --expect-re "ok [0-9]+ userconf.disabled_rows"
          ktest=userconf.disabled_rows userconf_disable)
set_tests_properties(ktest.userconf_disabled_rows PROPERTIES LABELS ktest TIMEOUT 180)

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

# The level start-up holds while it attaches the network domains, read
# through the debugger stub on the shipped image.
add_test(NAME kernel.startup_levels
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/kern/tests/startup_levels_gdb.py
          --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL})
set_tests_properties(kernel.startup_levels PROPERTIES LABELS ktest TIMEOUT 120)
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
  # routing domain's start, step 81) and, among step 88's pseudo-devices, the
  # clock-control device's and the IP filter's.
  --calls kauth_init=1
  --calls secmodel_init=1
  --calls suser_modcmd=1
  --calls securelevel_modcmd=1
  --calls extensions_modcmd=1
  --calls secmodel_qel44_modcmd=1
  --calls secmodel_register=4
  --calls kauth_listen_scope=38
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
  # pseudo-device in step 87, adds one (and one enable); the nfs type's
  # set-up when its module attaches it in step 47 (the "nfssilly" work
  # queue's thread among it) adds two (and two enables).
  --calls kpreempt_disable=82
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
  # The built-in vectors (vfsinit), then tmpfs's three, the fast file
  # system's three, the NFS client's three, ext2's three, the memory
  # file system's one, then the Amiga, FAT, ISO 9660, log-structured,
  # puffs and Coda file systems', null's, overlay's and umap's, and
  # kernfs's and fdesc's, as their modules attach the types
  # (module_init_class (2) in vfsinit).
  --calls vfs_opv_init=20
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
  --calls kpreempt_enable=74
  --calls vmem_rehash_start=1
  --calls fork1=1
  --calls signal_init=1
  --calls resource_init=1
  --calls siginit=1
  # One of them the NFS client's "nfssilly", made as its type attaches (step 47).
  --calls workqueue_create=4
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
