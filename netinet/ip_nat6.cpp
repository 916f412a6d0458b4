// IPv6 address translation: map and rdr rules over the same rules,
// sessions, tables and queues as IPv4, with 128-bit addresses, no header
// checksum and the addresses carried in every transport checksum (ICMPv6
// included, RFC 4443 section 2.3).  Neighbour discovery, router and
// multicast listener messages are never translated.
#include "netinet/ip_nat.h"

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "netinet/in.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_nat_impl.h"
#include "netinet/ip_nat_rec.h"
#include "netinet/ip_nat_xlate.h"
#include "netinet/ip_proxy.h"
#include "netinet/ip_sync.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

using namespace ipf_nat_xlate;

namespace {

// packet_class lets through just these two informational types. icmperr_path uses the request
// value a second way, as the border below which an ICMPv6 type is an error.
constexpr uint8_t ICMP6_ECHO_REQUEST_TYPE = 128, ICMP6_ECHO_REPLY_TYPE = 129;

using map_chain = basic_ilist<link_of<&ipf_nat_rule::in_mnext, &ipf_nat_rule::in_pmnext>>;
using rdr_chain = basic_ilist<link_of<&ipf_nat_rule::in_rnext, &ipf_nat_rule::in_prnext>>;

inline ipf_nat_soft* nat_soft(const ipf_pktinfo* fin) { return static_cast<ipf_nat_soft*>(fin->pi_main_soft->nat_soft); }

inline bool real_ifp(const void* ifp) { return ifp != nullptr && ifp != reinterpret_cast<void*>(-1); }

inline bool eq6(const ipf_addr& a, const ipf_addr& b) { return libkern::memcmp(&a, &b, sizeof a) == 0; }

inline bool zero6(const ipf_addr& a) { return (a.i6[0] | a.i6[1] | a.i6[2] | a.i6[3]) == 0; }

// A full mask marks a /128 block. Paired with an all-zero address it has another meaning in the
// allocators: use the address of the interface.
inline bool ones6(const ipf_addr& a)
{
	return (a.i6[0] & a.i6[1] & a.i6[2] & a.i6[3]) == 0xffffffffu;
}

// The words stay in network order, since AND works bit by bit and both operands share the same
// order.
ipf_addr and6(const ipf_addr& a, const ipf_addr& m)
{
	ipf_addr r;
	for (int i = 0; i < 4; i++) r.i6[i] = a.i6[i] & m.i6[i];
	return r;
}

// Sum of the eight 16-bit words, host order: what a transport checksum
// over the pseudo-header sees of an address.
uint32_t sum16(const ipf_addr& a)
{
	// Eight words add up to at most 8 * 65535 = 524280, so 32 bits hold the sum of several
	// addresses plus ports unfolded. For 2001:db8::1 the result is 0x2001 + 0x0db8 + 0x0001 =
	// 0x2dba.
	uint32_t s = 0;
	for (uint16_t w : a.i6_16) s += ntohs(w);
	return s;
}

// Folds once, so the result can still be wider than 16 bits: 0x1ffff gives 0x10000. Where a strict
// 16-bit value is needed, fold16 repeats the step.
uint32_t fold1(uint32_t x) { return (x & 0xffff) + (x >> 16); }

// Ports of a packet for the lookups, network order.
void lookup_ports(const ipf_pktinfo* fin, uint32_t flags, uint32_t p, uint32_t* sport, uint32_t* dport)
{
	*sport = *dport = 0;
	// pi_data holds TCP and UDP ports in host order, hence htons. The ICMPv6 identifier is kept
	// there just as the packet carries it and is passed on unswapped. Other protocols leave both
	// ports at 0.
	if (p == IPPROTO_TCP || p == IPPROTO_UDP) {
		*sport = htons(static_cast<uint16_t>(fin->pi_data[0]));
		*dport = htons(static_cast<uint16_t>(fin->pi_data[1]));
	} else if (p == IPPROTO_ICMPV6) {
		if (flags & IPN_ICMPERR)
			*sport = fin->pi_data[1] & 0xffff;
		else
			*dport = fin->pi_data[1] & 0xffff;
	}
}

uint32_t bucket(const ipf_addr& a, uint32_t sp, const ipf_addr& b, uint32_t dp, uint32_t size)
{
	// The source hash seeds the destination hash, so the order of the two pairs matters. Callers
	// give the pairs as the packet being looked up carries them: its source with sport, its
	// destination with dport.
	return ipf_nat6_hashfn(&b, ipf_nat6_hashfn(&a, sp) + dp) % size;
}

// The key of a rule in its table: S(address AND mask) of a plain block,
// 0 otherwise; the prefix length registered with it.
uint32_t rule_key(const ipf_nat_addr& na, int* bits)
{
	if (na.na_atype != FRI_NORMAL) {
		*bits = 0;
		// A block without a plain address and mask cannot be hashed by prefix, so it is filed
		// under key 0 with the all-zero mask. rule_search gets there by masking the packet address
		// to zero, which relies on the all-zero address hashing to bucket 0.
		return 0;
	}
	*bits = count6bits(na.na_mask.i6);
	// Masking first means that host bits written in a rule do not alter its key. rule_search
	// hashes the masked packet address with the same seed 0, which is what makes the two keys
	// meet.
	ipf_addr m = and6(na.na_addr, na.na_mask);
	return ipf_nat6_hashfn(&m, 0);
}

const ipf_addr* rule_mask(const ipf_nat_addr& na)
{
	// Kept static because callers receive a pointer to it. Add and delete both get their mask
	// here, so they register and release the same one.
	static const ipf_addr zero{};
	return na.na_atype == FRI_NORMAL ? &na.na_mask : &zero;
}

// Appends, because rule_search takes rules in chain order and an earlier rule has to keep its
// precedence. Chain and next must name the same pair of links, otherwise the walk follows one list
// while the insert changes another. The walk is linear in the length of the bucket.
template <class Chain>
void file_at_end(ipf_nat_rule*& head, ipf_nat_rule* np, ipf_nat_rule* ipf_nat_rule::* next)
{
	Chain c(head);
	if (head == nullptr) {
		c.insert_head(np);
		return;
	}
	ipf_nat_rule* last = head;
	while (last->*next != nullptr) last = last->*next;
	Chain::insert_after(last, np);
}

}  // namespace

// The result is b minus a, word by word and modulo 2^32. With a = ::1 and b = ::3 it is 2; with
// the arguments swapped it is 0xfffffffe.
uint32_t ipf_nat6_ip6subtract(const ipf_addr* a, const ipf_addr* b)
{
	uint32_t s = 0;
	for (int i = 0; i < 8; i++) s += static_cast<uint32_t>(ntohs(b->i6_16[i])) - ntohs(a->i6_16[i]);
	return s;
}

// ---- rule tables

void ipf_nat6_addmap(ipf_nat_soft* softn, ipf_nat_rule* np)
{
	int bits;
	// Slot 1 of in_hv belongs to the map side and keeps the whole key; the reduction to a bucket
	// happens where the table is indexed.
	np->in_hv[1] = rule_key(np->in_osrc, &bits);
	// rule_search probes the table once per registered mask, so a rule whose mask was not added
	// here would not be looked for under its own prefix.
	ipf_inet6_mask_add(bits, rule_mask(np->in_osrc), &softn->ipf_nat6_map_mask);
	file_at_end<map_chain>(softn->ipf_nat_map_rules[np->in_hv[1] % softn->ipf_nat_maprules_sz], np,
	                       &ipf_nat_rule::in_mnext);
}

// The inbound twin of ipf_nat6_addmap: keyed on the original destination, with slot 0 of in_hv,
// the rdr mask set and the in_rnext links. Because the links are separate, one rule can be in both
// tables at once.
void ipf_nat6_addrdr(ipf_nat_soft* softn, ipf_nat_rule* np)
{
	int bits;
	np->in_hv[0] = rule_key(np->in_odst, &bits);
	ipf_inet6_mask_add(bits, rule_mask(np->in_odst), &softn->ipf_nat6_rdr_mask);
	file_at_end<rdr_chain>(softn->ipf_nat_rdr_rules[np->in_hv[0] % softn->ipf_nat_rdrrules_sz], np,
	                       &ipf_nat_rule::in_rnext);
}

// Prefix length and mask are worked out again from in_osrc, not remembered. The block must
// therefore be unchanged since ipf_nat6_addmap, or a different mask would be released than the one
// that was registered.
void ipf_nat6_delmap(ipf_nat_soft* softn, ipf_nat_rule* np)
{
	int bits;
	(void)rule_key(np->in_osrc, &bits);
	ipf_inet6_mask_del(bits, rule_mask(np->in_osrc), &softn->ipf_nat6_map_mask);
	map_chain::remove(np);
}

// The same condition holds as for ipf_nat6_delmap, here for in_odst: the block has to be as it was
// when the rule was added.
void ipf_nat6_delrdr(ipf_nat_soft* softn, ipf_nat_rule* np)
{
	int bits;
	(void)rule_key(np->in_odst, &bits);
	ipf_inet6_mask_del(bits, rule_mask(np->in_odst), &softn->ipf_nat6_rdr_mask);
	rdr_chain::remove(np);
}

int ipf_nat6_ruleaddrinit(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_rule* np)
{
	// A bimap rule also works inbound, so its rdr half is derived by mirroring. Mapping
	// 2001:db8:1::/48 to 2001:db8:2::/48 yields an inbound half that matches destinations in
	// 2001:db8:2::/48 and sends them to 2001:db8:1::/48. This precedes ipf_nat_addrblocks so that
	// the call finds all four blocks filled in.
	if ((np->in_redir & NAT_BIMAP) == NAT_BIMAP) {
		np->in_ndst.na_addr = np->in_osrc.na_addr;
		np->in_ndst.na_mask = np->in_osrc.na_mask;
		np->in_odst.na_addr = np->in_nsrc.na_addr;
		np->in_odst.na_mask = np->in_nsrc.na_mask;
	}
	int error = ipf_nat_addrblocks(softc, np, 1);
	if (error != 0) return error;
	if (np->in_redir & NAT_DIVERTUDP) {
		// The allocation does not wait for memory, so it can fail in normal operation; the rule is
		// then refused with ENOMEM.
		struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_HEADER);
		if (m == nullptr) {
			softn->ipf_nat_stat.ns_divert_build++;
			softc->last_error = 60073;
			return ENOMEM;
		}
		uint8_t* p = mtod(m, uint8_t*);
		libkern::memset(p, 0, 48);
		// Builds a header template by byte offset: 0x60 is version 6, byte 6 the next header, byte
		// 7 the hop limit, and the addresses lie at 8 and 24. The UDP header starts at 40, with
		// source port, destination port and a length of 8 that counts just the UDP header itself.
		p[0] = 0x60;
		p[6] = IPPROTO_UDP;
		p[7] = 255;
		libkern::memcpy(p + 8, &np->in_nsrc.na_nextaddr, 16);
		libkern::memcpy(p + 24, &np->in_ndst.na_nextaddr, 16);
		const uint16_t sport = htons(np->in_spnext), dport = htons(np->in_dpnext), ulen = htons(8);
		libkern::memcpy(p + 40, &sport, 2);
		libkern::memcpy(p + 42, &dport, 2);
		libkern::memcpy(p + 44, &ulen, 2);
		m->m_len = 48;
		m->m_pkthdr.pktlen = 48;
		// From here on the rule holds the pointer to the template, so whoever frees the rule has
		// to release the mbuf as well.
		np->in_divmp = m;
	}
	return 0;
}

// ---- lookups

ipf_nat_session* ipf_nat6_outlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, const ipf_addr* src,
                                    const ipf_addr* dst)
{
	// Finds the session of a packet on its way out. Table 0 is hashed by the tuple such a packet
	// carries, whether it opens or continues a mapped flow or answers a redirected one.
	ipf_nat_soft* softn = nat_soft(fin);
	uint32_t sport, dport;
	lookup_ports(fin, flags, p, &sport, &dport);
	const bool icmp = p == IPPROTO_ICMPV6;
	// The ports take part in the hash even when flags later switches off the port comparison, so
	// such a lookup still sees just the sessions of this one bucket.
	const uint32_t hv = bucket(*src, sport, *dst, dport, softn->ipf_nat_table_sz);
	for (ipf_nat_session* nat = softn->ipf_nat_table[0][hv]; nat != nullptr; nat = nat->nat_hnext[0]) {
		// Interfaces are compared if both are known. A null on either side acts as a wildcard.
		if (nat->nat_ifps[1] != nullptr && fin->pi_ifp != nullptr && nat->nat_ifps[1] != fin->pi_ifp) continue;
		if (static_cast<uint32_t>(nat->nat_pr[1]) != p) continue;
		bool ok;
		switch (nat->nat_dir) {
		case NAT_INBOUND:
		case NAT_DIVERTIN:
			// An outgoing packet of an inbound session is a reply, so it runs from the translated
			// destination back to the client. If client C:4000 was redirected from P:80 to S:8080,
			// the reply leaves as S:8080 to C:4000 and has to equal nat_ndst:nat_ndport and
			// nat_nsrc:nat_nsport.
			ok = nat->nat_v[1] == 6 && eq6(nat->nat_ndst, *src) && eq6(nat->nat_nsrc, *dst) &&
			     (icmp ? nat->nat_nicmpid == dport
			           : (nat->nat_ndport == sport && nat->nat_nsport == dport) || !(flags & IPN_TCPUDP));
			break;
		case NAT_OUTBOUND:
		case NAT_DIVERTOUT:
			// An outgoing packet of an outbound session still has its untranslated tuple, so the
			// original fields are compared. Without IPN_TCPUDP in flags, addresses and protocol
			// are enough for a protocol other than ICMPv6.
			ok = nat->nat_v[0] == 6 && eq6(nat->nat_osrc, *src) && eq6(nat->nat_odst, *dst) &&
			     (icmp ? nat->nat_oicmpid == dport
			           : (nat->nat_osport == sport && nat->nat_odport == dport) || !(flags & IPN_TCPUDP));
			break;
		default:
			ok = false;
			break;
		}
		if (!ok) continue;
		if (nat->nat_ptr != nullptr && nat->nat_aps != nullptr && ipf_proxy_match(fin, nat) != 0) continue;
		// A session that was made without an interface is tied to the first one it is matched on,
		// along with that interface's MTU. Later packets on a different interface then fail the
		// test at the top of the loop.
		if (nat->nat_ifps[1] == nullptr && fin->pi_ifp != nullptr) {
			nat->nat_ifps[1] = fin->pi_ifp;
			nat->nat_mtu[1] = fin->pi_ifp->if_mtu;
		}
		return nat;
	}
	softn->ipf_nat_stat.ns_side6[1].ns_lookup_miss++;
	return nullptr;
}

// Finds the session of an arriving packet through table 1. mapdst is the destination as the packet
// carries it, which for a mapped flow is the translated source address.
ipf_nat_session* ipf_nat6_inlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, const ipf_addr* src,
                                   const ipf_addr* mapdst)
{
	ipf_nat_soft* softn = nat_soft(fin);
	uint32_t sport, dport;
	lookup_ports(fin, flags, p, &sport, &dport);
	const bool icmp = p == IPPROTO_ICMPV6;
	const uint32_t hv = bucket(*src, sport, *mapdst, dport, softn->ipf_nat_table_sz);
	for (ipf_nat_session* nat = softn->ipf_nat_table[1][hv]; nat != nullptr; nat = nat->nat_hnext[1]) {
		if (nat->nat_ifps[0] != nullptr && fin->pi_ifp != nullptr && nat->nat_ifps[0] != fin->pi_ifp) continue;
		if (static_cast<uint32_t>(nat->nat_pr[0]) != p) continue;
		bool ok;
		switch (nat->nat_dir) {
		case NAT_INBOUND:
		case NAT_DIVERTIN:
			ok = nat->nat_v[0] == 6 && eq6(nat->nat_osrc, *src) && eq6(nat->nat_odst, *mapdst) &&
			     (icmp ? nat->nat_oicmpid == dport
			           : (nat->nat_osport == sport && nat->nat_odport == dport) || !(flags & IPN_TCPUDP));
			break;
		case NAT_DIVERTOUT:
			// Sessions marked nat_dlocal are not found from the inbound side; the outbound case
			// below repeats the test for sessions that do not come through here.
			if (nat->nat_dlocal) continue;
			[[fallthrough]];
		case NAT_OUTBOUND:
			// The reply to a mapped flow arrives at the translated source. If A:5000 was mapped to
			// M:40000 towards S:443, the packet S:443 to M:40000 must equal nat_ndst:nat_ndport
			// and nat_nsrc:nat_nsport.
			ok = nat->nat_v[1] == 6 && !nat->nat_dlocal && eq6(nat->nat_ndst, *src) &&
			     eq6(nat->nat_nsrc, *mapdst) &&
			     (icmp ? nat->nat_nicmpid == dport
			           : (nat->nat_ndport == sport && nat->nat_nsport == dport) || !(flags & IPN_TCPUDP));
			break;
		default:
			ok = false;
			break;
		}
		if (!ok) continue;
		// Unlike in ipf_nat6_outlookup, the proxy is consulted only if the caller asked for TCP or
		// UDP matching.
		if (nat->nat_ptr != nullptr && nat->nat_aps != nullptr && (flags & IPN_TCPUDP) &&
		    ipf_proxy_match(fin, nat) != 0)
			continue;
		if (nat->nat_ifps[0] == nullptr && fin->pi_ifp != nullptr) {
			nat->nat_ifps[0] = fin->pi_ifp;
			nat->nat_mtu[0] = fin->pi_ifp->if_mtu;
		}
		return nat;
	}
	softn->ipf_nat_stat.ns_side6[0].ns_lookup_miss++;
	return nullptr;
}

ipf_nat_session* ipf_nat6_lookupredir(ipf_main_soft* softc, ipf_nat_lookup_record* nl)
{
	ipf_pktinfo fin;
	// The lookups expect a packet, so a blank one is made up from the record. The zeroed pi_ifp
	// matters: it turns off the interface comparison and keeps the query from tying a session to
	// an interface.
	libkern::memset(&fin, 0, sizeof fin);
	fin.pi_main_soft = softc;
	fin.pi_v = 6;
	uint32_t p;
	if (nl->nl_flags & IPN_TCP)
		p = IPPROTO_TCP;
	else if (nl->nl_flags & IPN_UDP)
		p = IPPROTO_UDP;
	else if (nl->nl_flags & (IPN_ICMPERR | IPN_ICMPQUERY))
		p = IPPROTO_ICMPV6;
	else
		p = 0;
	fin.pi_p = static_cast<uint8_t>(p);
	const uint32_t flags = static_cast<uint32_t>(nl->nl_flags) & IPN_TCPUDPICMP;
	ipf_addr in, out, real;
	libkern::memcpy(&in, nl->nl_inip, 16);
	libkern::memcpy(&out, nl->nl_outip, 16);
	libkern::memcpy(&real, nl->nl_realip, 16);

	ipf_nat_session* nat;
	// For the inbound question the record supplies the remote end and the outside address, and the
	// answer is the original destination. When nothing is found the record is left as it was.
	if (static_cast<uint32_t>(nl->nl_flags) & IPN_IN) {
		// Ports are in network order in the record and in host order in pi_data.
		fin.pi_data[0] = ntohs(nl->nl_realport);
		fin.pi_data[1] = ntohs(nl->nl_outport);
		nat = ipf_nat6_inlookup(&fin, flags, p, &real, &out);
		if (nat != nullptr) {
			libkern::memcpy(nl->nl_inip, &nat->nat_odst, 16);
			nl->nl_inport = nat->nat_odport;
		}
		return nat;
	}
	fin.pi_data[0] = ntohs(nl->nl_inport);
	fin.pi_data[1] = ntohs(nl->nl_outport);
	nat = ipf_nat6_outlookup(&fin, flags, p, &in, &out);
	if (nat == nullptr) return nullptr;
	// Asks whether the translated tuple can also be found from the inbound side. The flag doubles
	// as the answer: it is cleared when a session is found and stays set when there is none.
	if (static_cast<uint32_t>(nl->nl_flags) & IPN_FINDFORWARD) {
		ipf_pktinfo fi2;
		libkern::memset(&fi2, 0, sizeof fi2);
		fi2.pi_main_soft = softc;
		fi2.pi_v = 6;
		fi2.pi_p = static_cast<uint8_t>(nat->nat_pr[0]);
		fi2.pi_data[0] = ntohs(nat->nat_ndport);
		fi2.pi_data[1] = ntohs(nat->nat_nsport);
		if (ipf_nat6_inlookup(&fi2, flags, static_cast<uint32_t>(nat->nat_pr[0]), &nat->nat_ndst, &nat->nat_nsrc) !=
		    nullptr)
			nl->nl_flags &= ~static_cast<int32_t>(IPN_FINDFORWARD);
	}
	libkern::memcpy(nl->nl_realip, &nat->nat_ndst, 16);
	nl->nl_realport = nat->nat_ndport;
	return nat;
}

// ---- rule tests and address selection

int ipf_nat6_match(ipf_pktinfo* fin, ipf_nat_rule* np)
{
	// Gives 0 for an address inside the block and nonzero outside it. An address type with no test
	// here counts as inside.
	auto differs = [&](const ipf_nat_addr& na, const ipf_addr& a) -> int {
		// na_addr is compared as it stands, so it must not have bits set outside its mask;
		// otherwise no packet would match the rule.
		if (na.na_atype == FRI_NORMAL) return !eq6(and6(a, na.na_mask), na.na_addr);
		if (na.na_atype == FRI_LOOKUP && na.na_func != nullptr)
			return na.na_func(fin->pi_main_soft, na.na_ptr, 6, const_cast<ipf_addr*>(&a), fin->pi_plen);
		return 0;
	};
	// The result is compared as an int with 0 or 1. An inverted rule therefore needs exactly 1
	// from the address test: a lookup function that returns -1 makes both the plain and the
	// inverted form fail.
	if (differs(np->in_osrc, fin->pi_src) != ((np->in_flags & IPN_NOTSRC) != 0)) return 0;
	if (differs(np->in_odst, fin->pi_dst) != ((np->in_flags & IPN_NOTDST) != 0)) return 0;
	// A short packet or a later fragment has no usable ports. It falls through to the last test,
	// which accepts it only if the rule compares no ports.
	if ((fin->pi_p == IPPROTO_TCP || fin->pi_p == IPPROTO_UDP) && !(fin->pi_flx & (PI_SHORT | PI_FRAGBODY)))
		return ipf_tcpudpchk(fin, reinterpret_cast<const ipf_tcpudp*>(&np->in_tuc));
	return np->in_tuc.ftu_src.frp_cmp == 0 && np->in_tuc.ftu_dst.frp_cmp == 0;
}

int ipf_nat6_nextaddr(ipf_pktinfo* fin, ipf_nat_addr* na, ipf_addr* old, ipf_addr* dst)
{
	ipf_nat_soft* softn = nat_soft(fin);
	ipf_nat_side_stats& st = softn->ipf_nat_stat.ns_side6[fin->pi_out ? 1 : 0];
	switch (na->na_atype) {
	case FRI_NORMAL:
	case FRI_DYNAMIC:
	case FRI_LOOKUP:
	case FRI_RANGE:
	case FRI_NETMASKED:
		break;
	default:
		return -1;
	}
	if (na->na_function != 0) {
		// With a destination list the list picks the address, and the block rules further down are
		// bypassed.
		if (na->na_function == IPLT_DSTLIST) {
			uint32_t a[4];
			if (ipf_dstlist_select_node(fin, na->na_ptr, a, nullptr) != 0) return -1;
			libkern::memcpy(dst, a, 16);
			return 0;
		}
		st.ns_badnextaddr++;
		return -1;
	}
	// Two special blocks come before the ordinary case. 0/0 keeps the old address; 0/128 takes the
	// current address of the packet's interface, so it follows address changes. Otherwise
	// na_nextaddr is handed out without being advanced.
	if (zero6(na->na_addr) && zero6(na->na_mask)) {
		*dst = *old;
	} else if (zero6(na->na_addr) && ones6(na->na_mask)) {
		ipf_addr mask;
		if (ipf_ifpaddr(fin->pi_main_soft, 6, FRI_DYNAMIC, fin->pi_ifp, dst, &mask) == -1) {
			st.ns_ifpaddrfail++;
			return -1;
		}
	} else {
		*dst = na->na_nextaddr;
	}
	return 0;
}

namespace {

// Adds one to the 128-bit number, beginning with the lowest word. The carry moves on only if a
// word turned to zero: low words 00000001 ffffffff become 00000002 00000000.
void inc6(ipf_addr& a)
{
	for (int i = 3; i >= 0; i--) {
		a.i6[i] = htonl(ntohl(a.i6[i]) + 1);
		if (a.i6[i] != 0) break;
	}
}

// Keeps the rule's next source address inside its block: past the top of
// the network it comes back to network + 1.
void wrap6(ipf_nat_rule* np)
{
	// Tests the successor of the next address, so the highest address of the block is passed over
	// as well as the network address. In 2001:db8::/126, both ::3 and ::0 turn into ::1, while ::1
	// and ::2 stay. A /128 has no network + 1 inside it, which is why the caller leaves single
	// hosts out.
	ipf_addr next = np->in_nsrc.na_nextaddr;
	inc6(next);
	ipf_addr net = and6(np->in_nsrc.na_addr, np->in_nsrc.na_mask);
	if (!eq6(and6(next, np->in_nsrc.na_mask), net) || eq6(np->in_nsrc.na_nextaddr, net)) {
		np->in_nsrc.na_nextaddr = net;
		inc6(np->in_nsrc.na_nextaddr);
	}
}

bool single_host(const ipf_nat_addr& na) { return ones6(na.na_mask); }

}  // namespace

// Map allocation (direction 1): the translated source and port.
int ipf_nat6_newmap(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni)
{
	// Proposes a source address and port, asks ipf_nat6_inlookup whether the reply would hit an
	// existing session, and tries again until a free pair turns up. Returns 0 with the session's
	// tuples filled in, or -1. The rule's next address and port advance as a side effect, so calls
	// on one rule must not overlap.
	ipf_nat_soft* softn = nat_soft(fin);
	ipf_nat_side_stats& st = softn->ipf_nat_stat.ns_side6[1];
	ipf_nat_rule* np = ni->nai_np;
	const uint32_t flags = nat->nat_flags;
	const bool tcpudp = (flags & IPN_TCPUDP) != 0;
	uint16_t sport = 0, dport = 0;
	if (tcpudp) {
		sport = htons(static_cast<uint16_t>(fin->pi_data[0]));
		dport = htons(static_cast<uint16_t>(fin->pi_data[1]));
	} else if (flags & IPN_ICMPQUERY) {
		sport = static_cast<uint16_t>(fin->pi_data[1]);
	}
	// The starting point is remembered so that the search can tell when it has gone through the
	// whole range.
	const ipf_addr st_ip = np->in_nsrc.na_nextaddr;
	const uint16_t st_port = np->in_spnext;
	ipf_addr in{};
	uint16_t port = 0;

	for (uint32_t l = 0;; l++) {
		port = 0;
		// One address and no port range leave a single candidate, so a second round could only
		// repeat the first.
		if (single_host(np->in_nsrc) && np->in_spnext == 0 && l > 0) {
			st.ns_exhausted++;
			return -1;
		}
		// With equal masks the host part is carried over: under 2001:db8:1::/64 to
		// 2001:db8:2::/64, 2001:db8:1::25 becomes 2001:db8:2::25. The OR needs an in_nsrc address
		// without host bits.
		if ((np->in_redir & NAT_BIMAP) == NAT_BIMAP &&
		    eq6(np->in_osrc.na_mask, np->in_nsrc.na_mask)) {
			for (int i = 0; i < 4; i++)
				in.i6[i] = np->in_nsrc.na_addr.i6[i] | (fin->pi_src.i6[i] & ~np->in_osrc.na_mask.i6[i]);
		} else if (zero6(np->in_nsrc.na_addr) && ones6(np->in_nsrc.na_mask)) {
			ipf_addr mask;
			if (l > 0 || ipf_ifpaddr(fin->pi_main_soft, 6, FRI_DYNAMIC, fin->pi_ifp, &in, &mask) == -1) {
				st.ns_new_ifpaddr++;
				return -1;
			}
		} else if (zero6(np->in_nsrc.na_addr) && zero6(np->in_nsrc.na_mask)) {
			if (l > 0) {
				st.ns_exhausted++;
				return -1;
			}
			in = fin->pi_src;
		} else {
			in = np->in_nsrc.na_nextaddr;
			// Without a port range only the address can vary, so it moves on once a round has
			// failed. The candidate was copied beforehand, so the step shows in the following
			// round.
			if (!single_host(np->in_nsrc) && np->in_spnext == 0 && l > 0) inc6(np->in_nsrc.na_nextaddr);
		}

		if ((tcpudp || (flags & IPN_ICMPERR)) && np->in_spnext != 0) {
			// Either the next port in turn or a random one from the inclusive range: for 40000 to
			// 40009 the modulus is 10, giving 40000 + 0..9. in_spmin must not be above in_spmax.
			if (np->in_flags & IPN_SEQUENTIAL)
				port = np->in_spnext;
			else
				port = static_cast<uint16_t>(ipf_random() % (np->in_spmax - np->in_spmin + 1u) + np->in_spmin);
			port = htons(port);
			// Advances for random ports too, where it merely counts attempts. After the last port
			// the range starts again and a block moves to its next address. The test for 0 catches
			// the step past 65535 in a 16-bit port.
			np->in_spnext++;
			if (np->in_spnext > np->in_spmax || np->in_spnext == 0) {
				np->in_spnext = np->in_spmin;
				if (!single_host(np->in_nsrc)) inc6(np->in_nsrc.na_nextaddr);
			}
		}
		if (!single_host(np->in_nsrc) && !zero6(np->in_nsrc.na_mask)) wrap6(np);
		// When the rule chose no port, the session keeps the source port or query identifier of
		// the packet.
		if (port == 0 && (flags & (IPN_TCPUDPICMP))) port = sport;

		// Would the reply find an existing session?
		const uint32_t s0 = fin->pi_data[0], s1 = fin->pi_data[1];
		// pi_data is borrowed to describe the reply, which comes from the destination port to the
		// candidate port. The real values are put back straight after the lookup, since later
		// steps read them.
		if (tcpudp) {
			fin->pi_data[0] = ntohs(dport);
			fin->pi_data[1] = ntohs(port);
		} else if (flags & IPN_ICMPQUERY) {
			fin->pi_data[1] = port;
		}
		ipf_nat_session* natl =
		    ipf_nat6_inlookup(fin, flags & ~(SI_WILDP | LK_SEARCH), fin->pi_p, &fin->pi_dst, &in);
		fin->pi_data[0] = s0;
		fin->pi_data[1] = s1;
		if (natl == nullptr) break;
		// Back at the starting address and port, the range is used up. With a single address and
		// ports 40000 to 40009, that is after ten rounds, whichever port came first.
		if (np->in_spnext != 0 && np->in_spnext == st_port && !zero6(st_ip) &&
		    eq6(np->in_nsrc.na_nextaddr, st_ip)) {
			st.ns_wrap++;
			return -1;
		}
		// Bounds the search when the return to the starting point does not end it, as in a large
		// block without ports.
		if (l > 0xffff) {
			st.ns_exhausted++;
			return -1;
		}
	}

	// A map rule changes the source alone, so the original and translated destination are the
	// same.
	nat->nat_osrc = fin->pi_src;
	nat->nat_nsrc = in;
	nat->nat_odst = fin->pi_dst;
	nat->nat_ndst = fin->pi_dst;
	if (nat->nat_hm == nullptr)
		nat->nat_hm = ipf_nat6_hostmap(softn, np, &fin->pi_src, &fin->pi_dst, &in, 0);
	if (tcpudp) {
		nat->nat_osport = sport;
		nat->nat_nsport = port;
		nat->nat_odport = dport;
		nat->nat_ndport = dport;
		// The port goes into the first two transport bytes right here, provided the buffer holds
		// them. The checksum is dealt with separately, through the difference that
		// ipf_nat6_finalise computes.
		if (fin->pi_dp != nullptr && l4_room(fin) >= 2) libkern::memcpy(fin->pi_dp, &port, 2);
	} else if (flags & IPN_ICMPQUERY) {
		nat->nat_oicmpid = sport;
		nat->nat_nicmpid = port;
		// The identifier of an echo message lies at bytes 4 and 5, hence the need for six bytes.
		if (fin->pi_dp != nullptr && l4_room(fin) >= 6) libkern::memcpy(static_cast<uint8_t*>(fin->pi_dp) + 4, &port, 2);
		fin->pi_data[1] = port;
	}
	return 0;
}

// rdr allocation (direction 0): the translated destination and port.
int ipf_nat6_newrdr(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni)
{
	// Chooses one translated destination and gives up if it is taken, where ipf_nat6_newmap would
	// go on looking. Returns -1 on failure; 0 and 1 are both success for ipf_nat6_add.
	ipf_nat_soft* softn = nat_soft(fin);
	ipf_nat_side_stats& st = softn->ipf_nat_stat.ns_side6[0];
	ipf_nat_rule* np = ni->nai_np;
	const uint32_t flags = nat->nat_flags;
	uint16_t sport = 0, dport = 0;
	if (flags & IPN_ICMPQUERY) {
		dport = static_cast<uint16_t>(fin->pi_data[1]);
	} else {
		sport = htons(static_cast<uint16_t>(fin->pi_data[0]));
		dport = htons(static_cast<uint16_t>(fin->pi_data[1]));
	}
	int move = 1;
	ipf_addr in;
	// In a split rule na_addr and na_mask hold two target addresses, not a block, and na_nextaddr
	// alternates between them. This case has to come first, because the tests below would read the
	// second address as a mask.
	if (np->in_flags & IPN_SPLIT) {
		in = np->in_ndst.na_nextaddr;
		if (eq6(in, np->in_ndst.na_addr)) {
			np->in_ndst.na_nextaddr = np->in_ndst.na_mask;
			move = 0;
		} else {
			np->in_ndst.na_nextaddr = np->in_ndst.na_addr;
		}
	} else if (zero6(np->in_ndst.na_addr) && ones6(np->in_ndst.na_mask)) {
		ipf_addr mask;
		if (ipf_ifpaddr(fin->pi_main_soft, 6, FRI_DYNAMIC, fin->pi_ifp, &in, &mask) == -1) {
			st.ns_new_ifpaddr++;
			return -1;
		}
	} else if (zero6(np->in_ndst.na_addr) && zero6(np->in_ndst.na_mask)) {
		in = fin->pi_dst;
	} else if ((np->in_redir & NAT_BIMAP) == NAT_BIMAP && eq6(np->in_ndst.na_mask, np->in_odst.na_mask)) {
		for (int i = 0; i < 4; i++)
			in.i6[i] = np->in_ndst.na_addr.i6[i] | (fin->pi_dst.i6[i] & ~np->in_ndst.na_mask.i6[i]);
	} else {
		in = np->in_ndst.na_addr;
	}

	uint16_t nport = dport;
	if (np->in_dpnext != 0 && !(flags & NAT_NOTRULEPORT)) {
		// With a fixed target or a single matched port, new ports are taken in turn from in_dpmin
		// to in_dpmax. For a matched range the offset is kept: with in_odport 8000 and in_dpmax
		// 9000, a packet to 8003 goes to 9003.
		if ((np->in_flags & IPN_FIXEDDPORT) || np->in_odport == np->in_dtop) {
			nport = htons(np->in_dpnext);
			np->in_dpnext++;
			if (np->in_dpnext > np->in_dpmax || np->in_dpnext == 0) np->in_dpnext = np->in_dpmin;
		} else {
			nport = htons(static_cast<uint16_t>(ntohs(dport) - np->in_odport + np->in_dpmax));
		}
	}
	// A zero address means that the rule names no new host. This is accepted when the port
	// changes, and the packet keeps its destination; with the port unchanged too there would be
	// nothing to translate.
	if (zero6(in)) {
		if (nport == dport) {
			st.ns_xlate_null++;
			return -1;
		}
		in = fin->pi_dst;
	}

	const uint32_t s0 = fin->pi_data[0], s1 = fin->pi_data[1];
	// Describes the reply as it would leave, from the new destination and port towards the client.
	// An existing session with that tuple would make replies ambiguous, so the allocation is
	// refused.
	fin->pi_data[0] = ntohs(nport);
	fin->pi_data[1] = ntohs(sport);
	ipf_nat_session* natl =
	    ipf_nat6_outlookup(fin, flags & ~(SI_WILDP | LK_SEARCH), fin->pi_p, &in, &fin->pi_src);
	fin->pi_data[0] = s0;
	fin->pi_data[1] = s1;
	if (natl != nullptr) {
		st.ns_xlate_exists++;
		return -1;
	}

	nat->nat_ndst = in;
	nat->nat_odst = fin->pi_dst;
	// A redirect leaves the source alone, so both source fields take the packet's address.
	nat->nat_osrc = fin->pi_src;
	nat->nat_nsrc = fin->pi_src;
	if (flags & IPN_TCPUDP) {
		nat->nat_odport = dport;
		nat->nat_ndport = nport;
		nat->nat_osport = sport;
		nat->nat_nsport = sport;
		// The destination port is the second 16-bit word of the transport header, so four bytes
		// must be present.
		if (fin->pi_dp != nullptr && l4_room(fin) >= 4) libkern::memcpy(static_cast<uint8_t*>(fin->pi_dp) + 2, &nport, 2);
	} else if (flags & IPN_ICMPQUERY) {
		nat->nat_oicmpid = dport;
		nat->nat_nicmpid = dport;
	}
	return move;
}

int ipf_nat6_newrewrite(ipf_pktinfo*, ipf_nat_session*, ipf_nat_infosave*)
{
	return -1;  // not offered for IPv6 by this code
}

int ipf_nat6_newdivert(ipf_pktinfo*, ipf_nat_session*, ipf_nat_infosave*)
{
	return -1;  // not offered for IPv6 by this code
}

ipf_hostmap_entry* ipf_nat6_hostmap(ipf_nat_soft* softn, ipf_nat_rule* np, const ipf_addr* src, const ipf_addr* dst,
                                    const ipf_addr* map, uint32_t port)
{
	(void)softn;
	(void)np;
	(void)src;
	(void)dst;
	(void)map;
	(void)port;
	return nullptr;  // IPv6 sessions keep no host map entry
}

int ipf_nat6_finalise(ipf_pktinfo* fin, ipf_nat_session* nat)
{
	// s1 adds up the words before translation and s2 those after it. Only their difference counts,
	// so an address or port that did not change cancels out. Protocols without ports add zeros,
	// because the session was allocated zeroed.
	uint32_t s1 = sum16(nat->nat_osrc) + sum16(nat->nat_odst);
	uint32_t s2 = sum16(nat->nat_nsrc) + sum16(nat->nat_ndst);
	if (nat->nat_flags & IPN_ICMPQUERY) {
		s1 += ntohs(nat->nat_oicmpid);
		s2 += ntohs(nat->nat_nicmpid);
	} else {
		s1 += ntohs(nat->nat_osport) + ntohs(nat->nat_odport);
		s2 += ntohs(nat->nat_nsport) + ntohs(nat->nat_ndport);
	}
	nat->nat_sumd = ipf_nat_cksum_delta(s1, s2);
	// Picks the addresses seen on the outside of the translator: the translated pair for a map
	// session, the original pair for a redirect.
	const ipf_addr& ps = (nat->nat_dir & 1) ? nat->nat_nsrc : nat->nat_osrc;
	const ipf_addr& pd = (nat->nat_dir & 1) ? nat->nat_ndst : nat->nat_odst;
	nat->nat_pseudo = fold1(sum16(ps) + sum16(pd) + static_cast<uint32_t>(nat->nat_pr[1]));
	nat->nat_ipsumd = 0;
	// Both lookups compare nat_v with 6, so the versions must be in place before the session is
	// inserted and can be found.
	nat->nat_v[0] = nat->nat_v[1] = 6;
	return ipf_nat_finalise_insert(fin, nat);
}

ipf_nat_session* ipf_nat6_add(ipf_pktinfo* fin, ipf_nat_rule* np, ipf_nat_session** natsave, uint32_t flags,
                              int direction)
{
	ipf_nat_soft* softn = nat_soft(fin);
	ipf_nat_side_stats& st = softn->ipf_nat_stat.ns_side6[fin->pi_out ? 1 : 0];
	// Above the high water mark a flush is requested by flag, and this session is still made. With
	// a maximum of 1000 and a mark of 90, 909 sessions give 90 and do nothing, while 910 give 91
	// and set the flag. The first test keeps a maximum of 0 out of the division.
	if (softn->ipf_nat_table_max != 0 &&
	    softn->ipf_nat_stat.ns_active * 100 / softn->ipf_nat_table_max > softn->ipf_nat_table_wm_high)
		softn->ipf_nat_doflush = 1;
	if (softn->ipf_nat_stat.ns_active >= softn->ipf_nat_table_max) {
		st.ns_table_max++;
		if (natsave != nullptr) *natsave = nullptr;
		return nullptr;
	}
	// The zero fill is relied on: unset ports, the host map pointer and the interfaces must read
	// as 0 or null later. The allocation does not sleep, since rule_search calls in with a mutex
	// held.
	auto* nat = static_cast<ipf_nat_session*>(kmem_zalloc(sizeof(ipf_nat_session), KM_NONBLOCK));
	if (nat == nullptr) {
		st.ns_memfail++;
		if (natsave != nullptr) *natsave = nullptr;
		return nullptr;
	}
	nat->nat_flags = flags;
	nat->nat_redir = np->in_redir;
	nat->nat_dir = direction;
	nat->nat_pr[0] = nat->nat_pr[1] = fin->pi_p;

	ipf_nat_infosave ni;
	libkern::memset(&ni, 0, sizeof ni);
	ni.nai_np = np;
	int move = -1;
	ipf_nat_session* natl;
	// Looks again, because another thread may have made the same session between the caller's
	// lookup and its taking of ipf_nat_new. If so, the new record is dropped and the existing
	// session returned. Ports are compared only where rule and packet agree on TCP or UDP.
	if (direction == NAT_OUTBOUND)
		natl = ipf_nat6_outlookup(fin, np->in_flags & flags & IPN_TCPUDP, fin->pi_p, &fin->pi_src, &fin->pi_dst);
	else
		natl = ipf_nat6_inlookup(fin, np->in_flags & flags & IPN_TCPUDP, fin->pi_p, &fin->pi_src, &fin->pi_dst);
	if (natl != nullptr) {
		kmem_free(nat, sizeof *nat);
		np->in_hits++;
		if (natsave != nullptr) *natsave = natl;
		return natl;
	}
	move = direction == NAT_OUTBOUND ? ipf_nat6_newmap(fin, nat, &ni) : ipf_nat6_newrdr(fin, nat, &ni);
	np = ni.nai_np;
	if (move != -1) {
		nat->nat_mssclamp = np->in_mssclamp;
		nat->nat_me = natsave;
		nat->nat_fr = fin->pi_fr;
		nat->nat_rev = fin->pi_rev;
		nat->nat_ptr = np;
		nat->nat_dlocal = np->in_dlocal;
		if (np->in_apr != nullptr && !(flags & SI_SLAVE) && ipf_proxy_new(fin, nat) == -1) {
			st.ns_appr_fail++;
			move = -1;
		}
	}
	if (move != -1) {
		// A rule without an interface leaves a null here, which the lookups fill in from the first
		// packet they match.
		for (int i = 0; i < 2; i++) {
			nat->nat_ifps[i] = np->in_ifps[i];
			const char* name = ipf_nat_rule_name(np, np->in_ifnames[i]);
			if (nat->nat_ifps[i] != nullptr && name != nullptr) {
				libkern::strlcpy(nat->nat_ifnames[i], name, LIFNAMSIZ);
			}
		}
		if (ipf_nat6_finalise(fin, nat) == -1) move = -1;
	}
	// Failures of the allocator, the proxy and the insertion meet here. in_use has not been raised
	// yet, so the rule needs no undoing; the host map reference, the record and the caller's
	// pointer do.
	if (move == -1) {
		st.ns_badnatnew++;
		if (nat->nat_hm != nullptr) ipf_nat_hostmapdel(fin->pi_main_soft, &nat->nat_hm);
		nat->nat_ptr = nullptr;
		kmem_free(nat, sizeof *nat);
		if (natsave != nullptr) *natsave = nullptr;
		return nullptr;
	}
	// Counts the sessions that point to the rule through nat_ptr, so it is raised only once the
	// session is certain to stay.
	np->in_use++;
	if (nat->nat_flags & SI_WILDP) softn->ipf_nat_stat.ns_wilds++;
	softn->ipf_nat_stat.ns_proto[nat->nat_pr[0] & 0xff]++;
	np->in_hits++;
	if (natsave != nullptr) *natsave = nat;
	return nat;
}

// ---- the packet paths

namespace {

// Packet class of a non-short first fragment; -1: an ICMPv6 message this
// code leaves alone (neighbour discovery, router and listener messages,
// and errors).
int packet_class(ipf_pktinfo* fin, uint32_t* nflags)
{
	*nflags = 0;
	// Fragments and short packets are still translated, but with no flags set, so the lookups go
	// by address and protocol without comparing ports.
	if ((fin->pi_flx & PI_SHORT) || fin->pi_off != 0) return 0;
	switch (fin->pi_p) {
	case IPPROTO_TCP:
		*nflags = IPN_TCP;
		return 0;
	case IPPROTO_UDP:
		*nflags = IPN_UDP;
		return 0;
	case IPPROTO_ICMPV6: {
		if (fin->pi_dp == nullptr || l4_room(fin) < 1) return -1;
		const uint8_t type = *static_cast<const uint8_t*>(fin->pi_dp);
		if (type > ICMP6_ECHO_REPLY_TYPE || type < ICMP6_ECHO_REQUEST_TYPE) return -1;
		if (fin->pi_flx & PI_ICMPQUERY) *nflags = IPN_ICMPQUERY;
		return 0;
	}
	default:
		return 0;
	}
}

// Source and destination sit at offsets 8 and 24 of the IPv6 header. The copies in fin are changed
// along with them, so that later steps see the packet as it now is.
void set_ip6(ipf_pktinfo* fin, const ipf_addr& src, const ipf_addr& dst)
{
	uint8_t* ip6 = reinterpret_cast<uint8_t*>(fin->pi_ip);
	libkern::memcpy(ip6 + 8, &src, 16);
	libkern::memcpy(ip6 + 24, &dst, 16);
	fin->pi_src = src;
	fin->pi_dst = dst;
}

int nat6_out(ipf_pktinfo* fin, ipf_nat_session* nat, uint32_t nflags)
{
	ipf_nat_soft* softn = nat_soft(fin);
	switch (nat->nat_dir) {
	// The first packet and its followers take the translated pair. A reply leaving through a
	// redirect gets back the address the client had written to, so the client recognises the
	// answer.
	case NAT_OUTBOUND:
		set_ip6(fin, nat->nat_nsrc, nat->nat_ndst);
		break;
	case NAT_INBOUND:
		set_ip6(fin, nat->nat_odst, nat->nat_osrc);
		break;
	default:
		return -1;  // divert sessions are not made for IPv6 here
	}
	ipf_nat_rewrite_l4(fin, nat, nflags, (nat->nat_dir & 1) != 0, true);
	ipf_sync_update(fin->pi_main_soft, SMC_NAT, fin, nat->nat_sync);
	// Here the proxy runs after the rewrite, in nat6_in before it. For a map session it thus sees
	// the translated source address in both directions.
	if (nat->nat_ptr != nullptr && nat->nat_ptr->in_apr != nullptr) {
		const int i = ipf_proxy_check(fin, nat);
		if (i == -1) {
			softn->ipf_nat_stat.ns_side6[1].ns_ipf_proxy_fail++;
			return -1;
		}
	}
	fin->pi_flx |= PI_NATED;
	return 1;
}

int nat6_in(ipf_pktinfo* fin, ipf_nat_session* nat, uint32_t nflags)
{
	ipf_nat_soft* softn = nat_soft(fin);
	if (nat->nat_ptr != nullptr && nat->nat_ptr->in_apr != nullptr) {
		if (ipf_proxy_check(fin, nat) == -1) {
			softn->ipf_nat_stat.ns_side6[0].ns_ipf_proxy_fail++;
			return -1;
		}
	}
	ipf_sync_update(fin->pi_main_soft, SMC_NAT, fin, nat->nat_sync);
	switch (nat->nat_dir) {
	// The reverse of nat6_out: a redirected packet takes the new destination, and a reply to a
	// mapped flow gets the inner host's address back.
	case NAT_INBOUND:
		set_ip6(fin, nat->nat_nsrc, nat->nat_ndst);
		break;
	case NAT_OUTBOUND:
		set_ip6(fin, nat->nat_odst, nat->nat_osrc);
		break;
	default:
		return -1;
	}
	ipf_nat_rewrite_l4(fin, nat, nflags, nat->nat_dir == NAT_INBOUND, false);
	fin->pi_flx |= PI_NATED;
	// Hands on a pointer into the rule, not a copy, so it is valid only as long as the rule
	// exists.
	if (nat->nat_ptr != nullptr && ipf_nat_has_tag(nat->nat_ptr)) fin->pi_nattag = &nat->nat_ptr->in_tag;
	return 1;
}

// Rule search of one table: the packet address masked with each active
// IPv6 mask of the table, longest first.
ipf_nat_session* rule_search(ipf_pktinfo* fin, uint32_t nflags, int* rvp, bool out)
{
	ipf_nat_soft* softn = nat_soft(fin);
	const ipf_inet6_maskset& set = out ? softn->ipf_nat6_map_mask : softn->ipf_nat6_rdr_mask;
	const ipf_addr& a = out ? fin->pi_src : fin->pi_dst;
	ipf_nat_rule** table = out ? softn->ipf_nat_map_rules : softn->ipf_nat_rdr_rules;
	const uint32_t size = out ? softn->ipf_nat_maprules_sz : softn->ipf_nat_rdrrules_sz;
	// Each pass cuts the packet address to one registered prefix and walks that bucket. With
	// longest masks first, a /64 rule is tried before a /48 rule that covers the same address,
	// whatever their order of entry.
	for (int mi = 0; mi < set.ms_nmasks; mi++) {
		const ipf_addr masked = and6(a, set.ms_masks[mi]);
		const uint32_t hv = ipf_nat6_hashfn(&masked, 0) % size;
		for (ipf_nat_rule* np = table[hv]; np != nullptr; np = out ? np->in_mnext : np->in_rnext) {
			struct ifnet* rifp = np->in_ifps[out ? 1 : 0];
			if (rifp != nullptr && rifp != fin->pi_ifp) continue;
			if (np->in_v[0] != 6) continue;
			if (np->in_pr[out ? 1 : 0] != 0 && np->in_pr[out ? 1 : 0] != fin->pi_p) continue;
			// A rule limited to certain protocols needs at least one flag in common with the
			// packet. A fragment, which has no flags, therefore does not open a session under such
			// a rule.
			if ((np->in_flags & IPN_RULEFLAGS) && !(np->in_flags & nflags)) continue;
			if (np->in_flags & IPN_FILTER) {
				if (!ipf_nat6_match(fin, np)) continue;
			} else {
				const ipf_nat_addr& blk = out ? np->in_osrc : np->in_odst;
				if (!eq6(and6(a, blk.na_mask), blk.na_addr)) continue;
				// Both ends of the port range are included, and the comparison is in host order.
				if (!out && np->in_odport != 0) {
					const uint32_t dp = fin->pi_data[1];
					if (dp < np->in_odport || dp > np->in_dtop) continue;
				}
			}
			// An exemption ends the search at once with result 0, so the packet passes
			// untranslated even if a later rule would match it.
			if (np->in_flags & IPN_NO) {
				np->in_hits++;
				*rvp = 0;
				return nullptr;
			}
			// Serialises session creation: it protects the rule's next address and port and makes
			// the second lookup in ipf_nat6_add conclusive.
			mutex_enter(&softn->ipf_nat_new);
			ipf_nat_session* nat = ipf_nat6_add(fin, np, nullptr, nflags, out ? NAT_OUTBOUND : NAT_INBOUND);
			mutex_exit(&softn->ipf_nat_new);
			// A rule that cannot supply a session does not end the search. The -1 stands unless a
			// later rule creates one or exempts the packet.
			if (nat != nullptr) return nat;
			*rvp = -1;
		}
	}
	return nullptr;
}

int finish(ipf_pktinfo* fin, uint32_t* passp, int rv, int side)
{
	return count_result(nat_soft(fin)->ipf_nat_stat.ns_side6[side], fin, passp, rv, FRB_NATV6);
}

}  // namespace

namespace {

void icmperr_outer(ipf_pktinfo* fin, ipf_nat_session* nat);

// An ICMPv6 error (types below 128) about a translated packet: 1 when it
// was translated, 0 when it is left alone, -1 when it is no error.
int icmperr_path(ipf_pktinfo* fin, int dir)
{
	// Four bytes are required because the checksum at offset 2 will be rewritten. The table lock
	// is taken below this test, so on -1 the caller can take it itself without nesting.
	if (fin->pi_p != IPPROTO_ICMPV6 || (fin->pi_flx & PI_SHORT) || fin->pi_off != 0 || fin->pi_dp == nullptr ||
	    l4_room(fin) < 4 || *static_cast<const uint8_t*>(fin->pi_dp) >= ICMP6_ECHO_REQUEST_TYPE)
		return -1;
	ipf_main_soft* softc = fin->pi_main_soft;
	uint32_t nflags = 0;
	rw_enter(&softc->nat_table_lock, RW_READER);
	ipf_nat_session* nat = ipf_nat6_icmperror(fin, &nflags, dir);
	if (nat != nullptr) icmperr_outer(fin, nat);
	rw_exit(&softc->nat_table_lock);
	return nat != nullptr ? 1 : 0;
}

}  // namespace

int ipf_nat6_checkout(ipf_pktinfo* fin, uint32_t* passp)
{
	ipf_main_soft* softc = fin->pi_main_soft;
	ipf_nat_soft* softn = nat_soft(fin);
	// Leaves early, without the table lock, when translation is locked or the list is empty.
	if (softn->ipf_nat_lock != 0 || softn->ipf_nat_list == nullptr) return 0;
	// An error ends here even when no session was found for it, so errors do not reach the rule
	// search and cannot open sessions.
	if (int e = icmperr_path(fin, 1); e >= 0) return finish(fin, passp, e, 1);
	uint32_t nflags;
	if (packet_class(fin, &nflags) < 0) return 0;

	int rv = 0;
	// Held from the lookup until the packet is rewritten and counted, because the session pointer
	// is in use all that time.
	rw_enter(&softc->nat_table_lock, RW_READER);
	// Existing sessions come before rules, so a rule change does not redirect a running flow. Only
	// a packet at fragment offset 0 may open a new session.
	ipf_nat_session* nat = ipf_nat6_outlookup(fin, nflags, fin->pi_p, &fin->pi_src, &fin->pi_dst);
	if (nat != nullptr)
		nflags = nat->nat_flags;
	else if (fin->pi_off == 0)
		nat = rule_search(fin, nflags, &rv, true);
	if (nat != nullptr) {
		rv = nat6_out(fin, nat, nflags);
		if (rv == 1) count_packet(fin, nat, 1);
	}
	rw_exit(&softc->nat_table_lock);
	return finish(fin, passp, rv, 1);
}

// Follows the same steps as ipf_nat6_checkout, with the inbound lookup, the rdr rules and the
// counters of side 0.
int ipf_nat6_checkin(ipf_pktinfo* fin, uint32_t* passp)
{
	ipf_main_soft* softc = fin->pi_main_soft;
	ipf_nat_soft* softn = nat_soft(fin);
	if (softn->ipf_nat_lock != 0 || softn->ipf_nat_list == nullptr) return 0;
	if (int e = icmperr_path(fin, 0); e >= 0) return finish(fin, passp, e, 0);
	uint32_t nflags;
	if (packet_class(fin, &nflags) < 0) return 0;

	int rv = 0;
	rw_enter(&softc->nat_table_lock, RW_READER);
	ipf_nat_session* nat = ipf_nat6_inlookup(fin, nflags, fin->pi_p, &fin->pi_src, &fin->pi_dst);
	if (nat != nullptr)
		nflags = nat->nat_flags;
	else if (fin->pi_off == 0)
		nat = rule_search(fin, nflags, &rv, false);
	if (nat != nullptr) {
		rv = nat6_in(fin, nat, nflags);
		if (rv == 1) count_packet(fin, nat, 0);
	}
	rw_exit(&softc->nat_table_lock);
	return finish(fin, passp, rv, 0);
}

// ---- ICMPv6 errors

namespace {

uint32_t fold16(uint32_t x)
{
	while (x >> 16) x = (x & 0xffff) + (x >> 16);
	return x;
}

// Reads big-endian pairs byte by byte, so p needs no alignment. An odd last byte is left out.
uint32_t sum_words(const uint8_t* p, size_t n)
{
	uint32_t s = 0;
	for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
	return s;
}

// Moves a one's-complement checksum field from covering words summing to
// `from` to words summing to `to` (RFC 1624).
void cksum_move(uint8_t* field, uint32_t from, uint32_t to)
{
	// Computes ~(~old + ~from + to) in one's complement. With old checksum 0x1234, from 1 and to
	// 3: 0xedcb + 0xfffe + 3 = 0x1edcc, which folds to 0xedcd and inverts to 0x1232. The checksum
	// falls by the 2 that the data gained.
	uint32_t s = (~static_cast<uint32_t>(field[0] << 8 | field[1])) & 0xffff;
	s += (~fold16(from)) & 0xffff;
	s += fold16(to);
	s = fold16(s);
	const uint16_t v = static_cast<uint16_t>(~s & 0xffff);
	field[0] = static_cast<uint8_t>(v >> 8);
	field[1] = static_cast<uint8_t>(v);
}

// These are the types whose bytes 4 and 5 are treated as a query identifier when they appear
// inside an error.
bool icmp6_query(uint8_t type)
{
	return (type >= 128 && type <= 132) || type == 139 || type == 140 || type == 200 || type == 201;
}

// Lengths of the outer IPv6 header, the ICMPv6 header and the quoted IPv6 header. An error must be
// at least 40 + 8 + 40 = 88 bytes long to be examined.
constexpr size_t kOuter = 40, kIcmp = 8, kQuoted = 40;

}  // namespace

ipf_nat_session* ipf_nat6_icmperrorlookup(ipf_pktinfo* fin, int dir)
{
	ipf_nat_side_stats& st = nat_soft(fin)->ipf_nat_stat.ns_side6[fin->pi_out ? 1 : 0];
	if (!(fin->pi_flx & PI_ICMPERR)) {
		st.ns_icmp_basic++;
		return nullptr;
	}
	if (fin->pi_plen < kOuter + kIcmp + kQuoted) {
		st.ns_icmp_size++;
		return nullptr;
	}
	const size_t room = l4_room(fin);
	auto* q = static_cast<uint8_t*>(fin->pi_dp) + kIcmp;
	// The length test above covers what the packet claims; this one covers the bytes present in
	// the buffer, before q is read.
	if (room < kIcmp + kQuoted) {
		st.ns_icmp_mbuf++;
		return nullptr;
	}
	const uint8_t qp = q[6];
	// Eight bytes reach the ports or the query identifier. For other protocols nothing past the
	// quoted IPv6 header is read.
	const size_t qt = (qp == IPPROTO_TCP || qp == IPPROTO_UDP || qp == IPPROTO_ICMPV6) ? 8 : 0;
	if (room < kIcmp + kQuoted + qt) {
		st.ns_icmp_mbuf++;
		return nullptr;
	}
	ipf_addr qsrc, qdst;
	libkern::memcpy(&qsrc, q + 8, 16);
	libkern::memcpy(&qdst, q + 24, 16);
	// An error goes back to the sender of the packet it quotes. If the quoted source is not the
	// error's destination, the quote does not belong to this exchange.
	if (!eq6(qsrc, fin->pi_dst)) {
		st.ns_icmp_address++;
		return nullptr;
	}
	const uint8_t* t = q + kQuoted;
	const uint32_t d0 = fin->pi_data[0], d1 = fin->pi_data[1];
	uint32_t flags = 0;
	if (qp == IPPROTO_TCP || qp == IPPROTO_UDP) {
		flags = qp == IPPROTO_TCP ? IPN_TCP : IPN_UDP;
		// The quoted packet travelled against the error, so its ports are swapped to look like a
		// packet moving with the error.
		fin->pi_data[0] = static_cast<uint32_t>(t[2] << 8 | t[3]);
		fin->pi_data[1] = static_cast<uint32_t>(t[0] << 8 | t[1]);
	} else if (qp == IPPROTO_ICMPV6 && icmp6_query(t[0])) {
		flags = IPN_ICMPQUERY;
		uint16_t id;
		libkern::memcpy(&id, t + 4, 2);
		fin->pi_data[0] = 0;
		fin->pi_data[1] = id;
	}
	// The addresses are swapped for the same reason. An arriving error that quotes M:40000 to
	// S:443 is looked up as S:443 to M:40000, which finds the session that mapped a host to
	// M:40000.
	ipf_nat_session* nat = dir == 0 ? ipf_nat6_inlookup(fin, flags, qp, &qdst, &qsrc)
	                                : ipf_nat6_outlookup(fin, flags, qp, &qdst, &qsrc);
	fin->pi_data[0] = d0;
	fin->pi_data[1] = d1;
	return nat;
}

// Rewrites the packet quoted in an ICMPv6 error back to what its sender
// saw: addresses, ports or query identifier, the quoted transport checksum
// and the ICMPv6 checksum, each adjusted for exactly the words changed.
ipf_nat_session* ipf_nat6_icmperror(ipf_pktinfo* fin, uint32_t* nflags, int dir)
{
	ipf_nat_side_stats& st = nat_soft(fin)->ipf_nat_stat.ns_side6[fin->pi_out ? 1 : 0];
	if (fin->pi_flx & (PI_SHORT | PI_FRAGBODY)) {
		st.ns_icmp_short++;
		return nullptr;
	}
	ipf_nat_session* nat = ipf_nat6_icmperrorlookup(fin, dir);
	if (nat == nullptr) {
		st.ns_icmp_notfound++;
		return nullptr;
	}
	*nflags = IPN_ICMPERR;
	uint8_t* icmp = static_cast<uint8_t*>(fin->pi_dp);
	uint8_t* q = icmp + kIcmp;
	uint8_t* t = q + kQuoted;
	const uint8_t qp = q[6];
	const size_t room = l4_room(fin);
	const size_t dlen = room > kIcmp + kQuoted ? room - kIcmp - kQuoted : 0;

	// True when the error returns towards the side that sent the original packet. The quote then
	// gets the original tuple: M:40000 to S:443 turns back into A:5000 to S:443. In the other
	// direction the quote is a reply and is given the translated addresses, with source and
	// destination exchanged.
	const bool unt = (!fin->pi_out && (nat->nat_redir & NAT_MAP)) || (fin->pi_out && (nat->nat_redir & NAT_REDIRECT));
	const ipf_addr& nsrc = unt ? nat->nat_osrc : nat->nat_ndst;
	const ipf_addr& ndst = unt ? nat->nat_odst : nat->nat_nsrc;

	// The words the ICMPv6 checksum sees change: quoted addresses, ports or
	// identifier, and the quoted checksum field.
	const size_t csoff = qp == IPPROTO_TCP ? 16 : qp == IPPROTO_UDP ? 6 : 2;
	// An error may quote only the start of the transport header. A TCP checksum ends at byte 18,
	// so with a quote of 8 bytes the ports are restored and the checksum is left out of the sums.
	const bool has_t = (qp == IPPROTO_TCP && dlen >= 18) || (qp == IPPROTO_UDP && dlen >= 8) ||
	                   (qp == IPPROTO_ICMPV6 && dlen >= 8);
	// The old sums have to be taken before the copies below overwrite the quoted addresses and
	// ports.
	uint32_t icmp_old = sum_words(q + 8, 32);
	uint32_t t_old = sum_words(q + 8, 32);  // the quoted transport checksum's pseudo-header part
	if (dlen >= 4) icmp_old += sum_words(t, 4);
	if (has_t) icmp_old += sum_words(t + csoff, 2);

	libkern::memcpy(q + 8, &nsrc, 16);
	libkern::memcpy(q + 24, &ndst, 16);
	uint32_t t_new = sum_words(q + 8, 32);
	if ((qp == IPPROTO_TCP || qp == IPPROTO_UDP) && dlen >= 4) {
		t_old += sum_words(t, 4);
		const uint16_t sp = unt ? nat->nat_osport : nat->nat_ndport;
		const uint16_t dp = unt ? nat->nat_odport : nat->nat_nsport;
		libkern::memcpy(t, &sp, 2);
		libkern::memcpy(t + 2, &dp, 2);
		t_new += sum_words(t, 4);
		// A UDP checksum of zero means that none was computed, so it must stay zero and not be
		// adjusted into a false one.
		const bool zero_udp = qp == IPPROTO_UDP && t[6] == 0 && t[7] == 0;
		if (has_t && !zero_udp) cksum_move(t + csoff, t_old, t_new);
	} else if (qp == IPPROTO_ICMPV6 && dlen >= 8) {
		if (unt && icmp6_query(t[0])) {
			t_old += sum_words(t + 4, 2);
			libkern::memcpy(t + 4, &nat->nat_oicmpid, 2);
			t_new += sum_words(t + 4, 2);
		}
		cksum_move(t + 2, t_old, t_new);
	}
	// Read only after the quoted checksum has been moved, because that field is itself covered by
	// the ICMPv6 checksum.
	uint32_t icmp_new = sum_words(q + 8, 32);
	if (dlen >= 4) icmp_new += sum_words(t, 4);
	if (has_t) icmp_new += sum_words(t + csoff, 2);
	cksum_move(icmp + 2, icmp_old, icmp_new);
	return nat;
}

namespace {

// The outer header of an ICMPv6 error about a session's packet: only the
// address on the session's side changes (the sender of the error keeps
// its own), and the ICMPv6 checksum follows it through the pseudo-header.
void icmperr_outer(ipf_pktinfo* fin, ipf_nat_session* nat)
{
	uint8_t* ip6 = reinterpret_cast<uint8_t*>(fin->pi_ip);
	// Offset 8 is the source address, changed on the way out; offset 24 is the destination,
	// changed on the way in.
	uint8_t* field = ip6 + (fin->pi_out ? 8 : 24);
	// Outbound, the inner address is hidden behind the mapped source or the redirect's original
	// destination. Inbound, the error is delivered to the inner host: an error sent to M goes to
	// A, the host that was mapped to M.
	const ipf_addr& to = fin->pi_out ? (nat->nat_dir == NAT_OUTBOUND ? nat->nat_nsrc : nat->nat_odst)
	                                 : (nat->nat_dir == NAT_OUTBOUND ? nat->nat_osrc : nat->nat_ndst);
	// The old address must be summed before it is overwritten, since cksum_move needs both sums.
	const uint32_t from_sum = sum_words(field, 16);
	libkern::memcpy(field, &to, 16);
	cksum_move(static_cast<uint8_t*>(fin->pi_dp) + 2, from_sum, sum_words(field, 16));
	if (fin->pi_out)
		fin->pi_src = to;
	else
		fin->pi_dst = to;
	fin->pi_flx |= PI_NATED;
}

}  // namespace
