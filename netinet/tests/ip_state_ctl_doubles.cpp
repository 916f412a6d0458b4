// A state table of the tests' own for the state device's tests: a global
// list with references, a record of every removal and its reason, and the
// entry's wire conversions for the fields the device reads or writes.
#include "netinet/tests/ip_state_ctl_doubles.h"

#include <string.h>

#include "netinet/ip_fil_rule.h"
#include "netinet/ip_state.h"
#include "sys/kmem.h"
#include "sys/mutex.h"

namespace state_ctl_test {
// The function-local static is built on the first call, and the doubles below record into this one
// object, so counts carry over between tests until reset() assigns a fresh Table.
Table& table()
{
    static Table t;
    return t;
}
}  // namespace state_ctl_test

using state_ctl_test::table;

namespace {

// Expects the last reference to be gone. is_pnext holds the address of the pointer that names this
// entry, either the list head or the previous entry's is_next, so removing the head needs no case
// of its own.
void unlink_free(ipf_main_soft* softc, ipf_state_entry* is)
{
    ipf_state_soft* softs = ipf_state_softc(softc);
    *is->is_pnext = is->is_next;
    if (is->is_next != nullptr) is->is_next->is_pnext = is->is_pnext;
    softs->ipf_state_stats.iss_active--;
    // Gives back the rule reference that ipf_state_insert took. A local copy of the pointer is
    // passed because the call takes its address.
    if (is->is_rule != nullptr) {
        ipf_rule* fr = is->is_rule;
        (void)ipf_derefrule(softc, &fr);
    }
    table().freed++;
    kmem_free(is, sizeof *is);
}

// The pointers written by the wire conversion and the statistics export pass through here, so
// ipf_kaddr_out decides from the credential what a caller sees.
uint32_t slot(const kauth_cred_t cred, const void* p) { return ipf_kaddr_out(cred, p); }

void dest_out(const ipf_dest& d, ipf_dest_wire& w, const kauth_cred_t cred)
{
    w.fd_ptr = slot(cred, d.fd_ptr);
    memcpy(w.fd_ip6, &d.fd_ip6, 16);
    w.fd_type = d.fd_type;
    w.fd_name = d.fd_name;
}

}  // namespace

int ipf_state_insert(ipf_main_soft* softc, ipf_state_entry* is, int)
{
    // Refuses before touching anything: the entry is neither linked nor counted, its rule gains no
    // reference, and the caller still owns it.
    if (table().refuse_insert) return -1;
    ipf_state_soft* softs = ipf_state_softc(softc);
    ipf_mutex_init(&is->is_lock);
    // New entries go to the head, so a walk meets the newest first. After inserting A and then B,
    // the head names B, B's is_next is A, and A's is_pnext is the address of B's is_next.
    is->is_next = softs->ipf_state_list;
    if (is->is_next != nullptr) is->is_next->is_pnext = &is->is_next;
    is->is_pnext = &softs->ipf_state_list;
    softs->ipf_state_list = is;
    is->is_ref = 1;
    if (is->is_rule != nullptr) is->is_rule->fr_ref++;
    softs->ipf_state_stats.iss_active++;
    table().inserted++;
    return 0;
}

// Drops one reference and records the reason even if the entry survives. With is_ref at 2 it
// returns 1 and the entry stays linked and active until ipf_state_deref drops the last reference;
// at 1 it is freed and 0 comes back.
int ipf_state_del(ipf_main_soft* softc, ipf_state_entry* is, int why)
{
    table().removed.push_back(why);
    if (--is->is_ref > 0) return is->is_ref;
    unlink_free(softc, is);
    return 0;
}

void ipf_state_deref(ipf_main_soft* softc, ipf_state_entry** isp)
{
    ipf_state_entry* is = *isp;
    *isp = nullptr;
    if (--is->is_ref == 0) unlink_free(softc, is);
}

int ipf_state_flush(ipf_main_soft* softc, int which, int proto)
{
    table().flushes.push_back({which, proto});
    ipf_state_soft* softs = ipf_state_softc(softc);
    int n = 0;
    for (ipf_state_entry *is = softs->ipf_state_list, *next; is != nullptr; is = next) {
        // Read before the removal, which may free the entry.
        next = is->is_next;
        // proto is compared with the IP version, 4 or 6, and 0 takes both. A nonzero which is
        // recorded but removes nothing.
        if (which == 0 && (proto == 0 || is->is_v == proto)) {
            (void)ipf_state_del(softc, is, ISL_FLUSH);
            n++;
        }
    }
    return n;
}

void ipf_state_to_wire(const ipf_state_entry* is, ipf_state_entry_wire* w, const kauth_cred_t cred)
{
    // Fields not copied below read as zero instead of the buffer's old bytes.
    memset(w, 0, sizeof *w);
    w->is_next = slot(cred, is->is_next);
    for (int i = 0; i < 4; i++) w->is_ifp[i] = slot(cred, is->is_ifp[i]);
    w->is_rule = slot(cred, is->is_rule);
    memcpy(w->is_pkts, is->is_pkts, sizeof w->is_pkts);
    w->is_sti.qe_state[0] = is->is_sti.qe_state[0];
    w->is_sti.qe_state[1] = is->is_sti.qe_state[1];
    w->is_ref = is->is_ref;
    memcpy(w->is_src, &is->is_src, 16);
    memcpy(w->is_dst, &is->is_dst, 16);
    w->is_pass = is->is_pass;
    w->is_p = is->is_p;
    w->is_v = is->is_v;
    memcpy(w->is_ps, &is->is_ps, 56);
    w->is_flags = is->is_flags;
    w->is_rulen = is->is_rulen;
    dest_out(is->is_dif, w->is_dif, cred);
    dest_out(is->is_tifs[0], w->is_tifs[0], cred);
    dest_out(is->is_tifs[1], w->is_tifs[1], cred);
    memcpy(w->is_group, is->is_group, 16);
    memcpy(w->is_ifname, is->is_ifname, sizeof w->is_ifname);
}

// Pointers and the reference count are left at zero, since a record's values for them mean nothing
// here; ipf_state_insert sets the links and the count.
void ipf_state_from_wire(const ipf_state_entry_wire* w, ipf_state_entry* is)
{
    memset(is, 0, sizeof *is);
    memcpy(is->is_pkts, w->is_pkts, sizeof is->is_pkts);
    is->is_sti.qe_state[0] = w->is_sti.qe_state[0];
    is->is_sti.qe_state[1] = w->is_sti.qe_state[1];
    memcpy(&is->is_src, w->is_src, 16);
    memcpy(&is->is_dst, w->is_dst, 16);
    is->is_pass = w->is_pass;
    is->is_p = w->is_p;
    is->is_v = w->is_v;
    memcpy(&is->is_ps, w->is_ps, 56);
    is->is_flags = w->is_flags;
    is->is_rulen = w->is_rulen;
    for (auto [d, s] : {std::pair{&is->is_dif, &w->is_dif}, std::pair{&is->is_tifs[0], &w->is_tifs[0]},
                        std::pair{&is->is_tifs[1], &w->is_tifs[1]}}) {
        memcpy(&d->fd_ip6, s->fd_ip6, 16);
        d->fd_type = s->fd_type;
        d->fd_name = s->fd_name;
    }
    memcpy(is->is_group, w->is_group, 16);
    memcpy(is->is_ifname, w->is_ifname, sizeof is->is_ifname);
    // What a caller must never get from the record.
    table().from_wire_ref = w->is_ref;
}

void ipf_state_stats_export(ipf_main_soft* softc, const kauth_cred_t cred, ipf_state_statistics* out)
{
    ipf_state_soft* softs = ipf_state_softc(softc);
    *out = softs->ipf_state_stats;
    // These follow the whole-structure copy, which would otherwise overwrite them.
    out->iss_list = slot(cred, softs->ipf_state_list);
    out->iss_table = slot(cred, softs->ipf_state_table);
    out->iss_bucketlen = slot(cred, softs->ipf_state_bucketlen);
    out->iss_tcptab = slot(cred, softs->ipf_state_tcptq);
    out->iss_state_max = softs->ipf_state_max;
    out->iss_state_size = softs->ipf_state_size;
    out->iss_ticks = softc->ticks;
}
