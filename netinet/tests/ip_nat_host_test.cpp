// NAT rules, sessions and tables, and session creation with address
// allocation, over the doubles of ip_nat_host_doubles.cpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "net/if.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_nat_impl.h"
#include "netinet/tests/ip_nat_host_doubles.h"
#include "sys/errno.h"

namespace {

// Runs the NAT code on the host, from context setup and address allocation to host maps, table
// rebuilds and wire records. The Nat fixture gives each of its tests a fresh context; a test
// builds a rule with rule() or map_to(), files it with load(), sends packets from pkt() through
// add(), then checks the session, the counters and the hash tables. Addresses from ip() are in
// network order, while packet ports and a rule's next address and ports are in host order. The
// allocation budget is a global read by the code under test, so a value set by a test stays in
// force until it is put back to -1.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
	return htonl((a << 24) | (b << 16) | (c << 8) | d);
}
// Reads the same in both byte orders, so it needs no htonl. As a mask it means a single host; in
// the hash tests it is the modulus.
constexpr uint32_t ONES = 0xffffffffu;

// Allocations left before the failing one; -1: none fails.
int alloc_budget = -1;
// A budget of 2 lets two allocations through and fails the third and those after it, because the
// count stays at 0 until a test resets it.
bool budget_fails(size_t)
{
	if (alloc_budget < 0) return false;
	if (alloc_budget == 0) return true;
	alloc_budget--;
	return false;
}

struct Nat : ::testing::Test {
	ipf_main_soft* softc = nullptr;
	ipf_nat_soft* softn = nullptr;

	void SetUp() override
	{
		natd.reset();
		alloc_budget = -1;
		ipf_nat_alloc_fails = budget_fails;
		// Zeroed memory, so fields not set below start out as 0 or null.
		softc = static_cast<ipf_main_soft*>(calloc(1, sizeof(ipf_main_soft)));
		rw_init(&softc->nat_table_lock);
		// Set before the context is created; FixedQueuesAreChainedAfterTheTcpQueues expects this
		// 60 on the queue of the last TCP state.
		softc->tcp_last_ack = 60;
		softc->tcp_timeout = 480;
		softn = static_cast<ipf_nat_soft*>(ipf_nat_soft_create(softc));
		ASSERT_NE(softn, nullptr);
		// The lookup doubles reach the context through this pointer, so it has to be set before
		// the first packet.
		softc->nat_soft = softn;
		ASSERT_EQ(ipf_nat_soft_init(softc, softn), 0);
	}
	void TearDown() override
	{
		// Some tests end with a budget of 0, so it is lifted before the context is taken down.
		alloc_budget = -1;
		// Stop first, then destroy; softc goes last because both calls and the lock still use it.
		ipf_nat_soft_fini(softc, softn);
		ipf_nat_soft_destroy(softc, softn);
		rw_destroy(&softc->nat_table_lock);
		free(softc);
		ipf_nat_alloc_fails = nullptr;
	}

	ipf_tuneable* row(const char* name)
	{
		for (ipf_tuneable* t = softn->ipf_nat_tune; t != nullptr; t = t->tu_next)
			if (strcmp(t->tu_name, name) == 0) return t;
		return nullptr;
	}
	// Calls the row's hook directly, so the name must be one of the rows that have a hook: the
	// four table sizes. A row without one has a null tu_func.
	int set(const char* name, uint32_t v)
	{
		ipf_tuneable* t = row(name);
		return t->tu_func(softc, t, v);
	}

	// A rule as the control interface loads it.
	ipf_nat_rule* rule(uint32_t redir, uint32_t flags = 0)
	{
		ipf_nat_rule* np = ipf_nat_rule_alloc(0, true);
		np->in_redir = redir;
		np->in_flags = flags;
		np->in_size = IPF_NAT_RULE_WIRE_SIZE;
		np->in_v[0] = np->in_v[1] = 4;
		// Interface names are offsets into the rule's name area, and -1 stands for no name.
		np->in_ifnames[0] = np->in_ifnames[1] = -1;
		np->in_plabel = -1;
		ipf_mutex_init(&np->in_lock);
		return np;
	}
	void load(ipf_nat_rule* np)
	{
		ipf_nat_rulelist(softn->ipf_nat_list, softn->ipf_nat_list_tail).insert_tail(np);
		// This is the list's own reference, which ipf_nat_clearlist gives back when it drops the
		// rule. That is why a loaded rule starts at 1 and each session or host map comes on top.
		np->in_use++;
		// The two tests are not exclusive: a NAT_BIMAP rule is filed in both the redirect and the
		// map table.
		if (np->in_redir & NAT_REDIRECT) {
			ipf_nat_addrdr(softn, np);
			// The per-kind counters are raised here because destroying a rule lowers them again.
			softn->ipf_nat_stat.ns_rules_rdr++;
		}
		if (np->in_redir & (NAT_MAP | NAT_MAPBLK)) {
			ipf_nat_addmap(softn, np);
			softn->ipf_nat_stat.ns_rules_map++;
		}
		softn->ipf_nat_stat.ns_rules++;
	}
	// map to one address with a port range.
	ipf_nat_rule* map_to(uint32_t to, uint32_t tomask, uint16_t pmin = 0, uint16_t pmax = 0, uint32_t flags = 0)
	{
		ipf_nat_rule* np = rule(NAT_MAP, flags | IPN_TCPUDP);
		np->in_nsrcip = to;
		np->in_nsrcmsk = tomask;
		np->in_snip = tomask == ONES ? ntohl(to) : ntohl(to) + 1;
		np->in_spmin = pmin;
		np->in_spmax = pmax;
		np->in_spnext = pmin;
		load(np);
		return np;
	}

	ipf_pktinfo pkt(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, int proto = 6, int out = 1)
	{
		ipf_pktinfo fin{};
		fin.pi_main_soft = softc;
		fin.pi_v = 4;
		fin.pi_p = static_cast<uint8_t>(proto);
		fin.pi_out = out;
		fin.pi_src.i6[0] = src;
		fin.pi_dst.i6[0] = dst;
		// Ports go in as host order numbers, unlike the addresses above.
		fin.pi_data[0] = sport;
		fin.pi_data[1] = dport;
		if (proto == 6 || proto == 17) fin.pi_flx |= PI_TCPUDP;
		return fin;
	}
	// The packet is taken by value, so whatever the NAT code writes to it stays out of the
	// caller's copy. No slot is passed, so the new session holds no reference for a back pointer.
	// The flags follow from the protocol: 6 is TCP, 17 UDP, 1 an ICMP query, and others get none.
	ipf_nat_session* add(ipf_nat_rule* np, ipf_pktinfo fin, int dir = NAT_OUTBOUND)
	{
		uint32_t flags = fin.pi_p == 6 ? IPN_TCP : fin.pi_p == 17 ? IPN_UDP : fin.pi_p == 1 ? IPN_ICMPQUERY : 0;
		return ipf_nat_add(&fin, np, nullptr, flags, dir);
	}

	// Index 1 holds the counters of outbound packets as well as the bucket lengths of table 1.
	ipf_nat_side_stats& out4() { return softn->ipf_nat_stat.ns_side[1]; }
	uint32_t active() { return softn->ipf_nat_stat.ns_active; }
	// Counts along the instance list, not the hash tables, so it can serve as the reference for
	// both. A session deleted while still referenced is no longer in this list, though ns_active
	// still includes it.
	size_t count_sessions()
	{
		size_t n = 0;
		for (ipf_nat_session* nat : ipf_nat_instlist(softn->ipf_nat_instances)) (void)nat, n++;
		return n;
	}
	// Every session sits in bucket (hash value mod size) of each table and
	// the bucket lengths and in-use counters agree with the chains.
	void expect_tables_consistent()
	{
		uint32_t sz = softn->ipf_nat_table_sz;
		for (int i = 0; i < 2; i++) {
			uint32_t inuse = 0, total = 0;
			for (uint32_t b = 0; b < sz; b++) {
				uint32_t n = 0;
				if (i == 0)
					for (ipf_nat_session* nat : ipf_nat_bucket<0>(softn->ipf_nat_table[0][b])) {
						// Sessions store the unreduced hash value; the bucket comes from the
						// current table size, so a rebuild need not change the stored value.
						EXPECT_EQ(nat->nat_hv[0] % sz, b);
						n++;
					}
				else
					for (ipf_nat_session* nat : ipf_nat_bucket<1>(softn->ipf_nat_table[1][b])) {
						EXPECT_EQ(nat->nat_hv[1] % sz, b);
						n++;
					}
				EXPECT_EQ(softn->ipf_nat_stat.ns_side[i].ns_bucketlen[b], n) << "table " << i << " bucket " << b;
				// ns_inuse counts buckets with at least one session, not sessions.
				inuse += n != 0;
				total += n;
			}
			EXPECT_EQ(softn->ipf_nat_stat.ns_side[i].ns_inuse, inuse);
			// Equal totals mean that no session is missing from a table or left behind in one
			// after its removal.
			EXPECT_EQ(total, count_sessions());
		}
	}
	// Looks in the one bucket the session's hash value points to, so a session filed in the wrong
	// bucket counts as missing.
	bool in_bucket0(ipf_nat_session* s)
	{
		for (ipf_nat_session* nat : ipf_nat_bucket<0>(softn->ipf_nat_table[0][s->nat_hv[0] % softn->ipf_nat_table_sz]))
			if (nat == s) return true;
		return false;
	}
	bool in_bucket1(ipf_nat_session* s)
	{
		for (ipf_nat_session* nat : ipf_nat_bucket<1>(softn->ipf_nat_table[1][s->nat_hv[1] % softn->ipf_nat_table_sz]))
			if (nat == s) return true;
		return false;
	}
};

// ---------------------------------------------------------------------------
// Context and tuneables

TEST_F(Nat, TuneablesHaveTheirRangesDefaultsAndHooks)
{
	struct {
		const char* name;
		uint32_t min, max;
		int flags;
		uint32_t value;
		bool hook;
	} rows[] = {
	    {"nat_lock", 0, 1, IPFT_RDONLY, 0, false},
	    {"nat_table_size", 1, 0x7fffffff, 0, 2047, true},
	    {"nat_table_max", 1, 0x7fffffff, 0, 30000, false},
	    {"nat_rules_size", 1, 0x7fffffff, 0, 127, true},
	    {"rdr_rules_size", 1, 0x7fffffff, 0, 127, true},
	    {"hostmap_size", 1, 0x7fffffff, 0, 2047, true},
	    {"nat_maxbucket", 1, 0x7fffffff, 0, 22, false},
	    {"nat_logging", 0, 1, 0, 1, false},
	    {"nat_doflush", 0, 1, 0, 0, false},
	    {"nat_table_wm_low", 1, 99, 0, 90, false},
	    {"nat_table_wm_high", 2, 100, 0, 99, false},
	};
	// The expected rows are compared in chain order, so a tuneable added or moved in the table
	// must be added or moved in the list above too.
	ipf_tuneable* t = softn->ipf_nat_tune;
	for (auto& r : rows) {
		ASSERT_NE(t, nullptr) << r.name;
		EXPECT_STREQ(t->tu_name, r.name);
		EXPECT_EQ(t->tu_min, r.min) << r.name;
		EXPECT_EQ(t->tu_max, r.max) << r.name;
		EXPECT_EQ(t->tu_flags, r.flags) << r.name;
		EXPECT_EQ(t->tu_size, 4) << r.name;
		// The value is read through the address that ipf_tune_array_copy worked out from the
		// template's offset. The 22 for nat_maxbucket is twice 11, the bit length of the default
		// table size 2047.
		EXPECT_EQ(*static_cast<uint32_t*>(t->tu_target.addr), r.value) << r.name;
		EXPECT_EQ(t->tu_func != nullptr, r.hook) << r.name;
		t = t->tu_next;
	}
	// The chain must end here, so an extra tuneable makes the test fail as well.
	EXPECT_EQ(t, nullptr);
	// This one link comes from the create call in SetUp.
	EXPECT_EQ(natd.tune_links, 1);
	EXPECT_EQ(softn->ipf_nat_defage, 1200u);
	EXPECT_EQ(softn->ipf_nat_defipage, 120u);
	EXPECT_EQ(softn->ipf_nat_deficmpage, 6u);
	EXPECT_EQ(softn->ipf_nat_inited, 1);
}

TEST_F(Nat, InitReportsTheStepWhoseAllocationFailed)
{
	// SetUp has already started the context, so it is stopped before the starts below.
	ipf_nat_soft_fini(softc, softn);
	for (int step = 1; step <= 7; step++) {
		// For step 3 the budget is 2: two allocations succeed, the third fails and init returns
		// -3.
		alloc_budget = step - 1;
		EXPECT_EQ(ipf_nat_soft_init(softc, softn), -step);
		alloc_budget = -1;
		// Stopping must also cope with a start that got only part of the way, and leave the
		// context ready for the next try.
		ipf_nat_soft_fini(softc, softn);
	}
	// TearDown stops the context once more, so the test leaves it started.
	EXPECT_EQ(ipf_nat_soft_init(softc, softn), 0);
}

TEST_F(Nat, SizesSetWhileStoppedTakeEffectAtTheNextStart)
{
	ipf_nat_soft_fini(softc, softn);
	EXPECT_EQ(set("nat_table_size", 31), 0);
	EXPECT_EQ(set("nat_rules_size", 5), 0);
	EXPECT_EQ(set("rdr_rules_size", 6), 0);
	EXPECT_EQ(set("hostmap_size", 7), 0);
	// While stopped, the hooks just store the new sizes; no table is built until the next init.
	EXPECT_EQ(softn->ipf_nat_table[0], nullptr);
	ASSERT_EQ(ipf_nat_soft_init(softc, softn), 0);
	EXPECT_EQ(softn->ipf_nat_table_sz, 31u);
	EXPECT_EQ(softn->ipf_nat_maprules_sz, 5u);
	EXPECT_EQ(softn->ipf_nat_rdrrules_sz, 6u);
	EXPECT_EQ(softn->ipf_nat_hostmap_sz, 7u);
	// A session filed in the small tables shows that the bucket is taken modulo 31, not modulo the
	// default size.
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1999, IPN_SEQUENTIAL);
	ASSERT_NE(add(np, pkt(ip(10, 0, 0, 1), 4000, ip(198, 51, 100, 7), 80)), nullptr);
	expect_tables_consistent();
}

TEST_F(Nat, CreateFailsCleanlyWhenTheTuneablesCannotBeCopied)
{
	natd.tune_copy_fails = true;
	EXPECT_EQ(ipf_nat_soft_create(softc), nullptr);
	// Now the very first allocation fails, and create must again return null.
	alloc_budget = 0;
	EXPECT_EQ(ipf_nat_soft_create(softc), nullptr);
}

TEST_F(Nat, FixedQueuesAreChainedAfterTheTcpQueues)
{
	ipf_timeoutqueue* expect[] = {&softn->ipf_nat_udptq,  &softn->ipf_nat_udpacktq, &softn->ipf_nat_icmptq,
	                              &softn->ipf_nat_icmpacktq, &softn->ipf_nat_iptq, &softn->ipf_nat_pending};
	u_int ttl[] = {1200, 1200, 6, 1200, 120, 1};
	ipf_timeoutqueue* q = softn->ipf_nat_tcptq[0].tq_next;
	// Follows the links between the TCP queues; after the last step q stands on the first of the
	// fixed queues.
	for (int i = 0; i < IPF_TCP_NSTATES - 1; i++, q = q->tq_next) EXPECT_EQ(q, &softn->ipf_nat_tcptq[i + 1]);
	// The order of the six fixed queues is part of the check, and the chain must end right after
	// ipf_nat_pending.
	for (int i = 0; i < 6; i++, q = q->tq_next) {
		EXPECT_EQ(q, expect[i]);
		EXPECT_EQ(q->tq_ttl, ttl[i]);
	}
	EXPECT_EQ(q, nullptr);
	EXPECT_EQ(softn->ipf_nat_tcptq[IPF_TCP_NSTATES - 1].tq_ttl, 60u);
	for (auto& tq : softn->ipf_nat_tcptq) EXPECT_GE(tq.tq_ttl, 6u);
}

// ---------------------------------------------------------------------------
// Map allocation

TEST_F(Nat, PortRangeOfTwoAdmitsTwoFlowsThenWraps)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1001, IPN_SEQUENTIAL);
	uint32_t dst = ip(198, 51, 100, 7);
	ipf_nat_session* a = add(np, pkt(ip(10, 0, 0, 1), 4000, dst, 80));
	ipf_nat_session* b = add(np, pkt(ip(10, 0, 0, 2), 4000, dst, 80));
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(ntohs(a->nat_nsport), 1000);
	EXPECT_EQ(ntohs(b->nat_nsport), 1001);
	EXPECT_EQ(a->nat_nsrcip, ip(192, 0, 2, 1));
	EXPECT_EQ(ntohs(a->nat_osport), 4000);
	EXPECT_EQ(ntohs(a->nat_ndport), 80);

	// Both ports are taken for this destination, so the search comes back to its start and gives
	// up.
	EXPECT_EQ(add(np, pkt(ip(10, 0, 0, 3), 4000, dst, 80)), nullptr);
	EXPECT_EQ(out4().ns_wrap, 1u);
	EXPECT_EQ(out4().ns_badnatnew, 1u);
	// The refused packet leaves the session count and the rule's hits at 2.
	EXPECT_EQ(active(), 2u);
	EXPECT_EQ(np->in_hits, 2u);
	// Another destination port is another flow: the ports are free for it.
	EXPECT_NE(add(np, pkt(ip(10, 0, 0, 3), 4000, dst, 443)), nullptr);
	expect_tables_consistent();
}

TEST_F(Nat, RandomPortsFromATwoPortRangeStillStopAtTheWrap)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1001);
	// 7 is larger than the two-port range, so the code has to reduce what it draws. After these
	// eight values the double answers 0.
	natd.randoms = {7, 7, 0, 1, 0, 1, 0, 1};
	uint32_t dst = ip(198, 51, 100, 7);
	ipf_nat_session* a = add(np, pkt(ip(10, 0, 0, 1), 4000, dst, 80));
	ipf_nat_session* b = add(np, pkt(ip(10, 0, 0, 2), 4000, dst, 80));
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// Which client gets which port is left open; what counts is that the two differ.
	EXPECT_NE(a->nat_nsport, b->nat_nsport);
	EXPECT_EQ(add(np, pkt(ip(10, 0, 0, 3), 4000, dst, 80)), nullptr);
	EXPECT_EQ(out4().ns_wrap, 1u);
}

TEST_F(Nat, SequentialPortsAdvanceTheAddressWhenTheyWrap)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 0), htonl(0xfffffffc), 1000, 1001, IPN_SEQUENTIAL);
	uint32_t dst = ip(198, 51, 100, 7);
	std::vector<std::pair<uint32_t, int>> got;
	for (unsigned c = 1; c <= 4; c++) {
		ipf_nat_session* s = add(np, pkt(ip(10, 0, 0, c), 4000, dst, 80));
		ASSERT_NE(s, nullptr);
		got.push_back({s->nat_nsrcip, ntohs(s->nat_nsport)});
	}
	// Clients 1 and 2 use up ports 1000 and 1001 on one address; client 3 wraps to 1000 and must
	// move to another address, which client 4 shares on 1001.
	EXPECT_EQ(got[0].second, 1000);
	EXPECT_EQ(got[1].second, 1001);
	EXPECT_EQ(got[2].second, 1000);
	EXPECT_EQ(got[3].second, 1001);
	EXPECT_EQ(got[0].first, got[1].first);
	EXPECT_NE(got[1].first, got[2].first);
	EXPECT_EQ(got[2].first, got[3].first);
	// The exact addresses are left open, but they must stay inside the /30.
	for (auto& g : got) EXPECT_EQ(g.first & htonl(0xfffffffc), ip(192, 0, 2, 0));
}

TEST_F(Nat, MapBlockGivesEachClientItsAddressAndPortBlock)
{
	ipf_nat_rule* np = rule(NAT_MAPBLK, IPN_TCPUDP);
	np->in_osrcip = ip(10, 0, 0, 0);
	np->in_osrcmsk = htonl(0xffffff00);
	np->in_nsrcip = ip(192, 0, 2, 0);
	np->in_nsrcmsk = htonl(0xffffff00);
	// 256 ports per client and four clients per address.
	np->in_ppip = 256;
	np->in_ippip = 4;
	load(np);
	struct {
		unsigned host;
		uint16_t sport;
		uint32_t addr;
		unsigned port;
	} cases[] = {
	    {0, 5000, ip(192, 0, 2, 0), 1024 + 136},
	    {5, 5000, ip(192, 0, 2, 1), 1024 + 256 + 136},
	    {5, 5001, ip(192, 0, 2, 1), 1024 + 256 + 137},
	    {7, 5000, ip(192, 0, 2, 1), 1024 + 768 + 136},
	    {8, 5000, ip(192, 0, 2, 2), 1024 + 136},
	};
	for (auto& c : cases) {
		ipf_nat_session* s = add(np, pkt(ip(10, 0, 0, c.host), c.sport, ip(203, 0, 113, 1), 80));
		ASSERT_NE(s, nullptr) << c.host;
		EXPECT_EQ(s->nat_nsrcip, c.addr) << c.host;
		EXPECT_EQ(ntohs(s->nat_nsport), c.port) << c.host;
	}
	// Client 5's block is 256 ports from 1280: the same source port again
	// from another connection of the client moves on within its block.
	ipf_nat_session* again = add(np, pkt(ip(10, 0, 0, 5), 5000, ip(203, 0, 113, 2), 80));
	ASSERT_NE(again, nullptr);
	// The exact port is left open, but it must stay in 1280 to 1535, or client 5 would use a port
	// of its neighbour's block.
	EXPECT_GE(ntohs(again->nat_nsport), 1280);
	EXPECT_LT(ntohs(again->nat_nsport), 1536);
}

TEST_F(Nat, MapBlockWithoutAddressesPerAddressIsExhaustedNotADivision)
{
	ipf_nat_rule* np = rule(NAT_MAPBLK, IPN_TCPUDP);
	np->in_osrcmsk = htonl(0xffffff00);
	np->in_nsrcip = ip(192, 0, 2, 0);
	np->in_nsrcmsk = htonl(0xffffff00);
	// in_ippip is left at 0. The client's offset is divided by it, so the allocation must end as
	// exhausted before it gets that far.
	np->in_ppip = 256;
	load(np);
	EXPECT_EQ(add(np, pkt(ip(10, 0, 0, 5), 5000, ip(203, 0, 113, 1), 80)), nullptr);
	EXPECT_EQ(out4().ns_exhausted, 1u);
}

TEST_F(Nat, MapToAnyKeepsTheSourceAndIsExhaustedOnConflict)
{
	// Address and mask of 0 mean that the client keeps its own source; with no port range it keeps
	// its port too.
	ipf_nat_rule* keep = map_to(0, 0);
	uint32_t dst = ip(203, 0, 113, 1);
	ipf_nat_session* s = add(keep, pkt(ip(10, 0, 0, 9), 5000, dst, 80));
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->nat_nsrcip, ip(10, 0, 0, 9));
	EXPECT_EQ(s->nat_nsport, s->nat_osport);

	// Another client translated onto 10.0.0.8:5000 takes that flow's
	// return path; 10.0.0.8 itself can then not keep its address.
	ipf_nat_rule* onto = map_to(ip(10, 0, 0, 8), ONES);
	ASSERT_NE(add(onto, pkt(ip(10, 0, 0, 1), 5000, dst, 80)), nullptr);
	EXPECT_EQ(add(keep, pkt(ip(10, 0, 0, 8), 5000, dst, 80)), nullptr);
	// A rule that keeps the source has no other address to try, so the first conflict ends the
	// search.
	EXPECT_EQ(out4().ns_exhausted, 1u);
}

TEST_F(Nat, MapToTheInterfaceAddressNeedsOne)
{
	// Address 0 with a full mask asks for the interface's address, in contrast to 0 with mask 0,
	// which keeps the source.
	ipf_nat_rule* np = map_to(0, ONES);
	// natd.ifaddr is 0 after the reset, so ipf_ifpaddr returns -1 and no session is made.
	EXPECT_EQ(add(np, pkt(ip(10, 0, 0, 1), 5000, ip(203, 0, 113, 1), 80)), nullptr);
	EXPECT_EQ(out4().ns_new_ifpaddr, 1u);
	natd.ifaddr = ip(192, 0, 2, 77);
	ipf_nat_session* s = add(np, pkt(ip(10, 0, 0, 1), 5000, ip(203, 0, 113, 1), 80));
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->nat_nsrcip, ip(192, 0, 2, 77));
}

TEST_F(Nat, BimapMapsTheBlockOneToOne)
{
	ipf_nat_rule* np = rule(NAT_BIMAP, IPN_TCPUDP);
	np->in_osrcip = ip(10, 1, 0, 0);
	np->in_osrcmsk = htonl(0xffff0000);
	np->in_nsrcip = ip(172, 16, 0, 0);
	np->in_nsrcmsk = htonl(0xffff0000);
	// A NAT_BIMAP rule is also filed as a redirect, and that side is matched on the translated
	// block as the original destination.
	np->in_odstip = np->in_nsrcip;
	np->in_odstmsk = np->in_nsrcmsk;
	load(np);
	ipf_nat_session* s = add(np, pkt(ip(10, 1, 2, 3), 5000, ip(203, 0, 113, 1), 80));
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->nat_nsrcip, ip(172, 16, 2, 3));
	EXPECT_EQ(s->nat_nsport, s->nat_osport);
	EXPECT_EQ(s->nat_dir, NAT_OUTBOUND);
}

TEST_F(Nat, AnExistingSessionIsReturnedAndCounted)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1999, IPN_SEQUENTIAL);
	ipf_pktinfo fin = pkt(ip(10, 0, 0, 1), 4000, ip(198, 51, 100, 7), 80);
	ipf_nat_session* a = add(np, fin);
	ASSERT_NE(a, nullptr);
	ipf_nat_session* held = nullptr;
	// The same packet again finds the first session instead of making a second one; the slot is
	// filled and the rule's hits rise, but the session count stays at 1.
	EXPECT_EQ(ipf_nat_add(&fin, np, &held, IPN_TCP, NAT_OUTBOUND), a);
	EXPECT_EQ(held, a);
	EXPECT_EQ(active(), 1u);
	EXPECT_EQ(np->in_hits, 2u);
}

TEST_F(Nat, TheTableLimitAndTheWatermark)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1999, IPN_SEQUENTIAL);
	softn->ipf_nat_table_max = 100;
	// The count is faked so that the limits are reached with two real sessions: the first add sees
	// 98 of 100, below the high watermark of 99 percent.
	softn->ipf_nat_stat.ns_active = 98;
	EXPECT_NE(add(np, pkt(ip(10, 0, 0, 1), 4000, ip(198, 51, 100, 7), 80)), nullptr);
	EXPECT_EQ(softn->ipf_nat_doflush, 0);
	EXPECT_NE(add(np, pkt(ip(10, 0, 0, 2), 4000, ip(198, 51, 100, 7), 80)), nullptr);
	EXPECT_EQ(softn->ipf_nat_doflush, 1);  // 99% full when it was made
	// A non-null value that is never dereferenced, to see that a refused add sets the slot to
	// null.
	ipf_nat_session* held = reinterpret_cast<ipf_nat_session*>(8);
	ipf_pktinfo fin = pkt(ip(10, 0, 0, 3), 4000, ip(198, 51, 100, 7), 80);
	// Two sessions on top of 98 make 100, which is the maximum, so the third is refused.
	EXPECT_EQ(ipf_nat_add(&fin, np, &held, IPN_TCP, NAT_OUTBOUND), nullptr);
	EXPECT_EQ(held, nullptr);
	EXPECT_EQ(out4().ns_table_max, 1u);
	// Takes the faked part off again, so the count matches the two real sessions when TearDown
	// removes them.
	softn->ipf_nat_stat.ns_active -= 98;
}

TEST_F(Nat, AllocationFailureLowersTheTableMaximumOnce)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1999, IPN_SEQUENTIAL);
	// With 150 sessions on the books, a failed session allocation brings the maximum down from
	// 30000 to 50.
	softn->ipf_nat_stat.ns_active = 150;
	alloc_budget = 0;
	::testing::internal::CaptureStdout();
	EXPECT_EQ(add(np, pkt(ip(10, 0, 0, 1), 4000, ip(198, 51, 100, 7), 80)), nullptr);
	std::string text = ::testing::internal::GetCapturedStdout();
	// The whole output is compared, so printing the message twice would fail as well.
	EXPECT_EQ(text, "table_max reduced to 50\n");
	EXPECT_EQ(softn->ipf_nat_table_max, 50u);
	EXPECT_EQ(out4().ns_memfail, 1u);
	// No session was made, so the true count is 0.
	softn->ipf_nat_stat.ns_active = 0;
}

TEST_F(Nat, FailuresLeaveNoHostMapBehind)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1001, IPN_SEQUENTIAL);
	uint32_t dst = ip(198, 51, 100, 7);
	ASSERT_NE(add(np, pkt(ip(10, 0, 0, 1), 4000, dst, 80)), nullptr);
	ASSERT_NE(add(np, pkt(ip(10, 0, 0, 2), 4000, dst, 80)), nullptr);
	// Taken after two sessions and their host maps, so any reference the failed third add keeps on
	// the rule shows up below.
	int use = np->in_use;
	ASSERT_EQ(add(np, pkt(ip(10, 0, 0, 3), 4000, dst, 80)), nullptr);
	EXPECT_EQ(np->in_use, use);
	size_t n = 0;
	for (ipf_hostmap_entry* hm : ipf_hostmap_list(softn->ipf_hm_maplist)) (void)hm, n++;
	// One host map for each of the two clients with a session; the third client's must be gone.
	EXPECT_EQ(n, 2u);
}

// ---------------------------------------------------------------------------
// Rewrite and divert

TEST_F(Nat, RewriteTranslatesBothEnds)
{
	ipf_nat_rule* np = rule(NAT_REWRITE, IPN_TCPUDP);
	np->in_nsrcip = ip(198, 51, 100, 1);
	np->in_nsrcmsk = ONES;
	np->in_snip = ntohl(np->in_nsrcip);
	np->in_ndstip = ip(203, 0, 113, 9);
	np->in_ndstmsk = ONES;
	np->in_dnip = ntohl(np->in_ndstip);
	// The source port walks from 2000, while the destination range of 8080 to 8080 has a single
	// port and cannot move.
	np->in_spmin = np->in_spnext = 2000;
	np->in_spmax = 2999;
	np->in_dpmin = np->in_dpnext = 8080;
	np->in_dpmax = 8080;
	load(np);
	ipf_nat_session* s = add(np, pkt(ip(10, 0, 0, 1), 4000, ip(192, 0, 2, 50), 80));
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->nat_osrcip, ip(10, 0, 0, 1));
	EXPECT_EQ(s->nat_odstip, ip(192, 0, 2, 50));
	EXPECT_EQ(s->nat_nsrcip, ip(198, 51, 100, 1));
	EXPECT_EQ(s->nat_ndstip, ip(203, 0, 113, 9));
	EXPECT_EQ(ntohs(s->nat_nsport), 2000);
	EXPECT_EQ(ntohs(s->nat_ndport), 8080);
	// The original destination port stays 80 beside the translated 8080, as replies have to be put
	// back to it.
	EXPECT_EQ(ntohs(s->nat_odport), 80);
	// The same translated flow again conflicts; the walk moves the ports on.
	ipf_nat_session* t = add(np, pkt(ip(10, 0, 0, 2), 4000, ip(192, 0, 2, 50), 80));
	ASSERT_NE(t, nullptr);
	// Addresses and destination port are fixed by the rule, so the source port is what has to
	// change.
	EXPECT_NE(t->nat_nsport, s->nat_nsport);
}

TEST_F(Nat, RewriteOverARangeAllocatesAndStaysInTheRange)
{
	ipf_nat_rule* np = rule(NAT_REWRITE, IPN_TCPUDP | IPN_SIPRANGE);
	np->in_nsrc.na_atype = FRI_RANGE;
	np->in_nsrcip = ip(198, 51, 100, 10);
	np->in_nsrcmsk = ip(198, 51, 100, 12);  // the range's end
	np->in_snip = ntohl(np->in_nsrcip);
	load(np);  // destination 0/0: kept
	// Three clients on the same source port: each conflict moves the walk
	// on to the next address of the range, and there are three of them.
	std::set<uint32_t> seen;
	// The rule has no port range, so source port 4000 is kept and the address alone tells the
	// flows apart.
	for (unsigned c = 1; c <= 3; c++) {
		ipf_nat_session* s = add(np, pkt(ip(10, 0, 0, c), 4000, ip(192, 0, 2, 50), 80));
		ASSERT_NE(s, nullptr) << c;
		EXPECT_GE(ntohl(s->nat_nsrcip), ntohl(ip(198, 51, 100, 10)));
		EXPECT_LE(ntohl(s->nat_nsrcip), ntohl(ip(198, 51, 100, 12)));
		EXPECT_EQ(s->nat_ndstip, ip(192, 0, 2, 50));
		EXPECT_EQ(ntohs(s->nat_nsport), 4000);
		seen.insert(s->nat_nsrcip);
	}
	EXPECT_EQ(seen.size(), 3u);
	// The three addresses .10 to .12 are all taken with port 4000 towards this destination, so a
	// fourth client gets nothing.
	EXPECT_EQ(add(np, pkt(ip(10, 0, 0, 4), 4000, ip(192, 0, 2, 50), 80)), nullptr);
	// After the walk has gone all the way round, the stored next address must still lie within .10
	// to .12, or the next packet would start outside the range.
	EXPECT_GE(np->in_snip, ntohl(ip(198, 51, 100, 10)));
	EXPECT_LE(np->in_snip, ntohl(ip(198, 51, 100, 12)));
}

TEST_F(Nat, FixedDestinationPortHoldsTheRewriteDestinationPort)
{
	// The same rule is run twice, without and with IPN_FIXEDDPORT; the pass number goes into the
	// client address, so the flows of the second pass are new ones.
	for (bool fixed : {false, true}) {
		ipf_nat_rule* np = rule(NAT_REWRITE, IPN_TCPUDP | (fixed ? IPN_FIXEDDPORT : 0));
		np->in_nsrcip = ip(198, 51, 100, 1);
		np->in_nsrcmsk = ONES;
		np->in_snip = ntohl(np->in_nsrcip);
		np->in_spmin = np->in_spnext = 2000;
		np->in_spmax = 2999;
		np->in_ndstip = ip(203, 0, 113, 9);
		np->in_ndstmsk = ONES;
		np->in_dnip = ntohl(np->in_ndstip);
		np->in_dpmin = np->in_dpnext = 8000;
		np->in_dpmax = 8009;
		load(np);
		for (unsigned c = 1; c <= 4; c++) {
			ipf_nat_session* s = add(np, pkt(ip(10, 0, fixed, c), 4000, ip(192, 0, 2, 50), 80));
			ASSERT_NE(s, nullptr);
			if (fixed) {
				EXPECT_EQ(ntohs(s->nat_ndport), 8000);
			}
		}
		if (fixed) {
			// With the flag set the rule's next destination port never moves. Without it, four
			// flows are enough to move it off 8000.
			EXPECT_EQ(np->in_dpnext, 8000);
		} else {
			EXPECT_NE(np->in_dpnext, 8000);
		}
	}
}

TEST_F(Nat, DivertEncapsulatesBetweenTheRuleAddressesAndRefusesADuplicate)
{
	// The sessions get fixed outer addresses and ports from the rule, which are read from the
	// next-address and next-port fields, so these are set directly.
	ipf_nat_rule* np = rule(NAT_DIVERTUDP | NAT_MAP, IPN_TCPUDP);
	np->in_snip = ntohl(ip(192, 0, 2, 1));
	np->in_dnip = ntohl(ip(192, 0, 2, 2));
	np->in_spnext = 5000;
	np->in_dpnext = 5001;
	load(np);
	ipf_nat_session* s = add(np, pkt(ip(10, 0, 0, 1), 4000, ip(203, 0, 113, 1), 80));
	ASSERT_NE(s, nullptr);
	// The direction passed in was NAT_OUTBOUND; the divert flag of the rule turns it into
	// NAT_DIVERTOUT.
	EXPECT_EQ(s->nat_dir, NAT_DIVERTOUT);
	EXPECT_EQ(s->nat_nsrcip, ip(192, 0, 2, 1));
	EXPECT_EQ(s->nat_ndstip, ip(192, 0, 2, 2));
	EXPECT_EQ(ntohs(s->nat_nsport), 5000);
	EXPECT_EQ(ntohs(s->nat_ndport), 5001);
	// The two sides differ in protocol: the client's packet is TCP (6), the encapsulating one UDP
	// (17).
	EXPECT_EQ(s->nat_pr[1], 6);
	EXPECT_EQ(s->nat_pr[0], 17);
	// Another client would get the same outer addresses and ports, and replies could not be told
	// apart, so it is refused.
	EXPECT_EQ(add(np, pkt(ip(10, 0, 0, 2), 4000, ip(203, 0, 113, 1), 80)), nullptr);
	EXPECT_EQ(out4().ns_divert_exist, 1u);
}

// ---------------------------------------------------------------------------
// Next address

TEST_F(Nat, NextAddressByKind)
{
	// Set up front because the FRI_NORMAL row with address 0 and a full mask has to return the
	// interface's address.
	natd.ifaddr = ip(192, 0, 2, 99);
	ipf_pktinfo fin = pkt(ip(10, 0, 0, 1), 1, ip(10, 0, 0, 2), 2);
	struct {
		int kind;
		uint32_t addr, mask, next;
		int rv;
		uint32_t want;
	} cases[] = {
	    {FRI_NORMAL, 0, 0, 0, 0, ip(10, 0, 0, 1)},
	    {FRI_NORMAL, 0, ONES, 0, 0, ip(192, 0, 2, 99)},
	    {FRI_NORMAL, ip(198, 51, 100, 0), htonl(0xffffff00), ntohl(ip(198, 51, 100, 5)), 0, ip(198, 51, 100, 5)},
	    {FRI_RANGE, ip(198, 51, 100, 1), ip(198, 51, 100, 9), ntohl(ip(198, 51, 100, 3)), 0, ip(198, 51, 100, 3)},
	    {FRI_DYNAMIC, ip(192, 0, 2, 99), ONES, 0, 0, ip(192, 0, 2, 99)},
	    {FRI_NETMASKED, ip(192, 0, 2, 0), htonl(0xffffff00), ntohl(ip(192, 0, 2, 4)), 0, ip(192, 0, 2, 4)},
	    {FRI_SPLIT, ip(198, 51, 100, 1), ONES, 0, -1, 0},
	    {FRI_NETWORK, ip(198, 51, 100, 1), ONES, 0, -1, 0},
	};
	for (auto& c : cases) {
		ipf_nat_addr na{};
		na.na_atype = c.kind;
		na.na_addr.i6[0] = c.addr;
		na.na_mask.i6[0] = c.mask;
		// The next address is given in host order while the result comes out in network order,
		// hence the ntohl in the cases. For FRI_RANGE the mask field holds the range's end.
		na.na_nextaddr.i6[0] = c.next;
		uint32_t old = fin.pi_src.i6[0], dst = 0;
		EXPECT_EQ(ipf_nat_nextaddr(&fin, &na, &old, &dst), c.rv) << c.kind;
		// On failure dst is not compared, as a result is expected only when the call returns 0.
		if (c.rv == 0) {
			EXPECT_EQ(dst, c.want) << c.kind;
		}
	}
	ipf_nat_addr lookup{};
	lookup.na_atype = FRI_LOOKUP;
	lookup.na_addr.i6[0] = 1;  // a pool, not a destination list
	uint32_t old = 0, dst = 0;
	EXPECT_EQ(ipf_nat_nextaddr(&fin, &lookup, &old, &dst), -1);
	EXPECT_EQ(out4().ns_badnextaddr, 1u);
	// The same request for the interface's address now finds none, and is counted apart from the
	// unsupported kinds.
	natd.ifaddr = 0;
	ipf_nat_addr ifa{};
	ifa.na_mask.i6[0] = ONES;
	EXPECT_EQ(ipf_nat_nextaddr(&fin, &ifa, &old, &dst), -1);
	EXPECT_EQ(out4().ns_ifpaddrfail, 1u);
}

TEST(NatChecksum, DeltaFoldsAndBorrows)
{
	EXPECT_EQ(ipf_nat_cksum_delta(0x1234, 0x1234), 0u);
	EXPECT_EQ(ipf_nat_cksum_delta(1, 3), 2u);
	// Going from 5 to 3 is -2, which is 0xfffd in ones' complement. The expected 0x1fffc is not
	// folded yet; folding gives 0xfffc + 1 = 0xfffd.
	EXPECT_EQ(ipf_nat_cksum_delta(5, 3), 0xfffdu + 0xffffu);
	// Both arguments are folded once first: 0x0001ffff becomes 1 + 0xffff = 0x10000, and
	// 0x00020000 becomes 2.
	EXPECT_EQ(ipf_nat_cksum_delta(0x0001ffff, 0x00020000), ipf_nat_cksum_delta(0x10000, 0x2));
	// The sum is reduced by the third argument, so 0xffffffff modulo itself is 0 while 0xfffffffe
	// stays as it is.
	EXPECT_EQ(ipf_nat_hashfn(0, 0xffffffffu, 0xffffffffu), 0u);
	EXPECT_EQ(ipf_nat_hashfn(0, 0xfffffffeu, 0xffffffffu), 0xfffffffeu);
	EXPECT_EQ(ipf_nat_hashfn(0x1000, 5, 0xffffffffu), 0x1006u);
	EXPECT_EQ(ipf_nat_hashfn(0x1000, 5, 7), 0x1006u % 7);
}

// ---------------------------------------------------------------------------
// Insertion, removal, references

TEST_F(Nat, AFullBucketRefusesTheSessionOnEitherSide)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1999, IPN_SEQUENTIAL);
	// With a single bucket, any two sessions share a chain in both tables.
	ASSERT_EQ(set("nat_table_size", 1), 0);
	// Set after the resize, because a rebuild computes nat_maxbucket anew from the table size.
	softn->ipf_nat_maxbucket = 1;
	ASSERT_NE(add(np, pkt(ip(10, 0, 0, 1), 4000, ip(198, 51, 100, 7), 80)), nullptr);
	EXPECT_EQ(add(np, pkt(ip(10, 0, 0, 2), 4000, ip(198, 51, 100, 7), 80)), nullptr);
	EXPECT_EQ(out4().ns_unfinalised, 1u);
	EXPECT_EQ(softn->ipf_nat_stat.ns_side[0].ns_bucket_max, 1u);
	EXPECT_EQ(active(), 1u);
	// The synchronisation entry made for the refused session must be dropped again.
	EXPECT_EQ(natd.sync_del, 1);

	// Table 1 alone full: a session that lands in an empty table-0 bucket.
	ASSERT_EQ(set("nat_table_size", 2), 0);
	// The resize has replaced the limit once more, so it is set back to 1.
	softn->ipf_nat_maxbucket = 1;
	auto* s = static_cast<ipf_nat_session*>(ipf_nat_zalloc(sizeof(ipf_nat_session)));
	ipf_nat_session* first = ipf_nat_instlist(softn->ipf_nat_instances).first();
	s->nat_dir = NAT_OUTBOUND;
	s->nat_v[0] = 4;
	// The translated side is copied from the first session, so both land in the same table 1
	// bucket. The original source is then varied until the table 0 hash has the other parity,
	// which with two buckets means the empty one.
	for (uint32_t x = 1;; x++) {
		s->nat_osrcip = x;
		uint32_t hv[2];
		s->nat_nsrcip = first->nat_nsrcip;
		s->nat_ndstip = first->nat_ndstip;
		s->nat_nsport = first->nat_nsport;
		s->nat_ndport = first->nat_ndport;
		s->nat_flags = first->nat_flags;
		ipf_nat_hashvalues(s, hv);
		if (hv[0] % 2 != first->nat_hv[0] % 2) break;
	}
	// Table 0 would take the session but table 1 refuses it, and the insert must leave neither
	// table changed.
	EXPECT_EQ(ipf_nat_insert(softc, softn, s), -1);
	EXPECT_EQ(softn->ipf_nat_stat.ns_side[1].ns_bucket_max, 1u);
	EXPECT_EQ(active(), 1u);
	// A failed insert leaves the session with the caller, who has to free it.
	ipf_nat_free(s, sizeof(*s));
	expect_tables_consistent();
}

TEST_F(Nat, RemovalByReasonAndReferences)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1999, IPN_SEQUENTIAL);
	struct {
		int reason;
		int refs;
		bool freed;
		bool logged;
	} cases[] = {
	    {NL_EXPIRE, 1, true, true},  {NL_FLUSH, 1, true, true},  {NL_PURGE, 1, true, true},
	    {0, 1, true, false},         {NL_DESTROY, 2, true, true}, {NL_DESTROY, 3, false, true},
	    {NL_FLUSH, 2, false, true},  {NL_EXPIRE, 3, false, true},
	};
	unsigned c = 0;
	// NL_DESTROY takes away two references, the other reasons one. So NL_DESTROY frees a session
	// with 2 and leaves 1 of 3, while NL_FLUSH leaves 1 of 2 and NL_EXPIRE leaves 2 of 3. Reason 0
	// is the one that writes no log record.
	for (auto& k : cases) {
		natd.logged.clear();
		uint32_t expired = softn->ipf_nat_stat.ns_expire;
		int use = np->in_use;
		uint32_t space = np->in_space;
		ipf_nat_session* s = add(np, pkt(ip(10, 0, 1, ++c), 4000, ip(198, 51, 100, 7), 80));
		ASSERT_NE(s, nullptr);
		natd.logged.clear();
		// The extra references are faked by setting the count; the loop at the end of the case
		// plays the holders that release them.
		s->nat_ref = k.refs;
		uint32_t before = active();
		{
			// Deleting changes the tables and the instance list, so the table lock is held for
			// writing. The block lets it go before the checks.
			rw_guard g(&softc->nat_table_lock, RW_WRITER);
			ipf_nat_delete(softc, s, k.reason);
		}
		EXPECT_EQ(natd.logged.size(), k.logged ? 1u : 0u) << c;
		EXPECT_EQ(softn->ipf_nat_stat.ns_expire - expired, k.reason == NL_EXPIRE ? 1u : 0u) << c;
		// The session leaves the instance list at once, even if somebody still holds it.
		EXPECT_EQ(count_sessions(), 0u) << c;
		if (k.freed) {
			EXPECT_EQ(active(), before - 1) << c;
			EXPECT_EQ(np->in_use, use) << c;
			EXPECT_EQ(np->in_space, space + 1) << c;
			EXPECT_EQ(softn->ipf_nat_stat.ns_orphans, 0u) << c;
		} else {
			// A session that is still held goes on counting as active, and as an orphan, until its
			// last holder lets go.
			EXPECT_EQ(active(), before) << c;
			EXPECT_EQ(softn->ipf_nat_stat.ns_orphans, 1u) << c;
			int left = k.refs - (k.reason == NL_DESTROY ? 2 : 1);
			EXPECT_EQ(s->nat_ref, left) << c;
			// The holders let go: freed at the last, without a second unlink.
			while (left-- > 0) {
				// ipf_nat_deref sets the pointer it is given to null, so a copy is passed and s
				// stays usable for the next turn.
				ipf_nat_session* held = s;
				ipf_nat_deref(softc, &held);
				EXPECT_EQ(held, nullptr);
			}
			EXPECT_EQ(active(), before - 1) << c;
			EXPECT_EQ(softn->ipf_nat_stat.ns_orphans, 0u) << c;
			EXPECT_EQ(np->in_use, use) << c;
		}
		expect_tables_consistent();
	}
	EXPECT_EQ(softn->ipf_nat_stat.ns_proto[6], 0u);
}

TEST_F(Nat, TheBackPointerSlotHoldsAReferenceAndIsClearedOnDelete)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1999, IPN_SEQUENTIAL);
	ipf_nat_session* slot = nullptr;
	ipf_pktinfo fin = pkt(ip(10, 0, 0, 1), 4000, ip(198, 51, 100, 7), 80);
	ipf_nat_session* s = ipf_nat_add(&fin, np, &slot, IPN_TCP, NAT_OUTBOUND);
	ASSERT_EQ(slot, s);
	// One reference belongs to the tables and one to the slot.
	EXPECT_EQ(s->nat_ref, 2);
	rw_guard g(&softc->nat_table_lock, RW_WRITER);
	// Clearing the slot gives up its reference along with the tables' one, so the session is freed
	// here and nobody is left with a stale pointer.
	ipf_nat_delete(softc, s, NL_FLUSH);
	EXPECT_EQ(slot, nullptr);
	EXPECT_EQ(active(), 0u);
}

TEST_F(Nat, InsertResolvesInterfacesAndCopiesTheFirstName)
{
	// Stands for an interface; of its fields just the MTU is filled in, and the rest is zero
	// because the buffer is static.
	static char fake_ifp[4096];
	auto* ifp = reinterpret_cast<ifnet*>(fake_ifp);
	ifp->if_mtu = 1400;
	natd.resolve_to = ifp;

	const char names[] = "le0\0le1";
	ipf_nat_rule* np = ipf_nat_rule_alloc(sizeof(names), true);
	memcpy(np->in_names, names, sizeof(names));
	// Offsets into the names above: le0 starts at 0, and le1 at 4, after the first terminator.
	np->in_ifnames[0] = 0;
	np->in_ifnames[1] = 4;
	np->in_flags = IPN_PROXYRULE;  // not in the rule counts
	// One use for the session and one for the test, so the rule outlives the delete below.
	np->in_use = 2;
	auto* s = static_cast<ipf_nat_session*>(ipf_nat_zalloc(sizeof(ipf_nat_session)));
	s->nat_ptr = np;
	s->nat_dir = NAT_OUTBOUND;
	memcpy(s->nat_ifnames[0], "le0", 4);
	// Fills the name to its last byte with no terminator there, so the insert has to put one in.
	memset(s->nat_ifnames[0] + 4, 'x', LIFNAMSIZ - 4);
	ASSERT_EQ(ipf_nat_insert(softc, softn, s), 0);
	EXPECT_EQ(s->nat_ifnames[0][LIFNAMSIZ - 1], '\0');
	// The session has no second name of its own, so it gets a copy of the first, even though the
	// rule names le1 there.
	EXPECT_STREQ(s->nat_ifnames[1], s->nat_ifnames[0]);
	EXPECT_EQ(s->nat_ifps[0], ifp);
	EXPECT_EQ(s->nat_ifps[1], ifp);
	EXPECT_EQ(s->nat_mtu[0], 1400u);
	EXPECT_EQ(s->nat_mtu[1], 1400u);
	EXPECT_EQ(s->nat_ref, 1);
	// Both sides have the same name, so the interface is looked up once and the result serves
	// both.
	EXPECT_EQ(natd.resolved.size(), 1u);
	rw_guard g(&softc->nat_table_lock, RW_WRITER);
	ipf_nat_delete(softc, s, 0);
	EXPECT_EQ(np->in_use, 1);  // the session's use given back
	ipf_nat_rule_deref(softc, &np);
}

TEST_F(Nat, CloneCopiesATemplateForANewFlow)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1999, IPN_SEQUENTIAL);
	ipf_nat_session* slot = nullptr;
	ipf_pktinfo fin = pkt(ip(10, 0, 0, 1), 4000, ip(198, 51, 100, 7), 80);
	// SI_CLONE marks the session as a template, and the slot gives it a back pointer that the
	// clone must not inherit.
	ipf_nat_session* tmpl = ipf_nat_add(&fin, np, &slot, IPN_TCP | SI_CLONE, NAT_OUTBOUND);
	ASSERT_NE(tmpl, nullptr);
	int use = np->in_use;
	int hmref = tmpl->nat_hm->hm_ref;
	// Set on the packet after the template was made, so the clone's nat_rev has to come from the
	// packet.
	fin.pi_rev = 1;
	natd.logged.clear();
	ipf_nat_session* c = ipf_nat_clone(&fin, tmpl);
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, tmpl);
	EXPECT_EQ(c->nat_flags & (SI_CLONE | SI_CLONED), SI_CLONED);
	EXPECT_EQ(tmpl->nat_flags & SI_CLONE, SI_CLONE);
	EXPECT_EQ(c->nat_rev, 1);
	EXPECT_EQ(c->nat_me, nullptr);
	// The template has 2 references because of its slot; the clone starts with just that of the
	// tables.
	EXPECT_EQ(c->nat_ref, 1);
	// The queue entry must point to the clone itself; a plain copy would still name the template,
	// and a timeout would then hit the wrong session.
	EXPECT_EQ(c->nat_tqe.qe_parent, c);
	EXPECT_EQ(np->in_use, use + 1);
	EXPECT_EQ(c->nat_hm, tmpl->nat_hm);
	// Both sessions share one host map, so the clone has to take its own reference on it and on
	// the rule.
	EXPECT_EQ(c->nat_hm->hm_ref, hmref + 1);
	EXPECT_EQ(natd.logged, (std::vector<unsigned>{NL_CLONE, NL_CLONE}));
	EXPECT_EQ(active(), 2u);
	EXPECT_TRUE(in_bucket0(c));
	EXPECT_TRUE(in_bucket1(c));
	expect_tables_consistent();

	alloc_budget = 0;
	EXPECT_EQ(ipf_nat_clone(&fin, tmpl), nullptr);
	EXPECT_EQ(out4().ns_clone_nomem, 1u);
}

TEST(NatHash, SessionHashValuesFollowDirectionAndVersion)
{
	ipf_nat_session s{};
	s.nat_flags = IPN_TCP;
	s.nat_dir = NAT_OUTBOUND;
	s.nat_osrcip = ip(10, 0, 0, 1);
	s.nat_odstip = ip(203, 0, 113, 1);
	s.nat_nsrcip = ip(192, 0, 2, 1);
	s.nat_ndstip = s.nat_odstip;
	s.nat_osport = htons(4000);
	s.nat_odport = s.nat_ndport = htons(80);
	s.nat_nsport = htons(1000);
	uint32_t hv[2];
	ipf_nat_hashvalues(&s, hv);
	// The source address and port are hashed first, the destination port is added, and the sum is
	// hashed with the destination address. Ports go in as network order values.
	uint32_t h0 = ipf_nat_hashfn(s.nat_odstip, ipf_nat_hashfn(s.nat_osrcip, htons(4000), ONES) + htons(80), ONES);
	uint32_t h1 = ipf_nat_hashfn(s.nat_ndstip, ipf_nat_hashfn(s.nat_nsrcip, htons(1000), ONES) + htons(80), ONES);
	EXPECT_EQ(hv[0], h0);
	EXPECT_EQ(hv[1], h1);
	s.nat_dir = NAT_INBOUND;
	ipf_nat_hashvalues(&s, hv);
	// Inbound sessions swap the tables: the translated side goes to table 0 and the original side
	// to table 1.
	EXPECT_EQ(hv[0], h1);
	EXPECT_EQ(hv[1], h0);
	s.nat_flags |= SI_W_SPORT;  // wildcards leave the ports out
	ipf_nat_hashvalues(&s, hv);
	EXPECT_EQ(hv[1], ipf_nat_hashfn(s.nat_odstip, ipf_nat_hashfn(s.nat_osrcip, 0, ONES), ONES));

	// IPv6 sessions hash all four words of their addresses.
	s.nat_flags = IPN_TCP;
	s.nat_dir = NAT_OUTBOUND;
	s.nat_v[0] = s.nat_v[1] = 6;
	uint32_t a[2], b[2];
	ipf_nat_hashvalues(&s, a);
	// Changes a word that lies beyond the first 32 bits, so a hash of the first word alone would
	// not notice it.
	s.nat_osrc.i6[2] = 0x1234;
	ipf_nat_hashvalues(&s, b);
	EXPECT_NE(a[0], b[0]);
	// The translated side was not touched, so the value for table 1 stays the same.
	EXPECT_EQ(a[1], b[1]);
	EXPECT_EQ(b[0], ipf_nat6_hashfn(&s.nat_odst, ipf_nat6_hashfn(&s.nat_osrc, htons(4000)) + htons(80)));
}

TEST_F(Nat, ASessionWhoseHashChangedMovesToItsNewBuckets)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1999, IPN_SEQUENTIAL);
	ipf_nat_session* s = add(np, pkt(ip(10, 0, 0, 1), 4000, ip(198, 51, 100, 7), 80));
	ASSERT_NE(add(np, pkt(ip(10, 0, 0, 2), 4000, ip(198, 51, 100, 7), 80)), nullptr);
	rw_guard g(&softc->nat_table_lock, RW_WRITER);
	// The unlink comes first because it needs the old hash values to find the buckets; were they
	// changed before, the wrong bucket lengths would be lowered.
	ipf_nat_hashtab_unlink(softn, s);
	EXPECT_FALSE(in_bucket0(s));
	s->nat_odport = s->nat_ndport = htons(8080);
	// New hash values have to be stored after the ports change and before the link, which files
	// the session by them.
	ipf_nat_hashvalues(s, s->nat_hv);
	ipf_nat_hashtab_link(softn, s);
	EXPECT_TRUE(in_bucket0(s));
	EXPECT_TRUE(in_bucket1(s));
	expect_tables_consistent();
}

// ---------------------------------------------------------------------------
// Host maps

TEST_F(Nat, HostMapsAreReusedPerClientAndRule)
{
	ipf_nat_rule* r1 = map_to(ip(192, 0, 2, 1), ONES);
	ipf_nat_rule* r2 = map_to(ip(192, 0, 2, 2), ONES);
	in_addr src{ip(10, 0, 0, 1)}, dst{ip(203, 0, 113, 1)}, map{ip(192, 0, 2, 1)};
	ipf_nat_stats& st = softn->ipf_nat_stat;

	// There is no entry yet to find, and without a rule none can be made, so the call fails and is
	// counted.
	EXPECT_EQ(ipf_nat_hostmap(softn, nullptr, src, dst, map, 0), nullptr);
	EXPECT_EQ(st.ns_hm_nullnp, 1u);
	ipf_hostmap_entry* a = ipf_nat_hostmap(softn, r1, src, dst, map, 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(st.ns_hm_new, 1u);
	EXPECT_EQ(a->hm_ref, 1);
	// One use for the rule list and one for the new host map.
	EXPECT_EQ(r1->in_use, 2);
	EXPECT_EQ(a->hm_hv, src.s_addr + dst.s_addr + (src.s_addr ^ dst.s_addr));
	EXPECT_EQ(a->hm_v, 4);

	EXPECT_EQ(ipf_nat_hostmap(softn, r1, src, dst, in_addr{ip(192, 0, 2, 9)}, 0), a);
	EXPECT_EQ(ipf_nat_hostmap(softn, nullptr, src, dst, map, 80), a);  // any rule, any port of a port-0 entry
	EXPECT_EQ(a->hm_ref, 3);
	EXPECT_EQ(a->hm_nsrc.i6[0], map.s_addr);
	EXPECT_EQ(st.ns_hm_addref, 2u);

	// The same client and destination under another rule is a separate entry.
	ipf_hostmap_entry* b = ipf_nat_hostmap(softn, r2, src, dst, map, 0);
	EXPECT_NE(b, a);
	ipf_hostmap_entry* p = ipf_nat_hostmap(softn, r2, in_addr{ip(10, 0, 0, 2)}, dst, map, 8080);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(ipf_nat_hostmap(softn, r2, in_addr{ip(10, 0, 0, 2)}, dst, map, 8080), p);
	// Port 0 in the request matches any entry, as port 0 in an entry matches any request; 9090
	// against 8080 does not match and makes a new one.
	EXPECT_EQ(ipf_nat_hostmap(softn, r2, in_addr{ip(10, 0, 0, 2)}, dst, map, 0), p);
	EXPECT_NE(ipf_nat_hostmap(softn, r2, in_addr{ip(10, 0, 0, 2)}, dst, map, 9090), p);

	alloc_budget = 0;
	EXPECT_EQ(ipf_nat_hostmap(softn, r1, in_addr{ip(10, 0, 0, 3)}, dst, map, 0), nullptr);
	EXPECT_EQ(st.ns_hm_newfail, 1u);
	alloc_budget = -1;

	// Three releases for the three references counted above; the last one frees the entry.
	for (int i = 0; i < 3; i++) {
		ipf_hostmap_entry* x = a;
		ipf_nat_hostmapdel(softc, &x);
		EXPECT_EQ(x, nullptr);
	}
	EXPECT_EQ(r1->in_use, 1);  // the last release gave back the rule
	for (ipf_hostmap_entry* hm : ipf_hostmap_list(softn->ipf_hm_maplist)) EXPECT_NE(hm->hm_ipnat, r1);
}

TEST_F(Nat, OneClientKeepsItsAddressAcrossFlows)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 0), htonl(0xffffff00));
	uint32_t dst = ip(203, 0, 113, 1);
	ipf_nat_session* a = add(np, pkt(ip(10, 0, 0, 1), 4000, dst, 80));
	// Another source port makes a new session, but the client's host map already fixes the
	// translated address. So the address does not move on within the /24, and both sessions hold
	// the same entry.
	ipf_nat_session* b = add(np, pkt(ip(10, 0, 0, 1), 4001, dst, 80));
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(a->nat_nsrcip, b->nat_nsrcip);
	EXPECT_EQ(a->nat_hm, b->nat_hm);
	EXPECT_EQ(a->nat_hm->hm_ref, 2);
}

// ---------------------------------------------------------------------------
// Rebuilds

TEST_F(Nat, SessionTableRebuildKeepsEverySessionFindable)
{
	// The wide port range leaves room for all 60 flows, so none of them is refused before the
	// rebuilds.
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 0), htonl(0xffffff00), 1024, 65535, IPN_SEQUENTIAL);
	std::vector<ipf_nat_session*> all;
	for (unsigned c = 1; c <= 60; c++) {
		ipf_nat_session* s = add(np, pkt(ip(10, 0, c / 8, c), 4000 + c, ip(203, 0, 113, c % 5), 80));
		ASSERT_NE(s, nullptr);
		all.push_back(s);
	}
	// Shrinks, grows and returns to the default. At size 1 all 60 sessions share one chain, longer
	// than the bucket limit of 2, so a rebuild must move sessions without applying that limit.
	for (uint32_t size : {7u, 1u, 4093u, 2047u}) {
		ASSERT_EQ(set("nat_table_size", size), 0);
		EXPECT_EQ(softn->ipf_nat_table_sz, size);
		// The limit is twice the bit length of the size: 7 has 3 bits and gives 6, 4093 has 12 and
		// gives 24.
		EXPECT_EQ(softn->ipf_nat_maxbucket, 2 * (32 - __builtin_clz(size)));
		expect_tables_consistent();
		for (ipf_nat_session* s : all) {
			EXPECT_TRUE(in_bucket0(s));
			EXPECT_TRUE(in_bucket1(s));
		}
	}
	EXPECT_EQ(set("nat_table_size", 2047), 0);  // unchanged: nothing to do
}

TEST_F(Nat, SessionTableRebuildFailureKeepsTheOldTables)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES, 1000, 1999, IPN_SEQUENTIAL);
	ASSERT_NE(add(np, pkt(ip(10, 0, 0, 1), 4000, ip(198, 51, 100, 7), 80)), nullptr);
	ipf_nat_session** t0 = softn->ipf_nat_table[0];
	for (int k = 0; k < 4; k++) {
		// The rebuild makes four allocations; failing at number k + 1 sets error 60063 + k, so the
		// error code tells which one it was.
		alloc_budget = k;
		EXPECT_EQ(set("nat_table_size", 509), ENOMEM);
		EXPECT_EQ(softc->last_error, 60063 + k);
		EXPECT_EQ(softn->ipf_nat_table_sz, 2047u);
		// The old table pointer is still in place, so new tables are not put in until their
		// allocations have succeeded.
		EXPECT_EQ(softn->ipf_nat_table[0], t0);
	}
	alloc_budget = -1;
	expect_tables_consistent();
}

TEST_F(Nat, RuleTableRebuildsRefileEveryRuleByItsKey)
{
	ipf_nat_rule* bimap = rule(NAT_BIMAP, IPN_TCPUDP);
	bimap->in_osrcip = ip(10, 1, 0, 0);
	bimap->in_osrcmsk = htonl(0xffff0000);
	bimap->in_odstip = ip(172, 16, 0, 0);
	bimap->in_odstmsk = htonl(0xffff0000);
	ipf_nat_rule* block = rule(NAT_MAPBLK, IPN_TCPUDP);
	block->in_osrcip = ip(10, 2, 0, 0);
	block->in_osrcmsk = htonl(0xffffff00);
	ipf_nat_rule* rdr = rule(NAT_REDIRECT, IPN_TCP);
	rdr->in_odstip = ip(192, 0, 2, 80);
	rdr->in_odstmsk = ONES;
	ipf_nat_rule* rdr_any = rule(NAT_REDIRECT, IPN_TCP);
	// The address is not known when the rule is filed, so its key must be 0 and it counts as a
	// rule with mask length 0.
	rdr_any->in_odst.na_atype = FRI_DYNAMIC;
	for (ipf_nat_rule* r : {bimap, block, rdr, rdr_any}) load(r);

	// Map rules are found by in_hv[1] and redirects by in_hv[0]; a NAT_BIMAP rule uses both.
	auto in_map = [&](ipf_nat_rule* r) {
		for (ipf_nat_rule* x : ipf_nat_mapbucket(softn->ipf_nat_map_rules[r->in_hv[1] % softn->ipf_nat_maprules_sz]))
			if (x == r) return true;
		return false;
	};
	auto in_rdr = [&](ipf_nat_rule* r) {
		for (ipf_nat_rule* x : ipf_nat_rdrbucket(softn->ipf_nat_rdr_rules[r->in_hv[0] % softn->ipf_nat_rdrrules_sz]))
			if (x == r) return true;
		return false;
	};
	// The key hashes the network address alone with no port, and modulo ONES, so it can be reduced
	// to any table size.
	EXPECT_EQ(bimap->in_hv[1], ipf_nat_hashfn(ip(10, 1, 0, 0), 0, ONES));
	EXPECT_EQ(rdr_any->in_hv[0], 0u);
	// The counters are indexed by mask length: the NAT_BIMAP rule's /16 and the NAT_MAPBLK rule's
	// /24 on the map side.
	EXPECT_EQ(softn->ipf_nat_map_mask.ms_count[16], 1);
	EXPECT_EQ(softn->ipf_nat_map_mask.ms_count[24], 1);
	EXPECT_EQ(softn->ipf_nat_rdr_mask.ms_count[32], 1);
	EXPECT_EQ(softn->ipf_nat_rdr_mask.ms_count[0], 1);
	for (uint32_t size : {1u, 3u, 61u}) {
		ASSERT_EQ(set("nat_rules_size", size), 0);
		// The redirect table is made one larger, so a rebuild that used the other table's size
		// would show.
		ASSERT_EQ(set("rdr_rules_size", size + 1), 0);
		EXPECT_TRUE(in_map(bimap));
		EXPECT_TRUE(in_map(block));
		EXPECT_TRUE(in_rdr(bimap));
		EXPECT_TRUE(in_rdr(rdr));
		EXPECT_TRUE(in_rdr(rdr_any));
		size_t nmap = 0, nrdr = 0;
		for (uint32_t b = 0; b < softn->ipf_nat_maprules_sz; b++)
			for (ipf_nat_rule* x : ipf_nat_mapbucket(softn->ipf_nat_map_rules[b])) (void)x, nmap++;
		for (uint32_t b = 0; b < softn->ipf_nat_rdrrules_sz; b++)
			for (ipf_nat_rule* x : ipf_nat_rdrbucket(softn->ipf_nat_rdr_rules[b])) (void)x, nrdr++;
		// The map table holds bimap and block; the redirect table holds bimap, rdr and rdr_any.
		// Counting catches a rule filed twice, which the searches above would miss.
		EXPECT_EQ(nmap, 2u);
		EXPECT_EQ(nrdr, 3u);
	}
	alloc_budget = 0;
	EXPECT_EQ(set("rdr_rules_size", 5), ENOMEM);
	EXPECT_EQ(softc->last_error, 60067);
	EXPECT_TRUE(in_rdr(rdr));
}

TEST_F(Nat, HostMapTableRebuildKeepsEveryEntry)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES);
	std::vector<ipf_hostmap_entry*> all;
	for (unsigned c = 1; c <= 40; c++)
		all.push_back(ipf_nat_hostmap(softn, np, in_addr{ip(10, 0, 0, c)}, in_addr{ip(203, 0, 113, c % 3)},
		                              in_addr{ip(192, 0, 2, 1)}, 0));
	for (uint32_t size : {3u, 1u, 997u}) {
		ASSERT_EQ(set("hostmap_size", size), 0);
		// Looks each client up again. A lost entry would be replaced by a new one at another
		// address, so comparing pointers shows it. The translated address of 0 plays no part, as a
		// found entry keeps its own.
		for (unsigned c = 1; c <= 40; c++)
			EXPECT_EQ(ipf_nat_hostmap(softn, np, in_addr{ip(10, 0, 0, c)}, in_addr{ip(203, 0, 113, c % 3)},
			                          in_addr{0}, 0),
			          all[c - 1]);
	}
	alloc_budget = 0;
	EXPECT_EQ(set("hostmap_size", 5), ENOMEM);
	EXPECT_EQ(softc->last_error, 60068);
	alloc_budget = -1;
	// Each entry has gathered 4 references, one from its making and one from each of the three
	// rounds. The count is read once before the releases, because the last of them frees the
	// entry.
	for (ipf_hostmap_entry* hm : all)
		for (int r = hm->hm_ref; r > 0; r--) {
			ipf_hostmap_entry* x = hm;
			ipf_nat_hostmapdel(softc, &x);
		}
}

// ---------------------------------------------------------------------------
// Rules

TEST_F(Nat, RuleDestructionFreesEachOwnQueueOnce)
{
	ipf_nat_rule* np = map_to(ip(192, 0, 2, 1), ONES);
	ipf_timeoutqueue q[2]{};
	// Dropping the rule lowers both counts: the first queue reaches 0 and is freed, the second
	// stays at 1.
	q[0].tq_ref = 1;
	q[1].tq_ref = 2;  // another rule still uses it
	np->in_tqehead[0] = &q[0];
	np->in_tqehead[1] = &q[1];
	uint32_t rules = softn->ipf_nat_stat.ns_rules;
	// The rule is taken off the list and out of its table by hand before the reference goes, as
	// that was the last one and frees it.
	ipf_nat_rulelist(softn->ipf_nat_list, softn->ipf_nat_list_tail).remove(np);
	ipf_nat_delmap(softn, np);
	ipf_nat_rule_deref(softc, &np);
	EXPECT_EQ(np, nullptr);
	EXPECT_EQ(natd.freed_queues, (std::vector<ipf_timeoutqueue*>{&q[0]}));
	EXPECT_EQ(q[1].tq_ref, 1);
	EXPECT_EQ(softn->ipf_nat_stat.ns_rules, rules - 1);
	EXPECT_EQ(softn->ipf_nat_stat.ns_rules_map, 0u);
	// The /32 rule was the last with this mask length, so its count is back at 0.
	EXPECT_EQ(softn->ipf_nat_map_mask.ms_count[32], 0);
}

// ---------------------------------------------------------------------------
// Records

TEST(NatWire, RuleRecordsAreCheckedAndKeepTheirFields)
{
	alignas(8) uint8_t buf[600] = {};
	auto* w = reinterpret_cast<ipf_nat_rule_wire*>(buf);
	w->in_size = 520;
	w->in_namelen = 32;
	w->in_flags = 0x10001;
	w->in_redir = NAT_MAP;
	w->in_ppip = 256;
	w->in_apr = 0x1234;      // a pointer from user space
	w->in_use = 99;
	w->in_nsrc.na_atype = FRI_LOOKUP;
	memset(w->in_nsrc.na_mask, 0xaa, 8);  // object and function slots
	memcpy(buf + IPF_NAT_RULE_NAMES_OFF, "le0\0", 4);

	struct {
		uint32_t size, namelen, len;
		bool ok;
	} cases[] = {
	    {520, 32, 600, true}, {495, 0, 600, false}, {520, 32, 519, false},
	    {520, 33, 600, false}, {496, 8, 496, true},  {496, 0, 495, false},
	};
	// The names start at byte 488, so namelen may be at most the size less 488: 32 fits in 520 and
	// 33 does not. The size must be at least 496 and may not exceed the bytes supplied.
	for (auto& c : cases) {
		w->in_size = c.size;
		w->in_namelen = c.namelen;
		ipf_nat_rule* np = ipf_nat_rule_from_wire(buf, c.len, true);
		EXPECT_EQ(np != nullptr, c.ok) << c.size << "/" << c.namelen << "/" << c.len;
		if (np == nullptr) continue;
		// Pointers and use counts in a record mean nothing in the kernel, so they are dropped,
		// while plain settings such as the flags and in_ppip are kept.
		EXPECT_EQ(np->in_apr, nullptr);
		EXPECT_EQ(np->in_use, 0);
		EXPECT_EQ(np->in_nsrc.na_ptr, nullptr);
		EXPECT_EQ(np->in_nsrc.na_mask.i6[0], 0u);
		EXPECT_EQ(np->in_flags, 0x10001u);
		EXPECT_EQ(np->in_ppip, 256);
		EXPECT_STREQ(ipf_nat_rule_name(np, 0), "le0");
		EXPECT_EQ(ipf_nat_rule_name(np, -1), nullptr);
		// The offset just past the name area is already out of range.
		EXPECT_EQ(ipf_nat_rule_name(np, static_cast<int32_t>(c.namelen)), nullptr);

		alignas(8) uint8_t out[600];
		// The fill pattern makes any byte written beyond the record visible.
		memset(out, 0x5a, sizeof(out));
		EXPECT_EQ(ipf_nat_rule_to_wire(np, out, sizeof(out), nullptr), c.size);
		auto* o = reinterpret_cast<ipf_nat_rule_wire*>(out);
		EXPECT_EQ(o->in_apr, 0u);
		EXPECT_EQ(o->in_flags, 0x10001u);
		EXPECT_EQ(o->in_size, c.size);
		EXPECT_EQ(memcmp(out + IPF_NAT_RULE_NAMES_OFF, "le0", 4), 0);
		EXPECT_EQ(out[c.size], 0x5a);  // nothing past the record
		ipf_nat_rule_free(np);
	}
	// A name not terminated inside the area is no name.
	w->in_size = 496;
	// 488 + 3 stays within 496, so the record is accepted; the area then holds three letters and
	// no room for a terminator.
	w->in_namelen = 3;
	ipf_nat_rule* np = ipf_nat_rule_from_wire(buf, 496, true);
	ASSERT_NE(np, nullptr);
	memcpy(np->in_names, "abc", 3);
	EXPECT_EQ(ipf_nat_rule_name(np, 0), nullptr);
	ipf_nat_rule_free(np);
}

TEST(NatWire, SessionRecordsShowNoKernelAddressesToTheUnprivileged)
{
	ipf_nat_session s{};
	// Real addresses go into the link and rule fields, so that a leak would show up as non-zero
	// bytes.
	s.nat_next = &s;
	s.nat_ptr = reinterpret_cast<ipf_nat_rule*>(&s);
	s.nat_tqe.qe_die = 77;
	s.nat_tqe.qe_state[1] = 4;
	s.nat_flags = 0x2001;
	s.nat_osrcip = ip(10, 0, 0, 1);
	s.nat_nsport = htons(1000);
	s.nat_ref = 3;
	s.nat_dir = NAT_OUTBOUND;
	memcpy(s.nat_ifnames[1], "le1", 4);
	ipf_nat_session_wire w;
	// Without a credential ipf_kaddr_out gives 0 for every pointer.
	ipf_nat_session_to_wire(&s, &w, nullptr);
	const uint8_t* b = reinterpret_cast<const uint8_t*>(&w);
	for (unsigned off = 0; off < 84; off++) EXPECT_EQ(b[off], 0) << off;
	EXPECT_EQ(w.nat_tqe.qe_die, 77u);
	EXPECT_EQ(w.nat_tqe.qe_state[1], 4u);
	// The offsets are written out because the layout is fixed for programs that read these
	// records; moving a field must fail here.
	EXPECT_EQ(memcmp(b + 164, &s.nat_osrcip, 4), 0);
	EXPECT_EQ(memcmp(b + 304, &s.nat_nsport, 2), 0);
	EXPECT_EQ(w.nat_ref, 3);
	EXPECT_STREQ(w.nat_ifnames[1], "le1");

	ipf_nat_session back;
	// The whole name is filled without a terminator, and a link gets a made-up value; the
	// conversion back has to cut the one short and ignore the other.
	memset(w.nat_ifnames[0], 'z', 16);
	w.nat_hnext[0] = 0xdead;
	ipf_nat_session_from_wire(&w, &back);
	EXPECT_EQ(back.nat_next, nullptr);
	EXPECT_EQ(back.nat_hnext[0], nullptr);
	EXPECT_EQ(back.nat_ptr, nullptr);
	// The record says 3, but those holders do not exist for the new session, so the count starts
	// at 0.
	EXPECT_EQ(back.nat_ref, 0);
	// The queue entry points to the new session itself and is on no queue yet, while its state
	// numbers are kept.
	EXPECT_EQ(back.nat_tqe.qe_parent, &back);
	EXPECT_EQ(back.nat_tqe.qe_queue, nullptr);
	EXPECT_EQ(back.nat_tqe.qe_state[1], 4u);
	EXPECT_EQ(back.nat_ifnames[0][15], '\0');
	EXPECT_EQ(back.nat_nsport, htons(1000));
}

}  // namespace
