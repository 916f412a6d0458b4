// Lookup hash tables: tables of a unit, their entries in bucket chains,
// longest-mask-first probes, group maps, expiry and iteration.
//
// Reference rule: a table on its unit's list and not flagged deleted
// holds one reference of its own (the creation reference).  Deleting a
// table that something else still references drops that reference and
// leaves the table on its list, empty and flagged, so a table add of the
// same name can revive it; the last reference of a rule or an iterator
// then frees it wherever it is.

#include "netinet/ip_htable.h"

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_htable_impl.h"
#include "netinet/ip_lookup.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

// Keeps named address tables per unit and answers whether an address falls in one, or which rule
// group it maps to. A node add puts the entry on its table's list, in a bucket chain and, if it
// has a die tick, on the context-wide expiry list; ipf_htent_remove undoes all of these links.
// Node add also records the mask's prefix length, and a lookup rehashes the address under each
// recorded length in turn. Tables and entries are counted by reference, so a rule or an iterator
// can keep one that has already left its lists.
bool (*ipf_htable_alloc_fails)(size_t size);

namespace {

using table_list = ilist<&ipf_htable::iph_next, &ipf_htable::iph_pnext>;
using entry_list = basic_itailq<link_of<&ipf_htable_entry::ipe_next, &ipf_htable_entry::ipe_pnext>>;
using bucket_chain = ilist<&ipf_htable_entry::ipe_hnext, &ipf_htable_entry::ipe_phnext>;
using expiry_list = ilist<&ipf_htable_entry::ipe_dnext, &ipf_htable_entry::ipe_pdnext>;

// The hook, when set, can make a chosen size fail. KM_NONBLOCK means the allocator may return null
// instead of waiting, so callers must check. They also rely on zeroed memory: links, mask sets and
// unset fields start at zero.
void* zalloc(size_t size) {
    if (ipf_htable_alloc_fails != nullptr && ipf_htable_alloc_fails(size)) return nullptr;
    return kmem_intr_zalloc(size, KM_NONBLOCK);
}

// Stores the detailed number for user space and hands back the errno, so that a refusal is a
// single return statement.
int fail(ipf_main_soft* softc, int error, int number) {
    softc->last_error = number;
    return error;
}

ipf_htable_softc* soft(void* arg) { return static_cast<ipf_htable_softc*>(arg); }

// Must pass before `unit + 1` is used as an index: -1 maps to slot 0 and 7 to slot 8, the last of
// the nine.
bool unit_ok(int unit) { return unit >= -1 && unit <= IPL_LOOKUP_MAXUNIT; }

bool name_eq(const char* a, const char* b) { return libkern::strncmp(a, b, 16) == 0; }

void copy_name(char* dst, const char* src) {
    // The zero fill matters beyond termination, because all 16 bytes of a name are later copied
    // into wire records. At most 15 characters are kept, so a longer name is cut and still ends in
    // a zero byte.
    libkern::memset(dst, 0, 16);
    for (int i = 0; i < 15 && src[i] != '\0'; i++) dst[i] = src[i];
}

// Bucket of a masked address under its mask: unsigned 32-bit arithmetic
// on the words as they lie in memory.
uint32_t bucket_v4(uint32_t a0, uint32_t m0, uint32_t size) { return ((a0 ^ m0) - 1 - (a0 >> 8)) % size; }

uint32_t bucket_v6(const uint32_t* a, const uint32_t* m, uint32_t size) {
    // Additions and subtractions wrap modulo 2^32. The address must already be masked, or an
    // insert and a probe would pick different buckets. With an all-zero address and only the first
    // mask word set to 0xffffffff, h is 0xffffffff, which is bucket 5 of 10.
    uint32_t h = (a[0] ^ m[0]) + (a[1] & m[1]) + (a[2] & m[2]) + (a[3] & m[3]);
    h -= (a[0] >> 8) + (a[1] >> 8) + (a[2] >> 8) + (a[3] >> 8);
    return h % size;
}

uint32_t bucket_of(const ipf_htable* iph, const ipf_htable_entry* ipe) {
    return ipe->ipe_family == AF_INET ? bucket_v4(ipe->ipe_addr.i6[0], ipe->ipe_mask.i6[0], iph->iph_size)
                                      : bucket_v6(ipe->ipe_addr.i6, ipe->ipe_mask.i6, iph->iph_size);
}

// An IPv6 mask's prefix length, or -1 when its ones are not contiguous
// from the top (a probe could never build that mask again).
int prefix6(const ipf_addr& mask) {
    const int bits = count6bits(mask.i6);
    for (int w = 0; w < 4; w++) {
        // b is what remains of the length when this word starts. For 40 bits, word 0 sees 40 and
        // wants all ones, word 1 sees 8 and wants 0xff000000, word 2 sees -24 and wants 0. The b
        // <= 0 case is separate because shifting a 32-bit value by 32 is undefined.
        const int b = bits - 32 * w;
        const uint32_t want = b >= 32 ? 0xffffffffu : b <= 0 ? 0 : 0xffffffffu << (32 - b);
        if (ntohl(mask.i6[w]) != want) return -1;
    }
    return bits;
}

void entry_free(ipf_htable_softc* ctx, ipf_htable_entry* ipe) {
    // The unit comes from the entry itself, since its table may be gone by now. The count falls
    // here and not at unlinking, so an entry still held by an iterator is still counted.
    ctx->ipf_nhtnodes[ipe->ipe_unit + 1]--;
    kmem_intr_free(ipe, sizeof(*ipe));
}

void entry_deref(ipf_htable_softc* ctx, ipf_htable_entry* ipe) {
    // Frees without unlinking, so the list's own reference may be dropped only after the entry has
    // left its lists, as ipf_htent_remove does.
    if (--ipe->ipe_ref <= 0) entry_free(ctx, ipe);
}

// The table after `held` on its unit's list, or the unit's first; none
// once `held` has left the list (its links are gone).
ipf_htable* next_table(ipf_htable_softc* ctx, ipf_htable* held, int unit) {
    if (held == nullptr) return ctx->ipf_htables[unit + 1];
    return table_list::linked(held) ? held->iph_next : nullptr;
}

}  // namespace

// ---- Record conversions.

void ipf_htable_to_wire(const ipf_htable* iph, kauth_cred_t cred, ipf_htable_wire* w) {
    // Clearing first zeroes the lock bytes, which are not filled below. A null table yields an
    // all-zero record, which is what the iterator sends when no table is left.
    libkern::memset(w, 0, sizeof(*w));
    if (iph == nullptr) return;
    w->iph_next = ipf_kaddr_out(cred, iph->iph_next);
    w->iph_pnext = ipf_kaddr_out(cred, iph->iph_pnext);
    w->iph_table = ipf_kaddr_out(cred, iph->iph_table);
    w->iph_list = ipf_kaddr_out(cred, iph->iph_list);
    w->iph_tail = ipf_kaddr_out(cred, iph->iph_tail);
    for (int i = 0; i < 129; i++) {
        libkern::memcpy(&w->iph_v6_masks[16 * i], iph->iph_v6_masks.ms_masks[i].bytes, 16);
        w->iph_v6_count[i] = iph->iph_v6_masks.ms_count[i];
    }
    w->iph_v6_nmasks = iph->iph_v6_masks.ms_nmasks;
    for (int i = 0; i < 33; i++) {
        // IPv4 masks are kept in host order and need swapping here; the IPv6 masks above are
        // already in network order and are copied as bytes.
        w->iph_v4_masks[i] = htonl(iph->iph_v4_masks.ms_masks[i]);
        w->iph_v4_count[i] = iph->iph_v4_masks.ms_count[i];
    }
    w->iph_v4_nmasks = iph->iph_v4_masks.ms_nmasks;
    w->iph_size = iph->iph_size;
    w->iph_seed = iph->iph_seed;
    w->iph_flags = iph->iph_flags;
    w->iph_unit = iph->iph_unit;
    w->iph_ref = iph->iph_ref;
    w->iph_type = iph->iph_type;
    for (int i = 0; i < 4; i++) w->iph_maskset[i] = iph->iph_maskset[i];
    libkern::memcpy(w->iph_name, iph->iph_name, 16);
}

void ipf_htable_entry_to_wire(const ipf_htable_entry* ipe, kauth_cred_t cred, ipf_htable_entry_wire* w) {
    libkern::memset(w, 0, sizeof(*w));
    if (ipe == nullptr) return;
    w->ipe_next = ipf_kaddr_out(cred, ipe->ipe_next);
    w->ipe_pnext = ipf_kaddr_out(cred, ipe->ipe_pnext);
    w->ipe_hnext = ipf_kaddr_out(cred, ipe->ipe_hnext);
    w->ipe_phnext = ipf_kaddr_out(cred, ipe->ipe_phnext);
    w->ipe_dnext = ipf_kaddr_out(cred, ipe->ipe_dnext);
    w->ipe_pdnext = ipf_kaddr_out(cred, ipe->ipe_pdnext);
    w->ipe_owner = ipf_kaddr_out(cred, ipe->ipe_owner);
    // The names differ between the two records: the wire's ipe_ptr carries the group pointer,
    // while its ipe_group carries the group's name.
    w->ipe_ptr = ipf_kaddr_out(cred, ipe->ipe_group);
    for (int i = 0; i < 4; i++) {
        w->ipe_addr[i] = ipe->ipe_addr.i6[i];
        w->ipe_mask[i] = ipe->ipe_mask.i6[i];
    }
    w->ipe_hits = ipe->ipe_hits;
    w->ipe_bytes = ipe->ipe_bytes;
    w->ipe_die = ipe->ipe_die;
    w->ipe_uid = ipe->ipe_uid;
    w->ipe_ref = ipe->ipe_ref;
    w->ipe_unit = ipe->ipe_unit;
    w->ipe_family = ipe->ipe_family;
    libkern::memcpy(w->ipe_group, ipe->ipe_group_name, 16);
}

// ---- Module life.

void* ipf_htable_soft_create(ipf_main_soft* softc) {
    void* ctx = zalloc(sizeof(ipf_htable_softc));
    if (ctx == nullptr) softc->last_error = 30026;
    return ctx;
}

void ipf_htable_soft_destroy(ipf_main_soft*, void* arg) {
    if (arg != nullptr) kmem_intr_free(arg, sizeof(ipf_htable_softc));
}

int ipf_htable_soft_init(ipf_main_soft*, void* arg) {
    // Wipes the list heads without freeing anything behind them, so the context must hold no
    // tables or entries when this runs.
    libkern::memset(arg, 0, sizeof(ipf_htable_softc));
    return 0;
}

void ipf_htable_soft_fini(ipf_main_soft* softc, void* arg) {
    // Builds a flush request for all units. Tables that rules still reference survive it off their
    // lists, and their last ipf_htable_deref still counts down in this context, so the context has
    // to outlive them.
    ipf_lookup_flush fop{};
    fop.iplf_type = IPLT_HASH;
    fop.iplf_unit = IPL_LOGALL;
    (void)ipf_htable_flush(softc, arg, &fop);
}

// ---- Finding tables.

void* ipf_htable_exists(void* arg, int unit, const char* name) {
    ipf_htable_softc* ctx = soft(arg);
    if (!unit_ok(unit)) return nullptr;
    // A single unit gives a range of one slot, for example unit 3 searches slot 4 only; IPL_LOGALL
    // searches slots 0 to 8 and the first match wins. Tables flagged deleted are returned too,
    // which is how ipf_htable_create finds one to revive.
    const int from = unit == IPL_LOGALL ? 0 : unit + 1;
    const int to = unit == IPL_LOGALL ? 8 : unit + 1;
    for (int i = from; i <= to; i++)
        for (ipf_htable* iph : table_list(ctx->ipf_htables[i]))
            if (name_eq(iph->iph_name, name)) return iph;
    return nullptr;
}

ipf_htable* ipf_htable_find(void* arg, int unit, const char* name) {
    ipf_htable_softc* ctx = soft(arg);
    if (!unit_ok(unit)) return nullptr;
    const int from = unit == IPL_LOGALL ? 0 : unit + 1;
    const int to = unit == IPL_LOGALL ? 8 : unit + 1;
    // Same walk as ipf_htable_exists, but a flagged table is passed over, so commands that name a
    // deleted table fail as if it were not there.
    for (int i = from; i <= to; i++)
        for (ipf_htable* iph : table_list(ctx->ipf_htables[i]))
            if ((iph->iph_flags & IPHASH_DELETE) == 0 && name_eq(iph->iph_name, name)) return iph;
    return nullptr;
}

void* ipf_htable_select_add_ref(void* arg, int unit, const char* name) {
    auto* iph = static_cast<ipf_htable*>(ipf_htable_exists(arg, unit, name));
    // The caller owes one ipf_htable_deref for this reference. The search includes flagged tables,
    // so check ipf_htable_flags where that difference matters.
    if (iph != nullptr) iph->iph_ref++;
    return iph;
}

uint32_t ipf_htable_flags(const void* table) {
    return table == nullptr ? 0 : static_cast<const ipf_htable*>(table)->iph_flags;
}

// ---- Tables.

int ipf_htable_create(ipf_main_soft* softc, void* arg, ipf_lookup_op* op) {
    ipf_htable_softc* ctx = soft(arg);
    if (!unit_ok(op->iplo_unit)) return fail(softc, EINVAL, 30005);
    if (op->iplo_size != sizeof(ipf_htable_wire)) return fail(softc, EINVAL, 30024);
    auto* rec = static_cast<ipf_htable_wire*>(zalloc(sizeof(ipf_htable_wire)));
    if (rec == nullptr) {
        ctx->ipht_nomem[op->iplo_unit + 1]++;
        return fail(softc, ENOMEM, 30002);
    }
    // Frees the copied record on every return below, successful ones included.
    struct rec_guard {
        ipf_htable_wire* r;
        ~rec_guard() { kmem_intr_free(r, sizeof(*r)); }
    } rg{rec};
    if (copyin(ipf_uaddr(op->iplo_struct), rec, sizeof(*rec)) != 0) return fail(softc, EFAULT, 30003);
    if (rec->iph_unit != op->iplo_unit) return fail(softc, EINVAL, 30005);
    // Bucket numbers are taken modulo the size, so zero would divide by zero in the first insert
    // or probe.
    if (rec->iph_size == 0) return fail(softc, EINVAL, 30025);
    const int u = op->iplo_unit + 1;
    const bool anon = (op->iplo_arg & IPOOL_ANON) != 0;
    if (!anon) {
        op->iplo_name[15] = '\0';
        if (auto* old = static_cast<ipf_htable*>(ipf_htable_exists(ctx, op->iplo_unit, op->iplo_name));
            old != nullptr) {
            if ((old->iph_flags & IPHASH_DELETE) == 0) return fail(softc, EEXIST, 30004);
            // The revived table keeps its old size, seed, type and flags; the values in the new
            // record are not applied. The table count stays as it was, because the table was never
            // freed. With two rules holding it, the delete took the references from 3 to 2 and
            // this brings them back to 3.
            old->iph_flags &= ~IPHASH_DELETE;
            old->iph_ref++;  // its own reference again
            return 0;
        }
    }
    // One bucket head a pointer: a count whose array the board could not
    // address is an allocation failure, on the host as on the board.
    if (rec->iph_size > UINT32_MAX / sizeof(uint32_t)) {
        ctx->ipht_nomem[u]++;
        return fail(softc, ENOMEM, 30006);
    }
    auto* iph = static_cast<ipf_htable*>(zalloc(sizeof(ipf_htable)));
    if (iph == nullptr) {
        ctx->ipht_nomem[u]++;
        return fail(softc, ENOMEM, 30002);
    }
    iph->iph_size = rec->iph_size;
    iph->iph_seed = rec->iph_seed;
    // The deleted flag here and the anonymous bit below are kernel state, so neither is accepted
    // from the record.
    iph->iph_flags = rec->iph_flags & ~IPHASH_DELETE;
    iph->iph_unit = rec->iph_unit;
    iph->iph_type = rec->iph_type & ~IPHASH_ANON;
    if (anon) {
        // The first number from 0x80000001 up that no table of the unit
        // has as its name; every table blocks at most one number.
        char name[16];
        for (uint32_t n = 0x80000001u;; n++) {
            // The first candidate prints as 2147483649, ten digits, which fits the buffer. Flagged
            // tables on the list block their number as well, since they can still be revived under
            // that name.
            kern::snprintf(name, sizeof(name), "%u", static_cast<unsigned>(n));
            bool used = false;
            for (ipf_htable* t : table_list(ctx->ipf_htables[u]))
                if (name_eq(t->iph_name, name)) used = true;
            if (!used) break;
        }
        copy_name(iph->iph_name, name);
        // The request gets the generated name too, because the caller did not choose it and needs
        // it to address the table later.
        copy_name(op->iplo_name, name);
        iph->iph_type |= IPHASH_ANON;
    } else {
        copy_name(iph->iph_name, op->iplo_name);
    }
    // Nothing is linked or counted yet, so failure here only has to give back the table structure.
    iph->iph_table = static_cast<ipf_htable_entry**>(zalloc(iph->iph_size * sizeof(ipf_htable_entry*)));
    if (iph->iph_table == nullptr) {
        kmem_intr_free(iph, sizeof(*iph));
        ctx->ipht_nomem[u]++;
        return fail(softc, ENOMEM, 30006);
    }
    iph->iph_ref = 1;
    // Zeroed memory is not yet an empty tail queue: the tail pointer has to be set up before the
    // first insert_tail.
    entry_list(iph->iph_list, iph->iph_tail).init();
    table_list(ctx->ipf_htables[u]).insert_head(iph);
    ctx->ipf_nhtables[u]++;
    return 0;
}

int ipf_htable_table_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op) {
    op->iplo_name[15] = '\0';
    // A live table of the same name is refused here, while a flagged one is not seen by
    // ipf_htable_find and goes on to ipf_htable_create for revival. Anonymous requests skip the
    // test because their name is picked later.
    if ((op->iplo_arg & IPOOL_ANON) == 0 && ipf_htable_find(arg, op->iplo_unit, op->iplo_name) != nullptr)
        return fail(softc, EEXIST, 30017);
    return ipf_htable_create(softc, arg, op);
}

void ipf_htable_free(void* arg, ipf_htable* iph) {
    ipf_htable_softc* ctx = soft(arg);
    // The table may already be off its list through a remove or a flush. Its entries are not
    // released here, so it must be empty by now.
    if (table_list::linked(iph)) table_list::remove(iph);
    ctx->ipf_nhtables[iph->iph_unit + 1]--;
    kmem_intr_free(iph->iph_table, iph->iph_size * sizeof(ipf_htable_entry*));
    kmem_intr_free(iph, sizeof(*iph));
}

int ipf_htable_remove(void* arg, ipf_htable* iph) {
    // Takes the table off its list even when others still hold it. Returns 0 when it was freed and
    // 1 when it lives on; after 0 the pointer must not be used.
    if (table_list::linked(iph)) table_list::remove(iph);
    if (--iph->iph_ref <= 0) {
        ipf_htable_free(arg, iph);
        return 0;
    }
    return 1;
}

int ipf_htable_deref(ipf_main_soft*, void* arg, void* table) {
    auto* iph = static_cast<ipf_htable*>(table);
    if (iph == nullptr) return 0;
    // The count is saved first because the table may be freed before the return. A result of 0 or
    // less means the table is gone, and a null table also gives 0.
    const int left = --iph->iph_ref;
    if (left <= 0) ipf_htable_free(arg, iph);
    return left;
}

int ipf_htable_clear(ipf_main_soft* softc, void* arg, ipf_htable* iph) {
    // Each removal unlinks the head, so the loop reads a new head every time until the list is
    // empty. An entry held by an iterator leaves the list as well but stays allocated until the
    // iterator lets go.
    while (iph->iph_list != nullptr)
        if (int error = ipf_htent_remove(softc, arg, iph, iph->iph_list); error != 0) return error;
    return 0;
}

int ipf_htable_table_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op) {
    op->iplo_name[15] = '\0';
    ipf_htable* iph = ipf_htable_find(arg, op->iplo_unit, op->iplo_name);
    if (iph == nullptr) return fail(softc, ESRCH, 30007);
    // Needed for IPL_LOGALL, where the search may return a table of another unit; a delete has to
    // name the table's own unit.
    if (iph->iph_unit != op->iplo_unit) return fail(softc, EINVAL, 30008);
    (void)ipf_htable_clear(softc, arg, iph);
    // A count of 1 is only the creation reference, so the table can be freed. With a higher count,
    // say 3, the table stays on its list with 2 references and the deleted flag. The entries went
    // first in both cases, because freeing a table does not free them.
    if (iph->iph_ref == 1) {
        (void)ipf_htable_remove(arg, iph);
    } else {
        iph->iph_flags |= IPHASH_DELETE;
        iph->iph_ref--;
    }
    return 0;
}

size_t ipf_htable_flush(ipf_main_soft* softc, void* arg, ipf_lookup_flush* op) {
    ipf_htable_softc* ctx = soft(arg);
    size_t count = 0;
    for (int u = 0; u < 9; u++) {
        if (op->iplf_unit != IPL_LOGALL && op->iplf_unit + 1 != u) continue;
        // Every path through the body takes the head off the list, which is what lets the loop
        // end.
        while (ipf_htable* iph = ctx->ipf_htables[u]) {
            const bool cleared = ipf_htable_clear(softc, arg, iph) == 0;
            // A flagged table gave up its creation reference when it was deleted. Dropping another
            // here would take one that belongs to a rule or an iterator.
            if ((iph->iph_flags & IPHASH_DELETE) != 0) {
                // Only rules hold it now: off the list, freed by the last.
                table_list::remove(iph);
                continue;
            }
            if (!cleared) {
                table_list::remove(iph);
                iph->iph_flags |= IPHASH_DELETE;
                iph->iph_ref--;
                continue;
            }
            // Only tables freed at once are counted. When remove returns 1 the table is still
            // allocated, so setting the flag afterwards is valid; being off the list, it cannot be
            // revived.
            if (ipf_htable_remove(arg, iph) == 0)
                count++;
            else
                iph->iph_flags |= IPHASH_DELETE;
        }
    }
    return count;
}

// ---- Entries.

ipf_htable_entry* ipf_htent_find(ipf_htable* iph, const ipf_htable_entry* rec) {
    ipf_addr a{}, m{};
    if (rec->ipe_family == AF_INET) {
        m.i6[0] = rec->ipe_mask.i6[0];
        a.i6[0] = rec->ipe_addr.i6[0] & m.i6[0];
    } else if (rec->ipe_family == AF_INET6) {
        for (int i = 0; i < 4; i++) {
            m.i6[i] = rec->ipe_mask.i6[i];
            a.i6[i] = rec->ipe_addr.i6[i] & m.i6[i];
        }
    } else {
        return nullptr;
    }
    const uint32_t b = rec->ipe_family == AF_INET ? bucket_v4(a.i6[0], m.i6[0], iph->iph_size)
                                                  : bucket_v6(a.i6, m.i6, iph->iph_size);
    for (ipf_htable_entry* ipe : bucket_chain(iph->iph_table[b]))
        if (ipe->ipe_family == rec->ipe_family && libkern::memcmp(&ipe->ipe_addr, &a, 16) == 0 &&
            libkern::memcmp(&ipe->ipe_mask, &m, 16) == 0)
            return ipe;
    return nullptr;
}

ipf_htable_entry* ipf_iphmfind(ipf_htable* iph, uint32_t addr) {
    const ipf_inet_maskset& set = iph->iph_v4_masks;
    for (int i = 0; i < set.ms_nmasks && i < 33; i++) {
        const uint32_t m = htonl(set.ms_masks[i]);
        const uint32_t a = addr & m;
        for (ipf_htable_entry* ipe : bucket_chain(iph->iph_table[bucket_v4(a, m, iph->iph_size)]))
            if (ipe->ipe_family == AF_INET && ipe->ipe_mask.i6[0] == m && ipe->ipe_addr.i6[0] == a) return ipe;
    }
    return nullptr;
}

namespace {
ipf_htable_entry* iphmfind6(ipf_htable* iph, const ipf_addr& addr) {
    const ipf_inet6_maskset& set = iph->iph_v6_masks;
    // Same probe order as for IPv4, with up to 129 lengths. These masks need no byte swap. The
    // family is compared because both families share the bucket chains.
    for (int i = 0; i < set.ms_nmasks && i < 129; i++) {
        const ipf_addr& m = set.ms_masks[i];
        ipf_addr a;
        for (int w = 0; w < 4; w++) a.i6[w] = addr.i6[w] & m.i6[w];
        for (ipf_htable_entry* ipe : bucket_chain(iph->iph_table[bucket_v6(a.i6, m.i6, iph->iph_size)]))
            if (ipe->ipe_family == AF_INET6 && libkern::memcmp(&ipe->ipe_mask, &m, 16) == 0 &&
                libkern::memcmp(&ipe->ipe_addr, &a, 16) == 0)
                return ipe;
    }
    return nullptr;
}
}  // namespace

int ipf_iphmfindip(ipf_main_soft* softc, void* table, int version, void* addr, uint32_t bytes) {
    auto* iph = static_cast<ipf_htable*>(table);
    // Three results: -1 for a missing table or address, 1 for no match, 0 for a match. A version
    // other than 4 or 6 counts as no match.
    if (iph == nullptr || addr == nullptr) return -1;
    rw_guard g(&softc->lookup_lock, RW_READER);
    ipf_htable_entry* ipe = nullptr;
    if (version == 4) {
        uint32_t a;
        // Copied byte by byte because addr need not be aligned for a 32-bit read.
        libkern::memcpy(&a, addr, 4);
        ipe = ipf_iphmfind(iph, a);
    } else if (version == 6) {
        ipf_addr a;
        libkern::memcpy(&a, addr, 16);
        ipe = iphmfind6(iph, a);
    }
    if (ipe == nullptr) return 1;
    ipe->ipe_hits++;
    ipe->ipe_bytes += bytes;
    return 0;
}

ipf_group* ipf_iphmfindgroup(ipf_main_soft* softc, void* table, void* addr) {
    auto* iph = static_cast<ipf_htable*>(table);
    if (iph == nullptr || addr == nullptr) return nullptr;
    uint32_t a;
    libkern::memcpy(&a, addr, 4);
    rw_guard g(&softc->lookup_lock, RW_READER);
    ipf_htable_entry* ipe = ipf_iphmfind(iph, a);
    // Null can also mean that an entry matched but has no group, as in a plain address table.
    // Unlike ipf_iphmfindip, this leaves the hit and byte counters alone.
    return ipe != nullptr ? ipe->ipe_group : nullptr;
}

namespace {

// The entry record of a node add or delete and the table it names; the
// three failures (size, copy, no table) are numbered from `code` on.
int node_request(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, ipf_htable_entry_wire* w, ipf_htable** iphp,
                 int code) {
    // With code 30018 the failures are 30018, 30019 and 30020; node delete passes 30014 and gets
    // 30014 to 30016. An invalid unit shows up as the last of these, since ipf_htable_find returns
    // null for it.
    if (op->iplo_size != sizeof(ipf_htable_entry_wire)) return fail(softc, EINVAL, code);
    if (copyin(ipf_uaddr(op->iplo_struct), w, sizeof(*w)) != 0) return fail(softc, EFAULT, code + 1);
    op->iplo_name[15] = '\0';
    *iphp = ipf_htable_find(arg, op->iplo_unit, op->iplo_name);
    if (*iphp == nullptr) return fail(softc, ESRCH, code + 2);
    return 0;
}

}  // namespace

int ipf_htable_node_add(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid) {
    ipf_htable_softc* ctx = soft(arg);
    ipf_htable_entry_wire w;
    ipf_htable* iph;
    if (int error = node_request(softc, arg, op, &w, &iph, 30018); error != 0) return error;

    // Only what user space may choose comes from the record; links,
    // owner, group pointer and counts are the kernel's.
    ipf_htable_entry key{};
    key.ipe_family = w.ipe_family;
    int bits;
    if (w.ipe_family == AF_INET) {
        key.ipe_mask.i6[0] = w.ipe_mask[0];
        key.ipe_addr.i6[0] = w.ipe_addr[0] & w.ipe_mask[0];
        bits = count4bits(key.ipe_mask.i6[0]);
    } else if (w.ipe_family == AF_INET6) {
        for (int i = 0; i < 4; i++) {
            key.ipe_mask.i6[i] = w.ipe_mask[i];
            key.ipe_addr.i6[i] = w.ipe_addr[i] & w.ipe_mask[i];
        }
        bits = prefix6(key.ipe_mask);
    } else {
        return fail(softc, EINVAL, IPHT_ERR_ENTRY_MASK);
    }
    // A mask with holes has no prefix length: the probes, which rebuild
    // masks from lengths, would never reach the entry.
    if (bits < 0) return fail(softc, EINVAL, IPHT_ERR_ENTRY_MASK);
    if (ipf_htent_find(iph, &key) != nullptr) return fail(softc, EEXIST, 30021);

    auto* ipe = static_cast<ipf_htable_entry*>(zalloc(sizeof(ipf_htable_entry)));
    if (ipe == nullptr) {
        ctx->ipht_nomem[iph->iph_unit + 1]++;
        return fail(softc, ENOMEM, IPHT_ERR_ENTRY_NOMEM);
    }
    // A group map entry without its group would match and send nowhere:
    // one that cannot have it (no name, another direction, no memory) is
    // refused before anything is linked.
    if (iph->iph_type == IPHASH_GROUPMAP) {
        copy_name(ipe->ipe_group_name, w.ipe_group);
        // The group obtained here is given back by ipf_group_del in ipf_htent_remove.
        ipe->ipe_group = ipf_group_add(softc, ipe->ipe_group_name, nullptr, iph->iph_flags, 0,
                                       static_cast<int>(softc->active));
        if (ipe->ipe_group == nullptr) {
            // Freed directly and not through entry_free, which would lower a node count that has
            // not been raised yet.
            kmem_intr_free(ipe, sizeof(*ipe));
            return fail(softc, EINVAL, IPHT_ERR_ENTRY_GROUP);
        }
    }
    ipe->ipe_family = key.ipe_family;
    ipe->ipe_addr = key.ipe_addr;
    ipe->ipe_mask = key.ipe_mask;
    ipe->ipe_hits = w.ipe_hits;
    ipe->ipe_bytes = w.ipe_bytes;
    ipe->ipe_owner = iph;
    // This reference stands for the entry's place in the table; ipf_htent_remove drops it.
    ipe->ipe_ref = 1;
    ipe->ipe_uid = uid;
    ipe->ipe_unit = iph->iph_unit;
    bucket_chain(iph->iph_table[bucket_of(iph, ipe)]).insert_head(ipe);
    entry_list(iph->iph_list, iph->iph_tail).insert_tail(ipe);

    if (w.ipe_die != 0) {
        // The record's lifetime is in units of two ticks: at tick 1000 a value of 30 gives die
        // tick 1060.
        ipe->ipe_die = softc->ticks + 2 * w.ipe_die;
        expiry_list exp(ctx->ipf_node_explist);
        ipf_htable_entry* before = nullptr;
        ipf_htable_entry* last = nullptr;
        for (ipf_htable_entry* e : exp) {
            // Finds the first entry that dies later, so equal die ticks stay in order of arrival.
            // With 1010, 1060 and 1090 queued, a new 1060 goes in just before 1090.
            // ipf_htable_expire stops at the first entry not yet due and depends on this order.
            if (e->ipe_die > ipe->ipe_die) {
                before = e;
                break;
            }
            last = e;
        }
        if (before != nullptr)
            expiry_list::insert_before(before, ipe);
        else if (last != nullptr)
            expiry_list::insert_after(last, ipe);
        else
            exp.insert_head(ipe);
    }

    // Lookups try only the lengths in the mask set. Without this step the entry would be linked
    // and listed but never match an address.
    if (ipe->ipe_family == AF_INET)
        ipf_inet_mask_add(bits, &iph->iph_v4_masks);
    else
        ipf_inet6_mask_add(bits, &ipe->ipe_mask, &iph->iph_v6_masks);

    ctx->ipf_nhtnodes[ipe->ipe_unit + 1]++;
    return 0;
}

int ipf_htent_remove(ipf_main_soft* softc, void* arg, ipf_htable*, ipf_htable_entry* ipe) {
    ipf_htable_softc* ctx = soft(arg);
    // The owner recorded in the entry decides which list is edited; the table argument is not
    // used.
    ipf_htable* owner = ipe->ipe_owner;
    bucket_chain::remove(ipe);
    // Re-initialising the links makes later linked() tests answer no, for an iterator may still
    // hold this entry and ask.
    bucket_chain::init_entry(ipe);
    // Only entries added with a lifetime are on this list.
    if (expiry_list::linked(ipe)) expiry_list::remove(ipe);
    expiry_list::init_entry(ipe);
    entry_list(owner->iph_list, owner->iph_tail).remove(ipe);
    entry_list::init_entry(ipe);
    // The group is released now, not with the last reference, so an iterator holding the entry
    // does not keep the rule group in use.
    if (ipe->ipe_group != nullptr) ipf_group_del(softc, ipe->ipe_group, nullptr);
    ipe->ipe_group = nullptr;
    libkern::memset(ipe->ipe_group_name, 0, sizeof(ipe->ipe_group_name));
    // Has to come last, because it may free the entry.
    entry_deref(ctx, ipe);
    return 0;
}

int ipf_htable_node_del(ipf_main_soft* softc, void* arg, ipf_lookup_op* op, int uid) {
    ipf_htable_entry_wire w;
    ipf_htable* iph;
    if (int error = node_request(softc, arg, op, &w, &iph, 30014); error != 0) return error;
    // Address and mask go in unmasked, since ipf_htent_find does the masking. An unknown family
    // finds nothing and is reported as a missing entry.
    ipf_htable_entry key{};
    key.ipe_family = w.ipe_family;
    for (int i = 0; i < 4; i++) {
        key.ipe_addr.i6[i] = w.ipe_addr[i];
        key.ipe_mask.i6[i] = w.ipe_mask[i];
    }
    ipf_htable_entry* ipe = ipf_htent_find(iph, &key);
    if (ipe == nullptr) return fail(softc, ESRCH, 30022);
    // User 0 may delete any entry, others only those they added themselves.
    if (uid != 0 && uid != ipe->ipe_uid) return fail(softc, EACCES, 30023);
    return ipf_htent_remove(softc, arg, iph, ipe);
}

void ipf_htable_expire(ipf_main_soft* softc, void* arg) {
    ipf_htable_softc* ctx = soft(arg);
    while (ipf_htable_entry* ipe = ctx->ipf_node_explist) {
        // The list is sorted, so nothing behind the first entry not yet due needs checking. An
        // entry with die tick 1060 stays at tick 1059 and goes at 1060.
        if (ipe->ipe_die > softc->ticks) break;
        (void)ipf_htent_remove(softc, arg, ipe->ipe_owner, ipe);
    }
}

// ---- Statistics and iteration.

int ipf_htable_stats_get(ipf_main_soft* softc, void* arg, ipf_lookup_op* op) {
    ipf_htable_softc* ctx = soft(arg);
    if (op->iplo_size != sizeof(ipf_htable_statistics)) return fail(softc, EINVAL, 30001);
    if (!unit_ok(op->iplo_unit)) return fail(softc, EINVAL, 30001);
    const int u = op->iplo_unit + 1;
    ipf_htable_statistics st{};
    st.iphs_tables = ipf_kaddr_out(kauth_cred_get(), ctx->ipf_htables[u]);
    // Can be higher than the number of tables on the list, because one that was taken off while
    // still referenced counts until it is freed.
    st.iphs_numtables = ctx->ipf_nhtables[u];
    st.iphs_numnodes = ctx->ipf_nhtnodes[u];
    st.iphs_nomem = ctx->ipht_nomem[u];
    if (copyout(&st, ipf_uaddr(op->iplo_struct), sizeof(st)) != 0) return fail(softc, EFAULT, 30013);
    return 0;
}

int ipf_htable_iter_next(ipf_main_soft* softc, void* arg, ipf_token* token, ipf_lookup_iter* it) {
    ipf_htable_softc* ctx = soft(arg);
    const kauth_cred_t cred = kauth_cred_get();
    const int unit = it->ili_unit;
    if (!unit_ok(unit)) return fail(softc, EINVAL, 30010);
    switch (it->ili_otype) {
    case IPFLOOKUPITER_LIST: {
        ipf_htable_wire w;
        // The token holds one reference on the table returned last, which keeps its next link
        // readable between calls. It is null on the first call.
        auto* held = static_cast<ipf_htable*>(token->ipt_data);
        ipf_htable* next;
        {
            rw_guard g(&softc->lookup_lock, RW_READER);
            next = next_table(ctx, held, unit);
            // The new table is referenced and stored before the old one is released, so the token
            // does not point at a table it has no claim on.
            if (next != nullptr) next->iph_ref++;
            ipf_htable_to_wire(next, cred, &w);
            token->ipt_data = next;
            // Marked complete already when the last table is handed out, not only when none is
            // left.
            if (next == nullptr || next->iph_next == nullptr) ipf_token_mark_complete(token);
        }
        if (held != nullptr) {
            // Dropping the reference can unlink and free the table, which needs the writer side;
            // the reader guard above has ended by then.
            rw_guard g(&softc->lookup_lock, RW_WRITER);
            (void)ipf_htable_deref(softc, arg, held);
        }
        // Copies from the local record after the locks are released, because touching user memory
        // may fault and sleep. If it fails, the token has still moved on.
        if (copyout(&w, ipf_uaddr(it->ili_data), sizeof(w)) != 0) return fail(softc, EFAULT, 30011);
        return 0;
    }
    case IPFLOOKUPITER_NODE: {
        ipf_htable_entry_wire w;
        auto* held = static_cast<ipf_htable_entry*>(token->ipt_data);
        ipf_htable_entry* next = nullptr;
        {
            rw_guard g(&softc->lookup_lock, RW_READER);
            // The name matters only on the first call; later calls continue from the held entry.
            // If that entry was removed in the meantime it is no longer linked, next stays null
            // and the walk ends with a zeroed record.
            if (held == nullptr) {
                char name[16];
                copy_name(name, it->ili_name);
                ipf_htable* iph = ipf_htable_find(arg, unit, name);
                if (iph == nullptr) {
                    token->ipt_data = nullptr;
                    return fail(softc, ESRCH, 30009);
                }
                next = iph->iph_list;
            } else if (entry_list::linked(held)) {
                next = held->ipe_next;
            }
            if (next != nullptr) next->ipe_ref++;
            ipf_htable_entry_to_wire(next, cred, &w);
            token->ipt_data = next;
            if (next == nullptr || next->ipe_next == nullptr) ipf_token_mark_complete(token);
        }
        if (held != nullptr) {
            rw_guard g(&softc->lookup_lock, RW_WRITER);
            // Frees the entry if it was removed from its table while the token held it.
            entry_deref(ctx, held);
        }
        if (copyout(&w, ipf_uaddr(it->ili_data), sizeof(w)) != 0) return fail(softc, EFAULT, 30012);
        return 0;
    }
    default:
        return fail(softc, EINVAL, 30010);
    }
}

int ipf_htable_iter_deref(ipf_main_soft* softc, void* arg, int what, int unit, void* object) {
    // Drops the reference a token still holds when its iteration is given up. It takes no lock
    // itself, unlike ipf_htable_iter_next, so the caller must hold `lookup_lock` for writing.
    if (object == nullptr) return EFAULT;
    if (!unit_ok(unit)) return EINVAL;
    if (what == IPFLOOKUPITER_LIST)
        (void)ipf_htable_deref(softc, arg, object);
    else if (what == IPFLOOKUPITER_NODE)
        entry_deref(soft(arg), static_cast<ipf_htable_entry*>(object));
    return 0;
}

// The initialisers are positional, so their order must follow the fields of ipf_lookup_backend.
// The two null slots are operations this backend does not supply.
extern const ipf_lookup_backend ipf_htable_backend = {
    IPLT_HASH,
    ipf_htable_soft_create,
    ipf_htable_soft_destroy,
    ipf_htable_soft_init,
    ipf_htable_soft_fini,
    ipf_iphmfindip,
    ipf_htable_flush,
    ipf_htable_iter_deref,
    ipf_htable_iter_next,
    ipf_htable_node_add,
    ipf_htable_node_del,
    ipf_htable_stats_get,
    ipf_htable_table_add,
    ipf_htable_table_del,
    ipf_htable_deref,
    ipf_htable_exists,
    ipf_htable_select_add_ref,
    nullptr,
    ipf_htable_expire,
    nullptr,
};
