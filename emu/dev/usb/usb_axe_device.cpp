/*
 * Connects an AxeChip to the USB network function. Vendor requests from the default pipe go to the
 * chip, frames from the network are packed by it into bulk-IN transfers, and bulk-OUT transfers
 * are unpacked by it into frames to send. make_axe turns the option keys into a chip kind and
 * checks the PHY before it opens the port and builds the device. Devices enter a shared registry
 * when constructed and leave it when destroyed.
 */
#include "dev/usb/usb_axe_device.h"

#include <algorithm>
#include <deque>

namespace emu::usb {

namespace {

const char* product_name(AxeKind k) {
    switch (k) {
    case AxeKind::Ax88172: return "AX88172";
    case AxeKind::Ax88178: return "AX88178";
    case AxeKind::Ax88772: return "AX88772";
    case AxeKind::Ax88772B: return "AX88772B";
    }
    return "";
}

// Built on first use. The pointers are not owned: the constructor appends, which keeps the oldest
// first, and the destructor erases.
std::vector<AxeDevice*>& registry() {
    static std::vector<AxeDevice*> devices;
    return devices;
}

bool is_772(AxeKind k) { return k == AxeKind::Ax88772 || k == AxeKind::Ax88772B; }

}  // namespace

void AxeDevice::default_ids(AxeKind kind, uint16_t& vid, uint16_t& pid) {
    vid = 0x0B95;
    switch (kind) {
    case AxeKind::Ax88172: pid = 0x1720; break;
    case AxeKind::Ax88178: pid = 0x1780; break;
    case AxeKind::Ax88772: pid = 0x7720; break;
    case AxeKind::Ax88772B: pid = 0x772B; break;
    }
}

// The base is constructed before chip_, so mii() can be bound here. Without a PHY the chip is
// given address 0.
AxeDevice::AxeDevice(Clock& clock, const EtherOptions& o, const AxeOptions& chip, const DeviceFaults& f,
                     std::unique_ptr<NetPort> port)
    : EtherFunction(clock, descriptors(o, "ASIX Elec. Corp.", product_name(chip.kind), 8, 11), f, o,
                    std::move(port)),
      chip_(chip, mii(), o.nic.phys.empty() ? 0 : o.nic.phys[0].addr) {
    registry().push_back(this);
}

AxeDevice::~AxeDevice() { std::erase(registry(), this); }

const std::vector<AxeDevice*>& AxeDevice::all() { return registry(); }

Device::Answer AxeDevice::class_request(const Setup& s, std::vector<uint8_t>& data) {
    // Bits 5 and 6 give the request's class: 0x40 and 0xC0 (vendor, OUT and IN) pass, 0x21 stalls.
    if ((s.type & 0x60) != 0x40) return Answer::Stall;
    // Only an IN answer starts empty; for OUT these are the bytes the host sent.
    if (s.in()) data.clear();
    chip_.set_mii_stuck(mii_stuck());
    if (!chip_.request(s.type, s.request, s.value, s.index, data)) return Answer::Stall;
    // The control pipe would cut a long answer and send a short one as it is, so a wrong length
    // has to be refused here.
    if (s.in() && data.size() != s.length) return Answer::Stall;
    return Answer::Ok;
}

std::vector<uint8_t> AxeDevice::rx_frame(const uint8_t* frame, size_t len, uint32_t flags, bool overlong) {
    // The MAC keeps no bad frame: CRC errors, runts and frames longer than
    // a tagged one.
    if ((flags & (kFrameCrcError | kFrameRunt)) || len < kEtherMinFrame || len > kMaxFrame) return {};
    std::deque<std::vector<uint8_t>> q;
    q.emplace_back(frame, frame + len);
    std::vector<uint8_t> t = chip_.pack(q, chip_.burst());
    if (overlong && !t.empty()) {
        // A length past the data: the header claims 100 bytes more.
        const size_t claim = chip_.framed() ? std::min<size_t>(len + 100, 0x7FF) : 0;
        // The complement is rewritten with the length, so the header still checks and only the
        // length is false. A 60-byte frame claims 160: A0 00 5F FF.
        if (chip_.framed()) {
            t[0] = static_cast<uint8_t>(claim);
            t[1] = static_cast<uint8_t>(claim >> 8);
            t[2] = static_cast<uint8_t>(~claim);
            t[3] = static_cast<uint8_t>(~claim >> 8);
        }
    }
    return t;
}

// Frames waiting when the host asks go out together, as far as the receive
// burst and the driver's buffer allow (each transfer already holds whole
// framed frames).  The AX88172 has no framing and sends one at a time.
bool AxeDevice::rx_merge(std::vector<uint8_t>& into, const std::vector<uint8_t>& next) const {
    // On false `into` is untouched and `next` has to travel in a transfer of its own.
    if (!chip_.framed() || into.size() + next.size() > std::min(chip_.burst(), rx_slot())) return false;
    into.insert(into.end(), next.begin(), next.end());
    return true;
}

void AxeDevice::tx_transfer(const std::vector<uint8_t>& data) {
    std::vector<std::vector<uint8_t>> frames;
    // A bad header counts once for the transfer; the frames unpacked before it are still sent.
    if (!chip_.unpack(data.data(), data.size(), frames)) ++tx_bad_;
    for (const auto& f : frames) send_frame(f.data(), f.size());
}

std::unique_ptr<Device> make_axe(Clock& clock, EtherOptions o, const DeviceFaults& f, std::string& err) {
    AxeOptions chip;
    for (const auto& [k, v] : o.chip_args) {
        if (k == "chip") {
            if (v == "172") chip.kind = AxeKind::Ax88172;
            else if (v == "178") chip.kind = AxeKind::Ax88178;
            else if (v == "772") chip.kind = AxeKind::Ax88772;
            else if (v == "772b") chip.kind = AxeKind::Ax88772B;
            else {
                err = "chip must be 172, 178, 772 or 772b";
                return nullptr;
            }
        } else if (k == "eeprom17") {
            char* end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 0);
            // strtoul reads an empty string as 0, so that is tested apart. "0x10" gives 16, "12x"
            // stops at the x, and "0x10000" is too large.
            if (v.empty() || *end || n > 0xffff) {
                err = "eeprom17 must be a 16-bit number";
                return nullptr;
            }
            chip.eeprom17 = static_cast<uint16_t>(n);
        } else {
            err = "unknown key '" + k + "'";
            return nullptr;
        }
    }
    // The AX88772's PHY is its own, at 16.
    if (is_772(chip.kind)) {
        // PHYs not given by the user move to 16; given ones are left alone, and the first must
        // already be there.
        if (!o.nic.phys_given)
            for (NicPhySpec& p : o.nic.phys) p.addr = AxeChip::kEmbeddedPhy;
        if (o.nic.phys.empty() || o.nic.phys[0].addr != AxeChip::kEmbeddedPhy) {
            err = "the AX88772's PHY is at 16";
            return nullptr;
        }
    }
    if (o.nic.phys.empty()) {
        err = "an ASIX adapter needs its PHY";
        return nullptr;
    }
    std::copy(o.nic.mac.begin(), o.nic.mac.end(), chip.mac.begin());
    // mii-stuck=MS holds from MS on: the device tells the chip per request.
    std::unique_ptr<NetPort> port = EtherFunction::open_port(o, err);
    if (!port) return nullptr;
    return std::make_unique<AxeDevice>(clock, o, chip, f, std::move(port));
}

}  // namespace emu::usb
