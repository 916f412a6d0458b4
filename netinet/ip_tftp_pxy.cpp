// The TFTP proxy: a server answers a request from a new port, so every
// accepted read (and, unless read-only, write) request opens a back
// channel from any port of the server to the client's port.

#include "netinet/ip_tftp_pxy.h"

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_state.h"
#include "netinet/udp.h"
#include "netinet6/ip6.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"

ipf_rule tftpfr;

namespace {

bool tftp_loaded;

const ipf_tuneable ipf_tftp_tuneables[] = {
    IPF_TUNE_ROW(ipf_tftp_softc, ipf_p_tftp_readonly, "tftp_read_only", 0, 1, 0, nullptr),
    IPF_TUNE_END,
};

// The first four payload bytes (opcode, argument); false when the
// datagram carries fewer.
bool head4(const ipf_pktinfo* fin, int* off, int* dlen, uint16_t* op, uint16_t* arg)
{
	*dlen = ipf_proxy_payload(fin, off);
	if (*dlen < 4) return false;
	uint8_t b[4];
	m_copydata(fin->pi_m, fin->pi_ipoff + *off, 4, b);
	*op = static_cast<uint16_t>((b[0] << 8) | b[1]);
	*arg = static_cast<uint16_t>((b[2] << 8) | b[3]);
	return true;
}

}  // namespace

void ipf_p_tftp_main_load(void)
{
	libkern::memset(&tftpfr, 0, sizeof(tftpfr));
	tftpfr.fr_ref = 1;
	tftpfr.fr_flags = FR_INQUE | FR_PASS | FR_QUICK | FR_KEEPSTATE;
	ipf_mutex_init(&tftpfr.fr_lock);
	tftp_loaded = true;
}

void ipf_p_tftp_main_unload(void)
{
	if (tftp_loaded) {
		mutex_destroy(&tftpfr.fr_lock);
		tftp_loaded = false;
	}
}

void* ipf_p_tftp_soft_create(ipf_main_soft* softc)
{
	auto* softt = static_cast<ipf_tftp_softc*>(ipf_proxy_zalloc(sizeof(ipf_tftp_softc)));
	if (softt == nullptr) return nullptr;
	softt->ipf_p_tftp_readonly = 1;
	softt->ipf_p_tftp_tune = ipf_tune_array_copy(softt, sizeof(ipf_tftp_tuneables), ipf_tftp_tuneables);
	if (softt->ipf_p_tftp_tune == nullptr) {
		ipf_proxy_kfree(softt, sizeof(*softt));
		return nullptr;
	}
	if (ipf_tune_array_link(softc, softt->ipf_p_tftp_tune) == -1) {
		kmem_free(softt->ipf_p_tftp_tune, sizeof(ipf_tftp_tuneables));
		ipf_proxy_kfree(softt, sizeof(*softt));
		return nullptr;
	}
	return softt;
}

void ipf_p_tftp_soft_destroy(ipf_main_soft* softc, void* arg)
{
	auto* softt = static_cast<ipf_tftp_softc*>(arg);
	if (softt == nullptr) return;
	if (softt->ipf_p_tftp_tune != nullptr) {
		ipf_tune_array_unlink(softc, softt->ipf_p_tftp_tune);
		kmem_free(softt->ipf_p_tftp_tune, sizeof(ipf_tftp_tuneables));
	}
	ipf_proxy_kfree(softt, sizeof(*softt));
}

int ipf_p_tftp_new(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat)
{
	ipf_nat_rule* old = nat->nat_ptr;
	if (old == nullptr || fin->pi_dp == nullptr) return -1;
	auto* ti = static_cast<tftpinfo_t*>(ipf_proxy_zalloc(sizeof(tftpinfo_t)));
	if (ti == nullptr) return -1;
	ipf_nat_rule* np = ipf_proxy_rule_rev(nat);
	if (np == nullptr) {
		ipf_proxy_kfree(ti, sizeof(*ti));
		return -1;
	}
	const auto* udp = static_cast<const udphdr*>(fin->pi_dp);
	aps->aps_data = ti;
	aps->aps_psize = sizeof(tftpinfo_t);
	aps->aps_sport = udp->uh_sport;
	aps->aps_dport = udp->uh_dport;

	// The reverse rule with the back channel's own protocol, families,
	// interfaces, flags and fixed destination port.
	np->in_pr[0] = IPPROTO_UDP;
	np->in_pr[1] = IPPROTO_UDP;
	np->in_v[0] = old->in_v[1];
	np->in_v[1] = old->in_v[0];
	np->in_ifps[0] = nat->nat_ifps[0];
	np->in_ifps[1] = nat->nat_ifps[1];
	np->in_flags = IPN_UDP | IPN_FIXEDDPORT | IPN_PROXYRULE;
	// The server answers to the client's port as the session translated
	// it; the back channel takes that port back to the one the client
	// sent from.  The packet is no witness: a port-translating map has
	// already written its new port into it.  Rule ports are host order.
	const uint16_t seen = ntohs(nat->nat_nsport);
	const uint16_t real = ntohs(nat->nat_osport);
	np->in_dpmin = np->in_dpmax = np->in_dpnext = real;
	np->in_odport = seen;
	np->in_dtop = seen;
	ti->ti_rule = np;
	ti->ti_lastcmd = 0;
	return 0;
}

void ipf_p_tftp_del(ipf_main_soft* softc, ipf_proxy_session* aps)
{
	auto* ti = static_cast<tftpinfo_t*>(aps->aps_data);
	if (ti == nullptr || ti->ti_rule == nullptr) return;
	ti->ti_rule->in_flags |= IPN_DELETE;
	ipf_nat_rule_deref(softc, &ti->ti_rule);
}

int ipf_p_tftp_backchannel(ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat)
{
	auto* ti = static_cast<tftpinfo_t*>(aps->aps_data);
	ipf_main_soft* softc = fin->pi_main_soft;
	ipf_nat_rule* np = ti->ti_rule;
	if (np == nullptr) return 0;
	// The port the server's answers come to.
	const uint16_t dport = np->in_odport;

	ipf_pktinfo probe;
	udphdr udp;
	ipf_proxy_probe(&probe, fin);
	libkern::memset(&udp, 0, sizeof udp);
	udp.uh_dport = htons(dport);
	udp.uh_ulen = htons(sizeof(udphdr));
	probe.pi_dp = &udp;
	probe.pi_dlen = sizeof(udphdr);
	probe.pi_plen = probe.pi_hlen + sizeof(udphdr);
	probe.pi_data[0] = 0;
	probe.pi_data[1] = dport;
	probe.pi_src = nat->nat_ndst;
	probe.pi_dst = nat->nat_nsrc;
	probe.pi_fr = &tftpfr;
	probe.pi_out = nat->nat_dir == NAT_INBOUND ? 1 : 0;

	// The NAT and state modules read the IP header too: for the call it
	// describes a datagram of the back channel.
	ip* ip4 = fin->pi_ip;
	auto* ip6 = reinterpret_cast<ip6_hdr*>(fin->pi_ip);
	uint16_t savelen;
	ipf_addr savesrc, savedst;
	libkern::memset(&savesrc, 0, sizeof savesrc);
	libkern::memset(&savedst, 0, sizeof savedst);
	if (fin->pi_v == 6) {
		savelen = ip6->ip6_plen;
		libkern::memcpy(&savesrc, &ip6->ip6_src, 16);
		libkern::memcpy(&savedst, &ip6->ip6_dst, 16);
		ip6->ip6_plen = htons(sizeof(udphdr));
		libkern::memcpy(&ip6->ip6_src, &probe.pi_src, 16);
		libkern::memcpy(&ip6->ip6_dst, &probe.pi_dst, 16);
	} else {
		savelen = ip4->ip_len;
		savesrc.in4 = ip4->ip_src;
		savedst.in4 = ip4->ip_dst;
		ip4->ip_len = htons(static_cast<uint16_t>(fin->pi_hlen + sizeof(udphdr)));
		ip4->ip_src = probe.pi_src.in4;
		ip4->ip_dst = probe.pi_dst.in4;
	}

	// Keeping the probe's port is right only while the client's port was
	// not translated; otherwise the rule's port is the client's own.
	const uint32_t nflags =
	    IPN_UDP | SI_SLAVE | SI_W_SPORT | (np->in_odport == np->in_dpmin ? NAT_NOTRULEPORT : 0);
	auto* softn = static_cast<ipf_nat_soft*>(softc->nat_soft);
	ipf_nat_session* nat2;
	mutex_spin_enter(&softn->ipf_nat_new);
	if (fin->pi_v == 6)
		nat2 = ipf_nat6_add(&probe, np, nullptr, nflags, probe.pi_out);
	else
		nat2 = ipf_nat_add(&probe, np, nullptr, nflags, probe.pi_out);
	mutex_spin_exit(&softn->ipf_nat_new);
	if (nat2 != nullptr) {
		(void)ipf_nat_proto(&probe, nat2, IPN_UDP);
		mutex_spin_enter(&nat2->nat_lock);
		ipf_nat_update(&probe, nat2);
		mutex_spin_exit(&nat2->nat_lock);
		probe.pi_ifp = nullptr;
		// The entry holds the back channel's packets as the filter sees
		// them: an answer coming in after its translation (to the client
		// behind the board), one going out before it.
		probe.pi_src = nat2->nat_osrc;
		probe.pi_dst = np->in_redir == NAT_MAP ? nat2->nat_odst : nat2->nat_ndst;
		const uint16_t sdport = np->in_redir == NAT_MAP ? nat2->nat_odport : nat2->nat_ndport;
		udp.uh_dport = sdport;
		probe.pi_data[1] = ntohs(sdport);
		if (fin->pi_v == 6) {
			libkern::memcpy(&ip6->ip6_src, &probe.pi_src, 16);
			libkern::memcpy(&ip6->ip6_dst, &probe.pi_dst, 16);
		} else {
			ip4->ip_src = probe.pi_src.in4;
			ip4->ip_dst = probe.pi_dst.in4;
		}
		if (ipf_state_add(softc, &probe, nullptr, SI_W_SPORT) != 0) ipf_nat_setpending(softc, nat2);
	}

	if (fin->pi_v == 6) {
		ip6->ip6_plen = savelen;
		libkern::memcpy(&ip6->ip6_src, &savesrc, 16);
		libkern::memcpy(&ip6->ip6_dst, &savedst, 16);
	} else {
		ip4->ip_len = savelen;
		ip4->ip_src = savesrc.in4;
		ip4->ip_dst = savedst.in4;
	}
	return 0;
}

int ipf_p_tftp_client(ipf_tftp_softc* softt, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat)
{
	auto* ti = static_cast<tftpinfo_t*>(aps->aps_data);
	int off, dlen;
	uint16_t op, arg;
	if (!head4(fin, &off, &dlen, &op, &arg)) return 0;
	if (op == TFTP_WRQ && softt->ipf_p_tftp_readonly != 0) {
		ti->ti_lastcmd = op;
		return 0;
	}
	if (op != TFTP_RRQ && op != TFTP_WRQ) return APR_ERROR_RESULT;

	// The name up to and including its NUL, at most 79 characters.
	int room = dlen - 2;
	if (room > static_cast<int>(sizeof(ti->ti_filename)) - 1) room = sizeof(ti->ti_filename) - 1;
	libkern::memset(ti->ti_filename, 0, sizeof(ti->ti_filename));
	if (room > 0) m_copydata(fin->pi_m, fin->pi_ipoff + off + 2, room, ti->ti_filename);
	ti->ti_filename[sizeof(ti->ti_filename) - 1] = '\0';
	(void)ipf_p_tftp_backchannel(fin, aps, nat);
	ti->ti_lastcmd = op;
	return 0;
}

int ipf_p_tftp_server(ipf_tftp_softc* softt, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat)
{
	auto* ti = static_cast<tftpinfo_t*>(aps->aps_data);
	int off, dlen;
	uint16_t op, arg;
	if (!head4(fin, &off, &dlen, &op, &arg)) return 0;
	if (op == TFTP_ACK)
		ti->ti_lastblk = arg;
	else if (op == TFTP_ERROR)
		ti->ti_lasterror = arg;
	else
		return APR_ERROR_RESULT;
	ti->ti_lastcmd = op;
	return 0;
}

int ipf_p_tftp_out(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat)
{
	if (aps->aps_data == nullptr) return 0;
	fin->pi_flx |= IPF_PROXY_PI_NOWILD;
	auto* softt = static_cast<ipf_tftp_softc*>(arg);
	return nat->nat_dir == NAT_OUTBOUND ? ipf_p_tftp_client(softt, fin, aps, nat)
	                                    : ipf_p_tftp_server(softt, fin, aps, nat);
}

int ipf_p_tftp_in(void* arg, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat)
{
	if (aps->aps_data == nullptr) return 0;
	fin->pi_flx |= IPF_PROXY_PI_NOWILD;
	auto* softt = static_cast<ipf_tftp_softc*>(arg);
	return nat->nat_dir == NAT_INBOUND ? ipf_p_tftp_client(softt, fin, aps, nat)
	                                   : ipf_p_tftp_server(softt, fin, aps, nat);
}
