// The sysctl tree engine: the walk, the standard leaf handler, the
// management operations (query, create, destroy, describe, map), kernel
// creation with its log, and the system call.
//
// Every children array is sorted by node number, so a path element is
// found by binary search.  An alias node keeps its target's number in the
// union where interior nodes keep their children: never read children of
// an alias.

#include "sys/sysctl.h"

#include <stdarg.h>

#include "sys/ktrace.h"
#include "sys/kauth.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ksyms.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

// Keeps a tree of numbered, named values that threads and kernel code can read, set, list, extend
// and prune. sys___sysctl and old_sysctl take the tree lock and call sysctl_dispatch, which walks
// the path with sysctl_locate and passes what is left to the node's handler, to sysctl_lookup or
// to a management operation. A null l means a kernel caller, which skips authorization and uses
// kernel copies. Creation and removal stamp a new version from the changed place up to the root.
// sysctl_createv and sysctl_destroyv wrap these operations for kernel code, and sysctl_teardown
// undoes what a log recorded.
__link_set_decl(sysctl_funcs, sysctl_setup_fn);

extern "C" {

// Set up statically so that nodes can hang from it before sysctl_init runs. Its write flag matters
// beyond this tree: sysctl_destroy, and sysctl_create once a tree is finalized, test it even when
// the node lives under another root.
struct sysctlnode sysctl_root = {
    .sysctl_flags = SYSCTL_VERSION | SYSCTL_T_NODE | SYSCTL_F_READWRITE | SYSCTL_F_ROOT,
    // The dynamic-number counter: nodes made before sysctl_init (the
    // early board tests) must not take the fixed numbers below 1025 either.
    .sysctl_num = 1024,
    .sysctl_name = "(root)",
    .sysctl_ver = 0,
    .__rsvd = 0,
    .sysctl_un = {},
    .sysctl_size = sizeof(struct sysctlnode),
    .sysctl_func = nullptr,
    .sysctl_parent = nullptr,
    .sysctl_desc = nullptr,
};

// Guards the shape of the tree and the node records. Nodes sit by value in their parent's array,
// so a pointer to one holds good just while this lock keeps siblings from being added or removed.
krwlock_t sysctl_treelock;
kmutex_t sysctl_file_marker_lock;

}  // extern "C"

namespace {

constexpr size_t kNodeSize = sizeof(struct sysctlnode);

bool version_ok(const struct sysctlnode* n) { return SYSCTL_VERS(n->sysctl_flags) == SYSCTL_VERSION; }

bool is_node(const struct sysctlnode* n) { return SYSCTL_TYPE(n->sysctl_flags) == SYSCTL_T_NODE; }

bool writable(const struct sysctlnode* n) { return (n->sysctl_flags & SYSCTL_F_READWRITE) != 0; }

// Children in use of an interior node; aliases have none.
u_int nchildren(const struct sysctlnode* n) {
    // The alias test must come before sysctl_child is read, because an alias keeps a number in the
    // same union. A leaf also gives 0, so callers can loop over the result without checking the
    // type first.
    if (!is_node(n) || (n->sysctl_flags & SYSCTL_F_ALIAS) != 0 || n->sysctl_child == nullptr) return 0;
    return n->sysctl_clen;
}

// The walk hands out const pointers, and the code that changes a node casts them back here. The
// cast gives no right to write: the caller must hold the tree lock exclusively for that.
struct sysctlnode* mutable_node(const struct sysctlnode* n) { return const_cast<struct sysctlnode*>(n); }

// The root of the tree n lives in: the node flagged as a root, or the top.
const struct sysctlnode* tree_root(const struct sysctlnode* n) {
    while ((n->sysctl_flags & SYSCTL_F_ROOT) == 0 && n->sysctl_parent != nullptr) n = n->sysctl_parent;
    return n;
}

// On a root, SYSCTL_F_PERMANENT means that start-up is over, as set by sysctl_finalize. On other
// nodes the same bit forbids destruction.
bool finalized(const struct sysctlnode* root) { return (root->sysctl_flags & SYSCTL_F_PERMANENT) != 0; }

// The child of pnode numbered num, by binary search, or NULL.
struct sysctlnode* find_child(const struct sysctlnode* pnode, int num) {
    // The search keeps the answer, if there is one, within [lo, hi). With numbers 1, 4, 9 and num
    // 9, mid is 1, then lo becomes 2, mid is 2 and the slot is found. An empty range gives NULL at
    // once.
    u_int lo = 0, hi = nchildren(pnode);
    struct sysctlnode* c = pnode->sysctl_child;
    while (lo < hi) {
        const u_int mid = lo + (hi - lo) / 2;
        if (c[mid].sysctl_num == num) return &c[mid];
        if (c[mid].sysctl_num < num)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

int authorize(struct lwp* l, int req) {
    return kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_SYSCTL, req, nullptr, nullptr, nullptr);
}

// The children of slot n moved with it: re-point their parent links.
void repoint_children(struct sysctlnode* n) {
    if (!is_node(n) || (n->sysctl_flags & SYSCTL_F_ALIAS) != 0 || n->sysctl_child == nullptr) return;
    // Runs over csize, not clen, so the spare slots point to the right parent too. Needed whenever
    // n itself has changed address, since its children still hold the old one.
    for (u_int i = 0; i < n->sysctl_csize; i++) n->sysctl_child[i].sysctl_parent = n;
}

// Stamps v on n and every ancestor up to its tree's root.
void stamp_versions(struct sysctlnode* n, uint32_t v) {
    // Siblings off this path keep their versions. A leaf therefore keeps the version it got at
    // creation, while an interior node's version changes with each creation or removal below it.
    // sysctl_teardown relies on that difference.
    for (;;) {
        n->sysctl_ver = v;
        if ((n->sysctl_flags & SYSCTL_F_ROOT) != 0 || n->sysctl_parent == nullptr) return;
        n = n->sysctl_parent;
    }
}

bool valid_name(const char* name) {
    // strnlen gives SYSCTL_NAMELEN when no terminator is found, so an unterminated name from a
    // caller is refused without reading past the field. An empty name is refused as well.
    const size_t len = strnlen(name, SYSCTL_NAMELEN);
    if (len == 0 || len >= SYSCTL_NAMELEN) return false;
    // A leading digit is refused, so a name cannot be mistaken for a node number: "a1" passes and
    // "1a" does not.
    if (name[0] >= '0' && name[0] <= '9') return false;
    for (size_t i = 0; i < len; i++) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// Copies a node record in from a caller's new value: exactly one version-1
// record.
int record_in(struct lwp* l, const void* newp, size_t newlen, struct sysctlnode* rec) {
    // The size must match exactly, since the whole structure is copied. The version is tested
    // after the copy because it is part of the record itself.
    if (newp == nullptr || newlen != kNodeSize) return EINVAL;
    const int error = sysctl_copyin(l, newp, rec, kNodeSize);
    if (error != 0) return error;
    return version_ok(rec) ? 0 : EINVAL;
}

// Hands a node's record back when it fits; the length is always 96.
int record_out(struct lwp* l, const struct sysctlnode* n, void* oldp, size_t* oldlenp) {
    int error = 0;
    // A buffer that is too short gets nothing, not a partial record, and that is no error here:
    // the caller sees from the length what is needed.
    if (oldp != nullptr && oldlenp != nullptr && *oldlenp >= kNodeSize) error = sysctl_copyout(l, n, oldp, kNodeSize);
    if (oldlenp != nullptr) *oldlenp = kNodeSize;
    return error;
}

void free_owned(struct sysctlnode* n) {
    // The flags tell whether the node must free its value and its description; memory without them
    // belongs to someone else. Clearing pointer and flag together makes a second call on the same
    // node harmless.
    if ((n->sysctl_flags & SYSCTL_F_OWNDATA) != 0) {
        kern_free(n->sysctl_data);
        n->sysctl_data = nullptr;
        n->sysctl_flags &= ~SYSCTL_F_OWNDATA;
    }
    if ((n->sysctl_flags & SYSCTL_F_OWNDESC) != 0) {
        kern_free(const_cast<char*>(n->sysctl_desc));
        n->sysctl_desc = nullptr;
        n->sysctl_flags &= ~SYSCTL_F_OWNDESC;
    }
}

// An owned copy of a kernel string, or NULL.
char* own_copy(const char* s) {
    const size_t len = strlen(s) + 1;
    char* p = static_cast<char*>(kern_malloc(len, M_NONBLOCK));
    if (p != nullptr) memcpy(p, s, len);
    return p;
}

// The path of n from the top of its tree (the root not included) in
// path[0..*len); false when it is deeper than a path can be.
bool path_of(const struct sysctlnode* n, int* path, u_int* len) {
    // Climbing yields the numbers from the leaf upwards, so they are gathered in rev and turned
    // round at the end. For the node 1.20.3, rev holds 3, 20, 1 and path receives 1, 20, 3. A root
    // gives length 0.
    int rev[CTL_MAXNAME];
    u_int depth = 0;
    while ((n->sysctl_flags & SYSCTL_F_ROOT) == 0 && n->sysctl_parent != nullptr) {
        if (depth == CTL_MAXNAME) return false;
        rev[depth++] = n->sysctl_num;
        n = n->sysctl_parent;
    }
    for (u_int i = 0; i < depth; i++) path[i] = rev[depth - 1 - i];
    *len = depth;
    return true;
}

// The interior node at rnode's path in the overlay tree of the calling
// process's emulation, or NULL: a query reports the overlay's leaves in
// place of the native ones.
const struct sysctlnode* overlay_of(struct lwp* l, const struct sysctlnode* rnode) {
    if (l == nullptr || l->l_proc == nullptr || l->l_proc->p_emul == nullptr) return nullptr;
    const struct sysctlnode* onode = l->l_proc->p_emul->e_sysctlovly;
    // When rnode already lies in the overlay tree there is nothing to lay over it.
    if (onode == nullptr || tree_root(rnode) == onode) return nullptr;
    int path[CTL_MAXNAME];
    u_int len;
    if (!path_of(rnode, path, &len)) return nullptr;
    // The native walk already asked for any private right on this path.
    if (sysctl_locate(nullptr, path, len, &onode, nullptr) != 0) return nullptr;
    // The result is searched for children by sysctl_query, so a leaf or an alias at this path
    // counts as no overlay.
    return is_node(onode) && (onode->sysctl_flags & SYSCTL_F_ALIAS) == 0 ? onode : nullptr;
}

// Records node in *logp (made on first use); failures only skip logging.
void log_add(struct sysctllog** logp, const struct sysctlnode* node) {
    // The log is one int array filled from its end towards its start, and log_left is both the
    // free space and the index of the newest record. Reading upwards from log_left thus meets the
    // newest node first, which lets sysctl_teardown remove children before their parents.
    struct sysctllog* log = *logp;
    if (log == nullptr) {
        log = static_cast<struct sysctllog*>(kern_malloc(sizeof *log, M_NONBLOCK | M_ZEROFILL));
        if (log == nullptr) return;
        log->log_num = static_cast<int*>(kern_malloc(16 * sizeof(int), M_NONBLOCK | M_ZEROFILL));
        if (log->log_num == nullptr) {
            kern_free(log);
            return;
        }
        log->log_size = 16;
        log->log_left = 16;
        *logp = log;
    }
    int path[CTL_MAXNAME];
    int n = 0;
    const struct sysctlnode* p = node;
    while ((p->sysctl_flags & SYSCTL_F_ROOT) == 0 && p->sysctl_parent != nullptr) {
        if (n == CTL_MAXNAME) return;
        path[n++] = p->sysctl_num;
        p = p->sysctl_parent;
    }
    // One log serves one tree. The first node fixes the root, and a node from another tree is
    // reported and left out, because the recorded paths are looked up from that single root.
    if (log->log_root == nullptr) {
        log->log_root = p;
    } else if (log->log_root != p) {
        kern::printf("sysctl: log %p root mismatch (%p)\n", static_cast<const void*>(log),
                     static_cast<const void*>(p));
        return;
    }
    // A record is the path plus three header words. A node at 1.1025 needs 5 ints, so a fresh log
    // goes from 16 free to 11.
    const int need = n + 3;
    if (log->log_left < need) {
        int* bigger = static_cast<int*>(kern_malloc(2 * log->log_size * sizeof(int), M_NONBLOCK | M_ZEROFILL));
        if (bigger == nullptr) return;
        // The old contents go into the upper half, since records grow downwards and the free space
        // must stay in front. With size 16 and left 2, the new size is 32 and left becomes 18,
        // still the index of the newest record.
        memcpy(bigger + log->log_size, log->log_num, log->log_size * sizeof(int));
        kern_free(log->log_num);
        log->log_num = bigger;
        log->log_left += log->log_size;
        log->log_size *= 2;
        if (log->log_left < need) return;
    }
    log->log_left -= need;
    int* r = &log->log_num[log->log_left];
    // An interior node is logged with version 0, because its version changes when children come
    // and go. A leaf's version stays, so it can later prove that the leaf is still the one that
    // was logged.
    r[0] = is_node(node) ? 0 : static_cast<int>(node->sysctl_ver);
    r[1] = static_cast<int>(SYSCTL_TYPE(node->sysctl_flags));
    r[2] = n;
    for (int i = 0; i < n; i++) r[3 + i] = path[n - 1 - i];
}

// Reads a number list ending with SYSCTL_PATH_END (or, when create_ok,
// SYSCTL_OP_CREATE) into name; *term gets the terminator.
int read_numbers(va_list ap, int* name, u_int* namelen, bool create_ok, int* term) {
    u_int n = 0;
    for (;;) {
        // The list must hold plain ints and end with an accepted terminator, since nothing else
        // tells where the arguments stop short of the length limit.
        const int v = va_arg(ap, int);
        if (v == SYSCTL_PATH_END || (create_ok && v == SYSCTL_OP_CREATE)) {
            *term = v;
            break;
        }
        if (v == SYSCTL_OP_CREATESYM || (!create_ok && v == SYSCTL_OP_CREATE)) return EINVAL;
        // At most CTL_MAXNAME - 1 numbers are accepted, so name is never filled to its last slot.
        if (n == CTL_MAXNAME - 1) return ENAMETOOLONG;
        name[n++] = v;
    }
    *namelen = n;
    return 0;
}

}  // namespace

extern "C" {

// ---- Locks.

// The tree lock is taken shared or exclusive as the caller asks and held
// across calls; the analysis follows neither.
void sysctl_lock(bool write) NO_THREAD_SAFETY_ANALYSIS {
    // The mode is noted in the thread's flags because a handler that drops the lock does not know
    // how it was taken; sysctl_relock reads the note to take it the same way. The flag is written
    // after the lock is held.
    if (write) {
        rw_enter(&sysctl_treelock, RW_WRITER);
        curlwp->l_pflag |= LP_SYSCTLWRITE;
    } else {
        rw_enter(&sysctl_treelock, RW_READER);
        curlwp->l_pflag &= ~LP_SYSCTLWRITE;
    }
}

void sysctl_unlock(void) NO_THREAD_SAFETY_ANALYSIS { rw_exit(&sysctl_treelock); }

// Retakes the lock a handler dropped, in the mode sysctl_lock recorded.
void sysctl_relock(void) NO_THREAD_SAFETY_ANALYSIS {
    rw_enter(&sysctl_treelock, (curlwp->l_pflag & LP_SYSCTLWRITE) != 0 ? RW_WRITER : RW_READER);
}

// ---- Transfers: user copies for a thread, fault-tolerant kernel copies
// ---- without one.

int sysctl_copyin(struct lwp* l, const void* uaddr, void* kaddr, size_t len) {
    // Without a thread, both addresses are kernel addresses, and kcopy reports a bad one as an
    // error. That is how sysctl_createv can pass a record on its own stack through the same code
    // as a system call.
    if (l == nullptr) return kcopy(uaddr, kaddr, len);
    const int error = copyin(uaddr, kaddr, len);
    if (ktrace_on) ktr_mibio(-1, 1, uaddr, len, error);
    return error;
}

int sysctl_copyout(struct lwp* l, const void* kaddr, void* uaddr, size_t len) {
    if (l == nullptr) return kcopy(kaddr, uaddr, len);
    const int error = copyout(kaddr, uaddr, len);
    if (ktrace_on) ktr_mibio(-1, 0, uaddr, len, error);
    return error;
}

int sysctl_copyinstr(struct lwp* l, const void* uaddr, void* kaddr, size_t len, size_t* done) {
    if (l == nullptr) return copystr(uaddr, kaddr, len, done);
    // The count goes to a local first because the trace record needs it even when the caller
    // passes a null done.
    size_t n = 0;
    const int error = copyinstr(uaddr, kaddr, len, &n);
    if (ktrace_on) ktr_mibio(-1, 1, uaddr, n, error);
    if (done != nullptr) *done = n;
    return error;
}

// ---- The system call.

int sys___sysctl(struct lwp* l, const struct sys___sysctl_args* uap, register_t* retval) {
    (void)retval;
    size_t oldlen = 0;
    int error;
    if (uap->oldlenp != nullptr) {
        error = copyin(uap->oldlenp, &oldlen, sizeof oldlen);
        if (error != 0) return error;
    }
    // oldlen is about to be overwritten with the size of the value, so the size of the caller's
    // buffer is kept for the comparison at the end.
    const size_t savelen = oldlen;
    if (uap->namelen < 1 || uap->namelen > CTL_MAXNAME) return EINVAL;
    int name[CTL_MAXNAME];
    error = copyin(uap->name, name, uap->namelen * sizeof(int));
    if (error != 0) return error;
    if (ktrace_on) ktr_mib(name, uap->namelen);

    // A request with a new value takes the lock exclusively, which covers creation, removal and
    // setting a value; a plain read shares it. The lock stays held across the handler.
    sysctl_lock(uap->newv != nullptr);
    error = sysctl_dispatch(name, uap->namelen, uap->oldv, &oldlen, uap->newv, uap->newlen, name, l, nullptr);
    sysctl_unlock();

    if (uap->oldlenp == nullptr) return error;
    // The length is copied out even when the request failed, but the request's own error is
    // reported before a failure of this copy.
    const int nerror = copyout(&oldlen, uap->oldlenp, sizeof oldlen);
    if (error != 0) return error;
    if (nerror != 0) return nerror;
    // A short buffer is found out here, after the handler has copied what fits. With room for 50
    // bytes and a value of 80, the caller gets 50 bytes, a length of 80 and ENOMEM. With a null
    // oldv the call just asks for the size and succeeds.
    if (uap->oldv != nullptr && oldlen > savelen) return ENOMEM;
    return 0;
}

int old_sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen, struct lwp* l) {
    // Does what sys___sysctl does for callers whose name and length already lie in kernel memory.
    // A null oldlenp counts as a length of 0, so with a non-null oldp a value of any size then
    // gives ENOMEM.
    size_t oldlen = oldlenp != nullptr ? *oldlenp : 0;
    const size_t savelen = oldlen;
    sysctl_lock(newp != nullptr);
    const int error = sysctl_dispatch(name, namelen, oldp, &oldlen, newp, newlen, name, l, nullptr);
    sysctl_unlock();
    if (oldlenp != nullptr) *oldlenp = oldlen;
    if (error != 0) return error;
    if (oldp != nullptr && oldlen > savelen) return ENOMEM;
    return 0;
}

// ---- Dispatch and the walk.

int sysctl_dispatch(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                    const int* oname, struct lwp* l, const struct sysctlnode* rnode) {
    if (rnode != nullptr && !version_ok(rnode)) {
        kern::printf("sysctl_dispatch: rnode %p wrong version\n", static_cast<const void*>(rnode));
        return EINVAL;
    }
    const struct sysctlnode* node = rnode;
    int ni = 0;
    // On return, node is the deepest node reached and ni the count of numbers used up. Both are
    // meaningful after an error too, and the choices below depend on that.
    const int error = sysctl_locate(l, name, namelen, &node, &ni);
    if (node == nullptr) return error;
    // A node's own handler comes first, even when the walk stopped early with an error. It
    // receives the numbers that are left, so it can serve a whole subtree that has no nodes in the
    // tree.
    if (node->sysctl_func != nullptr)
        return node->sysctl_func(name + ni, namelen - ni, oldp, oldlenp, newp, newlen, oname, l, node);
    if (error == 0) return sysctl_lookup(name + ni, namelen - ni, oldp, oldlenp, newp, newlen, oname, l, node);
    // An operation must be the last number of the name. For {1, 7, SYSCTL_OP_QUERY} the walk stops
    // with ENOENT and ni 2 at node 1.7; 2 + 1 equals the length 3 and the number is negative, so
    // node 1.7 is queried.
    if (error == ENOENT && static_cast<u_int>(ni) + 1 == namelen && name[ni] < 0) {
        const int* op = name + ni;
        switch (name[ni]) {
            case SYSCTL_OP_QUERY:
                return sysctl_query(op, 1, oldp, oldlenp, newp, newlen, oname, l, node);
            case SYSCTL_OP_CREATE:
            case SYSCTL_OP_CREATESYM:
                // Creation and destruction are described by a record in newp. Asking for it here
                // also ties them to the exclusive lock, which sys___sysctl and old_sysctl take
                // just when newp is given.
                if (newp == nullptr) return EINVAL;
                return sysctl_create(op, 1, oldp, oldlenp, newp, newlen, oname, l, node);
            case SYSCTL_OP_DESTROY:
                if (newp == nullptr) return EINVAL;
                return sysctl_destroy(op, 1, oldp, oldlenp, newp, newlen, oname, l, node);
            case SYSCTL_OP_MMAP:
                return sysctl_mmap(op, 1, oldp, oldlenp, newp, newlen, oname, l, node);
            case SYSCTL_OP_DESCRIBE:
                return sysctl_describe(op, 1, oldp, oldlenp, newp, newlen, oname, l, node);
            default:
                return EOPNOTSUPP;
        }
    }
    return error;
}

int sysctl_locate(struct lwp* l, const int* name, u_int namelen, const struct sysctlnode** rnode, int* nip) {
    // A null start means the native root. *rnode is set straight away, so the caller holds a
    // usable node on the early returns as well.
    const struct sysctlnode* node = *rnode != nullptr ? *rnode : &sysctl_root;
    *rnode = node;
    if (nip != nullptr) *nip = 0;
    if (namelen == 0) return 0;
    if (!version_ok(node)) {
        kern::printf("sysctl_locate: pnode %p wrong version\n", static_cast<const void*>(node));
        return EINVAL;
    }
    // Numbers remain but there is nothing below: an interior node gives ENOENT, so that an
    // operation on an empty node still reaches sysctl_dispatch, and a leaf gives ENOTDIR.
    if (nchildren(node) == 0) return is_node(node) ? ENOENT : ENOTDIR;

    for (u_int ni = 0; ni < namelen; ni++) {
        // Asked before going below a private node. The node where the walk ends is not tested
        // here; sysctl_lookup tests a private leaf itself.
        if (l != nullptr && (node->sysctl_flags & SYSCTL_F_PRIVATE) != 0) {
            const int error = authorize(l, KAUTH_REQ_SYSTEM_SYSCTL_PRVT);
            if (error != 0) return error;
        }
        const struct sysctlnode* c;
        const struct sysctlnode* first = &node->sysctl_child[0];
        // A first child with SYSCTL_F_ANYNUMBER stands for any number from 0 up. Negative numbers
        // are kept out of this, otherwise the operations could not be used on such a parent.
        if ((first->sysctl_flags & SYSCTL_F_ANYNUMBER) != 0 && name[ni] >= 0) {
            c = first;
        } else {
            c = find_child(node, name[ni]);
            // An alias names a sibling, so the target is looked up under the same parent. Up to
            // four aliases in a row are followed; a fifth ends the search with NULL, which stops
            // two aliases that name each other from looping forever.
            for (int hops = 0; c != nullptr && (c->sysctl_flags & SYSCTL_F_ALIAS) != 0; hops++)
                c = hops == 4 ? nullptr : find_child(node, c->sysctl_alias);
        }
        if (c == nullptr) {
            *rnode = node;
            if (nip != nullptr) *nip = static_cast<int>(ni);
            return ENOENT;
        }
        *rnode = c;
        if (nip != nullptr) *nip = static_cast<int>(ni + 1);
        // Numbers left over after a leaf give ENOTDIR, but *rnode and *nip already describe the
        // leaf, so its handler can still take them.
        if (!is_node(c)) return ni + 1 < namelen ? ENOTDIR : 0;
        if (ni + 1 == namelen) return 0;
        if (nchildren(c) == 0) return ENOENT;
        node = c;
    }
    return 0;
}

// ---- The standard leaf handler.

int sysctl_lookup(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                  const int*, struct lwp* l, const struct sysctlnode* rnode) {
    (void)name;
    // A new value of length zero is treated as none, so such a request is a plain read.
    if (newlen == 0) newp = nullptr;
    if (!version_ok(rnode)) {
        kern::printf("%s: rnode %p wrong version\n", "sysctl_lookup", static_cast<const void*>(rnode));
        return EINVAL;
    }
    if (is_node(rnode) || namelen != 0) return EINVAL;
    int error;
    if (l != nullptr) {
        if ((rnode->sysctl_flags & SYSCTL_F_PRIVATE) != 0 && (error = authorize(l, KAUTH_REQ_SYSTEM_SYSCTL_PRVT)) != 0)
            return error;
        if (newp != nullptr && (rnode->sysctl_flags & SYSCTL_F_ANYWRITE) == 0 &&
            (error = authorize(l, KAUTH_REQ_SYSTEM_SYSCTL_MODIFY)) != 0)
            return error;
    }
    // This holds for kernel callers too, unlike the authorization above: a node without the write
    // flag is not changed through this function.
    if (newp != nullptr && !writable(rnode)) return EPERM;

    struct sysctlnode* node = mutable_node(rnode);
    // An immediate value lives inside the node's union, so its address is taken; for other leaves
    // the union holds a pointer to the value.
    void* d = (rnode->sysctl_flags & SYSCTL_F_IMMEDIATE) != 0 ? static_cast<void*>(&node->sysctl_un)
                                                              : rnode->sysctl_data;
    const u_int type = SYSCTL_TYPE(rnode->sysctl_flags);
    size_t sz = rnode->sysctl_size;
    if (type == SYSCTL_T_STRING && d != nullptr) {
        // A string reports its length with the terminator, not the size of its buffer: "abc" in 64
        // bytes gives 4. If no terminator lies within the buffer, the full size is used and
        // nothing beyond it is read.
        const size_t n = strnlen(static_cast<const char*>(d), sz);
        sz = n < sz ? n + 1 : sz;
    }
    if (oldp != nullptr && oldlenp != nullptr && d != nullptr) {
        // Copies what fits and then reports the full size, which is how the callers notice
        // truncation. This comes before the new value is stored, so a combined request returns the
        // old value.
        error = sysctl_copyout(l, d, oldp, sz < *oldlenp ? sz : *oldlenp);
        if (error != 0) return error;
    }
    if (oldlenp != nullptr) *oldlenp = sz;
    if (newp == nullptr) return 0;
    if (d == nullptr) return EINVAL;

    switch (type) {
        case SYSCTL_T_INT:
        case SYSCTL_T_QUAD:
        case SYSCTL_T_STRUCT:
            if (newlen != rnode->sysctl_size) return EINVAL;
            error = sysctl_copyin(l, newp, d, newlen);
            if (error == 0) rnd_add_data(nullptr, d, static_cast<uint32_t>(newlen), 0);
            return error;
        case SYSCTL_T_BOOL: {
            if (newlen != rnode->sysctl_size) return EINVAL;
            bool v;
            // The value goes through a local, so a failed copy leaves the old setting alone.
            error = sysctl_copyin(l, newp, &v, sizeof v);
            if (error == 0) *static_cast<bool*>(d) = v;
            return error;
        }
        case SYSCTL_T_STRING: {
            // The new string is fetched into a scratch buffer first, so a failed copy or a missing
            // terminator leaves the old string whole.
            if (newlen > rnode->sysctl_size) return EINVAL;
            char* tmp = static_cast<char*>(kern_malloc(newlen, M_NONBLOCK));
            if (tmp == nullptr) return ENOMEM;
            error = sysctl_copyin(l, newp, tmp, newlen);
            // A value that fills the buffer must bring its own terminator. A shorter one need not,
            // since the rest is zeroed below: 5 bytes without a terminator in a buffer of 8 are
            // followed by 3 zero bytes.
            if (error == 0 && newlen == rnode->sysctl_size && tmp[newlen - 1] != '\0') error = EINVAL;
            if (error == 0) {
                memcpy(d, tmp, newlen);
                rnd_add_data(nullptr, d, static_cast<uint32_t>(newlen), 0);
                memset(static_cast<char*>(d) + newlen, 0, rnode->sysctl_size - newlen);
            }
            kern_free(tmp);
            return error;
        }
        default:
            return EINVAL;
    }
}

// ---- Query.

int sysctl_query(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                 const int*, struct lwp* l, const struct sysctlnode* rnode) {
    if (!version_ok(rnode)) {
        kern::printf("sysctl_query: rnode %p wrong version\n", static_cast<const void*>(rnode));
        return EINVAL;
    }
    if (!is_node(rnode)) return ENOTDIR;
    if (namelen != 1 || name[0] != SYSCTL_OP_QUERY) return EINVAL;
    struct sysctlnode q;
    int error = record_in(l, newp, newlen, &q);
    if (error != 0) return error;
    // A version of 0 means that the caller does not care. Otherwise it must match this node or the
    // tree's root, so a caller working from an outdated listing gets EINVAL.
    if (q.sysctl_ver != 0 && q.sysctl_ver != rnode->sysctl_ver && q.sysctl_ver != tree_root(rnode)->sysctl_ver)
        return EINVAL;
    const struct sysctlnode* ovly = overlay_of(l, rnode);
    size_t left = (oldp != nullptr && oldlenp != nullptr) ? *oldlenp : 0;
    size_t total = 0;
    const u_int n = nchildren(rnode);
    for (u_int i = 0; i < n; i++) {
        if (oldp != nullptr && left >= kNodeSize) {
            const struct sysctlnode* c = &rnode->sysctl_child[i];
            if (ovly != nullptr) {
                // An overlay replaces leaves alone; interior nodes are still reported from the
                // native tree. Children that exist just in the overlay are not listed, since the
                // loop runs over the native ones.
                const struct sysctlnode* oc = find_child(ovly, c->sysctl_num);
                if (oc != nullptr && !is_node(oc)) c = oc;
            }
            error = sysctl_copyout(l, c, static_cast<char*>(oldp) + total, kNodeSize);
            if (error != 0) return error;
            left -= kNodeSize;
        } else {
            // Once a record does not fit, nothing more is written, but total keeps growing, so the
            // caller learns the size that it needs.
            left = 0;
        }
        total += kNodeSize;
    }
    if (oldlenp != nullptr) *oldlenp = total;
    return 0;
}

// ---- Create.

int sysctl_create(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                  const int*, struct lwp* l, const struct sysctlnode* rnode) {
    if (!version_ok(rnode)) {
        kern::printf("sysctl_create: rnode %p wrong version\n", static_cast<const void*>(rnode));
        return EINVAL;
    }
    if (namelen != 1 || (name[0] != SYSCTL_OP_CREATE && name[0] != SYSCTL_OP_CREATESYM)) return EINVAL;
    const bool createsym = name[0] == SYSCTL_OP_CREATESYM;
    int error;
    if (l != nullptr) {
        if ((error = authorize(l, KAUTH_REQ_SYSTEM_SYSCTL_ADD)) != 0) return error;
        if (!writable(rnode)) return EPERM;
    }
    const struct sysctlnode* root = tree_root(rnode);
    // Before finalization a read-only root still accepts nodes, which lets start-up code fill it.
    // Afterwards both this tree's root and the native root must be writable.
    if (finalized(root) && (!writable(root) || !writable(&sysctl_root))) return EPERM;
    if (!is_node(rnode)) return ENOTDIR;
    if ((rnode->sysctl_flags & SYSCTL_F_ALIAS) != 0) {
        kern::printf("sysctl_create: attempt to add node to aliased node %p\n", static_cast<const void*>(rnode));
        return EINVAL;
    }

    struct sysctlnode nnode;
    if ((error = record_in(l, newp, newlen, &nnode)) != 0) return error;
    // A parent link is the kernel's to set, so a record that carries one is refused.
    if (nnode.sysctl_parent != nullptr) return EINVAL;
    int nm = nnode.sysctl_num;
    // Both creation requests mean "choose a number" when they appear as the node's number. Any
    // other negative number is refused, because negative values are reserved for operations.
    if (nm == SYSCTL_OP_CREATESYM) nm = SYSCTL_OP_CREATE;
    if (nm < 0 && nm != SYSCTL_OP_CREATE) return EINVAL;
    if (!valid_name(nnode.sysctl_name)) return EINVAL;

    const uint32_t flags = nnode.sysctl_flags;
    const u_int pn = nchildren(rnode);
    if (pn > 0) {
        // A node that matches any number must be an only child: the walk looks for it in the first
        // slot, and any numbered sibling would be hidden.
        if ((rnode->sysctl_child[0].sysctl_flags & SYSCTL_F_ANYNUMBER) != 0 || (flags & SYSCTL_F_ANYNUMBER) != 0)
            return EINVAL;
        for (u_int i = 0; i < pn; i++) {
            const struct sysctlnode* c = &rnode->sysctl_child[i];
            if (c->sysctl_num == nm || strcmp(c->sysctl_name, nnode.sysctl_name) == 0) {
                // The node already there is handed back along with EEXIST. sysctl_createv uses
                // that copy to decide whether the repeated creation is harmless.
                error = record_out(l, c, oldp, oldlenp);
                return error != 0 ? error : EEXIST;
            }
        }
    }
    if (nnode.sysctl_ver != 0 && nnode.sysctl_ver != root->sysctl_ver && nnode.sysctl_ver != rnode->sysctl_ver)
        return EINVAL;

    const u_int type = SYSCTL_TYPE(flags);
    if (l != nullptr) {
        // A handler is a kernel address that would be called, so a thread may not supply one, nor
        // set flags outside SYSCTL_USERFLAGS.
        if (nnode.sysctl_func != nullptr || (SYSCTL_FLAGS(flags) & ~SYSCTL_USERFLAGS) != 0) return EPERM;
    }
    if (finalized(root) && (flags & SYSCTL_F_PERMANENT) != 0) return EPERM;
    // Owned data and an immediate value would both need the same union, one as a pointer and the
    // other as the value.
    if ((flags & SYSCTL_F_OWNDATA) != 0 && (flags & SYSCTL_F_IMMEDIATE) != 0) return EINVAL;
    if ((flags & SYSCTL_F_IMMEDIATE) != 0 && type != SYSCTL_T_INT && type != SYSCTL_T_QUAD && type != SYSCTL_T_BOOL)
        return EINVAL;
    // A thread may make only leaves whose value lives in the node or in a
    // buffer the node owns: an address it names could be any kernel word.
    if (l != nullptr && type != SYSCTL_T_NODE && (flags & (SYSCTL_F_OWNDATA | SYSCTL_F_IMMEDIATE)) == 0 &&
        (nnode.sysctl_data != nullptr || createsym))
        return EPERM;
    if (l != nullptr && createsym) return EPERM;

    size_t sz = nnode.sysctl_size;
    switch (type) {
        case SYSCTL_T_INT:
            if (sz != 0 && sz != sizeof(int32_t)) return EINVAL;
            sz = sizeof(int32_t);
            break;
        case SYSCTL_T_QUAD:
            if (sz != 0 && sz != sizeof(uint64_t)) return EINVAL;
            sz = sizeof(uint64_t);
            break;
        case SYSCTL_T_BOOL:
            if (sz != 0 && sz != sizeof(bool)) return EINVAL;
            sz = sizeof(bool);
            break;
        case SYSCTL_T_NODE: {
            if (sz != 0 || (flags & SYSCTL_F_OWNDATA) != 0) return EINVAL;
            sz = kNodeSize;
            const uint8_t* u = reinterpret_cast<const uint8_t*>(&nnode.sysctl_un);
            size_t from = 0;
            if ((flags & SYSCTL_F_ALIAS) != 0) {
                // An alias must name a real node number, never an operation. The rest of the
                // union, past these four bytes, must be zero; for an ordinary interior node the
                // whole union must be, so a caller cannot plant a children pointer.
                if (nnode.sysctl_alias < 0) return EINVAL;
                from = sizeof(int32_t);
            }
            for (size_t i = from; i < sizeof nnode.sysctl_un; i++)
                if (u[i] != 0) return EINVAL;
            break;
        }
        case SYSCTL_T_STRING:
        case SYSCTL_T_STRUCT:
            if (sz != 0) break;
            // With a kernel handler the size may stay 0, since the handler decides what is
            // returned.
            if (l == nullptr && nnode.sysctl_func != nullptr && (flags & SYSCTL_F_OWNDATA) == 0) break;
            if (type != SYSCTL_T_STRING) return EINVAL;
            if (l == nullptr) {
                if (nnode.sysctl_data == nullptr) return EINVAL;
                sz = strlen(static_cast<const char*>(nnode.sysctl_data)) + 1;
            } else {
                // Measure the user's string a page at a time.
                char* buf = static_cast<char*>(kern_malloc(4096, M_NONBLOCK));
                if (buf == nullptr) return ENOMEM;
                const char* u = static_cast<const char*>(nnode.sysctl_data);
                error = E2BIG;
                // Each ENAMETOOLONG means that a full 4096 bytes held no terminator. For a string
                // of 5000 characters, step 0 fails this way and step 1 reports 905 bytes with the
                // terminator, so sz is 4096 + 905 = 5001. After 33 steps without an end, E2BIG
                // stands.
                for (size_t step = 0; step < 33; step++) {
                    size_t done = 0;
                    const int e = sysctl_copyinstr(l, u + step * 4096, buf, 4096, &done);
                    if (e == ENAMETOOLONG) continue;
                    if (e == 0) sz = step * 4096 + done;
                    error = e;
                    break;
                }
                kern_free(buf);
                if (error != 0) return error;
            }
            break;
        default:
            return EINVAL;
    }

    void* own = nullptr;
    void* data = nnode.sysctl_data;
    if ((flags & SYSCTL_F_OWNDATA) != 0) {
        if (sz == 0) return EINVAL;
        // The buffer starts zeroed, so without initial data the value is zero or an empty string,
        // never old memory contents. From here on, each failing path must free own.
        own = kern_malloc(sz, M_NONBLOCK | M_ZEROFILL);
        if (own == nullptr) return ENOMEM;
        if (data != nullptr && (error = sysctl_copyin(l, data, own, sz)) != 0) {
            kern_free(own);
            return error;
        }
    } else if (createsym && type != SYSCTL_T_NODE && (flags & SYSCTL_F_IMMEDIATE) == 0) {
        // The data pointer is the name of a kernel symbol here, and the symbol's address takes its
        // place as the value's location.
        char sym[128];
        size_t done;
        if (data == nullptr) return EINVAL;
        if ((error = sysctl_copyinstr(l, data, sym, sizeof sym, &done)) != 0) return error;
        unsigned long v = 0;
        if ((error = ksyms_getval(nullptr, sym, &v, 0)) != 0) return error;
        data = reinterpret_cast<void*>(v);
    }
    // A leaf needs somewhere to keep its value. The exception is a kernel-made leaf with a
    // handler, which may do without a pointer.
    if (type != SYSCTL_T_NODE && own == nullptr && (flags & SYSCTL_F_IMMEDIATE) == 0 && data == nullptr &&
        !(l == nullptr && nnode.sysctl_func != nullptr))
        return EINVAL;

    struct sysctlnode* pnode = mutable_node(rnode);
    if (pnode->sysctl_child == nullptr) {
        // A node that matches any number never gets siblings, so one slot is enough; otherwise the
        // array starts at 8 and doubles when full.
        const u_int slots = (flags & SYSCTL_F_ANYNUMBER) != 0 ? 1 : 8;
        auto* a = static_cast<struct sysctlnode*>(kern_malloc(slots * kNodeSize, M_NONBLOCK | M_ZEROFILL));
        if (a == nullptr) {
            kern_free(own);
            return ENOMEM;
        }
        for (u_int i = 0; i < slots; i++) a[i].sysctl_parent = pnode;
        pnode->sysctl_child = a;
        pnode->sysctl_csize = slots;
        pnode->sysctl_clen = 0;
    }
    if (nm == SYSCTL_OP_CREATE) {
        do {
            // The counter belongs to the native root and is shared by all trees. It starts at
            // 1024, so the first number given out is 1025. The loop steps over a number that was
            // already taken explicitly under this parent.
            nm = ++sysctl_root.sysctl_num;
        } while (find_child(pnode, nm) != nullptr);
    }
    // Finds the first slot with a larger number, which keeps the array sorted for find_child.
    // Among 1, 4 and 1025, a new 5 goes in at index 2.
    u_int at = 0;
    while (at < pnode->sysctl_clen && pnode->sysctl_child[at].sysctl_num < nm) at++;

    if (pnode->sysctl_clen == pnode->sysctl_csize) {
        const u_int slots = pnode->sysctl_csize * 2;
        // Allocated before anything is moved, so running out of memory leaves the existing
        // children as they were.
        auto* a = static_cast<struct sysctlnode*>(kern_malloc(slots * kNodeSize, M_NONBLOCK | M_ZEROFILL));
        if (a == nullptr) {
            kern_free(own);
            return ENOMEM;
        }
        memcpy(a, pnode->sysctl_child, pnode->sysctl_clen * kNodeSize);
        kern_free(pnode->sysctl_child);
        pnode->sysctl_child = a;
        pnode->sysctl_csize = slots;
        for (u_int i = 0; i < slots; i++) a[i].sysctl_parent = pnode;
        // The copied children have new addresses, while their own children still point to the old
        // slots, now freed. Leaving this out would send tree_root and stamp_versions into freed
        // memory.
        for (u_int i = 0; i < pnode->sysctl_clen; i++) repoint_children(&a[i]);
    }
    struct sysctlnode* c = pnode->sysctl_child;
    memmove(&c[at + 1], &c[at], (pnode->sysctl_clen - at) * kNodeSize);
    pnode->sysctl_clen++;
    // The nodes behind the new one have each moved up a slot, so their children need the new
    // address as well. The new slot itself is filled below and has none yet.
    for (u_int i = at + 1; i < pnode->sysctl_clen; i++) repoint_children(&c[i]);

    struct sysctlnode* node = &c[at];
    // The slot still holds the bytes of the node that moved away. Clearing it gives the new node
    // no description, and a new interior node starts without children.
    memset(node, 0, kNodeSize);
    strlcpy(node->sysctl_name, nnode.sysctl_name, sizeof node->sysctl_name);
    uint32_t nflags = type | SYSCTL_FLAGS(flags) | SYSCTL_VERSION;
    // The flag follows the buffer really allocated here, since free_owned frees whatever it marks.
    if (own != nullptr)
        nflags |= SYSCTL_F_OWNDATA;
    else
        nflags &= ~SYSCTL_F_OWNDATA;
    node->sysctl_flags = nflags;
    node->sysctl_num = nm;
    node->sysctl_size = sz;
    // Exactly one form of the union is filled in. An interior node that is no alias matches no
    // branch and keeps the null children pointer.
    if (own != nullptr)
        node->sysctl_data = own;
    else if (type == SYSCTL_T_NODE && (flags & SYSCTL_F_ALIAS) != 0)
        node->sysctl_alias = nnode.sysctl_alias;
    else if ((flags & SYSCTL_F_IMMEDIATE) != 0)
        memcpy(&node->sysctl_un, &nnode.sysctl_un, sizeof node->sysctl_un);
    else if (type != SYSCTL_T_NODE)
        node->sysctl_data = data;
    node->sysctl_func = nnode.sysctl_func;
    node->sysctl_parent = pnode;

    // Done once the parent link is set, because the climb starts at the new node. If the root was
    // at version 7, the node, its ancestors and the root all become 8.
    stamp_versions(node, tree_root(pnode)->sysctl_ver + 1);
    return record_out(l, node, oldp, oldlenp);
}

// ---- Destroy.

int sysctl_destroy(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                   const int*, struct lwp* l, const struct sysctlnode* rnode) {
    if (!version_ok(rnode)) {
        kern::printf("sysctl_destroy: rnode %p wrong version\n", static_cast<const void*>(rnode));
        return EINVAL;
    }
    if (namelen != 1 || name[0] != SYSCTL_OP_DESTROY) return EINVAL;
    int error;
    if (l != nullptr) {
        if ((error = authorize(l, KAUTH_REQ_SYSTEM_SYSCTL_DELETE)) != 0) return error;
        if (!writable(rnode)) return EPERM;
    }
    const struct sysctlnode* root = tree_root(rnode);
    // Unlike creation, removal needs both roots writable even before the tree is finalized.
    if (!writable(root) || !writable(&sysctl_root)) return EPERM;
    struct sysctlnode rec;
    if ((error = record_in(l, newp, newlen, &rec)) != 0) return error;

    struct sysctlnode* node = find_child(rnode, rec.sysctl_num);
    // The number finds the node; name and version are extra conditions that the caller may leave
    // empty or 0. A mismatch reads as ENOENT, so a caller cannot remove a later node that took
    // over the same number.
    if (node == nullptr || (rec.sysctl_name[0] != '\0' && strncmp(rec.sysctl_name, node->sysctl_name,
                                                                  SYSCTL_NAMELEN) != 0) ||
        (rec.sysctl_ver != 0 && rec.sysctl_ver != node->sysctl_ver))
        return ENOENT;
    if ((node->sysctl_flags & SYSCTL_F_PERMANENT) != 0) return EPERM;
    // Only a node without children can go, so whole branches must be taken down from the leaves.
    // An alias counts as having none.
    if (nchildren(node) != 0) return ENOTEMPTY;

    // The slot is about to be overwritten, so the record for the caller is saved first.
    const struct sysctlnode gone = *node;
    free_owned(node);
    struct sysctlnode* pnode = mutable_node(rnode);
    struct sysctlnode* c = pnode->sysctl_child;
    const u_int at = static_cast<u_int>(node - c);
    // Closes the gap: with 5 children and the third removed, the last 2 move down one slot. Their
    // own children are then pointed to the new addresses.
    memmove(&c[at], &c[at + 1], (pnode->sysctl_clen - at - 1) * kNodeSize);
    pnode->sysctl_clen--;
    for (u_int i = at; i < pnode->sysctl_clen; i++) repoint_children(&c[i]);
    memset(&c[pnode->sysctl_clen], 0, kNodeSize);
    c[pnode->sysctl_clen].sysctl_parent = pnode;
    // An empty array is given back, so the next creation sizes it afresh and may again put a node
    // that matches any number there.
    if (pnode->sysctl_clen == 0) {
        kern_free(c);
        pnode->sysctl_child = nullptr;
        pnode->sysctl_csize = 0;
    }
    stamp_versions(pnode, root->sysctl_ver + 1);
    return record_out(l, &gone, oldp, oldlenp);
}

// ---- Describe.

int sysctl_describe(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                    const int*, struct lwp* l, const struct sysctlnode* rnode) {
    if (!version_ok(rnode)) return EINVAL;
    if (!is_node(rnode)) return ENOTDIR;
    if (namelen != 1 || name[0] != SYSCTL_OP_DESCRIBE) return EINVAL;
    // One buffer serves two purposes in turn: it first takes in a new description from the caller,
    // then holds each outgoing record.
    auto* d = static_cast<struct sysctldesc*>(kern_malloc(1024, M_NONBLOCK));
    if (d == nullptr) return ENOMEM;
    int error = 0;
    struct sysctlnode rec;
    const bool one = newp != nullptr;
    const struct sysctlnode* root = tree_root(rnode);
    if (one) {
        error = record_in(l, newp, newlen, &rec);
        // A record with a description pointer asks to set the text; without one it just picks a
        // single node to describe. With no record at all, the children are all described.
        if (error == 0 && rec.sysctl_desc != nullptr) {
            struct sysctlnode* c = nullptr;
            if (l != nullptr) error = authorize(l, KAUTH_REQ_SYSTEM_SYSCTL_DESC);
            // Each check runs only while error is 0, so the later ones can use c knowing that it
            // was found.
            if (error == 0 && (c = find_child(rnode, rec.sysctl_num)) == nullptr) error = ENOENT;
            if (error == 0 && rec.sysctl_ver != 0 && rec.sysctl_ver != c->sysctl_ver) error = EINVAL;
            if (error == 0 && finalized(root) && (!writable(root) || !writable(&sysctl_root))) error = EPERM;
            if (error == 0 && (c->sysctl_flags & SYSCTL_F_PERMANENT) != 0) error = EPERM;
            // A thread may give a description to a node that has none but may not replace one.
            // Kernel callers may replace it.
            if (error == 0 && l != nullptr && c->sysctl_desc != nullptr) error = EPERM;
            char* text = nullptr;
            bool owned = false;
            if (error == 0 && l != nullptr) {
                size_t len = 0;
                error = sysctl_copyinstr(l, rec.sysctl_desc, d, 1024, &len);
                if (error == 0 && (text = static_cast<char*>(kern_malloc(len, M_NONBLOCK))) == nullptr)
                    error = ENOMEM;
                if (error == 0) memcpy(text, d, len);
                owned = true;
            } else if (error == 0 && (rec.sysctl_flags & SYSCTL_F_OWNDESC) != 0) {
                if ((text = own_copy(rec.sysctl_desc)) == nullptr) error = ENOMEM;
                owned = true;
            } else if (error == 0) {
                // The kernel's text is stored by pointer without SYSCTL_F_OWNDESC, so it must stay
                // valid for as long as the node keeps it.
                text = const_cast<char*>(rec.sysctl_desc);
            }
            if (error == 0) {
                // The old text is freed only after the new one is ready, and only if the node
                // owned it.
                if ((c->sysctl_flags & SYSCTL_F_OWNDESC) != 0) kern_free(const_cast<char*>(c->sysctl_desc));
                c->sysctl_desc = text;
                if (owned)
                    c->sysctl_flags |= SYSCTL_F_OWNDESC;
                else
                    c->sysctl_flags &= ~SYSCTL_F_OWNDESC;
            }
        }
    }
    if (error != 0) {
        kern_free(d);
        return error;
    }

    size_t left = (oldp != nullptr && oldlenp != nullptr) ? *oldlenp : 0;
    size_t total = 0;
    bool produced = false;
    const u_int n = nchildren(rnode);
    for (u_int i = 0; i < n && error == 0; i++) {
        const struct sysctlnode* c = &rnode->sysctl_child[i];
        if (one && c->sysctl_num != rec.sysctl_num) continue;
        // In a listing, a private child that the caller may not see is left out without an error.
        // Asked for by number, it ends as ENOENT below, just like a missing one.
        if (l != nullptr && (c->sysctl_flags & SYSCTL_F_PRIVATE) != 0 && authorize(l, KAUTH_REQ_SYSTEM_SYSCTL_PRVT) != 0)
            continue;
        size_t len = 0;
        // A missing description, or one that does not fit in 1008 bytes with its terminator, is
        // reported as an empty string of length 1, so the node still appears.
        if (c->sysctl_desc == nullptr || copystr(c->sysctl_desc, d->descr_str, 1008, &len) != 0) {
            d->descr_str[0] = '\0';
            len = 1;
        }
        d->descr_num = c->sysctl_num;
        d->descr_ver = c->sysctl_ver;
        d->descr_len = static_cast<uint32_t>(len);
        const size_t sz = SYSCTL_DESC_RECSIZE(len);
        // The record size is larger than the text may need, and the buffer is reused, so the
        // padding is cleared to keep earlier contents from reaching the caller.
        memset(d->descr_str + len, 0, sz - 12 - len);
        if (oldp != nullptr && left >= sz) {
            error = sysctl_copyout(l, d, static_cast<char*>(oldp) + total, sz);
            left -= sz;
        } else {
            left = 0;
        }
        total += sz;
        produced = true;
    }
    kern_free(d);
    if (error != 0) return error;
    if (oldlenp != nullptr) *oldlenp = total;
    if (one && !produced) return ENOENT;
    return 0;
}

// ---- Map.

int sysctl_mmap(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                const int* oname, struct lwp* l, const struct sysctlnode* rnode) {
    if (!version_ok(rnode)) {
        kern::printf("sysctl_mmap: rnode %p wrong version\n", static_cast<const void*>(rnode));
        return EINVAL;
    }
    // Mapping is offered to threads alone; a kernel caller is turned away before its record is
    // read.
    if (l == nullptr) return EPERM;
    if (newp == nullptr || newlen != kNodeSize) return EINVAL;
    if (namelen != 1 || name[0] != SYSCTL_OP_MMAP) return EOPNOTSUPP;
    struct sysctlnode rec;
    int error = sysctl_copyin(l, newp, &rec, kNodeSize);
    if (error != 0) return error;
    const struct sysctlnode* node = rnode;
    const int num = rec.sysctl_num;
    // A one-number walk is used instead of find_child because it also follows aliases and asks for
    // the private right on rnode. The handler then gets the original operation and record, not the
    // number.
    if ((error = sysctl_locate(l, &num, 1, &node, nullptr)) != 0) return error;
    if (node->sysctl_func == nullptr || (node->sysctl_flags & SYSCTL_F_MMAP) == 0) return EOPNOTSUPP;
    return node->sysctl_func(name, namelen, oldp, oldlenp, newp, newlen, oname, l, node);
}

// ---- Small handlers.

int sysctl_needfunc(const int*, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t,
                    const int*, struct lwp* l, const struct sysctlnode* rnode) {
    kern::printf("!!SYSCTL_NEEDFUNC!!\n");
    // Allows reading alone, and ignores the handler-specific work that the printed notice points
    // to: the stored data is returned as it is.
    if (namelen != 0 || newp != nullptr) return EOPNOTSUPP;
    int error = 0;
    if (oldp != nullptr && oldlenp != nullptr) {
        const size_t n = *oldlenp < rnode->sysctl_size ? *oldlenp : rnode->sysctl_size;
        error = sysctl_copyout(l, rnode->sysctl_data, oldp, n);
    }
    if (oldlenp != nullptr) *oldlenp = rnode->sysctl_size;
    return error;
}

int sysctl_notavail(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                    const int* oname, struct lwp* l, const struct sysctlnode* rnode) {
    if (namelen == 1 && name[0] == SYSCTL_OP_QUERY)
        return sysctl_query(name, namelen, oldp, oldlenp, newp, newlen, oname, l, rnode);
    return EOPNOTSUPP;
}

int sysctl_null(const int*, u_int, void*, size_t* oldlenp, const void*, size_t, const int*, struct lwp*,
                const struct sysctlnode*) {
    if (oldlenp != nullptr) *oldlenp = 0;
    return 0;
}

int sysctl_map_flags(const int* map, int word) {
    int rv = 0;
    // The map is a list of pairs ended by a zero. With {1, 4, 2, 8, 0}, a word of 3 gives 12 and a
    // word of 2 gives 8. Bits that the map does not name are dropped.
    for (; map[0] != 0; map += 2)
        if ((map[0] & word) != 0) rv |= map[1];
    return rv;
}

// ---- Kernel creation and removal.

int sysctl_createv(struct sysctllog** log, int cflags, const struct sysctlnode** rnode,
                   const struct sysctlnode** cnode, int flags, int type, const char* namep, const char* desc,
                   sysctlfn func, uint64_t qv, void* newp, size_t newlen, ...) {
    if (rnode != nullptr && *rnode == nullptr) {
        kern::printf("sysctl_createv: rnode NULL\n");
        return EINVAL;
    }
    const struct sysctlnode* root = rnode != nullptr ? *rnode : &sysctl_root;
    if (cnode != nullptr) *cnode = nullptr;
    if (cflags != 0) return EINVAL;
    uint32_t nflags = (static_cast<uint32_t>(flags) & ~(SYSCTL_TYPEMASK | SYSCTL_VERS_MASK)) | SYSCTL_VERSION |
                      (static_cast<uint32_t>(type) & SYSCTL_TYPEMASK);
    // A logged node is meant to be removed by sysctl_teardown, and sysctl_destroy refuses
    // permanent nodes, so the flag is dropped.
    if (log != nullptr) nflags &= ~SYSCTL_F_PERMANENT;

    int name[CTL_MAXNAME];
    u_int namelen;
    int term;
    va_list ap;
    va_start(ap, newlen);
    int error = read_numbers(ap, name, &namelen, true, &term);
    va_end(ap);
    if (error != 0) return error;
    int nm = SYSCTL_OP_CREATE;
    if (term == SYSCTL_PATH_END) {
        if (namelen == 0) return EINVAL;
        // With SYSCTL_PATH_END, the last number belongs to the new node and the ones before it to
        // the parent. So 1, 20, 3 makes node 3 under 1.20, while 1, 20, SYSCTL_OP_CREATE makes a
        // node with a chosen number there.
        nm = name[--namelen];
    }
    if (namep == nullptr) return EINVAL;
    if (strlen(namep) >= SYSCTL_NAMELEN) return ENAMETOOLONG;

    struct sysctlnode nnode;
    memset(&nnode, 0, sizeof nnode);
    nnode.sysctl_flags = nflags;
    nnode.sysctl_num = nm;
    strlcpy(nnode.sysctl_name, namep, sizeof nnode.sysctl_name);
    if ((nflags & SYSCTL_F_IMMEDIATE) != 0) {
        switch (type) {
            case SYSCTL_T_INT:
                nnode.sysctl_idata = static_cast<int32_t>(qv);
                break;
            case SYSCTL_T_QUAD:
                nnode.sysctl_qdata = qv;
                break;
            case SYSCTL_T_BOOL:
                nnode.sysctl_bdata = qv != 0;
                break;
            default:
                break;
        }
    } else if ((nflags & SYSCTL_F_ALIAS) != 0) {
        nnode.sysctl_alias = static_cast<int32_t>(qv);
    } else {
        nnode.sysctl_data = newp;
    }
    nnode.sysctl_size = newlen;
    nnode.sysctl_func = func;

    sysctl_lock(true);
    const struct sysctlnode* pnode = root;
    error = sysctl_locate(nullptr, name, namelen, &pnode, nullptr);
    if (error != 0) {
        kern::printf("sysctl_createv: sysctl_locate(%s) returned %d\n", nnode.sysctl_name, error);
        sysctl_unlock();
        return error;
    }
    struct sysctlnode onode;
    size_t olen = sizeof onode;
    const int op = SYSCTL_OP_CREATE;
    error = sysctl_create(&op, 1, &onode, &olen, &nnode, sizeof nnode, name, nullptr, pnode);
    // Making the same node twice counts as success when name, handler and number agree, or when
    // any number would do. onode then holds the existing node's record, so the steps below work on
    // that one.
    if (error == EEXIST && strcmp(onode.sysctl_name, nnode.sysctl_name) == 0 && onode.sysctl_func == func &&
        (onode.sysctl_num == nm || nm == SYSCTL_OP_CREATE))
        error = 0;
    if (error != 0) {
        kern::printf("sysctl_createv: sysctl_create(%s) returned %d\n", nnode.sysctl_name, error);
        sysctl_unlock();
        return error;
    }
    if (cnode != nullptr || log != nullptr || desc != nullptr) {
        pnode = root;
        struct sysctlnode* node = nullptr;
        // onode is just a copy, so the live node is looked up again by its number, which the
        // caller may not have known before.
        if (sysctl_locate(nullptr, name, namelen, &pnode, nullptr) == 0) node = find_child(pnode, onode.sysctl_num);
        if (node == nullptr) {
            kern::printf("sysctl_create succeeded but node not found?!\n");
            sysctl_unlock();
            return 0;
        }
        if (log != nullptr && (node->sysctl_flags & SYSCTL_F_PERMANENT) == 0) log_add(log, node);
        // The pointer leads into the parent's array. Adding or removing a sibling can move the
        // node, so it must not be kept across such changes.
        if (cnode != nullptr) *cnode = node;
        if (desc != nullptr && node->sysctl_desc == nullptr) {
            if ((nflags & SYSCTL_F_OWNDESC) != 0) {
                char* copy = own_copy(desc);
                if (copy != nullptr) {
                    // If the copy fails, the node is left without a description and the creation
                    // still succeeds.
                    node->sysctl_desc = copy;
                    node->sysctl_flags |= SYSCTL_F_OWNDESC;
                }
            } else {
                node->sysctl_desc = desc;
            }
        }
    }
    sysctl_unlock();
    return 0;
}

int sysctl_destroyv(struct sysctlnode* rnode, ...) {
    int name[CTL_MAXNAME];
    u_int namelen;
    int term;
    va_list ap;
    va_start(ap, rnode);
    int error = read_numbers(ap, name, &namelen, false, &term);
    va_end(ap);
    if (error != 0) return error;
    if (namelen == 0) return EINVAL;

    sysctl_lock(true);
    const struct sysctlnode* pnode = rnode;
    error = sysctl_locate(nullptr, name, namelen - 1, &pnode, nullptr);
    if (error != 0) {
        sysctl_unlock();
        // A missing parent means that the node is gone already, which counts as success.
        return error == ENOENT ? 0 : error;
    }
    struct sysctlnode rec;
    memset(&rec, 0, sizeof rec);
    rec.sysctl_flags = SYSCTL_VERSION;
    rec.sysctl_num = name[namelen - 1];
    const int op = SYSCTL_OP_DESTROY;
    error = sysctl_destroy(&op, 1, nullptr, nullptr, &rec, sizeof rec, name, nullptr, pnode);
    if (error == ENOTEMPTY) {
        // The node stays; the caller's description text may not.
        struct sysctlnode* node = find_child(pnode, rec.sysctl_num);
        if (node != nullptr && node->sysctl_desc != nullptr &&
            (node->sysctl_flags & (SYSCTL_F_OWNDESC | SYSCTL_F_PERMANENT)) == 0) {
            char* copy = own_copy(node->sysctl_desc);
            if (copy != nullptr) {
                node->sysctl_desc = copy;
                node->sysctl_flags |= SYSCTL_F_OWNDESC;
            }
        }
        // A node that still has children is no error for the caller, but it stays behind. Its
        // description was therefore copied above, unless it was owned already or the node is
        // permanent.
        error = 0;
    }
    sysctl_unlock();
    return error;
}

void sysctl_teardown(struct sysctllog** logp) {
    if (logp == nullptr || *logp == nullptr) return;
    struct sysctllog* log = *logp;
    sysctl_lock(true);
    for (int i = log->log_left; i + 3 <= log->log_size;) {
        const int ver = log->log_num[i];
        const int type = log->log_num[i + 1];
        const int n = log->log_num[i + 2];
        const int* path = &log->log_num[i + 3];
        i += n + 3;
        // A record without a path names no node to remove. The index has already moved on, so
        // skipping it cannot stall the loop.
        if (n <= 0) continue;
        const struct sysctlnode* node = log->log_root;
        if (sysctl_locate(nullptr, path, static_cast<u_int>(n), &node, nullptr) != 0) continue;
        // The walk may have followed an alias or a node that matches any number and ended at a
        // node with another number. That is not the logged one, so it is left alone.
        if (node->sysctl_num != path[n - 1] || node->sysctl_parent == nullptr) continue;
        struct sysctlnode rec;
        memset(&rec, 0, sizeof rec);
        rec.sysctl_flags = SYSCTL_VERSION | static_cast<uint32_t>(type);
        rec.sysctl_num = path[n - 1];
        // A leaf made anew since logging has another version, so sysctl_destroy does not touch it.
        // For interior nodes 0 turns that check off, and one that others still use survives
        // through ENOTEMPTY.
        rec.sysctl_ver = type == SYSCTL_T_NODE ? 0 : static_cast<uint32_t>(ver);
        const int op = SYSCTL_OP_DESTROY;
        (void)sysctl_destroy(&op, 1, nullptr, nullptr, &rec, sizeof rec, path, nullptr, node->sysctl_parent);
    }
    sysctl_unlock();
    kern_free(log->log_num);
    kern_free(log);
    *logp = nullptr;
}

void sysctl_free(struct sysctlnode* rnode) {
    // Empties the tree below rnode but keeps rnode itself. It works directly on the arrays, so
    // permanent nodes go too and no version is stamped.
    sysctl_lock(true);
    if (rnode == nullptr) rnode = &sysctl_root;
    if (!version_ok(rnode)) {
        kern::printf("sysctl_free: rnode %p wrong version\n", static_cast<void*>(rnode));
        sysctl_unlock();
        return;
    }
    // Depth first without recursion: descend to a node whose children are
    // all childless, empty it, climb back up and look again.
    struct sysctlnode* n = rnode;
    for (;;) {
        const u_int len = nchildren(n);
        struct sysctlnode* deeper = nullptr;
        for (u_int i = 0; i < len && deeper == nullptr; i++)
            if (nchildren(&n->sysctl_child[i]) != 0) deeper = &n->sysctl_child[i];
        // Each round looks for a child that has children of its own and goes down to it. Back at
        // the parent, that child counts 0, so the search moves on to the next one and the loop
        // comes to an end.
        if (deeper != nullptr) {
            n = deeper;
            continue;
        }
        // The owned values and descriptions go first, because their pointers live in the array
        // that is freed next.
        for (u_int i = 0; i < len; i++) free_owned(&n->sysctl_child[i]);
        if (is_node(n) && (n->sysctl_flags & SYSCTL_F_ALIAS) == 0 && n->sysctl_child != nullptr) {
            kern_free(n->sysctl_child);
            n->sysctl_child = nullptr;
            n->sysctl_csize = 0;
            n->sysctl_clen = 0;
        }
        if (n == rnode) break;
        n = n->sysctl_parent;
    }
    sysctl_unlock();
}

void sysctl_log_print(const struct sysctllog* log) {
    kern::printf("root %p left %d size %d content", static_cast<const void*>(log->log_root), log->log_left,
                 log->log_size);
    // Walks the records as sysctl_teardown does, from the newest to the oldest, without changing
    // the log.
    for (int i = log->log_left; i + 3 <= log->log_size;) {
        const int n = log->log_num[i + 2];
        kern::printf(" version %d", log->log_num[i]);
        kern::printf(" type %d", log->log_num[i + 1]);
        kern::printf(" len %d:", n);
        for (int j = 0; j < n; j++) kern::printf(" %d", log->log_num[i + 3 + j]);
        i += n + 3;
    }
    kern::printf(" end\n");
}

// ---- Start-up.

void sysctl_init(void) {
    // The lock must be ready before any setup function runs, since sysctl_createv takes it.
    rw_init(&sysctl_treelock);
    // Nodes made earlier may already hold numbers above 1024. The search loop in sysctl_create
    // skips those under the same parent, so starting over does no harm.
    sysctl_root.sysctl_num = 1024;
    sysctl_basenode_init();
    sysctl_setup_fn* const* f;
    __link_set_foreach(f, sysctl_funcs) (*f)(nullptr);
    mutex_init(&sysctl_file_marker_lock, MUTEX_DEFAULT, SPL_NONE);
}

// From now on sysctl_create refuses new permanent nodes in this tree and wants its root writable.
// Code that makes permanent nodes must therefore run before this.
void sysctl_finalize(void) { sysctl_root.sysctl_flags |= SYSCTL_F_PERMANENT; }

}  // extern "C"
