// The NAT device's commands: rules in and out, statistics, lookups,
// flushes, session save and restore, iteration and the log switches.
//
// Everything user space hands in is a record to check, never a structure
// to trust: rules and sessions come through their wire forms, which drop
// every pointer; saved pointers are only compared with live objects; what
// goes back carries kernel addresses only for a caller allowed to see them.
// Rule changes hold the control mutex across the equality search and the
// insertion and take the NAT table lock for writing around the lists and
// tables (unless the caller already holds it, mode bit 0x40000000).
#include "netinet/ip_nat.h"

#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "netinet/in.h"
#include "netinet/ip_fil_ctl_util.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_frag.h"
#include "netinet/ip_log.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_nat_rec.h"
#include "netinet/ip_proxy.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

namespace {

// Carried in the mode argument of ipf_nat_ioctl next to the ordinary open flags. When it is set,
// nat_lock_scope objects take and release nothing, so the caller must really hold the lock for
// writing.
constexpr int IPF_NAT_LOCKHELD = 0x40000000;

// Match-array tests of sessions beyond the packet ones.
constexpr uint32_t IPF_EXP_IDLE_GT = 0x1000001;   // idle longer than the value, ticks
constexpr uint32_t IPF_EXP_TCP_STATE = 0x1060002; // TCP state of either side  // mode bit: the caller holds the NAT table lock

using rule_list = basic_itailq<link_of<&ipf_nat_rule::in_next, &ipf_nat_rule::in_pnext>>;
using session_list = basic_ilist<link_of<&ipf_nat_session::nat_next, &ipf_nat_session::nat_pnext>>;

inline ipf_nat_soft* nat_soft(ipf_main_soft* softc) { return static_cast<ipf_nat_soft*>(softc->nat_soft); }

// Records the detailed code for user space and hands back the errno, so a failing path can do both
// in one return statement.
inline int fail(ipf_main_soft* softc, int last, int error)
{
	softc->last_error = last;
	return error;
}

// The caller's credentials decide whether records show kernel addresses.
kauth_cred_t caller() { return kauth_cred_get(); }

uint32_t kaddr(const void* p) { return ipf_kaddr_out(kauth_cred_get(), p); }

// Both null and the all-ones pointer count as having no interface, so callers test with this
// before they dereference or pass the pointer on.
inline bool real_ifp(const void* ifp) { return ifp != nullptr && ifp != reinterpret_cast<void*>(-1); }

// Takes the NAT table lock unless the caller holds it.
class nat_lock_scope {
	krwlock_t* lock_;

public:
	// With take false the stored pointer is null, and both constructor and destructor become
	// no-ops. The scope can therefore be written unconditionally in code that may run with the
	// lock already held.
	nat_lock_scope(ipf_main_soft* softc, krw_t op, bool take) : lock_(take ? &softc->nat_table_lock : nullptr)
	{
		if (lock_ != nullptr) rw_enter(lock_, op);
	}
	~nat_lock_scope()
	{
		if (lock_ != nullptr) rw_exit(lock_);
	}
	// A copy would run the destructor twice and release the lock twice, so copying is ruled out.
	nat_lock_scope(const nat_lock_scope&) = delete;
	nat_lock_scope& operator=(const nat_lock_scope&) = delete;
};

// For version 4 just the first word counts; the other three may hold anything.
bool all_ones(const ipf_addr& a, int v)
{
	if (v == 4) return a.i6[0] == 0xffffffffu;
	return a.i6[0] == 0xffffffffu && a.i6[1] == 0xffffffffu && a.i6[2] == 0xffffffffu && a.i6[3] == 0xffffffffu;
}

bool is_zero(const ipf_addr& a, int v)
{
	if (v == 4) return a.i6[0] == 0;
	return (a.i6[0] | a.i6[1] | a.i6[2] | a.i6[3]) == 0;
}

void mask_addr(ipf_nat_addr& na)
{
	for (int i = 0; i < 4; i++) na.na_addr.i6[i] &= na.na_mask.i6[i];
}

// 128-bit increment of an address kept in network order.
void addr6_inc(ipf_addr& a)
{
	// Word 3 is the least significant. It is raised in host order, and a result of zero means it
	// wrapped, so the carry moves to word 2: words 0,0,0,0xffffffff become 0,0,1,0. An all-ones
	// address wraps to zero.
	for (int i = 3; i >= 0; i--) {
		a.i6[i] = htonl(ntohl(a.i6[i]) + 1);
		if (a.i6[i] != 0) break;
	}
}

// Prepares one address block of a rule for `v` (4 or 6); `initial` at
// load (lookups are resolved, next addresses start), not on interface
// changes (only interface-derived addresses follow the interface).
int nextaddrinit(ipf_main_soft* softc, ipf_nat_rule* np, ipf_nat_addr& na, int initial, struct ifnet* ifp, int v)
{
	// The block's type decides what is prepared. The interface-derived types are refreshed on
	// every call, masking is repeated harmlessly for plain addresses, and lookups, ranges and next
	// addresses are touched only when initial is set, so a later interface change does not restart
	// an allocation in progress.
	switch (na.na_atype) {
	case FRI_LOOKUP: {
		if (!initial) return 0;
		const uint32_t type = ntohs(na.na_addr.i6_16[0]) != 0 ? ntohs(na.na_addr.i6_16[0]) : na.na_addr.i6_16[0];
		const uint32_t subtype = na.na_addr.i6_16[1];
		lookupfunc_t func = nullptr;
		void* obj;
		// Subtype zero means the table is named by a number held in the second address word.
		// Otherwise that word is an offset into the rule's own name area, and an offset that
		// yields no name fails as a missing table does.
		if (subtype == 0) {
			obj = ipf_lookup_res_num(softc, IPL_LOGNAT, type, na.na_addr.i6[1], &func);
		} else {
			const char* name = ipf_nat_rule_name(np, static_cast<int32_t>(na.na_addr.i6[1]));
			if (name == nullptr) return fail(softc, 60056, ESRCH);
			obj = ipf_lookup_res_name(softc, IPL_LOGNAT, type, name, &func);
		}
		if (obj == nullptr) return fail(softc, 60056, ESRCH);
		// Stored before the function is checked, so the rule already records the object when the
		// next line refuses it.
		na.na_ptr = obj;
		if (func == nullptr) return fail(softc, 60060, ESRCH);
		na.na_func = func;
		return 0;
	}
	case FRI_RANGE:
	case FRI_SPLIT:
		// Allocation starts at the low end of the range. Version 4 next addresses are kept in host
		// order so they can be counted up directly, whereas version 6 ones stay in network order;
		// build_divert depends on this difference.
		if (initial) {
			if (v == 4)
				na.na_nextaddr.i6[0] = ntohl(na.na_addr.i6[0]);
			else
				na.na_nextaddr = na.na_addr;
		}
		return 0;
	case FRI_NONE:
		mask_addr(na);
		return 0;
	case FRI_NORMAL:
		mask_addr(na);
		if (!initial) return 0;
		// A zero address with a zero or full mask stands for no fixed replacement, so no next
		// address is set and the field keeps its earlier content.
		if (is_zero(na.na_addr, v) && (is_zero(na.na_mask, v) || all_ones(na.na_mask, v))) return 0;
		if (v == 4) {
			// The first address of a network is skipped, but a single host is used as it is.
			// Address word 0x0a010200 with mask 0xffffff00 starts at 0x0a010201; with mask
			// 0xffffffff it starts at 0x0a010200 itself.
			na.na_nextaddr.i6[0] = ntohl(na.na_addr.i6[0]) + (all_ones(na.na_mask, 4) ? 0 : 1);
		} else {
			na.na_nextaddr = na.na_addr;
			if (!all_ones(na.na_mask, 6)) addr6_inc(na.na_nextaddr);
		}
		return 0;
	case FRI_DYNAMIC:
	case FRI_NETWORK:
	case FRI_BROADCAST:
	case FRI_PEERADDR:
	case FRI_NETMASKED:
		// The result is ignored on purpose of the flow: an interface without a usable address does
		// not fail the rule, and a later call with initial clear can fill the block in.
		if (real_ifp(ifp)) (void)ipf_ifpaddr(softc, v, na.na_atype, ifp, &na.na_addr, &na.na_mask);
		return 0;
	default:
		return fail(softc, 60054, EINVAL);
	}
}

// Resolves the rule's interfaces from their names; a rule without a
// second name uses the first one's interface.
void resolve_ifps(ipf_main_soft* softc, ipf_nat_rule* np)
{
	const char* n0 = ipf_nat_rule_name(np, np->in_ifnames[0]);
	const char* n1 = ipf_nat_rule_name(np, np->in_ifnames[1]);
	// A name offset that yields no name leaves a null interface. Each name is resolved for the IP
	// version of its own side, since in_v can differ between the two.
	np->in_ifps[0] = n0 != nullptr ? static_cast<struct ifnet*>(ipf_resolvenic(softc, n0, np->in_v[0])) : nullptr;
	np->in_ifps[1] =
	    n1 != nullptr ? static_cast<struct ifnet*>(ipf_resolvenic(softc, n1, np->in_v[1])) : np->in_ifps[0];
}

// The prebuilt encapsulation header of a divert rule: IPv4 + UDP (28
// bytes) or IPv6 + UDP (48 bytes).
int build_divert(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_rule* np)
{
	// The allocation does not wait, so a shortage of buffers shows up as a failed rule and is
	// counted in ns_divert_build.
	struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_HEADER);
	if (m == nullptr) {
		softn->ipf_nat_stat.ns_divert_build++;
		return fail(softc, 60073, ENOMEM);
	}
	uint8_t* p = mtod(m, uint8_t*);
	const bool v6 = np->in_v[0] == 6;
	const size_t len = v6 ? 48 : 28;
	libkern::memset(p, 0, len);
	uint8_t* udp;
	if (v6) {
		p[0] = 0x60;
		p[6] = IPPROTO_UDP;
		p[7] = 255;
		// Version 6 next addresses are already in network order and are copied unchanged, unlike
		// the version 4 ones below.
		libkern::memcpy(p + 8, &np->in_nsrc.na_nextaddr, 16);
		libkern::memcpy(p + 24, &np->in_ndst.na_nextaddr, 16);
		udp = p + 40;
	} else {
		p[0] = 0x45;
		// The low byte of the IPv4 total length: 20 bytes of IP header plus 8 of UDP. The high
		// byte stays zero from the memset.
		p[3] = 28;
		p[8] = 255;
		p[9] = IPPROTO_UDP;
		// nextaddrinit left these in host order, so they are turned back before they go into the
		// header. The address blocks must therefore have been prepared before this function is
		// called.
		uint32_t src = htonl(np->in_nsrc.na_nextaddr.i6[0]);
		uint32_t dst = htonl(np->in_ndst.na_nextaddr.i6[0]);
		libkern::memcpy(p + 12, &src, 4);
		libkern::memcpy(p + 16, &dst, 4);
		// The checksum field is still zero here, as the sum requires. It has to be computed after
		// the addresses are in place and written last.
		uint16_t sum = ipf_cksum(reinterpret_cast<const u_short*>(p), 20);
		libkern::memcpy(p + 10, &sum, 2);
		udp = p + 20;
	}
	uint16_t sport = htons(np->in_spnext), dport = htons(np->in_dpnext), ulen = htons(8);
	libkern::memcpy(udp, &sport, 2);
	libkern::memcpy(udp + 2, &dport, 2);
	libkern::memcpy(udp + 4, &ulen, 2);
	m->m_len = static_cast<int>(len);
	m->m_pkthdr.pktlen = static_cast<int>(len);
	// From here the rule owns the buffer.
	np->in_divmp = m;
	return 0;
}

// Steps 2-5 of rule intake on a rule fresh from its wire form.
int rule_prepare(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_rule* np)
{
	// Bits outside the user set are dropped first, so internal state flags cannot be brought in
	// through a record. rule_command strips the same bits on its delete path, because rule_equal
	// compares the flags.
	np->in_flags &= IPN_USERFLAGS;
	// Addresses are masked before rule_find runs, so two spellings of one network compare equal:
	// word 0x0a010203 under mask 0xffffff00 becomes 0x0a010200. Block map rules keep their
	// addresses as given.
	if ((np->in_redir & NAT_MAPBLK) == 0) {
		for (ipf_nat_addr* na : ipf_nat_list_of<ipf_nat_addr, 2>{{&np->in_osrc, &np->in_odst}}.v)
			if (na->na_atype == FRI_NORMAL || na->na_atype == FRI_NONE) mask_addr(*na);
		if ((np->in_flags & (IPN_SPLIT | IPN_SIPRANGE)) == 0)
			for (ipf_nat_addr* na : ipf_nat_list_of<ipf_nat_addr, 2>{{&np->in_nsrc, &np->in_ndst}}.v)
				if (na->na_atype == FRI_NORMAL) mask_addr(*na);
	}
	// The flags override whatever type the record carried. Split is assigned after the destination
	// range, so it wins when both flags are set.
	if (np->in_flags & IPN_SIPRANGE) np->in_nsrc.na_atype = FRI_RANGE;
	if (np->in_flags & IPN_DIPRANGE) np->in_ndst.na_atype = FRI_RANGE;
	if (np->in_flags & IPN_SPLIT) np->in_ndst.na_atype = FRI_SPLIT;
	// Port allocation begins at the low end of the configured range. The ports must be set before
	// build_divert, which writes them into the prebuilt UDP header.
	if (np->in_redir & (NAT_MAP | NAT_REWRITE | NAT_DIVERTUDP)) np->in_spnext = np->in_spmin;
	if ((np->in_redir & (NAT_REWRITE | NAT_DIVERTUDP)) != 0 || np->in_redir == NAT_REDIRECT)
		np->in_dpnext = np->in_dpmin;
	np->in_stepnext = 0;

	// Interface-derived addresses need the interfaces.
	resolve_ifps(softc, np);

	int error;
	if (np->in_v[0] == 6) {
		error = ipf_nat6_ruleaddrinit(softc, softn, np);
		if (error != 0) return error;
	} else {
		// A lookup that supplies a replacement address has to be a destination list. The type word
		// is accepted in either byte order, hence the two comparisons.
		if (np->in_ndst.na_atype == FRI_LOOKUP && ntohs(np->in_ndst.na_addr.i6_16[0]) != IPLT_DSTLIST &&
		    np->in_ndst.na_addr.i6_16[0] != IPLT_DSTLIST)
			return fail(softc, 60071, EINVAL);
		if (np->in_nsrc.na_atype == FRI_LOOKUP && ntohs(np->in_nsrc.na_addr.i6_16[0]) != IPLT_DSTLIST &&
		    np->in_nsrc.na_addr.i6_16[0] != IPLT_DSTLIST)
			return fail(softc, 60069, EINVAL);
		// NAT_BIMAP covers more than one bit, so the test needs all of them. The original source
		// becomes the new destination and the new source becomes the original destination, which
		// makes the redirect half the mirror of the map half. This must happen before the blocks
		// are prepared below.
		if ((np->in_redir & NAT_BIMAP) == NAT_BIMAP) {
			np->in_ndst.na_addr = np->in_osrc.na_addr;
			np->in_ndst.na_mask = np->in_osrc.na_mask;
			np->in_odst.na_addr = np->in_nsrc.na_addr;
			np->in_odst.na_mask = np->in_nsrc.na_mask;
		}
		// Comes after resolve_ifps, since interface-derived blocks read their address from
		// in_ifps, and before build_divert, which uses the next addresses set here.
		error = ipf_nat_addrblocks(softc, np, 1);
		if (error != 0) return error;
		if (np->in_redir & NAT_DIVERTUDP) {
			error = build_divert(softc, softn, np);
			if (error != 0) return error;
		}
	}
	// Equality, not a bit test: a rule with further kind bits does not get the local delivery flag
	// computed.
	if (np->in_redir == (NAT_DIVERTUDP | NAT_MAP))
		np->in_dlocal = ipf_deliverlocal(softc, np->in_v[0], np->in_ifps[0], &np->in_ndst.na_addr);
	return 0;
}

// Compares the configured parts alone. The next address and the resolved lookup pointer are left
// out because they are working state, which differs between a stored rule and a fresh copy of the
// same configuration.
bool block_equal(const ipf_nat_addr& a, const ipf_nat_addr& b)
{
	return a.na_atype == b.na_atype && a.na_function == b.na_function &&
	       libkern::memcmp(&a.na_addr, &b.na_addr, sizeof a.na_addr) == 0 &&
	       libkern::memcmp(&a.na_mask, &b.na_mask, sizeof a.na_mask) == 0;
}

// Rule equality of the add and remove commands.
bool rule_equal(const ipf_nat_rule* a, const ipf_nat_rule* b)
{
	// Comparing the sizes first is cheap and rejects rules whose name areas differ in length
	// before any field is read.
	if (a->in_size != b->in_size) return false;
	if (libkern::memcmp(a->in_v, b->in_v, sizeof a->in_v) != 0 || a->in_flags != b->in_flags ||
	    a->in_mssclamp != b->in_mssclamp || libkern::memcmp(a->in_age, b->in_age, sizeof a->in_age) != 0 ||
	    a->in_redir != b->in_redir || libkern::memcmp(a->in_pr, b->in_pr, sizeof a->in_pr) != 0)
		return false;
	// The name lengths are compared ahead of the names themselves, so the last memcmp runs over a
	// length that both rules share. Port limits and name offsets are compared as stored, and the
	// counters and next ports are not looked at.
	if (libkern::memcmp(&a->in_tuc, &b->in_tuc, sizeof a->in_tuc) != 0 || a->in_ppip != b->in_ppip ||
	    a->in_ippip != b->in_ippip || a->in_dpmin != b->in_dpmin || a->in_dpmax != b->in_dpmax ||
	    a->in_spmin != b->in_spmin || a->in_spmax != b->in_spmax ||
	    libkern::memcmp(a->in_ifnames, b->in_ifnames, sizeof a->in_ifnames) != 0 || a->in_plabel != b->in_plabel ||
	    a->in_pconfig != b->in_pconfig || libkern::memcmp(&a->in_tag, &b->in_tag, sizeof a->in_tag) != 0 ||
	    a->in_namelen != b->in_namelen || libkern::memcmp(a->in_names, b->in_names, a->in_namelen) != 0)
		return false;
	return block_equal(a->in_ndst, b->in_ndst) && block_equal(a->in_nsrc, b->in_nsrc) &&
	       block_equal(a->in_osrc, b->in_osrc) && block_equal(a->in_odst, b->in_odst);
}

// A linear walk of the whole list. The callers hold ipf_nat_io, so no other add or remove can
// change the answer between the search and the act that follows it.
ipf_nat_rule* rule_find(ipf_nat_soft* softn, const ipf_nat_rule* np)
{
	for (ipf_nat_rule* n = softn->ipf_nat_list; n != nullptr; n = n->in_next)
		if (rule_equal(n, np)) return n;
	return nullptr;
}

// A rule's record is accepted at its own size, bounded: at least the fixed
// part, its name area inside the record, no larger than a save record.
constexpr uint32_t NAT_RULE_MAX = NAT_SAVE_MAX;

// The claimed size must equal the number of bytes actually read. The name length is tested last,
// once size is known to cover the fixed part, so the subtraction is made on a bounded value.
bool rule_wire_sane(const ipf_nat_rule_wire* w, uint32_t size)
{
	return w->in_size == size && size >= IPF_NAT_RULE_WIRE_SIZE && size <= NAT_RULE_MAX &&
	       w->in_namelen <= size - IPF_NAT_RULE_NAMES_OFF;
}

// For a rule that was prepared but never listed. The proxy reference taken by ipf_nat_resolverule
// is given back here, and the memory goes last.
void rule_discard(ipf_main_soft* softc, ipf_nat_rule* np)
{
	ipf_nat_rule_fini(softc, np);
	if (np->in_apr != nullptr) ipf_proxy_deref(np->in_apr);
	ipf_nat_rule_free(np);
}

// Reads a rule command's record into a new native rule.
int rule_in(ipf_main_soft* softc, void* data, ipf_nat_rule** out, uint8_t** wirep)
{
	ipf_nat_rule_wire fixed;
	// The first read fetches the fixed part alone, to learn how large the whole record claims to
	// be. Nothing but in_size is used from it.
	int error = ipf_inobj(softc, data, nullptr, &fixed, IPFOBJ_NATRULE);
	if (error != 0) return error;
	if (fixed.in_size < IPF_NAT_RULE_WIRE_SIZE) return EINVAL;
	if (fixed.in_size > NAT_RULE_MAX) return fail(softc, 60072, EINVAL);
	const uint32_t size = fixed.in_size;
	auto* buf = static_cast<uint8_t*>(kmem_zalloc(size, KM_SLEEPOK));
	if (buf == nullptr) return fail(softc, 60070, ENOMEM);
	// The record is read again in full at the size learned above. User space may have altered it
	// between the two reads, so rule_wire_sane checks the second copy against the first size.
	error = ipf_inobjsz(softc, data, buf, IPFOBJ_NATRULE, static_cast<int>(size));
	if (error != 0) {
		kmem_free(buf, size);
		return error;
	}
	if (!rule_wire_sane(reinterpret_cast<ipf_nat_rule_wire*>(buf), size)) {
		kmem_free(buf, size);
		return fail(softc, 60072, EINVAL);
	}
	// On success the caller owns both the native rule and the wire buffer, which is in_size bytes
	// long. On every failure path neither is handed out and the buffer has been freed.
	ipf_nat_rule* np = ipf_nat_rule_from_wire(buf, size, false);
	if (np == nullptr) {
		kmem_free(buf, size);
		return fail(softc, 60070, ENOMEM);
	}
	*out = np;
	*wirep = buf;
	return 0;
}

int rule_add(ipf_main_soft* softc, ipf_nat_soft* softn, void* data, ipf_nat_rule* np, uint8_t* wire,
             bool takelock)
{
	// Held from the search to the end of the insertion, so two callers adding the same rule cannot
	// both find it absent. It is taken before the table lock, and the same order is kept in
	// rule_remove.
	mutex_guard io(&softn->ipf_nat_io);
	if (ipf_nat_rule* n = rule_find(softn, np)) {
		// The caller gets its own record back with the line number of the rule already loaded, so
		// it can report where the duplicate came from.
		reinterpret_cast<ipf_nat_rule_wire*>(wire)->in_flineno = n->in_flineno;
		(void)ipf_outobj(softc, data, wire, IPFOBJ_NATRULE);
		return fail(softc, 60007, EEXIST);
	}
	int error = ipf_nat_resolverule(softc, np);
	if (error != 0) return error;
	// A second age without a first one is refused, before any timeout queue has been taken.
	if (np->in_age[1] != 0 && np->in_age[0] == 0) return fail(softc, 60023, EINVAL);
	for (int i = 0; i < 2; i++) {
		if (np->in_age[i] == 0) continue;
		np->in_tqehead[i] = ipf_nat_add_tq(softc, static_cast<int>(np->in_age[i]));
		if (np->in_tqehead[i] == nullptr) {
			// Undoes the queues taken so far: when the second allocation fails, i is 1 and queue 0
			// is given up. Both heads are then cleared so that rule_discard finds no queue left to
			// release.
			for (int j = 0; j < i; j++)
				if (np->in_tqehead[j] != nullptr && ipf_deletetimeoutqueue(np->in_tqehead[j]) == 0)
					ipf_freetimeoutqueue(softc, np->in_tqehead[j]);
			np->in_tqehead[0] = np->in_tqehead[1] = nullptr;
			return fail(softc, 60070, ENOMEM);
		}
	}

	// Nothing can fail beyond this point. That matters to rule_command, which discards the rule on
	// any error and would otherwise free one that is already listed.
	nat_lock_scope g(softc, RW_WRITER, takelock);
	rule_list(softn->ipf_nat_list, softn->ipf_nat_list_tail).insert_tail(np);
	// This reference belongs to the list; ipf_nat_delrule gives it up.
	np->in_use = 1;
	// Not exclusive with the map test below: a rule with both kinds of bits is filed in both
	// tables and counted in both kind counters, but once in ns_rules.
	if (np->in_redir & NAT_REDIRECT) {
		// The bit is cleared in the stored rule, so rule_command clears it in the rule to delete
		// as well; otherwise the equality search would miss.
		np->in_flags &= ~IPN_NOTDST;
		if (np->in_v[0] == 6)
			ipf_nat6_addrdr(softn, np);
		else
			ipf_nat_addrdr(softn, np);
		softn->ipf_nat_stat.ns_rules_rdr++;
	}
	if (np->in_redir & (NAT_MAP | NAT_MAPBLK)) {
		np->in_flags &= ~IPN_NOTSRC;
		if (np->in_v[0] == 6)
			ipf_nat6_addmap(softn, np);
		else
			ipf_nat_addmap(softn, np);
		softn->ipf_nat_stat.ns_rules_map++;
	}
	ipf_mutex_init(&np->in_lock);
	softn->ipf_nat_stat.ns_rules++;
	return 0;
}

int rule_remove(ipf_main_soft* softc, ipf_nat_soft* softn, void* data, ipf_nat_rule* np, bool purge,
                bool takelock)
{
	mutex_guard io(&softn->ipf_nat_io);
	ipf_nat_rule* n = rule_find(softn, np);
	if (n == nullptr) return fail(softc, 60010, ESRCH);
	// A purge hands the rule's current contents to the caller first. If the allocation or the copy
	// fails the rule stays loaded, so the command can be repeated without loss.
	if (purge) {
		auto* buf = static_cast<uint8_t*>(kmem_zalloc(n->in_size, KM_SLEEPOK));
		if (buf == nullptr) return fail(softc, 60070, ENOMEM);
		uint32_t len = ipf_nat_rule_to_wire(n, buf, n->in_size, caller());
		int error = ipf_outobjsz(softc, data, buf, IPFOBJ_NATRULE, static_cast<int>(len));
		kmem_free(buf, n->in_size);
		if (error != 0) return error;
		// Tells ipf_nat_delrule to delete the rule's sessions too. It is set on the stored rule,
		// since the caller's copy is merely the search key.
		n->in_flags |= IPN_PURGE;
	}
	nat_lock_scope g(softc, RW_WRITER, takelock);
	ipf_nat_delrule(softc, softn, n, 1);
	return 0;
}

int rule_command(ipf_main_soft* softc, ipf_nat_soft* softn, void* data, unsigned long cmd, bool takelock)
{
	ipf_nat_rule* np = nullptr;
	uint8_t* wire = nullptr;
	int error = rule_in(softc, data, &np, &wire);
	if (error != 0) return error;
	// Taken now because np may be freed or handed to the list before the wire buffer is released
	// at the end.
	const uint32_t size = np->in_size;
	if (cmd == IPFC_NAT_ADD) {
		error = rule_prepare(softc, softn, np);
		if (error == 0) error = rule_add(softc, softn, data, np, wire, takelock);
		// On success the list owns the rule and it must not be touched again; on failure it is
		// still private and is released here.
		if (error != 0) rule_discard(softc, np);
	} else {
		// Only the fields the equality test reads matter here.
		np->in_flags &= IPN_USERFLAGS;
		if (np->in_flags & IPN_SIPRANGE) np->in_nsrc.na_atype = FRI_RANGE;
		if (np->in_flags & IPN_DIPRANGE) np->in_ndst.na_atype = FRI_RANGE;
		if (np->in_flags & IPN_SPLIT) np->in_ndst.na_atype = FRI_SPLIT;
		// This repeats the normalisation of rule_prepare. A change to how rules are masked, typed
		// or mirrored there has to be made here as well, or loaded rules can no longer be found
		// for removal.
		if ((np->in_redir & NAT_MAPBLK) == 0) {
			for (ipf_nat_addr* na : ipf_nat_list_of<ipf_nat_addr, 2>{{&np->in_osrc, &np->in_odst}}.v)
				if (na->na_atype == FRI_NORMAL || na->na_atype == FRI_NONE) mask_addr(*na);
			if ((np->in_flags & (IPN_SPLIT | IPN_SIPRANGE)) == 0)
				for (ipf_nat_addr* na : ipf_nat_list_of<ipf_nat_addr, 2>{{&np->in_nsrc, &np->in_ndst}}.v)
					if (na->na_atype == FRI_NORMAL) mask_addr(*na);
		}
		if (np->in_v[0] != 6 && (np->in_redir & NAT_BIMAP) == NAT_BIMAP) {
			np->in_ndst.na_addr = np->in_osrc.na_addr;
			np->in_ndst.na_mask = np->in_osrc.na_mask;
			np->in_odst.na_addr = np->in_nsrc.na_addr;
			np->in_odst.na_mask = np->in_nsrc.na_mask;
		}
		// An added rule lost its negate bit of the table it was filed in.
		if (np->in_redir & NAT_REDIRECT) np->in_flags &= ~IPN_NOTDST;
		if (np->in_redir & (NAT_MAP | NAT_MAPBLK)) np->in_flags &= ~IPN_NOTSRC;
		error = rule_remove(softc, softn, data, np, cmd == IPFC_NAT_PURGE, takelock);
		// The plain free is enough on this path: no interface, proxy, lookup or timeout queue was
		// resolved for the search key.
		ipf_nat_rule_free(np);
	}
	kmem_free(wire, size);
	return error;
}

// ---- statistics

void side_out(const ipf_nat_side_stats& k, ipf_nat_side_stats_rec& r)
{
	r.ns_bucketlen = kaddr(k.ns_bucketlen);
	r.ns_table = kaddr(k.ns_table);
	// The counters follow the two address words in the same order.
	static_assert(offsetof(ipf_nat_side_stats_rec, ns_uncreate_miss) - offsetof(ipf_nat_side_stats_rec, ns_added) ==
	              40 * 4);
	// The counters are copied as one run of words. The assertion fixes the distance from first to
	// last at 40 words, so 41 are copied; adding a counter means changing both numbers.
	const uint32_t* from = &k.ns_added;
	uint32_t* to = &r.ns_added;
	for (int i = 0; i < 41; i++) to[i] = from[i];
}

int stats_out(ipf_main_soft* softc, ipf_nat_soft* softn, void* data)
{
	auto* rec = static_cast<ipf_nat_stats_rec*>(kmem_zalloc(sizeof(ipf_nat_stats_rec), KM_SLEEPOK));
	if (rec == nullptr) return fail(softc, 60070, ENOMEM);
	{
		// The record is filled under the lock and copied out after it is released, so the copy to
		// user space never runs with the table lock held.
		rw_guard g(&softc->nat_table_lock, RW_READER);
		const ipf_nat_stats& k = softn->ipf_nat_stat;
		rec->ns_instances = kaddr(softn->ipf_nat_instances);
		rec->ns_list = kaddr(softn->ipf_nat_list);
		rec->ns_maplist = kaddr(softn->ipf_hm_maplist);
		rec->ns_maptable = kaddr(softn->ipf_hm_maptable);
		rec->ns_active = k.ns_active;
		rec->ns_addtrpnt = k.ns_addtrpnt;
		rec->ns_divert_build = k.ns_divert_build;
		rec->ns_expire = k.ns_expire;
		rec->ns_flush_closing = k.ns_flush_closing;
		rec->ns_flush_state = k.ns_flush_state;
		rec->ns_flush_timeout = k.ns_flush_timeout;
		rec->ns_hm_new = k.ns_hm_new;
		rec->ns_hm_newfail = k.ns_hm_newfail;
		rec->ns_hm_addref = k.ns_hm_addref;
		rec->ns_hm_nullnp = k.ns_hm_nullnp;
		rec->ns_log_ok = 0;
		rec->ns_log_fail = 0;
		rec->ns_hostmap_sz = softn->ipf_nat_hostmap_sz;
		rec->ns_nattab_sz = softn->ipf_nat_table_sz;
		rec->ns_nattab_max = softn->ipf_nat_table_max;
		rec->ns_orphans = k.ns_orphans;
		rec->ns_rules = k.ns_rules;
		rec->ns_rules_map = k.ns_rules_map;
		rec->ns_rules_rdr = k.ns_rules_rdr;
		rec->ns_rultab_sz = softn->ipf_nat_maprules_sz;
		rec->ns_rdrtab_sz = softn->ipf_nat_rdrrules_sz;
		rec->ns_ticks = softc->ticks;
		rec->ns_wilds = k.ns_wilds;
		libkern::memcpy(rec->ns_proto, k.ns_proto, sizeof rec->ns_proto);
		for (int i = 0; i < 2; i++) {
			side_out(k.ns_side[i], rec->ns_side[i]);
			side_out(k.ns_side6[i], rec->ns_side6[i]);
			// Replaces the value side_out has just written with the address of the live bucket
			// table, so it has to come after that call.
			rec->ns_side[i].ns_table = kaddr(softn->ipf_nat_table[i]);
		}
	}
	int error = ipf_outobj(softc, data, rec, IPFOBJ_NATSTAT);
	kmem_free(rec, sizeof *rec);
	return error;
}

// ---- lookup

int nat_lookup(ipf_main_soft* softc, void* data)
{
	ipf_nat_lookup_record nl;
	int error = ipf_inobj(softc, data, nullptr, &nl, IPFOBJ_NATLOOKUP);
	if (error != 0) return error;
	ipf_nat_session* nat = nullptr;
	{
		// The lookup fills nl while the lock is held. Afterwards the session pointer is compared
		// with null and never followed, as the session may go away once the lock is dropped.
		rw_guard g(&softc->nat_table_lock, RW_READER);
		if (nl.nl_v == 4)
			nat = ipf_nat_lookupredir(softc, &nl);
		else if (nl.nl_v == 6)
			nat = ipf_nat6_lookupredir(softc, &nl);
	}
	// A version other than 4 or 6 also ends here, because no lookup ran and nat stayed null.
	if (nat == nullptr) return fail(softc, 60011, ESRCH);
	return ipf_outobj(softc, data, &nl, IPFOBJ_NATLOOKUP);
}

// ---- flushes

int flush_queue(ipf_main_soft* softc, ipf_timeoutqueue* q)
{
	int n = 0;
	// The head is read afresh on each turn, so the loop relies on ipf_nat_delete taking the
	// session off this queue.
	for (ipf_queueentry* tqe; (tqe = q->tq_head) != nullptr;) {
		ipf_nat_delete(softc, static_cast<ipf_nat_session*>(tqe->qe_parent), NL_FLUSH);
		n++;
	}
	return n;
}

// The caller holds the NAT table lock for writing. The result is the number reported to user
// space; a value that selects nothing gives 0, not an error.
int flush(ipf_main_soft* softc, ipf_nat_soft* softn, int which)
{
	switch (which) {
	case 0:
		return ipf_nat_flushtable(softc, softn);
	case 1:
		return ipf_nat_clearlist(softc, softn);
	case 2:
		softn->ipf_nat_stat.ns_flush_closing++;
		// The request is counted each time, but the early flush runs at most once in more than 10
		// ticks. After a flush at tick 100, a request at tick 110 returns 0 and one at tick 111
		// does the work.
		if (softc->ticks - softn->ipf_nat_last_force_flush > 10) {
			softn->ipf_nat_last_force_flush = softc->ticks;
			return ipf_nat_early_flush(softc, softn);
		}
		return 0;
	case 5:
	case 6:
	case 7:
	case 8:
	case 9:
	case 10:
	case 11:
		softn->ipf_nat_stat.ns_flush_state++;
		// The selector doubles as the index of the TCP timeout queue, so 5 empties queue 5.
		return flush_queue(softc, &softn->ipf_nat_tcptq[which]);
	default:
		break;
	}
	// Selectors below 30 that were not handled above do nothing. From 30 on the value is a number
	// of seconds.
	if (which < 30) return 0;
	softn->ipf_nat_stat.ns_flush_timeout++;
	// Idle longer than `which` seconds: 2 x which ticks.
	const u_int idle = 2u * static_cast<u_int>(which);
	int removed = 0;
	for (ipf_nat_session *nat = softn->ipf_nat_instances, *next; nat != nullptr; nat = next) {
		// Read before the deletion, which may free the session.
		next = nat->nat_next;
		if (softc->ticks - nat->nat_tqe.qe_touched > idle) {
			ipf_nat_delete(softc, nat, NL_FLUSH);
			removed++;
		}
	}
	return removed;
}

// ---- flush by expression

// Fields of one side: untranslated (0) or translated (1).
const ipf_addr& side_src(const ipf_nat_session* nat, int side) { return side ? nat->nat_nsrc : nat->nat_osrc; }
const ipf_addr& side_dst(const ipf_nat_session* nat, int side) { return side ? nat->nat_ndst : nat->nat_odst; }

constexpr auto addr_under = ipf_match_addr_under;

// Address tests of match commands 2-7: src and/or dst of either side of
// the given version against (address, mask) pairs.
bool match_addrs(const ipf_nat_session* nat, const uint32_t* vals, uint32_t nvals, uint32_t avail, int v,
                 bool src, bool dst)
{
	const int words = v == 4 ? 1 : 4;
	// Each pair takes twice the address length: 2 words for version 4, 8 for version 6. The loop
	// also stops when the next pair would pass avail. With version 4 and 5 words available, pairs
	// 0 and 1 are read and the odd word is ignored.
	for (uint32_t i = 0; i < nvals && (i + 1) * 2 * words <= avail; i++) {
		const uint32_t* pair = vals + i * 2 * words;
		for (int side = 0; side < 2; side++) {
			// The two sides of a session can be of different IP versions, so each side is tested
			// by its own version and skipped when it does not match.
			if (nat->nat_v[side] != v) continue;
			if (src && addr_under(side_src(nat, side), pair, words)) return true;
			if (dst && addr_under(side_dst(nat, side), pair, words)) return true;
		}
	}
	return false;
}

constexpr auto any_value = ipf_match_any_value;

// One element's test (before its negate flag).
bool match_one(ipf_main_soft* softc, const ipf_nat_session* nat, uint32_t cmd, const uint32_t* vals, uint32_t nvals,
               uint32_t avail)
{
	// The element's claimed count is cut to the words really present, which keeps the value tests
	// inside the array.
	const uint32_t n = nvals < avail ? nvals : avail;
	// Ports are stored in network order and compared in host order. The port tests look at the
	// translated source and destination ports only.
	const uint32_t nsport = ntohs(nat->nat_nsport), ndport = ntohs(nat->nat_ndport);
	switch (cmd) {
	case IPF_EXP_IP_PR:
		return any_value(vals, n, static_cast<uint32_t>(nat->nat_pr[1]));
	case IPF_EXP_IP_ADDR:
		return match_addrs(nat, vals, nvals, avail, 4, true, true);
	case IPF_EXP_IP_SRCADDR:
		return match_addrs(nat, vals, nvals, avail, 4, true, false);
	case IPF_EXP_IP_DSTADDR:
		return match_addrs(nat, vals, nvals, avail, 4, false, true);
	case IPF_EXP_IP6_ADDR:
		return match_addrs(nat, vals, nvals, avail, 6, true, true);
	case IPF_EXP_IP6_SRCADDR:
		return match_addrs(nat, vals, nvals, avail, 6, true, false);
	case IPF_EXP_IP6_DSTADDR:
		return match_addrs(nat, vals, nvals, avail, 6, false, true);
	case IPF_EXP_TCP_PORT:
	case IPF_EXP_UDP_PORT:
		return any_value(vals, n, nsport) || any_value(vals, n, ndport);
	case IPF_EXP_TCP_SPORT:
	case IPF_EXP_UDP_SPORT:
		return any_value(vals, n, nsport);
	case IPF_EXP_TCP_DPORT:
	case IPF_EXP_UDP_DPORT:
		return any_value(vals, n, ndport);
	case IPF_EXP_IDLE_GT:
		// With a value of 20, a session untouched for 21 ticks matches and one untouched for 20
		// does not. An element without a value never matches.
		return n >= 1 && vals[0] < softc->ticks - nat->nat_tqe.qe_touched;
	case IPF_EXP_TCP_STATE:
		return any_value(vals, n, nat->nat_tqe.qe_state[0]) || any_value(vals, n, nat->nat_tqe.qe_state[1]);
	default:
		return false;
	}
}

}  // namespace

// Whether a session matches a loaded match array: every element true (after
// its negate flag) up to the end marker.  An element naming a protocol in
// its high half that is not the session's translated-side protocol ends the
// evaluation with no match; the protocol is the low byte of that half, so
// the idle (0x1000001, none) and TCP state (0x1060002, TCP) tests fit the
// same scheme.  Reads never leave the array.
bool ipf_nat_matcharray(ipf_main_soft* softc, const ipf_nat_session* nat, const uint32_t* array)
{
	// The walker handles the element layout, the protocol check and the negate flag, and calls
	// back for the bare test. The caller keeps the session alive, which match_flush does by
	// holding the table lock for writing.
	return ipf_match_walk(array, static_cast<uint32_t>(nat->nat_pr[1]),
	                      [&](uint32_t cmd, const uint32_t* vals, uint32_t nvals, uint32_t avail) {
		                      return match_one(softc, nat, cmd, vals, nvals, avail);
	                      });
}

namespace {

int match_flush(ipf_main_soft* softc, ipf_nat_soft* softn, void* data, bool takelock)
{
	uint32_t* array = nullptr;
	// Loaded before the lock is taken, because it copies from user space.
	int error = ipf_matcharray_load(softc, data, nullptr, &array);
	if (error != 0) return error;
	uint32_t removed = 0;
	{
		nat_lock_scope g(softc, RW_WRITER, takelock);
		for (ipf_nat_session *nat = softn->ipf_nat_instances, *next; nat != nullptr; nat = next) {
			next = nat->nat_next;
			if (ipf_nat_matcharray(softc, nat, array)) {
				ipf_nat_delete(softc, nat, NL_FLUSH);
				removed++;
			}
		}
	}
	kern_free(array);  // allocated by ipf_matcharray_load
	// data is the kernel's copy of the object header, so the count goes straight into its return
	// value field. It is zero when nothing matched, which still counts as success.
	libkern::memcpy(static_cast<uint8_t*>(data) + IPF_OBJ_RETVAL_OFF, &removed, sizeof removed);
	return 0;
}

// ---- session save and restore

ipf_nat_session* session_by_addr(ipf_nat_soft* softn, uint32_t addr)
{
	// The saved value is compared and never turned back into a pointer, so a stale or made-up one
	// merely finds no session. The caller holds the table lock.
	for (ipf_nat_session* nat = softn->ipf_nat_instances; nat != nullptr; nat = nat->nat_next)
		if (kaddr(nat) == addr) return nat;
	return nullptr;
}

// The slot grows with the rule but has a fixed minimum, which also applies to a session without a
// rule. save_size and save_session both use it, so the size reported is the size that save later
// demands.
uint32_t rule_slot_size(const ipf_nat_session* nat)
{
	return nat->nat_ptr != nullptr && nat->nat_ptr->in_size > NAT_SAVE_RULE_SZ ? nat->nat_ptr->in_size
	                                                                          : NAT_SAVE_RULE_SZ;
}

int save_size(ipf_main_soft* softc, ipf_nat_soft* softn, void* data)
{
	ipf_nat_getsz ng;
	libkern::memcpy(&ng, data, sizeof ng);
	rw_guard g(&softc->nat_table_lock, RW_READER);
	ipf_nat_session* nat;
	// A zero pointer asks about the first session. An empty list answers with size 0 and success,
	// which tells the caller there is nothing to save.
	if (ng.ng_ptr == 0) {
		nat = softn->ipf_nat_instances;
		if (nat == nullptr) {
			ng.ng_sz = 0;
			libkern::memcpy(data, &ng, sizeof ng);
			return 0;
		}
	} else {
		nat = session_by_addr(softn, ng.ng_ptr);
		if (nat == nullptr) return fail(softc, 60026, ESRCH);
	}
	// The proxy session is not carried: its layout belongs to the proxies.
	ng.ng_sz = nat_save_proxy_off(rule_slot_size(nat)) + 4;
	libkern::memcpy(data, &ng, sizeof ng);
	return 0;
}

// The filter rule's slot holds its 400-byte base and the first 8 bytes of
// its names, recorded as such.
void frule_out(const ipf_rule* fr, uint8_t* slot, kauth_cred_t priv)
{
	// The scratch buffer has room for the whole rule with all its names, since ipf_rule_to_wire
	// writes them before they are cut to the slot. A name length of 20 is recorded as 8.
	const size_t room = (fr->fr_size > static_cast<int32_t>(NAT_SAVE_FRULE_SZ) ? static_cast<size_t>(fr->fr_size)
	                                                                           : NAT_SAVE_FRULE_SZ) +
	                    static_cast<size_t>(fr->fr_namelen > 0 ? fr->fr_namelen : 0);
	// The caller holds the table lock, so this must not sleep.
	auto* tmp = static_cast<uint8_t*>(kmem_zalloc(room, KM_NONBLOCK));
	if (tmp == nullptr) return;
	auto* w = reinterpret_cast<ipf_rule_wire*>(tmp);
	ipf_rule_to_wire(fr, w, priv);
	if (w->fr_namelen > static_cast<int32_t>(NAT_SAVE_FRULE_SZ - IPF_RULE_WIRE_BASE))
		w->fr_namelen = NAT_SAVE_FRULE_SZ - IPF_RULE_WIRE_BASE;
	w->fr_size = NAT_SAVE_FRULE_SZ;
	libkern::memcpy(slot, tmp, NAT_SAVE_FRULE_SZ);
	kmem_free(tmp, room);
}

int save_session(ipf_main_soft* softc, ipf_nat_soft* softn, void* data)
{
	ipf_obj obj;
	auto* fixed = static_cast<ipf_nat_save_record*>(kmem_zalloc(NAT_SAVE_FIXED_SZ, KM_SLEEPOK));
	if (fixed == nullptr) return fail(softc, 60029, ENOMEM);
	int error = ipf_inobj(softc, data, &obj, fixed, IPFOBJ_NATSAVE);
	// These are read ahead of the error check so the buffer can be freed once; it was zeroed, so a
	// failed read gives zeros.
	const uint32_t dsize = fixed->ipn_dsize, cursor = fixed->ipn_next;
	kmem_free(fixed, NAT_SAVE_FIXED_SZ);
	if (error != 0) return error;
	// The size must cover the fixed part, stay under the limit, and not exceed what the caller
	// declared for its own buffer, since dsize bytes are written back later.
	if (dsize < NAT_SAVE_FIXED_SZ || dsize > NAT_SAVE_MAX || dsize > obj.ipfo_size) return fail(softc, 60028, EINVAL);
	auto* rec = static_cast<uint8_t*>(kmem_zalloc(dsize, KM_SLEEPOK));
	if (rec == nullptr) return fail(softc, 60029, ENOMEM);
	auto* ipn = reinterpret_cast<ipf_nat_save_record*>(rec);
	const kauth_cred_t priv = caller();
	{
		rw_guard g(&softc->nat_table_lock, RW_READER);
		ipf_nat_session* nat;
		// Zero starts at the head of the list, any other value names the session to save. Since
		// the last record also carries zero as its next value, the caller must stop there or it
		// starts over.
		if (cursor == 0) {
			nat = softn->ipf_nat_instances;
			if (nat == nullptr) error = fail(softc, 60030, ENOENT);
		} else {
			nat = session_by_addr(softn, cursor);
			if (nat == nullptr) error = fail(softc, 60031, ESRCH);
		}
		if (error == 0) {
			const uint32_t rulesz = rule_slot_size(nat);
			// Tested before anything is written, because the rule slot's size moves all the
			// offsets behind it. The extra 4 bytes hold the trailing size word.
			if (nat_save_proxy_off(rulesz) + 4 > dsize) {
				error = fail(softc, 60074, ENOBUFS);
			} else {
				// The address of the following session is what the caller sends back as its cursor
				// for the next save.
				ipn->ipn_next = kaddr(nat->nat_next);
				ipn->ipn_rulesz = rulesz;
				ipf_nat_session_to_wire(nat, reinterpret_cast<ipf_nat_session_wire*>(ipn->ipn_nat), priv);
				if (nat->nat_ptr != nullptr)
					(void)ipf_nat_rule_to_wire(nat->nat_ptr, rec + offsetof(ipf_nat_save_record, ipn_ipnat),
					                           rulesz, priv);
				if (nat->nat_fr != nullptr) frule_out(nat->nat_fr, rec + nat_save_frule_off(rulesz), priv);
				const uint32_t total = dsize;
				libkern::memcpy(rec + nat_save_dsize_off(rulesz), &total, 4);
			}
		}
	}
	// The copy out waits until the table lock has been dropped; by now rec holds a complete
	// snapshot.
	if (error == 0) error = ipf_outobjsz(softc, data, rec, IPFOBJ_NATSAVE, static_cast<int>(dsize));
	kmem_free(rec, dsize);
	return error;
}

// A filter rule of a save record made private to the restored session:
// nothing of the saved copy's pointers, references, data or type survives;
// it matches no packet list.
ipf_rule* frule_in(const uint8_t* slot)
{
	ipf_rule_wire w;
	static_assert(sizeof w == NAT_SAVE_FRULE_SZ);
	libkern::memcpy(&w, slot, sizeof w);
	// A length outside the slot's name area is treated as having no names, which bounds both the
	// allocation and the copy that follow.
	if (w.fr_namelen < 0 || w.fr_namelen > static_cast<int32_t>(NAT_SAVE_FRULE_SZ - IPF_RULE_WIRE_BASE))
		w.fr_namelen = 0;
	w.fr_size = NAT_SAVE_FRULE_SZ;
	ipf_rule* fr = ipf_rule_alloc(w.fr_namelen);
	if (fr == nullptr) return nullptr;
	ipf_rule_from_wire(&w, sizeof w, fr);
	fr->fr_data = nullptr;
	fr->fr_dsize = 0;
	fr->fr_type = 0;
	fr->fr_ref = 1;
	fr->fr_flags |= FR_COPIED;
	ipf_mutex_init(&fr->fr_lock);
	return fr;
}

// Undoes a restore that has not reached the tables.
void restore_discard(ipf_main_soft* softc, ipf_nat_session* nat, ipf_rule* fr)
{
	// The session's reference to its private rule is dropped under the write lock, which releasing
	// a rule needs. Not for use once ipf_nat_finalise has succeeded, as the session is then in the
	// tables.
	if (nat->nat_ptr != nullptr) {
		ipf_nat_rule* np = nat->nat_ptr;
		nat->nat_ptr = nullptr;
		rw_guard g(&softc->nat_table_lock, RW_WRITER);
		ipf_nat_rule_deref(softc, &np);
	}
	if (fr != nullptr) (void)ipf_derefrule(softc, &fr);
	kmem_free(nat, sizeof *nat);
}

// Step 3 of restore: the session must not exist already.
int restore_exists(ipf_main_soft* softc, ipf_nat_session* nat)
{
	ipf_pktinfo fin;
	libkern::memset(&fin, 0, sizeof fin);
	fin.pi_main_soft = softc;
	fin.pi_v = static_cast<uint8_t>(nat->nat_v[0]);
	fin.pi_p = static_cast<uint8_t>(nat->nat_pr[0]);
	fin.pi_rev = nat->nat_rev;
	// The lookups take host order ports from the packet description, while the session keeps them
	// in network order.
	fin.pi_data[0] = ntohs(nat->nat_ndport);
	fin.pi_data[1] = ntohs(nat->nat_nsport);
	// No wildcard search: it would take the table lock for writing.
	const uint32_t lflags = nat->nat_flags & IPN_TCPUDPICMP;
	const uint32_t p = static_cast<uint32_t>(nat->nat_pr[0]);
	rw_guard g(&softc->nat_table_lock, RW_READER);
	// An inbound session is sought with the outbound lookup and an outbound one with the inbound
	// lookup. An unknown direction is refused, which also protects the later steps from it.
	switch (nat->nat_dir) {
	case NAT_INBOUND:
	case NAT_DIVERTIN:
		if (ipf_nat_outlookup(&fin, lflags, p, nat->nat_ndst.in4, nat->nat_nsrc.in4) != nullptr)
			return fail(softc, 60041, EEXIST);
		return 0;
	case NAT_OUTBOUND:
	case NAT_DIVERTOUT:
		fin.pi_v = static_cast<uint8_t>(nat->nat_v[1]);
		if (ipf_nat_inlookup(&fin, lflags, p, nat->nat_ndst.in4, nat->nat_nsrc.in4) != nullptr)
			return fail(softc, 60040, EEXIST);
		return 0;
	default:
		return fail(softc, 60042, EINVAL);
	}
}

// Restores one session from a save record of recsz bytes in the kernel.
int restore_record(ipf_main_soft* softc, ipf_nat_soft* softn, void* data, uint8_t* rec, uint32_t recsz)
{
	auto* ipn = reinterpret_cast<ipf_nat_save_record*>(rec);
	const uint32_t rulesz = ipn->ipn_rulesz != 0 ? ipn->ipn_rulesz : NAT_SAVE_RULE_SZ;
	// The order counts: rulesz is bounded on both sides before it enters the offset sum, so the
	// sum cannot wrap. A recorded size of zero means the standard slot.
	if (rulesz < NAT_SAVE_RULE_SZ || rulesz > NAT_RULE_MAX || nat_save_proxy_off(rulesz) + 4 > recsz)
		return fail(softc, 60050, EINVAL);
	const uint8_t* rslot = rec + offsetof(ipf_nat_save_record, ipn_ipnat);
	ipf_nat_rule_wire rfixed;
	libkern::memcpy(&rfixed, rslot, sizeof rfixed);
	// A zero rule size marks a session saved without a rule. Otherwise the rule has to fit its
	// slot and pass the same checks as one from an add command.
	const bool hasrule = rfixed.in_size != 0;
	if (hasrule && (rfixed.in_size > rulesz || !rule_wire_sane(&rfixed, rfixed.in_size)))
		return fail(softc, 60050, EINVAL);
	ipf_nat_session_wire w;
	libkern::memcpy(&w, ipn->ipn_nat, sizeof w);

	// 1. The session from its wire form: no lock, link, pointer or queue
	// state of the saved copy survives.
	auto* nat = static_cast<ipf_nat_session*>(kmem_zalloc(sizeof(ipf_nat_session), KM_SLEEPOK));
	if (nat == nullptr) return fail(softc, 60037, ENOMEM);
	ipf_nat_session_from_wire(&w, nat);
	// Only sessions with version 4 on both sides are restored; the existence check and the packet
	// description below use version 4 addresses.
	if (nat->nat_v[0] != 4 || nat->nat_v[1] != 4) {
		kmem_free(nat, sizeof *nat);
		return fail(softc, 60061, EPROTONOSUPPORT);
	}
	// The names come from the record, so termination is forced before they are read as strings.
	nat->nat_ifnames[0][LIFNAMSIZ - 1] = '\0';
	nat->nat_ifnames[1][LIFNAMSIZ - 1] = '\0';

	// 2. Its rule: a private copy, marked deleted, whose proxy, lookups,
	// interfaces and divert header are found again here.
	if (hasrule) {
		ipf_nat_rule* np = ipf_nat_rule_from_wire(rslot, rfixed.in_size, false);
		if (np == nullptr) {
			kmem_free(nat, sizeof *nat);
			return fail(softc, 60038, ENOMEM);
		}
		// The rule is never put in the list or its tables. The flag makes ipf_nat_delrule skip the
		// table removal for it, and its single use count is the session's reference.
		np->in_flags |= IPN_DELETE;
		np->in_use = 1;
		ipf_mutex_init(&np->in_lock);
		{
			rw_guard g(&softc->nat_table_lock, RW_WRITER);
			softn->ipf_nat_stat.ns_rules++;
			// Rule destruction uncounts its kind as well.
			if (np->in_redir & NAT_REDIRECT) softn->ipf_nat_stat.ns_rules_rdr++;
			if (np->in_redir & (NAT_MAP | NAT_MAPBLK)) softn->ipf_nat_stat.ns_rules_map++;
		}
		// Attached before the steps that can fail, so restore_discard releases the rule together
		// with the session.
		nat->nat_ptr = np;
		// The order follows from the data: interfaces first, then the address blocks that read
		// them, then the divert header built from the next addresses. Whatever fails here is
		// reported as 60039.
		int error = ipf_nat_resolverule(softc, np);
		if (error == 0) error = ipf_nat_addrblocks(softc, np, 1);
		if (error == 0 && (np->in_redir & NAT_DIVERTUDP)) error = build_divert(softc, softn, np);
		if (error != 0) {
			restore_discard(softc, nat, nullptr);
			return fail(softc, 60039, ESRCH);
		}
	}

	int error = restore_exists(softc, nat);
	if (error != 0) {
		restore_discard(softc, nat, nullptr);
		return error;
	}

	// 4. Proxy sessions are not carried (the proxies own their layout);
	// the restored session starts without one.

	// 5. The filter rule: a private copy, or the one a live session holds.
	ipf_rule* fr = nullptr;
	// Kept from the wire form, because the native session does not carry the saved pointer.
	const uint32_t frslot = w.nat_fr;
	if (nat->nat_flags & SI_NEWFR) {
		fr = frule_in(rec + nat_save_frule_off(rulesz));
		if (fr == nullptr) {
			restore_discard(softc, nat, nullptr);
			return fail(softc, 60046, ENOMEM);
		}
		auto* wn = reinterpret_cast<ipf_nat_session_wire*>(ipn->ipn_nat);
		// The caller gets the address of the new rule in its record. Placed in a later record,
		// that value lets another session share the rule through the branch below.
		wn->nat_fr = kaddr(fr);
		(void)ipf_outobjsz(softc, data, rec, IPFOBJ_NATSAVE, static_cast<int>(recsz));
	} else if (frslot != 0) {
		{
			rw_guard g(&softc->nat_table_lock, RW_READER);
			for (ipf_nat_session* n = softn->ipf_nat_instances; n != nullptr; n = n->nat_next)
				if (n->nat_fr != nullptr && kaddr(n->nat_fr) == frslot) {
					// The reference is taken while the read lock still keeps the session, and with
					// it the rule, in place. If no live session holds the rule, the restore fails
					// instead of going on without it.
					fr = n->nat_fr;
					mutex_enter(&fr->fr_lock);
					fr->fr_ref++;
					mutex_exit(&fr->fr_lock);
					break;
				}
		}
		if (fr == nullptr) {
			restore_discard(softc, nat, nullptr);
			return fail(softc, 60047, ESRCH);
		}
	}

	// 6. Into the tables.  The reference taken above is the session's: the
	// rule is attached after finalisation, which would take another.
	ipf_pktinfo fin;
	libkern::memset(&fin, 0, sizeof fin);
	fin.pi_main_soft = softc;
	fin.pi_v = 4;
	fin.pi_p = static_cast<uint8_t>(nat->nat_pr[0]);
	fin.pi_out = nat->nat_dir & 1;
	{
		rw_guard g(&softc->nat_table_lock, RW_WRITER);
		if (ipf_nat_finalise(&fin, nat) == 0) {
			nat->nat_fr = fr;
			return 0;
		}
	}
	// Reached after the guard's block has ended, because restore_discard takes the table lock
	// itself.
	restore_discard(softc, nat, fr);
	return fail(softc, 60048, ENOMEM);
}

int restore_session(ipf_main_soft* softc, ipf_nat_soft* softn, void* data)
{
	uint32_t recsz = NAT_SAVE_FIXED_SZ;
	auto* rec = static_cast<uint8_t*>(kmem_zalloc(recsz, KM_SLEEPOK));
	if (rec == nullptr) return fail(softc, 60035, ENOMEM);
	int error = ipf_inobj(softc, data, nullptr, rec, IPFOBJ_NATSAVE);
	// The buffer was zeroed, so this read is defined even when the copy in failed; the error is
	// tested before the value is used.
	const uint32_t dsize = reinterpret_cast<ipf_nat_save_record*>(rec)->ipn_dsize;
	if (error == 0 && dsize > NAT_SAVE_MAX) error = fail(softc, 60034, ENOMEM);
	// A record no longer than the fixed part is used as already read. A larger one is fetched
	// again whole, and restore_record then works from the actual buffer size, not from the size
	// word in the second copy.
	if (error == 0 && dsize > NAT_SAVE_FIXED_SZ) {
		kmem_free(rec, recsz);
		recsz = dsize;
		rec = static_cast<uint8_t*>(kmem_zalloc(recsz, KM_SLEEPOK));
		if (rec == nullptr) return fail(softc, 60035, ENOMEM);
		error = ipf_inobjsz(softc, data, rec, IPFOBJ_NATSAVE, static_cast<int>(recsz));
	}
	if (error == 0) error = restore_record(softc, softn, data, rec, recsz);
	kmem_free(rec, recsz);
	return error;
}

// ---- iteration

// The successor of a list element the token stands on, or the head; an
// element taken off its list meanwhile ends the walk.
ipf_nat_session* session_after(ipf_nat_soft* softn, ipf_nat_session* cur)
{
	if (cur == nullptr) return softn->ipf_nat_instances;
	// The token's reference keeps the element's memory valid, but after removal its next pointer
	// leads nowhere useful, so the link state is checked first.
	return session_list::linked(cur) ? cur->nat_next : nullptr;
}

ipf_nat_rule* rule_after(ipf_nat_soft* softn, ipf_nat_rule* cur)
{
	if (cur == nullptr) return softn->ipf_nat_list;
	// ipf_nat_delrule sets the flag when it unlinks a rule, so the flag serves as the test for
	// still being listed.
	return (cur->in_flags & IPN_DELETE) == 0 ? cur->in_next : nullptr;
}

ipf_hostmap_entry* hostmap_after(ipf_nat_soft* softn, ipf_hostmap_entry* cur)
{
	return cur == nullptr ? softn->ipf_hm_maplist : cur->hm_next;
}

// One item out as an object of the caller's version, so a 4.1 caller gets
// its own layout through the conversions of the object transport.
int item_out(ipf_main_soft* softc, uint32_t rev, int type, uint32_t uaddr, void* rec, uint32_t size)
{
	// The transport normally works from a header in user space. Here one is built in the kernel,
	// with the caller's revision and the item's address, so that the usual conversions apply.
	ipf_obj o{};
	o.ipfo_rev = rev;
	o.ipfo_size = size;
	o.ipfo_ptr = uaddr;
	o.ipfo_type = type;
	const int error = ipf_outobjk(softc, &o, rec);
	// A conversion's failure keeps its own last error; a plain copy fault
	// is the iterator's.
	if (error != 0 && rev >= ipf_objbytes[type].minver) return fail(softc, 60049, EFAULT);
	return error;
}

int iterate(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_token* token, const struct ipf_genericiter& it,
            uint32_t rev)
{
	void* out = ipf_uaddr(it.igi_data);
	const kauth_cred_t priv = caller();
	// The element handed out last time, on which the token still holds a reference. That reference
	// is dropped only after the successor has been found and the token moved on.
	void* prev = token->ipt_data;
	void* next = nullptr;
	bool more = false;
	int error = 0;

	switch (it.igi_type) {
	case IPFTOKEN_NATSESSION: {
		ipf_nat_session_wire w;
		libkern::memset(&w, 0, sizeof w);
		{
			rw_guard g(&softc->nat_table_lock, RW_READER);
			ipf_nat_session* nat = session_after(softn, static_cast<ipf_nat_session*>(prev));
			if (nat != nullptr) {
				mutex_enter(&nat->nat_lock);
				// This reference passes to the token and keeps the session in memory until the
				// next call, after the table lock has been released.
				nat->nat_ref++;
				mutex_exit(&nat->nat_lock);
				ipf_nat_session_to_wire(nat, &w, priv);
				more = nat->nat_next != nullptr;
			}
			next = nat;
		}
		// The token advances before the copy out, so a failed copy does not leave the new
		// reference without an owner; the next call continues behind this item.
		token->ipt_data = next;
		error = item_out(softc, rev, IPFOBJ_NATSESSION, it.igi_data, &w, sizeof w);
		if (prev != nullptr) {
			auto* p = static_cast<ipf_nat_session*>(prev);
			ipf_nat_deref(softc, &p);
		}
		break;
	}
	case IPFTOKEN_NATRULE: {
		uint8_t* buf = nullptr;
		uint32_t len = IPF_NAT_RULE_WIRE_SIZE, bufsz = 0;
		{
			rw_guard g(&softc->nat_table_lock, RW_READER);
			ipf_nat_rule* np = rule_after(softn, static_cast<ipf_nat_rule*>(prev));
			if (np != nullptr) {
				bufsz = np->in_size;
				// Allocated without sleeping because the table lock is held, which is also what
				// keeps the rule's size from changing under the copy.
				buf = static_cast<uint8_t*>(kmem_zalloc(bufsz, KM_NONBLOCK));
				if (buf == nullptr) {
					error = fail(softc, 60070, ENOMEM);
					break;
				}
				np->in_use++;
				len = ipf_nat_rule_to_wire(np, buf, bufsz, priv);
				more = np->in_next != nullptr;
			}
			next = np;
		}
		token->ipt_data = next;
		if (buf == nullptr) {
			ipf_nat_rule_wire zero;
			libkern::memset(&zero, 0, sizeof zero);
			error = item_out(softc, rev, IPFOBJ_NATRULE, it.igi_data, &zero, sizeof zero);
		} else {
			error = item_out(softc, rev, IPFOBJ_NATRULE, it.igi_data, buf, len);
			kmem_free(buf, bufsz);
		}
		if (prev != nullptr) {
			auto* p = static_cast<ipf_nat_rule*>(prev);
			// Releasing the last reference may destroy the rule, so the write lock is taken. The
			// read lock from above has ended by then, as it cannot be upgraded in place.
			rw_guard g(&softc->nat_table_lock, RW_WRITER);
			ipf_nat_rule_deref(softc, &p);
		}
		break;
	}
	case IPFTOKEN_HOSTMAP: {
		ipf_hostmap_entry_wire w;
		libkern::memset(&w, 0, sizeof w);
		{
			rw_guard g(&softc->nat_table_lock, RW_READER);
			ipf_hostmap_entry* hm = hostmap_after(softn, static_cast<ipf_hostmap_entry*>(prev));
			if (hm != nullptr) {
				hm->hm_ref++;
				ipf_hostmap_to_wire(hm, &w, priv);
				more = hm->hm_next != nullptr;
			}
			next = hm;
		}
		token->ipt_data = next;
		if (copyout(&w, out, sizeof w) != 0) error = fail(softc, 60049, EFAULT);
		if (prev != nullptr) {
			auto* p = static_cast<ipf_hostmap_entry*>(prev);
			rw_guard g(&softc->nat_table_lock, RW_WRITER);
			ipf_nat_hostmapdel(softc, &p);
		}
		break;
	}
	default:
		return fail(softc, 60053, EINVAL);
	}
	// Past the end: the zeroed item went out and the walk is complete.
	(void)more;
	if (next == nullptr) ipf_token_mark_complete(token);
	return error;
}

int iterator(ipf_main_soft* softc, ipf_nat_soft* softn, void* data, int uid, void* ctx)
{
	struct ipf_genericiter it;
	ipf_obj hdr;
	int error = ipf_inobj(softc, data, &hdr, &it, IPFOBJ_GENITER);
	if (error != 0) return error;
	ipf_token* token = ipf_token_find(softc, static_cast<int>(it.igi_type), uid, ctx);
	if (token == nullptr) return 0;
	if (it.igi_data == 0) {
		error = fail(softc, 60052, EFAULT);
	} else if (it.igi_type == IPFTOKEN_NATFRAG) {
		error = ipf_frag_nat_next(softc, token, &it);
	} else if (it.igi_type == IPFTOKEN_NATSESSION || it.igi_type == IPFTOKEN_NATRULE ||
	           it.igi_type == IPFTOKEN_HOSTMAP) {
		// Exactly one item goes out per call; the token remembers the position between calls.
		if (it.igi_nitems != 1)
			error = fail(softc, 60075, ENOSPC);
		else
			error = iterate(softc, softn, token, it, hdr.ipfo_rev);
	} else {
		error = fail(softc, 60053, EINVAL);
	}
	// Balances the reference taken by ipf_token_find and is reached on the error paths as well.
	rw_guard g(&softc->tokens_lock, RW_WRITER);
	(void)ipf_token_deref(softc, token);
	return error;
}

// ---- tables

int bucket_lengths(ipf_main_soft* softc, ipf_nat_soft* softn, void* data)
{
	ipf_nat_table_req req;
	int error = ipf_inobj(softc, data, nullptr, &req, IPFOBJ_LOOKUPREF);
	if (error != 0) return error;
	if (req.ita_type != 2 && req.ita_type != 3) return fail(softc, 60058, EINVAL);
	// Type 2 selects side 0 and type 3 selects side 1.
	const int side = static_cast<int>(req.ita_type) - 2;
	// The allocation may sleep and so cannot be made under the lock. The table may be resized in
	// between, so the size is checked again before copying; if it changed, the buffer is dropped
	// and the loop runs again.
	for (;;) {
		uint32_t n;
		{
			rw_guard g(&softc->nat_table_lock, RW_READER);
			n = softn->ipf_nat_table_sz;
		}
		const size_t bytes = n * sizeof(uint32_t);
		auto* copy = static_cast<uint32_t*>(kmem_zalloc(bytes, KM_SLEEPOK));
		if (copy == nullptr) return fail(softc, 60059, ENOMEM);
		bool same;
		{
			rw_guard g(&softc->nat_table_lock, RW_READER);
			same = softn->ipf_nat_table_sz == n;
			// Without a bucket length array the caller receives zeros from the fresh buffer.
			if (same && softn->ipf_nat_stat.ns_side[side].ns_bucketlen != nullptr)
				libkern::memcpy(copy, softn->ipf_nat_stat.ns_side[side].ns_bucketlen, bytes);
		}
		if (same) {
			error = copyout(copy, ipf_uaddr(req.ita_table), bytes) != 0 ? fail(softc, 60059, EFAULT) : 0;
			kmem_free(copy, bytes);
			return error;
		}
		kmem_free(copy, bytes);  // resized meanwhile: once more at the new size
	}
}

int tcp_queue_table(ipf_main_soft* softc, ipf_nat_soft* softn, void* data)
{
	ipf_tq_rec tab[IPF_TCP_NSTATES];
	libkern::memset(tab, 0, sizeof tab);
	for (int i = 0; i < IPF_TCP_NSTATES; i++) {
		ipf_timeoutqueue& q = softn->ipf_nat_tcptq[i];
		// Each queue is read under its own lock, so a single entry is consistent in itself, but
		// the table as a whole is not one snapshot.
		mutex_enter(&q.tq_lock);
		tab[i].tq_ttl = q.tq_ttl;
		tab[i].tq_head = kaddr(q.tq_head);
		tab[i].tq_tail = kaddr(q.tq_tail);
		tab[i].tq_next = kaddr(q.tq_next);
		tab[i].tq_pnext = kaddr(q.tq_pnext);
		tab[i].tq_ref = q.tq_ref;
		tab[i].tq_flags = q.tq_flags;
		mutex_exit(&q.tq_lock);
	}
	static_assert(sizeof tab == 576);
	return ipf_outobj(softc, data, tab, IPFOBJ_STATETQTAB);
}

int int_in(const void* data) { return ipf_ctl_int_in(data); }
void int_out(void* data, int v) { ipf_ctl_int_out(data, v); }

}  // namespace

// ---- entry points

int ipf_nat_ioctl(ipf_main_soft* softc, void* data, unsigned long cmd, int mode, int uid, void* ctx)
{
	ipf_nat_soft* softn = nat_soft(softc);
	const bool writable = (mode & IPF_FWRITE) != 0;
	// Passed on to the rule, flush and match flush commands. The statistics, lookup, save, restore
	// and iteration paths take the table lock themselves, so they must not be called with it held.
	const bool takelock = (mode & IPF_NAT_LOCKHELD) == 0;

	if (ipf_ctl_write_denied(writable)) return fail(softc, 60001, EPERM);

	switch (cmd) {
	case IPFC_NAT_ADD:
		if (!writable) return fail(softc, 60006, EPERM);
		return rule_command(softc, softn, data, cmd, takelock);
	case IPFC_NAT_DEL:
	case IPFC_NAT_PURGE:
		if (!writable) return fail(softc, 60009, EPERM);
		return rule_command(softc, softn, data, cmd, takelock);
	case IPFC_NAT_STATS:
		return stats_out(softc, softn, data);
	case IPFC_NAT_LOOKUP:
		return nat_lookup(softc, data);
	case IPFC_NAT_PROXY:
		return ipf_proxy_ioctl(softc, data, static_cast<uint32_t>(cmd), mode, ctx);
	case IPFC_NAT_FLUSH: {
		if (!writable) return fail(softc, 60012, EPERM);
		// The same integer is input and output: the selector is read before the count of removed
		// sessions overwrites it.
		const int which = int_in(data);
		int n;
		{
			nat_lock_scope g(softc, RW_WRITER, takelock);
			n = flush(softc, softn, which);
		}
		// Runs after the table lock scope has closed, with the selector and not the count.
		ipf_proxy_flush(softc->proxy_soft, which);
		int_out(data, n);
		return 0;
	}
	case IPFC_NAT_LOG_CLEAR:
		if (!writable) return fail(softc, 60002, EPERM);
		int_out(data, ipf_log_clear(softc, IPL_LOGNAT));
		return 0;
	case IPFC_NAT_LOG_WAITING:
		int_out(data, ipf_log_bytesused(softc, IPL_LOGNAT));
		return 0;
	case IPFC_NAT_LOCK:
		if (!writable) return fail(softc, 60015, EPERM);
		return ipf_ctl_lock(data, &softn->ipf_nat_lock);
	case IPFC_NAT_RESTORE:
		if (!writable) return fail(softc, 60016, EACCES);
		return restore_session(softc, softn, data);
	case IPFC_NAT_SAVE:
		// Saving is refused until the lock switch has been turned on through IPFC_NAT_LOCK; the
		// size query asks for the same.
		if (!softn->ipf_nat_lock) return fail(softc, 60018, EACCES);
		return save_session(softc, softn, data);
	case IPFC_NAT_SAVE_SIZE:
		if (!softn->ipf_nat_lock) return fail(softc, 60017, EACCES);
		return save_size(softc, softn, data);
	case IPFC_NAT_SETLOG:
		if (!writable) return fail(softc, 60003, EPERM);
		softn->ipf_nat_logging = int_in(data);
		return 0;
	case IPFC_NAT_GETLOG:
		int_out(data, softn->ipf_nat_logging);
		return 0;
	case IPFC_NAT_ITER:
		return iterator(softc, softn, data, uid, ctx);
	case IPFC_NAT_TABLE:
		return bucket_lengths(softc, softn, data);
	case IPFC_NAT_TOKEN_DEL:
		return ipf_token_del(softc, int_in(data), uid, ctx);
	case IPFC_NAT_TQTAB:
		return tcp_queue_table(softc, softn, data);
	case IPFC_NAT_MATCHFLUSH:
		if (!writable) return fail(softc, 60014, EPERM);
		return match_flush(softc, softn, data, takelock);
	default:
		return fail(softc, 60020, EINVAL);
	}
}

int ipf_nat_resolverule(ipf_main_soft* softc, ipf_nat_rule* np)
{
	resolve_ifps(softc, np);
	// An offset of -1 means the rule names no proxy. A name that cannot be read or is not
	// registered fails the rule.
	if (np->in_plabel != -1) {
		const char* name = ipf_nat_rule_name(np, np->in_plabel);
		// Redirect rules look the proxy up by the protocol of side 0, other rules by that of side
		// 1.
		const uint32_t pr = static_cast<uint32_t>((np->in_redir & NAT_REDIRECT) ? np->in_pr[0] : np->in_pr[1]);
		np->in_apr = name != nullptr ? ipf_proxy_lookup(softc->proxy_soft, pr, name) : nullptr;
		if (np->in_apr == nullptr) return fail(softc, 60022, ENOENT);
	}
	return 0;
}

// Removes a rule from the list and its table; with `purge` and the rule's
// purge flag its sessions go too.  The caller holds the NAT table lock for
// writing.
void ipf_nat_delrule(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_rule* np, int purge)
{
	rule_list(softn->ipf_nat_list, softn->ipf_nat_list_tail).remove(np);
	if (purge && (np->in_flags & IPN_PURGE)) {
		for (ipf_nat_session *nat = softn->ipf_nat_instances, *next; nat != nullptr; nat = next) {
			// The deletion may free the session, so the successor is read first.
			next = nat->nat_next;
			if (nat->nat_ptr == np) ipf_nat_delete(softc, nat, NL_PURGE);
		}
	}
	// A rule already marked was never filed or has been taken out before, and removing it from its
	// table again would corrupt the chains.
	if ((np->in_flags & IPN_DELETE) == 0) {
		const bool v6 = np->in_v[0] == 6;
		if (np->in_redir & NAT_REDIRECT) v6 ? ipf_nat6_delrdr(softn, np) : ipf_nat_delrdr(softn, np);
		if (np->in_redir & (NAT_MAP | NAT_MAPBLK)) v6 ? ipf_nat6_delmap(softn, np) : ipf_nat_delmap(softn, np);
	}
	np->in_flags |= IPN_DELETE;
	// Gives up the list's reference. Sessions or iteration tokens may still hold the rule, but
	// this caller must not use it afterwards.
	ipf_nat_rule_deref(softc, &np);
}

// Prepares the four address blocks of a rule in the order untranslated
// source, untranslated destination, new source, new destination, with the
// interface of the rule's direction; the first error is returned.
int ipf_nat_addrblocks(ipf_main_soft* softc, ipf_nat_rule* np, int initial)
{
	// Redirect rules take interface-derived addresses from the second interface, other rules from
	// the first. When no second name was given, resolve_ifps made the two the same.
	struct ifnet* ifp = np->in_ifps[(np->in_redir & NAT_REDIRECT) ? 1 : 0];
	const int v = np->in_v[0] == 6 ? 6 : 4;
	for (ipf_nat_addr* na : ipf_nat_list_of<ipf_nat_addr, 4>{{&np->in_osrc, &np->in_odst, &np->in_nsrc, &np->in_ndst}}.v) {
		int error = nextaddrinit(softc, np, *na, initial, ifp, v);
		if (error != 0) return error;
	}
	return 0;
}
