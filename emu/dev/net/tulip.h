// The DEC 21x4x Ethernet controllers and their clones ("tulip").
//
// One PCI function: I/O BAR 0x10 and memory BAR 0x14 onto the CSRs, CSR n
// at n << 3 (n << 2 on the Winbond 89C840F).  The chip moves frames
// through 16-byte descriptors in host memory by bus-master DMA through the
// host bridge: rings (end-of-ring bit 0x02000000 in the control word) or
// chains (0x01000000: buffer 2 points to the next descriptor).
//
//   CSR0  bus mode; bit 0 software reset (self-clearing after kResetUs;
//         the ASIX and Conexant parts hold it until software writes 0),
//         bits 2-6 descriptor skip length, 0x80 big-endian buffers,
//         0x100000 big-endian descriptors
//   CSR1  transmit poll demand      CSR2  receive poll demand
//   CSR3  receive list base         CSR4  transmit list base
//   CSR5  status: write-one-to-clear bits 0-16, receive process state in
//         bits 17-19, transmit state in 20-22, bus error code 23-25
//   CSR6  operating mode: 0x2 start receive, 0x2000 start transmit,
//         0x40 promiscuous, 0x80 all multicast, 0x200 full duplex,
//         0x200000 store and forward, 0x400000 10 Mb/s, 0x40000 port select
//   CSR7  interrupt enable (0x10000 normal, 0x8000 abnormal summaries)
//   CSR8  missed frames (bits 0-15, 0x10000 overflow), cleared by reading
//   CSR9  serial ROM: 0x800 select, 0x4000 read, 0x1 CS, 0x2 SK, 0x4 DI,
//         0x8 DO; MII management: 0x10000 MDC, 0x20000 MDO, 0x40000 read
//         (the PHY drives the line), 0x80000 MDI.  On the 21040 the
//         address ROM instead: a write resets its pointer, each read
//         returns the next byte (bit 31 clear: ready).  On the PNIC the
//         EEPROM word CSR19 asked for, bit 31 busy.
//   CSR11 general-purpose timer (kept)
//   CSR12 SIA status on SIA chips: 0x2 100 Mb/s link fail, 0x4 10 Mb/s
//         link fail, 0x100 AUI/BNC activity, bits 12-14 negotiation state
//         (a write of 1 there starts it, 5 complete), 0x8000 partner
//         negotiates, 16-31 partner's ability word.  GPIO on the 21140
//         family: a write with 0x100 sets the directions, else the data;
//         reads give outputs where driven, the board's inputs elsewhere.
//   CSR13-15 SIA connectivity, transmit/receive, general (kept); on the
//         ASIX CSR13 is the filter index and CSR14 its data (0 address
//         bytes 0-3, 1 bytes 4-5, 2 and 3 hash words); on the Winbond
//         CSR14/15 the hash words.
//   CSR16 Macronix magic (kept); Winbond station address bytes.
//   CSR19 PNIC EEPROM command (0x600 | word); CSR20 PNIC MII port;
//   CSR23 PNIC NWay: 0x1 reset, 0x1000 negotiate, result in 0xf8000000.
//   ADMtek: 0xa4/0xa8 station address, 0xac/0xb0 hash, 0xb4 + 4r the
//   AL981's built-in PHY register r.
//
// Received frames carry their FCS in the reported length, spread over as
// many descriptors as they need; the receive filter is what the last
// setup frame (perfect, hash or hash-only; inverse) or the clone's filter
// registers say.  Faults inject a transmit underrun, a master abort or a
// bad receive length at the Nth frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dev/context.h"
#include "dev/eeprom93cx6.h"
#include "dev/pci.h"

namespace emu {

struct NicModel;

// Chip codes as the driver numbers them.
namespace tulip_chip {
enum : uint8_t {
    k21040 = 2, k21041 = 3, k21140 = 4, k21140A = 5, k21142 = 6, k21143 = 7,
    k82C168 = 8, k82C169 = 9, k82C115 = 10, kMX98713 = 11, kMX98713A = 12, kMX98715 = 13,
    kMX98715A = 14, kMX98715AEC = 15, kMX98725 = 16, kWB89C840F = 17, kDM9102 = 18, kDM9102A = 19,
    kAL981 = 20, kAN983 = 21, kAN985 = 22, kAX88140 = 23, kAX88141 = 24, kRS7112 = 26,
};
}

// One chip= choice: a product of the PCI product table at a revision that
// makes the driver see `code`.
struct TulipChipInfo {
    const char* name;
    uint16_t vendor, device;
    uint8_t revision;  // default; rev= overrides
    uint8_t code;
    uint32_t cfg80;  // ADMtek identification at 0x80 (0: none)
};
const std::vector<TulipChipInfo>& tulip_chips();
const TulipChipInfo* find_tulip_chip(const std::string& name);
// The variant the product is at `revision` (the code the driver derives).
uint8_t tulip_chip_code(const TulipChipInfo& chip, uint8_t revision);

// What the MAC reaches beyond its pins: the wire and the PHYs.
class TulipWire {
public:
    virtual ~TulipWire() = default;
    // A frame leaving the chip (padded, without FCS), from now; returns the
    // virtual time its last bit has left.  `carried` false: no link took
    // it (the chip sees no carrier).
    virtual uint64_t send(const uint8_t* frame, size_t len, bool& carried) = 0;
    // The link the chip's own transceiver resolved (SIA, PNIC NWay), for
    // boards whose medium has no PHY.
    virtual void mac_link(bool up, unsigned mbps, bool full_duplex) {}
    // MII management lines: MDC and the host's data bit, `host_drives`
    // false when the host has turned the line around; returns the line.
    virtual bool mdio(bool mdc, bool mdo, bool host_drives) { return true; }
    // A PHY register behind a register window (ADMtek, PNIC); 0xffff
    // when no PHY answers at `phy`.
    virtual uint16_t phy_read(unsigned phy, unsigned reg) { return 0xffff; }
    virtual void phy_write(unsigned phy, unsigned reg, uint16_t v) {}
    // The link partner on the wire, for the chips' own negotiation:
    // abilities as a base-page word (0x20 10T, 0x40 10T-FDX, 0x80 100TX,
    // 0x100 100TX-FDX, 0x200 100T4), whether it negotiates, whether the
    // cable is up.
    struct Partner {
        uint16_t abilities = 0x1e0;
        bool negotiates = true;
        bool link = true;
    };
    virtual Partner partner() { return {}; }
    // ROM lines for a sampled-signal dump (cs, sk, di, do).
    virtual void rom_pins(bool cs, bool sk, bool di, bool dout) {}
};

class Tulip : public PciFunction {
public:
    static constexpr uint64_t kResetUs = 5;
    static constexpr uint64_t kNwayMs = 20;  // the chips' own negotiation, by default
    static constexpr uint64_t kPnicRomUs = 4, kPnicMiiUs = 20;

    struct Fault {
        enum Kind : uint8_t { TxUnderrun, MasterAbort, RxBadLength } kind;
        uint64_t nth;      // 1-based frame count of its direction (master abort: any frame)
        uint32_t value;    // rx-bad-length: the length reported
    };

    struct Options {
        uint8_t revision = 0;
        uint32_t subsys = 0;       // configuration register 0x2c
        uint8_t int_pin = 1;
        bool multi_function = false;
        bool sleep = false;        // power up with 0x40 sleep bits set
        uint8_t gpio_inputs = 0;   // 21140 GPIO pins the board drives
        uint64_t nway_ms = kNwayMs;  // how long the chip's own negotiation takes
        uint8_t mac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
        std::vector<Fault> faults;
    };

    // `rom` is the serial ROM in the host backing: words of a 93C46
    // (64) or 93C66 (256); on the 21040 its bytes are the address ROM,
    // on the PNIC words 0-2 the address words.
    Tulip(DeviceContext& ctx, const TulipChipInfo& chip, const Options& opt, std::vector<uint16_t>& rom,
          unsigned rom_addr_bits, bool rom_broken, TulipWire& wire);
    ~Tulip() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    // A frame from the wire (without FCS); `flags`: 1 CRC error, 2
    // dribbling bit, 4 runt.
    void receive(const uint8_t* frame, size_t len, uint32_t flags = 0);

    // The cable came or went (boards whose medium has no PHY): the chip's
    // own negotiation starts again, and its link follows.
    void carrier_changed(bool up);

    uint8_t code() const { return code_; }
    unsigned regshift() const { return code_ == tulip_chip::kWB89C840F ? 2 : 3; }
    uint32_t csr(unsigned n) { return read_csr(n); }
    void set_csr(unsigned n, uint32_t v) { write_csr(n, v); }
    uint64_t frames_sent() const { return tx_frames_; }
    uint64_t frames_received() const { return rx_frames_; }

    // Receive filter as last loaded (for tests and the stats line).
    bool accepts(const uint8_t* dst) const;

private:
    enum class Run : uint8_t { Stopped, Running, Suspended };
    struct Desc {
        uint32_t status, control, buf1, buf2;
    };

    uint32_t read_csr(unsigned n);
    void write_csr(unsigned n, uint32_t v);
    uint32_t read_fixed(uint32_t off, bool& hit);
    bool write_fixed(uint32_t off, uint32_t v);
    void soft_reset();
    void clear_state();
    void update_irq();
    void set_status(uint32_t bits);
    uint32_t status_word() const;
    void write_opmode(uint32_t v);

    bool dma_get(uint32_t addr, void* p, size_t n);
    bool dma_put(uint32_t addr, const void* p, size_t n);
    bool buf_get(uint32_t addr, uint8_t* p, size_t n);
    bool buf_put(uint32_t addr, const uint8_t* p, size_t n);
    bool read_desc(uint32_t addr, Desc& d);
    bool write_status(uint32_t addr, uint32_t status);
    uint32_t next_desc(uint32_t addr, const Desc& d, uint32_t base) const;
    void bus_error(uint32_t code);
    bool fault_at(Fault::Kind k, uint64_t count, uint32_t* value = nullptr) const;

    static void tx_event(void* p) { static_cast<Tulip*>(p)->tx_run(); }
    void tx_poll();
    void tx_run();
    void tx_close_frame();
    void apply_setup(const uint8_t* f, size_t n, uint32_t control);
    void rx_poll();
    void rx_take(std::vector<uint8_t> frame, uint32_t flags);
    bool rx_store(const std::vector<uint8_t>& frame, uint32_t flags);

    void csr9_write(uint32_t v);
    uint32_t csr9_read();
    void csr12_write(uint32_t v);
    uint32_t csr12_read();
    void start_sia_nway();
    static void nway_event(void* p) { static_cast<Tulip*>(p)->nway_done(); }
    void nway_done();
    static void pnic_event(void* p) { static_cast<Tulip*>(p)->pnic_done(); }
    void pnic_done();
    unsigned sia_mode();
    bool aui_selected() const;
    bool sia_chip() const;
    void update_mac_link();
    bool gpio_chip() const;

    DeviceContext& ctx_;
    const TulipChipInfo chip_;
    uint8_t code_;
    Options opt_;
    std::vector<uint16_t>& rom_;
    Eeprom93cx6 eeprom_;
    TulipWire& wire_;

    // Registers.
    uint32_t busmode_ = 0, status_ = 0, opmode_ = 0, inten_ = 0, csr9_ = 0, csr11_ = 0;
    uint32_t rx_base_ = 0, tx_base_ = 0, rx_cur_ = 0, tx_cur_ = 0;
    uint32_t sia_[3] = {};  // CSR13-15
    uint32_t csr12_ = 0;    // SIA: the negotiation and activity bits software sees
    uint8_t gp_dir_ = 0, gp_data_ = 0;
    uint32_t missed_ = 0;
    uint32_t ebits_ = 0;  // bus error code in bits 23-25
    uint32_t magic_ = 0, csr19_ = 0, csr20_ = 0, csr23_ = 0, pnic_rom_ = 0;
    uint32_t adm_hash_[2] = {}, winb_hash_[2] = {}, asix_idx_ = 0, asix_[4] = {};
    uint8_t station_[6] = {};  // Winbond, ADMtek station address registers
    uint32_t adm_addr_[2] = {};
    uint32_t cfg40_ = 0;
    uint64_t reset_until_ = 0;
    bool reset_held_ = false;
    unsigned addr_rom_ptr_ = 0;
    bool dead_ = false;  // after a fatal bus error, until software reset
    bool mdi_ = true;  // the MDIO line as the PHYs leave it
    uint64_t pnic_rom_until_ = 0, pnic_mii_until_ = 0;

    // Processes.
    Run tx_ = Run::Stopped, rx_ = Run::Stopped;
    Clock::Event tx_ev_{}, nway_ev_{}, pnic_ev_{};
    bool tx_busy_ = false;  // a frame is on the wire
    std::vector<uint8_t> tx_frame_;
    std::vector<uint32_t> tx_descs_;  // the descriptors of the frame on the wire
    uint32_t tx_after_ = 0;           // where the process goes next
    bool tx_irq_ = false, tx_fail_ = false, tx_no_carrier_ = false;
    uint64_t tx_frames_ = 0, rx_frames_ = 0, tx_count_ = 0, rx_count_ = 0, dma_frames_ = 0;

    // Receive filter from the setup frame.
    uint32_t filt_type_ = 0;  // control bits 0x10400000 of the last setup frame
    std::array<std::array<uint8_t, 6>, 16> perfect_{};
    std::array<uint16_t, 32> hash_{};
    bool filter_loaded_ = false;
};

// The ROM a board with `chip` carries when none is given: the layout its
// driver reads the station address from (and, for the DEC chips, an
// ISV ROM describing `ports` controllers at device numbers dev .. dev+ports-1
// with the medium each board has).  Returns the address width (6 or 8);
// `words` receives 1 << width words.  The 21040 gets its address ROM.
unsigned tulip_default_rom(const TulipChipInfo& chip, const uint8_t mac[6], unsigned dev, unsigned ports,
                           std::vector<uint16_t>& words);
// The --nic row of the model (board/nic/tulip_nic.cpp).
const NicModel& tulip_nic_model();

// The ISV checksum over the first `n` bytes: the low 16 bits of the
// complement of the little-endian Ethernet CRC-32.
uint16_t tulip_srom_crc(const uint8_t* p, size_t n);

}  // namespace emu
