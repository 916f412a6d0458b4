// The crypto framework: the driver table, sessions, the four request
// queues, the dispatch soft interrupt and the "cryptoret" completion
// thread.
//
// Locks: crypto_mtx (adaptive) guards the table, the session counts and the
// choice of a driver; crypto_q_mtx (spin, level 5) the two input queues and
// the blocked marks; crypto_ret_q_mtx (spin, level 5) the two return queues
// and the done and on-return-queue flags.  No queue lock is held across a
// driver routine.  The table is replaced and records are cleared under
// crypto_q_mtx as well, so the dispatch paths may read it under that lock.

#include "opencrypto/crypto_seam.h"
#include "opencrypto/cryptodev.h"

#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/module.h"
#include "sys/once.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
// Requests enter through crypto_dispatch or crypto_kdispatch and either go to a driver at once, in
// the caller's context, or wait on an input queue that cryptointr drains. Completion comes back
// through crypto_done or crypto_kdone, which run the callback on the spot or leave the request for
// the cryptoret thread. A session id carries the driver's table index in its high word, and a
// symmetric request whose driver has gone comes back with EAGAIN, under a new session if one could
// be opened. A driver first takes an index from crypto_get_driverid, which also brings the
// framework up, and then registers its algorithms; crypto_newsession can choose it only after
// that.
kmutex_t crypto_mtx;
kmutex_t crypto_q_mtx;
kmutex_t crypto_ret_q_mtx;
// Paired with crypto_ret_q_mtx; cryptoret sleeps here when both return queues are empty.
kcondvar_t cryptoret_cv;
// The array moves when it grows, so a pointer into it is good only while one of the two locks that
// guard its replacement is held.
struct crypto_driver* crypto_drivers;
int crypto_drivers_num;
struct cryptop_q crp_q;
struct cryptkop_q crp_kq;
struct cryptop_q crp_ret_q;
struct cryptkop_q crp_ret_kq;
struct cryptostats cryptostats;
int crypto_usercrypto = 1;
int crypto_userasymcrypto = 1;
// Consulted here for key operations only, by crypto_kinvoke and crypto_getfeat; crypto_newsession
// chooses software drivers by its hard argument instead.
int crypto_devallowsoft = 1;
struct pool cryptkop_pool;
once_t crypto_init_once = {ONCE_VIRGIN, 0};
}

namespace {

using opq = itailq<&cryptop::crp_next>;
using kopq = itailq<&cryptkop::krp_next>;

struct pool cryptop_pool;
struct pool cryptodesc_pool;
// Outlives crypto_test_reset, so that a second crypto_init does not initialise live pools again.
bool pools_made;
// Stays null when crypto_init fails, which is why it is tested before each softint_schedule.
void* crypto_sih;
struct lwp* cryptothread;

constexpr int kInitialDrivers = 4;

bool verbose() { return (boothowto & AB_VERBOSE) != 0; }

// Only under crypto_q_mtx (or crypto_mtx for the fields the table's
// owner changes).
struct crypto_driver* driver_of(uint32_t hid) {
    // The count is cast to unsigned so that a huge hid taken from a bad session id fails the range
    // test instead of comparing as negative.
    if (crypto_drivers == nullptr || hid >= static_cast<uint32_t>(crypto_drivers_num)) return nullptr;
    return &crypto_drivers[hid];
}

// A slot that crypto_get_driverid has handed out but where nothing is registered yet has no
// cc_process either; its placeholder session count of 1 is what keeps it from being given out
// twice.
bool record_free(const struct crypto_driver* cap) {
    return cap->cc_process == nullptr && (cap->cc_flags & CRYPTOCAP_F_CLEANUP) == 0 && cap->cc_sessions == 0;
}

// The last algorithm is gone: the record is cleared, and stays pending
// clean-up while sessions remain.  crypto_mtx held.
void driver_finis(struct crypto_driver* cap) {
    // Saved before the memset wipes it. With 3 sessions open the record ends up all zero except
    // for a count of 3 and the clean-up flag, and crypto_freesession clears it for good when the
    // third one goes.
    const uint32_t ses = cap->cc_sessions;
    mutex_spin_enter(&crypto_q_mtx);
    // Zeroing cc_process is what sends later requests of this driver to migrate. The key operation
    // entries share the record and go with it.
    libkern::memset(cap, 0, sizeof *cap);
    if (ses != 0) {
        cap->cc_sessions = ses;
        cap->cc_flags |= CRYPTOCAP_F_CLEANUP;
    }
    mutex_spin_exit(&crypto_q_mtx);
}

// Starts at 1 because crypto_register refuses algorithm 0.
bool any_alg(const struct crypto_driver* cap) {
    for (int alg = 1; alg <= CRYPTO_ALGORITHM_MAX; alg++)
        if (cap->cc_alg[alg] != 0) return true;
    return false;
}

// A driver that can no longer process the request's session: the old
// session goes, the chain of the request's descriptors is offered to the
// drivers again, and the consumer resubmits on EAGAIN.
void migrate(struct cryptop* crp) {
    (void)crypto_freesession(crp->crp_sid);
    // crypto_newsession follows cri_next, not crd_next, so the embedded cryptoinit records are
    // linked in the same order as the descriptors. The first descriptor exists, since
    // crypto_invoke has already turned away an empty chain.
    for (struct cryptodesc* crd = crp->crp_desc; crd != nullptr; crd = crd->crd_next)
        crd->CRD_INI.cri_next = crd->crd_next != nullptr ? &crd->crd_next->CRD_INI : nullptr;
    uint64_t nid;
    // On failure the request keeps its old session id and still completes with EAGAIN, so a
    // resubmission comes through here again and makes another attempt.
    if (crypto_newsession(&nid, &crp->crp_desc->CRD_INI, 0) == 0) crp->crp_sid = nid;
    crp->crp_etype = EAGAIN;
    crypto_done(crp);
}

// Returns what the driver's routine returns, where ERESTART asks the caller to requeue. Failures
// found here are reported through crp_etype and crypto_done with a return of 0, so that the caller
// does not handle the same request a second time. Must be called without crypto_q_mtx, which is
// taken inside.
int crypto_invoke(struct cryptop* crp, int hint) {
    if (crp->crp_desc == nullptr) {
        crp->crp_etype = EINVAL;
        crypto_done(crp);
        return 0;
    }
    // The routine and its argument are copied out under the lock because the table may be replaced
    // or the record cleared as soon as it is released; cap must not be used after that.
    crypto_process_fn process = nullptr;
    void* arg = nullptr;
    mutex_spin_enter(&crypto_q_mtx);
    if (struct crypto_driver* cap = driver_of(CRYPTO_SESID2HID(crp->crp_sid))) {
        process = cap->cc_process;
        arg = cap->cc_arg;
    }
    mutex_spin_exit(&crypto_q_mtx);
    // Beyond the table, or a driver that has unregistered since.
    if (process == nullptr) {
        migrate(crp);
        return 0;
    }
    return (*process)(arg, crp, hint);
}

// Picks a driver afresh for each key request: the first in table order that supports the
// operation, whatever krp_hid held before. Apart from the two early EINVAL returns, the outcome
// travels in krp_status and the return value is 0.
int crypto_kinvoke(struct cryptkop* krp) {
    if (krp == nullptr) return EINVAL;
    // With no callback there is nobody to hand the request back to, so it is released here and the
    // caller must not touch it again.
    if (krp->krp_callback == nullptr) {
        cv_destroy(&krp->krp_cv);
        pool_put(&cryptkop_pool, krp);
        return EINVAL;
    }
    crypto_kprocess_fn kprocess = nullptr;
    void* karg = nullptr;
    int hid;
    mutex_enter(&crypto_mtx);
    for (hid = 0; hid < crypto_drivers_num && crypto_drivers != nullptr; hid++) {
        const struct crypto_driver* cap = &crypto_drivers[hid];
        // The operation number is tested before it is used as an index into cc_kalg.
        if (cap->cc_kprocess == nullptr || krp->krp_op > CRK_ALGORITHM_MAX) continue;
        if ((cap->cc_kalg[krp->krp_op] & CRYPTO_ALG_FLAG_SUPPORTED) == 0) continue;
        if ((cap->cc_flags & CRYPTOCAP_F_SOFTWARE) != 0 && crypto_devallowsoft == 0) continue;
        kprocess = cap->cc_kprocess;
        karg = cap->cc_karg;
        break;
    }
    mutex_exit(&crypto_mtx);
    int error = ENODEV;
    if (kprocess != nullptr) {
        // The loop left hid at the chosen index, so the request now records which driver has it.
        krp->krp_hid = static_cast<uint32_t>(hid);
        error = (*kprocess)(karg, krp, 0);
    }
    // Any nonzero answer finishes the request, ERESTART included; key requests are not put back on
    // the queue. A driver that returns an error must therefore not have called crypto_kdone
    // itself, or the request would complete twice.
    if (error != 0) {
        krp->krp_status = error;
        crypto_kdone(krp);
    }
    return 0;
}

// A driver answered ERESTART: the request goes back first and the
// driver's queue waits for crypto_unblock.  crypto_q_mtx held.
void requeue_blocked(struct cryptop* crp) {
    // The mark and the reinsertion happen under one hold of the lock. Without the mark, cryptointr
    // would pick the same request from the head again and loop on it.
    if (struct crypto_driver* cap = driver_of(CRYPTO_SESID2HID(crp->crp_sid))) cap->cc_qblocked = 1;
    opq(crp_q).insert_head(crp);
    cryptostats.cs_blocks++;
}

void reset_queues() {
    opq(crp_q).init();
    kopq(crp_kq).init();
    opq(crp_ret_q).init();
    kopq(crp_ret_kq).init();
}

}  // namespace

extern "C" {

// Run once, by the first crypto_get_driverid. It returns 0 even when it fails; what shows the
// failure is crypto_drivers_num staying or becoming 0, which crypto_get_driverid tests.
int crypto_init(void) {
    mutex_init(&crypto_mtx, MUTEX_ADAPTIVE, SPL_NONE);
    // Spin mutexes at SPL_VM, so that interrupt handlers up to that level can call crypto_done and
    // crypto_unblock.
    mutex_init(&crypto_q_mtx, MUTEX_SPIN, SPL_VM);
    mutex_init(&crypto_ret_q_mtx, MUTEX_SPIN, SPL_VM);
    cv_init(&cryptoret_cv, "crypto_w");
    reset_queues();
    if (!pools_made) {
        pool_init(&cryptop_pool, sizeof(struct cryptop), 0, 0, 0, "cryptop", nullptr, SPL_VM);
        pool_init(&cryptodesc_pool, sizeof(struct cryptodesc), 0, 0, 0, "cryptodesc", nullptr, SPL_VM);
        pool_init(&cryptkop_pool, sizeof(struct cryptkop), 0, 0, 0, "cryptkop", nullptr, SPL_VM);
        pools_made = true;
    }
    crypto_drivers = static_cast<struct crypto_driver*>(
        kmem_zalloc(kInitialDrivers * sizeof(struct crypto_driver), KM_NONBLOCK));
    // The driver count is still 0 here, and neither the soft interrupt nor the thread has been
    // created, so there is nothing to undo.
    if (crypto_drivers == nullptr) {
        kern::printf("crypto_init: cannot malloc driver table\n");
        return 0;
    }
    crypto_drivers_num = kInitialDrivers;
    crypto_sih = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, cryptointr, nullptr);
    const int error =
        kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, cryptoret, nullptr, &cryptothread, "cryptoret");
    if (error != 0) {
        kern::printf("crypto_init: cannot start cryptoret thread; error %d", error);
        // Without the thread nothing may reach the table: it goes, and
        // every later call sees a framework without drivers.
        struct crypto_driver* table = crypto_drivers;
        const int num = crypto_drivers_num;
        // Pointer and count change together under the spin lock, so driver_of never sees a count
        // without its table; the memory is freed only after both are gone.
        mutex_spin_enter(&crypto_q_mtx);
        crypto_drivers = nullptr;
        crypto_drivers_num = 0;
        mutex_spin_exit(&crypto_q_mtx);
        kmem_free(table, static_cast<size_t>(num) * sizeof(struct crypto_driver));
        if (crypto_sih != nullptr) softint_disestablish(crypto_sih);
        crypto_sih = nullptr;
    }
    return 0;
}

// Reserves a slot and returns its index, or -1 when there is no table or it cannot grow. The slot
// serves no requests until crypto_register or crypto_kregister fills it in.
int32_t crypto_get_driverid(uint32_t flags) {
    (void)RUN_ONCE(&crypto_init_once, crypto_init);
    mutex_enter(&crypto_mtx);
    if (crypto_drivers_num == 0) {
        mutex_exit(&crypto_mtx);
        kern::printf("crypto: driver count wraparound!\n");
        return -1;
    }
    int hid;
    for (hid = 0; hid < crypto_drivers_num; hid++)
        if (record_free(&crypto_drivers[hid])) break;
    if (hid == crypto_drivers_num) {
        // Doubling a larger count would overflow int.
        if (crypto_drivers_num > __INT_MAX__ / 2) {
            mutex_exit(&crypto_mtx);
            kern::printf("crypto: driver count wraparound!\n");
            return -1;
        }
        // Four full slots become eight, and the new driver gets index 4, the first of the zeroed
        // upper half. Existing indices do not change, so session ids already handed out stay
        // valid.
        const int num = crypto_drivers_num * 2;
        auto* table = static_cast<struct crypto_driver*>(
            kmem_zalloc(static_cast<size_t>(num) * sizeof(struct crypto_driver), KM_NONBLOCK));
        if (table == nullptr) {
            mutex_exit(&crypto_mtx);
            kern::printf("crypto: no space to expand driver table!\n");
            return -1;
        }
        struct crypto_driver* old = crypto_drivers;
        const int oldnum = crypto_drivers_num;
        // The copy is made under the spin lock because the blocked marks in the old records change
        // under that lock alone; one set during an unlocked copy would be lost.
        mutex_spin_enter(&crypto_q_mtx);
        libkern::memcpy(table, old, static_cast<size_t>(oldnum) * sizeof(struct crypto_driver));
        crypto_drivers = table;
        crypto_drivers_num = num;
        mutex_spin_exit(&crypto_q_mtx);
        // Freed only after the switch: the dispatch paths look at records solely under
        // crypto_q_mtx, so none can still be reading the old table.
        kmem_free(old, static_cast<size_t>(oldnum) * sizeof(struct crypto_driver));
        hid = oldnum;
    }
    // A placeholder, not a real session; it keeps record_free false until crypto_register sets the
    // count back to 0.
    crypto_drivers[hid].cc_sessions = 1;
    crypto_drivers[hid].cc_flags = static_cast<uint8_t>(flags);
    mutex_exit(&crypto_mtx);
    if (verbose()) kern::printf("crypto: assign driver %u, flags %u\n", static_cast<unsigned>(hid), static_cast<unsigned>(flags));
    return hid;
}

// Called once per algorithm. The routines and arg are taken from the first call that finds no
// cc_process; later calls for the same driver add their algorithm and length limit but leave the
// routines alone.
int crypto_register(uint32_t driverid, int alg, uint16_t maxoplen, uint32_t flags,
                    crypto_newsession_fn newses, crypto_freesession_fn freeses, crypto_process_fn process,
                    void* arg) {
    mutex_enter(&crypto_mtx);
    struct crypto_driver* cap = driver_of(driverid);
    if (cap == nullptr || alg < 1 || alg > CRYPTO_ALGORITHM_MAX) {
        mutex_exit(&crypto_mtx);
        return EINVAL;
    }
    if (verbose())
        kern::printf("crypto: driver %u registers alg %u flags %u maxoplen %u\n",
                     static_cast<unsigned>(driverid), static_cast<unsigned>(alg), static_cast<unsigned>(flags),
                     static_cast<unsigned>(maxoplen));
    cap->cc_alg[alg] = static_cast<uint8_t>(flags | CRYPTO_ALG_FLAG_SUPPORTED);
    cap->cc_max_op_len[alg] = maxoplen;
    if (cap->cc_process == nullptr) {
        mutex_spin_enter(&crypto_q_mtx);
        cap->cc_newsession = newses;
        cap->cc_freesession = freeses;
        cap->cc_arg = arg;
        cap->cc_process = process;
        // Gives up the placeholder from crypto_get_driverid. From here on cc_process marks the
        // slot as taken, and the count follows crypto_newsession and crypto_freesession.
        cap->cc_sessions = 0;
        mutex_spin_exit(&crypto_q_mtx);
    }
    mutex_exit(&crypto_mtx);
    return 0;
}

// Key operations count from 0, unlike the algorithms of crypto_register. The session count is not
// touched, so a driver with key operations only keeps its placeholder of 1 and with it its slot.
int crypto_kregister(uint32_t driverid, int kalg, uint32_t flags, crypto_kprocess_fn kprocess, void* karg) {
    mutex_guard g(&crypto_mtx);
    struct crypto_driver* cap = driver_of(driverid);
    if (cap == nullptr || kalg < 0 || kalg > CRK_ALGORITHM_MAX) {
        return EINVAL;
    }
    if (verbose())
        kern::printf("crypto: driver %u registers key alg %u  flags %u\n", static_cast<unsigned>(driverid),
                     static_cast<unsigned>(kalg), static_cast<unsigned>(flags));
    cap->cc_kalg[kalg] = static_cast<uint8_t>(flags | CRYPTO_ALG_FLAG_SUPPORTED);
    if (cap->cc_kprocess == nullptr) {
        mutex_spin_enter(&crypto_q_mtx);
        cap->cc_kprocess = kprocess;
        cap->cc_karg = karg;
        mutex_spin_exit(&crypto_q_mtx);
    }
    return 0;
}

int crypto_unregister(uint32_t driverid, int alg) {
    mutex_guard g(&crypto_mtx);
    struct crypto_driver* cap = driver_of(driverid);
    if (cap == nullptr || alg < 1 || alg > CRYPTO_ALGORITHM_MAX || cap->cc_alg[alg] == 0) {
        return EINVAL;
    }
    cap->cc_alg[alg] = 0;
    cap->cc_max_op_len[alg] = 0;
    // Removing the last algorithm withdraws the whole driver; until then its other algorithms keep
    // working.
    if (!any_alg(cap)) driver_finis(cap);
    return 0;
}

int crypto_unregister_all(uint32_t driverid) {
    mutex_guard g(&crypto_mtx);
    struct crypto_driver* cap = driver_of(driverid);
    if (cap == nullptr) {
        return EINVAL;
    }
    for (int alg = 1; alg <= CRYPTO_ALGORITHM_MAX; alg++) {
        cap->cc_alg[alg] = 0;
        cap->cc_max_op_len[alg] = 0;
    }
    driver_finis(cap);
    return 0;
}

// A driver calls this once it can take work again after answering ERESTART. what may combine
// CRYPTO_SYMQ and CRYPTO_ASYMQ, and the soft interrupt is scheduled only if a selected queue was
// really marked blocked.
int crypto_unblock(uint32_t driverid, int what) {
    mutex_spin_enter(&crypto_q_mtx);
    struct crypto_driver* cap = driver_of(driverid);
    if (cap == nullptr) {
        mutex_spin_exit(&crypto_q_mtx);
        return EINVAL;
    }
    int was = 0;
    if ((what & CRYPTO_SYMQ) != 0) {
        was |= cap->cc_qblocked;
        cap->cc_qblocked = 0;
    }
    if ((what & CRYPTO_ASYMQ) != 0) {
        was |= cap->cc_kqblocked;
        cap->cc_kqblocked = 0;
    }
    mutex_spin_exit(&crypto_q_mtx);
    if (was != 0 && crypto_sih != nullptr) softint_schedule(crypto_sih);
    return 0;
}

// A positive hard admits only hardware drivers, a negative one only software drivers, and 0 either
// kind. The first driver in table order that has every algorithm of the chain is asked, and its
// answer is final: if it fails, no later driver is tried. Its routine runs with crypto_mtx held,
// so it must not call back into functions here that take that lock.
int crypto_newsession(uint64_t* sid, struct cryptoinit* cri, int hard) {
    mutex_guard g(&crypto_mtx);
    if (crypto_drivers == nullptr || crypto_drivers_num == 0) {
        return EINVAL;
    }
    int error = EINVAL;
    for (int hid = 0; hid < crypto_drivers_num; hid++) {
        struct crypto_driver* cap = &crypto_drivers[hid];
        if (cap->cc_newsession == nullptr || (cap->cc_flags & CRYPTOCAP_F_CLEANUP) != 0) continue;
        const bool soft = (cap->cc_flags & CRYPTOCAP_F_SOFTWARE) != 0;
        if ((hard > 0 && soft) || (hard < 0 && !soft)) continue;
        // One driver must cover the whole chain, as a session belongs to a single driver.
        bool all = true;
        for (const struct cryptoinit* cr = cri; cr != nullptr && all; cr = cr->cri_next)
            all = cr->cri_alg >= 0 && cr->cri_alg <= CRYPTO_ALGORITHM_MAX && cap->cc_alg[cr->cri_alg] != 0;
        if (!all) continue;
        // Goes in holding the driver's index and comes back holding whatever the driver stored as
        // its own session number. Index 2 with number 5 gives the session id 0x200000005.
        uint32_t lid = static_cast<uint32_t>(hid);
        error = (*cap->cc_newsession)(cap->cc_arg, &lid, cri);
        if (error == 0) {
            *sid = (static_cast<uint64_t>(hid) << 32) | lid;
            cap->cc_sessions++;
        }
        break;
    }
    return error;
}

int crypto_freesession(uint64_t sid) {
    mutex_guard g(&crypto_mtx);
    if (crypto_drivers == nullptr) {
        return EINVAL;
    }
    struct crypto_driver* cap = driver_of(CRYPTO_SESID2HID(sid));
    if (cap == nullptr) {
        return ENOENT;
    }
    // The count falls even if the driver's routine then fails, and the test keeps it from wrapping
    // below 0.
    if (cap->cc_sessions != 0) cap->cc_sessions--;
    int error = 0;
    // A record cleared by driver_finis has no routine left, so for a departed driver only the
    // count is settled.
    if (cap->cc_freesession != nullptr) error = (*cap->cc_freesession)(cap->cc_arg, sid);
    // The last session of a departed driver has gone; wiping the clean-up flag makes the slot free
    // for crypto_get_driverid.
    if ((cap->cc_flags & CRYPTOCAP_F_CLEANUP) != 0 && cap->cc_sessions == 0) {
        mutex_spin_enter(&crypto_q_mtx);
        libkern::memset(cap, 0, sizeof *cap);
        mutex_spin_exit(&crypto_q_mtx);
    }
    return error;
}

// Never sleeps; returns null when either pool is empty. The descriptors are zeroed and chained but
// otherwise unset, and with num of 0 or less there are none, which crypto_invoke later answers
// with EINVAL.
struct cryptop* crypto_getreq(int num) {
    auto* crp = static_cast<struct cryptop*>(pool_get(&cryptop_pool, PR_NONBLOCK));
    if (crp == nullptr) return nullptr;
    libkern::memset(crp, 0, sizeof *crp);
    while (num-- > 0) {
        auto* crd = static_cast<struct cryptodesc*>(pool_get(&cryptodesc_pool, PR_NONBLOCK));
        if (crd == nullptr) {
            // Releases the descriptors chained so far along with the request.
            crypto_freereq(crp);
            return nullptr;
        }
        libkern::memset(crd, 0, sizeof *crd);
        crd->crd_next = crp->crp_desc;
        crp->crp_desc = crd;
    }
    return crp;
}

void crypto_freereq(struct cryptop* crp) {
    if (crp == nullptr) return;
    // The return queue links through the request itself, so freeing it now would leave cryptoret
    // walking memory that is back in the pool.
    if ((crp->crp_flags & CRYPTO_F_ONRETQ) != 0) panic("crypto_freereq() freeing crp on RETQ\n");
    // Descriptors point at keys and carry IVs: nothing of them stays in
    // the pools.
    while (struct cryptodesc* crd = crp->crp_desc) {
        // The link is read before the wipe erases it. explicit_memset is used because a compiler
        // may drop a plain memset of memory that is about to be released.
        crp->crp_desc = crd->crd_next;
        libkern::explicit_memset(crd, 0, sizeof *crd);
        pool_put(&cryptodesc_pool, crd);
    }
    libkern::explicit_memset(crp, 0, sizeof *crp);
    pool_put(&cryptop_pool, crp);
}

// A return of 0 means the request was accepted, not that it is finished; the result arrives in
// crp_etype with the completion.
int crypto_dispatch(struct cryptop* crp) {
    const uint32_t hid = CRYPTO_SESID2HID(crp->crp_sid);
    mutex_spin_enter(&crypto_q_mtx);
    cryptostats.cs_ops++;
    if ((crp->crp_flags & CRYPTO_F_BATCH) != 0) {
        // Only the batch request that finds the queue empty schedules the soft interrupt, so a
        // burst costs one scheduling; cryptointr goes on until it finds nothing it can submit.
        const bool wasempty = opq(crp_q).empty();
        opq(crp_q).insert_tail(crp);
        mutex_spin_exit(&crypto_q_mtx);
        if (wasempty && crypto_sih != nullptr) softint_schedule(crypto_sih);
        return 0;
    }
    const struct crypto_driver* cap = driver_of(hid);
    if (cap != nullptr && cap->cc_qblocked == 0) {
        mutex_spin_exit(&crypto_q_mtx);
        // Refused without being queued or completed, so the request still belongs to the caller.
        if (crp->crp_callback == nullptr) return EINVAL;
        const int result = crypto_invoke(crp, 0);
        if (result != ERESTART) return result;
        // The caller sees 0 instead of ERESTART, since the request is now queued and will be tried
        // again.
        mutex_spin_enter(&crypto_q_mtx);
        requeue_blocked(crp);
        mutex_spin_exit(&crypto_q_mtx);
        return 0;
    }
    // Picked up when the driver unblocks or the soft interrupt runs.
    opq(crp_q).insert_tail(crp);
    mutex_spin_exit(&crypto_q_mtx);
    return 0;
}

int crypto_kdispatch(struct cryptkop* krp) {
    mutex_spin_enter(&crypto_q_mtx);
    cryptostats.cs_kops++;
    // krp_hid serves only for the blocked test here; crypto_kinvoke makes the real choice of
    // driver.
    const struct crypto_driver* cap = driver_of(krp->krp_hid);
    if (cap != nullptr && cap->cc_kqblocked == 0) {
        mutex_spin_exit(&crypto_q_mtx);
        return crypto_kinvoke(krp);
    }
    kopq(crp_kq).insert_tail(krp);
    mutex_spin_exit(&crypto_q_mtx);
    return 0;
}

// Each round takes at most one request from each input queue and submits it with the lock dropped.
// The walks restart from the head every time, because queues and table may have changed meanwhile.
void cryptointr(void*) {
    mutex_spin_enter(&crypto_q_mtx);
    cryptostats.cs_intrs++;
    for (;;) {
        struct cryptop* submit = nullptr;
        int hint = 0;
        for (struct cryptop* crp : opq(crp_q)) {
            const uint32_t hid = CRYPTO_SESID2HID(crp->crp_sid);
            const struct crypto_driver* cap = driver_of(hid);
            // crypto_invoke will migrate such a request. If an earlier batch request was already
            // chosen, that one goes first, without a hint.
            if (cap == nullptr || cap->cc_process == nullptr) {
                // To be moved to another driver.
                if (submit == nullptr) submit = crp;
                break;
            }
            // A blocked driver's requests are passed over, not waited for, so they do not hold up
            // those of other drivers behind them.
            if (cap->cc_qblocked != 0) continue;
            // The walk got this far only because the chosen request is a batch one. Hint 1 tells
            // its driver that another request for it follows: with two batch requests for driver 1
            // queued, the first goes out with hint 1 and the second, finding nothing behind it,
            // with 0.
            if (submit != nullptr) {
                if (CRYPTO_SESID2HID(submit->crp_sid) == hid) hint = 1;
                break;
            }
            submit = crp;
            if ((crp->crp_flags & CRYPTO_F_BATCH) == 0) break;
        }
        if (submit != nullptr) {
            // Taken off before the lock is released, so that no other processor can submit it too.
            opq(crp_q).remove(submit);
            mutex_spin_exit(&crypto_q_mtx);
            const int result = submit->crp_callback != nullptr ? crypto_invoke(submit, hint) : 0;
            mutex_spin_enter(&crypto_q_mtx);
            if (result == ERESTART) requeue_blocked(submit);
        }
        struct cryptkop* ksubmit = nullptr;
        for (struct cryptkop* krp : kopq(crp_kq)) {
            const struct crypto_driver* cap = driver_of(krp->krp_hid);
            // A request whose driver is missing is still submitted, since crypto_kinvoke may find
            // another one or fail it with ENODEV.
            if (cap == nullptr || cap->cc_kprocess == nullptr || cap->cc_kqblocked == 0) {
                ksubmit = krp;
                break;
            }
        }
        if (ksubmit != nullptr) {
            kopq(crp_kq).remove(ksubmit);
            mutex_spin_exit(&crypto_q_mtx);
            (void)crypto_kinvoke(ksubmit);
            mutex_spin_enter(&crypto_q_mtx);
        }
        // Ends only when a full round found nothing to submit; what is left belongs to blocked
        // drivers, and crypto_unblock schedules the next run.
        if (submit == nullptr && ksubmit == nullptr) break;
    }
    mutex_spin_exit(&crypto_q_mtx);
}

// Called once per request, by the driver or by the error paths here, without crypto_ret_q_mtx
// held. crp_etype must be set beforehand.
void crypto_done(struct cryptop* crp) {
    mutex_spin_enter(&crypto_ret_q_mtx);
    if (crp->crp_etype != 0) cryptostats.cs_errs++;
    crp->crp_flags |= CRYPTO_F_DONE;
    // The callback runs in the context of whoever called crypto_done, possibly an interrupt. The
    // lock is dropped first, and crp is not touched afterwards because the callback may free it.
    if ((crp->crp_flags & CRYPTO_F_CBIMM) != 0) {
        mutex_spin_exit(&crypto_ret_q_mtx);
        (void)(*crp->crp_callback)(crp);
        return;
    }
    // The device's ioctl thread is still in crypto_dispatch and finds
    // the request done on return.
    if ((crp->crp_flags & CRYPTO_F_USER) == 0) {
        const bool wasempty = opq(crp_ret_q).empty();
        crp->crp_flags |= CRYPTO_F_ONRETQ;
        opq(crp_ret_q).insert_tail(crp);
        // One signal is enough for a run of requests, because cryptoret empties both queues before
        // it sleeps again.
        if (wasempty) cv_signal(&cryptoret_cv);
    }
    mutex_spin_exit(&crypto_ret_q_mtx);
}

// The same path for key requests, except that there is no exception for CRYPTO_F_USER: without
// CRYPTO_F_CBIMM they all go through cryptoret.
void crypto_kdone(struct cryptkop* krp) {
    mutex_spin_enter(&crypto_ret_q_mtx);
    if (krp->krp_status != 0) cryptostats.cs_kerrs++;
    krp->krp_flags |= CRYPTO_F_DONE;
    if ((krp->krp_flags & CRYPTO_F_CBIMM) != 0) {
        mutex_spin_exit(&crypto_ret_q_mtx);
        (void)(*krp->krp_callback)(krp);
        return;
    }
    const bool wasempty = kopq(crp_ret_kq).empty();
    krp->krp_flags |= CRYPTO_F_ONRETQ;
    kopq(crp_ret_kq).insert_tail(krp);
    if (wasempty) cv_signal(&cryptoret_cv);
    mutex_spin_exit(&crypto_ret_q_mtx);
}

void cryptoret(void*) {
    mutex_spin_enter(&crypto_ret_q_mtx);
    for (;;) {
        struct cryptop* crp = opq(crp_ret_q).remove_head();
        // Cleared before the callback runs, since a callback that frees its request would
        // otherwise hit the panic in crypto_freereq.
        if (crp != nullptr) crp->crp_flags &= ~CRYPTO_F_ONRETQ;
        struct cryptkop* krp = kopq(crp_ret_kq).remove_head();
        if (krp != nullptr) krp->krp_flags &= ~CRYPTO_F_ONRETQ;
        if (crp == nullptr && krp == nullptr) {
            // Counts the times the thread found nothing to do, not the requests returned.
            cryptostats.cs_rets++;
            // cv_wait gives up the mutex while asleep and holds it again on return, and the loop
            // then looks at both queues anew, so a wakeup without work does no harm.
            cv_wait(&cryptoret_cv, &crypto_ret_q_mtx);
            continue;
        }
        mutex_spin_exit(&crypto_ret_q_mtx);
        if (crp != nullptr) (void)(*crp->crp_callback)(crp);
        if (krp != nullptr) (void)(*krp->krp_callback)(krp);
        mutex_spin_enter(&crypto_ret_q_mtx);
    }
}

// Takes no lock itself, so the caller must hold crypto_ret_q_mtx. A return of 1 means cryptoret
// will not run the callback for this queueing; 0 means the request was not on the queue, for
// instance because cryptoret had already taken it.
int crypto_ret_q_remove(struct cryptop* crp) {
    opq q(crp_ret_q);
    for (struct cryptop* c = q.last(); c != nullptr; c = q.prev(c)) {
        if (c != crp) continue;
        q.remove(c);
        c->crp_flags &= ~CRYPTO_F_ONRETQ;
        return 1;
    }
    return 0;
}

int crypto_ret_kq_remove(struct cryptkop* krp) {
    kopq q(crp_ret_kq);
    for (struct cryptkop* k = q.last(); k != nullptr; k = q.prev(k)) {
        if (k != krp) continue;
        q.remove(k);
        k->krp_flags &= ~CRYPTO_F_ONRETQ;
        return 1;
    }
    return 0;
}

// Combines the key operations of the usable drivers into a mask in which operation n is the bit 1
// << n. The mask is 0 when crypto_userasymcrypto is off, and the call itself does not fail.
int crypto_getfeat(int* featp) {
    mutex_enter(&crypto_mtx);
    int feat = 0;
    if (crypto_userasymcrypto != 0) {
        for (int hid = 0; hid < crypto_drivers_num && crypto_drivers != nullptr; hid++) {
            const struct crypto_driver* cap = &crypto_drivers[hid];
            if (cap->cc_kprocess == nullptr) continue;
            // The same test as in crypto_kinvoke, so that operations which it would refuse to a
            // software driver are not advertised on that driver's account.
            if ((cap->cc_flags & CRYPTOCAP_F_SOFTWARE) != 0 && crypto_devallowsoft == 0) continue;
            for (int kalg = 0; kalg < CRK_ALGORITHM_MAX; kalg++)
                if ((cap->cc_kalg[kalg] & CRYPTO_ALG_FLAG_SUPPORTED) != 0) feat |= 1 << kalg;
        }
    }
    mutex_exit(&crypto_mtx);
    *featp = feat;
    return 0;
}

#if defined(KERNEL_TEST_HOOKS)
// Puts the counters, switches, queues and table back to their starting values and rearms the once
// control, so that the next crypto_get_driverid runs crypto_init again. Queued requests are
// forgotten, not completed.
void crypto_test_reset(void) {
    if (crypto_drivers != nullptr)
        kmem_free(crypto_drivers, static_cast<size_t>(crypto_drivers_num) * sizeof(struct crypto_driver));
    crypto_drivers = nullptr;
    crypto_drivers_num = 0;
    reset_queues();
    cryptostats = {};
    crypto_sih = nullptr;
    cryptothread = nullptr;
    crypto_usercrypto = crypto_userasymcrypto = crypto_devallowsoft = 1;
    crypto_init_once = {ONCE_VIRGIN, 0};
}
#endif

}  // extern "C"

// The nodes point straight at the integers, so a write takes effect at the next test of the
// switch, and sessions already open are not revisited.
SYSCTL_SETUP(sysctl_opencrypto_setup, "kern.usercrypto, kern.userasymcrypto, kern.cryptodevallowsoft") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "usercrypto", "Enable/disable user-mode access to crypto support", nullptr, 0,
                         &crypto_usercrypto, sizeof crypto_usercrypto, 1, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "userasymcrypto", "Enable/disable user-mode access to asymmetric crypto support",
                         nullptr, 0, &crypto_userasymcrypto, sizeof crypto_userasymcrypto, 1, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "cryptodevallowsoft", "Enable/disable use of software asymmetric crypto support",
                         nullptr, 0, &crypto_devallowsoft, sizeof crypto_devallowsoft, 1, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
}

// Loading and unloading do no work here: the framework comes up with the first
// crypto_get_driverid.
extern "C" int opencrypto_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI:
        return 0;
    default:
        return ENOTTY;
    }
}

const modinfo_t modinfo_opencrypto = {MODULE_API_VERSION, MODULE_CLASS_MISC, opencrypto_modcmd, "opencrypto",
                                      nullptr};
