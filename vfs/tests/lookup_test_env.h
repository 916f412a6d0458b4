// The lookup tests' set-up (shared by vfs/tests/vfs_lookup_test.cpp and
// the host's getcwd tests): the tree file system with a fixed tree, the
// test's own working-directory record, and helpers that run one lookup
// and count the references left.
#pragma once

#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/tests/lookup_testfs.h"
#include "vfs/tests/namecache_test_support.h"
#include "sys/ktrace.h"
#include "vfs/vfs_internal.h"

#ifdef __arm__
#include "kern/tests/ktest_cpu.h"
#else
#include "tests/host/host_threads.h"
#endif

namespace lookup_test {

using lookupfs::add;

// The tree every test starts from.
struct tree {
    int bin, file, dir, sub, mnt, mroot, inner, toroot, name255, m_cats, cats, cats_x, emul, emul_only,
        emul_lnk, lnk, lnk_x, chain1, chain2, uid1000, at_bogus, bogus_lnk, long32;
};

// Links a01 .. a33, each to the next, a33 to /bin/file: following a02
// takes 32 links, a01 33.
inline char chain_names[33][4];
inline char chain_targets[33][12];

inline tree build() {
    lookupfs::reset();
    tree t{};
    t.bin = add(1, "bin", VDIR);
    t.file = add(t.bin, "file", VREG);
    t.dir = add(1, "dir", VDIR);
    t.sub = add(t.dir, "sub", VDIR);
    t.mnt = add(1, "mnt", VDIR);
    t.toroot = add(1, "toroot", VLNK, "/");
    static char n255[256], n32[33];
    memset(n255, 'n', 255);
    n255[255] = '\0';
    memset(n32, 'q', 32);
    n32[32] = '\0';
    t.name255 = add(1, n255, VREG);
    t.long32 = add(t.dir, n32, VREG);
    t.cats = add(1, "cats", VDIR);
    t.cats_x = add(t.cats, "x", VREG);
    t.m_cats = add(1, "m", VLNK, "@machine/x");
    t.uid1000 = add(1, "1000", VREG);
    add(1, "u", VLNK, "@{uid}");
    t.at_bogus = add(1, "@bogus", VDIR);
    add(t.at_bogus, "x", VREG);
    t.bogus_lnk = add(1, "b", VLNK, "@bogus/x");
    t.emul = add(1, "emul", VDIR);
    t.emul_only = add(t.emul, "only", VREG);
    t.emul_lnk = add(t.emul, "lnk", VLNK, "nothere");
    t.lnk = add(1, "lnk", VDIR);
    t.lnk_x = add(t.lnk, "x", VREG);
    for (int i = 0; i < 33; i++) {
        kern::snprintf(chain_names[i], sizeof chain_names[i], "a%02d", i + 1);
        if (i < 32)
            kern::snprintf(chain_targets[i], sizeof chain_targets[i], "a%02d", i + 2);
        else
            strlcpy(chain_targets[i], "/bin/file", sizeof chain_targets[i]);
    }
    for (int i = 0; i < 33; i++) {
        const int n = add(1, chain_names[i], VLNK, chain_targets[i]);
        if (i == 0) t.chain1 = n;
        if (i == 1) t.chain2 = n;
    }
    t.mroot = lookupfs::mount_on(t.mnt);
    t.inner = add(t.mroot, "inner", VDIR);
    return t;
}

// The process's directories for the test: current directory the root, no
// chroot; the process's own record comes back afterwards.
class env {
public:
    env() {
#ifdef __arm__
        ktest_cpu::bring_up();
        vfs_test::board_layer_up();
#else
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        host::run_ready();
        vfs_test::lookup_up();
#endif
        t = build();
        rw_init(&cwdi_.dirs_lock);
        cwdi_.cwd_dir = lookupfs::vnode_of(1);
        cwdi_.file_mask = 022;
        cwdi_.share_count = 1;
        saved_ = curlwp->l_proc->p_cwdi;
        curlwp->l_proc->p_cwdi = &cwdi_;
        saved_magic_ = vfs_magiclinks;
    }
    ~env() {
        vfs_magiclinks = saved_magic_;
        curlwp->l_proc->p_cwdi = saved_;
        vrele(cwdi_.cwd_dir);
        if (cwdi_.root_dir != nullptr) vrele(cwdi_.root_dir);
        if (cwdi_.emul_dir != nullptr) vrele(cwdi_.emul_dir);
        lookupfs::teardown();
#ifndef __arm__
        vfs_opv_free(vfs_special_vnodeopv_descs);
#endif
    }
    env(const env&) = delete;
    env& operator=(const env&) = delete;

    struct cwdinfo* cwdi() { return &cwdi_; }
    tree t;

private:
    kauth_test::acting_as root_{kauth_test::kRoot};
    struct cwdinfo cwdi_ = {};
    struct cwdinfo* saved_ = nullptr;
    int saved_magic_ = 0;
};

// References held on every vnode of the tree.
inline unsigned refs() {
    unsigned n = 0;
    for (int i = 0; i < lookupfs::kMaxNodes; i++) {
        if (!lookupfs::nodes[i].used) continue;
        struct vnode* vp = lookupfs::vnode_of(i);
        n += vp->v_usecount - 1;
        vrele(vp);
    }
    return n;
}

struct outcome {
    int error;
    struct vnode* result;
    struct vnode* parent;
    bool result_locked;
};

// One namei; the results released after noting them.
inline outcome run(const char* path, uint32_t op, uint32_t flags) {
    struct pathbuf* pb = pathbuf_create(path);
    struct namei_request req = {};
    req.pathbuf = pb;
    req.comp.op = op;
    req.comp.flags = flags;
    req.comp.cred = kauth_cred_get();
    outcome o;
    o.error = namei(&req);
    o.result = req.result_vp;
    o.parent = req.parent_vp;
    o.result_locked = o.result != nullptr && VOP_ISLOCKED(o.result) == LK_EXCLUSIVE;
    if (o.parent != nullptr && o.parent == o.result) {
        vrele(o.parent);
    } else if (o.parent != nullptr) {
        if (flags & NL_LOCK_PARENT)
            vput(o.parent);
        else
            vrele(o.parent);
    }
    if (o.result != nullptr) {
        if (flags & NL_LOCK_LEAF)
            vput(o.result);
        else
            vrele(o.result);
    }
    pathbuf_destroy(pb);
    return o;
}

inline struct vnode* vn(int i) {
    if (i == 0) return nullptr;
    struct vnode* vp = lookupfs::vnode_of(i);
    vrele(vp);  // the tree's own references keep it: only its address is compared
    return vp;
}

constexpr uint32_t L = NL_OP_LOOKUP, C = NL_OP_CREATE, D = NL_OP_DELETE, R = NL_OP_RENAME;
constexpr uint32_t LP = NL_LOCK_PARENT | NL_LOCK_LEAF;

}  // namespace lookup_test
