/*
 * Writes a pcap file in which each USB transfer becomes two records, a submission and a
 * completion. open() writes the file header and hands out the writer; control(), transfer() and
 * iso() each fill a Header, pass it to record(), then alter a copy for the second record. The copy
 * is what keeps id, device and endpoint equal in both. Records land in call order, whatever their
 * timestamps.
 */
#include "dev/usb/usb_pcap.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/clock.h"

namespace emu::usb {

namespace {

constexpr int kInProgress = -115;

// Appends the low n bytes of v, least significant first, whatever the machine's own byte order:
// put(b, 0x0102, 2) adds 02 01.
void put(std::vector<uint8_t>& b, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// The monitor's 64-byte record header, field by field.
struct PcapWriter::Header {
    uint64_t id = 0;
    char type = 'S';
    uint8_t xfer_type = 0, epnum = 0, devnum = 0;
    uint16_t busnum = 0;
    // A flag of 0 means the bytes are present: the SETUP packet for flag_setup, captured data for
    // flag_data. A printable character says they are absent, with '<' or '>' giving the direction.
    char flag_setup = '-', flag_data = 0;
    int32_t status = 0;
    uint32_t length = 0, len_cap = 0;
    uint8_t setup[8] = {};  // or the isochronous error count and descriptor count
    int32_t interval = 0, start_frame = 0;
    uint32_t xfer_flags = 0, ndesc = 0;
};

std::unique_ptr<PcapWriter> PcapWriter::open(const std::string& path, std::string& err) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        err = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::vector<uint8_t> h;
    put(h, 0xa1b2c3d4, 4);  // microsecond timestamps
    put(h, 2, 2);
    put(h, 4, 2);
    put(h, 0, 4);
    put(h, 0, 4);
    // The snapshot limit leaves room for the 64-byte header on top of 65535 bytes of data.
    put(h, 65535 + 64, 4);
    put(h, 220, 4);
    std::fwrite(h.data(), 1, h.size(), f);
    return std::unique_ptr<PcapWriter>(new PcapWriter(f));
}

PcapWriter::~PcapWriter() { std::fclose(f_); }

// t is in clock cycles and is cut down to whole microseconds; 2,500,000 of them become sec 2 and
// usec 500,000.
void PcapWriter::record(Header& h, const std::vector<uint8_t>& tail, uint64_t t) {
    const uint64_t us = t / (Clock::kCpuHz / 1'000'000);
    const uint64_t sec = us / 1'000'000, usec = us % 1'000'000;
    std::vector<uint8_t> b;
    put(b, sec, 4);
    put(b, usec, 4);
    const size_t len = 64 + tail.size();
    put(b, len, 4);
    put(b, len, 4);
    // The fields from here to ndesc must add up to the 64 bytes counted in len, since a reader
    // finds the next record by that length.
    put(b, h.id, 8);
    b.push_back(static_cast<uint8_t>(h.type));
    b.push_back(h.xfer_type);
    b.push_back(h.epnum);
    b.push_back(h.devnum);
    put(b, h.busnum, 2);
    b.push_back(static_cast<uint8_t>(h.flag_setup));
    b.push_back(static_cast<uint8_t>(h.flag_data));
    put(b, sec, 8);
    put(b, usec, 4);
    put(b, static_cast<uint32_t>(h.status), 4);
    put(b, h.length, 4);
    put(b, h.len_cap, 4);
    b.insert(b.end(), h.setup, h.setup + 8);
    put(b, static_cast<uint32_t>(h.interval), 4);
    put(b, static_cast<uint32_t>(h.start_frame), 4);
    put(b, h.xfer_flags, 4);
    put(b, h.ndesc, 4);
    b.insert(b.end(), tail.begin(), tail.end());
    std::fwrite(b.data(), 1, b.size(), f_);
    // Flushed per record, so the file can be read up to the last transfer while the emulator is
    // still running.
    std::fflush(f_);
    ++records_;
}

// An IN request with wLength 64 answered by 18 bytes gives a submission with length 64, no data
// and '<', then a completion with length and len_cap 18 and flag_data 0.
void PcapWriter::control(unsigned bus, uint8_t addr, const uint8_t* setup, const std::vector<uint8_t>& data,
                         int status, uint64_t t_submit, uint64_t t_done) {
    const bool in = setup[0] & 0x80;
    const uint16_t wlength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    Header s;
    s.id = next_id_++;
    s.type = 'S';
    s.xfer_type = kControl;
    s.epnum = in ? 0x80 : 0x00;
    s.devnum = addr;
    s.busnum = static_cast<uint16_t>(bus);
    s.flag_setup = 0;
    s.status = kInProgress;
    s.length = wlength;
    std::memcpy(s.setup, setup, 8);
    std::vector<uint8_t> out;
    if (!in && !data.empty()) out = data;
    s.len_cap = static_cast<uint32_t>(out.size());
    s.flag_data = out.empty() ? (in ? '<' : '>') : 0;
    if (!in) s.length = static_cast<uint32_t>(data.size());
    record(s, out, t_submit);

    Header c = s;
    c.type = 'C';
    c.flag_setup = '-';
    std::memset(c.setup, 0, 8);
    c.status = status;
    c.length = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> back;
    if (in) back = data;
    c.len_cap = static_cast<uint32_t>(back.size());
    c.flag_data = back.empty() ? (in ? '<' : '>') : 0;
    record(c, back, t_done);
}

// flag_setup keeps its default here, as there is no SETUP packet. A bulk IN that asks for 512
// bytes and gets 13 shows length 512, then 13.
void PcapWriter::transfer(Type type, unsigned bus, uint8_t addr, uint8_t ep, uint32_t requested,
                          const std::vector<uint8_t>& data, int status, uint64_t t_submit, uint64_t t_done) {
    const bool in = ep & 0x80;
    Header s;
    s.id = next_id_++;
    s.type = 'S';
    s.xfer_type = type;
    s.epnum = ep;
    s.devnum = addr;
    s.busnum = static_cast<uint16_t>(bus);
    s.status = kInProgress;
    s.length = requested;
    std::vector<uint8_t> out;
    if (!in) out = data;
    s.len_cap = static_cast<uint32_t>(out.size());
    s.flag_data = out.empty() ? (in ? '<' : '>') : 0;
    if (type == kInterrupt) s.interval = 1;
    record(s, out, t_submit);

    Header c = s;
    c.type = 'C';
    c.status = status;
    c.length = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> back;
    if (in) back = data;
    c.len_cap = static_cast<uint32_t>(back.size());
    c.flag_data = back.empty() ? (in ? '<' : '>') : 0;
    record(c, back, t_done);
}

// packets needs one entry per element of requested: the completion takes its descriptor count from
// the submission's ndesc, while its tail is built from packets.
void PcapWriter::iso(unsigned bus, uint8_t addr, uint8_t ep, uint16_t start_frame,
                     const std::vector<uint32_t>& requested, const std::vector<IsoPacket>& packets,
                     const std::vector<uint8_t>& data, uint64_t t_submit, uint64_t t_done) {
    const bool in = ep & 0x80;
    auto descs = [](const std::vector<IsoPacket>& p) {
        std::vector<uint8_t> d;
        for (const IsoPacket& k : p) {
            put(d, static_cast<uint32_t>(k.status), 4);
            put(d, k.offset, 4);
            put(d, k.length, 4);
            put(d, 0, 4);
        }
        return d;
    };
    // An isochronous transfer has no SETUP packet, so those 8 bytes carry the error count and then
    // the descriptor count, both little-endian.
    auto counts = [](Header& h, uint32_t errors, uint32_t n) {
        for (int i = 0; i < 4; ++i) {
            h.setup[i] = static_cast<uint8_t>(errors >> (8 * i));
            h.setup[4 + i] = static_cast<uint8_t>(n >> (8 * i));
        }
    };
    std::vector<IsoPacket> sub;
    uint32_t off = 0, total = 0;
    // The packet buffers lie back to back: sizes 192 and 192 give offsets 0 and 192 and a total of
    // 384.
    for (uint32_t r : requested) {
        sub.push_back({kInProgress, off, r});
        off += r;
        total += r;
    }
    Header s;
    s.id = next_id_++;
    s.type = 'S';
    s.xfer_type = kIso;
    s.epnum = ep;
    s.devnum = addr;
    s.busnum = static_cast<uint16_t>(bus);
    s.status = kInProgress;
    s.length = total;
    s.interval = 1;
    s.start_frame = start_frame;
    s.ndesc = static_cast<uint32_t>(sub.size());
    counts(s, 0, s.ndesc);
    std::vector<uint8_t> tail = descs(sub);
    if (!in) tail.insert(tail.end(), data.begin(), data.end());
    s.len_cap = static_cast<uint32_t>(in ? 0 : data.size());
    s.flag_data = in ? '<' : 0;
    record(s, tail, t_submit);

    Header c = s;
    c.type = 'C';
    // The record's own status stays 0 even when packets failed; failures show in the error count
    // and in the packets' descriptors.
    c.status = 0;
    uint32_t errors = 0, actual = 0;
    for (const IsoPacket& p : packets) {
        errors += p.status != 0;
        actual += p.length;
    }
    counts(c, errors, c.ndesc);
    c.length = in ? actual : total;
    tail = descs(packets);
    if (in) tail.insert(tail.end(), data.begin(), data.end());
    c.len_cap = static_cast<uint32_t>(in ? data.size() : 0);
    c.flag_data = in ? 0 : '>';
    record(c, tail, t_done);
}

}  // namespace emu::usb
