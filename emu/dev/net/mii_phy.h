// Ethernet PHYs on a NIC's management bus (IEEE 802.3 clause 22): the
// register set 0-6, 9, 10 and 15 with the vendor status registers of the
// chips the PHY drivers know, auto-negotiation or parallel detection
// against the link partner, and the MDIO serial slave that a bit-banging
// controller drives through its MDC/MDIO pins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "dev/net/net_backend.h"

namespace emu {

class VcdWriter;

// Register numbers and the bits the model acts on.
namespace mii {
constexpr unsigned kBmcr = 0, kBmsr = 1, kPhyId1 = 2, kPhyId2 = 3, kAnar = 4, kAnlpar = 5, kAner = 6;
constexpr unsigned k100t2cr = 9, k100t2sr = 10, kExtsr = 15;

constexpr uint16_t kBmcrReset = 0x8000, kBmcrLoop = 0x4000, kBmcrSpeed100 = 0x2000, kBmcrAutoEn = 0x1000,
                   kBmcrPowerDown = 0x0800, kBmcrIsolate = 0x0400, kBmcrStartNeg = 0x0200, kBmcrFdx = 0x0100,
                   kBmcrSpeed1000 = 0x0040;
constexpr uint16_t kBmsr100T4 = 0x8000, kBmsr100TxFdx = 0x4000, kBmsr100TxHdx = 0x2000, kBmsr10TFdx = 0x1000,
                   kBmsr10THdx = 0x0800, kBmsrMedia = 0xfe00, kBmsrExtStat = 0x0100, kBmsrAcomp = 0x0020,
                   kBmsrAnAble = 0x0008, kBmsrLink = 0x0004, kBmsrExtCap = 0x0001;
constexpr uint16_t kAnar10 = 0x0020, kAnar10Fd = 0x0040, kAnarTx = 0x0080, kAnarTxFd = 0x0100, kAnarT4 = 0x0200,
                   kAnarPause = 0x0400, kAnarAsymPause = 0x0800, kAnarAck = 0x4000, kAnarCsma = 0x0001;
constexpr uint16_t kAnerLpAnAble = 0x0001, kAnerPageRx = 0x0002;
constexpr uint16_t kGtcrAdvFd = 0x0200, kGtcrAdvHd = 0x0100, kGtcrManual = 0x1000, kGtcrMaster = 0x0800;
constexpr uint16_t kGtsrMaster = 0x4000, kGtsrLpFd = 0x0800, kGtsrLpHd = 0x0400;
constexpr uint16_t kExtsr1000XFdx = 0x8000, kExtsr1000XHdx = 0x4000, kExtsr1000TFdx = 0x2000,
                   kExtsr1000THdx = 0x1000;

// The identifier registers for an OUI (in its written form, 0x0010a9),
// model and revision, and back.
uint16_t id1(uint32_t oui);
uint16_t id2(uint32_t oui, unsigned model, unsigned rev);
uint32_t oui_of(uint16_t id1, uint16_t id2);
}  // namespace mii

// How a chip reports the negotiated link in its vendor registers (16-31);
// each fills the bits the matching PHY driver decodes.
enum class PhyVendorStatus : uint8_t {
    None,       // registers 16-31 hold what was written
    Reg18Ac,    // reg 18: 0x0400 100, 0x0800 full duplex (AC101 family, 78Q2120)
    Reg24Amh,   // reg 24: 0x0008 link, 0x0001 100, 0x0004 full (Am79C901)
    Reg24Bmt,   // reg 24: 0x0002 100, 0x0001 full (Broadcom 10/100)
    Reg17Dm,    // reg 17: 0x8000 100 full, 0x4000 100, 0x2000 10 full, 0x1000 10 (Davicom)
    Reg17Glxt,  // reg 17: 0x0400 link, 0x0080 complete, bits 15-14 speed (3: 1000, 2: 100), 0x0200 full
    Reg17Gphy,  // reg 17: 0x0004 link, bits 4-3 speed (0x10 1000, 0x08 100), 0x0002 full (DP8386x)
    Reg17Ics,   // reg 17: 0x0001 link, 0x0010 complete, 0x8000 100, 0x4000 full
    Reg16In,    // reg 16: 0x0002 100TX, 0x0004 100T4, 0x0001 full (Intel)
    Reg16Io,    // reg 16: 0x0002 100, 0x0001 full (i82553)
    Reg16Nsr,   // reg 16: 0x0001 link, 0x0002 10, 0x0004 full (DP83843 family)
    Reg31Qs,    // reg 31 bits 4-2: 1 10, 2 100, 4 100T4, 5 10 full, 6 100 full (QS6612)
    Reg18Sq,    // reg 18: 0x0080 100, 0x0040 full (Seeq)
    Reg20Lxt,   // reg 20: 0x2000 link, 0x0800 100, 0x1000 full (LXT970)
    Reg17Mak,   // reg 17: 0x0400 link, 0x0800 resolved, bits 15-14 speed (2: 1000, 1: 100), 0x2000 full
    Reg25Ns,    // reg 25: 0x0040 10 (DP83840's parallel detection)
    Reg17Tl,    // reg 17: 0x2000 AUI selected (never set: no AUI port)
    Reg25Brg,   // reg 25 bits 10-8: 1 10, 2 10 full, 3 100, 4 100T4, 5 100 full, 6 1000, 7 1000 full
};

// A PHY chip the model can be: its identity, what its status register
// offers and how its vendor registers report.
struct PhyIdentity {
    const char* name;      // as phy= names it: "ukphy", "ac101", "bcm5401", ...
    uint32_t oui;          // written form, 0x0010a9
    uint8_t model;
    uint8_t rev;
    uint16_t bmsr;         // media and ability bits of the status register (link and completion excluded)
    uint16_t extsr;        // register 15; 0 without gigabit (then BMSR 0x0100 is clear)
    PhyVendorStatus vendor;
};

// Every identity phy= takes, "ukphy" first: an identity no vendor driver
// claims, so the generic driver attaches.
std::span<const PhyIdentity> phy_identities();
const PhyIdentity* find_phy_identity(std::string_view name);
// A NicPhySpec's identity: the named row with the spec's revision, or a
// numeric one (10/100 abilities, no vendor registers).
PhyIdentity phy_identity_of(const NicPhySpec& spec);
// Parses phy=ID[@ADDR][+...] (or none); default addresses 1, 2, ... in
// order.  False with a reason (unknown ID, address over 31 or given twice).
bool parse_phy_list(const std::string& text, std::vector<NicPhySpec>& out, std::string& err);

// One clause-22 PHY.
//
// The link comes up aneg-ms after the cable (carrier) does and negotiation
// is (re)started, at the best common ability when the partner negotiates,
// else at the partner's speed, half duplex (parallel detection); with
// auto-negotiation disabled, at the forced speed and duplex when the
// partner can do that speed.  Loopback, isolate and power-down keep frames
// from the wire.  The status register's link bit is latched low.
class MiiPhy {
public:
    // Time the reset bit takes to clear.
    static constexpr uint64_t kResetUs = 200;

    MiiPhy(Clock& clock, const PhyIdentity& id, const LinkPartner& partner, uint64_t aneg_ms);
    ~MiiPhy();
    MiiPhy(const MiiPhy&) = delete;
    MiiPhy& operator=(const MiiPhy&) = delete;

    // Power-on state (the board's reset): registers to their defaults and a
    // fresh negotiation when the cable is there.
    void power_on();
    uint16_t read(unsigned reg);
    void write(unsigned reg, uint16_t value);
    // Register contents without a read's side effects (the latched link).
    uint16_t peek(unsigned reg) const;

    // The cable with a partner on it came or went.
    void set_carrier(bool up);
    bool carrier() const { return carrier_; }

    // The resolved link: up with speed and duplex, and whether frames pass
    // (link up, not isolated, not powered down, not in loopback).
    bool link() const { return link_; }
    unsigned speed_mbps() const { return mbps_; }
    bool full_duplex() const { return fdx_; }
    bool isolated() const;
    bool loopback() const;
    bool passes_frames() const;
    bool in_reset() const { return resetting_; }

    const PhyIdentity& identity() const { return id_; }
    // Called whenever link, speed, duplex, isolate or loopback changes.
    void set_change_hook(void (*fn)(void* ctx), void* ctx) {
        hook_ = fn;
        hook_ctx_ = ctx;
    }

private:
    static void reset_done(void* ctx);
    static void aneg_done(void* ctx);
    void soft_reset();
    void restart_link();
    void resolve();
    void set_link_state(bool up, unsigned mbps, bool fdx);
    uint16_t vendor_reg(unsigned reg) const;
    void changed();

    Clock& clock_;
    PhyIdentity id_;
    LinkPartner partner_;
    uint64_t aneg_cycles_;
    uint16_t regs_[32] = {};
    bool carrier_ = false;
    bool link_ = false;
    bool link_latch_ = false;  // the status register's link bit until the next read
    bool aneg_complete_ = false;
    bool resetting_ = false;
    unsigned mbps_ = 10;
    bool fdx_ = false;
    bool master_ = false;
    bool t4_ = false;  // the link runs 100BASE-T4
    Clock::Event reset_ev_{};
    Clock::Event aneg_ev_{};
    void (*hook_)(void*) = nullptr;
    void* hook_ctx_ = nullptr;
};

// The PHYs at their management addresses.  Joined to a NetPort it follows
// the port's carrier and gives the port the link of the PHY that carries
// frames: the one at the lowest address that is neither isolated nor
// powered down.
class MiiBus {
public:
    // The PHYs of `spec`, each with the spec's partner and aneg-ms.
    MiiBus(Clock& clock, const NicSpec& spec);
    // The same, joined to `port` (its carrier in, the resolved link out).
    MiiBus(Clock& clock, NetPort& port);
    ~MiiBus();
    MiiBus(const MiiBus&) = delete;
    MiiBus& operator=(const MiiBus&) = delete;

    // Adds a PHY; false when the address is taken or over 31.
    bool add(unsigned addr, const PhyIdentity& id, const LinkPartner& partner, uint64_t aneg_ms);
    // Moves the PHY at `from` to `to`; false when there is none or `to` is taken.
    bool move(unsigned from, unsigned to);
    MiiPhy* phy(unsigned addr) const { return addr < 32 ? phys_[addr].get() : nullptr; }
    // False when no PHY answers at `addr` (the data line floats high).
    bool read(unsigned addr, unsigned reg, uint16_t& value);
    void write(unsigned addr, unsigned reg, uint16_t value);
    // Every PHY to its power-on state.
    void power_on();
    void set_carrier(bool up);
    // The PHY frames go through, or nullptr.
    MiiPhy* active() const;
    // While held, another transceiver owns the port's link and the PHYs'
    // changes leave it alone; released, the PHYs' link is the port's again.
    void hold_port(bool held) {
        held_ = held;
        update_port();
    }

private:
    static void phy_changed(void* ctx);
    static void carrier_event(void* ctx, bool up);
    void update_port();

    Clock& clock_;
    NetPort* port_ = nullptr;
    bool held_ = false;
    std::unique_ptr<MiiPhy> phys_[32];
};

// The management serial interface: clause-22 frames (32 ones of preamble,
// start 01, operation 10 read or 01 write, PHY address, register,
// turnaround, 16 data bits, most significant bit first) sampled at the
// rising edge of MDC.  The PHY drives its turnaround 0 and data bits from
// the rising edge of the clock that starts them; without an answering PHY
// the line floats high.
class MdioSlave {
public:
    // The PHY's data follows a rising clock edge by this much.
    static constexpr uint64_t kPhyDelayNs = 20;

    explicit MdioSlave(MiiBus& bus) : bus_(bus) {}
    // Pins of the VCD dump to note MDC and MDIO in (nullptr: none).
    void set_vcd(VcdWriter* vcd, Clock* clock) {
        vcd_ = vcd;
        clock_ = clock;
    }

    // The host's side of the pins: the clock level, and the data line as
    // the host drives it (`host_drives` false: released).
    void set_pins(bool mdc, bool host_drives, bool host_data);
    // The data line as it is: the host's level when it drives, else the
    // PHY's, else high.
    bool mdio() const;
    // Back to waiting for a preamble (the controller's reset).
    void reset();

private:
    enum class State { Preamble, Start, Op, Phy, Reg, TurnWrite, TurnRead, Write, Read };
    void rising_edge(bool bit);
    void note_vcd();

    MiiBus& bus_;
    VcdWriter* vcd_ = nullptr;
    Clock* clock_ = nullptr;
    State state_ = State::Preamble;
    bool mdc_ = false;
    bool host_drives_ = false;
    bool host_data_ = true;
    bool phy_drives_ = false;
    bool phy_data_ = true;
    unsigned ones_ = 0;     // preamble ones seen
    unsigned bits_ = 0;     // bits of the current field
    unsigned op_ = 0, phy_ = 0, reg_ = 0;
    uint16_t data_ = 0;
};

}  // namespace emu
