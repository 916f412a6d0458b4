// The filter's control interface: the versioned object header every
// control record travels in, the object table, iteration tokens, the
// command numbers of the rules device (minor 0), the filter device `ipl`
// and the hooks and generated packets that bind the filter to the stack.
//
// The command numbers and the 52-byte header are the user ABI: user
// programs include this header for them, so they stay as they are.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/conf.h"  // dev_t, struct cdevsw

struct ipf_main_soft;
struct ipf_pktinfo;
struct ipf_rule;
struct ipf_dest;
struct ifnet;
struct lwp;
struct mbuf;
struct uio;
struct kauth_cred;
struct selinfo;
struct knote;

// ---------------------------------------------------------------------
// Object header (wire record).

struct ipf_obj {
    uint32_t ipfo_rev;   // layout version of the record, e.g. 5010000 = 5.1.0
    uint32_t ipfo_size;  // size of the record, bytes
    uint32_t ipfo_ptr;   // user address of the record
    int32_t ipfo_type;   // IPFOBJ_*
    uint8_t ipfo_pad[36];
};
static_assert(sizeof(ipf_obj) == 52, "object header is 52 bytes");
static_assert(offsetof(ipf_obj, ipfo_size) == 4 && offsetof(ipf_obj, ipfo_ptr) == 8 &&
                  offsetof(ipf_obj, ipfo_type) == 12 && offsetof(ipf_obj, ipfo_pad) == 16,
              "object header offsets");

// The version this kernel's records are laid out in.
#define IPFILTER_VERSION 5010000

enum : int {
    IPFOBJ_RULE = 0,         // ipf_rule (variable: rule + names)
    IPFOBJ_STATUS = 1,       // filter status record
    IPFOBJ_PKTINFO = 2,      // packet description
    IPFOBJ_AUTHSTAT = 3,     // authorization statistics
    IPFOBJ_FRAGSTAT = 4,     // fragment statistics
    IPFOBJ_NATRULE = 5,      // NAT rule
    IPFOBJ_NATSTAT = 6,      // NAT statistics
    IPFOBJ_STATESAVE = 7,    // state save record
    IPFOBJ_NATSAVE = 8,      // NAT save record
    IPFOBJ_NATLOOKUP = 9,    // NAT lookup
    IPFOBJ_STATE = 10,       // state entry
    IPFOBJ_STATESTAT = 11,   // state statistics
    IPFOBJ_AUTHENTRY = 12,   // authorization entry
    IPFOBJ_TUNEABLE = 13,    // tuneable record
    IPFOBJ_NATSESSION = 14,  // NAT session
    IPFOBJ_RULEITER = 15,    // rule iterator
    IPFOBJ_GENITER = 16,     // generic iterator
    IPFOBJ_LOOKUPREF = 17,   // lookup table reference
    IPFOBJ_LOOKUPITER = 18,  // lookup iterator
    IPFOBJ_STATETQTAB = 19,  // state timeout-queue table
    IPFOBJ_MATCHARRAY = 20,  // match array
    IPFOBJ_PROXYCTL = 21,    // proxy control
    IPFOBJ_MATCHREC = 22,    // rule match record
    IPFOBJ_COUNT = 23,
};

struct ipf_objsz {
    int variable;     // 1: at least `size` bytes; 0: exactly `size` bytes
    uint32_t size;    // bytes
    uint32_t minver;  // older records are converted
};
extern const ipf_objsz ipf_objbytes[IPFOBJ_COUNT];

// Rule iterator (object type 15, wire record).
struct ipf_ruleiter {
    uint32_t iri_inout;  // 0 in, 1 out, 2 in accounting, 3 out accounting
    char iri_group[16];  // "" = the main list
    uint32_t iri_active; // set 0 or 1
    uint32_t iri_nrules; // rules wanted, non-zero
    uint32_t iri_pad;
    uint32_t iri_rule;   // user address receiving the rule and its data
};
static_assert(sizeof(ipf_ruleiter) == 36 && offsetof(ipf_ruleiter, iri_active) == 20 &&
                  offsetof(ipf_ruleiter, iri_nrules) == 24 && offsetof(ipf_ruleiter, iri_rule) == 32,
              "rule iterator offsets");

// Generic iterator (object type 16, wire record).
struct ipf_genericiter {
    uint32_t igi_type;  // IPFGENITER_*
    uint32_t igi_nitems;
    uint32_t igi_data;  // user address
};
static_assert(sizeof(ipf_genericiter) == 12, "generic iterator is 12 bytes");
#define IPFGENITER_FRAG 3

// ---------------------------------------------------------------------
// Iteration tokens (kernel only).

enum : int {
    IPFTOKEN_RULE = 0,
    IPFTOKEN_NATSESSION = 1,
    IPFTOKEN_NATRULE = 2,
    IPFTOKEN_FRAG = 3,
    IPFTOKEN_AUTHRULE = 4,
    IPFTOKEN_STATE = 5,
    IPFTOKEN_NATFRAG = 6,
    IPFTOKEN_HOSTMAP = 7,
    // others: lookup iterators
};

struct ipf_token {
    ipf_token* ipt_next;   // instance's token list, oldest first
    ipf_token** ipt_pnext;
    void* ipt_ctx;         // the calling thread
    void* ipt_data;        // the object the iteration stands on, referenced
    uint32_t ipt_die;      // expiry tick
    int ipt_type;
    int ipt_uid;
    int ipt_subtype;
    int ipt_ref;
    int ipt_complete;      // 0 in progress, 1 complete, 2 deleted
};

// ---------------------------------------------------------------------
// Commands of the rules device (minor 0).  frrequest takes the full code.

#define IPFC_SETFLAGS 0x8004723eUL       // 62 int: write `flags`
#define IPFC_GETFLAGS 0x4004723fUL       // 63 int out: read `flags`
#define IPFC_GETSTAT 0xc0347240UL        // 64 object 1: status record
#define IPFC_FLUSH 0xc0047241UL          // 65 int: flush rules, returns count
#define IPFC_LOG_CLEAR 0x40047242UL      // 66 int out: clear log 0
#define IPFC_SWAPSET 0x40047245UL        // 69 int out: swap active set
#define IPFC_ENABLE 0x80047248UL         // 72 int: enable (non-zero) / disable
#define IPFC_SYNC 0x80047249UL           // 73: re-resolve interfaces
#define IPFC_GETZSTAT 0xc034724aUL       // 74 object 1: status, then zero
#define IPFC_SETLOCK 0xc004724fUL        // 79 int: module lock word
#define IPFC_FRAGSTAT 0xc0347253UL       // 83 object 4
#define IPFC_FUNCRESOLVE 0xc02c7256UL    // 86 44-byte record
#define IPFC_TUNE_NEXT 0xc0347257UL      // 87 object 13
#define IPFC_TUNE_GET 0xc0347258UL       // 88 object 13
#define IPFC_TUNE_SET 0xc0347259UL       // 89 object 13
#define IPFC_FLUSH2 0xc004725aUL         // 90 int: as IPFC_FLUSH
#define IPFC_RULE_ITER 0xc034725bUL      // 91 object 15
#define IPFC_GENITER 0xc034725cUL        // 92 object 16
#define IPFC_TOKEN_DEL 0xc004725eUL      // 94 int: token type
#define IPFC_GETERROR 0x40047262UL       // 98 int out: last error, any minor
#define IPFC_LOG_WAITING 0x4004667fUL    // 127 'f' int out: bytes in log 0
#define IPFC_RULE_ADD 0x8034723cUL       // 60 object 0, active set
#define IPFC_RULE_DEL 0x8034723dUL       // 61
#define IPFC_RULE_INS 0x80347246UL       // 70
#define IPFC_RULE_ZERO 0xc034724bUL      // 75 return and zero counters
#define IPFC_RULE_ADD_INACT 0x80347243UL // 67 inactive set
#define IPFC_RULE_DEL_INACT 0x80347244UL // 68
#define IPFC_RULE_INS_INACT 0x80347247UL // 71

// Device minors (0 rules IPL_LOGIPF, 3 authorization IPL_LOGAUTH, 7
// IPL_LOGCOUNT and the count IPL_LOGSIZE are in netinet/ip_fil_rule.h).
constexpr int IPL_LOGNAT = 1;
constexpr int IPL_LOGSTATE = 2;
constexpr int IPL_LOGSYNC = 4;
constexpr int IPL_LOGSCAN = 5;
constexpr int IPL_LOGLOOKUP = 6;
constexpr int IPL_MAJOR = 46;

// Open modes as the control handlers see them (the descriptor's flags).
#define IPF_FWRITE 0x2

// ---------------------------------------------------------------------
// Object transport.  Each sets `last_error` before returning an error.

int ipf_inobj(ipf_main_soft* softc, void* data, ipf_obj* objp, void* ptr, int type);
int ipf_inobjsz(ipf_main_soft* softc, void* data, void* ptr, int type, int size);
int ipf_outobj(ipf_main_soft* softc, void* data, void* ptr, int type);
int ipf_outobjsz(ipf_main_soft* softc, void* data, void* ptr, int type, int size);
int ipf_outobjk(ipf_main_soft* softc, ipf_obj* objp, void* ptr);
// `src`/`dst` hold (at a kernel address) the 32-bit user address to copy through.
int copyinptr(ipf_main_soft* softc, const void* src, void* dst, size_t size);
int copyoutptr(ipf_main_soft* softc, const void* src, void* dst, size_t size);
int ipf_lock(void* data, int* lockp);
// A 32-bit user address slot as a pointer.
inline void* ipf_uaddr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// Conversion of older records (weak stand-ins until the conversions exist).
int ipf_in_compat(ipf_main_soft* softc, ipf_obj* objp, void* ptr, int size);
int ipf_out_compat(ipf_main_soft* softc, ipf_obj* objp, void* ptr);

// Tokens and iteration.
ipf_token* ipf_token_find(ipf_main_soft* softc, int type, int uid, void* ctx);
int ipf_token_deref(ipf_main_soft* softc, ipf_token* token);
void ipf_token_mark_complete(ipf_token* token);
int ipf_token_del(ipf_main_soft* softc, int type, int uid, void* ctx);
void ipf_token_expire(ipf_main_soft* softc);
void ipf_token_flush(ipf_main_soft* softc);  // every token, at module teardown
int ipf_getnextrule(ipf_main_soft* softc, ipf_token* token, void* data);
int ipf_genericiter(ipf_main_soft* softc, void* data, int uid, void* ctx);

// Dispatch and the rules device.
int ipf_ioctlswitch(ipf_main_soft* softc, int unit, void* data, unsigned long cmd, int mode, int uid,
                    void* ctx);
int ipf_ipf_ioctl(ipf_main_soft* softc, void* data, unsigned long cmd, int mode, int uid, void* ctx);
int frrequest(ipf_main_soft* softc, int unit, unsigned long req, void* data, int set, int makecopy);
// The firewall authorization of the calling thread (filter control); 0 or EPERM.
int ipf_priv_check(struct lwp* l);

// ---------------------------------------------------------------------
// Kernel attachment and the filter device.

extern "C" {
extern const struct cdevsw ipl_cdevsw;
void ipfilterattach(int count);
}
extern int (*ipf_checkp)(void* ctx, void* ip, int hlen, struct ifnet* ifp, int out, struct mbuf** mp);
extern int (*ipf_savep)(void* ctx, void* ip, int hlen, struct ifnet* ifp, int out, struct mbuf** mp);
// ipid: declared with the instance (netinet/ip_fil.h).

int ipf_listener_cb(struct kauth_cred* cred, int action, void* cookie, void* arg0, void* arg1,
                    void* arg2, void* arg3);
int ipfopen(dev_t dev, int flags, int devtype, struct lwp* l);
int ipfclose(dev_t dev, int flags, int devtype, struct lwp* l);
int ipfread(dev_t dev, struct uio* uio, int flag);
int ipfwrite(dev_t dev, struct uio* uio, int flag);
int ipfioctl(dev_t dev, unsigned long cmd, void* data, int mode, struct lwp* l);
int ipfpoll(dev_t dev, int events, struct lwp* l);
int ipfattach(ipf_main_soft* softc);
int ipfdetach(ipf_main_soft* softc);
void ipf_timer_func(void* arg);
int ipf_pfilsync(void* arg, struct mbuf** mp, struct ifnet* ifp, int cmd);
int ipf_check_wrapper(void* arg, struct mbuf** mp, struct ifnet* ifp, int dir);
int ipf_check_wrapper6(void* arg, struct mbuf** mp, struct ifnet* ifp, int dir);

// Generated packets and the platform services of the packet path.
int ipf_send_reset(ipf_pktinfo* fin);
int ipf_send_icmp_err(int type, ipf_pktinfo* fin, int dst);
int ipf_send_ip(ipf_pktinfo* fin, struct mbuf* m);
int ipf_fastroute(struct mbuf* m0, struct mbuf** mpp, ipf_pktinfo* fin, ipf_dest* fdp);
int ipf_inject(ipf_pktinfo* fin, struct mbuf* m);
int ipf_verifysrc(ipf_pktinfo* fin);
uint32_t ipf_newisn(ipf_pktinfo* fin);
uint32_t ipf_random(void);
