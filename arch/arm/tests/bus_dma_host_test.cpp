// Bus DMA over fake memory: host pages posing as kernel memory at chosen
// physical addresses, the cache operations recorded.
#include <gtest/gtest.h>

#include <string.h>

#include <machine/cpufunc.h>

#include <vector>

#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "tests/host/host_bus_md.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_pmap.h"
#include "uvm/uvm_map.h"

namespace {

constexpr unsigned long kPage = 4096;

struct Seg {
    bus_addr_t addr;
    bus_size_t len;
    bool operator==(const Seg&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seg& s) {
    return os << "{" << std::hex << s.addr << ", " << s.len << "}";
}
std::vector<Seg> segs_of(bus_dmamap_t m) {
    std::vector<Seg> v;
    for (int i = 0; i < m->dm_nsegs; i++) v.push_back({m->dm_segs[i].ds_addr, m->dm_segs[i].ds_len});
    return v;
}

using Op = host::cpu_op;

struct arm32_bus_dma_tag tag(struct arm32_dma_range* ranges, int n) {
    return {.dt_ranges = ranges,
            .dt_nranges = n,
            .dt_cookie = nullptr,
            _BUS_DMAMAP_FUNCS,
            _BUS_DMAMEM_FUNCS,
            _BUS_DMATAG_FUNCS,
            .dt_refs = 0,
            .dt_may_bounce = nullptr};
}
std::vector<Op> cache_ops() { return host::cpu_ops_take(true); }

class BusDma : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        host::bus_md_reset();
        arm_dcache_align = 32;
        arm_dcache_align_mask = 31;
        (void)cache_ops();
    }
    void TearDown() override {
        destroy_maps();
        for (auto& [p, n] : pages_) host::page_free(p, n);
        host::bus_md_reset();
    }
    // npages of host memory at physical pa (each page at pa + i * stride).
    char* buffer(size_t npages, paddr_t pa, bool uncached = false, size_t stride = kPage) {
        auto* p = static_cast<char*>(host::page_alloc(npages));
        pages_.push_back({p, npages});
        for (size_t i = 0; i < npages; i++) host::bus_md_map(p + i * kPage, kPage, pa + i * stride, uncached);
        return p;
    }
    bus_dmamap_t make_map(bus_dma_tag_t t, bus_size_t size, int nsegs, bus_size_t maxseg, bus_size_t boundary) {
        bus_dmamap_t m = nullptr;
        EXPECT_EQ(bus_dmamap_create(t, size, nsegs, maxseg, boundary, BUS_DMA_NOWAIT, &m), 0);
        maps_.push_back({t, m});
        return m;
    }
    void destroy_maps() {
        for (auto& [t, m] : maps_) bus_dmamap_destroy(t, m);
        maps_.clear();
    }

    // No ranges: bus addresses are physical.
    struct arm32_bus_dma_tag plain_ = tag(nullptr, 0);
    // As the ISA bus sees memory: the first 16 MiB, at the same address.
    struct arm32_dma_range isa_range_[1] = {{0, 0, 0x1000000, 0}};
    struct arm32_bus_dma_tag isa_ = tag(isa_range_, 1);
    // As PCI sees it through the bridge: 32 MiB at bus 0x20000000.
    struct arm32_dma_range pci_range_[1] = {{0, 0x20000000, 0x2000000, 0}};
    struct arm32_bus_dma_tag pci_ = tag(pci_range_, 1);

    ~BusDma() override { destroy_maps(); }

private:
    std::vector<std::pair<void*, size_t>> pages_;
    std::vector<std::pair<bus_dma_tag_t, bus_dmamap_t>> maps_;
};

// Segments split where the physical pages do, where a boundary multiple
// falls and where the largest segment ends.
TEST_F(BusDma, SegmentsFollowContiguityBoundaryAndSizeLimit) {
    struct Case {
        const char* what;
        size_t pages, stride;
        bus_size_t boundary, maxseg;
        int nsegs;
        std::vector<Seg> want;
    };
    const Case cases[] = {
        {"contiguous", 3, kPage, 0, 0x10000, 4, {{0x21000, 0x3000}}},
        {"boundary splits contiguous pages", 3, kPage, 0x2000, 0x10000, 4, {{0x21000, 0x1000}, {0x22000, 0x2000}}},
        {"apart", 2, 3 * kPage, 0, 0x10000, 4, {{0x21000, 0x1000}, {0x24000, 0x1000}}},
        {"largest segment", 3, kPage, 0, 0x1800, 4, {{0x21000, 0x1000}, {0x22000, 0x1000}, {0x23000, 0x1000}}},
        {"largest segment below a page",
         2,
         kPage,
         0,
         0x800,
         4,
         {{0x21000, 0x800}, {0x21800, 0x800}, {0x22000, 0x800}, {0x22800, 0x800}}},
    };
    for (const Case& c : cases) {
        host::bus_md_reset();
        char* buf = buffer(c.pages, 0x21000, false, c.stride);
        bus_dmamap_t m = make_map(&plain_, 0x10000, c.nsegs, c.maxseg, c.boundary);
        ASSERT_EQ(bus_dmamap_load(&plain_, m, buf, c.pages * kPage, nullptr, BUS_DMA_NOWAIT), 0) << c.what;
        EXPECT_EQ(segs_of(m), c.want) << c.what;
        EXPECT_EQ(m->dm_mapsize, c.pages * kPage) << c.what;
        destroy_maps();
    }
}

TEST_F(BusDma, MoreSegmentsThanTheMapHoldsIsEfbig) {
    char* buf = buffer(3, 0x21000, false, 2 * kPage);
    bus_dmamap_t m = make_map(&plain_, 0x10000, 2, 0x10000, 0);
    EXPECT_EQ(bus_dmamap_load(&plain_, m, buf, 3 * kPage, nullptr, BUS_DMA_NOWAIT), EFBIG);
    EXPECT_EQ(bus_dmamap_load(&plain_, m, buf, 2 * kPage, nullptr, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(m->dm_nsegs, 2);
}

// A page that nothing maps is a fault, not a transfer to physical page 0.
TEST_F(BusDma, UnmappedBufferIsEfault) {
    auto* page = static_cast<char*>(host::page_alloc(1));
    bus_dmamap_t m = make_map(&plain_, kPage, 1, kPage, 0);
    EXPECT_EQ(bus_dmamap_load(&plain_, m, page, 0x10, nullptr, BUS_DMA_NOWAIT), EFAULT);
    EXPECT_EQ(m->dm_nsegs, 0);
    host::page_free(page, 1);
}

TEST_F(BusDma, ExactlyTheMapSizeLoadsOneByteMoreDoesNot) {
    char* buf = buffer(2, 0x40000);
    bus_dmamap_t m = make_map(&pci_, 0x1800, 2, 0x2000, 0);
    EXPECT_EQ(bus_dmamap_load(&pci_, m, buf, 0x1801, nullptr, BUS_DMA_NOWAIT), EINVAL);
    EXPECT_EQ(m->dm_nsegs, 0);
    ASSERT_EQ(bus_dmamap_load(&pci_, m, buf, 0x1800, nullptr, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(segs_of(m), (std::vector<Seg>{{0x20040000, 0x1800}}));

    // A uio of more than the map holds is refused as well.
    struct iovec iov[2] = {{buf, 0x1000}, {buf + 0x1000, 0x801}};
    struct uio uio = {};
    uio.uio_iov = iov;
    uio.uio_iovcnt = 2;
    uio.uio_resid = 0x1801;
    uio.uio_vmspace = &vmspace0;
    EXPECT_EQ(bus_dmamap_load_uio(&pci_, m, &uio, BUS_DMA_NOWAIT), EINVAL);
    uio.uio_resid = 0x1800;
    ASSERT_EQ(bus_dmamap_load_uio(&pci_, m, &uio, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(m->dm_mapsize, 0x1800u);
}

// An uncached page and a cached one never share a segment, and the map
// is coherent only while every chunk is.
TEST_F(BusDma, MixedCoherenceSplitsAndClearsTheMapsCoherence) {
    char* a = buffer(2, 0x30000);
    char* b = a + kPage;
    host::bus_md_map(a, kPage, 0x30000, true);
    bus_dmamap_t m = make_map(&plain_, 0x2000, 4, 0x2000, 0);
    ASSERT_EQ(bus_dmamap_load(&plain_, m, a, 0x2000, nullptr, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(segs_of(m), (std::vector<Seg>{{0x30000, 0x1000}, {0x31000, 0x1000}}));
    EXPECT_EQ(m->dm_segs[0].seg_flags & _BUS_DMAMAP_COHERENT, _BUS_DMAMAP_COHERENT);
    EXPECT_EQ(m->dm_segs[1].seg_flags & _BUS_DMAMAP_COHERENT, 0u);
    EXPECT_EQ(m->map_flags & _BUS_DMAMAP_COHERENT, 0);
    // Only the cached segment gets cache work.
    (void)cache_ops();
    bus_dmamap_sync(&plain_, m, 0, 0x2000, BUS_DMASYNC_PREWRITE);
    EXPECT_EQ(cache_ops(), (std::vector<Op>{{"dcache_wb_range", reinterpret_cast<unsigned long>(b), 0x1000},
                                            {"drain_writebuf", 0, 0}}));

    // All uncached: coherent, and a sync only drains the write buffer.
    ASSERT_EQ(bus_dmamap_load(&plain_, m, a, 0x1000, nullptr, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(m->map_flags & _BUS_DMAMAP_COHERENT, _BUS_DMAMAP_COHERENT);
    bus_dmamap_sync(&plain_, m, 0, 0x1000, BUS_DMASYNC_PREWRITE);
    bus_dmamap_sync(&plain_, m, 0, 0x1000, BUS_DMASYNC_PREREAD);
    EXPECT_EQ(cache_ops(), (std::vector<Op>{{"drain_writebuf", 0, 0}}));
}

// A load changes only the map's coherence: what it was created with stays,
// through a cached load and an uncached one.
TEST_F(BusDma, LoadsKeepTheMapsCreationFlags) {
    char* a = buffer(2, 0x30000);
    host::bus_md_map(a, kPage, 0x30000, true);
    bus_dmamap_t m = nullptr;
    ASSERT_EQ(bus_dmamap_create(&plain_, 0x2000, 4, 0x2000, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &m), 0);
    ASSERT_EQ(bus_dmamap_load(&plain_, m, a + kPage, 0x1000, nullptr, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(m->map_flags & (BUS_DMA_ALLOCNOW | _BUS_DMAMAP_COHERENT), BUS_DMA_ALLOCNOW);
    bus_dmamap_unload(&plain_, m);
    ASSERT_EQ(bus_dmamap_load(&plain_, m, a, 0x1000, nullptr, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(m->map_flags & (BUS_DMA_ALLOCNOW | _BUS_DMAMAP_COHERENT), BUS_DMA_ALLOCNOW | _BUS_DMAMAP_COHERENT);
    bus_dmamap_unload(&plain_, m);
    bus_dmamap_destroy(&plain_, m);
}

// A pre-read never invalidates a line that also holds other data: the
// partial lines at the ends are written back first.
TEST_F(BusDma, PreReadTouchesPartialLinesOnlyAtTheEnds) {
    char* buf = buffer(1, 0x50000);
    const unsigned long va = reinterpret_cast<unsigned long>(buf);
    bus_dmamap_t m = make_map(&plain_, 0x1000, 1, 0x1000, 0);
    struct Case {
        bus_size_t off, len;
        std::vector<Op> want;
    };
    const Case cases[] = {
        // 10 bytes inside one line: that line, written back and invalidated.
        {0x44, 10, {{"dcache_wbinv_range", va + 0x40, 32}, {"drain_writebuf", 0, 0}}},
        {0x40, 10, {{"dcache_wbinv_range", va + 0x40, 32}, {"drain_writebuf", 0, 0}}},
        // Whole lines only: invalidated.
        {0x40, 0x40, {{"dcache_inv_range", va + 0x40, 0x40}, {"drain_writebuf", 0, 0}}},
        // Partial, whole, partial.
        {0x30,
         0x60,
         {{"dcache_wbinv_range", va + 0x20, 32},
          {"dcache_inv_range", va + 0x40, 0x40},
          {"dcache_wbinv_range", va + 0x80, 32},
          {"drain_writebuf", 0, 0}}},
    };
    ASSERT_EQ(bus_dmamap_load(&plain_, m, buf, 0x1000, nullptr, BUS_DMA_NOWAIT), 0);
    for (const Case& c : cases) {
        (void)cache_ops();
        bus_dmamap_sync(&plain_, m, c.off, c.len, BUS_DMASYNC_PREREAD);
        EXPECT_EQ(cache_ops(), c.want) << "offset " << c.off << " length " << c.len;
    }
    // Read and write together: one write-back-and-invalidate.
    bus_dmamap_sync(&plain_, m, 0x10, 0x20, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    EXPECT_EQ(cache_ops(), (std::vector<Op>{{"dcache_wbinv_range", va + 0x10, 0x20}, {"drain_writebuf", 0, 0}}));
    // Post operations on an unbounced map: nothing.
    bus_dmamap_sync(&plain_, m, 0, 0x1000, BUS_DMASYNC_POSTREAD);
    EXPECT_TRUE(cache_ops().empty());
}

// A sync of part of the map works on the matching part of the matching
// segments only.
TEST_F(BusDma, SyncOfASubregionCoversOnlyThatPart) {
    char* buf = buffer(3, 0x60000, false, 2 * kPage);  // three segments
    const unsigned long va = reinterpret_cast<unsigned long>(buf);
    bus_dmamap_t m = make_map(&pci_, 0x3000, 3, 0x3000, 0);
    ASSERT_EQ(bus_dmamap_load(&pci_, m, buf, 0x3000, nullptr, BUS_DMA_NOWAIT), 0);
    ASSERT_EQ(m->dm_nsegs, 3);
    (void)cache_ops();
    bus_dmamap_sync(&pci_, m, 0x800, 0x1000, BUS_DMASYNC_PREWRITE);
    EXPECT_EQ(cache_ops(), (std::vector<Op>{{"dcache_wb_range", va + 0x800, 0x800},
                                            {"dcache_wb_range", va + 0x1000, 0x800},
                                            {"drain_writebuf", 0, 0}}));
    bus_dmamap_sync(&pci_, m, 0x2000, 0x1000, BUS_DMASYNC_PREWRITE);
    EXPECT_EQ(cache_ops(),
              (std::vector<Op>{{"dcache_wb_range", va + 0x2000, 0x1000}, {"drain_writebuf", 0, 0}}));
    HOST_EXPECT_PANIC(bus_dmamap_sync(&pci_, m, 0x2001, 0x1000, BUS_DMASYNC_PREWRITE), "_bus_dmamap_sync: bad offset");
    HOST_EXPECT_PANIC(bus_dmamap_sync(&pci_, m, 0, 4, BUS_DMASYNC_PREWRITE | BUS_DMASYNC_POSTREAD),
                      "_bus_dmamap_sync: mix PRE and POST");
}

// Memory above the ISA window reaches the device through the map's
// bounce buffer, allocated when the map was made.
TEST_F(BusDma, BufferAbove16MiBBouncesAndPostReadCopiesBack) {
    bus_dmamap_t m = make_map(&isa_, 0x2000, 2, 0x2000, 0);
    ASSERT_NE(m->map_cookie, nullptr);
    EXPECT_NE(m->map_cookie->bb_flags & _BUS_DMA_HAS_BOUNCE, 0);
    char* buf = buffer(2, 0x2000000);
    memset(buf, 'w', 0x2000);
    ASSERT_EQ(bus_dmamap_load(&isa_, m, buf, 0x1800, nullptr, BUS_DMA_NOWAIT), 0);
    EXPECT_NE(m->map_flags & _BUS_DMAMAP_IS_BOUNCING, 0);
    for (const Seg& s : segs_of(m)) EXPECT_LT(s.addr + s.len, 0x1000000u) << s;

    // Pre-write: the device sees the caller's data.
    bus_dmamap_sync(&isa_, m, 0, 0x1800, BUS_DMASYNC_PREWRITE);
    EXPECT_EQ(memcmp(host::bus_md_pa_ptr(m->dm_segs[0].ds_addr), buf, 16), 0);
    // The device writes; after the post-read the caller's buffer has it.
    bus_dmamap_sync(&isa_, m, 0, 0x1800, BUS_DMASYNC_PREREAD);
    memset(host::bus_md_pa_ptr(m->dm_segs[0].ds_addr + 0x100), 'd', 0x20);
    bus_dmamap_sync(&isa_, m, 0, 0x1800, BUS_DMASYNC_POSTREAD);
    EXPECT_EQ(buf[0xff], 'w');
    EXPECT_EQ(buf[0x100], 'd');
    EXPECT_EQ(buf[0x11f], 'd');
    EXPECT_EQ(buf[0x120], 'w');
}

// A uio load after a bounced one: sync must not copy the bounce buffer
// into the earlier load's buffer, whether or not the uio enters a chunk.
TEST_F(BusDma, UioLoadAfterABouncedLoadNeverCopiesIntoTheOldBuffer) {
    for (size_t uio_len : {size_t{0x100}, size_t{0}}) {
        bus_dmamap_t m = make_map(&isa_, 0x1000, 1, 0x1000, 0);
        char* high = buffer(1, 0x3000000);
        char* low = buffer(1, 0x80000);
        memset(high, 'h', kPage);
        memset(low, 'l', kPage);
        ASSERT_EQ(bus_dmamap_load(&isa_, m, high, 0x200, nullptr, BUS_DMA_NOWAIT), 0);
        ASSERT_NE(m->map_flags & _BUS_DMAMAP_IS_BOUNCING, 0);
        char* bounce = static_cast<char*>(m->map_cookie->bb_buf);

        struct iovec iov = {low, uio_len};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = uio_len;
        uio.uio_rw = UIO_READ;
        uio.uio_vmspace = &vmspace0;
        ASSERT_EQ(bus_dmamap_load_uio(&isa_, m, &uio, BUS_DMA_NOWAIT), 0);
        EXPECT_EQ(m->map_flags & _BUS_DMAMAP_IS_BOUNCING, 0) << uio_len;
        memset(bounce, 'b', 0x200);
        bus_dmamap_sync(&isa_, m, 0, uio_len, BUS_DMASYNC_POSTREAD);
        EXPECT_EQ(high[0], 'h') << uio_len;
        EXPECT_EQ(low[0], 'l') << uio_len;
        destroy_maps();
    }
}

// After an unload, nothing points sync at the caller's buffer any more.
TEST_F(BusDma, UnloadEndsABouncedLoad) {
    bus_dmamap_t m = make_map(&isa_, 0x1000, 1, 0x1000, 0);
    char* high = buffer(1, 0x3000000);
    ASSERT_EQ(bus_dmamap_load(&isa_, m, high, 0x100, nullptr, BUS_DMA_NOWAIT), 0);
    ASSERT_NE(m->map_flags & _BUS_DMAMAP_IS_BOUNCING, 0);
    bus_dmamap_unload(&isa_, m);
    EXPECT_EQ(m->map_flags & _BUS_DMAMAP_IS_BOUNCING, 0);
    EXPECT_EQ(m->dm_nsegs, 0);
    bus_dmamap_sync(&isa_, m, 0, 0, BUS_DMASYNC_PREWRITE);
}

// Sync copies a bounced buffer with plain memory copies, which reach only
// the kernel's addresses: another address space's buffer is refused.
TEST_F(BusDma, UserBufferOutsideTheWindowDoesNotBounce) {
    static struct vmspace user_vm;
    static struct proc p;
    p.p_vmspace = &user_vm;
    auto* page = static_cast<char*>(host::page_alloc(1));
    host::bus_md_map(page, kPage, 0x3000000, false, &user_vm);
    bus_dmamap_t m = make_map(&isa_, 0x1000, 1, 0x1000, 0);
    EXPECT_EQ(bus_dmamap_load(&isa_, m, page, 0x100, &p, BUS_DMA_NOWAIT), EINVAL);
    EXPECT_EQ(m->map_flags & _BUS_DMAMAP_IS_BOUNCING, 0);
    // Inside the window the same buffer loads, as not coherent.
    host::bus_md_map(page, kPage, 0x90000, false, &user_vm);
    ASSERT_EQ(bus_dmamap_load(&isa_, m, page, 0x100, &p, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(segs_of(m), (std::vector<Seg>{{0x90000, 0x100}}));
    EXPECT_EQ(m->map_vmspace, &user_vm);
    host::page_free(page, 1);
}

TEST_F(BusDma, DestroyGivesBackTheBounceMemory) {
    bus_dmamap_t m = nullptr;
    ASSERT_EQ(bus_dmamap_create(&isa_, 0x3000, 3, 0x3000, 0, BUS_DMA_NOWAIT, &m), 0);
    EXPECT_EQ(host::bus_md_kva_live(), 1u);
    bus_dmamap_destroy(&isa_, m);
    EXPECT_EQ(host::bus_md_kva_live(), 0u);
    EXPECT_EQ(host::bus_md_freed_pages().size(), 3u);

    // No virtual space for the bounce buffer: no map, nothing kept.
    host::bus_md_fail_kva(true);
    m = reinterpret_cast<bus_dmamap_t>(0x1);
    EXPECT_EQ(bus_dmamap_create(&isa_, 0x3000, 3, 0x3000, 0, BUS_DMA_NOWAIT, &m), ENOMEM);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(host::bus_md_freed_pages().size(), 6u);
}

TEST_F(BusDma, DmamemSegmentsRespectTheBoundary) {
    host::bus_md_set_phys(0x100000, 0x200000);
    bus_dma_segment_t segs[4];
    int nsegs = 0;
    ASSERT_EQ(bus_dmamem_alloc(&plain_, 0x3000, kPage, 0x2000, segs, 4, &nsegs, BUS_DMA_NOWAIT), 0);
    ASSERT_EQ(nsegs, 2);
    EXPECT_EQ(segs[0].ds_addr, 0x100000u);
    EXPECT_EQ(segs[0].ds_len, 0x2000u);
    EXPECT_EQ(segs[1].ds_addr, 0x102000u);
    EXPECT_EQ(segs[1].ds_len, 0x1000u);
    // One segment allowed: the pages go back.
    bus_dma_segment_t one;
    EXPECT_EQ(bus_dmamem_alloc(&plain_, 0x3000, kPage, 0x2000, &one, 1, &nsegs, BUS_DMA_NOWAIT), EFBIG);
    EXPECT_EQ(host::bus_md_freed_pages().size(), 3u);

    // Mapped cacheable, or uncached when coherent memory is asked for.
    void* kva = nullptr;
    ASSERT_EQ(bus_dmamem_map(&plain_, segs, 2, 0x3000, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT), 0);
    ASSERT_EQ(host::bus_md_kenters().size(), 3u);
    EXPECT_EQ(host::bus_md_kenters()[2].pa, 0x102000u);
    EXPECT_FALSE(host::bus_md_kenters()[2].cacheable);
    bus_dmamem_unmap(&plain_, kva, 0x3000);
    bus_dmamem_free(&plain_, segs, 2);
    EXPECT_EQ(host::bus_md_freed_pages().size(), 6u);
    EXPECT_EQ(host::bus_md_kva_live(), 0u);

    // Mmap: the page of the offset, across segments.
    EXPECT_EQ(bus_dmamem_mmap(&plain_, segs, 2, 0x2800, 0, 0), 0x102u);
    EXPECT_EQ(bus_dmamem_mmap(&plain_, segs, 2, 0x1000, 0, BUS_DMA_PREFETCHABLE), 0x40000101u);
    EXPECT_EQ(bus_dmamem_mmap(&plain_, segs, 2, 0x3000, 0, 0), static_cast<paddr_t>(-1));
}

TEST_F(BusDma, LargeDmamemIsMappedAligned) {
    bus_dma_segment_t seg = {};
    int nsegs = 0;
    ASSERT_EQ(bus_dmamem_alloc(&isa_, 0x11000, kPage, 0, &seg, 1, &nsegs, BUS_DMA_NOWAIT), 0);
    void* kva = nullptr;
    ASSERT_EQ(bus_dmamem_map(&isa_, &seg, 1, 0x11000, &kva, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(kva) % 0x10000, 0u);
    EXPECT_TRUE(host::bus_md_kenters()[0].cacheable);
    bus_dmamem_unmap(&isa_, kva, 0x11000);
    bus_dmamem_free(&isa_, &seg, 1);
}

TEST_F(BusDma, SubregionReusesOrClipsTheRanges) {
    bus_dma_tag_t t = nullptr;
    ASSERT_EQ(bus_dmatag_subregion(&isa_, 0x1000, 0xffffff, &t, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(t, &isa_);
    ASSERT_EQ(bus_dmatag_subregion(&pci_, 0x100000, 0x2ffffff, &t, BUS_DMA_NOWAIT), 0);
    ASSERT_NE(t, &pci_);
    ASSERT_EQ(t->dt_nranges, 1);
    EXPECT_EQ(t->dt_ranges[0].rng_phys, 0x100000u);
    EXPECT_EQ(t->dt_ranges[0].rng_bus, 0x20100000u);
    EXPECT_EQ(t->dt_ranges[0].rng_len, 0x1f00000u);
    // A subregion of the subregion that fits shares it, by reference.
    bus_dma_tag_t t2 = nullptr;
    ASSERT_EQ(bus_dmatag_subregion(t, 0x200000, 0x300000, &t2, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(t2, t);
    EXPECT_EQ(t->dt_refs, 2);
    bus_dmatag_destroy(t2);
    bus_dmatag_destroy(t);
    bus_dmatag_destroy(&isa_);  // static: ignored

    // Without ranges: one range of the window itself.
    ASSERT_EQ(bus_dmatag_subregion(&plain_, 0x4000, 0x7fff, &t, BUS_DMA_NOWAIT), 0);
    ASSERT_EQ(t->dt_nranges, 1);
    EXPECT_EQ(t->dt_ranges[0].rng_phys, 0x4000u);
    EXPECT_EQ(t->dt_ranges[0].rng_len, 0x4000u);
    bus_dmatag_destroy(t);

    // A window outside every range reaches no memory at all.
    ASSERT_EQ(bus_dmatag_subregion(&isa_, 0x2000000, 0x2ffffff, &t, BUS_DMA_NOWAIT), 0);
    char* buf = buffer(1, 0x2000000);
    bus_dmamap_t m = nullptr;
    host::bus_md_fail_kva(true);  // and no bounce buffer to fall back on
    EXPECT_EQ(bus_dmamap_create(t, kPage, 1, kPage, 0, BUS_DMA_NOWAIT, &m), ENOMEM);
    host::bus_md_fail_kva(false);
    ASSERT_EQ(bus_dmamap_create(&plain_, kPage, 1, kPage, 0, BUS_DMA_NOWAIT, &m), 0);
    struct arm32_bus_dma_tag probe = *t;
    EXPECT_EQ(bus_dmamap_load(&probe, m, buf, kPage, nullptr, BUS_DMA_NOWAIT), EINVAL);
    bus_dmamap_destroy(&plain_, m);
    bus_dmatag_destroy(t);
}

TEST_F(BusDma, RangeIntersectIsPageRounded) {
    struct arm32_dma_range r[2] = {{0x100000, 0x100000, 0x100000, 0}, {0x400000, 0x400000, 0x1000, 0}};
    struct Case {
        paddr_t pa;
        psize_t size;
        int found;
        paddr_t want_pa;
        psize_t want_size;
    };
    const Case cases[] = {
        {0x0, 0x180000, 1, 0x100000, 0x80000},        // starts below, ends inside
        {0x0, 0x100000, 0, 0, 0},                     // ends at the start
        {0x180800, 0x200000, 1, 0x180000, 0x80000},   // inside, runs past the end
        {0x150000, 0x10, 1, 0x150000, 0x1000},        // inside
        {0x300000, 0x200000, 1, 0x400000, 0x1000},    // the second range
        {0x500000, 0x1000, 0, 0, 0},                  // beyond both
    };
    for (const Case& c : cases) {
        paddr_t pa = 0;
        psize_t size = 0;
        EXPECT_EQ(arm32_dma_range_intersect(r, 2, c.pa, c.size, &pa, &size), c.found) << std::hex << c.pa;
        if (c.found) {
            EXPECT_EQ(pa, c.want_pa) << std::hex << c.pa;
            EXPECT_EQ(size, c.want_size) << std::hex << c.pa;
        }
    }
    paddr_t pa;
    psize_t size;
    EXPECT_EQ(arm32_dma_range_intersect(nullptr, 0, 0, 0x1000, &pa, &size), 0);
}

TEST_F(BusDma, RawLoadsAreNotImplemented) {
    bus_dmamap_t m = make_map(&plain_, kPage, 1, kPage, 0);
    HOST_EXPECT_PANIC((void)bus_dmamap_load_raw(&plain_, m, nullptr, 0, 0, 0), "_bus_dmamap_load_raw: not implemented");
}

}  // namespace

namespace {

// A chain: sync walks it in step with the segments, and a bounced chain
// is copied chunk by chunk.
TEST_F(BusDma, MbufChainsSyncPerBufferAndBounce) {
    char* a = buffer(1, 0x70000);
    char* b = buffer(1, 0x90000);
    // GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    struct mbuf m2 = {.m_next = nullptr, .m_data = b + 0x10, .m_len = 0x40};
    struct mbuf m1 = {.m_next = &m2, .m_data = a + 0xfe0, .m_len = 0x20};
#pragma GCC diagnostic pop
    bus_dmamap_t m = make_map(&pci_, 0x1000, 4, 0x1000, 0);
    ASSERT_EQ(bus_dmamap_load_mbuf(&pci_, m, &m1, BUS_DMA_NOWAIT), 0);
    EXPECT_EQ(segs_of(m), (std::vector<Seg>{{0x20070fe0, 0x20}, {0x20090010, 0x40}}));
    EXPECT_EQ(m->dm_mapsize, 0x60u);
    (void)cache_ops();
    bus_dmamap_sync(&pci_, m, 0x10, 0x20, BUS_DMASYNC_PREWRITE);
    EXPECT_EQ(cache_ops(), (std::vector<Op>{{"dcache_wb_range", reinterpret_cast<unsigned long>(a) + 0xff0, 0x10},
                                            {"dcache_wb_range", reinterpret_cast<unsigned long>(b) + 0x10, 0x10},
                                            {"drain_writebuf", 0, 0}}));

    // Above the ISA window: through the bounce buffer, both ways.
    char* hi = buffer(1, 0x2400000);
    memset(hi, 'm', kPage);
    // GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    struct mbuf h2 = {.m_next = nullptr, .m_data = hi + 0x800, .m_len = 0x10};
    struct mbuf h1 = {.m_next = &h2, .m_data = hi + 0x100, .m_len = 0x10};
#pragma GCC diagnostic pop
    bus_dmamap_t im = make_map(&isa_, 0x1000, 1, 0x1000, 0);
    ASSERT_EQ(bus_dmamap_load_mbuf(&isa_, im, &h1, BUS_DMA_NOWAIT), 0);
    ASSERT_NE(im->map_flags & _BUS_DMAMAP_IS_BOUNCING, 0);
    hi[0x80f] = 'z';
    bus_dmamap_sync(&isa_, im, 0, 0x20, BUS_DMASYNC_PREWRITE);
    auto* dev = static_cast<char*>(host::bus_md_pa_ptr(im->dm_segs[0].ds_addr));
    EXPECT_EQ(dev[0x1f], 'z');
    memset(dev, 'd', 0x20);
    bus_dmamap_sync(&isa_, im, 0x8, 0x10, BUS_DMASYNC_POSTREAD);
    EXPECT_EQ(hi[0x107], 'm');
    EXPECT_EQ(hi[0x108], 'd');
    EXPECT_EQ(hi[0x807], 'd');
    EXPECT_EQ(hi[0x808], 'm');
}

}  // namespace
