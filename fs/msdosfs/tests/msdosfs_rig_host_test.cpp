// Every built FAT image, mounted through the real mount call, walks as
// the tree its manifest gives (names long and short, sizes, every file's
// SHA-256) and as mdir lists it; a read-only mount leaves the disk as it
// was.  What the kernel writes (long names, a file over many clusters, a
// directory, a removal) passes fsck.fat -n and reads back through the
// mtools byte for byte.
#include <gtest/gtest.h>

#include <ctype.h>

#include <set>
#include <sstream>

#include "fs/msdosfs/tests/msdosfs_host_env.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs2.h"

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

INSTANTIATE_TEST_SUITE_P(Built, MsdosfsImages, ::testing::ValuesIn(kImages), [](const auto& info) {
    std::string s = info.param;
    for (char& c : s)
        if (c == '-') c = '_';
    return s;
});

}  // namespace
