// The Hifn 7751-family model driven from the host as its driver drives it:
// registers through the board's PCI memory window, rings, commands and data
// in RAM, completions in virtual time.  Cipher and MAC results are checked
// against published known answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/cats.h"
#include "board/registry.h"
#include "board/tests/refused_specs.h"
#include "dev/crypto/hifn.h"
#include "dev/crypto/tests/pci_rig.h"

namespace emu {
namespace {

using Bytes = PciRig<Hifn>::Bytes;

// Turns a hex string into bytes, two digits at a time. Single spaces between pairs are allowed,
// and a lone digit at the end is dropped without complaint, since the loop needs both s[0] and
// s[1].
Bytes hex(const char* s) {
    Bytes b;
    for (; s[0] && s[1]; s += 2) {
        if (*s == ' ') {
            // The loop's own step adds 2, so stepping back by 1 first moves on by exactly one
            // character: past the space and onto the next pair.
            --s;
            continue;
        }
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    }
    return b;
}
// The bytes of the string without its terminating zero.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Flag bits of a descriptor's first word; the low bits of the same word carry the length. kValid
// gives the descriptor to the chip, and the chip clears it when it hands the descriptor back.
constexpr uint32_t kValid = 0x80000000, kJump = 0x40000000, kLast = 0x20000000, kNoIntr = 0x02000000;
constexpr uint32_t kBus = 0x20000000;  // RAM offset 0 through the bridge's inbound window
constexpr uint32_t kArea = 0x100000;   // rings and buffers, laid out as the driver lays them out
// Each ring has one 8-byte entry more than kRingSize says, for its jump descriptor. So the command
// ring takes 25 * 8 = 200 bytes and the source ring starts at 200; 81 * 8 = 648 more gives 848 for
// the destination ring, and another 648 gives 1496 for the result ring.
constexpr uint32_t kRingOff[4] = {0, 200, 1496, 848};  // command, source, result, destination
constexpr unsigned kRingSize[4] = {24, 80, 24, 80};
// One command buffer of 348 bytes and one result buffer of 40 bytes per command slot: 1792 + 24 *
// 348 = 10144, and 10144 + 24 * 40 = 11104. Changing a ring size or a stride means moving
// everything behind it.
constexpr uint32_t kCmdBufs = 1792, kResBufs = 10144, kSlop = 11104;
constexpr uint32_t kData = 0x120000;  // request data
// Indexes kRingOff, kRingSize, the ring base registers in start() and ins_. The result ring is 2
// and the destination ring 3, although the destination ring lies lower in memory.
enum { kCmd, kSrc, kRes, kDst };

// A command buffer, section by section.
struct Cmd {
    // The sections appended so far, in the order the chip reads them; the size goes into the
    // command descriptor as its length.
    Bytes b;
    // Appends the low 16 bits, least significant byte first. Higher bits are dropped, which base()
    // and engine() rely on when they pass whole 32-bit counts.
    Cmd& w16(uint32_t v) {
        b.push_back(v & 0xff);
        b.push_back((v >> 8) & 0xff);
        return *this;
    }
    // The 8-byte section that opens a command. Counts are 18 bits wide: the low 16 go in words of
    // their own and the top two share the session word. A source count of 0x12345 is stored as
    // 0x2345 with bit 14 of the session word set. The session must stay below 0x1000 or it would
    // run into those bits.
    Cmd& base(uint16_t masks, uint16_t session, uint32_t src, uint32_t dst) {
        return w16(masks).w16(session | ((dst >> 16) & 3) << 12 | ((src >> 16) & 3) << 14).w16(src).w16(dst);
    }
    // An 8-byte section for one engine, MAC or cipher: it works on count bytes, starting skip
    // bytes into the data. Bits 16 and 17 of the count travel in the top of the mask word, so
    // masks must leave bits 14 and 15 clear.
    Cmd& engine(uint16_t masks, uint16_t skip, uint32_t count) {
        return w16(masks | ((count >> 16) & 3) << 14).w16(skip).w16(count).w16(0);
    }
    // Appends x, then zeros up to pad_to bytes. A longer x is not cut, and an empty x with a
    // pad_to of 8 appends eight zeros.
    Cmd& bytes(const Bytes& x, size_t pad_to = 0) {
        b.insert(b.end(), x.begin(), x.end());
        for (size_t i = x.size(); i < pad_to; ++i) b.push_back(0);
        return *this;
    }
};

struct Seg {
    uint32_t off, len;  // RAM offset
};

// Adds the driver's side to the PCI rig: register access with the burst work-around, ring set-up,
// and the write position of each ring. Each test builds its own, so rings, sessions and virtual
// time start afresh.
class Rig : public PciRig<Hifn> {
public:
    explicit Rig(const std::string& spec_text, unsigned slot = 11) : PciRig(spec_text, slot) {}
    uint32_t rd(unsigned win, uint32_t off) {
        // A read ends a run of adjacent writes, so the next wr() needs no write to the revision
        // register in front of it.
        last_win_ = -1;
        uint32_t v = 0;
        EXPECT_TRUE(board.read(reg_addr(win, off), 4, v, Access::Read));
        return v;
    }
    // As the driver writes: on a chip without burst writes, the word after
    // the last one written is preceded by the same value to the revision
    // register.
    void wr(unsigned win, uint32_t off, uint32_t v) {
        // start() meets this case twice on a 7811: ring base 0x3c is followed by 0x40, and 0x40 by
        // 0x44. The window must match too, since equal offsets in different windows are not
        // neighbours.
        if (chip && (chip->flags() & Hifn::kFlagNoBurst) && last_win_ == int(win) && off == last_off_ + 4) {
            EXPECT_TRUE(board.write(reg_addr(1, 0x98), 4, v));
        }
        EXPECT_TRUE(board.write(reg_addr(win, off), 4, v));
        last_win_ = int(win);
        last_off_ = off;
    }
    // Plain writes, for the tests of the rule itself.
    void raw_wr(unsigned win, uint32_t off, uint32_t v) { EXPECT_TRUE(board.write(reg_addr(win, off), 4, v)); }

    // The driver's register set-up, then every ring enabled.
    void start(uint32_t unit_cfg = 0x1344) {
        wr(0, 0x04, 2);
        wr(0, 0x1c, 0x400);
        wr(0, 0x10, 0x200);
        static constexpr uint32_t kRingReg[4] = {0x0c, 0x1c, 0x2c, 0x3c};
        for (unsigned r = 0; r < 4; ++r) wr(1, kRingReg[r], kBus + kArea + kRingOff[r]);
        wr(1, 0x40, 0x40404040 | 0x3e3e3c3c);
        wr(1, 0x44, 0x22322021);
        wr(0, 0x0c, unit_cfg);
        wr(0, 0x08, 0x200);
        wr(1, 0x48, 0x10017);
        wr(1, 0x40, 0x80808080);
    }

    // Puts one descriptor on ring r, wrapping through the jump descriptor.
    void desc(unsigned r, uint32_t w0, uint32_t addr) {
        const uint32_t ring = kArea + kRingOff[r];
        if (ins_[r] == kRingSize[r]) {
            put32(ring + 8 * kRingSize[r] + 4, kBus + ring);
            put32(ring + 8 * kRingSize[r], kValid | kJump | kLast | kNoIntr);
            ins_[r] = 0;
        }
        // The address goes first and the word with kValid last, so the descriptor is complete by
        // the time it belongs to the chip. The jump descriptor above keeps the same order.
        put32(ring + 8 * ins_[r] + 4, addr);
        put32(ring + 8 * ins_[r], w0);
        ++ins_[r];
    }
    // Queues a request; returns its command slot (result buffer i).
    unsigned submit(const Cmd& c, const std::vector<Seg>& src, const std::vector<Seg>& dst,
                    uint32_t result_len = 40) {
        // Works out the slot that desc() will use, including its wrap from 24 to 0. It must be
        // known beforehand because it picks the 348-byte command buffer. The result ring has the
        // same size and gets one descriptor per request, so the same number indexes it and its
        // buffers.
        const unsigned slot = ins_[kCmd] == kRingSize[kCmd] ? 0 : ins_[kCmd];
        put(kCmdBufs + kArea + 348 * slot, c.b);
        desc(kCmd, uint32_t(c.b.size()) | kValid | kLast | kNoIntr, kBus + kArea + kCmdBufs + 348 * slot);
        // Only the last segment carries kLast, which marks where this request's data ends. With
        // segments of 8 and 4 bytes the first goes without it and the second has it.
        for (size_t i = 0; i < src.size(); ++i)
            desc(kSrc, src[i].len | kValid | kNoIntr | (i + 1 == src.size() ? kLast : 0), kBus + src[i].off);
        // The one descriptor without kNoIntr, so a finished request raises the result ring's done
        // bit and no other ring's.
        desc(kRes, result_len | kValid | kLast, kBus + kArea + kResBufs + 40 * slot);
        for (size_t i = 0; i < dst.size(); ++i)
            desc(kDst, dst[i].len | kValid | kNoIntr | (i + 1 == dst.size() ? kLast : 0), kBus + dst[i].off);
        wr(1, 0x44, rd(1, 0x44) | 0x4);  // the command-waiting interrupt, as on every submission
        return slot;
    }
    // True while the chip still owns the result descriptor, so a finished request gives false.
    bool result_valid(unsigned slot) { return get32(kArea + kRingOff[kRes] + 8 * slot) & kValid; }
    // The MAC starts 12 bytes into the 40-byte result buffer, which leaves room for up to 28
    // bytes.
    Bytes result_mac(unsigned slot, size_t n) { return mem(kArea + kResBufs + 40 * slot + 12, n); }

    // One request over data at kData, in place, run to completion.
    Bytes run(const Cmd& c, const Bytes& in, Bytes* mac = nullptr, size_t mac_len = 0) {
        put(kData, in);
        const unsigned slot = submit(c, {{kData, uint32_t(in.size())}}, {{kData, uint32_t(in.size())}});
        run_us(100);
        EXPECT_FALSE(result_valid(slot));
        if (mac) *mac = result_mac(slot, mac_len);
        return mem(kData, in.size());
    }


private:
    // Next entry to fill on each ring. It runs from 0 up to and including kRingSize, where the
    // full value means that the next desc() wraps.
    unsigned ins_[4] = {};
    // Window and offset of the last wr(), for the burst work-around; -1 means that no write counts
    // as the previous one.
    int last_win_ = -1;
    uint32_t last_off_ = 0;
};

// The flags differ per model and drive the model's behaviour, so they are checked exactly. The
// identity dword is device over vendor: 0x000513a3 for the 7751.
TEST(Hifn, EveryModelShowsItsIdentityTwoBarsAndInta) {
    const struct {
        const char* model;
        uint16_t vendor, device;
        uint32_t flags;
    } cases[] = {{"7751", 0x13a3, 0x0005, 0},        {"7751-netsec", 0x1660, 0x7751, 0},
                 {"aeon", 0x14e1, 0x0005, 0},        {"7811", 0x13a3, 0x0007, 0x69},
                 {"7951", 0x13a3, 0x0012, 0x03},     {"7955", 0x13a3, 0x0020, 0x17},
                 {"7956", 0x13a3, 0x001d, 0x17}};
    for (const auto& k : cases) {
        Rig rig(std::string("hifn,model=") + k.model + ",rev=0x61");
        ASSERT_NE(rig.chip, nullptr);
        EXPECT_EQ(rig.cfg(0x00), uint32_t{k.device} << 16 | k.vendor) << k.model;
        // The revision from the spec is the low byte, and the class code 0x108000 sits above it.
        EXPECT_EQ(rig.cfg(0x08), 0x10800061u) << k.model;
        EXPECT_EQ(rig.chip->flags(), k.flags) << k.model;
        // The low four bits of a memory BAR are type flags; what remains must be nonzero, which
        // shows that the window was given an address.
        EXPECT_NE(rig.cfg(0x10) & ~0xfu, 0u);
        EXPECT_NE(rig.cfg(0x14) & ~0xfu, 0u);
        EXPECT_EQ((rig.cfg(0x3c) >> 8) & 0xff, 1u) << "INTA";
        EXPECT_EQ(rig.cfg(0x40) & 0xffff, 0x8080u) << "retry time-outs at power-on";
        rig.set_cfg(0x40, 0);
        EXPECT_EQ(rig.cfg(0x40), 0u);
        EXPECT_EQ(rig.rd(1, 0x98), 0x61u) << "revision register";
    }
}

// The level goes into the spec in decimal here, 0x11 as 17, while other tests write it in hex. Bit
// 0x20 of the configuration register opens the view, and the level then shows in bits 8 to 15 of
// register 0x14.
TEST(Hifn, EnableLevelShowsOnlyBehindConfigurationBit) {
    for (unsigned level : {0x11u, 0x10u, 0x30u}) {
        Rig rig("hifn,level=" + std::to_string(level));
        rig.wr(0, 0x0c, 0x1344);
        EXPECT_EQ(rig.rd(0, 0x14) & 0xff00, 0u);
        rig.wr(0, 0x0c, 0x1344 | 0x20);
        EXPECT_EQ((rig.rd(0, 0x14) >> 8) & 0xff, level);
    }
}

// Published known answers, each through the rings as one request.
TEST(Hifn, CiphersAndHashesGiveKnownAnswers) {
    const Bytes aes_iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes aes_pt = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const struct Case {
        const char* what;
        // Added to the cipher section: 0x0800 says a key follows and 0x1000 an IV. 0x0200 and
        // 0x0400 pick the 192-bit and 256-bit AES keys, with neither set for 128 bits. The low
        // bits choose cipher and mode, such as 0x0b for AES in CBC and 0x01 for 3DES in ECB.
        uint16_t cmask;
        Bytes key, iv, in, out;
    } ciphers[] = {
        {"AES-128-CBC", 0x100b | 0x0800, hex("2b7e151628aed2a6abf7158809cf4f3c"), aes_iv, aes_pt,
         hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2")},
        {"AES-192-CBC", 0x100b | 0x0800 | 0x0200, hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"), aes_iv,
         aes_pt, hex("4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a")},
        {"AES-256-CBC", 0x100b | 0x0800 | 0x0400,
         hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), aes_iv, aes_pt,
         hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d")},
        {"3DES-ECB", 0x0001 | 0x0800, hex("0123456789abcdef23456789abcdef01456789abcdef0123"), {},
         text("The qufck brown fox jump"), hex("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900")},
        {"DES-ECB", 0x0000 | 0x0800, hex("133457799bbcdff1"), {}, hex("0123456789abcdef"), hex("85e813540f0ab405")},
    };
    for (const Case& k : ciphers) {
        Rig rig("hifn,model=7955");
        rig.start(0x344);
        // Both directions share a rig and a session, but each command brings its key and IV again.
        // Without the IV, decoding would start from the chaining value that encoding left behind.
        for (bool decode : {false, true}) {
            const Bytes& in = decode ? k.out : k.in;
            Cmd c;
            // In the base masks 0x0800 announces a cipher section, 0x0400 a MAC section, and
            // 0x2000 turns the request into a decode.
            c.base(0x0800 | (decode ? 0x2000 : 0), 1, uint32_t(in.size()), uint32_t(in.size()))
                .engine(k.cmask | (k.iv.empty() ? 0 : 0x1000), 0, uint32_t(in.size()))
                .bytes(k.key)
                .bytes(k.iv);
            EXPECT_EQ(rig.run(c, in), decode ? k.in : k.out) << k.what << (decode ? " decode" : " encode");
        }
    }

    // ARC4: the key goes as 256 bytes of its repetition and 4 zero bytes.
    {
        Rig rig("hifn");
        rig.start();
        Bytes key;
        // RC4's key schedule takes key byte i modulo the key length for i from 0 to 255, so 256
        // bytes of "KeyKey..." give the same stream as the three-byte key itself.
        for (unsigned i = 0; i < 256; ++i) key.push_back("Key"[i % 3]);
        Cmd c;
        c.base(0x0800, 2, 9, 9).engine(0x0002 | 0x0800, 0, 9).bytes(key, 260);
        EXPECT_EQ(rig.run(c, text("Plaintext")), hex("bbf316e8d940af0ad3"));
    }

    // The message, not the key; the HMAC key is the "Jefe" in the rows below.
    const Bytes jefe = text("what do ya want for nothing?");
    const struct Mac {
        const char* what;
        // Bit 0x01 separates MD5 from SHA1, and 0x10 cuts the MAC to 12 bytes: the 0x230 row
        // expects the first 12 bytes of the 0x220 row. 0x0800 says a key follows, so the plain
        // hashes go without it.
        uint16_t mmask;
        Bytes key, mac;
    } macs[] = {
        {"HMAC-SHA1-96", 0x230 | 0x0800, text("Jefe"), hex("effcdf6ae5eb2fa2d27416d5")},
        {"HMAC-MD5-96", 0x231 | 0x0800, text("Jefe"), hex("750c783e6ab0b503eaa86e31")},
        {"HMAC-SHA1", 0x220 | 0x0800, text("Jefe"), hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")},
        {"SHA1", 0x228, {}, hex("8f820394f95335182045da24f34de52bf8bc3432")},
        {"MD5", 0x229, {}, hex("d03cb659cbf9192dcd066272249f8412")},
    };
    for (const Mac& k : macs) {
        Rig rig("hifn");
        rig.start();
        Cmd c;
        c.base(0x0400, 3, uint32_t(jefe.size()), uint32_t(jefe.size())).engine(k.mmask, 0, uint32_t(jefe.size()));
        // HMAC pads a short key with zeros to the 64-byte hash block, so sending it padded does
        // not change the MAC.
        if (!k.key.empty()) c.bytes(k.key, 64);
        Bytes mac;
        EXPECT_EQ(rig.run(c, jefe, &mac, k.mac.size()), jefe) << k.what << ": the data passes unchanged";
        EXPECT_EQ(mac, k.mac) << k.what;
    }
}

// What the enable level or the chip does not offer leaves the data alone.
TEST(Hifn, CiphersTheChipLacksLeaveTheDataAsItIs) {
    const Bytes des = hex("133457799bbcdff1"), des3 = hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const Bytes aes = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const struct {
        const char* spec;
        uint16_t cmask;
        // References to the locals above, which must outlive the table.
        const Bytes& key;
        bool works;
    } cases[] = {
        {"hifn,level=0x10", 0x0800, des, true},    {"hifn,level=0x10", 0x0801, des3, false},
        {"hifn,level=0x30", 0x0800, des, false},   {"hifn,level=0x11", 0x0801, des3, true},
        {"hifn,model=7751", 0x080b, aes, false},   {"hifn,model=7951", 0x080b, aes, false},
        {"hifn,model=7955", 0x080b, aes, true},
    };
    const Bytes in = hex("0123456789abcdef0123456789abcdef");
    for (const auto& k : cases) {
        Rig rig(k.spec);
        rig.start();
        Cmd c;
        // The AES rows select CBC (0x0b) but send no IV, so the output is only compared with the
        // input and not with a known answer.
        c.base(0x0800, 1, 16, 16).engine(k.cmask, 0, 16).bytes(k.key);
        EXPECT_EQ(rig.run(c, in) != in, k.works) << k.spec << " cipher masks " << std::hex << k.cmask;
    }
    // A refused command still completes: run() expects its result descriptor handed back, and the
    // refusal shows in the zero MAC and the statistics.
    Rig rig("hifn,level=0");
    rig.start();
    Cmd c;
    c.base(0x0400, 1, 16, 16).engine(0x228, 0, 16);
    Bytes mac;
    rig.run(c, in, &mac, 20);
    EXPECT_EQ(mac, Bytes(20, 0)) << "no MAC on a disabled chip";
    EXPECT_NE(rig.chip->stats_line().find("1 refused"), std::string::npos) << rig.chip->stats_line();
}

// Encrypt-then-MAC on the way out, MAC-then-decrypt on the way in: the MAC
// always covers the ciphertext, and keys stay with the session.
TEST(Hifn, MacCoversTheCiphertextAndKeysStayWithTheirSession) {
    Rig rig("hifn,model=7811");
    rig.start();
    const Bytes key = hex("0123456789abcdef23456789abcdef01456789abcdef0123"), iv = hex("1234567890abcdef");
    const Bytes mac_key = text("Jefe");
    const Bytes pt = text("header..The qufck brown fox jump");  // 8 bytes of header, 24 of payload
    Cmd enc;
    // 0x0c00 asks for both engines. Sections come as MAC then cipher, and the keys follow in the
    // same order, the IV last. The MAC covers all 32 bytes from offset 0, while the cipher skips
    // the 8 header bytes and takes the other 24.
    enc.base(0x0c00, 5, 32, 32)
        .engine(0x230 | 0x0800, 0, 32)
        .engine(0x1009 | 0x0800, 8, 24)
        .bytes(mac_key, 64)
        .bytes(key)
        .bytes(iv);
    Bytes mac;
    const Bytes ct = rig.run(enc, pt, &mac, 12);
    EXPECT_EQ(Bytes(ct.begin(), ct.begin() + 8), text("header.."));
    EXPECT_EQ(Bytes(ct.begin() + 8, ct.end()), hex("38413d4ba2325cf1141f707471ac2ced57db530f0123b5ac"))
        << "3DES-CBC of the payload";

    // The same session without keys: the chip's copies are used.
    Cmd dec;
    // Neither section has 0x0800, so no key bytes follow. The IV is sent again with 0x1000,
    // because the session's own chaining value moved on with the encryption.
    dec.base(0x2c00, 5, 32, 32).engine(0x230, 0, 32).engine(0x1009, 8, 24).bytes(iv);
    Bytes mac2;
    EXPECT_EQ(rig.run(dec, ct, &mac2, 12), pt);
    EXPECT_EQ(mac2, mac) << "MAC of the ciphertext, before decryption";

    // Another session has no keys of its own yet.
    Cmd other;
    other.base(0x2800, 6, 32, 32).engine(0x1009, 8, 24).bytes(iv);
    EXPECT_NE(rig.run(other, ct), pt);
    // start() alone writes adjacent registers, so a zero count on a 7811 shows that wr() puts the
    // revision register's write between them.
    EXPECT_EQ(rig.chip->burst_violations(), 0u) << "the rig writes no bursts";
    EXPECT_NE(rig.chip->stats_line().find("0 burst-rule writes"), std::string::npos) << rig.chip->stats_line();
}

// Without a new IV the CBC chain of the session goes on; ARC4's stream goes
// on until a new key restarts it.
TEST(Hifn, IvAndStreamStateChainWithinASession) {
    Rig rig("hifn,model=7955");
    rig.start(0x344);
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes pt = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    Cmd first, second;
    first.base(0x0800, 1, 16, 16).engine(0x100b | 0x0800, 0, 16).bytes(key).bytes(hex("000102030405060708090a0b0c0d0e0f"));
    // Neither key nor IV bit is set: the chip must use the session's key and the last ciphertext
    // block, 7649...197d, as IV. The expected output is the second block of the two-block answer.
    second.base(0x0800, 1, 16, 16).engine(0x000b, 0, 16);
    EXPECT_EQ(rig.run(first, Bytes(pt.begin(), pt.begin() + 16)), hex("7649abac8119b246cee98e9b12e9197d"));
    EXPECT_EQ(rig.run(second, Bytes(pt.begin() + 16, pt.end())), hex("5086cb9b507219ee95db113a917678b2"));

    Bytes key4;
    for (unsigned i = 0; i < 256; ++i) key4.push_back("Key"[i % 3]);
    Cmd load, more;
    // The nine-byte known answer split 4 + 5: bbf316e8 from the command that loads the key, then
    // d940af0ad3 from one that only carries on with the stream.
    load.base(0x0800, 2, 4, 4).engine(0x0802, 0, 4).bytes(key4, 260);
    more.base(0x0800, 2, 5, 5).engine(0x0002, 0, 5);
    EXPECT_EQ(rig.run(load, text("Plai")), hex("bbf316e8"));
    EXPECT_EQ(rig.run(more, text("ntext")), hex("d940af0ad3"));
    EXPECT_EQ(rig.run(load, text("Plai")), hex("bbf316e8")) << "a new key starts the stream over";
}

// Requests queue up behind the per-command delay and retire in ring order,
// through the jump descriptors; the result's done bit raises INTA.
TEST(Hifn, QueuedRequestsCompleteInOrderAfterTheirDelayAcrossRingWraps) {
    Rig rig("hifn,delay-us=50");
    rig.start();
    const Bytes key = hex("133457799bbcdff1");
    Cmd c;
    c.base(0x0800, 1, 8, 8).engine(0x0800, 0, 8).bytes(key);
    std::vector<unsigned> slots;
    for (unsigned i = 0; i < 3; ++i) {
        rig.put(kData + 16 * i, hex("0123456789abcdef"));
        slots.push_back(rig.submit(c, {{kData + 16 * i, 8}}, {{kData + 16 * i, 8}}));
    }
    // Commands run one after another, so the three finish at 50, 100 and 150 us. At 49 us none is
    // done, and one more microsecond retires just the first.
    rig.run_us(49);
    EXPECT_TRUE(rig.result_valid(slots[0])) << "not before its delay";
    EXPECT_FALSE(rig.irq());
    rig.run_us(1);
    EXPECT_FALSE(rig.result_valid(slots[0]));
    EXPECT_TRUE(rig.result_valid(slots[1]));
    EXPECT_TRUE(rig.irq());
    EXPECT_NE(rig.rd(1, 0x40) & 0x00100000, 0u) << "result done";
    EXPECT_EQ(rig.rd(1, 0x40) & 0x00001010, 0u) << "no done for descriptors that mask it";
    // Status bits clear when written as 1. With the second command still running nothing else is
    // pending, so the interrupt line drops.
    rig.wr(1, 0x40, 0x00100000);
    EXPECT_FALSE(rig.irq());
    rig.run_us(100);
    EXPECT_EQ(rig.chip->commands_done(), 3u);
    EXPECT_FALSE(rig.result_valid(slots[2]));
    EXPECT_EQ(rig.mem(kData + 32, 8), hex("85e813540f0ab405"));
    rig.run_us(50);
    EXPECT_NE(rig.rd(1, 0x40) & 0x4, 0u) << "command ring empty: waiting";
    EXPECT_TRUE(rig.irq()) << "command waiting is enabled";

    // Thirty more, one at a time: every ring passes its jump descriptor.
    rig.wr(1, 0x44, 0x22322021);
    // With the three before, this makes 33 submissions on command and result rings of 24 entries.
    // At i = 21, the 25th submission, desc() writes the jump descriptors and the slot goes back to
    // 0. The plaintext is put back on every pass because the request works in place.
    for (unsigned i = 0; i < 30; ++i) {
        rig.put(kData, hex("0123456789abcdef"));
        const unsigned s = rig.submit(c, {{kData, 8}}, {{kData, 8}});
        rig.run_us(60);
        ASSERT_FALSE(rig.result_valid(s)) << i;
        ASSERT_EQ(rig.mem(kData, 8), hex("85e813540f0ab405")) << i;
    }
    // Entry 24 lies just past the last ordinary one and holds the jump descriptor.
    EXPECT_EQ(rig.get32(kArea + kRingOff[kCmd] + 8 * 24) & kValid, 0u) << "the jump descriptor handed back";
    EXPECT_EQ(rig.chip->commands_done(), 33u);
}

// A command whose source and destination descriptors come later: the chip
// waits on the source ring and takes them up once they are valid, even
// with no register write to tell it.
TEST(Hifn, ACommandWaitsForDescriptorsWrittenLater) {
    Rig rig("hifn");
    rig.start();
    Cmd c;
    c.base(0x0800, 1, 8, 8).engine(0x0800, 0, 8).bytes(hex("133457799bbcdff1"));
    rig.put(kData, hex("0123456789abcdef"));
    rig.put(kArea + kCmdBufs, c.b);
    rig.desc(kCmd, uint32_t(c.b.size()) | kValid | kLast | kNoIntr, kBus + kArea + kCmdBufs);
    // start()'s interrupt mask with 0x4 added, the same value submit() would write. It is the last
    // register write here, so the later descriptors have to be found by polling.
    rig.wr(1, 0x44, 0x22322025);
    rig.run_us(3000);
    EXPECT_NE(rig.rd(1, 0x40) & 0x400, 0u) << "source waiting";
    EXPECT_EQ(rig.chip->commands_done(), 0u);
    rig.desc(kSrc, 8 | kValid | kLast | kNoIntr, kBus + kData);
    rig.desc(kRes, 40 | kValid | kLast, kBus + kArea + kResBufs);
    rig.desc(kDst, 8 | kValid | kLast | kNoIntr, kBus + kData);
    // One maximum poll interval must be enough for the chip to notice the descriptors and finish
    // the command.
    rig.run_us(Hifn::kMaxPollUs);
    EXPECT_EQ(rig.chip->commands_done(), 1u);
    EXPECT_EQ(rig.mem(kData, 8), hex("85e813540f0ab405"));
}

// The RAM test's order: the rings enabled first, the descriptors written
// after, and no register write after them; the chip polls its command ring.
TEST(Hifn, ACommandWrittenAfterTheRingsAreEnabledIsTaken) {
    Rig rig("hifn");
    rig.start();
    rig.run_us(3 * Hifn::kMaxPollUs);
    EXPECT_NE(rig.rd(1, 0x40) & 0x4, 0u) << "command waiting";
    Cmd c;
    c.base(0x0800, 1, 8, 8).engine(0x0800, 0, 8).bytes(hex("133457799bbcdff1"));
    rig.put(kData, hex("0123456789abcdef"));
    rig.put(kArea + kCmdBufs, c.b);
    rig.desc(kCmd, uint32_t(c.b.size()) | kValid | kLast | kNoIntr, kBus + kArea + kCmdBufs);
    rig.desc(kSrc, 8 | kValid | kLast | kNoIntr, kBus + kData);
    rig.desc(kRes, 40 | kValid | kLast, kBus + kArea + kResBufs);
    rig.desc(kDst, 8 | kValid | kLast | kNoIntr, kBus + kData);
    rig.run_us(2 * Hifn::kMaxPollUs);
    EXPECT_EQ(rig.chip->commands_done(), 1u);
    EXPECT_EQ(rig.mem(kData, 8), hex("85e813540f0ab405"));
}

// A source whose length is not a multiple of 4: the last bytes go through
// a 4-byte destination descriptor into the slop word.
TEST(Hifn, TrailingBytesReachTheSlopWord) {
    Rig rig("hifn");
    rig.start();
    const Bytes in = text("Plaintext!");  // 10 bytes: 8 aligned, 2 of slop
    Bytes key;
    for (unsigned i = 0; i < 256; ++i) key.push_back("Key"[i % 3]);
    Cmd c;
    // The destination count is the aligned 8 bytes plus one whole 4-byte word: 10 - 2 + 4 = 12,
    // matching the two segments of 8 and 4 below.
    c.base(0x0800, 1, 10, 10 - 2 + 4).engine(0x0802, 0, 10).bytes(key, 260);
    rig.put(kData, in);
    // Filled with ones so that the zeros found afterwards must have been written by the chip.
    rig.put32(kArea + kSlop, 0xffffffff);
    const unsigned slot = rig.submit(c, {{kData, 10}}, {{kData, 8}, {kArea + kSlop, 4}});
    rig.run_us(50);
    ASSERT_FALSE(rig.result_valid(slot));
    const Bytes want = hex("bbf316e8d940af0ad3");  // the first nine bytes
    EXPECT_EQ(rig.mem(kData, 8), Bytes(want.begin(), want.begin() + 8));
    const Bytes slop = rig.mem(kArea + kSlop, 4);
    // slop[1] is left out: it holds the tenth ciphertext byte, and the known answer covers only
    // nine.
    EXPECT_EQ(slop[0], want[8]);
    EXPECT_EQ(slop[2], 0) << "padding past the source";
    EXPECT_EQ(slop[3], 0);
    EXPECT_EQ(rig.mem(kData + 8, 2), text("t!")) << "nothing written past the aligned part";
    EXPECT_EQ(rig.rd(1, 0x40) & 0x02000000, 0u) << "no overflow";
}

// The command promises 16 bytes of output but its descriptor has room for 8. A plain hash is used
// because it passes the data through, so the bytes that arrive can be told from the zeros behind
// them.
TEST(Hifn, DestinationTooShortOverflowsAndRaisesTheUnitInterrupt) {
    Rig rig("hifn");
    rig.start();
    Cmd c;
    c.base(0x0400, 1, 16, 16).engine(0x228, 0, 16);
    rig.put(kData, Bytes(16, 0xab));
    rig.put(kData + 16, Bytes(16, 0));
    const unsigned slot = rig.submit(c, {{kData, 16}}, {{kData + 16, 8}});
    rig.run_us(50);
    EXPECT_FALSE(rig.result_valid(slot));
    Bytes want(8, 0xab);
    want.resize(16, 0);
    EXPECT_EQ(rig.mem(kData + 16, 16), want) << "what fits, nothing past the descriptor";
    const uint32_t st = rig.rd(1, 0x40);
    EXPECT_NE(st & 0x02000000, 0u) << "destination overflow";
    EXPECT_NE(st & 0x1, 0u) << "processing-unit interrupt";
    EXPECT_EQ(rig.rd(0, 0x08), 0x200u);
    EXPECT_TRUE(rig.irq());
    // The unit interrupt, bit 0x1 of the DMA status, is not among the bits written to 0x40 next;
    // it is acknowledged here, at the unit's own status register.
    rig.wr(0, 0x08, 0x200);
    rig.wr(1, 0x40, 0x02100004);  // overflow, the result's done, command waiting
    EXPECT_FALSE(rig.irq()) << std::hex << rig.rd(1, 0x40);
}

// The driver's RAM test and sizing: 8 bytes written and read back at an
// address taken from the session field and a count.
class HifnRam {
public:
    explicit HifnRam(Rig& rig) : rig_(rig) {}
    void write(uint32_t addr, const Bytes& b8) {
        Cmd c;
        // The address is split at 14 bits: the upper part goes in the session field and the lower
        // 14 bits in a count. For a write that is the destination count, for a read the source
        // count, and the other count is the 8 bytes moved. Address 49152 gives session 3 and count
        // 0.
        c.base(0x6000, uint16_t(addr >> 14), 8, addr & 0x3fff).bytes({}, 8);
        rig_.put(kArea + 11200, b8);
        // A RAM write asks for a 4-byte result instead of the usual 40, and its destination is a
        // 4-byte segment.
        last_ = rig_.submit(c, {{kArea + 11200, 8}}, {{kArea + 11208, 4}}, 4);
        rig_.run_us(50);
    }
    Bytes read(uint32_t addr) {
        Cmd c;
        c.base(0x4000, uint16_t(addr >> 14), addr & 0x3fff, 8);
        // Clears the source and the destination, so a read that delivers nothing returns zeros and
        // not the bytes of an earlier access.
        rig_.put(kArea + 11200, Bytes(16, 0));
        last_ = rig_.submit(c, {{kArea + 11200, 8}}, {{kArea + 11208, 8}});
        rig_.run_us(50);
        return rig_.mem(kArea + 11208, 8);
    }
    // Whether the chip handed back the result of the latest access; meaningful only after a
    // write() or read().
    bool finished() { return !rig_.result_valid(last_); }

private:
    Rig& rig_;
    unsigned last_ = 0;
};

TEST(Hifn, RamAccessCommandsSizeAndTypeTheChipsRam) {
    {
        Rig rig("hifn,sram-kb=64");
        rig.start();
        HifnRam ram(rig);
        // Descending steps, as the sizing writes them: the RAM aliases.
        for (uint32_t step = 8; step-- > 0;) ram.write(step * 16384, {uint8_t(step), 0, 0, 0, 1, 2, 3, 4});
        for (uint32_t step = 0; step < 4; ++step)
            EXPECT_EQ(ram.read(step * 16384), Bytes({uint8_t(step), 0, 0, 0, 1, 2, 3, 4})) << step;
        EXPECT_EQ(ram.read(4 * 16384)[0], 0u) << "64 KiB: step 4 is step 0 again";
        // Step 0 holds 0, 0, 0, 0, 1, 2, 3, 4. Reading from address 5 gives its last three bytes,
        // then five bytes of RAM that were not written.
        EXPECT_EQ(ram.read(5), Bytes({2, 3, 4, 0, 0, 0, 0, 0})) << "byte addresses";
        EXPECT_EQ(rig.rd(1, 0x40) & 0x00020000, 0u) << "a 4-byte result holds a RAM write's result";
    }
    {
        Rig rig("hifn,ram=dram");
        rig.start(0x1344);  // the driver probes in SRAM mode
        HifnRam ram(rig);
        ram.write(0, Bytes(8, 0x55));
        EXPECT_NE(ram.read(0), Bytes(8, 0x55)) << "DRAM does not answer as SRAM";
        // 0x1354 is 0x1344 with bit 0x10 added, which switches the unit to DRAM mode; after that
        // the same accesses work.
        rig.wr(0, 0x0c, 0x1354);
        ram.write(0, Bytes(8, 0xaa));
        EXPECT_EQ(ram.read(0), Bytes(8, 0xaa));
        EXPECT_EQ(rig.chip->ram_bytes(), 256u << 10);
        EXPECT_EQ(rig.rd(0, 0x0c) & 0xe000, 0u) << "DRAM size code 0";
    }
    {
        Rig rig("hifn,ram-test=bad");
        rig.start();
        HifnRam ram(rig);
        ram.write(0, Bytes(8, 0x55));
        EXPECT_NE(ram.read(0), Bytes(8, 0x55));
    }
    {
        Rig rig("hifn,ram-test=stuck");
        rig.start();
        HifnRam ram(rig);
        ram.write(0, Bytes(8, 0x55));
        rig.run_us(200000);
        EXPECT_FALSE(ram.finished()) << "its result stays valid";
    }
}

// An injected abort stops the chip with the command still the chip's; a
// DMA reset clears it and the next request goes through.
TEST(Hifn, AbortStopsTheChipUntilADmaReset) {
    // The second command aborts, so the first shows normal completion and the second stays with
    // the chip, its data still plaintext.
    Rig rig("hifn,abort-after=2");
    rig.start();
    Cmd c;
    c.base(0x0800, 1, 8, 8).engine(0x0800, 0, 8).bytes(hex("133457799bbcdff1"));
    rig.put(kData, hex("0123456789abcdef"));
    rig.put(kData + 16, hex("0123456789abcdef"));
    const unsigned a = rig.submit(c, {{kData, 8}}, {{kData, 8}});
    const unsigned b = rig.submit(c, {{kData + 16, 8}}, {{kData + 16, 8}});
    rig.run_us(500);
    EXPECT_FALSE(rig.result_valid(a));
    EXPECT_TRUE(rig.result_valid(b));
    EXPECT_EQ(rig.mem(kData + 16, 8), hex("0123456789abcdef")) << "nothing written";
    EXPECT_NE(rig.rd(1, 0x40) & 0x20000000, 0u) << "destination abort";
    EXPECT_TRUE(rig.irq());

    // The driver's full reset, then its register set-up from scratch.
    rig.wr(1, 0x48, 0x7);
    // Reset is active low: 0x4 drops bits 0x1 and 0x2 together, and 0x7 releases them. The status
    // is read between the two writes, while reset is held.
    rig.wr(1, 0x48, 0x4);
    EXPECT_EQ(rig.rd(1, 0x40), 0u) << "rings off, status clear";
    rig.wr(1, 0x48, 0x7);
    EXPECT_EQ(rig.rd(0, 0x04) & 1, 1u) << "the unit is resetting";
    rig.run_us(Hifn::kUnitResetUs);
    EXPECT_EQ(rig.rd(0, 0x04) & 1, 0u);
    EXPECT_FALSE(rig.irq());
}

TEST(Hifn, ResetRingsStartFromTheirBases) {
    Rig rig("hifn,abort-after=1");
    rig.start();
    Cmd c;
    c.base(0x0800, 1, 8, 8).engine(0x0800, 0, 8).bytes(hex("133457799bbcdff1"));
    rig.put(kData, hex("0123456789abcdef"));
    const unsigned a = rig.submit(c, {{kData, 8}}, {{kData, 8}});
    rig.run_us(100);
    ASSERT_TRUE(rig.result_valid(a));
    rig.wr(1, 0x48, 0x7);
    // Only bit 0x2 drops here, unlike the full reset's 0x4, which drops 0x1 as well.
    rig.wr(1, 0x48, 0x5);
    rig.wr(1, 0x48, 0x7);
    rig.run_us(10);
    // The aborted command's descriptors still have kValid set in RAM, so enabling the rings is
    // enough to run them again without a new submit(). The injected abort does not strike a second
    // time.
    rig.start();  // rings back at their bases: the same descriptors go again
    rig.run_us(100);
    EXPECT_FALSE(rig.result_valid(a));
    EXPECT_EQ(rig.mem(kData, 8), hex("85e813540f0ab405"));
}

// The board's reset line: the chip back at power-on, the queued command
// forgotten, its keys gone; the firmware places it again.
TEST(Hifn, BoardResetForgetsQueuedWorkAndSessions) {
    Rig rig("hifn,delay-us=50");
    rig.start();
    Cmd c;
    c.base(0x0800, 1, 8, 8).engine(0x0800, 0, 8).bytes(hex("133457799bbcdff1"));
    rig.put(kData, hex("0123456789abcdef"));
    const unsigned slot = rig.submit(c, {{kData, 8}}, {{kData, 8}});
    // The reset comes before any virtual time has passed, so the 50 us command is still queued.
    // The board must be configured again before the register reads below, which go through the PCI
    // windows.
    rig.board.reset_devices();
    rig.board.firmware_configure();
    rig.run_us(500);
    EXPECT_TRUE(rig.result_valid(slot)) << "never taken up";
    EXPECT_EQ(rig.rd(1, 0x40), 0u);
    EXPECT_EQ(rig.rd(1, 0x44), 0u);
    EXPECT_EQ(rig.rd(0, 0x0c), 0u);
    EXPECT_EQ(rig.cfg(0x40) & 0xffff, 0x8080u);
    EXPECT_FALSE(rig.irq());
}

TEST(Hifn, The7811sRngCramAndIllegalAccesses) {
    Rig rig("hifn,model=7811,rng-seed=7");
    EXPECT_EQ(rig.rd(1, 0x6c) & 0x4000, 0u) << "off: nothing ready";
    rig.wr(1, 0x64, 0xf80);
    rig.wr(1, 0x60, 1);
    EXPECT_EQ(rig.rd(1, 0x6c) & 0x4000, 0u);
    rig.run_us(2 * Hifn::kRngWordUs);
    EXPECT_NE(rig.rd(1, 0x6c) & 0x4000, 0u) << "two words ready";
    // Two declarators are evaluated in order, so a is the first word of the sequence, the one the
    // second rig compares with. Both waiting words are now used up, and the next read finds none.
    const uint32_t a = rig.rd(1, 0x68), b = rig.rd(1, 0x68);
    EXPECT_NE(a, b);
    EXPECT_EQ(rig.rd(1, 0x6c) & 0x5000, 0u);
    rig.rd(1, 0x68);
    EXPECT_NE(rig.rd(1, 0x6c) & 0x1000, 0u) << "a read with nothing ready underflows";
    rig.wr(1, 0x60, 0);
    EXPECT_EQ(rig.rd(1, 0x6c) & 0x1000, 0u) << "disabling clears it";
    {
        Rig same("hifn,model=7811,rng-seed=7");
        same.wr(1, 0x60, 1);
        same.run_us(2);
        EXPECT_EQ(same.rd(1, 0x68), a) << "the seed makes the sequence";
    }

    // The context RAM is ready a while after a reset ends.
    rig.wr(1, 0x48, 0x7);
    rig.wr(1, 0x48, 0x4);
    rig.wr(1, 0x48, 0x7);
    EXPECT_EQ(rig.rd(1, 0x94) & 0x4000, 0u);
    rig.run_us(Hifn::kCramUs);
    EXPECT_NE(rig.rd(1, 0x94) & 0x4000, 0u);
    rig.wr(1, 0x94, 0x700);
    // 0x700 as written plus the ready bit 0x4000.
    EXPECT_EQ(rig.rd(1, 0x94), 0x4700u) << "LEDs read back";

    // Registers the chip lacks are illegal accesses.
    rig.wr(1, 0x44, 0x300);
    EXPECT_FALSE(rig.irq());
    rig.rd(1, 0x314);
    EXPECT_EQ(rig.rd(1, 0x40) & 0x300, 0x100u);
    EXPECT_TRUE(rig.irq());
    rig.wr(1, 0x204, 1);
    EXPECT_EQ(rig.rd(1, 0x40) & 0x300, 0x300u);
    rig.wr(1, 0x40, 0x300);
    EXPECT_EQ(rig.rd(1, 0x40) & 0x300, 0u);
    EXPECT_FALSE(rig.irq());
}

// Writing the word after the last one written, with neither the revision
// register's write nor a read between, breaks the 7811's burst rule.
TEST(Hifn, BurstRuleWritesAreCountedOnlyOnTheChipThatHasTheRule) {
    const struct {
        const char* what;
        // A negative window stands for a read in that window; as there is no negative zero, only
        // window 1 can be read this way.
        std::vector<std::pair<int, uint32_t>> ops;  // window (negative: read) and offset
        uint64_t count;
    } cases[] = {
        {"adjacent", {{1, 0x40}, {1, 0x44}}, 1},
        {"work-around", {{1, 0x40}, {1, 0x98}, {1, 0x44}}, 0},
        {"a read between", {{1, 0x40}, {-1, 0x40}, {1, 0x44}}, 0},
        {"other window", {{1, 0x0c}, {0, 0x10}}, 0},
        {"downwards", {{1, 0x44}, {1, 0x40}}, 0},
        {"window 0", {{0, 0x0c}, {0, 0x10}, {0, 0x14}}, 2},
    };
    for (const auto& k : cases)
        for (const char* model : {"7811", "7951"}) {
            Rig rig(std::string("hifn,model=") + model);
            for (const auto& [win, off] : k.ops)
                if (win < 0)
                    rig.rd(unsigned(-win), off);
                else
                    rig.raw_wr(unsigned(win), off, 0);
            EXPECT_EQ(rig.chip->burst_violations(), std::string(model) == "7811" ? k.count : 0) << k.what << " " << model;
        }
}

TEST(Hifn, The795xRngPllAndPublicKeyReset) {
    Rig rig("hifn,model=7956");
    EXPECT_EQ(rig.rd(1, 0x318), 0u) << "RNG off";
    rig.wr(1, 0x314, 1);
    std::vector<uint32_t> words;
    for (unsigned i = 0; i < 8; ++i) words.push_back(rig.rd(1, 0x318));
    // std::unique drops only neighbouring duplicates, so the words are sorted first. No run_us()
    // comes between the reads: this generator needs no time to have a new word, unlike the 7811's.
    std::sort(words.begin(), words.end());
    EXPECT_EQ(std::unique(words.begin(), words.end()), words.end()) << "every read a new word";
    rig.wr(1, 0x4c, 0x1d18);
    EXPECT_EQ(rig.rd(1, 0x4c), 0x1d18u);
    rig.wr(1, 0x204, 1);
    EXPECT_EQ(rig.rd(1, 0x204), 1u);
    rig.run_us(Hifn::kPkResetUs);
    EXPECT_EQ(rig.rd(1, 0x204), 0u);
    EXPECT_EQ(rig.chip->ram_bytes(), 32768u) << "fixed internal RAM";
}

// Random register traffic, descriptors and time: the model must stay sane
// (the sanitizers watch) whatever the guest does.
TEST(Hifn, RandomRegisterSmoke) {
    for (const char* model : {"7751", "7811", "7956"}) {
        Rig rig(std::string("hifn,model=") + model + ",delay-us=1");
        rig.start();
        // A fixed nonzero start makes every run repeat the same traffic; a xorshift generator
        // started at zero would stay at zero.
        uint64_t x = 0x9e3779b97f4a7c15ull;
        auto next = [&x] {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            return x;
        };
        for (unsigned i = 0; i < 3000; ++i) {
            const uint64_t r = next();
            const unsigned win = r & 1;
            // Word-aligned offsets from 0 to 0x3fc, existing registers or not; rd() and raw_wr()
            // still expect the board to answer each access.
            const uint32_t off = uint32_t((r >> 1) & 0x3fc);
            switch ((r >> 12) % 4) {
            case 0: rig.rd(win, off); break;
            case 1: rig.raw_wr(win, off, uint32_t(r >> 32)); break;
            // A random word anywhere in the ring and buffer area, rounded down to 4 bytes. kValid
            // is forced on so that the chip takes up many of them as descriptors, with whatever
            // lengths and addresses they happen to hold.
            case 2: rig.put32(kArea + uint32_t((r >> 16) % 11264) / 4 * 4, uint32_t(r >> 32) | kValid); break;
            default: rig.run_us((r >> 20) % 50); break;
            }
        }
        // Gives work still queued time to run before the rig goes away.
        rig.run_us(1000);
    }
}

// Each row pairs a spec with a piece of the message its refusal must give. The last one fails for
// its place on the board and not for its value, so it needs a real board with its devices in
// place.
TEST(Hifn, RegistryRefusesBadKeys) {
    Clock clock;
    CatsBoard board(clock, Rig::config());
    const DeviceRegistry models = DeviceRegistry::builtin();
    HostBacking host;
    const RefusedSpec cases[] = {
        {"hifn,model=7752", "model must be"},
        {"hifn,ram=flash", "ram must be"},
        {"hifn,sram-kb=100", "multiple of 16"},
        {"hifn,sram-kb=0", "sram-kb must be"},
        {"hifn,level=0x100", "level must be"},
        {"hifn,ram-test=maybe", "ram-test must be"},
        {"hifn,delay-us=0", "delay-us must be"},
        {"hifn,colour=red", "unknown key 'colour'"},
        {"hifn,dev=7", "PCI device 7 is taken"},
    };
    expect_refused(models, board, host, cases);
}

}  // namespace
}  // namespace emu
