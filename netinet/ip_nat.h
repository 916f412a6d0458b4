// Network address translation of the packet filter: rules, sessions, host
// maps, the NAT soft context of a filter instance and the operations the NAT
// modules share.
//
// Kernel records are native structures (native pointers).  Every record that
// crosses to user space has a separate fixed-width wire form (`*_wire`, 32-bit
// pointer slots) converted field by field; the offsets user space relies on
// are asserted below, so host tests exercise the same conversions as the board.
//
// Locking: the NAT table lock of the instance (`nat_table_lock`) guards the
// tables, the lists and the rules; each session's `nat_lock` guards its
// reference count and counters; `ipf_nat_new` serialises session creation and
// the wildcard counter; `ipf_nat_io` serialises rule addition and removal.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netinet/in.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_rule.h"
#include "sys/ilist.h"
#include "sys/mutex.h"

struct ifnet;
struct mbuf;
struct ipf_state_entry;
struct ipf_proxy;
struct ipf_proxy_session;
struct ipf_sync_list;

struct ipf_nat_rule;
struct ipf_nat_session;
struct ipf_hostmap_entry;
struct ipf_nat_soft;

// ---------------------------------------------------------------------------
// Constants

// Rule kinds (bit values of `in_redir`, copied to `nat_redir`).
inline constexpr uint32_t NAT_MAP = 0x01;
inline constexpr uint32_t NAT_REDIRECT = 0x02;
inline constexpr uint32_t NAT_BIMAP = NAT_MAP | NAT_REDIRECT;
inline constexpr uint32_t NAT_MAPBLK = 0x04;
inline constexpr uint32_t NAT_REWRITE = 0x08;
inline constexpr uint32_t NAT_DIVERTUDP = 0x20;

// Session directions (`nat_dir`).
inline constexpr int NAT_INBOUND = 0;
inline constexpr int NAT_OUTBOUND = 1;
inline constexpr int NAT_DIVERTIN = 4;
inline constexpr int NAT_DIVERTOUT = 5;

// Rule flags (`in_flags`).
inline constexpr uint32_t IPN_TCP = 0x1;
inline constexpr uint32_t IPN_UDP = 0x2;
inline constexpr uint32_t IPN_TCPUDP = IPN_TCP | IPN_UDP;
inline constexpr uint32_t IPN_ICMPERR = 0x4;
inline constexpr uint32_t IPN_ICMPQUERY = 0x8;
inline constexpr uint32_t IPN_TCPUDPICMP = IPN_TCPUDP | IPN_ICMPERR | IPN_ICMPQUERY;
inline constexpr uint32_t IPN_AUTOPORTMAP = 0x10;
inline constexpr uint32_t IPN_FILTER = 0x20;
inline constexpr uint32_t IPN_SPLIT = 0x40;
inline constexpr uint32_t IPN_ROUNDR = 0x80;
inline constexpr uint32_t IPN_SIPRANGE = 0x100;
inline constexpr uint32_t IPN_DIPRANGE = 0x200;
inline constexpr uint32_t IPN_NOTSRC = 0x400;
inline constexpr uint32_t IPN_NOTDST = 0x800;
inline constexpr uint32_t IPN_NO = 0x1000;
inline constexpr uint32_t IPN_DELETE = 0x8000;
inline constexpr uint32_t IPN_STICKY = 0x10000;
inline constexpr uint32_t IPN_FIXEDDPORT = 0x80000;
inline constexpr uint32_t IPN_SEQUENTIAL = 0x400000;
inline constexpr uint32_t IPN_PURGE = 0x800000;
inline constexpr uint32_t IPN_PROXYRULE = 0x1000000;
inline constexpr uint32_t IPN_USERFLAGS = 0xcb1ffb;  // mask applied at load

// Lookup flag of ipf_nat_inlookup / ipf_nat_outlookup: search wildcard
// sessions when nothing matches exactly.
inline constexpr uint32_t NAT_SEARCH = 0x10;

// Session flags (`nat_flags`); the low four bits are the IPN_ protocol bits.
inline constexpr uint32_t SI_SLAVE = 0x20;
inline constexpr uint32_t NAT_NOTRULEPORT = 0x40;  // keep the packet's destination port (rdr)
inline constexpr uint32_t SI_W_SPORT = 0x100;
inline constexpr uint32_t SI_W_DPORT = 0x200;
inline constexpr uint32_t SI_WILDP = SI_W_SPORT | SI_W_DPORT;
inline constexpr uint32_t SI_NEWFR = 0x1000;  // filter rule private to the session
inline constexpr uint32_t SI_CLONE = 0x2000;  // wildcard template copied per flow
inline constexpr uint32_t SI_CLONED = 0x4000;

// Address block kinds (`na_atype`) beyond the match record's FRI_* kinds of
// netinet/ip_fil_rule.h.
inline constexpr int32_t FRI_NONE = -1;
inline constexpr int32_t FRI_RANGE = 3;
inline constexpr int32_t FRI_SPLIT = 8;

// Lookup type of a kind-2 block that names a destination list.
inline constexpr int IPLT_DSTLIST = 3;

// Removal reasons of `ipf_nat_delete`; also the log actions.
inline constexpr int NL_NEW = 0;
inline constexpr int NL_CLONE = 1;
inline constexpr int NL_PURGE = 0xfffc;
inline constexpr int NL_DESTROY = 0xfffd;
inline constexpr int NL_FLUSH = 0xfffe;
inline constexpr int NL_EXPIRE = 0xffff;

inline constexpr unsigned LIFNAMSIZ = 16;

// Default session timeouts, in half-second ticks.
inline constexpr uint32_t IPF_NAT_DEFAGE = 1200;
inline constexpr uint32_t IPF_NAT_DEFIPAGE = 120;
inline constexpr uint32_t IPF_NAT_DEFICMPAGE = 6;

// Tuneable defaults.
inline constexpr uint32_t NAT_SIZE = 2047;
inline constexpr uint32_t NAT_TABLE_MAX = 30000;
inline constexpr uint32_t NAT_RULES_SIZE = 127;
inline constexpr uint32_t RDR_RULES_SIZE = 127;
inline constexpr uint32_t HOSTMAP_SIZE = 2047;

// Internal error numbers of the table rebuilds.
inline constexpr int IPF_NAT_ERR_REHASH_TAB0 = 60063;
inline constexpr int IPF_NAT_ERR_REHASH_TAB1 = 60064;
inline constexpr int IPF_NAT_ERR_REHASH_LEN0 = 60065;
inline constexpr int IPF_NAT_ERR_REHASH_LEN1 = 60066;
inline constexpr int IPF_NAT_ERR_REHASH_RULES = 60067;
inline constexpr int IPF_NAT_ERR_REHASH_HOSTMAP = 60068;

// The hash step H(k, l, m) = (k + (k >> 12) + l) mod m, unsigned 32-bit; a
// modulus of 0xffffffff only folds 0xffffffff to 0.
constexpr uint32_t ipf_nat_hashfn(uint32_t k, uint32_t l, uint32_t m)
{
	uint32_t v = k + (k >> 12) + l;
	return m == 0xffffffffu ? (v == 0xffffffffu ? 0u : v) : v % m;
}

// ---------------------------------------------------------------------------
// Records

// Address block.  For kind 2 (lookup) na_addr.h[0] is the lookup type,
// na_addr.h[1] the subtype (0 by number, 1 by name) and na_addr.w[1] the number
// or name offset; the object and function are kernel-filled (na_ptr, na_func).
// For IPv4 the next address is a host-order counter in na_nextaddr.i6[0].
struct ipf_nat_addr {
	ipf_addr na_addr;
	ipf_addr na_mask;  // or the upper address of a range
	ipf_addr na_nextaddr;
	int32_t na_atype;
	int32_t na_function;
	void* na_ptr;
	lookupfunc_t na_func;
};

// Port comparison of the rule's port test.
struct ipf_nat_portcmp {
	int32_t frp_cmp;
	uint32_t frp_port;
	uint32_t frp_top;
};

// Port and TCP-flag test of a rule (28 bytes on the wire).
struct ipf_nat_tuc {
	uint8_t ftu_tcpfm;
	uint8_t ftu_tcpf;
	uint16_t ftu_reserved;
	ipf_nat_portcmp ftu_src;
	ipf_nat_portcmp ftu_dst;
};

union ipf_nat_tag {
	char ipt_tag[16];
	uint32_t ipt_num[4];
};

// NAT rule.  Allocated with room for its name area (`in_namelen` bytes at
// `in_names`); `in_size` is the size of the wire record (fixed part plus
// names, at least 496).  Guarded by the NAT table lock; `in_use` counts the
// references of the rule list, sessions, host maps and iterators.
struct ipf_nat_rule {
	kmutex_t in_lock;
	ipf_nat_rule* in_next;  // rule list
	ipf_nat_rule** in_pnext;
	ipf_nat_rule* in_rnext;  // rdr bucket
	ipf_nat_rule** in_prnext;
	ipf_nat_rule* in_mnext;  // map bucket
	ipf_nat_rule** in_pmnext;
	ipf_timeoutqueue* in_tqehead[2];
	struct ifnet* in_ifps[2];
	ipf_proxy* in_apr;
	uint32_t in_comment;  // user's comment address, never read by the kernel
	struct mbuf* in_divmp;
	void* in_apr_conf;
	uint32_t in_reserved0;
	uint64_t in_pkts[2];
	uint64_t in_bytes[2];  // indexed by the packet's reverse flag
	uint32_t in_space;
	uint32_t in_hits;
	uint32_t in_size;
	int32_t in_use;
	uint32_t in_hv[2];  // unreduced keys: [0] rdr table, [1] map table
	int32_t in_flineno;
	int32_t in_stepnext;
	int32_t in_dlocal;
	uint16_t in_dpnext;  // host order
	uint16_t in_spnext;
	uint8_t in_v[2];
	uint16_t in_reserved1;
	uint32_t in_flags;
	uint32_t in_mssclamp;
	uint32_t in_age[2];  // seconds
	uint32_t in_redir;  // kind
	int32_t in_pr[2];
	ipf_nat_addr in_ndst;
	ipf_nat_addr in_nsrc;
	ipf_nat_addr in_osrc;
	ipf_nat_addr in_odst;
	ipf_nat_tuc in_tuc;
	uint16_t in_ppip;  // ports per address
	uint16_t in_ippip;  // addresses per address
	uint16_t in_dpmin, in_dpmax;
	uint16_t in_spmin, in_spmax;
	int32_t in_ifnames[2];  // offsets into the name area, -1 none
	int32_t in_plabel;  // proxy name offset, -1 none
	int32_t in_pconfig;
	ipf_nat_tag in_tag;
	uint32_t in_reserved2;
	uint32_t in_namelen;
	char in_names[];  // NUL-terminated strings referenced by offset
};

// Field aliases of the address blocks, as the rule language names them.
#define in_nsrcip in_nsrc.na_addr.i6[0]
#define in_nsrcmsk in_nsrc.na_mask.i6[0]
#define in_snip in_nsrc.na_nextaddr.i6[0]
#define in_ndstip in_ndst.na_addr.i6[0]
#define in_ndstmsk in_ndst.na_mask.i6[0]
#define in_dnip in_ndst.na_nextaddr.i6[0]
#define in_osrcip in_osrc.na_addr.i6[0]
#define in_osrcmsk in_osrc.na_mask.i6[0]
#define in_odstip in_odst.na_addr.i6[0]
#define in_odstmsk in_odst.na_mask.i6[0]
#define in_odport in_tuc.ftu_dst.frp_port
#define in_dtop in_tuc.ftu_dst.frp_top

// Per-side layer-4 data of a session (56 bytes): ports as 16-bit network-order
// values each at the start of a 32-bit word; for ICMP the identifier stands in
// the source-port place; TCP keeps the state code's per-direction data after.
struct ipf_nat_l4 {
	uint16_t nl_sport;
	uint16_t nl_reserved0;
	uint16_t nl_dport;
	uint16_t nl_reserved1;
	uint32_t nl_tcpdata[12];
};
static_assert(sizeof(ipf_nat_l4) == 56);

// NAT session.  In the tables while active; freed by `ipf_nat_delete` when
// the last reference goes.  nat_lock guards nat_ref and the counters.
struct ipf_nat_session {
	kmutex_t nat_lock;
	ipf_nat_session* nat_next;  // instance list
	ipf_nat_session** nat_pnext;
	ipf_nat_session* nat_hnext[2];  // hash tables 0 and 1
	ipf_nat_session** nat_phnext[2];
	ipf_hostmap_entry* nat_hm;
	void* nat_data;  // proxy data
	ipf_nat_session** nat_me;  // caller's pointer holding a reference
	ipf_state_entry* nat_state;
	ipf_proxy_session* nat_aps;
	ipf_rule* nat_fr;
	ipf_nat_rule* nat_ptr;
	struct ifnet* nat_ifps[2];
	ipf_sync_list* nat_sync;
	ipf_queueentry nat_tqe;
	uint32_t nat_mtu[2];
	uint32_t nat_flags;
	uint32_t nat_sumd;  // layer-4 checksum delta
	uint32_t nat_pseudo;  // partial pseudo-header sum (offloaded checksums)
	uint32_t nat_ipsumd;
	uint32_t nat_mssclamp;
	ipf_addr nat_odst;  // untranslated destination
	ipf_addr nat_osrc;  // untranslated source
	ipf_addr nat_ndst;  // translated destination
	ipf_addr nat_nsrc;  // translated source
	uint32_t nat_reserved0;
	uint64_t nat_pkts[2];  // [0] inbound, [1] outbound
	uint64_t nat_bytes[2];
	ipf_nat_l4 nat_unold;  // untranslated side
	ipf_nat_l4 nat_unnew;  // translated side
	uint32_t nat_reserved1;
	int32_t nat_pr[2];  // protocol of the untranslated, translated side
	int32_t nat_dir;
	int32_t nat_ref;
	uint32_t nat_hv[2];
	char nat_ifnames[2][LIFNAMSIZ];
	int32_t nat_rev;
	int32_t nat_dlocal;
	int32_t nat_v[2];
	uint32_t nat_redir;
};

#define nat_oip nat_odst.i6[0]  // shorthands, IPv4
#define nat_osrcip nat_osrc.i6[0]
#define nat_odstip nat_odst.i6[0]
#define nat_nsrcip nat_nsrc.i6[0]
#define nat_ndstip nat_ndst.i6[0]
#define nat_osport nat_unold.nl_sport
#define nat_odport nat_unold.nl_dport
#define nat_oicmpid nat_unold.nl_sport
#define nat_nsport nat_unnew.nl_sport
#define nat_ndport nat_unnew.nl_dport
#define nat_nicmpid nat_unnew.nl_sport
#define nat_tcpstate nat_tqe.qe_state

// Host map entry: keeps a client on the same translated address.
struct ipf_hostmap_entry {
	ipf_hostmap_entry* hm_hnext;  // bucket
	ipf_hostmap_entry** hm_phnext;
	ipf_hostmap_entry* hm_next;  // list of all entries
	ipf_hostmap_entry** hm_pnext;
	ipf_nat_rule* hm_ipnat;
	ipf_addr hm_osrc;
	ipf_addr hm_odst;
	ipf_addr hm_nsrc;
	ipf_addr hm_ndst;
	uint32_t hm_port;
	int32_t hm_ref;
	uint32_t hm_hv;
	int32_t hm_v;
};

// Per-direction counters (43 words in the statistics record).
struct ipf_nat_side_stats {
	uint32_t* ns_bucketlen;  // bucket lengths of this side's session table
	ipf_nat_session** ns_table;
	uint32_t ns_added;
	uint32_t ns_appr_fail;
	uint32_t ns_badnat;
	uint32_t ns_badnatnew;
	uint32_t ns_badnextaddr;
	uint32_t ns_bucket_max;
	uint32_t ns_clone_nomem;
	uint32_t ns_decap_bad;
	uint32_t ns_decap_fail;
	uint32_t ns_decap_pullup;
	uint32_t ns_divert_dup;
	uint32_t ns_divert_exist;
	uint32_t ns_drop;
	uint32_t ns_unused15;
	uint32_t ns_unused16;
	uint32_t ns_exhausted;
	uint32_t ns_icmp_address;
	uint32_t ns_icmp_basic;
	uint32_t ns_icmp_mbuf;
	uint32_t ns_icmp_notfound;
	uint32_t ns_unused22;
	uint32_t ns_icmp_short;
	uint32_t ns_icmp_size;
	uint32_t ns_ifpaddrfail;
	uint32_t ns_ignored;
	uint32_t ns_insert_fail;
	uint32_t ns_inuse;  // buckets in use
	uint32_t ns_unused29;
	uint32_t ns_lookup_miss;
	uint32_t ns_lookup_nowild;
	uint32_t ns_new_ifpaddr;
	uint32_t ns_memfail;
	uint32_t ns_table_max;
	uint32_t ns_translated;
	uint32_t ns_unfinalised;
	uint32_t ns_wrap;
	uint32_t ns_xlate_null;
	uint32_t ns_xlate_exists;
	uint32_t ns_ipf_proxy_fail;
	uint32_t ns_uncreate[2];  // found, missed
};
static_assert(offsetof(ipf_nat_side_stats, ns_uncreate) - offsetof(ipf_nat_side_stats, ns_added) == 39 * 4);

// NAT statistics kept in the soft context.  The kernel-address words of the
// user record (first session, rule, host map entry, host map table) are
// filled in from the soft context when the record is built.
struct ipf_nat_stats {
	ipf_nat_session* ns_instances;
	ipf_nat_rule* ns_list;
	ipf_hostmap_entry* ns_maplist;
	ipf_hostmap_entry** ns_maptable;
	uint32_t ns_active;
	uint32_t ns_addtrpnt;  // kept for other modules
	uint32_t ns_divert_build;
	uint32_t ns_expire;
	uint32_t ns_unused32;
	uint32_t ns_unused36;
	uint32_t ns_flush_closing;
	uint32_t ns_flush_state;
	uint32_t ns_flush_timeout;
	uint32_t ns_hm_new;
	uint32_t ns_hm_newfail;
	uint32_t ns_hm_addref;
	uint32_t ns_hm_nullnp;
	uint32_t ns_log_ok;
	uint32_t ns_log_fail;
	uint32_t ns_hostmap_sz;
	uint32_t ns_nattab_sz;
	uint32_t ns_nattab_max;
	uint32_t ns_orphans;
	uint32_t ns_rules;
	uint32_t ns_rules_map;
	uint32_t ns_rules_rdr;
	uint32_t ns_rultab_sz;
	uint32_t ns_rdrtab_sz;
	uint32_t ns_ticks;
	uint32_t ns_unused116;
	uint32_t ns_wilds;
	uint32_t ns_proto[256];
	ipf_nat_side_stats ns_side[2];  // IPv4 [0] inbound, [1] outbound
	ipf_nat_side_stats ns_side6[2];
};

// NAT soft context, one per filter instance (zero-filled at creation).
struct ipf_nat_soft {
	kmutex_t ipf_nat_new;  // session creation, wildcard counter
	kmutex_t ipf_nat_io;  // rule addition and removal
	int32_t ipf_nat_doflush;
	int32_t ipf_nat_logging;
	int32_t ipf_nat_lock;
	int32_t ipf_nat_inited;
	uint32_t ipf_nat_table_wm_high;
	uint32_t ipf_nat_table_wm_low;
	uint32_t ipf_nat_table_max;
	uint32_t ipf_nat_table_sz;
	uint32_t ipf_nat_maprules_sz;
	uint32_t ipf_nat_rdrrules_sz;
	uint32_t ipf_nat_hostmap_sz;
	uint32_t ipf_nat_maxbucket;
	uint32_t ipf_nat_last_force_flush;
	uint32_t ipf_nat_defage;
	uint32_t ipf_nat_defipage;
	uint32_t ipf_nat_deficmpage;
	ipf_inet_maskset ipf_nat_map_mask;
	ipf_inet6_maskset ipf_nat6_map_mask;
	ipf_inet_maskset ipf_nat_rdr_mask;
	ipf_inet6_maskset ipf_nat6_rdr_mask;
	ipf_nat_session** ipf_nat_table[2];
	ipf_nat_session* ipf_nat_instances;
	ipf_nat_rule* ipf_nat_list;
	ipf_nat_rule** ipf_nat_list_tail;
	ipf_nat_rule** ipf_nat_map_rules;
	ipf_nat_rule** ipf_nat_rdr_rules;
	ipf_timeoutqueue* ipf_nat_utqe;  // user queues
	ipf_hostmap_entry** ipf_hm_maptable;
	ipf_hostmap_entry* ipf_hm_maplist;
	ipf_tuneable* ipf_nat_tune;
	ipf_timeoutqueue ipf_nat_udptq;
	ipf_timeoutqueue ipf_nat_udpacktq;
	ipf_timeoutqueue ipf_nat_icmptq;
	ipf_timeoutqueue ipf_nat_icmpacktq;
	ipf_timeoutqueue ipf_nat_iptq;
	ipf_timeoutqueue ipf_nat_pending;
	ipf_timeoutqueue ipf_nat_tcptq[IPF_TCP_NSTATES];
	ipf_nat_stats ipf_nat_stat;
};

// Static filter rule handed out for "block, quick" decisions of the NAT code.
extern ipf_rule ipfnatblock;

// ---------------------------------------------------------------------------
// Wire forms (records that cross to user space).  Pointer slots are 32-bit;
// outgoing slots are filled with `ipf_kaddr_out` (0 unless privileged);
// incoming ones are never used as pointers.

struct ipf_nat_addr_wire {
	uint8_t na_addr[16];
	uint8_t na_mask[16];
	uint8_t na_nextaddr[16];
	int32_t na_atype;
	int32_t na_function;
};
static_assert(sizeof(ipf_nat_addr_wire) == 56);
static_assert(offsetof(ipf_nat_addr_wire, na_nextaddr) == 32);
static_assert(offsetof(ipf_nat_addr_wire, na_atype) == 48);
static_assert(offsetof(ipf_nat_addr_wire, na_function) == 52);

struct ipf_nat_tuc_wire {
	uint8_t ftu_tcpfm;
	uint8_t ftu_tcpf;
	uint16_t ftu_reserved;
	int32_t ftu_scmp;
	uint32_t ftu_sport;
	uint32_t ftu_stop;
	int32_t ftu_dcmp;
	uint32_t ftu_dport;
	uint32_t ftu_dtop;
};
static_assert(sizeof(ipf_nat_tuc_wire) == 28);

inline constexpr uint32_t IPF_NAT_RULE_WIRE_SIZE = 496;
inline constexpr uint32_t IPF_NAT_RULE_NAMES_OFF = 488;

struct ipf_nat_rule_wire {
	uint8_t in_lock[20];
	uint32_t in_next, in_pnext;
	uint32_t in_rnext, in_prnext;
	uint32_t in_mnext, in_pmnext;
	uint32_t in_tqehead[2];
	uint32_t in_ifps[2];
	uint32_t in_apr;
	uint32_t in_comment;
	uint32_t in_divmp;
	uint32_t in_apr_conf;
	uint32_t in_reserved0;
	uint64_t in_pkts[2];
	uint64_t in_bytes[2];
	uint32_t in_space;
	uint32_t in_hits;
	uint32_t in_size;
	int32_t in_use;
	uint32_t in_hv[2];
	int32_t in_flineno;
	int32_t in_stepnext;
	int32_t in_dlocal;
	uint16_t in_dpnext;
	uint16_t in_spnext;
	uint8_t in_v[2];
	uint16_t in_reserved1;
	uint32_t in_flags;
	uint32_t in_mssclamp;
	uint32_t in_age[2];
	uint32_t in_redir;
	int32_t in_pr[2];
	ipf_nat_addr_wire in_ndst;
	ipf_nat_addr_wire in_nsrc;
	ipf_nat_addr_wire in_osrc;
	ipf_nat_addr_wire in_odst;
	ipf_nat_tuc_wire in_tuc;
	uint16_t in_ppip;
	uint16_t in_ippip;
	uint16_t in_dpmin, in_dpmax;
	uint16_t in_spmin, in_spmax;
	int32_t in_ifnames[2];
	int32_t in_plabel;
	int32_t in_pconfig;
	char in_tag[16];
	uint32_t in_reserved2;
	uint32_t in_namelen;
	char in_names[8];  // the name area starts here and may run past 496
};
static_assert(sizeof(ipf_nat_rule_wire) == IPF_NAT_RULE_WIRE_SIZE);
static_assert(offsetof(ipf_nat_rule_wire, in_next) == 20);
static_assert(offsetof(ipf_nat_rule_wire, in_rnext) == 28);
static_assert(offsetof(ipf_nat_rule_wire, in_mnext) == 36);
static_assert(offsetof(ipf_nat_rule_wire, in_tqehead) == 44);
static_assert(offsetof(ipf_nat_rule_wire, in_ifps) == 52);
static_assert(offsetof(ipf_nat_rule_wire, in_apr) == 60);
static_assert(offsetof(ipf_nat_rule_wire, in_comment) == 64);
static_assert(offsetof(ipf_nat_rule_wire, in_divmp) == 68);
static_assert(offsetof(ipf_nat_rule_wire, in_apr_conf) == 72);
static_assert(offsetof(ipf_nat_rule_wire, in_pkts) == 80);
static_assert(offsetof(ipf_nat_rule_wire, in_bytes) == 96);
static_assert(offsetof(ipf_nat_rule_wire, in_space) == 112);
static_assert(offsetof(ipf_nat_rule_wire, in_hits) == 116);
static_assert(offsetof(ipf_nat_rule_wire, in_size) == 120);
static_assert(offsetof(ipf_nat_rule_wire, in_use) == 124);
static_assert(offsetof(ipf_nat_rule_wire, in_hv) == 128);
static_assert(offsetof(ipf_nat_rule_wire, in_flineno) == 136);
static_assert(offsetof(ipf_nat_rule_wire, in_stepnext) == 140);
static_assert(offsetof(ipf_nat_rule_wire, in_dlocal) == 144);
static_assert(offsetof(ipf_nat_rule_wire, in_dpnext) == 148);
static_assert(offsetof(ipf_nat_rule_wire, in_spnext) == 150);
static_assert(offsetof(ipf_nat_rule_wire, in_v) == 152);
static_assert(offsetof(ipf_nat_rule_wire, in_flags) == 156);
static_assert(offsetof(ipf_nat_rule_wire, in_mssclamp) == 160);
static_assert(offsetof(ipf_nat_rule_wire, in_age) == 164);
static_assert(offsetof(ipf_nat_rule_wire, in_redir) == 172);
static_assert(offsetof(ipf_nat_rule_wire, in_pr) == 176);
static_assert(offsetof(ipf_nat_rule_wire, in_ndst) == 184);
static_assert(offsetof(ipf_nat_rule_wire, in_nsrc) == 240);
static_assert(offsetof(ipf_nat_rule_wire, in_osrc) == 296);
static_assert(offsetof(ipf_nat_rule_wire, in_odst) == 352);
static_assert(offsetof(ipf_nat_rule_wire, in_tuc) == 408);
static_assert(offsetof(ipf_nat_rule_wire, in_tuc) + offsetof(ipf_nat_tuc_wire, ftu_dport) == 428);
static_assert(offsetof(ipf_nat_rule_wire, in_tuc) + offsetof(ipf_nat_tuc_wire, ftu_dtop) == 432);
static_assert(offsetof(ipf_nat_rule_wire, in_ppip) == 436);
static_assert(offsetof(ipf_nat_rule_wire, in_ippip) == 438);
static_assert(offsetof(ipf_nat_rule_wire, in_dpmin) == 440);
static_assert(offsetof(ipf_nat_rule_wire, in_spmin) == 444);
static_assert(offsetof(ipf_nat_rule_wire, in_ifnames) == 448);
static_assert(offsetof(ipf_nat_rule_wire, in_plabel) == 456);
static_assert(offsetof(ipf_nat_rule_wire, in_pconfig) == 460);
static_assert(offsetof(ipf_nat_rule_wire, in_tag) == 464);
static_assert(offsetof(ipf_nat_rule_wire, in_namelen) == 484);
static_assert(offsetof(ipf_nat_rule_wire, in_names) == IPF_NAT_RULE_NAMES_OFF);

// Queue entry as embedded in the session record (36 bytes).
struct ipf_queueentry_wire {
	uint32_t qe_pnext;
	uint32_t qe_next;
	uint32_t qe_queue;
	uint32_t qe_parent;
	uint32_t qe_die;
	uint32_t qe_touched;
	uint32_t qe_flags;
	uint32_t qe_state[2];
};
static_assert(sizeof(ipf_queueentry_wire) == 36);

inline constexpr uint32_t IPF_NAT_SESSION_WIRE_SIZE = 440;

struct ipf_nat_session_wire {
	uint8_t nat_lock[20];
	uint32_t nat_next, nat_pnext;
	uint32_t nat_hnext[2];
	uint32_t nat_phnext[2];
	uint32_t nat_hm;
	uint32_t nat_data;
	uint32_t nat_me;
	uint32_t nat_state;
	uint32_t nat_aps;
	uint32_t nat_fr;
	uint32_t nat_ptr;
	uint32_t nat_ifps[2];
	uint32_t nat_sync;
	ipf_queueentry_wire nat_tqe;
	uint32_t nat_mtu[2];
	uint32_t nat_flags;
	uint32_t nat_sumd;
	uint32_t nat_pseudo;
	uint32_t nat_ipsumd;
	uint32_t nat_mssclamp;
	uint8_t nat_odst[16];
	uint8_t nat_osrc[16];
	uint8_t nat_ndst[16];
	uint8_t nat_nsrc[16];
	uint32_t nat_reserved0;
	uint64_t nat_pkts[2];
	uint64_t nat_bytes[2];
	ipf_nat_l4 nat_unold;
	ipf_nat_l4 nat_unnew;
	uint32_t nat_reserved1;
	int32_t nat_pr[2];
	int32_t nat_dir;
	int32_t nat_ref;
	uint32_t nat_hv[2];
	char nat_ifnames[2][16];
	int32_t nat_rev;
	int32_t nat_dlocal;
	int32_t nat_v[2];
	uint32_t nat_redir;
};
static_assert(sizeof(ipf_nat_session_wire) == IPF_NAT_SESSION_WIRE_SIZE);
static_assert(offsetof(ipf_nat_session_wire, nat_next) == 20);
static_assert(offsetof(ipf_nat_session_wire, nat_hnext) == 28);
static_assert(offsetof(ipf_nat_session_wire, nat_phnext) == 36);
static_assert(offsetof(ipf_nat_session_wire, nat_hm) == 44);
static_assert(offsetof(ipf_nat_session_wire, nat_me) == 52);
static_assert(offsetof(ipf_nat_session_wire, nat_fr) == 64);
static_assert(offsetof(ipf_nat_session_wire, nat_ptr) == 68);
static_assert(offsetof(ipf_nat_session_wire, nat_ifps) == 72);
static_assert(offsetof(ipf_nat_session_wire, nat_sync) == 80);
static_assert(offsetof(ipf_nat_session_wire, nat_tqe) == 84);
static_assert(offsetof(ipf_nat_session_wire, nat_tqe.qe_state) == 112);
static_assert(offsetof(ipf_nat_session_wire, nat_mtu) == 120);
static_assert(offsetof(ipf_nat_session_wire, nat_flags) == 128);
static_assert(offsetof(ipf_nat_session_wire, nat_sumd) == 132);
static_assert(offsetof(ipf_nat_session_wire, nat_pseudo) == 136);
static_assert(offsetof(ipf_nat_session_wire, nat_ipsumd) == 140);
static_assert(offsetof(ipf_nat_session_wire, nat_mssclamp) == 144);
static_assert(offsetof(ipf_nat_session_wire, nat_odst) == 148);
static_assert(offsetof(ipf_nat_session_wire, nat_osrc) == 164);
static_assert(offsetof(ipf_nat_session_wire, nat_ndst) == 180);
static_assert(offsetof(ipf_nat_session_wire, nat_nsrc) == 196);
static_assert(offsetof(ipf_nat_session_wire, nat_pkts) == 216);
static_assert(offsetof(ipf_nat_session_wire, nat_bytes) == 232);
static_assert(offsetof(ipf_nat_session_wire, nat_unold) == 248);
static_assert(offsetof(ipf_nat_session_wire, nat_unnew) == 304);
static_assert(offsetof(ipf_nat_session_wire, nat_pr) == 364);
static_assert(offsetof(ipf_nat_session_wire, nat_dir) == 372);
static_assert(offsetof(ipf_nat_session_wire, nat_ref) == 376);
static_assert(offsetof(ipf_nat_session_wire, nat_hv) == 380);
static_assert(offsetof(ipf_nat_session_wire, nat_ifnames) == 388);
static_assert(offsetof(ipf_nat_session_wire, nat_rev) == 420);
static_assert(offsetof(ipf_nat_session_wire, nat_dlocal) == 424);
static_assert(offsetof(ipf_nat_session_wire, nat_v) == 428);
static_assert(offsetof(ipf_nat_session_wire, nat_redir) == 436);

inline constexpr uint32_t IPF_HOSTMAP_WIRE_SIZE = 100;

struct ipf_hostmap_entry_wire {
	uint32_t hm_hnext, hm_phnext;
	uint32_t hm_next, hm_pnext;
	uint32_t hm_ipnat;
	uint8_t hm_osrc[16];
	uint8_t hm_odst[16];
	uint8_t hm_nsrc[16];
	uint8_t hm_ndst[16];
	uint32_t hm_port;
	int32_t hm_ref;
	uint32_t hm_hv;
	int32_t hm_v;
};
static_assert(sizeof(ipf_hostmap_entry_wire) == IPF_HOSTMAP_WIRE_SIZE);
static_assert(offsetof(ipf_hostmap_entry_wire, hm_ipnat) == 16);
static_assert(offsetof(ipf_hostmap_entry_wire, hm_osrc) == 20);
static_assert(offsetof(ipf_hostmap_entry_wire, hm_odst) == 36);
static_assert(offsetof(ipf_hostmap_entry_wire, hm_nsrc) == 52);
static_assert(offsetof(ipf_hostmap_entry_wire, hm_ndst) == 68);
static_assert(offsetof(ipf_hostmap_entry_wire, hm_port) == 84);
static_assert(offsetof(ipf_hostmap_entry_wire, hm_ref) == 88);
static_assert(offsetof(ipf_hostmap_entry_wire, hm_hv) == 92);
static_assert(offsetof(ipf_hostmap_entry_wire, hm_v) == 96);

// ---------------------------------------------------------------------------
// Record conversion (ip_nat_wire.cpp)

// Size of a native rule carrying a name area of namelen bytes.
inline size_t ipf_nat_rule_allocsize(uint32_t namelen)
{
	return sizeof(ipf_nat_rule) + namelen;
}
// Allocates a zeroed rule with room for namelen name bytes ("no sleep" when
// nosleep); NULL on failure.  Freed with ipf_nat_rule_free.
ipf_nat_rule* ipf_nat_rule_alloc(uint32_t namelen, bool nosleep);
void ipf_nat_rule_free(ipf_nat_rule* np);
// Name at offset off of the name area, or NULL when off is -1 or the string
// is not NUL-terminated inside the area.
const char* ipf_nat_rule_name(const ipf_nat_rule* np, int32_t off);
// Wire record of len bytes (len >= 496, len == in_size of the record,
// 488 + in_namelen <= len) into a new native rule; every kernel pointer,
// lock and use count is cleared.  NULL on a malformed record or no memory.
ipf_nat_rule* ipf_nat_rule_from_wire(const void* buf, uint32_t len, bool nosleep);
// Native rule into a wire buffer of len bytes (at least 496): returns the
// bytes written (in_size bounded by len); pointer slots through ipf_kaddr_out(cred, ...).
uint32_t ipf_nat_rule_to_wire(const ipf_nat_rule* np, void* buf, uint32_t len, const kauth_cred_t cred);
void ipf_nat_session_to_wire(const ipf_nat_session* nat, ipf_nat_session_wire* w, const kauth_cred_t cred);
// Restore form: the lock, links, pointers and queue entry of the result are
// cleared (queue entry empty, owner = nat); counters and addresses copied.
void ipf_nat_session_from_wire(const ipf_nat_session_wire* w, ipf_nat_session* nat);
void ipf_hostmap_to_wire(const ipf_hostmap_entry* hm, ipf_hostmap_entry_wire* w, const kauth_cred_t cred);

// ---------------------------------------------------------------------------
// Rules, sessions and tables (ip_nat.cpp)

// Module entry points ipf_nat_main_load/unload and ipf_nat_soft_create/init/
// fini/destroy are declared with the other modules' in netinet/ip_fil.h.
void ipf_nat_setlock(void* softn, int value);
ipf_hostmap_entry* ipf_nat_hostmap(ipf_nat_soft* softn, ipf_nat_rule* np, struct in_addr src,
                                   struct in_addr dst, struct in_addr map, uint32_t port);
void ipf_nat_hostmapdel(ipf_main_soft* softc, ipf_hostmap_entry** hmp);
[[nodiscard]] int ipf_nat_insert(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_session* nat);
[[nodiscard]] int ipf_nat_hashtab_add(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_session* nat);
// ipf_nat_delete, ipf_nat_rule_deref and ipf_nat_hostmapdel: NAT table lock
// held for writing.  ipf_nat_deref takes that lock itself when it drops the
// last reference, so its caller must not hold it.
void ipf_nat_delete(ipf_main_soft* softc, ipf_nat_session* nat, int reason);
void ipf_nat_deref(ipf_main_soft* softc, ipf_nat_session** natp);
void ipf_nat_rule_deref(ipf_main_soft* softc, ipf_nat_rule** inp);
void ipf_nat_rule_fini(ipf_main_soft* softc, ipf_nat_rule* np);
void ipf_nat_addmap(ipf_nat_soft* softn, ipf_nat_rule* np);
void ipf_nat_delmap(ipf_nat_soft* softn, ipf_nat_rule* np);
void ipf_nat_addrdr(ipf_nat_soft* softn, ipf_nat_rule* np);
void ipf_nat_delrdr(ipf_nat_soft* softn, ipf_nat_rule* np);
int ipf_nat_rehash(ipf_main_soft* softc, ipf_tuneable* t, uint32_t value);
int ipf_nat_rehash_rules(ipf_main_soft* softc, ipf_tuneable* t, uint32_t value);
int ipf_nat_hostmap_rehash(ipf_main_soft* softc, ipf_tuneable* t, uint32_t value);
ipf_nat_session* ipf_nat_clone(ipf_pktinfo* fin, ipf_nat_session* nat);
// Bucket links of a session in both session tables, keeping the bucket
// lengths and the buckets-in-use counters: unlink takes it out of both
// buckets, link files it at the head of bucket (nat_hv[i] mod size) of each
// table (for moving a session whose hash values changed).  Table lock held
// for writing.
void ipf_nat_hashtab_unlink(ipf_nat_soft* softn, ipf_nat_session* nat);
void ipf_nat_hashtab_link(ipf_nat_soft* softn, ipf_nat_session* nat);
// Session hash values of a session as `ipf_nat_insert` stores them.
void ipf_nat_hashvalues(const ipf_nat_session* nat, uint32_t hv[2]);
// Packet side (0 inbound, 1 outbound) of the NAT counters for a packet.
ipf_nat_side_stats* ipf_nat_side(ipf_nat_soft* softn, const ipf_pktinfo* fin);

// ---------------------------------------------------------------------------
// Session creation and address allocation (ip_nat_add.cpp)

// Working values of one ipf_nat_add call shared by its allocation steps.
struct ipf_nat_infosave {
	ipf_nat_rule* nai_np;  // the rule (rdr may replace it)
	uint32_t nai_sum1, nai_sum2;
	struct in_addr nai_ip;  // translated address chosen
	uint16_t nai_port;
	uint16_t nai_nport;
	uint16_t nai_sport;
	uint16_t nai_dport;
};
ipf_nat_session* ipf_nat_add(ipf_pktinfo* fin, ipf_nat_rule* np, ipf_nat_session** natsave, uint32_t flags,
                             int direction);
[[nodiscard]] int ipf_nat_nextaddr(ipf_pktinfo* fin, ipf_nat_addr* na, uint32_t* old, uint32_t* dst);
[[nodiscard]] int ipf_nat_finalise(ipf_pktinfo* fin, ipf_nat_session* nat);
// Allocation steps of ipf_nat_add: -1 failure, 0 done, 1 done and the rule may
// move in its bucket (rdr only).  ipf_nat_newrdr is the inbound step.
int ipf_nat_newmap(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni);
int ipf_nat_newrewrite(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni);
int ipf_nat_newdivert(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni);
int ipf_nat_newrdr(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni);
// One's-complement delta s1 -> s2 used by the checksum deltas.
uint32_t ipf_nat_cksum_delta(uint32_t s1, uint32_t s2);

// ---------------------------------------------------------------------------
// Outbound, inbound and ICMP-error translation (nat2: ip_nat_out.cpp,
// ip_nat_in.cpp, ip_nat_icmp.cpp)

int ipf_nat_checkout(ipf_pktinfo* fin, uint32_t* passp);
int ipf_nat_match(ipf_pktinfo* fin, ipf_nat_rule* np);
int ipf_nat_out(ipf_pktinfo* fin, ipf_nat_session* nat, int natadd, uint32_t nflags);
uint16_t* ipf_nat_proto(ipf_pktinfo* fin, ipf_nat_session* nat, uint32_t nflags);
void ipf_fix_outcksum(int cksum, uint16_t* sp, uint32_t n, uint32_t partial);
void ipf_fix_incksum(int cksum, uint16_t* sp, uint32_t n, uint32_t partial);
void ipf_fix_datacksum(uint16_t* sp, uint32_t n);
int ipf_nat_checkin(ipf_pktinfo* fin, uint32_t* passp);
int ipf_nat_in(ipf_pktinfo* fin, ipf_nat_session* nat, int natadd, uint32_t nflags);
ipf_nat_session* ipf_nat_inlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, struct in_addr src,
                                  struct in_addr mapdst);
ipf_nat_session* ipf_nat_outlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, struct in_addr src,
                                   struct in_addr dst);
int ipf_nat_wildok(ipf_nat_session* nat, int sport, int dport, int flags, int dir);
struct ipf_nat_lookup_record;
ipf_nat_session* ipf_nat_lookupredir(ipf_main_soft* softc, ipf_nat_lookup_record* nl);
void ipf_nat_uncreate(ipf_pktinfo* fin);
ipf_nat_session* ipf_nat_icmperror(ipf_pktinfo* fin, uint32_t* nflags, int dir);
ipf_nat_session* ipf_nat_icmperrorlookup(ipf_pktinfo* fin, int dir);

// ---------------------------------------------------------------------------
// Control interface (nat3: ip_nat_ioctl.cpp); its records are declared there.

int ipf_nat_ioctl(ipf_main_soft* softc, void* data, unsigned long cmd, int mode, int uid, void* ctx);
int ipf_nat_resolverule(ipf_main_soft* softc, ipf_nat_rule* np);
void ipf_nat_delrule(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_rule* np, int purge);

// ---------------------------------------------------------------------------
// IPv6 NAT (nat3: ip_nat6.cpp)

int ipf_nat6_checkout(ipf_pktinfo* fin, uint32_t* passp);
int ipf_nat6_checkin(ipf_pktinfo* fin, uint32_t* passp);
ipf_nat_session* ipf_nat6_add(ipf_pktinfo* fin, ipf_nat_rule* np, ipf_nat_session** natsave, uint32_t flags,
                              int direction);
int ipf_nat6_newmap(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni);
int ipf_nat6_newrdr(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni);
int ipf_nat6_newrewrite(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni);
int ipf_nat6_newdivert(ipf_pktinfo* fin, ipf_nat_session* nat, ipf_nat_infosave* ni);
int ipf_nat6_finalise(ipf_pktinfo* fin, ipf_nat_session* nat);
ipf_nat_session* ipf_nat6_inlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, const ipf_addr* src,
                                   const ipf_addr* mapdst);
ipf_nat_session* ipf_nat6_outlookup(ipf_pktinfo* fin, uint32_t flags, uint32_t p, const ipf_addr* src,
                                    const ipf_addr* dst);
ipf_nat_session* ipf_nat6_icmperror(ipf_pktinfo* fin, uint32_t* nflags, int dir);
ipf_nat_session* ipf_nat6_icmperrorlookup(ipf_pktinfo* fin, int dir);
ipf_nat_session* ipf_nat6_lookupredir(ipf_main_soft* softc, ipf_nat_lookup_record* nl);
int ipf_nat6_ruleaddrinit(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_rule* np);
void ipf_nat6_addmap(ipf_nat_soft* softn, ipf_nat_rule* np);
void ipf_nat6_addrdr(ipf_nat_soft* softn, ipf_nat_rule* np);
void ipf_nat6_delmap(ipf_nat_soft* softn, ipf_nat_rule* np);
void ipf_nat6_delrdr(ipf_nat_soft* softn, ipf_nat_rule* np);
ipf_hostmap_entry* ipf_nat6_hostmap(ipf_nat_soft* softn, ipf_nat_rule* np, const ipf_addr* src,
                                    const ipf_addr* dst, const ipf_addr* map, uint32_t port);
int ipf_nat6_match(ipf_pktinfo* fin, ipf_nat_rule* np);
int ipf_nat6_nextaddr(ipf_pktinfo* fin, ipf_nat_addr* na, ipf_addr* old, ipf_addr* dst);
uint32_t ipf_nat6_ip6subtract(const ipf_addr* a, const ipf_addr* b);

// ---------------------------------------------------------------------------
// Ageing, flushing, interface changes and logging (nat3: ip_nat_age.cpp)

void ipf_nat_setqueue(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_session* nat);
void ipf_nat_update(ipf_pktinfo* fin, ipf_nat_session* nat);
void ipf_nat_setpending(ipf_main_soft* softc, ipf_nat_session* nat);
int ipf_nat_settimeout(ipf_main_soft* softc, ipf_tuneable* t, uint32_t value);
ipf_timeoutqueue* ipf_nat_add_tq(ipf_main_soft* softc, int seconds);
void ipf_nat_expire(ipf_main_soft* softc);
int ipf_nat_flushtable(ipf_main_soft* softc, ipf_nat_soft* softn);
int ipf_nat_flush_entry(ipf_main_soft* softc, void* entry);
int ipf_nat_clearlist(ipf_main_soft* softc, ipf_nat_soft* softn);
void ipf_nat_sync(ipf_main_soft* softc, struct ifnet* ifp);
void ipf_nat_log(ipf_main_soft* softc, ipf_nat_soft* softn, ipf_nat_session* nat, unsigned action);
// Sets up the fixed ageing queues of a soft context (called by soft_init)
// and tears them down (soft_fini); in ip_nat.cpp.
int ipf_nat_queues_init(ipf_main_soft* softc, ipf_nat_soft* softn);
void ipf_nat_queues_fini(ipf_main_soft* softc, ipf_nat_soft* softn);

// ---------------------------------------------------------------------------
// List views over the records' links (sys/ilist.h).  Lists and tables are
// guarded by the NAT table lock.

template <int I>
struct ipf_nat_hlink {
	using T = ipf_nat_session;
	static constexpr T*& next(T* n) { return n->nat_hnext[I]; }
	static constexpr T**& prev(T* n) { return n->nat_phnext[I]; }
};
// Bucket chains of session table 0 and 1.
template <int I>
using ipf_nat_bucket = basic_ilist<ipf_nat_hlink<I>>;
// All sessions (head ipf_nat_instances).
using ipf_nat_instlist = ilist<&ipf_nat_session::nat_next, &ipf_nat_session::nat_pnext>;
// All rules in load order (ipf_nat_list, tail ipf_nat_list_tail).
using ipf_nat_rulelist = itailq<&ipf_nat_rule::in_next, &ipf_nat_rule::in_pnext>;
// Chains of the rdr-rule and map-rule tables.
using ipf_nat_rdrbucket = ilist<&ipf_nat_rule::in_rnext, &ipf_nat_rule::in_prnext>;
using ipf_nat_mapbucket = ilist<&ipf_nat_rule::in_mnext, &ipf_nat_rule::in_pmnext>;
// Host map buckets and the list of all entries.
using ipf_hostmap_bucket = ilist<&ipf_hostmap_entry::hm_hnext, &ipf_hostmap_entry::hm_phnext>;
using ipf_hostmap_list = ilist<&ipf_hostmap_entry::hm_next, &ipf_hostmap_entry::hm_pnext>;
// Control, ageing and IPv6 helpers shared between nat3's files
// (ip_nat_ioctl.cpp, ip_nat_age.cpp, ip_nat6.cpp)
// Prepares a rule's four address blocks (`initial` at load: lookups are
// resolved and next addresses start; later only interface-derived
// addresses are taken again).  0 or an error with the last error set.
int ipf_nat_addrblocks(ipf_main_soft* softc, ipf_nat_rule* np, int initial);
// The early flush: sessions in queue order until the table is below the
// low watermark of nat_table_max.  Table lock held for writing.
int ipf_nat_early_flush(ipf_main_soft* softc, ipf_nat_soft* softn);
// Whether a session matches a match array (flush by expression).
bool ipf_nat_matcharray(ipf_main_soft* softc, const ipf_nat_session* nat, const uint32_t* array);
// The IPv6 form of the hash step: S(k) + l with S(k) the sum over the four
// words w of w + (w >> 12), folded as H(k, l, 0xffffffff); the bucket is the
// result mod the table size, as for IPv4.
inline uint32_t ipf_nat6_hashfn(const ipf_addr* k, uint32_t l)
{
	uint32_t s = l;
	for (uint32_t w : k->i6) s += w + (w >> 12);
	return s == 0xffffffffu ? 0u : s;
}
// A fixed list of pointers to walk with a range-for (the kernel has no
// initializer lists).
template <class T, size_t N>
struct ipf_nat_list_of {
	T* v[N];
};
