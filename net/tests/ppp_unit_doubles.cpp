// The interface half of a PPP unit for the line discipline's host tests
// (net/tests/ppp_unit_doubles.h).

#include "net/tests/ppp_unit_doubles.h"

#include <string.h>

#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace ppp_unit {

struct ppp_softc unit;
bool alloc_fails;
int allocs, deallocs, restarts;
std::deque<struct mbuf*> outq;
std::vector<received> frames;
std::vector<written> writes;
std::vector<unsigned long> ioctls;

void reset() {
    static bool made;
    // The callout lives inside unit, so it has to be stopped before the memset below wipes it. On
    // the first call it has not been initialised yet, hence the static guard.
    if (made) (void)callout_stop(&unit.sc_timo_ch);
    made = true;
    for (struct mbuf* m : outq) m_freem(m);
    outq.clear();
    if (unit.sc_outm != nullptr) m_freem(unit.sc_outm);
    if (unit.sc_m != nullptr) m_freem(unit.sc_m);
    while (struct mbuf* m = if_dequeue(&unit.sc_inq)) m_freem(m);
    // Every mbuf the unit still holds must be freed before this point, since zeroing drops the
    // only pointers to them.
    memset(static_cast<void*>(&unit), 0, sizeof unit);
    strcpy(unit.sc_if.if_xname, "ppp0");
    unit.sc_if.if_mtu = 1500;
    unit.sc_if.if_output = pppoutput;
    unit.sc_inq.ifq_maxlen = PPP_IFQMAXLEN;
    callout_init(&unit.sc_timo_ch, 0);
    alloc_fails = false;
    allocs = deallocs = restarts = 0;
    frames.clear();
    writes.clear();
    ioctls.clear();
}

// With piece 4, ten bytes become mbufs of 4, 4 and 2, and pktlen is 10. The caller owns the chain.
struct mbuf* chain(const std::string& bytes, int piece) {
    struct mbuf* m0 = m_gethdr(MBUF_WAIT, MT_DATA);
    struct mbuf* m = m0;
    size_t off = 0;
    for (;;) {
        int room = (m->m_flags & M_PKTHDR) != 0 ? MHLEN : MLEN;
        // The first mbuf has less room than the later ones because the packet header takes part of
        // it.
        if (piece == 0 && bytes.size() > static_cast<size_t>(room)) {
            m_clget(m, MBUF_WAIT);
            room = MCLBYTES;
        }
        if (piece != 0 && piece < room) room = piece;
        const size_t n = bytes.size() - off < static_cast<size_t>(room) ? bytes.size() - off : room;
        memcpy(mtod(m, char*), bytes.data() + off, n);
        m->m_len = static_cast<int>(n);
        off += n;
        // Testing after the copy means an empty string still yields one mbuf, of length 0.
        if (off == bytes.size()) break;
        m->m_next = m_get(MBUF_WAIT, MT_DATA);
        m = m->m_next;
    }
    m0->m_pkthdr.pktlen = static_cast<int>(bytes.size());
    return m0;
}

std::string bytes_of(const struct mbuf* m) {
    std::string s;
    for (; m != nullptr; m = m->m_next) s.append(mtod(m, const char*), static_cast<size_t>(m->m_len));
    return s;
}

}  // namespace ppp_unit

using namespace ppp_unit;

extern "C" {

// Each successful call returns the same unit and sets just these three fields; the rest keeps what
// reset or the test left there.
struct ppp_softc* pppalloc(int32_t) {
    if (alloc_fails) return nullptr;
    allocs++;
    unit.sc_mru = PPP_MTU;
    unit.sc_flags = 0;
    unit.sc_relinq = nullptr;
    return &unit;
}

void pppdealloc(struct ppp_softc* sc) {
    deallocs++;
    sc->sc_devp = nullptr;
}

// The caller takes over the mbuf, as reset frees just what is still in outq.
struct mbuf* ppp_dequeue(struct ppp_softc*) {
    if (outq.empty()) return nullptr;
    struct mbuf* m = outq.front();
    outq.pop_front();
    return m;
}

void ppppktin(struct ppp_softc*, struct mbuf* m, int lost) {
    // A pktlen that differs from the sum of the mbuf lengths, say 10 over mbufs of 4 and 4,
    // replaces the frame's bytes with a marker, so a test comparing frames sees the mismatch.
    if ((m->m_flags & M_PKTHDR) == 0 || m->m_pkthdr.pktlen != static_cast<int>(bytes_of(m).size()))
        frames.push_back({"bad packet header", lost != 0});
    else
        frames.push_back({bytes_of(m), lost != 0});
    m_freem(m);
}

void ppp_restart(struct ppp_softc* sc) {
    restarts++;
    sc->sc_flags &= ~SC_TBUSY;
}

int pppioctl(struct ppp_softc* sc, u_long cmd, void* data, int, struct lwp*) {
    // Recorded before the command is examined, so refused ones are listed too.
    ioctls.push_back(cmd);
    if (cmd == PPPIOCSMRU) {
        sc->sc_mru = static_cast<uint16_t>(*static_cast<int*>(data));
        return 0;
    }
    return EPASSTHROUGH;
}

void pppdumpm(struct mbuf*) {}

int pppoutput(struct ifnet*, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
    // The explicit length 4 keeps zero bytes in the header, which a C string copy would stop at.
    writes.push_back({std::string(dst->sa_data, 4), bytes_of(m), dst->sa_family});
    m_freem(m);
    return 0;
}

int pppsioctl(struct ifnet*, u_long, void*) { return EPASSTHROUGH; }

}  // extern "C"
