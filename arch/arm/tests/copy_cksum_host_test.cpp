// The mbuf-chain walk of cpu_in_cksum on the host.  The inner loop is
// machine code (in_cksum_arm.S, checked on the board against the same kind
// of reference); here a C++ model of it with the same contract stands in:
// each byte weighed by its address modulo 4, end-around carries.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "host_kernel.h"
#include "sys/mbuf.h"

extern "C" uint32_t arm_cksumdata(const void* data, int len) {
    uint64_t s = 0;
    const auto* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < len; ++i) s += uint64_t{p[i]} << (8 * (reinterpret_cast<uintptr_t>(p + i) & 3));
    while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
    return static_cast<uint32_t>(s);
}

namespace {

// The checksum of the bytes as one stream: 16-bit words, first byte low.
int reference(const std::vector<unsigned char>& stream, uint32_t initial) {
    uint64_t s = initial;
    for (size_t i = 0; i < stream.size(); ++i) s += (i & 1) ? uint32_t{stream[i]} << 8 : stream[i];
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<int>(~s & 0xffff);
}

struct Chain {
    std::vector<mbuf> m;
    // The bytes of the chain from off, at most len.
    std::vector<unsigned char> stream(int off, int len) const {
        std::vector<unsigned char> out;
        for (const mbuf& b : m)
            for (int i = 0; i < b.m_len; ++i, --off)
                if (off <= 0 && static_cast<int>(out.size()) < len) out.push_back(b.m_data[i]);
        return out;
    }
};

alignas(8) char data[1024];

// Buffers at the given offsets into data with the given lengths.
Chain make_chain(std::initializer_list<std::pair<int, int>> bufs) {
    Chain c;
    // GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    for (auto [start, len] : bufs) c.m.push_back(mbuf{.m_next = nullptr, .m_data = data + start, .m_len = len});
#pragma GCC diagnostic pop
    for (size_t i = 0; i + 1 < c.m.size(); ++i) c.m[i].m_next = &c.m[i + 1];
    return c;
}

}  // namespace

TEST(copy_cksum, chains_match_the_stream_checksum) {
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<char>(i * 131 + 17);
    std::memset(data + 300, 0xff, 64);
    struct Case {
        std::initializer_list<std::pair<int, int>> bufs;
        int len, off;
        uint32_t initial;
    };
    const Case kCases[] = {
        {{{0, 100}}, 100, 0, 0},
        {{{1, 7}, {9, 3}, {100, 64}}, 74, 0, 0},           // odd lengths and addresses
        {{{1, 7}, {9, 3}, {100, 64}}, 60, 3, 0},           // odd offset
        {{{2, 13}, {40, 50}}, 50, 13, 0},                  // offset = first length
        {{{2, 13}, {40, 50}}, 20, 14, 0xfffffffe},
        {{{300, 33}, {333, 31}, {1, 1}, {5, 200}}, 265, 0, 0x8000},
        {{{0, 10}, {11, 10}}, 5, 2, 0},                    // len ends in the first
        {{{0, 0}, {3, 5}, {0, 0}, {20, 6}}, 11, 0, 0},     // empty buffers
    };
    for (const Case& c : kCases) {
        Chain ch = make_chain(c.bufs);
        EXPECT_EQ(cpu_in_cksum(ch.m.data(), c.len, c.off, c.initial),
                  reference(ch.stream(c.off, c.len), c.initial))
            << "len " << c.len << " off " << c.off;
    }
}

TEST(copy_cksum, offset_past_the_chain_panics) {
    Chain ch = make_chain({{0, 10}, {20, 5}});
    HOST_EXPECT_PANIC(cpu_in_cksum(ch.m.data(), 1, 16, 0), "in_cksum: out of mbufs");
    // Exactly the chain's length is still inside: nothing to sum.
    EXPECT_EQ(cpu_in_cksum(ch.m.data(), 0, 15, 0), 0xffff);
}
