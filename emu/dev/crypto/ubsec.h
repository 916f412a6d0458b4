// The Broadcom uBsec PCI crypto accelerators (BCM5801 to BCM5862 and the
// Bluesteel and Sun boards of the family): DES, 3DES and AES in CBC with
// HMAC-MD5 or HMAC-SHA1 from precomputed states, and modular exponentiation
// on the chips with a key unit.  The work itself is the host's libcrypto
// (dev/crypto/crypto_engine.h).
//
// One memory BAR (0x10), 32-bit little-endian registers:
//   0x000 MCR1: the bus address of a packet MCR; queued when there is room
//         (`mcr-depth`), else lost (counted)
//   0x004 control: 0x80000000 reset (the chip starts over, self-clearing;
//         queued work is dropped), 0x40000000 MCR2 interrupt, 0x20000000
//         MCR1 interrupt, 0x08000000 | 0x04000000 little-endian operation
//         (an MCR taken without both is a DMA error), 0x02000000 DMA-error
//         interrupt, 0x00400000 software normalisation of key operands
//         (chips with hardware normalisation; the 5860 family has none:
//         there it is the MCR3 interrupt), 0x00200000 MCR4 interrupt,
//         0x000f0000 burst size
//   0x008 status: 0x40000000 MCR1 full, 0x20000000 MCR1 done, 0x10000000 DMA
//         error, 0x08000000 MCR2 full, 0x04000000 MCR2 done, 0x02000000 and
//         0x01000000 MCR1 and MCR2 empty, 0x00800000 and 0x00400000 MCR3 and
//         MCR4 empty (5860 family); done and error bits written 1s clear
//   0x010 MCR2: the bus address of a key MCR
//   0xf00 interrupt register (5860 family)
// INTA is status done/error under the matching control interrupt bit.
//
// Each queue takes its MCRs in order; an MCR of N packets takes N x
// `delay-us` (a key operation `delay-us` per 512 bits of operand), then its
// flags word gets 0x0001 and the queue's done bit is set.  A DMA failure
// (or the `dma-error-after`th MCR) sets the DMA-error bit instead and stops
// both queues until a reset.
//
// MCR: packet count, flags, then per packet {context address, input buffer
// descriptor, reserved, packet length, output buffer descriptor}, the first
// at offset 4, further ones (up to 16) from offset 36, 32 bytes each.
// Buffer descriptor: {address, next descriptor's address (0 ends), length
// in bits 0-15}.  The input chain is read for the packet length.  The output
// chain takes the data produced; when a MAC is computed its last descriptor
// is the MAC's (the digest goes to its address whatever its length).
//
// Packet contexts: the short layout (key 6 words, inner 5, outer 5, IV 2,
// flags 16, offset 16: 76 bytes) on chips without the long-context flag;
// otherwise {length 16, type 16, flags 16, offset 16} first: type 0 the long
// DES/3DES layout (key 6, IV 2, inner 5, outer 5 words), type 0x40 the AES
// one (key 4, 6 or 8 words by flags 0x0000/0x0100/0x0200, IV 4, inner 5,
// outer 5).  Flags 0x8000 cipher (3DES with the 24-byte key; a DES key is
// its 8 bytes three times), 0x4000 inbound (decrypt), 0x1000 HMAC-MD5,
// 0x2000 HMAC-SHA1.  The cipher starts `offset` words into the packet and
// runs to its end; only the cipher part is output.  The MAC covers the
// whole packet as ciphertext (after encrypting outbound, before decrypting
// inbound).  HMAC states are the hash's native state words.
//
// Byte order of keys and IVs: every IV word holds its 4 bytes reversed.
// Key words 0-5 do too; key words 6 and 7 (AES-256 only) hold their bytes
// in the key's own order.  That is the order a host gets by byte-swapping
// the first six words of the key it copies, so the AES-256 key a host
// prepares that way gives the standard AES-256 results (checked against
// published vectors); a host swapping all eight words gets another key.
//
// Key MCR (op 0x47, modular exponentiation): context {length 16 = operand
// bytes + 8, op 16, exponent bits 16, modulus bits 16, modulus 256 bytes
// little-endian}; input chain base then exponent, output the result, each
// operand of N = (length - 8) x 8 bits (512, 768, 1024; 1536 and 2048 with
// big keys).  Hardware normalisation: operands plain, the exponent as long
// as its descriptor says.  Software normalisation: the modulus, base and
// exponent arrive shifted up by N - modulus bits, and the result goes back
// shifted up likewise.  An unsupported size or operation completes without
// a result written (counted).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dev/context.h"
#include "dev/crypto/crypto_engine.h"
#include "dev/pci.h"

namespace emu {

class Ubsec : public PciFunction, public Device {
public:
    static constexpr uint32_t kFlagKey = 0x01, kFlagLongCtx = 0x02, kFlagBigKeys = 0x04, kFlagHwNorm = 0x08,
                              kFlagRng = 0x10, kFlagAes = 0x20, kFlagMultiQueue = 0x40, kFlagRngMcr4 = 0x80;
    static constexpr uint32_t kResetUs = 1;

    struct Options {
        uint16_t vendor = 0x14e4, product = 0x5820;
        uint8_t revision = 0;
        uint64_t dma_error_after = 0;  // the Nth MCR taken up (either queue) fails
        unsigned mcr_depth = 4;        // MCRs each queue holds
        uint64_t delay_us = 10;        // per packet
    };
    // Feature flags of a product; false when it is not one of the family.
    static bool product_flags(uint16_t vendor, uint16_t product, uint32_t& flags);

    Ubsec(DeviceContext& ctx, const Options& o);
    ~Ubsec() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    uint32_t flags() const { return flags_; }
    uint64_t packets_done() const { return packets_; }
    uint64_t mcrs_lost() const { return lost_; }
    std::string stats_line() const;

private:
    struct Queue {
        std::deque<uint32_t> mcrs;
        Clock::Event ev;
        bool busy = false;
    };
    static Ids ids(const Options& o);
    void power_on();
    void submit(unsigned q, uint32_t addr);
    void start(unsigned q);
    void finish(unsigned q);
    bool run_packet_mcr(uint32_t mcr);
    bool run_key_mcr(uint32_t mcr);
    bool packet(const uint8_t* rec);
    bool read_chain(uint32_t addr, uint32_t next, uint32_t len, size_t want, std::vector<uint8_t>& out);
    void dma_error();
    uint32_t status() const;
    void update_irq();
    uint64_t mcr_cost(unsigned q, uint32_t mcr);

    DeviceContext& ctx_;
    Options o_;
    uint32_t flags_ = 0;
    uint32_t control_ = 0, status_ = 0, intreg_ = 0;
    bool halted_ = false;
    Queue q_[2];
    uint64_t taken_ = 0, packets_ = 0, keyops_ = 0, dma_errors_ = 0, lost_ = 0, refused_ = 0;
};

}  // namespace emu
