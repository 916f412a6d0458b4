// A USB network adapter's softc without a device, for the chips' hooks on
// the host: frames handed up are captured in `delivered`.
#pragma once

#include <cstdint>
#include <vector>

#include "dev/usb/if_uether.h"
#include "lib/libkern/libkern.h"
#include "sys/mbuf.h"

namespace uether_fixture {

inline std::vector<std::vector<uint8_t>> delivered;

inline void capture_input(struct ifnet*, struct mbuf* m) {
    std::vector<uint8_t> f(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, f.data());
    delivered.push_back(f);
    m_freem(m);
}

// Softcs: a union of the chips' softcs, each of which starts with the
// layer's part.  A dying adapter's requests do nothing.
template <class Softcs>
struct adapter {
    struct device dev {};
    Softcs sc{};
    struct ue_softc* ue() { return reinterpret_cast<struct ue_softc*>(&sc); }
    struct ifnet* ifp() { return ue_ifp(ue()); }

    adapter(const struct ue_ops* ops, const char* name, bool dying = false) {
        strlcpy(dev.dv_xname, name, sizeof dev.dv_xname);
        dev.dv_private = &sc;
        ue()->ue_dev = &dev;
        ue()->ue_ops = ops;
        ue()->ue_bufsz = ops->bufsz;
        ue()->ue_rx.owner = ue();
        ue()->ue_tx.owner = ue();
        ue()->ue_dying = dying ? 1 : 0;
        struct ifnet* i = ifp();
        i->if_softc = ue();
        i->if_input = capture_input;
        i->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
        i->if_mtu = ETHERMTU;
        strlcpy(i->if_xname, name, sizeof i->if_xname);
        EXPECT_EQ(ue_newbuf(ue(), &ue()->ue_rx), 0);
    }
    ~adapter() {
        if (ue()->ue_rx.mbuf != nullptr) m_freem(ue()->ue_rx.mbuf);
        if (ue()->ue_tx.mbuf != nullptr) m_freem(ue()->ue_tx.mbuf);
    }
    adapter(const adapter&) = delete;
    adapter& operator=(const adapter&) = delete;
};

}  // namespace uether_fixture
