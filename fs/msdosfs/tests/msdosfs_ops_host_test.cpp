// FAT directories, file operations and the name space on built images
// (fs/msdosfs/tests/msdosfs_env.cmake), mounted through the mount call.
// Every case that writes unmounts and runs fsck.fat -n on the disk; names
// the mtools wrote are looked up and read back, and what the kernel wrote
// is read back through the mtools.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "fs/msdosfs/tests/msdosfs_host_env.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/timetc.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ramdisk.h"

namespace {

// Tests name files relative to the volume; this puts them under the mount point for the system
// calls, so "grow/F0" becomes "/mnt/grow/F0".
std::string at(const std::string& rel) { return "/mnt/" + rel; }

int rename_(const std::string& from, const std::string& to) {
    return do_sys_rename(at(from).c_str(), at(to).c_str(), UIO_SYSSPACE, 0);
}
int mkdir_(const std::string& rel) { return do_sys_mkdir(at(rel).c_str(), 0755, UIO_SYSSPACE); }
int unlink_(const std::string& rel) { return do_sys_unlink(at(rel).c_str(), UIO_SYSSPACE); }
// Directories go through the unlinkat call with AT_REMOVEDIR, because a plain unlink of a
// directory is refused with EPERM, as the removal test checks.
int rmdir_(const std::string& rel) {
    return do_sys_unlinkat(curlwp, AT_FDCWD, at(rel).c_str(), AT_REMOVEDIR, UIO_SYSSPACE);
}

struct listed {
    std::string name;
    uint64_t fileno;
    uint8_t type;
};

// One VOP_READDIR call of resid bytes at off: the records, the offset
// after them and the end-of-file flag.
int readdir_at(struct vnode* vp, off_t off, size_t resid, std::vector<listed>* out, off_t* next, int* eof) {
    // The iovec offers only resid bytes, so the extra byte is never part of the transfer; it keeps
    // the vector non-empty even for a resid of 0.
    std::vector<char> buf(resid + 1);
    struct iovec iov = {buf.data(), resid};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = off;
    uio.uio_resid = resid;
    uio.uio_rw = UIO_READ;
    // Marks the buffer as kernel memory; without it the copy out would have no valid address space
    // to write to.
    uio_setup_sysspace(&uio);
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    const int error = VOP_READDIR(vp, &uio, curlwp->l_cred, eof, nullptr, nullptr);
    (void)VOP_UNLOCK(vp);
    // On an error out and *next stay as they were, so a caller must not take *next for a new
    // position.
    if (error != 0) return error;
    // The call lowers uio_resid by what it copied, so the difference is the filled part of buf.
    // Records vary in length, and d_reclen leads from one to the next.
    for (size_t pos = 0; pos < resid - uio.uio_resid;) {
        const auto* d = reinterpret_cast<const struct dirent*>(buf.data() + pos);
        // The name is taken by d_namlen and copied, since buf dies with this call.
        out->push_back({std::string(d->d_name, d->d_namlen), d->d_fileno, d->d_type});
        pos += d->d_reclen;
    }
    *next = uio.uio_offset;
    return 0;
}

// The entry of a node as the directory block holds it.
struct direntry entry_of(struct vnode* vp) {
    struct buf* bp = nullptr;
    struct direntry* ep = nullptr;
    struct direntry copy = {};
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // ep points into the buffer bp, so the entry is copied before brelse gives the buffer back. If
    // readde fails, the caller gets an entry of zeros. The vnode is locked in here, so callers
    // must not hold its lock.
    if (readde(VTODE(vp), &bp, &ep) == 0) {
        copy = *ep;
        brelse(bp, 0);
    }
    (void)VOP_UNLOCK(vp);
    return copy;
}

// The comparison is exact, case included, and duplicates are counted, so an expected 1 fails both
// for a missing name and for one listed twice.
int count_in(const std::vector<listed>& v, const std::string& name) {
    int n = 0;
    for (const listed& l : v) n += l.name == name;
    return n;
}

// Each test runs once per image name. SetUp only loads the image; the mount is left to the test,
// because some need MNT_RDONLY and others write.
class MsdosfsOps : public ::testing::TestWithParam<const char*> {
protected:
    msdosfs_test::env e;

    void SetUp() override { ASSERT_EQ(e.load_image(GetParam()), 0) << GetParam() << " was not built"; }

    // The mounted root, referenced and unlocked.
    struct vnode* root() {
        struct vnode* vp = e.root();
        // Only the lock is dropped here. The reference passes to the caller, who gives it back
        // with vrele; a null root is returned as it is.
        if (vp != nullptr) (void)VOP_UNLOCK(vp);
        return vp;
    }

    // rfind with position 0 can match only at the start, which makes this a prefix test on the
    // image name.
    bool fat32() { return std::string(GetParam()).rfind("fat32", 0) == 0; }

    // Unmounts and runs the checker.
    void check_clean() {
        // A failed ASSERT leaves only this helper: the checker is then skipped, but the calling
        // test goes on with its next statement.
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.fsck("-n"), 0) << e.tool_output;
    }

    // Reads the whole directory in 512-byte pieces, each starting at the offset the last one
    // returned, so longer directories also exercise resuming. A failed lookup gives an empty list,
    // and a read error ends the list early.
    std::vector<listed> names(const std::string& rel) {
        struct vnode* vp = nullptr;
        std::vector<listed> out;
        if (e.lookup(rel, &vp) != 0) return out;
        off_t off = 0;
        for (int eof = 0; eof == 0;) {
            const size_t before = out.size();
            // A call that adds no record without raising eof would repeat for ever; the size check
            // ends the loop.
            if (readdir_at(vp, off, 512, &out, &off, &eof) != 0 || out.size() == before) break;
        }
        vrele(vp);
        return out;
    }
};

// The dots take the offsets 0 and 32 ahead of the disk's own entries, so a read from 64 must give
// the first list without its first two names. The size comparison relies on the whole root fitting
// into 4096 bytes; otherwise the second read could reach further than the first.
TEST_P(MsdosfsOps, RootListingStartsWithDotsOfFileNumberOneThenTheDiskFromOffset64) {
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    struct vnode* root = this->root();
    ASSERT_NE(root, nullptr);
    std::vector<listed> first;
    off_t next = 0;
    int eof = 0;
    ASSERT_EQ(readdir_at(root, 0, 4096, &first, &next, &eof), 0);
    // Guards the fixed indexes below: two dots and at least one entry from the disk.
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0].name, ".");
    EXPECT_EQ(first[1].name, "..");
    EXPECT_EQ(first[0].type, DT_DIR);
    EXPECT_EQ(first[1].type, DT_DIR);
    // A FAT12 or FAT16 root is a fixed area outside the clusters and gets file number 1. A FAT32
    // root is an ordinary cluster chain, so its number differs from 1 and only the equality of the
    // two dots is checked.
    if (!fat32()) {
        EXPECT_EQ(first[0].fileno, 1u);
        EXPECT_EQ(first[1].fileno, 1u);
    } else {
        EXPECT_EQ(first[0].fileno, first[1].fileno);
        EXPECT_NE(first[0].fileno, 1u);
    }
    std::vector<listed> again;
    ASSERT_EQ(readdir_at(root, 64, 4096, &again, &next, &eof), 0);
    ASSERT_EQ(again.size(), first.size() - 2);
    for (size_t i = 0; i < again.size(); i++) {
        EXPECT_EQ(again[i].name, first[i + 2].name);
        EXPECT_EQ(again[i].fileno, first[i + 2].fileno);
    }
    EXPECT_EQ(count_in(first, "DOS"), 1);
    EXPECT_EQ(count_in(first, "Long Names"), 1);
    vrele(root);
}

TEST_P(MsdosfsOps, ListingRefusesShortBuffersAndOffsetsInsideEntries) {
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    struct vnode* root = this->root();
    std::vector<listed> out;
    off_t next = 0;
    int eof = 0;
    // A directory slot is 32 bytes: 31 is one byte too few for any entry, and the offset 40 below
    // lies 8 bytes inside the second slot.
    EXPECT_EQ(readdir_at(root, 0, 31, &out, &next, &eof), EINVAL);
    EXPECT_EQ(readdir_at(root, 40, 4096, &out, &next, &eof), EINVAL);
    vrele(root);
}

// The mtools wrote the long names of the images: they are found in any
// case and by their short alias, and read back.
TEST_P(MsdosfsOps, NamesTheMtoolsWroteAreFoundByLongNameInAnyCaseAndByShortName) {
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    std::string s;
    // The first three rows differ only in case, in the directory as well as in the file name. The
    // others cover a name with several dots, plain short names and a path through nested
    // directories.
    const struct {
        const char* path;
        const char* data;
    } cases[] = {
        {"Long Names/A Mixed Case Name.text", "mixed\n"},
        {"LONG NAMES/A MIXED CASE NAME.TEXT", "mixed\n"},
        {"long names/a mixed case name.text", "mixed\n"},
        {"Long Names/version.1.2.3", "dots\n"},
        {"lower/NOTES.TXT", "line one\nline two\n"},
        {"dos/readme.txt", "Read me.\r\n"},
        {"Long Names/deeper/still/leaf", "leaf\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(e.read(c.path, &s), 0) << c.path;
        EXPECT_EQ(s, c.data) << c.path;
    }
    std::vector<listed> dir = names("Long Names");
    // Lookups ignore case, but the listing must give the name once and in the case it was stored
    // with.
    ASSERT_EQ(count_in(dir, "A Mixed Case Name.text"), 1);
    // Here the first component is the short alias of "Long Names", while the rest of the path is
    // resolved as usual.
    ASSERT_EQ(e.read("LONGNA~1/deeper/still/leaf", &s), 0);
    EXPECT_EQ(s, "leaf\n");
    struct vnode* vp = nullptr;
    EXPECT_EQ(e.lookup("no such name", &vp), ENOENT);
}

TEST_P(MsdosfsOps, NamesMadeHereReadBackThroughTheMtoolsAndPassTheChecker) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    // The name has 205 characters. At 13 per long-name slot it needs 16 slots, and with the short
    // entry 17 slots or 544 bytes, so it cannot lie within one 512-byte sector.
    const std::string longname = std::string(200, 'n') + ".Tail";
    ASSERT_EQ(mkdir_("Made Here"), 0);
    ASSERT_EQ(e.create("Made Here/" + longname, "long\n"), 0);
    ASSERT_EQ(e.create("Made Here/.profile", "dot\n"), 0);
    ASSERT_EQ(e.create("Made Here/UPPER.TXT", "upper\n"), 0);
    std::vector<listed> dir = names("Made Here");
    EXPECT_EQ(count_in(dir, longname), 1);
    EXPECT_EQ(count_in(dir, ".profile"), 1);
    EXPECT_EQ(count_in(dir, "UPPER.TXT"), 1);
    EXPECT_EQ(count_in(dir, ".."), 1);
    // The unmount has to come before the mtools, which read the disk itself and not what the
    // kernel still holds in its buffers.
    check_clean();
    // The last row goes through MADEHE~1, so the short alias the kernel made up for "Made Here" is
    // checked as well as the long name.
    const struct {
        std::string path, data;
    } back[] = {{"::/Made Here/" + longname, "long\n"}, {"::/Made Here/.profile", "dot\n"},
                {"::/MADEHE~1/UPPER.TXT", "upper\n"}};
    for (const auto& b : back) {
        ASSERT_EQ(e.mtools("mtype", fsimg_test::quoted(b.path)), 0) << e.tool_output;
        EXPECT_EQ(e.tool_output, b.data) << b.path;
    }
}

TEST_P(MsdosfsOps, ReadOnlyCreationGetsArchiveAndReadOnlyAndOneDateForAllThree) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    const struct timespec y2020 = {1577880000, 0};  // 2020-01-01 12:00 UTC
    // Fixes the clock before the files are made. At noon, a time zone shift of less than 12 hours
    // either way still leaves the year 2020.
    tc_setclock(&y2020);
    ASSERT_EQ(e.create("ro.txt", "x", 0444), 0);
    ASSERT_EQ(e.create("rw.txt", "y", 0644), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("ro.txt", &vp), 0);
    struct direntry d = entry_of(vp);
    EXPECT_EQ(d.DIR_Attr, ATTR_ARCHIVE | ATTR_READONLY);
    EXPECT_EQ(getushort(d.DIR_CrtDate), getushort(d.DIR_WrtDate));
    EXPECT_EQ(getushort(d.DIR_LstAccDate), getushort(d.DIR_WrtDate));
    // The year is in the top bits of the date word and counts from 1980, so 2020 is stored as 40.
    EXPECT_EQ(getushort(d.DIR_WrtDate) >> DD_YEAR_SHIFT, 40);
    struct vattr va;
    ASSERT_EQ(e.attrs("ro.txt", &va), 0);
    // The 0444 given at creation is not stored. The mode is built from the read-only bit, which
    // yields 0555 with the execute bits included, and is then cut by the mask of the mount.
    EXPECT_EQ(va.va_mode & 0777, 0555u & e.args.mask);
    vrele(vp);
    ASSERT_EQ(e.lookup("rw.txt", &vp), 0);
    EXPECT_EQ(entry_of(vp).DIR_Attr, ATTR_ARCHIVE);
    vrele(vp);
    check_clean();
}

TEST_P(MsdosfsOps, ModeChangesFlipTheReadOnlyBitAndOwnersOtherThanTheVolumesAreRefused) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(e.create("f.txt", "z"), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("f.txt", &vp), 0);
    // Owner write permission decides: 0400 sets the bit and 0200 clears it, whatever the read bits
    // say. The rows alternate, so each one has to change what the row before it left.
    const struct {
        uint32_t mode;
        uint8_t readonly;
    } modes[] = {{0444, ATTR_READONLY}, {0644, 0}, {0400, ATTR_READONLY}, {0200, 0}};
    for (const auto& m : modes) {
        struct vattr va;
        // Marks every attribute as not given, so the call below changes the mode and nothing else.
        vattr_null(&va);
        va.va_mode = m.mode;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(VOP_SETATTR(vp, &va, curlwp->l_cred), 0);
        (void)VOP_UNLOCK(vp);
        // The entry is read only after the unlock, since entry_of takes the vnode lock itself.
        EXPECT_EQ(entry_of(vp).DIR_Attr & ATTR_READONLY, m.readonly) << std::oct << m.mode;
    }
    struct vattr va;
    vattr_null(&va);
    // A FAT entry has no field for an owner; files belong to the uid named at the mount. Another
    // uid cannot be recorded and is refused, while setting the same one succeeds without a change.
    va.va_uid = e.args.uid + 1;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(VOP_SETATTR(vp, &va, curlwp->l_cred), EINVAL);
    va.va_uid = e.args.uid;
    EXPECT_EQ(VOP_SETATTR(vp, &va, curlwp->l_cred), 0);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
    check_clean();
}

TEST_P(MsdosfsOps, WritesGrowWithZerosStopAtFourGigabytesAndKeepTheOldSizeOnFailure) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(e.create("sparse", ""), 0);
    struct statvfs before, after;
    ASSERT_EQ(e.statvfs(&before), 0);
    // One byte at offset 10000 makes the size 10001. FAT has no holes, so clusters are allocated
    // for the whole gap as well, and the gap must read as zeros.
    ASSERT_EQ(e.write("sparse", 10000, "!"), 0);
    ASSERT_EQ(e.statvfs(&after), 0);
    const uint32_t cb = e.vol()->cluster_bytes;
    // The size is rounded up to whole clusters: with 512-byte clusters (10001 + 511) / 512 gives
    // 20, with 4096-byte clusters 3. The empty file held none before the write.
    EXPECT_EQ(before.f_bfree - after.f_bfree, (10001 + cb - 1) / cb) << "clusters for 10001 bytes of " << cb;
    std::string s;
    ASSERT_EQ(e.read("sparse", &s), 0);
    ASSERT_EQ(s.size(), 10001u);
    EXPECT_EQ(s.substr(0, 10000), std::string(10000, '\0'));
    EXPECT_EQ(s[10000], '!');
    // The size field has 32 bits, so 0xFFFFFFFF is the largest size. Even the first byte at this
    // offset would make the file one byte larger than that.
    EXPECT_EQ(e.write("sparse", 0xFFFFFFFFll, "ab"), EFBIG);
    ASSERT_EQ(e.read("sparse", &s), 0);
    EXPECT_EQ(s.size(), 10001u);
    // More than the volume holds: refused, the file as it was.
    const uint32_t free_bytes = e.vol()->cluster_count * e.vol()->cluster_bytes;
    EXPECT_EQ(e.write("sparse", static_cast<off_t>(free_bytes) + 20000, "x"), ENOSPC);
    struct vattr va;
    ASSERT_EQ(e.attrs("sparse", &va), 0);
    EXPECT_EQ(va.va_size, 10001u);
    check_clean();
    ASSERT_EQ(e.mtools("mtype", "::/sparse"), 0);
    EXPECT_EQ(e.tool_output.size(), 10001u);
}

TEST_P(MsdosfsOps, RenameMovesFilesAndDirectoriesAndRefusesWhatItMustRefuse) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(mkdir_("top"), 0);
    ASSERT_EQ(mkdir_("top/child"), 0);
    ASSERT_EQ(mkdir_("full"), 0);
    ASSERT_EQ(e.create("full/x", "x"), 0);
    ASSERT_EQ(e.create("a file", "A"), 0);
    ASSERT_EQ(e.create("b file", "B"), 0);
    // The rows run in order on one volume and build on each other: "A" replaces "b file" and then
    // moves on as "top-level name.txt", and "top" can only move later if the refusals before left
    // it intact.
    const struct {
        const char *from, *to;
        int error;
    } cases[] = {
        {"top", "top/child/top", EINVAL},  // below itself
        {"top", "top/child", EINVAL},
        {"a file", "full", EISDIR},
        {"top", "full", ENOTEMPTY},
        {"a file", "b file", 0},            // replaces
        {"top", "lower/top moved", 0},      // the directory that was refused moves
        {"b file", "top-level name.txt", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(rename_(c.from, c.to), c.error) << c.from << " -> " << c.to;
    std::string s;
    ASSERT_EQ(e.read("top-level name.txt", &s), 0);
    EXPECT_EQ(s, "A");
    EXPECT_EQ(e.read("a file", &s), ENOENT);
    EXPECT_EQ(e.read("b file", &s), ENOENT);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("lower/top moved/child/..", &vp), 0);
    struct vnode* moved = nullptr;
    ASSERT_EQ(e.lookup("lower/top moved", &moved), 0);
    // Comparing pointers works because both vnodes are referenced at this moment and a directory
    // has a single vnode. The moved directory keeps its cluster, so the child's ".." stays valid,
    // whereas its own ".." must be rewritten for "lower".
    EXPECT_EQ(vp, moved) << "the child's .. names the moved directory";
    vrele(vp);
    ASSERT_EQ(e.lookup("lower/top moved/..", &vp), 0);
    struct vnode* lower = nullptr;
    ASSERT_EQ(e.lookup("lower", &lower), 0);
    EXPECT_EQ(vp, lower) << "the moved directory's .. names its new parent";
    vrele(vp);
    vrele(lower);
    vrele(moved);
    check_clean();
}

TEST_P(MsdosfsOps, AnOpenFileKeepsWorkingAcrossItsRename) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(e.create("open.txt", "before"), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("open.txt", &vp), 0);
    ASSERT_EQ(rename_("open.txt", "lower/renamed while open.txt"), 0);
    char more[] = " after";
    // Writes 6 bytes at offset 6, directly after "before". The vnode was looked up under the old
    // name, so the new size has to land in the entry at the new place; otherwise mtype would show
    // only the first half.
    ASSERT_EQ(vn_rdwr(UIO_WRITE, vp, more, 6, 6, UIO_SYSSPACE, 0, curlwp->l_cred, nullptr, curlwp), 0);
    vrele(vp);
    std::string s;
    EXPECT_EQ(e.read("open.txt", &s), ENOENT);
    ASSERT_EQ(e.read("lower/renamed while open.txt", &s), 0);
    EXPECT_EQ(s, "before after");
    check_clean();
    ASSERT_EQ(e.mtools("mtype", fsimg_test::quoted("::/lower/renamed while open.txt")), 0) << e.tool_output;
    EXPECT_EQ(e.tool_output, "before after");
}

// The new entry is on the disk when the old one's block cannot be
// written: the new one is taken back and the file keeps its one entry.
TEST_P(MsdosfsOps, ARenameThatCannotRemoveTheOldEntryTakesTheNewOneBack) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(e.create("lower/keep me.txt", "kept"), 0);
    // Flushes what the create left behind, so that the writes counted for the injected failure are
    // those of the rename.
    ASSERT_EQ(e.sync(), 0);
    ramdisk::fail_write(0, 2);  // the first write is the new entry's block
    EXPECT_EQ(rename_("lower/keep me.txt", "DOS/A New Long Name.txt"), EIO);
    // Lifts the injected failure before the unmount has to write.
    ramdisk::fail_write(0, 0);
    std::string s;
    ASSERT_EQ(e.read("lower/keep me.txt", &s), 0);
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(e.read("DOS/A New Long Name.txt", &s), ENOENT);
    check_clean();
    // The kernel no longer finding the name is not enough: the listing made from the disk must not
    // show it either.
    ASSERT_EQ(e.mtools("mdir -/ -b", "::/DOS"), 0) << e.tool_output;
    EXPECT_EQ(e.tool_output.find("A New Long Name"), std::string::npos) << e.tool_output;
}

TEST_P(MsdosfsOps, RemovalsFreeNamesAndRefuseNonEmptyDirectories) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(mkdir_("d"), 0);
    ASSERT_EQ(e.create("d/inside with a long name", "i"), 0);
    EXPECT_EQ(rmdir_("d"), ENOTEMPTY);
    // Removing a directory through its own "." is refused with EINVAL, whether or not it is empty.
    EXPECT_EQ(rmdir_("d/."), EINVAL);
    EXPECT_EQ(unlink_("d"), EPERM);
    ASSERT_EQ(unlink_("d/inside with a long name"), 0);
    ASSERT_EQ(rmdir_("d"), 0);
    ASSERT_EQ(unlink_("many/entry-number-01.txt"), 0);
    struct vnode* vp = nullptr;
    EXPECT_EQ(e.lookup("d", &vp), ENOENT);
    EXPECT_EQ(e.lookup("many/entry-number-01.txt", &vp), ENOENT);
    // The same name is made again straight after a lookup that missed, so neither the removed
    // entry nor the remembered miss may stand in its way.
    ASSERT_EQ(e.create("many/entry-number-01.txt", "again"), 0);
    check_clean();
    ASSERT_EQ(e.mtools("mtype", "::/many/entry-number-01.txt"), 0) << e.tool_output;
    EXPECT_EQ(e.tool_output, "again");
}

TEST_P(MsdosfsOps, AFullDirectoryGrowsByAZeroedClusterAndAFullFixedRootIsFull) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(mkdir_("grow"), 0);
    // A slot is 32 bytes, so a 512-byte cluster has 16. The dots use 2 and each short upper-case
    // name one, so 18 files make 20 entries and need a second cluster.
    const uint32_t per_cluster = e.vol()->cluster_bytes / 32;
    for (uint32_t i = 0; i < per_cluster + 2; i++)
        ASSERT_EQ(e.create("grow/F" + std::to_string(i), ""), 0) << i;
    // The expected count is the files plus the two dots. Stale bytes in the new cluster could turn
    // up here as extra entries, or as damage in the check at the end.
    EXPECT_EQ(names("grow").size(), per_cluster + 4);
    if (!fat32()) {
        int error = 0;
        // The bound of 4096 only ends the loop if the root never fills; error is then still 0 and
        // the expectation below fails. A FAT32 root grows like any directory, so it is left out.
        for (int i = 0; i < 4096 && error == 0; i++) error = e.create("R" + std::to_string(i), "");
        EXPECT_EQ(error, ENOSPC);
        EXPECT_EQ(mkdir_("no room"), ENOSPC);
        // A rename into the full root must fail without touching its source, which the lookup
        // below confirms.
        EXPECT_EQ(rename_("grow/F0", "F0"), ENOSPC);
        struct vnode* vp = nullptr;
        EXPECT_EQ(e.lookup("grow/F0", &vp), 0);
        if (vp != nullptr) vrele(vp);
    }
    check_clean();
}

// Two deleted entries before the end marker in the last slots of a
// directory's only cluster: a name of three long-name slots takes them and
// the marker's slot, its short entry the first slot of a new cluster.  Its
// removal marks the slots on both sides of the boundary.
TEST_P(MsdosfsOps, ANameAcrossAClusterBoundaryIsWrittenAndRemovedWhole) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(mkdir_("edge"), 0);
    const uint32_t per_cluster = e.vol()->cluster_bytes / 32;
    // With 16 slots per cluster this makes F0 to F12 in slots 2 to 14 behind the dots, leaving
    // slot 15 as the end marker. Removing F11 and F12 frees slots 13 and 14, so exactly three
    // slots remain at the end.
    for (uint32_t i = 0; i < per_cluster - 3; i++) ASSERT_EQ(e.create("edge/F" + std::to_string(i), ""), 0) << i;
    ASSERT_EQ(unlink_("edge/F" + std::to_string(per_cluster - 5)), 0);
    ASSERT_EQ(unlink_("edge/F" + std::to_string(per_cluster - 4)), 0);
    // At 13 characters a slot, 32 characters need three long-name slots, and the short entry is a
    // fourth.
    const std::string name = "a name of thirty-two characters!";  // three slots
    ASSERT_EQ(name.size(), 32u);
    ASSERT_EQ(e.create("edge/" + name, "across"), 0);
    struct vnode* dir = nullptr;
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("edge", &dir), 0);
    ASSERT_EQ(e.lookup("edge/" + name, &vp), 0);
    EXPECT_EQ(dir->v_size, 2 * static_cast<int64_t>(e.vol()->cluster_bytes));
    // The key of a node records where its short entry lies. It must be at offset 0 of a cluster
    // other than the directory's first, which proves that the name really straddles the boundary.
    EXPECT_NE(VTODE(vp)->key.dk_dirclust, VTODE(dir)->start_cluster);
    EXPECT_EQ(VTODE(vp)->key.dk_diroffset, 0u);
    vrele(vp);
    vrele(dir);
    EXPECT_EQ(count_in(names("edge"), name), 1);
    ASSERT_EQ(e.unmount(), 0);
    if (!fat32()) {
        EXPECT_EQ(e.fsck("-n"), 0) << e.tool_output;
    }
    ASSERT_EQ(e.mtools("mtype", fsimg_test::quoted("::/edge/" + name)), 0) << e.tool_output;
    EXPECT_EQ(e.tool_output, "across");
    // Mounting afresh makes the removal start from the name as it is stored on the disk.
    ASSERT_EQ(e.mount(), 0);
    ASSERT_EQ(unlink_("edge/" + name), 0);
    check_clean();
    ASSERT_EQ(e.mtools("mdir -/ -b", "::/edge"), 0) << e.tool_output;
    EXPECT_EQ(e.tool_output.find("thirty"), std::string::npos) << e.tool_output;
}

TEST_P(MsdosfsOps, MkdirInTheRootStoresZeroForDotDot) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(mkdir_("rootchild"), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("rootchild", &vp), 0);
    struct denode* dep = VTODE(vp);
    struct buf* bp = nullptr;
    struct direntry* ep = nullptr;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // Offset 32 of a directory's first cluster is the ".." slot, and ep[-1] below is the "." slot
    // before it in the same buffer.
    ASSERT_EQ(readep(e.vol(), dep->start_cluster, 32, &bp, &ep), 0);
    // A stored name is 11 bytes padded with blanks and without a terminating null, hence memcmp.
    EXPECT_EQ(memcmp(ep->DIR_Name, "..         ", 11), 0);
    EXPECT_EQ(getushort(ep->DIR_FstClusLO), 0);
    // Both halves are zero on FAT32 too, although the root has a real cluster number there. The
    // lookup of "rootchild/.." below must turn this zero back into the root.
    EXPECT_EQ(getushort(ep->DIR_FstClusHI), 0);
    EXPECT_EQ(getushort(ep[-1].DIR_FstClusLO), static_cast<uint16_t>(dep->start_cluster));
    brelse(bp, 0);
    (void)VOP_UNLOCK(vp);
    struct vnode* up = nullptr;
    ASSERT_EQ(e.lookup("rootchild/..", &up), 0);
    struct vnode* root = this->root();
    EXPECT_EQ(up, root);
    vrele(up);
    vrele(root);
    vrele(vp);
    check_clean();
}

// What a waiting fsync returned for is on the disk as the checker sees it
// with the volume still mounted: the entry, the data and the FAT blocks
// of the file's chain (every copy).
TEST_P(MsdosfsOps, AWaitingFsyncLeavesTheFilesChainWholeOnTheDisk) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(e.sync(), 0);
    std::string data(60000, 'f');
    // Puts a letter at the start of every 4096 bytes, 'a' at 0 up to 'o' at 57344, so that blocks
    // read back in the wrong order do not compare equal.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + i / 4096 % 26);
    ASSERT_EQ(e.create("synced.dat", ""), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("synced.dat", &vp), 0);
    ASSERT_EQ(vn_rdwr(UIO_WRITE, vp, data.data(), static_cast<int>(data.size()), 0, UIO_SYSSPACE, 0, curlwp->l_cred,
                      nullptr, curlwp),
              0);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // The range 0, 0 stands for the whole file, and FSYNC_WAIT makes the call return only when the
    // writes are done.
    EXPECT_EQ(VOP_FSYNC(vp, curlwp->l_cred, FSYNC_WAIT, 0, 0), 0);
    (void)VOP_UNLOCK(vp);
    if (!fat32()) {
        EXPECT_EQ(e.fsck("-n"), 0) << e.tool_output;
    }
    EXPECT_EQ(e.tool("mtype -i {} ::/synced.dat"), 0) << e.tool_output;
    // Comparing inside EXPECT_TRUE keeps a failure from printing 60000 bytes; only the length is
    // reported.
    EXPECT_TRUE(e.tool_output == data) << e.tool_output.size() << " bytes read back";
    vrele(vp);
    check_clean();
}

// A handle names a file by the slot of its entry: once the file moved
// away, a later file in that slot is not reached through it.
TEST_P(MsdosfsOps, AHandleOfAMovedFileDoesNotReachTheNextFileInItsSlot) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(e.create("HANDLE.TXT", "first"), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("HANDLE.TXT", &vp), 0);
    struct defid fh;
    size_t len = sizeof fh;
    ASSERT_EQ(msdosfs_vptofh(vp, reinterpret_cast<struct fid*>(&fh), &len), 0);
    vrele(vp);
    ASSERT_EQ(rename_("HANDLE.TXT", "lower/HANDLE.TXT"), 0);
    // The name fits one slot, and the rename has just freed one in the root. The new file thus has
    // the same name and place as the old one, and only a further check in the handle can tell them
    // apart.
    ASSERT_EQ(e.create("HANDLE.TXT", "second"), 0);
    struct vnode* next = nullptr;
    ASSERT_EQ(e.lookup("HANDLE.TXT", &next), 0);
    struct vnode* back = nullptr;
    const int error = msdosfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&fh), &back);
    EXPECT_EQ(error, ESTALE);
    // A vnode from a handle comes back locked and referenced, so vput releases both. The
    // expectation above does not stop the test, which lets this cleanup run even when the handle
    // was wrongly accepted.
    if (back != nullptr) {
        EXPECT_NE(back, next) << "the old handle reached the new file";
        vput(back);
    }
    vrele(next);
    check_clean();
}

// A ".." chain that loops on the disk (A's ".." names its own child B)
// ends the ancestry climb of a rename into B with EIO; the directory
// that was to move is renamable afterwards.
TEST_P(MsdosfsOps, ARenameIntoADotDotLoopEndsWithAnError) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    ASSERT_EQ(mkdir_("A"), 0);
    ASSERT_EQ(mkdir_("A/B"), 0);
    ASSERT_EQ(mkdir_("C"), 0);
    struct vnode* a = nullptr;
    struct vnode* b = nullptr;
    ASSERT_EQ(e.lookup("A", &a), 0);
    ASSERT_EQ(e.lookup("A/B", &b), 0);
    struct buf* bp = nullptr;
    struct direntry* ep = nullptr;
    ASSERT_EQ(readep(e.vol(), VTODE(a)->start_cluster, 32, &bp, &ep), 0);
    const uint32_t bcn = VTODE(b)->start_cluster;
    putushort(ep->DIR_FstClusLO, static_cast<uint16_t>(bcn));
    // Only FAT32 uses the upper 16 bits of a cluster number; on the other types they are zero.
    putushort(ep->DIR_FstClusHI, fat32() ? static_cast<uint16_t>(bcn >> 16) : 0);
    // bwrite also releases the buffer, so no brelse follows.
    ASSERT_EQ(bwrite(bp), 0);
    vrele(a);
    vrele(b);
    // The climb from B goes to A, from A back to B and so on, and never meets the root. It has to
    // notice this and give up.
    EXPECT_EQ(rename_("C", "A/B/C"), EIO);
    EXPECT_EQ(rename_("C", "D"), 0);
    // A plain unmount without the checker, as the planted loop is still on the disk.
    ASSERT_EQ(e.unmount(), 0);
}

// A short-name mount lists every entry by its short name in lower case,
// ignores the long-name slots, writes none, and shows one time for all
// three.
TEST(MsdosfsShortNames, ListShortNamesInLowerCaseAndWriteNoLongNameSlots) {
    msdosfs_test::env e;
    ASSERT_EQ(e.load_image("fat16-512"), 0);
    // The flag is an argument of the mount, so it has to be set before that call.
    e.args.flags |= FATMNT_SHORTNAME;
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    std::vector<fsimg_test::dent> root;
    ASSERT_EQ(e.list("", &root), 0);
    std::vector<std::string> got;
    for (const auto& d : root) got.push_back(d.name);
    EXPECT_NE(std::find(got.begin(), got.end(), "dos"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "longna~1"), got.end());
    EXPECT_EQ(std::find(got.begin(), got.end(), "Long Names"), got.end());
    ASSERT_EQ(e.create("made.txt", "m"), 0);
    struct vattr va;
    ASSERT_EQ(e.attrs("made.txt", &va), 0);
    EXPECT_EQ(va.va_atime.tv_sec, va.va_mtime.tv_sec);
    EXPECT_EQ(va.va_ctime.tv_sec, va.va_mtime.tv_sec);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.fsck("-n"), 0) << e.tool_output;
    ASSERT_EQ(e.mtools("mdir", "::/MADE.TXT"), 0) << e.tool_output;
    // mdir pads the base name to 8 characters and adds a blank before the extension, which leaves
    // five blanks after MADE. It prints a long name beside the short one if there is one, so
    // "made.txt" must not appear.
    EXPECT_NE(e.tool_output.find("MADE     TXT"), std::string::npos) << e.tool_output;
    EXPECT_EQ(e.tool_output.find("made.txt"), std::string::npos) << "a long-name slot was written: " << e.tool_output;
}

// On an asynchronous mount directory blocks are delayed writes: what the
// name-space operations leave is on the disk, whole, after the unmount.
TEST(MsdosfsAsync, NameSpaceChangesReachTheDiskAtUnmount) {
    msdosfs_test::env e;
    ASSERT_EQ(e.load_image("fat16-512"), 0);
    ASSERT_EQ(e.mount(MNT_ASYNC), 0) << ffs_test::console();
    ASSERT_EQ(mkdir_("Async Made"), 0);
    ASSERT_EQ(e.create("Async Made/a file with a long name.txt", "async"), 0);
    ASSERT_EQ(rename_("Async Made/a file with a long name.txt", "lower/moved asynchronously.txt"), 0);
    ASSERT_EQ(mkdir_("Async Made/gone"), 0);
    ASSERT_EQ(rmdir_("Async Made/gone"), 0);
    ASSERT_EQ(unlink_("DOS/README.TXT"), 0);
    // Nothing was synced before this point, so the unmount must write out every block still
    // delayed before the checker and the mtools read the disk.
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.fsck("-n"), 0) << e.tool_output;
    ASSERT_EQ(e.mtools("mtype", fsimg_test::quoted("::/lower/moved asynchronously.txt")), 0) << e.tool_output;
    EXPECT_EQ(e.tool_output, "async");
    ASSERT_EQ(e.mtools("mdir -/ -b", "::"), 0) << e.tool_output;
    EXPECT_NE(e.tool_output.find("::/Async Made/"), std::string::npos) << e.tool_output;
    EXPECT_EQ(e.tool_output.find("gone"), std::string::npos) << e.tool_output;
    EXPECT_EQ(e.tool_output.find("README.TXT"), std::string::npos) << e.tool_output;
}

// A volume label is an entry of the root with the volume bit: its name
// is never found nor listed.
TEST(MsdosfsLabel, TheVolumeLabelIsNeitherFoundNorListed) {
    msdosfs_test::env e;
    ASSERT_EQ(e.load_image("fat16-512"), 0);
    // The label is written before the mount, so the kernel meets it as an entry already on the
    // disk.
    ASSERT_EQ(e.tool("mlabel -i {} ::MYLABEL", true), 0) << e.tool_output;
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    struct vnode* vp = nullptr;
    EXPECT_EQ(e.lookup("MYLABEL", &vp), ENOENT);
    EXPECT_EQ(e.lookup("mylabel", &vp), ENOENT);
    std::vector<fsimg_test::dent> root;
    ASSERT_EQ(e.list("", &root), 0);
    for (const auto& d : root) EXPECT_NE(d.name, "MYLABEL");
    // An ordinary name in the same root is still found, so the two misses above come from the
    // volume bit and not from a failing search.
    EXPECT_EQ(e.lookup("DOS", &vp), 0);
    if (vp != nullptr) vrele(vp);
}

INSTANTIATE_TEST_SUITE_P(Built, MsdosfsOps, ::testing::Values("fat12-512", "fat16-512", "fat16-4k-1fat", "fat32-512"),
                         [](const auto& info) {
                             std::string s = info.param;
                             // Googletest allows only letters, digits and underscores in these
                             // names, so "fat16-4k-1fat" becomes "fat16_4k_1fat". GetParam still
                             // returns the name with its hyphens.
                             for (char& c : s)
                                 if (c == '-') c = '_';
                             return s;
                         });

}  // namespace
