// Room for a header in front of a packet: in the first buffer when it has
// the space, else in a new one; the packet length grows with it.
#pragma once

#include "sys/mbuf.h"

inline struct mbuf* at_prepend(struct mbuf* m, int len) {
    if (M_LEADINGSPACE(m) >= len) {
        m->m_data -= len;
        m->m_len += len;
    } else {
        m = m_prepend(m, len, MBUF_NOWAIT);
        if (m == nullptr) return nullptr;
    }
    if (m->m_flags & M_PKTHDR) m->m_pkthdr.pktlen += len;
    return m;
}
