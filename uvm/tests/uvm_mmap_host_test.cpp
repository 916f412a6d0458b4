// The memory-mapping calls of a process over real address maps on the
// host's physical map: the range test's answers for every call, placement,
// fixed mappings and the address-space limit, wiring limits, msync and
// madvise flags, mincore, mremap in place and moved, the break, and stack
// growth.  User memory the calls write (mincore's vector) is host memory.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/pmap.h>

#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/mman.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/syscallargs_mman.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_pmap.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_pager.h"

namespace {

// Calls the memory system calls, and some of the uvm routines beneath them, and judges them by the
// map entries they leave. The fixture gives a process its own address space and makes its thread
// current. A test then seeds ranges at fixed addresses with anon or object_at, makes its call, and
// compares ranges(), entry_at() or the recorded puts with constants. Teardown frees the space
// first and then checks that no object reference or wired vector is left over, so a leak in any
// test fails there.
constexpr uint64_t PG = PAGE_SIZE;
// The exclusive end of the test address space: two pages starting one page below it already run
// past.
constexpr uint64_t TOP = 0xeffff000;
constexpr uint64_t DADDR = 0x01000000;            // the data start of the test process
// Works out to 0x41000000.
constexpr uint64_t DEFAULT = DADDR + (1ull << 30);  // where unplaced mappings go

// An object whose pager records its puts.
struct put_call {
    // These are offsets in the object, not addresses. With the object mapped at 0x30000000 from
    // offset 0x10000, a put for the page at 0x30001000 has start 0x11000 and end 0x12000.
    voff_t start, end;
    int flags;
};
// Shared by all the tests, so it is emptied in SetUp and again before each table row that counts
// puts.
std::vector<put_call> puts;
// The two reference routines just count. Nothing is freed at zero, so the count can still be
// checked after the address space is gone.
void rec_reference(struct uvm_object* uobj) { uobj->uo_refs++; }
void rec_detach(struct uvm_object* uobj) { uobj->uo_refs--; }
// The put is entered with the object's lock held and has to release it before returning, or the
// next user of the object would find it still locked. It does no I/O and reports success.
int rec_put(struct uvm_object* uobj, voff_t start, voff_t end, int flags) {
    mutex_exit(uobj->vmobjlock);
    puts.push_back({start, end, flags});
    return 0;
}
const struct uvm_pagerops* rec_pager() {
    // Built once and kept for the whole run, because the object holds a pointer to it. The
    // operations not set here stay null, so a test must not lead the map code to call one of them.
    static struct uvm_pagerops ops = [] {
        struct uvm_pagerops o;
        memset(&o, 0, sizeof o);
        o.pgo_reference = rec_reference;
        o.pgo_detach = rec_detach;
        o.pgo_put = rec_put;
        return o;
    }();
    return &ops;
}

template <class A>
void set(A& slot, uint64_t v) {
    // The cast goes to the slot's own type, so one helper serves pointer and integer arguments. An
    // advice of -1 widened to 64 bits becomes -1 again when the slot is an int.
    slot.datum = (decltype(slot.datum))(v);
}

// A process of an ordinary user with its own address space over a booted
// physical map, current while the test runs.
struct mmap_fixture : ::testing::Test {
    struct proc p;
    struct lwp me;
    struct plimit lim;
    struct lwp* saved_lwp = nullptr;
    struct uvm_object obj;
    kmutex_t objlock;
    int saved_wired_max = 0, saved_wired = 0;

    void SetUp() override {
        // The layers under the maps come up first, since the address space created further down is
        // built on them.
        host::uvm_anon_layer();  // private mappings take amaps and anons
        host::pmap_boot_up();
        (void)host::cpu_ops_take();
        // The entry cache is global and survives a test, so the map layer is initialised just
        // once, with its caches second.
        if (uvm_map_entry_cache == nullptr) {
            uvm_map_init();
            uvm_map_init_caches();
        }
        kauth_test::models_up();
        (void)host::console_take();

        // These members have no initialisers, so they are cleared before any field is set.
        memset(&p, 0, sizeof p);
        memset(&me, 0, sizeof me);
        memset(&lim, 0, sizeof lim);
        // Everything is unlimited except data and stack, so a test that lowers one limit knows
        // which one caused the refusal. The break test relies on the 128 MB set here.
        for (auto& r : lim.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
        lim.pl_rlimit[RLIMIT_DATA].rlim_cur = 128ull << 20;
        lim.pl_rlimit[RLIMIT_STACK].rlim_cur = 2ull << 20;
        p.p_limit = &lim;
        p.p_emul = &emul_sorvik;
        mutex_init(&p.p_auxlock, MUTEX_DEFAULT, SPL_NONE);
        // The space starts at 4096, which leaves page 0 outside it. The tests that name page 0
        // depend on this.
        p.p_vmspace = uvmspace_alloc(4096, TOP, false);
        p.p_vmspace->vm_daddr = reinterpret_cast<char*>(DADDR);
        // The lowest address the stack may reach. The stack growth test probes one page below it.
        p.p_vmspace->vm_maxsaddr = reinterpret_cast<char*>(TOP - MAXSSIZ);
        me.l_proc = &p;
        me.l_fd = p.p_fd = &filedesc0;  // no descriptor open
        me.l_priority = 10;
        me.l_inheritedprio = -1;
        saved_lwp = curlwp;
        // The thread becomes current once it points at a complete process. The previous one is
        // kept for TearDown.
        curcpu()->ci_curlwp = &me;

        memset(&obj, 0, sizeof obj);
        mutex_init(&objlock, MUTEX_DEFAULT, SPL_NONE);
        obj.vmobjlock = &objlock;
        obj.pgops = rec_pager();
        puts.clear();
        // These belong to the host support code and keep their values between tests: the mincore
        // test leaves an error set in uvm_vslock_error.
        host::uvm_vslocked.clear();
        host::uvm_vslock_error = 0;
        saved_wired_max = uvmexp.wired_max;
        saved_wired = uvmexp.wired;
        // A small round maximum with nothing wired lets a test reach it with a few pages, as in
        // 997 + 4 > 1000.
        uvmexp.wired_max = 1000;
        uvmexp.wired = 0;
    }
    // The order matters. Freeing the address space drops the references of mappings a test left
    // behind, so the count is checked after it, and the physical map goes down last because the
    // free still needs it.
    void TearDown() override {
        curcpu()->ci_curlwp = saved_lwp;
        uvmspace_free(p.p_vmspace);
        EXPECT_EQ(obj.uo_refs, 0u) << "object references left behind";
        EXPECT_TRUE(host::uvm_vslocked.empty()) << "a vector left wired";
        uvmexp.wired_max = saved_wired_max;
        uvmexp.wired = saved_wired;
        host::pmap_boot_down();
    }

    struct vm_map* map() { return &p.p_vmspace->vm_map; }

    // Makes the call as the fixture's thread and returns its error. The flags pass through
    // unsigned so that a set top bit is not spread over the upper half of the 64-bit value. The
    // result register is copied to out after a failure too, so look at the error first.
    int mmap(uint64_t addr, uint64_t len, int prot, int flags, int fd = -1, int64_t pos = 0,
             uint64_t* out = nullptr) {
        struct sys_mmap_args a;
        memset(&a, 0, sizeof a);
        set(a.addr, addr);
        set(a.len, len);
        set(a.prot, static_cast<uint64_t>(prot));
        set(a.flags, static_cast<uint64_t>(static_cast<unsigned>(flags)));
        a.fd.datum = fd;
        a.pos.datum = pos;
        register_t rv[2] = {-1, -1};
        const int error = sys_mmap(&me, &a, rv);
        if (out != nullptr) *out = static_cast<uint64_t>(static_cast<uintptr_t>(rv[0]));
        return error;
    }
    // Seeds a test with a private mapping at exactly this address, replacing whatever is there. A
    // failure is recorded but does not stop the test, as the function returns a value.
    uint64_t anon(uint64_t addr, uint64_t len, int prot = PROT_READ | PROT_WRITE) {
        uint64_t at = 0;
        EXPECT_EQ(mmap(addr, len, prot, MAP_ANON | MAP_PRIVATE | MAP_FIXED, -1, 0, &at), 0);
        return at;
    }
    // A shared mapping of the recording object at va (with its reference).
    void object_at(uint64_t va, uint64_t len, voff_t off = 0) {
        vaddr_t at = static_cast<vaddr_t>(va);
        // The map takes over one reference from its caller, so the count is raised by hand first.
        // Unmapping gives it back through rec_detach.
        obj.uo_refs++;
        ASSERT_EQ(uvm_map(map(), &at, static_cast<vsize_t>(len), &obj, off, 0,
                          UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_SHARE, UVM_ADV_NORMAL,
                                      UMF_FIXED)),
                  0);
    }
    // Returns null for an address in a hole. The entry may cover more than the page asked about,
    // and a later change to the map can split, merge or free it, so look it up again instead of
    // keeping the pointer.
    struct vm_map_entry* entry_at(uint64_t va) {
        struct vm_map_entry* e;
        return uvm_map_lookup_entry(map(), static_cast<vaddr_t>(va), &e) ? e : nullptr;
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges() {
        std::vector<std::pair<uint64_t, uint64_t>> v;
        // The header closes the circular list and is not a mapping itself. Adjoining entries are
        // listed separately, so a comparison also shows whether neighbours were merged.
        for (struct vm_map_entry* e = map()->header.next; e != &map()->header; e = e->next) v.push_back({e->start, e->end});
        return v;
    }
    void expect_sane() {
        // Checks the entry list and the lookup tree separately, since an edit could leave one
        // right and the other wrong. The console text is added to the message on failure.
        EXPECT_EQ(_uvm_map_sanity(map()), 0) << host::console_take();
        EXPECT_EQ(_uvm_tree_sanity(map()), 0) << host::console_take();
    }
};

using ranges_t = std::vector<std::pair<uint64_t, uint64_t>>;

// ---- mmap.

TEST_F(mmap_fixture, mmap_requests_refused_before_anything_is_mapped) {
    const int ANON = MAP_ANON | MAP_PRIVATE;
    // An alignment is given as a power of two: 8 asks for 256 bytes, less than a page, and 16 asks
    // for 64 KB, which 0x20001000 does not meet. For fixed ranges the error tells the cases apart:
    // 0xefffe000 plus two pages ends at 0xf0000000 and is too big, while 0x80000000 plus the same
    // length ends at 2^32 and overflows.
    struct row {
        const char* what;
        uint64_t addr, len;
        int flags, fd;
        int64_t pos;
        int error;
    } rows[] = {
        {"fixed, not aligned", 0x20000123, PG, ANON | MAP_FIXED, -1, 0, EINVAL},
        {"fixed at page 0", 0, PG, ANON | MAP_FIXED, -1, 0, EINVAL},
        {"fixed, end past the top", TOP - PG, 2 * PG, ANON | MAP_FIXED, -1, 0, EFBIG},
        {"fixed, end wraps", 0xfffff000, 2 * PG, ANON | MAP_FIXED, -1, 0, EOVERFLOW},
        {"fixed, end exactly 2^32", 0x80000000, 0x80000000, ANON | MAP_FIXED, -1, 0, EOVERFLOW},
        {"shared and private", 0, PG, ANON | MAP_SHARED, -1, 0, EINVAL},
        {"obsolete copy and shared", 0, PG, MAP_ANON | MAPX_COPY | MAP_SHARED, -1, 0, EINVAL},
        {"anonymous with a descriptor", 0, PG, ANON, 3, 0, EINVAL},
        {"a descriptor that is not open", 0, PG, MAP_PRIVATE, 3, 0, EBADF},
        {"alignment of 2^32", 0, PG, ANON | MAPX_ALIGNED(32), -1, 0, EINVAL},
        {"alignment below a page", 0, PG, ANON | MAPX_ALIGNED(8), -1, 0, EINVAL},
        {"fixed address off its alignment", 0x20001000, PG, ANON | MAP_FIXED | MAPX_ALIGNED(16), -1, 0, EINVAL},
        {"a length that wraps the space", 0, 0xffffffff, ANON, -1, 0, ENOMEM},
    };
    // In the last row, 0xffffffff rounds up to 2^32, which is 0 in 32 bits. It must be refused and
    // not mistaken for an empty request.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(mmap(r.addr, r.len, PROT_READ, r.flags, r.fd, r.pos), r.error);
        EXPECT_EQ(map()->nentries, 0);
    }
}

TEST_F(mmap_fixture, length_zero_maps_nothing_and_gives_the_address) {
    uint64_t at = 0;
    // An empty request succeeds and still reports where a mapping would have gone: the default
    // without a hint, the given address when fixed.
    ASSERT_EQ(mmap(0, 0, PROT_READ, MAP_ANON | MAP_PRIVATE, -1, 0, &at), 0);
    EXPECT_EQ(at, DEFAULT);
    ASSERT_EQ(mmap(0x30000000, 0, PROT_READ, MAP_ANON | MAP_PRIVATE | MAP_FIXED, -1, 0, &at), 0);
    EXPECT_EQ(at, 0x30000000u);
    EXPECT_EQ(map()->nentries, 0);
}

TEST_F(mmap_fixture, placement_is_bottom_up_from_a_gigabyte_above_the_data) {
    // Without MAPX_TRYFIXED a hint only counts when it lies above the default, and it is rounded
    // up to a page: 0x60000010 becomes 0x60001000.
    struct row {
        const char* what;
        uint64_t hint;
        int extra;
        uint64_t want;
    } rows[] = {
        {"no hint", 0, 0, DEFAULT},
        {"a hint below the default", 0x200000, 0, DEFAULT},
        {"a hint above the default", 0x60000000, 0, 0x60000000},
        {"an unaligned hint above it is rounded up", 0x60000010, 0, 0x60001000},
        {"a hint tried as given", 0x200000, MAPX_TRYFIXED, 0x200000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        uint64_t at = 0;
        ASSERT_EQ(mmap(r.hint, 2 * PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | r.extra, -1, 0, &at), 0);
        EXPECT_EQ(at, r.want);
        struct vm_map_entry* e = entry_at(at);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->end - e->start, 2 * PG);
        EXPECT_EQ(e->protection, VM_PROT_READ | VM_PROT_WRITE);
        EXPECT_EQ(e->max_protection, VM_PROT_ALL);
        EXPECT_EQ(e->inheritance, UVM_INH_COPY);
        // A fresh private mapping is copy-on-write with its copy still pending.
        EXPECT_EQ(e->etype, VMET_COPYONWRITE | VMET_NEEDSCOPY);
        // Clears the space for the next row, which would otherwise find the default address taken
        // and be placed after it.
        uvm_unmap(map(), e->start, e->end);
    }
    // Adds a gigabyte to the base and rounds up: 0x1234 gives 0x40001234, then 0x40002000.
    EXPECT_EQ(uvm_default_mapaddr(&p, 0x1234, PG, 0), 0x40002000u);
    // A last argument of 1 places downwards from 0xedfff000 and rounds down: taking off 0x3005
    // gives 0xedffbffb, then 0xedffb000.
    EXPECT_EQ(uvm_default_mapaddr(&p, 0x1234, 3 * PG + 5, 1), (0xedfff000ul - 3 * PG - 5) & ~(PG - 1));
}

TEST_F(mmap_fixture, the_in_page_part_of_the_offset_moves_the_fixed_address) {
    // (Anonymous memory: the offset only shifts the address and length.)
    uint64_t at = 0;
    // The offset's low bits, 0x123, come off the address before its alignment is tested and go
    // onto the length. That leaves 0x30000000 and 0x1123 bytes, which is two pages, and the caller
    // gets the address back with the 0x123 added.
    ASSERT_EQ(mmap(0x30000123, PG, PROT_READ, MAP_ANON | MAP_PRIVATE | MAP_FIXED, -1, 0x123, &at), 0);
    EXPECT_EQ(at, 0x30000123u);
    EXPECT_EQ(ranges(), (ranges_t{{0x30000000, 0x30002000}}));
}

TEST_F(mmap_fixture, fixed_mapping_replaces_what_was_there) {
    anon(0x30000000, 4 * PG);
    // Replaces the second of four pages. The different protection keeps the new entry from
    // merging, so three entries remain.
    anon(0x30001000, PG, PROT_READ);
    EXPECT_EQ(ranges(), (ranges_t{{0x30000000, 0x30001000}, {0x30001000, 0x30002000}, {0x30002000, 0x30004000}}));
    EXPECT_EQ(entry_at(0x30001000)->protection, VM_PROT_READ);
    expect_sane();
}

TEST_F(mmap_fixture, fixed_mapping_over_the_address_space_limit_leaves_the_range_empty) {
    anon(0x30000000, 4 * PG);
    anon(0x40000000, PG);
    // Five pages are mapped and the limit is set to just that. The old four go first, leaving one,
    // and one plus six is over five. The request fails with its target range already emptied,
    // while the mapping at 0x40000000 stays.
    lim.pl_rlimit[RLIMIT_AS].rlim_cur = map()->size;
    EXPECT_EQ(mmap(0x30000000, 6 * PG, PROT_READ, MAP_ANON | MAP_PRIVATE | MAP_FIXED), ENOMEM);
    EXPECT_EQ(ranges(), (ranges_t{{0x40000000, 0x40001000}}));
    // Below the limit the same request maps.
    lim.pl_rlimit[RLIMIT_AS].rlim_cur = map()->size + 6 * PG;
    EXPECT_EQ(mmap(0x30000000, 6 * PG, PROT_READ, MAP_ANON | MAP_PRIVATE | MAP_FIXED), 0);
}

TEST_F(mmap_fixture, wired_mappings_respect_the_system_and_process_limits) {
    struct row {
        const char* what;
        int wired, wired_max;
        rlim_t memlock;
        int error;
    } rows[] = {
        {"within both", 0, 1000, RLIM_INFINITY, 0},
        {"past the system's wired maximum", 997, 1000, RLIM_INFINITY, ENOMEM},
        {"past the lock limit", 0, 1000, 3 * PG, ENOMEM},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Set again for each row, because a successful wired mapping may have changed the count.
        uvmexp.wired = r.wired;
        uvmexp.wired_max = r.wired_max;
        // Three pages allowed against four requested. In the row before, it is 997 + 4 = 1001 that
        // passes the system's 1000.
        lim.pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = r.memlock;
        uint64_t at = 0;
        EXPECT_EQ(mmap(0x30000000, 4 * PG, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_FIXED | MAPX_WIRED,
                       -1, 0, &at),
                  r.error);
        // A mapping that can't be wired must not stay behind unwired, so after an error the lookup
        // has to find nothing.
        struct vm_map_entry* e = entry_at(0x30000000);
        if (r.error != 0) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->wired_count, 1);
            uvm_unmap(map(), 0x30000000, 0x30004000);
        }
    }
}

TEST_F(mmap_fixture, the_object_reference_is_consumed_whatever_the_outcome) {
    struct row {
        const char* what;
        vaddr_t addr;
        vsize_t size;
        int flags;
        rlim_t as;
        int error;
    } rows[] = {
        {"mapped", 0x30000000, 2 * PG, MAP_SHARED | MAP_FIXED, RLIM_INFINITY, 0},
        {"nothing to map", 0x30000000, 0, MAP_SHARED | MAP_FIXED, RLIM_INFINITY, 0},
        {"a misaligned fixed address", 0x30000010, PG, MAP_SHARED | MAP_FIXED, RLIM_INFINITY, EINVAL},
        {"a bad alignment", 0x30000000, PG, MAP_SHARED | MAPX_ALIGNED(4), RLIM_INFINITY, EINVAL},
        {"over the address-space limit", 0x30000000, 2 * PG, MAP_SHARED | MAP_FIXED, PG, ENOMEM},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        lim.pl_rlimit[RLIMIT_AS].rlim_cur = r.as;
        // The call takes this reference over. It ends up with the new entry when one is made and
        // is dropped otherwise, including in the size 0 row, which succeeds without an entry.
        obj.uo_refs++;  // the caller's
        vaddr_t va = r.addr;
        EXPECT_EQ(uvm_mmap(map(), &va, r.size, VM_PROT_READ, VM_PROT_ALL, r.flags, UVM_ADV_NORMAL, &obj, 0, 0),
                  r.error);
        EXPECT_EQ(obj.uo_refs, r.error == 0 && r.size != 0 ? 1u : 0u);
        // Harmless when the row mapped nothing. When it did, this returns the entry's reference,
        // so the next row starts from zero.
        uvm_unmap(map(), 0x30000000, 0x30002000);
        EXPECT_EQ(obj.uo_refs, 0u);
    }
    // A device the device pager cannot attach maps nothing.
    vaddr_t va = 0;
    EXPECT_EQ(uvm_mmap_dev(&p, &va, PG, 0x1234, 0), EINVAL);
    EXPECT_EQ(map()->nentries, 0);
}

// ---- The range test of the other calls.

TEST_F(mmap_fixture, every_range_call_refuses_page_zero_the_top_and_wrapping_with_einval) {
    // A valid mapping away from the bad ranges, which must come through all the refused calls
    // unchanged.
    anon(0x30000000, PG);
    // The address 0x800 rounds down to page 0. In the wrapping row 0xfffff000 + 0x3000 comes to
    // 0x2000 in 32 bits, which would pass for an ordinary end if the wrap were not noticed.
    struct range {
        const char* what;
        uint64_t addr, len;
    } bad[] = {
        {"page 0", 0x800, PG},
        {"past the top", TOP - PG, 2 * PG},
        {"into the kernel", 0xf0000000, PG},
        {"wrapping", 0xfffff000, 3 * PG},
    };
    register_t rv[2];
    for (const range& b : bad) {
        SCOPED_TRACE(b.what);
        struct sys_munmap_args um;
        set(um.addr, b.addr), set(um.len, b.len);
        EXPECT_EQ(sys_munmap(&me, &um, rv), EINVAL);
        // The other arguments are valid in these calls, so EINVAL can only be about the range.
        struct sys_mprotect_args mp;
        set(mp.addr, b.addr), set(mp.len, b.len), set(mp.prot, PROT_READ);
        EXPECT_EQ(sys_mprotect(&me, &mp, rv), EINVAL);
        struct sys_minherit_args mi;
        set(mi.addr, b.addr), set(mi.len, b.len), set(mi.inherit, MAP_INHERIT_NONE);
        EXPECT_EQ(sys_minherit(&me, &mi, rv), EINVAL);
        struct sys_madvise_args ma;
        set(ma.addr, b.addr), set(ma.len, b.len), set(ma.behav, MADV_RANDOM);
        EXPECT_EQ(sys_madvise(&me, &ma, rv), EINVAL);
        struct sys___msync13_args ms;
        set(ms.addr, b.addr), set(ms.len, b.len), set(ms.flags, MS_SYNC);
        EXPECT_EQ(sys___msync13(&me, &ms, rv), EINVAL);
        struct sys_mlock_args ml;
        set(ml.addr, b.addr), set(ml.len, b.len);
        EXPECT_EQ(sys_mlock(&me, &ml, rv), EINVAL);
        struct sys_munlock_args mu;
        set(mu.addr, b.addr), set(mu.len, b.len);
        EXPECT_EQ(sys_munlock(&me, &mu, rv), EINVAL);
    }
    EXPECT_EQ(ranges(), (ranges_t{{0x30000000, 0x30001000}}));
}

TEST_F(mmap_fixture, munmap_rounds_out_to_pages_and_skips_holes) {
    anon(0x30000000, 2 * PG);
    // Leaves a one-page hole at 0x30002000 inside the range unmapped next.
    anon(0x30003000, 3 * PG);
    register_t rv[2];
    struct sys_munmap_args a;
    set(a.addr, 0x30000800), set(a.len, 0x3000);  // [0x30000000, 0x30004000)
    // The bytes asked for run from 0x30000800 to 0x30003800. Rounding outwards takes in the first
    // page of the second mapping as well.
    ASSERT_EQ(sys_munmap(&me, &a, rv), 0);
    EXPECT_EQ(ranges(), (ranges_t{{0x30004000, 0x30006000}}));
    set(a.addr, 0x30004000), set(a.len, 0);
    // Length 0 is a success that removes nothing, even at the start of a mapping.
    EXPECT_EQ(sys_munmap(&me, &a, rv), 0);
    EXPECT_EQ(ranges(), (ranges_t{{0x30004000, 0x30006000}}));
    expect_sane();
}

TEST_F(mmap_fixture, mprotect_and_minherit_change_the_range_only) {
    anon(0x30000000, 4 * PG);
    register_t rv[2];
    struct sys_mprotect_args mp;
    set(mp.addr, 0x30001000), set(mp.len, PG), set(mp.prot, 0x8 | PROT_READ);  // only 3 bits count
    // Changing one page in the middle splits the entry, and the pages on both sides must keep
    // write access.
    ASSERT_EQ(sys_mprotect(&me, &mp, rv), 0);
    EXPECT_EQ(entry_at(0x30001000)->protection, VM_PROT_READ);
    EXPECT_EQ(entry_at(0x30000000)->protection, VM_PROT_READ | VM_PROT_WRITE);
    EXPECT_EQ(entry_at(0x30002000)->protection, VM_PROT_READ | VM_PROT_WRITE);
    struct sys_minherit_args mi;
    set(mi.addr, 0x30002000), set(mi.len, PG), set(mi.inherit, MAP_INHERIT_NONE);
    ASSERT_EQ(sys_minherit(&me, &mi, rv), 0);
    EXPECT_EQ(entry_at(0x30002000)->inheritance, UVM_INH_NONE);
    set(mi.inherit, 7);
    // An unknown inheritance value is refused, unlike the extra protection bit above, which is
    // dropped.
    EXPECT_EQ(sys_minherit(&me, &mi, rv), EINVAL);
    expect_sane();
}

TEST_F(mmap_fixture, madvise_values) {
    object_at(0x30000000, 4 * PG, 0x10000);
    register_t rv[2];
    // The advice either marks the entry or acts on the pages at once. MADV_DONTNEED and MADV_FREE
    // both clean the page through the pager, the first then deactivating it and the second freeing
    // it.
    struct row {
        int advice;
        int error;
        int put_flags;  // -1: no put
    } rows[] = {
        {MADV_RANDOM, 0, -1},
        {MADV_DONTNEED, 0, PGO_CLEANIT | PGO_DEACTIVATE},
        {MADV_SPACEAVAIL, EINVAL, -1},
        {MADV_FREE, 0, PGO_CLEANIT | PGO_FREE},
        {7, EINVAL, -1},
        {-1, EINVAL, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.advice);
        puts.clear();
        struct sys_madvise_args a;
        set(a.addr, 0x30001000), set(a.len, PG), set(a.behav, static_cast<uint64_t>(r.advice));
        EXPECT_EQ(sys_madvise(&me, &a, rv), r.error);
        if (r.put_flags < 0) {
            EXPECT_TRUE(puts.empty());
        } else {
            ASSERT_EQ(puts.size(), 1u);
            EXPECT_EQ(puts[0].start, 0x11000u);
            EXPECT_EQ(puts[0].end, 0x12000u);
            EXPECT_EQ(puts[0].flags, r.put_flags);
        }
    }
    // Checked after all the rows: the later advice, accepted or refused, has not replaced the
    // MADV_RANDOM set by the first, and the page before the range was not touched.
    EXPECT_EQ(entry_at(0x30001000)->advice, UVM_ADV_RANDOM);
    EXPECT_EQ(entry_at(0x30000000)->advice, UVM_ADV_NORMAL);
}

TEST_F(mmap_fixture, msync_flags_and_the_whole_entry_for_length_zero) {
    object_at(0x30000000, 4 * PG, 0x10000);
    register_t rv[2];
    // Start and end are object offsets. MS_INVALIDATE brings in PGO_SYNCIO even together with
    // MS_ASYNC, and it is accepted alone though no flag at all is refused. With length 0, an
    // address anywhere in the entry selects all of it: 0x30002000 gives 0x10000 to 0x14000.
    struct row {
        const char* what;
        uint64_t addr, len;
        int flags;
        int error;
        voff_t start, end;
        int put_flags;
    } rows[] = {
        {"async and sync", 0x30000000, PG, MS_ASYNC | MS_SYNC, EINVAL, 0, 0, 0},
        {"no flag", 0x30000000, PG, 0, EINVAL, 0, 0, 0},
        {"an unknown flag", 0x30000000, PG, MS_SYNC | 0x8, EINVAL, 0, 0, 0},
        {"async alone", 0x30001000, PG, MS_ASYNC, 0, 0x11000, 0x12000, PGO_CLEANIT},
        {"sync", 0x30001000, PG, MS_SYNC, 0, 0x11000, 0x12000, PGO_CLEANIT | PGO_SYNCIO},
        {"invalidate", 0x30001000, PG, MS_INVALIDATE, 0, 0x11000, 0x12000, PGO_CLEANIT | PGO_FREE | PGO_SYNCIO},
        {"async invalidate", 0x30001000, PG, MS_ASYNC | MS_INVALIDATE, 0, 0x11000, 0x12000,
         PGO_CLEANIT | PGO_FREE | PGO_SYNCIO},
        {"length 0: the whole entry", 0x30002000, 0, MS_SYNC, 0, 0x10000, 0x14000, PGO_CLEANIT | PGO_SYNCIO},
        {"length 0 at an unaligned address", 0x30002010, 0, MS_ASYNC, 0, 0x10000, 0x14000, PGO_CLEANIT},
        {"length 0 outside any entry", 0x38000000, 0, MS_SYNC, EINVAL, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        puts.clear();
        struct sys___msync13_args a;
        set(a.addr, r.addr), set(a.len, r.len), set(a.flags, static_cast<uint64_t>(r.flags));
        EXPECT_EQ(sys___msync13(&me, &a, rv), r.error);
        if (r.error != 0) {
            EXPECT_TRUE(puts.empty());
            // The offsets and flags in a refused row are fillers and are not compared.
            continue;
        }
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(puts[0].start, r.start);
        EXPECT_EQ(puts[0].end, r.end);
        EXPECT_EQ(puts[0].flags, r.put_flags);
    }
}

// ---- Locking.

TEST_F(mmap_fixture, mlock_errors_and_wiring) {
    anon(0x30000000, 4 * PG);
    register_t rv[2];
    struct sys_mlock_args a;
    set(a.addr, 0x38000000), set(a.len, PG);
    EXPECT_EQ(sys_mlock(&me, &a, rv), ENOMEM) << "an unmapped range";
    struct sys_munlock_args u;
    set(u.addr, 0x38000000), set(u.len, PG);
    EXPECT_EQ(sys_munlock(&me, &u, rv), ENOMEM) << "an unmapped range";

    set(a.addr, 0x30000000), set(a.len, 2 * PG);
    // One page allowed against two requested. Over either limit mlock answers EAGAIN, where a
    // wired mmap answers ENOMEM.
    lim.pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = PG;
    EXPECT_EQ(sys_mlock(&me, &a, rv), EAGAIN) << "past the lock limit";
    // Lifted again so that the next refusal is due to the system's maximum alone: 999 + 2 is over
    // 1000.
    lim.pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
    uvmexp.wired = 999;
    EXPECT_EQ(sys_mlock(&me, &a, rv), EAGAIN) << "past the system's wired maximum";
    uvmexp.wired = 0;
    // The refused calls must not have left part of the range wired.
    EXPECT_EQ(entry_at(0x30000000)->wired_count, 0);

    ASSERT_EQ(sys_mlock(&me, &a, rv), 0);
    EXPECT_EQ(entry_at(0x30000000)->wired_count, 1);
    // Wiring two of the four pages splits the entry, so the rest can stay unwired.
    EXPECT_EQ(entry_at(0x30000000)->end, 0x30002000u);
    EXPECT_EQ(entry_at(0x30002000)->wired_count, 0);
    set(u.addr, 0x30000000), set(u.len, 2 * PG);
    ASSERT_EQ(sys_munlock(&me, &u, rv), 0);
    EXPECT_EQ(entry_at(0x30000000)->wired_count, 0);
}

TEST_F(mmap_fixture, mlockall_flags) {
    anon(0x30000000, 2 * PG);
    register_t rv[2];
    struct sys_mlockall_args a;
    // No flag, an unknown flag, and an unknown flag beside a good one, which must not be let
    // through for the sake of the good one.
    for (int bad : {0, 4, MCL_CURRENT | 8}) {
        set(a.flags, static_cast<uint64_t>(bad));
        EXPECT_EQ(sys_mlockall(&me, &a, rv), EINVAL) << bad;
    }
    set(a.flags, MCL_CURRENT | MCL_FUTURE);
    ASSERT_EQ(sys_mlockall(&me, &a, rv), 0);
    // MCL_FUTURE is kept as a flag on the map, and later mappings are wired because of it.
    EXPECT_NE(map()->flags & VMMF_WIREFUTURE, 0);
    EXPECT_EQ(entry_at(0x30000000)->wired_count, 1);
    // A mapping made afterwards is wired at once.
    anon(0x31000000, PG);
    EXPECT_EQ(entry_at(0x31000000)->wired_count, 1);
    // Has to undo both halves: clear the flag and unwire what is mapped, including the mapping
    // made after mlockall.
    EXPECT_EQ(sys_munlockall(&me, nullptr, rv), 0);
    EXPECT_EQ(map()->flags & VMMF_WIREFUTURE, 0);
    EXPECT_EQ(entry_at(0x30000000)->wired_count, 0);
    EXPECT_EQ(entry_at(0x31000000)->wired_count, 0);
}

// ---- mincore.

TEST_F(mmap_fixture, mincore_reports_per_page_and_refuses_holes) {
    anon(0x30000000, 2 * PG);
    // A local object marked as a device by its pager operations. It lives on this stack frame, so
    // its mapping must be gone before the test returns.
    struct uvm_object dev;
    memset(&dev, 0, sizeof dev);
    kmutex_t devlock;
    mutex_init(&devlock, MUTEX_DEFAULT, SPL_NONE);
    dev.vmobjlock = &devlock;
    dev.pgops = &uvm_deviceops;
    vaddr_t at = 0x30002000;
    ASSERT_EQ(uvm_map(map(), &at, 2 * PG, &dev, 0, 0,
                      UVM_MAPFLAG(VM_PROT_READ, VM_PROT_READ, UVM_INH_SHARE, UVM_ADV_RANDOM, UMF_FIXED)),
              0);
    // The layout is now two anonymous pages, two device pages, a hole at 0x30004000 and one more
    // anonymous page.
    anon(0x30005000, PG);  // after a one-page hole

    char vec[8];
    register_t rv[2];
    // Device pages are reported present, while anonymous pages that were never touched give 0.
    // Five pages from 0x30001000 store 0, 1, 1 and then meet the hole, so bytes stored before an
    // ENOMEM stay. A length of PG + 1 counts as two pages.
    struct row {
        const char* what;
        uint64_t addr, len;
        int error;
        const char* want;  // bytes stored, 'x' untouched
    } rows[] = {
        {"anonymous then device pages", 0x30000000, 4 * PG, 0, "\0\0\1\1xxxx"},
        {"a partial last page counts", 0x30002000, PG + 1, 0, "\1\1xxxxxx"},
        {"a hole before the end", 0x30001000, 5 * PG, ENOMEM, "\0\1\1xxxxx"},
        {"past the last entry", 0x30005000, 2 * PG, ENOMEM, "\0xxxxxxx"},
        {"a start in a hole", 0x30004000, PG, ENOMEM, "xxxxxxxx"},
        {"an unaligned start", 0x30000010, PG, EINVAL, "xxxxxxxx"},
        {"length 0", 0x30000000, 0, EINVAL, "xxxxxxxx"},
        {"a wrapping range", 0xfffff000, 2 * PG, EINVAL, "xxxxxxxx"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        memset(vec, 'x', sizeof vec);
        struct sys_mincore_args a;
        set(a.addr, r.addr), set(a.len, r.len);
        a.vec.datum = vec;
        EXPECT_EQ(sys_mincore(&me, &a, rv), r.error);
        // Compared as memory because the expected bytes include zeros, which would end a string
        // comparison early.
        EXPECT_EQ(memcmp(vec, r.want, sizeof vec), 0);
    }
    // The vector could not be wired: its error, and nothing stored.
    host::uvm_vslock_error = EFAULT;
    memset(vec, 'x', sizeof vec);
    struct sys_mincore_args a;
    set(a.addr, 0x30000000), set(a.len, PG);
    a.vec.datum = vec;
    EXPECT_EQ(sys_mincore(&me, &a, rv), EFAULT);
    EXPECT_EQ(vec[0], 'x');
    // The host's device pager has no operations to detach through.
    struct vm_map_entry* de = entry_at(0x30002000);
    // The pointer and the type bit go together, so the entry looks like one without an object and
    // the unmap has nothing to detach. This can't be left to TearDown, which runs when dev no
    // longer exists.
    de->object.uvm_obj = nullptr;
    de->etype &= ~VMET_OBJ;
    uvm_unmap(map(), 0x30002000, 0x30004000);
}

// ---- mremap.

TEST_F(mmap_fixture, mremap_in_place_grows_shrinks_and_keeps_the_address) {
    anon(0x30000000, 2 * PG, PROT_READ);
    vaddr_t va = 0;
    // The added three pages have the same attributes as the old two, so one entry is expected in
    // the end, not two.
    ASSERT_EQ(uvm_mremap(map(), 0x30000000, 2 * PG, map(), &va, 5 * PG, &p, 0), 0);
    EXPECT_EQ(va, 0x30000000u);
    EXPECT_EQ(ranges(), (ranges_t{{0x30000000, 0x30005000}})) << "extended and merged";
    struct vm_map_entry* e = entry_at(0x30004000);
    EXPECT_EQ(e->protection, VM_PROT_READ);
    EXPECT_EQ(e->etype, VMET_COPYONWRITE | VMET_NEEDSCOPY);
    // If this flag were left set, the entry could not merge with later neighbours.
    EXPECT_EQ(e->flags & VMEF_NOMERGE, 0);
    // Shrinking gives back the tail and leaves the start where it was.
    ASSERT_EQ(uvm_mremap(map(), 0x30000000, 5 * PG, map(), &va, 3 * PG, &p, 0), 0);
    EXPECT_EQ(va, 0x30000000u);
    EXPECT_EQ(ranges(), (ranges_t{{0x30000000, 0x30003000}}));
    // An unchanged size succeeds and leaves the map as it is.
    ASSERT_EQ(uvm_mremap(map(), 0x30000000, 3 * PG, map(), &va, 3 * PG, &p, 0), 0);
    EXPECT_EQ(ranges(), (ranges_t{{0x30000000, 0x30003000}}));
    expect_sane();
}

TEST_F(mmap_fixture, mremap_of_an_object_mapping_extends_its_object_range) {
    object_at(0x30000000, 2 * PG, 0x40000);
    vaddr_t va = 0;
    // The added pages must map the object from 0x42000, right after the old two, or the halves
    // could not become one entry.
    ASSERT_EQ(uvm_mremap(map(), 0x30000000, 2 * PG, map(), &va, 4 * PG, &p, 0), 0);
    EXPECT_EQ(ranges(), (ranges_t{{0x30000000, 0x30004000}}));
    EXPECT_EQ(entry_at(0x30000000)->offset, 0x40000u);
    EXPECT_EQ(obj.uo_refs, 1u) << "the extension's reference merged back";
    uvm_unmap(map(), 0x30000000, 0x30004000);
}

TEST_F(mmap_fixture, mremap_moves_when_the_space_after_is_taken) {
    object_at(0x30000000, 2 * PG, 0x40000);
    anon(0x30002000, PG);  // in the way
    vaddr_t va = 0;
    // The page after the range is taken, so growing to three pages means moving to the default
    // placement. The old entry goes, which is why one object reference is expected and not two.
    ASSERT_EQ(uvm_mremap(map(), 0x30000000, 2 * PG, map(), &va, 3 * PG, &p, 0), 0);
    EXPECT_EQ(va, DEFAULT);
    EXPECT_EQ(entry_at(0x30000000), nullptr) << "the old range is gone";
    EXPECT_EQ(entry_at(0x30002000)->end, 0x30003000u);
    struct vm_map_entry* e = entry_at(DEFAULT);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->object.uvm_obj, &obj);
    EXPECT_EQ(e->offset, 0x40000u);
    EXPECT_EQ(e->end, DEFAULT + 3 * PG) << "the added page follows the object range";
    EXPECT_EQ(obj.uo_refs, 1u);
    expect_sane();
    // With the address fixed in place, the taken space is an error.
    va = DEFAULT;
    anon(DEFAULT + 3 * PG, PG);
    // MAP_FIXED with the range's own address forbids a move, so the blocked growth fails and the
    // three pages stay as they were.
    EXPECT_EQ(uvm_mremap(map(), DEFAULT, 3 * PG, map(), &va, 4 * PG, &p, MAP_FIXED), ENOMEM);
    EXPECT_EQ(entry_at(DEFAULT)->end, DEFAULT + 3 * PG);
    uvm_unmap(map(), DEFAULT, DEFAULT + 3 * PG);
}

TEST_F(mmap_fixture, mremap_refusals) {
    anon(0x30000000, 2 * PG);
    register_t rv[2];
    struct row {
        const char* what;
        uint64_t oldva, oldsize, newva, newsize;
        int flags;
        int error;
    } rows[] = {
        {"an unknown flag", 0x30000000, 2 * PG, 0, 3 * PG, 0x4, EINVAL},
        {"an unaligned old address", 0x30000010, 2 * PG, 0, 3 * PG, 0, EINVAL},
        {"an empty old range", 0x30000000, 0, 0, 3 * PG, 0, EINVAL},
        {"an empty new range", 0x30000000, 2 * PG, 0, 0, 0, EINVAL},
        {"a fixed new address off a page", 0x30000000, 2 * PG, 0x31000010, 2 * PG, MAP_FIXED, EINVAL},
        {"a fixed new range in the kernel", 0x30000000, 2 * PG, 0xf0000000, 2 * PG, MAP_FIXED, EINVAL},
        {"an old range at page 0", 0, 2 * PG, 0, 2 * PG, 0, EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        struct sys_mremap_args a;
        set(a.old_address, r.oldva), set(a.old_size, r.oldsize), set(a.new_address, r.newva);
        set(a.new_size, r.newsize), set(a.flags, static_cast<uint64_t>(r.flags));
        // Set to a nonzero value so that the 0 expected after an error must have been stored by
        // the call.
        rv[0] = 1;
        EXPECT_EQ(sys_mremap(&me, &a, rv), r.error);
        EXPECT_EQ(rv[0], 0);
    }
    EXPECT_EQ(ranges(), (ranges_t{{0x30000000, 0x30002000}}));
    // Sizes are rounded up to pages by the call.
    struct sys_mremap_args a;
    set(a.old_address, 0x30000000), set(a.old_size, 2 * PG - 100), set(a.new_address, 0);
    set(a.new_size, 3 * PG - 100), set(a.flags, 0);
    // The sizes 0x1f9c and 0x2f9c round up to two and three pages, so this grows the mapping by
    // one page in place.
    ASSERT_EQ(sys_mremap(&me, &a, rv), 0);
    EXPECT_EQ(rv[0], 0x30000000);
    EXPECT_EQ(ranges(), (ranges_t{{0x30000000, 0x30003000}}));
}

// ---- The break.

TEST_F(mmap_fixture, break_refusals_and_shrinking) {
    struct vmspace* vm = p.p_vmspace;
    // The text below the data, and eight pages of data.
    anon(DADDR - 2 * PG, 2 * PG, PROT_READ);
    // The data differs from the text in protection, so the two stay separate entries though they
    // touch.
    anon(DADDR, 8 * PG);
    // The size is counted in pages and the break starts from it, so it has to match the eight
    // pages mapped by hand.
    vm->vm_dsize = 8;
    register_t rv[2];
    struct sys_obreak_args a;
    set(a.nsize, 0);
    // A break of 0 is an error, while the address one page below the data used at the end is
    // accepted.
    EXPECT_EQ(sys_obreak(&me, &a, rv), ENOMEM);
    set(a.nsize, DADDR + (128ull << 20) + PG);
    EXPECT_EQ(sys_obreak(&me, &a, rv), ENOMEM) << "past the data limit";
    set(a.nsize, DADDR + 8 * PG - 10);
    // Ten bytes short of eight pages rounds up to eight, so nothing changes.
    EXPECT_EQ(sys_obreak(&me, &a, rv), 0) << "the same break, rounded";
    EXPECT_EQ(vm->vm_dsize, 8);

    set(a.nsize, DADDR + 3 * PG);
    ASSERT_EQ(sys_obreak(&me, &a, rv), 0);
    EXPECT_EQ(vm->vm_dsize, 3);
    EXPECT_EQ(ranges(), (ranges_t{{DADDR - 2 * PG, DADDR}, {DADDR, DADDR + 3 * PG}}));

    // Below the data start: the data is all given back, nothing below it.
    set(a.nsize, DADDR - PG);
    // The new break is held at the data start. Taken literally, it would have removed a page of
    // the text too.
    ASSERT_EQ(sys_obreak(&me, &a, rv), 0);
    EXPECT_EQ(vm->vm_dsize, 0);
    EXPECT_EQ(ranges(), (ranges_t{{DADDR - 2 * PG, DADDR}}));
}

TEST_F(mmap_fixture, obsolete_calls) {
    register_t rv[2];
    struct sys_sbrk_args s;
    set(s.incr, PG);
    EXPECT_EQ(sys_sbrk(&me, &s, rv), ENOSYS);
    struct sys_sstk_args k;
    set(k.incr, PG);
    EXPECT_EQ(sys_sstk(&me, &k, rv), ENOSYS);
    struct sys_ovadvise_args o;
    set(o.anom, 0);
    // This one answers with a bad-argument error, where the two before it report that the call is
    // not implemented.
    EXPECT_EQ(sys_ovadvise(&me, &o, rv), EINVAL);
}

// ---- Stack growth.

TEST_F(mmap_fixture, stack_growth_within_the_stack_limit) {
    struct vmspace* vm = p.p_vmspace;
    // Lowered from the fixture's 2 MB so that the table can step just up to the limit and just
    // past it.
    lim.pl_rlimit[RLIMIT_STACK].rlim_cur = 64 * PG;
    // The distance from the top is rounded up to pages: 10 pages less 8 bytes counts as 10, and 64
    // pages plus one byte counts as 65 and is refused. An address within the four recorded pages
    // succeeds without changing the size.
    struct row {
        const char* what;
        uint64_t sp;
        int result;
        int ssize;
    } rows[] = {
        {"inside the recorded stack", TOP - 2 * PG, 1, 4},
        {"100 pages down, over a 64-page limit", TOP - 100 * PG, 0, 4},
        {"10 pages down", TOP - 10 * PG + 8, 1, 10},
        {"exactly the limit", TOP - 64 * PG, 1, 64},
        {"a byte past the limit", TOP - 64 * PG - 1, 0, 4},
        {"below the stack area", TOP - MAXSSIZ - PG, 0, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Put back for each row, since a successful growth raises it and a refused one must leave
        // it at 4.
        vm->vm_ssize = 4;
        EXPECT_EQ(uvm_grow(&p, static_cast<vaddr_t>(r.sp)), r.result);
        EXPECT_EQ(vm->vm_ssize, r.ssize);
    }
}

}  // namespace
