// The ext2 attribute operations and file data on built images mounted
// through the real mount call (fs/ext2fs/tests/ext2_host_env.h): setattr's
// rules and their order, open and access refusals, getattr of device
// nodes, the edges of read and write (limits, append-only files, set-id
// bits, a write that fails half way, synchronous writes, event hints, the
// 2 GiB size boundary), symbolic-link targets, and what fsync writes.
// Each case that writes unmounts and runs e2fsck -fn at its end.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "fs/ext2fs/tests/ext2_host_env.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_kernel.h"
#include "ufs/tests/ramdisk.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

namespace {

// chflags values (the kernel's stat header cannot share a program with
// the host's).
constexpr uint32_t kUserImmutable = 0x2, kUserAppend = 0x4;
constexpr uint16_t kSetUid = 04000, kSetGid = 02000;
// One byte written at k2GiB - 1 makes a file of exactly this size, the first one that a signed
// 32-bit size cannot hold.
constexpr int64_t k2GiB = int64_t{1} << 31;
constexpr int kFsyncCache = 0x100;  // flush the disk's write cache too

// Byte i is 'a' + (i * 7 + seed) % 26, so pattern(3, 1) is "bip". 7 shares no factor with 26, so
// the text repeats only after 26 bytes. 1024 and 2048 are not multiples of 26, so neighbouring
// disk blocks differ and a block in the wrong place shows up in a comparison.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

// Borrowed from the current lwp with no reference taken, so callers do not free it, unlike the
// credentials from cred_of.
kauth_cred_t root_cred() { return curlwp->l_cred; }

// The number after a label of debugfs's "stat" output, or -1.
long stat_number(const std::string& out, const char* label) {
    // strtol skips the blanks between the label and its number. The ids looked up here are never
    // negative, so -1 cannot be mistaken for a value that was found.
    const size_t at = out.find(label);
    if (at == std::string::npos) return -1;
    return strtol(out.c_str() + at + strlen(label), nullptr, 10);
}

// One transfer through the vnode operation itself, so that the caller
// sees the uio as the operation left it.
struct xfer_result {
    int error;
    // Bytes not transferred: a complete transfer leaves 0, a refused one the full request.
    size_t resid;
    off_t offset;
};

// The caller holds the vnode's lock. The string is the buffer in both directions: its length is
// the size of the request, and a read overwrites its contents, so it must be sized beforehand.
xfer_result xfer(struct vnode* vp, enum uio_rw rw, off_t off, std::string* data, int ioflag, kauth_cred_t cred) {
    struct iovec iov;
    iov.iov_base = data->data();
    iov.iov_len = data->size();
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = off;
    uio.uio_resid = data->size();
    uio.uio_rw = rw;
    // Marks the buffer as kernel memory; the string lives in this program, not in a user process's
    // address space.
    uio_setup_sysspace(&uio);
    const int error = rw == UIO_READ ? VOP_READ(vp, &uio, ioflag, cred) : VOP_WRITE(vp, &uio, ioflag, cred);
    return {error, uio.uio_resid, uio.uio_offset};
}

// Records the hints posted to a vnode's event list while it lives.
class hint_log {
public:
    // Links a knote straight into the vnode's list, ahead of those already there. The list then
    // holds the address of kn_, and the knote holds that of the log, so the object must stay where
    // it was built and must go away before the vnode does.
    explicit hint_log(struct vnode* vp) : vp_(vp) {
        kn_.kn_fop = &ops_;
        // event() is static and receives only the knote; the hook leads it back to this log.
        kn_.kn_hook = this;
        mutex_enter(vp_->v_interlock);
        kn_.kn_selnext = vp_->v_klist.slh_first;
        vp_->v_klist.slh_first = &kn_;
        mutex_exit(vp_->v_interlock);
    }
    ~hint_log() {
        mutex_enter(vp_->v_interlock);
        // Walks the links themselves, not the knotes, so that the entry is taken out in the same
        // way whether it is still the head or others have been put in front of it.
        for (struct knote** p = &vp_->v_klist.slh_first; *p != nullptr; p = &(*p)->kn_selnext)
            if (*p == &kn_) {
                *p = kn_.kn_selnext;
                break;
            }
        mutex_exit(vp_->v_interlock);
    }
    // In the order posted. Copy them out before the log goes out of scope.
    std::vector<long> hints;

private:
    // Returning 0 says that the event is not active, so the knote only records and has nothing to
    // deliver.
    static int event(struct knote* kn, long hint) {
        static_cast<hint_log*>(kn->kn_hook)->hints.push_back(hint);
        return 0;
    }
    static constexpr struct filterops ops_ = {0, nullptr, nullptr, event};
    struct vnode* vp_;
    struct knote kn_{};
};

// Each test gets its own env. The usual course is start(), work on vnodes through locked(), then
// unmount_and_check(); a vnode from locked() has to be vput before the unmount.
class Ext2Vnops : public ::testing::Test {
protected:
    ext2_test::env e;

    // Loads the image, runs the debugfs commands (if any) on it, mounts.
    void start(const char* image, const std::string& commands = "", int flags = 0) {
        // A failed ASSERT leaves only this helper, not the test, which is why callers wrap start()
        // in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(e.load_image(image), 0) << image << " not built";
        if (!commands.empty()) {
            // The commands edit the image before the mount, while the kernel code holds no cached
            // copy of it.
            ASSERT_EQ(e.debugfs(commands), 0) << e.tool_output;
        }
        ASSERT_EQ(e.mount(flags), 0);
    }
    void unmount_and_check() {
        // The unmount comes first so that what is still cached reaches the disk before e2fsck
        // looks at it. With -n, e2fsck changes nothing, so damage is reported and not repaired.
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.e2fsck("-fn"), 0) << e.tool_output;
    }
    // The vnode of a path inside the mount, locked; vput it.
    struct vnode* locked(const std::string& rel) {
        // The lookup leaves a reference and vn_lock adds the lock; vput gives back both. A failed
        // lookup yields null, which callers check before use.
        struct vnode* vp = nullptr;
        if (e.lookup(rel, &vp) != 0) return nullptr;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        return vp;
    }
    struct vattr attrs(const std::string& rel) {
        struct vattr va;
        // If the path is missing, the caller gets the unset values, which then fail its
        // comparisons instead of crashing the test.
        vattr_null(&va);
        struct vnode* vp = locked(rel);
        if (vp == nullptr) return va;
        EXPECT_EQ(VOP_GETATTR(vp, &va, root_cred()), 0);
        vput(vp);
        return va;
    }
    // The callback fills in a cleared vattr, so only the fields it sets are part of the request. A
    // failed lookup is reported as ENOENT whatever its cause. With hints given, the events posted
    // during the call are copied there.
    int setattr(const std::string& rel, void (*set)(struct vattr*), kauth_cred_t cred, std::vector<long>* hints = nullptr) {
        struct vnode* vp = locked(rel);
        if (vp == nullptr) return ENOENT;
        struct vattr va;
        vattr_null(&va);
        set(&va);
        int error;
        {
            // The inner scope takes the log off the vnode's list before vput can drop the last
            // reference.
            hint_log log(vp);
            error = VOP_SETATTR(vp, &va, cred);
            if (hints != nullptr) *hints = log.hints;
        }
        vput(vp);
        return error;
    }
    // The in-memory inode, which may be ahead of the disk; disk_inode() shows what has been
    // written.
    static struct ext2fs_dinode* din(struct vnode* vp) { return VTOI(vp)->i_din.e2fs_din; }
    // The inode's 128 bytes as the disk now holds them.
    struct ext2fs_dinode disk_inode(ino_t ino) {
        const struct ext2fs_state* fs = e.e2fs();
        struct ext2fs_dinode d{};
        // Byte position of the inode's block plus the inode's offset inside it. The copy comes
        // from the RAM disk's own bytes, past the buffer cache, so a change still waiting in
        // memory does not show.
        const uint64_t at = ext2_ino_to_fsba(fs, ino) * static_cast<uint64_t>(fs->e2s_bsize) + ext2_ino_to_fsbo(fs, ino);
        memcpy(&d, e.disk().data() + at, sizeof d);
        return d;
    }
    bool logged_write_covers(uint64_t byte) const { return logged_covers(true, byte); }
    // Tells whether a logged transfer in the given direction included this byte of the disk. Block
    // numbers count 512-byte sectors and the end is exclusive: blkno 4 with bcount 2048 covers
    // bytes 2048 to 4095, not 4096.
    bool logged_covers(bool write, uint64_t byte) const {
        for (const ramdisk::io& io : ramdisk::units[0].log)
            if (io.write == write && byte >= static_cast<uint64_t>(io.blkno) * 512 &&
                byte < static_cast<uint64_t>(io.blkno) * 512 + static_cast<uint64_t>(io.bcount))
                return true;
        return false;
    }
    // The disk address of the inode's first byte, computed as in disk_inode(), for use with
    // logged_write_covers().
    uint64_t inode_byte(ino_t ino) const {
        const struct ext2fs_state* fs = e.e2fs();
        return ext2_ino_to_fsba(fs, ino) * static_cast<uint64_t>(fs->e2s_bsize) + ext2_ino_to_fsbo(fs, ino);
    }
};

// ---- setattr ----

TEST_F(Ext2Vnops, SetattrRulesInOrder) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k"));
    // The steps below all act on this one file in turn, so each starts from the flags and mode the
    // earlier ones left; reordering them changes what is expected.
    ASSERT_EQ(e.create("f", pattern(5000, 1), 0644), 0);
    struct step {
        const char* what;
        void (*set)(struct vattr*);
        int want;
        bool event;  // an attribute event posted
    };
    // A false event does not always mean a refusal: setting append-only by itself succeeds with no
    // attribute event, while clearing the flags posts one.
    const step steps[] = {
        {"generation with a mode", [](struct vattr* va) { va->va_gen = 7; va->va_mode = 0600; }, EINVAL, false},
        {"link count", [](struct vattr* va) { va->va_nlink = 3; }, EINVAL, false},
        {"bytes used", [](struct vattr* va) { va->va_bytes = 512; }, EINVAL, false},
        {"type", [](struct vattr* va) { va->va_type = VREG; }, EINVAL, false},
        // Flags that lock the file come last: the mode and time given with
        // them are applied, and the call reports it all done.
        {"append-only and immutable with a mode and a time",
         [](struct vattr* va) {
             va->va_flags = kUserImmutable | kUserAppend;
             va->va_mode = 0600;
             va->va_mtime = {1000000, 0};
         },
         0, true},
        {"mode of an immutable file", [](struct vattr* va) { va->va_mode = 0644; }, EPERM, false},
        {"size of an immutable file", [](struct vattr* va) { va->va_size = 0; }, EPERM, false},
        {"owner of an immutable file", [](struct vattr* va) { va->va_uid = 5; }, EPERM, false},
        // Flags that unlock it go first, so the rest follows.
        {"flags cleared with a mode", [](struct vattr* va) { va->va_flags = 0; va->va_mode = 0640; }, 0, true},
        {"append-only alone", [](struct vattr* va) { va->va_flags = kUserAppend; }, 0, false},
        {"time of an append-only file", [](struct vattr* va) { va->va_atime = {5, 0}; }, EPERM, false},
        {"flags cleared", [](struct vattr* va) { va->va_flags = 0; }, 0, true},
    };
    for (const step& s : steps) {
        std::vector<long> hints;
        EXPECT_EQ(setattr("f", s.set, root_cred(), &hints), s.want) << s.what;
        // Only the last hint counts, and a call that posted none is treated as no event.
        const bool posted = !hints.empty() && hints.back() == NOTE_ATTRIB;
        EXPECT_EQ(posted, s.event) << s.what;
        // A refused record changes nothing, not even what it could.
        if (s.want == EINVAL) {
            // The EINVAL steps all come before any successful change, so the mode must still be
            // the one from creation. The first step asks for 0600 as well, which must not have
            // been applied along with the refused generation.
            EXPECT_EQ(attrs("f").va_mode, 0644u) << s.what;
        }
        if (strcmp(s.what, "append-only and immutable with a mode and a time") == 0) {
            const struct vattr va = attrs("f");
            EXPECT_EQ(va.va_mode, 0600u);
            EXPECT_EQ(va.va_mtime.tv_sec, 1000000);
            EXPECT_EQ(va.va_flags, kUserImmutable | kUserAppend);
            struct vnode* vp = locked("f");
            ASSERT_NE(vp, nullptr);
            // Both flags must also stand in the inode in ext2's own bits, not just be echoed back
            // by getattr.
            EXPECT_EQ(din(vp)->i_flags & (EXT2_IMMUTABLE_FL | EXT2_APPEND_FL), EXT2_IMMUTABLE_FL | EXT2_APPEND_FL);
            vput(vp);
        }
    }
    // The end state sums up the run: 0640 came with the cleared flags, size 5000 shows that the
    // refused truncation did nothing, and owner 0 that the refused chown did nothing.
    const struct vattr va = attrs("f");
    EXPECT_EQ(va.va_mode, 0640u);
    EXPECT_EQ(va.va_flags, 0u);
    EXPECT_EQ(va.va_size, 5000u);
    EXPECT_EQ(va.va_uid, 0u);
    unmount_and_check();
}

// The superuser's grant in the vnode scope, which the host's own model
// leaves to the file system's decision.
int root_may_all(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    // Defer, not deny, for everyone else: the decision then stays with the other listeners and the
    // file system.
    return kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

// Revision 0 has no high halves of owner and group; revision 1 keeps them
// in l_i_uid_high / l_i_gid_high, as debugfs reads them back.
TEST_F(Ext2Vnops, OwnerAbove65535) {
    // The listener has to be in place before the first setattr, as the owner change below relies
    // on its grant.
    kauth_listener_t listener = kauth_listen_scope(KAUTH_SCOPE_VNODE, root_may_all, nullptr);
    ASSERT_NE(listener, nullptr);
    // Revision 0 keeps the low 16 bits: 70000 - 65536 = 4464 and 70001 - 65536 = 4465. Both rows
    // make the same request, and only the ids read back differ.
    const struct {
        const char* image;
        uint32_t uid, gid;
    } rows[] = {
        {"rev0-1k", 70000 & 0xffff, 70001 & 0xffff},
        {"rev1-2k", 70000, 70001},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.image);
        ASSERT_NO_FATAL_FAILURE(start(r.image));
        ASSERT_EQ(e.create("o", "x", 0644), 0);
        ASSERT_EQ(setattr("o", [](struct vattr* va) { va->va_uid = 70000; va->va_gid = 70001; }, root_cred()), 0);
        struct vattr va = attrs("o");
        EXPECT_EQ(va.va_uid, r.uid);
        EXPECT_EQ(va.va_gid, r.gid);
        // Unmounting first lets debugfs read the ids from the disk, which checks the stored halves
        // independently of getattr.
        unmount_and_check();
        ASSERT_EQ(e.debugfs_query("stat /o"), 0) << e.tool_output;
        EXPECT_EQ(stat_number(e.tool_output, "User:"), static_cast<long>(r.uid)) << e.tool_output;
        EXPECT_EQ(stat_number(e.tool_output, "Group:"), static_cast<long>(r.gid)) << e.tool_output;
    }
    kauth_unlisten_scope(listener);
}

// The tests' model: root may do anything, an ordinary user may give files
// away but keeps no set-id bit.
int chown_for_user(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    const uid_t uid = kauth_cred_geteuid(cred);
    if (uid == 0) return KAUTH_RESULT_ALLOW;
    // The action is a bit mask, so it is tested with &. Nothing here grants the user the right to
    // retain set-id bits; those requests are deferred, and that is what makes the bits go.
    if ((action & KAUTH_VNODE_CHANGE_OWNERSHIP) && uid == ext2_test::kUser) return KAUTH_RESULT_ALLOW;
    return KAUTH_RESULT_DEFER;
}

TEST_F(Ext2Vnops, OwnershipChangeClearsSetIdsNotRetained) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k"));
    kauth_listener_t listener = kauth_listen_scope(KAUTH_SCOPE_VNODE, chown_for_user, nullptr);
    ASSERT_NE(listener, nullptr);
    kauth_cred_t user = kauth_test::cred_of(ext2_test::kUser);
    // The bit lost matches the id changed: a new owner clears 04000 (06755 to 02755), a new group
    // clears 02000 (06755 to 04755), and both together leave 0755.
    const struct {
        const char* name;
        bool by_user;
        void (*set)(struct vattr*);
        uint32_t after;
    } rows[] = {
        {"root-gives", false, [](struct vattr* va) { va->va_uid = 1234; }, 06755},
        {"user-gives", true, [](struct vattr* va) { va->va_uid = 1234; }, 02755},
        {"user-regroups", true, [](struct vattr* va) { va->va_gid = 99; }, 04755},
        {"user-both", true, [](struct vattr* va) { va->va_uid = 1234; va->va_gid = 99; }, 0755},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(e.create(r.name, "x", 06755), 0) << r.name;
        if (r.by_user) {
            // The file is created by root, so it is handed to the user first; the change under
            // test is then made by the file's owner.
            ASSERT_EQ(setattr(r.name, [](struct vattr* va) { va->va_uid = ext2_test::kUser; va->va_gid = ext2_test::kUser; },
                              root_cred()),
                      0);
            // Root's own ownership change keeps the bits it is allowed to.
            ASSERT_EQ(attrs(r.name).va_mode, 06755u) << r.name;
        }
        EXPECT_EQ(setattr(r.name, r.set, r.by_user ? user : root_cred()), 0) << r.name;
        EXPECT_EQ(attrs(r.name).va_mode, r.after) << r.name;
    }
    // The credential came from cred_of with a reference of its own, and the listener would go on
    // answering for later tests if it stayed registered.
    kauth_cred_free(user);
    kauth_unlisten_scope(listener);
    unmount_and_check();
}

TEST_F(Ext2Vnops, SizeByType) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k", "mknod cdev c 1 2\nmkdir d\n"));
    // A directory refuses a size outright. A device node accepts it and ignores it, so in both
    // cases the size must read the same before and after.
    const struct {
        const char* name;
        int want;
    } rows[] = {{"d", EISDIR}, {"cdev", 0}};
    for (const auto& r : rows) {
        const uint64_t before = attrs(r.name).va_size;
        EXPECT_EQ(setattr(r.name, [](struct vattr* va) { va->va_size = 0; }, root_cred()), r.want) << r.name;
        EXPECT_EQ(attrs(r.name).va_size, before) << r.name;
    }
    // The device number survives in the first block word.
    struct vnode* vp = locked("cdev");
    ASSERT_NE(vp, nullptr);
    // Major 1 and minor 2 pack into 0x0102. A device keeps this number where a regular file has
    // its first block pointer, so a truncation that went on to free blocks would destroy it.
    EXPECT_EQ(din(vp)->i_block[0], 0x0102u);
    vput(vp);
    unmount_and_check();
}

// Times are applied before the mode is refused; the refusal is the result
// and the attribute event is still posted.
TEST_F(Ext2Vnops, RefusedModeAfterTimes) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k"));
    // Mode 0666 lets the user write the file without owning it, which sets up the two different
    // answers below.
    ASSERT_EQ(e.create("t", "x", 0666), 0);
    kauth_cred_t user = kauth_test::cred_of(ext2_test::kUser);
    std::vector<long> hints;
    EXPECT_EQ(setattr("t",
                      [](struct vattr* va) {
                          va->va_atime = {123456, 0};
                          va->va_mtime = {234567, 0};
                          // This flag marks the request as "set to now", which needs only write
                          // permission. Changing the mode needs ownership, so the one call
                          // succeeds with its times and then fails with its mode.
                          va->va_vaflags = VA_UTIMES_NULL;
                          va->va_mode = 0777;
                      },
                      user, &hints),
              EPERM);
    ASSERT_FALSE(hints.empty());
    EXPECT_EQ(hints.back(), NOTE_ATTRIB);
    const struct vattr va = attrs("t");
    EXPECT_EQ(va.va_mode, 0666u);
    EXPECT_EQ(va.va_atime.tv_sec, 123456);
    EXPECT_EQ(va.va_mtime.tv_sec, 234567);
    kauth_cred_free(user);
    unmount_and_check();
}

// ---- open, access, getattr ----

TEST_F(Ext2Vnops, OpenOfAnAppendOnlyFile) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k"));
    ASSERT_EQ(e.create("a", "x", 0644), 0);
    ASSERT_EQ(setattr("a", [](struct vattr* va) { va->va_flags = kUserAppend; }, root_cred()), 0);
    const struct {
        // Opening for writing is refused unless FAPPEND comes with it, and adding FREAD does not
        // help. Even root gets EPERM.
        int mode, want;
    } rows[] = {{FREAD, 0}, {FWRITE, EPERM}, {FWRITE | FAPPEND, 0}, {FREAD | FWRITE, EPERM}};
    struct vnode* vp = locked("a");
    ASSERT_NE(vp, nullptr);
    for (const auto& r : rows) EXPECT_EQ(VOP_OPEN(vp, r.mode, root_cred()), r.want) << r.mode;
    vput(vp);
    ASSERT_EQ(setattr("a", [](struct vattr* va) { va->va_flags = 0; }, root_cred()), 0);
    unmount_and_check();
}

TEST_F(Ext2Vnops, AccessOnReadOnlyMountsAndImmutableFiles) {
    // The nodes are made by debugfs since nothing can be created on the read-only mount. In
    // 020666, 020000 is the character-device type and 0666 the permissions.
    const std::string nodes = "write /dev/null f\nmkdir d\nsymlink l f\nmknod cdev c 1 2\nsif cdev mode 020666\n";
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k", nodes, MNT_RDONLY));
    // Writing to a file, directory or link would change the file system, so it gets EROFS. Writing
    // to a device node goes to the device, and a read-only mount does not stand in its way.
    const struct {
        const char* name;
        int mode, want;
    } ro[] = {{"f", VWRITE, EROFS}, {"d", VWRITE, EROFS}, {"l", VWRITE, EROFS},
              {"cdev", VWRITE, 0},  {"f", VREAD, 0},      {"d", VEXEC, 0}};
    for (const auto& r : ro) {
        struct vnode* vp = locked(r.name);
        ASSERT_NE(vp, nullptr) << r.name;
        EXPECT_EQ(VOP_ACCESS(vp, r.mode, root_cred()), r.want) << r.name << " " << r.mode;
        vput(vp);
    }
    // debugfs edits the disk directly, so the file system is unmounted around it and the new mount
    // reads the changed inodes.
    ASSERT_EQ(e.unmount(), 0);
    // Immutable, whatever the type: the device node's flag set on disk.
    ASSERT_EQ(e.debugfs("sif f flags 0x10\nsif cdev flags 0x10\n"), 0) << e.tool_output;
    ASSERT_EQ(e.mount(), 0);
    // Now mounted writable, so EROFS is out of the picture: the directory without the flag accepts
    // VWRITE, while root is refused on both immutable nodes, the device included. Reading stays
    // allowed.
    const struct {
        const char* name;
        int mode, want;
    } rw[] = {{"f", VWRITE, EPERM}, {"cdev", VWRITE, EPERM}, {"f", VREAD, 0}, {"d", VWRITE, 0}};
    for (const auto& r : rw) {
        struct vnode* vp = locked(r.name);
        ASSERT_NE(vp, nullptr) << r.name;
        EXPECT_EQ(VOP_ACCESS(vp, r.mode, root_cred()), r.want) << r.name << " " << r.mode;
        vput(vp);
    }
    unmount_and_check();
}

TEST_F(Ext2Vnops, GetattrOfDeviceNodes) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k", "mknod cdev c 1 2\nmknod bdev b 3 4\nwrite /dev/null f\n"));
    // The device number is major * 256 + minor, so 3, 4 gives 0x0304. The block device and the
    // regular file report the file system's 2048-byte block, the character device 65536, and a
    // regular file has no device number.
    const struct {
        const char* name;
        int32_t blocksize;
        uint64_t rdev;
    } rows[] = {{"bdev", 2048, 0x0304}, {"cdev", 65536, 0x0102}, {"f", 2048, 0}};
    for (const auto& r : rows) {
        const struct vattr va = attrs(r.name);
        EXPECT_EQ(va.va_blocksize, r.blocksize) << r.name;
        EXPECT_EQ(va.va_rdev, r.rdev) << r.name;
        // The 128-byte ext2 inode stores whole seconds, so the nanoseconds have to come back as 0
        // and not as leftover memory.
        EXPECT_EQ(va.va_atime.tv_nsec, 0) << r.name;
    }
    ASSERT_EQ(e.unmount(), 0);
}

// ---- read and write ----

TEST_F(Ext2Vnops, ReadAndWriteEdges) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k"));
    ASSERT_EQ(e.create("r", pattern(5000, 2), 0644), 0);
    struct vnode* vp = locked("r");
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    // Taken from the mount, so the rows at the limit stay right for whatever block size the image
    // has.
    const int64_t max = static_cast<int64_t>(ip->i_mstate->ms_maxfilesize);
    const uint64_t blocks = ext2fs_nblock(ip);
    // The largest size is itself a valid read offset and gives plain end of file, while one byte
    // more is EFBIG. A write is judged by where it ends: 2 bytes at max would end at max + 2. A
    // read that reaches end of file still marks the access time; an empty or refused one does not.
    const struct {
        const char* what;
        enum uio_rw rw;
        off_t off;
        size_t len;
        int want;
        size_t resid;
        bool marks_access;
    } rows[] = {
        {"read at the size", UIO_READ, 5000, 10, 0, 10, true},
        {"read of nothing", UIO_READ, 0, 0, 0, 0, false},
        {"read at a negative offset", UIO_READ, -1, 10, EFBIG, 10, false},
        {"read past the largest size", UIO_READ, max + 1, 10, EFBIG, 10, false},
        {"read at the largest size", UIO_READ, max, 10, 0, 10, true},
        {"write past the largest size", UIO_WRITE, max, 2, EFBIG, 2, false},
        {"write at a negative offset", UIO_WRITE, -1, 2, EFBIG, 2, false},
        {"write of nothing", UIO_WRITE, 100, 0, 0, 0, false},
    };
    for (const auto& r : rows) {
        struct vattr va;
        // A pending IN_ACCESS from the previous row would otherwise still be set and make this
        // row's flag check meaningless.
        ASSERT_EQ(VOP_GETATTR(vp, &va, root_cred()), 0);  // stamps what is pending
        std::string data(r.len, 'z');
        const xfer_result x = xfer(vp, r.rw, r.off, &data, 0, root_cred());
        EXPECT_EQ(x.error, r.want) << r.what;
        EXPECT_EQ(x.resid, r.resid) << r.what;
        EXPECT_EQ((ip->i_flag & IN_ACCESS) != 0, r.marks_access) << r.what;
        EXPECT_EQ(ext2fs_size(ip), 5000u) << r.what;
        EXPECT_EQ(ext2fs_nblock(ip), blocks) << r.what;
    }
    vput(vp);
    std::string back;
    ASSERT_EQ(e.read("r", &back), 0);
    EXPECT_EQ(back, pattern(5000, 2));
    unmount_and_check();
}

TEST_F(Ext2Vnops, AppendOnlyFileTakesOnlyAppends) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k"));
    ASSERT_EQ(e.create("a", "head", 0644), 0);
    ASSERT_EQ(setattr("a", [](struct vattr* va) { va->va_flags = kUserAppend; }, root_cred()), 0);
    struct vnode* vp = locked("a");
    ASSERT_NE(vp, nullptr);
    // The file holds 4 bytes. Offsets 0 and 2 would overwrite and are refused; offset 4 is the end
    // and is accepted even without IO_APPEND. With IO_APPEND the given offset 0 is ignored and the
    // data lands at 8, giving "headmoremore".
    std::string more = "more";
    EXPECT_EQ(xfer(vp, UIO_WRITE, 0, &more, 0, root_cred()).error, EPERM);
    EXPECT_EQ(xfer(vp, UIO_WRITE, 2, &more, 0, root_cred()).error, EPERM);
    EXPECT_EQ(xfer(vp, UIO_WRITE, 4, &more, 0, root_cred()).error, 0);
    EXPECT_EQ(xfer(vp, UIO_WRITE, 0, &more, IO_APPEND, root_cred()).error, 0);
    vput(vp);
    std::string back;
    ASSERT_EQ(e.read("a", &back), 0);
    EXPECT_EQ(back, "headmoremore");
    ASSERT_EQ(setattr("a", [](struct vattr* va) { va->va_flags = 0; }, root_cred()), 0);
    unmount_and_check();
}

int retain_for_root(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    // The two retain rights are the only requests answered here, and only for root. Everything
    // else is deferred, so the user's write loses the bits by default.
    const bool retain = (action & (KAUTH_VNODE_RETAIN_SUID | KAUTH_VNODE_RETAIN_SGID)) != 0;
    return retain && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

TEST_F(Ext2Vnops, WriteByAnOrdinaryUserClearsSetIds) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k"));
    kauth_listener_t listener = kauth_listen_scope(KAUTH_SCOPE_VNODE, retain_for_root, nullptr);
    ASSERT_NE(listener, nullptr);
    kauth_cred_t user = kauth_test::cred_of(ext2_test::kUser);
    // The same one-byte write is made in each row; only the writer differs. Root keeps 06777,
    // while the user's write strips whichever set-id bit is there and leaves the other mode bits
    // at 0777.
    const struct {
        const char* name;
        uint32_t mode;
        bool by_user;
        uint32_t after;
    } rows[] = {
        {"kept", 06777, false, 06777},
        {"suid", 04777, true, 0777},
        {"sgid", 02777, true, 0777},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(e.create(r.name, "", r.mode), 0) << r.name;
        struct vnode* vp = locked(r.name);
        ASSERT_NE(vp, nullptr);
        std::string y = "y";
        EXPECT_EQ(xfer(vp, UIO_WRITE, 0, &y, 0, r.by_user ? user : root_cred()).error, 0) << r.name;
        vput(vp);
        EXPECT_EQ(attrs(r.name).va_mode, r.after) << r.name;
    }
    kauth_cred_free(user);
    kauth_unlisten_scope(listener);
    unmount_and_check();
}

// The indirect block of block 12 is the first thing written to the disk
// (zeroed, synchronously); failing it fails the write, which leaves the
// file at its old size and the uio as it was.
TEST_F(Ext2Vnops, FailedWriteIsRolledBack) {
    ASSERT_NO_FATAL_FAILURE(start("rev0-1k"));
    const std::string old = pattern(3000, 3);
    ASSERT_EQ(e.create("g", old, 0644), 0);
    // Flushes what creating the file left dirty, so that the next write to reach the disk is one
    // made by the call under test.
    ASSERT_EQ(e.sync(), 0);
    struct vnode* vp = locked("g");
    ASSERT_NE(vp, nullptr);
    const uint64_t blocks = ext2fs_nblock(VTOI(vp));
    ramdisk::fail_write(0, 1, EIO);
    // Bytes 1000 to 17383 run past the 12 direct blocks, which end at 12 * 1024 = 12288, so an
    // indirect block is needed. By then the first 2000 bytes have already replaced data inside the
    // old 3000.
    std::string data = pattern(16384, 4);
    const xfer_result x = xfer(vp, UIO_WRITE, 1000, &data, 0, root_cred());
    // Disarms the failure, so that it cannot hit the writes made later by the unmount.
    ramdisk::fail_write(0, 0);
    EXPECT_EQ(x.error, EIO);
    // The uio claims that nothing was transferred although part of the old range was overwritten:
    // the caller sees one failed write, not a short one.
    EXPECT_EQ(x.resid, data.size());
    EXPECT_EQ(x.offset, 1000);
    EXPECT_EQ(ext2fs_size(VTOI(vp)), old.size());
    // The vnode keeps its own copy of the size, and it has to go back together with the inode's.
    EXPECT_EQ(vp->v_size, static_cast<off_t>(old.size()));
    EXPECT_EQ(ext2fs_nblock(VTOI(vp)), blocks);
    // A pointer left here would lead to an indirect block that has been given back.
    EXPECT_EQ(din(vp)->i_block[EXT2_IND_BLOCK], 0u);
    vput(vp);
    std::string back;
    ASSERT_EQ(e.read("g", &back), 0);
    // What was overwritten inside the old size stays overwritten.
    EXPECT_EQ(back, old.substr(0, 1000) + data.substr(0, 2000));
    unmount_and_check();
}

// A synchronous write returns with its data and its inode on the disk, the
// first block as well as the last.
TEST_F(Ext2Vnops, SynchronousWriteEndsOnDisk) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k"));
    ASSERT_EQ(e.create("s", "", 0644), 0);
    ASSERT_EQ(e.sync(), 0);
    struct vnode* vp = locked("s");
    ASSERT_NE(vp, nullptr);
    const ino_t ino = VTOI(vp)->i_number;
    std::string data = pattern(8192, 5);
    ASSERT_EQ(xfer(vp, UIO_WRITE, 0, &data, IO_SYNC, root_cred()).error, 0);
    // Read before vput and unmount, so only the synchronous write itself can have put the inode
    // there.
    const struct ext2fs_dinode d = disk_inode(ino);
    EXPECT_EQ(d.i_size, 8192u);
    const struct ext2fs_state* fs = e.e2fs();
    // 8192 bytes in 2048-byte blocks are blocks 0 to 3, all reached through direct pointers.
    for (int lbn = 0; lbn < 8192 / fs->e2s_bsize; lbn++) {
        // A zero pointer would mean a hole, and the comparison below would then read the start of
        // the disk.
        ASSERT_NE(d.i_block[lbn], 0u) << lbn;
        const uint8_t* on_disk = e.disk().data() + static_cast<uint64_t>(d.i_block[lbn]) * fs->e2s_bsize;
        EXPECT_EQ(memcmp(on_disk, data.data() + lbn * fs->e2s_bsize, fs->e2s_bsize), 0) << "block " << lbn;
    }
    vput(vp);
    unmount_and_check();
}

TEST_F(Ext2Vnops, WriteHints) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k"));
    ASSERT_EQ(e.create("h", pattern(3000, 6), 0644), 0);
    // The rows build on one file of 3000 bytes. 100 + 200 stays inside it; 2900 + 500 ends at 3400
    // and grows it; the last row starts exactly at that new end.
    const struct {
        const char* what;
        off_t off;
        size_t len;
        long hint;
    } rows[] = {
        {"overwrite inside", 100, 200, NOTE_WRITE},
        {"growing write", 2900, 500, NOTE_WRITE | NOTE_EXTEND},
        {"append at the end", 3400, 10, NOTE_WRITE | NOTE_EXTEND},
    };
    for (const auto& r : rows) {
        struct vnode* vp = locked("h");
        ASSERT_NE(vp, nullptr);
        std::vector<long> hints;
        {
            hint_log log(vp);
            std::string data(r.len, 'q');
            EXPECT_EQ(xfer(vp, UIO_WRITE, r.off, &data, 0, root_cred()).error, 0) << r.what;
            hints = log.hints;
        }
        vput(vp);
        // One write posts one hint that carries both bits, not one for each. The assertion also
        // guards the access to hints[0].
        ASSERT_EQ(hints.size(), 1u) << r.what;
        EXPECT_EQ(hints[0], r.hint) << r.what;
    }
    unmount_and_check();
}

// A regular file of 2^31 bytes marks LARGEFILE on revision 1; revision 0
// and symbolic links cannot hold that size, and the failed write leaves
// nothing behind.
TEST_F(Ext2Vnops, TwoGigabyteBoundary) {
    // At 80 characters the target does not fit in the inode and lives in a data block, so the
    // inode's block words hold real block pointers when the write is tried on the link.
    const std::string target(80, 't');
    const struct {
        const char* image;
        const char* name;
        int want;
    } rows[] = {
        {"rev1-2k", "big", 0},
        {"rev0-1k", "big", EFBIG},
        {"rev1-2k", "link", EFBIG},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.image) + " " + r.name);
        // Revision 0 has no feature words to clear.
        const bool rev1 = strcmp(r.image, "rev1-2k") == 0;
        // The image is loaded afresh for each row. On revision 1 the feature word is overwritten
        // so that LARGEFILE starts out clear, as the next assertion confirms; otherwise finding it
        // set afterwards would prove nothing.
        ASSERT_NO_FATAL_FAILURE(start(r.image, std::string(rev1 ? "ssv feature_ro_compat 1\n" : "") + "write /dev/null big\nsymlink link " + target + "\n"));
        ASSERT_EQ(e.e2fs()->e2s_sb.s_feature_ro_compat & EXT2F_ROCOMPAT_LARGEFILE, 0u);
        struct vnode* vp = locked(r.name);
        ASSERT_NE(vp, nullptr);
        const uint64_t size = ext2fs_size(VTOI(vp));
        const uint64_t blocks = ext2fs_nblock(VTOI(vp));
        std::string byte = "b";
        // A single byte at offset 2147483647 makes the size 2147483648. The rest of the file is a
        // hole, so the test needs almost no space on the image.
        const xfer_result x = xfer(vp, UIO_WRITE, k2GiB - 1, &byte, 0, root_cred());
        EXPECT_EQ(x.error, r.want);
        if (r.want == 0) {
            EXPECT_EQ(ext2fs_size(VTOI(vp)), static_cast<uint64_t>(k2GiB));
            EXPECT_NE(e.e2fs()->e2s_sb.s_feature_ro_compat & EXT2F_ROCOMPAT_LARGEFILE, 0u);
        } else {
            EXPECT_EQ(x.resid, 1u);
            EXPECT_EQ(ext2fs_size(VTOI(vp)), size);
            // A block allocated before the refusal would show here as a higher count.
            EXPECT_EQ(ext2fs_nblock(VTOI(vp)), blocks);
            EXPECT_EQ(e.e2fs()->e2s_sb.s_feature_ro_compat & EXT2F_ROCOMPAT_LARGEFILE, 0u);
        }
        vput(vp);
        if (strcmp(r.name, "link") == 0) {
            std::string got;
            EXPECT_EQ(e.readlink("link", &got), 0);
            EXPECT_EQ(got, target);
        }
        unmount_and_check();
        // Read after the unmount, this checks the superblock on the disk and not just the copy in
        // memory.
        const std::string features = e.superblock_field("Filesystem features");
        EXPECT_EQ(features.find("large_file") != std::string::npos, r.want == 0) << features;
    }
}

// ---- symbolic links ----

TEST_F(Ext2Vnops, LinkTargetsEitherSideOfTheInodeArea) {
    // The inode has 15 block words of 4 bytes, 60 in all. 59 characters and their terminating zero
    // fit there; 60 characters do not and need a data block.
    const std::string t59(59, 'n'), t60(60, 'x');
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k", "symlink l59 " + t59 + "\nsymlink l60 " + t60 + "\n"));
    const struct {
        const char* name;
        const std::string& target;
        bool in_inode;
    } rows[] = {{"l59", t59, true}, {"l60", t60, false}};
    for (const auto& r : rows) {
        std::string got;
        EXPECT_EQ(e.readlink(r.name, &got), 0) << r.name;
        EXPECT_EQ(got, r.target) << r.name;
        struct vnode* vp = locked(r.name);
        ASSERT_NE(vp, nullptr);
        // No blocks counted means that the target is kept inside the inode itself.
        EXPECT_EQ(ext2fs_nblock(VTOI(vp)) == 0, r.in_inode) << r.name;
        vput(vp);
    }
    ASSERT_EQ(e.unmount(), 0);
}

// ---- fsync ----

// Directories are data read block by block through the buffer cache, with
// the next block read ahead: every stretch, aligned or not, is what the
// directory's blocks hold on the disk.
TEST_F(Ext2Vnops, DirectoryReadsAsItsBlocks) {
    ASSERT_NO_FATAL_FAILURE(start("rev0-1k"));
    struct vnode* vp = locked("many");
    ASSERT_NE(vp, nullptr);
    const struct ext2fs_state* fs = e.e2fs();
    const uint64_t size = ext2fs_size(VTOI(vp));
    // A synchronous read that fails reports the failure, whatever the
    // inode's own write says.
    {
        struct vnode* bin = locked("bin");
        ASSERT_NE(bin, nullptr);
        // This has to be the first read of the directory's data: a block already in the buffer
        // cache would never reach the failing disk.
        ramdisk::fail_read(0, 1, EIO);
        std::string head(10, '\0');
        EXPECT_EQ(xfer(bin, UIO_READ, 0, &head, IO_SYNC, root_cred()).error, EIO);
        ramdisk::fail_read(0, 0);
        vput(bin);
    }
    // Cold: the first block's read brings the second one along.
    e.log_io(true);
    {
        std::string head(10, '\0');
        ASSERT_EQ(xfer(vp, UIO_READ, 0, &head, 0, root_cred()).error, 0);
    }
    // Only 10 bytes of block 0 were asked for, so a logged read of block 1 can only come from
    // read-ahead.
    EXPECT_TRUE(logged_covers(false, static_cast<uint64_t>(din(vp)->i_block[1]) * fs->e2s_bsize));
    e.log_io(false);
    // Together these bounds make the checks below valid: more than two blocks gives boundaries to
    // cross, and no more than EXT2_NDADDR blocks means that i_block[lbn] is the data block itself
    // and never an indirect one.
    ASSERT_GT(size, 2u * fs->e2s_bsize);
    ASSERT_LE(size, static_cast<uint64_t>(EXT2_NDADDR) * fs->e2s_bsize);
    std::string want;
    for (uint64_t lbn = 0; lbn * fs->e2s_bsize < size; lbn++) {
        const uint8_t* blk = e.disk().data() + static_cast<uint64_t>(din(vp)->i_block[lbn]) * fs->e2s_bsize;
        want.append(reinterpret_cast<const char*>(blk), fs->e2s_bsize);
    }
    // The stretches are the whole directory, 30 bytes across the first block boundary (1014 to
    // 1043 with 1024-byte blocks), a long read from an unaligned start that asks past the end, and
    // the last 5 bytes with 50 asked for, which must leave 45 in resid.
    const struct {
        off_t off;
        size_t len;
    } rows[] = {{0, size}, {static_cast<off_t>(fs->e2s_bsize) - 10, 30}, {100, size}, {static_cast<off_t>(size) - 5, 50}};
    for (const auto& r : rows) {
        std::string got(r.len, '\0');
        const xfer_result x = xfer(vp, UIO_READ, r.off, &got, 0, root_cred());
        ASSERT_EQ(x.error, 0) << r.off;
        const size_t n = std::min<size_t>(r.len, size - r.off);
        EXPECT_EQ(x.resid, r.len - n) << r.off;
        EXPECT_EQ(got.substr(0, n), want.substr(r.off, n)) << r.off;
    }
    // Directory data is written only synchronously, by the directory code.
    std::string junk = "junk";
    // The panic is the expected outcome: a directory write without IO_SYNC is a bug in the calling
    // kernel code, not an error to return.
    HOST_EXPECT_PANIC((void)xfer(vp, UIO_WRITE, 0, &junk, 0, root_cred()), "ext2fs_write: nonsync dir write");
    vput(vp);
    ASSERT_EQ(e.unmount(), 0);
}

// A device node's fsync goes to the device layer and still writes the
// node's own inode.
TEST_F(Ext2Vnops, DeviceNodeFsyncWritesItsInode) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k", "mknod bdev b 3 4\nsif bdev mode 060600\n"));
    ASSERT_EQ(setattr("bdev", [](struct vattr* va) { va->va_mode = 0640; }, root_cred()), 0);
    struct vnode* vp = locked("bdev");
    ASSERT_NE(vp, nullptr);
    const ino_t ino = VTOI(vp)->i_number;
    // The old mode is still on the disk after setattr, which proves that the fsync below is what
    // writes the new one. 060000 is the block-device type and is part of the stored mode.
    EXPECT_EQ(disk_inode(ino).i_mode, 060600);
    EXPECT_EQ(VOP_FSYNC(vp, root_cred(), FSYNC_WAIT, 0, 0), 0);
    EXPECT_EQ(disk_inode(ino).i_mode, 060640);
    vput(vp);
    unmount_and_check();
}

TEST_F(Ext2Vnops, FsyncDataOnlyWritesNoInode) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k"));
    ASSERT_EQ(e.create("d", pattern(3000, 7), 0644), 0);
    // Puts the new file's inode on the disk before logging starts, so a later inode write belongs
    // to the growth below.
    ASSERT_EQ(e.sync(), 0);
    struct vnode* vp = locked("d");
    ASSERT_NE(vp, nullptr);
    const uint64_t at = inode_byte(VTOI(vp)->i_number);
    std::string more = pattern(5000, 8);
    // Grows the file from 3000 to 8000 bytes, which dirties the inode along with the data and
    // gives the data-only fsync something to leave out.
    ASSERT_EQ(xfer(vp, UIO_WRITE, 3000, &more, 0, root_cred()).error, 0);
    const int syncs = ramdisk::units[0].cache_syncs;
    e.log_io(true);
    EXPECT_EQ(VOP_FSYNC(vp, root_cred(), FSYNC_WAIT | FSYNC_DATAONLY, 0, 0), 0);
    // Without this check, an fsync that wrote nothing at all would also pass the next one.
    EXPECT_FALSE(ramdisk::units[0].log.empty());
    EXPECT_FALSE(logged_write_covers(at));
    EXPECT_EQ(ramdisk::units[0].cache_syncs, syncs);
    // The full fsync with the cache flag writes it and flushes the cache.
    EXPECT_EQ(VOP_FSYNC(vp, root_cred(), FSYNC_WAIT | kFsyncCache, 0, 0), 0);
    // The log is still the same one. The byte was not covered before the full fsync, so this call
    // must have written it.
    EXPECT_TRUE(logged_write_covers(at));
    EXPECT_EQ(ramdisk::units[0].cache_syncs, syncs + 1);
    // A disk that fails to flush its cache fails the fsync.
    ramdisk::fail_cache_syncs(0, 1, EIO);
    EXPECT_EQ(VOP_FSYNC(vp, root_cred(), FSYNC_WAIT | kFsyncCache, 0, 0), EIO);
    // Cleared before the unmount, so that no leftover failure can reach it.
    ramdisk::fail_cache_syncs(0, 0);
    e.log_io(false);
    vput(vp);
    unmount_and_check();
}

// A power cut right after a waiting fsync leaves no block of the file free
// in the maps, and the file whole.
TEST_F(Ext2Vnops, WaitingFsyncLeavesTheMapsWithTheFile) {
    ASSERT_NO_FATAL_FAILURE(start("rev1-2k"));
    ASSERT_EQ(e.create("m", "", 0644), 0);
    ASSERT_EQ(e.sync(), 0);
    // The starting point for the replay: a copy of the disk after the sync, taken just before
    // logging begins, so that base plus log is exactly what the disk holds.
    const std::vector<uint8_t> base = e.disk();
    e.log_io(true);
    struct vnode* vp = locked("m");
    ASSERT_NE(vp, nullptr);
    // 100 KiB is 50 blocks of 2048 bytes, more than the 12 direct ones, so an indirect block has
    // to be written and marked in use as well.
    std::string data = pattern(100 * 1024, 9);
    ASSERT_EQ(xfer(vp, UIO_WRITE, 0, &data, 0, root_cred()).error, 0);
    ASSERT_EQ(VOP_FSYNC(vp, root_cred(), FSYNC_WAIT, 0, 0), 0);
    // Applies every write logged so far to the copy. It is taken before vput and unmount, whose
    // own writes would complete the file system and hide anything the fsync had left out.
    const std::vector<uint8_t> cut = ramdisk::crash_image(base, ramdisk::units[0].log, ramdisk::units[0].log.size());
    vput(vp);
    e.log_io(false);
    // The live mount is finished with and checked first, because loading the cut image replaces
    // the disk beneath it.
    unmount_and_check();

    e.load_bytes(cut);
    const int status = e.e2fsck("-fn");
    // In e2fsck's report, a plus sign marks blocks that an inode uses but the bitmap calls free.
    // Those could be handed out a second time, which is the damage this test rules out.
    EXPECT_EQ(e.tool_output.find("Block bitmap differences:  +"), std::string::npos) << e.tool_output;
    EXPECT_EQ(e.tool_output.find("Multiply-claimed"), std::string::npos) << e.tool_output;
    // Status 4 means that errors were found and left alone. That is accepted, as a file system cut
    // off while mounted may have other things out of date; higher values would mean that e2fsck
    // itself could not do its work.
    EXPECT_LE(status, 4) << e.tool_output;
    ASSERT_EQ(e.debugfs_query("cat /m"), 0);
    // Searched for and not compared, since the tool's output may hold more than the file's
    // contents.
    EXPECT_NE(e.tool_output.find(data), std::string::npos);
}

}  // namespace
