/*
 * Splits an adapter's option keys into fault settings and a NIC spec, then carries Ethernet frames
 * between the adapter's network port and its USB bulk endpoints. A frame from the wire passes the
 * chip's filter and framing into a queue, which IN tokens drain packet by packet; OUT packets
 * gather until the chip's end test holds, then go to the chip as one transfer. Injected faults are
 * picked by running transfer and frame counts that a bus reset leaves alone, so their numbers
 * count over the adapter's whole life.
 */
#include "dev/usb/usb_ether.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dev/net/vcd_writer.h"

namespace emu::usb {

namespace {

// Index of the next adapter: default MAC addresses follow the PCI cards'.
unsigned next_index = 16;

// Matches a prefix followed by 1 to 9 digits: "rx-stall@12" gives 12. The digit limit keeps stoull
// from throwing on overflow, and zero is refused because a zero count means no fault.
bool numbered_key(const std::string& k, const char* prefix, uint64_t& n) {
    const size_t len = std::strlen(prefix);
    if (k.size() <= len || k.compare(0, len, prefix) != 0 || k.size() - len > 9 ||
        k.find_first_not_of("0123456789", len) != std::string::npos)
        return false;
    n = std::stoull(k.substr(len));
    return n != 0;
}

}  // namespace

// The list holds plain pointers and owns nothing: each adapter adds its port when built and must
// take it out before the port is freed.
std::vector<NetPort*>& ether_ports() {
    static std::vector<NetPort*> ports;
    return ports;
}

bool parse_ether_options(const std::string& kind, const std::vector<std::pair<std::string, std::string>>& args,
                         const std::vector<std::string>& common, uint16_t vid, uint16_t pid, uint16_t bcd,
                         EtherOptions& out, std::string& err) {
    out = EtherOptions{};
    out.vid = vid;
    out.pid = pid;
    out.bcd = bcd;
    // Keys not consumed below are joined back into one comma-separated spec for the NIC parser,
    // for example "udav,mac=...,nophy".
    std::string text = kind;
    for (const auto& [k, v] : args) {
        if (std::find(common.begin(), common.end(), k) != common.end()) continue;
        uint64_t n = 0;
        auto fault = [&](const char* prefix, uint64_t& slot) {
            if (!numbered_key(k, prefix, n)) return false;
            slot = n;
            return true;
        };
        if (fault("rx-stall@", out.rx_stall) || fault("tx-hang@", out.tx_hang) || fault("rx-error@", out.rx_error) ||
            fault("rx-overlong@", out.rx_overlong)) {
            if (!v.empty()) {
                err = k + " takes no value";
                return false;
            }
            continue;
        }
        if (k == "reset-stuck") {
            // A bare key counts as on; just the value "0" turns it off.
            out.reset_stuck = v != "0";
            continue;
        }
        if (k == "mii-stuck") {
            char* end = nullptr;
            out.mii_stuck = true;
            out.mii_stuck_ms = v.empty() ? 0 : std::strtoull(v.c_str(), &end, 0);
            if (!v.empty() && (*end != '\0' || out.mii_stuck_ms > 86400000)) {
                err = "mii-stuck takes nothing or a time in ms up to 86400000";
                return false;
            }
            continue;
        }
        if (k == "vid" || k == "pid" || k == "bcd" || k == "tx-hang-ms") {
            char* end = nullptr;
            const unsigned long x = std::strtoul(v.c_str(), &end, 0);
            // Base 0 above admits hex and octal. The USB ids must fit 16 bits, while the hang time
            // may reach 600000 ms.
            if (v.empty() || *end != '\0' || (k != "tx-hang-ms" && x > 0xffff) || x > 600000) {
                err = k + " must be a number" + (k == "tx-hang-ms" ? " up to 600000" : " up to 0xffff");
                return false;
            }
            if (k == "vid") out.vid = static_cast<uint16_t>(x);
            else if (k == "pid") out.pid = static_cast<uint16_t>(x);
            else if (k == "bcd") out.bcd = static_cast<uint16_t>(x);
            else out.tx_hang_ms = x;
            continue;
        }
        // A comma or an equals sign in a key, or a comma in a value, would split differently once
        // joined into the spec text.
        if (k.empty() || k.find_first_of(",=") != std::string::npos || v.find(',') != std::string::npos) {
            err = "bad key '" + k + "'";
            return false;
        }
        text += "," + k + (v.empty() ? "" : "=" + v);
    }
    if (!parse_nic_spec(text, next_index, out.nic, err)) return false;
    out.chip_args = out.nic.model_args;
    if (out.nic.dev) {
        err = "dev= is a PCI key";
        return false;
    }
    // Advances after a successful parse alone, so a rejected spec uses up no index. The values run
    // from 16 to 254 and then start again at 16.
    next_index = next_index < 254 ? next_index + 1 : 16;
    return true;
}

std::unique_ptr<NetPort> EtherFunction::open_port(const EtherOptions& o, std::string& err) {
    std::unique_ptr<NetBackend> b = open_net_backend(o.nic.net, err);
    if (!b) return nullptr;
    std::unique_ptr<VcdWriter> vcd;
    if (!o.nic.vcd.empty() && !(vcd = VcdWriter::open(o.nic.vcd, err))) return nullptr;
    return std::make_unique<NetPort>(o.nic, std::move(b), std::move(vcd));
}

Descriptors EtherFunction::descriptors(const EtherOptions& o, const std::string& maker, const std::string& product,
                                       uint8_t intr_mps, uint8_t intr_ms) {
    Descriptors d;
    d.set_device(0xff, kMps, o.vid, o.pid, o.bcd, maker, product);
    // Bytes 2 and 3 are the total length, filled in at the end. Current is given in 2 mA units, so
    // 50 means 100 mA.
    std::vector<uint8_t> c = {9, kDescConfig, 0, 0, 1, 1, 0, 0x80, 100 / 2};
    c.insert(c.end(), {9, kDescInterface, 0, 0, 3, 0xff, 0, 0, 0});
    c.insert(c.end(), {7, kDescEndpoint, kBulkIn, kBulk, kMps, 0, 0});
    c.insert(c.end(), {7, kDescEndpoint, kBulkOut, kBulk, kMps, 0, 0});
    c.insert(c.end(), {7, kDescEndpoint, kIntrIn, kInterrupt, intr_mps, 0, intr_ms});
    // 9 + 9 + 3 * 7 = 39 bytes, so the low byte is enough and the high byte stays 0.
    c[2] = static_cast<uint8_t>(c.size());
    d.configs = {c};
    return d;
}

EtherFunction::EtherFunction(Clock& clock, Descriptors d, const DeviceFaults& f, const EtherOptions& o,
                             std::unique_ptr<NetPort> port)
    : Device(clock, std::move(d), f), o_(o), port_(std::move(port)) {
    mii_ = std::make_unique<MiiBus>(clock, *port_);
    port_->attach(clock, *this);
    port_->set_stats_more([this] {
        return ", bulk-in " + std::to_string(rx_queued_) + " frames in " + std::to_string(rx_transfers_) +
               " transfers";
    });
    ether_ports().push_back(port_.get());
}

EtherFunction::~EtherFunction() {
    auto& ports = ether_ports();
    ports.erase(std::remove(ports.begin(), ports.end(), port_.get()), ports.end());
    // The MII bus was built on the port, so it goes while the port still exists.
    mii_.reset();
    port_->detach();
}

void EtherFunction::bus_reset() {
    Device::bus_reset();
    flush_rx();
    tx_acc_.clear();
    tx_hanging_ = false;
}

void EtherFunction::send_frame(const uint8_t* frame, size_t len) { port_->send(frame, len); }

bool EtherFunction::mii_stuck() const {
    return o_.mii_stuck && clock_.now() >= Clock::us_to_cycles(o_.mii_stuck_ms * 1000);
}

bool EtherFunction::mii_read(unsigned addr, unsigned reg, uint16_t& v) {
    // A failed read leaves all ones in v.
    v = 0xffff;
    if (mii_stuck()) return false;
    return mii_->read(addr, reg, v);
}

bool EtherFunction::mii_write(unsigned addr, unsigned reg, uint16_t v) {
    if (mii_stuck() || !mii_->phy(addr)) return false;
    mii_->write(addr, reg, v);
    return true;
}

void EtherFunction::net_receive(const uint8_t* frame, size_t len, uint32_t flags) {
    if (!powered() || configuration() == 0 || !accepts(frame, len)) return;
    // Counted after the filter but before framing and the queue limit, so rx-overlong@N counts
    // accepted frames, including those dropped below.
    ++rx_frames_;
    std::vector<uint8_t> x = rx_frame(frame, len, flags, rx_frames_ == o_.rx_overlong);
    if (x.empty()) return;
    // A full queue drops the newcomer and keeps the older transfers.
    if (rx_q_.size() >= kRxQueue) {
        ++rx_dropped_;
        return;
    }
    rx_q_.push_back(std::move(x));
    ++rx_queued_;
}

Reply EtherFunction::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    if (ep.address == kIntrIn) return intr_in(buf, room, len);
    if (ep.address != kBulkIn || rx_q_.empty()) return Reply::Nak;
    // True just for the first token of a transfer; an owed zero-length packet also has position 0
    // but belongs to the transfer before it.
    if (rx_pos_ == 0 && !rx_zlp_ && rx_silent_ == 0) {
        ++rx_transfers_;
        // The frame stays queued, so it goes out whole as transfer N + 1.
        if (rx_transfers_ == o_.rx_stall) return Reply::Stall;
        // Unanswered as often as a host retries, so that the error reaches it.
        if (rx_transfers_ == o_.rx_error) rx_silent_ = kRxErrorTries;
    }
    if (rx_silent_ != 0) {
        --rx_silent_;
        return Reply::Silent;
    }
    // Merging is confined to the start of a transfer, before the host has seen any of its bytes.
    if (rx_pos_ == 0 && !rx_zlp_)
        while (rx_q_.size() > 1 && rx_merge(rx_q_[0], rx_q_[1])) rx_q_.erase(rx_q_.begin() + 1);
    // Taken after merging, since erasing from a deque invalidates references to its elements.
    std::vector<uint8_t>& x = rx_q_.front();
    if (rx_zlp_) {
        rx_zlp_ = false;
        len = 0;
        rx_q_.pop_front();
        return Reply::Ack;
    }
    const size_t n = std::min({room, static_cast<size_t>(kMps), x.size() - rx_pos_});
    std::memcpy(buf, x.data() + rx_pos_, n);
    len = n;
    rx_pos_ += n;
    // With a 1536-byte slot, 100 bytes go as 64 and 36, the short packet ending the transfer; 128
    // go as 64, 64 and an empty packet; 1536 end on the last full packet. A transfer owing its
    // empty packet stays at the front of the queue until that is sent.
    if (rx_pos_ == x.size()) {
        rx_pos_ = 0;
        // A transfer that fills whole packets ends with a zero-length one
        // unless it fills the driver's whole receive buffer.
        if (n == kMps && x.size() < rx_slot())
            rx_zlp_ = true;
        else
            rx_q_.pop_front();
    }
    return Reply::Ack;
}

Reply EtherFunction::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    if (ep.address != kBulkOut) return Reply::Ack;
    if (tx_hanging_) {
        if (clock_.now() < tx_hang_until_) return Reply::Nak;
        // The hung transfer was given up by the host: what it sent is lost.
        tx_hanging_ = false;
        tx_acc_.clear();
    }
    // An empty accumulator marks the start of a transfer. Counting the hung one here keeps the
    // next attempt from matching N again.
    if (tx_acc_.empty() && o_.tx_hang && tx_transfers_ + 1 == o_.tx_hang) {
        ++tx_transfers_;
        tx_hanging_ = true;
        tx_hang_until_ = clock_.now() + Clock::us_to_cycles(o_.tx_hang_ms * 1000);
        return Reply::Nak;
    }
    if (tx_acc_.size() + len > 65536) tx_acc_.clear();  // no chip takes more in one transfer
    tx_acc_.insert(tx_acc_.end(), buf, buf + len);
    // By default a packet under 64 bytes ends the transfer: 150 bytes arrive as 64, 64 and 22.
    if (tx_done(tx_acc_, len)) {
        if (!tx_hanging_) ++tx_transfers_;
        std::vector<uint8_t> x;
        // Emptying the accumulator before the chip runs leaves it ready for the next transfer.
        x.swap(tx_acc_);
        tx_transfer(x);
    }
    return Reply::Ack;
}

}  // namespace emu::usb
