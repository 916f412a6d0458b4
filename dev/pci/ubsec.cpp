// Broadcom uBsec (BCM58xx) crypto accelerators as a hardware driver of the
// crypto framework: DES, 3DES and AES in CBC, alone or with HMAC-MD5-96 or
// HMAC-SHA1-96, and modular exponentiation on the chips with a key unit.
//
// Packet work goes to the chip as master command records (MCRs) written to
// MCR1, key work to MCR2.  Each of the 60 packet queue entries owns one DMA
// chunk holding its MCR, its buffer descriptors, its MAC result and its
// context.  Waiting entries may share one MCR (aggregation, hw.ubsec.maxaggr)
// and submission may wait while the framework announces more requests
// (batching, hw.ubsec.maxbatch).
//
// Locking: one spin mutex per chip at the network interrupt level guards
// the queues, submission and completion.  Completions are gathered under it
// and reported once it is released, so a callback may dispatch again.

#include "dev/pci/ubsecvar.h"

#include <machine/param.h>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "dev/pci/pcireg.h"
#include "kern/kern_module_standin.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "opencrypto/cryptodev.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" {
// One global set of counters and limits, so every unit the driver attaches adds to the same
// statistics and obeys the same two knobs.
struct ubsec_stats ubsecstats;
// Read by ubsec_process: a request announced as having more behind it stays in sc_queue until this
// many wait. At 1 the first entry already meets the limit, so submission is never held back.
int ubsec_maxbatch = 1;
// Upper bound on packets sharing one MCR, applied in ubsec_feed together with the chip's own limit
// and UBS_MAX_AGGR. At 1 the shared path is not taken and entries go out one by one.
int ubsec_maxaggr = 1;
}

namespace {

// One supported chip. ubsec_attach copies flags, statmask and maxaggr into the softc, and from
// then on the code decides by those copies and not by the device id.
struct ubsec_product {
    uint16_t vendor;
    uint16_t product;
    int flags;
    uint32_t statmask;
    int maxaggr;
    const char* name;
};

// Status bits ubsec_intr reacts to, per chip family; what falls outside the mask is ignored there.
// Chips with a key unit get UBS_STAT_MCR2_DONE added by ubsec_attach.
constexpr uint32_t kMask5801 = 0x30000000u, kMask5821 = 0x33000000u, kMask5860 = 0x33c00000u;

// Searched front to back until an entry with a null name, so that last entry must stay last and
// real entries need a name.
constexpr ubsec_product ubsec_products[] = {
    {0x15ab, 0x0000, 0x00, kMask5801, 5, "Bluesteel 5501"},
    {0x15ab, 0x5601, 0x11, kMask5801, 5, "Bluesteel 5601"},
    {0x14e4, 0x5801, 0x00, kMask5801, 5, "Broadcom BCM5801"},
    {0x14e4, 0x5802, 0x11, kMask5801, 5, "Broadcom BCM5802"},
    {0x14e4, 0x5805, 0x11, kMask5801, 5, "Broadcom BCM5805"},
    {0x14e4, 0x5820, 0x1f, kMask5801, 5, "Broadcom BCM5820"},
    {0x14e4, 0x5821, 0x1f, kMask5821, 5, "Broadcom BCM5821"},
    {0x108e, 0x5455, 0x1f, kMask5821, 5, "Sun Crypto Accelerator 1000"},
    {0x108e, 0x5454, 0x1f, kMask5821, 5, "Broadcom BCM5821 (Sun)"},
    {0x14e4, 0x5822, 0x1f, kMask5821, 5, "Broadcom BCM5822"},
    {0x14e4, 0x5823, 0x3f, kMask5821, 5, "Broadcom BCM5823"},
    {0x14e4, 0x5825, 0x3f, kMask5821, 5, "Broadcom BCM5825"},
    {0x14e4, 0x5860, 0xff, kMask5860, 17, "Broadcom BCM5860"},
    {0x14e4, 0x5861, 0xff, kMask5860, 17, "Broadcom BCM5861"},
    {0x14e4, 0x5862, 0xff, kMask5860, 17, "Broadcom BCM5862"},
    {0, 0, 0, 0, 0, nullptr},
};

// Session numbers: the unit in the top four bits, the index below.
constexpr uint32_t ubsec_sid(int unit, uint32_t ses) { return (static_cast<uint32_t>(unit) & 0xf) << 28 | (ses & 0x0fffffff); }
// Drops the unit bits again. Unit 2 with index 5 makes session number 0x20000005, and this gives
// back 5. The result is not yet checked against sc_nsessions; callers do that under the lock.
constexpr uint32_t ubsec_sesn(uint64_t sid) { return static_cast<uint32_t>(sid) & 0x0fffffff; }

// Matches vendor and product together, since the same product number could belong to another
// vendor. ubsec_probe and ubsec_attach both use it, which is why a miss during attach is a panic.
const ubsec_product* ubsec_lookup(const struct pci_attach_info* pa) {
    for (const ubsec_product* up = ubsec_products; up->name != nullptr; up++)
        if (PCI_VENDOR(pa->pai_id) == up->vendor && PCI_PRODUCT(pa->pai_id) == up->product) return up;
    return nullptr;
}

inline uint32_t rd(struct ubsec_softc* sc, bus_size_t off) { return bus_space_read_4(sc->sc_st, sc->sc_sh, off); }
inline void wr(struct ubsec_softc* sc, bus_size_t off, uint32_t v) { bus_space_write_4(sc->sc_st, sc->sc_sh, off, v); }

// The chunk seen by the CPU. It belongs to the entry for the driver's lifetime, so the pointer
// stays good across requests.
inline struct ubsec_dmachunk* chunk_of(struct ubsec_q* q) {
    return static_cast<struct ubsec_dmachunk*>(q->q_dma->dma_vaddr);
}
// The bus address of a field of q's chunk.
inline uint32_t chunk_addr(struct ubsec_q* q, const void* field) {
    // Works because the chunk is a single DMA segment: the offset of a field is the same in
    // virtual and bus space. A field 64 bytes into a chunk at bus address 0x10000 gives 0x10040.
    // The field must lie inside q's own chunk.
    return q->q_dma->dma_paddr +
           static_cast<uint32_t>(static_cast<const uint8_t*>(field) - static_cast<const uint8_t*>(q->q_dma->dma_vaddr));
}

// Syncs the whole area, so MCR, descriptors, context and result change hands together. PRE
// operations go before the register write that shows the area to the chip, POST operations before
// the CPU reads what the chip wrote.
inline void sync_area(struct ubsec_softc* sc, struct ubsec_dma_alloc* d, int ops) {
    bus_dmamap_sync(sc->sc_dmat, d->dma_map, 0, d->dma_map->dm_mapsize, ops);
}

// An MCR read while the chip still has it: the line read in is dropped
// again, so the next look sees the chip's flags and not the cached ones.
inline void handback_mcr(struct ubsec_softc* sc, struct ubsec_dma_alloc* d) {
    bus_dmamap_sync(sc->sc_dmat, d->dma_map, 0, sizeof(struct ubsec_mcr), BUS_DMASYNC_PREREAD);
}

inline uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }

bool is_cipher(int alg) { return alg == CRYPTO_DES_CBC || alg == CRYPTO_3DES_CBC || alg == CRYPTO_AES_CBC; }
bool is_mac(int alg) { return alg == CRYPTO_MD5_HMAC_96 || alg == CRYPTO_SHA1_HMAC_96; }

// Allocates, maps and loads one contiguous area. The steps undo each other in reverse through the
// labels below. Asking for a single segment is what lets dma_paddr plus an offset address any part
// of it.
int ubsec_dma_malloc(struct ubsec_softc* sc, bus_size_t size, struct ubsec_dma_alloc* dma) {
    int error = bus_dmamem_alloc(sc->sc_dmat, size, PAGE_SIZE, 0, &dma->dma_seg, 1, &dma->dma_nseg, BUS_DMA_NOWAIT);
    if (error != 0) return error;
    error = bus_dmamem_map(sc->sc_dmat, &dma->dma_seg, dma->dma_nseg, size, &dma->dma_vaddr, BUS_DMA_NOWAIT);
    if (error != 0) goto fail_free;
    error = bus_dmamap_create(sc->sc_dmat, size, 1, size, 0, BUS_DMA_NOWAIT, &dma->dma_map);
    if (error != 0) goto fail_unmap;
    error = bus_dmamap_load(sc->sc_dmat, dma->dma_map, dma->dma_vaddr, size, nullptr, BUS_DMA_NOWAIT);
    if (error != 0) goto fail_destroy;
    // Bus addresses are kept in 32 bits, the width used for the descriptors and MCR registers.
    dma->dma_paddr = static_cast<uint32_t>(dma->dma_map->dm_segs[0].ds_addr);
    dma->dma_size = size;
    return 0;

fail_destroy:
    bus_dmamap_destroy(sc->sc_dmat, dma->dma_map);
fail_unmap:
    bus_dmamem_unmap(sc->sc_dmat, dma->dma_vaddr, size);
fail_free:
    bus_dmamem_free(sc->sc_dmat, &dma->dma_seg, dma->dma_nseg);
    // A null dma_map marks the area as not allocated, and ubsec_dma_free relies on that to do
    // nothing after a failed allocation.
    dma->dma_map = nullptr;
    dma->dma_vaddr = nullptr;
    return error;
}

void ubsec_dma_free(struct ubsec_softc* sc, struct ubsec_dma_alloc* dma) {
    if (dma->dma_map == nullptr) return;
    // Areas hold keys, hash states or key operands, so they are cleared while still mapped and
    // before the pages go back to the system.
    explicit_memset(dma->dma_vaddr, 0, dma->dma_size);
    bus_dmamap_unload(sc->sc_dmat, dma->dma_map);
    bus_dmamap_destroy(sc->sc_dmat, dma->dma_map);
    bus_dmamem_unmap(sc->sc_dmat, dma->dma_vaddr, dma->dma_size);
    bus_dmamem_free(sc->sc_dmat, &dma->dma_seg, dma->dma_nseg);
    dma->dma_map = nullptr;
    dma->dma_vaddr = nullptr;
}

// Sets the reset bit on top of the current control value and waits 10 microseconds before touching
// the chip again. Both callers follow it with ubsec_init_board, which sets the byte order and
// interrupt enables the driver depends on.
void ubsec_reset_board(struct ubsec_softc* sc) {
    wr(sc, UBS_CTRL, rd(sc, UBS_CTRL) | UBS_CTRL_RESET);
    delay(10);
    if (sc->sc_flags & UBS_FLAGS_MULTIMCR) wr(sc, UBS_INT, UBS_INT_RESET);
}

// Builds the control word from the chip's flags by changing single bits of the value read, so
// unrelated bits keep their state. Called after ubsec_reset_board, in attach and in
// ubsec_totalreset.
void ubsec_init_board(struct ubsec_softc* sc) {
    uint32_t ctrl = rd(sc, UBS_CTRL);
    // A DMA error stops the chip; without its interrupt the requests on
    // the chip would wait for the next submission to notice.
    ctrl |= UBS_CTRL_LITTLE_ENDIAN | UBS_CTRL_MCR1INT | UBS_CTRL_DMAERR;
    if (sc->sc_flags & UBS_FLAGS_KEY)
        ctrl |= UBS_CTRL_MCR2INT;
    else
        ctrl &= ~UBS_CTRL_MCR2INT;
    // With this bit clear the chip normalizes key operands itself. ubsec_kprocess and
    // ubsec_callback2 test the same flag and then copy operands unshifted, so the three places
    // must agree.
    if (sc->sc_flags & UBS_FLAGS_HWNORM) ctrl &= ~UBS_CTRL_SWNORM;
    if (sc->sc_flags & UBS_FLAGS_MULTIMCR) {
        ctrl &= ~UBS_CTRL_MULTIQ_CLEAR;
        ctrl |= UBS_CTRL_BURST;
        if (sc->sc_flags & UBS_FLAGS_RNG4) ctrl |= UBS_CTRL_MCR4INT;
    }
    wr(sc, UBS_CTRL, ctrl);
}

// Reports what the locked section completed and, from the interrupt,
// asks the framework for more work when a request was turned away.  The
// framework blocks the driver only after ERESTART is returned, so the mark
// stays while anything is in flight: a later interrupt repeats the call.
void ubsec_unlock(struct ubsec_softc* sc, bool wake = false) RELEASE(sc->sc_mtx) {
    // Large enough for one locked section: an entry completes at most once before the lock is
    // released, and there are no more than UBS_MAX_NQUEUE entries. The list is copied to the stack
    // because another CPU may fill sc_done as soon as the lock is dropped.
    struct cryptop* done[UBS_MAX_NQUEUE];
    const int ndone = sc->sc_ndone;
    for (int i = 0; i < ndone; i++) done[i] = sc->sc_done[i];
    sc->sc_ndone = 0;
    // Copying the list head and clearing the original moves the finished key requests to this
    // thread, so no other CPU can report them a second time.
    ubsec_fifo<struct ubsec_q2> kdone = sc->sc_q2done;
    sc->sc_q2done = {};
    const int wakeup = wake ? sc->sc_needwakeup : 0;
    if (wake && sc->sc_nqchip == 0 && sc->sc_nqueue == 0 && sc->sc_qchip2.empty()) sc->sc_needwakeup = 0;
    mutex_spin_exit(&sc->sc_mtx);

    // From here on no lock is held: a callback may call ubsec_process again, which takes the same
    // spin mutex and would deadlock otherwise.
    for (int i = 0; i < ndone; i++) crypto_done(done[i]);
    if (!kdone.empty()) {
        ubsec_fifo<struct ubsec_q2> finished;
        while (struct ubsec_q2* q2 = kdone.pop()) {
            crypto_kdone(q2->q_krp);
            // The request belongs to the framework once crypto_kdone has been called, so the entry
            // lets go of it.
            q2->q_krp = nullptr;
            finished.push(q2);
        }
        // Finished key entries are parked on sc_q2free and not freed here, because this can run in
        // interrupt context, where kmem memory may not be freed. ubsec_kprocess or ubsec_detach
        // frees them later.
        mutex_spin_enter(&sc->sc_mtx);
        while (struct ubsec_q2* q2 = finished.pop()) sc->sc_q2free.push(q2);
        mutex_spin_exit(&sc->sc_mtx);
    }
    // Comes after the callbacks and outside the lock, since unblocking may lead straight back into
    // ubsec_process. The entries freed by this round are already on sc_freequeue by then.
    if (wakeup != 0) (void)crypto_unblock(static_cast<uint32_t>(sc->sc_cid), wakeup);
}

// Lock held.
void ubsec_complete(struct ubsec_softc* sc, struct cryptop* crp) REQUIRES(sc->sc_mtx) {
    KASSERT(sc->sc_ndone < UBS_MAX_NQUEUE);
    sc->sc_done[sc->sc_ndone++] = crp;
}

// The maps of an entry as the chip leaves them; a fresh destination chain
// is kept in q_dst_m.
void ubsec_unload_maps(struct ubsec_softc* sc, struct ubsec_q* q) {
    if (q->q_dst_map != nullptr && q->q_dst_map != q->q_src_map) {
        bus_dmamap_sync(sc->sc_dmat, q->q_dst_map, 0, q->q_dst_map->dm_mapsize, BUS_DMASYNC_POSTREAD);
        bus_dmamap_unload(sc->sc_dmat, q->q_dst_map);
    }
    // In place, the one map served for reading and writing, so it needs both POST operations. In
    // the other cases the chip only read through the source map.
    const int src_ops = q->q_dst_map == q->q_src_map ? BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE
                                                     : BUS_DMASYNC_POSTWRITE;
    bus_dmamap_sync(sc->sc_dmat, q->q_src_map, 0, q->q_src_map->dm_mapsize, src_ops);
    bus_dmamap_unload(sc->sc_dmat, q->q_src_map);
}

// The chip's copy of the keys and states goes with the request.
void ubsec_wipe_chunk(struct ubsec_q* q) {
    struct ubsec_dmachunk* c = chunk_of(q);
    explicit_memset(c->d_ctx, 0, sizeof c->d_ctx);
    explicit_memset(c->d_macbuf, 0, sizeof c->d_macbuf);
}

// Total bytes in the request's buffer, summed over the mbuf chain or the iovecs. ubsec_process
// checks skips, lengths and inject offsets against it before any DMA is set up.
int buffer_length(struct cryptop* crp) {
    int len = 0;
    if (crp->crp_flags & CRYPTO_F_IMBUF) {
        for (struct mbuf* m = static_cast<struct mbuf*>(crp->crp_buf); m != nullptr; m = m->m_next) len += m->m_len;
    } else {
        const struct uio* uio = static_cast<struct uio*>(crp->crp_buf);
        for (int i = 0; i < uio->uio_iovcnt; i++) len += static_cast<int>(uio->uio_iov[i].iov_len);
    }
    return len;
}

// Writes into whichever buffer kind the request carries. It goes through crp_buf, so after
// ubsec_callback has put a fresh chain there it reaches the new chain.
void buf_copyback(struct cryptop* crp, int off, int len, const void* p) {
    if (crp->crp_flags & CRYPTO_F_IMBUF)
        m_copyback(static_cast<struct mbuf*>(crp->crp_buf), off, len, p);
    else
        cuio_copyback(static_cast<struct uio*>(crp->crp_buf), off, len, p);
}

void buf_copydata(struct cryptop* crp, int off, int len, void* p) {
    if (crp->crp_flags & CRYPTO_F_IMBUF)
        m_copydata(static_cast<struct mbuf*>(crp->crp_buf), off, len, p);
    else
        cuio_copydata(static_cast<struct uio*>(crp->crp_buf), off, len, p);
}

// Finishes one packet request: ends the DMA, puts the result where the caller looks for it, saves
// the next IV and returns the entry. ubsec_intr calls it once per packet, stacked entries
// included, after seeing the done flag of the MCR that carried them.
void ubsec_callback(struct ubsec_softc* sc, struct ubsec_q* q) REQUIRES(sc->sc_mtx) {
    struct cryptop* crp = q->q_crp;
    struct ubsec_dmachunk* c = chunk_of(q);
    ubsecstats.hst_opackets++;
    ubsecstats.hst_obytes += c->d_mcr.mcr_pktlen;
    sync_area(sc, q->q_dma, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    ubsec_unload_maps(sc, q);
    // The output went to a fresh chain, which now replaces the source in the request. This has to
    // precede the IV and MAC copies below, because they work on crp_buf.
    if ((crp->crp_flags & CRYPTO_F_IMBUF) && q->q_src_m != q->q_dst_m) {
        m_freem(q->q_src_m);
        crp->crp_buf = q->q_dst_m;
    }
    // CBC chains on the last ciphertext block, so it becomes the session's IV for the next
    // encryption. With AES, a skip of 20 and a length of 64, the 16 bytes at offset 68 are taken.
    // The read must follow the unmapping above to see what the chip wrote.
    if (q->q_flags & UBSEC_QFLAGS_COPYOUTIV) {
        for (struct cryptodesc* crd = crp->crp_desc; crd != nullptr; crd = crd->crd_next) {
            if (!is_cipher(crd->crd_alg)) continue;
            const int ivlen = crd->crd_alg == CRYPTO_AES_CBC ? 16 : 8;
            buf_copydata(crp, crd->crd_skip + crd->crd_len - ivlen, ivlen, sc->sc_sessions[q->q_sesn].ses_iv);
            break;
        }
    }
    // The chip leaves the digest in d_macbuf, and just the first UBS_MAC_TRUNC bytes are
    // delivered: into the chain at crd_inject for mbufs, to crp_mac for a uio. The copy must come
    // before the chunk is wiped.
    for (struct cryptodesc* crd = crp->crp_desc; crd != nullptr; crd = crd->crd_next) {
        if (!is_mac(crd->crd_alg)) continue;
        if (crp->crp_flags & CRYPTO_F_IMBUF)
            m_copyback(static_cast<struct mbuf*>(crp->crp_buf), crd->crd_inject, UBS_MAC_TRUNC, c->d_macbuf);
        else if (crp->crp_mac != nullptr)
            memcpy(crp->crp_mac, c->d_macbuf, UBS_MAC_TRUNC);
        break;
    }
    // Last use of the chunk. Once pushed, the entry can be taken by another request, but not
    // before the lock is released.
    ubsec_wipe_chunk(q);
    sc->sc_freequeue.push(q);
    ubsec_complete(sc, crp);
}

// An entry the chip lost to a reset.
void ubsec_fail(struct ubsec_softc* sc, struct ubsec_q* q, int error) REQUIRES(sc->sc_mtx) {
    sync_area(sc, q->q_dma, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    ubsec_unload_maps(sc, q);
    if (q->q_dst_m != nullptr && q->q_dst_m != q->q_src_m) m_freem(q->q_dst_m);
    ubsec_wipe_chunk(q);
    q->q_crp->crp_etype = error;
    sc->sc_freequeue.push(q);
    ubsec_complete(sc, q->q_crp);
}

// Clears the operands and hands the entry to sc_q2done. The caller learns of the error through
// krp_status when ubsec_unlock reports it.
void ubsec_kfail(struct ubsec_softc* sc, struct ubsec_q2* q2, int error) REQUIRES(sc->sc_mtx) {
    sync_area(sc, &q2->q_area, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    explicit_memset(q2->q_area.dma_vaddr, 0, q2->q_area.dma_size);
    q2->q_krp->krp_status = error;
    sc->sc_q2done.push(q2);
}

// The board reset and set up again.  The requests on the chip are lost:
// packet and key requests alike complete with EFAULT (the reset drops the
// chip's key queue too, so those would never complete otherwise).
void ubsec_totalreset(struct ubsec_softc* sc) REQUIRES(sc->sc_mtx) {
    ubsec_reset_board(sc);
    ubsec_init_board(sc);
    // sc_qchip holds one entry per MCR. The packets that shared it hang off q_stacked_mcr and are
    // on no other list, so they have to be failed from here or they would be lost.
    while (struct ubsec_q* q = sc->sc_qchip.pop()) {
        for (int i = 0; i < q->q_nstacked_mcrs; i++) ubsec_fail(sc, q->q_stacked_mcr[i], EFAULT);
        ubsec_fail(sc, q, EFAULT);
    }
    // The counter counts packets, not MCRs. After the loop nothing is on the chip, whatever the
    // mix of shared and single MCRs was.
    sc->sc_nqchip = 0;
    while (struct ubsec_q2* q2 = sc->sc_qchip2.pop()) ubsec_kfail(sc, q2, EFAULT);
}

void ubsec_sync_for_chip(struct ubsec_softc* sc, struct ubsec_q* q) {
    // The source first: where both maps cover one buffer, its lines are
    // written back before the destination's are discarded.
    const int src_ops = q->q_dst_map == q->q_src_map ? BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE
                                                     : BUS_DMASYNC_PREWRITE;
    bus_dmamap_sync(sc->sc_dmat, q->q_src_map, 0, q->q_src_map->dm_mapsize, src_ops);
    // A fresh destination chain holds the bytes copied around the cipher
    // region, which the chip does not write: they share lines with its
    // output and must reach memory before those lines are discarded.
    if (q->q_dst_map != nullptr && q->q_dst_map != q->q_src_map)
        bus_dmamap_sync(sc->sc_dmat, q->q_dst_map, 0, q->q_dst_map->dm_mapsize,
                        BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Lock held.  Hands waiting entries to the chip, several to one MCR when
// aggregation allows.
void ubsec_feed(struct ubsec_softc* sc) REQUIRES(sc->sc_mtx) {
    bool reset_done = false;
    int npkts = sc->sc_nqueue;
    if (npkts > static_cast<int>(ubsecstats.hst_maxqueue)) ubsecstats.hst_maxqueue = static_cast<uint32_t>(npkts);
    // Takes the smallest of what waits and the three limits. With 9 waiting, a chip limit of 5 and
    // hw.ubsec.maxaggr at 4, npkts becomes 4. If a limit brings it to 1, the loop further down
    // does the work.
    if (npkts >= 2) {
        if (npkts > sc->sc_maxaggr) npkts = sc->sc_maxaggr;
        if (npkts > ubsec_maxaggr) npkts = ubsec_maxaggr;
        if (npkts > UBS_MAX_AGGR) npkts = UBS_MAX_AGGR;
    }
    if (npkts >= 2) {
        uint32_t stat = rd(sc, UBS_STAT);
        if (stat & UBS_STAT_DMAERR) {
            // The fresh chip takes what waits: nothing else would submit it.
            ubsec_totalreset(sc);
            stat = rd(sc, UBS_STAT);
            if (stat & UBS_STAT_DMAERR) return;
        }
        if (stat & UBS_STAT_MCR1_FULL) {
            // Nothing is lost by returning: the entries stay queued, and the interrupt for an MCR
            // already on the chip calls this function again.
            ubsecstats.hst_mcr1full++;
            return;
        }
        // The first entry carries the shared MCR; its chunk holds the records of the others.
        struct ubsec_q* q = sc->sc_queue.pop();
        ubsec_sync_for_chip(sc, q);
        struct ubsec_dmachunk* c = chunk_of(q);
        for (int i = 1; i < npkts; i++) {
            struct ubsec_q* q2 = sc->sc_queue.pop();
            ubsec_sync_for_chip(sc, q2);
            // Everything of the other entry's MCR except its first four bytes follows the first
            // MCR as an added record. That head is taken from the carrier, which holds the packet
            // count and the done flag ubsec_intr looks at. Entry i goes to slot i - 1, as the
            // carrier itself is entry 0.
            memcpy(&c->d_mcradd[i - 1], reinterpret_cast<const uint8_t*>(&chunk_of(q2)->d_mcr) + 4,
                   sizeof(struct ubsec_mcr_add));
            // The other entry's chunk is synced too: its descriptors, context and digest buffer
            // are still used in place by the chip, as the copied record points to them.
            sync_area(sc, q2->q_dma, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            q->q_stacked_mcr[i - 1] = q2;
        }
        // ubsec_intr and ubsec_totalreset use this count to find the stacked entries. Single
        // submissions keep the 0 that ubsec_process sets when it clears the entry.
        q->q_nstacked_mcrs = npkts - 1;
        c->d_mcr.mcr_pkts = static_cast<uint16_t>(npkts);
        sc->sc_nqueue -= npkts;
        sc->sc_qchip.push(q);
        sc->sc_nqchip += npkts;
        ubsecstats.hst_totbatch += static_cast<uint32_t>(npkts);
        if (npkts > static_cast<int>(ubsecstats.hst_maxbatch)) ubsecstats.hst_maxbatch = static_cast<uint32_t>(npkts);
        // After the last write to the chunk and before the register write: once the address is in
        // MCR1 the chip may read the MCR at any moment.
        sync_area(sc, q->q_dma, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        wr(sc, UBS_MCR1, chunk_addr(q, &c->d_mcr));
        return;
    }
    // One MCR per entry. Status is read anew for each one, as the previous write may have filled
    // the chip's queue.
    while (!sc->sc_queue.empty()) {
        const uint32_t stat = rd(sc, UBS_STAT);
        if (stat & UBS_STAT_DMAERR) {
            // Once: the fresh chip takes the rest.
            ubsec_totalreset(sc);
            // A second DMA error in the same call ends the loop, which keeps a chip that goes on
            // failing from holding the CPU here with the lock taken. Without this the loop could
            // reset forever.
            if (reset_done) break;
            reset_done = true;
            continue;
        }
        if (stat & UBS_STAT_MCR1_FULL) {
            ubsecstats.hst_mcr1full++;
            break;
        }
        struct ubsec_q* q = sc->sc_queue.pop();
        sc->sc_nqueue--;
        ubsec_sync_for_chip(sc, q);
        sync_area(sc, q->q_dma, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        wr(sc, UBS_MCR1, chunk_addr(q, &chunk_of(q)->d_mcr));
        // Pushing after the register write is fine because the lock keeps ubsec_intr out until
        // both are done. sc_qchip must keep submission order, since the interrupt looks at its
        // front.
        sc->sc_qchip.push(q);
        sc->sc_nqchip++;
    }
    if (sc->sc_nqchip > static_cast<int>(ubsecstats.hst_maxqchip)) ubsecstats.hst_maxqchip = static_cast<uint32_t>(sc->sc_nqchip);
}

// Lock held.
void ubsec_feed2(struct ubsec_softc* sc) REQUIRES(sc->sc_mtx) {
    while (!sc->sc_queue2.empty()) {
        if (rd(sc, UBS_STAT) & UBS_STAT_MCR2_FULL) break;
        struct ubsec_q2* q2 = sc->sc_queue2.pop();
        sc->sc_nqueue2--;
        sync_area(sc, &q2->q_area, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        // The MCR sits at a fixed offset in the key area, so the area's bus address plus that
        // offset is what the chip is given.
        wr(sc, UBS_MCR2, q2->q_area.dma_paddr + UBS_KAREA_MCR);
        sc->sc_qchip2.push(q2);
    }
}

// Part of the key area by its fixed offset; the bus address of the same part is dma_paddr plus the
// same offset.
uint8_t* karea(struct ubsec_q2* q2, unsigned off) { return static_cast<uint8_t*>(q2->q_area.dma_vaddr) + off; }

// Lock held.
void ubsec_callback2(struct ubsec_softc* sc, struct ubsec_q2* q2) REQUIRES(sc->sc_mtx) {
    struct cryptkop* krp = q2->q_krp;
    sync_area(sc, &q2->q_area, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    const auto* ctx = reinterpret_cast<const struct ubsec_ctx_modexp*>(karea(q2, UBS_KAREA_CTX));
    if (ctx->me_op == UBS_CTXOP_MODEXP) {
        // Outputs follow the inputs in krp_param, so the first output has index krp_iparams.
        struct crparam* out = &krp->krp_param[krp->krp_iparams];
        const unsigned rlen = (out->crp_nbits + 7) / 8, clen = (q2->q_modbits + 7) / 8;
        // Compares whole bytes: a 1000-bit modulus needs (1000 + 7) / 8 = 125 bytes of output
        // space. A smaller output gets an error and not a cut result.
        if (rlen < clen) {
            krp->krp_status = E2BIG;
        } else if (sc->sc_flags & UBS_FLAGS_HWNORM) {
            // Clearing first leaves the bytes beyond the modulus length at zero when the caller's
            // buffer is larger than the result.
            memset(out->crp_p, 0, rlen);
            memcpy(out->crp_p, karea(q2, UBS_KAREA_RESULT), clen);
        } else {
            // Takes back the shift ubsec_kprocess applied to the operands, with the shift and size
            // it stored in the entry.
            ubsec_kshift_l(q2->q_shiftbits, karea(q2, UBS_KAREA_RESULT), q2->q_normbits,
                           static_cast<uint8_t*>(out->crp_p), rlen * 8);
        }
    } else {
        printf("%s: unknown ctx op: %x\n", device_xname(sc->sc_dev), ctx->me_op);
    }
    explicit_memset(q2->q_area.dma_vaddr, 0, q2->q_area.dma_size);
    sc->sc_q2done.push(q2);
}

void ubsec_free_q2(struct ubsec_softc* sc, struct ubsec_q2* q2) {
    if (q2->q_type != UBS_CTXOP_MODEXP) {
        printf("%s: invalid kfree 0x%x\n", device_xname(sc->sc_dev), q2->q_type);
        return;
    }
    // The area goes first because its description is a member of the entry that is wiped and freed
    // next.
    ubsec_dma_free(sc, &q2->q_area);
    explicit_memset(q2, 0, sizeof *q2);
    kmem_free(q2, sizeof *q2);
}

// Prepares a session's HMAC states: the hash state after one block of key
// ^ pad.  Keys of at most one block only (the caller checked).
void ubsec_setup_mackey(struct ubsec_session* ses, const struct cryptoinit* macini) {
    const unsigned klen = static_cast<unsigned>(macini->cri_klen) / 8;
    const auto* key = static_cast<const uint8_t*>(macini->cri_key);
    uint8_t block[64];
    for (int pass = 0; pass < 2; pass++) {
        const uint8_t pad = pass == 0 ? 0x36 : 0x5c;
        // The key is padded with zeros to the block size before the XOR. For a 20-byte key in pass
        // 0, bytes 0 to 19 are key ^ 0x36 and bytes 20 to 63 are plain 0x36. With an empty key the
        // pointer is not read, so it may be null.
        for (unsigned i = 0; i < sizeof block; i++) block[i] = static_cast<uint8_t>((i < klen ? key[i] : 0) ^ pad);
        uint32_t* state = pass == 0 ? ses->ses_hminner : ses->ses_hmouter;
        // An MD5 state has four words and a SHA-1 state five. For MD5 the fifth word keeps the
        // zero ubsec_newsession put there.
        if (macini->cri_alg == CRYPTO_MD5_HMAC_96) {
            MD5_CTX ctx;
            MD5Init(&ctx);
            MD5Update(&ctx, block, sizeof block);
            memcpy(state, ctx.state, sizeof ctx.state);
            // The hash context and the padded block are derived from the key, so the stack copies
            // are cleared.
            explicit_memset(&ctx, 0, sizeof ctx);
        } else {
            SHA1_CTX ctx;
            SHA1Init(&ctx);
            SHA1Update(&ctx, block, sizeof block);
            memcpy(state, ctx.state, sizeof ctx.state);
            explicit_memset(&ctx, 0, sizeof ctx);
        }
    }
    explicit_memset(block, 0, sizeof block);
}

// The pieces of a loaded map from skip over len bytes as a descriptor
// list: the first into *first, the others into list[] (bus address
// list_pa), each linked to the next.  *last gets the last descriptor
// written (nullptr when len is 0) and *used the list entries taken.
int ubsec_build_chain(bus_dmamap_t map, int skip, int len, struct ubsec_pktbuf* first, struct ubsec_pktbuf* list,
                      uint32_t list_pa, struct ubsec_pktbuf** last, int* used) {
    struct ubsec_pktbuf* prev = nullptr;
    int n = 0;
    // Clearing the first descriptor gives a well-formed empty list when len is 0.
    first->pb_addr = first->pb_next = first->pb_len = 0;
    for (int i = 0; i < map->dm_nsegs && len > 0; i++) {
        uint32_t addr = static_cast<uint32_t>(map->dm_segs[i].ds_addr);
        int plen = static_cast<int>(map->dm_segs[i].ds_len);
        // Segments wholly before the region are passed over, and the first one reached gives up
        // just its leading part. With segments of 100 and 200 bytes, skip 120 and len 50, the
        // first segment is dropped, skip becomes 20, and the result is one descriptor of 50 bytes
        // starting 20 bytes into the second.
        if (skip >= plen) {
            skip -= plen;
            continue;
        }
        addr += static_cast<uint32_t>(skip);
        plen -= skip;
        skip = 0;
        if (plen > UBS_PKTBUF_MAXLEN) return EIO;
        if (plen > len) plen = len;
        len -= plen;
        struct ubsec_pktbuf* pb;
        if (n == 0) {
            pb = first;
        } else {
            // One descriptor lives in the MCR and at most UBS_MAX_SCATTER - 1 in the list, so the
            // whole chain has no more than UBS_MAX_SCATTER pieces.
            if (n - 1 >= UBS_MAX_SCATTER - 1) {
                ubsecstats.hst_nodesc++;
                return ENOMEM;
            }
            pb = &list[n - 1];
            // Links use bus addresses, as the chip follows them. For n = 1 this is list_pa itself,
            // the address of list[0].
            prev->pb_next = list_pa + static_cast<uint32_t>(n - 1) * sizeof(struct ubsec_pktbuf);
        }
        pb->pb_addr = addr;
        pb->pb_len = static_cast<uint32_t>(plen);
        // Each new piece ends the chain until another one is linked behind it, so the chain is
        // terminated wherever the loop stops.
        pb->pb_next = 0;
        prev = pb;
        n++;
    }
    if (len > 0) return EINVAL;  // the buffer ends first
    *last = prev;
    *used = n > 0 ? n - 1 : 0;
    return 0;
}

// Every piece 4-byte aligned, every piece but the last a multiple of 4 long.
bool map_aligned(bus_dmamap_t map) {
    for (int i = 0; i < map->dm_nsegs; i++) {
        if (map->dm_segs[i].ds_addr & 3) return false;
        if (i != map->dm_nsegs - 1 && (map->dm_segs[i].ds_len & 3)) return false;
    }
    return true;
}

// The same rule checked on the iovecs' virtual addresses. There is no replacement buffer for a
// uio, so ubsec_process refuses one that fails here.
bool uio_aligned(const struct uio* uio) {
    for (int i = 0; i < uio->uio_iovcnt; i++) {
        if (reinterpret_cast<uintptr_t>(uio->uio_iov[i].iov_base) & 3) return false;
        if (i != uio->uio_iovcnt - 1 && (uio->uio_iov[i].iov_len & 3)) return false;
    }
    return true;
}

// A chain of totlen bytes for an unaligned source, or nullptr.
struct mbuf* ubsec_fresh_chain(int totlen) {
    struct mbuf* top = nullptr;
    // Points at the link to be filled next, first top and then the m_next of the newest mbuf, so
    // the chain grows at its tail without a special case for the first one.
    struct mbuf** mp = &top;
    while (totlen > 0) {
        struct mbuf* m = m_get(MBUF_NOWAIT, MT_DATA);
        if (m == nullptr) {
            ubsecstats.hst_nombuf++;
            m_freem(top);
            return nullptr;
        }
        int len = MLEN;
        // Large remainders take clusters and small ones plain mbufs. With 2048-byte clusters, 5000
        // bytes begin with two full clusters, and the last 904 bytes go by the same test again.
        if (totlen >= MINCLSIZE) {
            m_clget(m, MBUF_NOWAIT);
            // m_clget reports failure just by leaving M_EXT clear. The mbuf is not linked to the
            // chain yet, so it is freed apart from top.
            if ((m->m_flags & M_EXT) == 0) {
                ubsecstats.hst_nomcl++;
                m_free(m);
                m_freem(top);
                return nullptr;
            }
            len = MCLBYTES;
        }
        m->m_len = len < totlen ? len : totlen;
        totlen -= m->m_len;
        *mp = m;
        mp = &m->m_next;
    }
    return top;
}

// The source's bytes [off, off + len) into the same place of dst.
void copy_range(struct mbuf* src, struct mbuf* dst, int off, int len) {
    uint8_t tmp[64];
    while (len > 0) {
        const int n = len < static_cast<int>(sizeof tmp) ? len : static_cast<int>(sizeof tmp);
        m_copydata(src, off, n, tmp);
        m_copyback(dst, off, n, tmp);
        off += n;
        len -= n;
    }
}

// Records the nodes ubsec_modcmd creates, so that unloading the module can remove them together.
struct sysctllog* ubsec_sysctllog;

}  // namespace

extern "C" {

int ubsec_probe(device_t, struct cfdata*, void* aux) {
    return ubsec_lookup(static_cast<const struct pci_attach_info*>(aux)) != nullptr ? 1 : 0;
}

// Brings one unit up: registers, interrupt, framework, queue entries, then the board itself. sc_ih
// doubles as the mark of a finished attach: it is null after the failures below, and ubsec_detach
// then does nothing.
void ubsec_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<struct ubsec_softc*>(device_private(self));
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    pci_chipset_tag_t pc = pa->pai_pc;

    const ubsec_product* up = ubsec_lookup(pa);
    if (up == nullptr) panic("ubsec_attach: impossible");
    sc->sc_dev = self;
    sc->sc_pct = pc;
    pci_aprint_devinfo_fancy(pa, "Crypto processor", up->name, 1);
    sc->sc_flags = up->flags;
    sc->sc_statmask = up->statmask;
    sc->sc_maxaggr = up->maxaggr;

    // Bus mastering lets the chip fetch MCRs and data from memory on its own; without it no DMA
    // would take place.
    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    const pcireg_t memtype = pci_mapreg_type(pc, pa->pai_tag, UBS_BAR);
    if (pci_mapreg_map(pa, UBS_BAR, memtype, 0, &sc->sc_st, &sc->sc_sh, nullptr, &sc->sc_memsize) != 0) {
        aprint_error_dev(self, "can't find mem space");
        return;
    }
    sc->sc_dmat = pa->pai_dmat;
    // The lock before the interrupt, which takes it.
    mutex_init(&sc->sc_mtx, MUTEX_DEFAULT, SPL_VM);
    sc->sc_ih = pci_intr_attach(pa, self, SPL_VM, ubsec_intr, sc);
    if (sc->sc_ih == nullptr) return;

    sc->sc_cid = crypto_get_driverid(0);
    if (sc->sc_cid < 0) {
        aprint_error_dev(self, "couldn't get crypto driver id\n");
        pci_intr_disestablish(pc, sc->sc_ih);
        sc->sc_ih = nullptr;
        return;
    }

    // Pairs each entry with its own chunk. Running out of memory ends the loop without failing the
    // attach: the driver then works with the entries it got, and ubsec_process answers ERESTART
    // sooner.
    for (int i = 0; i < UBS_MAX_NQUEUE; i++) {
        auto* q = static_cast<struct ubsec_q*>(kmem_zalloc(sizeof(struct ubsec_q), KM_NONBLOCK));
        if (q == nullptr) {
            aprint_error_dev(self, "can't allocate queue buffers\n");
            break;
        }
        if (ubsec_dma_malloc(sc, sizeof(struct ubsec_dmachunk), &sc->sc_dmaa[i]) != 0) {
            aprint_error_dev(self, "can't allocate dma buffers\n");
            kmem_free(q, sizeof *q);
            break;
        }
        memset(sc->sc_dmaa[i].dma_vaddr, 0, sizeof(struct ubsec_dmachunk));
        // Set once and kept for good; ubsec_process clears just the part of the entry in front of
        // this field.
        q->q_dma = &sc->sc_dmaa[i];
        sc->sc_queuea[i] = q;
        sc->sc_freequeue.push(q);
    }

    // The entry points and the softc go in with the first algorithm; the later calls add further
    // algorithms to the same driver id. AES is announced on chips that have it, and ubsec_process
    // checks the flag again.
    const uint32_t cid = static_cast<uint32_t>(sc->sc_cid);
    (void)crypto_register(cid, CRYPTO_3DES_CBC, 0, 0, ubsec_newsession, ubsec_freesession, ubsec_process, sc);
    (void)crypto_register(cid, CRYPTO_DES_CBC, 0, 0, nullptr, nullptr, nullptr, nullptr);
    (void)crypto_register(cid, CRYPTO_MD5_HMAC_96, 0, 0, nullptr, nullptr, nullptr, nullptr);
    (void)crypto_register(cid, CRYPTO_SHA1_HMAC_96, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (sc->sc_flags & UBS_FLAGS_AES) (void)crypto_register(cid, CRYPTO_AES_CBC, 0, 0, nullptr, nullptr, nullptr, nullptr);

    ubsec_reset_board(sc);
    // The low byte of this PCI register is the cache line size in 32-bit words. It is set to 1 and
    // the other three bytes are kept.
    pci_conf_write(pc, pa->pai_tag, PCI_BHLC_REG, (pci_conf_read(pc, pa->pai_tag, PCI_BHLC_REG) & ~0xffu) | 1);
    ubsec_init_board(sc);

    if (sc->sc_flags & UBS_FLAGS_KEY) {
        // Without this bit ubsec_intr would mask out key completions, and modular exponentiations
        // would never be reported.
        sc->sc_statmask |= UBS_STAT_MCR2_DONE;
        (void)crypto_kregister(cid, CRK_MOD_EXP, 0, ubsec_kprocess, sc);
    }
}

// Takes the unit down in stages: interrupts masked, framework told to send nothing more,
// outstanding requests failed, and then memory and registers released.
int ubsec_detach(device_t self, int) {
    auto* sc = static_cast<struct ubsec_softc*>(device_private(self));
    if (sc->sc_ih == nullptr) return 0;
    mutex_spin_enter(&sc->sc_mtx);
    uint32_t ctrl = rd(sc, UBS_CTRL) & ~(UBS_CTRL_MCR2INT | UBS_CTRL_MCR1INT | UBS_CTRL_DMAERR);
    if (sc->sc_flags & UBS_FLAGS_MULTIMCR) ctrl &= ~UBS_CTRL_MCR4INT;
    wr(sc, UBS_CTRL, ctrl);
    mutex_spin_exit(&sc->sc_mtx);

    (void)crypto_unregister_all(static_cast<uint32_t>(sc->sc_cid));

    mutex_spin_enter(&sc->sc_mtx);
    // Fails what the chip holds; the loops after it fail what still waited. Once they are through,
    // the packet entries are back on sc_freequeue, and taking that list gathers them for release.
    ubsec_totalreset(sc);
    // What never reached the chip goes the same way.
    while (struct ubsec_q* q = sc->sc_queue.pop()) ubsec_fail(sc, q, EFAULT);
    sc->sc_nqueue = 0;
    while (struct ubsec_q2* q2 = sc->sc_queue2.pop()) ubsec_kfail(sc, q2, EFAULT);
    sc->sc_nqueue2 = 0;
    ubsec_fifo<struct ubsec_q> entries = sc->sc_freequeue;
    sc->sc_freequeue = {};
    // Reports the failed requests. It also moves their key entries to sc_q2free, which is why that
    // list is collected only further down.
    ubsec_unlock(sc);

    while (struct ubsec_q* q = entries.pop()) {
        if (q->q_src_map != nullptr) bus_dmamap_destroy(sc->sc_dmat, q->q_src_map);
        // The cached map is the one to destroy. q_dst_map may be the source map under another
        // name, and destroying through it would release that map twice. Entries that never needed
        // a map have null here.
        if (q->q_cached_dst_map != nullptr) bus_dmamap_destroy(sc->sc_dmat, q->q_cached_dst_map);
        ubsec_dma_free(sc, q->q_dma);
        kmem_free(q, sizeof *q);
    }
    mutex_spin_enter(&sc->sc_mtx);
    ubsec_fifo<struct ubsec_q2> finished = sc->sc_q2free;
    sc->sc_q2free = {};
    mutex_spin_exit(&sc->sc_mtx);
    while (struct ubsec_q2* q2 = finished.pop()) ubsec_free_q2(sc, q2);

    pci_intr_disestablish(sc->sc_pct, sc->sc_ih);
    sc->sc_ih = nullptr;
    bus_space_unmap(sc->sc_st, sc->sc_sh, sc->sc_memsize);
    if (sc->sc_sessions != nullptr) {
        // The array holds cipher keys, hash states and IVs, so it is cleared before it is freed.
        explicit_memset(sc->sc_sessions, 0, static_cast<size_t>(sc->sc_nsessions) * sizeof(struct ubsec_session));
        kmem_free(sc->sc_sessions, static_cast<size_t>(sc->sc_nsessions) * sizeof(struct ubsec_session));
        sc->sc_sessions = nullptr;
        sc->sc_nsessions = 0;
    }
    // Last, as the interrupt handler that takes this mutex is disestablished by now.
    mutex_destroy(&sc->sc_mtx);
    return 0;
}

// Collects finished work, submits what waits and reports the results. Completed entries are taken
// before a DMA error is handled, so a request the chip had already finished is delivered and not
// failed by the reset.
int ubsec_intr(void* arg) {
    auto* sc = static_cast<struct ubsec_softc*>(arg);
    mutex_spin_enter(&sc->sc_mtx);
    // Zero means that none of the conditions this driver handles is pending. Returning 0 tells the
    // system the interrupt was not taken here, which matters on a shared PCI line.
    const uint32_t stat = rd(sc, UBS_STAT) & sc->sc_statmask;
    if (stat == 0) {
        mutex_spin_exit(&sc->sc_mtx);
        return 0;
    }
    // Writing the bits back acknowledges them. Doing it before the queues are walked means an MCR
    // that finishes after its check raises a new interrupt and is not overlooked.
    wr(sc, UBS_STAT, stat);

    if (stat & UBS_STAT_MCR1_DONE) {
        // Looks at the front without removing it. Entries are taken in submission order up to the
        // first MCR that is not done; that one stays queued for a later interrupt.
        while (struct ubsec_q* q = sc->sc_qchip.first) {
            sync_area(sc, q->q_dma, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
            if ((chunk_of(q)->d_mcr.mcr_flags & UBS_MCR_DONE) == 0) {
                handback_mcr(sc, q->q_dma);
                break;
            }
            (void)sc->sc_qchip.pop();
            // One for the carrier plus its stacked packets, matching what ubsec_feed added. A
            // shared MCR with three packets stacked behind the first lowers the count by 4.
            sc->sc_nqchip -= 1 + q->q_nstacked_mcrs;
            for (int i = 0; i < q->q_nstacked_mcrs; i++) ubsec_callback(sc, q->q_stacked_mcr[i]);
            ubsec_callback(sc, q);
        }
        // After a DMA error the chip has to be reset first, so feeding is left to the error block
        // below.
        if ((stat & UBS_STAT_DMAERR) == 0) ubsec_feed(sc);
    }

    if ((sc->sc_flags & (UBS_FLAGS_KEY | UBS_FLAGS_RNG)) && (stat & UBS_STAT_MCR2_DONE)) {
        while (struct ubsec_q2* q2 = sc->sc_qchip2.first) {
            sync_area(sc, &q2->q_area, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
            const auto* mcr = reinterpret_cast<const struct ubsec_mcr*>(karea(q2, UBS_KAREA_MCR));
            if ((mcr->mcr_flags & UBS_MCR_DONE) == 0) {
                handback_mcr(sc, &q2->q_area);
                break;
            }
            (void)sc->sc_qchip2.pop();
            ubsec_callback2(sc, q2);
        }
        if ((stat & UBS_STAT_DMAERR) == 0) ubsec_feed2(sc);
    }

    if (stat & UBS_STAT_DMAERR) {
        ubsecstats.hst_dmaerr++;
        ubsec_totalreset(sc);
        ubsec_feed(sc);
        ubsec_feed2(sc);
    }
    // The one place that passes wake, so the framework is unblocked from completions and not from
    // inside a dispatch.
    ubsec_unlock(sc, true);
    return 1;
}

// Checks the request, prepares key, IV and hash states in a local copy without the lock, then
// stores it in a free slot. At most one cipher and one MAC are accepted, in either order; which
// order makes sense is decided per request in ubsec_process.
int ubsec_newsession(void* arg, uint32_t* sidp, struct cryptoinit* cri) {
    auto* sc = static_cast<struct ubsec_softc*>(arg);
    if (sidp == nullptr || cri == nullptr || sc == nullptr) return EINVAL;
    struct cryptoinit* macini = nullptr;
    struct cryptoinit* encini = nullptr;
    for (struct cryptoinit* c = cri; c != nullptr; c = c->cri_next) {
        if (is_mac(c->cri_alg)) {
            if (macini != nullptr) return EINVAL;
            macini = c;
        } else if (is_cipher(c->cri_alg)) {
            if (encini != nullptr) return EINVAL;
            encini = c;
        } else {
            return EINVAL;
        }
    }
    if (encini != nullptr) {
        // Exactly the key the cipher takes: a shorter one would be read past.
        const int klen = encini->cri_klen;
        // Lengths are in bits: DES takes 64 including the parity bits, 3DES 192, AES one of its
        // three sizes.
        const bool ok = encini->cri_alg == CRYPTO_AES_CBC ? (klen == 128 || klen == 192 || klen == 256)
                        : encini->cri_alg == CRYPTO_DES_CBC ? klen == 64
                                                            : klen == 192;
        if (!ok || encini->cri_key == nullptr) return EINVAL;
    }
    // The states are precomputed from one block: longer keys are refused
    // rather than cut.
    if (macini != nullptr && (macini->cri_klen < 0 || macini->cri_klen > 64 * 8 || macini->cri_klen % 8 != 0 ||
                              (macini->cri_klen > 0 && macini->cri_key == nullptr)))
        return EINVAL;

    struct ubsec_session ses = {};
    ses.ses_used = 1;
    if (encini != nullptr) {
        // A random starting IV for encryptions that bring none. ubsec_callback later replaces it
        // with the last ciphertext block.
        cprng_fast(ses.ses_iv, sizeof ses.ses_iv);
        uint8_t* key = reinterpret_cast<uint8_t*>(ses.ses_key);
        if (encini->cri_alg == CRYPTO_DES_CBC) {
            // Triple DES with three equal keys gives the same result as single DES, since the
            // first two steps cancel out. That lets ubsec_process use one cipher flag for both.
            for (int i = 0; i < 3; i++) memcpy(key + 8 * i, encini->cri_key, 8);
        } else {
            memcpy(key, encini->cri_key, static_cast<size_t>(encini->cri_klen) / 8);
        }
        // The chip takes the first six key words byte-swapped and AES-256's
        // last two as they are.
        for (int i = 0; i < 6; i++) ses.ses_key[i] = bswap32(ses.ses_key[i]);
    }
    if (macini != nullptr) ubsec_setup_mackey(&ses, macini);

    mutex_spin_enter(&sc->sc_mtx);
    // A slot given up by ubsec_freesession is used again before the array grows.
    int sesn = 0;
    while (sesn < sc->sc_nsessions && sc->sc_sessions[sesn].ses_used) sesn++;
    struct ubsec_session* old = nullptr;
    size_t oldsize = 0;
    if (sesn == sc->sc_nsessions) {
        // Requests read the array under the lock, so it is swapped there.
        const size_t n = static_cast<size_t>(sc->sc_nsessions) + 1;
        // Allocation and clearing are done without the spin mutex held. sc_nsessions may not
        // change meanwhile, which the assertion checks after the lock is taken again.
        mutex_spin_exit(&sc->sc_mtx);
        auto* grown = static_cast<struct ubsec_session*>(kmem_zalloc(n * sizeof(struct ubsec_session), KM_NONBLOCK));
        if (grown == nullptr) {
            explicit_memset(&ses, 0, sizeof ses);
            return ENOMEM;
        }
        mutex_spin_enter(&sc->sc_mtx);
        // Sessions are made one at a time (under the framework's lock).
        KASSERT(static_cast<size_t>(sc->sc_nsessions) + 1 == n);
        // Grows by exactly one slot. With three sessions in use, n is 4, the old three are copied
        // and the new one gets index 3. For the very first session there is nothing to copy.
        if (sc->sc_sessions != nullptr) memcpy(grown, sc->sc_sessions, (n - 1) * sizeof(struct ubsec_session));
        old = sc->sc_sessions;
        oldsize = (n - 1) * sizeof(struct ubsec_session);
        sc->sc_sessions = grown;
        sc->sc_nsessions = static_cast<int>(n);
        sesn = static_cast<int>(n - 1);
    }
    sc->sc_sessions[sesn] = ses;
    mutex_spin_exit(&sc->sc_mtx);
    explicit_memset(&ses, 0, sizeof ses);
    if (old != nullptr) {
        // Nobody can reach the old array any more: readers fetch sc_sessions under the lock, where
        // it was replaced. It still contains keys, so it is cleared first.
        explicit_memset(old, 0, oldsize);
        kmem_free(old, oldsize);
    }
    *sidp = ubsec_sid(device_unit(sc->sc_dev), static_cast<uint32_t>(sesn));
    return 0;
}

int ubsec_freesession(void* arg, uint64_t sid) {
    auto* sc = static_cast<struct ubsec_softc*>(arg);
    if (sc == nullptr) return EINVAL;
    const uint32_t sesn = ubsec_sesn(sid);
    mutex_spin_enter(&sc->sc_mtx);
    if (sesn >= static_cast<uint32_t>(sc->sc_nsessions)) {
        mutex_spin_exit(&sc->sc_mtx);
        return EINVAL;
    }
    // Clears the keys and ses_used in one go, which makes the slot free for ubsec_newsession. The
    // array itself does not shrink.
    explicit_memset(&sc->sc_sessions[sesn], 0, sizeof(struct ubsec_session));
    mutex_spin_exit(&sc->sc_mtx);
    return 0;
}

// Takes a free entry, checks the descriptors, maps the buffers, builds MCR and context in the
// entry's chunk and queues it. Between taking and queueing, the entry belongs to this call alone,
// so most of the work runs without the lock. ERESTART asks the framework to hold the request and
// try again; other failures past this first check of the session go through the callback.
int ubsec_process(void* arg, struct cryptop* crp, int hint) {
    auto* sc = static_cast<struct ubsec_softc*>(arg);
    if (crp == nullptr || crp->crp_callback == nullptr || sc == nullptr) {
        ubsecstats.hst_invalid++;
        return EINVAL;
    }
    const uint32_t sesn = ubsec_sesn(crp->crp_sid);

    mutex_spin_enter(&sc->sc_mtx);
    if (sesn >= static_cast<uint32_t>(sc->sc_nsessions)) {
        ubsecstats.hst_badsession++;
        mutex_spin_exit(&sc->sc_mtx);
        return EINVAL;
    }
    struct ubsec_q* q = sc->sc_freequeue.pop();
    if (q == nullptr) {
        ubsecstats.hst_queuefull++;
        // Makes a later interrupt call crypto_unblock, without which the framework would keep this
        // driver blocked.
        sc->sc_needwakeup |= UBSEC_WAKEUP_SYMQ;
        // Batched entries would otherwise wait for a completion that never
        // comes; on the chip they bring the interrupt that unblocks us.
        if (sc->sc_nqueue > 0) ubsec_feed(sc);
        ubsec_unlock(sc, false);
        return ERESTART;
    }
    mutex_spin_exit(&sc->sc_mtx);

    // Clears the per-request fields and keeps what lies from q_dma on: the chunk and the DMA maps,
    // which are costly to create and are reused by later requests.
    memset(q, 0, offsetof(struct ubsec_q, q_dma));
    struct ubsec_dmachunk* c = chunk_of(q);
    q->q_sesn = static_cast<int>(sesn);
    q->q_crp = crp;
    // Also removes the done flag of the previous request, which ubsec_intr would otherwise take
    // for a completion of this one.
    memset(&c->d_mcr, 0, sizeof c->d_mcr);
    c->d_mcr.mcr_pkts = 1;

    struct cryptodesc* enccrd = nullptr;
    struct cryptodesc* maccrd = nullptr;
    // Tell errout which maps are loaded at the moment of a failure, so that it unloads exactly
    // those.
    bool src_loaded = false, dst_loaded = false;
    int error = 0;
    int buflen = 0;
    // Input region and output region in bytes, and the distance between them in words. These are
    // declared up here because C++ does not allow a goto to jump into the scope of an initialized
    // variable, and errout is reached from many places.
    int sskip, slen, dskip, dlen, coffset;
    uint16_t ctxflags = 0;
    uint32_t key[8] = {}, iv[4] = {}, inner[5] = {}, outer[5] = {};
    int keywords = 6, ivlen = 8;

    if (crp->crp_flags & CRYPTO_F_IMBUF) {
        q->q_src_m = q->q_dst_m = static_cast<struct mbuf*>(crp->crp_buf);
    } else if (crp->crp_flags & CRYPTO_F_IOV) {
        q->q_src_io = q->q_dst_io = static_cast<struct uio*>(crp->crp_buf);
    } else {
        ubsecstats.hst_badflags++;
        error = EINVAL;
        goto errout;
    }
    buflen = buffer_length(crp);

    {
        // Accepts a cipher alone, a MAC alone, a MAC followed by a decryption, or an encryption
        // followed by a MAC. In both pairs the MAC covers the ciphertext. Other orders and longer
        // lists leave both pointers null and are refused below.
        struct cryptodesc* crd1 = crp->crp_desc;
        struct cryptodesc* crd2 = crd1 != nullptr ? crd1->crd_next : nullptr;
        if (crd1 == nullptr) {
            ubsecstats.hst_invalid++;
            error = EINVAL;
            goto errout;
        }
        if (crd2 == nullptr) {
            if (is_mac(crd1->crd_alg))
                maccrd = crd1;
            else if (is_cipher(crd1->crd_alg))
                enccrd = crd1;
        } else if (crd2->crd_next == nullptr) {
            if (is_mac(crd1->crd_alg) && is_cipher(crd2->crd_alg) && (crd2->crd_flags & CRD_F_ENCRYPT) == 0) {
                maccrd = crd1;
                enccrd = crd2;
            } else if (is_cipher(crd1->crd_alg) && (crd1->crd_flags & CRD_F_ENCRYPT) && is_mac(crd2->crd_alg)) {
                enccrd = crd1;
                maccrd = crd2;
            }
        }
        if (enccrd == nullptr && maccrd == nullptr) {
            ubsecstats.hst_badalg++;
            error = EINVAL;
            goto errout;
        }
    }

    if (enccrd != nullptr) {
        if (enccrd->crd_alg == CRYPTO_AES_CBC) {
            if ((sc->sc_flags & UBS_FLAGS_AES) == 0) {
                ubsecstats.hst_badalg++;
                error = EINVAL;
                goto errout;
            }
            // keywords is the number of key words that go into the context: 4, 6 or 8. It sets the
            // length and layout of the AES context further down.
            switch (enccrd->crd_klen) {
            case 128: keywords = 4; ctxflags |= UBS_PKTCTX_KEYSIZE_128; break;
            case 192: keywords = 6; ctxflags |= UBS_PKTCTX_KEYSIZE_192; break;
            case 256: keywords = 8; ctxflags |= UBS_PKTCTX_KEYSIZE_256; break;
            default:
                ubsecstats.hst_badkey++;
                error = EINVAL;
                goto errout;
            }
            ivlen = 16;
        }
        // Inside the buffer, and long enough that the next IV, the last
        // IV-length bytes of the region, is there to take.
        if (enccrd->crd_skip < 0 || enccrd->crd_len < 0 || enccrd->crd_skip + enccrd->crd_len > buflen ||
            enccrd->crd_skip + enccrd->crd_len < ivlen || enccrd->crd_inject < 0 ||
            enccrd->crd_inject + ivlen > buflen) {
            ubsecstats.hst_lenmismatch++;
            error = EINVAL;
            goto errout;
        }
        // Set for DES as well, whose session key is the same key three times. AES is told apart by
        // the context type, not by this flag.
        ctxflags |= UBS_PKTCTX_ENC_3DES;
        uint8_t ivb[16];
        if (enccrd->crd_flags & CRD_F_ENCRYPT) {
            q->q_flags |= UBSEC_QFLAGS_COPYOUTIV;
            if (enccrd->crd_flags & CRD_F_IV_EXPLICIT) {
                memcpy(ivb, enccrd->crd_iv, static_cast<size_t>(ivlen));
            } else {
                // The lock is needed because ubsec_callback stores new IVs and ubsec_newsession
                // may replace the whole array.
                mutex_spin_enter(&sc->sc_mtx);
                memcpy(ivb, sc->sc_sessions[sesn].ses_iv, static_cast<size_t>(ivlen));
                mutex_spin_exit(&sc->sc_mtx);
            }
            // Written into the source buffer before it is mapped and before any part is copied to
            // a fresh chain, so both the chip and the copy see it.
            if ((enccrd->crd_flags & CRD_F_IV_PRESENT) == 0) buf_copyback(crp, enccrd->crd_inject, ivlen, ivb);
        } else {
            ctxflags |= UBS_PKTCTX_INBOUND;
            if (enccrd->crd_flags & CRD_F_IV_EXPLICIT)
                memcpy(ivb, enccrd->crd_iv, static_cast<size_t>(ivlen));
            else
                buf_copydata(crp, enccrd->crd_inject, ivlen, ivb);
        }
        // Swapped word by word into the form the chip takes, like the first key words. With DES
        // just two words are filled and iv[2] and iv[3] stay zero. memcpy avoids reading the byte
        // array through a wider type.
        for (int i = 0; i < ivlen / 4; i++) {
            uint32_t w;
            memcpy(&w, ivb + 4 * i, 4);
            iv[i] = bswap32(w);
        }
        explicit_memset(ivb, 0, sizeof ivb);
        mutex_spin_enter(&sc->sc_mtx);
        memcpy(key, sc->sc_sessions[sesn].ses_key, sizeof key);
        mutex_spin_exit(&sc->sc_mtx);
    }
    if (maccrd != nullptr) {
        ctxflags |= maccrd->crd_alg == CRYPTO_MD5_HMAC_96 ? UBS_PKTCTX_AUTH_MD5 : UBS_PKTCTX_AUTH_SHA1;
        if (maccrd->crd_skip < 0 || maccrd->crd_len < 0 || maccrd->crd_skip + maccrd->crd_len > buflen ||
            ((crp->crp_flags & CRYPTO_F_IMBUF) &&
             (maccrd->crd_inject < 0 || maccrd->crd_inject + UBS_MAC_TRUNC > buflen))) {
            ubsecstats.hst_lenmismatch++;
            error = EINVAL;
            goto errout;
        }
        // Copied out under the lock, so the context can be built later without it, even if the
        // session array moves in between.
        mutex_spin_enter(&sc->sc_mtx);
        memcpy(inner, sc->sc_sessions[sesn].ses_hminner, sizeof inner);
        memcpy(outer, sc->sc_sessions[sesn].ses_hmouter, sizeof outer);
        mutex_spin_exit(&sc->sc_mtx);
    }

    if (enccrd != nullptr && maccrd != nullptr) {
        // Both regions must end at the same byte, as the chip gets one packet length and one
        // offset for the two of them.
        if (enccrd->crd_skip + enccrd->crd_len != maccrd->crd_skip + maccrd->crd_len) {
            ubsecstats.hst_lenmismatch++;
            error = EINVAL;
            goto errout;
        }
        // The chip counts the cipher's start in words from the MAC's.
        if (enccrd->crd_skip < maccrd->crd_skip || (enccrd->crd_skip - maccrd->crd_skip) % 4 != 0) {
            ubsecstats.hst_skipmismatch++;
            error = EINVAL;
            goto errout;
        }
        // The chip reads the whole MAC region and writes just the cipher region. With a MAC at
        // skip 0, length 88 and a cipher at skip 24, length 64, the input is bytes 0 to 87, the
        // output bytes 24 to 87, and coffset is 24 / 4 = 6 words.
        sskip = maccrd->crd_skip;
        slen = maccrd->crd_len;
        dskip = enccrd->crd_skip;
        dlen = enccrd->crd_len;
        coffset = (enccrd->crd_skip - maccrd->crd_skip) / 4;
    } else {
        struct cryptodesc* crd = enccrd != nullptr ? enccrd : maccrd;
        sskip = dskip = crd->crd_skip;
        slen = dlen = crd->crd_len;
        coffset = 0;
    }

    // Created on the entry's first request and kept until detach, so later requests just load it.
    // It is put back to null on failure, so the next request tries again.
    if (q->q_src_map == nullptr &&
        bus_dmamap_create(sc->sc_dmat, UBS_MAX_MAPSIZE, UBS_MAX_SCATTER, UBS_MAX_MAPSIZE, 0, BUS_DMA_NOWAIT,
                          &q->q_src_map) != 0) {
        q->q_src_map = nullptr;
        ubsecstats.hst_nomap++;
        error = ENOMEM;
        goto errout;
    }
    if ((crp->crp_flags & CRYPTO_F_IMBUF)
            ? bus_dmamap_load_mbuf(sc->sc_dmat, q->q_src_map, q->q_src_m, BUS_DMA_NOWAIT) != 0
            : bus_dmamap_load_uio(sc->sc_dmat, q->q_src_map, q->q_src_io, BUS_DMA_NOWAIT) != 0) {
        ubsecstats.hst_noload++;
        error = ENOMEM;
        goto errout;
    }
    src_loaded = true;
    c->d_mcr.mcr_pktlen = static_cast<uint16_t>(slen);
    {
        struct ubsec_pktbuf* last;
        int used;
        // Input descriptors: the first in the MCR, the rest in d_sbuf. Errors such as too many
        // pieces come back through error and drop the request.
        error = ubsec_build_chain(q->q_src_map, sskip, slen, &c->d_mcr.mcr_ipktbuf, c->d_sbuf,
                                  chunk_addr(q, c->d_sbuf), &last, &used);
        if (error != 0) goto errout;
    }

    if (enccrd == nullptr) {
        // The MAC alone: no data out, the digest through the one descriptor.
        c->d_mcr.mcr_opktbuf.pb_addr = 0;
        c->d_mcr.mcr_opktbuf.pb_len = 0;
        c->d_mcr.mcr_opktbuf.pb_next = chunk_addr(q, &c->d_dbuf[0]);
        c->d_dbuf[0].pb_addr = chunk_addr(q, c->d_macbuf);
        c->d_dbuf[0].pb_next = 0;
        c->d_dbuf[0].pb_len = UBS_MAC_LEN;
    } else {
        if (crp->crp_flags & CRYPTO_F_IOV) {
            if (!uio_aligned(q->q_src_io)) {
                ubsecstats.hst_iovmisaligned++;
                error = EINVAL;
                goto errout;
            }
            if (q->q_cached_dst_map == nullptr &&
                bus_dmamap_create(sc->sc_dmat, UBS_MAX_MAPSIZE, UBS_MAX_SCATTER, UBS_MAX_MAPSIZE, 0, BUS_DMA_NOWAIT,
                                  &q->q_cached_dst_map) != 0) {
                q->q_cached_dst_map = nullptr;
                ubsecstats.hst_nomap++;
                error = ENOMEM;
                goto errout;
            }
            if (bus_dmamap_load_uio(sc->sc_dmat, q->q_cached_dst_map, q->q_dst_io, BUS_DMA_NOWAIT) != 0) {
                ubsecstats.hst_noload++;
                error = ENOMEM;
                goto errout;
            }
            // The uio is loaded a second time through its own map even though input and output are
            // the same memory. ubsec_sync_for_chip therefore has to handle two maps over one
            // buffer, and does so by its order.
            q->q_dst_map = q->q_cached_dst_map;
            dst_loaded = true;
        } else if (map_aligned(q->q_src_map)) {
            q->q_dst_m = q->q_src_m;
            // In place: both directions share one map, and the equality of the two pointers is
            // what the sync, unload and free code tests for.
            q->q_dst_map = q->q_src_map;
        } else {
            ubsecstats.hst_unaligned++;
            struct mbuf* fresh = nullptr;
            if ((q->q_src_m->m_flags & M_PKTHDR) == 0) fresh = ubsec_fresh_chain(buflen);
            if (fresh == nullptr) {
                error = ERESTART;
                goto errout;
            }
            // Stored before anything else can fail, so that errout finds the fresh chain and frees
            // it.
            q->q_dst_m = fresh;
            // The chip writes the cipher region alone, so the bytes around it are copied by hand.
            // For a 120-byte buffer with dskip 24 and dlen 80, these are bytes 0 to 23 and 104 to
            // 119.
            copy_range(q->q_src_m, fresh, 0, dskip);
            copy_range(q->q_src_m, fresh, dskip + dlen, buflen - (dskip + dlen));
            if (q->q_cached_dst_map == nullptr &&
                bus_dmamap_create(sc->sc_dmat, UBS_MAX_MAPSIZE, UBS_MAX_SCATTER, UBS_MAX_MAPSIZE, 0, BUS_DMA_NOWAIT,
                                  &q->q_cached_dst_map) != 0) {
                q->q_cached_dst_map = nullptr;
                ubsecstats.hst_nomap++;
                error = ENOMEM;
                goto errout;
            }
            if (bus_dmamap_load_mbuf(sc->sc_dmat, q->q_cached_dst_map, fresh, BUS_DMA_NOWAIT) != 0) {
                ubsecstats.hst_noload++;
                error = ENOMEM;
                goto errout;
            }
            q->q_dst_map = q->q_cached_dst_map;
            dst_loaded = true;
        }
        struct ubsec_pktbuf* last;
        int used;
        // Output descriptors cover the cipher region only. used tells how many entries of d_dbuf
        // are taken and with that where the MAC's descriptor can go.
        error = ubsec_build_chain(q->q_dst_map, dskip, dlen, &c->d_mcr.mcr_opktbuf, c->d_dbuf,
                                  chunk_addr(q, c->d_dbuf), &last, &used);
        if (error != 0) goto errout;
        if (maccrd != nullptr) {
            // The MAC's descriptor ends the output list.
            if (used >= UBS_MAX_SCATTER - 1) {
                ubsecstats.hst_nodesc++;
                error = ENOMEM;
                goto errout;
            }
            // The first unused list entry. With three output pieces, one sits in the MCR and two
            // in d_dbuf, so used is 2 and the digest gets d_dbuf[2]. If the output is empty, last
            // is null and the link goes into the MCR's own descriptor.
            struct ubsec_pktbuf* macpb = &c->d_dbuf[used];
            macpb->pb_addr = chunk_addr(q, c->d_macbuf);
            macpb->pb_next = 0;
            macpb->pb_len = UBS_MAC_LEN;
            (last != nullptr ? last : &c->d_mcr.mcr_opktbuf)->pb_next = chunk_addr(q, macpb);
        }
    }

    c->d_mcr.mcr_cmdctxp = chunk_addr(q, c->d_ctx);
    if (enccrd != nullptr && enccrd->crd_alg == CRYPTO_AES_CBC) {
        // The AES context has no fixed layout: the IV and hash states follow directly after a key
        // of 4, 6 or 8 words, so it is put together piece by piece.
        struct ubsec_pktctx_aes_head head;
        // Header plus key, 4 words of IV and 5 words for each hash state. AES-128 gives 4 * (4 +
        // 14) = 72 bytes after the header, AES-256 gives 4 * (8 + 14) = 88.
        head.pc_len = static_cast<uint16_t>(sizeof head + 4 * (keywords + 4 + 5 + 5));
        head.pc_type = UBS_PKTCTX_TYPE_IPSEC_AES;
        head.pc_flags = ctxflags;
        head.pc_offset = static_cast<uint16_t>(coffset);
        uint8_t* p = c->d_ctx;
        memcpy(p, &head, sizeof head);
        p += sizeof head;
        memcpy(p, key, 4 * static_cast<size_t>(keywords));
        p += 4 * keywords;
        memcpy(p, iv, 16);
        p += 16;
        memcpy(p, inner, sizeof inner);
        p += sizeof inner;
        memcpy(p, outer, sizeof outer);
    } else if (sc->sc_flags & UBS_FLAGS_LONGCTX) {
        // Zeroed first, and key, iv, inner and outer start as zero too, so the parts a request
        // does not use go to the chip as zeros.
        struct ubsec_pktctx_long ctx = {};
        ctx.pc_len = sizeof ctx;
        ctx.pc_type = UBS_PKTCTX_TYPE_IPSEC_DES;
        ctx.pc_flags = ctxflags;
        ctx.pc_offset = static_cast<uint16_t>(coffset);
        memcpy(ctx.pc_deskey, key, sizeof ctx.pc_deskey);
        memcpy(ctx.pc_iv, iv, sizeof ctx.pc_iv);
        memcpy(ctx.pc_hminner, inner, sizeof inner);
        memcpy(ctx.pc_hmouter, outer, sizeof outer);
        memcpy(c->d_ctx, &ctx, sizeof ctx);
        explicit_memset(&ctx, 0, sizeof ctx);
    } else {
        // The layout for chips without the long context flag: the same contents, but no length and
        // type fields are filled in.
        struct ubsec_pktctx_short ctx = {};
        memcpy(ctx.pc_deskey, key, sizeof ctx.pc_deskey);
        memcpy(ctx.pc_hminner, inner, sizeof inner);
        memcpy(ctx.pc_hmouter, outer, sizeof outer);
        memcpy(ctx.pc_iv, iv, sizeof ctx.pc_iv);
        ctx.pc_flags = ctxflags;
        ctx.pc_offset = static_cast<uint16_t>(coffset);
        memcpy(c->d_ctx, &ctx, sizeof ctx);
        explicit_memset(&ctx, 0, sizeof ctx);
    }
    // The chunk now holds the copy the chip needs, and ubsec_wipe_chunk clears that one when the
    // request ends.
    explicit_memset(key, 0, sizeof key);
    explicit_memset(inner, 0, sizeof inner);
    explicit_memset(outer, 0, sizeof outer);

    mutex_spin_enter(&sc->sc_mtx);
    sc->sc_queue.push(q);
    sc->sc_nqueue++;
    ubsecstats.hst_ipackets++;
    ubsecstats.hst_ibytes += static_cast<uint32_t>(slen);
    // Bit 0 of the hint announces more requests. With hw.ubsec.maxbatch at 4, three announced
    // requests wait and the fourth sends them off; a request without the bit sends off whatever
    // has gathered at once.
    if ((hint & 1) == 0 || sc->sc_nqueue >= ubsec_maxbatch) ubsec_feed(sc);
    // Feeding may have reset the board and failed older requests, and this call reports them.
    ubsec_unlock(sc);
    return 0;

// Reached with the entry still owned by this call and not queued. Keys are wiped, just what was
// really set up is undone, and the entry goes back to the free list before the error is reported.
errout:
    explicit_memset(key, 0, sizeof key);
    explicit_memset(inner, 0, sizeof inner);
    explicit_memset(outer, 0, sizeof outer);
    ubsec_wipe_chunk(q);
    // Frees a fresh chain only; when source and destination are the same, the buffer still belongs
    // to the caller.
    if (q->q_dst_m != nullptr && q->q_dst_m != q->q_src_m) m_freem(q->q_dst_m);
    if (dst_loaded) bus_dmamap_unload(sc->sc_dmat, q->q_cached_dst_map);
    if (src_loaded) bus_dmamap_unload(sc->sc_dmat, q->q_src_map);
    mutex_spin_enter(&sc->sc_mtx);
    sc->sc_freequeue.push(q);
    if (error == ERESTART) {
        // Only while something is in flight: its completion unblocks us.
        if (sc->sc_nqueue > 0) ubsec_feed(sc);
        // With nothing on the chip no interrupt would come to unblock the framework, so the
        // request is failed with ENOMEM instead of being held forever.
        if (sc->sc_nqchip > 0) {
            sc->sc_needwakeup |= UBSEC_WAKEUP_SYMQ;
            ubsec_unlock(sc, false);
            return ERESTART;
        }
        error = ENOMEM;
    }
    ubsec_unlock(sc);
    crp->crp_etype = error;
    crypto_done(crp);
    return error;
}

// Sets up one modular exponentiation in a DMA area of its own and queues it for MCR2. Errors found
// here are reported through krp_status and crypto_kdone, and the function then returns 0, so the
// caller is told once.
int ubsec_kprocess(void* arg, struct cryptkop* krp, int) {
    auto* sc = static_cast<struct ubsec_softc*>(arg);
    if (krp == nullptr || krp->krp_callback == nullptr || sc == nullptr) return EINVAL;

    mutex_spin_enter(&sc->sc_mtx);
    // Releases the key entries that finished since the last call, which could not be freed in the
    // interrupt.
    ubsec_fifo<struct ubsec_q2> finished = sc->sc_q2free;
    sc->sc_q2free = {};
    mutex_spin_exit(&sc->sc_mtx);
    while (struct ubsec_q2* q2 = finished.pop()) ubsec_free_q2(sc, q2);

    int error = 0;
    struct ubsec_q2* q2 = nullptr;
    const bool hwnorm = (sc->sc_flags & UBS_FLAGS_HWNORM) != 0;
    unsigned nbits, normbits, shift, ebits, bbits;
    struct crparam* par = krp->krp_param;
    struct ubsec_mcr* mcr;
    struct ubsec_pktbuf* edesc;
    struct ubsec_ctx_modexp* ctx;

    if (krp->krp_op != CRK_MOD_EXP) {
        error = EOPNOTSUPP;
        goto errout;
    }
    // Base, exponent and modulus in, the result out.
    if (krp->krp_iparams < 3 || krp->krp_oparams < 1 || krp->krp_iparams + krp->krp_oparams > CRK_MAXPARAM) {
        error = EINVAL;
        goto errout;
    }
    q2 = static_cast<struct ubsec_q2*>(kmem_zalloc(sizeof *q2, KM_NONBLOCK));
    if (q2 == nullptr) {
        error = ENOMEM;
        goto errout;
    }
    q2->q_type = UBS_CTXOP_MODEXP;
    q2->q_krp = krp;

    // Sizes go by significant bits, so leading zeros in a parameter do not count. A modulus of
    // zero has none and is refused.
    nbits = ubsec_ksigbits(static_cast<const uint8_t*>(par[2].crp_p), par[2].crp_nbits);
    if (nbits == 0) {
        error = EINVAL;  // no modulus to reduce by
        goto errout;
    }
    // The operand size the chip works with; 0 means the modulus is too long for this chip.
    normbits = ubsec_normbits(nbits, (sc->sc_flags & UBS_FLAGS_BIGKEY) != 0);
    if (normbits == 0) {
        error = E2BIG;
        goto errout;
    }
    // If a 1000-bit modulus is given a size of 1024 bits, the shift is 24. It is stored in the
    // entry because ubsec_callback2 needs it to undo the normalization.
    shift = normbits - nbits;
    q2->q_modbits = nbits;
    q2->q_normbits = normbits;
    q2->q_shiftbits = shift;
    // The caller's output must be able to hold any value below the modulus. Checked now, before
    // the chip does the work.
    if (par[krp->krp_iparams].crp_nbits < nbits) {
        error = ERANGE;
        goto errout;
    }
    if (ubsec_dma_malloc(sc, UBS_KAREA_SIZE, &q2->q_area) != 0) {
        error = ENOMEM;
        goto errout;
    }
    // Operands shorter than their field then end in zeros and not in leftovers.
    memset(q2->q_area.dma_vaddr, 0, UBS_KAREA_SIZE);

    bbits = ubsec_ksigbits(static_cast<const uint8_t*>(par[0].crp_p), par[0].crp_nbits);
    // Compares bit lengths, not values: a base as long as the modulus is passed on even if it is
    // larger.
    if (bbits > nbits) {
        error = E2BIG;
        goto errout;
    }
    if (hwnorm)
        memcpy(karea(q2, UBS_KAREA_BASE), par[0].crp_p, (bbits + 7) / 8);
    else
        ubsec_kshift_r(shift, static_cast<const uint8_t*>(par[0].crp_p), bbits, karea(q2, UBS_KAREA_BASE), normbits);
    ebits = ubsec_ksigbits(static_cast<const uint8_t*>(par[1].crp_p), par[1].crp_nbits);
    if (ebits > nbits) {
        error = E2BIG;
        goto errout;
    }
    if (hwnorm)
        memcpy(karea(q2, UBS_KAREA_EXP), par[1].crp_p, (ebits + 7) / 8);
    else
        ubsec_kshift_r(shift, static_cast<const uint8_t*>(par[1].crp_p), ebits, karea(q2, UBS_KAREA_EXP), normbits);

    edesc = reinterpret_cast<struct ubsec_pktbuf*>(karea(q2, UBS_KAREA_EDESC));
    edesc->pb_addr = q2->q_area.dma_paddr + UBS_KAREA_EXP;
    edesc->pb_next = 0;
    // With hardware normalization just the bytes in use are passed: the exponent 65537 has 17 bits
    // and takes (17 + 7) / 8 = 3 bytes. Otherwise the exponent was shifted into a full-size field,
    // and the whole field is passed.
    edesc->pb_len = hwnorm ? (ebits + 7) / 8 : normbits / 8;

    mcr = reinterpret_cast<struct ubsec_mcr*>(karea(q2, UBS_KAREA_MCR));
    mcr->mcr_pkts = 1;
    mcr->mcr_flags = 0;
    mcr->mcr_cmdctxp = q2->q_area.dma_paddr + UBS_KAREA_CTX;
    mcr->mcr_ipktbuf.pb_addr = q2->q_area.dma_paddr + UBS_KAREA_BASE;
    // The input is a chain of two descriptors, the base in the MCR and the exponent behind it. The
    // modulus travels in the context and not in the data.
    mcr->mcr_ipktbuf.pb_next = q2->q_area.dma_paddr + UBS_KAREA_EDESC;
    mcr->mcr_ipktbuf.pb_len = normbits / 8;
    mcr->mcr_reserved = 0;
    mcr->mcr_pktlen = 0;
    mcr->mcr_opktbuf.pb_addr = q2->q_area.dma_paddr + UBS_KAREA_RESULT;
    mcr->mcr_opktbuf.pb_next = 0;
    mcr->mcr_opktbuf.pb_len = normbits / 8;

    ctx = reinterpret_cast<struct ubsec_ctx_modexp*>(karea(q2, UBS_KAREA_CTX));
    if (hwnorm)
        memcpy(ctx->me_N, par[2].crp_p, (nbits + 7) / 8);
    else
        ubsec_kshift_r(shift, static_cast<const uint8_t*>(par[2].crp_p), nbits, ctx->me_N, normbits);
    // Context length in bytes, the modulus field plus 8 bytes in front of it: 136 for a 1024-bit
    // size.
    ctx->me_len = static_cast<uint16_t>(normbits / 8 + 8);
    ctx->me_op = UBS_CTXOP_MODEXP;
    ctx->me_E_len = static_cast<uint16_t>(hwnorm ? ebits : nbits);
    ctx->me_N_len = static_cast<uint16_t>(nbits);

    sync_area(sc, &q2->q_area, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    mutex_spin_enter(&sc->sc_mtx);
    sc->sc_queue2.push(q2);
    sc->sc_nqueue2++;
    // Counted under the lock, like the queue length next to it. From the push on, the entry
    // belongs to the queues and may be completed as soon as the lock is released.
    ubsecstats.hst_modexp++;
    ubsec_feed2(sc);
    ubsec_unlock(sc);
    return 0;

errout:
    // The entry was zeroed when allocated, so ubsec_dma_free sees a null map and does nothing if
    // the failure came before the area was set up.
    if (q2 != nullptr) {
        ubsec_dma_free(sc, &q2->q_area);
        explicit_memset(q2, 0, sizeof *q2);
        kmem_free(q2, sizeof *q2);
    }
    krp->krp_status = error;
    crypto_kdone(krp);
    return 0;
}

// Connects the driver to autoconfiguration. The softc size given here is what the system allocates
// and device_private later returns.
struct cfattach ubsec_ca = {
    "ubsec", {nullptr, nullptr}, sizeof(struct ubsec_softc), DEVF_PRIV_ALLOC, ubsec_probe, ubsec_attach,
    ubsec_detach, nullptr, nullptr, nullptr,
};

// Module load and unload. Loading creates the hw.ubsec nodes and unloading removes them.
int ubsec_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT: {
        const struct sysctlnode* node = nullptr;
        // Failure to create the node is not passed on: the driver works without the knobs, with
        // both limits at their default of 1.
        if (sysctl_createv(&ubsec_sysctllog, 0, nullptr, &node, 0, SYSCTL_T_NODE, "ubsec", "ubsec opetions",
                           nullptr, 0, nullptr, 0, 6, SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0)
            return 0;
        (void)sysctl_createv(&ubsec_sysctllog, 0, &node, nullptr, SYSCTL_F_READWRITE, SYSCTL_T_INT, "maxbatch",
                             "max ops to batch w/o interrupt", nullptr, 0, &ubsec_maxbatch, sizeof ubsec_maxbatch,
                             SYSCTL_OP_CREATE, SYSCTL_PATH_END);
        (void)sysctl_createv(&ubsec_sysctllog, 0, &node, nullptr, SYSCTL_F_READWRITE, SYSCTL_T_INT, "maxaggr",
                             "max ops to aggregate under one interrupt", nullptr, 0, &ubsec_maxaggr,
                             sizeof ubsec_maxaggr, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
        return 0;
    }
    case MODULE_CMD_FINI:
        sysctl_teardown(&ubsec_sysctllog);
        return 0;
    default: return ENOTTY;
    }
}

}  // extern "C"

// Names pci and opencrypto as the modules this one requires, since the code calls into both.
const modinfo_t modinfo_ubsec = {MODULE_API_VERSION, MODULE_CLASS_DRIVER, ubsec_modcmd, "ubsec", "pci,opencrypto"};
