/*
 * Register accesses and DMA calls arrive through tables of function pointers, and the cookie in
 * each table leads back to the FakeChip or FakeDma that owns it. The chip half changes its
 * modelled state on each register write and computes what a later read returns. The DMA half gives
 * each loaded buffer a range of bus addresses, recorded in regions, so that ptr can turn an
 * address the driver handed out back into host memory. Memory from the tag's own allocator is also
 * kept in allocated, which decides how a load is cut into segments.
 */
#include "dev/ic/tests/ahc_fake_chip.h"

#include <stdlib.h>
#include <string.h>

#include <machine/bus_funcs.h>

#include "dev/ic/aic7xxxvar.h"
#include "sys/errno.h"

namespace ahc_test {

namespace {

FakeChip* chip_of(void* t) { return static_cast<FakeChip*>(t); }
uint8_t r1(void* t, bus_space_handle_t, bus_size_t o) { return chip_of(t)->read((unsigned)o); }
void w1(void* t, bus_space_handle_t, bus_size_t o, uint8_t v) { chip_of(t)->write((unsigned)o, v); }

}  // namespace

// Zero slots become one, because slot() takes its index modulo nslots.
FakeChip::FakeChip(unsigned n) : nslots(n == 0 ? 1 : n), slots(n == 0 ? 1 : n) {
    // The tag points at this very object, so a copy's tag would still reach the original.
    tag_.bs_cookie = this;
    tag_.bs_r_1 = r1;
    tag_.bs_w_1 = w1;
    for (auto& s : slots) s.fill(0);
}

void FakeChip::attach(struct ahc_adapter_state* ahc) {
    ahc->tag = &tag_;
    ahc->bsh = 0;
}

bool FakeChip::paused() const {
    // Three separate causes: the driver's request, a status bit still set, and the latch left by
    // CLRINT. Writing HCNTRL without PAUSE therefore does not start the sequencer while one of
    // these status bits is still set.
    return (hcntrl & PAUSE) != 0 || (intstat & (SEQINT | SCSIINT | BRKADRINT)) != 0 || int_paused_;
}

uint8_t FakeChip::read(unsigned reg) {
    reg &= 0xff;
    if (on_read) {
        // The hook returns int so that 0xff is a real answer and a negative value can mean "use
        // the model".
        int v = on_read(reg);
        if (v >= 0) return (uint8_t)v;
    }
    switch (reg) {
    case SCSISIGI: return scsisigi;
    case SSTAT0: return sstat0;
    case SSTAT1: return sstat1;
    case SEQADDR0: return (uint8_t)seqaddr;
    case SEQADDR1: return (uint8_t)(seqaddr >> 8);
    case HCNTRL: {
        // Both bits are worked out afresh instead of echoing the last write; with reset_acked
        // false a requested reset never shows its acknowledge.
        uint8_t v = (uint8_t)(hcntrl & ~(PAUSE | CHIPRSTACK));
        if (paused()) v |= PAUSE;
        if ((hcntrl & CHIPRST) != 0 && reset_acked) v |= CHIPRSTACK;
        return v;
    }
    case INTSTAT: return intstat;
    case AHC_ERROR: return error;
    default: break;
    }
    // With 16 slots, SCBPTR 18 reads slot 2.
    if (reg >= SCB_BASE && reg < SCB_BASE + 64) return slot(regs[SCBPTR])[reg - SCB_BASE];
    return regs[reg];
}

void FakeChip::write(unsigned reg, uint8_t v) {
    reg &= 0xff;
    // Logged under the masked register number and before the hook runs, so a write made from
    // inside on_write appears after the one that caused it.
    writes.push_back({reg, v});
    switch (reg) {
    case SCSISIGO: scsisigo = v; break;
    case CLRSINT0: sstat0 &= (uint8_t)~v; break;
    case CLRSINT1: sstat1 &= (uint8_t)~v; break;
    case SEQADDR0:
        seqaddr = (uint16_t)((seqaddr & 0xff00) | v);
        // An instruction takes four bytes. Writing 0x23 and then 0x01 to the high half gives
        // seqaddr 0x123 and RAM byte 0x48c. SEQRAM writes advance only the RAM address, not
        // seqaddr.
        ram_addr_ = 4u * seqaddr;
        break;
    case SEQADDR1:
        seqaddr = (uint16_t)((seqaddr & 0x00ff) | (v & 0x03) << 8);
        ram_addr_ = 4u * seqaddr;
        break;
    case SEQRAM:
        if (program.size() <= ram_addr_) program.resize(ram_addr_ + 1, 0);
        program[ram_addr_++] = v;
        break;
    case HCNTRL:
        hcntrl = v;
        if ((v & PAUSE) == 0) {
            unpauses++;
            int_paused_ = false;
        }
        break;
    case CLRINT:
        // The sequencer stopped for the interrupt stays stopped until
        // the driver lets it go.
        if ((intstat & (SEQINT | SCSIINT | BRKADRINT)) != 0) int_paused_ = true;
        // These clears must follow the latch above, which tests the very bits they drop.
        if (v & CLRSEQINT) intstat &= (uint8_t)~SEQINT_MASK;
        if (v & CLRCMDINT) intstat &= (uint8_t)~CMDCMPLT;
        if (v & CLRSCSIINT) intstat &= (uint8_t)~SCSIINT;
        if (v & CLRBRKADRINT) intstat &= (uint8_t)~BRKADRINT;
        if (v & CLRPARERR) error &= (uint8_t)~(DPARERR | MPARERR | PCIERRSTAT);
        break;
    default:
        if (reg >= SCB_BASE && reg < SCB_BASE + 64)
            slot(regs[SCBPTR])[reg - SCB_BASE] = v;
        else
            regs[reg] = v;
        break;
    }
    // Running last lets a hook see the new state and override it, as when a test sets hcntrl back
    // to PAUSE to imitate a single step.
    if (on_write) on_write(reg, v);
}

std::vector<uint8_t> FakeChip::written(unsigned reg) const {
    std::vector<uint8_t> out;
    for (const auto& w : writes)
        if (w.reg == reg) out.push_back(w.value);
    return out;
}

// ---- DMA.

namespace {

FakeDma* dma_of(bus_dma_tag_t t) { return static_cast<FakeDma*>(t->dt_cookie); }

int map_create(bus_dma_tag_t t, bus_size_t size, int nsegs, bus_size_t maxsegsz, bus_size_t boundary, int flags,
               bus_dmamap_t* mapp) {
    FakeDma* d = dma_of(t);
    // The count advances on failure too, so exactly one call fails and a retry succeeds; -1 never
    // matches. Loads and allocations count the same way.
    if (d->creates++ == d->create_fail_at) return ENOMEM;
    // The header and its segment array share one block, so a single free releases both.
    auto* map = static_cast<bus_dmamap_t>(
        calloc(1, sizeof(struct arm32_bus_dmamap) + sizeof(bus_dma_segment_t) * (size_t)nsegs));
    map->map_size = size;
    map->map_segcnt = nsegs;
    map->map_maxmaxsegsz = maxsegsz;
    map->map_maxsegsz = maxsegsz;
    map->map_boundary = boundary;
    map->map_flags = flags;
    map->dm_segs = reinterpret_cast<bus_dma_segment_t*>(map + 1);
    *mapp = map;
    return 0;
}

void forget_map(FakeDma* d, bus_dmamap_t map) {
    for (size_t i = 0; i < d->regions.size();)
        if (d->regions[i].map == map)
            d->regions.erase(d->regions.begin() + (long)i);
        else
            i++;
}

void map_destroy(bus_dma_tag_t t, bus_dmamap_t map) {
    // Regions are matched by map pointer, and a later calloc may return the same address, so stale
    // entries have to go first.
    forget_map(dma_of(t), map);
    free(map);
}

// One segment per 4 KiB page of the host buffer, consecutive bus pages.
int map_load(bus_dma_tag_t t, bus_dmamap_t map, void* buf, bus_size_t len, struct proc*, int) {
    FakeDma* d = dma_of(t);
    if (d->loads++ == d->load_fail_at) return ENOMEM;
    // Checked before bus_for, so a refused length records no region and uses up no bus addresses.
    if (len > map->map_size) return EINVAL;
    auto* p = static_cast<uint8_t*>(buf);
    uint32_t bus = d->bus_for(p, len, map);
    bool contiguous = d->is_allocated(p, len);
    int n = 0;
    size_t done = 0;
    while (done < len) {
        // Bytes left in the current host page. A 600-byte buffer at page offset 3840 gives pieces
        // of 256 and 344 bytes.
        size_t in_page = 4096 - ((uintptr_t)(p + done) & 4095);
        size_t seg = len - done < in_page ? len - done : in_page;
        // After the first piece, each one starts on a page boundary, so an ordinary buffer gets a
        // new segment per page. Allocated memory merges until map_maxsegsz would be exceeded.
        if (n > 0 && map->dm_segs[n - 1].ds_len + seg <= map->map_maxsegsz &&
            (contiguous || ((uintptr_t)(p + done) & 4095) != 0)) {
            map->dm_segs[n - 1].ds_len += seg;
        } else {
            if (n == map->map_segcnt) {
                // bus_for has already recorded the region, so a failed load must take it out
                // again.
                forget_map(d, map);
                return EFBIG;
            }
            map->dm_segs[n].ds_addr = bus + (uint32_t)done;
            map->dm_segs[n].ds_len = seg;
            n++;
        }
        done += seg;
    }
    map->dm_nsegs = n;
    map->dm_mapsize = len;
    return 0;
}

void map_unload(bus_dma_tag_t t, bus_dmamap_t map) {
    FakeDma* d = dma_of(t);
    d->unloads++;
    // Memory from dmamem_alloc stays known: only buffer loads go.
    for (size_t i = 0; i < d->regions.size();)
        if (d->regions[i].map == map)
            d->regions.erase(d->regions.begin() + (long)i);
        else
            i++;
    map->dm_nsegs = 0;
    map->dm_mapsize = 0;
}

void map_sync(bus_dma_tag_t t, bus_dmamap_t map, bus_addr_t off, bus_size_t len, int ops) {
    FakeDma* d = dma_of(t);
    // Adding the offset to the first segment works because bus addresses run on across segments.
    // An unloaded map logs the bare offset.
    uint32_t base = map->dm_nsegs > 0 ? (uint32_t)map->dm_segs[0].ds_addr : 0;
    d->syncs.push_back({base + (uint32_t)off, (uint32_t)len, ops});
}

int mem_alloc(bus_dma_tag_t t, bus_size_t size, bus_size_t align, bus_size_t, bus_dma_segment_t* segs, int,
              int* rsegs, int) {
    FakeDma* d = dma_of(t);
    if (d->allocs++ == d->alloc_fail_at) return ENOMEM;
    // Rounds up to whole pages: 5000 becomes 8192. The segment still reports the size asked for.
    size_t len = (size + 4095) & ~size_t{4095};
    void* p = aligned_alloc(align < 4096 ? 4096 : align, len);
    memset(p, 0, len);
    d->allocated.push_back({static_cast<uint8_t*>(p), len});
    // This is the host pointer, not a bus address; mem_map and mem_free cast it back, and the
    // device's address comes only from map_load.
    segs[0].ds_addr = reinterpret_cast<bus_addr_t>(p);
    segs[0].ds_len = size;
    *rsegs = 1;
    return 0;
}
void mem_free(bus_dma_tag_t t, bus_dma_segment_t* segs, int) {
    FakeDma* d = dma_of(t);
    auto* p = reinterpret_cast<uint8_t*>(segs[0].ds_addr);
    for (size_t i = 0; i < d->allocated.size(); i++)
        if (d->allocated[i].first == p) {
            d->allocated.erase(d->allocated.begin() + (long)i);
            break;
        }
    // Without this, ptr could still translate a bus address into freed memory.
    for (size_t i = 0; i < d->regions.size();)
        if (d->regions[i].host == p)
            d->regions.erase(d->regions.begin() + (long)i);
        else
            i++;
    free(p);
}
int mem_map(bus_dma_tag_t, bus_dma_segment_t* segs, int, size_t, void** kvap, int) {
    *kvap = reinterpret_cast<void*>(segs[0].ds_addr);
    return 0;
}
void mem_unmap(bus_dma_tag_t, void*, size_t) {}

}  // namespace

FakeDma::FakeDma() {
    tag_.dt_cookie = this;
    tag_.dmamap_create = map_create;
    tag_.dmamap_destroy = map_destroy;
    tag_.dmamap_load = map_load;
    tag_.dmamap_unload = map_unload;
    // One function logs both directions; the ops value tells them apart.
    tag_.dmamap_sync_pre = map_sync;
    tag_.dmamap_sync_post = map_sync;
    tag_.dmamem_alloc = mem_alloc;
    tag_.dmamem_free = mem_free;
    tag_.dmamem_map = mem_map;
    tag_.dmamem_unmap = mem_unmap;
}

FakeDma::~FakeDma() {}

uint32_t FakeDma::bus_for(uint8_t* host, size_t len, bus_dmamap_t map) {
    // Keep the buffer's offset in its page, so segments split where the
    // host pages do.
    uint32_t bus = (next_bus & ~4095u) + (uint32_t)((uintptr_t)host & 4095);
    // Rounds the end up to a page and leaves one page unused. With next_bus 0x100000, 600 bytes at
    // page offset 0xf00 get bus 0x100f00, and the next load starts from page 0x103000. An overrun
    // then finds no region.
    next_bus = (bus + (uint32_t)len + 8191) & ~4095u;
    regions.push_back({host, len, bus, map});
    return bus;
}

// The whole range must lie inside a single allocation.
bool FakeDma::is_allocated(const uint8_t* p, size_t len) const {
    for (const auto& a : allocated)
        if (p >= a.first && p + len <= a.first + a.second) return true;
    return false;
}

// The range must fit in one region. The sums are 64-bit so that an address near the top of the
// 32-bit space cannot wrap round and match.
uint8_t* FakeDma::ptr(uint32_t bus, size_t len) {
    for (auto& r : regions)
        if (bus >= r.bus && (uint64_t)bus + len <= (uint64_t)r.bus + r.len) return r.host + (bus - r.bus);
    return nullptr;
}

}  // namespace ahc_test
