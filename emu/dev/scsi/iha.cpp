/*
 * Emulates a PCI SCSI host adapter that the host drives through a 256-byte I/O window. The host
 * loads a FIFO, a transfer count and a DMA address, then writes a command byte, which runs at once
 * as handshakes on the bus for as long as the target keeps asking. settle then turns the state of
 * the bus into an interrupt cause or marks the adapter as waiting. Later bus changes arrive
 * through a clock event that ends in bus_changed, and in_command_ keeps the adapter's own line
 * changes from scheduling it.
 */
#include "dev/scsi/iha.h"

#include <algorithm>

namespace emu {

namespace {

using scsi::Bus;
using scsi::BusPhase;

// Cause bits collected in istat_. Several can be pending together, and the host reads them all at
// register 0x84.
constexpr uint8_t kIsService = 0x01, kIsDisconnect = 0x08, kIsReset = 0x10, kIsBusFree = 0x40,
                  kIsReselected = 0x80;
// The attention bit as the host sees it in register 0x90; lines() translates it to the bus's own
// bit.
constexpr uint8_t kAtn = 0x08;

// The information transfer phases are the values that fit the three phase bits of register 0x85;
// phase_now shows any other phase as 0.
bool info_phase(BusPhase p) { return static_cast<unsigned>(p) <= 7; }

}  // namespace

// Words 0 to 30 are covered by a 16-bit sum in word 31, and the upper half stays at 0xffff. Here
// the sum is 0xc925 + 0x0007 + 0x1000 = 0xd92c; it is taken last, so that it covers every word set
// before it.
std::vector<uint16_t> Iha::default_eeprom() {
    std::vector<uint16_t> w(64, 0xffff);
    for (unsigned i = 0; i < 32; ++i) w[i] = 0;
    w[0] = 0xc925;
    w[6] = 7;
    w[7] = 16 << 8;
    uint16_t sum = 0;
    for (unsigned i = 0; i < 31; ++i) sum = uint16_t(sum + w[i]);
    w[31] = sum;
    return w;
}

static PciFunction::Ids ids_for(uint16_t product) {
    PciFunction::Ids ids;
    ids.vendor = Iha::kVendor;
    ids.device = product;
    ids.class_code = 0x010000;  // SCSI storage
    // Pin 1 is INTA, the line update_irq drives through set_intx.
    ids.int_pin = 1;
    return ids;
}

Iha::Iha(Clock& clock, DmaPort& dma, scsi::Bus& bus, Options o)
    : PciFunction(ids_for(o.product)),
      clock_(clock),
      dma_(dma),
      bus_(bus),
      product_(o.product),
      ee_words_(o.eeprom.empty() ? default_eeprom() : std::move(o.eeprom)),
      eeprom_(ee_words_, 6),
      vcd_(std::move(o.vcd)) {
    // A short image is padded with 0xffff to 64 words, the number that 6 address bits can select.
    if (ee_words_.size() < 64) ee_words_.resize(64, 0xffff);
    define_bar(0, BarKind::Io, 256);
    ev_.fn = on_event;
    ev_.ctx = this;
    // The work is put off to a clock event at the current time, so it does not run inside the
    // bus's own callback. Changes during a command are skipped because the command checks the bus
    // itself before it ends.
    bus_.set_listener([this] {
        if (!in_command_) clock_.schedule(ev_, clock_.now());
    });
    bus_.set_reset_listener([this] { bus_reset_seen(); });
    reset_chip();
}

Iha::~Iha() {
    // The event and both listeners hold a pointer to this object, so they have to go before its
    // members do.
    clock_.cancel(ev_);
    bus_.set_listener(nullptr);
    bus_.set_reset_listener(nullptr);
    if (vcd_) {
        vcd_->mark(clock_.now() + Clock::us_to_cycles(100));
        vcd_->flush();
    }
}

// Only keeps the bus and media alive as long as the adapter; bus_ stays bound to the bus given to
// the constructor.
void Iha::own(std::unique_ptr<scsi::Bus> bus, std::vector<std::unique_ptr<scsi::Medium>> media) {
    owned_bus_ = std::move(bus);
    owned_media_ = std::move(media);
}

void Iha::reset() {
    PciFunction::reset();
    reset_chip();
}

// Clears the registers and the connection state first, then drives the bus so the released lines
// show there, and last lowers the interrupt line, since istat_ is now 0.
void Iha::reset_chip() {
    ee_enable_ = option_ = ee_port_ = 0;
    xfer_count_ = 0;
    istat_ = status1_ = ctrl1_ = config1_ = sync_ = scsi_id_ = lun_ = scsi_ctrl_ = 0;
    dma_addr_ = dma_count_ = 0;
    dma_cmd_ = dma_stat_ = dma_config_ = 0;
    // Bit 0x10 is set, so interrupts stay masked until the host writes register 0xe0.
    imask_ = 0x1f;
    parity_ = false;
    fifo_.clear();
    connected_ = held_ = false;
    selecting_ = Sel::None;
    ack_ = sel_line_ = bsy_line_ = false;
    data_out_ = 0;
    eeprom_.reset();
    drive();
    update_irq();
}

uint16_t Iha::lines() const {
    return uint16_t(((scsi_ctrl_ & kAtn) ? Bus::kAtn : 0) | (ack_ ? Bus::kAck : 0) | (sel_line_ ? Bus::kSel : 0) |
                    (bsy_line_ ? Bus::kBsy : 0));
}

void Iha::drive() {
    // Called both from commands and from the clock event, so the flag is restored, not cleared;
    // clearing it would let the rest of a running command schedule events.
    const bool was = in_command_;
    in_command_ = true;
    bus_.drive(lines(), data_out_);
    in_command_ = was;
}

unsigned Iha::phase_now() const {
    const BusPhase p = bus_.phase();
    return info_phase(p) ? static_cast<unsigned>(p) : 0;
}

// The width was agreed per target, so target_ must be set before this is asked.
bool Iha::wide_now() const { return bus_.agreement(target_).width != 0; }

// Moves one byte, or two on a wide bus, and returns what was on the data lines. The caller must
// have seen REQ. Data and parity are sampled before ACK rises, because the target may change them
// after that. The phase may differ on return, so callers look at REQ and the phase again each
// time. parity_ describes this one transfer only.
uint16_t Iha::handshake(uint16_t out) {
    const uint16_t v = bus_.data();
    parity_ = bus_.parity_error();
    ack_ = true;
    data_out_ = out;
    drive();
    ack_ = false;
    data_out_ = 0;
    drive();
    return v;
}

void Iha::raise(uint8_t cause) {
    istat_ |= cause;
    update_irq();
}

// The line follows a level, so this has to run after every change to istat_ or imask_.
void Iha::update_irq() { set_intx(istat_ != 0 && !(imask_ & 0x10)); }

// Decides what the host hears when a step is over. Loss of BSY ends the connection, REQ asks for
// service, and with neither the adapter waits and bus_changed calls back here.
void Iha::settle(bool after_accept) {
    waiting_ = false;
    if (!connected_) return;
    if (!bsy()) {
        connected_ = false;
        held_ = false;
        // Attention must not stay raised on a bus this adapter has left.
        scsi_ctrl_ &= uint8_t(~kAtn);
        drive();
        // Whatever let the target go, the connection ended: the host
        // tells an expected disconnect from an unexpected one.
        (void)after_accept;
        raise(kIsDisconnect);
        return;
    }
    if (req()) {
        raise(kIsService);
        return;
    }
    waiting_ = true;  // the target is at work; its next REQ is the event
}

void Iha::on_event(void* p) { static_cast<Iha*>(p)->bus_changed(); }

// A pending selection comes first and either completes or times out. An open connection comes
// next, and only an idle adapter looks for a reselection.
void Iha::bus_changed() {
    if (selecting_ != Sel::None) {
        if (bsy()) {
            finish_selection();
        } else if (bus_.selection_timed_out()) {
            selecting_ = Sel::None;
            sel_line_ = false;
            data_out_ = 0;
            scsi_ctrl_ &= uint8_t(~kAtn);
            drive();
            raise(kIsBusFree);
        }
        return;
    }
    if (connected_) {
        // waiting_ is cleared by settle, so one REQ raises one service interrupt however many bus
        // changes follow.
        if (waiting_ && (req() || !bsy())) settle(false);
        return;
    }
    if (bus_.phase() == BusPhase::Reselection && istat_ == 0) answer_reselection();
}

// A target reselects by putting its own id bit and the initiator's on the data lines. With own id
// 7, lines of 0x88 mean target 3. Lines without our bit are meant for another initiator and are
// ignored.
void Iha::answer_reselection() {
    const unsigned own = bus_.initiator_id();
    const uint16_t ids = bus_.data();
    if (!(ids & (1u << own))) return;
    unsigned t = 0;
    for (unsigned i = 0; i < Bus::kIds; ++i)
        if (i != own && (ids & (1u << i))) t = i;
    // Raising BSY answers the target; letting it go leaves the target alone holding the bus.
    bsy_line_ = true;
    drive();
    bsy_line_ = false;
    drive();
    connected_ = true;
    target_ = t;
    resel_id_ = uint8_t(t);
    // The first message byte is read without ACK, and its low three bits give the unit: 0xc1 means
    // unit 1. held_ records that the target still waits for the ACK, which accept_held gives
    // later.
    if (req() && bus_.phase() == BusPhase::MsgIn) {
        const uint8_t v = uint8_t(bus_.data());
        parity_ = bus_.parity_error();
        lun_ = v & 7;
        held_ = true;
    }
    raise(kIsReselected);
}

// Forgets the connection or selection without driving the bus; the changed lines go out with the
// next drive().
void Iha::bus_reset_seen() {
    connected_ = held_ = waiting_ = false;
    selecting_ = Sel::None;
    sel_line_ = ack_ = false;
    data_out_ = 0;
    scsi_ctrl_ &= uint8_t(~kAtn);
    fifo_.clear();
    raise(kIsReset);
}

// ---- Registers.

uint32_t Iha::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if (bar != 0) return 0xffffffff;
    uint32_t v = 0;
    // Bytes are gathered lowest first, each with its own read effect. Four bytes from 0x80 give
    // the 24-bit count with the FIFO level on top.
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(read8(off + i)) << (8 * i);
    return v;
}

void Iha::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar != 0) return;
    // Multi-byte registers take their bytes lowest first; a command byte
    // goes last so it sees the rest.
    for (unsigned i = 0; i < size; ++i) write8(off + i, uint8_t(v >> (8 * i)));
}

// Two reads change state: 0x84 clears all causes and lowers the interrupt, and 0x8c removes a byte
// from the FIFO. An empty FIFO reads as 0.
uint8_t Iha::read8(uint32_t off) {
    switch (off) {
    case 0x54: return ee_enable_;
    case 0x55: return option_;
    // Bit 0 is the EEPROM's output pin, shown only while its port is enabled; the other bits echo
    // what was last written.
    case 0x5d: return uint8_t((ee_port_ & 0x0e) | ((ee_enable_ & 0x04) && eeprom_.data_out() ? 1 : 0));
    case 0x80:
    case 0x81:
    case 0x82: return uint8_t(xfer_count_ >> (8 * (off - 0x80)));
    case 0x83: return uint8_t(std::min<size_t>(fifo_.size(), 31));
    case 0x84: {
        const uint8_t v = istat_;
        istat_ = 0;
        update_irq();
        return v;
    }
    case 0x85: return uint8_t((istat_ ? 0x80 : 0) | (parity_ ? 0x08 : 0) | phase_now());
    case 0x86: return status1_;
    case 0x87: return config1_;
    case 0x88: return sync_;
    // After a reselection this shows the target that came back, until the host writes the register
    // or starts a selection.
    case 0x89: return connected_ && resel_id_ != 0xff ? resel_id_ : scsi_id_;
    case 0x8a: return lun_;
    case 0x8c: {
        if (fifo_.empty()) return 0;
        const uint8_t v = fifo_.front();
        fifo_.pop_front();
        return v;
    }
    case 0x90: return scsi_ctrl_;
    case 0xc0:
    case 0xc1:
    case 0xc2:
    case 0xc3: return uint8_t(dma_addr_ >> (8 * (off - 0xc0)));
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: return uint8_t(dma_count_ >> (8 * (off - 0xd0)));
    case 0xd8: return dma_cmd_;
    case 0xdc: return dma_stat_;
    case 0xdd: return 0;
    case 0xe0: return imask_;
    case 0xe4: return dma_config_;
    default: return 0;
    }
}

void Iha::write8(uint32_t off, uint8_t v) {
    switch (off) {
    case 0x54: ee_enable_ = v; break;
    case 0x55: option_ = v; break;
    case 0x5d: ee_write(v); break;
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x83: {
        // Replaces one byte and keeps the others: with a count of 0x200, writing 0x01 to 0x82
        // gives 0x10200.
        const unsigned sh = 8 * (off - 0x80);
        xfer_count_ = (xfer_count_ & ~(0xffu << sh)) | (uint32_t(v) << sh);
        break;
    }
    case 0x84:
        // Writing a 1 clears that cause; zeros leave theirs pending.
        istat_ &= uint8_t(~v);
        update_irq();
        break;
    case 0x85:
        if (v & 0x10) fifo_.clear();
        if (v & 0x01) {
            // RST is raised and dropped as one pulse, with the flag set so that neither edge
            // schedules an event. lines() is worked out again for the second call, so it picks up
            // state that changed in between.
            in_command_ = true;
            bus_.drive(uint16_t(lines() | Bus::kRst), 0);
            bus_.drive(lines(), 0);
            in_command_ = false;
        }
        break;
    case 0x86: ctrl1_ = v; break;
    case 0x87: config1_ = v; break;
    case 0x88: sync_ = v; break;
    case 0x89:
        scsi_id_ = v;
        // The value 0xff means no reselecting target, so reads return the id just written.
        resel_id_ = 0xff;
        break;
    case 0x8a: lun_ = v; break;
    case 0x8c:
        if (fifo_.size() < kFifoSize) fifo_.push_back(v);
        break;
    case 0x90:
        scsi_ctrl_ = v;
        drive();
        break;
    case 0x91: command(v); break;
    case 0xc0:
    case 0xc1:
    case 0xc2:
    case 0xc3: {
        const unsigned sh = 8 * (off - 0xc0);
        dma_addr_ = (dma_addr_ & ~(0xffu << sh)) | (uint32_t(v) << sh);
        break;
    }
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
        const unsigned sh = 8 * (off - 0xd0);
        dma_count_ = (dma_count_ & ~(0xffu << sh)) | (uint32_t(v) << sh);
        break;
    }
    case 0xd8:
        if (v & 0x04) dma_stat_ |= 0x04;  // nothing runs between commands: the abort is done at once
        else
            dma_cmd_ = v;
        break;
    case 0xdc: dma_stat_ &= uint8_t(~v); break;
    case 0xe0:
        imask_ = v;
        update_irq();
        break;
    case 0xe4: dma_config_ = v & 0x7f; break;
    default: break;
    }
}

// Bits 3, 2 and 1 are chip select, clock and data in. The byte is kept even when the port is
// disabled, but the pins move only when it is enabled. They are set before the trace samples the
// output, so the trace shows the chip's reply to this write.
void Iha::ee_write(uint8_t v) {
    ee_port_ = v;
    if (!(ee_enable_ & 0x04)) return;
    const bool cs = v & 0x08, sk = v & 0x04, di = v & 0x02;
    eeprom_.set_pins(cs, sk, di);
    if (vcd_) {
        const uint64_t t = clock_.now();
        vcd_->set(VcdWriter::kCs, cs, t);
        vcd_->set(VcdWriter::kSk, sk, t);
        vcd_->set(VcdWriter::kDi, di, t);
        vcd_->set(VcdWriter::kDo, eeprom_.data_out(), t);
    }
}

// ---- SCSI commands.

void Iha::command(uint8_t c) {
    cmd_log_.push_back(c);
    in_command_ = true;
    switch (c) {
    case 0x1e:
    case 0x11:
    case 0x31: select(c); break;
    case 0x03: {
        status1_ &= uint8_t(~0x04);
        // A message byte still held blocks the target, so it is acknowledged first; the phase is
        // read after that because the target may have moved on.
        if (held_) accept_held();
        const BusPhase p = bus_.phase();
        if (connected_ && req() && (p == BusPhase::MsgOut || p == BusPhase::Command || p == BusPhase::DataOut))
            send_fifo(p);
        // Set when a data-out phase has used up the whole FIFO.
        if (fifo_.empty() && p == BusPhase::DataOut) status1_ |= 0x04;
        settle(false);
        break;
    }
    case 0x83:
        if (held_) accept_held();
        recv(xfer_count_);
        settle(false);
        break;
    case 0x84: status_msg(); break;
    case 0x0f:
        if (held_) accept_held();
        settle(true);
        break;
    case 0x43: dma(false); break;
    case 0xc3: dma(true); break;
    default: break;
    }
    in_command_ = false;
}

void Iha::select(uint8_t c) {
    status1_ = 0;
    if (connected_ || selecting_ != Sel::None) return;
    // The selection is given up here: the host gets the reselection interrupt and can select again
    // later.
    if (bus_.phase() == BusPhase::Reselection) {
        // A target won the bus first.
        answer_reselection();
        return;
    }
    // The high half is the adapter's own id and the low half the target's: 0x73 puts bits 7 and 3,
    // or 0x88, on the data lines.
    const unsigned own = scsi_id_ >> 4, t = scsi_id_ & 0x0f;
    target_ = t;
    resel_id_ = 0xff;
    selecting_ = c == 0x1e ? Sel::Stop : c == 0x31 ? Sel::Tagged : Sel::Cmd;
    // SEL left up by a selection a bus reset cut short goes down first, so
    // that this one is seen.
    sel_line_ = false;
    drive();
    // Attention is up before SEL, so the target goes to message out first and takes the IDENTIFY
    // byte.
    scsi_ctrl_ |= kAtn;
    sel_line_ = true;
    data_out_ = uint16_t((1u << own) | (1u << t));
    drive();
    // A target that answers at once is handled here; otherwise bus_changed finishes the selection
    // or sees it time out.
    if (bsy()) finish_selection();
}

void Iha::finish_selection() {
    const Sel kind = selecting_;
    selecting_ = Sel::None;
    sel_line_ = false;
    data_out_ = 0;
    drive();
    connected_ = true;
    // This kind sends nothing: the connection is left with attention raised, and the host sends
    // its message with a later command.
    if (kind == Sel::Stop) {
        settle(false);
        return;
    }
    // IDENTIFY (and the tag message with its id) in message out, then the
    // command block.
    const size_t msgs = kind == Sel::Tagged ? 3 : 1;
    for (size_t i = 0; i < msgs && !fifo_.empty() && req() && bus_.phase() == BusPhase::MsgOut; ++i) {
        // Attention has to drop before the ACK of the last message byte, or the target would ask
        // for another message.
        if (i + 1 == msgs) scsi_ctrl_ &= uint8_t(~kAtn);
        msgout_log_.push_back(fifo_.front());
        handshake(fifo_.front());
        fifo_.pop_front();
    }
    if (req() && bus_.phase() == BusPhase::Command) {
        send_fifo(BusPhase::Command);
        // Set only if every byte was taken and the target has left the command phase, so a command
        // block cut short does not count as sent.
        if (fifo_.empty() && bus_.phase() != BusPhase::Command) status1_ |= 0x20;
    }
    settle(false);
}

// Sends until the FIFO is empty or the target drops REQ or changes phase; bytes not taken stay in
// the FIFO.
void Iha::send_fifo(BusPhase p) {
    const bool wide = p == BusPhase::DataOut && wide_now();
    while (!fifo_.empty() && connected_ && req() && bus_.phase() == p) {
        uint16_t v = fifo_.front();
        fifo_.pop_front();
        // The first byte goes on the low half: 11 22 33 leave as 0x2211 and 0x0033, the odd last
        // byte paired with zero.
        if (wide) {
            if (!fifo_.empty()) {
                v |= uint16_t(fifo_.front()) << 8;
                fifo_.pop_front();
            }
        }
        if (p == BusPhase::MsgOut) {
            if (fifo_.empty()) scsi_ctrl_ &= uint8_t(~kAtn);
            msgout_log_.push_back(uint8_t(v));
        }
        handshake(v);
        if (!bsy()) break;
    }
}

// Gives the ACK that was kept back when a message byte was read early. The byte itself is already
// in the FIFO or, after a reselection, in lun_.
void Iha::accept_held() {
    held_ = false;
    if (connected_ && req()) handshake(0);
}

void Iha::recv(uint32_t count) {
    if (!connected_ || !req()) return;
    const BusPhase p = bus_.phase();
    // In these phases the target wants data from us, so nothing is received and the count stays as
    // it was.
    if (p == BusPhase::MsgOut || p == BusPhase::Command || p == BusPhase::DataOut) return;
    const bool wide = p == BusPhase::DataIn && wide_now();
    uint32_t done = 0;
    while (done < count && connected_ && req() && bus_.phase() == p) {
        // The last message byte is kept without ACK, so the host can still raise attention, to
        // reject the message for instance, before it accepts.
        if (p == BusPhase::MsgIn && done + 1 >= count) {
            fifo_.push_back(uint8_t(bus_.data()));
            parity_ = bus_.parity_error();
            held_ = true;
            ++done;
            break;
        }
        const uint16_t v = handshake(0);
        if (fifo_.size() < kFifoSize) fifo_.push_back(uint8_t(v));
        ++done;
        if (wide) {
            if (fifo_.size() < kFifoSize) fifo_.push_back(uint8_t(v >> 8));
            ++done;
        }
    }
    // A wide transfer counts two at a time and can pass an odd count: 3 ends with done at 4, where
    // a plain subtraction would wrap.
    xfer_count_ = count > done ? count - done : 0;
}

// Collects the status byte and then the message byte, leaving the message held. The host accepts
// it with command 0x0f, after which settle reports how the target went on.
void Iha::status_msg() {
    if (held_) accept_held();
    if (connected_ && req() && bus_.phase() == BusPhase::Status) {
        fifo_.push_back(uint8_t(handshake(0)));
    }
    if (connected_ && req() && bus_.phase() == BusPhase::MsgIn) {
        fifo_.push_back(uint8_t(bus_.data()));
        // The handshake for status has set parity_, so the message's result is added to it, not
        // put in its place.
        parity_ = parity_ || bus_.parity_error();
        held_ = true;
    }
    settle(false);
}

// The next piece of memory the transfer moves: from the list when the
// command asked for one.  False when nothing is left or a list entry
// cannot be read.
bool Iha::dma_segment(uint32_t& addr, uint32_t& len, uint32_t& list, uint32_t& list_left) {
    if (!(dma_cmd_ & 0x80)) return false;
    // An entry is 8 bytes, address then length, low byte first: 00 10 00 00 00 02 00 00 is 0x200
    // bytes at 0x1000. Entries of length 0 are skipped, since they would give dma nothing to move.
    while (list_left >= 8) {
        uint8_t e[8];
        if (!dma_.dma_read(list, e, sizeof e)) return false;
        list += 8;
        list_left -= 8;
        addr = uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24;
        len = uint32_t(e[4]) | uint32_t(e[5]) << 8 | uint32_t(e[6]) << 16 | uint32_t(e[7]) << 24;
        if (len) return true;
    }
    return false;
}

void Iha::dma(bool in) {
    status1_ &= uint8_t(~0x04);
    dma_cmd_ = uint8_t(in ? (dma_cmd_ | 0x20) : (dma_cmd_ & ~0x20));
    const BusPhase want = in ? BusPhase::DataIn : BusPhase::DataOut;
    uint32_t count = xfer_count_;
    // With bit 0x80 in dma_cmd_ the two registers describe the list in memory; without it they
    // describe the data buffer itself.
    uint32_t addr = dma_addr_, len = dma_count_, list = dma_addr_, list_left = dma_count_;
    bool have = true;
    if (dma_cmd_ & 0x80) have = dma_segment(addr, len, list, list_left);
    const bool wide = wide_now();
    std::vector<uint8_t> buf;
    bool bad = false;  // a parity error anywhere in the transfer stays seen
    while (have && count > 0 && connected_ && req() && bus_.phase() == want) {
        // The smaller of segment and remaining count: a count of 0x300 over two segments of 0x200
        // moves 0x200, then 0x100.
        const uint32_t n = std::min(len, count);
        buf.assign(n, 0);
        uint32_t pos = 0;
        if (!in && !dma_.dma_read(addr, buf.data(), n)) break;
        while (pos < n && connected_ && req() && bus_.phase() == want) {
            if (in) {
                const uint16_t v = handshake(0);
                // Each handshake overwrites parity_, so errors are gathered here and put back
                // after the loop.
                bad = bad || parity_;
                buf[pos++] = uint8_t(v);
                if (wide && pos < n) buf[pos++] = uint8_t(v >> 8);
            } else {
                uint16_t v = buf[pos++];
                if (wide && pos < n) v |= uint16_t(buf[pos++]) << 8;
                handshake(v);
            }
        }
        // Only the bytes that arrived are stored; the target may change phase in the middle of a
        // segment.
        if (in && pos && !dma_.dma_write(addr, buf.data(), pos)) break;
        dma_bytes_ += pos;
        count -= pos;
        addr += pos;
        len -= pos;
        if (len == 0) {
            if (dma_cmd_ & 0x80)
                have = dma_segment(addr, len, list, list_left);
            else
                have = false;
        }
    }
    // What was not moved stays in the count: 0x1000 with a disconnect after 0x600 bytes leaves
    // 0xa00 for the host to resume from.
    xfer_count_ = count;
    parity_ = bad;
    if (!in) status1_ |= 0x04;
    settle(false);
}

}  // namespace emu
