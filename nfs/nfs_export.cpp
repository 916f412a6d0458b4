// Export lists: the mount daemon's entries (address, mask, flags,
// anonymous credential) kept per mount in one radix tree per address
// family, the default entry, the public file system, and the check every
// server request goes through.

#include "nfs/nfs_export.h"

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet6/in6.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/socket.h"
#include "sys/spl.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"

krwlock_t netexport_lock;
struct netexport_head_t netexport_list;
struct nfs_public nfs_pub;

struct vfs_hooks nfs_export_hooks = {
    .vfs_hooks_list = {nullptr, nullptr},
    .on_unmount = netexport_unmount,
    .on_reexport = nfs_export_update_30,
};

namespace {

using export_queue = itailq<&netexport::ne_list>;

// Only IPv4 and IPv6 addresses pass validation, so an entry has room for
// the longer of the two as address and as mask.
constexpr size_t NETCRED_ADDRROOM = sizeof(struct sockaddr_in6);
constexpr size_t NETCRED_ALLOC = sizeof(struct netcred) + 2 * NETCRED_ADDRROOM;

struct sockaddr* netcred_addr(struct netcred* np) {
    return reinterpret_cast<struct sockaddr*>(reinterpret_cast<uint8_t*>(np) + sizeof(struct netcred));
}
struct sockaddr* netcred_mask(struct netcred* np) {
    return reinterpret_cast<struct sockaddr*>(reinterpret_cast<uint8_t*>(np) + sizeof(struct netcred) +
                                              NETCRED_ADDRROOM);
}

kauth_cred_t anon_cred(const struct uucred* uc) {
    kauth_cred_t cred = kauth_cred_alloc();
    kauth_uucred_to_cred(cred, uc);
    return cred;
}

struct netexport* netexport_lookup(const struct mount* mp) REQUIRES_SHARED(netexport_lock) {
    for (struct netexport* ne : export_queue(netexport_list))
        if (ne->ne_mount == mp) return ne;
    return nullptr;
}

// The address forms the server can meet: an IPv4 address of 16 bytes with
// port 0 and a zero tail, an IPv6 address of 28 bytes with port 0.
bool sa_acceptable(const struct sockaddr* sa) {
    switch (sa->sa_family) {
    case AF_INET: {
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(sa);
        if (sin->sin_length != sizeof(struct sockaddr_in) || sin->sin_port != 0) return false;
        for (int8_t b : sin->sin_pad)
            if (b != 0) return false;
        return true;
    }
    case AF_INET6: {
        const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
        return sin6->sin6_len == sizeof(struct sockaddr_in6) && sin6->sin6_port == 0;
    }
    default: return false;
    }
}

// Copies an address of len bytes (user memory unless kspace) into room
// (NETCRED_ADDRROOM bytes); its own length byte is never taken beyond len.
int copyin_sa(const void* uaddr, int len, struct sockaddr* room, bool kspace) {
    const size_t n = static_cast<size_t>(len) < NETCRED_ADDRROOM ? static_cast<size_t>(len) : NETCRED_ADDRROOM;
    const int error = kspace ? kcopy(uaddr, room, n) : copyin(uaddr, room, n);
    if (error != 0) return error;
    if (room->sa_len > len) room->sa_len = static_cast<uint8_t>(len);
    return sa_acceptable(room) ? 0 : EINVAL;
}

// The family's tree, made with the key offset of the domain that routes
// that family.
int family_head(struct netexport* ne, int family, struct radix_head** rnhp) REQUIRES(netexport_lock) {
    if (ne->ne_rtable[family] == nullptr) {
        struct domain* dom = domains;
        while (dom != nullptr && !(dom->dom_family == family && dom->dom_rtattach != nullptr)) dom = dom->dom_next;
        if (dom == nullptr) return ENOBUFS;
        if (rn_inithead(reinterpret_cast<void**>(&ne->ne_rtable[family]), dom->dom_rtoffset) == 0) return ENOBUFS;
    }
    *rnhp = ne->ne_rtable[family];
    return 0;
}

// A request for an address already in the tree: acceptable when it asks
// for exactly what the entry gives.  The entry takes no extra reference:
// clearing visits each entry once, and a second reference would keep it
// (and its credential) allocated for ever.
int existing_entry(struct radix_head* rnh, struct netcred* np, const struct export_request* argp,
                   struct radix_treenode* rn) {
    const struct sockaddr* mask = argp->ex_masklen != 0 ? netcred_mask(np) : nullptr;
    if (rn == nullptr) {
        splsoftnet_scope s;
        rn = rnh->rnh_lookup(netcred_addr(np), mask, rnh);
    }
    if (rn == nullptr || (rn->rn_flags & RNF_ROOT)) return EPERM;
    const auto* old = reinterpret_cast<const struct netcred*>(rn);
    if (old->netc_exflags != argp->ex_flags || kauth_cred_uucmp(old->netc_anon, &argp->ex_anon) != 0)
        return EPERM;
    return 0;
}

void netcred_free(struct netcred* np) {
    if (np->netc_anon != nullptr) kauth_cred_free(np->netc_anon);
    kmem_free(np, NETCRED_ALLOC);
}

// The entry's address and mask from user space, validated.
int netcred_fill(struct netcred* np, const struct export_request* argp, bool kspace) {
    int error = copyin_sa(argp->ex_addr, argp->ex_addrlen, netcred_addr(np), kspace);
    if (error != 0) return error;
    if (argp->ex_masklen == 0) return 0;
    error = copyin_sa(argp->ex_mask, argp->ex_masklen, netcred_mask(np), kspace);
    if (error != 0) return error;
    return netcred_mask(np)->sa_family == netcred_addr(np)->sa_family ? 0 : EINVAL;
}

int export_address(struct netexport* ne, const struct export_request* argp, bool kspace)
    REQUIRES(netexport_lock) {
    // Negative lengths are refused with the long ones: they would become
    // huge copies.
    if (argp->ex_addrlen < 0 || argp->ex_addrlen > NETEXPORT_MAXADDRLEN || argp->ex_masklen < 0 ||
        argp->ex_masklen > NETEXPORT_MAXADDRLEN)
        return EINVAL;
    auto* np = static_cast<struct netcred*>(kmem_zalloc(NETCRED_ALLOC, KM_SLEEPOK));
    if (np == nullptr) return ENOMEM;
    np->netc_anon = anon_cred(&argp->ex_anon);
    int error = netcred_fill(np, argp, kspace);
    struct radix_head* rnh = nullptr;
    if (error == 0) error = family_head(ne, netcred_addr(np)->sa_family, &rnh);
    if (error != 0) {
        netcred_free(np);
        return error;
    }
    const struct sockaddr* mask = argp->ex_masklen != 0 ? netcred_mask(np) : nullptr;
    struct radix_treenode* rn;
    {
        // Adding normalises the mask in the radix code's one mask tree,
        // which the routing table changes at the soft-network level.
        splsoftnet_scope s;
        rn = rnh->rnh_addaddr(netcred_addr(np), mask, rnh, np->netc_rnodes);
    }
    if (rn != np->netc_rnodes) {
        error = existing_entry(rnh, np, argp, rn);
        netcred_free(np);
        return error;
    }
    np->netc_refcnt = 1;
    np->netc_exflags = argp->ex_flags;
    return 0;
}

void free_public(void) REQUIRES(netexport_lock) {
    if (nfs_pub.np_handle != nullptr) vfs_composefh_free(nfs_pub.np_handle);
    if (nfs_pub.np_index != nullptr) kmem_free(nfs_pub.np_index, NFS_INDEXNAMELEN);
    nfs_pub.np_handle = nullptr;
    nfs_pub.np_index = nullptr;
    nfs_pub.np_mount = nullptr;
}

// The handle of the mount's root, allocated without sleeping.
int root_handle(struct mount* mp, fhandle_t** fhpp) {
    struct vnode* rvp = nullptr;
    int error = VFS_ROOT(mp, &rvp);
    if (error != 0) return error;
    size_t size = 0;
    error = vfs_composefh(rvp, nullptr, &size);
    if (error == E2BIG) {
        auto* fhp = static_cast<fhandle_t*>(kmem_alloc(size, KM_NONBLOCK));
        error = fhp == nullptr ? ENOMEM : vfs_composefh(rvp, fhp, &size);
        if (error == 0)
            *fhpp = fhp;
        else if (fhp != nullptr)
            kmem_free(fhp, size);
    } else if (error == 0) {
        error = EOPNOTSUPP;  // a handle that needs no room is no handle
    }
    vput(rvp);
    return error;
}

int index_name(const char* uname, char** namep, bool kspace) {
    auto* name = static_cast<char*>(kmem_alloc(NFS_INDEXNAMELEN, KM_SLEEPOK));
    if (name == nullptr) return ENOMEM;
    int error = kspace ? copystr(uname, name, NFS_INDEXNAMELEN, nullptr)
                       : copyinstr(uname, name, NFS_INDEXNAMELEN, nullptr);
    for (const char* p = name; error == 0 && *p != '\0'; p++)
        if (*p == '/') error = EINVAL;
    if (error != 0) {
        kmem_free(name, NFS_INDEXNAMELEN);
        return error;
    }
    *namep = name;
    return 0;
}

int netcred_walk_free(struct radix_treenode* rn, void* w) {
    auto* rnh = static_cast<struct radix_head*>(w);
    auto* np = reinterpret_cast<struct netcred*>(rn);
    {
        splsoftnet_scope s;
        (void)rnh->rnh_deladdr(rn->rn_key, rn->rn_mask, rnh);
    }
    if (--np->netc_refcnt <= 0) netcred_free(np);
    return 0;
}

// With mp null the public file system is given up; else mp becomes it
// (EBUSY while another mount is).  Setting the same mount again replaces
// its handle and index name.
int set_public(struct mount* mp, const struct export_request* argp, bool kspace) REQUIRES(netexport_lock) {
    if (mp == nullptr) {
        if (nfs_pub.np_valid) {
            nfs_pub.np_valid = false;
            free_public();
        }
        return 0;
    }
    if (nfs_pub.np_valid && nfs_pub.np_mount != mp) return EBUSY;
    fhandle_t* fhp = nullptr;
    int error = root_handle(mp, &fhp);
    if (error != 0) return error;
    char* index = nullptr;
    if (argp->ex_indexfile != nullptr) {
        error = index_name(argp->ex_indexfile, &index, kspace);
        if (error != 0) {
            vfs_composefh_free(fhp);
            return error;
        }
    }
    free_public();
    nfs_pub.np_handle = fhp;
    nfs_pub.np_index = index;
    nfs_pub.np_mount = mp;
    nfs_pub.np_valid = true;
    return 0;
}

// Adds one entry to the mount's exports; a request without the exported
// flag changes nothing.  ("export" itself is a reserved word.)
int export_entry(struct netexport* ne, const struct export_request* argp, bool kspace) REQUIRES(netexport_lock) {
    struct mount* mp = ne->ne_mount;
    if ((argp->ex_flags & MNT_EXPORTED) == 0) return 0;
    int error;
    if (argp->ex_flags & MNT_EXPUBLIC) {
        error = set_public(mp, argp, kspace);
        if (error != 0) return error;
        mp->mnt_flag |= MNT_EXPUBLIC;
    }
    if (argp->ex_addrlen == 0) {
        if (mp->mnt_flag & MNT_DEFEXPORTED) return EPERM;
        ne->ne_defexported.netc_anon = anon_cred(&argp->ex_anon);
        ne->ne_defexported.netc_exflags = argp->ex_flags;
        mp->mnt_flag |= MNT_DEFEXPORTED;
    } else {
        error = export_address(ne, argp, kspace);
        if (error != 0) return error;
    }
    mp->mnt_flag |= MNT_EXPORTED;
    return 0;
}

void netexport_clear(struct netexport* ne) REQUIRES(netexport_lock) {
    struct mount* mp = ne->ne_mount;
    if (mp->mnt_flag & MNT_EXPUBLIC) {
        (void)set_public(nullptr, nullptr, false);
        mp->mnt_flag &= ~MNT_EXPUBLIC;
    }
    for (struct radix_head*& rnh : ne->ne_rtable) {
        if (rnh == nullptr) continue;
        (void)rn_walktree(rnh, netcred_walk_free, rnh);
        kern_free(rnh);
        rnh = nullptr;
    }
    if (mp->mnt_flag & MNT_DEFEXPORTED) {
        kauth_cred_free(ne->ne_defexported.netc_anon);
        ne->ne_defexported.netc_anon = nullptr;
    }
    mp->mnt_flag &= ~(MNT_EXPORTED | MNT_DEFEXPORTED);
}

// Steps under the export lock: the mount's record (made on first use),
// then the change.
int set_exports_locked(const struct mountd_exports_list* mel, struct mount* mp, bool kspace)
    REQUIRES(netexport_lock) {
    struct netexport* ne = netexport_lookup(mp);
    if (ne == nullptr) {
        ne = static_cast<struct netexport*>(kmem_zalloc(sizeof(struct netexport), KM_SLEEPOK));
        if (ne == nullptr) return ENOMEM;
        ne->ne_mount = mp;
        export_queue(netexport_list).insert_head(ne);
    }
    if (mel->mel_nexports == 0) {
        netexport_clear(ne);
        return 0;
    }
    return export_entry(ne, &mel->mel_exports[0], kspace);
}

int set_exports_writer(const struct mountd_exports_list* mel, struct mount* mp, bool kspace) {
    rw_enter(&netexport_lock, RW_WRITER);
    const int error = set_exports_locked(mel, mp, kspace);
    rw_exit(&netexport_lock);
    return error;
}

// The vnode of the user path, locked.
int lookup_path(const char* upath, struct lwp* l, struct vnode** vpp) {
    struct pathbuf* pb = nullptr;
    int error = pathbuf_copyin(upath, &pb);
    if (error != 0) return error;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    nd.comp.flags = NL_FOLLOW | NL_LOCK_LEAF;
    nd.comp.cred = l->l_cred;
    error = namei(&nd);
    pathbuf_destroy(pb);
    if (error == 0) *vpp = nd.result_vp;
    return error;
}

}  // namespace

extern "C" {

int setpublicfs(struct mount* mp, struct netexport* ne, const struct export_request* argp) {
    (void)ne;
    return set_public(mp, argp, false);
}

int netexport_set(struct mount* mp, const struct export_request* ep) {
    int error = vfs_busy(mp, nullptr);
    if (error != 0) return error;
    struct mountd_exports_list mel = {};
    mel.mel_nexports = ep != nullptr ? 1 : 0;
    mel.mel_exports = const_cast<struct export_request*>(ep);
    mutex_enter(&mp->mnt_updating);
    error = set_exports_writer(&mel, mp, true);
    mutex_exit(&mp->mnt_updating);
    vfs_unbusy(mp, false, nullptr);
    return error;
}

void netexport_init(void) {
    rw_init(&netexport_lock);
    rw_enter(&netexport_lock, RW_WRITER);
    export_queue(netexport_list).init();
    rw_exit(&netexport_lock);
}

int mountd_set_exports_list(const struct mountd_exports_list* mel, struct lwp* l, struct mount* nmp) {
    int error = kauth_authorize_network(l->l_cred, KAUTH_NETWORK_NFS, KAUTH_REQ_NETWORK_NFS_EXPORT, nullptr,
                                        nullptr, nullptr);
    if (error != 0) return EPERM;
    // Refused before anything of the entries is looked at.
    if (mel->mel_nexports > 1) {
        kern::printf("%s: Cannot set more than one entry at once (unimplemented)\n", __func__);
        return EOPNOTSUPP;
    }
    struct vnode* vp = nullptr;
    error = lookup_path(mel->mel_path, l, &vp);
    if (error != 0) return error;
    size_t fid_size = 0;
    if (VFS_VPTOFH(vp, nullptr, &fid_size) != E2BIG) {
        vput(vp);
        return EOPNOTSUPP;
    }
    struct mount* mp = vp->v_mount;
    error = vfs_busy(mp, nullptr);
    vput(vp);
    if (error != 0) return error;
    // The caller holds the update lock of the mount it names; the path
    // may still lead elsewhere.
    if (nmp == mp) {
        error = set_exports_writer(mel, mp, false);
    } else {
        mutex_enter(&mp->mnt_updating);
        error = set_exports_writer(mel, mp, false);
        mutex_exit(&mp->mnt_updating);
    }
    vfs_unbusy(mp, false, nullptr);
    return error;
}

int nfs_export_update_30(struct mount* mp, const char* path, void* data) {
    auto* args = static_cast<struct export_args30*>(data);
    if (args->fspec != nullptr) return EJUSTRETURN;
    struct mountd_exports_list mel = {};
    mel.mel_path = path;
    if (args->eargs.ex_flags & MNT_DELEXPORT) {
        mel.mel_nexports = 0;
    } else {
        mel.mel_nexports = 1;
        mel.mel_exports = &args->eargs;
    }
    return mountd_set_exports_list(&mel, curlwp, mp);
}

void netexport_unmount(struct mount* mp) {
    rw_enter(&netexport_lock, RW_WRITER);
    struct netexport* ne = netexport_lookup(mp);
    if (ne != nullptr) {
        netexport_clear(ne);
        export_queue(netexport_list).remove(ne);
        kmem_free(ne, sizeof *ne);
    }
    rw_exit(&netexport_lock);
}

void netexport_fini(void) {
    for (;;) {
        rw_enter(&netexport_lock, RW_WRITER);
        struct netexport* ne = export_queue(netexport_list).first();
        if (ne == nullptr) {
            rw_exit(&netexport_lock);
            break;
        }
        struct mount* mp = ne->ne_mount;
        const int error = vfs_busy(mp, nullptr);
        rw_exit(&netexport_lock);
        if (error != 0) {
            (void)kpause("nfsfini", false, hz, nullptr);
            continue;
        }
        mutex_enter(&mp->mnt_updating);
        netexport_unmount(mp);
        mutex_exit(&mp->mnt_updating);
        vfs_unbusy(mp, false, nullptr);
    }
    rw_destroy(&netexport_lock);
}

int netexport_check(const uint32_t* fsid, struct mbuf* nam, struct mount** mpp, int* wh, kauth_cred_t* anonp) {
    struct netexport* ne = nullptr;
    for (struct netexport* e : export_queue(netexport_list)) {
        const uint32_t* id = e->ne_mount->mnt_stat.f_fsidx;
        if (id[0] == fsid[0] && id[1] == fsid[1]) {
            ne = e;
            break;
        }
    }
    if (ne == nullptr) return EACCES;
    struct mount* mp = ne->ne_mount;
    if ((mp->mnt_flag & MNT_EXPORTED) == 0) return EACCES;
    struct netcred* np = nullptr;
    if (nam != nullptr) {
        const struct sockaddr* sa = mtod(nam, const struct sockaddr*);
        struct radix_head* rnh = sa->sa_family < NETEXPORT_NFAMILIES ? ne->ne_rtable[sa->sa_family] : nullptr;
        if (rnh != nullptr) {
            struct radix_treenode* rn = rnh->rnh_matchaddr(sa, rnh);
            if (rn != nullptr && (rn->rn_flags & RNF_ROOT) == 0) np = reinterpret_cast<struct netcred*>(rn);
        }
    }
    if (np == nullptr && (mp->mnt_flag & MNT_DEFEXPORTED)) np = &ne->ne_defexported;
    if (np == nullptr) return EACCES;
    *mpp = mp;
    *wh = np->netc_exflags;
    *anonp = np->netc_anon;
    return 0;
}

// The analysis takes every rw_enter for a writer's.
void netexport_rdlock(void) NO_THREAD_SAFETY_ANALYSIS { rw_enter(&netexport_lock, RW_READER); }
void netexport_rdunlock(void) NO_THREAD_SAFETY_ANALYSIS { rw_exit(&netexport_lock); }

bool netexport_hasexports(void) {
    rw_enter(&netexport_lock, RW_READER);
    const bool any = nfs_pub.np_valid || !export_queue(netexport_list).empty();
    rw_exit(&netexport_lock);
    return any;
}

}  // extern "C"
