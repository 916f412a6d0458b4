// NAT rules, sessions and tables: the NAT soft context of a filter
// instance, its tuneables, the rule and session hash tables, insertion and
// removal of sessions, references, cloning, host maps and the rebuilds of
// the tables at a new size.

#include "netinet/ip_nat.h"

#include "net/if.h"
#include "netinet/ip_frag.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_nat_impl.h"
#include "netinet/ip_proxy.h"
#include "netinet/ip_state.h"
#include "netinet/ip_sync.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "lib/libkern/libkern.h"
#include "sys/systm.h"

// Keeps the NAT rules, sessions and host maps of a filter instance in hash tables, each backed by
// a list that lets the table be rebuilt at another size. Hash values are stored unreduced in the
// objects and taken modulo the table size at use. Sessions hold references on their rule, host map
// and filter rule; removal takes a session out of the tables first and destroys it once the last
// reference is gone. The context is created, initialised, finished and destroyed in that order,
// and `ipf_nat_inited` tells whether tables and locks are usable. Rebuilds and the final session
// dereference take `nat_table_lock` for writing themselves.
bool (*ipf_nat_alloc_fails)(size_t size);

void* ipf_nat_zalloc(size_t size)
{
	// An optional hook can make a chosen allocation fail; while it is null, allocation proceeds
	// normally. Memory comes back zeroed and the call does not sleep, so null must be handled by
	// callers.
	if (ipf_nat_alloc_fails != nullptr && ipf_nat_alloc_fails(size)) return nullptr;
	return kmem_intr_zalloc(size, KM_NONBLOCK);
}

void ipf_nat_free(void* p, size_t size)
{
	// The size must be the one given at allocation, as the kernel allocator needs it to find the
	// right pool.
	if (p != nullptr) kmem_intr_free(p, size);
}

ipf_rule ipfnatblock;

namespace {

constexpr uint32_t HMAX = 0xffffffffu;

ipf_nat_soft* nat_soft(ipf_main_soft* softc)
{
	return static_cast<ipf_nat_soft*>(softc->nat_soft);
}

// Bytes of an array of n elements of size each, 0 when it would not fit
// in the address space (the tuneables accept sizes up to 0x7fffffff).
size_t array_bytes(uint32_t n, size_t each)
{
	// Dividing avoids the overflow that multiplying could cause. With a 32-bit `size_t` and 4-byte
	// elements the limit is 0x3fffffff; 0x40000000 elements would wrap to 0 bytes and are refused.
	if (n == 0 || n > SIZE_MAX / each) return 0;
	return static_cast<size_t>(n) * each;
}

template <class T>
T* alloc_array(uint32_t n)
{
	size_t bytes = array_bytes(n, sizeof(T));
	return bytes == 0 ? nullptr : static_cast<T*>(ipf_nat_zalloc(bytes));
}

template <class T>
void free_array(T* a, uint32_t n)
{
	// `n` must be the count used at allocation, so a size field may be changed only after its old
	// array has been freed.
	if (a != nullptr) ipf_nat_free(a, static_cast<size_t>(n) * sizeof(T));
}

// Number of significant bits of v.
uint32_t bitlen(uint32_t v)
{
	uint32_t n = 0;
	// The bucket limit is built on this: 1000 has 10 significant bits, 1024 has 11, and 0 has
	// none.
	for (; v != 0; v >>= 1) n++;
	return n;
}

bool real_ifp(const void* ifp)
{
	// Both null and the all-ones pointer mean that there is no interface to look into; callers
	// test this before reading fields through the pointer.
	return ifp != nullptr && ifp != reinterpret_cast<const void*>(-1);
}

// The side counters for the session's own version.
ipf_nat_side_stats* session_side(ipf_nat_soft* softn, const ipf_nat_session* nat, int side)
{
	// Chooses by the version of the original side, `nat_v[0]`, even if the translated side has the
	// other version.
	return nat->nat_v[0] == 6 ? &softn->ipf_nat_stat.ns_side6[side] : &softn->ipf_nat_stat.ns_side[side];
}

uint32_t* bucketlen(ipf_nat_soft* softn, int side)
{
	// Reading the IPv4 block is enough, since `install_tables` puts the same array into the block
	// for version 6.
	return softn->ipf_nat_stat.ns_side[side].ns_bucketlen;
}

// Installs the session tables and bucket-length arrays in the context and
// in both versions' statistics blocks.
void install_tables(ipf_nat_soft* softn, ipf_nat_session** tab[2], uint32_t* len[2])
{
	// Tables and lengths are shared by both versions, so the three table pointers must change
	// together. Null entries are accepted, which lets init record a partial set and fini clear it.
	for (int i = 0; i < 2; i++) {
		softn->ipf_nat_table[i] = tab[i];
		softn->ipf_nat_stat.ns_side[i].ns_table = tab[i];
		softn->ipf_nat_stat.ns_side6[i].ns_table = tab[i];
		softn->ipf_nat_stat.ns_side[i].ns_bucketlen = len[i];
		softn->ipf_nat_stat.ns_side6[i].ns_bucketlen = len[i];
	}
}

template <class Bucket, class T>
void append_to_bucket(T*& head, T* n)
{
	Bucket b(head);
	T* last = nullptr;
	// Walks to the end so that a bucket keeps its rules in the order they were added; inserting at
	// the head would reverse their precedence within the bucket.
	for (T* x : b) last = x;
	if (last == nullptr)
		b.insert_head(n);
	else
		Bucket::insert_after(last, n);
}

// Key and netmask length of a rule's plain block: the masked address
// hashed, the prefix length registered.  Other kinds file under key 0 and
// length 0, and so does a mask whose bits are not contiguous, which no
// prefix length describes: such rules are found through the catch-all
// bucket and decided by their own test.
void rule_key(const ipf_nat_addr& na, uint32_t* key, int* bits)
{
	*key = 0;
	*bits = 0;
	if (na.na_atype != FRI_NORMAL) return;
	int b = count4bits(na.na_mask.i6[0]);
	if (b < 0) return;
	*key = ipf_nat_hashfn(na.na_addr.i6[0] & na.na_mask.i6[0], 0, HMAX);
	*bits = b;
}

uint32_t hostmap_key(uint32_t src, uint32_t dst)
{
	// Swapping the two addresses gives the same key, for instance 1 and 2 give 1 + 2 + 3 = 6
	// either way. A search must therefore still compare both addresses.
	return src + dst + (src ^ dst);
}

void free_session(ipf_nat_session* nat)
{
	ipf_nat_free(nat, sizeof(*nat));
}

}  // namespace

// ---------------------------------------------------------------------------
// Tuneables

namespace {
// Each row names a field of the context, its range and, where a table depends on the field, the
// function that rebuilds it. This array is a template: every instance works on its own copy, whose
// size is taken from here both when copying and when freeing.
const ipf_tuneable ipf_nat_tuneables[] = {
	IPF_TUNE_ROW(ipf_nat_soft, ipf_nat_lock, "nat_lock", 0, 1, IPFT_RDONLY, nullptr),
	IPF_TUNE_ROW(ipf_nat_soft, ipf_nat_table_sz, "nat_table_size", 1, 0x7fffffff, 0, ipf_nat_rehash),
	IPF_TUNE_ROW(ipf_nat_soft, ipf_nat_table_max, "nat_table_max", 1, 0x7fffffff, 0, nullptr),
	IPF_TUNE_ROW(ipf_nat_soft, ipf_nat_maprules_sz, "nat_rules_size", 1, 0x7fffffff, 0, ipf_nat_rehash_rules),
	IPF_TUNE_ROW(ipf_nat_soft, ipf_nat_rdrrules_sz, "rdr_rules_size", 1, 0x7fffffff, 0, ipf_nat_rehash_rules),
	IPF_TUNE_ROW(ipf_nat_soft, ipf_nat_hostmap_sz, "hostmap_size", 1, 0x7fffffff, 0, ipf_nat_hostmap_rehash),
	IPF_TUNE_ROW(ipf_nat_soft, ipf_nat_maxbucket, "nat_maxbucket", 1, 0x7fffffff, 0, nullptr),
	IPF_TUNE_ROW(ipf_nat_soft, ipf_nat_logging, "nat_logging", 0, 1, 0, nullptr),
	IPF_TUNE_ROW(ipf_nat_soft, ipf_nat_doflush, "nat_doflush", 0, 1, 0, nullptr),
	IPF_TUNE_ROW(ipf_nat_soft, ipf_nat_table_wm_low, "nat_table_wm_low", 1, 99, 0, nullptr),
	IPF_TUNE_ROW(ipf_nat_soft, ipf_nat_table_wm_high, "nat_table_wm_high", 2, 100, 0, nullptr),
	IPF_TUNE_END,
};
}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

int ipf_nat_main_load(void)
{
	// A shared blocking rule for NAT to hand out. Its starting reference is its own, so balanced
	// use elsewhere does not bring the count to 0.
	memset(&ipfnatblock, 0, sizeof(ipfnatblock));
	ipfnatblock.fr_flags = FR_BLOCK | FR_QUICK;
	ipfnatblock.fr_ref = 1;
	return 0;
}

int ipf_nat_main_unload(void)
{
	return 0;
}

void* ipf_nat_soft_create(ipf_main_soft* softc)
{
	auto* softn = static_cast<ipf_nat_soft*>(ipf_nat_zalloc(sizeof(ipf_nat_soft)));
	if (softn == nullptr) return nullptr;
	// The copy is bound to this context, so a changed tuneable alters this instance's fields and
	// no other's.
	softn->ipf_nat_tune = ipf_tune_array_copy(softn, sizeof(ipf_nat_tuneables), ipf_nat_tuneables);
	if (softn->ipf_nat_tune == nullptr) {
		ipf_nat_soft_destroy(softc, softn);
		return nullptr;
	}
	if (ipf_tune_array_link(softc, softn->ipf_nat_tune) == -1) {
		ipf_nat_soft_destroy(softc, softn);
		return nullptr;
	}
	// An empty list needs its tail set up, which the zeroed allocation alone does not do.
	ipf_nat_rulelist(softn->ipf_nat_list, softn->ipf_nat_list_tail).init();
	// The sizes are only recorded here; the arrays are allocated by init. A tuneable set between
	// the two steps therefore decides the first size.
	softn->ipf_nat_table_max = NAT_TABLE_MAX;
	softn->ipf_nat_table_sz = NAT_SIZE;
	softn->ipf_nat_maprules_sz = NAT_RULES_SIZE;
	softn->ipf_nat_rdrrules_sz = RDR_RULES_SIZE;
	softn->ipf_nat_hostmap_sz = HOSTMAP_SIZE;
	softn->ipf_nat_logging = 1;
	softn->ipf_nat_table_wm_high = 99;
	softn->ipf_nat_table_wm_low = 90;
	softn->ipf_nat_defage = IPF_NAT_DEFAGE;
	softn->ipf_nat_defipage = IPF_NAT_DEFIPAGE;
	softn->ipf_nat_deficmpage = IPF_NAT_DEFICMPAGE;
	return softn;
}

int ipf_nat_soft_init(ipf_main_soft* softc, void* arg)
{
	auto* softn = static_cast<ipf_nat_soft*>(arg);
	uint32_t sz = softn->ipf_nat_table_sz;

	ipf_nat_session** tab[2] = {alloc_array<ipf_nat_session*>(sz), nullptr};
	// Nothing has been stored yet, so this failure leaves nothing to free. Each later failure
	// returns its own negative number and leaves what was allocated in the context for
	// `ipf_nat_soft_fini`.
	if (tab[0] == nullptr) return -1;
	tab[1] = alloc_array<ipf_nat_session*>(sz);
	uint32_t* len[2] = {nullptr, nullptr};
	// Installed even if the second table is null, because that is how fini finds the first. The
	// same is done after each length array below.
	install_tables(softn, tab, len);
	if (tab[1] == nullptr) return -2;
	softn->ipf_nat_map_rules = alloc_array<ipf_nat_rule*>(softn->ipf_nat_maprules_sz);
	if (softn->ipf_nat_map_rules == nullptr) return -3;
	softn->ipf_nat_rdr_rules = alloc_array<ipf_nat_rule*>(softn->ipf_nat_rdrrules_sz);
	if (softn->ipf_nat_rdr_rules == nullptr) return -4;
	softn->ipf_hm_maptable = alloc_array<ipf_hostmap_entry*>(softn->ipf_nat_hostmap_sz);
	if (softn->ipf_hm_maptable == nullptr) return -5;
	len[0] = alloc_array<uint32_t>(sz);
	install_tables(softn, tab, len);
	if (len[0] == nullptr) return -6;
	len[1] = alloc_array<uint32_t>(sz);
	install_tables(softn, tab, len);
	if (len[1] == nullptr) return -7;

	// Zero means that nobody set the limit, as the tuneable accepts nothing below 1. A table size
	// of 2047 has 11 bits and gives a limit of 22 sessions per bucket.
	if (softn->ipf_nat_maxbucket == 0) softn->ipf_nat_maxbucket = 2 * bitlen(sz);
	ipf_nat_queues_init(softc, softn);
	ipf_mutex_init(&softn->ipf_nat_new);
	ipf_mutex_init(&softn->ipf_nat_io);
	// Set last, so that a failed init is not taken for a usable one: fini would otherwise clear
	// lists and destroy locks that were never set up.
	softn->ipf_nat_inited = 1;
	return 0;
}

int ipf_nat_soft_fini(ipf_main_soft* softc, void* arg)
{
	auto* softn = static_cast<ipf_nat_soft*>(arg);

	// Rules and sessions go first, while the tables, queues and locks that their removal uses
	// still exist.
	if (softn->ipf_nat_inited) {
		ipf_nat_clearlist(softc, softn);
		ipf_nat_flushtable(softc, softn);
	}
	// User queues whose rules are all gone.
	for (ipf_timeoutqueue* q = softn->ipf_nat_utqe; q != nullptr;) {
		// The next pointer is read first because the queue may be freed in the following line.
		ipf_timeoutqueue* next = q->tq_next;
		if (q->tq_ref == 0) ipf_freetimeoutqueue(softc, q);
		q = next;
	}
	// The arrays are released with the current size fields, so these must still describe what was
	// allocated. Null arrays from an incomplete init are skipped.
	uint32_t sz = softn->ipf_nat_table_sz;
	for (int i = 0; i < 2; i++) {
		free_array(softn->ipf_nat_table[i], sz);
		free_array(bucketlen(softn, i), sz);
	}
	ipf_nat_session** tab[2] = {nullptr, nullptr};
	uint32_t* len[2] = {nullptr, nullptr};
	// Clearing the pointers, here and for the arrays below, means a repeated call finds nothing to
	// free and a later init starts afresh.
	install_tables(softn, tab, len);
	free_array(softn->ipf_nat_map_rules, softn->ipf_nat_maprules_sz);
	softn->ipf_nat_map_rules = nullptr;
	free_array(softn->ipf_nat_rdr_rules, softn->ipf_nat_rdrrules_sz);
	softn->ipf_nat_rdr_rules = nullptr;
	free_array(softn->ipf_hm_maptable, softn->ipf_nat_hostmap_sz);
	softn->ipf_hm_maptable = nullptr;

	// The queues and mutexes come into being only at the end of init, so they are torn down only
	// if it got that far.
	if (softn->ipf_nat_inited) {
		softn->ipf_nat_inited = 0;
		ipf_nat_queues_fini(softc, softn);
		mutex_destroy(&softn->ipf_nat_new);
		mutex_destroy(&softn->ipf_nat_io);
	}
	return 0;
}

void ipf_nat_soft_destroy(ipf_main_soft* softc, void* arg)
{
	auto* softn = static_cast<ipf_nat_soft*>(arg);
	// Handles a context whose tuneable copy was never made, since creation calls this on failure.
	// The tables are not freed here, so fini must have run before.
	if (softn->ipf_nat_tune != nullptr) {
		ipf_tune_array_unlink(softc, softn->ipf_nat_tune);
		ipf_nat_free(softn->ipf_nat_tune, sizeof(ipf_nat_tuneables));
		softn->ipf_nat_tune = nullptr;
	}
	ipf_nat_free(softn, sizeof(*softn));
}

void ipf_nat_setlock(void* arg, int value)
{
	static_cast<ipf_nat_soft*>(arg)->ipf_nat_lock = value;
}

// The fixed queues, chained for expiry: the twelve TCP queues, then UDP,
// UDP-acknowledged, ICMP, ICMP-acknowledged, other IP and pending.
int ipf_nat_queues_init(ipf_main_soft* softc, ipf_nat_soft* softn)
{
	// Must come first: the loop adjusts the lifetimes it sets, and the fixed queues are linked
	// behind the last TCP queue.
	ipf_sttab_init(softc, softn->ipf_nat_tcptq);
	// Raises shorter TCP lifetimes to the ICMP default. The last state is set after the loop and
	// so keeps `tcp_last_ack` even when that is below this floor.
	for (ipf_timeoutqueue& q : softn->ipf_nat_tcptq)
		if (q.tq_ttl < softn->ipf_nat_deficmpage) q.tq_ttl = softn->ipf_nat_deficmpage;
	softn->ipf_nat_tcptq[IPF_TCP_NSTATES - 1].tq_ttl = softc->tcp_last_ack;

	struct {
		ipf_timeoutqueue* q;
		u_int ttl;
	} fixed[] = {
		{&softn->ipf_nat_udptq, softn->ipf_nat_defage},
		{&softn->ipf_nat_udpacktq, softn->ipf_nat_defage},
		{&softn->ipf_nat_icmptq, softn->ipf_nat_deficmpage},
		{&softn->ipf_nat_icmpacktq, softn->ipf_nat_defage},
		{&softn->ipf_nat_iptq, softn->ipf_nat_defipage},
		{&softn->ipf_nat_pending, 1},
	};
	using qlist = ilist<&ipf_timeoutqueue::tq_next, &ipf_timeoutqueue::tq_pnext>;
	// Each queue is inserted after the previous one, so one walk from the first TCP queue reaches
	// the fixed queues as well. The order in the array is the order of the chain.
	ipf_timeoutqueue* prev = &softn->ipf_nat_tcptq[IPF_TCP_NSTATES - 1];
	for (auto& f : fixed) {
		ipf_queue_init(f.q, f.ttl);
		qlist::init_entry(f.q);
		qlist::insert_after(prev, f.q);
		prev = f.q;
	}
	return 0;
}

void ipf_nat_queues_fini(ipf_main_soft* softc, ipf_nat_soft* softn)
{
	// Takes down the queues one by one; sessions must already be off them, which is why fini
	// flushes the table first.
	ipf_sttab_destroy(softn->ipf_nat_tcptq);
	ipf_queue_destroy(&softn->ipf_nat_udptq);
	ipf_queue_destroy(&softn->ipf_nat_udpacktq);
	ipf_queue_destroy(&softn->ipf_nat_icmptq);
	ipf_queue_destroy(&softn->ipf_nat_icmpacktq);
	ipf_queue_destroy(&softn->ipf_nat_iptq);
	ipf_queue_destroy(&softn->ipf_nat_pending);
}

// ---------------------------------------------------------------------------
// Rule tables

void ipf_nat_addmap(ipf_nat_soft* softn, ipf_nat_rule* np)
{
	uint32_t key;
	int bits;
	rule_key(np->in_osrc, &key, &bits);
	ipf_inet_mask_add(bits, &softn->ipf_nat_map_mask);
	// Keeps the whole key, not the bucket number, so that `ipf_nat_rehash_rules` can file the rule
	// again by a new modulus without hashing its address.
	np->in_hv[1] = key;
	append_to_bucket<ipf_nat_mapbucket>(softn->ipf_nat_map_rules[key % softn->ipf_nat_maprules_sz], np);
}

void ipf_nat_delmap(ipf_nat_soft* softn, ipf_nat_rule* np)
{
	uint32_t key;
	int bits;
	// The length is worked out afresh from the rule, so the address block must not change between
	// add and delete, or another prefix length would be deregistered.
	rule_key(np->in_osrc, &key, &bits);
	// Done whether or not the rule is linked, so each add must be matched by one delete only.
	ipf_inet_mask_del(bits, &softn->ipf_nat_map_mask);
	if (ipf_nat_mapbucket::linked(np)) {
		ipf_nat_mapbucket::remove(np);
		ipf_nat_mapbucket::init_entry(np);
	}
}

void ipf_nat_addrdr(ipf_nat_soft* softn, ipf_nat_rule* np)
{
	uint32_t key;
	int bits;
	// Redirect rules are filed by original destination and use `in_hv[0]`, where map rules use the
	// original source and `in_hv[1]`. A rule that does both can thus be in both tables.
	rule_key(np->in_odst, &key, &bits);
	ipf_inet_mask_add(bits, &softn->ipf_nat_rdr_mask);
	np->in_hv[0] = key;
	append_to_bucket<ipf_nat_rdrbucket>(softn->ipf_nat_rdr_rules[key % softn->ipf_nat_rdrrules_sz], np);
}

void ipf_nat_delrdr(ipf_nat_soft* softn, ipf_nat_rule* np)
{
	uint32_t key;
	int bits;
	rule_key(np->in_odst, &key, &bits);
	ipf_inet_mask_del(bits, &softn->ipf_nat_rdr_mask);
	if (ipf_nat_rdrbucket::linked(np)) {
		ipf_nat_rdrbucket::remove(np);
		// Resetting the links makes the rule count as unlinked, so a second removal does not touch
		// the bucket.
		ipf_nat_rdrbucket::init_entry(np);
	}
}

void ipf_nat_rule_fini(ipf_main_soft* softc, ipf_nat_rule* np)
{
	ipf_nat_addr* blocks[] = {&np->in_odst, &np->in_osrc, &np->in_ndst, &np->in_nsrc};
	for (ipf_nat_addr* na : blocks) {
		// Only lookup blocks hold a reference in `na_ptr`. Their object type lies in the first two
		// bytes of the address and is copied out to pass to the release.
		if (na->na_atype != FRI_LOOKUP || na->na_ptr == nullptr) continue;
		uint16_t type;
		memcpy(&type, na->na_addr.bytes, sizeof(type));
		// This takes `lookup_lock` for writing, so the caller must not hold it. The pointer is
		// cleared afterwards so that a second call releases nothing.
		ipf_lookup_deref(softc, type, na->na_ptr);
		na->na_ptr = nullptr;
	}
	if (np->in_divmp != nullptr) {
		m_freem(np->in_divmp);
		np->in_divmp = nullptr;
	}
}

void ipf_nat_rule_deref(ipf_main_soft* softc, ipf_nat_rule** inp)
{
	ipf_nat_soft* softn = nat_soft(softc);
	ipf_nat_rule* np = *inp;
	*inp = nullptr;
	// The count is not changed under `in_lock`, so callers have to keep other changes to it out
	// themselves.
	if (--np->in_use > 0) return;

	if (np->in_apr != nullptr) {
		ipf_proxy_deref(np->in_apr);
		np->in_apr = nullptr;
	}
	ipf_nat_rule_fini(softc, np);
	// Proxy-made rules are left out of the rule statistics. For the others the two tests are
	// separate, so a rule that both redirects and maps lowers both counters.
	bool counted = (np->in_flags & IPN_PROXYRULE) == 0;
	if (counted) {
		if (np->in_redir & NAT_REDIRECT) softn->ipf_nat_stat.ns_rules_rdr--;
		if (np->in_redir & (NAT_MAP | NAT_MAPBLK)) softn->ipf_nat_stat.ns_rules_map--;
	}
	for (ipf_timeoutqueue*& q : np->in_tqehead) {
		// The rule gives up its use of each user queue and frees the queue only when the delete
		// call returns 0; otherwise it stays on the list.
		if (q != nullptr && ipf_deletetimeoutqueue(q) == 0) ipf_freetimeoutqueue(softc, q);
		q = nullptr;
	}
	if (counted) softn->ipf_nat_stat.ns_rules--;
	mutex_destroy(&np->in_lock);
	ipf_nat_rule_free(np);
}

// ---------------------------------------------------------------------------
// Host maps

ipf_hostmap_entry* ipf_nat_hostmap(ipf_nat_soft* softn, ipf_nat_rule* np, struct in_addr src, struct in_addr dst,
                                   struct in_addr map, uint32_t port)
{
	ipf_nat_stats& st = softn->ipf_nat_stat;
	uint32_t key = hostmap_key(src.s_addr, dst.s_addr);
	// A reference to the table slot, not a copy, so that inserting at the head below updates the
	// table itself.
	ipf_hostmap_entry*& head = softn->ipf_hm_maptable[key % softn->ipf_nat_hostmap_sz];

	for (ipf_hostmap_entry* hm : ipf_hostmap_bucket(head)) {
		if (hm->hm_v != 4 || hm->hm_osrc.i6[0] != src.s_addr || hm->hm_odst.i6[0] != dst.s_addr) continue;
		// Without a rule, an entry of any rule with the same address pair will do.
		if (np != nullptr && hm->hm_ipnat != np) continue;
		// Port 0 on either side matches any port. An entry with port 80 serves requests for 0 and
		// 80, while 443 leads to a new entry.
		if (port == 0 || hm->hm_port == 0 || hm->hm_port == port) {
			st.ns_hm_addref++;
			hm->hm_ref++;
			return hm;
		}
	}
	// A null rule makes the call a pure search, so a miss is counted and nothing is created.
	if (np == nullptr) {
		st.ns_hm_nullnp++;
		return nullptr;
	}
	auto* hm = static_cast<ipf_hostmap_entry*>(ipf_nat_zalloc(sizeof(ipf_hostmap_entry)));
	if (hm == nullptr) {
		st.ns_hm_newfail++;
		return nullptr;
	}
	ipf_hostmap_bucket(head).insert_head(hm);
	// The instance-wide list is what a rebuild walks, so an entry must be on it as well as in its
	// bucket.
	ipf_hostmap_list(softn->ipf_hm_maplist).insert_head(hm);
	hm->hm_ipnat = np;
	// The entry holds its own reference on the rule, separate from that of the session using it;
	// `ipf_nat_hostmapdel` gives it back.
	np->in_use++;
	hm->hm_osrc.i6[0] = src.s_addr;
	hm->hm_odst.i6[0] = dst.s_addr;
	hm->hm_nsrc.i6[0] = map.s_addr;
	hm->hm_port = port;
	hm->hm_hv = key;
	// This first reference belongs to the caller, who returns it through `ipf_nat_hostmapdel`.
	hm->hm_ref = 1;
	hm->hm_v = 4;
	st.ns_hm_new++;
	return hm;
}

void ipf_nat_hostmapdel(ipf_main_soft* softc, ipf_hostmap_entry** hmp)
{
	ipf_hostmap_entry* hm = *hmp;
	*hmp = nullptr;
	// While other holders remain only the count drops. The last one releases the rule and then
	// takes the entry out of both lists before freeing it.
	if (--hm->hm_ref > 0) return;
	ipf_nat_rule_deref(softc, &hm->hm_ipnat);
	ipf_hostmap_bucket::remove(hm);
	ipf_hostmap_list::remove(hm);
	ipf_nat_free(hm, sizeof(*hm));
}

// ---------------------------------------------------------------------------
// Sessions

// The hash step over a session address: the IPv4 word, or all four words
// of an IPv6 address.
static uint32_t addr_hash(const ipf_addr& a, uint32_t l, bool v6)
{
	// `l` carries the result of the previous step, which lets a source hash be fed into the hash
	// of the destination.
	return v6 ? ipf_nat6_hashfn(&a, l) : ipf_nat_hashfn(a.i6[0], l, HMAX);
}

void ipf_nat_hashvalues(const ipf_nat_session* nat, uint32_t hv[2])
{
	// The versions are tested per side, because the original and the translated addresses may
	// differ in family.
	bool v6o = nat->nat_v[0] == 6, v6n = nat->nat_v[1] == 6;
	uint32_t sp0 = 0, dp0 = 0, sp1 = 0, dp1 = 0;
	if ((nat->nat_flags & SI_WILDP) == 0) {
		if (nat->nat_flags & IPN_TCPUDP) {
			sp0 = nat->nat_osport;
			dp0 = nat->nat_odport;
			sp1 = nat->nat_nsport;
			dp1 = nat->nat_ndport;
		} else if (nat->nat_flags & IPN_ICMPQUERY) {
			// An ICMP query has no ports, so its id takes the place of the destination port and
			// the source port stays 0.
			dp0 = nat->nat_oicmpid;
			dp1 = nat->nat_nicmpid;
		}
	}
	// Wildcard sessions leave the ports out.
	uint32_t h0 = addr_hash(nat->nat_odst, addr_hash(nat->nat_osrc, sp0, v6o) + dp0, v6o);
	// The source is hashed with its port, the destination port is added, and the sum seeds the
	// hash of the destination. Code that looks sessions up has to combine the values in the same
	// order.
	uint32_t h1 = addr_hash(nat->nat_ndst, addr_hash(nat->nat_nsrc, sp1, v6n) + dp1, v6n);
	// Outbound sessions put the original side first, others the translated side. The pair is
	// swapped rather than recomputed, so each session has one place in both tables.
	if (nat->nat_dir & NAT_OUTBOUND) {
		hv[0] = h0;
		hv[1] = h1;
	} else {
		hv[0] = h1;
		hv[1] = h0;
	}
}

ipf_nat_side_stats* ipf_nat_side(ipf_nat_soft* softn, const ipf_pktinfo* fin)
{
	// Counters for packets are chosen by the packet's direction, 1 being outbound, and by its
	// version, not by those of a session.
	int side = fin->pi_out ? 1 : 0;
	return fin->pi_v == 6 ? &softn->ipf_nat_stat.ns_side6[side] : &softn->ipf_nat_stat.ns_side[side];
}

int ipf_nat_insert(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_session* nat)
{
	// Addresses, ports, flags and direction must be final by now, since the stored hashes decide
	// where the session is filed and later removed.
	ipf_nat_hashvalues(nat, nat->nat_hv);
	ipf_mutex_init(&nat->nat_lock);
	// A session whose address is also kept in an outside pointer starts with 2 references, one for
	// the tables and one for that pointer.
	nat->nat_ref = nat->nat_me != nullptr ? 2 : 1;
	// Terminated before the name is resolved, as a full-length name would otherwise have no end.
	nat->nat_ifnames[0][LIFNAMSIZ - 1] = '\0';
	int v0 = nat->nat_v[0] == 6 ? 6 : 4, v1 = nat->nat_v[1] == 6 ? 6 : 4;
	if (nat->nat_ifnames[0][0] != '\0') nat->nat_ifps[0] = static_cast<ifnet*>(ipf_resolvenic(softc, nat->nat_ifnames[0], v0));

	if (nat->nat_ifnames[1][0] != '\0') {
		nat->nat_ifnames[1][LIFNAMSIZ - 1] = '\0';
		nat->nat_ifps[1] = static_cast<ifnet*>(ipf_resolvenic(softc, nat->nat_ifnames[1], v1));
	} else if (nat->nat_ptr != nullptr) {
		const char* name = ipf_nat_rule_name(nat->nat_ptr, nat->nat_ptr->in_ifnames[1]);
		// With no second name of its own, the session looks at its rule: if that names a real
		// second interface, the session uses its first interface for both sides. One-letter names
		// and those starting with '-' or '*' do not count.
		if (name != nullptr && strlen(name) > 1 && name[0] != '-' && name[0] != '*') {
			memcpy(nat->nat_ifnames[1], nat->nat_ifnames[0], LIFNAMSIZ);
			nat->nat_ifps[1] = nat->nat_ifps[0];
		}
	}
	for (int i = 0; i < 2; i++)
		if (real_ifp(nat->nat_ifps[i])) nat->nat_mtu[i] = nat->nat_ifps[i]->if_mtu;

	// Fails when a bucket is full. The lock is then undone, but the session's memory stays with
	// the caller.
	if (ipf_nat_hashtab_add(softc, softn, nat) == -1) {
		mutex_destroy(&nat->nat_lock);
		return -1;
	}
	return 0;
}

void ipf_nat_hashtab_link(ipf_nat_soft* softn, ipf_nat_session* nat)
{
	// Does just the hash chains, so that a rebuild can use it for sessions that are already
	// counted and queued. It checks no bucket limit, and existing sessions are therefore kept when
	// the table shrinks.
	uint32_t sz = softn->ipf_nat_table_sz;
	uint32_t h0 = nat->nat_hv[0] % sz, h1 = nat->nat_hv[1] % sz;
	uint32_t* len0 = bucketlen(softn, 0);
	uint32_t* len1 = bucketlen(softn, 1);
	// A bucket going from 0 to 1 sessions becomes one more in use; unlinking takes that back when
	// the length returns to 0.
	if (len0[h0]++ == 0) softn->ipf_nat_stat.ns_side[0].ns_inuse++;
	if (len1[h1]++ == 0) softn->ipf_nat_stat.ns_side[1].ns_inuse++;
	ipf_nat_bucket<0>(softn->ipf_nat_table[0][h0]).insert_head(nat);
	ipf_nat_bucket<1>(softn->ipf_nat_table[1][h1]).insert_head(nat);
}

void ipf_nat_hashtab_unlink(ipf_nat_soft* softn, ipf_nat_session* nat)
{
	// The bucket is derived again from the stored hash, so the table size must be the one under
	// which the session was linked.
	uint32_t sz = softn->ipf_nat_table_sz;
	uint32_t h0 = nat->nat_hv[0] % sz, h1 = nat->nat_hv[1] % sz;
	uint32_t* len0 = bucketlen(softn, 0);
	uint32_t* len1 = bucketlen(softn, 1);
	// Each side is tested on its own, so a session already out of a chain does not lower that
	// bucket's length again.
	if (ipf_nat_bucket<0>::linked(nat)) {
		if (--len0[h0] == 0) softn->ipf_nat_stat.ns_side[0].ns_inuse--;
		ipf_nat_bucket<0>::remove(nat);
		ipf_nat_bucket<0>::init_entry(nat);
	}
	if (ipf_nat_bucket<1>::linked(nat)) {
		if (--len1[h1] == 0) softn->ipf_nat_stat.ns_side[1].ns_inuse--;
		ipf_nat_bucket<1>::remove(nat);
		ipf_nat_bucket<1>::init_entry(nat);
	}
}

int ipf_nat_hashtab_add(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_session* nat)
{
	uint32_t sz = softn->ipf_nat_table_sz;
	uint32_t h0 = nat->nat_hv[0] % sz, h1 = nat->nat_hv[1] % sz;
	// Both limits are checked before anything is linked, so a refusal changes only a counter. With
	// a limit of 22, a bucket holding 21 sessions accepts one more and a bucket holding 22 does
	// not.
	if (bucketlen(softn, 0)[h0] >= softn->ipf_nat_maxbucket) {
		session_side(softn, nat, 0)->ns_bucket_max++;
		return -1;
	}
	if (bucketlen(softn, 1)[h1] >= softn->ipf_nat_maxbucket) {
		session_side(softn, nat, 1)->ns_bucket_max++;
		return -1;
	}
	ipf_nat_instlist(softn->ipf_nat_instances).insert_head(nat);
	ipf_nat_hashtab_link(softn, nat);
	ipf_nat_setqueue(softc, softn, nat);
	session_side(softn, nat, nat->nat_dir & 1)->ns_added++;
	// The counts by protocol and of wildcard sessions are not raised here; the creator must do so,
	// as `ipf_nat_clone` does, because removal lowers them.
	softn->ipf_nat_stat.ns_active++;
	return 0;
}

namespace {

// Step 2 of the removal: out of the instance list and both buckets.
bool unlink_session(ipf_nat_soft* softn, ipf_nat_session* nat)
{
	// False means that an earlier delete already took the session out and other holders kept it
	// alive; `ipf_nat_delete` uses this to keep the orphan count right.
	if (!ipf_nat_instlist::linked(nat)) return false;
	ipf_nat_hashtab_unlink(softn, nat);
	ipf_nat_instlist::remove(nat);
	ipf_nat_instlist::init_entry(nat);
	if (nat->nat_flags & SI_WILDP) softn->ipf_nat_stat.ns_wilds--;
	return true;
}

void destroy_session(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_session* nat)
{
	ipf_nat_stats& st = softn->ipf_nat_stat;
	st.ns_proto[nat->nat_pr[0] & 0xff]--;
	if (nat->nat_fr != nullptr) (void)ipf_derefrule(softc, &nat->nat_fr);
	if (nat->nat_hm != nullptr) ipf_nat_hostmapdel(softc, &nat->nat_hm);
	if (nat->nat_ptr != nullptr) {
		// Has to precede the dereference, which may free the rule.
		nat->nat_ptr->in_space++;
		ipf_nat_rule_deref(softc, &nat->nat_ptr);
	}
	if (nat->nat_aps != nullptr) {
		ipf_proxy_free(softc, nat->nat_aps);
		nat->nat_aps = nullptr;
	}
	mutex_destroy(&nat->nat_lock);
	// Lowered on destruction and not on unlinking, so orphans still count as active.
	st.ns_active--;
	// Fragment entries may refer to the session, so they are told to forget it before its memory
	// goes.
	ipf_frag_natforget(softc, nat);
	free_session(nat);
}

}  // namespace

void ipf_nat_delete(ipf_main_soft* softc, ipf_nat_session* nat, int reason)
{
	// The caller must hold `nat_table_lock` for writing, as `ipf_nat_deref` does, since the lists
	// and counters change here.
	ipf_nat_soft* softn = nat_soft(softc);
	ipf_nat_stats& st = softn->ipf_nat_stat;

	// Logged while the session is still complete; reason 0 removes it silently.
	if (reason != 0 && softn->ipf_nat_logging) ipf_nat_log(softc, softn, nat, reason);
	bool removed = unlink_session(softn, nat);

	// The outside pointer is cleared so that it cannot lead to freed memory, and the reference
	// counted for it at insertion is dropped with it.
	if (nat->nat_me != nullptr) {
		*nat->nat_me = nullptr;
		nat->nat_me = nullptr;
		nat->nat_ref--;
	}
	if (nat->nat_tqe.qe_queue != nullptr) ipf_deletequeueentry(&nat->nat_tqe);
	if (nat->nat_sync != nullptr) {
		ipf_sync_del_nat(softc->sync_soft, nat->nat_sync);
		nat->nat_sync = nullptr;
	}

	mutex_enter(&nat->nat_lock);
	if (reason == NL_EXPIRE) st.ns_expire++;
	// A failed state creation held two references of its own.
	int held = reason == NL_DESTROY ? 2 : 1;
	// Others still hold the session, so it stays in memory as an orphan. With 3 references and an
	// outside pointer, clearing that pointer leaves 2 and the removal leaves 1, which the
	// remaining holder gives back later.
	if (nat->nat_ref > held) {
		nat->nat_ref -= held;
		mutex_exit(&nat->nat_lock);
		if (removed) st.ns_orphans++;
		return;
	}
	mutex_exit(&nat->nat_lock);

	nat->nat_ref = 0;
	// The session was unlinked by an earlier call that counted it as an orphan, and this call ends
	// that state.
	if (!removed) st.ns_orphans--;
	destroy_session(softc, softn, nat);
}

void ipf_nat_deref(ipf_main_soft* softc, ipf_nat_session** natp)
{
	ipf_nat_session* nat = *natp;
	*natp = nullptr;
	// Giving back a reference that is not the last needs the session's lock only, not the table
	// lock.
	mutex_enter(&nat->nat_lock);
	if (nat->nat_ref > 1) {
		nat->nat_ref--;
		mutex_exit(&nat->nat_lock);
		return;
	}
	// Released first because `ipf_nat_delete` takes this lock again, and because the table lock
	// comes before the session lock in order.
	mutex_exit(&nat->nat_lock);
	// Taken here, so the caller must not hold `nat_table_lock` on entry.
	rw_guard g(&softc->nat_table_lock, RW_WRITER);
	ipf_nat_delete(softc, nat, NL_EXPIRE);
}

ipf_nat_session* ipf_nat_clone(ipf_pktinfo* fin, ipf_nat_session* nat)
{
	ipf_main_soft* softc = fin->pi_main_soft;
	ipf_nat_soft* softn = nat_soft(softc);

	auto* clone = static_cast<ipf_nat_session*>(ipf_nat_zalloc(sizeof(ipf_nat_session)));
	if (clone == nullptr) {
		ipf_nat_side(softn, fin)->ns_clone_nomem++;
		return nullptr;
	}
	memcpy(static_cast<void*>(clone), nat, sizeof(*clone));
	// The byte copy includes the original's mutex, whose state must not be carried over;
	// `ipf_nat_insert` initialises a new one.
	memset(&clone->nat_lock, 0, sizeof(clone->nat_lock));
	// The copy is on no list, owns no caller's pointer and has its own
	// synchronisation entry.
	ipf_nat_instlist::init_entry(clone);
	ipf_nat_bucket<0>::init_entry(clone);
	ipf_nat_bucket<1>::init_entry(clone);
	clone->nat_me = nullptr;
	clone->nat_sync = nullptr;
	// The copy is marked as cloned and loses the flag that marks a session to be cloned.
	clone->nat_flags = (clone->nat_flags & ~SI_CLONE) | SI_CLONED;
	clone->nat_rev = fin->pi_rev;
	clone->nat_aps = nullptr;
	memset(&clone->nat_tqe, 0, sizeof(clone->nat_tqe));
	clone->nat_tqe.qe_parent = clone;
	// Taken before insertion and returned if that fails. References on the rule and the filter
	// rule are taken only after success, so the failure path need not undo them and frees the
	// memory directly.
	if (clone->nat_hm != nullptr) clone->nat_hm->hm_ref++;

	if (ipf_nat_insert(softc, softn, clone) == -1) {
		if (clone->nat_hm != nullptr) ipf_nat_hostmapdel(softc, &clone->nat_hm);
		free_session(clone);
		ipf_nat_side(softn, fin)->ns_insert_fail++;
		return nullptr;
	}
	// The copy is destroyed like any session: it holds its share of every
	// count that destruction gives back.
	softn->ipf_nat_stat.ns_proto[clone->nat_pr[0] & 0xff]++;
	if (clone->nat_flags & SI_WILDP) softn->ipf_nat_stat.ns_wilds++;
	if (clone->nat_ptr != nullptr) {
		if (softn->ipf_nat_logging) ipf_nat_log(softc, softn, clone, NL_CLONE);
		clone->nat_ptr->in_use++;
	}
	if (clone->nat_fr != nullptr) {
		mutex_enter(&clone->nat_fr->fr_lock);
		clone->nat_fr->fr_ref++;
		mutex_exit(&clone->nat_fr->fr_lock);
	}
	// TCP copies get their timeout queue from the current packet, since the queue entry was wiped
	// above and does not carry over the original's place.
	if (clone->nat_pr[0] == IPPROTO_TCP)
		(void)ipf_tcp_age(&clone->nat_tqe, fin, softn->ipf_nat_tcptq, clone->nat_flags, 2);
	clone->nat_sync = ipf_sync_new(softc, SMC_NAT, fin, clone);
	if (softn->ipf_nat_logging) ipf_nat_log(softc, softn, clone, NL_CLONE);
	return clone;
}

// ---------------------------------------------------------------------------
// Rebuilds

int ipf_nat_rehash(ipf_main_soft* softc, ipf_tuneable* t, uint32_t value)
{
	ipf_nat_soft* softn = nat_soft(softc);
	uint32_t old = softn->ipf_nat_table_sz;
	if (value == old) return 0;
	// Before the tables exist (or after they are gone) the size is only
	// remembered for the next initialisation.
	if (!softn->ipf_nat_inited) {
		softn->ipf_nat_table_sz = value;
		return 0;
	}

	// All four arrays are obtained before the lock is taken and before the old ones are touched,
	// so running out of memory leaves the working tables as they were.
	ipf_nat_session** tab[2] = {alloc_array<ipf_nat_session*>(value), nullptr};
	uint32_t* len[2] = {nullptr, nullptr};
	int err = 0;
	if (tab[0] == nullptr) {
		err = IPF_NAT_ERR_REHASH_TAB0;
	} else if ((tab[1] = alloc_array<ipf_nat_session*>(value)) == nullptr) {
		err = IPF_NAT_ERR_REHASH_TAB1;
	} else if ((len[0] = alloc_array<uint32_t>(value)) == nullptr) {
		err = IPF_NAT_ERR_REHASH_LEN0;
	} else if ((len[1] = alloc_array<uint32_t>(value)) == nullptr) {
		err = IPF_NAT_ERR_REHASH_LEN1;
	}
	if (err != 0) {
		// Arrays not reached are null and are skipped, so one loop cleans up after whichever
		// allocation failed.
		for (int i = 0; i < 2; i++) {
			free_array(tab[i], value);
			free_array(len[i], value);
		}
		softc->last_error = err;
		return ENOMEM;
	}

	rw_guard g(&softc->nat_table_lock, RW_WRITER);
	for (int i = 0; i < 2; i++) {
		free_array(softn->ipf_nat_table[i], old);
		free_array(bucketlen(softn, i), old);
	}
	install_tables(softn, tab, len);
	// The limit follows the new size and replaces the former one: 1000 buckets have 10 bits and
	// allow 20 sessions each.
	softn->ipf_nat_maxbucket = 2 * bitlen(value);
	softn->ipf_nat_table_sz = value;
	// Linking counts the used buckets again, so keeping the old numbers would count them twice.
	softn->ipf_nat_stat.ns_side[0].ns_inuse = 0;
	softn->ipf_nat_stat.ns_side[1].ns_inuse = 0;
	for (ipf_nat_session* nat : ipf_nat_instlist(softn->ipf_nat_instances)) {
		// The old chains went with the old arrays.
		ipf_nat_bucket<0>::init_entry(nat);
		ipf_nat_bucket<1>::init_entry(nat);
		// The stored hash is reduced by the new size: hash 1000 moves from bucket 111 of 127 to
		// bucket 235 of 255. The size field must already be updated, as linking reads it.
		ipf_nat_hashtab_link(softn, nat);
	}
	return 0;
}

int ipf_nat_rehash_rules(ipf_main_soft* softc, ipf_tuneable* t, uint32_t value)
{
	ipf_nat_soft* softn = nat_soft(softc);
	// One function serves both rule tuneables and tells them apart by the address of the field
	// that the tuneable points to.
	bool map = t->tu_target.addr == &softn->ipf_nat_maprules_sz;
	uint32_t& size = map ? softn->ipf_nat_maprules_sz : softn->ipf_nat_rdrrules_sz;
	// References to the context's own fields, so the assignments below replace the table and its
	// size there.
	ipf_nat_rule**& table = map ? softn->ipf_nat_map_rules : softn->ipf_nat_rdr_rules;
	if (value == size) return 0;
	if (!softn->ipf_nat_inited) {
		size = value;
		return 0;
	}

	ipf_nat_rule** nt = alloc_array<ipf_nat_rule*>(value);
	if (nt == nullptr) {
		softc->last_error = IPF_NAT_ERR_REHASH_RULES;
		return ENOMEM;
	}
	rw_guard g(&softc->nat_table_lock, RW_WRITER);
	free_array(table, size);
	table = nt;
	size = value;
	// Walking the rule list from its start and appending puts the rules of each bucket in list
	// order.
	for (ipf_nat_rule* np : ipf_nat_rulelist(softn->ipf_nat_list, softn->ipf_nat_list_tail)) {
		// A rule that both maps and redirects is handled in one table per call, and its links in
		// the other table are left alone.
		if (map && (np->in_redir & (NAT_MAP | NAT_MAPBLK))) {
			ipf_nat_mapbucket::init_entry(np);
			append_to_bucket<ipf_nat_mapbucket>(nt[np->in_hv[1] % value], np);
		} else if (!map && (np->in_redir & NAT_REDIRECT)) {
			ipf_nat_rdrbucket::init_entry(np);
			append_to_bucket<ipf_nat_rdrbucket>(nt[np->in_hv[0] % value], np);
		}
	}
	return 0;
}

int ipf_nat_hostmap_rehash(ipf_main_soft* softc, ipf_tuneable* t, uint32_t value)
{
	ipf_nat_soft* softn = nat_soft(softc);
	if (value == softn->ipf_nat_hostmap_sz) return 0;
	if (!softn->ipf_nat_inited) {
		softn->ipf_nat_hostmap_sz = value;
		return 0;
	}
	ipf_hostmap_entry** nt = alloc_array<ipf_hostmap_entry*>(value);
	if (nt == nullptr) {
		softc->last_error = IPF_NAT_ERR_REHASH_HOSTMAP;
		return ENOMEM;
	}
	rw_guard g(&softc->nat_table_lock, RW_WRITER);
	// Freed with the old size, so this must come before the size field is changed.
	free_array(softn->ipf_hm_maptable, softn->ipf_nat_hostmap_sz);
	softn->ipf_hm_maptable = nt;
	softn->ipf_nat_hostmap_sz = value;
	// Entries are reached through the instance-wide list, which does not depend on the buckets
	// just freed. Their references are unaffected, as only the bucket links change.
	for (ipf_hostmap_entry* hm : ipf_hostmap_list(softn->ipf_hm_maplist)) {
		ipf_hostmap_bucket::init_entry(hm);
		// `hm_hv` holds the full key from creation, so the addresses need not be hashed again.
		ipf_hostmap_bucket(nt[hm->hm_hv % value]).insert_head(hm);
	}
	return 0;
}
