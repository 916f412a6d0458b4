// The USB host tests' DMA tag over host memory (usb_host_dma.h).

#include "dev/usb/tests/usb_host_dma.h"

#include <stdlib.h>
#include <string.h>

#include <map>

#include "sys/errno.h"

namespace usbhostdma {
namespace {

// Backs a DMA tag with heap memory. mem_alloc gives each allocation a made-up bus address and
// records it in chunks under that address; mem_map and mem_free find the record again through the
// segment's address, while map_load goes the other way, from a host pointer to its bus address.
// Tests take the method table from tag() and reach memory from a bus address through host_of().
// chunks, next_bus and alloc_count are globals, so all users of the tag share them.
struct dma_chunk {
    void* host;
    size_t len;
};
std::map<bus_addr_t, dma_chunk> chunks;
// Starts above 0, so bus_of can return 0 for a pointer that lies in no chunk.
bus_addr_t next_bus = 0x100000;
int alloc_count = 0;

// upper_bound finds the first chunk starting after bus, so the one before it is the only
// candidate. With 4096 bytes at 0x100000, bus 0x100ff0 passes for n = 16 and gives null for n =
// 17.
void* chunk_host(bus_addr_t bus, size_t n) {
    auto it = chunks.upper_bound(bus);
    if (it == chunks.begin()) return nullptr;
    --it;
    if (bus < it->first || bus + n > it->first + it->second.len) return nullptr;
    return static_cast<char*>(it->second.host) + (bus - it->first);
}

bus_addr_t bus_of(void* p) {
    for (auto& [bus, c] : chunks)
        if ((char*)p >= (char*)c.host && (char*)p < (char*)c.host + c.len) return bus + ((char*)p - (char*)c.host);
    return 0;
}

int mem_alloc(bus_dma_tag_t, bus_size_t size, bus_size_t align, bus_size_t, bus_dma_segment_t* segs, int nsegs,
              int* rsegs, int) {
    if (nsegs < 1) return EINVAL;
    // Bus addresses keep the page layout a real allocation would have.
    size_t a = align < 64 ? 64 : align;
    if (size >= 4096 && a < 4096) a = 4096;
    // aligned_alloc wants a multiple of the alignment: 5000 bytes at 4096 become 8192. The chunk
    // still records 5000.
    void* p = aligned_alloc(a, (size + a - 1) / a * a);
    if (p == nullptr) return ENOMEM;
    memset(p, 0, size);
    bus_addr_t bus = (next_bus + a - 1) / a * a;
    // The 0x1000 gap keeps neighbouring chunks apart, so an address just past one allocation
    // belongs to none.
    next_bus = bus + size + 0x1000;
    chunks[bus] = {p, size};
    segs[0].ds_addr = bus;
    segs[0].ds_len = size;
    *rsegs = 1;
    alloc_count++;
    return 0;
}
void mem_free(bus_dma_tag_t, bus_dma_segment_t* segs, int) {
    auto it = chunks.find(segs[0].ds_addr);
    if (it == chunks.end()) return;
    free(it->second.host);
    chunks.erase(it);
}
int mem_map(bus_dma_tag_t, bus_dma_segment_t* segs, int, size_t, void** kvap, int) {
    auto it = chunks.find(segs[0].ds_addr);
    if (it == chunks.end()) return EINVAL;
    *kvap = it->second.host;
    return 0;
}
void mem_unmap(bus_dma_tag_t, void*, size_t) {}
int map_create(bus_dma_tag_t, bus_size_t size, int nsegments, bus_size_t, bus_size_t, int, bus_dmamap_t* mapp) {
    // The map and its segment array share one block, with the segments right behind the struct, so
    // map_destroy needs a single free.
    auto* m = static_cast<struct arm32_bus_dmamap*>(
        calloc(1, sizeof(struct arm32_bus_dmamap) + sizeof(bus_dma_segment_t) * (size_t)nsegments));
    m->map_size = size;
    m->map_segcnt = nsegments;
    m->map_segs = reinterpret_cast<bus_dma_segment_t*>(m + 1);
    m->map_flags = _BUS_DMAMAP_COHERENT;
    *mapp = m;
    return 0;
}
void map_destroy(bus_dma_tag_t, bus_dmamap_t m) { free(m); }
int map_load(bus_dma_tag_t, bus_dmamap_t m, void* buf, bus_size_t len, struct proc*, int) {
    // One segment always describes the buffer, because mem_alloc makes contiguous chunks. buf may
    // point into the middle of one.
    m->map_segs[0].ds_addr = bus_of(buf);
    m->map_segs[0].ds_len = len;
    m->map_nsegs = 1;
    m->map_mapsize = len;
    return 0;
}
void map_unload(bus_dma_tag_t, bus_dmamap_t m) { m->map_nsegs = 0; }

struct arm32_bus_dma_tag host_tag = [] {
    struct arm32_bus_dma_tag t {};
    t.dmamap_create = map_create;
    t.dmamap_destroy = map_destroy;
    t.dmamap_load = map_load;
    t.dmamap_unload = map_unload;
    t.dmamem_alloc = mem_alloc;
    t.dmamem_free = mem_free;
    t.dmamem_map = mem_map;
    t.dmamem_unmap = mem_unmap;
    return t;
}();

}  // namespace

bus_dma_tag_t tag() { return &host_tag; }
int allocs() { return alloc_count; }
void* host_of(bus_addr_t bus, size_t n) { return chunk_host(bus, n); }

}  // namespace usbhostdma
