// Disk images behind block devices: the --disk forms and the three modes.
#include "board/block_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace emu {
namespace {

// Runs a table of accepted forms, then a list of refused ones; a refusal must also leave a
// message.
TEST(DiskSpec, Forms) {
    struct Case {
        const char* text;
        DiskSpec::Mode mode;
        int64_t drop;  // -1: none
    };
    const Case good[] = {
        {"disk.img", DiskSpec::Mode::ReadWrite, -1},
        {"disk.img,ro", DiskSpec::Mode::ReadOnly, -1},
        {"disk.img,cow", DiskSpec::Mode::CopyOnWrite, -1},
        {"disk.img,drop-writes-after=0", DiskSpec::Mode::ReadWrite, 0},
        {"disk.img,drop-writes-after=12,cow", DiskSpec::Mode::CopyOnWrite, 12},
    };
    for (const Case& c : good) {
        DiskSpec d;
        std::string err;
        ASSERT_TRUE(parse_disk_spec(c.text, d, err)) << c.text << ": " << err;
        EXPECT_EQ(d.path, "disk.img");
        EXPECT_EQ(d.mode, c.mode) << c.text;
        // Flattens the optional so that a limit of 0, which drops from the first write on, stays
        // distinct from no limit at all (-1).
        EXPECT_EQ(d.drop_writes_after ? int64_t(*d.drop_writes_after) : -1, c.drop) << c.text;
    }
    // Among these are an empty path, an unknown option, two modes at once, a missing, negative or
    // trailing-garbage count, and a comma with nothing after it.
    for (const char* bad : {"", ",ro", "d.img,rw", "d.img,ro,cow", "d.img,drop-writes-after=", "d.img,drop-writes-after=-1",
                            "d.img,drop-writes-after=1x", "d.img,"}) {
        DiskSpec d;
        std::string err;
        EXPECT_FALSE(parse_disk_spec(bad, d, err)) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
}

// Gives each test its own temporary file. `image` is the test's copy of what that file should
// hold, and tests that change the file change `image` along with it.
class BlockStoreTest : public ::testing::Test {
protected:
    BlockStoreTest() {
        // mkstemp replaces the X's in place, so this must be a writable array and `path` is copied
        // only after the call.
        char name[] = "/tmp/sorvik-disk-XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        image.resize(3 * 512 + 100);  // a short last granule
        // 7 is odd, so any 256 bytes in a row all differ and a read shifted by a few bytes shows
        // up.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
        // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor
        // cannot do that.
        EXPECT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        close(fd);
    }
    ~BlockStoreTest() override { std::remove(path.c_str()); }
    // `opts` is appended straight to the path, so it is either empty or starts with a comma.
    std::unique_ptr<BlockStore> open(const std::string& opts) {
        DiskSpec d;
        std::string err;
        EXPECT_TRUE(parse_disk_spec(path + opts, d, err)) << err;
        auto s = BlockStore::open(d, err);
        EXPECT_TRUE(s) << err;
        return s;
    }
    // Reads the file through a separate stream, past any open store, and so shows what has really
    // reached it.
    std::string file() {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string read(BlockStore& s, uint64_t off, size_t n) {
        std::string out(n, '\0');
        EXPECT_EQ(s.read(off, out.data(), n), BlockStore::Status::Ok);
        return out;
    }

    std::string path;
    std::string image;
};

TEST_F(BlockStoreTest, ReadWriteGoesToTheFile) {
    auto s = open("");
    EXPECT_EQ(s->size(), image.size());
    // Bytes 500 to 539 span the boundary at 512, as does the write of 510 to 517 below.
    EXPECT_EQ(read(*s, 500, 40), image.substr(500, 40));
    EXPECT_EQ(s->write(510, "crossing", 8), BlockStore::Status::Ok);
    image.replace(510, 8, "crossing");
    EXPECT_EQ(file(), image);
    char b[8];
    // Only four bytes remain, and the whole request is refused rather than shortened. An offset
    // equal to the size is accepted only for a length of zero, as the last check shows.
    EXPECT_EQ(s->read(image.size() - 4, b, 8), BlockStore::Status::OutOfRange);
    EXPECT_EQ(s->write(image.size(), b, 1), BlockStore::Status::OutOfRange);
    EXPECT_EQ(s->read(image.size(), b, 0), BlockStore::Status::Ok);
}

TEST_F(BlockStoreTest, ReadOnlyRefusesWrites) {
    auto s = open(",ro");
    EXPECT_FALSE(s->writable());
    EXPECT_EQ(s->write(0, "x", 1), BlockStore::Status::ReadOnly);
    EXPECT_EQ(file(), image);
    EXPECT_EQ(read(*s, 0, 16), image.substr(0, 16));
}

TEST_F(BlockStoreTest, CopyOnWriteKeepsTheFileAndReadsItsOwnWrites) {
    auto s = open(",cow");
    // Covers bytes 1530 to 1537, so it straddles the boundary at 1536 where the last 100 bytes
    // begin.
    EXPECT_EQ(s->write(1530, "tail end", 8), BlockStore::Status::Ok);  // in the short last granule
    EXPECT_EQ(s->write(100, "head", 4), BlockStore::Status::Ok);
    EXPECT_EQ(file(), image) << "the image is untouched";
    std::string expect = image;
    expect.replace(1530, 8, "tail end");
    expect.replace(100, 4, "head");
    EXPECT_EQ(read(*s, 0, image.size()), expect);
    // Mixes sources in one read: 98 and 99 from the image, 100 to 103 from the write, 104 and 105
    // from the image again.
    EXPECT_EQ(read(*s, 98, 8), expect.substr(98, 8));
}

TEST_F(BlockStoreTest, WritesAfterTheNthAreDropped) {
    // The first pass leaves "AB" in the file and the second starts from there; byte 2 still
    // matches `image` because "C" never landed.
    for (const char* mode : {"", ",cow"}) {
        auto s = open(std::string(",drop-writes-after=2") + mode);
        EXPECT_EQ(s->write(0, "A", 1), BlockStore::Status::Ok);
        EXPECT_EQ(s->write(1, "B", 1), BlockStore::Status::Ok);
        EXPECT_EQ(s->write(2, "C", 1), BlockStore::Status::Ok) << "acknowledged";
        // Aimed at byte 0, so a dropped write that got through would replace the "A". The counters
        // then read four writes, two of them dropped.
        EXPECT_EQ(s->write(0, "D", 1), BlockStore::Status::Ok);
        EXPECT_EQ(s->writes(), 4u);
        EXPECT_EQ(s->writes_dropped(), 2u);
        EXPECT_EQ(read(*s, 0, 3), "AB" + image.substr(2, 1)) << mode;
    }
}

// A tape image grows and shrinks as it is written: read-write on the
// file, copy-on-write in memory (a shrunken tail reads zeros once it
// grows again), never read-only.
TEST_F(BlockStoreTest, ResizeGrowsAndShrinksTheImage) {
    {
        auto s = open("");
        ASSERT_EQ(s->resize(3000), BlockStore::Status::Ok);
        EXPECT_EQ(s->size(), 3000u);
        // Ends exactly at the new size, 2990 + 10 = 3000, so it only passes if the growth took
        // effect.
        EXPECT_EQ(s->write(2990, "0123456789", 10), BlockStore::Status::Ok);
        ASSERT_EQ(s->resize(700), BlockStore::Status::Ok);
        EXPECT_EQ(file(), image.substr(0, 700));
        // Offset 700 is now the end: a write there is refused and does not extend the image, which
        // takes a resize.
        EXPECT_EQ(s->write(700, "x", 1), BlockStore::Status::OutOfRange);
    }
    // The file really is 700 bytes long from here on, so the expected copy is cut to match.
    image.resize(700);
    {
        // Grown without a write: the file's bytes, then zeros.
        auto g = open(",cow");
        ASSERT_EQ(g->resize(1500), BlockStore::Status::Ok);
        EXPECT_EQ(read(*g, 0, 1500), image + std::string(800, '\0'));
    }
    auto c = open(",cow");
    // The file still holds bytes 600 to 699, but once cut off they must not come back: after
    // growing to 2000, all 1400 bytes from 600 on read as zeros, apart from the "tail" written at
    // 1990.
    ASSERT_EQ(c->resize(600), BlockStore::Status::Ok);
    ASSERT_EQ(c->resize(2000), BlockStore::Status::Ok);
    EXPECT_EQ(c->write(1990, "tail", 4), BlockStore::Status::Ok);
    std::string expect = image.substr(0, 600) + std::string(1400, '\0');
    expect.replace(1990, 4, "tail");
    EXPECT_EQ(read(*c, 0, 2000), expect);
    EXPECT_EQ(file(), image) << "the file is untouched";
    auto r = open(",ro");
    // Shrinking is refused as well, not just growth.
    EXPECT_EQ(r->resize(10), BlockStore::Status::ReadOnly);
}

TEST(BlockStore, OnlyRegularFiles) {
    DiskSpec d;
    d.path = "/tmp";
    d.mode = DiskSpec::Mode::ReadOnly;  // a directory will not even open for writing
    std::string err;
    // Opening a directory read-only succeeds at the system level, so the refusal has to come from
    // a check of the file type. The missing path below fails in the open itself and carries the
    // system's error text.
    EXPECT_EQ(BlockStore::open(d, err), nullptr);
    EXPECT_NE(err.find("not a regular file"), std::string::npos);
    d.path = "/nonexistent/disk.img";
    EXPECT_EQ(BlockStore::open(d, err), nullptr);
    EXPECT_NE(err.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace emu
