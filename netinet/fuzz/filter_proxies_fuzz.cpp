// libFuzzer target: application-proxy payloads through the proxy frame's
// packet road (ipf_proxy_check), split into segments at points the input
// chooses, over a whole filter instance.  Each input makes one NAT session
// by hand (a map from 198.51.100.10 to 203.0.113.1, to 192.0.2.20) whose
// rule names the proxy of its kind, runs every segment through it in the
// direction the input gives, with consistent sequence numbers, then ends
// the session and flushes whatever data sessions it opened; afterwards no
// mbuf or allocation may be left.
//
// Input: byte 0: the kind (an index into `kinds`); then records of
// byte direction (bit 0 client to server, bit 1 TCP flags FIN), byte
// length n, n payload bytes.  A kind names a proxy by label and protocol
// and the server port; proxies added later append a row.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_proxy.h"
#include "netinet/tcp.h"
#include "netinet/udp.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/pool.h"
#include "sys/rwlock.h"
#include "tests/host/host_threads.h"
#include "netinet/fuzz/fuzz_no_rtsock.h"

namespace {

struct Kind {
	const char* label;
	uint8_t proto;
	uint16_t port;
};
// FTP first; DNS, RPC binder and PPTP join with their proxies.
const Kind kinds[] = {
    {"ftp", IPPROTO_TCP, 21},
    {"tftp", IPPROTO_UDP, 69},
    {"dns", IPPROTO_UDP, 53},
    {"rpcbu", IPPROTO_UDP, 111},
    {"pptp", IPPROTO_TCP, 1723},
    {"irc", IPPROTO_TCP, 6667},
    {"rcmd", IPPROTO_TCP, 514},
    {"raudio", IPPROTO_TCP, 7070},
    {"netbios", IPPROTO_UDP, 138},
    {"ipsec", IPPROTO_UDP, 500},
};

ipf_main_soft* softc;

uint32_t a4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	return htonl(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d);
}

size_t in_use()
{
	size_t n = pool_cache_outstanding(mb_cache) + pool_cache_outstanding(mcl_cache);
	for (struct pool_cache* pc : kmem_cache)
		if (pc != nullptr) n += pool_cache_outstanding(pc);
	return n;
}

void setup_once()
{
	static bool once;
	if (once) return;
	once = true;
	host::threads_reset();
	net_host_setup();
	net_host_random();
	kauth_test::scopes_up();
	secmodel_suser_init();
	secmodel_suser_start();
	if (ipf_load_all() != 0) abort();
	softc = ipf_create_all(nullptr);
	if (softc == nullptr || ipf_init_all(softc) != 0) abort();
	softc->running = 1;
}

uint16_t sum16(const uint8_t* p, size_t n, uint32_t s)
{
	for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
	if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
	while (s >> 16) s = (s & 0xffff) + (s >> 16);
	return static_cast<uint16_t>(~s);
}

// One segment as the NAT paths hand it on: translated headers, valid sums.
void segment(ipf_nat_session* nat, const Kind& k, bool c2s, bool fin, const uint8_t* pay, size_t n, uint32_t* seq,
             uint32_t* ack)
{
	const size_t l4 = k.proto == IPPROTO_TCP ? 20 : 8;
	const size_t len = 20 + l4 + n;
	uint8_t* b = static_cast<uint8_t*>(calloc(1, len));
	b[0] = 0x45;
	b[2] = static_cast<uint8_t>(len >> 8);
	b[3] = static_cast<uint8_t>(len);
	b[8] = 64;
	b[9] = k.proto;
	// Outbound: already translated to the public source; inbound: not yet
	// translated back, as the frame sees it after the NAT step.
	const uint32_t src = c2s ? nat->nat_nsrcip : nat->nat_ndstip;
	const uint32_t dst = c2s ? nat->nat_ndstip : nat->nat_nsrcip;
	memcpy(b + 12, &src, 4);
	memcpy(b + 16, &dst, 4);
	const uint16_t sp = c2s ? 40000 : k.port, dp = c2s ? k.port : 40000;
	b[20] = static_cast<uint8_t>(sp >> 8);
	b[21] = static_cast<uint8_t>(sp);
	b[22] = static_cast<uint8_t>(dp >> 8);
	b[23] = static_cast<uint8_t>(dp);
	if (k.proto == IPPROTO_TCP) {
		const uint32_t s = htonl(c2s ? seq[0] : seq[1]), a = htonl(c2s ? ack[0] : ack[1]);
		memcpy(b + 24, &s, 4);
		memcpy(b + 28, &a, 4);
		b[32] = 0x50;
		b[33] = static_cast<uint8_t>(TH_ACK | (fin ? TH_FIN : 0));
		b[34] = 0xff;
		b[35] = 0xff;
	} else {
		b[24] = static_cast<uint8_t>((8 + n) >> 8);
		b[25] = static_cast<uint8_t>(8 + n);
	}
	memcpy(b + 20 + l4, pay, n);
	const uint16_t ipsum = sum16(b, 20, 0);
	b[10] = static_cast<uint8_t>(ipsum >> 8);
	b[11] = static_cast<uint8_t>(ipsum);
	uint32_t ps = 0;
	for (int i = 12; i < 20; i += 2) ps += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
	ps += k.proto + static_cast<uint32_t>(l4 + n);
	const uint16_t l4sum = sum16(b + 20, l4 + n, ps);
	const size_t at = 20 + (k.proto == IPPROTO_TCP ? 16 : 6);
	b[at] = static_cast<uint8_t>(l4sum >> 8);
	b[at + 1] = static_cast<uint8_t>(l4sum);

	// Cut into two mbufs where the payload starts, so coalescing runs.
	mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
	if (m == nullptr) abort();
	const size_t head = 20 + l4;
	memcpy(m->m_data, b, head);
	m->m_len = static_cast<int>(head);
	m->m_pkthdr.pktlen = static_cast<int>(len);
	if (n > 0 && m_append(m, static_cast<int>(n), b + head) == 0) abort();
	free(b);

	ipf_pktinfo fi{};
	fi.pi_main_soft = softc;
	fi.pi_out = c2s ? 1 : 0;
	fi.pi_m = m;
	fi.pi_mp = &m;
	fi.pi_family = AF_INET;
	ipf_makefrip(20, mtod(m, struct ip*), &fi);
	if (fi.pi_m != nullptr && (fi.pi_flx & PI_BAD) == 0) {
		rw_enter(&softc->nat_table_lock, RW_READER);
		(void)ipf_proxy_check(&fi, nat);
		rw_exit(&softc->nat_table_lock);
	}
	if (k.proto == IPPROTO_TCP) {
		const int i = c2s ? 0 : 1;
		seq[i] += static_cast<uint32_t>(n) + (fin ? 1 : 0);
		ack[1 - i] = seq[i];
	}
	m_freem(*fi.pi_mp != nullptr ? *fi.pi_mp : m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	setup_once();
	if (size < 1) return 0;
	static kauth_test::acting_as* root = new kauth_test::acting_as(kauth_test::kRoot);
	(void)root;
	const Kind& k = kinds[data[0] % (sizeof kinds / sizeof kinds[0])];
	const size_t before = in_use();

	ipf_proxy* apr = ipf_proxy_lookup(softc->proxy_soft, k.proto, k.label);
	if (apr == nullptr) return 0;
	// The session rule and session, as NAT would have made them.
	ipf_nat_rule* np = ipf_nat_rule_alloc(0, true);
	if (np == nullptr) abort();
	ipf_mutex_init(&np->in_lock);
	np->in_size = 496;
	np->in_use = 1;
	np->in_redir = NAT_MAP;
	np->in_v[0] = np->in_v[1] = 4;
	np->in_pr[0] = np->in_pr[1] = k.proto;
	np->in_flags = k.proto == IPPROTO_TCP ? IPN_TCP : IPN_UDP;
	np->in_ifnames[0] = np->in_ifnames[1] = -1;
	np->in_plabel = np->in_pconfig = -1;
	np->in_apr = apr;
	auto* nat = static_cast<ipf_nat_session*>(kmem_intr_zalloc(sizeof(ipf_nat_session), KM_NONBLOCK));
	if (nat == nullptr) abort();
	ipf_mutex_init(&nat->nat_lock);
	nat->nat_ptr = np;
	nat->nat_dir = NAT_OUTBOUND;
	nat->nat_v[0] = nat->nat_v[1] = 4;
	nat->nat_pr[0] = nat->nat_pr[1] = k.proto;
	nat->nat_osrc.i6[0] = a4(198, 51, 100, 10);
	nat->nat_nsrc.i6[0] = a4(203, 0, 113, 1);
	nat->nat_odst.i6[0] = nat->nat_ndst.i6[0] = a4(192, 0, 2, 20);

	uint32_t seq[2] = {1000, 5000}, ack[2] = {5000, 1000};
	{
		// The first packet, which made the session.
		uint8_t none = 0;
		ipf_pktinfo fi{};
		mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
		if (m == nullptr) abort();
		uint8_t* b = mtod(m, uint8_t*);
		memset(b, 0, 40);
		b[0] = 0x45;
		b[3] = k.proto == IPPROTO_TCP ? 40 : 28;
		b[9] = k.proto;
		b[22] = static_cast<uint8_t>(k.port >> 8);
		b[23] = static_cast<uint8_t>(k.port);
		m->m_len = m->m_pkthdr.pktlen = b[3];
		fi.pi_main_soft = softc;
		fi.pi_out = 1;
		fi.pi_m = m;
		fi.pi_mp = &m;
		ipf_makefrip(20, mtod(m, struct ip*), &fi);
		fi.pi_p = k.proto;
		(void)none;
		int r;
		{
			r = ipf_proxy_new(&fi, nat);
		}
		m_freem(m);
		if (r != 0) {
			ipf_proxy_deref(apr);
			mutex_destroy(&np->in_lock);
			ipf_nat_rule_free(np);
			mutex_destroy(&nat->nat_lock);
			kmem_intr_free(nat, sizeof(*nat));
			return 0;
		}
	}

	size_t at = 1;
	while (at + 2 <= size) {
		const uint8_t ctl = data[at];
		size_t n = data[at + 1];
		at += 2;
		if (n > size - at) n = size - at;
		segment(nat, k, (ctl & 1) != 0, (ctl & 2) != 0, data + at, n, seq, ack);
		at += n;
	}

	rw_enter(&softc->nat_table_lock, RW_WRITER);
	if (nat->nat_aps != nullptr) ipf_proxy_free(softc, nat->nat_aps);
	(void)ipf_nat_flushtable(softc, static_cast<ipf_nat_soft*>(softc->nat_soft));
	rw_exit(&softc->nat_table_lock);
	ipf_proxy_deref(apr);
	mutex_destroy(&np->in_lock);
	ipf_nat_rule_free(np);
	mutex_destroy(&nat->nat_lock);
	kmem_intr_free(nat, sizeof(*nat));
	if (in_use() != before) {
		fprintf(stderr, "allocations not returned: %zu -> %zu\n", before, in_use());
		abort();
	}
	return 0;
}
