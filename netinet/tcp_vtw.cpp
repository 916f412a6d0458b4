// The vestigial TIME_WAIT store (netinet/tcp_vtw.h).
//
// Fat-pointer chains and the free list link through the 17-bit index in
// word 0 of a fat pointer, not through pointers, so that a chain entry
// stays one cache line; the entry classes are rings over array ranges.

#include "netinet/tcp_vtw.h"

#include "lib/libkern/libkern.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/udp6_var.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uidinfo.h"

extern "C" {

// Class 0 spans a family's whole entry array and carries the index layout the hashes use; classes
// 1 to 3 are rings over a third of that array each, one per TIME-WAIT length. A ring is filled at
// next_alloc and drained at oldest, so while a class's lifetime setting stays put its entries
// stand in expiry order, and vtw_age can stop at the first one that is not yet due.
struct vtw_class vtw_tcpv4[VTW_NCLASS];
struct vtw_class vtw_tcpv6[VTW_NCLASS];
struct fatp_pool fat_tcpv4;
struct fatp_pool fat_tcpv6;
struct vtw_port_iter tcp_ports_iterator_v4;
struct vtw_port_iter tcp_ports_iterator_v6;
struct vtw_stats vtw_stats;

// slot_encode and slot_decode XOR in the value for the slot's position, so a stored tag can only
// be read back with the number of the slot it was written to.
const uint32_t fatp_xtra[16] = {
    0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666, 0x77777777, 0x88888888,
    0x12121212, 0x21212121, 0x34343434, 0x43434343, 0x56565656, 0x65656565, 0x78787878, 0,
};

// Only bit 0 is tested, here and for IPv6: by vtw_earlyinit at start and by sysctl_tcp_vtw_enable
// on a write.
int tcp4_vtw_enable = 0;
int tcp6_vtw_enable = 0;
// Read when a family's store is built, so a later change does not resize a store that exists. It
// must lie in 1 to 0xffff.
int tcp_vtw_entries = VTW_NENTRIES;
// Nonzero while the sweep is scheduled and the pcb hooks are installed. vtw_control sets it, and
// vtw_tick clears it once no class holds an entry.
int tcp_vtw_was_enabled = 0;
callout_t vtw_cs;

// Zero makes vtw_control put every vestige in class 0, which uses the remote lifetime.
int tcp_msl_enable = 1;
int tcp_msl_loop = 2;
int tcp_msl_local = 10;
int tcp_msl_remote = 60;
int tcp_msl_remote_threshold = 6;

}  // extern "C"

namespace {

// ---- Entries.

size_t entry_size(const struct vtw_class* ctl) { return ctl->is_v4 ? sizeof(vtw_v4_t) : sizeof(vtw_v6_t); }

// The stride depends on the family, since IPv4 and IPv6 entries differ in type; indexing a vtw_t
// pointer directly would land at the wrong place.
vtw_t* entry_at(const struct vtw_class* ctl, int x) {
    return reinterpret_cast<vtw_t*>(reinterpret_cast<char*>(ctl->first) + static_cast<size_t>(x) * entry_size(ctl));
}

int entry_count(const struct vtw_class* ctl) {
    if (ctl->first == nullptr) return 0;
    // last points at the final entry, not past it, hence the added one.
    return static_cast<int>((reinterpret_cast<const char*>(ctl->last) - reinterpret_cast<const char*>(ctl->first)) /
                            static_cast<ptrdiff_t>(entry_size(ctl))) +
           1;
}

// Position in the family's whole array, or -1.
int entry_index(const struct vtw_class* ctl, const vtw_t* e) {
    // Entry numbers are relative to class 0 whichever class is passed, because the hash slots
    // store positions in the whole array.
    const struct vtw_class* ctl0 = ctl->class0;
    if (ctl0 == nullptr || ctl0->first == nullptr) return -1;
    const char* p = reinterpret_cast<const char*>(e);
    const char* first = reinterpret_cast<const char*>(ctl0->first);
    const char* last = reinterpret_cast<const char*>(ctl0->last);
    if (p < first || p > last) return -1;
    return static_cast<int>((p - first) / static_cast<ptrdiff_t>(entry_size(ctl0)));
}

vtw_t* entry_next(const struct vtw_class* ctl, vtw_t* e) {
    // Wraps within the class's own range, which makes the range a ring.
    if (e == ctl->last) return ctl->first;
    return reinterpret_cast<vtw_t*>(reinterpret_cast<char*>(e) + entry_size(ctl));
}

bool expires_after(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

// ---- Fat pointers.

uint32_t fatp_count(const struct fatp_pool* fat) { return static_cast<uint32_t>(fat->last - fat->first) + 1; }

// Indexes start at 1, so that 0 can mean the end of a chain, an empty free list or a key that
// names no fat pointer.
uint32_t fatp_index1(const struct fatp_pool* fat, const fatp_t* fp) {
    return static_cast<uint32_t>(fp - fat->first) + 1;
}

fatp_t* fatp_at1(const struct fatp_pool* fat, uint32_t idx1) {
    if (idx1 == 0 || idx1 > fatp_count(fat)) return nullptr;
    return fat->first + (idx1 - 1);
}

fatp_t* fatp_next(const struct fatp_pool* fat, const fatp_t* fp) { return fatp_at1(fat, fatp_next_index(fp)); }

// The low four bits are the slot and the rest is the index from 1. Slot 2 of the third fat pointer
// gives (3 << 4) | 2 = 0x32.
uint32_t fatp_key(const struct fatp_pool* fat, const fatp_t* fp, int slot) {
    return (fatp_index1(fat, fp) << 4) | static_cast<uint32_t>(slot);
}

// The entry number is stored twice, the second copy shifted by index_bits, so that decoding can
// check one against the other. With 10 index bits, entry 5 becomes 5 | (5 << 10) = 5125 before the
// tag is mixed in.
uint32_t slot_encode(const struct vtw_class* ctl0, uint32_t tag, int slot, int x) {
    const auto ux = static_cast<uint32_t>(x);
    return tag ^ fatp_xtra[slot] ^ (ux | (ux << ctl0->index_bits));
}

// The entry number the slot holds for tag, or -1: a slot of another tag
// is rejected here, before any entry is read.
int slot_decode(const struct vtw_class* ctl0, const fatp_t* fp, int slot, uint32_t tag) {
    const uint32_t y = fp->slot_tag[slot] ^ tag ^ fatp_xtra[slot];
    const uint32_t x = y & ctl0->index_mask;
    // A wrong tag usually breaks the match between the two copies, but not when the tags differ by
    // a doubled pattern themselves. With 10 index bits, 5125 ^ 1025 = 4100, which decodes as entry
    // 4 instead of 5. That is why slot_entry also checks the entry's key.
    if (y != (x | (x << ctl0->index_bits)) || x == ctl0->index_mask) return -1;
    return static_cast<int>(x);
}

fatp_t* fatp_alloc(struct fatp_pool* fat) {
    fatp_t* fp = fat->free_list;
    if (fp == nullptr) return nullptr;
    // The link lives in word 0, so it must be read before the memset wipes it.
    fat->free_list = fatp_next(fat, fp);
    memset(fp, 0, sizeof *fp);
    fat->free_count--;
    fat->used_count++;
    return fp;
}

void fatp_free(struct fatp_pool* fat, fatp_t* fp) {
    memset(fp, 0, sizeof *fp);
    // Set after the memset for the same reason. The list is last in, first out.
    fatp_set_next_index(fp, fat->free_list != nullptr ? fatp_index1(fat, fat->free_list) : 0);
    fat->free_list = fp;
    fat->free_count++;
    fat->used_count--;
}

// Puts entry x into the chain at *head under tag; the key records where.
bool fatp_insert(struct vtw_class* ctl0, fatp_t** head, uint32_t tag, int x, uint32_t* key) {
    struct fatp_pool* fat = ctl0->fat;
    // Reclaiming can only free fat pointers when entries leave non-sole
    // chain members; give up after as many tries as there are entries.
    for (int reclaims = 0;;) {
        // Read again on each pass, because vtw_age may take entries out of this very chain and
        // change its head.
        fatp_t* fp = *head;
        // Only the head is tried. Gaps that removals leave further down are not refilled, so a
        // full head means a new fat pointer goes in front of it.
        if (fp == nullptr || fatp_slot_bits(fp) == FATP_SLOT_MASK) {
            fatp_t* nfp = fatp_alloc(fat);
            if (nfp == nullptr) {
                if (reclaims++ > entry_count(ctl0)) return false;
                (void)vtw_age(ctl0, nullptr);
                continue;
            }
            fatp_set_next_index(nfp, fp != nullptr ? fatp_index1(fat, fp) : 0);
            *head = nfp;
            fp = nfp;
        }
        // Slots fill from the highest down. The head is either new or not full at this point, so
        // the loop below finds a free bit before slot goes negative.
        int slot = FATP_NTAGS - 1;
        while (fatp_slot_bits(fp) & (1u << slot)) slot--;
        fp->word0 |= 1u << slot;
        fp->slot_tag[slot] = slot_encode(ctl0, tag, slot, x);
        *key = fatp_key(fat, fp, slot);
        return true;
    }
}

// Takes entry x out of the chain at *head, where key says it is.
void fatp_remove(struct vtw_class* ctl0, fatp_t** head, uint32_t key, uint32_t tag, int x) {
    struct fatp_pool* fat = ctl0->fat;
    fatp_t* fp = fatp_at1(fat, key >> 4);
    const int slot = static_cast<int>(key & 0xf);
    if (fp == nullptr || slot >= FATP_NTAGS) return;
    // The slot must still decode to x, otherwise a stale key could clear a slot that has since
    // been given to another entry.
    if ((fatp_slot_bits(fp) & (1u << slot)) == 0 || slot_decode(ctl0, fp, slot, tag) != x) return;
    fp->word0 &= ~(1u << slot);
    fp->slot_tag[slot] = 0;
    if (fatp_slot_bits(fp) != 0) return;
    // An empty fat pointer stays as the head of an otherwise empty chain.
    if (*head == fp) {
        fatp_t* next = fatp_next(fat, fp);
        // Keeping it lets the next insert into this bucket reuse it without touching the free
        // list.
        if (next == nullptr) return;
        *head = next;
        fatp_free(fat, fp);
        return;
    }
    // Links run one way, so the predecessor has to be found from the head. The step limit ends the
    // walk even if the links form a loop.
    uint32_t steps = fatp_count(fat);
    for (fatp_t* prev = *head; prev != nullptr && steps-- > 0; prev = fatp_next(fat, prev)) {
        if (fatp_next(fat, prev) == fp) {
            fatp_set_next_index(prev, fatp_next_index(fp));
            fatp_free(fat, fp);
            return;
        }
    }
}

// ---- Tags.

uint32_t tag_v4(uint32_t faddr, uint16_t fport, uint32_t laddr, uint16_t lport) {
    return ntohl(faddr) + ntohl(laddr) + ntohs(fport) + ntohs(lport);
}

uint32_t words_xor(const uint8_t* a) {
    // Copied out because the byte array need not be aligned for 32-bit reads.
    uint32_t w[4];
    memcpy(w, a, sizeof w);
    return w[0] ^ w[1] ^ w[2] ^ w[3];
}

// The ports go in as stored, without ntohs. Inserting, removing and looking up all pass them in
// that same order, which is all the tag needs.
uint32_t tag_v6(const uint8_t* faddr, uint16_t fport, const uint8_t* laddr, uint16_t lport) {
    return static_cast<uint32_t>(fport) + lport + (words_xor(faddr) ^ words_xor(laddr));
}

// Mixes the 16-bit port over the whole word, so that the low bits taken by hash_mask depend on
// more than the port's own low bits.
uint32_t tag_port(uint16_t lport) {
    uint32_t t = lport;
    t = t ^ (t << 11);
    t = t ^ (t << 3);
    t = t + (t >> 5);
    t = t ^ (t << 4);
    t = t + (t >> 17);
    t = t ^ (t << 25);
    t = t + (t >> 6);
    return t;
}

// Removal computes the tag again from the entry to find its bucket, so addresses and ports must
// not change while the entry is hashed.
uint32_t tag_of(const struct vtw_class* ctl, const vtw_t* e) {
    if (ctl->is_v4) {
        auto* v4 = reinterpret_cast<const vtw_v4_t*>(e);
        return tag_v4(v4->faddr, e->fport, v4->laddr, e->lport);
    }
    auto* v6 = reinterpret_cast<const vtw_v6_t*>(e);
    return tag_v6(v6->faddr, e->fport, v6->laddr, e->lport);
}

// Files the entry in both hashes, by full address tuple for lookup and by local port for
// next_port. Needs put_facts to have run, since the tags are computed from the entry's fields.
void inshash(struct vtw_class* ctl, vtw_t* e) {
    struct vtw_class* ctl0 = ctl->class0;
    struct fatp_pool* fat = ctl0->fat;
    const int x = entry_index(ctl0, e);
    const uint32_t t = tag_of(ctl0, e);
    const uint32_t pt = tag_port(e->lport);
    // Zero names no fat pointer, so if one insert fails, fatp_remove later ignores that half.
    e->addr_key = 0;
    e->port_key = 0;
    const bool a = fatp_insert(ctl0, &fat->addr_hash[t & fat->hash_mask], t, x, &e->addr_key);
    const bool p = fatp_insert(ctl0, &fat->port_hash[pt & fat->hash_mask], pt, x, &e->port_key);
    // Half inserted still counts as hashed, so that removal clears the half.
    if (a || p) e->hashed = 1;
    vtw_stats.ins++;
}

// ---- Families and classes.

struct family {
    struct vtw_class* ctl;
    struct fatp_pool* fat;
    struct vtw_port_iter* it;
};

// An unknown address family gives null pointers, which callers test through ctl.
family family_of(int af) {
    if (af == AF_INET) return {vtw_tcpv4, &fat_tcpv4, &tcp_ports_iterator_v4};
    if (af == AF_INET6) return {vtw_tcpv6, &fat_tcpv6, &tcp_ports_iterator_v6};
    return {nullptr, nullptr, nullptr};
}

// vtw_control_init sets both fields only after all its allocations succeed, so a failed setup
// still reads as not ready and can be tried again.
bool store_ready(const struct vtw_class* ctl0) { return ctl0->fat != nullptr && ctl0->fat->addr_hash != nullptr; }

// The TIME-WAIT length of a class, in seconds.
int class_lifetime(int cls) {
    switch (cls) {
    case 2:
        // A setting of 0 selects the fixed fallback, here and below. vtw_control applies the same
        // fallbacks for classes 2 and 3, and the two must agree for vtw_restart to return an entry
        // to its class.
        return tcp_msl_local != 0 ? tcp_msl_local : 30;
    case 3:
        return tcp_msl_loop != 0 ? tcp_msl_loop : 15;
    default:
        return tcp_msl_remote != 0 ? tcp_msl_remote : 60;
    }
}

// The class's next entry, stamped with its expiry, or NULL.
vtw_t* vtw_alloc(struct vtw_class* ctl) {
    // free_count plus used_count is the ring's capacity. It is 0 for classes 1 to 3 when the store
    // has fewer than three entries.
    if (ctl->free_count + ctl->used_count <= 0) return nullptr;
    int tries = ctl->free_count + ctl->used_count + 1;
    // With a null time vtw_age evicts the oldest entry and any that expire no later, so a full
    // ring gives up its oldest vestige before its time is up. kill counts these passes, not the
    // entries evicted.
    while (ctl->free_count <= 0) {
        if (tries-- <= 0) return nullptr;
        (void)vtw_age(ctl, nullptr);
        vtw_stats.kill++;
    }
    vtw_t* e = ctl->next_alloc;
    // Class 0 overlaps the other three, so the entry may last have been used through another
    // class. It is taken over only if it is neither hashed nor holding an expiry.
    if (e->msl_class != ctl->class_index) {
        if (e->hashed || e->expire.tv_sec != 0) return nullptr;
        e->msl_class = ctl->class_index;
    } else if (e->hashed && e->expire.tv_sec != 0) {
        return nullptr;
    }
    ctl->next_alloc = entry_next(ctl, e);
    ctl->free_count--;
    ctl->used_count++;
    // Uptime rather than wall time, so that setting the clock does not move expiries; vtw_tick
    // reads the same clock.
    getmicrouptime(&e->expire);
    e->expire.tv_sec += class_lifetime(ctl->class_index);
    // Needed for the ring's first use only. After that vtw_del moves oldest along, and it stays
    // non-null even when the ring runs empty.
    if (ctl->oldest == nullptr) ctl->oldest = e;
    return e;
}

// What a vestige keeps besides its place and lifetime.
struct facts {
    uint32_t snd_nxt, rcv_nxt, uid;
    uint16_t lport, fport;
    // Sized for IPv6. An IPv4 address takes the first four bytes in network order, and get_facts
    // leaves the rest zero.
    uint8_t laddr[16], faddr[16];
    bool reuse_port, reuse_addr, v6only;
};

void put_facts(const struct vtw_class* ctl, vtw_t* e, const facts& f) {
    e->snd_nxt = f.snd_nxt;
    e->rcv_nxt = f.rcv_nxt;
    e->uid = f.uid;
    e->lport = f.lport;
    e->fport = f.fport;
    e->reuse_port = f.reuse_port;
    e->reuse_addr = f.reuse_addr;
    e->v6only = f.v6only;
    if (ctl->is_v4) {
        auto* v4 = reinterpret_cast<vtw_v4_t*>(e);
        memcpy(&v4->laddr, f.laddr, 4);
        memcpy(&v4->faddr, f.faddr, 4);
    } else {
        auto* v6 = reinterpret_cast<vtw_v6_t*>(e);
        memcpy(v6->laddr, f.laddr, 16);
        memcpy(v6->faddr, f.faddr, 16);
    }
}

facts get_facts(const struct vtw_class* ctl, const vtw_t* e) {
    facts f = {};
    f.snd_nxt = e->snd_nxt;
    f.rcv_nxt = e->rcv_nxt;
    f.uid = e->uid;
    f.lport = e->lport;
    f.fport = e->fport;
    f.reuse_port = e->reuse_port;
    f.reuse_addr = e->reuse_addr;
    f.v6only = e->v6only;
    if (ctl->is_v4) {
        auto* v4 = reinterpret_cast<const vtw_v4_t*>(e);
        memcpy(f.laddr, &v4->laddr, 4);
        memcpy(f.faddr, &v4->faddr, 4);
    } else {
        auto* v6 = reinterpret_cast<const vtw_v6_t*>(e);
        memcpy(f.laddr, v6->laddr, 16);
        memcpy(f.faddr, v6->faddr, 16);
    }
    return f;
}

uint32_t owner_uid(const struct socket* so) {
    return so != nullptr && so->so_uidinfo != nullptr ? so->so_uidinfo->ui_uid : 0;
}

void socket_facts(const struct socket* so, facts* f) {
    f->uid = owner_uid(so);
    f->reuse_port = so != nullptr && (so->so_options & SO_REUSE_PORT) != 0;
    f->reuse_addr = so != nullptr && (so->so_options & SO_REUSEADDR) != 0;
}

// Whether the slot holds a live vestige that its key says is here.
vtw_t* slot_entry(const struct vtw_class* ctl0, const fatp_t* fp, int slot, uint32_t tag, bool port_hash) {
    const int x = slot_decode(ctl0, fp, slot, tag);
    if (x < 0 || x >= entry_count(ctl0)) return nullptr;
    vtw_t* e = entry_at(ctl0, x);
    // expire.tv_sec of 0 marks an entry that vtw_del has released.
    if (!e->hashed || e->expire.tv_sec == 0) return nullptr;
    // The slot and the entry must name each other. This rejects slots left from an earlier use as
    // well as tags that decode to a wrong entry number by chance.
    if ((port_hash ? e->port_key : e->addr_key) != fatp_key(ctl0->fat, fp, slot)) return nullptr;
    return e;
}

// Walks one address-hash bucket and exports the first vestige whose whole tuple matches. Index 0
// of the statistics counts this hash, index 1 the port hash.
int lookup(struct vtw_class* ctl0, uint32_t tag, const uint8_t* faddr, uint16_t fport, const uint8_t* laddr,
           uint16_t lport, struct vtw_match* res) {
    struct fatp_pool* fat = ctl0->fat;
    const size_t alen = ctl0->is_v4 ? 4 : 16;
    vtw_stats.look[0]++;
    uint32_t steps = fatp_count(fat);
    for (fatp_t* fp = fat->addr_hash[tag & fat->hash_mask]; fp != nullptr && steps-- > 0; fp = fatp_next(fat, fp)) {
        for (int i = 0; i < FATP_NTAGS; i++) {
            if ((fatp_slot_bits(fp) & (1u << i)) == 0) continue;
            vtw_stats.probe[0]++;
            vtw_t* e = slot_entry(ctl0, fp, i, tag, false);
            if (e == nullptr) continue;
            const facts f = get_facts(ctl0, e);
            // Equal tags do not prove equal tuples, so every field is compared. alen limits IPv4
            // to the four bytes in use.
            if (f.fport != fport || f.lport != lport || memcmp(f.faddr, faddr, alen) != 0 ||
                memcmp(f.laddr, laddr, alen) != 0) {
                vtw_stats.losing[0]++;
                continue;
            }
            vtw_stats.hit[0]++;
            return ctl0->is_v4 ? vtw_export_v4(ctl0, e, res) : vtw_export_v6(ctl0, e, res);
        }
    }
    vtw_stats.miss[0]++;
    return 0;
}

// Each family has a single static iterator, so starting a walk ends the one in progress. If the
// store is not ready, store stays null and next_port returns 0.
struct vtw_port_iter* init_ports(const family& fam, const uint8_t* laddr, size_t alen, u_int port, int wild) {
    struct vtw_port_iter* it = fam.it;
    memset(it, 0, sizeof *it);
    if (!store_ready(&fam.ctl[0])) return it;
    memcpy(it->laddr, laddr, alen);
    it->port = static_cast<uint16_t>(port);
    it->wildcard = wild != 0 ? 1 : 0;
    it->store = &fam.ctl[0];
    return it;
}

// Returns one vestige per call and resumes from the fat pointer and slot saved in the iterator.
// That pointer goes straight into the chain, so the chain must not lose fat pointers in the middle
// of a walk.
int next_port(struct vtw_port_iter* it, struct vtw_match* res) {
    memset(res, 0, sizeof *res);
    if (it == nullptr || it->store == nullptr) return 0;
    struct vtw_class* ctl0 = it->store;
    struct fatp_pool* fat = ctl0->fat;
    const uint32_t tag = tag_port(it->port);
    // A null fat pointer means the walk has not begun, so the bucket's head is loaded here.
    if (it->fatp == nullptr) {
        vtw_stats.look[1]++;
        it->fatp = fat->port_hash[tag & fat->hash_mask];
        it->slot = 0;
    }
    while (it->fatp != nullptr) {
        for (int i = it->slot; i < FATP_NTAGS; i++) {
            if ((fatp_slot_bits(it->fatp) & (1u << i)) == 0) continue;
            vtw_stats.probe[1]++;
            vtw_t* e = slot_entry(ctl0, it->fatp, i, tag, true);
            if (e == nullptr || e->lport != it->port) continue;
            vtw_stats.hit[1]++;
            // May equal FATP_NTAGS; the next call then skips the inner loop and moves on to the
            // next fat pointer.
            it->slot = i + 1;
            return ctl0->is_v4 ? vtw_export_v4(ctl0, e, res) : vtw_export_v6(ctl0, e, res);
        }
        it->fatp = fatp_next(fat, it->fatp);
        it->slot = 0;
    }
    // Marks the walk as finished. With fatp null again, another call would otherwise start over
    // from the head.
    it->store = nullptr;
    return 0;
}

int export_common(struct vtw_class* ctl, vtw_t* e, struct vtw_match* res) {
    memset(res, 0, sizeof *res);
    if (ctl == nullptr || e == nullptr) return 0;
    // Lookups pass class 0, but vtw_restart hands the exported class to vtw_del, which needs the
    // ring whose counts and oldest cover this entry.
    if (ctl == ctl->class0) ctl = ctl->class0 + e->msl_class;
    const facts f = get_facts(ctl, e);
    memcpy(res->faddr, f.faddr, sizeof res->faddr);
    memcpy(res->laddr, f.laddr, sizeof res->laddr);
    res->fport = f.fport;
    res->lport = f.lport;
    res->valid = 1;
    res->reuse_addr = f.reuse_addr;
    res->reuse_port = f.reuse_port;
    res->uid = f.uid;
    res->rcv_nxt = e->rcv_nxt;
    res->rcv_wnd = e->rcv_wnd;
    res->snd_nxt = e->snd_nxt;
    // A pointer into the store, not a copy, so it holds good only until the entry is reclaimed.
    res->vtw = e;
    res->ctl = ctl;
    return 1;
}

// The pcb layer's view; its operations take contexts, not iterators.
void* hook_init_ports4(struct in_addr laddr, uint16_t lport, int wild) { return tcp_init_ports_v4(laddr, lport, wild); }
int hook_next_port4(void* ctx, struct vtw_match* res) {
    return tcp_next_port_v4(static_cast<struct vtw_port_iter*>(ctx), res);
}
void hook_lookup4(struct in_addr faddr, uint16_t fport, struct in_addr laddr, uint16_t lport,
                  struct vtw_match* res) {
    (void)tcp_lookup_v4(faddr, fport, laddr, lport, res);
}
void* hook_init_ports6(const struct in6_addr* laddr, uint16_t lport, int wild) {
    return tcp_init_ports_v6(laddr, lport, wild);
}
int hook_next_port6(void* ctx, struct vtw_match* res) {
    return tcp_next_port_v6(static_cast<struct vtw_port_iter*>(ctx), res);
}
void hook_lookup6(const struct in6_addr* faddr, uint16_t fport, const struct in6_addr* laddr, uint16_t lport,
                  struct vtw_match* res) {
    (void)tcp_lookup_v6(faddr, fport, laddr, lport, res);
}

}  // namespace

extern "C" {

// vtw_control hangs this table on tcbtable and vtw_tick takes it off again, so the pcb layer sees
// it only while vestiges may exist.
struct vtw_hooks tcp_hooks = {hook_init_ports4, hook_next_port4, hook_lookup4,
                              hook_init_ports6, hook_next_port6, hook_lookup6};

// Must run before the first vtw_control, which schedules the callout set up here. If both families
// fail, the IPv4 error is the one returned.
int vtw_earlyinit(void) {
    callout_init(&vtw_cs, 0);
    callout_setfunc(&vtw_cs, vtw_tick, nullptr);
    for (int i = 0; i < VTW_NCLASS; i++) {
        vtw_tcpv4[i].is_v4 = 1;
        vtw_tcpv6[i].is_v6 = 1;
    }
    int error = 0;
    if (tcp4_vtw_enable & 1) error = vtw_control_init(AF_INET);
    if (tcp6_vtw_enable & 1) {
        const int e6 = vtw_control_init(AF_INET6);
        if (error == 0) error = e6;
    }
    return error;
}

int vtw_control_init(int af) {
    const family fam = family_of(af);
    if (fam.ctl == nullptr) return EAFNOSUPPORT;
    struct fatp_pool* fat = fam.fat;
    // Already built, so a repeated enable succeeds and changes nothing.
    if (fat->addr_hash != nullptr) return 0;
    const int n = tcp_vtw_entries;
    // The limit keeps an entry number within 16 bits, so that both copies of it fit in a 32-bit
    // tag.
    if (n <= 0 || n > 0xffff) return ENOMEM;

    // One allocation holds both bucket arrays, the address hash first and the port hash behind it.
    const size_t heads_size = 2 * FATP_HASH_SIZE * sizeof(fatp_t*);
    auto* heads = static_cast<fatp_t**>(kmem_zalloc(heads_size, KM_NONBLOCK));
    if (heads == nullptr) {
        kern::printf("%s: could not allocate %zu bytes for hash anchors\n", __func__, heads_size);
        return ENOMEM;
    }
    // Fat pointers for one hash with a tenth to spare plus 1024, then doubled, since each entry
    // takes a slot in both hashes. If n / FATP_NTAGS is 1000, m is 1100 + 1024 = 2124 and nfat is
    // 4248.
    const size_t m = static_cast<size_t>((n / FATP_NTAGS) * 11 / 10 + 1024);
    const size_t nfat = 2 * m;
    const size_t fat_size = nfat * sizeof(fatp_t);
    auto* fats = static_cast<fatp_t*>(kmem_zalloc(fat_size, KM_NONBLOCK));
    if (fats == nullptr) {
        kmem_free(heads, heads_size);
        kern::printf("%s: could not allocate %zu bytes for fatp_t array\n", __func__, fat_size);
        return ENOMEM;
    }
    const size_t esize = af == AF_INET ? sizeof(vtw_v4_t) : sizeof(vtw_v6_t);
    const size_t entries_size = static_cast<size_t>(n) * esize;
    auto* entries = static_cast<vtw_t*>(kmem_zalloc(entries_size, KM_NONBLOCK));
    if (entries == nullptr) {
        kmem_free(fats, fat_size);
        kmem_free(heads, heads_size);
        kern::printf("%s: could not allocate %zu bytes for vtw_t array\n", __func__, entries_size);
        return ENOMEM;
    }

    struct vtw_class* ctl0 = &fam.ctl[0];
    fat->owner = ctl0;
    fat->first = fats;
    fat->last = fats + (nfat - 1);
    fat->hash_mask = FATP_HASH_MASK;
    fat->free_list = nullptr;
    fat->free_count = 0;
    fat->used_count = 0;
    // Pushed from the last, so that the array's first is handed out first.
    for (size_t k = nfat; k-- > 0;) {
        fatp_set_next_index(&fats[k], fat->free_list != nullptr ? fatp_index1(fat, fat->free_list) : 0);
        fat->free_list = &fats[k];
        fat->free_count++;
    }
    fat->addr_hash = heads;
    fat->port_hash = heads + FATP_HASH_SIZE;

    // Entry numbers go into tags together with a shifted copy; n - 1 must
    // stay below the all-ones mask, which marks slots that name nothing,
    // so that the last entry can be found and removed like the others.
    int bits = 1;
    while (((1u << bits) - 1) <= static_cast<uint32_t>(n - 1)) bits++;

    ctl0->fat = fat;
    ctl0->class0 = ctl0;
    ctl0->is_v4 = af == AF_INET;
    ctl0->is_v6 = af == AF_INET6;
    ctl0->first = entries;
    ctl0->next_alloc = entries;
    ctl0->oldest = nullptr;
    ctl0->free_count = n;
    ctl0->used_count = 0;
    ctl0->index_bits = static_cast<uint8_t>(bits);
    ctl0->index_mask = (1u << bits) - 1;
    ctl0->class_index = 0;
    // entry_at reads first and is_v4, so both have to be set by now.
    ctl0->last = entry_at(ctl0, n - 1);

    // With n = 1000 each class gets 333 entries: 0 to 332, 333 to 665 and 666 to 998. Entry 999 is
    // reachable through class 0 only.
    const int per = n / 3;
    for (int k = 1; k < VTW_NCLASS; k++) {
        struct vtw_class* ctl = &fam.ctl[k];
        *ctl = *ctl0;
        ctl->class_index = static_cast<uint8_t>(k);
        ctl->free_count = per;
        if (per > 0) {
            ctl->first = entry_at(ctl0, (k - 1) * per);
            ctl->last = entry_at(ctl0, k * per - 1);
        }
        ctl->next_alloc = ctl->first;
    }
    return 0;
}

// Chooses the class by the connection's msl and makes sure the sweep is running. With the initial
// settings an msl up to 2 goes to class 3, 3 to 10 to class 2, and anything longer to class 1.
struct vtw_class* vtw_control(int af, uint32_t msl) {
    const family fam = family_of(af);
    if (fam.ctl == nullptr || !store_ready(&fam.ctl[0])) return nullptr;
    int cls = 0;
    if (tcp_msl_enable != 0) {
        const int m = static_cast<int>(msl);
        if (m <= (tcp_msl_loop != 0 ? tcp_msl_loop : 15))
            cls = 3;
        else if (m <= (tcp_msl_local != 0 ? tcp_msl_local : 30))
            cls = 2;
        else
            cls = 1;
    }
    // Armed before the caller has an entry. If none follows, the next vtw_tick finds nothing in
    // use and switches it off again.
    if (tcp_vtw_was_enabled == 0) {
        tcp_vtw_was_enabled = 1;
        callout_schedule(&vtw_cs, hz / 5);
        tcbtable.vtw_hooks = &tcp_hooks;
    }
    return &fam.ctl[cls];
}

// Replaces a connection's control block with a vestige. On 0 tp is untouched and the caller still
// has to deal with it; on 1 it has been closed and must not be used.
int vtw_add(int af, struct tcpcb* tp) {
    facts f = {};
    if (af == AF_INET) {
        struct inpcb* inp = tp->inpcb;
        if (inp == nullptr) return 0;
        f.lport = inp->local_port;
        f.fport = inp->foreign_port;
        memcpy(f.laddr, &inpcb_laddr(inp), 4);
        memcpy(f.faddr, &inpcb_faddr(inp), 4);
        socket_facts(inp->head.socket, &f);
    } else if (af == AF_INET6) {
        struct in6pcb* in6p = tp->in6pcb;
        if (in6p == nullptr) return 0;
        f.lport = in6p->local_port;
        f.fport = in6p->foreign_port;
        memcpy(f.laddr, &in6pcb_laddr(in6p), 16);
        memcpy(f.faddr, &in6pcb_faddr(in6p), 16);
        f.v6only = (in6p->flags & IN6PCBF_V6ONLY) != 0;
        socket_facts(in6p->head.socket, &f);
    } else {
        return 0;
    }
    // Everything needed is copied out first, since tcp_close below releases the control block.
    f.snd_nxt = tp->snd_nxt;
    f.rcv_nxt = tp->rcv_nxt;

    struct vtw_class* ctl = vtw_control(af, tp->msl);
    if (ctl == nullptr) return 0;
    vtw_t* e = vtw_alloc(ctl);
    if (e == nullptr) return 0;
    // Must come before inshash, which computes the tags from these fields.
    put_facts(ctl, e, f);
    inshash(ctl, e);
    tcp_canceltimers(tp);
    (void)tcp_close(tp);
    return 1;
}

// Unhashes the entry at once, but gives its place back only if it is the ring's oldest.
struct vtw_class* vtw_del(struct vtw_class* ctl, vtw_t* e) {
    if (e->hashed) {
        struct vtw_class* ctl0 = ctl->class0;
        struct fatp_pool* fat = ctl0->fat;
        const int x = entry_index(ctl0, e);
        const uint32_t t = tag_of(ctl0, e);
        const uint32_t pt = tag_port(e->lport);
        fatp_remove(ctl0, &fat->addr_hash[t & fat->hash_mask], e->addr_key, t, x);
        fatp_remove(ctl0, &fat->port_hash[pt & fat->hash_mask], e->port_key, pt, x);
        // An inverted key no longer matches the slot it named, so slot_entry cannot accept the
        // entry through it.
        e->addr_key = ~e->addr_key;
        e->port_key = ~e->port_key;
        e->hashed = 0;
        vtw_stats.del++;
    }
    // An entry further on keeps its place and its expiry until oldest reaches it. With entries 0,
    // 1 and 2 in use, deleting 1 leaves used_count at 3; only when 0 goes does 1 become the oldest
    // and free to be released.
    if (e == ctl->oldest) {
        ctl->free_count++;
        ctl->used_count--;
        e->expire.tv_sec = 0;
        e->expire.tv_usec = -1;
        ctl->oldest = entry_next(ctl, e);
    }
    return ctl;
}

// Releases entries from the oldest end up to and including the given time, and returns how many
// remain in use. With a null time the first entry's own expiry is the limit, so at least one goes
// if the ring has entries of its class.
int vtw_age(struct vtw_class* ctl, struct timeval* when) {
    struct timeval ref = {};
    bool have_ref = when != nullptr;
    if (have_ref) ref = *when;
    // Taken before the loop because vtw_del lowers the count as it runs. For a family that was
    // never set up it is 0, and nothing is touched.
    const int steps = ctl->used_count;
    for (int n = 0; n < steps && ctl->oldest != nullptr; n++) {
        vtw_t* e = ctl->oldest;
        // The entry was last stamped by an overlapping class, so it is passed over without being
        // released here.
        if (e->msl_class != ctl->class_index) {
            ctl->oldest = entry_next(ctl, e);
            continue;
        }
        if (!have_ref) {
            ref = e->expire;
            have_ref = true;
        }
        // Later entries in the ring expire no sooner, so the sweep ends here.
        if (expires_after(e->expire, ref)) break;
        (void)vtw_del(ctl, e);
    }
    return ctl->used_count;
}

// Sweeps both families under softnet_lock and runs again after a fifth of a second for as long as
// any entry is in use.
void vtw_tick(void*) {
    struct timeval now;
    getmicrouptime(&now);
    mutex_enter(softnet_lock);
    int used = 0;
    for (int i = 0; i < VTW_NCLASS; i++) {
        used += vtw_age(&vtw_tcpv4[i], &now);
        used += vtw_age(&vtw_tcpv6[i], &now);
    }
    if (used != 0) {
        callout_schedule(&vtw_cs, hz / 5);
    } else {
        // The callout is not rescheduled; the next vtw_control starts it and puts the hooks back.
        tcp_vtw_was_enabled = 0;
        tcbtable.vtw_hooks = nullptr;
    }
    mutex_exit(softnet_lock);
}

void vtw_inshash_v4(struct vtw_class* ctl, vtw_t* e) { inshash(ctl, e); }
void vtw_inshash_v6(struct vtw_class* ctl, vtw_t* e) { inshash(ctl, e); }

// Starts the TIME-WAIT period over by moving the vestige to a new entry. Raising the expiry in
// place would leave a late entry in front of earlier ones and hold up vtw_age behind it.
void vtw_restart(struct vtw_match* vp) {
    if (vp == nullptr || !vp->valid) return;
    // Cleared so that the same match cannot be restarted twice.
    vp->valid = 0;
    vtw_t* old = vp->vtw;
    struct vtw_class* octl = vp->ctl;
    if (old == nullptr || octl == nullptr) return;
    // Copied before vtw_alloc, which may evict the old entry to make room.
    const facts f = get_facts(octl, old);
    const int af = octl->is_v4 ? AF_INET : AF_INET6;
    // Feeding the class's lifetime back in selects the same class again; for an old entry of class
    // 0 the outcome follows the current settings.
    struct vtw_class* ctl = vtw_control(af, static_cast<uint32_t>(class_lifetime(old->msl_class)));
    if (ctl == nullptr) return;
    vtw_t* e = vtw_alloc(ctl);
    if (e == nullptr) return;
    // Making room may have reclaimed the old entry and handed it out again.
    if (e != old) (void)vtw_del(octl, old);
    put_facts(ctl, e, f);
    inshash(ctl, e);
}

int tcp_lookup_v4(struct in_addr faddr, uint16_t fport, struct in_addr laddr, uint16_t lport, struct vtw_match* res) {
    // Zeroed before any return. hook_lookup4 drops the result code, so the pcb layer can tell a
    // miss only by valid being 0.
    memset(res, 0, sizeof *res);
    struct vtw_class* ctl0 = &vtw_tcpv4[0];
    if (!store_ready(ctl0)) return 0;
    return lookup(ctl0, tag_v4(faddr.s_addr, fport, laddr.s_addr, lport), reinterpret_cast<const uint8_t*>(&faddr),
                  fport, reinterpret_cast<const uint8_t*>(&laddr), lport, res);
}

int tcp_lookup_v6(const struct in6_addr* faddr, uint16_t fport, const struct in6_addr* laddr, uint16_t lport,
                  struct vtw_match* res) {
    memset(res, 0, sizeof *res);
    struct vtw_class* ctl0 = &vtw_tcpv6[0];
    if (!store_ready(ctl0)) return 0;
    auto* fa = reinterpret_cast<const uint8_t*>(faddr);
    auto* la = reinterpret_cast<const uint8_t*>(laddr);
    return lookup(ctl0, tag_v6(fa, fport, la, lport), fa, fport, la, lport, res);
}

struct vtw_port_iter* tcp_init_ports_v4(struct in_addr laddr, u_int port, int wild) {
    return init_ports(family_of(AF_INET), reinterpret_cast<const uint8_t*>(&laddr), 4, port, wild);
}

struct vtw_port_iter* tcp_init_ports_v6(const struct in6_addr* laddr, u_int port, int wild) {
    return init_ports(family_of(AF_INET6), reinterpret_cast<const uint8_t*>(laddr), 16, port, wild);
}

int tcp_next_port_v4(struct vtw_port_iter* it, struct vtw_match* res) { return next_port(it, res); }
int tcp_next_port_v6(struct vtw_port_iter* it, struct vtw_match* res) { return next_port(it, res); }

int vtw_export_v4(struct vtw_class* ctl, vtw_t* e, struct vtw_match* res) {
    const int r = export_common(ctl, e, res);
    if (r != 0) res->ipv4 = 1;
    return r;
}

int vtw_export_v6(struct vtw_class* ctl, vtw_t* e, struct vtw_match* res) {
    const int r = export_common(ctl, e, res);
    if (r != 0) res->v6only = e->v6only;
    return r;
}

int sysctl_tcp_vtw_enable(SYSCTLFN_ARGS) {
    int* var = static_cast<int*>(rnode->sysctl_data);
    // The new value goes into a copy first, so the variable keeps its old value if the lookup or
    // the setup fails.
    int tmp = var != nullptr ? *var : 0;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &tmp;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    // A plain read ends here, as newp is null.
    if (error != 0 || newp == nullptr) return error;
    int af;
    if (var == &tcp4_vtw_enable)
        af = AF_INET;
    else if (var == &tcp6_vtw_enable)
        af = AF_INET6;
    else
        return ENOENT;
    // Setting bit 0 builds the store if needed, under the lock vtw_tick also takes. Clearing it
    // only records the value; existing vestiges stay and age out.
    if (tmp & 1) {
        mutex_enter(softnet_lock);
        error = vtw_control_init(af);
        mutex_exit(softnet_lock);
        if (error != 0) return error;
    }
    *var = tmp;
    return 0;
}

}  // extern "C"
