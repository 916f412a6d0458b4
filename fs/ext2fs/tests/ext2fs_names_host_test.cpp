// Names on mounted ext2 images through the system calls' own paths: what
// each creation leaves on disk as debugfs reads it, the link-count limit,
// links kept in the inode or in a block, creations that run out of space
// half-way, the rename table with its damaged fixtures, and the last
// close of an unlinked file.  e2fsck -fn reads the image after every case
// that writes.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "fs/ext2fs/tests/ext2_host_env.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/mutex.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/tests/ramdisk.h"
#include "ufs/ufs/inode.h"

namespace {

using ext2_test::env;

const char* const kFlavours[] = {"rev0-1k", "rev1-2k", "default-4k"};
constexpr mode_t kCharDevice = 0020000;

// ---- the kernel's view ----

struct knode {
    int error;
    uint64_t ino;
    unsigned nlink;
};

knode kstat(const std::string& path) {
    struct vnode* vp = nullptr;
    const int error = namei_simple_kernel(path.c_str(), NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return {error, 0, 0};
    const knode n = {0, uint64_t(VTOI(vp)->i_number), unsigned(ITOE2DI(VTOI(vp))->i_links_count)};
    vrele(vp);
    return n;
}

int mkdir_(const std::string& p, mode_t mode = 0755) { return do_sys_mkdir(p.c_str(), mode, UIO_SYSSPACE); }
int symlink_(const std::string& target, const std::string& p) {
    return do_sys_symlink(target.c_str(), p.c_str(), UIO_SYSSPACE);
}
int link_(const std::string& from, const std::string& to) {
    return do_sys_linkat(curlwp, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0, nullptr);
}
int unlink_(const std::string& p) { return do_sys_unlink(p.c_str(), UIO_SYSSPACE); }
int rmdir_(const std::string& p) { return do_sys_unlinkat(curlwp, AT_FDCWD, p.c_str(), AT_REMOVEDIR, UIO_SYSSPACE); }
int rename_(const std::string& from, const std::string& to) {
    return do_sys_rename(from.c_str(), to.c_str(), UIO_SYSSPACE, 0);
}

// For its lifetime no permission bit is masked off a creation.
class no_umask {
public:
    no_umask() : saved_(curlwp->l_proc->p_cwdi->file_mask) { curlwp->l_proc->p_cwdi->file_mask = 0; }
    ~no_umask() { curlwp->l_proc->p_cwdi->file_mask = saved_; }

private:
    uint16_t saved_;
};

// ---- debugfs's view (after unmount) ----

// debugfs stat of a path or "<ino>": the fields as it prints them.
struct dinfo {
    bool ok = false;
    std::string type;
    unsigned mode = 0;
    unsigned uid = 0, gid = 0, links = 0;
    uint64_t blockcount = 0;
    std::string text;
};

// The token after key in text ("" when key is absent).
std::string after(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return std::string();
    std::istringstream in(text.substr(at + key.size()));
    std::string tok;
    in >> tok;
    return tok;
}

dinfo dstat(env& e, const std::string& what) {
    dinfo d;
    if (e.debugfs_query("stat " + what) != 0) return d;
    d.text = e.tool_output;
    if (d.text.find("Inode:") == std::string::npos) return d;
    d.ok = true;
    d.type = after(d.text, "Type: ");
    d.mode = unsigned(strtoul(after(d.text, "Mode: ").c_str(), nullptr, 8));
    d.uid = unsigned(strtoul(after(d.text, "User: ").c_str(), nullptr, 10));
    d.gid = unsigned(strtoul(after(d.text, "Group: ").c_str(), nullptr, 10));
    d.links = unsigned(strtoul(after(d.text, "Links: ").c_str(), nullptr, 10));
    d.blockcount = strtoull(after(d.text, "Blockcount: ").c_str(), nullptr, 10);
    return d;
}

// Lines of debugfs output after its banner.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line.rfind("debugfs ", 0) != 0) v.push_back(line);
    return v;
}

// The data blocks of a file, as debugfs lists them.
std::vector<uint64_t> dblocks(env& e, const std::string& path) {
    std::vector<uint64_t> v;
    if (e.debugfs_query("blocks " + path) != 0) return v;
    for (const std::string& line : lines_of(e.tool_output)) {
        std::istringstream in(line);
        uint64_t b;
        while (in >> b) v.push_back(b);
    }
    return v;
}

bool in_use(env& e, const std::string& request) {
    EXPECT_EQ(e.debugfs_query(request), 0) << e.tool_output;
    return e.tool_output.find("not in use") == std::string::npos &&
           e.tool_output.find("marked in use") != std::string::npos;
}

uint32_t block_size(env& e) { return uint32_t(strtoul(e.superblock_field("Block size").c_str(), nullptr, 10)); }

// A directory's entries read straight from its blocks on the RAM disk.
struct dent {
    uint32_t ino;
    uint8_t type;
};
std::map<std::string, dent> entries(env& e, const std::string& dir) {
    std::map<std::string, dent> m;
    const uint32_t bs = block_size(e);
    for (uint64_t b : dblocks(e, dir)) {
        const uint8_t* blk = e.disk().data() + b * bs;
        for (uint32_t off = 0; off + 8 <= bs;) {
            const uint8_t* ep = blk + off;
            const uint32_t ino = uint32_t(ep[0]) | uint32_t(ep[1]) << 8 | uint32_t(ep[2]) << 16 | uint32_t(ep[3]) << 24;
            const uint32_t rl = uint32_t(ep[4]) | uint32_t(ep[5]) << 8;
            if (rl < 12 || off + rl > bs) {
                ADD_FAILURE() << dir << ": bad entry at block " << b << " offset " << off;
                break;
            }
            if (ino != 0) m[std::string(reinterpret_cast<const char*>(ep + 8), ep[6])] = {ino, ep[7]};
            off += rl;
        }
    }
    return m;
}

void expect_clean(env& e) { EXPECT_EQ(e.e2fsck(), 0) << e.tool_output; }

bool has_ftype(env& e) { return e.superblock_field("Filesystem features").find("filetype") != std::string::npos; }

// ---- creations ----

// Every kind of name made as root and as an ordinary user, then read by
// debugfs: type, mode, owner, the parent's group, links and the entry's
// type byte (written on revision 1 with the file-type feature, else 0).
TEST(Ext2Names, CreationsAsDebugfsReadsThem) {
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        env e;
        ASSERT_EQ(e.mount_image(flavour), 0);
        ASSERT_EQ(mkdir_("/mnt/pub"), 0);
        ASSERT_EQ(e.unmount(), 0);
        // A directory anybody may write to, of a group the user is not in.
        ASSERT_EQ(e.debugfs("sif /pub mode 040777\nsif /pub gid 100\n"), 0) << e.tool_output;
        ASSERT_EQ(e.mount(), 0);
        const knode pub0 = kstat("/mnt/pub");
        {
            no_umask m;
            ASSERT_EQ(e.create("pub/rootfile", "x", 0640), 0);
            ASSERT_EQ(mkdir_("/mnt/pub/d", 0750), 0);
            ASSERT_EQ(do_sys_mknod(curlwp, "/mnt/pub/c", kCharDevice | 0600, 0x0203, nullptr, UIO_SYSSPACE), 0);
            ASSERT_EQ(do_sys_mkfifoat(curlwp, AT_FDCWD, "/mnt/pub/p", 0644), 0);
            ASSERT_EQ(symlink_("rootfile", "/mnt/pub/s"), 0);
            ASSERT_EQ(link_("/mnt/pub/rootfile", "/mnt/pub/hard"), 0);
            ext2_test::as_user u(70000);
            // Set-group-id asked for a group the creator is not in: dropped.
            ASSERT_EQ(e.create("pub/userfile", "y", 02755), 0);
        }
        EXPECT_EQ(kstat("/mnt/pub").nlink, pub0.nlink + 1);
        {
            // mknod's vnode is loaded afresh with the device and pipe vectors.
            struct vnode* vp = nullptr;
            ASSERT_EQ(namei_simple_kernel("/mnt/pub/c", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
            EXPECT_EQ(vp->v_type, VCHR);
            EXPECT_EQ(vp->v_op, ext2fs_specop_p);
            EXPECT_EQ(ITOE2DI(VTOI(vp))->i_block[0], 0x0203u);
            vrele(vp);
            ASSERT_EQ(namei_simple_kernel("/mnt/pub/p", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
            EXPECT_EQ(vp->v_type, VFIFO);
            EXPECT_EQ(vp->v_op, ext2fs_fifoop_p);
            vrele(vp);
        }
        ASSERT_EQ(e.unmount(), 0);

        const bool ft = has_ftype(e);
        EXPECT_EQ(ft, std::string(flavour) != "rev0-1k");
        const bool rev0 = std::string(flavour) == "rev0-1k";
        struct row {
            const char* path;
            const char* type;
            unsigned mode;
            unsigned uid, gid, links;
            uint8_t ftype;
        };
        const row rows[] = {
            {"/pub/rootfile", "regular", 0640, 0, 100, 2, 1},
            {"/pub/hard", "regular", 0640, 0, 100, 2, 1},
            {"/pub/userfile", "regular", 0755, rev0 ? 70000u & 0xffff : 70000u, 100, 1, 1},
            {"/pub/d", "directory", 0750, 0, 100, 2, 2},
            {"/pub/c", "character", 0600, 0, 100, 1, 3},
            {"/pub/p", "FIFO", 0644, 0, 100, 1, 5},
            {"/pub/s", "symlink", 0777, 0, 100, 1, 7},
        };
        const auto pub = entries(e, "/pub");
        for (const row& r : rows) {
            SCOPED_TRACE(r.path);
            const dinfo d = dstat(e, r.path);
            ASSERT_TRUE(d.ok) << d.text;
            EXPECT_EQ(d.type, r.type);
            if (std::string(r.type) != "symlink") {
                EXPECT_EQ(d.mode, r.mode);
            }
            EXPECT_EQ(d.uid, r.uid);
            EXPECT_EQ(d.gid, r.gid);
            EXPECT_EQ(d.links, r.links);
            const std::string name = std::string(r.path).substr(5);
            ASSERT_EQ(pub.count(name), 1u);
            EXPECT_EQ(pub.at(name).type, ft ? r.ftype : 0);
        }
        // The new directory's "." and "..".
        const auto d = entries(e, "/pub/d");
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d.at(".").ino, pub.at("d").ino);
        EXPECT_EQ(d.at("..").ino, pub0.ino);
        EXPECT_EQ(d.at(".").type, ft ? 2 : 0);
        EXPECT_EQ(d.at("..").type, ft ? 2 : 0);
        EXPECT_EQ(dstat(e, "/pub/d").blockcount, uint64_t(block_size(e) / 512));
        expect_clean(e);
    }
}

// Targets below 60 bytes live in the inode; from 60 on in a data block.
TEST(Ext2Names, SymlinkTargetsInTheInodeOrInABlock) {
    const std::string t59(59, 'a');
    const std::string t60(60, 'b');
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        env e;
        ASSERT_EQ(e.mount_image(flavour), 0);
        ASSERT_EQ(symlink_(t59, "/mnt/l59"), 0);
        ASSERT_EQ(symlink_(t60, "/mnt/l60"), 0);
        ASSERT_EQ(e.unmount(), 0);
        const dinfo d59 = dstat(e, "/l59");
        const dinfo d60 = dstat(e, "/l60");
        EXPECT_EQ(d59.blockcount, 0u);
        EXPECT_NE(d59.text.find("Fast link dest: \"" + t59 + "\""), std::string::npos) << d59.text;
        EXPECT_EQ(d60.blockcount, uint64_t(block_size(e) / 512));
        EXPECT_EQ(d60.text.find("Fast link dest"), std::string::npos) << d60.text;
        EXPECT_EQ(e.debugfs_query("cat /l60"), 0);
        EXPECT_NE(e.tool_output.find(t60), std::string::npos);
        expect_clean(e);
    }
}

// 32767 links refuse one more, by link, mkdir and rename alike, and leave
// everything as it was; 32766 still take one.
TEST(Ext2Names, LinkCountLimit) {
    env e;
    ASSERT_EQ(e.mount_image("rev1-2k"), 0);
    ASSERT_EQ(e.create("f", "full"), 0);
    ASSERT_EQ(e.create("h", "one short"), 0);
    ASSERT_EQ(mkdir_("/mnt/full"), 0);
    ASSERT_EQ(mkdir_("/mnt/sub"), 0);
    ASSERT_EQ(mkdir_("/mnt/mv"), 0);
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_EQ(e.debugfs("sif /f links_count 32767\nsif /h links_count 32766\nsif /full links_count 32767\n"), 0)
        << e.tool_output;
    ASSERT_EQ(e.mount(), 0);
    const knode root = kstat("/mnt");
    struct row {
        const char* what;
        int (*run)();
        int error;
    };
    const row rows[] = {
        {"link", [] { return link_("/mnt/f", "/mnt/f2"); }, EMLINK},
        {"mkdir", [] { return mkdir_("/mnt/full/d"); }, EMLINK},
        {"rename in place", [] { return rename_("/mnt/f", "/mnt/g"); }, EMLINK},
        {"rename to another directory", [] { return rename_("/mnt/f", "/mnt/sub/f"); }, EMLINK},
        {"directory into a full parent", [] { return rename_("/mnt/mv", "/mnt/full/mv"); }, EMLINK},
        {"one below the limit", [] { return link_("/mnt/h", "/mnt/h2"); }, 0},
    };
    for (const row& r : rows) EXPECT_EQ(r.run(), r.error) << r.what;
    EXPECT_EQ(kstat("/mnt/f").nlink, 32767u);
    EXPECT_EQ(kstat("/mnt/full").nlink, 32767u);
    EXPECT_EQ(kstat("/mnt/mv").nlink, 2u);
    EXPECT_EQ(kstat("/mnt/h2").nlink, 32767u);
    EXPECT_EQ(kstat("/mnt").nlink, root.nlink);
    for (const char* gone : {"/mnt/f2", "/mnt/full/d", "/mnt/g", "/mnt/sub/f", "/mnt/full/mv"})
        EXPECT_EQ(kstat(gone).error, ENOENT) << gone;
    ASSERT_EQ(e.unmount(), 0);
    // Back to the counts the names make, the image must be what it was.
    ASSERT_EQ(e.debugfs("sif /f links_count 1\nsif /h links_count 2\nsif /full links_count 2\n"), 0)
        << e.tool_output;
    expect_clean(e);
}

// Flag and type refusals of remove, rmdir and link.
TEST(Ext2Names, Refusals) {
    env e;
    ASSERT_EQ(e.mount_image("rev1-2k"), 0);
    ASSERT_EQ(mkdir_("/mnt/d"), 0);
    ASSERT_EQ(mkdir_("/mnt/d/sub"), 0);
    ASSERT_EQ(e.create("d/file", "x"), 0);
    ASSERT_EQ(e.create("imm", "x"), 0);
    ASSERT_EQ(mkdir_("/mnt/app"), 0);
    ASSERT_EQ(e.create("app/f", "x"), 0);
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_EQ(e.debugfs("sif /imm flags 0x10\nsif /app flags 0x20\n"), 0) << e.tool_output;
    ASSERT_EQ(e.mount(), 0);
    struct row {
        const char* what;
        int (*run)();
        int error;
    };
    const row rows[] = {
        {"rmdir of a directory holding names", [] { return rmdir_("/mnt/d"); }, ENOTEMPTY},
        {"unlink of a directory", [] { return unlink_("/mnt/d/sub"); }, EPERM},
        {"unlink of an immutable file", [] { return unlink_("/mnt/imm"); }, EPERM},
        {"link to an immutable file", [] { return link_("/mnt/imm", "/mnt/imm2"); }, EPERM},
        {"unlink in an append-only directory", [] { return unlink_("/mnt/app/f"); }, EPERM},
        {"unlink of the directory's file", [] { return unlink_("/mnt/d/file"); }, 0},
        {"rmdir of the subdirectory", [] { return rmdir_("/mnt/d/sub"); }, 0},
        {"rmdir of the emptied directory", [] { return rmdir_("/mnt/d"); }, 0},
    };
    for (const row& r : rows) EXPECT_EQ(r.run(), r.error) << r.what;
    EXPECT_EQ(kstat("/mnt/imm").nlink, 1u);
    EXPECT_EQ(kstat("/mnt/imm2").error, ENOENT);
    EXPECT_EQ(kstat("/mnt/app/f").nlink, 1u);
    EXPECT_EQ(kstat("/mnt/d").error, ENOENT);
    ASSERT_EQ(e.unmount(), 0);
    expect_clean(e);
}

// A knote that records the hints posted on a vnode, never activating.
struct recorder {
    struct knote kn = {};
    struct vnode* vp = nullptr;
    std::vector<long> hints;
};

int record_hint(struct knote* kn, long hint) {
    static_cast<recorder*>(kn->kn_hook)->hints.push_back(hint);
    return 0;
}
const struct filterops kRecordOps = {0, nullptr, nullptr, record_hint};

void listen(recorder* r, const std::string& path) {
    ASSERT_EQ(namei_simple_kernel(path.c_str(), NSM_NOFOLLOW_NOEMULROOT, &r->vp), 0) << path;
    r->kn.kn_fop = &kRecordOps;
    r->kn.kn_hook = r;
    mutex_enter(r->vp->v_interlock);
    r->kn.kn_selnext = r->vp->v_klist.slh_first;
    r->vp->v_klist.slh_first = &r->kn;
    mutex_exit(r->vp->v_interlock);
}

void unlisten(recorder* r) {
    if (r->vp == nullptr) return;
    mutex_enter(r->vp->v_interlock);
    for (struct knote** p = &r->vp->v_klist.slh_first; *p != nullptr; p = &(*p)->kn_selnext) {
        if (*p == &r->kn) {
            *p = r->kn.kn_selnext;
            break;
        }
    }
    mutex_exit(r->vp->v_interlock);
    vrele(r->vp);
    r->vp = nullptr;
}

// The events each operation posts on the directory and on the file it
// names, failures included.
TEST(Ext2Names, Events) {
    env e;
    ASSERT_EQ(e.mount_image("rev1-2k"), 0);
    for (const char* d : {"/mnt/d", "/mnt/d/sub", "/mnt/e"}) ASSERT_EQ(mkdir_(d), 0) << d;
    for (const char* f : {"f", "imm"}) ASSERT_EQ(e.create(f, f), 0) << f;
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_EQ(e.debugfs("sif /imm flags 0x10\n"), 0) << e.tool_output;
    ASSERT_EQ(e.mount(), 0);
    struct row {
        const char* what;
        int (*run)();
        int error;
        const char* dir;
        std::vector<long> dir_hints;
        const char* file;  // or null
        std::vector<long> file_hints;
    };
    const row rows[] = {
        {"create", [] { return symlink_("f", "/mnt/d/s"); }, 0, "/mnt/d", {NOTE_WRITE}, nullptr, {}},
        {"mkdir", [] { return mkdir_("/mnt/d/sub2"); }, 0, "/mnt/d", {NOTE_WRITE | NOTE_LINK}, nullptr, {}},
        {"rmdir of a directory holding names", [] { return rmdir_("/mnt/d"); }, ENOTEMPTY, "/mnt", {}, "/mnt/d",
         {NOTE_DELETE}},
        {"rmdir", [] { return rmdir_("/mnt/e"); }, 0, "/mnt", {NOTE_WRITE | NOTE_LINK}, "/mnt/e", {NOTE_DELETE}},
        {"unlink of an immutable file", [] { return unlink_("/mnt/imm"); }, EPERM, "/mnt", {NOTE_WRITE}, "/mnt/imm",
         {NOTE_DELETE}},
        {"link to an immutable file", [] { return link_("/mnt/imm", "/mnt/imm2"); }, EPERM, "/mnt", {NOTE_WRITE},
         "/mnt/imm", {NOTE_LINK}},
        {"link", [] { return link_("/mnt/f", "/mnt/f2"); }, 0, "/mnt", {NOTE_WRITE}, "/mnt/f", {NOTE_LINK}},
        {"unlink", [] { return unlink_("/mnt/f"); }, 0, "/mnt", {NOTE_WRITE}, "/mnt/f", {NOTE_DELETE}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        recorder dir, file;
        listen(&dir, r.dir);
        if (r.file != nullptr) listen(&file, r.file);
        EXPECT_EQ(r.run(), r.error);
        unlisten(&file);
        unlisten(&dir);
        EXPECT_EQ(dir.hints, r.dir_hints);
        EXPECT_EQ(file.hints, r.file_hints);
    }
    ASSERT_EQ(e.unmount(), 0);
    expect_clean(e);
}

// Writes into a file until the volume has no block left.
void fill(env& e, const std::string& rel) {
    ASSERT_EQ(e.create(rel, ""), 0);
    off_t off = 0;
    for (size_t chunk = 65536; chunk >= 1024; chunk /= 4) {
        const std::string data(chunk, 'z');
        while (e.write(rel, off, data) == 0) off += off_t(chunk);
    }
    // The last blocks may be out of the big file's reach (an indirect
    // block short): small files take them.
    for (int i = 0;; i++) {
        const std::string small = rel + "." + std::to_string(i);
        if (e.create(small, "") != 0 || e.write(small, 0, "z") != 0) break;
    }
    struct statvfs sb{};
    ASSERT_EQ(e.statvfs(&sb), 0);
    ASSERT_EQ(sb.f_bfree, 0u);
}

// A creation that runs out of space after its name was entered takes the
// name, the inode and every link count back.
TEST(Ext2Names, CreationsOutOfSpaceTakeEverythingBack) {
    env e;
    ASSERT_EQ(e.mount_image("tiny2"), 0);
    ASSERT_EQ(mkdir_("/mnt/t"), 0);
    ASSERT_EQ(mkdir_("/mnt/fill"), 0);
    fill(e, "fill/big");
    const knode t = kstat("/mnt/t");
    struct statvfs before{};
    ASSERT_EQ(e.statvfs(&before), 0);
    EXPECT_EQ(symlink_(std::string(100, 'x'), "/mnt/t/long"), ENOSPC);
    EXPECT_EQ(mkdir_("/mnt/t/dir"), ENOSPC);
    EXPECT_EQ(kstat("/mnt/t/long").error, ENOENT);
    EXPECT_EQ(kstat("/mnt/t/dir").error, ENOENT);
    EXPECT_EQ(kstat("/mnt/t").nlink, t.nlink);
    struct statvfs after{};
    ASSERT_EQ(e.statvfs(&after), 0);
    EXPECT_EQ(after.f_ffree, before.f_ffree);
    // A target kept in the inode needs no block.
    EXPECT_EQ(symlink_("short", "/mnt/t/short"), 0);
    ASSERT_EQ(e.unmount(), 0);
    const auto names = entries(e, "/t");
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names.count("short"), 1u);
    expect_clean(e);
}

// An unlinked file stays readable while open; its last close frees the
// inode and its blocks.
TEST(Ext2Names, UnlinkedOpenFileFreedAtLastClose) {
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        env e;
        ASSERT_EQ(e.mount_image(flavour), 0);
        struct statvfs before{};
        ASSERT_EQ(e.statvfs(&before), 0);
        const std::string data(20000, 'q');
        ASSERT_EQ(e.create("u", data), 0);
        struct pathbuf* pb = pathbuf_create("/mnt/u");
        ASSERT_NE(pb, nullptr);
        struct namei_request nd{};
        nd.pathbuf = pb;
        nd.comp.cred = curlwp->l_cred;
        ASSERT_EQ(vn_open(&nd, FREAD, 0), 0);
        pathbuf_destroy(pb);
        struct vnode* vp = nd.result_vp;
        (void)VOP_UNLOCK(vp);
        const uint64_t ino = VTOI(vp)->i_number;
        const uint32_t blk0 = ITOE2DI(VTOI(vp))->i_block[0];
        const uint32_t ind = ITOE2DI(VTOI(vp))->i_block[EXT2_IND_BLOCK];
        ASSERT_EQ(unlink_("/mnt/u"), 0);
        EXPECT_EQ(kstat("/mnt/u").error, ENOENT);
        char buf[16] = {};
        size_t resid = 0;
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        EXPECT_EQ(vn_rdwr(UIO_READ, vp, buf, 16, 19990, UIO_SYSSPACE, IO_NODELOCKED, curlwp->l_cred, &resid,
                          curlwp),
                  0);
        (void)VOP_UNLOCK(vp);
        EXPECT_EQ(std::string(buf, 10), std::string(10, 'q'));
        EXPECT_EQ(vn_close(vp, FREAD, curlwp->l_cred), 0);
        struct statvfs after{};
        ASSERT_EQ(e.statvfs(&after), 0);
        EXPECT_EQ(after.f_bfree, before.f_bfree);
        EXPECT_EQ(after.f_ffree, before.f_ffree);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_FALSE(in_use(e, "testi <" + std::to_string(ino) + ">"));
        EXPECT_FALSE(in_use(e, "testb " + std::to_string(blk0)));
        if (ind != 0) {
            EXPECT_FALSE(in_use(e, "testb " + std::to_string(ind)));
        }
        expect_clean(e);
    }
}

// ---- rename ----

// /t with two files, an empty directory, and a/ holding b/ (with c), an
// empty e2/ and g.
void make_tree(env& e) {
    for (const char* d : {"/mnt/t", "/mnt/t/a", "/mnt/t/a/b", "/mnt/t/e1", "/mnt/t/a/e2"}) ASSERT_EQ(mkdir_(d), 0) << d;
    for (const char* f : {"t/f1", "t/f2", "t/a/b/c", "t/a/g"}) ASSERT_EQ(e.create(f, f), 0) << f;
}

const std::vector<std::string> kWatched = {
    "/mnt/t", "/mnt/t/f1", "/mnt/t/f2", "/mnt/t/e1", "/mnt/t/a", "/mnt/t/a/b", "/mnt/t/a/e2", "/mnt/t/a/g", "/mnt/t/a/b/c",
};

// What a path names after the rename.
struct expect {
    const char* path;
    const char* was;  // the path whose inode it must be (before), or null: gone
    int nlink_delta;  // against the link count that inode had before
};

struct rename_row {
    const char* what;
    const char* from;
    const char* to;
    int error;
    std::vector<expect> after;
    // Directories (debugfs paths) whose ".." must name the inode a watched
    // path had before.
    std::vector<std::pair<const char*, const char*>> dotdot;
    // Watched paths whose inode must be free afterwards.
    std::vector<const char*> freed;
    int fail_write = 0;  // the n-th device write fails
};

const std::vector<rename_row>& rename_rows() {
    static const std::vector<rename_row> r = {
        {"file onto an existing name in the same directory", "/mnt/t/f1", "/mnt/t/f2", 0,
         {{"/mnt/t/f2", "/mnt/t/f1", 0}, {"/mnt/t/f1", nullptr, 0}, {"/mnt/t", "/mnt/t", 0}},
         {},
         {"/mnt/t/f2"}},
        {"file into another directory", "/mnt/t/f1", "/mnt/t/a/b/f1", 0,
         {{"/mnt/t/a/b/f1", "/mnt/t/f1", 0}, {"/mnt/t/f1", nullptr, 0}, {"/mnt/t/a/b", "/mnt/t/a/b", 0}},
         {},
         {}},
        {"directory renamed in its parent", "/mnt/t/a/b", "/mnt/t/a/b-with-a-longer-name", 0,
         {{"/mnt/t/a/b-with-a-longer-name", "/mnt/t/a/b", 0},
          {"/mnt/t/a/b-with-a-longer-name/c", "/mnt/t/a/b/c", 0},
          {"/mnt/t/a/b", nullptr, 0},
          {"/mnt/t/a", "/mnt/t/a", 0}},
         {{"/t/a/b-with-a-longer-name", "/mnt/t/a"}},
         {}},
        {"directory to another parent", "/mnt/t/a/b", "/mnt/t/b2", 0,
         {{"/mnt/t/b2", "/mnt/t/a/b", 0},
          {"/mnt/t/b2/c", "/mnt/t/a/b/c", 0},
          {"/mnt/t/a/b", nullptr, 0},
          {"/mnt/t", "/mnt/t", 1},
          {"/mnt/t/a", "/mnt/t/a", -1}},
         {{"/t/b2", "/mnt/t"}},
         {}},
        {"directory onto an empty directory in the same parent", "/mnt/t/a/b", "/mnt/t/a/e2", 0,
         {{"/mnt/t/a/e2", "/mnt/t/a/b", 0},
          {"/mnt/t/a/e2/c", "/mnt/t/a/b/c", 0},
          {"/mnt/t/a/b", nullptr, 0},
          {"/mnt/t/a", "/mnt/t/a", -1}},
         {{"/t/a/e2", "/mnt/t/a"}},
         {"/mnt/t/a/e2"}},
        {"directory onto an empty directory of another parent", "/mnt/t/a/e2", "/mnt/t/e1", 0,
         {{"/mnt/t/e1", "/mnt/t/a/e2", 0},
          {"/mnt/t/a/e2", nullptr, 0},
          {"/mnt/t", "/mnt/t", 0},
          {"/mnt/t/a", "/mnt/t/a", -1}},
         {{"/t/e1", "/mnt/t"}},
         {"/mnt/t/e1"}},
        {"directory into its own subtree", "/mnt/t/a", "/mnt/t/a/b/a", EINVAL,
         {{"/mnt/t/a", "/mnt/t/a", 0}, {"/mnt/t/a/b", "/mnt/t/a/b", 0}},
         {},
         {}},
        {"directory onto a directory holding names", "/mnt/t/e1", "/mnt/t/a", ENOTEMPTY,
         {{"/mnt/t/e1", "/mnt/t/e1", 0}, {"/mnt/t/a", "/mnt/t/a", 0}},
         {},
         {}},
        // The first writes of a move: the source's extra link, the new
        // parent's count, the new entry.
        {"directory move whose first write fails", "/mnt/t/a/b", "/mnt/t/b2", EIO,
         {{"/mnt/t/a/b", "/mnt/t/a/b", 0}, {"/mnt/t/b2", nullptr, 0}, {"/mnt/t", "/mnt/t", 0}, {"/mnt/t/a", "/mnt/t/a", 0}},
         {{"/t/a/b", "/mnt/t/a"}},
         {},
         1},
        {"directory move whose second write fails", "/mnt/t/a/b", "/mnt/t/b2", EIO,
         {{"/mnt/t/a/b", "/mnt/t/a/b", 0}, {"/mnt/t/b2", nullptr, 0}, {"/mnt/t", "/mnt/t", 0}, {"/mnt/t/a", "/mnt/t/a", 0}},
         {{"/t/a/b", "/mnt/t/a"}},
         {},
         2},
        {"directory move whose third write fails", "/mnt/t/a/b", "/mnt/t/b2", EIO,
         {{"/mnt/t/a/b", "/mnt/t/a/b", 0}, {"/mnt/t/b2", nullptr, 0}, {"/mnt/t", "/mnt/t", 0}, {"/mnt/t/a", "/mnt/t/a", 0}},
         {{"/t/a/b", "/mnt/t/a"}},
         {},
         3},
    };
    return r;
}

TEST(Ext2Rename, MovesNamesAndKeepsLinkCounts) {
    for (const char* flavour : kFlavours) {
        for (const rename_row& r : rename_rows()) {
            SCOPED_TRACE(std::string(flavour) + ": " + r.what);
            env e;
            ASSERT_EQ(e.mount_image(flavour), 0);
            make_tree(e);
            std::map<std::string, knode> before;
            for (const std::string& p : kWatched) {
                before[p] = kstat(p);
                ASSERT_EQ(before[p].error, 0) << p;
            }
            if (r.fail_write != 0) {
                // Nothing else pending, so that the failed write carries
                // only the rename's own change.
                ASSERT_EQ(e.sync(), 0);
                ramdisk::fail_write(0, r.fail_write);
            }
            EXPECT_EQ(rename_(r.from, r.to), r.error);
            ramdisk::fail_write(0, 0);
            for (const expect& x : r.after) {
                SCOPED_TRACE(x.path);
                const knode now = kstat(x.path);
                if (x.was == nullptr) {
                    EXPECT_EQ(now.error, ENOENT);
                    continue;
                }
                ASSERT_EQ(now.error, 0);
                const knode& then = before.at(x.was);
                EXPECT_EQ(now.ino, then.ino);
                EXPECT_EQ(int(now.nlink), int(then.nlink) + x.nlink_delta);
            }
            ASSERT_EQ(e.unmount(), 0);
            for (const auto& [dir, parent] : r.dotdot) {
                const auto names = entries(e, dir);
                ASSERT_EQ(names.count(".."), 1u) << dir;
                EXPECT_EQ(names.at("..").ino, before.at(parent).ino) << dir;
            }
            for (const char* p : r.freed) {
                SCOPED_TRACE(p);
                EXPECT_FALSE(in_use(e, "testi <" + std::to_string(before.at(p).ino) + ">"));
            }
            expect_clean(e);
        }
    }
}

// A new name put into free space in front of the source, in the source's
// block, moves or changes the entries the source lookup saw; the removal
// must still take the source and only it.
TEST(Ext2Rename, NewNameInTheSourceBlock) {
    const std::string b20(20, 'b'), c20(20, 'c'), n40(40, 'n'), g20(20, 'g');
    struct row {
        const char* what;
        std::vector<std::string> made;     // in this order, in a new directory
        std::vector<std::string> removed;  // then these
        std::string to;                    // src is renamed to this
    };
    const row rows[] = {
        {"a slot right in front of the source", {"x1", g20, "src"}, {g20}, "nn"},
        {"a slot compacted over the source", {"a", b20, "src", c20, "d"}, {b20, c20}, n40},
    };
    for (const char* flavour : kFlavours) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(flavour) + ": " + r.what);
            env e;
            ASSERT_EQ(e.mount_image(flavour), 0);
            ASSERT_EQ(mkdir_("/mnt/s"), 0);
            std::map<std::string, uint64_t> ino;
            for (const std::string& n : r.made) {
                ASSERT_EQ(e.create("s/" + n, n), 0);
                ino[n] = kstat("/mnt/s/" + n).ino;
            }
            for (const std::string& n : r.removed) {
                ASSERT_EQ(unlink_("/mnt/s/" + n), 0);
                ino.erase(n);
            }
            ASSERT_EQ(rename_("/mnt/s/src", "/mnt/s/" + r.to), 0);
            ino[r.to] = ino.at("src");
            ino.erase("src");
            EXPECT_EQ(kstat("/mnt/s/src").error, ENOENT);
            for (const auto& [n, i] : ino) EXPECT_EQ(kstat("/mnt/s/" + n).ino, i) << n;
            EXPECT_EQ(kstat("/mnt/s/" + r.to).nlink, 1u);
            ASSERT_EQ(e.unmount(), 0);
            auto names = entries(e, "/s");
            names.erase(".");
            names.erase("..");
            EXPECT_EQ(names.size(), ino.size());
            for (const auto& [n, i] : ino) {
                ASSERT_EQ(names.count(n), 1u) << n;
                EXPECT_EQ(names.at(n).ino, i) << n;
            }
            expect_clean(e);
        }
    }
}

// Overwrites bytes of a directory's first block on the RAM disk.
void patch_dir(env& e, const std::string& dir, uint32_t off, const std::vector<uint8_t>& bytes) {
    const std::vector<uint64_t> blocks = dblocks(e, dir);
    ASSERT_FALSE(blocks.empty()) << dir;
    uint8_t* p = e.disk().data() + blocks[0] * block_size(e) + off;
    memcpy(p, bytes.data(), bytes.size());
}

std::vector<uint8_t> le32(uint64_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A moved directory whose ".." is not the entry it must be: reported, the
// volume marked, and nothing changed.  A climb through a damaged ".."
// stops: ENOTDIR for a damaged name, EIO for a cycle.
TEST(Ext2Rename, DamagedDotDot) {
    struct row {
        const char* what;
        // (directory, offset, bytes) patched on the disk; the number
        // of a watched path stands for "ino:PATH".
        std::vector<std::tuple<const char*, uint32_t, const char*>> patches;
        const char* from;
        const char* to;
        int error;
        bool marked;
    };
    const row rows[] = {
        {"moved directory: \"..\" misnamed", {{"/t/a/b", 21, "x"}}, "/mnt/t/a/b", "/mnt/t/b2", EIO, true},
        {"moved directory: \"..\" names another directory", {{"/t/a/b", 12, "ino:/mnt/t"}}, "/mnt/t/a/b", "/mnt/t/b2",
         EIO, true},
        {"target below a misnamed \"..\"", {{"/t/a/b", 21, "x"}}, "/mnt/t/f1", "/mnt/t/a/b/f1", ENOTDIR, false},
        {"target in a \"..\" cycle", {{"/t/a", 12, "ino:/mnt/t/a/b"}}, "/mnt/t/f1", "/mnt/t/a/b/f1", EIO, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        env e;
        ASSERT_EQ(e.mount_image("rev1-2k"), 0);
        make_tree(e);
        std::map<std::string, knode> before;
        for (const std::string& p : kWatched) before[p] = kstat(p);
        ASSERT_EQ(e.unmount(), 0);
        for (const auto& [dir, off, what] : r.patches) {
            const std::string w = what;
            if (w.rfind("ino:", 0) == 0) patch_dir(e, dir, off, le32(before.at(w.substr(4)).ino));
            else patch_dir(e, dir, off, std::vector<uint8_t>(w.begin(), w.end()));
        }
        ASSERT_EQ(e.mount(), 0);
        EXPECT_EQ(rename_(r.from, r.to), r.error);
        EXPECT_EQ(kstat(r.to).error, ENOENT);
        for (const std::string& p : kWatched) {
            const knode now = kstat(p);
            EXPECT_EQ(now.ino, before[p].ino) << p;
            EXPECT_EQ(now.nlink, before[p].nlink) << p;
        }
        EXPECT_EQ((e.e2fs()->e2s_sb.s_state & E2FS_STATE_ERRORS) != 0, r.marked);
        ASSERT_EQ(e.unmount(), 0);
    }
}

// The climb from the target directory: the source's child on the way, no
// ancestor once the root is reached, ENOENT from a removed directory.
TEST(Ext2Rename, Genealogy) {
    env e;
    ASSERT_EQ(e.mount_image("rev0-1k"), 0);
    make_tree(e);
    auto vnode_of = [](const char* path) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0) << path;
        return vp;
    };
    struct vnode* t = vnode_of("/mnt/t");
    struct vnode* a = vnode_of("/mnt/t/a");
    struct vnode* b = vnode_of("/mnt/t/a/b");
    struct vnode* e1 = vnode_of("/mnt/t/e1");
    ASSERT_TRUE(t && a && b && e1);
    struct row {
        const char* what;
        struct vnode* from;
        struct vnode* to;
        int error;
        struct vnode* child;
    };
    const row rows[] = {
        {"source an ancestor of the target", t, b, 0, a},
        {"source a parent of the target", a, b, 0, b},
        {"source on another branch", a, e1, 0, nullptr},
    };
    for (const row& r : rows) {
        struct vnode* child = reinterpret_cast<struct vnode*>(1);
        EXPECT_EQ(ext2fs_gro_genealogy(e.mp, curlwp->l_cred, r.from, r.to, &child), r.error) << r.what;
        EXPECT_EQ(child, r.child) << r.what;
        if (child != nullptr && child != reinterpret_cast<struct vnode*>(1)) vrele(child);
    }
    ASSERT_EQ(rmdir_("/mnt/t/e1"), 0);
    struct vnode* child = nullptr;
    EXPECT_EQ(ext2fs_gro_genealogy(e.mp, curlwp->l_cred, t, e1, &child), ENOENT);
    EXPECT_EQ(child, nullptr);
    for (struct vnode* vp : {t, a, b, e1}) vrele(vp);
    ASSERT_EQ(e.unmount(), 0);
    expect_clean(e);
}

// ---- a seeded model run ----

// The names under /mnt/m as they should be: each path names an object,
// a directory or a file (hard links share one).
class name_model {
public:
    struct object {
        bool dir;
        uint64_t ino;
    };
    std::map<std::string, int> names;
    std::vector<object> objects;

    name_model() {
        objects.push_back({true, 0});
        names[kTop] = 0;
    }
    static constexpr const char* kTop = "/mnt/m";

    bool exists(const std::string& p) const { return names.count(p) != 0; }
    bool is_dir(const std::string& p) const { return objects[size_t(names.at(p))].dir; }
    std::vector<std::string> children(const std::string& dir) const {
        std::vector<std::string> v;
        const std::string pre = dir + "/";
        for (auto it = names.lower_bound(pre); it != names.end() && it->first.rfind(pre, 0) == 0; ++it)
            if (it->first.find('/', pre.size()) == std::string::npos) v.push_back(it->first);
        return v;
    }
    std::vector<std::string> paths(int want /* 0 files, 1 dirs, 2 both */, bool top) const {
        std::vector<std::string> v;
        for (const auto& [p, id] : names) {
            if (!top && p == kTop) continue;
            const bool d = objects[size_t(id)].dir;
            if (want == 2 || (want == 1) == d) v.push_back(p);
        }
        return v;
    }
    // Moves from and everything below it to to.
    void move(const std::string& from, const std::string& to) {
        std::map<std::string, int> moved;
        for (auto it = names.begin(); it != names.end();) {
            if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = names.erase(it);
            } else {
                ++it;
            }
        }
        names.insert(moved.begin(), moved.end());
    }
    unsigned links(int id) const {
        unsigned n = 0;
        if (!objects[size_t(id)].dir) {
            for (const auto& [p, i] : names) n += i == id;
            return n;
        }
        for (const auto& [p, i] : names)
            if (i == id) n = 2 + unsigned(std::count_if(names.begin(), names.end(), [&](const auto& kv) {
                                 return objects[size_t(kv.second)].dir && kv.first.rfind(p + "/", 0) == 0 &&
                                        kv.first.find('/', p.size() + 1) == std::string::npos;
                             }));
        return n;
    }

    // The result rename(from, to) must give, the model changed to match.
    int rename(const std::string& from, const std::string& to) {
        if (from == to) return 0;
        const int f = names.at(from);
        if (objects[size_t(f)].dir && to.rfind(from + "/", 0) == 0) return EINVAL;
        // Onto the source's own directory: the engine finds the target in
        // the way before it looks at types.
        if (from.substr(0, from.rfind('/')) == to) return ENOTEMPTY;
        if (exists(to)) {
            const int t = names.at(to);
            const bool fd = objects[size_t(f)].dir, td = objects[size_t(t)].dir;
            if (f == t) {
                names.erase(from);  // two names of one file: the source goes
                return 0;
            }
            if (fd && td && !children(to).empty()) return ENOTEMPTY;
            if (fd && !td) return ENOTDIR;
            if (!fd && td) return EISDIR;
            names.erase(to);
        }
        move(from, to);
        return 0;
    }
};

std::string pick(std::mt19937& rng, const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
}

// Every path of the model names the inode it should, with the links it
// should have.
void check_model(const name_model& m) {
    for (const auto& [p, id] : m.names) {
        const knode k = kstat(p);
        ASSERT_EQ(k.error, 0) << p;
        EXPECT_EQ(k.ino, m.objects[size_t(id)].ino) << p;
        EXPECT_EQ(k.nlink, m.links(id)) << p;
    }
}

// Random creations, links, removals and renames among a few names of
// different lengths (so that entries are packed, merged and moved inside
// blocks), each result held against the model; then the whole tree, and
// e2fsck on the image.
TEST(Ext2Names, SeededModelRun) {
    const std::vector<std::string> pool = {
        "a", "bb", "c3c", "dddd", "e-five", "name-of-medium-length", std::string(40, 'l'), std::string(70, 'z'),
    };
    for (const char* flavour : kFlavours) {
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(flavour) + " seed " + std::to_string(seed));
            env e;
            ASSERT_EQ(e.mount_image(flavour), 0);
            ASSERT_EQ(mkdir_(name_model::kTop), 0);
            name_model m;
            m.objects[0].ino = kstat(name_model::kTop).ino;
            std::mt19937 rng(seed);
            int moved = 0;  // renames that changed the tree
            for (int step = 0; step < 600; step++) {
                const std::string dir = pick(rng, m.paths(1, true));
                const std::string to = dir + "/" + pick(rng, pool);
                const int op = std::uniform_int_distribution<int>(0, 99)(rng);
                std::string what;
                int want = 0, got = 0;
                if (op < 22) {
                    what = "create " + to;
                    if (m.exists(to)) continue;
                    got = e.create(to.substr(5), std::string(size_t(rng() % 3000), 'd'));
                    if (got == 0) {
                        m.names[to] = int(m.objects.size());
                        m.objects.push_back({false, kstat(to).ino});
                    }
                } else if (op < 32) {
                    what = "mkdir " + to;
                    want = m.exists(to) ? EEXIST : 0;
                    got = mkdir_(to);
                    if (got == 0 && want == 0) {
                        m.names[to] = int(m.objects.size());
                        m.objects.push_back({true, kstat(to).ino});
                    }
                } else if (op < 45) {
                    const auto files = m.paths(0, false);
                    if (files.empty()) continue;
                    const std::string p = pick(rng, files);
                    what = "unlink " + p;
                    got = unlink_(p);
                    m.names.erase(p);
                } else if (op < 53) {
                    const auto dirs = m.paths(1, false);
                    if (dirs.empty()) continue;
                    const std::string p = pick(rng, dirs);
                    what = "rmdir " + p;
                    want = m.children(p).empty() ? 0 : ENOTEMPTY;
                    got = rmdir_(p);
                    if (want == 0) m.names.erase(p);
                } else if (op < 63) {
                    const auto files = m.paths(0, false);
                    if (files.empty()) continue;
                    const std::string p = pick(rng, files);
                    what = "link " + p + " " + to;
                    want = m.exists(to) ? EEXIST : 0;
                    got = link_(p, to);
                    if (want == 0) m.names[to] = m.names.at(p);
                } else {
                    const auto all = m.paths(2, false);
                    if (all.empty()) continue;
                    const std::string p = pick(rng, all);
                    what = "rename " + p + " " + to;
                    want = m.rename(p, to);
                    got = rename_(p, to);
                    moved += got == 0 && p != to;
                }
                ASSERT_EQ(got, want) << "step " << step << ": " << what;
                if (step % 50 == 49) {
                    ASSERT_NO_FATAL_FAILURE(check_model(m)) << "after step " << step;
                }
            }
            ASSERT_NO_FATAL_FAILURE(check_model(m));
            // The run must have exercised what it is for.
            EXPECT_GT(moved, 40);
            ASSERT_EQ(e.unmount(), 0);
            expect_clean(e);
        }
    }
}

}  // namespace
