// Records of the NAT control interface and the NAT log as user space sees
// them: fixed-width, little pointers only as 32-bit slots, built field by
// field from the kernel's own structures (never copied from them).
#ifndef NETINET_IP_NAT_REC_H
#define NETINET_IP_NAT_REC_H

#include <stddef.h>
#include <stdint.h>

// Per-side counters of the NAT statistics record (43 words).
struct ipf_nat_side_stats_rec {
	uint32_t ns_bucketlen;  // kernel address slot
	uint32_t ns_table;      // kernel address slot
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
	uint32_t ns_inuse;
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
	uint32_t ns_uncreate_found;
	uint32_t ns_uncreate_miss;
};
static_assert(sizeof(ipf_nat_side_stats_rec) == 172);
static_assert(offsetof(ipf_nat_side_stats_rec, ns_translated) == 35 * 4);

// NAT statistics (object type 6).
struct ipf_nat_stats_rec {
	uint32_t ns_instances;  // kernel address slots (0 unless privileged)
	uint32_t ns_list;
	uint32_t ns_maplist;
	uint32_t ns_maptable;
	uint32_t ns_active;
	uint32_t ns_addtrpnt;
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
	ipf_nat_side_stats_rec ns_side[2];
	ipf_nat_side_stats_rec ns_side6[2];
};
static_assert(sizeof(ipf_nat_stats_rec) == 1836);
static_assert(offsetof(ipf_nat_stats_rec, ns_wilds) == 120);
static_assert(offsetof(ipf_nat_stats_rec, ns_proto) == 124);
static_assert(offsetof(ipf_nat_stats_rec, ns_side) == 1148);
static_assert(offsetof(ipf_nat_stats_rec, ns_side6) == 1492);

// NAT lookup request (object type 9).
struct ipf_nat_lookup_record {
	uint8_t nl_inip[16];
	uint8_t nl_outip[16];
	uint8_t nl_realip[16];
	int32_t nl_v;
	int32_t nl_flags;
	uint16_t nl_inport;
	uint16_t nl_outport;
	uint16_t nl_realport;
	uint16_t nl_reserved;
};
static_assert(sizeof(ipf_nat_lookup_record) == 64);
static_assert(offsetof(ipf_nat_lookup_record, nl_v) == 48);
static_assert(offsetof(ipf_nat_lookup_record, nl_inport) == 56);
static_assert(offsetof(ipf_nat_lookup_record, nl_realport) == 60);

// Lookup flags beyond the protocol bits (IPN_TCP ... of netinet/ip_nat.h).
inline constexpr uint32_t IPN_FINDFORWARD = 0x100000, IPN_IN = 0x200000;

// Session save record (object type 8).  The NAT rule is laid out at its
// own full size from offset 448 (its size recorded at offset 4) and the
// filter rule, the total size and the proxy area follow it, so a rule with
// a long name area never runs into the filter-rule slot.  With a rule of
// the plain 496 bytes the offsets are the fixed ones of the struct below.
inline constexpr uint32_t NAT_SAVE_SESSION_SZ = 440;
inline constexpr uint32_t NAT_SAVE_RULE_SZ = 496;
inline constexpr uint32_t NAT_SAVE_FRULE_SZ = 408;
inline constexpr uint32_t NAT_SAVE_FIXED_SZ = 1360;
inline constexpr uint32_t NAT_SAVE_PROXY_SZ = 72;
inline constexpr uint32_t NAT_SAVE_PROXY_OFF = 1356;
inline constexpr uint32_t NAT_SAVE_PRIV_OFF = 1428;
inline constexpr uint32_t NAT_SAVE_MAX = 0x14000;

struct ipf_nat_save_record {
	uint32_t ipn_next;        // cursor: a session address, compared only
	uint32_t ipn_rulesz;      // size of the saved NAT rule
	uint8_t ipn_nat[NAT_SAVE_SESSION_SZ];
	uint8_t ipn_ipnat[NAT_SAVE_RULE_SZ];
	uint8_t ipn_fr[NAT_SAVE_FRULE_SZ];
	uint32_t ipn_dsize;       // total record size
	// proxy area: proxy session (72 bytes) then its private data
};
// Offsets of the parts behind a rule of rulesz bytes.
constexpr uint32_t nat_save_frule_off(uint32_t rulesz) { return 448 + rulesz; }
constexpr uint32_t nat_save_dsize_off(uint32_t rulesz) { return 448 + rulesz + NAT_SAVE_FRULE_SZ; }
constexpr uint32_t nat_save_proxy_off(uint32_t rulesz) { return nat_save_dsize_off(rulesz) + 4; }
constexpr uint32_t nat_save_priv_off(uint32_t rulesz) { return nat_save_proxy_off(rulesz) + NAT_SAVE_PROXY_SZ; }
static_assert(nat_save_proxy_off(NAT_SAVE_RULE_SZ) == NAT_SAVE_PROXY_OFF);
static_assert(nat_save_priv_off(NAT_SAVE_RULE_SZ) == NAT_SAVE_PRIV_OFF);
static_assert(sizeof(ipf_nat_save_record) == NAT_SAVE_PROXY_OFF);
static_assert(offsetof(ipf_nat_save_record, ipn_nat) == 8);
static_assert(offsetof(ipf_nat_save_record, ipn_ipnat) == 448);
static_assert(offsetof(ipf_nat_save_record, ipn_fr) == 944);
static_assert(offsetof(ipf_nat_save_record, ipn_dsize) == 1352);

// NAT log record, one item of type 0 in the NAT log (minor 1).
struct ipf_nat_log_record {
	uint8_t nl_osrcip[16];
	uint8_t nl_odstip[16];
	uint8_t nl_nsrcip[16];
	uint8_t nl_ndstip[16];
	uint16_t nl_osrcport;
	uint16_t nl_odstport;
	uint16_t nl_nsrcport;
	uint16_t nl_ndstport;
	uint32_t nl_action;
	uint32_t nl_type;
	int32_t nl_rule;
	uint32_t nl_pad84;
	uint64_t nl_pkts[2];
	uint64_t nl_bytes[2];
	uint8_t nl_p[2];
	uint8_t nl_v[2];
	char nl_ifnames[2][16];
	uint32_t nl_pad156;
};
static_assert(sizeof(ipf_nat_log_record) == 160);
static_assert(offsetof(ipf_nat_log_record, nl_osrcport) == 64);
static_assert(offsetof(ipf_nat_log_record, nl_action) == 72);
static_assert(offsetof(ipf_nat_log_record, nl_rule) == 80);
static_assert(offsetof(ipf_nat_log_record, nl_pkts) == 88);
static_assert(offsetof(ipf_nat_log_record, nl_bytes) == 104);
static_assert(offsetof(ipf_nat_log_record, nl_p) == 120);
static_assert(offsetof(ipf_nat_log_record, nl_v) == 122);
static_assert(offsetof(ipf_nat_log_record, nl_ifnames) == 124);

// Table request (object type 17).
struct ipf_nat_table_req {
	uint32_t ita_type;
	uint32_t ita_table;  // user address
};
static_assert(sizeof(ipf_nat_table_req) == 8);

// One timeout queue as the queue-table record shows it (48 bytes; twelve
// of them make object type 19).
struct ipf_tq_rec {
	uint8_t tq_lock[20];
	uint32_t tq_ttl;
	uint32_t tq_head;  // kernel address slots
	uint32_t tq_tail;
	uint32_t tq_next;
	uint32_t tq_pnext;
	int32_t tq_ref;
	uint32_t tq_flags;
};
static_assert(sizeof(ipf_tq_rec) == 48);

// Commands of the NAT device (minor 1).
#define IPFC_NAT_ADD 0x8034723cUL        // object 5: add a rule
#define IPFC_NAT_DEL 0x8034723dUL        // object 5: remove a rule
#define IPFC_NAT_PURGE 0xc0347264UL      // object 5: remove a rule and its sessions
#define IPFC_NAT_STATS 0xc034723eUL      // object 6
#define IPFC_NAT_LOOKUP 0xc034723fUL     // object 9
#define IPFC_NAT_PROXY 0xc0347240UL      // proxy control object
#define IPFC_NAT_FLUSH 0xc0047241UL      // int: flush selector, returns the count
#define IPFC_NAT_LOG_CLEAR 0x40047242UL  // int out
#define IPFC_NAT_LOG_WAITING 0x4004667fUL  // int out
#define IPFC_NAT_LOCK 0xc004724fUL       // int: exchange the NAT lock flag
#define IPFC_NAT_RESTORE 0xc0347250UL    // object 8
#define IPFC_NAT_SAVE 0xc0347251UL       // object 8
#define IPFC_NAT_SAVE_SIZE 0xc0347252UL  // 8 bytes: session address, size
#define IPFC_NAT_SETLOG 0xc0047254UL     // int
#define IPFC_NAT_GETLOG 0xc0047255UL     // int out
#define IPFC_NAT_ITER 0xc034725cUL       // object 16
#define IPFC_NAT_TABLE 0xc034725dUL      // object 17
#define IPFC_NAT_TOKEN_DEL 0xc004725eUL  // int: token type
#define IPFC_NAT_TQTAB 0xc0347260UL      // object 19
#define IPFC_NAT_MATCHFLUSH 0xc0347261UL // match array object

// The session-size argument (the first 8 bytes of the command's argument).
struct ipf_nat_getsz {
	uint32_t ng_ptr;  // session address (0: the first session)
	uint32_t ng_sz;
};
static_assert(sizeof(ipf_nat_getsz) == 8);

// Word of the object header that carries a command's count back (bytes
// 16-19, which the transport does not read).
inline constexpr size_t IPF_OBJ_RETVAL_OFF = 16;

#endif
