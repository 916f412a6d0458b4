// Destination lists: lists of a unit, their nodes (next hops), node
// selection by policy, interface re-synchronisation, statistics and
// iteration.
//
// A list's nodes sit in its node array in insertion order and on a chain
// whose head is the array's first slot.  A node's states count is the
// number of live flows that chose it: selection adds one and
// ipf_dstlist_node_release, called when such a flow goes, takes it back,
// so the fewest-connections policy sees flows, not history.

#include "netinet/ip_dstlist.h"

#include "crypto/md5.h"
#include "lib/libkern/libkern.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_htable_impl.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_nat.h"  // IPLT_DSTLIST
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

bool (*ipf_dstlist_alloc_fails)(size_t size);

namespace {

using list_queue = basic_itailq<link_of<&ipf_dstlist::ipld_next, &ipf_dstlist::ipld_pnext>>;
using node_chain = ilist<&ipf_dstlist_node::ipfd_next, &ipf_dstlist_node::ipfd_pnext>;

void* zalloc(size_t size) {
    if (ipf_dstlist_alloc_fails != nullptr && ipf_dstlist_alloc_fails(size)) return nullptr;
    return kmem_intr_zalloc(size, KM_NONBLOCK);
}

int fail(ipf_main_soft* softc, int error, int number) {
    softc->last_error = number;
    return error;
}

ipf_dstl_softc* soft(void* arg) { return static_cast<ipf_dstl_softc*>(arg); }

bool unit_ok(int unit) { return unit >= -1 && unit <= IPL_LOOKUP_MAXUNIT; }

list_queue lists_of(ipf_dstl_softc* ctx, int unit) { return list_queue(ctx->dstlist[unit + 1], ctx->tails[unit + 1]); }

// The address key word is bytes: length, family, two zero bytes.
uint8_t dest_family(const ipf_dest& d) { return reinterpret_cast<const uint8_t*>(&d.fd_word)[1]; }

size_t node_bytes(const ipf_dstlist_node* node) {
    return sizeof(ipf_dstlist_node) + static_cast<size_t>(node->ipfd_namelen > 0 ? node->ipfd_namelen : 0) + 1;
}

uint32_t kslot(kauth_cred_t cred, const void* p) {
    if (p == reinterpret_cast<const void*>(-1)) return 0xffffffffu;  // a named interface that is absent
    return ipf_kaddr_out(cred, p);
}

void dest_to_wire(const ipf_dest& d, kauth_cred_t cred, ipf_dest_wire* w) {
    w->fd_ptr = kslot(cred, d.fd_ptr);
    w->fd_word = d.fd_word;
    for (int i = 0; i < 4; i++) w->fd_ip6[i] = d.fd_ip6.i6[i];
    w->fd_type = d.fd_type;
    w->fd_name = d.fd_name;
    w->fd_local = d.fd_local;
}

void dest_from_wire(const ipf_dest_wire& w, ipf_dest* d) {
    d->fd_ptr = nullptr;  // resolved here by name, never taken from the record
    d->fd_word = w.fd_word;
    for (int i = 0; i < 4; i++) d->fd_ip6.i6[i] = w.fd_ip6[i];
    // A node is an interface and an address; a list naming a list would
    // resolve under the lock its caller already holds for writing.
    d->fd_type = FRD_NORMAL;
    d->fd_name = w.fd_name;
    d->fd_local = 0;
}

// The node's index in the list's array, or -1.
int index_of(const ipf_dstlist* list, const ipf_dstlist_node* node) {
    for (int i = 0; i < list->ipld_nodes; i++)
        if (list->ipld_dests[i] == node) return i;
    return -1;
}

void list_deref(ipf_dstl_softc* ctx, ipf_dstlist* list) {
    int left;
    {
        mutex_guard g(&list->ipld_lock);
        left = --list->ipld_ref;
    }
    if (left <= 0) ipf_dstlist_table_free(ctx, list);
}

// The node of the list that a flow's copy of its destination names.
ipf_dstlist_node* node_of_choice(const ipf_dstlist* list, const ipf_dest& chosen, bool same_interface) {
    const size_t len = dest_family(chosen) == AF_INET ? 4 : 16;
    for (int i = 0; i < list->ipld_nodes; i++) {
        ipf_dstlist_node* node = list->ipld_dests[i];
        const ipf_dest& d = node->ipfd_dest;
        if (dest_family(d) != dest_family(chosen) || libkern::memcmp(&d.fd_ip6, &chosen.fd_ip6, len) != 0) continue;
        if (node->ipfd_states <= 0) continue;
        if (same_interface && d.fd_ptr != chosen.fd_ptr) continue;
        return node;
    }
    return nullptr;
}

ipf_dstlist_node* choose_connection(ipf_dstlist* list) {
    const int n = list->ipld_nodes;
    const int last = list->ipld_selected != nullptr ? index_of(list, list->ipld_selected) : -1;
    if (last < 0) return list->ipld_dests[0];
    if (n == 1) return list->ipld_dests[0];
    ipf_dstlist_node* best = nullptr;
    for (int k = 1; k < n; k++) {
        ipf_dstlist_node* node = list->ipld_dests[(last + k) % n];
        if (node->ipfd_states == 0) return node;
        if (best == nullptr || node->ipfd_states < best->ipfd_states) best = node;
    }
    return best;
}

ipf_dstlist_node* choose_hashed(ipf_dstlist* list, const ipf_pktinfo* fin) {
    MD5_CTX md;
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Init(&md);
    MD5Update(&md, &list->ipld_seed, sizeof(list->ipld_seed));
    if (list->ipld_policy != IPLDP_DSTHASH) MD5Update(&md, fin->pi_src.bytes, 16);
    if (list->ipld_policy != IPLDP_SRCHASH) MD5Update(&md, fin->pi_dst.bytes, 16);
    MD5Final(digest, &md);
    const uint32_t h = uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3];
    return list->ipld_dests[h % static_cast<uint32_t>(list->ipld_nodes)];
}

ipf_dstlist_node* choose(ipf_dstlist* list, const ipf_pktinfo* fin) {
    const int n = list->ipld_nodes;
    switch (list->ipld_policy) {
    case IPLDP_ROUNDROBIN: {
        const int last = list->ipld_selected != nullptr ? index_of(list, list->ipld_selected) : -1;
        return list->ipld_dests[last < 0 || last + 1 >= n ? 0 : last + 1];
    }
    case IPLDP_CONNECTION:
        return choose_connection(list);
    case IPLDP_RANDOM:
        return list->ipld_dests[ipf_random() % static_cast<uint32_t>(n)];
    case IPLDP_HASHED:
    case IPLDP_SRCHASH:
    case IPLDP_DSTHASH:
        return choose_hashed(list, fin);
    default:
        return nullptr;
    }
}

}  // namespace

// ---- Record conversions.

void ipf_dstlist_to_wire(const ipf_dstlist* list, kauth_cred_t cred, ipf_dstlist_wire* w) {
    libkern::memset(w, 0, sizeof(*w));
    if (list == nullptr) return;
    w->ipld_next = ipf_kaddr_out(cred, list->ipld_next);
    w->ipld_pnext = ipf_kaddr_out(cred, list->ipld_pnext);
    w->ipld_seed = list->ipld_seed;
    w->ipld_unit = list->ipld_unit;
    w->ipld_ref = list->ipld_ref;
    w->ipld_flags = list->ipld_flags;
    w->ipld_nodes = list->ipld_nodes;
    w->ipld_maxnodes = list->ipld_maxnodes;
    w->ipld_policy = list->ipld_policy;
    w->ipld_dests = ipf_kaddr_out(cred, list->ipld_dests);
    w->ipld_selected = ipf_kaddr_out(cred, list->ipld_selected);
    libkern::memcpy(w->ipld_name, list->ipld_name, 16);
}

void ipf_dstlist_node_to_wire(const ipf_dstlist_node* node, kauth_cred_t cred, ipf_dstlist_node_wire* w) {
    libkern::memset(w, 0, sizeof(*w));
    if (node == nullptr) return;
    w->ipfd_next = ipf_kaddr_out(cred, node->ipfd_next);
    w->ipfd_pnext = ipf_kaddr_out(cred, node->ipfd_pnext);
    dest_to_wire(node->ipfd_dest, cred, &w->ipfd_dest);
    w->ipfd_flags = node->ipfd_flags;
    w->ipfd_size = node->ipfd_size;
    w->ipfd_states = node->ipfd_states;
    w->ipfd_ref = node->ipfd_ref;
    w->ipfd_uid = node->ipfd_uid;
    for (int i = 0; i < 4 && i < node->ipfd_namelen; i++) w->ipfd_names[i] = node->ipfd_names[i];
}

// ---- Module life.

void* ipf_dstlist_soft_create(ipf_main_soft* softc) {
    auto* ctx = static_cast<ipf_dstl_softc*>(zalloc(sizeof(ipf_dstl_softc)));
    if (ctx == nullptr) {
        softc->last_error = 120028;
        return nullptr;
    }
    for (int u = -1; u <= IPL_LOOKUP_MAXUNIT; u++) lists_of(ctx, u).init();
    return ctx;
}

void ipf_dstlist_soft_destroy(ipf_main_soft*, void* arg) {
    if (arg != nullptr) kmem_intr_free(arg, sizeof(ipf_dstl_softc));
}

int ipf_dstlist_soft_init(ipf_main_soft*, void*) { return 0; }

void ipf_dstlist_soft_fini(ipf_main_soft* softc, void* arg) {
    ipf_dstl_softc* ctx = soft(arg);
    for (int u = -1; u <= IPL_LOOKUP_MAXUNIT; u++)
        while (ipf_dstlist* list = ctx->dstlist[u + 1]) (void)ipf_dstlist_table_remove(softc, ctx, list);
}

int ipf_dstlist_addr_find(ipf_main_soft*, void*, int, void*, uint32_t) { return -1; }

void ipf_dstlist_expire(ipf_main_soft*, void*) {}

// ---- Lists.

void* ipf_dstlist_table_find(void* arg, int unit, const char* name) {
    if (!unit_ok(unit)) return nullptr;
    for (ipf_dstlist* list : lists_of(soft(arg), unit))
        if (list->ipld_unit == unit && libkern::strncmp(list->ipld_name, name, 16) == 0) return list;
    return nullptr;
}

void* ipf_dstlist_select_ref(void* arg, int unit, const char* name) {
    auto* list = static_cast<ipf_dstlist*>(ipf_dstlist_table_find(arg, unit, name));
    if (list != nullptr) {
        mutex_guard g(&list->ipld_lock);
        list->ipld_ref++;
    }
    return list;
}

int ipf_dstlist_table_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op) {
    ipf_dstl_softc* ctx = soft(arg);
    op->iplo_name[15] = '\0';
    if (!unit_ok(op->iplo_unit)) return fail(softc, EINVAL, 120013);
    if (ipf_dstlist_table_find(ctx, op->iplo_unit, op->iplo_name) != nullptr) return fail(softc, EEXIST, 120013);
    ipf_dstlist_wire w;
    if (copyin(ipf_uaddr(op->iplo_struct), &w, sizeof(w)) != 0) return fail(softc, EFAULT, 120021);
    auto* list = static_cast<ipf_dstlist*>(zalloc(sizeof(ipf_dstlist)));
    if (list == nullptr) {
        ctx->stats.ipls_nomem++;
        return fail(softc, ENOMEM, 120014);
    }
    ipf_mutex_init(&list->ipld_lock);
    libkern::memcpy(list->ipld_name, op->iplo_name, 16);
    list->ipld_unit = op->iplo_unit;
    list->ipld_policy = w.ipld_policy;
    list->ipld_seed = ipf_random();
    list->ipld_ref = 1;
    lists_of(ctx, op->iplo_unit).insert_tail(list);
    ctx->stats.ipls_numlists++;
    return 0;
}

void ipf_dstlist_table_free(void* arg, ipf_dstlist* list) {
    ipf_dstl_softc* ctx = soft(arg);
    mutex_destroy(&list->ipld_lock);
    if ((list->ipld_flags & IPDST_DELETE) != 0) ctx->stats.ipls_numdereflists--;
    ctx->stats.ipls_numlists--;
    if (list->ipld_dests != nullptr)
        kmem_intr_free(list->ipld_dests, static_cast<size_t>(list->ipld_maxnodes) * sizeof(ipf_dstlist_node*));
    kmem_intr_free(list, sizeof(*list));
}

int ipf_dstlist_table_remove(ipf_main_soft*, void* arg, ipf_dstlist* list) {
    ipf_dstl_softc* ctx = soft(arg);
    lists_of(ctx, list->ipld_unit).remove(list);
    list_queue::init_entry(list);
    while (list->ipld_dests != nullptr && list->ipld_dests[0] != nullptr)
        (void)ipf_dstlist_node_free(ctx, list, list->ipld_dests[0]);
    ctx->stats.ipls_numdereflists++;
    list->ipld_flags |= IPDST_DELETE;
    list_deref(ctx, list);
    return 0;
}

int ipf_dstlist_table_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op) {
    op->iplo_name[15] = '\0';
    auto* list = static_cast<ipf_dstlist*>(ipf_dstlist_table_find(arg, op->iplo_unit, op->iplo_name));
    if (list == nullptr) return fail(softc, ESRCH, 120015);
    if (list->ipld_dests != nullptr) return fail(softc, EBUSY, 120016);
    return ipf_dstlist_table_remove(softc, arg, list);
}

int ipf_dstlist_table_deref(ipf_main_soft*, void* arg, void* object) {
    auto* list = static_cast<ipf_dstlist*>(object);
    if (list == nullptr) return 0;
    int left;
    {
        mutex_guard g(&list->ipld_lock);
        left = --list->ipld_ref;
    }
    if (left <= 0) ipf_dstlist_table_free(arg, list);
    return left;
}

size_t ipf_dstlist_flush(ipf_main_soft* softc, void* arg, ipf_lookup_flush* op) {
    ipf_dstl_softc* ctx = soft(arg);
    op->iplf_name[15] = '\0';
    size_t count = 0;
    for (int u = -1; u <= IPL_LOOKUP_MAXUNIT; u++) {
        if (op->iplf_unit != IPL_LOGALL && op->iplf_unit != u) continue;
        for (ipf_dstlist* list : lists_of(ctx, u).safe()) {
            if (op->iplf_name[0] != '\0' && libkern::strncmp(list->ipld_name, op->iplf_name, 16) != 0) continue;
            (void)ipf_dstlist_table_remove(softc, ctx, list);
            count++;
        }
    }
    return count;
}

// ---- Nodes.

int ipf_dstlist_node_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid) {
    ipf_dstl_softc* ctx = soft(arg);
    if (op->iplo_size < sizeof(ipf_dest_wire)) return fail(softc, EINVAL, 120007);
    ipf_dest_wire dw;
    if (copyin(ipf_uaddr(op->iplo_struct), &dw, sizeof(dw)) != 0) return fail(softc, EFAULT, 120009);
    op->iplo_name[15] = '\0';
    auto* list = static_cast<ipf_dstlist*>(ipf_dstlist_table_find(ctx, op->iplo_unit, op->iplo_name));
    if (list == nullptr) return fail(softc, ESRCH, 120010);
    ipf_dest d;
    dest_from_wire(dw, &d);
    if (dest_family(d) != AF_INET && dest_family(d) != AF_INET6) return fail(softc, EINVAL, 120019);
    const int n = dw.fd_name;
    if (n < -1 || n > IPF_DSTNODE_NAMEMAX) return fail(softc, EINVAL, 120018);

    // The name is kept with a NUL after it, so that it can be resolved;
    // the size user space sees stays 92 + n.
    const size_t bytes = sizeof(ipf_dstlist_node) + static_cast<size_t>(n > 0 ? n : 0) + 1;
    auto* node = static_cast<ipf_dstlist_node*>(zalloc(bytes));
    if (node == nullptr) {
        ctx->stats.ipls_nomem++;
        return fail(softc, ENOMEM, 120008);
    }
    node->ipfd_dest = d;
    node->ipfd_size = IPF_DSTNODE_FIXED + static_cast<uint32_t>(n > 0 ? n : 0);
    node->ipfd_namelen = n > 0 ? n : 0;
    if (n < 1) {
        node->ipfd_dest.fd_name = -1;
    } else {
        const auto name_at = static_cast<uintptr_t>(op->iplo_struct) + sizeof(ipf_dest_wire);
        if (copyin(reinterpret_cast<const void*>(name_at), node->ipfd_names, static_cast<size_t>(n)) != 0) {
            kmem_intr_free(node, bytes);
            return fail(softc, EFAULT, 120017);
        }
        node->ipfd_names[n] = '\0';
        node->ipfd_dest.fd_name = 0;
    }
    if (list->ipld_nodes == list->ipld_maxnodes) {
        const int cap = list->ipld_maxnodes + 1;
        auto* grown = static_cast<ipf_dstlist_node**>(zalloc(static_cast<size_t>(cap) * sizeof(ipf_dstlist_node*)));
        if (grown == nullptr) {
            kmem_intr_free(node, bytes);
            ctx->stats.ipls_nomem++;
            return fail(softc, ENOMEM, 120022);
        }
        // The chain's head is the array's first slot: move the chain over
        // node by node so each back link follows.
        for (int i = 0; i < list->ipld_nodes; i++) {
            ipf_dstlist_node* x = node_chain(list->ipld_dests[0]).remove_head();
            if (i == 0)
                node_chain(grown[0]).insert_head(x);
            else {
                node_chain::insert_after(grown[i - 1], x);
                grown[i] = x;
            }
        }
        if (list->ipld_dests != nullptr)
            kmem_intr_free(list->ipld_dests, static_cast<size_t>(list->ipld_maxnodes) * sizeof(ipf_dstlist_node*));
        list->ipld_dests = grown;
        list->ipld_maxnodes = cap;
    }
    if (list->ipld_nodes == 0) {
        node_chain(list->ipld_dests[0]).insert_head(node);
    } else {
        node_chain::insert_after(list->ipld_dests[list->ipld_nodes - 1], node);
        list->ipld_dests[list->ipld_nodes] = node;
    }
    list->ipld_nodes++;
    ipf_mutex_init(&node->ipfd_lock);
    node->ipfd_uid = uid;
    node->ipfd_ref = 1;
    if (node->ipfd_dest.fd_name == 0) {
        (void)ipf_resolvedest(softc, node->ipfd_names, &node->ipfd_dest, 4);
        if (node->ipfd_dest.fd_ptr == reinterpret_cast<void*>(-1))
            (void)ipf_resolvedest(softc, node->ipfd_names, &node->ipfd_dest, 6);
    }
    ctx->stats.ipls_numnodes++;
    return 0;
}

int ipf_dstlist_node_deref(void* arg, ipf_dstlist_node* node) {
    ipf_dstl_softc* ctx = soft(arg);
    int left;
    {
        mutex_guard g(&node->ipfd_lock);
        left = --node->ipfd_ref;
    }
    if (left > 0) return left;
    if ((node->ipfd_flags & IPDST_DELETE) != 0) ctx->stats.ipls_numderefnodes--;
    mutex_destroy(&node->ipfd_lock);
    ctx->stats.ipls_numnodes--;
    kmem_intr_free(node, node_bytes(node));
    return 0;
}

int ipf_dstlist_node_free(void* arg, ipf_dstlist* list, ipf_dstlist_node* node) {
    ipf_dstl_softc* ctx = soft(arg);
    const int i = index_of(list, node);
    if (i < 0) return ESRCH;
    // Off the chain first: for the first node its back link is the slot
    // that the array shift below rewrites.
    node_chain::remove(node);
    node_chain::init_entry(node);
    for (int j = i; j + 1 < list->ipld_nodes; j++) list->ipld_dests[j] = list->ipld_dests[j + 1];
    list->ipld_nodes--;
    list->ipld_dests[list->ipld_nodes] = nullptr;
    if (list->ipld_selected == node) list->ipld_selected = nullptr;
    if ((node->ipfd_flags & IPDST_DELETE) == 0) {
        node->ipfd_flags |= IPDST_DELETE;
        ctx->stats.ipls_numderefnodes++;
    }
    (void)ipf_dstlist_node_deref(ctx, node);
    return 0;
}

int ipf_dstlist_node_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid) {
    ipf_dstl_softc* ctx = soft(arg);
    op->iplo_name[15] = '\0';
    auto* list = static_cast<ipf_dstlist*>(ipf_dstlist_table_find(ctx, op->iplo_unit, op->iplo_name));
    if (list == nullptr) return fail(softc, ESRCH, 120012);
    ipf_dest_wire dw;
    if (copyin(ipf_uaddr(op->iplo_struct), &dw, sizeof(dw)) != 0) return fail(softc, EFAULT, 120011);
    const int n = dw.fd_name;
    // A name no node could have identifies none.
    if (n < -1 || n > IPF_DSTNODE_NAMEMAX) return fail(softc, ESRCH, 120012);
    const size_t namelen = n > 0 ? static_cast<size_t>(n) : 0;
    auto* name = static_cast<char*>(zalloc(namelen + 1));
    if (name == nullptr) return fail(softc, ENOMEM, 120026);
    struct name_guard {
        char* p;
        size_t n;
        ~name_guard() { kmem_intr_free(p, n); }
    } ng{name, namelen + 1};
    if (namelen > 0) {
        const auto name_at = static_cast<uintptr_t>(op->iplo_struct) + sizeof(ipf_dest_wire);
        if (copyin(reinterpret_cast<const void*>(name_at), name, namelen) != 0) return fail(softc, EFAULT, 120027);
    }
    ipf_dest want;
    dest_from_wire(dw, &want);
    const size_t alen = dest_family(want) == AF_INET ? 4 : 16;

    // A node is the same one when its family, its address and its
    // interface name (none included) are the request's.
    ipf_dstlist_node* victim = nullptr;
    {
        mutex_guard g(&list->ipld_lock);
        for (int i = 0; i < list->ipld_nodes && victim == nullptr; i++) {
            ipf_dstlist_node* node = list->ipld_dests[i];
            if (uid != 0 && node->ipfd_uid != uid) continue;
            if (dest_family(node->ipfd_dest) != dest_family(want)) continue;
            if (libkern::memcmp(&node->ipfd_dest.fd_ip6, &want.fd_ip6, alen) != 0) continue;
            if (static_cast<size_t>(node->ipfd_namelen) != namelen) continue;
            if (namelen > 0 && libkern::memcmp(node->ipfd_names, name, namelen) != 0) continue;
            victim = node;
        }
    }
    if (victim == nullptr) return fail(softc, ESRCH, 120012);
    return ipf_dstlist_node_free(ctx, list, victim);
}

// ---- Selection.

int ipf_dstlist_select_node(ipf_pktinfo* fin, void* object, uint32_t* addr, ipf_dest* dest) {
    auto* list = static_cast<ipf_dstlist*>(object);
    ipf_main_soft* softc = fin->pi_main_soft;
    rw_guard g(&softc->lookup_lock, RW_READER);
    if (list == nullptr || list->ipld_dests == nullptr || list->ipld_dests[0] == nullptr || list->ipld_nodes <= 0)
        return -1;
    ipf_dstlist_node* node;
    {
        mutex_guard lg(&list->ipld_lock);
        node = choose(list, fin);
        const uint8_t family = fin->pi_family == AF_INET6 ? AF_INET6 : AF_INET;
        if (node == nullptr || dest_family(node->ipfd_dest) != family) {
            list->ipld_selected = nullptr;
            return -1;
        }
        list->ipld_selected = node;
    }
    if (dest != nullptr) {
        *dest = node->ipfd_dest;
    } else if (fin->pi_family == AF_INET6) {
        for (int i = 0; i < 4; i++) addr[i] = node->ipfd_dest.fd_ip6.i6[i];
    } else {
        addr[0] = node->ipfd_dest.fd_ip6.i6[0];
    }
    if (node->ipfd_dest.fd_ptr == nullptr) node->ipfd_dest.fd_ptr = fin->pi_ifp;
    mutex_guard ng(&node->ipfd_lock);
    node->ipfd_states++;
    return 0;
}

void ipf_dstlist_node_release(ipf_main_soft* softc, void* object, const ipf_dest* chosen) {
    auto* list = static_cast<ipf_dstlist*>(object);
    if (list == nullptr || chosen == nullptr || !ipf_dest_real(list)) return;
    rw_guard g(&softc->lookup_lock, RW_READER);
    ipf_dstlist_node* node;
    {
        mutex_guard lg(&list->ipld_lock);
        node = node_of_choice(list, *chosen, true);
        if (node == nullptr) node = node_of_choice(list, *chosen, false);
    }
    if (node == nullptr) return;
    mutex_guard ng(&node->ipfd_lock);
    if (node->ipfd_states > 0) node->ipfd_states--;
}

void ipf_dstlist_sync(ipf_main_soft* softc, void* arg) {
    ipf_dstl_softc* ctx = soft(arg);
    for (int u = -1; u <= IPL_LOOKUP_MAXUNIT; u++)
        for (ipf_dstlist* list : lists_of(ctx, u))
            for (int i = 0; i < list->ipld_nodes; i++) {
                ipf_dstlist_node* node = list->ipld_dests[i];
                if (node->ipfd_dest.fd_name == 0)
                    (void)ipf_resolvedest(softc, node->ipfd_names, &node->ipfd_dest, 4);
            }
}

// ---- Statistics and iteration.

int ipf_dstlist_stats_get(ipf_main_soft* softc, void* arg, ipf_lookup_op* op) {
    ipf_dstl_softc* ctx = soft(arg);
    if (op->iplo_size != sizeof(ipf_dstlist_statistics)) return fail(softc, EINVAL, 120023);
    if (!unit_ok(op->iplo_unit)) return fail(softc, EINVAL, 120023);
    const kauth_cred_t cred = kauth_cred_get();
    ipf_dstlist_statistics st = ctx->stats;
    for (uint32_t& slot : st.ipls_list) slot = 0;
    if (op->iplo_unit == IPL_LOGALL) {
        for (int i = 0; i < 8; i++) st.ipls_list[i] = ipf_kaddr_out(cred, ctx->dstlist[i]);
    } else {
        op->iplo_name[15] = '\0';
        const void* l = op->iplo_name[0] != '\0' ? ipf_dstlist_table_find(ctx, op->iplo_unit, op->iplo_name)
                                                 : ctx->dstlist[op->iplo_unit + 1];
        st.ipls_list[op->iplo_unit] = ipf_kaddr_out(cred, l);
    }
    if (copyout(&st, ipf_uaddr(op->iplo_struct), sizeof(st)) != 0) return fail(softc, EFAULT, 120025);
    return 0;
}

int ipf_dstlist_iter_next(ipf_main_soft* softc, void* arg, ipf_token* token, ipf_lookup_iter* it) {
    ipf_dstl_softc* ctx = soft(arg);
    const kauth_cred_t cred = kauth_cred_get();
    const int unit = it->ili_unit;
    if (!unit_ok(unit)) return fail(softc, EINVAL, 120003);
    switch (it->ili_otype) {
    case IPFLOOKUPITER_LIST: {
        ipf_dstlist_wire w;
        auto* held = static_cast<ipf_dstlist*>(token->ipt_data);
        ipf_dstlist* next;
        {
            rw_guard g(&softc->lookup_lock, RW_READER);
            // A held list that has since been removed has no successor.
            if (held == nullptr)
                next = ctx->dstlist[unit + 1];
            else
                next = list_queue::linked(held) ? held->ipld_next : nullptr;
            if (next != nullptr) {
                mutex_guard lg(&next->ipld_lock);
                next->ipld_ref++;
            }
            ipf_dstlist_to_wire(next, cred, &w);
            token->ipt_data = next;
            if (next == nullptr || next->ipld_next == nullptr) ipf_token_mark_complete(token);
        }
        if (held != nullptr) {
            rw_guard g(&softc->lookup_lock, RW_WRITER);
            list_deref(ctx, held);
        }
        if (copyout(&w, ipf_uaddr(it->ili_data), sizeof(w)) != 0) return fail(softc, EFAULT, 120005);
        return 0;
    }
    case IPFLOOKUPITER_NODE: {
        ipf_dstlist_node_wire w;
        auto* held = static_cast<ipf_dstlist_node*>(token->ipt_data);
        ipf_dstlist_node* next = nullptr;
        {
            rw_guard g(&softc->lookup_lock, RW_READER);
            if (held == nullptr) {
                char name[16];
                libkern::memcpy(name, it->ili_name, 16);
                name[15] = '\0';
                auto* list = static_cast<ipf_dstlist*>(ipf_dstlist_table_find(ctx, unit, name));
                if (list == nullptr) {
                    token->ipt_data = nullptr;
                    return fail(softc, ESRCH, 120004);
                }
                next = list->ipld_dests != nullptr ? list->ipld_dests[0] : nullptr;
            } else if (node_chain::linked(held)) {
                next = held->ipfd_next;
            }
            if (next != nullptr) {
                mutex_guard ng(&next->ipfd_lock);
                next->ipfd_ref++;
            }
            ipf_dstlist_node_to_wire(next, cred, &w);
            token->ipt_data = next;
            if (next == nullptr || next->ipfd_next == nullptr) ipf_token_mark_complete(token);
        }
        if (held != nullptr) {
            rw_guard g(&softc->lookup_lock, RW_WRITER);
            (void)ipf_dstlist_node_deref(ctx, held);
        }
        if (copyout(&w, ipf_uaddr(it->ili_data), sizeof(w)) != 0) return fail(softc, EFAULT, 120006);
        return 0;
    }
    default:
        return fail(softc, EINVAL, 120003);
    }
}

int ipf_dstlist_iter_deref(ipf_main_soft* softc, void* arg, int what, int unit, void* object) {
    if (object == nullptr) return fail(softc, EINVAL, 120001);
    if (!unit_ok(unit)) return fail(softc, EINVAL, 120002);
    if (what == IPFLOOKUPITER_LIST)
        list_deref(soft(arg), static_cast<ipf_dstlist*>(object));
    else if (what == IPFLOOKUPITER_NODE)
        (void)ipf_dstlist_node_deref(arg, static_cast<ipf_dstlist_node*>(object));
    return 0;
}

extern const ipf_lookup_backend ipf_dstlist_backend = {
    IPLT_DSTLIST,
    ipf_dstlist_soft_create,
    ipf_dstlist_soft_destroy,
    ipf_dstlist_soft_init,
    ipf_dstlist_soft_fini,
    ipf_dstlist_addr_find,
    ipf_dstlist_flush,
    ipf_dstlist_iter_deref,
    ipf_dstlist_iter_next,
    ipf_dstlist_node_add,
    ipf_dstlist_node_del,
    ipf_dstlist_stats_get,
    ipf_dstlist_table_add,
    ipf_dstlist_table_del,
    ipf_dstlist_table_deref,
    ipf_dstlist_table_find,
    ipf_dstlist_select_ref,
    ipf_dstlist_select_node,
    ipf_dstlist_expire,
    ipf_dstlist_sync,
};
