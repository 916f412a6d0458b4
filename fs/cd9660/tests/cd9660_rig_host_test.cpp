// Every built ISO 9660 image, mounted read-only through the real mount
// call, walks as the tree its manifest gives (Rock Ridge or Joliet names,
// kinds, sizes, every file's SHA-256, every link's target, the ten-level
// directory through its relocation; 512 and 1024-byte logical blocks
// made by tools/iso/isofix.py), holds the paths isoinfo lists and
// the files, sizes and link targets pycdlib reads, and the names and
// sizes libcdio's iso-info gives;
// the mount leaves the disk as it was.  A two-session image shows its
// last session when the label names it, its first when nothing does.
// Files libcdio's iso-read extracts are the bytes the kernel reads; the
// two-session image's sessions are where xorriso finds them, and either
// session the mount reads holds the tree xorriso loads from it.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "fs/cd9660/tests/cd9660_host_env.h"
#include "sys/errno.h"
#include "sys/mount.h"

namespace {

struct image_case {
    const char* name;
    const char* isoinfo_names;  // isoinfo's option for the names the kernel shows
    const char* pycdlib_names;  // and pycdlib's
};

// isoinfo knows no UTF-8: Joliet names come as Latin-1 and are turned
// into the UTF-8 the kernel gives (vfs.cd9660.utf8_joliet).
const image_case kImages[] = {
    {"level1", "", "iso9660"},    {"joliet3", "-J -j iso8859-1", "joliet"}, {"rr-xorriso", "-R", "rr"},
    {"rr-deep", "-R", "rr"},      {"two-sessions", "-R", "rr"},
    // isoinfo reads 2048-byte blocks alone: pycdlib is these volumes' peer.
    {"level1-1k", nullptr, "iso9660"}, {"level1-512", nullptr, "iso9660"},
};

std::string latin1_to_utf8(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A plain ISO name as the kernel shows it: lower case, no version, no
// dot before the version.
std::string plain(std::string p) {
    const size_t semi = p.rfind(';');
    if (semi != std::string::npos) p.erase(semi);
    if (!p.empty() && p.back() == '.') p.pop_back();
    for (char& c : p) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return p;
}

// Paths a reader that follows no relocation cannot agree on: those below
// the eighth level and the relocation directory's.
bool relocated(const std::string& p) {
    return p.rfind("/rr_moved/", 0) == 0 || std::count(p.begin(), p.end(), '/') > 8;
}

std::set<std::string> isoinfo_paths(const std::string& text, bool plain_names) {
    std::set<std::string> paths;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '/' && !relocated(line)) paths.insert(plain_names ? plain(line) : line);
    return paths;
}

std::set<std::string> walk_paths(const std::vector<fsimg_test::row>& rows) {
    std::set<std::string> paths;
    for (const fsimg_test::row& r : rows)
        if (r.path != "/" && !relocated(r.path)) paths.insert(r.path);
    return paths;
}

// iso-info -f of libcdio: "SIZE PATH" lines after its information
// header; path -> size.
std::map<std::string, std::string> iso_info_rows(const std::string& text) {
    std::map<std::string, std::string> rows;
    std::istringstream in(text);
    std::string line;
    bool body = false;
    while (std::getline(in, line)) {
        if (line.find("ISO-9660 Information") != std::string::npos) {
            body = true;
            continue;
        }
        const size_t slash = line.find(" /");
        if (!body || slash == std::string::npos) continue;
        std::string size = line.substr(0, slash);
        size.erase(0, size.find_first_not_of(' '));
        const std::string path = line.substr(slash + 1);
        if (!relocated(path)) rows[path] = size;
    }
    return rows;
}

class Cd9660Images : public ::testing::TestWithParam<image_case> {};

TEST_P(Cd9660Images, ReadOnlyMountWalksAsTheManifestAndAsIsoinfoLists) {
    const image_case& c = GetParam();
    cd9660_test::env e;
    ASSERT_EQ(e.load_image(c.name), 0) << c.name << " was not built";
    const long start = cd9660_test::session(c.name);
    if (start >= 0) e.label_session(static_cast<uint32_t>(start));
    const std::vector<uint8_t> before = e.disk();
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    std::vector<fsimg_test::row> got;
    ASSERT_EQ(e.walk(&got), 0) << ffs_test::console();
    const std::vector<fsimg_test::row> want = fsimg_test::read_listing(cd9660_test::tree(c.name));
    ASSERT_GT(want.size(), 5u);
    EXPECT_EQ(fsimg_test::listing_diff(want, got), "");
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_TRUE(e.disk() == before) << "a read-only mount changed the disk";
    if (c.isoinfo_names != nullptr) {
        const std::string at = start >= 0 ? " -T " + std::to_string(start) : "";
        ASSERT_EQ(e.isoinfo(std::string("-f ") + c.isoinfo_names + at), 0) << e.tool_output;
        const bool joliet = std::string(c.isoinfo_names).find("-J") != std::string::npos;
        const std::string peer = joliet ? latin1_to_utf8(e.tool_output) : e.tool_output;
        EXPECT_EQ(walk_paths(got), isoinfo_paths(peer, *c.isoinfo_names == '\0'));
    }
    // libcdio reads the first session alone, by its Joliet names when the
    // volume has them (which hold no symbolic links): the same names, and
    // every file's size.
    if (c.isoinfo_names != nullptr && start < 0) {
        ASSERT_EQ(e.iso_info("-f"), 0) << e.tool_output;
        const bool by_joliet = e.tool_output.find("Joliet Level") != std::string::npos;
        const std::map<std::string, std::string> cdio = iso_info_rows(e.tool_output);
        std::set<std::string> cdio_paths, mine;
        for (const auto& [path, size] : cdio) cdio_paths.insert(path);
        for (const fsimg_test::row& r : got)
            if (r.path != "/" && !relocated(r.path) && !(by_joliet && r.type == "l")) mine.insert(r.path);
        EXPECT_EQ(mine, cdio_paths);
        for (const fsimg_test::row& r : got) {
            if (r.type == "f" && cdio.count(r.path) != 0) {
                EXPECT_EQ(cdio.at(r.path), r.size) << r.path;
            }
        }
    }

    // pycdlib reads every file: the same bytes, sizes and link targets.
    ASSERT_EQ(e.pycdlib_tree(c.pycdlib_names, start), 0) << e.tool_output;
    std::vector<fsimg_test::row> mine, theirs;
    for (const fsimg_test::row& r : got)
        if (!relocated(r.path)) mine.push_back(r);
    for (const fsimg_test::row& r : fsimg_test::parse_listing(e.tool_output))
        if (!relocated(r.path)) theirs.push_back(r);
    EXPECT_EQ(fsimg_test::listing_diff(theirs, mine), "");
}

INSTANTIATE_TEST_SUITE_P(Built, Cd9660Images, ::testing::ValuesIn(kImages), [](const auto& info) {
    std::string s = info.param.name;
    for (char& ch : s)
        if (ch == '-') ch = '_';
    return s;
});

struct extract_case {
    const char* image;
    const char* paths[4];  // as the kernel names them; null ends the list
};

// iso-read follows no relocation and reads the first session alone; it
// takes Joliet and Rock Ridge names where the volume has them.
const extract_case kExtracts[] = {
    {"level1", {"docs/readme.txt", "docs/big.bin", "a/b/c/d/e/f/leaf.txt", "docs/empty.dat"}},
    {"joliet3",
     {"Documents and Settings/café.txt", "Documents and Settings/big.bin",
      "Documents and Settings/A Long Mixed-Case File Name.txt", "short"}},
    {"rr-xorriso", {"A Name With Spaces and Case.text", "bin/run4m", "bin/block", "version.1.2.3"}},
    {"rr-deep", {"bin/tail3k", "etc/motd", "bin/big", nullptr}},
    {"two-sessions", {"etc/motd", "bin/block", nullptr, nullptr}},
};

class Cd9660Extracts : public ::testing::TestWithParam<extract_case> {};

TEST_P(Cd9660Extracts, IsoReadExtractsTheBytesTheKernelReads) {
    const extract_case& c = GetParam();
    cd9660_test::env e;
    ASSERT_EQ(e.load_image(c.image), 0) << c.image << " was not built";
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    const char* dir = getenv("TMPDIR");
    std::string out = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/iso-read-XXXXXX";
    const int fd = mkstemp(out.data());
    ASSERT_GE(fd, 0);
    close(fd);
    for (const char* path : c.paths) {
        if (path == nullptr) break;
        std::string mine;
        const int error = e.read(path, &mine);
        EXPECT_EQ(error, 0) << path;
        if (error != 0) continue;
        EXPECT_EQ(e.tool("iso-read --no-header -i {} -e " + fsimg_test::quoted(std::string("/") + path) + " -o " +
                         fsimg_test::quoted(out)),
                  0)
            << path << ": " << e.tool_output;
        std::vector<uint8_t> theirs;
        EXPECT_TRUE(ffs_test::read_file(out, &theirs)) << path;
        EXPECT_TRUE(std::string(theirs.begin(), theirs.end()) == mine)
            << path << ": iso-read gave " << theirs.size() << " bytes, the kernel " << mine.size();
        EXPECT_EQ(truncate(out.c_str(), 0), 0);
    }
    unlink(out.c_str());
    ASSERT_EQ(e.unmount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Built, Cd9660Extracts, ::testing::ValuesIn(kExtracts), [](const auto& info) {
    std::string s = info.param.image;
    for (char& ch : s)
        if (ch == '-') ch = '_';
    return s;
});

// Without a label naming the second session the mount reads the first.
TEST(Cd9660Sessions, UnlabelledTwoSessionImageShowsItsFirstSession) {
    cd9660_test::env e;
    ASSERT_EQ(e.load_image("two-sessions"), 0);
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    std::string motd;
    ASSERT_EQ(e.read("etc/motd", &motd), 0);
    EXPECT_EQ(motd, "Welcome to ISO 9660 with Rock Ridge.\n");
    struct vnode* vp = nullptr;
    EXPECT_EQ(e.lookup("session2", &vp), ENOENT);
    ASSERT_EQ(e.unmount(), 0);
}

// xorriso -find: "'/PATH'" a line.
std::set<std::string> xorriso_paths(const std::string& text) {
    std::set<std::string> paths;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 3 || line.rfind("'/", 0) != 0 || line.back() != '\'') continue;
        const std::string p = line.substr(1, line.size() - 2);
        if (p != "/" && !relocated(p)) paths.insert(p);
    }
    return paths;
}

// xorriso's session list of an image file is made from the volumes it
// finds, and it does not look where the second session was appended: it
// lists the first alone, ending where the label says the last begins.
TEST(Cd9660Sessions, XorrisoSessionsAndTreesAreTheOnesTheMountReads) {
    const long last = cd9660_test::session("two-sessions");
    ASSERT_GT(last, 0) << "two-sessions was not built";
    {
        cd9660_test::env e;
        ASSERT_EQ(e.load_image("two-sessions"), 0);
        ASSERT_EQ(e.tool("xorriso -indev {} -toc"), 0) << e.tool_output;
        std::istringstream in(e.tool_output);
        std::string line;
        std::vector<std::pair<long, long>> sessions;  // start, blocks
        while (std::getline(in, line)) {
            long idx = 0, start = 0, blocks = 0;
            if (sscanf(line.c_str(), "ISO session : %ld , %ld , %lds", &idx, &start, &blocks) == 3)
                sessions.push_back({start, blocks});
        }
        ASSERT_EQ(sessions.size(), 1u) << e.tool_output;
        EXPECT_EQ(sessions[0].first, 0);
        EXPECT_EQ(sessions[0].second, last) << e.tool_output;
    }
    for (const long start : {-1L, last}) {
        cd9660_test::env e;
        ASSERT_EQ(e.load_image("two-sessions"), 0);
        if (start >= 0) e.label_session(static_cast<uint32_t>(start));
        const std::string load = start >= 0 ? " -load sbsector " + std::to_string(start) : "";
        ASSERT_EQ(e.tool("xorriso -indev {}" + load + " -find /"), 0) << e.tool_output;
        const std::set<std::string> theirs = xorriso_paths(e.tool_output);
        EXPECT_EQ(theirs.count("/session2/added.txt"), start >= 0 ? 1u : 0u) << e.tool_output;
        ASSERT_EQ(e.mount(), 0) << ffs_test::console();
        std::vector<fsimg_test::row> got;
        ASSERT_EQ(e.walk(&got), 0) << ffs_test::console();
        EXPECT_EQ(walk_paths(got), theirs) << "session at " << start;
        ASSERT_EQ(e.unmount(), 0);
    }
}

TEST(Cd9660Mount, ReadWriteMountIsRefused) {
    cd9660_test::env e;
    ASSERT_EQ(e.load_image("rr-xorriso"), 0);
    EXPECT_EQ(e.mount_as_given(0), EROFS);
}

}  // namespace
