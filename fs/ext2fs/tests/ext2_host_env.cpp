#include "fs/ext2fs/tests/ext2_host_env.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kern/kern_module_standin.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "uvm/uvm_pager.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/ufsmount.h"

namespace ext2_test {

namespace {

std::string built(const std::string& name, const char* suffix) {
#ifdef EXT2_IMAGE_DIR
    const std::string path = std::string(EXT2_IMAGE_DIR) + "/" + name + suffix;
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
#else
    (void)name;
    (void)suffix;
    return std::string();
#endif
}

// The path quoted for the shell (temporary files and image paths hold no
// quote, but a build directory may hold spaces).
std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

namespace {

void attach_ext2fs() {
    static bool once;
    if (!once) {
        once = true;
        if (modinfo_ext2fs.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0) panic("ext2_host_env: ext2fs does not attach");
    }
}

}  // namespace

void env_up() {
    ffs_test::env_up();
    attach_ext2fs();
}

std::string image(const std::string& name) { return built(name, ".img"); }
std::string source(const std::string& name) { return built(name, ".src"); }
std::string tree(const std::string& name) { return built(name, ".tree"); }

int run(const std::string& command, std::string* output) {
    output->clear();
    const std::string line = "PATH=\"$PATH:/sbin:/usr/sbin\"; " + command + " 2>&1";
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    const int status = pclose(p);
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The base has brought the kernel side up.
env::env(int unit) : ffs_test::env(unit) {
    attach_ext2fs();
    set_fstype("ext2fs");
}

int env::load_image(const std::string& name) { return load(image(name)); }

int env::mount_image(const std::string& name, int flags) {
    const int error = load_image(name);
    return error != 0 ? error : mount(flags);
}

namespace {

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

int env::read(const std::string& rel, std::string* out) {
    struct vnode* vp = nullptr;
    int error = lookup(rel, &vp);
    if (error != 0) return error;
    out->clear();
    std::vector<char> buf(64 * 1024);
    for (off_t off = 0;; off += static_cast<off_t>(buf.size())) {
        size_t resid = 0;
        error = vn_rdwr(UIO_READ, vp, buf.data(), static_cast<int>(buf.size()), off, UIO_SYSSPACE, 0, curlwp->l_cred,
                        &resid, curlwp);
        if (error != 0) break;
        out->append(buf.data(), buf.size() - resid);
        const bool end = resid != 0;
        if (end || (off + static_cast<off_t>(buf.size())) % (1 << 20) == 0) {
            mutex_enter(vp->v_interlock);
            error = VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT | PGO_FREE | PGO_SYNCIO);
        }
        if (end || error != 0) break;
    }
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

int env::list(const std::string& rel, std::vector<std::pair<std::string, ino_t>>* entries) {
    struct vnode* dvp = nullptr;
    int error = lookup(rel, &dvp);
    if (error != 0) return error;
    entries->clear();
    std::vector<char> buf(4096);
    for (off_t off = 0;;) {
        struct iovec iov;
        struct uio uio = sysspace_read(&iov, buf.data(), buf.size(), off);
        int eof = 0;
        vn_lock(dvp, LK_SHARED | LK_RETRY);
        error = VOP_READDIR(dvp, &uio, curlwp->l_cred, &eof, nullptr, nullptr);
        VOP_UNLOCK(dvp);
        const size_t got = buf.size() - uio.uio_resid;
        if (error != 0 || got == 0) break;
        for (size_t at = 0; at + offsetof(struct dirent, d_name) <= got;) {
            struct dirent d;
            memcpy(&d, buf.data() + at, offsetof(struct dirent, d_name));
            if (d.d_reclen == 0 || at + d.d_reclen > got) break;
            const std::string name(buf.data() + at + offsetof(struct dirent, d_name), d.d_namlen);
            // Unused entries come through with file number 0.
            if (d.d_fileno != 0 && name != "." && name != "..") entries->emplace_back(name, d.d_fileno);
            at += d.d_reclen;
        }
        if (eof || uio.uio_offset == off) break;
        off = uio.uio_offset;
    }
    vrele(dvp);
    return error;
}

struct ext2fs_state* env::e2fs() const { return ump() == nullptr ? nullptr : ump()->ms_e2fs; }

std::string env::disk_copy() const {
    const char* dir = getenv("TMPDIR");
    std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ext2-disk-XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) return std::string();
    close(fd);
    if (!save(tmpl)) {
        unlink(tmpl.c_str());
        return std::string();
    }
    return tmpl;
}

int env::tool(const std::string& command, const std::string& copy, bool write_back) {
    if (copy.empty()) {
        tool_output = "no temporary copy of the disk";
        return -1;
    }
    int status = run(command, &tool_output);
    if (write_back && status >= 0 && status != 127) {
        std::vector<uint8_t> bytes;
        if (ffs_test::read_file(copy, &bytes) && bytes.size() == disk().size())
            load_bytes(bytes);
        else
            status = -1;
    }
    unlink(copy.c_str());
    return status;
}

int env::e2fsck(const std::string& flags, bool write_back) {
    const std::string copy = disk_copy();
    return tool("e2fsck " + flags + " " + quoted(copy), copy, write_back);
}

int env::debugfs(const std::string& commands) {
    if (mp != nullptr) return EBUSY;
    const std::string copy = disk_copy();
    const std::string script = copy + ".cmds";
    if (!ffs_test::write_file(script, std::vector<uint8_t>(commands.begin(), commands.end()))) {
        unlink(copy.c_str());
        tool_output = "cannot write the command file";
        return -1;
    }
    const int status = tool("debugfs -w -f " + quoted(script) + " " + quoted(copy), copy, true);
    unlink(script.c_str());
    if (status != 0) return status;
    // Each command is echoed as "debugfs: CMD"; anything else is a complaint.
    size_t at = 0;
    while (at < tool_output.size()) {
        size_t end = tool_output.find('\n', at);
        if (end == std::string::npos) end = tool_output.size();
        const std::string line = tool_output.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line.rfind("debugfs", 0) == 0 || line.rfind("Allocated inode", 0) == 0) continue;
        return 1;
    }
    return 0;
}

int env::debugfs_query(const std::string& request) {
    const std::string copy = disk_copy();
    return tool("debugfs -R " + quoted(request) + " " + quoted(copy), copy, false);
}

std::string env::dumpe2fs_h() {
    const std::string copy = disk_copy();
    return tool("dumpe2fs -h " + quoted(copy), copy, false) == 0 ? tool_output : std::string();
}

std::string env::superblock_field(const std::string& name) {
    const std::string text = dumpe2fs_h();
    const std::string key = "\n" + name + ":";
    const size_t at = ("\n" + text).find(key);
    if (at == std::string::npos) return std::string();
    size_t from = at + key.size() - 1;
    const size_t end = text.find('\n', from);
    std::string value = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    const size_t first = value.find_first_not_of(" \t");
    const size_t last = value.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

}  // namespace ext2_test
