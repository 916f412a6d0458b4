// A lower driver for the synchronous PPP engine on the host: a record that
// embeds the engine's state first, as a real driver does, registered with
// the interface layer; frames go in through sppp_input and come out
// through sppp_dequeue into a list the test reads.  Time is virtual:
// advance() moves time_uptime and fires the callouts (restart timers,
// keepalives) in the calling thread.  IPv4 and IPv6 payloads land on
// packet queues of the harness, which the test drains.
//
// Use one harness per test (the host's threads and clock are per test);
// a second one inside it is a second interface on the same host.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "net/if_spppvar.h"

struct pktqueue;

namespace sppp_test {

using bytes = std::vector<uint8_t>;

// One frame as the engine hands it to the lower driver, split by mode:
// PPP and Cisco frames have address and control, no-framing ones do not.
struct frame {
    uint8_t addr = 0;
    uint8_t ctrl = 0;
    uint16_t proto = 0;
    bytes payload;  // after the protocol
    bytes raw;      // the whole frame
};

// A control packet inside a frame's payload (LCP, IPCP, IPv6CP, PAP, CHAP).
struct cpacket {
    uint8_t code = 0;
    uint8_t id = 0;
    uint16_t len = 0;  // the length field
    bytes data;        // after the 4-byte header, up to the length field
};
cpacket parse_cp(const frame& f);

// Control packet bytes: code, identifier, length = 4 + data, data.
bytes cp_bytes(uint8_t code, uint8_t id, const bytes& data);
// An option list entry: type, length = 2 + value, value.
bytes opt(uint8_t type, const bytes& value);
bytes be16(uint16_t v);
bytes be32(uint32_t v);
bytes operator+(bytes a, const bytes& b);

// The embedding record of the lower driver.
struct lower {
    struct sppp sp;  // first, as the engine requires
    int if_starts = 0;
    int link_starts = 0;    // pp_tls calls
    int link_finishes = 0;  // pp_tlf calls
    int connected = 0;      // pp_con calls
    std::vector<int> phase_changes;
};

class harness {
public:
    // flags: the mode flags set before sppp_attach (PP_NOFRAMING as under
    // PPPoE, 0 for framed PPP, PP_CISCO); the interface is marked up.
    explicit harness(uint32_t flags = 0, int mtu = 1500, const char* name = "sppptest");
    ~harness();
    harness(const harness&) = delete;
    harness& operator=(const harness&) = delete;

    struct sppp* sp() { return &rec_->sp; }
    struct ifnet* ifp() { return &rec_->sp.pp_if; }
    lower& rec() { return *rec_; }

    // A raw frame to sppp_input.
    void input_raw(const bytes& raw);
    // A frame of proto in the interface's mode (header added).
    void input(uint16_t proto, const bytes& payload);
    // Header bytes for proto in this mode (PPP or Cisco by pp_flags).
    bytes header(uint16_t proto) const;

    // Every frame sppp_dequeue hands out now, in order.
    std::vector<frame> drain();
    // Frames drained and not yet taken by the test, then cleared.
    std::vector<frame> take();
    // Control packets of proto among the drained frames, taken.
    std::vector<cpacket> take_cp(uint16_t proto);

    // Virtual time: ticks fire due callouts; seconds also move time_uptime.
    void advance_ticks(int ticks);
    void advance_secs(int secs);

    // IPv4 / IPv6 packets queued for the protocols since the last call.
    std::vector<bytes> ip4();
    std::vector<bytes> ip6();

    // What the kernel printed since the last call: printf (the host
    // library's, on stdout) and then the console (log and addlog).
    std::string printed();

    // Carrier: the engine's up and down hooks.
    void carrier_up() { rec_->sp.pp_up(&rec_->sp); }
    void carrier_down() { rec_->sp.pp_down(&rec_->sp); }

private:
    lower* rec_;
    std::vector<frame> pending_;
    unsigned mbufs_at_start_ = 0;
    bool outer_ = false;
    struct pktqueue* q4_ = nullptr;
    struct pktqueue* q6_ = nullptr;
};

// An mbuf chain with packet header holding b, split into chunks of at
// most `chunk` bytes (0: one buffer).
struct mbuf* mbuf_of(const bytes& b, int chunk = 0);
bytes bytes_of(const struct mbuf* m);

}  // namespace sppp_test
