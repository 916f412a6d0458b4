// Every built Amiga image, mounted read-only through the real mount call,
// walks as the tree its manifest gives (names, kinds, sizes, every file's
// SHA-256, every soft link's target), holds the files unadf lists with
// the sizes it gives and the tree tools/adf/adfcheck.py reads, and the
// mount leaves the disk as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>

#include "fs/adosfs/tests/adosfs_host_env.h"
#include "sys/errno.h"
#include "sys/mount.h"

namespace {

// unadf -l -r: "SIZE DATE TIME PATH" for files, "DATE TIME PATH/" for
// directories (soft links are listed with neither); path -> size.
std::map<std::string, std::string> unadf_files(const std::string& text) {
    std::map<std::string, std::string> files;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string size, date, time;
        if (!(f >> size >> date >> time) || date.find('/') == std::string::npos) continue;
        std::string path;
        std::getline(f >> std::ws, path);
        // A directory's line has no size; its date shifted into "size".
        if (size.find('/') == std::string::npos) files["/" + path] = size;
    }
    return files;
}

class AdosfsImages : public ::testing::TestWithParam<const char*> {};

TEST_P(AdosfsImages, ReadOnlyMountWalksAsTheManifestAndAsUnadfLists) {
    adosfs_test::env e;
    const std::string name = GetParam();
    ASSERT_EQ(e.load_image(name), 0) << name << " was not built";
    const std::vector<uint8_t> before = e.disk();
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    std::vector<fsimg_test::row> got;
    ASSERT_EQ(e.walk(&got), 0) << ffs_test::console();
    const std::vector<fsimg_test::row> want = fsimg_test::read_listing(adosfs_test::tree(name));
    ASSERT_GT(want.size(), 90u);
    EXPECT_EQ(fsimg_test::listing_diff(want, got), "");
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_TRUE(e.disk() == before) << "a read-only mount changed the disk";

    ASSERT_EQ(e.unadf("-l -r"), 0) << e.tool_output;
    const std::map<std::string, std::string> peer = unadf_files(e.tool_output);
    std::map<std::string, std::string> mine;
    for (const fsimg_test::row& r : got)
        if (r.type == "f") mine[r.path] = r.size;
    std::string differ;
    // unadf lists neither hard nor soft links; the manifest's hard links
    // are the names ending in ".lnk".
    for (const auto& [path, size] : mine)
        if (path.ends_with(".lnk") ? peer.count(path) != 0 : peer.count(path) == 0 || peer.at(path) != size) differ += "kernel " + path + " " + size + "\n";
    for (const auto& [path, size] : peer)
        if (mine.count(path) == 0 || mine.at(path) != size) differ += "unadf " + path + " " + size + "\n";
    EXPECT_EQ(differ, "");

    // The checker's own reading of the volume: clean, and the same tree.
    const std::string listing = testing::TempDir() + "adfcheck-" + name + ".tree";
    EXPECT_EQ(e.adfcheck("--tree " + fsimg_test::quoted(listing)), 0) << e.tool_output;
    EXPECT_EQ(fsimg_test::listing_diff(fsimg_test::read_listing(listing), got), "");
    unlink(listing.c_str());
}

INSTANTIATE_TEST_SUITE_P(Built, AdosfsImages, ::testing::Values("ofs", "ffs", "intl", "ffs-big"),
                         [](const auto& info) {
                             std::string s = info.param;
                             for (char& c : s)
                                 if (c == '-') c = '_';
                             return s;
                         });

TEST(AdosfsMount, ReadWriteMountIsRefusedAndTheDiskKept) {
    adosfs_test::env e;
    ASSERT_EQ(e.load_image("ffs"), 0);
    const std::vector<uint8_t> before = e.disk();
    EXPECT_EQ(e.mount_as_given(0), EROFS);
    EXPECT_TRUE(e.disk() == before);
}

}  // namespace
