// The proxy frame, the FTP and the TFTP proxy over a whole filter instance:
// the instance's clones of the table, the packet road with its two
// adjustment sets per direction (a proxy of the tests' own changes the
// length of chosen segments), detaching, bad checksums, the control request
// and its checks; FTP control connections and TFTP requests through real
// NAT rules.  Every packet that leaves is checked by an independent checksum
// recompute (proxy_cksum_check.py).
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_ftp_pxy.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_nat_rec.h"
#include "netinet/ip_proxy.h"
#include "netinet/ip_state.h"
#include "netinet/ip_tftp_pxy.h"
#include "netinet/tcp.h"
#include "netinet/tests/inet_host_setup.h"
#include "sys/file.h"
#include "sys/mbuf.h"
#include "tests/host/host_threads.h"

using namespace inet_test;

namespace {

// The result is in network order, ready for memcpy into a packet or rule. To compare it with
// get32, which returns host order, the tests pass it through ntohl.
uint32_t ip4(const char* s)
{
	unsigned a, b, c, d;
	EXPECT_EQ(sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
	return htonl(a << 24 | b << 16 | c << 8 | d);
}

void put16(Bytes& b, size_t at, uint16_t v)
{
	b[at] = static_cast<uint8_t>(v >> 8);
	b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(const Bytes& b, size_t at)
{
	return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
	       static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// One's complement sum of big-endian 16-bit words, with s as the part already summed, such as a
// pseudo header. An odd last byte counts as the high half of a word. The carries are folded back
// in before the complement, so data that already holds a right checksum gives 0.
uint16_t csum(const uint8_t* p, size_t n, uint32_t s = 0)
{
	for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
	if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
	while (s >> 16) s = (s & 0xffff) + (s >> 16);
	return static_cast<uint16_t>(~s);
}

// Puts the IPv4 header and TCP/UDP checksums of b right.
void fix_sums(Bytes& b, bool udp_zero = false)
{
	const size_t hl = (b[0] & 15) * 4;
	put16(b, 2, static_cast<uint16_t>(b.size()));
	// The checksum field is part of the range summed, so it has to be zero before the sum is
	// taken. The total length goes in before that, because the header sum covers it as well.
	put16(b, 10, 0);
	put16(b, 10, csum(b.data(), hl));
	const uint8_t p = b[9];
	const size_t l4 = b.size() - hl;
	// The checksum lies 16 bytes into a TCP header and 6 bytes into a UDP header.
	const size_t at = hl + (p == IPPROTO_TCP ? 16 : 6);
	if (p == IPPROTO_UDP) put16(b, hl + 4, static_cast<uint16_t>(l4));
	put16(b, at, 0);
	// In UDP over IPv4 a zero field says that the sender made no checksum, so it is left as it is.
	if (p == IPPROTO_UDP && udp_zero) return;
	uint32_t s = 0;
	// Pseudo header: the two addresses in bytes 12 to 19, then the protocol and the length of the
	// TCP or UDP part.
	for (size_t i = 12; i < 20; i += 2) s += get16(b, i);
	s += p + static_cast<uint32_t>(l4);
	uint16_t c = csum(b.data() + hl, l4, s);
	// A computed sum of 0 would read as "no checksum" in UDP, so it is sent as 0xffff, which is
	// equal to it in one's complement.
	if (p == IPPROTO_UDP && c == 0) c = 0xffff;
	put16(b, at, c);
}

Bytes tcp4(const char* src, const char* dst, uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t flags,
           const std::string& payload = "")
{
	Bytes b(40 + payload.size(), 0);
	b[0] = 0x45;
	b[8] = 64;
	b[9] = IPPROTO_TCP;
	const uint32_t s = ip4(src), d = ip4(dst);
	memcpy(&b[12], &s, 4);
	memcpy(&b[16], &d, 4);
	put16(b, 20, sp);
	put16(b, 22, dp);
	put32(b, 24, seq);
	put32(b, 28, ack);
	// The high four bits are the header length in 32-bit words: 5 words are 20 bytes, so the
	// payload starts at byte 40.
	b[32] = 0x50;
	b[33] = flags;
	put16(b, 34, 65535);
	memcpy(&b[40], payload.data(), payload.size());
	fix_sums(b);
	return b;
}

Bytes udp4(const char* src, const char* dst, uint16_t sp, uint16_t dp, const Bytes& payload, bool zero = false)
{
	Bytes b(28 + payload.size(), 0);
	b[0] = 0x45;
	b[8] = 64;
	b[9] = IPPROTO_UDP;
	const uint32_t s = ip4(src), d = ip4(dst);
	memcpy(&b[12], &s, 4);
	memcpy(&b[16], &d, 4);
	put16(b, 20, sp);
	put16(b, 22, dp);
	if (!payload.empty()) memcpy(&b[28], payload.data(), payload.size());
	fix_sums(b, zero);
	return b;
}

// Header lengths are read from the packet itself. For TCP that is the data offset: 0x50 >> 4 is 5
// words, or 20 bytes; a UDP header has a constant 8.
std::string payload_of(const Bytes& b)
{
	const size_t hl = (b[0] & 15) * 4;
	const size_t l4 = b[9] == IPPROTO_TCP ? (b[hl + 12] >> 4) * 4 : 8;
	return std::string(b.begin() + static_cast<long>(hl + l4), b.end());
}

// A packet in an mbuf chain described the way the filter's parser does.
struct Pkt {
	// Owned by this object. The filter gets its address through pi_mp, so when a change to the
	// packet puts another buffer at the head of the chain, bytes() and the destructor follow it.
	mbuf* m = nullptr;
	ipf_pktinfo fin;
	Pkt(ipf_main_soft* softc, const Bytes& b, int out, const std::vector<int>& cut = {})
	{
		m = chain(b, cut);
		memset(&fin, 0, sizeof fin);
		fin.pi_main_soft = softc;
		fin.pi_out = out;
		fin.pi_m = m;
		fin.pi_mp = &m;
		fin.pi_family = AF_INET;
		ipf_makefrip(20, mtod(m, struct ip*), &fin);
	}
	~Pkt() { m_freem(m); }
	// A copy would free the chain twice, and its fin would still point to the m of the first
	// object.
	Pkt(const Pkt&) = delete;
	Bytes bytes() const { return flat(m); }
};

// Every packet seen leaving, for the independent checksum recompute.
std::vector<Bytes> g_sent;

// Runs the checker over the packets; one verdict each.
std::vector<std::string> independent_check(const std::vector<Bytes>& pkts)
{
	char path[] = "/tmp/proxy_pktsXXXXXX";
	const int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	FILE* f = fdopen(fd, "w");
	for (const Bytes& b : pkts) {
		// One line of hex digits per packet, so the checker's lines of output can be matched to
		// packets by position.
		for (uint8_t c : b) fprintf(f, "%02x", c);
		fprintf(f, "\n");
	}
	fclose(f);
	const std::string cmd = std::string(PROXY_PYTHON) + " " + PROXY_CHECKER + " < " + path;
	FILE* p = popen(cmd.c_str(), "r");
	std::vector<std::string> out;
	char line[256];
	while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
		std::string s(line);
		while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
		out.push_back(s);
	}
	const int rc = p != nullptr ? pclose(p) : -1;
	EXPECT_EQ(rc, 0) << "checker did not run";
	unlink(path);
	return out;
}

void expect_all_sums_ok()
{
	const std::vector<std::string> v = independent_check(g_sent);
	// The count is compared first because the loop pairs verdict i with packet i; a checker that
	// stopped early would otherwise pass for the packets it never reached.
	ASSERT_EQ(v.size(), g_sent.size()) << "checker output";
	for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(v[i], "ok") << "packet " << i;
}

// Stands in for user memory. The request records carry addresses in 32 bits, so MAP_32BIT is
// needed: an address from the ordinary heap could lose its upper half in ua().
template <class T = uint8_t>
T* user_alloc(size_t n)
{
	void* p = mmap(nullptr, n * sizeof(T) + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1,
	               0);
	EXPECT_NE(p, MAP_FAILED);
	memset(p, 0, n * sizeof(T) + 4096);
	return static_cast<T*>(p);
}
// Keeps the low 32 bits only, so p must come from user_alloc.
uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ---- a proxy of the tests' own: changes the length of chosen segments.

struct TestProxy {
	int grow = 0;           // bytes added (or, negative, removed) at the payload's end
	int force = 0;          // returned as it is when set
	// A separate flag, since a forced result of 0 would otherwise look the same as no forced
	// result.
	bool forced = false;
	int calls = 0;
};
TestProxy g_tp;

// Used for both directions. Data is added or cut at the very end of the payload, so the segment
// keeps its own start number and only later segments need a shift. When the replacement fails it
// reports 0, so that no shift is recorded for a packet whose length did not change.
int test_pkt(void*, ipf_pktinfo* fin, ipf_proxy_session*, ipf_nat_session*)
{
	g_tp.calls++;
	if (g_tp.forced) return g_tp.force;
	int off = 0;
	const int n = ipf_proxy_payload(fin, &off);
	if (g_tp.grow > 0) {
		std::string x(static_cast<size_t>(g_tp.grow), 'X');
		if (ipf_proxy_replace(fin, off + n, 0, x.data(), g_tp.grow) != 0) return 0;
	} else if (g_tp.grow < 0) {
		if (ipf_proxy_replace(fin, off + n + g_tp.grow, -g_tp.grow, "", 0) != 0) return 0;
	}
	// The change is reported in the low 16 bits with the upper ones clear: 3 stays 3 and -2
	// becomes 0xfffe. Without the cast a negative change would set the upper bits too, which is
	// where the result for an error differs from a length change.
	return static_cast<uint16_t>(g_tp.grow);
}

// ---- a NAT rule record with a proxy label.

struct NatRule {
	// The rule record with its name area straight after it, in one block, as the add request takes
	// it. w() works out the pointer on each call, so it stays right when the object is copied or
	// moved.
	Bytes bytes;
	ipf_nat_rule_wire* w() { return reinterpret_cast<ipf_nat_rule_wire*>(bytes.data()); }
	NatRule(uint32_t kind, const char* label, int proto)
	{
		const size_t namelen = 16;
		bytes.assign(IPF_NAT_RULE_NAMES_OFF + namelen, 0);
		ipf_nat_rule_wire* r = w();
		r->in_size = static_cast<uint32_t>(bytes.size());
		r->in_namelen = namelen;
		r->in_redir = kind;
		r->in_v[0] = r->in_v[1] = 4;
		r->in_ifnames[0] = r->in_ifnames[1] = -1;
		r->in_pr[0] = r->in_pr[1] = proto;
		r->in_flags = (proto == IPPROTO_TCP ? IPN_TCP : IPN_UDP) | IPN_SEQUENTIAL;
		// The label is named by its offset in the name area, and it is stored at the start of that
		// area.
		r->in_plabel = 0;
		r->in_pconfig = -1;
		// At most 15 characters are copied into the 16 zeroed bytes, so the label always ends in a
		// zero.
		strncpy(reinterpret_cast<char*>(bytes.data() + IPF_NAT_RULE_NAMES_OFF), label, namelen - 1);
	}
	// Maps one inside host to one public address, both with full masks. The source port is moved
	// into 40000 to 40999, away from the ports the tests' clients use, so a translated port can be
	// told from the client's own.
	static NatRule map4(const char* src, const char* nsrc, const char* label, int proto)
	{
		NatRule r(NAT_MAP, label, proto);
		auto* w = r.w();
		uint32_t v = ip4(src), m = 0xffffffffu, n = ip4(nsrc);
		memcpy(w->in_osrc.na_addr, &v, 4);
		memcpy(w->in_osrc.na_mask, &m, 4);
		memcpy(w->in_nsrc.na_addr, &n, 4);
		memcpy(w->in_nsrc.na_mask, &m, 4);
		w->in_spmin = 40000;
		w->in_spmax = 40999;
		w->in_tuc.ftu_dport = w->in_tuc.ftu_dtop = proto == IPPROTO_TCP ? 21 : 69;
		return r;
	}
};

ipf_obj header(int type, uint32_t size, const void* ptr)
{
	ipf_obj o{};
	o.ipfo_rev = IPFILTER_VERSION;
	o.ipfo_size = size;
	o.ipfo_ptr = ua(ptr);
	o.ipfo_type = type;
	return o;
}

// Each test gets a new filter instance, created while acting as root. There are two ways to use
// it: attach() builds a rule and a NAT session by hand around the test proxy and road() then calls
// the proxy frame directly, while add_rule() installs a real rule and the packets go through
// ipf_nat_checkin and ipf_nat_checkout.
class Proxy : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		host::threads_reset();
		setup();
		kauth_test::models_down();
		secmodel_suser_init();
		secmodel_suser_start();
		// What system start does once: the proxies' load operations.
		static bool loaded;
		// This set-up runs again for each suite derived from the fixture, but the load operation
		// must run once per process. A failed load leaves the function before the flag is set.
		if (!loaded) {
			ASSERT_EQ(ipf_proxy_main_load(), 0);
		}
		loaded = true;
	}
	void SetUp() override
	{
		net_host_setup();
		net_host_random();  // the state table seeds its buckets
		g_sent.clear();
		g_tp = TestProxy{};
		root.emplace(kauth_test::kRoot);
		softc = ipf_create_all(nullptr);
		ASSERT_NE(softc, nullptr);
		ASSERT_EQ(ipf_init_all(softc), 0);
		softc->running = 1;
		softn = static_cast<ipf_nat_soft*>(softc->nat_soft);
		softp = static_cast<ipf_proxy_soft*>(softc->proxy_soft);
		softc->ticks = 1000;
		// The test proxy is in no instance's list. attach() reaches it by pointing a rule's in_apr
		// at it, so label lookups do not come into play.
		memset(&tproxy, 0, sizeof tproxy);
		strcpy(tproxy.apr_label, "test");
		tproxy.apr_protocol = IPPROTO_TCP;
		tproxy.apr_inpkt = test_pkt;
		tproxy.apr_outpkt = test_pkt;
	}
	void TearDown() override
	{
		// Only a session from attach(), or one the test built itself, is held in nat. Its proxy
		// session must go first, while the instance and the NAT session it hangs on still exist.
		// Tests with real rules leave nat null, and their sessions belong to the instance.
		if (nat != nullptr && nat->nat_aps != nullptr) ipf_proxy_free(softc, nat->nat_aps);
		delete nat;
		delete rule;
		ipf_token_flush(softc);
		EXPECT_EQ(ipf_fini_all(softc), 0);
		ipf_destroy_all(softc);
		// Given up last, so that the whole tear-down still runs with root's credentials.
		root.reset();
	}

	// A NAT session carrying a session of the test proxy.
	void attach(int proto, const Bytes& first, int out)
	{
		// Has to be the protocol of the first packet, since the proxy is used for both TCP and UDP
		// tests.
		tproxy.apr_protocol = static_cast<uint8_t>(proto);
		rule = new ipf_nat_rule{};
		rule->in_apr = &tproxy;
		nat = new ipf_nat_session{};
		nat->nat_ptr = rule;
		nat->nat_dir = NAT_OUTBOUND;
		Pkt p(softc, first, out);
		ASSERT_EQ(ipf_proxy_new(&p.fin, nat), 0);
		ASSERT_NE(nat->nat_aps, nullptr);
	}
	// Through the packet road; the packet as it leaves, or empty when dropped.
	Bytes road(const Bytes& b, int out, int* rv = nullptr)
	{
		Pkt p(softc, b, out);
		const int r = ipf_proxy_check(&p.fin, nat);
		if (rv != nullptr) *rv = r;
		// Dropped packets do not leave, so they are not added to g_sent and the checksum recompute
		// never sees them.
		if (r == -1) return {};
		Bytes o = p.bytes();
		g_sent.push_back(o);
		return o;
	}

	// ctx serves only as an address that identifies the caller; its value is not used here.
	int nat_ioc(unsigned long cmd, void* data, int mode = FREAD | FWRITE)
	{
		return ipf_nat_ioctl(softc, data, cmd, mode, 0, &ctx);
	}
	// The rule record goes into user memory while the request header that points to it stays in
	// the test's own memory, which is how the ioctl data is laid out: the header is already copied
	// in and the record is not.
	int add_rule(NatRule& r)
	{
		uint8_t* u = user_alloc(r.bytes.size());
		memcpy(u, r.bytes.data(), r.bytes.size());
		ipf_obj o = header(IPFOBJ_NATRULE, static_cast<uint32_t>(r.bytes.size()), u);
		return nat_ioc(IPFC_NAT_ADD, &o);
	}
	// Tests take this count before and after a packet to see whether it opened a further session,
	// such as an FTP data connection or a TFTP back channel.
	int sessions() const
	{
		int n = 0;
		for (ipf_nat_session* s = softn->ipf_nat_instances; s != nullptr; s = s->nat_next) n++;
		return n;
	}
	ipf_nat_session* proxied() const
	{
		for (ipf_nat_session* s = softn->ipf_nat_instances; s != nullptr; s = s->nat_next)
			if (s->nat_aps != nullptr) return s;
		return nullptr;
	}
	// Returns the private data of this instance's clone, so that a setting changed through it does
	// not touch the template or another instance.
	void* clone_soft(const char* label)
	{
		for (ipf_proxy* a = softp->ips_proxies; a != nullptr; a = a->apr_next)
			if (strcmp(a->apr_label, label) == 0) return a->apr_soft;
		return nullptr;
	}

	std::optional<kauth_test::acting_as> root;
	ipf_main_soft* softc = nullptr;
	ipf_nat_soft* softn = nullptr;
	ipf_proxy_soft* softp = nullptr;
	ipf_proxy tproxy;
	ipf_nat_rule* rule = nullptr;
	ipf_nat_session* nat = nullptr;
	int ctx = 0;
};

// ---- the table and the clones

TEST_F(Proxy, AnInstanceClonesEachTableRowOnceInOrder)
{
	const char* labels[] = {"ftp", "tftp", "irc", "rcmd", "raudio", "netbios", "ipsec", "dns", "pptp", "rpcbu"};
	int i = 0;
	for (ipf_proxy* a = softp->ips_proxies; a != nullptr; a = a->apr_next, i++) {
		ASSERT_LT(i, 10);
		EXPECT_STREQ(a->apr_label, labels[i]);
		// The clone at position i must come from row i, so the list keeps the order of the table
		// and does not reverse it.
		EXPECT_EQ(a->apr_parent, &ips_proxies[i]);
		EXPECT_EQ(ips_proxies[i].apr_clones, 1) << labels[i];
	}
	EXPECT_EQ(i, 10);
	// A protocol of 0 marks the row that ends the table.
	EXPECT_EQ(ips_proxies[10].apr_protocol, 0);

	// Lookups need protocol and label; each takes a reference.
	ipf_proxy* ftp = ipf_proxy_lookup(softp, IPPROTO_TCP, "ftp");
	ASSERT_NE(ftp, nullptr);
	EXPECT_EQ(ftp->apr_refs, 1);
	EXPECT_EQ(ipf_proxy_lookup(softp, IPPROTO_UDP, "ftp"), nullptr);
	EXPECT_EQ(ipf_proxy_lookup(softp, IPPROTO_TCP, "ftpx"), nullptr);
	ipf_proxy_deref(ftp);
	EXPECT_EQ(ftp->apr_refs, 0);
}

TEST_F(Proxy, AFailedCloneLeavesNoInstanceBehind)
{
	// Fail each allocation of a second instance in turn: none may leak or
	// leave a template's clone count raised.
	for (int k = 0; k < 40; k++) {
		// Static because the lambda used as the hook captures nothing and can reach only variables
		// of static lifetime.
		static int budget;
		budget = k;
		// The first k allocations succeed and all later ones fail. With k = 2 the budget reads 2,
		// 1, 0 and the third call is the first to fail.
		ipf_proxy_alloc_fails = [](size_t) { return budget-- <= 0; };
		void* s = ipf_proxy_soft_create(softc);
		ipf_proxy_alloc_fails = nullptr;
		// The first k that is large enough for a whole instance ends the test; 40 is just an upper
		// bound for the loop.
		if (s != nullptr) {
			ipf_proxy_soft_destroy(softc, s);
			break;
		}
		// The remaining 1 is the clone held by the fixture's own instance.
		for (int i = 0; i < 10; i++) EXPECT_EQ(ips_proxies[i].apr_clones, 1) << k;
	}
	for (int i = 0; i < 10; i++) EXPECT_EQ(ips_proxies[i].apr_clones, 1);
}

TEST_F(Proxy, RegisteredProxiesAreClonedByLaterInstancesAndStayUntilUnused)
{
	static ipf_proxy reg;
	memset(&reg, 0, sizeof reg);
	strcpy(reg.apr_label, "extra");
	reg.apr_protocol = IPPROTO_TCP;
	// Both copies are made before reg is added, so they carry no list links. One is renamed to
	// clash with a row of the table, the other clashes with the registered reg itself.
	ipf_proxy dup_table = reg, dup_reg = reg;
	strcpy(dup_table.apr_label, "ftp");
	EXPECT_EQ(ipf_proxy_add(softp, &dup_table), -1);
	ASSERT_EQ(ipf_proxy_add(softp, &reg), 0);
	EXPECT_EQ(ipf_proxy_add(softp, &dup_reg), -1);

	// A new instance lists it after the ten rows.
	auto* s2 = static_cast<ipf_proxy_soft*>(ipf_proxy_soft_create(softc));
	ASSERT_NE(s2, nullptr);
	int n = 0;
	ipf_proxy* last = nullptr;
	for (ipf_proxy* a = s2->ips_proxies; a != nullptr; a = a->apr_next, n++) last = a;
	EXPECT_EQ(n, 11);
	EXPECT_EQ(last->apr_parent, &reg);
	EXPECT_EQ(reg.apr_clones, 1);
	// Cloned: removal is pending, and stops new sessions.
	EXPECT_EQ(ipf_proxy_del(&reg), 1);
	EXPECT_NE(reg.apr_flags & APR_DELETE, 0);
	ipf_proxy_soft_destroy(softc, s2);
	// Only s2 held a clone: the fixture's instance was created before reg was added and never took
	// one.
	EXPECT_EQ(reg.apr_clones, 0);
	EXPECT_EQ(ipf_proxy_del(&reg), 0);
	EXPECT_EQ(ap_proxylist, nullptr);
	EXPECT_EQ(ipf_proxy_del(&reg), -1);
}

// ---- the packet road

struct SeqStep {
	int out;
	uint32_t seq, ack;
	int len, grow;
	uint32_t want_seq, want_ack;
};

TEST_F(Proxy, TwoChangesUseTwoSetsAndRetransmissionsKeepTheirShift)
{
	const char* C = "198.51.100.10";
	const char* S = "192.0.2.20";
	attach(IPPROTO_TCP, tcp4(C, S, 40000, 80, 999, 0, TH_SYN), 1);
	// Outbound data from 1000; the first change (+3) in [1000,1010), the
	// second (+2) in [1020,1030).  The peer acknowledges the numbers it saw.
	const SeqStep steps[] = {
	    {1, 1000, 7000, 10, 3, 1000, 7000},  // the changed segment keeps its own start
	    {1, 1010, 7000, 10, 0, 1013, 7000},
	    {1, 1000, 7000, 10, 3, 1000, 7000},  // retransmitted and changed again: counted once
	    {1, 1010, 7000, 10, 0, 1013, 7000},
	    {1, 1020, 7000, 10, 2, 1023, 7000},
	    {1, 1030, 7000, 10, 0, 1035, 7000},
	    {1, 1010, 7000, 10, 0, 1013, 7000},  // older than the second change: still +3
	    {1, 1020, 7000, 10, 2, 1023, 7000},
	    {0, 7000, 1005, 0, 0, 7000, 1005},  // inside the first changed segment
	    {0, 7000, 1013, 0, 0, 7000, 1010},
	    {0, 7000, 1023, 0, 0, 7000, 1020},
	    {0, 7000, 1035, 0, 0, 7000, 1030},
	    {0, 7000, 1045, 0, 0, 7000, 1040},
	};
	int i = 0;
	// An acknowledgement has to be undone by the shift that was in force at that point: 1023 lies
	// after the first change only and becomes 1020, while 1035 lies after both and becomes 1030.
	// Using the newest shift for all of them would give 1018 for the first.
	for (const SeqStep& s : steps) {
		g_tp.grow = s.grow;
		const std::string data(static_cast<size_t>(s.len), 'a');
		const Bytes b = s.out ? tcp4(C, S, 40000, 80, s.seq, s.ack, TH_ACK, data)
		                      : tcp4(S, C, 80, 40000, s.seq, s.ack, TH_ACK, data);
		const Bytes o = road(b, s.out);
		ASSERT_FALSE(o.empty()) << i;
		// With a 20-byte IP header the sequence number is at byte 24 and the acknowledgement at
		// byte 28.
		EXPECT_EQ(get32(o, 24), s.want_seq) << "step " << i;
		EXPECT_EQ(get32(o, 28), s.want_ack) << "step " << i;
		EXPECT_EQ(o.size(), b.size() + static_cast<size_t>(s.grow)) << i;
		i++;
	}
	expect_all_sums_ok();
}

TEST_F(Proxy, SequenceNumbersAcrossTheWrapAreShiftedToo)
{
	const char* C = "198.51.100.10";
	const char* S = "192.0.2.20";
	attach(IPPROTO_TCP, tcp4(C, S, 40000, 80, 0xfffffff0u, 0, TH_SYN), 1);
	// The changed segment starts at 0xfffffff8 and has 10 bytes, so it ends past zero, at 2. A
	// plain unsigned comparison would take 2 as older than the change and leave the shift out.
	g_tp.grow = -2;
	Bytes o = road(tcp4(C, S, 40000, 80, 0xfffffff8u, 1, TH_ACK, std::string(10, 'b')), 1);
	ASSERT_FALSE(o.empty());
	g_tp.grow = 0;
	// The next segment starts past the wrap: 2 and shifted by -2 to 0.
	o = road(tcp4(C, S, 40000, 80, 2, 1, TH_ACK, std::string(5, 'c')), 1);
	EXPECT_EQ(get32(o, 24), 0u);
	// The peer acknowledges 5 (what it saw) for 7 sent.
	o = road(tcp4(S, C, 80, 40000, 1, 5, TH_ACK), 0);
	EXPECT_EQ(get32(o, 28), 7u);
	expect_all_sums_ok();
}

TEST_F(Proxy, ChangesBeyondSixteenBitsDetachTheProxy)
{
	const char* C = "198.51.100.10";
	const char* S = "192.0.2.20";
	attach(IPPROTO_TCP, tcp4(C, S, 40000, 80, 0, 0, TH_SYN), 1);
	g_tp.grow = 2000;
	uint32_t seq = 1;
	int rv = 0, n = 0;
	for (; n < 20; n++) {
		road(tcp4(C, S, 40000, 80, seq, 1, TH_ACK, "x"), 1, &rv);
		if (rv == -1) break;
		// Each change needs new data to add up. A repeated number would count as a retransmission
		// and the total would stay at 2000.
		seq += 1;
	}
	// 16 changes of 2000 fit; the 17th would make 34000.
	EXPECT_EQ(n, 16);
	EXPECT_EQ(nat->nat_aps, nullptr);
	EXPECT_EQ(softp->ips_sess_list, nullptr);
}

TEST_F(Proxy, ExitCodesAndTheErrorResult)
{
	const char* C = "198.51.100.10";
	const char* S = "192.0.2.20";
	attach(IPPROTO_TCP, tcp4(C, S, 40000, 80, 0, 0, TH_SYN), 1);
	const Bytes b = tcp4(C, S, 40000, 80, 100, 1, TH_ACK, "hello");

	// All bits set: nothing changed in the packet, so it passes untouched.
	g_tp.forced = true;
	g_tp.force = APR_ERROR_RESULT;
	int rv;
	Bytes o = road(b, 1, &rv);
	EXPECT_EQ(rv, 1);
	EXPECT_EQ(o, b);

	// With exit code 1 only this packet is lost; the proxy session stays and sees the next one.
	g_tp.force = APR_ERR(1);
	EXPECT_TRUE(road(b, 1, &rv).empty());
	EXPECT_EQ(rv, -1);
	EXPECT_NE(nat->nat_aps, nullptr);

	// Exit code 2: dropped, and the session is gone for good.
	g_tp.force = APR_ERR(2);
	EXPECT_TRUE(road(b, 1, &rv).empty());
	EXPECT_EQ(nat->nat_aps, nullptr);
	EXPECT_EQ(softp->ips_sess_list, nullptr);
	// Saved to show that after the detachment the packet passes with result 0 and the proxy is not
	// called again.
	const int calls = g_tp.calls;
	o = road(b, 1, &rv);
	EXPECT_EQ(rv, 0);
	EXPECT_EQ(g_tp.calls, calls);
	EXPECT_EQ(o, b);
}

TEST_F(Proxy, InboundBadChecksumIsDroppedBeforeTheProxy)
{
	const char* C = "198.51.100.10";
	const char* S = "192.0.2.20";
	attach(IPPROTO_TCP, tcp4(C, S, 40000, 80, 0, 0, TH_SYN), 1);
	Bytes b = tcp4(S, C, 80, 40000, 5, 1, TH_ACK, "data");
	// Byte 36 is the high byte of the TCP checksum (20 + 16). Flipping bits there makes the sum
	// wrong and leaves addresses, ports and data as they were.
	b[36] ^= 0x55;
	int rv;
	road(b, 0, &rv);
	EXPECT_EQ(rv, -1);
	EXPECT_EQ(g_tp.calls, 0);
	EXPECT_EQ(softc->stats[0].st_proxy_badcksum, 1u);
}

TEST_F(Proxy, UdpChecksumsAreRecomputedButZeroStaysZero)
{
	const char* C = "198.51.100.10";
	const char* S = "192.0.2.20";
	const Bytes pay(12, 0x41);
	attach(IPPROTO_UDP, udp4(C, S, 5000, 53, pay), 1);
	g_tp.grow = 3;
	Bytes o = road(udp4(C, S, 5000, 53, pay), 1);
	ASSERT_EQ(o.size(), 28u + 15u);
	EXPECT_NE(get16(o, 26), 0);
	o = road(udp4(C, S, 5000, 53, pay, true), 1);
	EXPECT_EQ(get16(o, 26), 0);
	// The UDP length must follow the change from 12 to 15 payload bytes even when there is no
	// checksum to renew.
	EXPECT_EQ(get16(o, 24), 8 + 15);
	expect_all_sums_ok();
}

TEST_F(Proxy, AChangeInAChainOfSmallBuffersIsMadeContiguousFirst)
{
	const char* C = "198.51.100.10";
	const char* S = "192.0.2.20";
	attach(IPPROTO_TCP, tcp4(C, S, 40000, 80, 0, 0, TH_SYN), 1);
	g_tp.grow = -4;
	const Bytes b = tcp4(C, S, 40000, 80, 1, 1, TH_ACK, std::string(300, 'q'));
	// The first cut of 40 bytes holds just the two headers, so the payload lies wholly in other
	// buffers. road() takes no cuts, which is why the packet is built and recorded here by hand.
	Pkt p(softc, b, 1, {40, 7, 100});
	ASSERT_EQ(ipf_proxy_check(&p.fin, nat), 1);
	const Bytes o = p.bytes();
	EXPECT_EQ(o.size(), b.size() - 4);
	g_sent.push_back(o);
	expect_all_sums_ok();
}

// ---- control

TEST_F(Proxy, ControlRequestsAreCheckedAndRouted)
{
	struct Case {
		const char* label;
		int proto;
		uint32_t cmd;
		int mode;
		int err, last;
	} cases[] = {
	    {"nosuch", IPPROTO_TCP, IPFC_PROXY_CTL, FREAD | FWRITE, ESRCH, IPF_PROXY_ERR_NOTFOUND},
	    {"ftp", IPPROTO_TCP, IPFC_PROXY_CTL, FREAD | FWRITE, ENXIO, IPF_PROXY_ERR_NOCTL},
	    {"ftp", IPPROTO_TCP, IPFC_PROXY_CTL, FREAD, EPERM, IPF_PROXY_ERR_PERM},
	    {"ftp", IPPROTO_TCP, 0xc0347241u, FREAD | FWRITE, EINVAL, IPF_PROXY_ERR_BADCMD},
	};
	for (const Case& c : cases) {
		auto* req = user_alloc<ipf_proxy_ctl_wire>(1);
		strncpy(req->apc_label, c.label, sizeof req->apc_label);
		req->apc_p = static_cast<uint8_t>(c.proto);
		ipf_obj o = header(IPFOBJ_PROXYCTL, sizeof(ipf_proxy_ctl_wire), req);
		// Cleared for each case, so that an error left by the one before cannot satisfy the check.
		softc->last_error = 0;
		EXPECT_EQ(ipf_proxy_ioctl(softc, &o, c.cmd, c.mode, &ctx), c.err) << c.label;
		EXPECT_EQ(softc->last_error, c.last) << c.label;
	}
	// An ordinary user with a writable descriptor is refused too.
	{
		// Takes the place of the fixture's root credential for the rest of this block. The
		// descriptor mode allows writing here, so the refusal must come from the credential.
		kauth_test::acting_as user(kauth_test::kUser);
		auto* req = user_alloc<ipf_proxy_ctl_wire>(1);
		strcpy(req->apc_label, "dns");
		req->apc_p = IPPROTO_UDP;
		ipf_obj o = header(IPFOBJ_PROXYCTL, sizeof(ipf_proxy_ctl_wire), req);
		EXPECT_EQ(ipf_proxy_ioctl(softc, &o, IPFC_PROXY_CTL, FREAD | FWRITE, &ctx), EPERM);
	}
}

// ---- FTP through NAT

class Ftp : public Proxy {
protected:
	// Inside client C (translated to P), server S outside.
	void start(const char* c, const char* p)
	{
		C = c;
		P = p;
		NatRule r = NatRule::map4(C, P, "ftp", IPPROTO_TCP);
		ASSERT_EQ(add_rule(r), 0);
		// The SYN is what creates the NAT session and, through the rule's label, the proxy session
		// with it.
		Bytes o = out(TH_SYN, "");
		ASSERT_FALSE(o.empty());
		// The port after translation. The server's segments must go to it, so in() cannot be used
		// before this is set.
		pport = get16(o, 20);
		// The SYN was sent with number 1000 and takes one number itself, so data starts at 1001.
		cseq = 1001;
		ASSERT_FALSE(in(TH_SYN | TH_ACK, "", 5000, 1001).empty());
		sseq = 5001;
		ASSERT_FALSE(out(TH_ACK, "").empty());
		ctl = proxied();
		ASSERT_NE(ctl, nullptr);
	}
	// A client segment at the client's own sequence numbers.
	Bytes out(uint8_t flags, const std::string& data, int* rv = nullptr)
	{
		Pkt p(softc, tcp4(C, S, 1025, 21, flags & TH_SYN ? 1000 : cseq, flags & TH_SYN ? 0 : sseq, flags, data), 1);
		uint32_t pass = 0;
		const int r = ipf_nat_checkout(&p.fin, &pass);
		if (rv != nullptr) *rv = r;
		// Moves on even when the segment is dropped, so a test that goes on after a drop sends its
		// next segment past a gap, as seen by the far side.
		if (!(flags & TH_SYN)) cseq += static_cast<uint32_t>(data.size());
		if (r == -1) return {};
		Bytes o = p.bytes();
		g_sent.push_back(o);
		return o;
	}
	// A server segment; ack as the server saw the client's numbers.
	Bytes in(uint8_t flags, const std::string& data, uint32_t seq, uint32_t ack, int* rv = nullptr)
	{
		// Addressed to the public address and port, since the server never sees the inside client.
		Pkt p(softc, tcp4(S, P, 21, pport, seq, ack, flags, data), 0);
		uint32_t pass = 0;
		const int r = ipf_nat_checkin(&p.fin, &pass);
		if (rv != nullptr) *rv = r;
		if (r == -1) return {};
		Bytes o = p.bytes();
		g_sent.push_back(o);
		return o;
	}
	// The caller gives the acknowledgement because the server's view differs from cseq as soon as
	// a client line was rewritten to another length.
	Bytes reply(const std::string& line, uint32_t ack)
	{
		Bytes o = in(TH_ACK, line, sseq, ack);
		sseq += static_cast<uint32_t>(line.size());
		return o;
	}
	// Null once the proxy is detached; ctl itself, the NAT session, goes on.
	ftpinfo_t* info() const { return ctl->nat_aps != nullptr ? static_cast<ftpinfo_t*>(ctl->nat_aps->aps_data) : nullptr; }
	// None of these lines changes length, so both sides still agree on all numbers and cseq can be
	// used as the server's acknowledgement.
	void login()
	{
		reply("220 ready\r\n", cseq);
		out(TH_ACK, "USER anonymous\r\n");
		reply("331 password\r\n", cseq);
		out(TH_ACK, "PASS x@y\r\n");
		reply("230 in\r\n", cseq);
		ASSERT_EQ(info()->ftp_passok, FTPXY_LOGGED_IN);
	}

	const char* C = nullptr;
	const char* P = nullptr;
	const char* S = "192.0.2.20";
	uint16_t pport = 0;
	uint32_t cseq = 0, sseq = 0;
	ipf_nat_session* ctl = nullptr;
};

struct PortCase {
	const char* name;
	const char* client;
	const char* pub;
	const char* line;
	const char* want;  // null: dropped
	bool data_session;
};

// Makes googletest print the case's name in its messages in place of the raw bytes of the struct.
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class FtpPort : public Ftp, public ::testing::WithParamInterface<PortCase> {};

TEST_P(FtpPort, PortIsRewrittenToThePublicAddress)
{
	const PortCase& c = GetParam();
	start(c.client, c.pub);
	login();
	const int before = sessions();
	// The rewritten segment has to leave with this number, because only what follows it is
	// shifted.
	const uint32_t at = cseq;
	int rv;
	Bytes o = out(TH_ACK, c.line, &rv);
	if (c.want == nullptr) {
		// An address other than the client's own drops the segment, and no data session may have
		// been opened on the way.
		EXPECT_EQ(rv, -1);
		EXPECT_EQ(sessions(), before);
		return;
	}
	ASSERT_FALSE(o.empty());
	EXPECT_EQ(payload_of(o), c.want);
	EXPECT_EQ(get32(o, 24), at);
	// A port is two decimal bytes: 4,1 is 4 * 256 + 1 = 1025 and opens a data session, while 3,255
	// is 1023, below 1024, and opens none although the address is still rewritten.
	EXPECT_EQ(sessions(), before + (c.data_session ? 1 : 0));
	// The length change to expect: -2 for "TwoShorter" (13 address characters become 11), +1 for
	// "OneLonger", and -3 where the closing bracket goes as well. Cast to unsigned, a negative
	// delta still adds correctly modulo 2^32.
	const int delta = static_cast<int>(strlen(c.want)) - static_cast<int>(strlen(c.line));

	// Later segments carry the shift; the server's acknowledgements come
	// back to the client's numbers.
	const uint32_t next = cseq;
	o = out(TH_ACK, "NOOP\r\n");
	EXPECT_EQ(get32(o, 24), next + static_cast<uint32_t>(delta));
	o = reply("200 ok\r\n", cseq + static_cast<uint32_t>(delta));
	ASSERT_FALSE(o.empty());
	EXPECT_EQ(get32(o, 28), cseq);
	expect_all_sums_ok();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpPort,
    ::testing::Values(
        PortCase{"TwoShorter", "198.51.100.10", "203.0.113.1", "PORT 198,51,100,10,4,1\r\n", "PORT 203,0,113,1,4,1\r\n",
                 true},
        PortCase{"OneLonger", "198.51.100.9", "203.0.113.200", "PORT 198,51,100,9,4,1\r\n", "PORT 203,0,113,200,4,1\r\n",
                 true},
        PortCase{"LowerCaseWithBracket", "198.51.100.10", "203.0.113.1", "port 198,51,100,10,4,1)\r\n",
                 "PORT 203,0,113,1,4,1\r\n", true},
        PortCase{"Port1023OpensNothing", "198.51.100.10", "203.0.113.1", "PORT 198,51,100,10,3,255\r\n",
                 "PORT 203,0,113,1,3,255\r\n", false},
        PortCase{"AnotherHostIsDropped", "198.51.100.10", "203.0.113.1", "PORT 198,51,100,77,4,1\r\n", nullptr, false}),
    [](const ::testing::TestParamInfo<PortCase>& i) { return std::string(i.param.name); });

TEST_F(Proxy, AProxySessionThatCannotBeMadeRefusesTheNatSession)
{
	NatRule r = NatRule::map4("198.51.100.10", "203.0.113.1", "ftp", IPPROTO_TCP);
	ASSERT_EQ(add_rule(r), 0);
	// The proxy session, then the FTP record: each failing in turn.
	for (int k = 0; k < 2; k++) {
		static int budget;
		budget = k;
		ipf_proxy_alloc_fails = [](size_t) { return budget-- <= 0; };
		Pkt p(softc, tcp4("198.51.100.10", "192.0.2.20", 1025, 21, 1000, 0, TH_SYN), 1);
		uint32_t pass = 0;
		const int rv = ipf_nat_checkout(&p.fin, &pass);
		// Cleared before the checks and the next round, so that no other allocation is made to
		// fail.
		ipf_proxy_alloc_fails = nullptr;
		EXPECT_NE(rv, 1) << k;
		// A NAT session without its proxy session would carry the connection untranslated in its
		// payload, so neither of the two may be left.
		EXPECT_EQ(sessions(), 0) << k;
		EXPECT_EQ(softp->ips_sess_list, nullptr) << k;
	}
	// With memory the same SYN makes both.
	Pkt p(softc, tcp4("198.51.100.10", "192.0.2.20", 1025, 21, 1000, 0, TH_SYN), 1);
	uint32_t pass = 0;
	EXPECT_EQ(ipf_nat_checkout(&p.fin, &pass), 1);
	EXPECT_NE(proxied(), nullptr);
}

TEST_F(Ftp, AFirstLineOfJunkDetachesTheProxy)
{
	start("198.51.100.10", "203.0.113.1");
	reply("220 ready\r\n", cseq);
	Bytes o = out(TH_ACK, "\x01\x02junk here\r\n");
	EXPECT_TRUE(o.empty());
	// Junk as the very first line is taken as a sign that this is not FTP. Compare the junk sent
	// after a login further down, which leaves the proxy attached.
	EXPECT_EQ(ctl->nat_aps, nullptr);
	// The connection goes on without the proxy.
	o = out(TH_ACK, "PORT 198,51,100,10,4,1\r\n");
	EXPECT_EQ(payload_of(o), "PORT 198,51,100,10,4,1\r\n");
}

TEST_F(Ftp, LoginStatesFollowCommandsAndReplies)
{
	start("198.51.100.10", "203.0.113.1");
	reply("220 ready\r\n", cseq);
	struct Step {
		bool client;
		const char* text;
		int want;
	} steps[] = {
	    {true, "US", FTPXY_START},  // split: nothing until the line completes
	    {true, "ER bob\r\n", FTPXY_USER_SENT},
	    {false, "331 pass\r\n", FTPXY_USER_OK},
	    {true, "PASS s\r\n", FTPXY_PASS_SENT},
	    {false, "530 no\r\n", FTPXY_START},
	    {true, "USER bob\r\n", FTPXY_USER_SENT},
	    {false, "331 pass\r\n", FTPXY_USER_OK},
	    {true, "PASS s\r\n", FTPXY_PASS_SENT},
	    {false, "230-welcome\r\n", FTPXY_PASS_SENT},  // a multi-line reply applies nothing yet
	    {false, " more text\r\n", FTPXY_PASS_SENT},
	    {false, "230 done\r\n", FTPXY_LOGGED_IN},
	};
	int i = 0;
	for (const Step& s : steps) {
		if (s.client)
			ASSERT_FALSE(out(TH_ACK, s.text).empty()) << i;
		else
			ASSERT_FALSE(reply(s.text, cseq).empty()) << i;
		// The state is read after each segment, so a reply that is applied too early, such as the
		// first line of a multi-line one, fails at its own step.
		EXPECT_EQ(info()->ftp_passok, s.want) << "step " << i;
		i++;
	}
	// PORT before the login passes as it is.
	expect_all_sums_ok();
}

TEST_F(Ftp, APortSplitOverTwoSegmentsIsLeftAsSent)
{
	// The first half has gone when the line completes: it cannot be
	// rewritten, so it passes as sent and opens nothing.
	start("198.51.100.10", "203.0.113.1");
	login();
	const int before = sessions();
	Bytes a = out(TH_ACK, "PORT 198,51,");
	Bytes b = out(TH_ACK, "100,10,4,1\r\n");
	EXPECT_EQ(payload_of(a), "PORT 198,51,");
	EXPECT_EQ(payload_of(b), "100,10,4,1\r\n");
	// Opening the data session without rewriting the line would not help: the server would have
	// been told the inside address.
	EXPECT_EQ(sessions(), before);
	// The stream is still followed: the next whole PORT is rewritten.
	Bytes c = out(TH_ACK, "PORT 198,51,100,10,4,2\r\n");
	EXPECT_EQ(payload_of(c), "PORT 203,0,113,1,4,2\r\n");
	expect_all_sums_ok();
}

TEST_F(Ftp, OutOfSequenceDataIsDropped)
{
	start("198.51.100.10", "203.0.113.1");
	login();
	// The proxy follows the command stream by number. A segment that starts past what it has seen
	// may follow part of a command it does not know.
	cseq += 100;  // a gap: data the proxy never saw
	int rv;
	EXPECT_TRUE(out(TH_ACK, "NOOP\r\n", &rv).empty());
	EXPECT_EQ(rv, -1);
}

TEST_F(Ftp, PortBeforeTheLoginPassesUnchanged)
{
	start("198.51.100.10", "203.0.113.1");
	reply("220 ready\r\n", cseq);
	const int before = sessions();
	Bytes o = out(TH_ACK, "PORT 198,51,100,10,4,1\r\n");
	EXPECT_EQ(payload_of(o), "PORT 198,51,100,10,4,1\r\n");
	EXPECT_EQ(sessions(), before);
}

TEST_F(Ftp, PassiveRepliesAfterTheirCommands)
{
	start("198.51.100.10", "203.0.113.1");
	login();
	struct Case {
		const char* cmd;  // null: none sent first
		const char* line;
		const char* want;
		bool data_session;
	} cases[] = {
	    // Without PASV first, "ftp_forcepasv" leaves the reply alone.
	    {nullptr, "227 Entering Passive Mode (192,0,2,20,20,1)\r\n", "227 Entering Passive Mode (192,0,2,20,20,1)\r\n",
	     false},
	    {"PASV\r\n", "227 Entering Passive Mode (192,0,2,20,20,1).\r\n",
	     "227 Entering Passive Mode (192,0,2,20,20,1)\r\n", true},
	    {"PASV\r\n", "227 Entering Passive Mode 192,0,2,20,20,2\r\n", "227 Entering Passive Mode 192,0,2,20,20,2\r\n",
	     true},
	    {"EPSV\r\n", "229 Entering Extended Passive Mode (|||5121|)\r\n",
	     "229 Entering Extended Passive Mode (|||5121|)\r\n", true},
	};
	int i = 0;
	for (const Case& c : cases) {
		if (c.cmd != nullptr) out(TH_ACK, c.cmd);
		// Counted after the command and before the reply, so a difference can come only from the
		// reply.
		const int before = sessions();
		const uint32_t ackwant = cseq;
		Bytes o = reply(c.line, cseq);
		ASSERT_FALSE(o.empty()) << i;
		EXPECT_EQ(payload_of(o), c.want) << i;
		// Nothing the client sent has changed length, so the acknowledgement passes unshifted. The
		// dropped full stop in the second reply shifts only the server's own direction.
		EXPECT_EQ(get32(o, 28), ackwant) << i;
		EXPECT_EQ(sessions(), before + (c.data_session ? 1 : 0)) << i;
		i++;
	}
	expect_all_sums_ok();
}

TEST_F(Ftp, EprtCarriesThePublicAddress)
{
	start("198.51.100.10", "203.0.113.1");
	login();
	Bytes o = out(TH_ACK, "EPRT |1|198.51.100.10|6001|\r\n");
	EXPECT_EQ(payload_of(o), "EPRT |1|203.0.113.1|6001|\r\n");
	// Malformed ones pass as they are.
	for (const char* bad : {"EPRT |1|198.51.100.256|6001|\r\n", "EPRT |1|198.51.100.10|70000|\r\n",
	                        "EPRT |3|198.51.100.10|6001|\r\n"}) {
		o = out(TH_ACK, bad);
		// An octet of 256, a port above 65535 and an unknown address family of 3 each make the
		// line malformed. They must come out byte for byte, even though the rewrite before them
		// already shifts the sequence numbers.
		EXPECT_EQ(payload_of(o), bad);
	}
	expect_all_sums_ok();
}

TEST_F(Ftp, AJunkLineFillingTheBufferIsDropped)
{
	start("198.51.100.10", "203.0.113.1");
	login();
	// 200 bytes without an end of line: junk, then a normal PORT is seen.
	out(TH_ACK, "NOOP " + std::string(200, 'z'));
	out(TH_ACK, "\r\n");
	Bytes o = out(TH_ACK, "PORT 198,51,100,10,4,1\r\n");
	// Shows that the parser found the start of a line again after the overlong one.
	EXPECT_EQ(payload_of(o), "PORT 203,0,113,1,4,1\r\n");
	EXPECT_NE(ctl->nat_aps, nullptr);
}

// A server inside behind a redirect: the client outside addresses the
// public address.
TEST_F(Proxy, APassiveReplyFromBehindARedirectCarriesThePublicAddress)
{
	const char* X = "192.0.2.50";      // client outside
	const char* PUB = "203.0.113.1";   // public address
	const char* IN = "198.51.100.20";  // the server
	NatRule r(NAT_REDIRECT, "ftp", IPPROTO_TCP);
	auto* w = r.w();
	uint32_t pub = ip4(PUB), in = ip4(IN), ones = 0xffffffffu;
	memcpy(w->in_odst.na_addr, &pub, 4);
	memcpy(w->in_odst.na_mask, &ones, 4);
	memcpy(w->in_ndst.na_addr, &in, 4);
	memcpy(w->in_ndst.na_mask, &ones, 4);
	w->in_tuc.ftu_dport = w->in_tuc.ftu_dtop = 21;
	// A range of one port: the redirect changes the address and leaves port 21 as it is.
	w->in_dpmin = w->in_dpmax = 21;
	ASSERT_EQ(add_rule(r), 0);

	uint32_t pass = 0;
	uint32_t cseq = 100, sseq = 900;
	// The outside client: its packets arrive, so they go through ipf_nat_checkin, which turns the
	// public address into the server's. The number advances after the packet is built, and a SYN
	// counts as one.
	auto client = [&](uint8_t flags, const std::string& d) {
		Pkt p(softc, tcp4(X, PUB, 3000, 21, cseq, sseq, flags, d), 0);
		const int rv = ipf_nat_checkin(&p.fin, &pass);
		cseq += static_cast<uint32_t>(d.size()) + ((flags & TH_SYN) ? 1 : 0);
		Bytes o = p.bytes();
		if (rv != -1) g_sent.push_back(o);
		return rv == -1 ? Bytes{} : o;
	};
	// The inside server answers from its real address, and ipf_nat_checkout puts the public one in
	// its place.
	auto server = [&](uint8_t flags, const std::string& d) {
		Pkt p(softc, tcp4(IN, X, 21, 3000, sseq, cseq, flags, d), 1);
		const int rv = ipf_nat_checkout(&p.fin, &pass);
		sseq += static_cast<uint32_t>(d.size()) + ((flags & TH_SYN) ? 1 : 0);
		Bytes o = p.bytes();
		if (rv != -1) g_sent.push_back(o);
		return rv == -1 ? Bytes{} : o;
	};
	Bytes o = client(TH_SYN, "");
	ASSERT_FALSE(o.empty());
	EXPECT_EQ(get32(o, 16), ntohl(in));
	ASSERT_FALSE(server(TH_SYN | TH_ACK, "").empty());
	client(TH_ACK, "");
	server(TH_ACK, "220 hi\r\n");
	client(TH_ACK, "USER a\r\n");
	server(TH_ACK, "331 p\r\n");
	client(TH_ACK, "PASS b\r\n");
	server(TH_ACK, "230 ok\r\n");
	ipf_nat_session* ctl = proxied();
	ASSERT_NE(ctl, nullptr);
	ASSERT_EQ(static_cast<ftpinfo_t*>(ctl->nat_aps->aps_data)->ftp_passok, FTPXY_LOGGED_IN);
	client(TH_ACK, "PASV\r\n");
	const int before = sessions();
	o = server(TH_ACK, "227 Entering Passive Mode (198,51,100,20,19,137)\r\n");
	ASSERT_FALSE(o.empty());
	// The address shrinks from 13 to 11 characters, so the reply is 2 bytes shorter. The port
	// 19,137 is 19 * 256 + 137 = 5001 and is kept.
	EXPECT_EQ(payload_of(o), "227 Entering Passive Mode (203,0,113,1,19,137)\r\n");
	EXPECT_EQ(get32(o, 12), ntohl(pub));
	EXPECT_EQ(sessions(), before + 1);
	// The client's acknowledgement of the shorter reply reaches the server
	// in the server's own numbers.
	Pkt p(softc, tcp4(X, PUB, 3000, 21, cseq, sseq - 2, TH_ACK), 0);
	ASSERT_NE(ipf_nat_checkin(&p.fin, &pass), -1);
	// The client saw 2 bytes less, so it acknowledges sseq - 2; the shift recorded for the
	// server's direction is added back.
	EXPECT_EQ(get32(p.bytes(), 28), sseq);
	g_sent.push_back(p.bytes());
	expect_all_sums_ok();
}

// An IPv6 TCP segment with a valid checksum.
Bytes tcp6(const uint8_t* src, const uint8_t* dst, uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t flags,
           const std::string& payload)
{
	Bytes b(60 + payload.size(), 0);
	b[0] = 0x60;
	// The IPv6 length field leaves out the 40-byte IPv6 header, unlike the IPv4 total length.
	put16(b, 4, static_cast<uint16_t>(20 + payload.size()));
	b[6] = IPPROTO_TCP;
	b[7] = 64;
	memcpy(&b[8], src, 16);
	memcpy(&b[24], dst, 16);
	put16(b, 40, sp);
	put16(b, 42, dp);
	put32(b, 44, seq);
	put32(b, 48, ack);
	b[52] = 0x50;
	b[53] = flags;
	put16(b, 54, 65535);
	memcpy(&b[60], payload.data(), payload.size());
	uint32_t s = 0;
	// Pseudo header: bytes 8 to 39 are the two addresses; the protocol and the TCP length are
	// added after them.
	for (size_t i = 8; i < 40; i += 2) s += get16(b, i);
	s += IPPROTO_TCP + static_cast<uint32_t>(b.size() - 40);
	put16(b, 56, csum(b.data() + 40, b.size() - 40, s));
	return b;
}

bool tcp6_sum_ok(const Bytes& b)
{
	if (get16(b, 4) != b.size() - 40) return false;
	uint32_t s = 0;
	for (size_t i = 8; i < 40; i += 2) s += get16(b, i);
	s += IPPROTO_TCP + static_cast<uint32_t>(b.size() - 40);
	// The stored checksum is part of the sum, so an intact segment gives 0. The length field is
	// compared first, since the sum uses the real size and would not notice a wrong field.
	return csum(b.data() + 40, b.size() - 40, s) == 0;
}

TEST_F(Proxy, EprtOverIpv6CarriesThePacketsSourceAddress)
{
	// The FTP clone on a session made by hand; the segments as NAT hands
	// them on (source already the translated one).
	uint8_t pub[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	uint8_t srv[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
	// Takes a reference, which is given back at the end of the test.
	ipf_proxy* ftp = ipf_proxy_lookup(softp, IPPROTO_TCP, "ftp");
	ASSERT_NE(ftp, nullptr);
	rule = new ipf_nat_rule{};
	rule->in_apr = ftp;
	nat = new ipf_nat_session{};
	nat->nat_ptr = rule;
	nat->nat_dir = NAT_OUTBOUND;
	nat->nat_v[0] = nat->nat_v[1] = 6;
	// Sends one segment straight to the proxy frame, with no address translation: the first call
	// makes the proxy session and later ones are checked against it. The chain is read back
	// through m after the call, because the proxy may have replaced its head.
	auto seg6 = [&](int out, uint32_t seq, uint32_t ack, uint8_t fl, const std::string& d) {
		Bytes b = out ? tcp6(pub, srv, 40000, 21, seq, ack, fl, d) : tcp6(srv, pub, 21, 40000, seq, ack, fl, d);
		mbuf* m = chain(b);
		ipf_pktinfo fi{};
		fi.pi_main_soft = softc;
		fi.pi_out = out;
		fi.pi_m = m;
		fi.pi_mp = &m;
		fi.pi_family = AF_INET6;
		ipf_makefrip(40, mtod(m, struct ip*), &fi);
		int rv = nat->nat_aps == nullptr ? ipf_proxy_new(&fi, nat) : ipf_proxy_check(&fi, nat);
		Bytes o = flat(m);
		m_freem(m);
		return std::make_pair(rv, o);
	};
	// The SYN has number 99, so the client's data starts at 100.
	EXPECT_EQ(seg6(1, 99, 0, TH_SYN, "").first, 0);
	uint32_t c = 100, sv = 500;
	auto cl = [&](const std::string& d) {
		auto r = seg6(1, c, sv, TH_ACK, d);
		c += static_cast<uint32_t>(d.size());
		return r;
	};
	auto sr = [&](const std::string& d) {
		auto r = seg6(0, sv, c, TH_ACK, d);
		sv += static_cast<uint32_t>(d.size());
		return r;
	};
	EXPECT_EQ(sr("220 hi\r\n").first, 1);
	cl("USER a\r\n");
	sr("331 p\r\n");
	cl("PASS b\r\n");
	sr("230 ok\r\n");
	// Port 1000 is below 1024: the line is rewritten, nothing is opened.
	auto r = cl("EPRT |2|2001:db8::5|1000|\r\n");
	EXPECT_EQ(r.first, 1);
	// The address in the line is not looked at for the new text: the packet's source address takes
	// its place, written with all eight groups, so 11 characters become 23.
	EXPECT_EQ(std::string(r.second.begin() + 60, r.second.end()), "EPRT |2|2001:db8:ffff:0:0:0:0:1|1000|\r\n");
	EXPECT_TRUE(tcp6_sum_ok(r.second));
	// The next segment is shifted by what the line grew.
	r = cl("NOOP\r\n");
	// c has already moved on by the 6 bytes of "NOOP\r\n", so c - 6 is the number it was sent
	// with, and 12 is what the EPRT line grew by.
	EXPECT_EQ(get32(r.second, 44), c - 6 + 12);
	EXPECT_TRUE(tcp6_sum_ok(r.second));
	ipf_proxy_deref(ftp);
}

// ---- TFTP through NAT

class Tftp : public Proxy {
protected:
	void SetUp() override
	{
		// The base set-up creates the instance the rule is added to, so it has to run first.
		Proxy::SetUp();
		NatRule r = NatRule::map4(C, P, "tftp", IPPROTO_UDP);
		ASSERT_EQ(add_rule(r), 0);
	}
	// Builds opcode, file name and transfer mode, the last two each ended by a zero byte. The
	// ports are the same on each call, so a second request in one test falls on the session of the
	// first.
	Bytes request(uint16_t op, const std::string& name, int* rv = nullptr)
	{
		Bytes pay = {static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op)};
		pay.insert(pay.end(), name.begin(), name.end());
		pay.push_back(0);
		for (char c : std::string("octet")) pay.push_back(static_cast<uint8_t>(c));
		pay.push_back(0);
		Pkt p(softc, udp4(C, S, 1069, 69, pay), 1);
		uint32_t pass = 0;
		const int r = ipf_nat_checkout(&p.fin, &pass);
		if (rv != nullptr) *rv = r;
		Bytes o = p.bytes();
		g_sent.push_back(o);
		return o;
	}
	tftpinfo_t* info() const
	{
		ipf_nat_session* s = proxied();
		return s != nullptr ? static_cast<tftpinfo_t*>(s->nat_aps->aps_data) : nullptr;
	}
	const char* C = "198.51.100.10";
	const char* P = "203.0.113.1";
	const char* S = "192.0.2.30";
};

TEST_F(Tftp, ReadRequestsOpenABackChannelWithTheNameKept)
{
	const std::string name(100, 'n');
	Bytes o = request(TFTP_RRQ, name);
	ASSERT_NE(info(), nullptr);
	// The record keeps 79 characters and a closing zero, so the 100-character name is cut; the
	// packet itself still carries all of it.
	EXPECT_EQ(strlen(info()->ti_filename), 79u);
	EXPECT_EQ(std::string(info()->ti_filename), name.substr(0, 79));
	EXPECT_EQ(info()->ti_lastcmd, TFTP_RRQ);
	// The session and its back channel.
	EXPECT_EQ(sessions(), 2);
	// The request leaves translated, with its own length and addresses.
	EXPECT_EQ(get16(o, 2), o.size());
	EXPECT_EQ(get32(o, 12), ntohl(ip4(P)));
	EXPECT_EQ(get32(o, 16), ntohl(ip4(S)));
	expect_all_sums_ok();
}

// The server answers from a port of its own to the client's port as the
// map rule translated it: the back channel takes the answer to the client's
// real port, and the state entry made with it lets the answer, as
// translated, through the filter.
TEST_F(Tftp, AnAnswerFromANewPortReachesTheClientsRealPortAndItsState)
{
	Bytes q = request(TFTP_RRQ, "t.bin");
	ASSERT_EQ(sessions(), 2);
	// The rule moved the client's port: the request left from another one.
	const uint16_t port = static_cast<uint16_t>(get16(q, 20));
	ASSERT_GE(port, 40000);
	ASSERT_LE(port, 40999);
	// A TFTP data packet: opcode 3, block number 1, then four bytes of data.
	const Bytes data = {0, 3, 0, 1, 'd', 'a', 't', 'a'};
	Pkt a(softc, udp4(S, P, 40001, port, data), 0);
	uint32_t pass = 0;
	ASSERT_EQ(ipf_nat_checkin(&a.fin, &pass), 1);
	Bytes o = a.bytes();
	g_sent.push_back(o);
	EXPECT_EQ(get32(o, 12), ntohl(ip4(S)));
	EXPECT_EQ(get32(o, 16), ntohl(ip4(C)));
	EXPECT_EQ(get16(o, 20), 40001);
	EXPECT_EQ(get16(o, 22), 1069);
	pass = 0;
	// Looks up the packet as translated just before, with the client's real address and port,
	// which is how the filter sees it after NAT.
	EXPECT_NE(ipf_state_check(&a.fin, &pass), nullptr);
	// A datagram to another port of the client has no entry, nor one to
	// the translated port itself.
	for (uint16_t other : {static_cast<uint16_t>(1070), port}) {
		Pkt b(softc, udp4(S, C, 40001, other, data), 0);
		pass = 0;
		// The state entry fits the client's real port only. The translated port has a meaning only
		// on the public address, so with the inside address it must not match either.
		EXPECT_EQ(ipf_state_check(&b.fin, &pass), nullptr) << other;
	}
	expect_all_sums_ok();
}

TEST_F(Tftp, WritesOpenNothingWhileReadOnly)
{
	request(TFTP_WRQ, "up.bin");
	ASSERT_NE(info(), nullptr);
	EXPECT_EQ(info()->ti_lastcmd, TFTP_WRQ);
	EXPECT_EQ(sessions(), 1);
	// Set on this instance's clone, so other instances and later tests keep the read-only default.
	static_cast<ipf_tftp_softc*>(clone_soft("tftp"))->ipf_p_tftp_readonly = 0;
	request(TFTP_WRQ, "up.bin");
	// Same ports, same request session: the second session is the back channel alone.
	EXPECT_EQ(sessions(), 2);
	EXPECT_STREQ(info()->ti_filename, "up.bin");
}

TEST_F(Tftp, OtherOpcodesGiveTheErrorResultAndPass)
{
	request(TFTP_RRQ, "a");
	int rv;
	// DATA from the client side of the request session.
	Bytes o = request(3, "zz", &rv);
	EXPECT_EQ(rv, 1);
	// An opcode that is no request must not overwrite what the session remembers of the read
	// request.
	EXPECT_EQ(info()->ti_lastcmd, TFTP_RRQ);
	expect_all_sums_ok();
}

}  // namespace
