// The Hifn 7751 family of PCI crypto processors (7751, 7811, 7951, 7955,
// 7956): DES, 3DES, AES and ARC4 ciphers, MD5 and SHA1 hashes and HMACs,
// a random-number generator on the later chips.  The cipher and hash work
// is the host's libcrypto (dev/crypto/crypto_engine.h).
//
// Two memory BARs.  BAR 0x10, the processing unit:
//   0x04 unit control: 0x2 enables DMA; 0x1 reads 1 while the unit resets
//        (kUnitResetUs after a reset ends)
//   0x08 unit interrupt status, written 1s clear: 0x200 destination overrun
//   0x0c unit configuration: 0x10 DRAM mode (a DRAM chip in SRAM mode reads
//        zeros from its RAM), 0x20 shows the enable level in the status
//        register; bits 13-15 the DRAM size code (256 KiB << code, read only)
//   0x10 unit interrupt enable    0x14 unit status: enable level in bits 8-15
//        while configuration bit 0x20 is set    0x1c FIFO configuration
// BAR 0x14, the DMA unit:
//   0x0c, 0x1c, 0x2c, 0x3c command, source, result, destination ring bases
//        (writing one puts that ring's position back at its base)
//   0x40 DMA control and status.  Per ring a byte (command bits 0-7, source
//        8-15, result 16-23, destination 24-31): 0x80 enable, 0x40 disable
//        (writes), 0x80 reads back while enabled; status, written 1s clear:
//        0x20 abort, 0x10 done, 0x08 last, 0x04 waiting, 0x02 overflow
//        (result and destination); 0x200 illegal write, 0x100 illegal read
//        (7811), 0x2 public-key done (under its enable; the public-key unit
//        takes no work here, so nothing sets it), 0x1 processing-unit
//        interrupt (the unit's status under its enable)
//   0x44 DMA interrupt enable (0x40's layout); INTA is status & enable
//   0x48 DMA configuration: bit 0x2 clear resets the DMA engine (rings off,
//        status and positions cleared, an abort forgotten), bit 0x1 clear
//        also the processing unit (session contexts lost); 0x7 ends the reset
//   0x4c PLL (7955/7956)
//   0x60 RNG enable (0x1), 0x64 RNG configuration, 0x68 RNG data, 0x6c RNG
//        status: 0x4000 two words ready (one a microsecond, up to 16
//        kept), 0x1000 underflow (a data read with nothing ready; cleared by
//        disabling) (7811)
//   0x94 7811 control: LEDs 0x100/0x200/0x400; 0x4000 reads 1 once the
//        context RAM is initialised (kCramUs after a reset ends)
//   0x98 revision (reads the PCI revision; the burst work-around's target)
//   0x204 public-key reset (0x1 reads 1 for kPkResetUs), 0x30c public-key
//        status, 0x310 public-key interrupt enable (7951, 7955, 7956)
//   0x314 RNG configuration (0x1 enable), 0x318 RNG data (7951, 7955, 7956)
// Offsets the chip lacks read 0 and ignore writes; on the 7811 they set the
// illegal read or write status bit.
//
// Descriptors (8 bytes: count in bits 0-15 | 0x80000000 valid | 0x40000000
// jump | 0x20000000 last | 0x02000000 no done interrupt; bus address).  The
// chip takes a command when the command ring is enabled and the descriptor
// at its position valid, then the source descriptors up to one marked last,
// one result descriptor and the destination descriptors up to one marked
// last; while any of these is not yet valid it waits (that ring's waiting
// bit) and looks again kPollUs later, backing off to kMaxPollUs while
// nothing comes (a register write makes it look again within `delay-us`);
// an enabled command ring with nothing valid is looked at the same way.  A
// valid jump descriptor sends the ring to its address.  A command completes
// `delay-us` after the chip takes it up: data out, result written, every
// descriptor's valid bit cleared (result last), done bits for descriptors
// without no-interrupt.  With the command ring empty the command waiting bit
// is set.
//
// Command buffer: base command (masks 0x0400 MAC, 0x0800 cipher, 0x2000
// decode, 0x4000 RAM access (with 0x2000 a write); session field, source and
// destination counts), then the MAC and cipher commands, MAC key (64),
// cipher key, IV, as the masks ask.  Keys and IVs live per session in the
// chip; the CBC IV chains from one command of a session to its next, as
// does the ARC4 state until a new key.  The MAC is over the ciphertext (the
// output when encoding, the input when decoding); with its return bit it
// lands at offset 12 of the result.  The output is the source with the
// cipher region processed, padded with zeros to the destination count; what
// the destination descriptors cannot hold is lost (destination overflow,
// unit status 0x200).  RAM access: address = session field << 14 | (write:
// destination, read: source) count & 0x3fff; 8 bytes from the source (write)
// or to the destination (read); the RAM aliases modulo its size.
//
// The enable level decides what the chip does: 0x10 DES and the MACs, 0x11
// also 3DES, ARC4 and (on AES chips) AES, any other level neither ciphers nor
// MACs.  An engine the chip lacks leaves the data as it is and returns no
// MAC (the command is counted as refused).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dev/context.h"
#include "dev/crypto/crypto_engine.h"
#include "dev/pci.h"

namespace emu {

class Hifn : public PciFunction, public Device {
public:
    static constexpr uint64_t kPollUs = 5, kMaxPollUs = 1000, kUnitResetUs = 5, kCramUs = 100, kPkResetUs = 10, kRngWordUs = 1;

    enum class Model : uint8_t { H7751, H7811, H7951, H7955, H7956 };
    enum class RamTest : uint8_t { Ok, Stuck, Bad };

    struct Options {
        Model model = Model::H7751;
        // PCI identity of a board built on the chip (0: the chip's own, 0x13a3
        // and its product).
        uint16_t vendor = 0, device = 0;
        bool dram = false;        // the chip's RAM (always DRAM on 7955/7956)
        uint32_t sram_kb = 128;   // SRAM size, a multiple of 16
        uint8_t level = 0x11;     // enable level
        uint8_t revision = 0;
        uint64_t rng_seed = 1;
        uint64_t abort_after = 0;  // the Nth command taken up aborts (0: none)
        RamTest ram_test = RamTest::Ok;
        uint64_t delay_us = 10;    // per command
    };

    // Feature flags of the chips, as their product table has them.
    static constexpr uint32_t kFlagRng = 0x01, kFlagPk = 0x02, kFlagAes = 0x04, kFlag7811 = 0x08, kFlag795x = 0x10,
                              kFlagNoBurst = 0x20;

    Hifn(DeviceContext& ctx, const Options& o);
    ~Hifn() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    uint32_t flags() const { return flags_; }
    uint32_t ram_bytes() const;
    // Writes that broke the no-burst rule (a write to the word after the
    // last one written in that window, with no revision-register write or
    // read between).  Only counted on chips with the rule.
    uint64_t burst_violations() const { return burst_violations_; }
    uint64_t commands_done() const { return commands_; }
    std::string stats_line() const;

private:
    struct Ring {
        uint32_t base = 0, pos = 0;
        bool enabled = false;
    };
    enum RingId { kCmd, kSrc, kRes, kDst };
    struct Desc {
        uint32_t at;  // bus address of the descriptor
        uint32_t w0, addr;
    };
    struct Session {
        std::array<uint8_t, 32> key{};
        std::array<uint8_t, 16> iv{};
        std::array<uint8_t, 64> mac_key{};
        crypto::Arc4 arc4;
    };

    static Ids ids(const Options& o);
    void power_on();
    static void step_cb(void* c) { static_cast<Hifn*>(c)->step(); }
    void schedule_step(uint64_t us);
    void kick();
    void step();
    // Takes the next descriptor of ring r (following jump descriptors);
    // false when none is valid (or DMA failed: `dma_ok` false).
    bool take(RingId r, uint32_t& pos, Desc& d, std::vector<uint32_t>& jumps, bool& dma_ok);
    bool take_chain(RingId r, uint32_t& pos, std::vector<Desc>& out, std::vector<uint32_t>& jumps, bool& dma_ok);
    void ring_abort(RingId r);
    void process(const std::vector<uint8_t>& cmd, const std::vector<uint8_t>& src, std::vector<uint8_t>& out,
                 std::vector<uint8_t>& result, uint32_t& dst_count);
    uint32_t dma_status() const;
    void update_irq();
    void dma_reset(bool unit_too);
    void note_write(unsigned bar, uint32_t off);
    bool has(unsigned bar, uint32_t off) const;
    uint32_t rng_next();
    void rng_refill();
    uint8_t& ram_at(uint32_t addr);

    DeviceContext& ctx_;
    Options o_;
    uint32_t flags_;
    Clock::Event step_ev_;
    bool step_queued_ = false;
    uint64_t poll_us_ = kPollUs;

    // Window 0.
    uint32_t unit_ctrl_ = 0, unit_isr_ = 0, unit_cfg_ = 0, unit_ier_ = 0, fifo_cfg_ = 0;
    uint64_t unit_ready_at_ = 0;
    // Window 1.
    Ring rings_[4];
    uint32_t status_ = 0, dma_ier_ = 0, dma_cfg_ = 0, pll_ = 0, ctrl7811_ = 0;
    uint64_t cram_ready_at_ = 0, pk_ready_at_ = 0;
    uint32_t pk_status_ = 0, pk_ier_ = 0;
    bool aborted_ = false, stalled_ = false;
    // RNG.
    uint32_t rng_enable_ = 0, rng_cfg_ = 0, rng_status_ = 0, rng795_cfg_ = 0;
    uint64_t rng_state_ = 0, rng_avail_ = 0, rng_last_ = 0;

    std::vector<uint8_t> ram_;
    std::unordered_map<uint32_t, std::unique_ptr<Session>> sessions_;

    // The no-burst rule.
    bool last_write_valid_ = false;
    unsigned last_bar_ = 0;
    uint32_t last_off_ = 0;
    uint64_t burst_violations_ = 0;

    uint64_t taken_ = 0, commands_ = 0, bytes_in_ = 0, bytes_out_ = 0, aborts_ = 0, overflows_ = 0, refused_ = 0;
};

}  // namespace emu
