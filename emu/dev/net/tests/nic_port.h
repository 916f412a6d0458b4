// A --nic line opened as the board opens it, for tests that build a NIC
// model through its create function rather than by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "board/nic/nic_registry.h"
#include "dev/net/net_backend.h"

namespace emu {

// The line's port on its backend; nullptr with a reason.
inline std::unique_ptr<NetPort> open_nic_port(const std::string& text, NicSpec& s, std::string& err) {
    if (!parse_nic_spec(text, 0, s, err)) return nullptr;
    auto be = open_net_backend(s.net, err);
    if (!be) return nullptr;
    return std::make_unique<NetPort>(s, std::move(be), nullptr);
}

// The model the line names, when it takes every key given; nullptr with a
// reason.
inline const NicModel* nic_model_for(const NicSpec& s, std::string& err) {
    const NicModel* model = find_nic_model(s.model);
    if (!model) {
        err = "no model " + s.model;
        return nullptr;
    }
    if (const std::string* k = nic_unknown_key(*model, s)) {
        err = "unknown key " + *k;
        return nullptr;
    }
    return model;
}

// A clause-22 read clocked through an EtherLink's bank-4 management pins
// (0x08: 0x1 clock, 0x2 data, 0x4 the host drives), with rd(off) and
// wr(off, v) the card's 16-bit registers; -1 when no PHY answers.
template <class Rd, class Wr>
int elink_bank4_mii_read(Rd rd, Wr wr, unsigned phy, unsigned reg) {
    wr(0x0e, 0x0804);
    auto bit = [&](bool one) {
        const uint16_t d = one ? 0x6 : 0x4;
        wr(0x08, d);
        wr(0x08, d | 0x1);
        wr(0x08, d);
    };
    for (int i = 0; i < 32; ++i) bit(true);
    const uint32_t head = 0x6u << 10 | phy << 5 | reg;  // start, read, addresses
    for (int k = 13; k >= 0; --k) bit((head >> k) & 1);
    wr(0x08, 0);
    wr(0x08, 0x1);  // turnaround
    wr(0x08, 0);
    // No PHY drives the turnaround low: the frame is clocked out all the
    // same, so that the next one starts in step.
    const bool absent = rd(0x08) & 0x2;
    uint16_t v = 0;
    for (int k = 0; k < 16; ++k) {
        wr(0x08, 0x1);
        wr(0x08, 0);
        v = static_cast<uint16_t>(v << 1 | ((rd(0x08) >> 1) & 1));
    }
    wr(0x08, 0x1);
    wr(0x08, 0);
    wr(0x0e, 0x0801);
    return absent ? -1 : v;
}

}  // namespace emu
