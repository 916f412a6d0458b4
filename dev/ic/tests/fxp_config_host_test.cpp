// The i8255x configure bytes: golden blocks of the i82557 and the i82550
// and the VLAN rule by revision.
#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/fxpreg.h"

namespace {

std::vector<uint8_t> fill(const fxp_config_req& r) {
    uint8_t b[FXP_CONFIG_BYTES];
    // Filling with 0xee first exposes a byte that fxp_config_fill leaves unwritten: it stays 0xee,
    // a value that appears in none of the expected blocks, while the bytes past a golden row's
    // list must come out as 0.
    memset(b, 0xee, sizeof b);
    fxp_config_fill(b, r);
    return {b, b + FXP_CONFIG_BYTES};
}

constexpr int k82550 = FXPF_MII | FXPF_OFFLOAD_DESC | FXPF_INLINE_BUFFERS | FXPF_FLOW_CONTROL;

}  // namespace

TEST(fxp_config, golden_blocks) {
    struct row {
        const char* what;
        fxp_config_req req;
        std::vector<uint8_t> want;  // bytes 0 .. n-1; the rest 0
    };
    // Against the plain i82550 row, promiscuous with all multicast changes five bytes: byte 7 goes
    // from 0x23 to 0x22, byte 15 from 0x48 to 0x49, byte 18 from 0xb3 to 0xb2, byte 19 from 0xb8
    // to 0x98 and byte 21 from 0x05 to 0x0d.
    const row rows[] = {
        {"i82557 with an MII PHY",
         {FXPF_MII, 1, false, false, false},
         {0x16, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x03, 0x01, 0x00, 0x2e, 0x00, 0x60, 0x00, 0xf2, 0x48, 0x00,
          0x40, 0xb3, 0x80, 0x3f, 0x05}},
        {"i82550",
         {k82550, 12, false, false, false},
         {0x20, 0x08, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x23, 0x01, 0x00, 0x2e, 0x00, 0x60, 0x00, 0xf2, 0x48, 0x1f,
          0x01, 0xb3, 0xb8, 0x3f, 0x05, 0x01}},
        {"i82550 promiscuous, all multicast",
         {k82550, 12, true, true, false},
         {0x20, 0x08, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x22, 0x01, 0x00, 0x2e, 0x00, 0x60, 0x00, 0xf2, 0x49, 0x1f,
          0x01, 0xb2, 0x98, 0x3f, 0x0d, 0x01}},
        {"80c24 serial interface, i82559 trailer, MWI",
         {FXPF_RX_CSUM_TRAILER | FXPF_MWI, 8, false, false, false},
         {0x16, 0x08, 0x00, 0x01, 0x00, 0x00, 0x3a, 0x03, 0x00, 0x01, 0x2e, 0x00, 0x60, 0x00, 0xf2, 0xc8, 0x00,
          0x40, 0xb3, 0x80, 0x3f, 0x05}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> want = r.want;
        want.resize(FXP_CONFIG_BYTES, 0);
        EXPECT_EQ(fill(r.req), want);
    }
}

TEST(fxp_config, vlan_rule_by_revision) {
    struct row {
        uint8_t rev;
        int flags;
        bool vlan_mtu;
        uint8_t b6, b18, b22;
    };
    // Each effect is a single bit: 0x80 in byte 6 (0x3a to 0xba), 0x08 in byte 18 (0xb3 to 0xbb)
    // and 0x02 in byte 22 (0x01 to 0x03). Revision 3 gets the first and revision 4 the second, so
    // the rule changes between them.
    const row rows[] = {
        {3, FXPF_MII, true, 0xba, 0xb3, 0x00},   // save bad frames
        {4, FXPF_MII, true, 0x3a, 0xbb, 0x00},   // long frames instead
        {12, k82550, true, 0x0a, 0xbb, 0x03},    // and byte 22's VLAN bit
        {3, FXPF_MII, false, 0x3a, 0xb3, 0x00},  // off: none of them
        {12, k82550, false, 0x0a, 0xb3, 0x01},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "rev " << int(r.rev) << " vlan " << r.vlan_mtu);
        // The request takes the flags before the revision, the reverse of the row's order.
        const auto b = fill({r.flags, r.rev, false, false, r.vlan_mtu});
        EXPECT_EQ(b[6], r.b6);
        EXPECT_EQ(b[18], r.b18);
        EXPECT_EQ(b[22], r.b22);
    }
}
