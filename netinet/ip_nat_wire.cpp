// Conversion of the NAT records between their kernel form and the
// fixed-width records user space sees.  Outgoing pointer slots carry an
// address only for a caller allowed to see kernel addresses; incoming
// ones are dropped, as are locks and reference counts.

#include "netinet/ip_nat.h"

#include "netinet/ip_nat_impl.h"
#include "lib/libkern/libkern.h"
#include "sys/systm.h"

namespace {

template <class T>
uint32_t kaddr(const kauth_cred_t cred, const T* p)
{
	return p == nullptr ? 0 : ipf_kaddr_out(cred, p);
}

void addr_to_wire(const ipf_nat_addr& na, ipf_nat_addr_wire& w, const kauth_cred_t cred)
{
	memcpy(w.na_addr, na.na_addr.bytes, 16);
	memcpy(w.na_mask, na.na_mask.bytes, 16);
	memcpy(w.na_nextaddr, na.na_nextaddr.bytes, 16);
	w.na_atype = na.na_atype;
	w.na_function = na.na_function;
	if (na.na_atype == FRI_LOOKUP) {
		// The object and function slots of a lookup block.
		uint32_t obj = kaddr(cred, na.na_ptr);
		uint32_t fn = na.na_func == nullptr ? 0 : ipf_kaddr_out(cred, reinterpret_cast<const void*>(na.na_func));
		memcpy(w.na_mask, &obj, 4);
		memcpy(w.na_mask + 4, &fn, 4);
	}
}

void addr_from_wire(const ipf_nat_addr_wire& w, ipf_nat_addr& na)
{
	memcpy(na.na_addr.bytes, w.na_addr, 16);
	memcpy(na.na_mask.bytes, w.na_mask, 16);
	memcpy(na.na_nextaddr.bytes, w.na_nextaddr, 16);
	na.na_atype = w.na_atype;
	na.na_function = w.na_function;
	if (na.na_atype == FRI_LOOKUP) memset(na.na_mask.bytes, 0, 8);
	na.na_ptr = nullptr;
	na.na_func = nullptr;
}

void tuc_to_wire(const ipf_nat_tuc& t, ipf_nat_tuc_wire& w)
{
	w.ftu_tcpfm = t.ftu_tcpfm;
	w.ftu_tcpf = t.ftu_tcpf;
	w.ftu_reserved = 0;
	w.ftu_scmp = t.ftu_src.frp_cmp;
	w.ftu_sport = t.ftu_src.frp_port;
	w.ftu_stop = t.ftu_src.frp_top;
	w.ftu_dcmp = t.ftu_dst.frp_cmp;
	w.ftu_dport = t.ftu_dst.frp_port;
	w.ftu_dtop = t.ftu_dst.frp_top;
}

void tuc_from_wire(const ipf_nat_tuc_wire& w, ipf_nat_tuc& t)
{
	t.ftu_tcpfm = w.ftu_tcpfm;
	t.ftu_tcpf = w.ftu_tcpf;
	t.ftu_reserved = 0;
	t.ftu_src = {w.ftu_scmp, w.ftu_sport, w.ftu_stop};
	t.ftu_dst = {w.ftu_dcmp, w.ftu_dport, w.ftu_dtop};
}

}  // namespace

ipf_nat_rule* ipf_nat_rule_alloc(uint32_t namelen, bool nosleep)
{
	(void)nosleep;  // every NAT allocation is made without sleeping
	if (namelen > 0x10000) return nullptr;
	auto* np = static_cast<ipf_nat_rule*>(ipf_nat_zalloc(ipf_nat_rule_allocsize(namelen)));
	if (np != nullptr) np->in_namelen = namelen;
	return np;
}

void ipf_nat_rule_free(ipf_nat_rule* np)
{
	ipf_nat_free(np, ipf_nat_rule_allocsize(np->in_namelen));
}

const char* ipf_nat_rule_name(const ipf_nat_rule* np, int32_t off)
{
	if (off < 0 || static_cast<uint32_t>(off) >= np->in_namelen) return nullptr;
	const char* s = np->in_names + off;
	size_t room = np->in_namelen - static_cast<uint32_t>(off);
	if (strnlen(s, room) == room) return nullptr;
	return s;
}

ipf_nat_rule* ipf_nat_rule_from_wire(const void* buf, uint32_t len, bool nosleep)
{
	if (len < IPF_NAT_RULE_WIRE_SIZE) return nullptr;
	ipf_nat_rule_wire w;
	memcpy(&w, buf, sizeof(w));
	if (w.in_size < IPF_NAT_RULE_WIRE_SIZE || w.in_size > len) return nullptr;
	if (w.in_namelen > w.in_size - IPF_NAT_RULE_NAMES_OFF) return nullptr;

	ipf_nat_rule* np = ipf_nat_rule_alloc(w.in_namelen, nosleep);
	if (np == nullptr) return nullptr;
	np->in_comment = w.in_comment;
	for (int i = 0; i < 2; i++) {
		np->in_pkts[i] = w.in_pkts[i];
		np->in_bytes[i] = w.in_bytes[i];
		np->in_age[i] = w.in_age[i];
		np->in_pr[i] = w.in_pr[i];
		np->in_v[i] = w.in_v[i];
		np->in_ifnames[i] = w.in_ifnames[i];
		np->in_hv[i] = w.in_hv[i];
	}
	np->in_space = w.in_space;
	np->in_hits = w.in_hits;
	np->in_size = w.in_size;
	np->in_flineno = w.in_flineno;
	np->in_stepnext = w.in_stepnext;
	np->in_dlocal = w.in_dlocal;
	np->in_dpnext = w.in_dpnext;
	np->in_spnext = w.in_spnext;
	np->in_flags = w.in_flags;
	np->in_mssclamp = w.in_mssclamp;
	np->in_redir = w.in_redir;
	addr_from_wire(w.in_ndst, np->in_ndst);
	addr_from_wire(w.in_nsrc, np->in_nsrc);
	addr_from_wire(w.in_osrc, np->in_osrc);
	addr_from_wire(w.in_odst, np->in_odst);
	tuc_from_wire(w.in_tuc, np->in_tuc);
	np->in_ppip = w.in_ppip;
	np->in_ippip = w.in_ippip;
	np->in_dpmin = w.in_dpmin;
	np->in_dpmax = w.in_dpmax;
	np->in_spmin = w.in_spmin;
	np->in_spmax = w.in_spmax;
	np->in_plabel = w.in_plabel;
	np->in_pconfig = w.in_pconfig;
	memcpy(np->in_tag.ipt_tag, w.in_tag, sizeof(w.in_tag));
	memcpy(np->in_names, static_cast<const char*>(buf) + IPF_NAT_RULE_NAMES_OFF, w.in_namelen);
	return np;
}

uint32_t ipf_nat_rule_to_wire(const ipf_nat_rule* np, void* buf, uint32_t len, const kauth_cred_t cred)
{
	if (len < IPF_NAT_RULE_WIRE_SIZE) return 0;
	uint32_t size = np->in_size < len ? np->in_size : len;
	if (size < IPF_NAT_RULE_WIRE_SIZE) size = IPF_NAT_RULE_WIRE_SIZE;
	memset(buf, 0, size);

	ipf_nat_rule_wire w;
	memset(&w, 0, sizeof(w));
	w.in_next = kaddr(cred, np->in_next);
	w.in_rnext = kaddr(cred, np->in_rnext);
	w.in_mnext = kaddr(cred, np->in_mnext);
	w.in_apr = kaddr(cred, np->in_apr);
	w.in_divmp = kaddr(cred, np->in_divmp);
	w.in_apr_conf = kaddr(cred, np->in_apr_conf);
	w.in_comment = np->in_comment;
	for (int i = 0; i < 2; i++) {
		w.in_tqehead[i] = kaddr(cred, np->in_tqehead[i]);
		w.in_ifps[i] = kaddr(cred, np->in_ifps[i]);
		w.in_pkts[i] = np->in_pkts[i];
		w.in_bytes[i] = np->in_bytes[i];
		w.in_age[i] = np->in_age[i];
		w.in_pr[i] = np->in_pr[i];
		w.in_v[i] = np->in_v[i];
		w.in_ifnames[i] = np->in_ifnames[i];
		w.in_hv[i] = np->in_hv[i];
	}
	w.in_space = np->in_space;
	w.in_hits = np->in_hits;
	w.in_size = np->in_size;
	w.in_use = np->in_use;
	w.in_flineno = np->in_flineno;
	w.in_stepnext = np->in_stepnext;
	w.in_dlocal = np->in_dlocal;
	w.in_dpnext = np->in_dpnext;
	w.in_spnext = np->in_spnext;
	w.in_flags = np->in_flags;
	w.in_mssclamp = np->in_mssclamp;
	w.in_redir = np->in_redir;
	addr_to_wire(np->in_ndst, w.in_ndst, cred);
	addr_to_wire(np->in_nsrc, w.in_nsrc, cred);
	addr_to_wire(np->in_osrc, w.in_osrc, cred);
	addr_to_wire(np->in_odst, w.in_odst, cred);
	tuc_to_wire(np->in_tuc, w.in_tuc);
	w.in_ppip = np->in_ppip;
	w.in_ippip = np->in_ippip;
	w.in_dpmin = np->in_dpmin;
	w.in_dpmax = np->in_dpmax;
	w.in_spmin = np->in_spmin;
	w.in_spmax = np->in_spmax;
	w.in_plabel = np->in_plabel;
	w.in_pconfig = np->in_pconfig;
	memcpy(w.in_tag, np->in_tag.ipt_tag, sizeof(w.in_tag));
	w.in_namelen = np->in_namelen;
	memcpy(buf, &w, IPF_NAT_RULE_NAMES_OFF);
	uint32_t room = size - IPF_NAT_RULE_NAMES_OFF;
	uint32_t names = np->in_namelen < room ? np->in_namelen : room;
	memcpy(static_cast<char*>(buf) + IPF_NAT_RULE_NAMES_OFF, np->in_names, names);
	return size;
}

void ipf_nat_session_to_wire(const ipf_nat_session* nat, ipf_nat_session_wire* w, const kauth_cred_t cred)
{
	memset(w, 0, sizeof(*w));
	w->nat_next = kaddr(cred, nat->nat_next);
	w->nat_hm = kaddr(cred, nat->nat_hm);
	w->nat_data = kaddr(cred, nat->nat_data);
	w->nat_state = kaddr(cred, nat->nat_state);
	w->nat_aps = kaddr(cred, nat->nat_aps);
	w->nat_fr = kaddr(cred, nat->nat_fr);
	w->nat_ptr = kaddr(cred, nat->nat_ptr);
	w->nat_sync = kaddr(cred, nat->nat_sync);
	w->nat_tqe.qe_next = kaddr(cred, nat->nat_tqe.qe_next);
	w->nat_tqe.qe_queue = kaddr(cred, nat->nat_tqe.qe_queue);
	w->nat_tqe.qe_parent = kaddr(cred, nat);
	w->nat_tqe.qe_die = nat->nat_tqe.qe_die;
	w->nat_tqe.qe_touched = nat->nat_tqe.qe_touched;
	w->nat_tqe.qe_flags = nat->nat_tqe.qe_flags;
	for (int i = 0; i < 2; i++) {
		w->nat_hnext[i] = kaddr(cred, nat->nat_hnext[i]);
		w->nat_ifps[i] = kaddr(cred, nat->nat_ifps[i]);
		w->nat_tqe.qe_state[i] = nat->nat_tqe.qe_state[i];
		w->nat_mtu[i] = nat->nat_mtu[i];
		w->nat_pkts[i] = nat->nat_pkts[i];
		w->nat_bytes[i] = nat->nat_bytes[i];
		w->nat_pr[i] = nat->nat_pr[i];
		w->nat_hv[i] = nat->nat_hv[i];
		w->nat_v[i] = nat->nat_v[i];
		memcpy(w->nat_ifnames[i], nat->nat_ifnames[i], LIFNAMSIZ);
	}
	w->nat_flags = nat->nat_flags;
	w->nat_sumd = nat->nat_sumd;
	w->nat_pseudo = nat->nat_pseudo;
	w->nat_ipsumd = nat->nat_ipsumd;
	w->nat_mssclamp = nat->nat_mssclamp;
	memcpy(w->nat_odst, nat->nat_odst.bytes, 16);
	memcpy(w->nat_osrc, nat->nat_osrc.bytes, 16);
	memcpy(w->nat_ndst, nat->nat_ndst.bytes, 16);
	memcpy(w->nat_nsrc, nat->nat_nsrc.bytes, 16);
	w->nat_unold = nat->nat_unold;
	w->nat_unnew = nat->nat_unnew;
	w->nat_dir = nat->nat_dir;
	w->nat_ref = nat->nat_ref;
	w->nat_rev = nat->nat_rev;
	w->nat_dlocal = nat->nat_dlocal;
	w->nat_redir = nat->nat_redir;
}

void ipf_nat_session_from_wire(const ipf_nat_session_wire* w, ipf_nat_session* nat)
{
	memset(static_cast<void*>(nat), 0, sizeof(*nat));
	nat->nat_tqe.qe_parent = nat;
	nat->nat_tqe.qe_die = w->nat_tqe.qe_die;
	nat->nat_tqe.qe_touched = w->nat_tqe.qe_touched;
	nat->nat_tqe.qe_flags = w->nat_tqe.qe_flags;
	for (int i = 0; i < 2; i++) {
		nat->nat_tqe.qe_state[i] = w->nat_tqe.qe_state[i];
		nat->nat_mtu[i] = w->nat_mtu[i];
		nat->nat_pkts[i] = w->nat_pkts[i];
		nat->nat_bytes[i] = w->nat_bytes[i];
		nat->nat_pr[i] = w->nat_pr[i];
		nat->nat_hv[i] = w->nat_hv[i];
		nat->nat_v[i] = w->nat_v[i];
		memcpy(nat->nat_ifnames[i], w->nat_ifnames[i], LIFNAMSIZ);
		nat->nat_ifnames[i][LIFNAMSIZ - 1] = '\0';
	}
	nat->nat_flags = w->nat_flags;
	nat->nat_sumd = w->nat_sumd;
	nat->nat_pseudo = w->nat_pseudo;
	nat->nat_ipsumd = w->nat_ipsumd;
	nat->nat_mssclamp = w->nat_mssclamp;
	memcpy(nat->nat_odst.bytes, w->nat_odst, 16);
	memcpy(nat->nat_osrc.bytes, w->nat_osrc, 16);
	memcpy(nat->nat_ndst.bytes, w->nat_ndst, 16);
	memcpy(nat->nat_nsrc.bytes, w->nat_nsrc, 16);
	nat->nat_unold = w->nat_unold;
	nat->nat_unnew = w->nat_unnew;
	nat->nat_dir = w->nat_dir;
	nat->nat_rev = w->nat_rev;
	nat->nat_dlocal = w->nat_dlocal;
	nat->nat_redir = w->nat_redir;
}

void ipf_hostmap_to_wire(const ipf_hostmap_entry* hm, ipf_hostmap_entry_wire* w, const kauth_cred_t cred)
{
	memset(w, 0, sizeof(*w));
	w->hm_hnext = kaddr(cred, hm->hm_hnext);
	w->hm_next = kaddr(cred, hm->hm_next);
	w->hm_ipnat = kaddr(cred, hm->hm_ipnat);
	memcpy(w->hm_osrc, hm->hm_osrc.bytes, 16);
	memcpy(w->hm_odst, hm->hm_odst.bytes, 16);
	memcpy(w->hm_nsrc, hm->hm_nsrc.bytes, 16);
	memcpy(w->hm_ndst, hm->hm_ndst.bytes, 16);
	w->hm_port = hm->hm_port;
	w->hm_ref = hm->hm_ref;
	w->hm_hv = hm->hm_hv;
	w->hm_v = hm->hm_v;
}
