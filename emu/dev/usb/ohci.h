// An OHCI 1.0 USB host controller: the register window, the root hub and
// the frame engine that walks the endpoint and transfer descriptors in
// memory, as the Open Host Controller Interface describes them.
//
// Registers (32-bit, in a 4 KiB memory window): 0x00 HcRevision (`rev`,
// 0x10), 0x04 HcControl (service ratio, list enables, functional state,
// interrupt routing 0x100, remote wake-up connected 0x200 and enable
// 0x400), 0x08 HcCommandStatus (reset 0x1, list filled 0x2/0x4, ownership
// change request 0x8, overrun count bits 16-17), 0x0c/0x10/0x14 interrupt
// status (written 1s clear) / enable / disable (both read the enables),
// 0x18 HcHCCA (256-byte aligned), 0x1c period current ED, 0x20/0x24 control
// head/current ED, 0x28/0x2c bulk head/current ED, 0x30 done head, 0x34
// HcFmInterval, 0x38 HcFmRemaining, 0x3c HcFmNumber, 0x40 HcPeriodicStart,
// 0x44 HcLSThreshold, 0x48/0x4c HcRhDescriptorA/B, 0x50 HcRhStatus, 0x54 +
// 4 (n - 1) HcRhPortStatus of port n (hub-class bits, change bits in the
// high half written 1s clear; writes 0x1 clear enable, 0x2 set enable, 0x4
// suspend, 0x8 resume, 0x10 reset (10 ms), 0x100/0x200 power on/off; enable,
// suspend and reset of an empty port set the connect change instead).
//
// Ownership: with `smm=ok` or `smm=deaf` the firmware owns the controller
// at power-on (interrupt routing set, interrupts go to it, not INTA); an
// ownership change request is answered 2 ms later by `ok` and never by
// `deaf`.  A software reset takes 2 us (for ever with `reset-stuck`) and
// leaves the controller suspended.
//
// Frames: while operational, one frame every (FI + 1) bit times (1 ms at
// FI 11999): the frame number goes up and to the HCCA, start of frame is
// flagged, the done queue is written back when its delay count allows,
// then control and bulk until HcPeriodicStart, the periodic list of
// HCCA[frame & 31] (interrupt EDs, then isochronous EDs while enabled),
// and control and bulk for the rest of the frame, each transaction
// charged its bit time at 12 Mb/s (8 times that for low speed).  One
// transaction per ED visit; control and bulk in the HcControl ratio.
// General TDs follow OHCI's rules (rounding, toggles from the TD or the
// ED's carry, two-page buffers, error count, condition codes 0 no error,
// 3 toggle mismatch, 4 stall, 5 no response, 8 overrun, 9 underrun; a
// failed TD halts its ED); isochronous TDs take one packet a frame, their
// page from offset bit 12, a packet status word each, late frames left
// not accessed and a wholly late ITD retired with code 8.  A descriptor or
// buffer DMA that fails (outside RAM) raises unrecoverable error and stops
// the controller until a reset.  `overrun@frameN` reports a scheduling
// overrun in that frame.  A device's remote wake-up while the controller
// is suspended raises resume detected.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/context.h"
#include "dev/device.h"
#include "dev/pci.h"
#include "dev/usb/usb_device.h"
#include "dev/usb/usb_pcap.h"

namespace emu::usb {

struct OhciOptions {
    uint16_t vendor = 0x10b9, product = 0x5237;  // ALi M5237
    uint8_t pci_revision = 0;
    uint32_t revision = 0x10;
    unsigned ports = 2;  // 1-15
    enum class Smm : uint8_t { None, Ok, Deaf } smm = Smm::None;
    bool reset_stuck = false;
    std::vector<unsigned> port_reset_stuck;  // root ports whose reset never ends
    std::vector<uint32_t> overrun_frames;    // frame numbers with a forced scheduling overrun
    unsigned bus = 1;                        // the capture's bus number
};

// The controller without its bus: registers, root hub, frames.  Memory is
// reached through a DmaPort (bus addresses), the interrupt is a callback.
class OhciCore : public DownstreamPort::Owner {
public:
    // Registers.
    static constexpr uint32_t kRevision = 0x00, kControl = 0x04, kCommandStatus = 0x08, kInterruptStatus = 0x0c,
                              kInterruptEnable = 0x10, kInterruptDisable = 0x14, kHcca = 0x18, kPeriodCurrentEd = 0x1c,
                              kControlHeadEd = 0x20, kControlCurrentEd = 0x24, kBulkHeadEd = 0x28,
                              kBulkCurrentEd = 0x2c, kDoneHead = 0x30, kFmInterval = 0x34, kFmRemaining = 0x38,
                              kFmNumber = 0x3c, kPeriodicStart = 0x40, kLsThreshold = 0x44, kRhDescriptorA = 0x48,
                              kRhDescriptorB = 0x4c, kRhStatus = 0x50, kRhPortStatus = 0x54;
    // HcControl.
    static constexpr uint32_t kCbsr = 0x3, kPle = 0x4, kIe = 0x8, kCle = 0x10, kBle = 0x20, kHcfs = 0xc0,
                              kIr = 0x100, kRwc = 0x200, kRwe = 0x400;
    static constexpr uint32_t kStateReset = 0x00, kStateResume = 0x40, kStateOperational = 0x80,
                              kStateSuspend = 0xc0;
    // HcCommandStatus.
    static constexpr uint32_t kHcr = 0x1, kClf = 0x2, kBlf = 0x4, kOcr = 0x8;
    // Interrupts.
    static constexpr uint32_t kSo = 0x1, kWdh = 0x2, kSf = 0x4, kRd = 0x8, kUe = 0x10, kFno = 0x20, kRhsc = 0x40,
                              kOc = 0x40000000, kMie = 0x80000000;
    // HcRhDescriptorA.
    static constexpr uint32_t kPsm = 0x100, kNps = 0x200, kOcpm = 0x800, kNocp = 0x1000;
    static constexpr uint64_t kSmmAnswerUs = 2000, kResetUs = 2;

    OhciCore(Clock& clock, DmaPort& dma, const OhciOptions& o);
    ~OhciCore() override;
    OhciCore(const OhciCore&) = delete;
    OhciCore& operator=(const OhciCore&) = delete;

    uint32_t read(uint32_t off);
    void write(uint32_t off, uint32_t v);
    // The hardware reset (power-on, PCI reset): the root hub's ports lose power.
    void power_on();

    // INTA as the controller drives it.
    bool irq() const;
    void set_irq_listener(std::function<void(bool)> fn) { irq_fn_ = std::move(fn); }
    void set_capture(PcapWriter* w) { pcap_ = w; }

    unsigned ports() const { return static_cast<unsigned>(ports_.size()); }
    DownstreamPort& root_port(unsigned n) { return *ports_[n - 1]; }  // 1-based
    uint32_t frame_number() const { return frame_; }
    uint64_t frames() const { return frames_; }
    uint64_t transactions() const { return transactions_; }

    void port_changed(DownstreamPort& p) override;
    void port_wakeup(DownstreamPort& p) override;

private:
    enum class List : uint8_t { Control, Bulk, Periodic };
    enum class Visit : uint8_t { None, Idle, Nak, Moved };
    struct Td {
        uint32_t at;
        uint32_t w0, cbp, next, be;
    };
    // A TD the capture follows from its first transaction.
    struct Traced {
        uint32_t requested = 0;
        uint64_t first = 0;
        std::vector<uint8_t> data;
    };
    struct Pending {
        uint8_t setup[8];
        uint64_t t;
        std::vector<uint8_t> data;
    };

    static void frame_cb(void* c) { static_cast<OhciCore*>(c)->frame(); }
    void software_reset();
    void set_state(uint32_t control);
    void start_frames();
    void frame();
    uint64_t frame_cycles() const;
    void update_irq();
    void write_port(unsigned n, uint32_t v);
    bool port_power_switchable(unsigned n) const;
    void global_power(bool on);
    void apply_no_power_switching();

    // DMA; a failure raises UE and halts the controller.
    bool rd(uint32_t addr, void* out, size_t n);
    bool wr(uint32_t addr, const void* in, size_t n);
    bool rd32(uint32_t addr, uint32_t& v) { return rd(addr, &v, 4); }
    bool wr32(uint32_t addr, uint32_t v) { return wr(addr, &v, 4); }
    void unrecoverable();

    // Frame time left, in bit times.  A transaction starts only when its
    // largest packet fits, and is charged what it used.
    bool fits(uint32_t bits);
    void spend(uint32_t bits) { left_ -= static_cast<int32_t>(bits); }
    static uint32_t cost(size_t bytes, bool low) { return static_cast<uint32_t>((8 * bytes + 100) * (low ? 8 : 1)); }
    void nonperiodic(int32_t until);
    Visit visit_list(List l);
    bool periodic();
    Visit general(uint32_t ed_at, uint32_t ed[4], List l);
    Visit isochronous(uint32_t ed_at, uint32_t ed[4], bool& overrun);
    Device* find_device(uint8_t addr, bool low);
    void retire(uint32_t at, uint32_t w0, uint32_t ed_at, uint32_t ed_head, unsigned di, bool error);
    void trace_done(List l, const Td& td, uint32_t ed0, unsigned cc);
    bool pcap_setup_bytes(const Td& td, uint8_t* out);

    Clock& clock_;
    DmaPort& dma_;
    OhciOptions o_;
    std::function<void(bool)> irq_fn_;
    PcapWriter* pcap_ = nullptr;
    std::vector<std::unique_ptr<DownstreamPort>> ports_;
    Clock::Event frame_ev_;
    Alarm smm_, reset_done_;

    uint32_t control_ = 0, command_ = 0, status_ = 0, enable_ = 0, hcca_ = 0;
    uint32_t period_cur_ = 0, ctrl_head_ = 0, ctrl_cur_ = 0, bulk_head_ = 0, bulk_cur_ = 0, done_ = 0;
    uint32_t fm_interval_ = 0, periodic_start_ = 0, ls_threshold_ = 0;
    uint32_t rh_a_ = 0, rh_b_ = 0, rh_status_ = 0;
    uint32_t frame_ = 0;
    unsigned di_ = 7;
    bool halted_ = false, running_ = false, irq_level_ = false, frt_ = false, out_of_time_ = false;
    uint64_t frame_start_ = 0;
    int32_t left_ = 0;  // bit times of this frame
    uint64_t frames_ = 0, transactions_ = 0;
    std::map<uint32_t, Traced> traced_;
    std::map<uint16_t, Pending> pending_;  // control transfers by address << 4 | endpoint
    struct IsoTraced {
        uint16_t start_frame = 0;
        uint64_t first = 0;
        std::vector<uint32_t> requested;
        std::vector<PcapWriter::IsoPacket> packets;
        std::vector<uint8_t> data;
    };
    std::map<uint32_t, IsoTraced> iso_traced_;
    void iso_trace_done(uint32_t at, uint32_t ed0);
};

// The controller as a PCI function: class 0x0c0310, the registers behind
// memory BAR 0x10, INTA; descriptors and buffers by bus-master DMA while
// the command register allows it.
class Ohci : public PciFunction, public emu::Device {
public:
    Ohci(DeviceContext& ctx, const OhciOptions& o);
    ~Ohci() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    OhciCore& core() { return core_; }
    // The capture, owned here (`pcap=`).
    void own_capture(std::unique_ptr<PcapWriter> w) {
        pcap_ = std::move(w);
        core_.set_capture(pcap_.get());
    }
    std::string stats_line() const;
    unsigned index = 0;  // the controller's number on the command line

private:
    class MasterDma : public DmaPort {
    public:
        MasterDma(PciFunction& f, DmaPort& bus) : f_(f), bus_(bus) {}
        bool dma_read(uint32_t a, void* out, size_t n) override {
            return (f_.command() & pcicfg::kCmdMaster) && bus_.dma_read(a, out, n);
        }
        bool dma_write(uint32_t a, const void* in, size_t n) override {
            return (f_.command() & pcicfg::kCmdMaster) && bus_.dma_write(a, in, n);
        }

    private:
        PciFunction& f_;
        DmaPort& bus_;
    };
    static Ids ids(const OhciOptions& o);

    MasterDma dma_;
    std::unique_ptr<PcapWriter> pcap_;
    OhciCore core_;
};

}  // namespace emu::usb
