/*
 * Presents a USB-MIDI device and translates between raw MIDI bytes and 4-byte event packets.
 * MidiOptions drives everything: midi_quirk_layout can fill it from a vendor and product id,
 * descriptors turns it into a configuration, and the endpoint handlers use the same layout to
 * interpret addresses and cables. Input goes from queue_input through midi_pack into in_, which
 * endpoint_in drains; endpoint_out picks a jack for each packet and appends its bytes to out_ and
 * the sink. The endpoint addresses in the descriptors and those tested in the handlers must
 * therefore change together.
 */
#include "dev/usb/usb_midi.h"

namespace emu::usb {

namespace {

constexpr uint8_t kCsInterface = 0x24, kCsEndpoint = 0x25;
constexpr uint8_t kMidiInJack = 2, kMidiOutJack = 3, kEmbedded = 1, kExternal = 2;

void put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Bytes a packet carries by code index number (0 and 1: reserved, none).
constexpr uint8_t kCinLength[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

// A row's outs and ins are jack counts; the matching layout still has one bulk endpoint in each
// direction.
struct FixedRow {
    uint16_t pid;
    uint8_t iface, outs, ins;
};
// Vendor 0x0582's interfaces with plain endpoints at a fixed number.
constexpr FixedRow kRoland[] = {
    {0x0009, 2, 1, 1}, {0x0003, 2, 6, 6}, {0x0016, 2, 4, 4}, {0x0014, 0, 9, 9}, {0x0000, 2, 3, 3},
    {0x0002, 2, 4, 4}, {0x0004, 2, 2, 2}, {0x0005, 2, 2, 2}, {0x0007, 2, 5, 5}, {0x0008, 2, 1, 1},
    {0x000b, 2, 5, 5}, {0x000c, 2, 3, 3}, {0x0012, 0, 1, 1}, {0x0023, 0, 6, 6}, {0x0027, 0, 2, 3},
    {0x0029, 0, 4, 4}, {0x002b, 3, 2, 2}, {0x0044, 3, 2, 2}, {0x007d, 2, 2, 2}, {0x008d, 2, 2, 2},
    {0x006d, 0, 1, 1}, {0x0034, 0, 3, 3}, {0x009a, 0, 3, 3}, {0x0074, 2, 1, 1}, {0x00a3, 2, 1, 1},
    {0x00c2, 2, 1, 1}, {0x012a, 0, 1, 1},
};

// Builds the nine-byte audio-class form of an endpoint descriptor; the three closing zeros are the
// interval, refresh and synch-address fields.
std::vector<uint8_t> ep_desc(uint8_t addr, uint8_t type, uint16_t mps) {
    std::vector<uint8_t> e = {9, kDescEndpoint, addr, type};
    put16(e, mps);
    e.insert(e.end(), {0, 0, 0});
    return e;
}

// The streaming interface's jacks and endpoints, class-compliant.
void compliant_interface(const MidiOptions& o, std::vector<uint8_t>& c) {
    // Jacks are collected apart from the configuration because the class header that precedes them
    // has to state their total size.
    std::vector<uint8_t> jacks;
    // Ids start at 1 and go in pairs, an embedded jack and an external one wired to each other.
    // One jack each way gives 1 (embedded) and 2 (external) for output, then 3 (external) and 4
    // (embedded) for input. The byte-wide counter has room for 127 pairs.
    uint8_t id = 1;
    std::vector<std::vector<uint8_t>> out_ids(o.eps), in_ids(o.eps);
    for (unsigned e = 0; e < o.eps; e++) {
        for (unsigned j = 0; j < o.out_jacks; j++, id += 2) {
            const uint8_t ext = static_cast<uint8_t>(id + 1);
            jacks.insert(jacks.end(), {6, kCsInterface, kMidiInJack, kEmbedded, id, 0});
            jacks.insert(jacks.end(), {9, kCsInterface, kMidiOutJack, kExternal, ext, 1, id, 1, 0});
            // Only embedded ids are kept, since the endpoint descriptors below list the embedded
            // jacks they carry.
            out_ids[e].push_back(id);
        }
        for (unsigned j = 0; j < o.in_jacks; j++, id += 2) {
            const uint8_t emb = static_cast<uint8_t>(id + 1);
            jacks.insert(jacks.end(), {6, kCsInterface, kMidiInJack, kExternal, id, 0});
            jacks.insert(jacks.end(), {9, kCsInterface, kMidiOutJack, kEmbedded, emb, 1, id, 1, 0});
            in_ids[e].push_back(emb);
        }
    }
    c.insert(c.end(), {9, kDescInterface, o.iface_number, 0, static_cast<uint8_t>(2 * o.eps), 1, 3, 0, 0});
    c.insert(c.end(), {7, kCsInterface, 1, 0x00, 0x01});
    // The total covers this header and the jacks but not the endpoints: with one jack each way it
    // is 7 + 2 * 15 = 37.
    put16(c, 7 + jacks.size());
    c.insert(c.end(), jacks.begin(), jacks.end());
    for (int dir = 0; dir < 2; dir++)
        for (unsigned e = 0; e < o.eps; e++) {
            const std::vector<uint8_t>& ids = dir == 0 ? out_ids[e] : in_ids[e];
            // OUT endpoints run from 0x01 and IN endpoints from 0x81; endpoint_out gets its index
            // back by subtracting 1 from the endpoint number.
            const std::vector<uint8_t> ed = ep_desc(static_cast<uint8_t>((dir ? 0x81 : 0x01) + e), kBulk, o.mps);
            c.insert(c.end(), ed.begin(), ed.end());
            c.insert(c.end(), {static_cast<uint8_t>(4 + ids.size()), kCsEndpoint, 1, static_cast<uint8_t>(ids.size())});
            c.insert(c.end(), ids.begin(), ids.end());
        }
}

}  // namespace

// Sets the layout, interface number and jack and endpoint counts on a match and leaves the other
// options alone; with no match nothing in o changes.
bool midi_quirk_layout(uint16_t vid, uint16_t pid, MidiOptions& o) {
    if (vid == 0x0582) {
        for (const FixedRow& r : kRoland)
            if (r.pid == pid) {
                o.layout = MidiOptions::Layout::Fixed;
                o.iface_number = r.iface;
                o.out_jacks = r.outs;
                o.in_jacks = r.ins;
                o.eps = 1;
                return true;
            }
    }
    if (vid == 0x0499 && pid == 0x1000) {
        o.layout = MidiOptions::Layout::Fixed;
        o.iface_number = 0;
        o.out_jacks = 16;
        o.in_jacks = 8;
        o.eps = 1;
        return true;
    }
    if (vid == 0x0763 && pid == 0x1041) {
        o.layout = MidiOptions::Layout::Garbled;
        o.garble = true;
        o.iface_number = 0;
        o.out_jacks = 2;
        o.in_jacks = 2;
        o.eps = 2;
        return true;
    }
    return false;
}

// Parser state lives for one call: running status does not carry into the next, and a message or
// exclusive chunk still incomplete at the end of raw yields no packet. For example 90 3C 40 3E 40
// on cable 0 gives 09 90 3C 40 and 09 90 3E 40.
std::vector<std::array<uint8_t, 4>> midi_pack(const std::vector<uint8_t>& raw, uint8_t cable) {
    std::vector<std::array<uint8_t, 4>> out;
    const uint8_t cn = static_cast<uint8_t>(cable << 4);
    auto emit = [&](uint8_t cin, const std::vector<uint8_t>& b) {
        std::array<uint8_t, 4> p{static_cast<uint8_t>(cn | cin), 0, 0, 0};
        for (size_t i = 0; i < b.size() && i < 3; i++) p[i + 1] = b[i];
        out.push_back(p);
    };
    std::vector<uint8_t> msg, sysex;
    uint8_t running = 0;
    size_t need = 0;
    bool in_sysex = false;
    for (const uint8_t b : raw) {
        // Real-time bytes may fall inside any message, so they are sent before any parser state is
        // touched and the interrupted message goes on afterwards.
        if (b >= 0xF8) {
            emit(0xF, {b});
            continue;
        }
        // Full chunks are flushed at three bytes, so at most two are waiting here and the code
        // stays within 5 to 7. An F7 outside an exclusive message falls through and goes out as a
        // single-byte system message.
        if (b == 0xF7 && in_sysex) {
            sysex.push_back(b);
            emit(static_cast<uint8_t>(4 + sysex.size()), sysex);  // 1, 2, 3 bytes: CIN 5, 6, 7
            sysex.clear();
            in_sysex = false;
            continue;
        }
        // Any other status byte abandons what was pending: an incomplete message vanishes, and an
        // unterminated exclusive loses its unsent bytes, though chunks already emitted stay in the
        // output.
        if (b >= 0x80) {
            in_sysex = false;
            sysex.clear();
            msg.clear();
            if (b == 0xF0) {
                in_sysex = true;
                sysex.push_back(b);
                running = 0;
            } else if (b >= 0xF0) {
                // System common messages cancel running status, so data bytes after them are
                // strays until a new channel status arrives.
                running = 0;
                need = b == 0xF2 ? 3 : (b == 0xF1 || b == 0xF3) ? 2 : 1;
                if (need == 1)
                    emit(0x5, {b});
                else
                    msg.push_back(b);
            } else {
                running = b;
                // Program change (Cx) and channel pressure (Dx) take one data byte, the other
                // channel messages two.
                need = (b & 0xF0) == 0xC0 || (b & 0xF0) == 0xD0 ? 2 : 3;
                msg.push_back(b);
            }
            continue;
        }
        if (in_sysex) {
            sysex.push_back(b);
            if (sysex.size() == 3) {
                emit(0x4, sysex);
                sysex.clear();
            }
            continue;
        }
        // Running status puts the last channel status back in front. need still fits it, because
        // every status byte that sets need to another length also replaces or clears running.
        if (msg.empty() && running != 0) msg.push_back(running);
        if (msg.empty()) {
            emit(0xF, {b});  // a data byte with no status
            continue;
        }
        msg.push_back(b);
        if (msg.size() == need) {
            // For system common messages the code equals the length, 2 or 3; for channel messages
            // it is the status high nibble, so 90 gives 9.
            emit(msg[0] >= 0xF0 ? static_cast<uint8_t>(need) : static_cast<uint8_t>(msg[0] >> 4), msg);
            msg.clear();
        }
    }
    return out;
}

Descriptors MidiFunction::descriptors(const MidiOptions& o) {
    Descriptors d;
    d.set_device(0, 8, o.vid, o.pid, o.bcd, "Sorvik", "MIDI function");
    // The total length and interface count are zero here and filled in at the end, once everything
    // has been appended.
    std::vector<uint8_t> c = {9, kDescConfig, 0, 0, 0, 1, 0, 0x80, 50};
    uint8_t nifaces = 0;
    if (o.layout == MidiOptions::Layout::Compliant) {
        // The audio-control interface the streaming interface belongs to.
        c.insert(c.end(), {9, kDescInterface, 0, 0, 0, 1, 1, 0, 0});
        // Ties the audio-control interface to its single streaming interface by number, so
        // iface_number has to match the interface compliant_interface writes.
        c.insert(c.end(), {9, kCsInterface, 1, 0x00, 0x01, 9, 0, 1, o.iface_number});
        nifaces = 1;
        compliant_interface(o, c);
        nifaces++;
    } else {
        // Vendor interfaces without endpoints up to the streaming one.
        for (uint8_t i = 0; i < o.iface_number; i++, nifaces++)
            c.insert(c.end(), {9, kDescInterface, i, 0, 0, 0xff, 0, 0, 0});
        const bool g = o.layout == MidiOptions::Layout::Garbled;
        c.insert(c.end(), {9, kDescInterface, o.iface_number, 0, static_cast<uint8_t>(g ? 5 : 2), 0xff, 0, 0, 0});
        nifaces++;
        // Order matters as well as address, since the garbled layout is described by endpoint
        // index. The handlers take IN data from 0x81 here and OUT data from 0x02 and 0x04; the
        // interrupt endpoints only get a NAK.
        const std::vector<std::vector<uint8_t>> eps =
            g ? std::vector<std::vector<uint8_t>>{ep_desc(0x81, kBulk, o.mps), ep_desc(0x83, kInterrupt, 16),
                                                   ep_desc(0x02, kBulk, o.mps), ep_desc(0x85, kInterrupt, 16),
                                                   ep_desc(0x04, kBulk, o.mps)}
              : std::vector<std::vector<uint8_t>>{ep_desc(0x01, kBulk, o.mps), ep_desc(0x82, kBulk, o.mps)};
        for (const auto& e : eps) c.insert(c.end(), e.begin(), e.end());
    }
    // The size is stored low byte first; the default options give 101 bytes, so 0x65 and 0x00.
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    c[4] = nifaces;
    d.configs.push_back(std::move(c));
    return d;
}

// out_ gets one stream per jack over all OUT endpoints and is not resized later; endpoint_out uses
// its size as the jack limit.
MidiFunction::MidiFunction(Clock& clock, const MidiOptions& o, const DeviceFaults& f)
    : Device(clock, descriptors(o), f), opts_(o), out_(o.out_jacks * o.eps) {}

void MidiFunction::queue_input(const std::vector<uint8_t>& raw) {
    for (const auto& p : midi_pack(raw, 0)) {
        if (!opts_.garble) {
            in_.push_back(p);
            continue;
        }
        // The garbled form moves the MIDI bytes to the front and puts a byte count where the code
        // was, so 09 90 3C 40 becomes 90 3C 40 03.
        const uint8_t n = kCinLength[p[0] & 0xf];
        in_.push_back({p[1], p[2], p[3], static_cast<uint8_t>((p[0] & 0xf0) | n)});
    }
}

// Sends whole event packets only, as many as fit both the caller's room and the endpoint's packet
// size: 16 for 64 bytes. The rest stay queued in order for the next read, and an empty queue gives
// a NAK.
Reply MidiFunction::endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) {
    const uint8_t first_in = opts_.layout == MidiOptions::Layout::Fixed ? 0x82 : 0x81;
    if (ep.address != first_in || ep.type != kBulk || in_.empty()) return Reply::Nak;
    len = 0;
    while (!in_.empty() && len + 4 <= room && len + 4 <= ep.mps) {
        std::copy(in_.front().begin(), in_.front().end(), buf + len);
        len += 4;
        in_.pop_front();
    }
    return Reply::Ack;
}

Reply MidiFunction::endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) {
    // Which OUT endpoint this is, in the order the jacks are numbered.
    unsigned epi = 0;
    if (opts_.layout == MidiOptions::Layout::Compliant) epi = (ep.address & 0xf) - 1;
    if (opts_.layout == MidiOptions::Layout::Garbled) epi = ep.address == 0x04;
    // Steps by whole packets, so one to three trailing bytes are ignored: a length of 10 yields
    // two packets.
    for (size_t off = 0; off + 4 <= len; off += 4) {
        const std::array<uint8_t, 4> p{buf[off], buf[off + 1], buf[off + 2], buf[off + 3]};
        packets_.push_back(p);
        unsigned cable, n;
        const uint8_t* data;
        if (opts_.garble) {
            cable = p[3] >> 4;
            n = p[3] & 0xf;
            data = &buf[off];
        } else {
            cable = p[0] >> 4;
            n = kCinLength[p[0] & 0xf];
            data = &buf[off + 1];
        }
        unsigned jack;
        if (opts_.layout == MidiOptions::Layout::Garbled) {
            // Cables 0 and 2 are the first endpoint's, 1 and 3 the second's.
            jack = cable;
            // The all-ones value lies beyond any out_ size, so a cable arriving on the wrong
            // endpoint is counted as stray below.
            if ((cable & 1) != epi) jack = ~0u;
        } else if (opts_.cables_per_ep) {
            // Cables restart on each endpoint: with 4 jacks per endpoint, cable 1 on the second is
            // jack 1 * 4 + 1 = 5.
            jack = cable < opts_.out_jacks ? epi * opts_.out_jacks + cable : ~0u;
        } else {
            // Here cables number the jacks across the whole device, so the endpoint plays no part
            // in the choice.
            jack = cable;
        }
        // Only the garbled count nibble can exceed 3, as the code table stops there; the test
        // keeps the copy within the packet's three MIDI bytes. A count of 0 is not stray, it just
        // adds nothing.
        if (jack >= out_.size() || n > 3) {
            stray_++;
            continue;
        }
        out_[jack].insert(out_[jack].end(), data, data + n);
        if (sink_ && n > 0) sink_(jack, data, n);
    }
    return Reply::Ack;
}

}  // namespace emu::usb
