// uio request buffers: copies, location and walks over iovecs with empty
// ones among them, the silent end of copyback, and the panics of a range
// outside the vector.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_kernel.h"
#include "opencrypto/cryptodev.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A vector of iovecs of the given lengths over one byte array holding
// 1, 2, 3, ... in order.
struct vec {
    // The iovecs point into these buffers and uio points at iov's array, so neither vector may be
    // resized once the constructor is done.
    std::vector<Bytes> store;
    std::vector<struct iovec> iov;
    struct uio uio = {};

    // Lets a test write vec v{3, 0, 5}; empty braces also come here and give a uio of no iovecs.
    vec(std::initializer_list<size_t> lens) : vec(std::vector<size_t>(lens)) {}
    explicit vec(const std::vector<size_t>& lens) {
        // Runs on across the buffers: lengths 3, 0, 5 hold {1, 2, 3}, {} and {4, 5, 6, 7, 8}, so
        // the byte at offset n has the value n + 1.
        uint8_t next = 1;
        for (size_t n : lens) {
            Bytes b(n);
            for (auto& c : b) c = next++;
            store.push_back(b);
        }
        for (auto& b : store) iov.push_back({b.data(), b.size()});
        // Taken after the last push_back, since growing iov may move its array.
        uio.uio_iov = iov.data();
        uio.uio_iovcnt = static_cast<int>(iov.size());
    }
    // Reads the backing buffers, so it shows what was written through the iovecs.
    Bytes flat() const {
        Bytes all;
        for (const auto& b : store) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
};

TEST(Cuio, CopydataAcrossAnEmptyIovec) {
    const struct {
        int off, len;
        Bytes want;
    } cases[] = {
        {3, 5, {4, 5, 6, 7, 8}},         // all of the third
        {2, 6, {3, 4, 5, 6, 7, 8}},      // the first's last byte, then the third
        {0, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {7, 1, {8}},
        {8, 0, {}},  // at the end: nothing
    };
    for (const auto& t : cases) {
        vec v{3, 0, 5};
        // One byte more than wanted, so that a copy running past len changes the 0xee at the end.
        Bytes out(t.want.size() + 1, 0xee);
        cuio_copydata(&v.uio, t.off, t.len, out.data());
        EXPECT_EQ(Bytes(out.begin(), out.end() - 1), t.want) << t.off << "+" << t.len;
        EXPECT_EQ(out.back(), 0xee) << t.off << "+" << t.len;
    }
}

// The result is the iovec's index, with the offset inside it stored through the pointer. Location
// 3 passes the three bytes of the first iovec and the empty second one, giving index 2, offset 0.
// With no iovecs at all even location 0 is refused.
TEST(Cuio, Getptr) {
    const struct {
        std::vector<size_t> lens;
        int loc, ind, off;
    } cases[] = {
        {{3, 0, 5}, 0, 0, 0},  {{3, 0, 5}, 2, 0, 2},  {{3, 0, 5}, 3, 2, 0}, {{3, 0, 5}, 7, 2, 4},
        {{3, 0, 5}, 8, 2, 5},  // the total: the last iovec's end
        {{3, 0, 5}, 9, -1, -1}, {{3, 0, 5}, -1, -1, -1}, {{0, 4}, 0, 1, 0}, {{}, 0, -1, -1},
    };
    for (const auto& t : cases) {
        vec v(t.lens);
        int off = -1;
        EXPECT_EQ(cuio_getptr(&v.uio, t.loc, &off), t.ind) << t.loc;
        // What off holds after a refusal is left unchecked.
        if (t.ind >= 0) {
            EXPECT_EQ(off, t.off) << t.loc;
        }
    }
}

TEST(Cuio, CopybackStopsSilentlyAtTheEnd) {
    // Both layouts total 8 bytes, so the same result is expected whether or not the write crosses
    // iovecs.
    for (const std::vector<size_t>& lens : std::vector<std::vector<size_t>>{{8}, {3, 0, 2, 3}}) {
        vec v(lens);
        Bytes src(10);
        for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(0xa0 + i);
        // From offset 4 there is room for 4 of the 10 bytes: 0xa0 to 0xa3 land and the other six
        // are dropped.
        cuio_copyback(&v.uio, 4, 10, src.data());
        EXPECT_EQ(v.flat(), (Bytes{1, 2, 3, 4, 0xa0, 0xa1, 0xa2, 0xa3}));
        // Beyond the end altogether: nothing, and no complaint.
        cuio_copyback(&v.uio, 9, 1, src.data());
        EXPECT_EQ(v.flat().size(), 8u);
        Bytes out(10);
        // The same range that copyback cuts short is a panic for copydata.
        HOST_EXPECT_PANIC(cuio_copydata(&v.uio, 4, 10, out.data()), "cuio_copydata: empty");
    }
}

TEST(Cuio, RangesOutsideTheVectorPanic) {
    vec v{3, 0, 5};
    uint8_t out[16];
    auto none = [](void*, void*, unsigned int) { return 0; };
    // Offset 9 is past the 8 bytes and panics even with length 0, while offset 8 with length 0 is
    // accepted above.
    HOST_EXPECT_PANIC(cuio_copydata(&v.uio, 9, 0, out), "iov_copydata: empty in skip");
    // With both arguments negative the message names the offset; cuio_apply below names the
    // length, so the order of the checks matters.
    HOST_EXPECT_PANIC(cuio_copydata(&v.uio, -1, -1, out), "cuio_copydata: off -1 < 0");
    HOST_EXPECT_PANIC(cuio_copydata(&v.uio, 0, -2, out), "cuio_copydata: len -2 < 0");
    HOST_EXPECT_PANIC(cuio_copyback(&v.uio, -3, 1, out), "cuio_copyback: off -3 < 0");
    HOST_EXPECT_PANIC(cuio_copyback(&v.uio, 0, -4, out), "cuio_copyback: len -4 < 0");
    HOST_EXPECT_PANIC(cuio_apply(&v.uio, -1, -5, none, nullptr), "cuio_apply: len -5 < 0");
    HOST_EXPECT_PANIC(cuio_apply(&v.uio, -6, 1, none, nullptr), "cuio_apply: off -6 < 0");
    HOST_EXPECT_PANIC(cuio_apply(&v.uio, 9, 0, none, nullptr), "cuio_apply: out of ivecs before data in uio");
    // The start is found, but 4 + 5 = 9 runs one byte past the end during the walk.
    HOST_EXPECT_PANIC(cuio_apply(&v.uio, 4, 5, none, nullptr), "cuio_apply: out of ivecs when processing uio");
    vec empty{};
    HOST_EXPECT_PANIC(cuio_copydata(&empty.uio, 0, 1, out), "cuio_copydata: empty");
    HOST_EXPECT_PANIC(cuio_apply(&empty.uio, 1, 0, none, nullptr), "cuio_apply: out of ivecs before data in uio");
}

struct pieces {
    std::vector<Bytes> seen;
    int stop_at = -1;  // the piece whose call returns 7
};

// The piece just recorded has index size - 1, which is compared with stop_at; the default of -1
// matches no index, so the walk runs to its end.
int collect(void* arg, void* data, unsigned int len) {
    auto* p = static_cast<pieces*>(arg);
    auto* d = static_cast<uint8_t*>(data);
    p->seen.emplace_back(d, d + len);
    return static_cast<int>(p->seen.size()) - 1 == p->stop_at ? 7 : 0;
}

TEST(Cuio, ApplyWalksPiecesAndStopsOnAResult) {
    vec v{3, 0, 2, 3};
    pieces all;
    EXPECT_EQ(cuio_apply(&v.uio, 1, 6, collect, &all), 0);
    // The empty iovec causes no call, and the last piece is cut to two of its three bytes because
    // 2 + 2 + 2 reaches the length of 6.
    EXPECT_EQ(all.seen, (std::vector<Bytes>{{2, 3}, {4, 5}, {6, 7}}));
    pieces stop;
    stop.stop_at = 1;
    // The callback's 7 comes back unchanged, and the third non-empty iovec is not visited.
    EXPECT_EQ(cuio_apply(&v.uio, 0, 8, collect, &stop), 7);
    EXPECT_EQ(stop.seen.size(), 2u);
    pieces zero;
    EXPECT_EQ(cuio_apply(&v.uio, 3, 0, collect, &zero), 0);
    EXPECT_TRUE(zero.seen.empty());
}

}  // namespace
