// Inter-processor messages.  See sys/ipi.h.
//
// ipi_intrs holds the registered handlers (entry 0 runs the mailbox); a
// CPU's cpu_ipipend has one bit per id raised on it.  A synchronous
// message goes into a free slot of the target's mailbox, claimed with
// compare-and-swap, and the sender waits for its pending count to drop.

#include "sys/ipi.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "kern/subr_ipi_seam.h"
#include "lib/libkern/libkern.h"
#include "sys/evcnt.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/systm.h"

#ifdef KERNEL_TEST_HOOKS
void (*ipi_backoff_hook)(void);
#endif

namespace {

struct ipi_intr {
    ipi_func_t func;
    void* arg;
};

constexpr u_int IPI_MSG_ID = 0;
constexpr u_int IPI_BITS_PER_WORD = 32;
constexpr u_int IPI_BACKOFF_MAX = 128;
constexpr size_t IPI_MBOX_BYTES = IPI_MSG_SLOTS * sizeof(ipi_msg_t*);
static_assert(IPI_MBOX_BYTES == 64 || sizeof(void*) != 4, "a mailbox is 16 message pointers, 64 bytes");

kmutex_t ipi_mngmt_lock;      // guards ipi_intrs
ipi_intr ipi_intrs[IPI_MAXREG];
ipi_msg_t** ipi_mboxes;       // IPI_MSG_SLOTS per CPU, by CPU index
size_t ipi_mboxes_bytes;
struct evcnt ipi_mboxfull_ev;

void ipi_nullop(void*) {}
void ipi_backoff_spin() {}

// Spins count calls of the empty back-off, doubling up to the limit.
void ipi_backoff(u_int* count) {
    for (u_int i = 0; i < *count; i++) ipi_backoff_spin();
    if (*count < IPI_BACKOFF_MAX) *count *= 2;
#ifdef KERNEL_TEST_HOOKS
    if (ipi_backoff_hook != nullptr) ipi_backoff_hook();
#endif
}

ipi_msg_t* volatile* cpu_mbox(const struct cpu_info* ci) {
    return &ipi_mboxes[ci->ci_index * IPI_MSG_SLOTS];
}

// Entry 0: runs the messages in the current CPU's mailbox.
void ipi_msg_cpu_handler(void*) {
    ipi_msg_t* volatile* mbox = cpu_mbox(curcpu());
    for (u_int i = 0; i < IPI_MSG_SLOTS; i++) {
        ipi_msg_t* msg = mbox[i];
        if (msg == nullptr) continue;
        mbox[i] = nullptr;
        msg->func(msg->arg);
        atomic_dec_uint(&msg->_pending);
    }
}

}  // namespace

void ipi_sysinit(void) {
    // This kernel has one CPU.
    libkern::memset(const_cast<uint32_t*>(cpu_info_store.ci_data.cpu_ipipend), 0,
                    sizeof cpu_info_store.ci_data.cpu_ipipend);
    mutex_init(&ipi_mngmt_lock, MUTEX_DEFAULT, SPL_NONE);
    libkern::memset(ipi_intrs, 0, sizeof ipi_intrs);
    ipi_mboxes_bytes = ncpu * IPI_MBOX_BYTES;
    ipi_mboxes = static_cast<ipi_msg_t**>(kmem_zalloc(ipi_mboxes_bytes, KM_SLEEPOK));
    ipi_intrs[IPI_MSG_ID].func = ipi_msg_cpu_handler;
    evcnt_attach_dynamic(&ipi_mboxfull_ev, EVCNT_KIND_MISC, nullptr, "ipi", "full");
}

u_int ipi_register(ipi_func_t func, void* arg) {
    mutex_enter(&ipi_mngmt_lock);
    for (u_int i = 0; i < IPI_MAXREG; i++) {
        if (ipi_intrs[i].func == nullptr) {
            ipi_intrs[i] = {func, arg};
            mutex_exit(&ipi_mngmt_lock);
            return i;
        }
    }
    mutex_exit(&ipi_mngmt_lock);
    kern::printf("WARNING: ipi_register: table full, increase IPI_MAXREG\n");
    return 0;
}

void ipi_unregister(u_int id) {
    mutex_enter(&ipi_mngmt_lock);
    ipi_intrs[id].func = nullptr;
    mutex_exit(&ipi_mngmt_lock);
    // A CPU that took the id before the clear may still be in its handler.
    ipi_msg_t msg = {ipi_nullop, nullptr, 0};
    kpreempt_disable();
    ipi_broadcast(&msg);
    ipi_wait(&msg);
    kpreempt_enable();
}

void ipi_trigger(u_int id, struct cpu_info* ci) {
    membar_producer();
    volatile uint32_t* word = &ci->ci_data.cpu_ipipend[id / IPI_BITS_PER_WORD];
    const uint32_t bit = 1u << (id % IPI_BITS_PER_WORD);
    if ((*word & bit) == 0) atomic_or_32(word, bit);
}

void ipi_cpu_handler(void) {
    struct cpu_info* ci = curcpu();
    for (u_int w = 0; w < IPI_MSG_COUNT; w++) {
        if (ci->ci_data.cpu_ipipend[w] == 0) continue;
        uint32_t pending = atomic_swap_32(&ci->ci_data.cpu_ipipend[w], 0);
        membar_consumer();
        while (pending != 0) {
            u_int bit = static_cast<u_int>(__builtin_ctz(pending));
            pending &= pending - 1;
            const ipi_intr& ii = ipi_intrs[w * IPI_BITS_PER_WORD + bit];
            if (ii.func != nullptr) ii.func(ii.arg);
        }
    }
}

void ipi_unicast(ipi_msg_t* msg, struct cpu_info* ci) {
    msg->_pending = 1;
    membar_producer();
    ipi_msg_t* volatile* mbox = cpu_mbox(ci);
    u_int count = 4;
    for (;;) {
        for (u_int i = 0; i < IPI_MSG_SLOTS; i++) {
            if (mbox[i] != nullptr) continue;
            if (atomic_cas_ptr(&mbox[i], nullptr, msg) == nullptr) {
                ipi_trigger(IPI_MSG_ID, ci);
                return;
            }
        }
        ipi_mboxfull_ev.ev_count++;
        ipi_backoff(&count);
    }
}

void ipi_multicast(ipi_msg_t* msg, const kcpuset_t* target) {
    const u_int self = curcpu()->ci_index;
    u_int n = kcpuset_countset(target);
    bool local = kcpuset_isset(target, self);
    msg->_pending = local ? n - 1 : n;
    membar_producer();
    // No other CPU to send to on this machine.
    if (local) msg->func(msg->arg);
}

void ipi_broadcast(ipi_msg_t* msg) {
    msg->_pending = ncpu - 1;
    membar_producer();
    msg->func(msg->arg);
}

void ipi_wait(ipi_msg_t* msg) {
    u_int count = 4;
    while (msg->_pending != 0) ipi_backoff(&count);
}
