// NAT session creation: table limits, choice of the translated addresses
// and ports by rule kind (map, map-block, bimap, rewrite, divert), the next
// address of an address block, and the finalisation that computes the
// checksum deltas and enters the session into the tables.
//
// Callers hold the NAT table lock for reading and the new-session mutex;
// the rule's next address, ports and step state are advanced under that
// mutex only.

#include "netinet/ip_nat.h"

#include "net/if.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_nat_impl.h"
#include "netinet/ip_proxy.h"
#include "netinet/ip_sync.h"
#include "lib/libkern/libkern.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t ALLONES = 0xffffffffu;

ipf_nat_soft* nat_soft(ipf_main_soft* softc)
{
	return static_cast<ipf_nat_soft*>(softc->nat_soft);
}

struct in_addr inaddr(uint32_t net)
{
	struct in_addr a;
	a.s_addr = net;
	return a;
}

// Next value of a port counter within [min, max], back to min after max.
uint16_t next_port(uint16_t cur, uint16_t min, uint16_t max)
{
	uint32_t n = static_cast<uint32_t>(cur) + 1;
	return n > max ? min : static_cast<uint16_t>(n);
}

bool single_host(const ipf_nat_addr& na)
{
	return na.na_mask.i6[0] == ALLONES;
}

bool any_address(const ipf_nat_addr& na)
{
	return na.na_addr.i6[0] == 0 && na.na_mask.i6[0] == 0;
}

// Keeps a block's next address (host order) inside the block: a range
// returns to its start past its end (the mask field holds the end); a
// network to its first host once the next one would leave it.
void wrap_next(ipf_nat_addr& na, bool range)
{
	uint32_t& next = na.na_nextaddr.i6[0];
	uint32_t net = ntohl(na.na_addr.i6[0]);
	uint32_t mask = ntohl(na.na_mask.i6[0]);
	if (range) {
		if (next > mask) next = net;
	} else if (mask != ALLONES && ((next + 1) & mask) > net) {
		next = net + 1;
	}
}

void set_l4_port(ipf_pktinfo* fin, unsigned off, uint16_t port_net)
{
	if (fin->pi_dp != nullptr) memcpy(static_cast<uint8_t*>(fin->pi_dp) + off, &port_net, sizeof(port_net));
}

bool fails_map_block(const ipf_nat_rule* np, uint32_t l, uint32_t flags)
{
	return np->in_ippip == 0 || l >= np->in_ppip || (l > 0 && (flags & IPN_TCPUDP) == 0);
}

// Port from the automatic port map: ports-per-address ports per client,
// starting at 1024.
uint16_t portmap_port(const ipf_nat_rule* np, uint16_t sport_host, uint32_t step, uint32_t client)
{
	uint32_t base = static_cast<uint16_t>(sport_host + step) % np->in_ppip;
	uint32_t ippip = np->in_ippip == 0 ? 1 : np->in_ippip;
	return static_cast<uint16_t>(base + np->in_ppip * (client % ippip) + 1024);
}

}  // namespace

uint32_t ipf_nat_cksum_delta(uint32_t s1, uint32_t s2)
{
	s1 = (s1 & 0xffff) + (s1 >> 16);
	s1 = (s1 & 0xffff) + (s1 >> 16);
	s2 = (s2 & 0xffff) + (s2 >> 16);
	s2 = (s2 & 0xffff) + (s2 >> 16);
	if (s1 > s2) s2--;
	uint32_t sd = s2 - s1;
	return (sd & 0xffff) + (sd >> 16);
}

// ---------------------------------------------------------------------------
// Next address of a block.  IPv4 takes kinds 1, 3 and 7 as IPv6 does: their
// address and next address were set when the rule was loaded (interface
// kinds from the interface, ranges from the first address), so a rewrite
// rule over a range can allocate.

int ipf_nat_nextaddr(ipf_pktinfo* fin, ipf_nat_addr* na, uint32_t* old, uint32_t* dst)
{
	ipf_main_soft* softc = fin->pi_main_soft;
	ipf_nat_side_stats* side = ipf_nat_side(nat_soft(softc), fin);

	switch (na->na_atype) {
	case FRI_LOOKUP: {
		uint16_t type;
		memcpy(&type, na->na_addr.bytes, sizeof(type));
		if (type != IPLT_DSTLIST) {
			side->ns_badnextaddr++;
			return -1;
		}
		return ipf_dstlist_select_node(fin, na->na_ptr, dst, nullptr) == 0 ? 0 : -1;
	}
	case FRI_NORMAL:
	case FRI_DYNAMIC:
	case FRI_RANGE:
	case FRI_NETMASKED:
		break;
	default:
		return -1;
	}
	if (any_address(*na)) {
		*dst = *old;
	} else if (na->na_addr.i6[0] == 0 && na->na_mask.i6[0] == ALLONES) {
		ipf_addr a{};
		if (ipf_ifpaddr(softc, 4, FRI_NORMAL, fin->pi_ifp, &a, nullptr) == -1) {
			side->ns_ifpaddrfail++;
			return -1;
		}
		*dst = a.i6[0];
	} else if (na->na_nextaddr.i6[0] == 0 && na->na_atype != FRI_NORMAL) {
		*dst = na->na_addr.i6[0];
	} else {
		*dst = htonl(na->na_nextaddr.i6[0]);
	}
	return 0;
}

// ---------------------------------------------------------------------------
// Map allocation (outbound map, bimap and map-block rules)

namespace {

struct map_work {
	ipf_main_soft* softc;
	ipf_nat_soft* softn;
	ipf_nat_rule* np;
	ipf_nat_side_stats* side;
	ipf_hostmap_entry* hm;
	uint32_t flags;
	uint32_t l;
	uint32_t in;     // candidate, host order
	uint16_t port;   // chosen port, network order (0 none)
	uint16_t sport;  // packet's, network order
	uint16_t dport;
};

// Step 3: the candidate address.  -1 when the rule can give no more.
int map_choose_address(ipf_pktinfo* fin, map_work& w)
{
	ipf_nat_rule* np = w.np;
	uint32_t src = ntohl(fin->pi_src.i6[0]);
	uint32_t nmask = ntohl(np->in_nsrcmsk);

	if (np->in_redir == NAT_BIMAP && np->in_osrcmsk == np->in_nsrcmsk) {
		w.in = ntohl(np->in_nsrcip) | (src & ~ntohl(np->in_osrcmsk));
	} else if (np->in_redir & NAT_MAPBLK) {
		if (fails_map_block(np, w.l, w.flags)) {
			w.side->ns_exhausted++;
			return -1;
		}
		uint32_t inb = src & ~ntohl(np->in_osrcmsk);
		w.in = ((inb / np->in_ippip) & ~nmask) + ntohl(np->in_nsrcip);
		if ((w.flags & IPN_TCPUDP) && np->in_ppip != 0)
			w.port = htons(portmap_port(np, ntohs(w.sport), w.l, inb));
	} else if (np->in_nsrcip == 0 && np->in_nsrcmsk == ALLONES) {
		ipf_addr a{};
		if (w.l > 0 || ipf_ifpaddr(w.softc, 4, FRI_NORMAL, fin->pi_ifp, &a, nullptr) == -1) {
			w.side->ns_new_ifpaddr++;
			return -1;
		}
		w.in = ntohl(a.i6[0]);
	} else if (np->in_nsrcip == 0 && np->in_nsrcmsk == 0) {
		if (w.l > 0) {
			w.side->ns_exhausted++;
			return -1;
		}
		w.in = src;
	} else if (nmask != ALLONES && np->in_spnext == 0 && (w.l > 0 || w.hm == nullptr)) {
		np->in_snip++;
	}
	return 0;
}

// Step 4: the port of rules other than map-block.  -1 when the automatic
// port map has used up the rule's free space.
int map_choose_port(ipf_pktinfo* fin, map_work& w)
{
	ipf_nat_rule* np = w.np;
	bool single = np->in_nsrcmsk == ALLONES;

	if ((np->in_flags & IPN_AUTOPORTMAP) && (w.flags & IPN_TCPUDP)) {
		if (np->in_ppip == 0) return 0;
		if (w.l > 0 && (w.l % np->in_ppip) == 0) {
			if (w.l > np->in_space) return -1;
			if (w.l > np->in_ppip && !single) np->in_snip++;
		}
		w.port = htons(portmap_port(np, ntohs(w.sport), w.l % np->in_ppip, ntohl(fin->pi_src.i6[0])));
	} else if ((w.flags & (IPN_TCPUDP | IPN_ICMPERR)) && np->in_spnext != 0) {
		uint16_t port;
		if (np->in_flags & IPN_SEQUENTIAL) {
			port = np->in_spnext;
		} else {
			uint32_t span = np->in_spmax >= np->in_spmin ? np->in_spmax - np->in_spmin + 1u : 1u;
			port = static_cast<uint16_t>(ipf_random() % span + np->in_spmin);
		}
		w.port = htons(port);
		uint16_t next = next_port(np->in_spnext, np->in_spmin, np->in_spmax);
		if (next < np->in_spnext && !single) np->in_snip++;
		np->in_spnext = next;
	}
	return 0;
}

// Step 7: is the translated flow already taken?  Looked up as it would be
// seen coming back.
bool map_conflicts(ipf_pktinfo* fin, const map_work& w)
{
	uint32_t saved[2] = {fin->pi_data[0], fin->pi_data[1]};
	if (w.flags & IPN_ICMPQUERY) {
		fin->pi_data[0] = 0;
		fin->pi_data[1] = w.port;
	} else {
		fin->pi_data[0] = ntohs(w.dport);
		fin->pi_data[1] = ntohs(w.port);
	}
	ipf_nat_session* natl = ipf_nat_inlookup(fin, w.flags & ~(SI_WILDP | NAT_SEARCH), fin->pi_p, inaddr(fin->pi_dst.i6[0]),
	                                         inaddr(htonl(w.in)));
	fin->pi_data[0] = saved[0];
	fin->pi_data[1] = saved[1];
	return natl != nullptr;
}

void map_store(ipf_pktinfo* fin, ipf_nat_session* nat, map_work& w)
{
	nat->nat_osrcip = fin->pi_src.i6[0];
	nat->nat_nsrcip = htonl(w.in);
	nat->nat_odstip = fin->pi_dst.i6[0];
	nat->nat_ndstip = fin->pi_dst.i6[0];
	if (nat->nat_hm == nullptr)
		nat->nat_hm = ipf_nat_hostmap(w.softn, w.np, inaddr(fin->pi_src.i6[0]), inaddr(fin->pi_dst.i6[0]),
		                              inaddr(htonl(w.in)), 0);
	if (w.flags & IPN_TCPUDP) {
		nat->nat_osport = w.sport;
		nat->nat_nsport = w.port;
		nat->nat_odport = w.dport;
		nat->nat_ndport = w.dport;
		set_l4_port(fin, 0, w.port);
	} else if (w.flags & IPN_ICMPQUERY) {
		nat->nat_oicmpid = w.sport;
		nat->nat_nicmpid = w.port;
		set_l4_port(fin, 4, w.port);
	}
}

}  // namespace

int ipf_nat_newmap(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni)
{
	map_work w{};
	w.softc = fin->pi_main_soft;
	w.softn = nat_soft(w.softc);
	w.np = ni->nai_np;
	w.side = ipf_nat_side(w.softn, fin);
	w.flags = nat->nat_flags;
	if (w.flags & IPN_ICMPQUERY) {
		w.sport = static_cast<uint16_t>(fin->pi_data[1]);
		w.dport = 0;
	} else {
		w.sport = htons(static_cast<uint16_t>(fin->pi_data[0]));
		w.dport = htons(static_cast<uint16_t>(fin->pi_data[1]));
	}
	ipf_nat_rule* np = w.np;
	const uint32_t st_ip = np->in_snip;
	const uint16_t st_port = np->in_spnext;

	for (;; w.l++) {
		w.port = 0;
		w.in = np->in_snip;
		if (w.l == 0) {
			w.hm = ipf_nat_hostmap(w.softn, np, inaddr(fin->pi_src.i6[0]), inaddr(fin->pi_dst.i6[0]),
			                       inaddr(htonl(w.in)), 0);
			if (w.hm != nullptr) w.in = ntohl(w.hm->hm_nsrc.i6[0]);
		} else if (w.l == 1 && w.hm != nullptr) {
			ipf_nat_hostmapdel(w.softc, &w.hm);
		}
		nat->nat_hm = w.hm;

		if (np->in_nsrcmsk == ALLONES && np->in_spnext == 0 && w.l > 0) {
			w.side->ns_exhausted++;
			return -1;
		}
		if (map_choose_address(fin, w) == -1) return -1;
		if ((np->in_redir & NAT_MAPBLK) == 0 && map_choose_port(fin, w) == -1) return -1;
		wrap_next(np->in_nsrc, (np->in_flags & IPN_SIPRANGE) != 0);
		if (w.port == 0 && (w.flags & IPN_TCPUDPICMP)) w.port = w.sport;

		if (!map_conflicts(fin, w)) break;
		if (np->in_spnext != 0 && np->in_spnext == st_port && np->in_snip != 0 && np->in_snip == st_ip) {
			w.side->ns_wrap++;
			return -1;
		}
	}
	map_store(fin, nat, w);
	ni->nai_ip.s_addr = htonl(w.in);
	ni->nai_port = w.port;
	ni->nai_sport = w.sport;
	ni->nai_dport = w.dport;
	return 0;
}

// ---------------------------------------------------------------------------
// Rewrite allocation (either direction).  The rule's step state walks
// source address, source port, destination address, destination port; a
// conflict moves the walk one step on.  With the fixed-destination-port
// flag the destination port is held (as for rdr rules); the other three
// still step.

namespace {

struct rewrite_work {
	ipf_nat_rule* np;
	ipf_pktinfo copy;
	bool srcdone = false;
	bool dstdone = false;
	bool conflict = false;  // in the previous attempt
	bool changed = false;
	uint32_t step;
	bool ports;  // TCP, UDP or ICMP error
};

bool finished_block(const ipf_nat_addr& na)
{
	return any_address(na) || single_host(na);
}

void advance_block(ipf_nat_addr& na)
{
	na.na_nextaddr.i6[0]++;
	wrap_next(na, na.na_atype == FRI_RANGE);
}

int rewrite_source(ipf_pktinfo* fin, rewrite_work& w)
{
	ipf_nat_rule* np = w.np;
	if (ipf_nat_nextaddr(&w.copy, &np->in_nsrc, &fin->pi_src.i6[0], &w.copy.pi_src.i6[0]) == -1) return -1;
	if (finished_block(np->in_nsrc)) {
		w.srcdone = true;
		if (w.step == 0) w.step = 1;
	} else if (w.step == 0 && !w.changed) {
		advance_block(np->in_nsrc);
		w.step = 1;
		w.changed = true;
	}
	if (w.ports) {
		if (np->in_spnext != 0) w.copy.pi_data[0] = np->in_spnext;
		if (w.step == 1 && !w.changed && w.conflict) {
			np->in_spnext = next_port(np->in_spnext, np->in_spmin, np->in_spmax);
			w.step = 2;
			w.changed = true;
		}
	} else {
		w.step = 2;
	}
	w.step %= 4;
	return 0;
}

int rewrite_destination(ipf_pktinfo* fin, rewrite_work& w)
{
	ipf_nat_rule* np = w.np;
	if (ipf_nat_nextaddr(&w.copy, &np->in_ndst, &fin->pi_dst.i6[0], &w.copy.pi_dst.i6[0]) == -1) return -1;
	if (finished_block(np->in_ndst)) {
		w.dstdone = true;
		if (w.step == 2) w.step = 3;
	} else if (w.step == 2 && !w.changed && w.conflict) {
		advance_block(np->in_ndst);
		w.step = 3;
		w.changed = true;
	}
	if (w.ports) {
		if (np->in_dpnext != 0) w.copy.pi_data[1] = np->in_dpnext;
		if (w.step == 3 && !w.changed) {
			if ((np->in_flags & IPN_FIXEDDPORT) == 0)
				np->in_dpnext = next_port(np->in_dpnext, np->in_dpmin, np->in_dpmax);
			w.step = 0;
		}
	} else if (w.step == 3) {
		w.step = 0;
	}
	return 0;
}

bool rewrite_conflicts(ipf_pktinfo* fin, rewrite_work& w, uint32_t flags)
{
	ipf_pktinfo& c = w.copy;
	bool swap = (flags & IPN_TCPUDP) != 0;
	if (swap) {
		uint32_t t = c.pi_data[0];
		c.pi_data[0] = c.pi_data[1];
		c.pi_data[1] = t;
	}
	uint32_t lf = flags & ~(SI_WILDP | NAT_SEARCH);
	ipf_nat_session* natl =
	    fin->pi_out ? ipf_nat_inlookup(&c, lf, fin->pi_p, inaddr(c.pi_dst.i6[0]), inaddr(c.pi_src.i6[0]))
	                : ipf_nat_outlookup(&c, lf, fin->pi_p, inaddr(c.pi_dst.i6[0]), inaddr(c.pi_src.i6[0]));
	if (swap) {
		uint32_t t = c.pi_data[0];
		c.pi_data[0] = c.pi_data[1];
		c.pi_data[1] = t;
	}
	return natl != nullptr;
}

}  // namespace

int ipf_nat_newrewrite(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni)
{
	rewrite_work w;
	w.np = ni->nai_np;
	w.copy = *fin;
	w.step = static_cast<uint32_t>(w.np->in_stepnext) % 4;
	uint32_t flags = nat->nat_flags;
	w.ports = (flags & (IPN_TCPUDP | IPN_ICMPERR)) != 0;
	ipf_nat_rule* np = w.np;

	for (uint32_t l = 0;; l++) {
		w.changed = false;
		if (w.srcdone && w.dstdone && np->in_spnext == 0 && np->in_dpnext == 0 && l > 0) return -1;
		if (rewrite_source(fin, w) == -1) return -1;
		if (rewrite_destination(fin, w) == -1) return -1;
		w.conflict = rewrite_conflicts(fin, w, flags);
		w.step %= 4;
		np->in_stepnext = static_cast<int32_t>(w.step);
		if (!w.conflict) break;
		if (l > 8) return -1;
	}

	nat->nat_osrcip = fin->pi_src.i6[0];
	nat->nat_odstip = fin->pi_dst.i6[0];
	nat->nat_nsrcip = w.copy.pi_src.i6[0];
	nat->nat_ndstip = w.copy.pi_dst.i6[0];
	if (flags & IPN_TCPUDP) {
		nat->nat_osport = htons(static_cast<uint16_t>(fin->pi_data[0]));
		nat->nat_odport = htons(static_cast<uint16_t>(fin->pi_data[1]));
		nat->nat_nsport = htons(static_cast<uint16_t>(w.copy.pi_data[0]));
		nat->nat_ndport = htons(static_cast<uint16_t>(w.copy.pi_data[1]));
	} else if (flags & IPN_ICMPQUERY) {
		nat->nat_oicmpid = static_cast<uint16_t>(fin->pi_data[1]);
		nat->nat_nicmpid = static_cast<uint16_t>(w.copy.pi_data[1]);
	}
	return 0;
}

// ---------------------------------------------------------------------------
// Divert allocation: the translated side is the UDP encapsulation between
// the rule's next addresses and ports.

int ipf_nat_newdivert(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni)
{
	ipf_nat_rule* np = ni->nai_np;
	ipf_nat_side_stats* side = ipf_nat_side(nat_soft(fin->pi_main_soft), fin);

	nat->nat_pr[0] = 0;
	nat->nat_osrcip = fin->pi_src.i6[0];
	nat->nat_odstip = fin->pi_dst.i6[0];

	ipf_pktinfo copy = *fin;
	copy.pi_src.i6[0] = htonl(np->in_snip);
	copy.pi_dst.i6[0] = htonl(np->in_dnip);
	copy.pi_flx |= PI_TCPUDP;
	copy.pi_p = IPPROTO_UDP;

	// Looked up as the encapsulation would come back: its ports swapped, as
	// for rewrite, or an existing encapsulation would go unnoticed.
	copy.pi_data[0] = np->in_dpnext;
	copy.pi_data[1] = np->in_spnext;
	ipf_nat_session* natl =
	    fin->pi_out ? ipf_nat_inlookup(&copy, 0, IPPROTO_UDP, inaddr(copy.pi_dst.i6[0]), inaddr(copy.pi_src.i6[0]))
	                : ipf_nat_outlookup(&copy, 0, IPPROTO_UDP, inaddr(copy.pi_dst.i6[0]), inaddr(copy.pi_src.i6[0]));
	if (natl != nullptr) {
		side->ns_divert_exist++;
		return -1;
	}
	nat->nat_nsrcip = copy.pi_src.i6[0];
	nat->nat_ndstip = copy.pi_dst.i6[0];
	if (nat->nat_flags & IPN_TCPUDP) {
		nat->nat_osport = htons(static_cast<uint16_t>(fin->pi_data[0]));
		nat->nat_odport = htons(static_cast<uint16_t>(fin->pi_data[1]));
	} else if (nat->nat_flags & IPN_ICMPQUERY) {
		nat->nat_oicmpid = static_cast<uint16_t>(fin->pi_data[1]);
	}
	nat->nat_nsport = htons(np->in_spnext);
	nat->nat_ndport = htons(np->in_dpnext);
	int side_in = fin->pi_out ? 1 : 0;
	nat->nat_pr[side_in] = fin->pi_p;
	nat->nat_pr[1 - side_in] = IPPROTO_UDP;
	nat->nat_dir = (np->in_redir & NAT_REDIRECT) ? NAT_DIVERTIN : NAT_DIVERTOUT;
	return 0;
}

// ---------------------------------------------------------------------------
// Finalisation

namespace {

uint32_t long_sum(uint32_t x)
{
	return (x & 0xffff) + (x >> 16);
}

void compute_sums(ipf_nat_session* nat)
{
	uint32_t osrc = ntohl(nat->nat_osrcip), nsrc = ntohl(nat->nat_nsrcip);
	uint32_t odst = ntohl(nat->nat_odstip), ndst = ntohl(nat->nat_ndstip);

	if (nat->nat_flags & IPN_ICMPQUERY) {
		nat->nat_sumd = ipf_nat_cksum_delta(ntohs(nat->nat_oicmpid), ntohs(nat->nat_nicmpid));
	} else {
		uint32_t s1 = long_sum(osrc) + ntohs(nat->nat_osport);
		uint32_t s2 = long_sum(nsrc) + ntohs(nat->nat_nsport);
		uint32_t sumd = ipf_nat_cksum_delta(s1, s2);
		s1 = long_sum(odst) + ntohs(nat->nat_odport);
		s2 = long_sum(ndst) + ntohs(nat->nat_ndport);
		nat->nat_sumd = sumd + ipf_nat_cksum_delta(s1, s2);
	}
	uint32_t sum = (nat->nat_dir & NAT_OUTBOUND) ? long_sum(nsrc) + long_sum(ndst) : long_sum(osrc) + long_sum(odst);
	sum += static_cast<uint32_t>(nat->nat_pr[1]);
	nat->nat_pseudo = (sum & 0xffff) + (sum >> 16);
	nat->nat_ipsumd = ipf_nat_cksum_delta(osrc, nsrc) + ipf_nat_cksum_delta(odst, ndst);
}

}  // namespace

int ipf_nat_finalise(ipf_pktinfo* fin, ipf_nat_session* nat)
{
	compute_sums(nat);
	nat->nat_v[0] = 4;
	nat->nat_v[1] = 4;
	return ipf_nat_finalise_insert(fin, nat);
}

int ipf_nat_finalise_insert(ipf_pktinfo* fin, ipf_nat_session* nat)
{
	ipf_main_soft* softc = fin->pi_main_soft;
	ipf_nat_soft* softn = nat_soft(softc);
	for (int i = 0; i < 2; i++) {
		ifnet* ifp = nat->nat_ifps[i];
		if (ifp != nullptr && ifp != reinterpret_cast<ifnet*>(-1)) nat->nat_mtu[i] = ifp->if_mtu;
	}
	if ((nat->nat_flags & SI_CLONE) == 0) nat->nat_sync = ipf_sync_new(softc, SMC_NAT, fin, nat);

	if (ipf_nat_insert(softc, softn, nat) == 0) {
		if (softn->ipf_nat_logging) ipf_nat_log(softc, softn, nat, NL_NEW);
		if (nat->nat_fr != nullptr) {
			mutex_enter(&nat->nat_fr->fr_lock);
			nat->nat_fr->fr_ref++;
			mutex_exit(&nat->nat_fr->fr_lock);
		}
		return 0;
	}
	ipf_nat_side(softn, fin)->ns_unfinalised++;
	if (nat->nat_sync != nullptr) {
		ipf_sync_del_nat(softc->sync_soft, nat->nat_sync);
		nat->nat_sync = nullptr;
	}
	return -1;
}

// ---------------------------------------------------------------------------
// Session creation

namespace {

void copy_interfaces(ipf_nat_session* nat, const ipf_nat_rule* np)
{
	for (int i = 0; i < 2; i++) {
		nat->nat_ifps[i] = np->in_ifps[i];
		if (np->in_ifps[i] == nullptr) continue;
		const char* name = ipf_nat_rule_name(np, np->in_ifnames[i]);
		if (name != nullptr) strlcpy(nat->nat_ifnames[i], name, LIFNAMSIZ);
	}
}

// Steps 1-3: watermark, limit and the allocation itself.
ipf_nat_session* alloc_session(ipf_nat_soft* softn, ipf_nat_side_stats* side)
{
	ipf_nat_stats& st = softn->ipf_nat_stat;
	// The flush is asked for once the table is as full as the high mark
	// (with the default 99 % the mark is reached before the table is full).
	uint64_t pct = static_cast<uint64_t>(st.ns_active) * 100 / softn->ipf_nat_table_max;
	if (pct >= softn->ipf_nat_table_wm_high) softn->ipf_nat_doflush = 1;
	if (st.ns_active >= softn->ipf_nat_table_max) {
		side->ns_table_max++;
		return nullptr;
	}
	auto* nat = static_cast<ipf_nat_session*>(ipf_nat_zalloc(sizeof(ipf_nat_session)));
	if (nat == nullptr) {
		side->ns_memfail++;
		if (softn->ipf_nat_table_max > softn->ipf_nat_table_sz && st.ns_active > 100) {
			softn->ipf_nat_table_max = st.ns_active - 100;
			printf("table_max reduced to %d\n", static_cast<int>(softn->ipf_nat_table_max));
		}
	}
	return nat;
}

// Step 5: the translation by rule kind; an existing session for the flow
// is returned through *existing.
int allocate(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni, int direction, ipf_nat_session** existing)
{
	ipf_nat_rule* np = ni->nai_np;
	if (np->in_redir & NAT_DIVERTUDP) return ipf_nat_newdivert(fin, nat, ni);
	if (np->in_redir & NAT_REWRITE) return ipf_nat_newrewrite(fin, nat, ni);
	uint32_t lf = np->in_flags & nat->nat_flags & IPN_TCPUDP;
	struct in_addr src = inaddr(fin->pi_src.i6[0]), dst = inaddr(fin->pi_dst.i6[0]);
	*existing = direction == NAT_OUTBOUND ? ipf_nat_outlookup(fin, lf, fin->pi_p, src, dst)
	                                      : ipf_nat_inlookup(fin, lf, fin->pi_p, src, dst);
	if (*existing != nullptr) return 0;
	return direction == NAT_OUTBOUND ? ipf_nat_newmap(fin, nat, ni) : ipf_nat_newrdr(fin, nat, ni);
}

// Step 10: a round-robin rule that may move goes to the end of its bucket.
void refile_roundrobin(ipf_nat_soft* softn, ipf_nat_rule* np)
{
	if ((np->in_flags & IPN_ROUNDR) == 0) return;
	if ((np->in_redir & NAT_BIMAP) == NAT_REDIRECT) {
		ipf_nat_delrdr(softn, np);
		ipf_nat_addrdr(softn, np);
	} else if ((np->in_redir & NAT_BIMAP) == NAT_MAP) {
		ipf_nat_delmap(softn, np);
		ipf_nat_addmap(softn, np);
	}
}

}  // namespace

ipf_nat_session* ipf_nat_add(ipf_pktinfo* fin, ipf_nat_rule* np, ipf_nat_session** natsave, uint32_t flags,
                             int direction)
{
	ipf_main_soft* softc = fin->pi_main_soft;
	ipf_nat_soft* softn = nat_soft(softc);
	ipf_nat_side_stats* side = ipf_nat_side(softn, fin);

	ipf_nat_session* nat = alloc_session(softn, side);
	if (nat == nullptr) {
		if (natsave != nullptr) *natsave = nullptr;
		return nullptr;
	}
	nat->nat_flags = flags;
	nat->nat_redir = np->in_redir;
	nat->nat_dir = direction;
	nat->nat_pr[0] = fin->pi_p;
	nat->nat_pr[1] = fin->pi_p;

	ipf_nat_infosave ni{};
	ni.nai_np = np;
	ipf_nat_session* existing = nullptr;
	int move = allocate(fin, nat, &ni, direction, &existing);
	if (existing != nullptr) {
		ipf_nat_free(nat, sizeof(*nat));
		np->in_hits++;
		if (natsave != nullptr) *natsave = existing;
		return existing;
	}
	if (move != -1) {
		np = ni.nai_np;
		nat->nat_mssclamp = np->in_mssclamp;
		nat->nat_me = natsave;
		nat->nat_fr = fin->pi_fr;
		nat->nat_rev = fin->pi_rev;
		nat->nat_ptr = np;
		nat->nat_dlocal = np->in_dlocal;
		if (np->in_apr != nullptr && (nat->nat_flags & SI_SLAVE) == 0 && ipf_proxy_new(fin, nat) == -1) {
			side->ns_appr_fail++;
			move = -1;
		}
	}
	if (move != -1) {
		copy_interfaces(nat, np);
		if (ipf_nat_finalise(fin, nat) == -1) move = -1;
	}
	if (move == -1) {
		side->ns_badnatnew++;
		if (nat->nat_hm != nullptr) ipf_nat_hostmapdel(softc, &nat->nat_hm);
		if (nat->nat_aps != nullptr) ipf_proxy_free(softc, nat->nat_aps);
		ipf_nat_free(nat, sizeof(*nat));
		if (natsave != nullptr) *natsave = nullptr;
		return nullptr;
	}

	np->in_use++;
	if (move == 1) refile_roundrobin(softn, np);
	if (nat->nat_flags & SI_WILDP) softn->ipf_nat_stat.ns_wilds++;
	softn->ipf_nat_stat.ns_proto[nat->nat_pr[0] & 0xff]++;
	np->in_hits++;
	if (natsave != nullptr) *natsave = nat;
	return nat;
}
