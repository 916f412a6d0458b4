/*
 * Emulates a printer around a running count of bytes taken and a busy deadline. endpoint_out()
 * writes packets to the file, advances received_ and sets busy_until_; port_status() works out
 * paper-empty from received_, and a soft reset clears the deadline. The back channel is a separate
 * one-way walk through opts_.back.
 */
#include "dev/usb/usb_printer.h"

#include <algorithm>

namespace emu::usb {

namespace {

constexpr uint8_t kGetDeviceId = 0, kGetPortStatus = 1, kSoftReset = 2;
constexpr uint8_t kClassInterfaceIn = 0xa1, kClassInterfaceOut = 0x21, kClassOtherOut = 0x23;

void put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void bulk_endpoint(std::vector<uint8_t>& c, uint8_t address) {
    c.insert(c.end(), {7, kDescEndpoint, address, kBulk});
    put16(c, 64);
    c.push_back(0);
}

}  // namespace

Descriptors Printer::descriptors(const PrinterOptions& o) {
    Descriptors d;
    d.set_device(0, 64, o.vid, o.pid, 0x0100, "Sorvik", "Emulated Printer");
    std::vector<uint8_t> c = {9, kDescConfig, 0, 0, 1, 1, 0, 0xc0, 1};
    c.insert(c.end(), {9, kDescInterface, 0, 0, 1, 7, 1, 1, 0});
    bulk_endpoint(c, 0x01);
    if (o.bidi) {
        // This is a second setting of interface 0, so the interface count above stays 1.
        c.insert(c.end(), {9, kDescInterface, 0, 1, 2, 7, 1, 2, 0});
        bulk_endpoint(c, 0x01);
        bulk_endpoint(c, 0x82);
    }
    // The total length is known only now: 48 bytes with the bidirectional setting, 25 without.
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    d.configs.push_back(std::move(c));
    return d;
}

std::unique_ptr<Printer> Printer::create(Clock& clock, const PrinterOptions& o, const DeviceFaults& f,
                                         std::string& err) {
    std::FILE* out = nullptr;
    // An empty name skips fopen, so out stays null without being an error; otherwise the Printer
    // owns the handle and closes it.
    if (!o.file.empty() && (out = std::fopen(o.file.c_str(), "wb")) == nullptr) {
        err = "cannot write " + o.file;
        return nullptr;
    }
    return std::make_unique<Printer>(clock, o, f, out);
}

Printer::Printer(Clock& clock, const PrinterOptions& o, const DeviceFaults& f, std::FILE* out)
    : Device(clock, descriptors(o), f), opts_(o), out_(out) {}

Printer::~Printer() {
    if (out_ != nullptr) std::fclose(out_);
}

// With a paperout entry of 1000, paper is empty while received_ is 1000 to 17383. Only the status
// changes: endpoint_out() goes on taking data, which is what moves the count past the window.
uint8_t Printer::port_status() const {
    uint8_t s = kNoError;
    if (!opts_.never_select) s |= kSelected;
    for (uint64_t at : opts_.paperout)
        if (received_ >= at && received_ < at + kReloadBytes) s |= kPaperEmpty;
    return s;
}

Device::Answer Printer::class_request(const Setup& s, std::vector<uint8_t>& data) {
    if ((s.index & 0xff) != 0 && s.request != kGetDeviceId) return Answer::Stall;
    if (s.type == kClassInterfaceIn && s.request == kGetDeviceId) {
        // A big-endian length that counts itself, then the IEEE 1284 text.
        const size_t n = opts_.device_id.size() + 2;
        // A 300-byte id gives n = 302, sent as 01 2e.
        data = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        data.insert(data.end(), opts_.device_id.begin(), opts_.device_id.end());
        return Answer::Ok;
    }
    if (s.type == kClassInterfaceIn && s.request == kGetPortStatus) {
        data = {port_status()};
        return Answer::Ok;
    }
    if (s.request == kSoftReset && s.length == 0 &&
        (s.type == kClassInterfaceOut || (s.type == kClassOtherOut && !opts_.reset_21_only))) {
        resets_++;
        // The next OUT packet is taken without waiting; received_ and back_pos_ keep their values.
        busy_until_ = 0;
        return Answer::Ok;
    }
    return Answer::Stall;
}

Reply Printer::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    // Once the back data is used up the answer stays NAK, as nothing rewinds back_pos_.
    if (ep.address != 0x82 || back_pos_ >= opts_.back.size()) return Reply::Nak;
    len = std::min({opts_.back.size() - back_pos_, room, static_cast<size_t>(ep.mps)});
    std::copy_n(opts_.back.begin() + static_cast<long>(back_pos_), len, buf);
    back_pos_ += len;
    return Reply::Ack;
}

Reply Printer::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    if (ep.address != 0x01) return Reply::Stall;
    // Refused before anything is written or counted, so the host's retry of the same packet is not
    // recorded twice.
    if (clock_.now() < busy_until_) return Reply::Nak;
    if (out_ != nullptr && len > 0) {
        (void)std::fwrite(buf, 1, len, out_);
        (void)std::fflush(out_);
    }
    received_ += len;
    if (opts_.busy_us > 0) busy_until_ = clock_.now() + Clock::us_to_cycles(opts_.busy_us);
    return Reply::Ack;
}

}  // namespace emu::usb
