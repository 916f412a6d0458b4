/*
 * Supports host tests that mount a file-system image from a RAM disk and compare the tree the
 * kernel code shows with an expected listing. mount_with goes through do_sys_mount and leaves the
 * mount in mp, which update_with requires. walk gathers rows by recursing through walk_dir, which
 * resolves each child path afresh through attrs, read, readlink and list; listing_diff then sets
 * those rows against the ones parse_listing gives. tool works beside the mount: it copies the RAM
 * disk to a temporary file, runs a shell command on it, and loads the result back only when asked.
 */
#include "fs/tests/fsimg_host_env.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "crypto/sha2.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_pager.h"

namespace fsimg_test {

int run(const std::string& command, std::string* output) {
    output->clear();
    // The extra directories go after the caller's PATH, so a program found there first still wins.
    const std::string line = "PATH=\"$PATH:/sbin:/usr/sbin\"; " + command + " 2>&1";
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    const int status = pclose(p);
    if (status == -1) return -1;
    // Death by a signal is reported the way shells do it: signal 9 gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int attach(const modinfo_t& module) {
    static std::map<const modinfo_t*, int> attached;
    const auto it = attached.find(&module);
    if (it != attached.end()) return it->second;
    const int error = module.mi_modcmd(MODULE_CMD_INIT, nullptr);
    // A failed attach is remembered as well, so it is not tried again.
    attached[&module] = error;
    return error;
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    // A single quote cannot stand inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string built(const char* dir, const std::string& name, const char* suffix) {
    if (dir == nullptr) return std::string();
    const std::string path = std::string(dir) + "/" + name + suffix;
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

std::vector<dent> dirents(const char* buf, size_t got) {
    std::vector<dent> out;
    // Records are packed by d_reclen and can be shorter than struct dirent, so only the fixed part
    // before d_name has to fit and is copied; the name is then taken from the buffer by its
    // length.
    for (size_t at = 0; at + offsetof(struct dirent, d_name) <= got;) {
        struct dirent d;
        memcpy(&d, buf + at, offsetof(struct dirent, d_name));
        // A zero record length would keep the loop at the same place forever, and a record running
        // past got is incomplete; both end the parse with the entries found so far.
        if (d.d_reclen == 0 || at + d.d_reclen > got) break;
        out.push_back({std::string(buf + at + offsetof(struct dirent, d_name), d.d_namlen),
                       static_cast<ino_t>(d.d_fileno), d.d_type});
        at += d.d_reclen;
    }
    return out;
}

// The returned uio points at the caller's iov, which must therefore outlive it. uio_resid starts
// at len and drops as data moves, so callers get the byte count as len minus what is left.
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

std::vector<row> parse_listing(const std::string& text) {
    std::vector<row> rows;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        // For a last line without a newline, end is the text size, so this steps past it and ends
        // the loop.
        at = end + 1;
        // The path may hold spaces; the last three fields do not.
        std::vector<std::string> f;
        size_t stop = line.size();
        // Fields are peeled off from the right and put in front, so f ends up in the order type,
        // size, hash. "/a b f 3 ff" gives ff, then 3, then f, and stop is left at the space after
        // "/a b".
        for (int i = 0; i < 3 && stop != std::string::npos && stop > 0; i++) {
            const size_t sp = line.rfind(' ', stop - 1);
            if (sp == std::string::npos) break;
            f.insert(f.begin(), line.substr(sp + 1, stop - sp - 1));
            stop = sp;
        }
        // A line with fewer than three spaces, a blank one included, is dropped without an error.
        if (f.size() == 3) rows.push_back({line.substr(0, stop), f[0], f[1], f[2]});
    }
    return rows;
}

std::vector<row> read_listing(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened reads as empty text and so gives no rows.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_listing(text);
}

std::string listing_diff(const std::vector<row>& want, const std::vector<row>& got) {
    auto line = [](const row& r) { return r.path + " " + r.type + " " + r.size + " " + r.hash; };
    // Sets make the order of rows irrelevant and fold duplicates together. A row whose size or
    // hash changed shows up twice, once with "-" and once with "+".
    std::set<std::string> w, g;
    for (const row& r : want) w.insert(line(r));
    for (const row& r : got) g.insert(line(r));
    std::string out;
    for (const std::string& s : w)
        if (g.count(s) == 0) out += "- " + s + "\n";
    for (const std::string& s : g)
        if (w.count(s) == 0) out += "+ " + s + "\n";
    return out;
}

namespace {

std::string hex_sha256(const std::string& bytes) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256_Final(d, &ctx);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

const char* type_letter(enum vtype t) {
    switch (t) {
        case VDIR: return "d";
        case VREG: return "f";
        case VLNK: return "l";
        case VCHR: return "c";
        case VBLK: return "b";
        case VFIFO: return "p";
        default: return "?";
    }
}

}  // namespace

// The base environment is constructed before attach runs, so the module initialises on top of it.
// A failure is kept for mount_with to return.
env::env(int unit, const char* fstype, const modinfo_t& module)
    : ffs_test::env(unit), fstype_(fstype), attach_error_(attach(module)) {
    set_fstype(fstype);
}

int env::mount_with(void* args, size_t len, int flags) {
    if (attach_error_ != 0) return attach_error_;
    // Every record starts with the device path.
    char* fspec = const_cast<char*>(device_path());
    // This overwrites the first pointer-sized bytes of the caller's record, so args must be at
    // least that large.
    memcpy(args, &fspec, sizeof fspec);
    register_t retval = 0;
    const int error = do_sys_mount(curlwp, nullptr, fstype_, mount_point(), flags, args, UIO_SYSSPACE, len, &retval);
    if (error != 0) return error;
    // The newest mount on the mount point (looking it up would read the
    // root, which a test may make fail).
    mutex_enter(&mountlist_lock);
    // There is no break, so the last match on the list wins when several mounts share the mount
    // point.
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, mount_point()) == 0) mp = m;
    mutex_exit(&mountlist_lock);
    if (mp == nullptr) panic("fsimg_host_env: mount point lost");
    return 0;
}

int env::update_with(void* args, size_t len, int flags) {
    if (mp == nullptr) return ENOENT;
    register_t retval = 0;
    // No file-system type is passed, as the update applies to an existing mount. Unlike
    // mount_with, this leaves args alone, so the caller fills in the device path if it is needed.
    return do_sys_mount(curlwp, nullptr, nullptr, mount_point(), flags | MNT_UPDATE, args, UIO_SYSSPACE, len,
                        &retval);
}

int env::attrs(const std::string& rel, struct vattr* va) {
    struct vnode* vp = nullptr;
    const int error = lookup(rel, &vp);
    if (error != 0) return error;
    vattr_null(va);
    vn_lock(vp, LK_SHARED | LK_RETRY);
    const int gerror = VOP_GETATTR(vp, va, curlwp->l_cred);
    // Drops both the lock taken above and the reference that lookup returned.
    vput(vp);
    return gerror;
}

int env::read(const std::string& rel, std::string* out) {
    struct vnode* vp = nullptr;
    int error = lookup(rel, &vp);
    if (error != 0) return error;
    out->clear();
    std::vector<char> buf(64 * 1024);
    // A short read marks the end. A file of exactly 64 KiB takes a second read, which leaves the
    // whole buffer unused and appends nothing.
    for (off_t off = 0;; off += static_cast<off_t>(buf.size())) {
        size_t resid = 0;
        error = vn_rdwr(UIO_READ, vp, buf.data(), static_cast<int>(buf.size()), off, UIO_SYSSPACE, 0, curlwp->l_cred,
                        &resid, curlwp);
        if (error != 0) break;
        out->append(buf.data(), buf.size() - resid);
        const bool end = resid != 0;
        if (end || (off + static_cast<off_t>(buf.size())) % (1 << 20) == 0) {
            // VOP_PUTPAGES is entered with the interlock held and releases it itself, hence no
            // mutex_exit. This runs after every 16th 64 KiB chunk and once more at the end, and
            // its error becomes the result of the read.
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
    // The link text comes back without a terminator, so its length is taken from the residual
    // count. On failure target keeps its old value.
    if (error == 0) target->assign(buf, sizeof buf - uio.uio_resid);
    return error;
}

namespace {

void take_entries(const char* buf, size_t got, std::vector<dent>* entries) {
    for (const dent& d : dirents(buf, got))
        if (d.fileno != 0 && d.name != "." && d.name != "..") entries->push_back(d);
}

}  // namespace

int env::list(const std::string& rel, std::vector<dent>* entries) {
    struct vnode* dvp = nullptr;
    int error = lookup(rel, &dvp);
    if (error != 0) return error;
    entries->clear();
    std::vector<char> buf(4096);
    for (off_t off = 0;;) {
        // Each round needs a fresh uio, because the previous call used up its count.
        struct iovec iov;
        struct uio uio = sysspace_read(&iov, buf.data(), buf.size(), off);
        int eof = 0;
        vn_lock(dvp, LK_SHARED | LK_RETRY);
        error = VOP_READDIR(dvp, &uio, curlwp->l_cred, &eof, nullptr, nullptr);
        VOP_UNLOCK(dvp);
        const size_t got = buf.size() - uio.uio_resid;
        if (error != 0 || got == 0) break;
        take_entries(buf.data(), got, entries);
        // An offset that did not move would list the same entries again without end. The next
        // round resumes from the offset the file system returned, not from the number of bytes
        // read.
        if (eof || uio.uio_offset == off) break;
        off = uio.uio_offset;
    }
    vrele(dvp);
    return error;
}

int env::walk_dir(const std::string& rel, std::vector<row>* rows) {
    std::vector<dent> entries;
    int error = list(rel, &entries);
    for (const dent& d : entries) {
        // Catches a failed list as well as an error from the previous child, including one from
        // deeper in the tree. Rows already collected stay in place.
        if (error != 0) break;
        const std::string child = rel.empty() ? d.name : rel + "/" + d.name;
        struct vattr va;
        error = attrs(child, &va);
        if (error != 0) break;
        row r{"/" + child, type_letter(va.va_type), std::to_string(va.va_size), "-"};
        std::string bytes;
        if (va.va_type == VDIR) {
            r.size = "*";
            rows->push_back(r);
            error = walk_dir(child, rows);
            continue;
        }
        if (va.va_type == VREG && (error = read(child, &bytes)) == 0) r.hash = hex_sha256(bytes);
        // A symbolic link's hash covers its target text. If reading a file or link fails, its row
        // is still added with "-" before the loop stops.
        if (va.va_type == VLNK && (error = readlink(child, &bytes)) == 0) r.hash = hex_sha256(bytes);
        if (va.va_type == VCHR || va.va_type == VBLK) {
            const dev_t rdev = static_cast<dev_t>(va.va_rdev);
            // Devices carry their numbers in the hash column: major 4, minor 2 gives "4,2".
            r.hash = std::to_string(devsw_major(rdev)) + "," + std::to_string(devsw_minor(rdev));
        }
        rows->push_back(r);
    }
    return error;
}

int env::walk(std::vector<row>* rows) {
    rows->clear();
    // walk_dir reports only what lies below a directory, so the root's own row is added here.
    rows->push_back({"/", "d", "*", "-"});
    const int error = walk_dir("", rows);
    // The order is by bytes of the path, not by tree: "/a-b" sorts before "/a/b", since '-' is
    // less than '/'.
    std::sort(rows->begin(), rows->end(), [](const row& a, const row& b) { return a.path < b.path; });
    return error;
}

namespace {

// The disk written to fd with its zero runs left as holes: most of a
// large image is empty, and tools run on many copies.
bool write_sparse(int fd, const std::vector<uint8_t>& bytes) {
    constexpr size_t kChunk = 64 * 1024;
    static const std::vector<uint8_t> zero(kChunk);
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
        const size_t n = std::min(kChunk, bytes.size() - at);
        if (memcmp(bytes.data() + at, zero.data(), n) == 0) continue;
        if (pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return false;
    }
    // Skipped chunks at the end leave the file short, so its length is set here. With a 200 KiB
    // disk whose last 8 KiB are zero, the writes reach 192 KiB at most.
    return ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
}

}  // namespace

int env::tool(const std::string& command, bool write_back) {
    const char* dir = getenv("TMPDIR");
    std::string copy = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/fsimg-disk-XXXXXX";
    // mkstemp replaces the X's in place, so copy holds the real path from here on.
    const int fd = mkstemp(copy.data());
    const bool written = fd >= 0 && write_sparse(fd, disk());
    if (fd >= 0) close(fd);
    if (!written) {
        if (fd >= 0) unlink(copy.c_str());
        tool_output = "no temporary copy of the disk";
        return -1;
    }
    std::string line = command;
    // The path is inserted already quoted, so a command should not put its own quotes around "{}".
    for (size_t at; (at = line.find("{}")) != std::string::npos;) line.replace(at, 2, quoted(copy));
    int status = run(line, &tool_output);
    // Other nonzero statuses still write the copy back; only a command that did not run (-1) or
    // was not found (127) skips it.
    if (write_back && status >= 0 && status != 127) {
        std::vector<uint8_t> bytes;
        // A copy that cannot be read or has changed size leaves the RAM disk as it was, and the
        // status becomes -1 even if the command succeeded.
        if (ffs_test::read_file(copy, &bytes) && bytes.size() == disk().size())
            load_bytes(bytes);
        else
            status = -1;
    }
    unlink(copy.c_str());
    return status;
}

}  // namespace fsimg_test
