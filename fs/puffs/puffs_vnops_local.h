// Pieces shared by the puffs vnode operations: one request in flight as an
// object that releases its message on every path, the result check every
// forwarding operation applies, and tick deadlines.
#pragma once

#include <stddef.h>

#include "fs/puffs/puffs_sys.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/mount.h"

namespace puffs_vn {

// A request buffer of len bytes with its record.  The allocation sleeps
// and so cannot fail; the creator's reference goes with the object.
template <class M>
struct msgbuf {
    struct puffs_msgpark* park = nullptr;
    M* m = nullptr;
    explicit msgbuf(size_t len = sizeof(M)) {
        void* mem = nullptr;
        (void)puffs_msgmem_alloc(len, &park, &mem, 1);
        m = static_cast<M*>(mem);
    }
    ~msgbuf() { puffs_msgmem_release(park); }
    msgbuf(const msgbuf&) = delete;
    msgbuf& operator=(const msgbuf&) = delete;
    M* operator->() { return m; }
};

inline struct puffs_mountinfo* pmp_of(struct vnode* vp) { return MPTOPUFFSMP(vp->v_mount); }
inline bool rdonly(struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }

// A server result outside the errno range is a protocol error: the server
// hears of it under the routine's name, the caller gets EPROTO.
inline int checkerr(struct puffs_mountinfo* pmp, int error, const char* name, puffs_cookie_t ck) {
    if (PUFFS_ERRNO_OK(error)) return error;
    puffs_senderr(pmp, ERRKIND_GENERIC, error, name, ck);
    return EPROTO;
}

// The round trip of a request about vp's node (its hints reach the node),
// the result checked.
template <class M>
int call(struct vnode* vp, msgbuf<M>& m, int optype, const char* name) {
    struct puffs_mountinfo* pmp = pmp_of(vp);
    struct puffs_pnode* pn = VPTOPP(vp);
    puffs_msg_setinfo(m.park, PUFFSOP_VN, optype, pn->pn_cookie);
    puffs_msg_enqueue(pmp, m.park);
    return checkerr(pmp, puffs_msg_wait2(pmp, m.park, pn, nullptr), name, pn->pn_cookie);
}

// Ticks compared as a signed difference, so the counter may wrap.
inline int ticks_now() { return hardclock_ticks; }
inline bool tick_passed(int deadline) {
    return static_cast<int>(static_cast<unsigned>(ticks_now()) - static_cast<unsigned>(deadline)) > 0;
}

}  // namespace puffs_vn
