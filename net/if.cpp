// Network interfaces: the interface list and index tables, attach and
// detach, link-level address records, the protocol address lists and
// their lookups, up/down and link state, the send queue (net/if.h).

#include "net/if.h"

#include <machine/cpu.h>

#include "appletalk/at_var.h"
#include "lib/libkern/libkern.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/udp6_var.h"
#include "net/radix.h"
#include "net/route.h"
#include "net/pfil.h"
#include "net/pktqueue.h"
#include "sys/cons.h"
#include "sys/ilist.h"
#include "sys/cpu.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/xcall.h"

namespace {

// First element of the sysctl path under which attach_sysctl creates the interfaces node.
constexpr int kCtlNet = 4;

u_int if_index = 1;  // the next index to try
// Kept apart from if_indexlim, which choose_index raises before it copies the tables. The old size
// is still needed then to copy and free them.
size_t if_tables_size;  // slots of the index tables, 0 before the first attach
// Set when the search for an index first reaches the end of the range and starts over at 1.
// Reaching the end again panics.
bool if_index_wrapped;
// Last generation number given out, guarded by index_gen_mtx. Unlike an index it is not reused, so
// it tells apart two interfaces that had the same index in turn.
uint64_t index_gen;
kmutex_t index_gen_mtx;

// The output hook doubles as the mark of a deactivated interface. The lookups below skip such
// interfaces although they are still on the list.
bool deactivated(const struct ifnet* ifp) { return ifp->if_output == if_nulloutput; }

void stamp(struct ifnet* ifp) {
    struct timespec ts;
    getnanotime(&ts);
    ifp->if_lastchange.tv_sec = ts.tv_sec;
    ifp->if_lastchange.tv_nsec = static_cast<int32_t>(ts.tv_nsec);
    ifp->if_lastchange.tv_pad = 0;
}

// True when a and b agree on every byte the mask selects, from offset 2 to
// the mask's length.
bool masked_equal(const struct sockaddr* a, const struct sockaddr* b, const struct sockaddr* mask) {
    const auto* cp = reinterpret_cast<const uint8_t*>(a);
    const auto* cp2 = reinterpret_cast<const uint8_t*>(b);
    const auto* cp3 = reinterpret_cast<const uint8_t*>(mask);
    for (size_t i = 2; i < mask->sa_len; i++)
        if (((cp[i] ^ cp2[i]) & cp3[i]) != 0) return false;
    return true;
}

bool sa_equal(const struct sockaddr* a, const struct sockaddr* b) {
    return a->sa_family == b->sa_family && sockaddr_cmp(a, b) == 0;
}

// Builds the record that lets ifnet_lock_drain know when no ioctl is running: entries are counted
// per CPU, exits in a single counter. May sleep.
void ifnet_lock_create(struct ifnet* ifp) {
    auto* il = static_cast<struct ifnet_lock*>(kmem_zalloc(sizeof(struct ifnet_lock), KM_SLEEPOK));
    il->il_nenter = percpu_alloc(sizeof(uint64_t));
    if (il->il_nenter == nullptr) panic("%s: ifioctl_attach() failed", "if_attach");
    mutex_init(&il->il_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&il->il_emptied, ifp->if_xname);
    ifp->if_ioctl_lock = il;
}

void sum_entries(void* p, void* arg, struct cpu_info*) {
    *static_cast<uint64_t*>(arg) += *static_cast<const uint64_t*>(p);
}

// Every thread that entered has left; later ones find if_nullioctl.
void ifnet_lock_drain(struct ifnet* ifp) {
    struct ifnet_lock* il = ifp->if_ioctl_lock;
    // The hook is replaced under the mutex, so the waiting below sees no new calls into the
    // driver's ioctl.
    mutex_enter(&il->il_lock);
    ifp->if_ioctl = if_nullioctl;
    for (;;) {
        // Summed afresh on each round. With 3 and 2 entries on two CPUs and 4 exits, one thread is
        // still inside and the wait goes on.
        uint64_t entered = 0;
        percpu_foreach(il->il_nenter, sum_entries, &entered);
        if (entered == il->il_nexit) break;
        cv_wait(&il->il_emptied, &il->il_lock);
    }
    mutex_exit(&il->il_lock);
    // Nobody uses the record any more, so its parts can go before the record itself.
    percpu_free(il->il_nenter, sizeof(uint64_t));
    cv_destroy(&il->il_emptied);
    mutex_destroy(&il->il_lock);
    kmem_free(il, sizeof(*il));
    ifp->if_ioctl_lock = nullptr;
}

// Gives the interface a free index and enters it into the table, enlarging both tables when
// needed. Index 0 is not given out, which lets callers use it for no interface.
void choose_index(struct ifnet* ifp) {
    if (ifindex2ifnet == nullptr) {
        // The very first interface gets 1, and the tables are created below with if_indexlim
        // slots.
        ifp->if_index = static_cast<uint16_t>(if_index);
        if_index++;
    } else {
        // Starts at the last position instead of at 1, so an index just freed is not reused at
        // once. The search also stops at the end of the table, whose next slot then comes from
        // growth: with indexes 1 to 7 taken, 8 is chosen and the limit goes from 8 to 16.
        while (if_index < if_indexlim && ifindex2ifnet[if_index] != nullptr) {
            if_index++;
            if (if_index == 0) {
                if_index = 1;
            } else if (if_index == 0xffff) {
                if (if_index_wrapped) panic("too many interfaces");
                if_index_wrapped = true;
                if_index = 1;
            }
        }
        ifp->if_index = static_cast<uint16_t>(if_index);
    }
    if (ifindex2ifnet == nullptr || ifp->if_index >= if_indexlim) {
        while (ifp->if_index >= if_indexlim) if_indexlim <<= 1;
        // Both tables have the same number of slots, so one bound check covers either. New slots
        // are zero, meaning free.
        const size_t bytes = if_indexlim * sizeof(void*);
        auto* addrs = static_cast<struct ifaddr**>(kmem_zalloc(bytes, KM_SLEEPOK));
        auto* ifps = static_cast<struct ifnet**>(kmem_zalloc(bytes, KM_SLEEPOK));
        if (ifindex2ifnet != nullptr) {
            memcpy(addrs, ifnet_addrs, if_tables_size * sizeof(void*));
            memcpy(ifps, ifindex2ifnet, if_tables_size * sizeof(void*));
            kmem_free(ifnet_addrs, if_tables_size * sizeof(void*));
            kmem_free(ifindex2ifnet, if_tables_size * sizeof(void*));
        }
        ifnet_addrs = addrs;
        ifindex2ifnet = ifps;
        if_tables_size = if_indexlim;
    }
    ifindex2ifnet[ifp->if_index] = ifp;
}

// Creates the interface's node and, below it, sndq with the queue's length, limit and drop count.
// The first failure ends the chain and is only reported; the interface works without the nodes.
void attach_sysctl(struct ifnet* ifp) {
    const struct sysctlnode *rnode = nullptr, *snode = nullptr;
    struct sysctllog** log = &ifp->if_sysctl_log;
    if (sysctl_createv(log, 0, nullptr, &rnode, 0, SYSCTL_T_NODE, "interfaces", "Per-interface controls",
                       nullptr, 0, nullptr, 0, kCtlNet, SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(log, 0, &rnode, &rnode, 0, SYSCTL_T_NODE, ifp->if_xname, "Interface controls", nullptr,
                       0, nullptr, 0, SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(log, 0, &rnode, &snode, 0, SYSCTL_T_NODE, "sndq", "Interface output queue controls",
                       nullptr, 0, nullptr, 0, SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(log, 0, &snode, nullptr, SYSCTL_F_READONLY, SYSCTL_T_INT, "len",
                       "Current output queue length", nullptr, 0, &ifp->if_snd.ifq_len, 0, SYSCTL_OP_CREATE,
                       SYSCTL_PATH_END) != 0 ||
        sysctl_createv(log, 0, &snode, nullptr, SYSCTL_F_READWRITE, SYSCTL_T_INT, "maxlen",
                       "Maximum allowed output queue length", nullptr, 0, &ifp->if_snd.ifq_maxlen, 0,
                       SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(log, 0, &snode, nullptr, SYSCTL_F_READONLY, SYSCTL_T_INT, "drops",
                       "Packets dropped due to full output queue", nullptr, 0, &ifp->if_snd.ifq_drops, 0,
                       SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0)
        printf("%s: could not attach sysctl nodes\n", ifp->if_xname);
}

// A socket record for the protocols' purge operations: only the protocol
// pointer means anything.
struct socket* purge_socket() {
    return static_cast<struct socket*>(kmem_zalloc(sizeof(struct socket), KM_SLEEPOK));
}

// Asks every protocol of the address's family to drop its addresses of
// the interface; false when no protocol could be asked.
bool purge_family(struct ifnet* ifp, struct socket* so, int family, bool purgeif_only) {
    struct domain* dp = pffinddomain(family);
    if (dp == nullptr) return false;
    bool called = false;
    for (const struct protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
        if (pr->pr_usrreqs == nullptr) continue;
        // In the second pass of if_detach only protocols that flagged PR_PURGEIF are asked,
        // whether or not the interface had an address of their family.
        if (purgeif_only && (pr->pr_flags & PR_PURGEIF) == 0) continue;
        so->so_proto = pr;
        (void)pr->pr_usrreqs->pr_purgeif(so, ifp);
        called = true;
    }
    return called;
}

// Removes all but the link-level addresses, which if_free_sadl handles. Each round starts at the
// head, because a protocol may have removed several addresses at once.
void purge_addresses(struct ifnet* ifp, struct socket* so) {
    for (;;) {
        struct ifaddr* ifa = IFADDR_FIRST(ifp);
        while (ifa != nullptr && ifa->ifa_addr->sa_family == AF_LINK) ifa = IFADDR_NEXT(ifa);
        if (ifa == nullptr) return;
        // Saved now, since the purge may free ifa. For the same reason the search below compares
        // only the pointer and does not look inside.
        const int family = ifa->ifa_addr->sa_family;
        if (purge_family(ifp, so, family, false)) {
            // The protocols remove their own addresses; one that stays
            // would bring the walk back here for ever.
            struct ifaddr* left;
            IFADDR_FOREACH(left, ifp) {
                if (left == ifa) break;
            }
            if (left == nullptr) continue;
        }
        printf("if_detach: WARNING: AF %d not purged\n", family);
        // Taken off by force so that the loop makes progress even if no protocol cares for the
        // family.
        ifa_remove(ifp, ifa);
    }
}

// Deletes a route of the interface; the walk starts over after each, since
// the tree changed under it.
int if_rt_walktree(struct rtentry* rt, void* v) {
    auto* ifp = static_cast<struct ifnet*>(v);
    if (rt->rt_ifp != ifp) return 0;
    // An extra reference keeps the route in memory while rtrequest takes it out of the tree;
    // rtfree gives it back.
    rt->rt_refcnt++;
    const int error = rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
    // Also makes the walk end if the deletion failed: a route left in the tree no longer matches
    // the interface, so the next walk passes over it.
    rt->rt_ifp = nullptr;
    rtfree(rt);
    if (error != 0) printf("%s: warning: unable to delete rtentry @ %p, error = %d\n", ifp->if_xname, rt, error);
    return ERESTART;
}

// Drops the packets a legacy input queue holds for the interface.
void purge_input_queue(struct ifq* ifq, struct ifnet* ifp) {
    ifq_lock_enter(ifq);
    // mp points at the link that leads to the current packet, so the head needs no special case.
    // prev is the last packet kept and becomes the tail when the tail is removed, or null if
    // nothing was kept.
    struct mbuf** mp = &ifq->ifq_head;
    struct mbuf* prev = nullptr;
    while (*mp != nullptr) {
        struct mbuf* m = *mp;
        if (m->m_pkthdr.rcvif != ifp) {
            prev = m;
            mp = &m->m_nextpkt;
            continue;
        }
        *mp = m->m_nextpkt;
        if (ifq->ifq_tail == m) ifq->ifq_tail = prev;
        m->m_nextpkt = nullptr;
        ifq->ifq_len--;
        IF_DROP(ifq);
        m_freem(m);
    }
    ifq_lock_exit(ifq);
}

// Does nothing on purpose. if_detach only needs to know that it has run on every CPU.
void nullop_xc(void*, void*) {}

}  // namespace

extern "C" {

// Statically an empty queue: no first element, and the tail pointer aims at the head's own first
// field.
struct ifnet_head ifnet_list = {nullptr, &ifnet_list.tqh_first};
struct ifnet** ifindex2ifnet;
struct ifaddr** ifnet_addrs;
// Number of slots, a power of two that only grows while interfaces attach. An index must be
// checked against it before either table is read.
size_t if_indexlim = 8;
struct pfil_head* if_pfil;
int ifqmaxlen = 256;

}  // extern "C"

const char* prf_ifnet_xname(struct ifnet* ifp) { return ifp != nullptr ? ifp->if_xname : "?"; }

extern "C" {

// Must run before the first if_attach, which takes index_gen_mtx and runs the hooks of if_pfil.
// Initialising the list later would lose the interfaces already on it.
void ifinit1(void) {
    mutex_init(&index_gen_mtx, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&if_clone_mtx, MUTEX_DEFAULT, SPL_NONE);
    itailq<&ifnet::if_list>(ifnet_list).init();
    if_indexlim = 8;
    if_pfil = pfil_head_create(PFIL_TYPE_IFNET, nullptr);
    etherinit();
}

// The record starts zeroed, so hooks the driver leaves out are null; if_attach fills in only the
// ioctl hook.
struct ifnet* if_alloc(u_char type) {
    auto* ifp = static_cast<struct ifnet*>(kmem_zalloc(sizeof(struct ifnet), KM_SLEEPOK));
    ifp->if_type = type;
    return ifp;
}

void if_free(struct ifnet* ifp) { kmem_free(ifp, sizeof(*ifp)); }

// Joins name and unit, so wm and 0 give wm0. A longer result is cut to the size of if_xname.
void if_initname(struct ifnet* ifp, const char* name, int unit) {
    (void)kern::snprintf(ifp->if_xname, sizeof(ifp->if_xname), "%s%d", name, unit);
}

// Makes a named interface known to the system. The name must be set before, as the lock's
// condition variable and the sysctl node use it. Announcements come last, when index, queue and
// packet filter head are in place.
void if_attach(struct ifnet* ifp) {
    itailq<&ifaddr::ifa_list>(ifp->if_addrlist).init();
    itailq<&ifnet::if_list>(ifnet_list).insert_tail(ifp);
    if (ifp->if_ioctl == nullptr) ifp->if_ioctl = ifioctl_common;

    ifnet_lock_create(ifp);

    // Numbers start at 1, so a zeroed record has no valid generation.
    mutex_enter(&index_gen_mtx);
    ifp->if_index_gen = ++index_gen;
    mutex_exit(&index_gen_mtx);

    choose_index(ifp);

    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    attach_sysctl(ifp);

    ifp->if_broadcastaddr = nullptr;
    ifp->if_link_state = LINK_STATE_UNKNOWN;
    ifp->if_capenable = 0;
    ifp->if_csum_flags_tx = 0;
    ifp->if_csum_flags_rx = 0;
    ifp->if_snd.ifq_lock = nullptr;

    // Created before the hooks run, so a hook that is told of the new interface can already use
    // its head.
    ifp->if_pfil = pfil_head_create(PFIL_TYPE_IFNET, ifp);
    (void)pfil_run_hooks(if_pfil, reinterpret_cast<struct mbuf**>(uintptr_t{PFIL_IFNET_ATTACH}), ifp, PFIL_IFNET);

    // Early in start-up the domains are not there yet; if_attachdomain then makes up for it for
    // all interfaces on the list.
    if (domains != nullptr) if_attachdomain1(ifp);
    rt_ifannouncemsg(ifp, IFAN_ARRIVAL);
}

void if_attachdomain(void) {
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) { if_attachdomain1(ifp); }
}

// Lets each domain hang its own data on the interface. It clears the slots first, so a second run
// would lose the pointers of the first.
void if_attachdomain1(struct ifnet* ifp) {
    const int s = splnet();
    memset(ifp->if_afdata, 0, sizeof(ifp->if_afdata));
    for (struct domain* dp = domains; dp != nullptr; dp = dp->dom_next)
        if (dp->dom_ifattach != nullptr && dp->dom_family >= 0 && dp->dom_family < IF_AFDATA_SLOTS)
            ifp->if_afdata[dp->dom_family] = dp->dom_ifattach(ifp);
    splx(s);
}

// Replaces the driver's hooks by stubs, so code that still holds the pointer gets an error or no
// effect instead of running driver code. It is done at splnet so that network interrupts do not
// see half of the hooks changed.
void if_deactivate(struct ifnet* ifp) {
    const int s = splnet();
    ifp->if_output = if_nulloutput;
    ifp->if_input = if_nullinput;
    ifp->if_start = if_nullstart;
    ifp->if_ioctl = if_nullioctl;
    ifp->if_init = if_nullinit;
    ifp->if_stop = if_nullstop;
    ifp->if_watchdog = if_nullwatchdog;
    ifp->if_drain = if_nulldrain;
    // A limit of zero leaves no room in the send queue, so new packets are refused.
    ifp->if_snd.ifq_maxlen = 0;
    splx(s);
}

// Undoes if_attach from the outside in: traffic stops, addresses and routes go, then domain data
// and table entries, and last the waits for those still using the interface. It sleeps in those
// waits, and the record may be freed only after it returns.
void if_detach(struct ifnet* ifp) {
    const int s = splnet();

    if_down(ifp);
    // Comes after if_down, which still takes this lock to empty the queue.
    if (ifp->if_snd.ifq_lock != nullptr) {
        mutex_obj_free(ifp->if_snd.ifq_lock);
        ifp->if_snd.ifq_lock = nullptr;
    }
    sysctl_teardown(&ifp->if_sysctl_log);

    struct socket* so = purge_socket();
    // Protocol addresses go before the link-level one, which is the record the interface is known
    // by in ifnet_addrs.
    purge_addresses(ifp, so);
    if_free_sadl(ifp);

    // Families past the domain table have no routes.
    for (int family = 0; family < AF_MAX; family++) {
        // if_rt_walktree returns ERESTART after each deletion, so the walk repeats until one pass
        // finds no route of this interface.
        while (rt_walktree(static_cast<sa_family_t>(family), if_rt_walktree, ifp) == ERESTART) {
        }
    }

    for (struct domain* dp = domains; dp != nullptr; dp = dp->dom_next) {
        const int family = dp->dom_family;
        if (dp->dom_ifdetach != nullptr && family >= 0 && family < IF_AFDATA_SLOTS &&
            ifp->if_afdata[family] != nullptr) {
            void* data = ifp->if_afdata[family];
            // The slot is emptied first, so nobody finds the data while the domain frees it.
            ifp->if_afdata[family] = nullptr;
            dp->dom_ifdetach(ifp, data);
        }
        (void)purge_family(ifp, so, family, true);
    }
    kmem_free(so, sizeof(struct socket));

    (void)pfil_run_hooks(if_pfil, reinterpret_cast<struct mbuf**>(uintptr_t{PFIL_IFNET_DETACH}), ifp, PFIL_IFNET);
    // After the detach hooks, which may still use the interface's own head.
    pfil_head_destroy(ifp->if_pfil);
    ifp->if_pfil = nullptr;
    rt_ifannouncemsg(ifp, IFAN_DEPARTURE);
    // From here if_byindex no longer finds the interface, and the index can be given out again.
    if (ifindex2ifnet != nullptr && ifp->if_index < if_indexlim) ifindex2ifnet[ifp->if_index] = nullptr;
    itailq<&ifnet::if_list>(ifnet_list).remove(ifp);

    // Waits until the last thread inside an ioctl has left.
    ifnet_lock_drain(ifp);

    // The queues stay registered, so every later detach purges them too.
    for (struct domain* dp = domains; dp != nullptr; dp = dp->dom_next)
        for (struct ifq* ifq : dp->dom_ifqueues)
            if (ifq != nullptr) purge_input_queue(ifq, ifp);

    splx(s);

    // No soft interrupt may still hold a packet of this interface.
    if (ip_pktq != nullptr) pktq_barrier(ip_pktq);
    if (ip6_pktq != nullptr) pktq_barrier(ip6_pktq);
    xc_wait(xc_broadcast(0, nullop_xc, nullptr, nullptr));
}

// ---- Link-level address records.

struct ifaddr* if_dl_create(const struct ifnet* ifp, const struct sockaddr_dl** sdlp) {
    static const uint8_t zero_addr[255] = {};
    const uint8_t namelen = static_cast<uint8_t>(strnlen(ifp->if_xname, IFNAMSIZ));
    const uint8_t addrlen = ifp->if_addrlen;
    // Rounded up to a multiple of 4 to keep the mask behind it aligned. A name of 3 and an address
    // of 6 bytes after the 8 fixed ones make 17, rounded to 20.
    const size_t socksize = (offsetof(struct sockaddr_dl, sdl_data) + namelen + addrlen + 3) & ~size_t{3};
    auto* ifa = static_cast<struct ifaddr*>(kern_malloc(sizeof(struct ifaddr) + 2 * socksize, M_ZEROFILL));
    auto* sdl = reinterpret_cast<struct sockaddr_dl*>(ifa + 1);
    (void)sockaddr_dl_init(sdl, static_cast<socklen_t>(socksize), ifp->if_index, ifp->if_type, ifp->if_xname,
                           namelen, zero_addr, addrlen);
    auto* mask = reinterpret_cast<struct sockaddr_dl*>(reinterpret_cast<char*>(sdl) + socksize);
    // The mask covers the interface name and not the address, so matching by it compares names.
    mask->sdl_len = sockaddr_dl_measure(namelen, 0);
    memset(mask->sdl_data, 0xff, namelen);
    ifa->ifa_addr = sdltosa(sdl);
    ifa->ifa_netmask = sdltosa(mask);
    ifa->ifa_rtrequest = link_rtrequest;
    *sdlp = sdl;
    return ifa;
}

// Two references, one for the table slot and one for if_dl. if_sadl is a bare pointer into the
// same record and lives as long as if_dl does.
static void if_sadl_setrefs(struct ifnet* ifp, struct ifaddr* ifa) {
    ifaref(ifa);
    ifnet_addrs[ifp->if_index] = ifa;
    ifaref(ifa);
    ifp->if_dl = ifa;
    ifp->if_sadl = satocsdl(ifa->ifa_addr);
}

// Replaces any earlier record, since a new address length needs a new size. The interface must
// have its index already, because ifnet_addrs is written.
void if_alloc_sadl(struct ifnet* ifp) {
    if (ifp->if_sadl != nullptr) if_free_sadl(ifp);
    const struct sockaddr_dl* sdl;
    struct ifaddr* ifa = if_dl_create(ifp, &sdl);
    ifa_insert(ifp, ifa);
    if_sadl_setrefs(ifp, ifa);
}

// Sets the length first, as if_dl_create sizes the record by it and fills in zeros; the real
// address is then written over them.
void if_set_sadl(struct ifnet* ifp, const void* lla, u_char len, bool factory) {
    ifp->if_addrlen = len;
    if_alloc_sadl(ifp);
    auto* sdl = const_cast<struct sockaddr_dl*>(ifp->if_sadl);
    (void)sockaddr_dl_setaddr(sdl, sdl->sdl_len, lla, len);
    if (factory) {
        // The factory address gets a reference of its own, so it outlives a switch to another
        // active address. Such a record has four: list, table, if_dl and if_hwdl.
        ifp->if_hwdl = ifp->if_dl;
        ifaref(ifp->if_hwdl);
    }
}

// Drops the two references of if_sadl_setrefs. Each pointer is cleared before its reference goes,
// so none is left pointing at a freed record.
void if_deactivate_sadl(struct ifnet* ifp) {
    ifp->if_sadl = nullptr;
    struct ifaddr* ifa = ifnet_addrs[ifp->if_index];
    ifnet_addrs[ifp->if_index] = nullptr;
    if (ifa != nullptr) ifafree(ifa);
    ifa = ifp->if_dl;
    ifp->if_dl = nullptr;
    if (ifa != nullptr) ifafree(ifa);
}

// Makes another record the active one. It should be on the address list already: if it is the
// current one, the list's reference keeps it alive between the two calls. Each address's routes
// are then told of the new link-level address.
void if_activate_sadl(struct ifnet* ifp, struct ifaddr* ifa, const struct sockaddr_dl*) {
    const int s = splnet();
    if_deactivate_sadl(ifp);
    if_sadl_setrefs(ifp, ifa);
    struct ifaddr* ifa0;
    IFADDR_FOREACH(ifa0, ifp) { (void)rtinit(ifa0, RTM_LLINFO_UPD, 0); }
    splx(s);
}

void if_free_sadl(struct ifnet* ifp) {
    // No tables means that no interface was ever attached.
    if (ifnet_addrs == nullptr) return;
    const int s = splnet();
    struct ifaddr* ifa = ifnet_addrs[ifp->if_index];
    if (ifa == nullptr) {
        splx(s);
        return;
    }
    (void)rtinit(ifa, RTM_DELETE, 0);
    ifa_remove(ifp, ifa);
    // Compared before the references go. If true, the if_hwdl reference is dropped last.
    const bool factory = ifp->if_hwdl == ifa;
    if_deactivate_sadl(ifp);
    if (factory) {
        ifp->if_hwdl = nullptr;
        ifafree(ifa);
    }
    splx(s);
}

// ---- Address lists.

void ifa_insert(struct ifnet* ifp, struct ifaddr* ifa) {
    ifa->ifa_ifp = ifp;
    itailq<&ifaddr::ifa_list>(ifp->if_addrlist).insert_tail(ifa);
    ifaref(ifa);
}

// May free the record, so a caller that needs it afterwards must hold a reference.
void ifa_remove(struct ifnet* ifp, struct ifaddr* ifa) {
    itailq<&ifaddr::ifa_list>(ifp->if_addrlist).remove(ifa);
    ifafree(ifa);
}

void if_purgeaddrs(struct ifnet* ifp, int family, void (*purge)(struct ifaddr*)) {
    struct ifaddr* next;
    for (struct ifaddr* ifa = IFADDR_FIRST(ifp); ifa != nullptr; ifa = next) {
        // Read before the call because purge may free ifa. purge must not remove the following
        // address as well, since the walk goes on from there.
        next = IFADDR_NEXT(ifa);
        if (ifa->ifa_addr->sa_family == family) purge(ifa);
    }
}

// ---- Lookups.

struct ifaddr* ifa_ifwithaddr(const struct sockaddr* addr) {
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        if (deactivated(ifp)) continue;
        struct ifaddr* ifa;
        IFADDR_FOREACH(ifa, ifp) {
            if (ifa->ifa_addr->sa_family != addr->sa_family) continue;
            if (sockaddr_cmp(addr, ifa->ifa_addr) == 0) return ifa;
            if ((ifp->if_flags & IFF_BROADCAST) != 0 && ifa->ifa_broadaddr != nullptr &&
                ifa->ifa_broadaddr->sa_len != 0 && sa_equal(ifa->ifa_broadaddr, addr))
                return ifa;
        }
    }
    return nullptr;
}

// Looks only at the far ends of point-to-point interfaces.
struct ifaddr* ifa_ifwithdstaddr(const struct sockaddr* addr) {
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        if (deactivated(ifp) || (ifp->if_flags & IFF_POINTOPOINT) == 0) continue;
        struct ifaddr* ifa;
        IFADDR_FOREACH(ifa, ifp) {
            if (ifa->ifa_addr->sa_family != addr->sa_family || ifa->ifa_dstaddr == nullptr) continue;
            if (sa_equal(addr, ifa->ifa_dstaddr)) return ifa;
        }
    }
    return nullptr;
}

// Finds an address on the same network. Link-level addresses go by the interface index they carry,
// AppleTalk by network number, and other families by the most specific mask. Null if nothing fits.
struct ifaddr* ifa_ifwithnet(const struct sockaddr* addr) {
    if (addr->sa_family == AF_LINK) {
        const auto* sdl = satocsdl(addr);
        // Without a usable index the search goes on and falls to the general walk below.
        if (sdl->sdl_index != 0 && sdl->sdl_index < if_indexlim && ifindex2ifnet != nullptr &&
            ifindex2ifnet[sdl->sdl_index] != nullptr && !deactivated(ifindex2ifnet[sdl->sdl_index]))
            return ifnet_addrs[sdl->sdl_index];
    }
    struct ifnet* ifp;
    if (addr->sa_family == AF_APPLETALK) {
        // The network number: 16 bits at offset 4.
        const auto* want = reinterpret_cast<const uint8_t*>(addr) + 4;
        struct ifaddr* first = nullptr;
        IFNET_FOREACH(ifp) {
            if (deactivated(ifp)) continue;
            auto* ifa = reinterpret_cast<struct ifaddr*>(at_ifawithnet(satocsat(addr), ifp));
            if (ifa == nullptr) continue;
            const auto* have = reinterpret_cast<const uint8_t*>(ifa->ifa_addr) + 4;
            if (have[0] == want[0] && have[1] == want[1]) return ifa;
            // Remembered in case no interface has the wanted network number; the first AppleTalk
            // address found is then the answer.
            if (first == nullptr) first = ifa;
        }
        return first;
    }
    struct ifaddr* best = nullptr;
    IFNET_FOREACH(ifp) {
        if (deactivated(ifp)) continue;
        struct ifaddr* ifa;
        IFADDR_FOREACH(ifa, ifp) {
            if (ifa->ifa_addr->sa_family != addr->sa_family || ifa->ifa_netmask == nullptr) continue;
            if (!masked_equal(addr, ifa->ifa_addr, ifa->ifa_netmask)) continue;
            if (best == nullptr || rn_refines(ifa->ifa_netmask, best->ifa_netmask)) best = ifa;
        }
    }
    return best;
}

// From the closest kind of match to the loosest: own address, far end of a link, then network.
struct ifaddr* ifa_ifwithladdr(const struct sockaddr* addr) {
    struct ifaddr* ifa = ifa_ifwithaddr(addr);
    if (ifa == nullptr) ifa = ifa_ifwithdstaddr(addr);
    if (ifa == nullptr) ifa = ifa_ifwithnet(addr);
    return ifa;
}

struct ifaddr* ifa_ifwithaf(int af) {
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        if (deactivated(ifp)) continue;
        struct ifaddr* ifa;
        IFADDR_FOREACH(ifa, ifp) {
            if (ifa->ifa_addr->sa_family == af) return ifa;
        }
    }
    return nullptr;
}

// Picks the address of one interface that suits addr. The first match by mask wins; failing that,
// the last address of the same family is returned, so a result does not prove that addr is on that
// network.
struct ifaddr* ifaof_ifpforaddr(const struct sockaddr* addr, struct ifnet* ifp) {
    const int af = addr->sa_family;
    if (ifp == nullptr || deactivated(ifp) || af >= AF_MAX) return nullptr;
    struct ifaddr* maybe = nullptr;
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) {
        if (ifa->ifa_addr->sa_family != af) continue;
        maybe = ifa;
        // Without a mask only an exact match with the address or its far end counts.
        if (ifa->ifa_netmask == nullptr) {
            if (sa_equal(addr, ifa->ifa_addr) || (ifa->ifa_dstaddr != nullptr && sa_equal(addr, ifa->ifa_dstaddr)))
                return ifa;
            continue;
        }
        if (masked_equal(addr, ifa->ifa_addr, ifa->ifa_netmask)) return ifa;
    }
    return maybe;
}

// Accepts a name, or a string of digits that is taken as an index: 3 finds the interface in slot
// 3. An empty string is not a number and goes to the name search.
struct ifnet* ifunit(const char* name) {
    size_t i = 0;
    u_long unit = 0;
    bool digits = name[0] != '\0';
    for (; i < IFNAMSIZ && name[i] != '\0'; i++) {
        if (name[i] < '0' || name[i] > '9') {
            digits = false;
            break;
        }
        // Past the table any value is as good as another.
        if (unit < if_indexlim) unit = unit * 10 + static_cast<u_long>(name[i] - '0');
    }
    if (digits && i < IFNAMSIZ) {
        if (ifindex2ifnet == nullptr || unit >= if_indexlim) return nullptr;
        struct ifnet* ifp = ifindex2ifnet[unit];
        return ifp != nullptr && !deactivated(ifp) ? ifp : nullptr;
    }
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        if (deactivated(ifp)) continue;
        if (strncmp(ifp->if_xname, name, IFNAMSIZ) == 0) return ifp;
    }
    return nullptr;
}

// Unlike ifunit, this returns a deactivated interface too.
struct ifnet* if_byindex(u_int idx) {
    return ifindex2ifnet != nullptr && idx < if_indexlim ? ifindex2ifnet[idx] : nullptr;
}

// A route that was added with the link-level address gets a better fitting address of the same
// interface, and that address's own hook is then called. Other commands are ignored.
void link_rtrequest(int cmd, struct rtentry* rt, const struct rt_addrinfo* info) {
    if (cmd != RTM_ADD || rt == nullptr) return;
    struct ifaddr* ifa = rt->rt_ifa;
    if (ifa == nullptr || ifa->ifa_ifp == nullptr || rt_getkey(rt) == nullptr) return;
    struct ifaddr* best = ifaof_ifpforaddr(rt_getkey(rt), ifa->ifa_ifp);
    if (best == nullptr) return;
    rt_replace_ifa(rt, best);
    // The comparison prevents endless recursion when the best address is again a link-level one.
    if (best->ifa_rtrequest != nullptr && best->ifa_rtrequest != link_rtrequest) best->ifa_rtrequest(cmd, rt, info);
}

// ---- Up, down, link state.

void if_up(struct ifnet* ifp) {
    ifp->if_flags |= IFF_UP;
    stamp(ifp);
    rt_ifmsg(ifp);
    if (in6_present) in6_if_up(ifp);
}

// Clears the flag first, so the protocols and listeners told below already see the interface as
// down. Packets still waiting are thrown away.
void if_down(struct ifnet* ifp) {
    ifp->if_flags &= ~IFF_UP;
    stamp(ifp);
    struct ifaddr* ifa;
    IFADDR_FOREACH(ifa, ifp) { pfctlinput(PRC_IFDOWN, ifa->ifa_addr); }
    ifq_lock_enter(&ifp->if_snd);
    if_purge_queue(&ifp->if_snd);
    ifq_lock_exit(&ifp->if_snd);
    rt_ifmsg(ifp);
    if (in6_present) in6_if_down(ifp);
}

// Acts only on a real change. A change to up or down goes to IPv6 after the routing message; a
// change to unknown produces the message alone.
void if_link_state_change(struct ifnet* ifp, int link_state) {
    const int s = splnet();
    if (ifp->if_link_state == link_state) {
        splx(s);
        return;
    }
    const int old = ifp->if_link_state;
    ifp->if_link_state = link_state;
    // Duplicate-address detection starts over on a link that came up
    // from an unknown state.
    if (in6_present && old == LINK_STATE_UNKNOWN && link_state == LINK_STATE_UP) in6_if_link_down(ifp);
    rt_ifmsg(ifp);
    if (in6_present) {
        if (link_state == LINK_STATE_DOWN)
            in6_if_link_down(ifp);
        else if (link_state == LINK_STATE_UP)
            in6_if_link_up(ifp);
    }
    splx(s);
}

// ---- Send queue.

void if_enqueue_tail(struct ifq* ifq, struct mbuf* m) {
    m->m_nextpkt = nullptr;
    if (ifq->ifq_tail == nullptr)
        ifq->ifq_head = m;
    else
        ifq->ifq_tail->m_nextpkt = m;
    ifq->ifq_tail = m;
    ifq->ifq_len++;
}

struct mbuf* if_dequeue(struct ifq* ifq) {
    struct mbuf* m = ifq->ifq_head;
    if (m == nullptr) return nullptr;
    ifq->ifq_head = m->m_nextpkt;
    // Without this the next if_enqueue_tail would link its packet behind one that has already
    // left.
    if (ifq->ifq_head == nullptr) ifq->ifq_tail = nullptr;
    m->m_nextpkt = nullptr;
    ifq->ifq_len--;
    return m;
}

// Frees everything without counting drops. The caller holds the queue's lock if it has one.
void if_purge_queue(struct ifq* ifq) {
    struct mbuf* m;
    while ((m = if_dequeue(ifq)) != nullptr) m_freem(m);
}

// Takes over the mbuf in either case: queued, or freed with ENOBUFS when the queue is full. The
// freeing is done after the lock is released.
int ifq_put(struct ifq* ifq, struct mbuf* m) {
    ifq_lock_enter(ifq);
    const bool full = IF_QFULL(ifq);
    if (full)
        IF_DROP(ifq);
    else
        if_enqueue_tail(ifq, m);
    ifq_lock_exit(ifq);
    if (!full) return 0;
    m_freem(m);
    return ENOBUFS;
}

int ifq_enqueue(struct ifnet* ifp, struct mbuf* m) {
    const int s = splnet();
    // Read before queueing, because the packet no longer belongs to this function afterwards and
    // may already be gone.
    const int len = m->m_pkthdr.pktlen;
    const bool mcast = (m->m_flags & M_MCAST) != 0;
    if (ifq_put(&ifp->if_snd, m) != 0) {
        splx(s);
        return ENOBUFS;
    }
    ifp->if_obytes += static_cast<uint64_t>(len);
    if (mcast) ifp->if_omcasts++;
    // While IFF_OACTIVE is set the driver is busy sending and is not started again.
    if ((ifp->if_flags & IFF_OACTIVE) == 0) ifp->if_start(ifp);
    splx(s);
    return 0;
}

// Queues on the caller's own queue if one is given, else on the interface's. It does not start the
// driver and counts neither bytes nor multicasts; the caller's queue is used without a lock, so
// the caller must protect it.
int ifq_enqueue2(struct ifnet* ifp, struct ifq* ifq, struct mbuf* m) {
    const int s = splnet();
    struct ifq* snd = &ifp->if_snd;
    bool queued = false;
    if (ifq != nullptr) {
        if (!IF_QFULL(ifq)) {
            if_enqueue_tail(ifq, m);
            queued = true;
        } else {
            // The drop is counted on the interface's queue even though the other one was full.
            IF_DROP(snd);
        }
    } else {
        ifq_lock_enter(snd);
        if (!IF_QFULL(snd)) {
            if_enqueue_tail(snd, m);
            queued = true;
        } else {
            IF_DROP(snd);
        }
        ifq_lock_exit(snd);
    }
    if (!queued) {
        ifp->if_oerrors++;
        splx(s);
        m_freem(m);
        return ENOBUFS;
    }
    splx(s);
    return 0;
}

// ---- The hooks of a deactivated interface.

int if_nulloutput(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return ENXIO;
}
void if_nullinput(struct ifnet*, struct mbuf* m) { m_freem(m); }
void if_nullstart(struct ifnet*) {}
int if_nullioctl(struct ifnet* ifp, u_long, void*) {
    // Called under the ioctl lock's mutex: a detach may be waiting.
    if (ifp->if_ioctl_lock != nullptr) cv_broadcast(&ifp->if_ioctl_lock->il_emptied);
    return ENXIO;
}
int if_nullinit(struct ifnet*) { return ENXIO; }
void if_nullstop(struct ifnet*, int) {}
void if_nullwatchdog(struct ifnet*) {}
void if_nulldrain(struct ifnet*) {}

// ---- Services of other subsystems.

void mbuf_drain_interfaces(void) {
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        if (ifp->if_drain != nullptr) ifp->if_drain(ifp);
    }
}

// Copies the first link-level address of exactly six bytes in list order. If it returns false,
// node is left untouched.
bool uuid_if_linkaddr(uint8_t node[6]) {
    struct ifnet* ifp;
    IFNET_FOREACH(ifp) {
        struct ifaddr* ifa;
        IFADDR_FOREACH(ifa, ifp) {
            const struct sockaddr* sa = ifa->ifa_addr;
            if (sa == nullptr || sa->sa_family != AF_LINK) continue;
            const auto* sdl = satocsdl(sa);
            if (sdl->sdl_alen != 6) continue;
            memcpy(node, CLLADDR(sdl), 6);
            return true;
        }
    }
    return false;
}

}  // extern "C"
