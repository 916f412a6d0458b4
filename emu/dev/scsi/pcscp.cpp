/*
 * Emulates a PCI SCSI host adapter, a command-driven core with a DMA engine beside it, as the
 * initiator on a simulated bus. command() handles some codes at once and queues the rest for
 * run(), which passes them to execute() a little later. An operation drives the bus, then latches
 * an interrupt cause or leaves a wait_ state for on_bus() to finish when the lines change; run()
 * starts nothing while wait_ is set. busy_ keeps on_bus() from acting on changes the chip itself
 * is causing. The host takes the causes one by one from the interrupt register.
 */
#include "dev/scsi/pcscp.h"

#include <algorithm>

namespace emu {

namespace {

using scsi::Bus;
using scsi::BusPhase;

// Core registers.
enum : unsigned {
    // These are register numbers; the host sees each at four times its number, so kIntr, 5, is at
    // offset 0x14. Several differ between reading and writing: kStat reads the status but writes
    // the target ID.
    kTcl = 0, kTcm = 1, kFifoReg = 2, kCmd = 3, kStat = 4, kIntr = 5, kStep = 6, kFflag = 7,
    kCfg1 = 8, kCcf = 9, kCfg2 = 0xb, kCfg3 = 0xc, kCfg4 = 0xd, kTch = 0xe,
};
enum : uint8_t {
    kStatInt = 0x80, kStatPe = 0x20, kStatTc = 0x10,
    kIntSbr = 0x80, kIntIll = 0x40, kIntDis = 0x20, kIntBs = 0x10, kIntFc = 0x08, kIntResel = 0x04,
    kCmdDma = 0x80,
};
// DMA engine.
enum : uint32_t {
    kDmaCmd = 0x40, kDmaStc = 0x44, kDmaSpa = 0x48, kDmaWbc = 0x4c, kDmaWac = 0x50, kDmaStat = 0x54,
    kDmaSmdla = 0x58, kDmaWmac = 0x5c,
    kDmaMdl = 0x10, kDmaToMem = 0x80,
    kDmaErr = 0x02, kDmaAbt = 0x04, kDmaDone = 0x08, kDmaScsiInt = 0x10, kDmaBlast = 0x20,
};
// A command runs this long after it is written (the host writes the
// engine's start right after its command), and one waiting for the engine
// looks again this often, this many times.
constexpr uint64_t kRunNs = 200, kEnginePollNs = 1000;
// At 1000 ns a poll this gives up after about 100 ms of virtual time. The command then stays
// queued until something schedules the run event again, such as the engine's start.
constexpr int kEnginePolls = 100000;

bool out_phase(BusPhase p) { return p == BusPhase::DataOut || p == BusPhase::Command || p == BusPhase::MsgOut; }

PciFunction::Ids ids() {
    PciFunction::Ids i;
    i.vendor = 0x1022;
    i.device = 0x2020;
    i.revision = 0x10;
    i.class_code = 0x010000;  // SCSI bus controller
    i.int_pin = 1;
    return i;
}

}  // namespace

Pcscp::Pcscp(DeviceContext& ctx, std::unique_ptr<scsi::Bus> bus, std::vector<std::unique_ptr<scsi::Medium>> media,
             const Options& o)
    : PciFunction(ids()), ctx_(ctx), bus_(std::move(bus)), media_(std::move(media)), o_(o) {
    define_bar(0, BarKind::Io, 0x80);
    run_ev_.fn = run_cb;
    run_ev_.ctx = this;
    // Both callbacks capture this, so the destructor clears them before the bus goes.
    bus_->set_listener([this] { on_bus(); });
    bus_->set_reset_listener([this] { on_reset(); });
    power_on();
}

Pcscp::~Pcscp() {
    ctx_.clock.cancel(run_ev_);
    bus_->set_listener(nullptr);
    bus_->set_reset_listener(nullptr);
}

void Pcscp::reset() {
    power_on();
    PciFunction::reset();
}

// Shared by the constructor and reset(). The count of engine starts, dma_starts_, is not touched,
// so the numbers in dma_error_at run on across resets.
void Pcscp::power_on() {
    ctx_.clock.cancel(run_ev_);
    start_count_ = counter_ = 0;
    fifo_.clear();
    selid_ = timeout_ = synctp_ = syncoff_ = ccf_ = cfg4_ = 0;
    std::fill(std::begin(cfg_), std::end(cfg_), 0);
    irqs_.clear();
    pending_ = false;
    intr_ = step_ = stat_latch_ = stat_bits_ = 0;
    cmds_.clear();
    atn_ = ack_due_ = resel_ok_ = resel_conn_ = busy_ = false;
    wait_ = Wait::None;
    dma_cmd_ = stc_ = spa_ = wbc_ = wac_ = dma_stat_ = smdla_ = wmac_ = 0;
    dma_failed_ = false;
    held_ = -1;
    if (bus_->signals() & (Bus::kSel | Bus::kAtn | Bus::kAck | Bus::kBsy)) bus_->drive(0, 0);
    update_irq();
}

// ---- Registers.

uint32_t Pcscp::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if (bar != 0) return 0xffffffff;
    if (off < 0x40) {
        if (size != 1 || (off & 3)) return 0xff;
        return core_read(off >> 2);
    }
    switch (off & ~3u) {
    case kDmaCmd: return dma_cmd_;
    case kDmaStc: return stc_;
    case kDmaSpa: return spa_;
    case kDmaWbc: return wbc_;
    case kDmaWac: return wac_;
    case kDmaStat: return dma_stat_ | (pending_ ? uint32_t(kDmaScsiInt) : 0u);
    case kDmaSmdla: return smdla_;
    case kDmaWmac: return wmac_;
    default: return 0;
    }
}

void Pcscp::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar != 0) return;
    if (off < 0x40) {
        if (size == 1 && !(off & 3)) core_write(off >> 2, uint8_t(v));
        return;
    }
    if (size != 4) return;
    switch (off) {
    case kDmaCmd: dma_command(v); break;
    case kDmaStc: stc_ = v; break;
    case kDmaSpa: spa_ = v; break;
    case kDmaSmdla: smdla_ = v; break;
    default: break;
    }
}

uint8_t Pcscp::core_read(unsigned reg) {
    switch (reg) {
    // Reads give the running counter_, while writes to the same registers set start_count_, which
    // a command with the DMA bit copies over.
    case kTcl: return uint8_t(counter_);
    case kTcm: return uint8_t(counter_ >> 8);
    case kTch: return uint8_t(counter_ >> 16);
    case kFifoReg: {
        if (fifo_.empty()) return 0;
        const uint8_t b = fifo_.front();
        fifo_.pop_front();
        return b;
    }
    // The phase bits are live, the others latched with the cause: a pending cause with the counter
    // run out, in data in, reads 0x80 | 0x10 | 1 = 0x91.
    case kStat: return uint8_t((pending_ ? kStatInt | stat_latch_ : 0) | phase_bits());
    // Reading takes the cause away and brings up the next queued one at once, with its step and
    // status, so the host must read status and step before this register. The interrupt line stays
    // asserted when another cause follows. With an empty queue step_ keeps its value.
    case kIntr: {
        const uint8_t v = pending_ ? intr_ : 0;
        pending_ = false;
        intr_ = 0;
        stat_latch_ = 0;
        if (!irqs_.empty()) {
            const Irq i = irqs_.front();
            irqs_.pop_front();
            pending_ = true;
            intr_ = i.intr;
            step_ = i.step;
            stat_latch_ = i.stat;
        }
        update_irq();
        return v;
    }
    case kStep: return step_;
    // The count has five bits, so it is capped at 31, and the step sits above it: 3 bytes at step
    // 4 read 0x83.
    case kFflag: return uint8_t(std::min<size_t>(fifo_.size(), 31) | step_ << 5);
    case kCfg1: return cfg_[1];
    case kCfg2: return cfg_[2];
    case kCfg3: return cfg_[3];
    default: return 0;
    }
}

void Pcscp::core_write(unsigned reg, uint8_t v) {
    switch (reg) {
    case kTcl: start_count_ = (start_count_ & ~0xffu) | v; break;
    case kTcm: start_count_ = (start_count_ & ~0xff00u) | uint32_t(v) << 8; break;
    case kTch: start_count_ = (start_count_ & ~0xff0000u) | uint32_t(v) << 16; break;
    case kFifoReg:
        if (fifo_.size() < kFifo) fifo_.push_back(v);
        break;
    case kCmd: command(v); break;
    case kStat: selid_ = v & 0x0f; break;
    case kIntr: timeout_ = v; break;
    case kStep: synctp_ = v; break;
    case kFflag: syncoff_ = v; break;
    case kCfg1: cfg_[1] = v; break;
    case kCcf: ccf_ = v; break;
    case kCfg2: cfg_[2] = v; break;
    case kCfg3: cfg_[3] = v; break;
    case kCfg4: cfg4_ = v; break;
    default: break;
    }
}

uint8_t Pcscp::phase_bits() const {
    const uint16_t s = bus_->signals();
    return uint8_t((s & Bus::kIo ? 1 : 0) | (s & Bus::kCd ? 2 : 0) | (s & Bus::kMsg ? 4 : 0));
}

void Pcscp::latch(uint8_t intr, uint8_t step) {
    // Reselection stays off from a disconnect until the host enables it
    // again, so that no reselection's bytes meet the host's FIFO flush
    // after that disconnect.
    if (intr & (kIntDis | kIntSbr)) resel_ok_ = resel_conn_ = false;
    // Bits gathered during the operation, such as parity or counter zero, go with exactly one
    // cause and are cleared for the next.
    const uint8_t stat = stat_bits_;
    stat_bits_ = 0;
    if (!pending_) {
        pending_ = true;
        intr_ = intr;
        step_ = step;
        stat_latch_ = stat;
    } else {
        // The host has not read the earlier cause yet; overwriting it would lose an interrupt, so
        // this one waits for a read of kIntr.
        irqs_.push_back({intr, step, stat});
    }
    update_irq();
}

void Pcscp::update_irq() { set_intx(pending_); }

// ---- The DMA engine.

void Pcscp::dma_command(uint32_t v) {
    const uint32_t was = dma_cmd_;
    dma_cmd_ = v;
    switch (v & 3) {
    case 0: break;
    case 1:  // blast: pairs already went; an odd byte stays in the core's FIFO
        dma_stat_ |= kDmaBlast;
        break;
    case 2:
        dma_stat_ = (dma_stat_ & ~kDmaDone) | kDmaAbt;
        dma_cmd_ = v;
        break;
    case 3:
        if ((was & 3) == 3) break;  // already running
        // Counted from 1, so a 1 in dma_error_at fails the first start.
        dma_starts_++;
        dma_stat_ = 0;
        wbc_ = stc_;
        mdl_index_ = 0;
        held_ = -1;
        dma_failed_ = false;
        if (std::find(o_.dma_error_at.begin(), o_.dma_error_at.end(), dma_starts_) != o_.dma_error_at.end()) {
            dma_failed_ = true;
            dma_stat_ |= kDmaErr;
        } else if (v & kDmaMdl) {
            uint32_t entry = 0;
            if (!ctx_.pci_dma.dma_read(smdla_, &entry, 4)) {
                dma_failed_ = true;
                dma_stat_ |= kDmaErr;
            }
            // An entry gives a 4 KB page and spa_ only the offset into the first one: with spa_
            // ending in 0xe10, 0x1f0 bytes come from the first page before dma_addr() reads the
            // second entry.
            page_ = entry & ~0xfffu;
            page_off_ = spa_ & 0xfff;
            wmac_ = smdla_;
            wac_ = page_ + page_off_;
        } else {
            wac_ = spa_;
        }
        // A command waiting for the engine runs now.
        if (!cmds_.empty()) ctx_.clock.schedule(run_ev_, ctx_.clock.now() + Clock::ns_to_cycles(kRunNs));
        break;
    }
}

bool Pcscp::dma_addr(uint32_t& a) {
    if (!(dma_cmd_ & kDmaMdl)) {
        a = wac_;
        return true;
    }
    // The next entry is read only when a byte beyond the page is really wanted, so a transfer
    // ending exactly at a page's end does not touch the entry after it.
    if (page_off_ >= 0x1000) {
        if (++mdl_index_ >= kMdlEntries) return false;
        uint32_t entry = 0;
        wmac_ = smdla_ + 4 * mdl_index_;
        if (!ctx_.pci_dma.dma_read(wmac_, &entry, 4)) return false;
        page_ = entry & ~0xfffu;
        page_off_ = 0;
    }
    a = page_ + page_off_;
    return true;
}

void Pcscp::dma_advance() {
    page_off_++;
    wac_++;
    bytes_moved_++;
    if (wbc_ > 0 && --wbc_ == 0) dma_stat_ |= kDmaDone;
}

bool Pcscp::dma_get(uint8_t& b) {
    uint32_t a;
    // The order matters: dma_addr() may fetch a list entry, so it runs only once the engine, the
    // count and the direction are known to fit. Running out of count just returns false; a wrong
    // direction or a failed memory access with count left also marks the engine as failed.
    if (!engine_ready() || wbc_ == 0 || (dma_cmd_ & kDmaToMem) || !dma_addr(a) || !ctx_.pci_dma.dma_read(a, &b, 1)) {
        if (engine_ready() && wbc_ != 0) {
            dma_failed_ = true;
            dma_stat_ |= kDmaErr;
        }
        return false;
    }
    dma_advance();
    return true;
}

bool Pcscp::dma_put(uint8_t b) {
    uint32_t a;
    if (!engine_ready() || wbc_ == 0 || !(dma_cmd_ & kDmaToMem) || !dma_addr(a) || !ctx_.pci_dma.dma_write(a, &b, 1)) {
        if (engine_ready() && wbc_ != 0) {
            dma_failed_ = true;
            dma_stat_ |= kDmaErr;
        }
        return false;
    }
    dma_advance();
    return true;
}

// ---- Commands.

void Pcscp::command(uint8_t c) {
    // Loaded when the command is written, not when it runs, and also for the no-op 0x80, which
    // lets the host set the counter without a transfer. A start count of 0 stands for count_max().
    if (c & kCmdDma) counter_ = start_count_ ? start_count_ : count_max();
    switch (c & 0x7f) {
    case 0x00: return;
    case 0x01: fifo_.clear(); return;
    // The configuration, the selection ID and the DMA engine's registers keep their values, unlike
    // in power_on().
    case 0x02: {
        // The chip's own state; the bus lines it holds go too.
        cmds_.clear();
        ctx_.clock.cancel(run_ev_);
        fifo_.clear();
        irqs_.clear();
        pending_ = false;
        intr_ = step_ = stat_latch_ = stat_bits_ = 0;
        atn_ = ack_due_ = resel_ok_ = resel_conn_ = false;
        wait_ = Wait::None;
        counter_ = start_count_ = 0;
        if (bus_->signals() & (Bus::kSel | Bus::kAtn | Bus::kAck)) bus_->drive(0, 0);
        update_irq();
        return;
    }
    // ATN changes at once and without an interrupt, so the host can raise it while a message byte
    // is held and then accept the message with ATN up.
    case 0x1a:
        atn_ = true;
        drive();
        return;
    case 0x1b:
        atn_ = false;
        drive();
        return;
    case 0x44: resel_ok_ = true; return;
    default: break;
    }
    cmds_.push_back(c);
    run_polls_ = 0;
    ctx_.clock.schedule(run_ev_, ctx_.clock.now() + Clock::ns_to_cycles(kRunNs));
}

void Pcscp::run() {
    // Commands that finish at once run back to back; one that leaves wait_ set stops the loop, and
    // on_bus() schedules the rest once the wait is over.
    while (!cmds_.empty() && wait_ == Wait::None) {
        const uint8_t c = cmds_.front();
        const uint8_t op = c & 0x7f;
        // Data by DMA waits for the engine (a failed start is reported by
        // the transfer itself).
        const bool needs_engine = (c & kCmdDma) && op != 0x18 && op != 0x03 && (dma_cmd_ & 3) != 3;
        // Pad (0x18) and bus reset (0x03) move no data through the engine, so they do not wait for
        // it.
        if (needs_engine) {
            if (++run_polls_ < kEnginePolls)
                ctx_.clock.schedule(run_ev_, ctx_.clock.now() + Clock::ns_to_cycles(kEnginePollNs));
            return;
        }
        cmds_.pop_front();
        execute(c);
    }
}

void Pcscp::execute(uint8_t c) {
    // Set for the whole operation, since each change of the lines can make the target answer;
    // without it on_bus() could act in the middle of a command.
    busy_ = true;
    switch (c & 0x7f) {
    case 0x03:
        bus_->drive(Bus::kRst, 0);
        bus_->drive(0, 0);
        break;
    case 0x10:
    case 0x18: transfer(c); break;
    case 0x11: iccs(); break;
    case 0x12: msg_accepted(); break;
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x46: select(c); break;
    default: latch(kIntIll); break;
    }
    busy_ = false;
}

uint16_t Pcscp::lines() const { return atn_ ? Bus::kAtn : 0; }

void Pcscp::drive() {
    busy_ = true;
    bus_->drive(lines(), 0);
    busy_ = false;
}

void Pcscp::handshake(uint16_t out, bool atn) {
    // atn is the level ATN has from this byte on, so false drops it as ACK goes up. In message out
    // a target that still saw ATN would go on asking for message bytes.
    atn_ = atn;
    bus_->drive(lines() | Bus::kAck, out);
    bus_->drive(lines(), 0);
}

bool Pcscp::req_in(BusPhase p) const { return (bus_->signals() & Bus::kReq) && bus_->phase() == p; }

// What happens next on the bus decides the interrupt: the target asking
// for a phase, or letting the bus go.
void Pcscp::after_op() {
    const uint16_t s = bus_->signals();
    if (!(s & Bus::kBsy)) {
        latch(kIntDis);
    } else if (s & Bus::kReq) {
        latch(kIntBs);
    } else {
        wait_ = Wait::Service;
    }
}

void Pcscp::select(uint8_t c) {
    const uint16_t s = bus_->signals();
    const unsigned own = bus_->initiator_id();
    if ((s & (Bus::kSel | Bus::kIo)) == (Bus::kSel | Bus::kIo)) {
        // A target reselecting won the bus first.
        reselected();
        return;
    }
    if (s & Bus::kBsy) {
        // A selection the host wrote after a target had already reselected
        // us is dropped: the reselected interrupt tells the host.
        if (!resel_conn_) latch(kIntIll);
        return;
    }
    sel_cmd_ = c;
    const bool atn = (c & 0x7f) != 0x41;
    atn_ = atn;
    // Both IDs go on the data lines as bits: own ID 7 and target 3 give 0x88. A target that
    // answers during this call is handled right below; otherwise on_bus() waits for BSY or the
    // time-out.
    bus_->drive(Bus::kSel | lines(), uint16_t((1u << own) | (1u << (selid_ & 0x0f))));
    if (!(bus_->signals() & Bus::kBsy)) {
        wait_ = Wait::Selection;
        return;
    }
    selection_answered();
}

void Pcscp::selection_answered() {
    const uint8_t c = sel_cmd_;
    const uint8_t op = c & 0x7f;
    const bool dma = c & kCmdDma;
    wait_ = Wait::None;
    bus_->drive(lines(), 0);  // SEL released, the target holds BSY

    auto next = [&](uint8_t& b) -> bool {
        if (dma) {
            if (counter_ == 0 || !dma_get(b)) return false;
            counter_--;
            if (counter_ == 0) stat_bits_ |= kStatTc;
            return true;
        }
        if (fifo_.empty()) return false;
        b = fifo_.front();
        fifo_.pop_front();
        return true;
    };
    if (dma && dma_failed_) {
        latch(kIntBs);
        return;
    }
    // 0x41 selects without ATN and sends no message, 0x46 sends three bytes and the others one.
    const unsigned nmsg = op == 0x41 ? 0 : op == 0x46 ? 3 : 1;
    // A target that lets the bus go after it was selected ends the
    // command with function complete and the disconnect together.
    auto end = [&](uint8_t step) {
        if (!(bus_->signals() & Bus::kBsy))
            latch(kIntFc | kIntDis, step);
        else
            latch(kIntFc | kIntBs, step);
    };
    if (nmsg) {
        if (!req_in(BusPhase::MsgOut)) return end(0);
        for (unsigned i = 0; i < nmsg && req_in(BusPhase::MsgOut); i++) {
            uint8_t b;
            if (!next(b)) break;
            // ATN drops with the last message byte, except for 0x43, which leaves it up and stops
            // at step 1 so that the host can send further message bytes itself.
            const bool last = i + 1 == nmsg && op != 0x43;
            handshake(b, !last);
        }
        if (op == 0x43) return end(1);
    }
    if (!req_in(BusPhase::Command)) return end(nmsg ? 2 : 0);
    while (req_in(BusPhase::Command)) {
        uint8_t b;
        if (!next(b)) break;
        handshake(b, atn_);
    }
    // Step 4 means the whole command went: with 7 bytes in the FIFO for 0x42, one is the message
    // and six are the command block. Should the target leave the command phase after fewer, bytes
    // remain and the step is 3.
    end(!req_in(BusPhase::Command) && (dma ? counter_ == 0 : fifo_.empty()) ? 4 : 3);
}

void Pcscp::transfer(uint8_t c) {
    const uint16_t s = bus_->signals();
    if (!(s & Bus::kBsy)) {
        latch(kIntIll);
        return;
    }
    if (!(s & Bus::kReq)) {
        wait_ = Wait::Service;
        return;
    }
    const BusPhase ph = bus_->phase();
    const bool dma = c & kCmdDma, pad = (c & 0x7f) == 0x18;
    if (!dma && !pad) {
        if (ph == BusPhase::MsgIn) {
            // One byte; ACK waits for message accepted.
            fifo_.push_back(uint8_t(bus_->data()));
            if (bus_->parity_error() && (cfg_[1] & 0x10)) stat_bits_ |= kStatPe;
            ack_due_ = true;
            latch(kIntFc);
            return;
        }
        while (req_in(ph)) {
            if (out_phase(ph)) {
                if (fifo_.empty()) break;
                const uint8_t b = fifo_.front();
                fifo_.pop_front();
                // The byte is already popped, so an empty FIFO here means it is the last one: with
                // ATN raised before, three bytes go out with it up, up and down.
                handshake(b, ph == BusPhase::MsgOut ? !fifo_.empty() && atn_ : atn_);
            } else {
                if (fifo_.size() >= kFifo) break;
                fifo_.push_back(uint8_t(bus_->data()));
                handshake(0, atn_);
            }
        }
        after_op();
        return;
    }
    if (dma && !pad && dma_failed_) {
        latch(kIntBs);
        return;
    }
    unsigned got = 0;  // bytes towards memory in this transfer
    while (counter_ > 0 && req_in(ph)) {
        if (out_phase(ph)) {
            // Padding sends zeros and drops what it receives; the counter runs all the same.
            uint8_t b = 0;
            if (!pad && !dma_get(b)) break;
            const bool last = counter_ == 1;
            handshake(b, ph == BusPhase::MsgOut ? atn_ && !last : atn_);
        } else {
            const uint8_t b = uint8_t(bus_->data());
            if (bus_->parity_error() && (cfg_[1] & 0x10)) stat_bits_ |= kStatPe;
            if (!pad) {
                // Pairs go to memory; a single one waits for its partner.
                if (held_ < 0) {
                    held_ = b;
                } else {
                    if (!dma_put(uint8_t(held_)) || !dma_put(b)) break;
                    held_ = -1;
                }
                got++;
            }
            handshake(0, atn_);
        }
        counter_--;
    }
    // With the counter at zero an odd last byte still goes to memory: five bytes make two pairs
    // and a single. If the target stops early the odd byte goes to the FIFO instead, so when three
    // of five bytes arrive the host finds the third there.
    if (counter_ == 0) {
        stat_bits_ |= kStatTc;
        if (held_ >= 0) (void)dma_put(uint8_t(held_));
        held_ = -1;
    } else if (held_ >= 0) {
        if (fifo_.size() < kFifo) fifo_.push_back(uint8_t(held_));
        held_ = -1;
    }
    (void)got;
    // A failed engine is reported as bus service, and the host finds the error bit in the engine's
    // status.
    if (dma_failed_) {
        latch(kIntBs);
        return;
    }
    after_op();
}

void Pcscp::iccs() {
    if (!req_in(BusPhase::Status)) {
        if (bus_->signals() & Bus::kBsy)
            latch(kIntFc);
        else
            latch(kIntDis);
        return;
    }
    fifo_.push_back(uint8_t(bus_->data()));
    handshake(0, atn_);
    if (req_in(BusPhase::MsgIn)) {
        fifo_.push_back(uint8_t(bus_->data()));
        ack_due_ = true;
    }
    latch(kIntFc);
}

void Pcscp::msg_accepted() {
    if (ack_due_) {
        ack_due_ = false;
        handshake(0, atn_);
    }
    after_op();
}

void Pcscp::reselected() {
    // Read before BSY is driven, while the target still has the ID bits on the bus: own ID 7 and
    // target 2 give 0x84.
    const uint16_t ids = bus_->data();
    resel_ok_ = false;
    resel_conn_ = true;
    busy_ = true;
    bus_->drive(Bus::kBsy | lines(), 0);
    bus_->drive(lines(), 0);
    fifo_.clear();
    fifo_.push_back(uint8_t(ids));
    // The IDENTIFY may not be there yet. The IDs are already in the FIFO and on_bus() adds the
    // byte after them, so the host gets one interrupt for both.
    if (!req_in(BusPhase::MsgIn)) {
        wait_ = Wait::Identify;
        busy_ = false;
        return;
    }
    fifo_.push_back(uint8_t(bus_->data()));
    ack_due_ = true;
    latch(kIntResel | kIntFc);
    busy_ = false;
}

void Pcscp::on_bus() {
    if (busy_) return;
    busy_ = true;
    const uint16_t s = bus_->signals();
    switch (wait_) {
    case Wait::Selection:
        if (s & Bus::kBsy) {
            selection_answered();
        } else if (bus_->selection_timed_out()) {
            wait_ = Wait::None;
            atn_ = false;
            bus_->drive(0, 0);
            latch(kIntDis);
        }
        break;
    case Wait::Service:
        if (!(s & Bus::kBsy)) {
            wait_ = Wait::None;
            latch(kIntDis);
        } else if (s & Bus::kReq) {
            wait_ = Wait::None;
            latch(kIntBs);
        }
        break;
    case Wait::Identify:
        if (!(s & Bus::kBsy)) {
            wait_ = Wait::None;
            latch(kIntDis);
        } else if (req_in(BusPhase::MsgIn)) {
            wait_ = Wait::None;
            fifo_.push_back(uint8_t(bus_->data()));
            ack_due_ = true;
            latch(kIntResel | kIntFc);
        }
        break;
    case Wait::None:
        // A reselection is taken only if the host enabled it, no command is queued and our ID bit
        // is on the bus. With a selection queued, select() finds the reselection itself when it
        // runs.
        if (resel_ok_ && cmds_.empty() && (s & (Bus::kSel | Bus::kIo)) == (Bus::kSel | Bus::kIo) &&
            (bus_->data() & (1u << bus_->initiator_id())))
            reselected();
        break;
    }
    busy_ = false;
    if (wait_ == Wait::None && !cmds_.empty() && !run_ev_.queued)
        ctx_.clock.schedule(run_ev_, ctx_.clock.now() + Clock::ns_to_cycles(kRunNs));
}

// Whatever was running or waiting is dropped without a cause of its own, and only the bus reset is
// reported. Causes the host has not read yet stay ahead of it.
void Pcscp::on_reset() {
    cmds_.clear();
    ctx_.clock.cancel(run_ev_);
    wait_ = Wait::None;
    atn_ = ack_due_ = false;
    fifo_.clear();
    latch(kIntSbr);
}

}  // namespace emu
