// The test images' early tests allocate (pools, kmem, threads), so the VM
// system is started before them, as start-up step 10 starts it before the
// steps that allocate.  Nothing else of start-up runs first.

#include "sys/ktest_ktap.h"
#include "uvm/uvm_extern.h"

KTEST_SETUP(vm, KTEST_POINT_EARLY, uvm_init);
