// The fragment cache: three hash tables of one entry type, each with a
// list in creation order so that expiry only looks at list heads (every
// entry of a cache has the same lifetime).
//
// A hit changes its entry (next expected offset, first fragment seen,
// counters) and moves it to the front of its chain, so lookups take the
// cache lock for writing, as creation does: a shared lock would let two
// lookups race on the same entry and on the chain links.  On this single
// processor the exclusive enter costs what the shared one does.

#include "netinet/ip_frag.h"

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_frag_impl.h"
#include "netinet/ip_nat.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

#include <machine/atomic.h>

#ifdef KERNEL_TEST_HOOKS
bool (*ipf_frag_alloc_fails)(size_t size);
#endif

ipf_rule ipfr_block;

namespace {

// Verdict flags read here besides netinet/ip_fil_rule.h's (named apart
// from the state table's own constants, which share the values).
constexpr uint32_t LOGFIRST = 0x20000;   // log the first packet only
constexpr uint32_t FRSTRICT = 0x100000;  // fragments only in order

using frag_chain = ilist<&ipf_frag_entry::ipfr_hnext, &ipf_frag_entry::ipfr_hprev>;
using frag_list = itailq<&ipf_frag_entry::ipfr_next, &ipf_frag_entry::ipfr_prev>;

ipf_frag_soft* frag_soft(ipf_main_soft* softc) { return static_cast<ipf_frag_soft*>(softc->frag_soft); }

void* frag_zalloc(size_t size) {
#ifdef KERNEL_TEST_HOOKS
    if (ipf_frag_alloc_fails != nullptr && ipf_frag_alloc_fails(size)) return nullptr;
#endif
    return kmem_intr_zalloc(size, KM_NONBLOCK);
}

void frag_free(void* p, size_t size) {
    if (p != nullptr) kmem_intr_free(p, size);
}

ipf_frag_entry** table_alloc(uint32_t n) {
    if (n == 0 || static_cast<size_t>(n) > SIZE_MAX / sizeof(ipf_frag_entry*)) return nullptr;
    return static_cast<ipf_frag_entry**>(frag_zalloc(n * sizeof(ipf_frag_entry*)));
}

void table_free(ipf_frag_entry**& t, uint32_t n) {
    frag_free(t, n * sizeof(ipf_frag_entry*));
    t = nullptr;
}

const ipf_tuneable ipf_frag_tuneables[] = {
    IPF_TUNE_ROW(ipf_frag_soft, frag_size, "frag_size", 1, 0x7fffffff, IPFT_WRDISABLED, nullptr),
    IPF_TUNE_ROW(ipf_frag_soft, frag_ttl, "frag_ttl", 1, 0x7fffffff, 0, nullptr),
    IPF_TUNE_END,
};

// Die ticks are compared modulo 2^32, so that the counter's wrap does not
// make every entry immortal or dead at once.
bool tick_reached(uint32_t die, uint32_t now) { return static_cast<int32_t>(die - now) <= 0; }

void make_key(const ipf_pktinfo* fin, ipf_frag_key* k) {
    libkern::memset(k, 0, sizeof *k);
    k->fk_ifp = fin->pi_ifp;
    k->fk_src = fin->pi_src;
    k->fk_dst = fin->pi_dst;
    k->fk_optmsk = fin->pi_optmsk & IPF_FRAG_OPTMASK;
    k->fk_secmsk = fin->pi_secmsk;
    k->fk_auth = fin->pi_auth;
    k->fk_id = fin->pi_id;
}

// The entry's key against the packet's, as the bytewise comparison of the
// whole key would find, without building it: the identification first,
// as it tells datagrams of the same hosts apart.
bool key_matches(const ipf_frag_key& k, const ipf_pktinfo* fin) {
    return k.fk_id == fin->pi_id && k.fk_src.i6[0] == fin->pi_src.i6[0] && k.fk_dst.i6[0] == fin->pi_dst.i6[0] &&
           k.fk_ifp == fin->pi_ifp && k.fk_optmsk == (fin->pi_optmsk & IPF_FRAG_OPTMASK) &&
           k.fk_secmsk == fin->pi_secmsk && k.fk_auth == fin->pi_auth && k.fk_src.i6[1] == fin->pi_src.i6[1] &&
           k.fk_src.i6[2] == fin->pi_src.i6[2] && k.fk_src.i6[3] == fin->pi_src.i6[3] &&
           k.fk_dst.i6[1] == fin->pi_dst.i6[1] && k.fk_dst.i6[2] == fin->pi_dst.i6[2] &&
           k.fk_dst.i6[3] == fin->pi_dst.i6[3];
}

uint32_t frag_hash(const ipf_pktinfo* fin, uint32_t buckets) {
    uint32_t h = fin->pi_src.i6[0] + fin->pi_dst.i6[0] + fin->pi_id + fin->pi_v + fin->pi_p;
    return (h * 127u) % buckets;
}

// End of the first fragment's payload in 8-byte units: its total length
// less the headers before the payload, 0 when those do not fit.
uint16_t first_end(const ipf_pktinfo* fin) {
    const auto* ip = reinterpret_cast<const uint8_t*>(fin->pi_ip);
    const uint8_t* payload = nullptr;
    if (fin->pi_v == 6) {
        if (fin->pi_fraghdr != nullptr) payload = reinterpret_cast<const uint8_t*>(fin->pi_fraghdr) + 8;
    } else {
        payload = static_cast<const uint8_t*>(fin->pi_dp);
    }
    uint32_t hdrs = payload != nullptr && ip != nullptr && payload >= ip ? static_cast<uint32_t>(payload - ip)
                                                                          : fin->pi_hlen;
    if (hdrs > fin->pi_plen) return 0;
    return static_cast<uint16_t>((fin->pi_plen - hdrs) >> 3);
}

// Frees an entry no one holds any more (the caller holds its cache lock).
void entry_free(ipf_frag_soft* softf, ipf_frag_entry* fra) {
    frag_free(fra, sizeof *fra);
    softf->ipfr_stats.ifs_expire++;
    atomic_dec_32(&softf->ipfr_stats.ifs_inuse);
}

// Takes an entry out of its cache: off its list and chain, its rule
// released; freed unless a reference (an iterator's) remains.  The links
// end null, which the iterators read as "no longer in the cache".
void frag_delete(ipf_main_soft* softc, ipf_frag_soft* softf, ipf_frag_entry* fra, ipf_frag_entry*& head,
                 ipf_frag_entry**& tail) {
    frag_list list(head, tail);
    list.remove(fra);
    frag_list::init_entry(fra);
    if (fra->ipfr_hprev != nullptr) {
        frag_chain::remove(fra);
        frag_chain::init_entry(fra);
    }
    if (fra->ipfr_rule != nullptr) (void)ipf_derefrule(softc, &fra->ipfr_rule);
    if (fra->ipfr_ref <= 0) entry_free(softf, fra);
}

// Creation shared by the three caches, in two halves around the cache
// lock.  The first checks the packet and the limit and allocates the
// entry, filling what needs no lock; null when refused (the reason
// counted).
ipf_frag_entry* frag_prepare(ipf_main_soft* softc, ipf_frag_soft* softf, ipf_pktinfo* fin, uint32_t pass) {
    ipf_frag_statistics& st = softf->ipfr_stats;
    if (st.ifs_inuse >= static_cast<uint32_t>(softf->frag_size)) {
        st.ifs_maximum++;
        return nullptr;
    }
    if ((fin->pi_flx & (PI_FRAG | PI_BAD)) != PI_FRAG) {
        st.ifs_newbad++;
        return nullptr;
    }
    if ((pass & FRSTRICT) && fin->pi_off != 0) {
        st.ifs_newrestrictnot0++;
        return nullptr;
    }
    auto* fra = static_cast<ipf_frag_entry*>(frag_zalloc(sizeof(ipf_frag_entry)));
    if (fra == nullptr) {
        st.ifs_nomem++;
        return nullptr;
    }
    make_key(fin, &fra->ipfr_key);
    fra->ipfr_v = fin->pi_v;
    fra->ipfr_p = fin->pi_p;
    fra->ipfr_firstend = fin->pi_off == 0 ? first_end(fin) : 0;
    fra->ipfr_seen0 = fin->pi_off == 0 ? 1 : 0;
    fra->ipfr_off = static_cast<uint16_t>((fin->pi_off >> 3) + (fin->pi_dlen >> 3));
    fra->ipfr_pass = pass;
    fra->ipfr_ref = 1;
    fra->ipfr_pkts = 1;
    fra->ipfr_bytes = fin->pi_plen;
    return fra;
}

// The second half, under the cache lock held for writing: an entry of the
// same key refuses the new one (freed); otherwise it takes its rule
// reference, its lifetime and its chain.  The caller then sets its data
// and appends it to the cache's list.
bool frag_insert(ipf_main_soft* softc, ipf_frag_soft* softf, ipf_pktinfo* fin, ipf_frag_entry** table,
                 ipf_frag_entry* fra) {
    ipf_frag_statistics& st = softf->ipfr_stats;
    frag_chain chain(table[frag_hash(fin, softf->ipfr_tabsize)]);
    for (ipf_frag_entry* f : chain) {
        if (libkern::memcmp(&f->ipfr_key, &fra->ipfr_key, sizeof fra->ipfr_key) == 0) {
            st.ifs_exists++;
            frag_free(fra, sizeof *fra);
            return false;
        }
    }
    if (ipf_rule* fr = fin->pi_fr; fr != nullptr) {
        mutex_enter(&fr->fr_lock);
        fr->fr_ref++;
        mutex_exit(&fr->fr_lock);
        fra->ipfr_rule = fr;
    }
    fra->ipfr_ttl = softc->ticks + static_cast<uint32_t>(softf->frag_ttl);
    chain.insert_head(fra);
    atomic_inc_32(&st.ifs_inuse);
    st.ifs_new++;
    return true;
}

// Lookup shared by the three caches.  Packets marked short or bad are not
// looked up (counted; false).
bool frag_lookable(ipf_frag_soft* softf, const ipf_pktinfo* fin) {
    if (fin->pi_flx & PI_SHORT) {
        softf->ipfr_stats.ifs_short++;
        return false;
    }
    if (fin->pi_flx & PI_BAD) {
        softf->ipfr_stats.ifs_bad++;
        return false;
    }
    return true;
}

// The walk, under the cache lock held for writing (see the top of the
// file): the entry of the packet's datagram, or null.
ipf_frag_entry* frag_find(ipf_frag_soft* softf, ipf_pktinfo* fin, ipf_frag_entry** table) {
    ipf_frag_statistics& st = softf->ipfr_stats;
    ipf_frag_entry*& head = table[frag_hash(fin, softf->ipfr_tabsize)];
    const uint16_t o = static_cast<uint16_t>(fin->pi_off >> 3);
    frag_chain chain(head);
    for (ipf_frag_entry* f : chain.safe()) {
        if (!key_matches(f->ipfr_key, fin)) continue;
        if (f->ipfr_seen0) {
            if (o == 0) {
                st.ifs_retrans0++;
                continue;
            }
            if (f->ipfr_firstend != 0 && o < f->ipfr_firstend) {
                st.ifs_overlap++;
                fin->pi_flx |= PI_BAD;
                return nullptr;
            }
        } else if (o == 0) {
            f->ipfr_seen0 = 1;
        }
        if (f != head) {
            frag_chain::remove(f);
            chain.insert_head(f);
        }
        if (o == f->ipfr_off) {
            f->ipfr_off = static_cast<uint16_t>(o + (fin->pi_dlen >> 3));
        } else {
            f->ipfr_badorder++;
            st.ifs_unordered++;
            if (f->ipfr_pass & FRSTRICT) {
                st.ifs_strict++;
                continue;
            }
        }
        f->ipfr_pkts++;
        f->ipfr_bytes += fin->pi_plen;
        st.ifs_hits++;
        return f;
    }
    st.ifs_miss++;
    return nullptr;
}

// The three loops of expiry and clearing.  `all` ignores the die tick.
void drain(ipf_main_soft* softc, ipf_frag_soft* softf, ipf_frag_entry*& head, ipf_frag_entry**& tail, bool all,
           bool nat) {
    for (ipf_frag_entry* fra = head; fra != nullptr && (all || tick_reached(fra->ipfr_ttl, softc->ticks));
         fra = head) {
        if (nat && fra->ipfr_data != nullptr) {
            auto* nat_s = static_cast<ipf_nat_session*>(fra->ipfr_data);
            if (nat_s->nat_data == fra) nat_s->nat_data = nullptr;
        }
        fra->ipfr_ref--;
        frag_delete(softc, softf, fra, head, tail);
    }
    if (all) frag_list(head, tail).init();
}

int frag_next(ipf_main_soft* softc, ipf_frag_soft* softf, ipf_token* token, struct ipf_genericiter* it,
              ipf_frag_entry*& head, krwlock_t* lock) {
    if (it->igi_data == 0) {
        softc->last_error = 20001;
        return EFAULT;
    }
    if (it->igi_nitems != 1) {
        softc->last_error = 20003;
        return EFAULT;
    }
    auto* prev = static_cast<ipf_frag_entry*>(token->ipt_data);
    ipf_frag_rec rec;
    {
        // Exclusive, as the reference taken here is a write: two walks
        // could otherwise race on one entry's count.
        rw_guard g(lock, RW_WRITER);
        // A held entry that has left the cache has no successor to follow.
        ipf_frag_entry* next = prev == nullptr ? head : prev->ipfr_prev != nullptr ? prev->ipfr_next : nullptr;
        if (next != nullptr) {
            next->ipfr_ref++;
            token->ipt_data = next;
            ipf_frag_to_rec(kauth_cred_get(), next, &rec);
            if (next->ipfr_next == nullptr) ipf_token_mark_complete(token);
        } else {
            libkern::memset(&rec, 0, sizeof rec);
            token->ipt_data = nullptr;
            ipf_token_mark_complete(token);
        }
    }
    int error = copyout(&rec, ipf_uaddr(it->igi_data), sizeof rec);
    if (error != 0) softc->last_error = 20002;
    if (prev != nullptr) ipf_frag_deref(softf, &prev, lock);
    return error;
}

}  // namespace

// ---- Module life cycle.

int ipf_frag_main_load(void) {
    libkern::memset(&ipfr_block, 0, sizeof ipfr_block);
    ipf_mutex_init(&ipfr_block.fr_lock);
    ipfr_block.fr_flags = FR_BLOCK | FR_QUICK;
    ipfr_block.fr_ref = 1;
    return 0;
}

int ipf_frag_main_unload(void) {
    mutex_destroy(&ipfr_block.fr_lock);
    return 0;
}

void* ipf_frag_soft_create(ipf_main_soft* softc) {
    auto* softf = static_cast<ipf_frag_soft*>(frag_zalloc(sizeof(ipf_frag_soft)));
    if (softf == nullptr) return nullptr;
    rw_init(&softf->ipfr_ipidfrag);
    rw_init(&softf->ipfr_natfrag);
    softf->ipfr_tune = ipf_tune_array_copy(softf, sizeof ipf_frag_tuneables, ipf_frag_tuneables);
    if (softf->ipfr_tune == nullptr || ipf_tune_array_link(softc, softf->ipfr_tune) == -1) {
        ipf_frag_soft_destroy(softc, softf);
        return nullptr;
    }
    softf->frag_size = IPF_FRAG_SIZE;
    softf->frag_ttl = IPF_FRAG_TTL;
    softf->ipfr_lock = 1;
    frag_list(softf->ipfr_list, softf->ipfr_tail).init();
    frag_list(softf->ipfr_natlist, softf->ipfr_nattail).init();
    frag_list(softf->ipfr_ipidlist, softf->ipfr_ipidtail).init();
    return softf;
}

int ipf_frag_soft_init(ipf_main_soft*, void* arg) {
    auto* softf = static_cast<ipf_frag_soft*>(arg);
    // The tables keep the size they were made with: "frag_size" may change
    // while the filter is stopped, and hashing must stay inside them.
    softf->ipfr_tabsize = static_cast<uint32_t>(softf->frag_size);
    if ((softf->ipfr_heads = table_alloc(softf->ipfr_tabsize)) == nullptr) return -1;
    if ((softf->ipfr_nattab = table_alloc(softf->ipfr_tabsize)) == nullptr) return -2;
    if ((softf->ipfr_ipidtab = table_alloc(softf->ipfr_tabsize)) == nullptr) return -3;
    softf->ipfr_lock = 0;
    softf->ipfr_inited = 1;
    return 0;
}

int ipf_frag_soft_fini(ipf_main_soft* softc, void* arg) {
    auto* softf = static_cast<ipf_frag_soft*>(arg);
    softf->ipfr_lock = 1;
    if (softf->ipfr_inited) {
        ipf_frag_clear(softc);
        softf->ipfr_inited = 0;
    }
    table_free(softf->ipfr_heads, softf->ipfr_tabsize);
    table_free(softf->ipfr_nattab, softf->ipfr_tabsize);
    table_free(softf->ipfr_ipidtab, softf->ipfr_tabsize);
    return 0;
}

void ipf_frag_soft_destroy(ipf_main_soft* softc, void* arg) {
    auto* softf = static_cast<ipf_frag_soft*>(arg);
    if (softf->ipfr_tune != nullptr) {
        (void)ipf_tune_array_unlink(softc, softf->ipfr_tune);
        kmem_free(softf->ipfr_tune, sizeof ipf_frag_tuneables);
        softf->ipfr_tune = nullptr;
    }
    rw_destroy(&softf->ipfr_ipidfrag);
    rw_destroy(&softf->ipfr_natfrag);
    frag_free(softf, sizeof *softf);
}

void ipf_frag_setlock(void* arg, int tmp) { static_cast<ipf_frag_soft*>(arg)->ipfr_lock = tmp; }

void* ipf_frag_stats(void* arg) {
    auto* softf = static_cast<ipf_frag_soft*>(arg);
    softf->ipfr_stats.ifs_table = softf->ipfr_heads;
    softf->ipfr_stats.ifs_nattab = softf->ipfr_nattab;
    return &softf->ipfr_stats;
}

// ---- Packet time.

int ipf_frag_new(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t pass) {
    ipf_frag_soft* softf = frag_soft(softc);
    if (softf->ipfr_lock != 0) return -1;
    ipf_frag_entry* fra = frag_prepare(softc, softf, fin, pass);
    if (fra == nullptr) return -1;
    rw_guard g(&softc->frag_lock, RW_WRITER);
    if (!frag_insert(softc, softf, fin, softf->ipfr_heads, fra)) return -1;
    fra->ipfr_data = nullptr;
    frag_list(softf->ipfr_list, softf->ipfr_tail).insert_tail(fra);
    return 0;
}

int ipf_frag_natnew(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t pass, ipf_nat_session* nat) {
    ipf_frag_soft* softf = frag_soft(softc);
    if (softf->ipfr_lock != 0) return softf->ipfr_lock;
    ipf_frag_entry* fra = frag_prepare(softc, softf, fin, pass);
    if (fra == nullptr) return -1;
    rw_guard g(&softf->ipfr_natfrag, RW_WRITER);
    if (!frag_insert(softc, softf, fin, softf->ipfr_nattab, fra)) return -1;
    fra->ipfr_data = nat;
    nat->nat_data = fra;
    frag_list(softf->ipfr_natlist, softf->ipfr_nattail).insert_tail(fra);
    return 0;
}

int ipf_frag_ipidnew(ipf_pktinfo* fin, uint32_t ipid) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_frag_soft* softf = frag_soft(softc);
    if (softf->ipfr_lock != 0) return softf->ipfr_lock;
    ipf_frag_entry* fra = frag_prepare(softc, softf, fin, 0);
    if (fra == nullptr) return -1;
    rw_guard g(&softf->ipfr_ipidfrag, RW_WRITER);
    if (!frag_insert(softc, softf, fin, softf->ipfr_ipidtab, fra)) return -1;
    fra->ipfr_ipid = ipid;
    frag_list(softf->ipfr_ipidlist, softf->ipfr_ipidtail).insert_tail(fra);
    return 0;
}

ipf_rule* ipf_frag_known(ipf_pktinfo* fin, uint32_t* passp) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_frag_soft* softf = frag_soft(softc);
    if (softf->ipfr_lock != 0 || softf->ipfr_list == nullptr || !frag_lookable(softf, fin)) return nullptr;
    rw_guard g(&softc->frag_lock, RW_WRITER);
    ipf_frag_entry* fra = frag_find(softf, fin, softf->ipfr_heads);
    if (fra == nullptr) return nullptr;
    ipf_rule* fr = fra->ipfr_rule;
    fin->pi_fr = fr;
    if (fr == nullptr) return nullptr;
    if (fin->pi_flx & PI_BAD) {
        fr = &ipfr_block;
        fin->pi_fr = fr;
        fin->pi_reason = FRB_BADFRAG;
        *passp = fr->fr_flags;
        return fr;
    }
    uint32_t pass = fr->fr_flags;
    if (pass & FR_KEEPSTATE) {
        pass &= ~FR_KEEPSTATE;
        fin->pi_flx |= PI_STATE;
    }
    if (pass & LOGFIRST) pass &= ~(LOGFIRST | FR_LOG);
    *passp = pass;
    return fr;
}

ipf_nat_session* ipf_frag_natknown(ipf_pktinfo* fin) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_frag_soft* softf = frag_soft(softc);
    if (softf->ipfr_lock != 0 || softf->ipfr_natlist == nullptr || !frag_lookable(softf, fin)) return nullptr;
    rw_guard g(&softf->ipfr_natfrag, RW_WRITER);
    ipf_frag_entry* fra = frag_find(softf, fin, softf->ipfr_nattab);
    if (fra == nullptr) return nullptr;
    auto* nat = static_cast<ipf_nat_session*>(fra->ipfr_data);
    // The entry's last tick: the session forgets it now rather than hold a
    // pointer that expiry is about to free.
    if (nat != nullptr && fra->ipfr_ttl == softc->ticks + 1) {
        nat->nat_data = nullptr;
        fra->ipfr_data = nullptr;
    }
    return nat;
}

uint32_t ipf_frag_ipidknown(ipf_pktinfo* fin) {
    ipf_frag_soft* softf = frag_soft(fin->pi_main_soft);
    if (softf->ipfr_lock != 0 || softf->ipfr_ipidlist == nullptr || !frag_lookable(softf, fin)) return 0xffffffffu;
    rw_guard g(&softf->ipfr_ipidfrag, RW_WRITER);
    ipf_frag_entry* fra = frag_find(softf, fin, softf->ipfr_ipidtab);
    return fra == nullptr ? 0xffffffffu : fra->ipfr_ipid;
}

void ipf_frag_natforget(ipf_main_soft* softc, void* ptr) {
    ipf_frag_soft* softf = frag_soft(softc);
    rw_guard g(&softf->ipfr_natfrag, RW_WRITER);
    for (ipf_frag_entry* fra : frag_list(softf->ipfr_natlist, softf->ipfr_nattail))
        if (fra->ipfr_data == ptr) fra->ipfr_data = nullptr;
}

// ---- Maintenance.

void ipf_frag_expire(ipf_main_soft* softc) {
    ipf_frag_soft* softf = frag_soft(softc);
    if (softf->ipfr_lock != 0) return;
    {
        rw_guard g(&softc->frag_lock, RW_WRITER);
        drain(softc, softf, softf->ipfr_list, softf->ipfr_tail, false, false);
    }
    {
        rw_guard g(&softf->ipfr_ipidfrag, RW_WRITER);
        drain(softc, softf, softf->ipfr_ipidlist, softf->ipfr_ipidtail, false, false);
    }
    if (softf->ipfr_natlist != nullptr) {
        rw_guard n(&softc->nat_table_lock, RW_WRITER);
        rw_guard g(&softf->ipfr_natfrag, RW_WRITER);
        drain(softc, softf, softf->ipfr_natlist, softf->ipfr_nattail, false, true);
    }
}

void ipf_frag_clear(ipf_main_soft* softc) {
    ipf_frag_soft* softf = frag_soft(softc);
    {
        rw_guard g(&softc->frag_lock, RW_WRITER);
        drain(softc, softf, softf->ipfr_list, softf->ipfr_tail, true, false);
    }
    {
        rw_guard n(&softc->nat_table_lock, RW_WRITER);
        rw_guard g(&softf->ipfr_natfrag, RW_WRITER);
        drain(softc, softf, softf->ipfr_natlist, softf->ipfr_nattail, true, true);
    }
    {
        rw_guard g(&softf->ipfr_ipidfrag, RW_WRITER);
        drain(softc, softf, softf->ipfr_ipidlist, softf->ipfr_ipidtail, true, false);
    }
}

void ipf_frag_deref(void* arg, ipf_frag_entry** frp, krwlock_t* lock) {
    auto* softf = static_cast<ipf_frag_soft*>(arg);
    ipf_frag_entry* fra = *frp;
    *frp = nullptr;
    rw_guard g(lock, RW_WRITER);
    if (--fra->ipfr_ref <= 0) entry_free(softf, fra);
}

// ---- Iteration.

int ipf_frag_pkt_next(ipf_main_soft* softc, ipf_token* token, void* itp) {
    ipf_frag_soft* softf = frag_soft(softc);
    return frag_next(softc, softf, token, static_cast<struct ipf_genericiter*>(itp), softf->ipfr_list,
                     &softc->frag_lock);
}

int ipf_frag_nat_next(ipf_main_soft* softc, ipf_token* token, void* itp) {
    ipf_frag_soft* softf = frag_soft(softc);
    return frag_next(softc, softf, token, static_cast<struct ipf_genericiter*>(itp), softf->ipfr_natlist,
                     &softf->ipfr_natfrag);
}

void ipf_frag_pkt_deref(ipf_main_soft* softc, void* data) {
    auto* fra = static_cast<ipf_frag_entry*>(data);
    ipf_frag_deref(softc->frag_soft, &fra, &softc->frag_lock);
}

void ipf_frag_nat_deref(ipf_main_soft* softc, void* data) {
    auto* fra = static_cast<ipf_frag_entry*>(data);
    ipf_frag_deref(softc->frag_soft, &fra, &frag_soft(softc)->ipfr_natfrag);
}

void ipf_frag_to_rec(const kauth_cred_t cred, const ipf_frag_entry* fr, ipf_frag_rec* out) {
    libkern::memset(out, 0, sizeof *out);
    out->fr_hnext = ipf_kaddr_out(cred, fr->ipfr_hnext);
    out->fr_hprev = ipf_kaddr_out(cred, fr->ipfr_hprev);
    out->fr_next = ipf_kaddr_out(cred, fr->ipfr_next);
    out->fr_prev = ipf_kaddr_out(cred, fr->ipfr_prev);
    out->fr_data = ipf_kaddr_out(cred, fr->ipfr_data);
    out->fr_rule = ipf_kaddr_out(cred, fr->ipfr_rule);
    out->fr_ttl = fr->ipfr_ttl;
    out->fr_pkts = fr->ipfr_pkts;
    out->fr_bytes = fr->ipfr_bytes;
    out->fr_badorder = fr->ipfr_badorder;
    out->fr_ref = fr->ipfr_ref;
    out->fr_off = fr->ipfr_off;
    out->fr_firstend = fr->ipfr_firstend;
    out->fr_p = fr->ipfr_p;
    out->fr_seen0 = fr->ipfr_seen0;
    out->fr_ifp = ipf_kaddr_out(cred, fr->ipfr_key.fk_ifp);
    libkern::memcpy(out->fr_src, fr->ipfr_key.fk_src.bytes, 16);
    libkern::memcpy(out->fr_dst, fr->ipfr_key.fk_dst.bytes, 16);
    out->fr_optmsk = fr->ipfr_key.fk_optmsk;
    out->fr_secmsk = fr->ipfr_key.fk_secmsk;
    out->fr_auth = fr->ipfr_key.fk_auth;
    out->fr_id = fr->ipfr_key.fk_id;
    out->fr_pass = fr->ipfr_pass;
    out->fr_v = fr->ipfr_v;
}
