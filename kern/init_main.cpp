// The machine-independent start of the kernel: `main` brings the kernel's
// services up in one fixed order, each step using only what the steps
// before it set up.
//
// The system is not complete yet.  `main` runs every step whose service
// exists, skips with one console line a missing step that nothing it runs
// later uses, and at the first missing step that a later step needs, says
// so on the console and resets the machine: nothing after that point
// pretends to have run.  The steps and what each one uses are the table
// below; docs/STARTUP.md shows what it gives today.

#include <machine/cpu.h>

#include "arch/cats/cats_rootconf.h"
#include "arch/arm/kcore_dump.h"
#include "kern/init_main.h"
#include "kern/kern_rootconf.h"
#include "sys/disklabel.h"
#include "kern/init_main_steps.h"
#include "net/bpf.h"
#include "net/if.h"
#include "sys/domain.h"
#include "sys/socketvar.h"
#include "kern/kern_clock.h"
#include "sys/exec.h"
#include "sys/syscallargs_exec.h"
#include "lib/libkern/libkern.h"
#include "uvm/uvm_map.h"
#include "sys/errno.h"
#include "sys/iostat.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "sys/clock.h"
#include "sys/conf.h"
#include "sys/cprng.h"
#include "sys/cpu.h"
#include "sys/cpufreq.h"
#include "sys/device.h"
#include "sys/dkwedge.h"
#include "sys/evcnt.h"
#include "sys/extent.h"
#include "sys/filedesc.h"
#include "sys/lockf.h"
#include "dev/mm.h"
#include "sys/hook.h"
#include "sys/ipi.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/kcpuset.h"
#include "sys/ksyms.h"
#include "sys/kthread.h"
#include "sys/ktrace.h"
#include "sys/sem.h"
#include "sys/shm.h"
#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/lock.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/acct.h"
#include "sys/buf.h"
#include "sys/msgbuf.h"
#include "sys/msg.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/percpu.h"
#include "sys/pipe.h"
#include "sys/pmf.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/proplib.h"
#include "sys/pserialize.h"
#include "sys/resourcevar.h"
#include "sys/rnd.h"
#include "sys/rwlock.h"
#include "sys/pset.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sleepq.h"
#include "sys/syncer.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/timevar.h"
#include "sys/timex.h"
#include "sys/tty.h"
#include "sys/turnstile.h"
#include "sys/uidinfo.h"
#include "sys/uuid.h"
#include "sys/vmem.h"
#include "sys/wait.h"
#include "sys/event.h"
#include "sys/workqueue.h"
#include "uvm/uvm_bio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdaemon.h"
#include "uvm/uvm_swap.h"

int boothowto;

extern kcondvar_t lbolt;

// Disk wedges are built with the disk layer; without it the step is skipped.
extern "C" void dkwedge_init(void) __attribute__((weak));

namespace {

// Every step in order.  ss_run is the step's own code, nullptr while its
// service is missing; when it lands, set ss_run and check the earlier
// steps listed as its needs (those of a missing step are a first reading;
// only a built step's needs steer the plan).  Pools, pool caches, kmem and
// the arenas take their pages from kernel memory, which step 10 sets up.

// Priorities per run queue: the page daemon runs at 127 - schedppq, the
// paging completions at 127 - 2 * schedppq, the syncer at 127 - 3 * schedppq.
constexpr int schedppq = 1;
constexpr pri_t PRI_PGDAEMON = 127 - schedppq;
constexpr pri_t PRI_AIODONED = 127 - 2 * schedppq;
constexpr pri_t PRI_IOFLUSH = 127 - 3 * schedppq;

// The boot time of step 93, which step 94 gives every process.
struct timespec startup_boot_ts;

void startup_reset_process_times() {
    const struct timeval tv = {startup_boot_ts.tv_sec, static_cast<suseconds_t>(startup_boot_ts.tv_nsec / 1000)};
    mutex_enter(proc_lock);
    for (struct proc* p = allproc_head; p != nullptr; p = p->p_list.le_next) {
        mutex_enter(p->p_lock);
        p->p_stats->p_start = tv;
        for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next) {
            lwp_lock(l);
            l->l_rtime = {};
            lwp_unlock(l);
        }
        mutex_exit(p->p_lock);
    }
    mutex_exit(proc_lock);
}

constexpr startup_step startup_steps[] = {
    {1, "LP_RUNNING", [] { lwp0.l_pflag |= LP_RUNNING; }, {}, {}},
    {2, "consinit", consinit, {}, {}},
    {3, "kernel_lock_init", kernel_lock_init, {}, {}},
    {4, "once_init", once_init, {}, {}},
    {5, "mi_cpu_init", mi_cpu_init, {}, {}},
    {6, "kernconfig_lock_init", kernconfig_lock_init, {}, {}},
    {7, "kthread_sysinit", kthread_sysinit, {}, {}},
    {8, "devsw_init", devsw_init, {}, {}},
    // Attaches the statically declared counters (link_set_evcnts).
    {9, "evcnt_init", evcnt_init, {}, {}},
    {10, "uvm_init", uvm_init, {}, {}},
    {11, "ubchist_init", ubchist_init, {10}, {}},
    {12, "kcpuset_sysinit", kcpuset_sysinit, {10}, {}},  // its pool cache
    {13, "prop_kern_init", prop_kern_init, {10}, {}},  // its pools
    {14, "ksyms_init", ksyms_init, {}, {}},
    {15, "kprintf_init", kprintf_init, {}, {}},
    {16, "percpu_init", percpu_init, {10}, {}},  // its arena and kmem
    {17, "mutex_obj_init", mutex_obj_init, {10}, {}},  // its pool cache
    {18, "rw_obj_init", rw_obj_init, {10}, {}},        // its pool cache
    // Its counter goes on the event-counter list.
    {19, "pserialize_init", pserialize_init, {9}, {}},
    {20, "extent_init", extent_init, {10}, {}},  // its pool
    {21, "cpu_startup", cpu_startup, {10}, {}},
    {22, "sysctl_init", sysctl_init, {10}, {}},  // its children arrays come from kern_malloc
    {23, "callout_startup", callout_startup, {17}, {}},  // its lock object
    // The credential pool and the scopes' records come from kmem.
    {24, "kauth_init, secmodel_init",
     [] {
         kauth_init();
         secmodel_init();
     },
     {10},
     {}},
    // The raw-I/O listener goes on the device scope.
    {25, "spec_init", spec_init, {24}, {}},
    // The capture-hook switch, before any driver attaches: its mutex, its
    // condition variable and the stub operations.
    {26, "bpf_setops", bpf_setops, {}, {}},
    // The built-in modules registered, the security models initialised.
    {27, "module_init, module_init_class",
     [] {
         module_init();
         module_init_class(MODULE_CLASS_SECMODEL);
     },
     {6, 22, 24},
     {10}},
    // Its sysctl nodes go under kern and vm.
    {28, "bufinit", bufinit, {10, 22}, {}},
    // The kern.somaxkva and kern.sbmax leaves, the loan budget's lock,
    // softnet_lock, the "socket" pool cache, sb_max and the network
    // scope's socket listener.
    {29, "soinit", soinit, {10, 17, 22, 24}, {}},
    // The sample buffers' pool cache; messages through kprintf.
    {30, "rnd_init, cprng_init",
     [] {
         rnd_init();
         cprng_init();
     },
     {10, 15},
     {}},
    // The process table with its listener, proc0 with its credential and
    // limits (the VM ones from the VM system's defaults) and signal
    // actions, and lwp0.  Fork takes its children's signal actions, limits
    // and statistics from the caches of signal_init and resource_init.
    {31, "procinit, lwpinit, signal_init, resource_init, proc0_init, siginit, lwp0_init",
     [] {
         procinit();
         lwpinit();
         signal_init();
         resource_init();
         proc0_init();
         siginit(&proc0);
         uvm_init_limits(&proc0);
         lwp0_init();
     },
     {10, 17, 22, 24},
     {}},
    // Thread 0 runs without kernel preemption until step 76.
    {32, "kpreempt_disable", kpreempt_disable, {}, {}},
    // Process 0 counted for its user.  Until step 31 gives it its
    // credential, the stand-in process 0 has none: it is the super-user's.
    {33, "uid_init, chgproccnt",
     [] {
         uid_init();
         (void)chgproccnt(proc0.p_cred != nullptr ? kauth_cred_getuid(proc0.p_cred) : 0, 1);
     },
     {10, 22},
     {31}},
    {34, "time_init", time_init, {10}, {}},  // its pools
    {35, "sched_rqinit", sched_rqinit, {}, {}},
    {36, "turnstile_init", turnstile_init, {10}, {}},  // the turnstiles' pool cache
    // The bucket locks are mutex objects.
    {37, "sleeptab_init", [] { sleeptab_init(&sleeptab); }, {17}, {}},
    // The two authorization listeners and the processor-set array (kmem).
    {38, "sched_init, psets_init",
     [] {
         sched_init();
         psets_init();
     },
     {10, 24},
     {}},
    // The lock and the empty back-end record (kmem); no back end registers
    // on this board.
    {39, "cpufreq_init", cpufreq_init, {10}, {}},
    // Its threads are kernel threads of proc0; the callouts keep no per-CPU
    // state yet.
    {40, "mi_cpu_attach", [] { (void)mi_cpu_attach(curcpu()); }, {5, 7, 10, 12, 16, 23, 31}, {}},
    // Its lock is a plain spin mutex; its soft interrupt needs the CPU's
    // soft-interrupt area of step 40.
    {41, "time_init2", time_init2, {34, 40}, {}},
    // The mbuf pools, kern.mbuf and the per-CPU type counters.
    {42, "mbinit", mbinit, {10, 16, 22}, {}},
    // The hw nodes go under the tree of step 22.
    {43, "iostat_init", iostat_init, {22}, {}},
    // Its wake-up of readers is a soft interrupt; until they exist
    // (kern/cons_standin.cpp) none is established.
    {44, "loginit", loginit, {}, {40}},
    {45, "module_start_unload_thread", module_start_unload_thread, {7, 10, 27, 31}, {}},
    // About a tenth of memory for vnodes (at 2048 bytes each), within 60 %
    // of the kernel memory arena; never below the compiled-in value.
    {46, "desiredvnodes",
     [] {
         const uint64_t usable = calc_cache_size(vmem_size(kmem_arena, VMEM_ALLOC | VMEM_FREE), 10, 60) / 2048;
         if (static_cast<int64_t>(usable) > desiredvnodes) desiredvnodes = static_cast<int>(usable);
     },
     {10}, {}},
    // Its "vrele", "vdrain" and "cachegc" threads are kernel threads of
    // proc0 that wait with time-outs; the mount listener joins the system
    // scope.
    {47, "vfsinit", vfsinit, {7, 10, 22, 24, 27, 31, 40, 46}, {}},
    // The advisory-lock record cache, and the transactions, whose LWP key
    // needs the LWP layer's specific-data domain.
    {48, "lf_init, fstrans_init",
     [] {
         lf_init();
         fstrans_init();
     },
     {10, 19, 31},
     {}},
    // The caches of file objects, slot records and descriptor tables, and
    // kern.file and kern.file2; the working-directory records' cache; the
    // event-filter registry's locks and the process filter's listener.
    {49, "fd_sys_init, cwd_sys_init, kqueue_init",
     [] {
         fd_sys_init();
         cwd_sys_init();
         kqueue_init();
     },
     {10, 22, 24},
     {}},
    // Its message is printed through kprintf.
    {50, "inittimecounter", inittimecounter, {15}, {}},
    {51, "ntp_init", ntp_init, {}, {}},
    // The terminal lock, the signal soft interrupt, the open listener and
    // the terminal sysctl nodes; then the two built-in disciplines.
    {52, "tty_init, ttyldisc_init",
     [] {
         tty_init();
         ttyldisc_init();
     },
     {10, 22, 24, 40},
     {}},
    // The "bio" soft interrupt needs the CPU's soft-interrupt area.
    {53, "bufinit2", bufinit2, {28, 40}, {}},
    // The wedge driver's records join the autoconfiguration registry.
    {54, "dkwedge_init", dkwedge_init, {}, {}},
    {55, "cprng_strong_create", [] { kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY); },
     {10, 30},
     {}},
    // The index generation's and cloners' locks, the interface-event hook
    // head, then Ethernet's state.
    {56, "ifinit1", ifinit1, {10, 22}, {}},
    {57, "spldebug_start", spldebug_start, {}, {}},
    // The "sopendfree" thread, which frees lent send pages.
    {58, "soinit1", soinit1, {7, 10, 29, 31}, {}},
    // The registries, the device list's lock, kern.detachall and the
    // spinner's callout.
    {59, "config_init_mi, config_twiddle_init",
     [] {
         config_init_mi();
         config_twiddle_init();
     },
     {6, 22, 23},
     {}},
    // The event pool, the "pmfevent" and "pmfsuspend" work queues (kernel
    // threads) and the display idle callout.
    {60, "pmf_init", pmf_init, {7, 10, 23, 40}, {}},
    // The editor reads the attributes of the registered drivers.
    {61, "userconf_init",
     [] {
         userconf_init();
         if (boothowto & 0x1000) userconf_prompt();
     },
     {59},
     {}},
    {62, "printf_nolog",
     [] {
         if ((boothowto & 0x40000) != 0 && (boothowto & 0x20000) == 0) printf_nolog("Detecting hardware...");
     },
     {15},
     {}},
    // Device records from kmem, the bridge's counters, properties, the
    // autoconf entropy source.
    {63, "cpu_configure", cpu_configure, {9, 10, 13, 30, 59}, {}},
    // Its per-CPU states and its rekey soft interrupt.
    {64, "cprng_fast_init", cprng_fast_init, {10, 16, 30, 40, 55}, {}},
    {65, "ssp_init", ssp_init, {}, {}},
    // The window area in kernel_map, the window array and hash from kmem.
    {66, "ubc_init", ubc_init, {10}, {}},
    // The zero page and the physical-memory window, in kernel_map.
    {67, "mm_init", mm_init, {10}, {}},
    {68, "initclocks", initclocks, {23, 35, 40, 50}, {}},  // the wheel, run queue, CPU threads, counters
    // Sleeps sleep from here on, and the boot CPU takes part in cross-calls.
    {69, "cold",
     [] {
         cold = 0;
         const int s = splsched();
         curcpu()->ci_schedstate.spc_flags |= SPCF_RUNNING;
         splx(s);
     },
     {68},
     {}},
    // The CPU's entropy source.
    {70, "uvm_cpu_attach", [] { uvm_cpu_attach(&cpu_info_store); }, {30}, {}},
    // From here the per-CPU areas grow through cross-calls.
    {71, "mp_online", [] { mp_online = true; }, {}, {}},
    // synch_init's preemption counters go on the event-counter list.
    {72, "runq_init, synch_init",
     [] {
         runq_init();
         synch_init();
     },
     {9},
     {}},
    // Kernel threads.
    {73, "config_twiddle_fn, config_create_interruptthreads",
     [] {
         config_twiddle_fn(nullptr);
         config_create_interruptthreads();
     },
     {7, 23, 31, 59, 68},
     {}},
    // Switching takes the CPU's run-queue lock and, with nothing else
    // runnable, its idle thread.
    {74, "yield", yield, {31, 35, 40, 72}, {}},
    // A mailbox per attached CPU (kmem); its counter as in step 19.
    {75, "ipi_sysinit", ipi_sysinit, {9, 10, 40}, {}},
    {76, "kpreempt_enable", kpreempt_enable, {32}, {}},
    {77, "rnd_init_softint", rnd_init_softint, {30, 40}, {}},
    // The segment table, the limits derived from memory and the kern.ipc
    // tunables.
    {78, "shminit", shminit, {10, 22, 24}, {}},
    // A work queue with its thread, kicked every ten seconds by a callout.
    {79, "vmem_rehash_start", vmem_rehash_start, {7, 23, 31, 40}, {}},
    // The format registry's lock, the trampoline lock and the argument
    // buffers' pool (pageable kernel memory); the formats come with their
    // modules in step 87.  The semaphore tables, their kern.ipc tunables
    // and their exit hook (whose list exec_init's exec_lock guards); the
    // message queues' pool, lock, tunables and the System V listener.
    {80, "exec_init, seminit, msginit",
     [] {
         (void)exec_init(1);
         seminit();
         msginit();
     },
     {10, 22, 24},
     {}},
    // The protocol input queues' nodes, the watchdog callout, the
    // interface listener and the ioctl hook; the net.local nodes, the
    // domains of the link set (the routing domain last) and the two
    // protocol timers; then every attached interface's per-family data.
    {81, "ifinit, domaininit, if_attachdomain",
     [] {
         // The interfaces' interrupts must not see a half-attached domain.
         splvm_scope vm;
         ifinit();
         domaininit(true);
         if_attachdomain();
     },
     {22, 23, 24, 29, 56},
     {}},
    // Accounting off with its lock made; the trace lock, the "ktrace" pool
    // cache of queue entries and the process-scope listeners of kernel
    // tracing (ktrinit) and of ptrace requests (ptrace_init); the caches of pipe
    // ends, "piperd" and "pipewr" (pipe_init, pageable kernel memory).
    {82, "acct_init, pipe_init, ktrinit, ptrace_init",
     [] {
         acct_init();
         pipe_init();
         ktrinit();
         ptrace_init();
     },
     {10, 17, 24},
     {}},
    // A plain mutex; identifiers draw on the fast generator only when
    // asked for.
    {83, "uuid_init", uuid_init, {}, {}},
    {84, "machdep_init", [] { (void)machdep_init(); }, {}, {}},
    {85, "procinit_sysctl", procinit_sysctl, {22, 31}, {}},
    // Process 1: a process record, its first thread (a u-area from the
    // kernel map, the scheduler's run queue) and its user's count.
    {86, "fork1",
     [] {
         if (fork1(&lwp0, 0, SIGCHLD_NUM, nullptr, 0, start_init, nullptr, nullptr, &initproc) != 0)
             panic("fork init");
     },
     {10, 24, 31, 33, 40, 72},
     {}},
    // Every other built-in; from here on a built-in left over, or one
    // unloaded, comes back only by a forced load.
    {87, "module_init_class, module_builtin_require_force",
     [] {
         module_init_class(MODULE_CLASS_ANY);
         module_builtin_require_force();
     },
     {27},
     {}},
    {88, "config_finalize, sysctl_finalize",
     [] {
         config_finalize();
         sysctl_finalize();
     },
     {22, 63, 73},
     {}},
    // The disks have attached by now: config_finalize waited for them.
    {89, "cpu_rootconf, cpu_dumpconf",
     [] {
         cpu_rootconf();
         cpu_dumpconf();
     },
     {63, 88},
     {}},
    // Until a root is mounted the operator is asked again, each time.
    {90, "domountroothook, vfs_mountroot",
     [] {
         for (;;) {
             domountroothook(root_device);
             const int error = vfs_mountroot();
             if (error == 0) break;
             printf("cannot mount root, error = %d\n", error);
             boothowto |= RB_ASKNAME;
             setroot(root_device, rootdev != NODEV ? static_cast<int>(DISKPART(rootdev)) : 0);
         }
     },
     {47, 89},
     {}},
    {91, "mountroothook_destroy, config_create_mountrootthreads, yield",
     [] {
         mountroothook_destroy();
         config_create_mountrootthreads();
         yield();
     },
     {90},
     {}},
    // The base is the root file system's time (0, unknown, when its type
    // gives none).  Setting the clock winds up the timecounters.
    {92, "inittodr", [] { inittodr(static_cast<time_t>(rootfstime)); }, {15, 50, 90}, {}},
    // The clock was set by step 92: the boot happened now.
    {93, "getnanotime",
     [] {
         getnanotime(&startup_boot_ts);
         boottime = startup_boot_ts;
     },
     {50, 92},
     {}},
    // Processes made before the clock was set (0 and 1, and the kernel
    // threads of proc0) started at the boot time, with no run time yet.
    {94, "process start times", startup_reset_process_times, {31, 93}, {}},
    // Thread 0's current run begins now.
    {95, "binuptime",
     [] {
         binuptime(&curlwp->l_stime);
         curcpu()->ci_schedstate.spc_lastmod = time_second;
     },
     {40, 50},
     {}},
    // The drum's vnode needs the vnode layer; no area is enabled yet.
    {96, "uvm_swap_init", uvm_swap_init, {10, 47}, {}},
    {97, "kthread_create pgdaemon",
     [] {
         if (kthread_create(PRI_PGDAEMON, KTHREAD_MPSAFE, nullptr, uvm_pageout, nullptr, nullptr, "pgdaemon") != 0)
             panic("fork pagedaemon");
     },
     {7, 10, 23, 31, 40},
     {}},
    // With no root mounted yet it only turns the wheel, one second a time.
    {98, "kthread_create ioflush",
     [] {
         if (kthread_create(PRI_IOFLUSH, KTHREAD_MPSAFE, nullptr, sched_sync, nullptr, nullptr, "ioflush") != 0)
             panic("fork syncer");
     },
     {7, 10, 31, 40, 47},
     {}},
    // Asynchronous paging I/O completes on this queue's kernel thread.
    {99, "workqueue_create aiodoned",
     [] {
         struct workqueue* wq;
         if (workqueue_create(&wq, "aiodoned", uvm_aiodone_worker, nullptr, PRI_AIODONED, SPL_NONE, WQ_MPSAFE) != 0)
             panic("fork aiodoned");
         uvm.aiodone_queue = wq;
     },
     {7, 31, 40},
     {}},
    {100, "config_finalize_mountroot", config_finalize_mountroot, {90}, {}},
    // Process 1 waits for this in start_init.
    {101, "start_init_exec",
     [] {
         mutex_enter(proc_lock);
         start_init_exec = 1;
         cv_broadcast(&lbolt);
         mutex_exit(proc_lock);
     },
     {72, 86, 90},
     {}},
    // The boot thread's last loop has nothing to keep running before the
    // first process does: until step 101 exists start-up ends there.
    {102, "uvm_scheduler", uvm_scheduler, {10, 101}, {}},
};
static_assert(startup_steps_valid(startup_steps), "start-up table out of order or needing a later step");

constexpr size_t startup_nsteps = sizeof startup_steps / sizeof startup_steps[0];

// The first missing step that a later one needs: the end of the road for
// now.
[[noreturn]] void startup_stop(const startup_step& s, const startup_step* needed_by) {
    if (needed_by != nullptr)
        printf("main: start-up step %d (%s) is not built yet and step %d (%s) needs it, resetting\n",
               s.ss_number, s.ss_name, needed_by->ss_number, needed_by->ss_name);
    else
        printf("main: start-up step %d (%s) is not built yet, resetting\n", s.ss_number, s.ss_name);
    cpu_reset();
}

}  // namespace

// Called once by `start` on thread 0's kernel stack, as thread 0; never
// returns (`start` panics if it does).  C++ requires the int.
int main(void) {
    // Locks and the allocators need a current thread from the first line.
    lwp0.l_cpu = curcpu();
    curcpu()->ci_curlwp = &lwp0;
#ifdef KERNEL_TEST_POINTS
    ktest_point(KTEST_POINT_BOOT);
    ktest_point(KTEST_POINT_EARLY);
    ktest_point(KTEST_POINT_ROOT);
#endif

    // Made here rather than at build time: with null-pointer checks kept
    // (the vector page is at 0) a function's address is no constant.
    const startup_plan<startup_nsteps> plan = startup_make_plan(startup_steps);
    for (size_t i = 0; i < startup_nsteps; i++) {
        const startup_step& s = startup_steps[i];
        switch (plan.sp_action[i]) {
        case startup_action::run:
            s.ss_run();
            break;
        case startup_action::skip:
            printf("main: start-up step %d (%s) is not built yet, skipped\n", s.ss_number, s.ss_name);
            break;
        case startup_action::stop:
            startup_stop(s, plan.sp_needed_by < startup_nsteps ? &startup_steps[plan.sp_needed_by] : nullptr);
        }
    }
    // Not reached: the last step never returns, and the plan stops there
    // while it is missing.
    return 0;
}

// ---- Process 1 in the kernel: find and execute the init program.

int start_init_exec;
const char* const initpaths[5] = {"/sbin/init", "/sbin/oinit", "/sbin/init.bak", "/rescue/init", nullptr};

namespace {

// The page just below the user stack holds init's arguments.
constexpr vaddr_t kUserStackTop = 0xeffff000;
constexpr vaddr_t kArgPage = kUserStackTop - PAGE_SIZE;
constexpr size_t kInitLine = 128;

bool word_is(const char* s, size_t len, const char* w) {
    return len == libkern::strlen(w) && libkern::strncmp(s, w, len) == 0;
}

// The next path to try: a default while the operator is not asked, else
// the operator's answer (copied into buf).  *asked says which.
const char* next_init_path(int* ip, char* buf, bool* asked) {
    for (int refused = 0;;) {
        if ((boothowto & RB_ASKNAME) == 0) {
            const char* path = initpaths[*ip];
            if (path != nullptr) {
                (*ip)++;
                *asked = false;
                return path;
            }
            boothowto |= RB_ASKNAME;
            *ip = 0;
        }
        printf("init path");
        if (initpaths[*ip] != nullptr) printf(" (default %s)", initpaths[*ip]);
        printf(": ");
        const size_t len = static_cast<size_t>(console_getline(buf, kInitLine));
        if (word_is(buf, len, "halt")) cpu_reboot(RB_HALT, nullptr);
        if (word_is(buf, len, "reboot")) cpu_reboot(0, nullptr);
        *asked = true;
        if (word_is(buf, len, "ddb")) {
            prompt_debugger();
            continue;
        }
        if (len == 0 && initpaths[*ip] != nullptr) return initpaths[(*ip)++];
        if (len > 0 && buf[0] == '/') return buf;
        printf("use absolute path, ");
        printf("\"ddb\", ");
        printf("\"halt\", or \"reboot\"\n");
        prompt_refused(&refused, "init path");
    }
}

}  // namespace

extern "C" void start_init(void* arg) {
    struct lwp* l = static_cast<struct lwp*>(arg);
    struct proc* p = l->l_proc;
    strlcpy(p->p_comm, "init", sizeof p->p_comm);

    mutex_enter(proc_lock);
    while (start_init_exec == 0) cv_wait(&lbolt, proc_lock);
    mutex_exit(proc_lock);

    struct vnode* cvp;
    if (const int error = namei_simple_kernel("/dev/console", NSM_FOLLOW_NOEMULROOT, &cvp); error == 0)
        vrele(cvp);
    else if (error == ENOENT)
        printf("warning: no /dev/console\n");
    else
        printf("warning: lookup /dev/console: error %d\n", error);

    vaddr_t addr = kArgPage;
    if (uvm_map(&p->p_vmspace->vm_map, &addr, PAGE_SIZE, nullptr, UVM_UNKNOWN_OFFSET, 0,
                UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                            UMF_FIXED | UMF_OVERLAY | UMF_COPYONW)) != 0)
        panic("init: couldn't allocate argument space");
    p->p_vmspace->vm_maxsaddr = reinterpret_cast<char*>(addr);

    static char answer[kInitLine];
    int i = 0;
    for (;;) {
        bool asked = false;
        const char* path = next_init_path(&i, answer, &asked);
        const size_t plen = libkern::strlen(path) + 1;
        // The page holds "-s", the path and the vector; a longer answer
        // would run below it.
        if (plen > PAGE_SIZE - 64) {
            printf("exec %s: error %d\n", path, ENAMETOOLONG);
            boothowto |= RB_ASKNAME;
            continue;
        }

        vaddr_t ucp = kUserStackTop;
        vaddr_t flags_at = 0;
        if (boothowto & RB_SINGLE) {
            ucp -= 3;
            flags_at = ucp;
            (void)copyout("-s", reinterpret_cast<void*>(ucp), 3);
        }
        ucp -= plen;
        (void)copyout(path, reinterpret_cast<void*>(ucp), plen);
        if (asked || path != initpaths[0]) printf("init: trying %s\n", path);

        size_t base = 0;
        for (size_t k = 0; path[k] != '\0'; k++)
            if (path[k] == '/') base = k + 1;
        const vaddr_t arg0 = ucp + base;
        const vaddr_t uap = (ucp & ~static_cast<vaddr_t>(7)) - 12;
        const uint32_t vec[3] = {static_cast<uint32_t>(arg0), static_cast<uint32_t>(flags_at), 0};
        (void)copyout(vec, reinterpret_cast<void*>(uap), sizeof vec);

        struct sys_execve_args args;
        SCARG(&args, path) = reinterpret_cast<const char*>(ucp);
        SCARG(&args, argp) = reinterpret_cast<char* const*>(uap);
        SCARG(&args, envp) = nullptr;
        register_t retval[2];
        const int error = sys_execve(l, &args, retval);
        if (error == 0 || error == EJUSTRETURN) return;
        printf("exec %s: error %d\n", path, error);
    }
}
