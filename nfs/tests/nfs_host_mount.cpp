// Mounting a scripted server for the host tests: see nfs_host_mount.h.

#include "nfs/tests/nfs_host_mount.h"

#include <string.h>

#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/vfs_internal.h"

namespace nfs_host {

namespace {

int live_mounts;

}  // namespace

void vfs_up() {
    // A fresh page pool and vnode layer while nothing of an earlier test
    // is mounted, as the file-system suites of the host build do.
    if (live_mounts == 0) {
        host::uvm_reset();
        host::uvm_pmap_standin(true);
        uvm = {};
        uvmexp = {};
        memset(vm_physmem, 0, sizeof vm_physmem);
        vm_nphysseg = 0;
        virtual_space_start = virtual_space_end = 0;
        uvm_setpagesize();
        uvm_page_physload(0x100, 0x900, 0x100, 0x900, 0);
        vaddr_t kvm_start = 0, kvm_end = 0;
        uvm_page_init(&kvm_start, &kvm_end);
        uao_init();
        vntblinit();
        vfs_opv_init(vfs_special_vnodeopv_descs);
        vfs_test::lookup_up();
        host::run_ready();
    }
    if (vfs_getopsbyname(nfs_vfsops.vfs_name) == nullptr) {
        if (vfs_attach(&nfs_vfsops) != 0) throw host::kernel_panic("nfs type does not attach");
    } else {
        vfs_delref(&nfs_vfsops);
    }
}

Mount::Mount(Server& srv, const MountOptions& o) : srv_(srv) {
    struct nfs_args a = args(o);
    mount(a, sizeof a);
}

Mount::Mount(Server& srv, const MountOptions& o, const std::function<void(struct nfs_args&, size_t&)>& edit)
    : srv_(srv) {
    struct nfs_args a = args(o);
    size_t len = sizeof a;
    edit(a, len);
    mount(a, len);
}

struct nfs_args Mount::args(const MountOptions& o) {
    if (addr.empty()) {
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
    mp = vfs_mountalloc(&nfs_vfsops, nullptr);
    vfs_unbusy(mp, false, nullptr);
    error = mp->mnt_op->vfs_mount(mp, path, &a, &len);
    if (error != 0) {
        vfs_destroy(mp);
        mp = nullptr;
        return;
    }
    live_mounts++;
    root = nmp()->nm_vnode;
}

Mount::~Mount() {
    if (mp != nullptr) (void)unmount(MNT_FORCE);
}

int Mount::getargs(struct nfs_args* out, void* addr_out) {
    memset(out, 0, sizeof *out);
    out->addr = static_cast<struct sockaddr*>(addr_out);
    size_t len = sizeof *out;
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

int Mount::unmount(int flags) {
    const int e = mp->mnt_op->vfs_unmount(mp, flags);
    if (e != 0) return e;
    vfs_destroy(mp);
    mp = nullptr;
    root = nullptr;
    live_mounts--;
    return 0;
}

struct nfs_mount_state* Mount::nmp() const { return VFSTONFS(mp); }

struct nfs_node* Mount::root_node() const { return VTONFS(root); }

}  // namespace nfs_host
