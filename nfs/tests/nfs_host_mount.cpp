// Mounting a scripted server for the host tests: see nfs_host_mount.h.

#include "nfs/tests/nfs_host_mount.h"

#include <string.h>

#include "nfs/nfs_bio.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/tests/nfs_host_vfs.h"
#include "sys/module.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

namespace nfs_host {

namespace {

// Mounts the client on a scripted server by building an argument record and passing it to the
// type's own mount operation, then keeps the resulting mount until it is unmounted or destroyed.
// live_mounts ties the Mount objects together: it goes up on a successful mount and down on a
// successful unmount. While it is above zero, vfs_up leaves the pages alone, and the I/O threads
// are reset only once it is back at zero.
int live_mounts;

}  // namespace

void vfs_up() {
    // Fresh pages only while nothing of an earlier test is mounted.
    if (live_mounts == 0) pages_and_vnodes_up();
    // Nodes hold the credential of the thread that made them.
    if (curlwp->l_cred == nullptr) {
        kauth_test::models_up();
        curlwp->l_cred = kauth_test::cred_of(0);
    }
    // As its module attaches it: the type and its vfs.nfs nodes.
    if (vfs_getopsbyname(nfs_vfsops.vfs_name) == nullptr) {
        if (nfs_modcmd(MODULE_CMD_INIT, nullptr) != 0) throw host::kernel_panic("nfs type does not attach");
    } else {
        // The lookup that found the type took a reference; it was only a test of presence, so it
        // is given back.
        vfs_delref(&nfs_vfsops);
    }
}

void iothreads_reset() {
    (void)nfs_set_niothreads(0);
    nfs_niothreads = -1;
}

Mount::Mount(Server& srv, const MountOptions& o) : srv_(srv) {
    struct nfs_args a = args(o);
    mount(a, sizeof a);
}

// edit runs after the record is complete and before the mount, so a test can set values the
// options cannot express, such as an explicit zero or a wrong length.
Mount::Mount(Server& srv, const MountOptions& o, const std::function<void(struct nfs_args&, size_t&)>& edit)
    : srv_(srv) {
    struct nfs_args a = args(o);
    size_t len = sizeof a;
    edit(a, len);
    mount(a, len);
}

// The record points into addr, fh and host, so it is usable only while this Mount lives and those
// vectors are not reassigned.
struct nfs_args Mount::args(const MountOptions& o) {
    // Version 2 handles are 32 bytes.
    if (o.version == 2) srv_.root_fh.resize(NFSX_V2FH);
    // Address and handle are kept from the first call; a version 2 record requested after a longer
    // or shorter handle was stored fetches both again.
    if (addr.empty() || (o.version == 2 && fh.size() != NFSX_V2FH)) {
        struct mbuf* m = srv_.address();
        addr.assign(mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
        m_freem(m);
        fh = srv_.root_fh;
    }
    struct nfs_args a{};
    a.version = NFS_ARGSVERSION;
    a.addr = reinterpret_cast<struct sockaddr*>(addr.data());
    a.addrlen = static_cast<int>(addr.size());
    a.sotype = o.sotype;
    a.fh = fh.data();
    a.fhsize = static_cast<int>(fh.size());
    a.flags = o.flags | (o.version == 3 ? NFSMNT_NFSV3 : 0);
    a.hostname = host;
    // Zero means not given: a wsize of 8192 sets both a.wsize and NFSMNT_WSIZE, while 0 leaves
    // both untouched.
    const auto given = [&](int value, int flag, int* field) {
        if (value == 0) return;
        *field = value;
        a.flags |= flag;
    };
    given(o.wsize, NFSMNT_WSIZE, &a.wsize);
    given(o.rsize, NFSMNT_RSIZE, &a.rsize);
    given(o.readdirsize, NFSMNT_READDIRSIZE, &a.readdirsize);
    given(o.timeo, NFSMNT_TIMEO, &a.timeo);
    given(o.retrans, NFSMNT_RETRANS, &a.retrans);
    given(o.maxgrouplist, NFSMNT_MAXGRPS, &a.maxgrouplist);
    given(o.readahead, NFSMNT_READAHEAD, &a.readahead);
    given(o.deadthresh, NFSMNT_DEADTHRESH, &a.deadthresh);
    return a;
}

void Mount::mount(struct nfs_args a, size_t len) {
    vfs_up();
    // The mount holds a reference on its type, which its end releases.
    struct vfsops* ops = vfs_getopsbyname(nfs_vfsops.vfs_name);
    mp = vfs_mountalloc(ops, nullptr);
    vfs_unbusy(mp, false, nullptr);
    error = mp->mnt_op->vfs_mount(mp, path, &a, &len);
    if (error != 0) {
        // Clearing mp keeps the destructor from unmounting a refused mount; error still holds the
        // reason.
        vfs_destroy(mp);
        mp = nullptr;
        return;
    }
    live_mounts++;
    root = nmp()->nm_vnode;
}

Mount::~Mount() {
    if (mp != nullptr) {
        (void)unmount(MNT_FORCE);
    } else if (live_mounts == 0) {
        // A refused mount may have started the I/O threads all the same.
        iothreads_reset();
    }
}

int Mount::getargs(struct nfs_args* out, void* addr_out) {
    memset(out, 0, sizeof *out);
    out->addr = static_cast<struct sockaddr*>(addr_out);
    size_t len = sizeof *out;
    // The flag turns the mount call into a query and is cleared afterwards, so later calls on mp
    // are not taken for one.
    mp->mnt_flag |= MNT_GETARGS;
    const int e = mp->mnt_op->vfs_mount(mp, path, out, &len);
    mp->mnt_flag &= ~MNT_GETARGS;
    return e;
}

int Mount::update(struct nfs_args a) {
    size_t len = sizeof a;
    mp->mnt_flag |= MNT_UPDATE;
    const int e = mp->mnt_op->vfs_mount(mp, path, &a, &len);
    mp->mnt_flag &= ~MNT_UPDATE;
    return e;
}

// On failure mp, root and the count stay as they were, so the call can be repeated, for instance
// with MNT_FORCE.
int Mount::unmount(int flags) {
    const int e = mp->mnt_op->vfs_unmount(mp, flags);
    if (e != 0) return e;
    vfs_destroy(mp);
    mp = nullptr;
    root = nullptr;
    // With two mounts, the first unmount (2 to 1) leaves the threads running and the second (1 to
    // 0) resets them.
    if (--live_mounts == 0) iothreads_reset();
    return 0;
}

struct nfs_mount_state* Mount::nmp() const { return VFSTONFS(mp); }

struct nfs_node* Mount::root_node() const { return VTONFS(root); }

}  // namespace nfs_host
