/*
 * Turns queued transfers into bulk-in packets for the host and gathers bulk-out packets back into
 * whole transfers. queue_in() fills a bounded queue that endpoint_in() drains from the front, with
 * in_pos_ marking how much of the front transfer has gone. endpoint_out() collects bytes in out_
 * until a short packet or a size given by the subclass closes the transfer.
 */
#include "dev/usb/usb_net_link.h"

#include "dev/usb/usb_ether.h"

#include <algorithm>
#include <cstring>

namespace emu::usb {

NetLinkDevice::NetLinkDevice(Clock& clock, Descriptors d, const DeviceFaults& f, std::unique_ptr<NetPort> port,
                             const NetLinkOptions& o, unsigned mbps)
    : Device(clock, std::move(d), f), port_(std::move(port)), o_(o) {
    port_->attach(clock, *this);
    // The device's own transceiver: frames pass whenever the cable does.
    port_->set_link(true, mbps, false);
    ether_ports().push_back(port_.get());
}

NetLinkDevice::~NetLinkDevice() {
    // The shared list holds bare pointers, so the port leaves it before port_ frees the object.
    auto& ports = ether_ports();
    ports.erase(std::remove(ports.begin(), ports.end(), port_.get()), ports.end());
    port_->detach();
}

void NetLinkDevice::queue_in(std::vector<uint8_t> t) {
    if (in_q_.size() >= o_.in_queue || !configuration()) {
        in_dropped_++;
        return;
    }
    in_q_.push_back(std::move(t));
}

Reply NetLinkDevice::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    if (ep.type != kBulk || in_q_.empty()) return Reply::Nak;
    const std::vector<uint8_t>& t = in_q_.front();
    // With 64-byte packets a 128-byte transfer goes as 64 and 64; if in_room() is larger, it stays
    // queued and the next call sends n = 0.
    const size_t n = std::min({size_t(ep.mps), room, t.size() - in_pos_});
    if (n) std::memcpy(buf, t.data() + in_pos_, n);
    len = n;
    in_pos_ += n;
    // A short packet ends the transfer; one that fills whole packets and
    // leaves the host's buffer room needs a zero-length packet after it.
    const bool done = in_pos_ == t.size() && (n < ep.mps || t.size() >= in_room() || t.empty());
    if (done) {
        in_q_.pop_front();
        in_pos_ = 0;
    }
    return Reply::Ack;
}

Reply NetLinkDevice::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    if (ep.type != kBulk) return Reply::Ack;
    // With tx_hang 3, two transfers complete and the third's first packet gets a NAK; out_count_
    // then stays at 2, so later packets do too.
    if (out_.empty() && o_.tx_hang != 0 && out_count_ + 1 == o_.tx_hang) return Reply::Nak;
    out_.insert(out_.end(), buf, buf + len);
    const size_t end = out_end(out_);
    if (len < ep.mps || (end != 0 && out_.size() >= end) || out_.size() >= out_room()) {
        out_count_++;
        out_transfer(out_);
        out_.clear();
    }
    return Reply::Ack;
}

void NetLinkDevice::endpoints_changed() {
    in_q_.clear();
    in_pos_ = 0;
    out_.clear();
}

}  // namespace emu::usb
