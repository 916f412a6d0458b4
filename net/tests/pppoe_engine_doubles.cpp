// Test doubles of the engine calls the PPPoE driver makes
// (net/tests/pppoe_engine_doubles.h), linked with --wrap so that they stand
// in whether or not the real engine is among the kernel's sources.

#include "net/tests/pppoe_engine_doubles.h"

#include <map>
#include <string>

#include "net/if_spppvar.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"

namespace pppoe_test {
namespace {
std::map<struct sppp*, engine_record> records;

void up(struct sppp* sp) { records[sp].ups++; }
void down(struct sppp* sp) { records[sp].downs++; }
}  // namespace

engine_record& engine(struct sppp* sp) {
    engine_record& r = records[sp];
    r.sp = sp;
    return r;
}

void engine_reset() {
    for (auto& [sp, r] : records)
        for (struct mbuf* m : r.to_send) m_freem(m);
    records.clear();
}

}  // namespace pppoe_test

using pppoe_test::engine;

extern "C" {

void __wrap_sppp_attach(struct ifnet* ifp) {
    auto* sp = reinterpret_cast<struct sppp*>(ifp);
    sp->pp_up = pppoe_test::up;
    sp->pp_down = pppoe_test::down;
    sp->pp_phase = SPPP_PHASE_DEAD;
    engine(sp) = pppoe_test::engine_record{};
    engine(sp);
}

void __wrap_sppp_detach(struct ifnet* ifp) {
    auto& r = engine(reinterpret_cast<struct sppp*>(ifp));
    for (struct mbuf* m : r.to_send) m_freem(m);
    r.to_send.clear();
}

void __wrap_sppp_input(struct ifnet* ifp, struct mbuf* m) {
    std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    engine(reinterpret_cast<struct sppp*>(ifp)).input.push_back(b);
    m_freem(m);
}

struct mbuf* __wrap_sppp_dequeue(struct ifnet* ifp) {
    auto& q = engine(reinterpret_cast<struct sppp*>(ifp)).to_send;
    if (q.empty()) return nullptr;
    struct mbuf* m = q.front();
    q.erase(q.begin());
    return m;
}

int __wrap_sppp_isempty(struct ifnet* ifp) { return engine(reinterpret_cast<struct sppp*>(ifp)).to_send.empty() ? 1 : 0; }

void __wrap_sppp_flush(struct ifnet* ifp) {
    auto& q = engine(reinterpret_cast<struct sppp*>(ifp)).to_send;
    for (struct mbuf* m : q) m_freem(m);
    q.clear();
}

int __wrap_sppp_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    engine(reinterpret_cast<struct sppp*>(ifp)).ioctls.push_back(cmd);
    if (cmd == SIOCSIFFLAGS) {
        const auto* ifr = static_cast<const struct ifreq*>(data);
        ifp->if_flags = static_cast<short>((ifp->if_flags & IFF_CANTCHANGE) | (ifr->ifr_flags & ~IFF_CANTCHANGE));
    }
    if (cmd == SIOCSIFMTU) ifp->if_mtu = static_cast<const struct ifreq*>(data)->ifr_mtu;
    return 0;
}

}  // extern "C"

// Without the real engine the plain names are these doubles too (the fuzz
// target links no --wrap); the engine's own definitions win once it is
// linked.
extern "C" {
__attribute__((weak)) void sppp_attach(struct ifnet* ifp) { __wrap_sppp_attach(ifp); }
__attribute__((weak)) void sppp_detach(struct ifnet* ifp) { __wrap_sppp_detach(ifp); }
__attribute__((weak)) void sppp_input(struct ifnet* ifp, struct mbuf* m) { __wrap_sppp_input(ifp, m); }
__attribute__((weak)) struct mbuf* sppp_dequeue(struct ifnet* ifp) { return __wrap_sppp_dequeue(ifp); }
__attribute__((weak)) int sppp_isempty(struct ifnet* ifp) { return __wrap_sppp_isempty(ifp); }
__attribute__((weak)) void sppp_flush(struct ifnet* ifp) { __wrap_sppp_flush(ifp); }
__attribute__((weak)) int sppp_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    return __wrap_sppp_ioctl(ifp, cmd, data);
}
}
