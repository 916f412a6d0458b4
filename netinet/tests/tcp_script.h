// Segment scripts for board tests of TCP over the test Ethernet cloner:
// etest1 holds 198.51.100.2/24 and the far end, 198.51.100.1, exists only
// in the script.  A script is a list of steps: a segment the far end
// sends, a segment our side must send within a time, silence, or time
// passing with the clock running.  Sequence numbers in steps are relative
// to each side's initial sequence number (ours is learnt from the first
// SYN our side sends); checksums are filled in on what is sent and checked
// on what is received; ARP requests for the far end are answered on the
// way.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ifnet;

namespace tcp_script {

constexpr uint32_t kLocal = 0xc6336402u;  // 198.51.100.2, host order
constexpr uint32_t kPeer = 0xc6336401u;   // 198.51.100.1
// A far end beyond kPeer, which routes 203.0.113.0/24 (see route_remote).
constexpr uint32_t kRemotePeer = 0xcb007101u;  // 203.0.113.1

// A TCP segment as the far end sends it or as our side sent it (large:
// keep them static, not on a kernel stack).
struct segment {
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;  // absolute
    uint8_t flags = 0;
    uint16_t win = 0, urp = 0;
    uint8_t opts[40] = {};
    size_t optlen = 0;
    uint8_t data[1460] = {};
    size_t len = 0;
    uint8_t ttl = 0;
    bool df = false;  // the IPv4 header's don't-fragment bit
    uint32_t far = 0;  // the far end's address (sent from, or to); 0: kPeer
    // The option of that kind (its kind byte) or NULL.
    const uint8_t* option(uint8_t kind) const;
};

// The connection a script drives: ports, and the two initial sequence
// numbers.
struct conn {
    uint16_t local_port = 0;
    uint16_t peer_port = 40000;
    uint32_t peer_iss = 0x10000000u;
    uint32_t peer_addr = kPeer;
    uint32_t our_iss = 0;
    bool our_iss_known = false;
};

// etest1 up with its address and its frames kept, once per boot, and
// what earlier tests left sent dropped; the clock must be running.
bool wire_up();
struct ifnet* wire();
// A route to 203.0.113.0/24 through kPeer, once per boot; false on failure.
bool route_remote();

// Lets clock ticks pass (soft interrupts and callouts run meanwhile).
void pass_ticks(int ticks);

// Sends s from the far end (IPv4 and TCP checksums filled in).
void inject(const segment& s);
// An ICMP error (type, code; nextmtu for fragmentation needed) from the
// far end about seg, a segment our side sent: its IPv4 header, with
// don't-fragment as sent, and first 8 bytes quoted.
void inject_icmp(uint8_t type, uint8_t code, const segment& seg, uint16_t nextmtu = 0);
// The next TCP segment our side sent to the far end within ticks clock
// ticks, into *out; false when none came.  Frames with a bad IPv4 or TCP
// checksum are counted in bad_checksums and skipped.
bool next_sent(segment* out, int ticks);
extern int bad_checksums;
// Drops whatever was sent so far.
void flush();

enum class op : uint8_t {
    send,         // the far end sends
    expect,       // our side sends this within `ticks`
    expect_none,  // our side sends nothing for `ticks`
    wait,         // `ticks` pass
    slow_tick,    // until the slow timer next counts: idle times, kept in
                  // slow ticks, then start on a boundary, whatever ran before
};

constexpr uint16_t kAnyWin = 0xffff;

struct step {
    op what;
    uint8_t flags;
    uint32_t seq;  // relative to the sender's initial sequence number
    uint32_t ack;  // relative to the other side's; only with TH_ACK
    const char* data = nullptr;  // payload, NUL-terminated
    int ticks = 0;               // expect, expect_none, wait
    uint16_t win = kAnyWin;      // send: the window (kAnyWin: 65535); expect: checked unless kAnyWin
    const uint8_t* opts = nullptr;
    uint8_t optlen = 0;
};

// Runs the steps in order, looking only at segments between the
// connection's ports (earlier connections may still send); a mismatch fails the running test and is
// described on the console with its step index.  The segment of the last
// expect step matched is left in *last when given.  Returns the index of
// the first failing step, or -1.
int run(conn& c, const step* steps, int n, segment* last = nullptr);

}  // namespace tcp_script
