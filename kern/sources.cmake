# Registered beside the code; included from cmake/kernel-sources.cmake.

# Machine-independent code (and machine code written against the machine
# interfaces only), built into the kernel and into the host tests.
list(APPEND KERNEL_MI_SOURCES kern/early_printf.cpp kern/subr_prf.cpp kern/kern_cons.cpp kern/subr_log.cpp)
list(APPEND KERNEL_MI_SOURCES
  kern/kern_mutex.cpp
  kern/kern_turnstile.cpp
  kern/kern_condvar.cpp
  kern/kern_rwlock.cpp
  kern/kern_sleepq.cpp
  kern/kern_synch.cpp
  kern/kern_resource.cpp
  kern/kern_uidinfo.cpp
  kern/kern_fork.cpp
  kern/kern_exit.cpp
  kern/kern_acct.cpp
  kern/kern_spawn.cpp
  kern/kern_proc.cpp
  kern/kern_prot.cpp
  kern/kern_proc_sysctl.cpp
  kern/kern_lwp.cpp
  kern/kern_lwp_ctl.cpp
  kern/kern_ras.cpp
  kern/sys_lwp.cpp
  kern/sys_process.cpp
  kern/sys_ptrace.cpp
  kern/sys_sched.cpp
  kern/sys_pset.cpp
  kern/subr_specificdata.cpp
  kern/kern_runq.cpp
  kern/sched_4qel.cpp
  kern/kern_lock.cpp
  kern/subr_once.cpp
  kern/subr_pcq.cpp
  kern/subr_callback.cpp)
list(APPEND KERNEL_MI_SOURCES
  kern/kern_ksyms.cpp
  kern/sys_select.cpp
  kern/kern_event.cpp
  kern/subr_pool.cpp
  kern/subr_vmem.cpp
  kern/subr_extent.cpp)
list(APPEND KERNEL_MI_SOURCES
  kern/subr_cpu_model.cpp
  kern/subr_evcnt.cpp
  kern/subr_devsw.cpp
  kern/kern_hook.cpp
  kern/subr_cpufreq.cpp
  kern/subr_pmf_device.cpp
  kern/subr_pmf.cpp
  kern/subr_blist.cpp
  kern/subr_kcpuset.cpp
  kern/subr_percpu.cpp
  kern/subr_xcall.cpp
  kern/subr_ipi.cpp
  kern/subr_pserialize.cpp
  kern/subr_workqueue.cpp
  kern/subr_pcu.cpp
  kern/subr_uio.cpp
  kern/kern_physio.cpp)
list(APPEND KERNEL_MI_SOURCES kern/subr_kmem.cpp kern/kern_malloc.cpp)
list(APPEND KERNEL_MI_SOURCES
  kern/kern_timeout.cpp
  kern/kern_clock.cpp
  kern/kern_tc.cpp
  kern/kern_module.cpp
  kern/kern_module_set.cpp
  kern/kern_module_standin.cpp
  kern/sys_module.cpp
  kern/kern_ntptime.cpp
  kern/kern_time.cpp
  kern/kern_timer.cpp
  kern/kern_core.cpp
  kern/core_elf32.cpp
  kern/core_sorvik.cpp
  kern/sys_sig.cpp
  kern/kern_auth.cpp
  kern/secmodel.cpp
  kern/secmodel_suser.cpp
  kern/secmodel_securelevel.cpp
  kern/secmodel_extensions.cpp
  kern/secmodel_qel44.cpp
  kern/kern_syscall.cpp
  kern/kern_ktrace.cpp
  kern/kern_exec.cpp
  kern/kern_sigacts.cpp
  kern/kern_sig.cpp
  kern/subr_time.cpp
  kern/subr_clock.cpp
  kern/kern_todr.cpp
  kern/kern_pps.cpp
  kern/kern_sysctl.cpp
  kern/init_sysctl_base.cpp
  kern/init_sysctl.cpp
  kern/init_cache_size.cpp)
list(APPEND KERNEL_MI_SOURCES kern/kern_descrip.cpp)
list(APPEND KERNEL_MI_SOURCES
  kern/sys_descrip.cpp
  kern/sys_generic.cpp
  kern/exec_subr.cpp
  kern/exec_aout.cpp
  kern/exec_script.cpp)
list(APPEND KERNEL_MI_SOURCES
  kern/kern_rndpool.cpp
  kern/subr_rngtest.cpp
  kern/kern_rndq.cpp
  kern/kern_rndsink.cpp
  kern/subr_cprng.cpp)
list(APPEND KERNEL_MI_SOURCES
  kern/subr_cprng_fast.cpp
  kern/kern_uuid.cpp
  kern/subr_prof.cpp
  kern/subr_autoconf.cpp
  kern/subr_userconf.cpp)
list(APPEND KERNEL_MI_SOURCES kern/exec_elf32.cpp)

# System V semaphores and shared memory.
list(APPEND KERNEL_MI_SOURCES kern/sysv_sem.cpp kern/sysv_shm.cpp)

# Disk records, I/O statistics and buffer queues.  The strategies' link-set
# order (disksort, then fcfs) is their order here.
list(APPEND KERNEL_MI_SOURCES
  kern/subr_disk.cpp
  kern/subr_iostat.cpp
  kern/bufq_disksort.cpp
  kern/bufq_fcfs.cpp
  kern/subr_bufq.cpp)

# -- asynchronous I/O (the built-in module "aio")
list(APPEND KERNEL_MI_SOURCES kern/sys_aio.cpp)

# -- the kernel printf's view of terminals and sessions
list(APPEND KERNEL_MI_SOURCES kern/tty_cons.cpp)
list(APPEND KERNEL_MD_SOURCES kern/kern_stub.cpp)
# rootinit: the root's choice and the board's boot device
list(APPEND KERNEL_MD_SOURCES kern/kern_rootconf.cpp)
list(APPEND KERNEL_MD_SOURCES kern/subr_prf_cabi.cpp kern/cxxabi.cpp)
list(APPEND KERNEL_MD_SOURCES kern/kern_physio_pageops.cpp)
list(APPEND KERNEL_MD_SOURCES
  kern/kern_kthread.cpp
  kern/subr_kobj.cpp
  kern/kern_cpu.cpp
  kern/kern_softint.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES
  kern/tests/early_printf_test.cpp
  kern/tests/subr_prf_test.cpp
  kern/tests/cons_test.cpp
  kern/tests/msgbuf_test.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES
  kern/tests/sched_4qel_test.cpp
  kern/tests/kern_locks_test.cpp
  kern/tests/subr_pcq_test.cpp
  kern/tests/subr_specificdata_test.cpp
  kern/tests/init_main_steps_test.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES
  kern/tests/subr_pool_test.cpp
  kern/tests/subr_vmem_test.cpp
  kern/tests/subr_extent_test.cpp
  kern/tests/subr_blist_test.cpp
  kern/tests/subr_kcpuset_test.cpp
  kern/tests/subr_percpu_test.cpp
  kern/tests/subr_ipi_test.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES kern/tests/subr_kmem_test.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES
  kern/tests/kern_tc_test.cpp
  kern/tests/kern_ntptime_test.cpp
  kern/tests/subr_time_test.cpp
  kern/tests/subr_clock_test.cpp
  kern/tests/kern_pps_test.cpp
  kern/tests/kern_sysctl_test.cpp
  kern/tests/subr_devsw_test.cpp
  kern/tests/subr_evcnt_test.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES
  kern/tests/rnd_pool_test.cpp
  kern/tests/exec_subr_test.cpp
  kern/tests/exec_aout_test.cpp
  kern/tests/exec_script_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  kern/tests/kern_module_board_test.cpp
  kern/tests/ktest_vm_setup.cpp
  kern/tests/kern_kthread_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/kern_physio_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  kern/tests/user_launch.cpp
  kern/tests/user_programs.S
  kern/tests/user_launch_board_test.cpp
  kern/tests/sys_sig_board_test.cpp
  kern/tests/kern_descrip_board_test.cpp
  kern/tests/kern_ktrace_board_test.cpp
  kern/tests/exec_subr_board_test.cpp
  kern/tests/user_rows_board_test.cpp
  kern/tests/userfs_bench_board_test.cpp
  kern/tests/rnd_user_board_test.cpp
  kern/tests/kern_core_board_test.cpp
  kern/tests/kern_acct_board_test.cpp
  kern/tests/ras_user_program.S
  kern/tests/ras_restart_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/msgbuf_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/alloc_panic_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  kern/tests/kern_softint_board_test.cpp
  kern/tests/kern_cpu_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  kern/tests/subr_xcall_board_test.cpp
  kern/tests/kern_sysctl_board_test.cpp
  kern/tests/kern_resource_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  kern/tests/kern_time_board_test.cpp
  kern/tests/kern_time_clock_board_test.cpp
  kern/tests/subr_autoconf_board_test.cpp
  kern/tests/subr_evcnt_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  kern/tests/subr_uio_board_test.cpp
  kern/tests/kern_ksyms_board_test.cpp
  kern/tests/ksyms_test_elf.S)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  kern/tests/exec_elf32_board_test.cpp
  kern/tests/exec_script_board_test.cpp
  kern/tests/exec_board_test.cpp
  kern/tests/exec_programs.S
  kern/tests/kern_spawn_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  kern/tests/kern_core_signal_board_test.cpp
  kern/tests/kern_ktrace_user_board_test.cpp
  kern/tests/sys_lwp_board_test.cpp
  kern/tests/kern_ptrace_board_test.cpp
  kern/tests/kern_ptrace_lwp_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/subr_disk_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/subr_vmem_board_test.cpp)
# -- rootinit: the file-system test init on the test root
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/fstest_board_test.cpp kern/tests/fstest_programs.S)
# -- asynchronous I/O
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/sys_aio_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES kern/tests/ktest_vm_setup.cpp kern/tests/lock_bench.cpp)
list(APPEND KERNEL_BENCH_SOURCES
  kern/tests/cprng_bench.cpp
  kern/tests/ksyms_bench.cpp
  kern/tests/ksyms_test_elf.S
  kern/tests/thread_bench.cpp)
list(APPEND KERNEL_BENCH_SOURCES kern/tests/sysctl_bench.cpp)
list(APPEND KERNEL_BENCH_SOURCES
  kern/tests/autoconf_bench.cpp
  kern/tests/descrip_bench.cpp
  kern/tests/devsw_bench.cpp)

# The disk stack.  Labels, wedges, the common disk-driver routines and the
# ATA disk driver go through the buffer cache, so like it they are built
# into the kernel images only; their host tests have programs of their own.
# The disk records, buffer queues, the ATA core and the task-file core are
# machine-independent.
list(APPEND KERNEL_MD_SOURCES kern/subr_disklabel.cpp kern/subr_disk_mbr.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/subr_disklabel_board_test.cpp)
# mqsem: POSIX message queues and semaphores (built-in modules).
list(APPEND KERNEL_MI_SOURCES kern/sys_mqueue.cpp kern/uipc_sem.cpp)
# ---- sysvmsg: System V IPC common part and message queues.
# ---- sysvmsg: System V permissions, ids and table export; message queues.
list(APPEND KERNEL_MI_SOURCES kern/sysv_ipc.cpp kern/sysv_msg.cpp)
# select: select and poll from user programs; the cost of an idle notification.
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/select_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES kern/tests/select_bench.cpp)
# ---- pipe: anonymous pipes.
list(APPEND KERNEL_MI_SOURCES kern/sys_pipe.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/sys_pipe_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/mqsem_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/sysv_msg_board_test.cpp)
# sysvsemshm: the System V program's runs.
list(APPEND KERNEL_TARGET_TEST_SOURCES
  kern/tests/sysv_semshm_board_test.cpp
  kern/tests/sysv_semshm_programs.S)
# ipcfuzz: hostile arguments for the IPC and waiting calls from a program.
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/ipc_fuzz_board_test.cpp)
# ---- kevent: the event-queue calls from a user program.
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/kern_event_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES kern/tests/pipe_bench.cpp)
# itimer: the interval timers from a user program.
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/itimer_board_test.cpp)
# ---- tty: character queues, the terminal record, output and the discipline switch.
list(APPEND KERNEL_MI_SOURCES kern/tty_subr.cpp kern/tty.cpp kern/tty_conf.cpp kern/tty_output.cpp)
# klog: the log device from a user program.
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/klog_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/tty_board_test.cpp)
# ---- tty input: received characters, line editing, echo and reading.
list(APPEND KERNEL_MI_SOURCES kern/tty_input.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/mm_board_test.cpp)
# ---- ttyioctl: terminal control requests, job control, the status line, readiness.
list(APPEND KERNEL_MI_SOURCES kern/tty_ioctl.cpp)
# ---- pty: pseudo-terminals, the pty multiplexer and the controlling-terminal device.
list(APPEND KERNEL_MI_SOURCES kern/tty_pty.cpp kern/tty_ptm.cpp kern/tty_tty.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/pty_board_test.cpp kern/tests/pty_board_support.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/tty_input_board_test.cpp)
# ---- ttybench: the terminal input and write paths, for tools/bench-kernel.sh.
list(APPEND KERNEL_BENCH_SOURCES kern/tests/tty_bench.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/cons_redirect_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES kern/tests/tty_fuzz_board_test.cpp)
list(APPEND HOST_ONLY_TESTS
  kern/tests/subr_prf_host_test.cpp
  kern/tests/subr_uio_host_test.cpp
  kern/tests/kern_physio_host_test.cpp
  kern/tests/cons_host_test.cpp
  kern/tests/msgbuf_host_test.cpp)
list(APPEND HOST_ONLY_TESTS
  kern/tests/ktest_test.cpp
  kern/tests/kern_synch_test.cpp
  kern/tests/kern_timeout_host_test.cpp
  kern/tests/kern_clock_host_test.cpp
  kern/tests/kern_time_host_test.cpp
  kern/tests/kern_locks_host_test.cpp
  kern/tests/kern_locks_contention_test.cpp
  kern/tests/kern_sched_host_test.cpp
  kern/tests/kern_uidinfo_host_test.cpp
  kern/tests/kern_resource_host_test.cpp
  kern/tests/kern_resource_cred_host_test.cpp
  kern/tests/subr_pool_host_test.cpp)
list(APPEND HOST_ONLY_TESTS kern/tests/kern_sysctl_host_test.cpp kern/tests/init_sysctl_host_test.cpp)
list(APPEND HOST_ONLY_TESTS kern/tests/subr_vmem_host_test.cpp)
list(APPEND HOST_ONLY_TESTS
  kern/tests/subr_extent_host_test.cpp
  kern/tests/subr_blist_host_test.cpp
  kern/tests/subr_kcpuset_host_test.cpp
  kern/tests/subr_kmem_host_test.cpp)
list(APPEND HOST_ONLY_TESTS
  kern/tests/subr_xcall_host_test.cpp
  kern/tests/subr_pserialize_host_test.cpp
  kern/tests/subr_workqueue_host_test.cpp
  kern/tests/subr_pcu_host_test.cpp
  kern/tests/rnd_host_test.cpp)
list(APPEND HOST_ONLY_TESTS
  kern/tests/subr_autoconf_host_test.cpp
  kern/tests/subr_userconf_host_test.cpp
  kern/tests/kern_hook_host_test.cpp
  kern/tests/subr_cpufreq_host_test.cpp
  kern/tests/subr_pmf_host_test.cpp
  kern/tests/kern_ksyms_host_test.cpp
  kern/tests/kern_module_host_test.cpp)
list(APPEND HOST_ONLY_TESTS
  kern/tests/kern_syscall_host_test.cpp
  kern/tests/kern_ptrace_host_test.cpp
  kern/tests/kern_sigacts_host_test.cpp
  kern/tests/sys_sig_host_test.cpp
  kern/tests/kern_proc_host_test.cpp
  kern/tests/kern_prot_host_test.cpp
  kern/tests/kern_uuid_host_test.cpp
  kern/tests/subr_prof_host_test.cpp
  kern/tests/kern_proc_sysctl_host_test.cpp
  kern/tests/kern_lwp_host_test.cpp
  kern/tests/kern_exit_host_test.cpp
  kern/tests/kern_acct_host_test.cpp
  kern/tests/kern_core_host_test.cpp
  kern/tests/kern_spawn_host_test.cpp
  kern/tests/kern_descrip_host_test.cpp)
list(APPEND HOST_ONLY_TESTS kern/tests/sys_generic_host_test.cpp kern/tests/sys_descrip_host_test.cpp)
list(APPEND HOST_ONLY_TESTS kern/tests/exec_host_test.cpp)
list(APPEND HOST_ONLY_TESTS
  kern/tests/sys_lwp_host_test.cpp
  kern/tests/kern_ras_host_test.cpp
  kern/tests/sys_sched_host_test.cpp
  kern/tests/sys_pset_host_test.cpp
  kern/tests/kern_ktrace_host_test.cpp
  kern/tests/kern_sleepq_ktrace_host_test.cpp)
