// FAT volumes and nodes on the host: small images built here (FAT12,
// FAT16, FAT32 with chosen entries and chains) on the RAM disk of the FFS
// host environment, mounted through the mount system call as "msdos".
// Every case that writes runs fsck.fat -n on the result; a missing
// fsck.fat fails the case.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "kern/kern_module_standin.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/fstrans.h"
#include "sys/buf.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/tests/ffs_host_env.h"
#include "vfs/vfs_internal.h"

// Declared by hand and with C linkage, so the linker cannot notice a parameter list that differs
// from the definition. Keep the two in step.
extern "C" int do_sys_mount(struct lwp* l, struct vfsops* vfsops, const char* type, const char* path, int flags,
                            void* data, enum uio_seg data_seg, size_t data_len, register_t* retval);

namespace {

// DOS years count from 1980, so 40 is 2020; the day is 1 January. Entries made by image carry this
// date, which lets a test see whether a date was rewritten.
constexpr uint16_t kDate2020 = (40 << DD_YEAR_SHIFT) | (1 << DD_MONTH_SHIFT) | 1;
// 1 January 1980, the earliest DOS date, which the root node is expected to show.
constexpr uint16_t kDate1980 = (1 << DD_MONTH_SHIFT) | 1;

// ---- A small FAT image of the test's own making.

struct geometry {
    // Counted in sectors of 512 bytes, the one sector size that image builds.
    uint32_t total_sectors;
    uint8_t sec_per_clus;
    uint16_t root_entries;  // 0 for FAT32
    bool fat32 = false;
    uint32_t root_clusters = 1;  // FAT32 root chain length
};

// A directory entry's place: the node key's cluster and offset.
struct place {
    // 0 stands for the fixed root area of FAT12 and FAT16, which lies outside the clusters.
    uint32_t dirclust;
    uint32_t offset;
};

// Builds a FAT volume in memory. Clusters are handed out in rising order by chain() and entries
// are appended to directories by put(), so the layout follows from the order of calls. Nothing is
// ever freed or reused; a test that needs damage writes it through set_fat() or bytes().
class image {
public:
    explicit image(const geometry& g) : g_(g), bytes_(static_cast<size_t>(g.total_sectors) * 512, 0) {
        const uint32_t root_secs = g.root_entries * 32u / 512u;
        rsvd_ = g.fat32 ? 32 : 1;
        fatsz_ = 1;
        // The FAT size depends on the cluster count, which depends on the FAT size. It starts from
        // one sector and is worked out anew each round. For kFat16 the first round gives 8157
        // clusters and 32 sectors, the next 8095 clusters and again 32.
        for (int round = 0; round < 3; round++) {
            const uint32_t clusters = (g.total_sectors - rsvd_ - 2 * fatsz_ - root_secs) / g.sec_per_clus;
            // Two reserved entries are added to the clusters. At 12 bits an entry takes one and a
            // half bytes, and the extra byte covers the halved one.
            const uint64_t need = g.fat32 ? (clusters + 2ull) * 4 : clusters < 4085 ? (clusters + 2ull) * 3 / 2 + 1
                                                                                   : (clusters + 2ull) * 2;
            fatsz_ = static_cast<uint32_t>((need + 511) / 512);
        }
        root_start_ = rsvd_ + 2 * fatsz_;
        data_start_ = root_start_ + root_secs;
        clusters_ = (g.total_sectors - data_start_) / g.sec_per_clus;
        // The type follows from the final cluster count, as it does for a driver that reads the
        // volume; FAT32 alone is chosen by the caller.
        kind_ = g.fat32 ? 32 : clusters_ < 4085 ? 12 : 16;
        boot_sector();
        // Entries 0 and 1 belong to no cluster. Entry 0 repeats the media byte 0xF8 of the boot
        // sector; set_fat() cuts both values to the entry width.
        set_fat(0, 0x0FFFFFF8u);
        set_fat(1, 0x0FFFFFFFu);
        // Must be the first chain taken, because boot_sector() has already named cluster 2 as the
        // root.
        if (g.fat32) root_cluster_ = chain(g.root_clusters);
    }

    uint32_t cluster_bytes() const { return g_.sec_per_clus * 512u; }
    uint32_t clusters() const { return clusters_; }
    // Counts what chain() gave out. Clusters passed over by skip_to() are free and not counted.
    uint32_t used() const { return allocated_; }
    int kind() const { return kind_; }
    uint32_t root_cluster() const { return root_cluster_; }
    std::vector<uint8_t>& bytes() { return bytes_; }

    // Data clusters are numbered from 2, so cn must be at least 2 or the subtraction wraps around.
    uint8_t* cluster(uint32_t cn) {
        return &bytes_[(static_cast<size_t>(data_start_) + static_cast<size_t>(cn - 2) * g_.sec_per_clus) * 512];
    }

    void set_fat(uint32_t cn, uint32_t v) {
        // Both copies get the value, as on a mirrored volume; a checker would report copies that
        // differ.
        for (int copy = 0; copy < 2; copy++) {
            uint8_t* fat = &bytes_[(static_cast<size_t>(rsvd_) + static_cast<size_t>(copy) * fatsz_) * 512];
            if (kind_ == 32) {
                // A FAT32 entry has 28 bits of value. The top four are reserved and keep what they
                // held.
                putulong(fat + cn * 4, (getulong(fat + cn * 4) & 0xF0000000u) | (v & 0x0FFFFFFFu));
            } else if (kind_ == 16) {
                putushort(fat + cn * 2, static_cast<uint16_t>(v));
            } else {
                // Two 12-bit entries share three bytes. Entry 2 is the low 12 bits of the word at
                // byte 3 and entry 3 the high 12 bits of the word at byte 4, so the neighbour's
                // four bits must be kept.
                uint8_t* p = fat + cn * 3 / 2;
                uint16_t w = getushort(p);
                w = (cn & 1) ? static_cast<uint16_t>((w & 0x000F) | ((v & 0xFFF) << 4))
                             : static_cast<uint16_t>((w & 0xF000) | (v & 0xFFF));
                putushort(p, w);
            }
        }
    }
    // Reads copy 0; a test that looks at the result of a mirrored mount needs no more.
    uint32_t get_fat(uint32_t cn) const {
        const uint8_t* fat = &bytes_[static_cast<size_t>(rsvd_) * 512];
        if (kind_ == 32) return getulong(fat + cn * 4) & 0x0FFFFFFFu;
        if (kind_ == 16) return getushort(fat + cn * 2);
        const uint16_t w = getushort(fat + cn * 3 / 2);
        return (cn & 1) ? w >> 4 : w & 0xFFF;
    }
    uint32_t eoc() const { return kind_ == 32 ? 0x0FFFFFFFu : kind_ == 16 ? 0xFFFFu : 0xFFFu; }

    // n clusters in a row, linked and ended; 0 for none.
    uint32_t chain(uint32_t n) {
        if (n == 0) return 0;
        const uint32_t first = next_;
        // Each entry names the next cluster and the last gets the end mark. Three clusters from 2
        // on give 2 to 3, 3 to 4, and 4 to the end.
        for (uint32_t i = 0; i < n; i++) set_fat(first + i, i + 1 < n ? first + i + 1 : eoc());
        next_ += n;
        allocated_ += n;
        // After both counters have moved, so that the free count and the hint in FSInfo fit the
        // new chain.
        if (kind_ == 32) fsinfo();
        return first;
    }
    // Go forward with this and never back, or chain() would hand out clusters that are already in
    // use.
    void skip_to(uint32_t cn) { next_ = cn; }
    // The result points into the image's own bytes, so it shows later changes and lives as long as
    // they do.
    const struct direntry* entry(place p) {
        const uint8_t* base = p.dirclust == 0 ? &bytes_[static_cast<size_t>(root_start_) * 512] : cluster(p.dirclust);
        return reinterpret_cast<const struct direntry*>(base + p.offset);
    }

    // A 32-byte entry in the root (dir 0) or in directory cluster dir.
    place add(uint32_t dir, const char name[12], uint8_t attr, uint32_t start, uint32_t size) {
        struct direntry de{};
        memcpy(de.DIR_Name, name, 11);
        de.DIR_Attr = attr;
        putushort(de.DIR_CrtDate, kDate2020);
        putushort(de.DIR_WrtDate, kDate2020);
        putushort(de.DIR_LstAccDate, kDate2020);
        putushort(de.DIR_FstClusLO, static_cast<uint16_t>(start));
        // The high half of the start cluster exists on FAT32; the other types keep the field 0.
        putushort(de.DIR_FstClusHI, kind_ == 32 ? static_cast<uint16_t>(start >> 16) : 0);
        putulong(de.DIR_FileSize, size);
        return put(dir, &de);
    }
    // A long-name slot for "a" in front of the short entry "A" that follows.
    void add_long_slot(uint32_t dir) {
        uint8_t slot[32] = {};
        slot[0] = 0x41;  // last slot, number 1
        slot[1] = 'a';
        for (int i = 3; i < 11; i++) slot[i] = 0xFF;
        slot[11] = ATTR_WIN95;
        uint8_t sum = 0;
        const char* sn = "A          ";
        // Ties the slot to its short entry: a long name counts when its checksum matches the 11
        // bytes of the short name that follows.
        for (int i = 0; i < 11; i++) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + sn[i]);
        slot[13] = sum;
        // Bytes 26 and 27 are the start cluster of an ordinary entry and must be 0 in a long-name
        // slot.
        for (int i = 14; i < 32; i++) slot[i] = (i == 26 || i == 27) ? 0 : 0xFF;
        put(dir, reinterpret_cast<struct direntry*>(slot));
        add(dir, sn, ATTR_ARCHIVE, 0, 0);
    }
    // A file of data in a fresh chain (one cluster at least when not empty).
    place add_file(uint32_t dir, const char name[12], const std::string& data, uint32_t nclusters = 0) {
        // Rounds up to whole clusters: 1500 bytes in 512-byte clusters take 3. An empty file takes
        // none, and its entry then has start cluster 0. A count given by the caller must be large
        // enough for the data.
        if (nclusters == 0) nclusters = static_cast<uint32_t>((data.size() + cluster_bytes() - 1) / cluster_bytes());
        const uint32_t start = chain(nclusters);
        // Written straight through from the first cluster, which works because chain() gives
        // neighbouring clusters.
        for (size_t i = 0; i < data.size(); i++) cluster(start)[i] = static_cast<uint8_t>(data[i]);
        return add(dir, name, ATTR_ARCHIVE, start, static_cast<uint32_t>(data.size()));
    }
    // A directory of n clusters with "." and ".."; its first cluster.
    uint32_t add_dir(uint32_t parent, const char name[12], uint32_t n = 1) {
        const uint32_t start = chain(n);
        // A directory's entry holds size 0; its real size is the length of its chain.
        add(parent, name, ATTR_DIRECTORY, start, 0);
        add(start, ".          ", ATTR_DIRECTORY, start, 0);
        // A parent that is the root is written as 0, on FAT32 too, where the root has a cluster of
        // its own.
        add(start, "..         ", ATTR_DIRECTORY, parent == root_cluster_ ? 0 : parent, 0);
        return start;
    }

private:
    // Appends an entry behind those already there and tells where it went. The position is not
    // checked against the directory's end, so a test must not add more than its clusters hold.
    place put(uint32_t dir, const struct direntry* de) {
        // A reference, so the addition below moves the stored position. A directory seen for the
        // first time starts at 0 in the map.
        uint32_t& used = dir == 0 ? root_used_ : dir_used_[dir];
        uint8_t* base = dir == 0 ? &bytes_[static_cast<size_t>(root_start_) * 512] : cluster(dir);
        memcpy(base + used, de, 32);
        // Taken before the position moves on, so it names the entry just written.
        const place p{dir, used};
        used += 32;
        return p;
    }

    void boot_sector() {
        uint8_t* b = bytes_.data();
        b[0] = 0xEB;
        b[1] = 0x3C;
        b[2] = 0x90;
        memcpy(b + 3, "MSWIN4.1", 8);
        putushort(b + 11, 512);
        b[13] = g_.sec_per_clus;
        putushort(b + 14, static_cast<uint16_t>(rsvd_));
        b[16] = 2;
        putushort(b + 17, g_.root_entries);
        // The 16-bit total is used when the count fits and the volume is not FAT32. Otherwise it
        // stays 0 and the 32-bit field holds the count.
        if (g_.total_sectors < 0x10000 && !g_.fat32)
            putushort(b + 19, static_cast<uint16_t>(g_.total_sectors));
        else
            putulong(b + 32, g_.total_sectors);
        b[21] = 0xF8;
        putushort(b + 24, 32);
        putushort(b + 26, 2);
        // The drive number, serial, label and type string form one block with the same inner
        // layout. It begins at byte 36, or at byte 64 on FAT32, whose own fields come in between.
        uint8_t* ext = b + 36;
        if (g_.fat32) {
            putulong(b + 36, fatsz_);
            putulong(b + 44, 2);   // root cluster
            putushort(b + 48, 1);  // FSInfo
            putushort(b + 50, 6);  // backup boot sector
            ext = b + 64;
        } else {
            putushort(b + 22, static_cast<uint16_t>(fatsz_));
        }
        ext[0] = 0x80;
        ext[2] = 0x29;
        putulong(ext + 3, 0x12345678u);
        memcpy(ext + 7, "NO NAME    ", 11);
        memcpy(ext + 18, g_.fat32 ? "FAT32   " : "FAT     ", 8);
        b[510] = 0x55;
        b[511] = 0xAA;
    }
    // Rewrites the FSInfo sector from the current counters, so it can be called after each
    // allocation.
    void fsinfo() {
        uint8_t* f = &bytes_[512];
        putulong(f, 0x41615252u);
        putulong(f + 484, 0x61417272u);
        putulong(f + 488, clusters_ - used());
        putulong(f + 492, next_);
        putulong(f + 508, 0xAA550000u);
        // Sectors 0 and 1, boot sector and FSInfo, are repeated at 6 and 7, where the boot sector
        // says the backup is. This needs boot_sector() to have run.
        memcpy(&bytes_[6 * 512], &bytes_[0], 2 * 512);
    }

    geometry g_;
    std::vector<uint8_t> bytes_;
    uint32_t rsvd_ = 1, fatsz_ = 1, root_start_ = 0, data_start_ = 0, clusters_ = 0;
    int kind_ = 12;
    // The next cluster that chain() gives out; 2 is the first data cluster.
    uint32_t next_ = 2;
    uint32_t allocated_ = 0;
    uint32_t root_cluster_ = 0;
    uint32_t root_used_ = 0;
    // The next free byte of each directory that is a cluster chain, by its first cluster. The
    // fixed root has root_used_ instead.
    std::map<uint32_t, uint32_t> dir_used_;
};

// FAT12: 2 MiB, 4 KiB clusters (about 500); FAT16: 4 MiB, 512-byte
// clusters, 512 root entries; FAT32: 40 MiB, 512-byte clusters.
const geometry kFat12{4096, 8, 224};
// Gives 8095 clusters, above the FAT12 limit.
const geometry kFat16{8192, 1, 512};
// One-sector clusters give about 80600 of them, past what 16-bit entries can number. The root
// chain has two clusters, so its size has to come from following the chain.
const geometry kFat32{81920, 1, 0, true, 2};

// ---- The mounted volume.

void attach_msdos() {
    // The file system is attached once for the process, however many environments the tests make.
    static bool once;
    if (!once) {
        once = true;
        if (modinfo_msdos.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0) panic("msdosfs test: msdos does not attach");
    }
}

// The current version of the argument record, with root as owner. Tests change single fields of
// it.
struct msdosfs_args default_args() {
    struct msdosfs_args a{};
    a.uid = 0;
    a.gid = 0;
    a.mask = 0755;
    a.dirmask = 0755;
    a.flags = FATMNT_VERSIONED;
    a.version = MSDOSFSMNT_VERSION;
    return a;
}

class env : public ffs_test::env {
public:
    env() { attach_msdos(); }

    // The length is a parameter so that a test can pass a record that is too short.
    int mount_fat(struct msdosfs_args a, int flags = 0, size_t len = sizeof(struct msdosfs_args)) {
        a.fspec = const_cast<char*>(device_path());
        register_t retval = 0;
        const int error = do_sys_mount(curlwp, nullptr, "msdos", "/mnt", flags, &a, UIO_SYSSPACE, len, &retval);
        // On failure mp is left as it was, which lets tests check that nothing was mounted.
        if (error != 0) return error;
        // The mount call does not hand back its mount, so it is looked up by its path, under the
        // list's lock.
        mutex_enter(&mountlist_lock);
        for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
            if (strcmp(m->mnt_stat.f_mntonname, "/mnt") == 0) mp = m;
        mutex_exit(&mountlist_lock);
        return 0;
    }
    // Overwrites the RAM disk with the image and mounts it. To keep what an earlier mount wrote,
    // call mount_fat() instead.
    int mount_image(image& img, int flags = 0, struct msdosfs_args a = default_args()) {
        load_bytes(img.bytes());
        return mount_fat(a, flags);
    }
    // With MNT_UPDATE and no type name the call works on what is mounted at /mnt.
    int update_fat(struct msdosfs_args a, int flags) {
        a.fspec = const_cast<char*>(device_path());
        register_t retval = 0;
        return do_sys_mount(curlwp, nullptr, nullptr, "/mnt", flags | MNT_UPDATE, &a, UIO_SYSSPACE, sizeof a, &retval);
    }
    int get_args(struct msdosfs_args* out) {
        // Cleared first, so that a value found afterwards comes from the mount and not from the
        // caller.
        memset(out, 0, sizeof *out);
        register_t retval = 0;
        return do_sys_mount(curlwp, nullptr, nullptr, "/mnt", MNT_GETARGS, out, UIO_SYSSPACE, sizeof *out, &retval);
    }
    // Valid while the volume is mounted; the pointer must not be kept across an unmount.
    struct msdosfs_volume* vol() const { return static_cast<struct msdosfs_volume*>(mp->mnt_data); }

    // The node of an entry, locked.
    struct vnode* node(place p) {
        struct vnode* vp = nullptr;
        // deget() gives a referenced but unlocked vnode, so the lock is taken separately. The
        // caller ends with vput(), which drops both.
        if (deget(vol(), p.dirclust, p.offset, &vp) != 0) return nullptr;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        return vp;
    }
    // Reads the count without its lock, with clang's lock check turned off, so call it while
    // nothing else works on the volume.
    uint32_t free_clusters() NO_THREAD_SAFETY_ANALYSIS { return vol()->free_clusters; }

    // fsck.fat -n on a copy of the RAM disk: its status (0 clean), its
    // output in fsck_output; 127 when the program is missing.
    int fsck() {
        char tmpl[] = "/tmp/fatfs-fsck-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) return -1;
        // mkstemp() is used for its unique name; the data is then written by path.
        close(fd);
        if (!ffs_test::write_file(tmpl, disk())) return -1;
        // The sbin directories are added because a user's PATH often lacks them. Error output
        // joins the normal output, so one pipe catches both.
        const std::string cmd = std::string("PATH=\"$PATH:/sbin:/usr/sbin\"; fsck.fat -n ") + tmpl + " 2>&1";
        fsck_output.clear();
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) return -1;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) fsck_output.append(buf, n);
        // Waits for the checker to end, which has to come before the file is removed.
        const int status = pclose(p);
        unlink(tmpl);
        // A checker ended by a signal has no exit status and gives -1, so it cannot pass for a
        // clean result.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string fsck_output;
};

// The image as the RAM disk now holds it (after unmount).
image reread(env& e, const geometry& g) {
    // Building an image of the same geometry works out where the FATs and clusters lie; the disk's
    // bytes then replace its contents. Its allocation counters do not describe that disk, so use
    // the result for reading.
    image img(g);
    img.bytes() = e.disk();
    return img;
}

// ---- Mount arguments and the name policy.

TEST(MsdosfsMount, ShortRecordRefused) {
    env e;
    image img(kFat12);
    e.load_bytes(img.bytes());
    EXPECT_EQ(e.mount_fat(default_args(), 0, sizeof(struct msdosfs_args) - 1), EINVAL);
    // No mount was recorded, so there is nothing to unmount.
    EXPECT_EQ(e.mp, nullptr);
}

TEST(MsdosfsMount, ArgumentRecordVersions) {
    struct row {
        const char* what;
        uint32_t flags, version;
        uint32_t want_dirmask;
        int32_t want_gmtoff;
        uint32_t want_nameflags;  // FATMNT_MNTOPT part of the word
    };
    // The same arguments go in for each row, and the version decides which of them count: without
    // a version dirmask and gmtoff are ignored, version 2 adds dirmask, and version 3 adds gmtoff.
    const row rows[] = {
        {"unversioned: directories take the file mask", 0, 0, 0644, 0, FATMNT_LONGNAME},
        {"version 2: no GMT offset", FATMNT_VERSIONED, 2, 0700, 0, FATMNT_VERSIONED | FATMNT_LONGNAME},
        {"version 3", FATMNT_VERSIONED, 3, 0700, 3600, FATMNT_VERSIONED | FATMNT_LONGNAME},
        {"GEMDOS implies no-Win95 and short names", FATMNT_GEMDOSFS, 0, 0644, 0,
         FATMNT_GEMDOSFS | FATMNT_NOWIN95 | FATMNT_SHORTNAME},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        env e;
        image img(kFat12);
        struct msdosfs_args a = default_args();
        a.flags = r.flags;
        a.version = r.version;
        // The file type bits on top of 0644 must be cut off by the mount.
        a.mask = 0644 | 0170000;
        a.dirmask = 0700;
        a.gmtoff = 3600;
        a.uid = 1000;
        ASSERT_EQ(e.mount_image(img, 0, a), 0);
        EXPECT_EQ(e.vol()->file_mask, 0644u);
        EXPECT_EQ(e.vol()->dir_mask, r.want_dirmask);
        EXPECT_EQ(e.vol()->gmt_offset, r.want_gmtoff);
        EXPECT_EQ(e.vol()->flags & FATMNT_MNTOPT, r.want_nameflags);
        struct msdosfs_args got;
        ASSERT_EQ(e.get_args(&got), 0);
        EXPECT_EQ(got.fspec, nullptr);
        EXPECT_EQ(got.uid, 1000u);
        // The record comes back in the current version, whatever version was passed in.
        EXPECT_EQ(got.version, 3u);
        EXPECT_EQ(got.flags, e.vol()->flags);
        EXPECT_EQ(got.dirmask, r.want_dirmask);
        EXPECT_EQ(got.gmtoff, r.want_gmtoff);
        ASSERT_EQ(e.unmount(), 0);
    }
}

TEST(MsdosfsMount, NamePolicyFromTheRoot) {
    struct row {
        const char* what;
        geometry g;
        int root;  // 0 empty, 1 short entries only, 2 a long-name slot
        uint32_t flags;
        uint32_t want;
        uint32_t namemax;
    };
    // With neither kind of name asked for, the root decides on FAT12 and FAT16: short entries
    // without a long-name slot mean short names. An empty root, a long-name slot or FAT32 means
    // long ones. The limit of 12 is eight characters, a dot and three more.
    const row rows[] = {
        {"FAT12, empty root", kFat12, 0, FATMNT_VERSIONED, FATMNT_LONGNAME, 255},
        {"FAT12, short entries only", kFat12, 1, FATMNT_VERSIONED, FATMNT_SHORTNAME, 12},
        {"FAT16, a long-name slot", kFat16, 2, FATMNT_VERSIONED, FATMNT_LONGNAME, 255},
        {"FAT32, short entries only", kFat32, 1, FATMNT_VERSIONED, FATMNT_LONGNAME, 255},
        {"short names asked for", kFat12, 0, FATMNT_VERSIONED | FATMNT_SHORTNAME, FATMNT_SHORTNAME, 12},
        {"no-Win95 gives short names", kFat12, 2, FATMNT_VERSIONED | FATMNT_NOWIN95, FATMNT_SHORTNAME, 12},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        env e;
        image img(r.g);
        // The fixed root is addressed as 0, the FAT32 root by its first cluster.
        const uint32_t root = r.g.fat32 ? img.root_cluster() : 0;
        if (r.root == 1) img.add_file(root, "README  TXT", "hello\n");
        if (r.root == 2) img.add_long_slot(root);
        struct msdosfs_args a = default_args();
        a.flags = r.flags;
        ASSERT_EQ(e.mount_image(img, MNT_RDONLY, a), 0);
        EXPECT_EQ(e.vol()->flags & (FATMNT_SHORTNAME | FATMNT_LONGNAME), r.want);
        EXPECT_EQ(e.mp->mnt_stat.f_namemax, r.namemax);
        ASSERT_EQ(e.unmount(), 0);
    }
}

TEST(MsdosfsMount, UpdateSwitchesAndKeepsTheVolume) {
    env e;
    image img(kFat16);
    ASSERT_EQ(e.mount_image(img, MNT_RDONLY), 0);
    EXPECT_NE(e.vol()->flags & FATMNT_RONLY, 0u);
    EXPECT_EQ(e.vol()->modified, 0u);
    struct msdosfs_volume* before = e.vol();
    struct msdosfs_args a = default_args();
    a.mask = 0600;
    ASSERT_EQ(e.update_fat(a, 0), 0);  // to read-write
    // An update works on the volume in place; open nodes go on pointing to it.
    EXPECT_EQ(e.vol(), before);
    EXPECT_EQ(e.vol()->flags & FATMNT_RONLY, 0u);
    EXPECT_EQ(e.vol()->file_mask, 0600u);
    EXPECT_EQ(e.mp->mnt_flag & MNT_RDONLY, 0);
    // A reload is not supported, even together with read-only.
    EXPECT_EQ(e.update_fat(a, MNT_RDONLY | MNT_RELOAD), EOPNOTSUPP);
    ASSERT_EQ(e.update_fat(a, MNT_RDONLY), 0);  // and back
    EXPECT_NE(e.mp->mnt_flag & MNT_RDONLY, 0);
    ASSERT_EQ(e.unmount(), 0);
    // Switching to read-write and back must leave a volume the checker finds clean.
    EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
}

TEST(MsdosfsMount, UpdateWithoutDevicePathStillSwitchesToReadWrite) {
    // As init updates the root: no device path.  The update answers
    // EINVAL for an export hook to take; the volume is writable already,
    // as the mount is once a hook makes the update succeed.
    env e;
    image img(kFat16);
    ASSERT_EQ(e.mount_image(img, MNT_RDONLY), 0);
    struct msdosfs_args a = default_args();
    a.fspec = nullptr;
    register_t retval = 0;
    EXPECT_EQ(do_sys_mount(curlwp, nullptr, nullptr, "/mnt", MNT_UPDATE, &a, UIO_SYSSPACE, sizeof a, &retval), EINVAL);
    EXPECT_EQ(e.vol()->flags & FATMNT_RONLY, 0u);
    // Written and synced as a writable volume: no "rofs mod".
    e.mp->mnt_flag &= ~MNT_RDONLY;
    ASSERT_EQ(e.create("fatroot.txt", "written after the update"), 0);
    EXPECT_EQ(e.sync(MNT_WAIT), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
}

TEST(MsdosfsMount, BadBootSectorLeavesNothingMounted) {
    env e;
    image img(kFat16);
    img.bytes()[13] = 3;  // SecPerClus not a power of two
    EXPECT_EQ(e.mount_image(img), EINVAL);
    EXPECT_EQ(e.mp, nullptr);
    // The device was closed: a good volume mounts on it at once.
    image good(kFat16);
    EXPECT_EQ(e.mount_image(good), 0);
}

// ---- Statistics and the root.

TEST(MsdosfsVolume, StatisticsAndRootNode) {
    struct row {
        const char* what;
        geometry g;
        uint64_t files;
        uint32_t root_size;  // 0: the root chain's bytes
    };
    const row rows[] = {
        {"FAT16 with 512 root entries", kFat16, 512, 16384},
        {"FAT12", kFat12, 224, 224 * 32},
        {"FAT32 reports no files", kFat32, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        env e;
        image img(r.g);
        const uint32_t root = r.g.fat32 ? img.root_cluster() : 0;
        // Three full clusters in use. On FAT32 the two root clusters come on top, and used()
        // counts them too.
        img.add_file(root, "DATA    BIN", std::string(3 * img.cluster_bytes(), 'x'));
        ASSERT_EQ(e.mount_image(img, MNT_RDONLY), 0);
        struct statvfs sb;
        ASSERT_EQ(e.statvfs(&sb), 0);
        EXPECT_EQ(sb.f_bsize, img.cluster_bytes());
        EXPECT_EQ(sb.f_frsize, img.cluster_bytes());
        EXPECT_EQ(sb.f_blocks, img.clusters());
        EXPECT_EQ(sb.f_bfree, img.clusters() - img.used());
        // No blocks are held back for the superuser, so both counts are the same.
        EXPECT_EQ(sb.f_bavail, sb.f_bfree);
        EXPECT_EQ(sb.f_files, r.files);
        EXPECT_EQ(sb.f_ffree, 0u);

        struct vnode* rvp = e.root();
        ASSERT_NE(rvp, nullptr);
        EXPECT_EQ(rvp->v_type, VDIR);
        EXPECT_NE(rvp->v_vflag & VV_ROOT, 0u);
        const struct denode* dep = VTODE(rvp);
        // The fixed root's size is its entry count times 32, 512 * 32 = 16384; the FAT32 root's is
        // its chain, 2 * 512 = 1024.
        EXPECT_EQ(dep->file_size, r.root_size != 0 ? r.root_size : r.g.root_clusters * img.cluster_bytes());
        EXPECT_EQ(dep->start_cluster, r.g.fat32 ? img.root_cluster() : 0u);
        // The root has no directory entry that could hold dates, so fixed ones are shown.
        EXPECT_EQ(dep->modify_date, kDate1980);
        EXPECT_EQ(dep->create_date, kDate1980);
        EXPECT_EQ(dep->access_date, kDate1980);
        // Directory cluster 0 names the FAT32 root as well.
        struct vnode* again = nullptr;
        ASSERT_EQ(deget(e.vol(), 0, MSDOSFSROOT_OFS, &again), 0);
        EXPECT_EQ(again, rvp);
        // The second reference came unlocked from deget() and is dropped with vrele(); the first
        // came locked and needs vput().
        vrele(again);
        vput(rvp);
        ASSERT_EQ(e.unmount(), 0);
    }
}

// ---- Loading nodes.

TEST(MsdosfsNode, LoadsTheEntry) {
    env e;
    image img(kFat32);
    img.skip_to(0x10005);  // a start cluster with a high word
    const place f = img.add_file(img.root_cluster(), "BIG     DAT", "abc");
    const uint32_t dir = img.add_dir(img.root_cluster(), "SUB        ", 3);
    ASSERT_EQ(e.mount_image(img, MNT_RDONLY), 0);
    struct vnode* vp = e.node(f);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(vp->v_type, VREG);
    EXPECT_EQ(VTODE(vp)->start_cluster, 0x10005u);
    EXPECT_EQ(VTODE(vp)->file_size, 3u);
    // Names are kept in the node as the 11 bytes of the entry, padded and without a dot.
    EXPECT_EQ(memcmp(VTODE(vp)->name, "BIG     DAT", 11), 0);
    EXPECT_EQ(VTODE(vp)->modify_date, kDate2020);
    vput(vp);
    // A directory is keyed by its own first cluster; its stored size is 0.
    vp = e.node(place{dir, 0});
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(vp->v_type, VDIR);
    // Worked out from the chain: 3 clusters of 512 bytes give 1536.
    EXPECT_EQ(VTODE(vp)->file_size, 3 * img.cluster_bytes());
    vput(vp);
    ASSERT_EQ(e.unmount(), 0);
}

TEST(MsdosfsNode, DamagedDirectoryChainRefused) {
    struct row {
        const char* what;
        uint32_t second;  // the value in the directory's first FAT entry
    };
    for (const row& r : {row{"free inside the chain", 0}, row{"value 1", 1}, row{"past max_cluster", 0x0FFFFF00},
                         row{"a loop", 0}}) {
        SCOPED_TRACE(r.what);
        env e;
        image img(kFat32);
        const uint32_t dir = img.add_dir(img.root_cluster(), "SUB        ", 2);
        // The loop needs the second entry changed, not the first, so this row is picked by its
        // name and its value is not used.
        if (strcmp(r.what, "a loop") == 0)
            img.set_fat(dir + 1, dir);
        else
            img.set_fat(dir, r.second);
        // The mount succeeds, as the damage lies in a subdirectory. It shows when that node is
        // loaded and its chain is followed.
        ASSERT_EQ(e.mount_image(img, MNT_RDONLY), 0);
        struct vnode* vp = nullptr;
        EXPECT_EQ(deget(e.vol(), dir, 0, &vp), EIO);
        EXPECT_EQ(vp, nullptr);
        ASSERT_EQ(e.unmount(), 0);
    }
}

// ---- File handles.

TEST(MsdosfsHandles, SameGenerationUntilRemount) {
    env e;
    image img(kFat16);
    const place f = img.add_file(0, "A       TXT", "a");
    const place g = img.add_file(0, "B       TXT", "b");
    ASSERT_EQ(e.mount_image(img), 0);
    struct vnode* vp = e.node(f);
    ASSERT_NE(vp, nullptr);
    struct defid fh1, fh2, fhg;
    // One byte too few: the call fails and puts the needed 16 into len, so the next call can use
    // len as it stands.
    size_t len = sizeof fh1 - 1;
    EXPECT_EQ(msdosfs_vptofh(vp, reinterpret_cast<struct fid*>(&fh1), &len), E2BIG);
    EXPECT_EQ(len, 16u);
    ASSERT_EQ(msdosfs_vptofh(vp, reinterpret_cast<struct fid*>(&fh1), &len), 0);
    ASSERT_EQ(msdosfs_vptofh(vp, reinterpret_cast<struct fid*>(&fh2), &len), 0);
    EXPECT_EQ(fh1.defid_len, 16u);
    EXPECT_EQ(fh1.defid_dirclust, 0u);
    EXPECT_EQ(fh1.defid_dirofs, f.offset);
    EXPECT_EQ(fh1.defid_gen, fh2.defid_gen);
    struct vnode* gvp = e.node(g);
    ASSERT_NE(gvp, nullptr);
    ASSERT_EQ(msdosfs_vptofh(gvp, reinterpret_cast<struct fid*>(&fhg), &len), 0);
    // Two files in one directory get different generations, so a handle names the node and not
    // just the place.
    EXPECT_NE(fhg.defid_gen, fh1.defid_gen);
    vput(gvp);
    vput(vp);

    struct vnode* back = nullptr;
    ASSERT_EQ(msdosfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&fh1), &back), 0);
    EXPECT_EQ(VTODE(back)->key.dk_diroffset, f.offset);
    vput(back);
    struct defid bad = fh1;
    bad.defid_len = 15;
    EXPECT_EQ(msdosfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&bad), &back), EINVAL);
    bad = fh1;
    // A handle with the right place but another generation is stale; a wrong length is refused as
    // malformed before that.
    bad.defid_gen++;
    EXPECT_EQ(msdosfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&bad), &back), ESTALE);
    EXPECT_EQ(back, nullptr);

    ASSERT_EQ(e.unmount(), 0);
    // The RAM disk is unchanged and the file is still in the same place, yet the old handle is
    // stale: generations do not outlive a mount.
    ASSERT_EQ(e.mount_fat(default_args()), 0);
    EXPECT_EQ(msdosfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&fh1), &back), ESTALE);
    EXPECT_EQ(back, nullptr);
    ASSERT_EQ(e.unmount(), 0);
}

// ---- Truncation and extension.

TEST(MsdosfsNode, TruncateTable) {
    // A cut keeps the clusters that the new length reaches into, so 700 bytes keep two. At length
    // 0 the start cluster becomes 0 as well.
    struct row {
        const char* what;
        uint32_t length;  // in bytes, of a 3-cluster file of 512-byte clusters
        uint32_t kept;    // clusters left
    };
    const row rows[] = {
        {"to 1 byte", 1, 1},
        {"to one cluster", 512, 1},
        {"into the second cluster", 700, 2},
        {"to 0", 0, 0},
        {"to its own size", 1536, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        env e;
        image img(kFat16);
        const place f = img.add_file(0, "DATA    BIN", std::string(1536, 'x'));
        const uint32_t start = getushort(img.entry(f)->DIR_FstClusLO);
        ASSERT_EQ(e.mount_image(img), 0);
        const uint32_t free_before = e.free_clusters();
        struct vnode* vp = e.node(f);
        ASSERT_NE(vp, nullptr);
        // Also run with the file's own size, where nothing may change.
        EXPECT_EQ(detrunc(VTODE(vp), r.length, 0, NOCRED), 0);
        EXPECT_EQ(VTODE(vp)->file_size, r.length);
        EXPECT_EQ(VTODE(vp)->start_cluster, r.kept == 0 ? 0u : start);
        EXPECT_EQ(e.free_clusters(), free_before + 3 - r.kept);
        vput(vp);
        ASSERT_EQ(e.unmount(), 0);

        image out = reread(e, kFat16);
        const auto* de = out.entry(f);
        EXPECT_EQ(getulong(de->DIR_FileSize), r.length);
        EXPECT_EQ(getushort(de->DIR_FstClusLO), r.kept == 0 ? 0u : start);
        for (uint32_t i = 0; i < 3; i++) {
            // Kept clusters link on, the last one kept gets the end mark and the others are free.
            // For 700 bytes that is start to start + 1, then the end mark, then 0.
            const uint32_t want = i + 1 < r.kept ? start + i + 1 : i + 1 == r.kept ? out.eoc() : 0;
            EXPECT_EQ(out.get_fat(start + i), want) << "cluster " << i;
        }
        // The rest of the last kept cluster reads as zeros.
        if (r.kept != 0 && r.length % 512 != 0) {
            // For 700 bytes the cut falls at byte 188 of the second cluster: bytes 188 to 511 must
            // be zero, and byte 187 must still be data.
            const uint8_t* last = out.cluster(start + r.kept - 1);
            for (uint32_t b = r.length % 512; b < 512; b++) ASSERT_EQ(last[b], 0) << "byte " << b;
            EXPECT_EQ(last[r.length % 512 - 1], 'x');
        }
        EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
    }
}

TEST(MsdosfsNode, FixedRootNeitherGrowsNorShrinks) {
    env e;
    image img(kFat16);
    ASSERT_EQ(e.mount_image(img), 0);
    struct vnode* rvp = e.root();
    ASSERT_NE(rvp, nullptr);
    // The FAT16 root is a fixed area with no chain, so there is nothing to free or to add to.
    EXPECT_EQ(detrunc(VTODE(rvp), 0, 0, NOCRED), EINVAL);
    EXPECT_EQ(deextend(VTODE(rvp), 20000, NOCRED), EINVAL);
    EXPECT_EQ(VTODE(rvp)->file_size, 16384u);
    EXPECT_NE(ffs_test::console().find("detrunc(): can't truncate root directory, clust 0, offset 536870911"),
              std::string::npos);
    vput(rvp);
    ASSERT_EQ(e.unmount(), 0);
}

TEST(MsdosfsNode, ExtendZeroesTheNewBytes) {
    env e;
    image img(kFat12);  // 4 KiB clusters
    const place f = img.add_file(0, "EMPTY   BIN", "");
    // Old bytes where the new clusters will come from.
    for (uint32_t c = 2; c < 8; c++) memset(img.cluster(c), 0xAA, img.cluster_bytes());
    ASSERT_EQ(e.mount_image(img), 0);
    const uint32_t free_before = e.free_clusters();
    struct vnode* vp = e.node(f);
    ASSERT_NE(vp, nullptr);
    // 10001 bytes need three clusters of 4096.
    ASSERT_EQ(deextend(VTODE(vp), 10001, NOCRED), 0);
    EXPECT_EQ(VTODE(vp)->file_size, 10001u);
    EXPECT_EQ(e.free_clusters(), free_before - 3);
    const uint32_t start = VTODE(vp)->start_cluster;
    EXPECT_NE(start, 0u);
    vput(vp);
    ASSERT_EQ(e.unmount(), 0);

    image out = reread(e, kFat12);
    const auto* de = out.entry(f);
    EXPECT_EQ(getulong(de->DIR_FileSize), 10001u);
    uint32_t cn = start;
    for (uint32_t i = 0; i < 3; i++) {
        // Checked before the cluster is looked at, because a value below 2 or an end mark would
        // point outside the data area.
        ASSERT_TRUE(cn >= 2 && cn < 0xFF0) << "cluster " << cn;
        const uint8_t* p = out.cluster(cn);
        // The last cluster is checked up to the file's end, 1809 bytes in.
        const uint32_t n = i < 2 ? 4096 : 10001 - 8192;
        for (uint32_t b = 0; b < n; b++) ASSERT_EQ(p[b], 0) << "file byte " << i * 4096 + b;
        cn = out.get_fat(cn);
    }
    EXPECT_EQ(cn, out.eoc());
    EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
}

TEST(MsdosfsNode, ExtendRefusedWithoutRoom) {
    env e;
    image img(kFat12);
    const place f = img.add_file(0, "A       BIN", "a");
    const uint32_t dir = img.add_dir(0, "D          ");
    ASSERT_EQ(e.mount_image(img), 0);
    const uint32_t free_before = e.free_clusters();
    struct vnode* vp = e.node(f);
    ASSERT_NE(vp, nullptr);
    // This size needs free_before + 2 clusters. The file holds one already, so it asks for one
    // more than are free.
    const uint64_t too_far = static_cast<uint64_t>(free_before + 1) * img.cluster_bytes() + 1;
    EXPECT_EQ(deextend(VTODE(vp), static_cast<uint32_t>(too_far), NOCRED), ENOSPC);
    EXPECT_EQ(VTODE(vp)->file_size, 1u);
    // Through a truncation to a larger size, as setattr asks: the vnode
    // keeps its size too.
    EXPECT_EQ(detrunc(VTODE(vp), static_cast<uint32_t>(too_far), 0, NOCRED), ENOSPC);
    EXPECT_EQ(VTODE(vp)->file_size, 1u);
    // The vnode's own size has to go back as well, or readers would see a length with no clusters
    // behind it.
    EXPECT_EQ(vp->v_size, 1);
    // What was allocated on the way to the failure must have been given back.
    EXPECT_EQ(e.free_clusters(), free_before);
    vput(vp);
    vp = e.node(place{dir, 0});
    ASSERT_NE(vp, nullptr);
    // deextend() works on regular files; for a directory it is refused even when there is room.
    EXPECT_EQ(deextend(VTODE(vp), 3 * img.cluster_bytes(), NOCRED), EISDIR);
    vput(vp);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
}

}  // namespace

namespace {

// ---- Times and writing the entry back.

TEST(MsdosfsNode, TimesAndWriteBack) {
    struct row {
        const char* what;
        uint32_t mntflags;
        bool access_and_create;  // written besides the modification time
    };
    for (const row& r : {row{"long-name extensions", FATMNT_VERSIONED, true},
                         row{"no-Win95 keeps access and creation", FATMNT_VERSIONED | FATMNT_NOWIN95, false}}) {
        SCOPED_TRACE(r.what);
        env e;
        image img(kFat32);
        // A start cluster above 65535 shows whether both halves of the field survive the
        // write-back.
        img.skip_to(0x12345);
        const place f = img.add_file(img.root_cluster(), "T       TXT", "t");
        // A byte no field covers survives the write-back.
        const_cast<struct direntry*>(img.entry(f))->DIR_NTRes = 0x18;
        struct msdosfs_args a = default_args();
        a.flags = r.mntflags;
        a.gmtoff = 3600;
        ASSERT_EQ(e.mount_image(img, 0, a), 0);
        struct vnode* vp = e.node(f);
        ASSERT_NE(vp, nullptr);
        struct denode* dep = VTODE(vp);
        // Marks all three times as due; msdosfs_update() turns the marks into dates and clears
        // them.
        dep->flags |= DN_UPDATE | DN_ACCESS | DN_CREATE;
        // Cleared here so that the bit found on the disk later was set by the update of the
        // modification time.
        dep->attributes &= static_cast<uint8_t>(~ATTR_ARCHIVE);
        // 2021-06-15 11:30:10 UTC, 12:30:10 local.
        const struct timespec when = {1623756610, 0};
        ASSERT_EQ(msdosfs_update(vp, &when, &when, UPDATE_WAIT), 0);
        EXPECT_EQ(dep->flags & (DN_UPDATE | DN_ACCESS | DN_CREATE | DN_MODIFIED), 0u);
        vput(vp);
        ASSERT_EQ(e.unmount(), 0);

        image out = reread(e, kFat32);
        const struct direntry* de = out.entry(f);
        const uint16_t date = (41 << DD_YEAR_SHIFT) | (6 << DD_MONTH_SHIFT) | 15;
        EXPECT_EQ(getushort(de->DIR_WrtDate), date);
        // The offset of one hour makes 11:30:10 into 12:30:10, and 10 seconds are stored as 5
        // steps of two.
        EXPECT_EQ(getushort(de->DIR_WrtTime), (12 << 11) | (30 << DT_MINUTES_SHIFT) | 5);
        EXPECT_NE(de->DIR_Attr & ATTR_ARCHIVE, 0);
        // Without the Win95 extensions the access and creation fields are left alone and keep the
        // date the image gave them.
        EXPECT_EQ(getushort(de->DIR_LstAccDate), r.access_and_create ? date : kDate2020);
        // No creation time is given: the clock's.
        struct timespec now;
        vfs_timestamp(&now);
        uint16_t now_date = 0;
        // Null is passed for the parts that are not wanted; the date alone is compared.
        unix2dostime(&now, 3600, &now_date, nullptr, nullptr);
        EXPECT_EQ(getushort(de->DIR_CrtDate), r.access_and_create ? now_date : kDate2020);
        EXPECT_EQ(getushort(de->DIR_FstClusHI), 0x0001u);
        EXPECT_EQ(getushort(de->DIR_FstClusLO), 0x2345u);
        EXPECT_EQ(getulong(de->DIR_FileSize), 1u);
        EXPECT_EQ(de->DIR_NTRes, 0x18);
        EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
    }
}

TEST(MsdosfsNode, ReadOnlyMountWritesNothingBack) {
    env e;
    image img(kFat16);
    const place f = img.add_file(0, "T       TXT", "t");
    ASSERT_EQ(e.mount_image(img, MNT_RDONLY), 0);
    struct vnode* vp = e.node(f);
    ASSERT_NE(vp, nullptr);
    // The node is changed and marked as if written to. The update answers 0 but must leave the
    // entry on the disk alone.
    VTODE(vp)->flags |= DN_UPDATE | DN_MODIFIED;
    VTODE(vp)->file_size = 0;
    EXPECT_EQ(msdosfs_update(vp, nullptr, nullptr, UPDATE_WAIT), 0);
    vput(vp);
    ASSERT_EQ(e.unmount(), 0);
    image out = reread(e, kFat16);
    EXPECT_EQ(getulong(out.entry(f)->DIR_FileSize), 1u);
    EXPECT_EQ(getushort(out.entry(f)->DIR_WrtDate), kDate2020);
}

// ---- The last release of a removed node.

TEST(MsdosfsNode, RemovedNodeFreedAtLastRelease) {
    env e;
    image img(kFat16);
    // 1500 bytes take three clusters, the count that comes back at the end.
    const place f = img.add_file(0, "GONE    BIN", std::string(1500, 'g'));
    ASSERT_EQ(e.mount_image(img), 0);
    const uint32_t free_before = e.free_clusters();
    struct vnode* vp = e.node(f);
    ASSERT_NE(vp, nullptr);
    struct defid fh;
    size_t len = sizeof fh;
    ASSERT_EQ(msdosfs_vptofh(vp, reinterpret_cast<struct fid*>(&fh), &len), 0);
    // What the directory layer does when it removes the entry.
    VTODE(vp)->refcount = 0;
    struct buf* bp = nullptr;
    struct direntry* ep = nullptr;
    ASSERT_EQ(readep(e.vol(), f.dirclust, f.offset, &bp, &ep), 0);
    // The first name byte marks the slot as deleted on the disk, while the node in memory lives
    // on.
    ep->DIR_Name[0] = SLOT_DELETED;
    // bwrite() also releases the buffer, so no separate release follows.
    ASSERT_EQ(bwrite(bp), 0);
    EXPECT_EQ(e.free_clusters(), free_before);  // kept while in use
    // Dropping the last reference to a node with refcount 0 frees its clusters.
    vput(vp);
    EXPECT_EQ(e.free_clusters(), free_before + 3);
    struct vnode* back = nullptr;
    EXPECT_EQ(msdosfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&fh), &back), ESTALE);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
}

// ---- Through the file operations.

TEST(MsdosfsNode, OneByteAtTenThousandWithFourKilobyteClusters) {
    env e;
    image img(kFat12);
    img.add_file(0, "SPARSE  BIN", "");
    for (uint32_t c = 2; c < 10; c++) memset(img.cluster(c), 0xAA, img.cluster_bytes());
    ASSERT_EQ(e.mount_image(img), 0);
    const uint32_t free_before = e.free_clusters();
    // The write starts far past the end of an empty file, so the gap of 10000 bytes gets clusters
    // too and must read as zeros, not as the 0xAA put there before.
    ASSERT_EQ(e.write("sparse.bin", 10000, "Z"), 0);
    std::string got;
    ASSERT_EQ(e.read("sparse.bin", &got), 0);
    ASSERT_EQ(got.size(), 10001u);
    EXPECT_EQ(got, std::string(10000, '\0') + "Z");
    EXPECT_EQ(e.free_clusters(), free_before - 3);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
    // Mounted without loading an image, so the second read shows what really reached the disk.
    ASSERT_EQ(e.mount_fat(default_args()), 0);
    ASSERT_EQ(e.read("sparse.bin", &got), 0);
    EXPECT_EQ(got, std::string(10000, '\0') + "Z");
    ASSERT_EQ(e.unmount(), 0);
}

TEST(MsdosfsVolume, WaitingSyncPutsChangedNodesOnTheDisk) {
    env e;
    image img(kFat16);
    const place f = img.add_file(0, "GROW    TXT", "abc");
    ASSERT_EQ(e.mount_image(img), 0);
    ASSERT_EQ(e.write("grow.txt", 3, std::string(2000, 'd')), 0);
    ASSERT_EQ(e.sync(MNT_WAIT), 0);
    // The disk as it is now, the volume still mounted.
    image now = reread(e, kFat16);
    // 3 bytes were there and 2000 are added; 2003 bytes take four clusters.
    EXPECT_EQ(getulong(now.entry(f)->DIR_FileSize), 2003u);
    const uint32_t start = getushort(now.entry(f)->DIR_FstClusLO);
    uint32_t n = 0;
    // The count is bounded, so a chain that loops fails the test instead of hanging it.
    for (uint32_t cn = start; cn >= 2 && cn < 0xFFF0 && n < 10; cn = now.get_fat(cn)) n++;
    EXPECT_EQ(n, 4u);
    // The disk must be consistent after the sync alone, before the unmount writes anything more.
    EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
    ASSERT_EQ(e.unmount(), 0);
}

TEST(MsdosfsNode, OpenFileRemovedKeepsItsDataAndItsSlotMakesANewNode) {
    env e;
    image img(kFat16);
    img.add_file(0, "OLD     TXT", std::string(1200, 'o'));
    ASSERT_EQ(e.mount_image(img), 0);
    const uint32_t free_before = e.free_clusters();
    struct vnode* vp = nullptr;
    // This reference keeps the file in use across the unlink.
    ASSERT_EQ(e.lookup("old.txt", &vp), 0);
    const struct denode_key old_key = VTODE(vp)->key;
    ASSERT_EQ(do_sys_unlink("/mnt/old.txt", UIO_SYSSPACE), 0);
    EXPECT_EQ(VTODE(vp)->refcount, 0);
    // A nonzero generation in the key sets the removed node apart, so that a new file in the same
    // slot does not find it.
    EXPECT_NE(VTODE(vp)->key.dk_dirgen, 0u);
    EXPECT_EQ(e.free_clusters(), free_before);
    char buf[1200];
    size_t resid = 0;
    ASSERT_EQ(vn_rdwr(UIO_READ, vp, buf, sizeof buf, 0, UIO_SYSSPACE, 0, curlwp->l_cred, &resid, curlwp), 0);
    // resid is what was not read, so a short read fails the comparison.
    EXPECT_EQ(std::string(buf, sizeof buf - resid), std::string(1200, 'o'));
    // A new file in the freed slot is another node.
    ASSERT_EQ(e.create("new.txt", "n"), 0);
    struct vnode* nvp = nullptr;
    ASSERT_EQ(e.lookup("new.txt", &nvp), 0);
    EXPECT_NE(nvp, vp);
    EXPECT_EQ(VTODE(nvp)->key.dk_diroffset, old_key.dk_diroffset);
    vrele(nvp);
    vrele(vp);  // the last close frees the clusters
    // The old file gives back three clusters, and the new one-byte file has taken one.
    EXPECT_EQ(e.free_clusters(), free_before + 3 - 1);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
}

TEST(MsdosfsHandles, RenamedFileLeavesItsSlotToOthers) {
    // Short names only: a new entry takes the first free slot.
    struct row {
        const char* what;
        bool file_first;  // the file moves out before the directory is renamed
    };
    // In the first row the file moves after the directory's rename, so its slot is left free. In
    // the second it moves first, and the directory's new entry lands in the slot that the file's
    // handle names.
    for (const row& r : {row{"the slot stays free", false}, row{"the renamed directory's entry takes the slot", true}}) {
        SCOPED_TRACE(r.what);
        env e;
        image img(kFat16);
        img.add_file(0, "A       TXT", "a");
        const uint32_t dir = img.add_dir(0, "D          ");
        ASSERT_EQ(e.mount_image(img), 0);
        struct defid file_fh, dir_fh;
        size_t len = sizeof file_fh;
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup("a.txt", &vp), 0);
        ASSERT_EQ(msdosfs_vptofh(vp, reinterpret_cast<struct fid*>(&file_fh), &len), 0);
        vrele(vp);
        ASSERT_EQ(e.lookup("d", &vp), 0);
        ASSERT_EQ(msdosfs_vptofh(vp, reinterpret_cast<struct fid*>(&dir_fh), &len), 0);
        EXPECT_EQ(dir_fh.defid_dirclust, dir);
        vrele(vp);
        if (r.file_first) {
            ASSERT_EQ(do_sys_rename("/mnt/a.txt", "/mnt/d/a.txt", UIO_SYSSPACE, 0), 0);
        }
        ASSERT_EQ(do_sys_rename("/mnt/d", "/mnt/e", UIO_SYSSPACE, 0), 0);
        if (!r.file_first) {
            ASSERT_EQ(do_sys_rename("/mnt/a.txt", "/mnt/e/a.txt", UIO_SYSSPACE, 0), 0);
        }
        struct vnode* back = nullptr;
        // A file's handle holds the place of its entry, so a move makes it stale, whatever is in
        // that place now.
        EXPECT_EQ(msdosfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&file_fh), &back), ESTALE);
        EXPECT_EQ(back, nullptr);
        // Runs when the expectation above fails; a node left locked and referenced would get in
        // the way of the unmount.
        if (back != nullptr) vput(back);
        // A directory is keyed by its own first cluster: renaming keeps it.
        ASSERT_EQ(msdosfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&dir_fh), &back), 0);
        EXPECT_EQ(back->v_type, VDIR);
        vput(back);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
    }
}

TEST(MsdosfsHandles, HandleOfARemovedFileNeverReachesTheFileInItsSlot) {
    env e;
    image img(kFat16);
    img.add_file(0, "OLD     TXT", "old");
    ASSERT_EQ(e.mount_image(img), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("old.txt", &vp), 0);
    struct defid old_fh, new_fh;
    size_t len = sizeof old_fh;
    ASSERT_EQ(msdosfs_vptofh(vp, reinterpret_cast<struct fid*>(&old_fh), &len), 0);
    ASSERT_EQ(do_sys_unlink("/mnt/old.txt", UIO_SYSSPACE), 0);
    ASSERT_EQ(e.create("new.txt", "new"), 0);
    struct vnode* nvp = nullptr;
    ASSERT_EQ(e.lookup("new.txt", &nvp), 0);
    // Asserted, because the rest proves something just when the new file really sits in the old
    // one's slot.
    ASSERT_EQ(VTODE(nvp)->key.dk_diroffset, old_fh.defid_dirofs);  // the same slot
    ASSERT_EQ(msdosfs_vptofh(nvp, reinterpret_cast<struct fid*>(&new_fh), &len), 0);
    struct vnode* back = nullptr;
    // Place and directory cluster match the new file; the generation is what tells the two apart.
    EXPECT_EQ(msdosfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&old_fh), &back), ESTALE);
    EXPECT_EQ(back, nullptr);
    vrele(vp);  // the old file's last close leaves the new file's handle working
    ASSERT_EQ(msdosfs_fhtovp(e.mp, reinterpret_cast<struct fid*>(&new_fh), &back), 0);
    // The handle leads to the very vnode already in use, not to a second node for the same file.
    EXPECT_EQ(back, nvp);
    vput(back);
    vrele(nvp);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.fsck(), 0) << e.fsck_output;
}

}  // namespace
