// The host Tulip: see tulip_rig.h.

#include "dev/ic/tests/tulip_rig.h"

#include <stdlib.h>
#include <string.h>

#include "sys/errno.h"
#include "sys/mbuf.h"

namespace tlp_test {

// Backs the bus_dma and bus_space tags with host memory and plays the chip behind the registers.
// Loading a map adds regions, each with a bus address and a device copy; syncs move bytes between
// the copies, and the chip reads descriptors and buffers through dev_ptr only. Register writes
// start the work: a list address sets a ring cursor and a transmit poll walks the ring. The lookup
// here needs the whole range inside one region and gives null otherwise, which the ring code
// records as a fault.
dma_region* fake_dma::find(uint32_t bus, size_t len) {
    for (auto& r : regions)
        if (bus >= r.bus && bus + len <= r.bus + r.len) return &r;
    return nullptr;
}

// The pointer leads into the device's copy, not the host buffer, and is good only until the map is
// unloaded.
uint8_t* fake_dma::dev_ptr(uint32_t bus, size_t len) {
    dma_region* r = find(bus, len);
    return r == nullptr ? nullptr : r->dev.data() + (bus - r->bus);
}

namespace {

fake_dma* dma_of(bus_dma_tag_t t) { return static_cast<fake_dma*>(t->dt_cookie); }

// The returned reference lasts until the region list next changes, so callers use it at once.
dma_region& add_region(fake_dma* d, bus_dmamap_t map, void* buf, size_t len, bool zero) {
    dma_region r;
    r.host = static_cast<uint8_t*>(buf);
    r.len = len;
    r.bus = d->next_bus;
    // Rounds up to whole 4 KB pages and leaves one more page unused: a 1,500-byte buffer at
    // 0x100000 puts the next at 0x102000. A range that runs past its buffer therefore never lands
    // in a neighbour.
    d->next_bus += (uint32_t)((len + 0xfff) & ~size_t{0xfff}) + 0x1000;
    // Memory behind a fresh mapping holds what the cache never wrote back.
    r.dev.assign(len, zero ? 0 : 0xa5);
    r.map = map;
    d->regions.push_back(std::move(r));
    return d->regions.back();
}

int map_create(bus_dma_tag_t t, bus_size_t size, int nsegs, bus_size_t maxsegsz, bus_size_t, int flags,
               bus_dmamap_t* mapp) {
    fake_dma* d = dma_of(t);
    // A failed call counts too, so only the chosen creation fails and the next succeeds. The
    // default of -1 matches no call.
    if (d->create_fail_at == d->creates++) return ENOMEM;
    // Map and segment array share one allocation, with the segments right behind the struct, so a
    // single free releases both.
    auto* map = static_cast<bus_dmamap_t>(
        calloc(1, sizeof(struct arm32_bus_dmamap) + sizeof(bus_dma_segment_t) * (size_t)nsegs));
    map->map_size = size;
    map->map_segcnt = nsegs;
    map->map_maxmaxsegsz = maxsegsz;
    map->map_flags = flags;
    map->dm_segs = reinterpret_cast<bus_dma_segment_t*>(map + 1);
    *mapp = map;
    return 0;
}

void map_unload(bus_dma_tag_t t, bus_dmamap_t map) {
    fake_dma* d = dma_of(t);
    // The index stays put after an erase because the next region has moved into its place.
    // Unloading a map without regions just resets its counts.
    for (size_t i = 0; i < d->regions.size();)
        if (d->regions[i].map == map)
            d->regions.erase(d->regions.begin() + (long)i);
        else
            i++;
    map->dm_nsegs = 0;
    map->dm_mapsize = 0;
}

void map_destroy(bus_dma_tag_t t, bus_dmamap_t map) {
    // Regions are matched by map pointer, so they must go before the memory does; a later map at
    // the same address would otherwise inherit them.
    map_unload(t, map);
    free(map);
}

int map_load(bus_dma_tag_t t, bus_dmamap_t map, void* buf, bus_size_t len, struct proc*, int) {
    fake_dma* d = dma_of(t);
    if (len > map->map_size) return EFBIG;
    // The control area is known by its length alone. It starts zeroed and does not count as a
    // receive load.
    bool control = len == d->control_len;
    if (!control) {
        const int n = d->rx_loads++;
        // With rx_load_fail_at 3 and rx_load_fails 2, loads 3 and 4 fail and load 5 succeeds,
        // since failed loads are counted as well.
        if (d->rx_load_fail_at >= 0 && n >= d->rx_load_fail_at && n < d->rx_load_fail_at + d->rx_load_fails)
            return ENOMEM;
    }
    dma_region& r = add_region(d, map, buf, len, control);
    map->dm_segs[0].ds_addr = r.bus;
    map->dm_segs[0].ds_len = len;
    map->dm_nsegs = 1;
    map->dm_mapsize = len;
    return 0;
}

int map_load_mbuf(bus_dma_tag_t t, bus_dmamap_t map, struct mbuf* m0, int) {
    fake_dma* d = dma_of(t);
    // Empty mbufs take no segment: lengths 14, 0 and 100 need two. Counting before adding means a
    // chain that is refused leaves no regions behind.
    int n = 0;
    for (struct mbuf* m = m0; m != nullptr; m = m->m_next)
        if (m->m_len > 0) n++;
    if (n > map->map_segcnt || (bus_size_t)m0->m_pkthdr.pktlen > map->map_size) return EFBIG;
    int i = 0;
    for (struct mbuf* m = m0; m != nullptr; m = m->m_next) {
        if (m->m_len <= 0) continue;
        dma_region& r = add_region(d, map, m->m_data, (size_t)m->m_len, false);
        map->dm_segs[i].ds_addr = r.bus;
        map->dm_segs[i].ds_len = (bus_size_t)m->m_len;
        i++;
    }
    map->dm_nsegs = n;
    map->dm_mapsize = (bus_size_t)m0->m_pkthdr.pktlen;
    return 0;
}

// Applies ops to [off, off + len) of the map, segment by segment.
void map_sync(bus_dma_tag_t t, bus_dmamap_t map, bus_addr_t off, bus_size_t len, int ops) {
    fake_dma* d = dma_of(t);
    // base is the current region's offset within the map, which relies on regions being kept in
    // load order. With segments of 14 and 100 bytes, a sync of 20 bytes at offset 10 covers bytes
    // 10 to 13 of the first and 0 to 15 of the second.
    size_t base = 0;
    for (auto& r : d->regions) {
        if (r.map != map) continue;
        size_t lo = off > base ? off - base : 0;
        size_t hi = off + len < base + r.len ? off + len - base : r.len;
        // For a region outside the range the unsigned subtractions above may have wrapped, so the
        // overlap is tested on the unsubtracted values too.
        if (off + len > base && off < base + r.len && lo < hi) {
            d->syncs.push_back({r.bus + (uint32_t)lo, hi - lo, ops});
            if (ops & BUS_DMASYNC_PREWRITE) memcpy(r.dev.data() + lo, r.host + lo, hi - lo);
            if (ops & BUS_DMASYNC_POSTREAD) memcpy(r.host + lo, r.dev.data() + lo, hi - lo);
            // The mark belongs to the whole region, even when only part of it is synced.
            if (ops & BUS_DMASYNC_PREREAD) r.device_may_write = true;
            if (ops & BUS_DMASYNC_POSTREAD) r.device_may_write = false;
        }
        base += r.len;
    }
}

int mem_alloc(bus_dma_tag_t, bus_size_t size, bus_size_t align, bus_size_t, bus_dma_segment_t* segs, int, int* rsegs,
              int) {
    size_t len = (size + 4095) & ~size_t{4095};
    void* p = aligned_alloc(align < 4096 ? 4096 : align, len);
    memset(p, 0, len);
    // The segment carries the host pointer here, which mem_map hands back and mem_free releases. A
    // bus address is given out only when a map is loaded.
    segs[0].ds_addr = reinterpret_cast<bus_addr_t>(p);
    segs[0].ds_len = size;
    *rsegs = 1;
    return 0;
}
void mem_free(bus_dma_tag_t, bus_dma_segment_t* segs, int) { free(reinterpret_cast<void*>(segs[0].ds_addr)); }
int mem_map(bus_dma_tag_t, bus_dma_segment_t* segs, int, size_t, void** kvap, int) {
    *kvap = reinterpret_cast<void*>(segs[0].ds_addr);
    return 0;
}
void mem_unmap(bus_dma_tag_t, void*, size_t) {}

// ---- The register file.

fake_tulip* chip_of(void* t) { return static_cast<fake_tulip*>(t); }

// Status is held apart from the array because writes to it clear bits instead of storing them.
uint32_t csr_read(void* t, bus_space_handle_t, bus_size_t o) {
    fake_tulip* c = chip_of(t);
    int n = (int)(o >> c->regshift);
    if (n == TLP_CSR_STATUS) return c->status;
    if (n == TLP_CSR_BUSMODE) return c->csr[0] & ~TLP_BM_SWR;  // resets at once
    return c->csr[n & 31];
}

void csr_write(void* t, bus_space_handle_t, bus_size_t o, uint32_t v) {
    fake_tulip* c = chip_of(t);
    int n = (int)(o >> c->regshift);
    // Logged by byte offset as the driver wrote it, before decoding, so users of the log must
    // apply regshift themselves.
    c->writes.push_back({(int)o, v});
    switch (n) {
        case TLP_CSR_TXPOLL:
            if (!c->tx_hold) c->poll_tx();
            break;
        case TLP_CSR_RXLIST:
            c->csr[n] = v;
            // An address becomes a descriptor index: 0x4020 past cdbase is receive descriptor 2.
            // Writing 0 leaves the cursor where it was.
            if (v != 0) c->rxcur = c->rxindex(v);
            break;
        case TLP_CSR_TXLIST:
            c->csr[n] = v;
            if (v != 0) c->txcur = c->txindex(v);
            break;
        // Writing a one clears that bit: status 0x41 with 0x40 written leaves 0x01.
        case TLP_CSR_STATUS: c->status &= ~v; break;
        case TLP_CSR_OPMODE: {
            uint32_t old = c->csr[n];
            c->csr[n] = v;
            if (c->never_stops) break;
            // Only the change from running to stopped raises the stopped bit; clearing a start bit
            // that is already clear reports nothing.
            if ((old & TLP_OM_ST) && !(v & TLP_OM_ST)) c->status |= TLP_ST_TPS;
            if ((old & TLP_OM_SR) && !(v & TLP_OM_SR)) c->status |= TLP_ST_RPS;
            break;
        }
        default: c->csr[n & 31] = v; break;
    }
}

void csr_write_1(void* t, bus_space_handle_t, bus_size_t o, uint8_t v) {
    chip_of(t)->writes.push_back({(int)o, v});
}

}  // namespace

// Descriptors are read from the device's copy, so one the driver filled but did not sync still
// shows its old contents to the chip.
uint32_t* fake_tulip::txdesc(int i) {
    return reinterpret_cast<uint32_t*>(dma->dev_ptr(cdbase + 16 * (uint32_t)i, 16));
}
uint32_t* fake_tulip::rxdesc(int i) {
    return reinterpret_cast<uint32_t*>(dma->dev_ptr(cdbase + 0x4000 + 16 * (uint32_t)i, 16));
}

void fake_tulip::poll_tx() {
    // Bounds the walk to two trips round the ring, whatever the descriptors say.
    for (int guard = 0; guard < 2 * TLP_NTXDESC; guard++) {
        if (txcur < 0 || txcur >= TLP_NTXDESC) {
            faults += "transmit ran off the ring; ";
            return;
        }
        uint32_t* d = txdesc(txcur);
        // The cursor stays on this descriptor, so the next poll resumes here once the driver has
        // handed it over.
        if ((d[0] & TDSTAT_OWN) == 0) return;  // suspended
        const uint32_t ctl = d[1];
        const uint32_t len = ctl & TDCTL_SIZE1_MASK;
        uint8_t* buf = dma->dev_ptr(d[2], len);
        if (buf == nullptr) {
            faults += "transmit buffer outside every mapping; ";
            return;
        }
        uint32_t done = 0;
        if (ctl & TDCTL_Tx_SET) {
            std::vector<uint32_t> w(TLP_SETUP_WORDS);
            memcpy(w.data(), buf, TLP_SETUP_SIZE);
            setups.push_back(w);
            setup_ctl.push_back(ctl);
        } else {
            // The frame being gathered is a member, so one whose later descriptors arrive with
            // another poll is still completed.
            if (ctl & TDCTL_Tx_FS) frame.clear();
            frame.insert(frame.end(), buf, buf + len);
            if (ctl & TDCTL_Tx_LS) {
                sent.push_back(frame);
                frame.clear();
                done = tx_done_status;
                // The injected status is used up by one frame; those after it complete with 0.
                tx_done_status = 0;
            }
        }
        d[0] = done;
        if (ctl & TDCTL_Tx_IC) status |= TLP_ST_TI | TLP_ST_NIS;
        if (done & TDSTAT_TX_UF) status |= TLP_ST_UNF | TLP_ST_AIS;
        // Chaining takes precedence over the end-of-ring bit. A next pointer outside the ring
        // gives a bad index, which the check at the top of the loop reports.
        if (chain || (ctl & TDCTL_CH))
            txcur = txindex(d[3]);
        else if (ctl & TDCTL_ER)
            txcur = 0;
        else
            txcur++;
    }
}

// Takes one descriptor per frame, so the status carries both the first and last marks. Without an
// owned descriptor it raises the no-buffer status and leaves the cursor in place.
bool fake_tulip::receive(const std::vector<uint8_t>& f, uint32_t extra, int flen_override) {
    uint32_t* d = rxdesc(rxcur);
    if ((d[0] & TDSTAT_OWN) == 0) {
        status |= TLP_ST_RU | TLP_ST_AIS;
        return false;
    }
    const uint32_t ctl = d[1];
    const size_t room = ctl & TDCTL_SIZE1_MASK;
    uint8_t* buf = dma->dev_ptr(d[2], room);
    if (buf == nullptr) {
        faults += "receive buffer outside every mapping; ";
        return false;
    }
    // The lookup cannot fail here because dev_ptr has just found the same range. The frame is
    // still delivered after the fault is noted.
    if (!dma->find(d[2], room)->device_may_write) faults += "receive into a buffer not synced for the device; ";
    memcpy(buf, f.data(), f.size() < room ? f.size() : room);
    // The reported length adds 4 bytes for the CRC, so a 60-byte frame shows 64. It is not cut to
    // the buffer, although the copy above is.
    uint32_t flen = flen_override >= 0 ? (uint32_t)flen_override : (uint32_t)f.size() + 4;
    d[0] = (flen << TDSTAT_RX_FL_SHIFT) | TDSTAT_RX_FSLS | extra;
    status |= TLP_ST_RI | TLP_ST_NIS;
    if (chain || (ctl & TDCTL_CH))
        rxcur = rxindex(d[3]);
    else if (ctl & TDCTL_ER)
        rxcur = 0;
    else
        rxcur++;
    // Going back to 0 after noting the fault keeps the next call inside the ring.
    if (rxcur >= TLP_NRXDESC) {
        faults += "receive ran off the ring; ";
        rxcur = 0;
    }
    return true;
}

std::vector<uint32_t> fake_tulip::writes_to(int n) const {
    std::vector<uint32_t> v;
    // The log holds offsets, so CSR 5 with a regshift of 3 is matched as 40.
    for (auto& w : writes)
        if (w.first == n << regshift) v.push_back(w.second);
    return v;
}

struct bus_space* space_tag(fake_tulip* chip) {
    auto* t = new bus_space{};
    t->bs_cookie = chip;
    t->bs_r_4 = csr_read;
    t->bs_w_4 = csr_write;
    t->bs_w_1 = csr_write_1;
    return t;
}

// The tag is returned by value but keeps a pointer to dma, which must outlive it. Both sync hooks
// share one routine, which tells the direction from the ops.
struct arm32_bus_dma_tag dma_tag(fake_dma* dma) {
    struct arm32_bus_dma_tag t {};
    t.dt_cookie = dma;
    t.dmamap_create = map_create;
    t.dmamap_destroy = map_destroy;
    t.dmamap_load = map_load;
    t.dmamap_load_mbuf = map_load_mbuf;
    t.dmamap_unload = map_unload;
    t.dmamap_sync_pre = map_sync;
    t.dmamap_sync_post = map_sync;
    t.dmamem_alloc = mem_alloc;
    t.dmamem_free = mem_free;
    t.dmamem_map = mem_map;
    t.dmamem_unmap = mem_unmap;
    return t;
}

}  // namespace tlp_test
