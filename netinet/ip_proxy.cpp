// The application proxy frame: the built-in table and each instance's
// clones of it, proxy sessions, the packet road through a proxy with the
// sequence and acknowledgement adjustment, the control request and the
// back-channel rules.
//
// Sequence numbers are compared modulo 2^32.  A set's threshold is kept in
// the sender's own (unadjusted) numbers: the offset of a set applies to
// segments starting after it.  Offsets are 16-bit; a proxy whose changes
// add up beyond that is detached.

#include "netinet/ip_proxy.h"

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_nat.h"
#include "netinet/tcp.h"
#include "netinet/udp.h"
#include "netinet6/ip6.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

bool (*ipf_proxy_alloc_fails)(size_t size);

// Proxy records come from the malloc arena, so that every proxy, the frame
// and the control path may free what another allocated.
void* ipf_proxy_zalloc(size_t size)
{
	if (ipf_proxy_alloc_fails != nullptr && ipf_proxy_alloc_fails(size)) return nullptr;
	return kern_malloc(size, M_NONBLOCK | M_ZEROFILL);
}

void ipf_proxy_kfree(void* p, size_t size)
{
	(void)size;
	if (p != nullptr) kern_free(p);
}

#define PROXY_ROW(label, proto, ld, uld, cr, de, in, fi, nw, dl, ip, op, ma, ct)                                  \
	{nullptr, nullptr, label, proto, 0, 0, 0, ld, uld, cr, de, in, fi, nw, dl, ip, op, ma, ct, nullptr, nullptr, \
	 nullptr}

ipf_proxy ips_proxies[IPF_PROXY_BUILTIN + 1] = {
    PROXY_ROW("ftp", IPPROTO_TCP, ipf_p_ftp_main_load, ipf_p_ftp_main_unload, ipf_p_ftp_soft_create,
              ipf_p_ftp_soft_destroy, nullptr, nullptr, ipf_p_ftp_new, ipf_p_ftp_del, ipf_p_ftp_in, ipf_p_ftp_out,
              nullptr, nullptr),
    PROXY_ROW("tftp", IPPROTO_UDP, ipf_p_tftp_main_load, ipf_p_tftp_main_unload, ipf_p_tftp_soft_create,
              ipf_p_tftp_soft_destroy, nullptr, nullptr, ipf_p_tftp_new, ipf_p_tftp_del, ipf_p_tftp_in,
              ipf_p_tftp_out, nullptr, nullptr),
    PROXY_ROW("irc", IPPROTO_TCP, ipf_p_irc_main_load, ipf_p_irc_main_unload, nullptr, nullptr, nullptr, nullptr,
              ipf_p_irc_new, nullptr, nullptr, ipf_p_irc_out, nullptr, nullptr),
    PROXY_ROW("rcmd", IPPROTO_TCP, ipf_p_rcmd_main_load, ipf_p_rcmd_main_unload, nullptr, nullptr, nullptr, nullptr,
              ipf_p_rcmd_new, ipf_p_rcmd_del, ipf_p_rcmd_in, ipf_p_rcmd_out, nullptr, nullptr),
    PROXY_ROW("raudio", IPPROTO_TCP, ipf_p_raudio_main_load, ipf_p_raudio_main_unload, nullptr, nullptr, nullptr,
              nullptr, ipf_p_raudio_new, nullptr, ipf_p_raudio_in, ipf_p_raudio_out, nullptr, nullptr),
    PROXY_ROW("netbios", IPPROTO_UDP, ipf_p_netbios_main_load, ipf_p_netbios_main_unload, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, ipf_p_netbios_out, nullptr, nullptr),
    PROXY_ROW("ipsec", IPPROTO_UDP, nullptr, nullptr, ipf_p_ipsec_soft_create, ipf_p_ipsec_soft_destroy,
              ipf_p_ipsec_soft_init, ipf_p_ipsec_soft_fini, ipf_p_ipsec_new, ipf_p_ipsec_del, ipf_p_ipsec_inout,
              ipf_p_ipsec_inout, ipf_p_ipsec_match, nullptr),
    PROXY_ROW("dns", IPPROTO_UDP, nullptr, nullptr, ipf_p_dns_soft_create, ipf_p_dns_soft_destroy, nullptr, nullptr,
              ipf_p_dns_new, ipf_p_dns_del, ipf_p_dns_inout, ipf_p_dns_inout, ipf_p_dns_match, ipf_p_dns_ctl),
    PROXY_ROW("pptp", IPPROTO_TCP, ipf_p_pptp_main_load, ipf_p_pptp_main_unload, nullptr, nullptr, nullptr, nullptr,
              ipf_p_pptp_new, ipf_p_pptp_del, ipf_p_pptp_inout, ipf_p_pptp_inout, nullptr, nullptr),
    PROXY_ROW("rpcbu", IPPROTO_UDP, ipf_p_rpcb_main_load, ipf_p_rpcb_main_unload, nullptr, nullptr, nullptr, nullptr,
              ipf_p_rpcb_new, ipf_p_rpcb_del, ipf_p_rpcb_in, ipf_p_rpcb_out, nullptr, nullptr),
    PROXY_ROW("", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr),
};

ipf_proxy* ap_proxylist;

namespace {

ipf_proxy_soft* proxy_soft(ipf_main_soft* softc) { return static_cast<ipf_proxy_soft*>(softc->proxy_soft); }

int debug_of(const ipf_pktinfo* fin)
{
	if (fin == nullptr || fin->pi_main_soft == nullptr || fin->pi_main_soft->proxy_soft == nullptr) return 0;
	return proxy_soft(fin->pi_main_soft)->ips_proxy_debug;
}

bool label_eq(const char* a, const char* b)
{
	for (unsigned i = 0; i < APR_LABELLEN; i++) {
		if (a[i] != b[i]) return false;
		if (a[i] == '\0') return true;
	}
	return true;
}

const ipf_tuneable ipf_proxy_tuneables[] = {
    IPF_TUNE_ROW(ipf_proxy_soft, ips_proxy_debug, "proxy_debug", 0, 0x1f, 0, nullptr),
    IPF_TUNE_END,
};

unsigned long ul(const void* p) { return reinterpret_cast<unsigned long>(p); }

bool sgt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

int fail(ipf_main_soft* softc, int num, int err)
{
	softc->last_error = num;
	return err;
}

// Release of a session's memory once it is off every list.
void session_release(ipf_main_soft* softc, ipf_proxy_session* aps)
{
	ipf_proxy* apr = aps->aps_proxy;
	if (apr != nullptr && apr->apr_del != nullptr) apr->apr_del(softc, aps);
	if (aps->aps_data != nullptr && aps->aps_psize != 0) ipf_proxy_kfree(aps->aps_data, static_cast<size_t>(aps->aps_psize));
	ipf_proxy_kfree(aps, sizeof(*aps));
}

void session_unlink(ipf_proxy_soft* softp, ipf_proxy_session* aps)
{
	for (ipf_proxy_session** pp = &softp->ips_sess_list; *pp != nullptr; pp = &(*pp)->aps_next) {
		if (*pp == aps) {
			*pp = aps->aps_next;
			break;
		}
	}
	aps->aps_next = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Adjustment sets

int ipf_proxy_setoff(const uint32_t min[2], const int16_t off[2], int sel, uint32_t seq)
{
	const int s = sel & 1, o = 1 - s;
	if (off[s] == 0 && min[s] == 0 && off[o] == 0 && min[o] == 0) return 0;
	if (sgt(seq, min[s])) return off[s];
	if (sgt(seq, min[o])) return off[o];
	return 0;
}

int ipf_proxy_ackset(const uint32_t min[2], const int16_t off[2], int sel, uint32_t ack)
{
	const int s = sel & 1, o = 1 - s;
	if (off[s] == 0 && min[s] == 0 && off[o] == 0 && min[o] == 0) return 0;
	// An acknowledgement beyond the end of a changed segment, as the peer
	// saw it, carries that set's offset.
	if (sgt(ack, min[s] + static_cast<uint32_t>(off[s]))) return off[s];
	if (sgt(ack, min[o] + static_cast<uint32_t>(off[o]))) return off[o];
	return 0;
}

int ipf_proxy_seqoff(const ipf_proxy_session* aps, int out, uint32_t seq)
{
	return out ? ipf_proxy_setoff(aps->aps_seqmin, aps->aps_seqoff, aps->aps_sel[1], seq)
	           : ipf_proxy_setoff(aps->aps_ackmin, aps->aps_ackoff, aps->aps_sel[0], seq);
}

int ipf_proxy_ackoff(const ipf_proxy_session* aps, int out, uint32_t ack)
{
	return out ? ipf_proxy_ackset(aps->aps_ackmin, aps->aps_ackoff, aps->aps_sel[0], ack)
	           : ipf_proxy_ackset(aps->aps_seqmin, aps->aps_seqoff, aps->aps_sel[1], ack);
}

namespace {

// Records a change of `len` bytes in the segment at `seq` (`n` bytes as the
// sender sent it) whose own offset was `applied`.  false when the total
// leaves 16 bits.
bool record_change(uint32_t min[2], int16_t off[2], int16_t* sel, uint32_t seq, int n, int applied, int len)
{
	const int s = *sel & 1, o = 1 - s;
	const uint32_t end = seq + static_cast<uint32_t>(n) - 1;
	const bool fresh = off[s] == 0 && min[s] == 0 && off[o] == 0 && min[o] == 0;
	// A retransmission of a segment already changed moves nothing.
	if (!fresh && !sgt(end, min[s])) return true;
	const int total = applied + len;
	if (total > INT16_MAX || total < INT16_MIN) return false;
	min[o] = end;
	off[o] = static_cast<int16_t>(total);
	*sel = static_cast<int16_t>(o);
	return true;
}

// false: the offsets overflowed.
bool fix_seqack(ipf_pktinfo* fin, ipf_proxy_session* aps, int len, int n)
{
	auto* tcp = static_cast<tcphdr*>(fin->pi_dp);
	const int out = fin->pi_out ? 1 : 0;
	const int dbg = debug_of(fin);
	uint32_t seq = ntohl(tcp->th_seq);
	uint32_t ack = ntohl(tcp->th_ack);
	bool ok = true;

	if (out) {
		const int soff = ipf_proxy_seqoff(aps, 1, seq);
		if (len != 0) {
			ok = record_change(aps->aps_seqmin, aps->aps_seqoff, &aps->aps_sel[1], seq, n, soff, len);
			if (dbg & IPF_PROXY_DBG_SEQ)
				printf("proxy seq set %d at %x to %d + %d\n", aps->aps_sel[1], static_cast<unsigned>(aps->aps_seqmin[aps->aps_sel[1] & 1]),
				       soff, len);
		}
		const int aoff = ipf_proxy_ackoff(aps, 1, ack);
		seq += static_cast<uint32_t>(soff);
		ack -= static_cast<uint32_t>(aoff);
	} else {
		const int soff = ipf_proxy_seqoff(aps, 0, seq);
		if (len != 0) {
			ok = record_change(aps->aps_ackmin, aps->aps_ackoff, &aps->aps_sel[0], seq, n, soff, len);
			if (dbg & IPF_PROXY_DBG_SEQ)
				printf("proxy ack set %d at %x to %d + %d\n", aps->aps_sel[0], static_cast<unsigned>(aps->aps_ackmin[aps->aps_sel[0] & 1]),
				       soff, len);
		}
		const int aoff = ipf_proxy_ackoff(aps, 0, ack);
		seq += static_cast<uint32_t>(soff);
		ack -= static_cast<uint32_t>(aoff);
	}
	tcp->th_seq = htonl(seq);
	if (tcp->th_flags & TH_ACK) tcp->th_ack = htonl(ack);
	if (dbg & IPF_PROXY_DBG_SEQ) printf("ipf_proxy_fixseqack: seq %u ack %u\n", static_cast<unsigned>(seq), static_cast<unsigned>(ack));
	return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

int ipf_proxy_main_load(void)
{
	for (ipf_proxy* ap = ips_proxies; ap->apr_protocol != 0; ap++)
		if (ap->apr_load != nullptr) ap->apr_load();
	return 0;
}

int ipf_proxy_main_unload(void)
{
	for (ipf_proxy* ap = ips_proxies; ap->apr_protocol != 0; ap++)
		if (ap->apr_unload != nullptr) ap->apr_unload();
	for (ipf_proxy* ap = ap_proxylist; ap != nullptr; ap = ap->apr_next)
		if (ap->apr_unload != nullptr) ap->apr_unload();
	return 0;
}

ipf_proxy* ipf_proxy_create_clone(ipf_main_soft* softc, ipf_proxy* orig)
{
	auto* apn = static_cast<ipf_proxy*>(ipf_proxy_zalloc(sizeof(ipf_proxy)));
	if (apn == nullptr) return nullptr;
	libkern::memcpy(apn, orig, sizeof(*apn));
	apn->apr_next = nullptr;
	apn->apr_soft = nullptr;
	apn->apr_refs = 0;
	apn->apr_clones = 0;
	if (orig->apr_create != nullptr) {
		apn->apr_soft = orig->apr_create(softc);
		if (apn->apr_soft == nullptr) {
			ipf_proxy_kfree(apn, sizeof(*apn));
			return nullptr;
		}
	}
	apn->apr_parent = orig;
	orig->apr_clones++;
	return apn;
}

void* ipf_proxy_soft_create(ipf_main_soft* softc)
{
	auto* softp = static_cast<ipf_proxy_soft*>(ipf_proxy_zalloc(sizeof(ipf_proxy_soft)));
	if (softp == nullptr) return nullptr;
	softp->ips_proxy_tune = ipf_tune_array_copy(softp, sizeof(ipf_proxy_tuneables), ipf_proxy_tuneables);
	if (softp->ips_proxy_tune == nullptr) {
		ipf_proxy_soft_destroy(softc, softp);
		return nullptr;
	}
	if (ipf_tune_array_link(softc, softp->ips_proxy_tune) == -1) {
		kmem_free(softp->ips_proxy_tune, sizeof(ipf_proxy_tuneables));
		softp->ips_proxy_tune = nullptr;
		ipf_proxy_soft_destroy(softc, softp);
		return nullptr;
	}
	ipf_proxy** tail = &softp->ips_proxies;
	for (ipf_proxy* ap = ips_proxies; ap->apr_protocol != 0; ap++) {
		ipf_proxy* apn = ipf_proxy_create_clone(softc, ap);
		if (apn == nullptr) {
			ipf_proxy_soft_destroy(softc, softp);
			return nullptr;
		}
		*tail = apn;
		tail = &apn->apr_next;
	}
	for (ipf_proxy* ap = ap_proxylist; ap != nullptr; ap = ap->apr_next) {
		ipf_proxy* apn = ipf_proxy_create_clone(softc, ap);
		if (apn == nullptr) {
			ipf_proxy_soft_destroy(softc, softp);
			return nullptr;
		}
		*tail = apn;
		tail = &apn->apr_next;
	}
	return softp;
}

int ipf_proxy_soft_init(ipf_main_soft* softc, void* arg)
{
	auto* softp = static_cast<ipf_proxy_soft*>(arg);
	for (ipf_proxy* ap = softp->ips_proxies; ap != nullptr; ap = ap->apr_next)
		if (ap->apr_init != nullptr && ap->apr_init(softc, ap->apr_soft) != 0) return -2;
	return 0;
}

int ipf_proxy_soft_fini(ipf_main_soft* softc, void* arg)
{
	auto* softp = static_cast<ipf_proxy_soft*>(arg);
	for (ipf_proxy* ap = softp->ips_proxies; ap != nullptr; ap = ap->apr_next)
		if (ap->apr_fini != nullptr) ap->apr_fini(softc, ap->apr_soft);
	return 0;
}

void ipf_proxy_soft_destroy(ipf_main_soft* softc, void* arg)
{
	auto* softp = static_cast<ipf_proxy_soft*>(arg);
	if (softp == nullptr) return;
	while (ipf_proxy* ap = softp->ips_proxies) {
		softp->ips_proxies = ap->apr_next;
		if (ap->apr_destroy != nullptr) ap->apr_destroy(softc, ap->apr_soft);
		if (ap->apr_parent != nullptr) ap->apr_parent->apr_clones--;
		ipf_proxy_kfree(ap, sizeof(*ap));
	}
	if (softp->ips_proxy_tune != nullptr) {
		ipf_tune_array_unlink(softc, softp->ips_proxy_tune);
		kmem_free(softp->ips_proxy_tune, sizeof(ipf_proxy_tuneables));
		softp->ips_proxy_tune = nullptr;
	}
	ipf_proxy_kfree(softp, sizeof(*softp));
}

// ---------------------------------------------------------------------------
// Registration and lookup

int ipf_proxy_add(void* arg, ipf_proxy* ap)
{
	auto* softp = static_cast<ipf_proxy_soft*>(arg);
	const int dbg = softp != nullptr ? softp->ips_proxy_debug : 0;
	for (ipf_proxy* a = ips_proxies; a->apr_protocol != 0; a++) {
		if (a->apr_protocol == ap->apr_protocol && label_eq(a->apr_label, ap->apr_label)) {
			if (dbg & IPF_PROXY_DBG_REG) printf("ipf_proxy_add: %s/%d present (B)\n", a->apr_label, a->apr_protocol);
			return -1;
		}
	}
	for (ipf_proxy* a = ap_proxylist; a != nullptr; a = a->apr_next) {
		if (a == ap || (a->apr_protocol == ap->apr_protocol && label_eq(a->apr_label, ap->apr_label))) {
			if (dbg & IPF_PROXY_DBG_REG) printf("ipf_proxy_add: %s/%d present (D)\n", a->apr_label, a->apr_protocol);
			return -1;
		}
	}
	ap->apr_next = ap_proxylist;
	ap_proxylist = ap;
	if (ap->apr_load != nullptr) ap->apr_load();
	return 0;
}

int ipf_proxy_del(ipf_proxy* ap)
{
	ipf_proxy** pp = &ap_proxylist;
	while (*pp != nullptr && *pp != ap) pp = &(*pp)->apr_next;
	if (*pp == nullptr) return -1;
	ap->apr_flags |= APR_DELETE;
	if (ap->apr_refs == 0 && ap->apr_clones == 0) {
		*pp = ap->apr_next;
		ap->apr_next = nullptr;
		return 0;
	}
	return 1;
}

ipf_proxy* ipf_proxy_lookup(void* arg, uint32_t pr, const char* name)
{
	auto* softp = static_cast<ipf_proxy_soft*>(arg);
	if (softp == nullptr || name == nullptr) return nullptr;
	if (softp->ips_proxy_debug & IPF_PROXY_DBG_TRACE) printf("ipf_proxy_lookup(%d,%s)\n", static_cast<int>(pr), name);
	char label[APR_LABELLEN];
	libkern::memset(label, 0, sizeof label);
	for (unsigned i = 0; i < APR_LABELLEN && name[i] != '\0'; i++) label[i] = name[i];
	for (ipf_proxy* ap = softp->ips_proxies; ap != nullptr; ap = ap->apr_next) {
		if (ap->apr_protocol == pr && label_eq(ap->apr_label, label)) {
			ap->apr_refs++;
			return ap;
		}
	}
	if (softp->ips_proxy_debug & IPF_PROXY_DBG_ERR)
		printf("ipf_proxy_lookup: failed for %d/%s\n", static_cast<int>(pr), name);
	return nullptr;
}

void ipf_proxy_deref(ipf_proxy* ap)
{
	if (ap != nullptr && ap->apr_refs > 0) ap->apr_refs--;
}

int ipf_proxy_ok(ipf_pktinfo* fin, void* tcp, ipf_nat_rule* np)
{
	ipf_proxy* apr = np->in_apr;
	if (apr == nullptr || (apr->apr_flags & APR_DELETE) != 0 || apr->apr_protocol != fin->pi_p) return 0;
	// The NAT paths hand no header: the packet's own TCP/UDP header counts.
	if (tcp == nullptr && (fin->pi_flx & PI_TCPUDP) != 0) tcp = fin->pi_dp;
	if (tcp != nullptr || np->in_odport == 0) return 1;
	return 0;
}

// ---------------------------------------------------------------------------
// Sessions

int ipf_proxy_new(ipf_pktinfo* fin, ipf_nat_session* nat)
{
	ipf_main_soft* softc = fin->pi_main_soft;
	ipf_proxy_soft* softp = proxy_soft(softc);
	const int dbg = softp->ips_proxy_debug;
	if (dbg & IPF_PROXY_DBG_TRACE) printf("ipf_proxy_new(%lx,%lx) \n", ul(fin), ul(nat));
	if (nat->nat_ptr == nullptr || nat->nat_aps != nullptr) {
		if (dbg & IPF_PROXY_DBG_ERR)
			printf("ipf_proxy_new: nat_ptr %lx nat_aps %lx\n", ul(nat->nat_ptr), ul(nat->nat_aps));
		return -1;
	}
	ipf_proxy* apr = nat->nat_ptr->in_apr;
	if (apr == nullptr || (apr->apr_flags & APR_DELETE) != 0 || apr->apr_protocol != fin->pi_p) {
		if (dbg & IPF_PROXY_DBG_ERR)
			printf("ipf_proxy_new: apr_flags 0x%x p %d/%d\n", apr != nullptr ? apr->apr_flags : 0, fin->pi_p,
			       apr != nullptr ? apr->apr_protocol : 0);
		return -1;
	}
	auto* aps = static_cast<ipf_proxy_session*>(ipf_proxy_zalloc(sizeof(ipf_proxy_session)));
	if (aps == nullptr) {
		if (dbg & IPF_PROXY_DBG_ERR)
			printf("ipf_proxy_new: malloc failed (%lu)\n", static_cast<unsigned long>(sizeof(ipf_proxy_session)));
		return -1;
	}
	aps->aps_proxy = apr;
	aps->aps_data = nullptr;
	aps->aps_psize = 0;
	if (apr->apr_new != nullptr && apr->apr_new(apr->apr_soft, fin, aps, nat) == -1) {
		if (aps->aps_data != nullptr && aps->aps_psize != 0)
			ipf_proxy_kfree(aps->aps_data, static_cast<size_t>(aps->aps_psize));
		ipf_proxy_kfree(aps, sizeof(*aps));
		if (dbg & IPF_PROXY_DBG_ERR) printf("ipf_proxy_new: new(%lx) failed\n", reinterpret_cast<unsigned long>(apr->apr_new));
		return -1;
	}
	aps->aps_nat = nat;
	aps->aps_next = softp->ips_sess_list;
	softp->ips_sess_list = aps;
	nat->nat_aps = aps;
	return 0;
}

int ipf_proxy_match(ipf_pktinfo* fin, ipf_nat_session* nat)
{
	const int dbg = debug_of(fin);
	ipf_proxy_session* aps = nat->nat_aps;
	if (dbg & IPF_PROXY_DBG_TRACE)
		printf("ipf_proxy_match(%lx,%lx) aps %lx ptr %lx\n", ul(fin), ul(nat), ul(aps), ul(nat->nat_ptr));
	if (fin->pi_flx & (PI_BAD | PI_SHORT)) {
		if (dbg & IPF_PROXY_DBG_ERR) printf("ipf_proxy_match: flx 0x%x (BAD|SHORT)\n", static_cast<unsigned>(fin->pi_flx));
		return -1;
	}
	ipf_proxy* apr = nat->nat_ptr != nullptr ? nat->nat_ptr->in_apr : nullptr;
	if (apr == nullptr || (apr->apr_flags & APR_DELETE) != 0) {
		if (dbg & IPF_PROXY_DBG_ERR)
			printf("ipf_proxy_match:apr %lx apr_flags 0x%x\n", ul(apr), apr != nullptr ? apr->apr_flags : 0);
		return -1;
	}
	if (apr->apr_match != nullptr && aps != nullptr) {
		const int r = apr->apr_match(fin, aps, nat);
		if (r != 0) {
			if (dbg & IPF_PROXY_DBG_ERR) printf("ipf_proxy_match: result %d\n", r);
			return -1;
		}
	}
	return 0;
}

void ipf_proxy_free(ipf_main_soft* softc, ipf_proxy_session* aps)
{
	if (aps == nullptr) return;
	session_unlink(proxy_soft(softc), aps);
	session_release(softc, aps);
}

// The detach of exit code 2 runs on the packet road under the NAT table
// lock held for reading only, while ipf_proxy_new may push onto the session
// list under the new-session mutex: the unlink takes that mutex too, so the
// list is only ever changed under it or under the write lock.
static void session_detach(ipf_main_soft* softc, ipf_nat_session* nat)
{
	ipf_proxy_session* aps = nat->nat_aps;
	nat->nat_aps = nullptr;
	auto* softn = static_cast<ipf_nat_soft*>(softc->nat_soft);
	if (softn != nullptr) {
		mutex_spin_enter(&softn->ipf_nat_new);
		session_unlink(proxy_soft(softc), aps);
		mutex_spin_exit(&softn->ipf_nat_new);
	} else {
		session_unlink(proxy_soft(softc), aps);
	}
	session_release(softc, aps);
}

int ipf_proxy_check(ipf_pktinfo* fin, ipf_nat_session* nat)
{
	ipf_main_soft* softc = fin->pi_main_soft;
	const int dbg = debug_of(fin);

	if (fin->pi_flx & PI_BAD) {
		if (dbg & IPF_PROXY_DBG_ERR) printf("ipf_proxy_check: flx 0x%x (BAD)\n", static_cast<unsigned>(fin->pi_flx));
		// The parser already found the checksum bad: counted as if found here.
		if (fin->pi_out == 0 && fin->pi_p == IPPROTO_TCP && fin->pi_cksum == -1) softc->stats[0].st_proxy_badcksum++;
		return -1;
	}
	if (fin->pi_out == 0 && ipf_checkl4sum(fin) == -1) {
		if (dbg & IPF_PROXY_DBG_ERR) printf("ipf_proxy_check: l4 checksum failure %d\n", fin->pi_p);
		if (fin->pi_p == IPPROTO_TCP) softc->stats[0].st_proxy_badcksum++;
		return -1;
	}
	ipf_proxy_session* aps = nat->nat_aps;
	if (aps == nullptr || aps->aps_proxy == nullptr) return 0;

	if (fin->pi_dlen > 0 && (fin->pi_flx & PI_COALESCE) == 0 && ipf_coalesce(fin) == -1) {
		if (dbg & IPF_PROXY_DBG_ERR) printf("ipf_proxy_check: %s %x\n", "coalesce failed", static_cast<unsigned>(fin->pi_flx));
		return -1;
	}
	// Payload bytes before the proxy ran, for the sequence sets.  A packet
	// without a whole layer-4 header (a later fragment) has nothing for the
	// proxy: it passes as NAT made it.
	int off = 0;
	const int n = ipf_proxy_payload(fin, &off);
	if (n < 0) return 0;

	ipf_proxy* apr = aps->aps_proxy;
	ipf_proxy_pkt_t op = fin->pi_out ? apr->apr_outpkt : apr->apr_inpkt;
	const int err = op != nullptr ? op(apr->apr_soft, fin, aps, nat) : 0;
	const int rv = APR_EXIT(err);
	if ((dbg & IPF_PROXY_DBG_TRACE) || ((dbg & IPF_PROXY_DBG_ERR) && rv != 0))
		printf("ipf_proxy_check: out %d err %x rv %d\n", fin->pi_out, static_cast<unsigned>(err), rv);

	if (rv == APR_EXIT_DROP) return -1;
	if (rv == APR_EXIT_DETACH) {
		session_detach(softc, nat);
		return -1;
	}
	// The error result: nothing in the packet changed, so it passes with
	// no offset or checksum work.
	if (err == APR_ERROR_RESULT) {
		aps->aps_bytes += fin->pi_plen;
		aps->aps_packets++;
		return 1;
	}
	const int len = APR_INC(err);

	if (fin->pi_p == IPPROTO_TCP) {
		auto* tcp = static_cast<tcphdr*>(fin->pi_dp);
		if (!fix_seqack(fin, aps, len, n)) {
			session_detach(softc, nat);
			return -1;
		}
		tcp->th_sum = 0;
		tcp->th_sum = fr_cksum(fin, fin->pi_ip, IPPROTO_TCP, tcp);  // stored as computed: byte order of the packet
	} else if (fin->pi_p == IPPROTO_UDP) {
		auto* udp = static_cast<udphdr*>(fin->pi_dp);
		if (udp->uh_sum != 0) {
			udp->uh_sum = 0;
			udp->uh_sum = fr_cksum(fin, fin->pi_ip, IPPROTO_UDP, udp);
		}
	}
	aps->aps_bytes += fin->pi_plen;
	aps->aps_packets++;
	return 1;
}

// ---------------------------------------------------------------------------
// Control

int ipf_proxy_ctl(ipf_main_soft* softc, void* arg, ipf_proxy_ctl_request* ctl)
{
	auto* softp = static_cast<ipf_proxy_soft*>(arg);
	ipf_proxy* ap = nullptr;
	for (ipf_proxy* a = softp->ips_proxies; a != nullptr; a = a->apr_next) {
		if (a->apr_protocol == ctl->apc_p && label_eq(a->apr_label, ctl->apc_label)) {
			ap = a;
			break;
		}
	}
	if (ap == nullptr) {
		if (softp->ips_proxy_debug & IPF_PROXY_DBG_REG)
			printf("ipf_proxy_ctl: can't find %.16s/%d\n", ctl->apc_label, ctl->apc_p);
		return fail(softc, IPF_PROXY_ERR_NOTFOUND, ESRCH);
	}
	if (ap->apr_ctl == nullptr) {
		if (softp->ips_proxy_debug & IPF_PROXY_DBG_REG)
			printf("ipf_proxy_ctl: no ctl function for %.16s/%d\n", ctl->apc_label, ctl->apc_p);
		return fail(softc, IPF_PROXY_ERR_NOCTL, ENXIO);
	}
	const int error = ap->apr_ctl(softc, ap->apr_soft, ctl);
	if (error != 0 && (softp->ips_proxy_debug & IPF_PROXY_DBG_CTL))
		printf("ipf_proxy_ctl: %.16s/%d ctl error %d\n", ap->apr_label, ap->apr_protocol, error);
	return error;
}

int ipf_proxy_ioctl(ipf_main_soft* softc, void* data, uint32_t cmd, int mode, void* ctx)
{
	if (cmd != IPFC_PROXY_CTL) return fail(softc, IPF_PROXY_ERR_BADCMD, EINVAL);
	// Proxy control changes filter state: a write open and the firewall
	// authorization.
	if ((mode & IPF_FWRITE) == 0 ||
	    kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_FIREWALL, KAUTH_REQ_NETWORK_FIREWALL_FW, nullptr,
	                            nullptr, nullptr) != 0)
		return fail(softc, IPF_PROXY_ERR_PERM, EPERM);

	ipf_proxy_ctl_wire w;
	int error = ipf_inobj(softc, data, nullptr, &w, IPFOBJ_PROXYCTL);
	if (error != 0) return error;

	ipf_proxy_ctl_request ctl;
	libkern::memset(&ctl, 0, sizeof ctl);
	libkern::memcpy(ctl.apc_label, w.apc_label, APR_LABELLEN);
	libkern::memcpy(ctl.apc_config, w.apc_config, APR_LABELLEN);
	ctl.apc_label[APR_LABELLEN - 1] = '\0';
	ctl.apc_config[APR_LABELLEN - 1] = '\0';
	ctl.apc_p = w.apc_p;
	ctl.apc_cmd = w.apc_cmd;
	ctl.apc_arg = w.apc_arg;
	void* buf = nullptr;
	size_t bufsz = 0;
	if (w.apc_dsize > 0) {
		// Bounded by what one request may carry to a proxy.
		if (w.apc_dsize > 0x10000) return fail(softc, IPF_PROXY_ERR_NOMEM, ENOMEM);
		bufsz = w.apc_dsize;
		buf = ipf_proxy_zalloc(bufsz);
		if (buf == nullptr) return fail(softc, IPF_PROXY_ERR_NOMEM, ENOMEM);
		error = copyin(ipf_uaddr(w.apc_data), buf, bufsz);
		if (error != 0) {
			ipf_proxy_kfree(buf, bufsz);
			return error;
		}
		ctl.apc_data = buf;
		ctl.apc_dsize = bufsz;
	}
	error = ipf_proxy_ctl(softc, softc->proxy_soft, &ctl);
	// A proxy that kept the buffer cleared the request's pointer.
	if (ctl.apc_data != nullptr) ipf_proxy_kfree(ctl.apc_data, bufsz);
	return error;
}

void ipf_proxy_flush(void* arg, int how)
{
	auto* softp = static_cast<ipf_proxy_soft*>(arg);
	if (softp == nullptr) return;
	for (ipf_proxy* ap = softp->ips_proxies; ap != nullptr; ap = ap->apr_next) {
		if (how == 0 && ap->apr_flush != nullptr) ap->apr_flush(ap, 0);
		if (how == 1 && ap->apr_clear != nullptr) ap->apr_clear(ap);
	}
}

// ---------------------------------------------------------------------------
// Back-channel rules

namespace {

ipf_nat_rule* rule_base(ipf_nat_session* nat)
{
	ipf_nat_rule* old = nat->nat_ptr;
	if (old == nullptr) return nullptr;
	ipf_nat_rule* np = ipf_nat_rule_alloc(old->in_namelen, true);
	if (np == nullptr) return nullptr;
	ipf_mutex_init(&np->in_lock);
	np->in_size = old->in_size;
	np->in_use = 1;
	np->in_hits = 1;
	np->in_ippip = 1;
	np->in_apr = nullptr;
	np->in_flags = old->in_flags | IPN_PROXYRULE;
	for (int i = 0; i < 4; i++) {
		np->in_osrc.na_mask.i6[i] = 0xffffffffu;
		np->in_odst.na_mask.i6[i] = 0xffffffffu;
		np->in_nsrc.na_mask.i6[i] = 0xffffffffu;
		np->in_ndst.na_mask.i6[i] = 0xffffffffu;
	}
	libkern::memcpy(np->in_names, old->in_names, old->in_namelen);
	np->in_ifnames[0] = old->in_ifnames[0];
	np->in_ifnames[1] = old->in_ifnames[1];
	np->in_plabel = -1;
	np->in_pconfig = -1;
	return np;
}

void set_next(ipf_nat_rule* np, int v, const ipf_addr& src, const ipf_addr& dst)
{
	if (v == 6) {
		np->in_nsrc.na_nextaddr = src;
		np->in_ndst.na_nextaddr = dst;
	} else {
		np->in_snip = ntohl(src.i6[0]);
		np->in_dnip = ntohl(dst.i6[0]);
	}
}

}  // namespace

ipf_nat_rule* ipf_proxy_rule_fwd(ipf_nat_session* nat)
{
	ipf_nat_rule* np = rule_base(nat);
	if (np == nullptr) return nullptr;
	ipf_nat_rule* old = nat->nat_ptr;
	np->in_pr[0] = old->in_pr[0];
	np->in_pr[1] = old->in_pr[1];
	np->in_v[0] = old->in_v[0];
	np->in_v[1] = old->in_v[1];
	np->in_ifps[0] = nat->nat_ifps[0];
	np->in_ifps[1] = nat->nat_ifps[1];
	np->in_redir = old->in_redir;
	np->in_nsrc.na_addr = nat->nat_nsrc;
	np->in_osrc.na_addr = nat->nat_osrc;
	np->in_ndst.na_addr = nat->nat_ndst;
	np->in_odst.na_addr = nat->nat_odst;
	set_next(np, nat->nat_v[0], nat->nat_nsrc, nat->nat_ndst);
	return np;
}

ipf_nat_rule* ipf_proxy_rule_rev(ipf_nat_session* nat)
{
	ipf_nat_rule* np = rule_base(nat);
	if (np == nullptr) return nullptr;
	ipf_nat_rule* old = nat->nat_ptr;
	np->in_pr[0] = old->in_pr[1];
	np->in_pr[1] = old->in_pr[0];
	np->in_v[0] = old->in_v[1];
	np->in_v[1] = old->in_v[0];
	np->in_ifps[0] = old->in_ifps[1];
	np->in_ifps[1] = old->in_ifps[0];
	const bool to_rdr = (old->in_redir & NAT_REDIRECT) == 0;
	np->in_redir = to_rdr ? NAT_REDIRECT : NAT_MAP;
	np->in_nsrc.na_addr = nat->nat_odst;
	np->in_osrc.na_addr = nat->nat_ndst;
	if (to_rdr) {
		np->in_ndst.na_addr = nat->nat_osrc;
		np->in_odst.na_addr = nat->nat_nsrc;
		set_next(np, nat->nat_v[0], nat->nat_odst, nat->nat_osrc);
	} else {
		np->in_ndst.na_addr = nat->nat_nsrc;
		np->in_odst.na_addr = nat->nat_osrc;
		set_next(np, nat->nat_v[0], nat->nat_odst, nat->nat_nsrc);
	}
	return np;
}

// ---------------------------------------------------------------------------
// Helpers for the proxies

int ipf_proxy_payload(const ipf_pktinfo* fin, int* off)
{
	if (fin->pi_ip == nullptr || fin->pi_dp == nullptr) return -1;
	const int l4 = static_cast<int>(static_cast<const char*>(fin->pi_dp) - reinterpret_cast<const char*>(fin->pi_ip));
	int hl;
	if (fin->pi_p == IPPROTO_TCP) {
		if (fin->pi_plen < static_cast<uint32_t>(l4) + sizeof(tcphdr)) return -1;
		hl = static_cast<const tcphdr*>(fin->pi_dp)->th_off << 2;
		if (hl < static_cast<int>(sizeof(tcphdr))) return -1;
	} else if (fin->pi_p == IPPROTO_UDP) {
		hl = sizeof(udphdr);
	} else {
		return -1;
	}
	const int start = l4 + hl;
	if (static_cast<uint32_t>(start) > fin->pi_plen) return -1;
	*off = start;
	return static_cast<int>(fin->pi_plen) - start;
}

int ipf_proxy_replace(ipf_pktinfo* fin, int off, int oldlen, const char* text, int len)
{
	mbuf* m = fin->pi_m;
	const int plen = static_cast<int>(fin->pi_plen);
	if (m == nullptr || off < 0 || oldlen < 0 || len < 0 || off + oldlen > plen) return -1;
	const int diff = len - oldlen;
	if (plen + diff > 0xffff) return -1;
	const int base = fin->pi_ipoff;
	if (static_cast<int>(mbufchainlen(m)) < base + plen) return -1;
	const int l4 = fin->pi_dp != nullptr
	                   ? static_cast<int>(static_cast<char*>(fin->pi_dp) - reinterpret_cast<char*>(fin->pi_ip))
	                   : -1;
	const int tail = plen - (off + oldlen);
	char chunk[64];
	if (diff > 0) {
		// Grow the chain first; then move the tail back, last chunk first.
		libkern::memset(chunk, 0, sizeof chunk);
		int want = diff;
		int got = 0;
		while (want > 0) {
			const int k = want < static_cast<int>(sizeof chunk) ? want : static_cast<int>(sizeof chunk);
			if (!m_append(m, k, chunk)) {
				const int extra = static_cast<int>(mbufchainlen(m)) - (base + plen);
				if (extra > 0) m_adj(m, -extra);
				return -1;
			}
			got += k;
			want -= k;
		}
		(void)got;
		for (int done = 0; done < tail;) {
			const int k = tail - done < static_cast<int>(sizeof chunk) ? tail - done : static_cast<int>(sizeof chunk);
			const int src = base + off + oldlen + tail - done - k;
			m_copydata(m, src, k, chunk);
			m_copyback(m, src + diff, k, chunk);
			done += k;
		}
	} else if (diff < 0) {
		for (int done = 0; done < tail;) {
			const int k = tail - done < static_cast<int>(sizeof chunk) ? tail - done : static_cast<int>(sizeof chunk);
			const int src = base + off + oldlen + done;
			m_copydata(m, src, k, chunk);
			m_copyback(m, src + diff, k, chunk);
			done += k;
		}
		m_adj(m, diff);
	}
	if (len > 0) m_copyback(m, base + off, len, text);
	// Copying back may have given the head new storage: the header
	// pointers follow it.
	fin->pi_ip = reinterpret_cast<ip*>(mtod(m, char*) + base);
	if (l4 >= 0) fin->pi_dp = reinterpret_cast<char*>(fin->pi_ip) + l4;
	if (diff != 0) {
		fin->pi_plen = static_cast<uint32_t>(plen + diff);
		fin->pi_dlen = static_cast<uint32_t>(static_cast<int>(fin->pi_dlen) + diff);
		if (fin->pi_v == 6) {
			auto* ip6 = reinterpret_cast<ip6_hdr*>(fin->pi_ip);
			ip6->ip6_plen = htons(static_cast<uint16_t>(fin->pi_plen - sizeof(ip6_hdr)));
		} else {
			fin->pi_ip->ip_len = htons(static_cast<uint16_t>(fin->pi_plen));
			fin->pi_ip->ip_sum = 0;
			fin->pi_ip->ip_sum = ipf_cksum(reinterpret_cast<u_short*>(fin->pi_ip), fin->pi_hlen);
		}
		if (fin->pi_p == IPPROTO_UDP && fin->pi_dp != nullptr) {
			auto* udp = static_cast<udphdr*>(fin->pi_dp);
			udp->uh_ulen = htons(static_cast<uint16_t>(ntohs(udp->uh_ulen) + diff));
		}
	}
	return 0;
}

void ipf_proxy_probe(ipf_pktinfo* probe, const ipf_pktinfo* fin)
{
	libkern::memcpy(probe, fin, sizeof(*probe));
	probe->pi_flx = (fin->pi_flx & IPF_PROXY_PROBE_FLX) | IPF_PROXY_PI_IGNORE;
}

// ---------------------------------------------------------------------------
// Saved sessions

void ipf_proxy_session_to_wire(const ipf_proxy_session* aps, ipf_proxy_session_wire* w, kauth_cred_t cred)
{
	libkern::memset(w, 0, sizeof(*w));
	w->aps_proxy = ipf_kaddr_out(cred, aps->aps_proxy);
	w->aps_sport = aps->aps_sport;
	w->aps_dport = aps->aps_dport;
	for (int i = 0; i < 2; i++) {
		w->aps_sel[i] = aps->aps_sel[i];
		w->aps_seqoff[i] = aps->aps_seqoff[i];
		w->aps_seqmin[i] = aps->aps_seqmin[i];
		w->aps_ackoff[i] = aps->aps_ackoff[i];
		w->aps_ackmin[i] = aps->aps_ackmin[i];
		w->aps_state[i] = aps->aps_state[i];
	}
	w->aps_bytes = aps->aps_bytes;
	w->aps_packets = aps->aps_packets;
	w->aps_nat = ipf_kaddr_out(cred, aps->aps_nat);
	w->aps_data = ipf_kaddr_out(cred, aps->aps_data);
	w->aps_psize = aps->aps_psize;
	w->aps_next = ipf_kaddr_out(cred, aps->aps_next);
}

void ipf_proxy_session_from_wire(const ipf_proxy_session_wire* w, ipf_proxy_session* aps)
{
	aps->aps_sport = w->aps_sport;
	aps->aps_dport = w->aps_dport;
	for (int i = 0; i < 2; i++) {
		aps->aps_sel[i] = static_cast<int16_t>(w->aps_sel[i] & 1);
		aps->aps_seqoff[i] = w->aps_seqoff[i];
		aps->aps_seqmin[i] = w->aps_seqmin[i];
		aps->aps_ackoff[i] = w->aps_ackoff[i];
		aps->aps_ackmin[i] = w->aps_ackmin[i];
		aps->aps_state[i] = w->aps_state[i];
	}
	aps->aps_bytes = w->aps_bytes;
	aps->aps_packets = w->aps_packets;
}
