// The generic bus space's repeated 32-bit accesses, whose memory side
// moves in blocks: every count around the block size, a RAM word as the
// port.
#include "lib/libkern/libkern.h"
#include "sys/bus.h"
#include "sys/ktest.h"

namespace {

constexpr uint32_t kSentinel = 0xdeadbeefu;

}  // namespace

KTEST(bus_space, repeated_reads_fill_exactly_the_count) {
    for (bus_size_t c = 0; c <= 20; c++) {
        volatile uint32_t port = 0x5a5a0000u + c;
        uint32_t buf[24];
        for (uint32_t& w : buf) w = kSentinel;
        generic_bs_rm_4(nullptr, reinterpret_cast<bus_space_handle_t>(&port), 0, buf, c);
        for (bus_size_t i = 0; i < 24; i++) KT_EXPECT_EQ(buf[i], i < c ? 0x5a5a0000u + c : kSentinel);
    }
}

KTEST(bus_space, repeated_writes_end_with_the_last_word) {
    for (bus_size_t c = 0; c <= 20; c++) {
        volatile uint32_t port = kSentinel;
        uint32_t buf[24];
        for (bus_size_t i = 0; i < 24; i++) buf[i] = 0x100u + static_cast<uint32_t>(i);
        generic_bs_wm_4(nullptr, reinterpret_cast<bus_space_handle_t>(&port), 0, buf, c);
        KT_EXPECT_EQ(port, c == 0 ? kSentinel : 0x100u + static_cast<uint32_t>(c - 1));
        for (bus_size_t i = 0; i < 24; i++) KT_EXPECT_EQ(buf[i], 0x100u + static_cast<uint32_t>(i));
    }
}
