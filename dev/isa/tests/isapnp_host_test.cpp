// The Plug-and-Play host code over a fake port space: resource-data
// parsing and flattening, configuration testing and writing, matching and
// printing.  Isolation and attach run on the board against the emulated
// cards.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dev/isa/isapnpvar.h"
#include "dev/isa/isavar.h"
#include "tests/host/host_isa.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "tests/host/host_kernel.h"

namespace {

// One card's side of the ports: the register index, the resource stream
// (status ready until `stall_after` bytes have gone), the writes to the
// write-data port and which port bases are taken.
struct FakePorts {
    uint8_t index = 0;
    std::vector<uint8_t> stream;
    size_t pos = 0;
    long stall_after = -1;
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    std::set<bus_addr_t> busy;
    std::vector<std::pair<bus_addr_t, bus_size_t>> mapped;
};
FakePorts* fake;

int f_map(void*, bus_addr_t a, bus_size_t s, int, bus_space_handle_t* hp) {
    if (fake->busy.count(a) != 0) return EBUSY;
    fake->mapped.emplace_back(a, s);
    *hp = a;
    return 0;
}
void f_unmap(void*, bus_space_handle_t h, bus_size_t s) {
    for (auto it = fake->mapped.begin(); it != fake->mapped.end(); ++it)
        if (it->first == h && it->second == s) {
            fake->mapped.erase(it);
            return;
        }
    ADD_FAILURE() << "unmap of 0x" << std::hex << h << " not mapped";
}
uint8_t f_r_1(void*, bus_space_handle_t h, bus_size_t o) {
    if (h + o == ISAPNP_ADDR || h + o == ISAPNP_WRDATA) return 0xff;
    if (fake->index == ISAPNP_STATUS)
        return fake->stall_after >= 0 && fake->pos >= static_cast<size_t>(fake->stall_after) ? 0 : 1;
    if (fake->index == ISAPNP_RESOURCE_DATA) return fake->pos < fake->stream.size() ? fake->stream[fake->pos++] : 0;
    return 0xff;
}
void f_w_1(void*, bus_space_handle_t h, bus_size_t o, uint8_t v) {
    if (h + o == ISAPNP_ADDR)
        fake->index = v;
    else if (h + o == ISAPNP_WRDATA)
        fake->writes.emplace_back(fake->index, v);
}

struct bus_space fake_tag() {
    struct bus_space t = {};
    t.bs_map = f_map;
    t.bs_unmap = f_unmap;
    t.bs_r_1 = f_r_1;
    t.bs_w_1 = f_w_1;
    return t;
}

// "SVK0001" and "PNP0501" compressed.
constexpr uint8_t kSvk0001[4] = {0x4e, 0xcb, 0x00, 0x01};
constexpr uint8_t kPnp0501[4] = {0x41, 0xd0, 0x05, 0x01};

std::vector<uint8_t> ldid(const uint8_t id[4]) { return {0x15, id[0], id[1], id[2], id[3], 0x00}; }
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}
const std::vector<uint8_t> kEnd = {0x79, 0x00};
// I/O port descriptor: 16-bit decode, min, max, align 8, length 8.
std::vector<uint8_t> io(uint16_t min, uint16_t max, uint8_t align = 8, uint8_t len = 8) {
    return {0x47, 0x01, uint8_t(min), uint8_t(min >> 8), uint8_t(max), uint8_t(max >> 8), align, len};
}

class IsaPnpHost : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        fake = &ports;
        tag = fake_tag();
        sc.sc_dev = &dev;
        strlcpy_(dev.dv_xname, "isapnp0");
        sc.sc_iot = sc.sc_memt = &tag;
        sc.sc_addr_ioh = ISAPNP_ADDR;
        sc.sc_wrdata_ioh = ISAPNP_WRDATA;
        sc.sc_read_port = 0x20b;
        sc.sc_read_ioh = 0x20b;
        // The card's serial identifier, as isolation stored it.
        const uint8_t id[9] = {0x4e, 0xcb, 0x00, 0x01, 0x78, 0x56, 0x34, 0x12, 0x5a};
        memcpy(sc.sc_id[0], id, sizeof id);
        host::console_take();
    }
    void TearDown() override {
        isapnp_free_list(list);
        fake = nullptr;
    }
    static void strlcpy_(char* d, const char* s) {
        size_t i = 0;
        for (; s[i] != '\0'; i++) d[i] = s[i];
        d[i] = '\0';
    }
    // Parses `items`, sent after the card's identifier unless `raw`.
    struct isapnp_attach_info* parse(const std::vector<uint8_t>& items, bool raw = false) {
        ports.stream.clear();
        if (!raw) ports.stream.assign(sc.sc_id[0], sc.sc_id[0] + 9);
        ports.stream.insert(ports.stream.end(), items.begin(), items.end());
        ports.pos = 0;
        list = isapnp_get_resource(&sc, 0);
        return list;
    }
    static int count(const struct isapnp_attach_info* l) {
        int n = 0;
        for (; l != nullptr; l = l->ipi_sibling) n++;
        return n;
    }

    FakePorts ports;
    struct bus_space tag;
    struct device dev = {};
    struct isapnp_bus_state sc = {};
    struct isapnp_attach_info* list = nullptr;
};

TEST(IsaPnpId, CompressedIdsAsText) {
    char v[8];
    isapnp_id_to_vendor(v, kSvk0001);
    EXPECT_STREQ(v, "SVK0001");
    isapnp_id_to_vendor(v, kPnp0501);
    EXPECT_STREQ(v, "PNP0501");
    const uint8_t at[4] = {0x00, 0x00, 0xab, 0xcd};  // all-zero letters are '@'
    isapnp_id_to_vendor(v, at);
    EXPECT_STREQ(v, "@@@ABCD");
}

TEST(IsaPnpId, TheKeySequence) {
    // The published initiation key starts 6a b5 da ed and ends e7 73 39.
    uint8_t v = ISAPNP_LFSR_INIT;
    std::vector<uint8_t> key;
    for (int i = 0; i < 32; i++, v = isapnp_lfsr_next(v)) key.push_back(v);
    EXPECT_EQ(key[1], 0xb5);
    EXPECT_EQ(key[2], 0xda);
    EXPECT_EQ(key[3], 0xed);
    EXPECT_EQ(key[29], 0xe7);
    EXPECT_EQ(key[30], 0x73);
    EXPECT_EQ(key[31], 0x39);
}

TEST_F(IsaPnpHost, OneDeviceWithItsStringsAndResources) {
    // Card string, device, device string, compatible ids (only the first
    // kept), an IRQ of 2 bytes, a DMA channel, a fixed port.
    const std::vector<uint8_t> card_str = {0x82, 0x04, 0x00, 'C', 'a', 'r', 'd'};
    const std::vector<uint8_t> dev_str = {0x82, 0x03, 0x00, 'U', 'r', 't'};
    ASSERT_NE(parse(cat({card_str, ldid(kSvk0001), dev_str, {0x1c, 0x41, 0xd0, 0x05, 0x01},
                         {0x1c, 0x41, 0xd0, 0x05, 0x00}, {0x22, 0x10, 0x00}, {0x2a, 0x06, 0x09},
                         {0x4b, 0x78, 0x03, 0x08}, kEnd})),
              nullptr);
    ASSERT_EQ(count(list), 1);
    EXPECT_STREQ(list->ipi_devident, "Card");
    EXPECT_STREQ(list->ipi_devlogic, "SVK0001");
    EXPECT_STREQ(list->ipi_devcompat, "PNP0501");
    EXPECT_STREQ(list->ipi_devstring, "Urt");
    EXPECT_EQ(list->ipi_pref, ISAPNP_DEP_ACCEPTABLE);
    ASSERT_EQ(list->ipi_nirq, 1);
    EXPECT_EQ(list->ipi_irq[0].bits, 0x10);
    EXPECT_EQ(list->ipi_irq[0].flags, ISAPNP_IRQTYPE_EDGE_PLUS);  // 2-byte item
    ASSERT_EQ(list->ipi_ndrq, 1);
    EXPECT_EQ(list->ipi_drq[0].bits, 0x06);
    EXPECT_EQ(list->ipi_drq[0].flags, 0x09);
    ASSERT_EQ(list->ipi_nio, 1);
    EXPECT_EQ(list->ipi_io[0].minbase, 0x378u);
    EXPECT_EQ(list->ipi_io[0].maxbase, 0x378u);
    EXPECT_EQ(list->ipi_io[0].length, 8u);
    EXPECT_EQ(host::console_take(), "");
}

TEST_F(IsaPnpHost, AlternativesFlattenWithTheCommonResourcesLast) {
    // Device: common port 0x100, then alternatives with preference 0 (port
    // 0x200) and 2 (port 0x300); a memory range of length 0 is dropped.
    const std::vector<uint8_t> mem0 = {0x81, 0x09, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x0d, 0x01, 0x00, 0x00, 0x00};
    ASSERT_NE(parse(cat({ldid(kSvk0001), io(0x100, 0x100), mem0, {0x31, 0x00}, io(0x200, 0x200), {0x31, 0x02},
                         io(0x300, 0x300), {0x38}, kEnd})),
              nullptr);
    ASSERT_EQ(count(list), 2);
    const struct isapnp_attach_info* a = list;
    const struct isapnp_attach_info* b = list->ipi_sibling;
    EXPECT_EQ(a->ipi_pref, 0);
    EXPECT_EQ(b->ipi_pref, 2);
    for (const auto* r : {a, b}) {
        EXPECT_STREQ(r->ipi_devlogic, "SVK0001");
        ASSERT_EQ(r->ipi_nio, 2);
        EXPECT_EQ(r->ipi_io[1].minbase, 0x100u);
        EXPECT_EQ(r->ipi_nmem, 0);
    }
    EXPECT_EQ(a->ipi_io[0].minbase, 0x200u);
    EXPECT_EQ(b->ipi_io[0].minbase, 0x300u);
}

TEST_F(IsaPnpHost, SerialIdentifierDifferences) {
    struct Case {
        const char* what;
        int byte;  // identifier byte sent differently; -1 none sent at all
        const char* console;
    } cases[] = {
        {"checksum byte differs: silent", 8, ""},
        {"serial byte differs: one message", 5, "isapnp0: card 1 violates PnP spec; byte 5\n"},
        {"no identifier: the item starts at byte 0", -1, "isapnp0: card 1 violates PnP spec; byte 0\n"},
    };
    for (const Case& tc : cases) {
        std::vector<uint8_t> items = cat({ldid(kSvk0001), io(0x200, 0x200), kEnd});
        std::vector<uint8_t> s;
        if (tc.byte >= 0) {
            s.assign(sc.sc_id[0], sc.sc_id[0] + 9);
            s[tc.byte] ^= 0xff;
        }
        s.insert(s.end(), items.begin(), items.end());
        isapnp_free_list(list);
        ASSERT_NE(parse(s, true), nullptr) << tc.what;
        EXPECT_EQ(count(list), 1) << tc.what;
        EXPECT_EQ(list->ipi_nio, 1) << tc.what;
        EXPECT_EQ(host::console_take(), tc.console) << tc.what;
    }
}

TEST_F(IsaPnpHost, ErrorsAndTimeouts) {
    // A resource before any device is an error; ten end the parse.
    std::vector<uint8_t> orphans;
    for (int i = 0; i < 10; i++) orphans.insert(orphans.end(), {0x4b, 0x78, 0x03, 0x08});
    EXPECT_EQ(parse(cat({orphans, kEnd})), nullptr);
    std::string out = host::console_take();
    EXPECT_NE(out.find("isapnp0: No current device for tag, card 1\n"), std::string::npos);
    EXPECT_NE(out.find("isapnp0: Too many tag errors, card 1\n"), std::string::npos);

    // Nine errors are only reported.
    orphans.resize(9 * 4);
    EXPECT_NE(parse(cat({orphans, ldid(kSvk0001), kEnd})), nullptr);
    EXPECT_EQ(host::console_take().find("Too many"), std::string::npos);

    // The card stops answering in the middle of the device.
    ports.stall_after = 9 + 8;
    EXPECT_EQ(parse(cat({ldid(kSvk0001), io(0x200, 0x200), kEnd})), nullptr);
    EXPECT_EQ(host::console_take(), "isapnp0: Resource timeout, card 1\n");
}

TEST_F(IsaPnpHost, ResourceDataWithoutAnEndTagEnds) {
    // Items the card may send but the parse does not keep: version,
    // vendor-defined small and large, Unicode identifier.
    const std::vector<uint8_t> harmless = {0x0a, 0x10, 0x10, 0x71, 0x00, 0x84, 0x01, 0x00, 0x00,
                                           0x83, 0x02, 0x00, 0x41, 0x42};
    // A long run of well-formed items (the serial identifier is 9 bytes).
    std::vector<uint8_t> versions;
    while (versions.size() < 4096) versions.insert(versions.end(), {0x0a, 0x10, 0x10});
    // Exactly 4096 bytes with the end tag last: 9 + 6 + 1359 * 3 + 2 + 2;
    // and one byte more.
    std::vector<uint8_t> filler;
    for (int i = 0; i < 1359; i++) filler.insert(filler.end(), {0x0a, 0x10, 0x10});
    const std::vector<uint8_t> at_bound = cat({ldid(kSvk0001), filler, {0x71, 0x00}, kEnd});
    const std::vector<uint8_t> past_bound = cat({ldid(kSvk0001), filler, {0x72, 0x00, 0x00}, kEnd});
    struct Case {
        const char* name;
        std::vector<uint8_t> items;
        bool parsed;
        std::string report;
    } cases[] = {
        // What a card that stops short sends after its data: zeros, which
        // read as a reserved tag.
        {"no end tag", cat({ldid(kSvk0001), io(0x200, 0x200)}), false,
         "isapnp0: Unknown tag 0x00, card 1\n"},
        {"reserved names are tag errors", cat({ldid(kSvk0001), {0x50}, {0x87, 0x01, 0x00, 0x00}, kEnd}), true,
         "isapnp0: Unknown tag 0x0a, card 1\nisapnp0: Unknown tag 0x87, card 1\n"},
        {"kept-out items are no errors", cat({ldid(kSvk0001), harmless, kEnd}), true, ""},
        {"endless valid items", versions, false, "isapnp0: Resource data without an end tag, card 1\n"},
        {"end tag at the bound", at_bound, true, ""},
        {"end tag past the bound", past_bound, false, "isapnp0: Resource data without an end tag, card 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        isapnp_free_list(list);
        struct isapnp_attach_info* got = parse(c.items);
        EXPECT_EQ(got != nullptr, c.parsed);
        const std::string out = host::console_take();
        if (c.parsed)
            EXPECT_EQ(out, c.report);
        else
            EXPECT_NE(out.find(c.report), std::string::npos) << out;
        if (!c.parsed && c.report.find("Unknown") != std::string::npos) {
            EXPECT_NE(out.find("isapnp0: Too many tag errors, card 1\n"), std::string::npos) << out;
        }
        // Never more than the bound is read from the card.
        EXPECT_LE(ports.pos, 4096u);
    }
}

TEST_F(IsaPnpHost, AnOverlongItemIsSkippedWholeAndParsingGoesOn) {
    // A 300-byte identifier string: one error, the string cut, and the
    // items after it still parsed.
    std::vector<uint8_t> big = {0x82, 0x2c, 0x01};
    big.resize(3 + 300, 'x');
    ASSERT_NE(parse(cat({ldid(kSvk0001), big, io(0x200, 0x200), kEnd})), nullptr);
    EXPECT_EQ(host::console_take(), "isapnp0: Maximum tag size exceeded, card 1\n");
    EXPECT_EQ(strlen(list->ipi_devstring), 15u);
    EXPECT_EQ(list->ipi_nio, 1);
}

TEST_F(IsaPnpHost, ResourcesPastTheRecordAreDroppedAndCounted) {
    std::vector<uint8_t> ports9;
    for (int i = 0; i < 9; i++) ports9 = cat({ports9, io(uint16_t(0x200 + 8 * i), uint16_t(0x200 + 8 * i))});
    ASSERT_NE(parse(cat({ldid(kSvk0001), ports9, kEnd})), nullptr);
    EXPECT_EQ(list->ipi_nio, ISAPNP_NUM_IO);
    EXPECT_EQ(list->ipi_io[7].minbase, 0x238u);
    EXPECT_NE(host::console_take().find("card 1"), std::string::npos);

    // Common entries that no longer fit an alternative are dropped too.
    std::vector<uint8_t> irqs;
    for (int i = 0; i < 16; i++) irqs = cat({irqs, {0x22, uint8_t(1u << (i % 8)), 0x00}});
    ASSERT_NE(parse(cat({ldid(kSvk0001), irqs, {0x30}, {0x22, 0x00, 0x80}, {0x38}, kEnd})), nullptr);
    ASSERT_EQ(count(list), 1);
    EXPECT_EQ(list->ipi_nirq, ISAPNP_NUM_IRQ);
    EXPECT_EQ(list->ipi_irq[0].bits, 0x8000);  // the alternative's own first
}

// What was written to each register, last value.
std::map<uint8_t, uint8_t> last_writes(const FakePorts& p) {
    std::map<uint8_t, uint8_t> m;
    for (auto [r, v] : p.writes) m[r] = v;
    return m;
}

TEST_F(IsaPnpHost, ConfigurationRegisters) {
    struct isapnp_attach_info ipa = {};
    ipa.ipi_nio = 1;
    ipa.ipi_io[0].base = 0x2f8;
    ipa.ipi_nmem = 1;
    ipa.ipi_mem[0].base = 0xd0000;
    ipa.ipi_mem[0].length = 0x4000;
    ipa.ipi_nmem32 = 1;
    ipa.ipi_mem32[0].base = 0x12345678;
    ipa.ipi_mem32[0].length = 0x00010000;
    ipa.ipi_nirq = 2;
    ipa.ipi_irq[0] = {3, ISAPNP_IRQTYPE_LEVEL_MINUS | 0x30, 0};
    ipa.ipi_irq[1] = {5, ISAPNP_IRQTYPE_EDGE_MINUS, 0};
    ipa.ipi_ndrq = 1;
    ipa.ipi_drq[0] = {1, 0, 0};
    isapnp_configure(&sc, 2, &ipa);
    auto w = last_writes(ports);
    EXPECT_EQ(ports.writes.front(), std::make_pair(ISAPNP_LOGICAL_DEV_NUM, uint8_t(2)));
    EXPECT_EQ(w[0x60], 0x02);
    EXPECT_EQ(w[0x61], 0xf8);
    EXPECT_EQ(w[0x62], 0x00);  // absent descriptors are zero
    EXPECT_EQ(w[0x40], 0x0d);
    EXPECT_EQ(w[0x41], 0x00);
    EXPECT_EQ(w.count(0x42), 0u);  // the control byte is left alone
    EXPECT_EQ(w[0x43], 0x00);
    EXPECT_EQ(w[0x44], 0x40);
    EXPECT_EQ(w[0x70], 3);
    EXPECT_EQ(w[0x71], 1);  // low-true level
    EXPECT_EQ(w[0x72], 5);
    EXPECT_EQ(w[0x73], 0);  // low-true edge
    EXPECT_EQ(w[0x74], 1);
    EXPECT_EQ(w[0x75], ISAPNP_DMA_NONE);
    const uint8_t m32[] = {0x12, 0x34, 0x56, 0x78};
    const uint8_t l32[] = {0x00, 0x01, 0x00, 0x00};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(w[uint8_t(0x76 + k)], m32[k]) << k;
        EXPECT_EQ(w[uint8_t(0x7b + k)], l32[k]) << k;
    }
    EXPECT_EQ(w.count(0x7a), 0u);
}

TEST_F(IsaPnpHost, TestingAConfigurationStepsThroughTheBases) {
    struct isapnp_attach_info ipa = {};
    ipa.ipi_ic = &host_isa_chipset;
    ipa.ipi_nio = 2;
    ipa.ipi_io[0] = {0, 0, 0x200, 0x218, 8, 8, 0};
    ipa.ipi_io[1] = {0, 0, 0x300, 0x300, 0, 1, 0};  // length 0: base 0, not mapped
    ports.busy = {0x200, 0x208};
    ASSERT_EQ(isapnp_testconfig(&tag, &tag, &ipa, 0), 0);
    EXPECT_EQ(ipa.ipi_io[0].base, 0x210u);
    EXPECT_EQ(ipa.ipi_io[1].base, 0u);
    EXPECT_TRUE(ports.mapped.empty());  // a test leaves nothing mapped

    ASSERT_EQ(isapnp_config(&tag, &tag, &ipa), 0);
    ASSERT_EQ(ports.mapped.size(), 1u);
    isapnp_unconfig(&tag, &tag, &ipa);
    EXPECT_TRUE(ports.mapped.empty());

    // Every base taken: the last map error, nothing left mapped.
    ports.busy = {0x200, 0x208, 0x210, 0x218};
    struct isapnp_attach_info two = ipa;
    two.ipi_nio = 1;
    two.ipi_nmem = 1;
    two.ipi_mem[0] = {0, 0, 0xd0000, 0xd0000, 0x1000, 0, 0};
    EXPECT_EQ(isapnp_testconfig(&tag, &tag, &two, 1), EBUSY);
    EXPECT_TRUE(ports.mapped.empty());

    // A memory region that cannot be placed undoes the ports mapped before.
    ports.busy = {0xd0000};
    EXPECT_EQ(isapnp_testconfig(&tag, &tag, &two, 1), EBUSY);
    EXPECT_TRUE(ports.mapped.empty());

    // Minimum above maximum: no candidate, a failure.
    ports.busy.clear();
    two.ipi_nmem = 0;
    two.ipi_io[0] = {0, 0, 0x300, 0x200, 8, 8, 0};
    EXPECT_NE(isapnp_testconfig(&tag, &tag, &two, 1), 0);
    EXPECT_TRUE(ports.mapped.empty());
}

TEST_F(IsaPnpHost, InterruptsAndChannelsAreChosenOrTheTestFails) {
    struct isapnp_attach_info ipa = {};
    ipa.ipi_ic = &host_isa_chipset;
    ipa.ipi_nio = 1;
    ipa.ipi_io[0] = {0, 0, 0x200, 0x200, 8, 8, 0};
    ipa.ipi_nirq = 2;
    ipa.ipi_irq[0] = {0, ISAPNP_IRQTYPE_LEVEL_PLUS, 0x0038};  // 3, 4 or 5
    ipa.ipi_irq[1] = {9, ISAPNP_IRQTYPE_EDGE_PLUS, 0};        // no possible values: 0
    ipa.ipi_ndrq = 1;
    ipa.ipi_drq[0] = {0, 0, 0x0a};  // channel 1 or 3
    host_isa_busy_irqs = 1 << 3;
    EXPECT_EQ(isapnp_testconfig(&tag, &tag, &ipa, 1), 0);
    EXPECT_EQ(ipa.ipi_irq[0].num, 4);
    EXPECT_EQ(ipa.ipi_irq[0].flags, 0x34);  // level chosen, descriptor flags kept
    EXPECT_EQ(ipa.ipi_irq[1].num, 0);
    EXPECT_EQ(ipa.ipi_irq[1].flags, 0x21);  // edge
    EXPECT_EQ(ipa.ipi_drq[0].num, 1);
    EXPECT_EQ(ports.mapped.size(), 1u);
    isapnp_unconfig(&tag, &tag, &ipa);

    // No free interrupt: EINVAL, and the ports mapped before are given back.
    host_isa_busy_irqs = 0x0038;
    EXPECT_EQ(isapnp_testconfig(&tag, &tag, &ipa, 1), EINVAL);
    EXPECT_TRUE(ports.mapped.empty());
    host_isa_busy_irqs = 0;
}

TEST_F(IsaPnpHost, MatchingAgainstDriverTables) {
    struct isapnp_attach_info ipa = {};
    int variant = -1;
    strcpy(ipa.ipi_devlogic, "XYZ1234");
    strcpy(ipa.ipi_devcompat, "PNP0501");
    EXPECT_EQ(isapnp_devmatch(&ipa, &isapnp_com_devinfo, &variant), 1);
    EXPECT_EQ(variant, 0);
    strcpy(ipa.ipi_devlogic, "AZT0001");
    EXPECT_EQ(isapnp_devmatch(&ipa, &isapnp_wss_devinfo, &variant), 1);
    EXPECT_EQ(variant, 1);
    EXPECT_EQ(isapnp_devmatch(&ipa, &isapnp_ym_devinfo, &variant), 0);
}

TEST_F(IsaPnpHost, PrintingADevice) {
    struct isapnp_attach_info ipa = {};
    strcpy(ipa.ipi_devident, "Card");
    strcpy(ipa.ipi_devlogic, "SVK0001");
    strcpy(ipa.ipi_devcompat, "PNP0501");
    strcpy(ipa.ipi_devstring, "Urt");
    ipa.ipi_nio = 2;
    ipa.ipi_io[0].base = 0x2e8;
    ipa.ipi_io[0].length = 8;
    ipa.ipi_io[1].base = 0x300;
    ipa.ipi_nirq = 1;
    ipa.ipi_irq[0].num = 5;
    EXPECT_EQ(isapnp_print(&ipa, "com"), UNCONF);
    EXPECT_EQ(host::console_take(), "com: <Card, SVK0001, PNP0501, Urt> port 0x2e8/8,0x300 irq 5");
}

}  // namespace
