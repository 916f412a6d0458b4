/*
 * Drives the cd9660 code on the host as the kernel would. Constructing an env attaches the file
 * system module; mount_iso then mounts whatever the RAM disk holds and records the mount in mp,
 * which listing from the root depends on. Lookups and listings go straight to the vnode
 * operations, with list repeating readdir until the directory ends. Image building is separate: it
 * needs no mount and works through a generated shell script in a temporary directory.
 */
#include "fs/cd9660/tests/cd9660_vn_env.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs/cd9660/cd9660_mount.h"
#include "kern/kern_module_standin.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace cd9660_vn {

namespace {

// The static flag keeps the module's init command to one run per process, however many env objects
// the tests create. A failed attach panics, as no test could go on.
void attach_cd9660() {
    static bool once;
    if (!once) {
        once = true;
        if (modinfo_cd9660.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0) panic("cd9660_vn_env: cd9660 does not attach");
    }
}

// Returns the command's exit status, 128 if it did not exit normally, or -1 if it could not be
// started. Error messages land in output along with normal ones.
int run(const std::string& command, std::string* output) {
    output->clear();
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

env::env() {
    attach_cd9660();
    set_fstype("cd9660");
}

int env::mount_iso(int cdflags) {
    struct cd9660_args args;
    memset(&args, 0, sizeof args);
    args.fspec = const_cast<char*>(device_path());
    args.flags = cdflags;
    register_t retval = 0;
    // The arguments live in this function's memory, hence UIO_SYSSPACE instead of a user-space
    // copy.
    const int error =
        do_sys_mount(curlwp, nullptr, "cd9660", "/mnt", MNT_RDONLY, &args, UIO_SYSSPACE, sizeof args, &retval);
    if (error != 0) return error;
    mutex_enter(&mountlist_lock);
    // The mount call returns only an error code, so the new mount is found by its path, with
    // mountlist_lock held during the walk.
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, "/mnt") == 0) mp = m;
    mutex_exit(&mountlist_lock);
    return mp == nullptr ? ENOENT : 0;
}

int env::lookup_in(struct vnode* dvp, const std::string& name, struct vnode** vpp, uint32_t op) {
    struct componentname cn;
    memset(&cn, 0, sizeof cn);
    cn.op = op;
    cn.flags = NL_LAST | NL_NO_CACHE;
    // Only a pointer is stored, so name has to stay alive until VOP_LOOKUP returns.
    cn.name = name.c_str();
    cn.namelen = name.size();
    cn.cred = curlwp->l_cred;
    *vpp = nullptr;
    return VOP_LOOKUP(dvp, vpp, &cn);
}

int env::readdir(struct vnode* dvp, int64_t* off, size_t len, std::vector<listed>* out, int* eof,
                 std::vector<int64_t>* cookies) {
    // As the system call: a device node's vector has no listing at all.
    if (dvp->v_type != VDIR) return ENOTDIR;
    std::vector<char> buf(len);
    struct iovec iov = {buf.data(), len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = *off;
    uio.uio_resid = len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    int64_t* ck = nullptr;
    int nck = 0;
    // Null cookie pointers tell the file system that none are wanted.
    const int error = VOP_READDIR(dvp, &uio, curlwp->l_cred, eof, cookies ? &ck : nullptr, cookies ? &nck : nullptr);
    // len minus the residual is what was written: with 4096 asked for and 4000 left over, 96 bytes
    // of entries are walked, each d_reclen leading to the next.
    for (size_t pos = 0; pos < len - uio.uio_resid;) {
        const auto* d = reinterpret_cast<const struct dirent*>(&buf[pos]);
        out->push_back({std::string(d->d_name, d->d_namlen), d->d_fileno});
        // A zero record length would never advance pos.
        if (d->d_reclen == 0) break;
        pos += d->d_reclen;
    }
    if (ck != nullptr) {
        cookies->assign(ck, ck + nck);
        // The cookie array comes from the callee but is freed here, with the size worked out from
        // the returned count.
        kmem_free(ck, static_cast<size_t>(nck) * sizeof(int64_t));
    }
    *off = uio.uio_offset;
    return error;
}

// An empty rel means the root. VFS_ROOT hands its vnode back locked while lookup's result is
// locked here, so both ways reach the loop locked and the single vput releases lock and reference.
int env::list(const std::string& rel, std::vector<listed>* out, size_t len) {
    struct vnode* vp = nullptr;
    int error = rel.empty() ? 0 : lookup(rel, &vp);
    if (error != 0) return error;
    if (vp == nullptr) {
        error = VFS_ROOT(mp, &vp);  // locked
        if (error != 0) return error;
    } else {
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    }
    int64_t off = 0;
    int eof = 0;
    while (error == 0 && !eof) error = readdir(vp, &off, len, out, &eof);
    vput(vp);
    return error;
}

// Returns the script's exit status, or -1 when the directory, script or image cannot be handled.
// Paths and link targets are put in single quotes, so they must not contain one.
int env::genisoimage(const std::vector<std::pair<std::string, std::string>>& tree, const std::string& options,
                     std::vector<uint8_t>* img, std::string* output) {
    char dir[] = "/tmp/cd9660-tree-XXXXXX";
    if (mkdtemp(dir) == nullptr) return -1;
    // The tree gets its own subdirectory so that the script and the image beside it stay out of
    // the volume.
    const std::string root = std::string(dir) + "/t";
    // With set -e the first failing command ends the script, and its status becomes the result.
    std::string script = "set -e; mkdir -p '" + root + "'; cd '" + root + "'; ";
    for (const auto& [path, contents] : tree) {
        const size_t slash = path.rfind('/');
        // Parents are made first: "a/b/c" creates "a/b".
        if (slash != std::string::npos) script += "mkdir -p '" + path.substr(0, slash) + "'; ";
        // This rfind at position 0 is a prefix test, so only contents beginning with "->" make a
        // link.
        if (contents.rfind("->", 0) == 0)
            script += "ln -s '" + contents.substr(2) + "' '" + path + "'; ";
        else if (contents == "|")
            script += "mkfifo '" + path + "'; ";
        else if (path.back() == '/')
            script += "mkdir -p '" + path + "'; ";
        else
            script += "head -c " + std::to_string(contents.size()) + " > '" + path + "' <<'EOF_TREE'\n" + contents +
                      "\nEOF_TREE\n";
    }
    script += "genisoimage -quiet " + options + " -o '" + std::string(dir) + "/img.iso' '" + root + "'";
    const std::string sh = std::string(dir) + "/make.sh";
    FILE* f = fopen(sh.c_str(), "w");
    if (f == nullptr) return -1;
    fputs(script.c_str(), f);
    fclose(f);
    int rc = run("sh '" + sh + "'", output);
    if (rc == 0 && !ffs_test::read_file(std::string(dir) + "/img.iso", img)) rc = -1;
    // Cleanup output goes elsewhere, so the caller still sees the build's messages.
    std::string ignored;
    (void)run("rm -rf '" + std::string(dir) + "'", &ignored);
    return rc;
}

}  // namespace cd9660_vn
