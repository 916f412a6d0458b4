// The aic7xxx core's and glue's routines that initialisation and
// negotiation call, until those parts are built.  With these an adapter
// finds no SCB memory and ahc_init fails with "No SCB space found".

#include "dev/ic/aic7xxxvar.h"

// stand-in: aic7xxx core (SCB pool, queues, searches, diagnostics)
__attribute__((weak)) int ahc_probe_scbs(struct ahc_adapter_state*) { return 0; }
__attribute__((weak)) void ahc_build_free_scb_list(struct ahc_adapter_state*) {}
__attribute__((weak)) void ahc_add_curscb_to_free_list(struct ahc_adapter_state*) {}
__attribute__((weak)) int ahc_createdmamem(bus_dma_tag_t, int, int, bus_dmamap_t*, void**, bus_addr_t*,
                                           bus_dma_segment_t*, int*, const char*, const char*) {
    return -1;
}
__attribute__((weak)) void ahc_freedmamem(bus_dma_tag_t, int, bus_dmamap_t, void*, bus_dma_segment_t*, int) {}
__attribute__((weak)) int ahc_alloc_scbs(struct ahc_adapter_state*) { return 0; }
__attribute__((weak)) struct ahc_scb* ahc_get_scb(struct ahc_adapter_state*) { return nullptr; }
__attribute__((weak)) struct ahc_scb* ahc_lookup_scb(struct ahc_adapter_state* ahc, unsigned tag) {
    return tag < 256 && ahc->scb_data != nullptr ? ahc->scb_data->scbindex[tag] : nullptr;
}
__attribute__((weak)) void ahc_sync_scb(struct ahc_adapter_state*, struct ahc_scb*, int) {}
__attribute__((weak)) void ahc_sync_qoutfifo(struct ahc_adapter_state*, int) {}
// The busy-target table without the per-LUN form.
__attribute__((weak)) void ahc_busy_tcl(struct ahc_adapter_state* ahc, unsigned tcl, unsigned scbid) {
    ahc_outb(ahc, BUSY_TARGETS + TCL_TARGET_OFFSET(tcl), (uint8_t)scbid);
}
__attribute__((weak)) void ahc_unbusy_tcl(struct ahc_adapter_state* ahc, unsigned tcl) {
    ahc_outb(ahc, BUSY_TARGETS + TCL_TARGET_OFFSET(tcl), SCB_LIST_NULL);
}
__attribute__((weak)) int ahc_search_qinfifo(struct ahc_adapter_state*, int, char, int, unsigned, role_t, int,
                                             ahc_search_action) {
    return 0;
}
__attribute__((weak)) char ahc_scb_channel(struct ahc_adapter_state* ahc, const struct ahc_scb* scb) {
    return SCSIID_CHANNEL((ahc->features & AHC_TWIN) != 0, scb->hscb->scsiid);
}
__attribute__((weak)) int ahc_scb_target(struct ahc_adapter_state* ahc, const struct ahc_scb* scb) {
    return SCSIID_TARGET((ahc->features & AHC_TWIN) != 0, scb->hscb->scsiid);
}
__attribute__((weak)) void ahc_dump_card_state(struct ahc_adapter_state*) {}

// stand-in: aic7xxx glue (midlayer events)
__attribute__((weak)) void ahc_send_async(struct ahc_adapter_state*, char, unsigned, unsigned, int) {}
