// Instruction cost of one filter run: `tcpdump -ddd 'udp dst port 53'`
// (compiled on the build host, kernel-gen/bpf_dns53.h) over a 60-byte
// Ethernet frame carrying a UDP datagram to port 53, flat and split after
// its link header into two mbufs; tools/bench-kernel.sh profiles
// bpf_filter in each case.

#include "bpf_dns53.h"
#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"

namespace {

const struct bpf_instruction kDns53[] = {BPF_DNS53};
constexpr int kRuns = 64;

struct dns_frame {
    alignas(4) uint8_t bytes[60];
    dns_frame() {
        memset(bytes, 0, sizeof bytes);
        bytes[12] = 0x08;  // IPv4
        bytes[14] = 0x45;
        bytes[23] = 17;  // UDP
        bytes[37] = 53;  // destination port
    }
};

}  // namespace

KTEST(bench, bpf_filter_flat) {
    static_assert(BPF_DNS53_COUNT == sizeof kDns53 / sizeof kDns53[0]);
    KT_ASSERT_TRUE(bpf_validate(kDns53, BPF_DNS53_COUNT));
    dns_frame f;
    uint32_t accepted = 0;
    for (int i = 0; i < kRuns; i++) accepted += bpf_filter(kDns53, f.bytes, sizeof f.bytes, sizeof f.bytes) != 0;
    KT_EXPECT_EQ(accepted, static_cast<uint32_t>(kRuns));
}

KTEST(bench, bpf_filter_chain) {
    dns_frame f;
    struct mbuf m1, m2;
    memset(&m1, 0, sizeof m1);
    memset(&m2, 0, sizeof m2);
    m1.m_next = &m2;
    m1.m_data = reinterpret_cast<char*>(f.bytes);
    m1.m_len = 14;
    m2.m_data = reinterpret_cast<char*>(f.bytes + 14);
    m2.m_len = 46;
    uint32_t accepted = 0;
    for (int i = 0; i < kRuns; i++)
        accepted += bpf_filter(kDns53, reinterpret_cast<const uint8_t*>(&m1), sizeof f.bytes, 0) != 0;
    KT_EXPECT_EQ(accepted, static_cast<uint32_t>(kRuns));
}
