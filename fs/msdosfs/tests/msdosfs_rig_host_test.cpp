// Every built FAT image, mounted through the real mount call, walks as
// the tree its manifest gives (names long and short, sizes, every file's
// SHA-256) and as mdir lists it; a read-only mount leaves the disk as it
// was.  What the kernel writes (long names, a file over many clusters, a
// directory, a removal) passes fsck.fat -n and reads back through the
// mtools byte for byte.  The attribute bits mattrib sets are the mode and
// archived flag getattr gives, and what chmod, chflags and utimes do
// through the kernel is what mattrib lists afterwards; the geometry and
// free space minfo and mdir give are the volume and statvfs the mount
// reports.
#include <gtest/gtest.h>

#include <ctype.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "fs/msdosfs/tests/msdosfs_host_env.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/time.h"
#include "sys/vnode.h"

namespace {

const char* const kImages[] = {"fat12-512", "fat12-4k", "fat16-512", "fat16-4k-1fat", "fat32-512", "fat32-4k", "fat32-unmirrored",
                               "gemdos"};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// mdir -/ -b: "::/PATH" a line, directories ending in "/"; the paths as
// the listing gives them ("/PATH", a directory without its "/"), upper
// case (mdir shows a short name in the case its bits record, which the
// kernel does not read).
std::set<std::string> mdir_paths(const std::string& text) {
    std::set<std::string> paths;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("::/", 0) != 0) continue;
        std::string p = line.substr(2);
        if (p.size() > 1 && p.back() == '/') p.pop_back();
        paths.insert(upper(p));
    }
    return paths;
}

std::set<std::string> walk_paths(const std::vector<fsimg_test::row>& rows) {
    std::set<std::string> paths;
    for (const fsimg_test::row& r : rows)
        if (r.path != "/") paths.insert(upper(r.path));
    return paths;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The kernel's SF_ARCHIVED: its sys/stat.h cannot sit beside the host's.
constexpr uint32_t kArchived = 0x00010000;

// mattrib: "  A  SHR     ::/PATH" a line; upper-case path -> its letters
// sorted ("AHRS").
std::map<std::string, std::string> mattrib_letters(const std::string& text) {
    std::map<std::string, std::string> files;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("::/");
        if (at == std::string::npos) continue;
        std::string letters;
        for (size_t i = 0; i < at; i++)
            if (line[i] != ' ') letters += line[i];
        std::sort(letters.begin(), letters.end());
        files[upper(line.substr(at + 2))] = letters;
    }
    return files;
}

// minfo's "key: value" and "key=value" lines.
std::map<std::string, std::string> minfo_fields(const std::string& text) {
    std::map<std::string, std::string> f;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(": "), eq = line.find('=');
        const size_t at = colon != std::string::npos && (eq == std::string::npos || colon < eq) ? colon : eq;
        if (at == std::string::npos) continue;
        std::string v = line.substr(at + (at == colon ? 2 : 1));
        if (!v.empty() && v[0] == '"') v = v.substr(1, v.find('"', 1) - 1);
        f[line.substr(0, at)] = v;
    }
    return f;
}

// The number key holds, or -1 (a field minfo did not print).
long long number(const std::map<std::string, std::string>& f, const std::string& key) {
    const auto it = f.find(key);
    if (it == f.end() || it->second.empty() || !isdigit(static_cast<unsigned char>(it->second[0]))) return -1;
    return std::stoll(it->second);
}

// mdir's "N NNN NNN bytes free" line, the digits joined; -1 when absent.
long long mdir_bytes_free(const std::string& text) {
    const size_t end = text.find(" bytes free");
    if (end == std::string::npos) return -1;
    size_t start = text.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string digits;
    for (size_t i = start; i < end; i++)
        if (isdigit(static_cast<unsigned char>(text[i]))) digits += text[i];
    return digits.empty() ? -1 : std::stoll(digits);
}

class MsdosfsImages : public ::testing::TestWithParam<const char*> {
protected:
    msdosfs_test::env e;
    bool gemdos = std::string(GetParam()) == "gemdos";

    void SetUp() override {
        ASSERT_EQ(e.load_image(GetParam()), 0) << GetParam() << " was not built";
        // The Atari variant is named at mount; its boot sector has no 0x55AA.
        if (gemdos) e.args.flags |= FATMNT_GEMDOSFS;
    }
};

TEST_P(MsdosfsImages, ReadOnlyMountWalksAsTheManifestAndAsMdirLists) {
    const std::vector<uint8_t> before = e.disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    std::vector<fsimg_test::row> got;
    ASSERT_EQ(e.walk(&got), 0) << ffs_test::console();
    const std::vector<fsimg_test::row> want = fsimg_test::read_listing(msdosfs_test::tree(GetParam()));
    ASSERT_GT(want.size(), 50u);
    EXPECT_EQ(fsimg_test::listing_diff(want, got), "");
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_TRUE(e.disk() == before) << "a read-only mount changed the disk";
    ASSERT_EQ(e.mtools("mdir -/ -b", "::"), 0) << e.tool_output;
    EXPECT_EQ(walk_paths(got), mdir_paths(e.tool_output));
}

TEST_P(MsdosfsImages, WhatTheKernelWritesPassesTheCheckerAndReadsBackThroughTheMtools) {
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    // Room first: the floppy-sized volume is nearly full.
    ASSERT_EQ(do_sys_unlink("/mnt/big/file1m", UIO_SYSSPACE), 0);
    struct made {
        std::string path;
        std::string data;
    };
    // A GEMDOS mount makes short names alone.
    const std::string dir = gemdos ? "NEWDIR" : "New Directory";
    const std::vector<made> files = {
        {dir + (gemdos ? "/BIGFILE.DAT" : "/A Long Mixed-Case Name.data"), pattern(200000, 7)},
        {dir + "/SHORT.TXT", "short\n"},
        {gemdos ? "dos/made.txt" : "lower/made.txt", "made\n"},
        {gemdos ? "many/entry099.txt" : "many/entry-number-99.txt", "99\n"},
    };
    ASSERT_EQ(do_sys_mkdir(("/mnt/" + dir).c_str(), 0755, UIO_SYSSPACE), 0);
    for (const made& m : files) ASSERT_EQ(e.create(m.path, m.data), 0) << m.path;
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.fsck("-n"), 0) << e.tool_output;
    for (const made& m : files) {
        ASSERT_EQ(e.mtools("mtype", fsimg_test::quoted("::/" + m.path)), 0) << e.tool_output;
        EXPECT_TRUE(e.tool_output == m.data) << m.path << ": " << e.tool_output.size() << " bytes";
    }
    ASSERT_EQ(e.mtools("mdir -/ -b", "::/big"), 0) << e.tool_output;
    EXPECT_EQ(mdir_paths(e.tool_output).count("/BIG/FILE1M"), 0u) << e.tool_output;
}

// Hidden and system have no place in a mode: they must survive the
// kernel's rewrite of the attribute byte, and change nothing getattr gives.
TEST_P(MsdosfsImages, AttributesMattribSetsAreWhatGetattrGivesAndKernelChangesShowInMattrib) {
    enum class change { mode_rw, mode_ro, times, archived };
    struct attr_case {
        const char* path;
        const char* mattrib;  // set through the mtools before the mount
        const char* before;   // what mattrib then lists
        change kernel;        // done through the kernel
        const char* after;    // what mattrib lists after the unmount
    };
    const attr_case cases[] = {
        {"DOS/README.TXT", "+r -a", "R", change::mode_rw, ""},
        {"DOS/EMPTY.DAT", "+h +s +a", "AHS", change::mode_ro, "AHRS"},
        {"DOS/SECTOR.BIN", "-a", "", change::times, "A"},
        {"DOS/CLUSTER.BIN", "+r +h +s +a", "AHRS", change::archived, "HRS"},
    };
    std::string all;
    for (const attr_case& c : cases) {
        ASSERT_EQ(e.tool(std::string("MTOOLS_SKIP_CHECK=1 mattrib -i {} ") + c.mattrib + " ::/" + c.path, true), 0)
            << e.tool_output;
        all += " ::/" + std::string(c.path);
    }
    // getattr against mattrib's listing of the disk as it stands.
    auto agree = [&](const char* stage, const char* attr_case::*want) {
        ASSERT_EQ(e.mtools("mattrib", all), 0) << e.tool_output;
        const std::map<std::string, std::string> listed = mattrib_letters(e.tool_output);
        ASSERT_EQ(e.mount(), 0) << ffs_test::console();
        for (const attr_case& c : cases) {
            const std::string key = "/" + upper(c.path);
            ASSERT_EQ(listed.count(key), 1u) << stage << " " << c.path << ": " << e.tool_output;
            const std::string& letters = listed.at(key);
            EXPECT_EQ(letters, c.*want) << stage << " " << c.path;
            struct vattr va;
            ASSERT_EQ(e.attrs(c.path, &va), 0) << c.path;
            const bool ro = letters.find('R') != std::string::npos;
            const bool archived = letters.find('A') == std::string::npos;
            EXPECT_EQ(va.va_mode & 0777, ro ? 0555u : 0755u) << stage << " " << c.path << " " << letters;
            EXPECT_EQ((va.va_flags & kArchived) != 0, archived) << stage << " " << c.path << " " << letters;
        }
    };
    agree("before", &attr_case::before);
    if (HasFatalFailure()) return;
    for (const attr_case& c : cases) {
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup(c.path, &vp), 0) << c.path;
        int error = 0;
        switch (c.kernel) {
            case change::mode_rw: error = change_mode(vp, 0644, curlwp); break;
            case change::mode_ro: error = change_mode(vp, 0444, curlwp); break;
            case change::times: {
                const struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
                error = do_sys_utimes(curlwp, vp, nullptr, 0, tv, UIO_SYSSPACE);
                break;
            }
            case change::archived:
                error = change_flags(vp, kArchived, curlwp);
                VOP_UNLOCK(vp);
                break;
        }
        vrele(vp);
        EXPECT_EQ(error, 0) << c.path;
    }
    ASSERT_EQ(e.unmount(), 0);
    agree("after", &attr_case::after);
    if (HasFatalFailure()) return;
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.fsck("-n"), 0) << e.tool_output;
}

// The FAT type follows the cluster count alone; minfo's type label, when
// the boot sector has one, must say the same.
TEST_P(MsdosfsImages, VolumeAndStatvfsAreTheGeometryMinfoAndFreeSpaceMdirGive) {
    ASSERT_EQ(e.mtools("minfo", "::"), 0) << e.tool_output;
    const std::map<std::string, std::string> f = minfo_fields(e.tool_output);
    const long long sector = number(f, "sector size"), per_cluster = number(f, "cluster size");
    const long long reserved = number(f, "reserved (boot) sectors"), fats = number(f, "fats");
    const long long root_slots = number(f, "max available root directory slots");
    long long total = number(f, "small size"), fat_len = number(f, "sectors per fat");
    if (total == 0) total = number(f, "big size");
    if (fat_len == 0) fat_len = number(f, "Big fatlen");
    for (long long v : {sector, per_cluster, reserved, fats, total, fat_len}) ASSERT_GT(v, 0) << e.tool_output;
    ASSERT_GE(root_slots, 0) << e.tool_output;
    const long long root_sectors = (root_slots * 32 + sector - 1) / sector;
    const long long clusters = (total - reserved - fats * fat_len - root_sectors) / per_cluster;
    const unsigned bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    const auto label = f.find("disk type");
    if (label != f.end()) {
        EXPECT_EQ(label->second.substr(0, 5), "FAT" + std::to_string(bits)) << e.tool_output;
    }
    const long long fsinfo_free = bits == 32 ? number(f, "free clusters") : -1;
    if (bits == 32) {
        ASSERT_GE(fsinfo_free, 0) << e.tool_output;
    }
    ASSERT_EQ(e.mtools("mdir", "::"), 0) << e.tool_output;
    const long long free_bytes = mdir_bytes_free(e.tool_output);
    ASSERT_GE(free_bytes, 0) << e.tool_output;

    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    const struct msdosfs_volume* vol = e.vol();
    ASSERT_NE(vol, nullptr);
    // In bytes: a GEMDOS mount counts in 512-byte sectors, not its logical ones.
    const long long ksector = vol->bpb_bytes_per_sec;
    EXPECT_EQ(ksector * vol->bpb_rsvd_sectors, sector * reserved);
    EXPECT_EQ(vol->fat_count, fats);
    EXPECT_EQ(ksector * vol->fat_sectors, sector * fat_len);
    EXPECT_EQ(vol->bpb_root_entries, root_slots);
    EXPECT_EQ(ksector * vol->total_sectors, sector * total);
    EXPECT_EQ(vol->cluster_bytes, sector * per_cluster);
    EXPECT_EQ(vol->cluster_count, clusters);
    EXPECT_EQ(vol->fat_mask, bits == 12 ? 0xFFFu : bits == 16 ? 0xFFFFu : 0x0FFFFFFFu);
    struct statvfs sb;
    ASSERT_EQ(e.statvfs(&sb), 0);
    EXPECT_EQ(sb.f_bsize, static_cast<unsigned long>(sector * per_cluster));
    EXPECT_EQ(sb.f_frsize, static_cast<unsigned long>(sector * per_cluster));
    EXPECT_EQ(sb.f_blocks, static_cast<fsblkcnt_t>(clusters));
    EXPECT_EQ(static_cast<long long>(sb.f_bfree * sb.f_frsize), free_bytes);
    if (bits == 32) {
        EXPECT_EQ(static_cast<long long>(sb.f_bfree), fsinfo_free);
    }
    ASSERT_EQ(e.unmount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Built, MsdosfsImages, ::testing::ValuesIn(kImages), [](const auto& info) {
    std::string s = info.param;
    for (char& c : s)
        if (c == '-') c = '_';
    return s;
});

}  // namespace
