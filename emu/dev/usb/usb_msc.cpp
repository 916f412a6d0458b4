/*
 * Carries SCSI commands to logical units over the USB mass-storage transports, Bulk-Only or CBI. A
 * command arrives in a bulk wrapper (command_bbb) or a control request (command_cbi), start_unit
 * runs it, and state_ then steers the bulk handlers through data and status. Bulk-Only commands
 * end in queue_csw; CBI commands end in end_command, with an interrupt status block in one
 * variant. commands_ numbers the commands from 1 and is the key for the configured faults, so it
 * has to be advanced before any of them is looked up.
 */
#include "dev/usb/usb_msc.h"

#include <algorithm>
#include <cstring>

namespace emu::usb {

namespace {

constexpr uint8_t kReqGetMaxLun = 0xfe, kReqBbbReset = 0xff, kReqAdsc = 0x00;
// Read as little-endian bytes these spell USBC, USBS and USBU; the last is a deviating status
// signature sent by a configured fault.
constexpr uint32_t kCbwSig = 0x43425355, kCswSig = 0x53425355, kCswSigUsbu = 0x55425355;

// The top byte is widened to unsigned before its shift, as shifting a promoted int by 24 could
// reach the sign bit.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint8_t subclass_of(MscOptions::Cmdset c) {
    switch (c) {
    case MscOptions::Cmdset::Rbc: return 1;
    case MscOptions::Cmdset::Atapi: return 5;
    case MscOptions::Cmdset::Ufi: return 4;
    default: return 6;
    }
}

// CBI with the completion interrupt is protocol 0 and CBI without it is 1, the reverse of what the
// names suggest; everything else is Bulk-Only, 0x50.
uint8_t protocol_of(MscOptions::Proto p) {
    switch (p) {
    case MscOptions::Proto::Cbi: return 1;
    case MscOptions::Proto::CbiI: return 0;
    default: return 0x50;
    }
}

// The command-block reset: SEND DIAGNOSTIC with the self-test bit, then 0xff.
bool is_cbi_reset(const std::vector<uint8_t>& b) {
    if (b.size() < 12 || b[0] != 0x1d || b[1] != 0x04) return false;
    for (size_t i = 2; i < 12; ++i)
        if (b[i] != 0xff) return false;
    return true;
}

}  // namespace

Descriptors MassStorage::descriptors(const MscOptions& o) {
    Descriptors d;
    // String 0 is the language table (0x0409, US English), so it goes in ahead of the named
    // strings.
    d.strings.push_back({4, kDescString, 0x09, 0x04});
    const uint8_t maker = d.add_string("Sorvik"), product = d.add_string("Emulated Mass Storage"),
                  serial = d.add_string("000000000001");
    d.device = {18,   kDescDevice, 0x10, 0x01, 0, 0, 0, 64, uint8_t(o.vid), uint8_t(o.vid >> 8), uint8_t(o.pid),
                uint8_t(o.pid >> 8), uint8_t(o.bcd), uint8_t(o.bcd >> 8), maker, product, serial, 1};
    const bool intr = o.proto == MscOptions::Proto::CbiI;
    // The interface count stays 1 even with alt1, because an alternate setting belongs to the same
    // interface.
    std::vector<uint8_t> c = {9, kDescConfig, 0, 0, 1, 1, 0, 0x80, 50};
    for (uint8_t alt = 0; alt < (o.alt1 ? 2 : 1); ++alt) {
        c.insert(c.end(), {9, kDescInterface, 0, alt, uint8_t(intr ? 3 : 2), 0x08,
                           uint8_t(o.subclass >= 0 ? o.subclass : subclass_of(o.cmdset)),
                           protocol_of(o.proto), 0});
        c.insert(c.end(), {7, kDescEndpoint, kBulkIn, kBulk, kMps, 0, 0});
        c.insert(c.end(), {7, kDescEndpoint, kBulkOut, kBulk, kMps, 0, 0});
        if (intr) c.insert(c.end(), {7, kDescEndpoint, kIntrIn, kInterrupt, 2, 0, 10});
    }
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    d.configs = {c};
    return d;
}

MassStorage::MassStorage(Clock& clock, const MscOptions& o, const DeviceFaults& f,
                         std::vector<std::unique_ptr<scsi::Medium>> media, std::vector<std::unique_ptr<scsi::Lun>> luns)
    : Device(clock, descriptors(o), f), o_(o), media_(std::move(media)), luns_(std::move(luns)) {}

std::unique_ptr<MassStorage> make_mass_storage(Clock& clock, const MscOptions& o, const DeviceFaults& f,
                                               const std::vector<scsi::LunConfig>& units,
                                               std::vector<std::unique_ptr<scsi::Medium>> media) {
    std::vector<std::unique_ptr<scsi::Lun>> luns;
    // Each unit gets a raw pointer to its medium. Moving the vector afterwards moves only the
    // owning pointers, so those addresses stay valid while the device holds the media. Units
    // without a matching medium are left out.
    for (size_t i = 0; i < units.size() && i < media.size(); ++i) luns.push_back(scsi::make_lun(units[i], media[i].get()));
    return std::make_unique<MassStorage>(clock, o, f, std::move(media), std::move(luns));
}

// kCpuHz / 1,000,000 is the clock's ticks per microsecond; multiplying by 1000 first keeps the
// part below a microsecond. At 100 MHz, 250 ticks give 2500 ns.
uint64_t MassStorage::now_ns() const { return clock_.now() * 1000 / (Clock::kCpuHz / 1'000'000); }

void MassStorage::halt(uint8_t address) {
    if (Endpoint* e = endpoint(address)) e->halted = true;
}

// Drops the command in progress but leaves the units, the endpoints' halted flags and the counters
// alone, so faults keyed by command number keep their place across a reset.
void MassStorage::reset_transport() {
    state_ = State::Idle;
    in_.clear();
    in_pos_ = 0;
    out_.clear();
    stall_after_in_ = csw_stall_pending_ = false;
    intr_.clear();
}

void MassStorage::bus_reset() {
    Device::bus_reset();
    reset_transport();
    for (auto& u : luns_) u->reset(now_ns());
}

void MassStorage::endpoints_changed() { reset_transport(); }

Device::Answer MassStorage::class_request(const Setup& s, std::vector<uint8_t>& data) {
    const bool bbb = o_.proto == MscOptions::Proto::Bbb;
    if (s.type == 0xa1 && s.request == kReqGetMaxLun && bbb) {
        if (o_.maxlun_stall) return Answer::Stall;
        // The reply is the highest unit number, not the count: two units answer 1. A non-negative
        // maxlun replaces it.
        data = {uint8_t(o_.maxlun >= 0 ? o_.maxlun : int(luns_.size()) - 1)};
        return Answer::Ok;
    }
    if (s.type == 0x21 && s.request == kReqBbbReset && bbb && s.length == 0) {
        ++resets_;
        reset_transport();
        return Answer::Ok;
    }
    if (s.type == 0x21 && s.request == kReqAdsc && !bbb) {
        // The reset comes through the same request as ordinary commands, so it must be recognised
        // before the block is handed to a unit as SEND DIAGNOSTIC.
        if (is_cbi_reset(data)) {
            ++resets_;
            reset_transport();
        } else {
            // The request succeeds even when the command fails; the failure shows later as a
            // stalled pipe or in the interrupt status.
            command_cbi(data.data(), data.size());
        }
        return Answer::Ok;
    }
    if (s.type == 0xc0 && s.request == 1 && o_.vendor_init) {
        data = {0, 0};
        return Answer::Ok;
    }
    return Answer::Stall;
}

// Clears what the previous command left before starting the new one. Both callers read the unit's
// phase as soon as this returns, so start has to settle the direction and any input data.
void MassStorage::start_unit(scsi::Lun* unit, const uint8_t* cdb, size_t len) {
    unit_ = unit;
    in_.clear();
    in_pos_ = 0;
    out_.clear();
    out_want_ = out_take_ = 0;
    moved_ = 0;
    phase_error_ = stall_after_in_ = false;
    unit->start(cdb, len, now_ns());
}

bool MassStorage::stall_data_now() const { return o_.stall_data.count(commands_) != 0; }

void MassStorage::command_bbb(const uint8_t* cbw) {
    ++commands_;
    tag_ = get32(cbw + 4);
    host_len_ = get32(cbw + 8);
    host_in_ = cbw[12] & 0x80;
    const unsigned lun = cbw[13] & 0x0f, cblen = cbw[14] & 0x1f;
    unit_ = nullptr;
    in_.clear();
    moved_ = 0;
    phase_error_ = stall_after_in_ = false;
    // A rejected command moves nothing, so its status block reports the whole host length as
    // residue.
    if (cblen == 0 || cblen > 16 || lun >= luns_.size()) {
        // Not a command this device can run: it fails with no data.
        status_ = 1;
        if (host_len_) halt(host_in_ ? kBulkIn : kBulkOut);
        queue_csw();
        return;
    }
    start_unit(luns_[lun].get(), cbw + 15, cblen);
    bbb_data_phase();
}

// The data phase as the host's wrapper and the unit's command agree on it
// (the class's thirteen cases): what cannot move stalls its pipe, and a
// disagreement on the direction or a unit wanting more is a phase error.
void MassStorage::bbb_data_phase() {
    scsi::Lun& u = *unit_;
    const scsi::Phase p = u.phase();
    // An input phase with no bytes, or an output phase already done, counts as no data; the cases
    // below rely on that.
    const bool unit_in = p == scsi::Phase::In && !u.data_in().empty();
    const bool unit_out = p == scsi::Phase::Out && !u.done();
    // Evaluated at each call rather than once, so a status read after transport_failed reflects
    // that failure.
    auto unit_status = [&] { return uint8_t(u.status() == scsi::kGood ? 0 : 1); };
    // The configured stall comes ahead of the normal cases and needs a data phase to act on; a
    // unit waiting for output is told the transfer failed so that it does not keep waiting.
    if (host_len_ && stall_data_now()) {
        if (unit_out) u.transport_failed(scsi::kAbortedCommand, 0x4b, 0);
        halt(host_in_ ? kBulkIn : kBulkOut);
        status_ = unit_status();
        queue_csw();
        return;
    }
    if (host_len_ == 0) {
        if (unit_out) u.transport_failed(scsi::kAbortedCommand, 0x4b, 0);
        // Status 2 is a phase error: the unit had data to move but the host announced none.
        status_ = unit_in || unit_out ? 2 : unit_status();
        queue_csw();
        return;
    }
    if (host_in_ && unit_in) {
        const size_t n = u.data_in().size(), send = std::min<size_t>(n, host_len_);
        in_.assign(u.data_in().begin(), u.data_in().begin() + send);
        phase_error_ = n > host_len_;
        // A short packet ends the host's read by itself, so a stall is needed only when the data
        // falls short and ends on a packet boundary. With 64-byte packets and a host asking 512,
        // 36 bytes need no stall and 128 do.
        stall_after_in_ = send < host_len_ && send % kMps == 0;
        status_ = phase_error_ ? 2 : unit_status();
        state_ = State::DataIn;
        return;
    }
    if (!host_in_ && unit_out) {
        // The device takes all the host announced but passes on only what the unit wants. For 1024
        // announced and 512 wanted, the extra 512 bytes are received, withheld from the unit and
        // reported as residue.
        out_want_ = host_len_;
        out_take_ = std::min<size_t>(u.out_length(), host_len_);
        phase_error_ = u.out_length() > host_len_;
        state_ = State::DataOut;
        return;
    }
    // Nothing moves the host's way: its pipe stalls.
    if (unit_out) u.transport_failed(scsi::kAbortedCommand, 0x4b, 0);
    halt(host_in_ ? kBulkIn : kBulkOut);
    status_ = unit_in || unit_out ? 2 : unit_status();
    queue_csw();
}

void MassStorage::queue_csw() {
    csw_.assign(13, 0);
    uint32_t sig = kCswSig, tag = tag_;
    uint8_t status = status_;
    // Faults alter only this block; status_ and tag_ keep their true values.
    if (auto it = o_.csw.find(commands_); it != o_.csw.end()) {
        switch (it->second) {
        case MscOptions::CswFault::Usbu: sig = kCswSigUsbu; break;
        case MscOptions::CswFault::BadSig: sig = 0x12345678; break;
        case MscOptions::CswFault::BadTag: tag = tag_ + 1; break;
        case MscOptions::CswFault::Phase: status = 2; break;
        }
    }
    put32(&csw_[0], sig);
    put32(&csw_[4], tag);
    // The residue cannot wrap below zero, since both data directions limit moved_ to host_len_.
    put32(&csw_[8], host_len_ - moved_);
    csw_[12] = status;
    // The stall is used up by one read, and the following read gets this same status block.
    csw_stall_pending_ = o_.stall_csw.count(commands_) != 0;
    state_ = State::Status;
}

void MassStorage::command_cbi(const uint8_t* cb, size_t len) {
    ++commands_;
    // The transport carries no unit number, so commands go to the first unit; with no units the
    // command is counted and nothing else happens.
    if (luns_.empty()) return;
    start_unit(luns_[0].get(), cb, len);
    scsi::Lun& u = *unit_;
    const bool unit_in = u.phase() == scsi::Phase::In && !u.data_in().empty();
    const bool unit_out = u.phase() == scsi::Phase::Out && !u.done();
    if ((unit_in || unit_out) && stall_data_now()) {
        if (unit_out) u.transport_failed(scsi::kAbortedCommand, 0x4b, 0);
        halt(unit_in ? kBulkIn : kBulkOut);
        end_command();
        return;
    }
    if (unit_in) {
        in_ = u.data_in();
        // A host that asks more than a whole last packet is told by a stall.
        stall_after_in_ = in_.size() % kMps == 0;
        state_ = State::DataIn;
        return;
    }
    if (unit_out) {
        // No host length comes with a CBI command, so the unit's own length is both what to
        // receive and what to pass on.
        out_want_ = out_take_ = u.out_length();
        state_ = State::DataOut;
        return;
    }
    end_command();
}

void MassStorage::finish_out() {
    scsi::Lun& u = *unit_;
    // A short packet can end the transfer early, so the unit gets no more than actually arrived.
    // This must precede the status checks below, which report the outcome of the write.
    u.data_out(out_.data(), std::min(out_take_, out_.size()), now_ns());
    if (o_.proto == MscOptions::Proto::Bbb) {
        // Bytes the host sent past what the unit wanted count as residue.
        moved_ = uint32_t(std::min<size_t>(moved_, out_take_));
        status_ = phase_error_ ? 2 : (u.status() == scsi::kGood ? 0 : 1);
        queue_csw();
        return;
    }
    end_command();
}

// A CBI command has ended: its status block (with the interrupt variant);
// a failed command stalls a data pipe the host still reads.
void MassStorage::end_command() {
    const bool failed = unit_ && unit_->status() != scsi::kGood;
    // Failed makes the next bulk access stall. endpoint_in overrides this state when the last data
    // packet of a read still has a stall to follow.
    state_ = failed || stall_after_in_ ? State::Failed : State::Idle;
    if (o_.proto == MscOptions::Proto::CbiI) queue_cbi_status();
}

void MassStorage::queue_cbi_status() {
    const bool failed = unit_ && unit_->status() != scsi::kGood;
    if (o_.cmdset == MscOptions::Cmdset::Ufi) {
        // The UFI command set reports the sense code and qualifier themselves; the other sets use
        // a zero type byte and a pass or fail value.
        const scsi::Sense& s = unit_->sense();
        intr_ = failed ? std::vector<uint8_t>{s.asc, s.ascq} : std::vector<uint8_t>{0, 0};
        if (failed && s.asc == 0 && s.ascq == 0) intr_ = {0x44, 0};  // a failure always shows
    } else {
        intr_ = {0x00, uint8_t(failed ? 0x01 : 0x00)};
    }
    if (auto it = o_.cbi_status.find(commands_); it != o_.cbi_status.end()) {
        if (it->second == MscOptions::CbiStatusFault::Short) intr_.resize(1);
        else intr_[0] = 0x01;
    }
}

Reply MassStorage::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    if (ep.address != kBulkOut) return Reply::Stall;
    const bool bbb = o_.proto == MscOptions::Proto::Bbb;
    switch (state_) {
    case State::Idle:
        if (!bbb) return Reply::Stall;
        // The length test comes first, so the signature is read only from a full 31-byte wrapper.
        if (len != 31 || get32(buf) != kCbwSig) {
            // An invalid wrapper: both pipes stall until the class reset.
            ++invalid_cbws_;
            // The returned stall answers the OUT side, so the IN side is halted separately.
            // NeedReset then lasts until reset_transport runs.
            halt(kBulkIn);
            state_ = State::NeedReset;
            return Reply::Stall;
        }
        command_bbb(buf);
        return Reply::Ack;
    case State::DataOut: {
        // Limiting the copy to what is still expected keeps out_ from growing past out_want_, so
        // the subtraction cannot wrap.
        const size_t take = std::min(len, out_want_ - out_.size());
        out_.insert(out_.end(), buf, buf + take);
        moved_ += uint32_t(take);
        // Either the full count or a short packet ends the data; an early end leaves a residue
        // rather than waiting for more.
        if (out_.size() >= out_want_ || len < kMps) finish_out();
        return Reply::Ack;
    }
    case State::NeedReset:
    case State::Failed: return Reply::Stall;
    // In the DataIn and Status states the host still has something to read, so new output is held
    // off, not refused.
    default: return Reply::Nak;
    }
}

Reply MassStorage::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    // The interrupt status is independent of state_ and is delivered once; after that the pipe
    // gives a NAK until another command ends.
    if (ep.address == kIntrIn) {
        if (intr_.empty()) return Reply::Nak;
        len = std::min(room, intr_.size());
        std::memcpy(buf, intr_.data(), len);
        intr_.clear();
        return Reply::Ack;
    }
    if (ep.address != kBulkIn) return Reply::Stall;
    const bool bbb = o_.proto == MscOptions::Proto::Bbb;
    switch (state_) {
    case State::DataIn: {
        if (in_pos_ == in_.size()) {
            // The host asks past the data: the stall ends its transfer.
            stall_after_in_ = false;
            // The Bulk-Only status is queued before the stall is returned, so it is ready when the
            // host resumes reading. A CBI command queued its status with its last data packet and
            // only has to go idle.
            if (bbb) queue_csw();
            else state_ = State::Idle;
            return Reply::Stall;
        }
        len = std::min({room, size_t(kMps), in_.size() - in_pos_});
        std::memcpy(buf, in_.data() + in_pos_, len);
        in_pos_ += len;
        moved_ += uint32_t(len);
        // With no stall owed, the last byte ends the command at once. Otherwise Bulk-Only stays in
        // DataIn, and its next read takes the stall branch above.
        if (in_pos_ == in_.size() && !stall_after_in_) {
            if (bbb) queue_csw();
            else end_command();
        } else if (in_pos_ == in_.size() && !bbb) {
            end_command();
            // end_command has just published the interrupt status but also set Failed; going back
            // to DataIn lets the read past the end stall through the branch above.
            state_ = State::DataIn;
        }
        return Reply::Ack;
    }
    case State::Status:
        if (csw_stall_pending_) {
            csw_stall_pending_ = false;
            return Reply::Stall;
        }
        len = std::min(room, csw_.size());
        std::memcpy(buf, csw_.data(), len);
        state_ = State::Idle;
        return Reply::Ack;
    case State::NeedReset:
    case State::Failed:
        // A failed CBI command stalls one read and the transport is then idle again, whereas
        // NeedReset goes on stalling.
        if (state_ == State::Failed) state_ = State::Idle;
        return Reply::Stall;
    default: return Reply::Nak;
    }
}

}  // namespace emu::usb
