#include "dev/usb/usb_upl.h"

#include <cerrno>
#include <cstring>

namespace emu::usb {

namespace {

constexpr uint32_t kLinkRawIp = 101;  // a capture file's code for bare IP packets

void put32(std::FILE* f, uint32_t x) {
    const uint8_t b[4] = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
    std::fwrite(b, 1, 4, f);
}

Descriptors upl_descriptors(const UplOptions& o) {
    Descriptors d;
    const uint8_t mfr = d.add_string("Prolific Technology");
    const uint8_t prod = d.add_string("PL2302 Host-Host interface");
    d.device = {18, kDescDevice, 0x10, 0x01, 0, 0, 0, 64, uint8_t(o.vid), uint8_t(o.vid >> 8), uint8_t(o.pid),
                uint8_t(o.pid >> 8), 0x00, 0x01, mfr, prod, 0, 1};
    d.configs.push_back({9, kDescConfig, 39, 0, 1, 1, 0, 0x80, 50,        //
                         9, kDescInterface, 0, 0, 3, 0xff, 0, 0, 0,       //
                         7, kDescEndpoint, 0x83, kInterrupt, 1, 0, 20,    //
                         7, kDescEndpoint, 0x02, kBulk, 64, 0, 0,         //
                         7, kDescEndpoint, 0x81, kBulk, 64, 0, 0});
    return d;
}

}  // namespace

std::unique_ptr<Upl> Upl::create(Clock& clock, const UplOptions& o, const DeviceFaults& f,
                                 std::unique_ptr<NetPort> port, std::string& err) {
    std::FILE* pcap = nullptr;
    if (!o.pcap.empty()) {
        pcap = std::fopen(o.pcap.c_str(), "wb");
        if (!pcap) {
            err = o.pcap + ": " + std::strerror(errno);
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
    return std::unique_ptr<Upl>(new Upl(clock, o, f, std::move(port), pcap));
}

Upl::Upl(Clock& clock, const UplOptions& o, const DeviceFaults& f, std::unique_ptr<NetPort> port, std::FILE* pcap)
    : NetLinkDevice(clock, upl_descriptors(o), f, std::move(port), o.link, 12), pcap_(pcap) {}

Upl::~Upl() {
    if (pcap_) std::fclose(pcap_);
}

void Upl::record(const uint8_t* p, size_t len) {
    if (!pcap_) return;
    const uint64_t ns = clock_.now() * 1000 / (Clock::kCpuHz / 1'000'000);
    put32(pcap_, uint32_t(ns / 1'000'000'000));
    put32(pcap_, uint32_t(ns % 1'000'000'000));
    put32(pcap_, uint32_t(len));
    put32(pcap_, uint32_t(len));
    std::fwrite(p, 1, len, pcap_);
    std::fflush(pcap_);
}

void Upl::net_receive(const uint8_t* pkt, size_t len, uint32_t) {
    if (len > kBufSize) {
        wire_dropped_++;
        return;
    }
    record(pkt, len);
    queue_in(std::vector<uint8_t>(pkt, pkt + len));
}

size_t Upl::out_end(const std::vector<uint8_t>& so_far) const {
    if (so_far.size() < 4 || (so_far[0] >> 4) != 4) return 0;
    return size_t(so_far[2]) << 8 | so_far[3];
}

void Upl::out_transfer(const std::vector<uint8_t>& t) {
    record(t.data(), t.size());
    port().send(t.data(), t.size(), kFrameRunt);
}

}  // namespace emu::usb
