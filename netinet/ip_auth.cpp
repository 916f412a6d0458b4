// The authorization queue (netinet/ip_auth.h): packets held for a user
// authorizer, their answers and re-injection, the private rules answers
// leave behind, and the authorization rules scanned for pre-authorize.
//
// A held packet stays exactly as it arrived (network byte order): the
// answer re-injects the same bytes, and the bytes shown to the authorizer
// are the packet's own.
//
// Lock order: the instance's rules_lock, then ipf_authlk, then a rule's
// fr_lock; ipf_authmx is only taken alone.  Nothing is re-injected with
// ipf_authlk held: the packet comes straight back through the filter.
#include "netinet/ip_auth.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// One ring slot: the description as held (its packet pointer is the
// slot's packet; the caller's packet pointer is never kept).
struct ipf_auth_slot {
    int fra_age;
    int fra_index;      // slot number while held; IPF_AUTH_FREE, IPF_AUTH_ANSWERED
    uint32_t fra_pass;  // the asking rule's flags, then the answer
    uint32_t fra_flx;   // IPF_AUTH_SAVEDFLAGS of the description
    uint32_t fra_seq;   // ipf_auth_gen when held: tells a reused slot apart
    bool fra_rref;      // the slot holds a reference on fra_info.pi_fr
    ipf_pktinfo fra_info;
};

// An authorization rule added by user space: the entry owns a copy of
// the rule, its names and its data, in one allocation.
struct ipf_auth_rent {
    ipf_auth_rent* fae_next;
    int fae_age;
    int fae_ref;  // the list's, plus one per iteration token standing on it
    ipf_rule fae_fr;
};

namespace {

using rulelist = basic_ilist<link_of<&ipf_rule::fr_next, &ipf_rule::fr_pnext>>;
using rentlist = basic_islist<&ipf_auth_rent::fae_next>;

// Last errors of the refusals this module adds to the specified ones.
constexpr int AUTH_ERR_COPYOUT = 10020;  // packet bytes could not be copied out
constexpr int AUTH_ERR_NOPRIV = 10021;   // 65, 76, 77: write open and authorization needed

ipf_auth_softc* auth_soft(ipf_main_soft* softc) {
    return softc != nullptr ? static_cast<ipf_auth_softc*>(softc->auth_soft) : nullptr;
}

int fail(ipf_main_soft* softc, int lasterr, int error) {
    softc->last_error = lasterr;
    return error;
}

size_t chain_len(const mbuf* m) {
    size_t n = 0;
    for (; m != nullptr; m = m->m_next) n += static_cast<size_t>(m->m_len);
    return n;
}

void rule_ref(ipf_rule* fr) {
    if (fr == nullptr) return;
    mutex_enter(&fr->fr_lock);
    fr->fr_ref++;
    mutex_exit(&fr->fr_lock);
}

// Drops a slot's reference from the packet path, where the caller may
// still use the rule: a rule whose last reference this is (it has been
// deleted meanwhile) waits on the answered-rules list for the timer.
// ipf_authlk is held for writing.
void rule_release_deferred(ipf_auth_softc* softa, ipf_rule* fr) {
    if (fr == nullptr) return;
    mutex_enter(&fr->fr_lock);
    if (fr->fr_ref > 1 || !(fr->fr_flags & FR_COPIED)) {
        if (fr->fr_ref > 0) fr->fr_ref--;
        mutex_exit(&fr->fr_lock);
        return;
    }
    mutex_exit(&fr->fr_lock);
    rulelist(softa->ipf_auth_rules).insert_head(fr);
}

// Moves the start past free slots; an empty ring starts again at 0.
void advance_start(ipf_auth_softc* softa) {
    while (softa->ipf_auth_start != softa->ipf_auth_end &&
           softa->ipf_auth[softa->ipf_auth_start].fra_index == IPF_AUTH_FREE)
        softa->ipf_auth_start = (softa->ipf_auth_start + 1) % softa->ipf_auth_size;
    if (softa->ipf_auth_start == softa->ipf_auth_end) {
        softa->ipf_auth_start = 0;
        softa->ipf_auth_end = 0;
        softa->ipf_auth_next = 0;
    }
}

// Empties a slot; returns the rule reference it held (for the caller to
// drop) and leaves its packet to the caller.  ipf_authlk held for writing.
ipf_rule* slot_clear(ipf_auth_slot& s) {
    ipf_rule* fr = s.fra_rref ? s.fra_info.pi_fr : nullptr;
    s.fra_rref = false;
    s.fra_index = IPF_AUTH_FREE;
    s.fra_pass = 0;
    s.fra_info.pi_fr = nullptr;
    s.fra_info.pi_m = nullptr;
    return fr;
}

// The packet an answer was given for: the fields the stack does not
// change on the way back, the identification included.  Pointers, the
// rule fields and the flags the filter itself sets are left out.
bool same_packet(const ipf_pktinfo& held, const ipf_pktinfo& fin) {
    constexpr uint32_t setbyfilter = IPF_AUTH_SAVEDFLAGS | PI_COALESCE;
    return held.pi_id == fin.pi_id && held.pi_out == fin.pi_out && held.pi_v == fin.pi_v &&
           held.pi_tos == fin.pi_tos && held.pi_ttl == fin.pi_ttl && held.pi_p == fin.pi_p &&
           held.pi_optmsk == fin.pi_optmsk && memcmp(&held.pi_src, &fin.pi_src, sizeof(held.pi_src)) == 0 &&
           memcmp(&held.pi_dst, &fin.pi_dst, sizeof(held.pi_dst)) == 0 && held.pi_secmsk == fin.pi_secmsk &&
           held.pi_auth == fin.pi_auth && (held.pi_flx & ~setbyfilter) == (fin.pi_flx & ~setbyfilter) &&
           held.pi_data[0] == fin.pi_data[0] && held.pi_data[1] == fin.pi_data[1] &&
           held.pi_tcpf == fin.pi_tcpf && held.pi_dlen == fin.pi_dlen && held.pi_plen == fin.pi_plen &&
           held.pi_hlen == fin.pi_hlen && held.pi_crc == fin.pi_crc && held.pi_family == fin.pi_family &&
           held.pi_off == fin.pi_off;
}

// An answer's verdict as the packet path may apply it: the kernel's own
// bit and the rule-function bit are not the authorizer's to give (a
// private rule has no function).
uint32_t answer_verdict(uint32_t pass) {
    pass &= ~(FR_COPIED | FR_CALLNOW);
    const uint32_t action = pass & FR_CMDMASK;
    if (pass == 0 || action == FR_AUTH || action == FR_CALL) return 0;
    return pass;
}

// Where a copied rule's data starts after its names and their NUL (8-byte
// aligned: the data are records of words).
size_t data_at(size_t namelen) { return (namelen + 1 + 7) & ~size_t{7}; }

// A private rule for an answered packet: a copy of `base` (or of an empty
// rule) with no group, one reference, `ifp` as its only interface, no
// function and `pass` as its flags.  Its names and data are its own.
ipf_rule* private_rule(const ipf_rule* base, void* ifp, uint32_t pass) {
    const size_t namelen = base != nullptr && base->fr_namelen > 0 ? static_cast<size_t>(base->fr_namelen) : 0;
    const size_t dsize =
        base != nullptr && base->fr_data != nullptr && base->fr_dsize > 0 ? static_cast<size_t>(base->fr_dsize) : 0;
    auto* fr = static_cast<ipf_rule*>(kern_malloc(sizeof(ipf_rule) + data_at(namelen) + dsize, M_NONBLOCK | M_ZEROFILL));
    if (fr == nullptr) return nullptr;
    if (base != nullptr) {
        memcpy(static_cast<void*>(fr), base, sizeof(ipf_rule));
        auto* extra = reinterpret_cast<char*>(fr + 1);
        fr->fr_names = extra;  // names, then a NUL that bounds every name
        if (namelen != 0) memcpy(extra, base->fr_names, namelen);
        fr->fr_data = dsize != 0 ? extra + data_at(namelen) : nullptr;
        if (dsize != 0) memcpy(extra + data_at(namelen), base->fr_data, dsize);
        fr->fr_dsize = static_cast<int32_t>(dsize);
    } else {
        fr->fr_names = reinterpret_cast<char*>(fr + 1);
        fr->fr_group = -1;
        fr->fr_grhead = -1;
        fr->fr_icmphead = -1;
        for (int32_t& n : fr->fr_ifnames) n = -1;
    }
    rulelist::init_entry(fr);
    fr->fr_grp = nullptr;
    fr->fr_grphead = nullptr;
    fr->fr_icmpgrp = nullptr;
    fr->fr_dnext = nullptr;
    fr->fr_pdnext = nullptr;
    fr->fr_ifas[0] = ifp;
    fr->fr_ifas[1] = fr->fr_ifas[2] = fr->fr_ifas[3] = nullptr;
    fr->fr_ptr = nullptr;
    fr->fr_func = nullptr;
    fr->fr_ref = 1;
    fr->fr_statecnt = 0;
    fr->fr_die = 0;
    fr->fr_hits = 0;
    fr->fr_bytes = 0;
    fr->fr_curpps = 0;
    memset(&fr->fr_srctrack, 0, sizeof(fr->fr_srctrack));
    fr->fr_flags = pass & ~FR_COPIED;  // the module frees it, never ipf_derefrule
    ipf_mutex_init(&fr->fr_lock);
    return fr;
}

void free_private_rule(ipf_main_soft* softc, ipf_rule* fr) {
    if (fr->fr_flags & FR_COPIED) {
        // A deleted user rule whose last reference a slot held.
        ipf_derefrule(softc, &fr);
        return;
    }
    mutex_destroy(&fr->fr_lock);
    kern_free(fr);
}

// Rules of the authorization list are the module's own copies: slots do
// not count references on them; an entry going away is forgotten by the
// slots instead.  ipf_authlk held.
bool owned_rule(const ipf_auth_softc* softa, const ipf_rule* fr) {
    for (const ipf_auth_rent* e = softa->ipf_auth_entries; e != nullptr; e = e->fae_next)
        if (&e->fae_fr == fr) return true;
    return false;
}

void slots_forget(ipf_auth_softc* softa, const ipf_rule* fr) {
    if (softa->ipf_auth == nullptr) return;
    for (int i = 0; i < softa->ipf_auth_size; i++)
        if (softa->ipf_auth[i].fra_info.pi_fr == fr) {
            softa->ipf_auth[i].fra_info.pi_fr = nullptr;
            softa->ipf_auth[i].fra_rref = false;
        }
}

void free_rent(ipf_auth_rent* e) {
    mutex_destroy(&e->fae_fr.fr_lock);
    kern_free(e);
}

// An entry goes with its last reference, unless other modules (states made
// from its rule) still hold its rule: it is then left to them, never freed
// under them.
void rent_deref_locked(ipf_auth_rent* e, ipf_auth_rent** freeme) {
    if (--e->fae_ref <= 0 && e->fae_fr.fr_ref <= 1) {
        e->fae_next = *freeme;
        *freeme = e;
    }
}

void free_rents(ipf_auth_rent* e) {
    while (e != nullptr) {
        ipf_auth_rent* n = e->fae_next;
        free_rent(e);
        e = n;
    }
}

bool may_decide(int mode, void* ctx) {
    if (!(mode & IPF_FWRITE)) return false;
    return ipf_priv_check(static_cast<struct lwp*>(ctx)) == 0;
}

void export_entry(const ipf_auth_slot& s, ipf_auth_entry& out) {
    ipf_pktinfo_rec rec;
    ipf_pktinfo_export(kauth_cred_get(), &s.fra_info, &rec);
    out.fra_age = s.fra_age;
    out.fra_index = s.fra_index;
    out.fra_pass = s.fra_pass;
    memcpy(out.fra_info, &rec, sizeof(out.fra_info));
    out.fra_flx = s.fra_flx;
}

// ---- commands

int auth_flush(ipf_main_soft* softc, ipf_auth_softc* softa) {
    if (softa->ipf_auth_lock) return -1;
    ipf_rule* rules[IPF_AUTH_SIZE];
    int nrules = 0;
    int n = 0;
    rw_enter(&softa->ipf_authlk, RW_WRITER);
    for (int i = 0; i < softa->ipf_auth_size; i++) {
        ipf_auth_slot& s = softa->ipf_auth[i];
        if (s.fra_index == IPF_AUTH_FREE) continue;
        if (mbuf* m = softa->ipf_auth_pkts[i]) {
            softa->ipf_auth_pkts[i] = nullptr;
            m_freem(m);
        }
        if (ipf_rule* fr = slot_clear(s); fr != nullptr && nrules < IPF_AUTH_SIZE) rules[nrules++] = fr;
        n++;
    }
    softa->ipf_auth_stats.fas_expire += static_cast<uint32_t>(n);
    softa->ipf_auth_start = softa->ipf_auth_end = softa->ipf_auth_next = 0;
    softa->ipf_auth_waiting = 0;
    softa->ipf_auth_replies = 0;
    rw_exit(&softa->ipf_authlk);
    for (int i = 0; i < nrules; i++) ipf_derefrule(softc, &rules[i]);
    return n;
}

// Command 76: the next held packet's entry and, when asked, its bytes.
int auth_wait(ipf_main_soft* softc, ipf_auth_softc* softa, void* data) {
    for (;;) {
        ipf_obj obj;
        ipf_auth_entry au;
        int error = ipf_inobj(softc, data, &obj, &au, IPFOBJ_AUTHENTRY);
        if (error != 0) return error;

        // Room for the bytes wanted, made before any lock is taken.
        size_t want = au.fra_buf != 0 ? au.fra_len : 0;
        if (want > 65535) want = 65535;
        uint8_t* buf = want != 0 ? static_cast<uint8_t*>(kern_malloc(want, 0)) : nullptr;
        if (want != 0 && buf == nullptr) return fail(softc, AUTH_ERR_COPYOUT, ENOMEM);

        mutex_enter(&softa->ipf_authmx);
        const uint32_t gen = softa->ipf_auth_gen;
        mutex_exit(&softa->ipf_authmx);

        bool found = false;
        size_t nbytes = 0;
        ipf_auth_entry out = au;
        rw_enter(&softa->ipf_authlk, RW_READER);
        if (softa->ipf_auth_waiting > 0) {
            for (int k = 0, i = softa->ipf_auth_next; k < softa->ipf_auth_size;
                 k++, i = (i + 1) % softa->ipf_auth_size) {
                mbuf* m = softa->ipf_auth_pkts[i];
                if (m == nullptr) continue;
                export_entry(softa->ipf_auth[i], out);
                if (buf != nullptr) {
                    nbytes = chain_len(m);
                    if (nbytes > want) nbytes = want;
                    m_copydata(m, 0, static_cast<int>(nbytes), buf);
                }
                softa->ipf_auth_next = (i + 1) % softa->ipf_auth_size;
                found = true;
                break;
            }
        }
        rw_exit(&softa->ipf_authlk);

        if (found) {
            error = ipf_outobj(softc, data, &out, IPFOBJ_AUTHENTRY);
            if (error == 0 && nbytes != 0 && copyout(buf, ipf_uaddr(au.fra_buf), nbytes) != 0)
                error = fail(softc, AUTH_ERR_COPYOUT, EFAULT);
            kern_free(buf);
            return error;
        }
        kern_free(buf);

        mutex_enter(&softa->ipf_authmx);
        if (gen == softa->ipf_auth_gen)
            error = mtsleep(&softa->ipf_auth_next, PCATCH, "ipf_auth_next", 0, &softa->ipf_authmx);
        mutex_exit(&softa->ipf_authmx);
        if (error != 0) return error;
    }
}

// Command 77: an answer for a held packet, which is re-injected.
int auth_reply(ipf_main_soft* softc, ipf_auth_softc* softa, void* data) {
    ipf_obj obj;
    ipf_auth_entry au;
    int error = ipf_inobj(softc, data, &obj, &au, IPFOBJ_AUTHENTRY);
    if (error != 0) return error;
    uint32_t ident;
    memcpy(&ident, au.fra_info + IPF_AUTH_INFO_IDENT, sizeof(ident));

    rw_enter(&softa->ipf_authlk, RW_WRITER);
    const int i = au.fra_index;
    if (i < 0 || i >= softa->ipf_auth_size || softa->ipf_auth[i].fra_index == IPF_AUTH_FREE) {
        rw_exit(&softa->ipf_authlk);
        return fail(softc, 10015, ESRCH);
    }
    ipf_auth_slot& s = softa->ipf_auth[i];
    if (s.fra_info.pi_id != ident) {
        rw_exit(&softa->ipf_authlk);
        return fail(softc, 10019, ESRCH);
    }
    if (s.fra_index == IPF_AUTH_ANSWERED) {
        // Already answered: its packet is on its way.
        rw_exit(&softa->ipf_authlk);
        softc->last_error = 10018;
        return 0;
    }
    s.fra_index = IPF_AUTH_ANSWERED;
    s.fra_pass = au.fra_pass;
    mbuf* m = softa->ipf_auth_pkts[i];
    softa->ipf_auth_pkts[i] = nullptr;
    softa->ipf_auth_replies++;
    const uint32_t seq = s.fra_seq;
    ipf_pktinfo fin = s.fra_info;
    rw_exit(&softa->ipf_authlk);

    if (m == nullptr) {
        softc->last_error = 10018;
        return 0;
    }
    fin.pi_m = m;
    fin.pi_mp = nullptr;
    fin.pi_fr = nullptr;
    error = ipf_inject(&fin, m);
    if (error == 0) {
        if (fin.pi_out)
            softa->ipf_auth_stats.fas_sendok++;
        else
            softa->ipf_auth_stats.fas_queok++;
        return 0;
    }

    ipf_rule* fr = nullptr;
    rw_enter(&softa->ipf_authlk, RW_WRITER);
    if (fin.pi_out) {
        softa->ipf_auth_stats.fas_sendfail++;
        softc->last_error = 10016;
    } else {
        softa->ipf_auth_stats.fas_quefail++;
        softc->last_error = 10017;
    }
    // The slot is freed again unless the packet was claimed meanwhile and
    // the slot reused.
    if (s.fra_index == IPF_AUTH_ANSWERED && s.fra_seq == seq) {
        fr = slot_clear(s);
        softa->ipf_auth_waiting--;
        softa->ipf_auth_replies--;
        advance_start(softa);
    }
    rw_exit(&softa->ipf_authlk);
    if (fr != nullptr) ipf_derefrule(softc, &fr);
    return error;
}

int auth_stats(ipf_main_soft* softc, ipf_auth_softc* softa, void* data) {
    ipf_authstat st = softa->ipf_auth_stats;
    st.fas_faelist = ipf_kaddr_out(kauth_cred_get(), softa->ipf_auth_entries);
    return ipf_outobj(softc, data, &st, IPFOBJ_AUTHSTAT);
}

// Command 92: the next authorization rule for the caller's token.
int auth_iter(ipf_main_soft* softc, ipf_auth_softc* softa, void* data, int uid, void* ctx) {
    ipf_obj obj;
    struct ipf_genericiter it;
    int error = ipf_inobj(softc, data, &obj, &it, IPFOBJ_GENITER);
    if (error != 0) return error;
    if (it.igi_data == 0) return fail(softc, 10011, EFAULT);
    if (it.igi_type != IPFTOKEN_AUTHRULE) return fail(softc, 10012, EINVAL);
    ipf_token* token = ipf_token_find(softc, IPFTOKEN_AUTHRULE, uid, ctx);
    if (token == nullptr) return fail(softc, 10001, ESRCH);

    uint8_t rec[sizeof(ipf_auth_entry)];
    memset(rec, 0, sizeof(rec));
    ipf_auth_rent* prev = static_cast<ipf_auth_rent*>(token->ipt_data);
    // For writing: the reference taken below is the entry's count.
    rw_enter(&softa->ipf_authlk, RW_WRITER);
    // The token's entry is only compared with live entries.
    ipf_auth_rent* next = softa->ipf_auth_entries;
    if (prev != nullptr) {
        ipf_auth_rent* e = softa->ipf_auth_entries;
        while (e != nullptr && e != prev) e = e->fae_next;
        next = e != nullptr ? e->fae_next : nullptr;
    }
    if (next != nullptr) next->fae_ref++;
    const bool last = next == nullptr || next->fae_next == nullptr;
    rw_exit(&softa->ipf_authlk);
    if (next != nullptr) {
        // The wire form carries the names after its base: room for all of it.
        size_t size = sizeof(ipf_rule_wire);
        if (next->fae_fr.fr_size > 0 && static_cast<size_t>(next->fae_fr.fr_size) > size)
            size = static_cast<size_t>(next->fae_fr.fr_size);
        size += static_cast<size_t>(next->fae_fr.fr_namelen > 0 ? next->fae_fr.fr_namelen : 0);
        auto* w = static_cast<ipf_rule_wire*>(kern_malloc(size, M_ZEROFILL));
        if (w != nullptr) {
            ipf_rule_to_wire(&next->fae_fr, w, kauth_cred_get());
            memcpy(rec, w, sizeof(rec));
            kern_free(w);
        }
    }

    token->ipt_data = next;
    if (prev != nullptr) ipf_auth_deref(softc, reinterpret_cast<void**>(&prev));
    if (last) ipf_token_mark_complete(token);
    error = copyout(rec, ipf_uaddr(it.igi_data), sizeof(rec));
    if (error != 0) error = fail(softc, 10011, EFAULT);
    rw_enter(&softc->tokens_lock, RW_WRITER);
    ipf_token_deref(softc, token);
    rw_exit(&softc->tokens_lock);
    return error;
}

}  // namespace

int ipf_auth_new(mbuf* m, ipf_pktinfo* fin) {
    ipf_auth_softc* softa = auth_soft(fin->pi_main_soft);
    if (softa == nullptr || softa->ipf_auth == nullptr) return 0;

    rw_enter(&softa->ipf_authlk, RW_WRITER);
    if (softa->ipf_auth_lock) {
        rw_exit(&softa->ipf_authlk);
        return 0;
    }
    const int i = softa->ipf_auth_end;
    const int nend = (i + 1) % softa->ipf_auth_size;
    if (nend == softa->ipf_auth_start || softa->ipf_auth[i].fra_index != IPF_AUTH_FREE) {
        softa->ipf_auth_stats.fas_nospace++;
        rw_exit(&softa->ipf_authlk);
        return 0;
    }
    softa->ipf_auth_stats.fas_added++;
    softa->ipf_auth_end = nend;
    softa->ipf_auth_waiting++;

    ipf_auth_slot& s = softa->ipf_auth[i];
    ipf_rule* fr = fin->pi_fr;
    s.fra_index = i;
    s.fra_pass = fr != nullptr ? fr->fr_flags : 0;
    s.fra_age = softa->ipf_auth_defaultage;
    s.fra_info = *fin;
    s.fra_flx = fin->pi_flx & IPF_AUTH_SAVEDFLAGS;
    s.fra_info.pi_flx &= ~IPF_AUTH_SAVEDFLAGS;
    s.fra_info.pi_m = m;
    s.fra_info.pi_mp = nullptr;
    s.fra_rref = fr != nullptr && !owned_rule(softa, fr);
    if (s.fra_rref) rule_ref(fr);
    softa->ipf_auth_pkts[i] = m;

    mutex_enter(&softa->ipf_authmx);
    s.fra_seq = ++softa->ipf_auth_gen;
    wakeup(&softa->ipf_auth_next);
    mutex_exit(&softa->ipf_authmx);
    rw_exit(&softa->ipf_authlk);
    return 1;
}

ipf_rule* ipf_auth_check(ipf_pktinfo* fin, uint32_t* passp) {
    ipf_auth_softc* softa = auth_soft(fin->pi_main_soft);
    if (softa == nullptr || softa->ipf_auth == nullptr || softa->ipf_auth_lock || softa->ipf_auth_waiting <= 0)
        return nullptr;

    // The claim frees its slot, so it takes the lock for writing.
    rw_enter(&softa->ipf_authlk, RW_WRITER);
    for (int i = softa->ipf_auth_start; i != softa->ipf_auth_end; i = (i + 1) % softa->ipf_auth_size) {
        ipf_auth_slot& s = softa->ipf_auth[i];
        if (s.fra_index != IPF_AUTH_ANSWERED || !same_packet(s.fra_info, *fin)) continue;

        uint32_t pass = answer_verdict(s.fra_pass);
        ipf_rule* base = s.fra_info.pi_fr;
        ipf_rule* fr = base;
        if (pass == 0) {
            pass = FR_BLOCK;
            fin->pi_reason = FRB_AUTHFEEDBACK;
        } else if ((pass & FR_KEEPSTATE) || ((pass & FR_KEEPFRAG) && (fin->pi_flx & PI_FRAG)) || base == nullptr) {
            if (ipf_rule* pr = private_rule(base, fin->pi_ifp, pass)) {
                rulelist(softa->ipf_auth_rules).insert_head(pr);
                fr = pr;
            }
        }
        if (fr == nullptr) {
            // No rule to apply (and none could be made): blocked.
            pass = FR_BLOCK;
            fin->pi_reason = FRB_AUTHFEEDBACK;
        }
        fin->pi_fr = fr;
        fin->pi_flx |= s.fra_flx;
        softa->ipf_auth_stats.fas_hits++;
        rule_release_deferred(softa, slot_clear(s));
        softa->ipf_auth_waiting--;
        softa->ipf_auth_replies--;
        advance_start(softa);
        rw_exit(&softa->ipf_authlk);
        *passp = pass;
        return fr;
    }
    softa->ipf_auth_stats.fas_miss++;
    rw_exit(&softa->ipf_authlk);
    return nullptr;
}

uint32_t ipf_auth_pre_scanlist(ipf_main_soft* softc, ipf_pktinfo* fin, uint32_t pass) {
    ipf_auth_softc* softa = auth_soft(softc);
    if (softa == nullptr || softa->ipf_auth_ip == nullptr) return pass;
    fin->pi_fr = softa->ipf_auth_ip;
    return ipf_scanlist(fin, softc->default_pass);
}

int ipf_auth_precmd(ipf_main_soft* softc, unsigned long cmd, ipf_rule* fr, ipf_rule** frptr) {
    ipf_auth_softc* softa = auth_soft(softc);
    if (cmd != SIOCAUTHADD && cmd != SIOCAUTHDEL) return fail(softc, 10006, EIO);

    if (cmd == SIOCAUTHDEL) {
        if (fr == nullptr) return fail(softc, 10007, EINVAL);
        ipf_auth_rent* freeme = nullptr;
        rw_enter(&softa->ipf_authlk, RW_WRITER);
        ipf_auth_rent* e = rentlist(softa->ipf_auth_entries).remove_if([fr](ipf_auth_rent* x) {
            return &x->fae_fr == fr;
        });
        if (e != nullptr) {
            rulelist::remove(&e->fae_fr);
            slots_forget(softa, &e->fae_fr);
            rent_deref_locked(e, &freeme);
        }
        rw_exit(&softa->ipf_authlk);
        if (e == nullptr) return fail(softc, 10008, ESRCH);
        free_rents(freeme);
        return 0;
    }

    if (fr == nullptr || frptr == nullptr) return fail(softc, 10010, EINVAL);
    // The caller keeps `fr`: the entry holds its own copy of the rule, its
    // names and its data (the caller holds rules_lock: no sleeping).
    const size_t namelen = fr->fr_namelen > 0 ? static_cast<size_t>(fr->fr_namelen) : 0;
    const size_t dsize = fr->fr_data != nullptr && fr->fr_dsize > 0 ? static_cast<size_t>(fr->fr_dsize) : 0;
    auto* e = static_cast<ipf_auth_rent*>(
        kern_malloc(sizeof(ipf_auth_rent) + data_at(namelen) + dsize, M_NONBLOCK | M_ZEROFILL));
    if (e == nullptr) return fail(softc, 10009, ENOMEM);
    ipf_rule* nf = &e->fae_fr;
    memcpy(static_cast<void*>(nf), fr, sizeof(ipf_rule));
    auto* extra = reinterpret_cast<char*>(e + 1);
    nf->fr_names = extra;
    if (namelen != 0) memcpy(extra, fr->fr_names, namelen);
    nf->fr_data = dsize != 0 ? extra + data_at(namelen) : nullptr;
    if (dsize != 0) memcpy(extra + data_at(namelen), fr->fr_data, dsize);
    nf->fr_dsize = static_cast<int32_t>(dsize);
    rulelist::init_entry(nf);
    nf->fr_grp = nf->fr_grphead = nf->fr_icmpgrp = nullptr;
    nf->fr_dnext = nullptr;
    nf->fr_pdnext = nullptr;
    nf->fr_hits = 0;
    nf->fr_bytes = 0;
    nf->fr_curpps = 0;
    memset(&nf->fr_lastpkt, 0, sizeof(nf->fr_lastpkt));
    nf->fr_statecnt = 0;
    nf->fr_ref = 1;
    nf->fr_flags &= ~FR_COPIED;  // the entry frees it, never ipf_derefrule
    memset(&nf->fr_srctrack, 0, sizeof(nf->fr_srctrack));
    ipf_mutex_init(&nf->fr_lock);
    e->fae_age = softa->ipf_auth_defaultage;
    e->fae_ref = 1;

    rw_enter(&softa->ipf_authlk, RW_WRITER);
    rulelist::link_at(frptr, nf);
    rentlist(softa->ipf_auth_entries).insert_head(e);
    rw_exit(&softa->ipf_authlk);
    return 0;
}

ipf_rule** ipf_auth_rulehead(ipf_main_soft* softc) {
    ipf_auth_softc* softa = auth_soft(softc);
    return softa != nullptr ? &softa->ipf_auth_ip : nullptr;
}

int ipf_auth_waiting(ipf_main_soft* softc) {
    ipf_auth_softc* softa = auth_soft(softc);
    return softa != nullptr && softa->ipf_auth_waiting - softa->ipf_auth_replies > 0;
}

int ipf_auth_setlock(ipf_main_soft* softc, int tmp) {
    ipf_auth_softc* softa = auth_soft(softc);
    if (softa != nullptr) softa->ipf_auth_lock = tmp;
    return 0;
}

void ipf_auth_deref(ipf_main_soft* softc, void** entryp) {
    ipf_auth_softc* softa = auth_soft(softc);
    auto* e = static_cast<ipf_auth_rent*>(*entryp);
    *entryp = nullptr;
    if (softa == nullptr || e == nullptr) return;
    ipf_auth_rent* freeme = nullptr;
    rw_enter(&softa->ipf_authlk, RW_WRITER);
    rent_deref_locked(e, &freeme);
    rw_exit(&softa->ipf_authlk);
    free_rents(freeme);
}

namespace {

// Moves the answered private rules that nothing else holds onto done.
// Both locks held for writing.
void take_unheld_answers(ipf_auth_softc* softa, ipf_rule*& done) {
    rulelist answered(softa->ipf_auth_rules);
    rulelist donelist(done);
    for (ipf_rule* fr : answered.safe()) {
        if (fr->fr_ref != 1) continue;
        rulelist::remove(fr);
        donelist.insert_head(fr);
    }
}

// What an expiry or flush took off its lists, let go of once the locks
// are dropped: the slots' rule references, the entries and the rules.
void release_purged(ipf_main_soft* softc, ipf_rule** slotrules, int nslotrules, ipf_auth_rent* freeme, ipf_rule* done) {
    for (int i = 0; i < nslotrules; i++) ipf_derefrule(softc, &slotrules[i]);
    free_rents(freeme);
    rulelist donelist(done);
    while (ipf_rule* fr = donelist.remove_head()) free_private_rule(softc, fr);
}

}  // namespace

void ipf_auth_expire(ipf_main_soft* softc) {
    ipf_auth_softc* softa = auth_soft(softc);
    if (softa == nullptr || softa->ipf_auth == nullptr || softa->ipf_auth_lock) return;

    ipf_rule* slotrules[IPF_AUTH_SIZE];
    int nslotrules = 0;
    ipf_auth_rent* freeme = nullptr;
    ipf_rule* done = nullptr;  // private rules to free, off every list

    rw_enter(&softc->rules_lock, RW_WRITER);
    rw_enter(&softa->ipf_authlk, RW_WRITER);
    for (int i = 0; i < softa->ipf_auth_size; i++) {
        ipf_auth_slot& s = softa->ipf_auth[i];
        if (s.fra_age <= 0 || --s.fra_age != 0 || s.fra_index == IPF_AUTH_FREE) continue;
        if (mbuf* m = softa->ipf_auth_pkts[i]) {
            softa->ipf_auth_pkts[i] = nullptr;
            m_freem(m);
        }
        if (s.fra_index == IPF_AUTH_ANSWERED) softa->ipf_auth_replies--;
        if (ipf_rule* fr = slot_clear(s); fr != nullptr && nslotrules < IPF_AUTH_SIZE) slotrules[nslotrules++] = fr;
        softa->ipf_auth_waiting--;
        softa->ipf_auth_stats.fas_expire++;
    }
    advance_start(softa);

    rentlist entries(softa->ipf_auth_entries);
    for (ipf_auth_rent* e : entries.safe()) {
        if (--e->fae_age > 0) continue;
        entries.remove(e);
        rulelist::remove(&e->fae_fr);
        slots_forget(softa, &e->fae_fr);
        rent_deref_locked(e, &freeme);
        softa->ipf_auth_stats.fas_expire++;
    }

    take_unheld_answers(softa, done);
    rw_exit(&softa->ipf_authlk);
    rw_exit(&softc->rules_lock);
    release_purged(softc, slotrules, nslotrules, freeme, done);
}

int ipf_auth_ioctl(ipf_main_soft* softc, void* data, unsigned long cmd, int mode, int uid, void* ctx) {
    ipf_auth_softc* softa = auth_soft(softc);
    if (softa == nullptr || softa->ipf_auth == nullptr) return fail(softc, 10005, EINVAL);
    switch (cmd) {
        case SIOCAUTHLOCK:
            if (!(mode & IPF_FWRITE)) return fail(softc, 10003, EPERM);
            return ipf_lock(data, &softa->ipf_auth_lock);
        case SIOCAUTHADD:
        case SIOCAUTHDEL:
            if (!(mode & IPF_FWRITE)) return fail(softc, 10002, EPERM);
            return frrequest(softc, IPL_LOGAUTH, cmd, data, static_cast<int>(softc->active), 1);
        case SIOCAUTHFLUSH:
            if (!may_decide(mode, ctx)) return fail(softc, AUTH_ERR_NOPRIV, EPERM);
            *static_cast<int*>(data) = auth_flush(softc, softa);
            return 0;
        case SIOCAUTHW:
            if (!may_decide(mode, ctx)) return fail(softc, AUTH_ERR_NOPRIV, EPERM);
            return auth_wait(softc, softa, data);
        case SIOCAUTHR:
            if (!may_decide(mode, ctx)) return fail(softc, AUTH_ERR_NOPRIV, EPERM);
            return auth_reply(softc, softa, data);
        case SIOCATHST:
            return auth_stats(softc, softa, data);
        case SIOCAUTHITER:
            return auth_iter(softc, softa, data, uid, ctx);
        default:
            return fail(softc, 10005, EINVAL);
    }
}

int ipf_auth_main_load(void) { return 0; }
int ipf_auth_main_unload(void) { return 0; }

void* ipf_auth_soft_create(ipf_main_soft*) {
    auto* softa = static_cast<ipf_auth_softc*>(kern_malloc(sizeof(ipf_auth_softc), M_NONBLOCK | M_ZEROFILL));
    if (softa == nullptr) return nullptr;
    softa->ipf_auth_size = IPF_AUTH_SIZE;
    softa->ipf_auth_defaultage = IPF_AUTH_DEFAULT_AGE;
    rw_init(&softa->ipf_authlk);
    ipf_mutex_init(&softa->ipf_authmx);
    return softa;
}

int ipf_auth_soft_init(ipf_main_soft*, void* arg) {
    auto* softa = static_cast<ipf_auth_softc*>(arg);
    const size_t n = static_cast<size_t>(softa->ipf_auth_size);
    softa->ipf_auth = static_cast<ipf_auth_slot*>(kern_malloc(n * sizeof(ipf_auth_slot), M_NONBLOCK | M_ZEROFILL));
    if (softa->ipf_auth == nullptr) return -1;
    for (size_t i = 0; i < n; i++) softa->ipf_auth[i].fra_index = IPF_AUTH_FREE;
    softa->ipf_auth_pkts = static_cast<mbuf**>(kern_malloc(n * sizeof(mbuf*), M_NONBLOCK | M_ZEROFILL));
    if (softa->ipf_auth_pkts == nullptr) {
        kern_free(softa->ipf_auth);
        softa->ipf_auth = nullptr;
        return -2;
    }
    softa->ipf_auth_start = softa->ipf_auth_end = softa->ipf_auth_next = 0;
    softa->ipf_auth_waiting = softa->ipf_auth_replies = 0;
    return 0;
}

int ipf_auth_soft_fini(ipf_main_soft* softc, void* arg) {
    auto* softa = static_cast<ipf_auth_softc*>(arg);
    ipf_rule* slotrules[IPF_AUTH_SIZE];
    int nslotrules = 0;
    ipf_auth_rent* freeme = nullptr;
    ipf_rule* done = nullptr;

    rw_enter(&softc->rules_lock, RW_WRITER);
    rw_enter(&softa->ipf_authlk, RW_WRITER);
    if (softa->ipf_auth != nullptr) {
        for (int i = 0; i < softa->ipf_auth_size; i++) {
            if (mbuf* m = softa->ipf_auth_pkts[i]) m_freem(m);
            if (softa->ipf_auth[i].fra_index != IPF_AUTH_FREE)
                if (ipf_rule* fr = slot_clear(softa->ipf_auth[i]); fr != nullptr && nslotrules < IPF_AUTH_SIZE)
                    slotrules[nslotrules++] = fr;
        }
        kern_free(softa->ipf_auth_pkts);
        kern_free(softa->ipf_auth);
        softa->ipf_auth_pkts = nullptr;
        softa->ipf_auth = nullptr;
    }
    softa->ipf_auth_start = softa->ipf_auth_end = softa->ipf_auth_next = 0;
    softa->ipf_auth_waiting = softa->ipf_auth_replies = 0;

    rentlist entries(softa->ipf_auth_entries);
    while (ipf_auth_rent* e = entries.remove_head()) {
        rulelist::remove(&e->fae_fr);
        rent_deref_locked(e, &freeme);
    }
    softa->ipf_auth_ip = nullptr;

    take_unheld_answers(softa, done);
    rw_exit(&softa->ipf_authlk);
    rw_exit(&softc->rules_lock);
    release_purged(softc, slotrules, nslotrules, freeme, done);
    return 0;
}

void ipf_auth_soft_destroy(ipf_main_soft*, void* arg) {
    auto* softa = static_cast<ipf_auth_softc*>(arg);
    if (softa == nullptr) return;
    rw_destroy(&softa->ipf_authlk);
    mutex_destroy(&softa->ipf_authmx);
    kern_free(softa);
}
