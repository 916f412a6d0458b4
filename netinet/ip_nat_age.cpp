// NAT session ageing, flushing, interface changes and the NAT log.
//
// Every session sits on one timeout queue: a fixed one chosen by protocol
// and TCP state, or its rule's own queue.  The slow timer's expiry pass
// removes what has run out and runs the early flush when creation found
// the table nearly full.  Expiry, flushes and interface changes hold the
// NAT table lock for writing; queue moves on the packet path hold the
// session lock (membership is guarded by each queue's own lock).
#include "netinet/ip_nat.h"

#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "netinet/in.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_log.h"
#include "netinet/ip_nat_rec.h"
#include "netinet/ip_state.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

namespace {

inline ipf_nat_soft* nat_soft(ipf_main_soft* softc) { return static_cast<ipf_nat_soft*>(softc->nat_soft); }

inline bool real_ifp(const void* ifp) { return ifp != nullptr && ifp != reinterpret_cast<void*>(-1); }

// The queue of a TCP state, bounded: states come from sessions that user
// space may have restored.
inline ipf_timeoutqueue* tcp_queue(ipf_nat_soft* softn, u_int state)
{
	return &softn->ipf_nat_tcptq[state < IPF_TCP_NSTATES ? state : IPF_TCP_NSTATES - 1];
}

void queue_move_or_append(ipf_main_soft* softc, ipf_nat_session* nat, ipf_timeoutqueue* to)
{
	ipf_queueentry* tqe = &nat->nat_tqe;
	if (tqe->qe_queue != nullptr)
		ipf_movequeue(softc->ticks, tqe, tqe->qe_queue, to);
	else
		ipf_queueappend(softc->ticks, tqe, to, nat);
}

// Deletes entries from the head of q whose time has come.
int expire_queue(ipf_main_soft* softc, ipf_timeoutqueue* q)
{
	int n = 0;
	for (ipf_queueentry* tqe; (tqe = q->tq_head) != nullptr && tqe->qe_die <= softc->ticks;) {
		ipf_nat_delete(softc, static_cast<ipf_nat_session*>(tqe->qe_parent), NL_EXPIRE);
		n++;
	}
	return n;
}

// Interface form of an address block: address 0 with a full mask.
bool is_ifaddr_block(const ipf_nat_addr& na, int v)
{
	if (v == 6)
		return na.na_addr.i6[0] == 0 && na.na_addr.i6[1] == 0 && na.na_addr.i6[2] == 0 && na.na_addr.i6[3] == 0 &&
		       na.na_mask.i6[0] == 0xffffffffu && na.na_mask.i6[1] == 0xffffffffu &&
		       na.na_mask.i6[2] == 0xffffffffu && na.na_mask.i6[3] == 0xffffffffu;
	return na.na_addr.i6[0] == 0 && na.na_mask.i6[0] == 0xffffffffu;
}

uint32_t addr_sum(const ipf_addr& a, int v)
{
	if (v == 4) return ntohl(a.i6[0]);
	uint32_t s = 0;
	for (uint32_t w : a.i6) s += w;
	return s;
}

uint32_t fold(uint32_t x)
{
	x = (x & 0xffff) + (x >> 16);
	return (x & 0xffff) + (x >> 16);
}

void sync_session(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_session* nat, struct ifnet* ifp)
{
	ipf_nat_rule* np = nat->nat_ptr;
	if (np != nullptr) {
		int v = np->in_v[1] == 6 ? 6 : 4;
		if ((np->in_redir & NAT_MAP) != 0) {
			if (!is_ifaddr_block(np->in_nsrc, v)) return;
		} else if (np->in_redir == NAT_REDIRECT) {
			if (!is_ifaddr_block(np->in_ndst, v)) return;
		}
	}
	if (ifp != nullptr && ifp != nat->nat_ifps[0] && ifp != nat->nat_ifps[1]) return;

	nat->nat_ifnames[0][LIFNAMSIZ - 1] = '\0';
	nat->nat_ifnames[1][LIFNAMSIZ - 1] = '\0';
	nat->nat_ifps[0] = static_cast<struct ifnet*>(ipf_resolvenic(softc, nat->nat_ifnames[0], nat->nat_v[0]));
	if (real_ifp(nat->nat_ifps[0])) nat->nat_mtu[0] = nat->nat_ifps[0]->if_mtu;
	if (nat->nat_ifnames[1][0] != '\0')
		nat->nat_ifps[1] = static_cast<struct ifnet*>(ipf_resolvenic(softc, nat->nat_ifnames[1], nat->nat_v[1]));
	else
		nat->nat_ifps[1] = nat->nat_ifps[0];
	if (real_ifp(nat->nat_ifps[1])) nat->nat_mtu[1] = nat->nat_ifps[1]->if_mtu;
	if (!real_ifp(nat->nat_ifps[0])) return;

	// The translated source follows the interface's address.  The
	// checksum delta is adjusted only together with the address it
	// stands for, for both versions.
	int v = nat->nat_v[0] == 6 ? 6 : 4;
	ipf_addr in{}, mask{};
	if (ipf_ifpaddr(softc, v, FRI_DYNAMIC, nat->nat_ifps[0], &in, &mask) == -1) return;
	uint32_t sum1 = addr_sum(nat->nat_nsrc, v);
	uint32_t sum2 = addr_sum(in, v);
	if (sum1 == sum2) return;
	nat->nat_nsrc = in;
	uint32_t sumd = ipf_nat_cksum_delta(sum1, sum2) + nat->nat_sumd;
	nat->nat_sumd = fold(sumd);
	nat->nat_pseudo = nat->nat_sumd;
	// Replies now come to the new address: the session moves to the
	// buckets of its new hash values.
	ipf_nat_hashtab_unlink(softn, nat);
	ipf_nat_hashvalues(nat, nat->nat_hv);
	ipf_nat_hashtab_link(softn, nat);
}

void sync_rule(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_rule* np, struct ifnet* ifp)
{
	for (int i = 0; i < 2; i++) {
		if (ifp != nullptr && np->in_ifps[i] != ifp) continue;
		const char* name = ipf_nat_rule_name(np, np->in_ifnames[i]);
		if (name == nullptr && i == 1)
			np->in_ifps[1] = np->in_ifps[0];
		else
			np->in_ifps[i] = static_cast<struct ifnet*>(ipf_resolvenic(softc, name != nullptr ? name : "",
			                                                            np->in_v[0]));
	}
	struct ifnet* dir_ifp = np->in_ifps[(np->in_redir & NAT_REDIRECT) != 0 ? 1 : 0];
	if (ifp != nullptr && dir_ifp != ifp) return;
	if (!real_ifp(dir_ifp)) return;
	(void)softn;
	(void)ipf_nat_addrblocks(softc, np, 0);
}

}  // namespace

// ---- queues

// The fixed queues are set up with the soft context (ipf_nat_queues_init).

void ipf_nat_setqueue(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_session* nat)
{
	int rev = nat->nat_rev != 0 ? 1 : 0;
	ipf_timeoutqueue* nifq = nullptr;
	if (nat->nat_ptr != nullptr) nifq = nat->nat_ptr->in_tqehead[rev];
	if (nifq == nullptr) {
		switch (nat->nat_pr[0]) {
		case IPPROTO_TCP:
			nifq = tcp_queue(softn, nat->nat_tqe.qe_state[rev]);
			break;
		case IPPROTO_UDP:
			nifq = &softn->ipf_nat_udptq;
			break;
		case IPPROTO_ICMP:
			nifq = &softn->ipf_nat_icmptq;
			break;
		default:
			nifq = &softn->ipf_nat_iptq;
			break;
		}
	}
	queue_move_or_append(softc, nat, nifq);
}

void ipf_nat_update(ipf_pktinfo* fin, ipf_nat_session* nat)
{
	ipf_main_soft* softc = fin->pi_main_soft;
	ipf_nat_soft* softn = nat_soft(softc);
	int rev = fin->pi_rev != 0 ? 1 : 0;
	ipf_timeoutqueue* ifq2 = nullptr;

	if (nat->nat_ptr != nullptr) {
		nat->nat_ptr->in_bytes[rev] += fin->pi_plen;
		ifq2 = nat->nat_ptr->in_tqehead[rev];
	}
	if (ifq2 == nullptr) {
		switch (fin->pi_p) {
		case IPPROTO_TCP:
			(void)ipf_tcp_age(&nat->nat_tqe, fin, softn->ipf_nat_tcptq, 0, 2);
			return;
		case IPPROTO_UDP:
			ifq2 = rev ? &softn->ipf_nat_udpacktq : &softn->ipf_nat_udptq;
			break;
		case IPPROTO_ICMP:
		case IPPROTO_ICMPV6:
			ifq2 = rev ? &softn->ipf_nat_icmpacktq : &softn->ipf_nat_icmptq;
			break;
		default:
			ifq2 = &softn->ipf_nat_iptq;
			break;
		}
	}
	queue_move_or_append(softc, nat, ifq2);
}

void ipf_nat_setpending(ipf_main_soft* softc, ipf_nat_session* nat)
{
	ipf_nat_soft* softn = nat_soft(softc);
	queue_move_or_append(softc, nat, &softn->ipf_nat_pending);
	if (nat->nat_me != nullptr) {
		*nat->nat_me = nullptr;
		nat->nat_me = nullptr;
		mutex_enter(&nat->nat_lock);
		nat->nat_ref--;
		mutex_exit(&nat->nat_lock);
	}
}

int ipf_nat_settimeout(ipf_main_soft* softc, ipf_tuneable* t, uint32_t value)
{
	ipf_nat_soft* softn = nat_soft(softc);
	const char* name = t->tu_name;
	if (libkern::strncmp(name, "tcp_", 4) == 0) {
		if (ipf_settimeout_tcp(t, value, softn->ipf_nat_tcptq) == 0) return 0;
	} else {
		static constexpr struct {
			const char* name;
			ipf_timeoutqueue ipf_nat_soft::* q;
		} rows[] = {
			{"udp_timeout", &ipf_nat_soft::ipf_nat_udptq},
			{"udp_ack_timeout", &ipf_nat_soft::ipf_nat_udpacktq},
			{"icmp_timeout", &ipf_nat_soft::ipf_nat_icmptq},
			{"icmp_ack_timeout", &ipf_nat_soft::ipf_nat_icmpacktq},
			{"ip_timeout", &ipf_nat_soft::ipf_nat_iptq},
		};
		for (const auto& r : rows)
			if (libkern::strcmp(name, r.name) == 0) {
				ipf_apply_timeout(&(softn->*r.q), value);
				return 0;
			}
	}
	softc->last_error = 60062;
	return ESRCH;
}

// A new queue comes with a reference for its list besides the caller's;
// the list's is given back here, so that the queue's references count its
// users and it is freed at the expiry pass after its last rule went.
ipf_timeoutqueue* ipf_nat_add_tq(ipf_main_soft* softc, int seconds)
{
	const int before = softc->user_queues;
	ipf_timeoutqueue* q = ipf_addtimeoutqueue(softc, &nat_soft(softc)->ipf_nat_utqe, static_cast<u_int>(seconds));
	if (q != nullptr && softc->user_queues != before) (void)ipf_deletetimeoutqueue(q);
	return q;
}

// ---- expiry and flushes

void ipf_nat_expire(ipf_main_soft* softc)
{
	ipf_nat_soft* softn = nat_soft(softc);
	if (softn == nullptr || !softn->ipf_nat_inited) return;
	rw_guard g(&softc->nat_table_lock, RW_WRITER);

	for (ipf_timeoutqueue* q = &softn->ipf_nat_tcptq[0]; q != nullptr; q = q->tq_next) expire_queue(softc, q);

	for (ipf_timeoutqueue *q = softn->ipf_nat_utqe, *next; q != nullptr; q = next) {
		next = q->tq_next;
		expire_queue(softc, q);
	}
	for (ipf_timeoutqueue *q = softn->ipf_nat_utqe, *next; q != nullptr; q = next) {
		next = q->tq_next;
		if ((q->tq_flags & IPF_TQ_DELETE) != 0 && q->tq_ref == 0) ipf_freetimeoutqueue(softc, q);
	}

	if (softn->ipf_nat_doflush) {
		softn->ipf_nat_stat.ns_flush_closing++;
		if (softc->ticks - softn->ipf_nat_last_force_flush > 10) {
			softn->ipf_nat_last_force_flush = softc->ticks;
			ipf_nat_early_flush(softc, softn);
		}
		softn->ipf_nat_doflush = 0;
	}
}

// The early flush removes sessions in queue order until the table is back
// under the low watermark.  Both marks are percentages of the session
// limit: the trigger in session creation measures against nat_table_max,
// and so does the target here.
int ipf_nat_early_flush(ipf_main_soft* softc, ipf_nat_soft* softn)
{
	// The flush reads the live count as sessions go (u_int and uint32_t are
	// the same 32-bit word).
	static_assert(sizeof(u_int) == sizeof(uint32_t));
	return ipf_queueflush(softc, ipf_nat_flush_entry, softn->ipf_nat_tcptq, softn->ipf_nat_utqe,
	                      reinterpret_cast<u_int*>(&softn->ipf_nat_stat.ns_active), softn->ipf_nat_table_max,
	                      softn->ipf_nat_table_wm_low);
}

int ipf_nat_flush_entry(ipf_main_soft* softc, void* entry)
{
	ipf_nat_delete(softc, static_cast<ipf_nat_session*>(entry), NL_FLUSH);
	return 0;
}

// Every session goes; unlinking each from its buckets empties both
// tables.  The caller holds the NAT table lock for writing.
int ipf_nat_flushtable(ipf_main_soft* softc, ipf_nat_soft* softn)
{
	int removed = 0;
	for (ipf_nat_session* nat; (nat = softn->ipf_nat_instances) != nullptr;) {
		ipf_nat_delete(softc, nat, NL_FLUSH);
		removed++;
	}
	return removed;
}

// Every rule goes (unfiled from its table as it is removed); sessions keep
// their rule references.  The caller holds the NAT table lock for writing.
int ipf_nat_clearlist(ipf_main_soft* softc, ipf_nat_soft* softn)
{
	int removed = 0;
	for (ipf_nat_rule* np; (np = softn->ipf_nat_list) != nullptr;) {
		ipf_nat_delrule(softc, softn, np, 0);
		removed++;
	}
	return removed;
}

// ---- interface changes

void ipf_nat_sync(ipf_main_soft* softc, struct ifnet* ifp)
{
	ipf_nat_soft* softn = nat_soft(softc);
	if (softc->running <= 0 || softn == nullptr) return;
	rw_guard g(&softc->nat_table_lock, RW_WRITER);

	for (ipf_nat_session *nat = softn->ipf_nat_instances, *next; nat != nullptr; nat = next) {
		next = nat->nat_next;
		if (nat->nat_pr[0] == IPPROTO_TCP) continue;
		sync_session(softc, softn, nat, ifp);
	}
	for (ipf_nat_rule* np = softn->ipf_nat_list; np != nullptr; np = np->in_next) sync_rule(softc, softn, np, ifp);
}

// ---- the NAT log

void ipf_nat_log(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_session* nat, unsigned action)
{
	ipf_nat_log_record rec;
	libkern::memset(&rec, 0, sizeof(rec));
	libkern::memcpy(rec.nl_osrcip, nat->nat_osrc.bytes, 16);
	libkern::memcpy(rec.nl_odstip, nat->nat_odst.bytes, 16);
	libkern::memcpy(rec.nl_nsrcip, nat->nat_nsrc.bytes, 16);
	libkern::memcpy(rec.nl_ndstip, nat->nat_ndst.bytes, 16);
	rec.nl_osrcport = nat->nat_osport;
	rec.nl_odstport = nat->nat_odport;
	rec.nl_nsrcport = nat->nat_nsport;
	rec.nl_ndstport = nat->nat_ndport;
	rec.nl_action = action;
	rec.nl_type = nat->nat_redir;
	rec.nl_rule = -1;
	if (nat->nat_ptr != nullptr) {
		int32_t pos = 0;
		for (ipf_nat_rule* np = softn->ipf_nat_list; np != nullptr; np = np->in_next, pos++)
			if (np == nat->nat_ptr) {
				rec.nl_rule = pos;
				break;
			}
	}
	rec.nl_pkts[0] = nat->nat_pkts[0];
	rec.nl_pkts[1] = nat->nat_pkts[1];
	rec.nl_bytes[0] = nat->nat_bytes[0];
	rec.nl_bytes[1] = nat->nat_bytes[1];
	rec.nl_p[0] = static_cast<uint8_t>(nat->nat_pr[0]);
	rec.nl_p[1] = static_cast<uint8_t>(nat->nat_pr[1]);
	rec.nl_v[0] = static_cast<uint8_t>(nat->nat_v[0]);
	rec.nl_v[1] = static_cast<uint8_t>(nat->nat_v[1]);
	for (int i = 0; i < 2; i++) {
		libkern::memcpy(rec.nl_ifnames[i], nat->nat_ifnames[i], LIFNAMSIZ);
		rec.nl_ifnames[i][LIFNAMSIZ - 1] = '\0';
	}

	void* items[1] = {&rec};
	size_t sizes[1] = {sizeof(rec)};
	int types[1] = {IPF_LOG_ITEM_MEM};
	(void)ipf_log_items(softc, IPL_LOGNAT, nullptr, items, sizes, types, 1);
}
