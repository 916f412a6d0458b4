// Address pools: the pool backend of the lookup framework.
#include "netinet/ip_pool.h"

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/rwlock.h"

// Pools and nodes rely on zeroed memory: pool flags are or-ed in without being set first, and a
// null ipn_pdnext tells explist_unlink that a node is on no expiry list. Freeing takes the size
// that was allocated.
void* ipf_rx_zalloc(size_t size);
void ipf_rx_free(void* p, size_t size);

namespace {

// Leaves the detailed code in last_error and passes the errno through, so that an error exit is a
// single return statement.
int fail(ipf_main_soft* softc, int last, int error) {
    softc->last_error = last;
    return error;
}

ipf_pool_softc* soft_of(void* arg) { return static_cast<ipf_pool_softc*>(arg); }

// Pool lists are indexed by unit + 1, which gives IPL_LOGALL slot 0. A unit has to be checked
// before it serves as an index.
bool unit_ok(int unit) { return unit >= IPL_LOGALL && unit <= IPL_LOOKUP_MAXUNIT; }

bool name_eq(const char* a, const char* b) { return libkern::strncmp(a, b, 16) == 0; }

void copy_name(char* dst, const char* src) {
    libkern::memset(dst, 0, 16);
    // Stops after 15 characters, so the last of the 16 cleared bytes always ends the name.
    for (int i = 0; i < 15 && src[i] != '\0'; i++) dst[i] = src[i];
}

// The 8 lowercase hex digits of v (anonymous pool names).
void hex_name(char* dst, uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    char tmp[9];
    int n = 0;
    // Digits come out lowest first and are reversed below. Leading zeros are not written; names
    // get 8 digits because ipf_pool_table_add counts up from 0x80000000.
    do {
        tmp[n++] = digits[v & 0xf];
        v >>= 4;
    } while (v != 0);
    libkern::memset(dst, 0, 16);
    for (int i = 0; i < n; i++) dst[i] = tmp[n - 1 - i];
}

// The counter falls when the memory goes, not when the node leaves its pool, so ipls_nodes
// includes removed nodes that an iterator still holds.
void node_free(ipf_pool_softc* softp, ipf_pool_node* ipe) {
    ipf_rx_free(ipe, sizeof *ipe);
    softp->ipls_nodes--;
}

// The pool holds one reference, set in ipf_pool_node_add, and an iterator standing on the node
// holds another. Whoever drops the last one frees the node.
void node_deref(ipf_pool_softc* softp, ipf_pool_node* ipe) {
    if (--ipe->ipn_ref == 0) node_free(softp, ipe);
}

void explist_unlink(ipf_pool_node* ipe) {
    // ipn_pdnext is the address of the link that points here, either the list head or the previous
    // node's ipn_dnext, so the head needs no special case. Both links are cleared at the end,
    // which makes a second call do nothing.
    if (ipe->ipn_pdnext == nullptr) return;
    *ipe->ipn_pdnext = ipe->ipn_dnext;
    if (ipe->ipn_dnext != nullptr) ipe->ipn_dnext->ipn_pdnext = ipe->ipn_pdnext;
    ipe->ipn_dnext = nullptr;
    ipe->ipn_pdnext = nullptr;
}

// Before the first node that dies later, so the list stays earliest first.
void explist_insert(ipf_pool_softc* softp, ipf_pool_node* ipe) {
    // Times are compared by signed difference, so the order survives a wrap of the tick counter.
    // With 0xfffffffe on the list and 4 to insert, the difference is -6 and the walk passes the
    // older node. Equal times keep their order of insertion.
    ipf_pool_node** pp = &softp->ipf_node_explist;
    while (*pp != nullptr && static_cast<int32_t>((*pp)->ipn_die - ipe->ipn_die) <= 0) pp = &(*pp)->ipn_dnext;
    ipe->ipn_dnext = *pp;
    if (*pp != nullptr) (*pp)->ipn_pdnext = &ipe->ipn_dnext;
    ipe->ipn_pdnext = pp;
    *pp = ipe;
}

void rx_node_out(kauth_cred_t cred, ipf_rx_node_rec* r, const ipf_rx_node* n) {
    r->left = ipf_kaddr_out(cred, n->left);
    r->right = ipf_kaddr_out(cred, n->right);
    r->parent = ipf_kaddr_out(cred, n->parent);
    r->dupkey = ipf_kaddr_out(cred, n->dupkey);
    r->masks = ipf_kaddr_out(cred, n->masks);
    r->mymask = ipf_kaddr_out(cred, n->mymask);
    r->addrkey = ipf_kaddr_out(cred, n->addrkey);
    r->maskkey = ipf_kaddr_out(cred, n->maskkey);
    r->addroff = ipf_kaddr_out(cred, n->addroff);
    r->maskoff = ipf_kaddr_out(cred, n->maskoff);
    r->lastmask = n->lastmask;
    r->bitmask = n->bitmask;
    r->offset = n->offset;
    r->index = n->index;
    r->maskbitcount = n->maskbitcount;
    r->root = n->root;
}

void pool_out(kauth_cred_t cred, ipf_pool_rec* r, const ipf_pool* p) {
    // Cleared first, so that a null pool yields an all-zero record and padding bytes carry no
    // stack contents to the requester. node_out works the same way for nodes.
    libkern::memset(r, 0, sizeof *r);
    if (p == nullptr) return;
    r->ipo_next = ipf_kaddr_out(cred, p->ipo_next);
    r->ipo_pnext = ipf_kaddr_out(cred, p->ipo_pnext);
    r->ipo_head = ipf_kaddr_out(cred, p->ipo_head);
    r->ipo_list = ipf_kaddr_out(cred, p->ipo_list);
    r->ipo_tail = ipf_kaddr_out(cred, p->ipo_tail);
    r->ipo_radix = ipf_kaddr_out(cred, p->ipo_radix);
    r->ipo_hits = p->ipo_hits;
    r->ipo_unit = p->ipo_unit;
    r->ipo_flags = p->ipo_flags;
    r->ipo_ref = p->ipo_ref;
    libkern::memcpy(r->ipo_name, p->ipo_name, sizeof r->ipo_name);
}

void node_out(kauth_cred_t cred, ipf_pool_node_rec* r, const ipf_pool_node* n) {
    libkern::memset(r, 0, sizeof *r);
    if (n == nullptr) return;
    rx_node_out(cred, &r->ipn_nodes[0], &n->ipn_nodes[0]);
    rx_node_out(cred, &r->ipn_nodes[1], &n->ipn_nodes[1]);
    r->ipn_addr = n->ipn_addr;
    r->ipn_mask = n->ipn_mask;
    r->ipn_uid = n->ipn_uid;
    r->ipn_info = n->ipn_info;
    r->ipn_ref = n->ipn_ref;
    libkern::memcpy(r->ipn_name, n->ipn_name, sizeof r->ipn_name);
    r->ipn_hits = n->ipn_hits;
    r->ipn_bytes = n->ipn_bytes;
    r->ipn_die = n->ipn_die;
    r->ipn_next = ipf_kaddr_out(cred, n->ipn_next);
    r->ipn_pnext = ipf_kaddr_out(cred, n->ipn_pnext);
    r->ipn_dnext = ipf_kaddr_out(cred, n->ipn_dnext);
    r->ipn_pdnext = ipf_kaddr_out(cred, n->ipn_pdnext);
    r->ipn_owner = ipf_kaddr_out(cred, n->ipn_owner);
}

// A node request's address and mask: lengths by family, the mask's length
// equal to the address's, no address bit outside a contiguous mask.
int check_key(ipf_main_soft* softc, const ipf_pool_node_rec* r, int e4len, int e6len, int emask, int e4bits,
              int e6bits) {
    const ipf_addr_key& a = r->ipn_addr;
    const ipf_addr_key& m = r->ipn_mask;
    if (a.adf_family == IPF_KEY_FAMILY_INET && a.adf_len != IPF_KEY_LEN_INET) return fail(softc, e4len, EINVAL);
    if (a.adf_family == IPF_KEY_FAMILY_INET6 && a.adf_len != IPF_KEY_LEN_INET6) return fail(softc, e6len, EINVAL);
    if (m.adf_len != a.adf_len) return fail(softc, emask, EINVAL);
    // ipf_pool_node_del passes 0 here and skips the prefix test: it looks for an exact match in a
    // tree to which ipf_pool_node_add admits only keys that passed it.
    if (e4bits == 0) return 0;
    const bool v4 = a.adf_family == IPF_KEY_FAMILY_INET;
    const int ebits = v4 ? e4bits : e6bits;
    bool ended = false;
    for (int i = 0; i < 4; i++) {
        const uint32_t mw = m.adf_addr[i];
        const uint32_t aw = a.adf_addr[i];
        if ((aw & mw) != aw) return fail(softc, ebits, EINVAL);
        // The tree holds prefixes only: ones, then zeros to the end (and
        // nothing past the first word for IPv4).
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&mw);
        // The words are in network order. Building the value from its bytes puts the first address
        // bit at the top on any host.
        const uint32_t h = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        if ((ended || (v4 && i > 0)) && h != 0) return fail(softc, ebits, EINVAL);
        // If the ones are contiguous from the top, ~h is a power of two minus one and shares no
        // bit with its successor. 0xffffff00 gives 0xff & 0x100 = 0; 0xff00ff00 gives 0x00ff00ff &
        // 0x00ff0100 = 0x00ff0000 and is refused.
        if ((~h & (~h + 1)) != 0) return fail(softc, ebits, EINVAL);
        if (h != 0xffffffffu) ended = true;
    }
    return 0;
}

// Ends even if a removal reports an error, because ipf_pool_remove_node takes the node off
// ipo_list before it turns to the tree.
void remove_all_nodes(ipf_main_soft* softc, ipf_pool_softc* softp, ipf_pool* ipo) {
    while (ipo->ipo_list != nullptr) (void)ipf_pool_remove_node(softc, softp, ipo, ipo->ipo_list);
}

// Freed when no rule holds it; otherwise emptied and hidden until the last
// reference goes.
void pool_destroy(ipf_main_soft* softc, ipf_pool_softc* softp, ipf_pool* ipo) {
    // A count of 1 is the reference that the pool has had since ipf_pool_table_add. Anything above
    // it belongs to holders that still keep the pointer, so the memory must stay.
    if (ipo->ipo_ref == 1) {
        ipf_pool_free(softc, softp, ipo);
    } else {
        remove_all_nodes(softc, softp, ipo);
        ipo->ipo_flags |= IPOOL_DELETE;
    }
}

}  // namespace

// ---------------------------------------------------------------------
// Life cycle.

void* ipf_pool_soft_create(ipf_main_soft* softc) {
    auto* softp = static_cast<ipf_pool_softc*>(ipf_rx_zalloc(sizeof(ipf_pool_softc)));
    if (softp == nullptr) {
        softc->last_error = 70032;
        return nullptr;
    }
    // Comes before any pool, since the tree head of a pool is made from this instance.
    softp->ipf_radix = ipf_rx_create();
    if (softp->ipf_radix == nullptr) {
        softc->last_error = 70033;
        ipf_rx_free(softp, sizeof *softp);
        return nullptr;
    }
    return softp;
}

int ipf_pool_soft_init(ipf_main_soft*, void* arg) { return ipf_rx_init(soft_of(arg)->ipf_radix); }

void ipf_pool_soft_fini(ipf_main_soft* softc, void* arg) {
    ipf_pool_softc* softp = soft_of(arg);
    for (int i = 0; i < 9; i++) {
        for (ipf_pool* p = softp->ipf_pool_list[i]; p != nullptr;) {
            // Read first, because pool_destroy may free p. A pool that is still referenced stays
            // on its list, hidden, until its last holder or ipf_pool_soft_destroy frees it.
            ipf_pool* next = p->ipo_next;
            pool_destroy(softc, softp, p);
            p = next;
        }
    }
}

void ipf_pool_soft_destroy(ipf_main_soft* softc, void* arg) {
    ipf_pool_softc* softp = soft_of(arg);
    // Whatever a reference kept past fini goes with the instance.
    for (int i = 0; i < 9; i++)
        while (softp->ipf_pool_list[i] != nullptr) ipf_pool_free(softc, softp, softp->ipf_pool_list[i]);
    // The pools and their tree heads are gone by now; the instance they were made from has to go
    // after them.
    ipf_rx_destroy(softp->ipf_radix);
    ipf_rx_free(softp, sizeof *softp);
}

// ---------------------------------------------------------------------
// Search.

int ipf_pool_search(ipf_main_soft* softc, void* tptr, int ipversion, void* dptr, uint32_t bytes) {
    // Returns -1 when no search is possible (no pool, or an unknown IP version), 1 when no node
    // matches, and the matching node's ipn_info otherwise.
    auto* ipo = static_cast<ipf_pool*>(tptr);
    if (ipo == nullptr) return -1;
    ipf_addr_key v;
    // An IPv4 address fills only the first of the four address words; the others must be zero and
    // not whatever the stack held.
    libkern::memset(&v, 0, sizeof v);
    if (ipversion == 4) {
        v.adf_len = IPF_KEY_LEN_INET;
        v.adf_family = IPF_KEY_FAMILY_INET;
        libkern::memcpy(v.adf_addr, dptr, 4);
    } else if (ipversion == 6) {
        v.adf_len = IPF_KEY_LEN_INET6;
        v.adf_family = IPF_KEY_FAMILY_INET6;
        libkern::memcpy(v.adf_addr, dptr, 16);
    } else {
        return -1;
    }
    // Held until the return, because the node is still used after the match. As the lock is taken
    // here, the caller must not hold it for writing.
    rw_guard g(&softc->lookup_lock, RW_READER);
    ipf_rx_node* rn = ipf_rx_match(ipo->ipo_head, &v);
    // Nodes with a non-zero root belong to the tree itself and not to the pool, so ending on one
    // is a miss. The cast below requires ipn_nodes to stand at the very start of ipf_pool_node.
    if (rn == nullptr || rn->root != 0) return 1;
    auto* ipe = reinterpret_cast<ipf_pool_node*>(rn);
    // Counters are bumped under the read lock, as the packet path always
    // has: they are statistics, a lost increment is harmless.
    ipo->ipo_hits++;
    ipe->ipn_hits++;
    ipe->ipn_bytes += bytes;
    return ipe->ipn_info;
}

// ---------------------------------------------------------------------
// Pools.

ipf_pool* ipf_pool_exists(ipf_pool_softc* softp, int unit, const char* name) {
    if (!unit_ok(unit)) return nullptr;
    // IPL_LOGALL walks slots 0 to 8 and the first match wins; any other unit has just its own
    // slot, unit 2 for example slot 3. Hidden pools are found as well, which ipf_pool_table_add
    // needs to revive them; ipf_pool_find filters them out.
    const int first = unit + 1, last = unit == IPL_LOGALL ? 8 : unit + 1;
    for (int i = first; i <= last; i++)
        for (ipf_pool* p = softp->ipf_pool_list[i]; p != nullptr; p = p->ipo_next)
            if (name_eq(p->ipo_name, name)) return p;
    return nullptr;
}

void* ipf_pool_find(void* arg, int unit, const char* name) {
    ipf_pool* p = ipf_pool_exists(soft_of(arg), unit, name);
    return p != nullptr && (p->ipo_flags & IPOOL_DELETE) == 0 ? p : nullptr;
}

void* ipf_pool_select_add_ref(void* arg, int unit, const char* name) {
    // The first search spans the lists of all units. The unit's own list is tried when that yields
    // nothing, for example because the first match is hidden. The reference taken here is given
    // back through ipf_pool_deref.
    auto* p = static_cast<ipf_pool*>(ipf_pool_find(arg, IPL_LOGALL, name));
    if (p == nullptr) p = static_cast<ipf_pool*>(ipf_pool_find(arg, unit, name));
    if (p != nullptr) p->ipo_ref++;
    return p;
}

int ipf_pool_table_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op) {
    ipf_pool_softc* softp = soft_of(arg);
    if (!unit_ok(op->iplo_unit)) return fail(softc, 70023, EINVAL);
    const bool anon = (op->iplo_arg & IPOOL_ANON) != 0;
    if (!anon) {
        ipf_pool* p = ipf_pool_exists(softp, op->iplo_unit, op->iplo_name);
        if (p != nullptr && p->ipo_unit == op->iplo_unit) {
            // A live pool of that name is an error. One that was deleted while still referenced is
            // put back into service instead, so its remaining holders see the nodes added from now
            // on.
            if ((p->ipo_flags & IPOOL_DELETE) == 0) return fail(softc, 70023, EEXIST);
            p->ipo_flags &= ~IPOOL_DELETE;
            return 0;
        }
    }
    auto* ipo = static_cast<ipf_pool*>(ipf_rx_zalloc(sizeof(ipf_pool)));
    if (ipo == nullptr) return fail(softc, 70007, ENOMEM);
    // Done before the pool is linked anywhere, so that a failure has only the memory to give back.
    if (ipf_rx_inithead(softp->ipf_radix, &ipo->ipo_head) != 0) {
        ipf_rx_free(ipo, sizeof *ipo);
        return fail(softc, 70008, ENOMEM);
    }
    ipf_pool** list = &softp->ipf_pool_list[op->iplo_unit + 1];
    if (anon) {
        ipo->ipo_flags |= IPOOL_ANONFLAG;
        uint32_t n = 0x80000000u;
        hex_name(ipo->ipo_name, n);
        // After a clash the scan starts again at the head: the list is not sorted by name, and the
        // new name may equal one already passed. With 80000000 and 80000001 taken, the pool
        // becomes 80000002.
        for (ipf_pool* p = *list; p != nullptr;) {
            if (name_eq(p->ipo_name, ipo->ipo_name)) {
                hex_name(ipo->ipo_name, ++n);
                p = *list;
                continue;
            }
            p = p->ipo_next;
        }
        // Written back into the request, as the requester needs the generated name to address the
        // pool later.
        libkern::memcpy(op->iplo_name, ipo->ipo_name, sizeof op->iplo_name);
    } else {
        copy_name(ipo->ipo_name, op->iplo_name);
    }
    ipo->ipo_radix = softp->ipf_radix;
    ipo->ipo_ref = 1;
    ipo->ipo_unit = op->iplo_unit;
    // ipo_tail is the address of the link that the next node goes into: ipo_list while the pool is
    // empty, the last node's ipn_next afterwards. The pool itself goes to the front of its unit's
    // list.
    ipo->ipo_tail = &ipo->ipo_list;
    ipo->ipo_next = *list;
    if (*list != nullptr) (*list)->ipo_pnext = &ipo->ipo_next;
    ipo->ipo_pnext = list;
    *list = ipo;
    softp->ipls_pools++;
    return 0;
}

// Does not look at ipo_ref, so the caller must have settled that the pool may go. The nodes are
// removed before the tree head, because each removal still works on the tree.
void ipf_pool_free(ipf_main_soft* softc, ipf_pool_softc* softp, ipf_pool* ipo) {
    remove_all_nodes(softc, softp, ipo);
    if (ipo->ipo_pnext != nullptr) {
        *ipo->ipo_pnext = ipo->ipo_next;
        if (ipo->ipo_next != nullptr) ipo->ipo_next->ipo_pnext = ipo->ipo_pnext;
    }
    ipf_rx_freehead(ipo->ipo_head);
    ipf_rx_free(ipo, sizeof *ipo);
    softp->ipls_pools--;
}

int ipf_pool_destroy(ipf_main_soft* softc, ipf_pool_softc* softp, int unit, const char* name) {
    ipf_pool* ipo = ipf_pool_exists(softp, unit, name);
    if (ipo == nullptr) return fail(softc, 70009, ESRCH);
    pool_destroy(softc, softp, ipo);
    return 0;
}

int ipf_pool_table_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op) {
    return ipf_pool_destroy(softc, soft_of(arg), op->iplo_unit, op->iplo_name);
}

int ipf_pool_deref(ipf_main_soft* softc, void* arg, void* pool) {
    ipf_pool_softc* softp = soft_of(arg);
    auto* ipo = static_cast<ipf_pool*>(pool);
    // Besides a count of 0, a count of 1 on a hidden pool also frees it, completing what
    // pool_destroy put off. A pool used by one rule has 2: deleting it hides it, and the rule's
    // release brings it to 1 and frees it.
    ipo->ipo_ref--;
    if (ipo->ipo_ref == 0) {
        ipf_pool_free(softc, softp, ipo);
    } else if (ipo->ipo_ref == 1 && (ipo->ipo_flags & IPOOL_DELETE) != 0) {
        ipf_pool_free(softc, softp, ipo);
    }
    return 0;
}

size_t ipf_pool_flush(ipf_main_soft* softc, void* arg, ipf_lookup_flush* fp) {
    ipf_pool_softc* softp = soft_of(arg);
    if (!unit_ok(fp->iplf_unit)) return 0;
    size_t n = 0;
    const int first = fp->iplf_unit + 1, last = fp->iplf_unit == IPL_LOGALL ? 8 : fp->iplf_unit + 1;
    for (int i = first; i <= last; i++) {
        for (ipf_pool* p = softp->ipf_pool_list[i]; p != nullptr;) {
            // Saved because pool_destroy may free p. A pool that is still referenced is counted in
            // the result too, although it is only emptied and hidden.
            ipf_pool* next = p->ipo_next;
            pool_destroy(softc, softp, p);
            n++;
            p = next;
        }
    }
    return n;
}

int ipf_pool_stats_get(ipf_main_soft* softc, void* arg, ipf_lookup_op* op) {
    ipf_pool_softc* softp = soft_of(arg);
    if (op->iplo_size != sizeof(ipf_pool_stat_rec)) return fail(softc, 70001, EINVAL);
    const kauth_cred_t cred = kauth_cred_get();
    ipf_pool_stat_rec st;
    libkern::memset(&st, 0, sizeof st);
    st.ipls_pools = softp->ipls_pools;
    st.ipls_nodes = softp->ipls_nodes;
    for (int i = 0; i < 9; i++) st.ipls_list[i] = ipf_kaddr_out(cred, softp->ipf_pool_list[i]);
    // When a unit and a name are given, that unit's slot reports the named pool instead of the
    // head of the list.
    if (op->iplo_unit >= 0 && op->iplo_unit <= IPL_LOOKUP_MAXUNIT && op->iplo_name[0] != '\0')
        st.ipls_list[op->iplo_unit + 1] = ipf_kaddr_out(cred, ipf_pool_exists(softp, op->iplo_unit, op->iplo_name));
    if (copyoutptr(softc, &st, &op->iplo_struct, sizeof st) != 0) return fail(softc, 70026, EFAULT);
    return 0;
}

// ---------------------------------------------------------------------
// Nodes.

int ipf_pool_node_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid) {
    ipf_pool_softc* softp = soft_of(arg);
    if (op->iplo_size != sizeof(ipf_pool_node_rec)) return fail(softc, 70014, EINVAL);
    ipf_pool_node_rec req;
    if (copyinptr(softc, &op->iplo_struct, &req, sizeof req) != 0) return fail(softc, 70015, EFAULT);
    // Goes through ipf_pool_find, so that a hidden pool gets no new nodes.
    auto* ipo = static_cast<ipf_pool*>(ipf_pool_find(softp, op->iplo_unit, op->iplo_name));
    if (ipo == nullptr) return fail(softc, 70017, ESRCH);
    int error = check_key(softc, &req, 70028, 70034, 70029, 70035, 70036);
    if (error != 0) return error;
    if (ipf_rx_lookup(ipo->ipo_head, &req.ipn_addr, &req.ipn_mask) != nullptr) return fail(softc, 70018, EEXIST);
    if (req.ipn_addr.adf_len < 4 || req.ipn_addr.adf_len > 64) return fail(softc, 70003, EINVAL);
    if (req.ipn_mask.adf_len < 4 || req.ipn_mask.adf_len > 64) return fail(softc, 70004, EINVAL);

    auto* x = static_cast<ipf_pool_node*>(ipf_rx_zalloc(sizeof(ipf_pool_node)));
    if (x == nullptr) return fail(softc, 70002, ENOMEM);
    x->ipn_addr = req.ipn_addr;
    x->ipn_mask = req.ipn_mask;
    x->ipn_info = req.ipn_info;
    copy_name(x->ipn_name, req.ipn_name);
    x->ipn_bytes = req.ipn_bytes;
    x->ipn_uid = uid;
    x->ipn_owner = ipo;
    // A lifetime of 0 means that the node does not expire, and it stays off the expiry list.
    if (req.ipn_die != 0) {
        // Ticks compare modulo 2^32: a lifetime past half the range would
        // read as already over.
        const uint32_t secs = req.ipn_die < 0x3fffffffu ? req.ipn_die : 0x3fffffffu;
        // The clock runs at two ticks a second, so 30 seconds become 60 ticks. The capped value
        // gives 2 * 0x3fffffff = 0x7ffffffe, which is still positive as a signed difference.
        x->ipn_die = softc->ticks + 2 * secs;
        explist_insert(softp, x);
    }
    if (ipf_rx_addroute(ipo->ipo_head, &x->ipn_addr, &x->ipn_mask, x->ipn_nodes) == nullptr) {
        // The node may already be on the expiry list and must leave it before its memory goes. The
        // pool's list and the counter are touched only once the tree has accepted the node.
        explist_unlink(x);
        ipf_rx_free(x, sizeof *x);
        return fail(softc, 70005, ENOMEM);
    }
    x->ipn_ref = 1;
    x->ipn_pnext = ipo->ipo_tail;
    *ipo->ipo_tail = x;
    ipo->ipo_tail = &x->ipn_next;
    softp->ipls_nodes++;
    return 0;
}

int ipf_pool_node_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid) {
    ipf_pool_softc* softp = soft_of(arg);
    if (op->iplo_size != sizeof(ipf_pool_node_rec)) return fail(softc, 70019, EINVAL);
    ipf_pool_node_rec req;
    if (copyinptr(softc, &op->iplo_struct, &req, sizeof req) != 0) return fail(softc, 70020, EFAULT);
    int error = check_key(softc, &req, 70030, 70037, 70031, 0, 0);
    if (error != 0) return error;
    auto* ipo = static_cast<ipf_pool*>(ipf_pool_find(softp, op->iplo_unit, op->iplo_name));
    if (ipo == nullptr) return fail(softc, 70021, ESRCH);
    ipf_rx_node* rn = ipf_rx_lookup(ipo->ipo_head, &req.ipn_addr, &req.ipn_mask);
    if (rn == nullptr) return fail(softc, 70022, ENOENT);
    auto* ipe = reinterpret_cast<ipf_pool_node*>(rn);
    // uid 0 may delete any node, another user only those recorded under the same uid when they
    // were added.
    if (uid != 0 && uid != ipe->ipn_uid) return fail(softc, 70024, EACCES);
    return ipf_pool_remove_node(softc, softp, ipo, ipe);
}

int ipf_pool_remove_node(ipf_main_soft* softc, ipf_pool_softc* softp, ipf_pool* ipo, ipf_pool_node* ipe) {
    if (ipe->ipn_pnext != nullptr) {
        *ipe->ipn_pnext = ipe->ipn_next;
        // When the last node goes, ipo_tail steps back to the link that pointed at it. Otherwise
        // the next ipf_pool_node_add would write its pointer into the removed node.
        if (ipe->ipn_next != nullptr)
            ipe->ipn_next->ipn_pnext = ipe->ipn_pnext;
        else
            ipo->ipo_tail = ipe->ipn_pnext;
        // An iterator standing on this node now finds no successor and ends its walk, instead of
        // following a link into a list that the node has left.
        ipe->ipn_next = nullptr;
        ipe->ipn_pnext = nullptr;
    }
    explist_unlink(ipe);
    if (ipf_rx_delete(ipo->ipo_head, &ipe->ipn_addr, &ipe->ipn_mask) == nullptr) return fail(softc, 70027, ESRCH);
    // An iterator may still hold the node: it stays, out of the pool,
    // until that reference goes.
    ipe->ipn_owner = nullptr;
    node_deref(softp, ipe);
    return 0;
}

void ipf_pool_expire(ipf_main_soft* softc, void* arg) {
    ipf_pool_softc* softp = soft_of(arg);
    while (ipf_pool_node* n = softp->ipf_node_explist) {
        // The list is sorted, so the first node that is not yet due ends the work. A node is due
        // as soon as ticks equals its ipn_die.
        if (static_cast<int32_t>(n->ipn_die - softc->ticks) > 0) break;
        ipf_pool* ipo = n->ipn_owner;
        // Each round must take n off the expiry list, or the loop would not end.
        // ipf_pool_remove_node does that itself; explist_unlink covers a node without an owner and
        // a failed removal.
        if (ipo == nullptr || ipf_pool_remove_node(softc, softp, ipo, n) != 0) explist_unlink(n);
    }
}

// ---------------------------------------------------------------------
// Iteration.

int ipf_pool_iter_next(ipf_main_soft* softc, void* arg, ipf_token* token, ipf_lookup_iter* ilp) {
    ipf_pool_softc* softp = soft_of(arg);
    const kauth_cred_t cred = kauth_cred_get();
    if (!unit_ok(ilp->ili_unit)) return fail(softc, 70011, EINVAL);
    switch (ilp->ili_otype) {
        case IPFLOOKUPITER_LIST: {
            ipf_pool_rec rec;
            // The token keeps the position between calls: the last pool returned, held by a
            // reference so that it cannot be freed meanwhile. Null means that the walk starts at
            // the head of the unit's list.
            auto* prev = static_cast<ipf_pool*>(token->ipt_data);
            ipf_pool* next;
            {
                rw_guard g(&softc->lookup_lock, RW_READER);
                next = prev != nullptr ? prev->ipo_next : softp->ipf_pool_list[ilp->ili_unit + 1];
                if (next != nullptr) next->ipo_ref++;
                pool_out(cred, &rec, next);
            }
            token->ipt_data = next;
            // The end is marked together with the last pool, so no further call is needed to
            // discover it. An empty list sends an all-zero record.
            if (next == nullptr || next->ipo_next == nullptr) ipf_token_mark_complete(token);
            if (prev != nullptr) {
                // Dropping the reference may free the pool and change its list, hence the write
                // lock. The read guard's scope has ended before this, as asking for the write lock
                // while holding the read lock would block forever.
                rw_guard g(&softc->lookup_lock, RW_WRITER);
                (void)ipf_pool_deref(softc, softp, prev);
            }
            if (copyoutptr(softc, &rec, &ilp->ili_data, sizeof rec) != 0) return fail(softc, 70012, EFAULT);
            return 0;
        }
        case IPFLOOKUPITER_NODE: {
            ipf_pool_node_rec rec;
            auto* prev = static_cast<ipf_pool_node*>(token->ipt_data);
            ipf_pool_node* next;
            {
                rw_guard g(&softc->lookup_lock, RW_READER);
                // Later calls go on from the node held by the token; the pool name is looked up
                // only when there is none.
                if (prev != nullptr) {
                    next = prev->ipn_next;
                } else {
                    char name[16];
                    copy_name(name, ilp->ili_name);
                    ipf_pool* ipo = ipf_pool_exists(softp, ilp->ili_unit, name);
                    if (ipo == nullptr) {
                        token->ipt_data = nullptr;
                        return fail(softc, 70010, ESRCH);
                    }
                    next = ipo->ipo_list;
                }
                if (next != nullptr) next->ipn_ref++;
                node_out(cred, &rec, next);
            }
            token->ipt_data = next;
            if (next == nullptr || next->ipn_next == nullptr) ipf_token_mark_complete(token);
            if (prev != nullptr) {
                rw_guard g(&softc->lookup_lock, RW_WRITER);
                // Released only after the next node has its own reference. This frees the node if
                // it was removed from its pool while the token held it.
                node_deref(softp, prev);
            }
            if (copyoutptr(softc, &rec, &ilp->ili_data, sizeof rec) != 0) return fail(softc, 70013, EFAULT);
            return 0;
        }
        default:
            return fail(softc, 70011, EINVAL);
    }
}

int ipf_pool_iter_deref(ipf_main_soft* softc, void* arg, int what, int unit, void* obj) {
    // Gives back a reference that a token holds, with what telling whether obj is a pool or a
    // node. Unlike ipf_pool_iter_next it takes no lock itself.
    if (obj == nullptr || unit > IPL_LOOKUP_MAXUNIT) return EINVAL;
    if (what == IPFLOOKUPITER_LIST) return ipf_pool_deref(softc, arg, obj);
    if (what == IPFLOOKUPITER_NODE) {
        node_deref(soft_of(arg), static_cast<ipf_pool_node*>(obj));
        return 0;
    }
    return EINVAL;
}

// Entries are matched to the members of ipf_lookup_backend by position alone, so the order here
// must follow that type. A nullptr stands for an operation that pools do not supply.
const ipf_lookup_backend ipf_pool_backend = {
    IPLT_POOL,
    ipf_pool_soft_create,
    ipf_pool_soft_destroy,
    ipf_pool_soft_init,
    ipf_pool_soft_fini,
    ipf_pool_search,
    ipf_pool_flush,
    ipf_pool_iter_deref,
    ipf_pool_iter_next,
    ipf_pool_node_add,
    ipf_pool_node_del,
    ipf_pool_stats_get,
    ipf_pool_table_add,
    ipf_pool_table_del,
    ipf_pool_deref,
    ipf_pool_find,
    ipf_pool_select_add_ref,
    nullptr,
    ipf_pool_expire,
    nullptr,
};
