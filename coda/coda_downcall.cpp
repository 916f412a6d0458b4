// Downcalls: venus telling the kernel, unasked, that what it caches about
// some objects is stale.  Each invalidates entries of the cnode table and
// the name cache; a fid the kernel does not know is no error.

#include "lib/libkern/libkern.h"

#include "coda/cnode.h"
#include "coda/coda.h"
#include "coda/coda_psdev.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

void count(int opcode) EXCLUDES(coda_lock) {
    mutex_guard g(&coda_lock);
    coda_clstat.ncalls++;
    coda_clstat.reqs[opcode]++;
}

bool traced(int opcode) { return (codadebug & (1 << opcode)) != 0; }

// Uses other than the downcall's own reference.
int others(struct cnode* cp) { return static_cast<int>(CTOV(cp)->v_usecount) - 1; }

// The downcall's reference goes; a cnode left with no other user becomes
// purging, so that its fsync sends nothing to a venus that dropped it.
void release(struct cnode* cp, bool purge) {
    struct vnode* vp = CTOV(cp);
    if (purge && vp->v_usecount == 1) coda_setflags(cp, C_PURGING, 0);
    vrele(vp);
}

struct CodaFid fid_at(const void* buffer, size_t off) {
    struct CodaFid fid;
    memcpy(&fid, static_cast<const char*>(buffer) + off, sizeof fid);
    return fid;
}

int replace(void* buffer) {
    count(CODA_REPLACE);
    const struct CodaFid newfid = fid_at(buffer, offsetof(struct coda_replace_out, NewFid));
    const struct CodaFid oldfid = fid_at(buffer, offsetof(struct coda_replace_out, OldFid));
    struct cnode* cp = coda_find_vref(&oldfid);
    if (cp == nullptr) return 0;
    coda_rehash(cp, &newfid);
    if (traced(CODA_REPLACE)) {
        char o[CODA_F2S_SIZE], n[CODA_F2S_SIZE];
        coda_printf("replace: oldfid = %s, newfid = %s, cp = %p\n", coda_f2s(&oldfid, o), coda_f2s(&newfid, n),
                    cp);
    }
    release(cp, false);
    return 0;
}

int purge_user(void* buffer) {
    count(CODA_PURGEUSER);
    uint32_t uid;
    memcpy(&uid, static_cast<const char*>(buffer) + offsetof(struct coda_purgeuser_out, uid), sizeof uid);
    coda_nc_purge_user(uid, IS_DOWNCALL);
    return 0;
}

// Zap-file, zap-dir and purge-fid: the fid's attributes are stale, and for
// the last two some of the names around it.
int zap(int opcode, void* buffer) {
    count(opcode);
    const struct CodaFid fid = fid_at(buffer, offsetof(struct coda_zapfile_out, Fid));
    struct cnode* cp = coda_find_vref(&fid);
    if (cp == nullptr) return 0;
    if (opcode == CODA_ZAPDIR || (opcode == CODA_PURGEFID && coda_fid_is_dir(&fid)))
        coda_nc_zapParentfid(&fid, IS_DOWNCALL);
    coda_setflags(cp, 0, C_VATTR);
    if (opcode == CODA_PURGEFID) coda_nc_zapfid(&fid, IS_DOWNCALL);
    if (traced(opcode)) {
        char fs[CODA_F2S_SIZE];
        if (opcode == CODA_ZAPFILE)
            coda_printf("zapfile: fid = %s, refcnt = %d, error = %d\n", coda_f2s(&fid, fs), others(cp), 0);
        else if (opcode == CODA_ZAPDIR)
            coda_printf("zapdir: fid = %s, refcnt = %d\n", coda_f2s(&fid, fs), others(cp));
        else
            coda_printf("purgefid: fid = %s, refcnt = %d, error = %d\n", coda_f2s(&fid, fs), others(cp), 0);
    }
    release(cp, true);
    return 0;
}

}  // namespace

int handleDownCall(int opcode, void* buffer) {
    switch (opcode) {
    case CODA_REPLACE:
        return replace(buffer);
    case CODA_FLUSH:
        coda_flush(IS_DOWNCALL);
        return 0;
    case CODA_PURGEUSER:
        return purge_user(buffer);
    case CODA_ZAPFILE:
    case CODA_ZAPDIR:
    case CODA_PURGEFID:
        return zap(opcode, buffer);
    default:
        coda_printf("handleDownCall: unknown opcode %d\n", opcode);
        return EINVAL;
    }
}
