// The background rehash on the board: started as start-up starts it, its
// callout queues a pass on the work queue's thread, the pass gives a busy
// arena one bucket per busy tag, and schedules the next pass.

#include "kern/subr_vmem_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "sys/callout.h"
#include "sys/ktest.h"
#include "sys/vmem.h"

KTEST(vmem, the_rehash_pass_runs_every_ten_seconds) {
    ktest_cpu::fixture f;
    constexpr int kBusy = 300;
    vmem_t* vm = vmem_create("rehashvm", 0x100000, kBusy * 16, 16, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    KT_ASSERT_TRUE(vm != nullptr);
    static vmem_addr_t addrs[kBusy];
    for (vmem_addr_t& a : addrs) KT_ASSERT_EQ(vmem_alloc(vm, 16, VM_SLEEPOK | VM_QUICKFIT, &a), 0);
    KT_EXPECT_EQ(vm->vm_hashsize, 1u);

    vmem_rehash_start();
    KT_ASSERT_TRUE(callout_pending(&vmem_rehash_ch));
    KT_EXPECT_EQ(vmem_rehash_interval, 10 * hz);
    // The ten seconds are up: what the callout does.
    (void)callout_stop(&vmem_rehash_ch);
    vmem_rehash_all_kick(nullptr);
    for (int i = 0; i < 1000 && vm->vm_hashsize == 1; i++) yield();
    KT_EXPECT_EQ(vm->vm_hashsize, static_cast<size_t>(kBusy));
    for (int i = 0; i < 1000 && !callout_pending(&vmem_rehash_ch); i++) yield();
    KT_EXPECT_TRUE(callout_pending(&vmem_rehash_ch));  // and the next pass
    (void)callout_stop(&vmem_rehash_ch);

    for (vmem_addr_t a : addrs) vmem_free(vm, a, 16);
    vmem_destroy(vm);
}
