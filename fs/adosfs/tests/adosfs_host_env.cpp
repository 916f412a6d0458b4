#include "fs/adosfs/tests/adosfs_host_env.h"

#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "kern/kern_module_standin.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace adosfs_test {

namespace {

constexpr uint16_t kFloppyType = 10;

void attach_adosfs() {
    static bool once;
    if (!once) {
        once = true;
        if (modinfo_adosfs.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0) panic("adosfs_host_env: adosfs does not attach");
    }
}

const char* mount_point(int unit) { return unit == 0 ? "/mnt" : "/mnt1"; }

struct uio sysspace_read(struct iovec* iov, char* buf, size_t len, off_t off) {
    iov->iov_base = buf;
    iov->iov_len = len;
    struct uio uio{};
    uio.uio_iov = iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = off;
    uio.uio_resid = len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    return uio;
}

}  // namespace

std::string image(const std::string& name) {
#ifdef ADF_IMAGE_DIR
    const std::string path = std::string(ADF_IMAGE_DIR) + "/" + name + ".adf";
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
#else
    (void)name;
    return std::string();
#endif
}

env::env(int unit) : ffs_test::env(unit) {
    attach_adosfs();
    set_fstype("adosfs");
}

int env::load_image(const std::string& name) {
    const int error = load(image(name));
    if (error != 0) return error;
    dev().label.d_drive_type = kFloppyType;
    bsize = 512;
    return 0;
}

void env::partition(uint32_t fsize, uint8_t frag, uint16_t cpg, uint32_t sectors) {
    struct disklabel* lp = &dev().label;
    lp->d_drive_type = 0;
    struct partition* pp = &lp->d_partitions[0];
    pp->p_frag_size = fsize;
    pp->p_frags_per_block = frag;
    pp->p_cyls_per_group = cpg;
    if (sectors != 0) pp->p_size = sectors;
    bsize = fsize * frag;
}

uint32_t env::word(uint32_t b, uint32_t w) const {
    const std::vector<uint8_t>& d = ramdisk::units[unit()].data;
    const size_t at = static_cast<size_t>(b) * bsize + 4 * w;
    return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
           static_cast<uint32_t>(d[at + 2]) << 8 | d[at + 3];
}

void env::poke(uint32_t b, uint32_t w, uint32_t value, int cksum) {
    auto put = [&](uint32_t at, uint32_t v) {
        uint8_t* p = disk().data() + static_cast<size_t>(b) * bsize + 4 * at;
        p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
    };
    put(w, value);
    if (cksum < 0) return;
    put(static_cast<uint32_t>(cksum), 0);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < bsize / 4; i++) sum += word(b, i);
    put(static_cast<uint32_t>(cksum), 0u - sum);
}

int env::mount(int flags, uint32_t uid, uint32_t gid, uint32_t mask) {
    struct adosfs_mount_args args{};
    args.fspec = const_cast<char*>(device_path());
    args.uid = uid, args.gid = gid, args.mask = mask;
    register_t retval = 0;
    const int error = do_sys_mount(curlwp, nullptr, "adosfs", mount_point(unit()), flags, &args, UIO_SYSSPACE,
                                   sizeof args, &retval);
    if (error != 0) return error;
    mutex_enter(&mountlist_lock);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, mount_point(unit())) == 0) mp = m;
    mutex_exit(&mountlist_lock);
    if (mp == nullptr) panic("adosfs_host_env: mount point lost");
    return 0;
}

int env::update(int flags, bool with_device) {
    struct adosfs_mount_args args{};
    args.fspec = with_device ? const_cast<char*>(device_path()) : nullptr;
    register_t retval = 0;
    return do_sys_mount(curlwp, nullptr, nullptr, mount_point(unit()), flags | MNT_UPDATE, &args, UIO_SYSSPACE,
                        sizeof args, &retval);
}

int env::getargs(struct adosfs_mount_args* out) {
    *out = {};
    register_t retval = 0;
    return do_sys_mount(curlwp, nullptr, nullptr, mount_point(unit()), MNT_GETARGS, out, UIO_SYSSPACE, sizeof *out,
                        &retval);
}

int env::getattr(const std::string& rel, struct vattr* va) {
    struct vnode* vp = nullptr;
    int error = lookup(rel, &vp);
    if (error != 0) return error;
    vn_lock(vp, LK_SHARED | LK_RETRY);
    error = VOP_GETATTR(vp, va, curlwp->l_cred);
    VOP_UNLOCK(vp);
    vrele(vp);
    return error;
}

int env::readlink(const std::string& rel, std::string* target) {
    struct vnode* vp = nullptr;
    int error = lookup(rel, &vp);
    if (error != 0) return error;
    char buf[1024];
    struct iovec iov;
    struct uio uio = sysspace_read(&iov, buf, sizeof buf, 0);
    vn_lock(vp, LK_SHARED | LK_RETRY);
    error = VOP_READLINK(vp, &uio, curlwp->l_cred);
    VOP_UNLOCK(vp);
    vrele(vp);
    if (error == 0) target->assign(buf, sizeof buf - uio.uio_resid);
    return error;
}

int env::read_at(const std::string& rel, off_t off, size_t len, std::string* out) {
    struct vnode* vp = nullptr;
    int error = lookup(rel, &vp);
    if (error != 0) return error;
    std::vector<char> buf(len + 1);
    struct iovec iov;
    struct uio uio = sysspace_read(&iov, buf.data(), len, off);
    vn_lock(vp, LK_SHARED | LK_RETRY);
    error = VOP_READ(vp, &uio, 0, curlwp->l_cred);
    VOP_UNLOCK(vp);
    vrele(vp);
    out->assign(buf.data(), len - uio.uio_resid);
    return error;
}

int env::readdir(const std::string& rel, off_t off, size_t len, std::vector<entry>* out, off_t* next, int* eof) {
    struct vnode* dvp = nullptr;
    int error = lookup(rel, &dvp);
    if (error != 0) return error;
    out->clear();
    std::vector<char> buf(len + 1);
    struct iovec iov;
    struct uio uio = sysspace_read(&iov, buf.data(), len, off);
    int at_end = 0;
    vn_lock(dvp, LK_SHARED | LK_RETRY);
    error = VOP_READDIR(dvp, &uio, curlwp->l_cred, &at_end, nullptr, nullptr);
    VOP_UNLOCK(dvp);
    vrele(dvp);
    const size_t got = len - uio.uio_resid;
    for (size_t at = 0; at + offsetof(struct dirent, d_name) <= got;) {
        struct dirent d;
        memcpy(&d, buf.data() + at, offsetof(struct dirent, d_name));
        if (d.d_reclen == 0 || at + d.d_reclen > got) break;
        out->push_back({std::string(buf.data() + at + offsetof(struct dirent, d_name), d.d_namlen), d.d_fileno,
                        d.d_type});
        at += d.d_reclen;
    }
    if (next != nullptr) *next = uio.uio_offset;
    if (eof != nullptr) *eof = at_end;
    return error;
}

int env::list(const std::string& rel, std::vector<entry>* out, size_t len) {
    out->clear();
    off_t off = 0;
    // Bounded: a listing that never ends is a fault the caller sees.
    for (int calls = 0; calls < 10000; calls++) {
        std::vector<entry> got;
        off_t next = 0;
        int eof = 0;
        const int error = readdir(rel, off, len, &got, &next, &eof);
        if (error != 0) return error;
        out->insert(out->end(), got.begin(), got.end());
        if (eof || got.empty()) return 0;
        off = next;
    }
    return ELOOP;
}

int env::bmap(const std::string& rel, int64_t lbn, int64_t* bn) {
    struct vnode* vp = nullptr;
    int error = lookup(rel, &vp);
    if (error != 0) return error;
    int64_t got = -1;
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = VOP_BMAP(vp, lbn, nullptr, &got, nullptr);
    VOP_UNLOCK(vp);
    vrele(vp);
    *bn = got;
    return error;
}

}  // namespace adosfs_test
