#include "dev/usb/usb_usscanner.h"

#include <algorithm>

namespace emu::usb {

Descriptors Usscanner::descriptors() {
    Descriptors d;
    d.strings.push_back({4, kDescString, 0x09, 0x04});
    const uint8_t maker = d.add_string("Hewlett-Packard"), product = d.add_string("Scanjet 5300C");
    d.device = {18, kDescDevice, 0x10, 0x01, 0, 0, 0, 64, 0xf0, 0x03, 0x01, 0x07, 0x00, 0x01, maker, product, 0, 1};
    std::vector<uint8_t> c = {9, kDescConfig, 0, 0, 1, 1, 0, 0x80, 50};
    c.insert(c.end(), {9, kDescInterface, 0, 0, 3, 0xff, 0, 0, 0});
    c.insert(c.end(), {7, kDescEndpoint, kBulkIn, kBulk, kMps, 0, 0});
    c.insert(c.end(), {7, kDescEndpoint, kBulkOut, kBulk, kMps, 0, 0});
    c.insert(c.end(), {7, kDescEndpoint, kIntrIn, kInterrupt, 1, 0, 10});
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    d.configs.push_back(c);
    return d;
}

Usscanner::Usscanner(Clock& clock, const UsscannerOptions& o, const DeviceFaults& f,
                     std::unique_ptr<scsi::Medium> medium, std::unique_ptr<scsi::Lun> lun)
    : Device(clock, descriptors(), f), o_(o), medium_(std::move(medium)), lun_(std::move(lun)) {}

uint64_t Usscanner::now_ns() const { return clock_.now() * 1000 / (Clock::kCpuHz / 1'000'000); }

void Usscanner::idle() {
    state_ = State::Idle;
    in_.clear();
    in_pos_ = 0;
    out_.clear();
    out_want_ = 0;
    zlp_ = false;
}

void Usscanner::bus_reset() {
    Device::bus_reset();
    idle();
    commands_ = 0;
    lun_->reset(now_ns());
}

void Usscanner::endpoints_changed() { idle(); }

void Usscanner::command(const uint8_t* cdb, size_t len) {
    ++commands_;
    idle();
    lun_->start(cdb, len, now_ns());
    if (lun_->phase() == scsi::Phase::In && !lun_->data_in().empty()) {
        in_ = lun_->data_in();
        state_ = State::DataIn;
    } else if (lun_->phase() == scsi::Phase::Out && !lun_->done()) {
        out_want_ = lun_->out_length();
        state_ = State::DataOut;
    } else {
        // A host that expected data learns from a packet of nothing that
        // none comes.
        end_command();
        zlp_ = true;
    }
}

void Usscanner::end_command() {
    status_ = lun_->status();
    if (auto it = o_.status_at.find(commands_); it != o_.status_at.end()) status_ = it->second;
    state_ = State::Status;
}

Reply Usscanner::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    if (ep.address != kBulkOut) return Reply::Stall;
    if (state_ == State::DataOut) {
        out_.insert(out_.end(), buf, buf + std::min(len, out_want_ - out_.size()));
        // The host ends its data with a short packet or when all has come.
        if (out_.size() >= out_want_ || len < kMps) {
            lun_->data_out(out_.data(), out_.size(), now_ns());
            end_command();
        }
        return Reply::Ack;
    }
    // Anything else that comes on the command pipe is the next command;
    // one the scanner never finished is dropped with it.
    if (len == 0 || len > 16) return Reply::Stall;
    command(buf, len);
    return Reply::Ack;
}

Reply Usscanner::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    if (ep.address == kBulkIn) {
        if (state_ == State::Status && zlp_) {
            // Data that ended on a whole packet, or none at all: a host that
            // asked for more learns of its end from a packet of nothing.
            zlp_ = false;
            len = 0;
            return Reply::Ack;
        }
        if (state_ != State::DataIn) return Reply::Nak;
        len = std::min({room, size_t(kMps), in_.size() - in_pos_});
        std::copy_n(in_.begin() + long(in_pos_), len, buf);
        in_pos_ += len;
        if (in_pos_ >= in_.size()) {
            zlp_ = len == kMps;
            end_command();
        }
        return Reply::Ack;
    }
    if (ep.address == kIntrIn) {
        if (state_ != State::Status || room == 0) return Reply::Nak;
        buf[0] = status_;
        len = 1;
        idle();
        return Reply::Ack;
    }
    return Reply::Stall;
}

}  // namespace emu::usb
