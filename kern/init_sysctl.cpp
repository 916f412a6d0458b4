// The kern and hw nodes of the generic kernel: limits and constants, the
// clock rates, the console, the message buffer, the CPU time counters, the
// thread listing and the machine description.
//
// Handlers that expose a variable run sysctl_lookup on a copy of their
// node whose data is a local copy of the value, and act only when a new
// value was given and the lookup succeeded.

#include "sys/sysctl.h"

#include <machine/cpu.h>

#include "kern/kern_clock.h"
#include "kern/kern_descrip_standin.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "lib/libkern/libkern.h"
#include "sys/clock.h"
#include "sys/clock_intr.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/namei.h"
#include "sys/timevar.h"
#include "sys/vmem.h"
#include "uvm/uvm_extern.h"

extern "C" {
int hostid;
char machine[] = "cats";
char machine_arch[] = "earm";
char buildinfo[] = "";
}

namespace {

constexpr int kPageSize = 4096;
constexpr int kHugePages = 1048576;  // from here on the byte count no longer fits an int

bool new_value(const void* newp, size_t newlen) { return newp != nullptr && newlen != 0; }

int int_handler(SYSCTLFN_ARGS, int* v) {
    struct sysctlnode node = *rnode;
    node.sysctl_data = v;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

// ---- Value handlers.

int sysctl_kern_maxproc(SYSCTLFN_ARGS) {
    int v = maxproc;
    const int error = int_handler(SYSCTLFN_CALL(rnode), &v);
    if (error != 0 || !new_value(newp, newlen)) return error;
    if (static_cast<u_int>(v) > 29999) return EINVAL;
    maxproc = v;
    return 0;
}

int sysctl_kern_hostid(SYSCTLFN_ARGS) {
    int v = hostid;
    const int error = int_handler(SYSCTLFN_CALL(rnode), &v);
    if (error != 0 || !new_value(newp, newlen)) return error;
    hostid = v;
    return 0;
}

// Shown in milliseconds, kept in ticks: a non-zero time never rounds down
// to no sleep at all.
int sysctl_kern_forkfsleep(SYSCTLFN_ARGS) {
    int v = static_cast<int>(static_cast<int64_t>(forkfsleep) * 1000 / hz);
    const int error = int_handler(SYSCTLFN_CALL(rnode), &v);
    if (error != 0 || !new_value(newp, newlen)) return error;
    if (static_cast<u_int>(v) > 20000) return EINVAL;
    const int ticks = mstohz(v);
    forkfsleep = (v != 0 && ticks == 0) ? 1 : ticks;
    return 0;
}

// The caller's credential, NULL for the kernel's own requests.
struct kauth_cred* cred_of(struct lwp* l) { return l != nullptr ? l->l_cred : nullptr; }

// The vnode limit is bounded by what the kernel memory arena could hold
// (2048 bytes a vnode).  A limit the vnodes cannot be drained to is
// refused and the old one kept.
int sysctl_kern_maxvnodes(SYSCTLFN_ARGS) {
    int v = desiredvnodes;
    const int error = int_handler(SYSCTLFN_CALL(rnode), &v);
    if (error != 0 || !new_value(newp, newlen)) return error;
    if (v <= 0) return EINVAL;
    const uint64_t va = kmem_arena != nullptr ? vmem_size(kmem_arena, VMEM_ALLOC | VMEM_FREE) : 0;
    const uint64_t cap = calc_cache_size(va, 75, 75) / 2048;
    if (static_cast<uint64_t>(v) > cap) v = static_cast<int>(cap);
    const int old = desiredvnodes;
    desiredvnodes = v;
    const int derror = vfs_drainvnodes(v);
    if (derror != 0) {
        desiredvnodes = old;
        return derror;
    }
    vfs_reinit();
    nchreinit();
    return 0;
}

// Moving the clock's offset from UTC keeps the real time: the system time
// moves by the difference, and the clock chip is written with the new
// offset.  When the time cannot be set the old offset stays, or the
// clock chip would be read with an offset the time never took.
int sysctl_kern_rtc_offset(SYSCTLFN_ARGS) {
    int v = rtc_offset;
    const int error = int_handler(SYSCTLFN_CALL(rnode), &v);
    if (error != 0 || !new_value(newp, newlen)) return error;
    if (kauth_authorize_system(cred_of(l), KAUTH_SYSTEM_TIME, KAUTH_REQ_SYSTEM_TIME_RTCOFFSET,
                               reinterpret_cast<void*>(static_cast<intptr_t>(v)), nullptr, nullptr) != 0)
        return EPERM;
    if (v == rtc_offset) return 0;
    struct timespec ts;
    nanotime(&ts);
    ts.tv_sec += static_cast<time_t>(v - rtc_offset) * 60;
    const int old = rtc_offset;
    rtc_offset = v;
    const int serror = settime(l != nullptr ? l->l_proc : nullptr, &ts);
    if (serror != 0) rtc_offset = old;
    return serror;
}

// A name pattern of up to 1024 bytes, edited in a path-name buffer so that
// a failed write leaves the pattern whole.  authorize: the set-id core
// right is needed before anything else is checked.
int name_pattern(SYSCTLFN_ARGS, char* pattern, bool authorize) {
    auto* buf = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
    strlcpy(buf, pattern, PNBUF_SIZE);
    struct sysctlnode node = *rnode;
    node.sysctl_data = buf;
    node.sysctl_size = PNBUF_SIZE;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error == 0 && new_value(newp, newlen)) {
        if (authorize &&
            kauth_authorize_system(cred_of(l), KAUTH_SYSTEM_SETIDCORE, 0, nullptr, nullptr, nullptr) != 0)
            error = EPERM;
        else if (buf[0] == '\0')
            error = EINVAL;
        else
            strlcpy(pattern, buf, PNBUF_SIZE);
    }
    pool_cache_put(pnbuf_cache, buf);
    return error;
}

int sysctl_kern_defcorename(SYSCTLFN_ARGS) { return name_pattern(SYSCTLFN_CALL(rnode), defcorename, false); }

int sysctl_security_setidcorename(SYSCTLFN_ARGS) {
    return name_pattern(SYSCTLFN_CALL(rnode), security_setidcore_path, true);
}

// dump, owner, group and mode: the int at the node's data.
int sysctl_security_setidcore(SYSCTLFN_ARGS) {
    int* const where = static_cast<int*>(rnode->sysctl_data);
    int v = *where;
    const int error = int_handler(SYSCTLFN_CALL(rnode), &v);
    if (error != 0 || !new_value(newp, newlen)) return error;
    if (kauth_authorize_system(cred_of(l), KAUTH_SYSTEM_SETIDCORE, 0, nullptr, nullptr, nullptr) != 0)
        return EPERM;
    *where = v;
    return 0;
}

int sysctl_kern_maxptys(SYSCTLFN_ARGS) {
    int v = pty_maxptys(0, false);
    const int error = int_handler(SYSCTLFN_CALL(rnode), &v);
    if (error != 0 || !new_value(newp, newlen)) return error;
    // A refusal answers 0, so 0 itself can never be taken as applied.
    return v > 0 && pty_maxptys(v, true) == v ? 0 : EINVAL;
}

// The partition in the root device's minor number (bits 0-7 and 20-31).
int sysctl_kern_root_partition(SYSCTLFN_ARGS) {
    const uint32_t m = static_cast<uint32_t>((rootdev & 0xff) | ((rootdev >> 12) & 0xfff00));
    int v = static_cast<int>(m % 8 + 8 * (m >> 19));
    return int_handler(SYSCTLFN_CALL(rnode), &v);
}

// Empty until a root device is chosen.
int sysctl_root_device(SYSCTLFN_ARGS) {
    const char* xname = root_device != nullptr ? device_xname(root_device) : "";
    struct sysctlnode node = *rnode;
    node.sysctl_data = const_cast<char*>(xname);
    node.sysctl_size = strlen(xname) + 1;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

struct clockinfo {
    int hz, tick, tickadj, stathz, profhz;
};
static_assert(sizeof(clockinfo) == 20);

int sysctl_kern_clockrate(SYSCTLFN_ARGS) {
    clockinfo ci = {hz, tick, tickadj, stathz != 0 ? stathz : hz, profhz};
    struct sysctlnode node = *rnode;
    node.sysctl_data = &ci;
    node.sysctl_size = sizeof ci;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

// The console's device number: 8 bytes, or its low 32 bits for callers
// that still have a 4-byte device number.
int sysctl_consdev(SYSCTLFN_ARGS) {
    const uint64_t dev = cn_tab != nullptr ? cn_tab->cn_dev : NODEV;
    union {
        uint64_t d64;
        uint32_t d32;
    } v;
    struct sysctlnode node = *rnode;
    if (oldlenp != nullptr && *oldlenp == sizeof v.d64) {
        v.d64 = dev;
        node.sysctl_size = sizeof v.d64;
    } else if (oldlenp != nullptr && *oldlenp == sizeof v.d32) {
        v.d32 = static_cast<uint32_t>(dev);
        node.sysctl_size = sizeof v.d32;
    } else {
        return EINVAL;
    }
    node.sysctl_data = &v;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

int sysctl_hw_usermem(SYSCTLFN_ARGS) {
    const uint64_t bytes = static_cast<uint64_t>(physmem - uvmexp.wired) * kPageSize;
    struct sysctlnode node = *rnode;
    uint64_t q = bytes;
    uint32_t i = physmem >= kHugePages ? 0xffffffffu : static_cast<uint32_t>(bytes);
    switch (rnode->sysctl_num) {
        case 6:
            node.sysctl_data = &i;
            break;
        case 14:
            node.sysctl_data = &q;
            break;
        default:
            return EINVAL;
    }
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

// The current sequence is read before the lookup, so that a read shows it
// and a write of fewer bytes replaces it whole.
int sysctl_hw_cnmagic(SYSCTLFN_ARGS) {
    char magic[128];
    int error = cn_get_magic(magic, sizeof magic);
    if (error != 0) return error;
    struct sysctlnode node = *rnode;
    node.sysctl_data = magic;
    node.sysctl_size = sizeof magic;
    error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || !new_value(newp, newlen)) return error;
    return cn_set_magic(magic);
}

// ---- Array handlers.

// A read-only leaf over a buffer made for this one request.
int lookup_buffer(SYSCTLFN_ARGS, void* buf, size_t len) {
    struct sysctlnode node = *rnode;
    node.sysctl_data = buf;
    node.sysctl_size = len;
    return sysctl_lookup(nullptr, 0, oldp, oldlenp, newp, newlen, oname, l, &node);
}

// The CPU a one-element path names, or NULL.
struct cpu_info* named_cpu(const int* name) {
    if (name[0] < 0 || static_cast<u_int>(name[0]) >= ncpu) return nullptr;
    return cpu_lookup(static_cast<u_int>(name[0]));
}

int sysctl_kern_cpid(SYSCTLFN_ARGS) {
    if (namelen > 1) return EINVAL;
    const u_int n = namelen == 0 ? ncpu : 1;
    auto* ids = static_cast<uint64_t*>(kern_malloc(n * sizeof(uint64_t), M_ZEROFILL));
    if (ids == nullptr) return ENOMEM;
    int error = 0;
    if (namelen == 1) {
        struct cpu_info* ci = named_cpu(name);
        if (ci == nullptr)
            error = ENOENT;
        else
            ids[0] = ci->ci_index;
    } else {
        for (u_int i = 0; i < n; i++) {
            struct cpu_info* ci = cpu_lookup(i);
            if (ci != nullptr) ids[i] = ci->ci_index;
        }
    }
    if (error == 0) error = lookup_buffer(SYSCTLFN_CALL(rnode), ids, n * sizeof(uint64_t));
    kern_free(ids);
    return error;
}

constexpr size_t kCpTimeRecord = CPUSTATES * sizeof(uint64_t);  // 40

// One record summed over the CPUs when the caller asks for exactly one
// record (or only the size), else one record per CPU.
int sysctl_kern_cptime(SYSCTLFN_ARGS) {
    if (namelen > 1) return EINVAL;
    const bool sum = namelen == 0 && (oldp == nullptr || (oldlenp != nullptr && *oldlenp == kCpTimeRecord));
    const u_int records = (namelen == 1 || sum) ? 1 : ncpu;
    auto* cp = static_cast<uint64_t*>(kern_malloc(records * kCpTimeRecord, M_ZEROFILL));
    if (cp == nullptr) return ENOMEM;
    int error = 0;
    if (namelen == 1) {
        struct cpu_info* ci = named_cpu(name);
        if (ci == nullptr)
            error = ENOENT;
        else
            memcpy(cp, ci->ci_schedstate.spc_cp_time, kCpTimeRecord);
    } else {
        for (u_int i = 0; i < ncpu; i++) {
            struct cpu_info* ci = cpu_lookup(i);
            if (ci == nullptr) continue;
            uint64_t* rec = sum ? cp : cp + i * CPUSTATES;
            for (int s = 0; s < CPUSTATES; s++) rec[s] += ci->ci_schedstate.spc_cp_time[s];
        }
    }
    if (error == 0) error = lookup_buffer(SYSCTLFN_CALL(rnode), cp, records * kCpTimeRecord);
    kern_free(cp);
    return error;
}

// kern.msgbufsize (31) and the buffer's text, oldest first (kern.msgbuf,
// 53).  The text is copied with the tree lock dropped; the writer may move
// on meanwhile, which at worst mixes in newer text.
int sysctl_msgbuf(SYSCTLFN_ARGS) {
    int32_t size, bufx;
    if (!msgbuf_position(&size, &bufx)) {
        msgbufenabled = 0;
        return ENXIO;
    }
    switch (rnode->sysctl_num) {
        case 31: {
            int v = size;
            return int_handler(SYSCTLFN_CALL(rnode), &v);
        }
        case 53:
            break;
        default:
            return EOPNOTSUPP;
    }
    if (newp != nullptr) return EPERM;
    if (oldlenp == nullptr) return EINVAL;
    if (oldp == nullptr) {
        *oldlenp = static_cast<size_t>(size);
        return 0;
    }
    sysctl_unlock();
    int error = 0;
    if (msgbuf_position(&size, &bufx)) {
        size_t left = *oldlenp < static_cast<size_t>(size) ? *oldlenp : static_cast<size_t>(size);
        char* to = static_cast<char*>(oldp);
        const size_t tail = static_cast<size_t>(size - bufx);
        const size_t n1 = left < tail ? left : tail;
        error = sysctl_copyout(l, &msgbufp->msg_bufc[bufx], to, n1);
        left -= n1;
        if (error == 0 && left != 0) error = sysctl_copyout(l, &msgbufp->msg_bufc[0], to + n1, left);
    } else {
        error = ENXIO;
    }
    sysctl_relock();
    return error;
}

// ---- The thread listing.

constexpr size_t kLwpRecord = 128;
// Slack added to the size of a size-only request, for threads made
// before the caller comes back with its buffer.
constexpr size_t kLwpSlack = 640;

const int sysctl_lwpflagmap[] = {LW_SINTR, 0x80, LW_SYSTEM, 0x200, 0, 0};
const int sysctl_lwpprflagmap[] = {0x800000, 0x800000, 0, 0};

void put32(uint8_t* r, size_t off, uint32_t v) { memcpy(r + off, &v, sizeof v); }
void put64(uint8_t* r, size_t off, uint64_t v) { memcpy(r + off, &v, sizeof v); }

// The 128-byte record of thread t (locked).  Kernel addresses (the thread
// record, its u-area, its wait channel) go only to callers entitled to see
// private nodes.
void fill_lwp(const struct lwp* t, uint8_t* r, bool addresses) {
    memset(r, 0, kLwpRecord);
    if (addresses) {
        put64(r, 16, reinterpret_cast<uintptr_t>(t));
        put64(r, 24, reinterpret_cast<uintptr_t>(t->l_addr));
    }
    put32(r, 32, static_cast<uint32_t>(t->l_lid));
    put32(r, 36,
          static_cast<uint32_t>(0x4 | sysctl_map_flags(sysctl_lwpflagmap, t->l_flag) |
                                sysctl_map_flags(sysctl_lwpprflagmap, t->l_prflag)));
    put32(r, 40, t->l_swtime);
    put32(r, 44, t->l_slptime);
    if (t->l_stat == LSONPROC && t->l_cpu != nullptr)
        put32(r, 48, static_cast<uint32_t>(t->l_cpu->ci_schedstate.spc_flags));
    r[56] = static_cast<uint8_t>(lwp_eprio(t));
    r[57] = static_cast<uint8_t>(t->l_priority);
    r[58] = static_cast<uint8_t>(t->l_stat);
    if (t->l_wchan != nullptr) {
        if (t->l_wmesg != nullptr) memcpy(r + 64, t->l_wmesg, strnlen(t->l_wmesg, 8));
        if (addresses) put64(r, 72, reinterpret_cast<uintptr_t>(t->l_wchan));
    }
    if (t->l_cpu != nullptr) put64(r, 80, t->l_cpu->ci_index);
    put32(r, 88, static_cast<uint32_t>(t->l_rtime.sec));
    put32(r, 92, static_cast<uint32_t>((static_cast<uint64_t>(t->l_rtime.frac >> 32) * 1000000) >> 32));
    put32(r, 96, t->l_cpticks);
    put32(r, 100, t->l_pctcpu);
    if (t->l_proc != nullptr) put32(r, 104, static_cast<uint32_t>(t->l_proc->p_pid));
    if (t->l_name != nullptr) strlcpy(reinterpret_cast<char*>(r + 108), t->l_name, 20);
}

struct lwp_walk {
    struct lwp* caller;
    bool addresses;
    char* where;      // next element in the caller's buffer, or NULL
    size_t left;      // bytes left there
    size_t elemsize;
    int elemcount;    // elements still wanted
    size_t needed;
    size_t written;
};

// Lists the threads of p (its reference lock held for reading,
// proc_lock held); p's lock is dropped around each copy.
// p_lock is taken only when p has one: a run-time condition.
int walk_lwps(struct proc* p, lwp_walk& w) NO_THREAD_SAFETY_ANALYSIS {
    if (p->p_lock != nullptr) mutex_enter(p->p_lock);
    int error = 0;
    for (struct lwp* t : ilist<&lwp::l_sibling>(p->p_lwps)) {
        if (w.where != nullptr && w.left >= w.elemsize && w.elemcount > 0) {
            uint8_t rec[kLwpRecord];
            lwp_lock(t);
            fill_lwp(t, rec, w.addresses);
            lwp_unlock(t);
            if (p->p_lock != nullptr) mutex_exit(p->p_lock);
            error = sysctl_copyout(w.caller, rec, w.where, w.elemsize < kLwpRecord ? w.elemsize : kLwpRecord);
            if (p->p_lock != nullptr) mutex_enter(p->p_lock);
            if (error != 0) break;
            // The walk goes on from t: it must still be one of p's threads.
            if (t->l_proc != p) {
                error = EAGAIN;
                break;
            }
            w.where += w.elemsize;
            w.left -= w.elemsize;
            w.written += w.elemsize;
            w.elemcount--;
        }
        w.needed += w.elemsize;
    }
    if (p->p_lock != nullptr) mutex_exit(p->p_lock);
    return error;
}

// Path {pid, element size, element count}; pid -1 lists every process's
// threads.
// proc_lock is taken only once it exists (not in early start-up).
int sysctl_kern_lwp(SYSCTLFN_ARGS) NO_THREAD_SAFETY_ANALYSIS {
    if (namelen == 1 && name[0] == SYSCTL_OP_QUERY) return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 3 || newp != nullptr || oldlenp == nullptr) return EINVAL;
    // A zero or negative element size would make the walk copy nothing
    // while counting a length that wraps.
    if (name[1] <= 0 || name[2] < 0) return EINVAL;
    const pid_t_k pid = name[0];
    lwp_walk w = {};
    w.caller = l;
    w.addresses = l == nullptr || kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_SYSCTL,
                                                         KAUTH_REQ_SYSTEM_SYSCTL_PRVT, nullptr, nullptr,
                                                         nullptr) == 0;
    w.where = static_cast<char*>(oldp);
    w.left = oldp != nullptr ? *oldlenp : 0;
    w.elemsize = static_cast<size_t>(name[1]);
    w.elemcount = name[2];

    sysctl_unlock();
    int error = 0;
    if (proc_lock != nullptr) mutex_enter(proc_lock);
    if (pid == -1) {
        for (struct proc* p = allproc_head; p != nullptr && error == 0; p = p->p_list.le_next) {
            if ((p->p_flag & PK_MARKER) != 0) continue;
            if (!rw_tryenter(&p->p_reflock, RW_READER)) continue;
            error = walk_lwps(p, w);
            rw_exit(&p->p_reflock);
        }
    } else {
        struct proc* p = proc_find(pid);
        if (p == nullptr || !rw_tryenter(&p->p_reflock, RW_READER)) {
            error = ESRCH;
        } else {
            error = walk_lwps(p, w);
            rw_exit(&p->p_reflock);
        }
    }
    if (proc_lock != nullptr) mutex_exit(proc_lock);
    sysctl_relock();
    if (error != 0) return error;
    if (oldp == nullptr) {
        *oldlenp = w.needed + kLwpSlack;
        return 0;
    }
    *oldlenp = w.written;
    return w.written < w.needed ? ENOMEM : 0;
}

// ---- Creation.

struct node_def {
    int num;  // SYSCTL_OP_CREATE: a dynamic number
    const char* name;
    const char* desc;
    int type;
    int flags;  // beyond SYSCTL_F_PERMANENT
    sysctlfn func;
    uint64_t qv;
    void* data;
    size_t size;
};

void create_all(struct sysctllog** clog, int parent, const node_def* defs, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const node_def& s = defs[i];
        (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | s.flags, s.type, s.name, s.desc, s.func,
                             s.qv, s.data, s.size, parent, s.num, SYSCTL_PATH_END);
    }
}

constexpr int I = SYSCTL_F_IMMEDIATE;
constexpr int RW = SYSCTL_F_READWRITE;
constexpr int H = SYSCTL_F_HEX;
constexpr int kPosix = 200112;

#define POSIX_OPTION(num, nm, what)                                                                                   \
    {num, nm,                                                                                                        \
     "Version of IEEE Std 1003.1 and its " what " option to which the system attempts to conform", SYSCTL_T_INT, I, \
     nullptr, kPosix, nullptr, 0}
#define AVAILABLE(num, nm, what)                                                                                     \
    {num, nm, "Whether the POSIX 1003.1b " what " Option is available on this system", SYSCTL_T_INT, I, nullptr, 1, \
     nullptr, 0}

}  // namespace

SYSCTL_SETUP(sysctl_kern_setup, "kern") {
    const node_def kern[] = {
        {5, "maxvnodes", "Maximum number of vnodes", SYSCTL_T_INT, RW, sysctl_kern_maxvnodes, 0, nullptr, 0},
        {6, "maxproc", "Maximum number of simultaneous processes", SYSCTL_T_INT, RW, sysctl_kern_maxproc, 0, nullptr,
         0},
        {7, "maxfiles", "Maximum number of open files", SYSCTL_T_INT, RW, nullptr, 0, &maxfiles, sizeof maxfiles},
        {8, "argmax", "Maximum number of bytes of arguments to execve(2)", SYSCTL_T_INT, I, nullptr, 262144, nullptr,
         0},
        {11, "hostid", "System host ID number", SYSCTL_T_INT, RW | H, sysctl_kern_hostid, 0, nullptr, 0},
        {12, "clockrate", "Kernel clock rates", SYSCTL_T_STRUCT, 0, sysctl_kern_clockrate, 0, nullptr,
         sizeof(clockinfo)},
        {80, "hardclock_ticks", "Number of hardclock ticks", SYSCTL_T_INT, 0, nullptr, 0,
         const_cast<int*>(&hardclock_ticks), sizeof(int)},
        {13, "vnode", "System vnode table", SYSCTL_T_STRUCT, 0, sysctl_kern_vnode, 0, nullptr, 0},
        {16, "profiling", "Profiling information (not available)", SYSCTL_T_NODE, 0, sysctl_notavail, 0, nullptr, 0},
        {17, "posix1version",
         "Version of ISO/IEC 9945 (POSIX 1003.1) with which the operating system attempts to comply", SYSCTL_T_INT,
         I, nullptr, kPosix, nullptr, 0},
        {18, "ngroups", "Maximum number of supplemental groups", SYSCTL_T_INT, I, nullptr, 16, nullptr, 0},
        {19, "job_control", "Whether job control is available", SYSCTL_T_INT, I, nullptr, 1, nullptr, 0},
        {20, "saved_ids", "Whether POSIX saved set-group/user ID is available", SYSCTL_T_INT, I, nullptr, 0, nullptr,
         0},
        {SYSCTL_OP_CREATE, "boothowto", "Flags from boot loader", SYSCTL_T_INT, H, nullptr, 0, &boothowto,
         sizeof boothowto},
        {83, "boottime", "System boot time", SYSCTL_T_STRUCT, 0, nullptr, 0, &boottime, sizeof boottime},
        {23, "maxpartitions", "Maximum number of partitions allowed per disk", SYSCTL_T_INT, I, nullptr, 16, nullptr,
         0},
        {26, "timex", nullptr, SYSCTL_T_STRUCT, 0, sysctl_notavail, 0, nullptr, 0},
        {29, "rtc_offset", "Offset of real time clock from UTC in minutes", SYSCTL_T_INT, RW, sysctl_kern_rtc_offset,
         0, nullptr, 0},
        {30, "root_device", "Name of the root device", SYSCTL_T_STRING, 0, sysctl_root_device, 0, nullptr, 0},
        {31, "msgbufsize", "Size of the kernel message buffer", SYSCTL_T_INT, 0, sysctl_msgbuf, 0, nullptr, 0},
        AVAILABLE(32, "fsync", "File Synchronization"),
        {82, "ipc", "SysV IPC options", SYSCTL_T_NODE, 0, nullptr, 0, nullptr, 0},
        AVAILABLE(37, "synchronized_io", "Synchronized I/O"),
        {38, "iov_max", "Maximum number of iovec structures per process", SYSCTL_T_INT, I, nullptr, 1024, nullptr, 0},
        AVAILABLE(40, "mapped_files", "Memory Mapped Files"),
        AVAILABLE(41, "memlock", "Process Memory Locking"),
        AVAILABLE(42, "memlock_range", "Range Memory Locking"),
        AVAILABLE(43, "memory_protection", "Memory Protection"),
        {44, "login_name_max", "Maximum login name length", SYSCTL_T_INT, I, nullptr, 17, nullptr, 0},
        {45, "defcorename", "Default core file name", SYSCTL_T_STRING, RW, sysctl_kern_defcorename, 0, defcorename,
         sizeof defcorename},
        {46, "logsigexit", "Log process exit when caused by signals", SYSCTL_T_INT, RW, nullptr, 0, &kern_logsigexit,
         sizeof kern_logsigexit},
        {49, "fscale", "Kernel fixed-point scale factor", SYSCTL_T_INT, I, nullptr, FSCALE, nullptr, 0},
        {50, "ccpu", "Scheduler exponential decay value", SYSCTL_T_INT, 0, nullptr, 0,
         const_cast<fixpt_t*>(&ccpu), sizeof ccpu},
        {51, "cp_time", "Clock ticks spent in different CPU states", SYSCTL_T_STRUCT, 0, sysctl_kern_cptime, 0,
         nullptr, 0},
        {53, "msgbuf", "Kernel message buffer", SYSCTL_T_INT, 0, sysctl_msgbuf, 0, nullptr, 0},
        {54, "consdev", "Console device", SYSCTL_T_STRUCT, 0, sysctl_consdev, 0, nullptr, sizeof(uint64_t)},
        {55, "maxptys", "Maximum number of pseudo-ttys", SYSCTL_T_INT, 0, sysctl_kern_maxptys, 0, nullptr, 0},
        {57, "maxphys", "Maximum raw I/O transfer size", SYSCTL_T_INT, I, nullptr, 65536, nullptr, 0},
        {60, "monotonic_clock", "Implementation version of the POSIX 1003.1b Monotonic Clock Option", SYSCTL_T_INT,
         I, nullptr, kPosix, nullptr, 0},
        {62, "labelsector", "Sector number containing the disklabel", SYSCTL_T_INT, I, nullptr, 1, nullptr, 0},
        {63, "labeloffset", "Offset of the disklabel within the sector", SYSCTL_T_INT, I, nullptr, 0, nullptr, 0},
        {SYSCTL_OP_CREATE, "labelusesmbr", "disklabel is inside MBR partition", SYSCTL_T_INT, I, nullptr, 1, nullptr,
         0},
        {64, "lwp", "System-wide LWP information", SYSCTL_T_NODE, 0, sysctl_kern_lwp, 0, nullptr, 0},
        {65, "forkfsleep", "Milliseconds to sleep on fork failure due to process limits", SYSCTL_T_INT, RW,
         sysctl_kern_forkfsleep, 0, nullptr, 0},
        POSIX_OPTION(66, "posix_threads", "Threads"),
        POSIX_OPTION(67, "posix_semaphores", "Semaphores"),
        POSIX_OPTION(68, "posix_barriers", "Barriers"),
        POSIX_OPTION(69, "posix_timers", "Timers"),
        POSIX_OPTION(70, "posix_spin_locks", "Spin Locks"),
        POSIX_OPTION(71, "posix_reader_writer_locks", "Read-Write Locks"),
        {72, "dump_on_panic", "Perform a crash dump on system panic", SYSCTL_T_INT, RW, nullptr, 0, &dumponpanic,
         sizeof dumponpanic},
        {74, "root_partition", "Root partition on the root device", SYSCTL_T_INT, 0, sysctl_kern_root_partition, 0,
         nullptr, 0},
        {79, "cp_id", "Mapping of CPU number to CPU id", SYSCTL_T_STRUCT, 0, sysctl_kern_cpid, 0, nullptr, 0},
        {SYSCTL_OP_CREATE, "no_sa_support", "0 if the kernel supports SA, otherwise it doesn't", SYSCTL_T_INT, RW | I,
         nullptr, 1, nullptr, 0},
        {SYSCTL_OP_CREATE, "configname", "Name of config file", SYSCTL_T_STRING, 0, nullptr, 0,
         const_cast<char*>(kernel_config), 0},
        {SYSCTL_OP_CREATE, "buildinfo", "Information from build environment", SYSCTL_T_STRING, 0, nullptr, 0,
         buildinfo, 0},
    };
    create_all(clog, 1, kern, sizeof kern / sizeof kern[0]);
    const node_def ipc[] = {
        {2, "sysvmsg", "System V style message support available", SYSCTL_T_INT, I, nullptr, 1, nullptr, 0},
        {3, "sysvsem", "System V style semaphore support available", SYSCTL_T_INT, I, nullptr, 1, nullptr, 0},
        {4, "sysvshm", "System V style shared memory support available", SYSCTL_T_INT, I, nullptr, 1, nullptr, 0},
    };
    for (const node_def& s : ipc)
        (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | s.flags, s.type, s.name, s.desc,
                             s.func, s.qv, s.data, s.size, 1, 82, s.num, SYSCTL_PATH_END);

    // kern.coredump.setid and kern.posix: numbers chosen at creation, the
    // leaves made below the nodes just made.
    const struct sysctlnode* coredump = nullptr;
    const struct sysctlnode* setid = nullptr;
    (void)sysctl_createv(clog, 0, nullptr, &coredump, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "coredump",
                         "Coredump settings.", nullptr, 0, nullptr, 0, 1, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    if (coredump != nullptr)
        (void)sysctl_createv(clog, 0, &coredump, &setid, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "setid",
                             "Set-id processes' coredump settings.", nullptr, 0, nullptr, 0, SYSCTL_OP_CREATE,
                             SYSCTL_PATH_END);
    if (setid != nullptr) {
        const node_def leaves[] = {
            {SYSCTL_OP_CREATE, "dump", "Allow set-id processes to dump core.", SYSCTL_T_INT, RW,
             sysctl_security_setidcore, 0, &security_setidcore_dump, sizeof security_setidcore_dump},
            {SYSCTL_OP_CREATE, "path", "Path pattern for set-id coredumps.", SYSCTL_T_STRING, RW,
             sysctl_security_setidcorename, 0, security_setidcore_path, sizeof security_setidcore_path},
            {SYSCTL_OP_CREATE, "owner", "Owner id for set-id processes' cores.", SYSCTL_T_INT, RW,
             sysctl_security_setidcore, 0, &security_setidcore_owner, sizeof security_setidcore_owner},
            {SYSCTL_OP_CREATE, "group", "Group id for set-id processes' cores.", SYSCTL_T_INT, RW,
             sysctl_security_setidcore, 0, &security_setidcore_group, sizeof security_setidcore_group},
            {SYSCTL_OP_CREATE, "mode", "Mode for set-id processes' cores.", SYSCTL_T_INT, RW,
             sysctl_security_setidcore, 0, &security_setidcore_mode, sizeof security_setidcore_mode},
        };
        for (const node_def& s : leaves)
            (void)sysctl_createv(clog, 0, &setid, nullptr, SYSCTL_F_PERMANENT | s.flags, s.type, s.name, s.desc,
                                 s.func, s.qv, s.data, s.size, s.num, SYSCTL_PATH_END);
    }
    const struct sysctlnode* posix = nullptr;
    (void)sysctl_createv(clog, 0, nullptr, &posix, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "posix", "POSIX options",
                         nullptr, 0, nullptr, 0, 1, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    if (posix != nullptr)
        (void)sysctl_createv(clog, 0, &posix, nullptr, SYSCTL_F_PERMANENT | RW, SYSCTL_T_INT, "semmax",
                             "Maximal number of semaphores", nullptr, 0, &ksem_max, sizeof ksem_max,
                             SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}

SYSCTL_SETUP(sysctl_hw_setup, "hw") {
    const uint64_t bytes = static_cast<uint64_t>(physmem) * kPageSize;
    const char* model = cpu_getmodel();
    const node_def hw[] = {
        {1, "machine", "Machine class", SYSCTL_T_STRING, 0, nullptr, 0, machine, 0},
        // The CPU is identified at its attachment, after the tree is made:
        // the node keeps the model's buffer, not the text it holds now.
        {2, "model", "Machine model", SYSCTL_T_STRING, 0, nullptr, 0, const_cast<char*>(model), CPU_MODEL_LEN},
        {3, "ncpu", "Number of CPUs configured", SYSCTL_T_INT, 0, nullptr, 0, &ncpu, sizeof ncpu},
        {4, "byteorder", "System byte order", SYSCTL_T_INT, I, nullptr, 1234, nullptr, 0},
        {5, "physmem", "Bytes of physical memory", SYSCTL_T_INT, I, nullptr,
         physmem < kHugePages ? static_cast<uint32_t>(bytes) : 0xffffffffu, nullptr, 0},
        {6, "usermem", "Bytes of non-kernel memory", SYSCTL_T_INT, 0, sysctl_hw_usermem, 0, nullptr, 0},
        {7, "pagesize", "Software page size", SYSCTL_T_INT, I, nullptr, kPageSize, nullptr, 0},
        {10, "machine_arch", "Machine CPU class", SYSCTL_T_STRING, 0, nullptr, 0, machine_arch, 0},
        {11, "alignbytes", "Alignment constraint for all possible data types", SYSCTL_T_INT, I, nullptr, 7, nullptr,
         0},
        {12, "cnmagic", "Console magic key sequence", SYSCTL_T_STRING, RW | H, sysctl_hw_cnmagic, 0, nullptr, 128},
        {13, "physmem64", "Bytes of physical memory", SYSCTL_T_QUAD, I, nullptr, bytes, nullptr, 0},
        {14, "usermem64", "Bytes of non-kernel memory", SYSCTL_T_QUAD, 0, sysctl_hw_usermem, 0, nullptr, 0},
        {16, "ncpuonline", "Number of CPUs online", SYSCTL_T_INT, 0, nullptr, 0, &ncpuonline, sizeof ncpuonline},
    };
    create_all(clog, 6, hw, sizeof hw / sizeof hw[0]);
}
