// The Tulip serial ROM: reading a 93Cx6 through CSR9 bit by bit, the
// checksums, the ISV layout, the station address and the older forms.
// Checksums of the fixtures come from python3's zlib.crc32 (the ROM's
// checksum is its low 16 bits).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/tests/tlp_fake_csr.h"
#include "dev/ic/tulip_romvar.h"
#include "dev/ic/tulipvar.h"
#include "kern/kern_malloc_fault.h"
#include "sys/malloc.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"

using tlp_test::isv_rom;
using tlp_test::put16;
using tlp_test::Rig;

namespace {

// One controller at device 0 whose leaf (at 30) has one MII-on-SIA block
// with empty sequences.
const std::vector<uint8_t> kLeafMii = {0x00, 0x08, 1, 0x85, 0x03, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned kCrcV1 = 0xc161;      // zlib.crc32(rom[:126]) & 0xffff, version 1
constexpr unsigned kCrcV2 = 0x86e8;      // the same ROM with version 2
constexpr unsigned kCrcV2At94 = 0x76c3;  // zlib.crc32(rom[:94]) & 0xffff, version 2
constexpr unsigned kCrc9and10 = 0xfa66;  // controllers at devices 9 and 10, leaf at 40

// Builds the one-controller image with the given version byte and no checksum: the words at 126
// and 94 stay 0 until a test stores one with put16. The version byte lies in the checksummed
// range, which is why each version has its own constant above.
std::vector<uint8_t> rom_f1(int version) {
    auto rom = isv_rom({{0, 30}}, 30, kLeafMii);
    rom[TLP_ROM_VERSION] = static_cast<uint8_t>(version);
    return rom;
}

// Byte i is i * 7 + 3 modulo 256, so 256 neighbouring bytes all differ and a dropped, repeated or
// shifted byte shows. The image starts 0x03, 0x0a, 0x11, and byte 127 is 892 mod 256 = 0x7c, the
// values the debug dump test looks for at both ends.
std::vector<uint8_t> pattern(size_t bytes) {
    std::vector<uint8_t> img(bytes);
    for (size_t i = 0; i < bytes; i++) img[i] = static_cast<uint8_t>(i * 7 + 3);
    return img;
}

const uint8_t kAddr1[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

}  // namespace

TEST(tlp_srom, read_sizes_the_rom_by_its_dummy_zero_and_copies_it_whole) {
    // A ROM with n address bits holds 2^n words of 16 bits, hence 2 << n bytes: 2 << 6 = 128 and 2
    // << 8 = 512.
    struct row {
        int addrbits;
        size_t bytes;
    };
    for (row r : {row{6, 128}, row{8, 512}}) {
        SCOPED_TRACE(r.addrbits);
        Rig rig(TULIP_CHIP_21143);
        rig.csr.rom.addrbits = r.addrbits;
        auto img = pattern(r.bytes);
        rig.csr.rom.load(img);
        ASSERT_EQ(tlp_read_srom(&rig.sc), 1);
        ASSERT_NE(rig.sc.srom, nullptr);
        EXPECT_EQ(rig.sc.srom_addrbits, r.addrbits);
        EXPECT_EQ(std::vector<uint8_t>(rig.sc.srom, rig.sc.srom + r.bytes), img);
        EXPECT_EQ(rig.csr.written(TLP_CSR_ROMMII).back(), 0u);
        // On success tlp_read_srom leaves the heap copy to its caller. The pointer is cleared
        // after the free so that nothing can reach the released block through rig.sc.
        kern_free(rig.sc.srom);
        rig.sc.srom = nullptr;
    }
}

TEST(tlp_srom, a_rom_that_never_answers_is_read_as_128_bytes) {
    Rig rig(TULIP_CHIP_21143);
    // A broken ROM gives no dummy zero at any address length, so sizing falls back to 6 address
    // bits. The read still succeeds and each data bit comes back as 1, hence 128 bytes of 0xff.
    rig.csr.rom.broken = true;
    rig.csr.rom.load(pattern(128));
    host::console_take();
    ASSERT_EQ(tlp_read_srom(&rig.sc), 1);
    EXPECT_EQ(rig.sc.srom_addrbits, 6);
    for (int i = 0; i < 128; i++) ASSERT_EQ(rig.sc.srom[i], 0xff) << i;
    kern_free(rig.sc.srom);
    rig.sc.srom = nullptr;
}

// A 32- or 64-byte ROM cannot hold what the parsers read; the board is
// given up rather than read past its copy.
TEST(tlp_srom, roms_of_four_or_five_address_bits_are_refused) {
    for (int bits : {4, 5}) {
        SCOPED_TRACE(bits);
        Rig rig(TULIP_CHIP_21143);
        rig.csr.rom.addrbits = bits;
        rig.csr.rom.load(pattern(size_t(2) << bits));
        EXPECT_EQ(tlp_read_srom(&rig.sc), 0);
        EXPECT_EQ(rig.sc.srom, nullptr);
    }
}

TEST(tlp_srom, a_refused_copy_allocation_gives_up_without_a_copy) {
    Rig rig(TULIP_CHIP_21143);
    rig.csr.rom.load(pattern(128));
    // Set after the Rig is built, so the allocation refused is the one for the ROM copy. 0 refuses
    // the next allocation and -1 turns the fault off; it is put back before the expectations so
    // that nothing later is refused.
    kern_malloc_fail_after = 0;
    int r = tlp_read_srom(&rig.sc);
    kern_malloc_fail_after = -1;
    EXPECT_EQ(r, 0);
    EXPECT_EQ(rig.sc.srom, nullptr);
}

TEST(tlp_srom, checksums_at_126_and_94_and_the_isv_rules) {
    struct row {
        const char* what;
        int version;
        int at126;   // -1: leave 0
        int at94;    // -1: leave 0
        int crcok;
        int isv;
    };
    // A matching checksum at 126, or failing that at 94 in version 2, makes both answers 1. A word
    // of 0 or 0xffff counts as no checksum: a version 1 ROM is still taken without one, a version
    // 2 ROM is not. A plain mismatch, such as 0xc161 ^ 1 = 0xc160, is refused.
    const row rows[] = {
        {"version 1, checksum at 126", 1, kCrcV1, -1, 1, 1},
        {"version 2, checksum at 126", 2, kCrcV2, -1, 1, 1},
        {"version 2, checksum only at 94", 2, 0x1234, kCrcV2At94, 1, 1},
        {"version 2, no checksum", 2, 0xffff, -1, 0, 0},
        {"version 1, no checksum", 1, 0xffff, -1, 0, 1},
        {"version 1, checksum word 0", 1, 0, -1, 0, 1},
        {"broken checksum", 1, kCrcV1 ^ 1, -1, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto rom = rom_f1(r.version);
        if (r.at126 >= 0) put16(rom, TLP_ROM_CRC32_CHECKSUM, static_cast<unsigned>(r.at126));
        if (r.at94 >= 0) put16(rom, TLP_ROM_CRC32_CHECKSUM2, static_cast<unsigned>(r.at94));
        EXPECT_EQ(tlp_srom_crcok(rom.data()), r.crcok);
        EXPECT_EQ(tlp_isv_srom(rom.data()), r.isv);
    }
}

TEST(tlp_srom, isv_address_per_controller) {
    struct row {
        int devno;
        int ok;
        uint8_t last;
    };
    // Both entries point at the same leaf, so the rows differ in the entry found: device 9 is
    // entry 0 and gets the address ending in 01, device 10 is entry 1 and gets 02. Device 11 has
    // no entry and the call returns 0.
    auto rom = isv_rom({{9, 40}, {10, 40}}, 40, kLeafMii);
    put16(rom, TLP_ROM_CRC32_CHECKSUM, kCrc9and10);
    for (row r : {row{9, 1, 0x01}, row{10, 1, 0x02}, row{11, 0, 0}}) {
        SCOPED_TRACE(r.devno);
        Rig rig(TULIP_CHIP_21143);
        rig.sc.devno = r.devno;
        rig.set_rom(rom, 6);
        uint8_t ea[6] = {};
        ASSERT_EQ(tlp_isv_srom_enaddr(&rig.sc, ea), r.ok);
        if (r.ok) {
            EXPECT_EQ(memcmp(ea, kAddr1, 5), 0);
            EXPECT_EQ(ea[5], r.last);
        }
    }
}

// A single controller is entry 0 whatever its device number.
TEST(tlp_srom, one_controller_is_entry_zero) {
    auto rom = rom_f1(1);
    Rig rig(TULIP_CHIP_21143);
    // No entry names device 7: the ROM lists device 0. With several controllers that would be a
    // refusal, as for device 11 above.
    rig.sc.devno = 7;
    rig.set_rom(rom, 6);
    uint8_t ea[6] = {};
    ASSERT_EQ(tlp_isv_srom_enaddr(&rig.sc, ea), 1);
    EXPECT_EQ(memcmp(ea, kAddr1, 6), 0);
}

// Leaves, blocks, sequences and controller entries beyond the copy: the
// controller counts as not described, so the front end gives the board
// up ("sorry, unable to handle your board").  The copy is a heap block of
// exactly its size, so a read past it is caught.
TEST(tlp_srom, descriptions_beyond_the_copy_are_not_taken) {
    struct row {
        const char* what;
        int chip;
        int leaf_at;
        std::vector<uint8_t> leaf;
        int count;
    };
    // Lengths are followed from where they stand. For "block length past the end" the leaf starts
    // at 110, its block at 113, and 0xff means a length of 0x7f: 114 + 127 = 241, beyond 128. In
    // "reset sequence past the end" the length 0x40 stands at byte 107, so the sequence would
    // reach byte 171 at least.
    const row rows[] = {
        {"leaf offset past the end", TULIP_CHIP_21143, 0x7f00, {}, 1},
        {"leaf header at the last byte", TULIP_CHIP_21143, 127, {0x00}, 1},
        {"block length past the end", TULIP_CHIP_21143, 110, {0x00, 0x08, 1, 0xff, 0x02, 0x00}, 1},
        {"reset sequence past the end", TULIP_CHIP_21143, 100, {0x00, 0x08, 1, 0x85, 0x03, 0x00, 0x00, 0x40}, 1},
        {"select sequence past the end", TULIP_CHIP_21140, 110, {0x00, 0x08, 0x3f, 1, 0x85, 0x01, 0x00, 0x40}, 1},
        {"second block past the end", TULIP_CHIP_21140, 118,
         {0x00, 0x08, 0x3f, 2, 0x00, 0x00, 0x00, 0x08, 0x03, 0x01}, 1},
        {"21041 SIA values past the end", TULIP_CHIP_21041, 122, {0x00, 0x00, 1, 0x40, 0x01, 0xef}, 1},
        {"controller entries past the end", TULIP_CHIP_21143, 30, kLeafMii, 40},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::pair<int, int>> chips{{0, r.leaf_at}};
        auto rom = isv_rom(chips, r.leaf_at, r.leaf);
        rom[TLP_ROM_CHIP_COUNT] = static_cast<uint8_t>(r.count);
        // With one controller the device number is not compared, so the last row needs a count
        // above 1 and an entry that does not match. Entry 0 says 3 and the board is 5, which sends
        // the search on to entries the 128 bytes cannot hold.
        if (r.count > 1) rom[TLP_ROM_CHIPn_DEVICE_NUMBER(0)] = 3;
        put16(rom, TLP_ROM_CRC32_CHECKSUM, 0xffff);
        Rig rig(r.chip);
        rig.sc.devno = 5;
        rig.set_rom(rom, 6);
        uint8_t ea[6] = {};
        EXPECT_EQ(tlp_isv_srom_enaddr(&rig.sc, ea), 0);
    }
}

TEST(tlp_srom, old_forms) {
    struct row {
        const char* what;
        std::vector<uint8_t> rom;
        int addrbits;
        int ok;
        std::vector<uint8_t> addr;
    };
    // The DEC address ROM: address, checksum (0x030f for 00:00:5e:00:53:02),
    // reversed, again, test pattern.
    std::vector<uint8_t> dec(128, 0);
    const uint8_t blk[8] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02, 0x0f, 0x03};
    // Bytes 0-7 hold the address and checksum, 8-15 the same eight backwards, 16-23 forwards
    // again. The checksum doubles the running sum before adding each little-endian word: 0x0000,
    // 0x005e, then 0x00bc + 0x0253 = 0x030f.
    for (int i = 0; i < 8; i++) {
        dec[i] = blk[i];
        dec[8 + i] = blk[7 - i];
        dec[16 + i] = blk[i];
    }
    const uint8_t tp[8] = {0xff, 0x00, 0x55, 0xaa, 0xff, 0x00, 0x55, 0xaa};
    memcpy(&dec[24], tp, 8);
    // Index 9 is 8 + 1, the mirror of blk[6], and 22 is 16 + 6. As the three copies still agree
    // with each other, it is the sum itself that rejects the image.
    std::vector<uint8_t> dec_bad = dec;
    dec_bad[6] ^= 1;  // the checksum word, in all three places it stands
    dec_bad[9] ^= 1;
    dec_bad[22] ^= 1;

    std::vector<uint8_t> swapped(128, 0);
    const uint8_t sw[6] = {0x60, 0x00, 0x53, 0xf5, 0x05, 0x00};  // 00:60:f5:53:00:05 in swapped pairs
    memcpy(&swapped[0], sw, 6);
    memcpy(&swapped[20], sw, 6);
    std::vector<uint8_t> swapped_late(128, 0);
    memcpy(&swapped_late[20], sw, 6);
    memcpy(&swapped_late[84], sw, 6);
    swapped_late[0] = 0x02;  // keeps the blank-form test from taking it

    std::vector<uint8_t> cobalt(128, 0x55);
    const uint8_t cb[6] = {0x00, 0x10, 0xe0, 0x00, 0x53, 0x03};
    memcpy(&cobalt[0], cb, 6);

    // An address with 0xff in all the bytes after it. The three variants each spoil one condition
    // of this form: 01 in the first byte sets the group bit, a zero third byte makes the prefix
    // 00:00:00, and byte 12 holds data where a blank ROM is expected.
    std::vector<uint8_t> blank(128, 0xff);
    const uint8_t bl[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x04};
    memcpy(&blank[0], bl, 6);
    std::vector<uint8_t> multicast = blank;
    multicast[0] = 0x01;
    std::vector<uint8_t> zero_oui = blank;
    zero_oui[2] = 0;
    std::vector<uint8_t> busy = blank;
    busy[12] = 0x42;

    const row rows[] = {
        {"DEC address ROM", dec, 6, 1, {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02}},
        {"DEC address ROM, wrong checksum", dec_bad, 6, 0, {}},
        {"swapped pairs at 0", swapped, 6, 1, {0x00, 0x60, 0xf5, 0x53, 0x00, 0x05}},
        {"swapped pairs at 20", swapped_late, 6, 1, {0x00, 0x60, 0xf5, 0x53, 0x00, 0x05}},
        {"00:10:e0 at 0", cobalt, 6, 1, {0x00, 0x10, 0xe0, 0x00, 0x53, 0x03}},
        {"address alone", blank, 6, 1, {0x00, 0x00, 0x5e, 0x00, 0x53, 0x04}},
        {"address alone, multicast", multicast, 6, 0, {}},
        {"address alone, zero prefix", zero_oui, 6, 0, {}},
        {"address with data after it", busy, 6, 0, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        Rig rig(TULIP_CHIP_21040);
        rig.set_rom(r.rom, r.addrbits);
        uint8_t ea[6] = {};
        ASSERT_EQ(tlp_parse_old_srom(&rig.sc, ea), r.ok);
        if (r.ok) {
            EXPECT_EQ(std::vector<uint8_t>(ea, ea + 6), r.addr);
        }
    }
}

TEST(tlp_srom, media_codes_map_to_media_and_the_chip_family_sia_values) {
    struct row {
        unsigned code;
        int chip;
        const char* name;
        uint32_t opmode;
        int cap;
        uint32_t sia[3];
    };
    const row rows[] = {
        {0, TULIP_CHIP_21040, "10baseT", 0x400000, 0x0800, {0xef01, 0xffff, 0}},
        {0, TULIP_CHIP_21041, "10baseT", 0x400000, 0x0800, {0xef01, 0xff3f, 0}},
        {0, TULIP_CHIP_21143, "10baseT", 0x400000, 0x0800, {0x1, 0x7f3f, 0x8}},
        {2, TULIP_CHIP_21041, "10base5", 0, 0, {0xef09, 0xf73d, 0xe}},
        {4, TULIP_CHIP_MX98715, "10baseT-FDX", 0x480200, 0x1000, {0x1, 0x7f3d, 0x8}},
        {5, TULIP_CHIP_21142, "100baseTX-FDX", 0x18c0200, 0x4000, {0, 0, 0x8}},
        {8, TULIP_CHIP_21140, "100baseFX-FDX", 0x8c0200, 0, {0, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const struct tlp_srom_media_map* t = tlp_srom_media_lookup(r.code);
        ASSERT_NE(t, nullptr);
        struct tlp_media_info tm {};
        // Bit 0 is set beforehand to show that a medium's capability is ORed in and earlier ones
        // survive.
        int cap = 0x1;
        tlp_srom_media_info(r.chip, &cap, t, &tm);
        EXPECT_STREQ(tm.name, r.name);
        EXPECT_EQ(tm.media_opmode, r.opmode);
        EXPECT_EQ(cap, r.cap | 0x1);
        EXPECT_EQ(tm.sia[0], r.sia[0]);
        EXPECT_EQ(tm.sia[1], r.sia[1]);
        EXPECT_EQ(tm.sia[2], r.sia[2]);
    }
    EXPECT_EQ(tlp_srom_media_lookup(9), nullptr);
    EXPECT_EQ(tlp_srom_media_lookup(0x3f), nullptr);
}

// Every CSR9 write is followed by at least 2 µs.
TEST(tlp_srom, the_rom_is_clocked_no_faster_than_2us_per_write) {
    Rig rig(TULIP_CHIP_21143);
    rig.csr.rom.load(pattern(128));
    // Cleared after the Rig is built, so the sum holds the delays of this read. The check is on
    // the total: n writes need at least 2n µs.
    host::delay_total_us = 0;
    ASSERT_EQ(tlp_read_srom(&rig.sc), 1);
    EXPECT_GE(host::delay_total_us, 2 * rig.csr.written(TLP_CSR_ROMMII).size());
    kern_free(rig.sc.srom);
    rig.sc.srom = nullptr;
}

TEST(tlp_srom, debug_dump_of_the_contents) {
    Rig rig(TULIP_CHIP_21143);
    rig.csr.rom.load(pattern(128));
    // The flag is global, so it is switched off right after the read and other tests stay quiet.
    // The console is emptied first because the text is compared from its first character.
    tlp_srom_debug = 1;
    host::console_take();
    ASSERT_EQ(tlp_read_srom(&rig.sc), 1);
    tlp_srom_debug = 0;
    std::string out = host::console_take();
    const std::string head =
        "tlp0: SROM size is 2^6*16 bits (128 bytes)\nSROM CONTENTS:\n\t0x03 0x0a 0x11 0x18 0x1f 0x26 0x2d 0x34 \n\t0x3b ";
    EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
    EXPECT_EQ(out.compare(out.size() - 6, 6, "0x7c \n"), 0) << out;
    kern_free(rig.sc.srom);
    rig.sc.srom = nullptr;
}

// The bit stream the ROM read clocks, checked by an independent decoder:
// the CSR9 pin levels go to a VCD file (chip select, clock, data in;
// data out changes 1 µs after the clock edge, as a 93C46 drives it) and
// sigrok's microwire and eeprom93xx decoders read back every word.
TEST(tlp_srom, sigrok_decodes_the_words_the_read_clocked) {
    if (system("sigrok-cli --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sigrok-cli";
    Rig rig(TULIP_CHIP_21143);
    auto img = pattern(128);
    rig.csr.rom.load(img);
    ASSERT_EQ(tlp_read_srom(&rig.sc), 1);
    kern_free(rig.sc.srom);
    rig.sc.srom = nullptr;

    // A second ROM model gets the same pin writes as the first, one at a time, because the trace
    // needs the data out level after each write. It must hold the same image.
    tlp_test::Eeprom93cx6 replay;
    replay.load(img);
    std::string vcd =
        "$timescale 1 us $end\n$scope module rom $end\n$var wire 1 ! CS $end\n$var wire 1 \" SK $end\n"
        "$var wire 1 # DI $end\n$var wire 1 $ DO $end\n$upscope $end\n$enddefinitions $end\n";
    unsigned long t = 0;
    // -1 differs from either level, so the first write emits all four signals and the decoders
    // know the starting state.
    int cs = -1, sk = -1, di = -1, dout = -1;
    for (uint32_t v : rig.csr.written(TLP_CSR_ROMMII)) {
        replay.pins(v);
        int ncs = (v & TLP_ROM_SR) && (v & TLP_ROM_CS), nsk = (v & TLP_ROM_SK) != 0, ndi = (v & TLP_ROM_DI) != 0;
        int ndo = replay.data_out();
        std::string at = "#" + std::to_string(t) + "\n";
        std::string ch;
        if (ncs != cs) ch += std::to_string(ncs) + "!\n";
        if (nsk != sk) ch += std::to_string(nsk) + "\"\n";
        if (ndi != di) ch += std::to_string(ndi) + "#\n";
        if (!ch.empty()) vcd += at + ch;
        if (ndo != dout) vcd += "#" + std::to_string(t + 1) + "\n" + std::to_string(ndo) + "$\n";
        cs = ncs, sk = nsk, di = ndi, dout = ndo;
        // Two time units per write leave room for the data out change at t + 1 before the next
        // write at t + 2, which keeps the timestamps rising, as a VCD file needs.
        t += 2;
    }
    vcd += "#" + std::to_string(t + 2) + "\n";
    char path[] = "/tmp/tlp_srom_XXXXXX.vcd";
    int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, vcd.data(), vcd.size()), static_cast<ssize_t>(vcd.size()));
    close(fd);
    std::string cmd = std::string("sigrok-cli -I vcd -i ") + path +
                      " -P microwire:cs=CS:sk=SK:si=DI:so=DO,eeprom93xx:addresssize=6 -A eeprom93xx 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    unlink(path);
    // Every word read, in order, at its address: 64 reads of the image.
    std::vector<std::pair<unsigned, unsigned>> reads;
    // The decoder prints an address line and then its data line, so the last address seen belongs
    // to the next data. ~0u would show up in the comparison if data came without one.
    unsigned addr = ~0u;
    for (size_t pos = 0; pos < out.size();) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.rfind("eeprom93xx-1: Address: ", 0) == 0) addr = std::stoul(line.substr(23), nullptr, 16);
        if (line.rfind("eeprom93xx-1: Data: ", 0) == 0) reads.push_back({addr, std::stoul(line.substr(20), nullptr, 16)});
    }
    ASSERT_EQ(reads.size(), 64u) << out;
    // Words hold the lower byte first: word 0 is 0x03 | 0x0a << 8 = 0x0a03.
    for (unsigned w = 0; w < 64; w++) {
        EXPECT_EQ(reads[w].first, w);
        EXPECT_EQ(reads[w].second, static_cast<unsigned>(img[2 * w] | img[2 * w + 1] << 8)) << w;
    }
}
