// Boot-argument parsing and the bootstrap allocator, on the host: option
// matching and values, the boot flags, the page allocator over fake
// physical memory, and the arithmetic of the kernel's first tables and of
// the memory ranges handed to the VM system.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

// By its path: the host test build has no board headers of its own.
#include "arch/arm/include/machine/bootconfig.h"
#include <machine/pmap.h>

#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_pmap.h"
#include "uvm/uvm_prot.h"

namespace {

constexpr int RW = VM_PROT_READ | VM_PROT_WRITE;

// ---- get_bootconf_option

struct opt_case {
    const char* opts;
    const char* name;
    int type;
    int found;
    int value;  // for the integer-valued types
};

TEST(bootconf_option, integer_and_boolean_values) {
    const opt_case cases[] = {
        // Booleans: a bare word, negation, a decimal value.
        {"single", "single", BOOTOPT_TYPE_BOOLEAN, 1, 1},
        {"!single", "single", BOOTOPT_TYPE_BOOLEAN, 1, 0},
        {"single=0", "single", BOOTOPT_TYPE_BOOLEAN, 1, 0},
        {"single=7", "single", BOOTOPT_TYPE_BOOLEAN, 1, 1},
        {"single=x", "single", BOOTOPT_TYPE_BOOLEAN, 1, 0},
        // A word that is a prefix of the name matches; a longer one does not.
        {"sing", "single", BOOTOPT_TYPE_BOOLEAN, 1, 1},
        {"singles", "single", BOOTOPT_TYPE_BOOLEAN, 0, -1},
        {"s", "single", BOOTOPT_TYPE_BOOLEAN, 1, 1},
        {"  \t single  ", "single", BOOTOPT_TYPE_BOOLEAN, 1, 1},
        {"quiet\tsingle", "single", BOOTOPT_TYPE_BOOLEAN, 1, 1},
        {"", "single", BOOTOPT_TYPE_BOOLEAN, 0, -1},
        {"   ", "single", BOOTOPT_TYPE_BOOLEAN, 0, -1},
        // An empty word names nothing.
        {"! =1", "single", BOOTOPT_TYPE_BOOLEAN, 0, -1},
        // The first match wins.
        {"single=0 single", "single", BOOTOPT_TYPE_BOOLEAN, 1, 0},
        // Numbers: a word without "=" is not looked at.
        {"hz hz=250", "hz", BOOTOPT_TYPE_INT, 1, 250},
        {"hz", "hz", BOOTOPT_TYPE_INT, 0, -1},
        {"hz=-12", "hz", BOOTOPT_TYPE_INT, 1, -12},
        {"hz=12abc", "hz", BOOTOPT_TYPE_INT, 1, 12},
        {"hz=", "hz", BOOTOPT_TYPE_INT, 1, 0},
        {"m=1011 x", "mask", BOOTOPT_TYPE_BININT, 1, 11},
        {"m=1012", "mask", BOOTOPT_TYPE_BININT, 1, 5},
        {"a=ff", "addr", BOOTOPT_TYPE_HEXINT, 1, 0xff},
        {"a=0x1F", "addr", BOOTOPT_TYPE_HEXINT, 1, 0x1f},
        {"a=DEADBEEF", "addr", BOOTOPT_TYPE_HEXINT, 1, (int)0xdeadbeef},
        // Only the low three bits are the type.
        {"hz=3", "hz", BOOTOPT_TYPE_INT | 0x10, 1, 3},
        // A "!" is part of the word for the other types.
        {"!hz=3", "hz", BOOTOPT_TYPE_INT, 0, -1},
        // Types 6 and 7 are found and give 0.
        {"hz=3", "hz", 6, 1, 0},
    };
    for (const opt_case& c : cases) {
        std::string buf = c.opts;
        int v = -1;
        EXPECT_EQ(get_bootconf_option(buf.data(), c.name, c.type, &v), c.found) << c.opts;
        EXPECT_EQ(v, c.value) << c.opts;
        EXPECT_EQ(buf, c.opts) << "the option text is left alone";
    }
}

TEST(bootconf_option, string_points_into_the_text) {
    char opts[] = "root=wd0a console=fcom -s";
    char* v = nullptr;
    ASSERT_EQ(get_bootconf_option(opts, "console", BOOTOPT_TYPE_STRING, &v), 1);
    EXPECT_EQ(v, opts + 18);
    // The value is not terminated: it ends at the next blank.
    EXPECT_EQ(strncmp(v, "fcom -s", 7), 0);
    char empty[] = "console= x";
    ASSERT_EQ(get_bootconf_option(empty, "console", BOOTOPT_TYPE_STRING, &v), 1);
    EXPECT_EQ(v, empty + 8);
    char bare[] = "console";
    EXPECT_EQ(get_bootconf_option(bare, "console", BOOTOPT_TYPE_STRING, &v), 0);
}

TEST(bootconf_option, ethernet_address) {
    struct mac_case {
        const char* opts;
        int found;
        uint8_t mac[6];
    };
    const mac_case cases[] = {
        {"mac=00:10:5a:Ab:cd:ef", 1, {0x00, 0x10, 0x5a, 0xab, 0xcd, 0xef}},
        {"mac=0-1-2-3-4-5", 1, {0, 1, 2, 3, 4, 5}},
        {"mac=a.b.c.d.e.f x=1", 1, {0xa, 0xb, 0xc, 0xd, 0xe, 0xf}},
        // Five characters are not enough whatever they say.
        {"mac=1:2:3", 0, {}},
        {"mac=0:1:2:3:4", 0, {}},
        {"mac=0:1:2:3:4:5:6", 0, {}},
        {"mac=00:11:22:33:44:gg", 0, {}},
        {"mac=001:1:2:3:4:5", 0, {}},
        {"mac=00::11:22:33:44", 0, {}},
        // A bad value does not end the search.
        {"mac=zz mac=1:2:3:4:5:6", 1, {1, 2, 3, 4, 5, 6}},
        // At most 17 characters are converted.
        {"mac=00:11:22:33:44:55:66", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
    };
    for (const mac_case& c : cases) {
        std::string buf = c.opts;
        uint8_t mac[7];
        memset(mac, 0xee, sizeof mac);
        EXPECT_EQ(get_bootconf_option(buf.data(), "mac", BOOTOPT_TYPE_MACADDR, mac), c.found) << c.opts;
        if (c.found) {
            EXPECT_EQ(memcmp(mac, c.mac, 6), 0) << c.opts;
        }
        EXPECT_EQ(mac[6], 0xee) << "six bytes only: " << c.opts;
    }
}

// ---- parse_mi_bootargs

TEST(bootconf_option, boot_flags) {
    struct flags_case {
        const char* args;
        int howto;
    };
    const flags_case cases[] = {
        {"", 0},
        {"-s", 0x2},
        {"single", 0x2},
        {"sing", 0x2},
        {"!single", 0},
        {"single=0", 0},
        // The word form decides when present, even against a dash form.
        {"single=0 -s", 0},
        {"!single -s", 0},
        {"kdb", 0x40},
        {"-k", 0x40},
        {"-d", 0x40},
        {"kdb=0 -d", 0},
        {"ask", 0x1},
        {"-a", 0x1},
        {"quiet", 0x10000},
        {"-q", 0x10000},
        {"verbose", 0x20000},
        {"-v", 0x20000},
        {"-s -a -q -v -k", 0x30043},
        {"root=wd0a console=fcom", 0},
        // A word with a value counts for a boolean.
        {"verbose=1 quiet=2", 0x30000},
        // "-" is a prefix of every dash form.
        {"-", 0x30043},
    };
    for (const flags_case& c : cases) {
        std::string buf = c.args;
        boothowto = 0;
        parse_mi_bootargs(buf.data());
        EXPECT_EQ(boothowto, c.howto) << c.args;
    }
    // Bits already set stay set.
    boothowto = 0x1000;
    char s[] = "-s";
    parse_mi_bootargs(s);
    EXPECT_EQ(boothowto, 0x1002);
    boothowto = 0;
}

// ---- The bootstrap allocator over fake physical memory.

struct bootmem_fixture : ::testing::Test {
    std::vector<bootmem_chunk> records = std::vector<bootmem_chunk>(16);

    void SetUp() override {
        host::pmap_env_reset();
        pmap_pte_init_sa1();
        bootmem_info = {};
        kernel_l1pt = {};
        l1pt_found = false;
        for (bootmem_chunk& r : records) {
            r = {};
            r.bc_link = bootmem_info.free_chunks;
            bootmem_info.free_chunks = &r;
        }
    }
    void TearDown() override {
        bootmem_info = {};
        kernel_l1pt = {};
        l1pt_found = false;
        host::pmap_env_reset();
    }
    void add_block(paddr_t pa, vsize_t size) {
        bootmem_chunk& b = bootmem_info.free_blocks[bootmem_info.nfree_blocks++];
        b = {};
        b.bc_pa = pa;
        b.bc_va = host::kva_base + pa;
        b.bc_size = size;
        bootmem_info.free_pages += (u_int)(size / PAGE_SIZE);
    }
    void fill(paddr_t pa, size_t len, unsigned char c) { memset(host::phys(pa), c, len); }
    bool zero(paddr_t pa, size_t len) {
        const unsigned char* p = static_cast<const unsigned char*>(host::phys(pa));
        for (size_t i = 0; i < len; i++)
            if (p[i] != 0) return false;
        return true;
    }
    struct span {
        paddr_t pa;
        vsize_t size;
        int cache;
    };
    std::vector<span> chunk_list() {
        std::vector<span> v;
        for (const bootmem_chunk* c = bootmem_info.chunks; c != nullptr; c = c->bc_link)
            v.push_back({c->bc_pa, c->bc_size, c->bc_cache});
        return v;
    }
    size_t spare_records() {
        size_t n = 0;
        for (const bootmem_chunk* c = bootmem_info.free_chunks; c != nullptr; c = c->bc_link) n++;
        return n;
    }
};

bool operator==(const bootmem_fixture::span& a, const bootmem_fixture::span& b) {
    return a.pa == b.pa && a.size == b.size && a.cache == b.cache;
}
void PrintTo(const bootmem_fixture::span& s, std::ostream* os) {
    *os << "{" << std::hex << s.pa << ", " << s.size << ", " << std::dec << s.cache << "}";
}

TEST_F(bootmem_fixture, l1_table_waits_for_a_16k_boundary) {
    // Free block 0 starts 8 KiB short of a 16 KiB boundary.
    add_block(0x12000, 0x20000);
    fill(0x12000, 0x20000, 0xa5);
    bootmem_chunk a, b, c;
    valloc_pages(&a, 1, RW, PTE_PAGETABLE, true);
    EXPECT_FALSE(l1pt_found);
    valloc_pages(&b, 1, RW, PTE_CACHE, false);
    EXPECT_FALSE(l1pt_found);
    // Now at 0x14000: the table comes first, then the request.
    valloc_pages(&c, 2, RW, PTE_CACHE, true);
    ASSERT_TRUE(l1pt_found);
    EXPECT_EQ(kernel_l1pt.bc_pa, 0x14000u);
    EXPECT_EQ(kernel_l1pt.bc_va, host::kva_base + 0x14000);
    EXPECT_EQ(kernel_l1pt.bc_size, (vsize_t)L1_TABLE_SIZE);
    EXPECT_TRUE(zero(0x14000, L1_TABLE_SIZE));
    EXPECT_EQ(a.bc_pa, 0x12000u);
    EXPECT_EQ(a.bc_va, host::kva_base + 0x12000);
    EXPECT_EQ(b.bc_pa, 0x13000u);
    EXPECT_EQ(c.bc_pa, 0x18000u);
    EXPECT_EQ(c.bc_size, (vsize_t)0x2000);
    EXPECT_EQ(c.bc_prot, RW);
    EXPECT_TRUE(zero(0x12000, PAGE_SIZE));
    EXPECT_FALSE(zero(0x13000, PAGE_SIZE)) << "not zeroed unless asked";
    EXPECT_TRUE(zero(0x18000, 0x2000));
    EXPECT_FALSE(zero(0x1a000, PAGE_SIZE)) << "nothing beyond the allocation is touched";
    EXPECT_EQ(bootmem_info.free_blocks[0].bc_pa, 0x1a000u);
    EXPECT_EQ(bootmem_info.free_blocks[0].bc_va, host::kva_base + 0x1a000);
    EXPECT_EQ(bootmem_info.free_blocks[0].bc_size, (vsize_t)0x18000);
    EXPECT_EQ(bootmem_info.free_pages, 0x18u);
    // The table was recorded; on the SA-110 table memory is ordinary
    // cached memory.
    EXPECT_EQ(a.bc_cache, PTE_CACHE);
    EXPECT_EQ(chunk_list(), (std::vector<span>{{0x14000, L1_TABLE_SIZE, PTE_CACHE}}));
}

TEST_F(bootmem_fixture, table_memory_keeps_its_mode_when_the_pmap_distinguishes_it) {
    add_block(0x10000, 0x10000);
    l1pt_found = true;
    pte_l2_s_cache_mode_pt = pte_l2_s_cache_mode & ~L2_B;
    bootmem_chunk a;
    valloc_pages(&a, 1, RW, PTE_PAGETABLE, false);
    EXPECT_EQ(a.bc_cache, PTE_PAGETABLE);
    pmap_pte_init_sa1();
}

TEST_F(bootmem_fixture, emptied_blocks_go_and_the_search_moves_on) {
    l1pt_found = true;
    add_block(0x10000, 0x2000);
    add_block(0x40000, 0x8000);
    add_block(0x80000, 0x1000);
    bootmem_chunk a, b, c, d;
    // Too big for block 0: from block 1.
    valloc_pages(&a, 3, RW, PTE_CACHE, false);
    EXPECT_EQ(a.bc_pa, 0x40000u);
    EXPECT_EQ(bootmem_info.nfree_blocks, 3u);
    // Empties block 0: the later blocks move down.
    valloc_pages(&b, 2, RW, PTE_CACHE, false);
    EXPECT_EQ(b.bc_pa, 0x10000u);
    ASSERT_EQ(bootmem_info.nfree_blocks, 2u);
    EXPECT_EQ(bootmem_info.free_blocks[0].bc_pa, 0x43000u);
    EXPECT_EQ(bootmem_info.free_blocks[1].bc_pa, 0x80000u);
    valloc_pages(&c, 5, RW, PTE_CACHE, false);
    EXPECT_EQ(c.bc_pa, 0x43000u);
    ASSERT_EQ(bootmem_info.nfree_blocks, 1u);
    valloc_pages(&d, 1, RW, PTE_CACHE, false);
    EXPECT_EQ(d.bc_pa, 0x80000u);
    EXPECT_EQ(bootmem_info.nfree_blocks, 0u);
    EXPECT_EQ(bootmem_info.free_pages, 0u);
    HOST_EXPECT_PANIC(valloc_pages(&d, 1, RW, PTE_CACHE, false), "valloc_pages: could not allocate 4096 bytes");
}

TEST_F(bootmem_fixture, exhausted_allocation_panics_with_its_size) {
    l1pt_found = true;
    add_block(0x10000, 0x3000);
    bootmem_chunk a;
    HOST_EXPECT_PANIC(valloc_pages(&a, 4, RW, PTE_CACHE, false), "valloc_pages: could not allocate 16384 bytes");
    EXPECT_EQ(bootmem_info.free_blocks[0].bc_size, (vsize_t)0x3000) << "a failed request takes nothing";
}

TEST_F(bootmem_fixture, chunks_merge_when_they_continue_each_other) {
    auto chunk = [](paddr_t pa, vsize_t size, int cache, vaddr_t va = 0) {
        bootmem_chunk c = {};
        c.bc_pa = pa;
        c.bc_va = va != 0 ? va : host::kva_base + pa;
        c.bc_size = size;
        c.bc_prot = RW;
        c.bc_cache = cache;
        return c;
    };
    const size_t spare = spare_records();
    bootmem_chunk c;
    c = chunk(0x20000, 0x1000, PTE_CACHE);
    add_pages(&c);
    // Continues the first: merged, no record used.
    c = chunk(0x21000, 0x2000, PTE_CACHE);
    add_pages(&c);
    EXPECT_EQ(chunk_list(), (std::vector<span>{{0x20000, 0x3000, PTE_CACHE}}));
    EXPECT_EQ(spare_records(), spare - 1);
    // Below, and touching the first from below: its own record, in order.
    c = chunk(0x10000, 0x10000, PTE_CACHE);
    add_pages(&c);
    // Above with a gap; then one of another cache mode right after it.
    c = chunk(0x30000, 0x1000, PTE_CACHE);
    add_pages(&c);
    c = chunk(0x31000, 0x1000, PTE_NOCACHE);
    add_pages(&c);
    // Physically continuous, virtually not: kept apart.
    c = chunk(0x32000, 0x1000, PTE_NOCACHE, 0xf8000000);
    add_pages(&c);
    EXPECT_EQ(chunk_list(), (std::vector<span>{{0x10000, 0x10000, PTE_CACHE},
                                               {0x20000, 0x3000, PTE_CACHE},
                                               {0x30000, 0x1000, PTE_CACHE},
                                               {0x31000, 0x1000, PTE_NOCACHE},
                                               {0x32000, 0x1000, PTE_NOCACHE}}));
    EXPECT_EQ(spare_records(), spare - 5);
    // Filling the gap joins three chunks into one; a record comes back.
    c = chunk(0x23000, 0xd000, PTE_CACHE);
    add_pages(&c);
    EXPECT_EQ(chunk_list(), (std::vector<span>{{0x10000, 0x10000, PTE_CACHE},
                                               {0x20000, 0x11000, PTE_CACHE},
                                               {0x31000, 0x1000, PTE_NOCACHE},
                                               {0x32000, 0x1000, PTE_NOCACHE}}));
    EXPECT_EQ(spare_records(), spare - 4);
}

TEST_F(bootmem_fixture, running_out_of_chunk_records_panics) {
    bootmem_info.free_chunks = nullptr;
    bootmem_chunk c = {};
    c.bc_pa = 0x5000;
    c.bc_va = host::kva_base + 0x5000;
    c.bc_size = 0x1000;
    HOST_EXPECT_PANIC(add_pages(&c), "add_pages: no chunk record left");
}

// ---- Sizing of the kernel's L2 tables.

TEST(bootmem_sizes, kernel_l2_tables_cover_the_image_and_its_allocations) {
    struct size_case {
        paddr_t start, end;
        psize_t k, s;
        u_int l;
    };
    const size_case cases[] = {
        // K = end - start rounded down to 4 MiB + 0xd000;
        // S = round_page(K + 0x18000 + 4096 * ceil((K + 0x18000) / 4 MiB)).
        {0, 0x60000, 0x6d000, 0x86000, 1},
        {0, 0x3cb000, 0x3d8000, 0x3f1000, 1},
        // K + 0x18000 just past 4 MiB: a second page of tables.
        {0, 0x3db001, 0x3e8001, 0x403000, 2},
        {0x100000, 0x900000, 0x90d000, 0x928000, 3},
        // The image's 4 MiB segment counts from its start.
        {0x500000, 0x580000, 0x18d000, 0x1a6000, 1},
    };
    for (const size_case& c : cases) {
        arm32_kernel_vm_sizes r = arm32_kernel_vm_size(c.start, c.end);
        EXPECT_EQ(r.k, c.k) << std::hex << c.end;
        EXPECT_EQ(r.s, c.s) << std::hex << c.end;
        EXPECT_EQ(r.l, c.l) << std::hex << c.end;
    }
}

}  // namespace

// ---- Free blocks as ranges, and the pieces the VM system gets.

bool operator==(const cats_physmem_range& a, const cats_physmem_range& b) {
    return a.first_page == b.first_page && a.npages == b.npages && a.free_list == b.free_list;
}
void PrintTo(const cats_physmem_range& r, std::ostream* os) {
    *os << "{" << std::hex << r.first_page << ", " << r.npages << ", " << std::dec << r.free_list << "}";
}

namespace {

TEST(bootmem_ranges, free_blocks_split_at_the_isa_dma_window) {
    struct split_case {
        paddr_t pa;
        psize_t size, isa_pa, isa_size;
        std::vector<cats_physmem_range> want;
    };
    const split_case cases[] = {
        // The board's case: the block starts inside the window.
        {0x86000, 0x3f7a000, 0x86000, 0xf7a000, {{0x86, 0xf7a, 1}, {0x1000, 0x3000, 0}}},
        // Entirely inside.
        {0x100000, 0x100000, 0x100000, 0x100000, {{0x100, 0x100, 1}}},
        // Window strictly inside the block: inside, below, above.
        {0x10000, 0x30000, 0x20000, 0x10000, {{0x20, 0x10, 1}, {0x10, 0x10, 0}, {0x30, 0x10, 0}}},
        // No overlap.
        {0x2000000, 0x1000000, 0, 0, {{0x2000, 0x1000, 0}}},
    };
    for (const split_case& c : cases) {
        cats_physmem_range r[4] = {};
        int n = 0;
        EXPECT_TRUE(bootmem_add_physmem(r, &n, 4, c.pa, c.size, c.isa_pa, c.isa_size));
        EXPECT_EQ(std::vector<cats_physmem_range>(r, r + n), c.want) << std::hex << c.pa;
    }
    // Appending to a full array drops what does not fit and says so.
    cats_physmem_range r[4] = {};
    int n = 2;
    EXPECT_FALSE(bootmem_add_physmem(r, &n, 4, 0x10000, 0x30000, 0x20000, 0x10000));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(r[2], (cats_physmem_range{0x20, 0x10, 1}));
    EXPECT_EQ(r[3], (cats_physmem_range{0x10, 0x10, 0}));
}

struct piece {
    paddr_t start, end;
    int free_list;
    bool operator==(const piece&) const = default;
};
void PrintTo(const piece& p, std::ostream* os) {
    *os << "{" << std::hex << p.start << ", " << p.end << ", " << std::dec << p.free_list << "}";
}
std::vector<piece> pieces;
void record_piece(paddr_t s, paddr_t e, int fl) { pieces.push_back({s, e, fl}); }

TEST(bootmem_ranges, free_blocks_reach_the_vm_system_in_range_pieces) {
    const cats_physmem_range board[] = {{0x86, 0xf7a, 1}, {0x1000, 0x3000, 0}};
    const cats_physmem_range gap[] = {{0x20, 0x10, 1}, {0x40, 0x10, 1}};
    const cats_physmem_range split[] = {{0x20, 0x10, 1}, {0x10, 0x10, 0}, {0x30, 0x10, 0}};
    struct pieces_case {
        paddr_t first;
        psize_t n;
        const cats_physmem_range* ranges;
        int nranges;
        std::vector<piece> want;
    };
    const pieces_case cases[] = {
        {0x86, 0x3f7a, board, 2, {{0x86, 0x1000, 1}, {0x1000, 0x4000, 0}}},
        // Before, between, inside and after the ranges.
        {0x10, 0x50,
         gap,
         2,
         {{0x10, 0x20, 0}, {0x20, 0x30, 1}, {0x30, 0x40, 0}, {0x40, 0x50, 1}, {0x50, 0x60, 0}}},
        // A block ending inside a range ends its piece there.
        {0x28, 0x4, gap, 2, {{0x28, 0x2c, 1}}},
        // A block ending before a range.
        {0x10, 0x8, gap, 2, {{0x10, 0x18, 0}}},
        // No ranges: one piece on list 0.
        {0x100, 0x80, nullptr, 0, {{0x100, 0x180, 0}}},
        // The order start-up appends them in: window first, then below
        // and above it.
        {0x10, 0x30, split, 3, {{0x10, 0x20, 0}, {0x20, 0x30, 1}, {0x30, 0x40, 0}}},
    };
    for (const pieces_case& c : cases) {
        pieces.clear();
        bootmem_physload_pieces(c.first, c.n, c.ranges, c.nranges, record_piece);
        EXPECT_EQ(pieces, c.want) << std::hex << c.first;
    }
}

}  // namespace
