// Credentials, authorization scopes and listeners, and the rule that
// combines the listeners' answers.
//
// Listener lists change under kauth_lock (writer); requests walk them with
// no lock.  A removed listener may still be running in a request that
// found it before the unlink, so removal waits for the walks that could
// have seen it: walks count themselves in one of two epoch slots, and
// kauth_unlisten_scope flips the epoch after unlinking and waits for the
// old slot to drain before freeing.

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "sys/proc.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

// The record.  The reference count has the first 64 bytes to itself, so
// that taking and dropping references does not share a cache line with the
// identity fields every request reads.
struct kauth_cred {
    // The count must be 1 before any setter, clone or group change may write the identity fields;
    // assert_private enforces that. Once a credential is shared it is treated as read-only, and
    // callers get a private one through kauth_cred_copy or kauth_cred_dup.
    volatile u_int cr_refcnt;
    // With a 4-byte u_int this is 60 bytes, which puts cr_uid at offset 64; the assertion below
    // the struct fails the build if that shifts.
    uint8_t cr_pad[64 - sizeof(u_int)];
    uid_t cr_uid;
    uid_t cr_euid;
    uid_t cr_svuid;
    gid_t cr_gid;
    gid_t cr_egid;
    gid_t cr_svgid;
    // Only the first cr_ngroups entries of cr_groups count as groups. kauth_cred_alloc sets this
    // to 0 and does not clear the array, so entries past the count must not be read as groups.
    u_int cr_ngroups;
    gid_t cr_groups[KAUTH_NGROUPS];
    // Per-credential data: an array of slots (kmem) and its length.
    void* cr_specdata[2];
};
static_assert(offsetof(struct kauth_cred, cr_uid) == 64);
// The total size is checked on 32-bit builds only, since the two pointers at the end make the
// record larger elsewhere.
static_assert(sizeof(void*) != 4 || sizeof(struct kauth_cred) == KAUTH_CRED_SIZE);
// Pins the layout of struct uucred, so a change to its declaration fails here rather than shifting
// its fields unnoticed.
static_assert(sizeof(struct uucred) == 80 && offsetof(struct uucred, cr_uid) == 4 &&
              offsetof(struct uucred, cr_gid) == 8 && offsetof(struct uucred, cr_ngroups) == 12 &&
              offsetof(struct uucred, cr_groups) == 16);

// One callback on one scope's list. A removed listener keeps its next pointer until it is freed,
// so a walk standing on it can still go on to the rest of the list.
struct kauth_listener {
    kauth_scope_callback_t func;
    struct kauth_scope* scope;
    u_int refcnt;  // always 0: kept for the record's shape
    struct kauth_listener* next;
};

// The cookie belongs to the scope, so each listener on it gets the same one. lastp holds the
// address of the pointer that ends the list: &first while the list is empty, otherwise
// &last->next, which lets an append work without a walk.
struct kauth_scope {
    const char* id;
    void* cookie;
    struct kauth_listener* first;
    struct kauth_listener** lastp;
    struct kauth_scope* next;
};

// ks_index picks the slot in each credential's data array. ks_name is the caller's pointer, not a
// copy.
struct kauth_key {
    const char* ks_name;
    u_int ks_index;
};

namespace {

// Bounds both key_used and the length of a credential's slot array, so each index handed out fits
// in an allocated array.
constexpr u_int kMaxKeys = 8;

krwlock_t kauth_lock;
bool kauth_ready;
pool_cache_t kauth_cred_cache;

// The scope list in registration order (kauth_lock).
struct kauth_scope* scope_first;
// Same tail scheme as lastp in a scope: it points at scope_first while no scope is registered.
struct kauth_scope** scope_lastp = &scope_first;

// The built-in scope pointers are null until kauth_init fills them; combine answers KA_DEFER for a
// null scope.
kauth_scope_t kauth_builtin_scope_cred;
kauth_scope_t kauth_builtin_scope_generic;
kauth_scope_t kauth_builtin_scope_system;
kauth_scope_t kauth_builtin_scope_process;
kauth_scope_t kauth_builtin_scope_network;
kauth_scope_t kauth_builtin_scope_machdep;
kauth_scope_t kauth_builtin_scope_device;
kauth_scope_t kauth_builtin_scope_vnode;

// Credential data keys in use (kauth_lock).
bool key_used[kMaxKeys];

// The walks in progress, by epoch parity (see the head of the file).
volatile u_int walk_epoch;
volatile u_int walkers[2];

// Counts the caller into the slot of the current epoch parity and returns that slot for walk_exit.
// The epoch is read again after the increment: if a removal flipped it in between, the drain may
// already have seen the slot empty, so the count is taken back and the other slot tried.
u_int walk_enter() {
    for (;;) {
        const u_int e = walk_epoch & 1;
        atomic_inc_uint(&walkers[e]);
        // The increment must be visible before the epoch is read again. Together with the barrier
        // in walk_drain, either the walk sees the flip or the drain sees the walk.
        membar_sync();
        if ((walk_epoch & 1) == e) return e;
        atomic_dec_uint(&walkers[e]);
    }
}

void walk_exit(u_int e) {
    // Keeps the walk's reads of listeners ahead of the decrement; otherwise a drain could see zero
    // and let a listener be freed while it is still being read.
    membar_sync();
    atomic_dec_uint(&walkers[e]);
}

// Waits until no walk that began before now is still running.  Called
// with kauth_lock held as writer, which keeps removals one at a time.
void walk_drain() {
    // With walk_epoch at 4, old is slot 0. The increment to 5 sends new walks to slot 1, so slot 0
    // can only empty out and a steady stream of requests cannot hold up the wait. New walks cannot
    // meet the removed entry, because callers unlink it first.
    const u_int old = walk_epoch & 1;
    atomic_inc_uint(&walk_epoch);
    membar_sync();
    while (walkers[old] != 0) (void)kpause("kauthrm", false, 1, nullptr);
}

// These two values are markers, not records, and must not be dereferenced. Authorization lets them
// pass without asking a listener, and hold and free assert against them.
bool reserved(kauth_cred_t cred) { return cred == KAUTH_CRED_NONE || cred == KAUTH_CRED_INTERNAL; }

// Compares ids by content, not by pointer. Callers hold kauth_lock.
kauth_scope_t scope_lookup(const char* id) {
    for (struct kauth_scope* s = scope_first; s != nullptr; s = s->next)
        if (strcmp(s->id, id) == 0) return s;
    return nullptr;
}

// Every listener is asked, none can stop the walk; a deny anywhere wins.
int combine(kauth_scope_t scope, kauth_cred_t cred, kauth_action_t action, void* a0, void* a1, void* a2,
            void* a3) {
    // Covers requests and notifications made before kauth_init has registered the scope.
    if (scope == nullptr) return KA_DEFER;
    bool allow = false, deny = false;
    // From here to walk_exit no listener on the list can be freed. A callback must not remove a
    // listener or scope itself: walk_drain would wait for the very walk that the callback is
    // running in.
    const u_int e = walk_enter();
    for (struct kauth_listener* li = scope->first; li != nullptr; li = li->next) {
        const int r = li->func(cred, action, scope->cookie, a0, a1, a2, a3);
        if (r == KA_DENY)
            deny = true;
        else if (r == KA_ALLOW)
            allow = true;
    }
    walk_exit(e);
    // Answers of allow, defer, deny give KA_DENY, and allow, defer give KA_ALLOW. The order in
    // which listeners registered does not affect the result.
    return deny ? KA_DENY : allow ? KA_ALLOW : KA_DEFER;
}

// Tells the credential scope's listeners about an event in a credential's life. Their answers are
// dropped, so a listener cannot veto it.
void notify(kauth_cred_t cred, kauth_action_t action, void* a0, void* a1) {
    (void)combine(kauth_builtin_scope_cred, cred, action, a0, a1, nullptr, nullptr);
}

// Carries an integer by value in a pointer-sized listener argument; the listener must convert it
// back and not dereference it.
void* word(intptr_t v) { return reinterpret_cast<void*>(v); }

// Frees the slot array but not what the slots point to; that data belongs to whoever stored it.
// The length is kept beside the array because kmem_free needs the size. Harmless when no array was
// ever made.
void specdata_teardown(kauth_cred_t cred) {
    void** slots = static_cast<void**>(cred->cr_specdata[0]);
    const size_t n = reinterpret_cast<uintptr_t>(cred->cr_specdata[1]);
    if (slots != nullptr) kmem_free(slots, n * sizeof(void*));
    cred->cr_specdata[0] = cred->cr_specdata[1] = nullptr;
}

// Writing to a shared credential would change the identity of each of its holders at once, so this
// panics rather than returning an error.
void assert_private(kauth_cred_t cred, const char* fn) {
    if (cred->cr_refcnt != 1) panic("%s: credential %p has %u references", fn, cred, cred->cr_refcnt);
}

// Copies the six ids only. Groups, reference count and per-credential data stay as they are in the
// target, which kauth_proc_setgroups relies on.
void copy_ids(kauth_cred_t from, kauth_cred_t to) {
    to->cr_uid = from->cr_uid;
    to->cr_euid = from->cr_euid;
    to->cr_svuid = from->cr_svuid;
    to->cr_gid = from->cr_gid;
    to->cr_egid = from->cr_egid;
    to->cr_svgid = from->cr_svgid;
}

}  // namespace

extern "C" {

// ---- Credentials.

kauth_cred_t kauth_cred_alloc(void) {
    // The cache is made in kauth_init before kauth_ready is set, so this also guards the use of
    // kauth_cred_cache.
    KASSERT(kauth_ready);
    auto* cred = static_cast<kauth_cred_t>(pool_cache_get(kauth_cred_cache, PR_SLEEPOK));
    cred->cr_refcnt = 1;
    cred->cr_uid = cred->cr_euid = cred->cr_svuid = 0;
    cred->cr_gid = cred->cr_egid = cred->cr_svgid = 0;
    cred->cr_ngroups = 0;
    cred->cr_specdata[0] = cred->cr_specdata[1] = nullptr;
    // The record is complete by now, with one reference, so a listener may already attach data to
    // it with kauth_cred_setdata.
    notify(cred, KAUTH_CRED_INIT, nullptr, nullptr);
    return cred;
}

void kauth_cred_hold(kauth_cred_t cred) {
    KASSERT(!reserved(cred) && cred != nullptr);
    KASSERT(cred->cr_refcnt > 0);
    atomic_inc_uint(&cred->cr_refcnt);
}

void kauth_cred_free(kauth_cred_t cred) {
    KASSERT(!reserved(cred) && cred != nullptr);
    KASSERT(cred->cr_refcnt > 0);
    // Only the caller that takes the count to 0 goes on, so the teardown runs once even when
    // several references are dropped together.
    if (atomic_dec_uint_nv(&cred->cr_refcnt) != 0) return;
    // Listeners are told before the slot array goes, so they can still fetch their data with
    // kauth_cred_getdata and release it. They cannot revive the credential: the count is 0, and
    // kauth_cred_hold asserts that it is above that.
    notify(cred, KAUTH_CRED_FREE, nullptr, nullptr);
    specdata_teardown(cred);
    pool_cache_put(kauth_cred_cache, cred);
}

u_int kauth_cred_getrefcnt(kauth_cred_t cred) { return cred->cr_refcnt; }

// Overwrites the ids and groups of a credential that the caller alone holds. Slot data is not
// copied; the notification comes last, so listeners see both finished records and can carry their
// own data over.
void kauth_cred_clone(kauth_cred_t from, kauth_cred_t to) {
    assert_private(to, "kauth_cred_clone");
    copy_ids(from, to);
    to->cr_ngroups = from->cr_ngroups;
    memcpy(to->cr_groups, from->cr_groups, sizeof to->cr_groups);
    notify(from, KAUTH_CRED_COPY, to, nullptr);
}

kauth_cred_t kauth_cred_dup(kauth_cred_t cred) {
    kauth_cred_t n = kauth_cred_alloc();
    kauth_cred_clone(cred, n);
    return n;
}

// Makes a credential writable and uses up the caller's reference when it is shared. With a count
// of 1 the same pointer comes back; with 3 the caller gets a new record with count 1 and the old
// one drops to 2. Callers must go on with the returned pointer.
kauth_cred_t kauth_cred_copy(kauth_cred_t cred) {
    if (cred->cr_refcnt == 1) return cred;
    kauth_cred_t n = kauth_cred_dup(cred);
    // Dropped only after the copy, because the caller's reference is what keeps the source alive
    // while it is read.
    kauth_cred_free(cred);
    return n;
}

kauth_cred_t kauth_cred_get(void) { return curlwp->l_cred; }

uid_t kauth_cred_getuid(kauth_cred_t cred) { return cred->cr_uid; }
uid_t kauth_cred_geteuid(kauth_cred_t cred) { return cred->cr_euid; }
uid_t kauth_cred_getsvuid(kauth_cred_t cred) { return cred->cr_svuid; }
gid_t kauth_cred_getgid(kauth_cred_t cred) { return cred->cr_gid; }
gid_t kauth_cred_getegid(kauth_cred_t cred) { return cred->cr_egid; }
gid_t kauth_cred_getsvgid(kauth_cred_t cred) { return cred->cr_svgid; }

void kauth_cred_setuid(kauth_cred_t cred, uid_t uid) {
    assert_private(cred, "kauth_cred_setuid");
    cred->cr_uid = uid;
}
void kauth_cred_seteuid(kauth_cred_t cred, uid_t uid) {
    assert_private(cred, "kauth_cred_seteuid");
    cred->cr_euid = uid;
}
void kauth_cred_setsvuid(kauth_cred_t cred, uid_t uid) {
    assert_private(cred, "kauth_cred_setsvuid");
    cred->cr_svuid = uid;
}
void kauth_cred_setgid(kauth_cred_t cred, gid_t gid) {
    assert_private(cred, "kauth_cred_setgid");
    cred->cr_gid = gid;
}
void kauth_cred_setegid(kauth_cred_t cred, gid_t gid) {
    assert_private(cred, "kauth_cred_setegid");
    cred->cr_egid = gid;
}
void kauth_cred_setsvgid(kauth_cred_t cred, gid_t gid) {
    assert_private(cred, "kauth_cred_setsvgid");
    cred->cr_svgid = gid;
}

u_int kauth_cred_ngroups(kauth_cred_t cred) { return cred->cr_ngroups; }
gid_t kauth_cred_group(kauth_cred_t cred, u_int idx) { return cred->cr_groups[idx]; }

// Replaces the whole group list. Too long a list is refused before anything changes, but a failed
// copyin leaves the credential with no groups rather than the old ones. The uid argument is
// ignored.
int kauth_cred_setgroups(kauth_cred_t cred, const gid_t* groups, size_t ngroups, uid_t, enum uio_seg seg) {
    assert_private(cred, "kauth_cred_setgroups");
    if (ngroups > KAUTH_NGROUPS) return EINVAL;
    int error = 0;
    if (seg == UIO_SYSSPACE) {
        if (ngroups != 0) memcpy(cred->cr_groups, groups, ngroups * sizeof(gid_t));
    } else {
        error = copyin(groups, cred->cr_groups, ngroups * sizeof(gid_t));
    }
    if (error != 0) ngroups = 0;  // nothing half-copied may count as a group
    // Slots past the new count are filled with 0xff bytes, so nothing from a longer earlier list
    // or a partial copy remains.
    memset(cred->cr_groups + ngroups, 0xff, (KAUTH_NGROUPS - ngroups) * sizeof(gid_t));
    cred->cr_ngroups = static_cast<u_int>(ngroups);
    return error;
}

int kauth_cred_getgroups(kauth_cred_t cred, gid_t* groups, size_t ngroups, enum uio_seg seg) {
    // Asking for fewer groups than are held gives the first ngroups of them; asking for more is an
    // error, not a short answer.
    if (ngroups > cred->cr_ngroups) return EINVAL;
    if (seg == UIO_USERSPACE) return copyout(cred->cr_groups, groups, ngroups * sizeof(gid_t));
    if (ngroups != 0) memcpy(groups, cred->cr_groups, ngroups * sizeof(gid_t));
    return 0;
}

// Searches the group list only; the effective gid is not considered, so callers that care about it
// must compare it themselves. The answer is in *resultp, and the return value is 0 either way.
int kauth_cred_ismember_gid(kauth_cred_t cred, gid_t gid, int* resultp) {
    *resultp = 0;
    for (u_int i = 0; i < cred->cr_ngroups; i++)
        if (cred->cr_groups[i] == gid) {
            *resultp = 1;
            break;
        }
    return 0;
}

// True if either one's real or effective uid equals either of the other's. Real 100, effective 0
// matches real 0, effective 100. Saved uids are not looked at.
int kauth_cred_uidmatch(kauth_cred_t a, kauth_cred_t b) {
    return a->cr_uid == b->cr_uid || a->cr_uid == b->cr_euid || a->cr_euid == b->cr_uid ||
           a->cr_euid == b->cr_euid;
}

void kauth_uucred_to_cred(kauth_cred_t cred, const struct uucred* uc) {
    // Set first because kauth_cred_setgroups panics unless the count is 1. The target must
    // therefore not be shared.
    cred->cr_refcnt = 1;
    cred->cr_uid = cred->cr_euid = cred->cr_svuid = uc->cr_uid;
    cred->cr_gid = cred->cr_egid = cred->cr_svgid = uc->cr_gid;
    // A count read as unsigned at or above the limit (negative ones
    // included) means a full list.
    const u_int n = static_cast<u_int>(static_cast<int>(uc->cr_ngroups));
    const size_t count = n < KAUTH_NGROUPS ? n : KAUTH_NGROUPS;
    (void)kauth_cred_setgroups(cred, uc->cr_groups, count, UINT32_MAX, UIO_SYSSPACE);
}

// The smaller record has room for one uid and one gid and gets the effective ones; real and saved
// ids are lost on this path.
void kauth_cred_to_uucred(struct uucred* uc, kauth_cred_t cred) {
    uc->cr_uid = cred->cr_euid;
    uc->cr_gid = cred->cr_egid;
    const u_int n = cred->cr_ngroups < KAUTH_NGROUPS ? cred->cr_ngroups : KAUTH_NGROUPS;
    uc->cr_ngroups = static_cast<int16_t>(n);
    memcpy(uc->cr_groups, cred->cr_groups, n * sizeof(gid_t));
}

// Returns 0 for a match and 1 for a difference. Effective ids and group counts must agree, but
// group order does not matter: 5, 20 matches 20, 5.
int kauth_cred_uucmp(kauth_cred_t cred, const struct uucred* uc) {
    if (cred->cr_euid != uc->cr_uid || cred->cr_egid != uc->cr_gid ||
        static_cast<int>(cred->cr_ngroups) != uc->cr_ngroups)
        return 1;
    for (int i = 0; i < uc->cr_ngroups; i++) {
        int member = 0;
        (void)kauth_cred_ismember_gid(cred, uc->cr_groups[i], &member);
        if (!member) return 1;
    }
    return 0;
}

// Both records go to user space: every word is written, the group slots
// past the ones in use as zeros.
void kauth_cred_toucred(kauth_cred_t cred, struct ki_ucred* uc) {
    memset(uc, 0, sizeof *uc);
    uc->cr_ref = cred->cr_refcnt;
    uc->cr_uid = cred->cr_euid;
    uc->cr_gid = cred->cr_egid;
    const u_int n = cred->cr_ngroups < KAUTH_NGROUPS ? cred->cr_ngroups : KAUTH_NGROUPS;
    uc->cr_ngroups = n;
    memcpy(uc->cr_groups, cred->cr_groups, n * sizeof(gid_t));
}

// Gives the real and saved ids; the effective ones come from kauth_cred_toucred.
void kauth_cred_topcred(kauth_cred_t cred, struct ki_pcred* pc) {
    memset(pc, 0, sizeof *pc);
    pc->p_pad = nullptr;
    pc->p_ruid = cred->cr_uid;
    pc->p_svuid = cred->cr_svuid;
    pc->p_rgid = cred->cr_gid;
    pc->p_svgid = cred->cr_svgid;
    pc->p_refcnt = cred->cr_refcnt;
}

int kauth_register_key(const char* name, kauth_key_t* keyp) {
    // Allocated before the lock is taken, so a sleep for memory does not hold up other users of
    // kauth_lock.
    auto* k = static_cast<kauth_key_t>(kmem_alloc(sizeof(struct kauth_key), KM_SLEEPOK));
    rw_enter(&kauth_lock, RW_WRITER);
    u_int i = 0;
    while (i < kMaxKeys && key_used[i]) i++;
    // The lowest free index is used; with all 8 taken, registration fails with ENOMEM.
    if (i == kMaxKeys) {
        rw_exit(&kauth_lock);
        kmem_free(k, sizeof(struct kauth_key));
        return ENOMEM;
    }
    key_used[i] = true;
    rw_exit(&kauth_lock);
    k->ks_name = name;
    k->ks_index = i;
    *keyp = k;
    return 0;
}

int kauth_deregister_key(kauth_key_t key) {
    rw_enter(&kauth_lock, RW_WRITER);
    key_used[key->ks_index] = false;
    rw_exit(&kauth_lock);
    kmem_free(key, sizeof(struct kauth_key));
    return 0;
}

void* kauth_cred_getdata(kauth_cred_t cred, kauth_key_t key) {
    void** slots = static_cast<void**>(cred->cr_specdata[0]);
    const size_t n = reinterpret_cast<uintptr_t>(cred->cr_specdata[1]);
    // The length is 0 until the first kauth_cred_setdata, so a credential without an array yields
    // null instead of reading through a null pointer.
    return key->ks_index < n ? slots[key->ks_index] : nullptr;
}

void kauth_cred_setdata(kauth_cred_t cred, kauth_key_t key, void* data) {
    const size_t n = reinterpret_cast<uintptr_t>(cred->cr_specdata[1]);
    // The array is made on first use and at full size. Storing under index 2 in a fresh credential
    // finds n = 0, allocates 8 zeroed slots and fills slot 2; a later store under index 5 finds 5
    // < 8 and writes in place.
    if (key->ks_index >= n) {
        auto** slots = static_cast<void**>(kmem_zalloc(kMaxKeys * sizeof(void*), KM_SLEEPOK));
        if (n != 0) memcpy(slots, cred->cr_specdata[0], n * sizeof(void*));
        specdata_teardown(cred);
        cred->cr_specdata[0] = slots;
        cred->cr_specdata[1] = reinterpret_cast<void*>(static_cast<uintptr_t>(kMaxKeys));
    }
    static_cast<void**>(cred->cr_specdata[0])[key->ks_index] = data;
}

// ---- Process side.

void kauth_proc_fork(struct proc* parent, struct proc* child) {
    // The parent's p_lock keeps p_cred from being replaced, and perhaps freed, between reading the
    // pointer and taking the reference.
    mutex_enter(parent->p_lock);
    kauth_cred_hold(parent->p_cred);
    child->p_cred = parent->p_cred;
    mutex_exit(parent->p_lock);
    // Sent after the lock is dropped, so listeners do not run with the parent's p_lock held.
    notify(child->p_cred, KAUTH_CRED_FORK, parent, child);
}

void kauth_proc_chroot(kauth_cred_t cred, struct cwdinfo* cwdi) { notify(cred, KAUTH_CRED_CHROOT, cwdi, nullptr); }

// ncred arrives with the new groups and one reference, and gets the process's current ids here.
// The old credential is read only after proc_crmod_enter, and both ways out pass through
// proc_crmod_leave: old credential first on refusal, new one first on success.
int kauth_proc_setgroups(struct lwp* l, kauth_cred_t ncred) {
    struct proc* p = l->l_proc;
    proc_crmod_enter();
    kauth_cred_t cred = p->p_cred;
    assert_private(ncred, "kauth_proc_setgroups");
    copy_ids(cred, ncred);  // the groups are already the new ones
    notify(cred, KAUTH_CRED_COPY, ncred, nullptr);
    if (kauth_authorize_process(l->l_cred, KAUTH_PROCESS_SETID, p, nullptr, nullptr, nullptr) != 0) {
        proc_crmod_leave(cred, ncred, false);
        return EPERM;
    }
    proc_crmod_leave(ncred, cred, true);
    return 0;
}

// The LWP's cached credential follows its process's after a change.
void lwp_update_creds(struct lwp* l) {
    struct proc* p = l->l_proc;
    mutex_enter(p->p_lock);
    kauth_cred_t ocred = l->l_cred;
    l->l_cred = p->p_cred;
    kauth_cred_hold(l->l_cred);
    l->l_prflag &= ~LPR_CRMOD;
    mutex_exit(p->p_lock);
    // Freed after the lock is released, since dropping the last reference runs the credential
    // scope's listeners.
    if (ocred != nullptr) kauth_cred_free(ocred);
}

// ---- Scopes and listeners.

kauth_scope_t kauth_register_scope(const char* id, kauth_scope_callback_t cb, void* cookie) {
    if (id == nullptr) return nullptr;
    auto* scope = static_cast<kauth_scope_t>(kmem_alloc(sizeof(struct kauth_scope), KM_SLEEPOK));
    struct kauth_listener* li = nullptr;
    if (cb != nullptr) li = static_cast<struct kauth_listener*>(kmem_alloc(sizeof *li, KM_SLEEPOK));
    rw_enter(&kauth_lock, RW_WRITER);
    // Ids are unique: a second registration under the same id gives back both allocations and
    // returns null. The id string is kept by pointer, so it must outlive the scope.
    if (scope_lookup(id) != nullptr) {
        rw_exit(&kauth_lock);
        kmem_free(scope, sizeof *scope);
        if (li != nullptr) kmem_free(li, sizeof *li);
        return nullptr;
    }
    scope->id = id;
    scope->cookie = cookie;
    scope->first = nullptr;
    scope->lastp = &scope->first;
    scope->next = nullptr;
    if (li != nullptr) {
        li->func = cb;
        li->scope = scope;
        li->refcnt = 0;
        li->next = nullptr;
        scope->first = li;
        scope->lastp = &li->next;
    }
    *scope_lastp = scope;
    scope_lastp = &scope->next;
    rw_exit(&kauth_lock);
    return scope;
}

void kauth_deregister_scope(kauth_scope_t scope) {
    if (scope == nullptr) return;
    rw_enter(&kauth_lock, RW_WRITER);
    struct kauth_scope** pp = &scope_first;
    while (*pp != nullptr && *pp != scope) pp = &(*pp)->next;
    // After the search, pp is the address of the pointer that leads to the scope; a null there
    // means that it is not on the list.
    if (*pp == nullptr) panic("kauth_deregister_scope: scope %p is not registered", scope);
    *pp = scope->next;
    // Removing the last scope moves the tail back. With A then B, removing B leaves pp at
    // &A->next, and the next registration is linked there.
    if (scope_lastp == &scope->next) scope_lastp = pp;
    walk_drain();
    rw_exit(&kauth_lock);
    kmem_free(scope, sizeof *scope);
}

kauth_listener_t kauth_listen_scope(const char* id, kauth_scope_callback_t cb, void* cookie) {
    (void)cookie;
    // Does not wait for memory, so callers must be ready for null, which is also the answer when
    // no registered scope has this id.
    auto* li = static_cast<struct kauth_listener*>(kmem_alloc(sizeof(struct kauth_listener), KM_NONBLOCK));
    if (li == nullptr) return nullptr;
    li->func = cb;
    li->refcnt = 0;
    li->next = nullptr;
    rw_enter(&kauth_lock, RW_WRITER);
    kauth_scope_t scope = kauth_ready ? scope_lookup(id) : nullptr;
    if (scope == nullptr) {
        rw_exit(&kauth_lock);
        kmem_free(li, sizeof *li);
        return nullptr;
    }
    li->scope = scope;
    // Fully built before a walk can reach it.
    membar_producer();
    *scope->lastp = li;
    scope->lastp = &li->next;
    rw_exit(&kauth_lock);
    return li;
}

// May sleep until walks already under way finish. Once it returns, the callback is no longer
// running and will not be called again through this listener, so its owner may release what the
// callback uses.
void kauth_unlisten_scope(kauth_listener_t li) {
    if (li == nullptr) return;
    rw_enter(&kauth_lock, RW_WRITER);
    kauth_scope_t scope = li->scope;
    struct kauth_listener** pp = &scope->first;
    while (*pp != nullptr && *pp != li) pp = &(*pp)->next;
    if (*pp == nullptr) panic("kauth_unlisten_scope: listener %p is not on scope %s", li, scope->id);
    *pp = li->next;
    // When the last listener goes, the tail must move back to pp, or the next append would write
    // into freed memory.
    if (scope->lastp == &li->next) scope->lastp = pp;
    walk_drain();
    rw_exit(&kauth_lock);
    kmem_free(li, sizeof *li);
}

// ---- Requests.

int kauth_authorize_action(kauth_scope_t scope, kauth_cred_t cred, kauth_action_t action, void* a0, void* a1,
                           void* a2, void* a3) {
    // Checked before any listener runs, so callbacks are not handed one of the marker values
    // through this path.
    if (reserved(cred)) return 0;
    switch (combine(scope, cred, action, a0, a1, a2, a3)) {
        case KA_DENY:
            return EPERM;
        case KA_ALLOW:
            return 0;
        default:
            // Nobody answered: with a model present that is a refusal.
            return secmodel_nsecmodels() != 0 ? EPERM : 0;
    }
}

int kauth_authorize_generic(kauth_cred_t cred, kauth_action_t action, void* a0) {
    return kauth_authorize_action(kauth_builtin_scope_generic, cred, action, a0, nullptr, nullptr, nullptr);
}

// The request number travels as the first listener argument, and a1 to a3 follow it unchanged.
int kauth_authorize_system(kauth_cred_t cred, kauth_action_t action, int req, void* a1, void* a2, void* a3) {
    return kauth_authorize_action(kauth_builtin_scope_system, cred, action, word(req), a1, a2, a3);
}

int kauth_authorize_process(kauth_cred_t cred, kauth_action_t action, struct proc* p, void* a1, void* a2,
                            void* a3) {
    return kauth_authorize_action(kauth_builtin_scope_process, cred, action, p, a1, a2, a3);
}

int kauth_authorize_network(kauth_cred_t cred, kauth_action_t action, int req, void* a1, void* a2, void* a3) {
    return kauth_authorize_action(kauth_builtin_scope_network, cred, action, word(req), a1, a2, a3);
}

int kauth_authorize_machdep(kauth_cred_t cred, kauth_action_t action, void* a0, void* a1, void* a2, void* a3) {
    return kauth_authorize_action(kauth_builtin_scope_machdep, cred, action, a0, a1, a2, a3);
}

int kauth_authorize_device(kauth_cred_t cred, kauth_action_t action, void* a0, void* a1, void* a2, void* a3) {
    return kauth_authorize_action(kauth_builtin_scope_device, cred, action, a0, a1, a2, a3);
}

int kauth_authorize_device_tty(kauth_cred_t cred, kauth_action_t action, struct tty* tty) {
    return kauth_authorize_device(cred, action, tty, nullptr, nullptr, nullptr);
}

int kauth_authorize_device_spec(kauth_cred_t cred, int req, struct vnode* vp) {
    return kauth_authorize_device(cred, KAUTH_DEVICE_RAWIO_SPEC, word(req), vp, nullptr, nullptr);
}

int kauth_authorize_device_passthru(kauth_cred_t cred, dev_t dev, u_long bits, void* data) {
    // The access bits go first, then the device number. The cast through uint32_t keeps the number
    // from being sign-extended: 0xffffffff stays 0xffffffff in a 64-bit pointer.
    return kauth_authorize_device(cred, KAUTH_DEVICE_RAWIO_PASSTHRU, reinterpret_cast<void*>(bits),
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(dev))),
                                  data, nullptr);
}

// With every listener deferring the file system decides; models or not.
int kauth_authorize_vnode(kauth_cred_t cred, kauth_action_t action, struct vnode* vp, struct vnode* dvp,
                          int fs_decision) {
    if (reserved(cred)) return 0;
    // A refusal here is EACCES, where the other scopes give EPERM.
    switch (combine(kauth_builtin_scope_vnode, cred, action, vp, dvp, nullptr, nullptr)) {
        case KA_DENY:
            return EACCES;
        case KA_ALLOW:
            return 0;
        default:
            // The file system's answer is an errno or 0 and is passed on as it is; the undecided
            // marker is turned into 0 so that it does not reach callers as an error.
            return fs_decision == KAUTH_VNODE_FS_UNDECIDED ? 0 : fs_decision;
    }
}

// Reads a single rwx digit: 6 gives read and write, 5 gives read and execute. Higher bits are
// ignored, so a full mode such as 0640 must be shifted to the wanted digit first.
kauth_action_t kauth_mode_to_action(uint32_t mode) {
    kauth_action_t a = 0;
    if (mode & 4) a |= KAUTH_VNODE_READ_DATA;
    if (mode & 2) a |= KAUTH_VNODE_WRITE_DATA;
    if (mode & 1) a |= KAUTH_VNODE_EXECUTE;
    return a;
}

// Same digit for extended attributes, where the execute bit has no counterpart: 7 gives read and
// write, 1 gives 0.
kauth_action_t kauth_extattr_action(uint32_t mode) {
    kauth_action_t a = 0;
    if (mode & 4) a |= KAUTH_VNODE_READ_EXTATTRIBUTES;
    if (mode & 2) a |= KAUTH_VNODE_WRITE_EXTATTRIBUTES;
    return a;
}

// ---- Start-up.

void kauth_init(void) {
    if (kauth_ready) panic("kauth_init: called twice");
    rw_init(&kauth_lock);
    // Aligning records to COHERENCY_UNIT is what makes the padding after the reference count
    // useful: the count starts its own unit of memory.
    kauth_cred_cache = pool_cache_init(sizeof(struct kauth_cred), COHERENCY_UNIT, 0, 0, "kcredpl", nullptr,
                                       SPL_NONE, nullptr, nullptr, nullptr);
    kauth_ready = true;
    // The built-in scopes start without listeners; kauth_listen_scope adds them later by id.
    kauth_builtin_scope_cred = kauth_register_scope(KAUTH_SCOPE_CRED, nullptr, nullptr);
    kauth_builtin_scope_generic = kauth_register_scope(KAUTH_SCOPE_GENERIC, nullptr, nullptr);
    kauth_builtin_scope_system = kauth_register_scope(KAUTH_SCOPE_SYSTEM, nullptr, nullptr);
    kauth_builtin_scope_process = kauth_register_scope(KAUTH_SCOPE_PROCESS, nullptr, nullptr);
    kauth_builtin_scope_network = kauth_register_scope(KAUTH_SCOPE_NETWORK, nullptr, nullptr);
    kauth_builtin_scope_machdep = kauth_register_scope(KAUTH_SCOPE_MACHDEP, nullptr, nullptr);
    kauth_builtin_scope_device = kauth_register_scope(KAUTH_SCOPE_DEVICE, nullptr, nullptr);
    kauth_builtin_scope_vnode = kauth_register_scope(KAUTH_SCOPE_VNODE, nullptr, nullptr);
}

// With no model registered, kauth_authorize_action lets through a request that no listener
// answers. This check stops the system before user programs could run under that rule.
void kauth_require_models(void) {
    if (secmodel_nsecmodels() == 0)
        panic("kauth_require_models: no security model is registered; refusing to run user programs");
}

}  // extern "C"
