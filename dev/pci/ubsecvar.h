// The uBsec driver's records: the per-request DMA chunk, the packet and key
// queue entries, sessions and the device (dev/pci/ubsec.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/pci/pcivar.h"
#include "dev/pci/ubsec_kmath.h"
#include "dev/pci/ubsecreg.h"
#include "sys/bus.h"
#include "sys/device.h"
#include "sys/mutex.h"

struct cryptop;
struct cryptkop;
struct cryptoinit;
struct mbuf;
struct uio;

#define UBS_MAX_NQUEUE 60     // packet queue entries per chip
#define UBS_MAX_SCATTER 64    // pieces of one buffer: the MCR's and 63 more
#define UBS_MAX_MAPSIZE 0xfff0
#define UBS_MAC_LEN 20
#define UBS_MAC_TRUNC 12      // HMAC-96

// One allocation of chip-visible memory, loaded into its own map.
struct ubsec_dma_alloc {
    uint32_t dma_paddr;
    void* dma_vaddr;
    bus_dmamap_t dma_map;
    bus_dma_segment_t dma_seg;
    bus_size_t dma_size;
    int dma_nseg;
};

// What the chip reads and writes for one packet request.
struct ubsec_dmachunk {
    struct ubsec_mcr d_mcr;
    struct ubsec_mcr_add d_mcradd[UBS_MAX_AGGR - 1];
    struct ubsec_pktbuf d_sbuf[UBS_MAX_SCATTER - 1];
    struct ubsec_pktbuf d_dbuf[UBS_MAX_SCATTER - 1];
    uint8_t d_macbuf[UBS_MAC_LEN];
    uint8_t d_ctx[UBS_PKTCTX_MAX];
};
static_assert(offsetof(struct ubsec_dmachunk, d_mcradd) == 36);
static_assert(offsetof(struct ubsec_dmachunk, d_sbuf) == 548);
static_assert(offsetof(struct ubsec_dmachunk, d_dbuf) == 1304);
static_assert(offsetof(struct ubsec_dmachunk, d_macbuf) == 2060);
static_assert(offsetof(struct ubsec_dmachunk, d_ctx) == 2080);
static_assert(sizeof(struct ubsec_dmachunk) == 2176);

#define UBSEC_QFLAGS_COPYOUTIV 0x1

// A packet queue entry.  Everything before q_dma is cleared when the
// entry is reused; the chunk and the maps stay.
struct ubsec_q {
    struct ubsec_q* q_next;
    int q_nstacked_mcrs;
    struct ubsec_q* q_stacked_mcr[UBS_MAX_AGGR - 1];
    struct cryptop* q_crp;
    struct mbuf* q_src_m;
    struct mbuf* q_dst_m;
    struct uio* q_src_io;
    struct uio* q_dst_io;
    int q_sesn;
    int q_flags;
    bus_dmamap_t q_dst_map;  // q_src_map, q_cached_dst_map or none
    // Kept across reuse.
    struct ubsec_dma_alloc* q_dma;
    bus_dmamap_t q_src_map;
    bus_dmamap_t q_cached_dst_map;
};

// A key request on its way through the chip: one DMA area holds the MCR,
// the exponent's descriptor, the context and the three operands.
struct ubsec_q2 {
    struct ubsec_q2* q_next;
    int q_type;  // UBS_CTXOP_MODEXP
    struct cryptkop* q_krp;
    struct ubsec_dma_alloc q_area;
    unsigned q_modbits;    // significant bits of the modulus
    unsigned q_shiftbits;  // normalised size - modbits
    unsigned q_normbits;   // 512, 768, 1024, 1536 or 2048
};

// Offsets in a key request's DMA area.
#define UBS_KAREA_MCR 0
#define UBS_KAREA_EDESC 36
#define UBS_KAREA_CTX 48
#define UBS_KAREA_BASE (UBS_KAREA_CTX + 264)
#define UBS_KAREA_EXP (UBS_KAREA_BASE + UBS_MODULUS_MAX)
#define UBS_KAREA_RESULT (UBS_KAREA_EXP + UBS_MODULUS_MAX)
#define UBS_KAREA_SIZE (UBS_KAREA_RESULT + UBS_MODULUS_MAX)

struct ubsec_session {
    int ses_used;
    uint32_t ses_key[8];
    uint32_t ses_hminner[5];
    uint32_t ses_hmouter[5];
    uint8_t ses_iv[16];
};

// A singly linked first-in first-out list of entries linked through q_next.
template <class Q>
struct ubsec_fifo {
    Q* first = nullptr;
    Q* last = nullptr;
    bool empty() const { return first == nullptr; }
    void push(Q* q) {
        q->q_next = nullptr;
        if (last != nullptr)
            last->q_next = q;
        else
            first = q;
        last = q;
    }
    Q* pop() {
        Q* q = first;
        if (q != nullptr) {
            first = q->q_next;
            if (first == nullptr) last = nullptr;
            q->q_next = nullptr;
        }
        return q;
    }
};

#define UBSEC_WAKEUP_SYMQ 0x1  // as crypto_unblock's queue bits
#define UBSEC_WAKEUP_ASYMQ 0x2

struct ubsec_softc {
    device_t sc_dev;
    void* sc_ih;
    pci_chipset_tag_t sc_pct;
    kmutex_t sc_mtx;  // spin, at the network interrupt level
    bus_space_tag_t sc_st;
    bus_space_handle_t sc_sh;
    bus_size_t sc_memsize;
    bus_dma_tag_t sc_dmat;
    int sc_flags;     // UBS_FLAGS_*
    int sc_needwakeup;
    uint32_t sc_statmask;
    int32_t sc_cid;
    int sc_maxaggr;
    ubsec_fifo<struct ubsec_q> sc_queue;  // waiting
    int sc_nqueue;
    ubsec_fifo<struct ubsec_q> sc_qchip;  // on the chip
    int sc_nqchip;
    ubsec_fifo<struct ubsec_q> sc_freequeue;
    ubsec_fifo<struct ubsec_q2> sc_queue2;   // key requests waiting
    int sc_nqueue2;
    ubsec_fifo<struct ubsec_q2> sc_qchip2;   // on the chip
    ubsec_fifo<struct ubsec_q2> sc_q2free;   // finished, released at the next key request
    int sc_nsessions;
    struct ubsec_session* sc_sessions;
    struct ubsec_dma_alloc sc_dmaa[UBS_MAX_NQUEUE];
    struct ubsec_q* sc_queuea[UBS_MAX_NQUEUE];
    // Completions found under the lock, reported once it is released, so
    // that a callback may hand the driver its next request.
    struct cryptop* sc_done[UBS_MAX_NQUEUE];
    int sc_ndone;
    ubsec_fifo<struct ubsec_q2> sc_q2done;
};

// Shared by every chip; nothing reads them.
struct ubsec_stats {
    uint64_t hst_ibytes;
    uint64_t hst_obytes;
    uint32_t hst_ipackets;
    uint32_t hst_opackets;
    uint32_t hst_invalid;     // a request without callback or descriptors
    uint32_t hst_badsession;
    uint32_t hst_badflags;    // neither mbuf chain nor uio
    uint32_t hst_nodesc;
    uint32_t hst_badalg;      // algorithm or order
    uint32_t hst_badkey;
    uint32_t hst_queuefull;
    uint32_t hst_dmaerr;
    uint32_t hst_mcrerr;
    uint32_t hst_nodmafree;
    uint32_t hst_lenmismatch;
    uint32_t hst_skipmismatch;
    uint32_t hst_iovmisaligned;
    uint32_t hst_iovnotuniform;
    uint32_t hst_unaligned;
    uint32_t hst_nomap;
    uint32_t hst_noload;
    uint32_t hst_nombuf;
    uint32_t hst_nomcl;
    uint32_t hst_totbatch;    // packets submitted in aggregated MCRs
    uint32_t hst_maxbatch;    // most packets in one MCR
    uint32_t hst_maxqueue;
    uint32_t hst_maxqchip;
    uint32_t hst_mcr1full;
    uint32_t hst_modexp;
};

extern "C" {
extern struct ubsec_stats ubsecstats;
extern int ubsec_maxbatch;
extern int ubsec_maxaggr;
extern struct cfattach ubsec_ca;

int ubsec_probe(device_t parent, struct cfdata* cf, void* aux);
void ubsec_attach(device_t parent, device_t self, void* aux);
int ubsec_detach(device_t self, int flags);
int ubsec_intr(void* arg);
int ubsec_newsession(void* arg, uint32_t* sidp, struct cryptoinit* cri);
int ubsec_freesession(void* arg, uint64_t sid);
int ubsec_process(void* arg, struct cryptop* crp, int hint);
int ubsec_kprocess(void* arg, struct cryptkop* krp, int hint);
}
