// Doubles of what the NAT table and allocation code calls in the filter
// core, the rule code, the control code, the synchronisation code and the
// other NAT modules, for the host tests of ip_nat*.cpp.  Each records what
// the tests need to see.

#include "netinet/tests/ip_nat_host_doubles.h"

#include "netinet/ip_fil_obj.h"
#include "netinet/ip_state.h"
#include "netinet/ip_sync.h"
#include "lib/libkern/libkern.h"
#include "sys/kmem.h"

// Replaces what the NAT code calls outside itself, and keeps the scripted answers and the recorded
// calls in one global, natd. A test sets the answer fields before a call and reads the counters
// and lists after it; reset() puts both back to their defaults between tests. The queue, mask and
// rule doubles keep counts on the objects passed in, while the session lookups scan the instance
// list and so do not depend on the hash tables being right.
nat_doubles natd;

void nat_doubles::reset()
{
	*this = nat_doubles{};
}

// ---- filter core
void ipf_mutex_init(kmutex_t* m)
{
	mutex_init(m, MUTEX_DEFAULT, SPL_NONE);
}

ipf_tuneable* ipf_tune_array_copy(void* base, size_t size, const ipf_tuneable* tmpl)
{
	if (natd.tune_copy_fails) return nullptr;
	auto* copy = static_cast<ipf_tuneable*>(kmem_alloc(size, KM_NONBLOCK));
	memcpy(copy, tmpl, size);
	size_t n = size / sizeof(ipf_tuneable);
	for (size_t i = 0; i < n && copy[i].tu_name != nullptr; i++) {
		// The template's target is an offset into the context, so the copy turns it into an
		// address under base.
		copy[i].tu_target.addr = static_cast<char*>(base) + tmpl[i].tu_target.offset;
		// The last named row gets a null link, so a walk along tu_next never reaches the unnamed
		// terminator.
		copy[i].tu_next = (i + 1 < n && copy[i + 1].tu_name != nullptr) ? &copy[i + 1] : nullptr;
	}
	return copy;
}
int ipf_tune_array_link(ipf_main_soft*, ipf_tuneable* array)
{
	natd.tune_links++;
	return array == nullptr ? -1 : 0;
}
int ipf_tune_array_unlink(ipf_main_soft*, ipf_tuneable*)
{
	natd.tune_links--;
	return 0;
}

int ipf_deletetimeoutqueue(ipf_timeoutqueue* q)
{
	// The result is the number of references left; at 0 the caller goes on to
	// ipf_freetimeoutqueue.
	return --q->tq_ref;
}
void ipf_freetimeoutqueue(ipf_main_soft*, ipf_timeoutqueue* q)
{
	// Nothing is released here, so a test can pass queues that live on its own stack.
	natd.freed_queues.push_back(q);
}
void ipf_queueappend(u_int ticks, ipf_queueentry* tqe, ipf_timeoutqueue* q, void* parent)
{
	// The entry is not linked into the queue's list; membership is just this pointer and the
	// queue's count.
	tqe->qe_queue = q;
	tqe->qe_parent = parent;
	tqe->qe_die = ticks + q->tq_ttl;
	q->tq_ref++;
}
void ipf_movequeue(u_int ticks, ipf_queueentry* tqe, ipf_timeoutqueue*, ipf_timeoutqueue* to)
{
	tqe->qe_touched = ticks;
	tqe->qe_die = ticks + to->tq_ttl;
}
void ipf_deletequeueentry(ipf_queueentry* tqe)
{
	// An entry without a queue is left alone, so a repeated call does not drop the count twice.
	if (tqe->qe_queue != nullptr) tqe->qe_queue->tq_ref--;
	tqe->qe_queue = nullptr;
}
void ipf_queue_init(ipf_timeoutqueue* q, u_int ttl)
{
	memset(q, 0, sizeof(*q));
	mutex_init(&q->tq_lock, MUTEX_DEFAULT, SPL_NONE);
	q->tq_ttl = ttl;
	itailq<&ipf_queueentry::qe_next, &ipf_queueentry::qe_pnext>(q->tq_head, q->tq_tail).init();
}
void ipf_queue_destroy(ipf_timeoutqueue* q)
{
	mutex_destroy(&q->tq_lock);
}

void ipf_inet_mask_add(int bits, ipf_inet_maskset* set)
{
	set->ms_count[bits]++;
}
void ipf_inet_mask_del(int bits, ipf_inet_maskset* set)
{
	set->ms_count[bits]--;
}
int count4bits(uint32_t mask)
{
	uint32_t m = ntohl(mask);
	int n = 0;
	while (m & 0x80000000u) {
		n++;
		m <<= 1;
	}
	return m == 0 ? n : -1;
}
uint32_t ipf_kaddr_out(const kauth_cred_t cred, const void* p)
{
	return cred == nullptr ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// ---- rules code
void* ipf_resolvenic(ipf_main_soft*, const char* name, int)
{
	natd.resolved.push_back(name);
	return natd.resolve_to;
}
int ipf_ifpaddr(ipf_main_soft*, int, int, void*, ipf_addr* inp, ipf_addr* inpmask)
{
	if (natd.ifaddr == 0) return -1;
	inp->i6[0] = natd.ifaddr;
	if (inpmask != nullptr) inpmask->i6[0] = 0xffffffffu;
	return 0;
}
int ipf_derefrule(ipf_main_soft*, ipf_rule** frp)
{
	(*frp)->fr_ref--;
	*frp = nullptr;
	return -1;
}

// ---- control code
uint32_t ipf_random(void)
{
	// Scripted values are handed out in order; once they run out the answer is 0.
	if (natd.random_next < natd.randoms.size()) return natd.randoms[natd.random_next++];
	return 0;
}

// ---- synchronisation
ipf_sync_list* ipf_sync_new(ipf_main_soft*, int, ipf_pktinfo*, void*)
{
	natd.sync_new++;
	// The address is just a non-null token that shows an entry was made.
	return reinterpret_cast<ipf_sync_list*>(&natd);
}
void ipf_sync_del_nat(void*, ipf_sync_list*)
{
	natd.sync_del++;
}

// ---- the other NAT modules
void ipf_nat_setqueue(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_session* nat)
{
	ipf_queueappend(softc->ticks, &nat->nat_tqe, &softn->ipf_nat_iptq, nat);
}
void ipf_nat_log(ipf_main_soft*, ipf_nat_soft*, ipf_nat_session*, unsigned action)
{
	natd.logged.push_back(action);
}
int ipf_nat_flushtable(ipf_main_soft* softc, ipf_nat_soft* softn)
{
	int n = 0;
	// The safe walk is needed because ipf_nat_delete takes the session off this very list.
	for (ipf_nat_session* nat : ipf_nat_instlist(softn->ipf_nat_instances).safe()) {
		ipf_nat_delete(softc, nat, NL_FLUSH);
		n++;
	}
	return n;
}
int ipf_nat_clearlist(ipf_main_soft* softc, ipf_nat_soft* softn)
{
	int n = 0;
	ipf_nat_rulelist list(softn->ipf_nat_list, softn->ipf_nat_list_tail);
	while (ipf_nat_rule* np = list.first()) {
		// The rule leaves the list and its tables before the reference is dropped, since that may
		// free it.
		list.remove(np);
		if (np->in_redir & NAT_REDIRECT) ipf_nat_delrdr(softn, np);
		if (np->in_redir & (NAT_MAP | NAT_MAPBLK)) ipf_nat_delmap(softn, np);
		np->in_flags |= IPN_DELETE;
		ipf_nat_rule_deref(softc, &np);
		n++;
	}
	return n;
}

namespace {

// Packet ports are in host order and session ports in network order, hence the htons. Without a
// TCP or UDP flag or protocol the ports do not count and the answer is true.
bool ports_match(const ipf_pktinfo* fin, uint32_t flags, uint32_t p, uint16_t a, uint16_t b)
{
	if ((flags & IPN_TCPUDP) == 0 && p != 6 && p != 17) return true;
	return a == htons(static_cast<uint16_t>(fin->pi_data[0])) && b == htons(static_cast<uint16_t>(fin->pi_data[1]));
}

}  // namespace

// The sessions of a packet coming back: outbound sessions by their
// translated side, inbound ones by their untranslated side.
ipf_nat_session* ipf_nat_inlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, struct in_addr src,
                                  struct in_addr mapdst)
{
	auto* softn = static_cast<ipf_nat_soft*>(fin->pi_main_soft->nat_soft);
	natd.inlookups++;
	for (ipf_nat_session* nat : ipf_nat_instlist(softn->ipf_nat_instances)) {
		if (nat->nat_dir & NAT_OUTBOUND) {
			if (nat->nat_ndstip == src.s_addr && nat->nat_nsrcip == mapdst.s_addr &&
			    ports_match(fin, flags, p, nat->nat_ndport, nat->nat_nsport))
				return nat;
		} else if (nat->nat_osrcip == src.s_addr && nat->nat_odstip == mapdst.s_addr &&
		           ports_match(fin, flags, p, nat->nat_osport, nat->nat_odport)) {
			return nat;
		}
	}
	return nullptr;
}

// The mirror of ipf_nat_inlookup: outbound sessions are matched by their original side, the others
// by their translated side with the ends swapped.
ipf_nat_session* ipf_nat_outlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, struct in_addr src,
                                   struct in_addr dst)
{
	auto* softn = static_cast<ipf_nat_soft*>(fin->pi_main_soft->nat_soft);
	natd.outlookups++;
	for (ipf_nat_session* nat : ipf_nat_instlist(softn->ipf_nat_instances)) {
		if (nat->nat_dir & NAT_OUTBOUND) {
			if (nat->nat_osrcip == src.s_addr && nat->nat_odstip == dst.s_addr &&
			    ports_match(fin, flags, p, nat->nat_osport, nat->nat_odport))
				return nat;
		} else if (nat->nat_ndstip == src.s_addr && nat->nat_nsrcip == dst.s_addr &&
		           ports_match(fin, flags, p, nat->nat_ndport, nat->nat_nsport)) {
			return nat;
		}
	}
	return nullptr;
}

int ipf_nat_newrdr(ipf_pktinfo*, ipf_nat_session*, ipf_nat_infosave*)
{
	// Counts the call and refuses, so no redirect session is ever set up through this double.
	natd.newrdr++;
	return -1;
}

// The lookup framework stays out of this program: a rule's lookup object
// is only ever dropped.
#include "netinet/ip_lookup.h"
// Being weak, this gives way to an ordinary definition if one is linked in.
__attribute__((weak)) void ipf_lookup_deref(ipf_main_soft*, int, void*) {}
// Nor do destination lists: no node is chosen.
__attribute__((weak)) int ipf_dstlist_select_node(ipf_pktinfo*, void*, uint32_t*, ipf_dest*) { return -1; }
