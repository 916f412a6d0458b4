// The test images' early tests allocate (pools, kmem) and make kernel
// threads, so the VM system and the first process are set up before
// them, as start-up steps 7, 10, 23, 24, 31 and 66 set them up before the steps that
// need them, with step 49's caches that fork uses, and step 21's control
// register below.  The sysctl tree (step 22) comes first
// so that every node the later steps make finds its parent (the process
// nodes of step 85 are made once there is a process 0), and the security
// models of class 5 (step 27) are the production ones: a test image
// decides privilege as the system does.  Nothing else of start-up runs
// first.

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>

#include "kern/tests/ktest_vm_setup.h"
#include "sys/callout.h"
#include "sys/event.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kthread.h"
#include "sys/ktest_ktap.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/hook.h"
#include "sys/module.h"
#include "sys/resourcevar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "uvm/uvm_bio.h"
#include "uvm/uvm_extern.h"

// The control register is set as cpu_startup sets it (the same set-up
// from the boot line, so its cache options hold), before the first test:
// the boot point's set-up, or the first later one.  The real kernel gets
// there at step 21, but the tests run before any step; a strict-cache run
// must check every test's maintenance, and alignment faults and system
// protection must be on as the system runs with them.
void ktest_caches_on() {
    static bool done;
    if (done) return;
    done = true;
    cpu_setup(boot_args);
}

KTEST_SETUP(caches, KTEST_POINT_BOOT, ktest_caches_on);

void ktest_early_setup() {
    static bool done;
    if (done) return;
    done = true;
    ktest_caches_on();
    kthread_sysinit();
    uvm_init();
    kernconfig_lock_init();  // step 6: the module list's lock
    prop_test_init();        // step 13: module properties
    sysctl_init();           // step 22
    if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();  // step 23: LWPs have sleep time-outs
    kauth_init();                                                      // step 24: proc0's credential
    secmodel_init();
    module_init();  // step 27: the built-in modules, and the models started
    module_init_class(MODULE_CLASS_SECMODEL);
    procinit();
    lwpinit();
    proc0_init();
    uvm_init_limits(&proc0);
    lwp0_init();
    procinit_sysctl();  // step 85: kern.proc and its kin, for the programs
    fd_sys_init();   // step 49: forks copy the descriptor tables
    cwd_sys_init();  // and the working directories
    kqueue_init();   // and the event filters' registry and listener
    ubc_init();      // step 66: file data goes through page-cache windows
}

KTEST_SETUP(early, KTEST_POINT_EARLY, ktest_early_setup);
