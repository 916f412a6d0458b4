// Receive clusters for descriptor rings, replaced so that a slot never
// loses the buffer it holds: the fresh cluster is loaded into a spare map
// first, and only a load that worked lets the old buffer go.
#pragma once

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

struct rxbuf_fresh {
    struct mbuf* m;  // the fresh cluster, or nullptr
    int error;       // 0, ENOBUFS (no mbuf or no cluster), or the load's error
};

// A packet-header mbuf with a cluster, loaded for device writes into
// *spare.  On success the maps trade places: *map holds the fresh cluster
// and *spare is the slot's old map, unloaded (the caller owns the old
// mbuf).  On failure nothing changed: the slot's old buffer is still
// loaded in *map, for the caller to hand back to the chip while the frame
// in it is dropped.  A slot that holds nothing passes no spare: the
// cluster is loaded into *map itself.
inline struct rxbuf_fresh rxbuf_replace(bus_dma_tag_t t, bus_dmamap_t* map, bus_dmamap_t* spare) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return {nullptr, ENOBUFS};
    m_clget(m, MBUF_NOWAIT);
    if ((m->m_flags & M_EXT) == 0) {
        m_freem(m);
        return {nullptr, ENOBUFS};
    }
    struct m_ext* ext = m_ext_of(m);
    bus_dmamap_t into = spare != nullptr ? *spare : *map;
    const int error = bus_dmamap_load(t, into, ext->ext_buf, ext->ext_size, nullptr, BUS_DMA_READ | BUS_DMA_NOWAIT);
    if (error != 0) {
        m_freem(m);
        return {nullptr, error};
    }
    if (spare == nullptr) return {m, 0};
    bus_dmamap_t old = *map;
    *map = *spare;
    *spare = old;
    bus_dmamap_unload(t, old);
    return {m, 0};
}
