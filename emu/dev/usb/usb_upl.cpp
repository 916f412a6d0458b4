/*
 * The cable passes bare IP packets between the USB host and the network port, and copies both
 * directions to an optional capture file. The shared adapter code supplies the transfers; the
 * overrides here decide when an outgoing one is complete and which incoming packets fit.
 */
#include "dev/usb/usb_upl.h"

#include <cerrno>
#include <cstring>

namespace emu::usb {

namespace {

constexpr uint32_t kLinkRawIp = 101;  // a capture file's code for bare IP packets

// Bytes are written low first whatever the machine's own order, so the file's fields agree with
// its magic number.
void put32(std::FILE* f, uint32_t x) {
    const uint8_t b[4] = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
    std::fwrite(b, 1, 4, f);
}

}  // namespace

std::unique_ptr<Upl> Upl::create(Clock& clock, const EtherOptions& o, const std::string& path, const DeviceFaults& f,
                                 std::unique_ptr<NetPort> port, std::string& err) {
    std::FILE* pcap = nullptr;
    if (!path.empty()) {
        pcap = std::fopen(path.c_str(), "wb");
        if (!pcap) {
            err = path + ": " + std::strerror(errno);
            return nullptr;
        }
        // Nanosecond timestamps, version 2.4, no snapshot limit to speak of.
        put32(pcap, 0xa1b23c4d);
        put32(pcap, 2 | 4u << 16);
        put32(pcap, 0);
        put32(pcap, 0);
        put32(pcap, 65535);
        put32(pcap, kLinkRawIp);
        std::fflush(pcap);
    }
    // The new object takes over the open file, null when no capture was asked for, and closes it
    // in its destructor.
    return std::unique_ptr<Upl>(new Upl(clock, o, f, std::move(port), pcap));
}

Upl::Upl(Clock& clock, const EtherOptions& o, const DeviceFaults& f, std::unique_ptr<NetPort> port, std::FILE* pcap)
    : EtherFunction(clock, descriptors(o, "Prolific Technology", "PL2302 Host-Host interface", 1, 20), f, o,
                    std::move(port)),
      pcap_(pcap) {
    // No PHY: frames pass whenever the cable does.
    this->port().set_link(true, 12, false);
}

Upl::~Upl() {
    if (pcap_) std::fclose(pcap_);
}

void Upl::record(const uint8_t* p, size_t len) {
    if (!pcap_) return;
    // Dividing last keeps fractions of a microsecond: at 100 cycles per microsecond, 250 cycles
    // give 2500 ns.
    const uint64_t ns = clock_.now() * 1000 / (Clock::kCpuHz / 1'000'000);
    put32(pcap_, uint32_t(ns / 1'000'000'000));
    put32(pcap_, uint32_t(ns % 1'000'000'000));
    put32(pcap_, uint32_t(len));
    put32(pcap_, uint32_t(len));
    std::fwrite(p, 1, len, pcap_);
    std::fflush(pcap_);
}

std::vector<uint8_t> Upl::rx_frame(const uint8_t* pkt, size_t len, uint32_t, bool) {
    // Exactly 1024 bytes still pass. A longer packet is left out of the capture too.
    if (len > kBufSize) return {};
    record(pkt, len);
    return std::vector<uint8_t>(pkt, pkt + len);
}

bool Upl::tx_done(const std::vector<uint8_t>& acc, size_t last) const {
    if (last < kMps || acc.size() >= kBufSize) return true;
    // A packet with total length 128 fills two 64-byte USB packets and has no short one to end it;
    // bytes 2 and 3 (00 80) show that it is complete. Anything but IPv4 waits for a short packet
    // or a full buffer.
    return acc.size() >= 4 && (acc[0] >> 4) == 4 && acc.size() >= (size_t(acc[2]) << 8 | acc[3]);
}

void Upl::tx_transfer(const std::vector<uint8_t>& t) {
    record(t.data(), t.size());
    // Bare packets: no padding to an Ethernet frame's minimum.
    port().send(t.data(), t.size(), kFrameRunt);
}

}  // namespace emu::usb
