// The test images' early tests allocate (pools, kmem) and make kernel
// threads, so the VM system and the first process are set up before
// them, as start-up steps 7, 10, 23, 24 and 31 set them up before the steps that
// need them.  The page daemon and the paging completions (steps 97 and
// 99) start here too, so that memory pressure in any test is relieved as
// in a running system.  Nothing else of start-up runs first.

#include <machine/cpu.h>

#include "sys/callout.h"
#include "sys/kauth.h"
#include "sys/kthread.h"
#include "sys/ktest_ktap.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/workqueue.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdaemon.h"

namespace {

void early_setup() {
    kthread_sysinit();
    uvm_init();
    if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();  // step 23: LWPs have sleep time-outs
    kauth_init();                                                      // step 24: proc0's credential
    secmodel_init();
    procinit();
    lwpinit();
    proc0_init();
    uvm_init_limits(&proc0);
    lwp0_init();
    // Steps 97 and 99, at priorities 127 - 1 and 127 - 2 as there.
    if (kthread_create(126, KTHREAD_MPSAFE, nullptr, uvm_pageout, nullptr, nullptr, "pgdaemon") != 0)
        panic("fork pagedaemon");
    struct workqueue* wq;
    if (workqueue_create(&wq, "aiodoned", uvm_aiodone_worker, nullptr, 125, SPL_NONE, WQ_MPSAFE) != 0)
        panic("fork aiodoned");
    uvm.aiodone_queue = wq;
}

}  // namespace

KTEST_SETUP(early, KTEST_POINT_EARLY, early_setup);
