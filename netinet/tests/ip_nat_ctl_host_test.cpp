// The NAT device's commands, session ageing and flushes, the NAT log
// record and IPv6 translation, over a whole filter instance: write checks
// and their last errors, rules in and out, save and restore (hostile
// records too), iteration, the flush selectors and expressions, expiry in
// filter ticks, the early flush's watermarks, and IPv6 map and rdr
// packets whose checksums are recomputed here from scratch.
#include <string.h>
#include <sys/mman.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_log.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_nat_rec.h"
#include "netinet/tests/inet_host_setup.h"
#include "sys/file.h"
#include "net/pfil.h"
#include "tests/host/host_threads.h"
#include "sys/mbuf.h"
#include "sys/ilist.h"
#include "sys/rwlock.h"

using namespace inet_test;

// Every NAT log record handed to the log, as bytes.
static std::vector<std::vector<uint8_t>> g_natlog;
extern struct pfil_head* if_pfil;
extern "C" void ifinit1(void);
// These names follow the linker's --wrap convention: calls to the mangled ipf_log_items land in
// the __wrap_ function, which reaches the real one through __real_. The mangled name spells out
// the parameter types, so a change of signature has to be repeated in both names.
extern "C" int __real__Z13ipf_log_itemsP13ipf_main_softiP11ipf_pktinfoPPvPmPii(ipf_main_soft*, int, ipf_pktinfo*,
                                                                                 void**, size_t*, int*, int);
extern "C" int __wrap__Z13ipf_log_itemsP13ipf_main_softiP11ipf_pktinfoPPvPmPii(ipf_main_soft* softc, int unit,
                                                                                 ipf_pktinfo* fin, void** items,
                                                                                 size_t* lens, int* types, int n)
{
	// Only single-item records of type 0 for the NAT unit are kept. The bytes are copied because
	// the items belong to the caller and are only borrowed for the call.
	if (unit == IPL_LOGNAT && n == 1 && types[0] == 0) {
		const auto* p = static_cast<const uint8_t*>(items[0]);
		g_natlog.emplace_back(p, p + lens[0]);
	}
	return __real__Z13ipf_log_itemsP13ipf_main_softiP11ipf_pktinfoPPvPmPii(softc, unit, fin, items, lens, types, n);
}

namespace {

template <class T = uint8_t>
T* user_alloc(size_t n)
{
	// MAP_32BIT keeps the address low enough for the 32-bit pointer fields of the ioctl records.
	// The mapping has a spare page behind the data and is not unmapped, so it stays readable for
	// the rest of the run.
	void* p = mmap(nullptr, n * sizeof(T) + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1,
	               0);
	EXPECT_NE(p, MAP_FAILED);
	memset(p, 0, n * sizeof(T) + 4096);
	return static_cast<T*>(p);
}

// Cuts the pointer to 32 bits, which loses nothing only for memory that came from user_alloc().
uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The envelope the commands take: it states type, size and user address of the real record. The
// size given here is separate from any size field inside the record, so a test can make the two
// disagree.
ipf_obj header(int type, uint32_t size, const void* ptr)
{
	ipf_obj o{};
	o.ipfo_rev = IPFILTER_VERSION;
	o.ipfo_size = size;
	o.ipfo_ptr = ua(ptr);
	o.ipfo_type = type;
	return o;
}

uint32_t ip4(const char* s)
{
	unsigned a, b, c, d;
	EXPECT_EQ(sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
	// The result is in network order, ready to be copied into address fields.
	return htonl(a << 24 | b << 16 | c << 8 | d);
}

// A NAT rule record with its name area.
struct NatRule {
	// The fixed part followed by the name area, in one vector so that it can be copied to user
	// memory in one go. The pointer from w() is good only until the vector is resized.
	std::vector<uint8_t> bytes;
	ipf_nat_rule_wire* w() { return reinterpret_cast<ipf_nat_rule_wire*>(bytes.data()); }
	explicit NatRule(uint32_t kind, uint32_t namelen = 0)
	{
		// The name area takes at least 8 bytes even with no names, and in_size covers it while
		// in_namelen still says 0.
		bytes.assign(IPF_NAT_RULE_NAMES_OFF + (namelen < 8 ? 8 : namelen), 0);
		ipf_nat_rule_wire* r = w();
		r->in_size = static_cast<uint32_t>(bytes.size());
		r->in_namelen = namelen;
		r->in_redir = kind;
		r->in_v[0] = r->in_v[1] = 4;
		r->in_ifnames[0] = r->in_ifnames[1] = -1;
		r->in_plabel = -1;
		// An arbitrary line number; the test that adds a rule twice expects this 7 to come back
		// from the loaded rule.
		r->in_flineno = 7;
	}
	// map src/32 -> nsrc/32 with ports lo-hi
	static NatRule map4(const char* src, const char* nsrc, uint16_t lo = 0, uint16_t hi = 0)
	{
		NatRule r(NAT_MAP);
		auto* w = r.w();
		uint32_t v = ip4(src), m = 0xffffffffu, n = ip4(nsrc);
		memcpy(w->in_osrc.na_addr, &v, 4);
		memcpy(w->in_osrc.na_mask, &m, 4);
		memcpy(w->in_nsrc.na_addr, &n, 4);
		memcpy(w->in_nsrc.na_mask, &m, 4);
		// Rule ports are in host order, unlike the session ports in session4(). With lo and hi
		// both 0 the rule sets no port range.
		w->in_spmin = lo;
		w->in_spmax = hi;
		w->in_flags = IPN_TCPUDP;
		return r;
	}
};

// A session record as user space saves it.
ipf_nat_session_wire session4(const char* osrc, uint16_t osport, const char* dst, uint16_t dport, const char* nsrc,
                              uint16_t nsport, int dir = NAT_OUTBOUND, int p = IPPROTO_UDP)
{
	// Describes a source translation: the destination is the same before and after, and only the
	// source address and port differ between the old and new tuples.
	ipf_nat_session_wire w;
	memset(&w, 0, sizeof w);
	uint32_t a = ip4(osrc), d = ip4(dst), n = ip4(nsrc);
	memcpy(w.nat_osrc, &a, 4);
	memcpy(w.nat_odst, &d, 4);
	memcpy(w.nat_ndst, &d, 4);
	memcpy(w.nat_nsrc, &n, 4);
	// Session ports are saved in network order, so each one is converted here.
	w.nat_unold.nl_sport = htons(osport);
	w.nat_unold.nl_dport = htons(dport);
	w.nat_unnew.nl_sport = htons(nsport);
	w.nat_unnew.nl_dport = htons(dport);
	w.nat_pr[0] = w.nat_pr[1] = p;
	w.nat_v[0] = w.nat_v[1] = 4;
	w.nat_dir = dir;
	w.nat_flags = p == IPPROTO_TCP ? IPN_TCP : IPN_UDP;
	return w;
}

// Each test gets a complete filter instance of its own, created and destroyed as root. ioc() is
// the way in to the commands, while softc and softn let a test look at and adjust kernel state
// directly.
class NatCtl : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		host::threads_reset();
		setup();
		// Other security models are taken down before the superuser model starts, so whether a
		// command is allowed depends on the acting credential being root or not.
		kauth_test::models_down();
		secmodel_suser_init();
		secmodel_suser_start();
	}
	void SetUp() override
	{
		net_host_setup();
		g_natlog.clear();
		// Held in an optional so that a test can drop root halfway and carry on as an ordinary
		// user.
		root.emplace(kauth_test::kRoot);
		softc = ipf_create_all(nullptr);
		ASSERT_NE(softc, nullptr);
		ASSERT_EQ(ipf_init_all(softc), 0);
		softc->running = 1;
		softn = static_cast<ipf_nat_soft*>(softc->nat_soft);
		ASSERT_NE(softn, nullptr);
		// Starting well above zero lets tests set a last-used time in the past, such as ticks -
		// 80, without wrapping. Two filter ticks make a second.
		softc->ticks = 1000;
	}
	void TearDown() override
	{
		// Iteration tokens can hold uses on rules, so they are released before the instance is
		// taken down.
		ipf_token_flush(softc);
		EXPECT_EQ(ipf_fini_all(softc), 0);
		ipf_destroy_all(softc);
		root.reset();
	}

	int ioc(unsigned long cmd, void* data, int mode = FREAD | FWRITE)
	{
		// The same ctx address goes in on every call, so that the calls of one test come from one
		// caller; iteration, which is spread over several calls, relies on this.
		return ipf_nat_ioctl(softc, data, cmd, mode, 0, &ctx);
	}
	int ioc_int(unsigned long cmd, int* v, int mode = FREAD | FWRITE) { return ioc(cmd, v, mode); }

	// Also serves the delete and purge commands, which take the same record.
	int add_rule(NatRule& r, unsigned long cmd = IPFC_NAT_ADD)
	{
		uint8_t* u = user_alloc(r.bytes.size());
		memcpy(u, r.bytes.data(), r.bytes.size());
		ipf_obj o = header(IPFOBJ_NATRULE, static_cast<uint32_t>(r.bytes.size()), u);
		int e = ioc(cmd, &o);
		// Copied back even when the command failed, because a refused duplicate still reports the
		// loaded rule's line number and a purge reports its hit count.
		memcpy(r.bytes.data(), u, r.bytes.size());
		return e;
	}

	// A save record of `size` bytes in user memory holding `w` (and an
	// optional rule), handed to the restore command.
	int restore(const ipf_nat_session_wire& w, const NatRule* rule = nullptr, uint32_t size = NAT_SAVE_FIXED_SZ,
	            uint8_t** out = nullptr)
	{
		// The size is not adjusted to the rule: a caller with a rule longer than its slot must
		// pass a size that has room for it.
		uint8_t* u = user_alloc(size);
		auto* rec = reinterpret_cast<ipf_nat_save_record*>(u);
		memcpy(rec->ipn_nat, &w, sizeof w);
		if (rule != nullptr) {
			rec->ipn_rulesz = static_cast<uint32_t>(rule->bytes.size());
			memcpy(rec->ipn_ipnat, rule->bytes.data(), rule->bytes.size());
		}
		// The rule slot never shrinks below NAT_SAVE_RULE_SZ, but a longer rule stretches it and
		// pushes everything behind it further back.
		const uint32_t rs = rule != nullptr && rule->bytes.size() > NAT_SAVE_RULE_SZ
		                        ? static_cast<uint32_t>(rule->bytes.size())
		                        : NAT_SAVE_RULE_SZ;
		// The total size is stored twice: behind the rule slot, at an offset that depends on the
		// slot's length, and in the record's ipn_dsize.
		memcpy(u + nat_save_dsize_off(rs), &size, 4);
		rec->ipn_dsize = size;
		ipf_obj o = header(IPFOBJ_NATSAVE, size, u);
		if (out != nullptr) *out = u;
		return ioc(IPFC_NAT_RESTORE, &o);
	}

	int sessions() const
	{
		// Counts by walking the list, not by reading the statistics, so a session that is still
		// linked shows up even if a counter says otherwise.
		int n = 0;
		for (ipf_nat_session* nat = softn->ipf_nat_instances; nat != nullptr; nat = nat->nat_next) n++;
		return n;
	}

	std::optional<kauth_test::acting_as> root;
	ipf_main_soft* softc = nullptr;
	ipf_nat_soft* softn = nullptr;
	int ctx = 0;
};

// ---- the command table

TEST_F(NatCtl, WriteCommandsNeedAWritableDescriptor)
{
	struct Row {
		unsigned long cmd;
		int error;
		int last;
	};
	// Each write command is tried with a read-only descriptor. The last-error number tells apart
	// refusals that share an errno, though delete and purge also share 60009. The final row is an
	// unknown command, refused with EINVAL for that and not for the mode.
	const Row rows[] = {
	    {IPFC_NAT_ADD, EPERM, 60006},       {IPFC_NAT_DEL, EPERM, 60009},   {IPFC_NAT_PURGE, EPERM, 60009},
	    {IPFC_NAT_FLUSH, EPERM, 60012},     {IPFC_NAT_LOG_CLEAR, EPERM, 60002}, {IPFC_NAT_LOCK, EPERM, 60015},
	    {IPFC_NAT_RESTORE, EACCES, 60016},  {IPFC_NAT_SETLOG, EPERM, 60003}, {IPFC_NAT_MATCHFLUSH, EPERM, 60014},
	    {IPFC_NAT_SAVE, EACCES, 60018},     {IPFC_NAT_SAVE_SIZE, EACCES, 60017}, {0xc0347299UL, EINVAL, 60020},
	};
	for (const Row& r : rows) {
		uint8_t arg[52] = {};
		// Cleared for each row so that a number left by the previous command cannot pass for this
		// one's.
		softc->last_error = 0;
		EXPECT_EQ(ioc(r.cmd, arg, FREAD), r.error) << std::hex << r.cmd;
		EXPECT_EQ(softc->last_error, r.last) << std::hex << r.cmd;
	}
	// Reads work read-only; nothing changed.
	int v = -1;
	EXPECT_EQ(ioc_int(IPFC_NAT_GETLOG, &v, FREAD), 0);
	// The refused set-log command carried a zero argument, so still reading 1 shows that it
	// changed nothing.
	EXPECT_EQ(v, 1);
}

TEST_F(NatCtl, AnOrdinaryUserWithAWritableDescriptorIsRefused)
{
	// Root is dropped before the user credential is taken on, so the two are not nested.
	root.reset();
	kauth_test::acting_as user(kauth_test::kUser);
	int v = 0;
	EXPECT_EQ(ioc_int(IPFC_NAT_GETLOG, &v), EPERM);
	EXPECT_EQ(softc->last_error, 60001);
	// The same command by the same user goes through once the descriptor is read-only: it is the
	// write mode that calls for privilege.
	EXPECT_EQ(ioc_int(IPFC_NAT_GETLOG, &v, FREAD), 0);
}

// ---- rules

TEST_F(NatCtl, AddingARuleTwiceReturnsTheLoadedLineNumber)
{
	NatRule r = NatRule::map4("10.0.0.1", "192.0.2.1", 1000, 1001);
	ASSERT_EQ(add_rule(r), 0);
	EXPECT_EQ(softn->ipf_nat_stat.ns_rules, 1u);
	EXPECT_EQ(softn->ipf_nat_stat.ns_rules_map, 1u);
	NatRule again = NatRule::map4("10.0.0.1", "192.0.2.1", 1000, 1001);
	// Only the line number differs, so the refusal that follows shows that it plays no part in
	// comparing rules.
	again.w()->in_flineno = 99;
	EXPECT_EQ(add_rule(again), EEXIST);
	EXPECT_EQ(softc->last_error, 60007);
	// The 99 sent in has been overwritten with the 7 of the rule already loaded.
	EXPECT_EQ(again.w()->in_flineno, 7);
	// Deletion finds the rule by its contents, so this second record can remove what the first one
	// added.
	ASSERT_EQ(add_rule(again, IPFC_NAT_DEL), 0);
	EXPECT_EQ(softn->ipf_nat_list, nullptr);
	EXPECT_EQ(add_rule(again, IPFC_NAT_DEL), ESRCH);
	EXPECT_EQ(softc->last_error, 60010);
}

TEST_F(NatCtl, MalformedRulesAreRefused)
{
	struct Case {
		const char* what;
		void (*spoil)(ipf_nat_rule_wire*);
		int error;
		int last;
	};
	// Only fields inside the record are spoilt; the envelope from add_rule() keeps the true size.
	// Each refusal therefore comes from checking the record itself.
	const Case cases[] = {
	    {"size below the fixed part", [](ipf_nat_rule_wire* w) { w->in_size = 400; }, EINVAL, -1},
	    {"size beyond any record", [](ipf_nat_rule_wire* w) { w->in_size = 0x7fffffff; }, EINVAL, 60072},
	    {"names past the record", [](ipf_nat_rule_wire* w) { w->in_namelen = 4096; }, EINVAL, 60072},
	    {"second age alone", [](ipf_nat_rule_wire* w) { w->in_age[1] = 30; }, EINVAL, 60023},
	    {"address kind unknown", [](ipf_nat_rule_wire* w) { w->in_nsrc.na_atype = 42; }, EINVAL, 60054},
	    {"lookup source not a list",
	     [](ipf_nat_rule_wire* w) {
		     w->in_nsrc.na_atype = FRI_LOOKUP;
		     w->in_nsrc.na_addr[0] = 1;
	     },
	     EINVAL, 60069},
	    {"proxy name missing", [](ipf_nat_rule_wire* w) { w->in_plabel = 0; }, ENOENT, 60022},
	};
	for (const Case& c : cases) {
		NatRule r = NatRule::map4("10.0.0.1", "192.0.2.1");
		c.spoil(r.w());
		// Here -1 means not set: the first case expects it to be still there, as that refusal
		// leaves no number of its own.
		softc->last_error = -1;
		EXPECT_EQ(add_rule(r), c.error) << c.what;
		EXPECT_EQ(softc->last_error, c.last) << c.what;
		// A refused rule must not stay behind on the list, where the next case would inherit it.
		EXPECT_EQ(softn->ipf_nat_list, nullptr) << c.what;
	}
}

TEST_F(NatCtl, PurgeReturnsTheRuleAndDeletesItsSessions)
{
	NatRule r = NatRule::map4("10.0.0.1", "192.0.2.1");
	ASSERT_EQ(add_rule(r), 0);
	// Taken before the purge, while the rule is certainly loaded, and used below to tie a session
	// to it.
	ipf_nat_rule* np = softn->ipf_nat_list;
	ASSERT_NE(np, nullptr);
	ASSERT_EQ(restore(session4("10.0.0.1", 5000, "198.51.100.1", 53, "192.0.2.1", 5000)), 0);
	ASSERT_EQ(restore(session4("10.0.0.2", 5000, "198.51.100.1", 53, "192.0.2.1", 5001)), 0);
	// Sessions made by the rule: attach the first to it as creation would.
	ipf_nat_session* mine = softn->ipf_nat_instances;
	// The pointer and the use count have to change together, as dropping the session gives up one
	// use of the rule.
	mine->nat_ptr = np;
	np->in_use++;
	// The hits are set on the loaded rule while the request below carries 0, so the 3 that comes
	// back can only have been copied from the kernel's rule.
	np->in_hits = 3;
	NatRule req = NatRule::map4("10.0.0.1", "192.0.2.1");
	ASSERT_EQ(add_rule(req, IPFC_NAT_PURGE), 0);
	EXPECT_EQ(req.w()->in_hits, 3u);
	EXPECT_EQ(softn->ipf_nat_list, nullptr);
	// The other session has no link to the rule and survives, although its translated address is
	// the same.
	EXPECT_EQ(sessions(), 1);
}

// ---- save and restore

TEST_F(NatCtl, SaveNeedsTheLockAndRestoresAnEqualSession)
{
	ASSERT_EQ(restore(session4("10.0.0.1", 4000, "198.51.100.7", 53, "192.0.2.1", 6000)), 0);
	EXPECT_EQ(sessions(), 1);
	// The same flow again: refused.
	EXPECT_EQ(restore(session4("10.0.0.1", 4000, "198.51.100.7", 53, "192.0.2.1", 6000)), EEXIST);
	EXPECT_EQ(softc->last_error, 60040);

	uint8_t* u = user_alloc(NAT_SAVE_FIXED_SZ);
	// The caller states how much room the record has before asking for a save; the kernel compares
	// this with what it needs.
	reinterpret_cast<ipf_nat_save_record*>(u)->ipn_dsize = NAT_SAVE_FIXED_SZ;
	ipf_obj o = header(IPFOBJ_NATSAVE, NAT_SAVE_FIXED_SZ, u);
	// The table must be locked for a save, so that it cannot change between asking for the size
	// and fetching the session.
	EXPECT_EQ(ioc(IPFC_NAT_SAVE, &o), EACCES);
	int lock = 1;
	ASSERT_EQ(ioc_int(IPFC_NAT_LOCK, &lock), 0);
	// The zeroed request names no session, and the answer is about the first one in the table.
	ipf_nat_getsz ng{0, 0};
	uint8_t szarg[52] = {};
	memcpy(szarg, &ng, sizeof ng);
	ASSERT_EQ(ioc(IPFC_NAT_SAVE_SIZE, szarg), 0);
	memcpy(&ng, szarg, sizeof ng);
	// This session has no rule or proxy data, so the fixed size is enough.
	EXPECT_EQ(ng.ng_sz, NAT_SAVE_FIXED_SZ);
	ASSERT_EQ(ioc(IPFC_NAT_SAVE, &o), 0);
	const auto* rec = reinterpret_cast<ipf_nat_save_record*>(u);
	EXPECT_EQ(rec->ipn_next, 0u);  // the only session: no successor
	ipf_nat_session_wire saved;
	memcpy(&saved, rec->ipn_nat, sizeof saved);
	EXPECT_EQ(saved.nat_unnew.nl_sport, htons(6000));

	// Selector 0 removes every session, and the same integer returns the number removed.
	int which = 0;
	ASSERT_EQ(ioc_int(IPFC_NAT_FLUSH, &which), 0);
	EXPECT_EQ(which, 1);
	EXPECT_EQ(sessions(), 0);
	// The lock is lifted again before anything is restored.
	lock = 0;
	ASSERT_EQ(ioc_int(IPFC_NAT_LOCK, &lock), 0);
	// What goes back in is the record the kernel wrote, not the one built by session4(), so any
	// field lost in saving would show in the comparisons below.
	ASSERT_EQ(restore(saved), 0);
	ASSERT_EQ(sessions(), 1);
	const ipf_nat_session* nat = softn->ipf_nat_instances;
	EXPECT_EQ(nat->nat_osrc.i6[0], ip4("10.0.0.1"));
	EXPECT_EQ(nat->nat_nsrc.i6[0], ip4("192.0.2.1"));
	EXPECT_EQ(nat->nat_nsport, htons(6000));
	EXPECT_EQ(nat->nat_odport, htons(53));
}

TEST_F(NatCtl, HostileSaveRecordsAreRefusedOrCleaned)
{
	struct Case {
		const char* what;
		int error;
		int last;
		void (*spoil)(ipf_nat_session_wire*, NatRule*, uint32_t* size);
	};
	// Each case changes one thing in a request that is otherwise good. The name length 0x7ffffff0
	// is picked so that adding the fixed part passes 0x7fffffff, where a signed sum would turn
	// negative and slip under a size limit.
	const Case cases[] = {
	    {"larger than any record", ENOMEM, 60034,
	     [](ipf_nat_session_wire*, NatRule*, uint32_t* size) { *size = NAT_SAVE_MAX + 4; }},
	    {"IPv6 session", EPROTONOSUPPORT, 60061,
	     [](ipf_nat_session_wire* w, NatRule*, uint32_t*) { w->nat_v[0] = 6; }},
	    {"unknown direction", EINVAL, 60042, [](ipf_nat_session_wire* w, NatRule*, uint32_t*) { w->nat_dir = 7; }},
	    {"rule larger than its record", EINVAL, 60050,
	     [](ipf_nat_session_wire*, NatRule* r, uint32_t*) { r->w()->in_size = 0x10000; }},
	    {"rule names overflowing", EINVAL, 60050,
	     [](ipf_nat_session_wire*, NatRule* r, uint32_t*) { r->w()->in_namelen = 0x7ffffff0; }},
	    {"filter rule of no live session", ESRCH, 60047,
	     [](ipf_nat_session_wire* w, NatRule*, uint32_t*) { w->nat_fr = 0x41414140; }},
	};
	for (const Case& c : cases) {
		ipf_nat_session_wire w = session4("10.0.0.9", 4000, "198.51.100.7", 53, "192.0.2.1", 6000);
		NatRule r = NatRule::map4("10.0.0.9", "192.0.2.1");
		uint32_t size = NAT_SAVE_FIXED_SZ;
		// Runs before the record is laid out, since a case may change the size used for the
		// allocation.
		c.spoil(&w, &r, &size);
		softc->last_error = 0;
		EXPECT_EQ(restore(w, &r, size), c.error) << c.what;
		EXPECT_EQ(softc->last_error, c.last) << c.what;
		// Nothing may be left of a refused record, neither a session nor part of one.
		EXPECT_EQ(sessions(), 0) << c.what;
	}
	// Every pointer slot of the session and its rule set: nothing is
	// followed, the session comes back with kernel-made pointers only.
	ipf_nat_session_wire w = session4("10.0.0.9", 4000, "198.51.100.7", 53, "192.0.2.1", 6000);
	for (uint32_t* slot : {&w.nat_next, &w.nat_pnext, &w.nat_hnext[0], &w.nat_hnext[1], &w.nat_phnext[0],
	                       &w.nat_phnext[1], &w.nat_hm, &w.nat_data, &w.nat_me, &w.nat_state, &w.nat_aps,
	                       &w.nat_ptr, &w.nat_ifps[0], &w.nat_ifps[1], &w.nat_sync, &w.nat_tqe.qe_pnext,
	                       &w.nat_tqe.qe_next, &w.nat_tqe.qe_queue, &w.nat_tqe.qe_parent})
		*slot = 0x41414140;
	// State numbers far out of range and a use count of 1000 come along with the pointers; the
	// restore has to set up its own values instead.
	w.nat_tqe.qe_state[0] = w.nat_tqe.qe_state[1] = 0x7fffffff;
	w.nat_ref = 1000;
	NatRule r = NatRule::map4("10.0.0.9", "192.0.2.1");
	for (uint32_t* slot : {&r.w()->in_next, &r.w()->in_pnext, &r.w()->in_rnext, &r.w()->in_mnext,
	                       &r.w()->in_tqehead[0], &r.w()->in_tqehead[1], &r.w()->in_ifps[0], &r.w()->in_apr,
	                       &r.w()->in_divmp, &r.w()->in_apr_conf})
		*slot = 0x41414140;
	r.w()->in_use = 1000;
	// Success is expected here: the planted values are to be dropped, not to make the restore
	// fail.
	ASSERT_EQ(restore(w, &r), 0);
	ASSERT_EQ(sessions(), 1);
	ipf_nat_session* nat = softn->ipf_nat_instances;
	EXPECT_EQ(nat->nat_hm, nullptr);
	EXPECT_EQ(nat->nat_aps, nullptr);
	EXPECT_EQ(nat->nat_data, nullptr);
	EXPECT_EQ(nat->nat_state, nullptr);
	ASSERT_NE(nat->nat_ptr, nullptr);
	EXPECT_EQ(nat->nat_ptr->in_apr, nullptr);
	EXPECT_EQ(nat->nat_ptr->in_divmp, nullptr);
	EXPECT_EQ(nat->nat_ptr->in_tqehead[0], nullptr);
	// The session is the rule's only user, so the 1000 from the record is gone. With that count
	// kept, the flush at the end could not bring it to zero.
	EXPECT_EQ(nat->nat_ptr->in_use, 1);
	EXPECT_NE(nat->nat_ptr->in_flags & IPN_DELETE, 0u);
	// A queue is present, but one the kernel picked, since the saved slot held a planted value.
	EXPECT_NE(nat->nat_tqe.qe_queue, nullptr);
	int which = 0;
	ASSERT_EQ(ioc_int(IPFC_NAT_FLUSH, &which), 0);
	EXPECT_EQ(which, 1);
}

TEST_F(NatCtl, ARuleLongerThanItsSlotIsSavedWholeAndRestored)
{
	NatRule r(NAT_MAP, 200);
	{
		NatRule m = NatRule::map4("10.0.0.9", "192.0.2.1");
		// Only the fixed part is copied from the short rule. That overwrites the size and name
		// length of the long one, which is why both are set again right after.
		memcpy(r.bytes.data(), m.bytes.data(), IPF_NAT_RULE_NAMES_OFF);
		r.w()->in_size = static_cast<uint32_t>(r.bytes.size());
		r.w()->in_namelen = 200;
		// An offset of 150 puts the name far into the 200-byte area, so a copy cut at the short
		// slot would lose it.
		r.w()->in_ifnames[0] = 150;
		memcpy(&r.bytes[IPF_NAT_RULE_NAMES_OFF + 150], "none0", 6);
	}
	// Room for the whole rule plus four bytes at the place where proxy data begins, which moves
	// with the length of the rule.
	const uint32_t size = nat_save_proxy_off(static_cast<uint32_t>(r.bytes.size())) + 4;
	ASSERT_EQ(restore(session4("10.0.0.9", 4000, "198.51.100.7", 53, "192.0.2.1", 6000), &r, size), 0);
	int lock = 1;
	ASSERT_EQ(ioc_int(IPFC_NAT_LOCK, &lock), 0);
	uint8_t szarg[52] = {};
	ASSERT_EQ(ioc(IPFC_NAT_SAVE_SIZE, szarg), 0);
	ipf_nat_getsz ng;
	memcpy(&ng, szarg, sizeof ng);
	EXPECT_EQ(ng.ng_sz, size);  // the rule at its full size
	// Too small a record for the rule: refused, nothing overlapped.
	uint8_t* small = user_alloc(NAT_SAVE_FIXED_SZ);
	reinterpret_cast<ipf_nat_save_record*>(small)->ipn_dsize = NAT_SAVE_FIXED_SZ;
	ipf_obj o = header(IPFOBJ_NATSAVE, NAT_SAVE_FIXED_SZ, small);
	// The envelope and the record agree on the fixed size here, so the refusal is about the rule
	// not fitting and not about a mismatch.
	EXPECT_EQ(ioc(IPFC_NAT_SAVE, &o), ENOBUFS);
	EXPECT_EQ(softc->last_error, 60074);
	uint8_t* u = user_alloc(size);
	reinterpret_cast<ipf_nat_save_record*>(u)->ipn_dsize = size;
	o = header(IPFOBJ_NATSAVE, size, u);
	ASSERT_EQ(ioc(IPFC_NAT_SAVE, &o), 0);
	const auto* rec = reinterpret_cast<ipf_nat_save_record*>(u);
	EXPECT_EQ(rec->ipn_rulesz, r.bytes.size());
	const auto* rw = reinterpret_cast<const ipf_nat_rule_wire*>(rec->ipn_ipnat);
	EXPECT_EQ(rw->in_size, r.bytes.size());
	// The rule begins 448 bytes into the record, so the name is found at 448 plus the name offset
	// plus 150.
	EXPECT_EQ(memcmp(u + 448 + IPF_NAT_RULE_NAMES_OFF + 150, "none0", 6), 0);
	uint32_t total;
	// The trailing size has moved with the longer rule, so its position has to be worked out from
	// the saved ipn_rulesz.
	memcpy(&total, u + nat_save_dsize_off(rec->ipn_rulesz), 4);
	EXPECT_EQ(total, size);
}

// ---- iteration

TEST_F(NatCtl, IterationReturnsEachSessionThenAZeroedOne)
{
	ASSERT_EQ(restore(session4("10.0.0.1", 4000, "198.51.100.7", 53, "192.0.2.1", 6000)), 0);
	ASSERT_EQ(restore(session4("10.0.0.2", 4000, "198.51.100.7", 53, "192.0.2.1", 6001)), 0);
	auto* out = user_alloc<ipf_nat_session_wire>(1);
	auto* it = user_alloc<struct ipf_genericiter>(1);
	*it = {IPFTOKEN_NATSESSION, 2, ua(out)};
	ipf_obj o = header(IPFOBJ_GENITER, sizeof(struct ipf_genericiter), it);
	// Two items are asked for with room for a single session, which is refused.
	EXPECT_EQ(ioc(IPFC_NAT_ITER, &o, FREAD), ENOSPC);
	EXPECT_EQ(softc->last_error, 60075);
	int ttype = IPFTOKEN_NATSESSION;
	// The refused call has left a token behind. Deleting it makes the loop below start from the
	// first session.
	EXPECT_EQ(ioc_int(IPFC_NAT_TOKEN_DEL, &ttype, FREAD), 0);
	it->igi_nitems = 1;
	std::vector<uint16_t> ports;
	// Three calls for two sessions: the third gets a zeroed session, whose port reads as 0, and
	// that is how a reader learns of the end.
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(ioc(IPFC_NAT_ITER, &o, FREAD), 0);
		ports.push_back(ntohs(out->nat_unnew.nl_sport));
		// No kernel address reaches an ordinary reader... root sees them.
	}
	EXPECT_EQ(ports[2], 0);
	// Both orders are accepted, as the test does not depend on where a new session is linked in.
	EXPECT_TRUE((ports[0] == 6000 && ports[1] == 6001) || (ports[0] == 6001 && ports[1] == 6000));
	// Complete: a further call finds no token and returns at once.
	memset(out, 0x55, sizeof *out);
	ASSERT_EQ(ioc(IPFC_NAT_ITER, &o, FREAD), 0);
	// The call succeeded without writing, so the 0x55 pattern is intact. A reader must stop at the
	// zeroed record and not wait for an error.
	EXPECT_EQ(out->nat_pr[0], 0x55555555);
	// A null user address is refused.
	int t = IPFTOKEN_NATRULE;
	// No rule iteration has been started, so there is no token of this type to delete.
	ASSERT_EQ(ioc_int(IPFC_NAT_TOKEN_DEL, &t, FREAD), ESRCH);
	*it = {IPFTOKEN_NATRULE, 1, 0};
	EXPECT_EQ(ioc(IPFC_NAT_ITER, &o, FREAD), EFAULT);
	EXPECT_EQ(softc->last_error, 60052);
}

TEST_F(NatCtl, AnOrdinaryReaderSeesNoKernelAddresses)
{
	ASSERT_EQ(restore(session4("10.0.0.1", 4000, "198.51.100.7", 53, "192.0.2.1", 6000)), 0);
	// Dropped only after the restore, which itself needs root.
	root.reset();
	kauth_test::acting_as user(kauth_test::kUser);
	auto* st = user_alloc<ipf_nat_stats_rec>(1);
	ipf_obj o = header(IPFOBJ_NATSTAT, sizeof *st, st);
	ASSERT_EQ(ioc(IPFC_NAT_STATS, &o, FREAD), 0);
	EXPECT_EQ(st->ns_active, 1u);
	// Counts and table sizes stay visible to an ordinary user, while fields that hold kernel
	// addresses read as zero.
	EXPECT_EQ(st->ns_instances, 0u);
	EXPECT_EQ(st->ns_side[0].ns_table, 0u);
	EXPECT_EQ(st->ns_nattab_sz, softn->ipf_nat_table_sz);
	auto* out = user_alloc<ipf_nat_session_wire>(1);
	auto* it = user_alloc<struct ipf_genericiter>(1);
	*it = {IPFTOKEN_NATSESSION, 1, ua(out)};
	o = header(IPFOBJ_GENITER, sizeof(struct ipf_genericiter), it);
	ASSERT_EQ(ioc(IPFC_NAT_ITER, &o, FREAD), 0);
	EXPECT_EQ(out->nat_tqe.qe_queue, 0u);
	EXPECT_EQ(out->nat_next, 0u);
	// The zeros above are not just an empty record: the rest of the session has been filled in.
	EXPECT_EQ(ntohs(out->nat_unnew.nl_sport), 6000);
}

// ---- flushes

TEST_F(NatCtl, FlushSelectors)
{
	// The sessions share their destination and translated address, so each needs its own
	// translated port to be a separate flow.
	for (int i = 0; i < 4; i++) {
		char src[32];
		snprintf(src, sizeof src, "10.0.0.%d", i + 1);
		ASSERT_EQ(restore(session4(src, 4000, "198.51.100.7", 53, "192.0.2.1", static_cast<uint16_t>(6000 + i))), 0);
	}
	// Two sessions idle for 40 seconds, two fresh.
	int k = 0;
	for (ipf_nat_session* nat = softn->ipf_nat_instances; nat != nullptr; nat = nat->nat_next, k++)
		nat->nat_tqe.qe_touched = softc->ticks - (k < 2 ? 80 : 0);
	struct Row {
		int which;
		int removed;
	};
	// The rows run in order on the same four sessions. Selector 60 means 120 ticks, more than the
	// 80 ticks of idleness, and removes none; 30 means 60 ticks and removes the two idle ones.
	// Selector 29 removes none although 40 seconds is longer, so values below 30 are not read as
	// seconds.
	for (Row r : {Row{-5, 0}, Row{3, 0}, Row{29, 0}, Row{60, 0}, Row{30, 2}, Row{11, 0}}) {
		int v = r.which;
		ASSERT_EQ(ioc_int(IPFC_NAT_FLUSH, &v), 0);
		EXPECT_EQ(v, r.removed) << r.which;
	}
	EXPECT_EQ(softn->ipf_nat_stat.ns_flush_timeout, 2u);
	EXPECT_EQ(sessions(), 2);
	// A closing flush runs at most once every 10 ticks.
	int v = 2;
	ASSERT_EQ(ioc_int(IPFC_NAT_FLUSH, &v), 0);
	softc->ticks += 4;
	v = 2;
	ASSERT_EQ(ioc_int(IPFC_NAT_FLUSH, &v), 0);
	// Only 4 ticks after the first closing flush, this one does not run.
	EXPECT_EQ(v, 0);
	// Both requests are counted, but the time below is still that of the first, so a suppressed
	// flush does not push back the next one.
	EXPECT_EQ(softn->ipf_nat_stat.ns_flush_closing, 2u);
	EXPECT_EQ(softn->ipf_nat_last_force_flush, softc->ticks - 4);
	v = 0;
	ASSERT_EQ(ioc_int(IPFC_NAT_FLUSH, &v), 0);
	// Two are left to remove, so the closing flushes took none of these UDP sessions.
	EXPECT_EQ(v, 2);
}

// A match array (object type 20) in user memory: word count, elements,
// end marker.
struct Match {
	// The first word is a placeholder for the total count, which is only known once obj() has
	// added the end marker.
	std::vector<uint32_t> w{0};
	Match& el(uint32_t cmd, uint32_t neg, std::vector<uint32_t> vals, uint32_t nvals = 0)
	{
		// Each element has four header words before its values. The fourth is one more than the
		// number of value words, while nvals counts values: an address with its mask is one value
		// but two words, giving nvals 1 and length 3.
		w.insert(w.end(), {cmd, neg, nvals != 0 ? nvals : static_cast<uint32_t>(vals.size()),
		                   static_cast<uint32_t>(vals.size()) + 1});
		w.insert(w.end(), vals.begin(), vals.end());
		return *this;
	}
	ipf_obj obj()
	{
		// Appends the end marker each time, so call it once per Match. A single port test makes 1
		// + 4 + 1 + 1 = 7 words, 28 bytes, and w[0] becomes 7.
		w.push_back(0xffffffffu);
		w[0] = static_cast<uint32_t>(w.size());
		auto* u = user_alloc<uint32_t>(w.size());
		memcpy(u, w.data(), w.size() * 4);
		return header(IPFOBJ_MATCHARRAY, static_cast<uint32_t>(w.size() * 4), u);
	}
};

TEST_F(NatCtl, FlushByExpressionDeletesWhatMatches)
{
	ASSERT_EQ(restore(session4("10.0.0.1", 4000, "198.51.100.7", 53, "192.0.2.1", 6000)), 0);
	ASSERT_EQ(restore(session4("10.0.0.2", 4000, "198.51.100.8", 80, "192.0.2.1", 6001, NAT_OUTBOUND, IPPROTO_TCP)),
	          0);
	ASSERT_EQ(restore(session4("10.0.1.3", 4000, "198.51.100.9", 53, "192.0.2.1", 6002)), 0);
	// Takes the Match by value, since obj() changes it.
	auto removed = [&](Match m) {
		ipf_obj o = m.obj();
		EXPECT_EQ(ioc(IPFC_NAT_MATCHFLUSH, &o), 0);
		uint32_t n;
		// The number removed comes back inside the envelope, not in the match array.
		memcpy(&n, reinterpret_cast<uint8_t*>(&o) + IPF_OBJ_RETVAL_OFF, 4);
		return n;
	};
	// UDP destination port 80: none (the port-80 session is TCP).
	EXPECT_EQ(removed(Match().el(IPF_EXP_UDP_DPORT, 0, {80})), 0u);
	// Source in 10.0.0.0/24, not TCP: one.
	EXPECT_EQ(removed(Match()
	                      .el(IPF_EXP_IP_SRCADDR, 0, {ip4("10.0.0.0"), ip4("255.255.255.0")}, 1)
	                      .el(IPF_EXP_IP_PR, 1, {IPPROTO_TCP})),
	          1u);
	EXPECT_EQ(sessions(), 2);
	EXPECT_EQ(removed(Match().el(IPF_EXP_TCP_DPORT, 0, {80})), 1u);
	EXPECT_EQ(sessions(), 1);
	// An element whose length runs past the array is refused whole.
	Match bad;
	// The length word says 5000 with a single value behind it, so stepping by it would leave the
	// array.
	bad.w.insert(bad.w.end(), {IPF_EXP_IP_PR, 0, 1, 5000, IPPROTO_UDP});
	ipf_obj o = bad.obj();
	EXPECT_EQ(ioc(IPFC_NAT_MATCHFLUSH, &o), EINVAL);
	// The session ageing tests: idle longer than 10 ticks.
	softn->ipf_nat_instances->nat_tqe.qe_touched = softc->ticks - 11;
	// The session was last used 11 ticks ago, just over the limit of 10, so it matches.
	EXPECT_EQ(removed(Match().el(0x1000001, 0, {10})), 1u);
	EXPECT_EQ(sessions(), 0);
}

// ---- ageing

TEST_F(NatCtl, UdpSessionsExpireOnTheirQueueInFilterTicks)
{
	ASSERT_EQ(restore(session4("10.0.0.1", 4000, "198.51.100.7", 53, "192.0.2.1", 6000)), 0);
	ipf_nat_session* nat = softn->ipf_nat_instances;
	EXPECT_EQ(nat->nat_tqe.qe_queue, &softn->ipf_nat_udptq);
	// 1200 ticks are 600 seconds at two ticks a second.
	EXPECT_EQ(nat->nat_tqe.qe_die, softc->ticks + 1200);
	// "udp_timeout" at 30 seconds: 60 ticks, and the session's expiry moves.
	ipf_tuneable row{};
	// Only the name is filled in, as that is what selects the timeout to change.
	row.tu_name = "udp_timeout";
	ASSERT_EQ(ipf_nat_settimeout(softc, &row, 30), 0);
	EXPECT_EQ(softn->ipf_nat_udptq.tq_ttl, 60u);
	row.tu_name = "no_such_timeout";
	EXPECT_EQ(ipf_nat_settimeout(softc, &row, 30), ESRCH);
	EXPECT_EQ(softc->last_error, 60062);
	const u_int die = nat->nat_tqe.qe_die;
	// Sessions already queued are moved along with the queue: this one was due at ticks + 1200 and
	// is now due at ticks + 60.
	EXPECT_EQ(die, softc->ticks + 60);
	// The two runs pin down the boundary: one tick before qe_die the session stays, and at qe_die
	// itself it goes.
	softc->ticks = die - 1;
	ipf_nat_expire(softc);
	EXPECT_EQ(sessions(), 1);
	softc->ticks = die;
	ipf_nat_expire(softc);
	EXPECT_EQ(sessions(), 0);
	EXPECT_EQ(softn->ipf_nat_stat.ns_expire, 1u);
}

TEST_F(NatCtl, TheEarlyFlushAimsAtTheSessionLimit)
{
	// The low watermark is a percentage of the maximum, so 50 with a maximum of 10 means 5
	// sessions.
	softn->ipf_nat_table_max = 10;
	softn->ipf_nat_table_wm_low = 50;
	// Set before the restores, so the last-used times of 0 to 70 given below lie 130 to 200 ticks
	// in the past.
	softc->ticks = 200;
	for (int i = 0; i < 8; i++) {
		char src[32];
		snprintf(src, sizeof src, "10.0.0.%d", i + 1);
		ASSERT_EQ(restore(session4(src, 4000, "198.51.100.7", 53, "192.0.2.1", static_cast<uint16_t>(6000 + i))), 0);
	}
	int k = 0;
	for (ipf_nat_session* nat = softn->ipf_nat_instances; nat != nullptr; nat = nat->nat_next, k++)
		nat->nat_tqe.qe_touched = static_cast<u_int>(k * 10);
	// Raised by hand here; the next expiry run sees the flag and does the flushing.
	softn->ipf_nat_doflush = 1;
	ipf_nat_expire(softc);
	EXPECT_EQ(softn->ipf_nat_doflush, 0);
	EXPECT_EQ(softn->ipf_nat_last_force_flush, 200u);
	// Down to the low watermark of nat_table_max (5 of 10), oldest first.
	EXPECT_LE(sessions(), 5);
	// The flush has to stop near the watermark and must not empty the table.
	EXPECT_GE(sessions(), 1);
	// Again within 10 ticks: counted, not run, the flag cleared either way.
	const int left = sessions();
	softn->ipf_nat_doflush = 1;
	softc->ticks += 5;
	ipf_nat_expire(softc);
	EXPECT_EQ(softn->ipf_nat_doflush, 0);
	// At tick 205 the last flush was 5 ticks ago, so the sessions are left alone even though the
	// request was made and counted.
	EXPECT_EQ(sessions(), left);
	EXPECT_EQ(softn->ipf_nat_stat.ns_flush_closing, 2u);
}

// ---- the NAT log record

TEST_F(NatCtl, LogRecordLayout)
{
	ASSERT_EQ(restore(session4("10.0.0.1", 4000, "198.51.100.7", 53, "192.0.2.1", 6000)), 0);
	ipf_nat_session* nat = softn->ipf_nat_instances;
	nat->nat_pkts[0] = 3;
	// Larger than 32 bits, so a counter cut short on its way into the record would read as 4.
	nat->nat_pkts[1] = 0x100000004ull;
	nat->nat_bytes[1] = 77;
	memcpy(nat->nat_ifnames[0], "ne0", 4);
	// Drops whatever the restore may have logged, so the record examined is the one written by the
	// next call.
	g_natlog.clear();
	ipf_nat_log(softc, softn, nat, NL_EXPIRE);
	ASSERT_EQ(g_natlog.size(), 1u);
	const std::vector<uint8_t>& r = g_natlog[0];
	// The length and the offsets below are a layout that log readers depend on; moving a field
	// breaks them even if all the values are right.
	ASSERT_EQ(r.size(), 160u);
	auto u32 = [&](size_t off) {
		uint32_t v;
		memcpy(&v, &r[off], 4);
		return v;
	};
	auto u64 = [&](size_t off) {
		uint64_t v;
		memcpy(&v, &r[off], 8);
		return v;
	};
	EXPECT_EQ(u32(0), ip4("10.0.0.1"));
	EXPECT_EQ(u32(16), ip4("198.51.100.7"));
	EXPECT_EQ(u32(32), ip4("192.0.2.1"));
	EXPECT_EQ(u32(48), ip4("198.51.100.7"));
	// Ports are logged in network order, so they are put together byte by byte.
	EXPECT_EQ(r[64] << 8 | r[65], 4000);
	EXPECT_EQ(r[66] << 8 | r[67], 53);
	EXPECT_EQ(r[68] << 8 | r[69], 6000);
	EXPECT_EQ(u32(72), 0xffffu);
	EXPECT_EQ(static_cast<int32_t>(u32(80)), -1);
	// Counters are 64 bits wide: packets for both directions at 88 and 96, then bytes, with the
	// second direction's at 112.
	EXPECT_EQ(u64(88), 3u);
	EXPECT_EQ(u64(96), 0x100000004ull);
	EXPECT_EQ(u64(112), 77u);
	EXPECT_EQ(r[120], IPPROTO_UDP);
	EXPECT_EQ(r[122], 4);
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[124])), "ne0");
	// These two words must be zero and not whatever the memory held before.
	for (size_t off : {84, 156}) EXPECT_EQ(u32(off), 0u) << off;
}

// ---- IPv6

// One's-complement sum over bytes, the way a receiver checks a packet.
uint32_t sum_bytes(const uint8_t* p, size_t n, uint32_t s = 0)
{
	for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
	if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
	return s;
}
// Sums the two addresses, the length and the protocol ahead of the data, as IPv6 requires. With
// the checksum field zeroed, the result is the value to store. Over data that already has a right
// checksum it returns 0.
uint16_t l4sum6(const uint8_t* ip6, const uint8_t* l4, size_t len, uint8_t proto)
{
	uint32_t s = sum_bytes(ip6 + 8, 32);
	s += static_cast<uint32_t>(len) + proto;
	s = sum_bytes(l4, len, s);
	while (s >> 16) s = (s & 0xffff) + (s >> 16);
	return static_cast<uint16_t>(~s & 0xffff);
}

// An IPv6 packet in an mbuf, with the packet information NAT expects for it. fin.pi_mp points at
// this object's own m, so a Pkt6 must not be copied or moved.
struct Pkt6 {
	std::vector<uint8_t> b;
	struct mbuf* m = nullptr;
	ipf_pktinfo fin{};
	Pkt6(ipf_main_soft* softc, const ipf_addr& src, const ipf_addr& dst, uint8_t proto, std::vector<uint8_t> l4,
	     int out)
	{
		b.assign(40, 0);
		b[0] = 0x60;
		// The payload length leaves out the 40-byte header, unlike the IPv4 total length.
		b[4] = static_cast<uint8_t>(l4.size() >> 8);
		b[5] = static_cast<uint8_t>(l4.size());
		b[6] = proto;
		b[7] = 64;
		memcpy(&b[8], &src, 16);
		memcpy(&b[24], &dst, 16);
		b.insert(b.end(), l4.begin(), l4.end());
		uint8_t* t = &b[40];
		// Any checksum given by the caller is overwritten, so the builders can leave it unset. The
		// payload must be long enough to hold the field at this offset: 6 for UDP, 16 for TCP, 2
		// for ICMPv6.
		const size_t cs = proto == IPPROTO_UDP ? 6 : proto == IPPROTO_TCP ? 16 : 2;
		t[cs] = t[cs + 1] = 0;
		const uint16_t s = l4sum6(b.data(), t, l4.size(), proto);
		t[cs] = static_cast<uint8_t>(s >> 8);
		t[cs + 1] = static_cast<uint8_t>(s);
		m = chain(b);
		fin.pi_main_soft = softc;
		fin.pi_v = 6;
		fin.pi_p = proto;
		fin.pi_out = out;
		fin.pi_src = src;
		fin.pi_dst = dst;
		fin.pi_m = m;
		fin.pi_mp = &m;
		fin.pi_ip = mtod(m, struct ip*);
		fin.pi_hlen = 40;
		fin.pi_plen = static_cast<uint32_t>(b.size());
		fin.pi_dlen = static_cast<uint32_t>(l4.size());
		fin.pi_dp = mtod(m, uint8_t*) + 40;
		fin.pi_family = AF_INET6;
		if (proto == IPPROTO_TCP || proto == IPPROTO_UDP) {
			fin.pi_flx |= PI_TCPUDP;
			// Ports go in as host-order numbers, but the ICMPv6 identifier below is copied as raw
			// bytes.
			fin.pi_data[0] = static_cast<uint32_t>(l4[0] << 8 | l4[1]);
			fin.pi_data[1] = static_cast<uint32_t>(l4[2] << 8 | l4[3]);
		} else if (proto == IPPROTO_ICMPV6) {
			fin.pi_data[0] = static_cast<uint32_t>(l4[0] << 8 | l4[1]);
			uint16_t id;
			memcpy(&id, &l4[4], 2);
			fin.pi_data[1] = id;
			// ICMPv6 types from 128 up are informational. Error types get no flag here, so a test
			// that sends one sets PI_ICMPERR itself.
			if (l4[0] >= 128) fin.pi_flx |= PI_ICMPQUERY;
		}
	}
	~Pkt6() { m_freem(m); }
	const uint8_t* data() const { return mtod(m, const uint8_t*); }
	bool sum_ok() const
	{
		const uint8_t* p = data();
		const size_t len = b.size() - 40;
		// The stored checksum is part of the sum, so a right packet folds to 0xffff. The length is
		// the one the packet was built with, as translation is not expected to change it.
		uint32_t s = sum_bytes(p + 8, 32) + static_cast<uint32_t>(len) + p[6];
		s = sum_bytes(p + 40, len, s);
		while (s >> 16) s = (s & 0xffff) + (s >> 16);
		return s == 0xffff;
	}
};

// An IPv6 address from its text form (groups, one "::").
ipf_addr a6(const char* s)
{
	std::vector<uint16_t> head, tail;
	std::vector<uint16_t>* cur = &head;
	const std::string t(s);
	size_t i = 0;
	while (i < t.size()) {
		// Tested before the single colon, or the gap would be taken for two ordinary separators
		// and the later groups would stay in head.
		if (t.compare(i, 2, "::") == 0) {
			cur = &tail;
			i += 2;
			continue;
		}
		if (t[i] == ':') {
			i++;
			continue;
		}
		size_t j = i;
		while (j < t.size() && t[j] != ':') j++;
		cur->push_back(static_cast<uint16_t>(std::stoul(t.substr(i, j - i), nullptr, 16)));
		i = j;
	}
	ipf_addr a{};
	for (size_t k = 0; k < head.size(); k++) a.i6_16[k] = htons(head[k]);
	// Groups after the gap are lined up with the end of the address. In 2001:db8::5 the one tail
	// group goes to index 8 - 1 = 7, and indexes 2 to 6 stay zero.
	for (size_t k = 0; k < tail.size(); k++) a.i6_16[8 - tail.size() + k] = htons(tail[k]);
	return a;
}

std::vector<uint8_t> udp(uint16_t sp, uint16_t dp, size_t payload = 12)
{
	// The fill byte also lands in the checksum field, which Pkt6 overwrites.
	std::vector<uint8_t> u(8 + payload, 0xab);
	u[0] = static_cast<uint8_t>(sp >> 8);
	u[1] = static_cast<uint8_t>(sp);
	u[2] = static_cast<uint8_t>(dp >> 8);
	u[3] = static_cast<uint8_t>(dp);
	u[4] = 0;
	// Only the low length byte is set from the size, so the payload can be 247 bytes at most.
	u[5] = static_cast<uint8_t>(8 + payload);
	return u;
}

NatRule map6(const ipf_addr& src, int plen, const ipf_addr& nsrc, uint16_t lo, uint16_t hi)
{
	NatRule r(NAT_MAP);
	auto* w = r.w();
	w->in_v[0] = w->in_v[1] = 6;
	ipf_addr m{};
	// Sets the leading plen bits one at a time, from the top of each byte: 64 gives eight bytes of
	// 0xff, and 10 would give ff c0.
	for (int i = 0; i < plen; i++) m.bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
	memcpy(w->in_osrc.na_addr, &src, 16);
	memcpy(w->in_osrc.na_mask, &m, 16);
	ipf_addr ones;
	memset(&ones, 0xff, 16);
	memcpy(w->in_nsrc.na_addr, &nsrc, 16);
	memcpy(w->in_nsrc.na_mask, &ones, 16);
	w->in_spmin = lo;
	w->in_spmax = hi;
	// Sequential allocation makes the outcome predictable; the tests count on lo being the first
	// port handed out and lo + 1 the next.
	w->in_flags = IPN_TCPUDP | IPN_SEQUENTIAL;
	return r;
}

TEST_F(NatCtl, Ipv6MapTranslatesBothWaysWithValidChecksums)
{
	NatRule r = map6(a6("2001:db8::"), 64, a6("2001:db8:ffff::1"), 40000, 40001);
	ASSERT_EQ(add_rule(r), 0);
	Pkt6 out(softc, a6("2001:db8::5"), a6("2001:db8:1::9"), IPPROTO_UDP, udp(5353, 53), 1);
	uint32_t pass = 0;
	// A result of 1 means translated, 0 means left alone and -1 means translation failed.
	ASSERT_EQ(ipf_nat6_checkout(&out.fin, &pass), 1);
	const uint8_t* p = out.data();
	EXPECT_EQ(memcmp(p + 8, a6("2001:db8:ffff::1").bytes, 16), 0);
	EXPECT_EQ(p[40] << 8 | p[41], 40000);
	EXPECT_TRUE(out.sum_ok());

	// The reply comes back to the translated address and port.
	Pkt6 in(softc, a6("2001:db8:1::9"), a6("2001:db8:ffff::1"), IPPROTO_UDP, udp(53, 40000), 0);
	ASSERT_EQ(ipf_nat6_checkin(&in.fin, &pass), 1);
	p = in.data();
	EXPECT_EQ(memcmp(p + 24, a6("2001:db8::5").bytes, 16), 0);
	EXPECT_EQ(p[42] << 8 | p[43], 5353);
	EXPECT_TRUE(in.sum_ok());

	// A second and a third flow: the two ports are handed out, then the
	// search wraps.
	Pkt6 second(softc, a6("2001:db8::6"), a6("2001:db8:1::9"), IPPROTO_UDP, udp(5353, 53), 1);
	ASSERT_EQ(ipf_nat6_checkout(&second.fin, &pass), 1);
	EXPECT_EQ(second.data()[40] << 8 | second.data()[41], 40001);
	Pkt6 third(softc, a6("2001:db8::7"), a6("2001:db8:1::9"), IPPROTO_UDP, udp(5353, 53), 1);
	// Cleared so that the block verdict checked below has to come from this call.
	pass = 0;
	// The rule has only ports 40000 and 40001, and both are in use towards the same destination.
	// The packet is blocked instead of leaving with its inside address.
	EXPECT_EQ(ipf_nat6_checkout(&third.fin, &pass), -1);
	EXPECT_EQ(pass, FR_BLOCK);
	EXPECT_EQ(third.fin.pi_reason, FRB_NATV6);
}

TEST_F(NatCtl, Ipv6EchoIsKeyedOnItsIdentifierAndNeighbourDiscoveryIsLeftAlone)
{
	// A rule for every protocol (a protocol-flagged rule skips ICMPv6).
	NatRule r = map6(a6("2001:db8::"), 64, a6("2001:db8:ffff::1"), 40000, 40010);
	// Replaces the TCP and UDP flags set by map6() and keeps only the sequential allocation.
	r.w()->in_flags = IPN_SEQUENTIAL;
	ASSERT_EQ(add_rule(r), 0);
	std::vector<uint8_t> echo = {128, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
	Pkt6 req(softc, a6("2001:db8::5"), a6("2001:db8:1::9"), IPPROTO_ICMPV6, echo, 1);
	uint32_t pass = 0;
	ASSERT_EQ(ipf_nat6_checkout(&req.fin, &pass), 1);
	EXPECT_EQ(memcmp(req.data() + 8, a6("2001:db8:ffff::1").bytes, 16), 0);
	EXPECT_TRUE(req.sum_ok());
	uint16_t nid;
	// The identifier is carried as raw bytes from request to reply, so its byte order does not
	// matter.
	memcpy(&nid, req.data() + 44, 2);

	std::vector<uint8_t> reply = {129, 0, 0, 0, 0, 0, 0, 1, 'p', 'i', 'n', 'g'};
	memcpy(&reply[4], &nid, 2);
	Pkt6 rep(softc, a6("2001:db8:1::9"), a6("2001:db8:ffff::1"), IPPROTO_ICMPV6, reply, 0);
	ASSERT_EQ(ipf_nat6_checkin(&rep.fin, &pass), 1);
	EXPECT_EQ(memcmp(rep.data() + 24, a6("2001:db8::5").bytes, 16), 0);
	// On the way in, the identifier plays the part of the port and is turned back into the one the
	// inside host used.
	EXPECT_EQ(rep.data()[44] << 8 | rep.data()[45], 0x1234);
	EXPECT_TRUE(rep.sum_ok());

	// Neighbour solicitation from a mapped source: untouched, no session.
	const int before = sessions();
	std::vector<uint8_t> ns(24, 0);
	ns[0] = 135;
	Pkt6 nd(softc, a6("2001:db8::5"), a6("ff02::1:ff00:9"), IPPROTO_ICMPV6, ns, 1);
	// A full copy taken beforehand, so that any changed byte shows, including hop limit and
	// checksum.
	const std::vector<uint8_t> orig(nd.data(), nd.data() + nd.b.size());
	EXPECT_EQ(ipf_nat6_checkout(&nd.fin, &pass), 0);
	EXPECT_EQ(std::vector<uint8_t>(nd.data(), nd.data() + nd.b.size()), orig);
	// The count shows that the solicitation did not quietly create a session either.
	EXPECT_EQ(sessions(), before);
}

}  // namespace

namespace {

TEST_F(NatCtl, Ipv6RdrRedirectsAndTheReplyComesBackFromTheOutsideAddress)
{
	NatRule r(NAT_REDIRECT);
	auto* w = r.w();
	w->in_v[0] = w->in_v[1] = 6;
	ipf_addr ones;
	memset(&ones, 0xff, 16);
	const ipf_addr pub = a6("2001:db8:ffff::1"), inner = a6("2001:db8::80");
	memcpy(w->in_odst.na_addr, &pub, 16);
	memcpy(w->in_odst.na_mask, &ones, 16);
	memcpy(w->in_ndst.na_addr, &inner, 16);
	memcpy(w->in_ndst.na_mask, &ones, 16);
	// Both ends of the range are 80, so the rule takes exactly that port.
	w->in_tuc.ftu_dport = 80;
	w->in_tuc.ftu_dtop = 80;
	w->in_dpmin = w->in_dpmax = 8080;
	w->in_flags = IPN_TCPUDP;
	ASSERT_EQ(add_rule(r), 0);
	EXPECT_EQ(softn->ipf_nat_stat.ns_rules_rdr, 1u);

	uint32_t pass = 0;
	Pkt6 in(softc, a6("2001:db8:1::9"), pub, IPPROTO_UDP, udp(3333, 80), 0);
	ASSERT_EQ(ipf_nat6_checkin(&in.fin, &pass), 1);
	EXPECT_EQ(memcmp(in.data() + 24, inner.bytes, 16), 0);
	EXPECT_EQ(in.data()[42] << 8 | in.data()[43], 8080);
	EXPECT_TRUE(in.sum_ok());

	// The server answers from its real address and port 8080. The session made by the incoming
	// packet turns them back into the public address and port 80.
	Pkt6 out(softc, inner, a6("2001:db8:1::9"), IPPROTO_UDP, udp(8080, 3333), 1);
	ASSERT_EQ(ipf_nat6_checkout(&out.fin, &pass), 1);
	EXPECT_EQ(memcmp(out.data() + 8, pub.bytes, 16), 0);
	EXPECT_EQ(out.data()[40] << 8 | out.data()[41], 80);
	EXPECT_TRUE(out.sum_ok());

	// Other ports pass untouched.
	Pkt6 other(softc, a6("2001:db8:1::9"), pub, IPPROTO_UDP, udp(3333, 81), 0);
	EXPECT_EQ(ipf_nat6_checkin(&other.fin, &pass), 0);
	EXPECT_EQ(memcmp(other.data() + 24, pub.bytes, 16), 0);
}

}  // namespace

namespace {

// A map rule to the interface's address (0/32) and an interface whose
// address changes: UDP sessions take the new address with a checksum delta
// that still turns the untranslated packet into a valid translated one;
// TCP sessions keep the old address.
TEST_F(NatCtl, SessionsOfAnInterfaceAddressRuleFollowTheAddress)
{
	// Run only if the interface hooks do not exist yet, as another test in the same process may
	// have set them up.
	if (if_pfil == nullptr) ifinit1();
	FakeIf fif;
	if_initname(&fif.ifn, "natq", 0);
	if_attach(&fif.ifn);
	struct sockaddr_in sin {};
	sin.sin_length = sizeof sin;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = ip4("192.0.2.1");
	struct ifaddr ifa {};
	ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&sin);
	// The address is linked in by hand and lives on this stack, so it has to be unlinked again
	// before the test returns.
	itailq<&ifaddr::ifa_list>(fif.ifn.if_addrlist).insert_tail(&ifa);

	NatRule r(NAT_MAP, 8);
	uint32_t v = ip4("10.0.0.0"), m = ip4("255.255.255.0"), ones = 0xffffffffu;
	memcpy(r.w()->in_osrc.na_addr, &v, 4);
	memcpy(r.w()->in_osrc.na_mask, &m, 4);
	memcpy(r.w()->in_nsrc.na_mask, &ones, 4);  // 0/32: the interface's address
	// Offset 0 of the name area, where the interface name is copied next.
	r.w()->in_ifnames[0] = 0;
	memcpy(&r.bytes[IPF_NAT_RULE_NAMES_OFF], "natq0", 6);
	ASSERT_EQ(add_rule(r), 0);
	ipf_nat_rule* np = softn->ipf_nat_list;
	// The name has been resolved to the attached interface; the address change below reaches the
	// rule through this pointer.
	ASSERT_EQ(np->in_ifps[0], &fif.ifn);

	ipf_nat_session_wire wu = session4("10.0.0.5", 4000, "198.51.100.7", 53, "192.0.2.1", 4000);
	ipf_nat_session_wire wt = session4("10.0.0.6", 4000, "198.51.100.7", 80, "192.0.2.1", 4000, NAT_OUTBOUND,
	                                   IPPROTO_TCP);
	// The sessions name the interface too, which ties them to it when they are restored.
	for (ipf_nat_session_wire* w : {&wu, &wt}) memcpy(w->nat_ifnames[0], "natq0", 6);
	ASSERT_EQ(restore(wu), 0);
	ASSERT_EQ(restore(wt), 0);
	ipf_nat_session *udp_s = nullptr, *tcp_s = nullptr;
	for (ipf_nat_session* nat = softn->ipf_nat_instances; nat != nullptr; nat = nat->nat_next)
		(nat->nat_pr[0] == IPPROTO_UDP ? udp_s : tcp_s) = nat;
	ASSERT_TRUE(udp_s != nullptr && tcp_s != nullptr);
	udp_s->nat_ptr = np;  // as creation from the rule would have it
	tcp_s->nat_ptr = np;
	// Two sessions now point at the rule, so its count grows by two to match what they give up
	// when they are flushed.
	np->in_use += 2;

	// The interface's address is changed in place; nothing follows until ipf_nat_sync() is told
	// about that interface.
	sin.sin_addr.s_addr = ip4("203.0.113.77");
	ipf_nat_sync(softc, &fif.ifn);
	EXPECT_EQ(udp_s->nat_nsrc.i6[0], ip4("203.0.113.77"));
	// A TCP connection is bound to its addresses at both ends, so moving it to a new one would
	// break it.
	EXPECT_EQ(tcp_s->nat_nsrc.i6[0], ip4("192.0.2.1"));

	// The delta carries a packet of the flow from its old sum to the sum
	// over the new source: the checksum of the untranslated header words
	// adjusted by it equals the one computed over the translated words.
	auto sum = [](uint32_t a, uint32_t b, uint16_t sp, uint16_t dp) {
		// Protocol and length are left out, since they are the same on both sides and cancel out
		// in the comparison.
		uint32_t s = (ntohl(a) >> 16) + (ntohl(a) & 0xffff) + (ntohl(b) >> 16) + (ntohl(b) & 0xffff) + sp + dp;
		while (s >> 16) s = (s & 0xffff) + (s >> 16);
		return s;
	};
	uint32_t before = sum(udp_s->nat_osrc.i6[0], udp_s->nat_odst.i6[0], 4000, 53);
	uint32_t after = sum(udp_s->nat_nsrc.i6[0], udp_s->nat_ndst.i6[0], 4000, 53);
	uint32_t moved = before + udp_s->nat_sumd;
	while (moved >> 16) moved = (moved & 0xffff) + (moved >> 16);
	// In one's-complement arithmetic 0 and 0xffff are the same value, so the sums are compared
	// modulo 0xffff.
	EXPECT_EQ(moved % 0xffff, after % 0xffff);
	// The reply to the new address finds the session.
	ipf_pktinfo fin{};
	fin.pi_main_soft = softc;
	fin.pi_v = 4;
	fin.pi_p = IPPROTO_UDP;
	fin.pi_data[0] = 53;
	fin.pi_data[1] = 4000;
	struct in_addr rs, rd;
	rs.s_addr = ip4("198.51.100.7");
	rd.s_addr = ip4("203.0.113.77");
	{
		// The lookup walks the session tables, so the table lock is held for reading.
		rw_guard g(&softc->nat_table_lock, RW_READER);
		// Finding it under the new address shows that the session was also filed again in the
		// lookup table, not just given new fields.
		EXPECT_EQ(ipf_nat_inlookup(&fin, IPN_UDP, IPPROTO_UDP, rs, rd), udp_s);
	}
	// The order matters: the address is unlinked first, then sessions (selector 0) and rules
	// (selector 1) go, and the interface comes last because the rule still points at it.
	itailq<&ifaddr::ifa_list>(fif.ifn.if_addrlist).remove(&ifa);
	int which = 0;
	ASSERT_EQ(ioc_int(IPFC_NAT_FLUSH, &which), 0);
	which = 1;
	ASSERT_EQ(ioc_int(IPFC_NAT_FLUSH, &which), 0);
	if_detach(&fif.ifn);
}

}  // namespace

namespace {

// A bare 20-byte header with no options. The checksum is left zero for Pkt6 to fill in.
std::vector<uint8_t> tcp_syn(uint16_t sp, uint16_t dp)
{
	std::vector<uint8_t> t(20, 0);
	t[0] = static_cast<uint8_t>(sp >> 8);
	t[1] = static_cast<uint8_t>(sp);
	t[2] = static_cast<uint8_t>(dp >> 8);
	t[3] = static_cast<uint8_t>(dp);
	t[7] = 1;          // sequence number
	t[12] = 5 << 4;    // header length
	t[13] = 0x02;      // SYN
	t[14] = 0x40;      // window
	return t;
}

TEST_F(NatCtl, Ipv6PacketTooBigReachesTheInsideHostWithTheQuotedPacketRestored)
{
	NatRule r = map6(a6("2001:db8::"), 64, a6("2001:db8:ffff::1"), 40000, 40001);
	ASSERT_EQ(add_rule(r), 0);
	uint32_t pass = 0;
	Pkt6 syn(softc, a6("2001:db8::5"), a6("2001:db8:1::9"), IPPROTO_TCP, tcp_syn(1234, 80), 1);
	ASSERT_EQ(ipf_nat6_checkout(&syn.fin, &pass), 1);
	ASSERT_TRUE(syn.sum_ok());
	// Copied after translation, since a router outside sees only the public address and port.
	const std::vector<uint8_t> sent(syn.data(), syn.data() + syn.b.size());

	// A router on the way quotes the translated packet back.
	std::vector<uint8_t> err = {2, 0, 0, 0, 0, 0, 0x05, 0x00};
	// The quoted packet follows 8 bytes of ICMPv6 header: type 2, then in the last four bytes the
	// MTU, 0x0500 = 1280.
	err.insert(err.end(), sent.begin(), sent.end());
	Pkt6 ptb(softc, a6("2001:db8:2::1"), a6("2001:db8:ffff::1"), IPPROTO_ICMPV6, err, 0);
	ptb.fin.pi_flx |= PI_ICMPERR;
	ASSERT_TRUE(ptb.sum_ok());
	ASSERT_EQ(ipf_nat6_checkin(&ptb.fin, &pass), 1);
	const uint8_t* p = ptb.data();
	EXPECT_EQ(memcmp(p + 8, a6("2001:db8:2::1").bytes, 16), 0);  // the router stays the sender
	EXPECT_EQ(memcmp(p + 24, a6("2001:db8::5").bytes, 16), 0);
	// 40 bytes of outer IPv6 header and 8 of ICMPv6 put the quoted packet at offset 48.
	const uint8_t* q = p + 48;
	EXPECT_EQ(memcmp(q + 8, a6("2001:db8::5").bytes, 16), 0);
	EXPECT_EQ(memcmp(q + 24, a6("2001:db8:1::9").bytes, 16), 0);
	EXPECT_EQ(q[40] << 8 | q[41], 1234);
	EXPECT_EQ(q[42] << 8 | q[43], 80);
	EXPECT_TRUE(ptb.sum_ok());  // ICMPv6 checksum over the new outer and quoted bytes
	// The quoted segment checks out against its own (restored) pseudo-header.
	EXPECT_EQ(l4sum6(q, q + 40, 20, IPPROTO_TCP), 0);

	// An error about no session of ours is left as it is.
	std::vector<uint8_t> other = err;
	// Index 31 is 8 bytes of ICMPv6 header, 8 into the quoted IPv6 header and the last of the 16
	// source bytes, so ::1 at the end becomes ::0.
	other[8 + 8 + 15] ^= 1;  // quoted source: another address
	Pkt6 stray(softc, a6("2001:db8:2::1"), a6("2001:db8:ffff::1"), IPPROTO_ICMPV6, other, 0);
	stray.fin.pi_flx |= PI_ICMPERR;
	EXPECT_EQ(ipf_nat6_checkin(&stray.fin, &pass), 0);
	// The outer destination is still the public address, so the error was not handed to an inside
	// host by mistake.
	EXPECT_EQ(memcmp(stray.data() + 24, a6("2001:db8:ffff::1").bytes, 16), 0);
}

}  // namespace

namespace {

// A rule the iteration stands on is removed meanwhile: the walk ends there
// (a zeroed rule), the removed rule lives until the token lets it go.
TEST_F(NatCtl, RuleIterationSurvivesTheRemovalOfItsRule)
{
	NatRule a = NatRule::map4("10.0.0.1", "192.0.2.1");
	NatRule b = NatRule::map4("10.0.0.2", "192.0.2.2");
	ASSERT_EQ(add_rule(a), 0);
	ASSERT_EQ(add_rule(b), 0);
	// Larger than the fixed part, to leave room for the names that follow a rule.
	uint8_t* out = user_alloc(IPF_NAT_RULE_WIRE_SIZE + 64);
	auto* it = user_alloc<struct ipf_genericiter>(1);
	*it = {IPFTOKEN_NATRULE, 1, ua(out)};
	ipf_obj o = header(IPFOBJ_GENITER, sizeof(struct ipf_genericiter), it);
	ASSERT_EQ(ioc(IPFC_NAT_ITER, &o, FREAD), 0);
	const auto* w = reinterpret_cast<const ipf_nat_rule_wire*>(out);
	EXPECT_EQ(w->in_size, IPF_NAT_RULE_WIRE_SIZE);
	EXPECT_EQ(w->in_use, 2);  // the list's use and the token's
	int which = 1;
	ASSERT_EQ(ioc_int(IPFC_NAT_FLUSH, &which), 0);
	// Both rules are reported as removed, including the one the iteration still holds.
	EXPECT_EQ(which, 2);
	// A rule stays in the count until its last use is given up, so one remains although the list
	// is empty.
	EXPECT_EQ(softn->ipf_nat_stat.ns_rules, 1u);  // held by the token
	ASSERT_EQ(ioc(IPFC_NAT_ITER, &o, FREAD), 0);
	// w still points into the same output buffer, so it now shows the zeroed rule of the second
	// call.
	EXPECT_EQ(w->in_size, 0u);
	// Reaching the end released the token's use, and with it the rule.
	EXPECT_EQ(softn->ipf_nat_stat.ns_rules, 0u);
}

}  // namespace

namespace {

// A session with a filter rule of its own: the saved rule's pointers
// (group, interfaces, destinations, data) are set; the restored copy has
// none of them and the record tells the caller where the copy is.
TEST_F(NatCtl, APrivateFilterRuleIsRestoredWithoutItsSavedPointers)
{
	ipf_nat_session_wire w = session4("10.0.0.9", 4000, "198.51.100.7", 53, "192.0.2.1", 6000);
	// Says that the record carries a filter rule of its own. Without this flag the saved nat_fr is
	// looked up among live sessions, as the ESRCH case of the hostile records shows.
	w.nat_flags |= SI_NEWFR;
	uint8_t* u = nullptr;
	{
		// Fill the filter-rule slot through the helper's record afterwards.
		uint8_t* rec = user_alloc(NAT_SAVE_FIXED_SZ);
		auto* ipn = reinterpret_cast<ipf_nat_save_record*>(rec);
		memcpy(ipn->ipn_nat, &w, sizeof w);
		auto* fr = reinterpret_cast<ipf_rule_wire*>(ipn->ipn_fr);
		for (uint32_t* slot : {&fr->fr_next, &fr->fr_pnext, &fr->fr_grp, &fr->fr_grphead, &fr->fr_icmpgrp,
		                       &fr->fr_ifas[0], &fr->fr_ifas[3], &fr->fr_ptr, &fr->fr_data, &fr->fr_func})
			*slot = 0x41414140;
		// Sizes, type and use count are set to values that do not fit the record, so a restore
		// that trusted them would read past its end or never free the rule.
		fr->fr_dsize = 4096;
		fr->fr_type = 1;
		fr->fr_ref = 77;
		fr->fr_namelen = 5000;
		fr->fr_size = 408;
		ipn->ipn_dsize = NAT_SAVE_FIXED_SZ;
		const uint32_t total = NAT_SAVE_FIXED_SZ;
		// No NAT rule is included, so the trailing size sits behind a slot of the default length.
		memcpy(rec + nat_save_dsize_off(NAT_SAVE_RULE_SZ), &total, 4);
		ipf_obj o = header(IPFOBJ_NATSAVE, NAT_SAVE_FIXED_SZ, rec);
		ASSERT_EQ(ioc(IPFC_NAT_RESTORE, &o), 0);
		// Kept because the command also writes to the record, and the checks below read what it
		// put there.
		u = rec;
	}
	ASSERT_EQ(sessions(), 1);
	ipf_nat_session* nat = softn->ipf_nat_instances;
	ASSERT_NE(nat->nat_fr, nullptr);
	EXPECT_EQ(nat->nat_fr->fr_grp, nullptr);
	EXPECT_EQ(nat->nat_fr->fr_grphead, nullptr);
	EXPECT_EQ(nat->nat_fr->fr_data, nullptr);
	EXPECT_EQ(nat->nat_fr->fr_dsize, 0);
	// Type and data size are cleared together with the data pointer, so that nothing later looks
	// for data that is not there.
	EXPECT_EQ(nat->nat_fr->fr_type, 0u);
	EXPECT_EQ(nat->nat_fr->fr_ref, 1);
	EXPECT_EQ(nat->nat_fr->fr_ifas[0], nullptr);
	EXPECT_EQ(nat->nat_fr->fr_ptr, nullptr);
	// root may see where the copy lives; the record says so.
	const auto* back = reinterpret_cast<const ipf_nat_session_wire*>(reinterpret_cast<ipf_nat_save_record*>(u)->ipn_nat);
	// Compared through ipf_kaddr_out(), which gives the address in the form the current credential
	// may see.
	EXPECT_EQ(back->nat_fr, ipf_kaddr_out(kauth_cred_get(), nat->nat_fr));
	int which = 0;
	ASSERT_EQ(ioc_int(IPFC_NAT_FLUSH, &which), 0);  // the copy goes with the session (ASan sees a leak otherwise)
	EXPECT_EQ(which, 1);
}

}  // namespace
