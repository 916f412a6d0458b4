// Every built ext2 image, mounted read-only through the real mount call,
// reads back as the tree it was made from: each name's type, size and
// device number as listed, each file's bytes and each link's target as
// in the source, each directory's names and inode numbers as lookup finds
// them; and the mount writes nothing.  The e2fsprogs helpers of the
// environment see what the RAM disk holds.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fs/ext2fs/tests/ext2_host_env.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

using fsimg_test::row;

std::string host_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

enum vtype type_of(const std::string& t) {
    static const std::map<std::string, enum vtype> types = {
        {"d", VDIR}, {"f", VREG}, {"l", VLNK}, {"c", VCHR}, {"b", VBLK}, {"p", VFIFO}};
    const auto it = types.find(t);
    return it == types.end() ? VBAD : it->second;
}

class Ext2Images : public ::testing::TestWithParam<const char*> {
protected:
    ext2_test::env e;

    void check_row(const row& r, const std::string& src, const std::map<std::string, std::set<std::string>>& kids) {
        const std::string rel = r.path.substr(1);
        struct vattr va;
        ASSERT_EQ(e.attrs(rel, &va), 0) << r.path;
        EXPECT_EQ(va.va_type, type_of(r.type)) << r.path;
        if (r.size != "*") {
            EXPECT_EQ(std::to_string(va.va_size), r.size) << r.path;
        }
        if (r.type == "f") {
            std::string got;
            EXPECT_EQ(e.read(rel, &got), 0) << r.path;
            EXPECT_TRUE(got == host_bytes(src + r.path)) << r.path << ": " << got.size() << " bytes read";
        } else if (r.type == "l") {
            std::string target;
            EXPECT_EQ(e.readlink(rel, &target), 0) << r.path;
            char want[1024];
            const ssize_t n = ::readlink((src + r.path).c_str(), want, sizeof want);
            EXPECT_EQ(target, std::string(want, n > 0 ? static_cast<size_t>(n) : 0)) << r.path;
        } else if (r.type == "b" || r.type == "c") {
            const dev_t rdev = static_cast<dev_t>(va.va_rdev);
            EXPECT_EQ(std::to_string(devsw_major(rdev)) + "," + std::to_string(devsw_minor(rdev)), r.hash) << r.path;
        } else if (r.type == "d") {
            std::vector<std::pair<std::string, ino_t>> entries;
            ASSERT_EQ(e.list(rel, &entries), 0) << r.path;
            std::set<std::string> names;
            for (const auto& [name, ino] : entries) {
                names.insert(name);
                struct vattr cva;
                ASSERT_EQ(e.attrs(rel + (rel.empty() ? "" : "/") + name, &cva), 0) << r.path << "/" << name;
                EXPECT_EQ(cva.va_fileid, ino) << r.path << "/" << name;
            }
            EXPECT_EQ(names.size(), entries.size()) << r.path << " lists a name twice";
            const auto it = kids.find(r.path);
            EXPECT_EQ(names, it == kids.end() ? std::set<std::string>() : it->second) << r.path;
        }
    }
};

TEST_P(Ext2Images, MountedReadOnlyTheTreeReadsAsItsSource) {
    const std::string name = GetParam();
    ASSERT_EQ(e.load_image(name), 0) << name << " was not built";
    const std::string src = ext2_test::source(name);
    const std::vector<row> rows = fsimg_test::read_listing(ext2_test::tree(name));
    ASSERT_FALSE(src.empty());
    ASSERT_GT(rows.size(), 40u);
    std::map<std::string, std::set<std::string>> kids;
    for (const row& r : rows) {
        if (r.path == "/") continue;
        const size_t slash = r.path.rfind('/');
        kids[slash == 0 ? "/" : r.path.substr(0, slash)].insert(r.path.substr(slash + 1));
    }
    const std::vector<uint8_t> before = e.disk();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    {
        // The owner of /home (0750): the environment's root passes no
        // file-mode check.
        ext2_test::as_user owner(1000);
        for (const row& r : rows) check_row(r, src, kids);
    }
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_TRUE(e.disk() == before) << "a read-only mount changed the disk";
    EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
}

// A directory the kernel grows over several blocks passes e2fsck on
// every layout, the default one with its directory-index feature too (the
// kernel never indexes; e2fsck takes an unindexed directory as it is),
// and lists what was made in it.
TEST_P(Ext2Images, DirectoryGrownByTheKernelPassesTheChecker) {
    const std::string name = GetParam();
    ASSERT_EQ(e.mount_image(name), 0) << name << " was not built: " << ffs_test::console();
    constexpr int kNames = 300;
    std::set<std::string> made;
    for (int i = 0; i < kNames; i++) {
        const std::string n = "a-name-long-enough-that-few-fit-a-block-" + std::to_string(i);
        ASSERT_EQ(e.create("many/" + n, std::to_string(i)), 0) << n;
        made.insert(n);
    }
    std::vector<std::pair<std::string, ino_t>> entries;
    ASSERT_EQ(e.list("many", &entries), 0);
    std::set<std::string> listed;
    for (const auto& entry : entries)
        if (entry.first.rfind("a-name-", 0) == 0) listed.insert(entry.first);
    EXPECT_EQ(listed, made);
    struct vattr va;
    ASSERT_EQ(e.attrs("many", &va), 0);
    EXPECT_GE(va.va_size, 300u * 52u) << "the directory did not grow";
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
}

// A directory indexed by the checker (as another system's kernel would
// index it): the kernel's first change gives the index up before it
// writes, so that the checker finds a plain directory holding every name
// instead of an index that hides the new ones.
TEST(Ext2Index, ChangedIndexedDirectoryGivesUpItsIndex) {
    ext2_test::env e;
    ASSERT_EQ(e.mount_image("default-4k"), 0) << ffs_test::console();
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(e.create("many/indexed-name-long-enough-to-need-blocks-" + std::to_string(i), "x"), 0) << i;
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_EQ(e.e2fsck("-fyD", true) & ~1, 0) << e.tool_output;
    ASSERT_EQ(e.debugfs_query("htree many"), 0) << "the checker built no index: " << e.tool_output;
    ASSERT_NE(e.tool_output.find("Root node"), std::string::npos) << e.tool_output;
    struct row {
        const char* what;
        std::function<int(ext2_test::env&)> change;
        const char* name;  // present afterwards, or null
    };
    const row rows[] = {
        {"create", [](ext2_test::env& x) { return x.create("many/made-after-indexing", "y"); }, "made-after-indexing"},
        {"remove",
         [](ext2_test::env&) {
             return do_sys_unlink("/mnt/many/indexed-name-long-enough-to-need-blocks-7", UIO_SYSSPACE);
         },
         nullptr},
    };
    const std::vector<uint8_t> indexed = e.disk();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        e.load_bytes(indexed);
        ASSERT_EQ(e.mount(), 0) << ffs_test::console();
        ASSERT_EQ(r.change(e), 0);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
        (void)e.debugfs_query("htree many");
        EXPECT_NE(e.tool_output.find("Not a hash-indexed directory"), std::string::npos)
            << "the index is still there: " << e.tool_output;
        if (r.name != nullptr) {
            ASSERT_EQ(e.debugfs_query(std::string("stat many/") + r.name), 0) << e.tool_output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Built, Ext2Images,
                         ::testing::Values("rev0-1k", "rev1-2k", "default-4k", "sparse10", "tiny2"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// The tools work on what the RAM disk holds: a field set by debugfs is
// what dumpe2fs reports, a block pointer aimed at the superblock is what
// e2fsck finds, and a command debugfs refuses is a failure.
TEST(Ext2Env, ToolsSeeAndSpoilTheRamDisk) {
    ext2_test::env e;
    ASSERT_EQ(e.load_image("rev1-2k"), 0);
    EXPECT_EQ(e.superblock_field("Filesystem state"), "clean");
    EXPECT_EQ(e.e2fsck(), 0) << e.tool_output;
    ASSERT_EQ(e.debugfs("ssv state 3\nsif /bin/big block[0] 0\n"), 0) << e.tool_output;
    EXPECT_EQ(e.superblock_field("Filesystem state"), "clean with errors");
    EXPECT_EQ(e.debugfs("sif /no/such/file mode 0\n"), 1) << e.tool_output;
    ASSERT_EQ(e.debugfs("sif /bin/big block[1] 1\n"), 0) << e.tool_output;
    EXPECT_EQ(e.e2fsck(), 4) << e.tool_output;
    EXPECT_EQ(e.debugfs_query("stat /bin/big"), 0);
    EXPECT_NE(e.tool_output.find("Size: 300000"), std::string::npos) << e.tool_output;
}

}  // namespace
