// The diskless boot's host fixture: an Ethernet interface of the tests'
// own under the real socket, UDP and IPv4 layers, whose wire is a peer
// the test scripts.  What the kernel sends through the interface reaches
// the peer as an IPv4 datagram (the tick it left, addresses, ports and
// UDP payload); the peer's answers enter IPv4 input a tick later (or
// after a delay), as a driver's received frames would.  Time is the host
// stand-in's virtual clock, so the boot's 30-second schedule and its
// 3-second link waits pass in no real time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct ifnet;

namespace nfsboot_host {

using Bytes = std::vector<uint8_t>;

// Addresses of the test network, host order.
constexpr uint32_t kServer = 0xc6336401;   // 198.51.100.1
constexpr uint32_t kClient = 0xc6336432;   // 198.51.100.50
constexpr uint32_t kRouter = 0xc63364fe;   // 198.51.100.254
constexpr uint32_t kMask = 0xffffff00;
extern const uint8_t kMac[6];
// The interface's name, which root_device carries too.
constexpr const char* kIfName = "bnet0";

struct Datagram {
    int tick = 0;
    uint32_t src = 0, dst = 0;
    uint16_t sport = 0, dport = 0;
    size_t udp_length = 0;  // the UDP header's length field
    Bytes payload;
};

void put32(Bytes& b, size_t off, uint32_t v);
void put16(Bytes& b, size_t off, uint16_t v);
uint32_t get32(const Bytes& b, size_t off);

// The wire's far end.  One per test, on the test's stack.
class Peer {
public:
    Peer();
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Called for every datagram the kernel sends (after it is logged in
    // sent), inside the send: it may only answer().
    std::function<void(const Datagram&)> serve;
    std::vector<Datagram> sent;
    // A datagram to the kernel delay ticks from now.
    void answer(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const Bytes& payload, int delay = 1);

    struct ifnet* ifp() const;
    // The test's thread acts as root meanwhile, as the thread mounting
    // the root does.
    void* root_ = nullptr;
    // What the kernel printed since the peer was made.
    std::string log() const;
    int log_count(const std::string& text) const;
};

// Kernel set-up once per process: sockets, domains, the interface and
// root_device naming it; every test then starts with it down and bare.
void world_up();
// The interface's IPv4 addresses (host order) and whether it is up.
std::vector<uint32_t> addresses();
bool interface_up();

}  // namespace nfsboot_host
