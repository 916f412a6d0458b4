// A filter instance for the log, authorization and synchronisation tests:
// the real instance life cycle over the modules present, packets built
// byte by byte, "user" memory below 4 GiB (records carry 32-bit user
// addresses), and recorders of what leaves through the filter's peers.
#pragma once

#include <stdint.h>

#include <vector>

#include "netinet/ip_auth.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_log.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_sync.h"

struct ifnet;
struct mbuf;

namespace fw {

using bytes = std::vector<uint8_t>;

// IPv4 or IPv6 packets with a chosen protocol and payload (checksums are
// not filled: nothing here verifies them).
bytes ipv4(uint8_t proto, size_t payload, uint16_t id = 0x1234, uint16_t frag = 0, uint8_t fill = 0xa5);
bytes ipv6(uint8_t proto, size_t payload, uint8_t fill = 0x5a);

// A chain holding `b`, its first buffer `first` bytes long (the rest in
// further buffers).
mbuf* chain(const bytes& b, size_t first = 64);
bytes chain_bytes(const mbuf* m);

// A description of a packet built by ipv4/ipv6 over chain `m` (fields as
// the parser fills them for such packets).
ipf_pktinfo describe(ipf_main_soft* softc, mbuf* m, int out, ifnet* ifp = nullptr);

// Memory that a 32-bit user address slot can name.
void* ualloc(size_t n);
inline uint32_t uaddr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// An object header naming `rec` (in user memory) of `type`.
ipf_obj object(void* rec, uint32_t size, int type);

// Device reads and writes through a kernel-space transfer.
int read_into(int (*rd)(ipf_main_soft*, struct uio*), ipf_main_soft* softc, bytes& out, size_t room);
int log_read(ipf_main_soft* softc, int unit, bytes& out, size_t room);
int sync_read(ipf_main_soft* softc, bytes& out, size_t room);
int sync_write(ipf_main_soft* softc, const bytes& in, size_t* left = nullptr);

// The recorders.
struct injected {
    bytes pkt;
    int out;
    int v;
    int family;
};
extern std::vector<injected> injections;
extern int inject_result;       // what ipf_inject answers (0: the packet was taken)
extern int priv_result;         // what ipf_priv_check answers
extern std::vector<ipf_nat_session*> nat_inserts;  // sessions handed to ipf_nat_insert
extern int nat_insert_result;
extern int nat_setqueues;
extern std::vector<bytes> state_makes;  // records handed to ipf_state_sync_make
extern std::vector<ipf_rule*> state_make_rules;  // and the rules handed with them
// What ipf_state_sync_make hands back: the record it was made from.
struct fake_state {
    uint8_t rec[IPF_SYNC_STATELEN];
    ipf_sync_list* link;
};
extern std::vector<fake_state*> states;
extern int state_setqueues;
extern int state_insert_result;

// The instance, created and enabled for each test and torn down after it.
struct world {
    ipf_main_soft storage;
    ipf_main_soft* softc = nullptr;
    world();
    ~world();
    ipf_log_softc* log() const { return static_cast<ipf_log_softc*>(softc->log_soft); }
    ipf_auth_softc* auth() const { return static_cast<ipf_auth_softc*>(softc->auth_soft); }
    ipf_sync_softc* sync() const { return static_cast<ipf_sync_softc*>(softc->sync_soft); }
};

}  // namespace fw
