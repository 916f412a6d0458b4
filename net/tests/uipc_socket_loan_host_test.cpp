// A large send from a user address space lends the user's pages to the
// socket buffer instead of copying them, and the "sopendfree" thread gives
// them back when the buffer lets go: over the host page layer, a user map
// with anonymous pages and the kernel-mapping double.

#include <gtest/gtest.h>

#include <string.h>

#include <machine/cpu.h>

#include "host_threads.h"
#include "net/tests/net_host_setup.h"
#include "kern/tests/kauth_test_support.h"
#include "net/uipc_socket_seam.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/uidinfo.h"
#include "sys/uio.h"
#include "tests/host/host_uvm.h"
#include "uvm/tests/uvm_page_fixture.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_loan.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_pager.h"

// The tests build a one-protocol datagram domain whose send routine queues each record on the
// sending socket's own receive buffer, so a test can inspect the mbufs that sosend built. The
// fixture brings up the page layer, a separate user map and the socket layer, in that order, and
// sends kernel mappings through hooks into host::kmappings. One test follows three lent pages from
// sosend through soclose to the thread's release. The other two check that data is copied when the
// loan budget is zero and the sender may not wait, or when the data belongs to the kernel.
extern int physmem;

namespace {

constexpr int kFamily = 29;
constexpr vaddr_t PG = PAGE_SIZE;
// Bounds of the user map. A test maps at LO, and TearDown unmaps the whole range, so mappings must
// stay inside it.
constexpr vaddr_t LO = 0x100000, HI = 0x800000;
constexpr uint32_t RW = UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL, 0);

int pcb;
// Reserves 32768 bytes each way, enough for an 8192-byte datagram plus its address. so_pcb is set
// only once the reservation has succeeded.
int l_attach(struct socket* so, int) {
    if (so->so_lock == nullptr) sosetlock(so);
    const int error = soreserve(so, 32768, 32768);
    if (error == 0) so->so_pcb = &pcb;
    return error;
}
void l_detach(struct socket* so) { so->so_pcb = nullptr; }
// Loops the datagram back: the record goes on the sender's own so_rcv, behind a 2-byte source
// address. On success the buffer owns m and control; if the append is refused, both are freed
// here, because the send routine consumes them either way.
int l_send(struct socket* so, struct mbuf* m, struct mbuf*, struct mbuf* control, struct lwp*) {
    static const struct sockaddr from = {2, kFamily, {}};
    if (sbappendaddr(&so->so_rcv, &from, m, control) == 0) {
        m_freem(m);
        m_freem(control);
        return ENOBUFS;
    }
    return 0;
}
// As a template it takes whatever argument list a slot of the table has, so one body fills every
// request the tests don't need.
template <class... A>
int l_nop(A...) {
    return EOPNOTSUPP;
}
// The initializer is positional: l_attach, l_detach and l_send must stay in slots 0, 1 and 16, or
// the socket layer would call the wrong handler.
const struct proto_usrreqs loan_usrreqs = {
    l_attach, l_detach, l_nop, l_nop, l_nop, l_nop, l_nop, l_nop, l_nop, l_nop,
    l_nop,    l_nop,    l_nop, l_nop, l_nop, l_nop, l_send, l_nop, l_nop, l_nop,
};

}  // namespace

// Declared ahead of its definition because the domain and its protocol table point at each other.
extern "C" struct domain loandomain;
namespace {
const struct protosw loansw[] = {
    {SOCK_DGRAM, &loandomain, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, &loan_usrreqs, nullptr,
     nullptr, nullptr, nullptr},
};
}  // namespace
extern "C" {
// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct domain loandomain = {.dom_family = kFamily, .dom_name = "loan", .dom_protosw = loansw,
                            .dom_protoswNPROTOSW = loansw + 1};
#pragma GCC diagnostic pop
}

namespace {

struct Loan : uvm_page_fixture {
    struct pmap idle_pmap{};
    struct vmspace vs{};

    // No kernel pmap here: the lent pages' mappings go to the double's table.
    static void kenter(vaddr_t va, paddr_t pa, int prot) { host::kmappings[va] = pa | static_cast<paddr_t>(prot & 7); }
    // Erases page by page, since kenter files one entry per page address.
    static void kremove(vaddr_t va, vsize_t len) {
        for (vaddr_t a = va; a < va + len; a += PAGE_SIZE) host::kmappings.erase(a);
    }

    // The page layer must be up before the maps, and the maps before the sockets. Frames 0x100 up
    // to 0x180 give the tests 128 pages. The map caches outlive a single test, so they are set up
    // only when uvm_map_entry_cache is still null. The domain is attached between soinit and
    // soinit1.
    void SetUp() override {
        uvm_page_fixture::SetUp();
        sokva_kenter_test_hook = kenter;
        sokva_kremove_test_hook = kremove;
        uvm_page_physload(0x100, 0x180, 0x100, 0x180, 0);
        uvm_page_init(&kvm_start, &kvm_end);
        host::uvm_anon_layer();
        if (uvm_map_entry_cache == nullptr) {
            uvm_map_init();
            uvm_map_init_caches();
        }
        uvm_obj_init(&uvm_loanzero_object, uvm_loanzero_object.pgops, false, 0);
        uvm_loanzero_object.vmobjlock = &uvm_loanzero_lock;
        uvm_map_setup(&vs.vm_map, LO, HI, 0);
        vs.vm_map.pmap = &idle_pmap;
        on_lwp0([] {
            net_host_setup();
            sysctl_init();
            kauth_test::models_up();
            soinit();
            domain_attach(&loandomain);
            soinit1();
            host::run_ready();  // the thread waits for work
        });
    }
    void TearDown() override {
        sokva_kenter_test_hook = nullptr;
        sokva_kremove_test_hook = nullptr;
        // Drops the anonymous pages still held by the user map while the page layer they came from
        // is still there.
        uvm_unmap(&vs.vm_map, LO, HI);
        uvm_page_fixture::TearDown();
    }
    // Runs f as the boot thread, which the thread double switches from.
    template <class F>
    void on_lwp0(F f) {
        struct lwp* const was = curlwp;
        curcpu()->ci_curlwp = saved_lwp;
        f();
        curcpu()->ci_curlwp = was;
    }
    // Puts a resident anonymous page filled with one byte value at va, as if the user had already
    // touched it. The address must lie in an entry that already has an amap, which UMF_OVERLAY
    // provides at mapping time.
    struct vm_page* put_page(vaddr_t va, int fill) {
        struct vm_map_entry* e = nullptr;
        EXPECT_TRUE(uvm_map_lookup_entry(&vs.vm_map, va, &e));
        struct vm_amap* amap = e->aref.ar_amap;
        struct vm_anon* anon = uvm_analloc();
        // The anon shares its amap's lock, so the amap_lock below covers both while the page is
        // allocated and added.
        anon->lock = amap->lock;
        amap_lock(amap);
        struct vm_page* pg = uvm_pagealloc(nullptr, 0, anon, 0);
        memset(host::uvm_phys(pg->pa), fill, PAGE_SIZE);
        // A new page starts out busy and fake. Clearing these marks it as valid and free to use;
        // clearing PG_CLEAN marks it as modified.
        pg->flags &= ~(PG_BUSY | PG_FAKE | PG_CLEAN);
        // The amap is indexed by offset from the start of the entry: LO + PG in an entry starting
        // at LO goes in at offset PG.
        amap_add(&e->aref, va - e->start, anon, false);
        amap_unlock(amap);
        return pg;
    }
};

TEST_F(Loan, LargeUserSendLendsThePagesAndTheThreadGivesThemBack) {
    vaddr_t va = LO;
    ASSERT_EQ(uvm_map(&vs.vm_map, &va, 3 * PG, nullptr, 0, 0, RW | UMF_FIXED | UMF_OVERLAY), 0);
    struct vm_page* pgs[3] = {put_page(LO, 1), put_page(LO + PG, 2), put_page(LO + 2 * PG, 3)};

    struct socket* so = nullptr;
    ASSERT_EQ(socreate(kFamily, &so, SOCK_DGRAM, 0, curlwp, nullptr), 0);
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    nam->m_len = 2;
    // Starting 100 bytes in makes 8192 bytes touch three 4096-byte pages: 3996 bytes in the first,
    // 4096 in the second and 100 in the third. The address means something only in the vs map,
    // which the uio names.
    struct iovec iov = {reinterpret_cast<void*>(LO + 100), 8192};
    struct uio uio = {&iov, 1, 0, 8192, UIO_WRITE, &vs};
    // Taken before the send, so that the final check shows that every mapping made for the loan is
    // gone.
    const size_t mappings_before = host::kmappings.size();
    ASSERT_EQ(sosend(so, nam, &uio, nullptr, nullptr, 0, curlwp), 0);
    m_freem(nam);
    EXPECT_EQ(uio.uio_resid, 0u);

    // The record: address, then one mbuf over the three lent pages.
    struct mbuf* data = so->so_rcv.sb_mb->m_next;
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->m_next, nullptr);
    EXPECT_EQ(data->m_len, 8192);
    EXPECT_EQ(data->m_flags & (M_EXT | M_EXT_PAGES | M_EXT_ROMAP), M_EXT | M_EXT_PAGES | M_EXT_ROMAP);
    EXPECT_EQ(M_TRAILINGSPACE(data), 0) << "lent pages are read-only";
    const vaddr_t kva = reinterpret_cast<vaddr_t>(data->m_data);
    EXPECT_EQ(kva & PAGE_MASK, 100u) << "the offset into the first page is kept";
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(m_ext_of(data)->ext_pgs[i], pgs[i]);
        EXPECT_EQ(pgs[i]->loan_count, 1);
        // The lent pages sit at consecutive kernel addresses from the page holding m_data. Each
        // entry is a page address with the protection in its low bits, so the two are masked
        // apart.
        auto it = host::kmappings.find((kva & ~static_cast<vaddr_t>(PAGE_MASK)) + i * PG);
        ASSERT_NE(it, host::kmappings.end());
        EXPECT_EQ(it->second & ~static_cast<paddr_t>(PAGE_MASK), pgs[i]->pa);
        EXPECT_EQ(it->second & 7, static_cast<paddr_t>(VM_PROT_READ));
    }

    // The close frees the record; the thread ends the loans.
    EXPECT_EQ(soclose(so), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(pgs[i]->loan_count, 1) << "the release is deferred to the thread";
    // Lets the thread run as the boot thread; until then the pages stay on loan although the
    // socket is closed.
    on_lwp0([] { host::run_ready(); });
    for (int i = 0; i < 3; i++) EXPECT_EQ(pgs[i]->loan_count, 0);
    EXPECT_EQ(host::kmappings.size(), mappings_before);
}

// With the loan budget used up (by someone else), a sender that may not
// wait copies instead of sleeping on the budget: MSG_DONTWAIT or a
// non-blocking socket alike.  (The sender's own address space is the
// user map, so the copy reads the test's buffer directly.)
TEST_F(Loan, ANonBlockingSenderCopiesWhenTheBudgetIsGone) {
    struct proc sender{};
    sender.p_vmspace = &vs;
    me.l_proc = &sender;
    const int saved = somaxkva;
    // A zero budget leaves no room for any loan. The variable is global, so the old value goes
    // back at the end for later tests.
    somaxkva = 0;
    static char buf[8192];
    memset(buf, 5, sizeof buf);
    struct Case {
        int flags;
        bool nbio;
    } cases[] = {{MSG_DONTWAIT, false}, {0, true}};
    for (const Case& c : cases) {
        struct socket* so = nullptr;
        ASSERT_EQ(socreate(kFamily, &so, SOCK_DGRAM, 0, curlwp, nullptr), 0);
        if (c.nbio) so->so_state |= SS_NBIO;
        struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
        nam->m_len = 2;
        struct iovec iov = {buf, sizeof buf};
        struct uio uio = {&iov, 1, 0, sizeof buf, UIO_WRITE, &vs};
        EXPECT_EQ(sosend(so, nam, &uio, nullptr, nullptr, c.flags, curlwp), 0) << c.nbio;
        m_freem(nam);
        EXPECT_EQ(uio.uio_resid, 0u);
        // The count includes the 2-byte address that l_send supplies: 2 + 8192 = 8194.
        EXPECT_EQ(so->so_rcv.sb_cc, 2u + sizeof buf);
        for (struct mbuf* m = so->so_rcv.sb_mb; m != nullptr; m = m->m_next)
            EXPECT_EQ(m->m_flags & M_EXT_PAGES, 0u) << "lent past the budget";
        EXPECT_EQ(soclose(so), 0);
    }
    somaxkva = saved;
    me.l_proc = nullptr;
}

TEST_F(Loan, KernelDataIsCopied) {
    struct socket* so = nullptr;
    ASSERT_EQ(socreate(kFamily, &so, SOCK_DGRAM, 0, curlwp, nullptr), 0);
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    nam->m_len = 2;
    static char buf[8192];
    memset(buf, 7, sizeof buf);
    struct iovec iov = {buf, sizeof buf};
    // Same size as the lent send, but the uio names proc0's address space, which marks the buffer
    // as kernel data and rules out a loan.
    struct uio uio = {&iov, 1, 0, sizeof buf, UIO_WRITE, proc0.p_vmspace};
    ASSERT_EQ(sosend(so, nam, &uio, nullptr, nullptr, 0, curlwp), 0);
    m_freem(nam);
    for (struct mbuf* m = so->so_rcv.sb_mb->m_next; m != nullptr; m = m->m_next)
        EXPECT_EQ(m->m_flags & M_EXT_PAGES, 0u);
    EXPECT_EQ(so->so_rcv.sb_cc, 2u + sizeof buf);
    EXPECT_EQ(soclose(so), 0);
}

}  // namespace
