// Helpers the old-release calls and the old-program loaders share.
//
// An emulation with a path prefix has a root of its own: its programs'
// interpreters (and, through the process's emulation directory, their
// absolute paths) are looked up under it first, then under the real root.
// A native program has no prefix, and its lookups are plain ones.

#include "compat/common/compat_util.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

// pb looked up following links; under root first when it is not null
// (the caller holds root), then under the real root.  The vnode,
// referenced and unlocked, or null.
int lookup(struct lwp* l, struct pathbuf* pb, struct vnode* root, const char* prefix, struct vnode** vpp) {
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    nd.comp.flags = NL_FOLLOW;
    nd.comp.cred = l->l_cred;
    if (root != nullptr) {
        nd.comp.flags |= NL_TRY_EMULROOT | NL_EMULROOT_SET;
        nd.emul_root = root;
        // What a trace of the lookup names the root by.
        nd.next = const_cast<char*>(prefix);
    }
    const int error = namei(&nd);
    *vpp = error == 0 ? nd.result_vp : nullptr;
    return error;
}

const char* prefix_of(const struct exec_package* pack) {
    return pack->execsw != nullptr && pack->execsw->emul != nullptr ? pack->execsw->emul->e_path : nullptr;
}

}  // namespace

extern "C" {

int emul_find_root(struct lwp* l, struct exec_package* pack) {
    const char* prefix = prefix_of(pack);
    if (pack->emul_root != nullptr || prefix == nullptr) return 0;
    struct pathbuf* pb = pathbuf_create(prefix);
    if (pb == nullptr) return 0;
    struct vnode* vp;
    // A prefix that is not there leaves the programs on the real root.
    (void)lookup(l, pb, nullptr, nullptr, &vp);
    pathbuf_destroy(pb);
    pack->emul_root = vp;
    return 0;
}

int emul_find_interp(struct lwp* l, struct exec_package* pack, const char* itp) {
    struct pathbuf* pb = pathbuf_create(itp);
    if (pb == nullptr) return ENOMEM;
    const char* prefix = prefix_of(pack);
    if (prefix != nullptr && pack->emul_root == nullptr) (void)emul_find_root(l, pack);
    if (pack->interp != nullptr) {
        vrele(pack->interp);
        pack->interp = nullptr;
    }
    struct vnode* vp;
    const int error = lookup(l, pb, pack->emul_root, prefix, &vp);
    pathbuf_destroy(pb);
    pack->interp = vp;
    return error;
}

int compat_elf_check_interp(struct exec_package* pack, char* itp, const char* abi) {
    if (itp == nullptr || pack->interp != nullptr) return 0;
    if (strcmp(itp, "/usr/libexec/ld.elf_so") != 0 && strcmp(itp, "/libexec/ld.elf_so") != 0) return 0;
    struct pathbuf* name = pathbuf_create("");
    if (name == nullptr) return ENOMEM;
    // A suffix too long for the buffer would name another file, cut.
    if ((size_t)snprintf(name->buffer, MAXPATHLEN, "%s-%s", itp, abi) >= MAXPATHLEN) {
        pathbuf_destroy(name);
        return ENAMETOOLONG;
    }
    // The walk rewrites its buffer (links): it gets a copy of the name.
    struct pathbuf* walk = pathbuf_create(name->buffer);
    if (walk == nullptr) {
        pathbuf_destroy(name);
        return ENOMEM;
    }
    struct vnode* vp;
    const int error = lookup(curlwp, walk, pack->emul_root, prefix_of(pack), &vp);
    pathbuf_destroy(walk);
    if (error == 0) {
        pack->interp = vp;
        strlcpy(itp, name->buffer, MAXPATHLEN);
    }
    pathbuf_destroy(name);
    return error;
}

uint32_t emul_flags_translate(const struct emul_flags_entry* table, uint32_t flags, uint32_t* leftover) {
    uint32_t out = 0;
    for (const struct emul_flags_entry* e = table; e->mask != 0; ++e) {
        if ((flags & e->mask) != e->value) continue;
        out |= e->result;
        flags &= ~e->mask;
    }
    if (leftover != nullptr) *leftover = flags;
    return out;
}

// Every time: it happens only when an old program reads a directory whose
// offsets it cannot hold, and each such read fails.
void compat_offseterr(struct vnode* dvp, const char* caller) {
    const struct statvfs* st = &dvp->v_mount->mnt_stat;
    log(LOG_ERR, "%s: dir offset too large on fs %s (mounted from %s)\n", caller, st->f_mntonname,
        st->f_mntfromname);
    uprintf("%s: dir offset too large for emulated program\n", caller);
}

}  // extern "C"
