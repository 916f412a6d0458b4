// The machine layer's memory access and entry over fake page tables: a
// five-page image whose first three pages stand for the kernel's text
// (start..erodata), the mapping lookups wrapped (pmap_extract,
// pmap_get_pde_pte), the cache and TLB operations recorded, a scripted
// console.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <set>
#include <string>
#include <vector>

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/db_machdep.h>
#include <machine/pmap.h>
#include <machine/pte.h>
#include <machine/undefined.h>

#include "arch/arm/tests/trap_host_env.h"
#include "ddb/db_access.h"
#include "ddb/tests/db_console_fixture.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "tests/host/host_kernel.h"
#include "uvm/uvm_map.h"

constexpr size_t kPage = 4096;
extern "C" {
// The page alignment makes the two lookups agree: one rounds an address down to its page, the
// other divides the offset from the image by the page size. The assembler lines below refer to the
// array by its symbol name.
alignas(4096) char db_test_image[5 * kPage];
}
// Text and read-only data are the image's first three pages.
asm(".globl start\n.set start, db_test_image\n.globl erodata\n.set erodata, db_test_image + 0x3000\n");

namespace {

vaddr_t image() { return reinterpret_cast<vaddr_t>(db_test_image); }

// Entries must be page starts, because the lookup compares the address rounded down to its page;
// any other value would match nothing.
std::set<vaddr_t> unmapped;         // page addresses of the image left out
std::vector<struct pmap*> asked;    // the map of every lookup
int lookups;
// One first-level descriptor covers the whole image, with one second-level entry for each of its
// five pages. The wrapped table lookup hands out pointers to these, so the code under test edits
// them in place.
pd_entry_t l1 = L1_TYPE_C;
pt_entry_t l2[5];
bool no_tables;

// Operations in order, with the descriptor the TLB flush saw.
struct op {
    std::string name;
    vaddr_t va;
    // For the cache range operations this holds the byte length instead, and for tlb_flushID it is
    // 0.
    uint32_t desc;
    // Lets a test compare the whole sequence at once, so that an extra, missing or reordered
    // operation fails.
    bool operator==(const op&) const = default;
};
std::vector<op> ops;
uint32_t* watched;  // the descriptor a TLB flush reports

}  // namespace

// Maps the image onto itself. The map is recorded before the address is judged, so a test can
// check which map was asked even for an address that is not mapped.
extern "C" bool __wrap__Z12pmap_extractP4pmapmPm(struct pmap* pm, vaddr_t va, paddr_t* pap) {
    ++lookups;
    asked.push_back(pm);
    const vaddr_t page = va & ~(kPage - 1);
    if (va < image() || va >= image() + sizeof db_test_image || unmapped.count(page)) return false;
    *pap = va;
    return true;
}

// A section has no second-level table, so its entry pointer comes back null. The unmapped set is
// not consulted here; a missing page is modelled through no_tables or an invalid descriptor type.
extern "C" bool __wrap__Z16pmap_get_pde_pteP4pmapmPPjS2_(struct pmap*, vaddr_t va, pd_entry_t** pdp,
                                                          pt_entry_t** ptp) {
    if (no_tables || va < image() || va >= image() + sizeof db_test_image) return false;
    *pdp = &l1;
    *ptp = (l1 & L1_TYPE_MASK) == L1_TYPE_S ? nullptr : &l2[(va - image()) / kPage];
    return true;
}

namespace {

// Saves the processor's function table, the sync flag and the current thread around each test,
// since the tests overwrite all three globals.
class DbInterface : public ddbtest::DdbConsole {
protected:
    void SetUp() override {
        DdbConsole::SetUp();
        saved_cpufuncs_ = cpufuncs;
        saved_sync_ = pmap_needs_pte_sync;
        saved_lwp_ = curlwp;
        unmapped.clear();
        asked.clear();
        lookups = 0;
        no_tables = false;
        l1 = L1_TYPE_C;
        for (auto& e : l2) e = L2_TYPE_S;  // small pages, kernel read-only
        ops.clear();
        watched = nullptr;
        // Each byte holds the low eight bits of its offset, so neighbouring bytes differ and a
        // copy that is off by a few bytes shows up.
        for (size_t i = 0; i < sizeof db_test_image; i++) db_test_image[i] = static_cast<char>(i);
        // With the flag set, a changed descriptor has to be written back from the data cache,
        // which the recorded dcache_wb entries show.
        pmap_needs_pte_sync = 1;
        // The table holds plain function pointers, so the recorders capture nothing and write to
        // the file's globals.
        cpufuncs.cf_tlb_flushD_SE = [](vaddr_t va) { ops.push_back({"tlb_flushD_SE", va, watched ? *watched : 0}); };
        cpufuncs.cf_tlb_flushID = [] { ops.push_back({"tlb_flushID", 0, 0}); };
        cpufuncs.cf_icache_sync_range = [](vaddr_t va, vsize_t n) { ops.push_back({"icache_sync", va, (uint32_t)n}); };
        cpufuncs.cf_dcache_wb_range = [](vaddr_t va, vsize_t n) { ops.push_back({"dcache_wb", va, (uint32_t)n}); };
    }
    void TearDown() override {
        cpufuncs = saved_cpufuncs_;
        pmap_needs_pte_sync = saved_sync_;
        // A test may have left this pointing at a thread on its own stack, which is gone by now.
        curcpu()->ci_curlwp = saved_lwp_;
        DdbConsole::TearDown();
    }
    static std::string invalid(vaddr_t va) {
        char b[64];
        snprintf(b, sizeof b, "address %p is invalid\n", reinterpret_cast<void*>(va));
        return b;
    }

private:
    struct cpu_functions saved_cpufuncs_;
    int saved_sync_;
    struct lwp* saved_lwp_;
};

TEST_F(DbInterface, read_uses_one_access_when_aligned_else_bytes) {
    // The lookups count the accesses: one per word or halfword, one per
    // byte otherwise.
    struct {
        size_t offset, size, buffer_offset;
        int lookups;
    } const cases[] = {
        {0x3000, 4, 0, 1}, {0x3002, 2, 0, 1}, {0x3001, 4, 0, 4}, {0x3000, 4, 1, 4},
        {0x3001, 2, 0, 2}, {0x3000, 2, 1, 2}, {0x3000, 3, 0, 3}, {0x3000, 8, 0, 8},
    };
    // Address, size and buffer must all fit for a single access. Offset 0x3000 with size 4 takes
    // one lookup, but with the buffer one byte on it takes four, as does offset 0x3001. Size 8
    // goes by bytes even when aligned.
    for (const auto& c : cases) {
        // The fixed alignment leaves buffer_offset alone to decide whether the destination is
        // aligned.
        alignas(4) char buf[12] = {};
        lookups = 0;
        db_read_bytes(image() + c.offset, c.size, buf + c.buffer_offset);
        EXPECT_EQ(lookups, c.lookups) << "offset " << c.offset << " size " << c.size;
        EXPECT_EQ(memcmp(buf + c.buffer_offset, db_test_image + c.offset, c.size), 0);
    }
    EXPECT_EQ(ddbtest::out, "");
}

TEST_F(DbInterface, read_stops_at_an_invalid_address_and_keeps_the_rest) {
    unmapped.insert(image() + 4 * kPage);
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // Three bytes lie on the last mapped page and five on the missing one. The read copies the
    // three, reports the first bad address once and leaves the other five as they were.
    db_read_bytes(image() + 4 * kPage - 3, sizeof buf, buf);
    EXPECT_EQ(memcmp(buf, db_test_image + 4 * kPage - 3, 3), 0);
    EXPECT_EQ(std::string(buf + 3, 5), "xxxxx");
    EXPECT_EQ(ddbtest::out, invalid(image() + 4 * kPage));
    // A word at an invalid address: nothing copied.
    ddbtest::out.clear();
    uint32_t w = 0x11111111;
    db_read_bytes(image() + 4 * kPage, 4, reinterpret_cast<char*>(&w));
    EXPECT_EQ(w, 0x11111111u);
    EXPECT_EQ(ddbtest::out, invalid(image() + 4 * kPage));
}

TEST_F(DbInterface, validation_asks_the_process_map_below_the_kernel) {
    struct pmap user_pm {};
    struct vmspace vm {};
    vm.vm_map.pmap = &user_pm;
    struct proc p {};
    p.p_vmspace = &vm;
    struct lwp l {};
    l.l_proc = &p;
    curcpu()->ci_curlwp = &l;
    struct {
        vaddr_t va;
        struct vmspace* vm;
        struct pmap* expect;
    } const cases[] = {
        {0x1000, &vm, &user_pm},
        {0xEFFFEFFF, &vm, &user_pm},
        {0xEFFFF000, &vm, pmap_kernel()},
        {0xF0001000, &vm, pmap_kernel()},
        {0x1000, nullptr, pmap_kernel()},
    };
    // The switch falls between 0xEFFFEFFF and 0xEFFFF000: the process map is asked below it, the
    // kernel's from there on. A process without a vmspace falls back to the kernel map even for a
    // low address.
    for (const auto& c : cases) {
        asked.clear();
        p.p_vmspace = c.vm;
        // True means invalid: none of these addresses lies in the image, so the lookup fails for
        // each.
        EXPECT_TRUE(db_validate_address(c.va));
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], c.expect) << std::hex << c.va;
    }
    // Two more fallbacks to the kernel map: a vmspace that has no pmap, and then no current thread
    // at all.
    vm.vm_map.pmap = nullptr;
    p.p_vmspace = &vm;
    asked.clear();
    db_validate_address(0x1000);
    EXPECT_EQ(asked.at(0), pmap_kernel());
    curcpu()->ci_curlwp = nullptr;
    asked.clear();
    EXPECT_FALSE(db_validate_address(image()));
    EXPECT_EQ(asked.at(0), pmap_kernel());
}

TEST_F(DbInterface, text_write_across_a_page_opens_and_closes_both_pages) {
    l2[0] = 0x12340002u;
    l2[1] = 0x12341002u;
    const uint32_t saved0 = l2[0], saved1 = l2[1];
    // Two bytes fall on page 0 and two on page 1, so the write has to be split at the boundary.
    const vaddr_t at = image() + kPage - 2;
    const char data[4] = {'a', 'b', 'c', 'd'};
    // The watched pointer can follow only one descriptor, so this flush picks the entry by the
    // page of the address it is given.
    struct watch_each {
        static void flush(vaddr_t va) {
            const uint32_t d = va < image() + kPage ? l2[0] : l2[1];
            ops.push_back({"tlb_flushD_SE", va, d});
        }
    };
    cpufuncs.cf_tlb_flushD_SE = watch_each::flush;
    db_write_bytes(at, sizeof data, data);
    EXPECT_EQ(std::string(db_test_image + kPage - 2, 4), "abcd");
    EXPECT_EQ(l2[0], saved0);
    EXPECT_EQ(l2[1], saved1);
    // Page 0 is closed again before page 1 is opened. Each descriptor change is written back
    // before the TLB flush, or a table walk could reload the old entry from memory. While open,
    // page 0's entry reads 0x12340552, which is 0x12340002 with 0x550 set. The instruction cache
    // is synced once, over all four bytes.
    const std::vector<op> expect = {
        {"dcache_wb", reinterpret_cast<vaddr_t>(&l2[0]), 4}, {"tlb_flushD_SE", at, saved0 | 0x550},
        {"dcache_wb", reinterpret_cast<vaddr_t>(&l2[0]), 4}, {"tlb_flushD_SE", at, saved0},
        {"dcache_wb", reinterpret_cast<vaddr_t>(&l2[1]), 4}, {"tlb_flushD_SE", at + 2, saved1 | 0x550},
        {"dcache_wb", reinterpret_cast<vaddr_t>(&l2[1]), 4}, {"tlb_flushD_SE", at + 2, saved1},
        {"icache_sync", at, 4},
    };
    EXPECT_EQ(ops, expect);
    EXPECT_EQ(ddbtest::out, "");
    // Tables the processor reads through the cache need no cleaning.
    ops.clear();
    pmap_needs_pte_sync = 0;
    db_write_bytes(image() + 0x100, 4, data);
    // What remains is one flush to open the page, one to close it and the instruction cache sync.
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].name, "tlb_flushD_SE");
}

TEST_F(DbInterface, text_write_in_a_section_is_one_piece) {
    // The value is 0x10000002: bit 0x400 starts clear, so the flush can show it being set for the
    // write.
    l1 = 0x10000402u & ~0x400u;  // a section, kernel read-only
    const uint32_t saved = l1;
    watched = &l1;
    // The same address needed two pieces with small pages; here one descriptor covers both sides
    // of the boundary.
    const vaddr_t at = image() + kPage - 2;
    const char data[4] = {'w', 'x', 'y', 'z'};
    db_write_bytes(at, sizeof data, data);
    EXPECT_EQ(std::string(db_test_image + kPage - 2, 4), "wxyz");
    EXPECT_EQ(l1, saved);
    const std::vector<op> expect = {
        {"dcache_wb", reinterpret_cast<vaddr_t>(&l1), saved}, {"tlb_flushD_SE", at, saved | 0x400},
        {"dcache_wb", reinterpret_cast<vaddr_t>(&l1), saved}, {"tlb_flushD_SE", at, saved},
        {"icache_sync", at, 4},
    };
    ASSERT_EQ(ops.size(), expect.size());
    for (size_t i = 0; i < ops.size(); i++) {
        EXPECT_EQ(ops[i].name, expect[i].name) << i;
        EXPECT_EQ(ops[i].va, expect[i].va) << i;
        // Only the flushes have their descriptor compared; the length recorded for a write-back is
        // not checked here.
        if (ops[i].name == "tlb_flushD_SE") {
            EXPECT_EQ(ops[i].desc, expect[i].desc) << i;
        }
    }
}

TEST_F(DbInterface, text_write_without_a_page_stops_with_the_message) {
    const char data[4] = {'q', 'q', 'q', 'q'};
    struct {
        pd_entry_t l1;
        pt_entry_t l2;
        bool no_tables;
    } const cases[] = {
        {L1_TYPE_C, L2_TYPE_S, true},   // no tables at all
        {L1_TYPE_INV, L2_TYPE_S, false},
        {L1_TYPE_C, L2_TYPE_INV, false},
    };
    for (const auto& c : cases) {
        ddbtest::out.clear();
        ops.clear();
        l1 = c.l1;
        // Entry 2 describes the page written below, the last one of the text range, so the write
        // goes by way of the descriptors.
        l2[2] = c.l2;
        no_tables = c.no_tables;
        db_write_bytes(image() + 2 * kPage, 4, data);
        char line[64];
        snprintf(line, sizeof line, " address 0x%08lx not a valid page\n", (unsigned long)(image() + 2 * kPage));
        EXPECT_EQ(ddbtest::out, line);
        // The fill pattern puts 0 at the start of each page, so a 'q' could only come from the
        // write.
        EXPECT_NE(db_test_image[2 * kPage], 'q');
        // The page is rejected before any descriptor is changed, so there is nothing to write back
        // or flush.
        EXPECT_TRUE(ops.empty());
    }
}

TEST_F(DbInterface, data_write_validates_copies_and_syncs) {
    const char data[4] = {'d', 'a', 't', 'a'};
    // Page 3 begins at erodata, just past the text, so this write takes the data path: no
    // descriptor is opened, and the whole TLB is flushed after the cache sync.
    const vaddr_t at = image() + 3 * kPage + 8;
    db_write_bytes(at, 4, data);
    EXPECT_EQ(std::string(db_test_image + 3 * kPage + 8, 4), "data");
    const std::vector<op> expect = {{"icache_sync", at, 4}, {"tlb_flushID", 0, 0}};
    EXPECT_EQ(ops, expect);
    // Unmapped: the message and nothing written.
    unmapped.insert(image() + 4 * kPage);
    ops.clear();
    db_write_bytes(image() + 4 * kPage, 4, data);
    EXPECT_EQ(ddbtest::out, invalid(image() + 4 * kPage));
    EXPECT_NE(db_test_image[4 * kPage], 'd');
    EXPECT_TRUE(ops.empty());
}

TEST_F(DbInterface, machine_frame_needs_an_address_and_prints_the_frame) {
    // The second argument says whether an address was given; without one the 0 is not used as an
    // address.
    db_show_frame_cmd(0, false, -1, "");
    EXPECT_EQ(ddbtest::out, "frame address must be specified\n");
    // The frame at an address the debugger can type: below 4 GiB.
    auto* tf = static_cast<struct trapframe*>(
        mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(tf, MAP_FAILED);
    register_t* w = &tf->tf_spsr;
    // Numbers the words by position, so the output shows which field each name prints. r0 is word
    // 2 (0x102), slr is word 18 (0x112) and r15 is word 19 (0x113). Words 1 and 17 do not appear
    // in the output.
    for (int i = 0; i < 20; i++) w[i] = 0x100 + i;
    ddbtest::out.clear();
    const auto a = static_cast<db_expr_t>(reinterpret_cast<uintptr_t>(tf));
    db_show_frame_cmd(a, true, -1, "");
    char head[64];
    snprintf(head, sizeof head, "frame address = %08x  ", static_cast<unsigned>(a));
    EXPECT_EQ(ddbtest::out, std::string(head) +
                                "spsr=00000100\n"
                                "r0 =00000102 r1 =00000103 r2 =00000104 r3 =00000105\n"
                                "r4 =00000106 r5 =00000107 r6 =00000108 r7 =00000109\n"
                                "r8 =0000010a r9 =0000010b r10=0000010c r11=0000010d\n"
                                "r12=0000010e r13=0000010f r14=00000110 r15=00000113\n"
                                "slr=00000112\n");
    munmap(tf, kPage);
}

TEST_F(DbInterface, machine_fault_prints_the_two_registers_the_processor_has) {
    cpufuncs.cf_faultstatus = [] { return 0xf5u; };
    cpufuncs.cf_faultaddress = [] { return 0xf0123456u; };
    db_show_fault_cmd(0, false, -1, "");
    EXPECT_EQ(ddbtest::out, "FSR=0xf5 FAR=0xf0123456\n");
}

}  // namespace
