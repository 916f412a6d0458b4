// A host's side of a USB device at the level of transactions, for the
// device models' tests: control transfers by their stages and single
// packets on data endpoints.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "dev/usb/usb_device.h"

namespace emu::usb {

using Bytes = std::vector<uint8_t>;

struct Result {
    Reply reply = Reply::Ack;  // of the stage that ended it
    Bytes in;
};

inline std::array<uint8_t, 8> setup(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len) {
    return {type, req, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8), uint8_t(len),
            uint8_t(len >> 8)};
}

// A host's side of the default pipe: SETUP, data packets of mps0 with
// alternating toggles from DATA1, the status stage.
inline Result control(Device& d, const std::array<uint8_t, 8>& s, const Bytes& out = {}, size_t mps0 = 64) {
    Result r;
    uint8_t buf[1024];
    std::copy(s.begin(), s.end(), buf);
    Transaction t;
    t.pid = Pid::Setup;
    t.data = buf;
    t.len = 8;
    if ((r.reply = d.transact(t)) != Reply::Ack) return r;
    const bool in = s[0] & 0x80;
    const size_t len = s[6] | s[7] << 8;
    bool toggle = true;
    for (size_t done = 0, tries = 0; done < len && tries < 100;) {
        t.pid = in ? Pid::In : Pid::Out;
        t.toggle = toggle;
        t.len = std::min(mps0, len - done);
        if (!in) std::copy(out.begin() + done, out.begin() + done + t.len, buf);
        r.reply = d.transact(t);
        if (r.reply == Reply::Nak) {
            ++tries;
            continue;
        }
        if (r.reply != Reply::Ack) return r;
        EXPECT_EQ(t.toggle, toggle) << "data stage toggles";
        if (in) r.in.insert(r.in.end(), buf, buf + t.len);
        done += t.len;
        toggle = !toggle;
        if (in && t.len < mps0) break;
    }
    t.pid = in && len ? Pid::Out : Pid::In;
    t.toggle = true;
    t.len = 0;
    r.reply = d.transact(t);
    return r;
}

inline Reply out_packet(Device& d, uint8_t ep, bool toggle, const Bytes& b) {
    Bytes buf = b;
    Transaction t;
    t.pid = Pid::Out;
    t.ep = ep;
    t.toggle = toggle;
    t.data = buf.data();
    t.len = buf.size();
    return d.transact(t);
}

inline Reply in_packet(Device& d, uint8_t ep, Bytes& got, bool* toggle = nullptr, size_t room = 64) {
    uint8_t buf[1024];
    Transaction t;
    t.pid = Pid::In;
    t.ep = ep;
    t.data = buf;
    t.len = room;
    const Reply r = d.transact(t);
    got.assign(buf, buf + (r == Reply::Ack ? t.len : 0));
    if (toggle) *toggle = t.toggle;
    return r;
}

}  // namespace emu::usb
