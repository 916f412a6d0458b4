// The USB keyboard's fixed data: the raw-mode scan codes and the layouts
// made from the PC keyboard's, read back key by key through a small
// overlay of the definition format.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "dev/usb/ukbdmap.h"
#include "dev/wscons/wsksymdef.h"

namespace {

using Keys = std::map<int, std::vector<keysym_t>>;

const wscons_keydesc* row_of(const wscons_keydesc* tab, uint32_t name) {
    for (const wscons_keydesc* r = tab; r->map_size > 0; r++)
        if (r->name == name) return r;
    return nullptr;
}

// Keys of a layout with its bases applied under it.
Keys overlay(const wscons_keydesc* tab, uint32_t name) {
    std::vector<const wscons_keydesc*> chain;
    for (uint32_t l = name; l != 0 && chain.size() < 8;) {
        const wscons_keydesc* r = row_of(tab, l);
        if (r == nullptr) {
            ADD_FAILURE() << std::hex << "no row 0x" << l;
            return {};
        }
        chain.push_back(r);
        l = r->base;
    }
    Keys keys;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const keysym_t* m = (*it)->map;
        const int n = (*it)->map_size;
        for (int i = 0; i < n;) {
            EXPECT_TRUE(KS_IS_KEYCODE(m[i])) << std::hex << "row 0x" << (*it)->name << " position " << i;
            const int kc = KS_VALUE(m[i++]);
            std::vector<keysym_t> syms;
            while (i < n && !KS_IS_KEYCODE(m[i])) syms.push_back(m[i++]);
            keys[kc] = syms;
        }
    }
    return keys;
}

class UkbdMap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ukbd_keymap_build(), 0); }
};

TEST_F(UkbdMap, TheTwentySixCodesAndBases) {
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x0200, 0},       {0x0208, 0x0200}, {0x0210, 0x0200}, {0x10200, 0x0200}, {0x0800, 0x0200},
        {0x0808, 0x0800},  {0x0300, 0x0200}, {0x0301, 0x0300}, {0x0600, 0x0200},  {0x0608, 0x0600},
        {0x1300, 0x0600},  {0x0400, 0x0200}, {0x0401, 0x0400}, {0x0500, 0x0200},  {0x0700, 0x0200},
        {0x0900, 0x0400},  {0x0901, 0x0900}, {0x0a00, 0x0400}, {0x0a01, 0x0a00},  {0x0b00, 0x0200},
        {0x1100, 0x0200},  {0x0f00, 0x0200}, {0x0f01, 0x0f00}, {0x1000, 0x0f00},  {0x1001, 0x1000},
        {0x0c00, 0x0200},
    };
    std::map<uint32_t, uint32_t> got;
    int rows = 0;
    for (const wscons_keydesc* r = ukbd_keydesctab; r->map_size > 0; r++, rows++) got[r->name] = r->base;
    EXPECT_EQ(rows, 26);
    for (auto [name, base] : want) {
        ASSERT_TRUE(got.count(name)) << std::hex << name;
        EXPECT_EQ(got[name], base) << std::hex << name;
    }
    EXPECT_EQ(ukbd_keymapdata.layout, 0x0200u);
    EXPECT_EQ(ukbd_keymapdata.keydesc, ukbd_keydesctab);
    // Building again keeps the same tables.
    const keysym_t* us = ukbd_keydesctab[0].map;
    ASSERT_EQ(ukbd_keymap_build(), 0);
    EXPECT_EQ(ukbd_keydesctab[0].map, us);
}

// Each layout's keys, looked up by usage, are the PC layout's keys of the
// scan code that usage sends.
TEST_F(UkbdMap, EveryLayoutIsThePcLayoutByUsage) {
    for (const wscons_keydesc* r = ukbd_keydesctab; r->map_size > 0; r++) {
        const Keys usb = overlay(ukbd_keydesctab, r->name);
        const Keys pc = overlay(pckbd_keydesctab, r->name);
        for (int u = 0; u < 256; u++) {
            const int sc = ukbd_trtab[u];
            auto p = pc.find(sc);
            auto k = usb.find(u);
            if (sc == 0 || p == pc.end()) {
                EXPECT_EQ(k, usb.end()) << std::hex << "layout 0x" << r->name << " usage 0x" << u;
                continue;
            }
            ASSERT_NE(k, usb.end()) << std::hex << "layout 0x" << r->name << " usage 0x" << u;
            EXPECT_EQ(k->second, p->second) << std::hex << "layout 0x" << r->name << " usage 0x" << u;
        }
    }
}

TEST_F(UkbdMap, KeysByUsage) {
    struct Case {
        uint32_t layout;
        int usage;
        std::vector<keysym_t> syms;
    };
    const Case cases[] = {
        {KB_US, 0x04, {'a'}},                              // A
        {KB_US, 0x1e, {'1', '!'}},                          // 1
        {KB_US, 0xe1, {KS_Shift_L}},                        // left shift
        {KB_US, 0x54, {KS_KP_Divide}},                      // keypad slash, an 0xe0 key
        {KB_US, 0x48, {KS_Pause}},                          // pause
        {KB_DE, 0x1c, {'z'}},                               // German Y key
        {KB_DE, 0x64, {'<', '>', '|', u'¦'}},               // the ISO key beside left shift
        {KB_UK, 0x32, {'#', '~'}},                          // non-US hash
        {KB_UK, 0x31, {'#', '~'}},                          // backslash sends the same scan code
        {KB_US | KB_DVORAK, 0x14, {'\'', '"'}},             // Q on Dvorak
    };
    for (const Case& c : cases) {
        const Keys keys = overlay(ukbd_keydesctab, c.layout);
        auto k = keys.find(c.usage);
        ASSERT_NE(k, keys.end()) << std::hex << c.layout << "/" << c.usage;
        // Plain keysyms may stand for their upper case implicitly.
        EXPECT_EQ(k->second, c.syms) << std::hex << c.layout << "/" << c.usage;
    }
}

TEST(UkbdRaw, ScanCodesOfEvents) {
    struct Case {
        unsigned event;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {0x004, {0x1e}},              // A down
        {0x104, {0x9e}},              // A up
        {0x0e4, {0xe0, 0x1d}},        // right control down
        {0x1e4, {0xe0, 0x9d}},        // and up
        {0x048, {0xe1, 0x1d, 0x45}},  // pause down
        {0x148, {0xe1, 0x9d, 0xc5}},  // pause up
        {0x052, {0xe0, 0x48}},        // up arrow
        {0x0a0, {}},                  // a usage without a scan code
        {0x000, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[3] = {};
        const int n = ukbd_raw_bytes(c.event, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << std::hex << c.event;
    }
}

}  // namespace
