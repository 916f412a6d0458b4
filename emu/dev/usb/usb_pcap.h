// A capture of USB traffic as a host controller sees it, in the pcap form
// of link type 220 (USB packets with the 64-byte memory-mapped monitor
// header, little-endian), which tshark decodes.  Each transfer is a
// submission record ('S') and a completion record ('C') sharing an id:
// control transfers carry the SETUP packet in the submission, OUT data in
// the submission and IN data in the completion; isochronous records carry
// one descriptor (status, offset, length) per packet.  Times are virtual.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace emu::usb {

class PcapWriter {
public:
    enum Type : uint8_t { kIso = 0, kInterrupt = 1, kControl = 2, kBulk = 3 };
    // Completion statuses (negative error numbers, as the monitor reports them).
    static constexpr int kOk = 0, kStall = -32, kNoResponse = -71, kOverflow = -75, kShort = -121;

    struct IsoPacket {
        int status;
        uint32_t offset, length;
    };

    // nullptr with a reason when the file cannot be written.
    static std::unique_ptr<PcapWriter> open(const std::string& path, std::string& err);
    ~PcapWriter();

    // `setup` is the 8-byte SETUP packet; `data` what the data stage moved.
    void control(unsigned bus, uint8_t addr, const uint8_t* setup, const std::vector<uint8_t>& data, int status,
                 uint64_t t_submit, uint64_t t_done);
    // Bulk or interrupt: `ep` with bit 7 for IN; `requested` the buffer size.
    void transfer(Type type, unsigned bus, uint8_t addr, uint8_t ep, uint32_t requested,
                  const std::vector<uint8_t>& data, int status, uint64_t t_submit, uint64_t t_done);
    // One isochronous descriptor's packets: `requested` the packets' buffer
    // sizes, `packets` what each did; `data` the packets' bytes in order.
    void iso(unsigned bus, uint8_t addr, uint8_t ep, uint16_t start_frame, const std::vector<uint32_t>& requested,
             const std::vector<IsoPacket>& packets, const std::vector<uint8_t>& data, uint64_t t_submit,
             uint64_t t_done);
    uint64_t records() const { return records_; }

private:
    explicit PcapWriter(std::FILE* f) : f_(f) {}
    struct Header;
    void record(Header& h, const std::vector<uint8_t>& tail, uint64_t t);

    std::FILE* f_;
    uint64_t next_id_ = 1, records_ = 0;
};

}  // namespace emu::usb
