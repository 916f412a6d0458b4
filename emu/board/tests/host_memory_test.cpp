// Guest RAM's host storage and the mapped kernel file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/host_memory.h"

namespace emu {
namespace {

// Checks that ZeroedMemory gives zeroed storage aligned to 2 MiB that survives a move, and that
// MappedFile exposes a file's bytes or refuses with a reason.
constexpr size_t kLarge = size_t{2} << 20;

TEST(ZeroedMemory, ReadsZeroStartsOnALargePageAndKeepsWrites) {
    // Less than one large page, exactly one, and a size that is no multiple of one.
    for (size_t bytes : {size_t{4096}, kLarge, 3 * kLarge + 5}) {
        ZeroedMemory m(bytes);
        ASSERT_EQ(m.size(), bytes);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data()) % kLarge, 0u) << bytes;
        // A stride just under 4096 touches every 4 KiB page at shifting offsets; it can miss the
        // last byte, hence the separate check.
        for (size_t i = 0; i < bytes; i += 4093) ASSERT_EQ(m.data()[i], 0) << bytes << " at " << i;
        EXPECT_EQ(m.data()[bytes - 1], 0);
        m.data()[bytes - 1] = 0x5a;
        ZeroedMemory moved(std::move(m));
        EXPECT_EQ(m.data(), nullptr);
        EXPECT_EQ(moved.data()[bytes - 1], 0x5a);
    }
}

TEST(MappedFile, GivesTheFileBytesAndRefusesWhatIsNoKernelFile) {
    char path[] = "/tmp/host-memory-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text(10000, 'k');
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    std::string err;
    {
        MappedFile f;
        ASSERT_TRUE(f.open(path, 1 << 20, "big", err)) << err;
        ASSERT_EQ(f.bytes().size(), text.size());
        EXPECT_EQ(std::string(f.bytes().begin(), f.bytes().end()), text);
    }
    MappedFile small;
    // The limit is 9999 for a 10000-byte file, and the caller's own text comes back as the error.
    EXPECT_FALSE(small.open(path, text.size() - 1, "too large for this", err));
    EXPECT_EQ(err, "too large for this");
    MappedFile dir;
    EXPECT_FALSE(dir.open("/tmp", 1 << 20, "big", err));
    EXPECT_EQ(err, "not a regular file");
    MappedFile missing;
    // Only the refusal is checked here, not its wording.
    EXPECT_FALSE(missing.open(std::string(path) + ".gone", 1 << 20, "big", err));
    unlink(path);
}

}  // namespace
}  // namespace emu
