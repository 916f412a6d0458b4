// System V semaphore sets: semget, semop (all or nothing, with undo
// records applied at exit), semctl, the resize of the tables through
// kern.ipc, and the sets' part of kern.ipc.sysvipc_info.
//
// All semaphores of all sets live in one array, each set owning a
// contiguous run in creation order; removing a set moves the runs above it
// down.  Everything is guarded by semlock, which a caller gives up only
// while it sleeps (and for semop's copy-in): a semop pass is atomic
// because its partial results are taken back before any sleep or failure.
// Sleepers keep no pointer into the tables across a sleep, since a removal
// moves semaphores and a resize replaces every table.

#include "sys/sem.h"

#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/hook.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/syscallargs_sysvsem.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
// Within this file semmni, semmns and semmnu change only in semrealloc, in the same semlock
// section that swaps the tables, so a limit read under semlock matches the table it bounds. The
// member order matters too: sysvipc_export_sem reads the structure as consecutive 32-bit values
// starting at sem_spare1.
struct seminfo seminfo = {
    30,     // sem_spare1
    10,     // semmni
    60,     // semmns
    30,     // semmnu
    60,     // sems_per_set
    100,    // ops_per_call
    SEMUME, // undo_per_proc
    100,    // undo_size
    32767,  // max_semval
    16384,  // sem_spare2
};
// Semaphores owned by existing sets, and so also the index in sem where the next set's run begins.
// It must equal the sum of sem_nsems over the allocated sets.
int semtot;
}

namespace {

// Guards the tables, the undo list, semtot and the two resize variables below.
kmutex_t semlock;
// Serves two kinds of waiter, those in sem_wait_resize and semrealloc itself waiting for
// sem_waiters to reach zero, so it is always broadcast and both sides test their condition again
// in a loop.
kcondvar_t sem_realloc_cv;  // "semrealc": a resize ended, or a sleeper woke
bool sem_realloc_state;     // a resize is in progress
// Raised and lowered around the sleep in sys_semop. semrealloc may destroy the condition variables
// only once this is zero.
unsigned sem_waiters;       // threads asleep in semop

struct semid_ds* sema;      // semmni sets
struct __sem* sem;          // semmns semaphores
// Indexed like sema. All sleepers of a set share one variable, whichever semaphore they wait for,
// so a wakeup makes each of them try its whole operation list again.
kcondvar_t* semcv;          // one per set, "semwait"
uint8_t* semu;              // semmnu undo slots of semu_stride() bytes
// A record is on this list exactly while its un_proc is set; a null un_proc marks a free slot.
struct sem_undo* semu_list; // records in use
// The one allocation that sema, sem, semcv and semu all point into; its size is kept because
// kmem_free needs it.
void* sem_area;
size_t sem_area_size;

constexpr size_t kPage = 4096;
constexpr size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// An undo slot is undo_size bytes, or the record itself where pointers are
// wider than on the board.
constexpr size_t semu_stride_for(size_t undo_size) {
    const size_t s = undo_size > sizeof(struct sem_undo) ? undo_size : sizeof(struct sem_undo);
    // Rounds up to the record's alignment, so that every slot in the array is aligned when the
    // first one is. With 4-byte alignment 100 stays 100 and 101 becomes 104.
    return (s + alignof(struct sem_undo) - 1) & ~(alignof(struct sem_undo) - 1);
}
size_t semu_stride() { return semu_stride_for(static_cast<size_t>(seminfo.undo_size)); }
#if __SIZEOF_POINTER__ == 4
static_assert(semu_stride_for(100) == 100);
#endif

// Byte offsets of the four tables within one area, and the area's size in whole pages.
struct sem_layout {
    size_t sets, sems, cvs, undo, total;
};

// Computes offsets only and touches no table, so semrealloc can call it before taking semlock.
// Each part is rounded up to 8 bytes so the next begins aligned: with a stride of 100, 30 undo
// slots take 3000 bytes, while 31 take 3100, rounded to 3104.
sem_layout layout_for(int nmni, int nmns, int nmnu) {
    sem_layout lay{};
    lay.sets = 0;
    lay.sems = lay.sets + align8(static_cast<size_t>(nmni) * sizeof(struct semid_ds));
    lay.cvs = lay.sems + align8(static_cast<size_t>(nmns) * sizeof(struct __sem));
    lay.undo = lay.cvs + align8(static_cast<size_t>(nmni) * sizeof(kcondvar_t));
    lay.total = lay.undo + align8(static_cast<size_t>(nmnu) * semu_stride());
    // Rounds up to a whole page: 5000 bytes become 8192, and 4096 stays 4096.
    lay.total = (lay.total + kPage - 1) & ~(kPage - 1);
    return lay;
}

// Slots must be reached through this function: the stride can exceed sizeof(struct sem_undo), so
// plain array indexing would land inside a neighbouring record.
struct sem_undo* semu_slot(uint8_t* base, int i) {
    return reinterpret_cast<struct sem_undo*>(base + static_cast<size_t>(i) * semu_stride());
}

// Called with semlock held, which cv_wait gives up while asleep. Pointers into the tables must
// therefore be taken after this returns, not before.
void sem_wait_resize() {
    while (sem_realloc_state) cv_wait(&sem_realloc_cv, &semlock);
}

// The set named by id, or null (EINVAL for the caller).
struct semid_ds* sem_lookup(int semid) {
    const int ix = static_cast<int>(ipc_index(semid));
    if (semid < 0 || ix >= seminfo.semmni) return nullptr;
    struct semid_ds* s = &sema[ix];
    // The sequence check rejects an id whose set was removed and whose slot now holds a newer set.
    // A free slot keeps its old sequence, so the SEMSET_ALLOC test is needed as well.
    if ((s->sem_perm.mode & SEMSET_ALLOC) == 0 || s->sem_perm.seq != ipc_seq(semid)) return nullptr;
    return s;
}

// A resize while the caller slept may have shrunk the table below ix.
bool sem_still(int ix, int semid) {
    if (ix >= seminfo.semmni) return false;
    const struct semid_ds* s = &sema[ix];
    return (s->sem_perm.mode & SEMSET_ALLOC) != 0 && s->sem_perm.seq == ipc_seq(semid);
}

// ---- undo records -------------------------------------------------------

struct sem_undo* semu_alloc(struct proc* p) {
    // The first attempt takes a free slot if there is one. Otherwise the empty records are
    // unlinked and a second scan looks again; if that finds nothing either, every slot holds live
    // entries and the caller gets null.
    for (int attempt = 0; attempt < 2; attempt++) {
        for (int i = 0; i < seminfo.semmnu; i++) {
            struct sem_undo* su = semu_slot(semu, i);
            if (su->un_proc != nullptr) continue;
            su->un_proc = p;
            su->un_cnt = 0;
            su->un_next = semu_list;
            semu_list = su;
            return su;
        }
        if (attempt != 0) break;
        // Records with no entries hold nothing worth keeping.
        for (struct sem_undo** pp = &semu_list; *pp != nullptr;) {
            struct sem_undo* su = *pp;
            if (su->un_cnt == 0) {
                su->un_proc = nullptr;
                *pp = su->un_next;
            } else {
                pp = &su->un_next;
            }
        }
    }
    return nullptr;
}

// A process has at most one record, because semundo_adjust searches here before it allocates.
struct sem_undo* semu_find(struct proc* p) {
    for (struct sem_undo* su = semu_list; su != nullptr; su = su->un_next)
        if (su->un_proc == p) return su;
    return nullptr;
}

// Fills the hole with the last entry, so order is not kept: removing entry 0 of A, B, C leaves C,
// B. A caller that is iterating must look at index i again.
void semu_remove_entry(struct sem_undo* su, int i) {
    su->un_cnt--;
    su->un_ent[i] = su->un_ent[su->un_cnt];
}

// Adds adjval to the process's entry for (set, semaphore), creating record
// and entry as needed.  ENOSPC: no record free; EINVAL: SEMUME entries
// already; ERANGE: the sum leaves the 16-bit entry.
int semundo_adjust(struct proc* p, struct sem_undo** supptr, int semid, int semnum, int adjval) {
    struct sem_undo* su = *supptr;
    // The caller's pointer caches the record, so the list is searched once per semop call and not
    // once per operation.
    if (su == nullptr) {
        su = semu_find(p);
        if (su == nullptr) su = semu_alloc(p);
        if (su == nullptr) return ENOSPC;
        *supptr = su;
    }
    for (int i = 0; i < su->un_cnt; i++) {
        struct undo* u = &su->un_ent[i];
        if (u->un_id != semid || u->un_num != semnum) continue;
        // Summed as int, so the range test sees the true value: 32000 plus 1000 gives 33000, which
        // is refused with the entry unchanged.
        const int sum = u->un_adjval + adjval;
        if (sum < INT16_MIN || sum > INT16_MAX) return ERANGE;
        // An entry that has come back to zero is dropped, which frees room under SEMUME. A process
        // that takes 1 and later gives 1 back, both with SEM_UNDO, ends with no entry.
        if (sum == 0)
            semu_remove_entry(su, i);
        else
            u->un_adjval = static_cast<int16_t>(sum);
        return 0;
    }
    if (su->un_cnt == SEMUME) return EINVAL;
    if (adjval < INT16_MIN || adjval > INT16_MAX) return ERANGE;
    struct undo* u = &su->un_ent[su->un_cnt++];
    u->un_adjval = static_cast<int16_t>(adjval);
    u->un_num = static_cast<int16_t>(semnum);
    u->un_id = semid;
    return 0;
}

// Drops every record's entries of the set (semnum -1: all its semaphores).
void semundo_clear(int semid, int semnum) {
    for (struct sem_undo* su = semu_list; su != nullptr; su = su->un_next) {
        // The index advances only when nothing was removed, since a removal puts another entry in
        // place i.
        for (int i = 0; i < su->un_cnt;) {
            const struct undo* u = &su->un_ent[i];
            if (u->un_id == semid && (semnum == -1 || u->un_num == semnum))
                semu_remove_entry(su, i);
            else
                i++;
        }
    }
}

// ---- resize -------------------------------------------------------------

int semrealloc_locked_check(int newmni, int newmns, int newmnu) {
    // Finds the highest allocated slot. Sets keep their index across a resize, so that slot
    // decides: with sets in slots 0 and 4, a newmni of 5 passes and 4 is EBUSY, even though only
    // two sets exist.
    for (int i = seminfo.semmni - 1; i >= 0; i--) {
        if ((sema[i].sem_perm.mode & SEMSET_ALLOC) == 0) continue;
        if (i >= newmni) return EBUSY;
        break;
    }
    if (semtot > newmns) return EBUSY;
    int inuse = 0;
    // Counts records on the list, including any that have no entries at the moment.
    for (struct sem_undo* su = semu_list; su != nullptr; su = su->un_next) inuse++;
    return inuse > newmnu ? EBUSY : 0;
}

int sysctl_ipc_sem(SYSCTLFN_ARGS) {
    // The lookup works on a copy of the node that points at v, so a written value lands in v and
    // not in the live limit. Only semrealloc may change that, together with the tables.
    int v = *static_cast<const int32_t*>(rnode->sysctl_data);
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    // The two limits that are not being written are passed on at their current values, since
    // semrealloc takes all three at once.
    int mni = seminfo.semmni, mns = seminfo.semmns, mnu = seminfo.semmnu;
    if (rnode->sysctl_data == &seminfo.semmni) mni = v;
    else if (rnode->sysctl_data == &seminfo.semmns) mns = v;
    else mnu = v;
    // The resize waits for sleepers to leave: not with the tree held.
    sysctl_unlock();
    error = semrealloc(mni, mns, mnu);
    sysctl_relock();
    return error;
}

constexpr size_t kSemInfoSize = SYSVIPC_SEM_HDRSIZE;
constexpr size_t kSemRecSize = SYSVIPC_SEM_RECSIZE;

void sem_tables_init() {
    mutex_init(&semlock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&sem_realloc_cv, "semrealc");
    const sem_layout lay = layout_for(seminfo.semmni, seminfo.semmns, seminfo.semmnu);
    // Zeroed memory is the starting state the code relies on: mode 0 marks a free set slot and a
    // null un_proc a free undo slot.
    sem_area = kmem_zalloc(lay.total, KM_SLEEPOK);
    if (sem_area == nullptr) panic("sysv_sem: cannot allocate memory");
    sem_area_size = lay.total;
    auto* base = static_cast<uint8_t*>(sem_area);
    sema = reinterpret_cast<struct semid_ds*>(base + lay.sets);
    sem = reinterpret_cast<struct __sem*>(base + lay.sems);
    semcv = reinterpret_cast<kcondvar_t*>(base + lay.cvs);
    semu = base + lay.undo;
    for (int i = 0; i < seminfo.semmni; i++) cv_init(&semcv[i], "semwait");
    semu_list = nullptr;
    semtot = 0;
    (void)exithook_establish(semexit, nullptr);
}

}  // namespace

extern "C" {

void seminit(void) {
    // The tables and the exit hook once; a later call (the test images
    // bring the tables up before the tree exists) only adds the nodes.
    static bool done;
    if (!done) {
        done = true;
        sem_tables_init();
    }
    sysvipcinit();
    (void)sysctl_ipc_setup(nullptr);
    static const struct sysctl_ipc_tunable tunables[] = {
        {SYSCTL_T_INT, "semmni", "Max number of number of semaphore identifiers", sysctl_ipc_sem, &seminfo.semmni},
        {SYSCTL_T_INT, "semmns", "Max number of number of semaphores in system", sysctl_ipc_sem, &seminfo.semmns},
        {SYSCTL_T_INT, "semmnu", "Max number of undo structures in system", sysctl_ipc_sem, &seminfo.semmnu},
    };
    sysctl_ipc_tunables(tunables, sizeof tunables / sizeof tunables[0]);
}

int semrealloc(int newmni, int newmns, int newmnu) {
    if (newmni < 1 || newmns < 1 || newmnu < 1) return EINVAL;
    // Ids carry a 16-bit index; the other bounds keep the area a few
    // megabytes at most.
    if (newmni > 0xffff || newmns > 0x10000 || newmnu > 0x10000) return EINVAL;
    // The undo stride depends on undo_size, which a resize leaves alone, so slots in the old and
    // new areas have the same size.
    const sem_layout lay = layout_for(newmni, newmns, newmnu);
    // Without sleeping: a size memory cannot give is ENOMEM, not a hang.
    void* area = kmem_zalloc(lay.total, KM_NONBLOCK);
    if (area == nullptr) return ENOMEM;
    mutex_enter(&semlock);
    // One resize at a time. The area was allocated before the lock was taken, so each failure from
    // here on has to free it.
    if (sem_realloc_state) {
        mutex_exit(&semlock);
        kmem_free(area, lay.total);
        return EBUSY;
    }
    // Set before the sleepers are woken: each one finds it at the top of semop's loop and waits
    // there, so none goes back to sleep on a set's condition variable and sem_waiters can only
    // fall.
    sem_realloc_state = true;
    if (sem_waiters > 0) {
        for (int i = 0; i < seminfo.semmni; i++) cv_broadcast(&semcv[i]);
        while (sem_waiters > 0) cv_wait(&sem_realloc_cv, &semlock);
    }
    // Checked once the sleepers have left, and semlock is then held without a break until the
    // swap, so the result still holds when the tables are copied. On failure the old tables stay
    // in use and those waiting for the resize carry on with them.
    if (int error = semrealloc_locked_check(newmni, newmns, newmnu); error != 0) {
        sem_realloc_state = false;
        cv_broadcast(&sem_realloc_cv);
        mutex_exit(&semlock);
        kmem_free(area, lay.total);
        return error;
    }
    auto* base = static_cast<uint8_t*>(area);
    auto* nsema = reinterpret_cast<struct semid_ds*>(base + lay.sets);
    auto* nsem = reinterpret_cast<struct __sem*>(base + lay.sems);
    auto* nsemcv = reinterpret_cast<kcondvar_t*>(base + lay.cvs);
    uint8_t* nsemu = base + lay.undo;
    // Condition variables are made afresh and not copied; nobody sleeps on the old ones by now.
    for (int i = 0; i < newmni; i++) cv_init(&nsemcv[i], "semwait");
    // Sets keep their index; their runs are packed in index order.  A free
    // slot keeps its sequence too, or the id of a set removed before the
    // resize would name the slot's next set.
    int used = 0;
    for (int i = 0; i < seminfo.semmni; i++) {
        const struct semid_ds* s = &sema[i];
        if (i < newmni) nsema[i].sem_perm.seq = s->sem_perm.seq;
        if ((s->sem_perm.mode & SEMSET_ALLOC) == 0) continue;
        nsema[i] = *s;
        // The copied structure still points into the old array, so its base is set to the new run.
        // With sets of 3 and 2 semaphores in slots 0 and 4, the runs begin at 0 and 3.
        nsema[i]._sem_base = &nsem[used];
        memcpy(&nsem[used], s->_sem_base, s->sem_nsems * sizeof(struct __sem));
        used += s->sem_nsems;
    }
    struct sem_undo* nlist = nullptr;
    struct sem_undo** tail = &nlist;
    int n = 0;
    // Records are packed into the first slots of the new table in list order. Their entries need
    // no change, because they name sets by index and the indexes stay the same.
    for (struct sem_undo* su = semu_list; su != nullptr; su = su->un_next) {
        struct sem_undo* nsu = semu_slot(nsemu, n++);
        memcpy(nsu, su, sizeof *su);
        // The copied link still leads into the old area; it is cleared here and set again only if
        // another record follows.
        nsu->un_next = nullptr;
        *tail = nsu;
        tail = &nsu->un_next;
    }
    for (int i = 0; i < seminfo.semmni; i++) cv_destroy(&semcv[i]);
    void* old = sem_area;
    const size_t oldsize = sem_area_size;
    sema = nsema;
    sem = nsem;
    semcv = nsemcv;
    semu = nsemu;
    semu_list = nlist;
    sem_area = area;
    sem_area_size = lay.total;
    seminfo.semmni = newmni;
    seminfo.semmns = newmns;
    seminfo.semmnu = newmnu;
    sem_realloc_state = false;
    cv_broadcast(&sem_realloc_cv);
    mutex_exit(&semlock);
    // Freed after semlock is released. Nobody can still use the old area: the sleepers have left,
    // and those waiting for the resize take their pointers afterwards.
    kmem_free(old, oldsize);
    return 0;
}

int sys_semconfig(struct lwp*, const struct sys_semconfig_args*, register_t* retval) {
    *retval = 0;
    return 0;
}

// A key other than IPC_PRIVATE is first looked up among the existing sets; a new set is made only
// when none matches. IPC_PRIVATE skips the search and so always asks for a new set.
int sys_semget(struct lwp* l, const struct sys_semget_args* uap, register_t* retval) {
    const key_t key = SCARG(uap, key);
    const int nsems = SCARG(uap, nsems);
    const int semflg = SCARG(uap, semflg);
    kauth_cred_t cred = l->l_cred;
    mutex_enter(&semlock);
    sem_wait_resize();
    int error = 0;
    if (key != IPC_PRIVATE) {
        for (int ix = 0; ix < seminfo.semmni; ix++) {
            struct semid_ds* s = &sema[ix];
            if ((s->sem_perm.mode & SEMSET_ALLOC) == 0 || s->sem_perm.key != key) continue;
            // Permission is tested before size and IPC_EXCL, so a caller without access gets the
            // ipcperm error and not EINVAL or EEXIST.
            if ((error = ipcperm(cred, &s->sem_perm, semflg & 0700)) != 0) goto out;
            // An nsems of zero or less places no demand on an existing set, but is refused below
            // when a set has to be created.
            if (nsems > 0 && s->sem_nsems < nsems) {
                error = EINVAL;
                goto out;
            }
            if ((semflg & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL)) {
                error = EEXIST;
                goto out;
            }
            *retval = ipc_id(s->sem_perm.seq, static_cast<unsigned>(ix));
            goto out;
        }
        if ((semflg & IPC_CREAT) == 0) {
            error = ENOENT;
            goto out;
        }
    }
    if (nsems <= 0 || nsems > seminfo.sems_per_set) {
        error = EINVAL;
        goto out;
    }
    // Written as a subtraction from the room left: with semmns 60 and semtot 55, a request for 5
    // fits and one for 6 is ENOSPC.
    if (nsems > seminfo.semmns - semtot) {
        error = ENOSPC;
        goto out;
    }
    {
        int ix = 0;
        while (ix < seminfo.semmni && (sema[ix].sem_perm.mode & SEMSET_ALLOC) != 0) ix++;
        if (ix == seminfo.semmni) {
            error = ENOSPC;
            goto out;
        }
        struct semid_ds* s = &sema[ix];
        s->sem_perm.key = key;
        s->sem_perm.cuid = s->sem_perm.uid = kauth_cred_geteuid(cred);
        s->sem_perm.cgid = s->sem_perm.gid = kauth_cred_getegid(cred);
        s->sem_perm.mode = static_cast<mode_t>((semflg & 0777) | SEMSET_ALLOC);
        // A new sequence for each use of the slot makes ids of its earlier sets fail in
        // sem_lookup. The mask wraps 0x7fff to 0 and keeps the sequence within 15 bits; sem_lookup
        // refuses negative ids.
        s->sem_perm.seq = static_cast<uint16_t>((s->sem_perm.seq + 1) & 0x7fff);
        s->sem_nsems = static_cast<uint16_t>(nsems);
        s->sem_otime = 0;
        s->sem_ctime = time_second;
        // The run starts at the end of the used part, which is contiguous because IPC_RMID closes
        // gaps. It must be cleared, as the space may still hold values from a removed set.
        s->_sem_base = &sem[semtot];
        memset(s->_sem_base, 0, static_cast<size_t>(nsems) * sizeof(struct __sem));
        semtot += nsems;
        *retval = ipc_id(s->sem_perm.seq, static_cast<unsigned>(ix));
    }
out:
    mutex_exit(&semlock);
    return error;
}

int sys_semop(struct lwp* l, const struct sys_semop_args* uap, register_t* retval) {
    struct proc* p = l->l_proc;
    const int semid = SCARG(uap, semid);
    const size_t nsops = SCARG(uap, nsops);
    *retval = 0;

    // Marks the process before any undo entry can exist, because semexit does nothing for a
    // process without this flag.
    mutex_enter(p->p_lock);
    p->p_flag |= PK_SYSVSEM;
    mutex_exit(p->p_lock);

    // Besides limiting the work, this bounds nsops before it is multiplied into a byte count.
    if (nsops > static_cast<size_t>(seminfo.ops_per_call)) return E2BIG;
    constexpr size_t kSmall = 8;
    struct sembuf small[kSmall];
    struct sembuf* sops = small;
    const size_t bytes = nsops * sizeof(struct sembuf);
    if (nsops > kSmall) sops = static_cast<struct sembuf*>(kmem_alloc(bytes, KM_SLEEPOK));
    int error = copyin(SCARG(uap, sops), sops, bytes);
    if (error != 0) {
        if (sops != small) kmem_free(sops, bytes);
        return error;
    }

    const int ix = static_cast<int>(ipc_index(semid));
    mutex_enter(&semlock);
    // Each turn starts again from the lookup, because the set, its permissions and the tables may
    // all have changed during a sleep.
    for (;;) {
        sem_wait_resize();
        struct semid_ds* s = sem_lookup(semid);
        if (s == nullptr) {
            error = EINVAL;
            break;
        }
        // Write permission even to wait for zero: an observer that could
        // only read must not be able to hold up or time the set's users.
        if ((error = ipcperm(l->l_cred, &s->sem_perm, IPC_WRITE)) != 0) break;
        // All semaphore numbers are checked before any value changes, so the passes below can
        // index without checks and this failure has nothing to take back.
        bool bad = false;
        for (size_t i = 0; i < nsops; i++)
            if (sops[i].sem_num >= s->sem_nsems) bad = true;
        if (bad) {
            error = EFBIG;
            break;
        }

        bool do_wakeup = false, do_undos = false;
        size_t i = 0;
        const struct sembuf* blocked = nullptr;
        for (; i < nsops; i++) {
            const struct sembuf* op = &sops[i];
            struct __sem* sp = &s->_sem_base[op->sem_num];
            if (op->sem_op < 0) {
                // Compared as int, since the unsigned 16-bit value could not show a negative
                // result.
                if (static_cast<int>(sp->semval) + op->sem_op < 0) {
                    blocked = op;
                    break;
                }
                sp->semval = static_cast<uint16_t>(sp->semval + op->sem_op);
                // A wakeup is only noted here and sent after the whole list and its undo entries
                // have succeeded; a pass that is taken back wakes nobody.
                if (sp->semval == 0 && sp->semzcnt > 0) do_wakeup = true;
            } else if (op->sem_op == 0) {
                if (sp->semval != 0) {
                    blocked = op;
                    break;
                }
            } else {
                // The value never passes the limit (nor wraps its 16 bits).
                if (static_cast<int>(sp->semval) + op->sem_op > seminfo.max_semval) {
                    error = ERANGE;
                    break;
                }
                sp->semval = static_cast<uint16_t>(sp->semval + op->sem_op);
                if (sp->semncnt > 0) do_wakeup = true;
            }
            if ((op->sem_flg & SEM_UNDO) != 0) do_undos = true;
        }
        if (blocked != nullptr || error != 0) {
            // Take back what this pass applied.
            while (i-- > 0) {
                struct __sem* sp = &s->_sem_base[sops[i].sem_num];
                sp->semval = static_cast<uint16_t>(sp->semval - sops[i].sem_op);
            }
            if (error != 0) break;
            if ((blocked->sem_flg & IPC_NOWAIT) != 0) {
                error = EAGAIN;
                break;
            }
            const uint16_t num = blocked->sem_num;
            const bool zero = blocked->sem_op == 0;
            struct __sem* sp = &s->_sem_base[num];
            // These counts are what GETZCNT and GETNCNT report, and they tell a later semop
            // whether a wakeup is needed.
            if (zero)
                sp->semzcnt++;
            else
                sp->semncnt++;
            sem_waiters++;
            const int serr = cv_wait_sig(&semcv[ix], &semlock);
            sem_waiters--;
            // Sent before the set is looked at, so that a waiting semrealloc sees the lower count
            // even if this thread leaves with EIDRM.
            cv_broadcast(&sem_realloc_cv);
            // If the set is gone, so are its semaphores and their waiter counts, and nothing must
            // be decremented: the run may now belong to another set.
            if (!sem_still(ix, semid)) {
                error = EIDRM;
                break;
            }
            // Looked up afresh: another set's removal may have moved this run down while the
            // thread slept.
            sp = &sema[ix]._sem_base[num];
            if (zero)
                sp->semzcnt--;
            else
                sp->semncnt--;
            // Comes after the count was lowered, so semrealloc copies the semaphore without this
            // sleeper. The thread counts itself again if it has to block after the resize.
            if (sem_realloc_state) continue;  // the wait at the top
            if (serr != 0) {
                error = EINTR;
                break;
            }
            continue;
        }

        if (do_undos) {
            // Undo entries are made only after every operation has been applied. That is not
            // visible outside, since semlock is held throughout and a failure here reverses both.
            struct sem_undo* su = nullptr;
            size_t j = 0;
            for (; j < nsops; j++) {
                if ((sops[j].sem_flg & SEM_UNDO) == 0 || sops[j].sem_op == 0) continue;
                // Entries carry the slot index ix, not the full id, and the opposite of the
                // operation: taking 2 records +2. Nothing in an entry tells one use of a slot from
                // the next, so removal has to clear the slot's entries.
                error = semundo_adjust(p, &su, ix, sops[j].sem_num, -sops[j].sem_op);
                if (error != 0) break;
            }
            if (error != 0) {
                // Entry j failed and changed nothing, so the reversal starts below it. Going
                // backwards passes through the earlier states again, so an entry dropped at zero
                // finds its room when it is put back.
                while (j-- > 0) {
                    if ((sops[j].sem_flg & SEM_UNDO) == 0 || sops[j].sem_op == 0) continue;
                    if (semundo_adjust(p, &su, ix, sops[j].sem_num, sops[j].sem_op) != 0)
                        panic("semop - can't undo undos");
                }
                for (size_t k = nsops; k-- > 0;) {
                    struct __sem* sp = &s->_sem_base[sops[k].sem_num];
                    sp->semval = static_cast<uint16_t>(sp->semval - sops[k].sem_op);
                }
                break;
            }
        }
        // Every semaphore named in the list gets the pid, including those that were only waited on
        // for zero.
        for (size_t k = 0; k < nsops; k++) s->_sem_base[sops[k].sem_num].sempid = p->p_pid;
        s->sem_otime = time_second;
        if (do_wakeup) cv_broadcast(&semcv[ix]);
        error = 0;
        break;
    }
    mutex_exit(&semlock);
    if (sops != small) kmem_free(sops, bytes);
    return error;
}

// Runs as the exit hook set up in sem_tables_init. It applies the process's adjustments, wakes the
// sets concerned and gives the record back.
void semexit(struct proc* p, void*) {
    if ((p->p_flag & PK_SYSVSEM) == 0) return;
    mutex_enter(&semlock);
    sem_wait_resize();
    struct sem_undo** pp = &semu_list;
    while (*pp != nullptr && (*pp)->un_proc != p) pp = &(*pp)->un_next;
    struct sem_undo* su = *pp;
    if (su != nullptr) {
        for (int i = 0; i < su->un_cnt; i++) {
            const struct undo* u = &su->un_ent[i];
            // Removing a set clears its entries, so an entry for a free slot means the tables are
            // corrupt.
            if (u->un_id < 0 || u->un_id >= seminfo.semmni || (sema[u->un_id].sem_perm.mode & SEMSET_ALLOC) == 0)
                panic("semexit - semid not allocated");
            struct semid_ds* s = &sema[u->un_id];
            if (u->un_num < 0 || u->un_num >= s->sem_nsems) panic("semexit - semnum out of range");
            struct __sem* sp = &s->_sem_base[u->un_num];
            int v = static_cast<int>(sp->semval) + u->un_adjval;
            // Exit cannot block, so a shortfall stops at zero: a value of 1 with an adjustment of
            // -3 becomes 0, not -2.
            if (v < 0) v = 0;
            // Others may have raised it meanwhile: stay within the limit.
            if (v > seminfo.max_semval) v = seminfo.max_semval;
            sp->semval = static_cast<uint16_t>(v);
            cv_broadcast(&semcv[u->un_id]);
        }
        su->un_proc = nullptr;
        su->un_cnt = 0;
        *pp = su->un_next;
    }
    mutex_exit(&semlock);
}

// What v means depends on cmd: for IPC_SET, IPC_STAT and SETVAL it is kernel memory, for GETALL
// and SETALL a user address reached through copyin and copyout. The guard releases semlock on
// every return.
int semctl1(struct lwp* l, int semid, int semnum, int cmd, void* v, register_t* retval) {
    kauth_cred_t cred = l->l_cred;
    *retval = 0;
    mutex_guard g(&semlock);
    sem_wait_resize();
    int error = 0;
    const int ix = static_cast<int>(ipc_index(semid));
    struct semid_ds* s = sem_lookup(semid);
    if (s == nullptr) {
        return EINVAL;
    }
    const bool has_num = cmd == GETNCNT || cmd == GETPID || cmd == GETVAL || cmd == GETZCNT || cmd == SETVAL;
    // Only these five commands use semnum; for the others it is ignored, whatever its value.
    if (has_num && (semnum < 0 || semnum >= s->sem_nsems)) {
        return EINVAL;
    }
    switch (cmd) {
    case IPC_RMID: {
        if ((error = ipcperm(cred, &s->sem_perm, IPC_ADMIN)) != 0) break;
        s->sem_perm.cuid = s->sem_perm.uid = kauth_cred_geteuid(cred);
        const int n = s->sem_nsems;
        struct __sem* base = s->_sem_base;
        struct __sem* end = &sem[semtot];
        // With runs of 3, 2 and 4 semaphores, removing the second moves four semaphores from index
        // 5 to index 3, lowers the third set's base by 2 and leaves semtot at 7.
        memmove(base, base + n, static_cast<size_t>(end - (base + n)) * sizeof(struct __sem));
        semtot -= n;
        for (int i = 0; i < seminfo.semmni; i++)
            if ((sema[i].sem_perm.mode & SEMSET_ALLOC) != 0 && sema[i]._sem_base > base) sema[i]._sem_base -= n;
        // The sequence stays, for semget to count on from. With the mode at 0, sleepers woken
        // below fail sem_still and return EIDRM.
        s->sem_perm.mode = 0;
        s->sem_nsems = 0;
        s->_sem_base = nullptr;
        // Without this, a later exit would apply old adjustments to whichever set takes the slot
        // next, or panic in semexit if the slot is still free.
        semundo_clear(ix, -1);
        cv_broadcast(&semcv[ix]);
        break;
    }
    case IPC_SET: {
        if ((error = ipcperm(cred, &s->sem_perm, IPC_ADMIN)) != 0) break;
        const auto* in = static_cast<const struct semid_ds*>(v);
        s->sem_perm.uid = in->sem_perm.uid;
        s->sem_perm.gid = in->sem_perm.gid;
        // Only the nine permission bits come from the caller; SEMSET_ALLOC and any other bits are
        // kept.
        s->sem_perm.mode = (s->sem_perm.mode & ~static_cast<mode_t>(0777)) | (in->sem_perm.mode & 0777);
        s->sem_ctime = time_second;
        break;
    }
    case IPC_STAT: {
        if ((error = ipcperm(cred, &s->sem_perm, IPC_READ)) != 0) break;
        auto* out = static_cast<struct semid_ds*>(v);
        // Fields are copied one by one into a cleared structure, so the kernel address in
        // _sem_base is not handed to the caller.
        memset(out, 0, sizeof *out);
        out->sem_perm = s->sem_perm;
        out->sem_perm.mode &= 0777;
        out->sem_nsems = s->sem_nsems;
        out->sem_otime = s->sem_otime;
        out->sem_ctime = s->sem_ctime;
        break;
    }
    case GETNCNT:
    case GETPID:
    case GETVAL:
    case GETZCNT: {
        if ((error = ipcperm(cred, &s->sem_perm, IPC_READ)) != 0) break;
        const struct __sem* sp = &s->_sem_base[semnum];
        *retval = cmd == GETNCNT ? sp->semncnt : cmd == GETPID ? sp->sempid : cmd == GETVAL ? sp->semval : sp->semzcnt;
        break;
    }
    case GETALL: {
        if ((error = ipcperm(cred, &s->sem_perm, IPC_READ)) != 0) break;
        auto* array = static_cast<uint16_t*>(v);
        for (int i = 0; i < s->sem_nsems && error == 0; i++)
            error = copyout(&s->_sem_base[i].semval, &array[i], sizeof(uint16_t));
        break;
    }
    case SETVAL: {
        if ((error = ipcperm(cred, &s->sem_perm, IPC_WRITE)) != 0) break;
        const int val = *static_cast<const int*>(v);
        if (val < 0 || val > seminfo.max_semval) {
            error = ERANGE;
            break;
        }
        s->_sem_base[semnum].semval = static_cast<uint16_t>(val);
        s->sem_ctime = time_second;
        // An explicit value replaces the history: if a process had taken 1 with SEM_UNDO and the
        // value is then set to 5, its exit leaves 5 and not 6.
        semundo_clear(ix, semnum);
        cv_broadcast(&semcv[ix]);
        break;
    }
    case SETALL: {
        if ((error = ipcperm(cred, &s->sem_perm, IPC_WRITE)) != 0) break;
        const auto* array = static_cast<const uint16_t*>(v);
        for (int i = 0; i < s->sem_nsems; i++) {
            uint16_t val;
            if ((error = copyin(&array[i], &val, sizeof val)) != 0) break;
            if (val > seminfo.max_semval) {
                error = ERANGE;
                break;
            }
            s->_sem_base[i].semval = val;
        }
        s->sem_ctime = time_second;
        semundo_clear(ix, -1);
        cv_broadcast(&semcv[ix]);
        break;
    }
    default:
        error = EINVAL;
    }
    return error;
}

// The first switch fetches the argument union only for commands that use it, so the others work
// whatever was passed there. The second turns it into the pointer semctl1 expects for the command.
int sys_____semctl50(struct lwp* l, const struct sys_____semctl50_args* uap, register_t* retval) {
    const int cmd = SCARG(uap, cmd);
    union __semun arg = {};
    struct semid_ds ds = {};
    void* v = nullptr;
    int error = 0;
    switch (cmd) {
    case IPC_SET:
    case IPC_STAT:
    case GETALL:
    case SETVAL:
    case SETALL:
        if ((error = copyin(SCARG(uap, arg), &arg, sizeof arg)) != 0) return error;
        break;
    default:
        break;
    }
    switch (cmd) {
    case IPC_SET:
        if ((error = copyin(arg.buf, &ds, sizeof ds)) != 0) return error;
        v = &ds;
        break;
    case IPC_STAT:
        v = &ds;
        break;
    case GETALL:
    case SETALL:
        v = arg.array;
        break;
    case SETVAL:
        v = &arg.val;
        break;
    default:
        break;
    }
    error = semctl1(l, SCARG(uap, semid), SCARG(uap, semnum), cmd, v, retval);
    // The copy to the user happens after semctl1 has released semlock, from the snapshot in ds.
    if (error == 0 && cmd == IPC_STAT) error = copyout(&ds, arg.buf, sizeof ds);
    return error;
}

// Always reports the full size through needed, even with a null or short buffer, and returns the
// bytes written. It need not wait for a resize, since semrealloc swaps tables and limits without
// giving up semlock in between.
size_t sysvipc_export_sem(void* buf, size_t len, size_t* needed) {
    mutex_enter(&semlock);
    const size_t slots = static_cast<size_t>(seminfo.semmni);
    *needed = kSemInfoSize + slots * kSemRecSize;
    size_t done = 0;
    if (buf != nullptr && len >= kSemInfoSize) {
        auto* out = static_cast<uint8_t*>(buf);
        const int32_t* lim = &seminfo.sem_spare1;
        for (size_t i = 0; i < kSemInfoSize / 4; i++) sysvipc_put32(out + 4 * i, static_cast<uint32_t>(lim[i]));
        done = kSemInfoSize;
        // Writes whole records only: room for the header and one and a half records yields one.
        // Free slots are written too, so a record's position is its set index.
        for (size_t i = 0; i < slots && done + kSemRecSize <= len; i++, done += kSemRecSize) {
            uint8_t* r = out + done;
            const struct semid_ds* s = &sema[i];
            sysvipc_put_perm(r, &s->sem_perm);
            sysvipc_put16(r + 32, s->sem_nsems);
            sysvipc_put64(r + 40, static_cast<uint64_t>(s->sem_otime));
            sysvipc_put64(r + 48, static_cast<uint64_t>(s->sem_ctime));
        }
    }
    mutex_exit(&semlock);
    return done;
}

}  // extern "C"
