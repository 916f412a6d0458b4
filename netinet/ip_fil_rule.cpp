// Rule storage: rule records and their wire form, groups, references,
// deletion and flushing, the built-in rule functions and command 86,
// interface resynchronisation, and the source-tracking trees.
//
// Rule lists and groups change only under rules_lock held for writing;
// a rule's reference count and counters under its own fr_lock.

#include "netinet/ip_fil_rule.h"

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_state.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/rwlock.h"
#include "sys/socket.h"

using rule_list = ilist<&ipf_rule::fr_next, &ipf_rule::fr_pnext>;
using expiry_list = ilist<&ipf_rule::fr_dnext, &ipf_rule::fr_pdnext>;
using group_list = islist<&ipf_group::fg_next>;

// ---- rule records

ipf_rule* ipf_rule_alloc(int32_t namelen) {
    // The length is bounded before it enters the size calculation below, so that sum cannot
    // overflow.
    if (namelen < 0 || namelen > IPF_RULE_MAXNAMES)
        return nullptr;
    // Rule and names share one block, so a single free releases both. Zero filling supplies the
    // final NUL, and the allocation may fail because it must not sleep.
    auto* fr = static_cast<ipf_rule*>(kern_malloc(sizeof(ipf_rule) + static_cast<size_t>(namelen) + 1,
                                                  M_NONBLOCK | M_ZEROFILL));
    if (fr == nullptr)
        return nullptr;
    fr->fr_namelen = namelen;
    fr->fr_names = reinterpret_cast<char*>(fr + 1);  // one NUL beyond the area bounds every name
    // Name fields are offsets into the names area, where 0 is a valid position, so "no name" has
    // to be -1 rather than the zero left by the allocation.
    fr->fr_group = fr->fr_grhead = fr->fr_icmphead = -1;
    for (int i = 0; i < 4; i++)
        fr->fr_ifnames[i] = -1;
    fr->fr_tifs[0].fd_name = fr->fr_tifs[1].fd_name = fr->fr_dif.fd_name = -1;
    return fr;
}

// fr_data is a separate allocation owned by the rule. References, lookup tables and the lock are
// not dealt with here; ipf_derefrule gives those up first.
void ipf_rule_free(ipf_rule* fr) {
    if (fr == nullptr)
        return;
    kern_free(fr->fr_data);
    kern_free(fr);
}

// This is the bounds check for offsets that came in over the wire. With fr_namelen 8, offset 7
// yields at most one character, while 8 and -1 yield null.
const char* ipf_rule_name(const ipf_rule* fr, int32_t off) {
    if (fr == nullptr || off < 0 || off >= fr->fr_namelen || fr->fr_names == nullptr)
        return nullptr;
    return fr->fr_names + off;  // fr_names[fr_namelen] is a NUL
}

// ---- wire conversions

namespace {

// Squeezes a kernel pointer into a 32-bit slot. Null and the -1 marker keep their meaning as 0 and
// all ones; any other pointer goes through ipf_kaddr_out with the reader's credentials.
uint32_t kslot(const kauth_cred_t cred, const void* p) {
    if (p == nullptr)
        return 0;
    if (p == reinterpret_cast<const void*>(-1))
        return 0xffffffffu;
    return ipf_kaddr_out(cred, p);
}

void dest_to_wire(const ipf_dest* d, ipf_dest_wire* w, const kauth_cred_t cred) {
    w->fd_ptr = kslot(cred, d->fd_ptr);
    w->fd_word = d->fd_word;
    memcpy(w->fd_ip6, d->fd_ip6.i6, sizeof(w->fd_ip6));
    w->fd_type = d->fd_type;
    w->fd_name = d->fd_name;
    w->fd_local = d->fd_local;
}

void dest_from_wire(const ipf_dest_wire* w, ipf_dest* d) {
    // The pointer and fd_local are never accepted from outside; ipf_resolvedest works them out
    // from the name and address.
    d->fd_ptr = nullptr;
    d->fd_word = w->fd_word;
    memcpy(d->fd_ip6.i6, w->fd_ip6, sizeof(w->fd_ip6));
    d->fd_type = w->fd_type;
    d->fd_name = w->fd_name;
    d->fd_local = 0;
}

}  // namespace

// The buffer must hold IPF_RULE_WIRE_BASE plus fr_namelen bytes, as the names follow the fixed
// part. Clearing the record first keeps old memory contents out of padding and unset fields.
void ipf_rule_to_wire(const ipf_rule* fr, ipf_rule_wire* out, const kauth_cred_t cred) {
    memset(out, 0, sizeof(*out));
    out->fr_next = kslot(cred, fr->fr_next);
    out->fr_grp = kslot(cred, fr->fr_grp);
    out->fr_grphead = kslot(cred, fr->fr_grphead);
    out->fr_icmpgrp = kslot(cred, fr->fr_icmpgrp);
    out->fr_isc = kslot(cred, fr->fr_isc);
    for (int i = 0; i < 4; i++)
        out->fr_ifas[i] = kslot(cred, fr->fr_ifas[i]);
    out->fr_ptr = kslot(cred, fr->fr_ptr);
    out->fr_comment = fr->fr_comment;
    out->fr_size = fr->fr_size;
    out->fr_ref = fr->fr_ref;
    out->fr_statecnt = fr->fr_statecnt;
    out->fr_die = fr->fr_die;
    out->fr_cksum = fr->fr_cksum;
    memcpy(out->fr_hits, &fr->fr_hits, 8);
    memcpy(out->fr_bytes, &fr->fr_bytes, 8);
    // The time parts are widened to 64 bits first, so the record has one layout whatever the width
    // of the timeval fields. Each then fills two 32-bit words, hence indexes 0 and 2.
    int64_t sec = fr->fr_lastpkt.tv_sec;
    int64_t usec = fr->fr_lastpkt.tv_usec;
    memcpy(&out->fr_lastpkt[0], &sec, 8);
    memcpy(&out->fr_lastpkt[2], &usec, 8);
    out->fr_curpps = fr->fr_curpps;
    out->fr_data = kslot(cred, fr->fr_data);
    out->fr_func = ipf_func_cookie(fr->fr_func);
    out->fr_dsize = fr->fr_dsize;
    out->fr_pps = fr->fr_pps;
    out->fr_type = fr->fr_type;
    out->fr_flags = fr->fr_flags;
    out->fr_logtag = fr->fr_logtag;
    out->fr_collect = fr->fr_collect;
    out->fr_arg = fr->fr_arg;
    out->fr_loglevel = fr->fr_loglevel;
    out->fr_family = fr->fr_family;
    out->fr_icode = fr->fr_icode;
    out->fr_group = fr->fr_group;
    out->fr_grhead = fr->fr_grhead;
    for (int i = 0; i < 4; i++)
        out->fr_ifnames[i] = fr->fr_ifnames[i];
    memcpy(out->fr_nattag, fr->fr_nattag, sizeof(out->fr_nattag));
    dest_to_wire(&fr->fr_tifs[0], &out->fr_tifs[0], cred);
    dest_to_wire(&fr->fr_tifs[1], &out->fr_tifs[1], cred);
    dest_to_wire(&fr->fr_dif, &out->fr_dif, cred);
    out->fr_srctrack.ht_max_nodes = fr->fr_srctrack.ht_max_nodes;
    out->fr_srctrack.ht_max_per_node = fr->fr_srctrack.ht_max_per_node;
    out->fr_srctrack.ht_netmask = fr->fr_srctrack.ht_netmask;
    out->fr_srctrack.ht_cur_nodes = fr->fr_srctrack.ht_cur_nodes;
    out->fr_statemax = fr->fr_statemax;
    out->fr_icmphead = fr->fr_icmphead;
    out->fr_age[0] = fr->fr_age[0];
    out->fr_age[1] = fr->fr_age[1];
    out->fr_namelen = fr->fr_namelen;
    if (fr->fr_namelen > 0)
        memcpy(reinterpret_cast<char*>(out) + IPF_RULE_WIRE_BASE, fr->fr_names, static_cast<size_t>(fr->fr_namelen));
}

void ipf_rule_from_wire(const ipf_rule_wire* in, size_t bytes, ipf_rule* fr) {
    // The names length is the one the rule was allocated with, not the one in the record, so the
    // copy below cannot outgrow the block.
    int32_t namelen = fr->fr_namelen;
    char* names = fr->fr_names;
    // Links, group pointers, interfaces, references and counters are the
    // kernel's own; only the description of the rule comes in.
    kmutex_t lock = fr->fr_lock;
    // This clears fr_data as well, so attach the rule's data only after this call or the old block
    // is lost. The lock is saved and put back around it.
    memset(fr, 0, sizeof(*fr));
    fr->fr_lock = lock;
    fr->fr_namelen = namelen;
    fr->fr_names = names;
    fr->fr_comment = in->fr_comment;
    fr->fr_size = in->fr_size;
    fr->fr_die = in->fr_die;
    fr->fr_cksum = in->fr_cksum;
    memcpy(&fr->fr_hits, in->fr_hits, 8);  // insert position for the insert commands
    // An unknown handle turns into IPF_FUNC_BAD rather than null, so it stays distinguishable from
    // "no function".
    fr->fr_func = ipf_func_from_cookie(in->fr_func);
    fr->fr_dsize = in->fr_dsize;
    fr->fr_pps = in->fr_pps;
    fr->fr_type = in->fr_type;
    fr->fr_flags = in->fr_flags;
    fr->fr_logtag = in->fr_logtag;
    fr->fr_collect = in->fr_collect;
    fr->fr_arg = in->fr_arg;
    fr->fr_loglevel = in->fr_loglevel;
    fr->fr_family = in->fr_family;
    fr->fr_icode = in->fr_icode;
    // Name offsets are taken over unchecked; ipf_rule_name tests them when a name is looked up.
    fr->fr_group = in->fr_group;
    fr->fr_grhead = in->fr_grhead;
    for (int i = 0; i < 4; i++)
        fr->fr_ifnames[i] = in->fr_ifnames[i];
    memcpy(fr->fr_nattag, in->fr_nattag, sizeof(fr->fr_nattag));
    dest_from_wire(&in->fr_tifs[0], &fr->fr_tifs[0]);
    dest_from_wire(&in->fr_tifs[1], &fr->fr_tifs[1]);
    dest_from_wire(&in->fr_dif, &fr->fr_dif);
    fr->fr_srctrack.ht_max_nodes = in->fr_srctrack.ht_max_nodes;
    fr->fr_srctrack.ht_max_per_node = in->fr_srctrack.ht_max_per_node;
    fr->fr_srctrack.ht_netmask = in->fr_srctrack.ht_netmask;
    fr->fr_statemax = in->fr_statemax;
    fr->fr_icmphead = in->fr_icmphead;
    fr->fr_age[0] = in->fr_age[0];
    fr->fr_age[1] = in->fr_age[1];
    if (names != nullptr && namelen > 0) {
        // A record shorter than the fixed part counts as having no names, which avoids an unsigned
        // wrap in the subtraction.
        size_t have = bytes > IPF_RULE_WIRE_BASE ? bytes - IPF_RULE_WIRE_BASE : 0;
        size_t n = static_cast<size_t>(namelen) < have ? static_cast<size_t>(namelen) : have;
        memcpy(names, reinterpret_cast<const char*>(in) + IPF_RULE_WIRE_BASE, n);
        // Clears whatever the record did not supply plus the closing NUL. With 16 bytes of names
        // and 10 received, 7 bytes are zeroed, at offsets 10 to 16.
        memset(names + n, 0, static_cast<size_t>(namelen) - n + 1);
    }
}

// Offsets 72-87 and 88-103 hold lookup pointers for lookup addresses and
// plain masks otherwise; everything else is plain words.
void ipf_match_to_wire(const ipf_match* m, ipf_match_wire* out, const kauth_cred_t cred) {
    // The whole match is copied first, so for lookup addresses the raw kernel pointers must then
    // be overwritten by slots.
    memcpy(out->b, m, sizeof(out->b));
    auto slots = [&](const ipf_matchmask& mm, int32_t atype, size_t off) {
        if (atype != FRI_LOOKUP)
            return;
        uint32_t w[4] = {kslot(cred, mm.lookup.table),
                         kslot(cred, reinterpret_cast<const void*>(mm.lookup.func)), 0, 0};
        // All 16 bytes are replaced, including the two words that carry no pointer, so nothing of
        // the kernel's union is left in the output.
        memcpy(out->b + off, w, sizeof(w));
    };
    slots(m->frm_src, m->fri_satype, offsetof(ipf_match, frm_src));
    slots(m->frm_dst, m->fri_datype, offsetof(ipf_match, frm_dst));
}

void ipf_match_from_wire(const ipf_match_wire* in, ipf_match* m) {
    // Pointers in an incoming lookup address are discarded at once. A null table is also what
    // makes sync_rule look the table up by number.
    memcpy(m, in->b, sizeof(in->b));
    if (m->fri_satype == FRI_LOOKUP)
        memset(&m->frm_src, 0, sizeof(m->frm_src));
    if (m->fri_datype == FRI_LOOKUP)
        memset(&m->frm_dst, 0, sizeof(m->frm_dst));
}

// ---- built-in rule functions

const ipf_funcdef ipf_availfuncs[] = {
    {"srcgrpmap", ipf_srcgrpmap, ipf_grpmapinit, ipf_grpmapfini},
    {"dstgrpmap", ipf_dstgrpmap, ipf_grpmapinit, ipf_grpmapfini},
    {"", nullptr, nullptr, nullptr},
};
// Counts the rows before the terminator and must grow with the table. Handles are row numbers, so
// reordering rows changes the meaning of handles already given out.
constexpr uint32_t IPF_NFUNCS = 2;

// A rule's function crosses as a handle (row + 1), never as an address.
uint32_t ipf_func_cookie(ipfunc_t fn) {
    if (fn == nullptr)
        return 0;
    if (fn == IPF_FUNC_NONE)
        return 0xffffffffu;
    // ipf_srcgrpmap crosses as 1 and ipf_dstgrpmap as 2.
    for (uint32_t i = 0; i < IPF_NFUNCS; i++)
        if (ipf_availfuncs[i].ipfu_addr == fn)
            return i + 1;
    // Being larger than IPF_NFUNCS, this value comes back from ipf_func_from_cookie as
    // IPF_FUNC_BAD, so such a rule cannot be sent back in as it was read.
    return 0xfffffffeu;  // a kernel function of a built-in rule: no handle
}

ipfunc_t ipf_func_from_cookie(uint32_t cookie) {
    if (cookie == 0)
        return nullptr;
    if (cookie == 0xffffffffu)
        return IPF_FUNC_NONE;
    // Zero was handled above, so the subtraction cannot run below the first row.
    if (cookie <= IPF_NFUNCS)
        return ipf_availfuncs[cookie - 1].ipfu_addr;
    return IPF_FUNC_BAD;
}

const ipf_funcdef* ipf_findfunc(ipfunc_t fn) {
    if (fn == nullptr || fn == IPF_FUNC_NONE)
        return nullptr;
    for (uint32_t i = 0; i < IPF_NFUNCS; i++)
        if (ipf_availfuncs[i].ipfu_addr == fn)
            return &ipf_availfuncs[i];
    return nullptr;
}

// Translates in whichever direction is missing: a name with address 0 gets its handle, a handle
// with an empty name gets its name. "dstgrpmap" with 0 returns 2. Both given, both missing or no
// match ends in ESRCH.
int ipf_resolvefunc(ipf_main_soft* softc, void* data) {
    auto* rec = static_cast<ipf_funcresolve_wire*>(data);
    // The name comes from the caller and may lack a terminator, so one is forced before any string
    // use.
    rec->ipfu_name[sizeof(rec->ipfu_name) - 1] = '\0';
    if (rec->ipfu_addr == 0) {
        if (rec->ipfu_name[0] != '\0') {
            for (uint32_t i = 0; i < IPF_NFUNCS; i++) {
                if (strncmp(rec->ipfu_name, ipf_availfuncs[i].ipfu_name, sizeof(rec->ipfu_name)) == 0) {
                    rec->ipfu_addr = i + 1;
                    rec->ipfu_ptr = 0;
                    return 0;
                }
            }
        }
    } else if (rec->ipfu_name[0] == '\0' && rec->ipfu_addr <= IPF_NFUNCS) {
        strlcpy(rec->ipfu_name, ipf_availfuncs[rec->ipfu_addr - 1].ipfu_name, sizeof(rec->ipfu_name));
        rec->ipfu_ptr = 0;
        return 0;
    }
    softc->last_error = 37;
    return ESRCH;
}

// Group maps: the rule's argument names (in decimal) a hash table of unit 0
// whose entries name groups.
int ipf_grpmapinit(ipf_main_soft* softc, ipf_rule* fr) {
    char name[FR_GROUPLEN];
    kern::snprintf(name, sizeof(name), "%u", static_cast<unsigned>(fr->fr_arg));
    void* table = ipf_lookup_res_name(softc, IPL_LOGIPF, IPLT_HASH, name, nullptr);
    if (table == nullptr) {
        softc->last_error = 38;
        return ESRCH;
    }
    // The table's direction bits must equal the rule's exactly. On a mismatch the reference just
    // obtained is given back before failing.
    if ((ipf_htable_flags(table) & FR_INOUT) != (fr->fr_flags & FR_INOUT)) {
        ipf_lookup_deref(softc, IPLT_HASH, table);
        softc->last_error = 39;
        return ESRCH;
    }
    fr->fr_ptr = table;
    return 0;
}

void ipf_grpmapfini(ipf_main_soft* softc, ipf_rule* fr) {
    if (fr->fr_ptr != nullptr && fr->fr_ptr != reinterpret_cast<void*>(-1))
        ipf_lookup_deref(softc, IPLT_HASH, fr->fr_ptr);
    // Cleared so that a second call does not release the table twice.
    fr->fr_ptr = nullptr;
}

namespace {
// pi_fr serves as both input and result: it first names the mapping rule, then the start of the
// group found for the address, and after ipf_scanlist whatever rule the scan left there. Without a
// table or group, both it and *passp stay unchanged.
ipf_rule* grpmap(ipf_pktinfo* fin, uint32_t* passp, ipf_addr* addr) {
    ipf_rule* fr = fin->pi_fr;
    if (fr == nullptr || fr->fr_ptr == nullptr)
        return nullptr;
    ipf_group* fg = ipf_iphmfindgroup(fin->pi_main_soft, fr->fr_ptr, addr);
    if (fg == nullptr)
        return nullptr;
    fin->pi_fr = fg->fg_start;
    *passp = ipf_scanlist(fin, *passp);
    return fin->pi_fr;
}
}  // namespace

ipf_rule* ipf_srcgrpmap(ipf_pktinfo* fin, uint32_t* passp) { return grpmap(fin, passp, &fin->pi_src); }
ipf_rule* ipf_dstgrpmap(ipf_pktinfo* fin, uint32_t* passp) { return grpmap(fin, passp, &fin->pi_dst); }

// ---- groups

ipf_group* ipf_findgroup(ipf_main_soft* softc, const char* group, int unit, int set, ipf_group*** fgpp) {
    if (unit < 0 || unit >= IPL_LOGSIZE || set < 0 || set > 1) {
        if (fgpp != nullptr)
            *fgpp = nullptr;
        return nullptr;
    }
    ipf_group** fgp = &softc->groups[unit][set];
    ipf_group* fg;
    while ((fg = *fgp) != nullptr) {
        if (strncmp(group, fg->fg_name, FR_GROUPLEN) == 0)
            break;
        fgp = &fg->fg_next;
    }
    if (fgpp != nullptr)
        *fgpp = fgp;
    return fg;
}

ipf_group* ipf_group_add(ipf_main_soft* softc, const char* group, ipf_rule* head, uint32_t flags, int unit,
                         int set) {
    // An empty name is refused for IPL_LOGIPF only; other units may have an unnamed group.
    if (group == nullptr || (group[0] == '\0' && unit == IPL_LOGIPF))
        return nullptr;
    uint32_t gflags = flags & FR_INOUT;
    ipf_group** fgp;
    ipf_group* fg = ipf_findgroup(softc, group, unit, set, &fgp);
    if (fgp == nullptr)
        return nullptr;
    if (fg != nullptr) {
        // An existing head is never replaced; a later rule becomes head only while the place is
        // vacant.
        if (fg->fg_head == nullptr && head != nullptr)
            fg->fg_head = head;
        // A group without a direction takes on the first one it is given. After that a differing
        // direction is refused, while a request with none is accepted.
        if (fg->fg_flags == 0)
            fg->fg_flags = gflags;
        else if (gflags != 0 && gflags != fg->fg_flags)
            return nullptr;
        fg->fg_ref++;
        return fg;
    }
    fg = static_cast<ipf_group*>(kern_malloc(sizeof(ipf_group), M_NONBLOCK | M_ZEROFILL));
    if (fg == nullptr)
        return nullptr;
    for (size_t i = 0; i < FR_GROUPLEN && group[i] != '\0'; i++)
        fg->fg_name[i] = group[i];
    fg->fg_head = head;
    fg->fg_start = nullptr;
    // Remembers the list the group is on, so ipf_group_del can unlink it without being told unit
    // and set.
    fg->fg_set = &softc->groups[unit][set];
    fg->fg_flags = gflags;
    fg->fg_ref = 1;
    *fgp = fg;  // the end of the list: fg_next is zero
    return fg;
}

void ipf_group_del(ipf_main_soft*, ipf_group* group, ipf_rule* fr) {
    if (group == nullptr)
        return;
    group->fg_ref--;
    if (group->fg_head == fr)
        group->fg_head = nullptr;
    // The group goes only when it has neither references nor rules, so one that still holds rules
    // outlives its last reference.
    if (group->fg_ref <= 0 && group->fg_start == nullptr) {
        group_list l(*group->fg_set);
        l.remove(group);
        kern_free(group);
    }
}

// Counts from zero in the active set: n = 2 gives the third rule, and a number past the end gives
// null.
ipf_rule* ipf_getrulen(ipf_main_soft* softc, int unit, const char* group, uint32_t n) {
    ipf_group* fg = ipf_findgroup(softc, group, unit, static_cast<int>(softc->active), nullptr);
    if (fg == nullptr)
        return nullptr;
    ipf_rule* fr = fg->fg_start;
    for (; fr != nullptr && n != 0; n--)
        fr = fr->fr_next;
    return fr;
}

ipf_rule* ipf_nextrule(ipf_main_soft* softc, int active, int unit, ipf_rule* fr, int out) {
    if (unit < 0 || unit >= IPL_LOGSIZE || active < 0 || active > 1)
        return nullptr;
    uint32_t dir = out ? FR_OUTQUE : FR_INQUE;
    // The search steps by group: it resumes at the group after the one holding fr, not at the rule
    // after fr. A null fr, or one without a group, starts from the first group.
    ipf_group* fg = (fr != nullptr && fr->fr_grp != nullptr) ? fr->fr_grp->fg_next : softc->groups[unit][active];
    for (; fg != nullptr; fg = fg->fg_next)
        for (ipf_rule* r = fg->fg_start; r != nullptr; r = r->fr_next)
            if (r->fr_flags & dir)
                return r;
    return nullptr;
}

// ---- references and deletion

int ipf_derefrule(ipf_main_soft* softc, ipf_rule** frp) {
    ipf_rule* fr = *frp;
    *frp = nullptr;
    mutex_enter(&fr->fr_lock);
    int ref = --fr->fr_ref;
    mutex_exit(&fr->fr_lock);
    if (ref > 0)
        return -1;
    // The lock can be destroyed only after it is released and the count is known to be zero.
    mutex_destroy(&fr->fr_lock);
    // The function's own cleanup runs while the rule is still whole, since it reads fr_ptr to
    // release its table.
    if (const ipf_funcdef* fd = ipf_findfunc(fr->fr_func); fd != nullptr && fd->ipfu_fini != nullptr)
        fd->ipfu_fini(softc, fr);
    ipf_dest* dests[] = {&fr->fr_tifs[0], &fr->fr_tifs[1], &fr->fr_dif};
    // Only destination lists are released; for other types fd_ptr is an interface found by name,
    // and no release is made for it.
    for (ipf_dest* fdp : dests)
        if (fdp->fd_type == FRD_DSTLIST && ipf_dest_real(fdp->fd_ptr)) {
            ipf_lookup_deref(softc, IPLT_DSTLIST, fdp->fd_ptr);
            fdp->fd_ptr = nullptr;
        }
    // The built-in bit is masked out so that built-in match rules release their lookup tables too.
    if ((fr->fr_type & ~FR_T_BUILTIN) == FR_T_IPF && fr->fr_data != nullptr) {
        auto* m = static_cast<ipf_match*>(fr->fr_data);
        if (m->fri_satype == FRI_LOOKUP && m->frm_src.lookup.table != nullptr) {
            ipf_lookup_deref(softc, m->fri_src.lookup.type, m->frm_src.lookup.table);
            m->frm_src.lookup.table = nullptr;
        }
        if (m->fri_datype == FRI_LOOKUP && m->frm_dst.lookup.table != nullptr) {
            ipf_lookup_deref(softc, m->fri_dst.lookup.type, m->frm_dst.lookup.table);
            m->frm_dst.lookup.table = nullptr;
        }
    }
    ipf_group* g = fr->fr_grp;
    ipf_group* gh = fr->fr_grphead;
    ipf_group* gi = fr->fr_icmpgrp;
    // The links are cleared before the groups are released, because ipf_group_del may free a
    // group. Each of the three held its own reference, so each is returned even if two name the
    // same group.
    fr->fr_grp = fr->fr_grphead = fr->fr_icmpgrp = nullptr;
    ipf_group_del(softc, g, fr);
    ipf_group_del(softc, gh, fr);
    ipf_group_del(softc, gi, fr);
    // Only rules marked FR_COPIED are freed here; for the rest the result 1 tells the caller that
    // the structure still exists.
    if (!(fr->fr_flags & FR_COPIED))
        return 1;
    ipf_rule_free(fr);
    return 0;
}

// Keeps skip counts right when a rule enters or leaves the list. rp must be on the list during the
// call, as its position is counted here; addremove is -1 for a removal.
void ipf_fixskip(ipf_rule** listp, ipf_rule* rp, int addremove) {
    int rn = 0;
    for (ipf_rule* fp = *listp; fp != nullptr && fp != rp; fp = fp->fr_next)
        rn++;
    int n = 0;
    // Only skips that reach rp's position change. A skip of 3 at position 1 reaches a rule at
    // position 4, since 1 + 3 >= 4, and becomes 2 when that rule goes; a skip of 2 stays.
    for (ipf_rule* fp = *listp; fp != nullptr && fp != rp; fp = fp->fr_next, n++)
        if ((fp->fr_flags & FR_CMDMASK) == FR_SKIP && n + static_cast<int>(fp->fr_arg) >= rn)
            fp->fr_arg = static_cast<uint32_t>(static_cast<int>(fp->fr_arg) + addremove);
}

namespace {

bool list_holds(ipf_rule* head, const ipf_rule* fr) {
    for (ipf_rule* r = head; r != nullptr; r = r->fr_next)
        if (r == fr)
            return true;
    return false;
}

// The head of the list `fr` is on, or null.
ipf_rule** rule_listhead(ipf_main_soft* softc, ipf_rule* fr) {
    // fr_grp alone is not proof of membership, so the group's list is searched, and then the rule
    // and accounting lists of both directions and both sets.
    if (fr->fr_grp != nullptr && list_holds(fr->fr_grp->fg_start, fr))
        return &fr->fr_grp->fg_start;
    for (int d = 0; d < 2; d++)
        for (int s = 0; s < 2; s++) {
            if (list_holds(softc->rules[d][s], fr))
                return &softc->rules[d][s];
            if (list_holds(softc->acct[d][s], fr))
                return &softc->acct[d][s];
        }
    return nullptr;
}

void unlink_expiry(ipf_rule* fr) {
    // A rule need not be on the expiry list, so its links are tested before removal.
    if (expiry_list::linked(fr))
        expiry_list::remove(fr);
}

}  // namespace

void ipf_rule_delete(ipf_main_soft* softc, ipf_rule* fr) {
    unlink_expiry(fr);
    if (rule_list::linked(fr)) {
        // Skip counts are adjusted before the unlink, because ipf_fixskip has to find the rule's
        // position in the list.
        if (ipf_rule** head = rule_listhead(softc, fr); head != nullptr)
            ipf_fixskip(head, fr, -1);
        rule_list::remove(fr);
    }
    // Drops the list's reference. Only the local pointer is cleared, so the caller must treat its
    // own as possibly freed.
    ipf_derefrule(softc, &fr);
}

// Adds the number freed to *nfreedp as well as returning it; use one or the other, or rules are
// counted twice.
int ipf_flushlist(ipf_main_soft* softc, int* nfreedp, ipf_rule** listp) {
    int freed = 0;
    ipf_rule** pp = listp;
    while (ipf_rule* fp = *pp) {
        if ((fp->fr_type & FR_T_BUILTIN) || !(fp->fr_flags & FR_COPIED)) {
            pp = &fp->fr_next;  // kept: stepped over
            continue;
        }
        // Taking the rule off its list before descending into its groups makes the recursion end
        // even when the rule sits in a group it heads itself.
        rule_list::remove(fp);
        unlink_expiry(fp);
        ipf_group* heads[] = {fp->fr_grphead, fp->fr_icmpgrp};
        for (ipf_group* g : heads) {
            if (g == nullptr)
                continue;
            int sub = 0;
            // The group stays valid through this call and the line that blanks its name, because
            // the rule's reference on it is only returned by ipf_derefrule further down.
            ipf_flushlist(softc, &sub, &g->fg_start);
            freed += sub;
            // If other references keep the group alive, lookups by its former name no longer find
            // it.
            g->fg_name[0] = '\0';
        }
        // The tracking nodes are separate allocations reached only through the rule, so they are
        // freed before the rule itself.
        ipf_rb_ht_flush(&fp->fr_srctrack);
        // Rules that someone else still references leave the list but are not counted as freed.
        if (ipf_derefrule(softc, &fp) == 0)
            freed++;
        // A group the rule headed may be this very list (a rule heading its
        // own group): what follows may be gone, so start again.
        pp = listp;
    }
    *nfreedp += freed;
    return freed;
}

namespace {

int flush_unit(ipf_main_soft* softc, int unit, int flags) {
    int set = static_cast<int>(softc->active);
    // Two sets exist, 0 and 1, so this selects the one not in use.
    if (flags & FR_INACTIVE)
        set = 1 - set;
    int freed = 0;
    // The first index of the rule and accounting lists is the direction: 1 for out, 0 for in.
    if (flags & FR_OUTQUE) {
        ipf_flushlist(softc, &freed, &softc->rules[1][set]);
        ipf_flushlist(softc, &freed, &softc->acct[1][set]);
    }
    if (flags & FR_INQUE) {
        ipf_flushlist(softc, &freed, &softc->rules[0][set]);
        ipf_flushlist(softc, &freed, &softc->acct[0][set]);
    }
    uint32_t dir = static_cast<uint32_t>(flags) & FR_INOUT;
    // Freeing a rule can free the groups it heads, the next one on the
    // list among them: after each group that lost rules, walk again from
    // the head.  Every walk but the last removes a rule, so this ends.
    for (bool again = true; again;) {
        again = false;
        for (ipf_group* fg = softc->groups[unit][set]; fg != nullptr; fg = fg->fg_next) {
            // A group is skipped if its direction differs, if it is empty, or if its first rule
            // does not match. The last test mirrors the inner loop's stop condition; without it
            // such a group would be revisited for ever.
            if (!(fg->fg_flags & dir) || fg->fg_start == nullptr || !(fg->fg_start->fr_flags & dir))
                continue;
            fg->fg_ref++;  // held while its rules go, so that the last one cannot free it
            ipf_rule* fr;
            while ((fr = fg->fg_start) != nullptr && (fr->fr_flags & dir)) {
                rule_list::remove(fr);
                unlink_expiry(fr);
                if (ipf_derefrule(softc, &fr) == 0)
                    freed++;
            }
            // Returns the reference held above and frees the group if nothing else needs it. No
            // rule is named, so an existing head stays in place.
            ipf_group_del(softc, fg, nullptr);
            again = true;
            // fg may be gone by now, so its fg_next must not be read; the walk restarts instead.
            break;
        }
    }
    // Flushing IPL_LOGIPF takes the IPL_LOGCOUNT groups with it, under the same lock hold and with
    // the same flags.
    if (unit == IPL_LOGIPF)
        freed += flush_unit(softc, IPL_LOGCOUNT, flags);
    return freed;
}

}  // namespace

int ipf_flush(ipf_main_soft* softc, int unit, int flags) {
    if (unit < 0 || unit >= IPL_LOGSIZE)
        return 0;
    // The lock is taken here and not in flush_unit, which calls itself and would otherwise try to
    // take it twice.
    rw_enter(&softc->rules_lock, RW_WRITER);
    int freed = flush_unit(softc, unit, flags);
    rw_exit(&softc->rules_lock);
    return freed;
}

// ---- interface resynchronisation

void* ipf_resolvenic(ipf_main_soft*, const char* name, int) {
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    // A lone "-" or "*" means no particular interface, the same as an empty name.
    if ((name[0] == '-' || name[0] == '*') && name[1] == '\0')
        return nullptr;
    ifnet* ifp = ifunit(name);
    // A name with no interface at present yields -1, distinct from null, so a later sync can try
    // it again.
    return ifp != nullptr ? static_cast<void*>(ifp) : reinterpret_cast<void*>(-1);
}

int ipf_resolvedest(ipf_main_soft* softc, const char* base, ipf_dest* fdp, int v) {
    const char* name = nullptr;
    if (fdp->fd_name >= 0 && base != nullptr)
        name = base + fdp->fd_name;
    // A missing destination list is an error, whereas a missing interface below is recorded as -1
    // and the call still succeeds.
    if (fdp->fd_type == FRD_DSTLIST) {
        void* list = name != nullptr ? ipf_lookup_res_name(softc, IPL_LOGIPF, IPLT_DSTLIST, name, nullptr) : nullptr;
        if (list == nullptr) {
            softc->last_error = 144;
            return ESRCH;
        }
        fdp->fd_ptr = list;
        return 0;
    }
    if (name != nullptr && name[0] != '\0') {
        fdp->fd_ptr = ipf_resolvenic(softc, name, v);
        if (fdp->fd_ptr == nullptr)  // "-" or "*": no interface
            fdp->fd_ptr = nullptr;
    }
    // Comes last because the answer depends on the interface just resolved.
    fdp->fd_local = ipf_deliverlocal(softc, v, fdp->fd_ptr, &fdp->fd_ip6);
    return 0;
}

namespace {

int sync_rule(ipf_main_soft* softc, ipf_rule* fr, void* ifp) {
    int v = fr->fr_family == AF_INET6 ? 6 : 4;
    for (int i = 0; i < 4; i++) {
        const char* name = ipf_rule_name(fr, fr->fr_ifnames[i]);
        if (name == nullptr)
            continue;
        // With a particular interface given, slots bound to a different real one are left alone,
        // while empty and unresolved slots are retried. A null ifp refreshes every named slot.
        if (ifp != nullptr && ipf_dest_real(fr->fr_ifas[i]) && fr->fr_ifas[i] != ifp)
            continue;
        fr->fr_ifas[i] = ipf_resolvenic(softc, name, v);
    }
    if ((fr->fr_type & ~FR_T_BUILTIN) == FR_T_IPF && fr->fr_data != nullptr) {
        auto* m = static_cast<ipf_match*>(fr->fr_data);
        // Rereads the address and mask taken from an interface. It runs after the loop above
        // because it uses the interfaces resolved there, and keeps the old values if the slot has
        // no real interface.
        auto refill = [&](int32_t atype, int32_t ifidx, ipf_matchval* val, ipf_matchmask* mask) {
            if (atype != FRI_DYNAMIC && (atype < FRI_NETWORK || atype > FRI_NETMASKED))
                return;
            if (ifidx < 0 || ifidx > 3 || !ipf_dest_real(fr->fr_ifas[ifidx]))
                return;
            (void)ipf_ifpaddr(softc, v, atype, fr->fr_ifas[ifidx], &val->a, &mask->a);
        };
        refill(m->fri_satype, m->fri_sifpidx, &m->fri_src, &m->frm_src);
        refill(m->fri_datype, m->fri_difpidx, &m->fri_dst, &m->frm_dst);
        auto relookup = [&](int32_t atype, ipf_matchval* val, ipf_matchmask* mask) {
            // Only a lookup without a table and with subtype 0, meaning by number, is resolved
            // here. One that already has a table is skipped, so its reference is not taken a
            // second time.
            if (atype != FRI_LOOKUP || mask->lookup.table != nullptr || val->lookup.subtype != 0)
                return;
            ipf_lookupfunc_t fn = nullptr;
            mask->lookup.table = ipf_lookup_res_num(softc, IPL_LOGIPF, val->lookup.type,
                                                    static_cast<uint32_t>(val->lookup.num), &fn);
            mask->lookup.func = fn;
        };
        relookup(m->fri_satype, &m->fri_src, &m->frm_src);
        relookup(m->fri_datype, &m->fri_dst, &m->frm_dst);
    }
    ipf_dest* dests[] = {&fr->fr_tifs[0], &fr->fr_tifs[1], &fr->fr_dif};
    for (ipf_dest* fdp : dests) {
        if (fdp->fd_name < 0 || ipf_rule_name(fr, fdp->fd_name) == nullptr)
            continue;  // no name, or one outside the names area
        if (fdp->fd_type == FRD_DSTLIST && fdp->fd_ptr != nullptr)
            continue;  // a list keeps its reference
        // A failure ends the work on this rule; what was resolved before it stays in place.
        if (int error = ipf_resolvedest(softc, fr->fr_names, fdp, v); error != 0)
            return error;
    }
    return 0;
}

// Covers both sets of every unit, while ipf_sync treats the ungrouped lists of the active set
// only. Errors are dropped so that one bad group does not keep the others from being synced.
void sync_groups(ipf_main_soft* softc, void* ifp) {
    for (int unit = 0; unit < IPL_LOGSIZE; unit++)
        for (int set = 0; set < 2; set++)
            for (ipf_group* fg = softc->groups[unit][set]; fg != nullptr; fg = fg->fg_next)
                (void)ipf_synclist(softc, fg->fg_start, ifp);
}

}  // namespace

// Stops at the first rule that fails, so the rules behind it on the list keep their old bindings.
int ipf_synclist(ipf_main_soft* softc, ipf_rule* fr, void* ifp) {
    for (; fr != nullptr; fr = fr->fr_next)
        if (int error = sync_rule(softc, fr, ifp); error != 0)
            return error;
    return 0;
}

int ipf_sync(ipf_main_soft* softc, void* ifp) {
    // The other modules are synced before rules_lock is taken, so it is not held during their
    // work. Their outcome is not reported: the function returns 0 regardless.
    ipf_nat_sync(softc, static_cast<ifnet*>(ifp));
    ipf_state_sync(softc, ifp);
    ipf_lookup_sync(softc, ifp);
    rw_enter(&softc->rules_lock, RW_WRITER);
    int set = static_cast<int>(softc->active);
    for (int d = 0; d < 2; d++) {
        (void)ipf_synclist(softc, softc->acct[d][set], ifp);
        (void)ipf_synclist(softc, softc->rules[d][set], ifp);
    }
    sync_groups(softc, ifp);
    rw_exit(&softc->rules_lock);
    return 0;
}

// ---- source tracking

namespace {
const rb_tree_ops_t ipf_ht_ops = {ipf_rb_compare_nodes, ipf_rb_compare_key, offsetof(ipf_host_node, hn_entry),
                                  nullptr};

// Gives one 32-bit word of a netmask in network order. Counts outside 1 to 31 are handled apart,
// which also avoids an undefined shift by 32.
uint32_t prefix_word(int bits) {
    if (bits <= 0)
        return 0;
    if (bits >= 32)
        return 0xffffffffu;
    return htonl(0xffffffffu << (32 - bits));
}
}  // namespace

void ipf_rb_ht_init(ipf_host_track* head) {
    // Sets the tree's operations pointer, which the walk uses to tell whether tracking was ever
    // set up.
    rb_tree_init(&head->ht_tree, &ipf_ht_ops);
    head->ht_cur_nodes = 0;
}

void ipf_ht_node_make_key(const ipf_host_track* htp, ipf_host_node* key, int family, const ipf_addr* addr) {
    // Clearing everything leaves the unused words of an IPv4 key at zero.
    memset(key, 0, sizeof(*key));
    key->hn_family = static_cast<uint8_t>(family);
    int bits = htp->ht_netmask;
    if (family == AF_INET) {
        key->hn_len = 4;
        // Host bits are masked away, so with ht_netmask 24 all IPv4 hosts sharing the first three
        // octets count as one node.
        key->hn_addr.i6[0] = addr->i6[0] & prefix_word(bits > 32 ? 32 : bits);
    } else {
        key->hn_len = 16;
        // Each word takes its share of the prefix. For 48 bits the words get 48, 16, -16 and -48:
        // all ones, the upper 16 bits, then two zero words.
        for (int i = 0; i < 4; i++)
            key->hn_addr.i6[i] = addr->i6[i] & prefix_word(bits - 32 * i);
    }
}

// Words are compared as stored, so the order is not numeric; the tree only needs it to be
// consistent. For families other than AF_INET6 just the first word counts.
int ipf_ht_node_cmp(const ipf_host_node* a, const ipf_host_node* b) {
    if (a->hn_family != b->hn_family)
        return a->hn_family < b->hn_family ? -1 : 1;
    if (a->hn_family == AF_INET6) {
        for (int i = 3; i >= 1; i--)
            if (a->hn_addr.i6[i] != b->hn_addr.i6[i])
                return a->hn_addr.i6[i] < b->hn_addr.i6[i] ? -1 : 1;
    }
    if (a->hn_addr.i6[0] != b->hn_addr.i6[0])
        return a->hn_addr.i6[0] < b->hn_addr.i6[0] ? -1 : 1;
    return 0;
}

int ipf_rb_compare_nodes(void*, const void* a, const void* b) {
    return ipf_ht_node_cmp(static_cast<const ipf_host_node*>(a), static_cast<const ipf_host_node*>(b));
}

// The node comes first and the key second, giving the same sign convention as
// ipf_rb_compare_nodes; swapping them would send searches down the wrong side.
int ipf_rb_compare_key(void*, const void* node, const void* key) {
    return ipf_ht_node_cmp(static_cast<const ipf_host_node*>(node), static_cast<const ipf_host_node*>(key));
}

// Counts one more use for the address's node, creating it on first use. On -1 no count has
// changed, so the caller must not pair the failure with ipf_ht_node_del.
int ipf_ht_node_add(ipf_main_soft* softc, ipf_host_track* htp, int family, const ipf_addr* addr) {
    ipf_host_node key;
    ipf_ht_node_make_key(htp, &key, family, addr);
    auto* h = static_cast<ipf_host_node*>(rb_tree_find_node(&htp->ht_tree, &key));
    if (h == nullptr) {
        // The limit applies to new nodes only; a source already tracked can still be counted when
        // the tree is full. An ht_max_nodes of 0 refuses every new source.
        if (htp->ht_cur_nodes >= htp->ht_max_nodes)
            return -1;
        h = static_cast<ipf_host_node*>(kern_malloc(sizeof(*h), M_NONBLOCK | M_ZEROFILL));
        if (h == nullptr) {
            softc->ht_nomem++;
            return -1;
        }
        // Only the identity is copied; the tree links and the reference count start from the
        // zero-filled memory.
        h->hn_addr = key.hn_addr;
        h->hn_len = key.hn_len;
        h->hn_family = key.hn_family;
        rb_tree_insert_node(&htp->ht_tree, h);
        htp->ht_cur_nodes++;
    } else if (htp->ht_max_per_node != 0 && static_cast<uint32_t>(h->hn_references) >= htp->ht_max_per_node) {
        // Counts refusals by the per-node limit only, not those caused by a full tree. A per-node
        // limit of 0 means none.
        softc->ht_max_hits++;
        return -1;
    }
    h->hn_references++;
    return 0;
}

int ipf_ht_node_del(ipf_host_track* htp, int family, const ipf_addr* addr) {
    ipf_host_node key;
    // The key is rebuilt with the current ht_netmask, so changing the mask while nodes exist would
    // make them impossible to find.
    ipf_ht_node_make_key(htp, &key, family, addr);
    auto* h = static_cast<ipf_host_node*>(rb_tree_find_node(&htp->ht_tree, &key));
    if (h == nullptr)
        return -1;
    // The last use removes the node, which frees a place under ht_max_nodes.
    if (--h->hn_references <= 0) {
        rb_tree_remove_node(&htp->ht_tree, h);
        htp->ht_cur_nodes--;
        kern_free(h);
    }
    return 0;
}

void ipf_rb_rb_walktree(ipf_host_track* head, void (*fn)(ipf_host_node*, void*), void* arg) {
    if (head->ht_tree.rbt_ops == nullptr)
        return;  // never initialised: tracking off
    auto* n = static_cast<ipf_host_node*>(rb_tree_iterate(&head->ht_tree, nullptr, RB_DIR_LARGER));
    while (n != nullptr) {
        // The successor is fetched before the callback runs, because the callback may free the
        // node, as ipf_rb_ht_freenode does.
        auto* next = static_cast<ipf_host_node*>(rb_tree_iterate(&head->ht_tree, n, RB_DIR_LARGER));
        fn(n, arg);
        n = next;
    }
}

// Walk callback; arg must be the ipf_host_track that owns the node, since the tree and its count
// are updated through it.
void ipf_rb_ht_freenode(ipf_host_node* node, void* arg) {
    auto* head = static_cast<ipf_host_track*>(arg);
    rb_tree_remove_node(&head->ht_tree, node);
    head->ht_cur_nodes--;
    kern_free(node);
}

void ipf_rb_ht_flush(ipf_host_track* head) {
    ipf_rb_rb_walktree(head, ipf_rb_ht_freenode, head);
    // Also covers a tree that was never initialised, where the walk returns without visiting
    // anything.
    head->ht_cur_nodes = 0;
}
