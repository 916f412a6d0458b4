// The Am53c974 PCI front end's record: the 53C9x core's state first, then
// the DMA engine's.  Guarded by the core's lock (the glue runs under it).
#pragma once

#include <machine/bus_defs.h>

#include "dev/ic/ncr53c9xvar.h"

struct pcscp_softc {
    struct ncr53c9x_adapter sc_ncr53c9x;  // first: the core's record
    bus_space_tag_t sc_st;
    bus_space_handle_t sc_sh;
    // The registers' virtual window when the tag has one: the core's
    // register traffic goes straight to it instead of through the tag.
    volatile uint8_t* sc_win;
    void* sc_ih;
    bus_dma_tag_t sc_dmat;
    bus_dmamap_t sc_xfermap;
    uint32_t* sc_mdladdr;
    bus_dmamap_t sc_mdldmap;
    bus_dma_segment_t sc_mdlseg;
    int sc_active;
    int sc_datain;
    size_t sc_dmasize;
    uint8_t** sc_dmaaddr;
    size_t* sc_dmalen;
    bool sc_loaded;  // the transfer map holds a buffer
    uint8_t* sc_bounce;     // short outgoing transfers' copy, behind the MDL (null: none)
    uint32_t sc_bounce_pa;  // its bus address
    bool sc_bounced;        // the transfer prepared is in it
};

extern "C" {
extern const struct ncr53c9x_front_ops pcscp_glue;
extern struct cfattach pcscp_ca;
}
