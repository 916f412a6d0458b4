// The uBsec model driven from the host as its driver drives it: MCRs,
// contexts and buffer descriptors in RAM, registers through the board's PCI
// memory window, completions in virtual time.  Results are checked against
// published known answers and python's pow.
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/cats.h"
#include "board/registry.h"
#include "board/tests/refused_specs.h"
#include "dev/crypto/tests/pci_rig.h"
#include "dev/crypto/ubsec.h"

namespace emu {
namespace {

using Bytes = PciRig<Ubsec>::Bytes;

// Each two digits give one byte, in string order, so a number written this way is little-endian
// only if its digits were laid out so. An odd last digit is dropped, and a non-hex pair makes
// std::stoi throw or stop early.
Bytes hex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }
// The first argument is taken by value and grown, so the caller's own vector stays as it was and
// calls can be nested.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Added to a RAM offset, this gives the address the chip uses for DMA. Pointers stored in MCRs,
// descriptors and registers need it; put(), mem() and the other RAM helpers take the bare offset.
constexpr uint32_t kBus = 0x20000000;
// RAM offsets of the test structures, all within the rig's 16 MiB. The gaps matter: MCRs placed 64
// bytes apart from kMcr must stay below kCtx, and operands of 512 bytes and more fit between kIn
// and kOut.
constexpr uint32_t kMcr = 0x100000, kCtx = 0x100800, kDescs = 0x101000, kIn = 0x110000, kOut = 0x118000,
                   kMac = 0x11f000;
// Both byte-order bits (0x0c000000), without which the model fails each MCR with a DMA error, then
// the interrupt enables for MCR1, MCR2 and DMA errors. Without the enables, irq() would stay false
// although the status bits are set.
constexpr uint32_t kCtlInit = 0x0c000000 | 0x20000000 | 0x40000000 | 0x02000000;

// 4-byte groups reversed: how the driver prepares key and IV words.
Bytes swapped_words(const Bytes& b, size_t words) {
    // Starting from a copy keeps what the loop doesn't reach: bytes past the given number of words
    // and a tail shorter than four bytes. With six words of a 32-byte key, bytes 0-23 are reversed
    // in fours and 24-31 stay in order.
    Bytes r = b;
    for (size_t w = 0; w < words && 4 * w + 4 <= b.size(); ++w)
        for (unsigned i = 0; i < 4; ++i) r[4 * w + i] = b[4 * w + 3 - i];
    return r;
}

// HMAC states as the driver precomputes them: the hash's state words after
// one block of key ^ pad.
void hmac_states(bool md5, const Bytes& key, uint32_t inner[5], uint32_t outer[5]) {
    // Pass 0 makes the inner state with pad 0x36, pass 1 the outer one with 0x5c. A key shorter
    // than the block is filled up with zeros before the pad is applied.
    for (int pass = 0; pass < 2; ++pass) {
        uint8_t block[64];
        for (unsigned i = 0; i < 64; ++i) block[i] = (i < key.size() ? key[i] : 0) ^ (pass ? 0x5c : 0x36);
        uint32_t* s = pass ? outer : inner;
        if (md5) {
            // Exactly one 64-byte block goes in and no Final call follows, so the context holds
            // the bare chaining state, with no padding or length mixed in. MD5 has four state
            // words; the fifth is zeroed because context() copies 20 bytes for either hash.
            MD5_CTX c;
            MD5_Init(&c);
            MD5_Update(&c, block, 64);
            s[0] = c.A, s[1] = c.B, s[2] = c.C, s[3] = c.D, s[4] = 0;
        } else {
            SHA_CTX c;
            SHA1_Init(&c);
            SHA1_Update(&c, block, 64);
            s[0] = c.h0, s[1] = c.h1, s[2] = c.h2, s[3] = c.h3, s[4] = c.h4;
        }
    }
}

// Adds the chip's side to the generic rig: register access through BAR 0, and builders for MCRs,
// descriptors and contexts. A test builds its structures in RAM, calls start(), writes the MCR's
// bus address to a queue register and runs time until the done flag and status bit appear.
class Rig : public PciRig<Ubsec> {
public:
    explicit Rig(const std::string& spec_text, unsigned slot = 12) : PciRig(spec_text, slot) {}
    uint32_t rd(uint32_t off) {
        uint32_t v = 0;
        // The window's base is read from configuration space on each access, so the helpers keep
        // working after the firmware has placed the chip anew. The mask takes off the BAR's low
        // flag bits.
        EXPECT_TRUE(board.read(Dc21285::kMemBase + (cfg(0x10) & ~0xfu) + off, 4, v, Access::Read));
        return v;
    }
    void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(board.write(Dc21285::kMemBase + (cfg(0x10) & ~0xfu) + off, 4, v)); }
    void put16(uint32_t off, uint16_t v) { std::memcpy(board.ram() + off, &v, 2); }
    // The flags are the second halfword of the MCR, little-endian. The model writes 1 there on
    // completion, so 0 means pending, failed or never run.
    uint16_t mcr_flags(uint32_t mcr) { return static_cast<uint16_t>(board.ram()[mcr + 2] | board.ram()[mcr + 3] << 8); }

    void start(uint32_t extra = 0) {
        // Two writes are needed, since the model ignores the other bits of a write that has the
        // reset bit set. The first one also empties the queues and ends a halt.
        wr(0x04, 0x80000000);
        wr(0x04, kCtlInit | extra);
    }
    // A buffer descriptor at RAM offset `at`.
    void desc(uint32_t at, uint32_t addr, uint32_t next, uint32_t len) {
        // Zero is kept as zero instead of becoming kBus: a null link ends a chain, and a null
        // address in the MAC's descriptor means that no digest is written.
        put32(at, addr ? kBus + addr : 0);
        put32(at + 4, next ? kBus + next : 0);
        put32(at + 8, len);
    }
    // Packet record i of the MCR at `mcr`: context, input and output chains
    // given as their first descriptors' fields.
    void packet(uint32_t mcr, unsigned i, uint32_t ctx, uint32_t in, uint32_t in_next, uint32_t in_len, uint16_t pktlen,
                uint32_t out, uint32_t out_next, uint32_t out_len) {
        // Records of 32 bytes follow the 4-byte head, so record 1 starts at mcr + 36. Within one,
        // the context pointer is at 0, the input descriptor at 4, the packet length at 18 and the
        // output descriptor at 20.
        const uint32_t rec = mcr + 4 + 32 * i;
        put32(rec, kBus + ctx);
        desc(rec + 4, in, in_next, in_len);
        put16(rec + 16, 0);
        put16(rec + 18, pktlen);
        desc(rec + 20, out, out_next, out_len);
    }
    void mcr_head(uint32_t mcr, uint16_t packets) {
        put16(mcr, packets);
        // Clearing the flags lets an MCR be reused at the same place: a done flag left from the
        // previous run would otherwise pass for a new completion.
        put16(mcr + 2, 0);
    }

    // A context of the chip's layout for a cipher (24-byte 3DES key or an
    // AES key) and an optional HMAC.
    void context(uint32_t at, bool long_ctx, uint16_t flags, uint16_t offset, const Bytes& key, const Bytes& iv,
                 const uint32_t* inner = nullptr, const uint32_t* outer = nullptr) {
        // Swapped here and swapped back by the model. Six words cover a whole 3DES, AES-128 or
        // AES-192 key but only the first 24 bytes of an AES-256 key; four words cover either IV
        // size.
        Bytes k = swapped_words(key, 6), v = swapped_words(iv, 4);
        uint8_t states[40] = {};
        if (inner) std::memcpy(states, inner, 20), std::memcpy(states + 20, outer, 20);
        Bytes c;
        // A 24-byte key may be 3DES or AES-192, so the IV decides: 8 bytes mean 3DES, 16 mean AES.
        const bool aes = key.size() != 24 || iv.size() == 16;
        if (!long_ctx && !aes) {
            // Short layout: key at 0, inner state at 24, outer state at 44, IV at 64, flags at 72
            // and offset at 74, which makes 76 bytes. The offset counts 4-byte words.
            c = cat(cat(k, Bytes(states, states + 40)), v);
            c.resize(76);
            std::memcpy(c.data() + 72, &flags, 2);
            std::memcpy(c.data() + 74, &offset, 2);
        } else {
            // Long layout: an 8-byte head of length, type, flags and offset, then key, IV and
            // states. The length counts the head too: 3DES gives 8 + 24 + 8 + 40 = 80, AES-256
            // gives 8 + 32 + 16 + 40 = 96.
            const uint16_t len = static_cast<uint16_t>(8 + k.size() + v.size() + 40), type = aes ? 0x40 : 0;
            // The model takes the AES key size from these flag bits and not from the context's
            // length; neither bit set means 16 bytes. They also fix where it looks for the IV and
            // the states.
            const uint16_t size_bits = key.size() == 32 ? 0x0200 : key.size() == 24 && aes ? 0x0100 : 0;
            c.resize(8);
            const uint16_t f = flags | size_bits;
            std::memcpy(c.data(), &len, 2);
            std::memcpy(c.data() + 2, &type, 2);
            std::memcpy(c.data() + 4, &f, 2);
            std::memcpy(c.data() + 6, &offset, 2);
            c = cat(cat(cat(c, k), v), Bytes(states, states + 40));
        }
        put(at, c);
    }


private:
};

// The expected flags are written out here separately from the model's own product table, so a
// change to that table has to be made in both places.
TEST(Ubsec, EveryModelShowsItsIdentity) {
    const struct {
        const char* model;
        uint16_t vendor, device;
        uint32_t flags;
    } cases[] = {{"5501", 0x15ab, 0x0000, 0x00},     {"5601", 0x15ab, 0x5601, 0x11},
                 {"5801", 0x14e4, 0x5801, 0x00},     {"5802", 0x14e4, 0x5802, 0x11},
                 {"5805", 0x14e4, 0x5805, 0x11},     {"5820", 0x14e4, 0x5820, 0x1f},
                 {"5821", 0x14e4, 0x5821, 0x1f},     {"sca1000", 0x108e, 0x5455, 0x1f},
                 {"5821-sun", 0x108e, 0x5454, 0x1f}, {"5822", 0x14e4, 0x5822, 0x1f},
                 {"5823", 0x14e4, 0x5823, 0x3f},     {"5825", 0x14e4, 0x5825, 0x3f},
                 {"5860", 0x14e4, 0x5860, 0xff},     {"5861", 0x14e4, 0x5861, 0xff},
                 {"5862", 0x14e4, 0x5862, 0xff}};
    for (const auto& k : cases) {
        Rig rig(std::string("ubsec,model=") + k.model);
        ASSERT_NE(rig.chip, nullptr);
        EXPECT_EQ(rig.cfg(0x00), uint32_t{k.device} << 16 | k.vendor) << k.model;
        // The shift drops the revision in the low byte and leaves the class code.
        EXPECT_EQ(rig.cfg(0x08) >> 8, 0x108000u);
        EXPECT_EQ(rig.chip->flags(), k.flags) << k.model;
        EXPECT_EQ((rig.cfg(0x3c) >> 8) & 0xff, 1u) << "INTA";
        // Bits 25 and 24 say that the two queues are empty. Chips with flag 0x40 report two more
        // empty queues in 0x00c00000, which gives 0x03c00000.
        const uint32_t empties = (k.flags & 0x40) ? 0x03c00000 : 0x03000000;
        EXPECT_EQ(rig.rd(0x08), empties) << k.model;
        rig.wr(0xf00, 0x80000000);
        EXPECT_EQ(rig.rd(0xf00), (k.flags & 0x40) ? 0x80000000u : 0u) << "the 5860 family's interrupt register";
    }
}

// 3DES-CBC over the payload with HMAC-SHA1 over the whole packet, out and
// back, in the short context and in the long one.
TEST(Ubsec, TripleDesWithHmacGivesKnownAnswersInBothContextLayouts) {
    // In both directions the MAC covers the header and the ciphertext, so one expected digest
    // serves the outbound and the inbound pass.
    const Bytes key = hex("0123456789abcdef23456789abcdef01456789abcdef0123"), iv = hex("1234567890abcdef");
    const Bytes header = text("header.."), payload = text("The qufck brown fox jump");
    const Bytes ct = hex("38413d4ba2325cf1141f707471ac2ced57db530f0123b5ac");
    const Bytes mac = hex("72d17d6b28ae3e8177326e27ddbabbde2519ff32");  // HMAC-SHA1("Jefe", header | ct)
    uint32_t inner[5], outer[5];
    hmac_states(false, text("Jefe"), inner, outer);
    for (const char* model : {"5801", "5820"}) {
        Rig rig(std::string("ubsec,model=") + model);
        rig.start();
        const bool long_ctx = rig.chip->flags() & Ubsec::kFlagLongCtx;
        for (bool inbound : {false, true}) {
            // Offset 2 means two words, so the 8 header bytes are authenticated but neither
            // encrypted nor written out: 32 bytes go in and 24 come back.
            rig.context(kCtx, long_ctx, uint16_t(0x8000 | 0x2000 | (inbound ? 0x4000 : 0)), 2, key, iv, inner, outer);
            // The input in two segments; the output chain ends at the MAC result.
            rig.put(kIn, cat(header, inbound ? ct : payload));
            // The 12 bytes here follow the 20 that the packet record itself describes, 32 in all.
            // The split falls inside the payload, at a point that is not a cipher block's edge
            // after the header (20 - 8 = 12).
            rig.desc(kDescs, kIn + 20, 0, 12);
            // The output is split 10 + 14 = 24, so a DES block straddles the two pieces. The last
            // descriptor of the chain is the MAC's and takes no payload.
            rig.desc(kDescs + 12, kOut + 10, kDescs + 24, 14);
            rig.desc(kDescs + 24, kMac, 0, 20);
            rig.put(kOut, Bytes(40, 0));
            rig.mcr_head(kMcr, 1);
            rig.packet(kMcr, 0, kCtx, kIn, kDescs, 20, 32, kOut, kDescs + 12, 10);
            rig.wr(0x000, kBus + kMcr);
            rig.run_us(10);
            ASSERT_EQ(rig.mcr_flags(kMcr), 1u) << model;
            Bytes out = rig.mem(kOut, 24);
            EXPECT_EQ(out, inbound ? payload : ct) << model << (inbound ? " in" : " out");
            EXPECT_EQ(rig.mem(kMac, 12), Bytes(mac.begin(), mac.begin() + 12)) << model << " MAC of the ciphertext";
            EXPECT_EQ(rig.mem(kOut + 24, 16), Bytes(16, 0)) << "nothing past the output";
            EXPECT_TRUE(rig.irq());
            EXPECT_NE(rig.rd(0x08) & 0x20000000, 0u);
            // Writing a one clears the done bit, which lets the interrupt line fall. Without this
            // the line would still be high in the next pass and its check would prove nothing.
            rig.wr(0x08, 0x20000000);
            EXPECT_FALSE(rig.irq());
        }
    }
}

// The AES contexts, against the published CBC vectors.  The key is prepared
// as the driver prepares it: its first six words byte-swapped, the rest as
// they are.
TEST(Ubsec, AesContextsGivePublishedAnswers) {
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes pt = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const struct {
        const char* what;
        Bytes key, ct;
    } cases[] = {
        {"AES-128", hex("2b7e151628aed2a6abf7158809cf4f3c"),
         hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2")},
        {"AES-192", hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"),
         hex("4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a")},
        {"AES-256", hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
         hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d")},
    };
    // A new rig for each key size; both directions run on the same chip, one after the other, with
    // the context rewritten in between. With no MAC flag set, the output chain's only descriptor
    // takes data.
    for (const auto& k : cases) {
        Rig rig("ubsec,model=5823");
        rig.start();
        for (bool inbound : {false, true}) {
            rig.context(kCtx, true, uint16_t(0x8000 | (inbound ? 0x4000 : 0)), 0, k.key, iv);
            rig.put(kIn, inbound ? k.ct : pt);
            rig.mcr_head(kMcr, 1);
            rig.packet(kMcr, 0, kCtx, kIn, 0, 32, 32, kOut, 0, 32);
            rig.wr(0x000, kBus + kMcr);
            rig.run_us(10);
            EXPECT_EQ(rig.mem(kOut, 32), inbound ? pt : k.ct) << k.what << (inbound ? " in" : " out");
        }
    }
}

// MAC alone: no data out, the digest through the output chain's last
// descriptor.
TEST(Ubsec, MacOnlyRequestsWriteJustTheMac) {
    Rig rig("ubsec,model=5805");
    rig.start();
    uint32_t inner[5], outer[5];
    hmac_states(true, text("Jefe"), inner, outer);
    // Only the MD5 flag is set, so key and IV are zero fillers that keep the short layout's
    // offsets right.
    rig.context(kCtx, false, 0x1000, 0, Bytes(24, 0), Bytes(8, 0), inner, outer);
    const Bytes msg = text("what do ya want for nothing?");
    rig.put(kIn, msg);
    // A filler unlike the digest shows whether the model really wrote here.
    rig.put(kMac, Bytes(20, 0xee));
    // The length is 0, yet 16 bytes are expected: the model writes the digest at its full size and
    // doesn't look at this descriptor's length.
    rig.desc(kDescs, kMac, 0, 0);
    rig.mcr_head(kMcr, 1);
    // The first output descriptor is empty and links to the MAC's. The link is needed because the
    // model takes the last descriptor of the chain for the digest.
    rig.packet(kMcr, 0, kCtx, kIn, 0, uint32_t(msg.size()), uint16_t(msg.size()), 0, kDescs, 0);
    rig.wr(0x000, kBus + kMcr);
    rig.run_us(10);
    EXPECT_EQ(rig.mem(kMac, 16), hex("750c783e6ab0b503eaa86e310a5db738")) << "HMAC-MD5, RFC 2104";
    EXPECT_EQ(rig.mem(kIn, msg.size()), msg) << "the input untouched";
}

// One MCR carrying several packets completes them all under one done flag,
// after the time of all of them.
TEST(Ubsec, AggregatedPacketsShareOneMcr) {
    Rig rig("ubsec,model=5860,delay-us=20");
    rig.start();
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes pt = hex("6bc1bee22e409f96e93d7e117393172a");
    // The three packets share this context. Each starts again from its IV, so equal plaintext
    // gives equal ciphertext in all three.
    rig.context(kCtx, true, 0x8000, 0, key, iv);
    rig.mcr_head(kMcr, 3);
    for (unsigned i = 0; i < 3; ++i) {
        rig.put(kIn + 64 * i, pt);
        rig.packet(kMcr, i, kCtx, kIn + 64 * i, 0, 16, 16, kOut + 64 * i, 0, 16);
    }
    rig.wr(0x000, kBus + kMcr);
    // Three packets at 20 us make 60 us, so at 59 us nothing may show, and the one further
    // microsecond below completes the whole MCR.
    rig.run_us(59);
    EXPECT_EQ(rig.mcr_flags(kMcr), 0u) << "three packets take three delays";
    EXPECT_EQ(rig.rd(0x08) & 0x02000000, 0u) << "MCR1 not empty";
    rig.run_us(1);
    EXPECT_EQ(rig.mcr_flags(kMcr), 1u);
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(rig.mem(kOut + 64 * i, 16), hex("7649abac8119b246cee98e9b12e9197d")) << i;
    EXPECT_EQ(rig.chip->packets_done(), 3u);
}

// MCRs queue up to the chip's depth; full shows while they do, completions
// come in order.
TEST(Ubsec, TheMcrQueueFillsAndDrainsInOrder) {
    Rig rig("ubsec,model=5820,mcr-depth=2,delay-us=10");
    rig.start();
    rig.context(kCtx, true, 0x8000, 0, hex("0123456789abcdef23456789abcdef01456789abcdef0123"), Bytes(8, 0));
    for (unsigned i = 0; i < 3; ++i) {
        rig.mcr_head(kMcr + 64 * i, 1);
        rig.packet(kMcr + 64 * i, 0, kCtx, kIn, 0, 8, 8, kOut + 16 * i, 0, 8);
    }
    // An MCR stays in the queue while it runs. With depth 2, the first write leaves one place
    // free, the second fills the queue and the third is dropped and counted.
    rig.wr(0x000, kBus + kMcr);
    EXPECT_EQ(rig.rd(0x08) & 0x40000000, 0u);
    rig.wr(0x000, kBus + kMcr + 64);
    EXPECT_NE(rig.rd(0x08) & 0x40000000, 0u) << "MCR1 full";
    rig.wr(0x000, kBus + kMcr + 128);
    EXPECT_EQ(rig.chip->mcrs_lost(), 1u) << "written while full";
    // After 10 us the first MCR leaves the queue and the second starts, which then needs another
    // 10 us of its own.
    rig.run_us(10);
    EXPECT_EQ(rig.mcr_flags(kMcr), 1u);
    EXPECT_EQ(rig.mcr_flags(kMcr + 64), 0u);
    EXPECT_EQ(rig.rd(0x08) & 0x40000000, 0u) << "room again";
    rig.run_us(10);
    EXPECT_EQ(rig.mcr_flags(kMcr + 64), 1u);
    EXPECT_EQ(rig.mcr_flags(kMcr + 128), 0u) << "the lost one never ran";
    EXPECT_NE(rig.rd(0x08) & 0x02000000, 0u) << "MCR1 empty";
}

// The Nth MCR fails with a DMA error: nothing more runs until a reset.
TEST(Ubsec, DmaErrorStopsTheChipUntilReset) {
    Rig rig("ubsec,model=5821,dma-error-after=2");
    rig.start();
    rig.context(kCtx, true, 0x8000, 0, hex("0123456789abcdef23456789abcdef01456789abcdef0123"), Bytes(8, 0));
    // All three are queued before any time passes, so the third is already waiting when the second
    // one fails.
    for (unsigned i = 0; i < 3; ++i) {
        rig.mcr_head(kMcr + 64 * i, 1);
        rig.packet(kMcr + 64 * i, 0, kCtx, kIn, 0, 8, 8, kOut, 0, 8);
        rig.wr(0x000, kBus + kMcr + 64 * i);
    }
    rig.run_us(100);
    EXPECT_EQ(rig.mcr_flags(kMcr), 1u);
    EXPECT_EQ(rig.mcr_flags(kMcr + 64), 0u);
    EXPECT_EQ(rig.mcr_flags(kMcr + 128), 0u) << "halted";
    EXPECT_NE(rig.rd(0x08) & 0x10000000, 0u);
    EXPECT_TRUE(rig.irq());
    // The reset empties the queue, so the third MCR has to be written again below. The model's
    // count of MCRs taken survives it: the resubmitted one is number three and doesn't hit the
    // error set for number two.
    rig.start();
    EXPECT_EQ(rig.rd(0x08) & 0x10000000, 0u) << "reset clears it";
    EXPECT_FALSE(rig.irq());
    rig.wr(0x000, kBus + kMcr + 128);
    rig.run_us(10);
    EXPECT_EQ(rig.mcr_flags(kMcr + 128), 1u);

    // Byte order not set up: a DMA error too.
    rig.wr(0x04, 0x80000000);
    // Two interrupt enables without the 0x0c000000 bits, so the error comes from the control
    // register alone and the MCR is failed before its packets are looked at.
    rig.wr(0x04, 0x20000000 | 0x02000000);
    rig.mcr_head(kMcr, 1);
    rig.wr(0x000, kBus + kMcr);
    rig.run_us(10);
    EXPECT_EQ(rig.mcr_flags(kMcr), 0u);
    EXPECT_NE(rig.rd(0x08) & 0x10000000, 0u);
}

// The board's reset line drops queued MCRs; the firmware places the chip again.
TEST(Ubsec, BoardResetDropsQueuedMcrs) {
    Rig rig("ubsec,delay-us=50");
    rig.start();
    rig.context(kCtx, true, 0x8000, 0, hex("0123456789abcdef23456789abcdef01456789abcdef0123"), Bytes(8, 0));
    rig.mcr_head(kMcr, 1);
    rig.packet(kMcr, 0, kCtx, kIn, 0, 8, 8, kOut, 0, 8);
    rig.wr(0x000, kBus + kMcr);
    rig.board.reset_devices();
    // Needed before any register access, because the helpers reach the chip through its BAR and
    // the reset has undone the chip's configuration.
    rig.board.firmware_configure();
    // Ten times the delay: an event that had survived the reset would have fired by now and set
    // the done flag.
    rig.run_us(500);
    EXPECT_EQ(rig.mcr_flags(kMcr), 0u);
    EXPECT_EQ(rig.rd(0x04), 0u);
    EXPECT_EQ(rig.rd(0x08), 0x03000000u) << "both queues empty";
    EXPECT_FALSE(rig.irq());
}

// Modular exponentiation with a 1000-bit modulus: 1024-bit operands (and
// the larger sizes on chips with big keys), plain with hardware
// normalisation, shifted up by (size - 1000) bits without it.
TEST(Ubsec, ModularExponentiationInBothNormalisations) {
    const Bytes m = hex(
        "39b8e97d2fe8cdce486a397fe06bec78eeb3c5ce20135be93793f943c336364a9d46fc451f5799d81ce55d6667308d77d9d2dc5b72ba8502"
        "073557a5780dda6738b8e97d2fe8cdce486a397fe06bec78eeb3c5ce20135be93793f943c336364a9d46fc451f5799d81ce55d6667308d"
        "77d9d2dc5b72ba8502073557a5f8");
    const Bytes b = hex(
        "7c13f8233151ec6d04dba41275946121ec3bdc6471d07f34c6de7bed31be8b7c645a9545e95508d3dfb280f5729e72b157383f529398bb08"
        "a2dd999436faa8f17c13f8233151ec6d04dba41275946121ec3bdc6471d07f34c6de7bed31be8b7c645a9545e95508d3dfb280f5729e72"
        "b157383f529398bb08a2dd991400");
    const Bytes e = hex("f1debc0a8967452301");  // 65 bits
    // pow(b, e, m) by python3, little-endian.
    const Bytes r = hex(
        "04867fcc1db75d08e8ace357bf7c2151a5078079d14c92e45198b49d4c45522069a7342439efa37462908dfa706844a27e155325e997ad51"
        "9b33b985ac7af9d77a4e0d6a0b8651c856e34c64f619607d04474dd9e1fb5f4dd2d67cabdc0aabc565242041a200be19ce15446d1c2eb4"
        "093b3bc96c08b7b0d1481ff1a5a1");
    // The value is first padded or cut to n bytes, and bits that would leave the top are lost. A
    // shift by 24 in 128 bytes moves each byte up by three places, so a 1000-bit number ends at
    // bit 1023.
    auto shifted = [](Bytes v, unsigned bits, size_t n) {  // little-endian v << bits in n bytes
        v.resize(n, 0);
        Bytes out(n, 0);
        for (size_t i = 0; i + bits < 8 * n; ++i)
            if ((v[i / 8] >> (i % 8)) & 1) out[(i + bits) / 8] |= uint8_t(1u << ((i + bits) % 8));
        return out;
    };
    const struct {
        const char* spec;
        uint32_t control;
        bool hw;
        size_t bytes;  // operand size
        bool done;     // a result comes back
    } cases[] = {
        {"ubsec,model=5820", 0, true, 128, true},
        {"ubsec,model=5820", 0x00400000, false, 128, true},  // software normalisation chosen
        {"ubsec,model=5802", 0, false, 128, true},           // no hardware normalisation
        {"ubsec,model=5860", 0, true, 128, true},
        {"ubsec,model=5820", 0, true, 256, true},            // 2048-bit operands: big keys
        {"ubsec,model=5820", 0x00400000, false, 256, true},
        {"ubsec,model=5820", 0x00400000, false, 192, true},  // 1536
        {"ubsec,model=5802", 0, false, 256, false},          // a chip without big keys
        {"ubsec,model=5820", 0, true, 100, false},           // 800 bits: no such size
    };
    for (const auto& k : cases) {
        Rig rig(k.spec);
        rig.start(k.control);
        const size_t n = k.bytes;
        // Without hardware normalisation the modulus must fill the operand: 1024 - 1000 = 24, 1536
        // - 1000 = 536, 2048 - 1000 = 1048. The 100-byte case has the hardware setting, so the
        // subtraction, which would go below zero, isn't made.
        const unsigned shift = k.hw ? 0 : unsigned(8 * n - 1000);
        // Room for the 8-byte head and the largest modulus of 256 bytes. The model reads all 264
        // bytes whatever the operand size.
        Bytes ctx(264, 0);
        // The length field gives the model its operand size: 136 - 8 = 128 bytes, or 1024 bits.
        // The modulus length stays 1000 in each case, since it tells how far the operands were
        // shifted.
        const uint16_t len = uint16_t(n + 8), op = 0x47, ebits = k.hw ? 65 : 1000, mbits = 1000;
        std::memcpy(ctx.data(), &len, 2);
        std::memcpy(ctx.data() + 2, &op, 2);
        std::memcpy(ctx.data() + 4, &ebits, 2);
        std::memcpy(ctx.data() + 6, &mbits, 2);
        const Bytes mod = shifted(m, shift, n);
        std::copy(mod.begin(), mod.end(), ctx.begin() + 8);
        rig.put(kCtx, ctx);
        rig.put(kIn, shifted(b, shift, n));
        rig.put(kIn + 512, shifted(e, shift, n));
        rig.put(kOut, Bytes(n, 0xee));
        // With hardware normalisation the exponent goes in at its own 9 bytes and the model
        // extends it with zeros. Shifted up it takes the full operand size.
        rig.desc(kDescs, kIn + 512, 0, k.hw ? 9 : uint32_t(n));
        rig.mcr_head(kMcr, 1);
        rig.packet(kMcr, 0, kCtx, kIn, kDescs, uint32_t(n), 0, kOut, 0, uint32_t(n));
        // Key operations go through the second queue's register, which has its own done bit and
        // interrupt enable.
        rig.wr(0x010, kBus + kMcr);
        rig.run_us(100);
        ASSERT_EQ(rig.mcr_flags(kMcr), 1u) << k.spec;
        EXPECT_NE(rig.rd(0x08) & 0x04000000, 0u) << "MCR2 done";
        EXPECT_TRUE(rig.irq());
        // A refused operation still completes with its done flag set, so the untouched 0xee filler
        // is what shows that no result was written.
        EXPECT_EQ(rig.mem(kOut, n), k.done ? shifted(r, shift, n) : Bytes(n, 0xee))
            << k.spec << " control " << std::hex << k.control << " operands " << std::dec << 8 * n;
    }
}

// Random registers and random MCRs over random memory: nothing the guest
// writes may take the model down (the sanitizers watch).
TEST(Ubsec, RandomRegisterSmoke) {
    for (const char* model : {"5801", "5823", "5862"}) {
        Rig rig(std::string("ubsec,model=") + model + ",delay-us=1");
        rig.start();
        // A fixed seed gives each model the same sequence on each run, so a failure can be
        // repeated.
        uint64_t x = 0x2545f4914f6cdd1dull;
        auto next = [&x] {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            return x;
        };
        for (unsigned i = 0; i < 3000; ++i) {
            // One random number drives the whole step; register, action, address and value are cut
            // from different bits of it.
            const uint64_t r = next();
            static constexpr uint32_t kRegs[] = {0x000, 0x004, 0x008, 0x010, 0xf00, 0x014};
            const uint32_t reg = kRegs[(r >> 4) % 6];
            switch ((r >> 12) % 4) {
            case 0: rig.rd(reg); break;
            case 1:
                // Mostly addresses inside the MCR area, sometimes anything.
                rig.wr(reg, reg == 0x000 || reg == 0x010 ? ((r >> 40) & 1 ? uint32_t(r >> 32) : kBus + kMcr + uint32_t((r >> 20) % 4096))
                                                         : uint32_t(r >> 32) & ~0x80000000u);
                break;
            // Writes whole words over 8 KiB from kMcr, which takes in the contexts and descriptors
            // as well. Half of the values point back into that area, so chains can link to
            // themselves and test the model's limit on hops.
            case 2: rig.put32(kMcr + uint32_t((r >> 16) % 8192) / 4 * 4, (r >> 50) & 1 ? uint32_t(r >> 32) : kBus + kMcr + uint32_t((r >> 24) % 8192)); break;
            default: rig.run_us((r >> 20) % 50); break;
            }
        }
        // Time for events that are still scheduled to run on the scrambled memory before the rig
        // is destroyed.
        rig.run_us(1000);
    }
}

// No ubsec is put on the board first, so the slot conflict in the last case comes from the bare
// board. The expected texts are fragments of the messages.
TEST(Ubsec, RegistryRefusesBadKeys) {
    Clock clock;
    CatsBoard board(clock, Rig::config());
    const DeviceRegistry models = DeviceRegistry::builtin();
    HostBacking host;
    const RefusedSpec cases[] = {
        {"ubsec,model=5830", "model must be 5501, "},
        {"ubsec,model=x", "model must be"},
        {"ubsec,mcr-depth=0", "mcr-depth must be"},
        {"ubsec,delay-us=0", "delay-us must be"},
        {"ubsec,dma-error-after=x", "dma-error-after must be"},
        {"ubsec,colour=red", "unknown key 'colour'"},
        {"ubsec,dev=7", "PCI device 7 is taken"},
    };
    expect_refused(models, board, host, cases);
}

}  // namespace
}  // namespace emu
