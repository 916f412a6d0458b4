// The remote-shell, NetBIOS, IRC DCC and DNS proxies over a whole filter
// instance: packets through real NAT rules and the frame's packet road, so
// that the frame's sequence adjustment and checksum recompute meet what
// the proxies rewrote.  Every packet that leaves is checked by an
// independent recompute (proxy_cksum_check.py).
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
#include "netinet/ip_nat.h"
#include "netinet/ip_nat_rec.h"
#include "netinet/ip_proxy.h"
#include "netinet/ip_proxy_apps.h"
#include "netinet/tcp.h"
#include "netinet/tests/inet_host_setup.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/mbuf.h"
#include "tests/host/host_threads.h"

using namespace inet_test;

namespace {

uint32_t ip4(const char* s)
{
	unsigned a, b, c, d;
	EXPECT_EQ(sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
	return htonl(a << 24 | b << 16 | c << 8 | d);
}

// Writes big-endian at a byte offset from a host-order value. The caller keeps at + 1 inside the
// buffer.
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

// One's complement sum over big-endian 16-bit words, returned in host order for put16. s carries
// in a sum already begun, which is how fix_sums adds the pseudo header. The bytes 01 02 03 give
// 0x0102 + 0x0300 = 0x0402, so the result is 0xfbfd.
uint16_t csum(const uint8_t* p, size_t n, uint32_t s = 0)
{
	for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
	// An odd last byte counts as the high half of a word padded with zero.
	if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
	while (s >> 16) s = (s & 0xffff) + (s >> 16);
	return static_cast<uint16_t>(~s);
}

// Puts the IPv4 header and TCP/UDP checksums of b right.
void fix_sums(Bytes& b, bool udp_zero = false)
{
	const size_t hl = (b[0] & 15) * 4;
	// The total length lies inside the header sum, so it has to be set first.
	put16(b, 2, static_cast<uint16_t>(b.size()));
	// The checksum field must be zero while the header is summed, or the old value would enter the
	// new one.
	put16(b, 10, 0);
	put16(b, 10, csum(b.data(), hl));
	const uint8_t p = b[9];
	const size_t l4 = b.size() - hl;
	// The checksum sits 16 bytes into a TCP header and 6 bytes into a UDP one. Any protocol but
	// TCP takes the UDP offset, so this helper suits only those two.
	const size_t at = hl + (p == IPPROTO_TCP ? 16 : 6);
	// The UDP length is covered by the checksum and so is written before the sum.
	if (p == IPPROTO_UDP) put16(b, hl + 4, static_cast<uint16_t>(l4));
	put16(b, at, 0);
	// A zero UDP checksum over IPv4 means that the sender computed none, so the field is left at
	// zero.
	if (p == IPPROTO_UDP && udp_zero) return;
	// The pseudo header: both addresses (bytes 12 to 19), the protocol and the transport length.
	uint32_t s = 0;
	for (size_t i = 12; i < 20; i += 2) s += get16(b, i);
	s += p + static_cast<uint32_t>(l4);
	uint16_t c = csum(b.data() + hl, l4, s);
	// A computed zero is sent as 0xffff, since zero on the wire would read as no checksum.
	if (p == IPPROTO_UDP && c == 0) c = 0xffff;
	put16(b, at, c);
}

// Builds a 20-byte IP header and a 20-byte TCP header without options, so the payload begins at
// byte 40, the offset the tests read it back from. Ports, seq and ack are given in host order.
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
	b[32] = 0x50;
	b[33] = flags;
	put16(b, 34, 65535);
	memcpy(&b[40], payload.data(), payload.size());
	fix_sums(b);
	return b;
}

// The payload begins at byte 28, after 20 bytes of IP and 8 of UDP header. With zero set the
// packet leaves here without a UDP checksum.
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

// A packet in an mbuf chain described the way the filter's parser does.
struct Pkt {
	// Owned by this object. fin.pi_mp points at this member, so a chain put in its place through
	// that pointer is the one bytes() reads and the destructor frees. A copy would free the chain
	// twice and leave pi_mp aimed at the wrong object, hence the deleted copy constructor.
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
		// The header length is fixed at 20 because the builders in these tests write no IP
		// options. The fields above are filled in before the parser is handed fin.
		ipf_makefrip(20, mtod(m, struct ip*), &fin);
	}
	~Pkt() { m_freem(m); }
	Pkt(const Pkt&) = delete;
	Bytes bytes() const { return flat(m); }
};

// Zeroed memory that stands for a user buffer. MAP_32BIT keeps the address low enough to survive
// the cut to 32 bits in ua().
template <class T = uint8_t>
T* user_alloc(size_t n)
{
	void* p = mmap(nullptr, n * sizeof(T) + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1,
	               0);
	EXPECT_NE(p, MAP_FAILED);
	memset(p, 0, n * sizeof(T) + 4096);
	return static_cast<T*>(p);
}
// Keeps the low 32 bits only, so the pointer must come from user_alloc; a stack or heap address
// could lose its upper half.
uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Describes a user buffer to the ioctl: type says what it holds, size how many bytes, and ptr must
// satisfy ua().
ipf_obj header(int type, uint32_t size, const void* ptr)
{
	ipf_obj o{};
	o.ipfo_rev = IPFILTER_VERSION;
	o.ipfo_size = size;
	o.ipfo_ptr = ua(ptr);
	o.ipfo_type = type;
	return o;
}


// Writes one line of hex per packet to a temporary file, runs the checker with that file as its
// input and returns the checker's lines without their line ends. The caller matches line i to
// packet i, so order matters.
std::vector<std::string> independent_check(const std::vector<Bytes>& pkts)
{
	char path[] = "/tmp/pxy_e2e_XXXXXX";
	const int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	FILE* f = fdopen(fd, "w");
	for (const Bytes& b : pkts) {
		for (uint8_t c : b) fprintf(f, "%02x", c);
		fprintf(f, "\n");
	}
	fclose(f);
	const std::string cmd = std::string(PXY_E2E_PYTHON) + " " + PXY_E2E_CHECKER + " < " + path;
	FILE* p = popen(cmd.c_str(), "r");
	std::vector<std::string> out;
	char line[256];
	while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
		std::string s(line);
		while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
		out.push_back(s);
	}
	// If popen failed there is nothing to close, and -1 makes the expectation below fail.
	const int rc = p != nullptr ? pclose(p) : -1;
	EXPECT_EQ(rc, 0) << "checker did not run";
	unlink(path);
	return out;
}

// A map rule src -> nsrc for one destination port, naming a proxy.
Bytes map_rule(const char* src, const char* nsrc, const char* label, int proto, uint16_t dport)
{
	const size_t namelen = 16;
	// The rule is followed by its names area in one buffer, and in_size covers both.
	Bytes bytes(IPF_NAT_RULE_NAMES_OFF + namelen, 0);
	auto* r = reinterpret_cast<ipf_nat_rule_wire*>(bytes.data());
	r->in_size = static_cast<uint32_t>(bytes.size());
	r->in_namelen = namelen;
	r->in_redir = NAT_MAP;
	r->in_v[0] = r->in_v[1] = 4;
	r->in_ifnames[0] = r->in_ifnames[1] = -1;
	r->in_pr[0] = r->in_pr[1] = proto;
	r->in_flags = (proto == IPPROTO_TCP ? IPN_TCP : IPN_UDP) | IPN_SEQUENTIAL;
	// An offset into the names area: the label is written at its very start. The interface names
	// and in_pconfig have no string there and hold -1.
	r->in_plabel = 0;
	r->in_pconfig = -1;
	// Copies at most 15 characters, so the last byte of the zeroed area stays as the terminator.
	strncpy(reinterpret_cast<char*>(bytes.data() + IPF_NAT_RULE_NAMES_OFF), label, namelen - 1);
	// An all-ones mask limits the rule to one source host and one translated address.
	uint32_t v = ip4(src), m = 0xffffffffu, n = ip4(nsrc);
	memcpy(r->in_osrc.na_addr, &v, 4);
	memcpy(r->in_osrc.na_mask, &m, 4);
	memcpy(r->in_nsrc.na_addr, &n, 4);
	memcpy(r->in_nsrc.na_mask, &m, 4);
	// The translated source port comes from this range. Tests that need it read it from the packet
	// that left instead of assuming a number.
	r->in_spmin = 40000;
	r->in_spmax = 40999;
	r->in_tuc.ftu_dport = r->in_tuc.ftu_dtop = dport;
	return bytes;
}

// An rdr rule: pub port -> inner, same port, naming a proxy.
Bytes rdr_rule(const char* pub, const char* inner, const char* label, int proto, uint16_t port)
{
	// Starts from a map rule to share the sizes, protocol, label and destination port match, then
	// replaces the direction and the addresses.
	Bytes bytes = map_rule("0.0.0.0", "0.0.0.0", label, proto, port);
	auto* r = reinterpret_cast<ipf_nat_rule_wire*>(bytes.data());
	r->in_redir = NAT_REDIRECT;
	memset(&r->in_osrc, 0, sizeof r->in_osrc);
	memset(&r->in_nsrc, 0, sizeof r->in_nsrc);
	r->in_spmin = r->in_spmax = 0;
	uint32_t v = ip4(pub), m = 0xffffffffu, n = ip4(inner);
	memcpy(r->in_odst.na_addr, &v, 4);
	memcpy(r->in_odst.na_mask, &m, 4);
	memcpy(r->in_ndst.na_addr, &n, 4);
	memcpy(r->in_ndst.na_mask, &m, 4);
	r->in_dpmin = r->in_dpmax = port;
	return bytes;
}

// Gives each test a fresh filter instance. A test installs a rule with add(), then drives packets
// through out() and in(); what leaves is kept in sent and checked in TearDown.
class PxyE2e : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		host::threads_reset();
		setup();
		kauth_test::models_down();
		secmodel_suser_init();
		secmodel_suser_start();
		// Static, so the proxies are loaded once per process even if the suite is set up again, as
		// when tests are repeated.
		static bool loaded;
		if (!loaded) {
			ASSERT_EQ(ipf_proxy_main_load(), 0);
		}
		loaded = true;
	}
	void SetUp() override
	{
		net_host_setup();
		net_host_random();  // the state table seeds its buckets
		// Root credentials are held from before the instance is created until after it is
		// destroyed.
		root.emplace(kauth_test::kRoot);
		softc = ipf_create_all(nullptr);
		ASSERT_NE(softc, nullptr);
		ASSERT_EQ(ipf_init_all(softc), 0);
		softc->running = 1;
		softn = static_cast<ipf_nat_soft*>(softc->nat_soft);
		softc->ticks = 1000;
	}
	void TearDown() override
	{
		ipf_token_flush(softc);
		EXPECT_EQ(ipf_fini_all(softc), 0);
		ipf_destroy_all(softc);
		root.reset();
		// Works on copies, so it can run once the instance is gone. The size check comes first
		// because a checker that stopped early would otherwise leave packets unexamined.
		const std::vector<std::string> v = independent_check(sent);
		ASSERT_EQ(v.size(), sent.size());
		for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(v[i], "ok") << "packet " << i;
	}
	// Installs the rule through the ioctl path. The rule is copied to low memory first because the
	// object header carries a 32-bit pointer.
	void add(const Bytes& rule)
	{
		uint8_t* u = user_alloc(rule.size());
		memcpy(u, rule.data(), rule.size());
		ipf_obj o = header(IPFOBJ_NATRULE, static_cast<uint32_t>(rule.size()), u);
		ASSERT_EQ(ipf_nat_ioctl(softc, &o, IPFC_NAT_ADD, FREAD | FWRITE, 0, &ctx), 0);
	}
	// Through NAT and the packet road; the packet as it leaves, or empty.
	Bytes out(const Bytes& b)
	{
		Pkt p(softc, b, 1);
		uint32_t pass = 0;
		// Only -1 counts as a drop. A packet that NAT left untranslated is returned too, so a test
		// has to look at the addresses to know that translation took place.
		if (ipf_nat_checkout(&p.fin, &pass) == -1) return {};
		Bytes o = p.bytes();
		sent.push_back(o);
		return o;
	}
	// The inbound twin of out(): the direction flag is 0 and the packet goes through checkin.
	Bytes in(const Bytes& b)
	{
		Pkt p(softc, b, 0);
		uint32_t pass = 0;
		if (ipf_nat_checkin(&p.fin, &pass) == -1) return {};
		Bytes o = p.bytes();
		sent.push_back(o);
		return o;
	}
	// Counts by walking the instance list. Tests compare against an earlier count, so sessions
	// made during the handshake do not matter.
	int sessions() const
	{
		int n = 0;
		for (ipf_nat_session* s = softn->ipf_nat_instances; s != nullptr; s = s->nat_next) n++;
		return n;
	}
	void* clone_soft(const char* label)
	{
		auto* softp = static_cast<ipf_proxy_soft*>(softc->proxy_soft);
		for (ipf_proxy* a = softp->ips_proxies; a != nullptr; a = a->apr_next)
			if (strcmp(a->apr_label, label) == 0) return a->apr_soft;
		return nullptr;
	}

	std::optional<kauth_test::acting_as> root;
	ipf_main_soft* softc = nullptr;
	ipf_nat_soft* softn = nullptr;
	// Packets that left, in order. Dropped ones are not added.
	std::vector<Bytes> sent;
	int ctx = 0;
};

const char* const S = "198.51.100.20";

TEST_F(PxyE2e, DccOfferThroughNatIsRewrittenAndLaterSegmentsShifted)
{
	add(map_rule("10.0.0.1", "192.0.2.7", "irc", IPPROTO_TCP, 6667));
	Bytes syn = out(tcp4("10.0.0.1", S, 1025, 6667, 1000, 0, TH_SYN));
	ASSERT_FALSE(syn.empty());
	const uint16_t pport = get16(syn, 20);
	ASSERT_FALSE(in(tcp4(S, "192.0.2.7", 6667, pport, 5000, 1001, TH_SYN | TH_ACK)).empty());
	const int before = sessions();
	const std::string offer = "PRIVMSG bob :\001DCC SEND f 167772161 5000\001\r\n";
	Bytes o = out(tcp4("10.0.0.1", S, 1025, 6667, 1001, 5001, TH_ACK | TH_PUSH, offer));
	ASSERT_FALSE(o.empty());
	EXPECT_EQ(std::string(o.begin() + 40, o.end()), "PRIVMSG bob :\001DCC SEND f 3221225991 5000\001\r\n");
	EXPECT_EQ(sessions(), before + 1) << "the peer may connect to port 5000";
	Bytes again = out(tcp4("10.0.0.1", S, 1025, 6667, 1001, 5001, TH_ACK | TH_PUSH, offer));
	ASSERT_FALSE(again.empty());
	EXPECT_EQ(std::string(again.begin() + 40, again.end()), std::string(o.begin() + 40, o.end()));
	EXPECT_EQ(get32(again, 24), 1001u) << "a retransmission keeps its sequence number";
	EXPECT_EQ(sessions(), before + 1) << "and finds the session made for it";
	// One byte longer: the next segment carries its sequence number plus one,
	// and the server's acknowledgement of it is taken back by one.
	Bytes next = out(tcp4("10.0.0.1", S, 1025, 6667, 1001 + offer.size(), 5001, TH_ACK | TH_PUSH, "PING :x\r\n"));
	ASSERT_FALSE(next.empty());
	EXPECT_EQ(get32(next, 24), 1001 + offer.size() + 1);
	// The offer is 42 bytes and the PING 9. The PING was sent at 1043 and left at 1044, so the
	// server acknowledges 1053 and the client must see 1052.
	Bytes ack = in(tcp4(S, "192.0.2.7", 6667, pport, 5001, 1001 + offer.size() + 1 + 9, TH_ACK));
	ASSERT_FALSE(ack.empty());
	EXPECT_EQ(get32(ack, 28), 1001 + offer.size() + 9);
}

TEST_F(PxyE2e, NetbiosDatagramCarriesTheTranslatedSource)
{
	add(map_rule("10.0.0.1", "192.0.2.7", "netbios", IPPROTO_UDP, 138));
	// The datagram header repeats the sender's address at bytes 4 to 7 and its port at 8 and 9.
	// Behind 28 bytes of IP and UDP header these are packet offsets 32 and 36, read below.
	const Bytes dgm = {0x11, 0x02, 0x12, 0x34, 10, 0, 0, 1, 0, 138, 0, 0, 0, 0};
	Bytes o = out(udp4("10.0.0.1", "198.51.100.255", 138, 138, dgm));
	ASSERT_FALSE(o.empty());
	EXPECT_EQ(get32(o, 32), ntohl(ip4("192.0.2.7")));
	EXPECT_EQ(get16(o, 36), get16(o, 20)) << "the translated source port";
}

TEST_F(PxyE2e, DnsPatternsFromTheControlRequestDropQueries)
{
	add(map_rule("10.0.0.1", "192.0.2.7", "dns", IPPROTO_UDP, 53));
	ipf_proxy_ctl_request r{};
	strcpy(r.apc_label, "dns");
	r.apc_p = IPPROTO_UDP;
	r.apc_cmd = IPF_DNS_ADD;
	r.apc_arg = 1;
	const std::string pat = ".example.com";
	r.apc_dsize = pat.size();
	// Allocated with the proxy allocator because a successful request hands the buffer over; the
	// null pointer afterwards shows that the caller no longer owns it.
	r.apc_data = ipf_proxy_zalloc(pat.size());
	memcpy(r.apc_data, pat.data(), pat.size());
	ASSERT_EQ(ipf_proxy_ctl(softc, softc->proxy_soft, &r), 0);
	EXPECT_EQ(r.apc_data, nullptr) << "the proxy keeps the pattern";
	// Builds a DNS query with one question. Each label is preceded by its length, so "www" becomes
	// 3, w, w, w.
	auto query = [](uint16_t id, const std::vector<std::string>& labels) {
		Bytes q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
		for (const std::string& l : labels) {
			q.push_back(static_cast<uint8_t>(l.size()));
			q.insert(q.end(), l.begin(), l.end());
		}
		// The zero that ends the name, then type 1 and class 1.
		q.insert(q.end(), {0, 0, 1, 0, 1});
		return q;
	};
	EXPECT_TRUE(out(udp4("10.0.0.1", S, 3333, 53, query(1, {"www", "example", "com"}))).empty());
	Bytes ok = out(udp4("10.0.0.1", S, 3334, 53, query(2, {"example", "com"})));
	ASSERT_FALSE(ok.empty());
	const uint16_t pport = get16(ok, 20);
	// The answer is translated back to the client; one with another id does
	// not belong to the session and stays as it came.
	Bytes answer = in(udp4(S, "192.0.2.7", 53, pport, query(2, {"example", "com"})));
	ASSERT_FALSE(answer.empty());
	EXPECT_EQ(get32(answer, 16), ntohl(ip4("10.0.0.1")));
	Bytes other = in(udp4(S, "192.0.2.7", 53, pport, query(3, {"example", "com"})));
	ASSERT_FALSE(other.empty());
	EXPECT_EQ(get32(other, 16), ntohl(ip4("192.0.2.7"))) << "another id";
}

TEST_F(PxyE2e, RemoteShellPortLetsTheServerConnectBack)
{
	add(map_rule("10.0.0.1", "192.0.2.7", "rcmd", IPPROTO_TCP, 514));
	Bytes syn = out(tcp4("10.0.0.1", S, 1022, 514, 1000, 0, TH_SYN));
	ASSERT_FALSE(syn.empty());
	const uint16_t pport = get16(syn, 20);
	ASSERT_FALSE(in(tcp4(S, "192.0.2.7", 514, pport, 5000, 1001, TH_SYN | TH_ACK)).empty());
	const int before = sessions();
	// The explicit length keeps the terminating NUL, which marks the end of the port number in the
	// stream.
	const std::string port("1023\0", 5);
	ASSERT_FALSE(out(tcp4("10.0.0.1", S, 1022, 514, 1001, 5001, TH_ACK | TH_PUSH, port)).empty());
	EXPECT_EQ(sessions(), before + 1);
	EXPECT_FALSE(out(tcp4("10.0.0.1", S, 1022, 514, 1001, 5001, TH_ACK | TH_PUSH, port)).empty())
	    << "the retransmission passes";
	EXPECT_EQ(sessions(), before + 1);
	// The server's connection to the client's port reaches the client.
	Bytes back = in(tcp4(S, "192.0.2.7", 1021, 1023, 9000, 0, TH_SYN));
	ASSERT_FALSE(back.empty());
	EXPECT_EQ(get32(back, 16), ntohl(ip4("10.0.0.1")));
	EXPECT_EQ(get16(back, 22), 1023);
}

TEST_F(PxyE2e, PptpCallReplyOpensTheGreSession)
{
	add(map_rule("10.0.0.1", "192.0.2.7", "pptp", IPPROTO_TCP, 1723));
	Bytes syn = out(tcp4("10.0.0.1", S, 1200, 1723, 1999, 0, TH_SYN));
	ASSERT_FALSE(syn.empty());
	const uint16_t pport = get16(syn, 20);
	ASSERT_FALSE(in(tcp4(S, "192.0.2.7", 1723, pport, 7999, 2000, TH_SYN | TH_ACK)).empty());
	// Builds a PPTP control message: length in bytes 0 and 1, message type 1, the magic cookie at
	// 4, the control type at 9 and the two call numbers at 12 and 14. Only the low byte of type is
	// stored, enough for 7 and 8.
	auto msg = [](uint16_t len, uint16_t type, uint16_t call, uint16_t peer) {
		std::string m(len, '\0');
		m[0] = static_cast<char>(len >> 8);
		m[1] = static_cast<char>(len);
		m[3] = 1;
		m[4] = 0x1a, m[5] = 0x2b, m[6] = 0x3c, m[7] = 0x4d;
		m[9] = static_cast<char>(type);
		m[12] = static_cast<char>(call >> 8), m[13] = static_cast<char>(call);
		m[14] = static_cast<char>(peer >> 8), m[15] = static_cast<char>(peer);
		return m;
	};
	// The reply names the request's call number 0x5678 as its peer, which ties the two together.
	const std::string req = msg(168, 7, 0x5678, 0), rep = msg(32, 8, 0x1234, 0x5678);
	const int before = sessions();
	ASSERT_FALSE(out(tcp4("10.0.0.1", S, 1200, 1723, 2000, 8000, TH_ACK | TH_PUSH, req)).empty());
	ASSERT_FALSE(in(tcp4(S, "192.0.2.7", 1723, pport, 8000, 2000 + 168, TH_ACK | TH_PUSH, rep)).empty());
	EXPECT_EQ(sessions(), before + 1) << "the GRE session";
	// Sequence number 8032 is 8000 plus the 32 bytes of the first reply, so this is new data and
	// not a retransmission.
	ASSERT_FALSE(in(tcp4(S, "192.0.2.7", 1723, pport, 8032, 2000 + 168, TH_ACK | TH_PUSH, rep)).empty());
	EXPECT_EQ(sessions(), before + 1) << "a second reply renews it";
}

TEST_F(PxyE2e, IkeOpensEspForTheSameHostsAndBindsTheCookies)
{
	add(map_rule("10.0.0.1", "192.0.2.7", "ipsec", IPPROTO_UDP, 500));
	// A bare ISAKMP header. Bytes 0 to 7 are the initiator cookie; the responder cookie in 8 to 15
	// is still zero, as in a first message. Byte 27 is the low byte of the length, 28.
	Bytes isakmp(28, 0);
	for (int i = 0; i < 8; i++) isakmp[i] = static_cast<uint8_t>(i + 1);
	isakmp[17] = 0x10;
	isakmp[18] = 2;
	isakmp[27] = 28;
	// Taken before the first packet, so the IKE session itself is part of the count of two.
	const int before = sessions();
	Bytes o = out(udp4("10.0.0.1", S, 500, 500, isakmp));
	ASSERT_FALSE(o.empty());
	EXPECT_EQ(sessions(), before + 2) << "the IKE session and the ESP one";
	// ESP from the client leaves with the translated source.
	Bytes esp(20 + 24, 0);
	esp[0] = 0x45;
	esp[8] = 64;
	esp[9] = IPPROTO_ESP;
	const uint32_t c = ip4("10.0.0.1"), d = ip4(S);
	memcpy(&esp[12], &c, 4);
	memcpy(&esp[16], &d, 4);
	esp[23] = 0x10;  // SPI
	put16(esp, 2, static_cast<uint16_t>(esp.size()));
	put16(esp, 10, csum(esp.data(), 20));
	// Bypasses out() so that the return value can be checked: 1 means translated. This packet is
	// therefore not added to sent.
	Pkt p(softc, esp, 1);
	uint32_t pass = 0;
	ASSERT_EQ(ipf_nat_checkout(&p.fin, &pass), 1);
	EXPECT_EQ(get32(p.bytes(), 12), ntohl(ip4("192.0.2.7")));
	// The responder's answer carries the same initiator cookie; a stranger's
	// does not belong to the session.
	Bytes answer = isakmp;
	for (int i = 8; i < 16; i++) answer[i] = static_cast<uint8_t>(0x40 + i);
	const uint16_t pport = get16(o, 20);
	Bytes a = in(udp4(S, "192.0.2.7", 500, pport, answer));
	ASSERT_FALSE(a.empty());
	EXPECT_EQ(get32(a, 16), ntohl(ip4("10.0.0.1")));
	Bytes stranger = answer;
	stranger[0] = 0x99;
	Bytes b = in(udp4(S, "192.0.2.7", 500, pport, stranger));
	ASSERT_FALSE(b.empty());
	EXPECT_EQ(get32(b, 16), ntohl(ip4("192.0.2.7")));
}

TEST_F(PxyE2e, RealAudioStartUpOpensBothChannels)
{
	add(map_rule("10.0.0.1", "192.0.2.7", "raudio", IPPROTO_TCP, 7070));
	Bytes syn = out(tcp4("10.0.0.1", S, 3000, 7070, 99, 0, TH_SYN));
	ASSERT_FALSE(syn.empty());
	const uint16_t pport = get16(syn, 20);
	ASSERT_FALSE(in(tcp4(S, "192.0.2.7", 7070, pport, 799, 100, TH_SYN | TH_ACK)).empty());
	// The explicit length keeps the zero byte inside the string and the bytes after it.
	std::string pna("PNA\0\x0a", 5);
	// Each value is appended as two big-endian bytes, so 6970 becomes 0x1b 0x3a. The message is 5
	// + 14 = 19 bytes long.
	for (uint16_t v : {1, 2, 6970, 7, 2, 6971, 0}) {
		pna.push_back(static_cast<char>(v >> 8));
		pna.push_back(static_cast<char>(v));
	}
	std::string reply("PNA", 3);
	reply.resize(19, '\0');
	reply[12] = 7;
	// The server's port, 7000 or 0x1b58, is split over bytes 13 and 14.
	reply[13] = static_cast<char>(7000 >> 8);
	reply[14] = static_cast<char>(7000 & 0xff);
	const int before = sessions();
	ASSERT_FALSE(out(tcp4("10.0.0.1", S, 3000, 7070, 100, 800, TH_ACK | TH_PUSH, pna)).empty());
	ASSERT_FALSE(in(tcp4(S, "192.0.2.7", 7070, pport, 800, 100 + pna.size(), TH_ACK | TH_PUSH, reply)).empty());
	EXPECT_EQ(sessions(), before + 2) << "the robust and the UDP channel";
}

TEST_F(PxyE2e, BinderReplyOpensTheServicePortBehindARedirect)
{
	add(rdr_rule("203.0.113.1", "10.1.1.5", "rpcbu", IPPROTO_UDP, 111));
	auto w32 = [](Bytes& b, uint32_t v) {
		for (int i = 3; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
	};
	Bytes call;
	// A port mapper call in 32-bit words: transaction 7, a call, RPC version 2, program 100000
	// version 2, procedure 3, empty credentials and verifier, then the question itself: program
	// 100003 version 3 over protocol 17.
	for (uint32_t v : {7u, 0u, 2u, 100000u, 2u, 3u, 0u, 0u, 0u, 0u, 100003u, 3u, 17u, 0u}) w32(call, v);
	Bytes q = in(udp4("198.51.100.9", "203.0.113.1", 700, 111, call));
	ASSERT_FALSE(q.empty());
	EXPECT_EQ(get32(q, 16), ntohl(ip4("10.1.1.5")));
	const int before = sessions();
	Bytes rep;
	// The reply repeats transaction 7 and ends with the port asked for, 2049.
	for (uint32_t v : {7u, 1u, 0u, 0u, 0u, 0u, 2049u}) w32(rep, v);
	Bytes a = out(udp4("10.1.1.5", "198.51.100.9", 111, 700, rep));
	ASSERT_FALSE(a.empty());
	EXPECT_EQ(get32(a, 12), ntohl(ip4("203.0.113.1")));
	EXPECT_EQ(sessions(), before + 1) << "a session for the service port";
	Bytes unknown;
	// Transaction 8 matches no call the proxy saw, so the reply is dropped instead of opening a
	// port.
	for (uint32_t v : {8u, 1u, 0u, 0u, 0u, 0u, 2049u}) w32(unknown, v);
	EXPECT_TRUE(out(udp4("10.1.1.5", "198.51.100.9", 111, 700, unknown)).empty()) << "never asked";
	// The client reaches the service at the public address.
	Bytes nfs = in(udp4("198.51.100.9", "203.0.113.1", 800, 2049, Bytes(12, 1)));
	ASSERT_FALSE(nfs.empty());
	EXPECT_EQ(get32(nfs, 16), ntohl(ip4("10.1.1.5")));
	EXPECT_EQ(get16(nfs, 22), 2049);
}

}  // namespace
