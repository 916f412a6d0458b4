// The filter's control commands: dispatch by device minor, the rules
// device's commands, rule loading (frrequest) and rule iteration.
#include "lib/libkern/libkern.h"
#include "net/bpf.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_compat.h"
#include "netinet/ip_fil_ext.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_frag.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/time.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

namespace {

// Records the detailed reason in last_error and hands back the errno, so a caller can refuse with
// a single return statement. There is one last_error per softc, so a later failure overwrites an
// earlier one; IPFC_GETERROR reads it back.
int fail(ipf_main_soft* softc, int last, int error) {
    softc->last_error = last;
    return error;
}

kauth_cred_t caller_cred(void* ctx) { return ctx != nullptr ? static_cast<struct lwp*>(ctx)->l_cred : nullptr; }

// Commands that change the filter test this before acting. The mode comes from the open of the
// device, so a descriptor opened for reading can still fetch status, flags and rules.
bool writable(int mode) { return (mode & FWRITE) != 0; }

// Copies bytes instead of dereferencing a cast pointer, so the command buffer needs no particular
// alignment or type.
int get_int(const void* data) {
    int v;
    libkern::memcpy(&v, data, sizeof v);
    return v;
}
void put_int(void* data, int v) { libkern::memcpy(data, &v, sizeof v); }

// Status record out through the object in `data`, the caller's record read
// first so that the reserved words go back as they came.
int getstat(ipf_main_soft* softc, void* data, void* ctx, bool zero) {
    ipf_obj obj;
    libkern::memcpy(&obj, data, sizeof obj);
    auto* rec = static_cast<ipf_statrec*>(kmem_zalloc(sizeof(ipf_statrec), KM_SLEEPOK));
    // Reading the caller's record first also validates the object. On an error here neither the
    // statistics nor the caller's memory is touched, and the record is still freed below.
    int error = ipf_inobj(softc, data, &obj, rec, IPFOBJ_STATUS);
    if (error == 0) {
        if (zero) {
            (void)ipf_zerostats(softc, caller_cred(ctx), rec, obj.ipfo_rev);
        } else {
            ipf_getstat(softc, caller_cred(ctx), rec, obj.ipfo_rev);
        }
        error = ipf_outobj(softc, data, rec, IPFOBJ_STATUS);
    }
    kmem_free(rec, sizeof(ipf_statrec));
    return error;
}

// The record starts out as zeros and is sent in that state when the fragment module is not linked
// in or has no statistics to give, so the caller still gets a complete record.
int fragstat(ipf_main_soft* softc, void* data, void* ctx) {
    ipf_frag_stat_rec rec = {};
    if (ipf_frag_stats != nullptr) {
        if (const void* st = ipf_frag_stats(softc->frag_soft))
            ipf_frag_stats_export(caller_cred(ctx), static_cast<const ipf_frag_statistics*>(st), &rec);
    }
    return ipf_outobj(softc, data, &rec, IPFOBJ_FRAGSTAT);
}

int tune(ipf_main_soft* softc, void* data, unsigned long cmd) {
    ipf_tunerec rec;
    int error = ipf_inobj(softc, data, nullptr, &rec, IPFOBJ_TUNEABLE);
    if (error != 0) return error;
    // The low byte of an ioctl command is its number within the group, and it tells ipf_ipftune
    // which of the next, get and set operations is wanted. All three share this path; the
    // permission test for the set is made by the caller.
    error = ipf_ipftune(softc, cmd & 0xff, &rec);
    if (error != 0) return error;
    return ipf_outobj(softc, data, &rec, IPFOBJ_TUNEABLE);
}

// Attach and detach run under the global lock held as writer, so two callers cannot interleave
// them. The value of running is 1 after a successful attach and -1 after a disable.
int enable(ipf_main_soft* softc, int on) {
    rw_guard g(&softc->global_lock, RW_WRITER);
    if (on == 0) {
        // A filter that is not attached has nothing to take down, so disabling it twice succeeds.
        // If the detach fails, the return comes before the assignment below and running keeps its
        // value of 1.
        if (softc->running == 1) {
            if (int error = ipfdetach(softc)) return error;
        }
        softc->running = -1;
        return 0;
    }
    // Enabling a filter that already runs is a success without a second attach.
    if (softc->running >= 1) return 0;
    // A failed attach has already taken back what it had installed.
    if (int error = ipfattach(softc)) return error;
    softc->running = 1;
    return 0;
}

// Passes the same lock value to each module that is linked in. The modules are told one after
// another, not as one atomic step.
void setlock(ipf_main_soft* softc, int v) {
    if (ipf_state_setlock != nullptr) ipf_state_setlock(softc->state_soft, v);
    if (ipf_nat_setlock != nullptr) ipf_nat_setlock(softc->nat_soft, v);
    if (ipf_frag_setlock != nullptr) ipf_frag_setlock(softc->frag_soft, v);
    if (ipf_auth_setlock != nullptr) ipf_auth_setlock(softc, v);
}

bool is_rule_cmd(unsigned long cmd) {
    switch (cmd) {
        case IPFC_RULE_ADD:
        case IPFC_RULE_DEL:
        case IPFC_RULE_INS:
        case IPFC_RULE_ZERO:
        case IPFC_RULE_ADD_INACT:
        case IPFC_RULE_DEL_INACT:
        case IPFC_RULE_INS_INACT:
            return true;
        default:
            return false;
    }
}

// These three commands work on the rule set that is not in use. Zeroing has no such variant, so
// IPFC_RULE_ZERO applies to the active set.
bool inactive_cmd(unsigned long cmd) {
    return cmd == IPFC_RULE_ADD_INACT || cmd == IPFC_RULE_DEL_INACT || cmd == IPFC_RULE_INS_INACT;
}

}  // namespace

// The filter device's own commands. An int argument is read from and written back to the same
// buffer, so a command such as a flush replaces its input with its result. Commands that change
// something check for write access first, each with its own last_error code.
int ipf_ipf_ioctl(ipf_main_soft* softc, void* data, unsigned long cmd, int mode, int uid, void* ctx) {
    if (is_rule_cmd(cmd)) {
        if (!writable(mode)) return fail(softc, inactive_cmd(cmd) ? 101 : 100, EPERM);
        int set;
        {
            rw_guard g(&softc->rules_lock, RW_READER);
            set = static_cast<int>(softc->active);
        }
        // The two sets are numbered 0 and 1, so the other one is 1 minus the active one: with
        // active at 1, an inactive-set command loads into set 0.
        if (inactive_cmd(cmd)) set = 1 - set;
        return frrequest(softc, IPL_LOGIPF, cmd, data, set, 1);
    }
    switch (cmd) {
        case IPFC_GETSTAT:
            return getstat(softc, data, ctx, false);
        case IPFC_FLUSH:
        case IPFC_FLUSH2: {
            if (!writable(mode)) return fail(softc, cmd == IPFC_FLUSH ? 105 : 108, EPERM);
            // The flags are read from the buffer before the result overwrites them. The caller
            // finds there whatever ipf_flush returned.
            put_int(data, ipf_flush(softc, IPL_LOGIPF, get_int(data)));
            return 0;
        }
        case IPFC_LOG_CLEAR:
            if (!writable(mode)) return fail(softc, 112, EPERM);
            put_int(data, ipf_log_clear != nullptr ? ipf_log_clear(softc, IPL_LOGIPF) : 0);
            return 0;
        case IPFC_GETFLAGS:
            put_int(data, static_cast<int>(softc->flags));
            return 0;
        case IPFC_SETFLAGS:
            if (!writable(mode)) return fail(softc, 97, EPERM);
            softc->flags = static_cast<uint32_t>(get_int(data));
            return 0;
        case IPFC_SWAPSET: {
            if (!writable(mode)) return fail(softc, 102, EPERM);
            // Swapping needs the writer side, since the rule commands read active under the reader
            // side of the same lock. The number handed back is that of the set which was active
            // until now, so 0 comes back when set 1 takes over.
            rw_guard g(&softc->rules_lock, RW_WRITER);
            put_int(data, static_cast<int>(softc->active));
            softc->active = 1 - softc->active;
            return 0;
        }
        case IPFC_ENABLE:
            if (!writable(mode)) return fail(softc, 94, EPERM);
            return enable(softc, get_int(data));
        case IPFC_SYNC: {
            if (!writable(mode)) return fail(softc, 114, EPERM);
            rw_guard g(&softc->global_lock, RW_WRITER);
            (void)ipf_sync(softc, nullptr);
            return 0;
        }
        case IPFC_GETZSTAT:
            if (!writable(mode)) return fail(softc, 104, EPERM);
            return getstat(softc, data, ctx, true);
        case IPFC_SETLOCK: {
            if (!writable(mode)) return fail(softc, 122, EPERM);
            const int v = get_int(data);
            setlock(softc, v);
            return 0;
        }
        case IPFC_FRAGSTAT:
            return fragstat(softc, data, ctx);
        case IPFC_FUNCRESOLVE:
            return ipf_resolvefunc(softc, data);
        case IPFC_TUNE_NEXT:
        case IPFC_TUNE_GET:
            return tune(softc, data, cmd);
        case IPFC_TUNE_SET:
            if (!writable(mode)) return fail(softc, 96, EPERM);
            return tune(softc, data, cmd);
        case IPFC_RULE_ITER: {
            // Finds the iteration state belonging to this uid and context. The reference it comes
            // with has to be given back below, whatever ipf_getnextrule returned.
            ipf_token* token = ipf_token_find(softc, IPFTOKEN_RULE, uid, ctx);
            if (token == nullptr) {
                // No token (the iteration is complete, or none could be
                // made): the iterator goes back with a zero address.
                ipf_ruleiter it;
                if (int error = ipf_inobj(softc, data, nullptr, &it, IPFOBJ_RULEITER)) return error;
                it.iri_rule = 0;
                return ipf_outobj(softc, data, &it, IPFOBJ_RULEITER);
            }
            const int error = ipf_getnextrule(softc, token, data);
            // Tokens are released under the tokens lock, which is taken after ipf_getnextrule has
            // returned and so is not held while rules are copied out.
            rw_guard g(&softc->tokens_lock, RW_WRITER);
            ipf_token_deref(softc, token);
            return error;
        }
        case IPFC_GENITER:
            return ipf_genericiter(softc, data, uid, ctx);
        case IPFC_TOKEN_DEL:
            return ipf_token_del(softc, get_int(data), uid, ctx);
        case IPFC_LOG_WAITING:
            put_int(data, ipf_log_bytesused != nullptr ? ipf_log_bytesused(softc, IPL_LOGIPF) : 0);
            return 0;
        default:
            return fail(softc, 115, EINVAL);
    }
}

// Routes a command to the module behind the device minor. The order of tests matters: the error
// query and the filter device come before the test of running, so they work on a stopped filter as
// well.
int ipf_ioctlswitch(ipf_main_soft* softc, int unit, void* data, unsigned long cmd, int mode, int uid, void* ctx) {
    // Answered for any unit, and it leaves last_error as it is, so asking twice gives the same
    // answer.
    if (cmd == IPFC_GETERROR) {
        put_int(data, softc->last_error);
        return 0;
    }
    // The filter device must be reachable while the filter is stopped, because IPFC_ENABLE, the
    // command that starts it, arrives here.
    if (unit == IPL_LOGIPF) return ipf_ipf_ioctl(softc, data, cmd, mode, uid, ctx);
    // The last_error code for each unit, indexed by unit number. The range test that follows must
    // stay ahead of any use of the table as an index. The first entry is a placeholder, as the
    // filter device has already returned.
    static constexpr int not_running[] = {0, 42, 43, 44, 45, 46, 47};
    if (unit < 0 || unit > IPL_LOGLOOKUP) return fail(softc, 48, EIO);
    if (unit == IPL_LOGSCAN) return fail(softc, 46, EIO);
    if (softc->running <= 0) return fail(softc, not_running[unit], EIO);
    // The NAT, authorization and sync handlers share this signature and are called through the
    // pointer. The state and lookup handlers take a 32-bit command, so they are called directly
    // with the command narrowed.
    int (*fn)(ipf_main_soft*, void*, unsigned long, int, int, void*) = nullptr;
    switch (unit) {
        case IPL_LOGNAT:
            fn = ipf_nat_ioctl;
            break;
        case IPL_LOGSTATE:
            if (ipf_state_ioctl == nullptr) break;
            return ipf_state_ioctl(softc, data, static_cast<uint32_t>(cmd), mode, uid, ctx);
        case IPL_LOGAUTH:
            fn = ipf_auth_ioctl;
            break;
        case IPL_LOGSYNC:
            fn = ipf_sync_ioctl;
            break;
        case IPL_LOGLOOKUP:
            if (ipf_lookup_ioctl == nullptr) break;
            return ipf_lookup_ioctl(softc, data, static_cast<uint32_t>(cmd), mode, uid, ctx);
        default:
            break;
    }
    // Reached with a null pointer when the module is not linked in: its weak symbol is null, and
    // the cases that test their handler themselves break out to here. The caller sees the same
    // error as for a filter that is not running.
    if (fn == nullptr) return fail(softc, not_running[unit], EIO);
    return fn(softc, data, cmd, mode, uid, ctx);
}

// ---------------------------------------------------------------------
// Rule loading.

namespace {

// The offset at which a rule record's names begin. The size checks on incoming records subtract it
// to learn how much room there is for names.
constexpr int32_t kNamesBase = static_cast<int32_t>(IPF_RULE_WIRE_BASE);
// The largest names area a rule may carry and the largest data block:
// both are allocated on the caller's word.
constexpr int32_t kMaxNames = 4096;
// In bytes: the largest expression, counted in 4-byte words, sets the limit for the other kinds of
// rule data too.
constexpr int32_t kMaxData = 4 * static_cast<int32_t>(IPF_EXP_MAXWORDS);
// A converted older rule: the base, nine 17-byte names rounded to 8 and the
// 176-byte match record.
constexpr int32_t kConvertedRoom = kNamesBase + 160 + 176;

// Names are stored as offsets into the rule's names area, with -1 for no name. With fr_namelen 8,
// offsets 0 to 7 and -1 pass while 8 fails; with fr_namelen 0, -1 alone passes.
bool name_ok(const ipf_rule* fr, int32_t off) { return off == -1 || (off >= 0 && off < fr->fr_namelen); }

const char* name_at(const ipf_rule* fr, int32_t off) { return ipf_rule_name(fr, off); }

// The checksum of a rule: the 32-bit sum of its data words.
uint32_t data_cksum(const ipf_rule* fr) {
    // Unsigned, so the sum wraps without harm. A tail shorter than a word is left out: 10 bytes of
    // data contribute the words at 0 and 4, and the last two bytes are ignored. Equal sums are
    // therefore a hint, and same_rule goes on to compare the data itself.
    uint32_t sum = 0;
    const auto* p = static_cast<const uint8_t*>(fr->fr_data);
    for (int32_t i = 0; i + 4 <= fr->fr_dsize; i += 4) {
        uint32_t w;
        libkern::memcpy(&w, p + i, 4);
        sum += w;
    }
    return sum;
}

// Identical rules: same checksum, size and data size, the same match part
// (everything from the rule function on, and the names) and the same data.
bool same_rule(const ipf_rule* a, const ipf_rule* b) {
    // The cheap test comes first and turns away most candidates. It needs fr_cksum filled in on
    // both sides, which contents() does before apply() searches a list. Equal sizes here also let
    // the comparisons below use the lengths of one rule for both.
    if (a->fr_cksum != b->fr_cksum || a->fr_size != b->fr_size || a->fr_dsize != b->fr_dsize) return false;
    if (a->fr_func != b->fr_func || a->fr_pps != b->fr_pps || a->fr_type != b->fr_type || a->fr_flags != b->fr_flags ||
        a->fr_logtag != b->fr_logtag || a->fr_collect != b->fr_collect || a->fr_arg != b->fr_arg ||
        a->fr_loglevel != b->fr_loglevel || a->fr_family != b->fr_family || a->fr_icode != b->fr_icode ||
        a->fr_group != b->fr_group || a->fr_grhead != b->fr_grhead || a->fr_icmphead != b->fr_icmphead ||
        a->fr_statemax != b->fr_statemax || a->fr_namelen != b->fr_namelen)
        return false;
    if (libkern::memcmp(a->fr_ifnames, b->fr_ifnames, sizeof a->fr_ifnames) != 0 ||
        libkern::memcmp(a->fr_nattag, b->fr_nattag, sizeof a->fr_nattag) != 0 ||
        libkern::memcmp(a->fr_age, b->fr_age, sizeof a->fr_age) != 0)
        return false;
    // Passes 0 and 1 take the two entries of fr_tifs, and pass 2 takes fr_dif, so one comparison
    // serves all three destinations.
    for (int i = 0; i < 3; i++) {
        const ipf_dest& x = i < 2 ? a->fr_tifs[i] : a->fr_dif;
        const ipf_dest& y = i < 2 ? b->fr_tifs[i] : b->fr_dif;
        if (x.fd_name != y.fd_name || x.fd_type != y.fd_type || libkern::memcmp(&x.fd_ip6, &y.fd_ip6, 16) != 0)
            return false;
    }
    if (a->fr_srctrack.ht_max_nodes != b->fr_srctrack.ht_max_nodes ||
        a->fr_srctrack.ht_max_per_node != b->fr_srctrack.ht_max_per_node ||
        a->fr_srctrack.ht_netmask != b->fr_srctrack.ht_netmask)
        return false;
    // The destinations, groups and interfaces compared above are offsets, which mean the same
    // thing in both rules only if the names areas match byte for byte.
    if (a->fr_namelen > 0 && libkern::memcmp(a->fr_names, b->fr_names, static_cast<size_t>(a->fr_namelen)) != 0)
        return false;
    if (a->fr_dsize > 0) {
        // A missing data block on one side is a difference; two missing blocks count as equal.
        // This also keeps a null pointer out of the comparisons below.
        if (a->fr_data == nullptr || b->fr_data == nullptr) return a->fr_data == b->fr_data;
        if ((a->fr_type & ~FR_T_BUILTIN) == FR_T_IPF) {
            // Compare the match records without the resolved lookup pointers.
            ipf_match_wire x, y;
            ipf_match_to_wire(static_cast<const ipf_match*>(a->fr_data), &x, nullptr);
            ipf_match_to_wire(static_cast<const ipf_match*>(b->fr_data), &y, nullptr);
            return libkern::memcmp(&x, &y, sizeof x) == 0;
        }
        return libkern::memcmp(a->fr_data, b->fr_data, static_cast<size_t>(a->fr_dsize)) == 0;
    }
    return true;
}

// Resolves a lookup source or destination of a match record.
int findlookup(ipf_main_soft* softc, int unit, ipf_rule* fr, ipf_matchval* v, ipf_matchmask* m) {
    ipf_lookupfunc_t func = nullptr;
    void* table = nullptr;
    // Subtype 0 names the table by number. Otherwise the same num field is an offset into the
    // rule's names, where the table's name is found.
    if (v->lookup.subtype == 0) {
        if (ipf_lookup_res_num != nullptr)
            table = ipf_lookup_res_num(softc, unit, v->lookup.type, static_cast<uint32_t>(v->lookup.num), &func);
    } else {
        const char* name = name_at(fr, v->lookup.num);
        if (name == nullptr) return -1;
        if (ipf_lookup_res_name != nullptr) table = ipf_lookup_res_name(softc, unit, v->lookup.type, name, &func);
    }
    // Covers both a table that does not exist and a lookup module that is not linked in, so a rule
    // that depends on a table is refused instead of being loaded without one.
    if (table == nullptr) return -1;
    // The table is now held by the rule's mask. release_lookups gives it back if loading fails
    // later on.
    m->lookup.table = table;
    m->lookup.func = reinterpret_cast<lookupfunc_t>(func);
    return 0;
}

// Gives back the tables findlookup stored. The type and size tests come before the cast, since
// data of another kind or length cannot be read as a match record. The pointers are cleared at the
// end, so a second call finds nothing to release.
void release_lookups(ipf_main_soft* softc, ipf_rule* fr) {
    if ((fr->fr_type & ~FR_T_BUILTIN) != FR_T_IPF || fr->fr_data == nullptr ||
        fr->fr_dsize != static_cast<int32_t>(sizeof(ipf_match)))
        return;
    auto* ma = static_cast<ipf_match*>(fr->fr_data);
    if (ipf_lookup_deref == nullptr) return;
    if (ma->fri_satype == FRI_LOOKUP && ma->frm_src.lookup.table != nullptr)
        ipf_lookup_deref(softc, ma->fri_src.lookup.type, ma->frm_src.lookup.table);
    if (ma->fri_datype == FRI_LOOKUP && ma->frm_dst.lookup.table != nullptr)
        ipf_lookup_deref(softc, ma->fri_dst.lookup.type, ma->frm_dst.lookup.table);
    ma->frm_src.lookup.table = ma->frm_dst.lookup.table = nullptr;
}

// Everything a rule being loaded holds, released on a failure path.
struct load {
    // Tracks what a request has acquired so far. There is no destructor: an error return after
    // something has been taken must go through fail() or undo(), or the rule, its data and its
    // group reference would leak.
    ipf_main_soft* softc;
    ipf_rule* fr = nullptr;        // copied in
    bool ours = false;             // fr was allocated here
    void* data = nullptr;          // copied data
    int32_t dsize = 0;
    ipf_group* grp = nullptr;      // group reference taken by lookup/add
    bool func_inited = false;

    explicit load(ipf_main_soft* s) : softc(s) {}
    // The error code is stored before the release, and the errno is returned, so a loading step
    // can end with one statement. Steps that hold nothing yet use the plain fail() function
    // instead.
    int fail(int last, int error) {
        softc->last_error = last;
        undo();
        return error;
    }
    // Releases in dependency order: tables and the rule function's state need the rule and its
    // data intact, so they go first, and the rule's memory goes last. Fields that were not
    // acquired are skipped, and the pointers are cleared so that a repeated call does nothing. A
    // rule supplied by the kernel is not freed, because ours is false for it.
    void undo() {
        if (fr != nullptr && ours) {
            release_lookups(softc, fr);
            if (func_inited) {
                const ipf_funcdef* f = ipf_findfunc(fr->fr_func);
                if (f != nullptr && f->ipfu_fini != nullptr) f->ipfu_fini(softc, fr);
            }
        }
        if (grp != nullptr) {
            ipf_group_del(softc, grp, nullptr);
            grp = nullptr;
        }
        if (fr != nullptr && ours) {
            // The rule takes its data with it.
            mutex_destroy(&fr->fr_lock);
            // Hands the block over even when the rule does not point at it yet, as after a failed
            // copyin, so that it is freed along with the rule and not separately.
            fr->fr_data = data;
            ipf_rule_free(fr);
        } else if (data != nullptr) {
            kern_free(data);
        }
        data = nullptr;
        fr = nullptr;
    }
};

enum class op { add, insert, del, zero };

// Copies a zeroed rule out (with its data) to the caller's record.
int zero_out(ipf_main_soft* softc, void* data, ipf_rule* f, uint32_t user_data, void* ctx) {
    // The stored size may be smaller than the fixed part of the wire record, which
    // ipf_rule_to_wire fills in, so the buffer is at least that large. The same expression has to
    // be used for the free below.
    const size_t wsz = static_cast<size_t>(f->fr_size);
    auto* w = static_cast<ipf_rule_wire*>(kmem_zalloc(wsz < sizeof(ipf_rule_wire) ? sizeof(ipf_rule_wire) : wsz, KM_SLEEPOK));
    ipf_rule_to_wire(f, w, caller_cred(ctx));
    // The caller gets back the data address it supplied, in place of anything derived from the
    // kernel's own pointer.
    w->fr_data = user_data;
    int error = ipf_outobjsz(softc, data, w, IPFOBJ_RULE, f->fr_size);
    // Data follows only if the rule went out and the caller gave an address for it. When the match
    // record came inside an older rule record, copy() has set that address to 0 and this step is
    // skipped.
    if (error == 0 && f->fr_dsize > 0 && f->fr_data != nullptr && user_data != 0) {
        // A match record is rebuilt in its wire form first, since the kernel's form holds resolved
        // table and function pointers. Other data has a single form and is copied as it is.
        if ((f->fr_type & ~FR_T_BUILTIN) == FR_T_IPF) {
            ipf_match_wire mw;
            ipf_match_to_wire(static_cast<const ipf_match*>(f->fr_data), &mw, caller_cred(ctx));
            error = copyout(&mw, ipf_uaddr(user_data), sizeof mw);
        } else {
            error = copyout(f->fr_data, ipf_uaddr(user_data), static_cast<size_t>(f->fr_dsize));
        }
        if (error != 0) error = fail(softc, 28, EFAULT);
    } else if (error != 0) {
        error = fail(softc, 28, EFAULT);
    }
    kmem_free(w, wsz < sizeof(ipf_rule_wire) ? sizeof(ipf_rule_wire) : wsz);
    return error;
}

}  // namespace

namespace {

// One rule request: the steps of loading, each ending the request on an
// error (with everything taken so far released).
struct rule_request {
    ipf_main_soft* softc;
    int unit;
    unsigned long req;
    void* data;
    // Which of the two rule sets, 0 or 1, the request works on. It indexes the rule and accounting
    // lists and the expiry lists.
    int set;
    // Nonzero when data is a caller's object to be copied in. Zero when data is a kernel rule that
    // is to be linked in place and stays the property of whoever passed it.
    int makecopy;
    load ld;
    ipf_rule* fp = nullptr;
    uint32_t user_data = 0;   // the rule's data address as the caller gave it
    uint64_t insert_pos = 0;  // for the insert commands: the wanted position
    ipf_obj obj{};
    bool converted = false;   // an older record, converted on the way in
    bool in_record = false;   // its match record came inside it (ld.data)
    op what = op::add;
    // True for both add and insert. Work that matters only to a rule that will stay, such as
    // running the function's init or resolving interfaces, is skipped for delete and zero, where
    // the rule serves as a pattern to search with.
    bool adding = false;
    int gunit = 0;
    // Head of the list the request works on. checks() picks one by device and direction, and
    // apply() replaces it with the group's own list when the rule names a group.
    ipf_rule** fprev = nullptr;
    const char* group = nullptr;

    rule_request(ipf_main_soft* s, int u, unsigned long r, void* d, int st, int mc)
        : softc(s), unit(u), req(r), data(d), set(st), makecopy(mc), ld(s) {}

    int copy() {
        // The rule itself.
        if (makecopy) {
            ipf_rule_wire base;
            // The first of two reads. It fetches the fixed part alone, whose fr_size tells how
            // much to allocate for the full record.
            int error = ipf_inobj(softc, data, &obj, &base, IPFOBJ_RULE);
            if (error != 0) return error;
            if (base.fr_type & FR_T_BUILTIN) return fail(softc, 6, EINVAL);
            // An older record was converted: its size is the converted one,
            // with room for its names and a type-1 rule's match record, which
            // then comes inside it.
            converted = obj.ipfo_rev < ipf_objbytes[IPFOBJ_RULE].minver;
            if (converted && base.fr_size < kConvertedRoom) base.fr_size = kConvertedRoom;
            // The sizes come from the caller and are bounded before anything is allocated. The
            // names must fit between the fixed part and the end of the record, and a record that
            // was not converted may not claim more than its object header announced.
            if (base.fr_size < static_cast<int32_t>(sizeof(ipf_rule_wire)) || base.fr_namelen < 0 ||
                base.fr_namelen > kMaxNames || base.fr_size > kNamesBase + kMaxNames ||
                base.fr_namelen > base.fr_size - kNamesBase ||
                (!converted && base.fr_size > static_cast<int32_t>(obj.ipfo_size)))
                return fail(softc, 153, EINVAL);
            const size_t wsz = static_cast<size_t>(base.fr_size);
            auto* w = static_cast<ipf_rule_wire*>(kmem_zalloc(wsz, KM_SLEEPOK));
            if (w == nullptr) return fail(softc, 131, ENOMEM);
            error = ipf_inobjsz(softc, data, w, IPFOBJ_RULE, base.fr_size);
            // The record must not have changed under us between the two reads.
            // (A converted record takes its names only on this second read.)
            if (error == 0 && (w->fr_size != base.fr_size ||
                               (converted ? w->fr_namelen < 0 || w->fr_namelen > base.fr_size - kNamesBase
                                          : w->fr_namelen != base.fr_namelen) ||
                               (w->fr_type & FR_T_BUILTIN) != 0))
                error = fail(softc, 153, EINVAL);
            if (error == 0) {
                ld.fr = ipf_rule_alloc(w->fr_namelen);
                if (ld.fr == nullptr) error = fail(softc, 131, ENOMEM);
            }
            if (error == 0) {
                // Set together with the mutex, because undo() destroys the mutex of a rule that is
                // ours.
                ld.ours = true;
                mutex_init(&ld.fr->fr_lock, MUTEX_DEFAULT, IPF_MUTEX_IPL);
                ipf_rule_from_wire(w, wsz, ld.fr);
                user_data = w->fr_data;
                // An insert command carries the wanted position in the hit counter. It is saved
                // here because apply() resets that counter when the rule is linked.
                insert_pos = ld.fr->fr_hits;
                // In a converted record fr_data is an offset into the record and not a user
                // address. The match record it points to must lie behind the fixed part and end
                // within the wsz bytes that were read.
                if (converted && w->fr_dsize == static_cast<int32_t>(sizeof(ipf_match_wire)) && user_data >= kNamesBase &&
                    user_data + sizeof(ipf_match_wire) <= wsz) {
                    ld.dsize = w->fr_dsize;
                    ld.data = kern_malloc(sizeof(ipf_match), M_ZEROFILL);
                    if (ld.data == nullptr) {
                        error = fail(softc, 16, ENOMEM);
                    } else {
                        ipf_match_wire mw;
                        libkern::memcpy(&mw, reinterpret_cast<const uint8_t*>(w) + user_data, sizeof mw);
                        ipf_match_from_wire(&mw, static_cast<ipf_match*>(ld.data));
                        in_record = true;
                        // With the data already in hand there is no user address left. in_record
                        // takes its place in the pointer test of checks(), and contents() sees
                        // from it that nothing is to be copied in.
                        user_data = 0;
                    }
                }
            }
            // The wire copy has served its purpose on success and failure alike, so it is freed
            // before the error is looked at.
            kmem_free(w, wsz);
            if (error != 0) {
                ld.undo();
                return error;
            }
            fp = ld.fr;
            // Links, group pointers and the reference count belong to the kernel. They are set
            // here so that nothing from the caller's record can pass for one of them.
            fp->fr_next = nullptr;
            fp->fr_pnext = nullptr;
            fp->fr_dnext = nullptr;
            fp->fr_pdnext = nullptr;
            fp->fr_grp = fp->fr_grphead = fp->fr_icmpgrp = nullptr;
            fp->fr_ptr = nullptr;
            fp->fr_ref = 0;
            fp->fr_flags |= FR_COPIED;
            fp->fr_isc = reinterpret_cast<void*>(-1);
            fp->fr_data = in_record ? ld.data : nullptr;
        } else {
            // A kernel rule is used in place, must be marked built-in, and is not recorded in ld.
            // A later failure therefore releases what the request took but leaves the rule itself
            // alone.
            fp = static_cast<ipf_rule*>(data);
            if ((fp->fr_type & FR_T_BUILTIN) == 0) return fail(softc, 7, EINVAL);
            fp->fr_flags &= ~FR_COPIED;
            insert_pos = fp->fr_hits;
        }

        return 0;
    }

    int checks() {
        // Data pointer and size go together.
        const bool has_ptr = makecopy ? user_data != 0 || in_record : fp->fr_data != nullptr;
        // Either both are present or neither is. An address with size 0, a size without an address
        // and a negative size are all refused, so later steps may take a positive size to mean
        // there is data.
        if (has_ptr != (fp->fr_dsize != 0) || fp->fr_dsize < 0) return ld.fail(8, EINVAL);

        // Command and family.
        switch (req) {
            case IPFC_RULE_ADD:
            case IPFC_RULE_ADD_INACT:
                what = op::add;
                break;
            case IPFC_RULE_INS:
            case IPFC_RULE_INS_INACT:
                what = op::insert;
                break;
            case IPFC_RULE_DEL:
            case IPFC_RULE_DEL_INACT:
                what = op::del;
                break;
            case IPFC_RULE_ZERO:
                what = op::zero;
                break;
            default:
                return ld.fail(9, EINVAL);
        }
        adding = what == op::add || what == op::insert;
        if (fp->fr_family != 0 && fp->fr_family != 2 && fp->fr_family != 24) return ld.fail(10, EINVAL);

        // Rule functions.
        if (makecopy && fp->fr_func != nullptr && fp->fr_func != IPF_FUNC_NONE) {
            const ipf_funcdef* found = ipf_findfunc(fp->fr_func);
            if (found == nullptr) return ld.fail(11, ESRCH);
            if (adding && found->ipfu_init != nullptr) {
                if (int error = found->ipfu_init(softc, fp)) {
                    ld.undo();
                    return error;
                }
                ld.func_inited = true;
            }
        }
        const bool nofunc = fp->fr_func == nullptr || fp->fr_func == IPF_FUNC_NONE;
        // Both a call-now rule and a rule whose action is to call need a function, and either is
        // refused when the rule names none.
        if ((fp->fr_flags & FR_CALLNOW) && nofunc) return ld.fail(142, ESRCH);
        if (ipf_rule_action(fp) == FR_CALL && nofunc) return ld.fail(143, ESRCH);
        gunit = unit;
        // Groups of accounting rules are kept under their own unit, so a group of the same name
        // used by filter rules is a different group. ipf_getnextrule uses the same unit when it
        // walks accounting rules.
        if (ipf_rule_action(fp) == FR_ACCOUNT) gunit = IPL_LOGCOUNT;

        // Names.
        if (!name_ok(fp, fp->fr_icmphead)) return ld.fail(136, EINVAL);
        if (!name_ok(fp, fp->fr_grhead)) return ld.fail(137, EINVAL);
        // A head group named "0" means no group, so its offset becomes -1. This is done for every
        // command, before the comparison in same_rule, so a delete request written with "0"
        // matches a rule that was loaded with "0".
        int32_t* heads[] = {&fp->fr_icmphead, &fp->fr_grhead};
        for (int32_t* off : heads) {
            const char* n = *off >= 0 ? name_at(fp, *off) : nullptr;
            if (n != nullptr && n[0] == '0' && n[1] == '\0') *off = -1;
        }
        // A rule outside any group goes on one of the main lists, and those are chosen by
        // direction, so it must state one.
        if (fp->fr_group == -1) {
            if ((fp->fr_flags & FR_INOUT) == 0) return ld.fail(14, EINVAL);
        } else if (!name_ok(fp, fp->fr_group)) {
            return ld.fail(138, EINVAL);
        } else {
            group = name_at(fp, fp->fr_group);
            // An empty group name counts as no group: the rule then goes on the main list chosen
            // below.
            if (group != nullptr && group[0] == '\0') group = nullptr;
        }

        // The target list.
        if (unit == IPL_LOGAUTH) {
            // Rules on the authorization device may not redirect packets, so any destination name
            // or the fast-route flag is an error.
            if (fp->fr_tifs[0].fd_name != -1 || fp->fr_tifs[1].fd_name != -1 || fp->fr_dif.fd_name != -1 ||
                (fp->fr_flags & FR_FASTROUTE))
                return ld.fail(145, EINVAL);
            // The list head is obtained from the authorization module. Without the module there is
            // no list, and the request ends with ESRCH.
            fprev = ipf_auth_rulehead != nullptr ? ipf_auth_rulehead(softc) : nullptr;
            if (fprev == nullptr) return ld.fail(15, ESRCH);
        } else {
            int dir;
            // Index 0 is the inbound side and 1 the outbound. A rule carrying both flags ends up
            // on the inbound list, as that flag is tested first.
            if (fp->fr_flags & FR_INQUE)
                dir = 0;
            else if (fp->fr_flags & FR_OUTQUE)
                dir = 1;
            else
                return ld.fail(15, ESRCH);
            fprev = ipf_rule_action(fp) == FR_ACCOUNT ? &softc->acct[dir][set] : &softc->rules[dir][set];
        }

        return 0;
    }

    int contents() {
        // Data.
        if (fp->fr_dsize > 0 && makecopy && !in_record) {
            // The size is the caller's word, so it is bounded before the allocation. Built-in
            // rules do not come this way; their data is already in the kernel.
            if (fp->fr_dsize > kMaxData) return ld.fail(16, ENOMEM);
            ld.dsize = fp->fr_dsize;
            ld.data = kern_malloc(static_cast<size_t>(ld.dsize), M_ZEROFILL);
            if (ld.data == nullptr) return ld.fail(16, ENOMEM);
            void* raw = ld.data;
            ipf_match_wire mw;
            // A match record is read into a local wire copy and then converted, because its kernel
            // form differs in the lookup fields. One of the wrong size is read as plain bytes and
            // refused by the type check below.
            const bool ipfrule = (fp->fr_type & ~FR_T_BUILTIN) == FR_T_IPF && ld.dsize == 176;
            if (ipfrule) raw = &mw;
            // Data placed inside the record itself is in user space too: one
            // copy either way.
            if (copyin(ipf_uaddr(user_data), raw, static_cast<size_t>(ld.dsize)) != 0) return ld.fail(17, EFAULT);
            if (ipfrule) ipf_match_from_wire(&mw, static_cast<ipf_match*>(ld.data));
            // From here on the rule points at the block, which release_lookups relies on. ld.data
            // still records it for undo().
            fp->fr_data = ld.data;
        }

        // Type checks.
        switch (fp->fr_type & ~FR_T_BUILTIN) {
            case FR_T_IPF: {
                if (fp->fr_dsize != 176 || fp->fr_data == nullptr) return ld.fail(21, EINVAL);
                auto* ma = static_cast<ipf_match*>(fp->fr_data);
                // Keeping state and matching out-of-window packets are refused as a combination.
                if ((fp->fr_flags & FR_KEEPSTATE) && (ma->fri_flags & PI_OOW)) return ld.fail(22, EINVAL);
                // Source and destination go through the same checks. The table pairs each side's
                // type, name offset and fields with its own error codes, so last_error tells which
                // side was wrong: an unknown table gives 132 for the source and 134 for the
                // destination.
                struct side {
                    int32_t type;
                    int32_t ifidx;
                    ipf_matchval* v;
                    ipf_matchmask* m;
                    int e_if, e_look, e_type;
                } sides[2] = {{ma->fri_satype, ma->fri_sifpidx, &ma->fri_src, &ma->frm_src, 23, 132, 133},
                              {ma->fri_datype, ma->fri_difpidx, &ma->fri_dst, &ma->frm_dst, 24, 134, 135}};
                for (side& s : sides) {
                    switch (s.type) {
                        case FRI_NORMAL:
                            break;
                        case FRI_DYNAMIC:
                        case FRI_NETWORK:
                        case FRI_BROADCAST:
                        case FRI_PEERADDR:
                        case FRI_NETMASKED:
                            // These address types are taken from an interface, so the rule has to
                            // name one.
                            if (s.ifidx < 0 || name_at(fp, s.ifidx) == nullptr) return ld.fail(s.e_if, EINVAL);
                            break;
                        case FRI_LOOKUP:
                            // Cleared before the search, so that a failed lookup leaves a null on
                            // this side and release_lookups passes over it.
                            s.m->lookup.table = nullptr;
                            if (findlookup(softc, unit, fp, s.v, s.m) != 0) return ld.fail(s.e_look, ESRCH);
                            break;
                        default:
                            return ld.fail(s.e_type, EINVAL);
                    }
                }
                break;
            }
            case FR_T_BPFOPC:
                if (fp->fr_data == nullptr || fp->fr_dsize == 0) return ld.fail(19, EINVAL);
                // A BPF instruction takes 8 bytes and the validator counts instructions: 24 bytes
                // of data are checked as 3 instructions, while 20 bytes are refused before the
                // validator sees them.
                if ((fp->fr_dsize % 8) != 0 ||
                    !bpf_validate(static_cast<const struct bpf_instruction*>(fp->fr_data), fp->fr_dsize / 8))
                    return ld.fail(20, EINVAL);
                break;
            case FR_T_IPFEXPR:
                // The verifier is told the size in bytes and must accept the array before the rule
                // can be linked, as matching will run through it on packets.
                if (fp->fr_data == nullptr ||
                    ipf_matcharray_verify(static_cast<const uint32_t*>(fp->fr_data), fp->fr_dsize) != 0)
                    return ld.fail(25, EINVAL);
                break;
            case FR_T_NONE:
            case FR_T_CALLFUNC:
            case 4:
                break;
            default:
                return ld.fail(26, EINVAL);
        }

        // Destinations, interfaces, checksum.
        if (!name_ok(fp, fp->fr_tifs[0].fd_name)) return ld.fail(139, EINVAL);
        if (!name_ok(fp, fp->fr_tifs[1].fd_name)) return ld.fail(140, EINVAL);
        if (!name_ok(fp, fp->fr_dif.fd_name)) return ld.fail(141, EINVAL);
        // Interface names are resolved and the source tracking tree is set up only for a rule that
        // will be kept.
        if (adding) {
            (void)ipf_synclist(softc, fp, nullptr);
            if (fp->fr_srctrack.ht_max_nodes != 0) ipf_rb_ht_init(&fp->fr_srctrack);
        }
        // Computed once the data is in its kernel form, and needed by same_rule in the next step.
        fp->fr_cksum = data_cksum(fp);

        return 0;
    }

    // Carries out the request with the rules lock held as writer throughout, so the search for a
    // twin and the change that follows see the same list. Returning releases the lock.
    int apply() {
        // Under the rules lock: find, then act.
        rw_guard g(&softc->rules_lock, RW_WRITER);
        // A delete or zero request must name an existing group, since creating one just to find it
        // empty would make no sense. An add or insert creates the group if needed and keeps a
        // reference to it in ld.grp.
        if (group != nullptr) {
            ipf_group* fg;
            if (what == op::del || what == op::zero) {
                fg = ipf_findgroup(softc, group, gunit, set, nullptr);
                if (fg == nullptr) return ld.fail(12, ESRCH);
            } else {
                // Found or made, the group is referenced for the new rule.
                fg = ipf_group_add(softc, group, nullptr, fp->fr_flags & FR_INOUT, gunit, set);
                if (fg == nullptr) return ld.fail(152, ESRCH);
                ld.grp = fg;
                // A group holds rules of one direction. The reference was stored just before this
                // test, so failing here also gives it back.
                if ((fg->fg_flags & FR_INOUT) != (fp->fr_flags & FR_INOUT)) return ld.fail(13, ESRCH);
            }
            fprev = &fg->fg_start;
        }

        // The rules of a list are ordered by collect number; the search for a
        // twin starts just before the first rule that is not below the new
        // one's.
        ipf_rule* f = nullptr;
        // Both the search and the positioning below move pointers to links, not pointers to rules.
        // Inserting at the head of the list, in the middle or at the end is then the same
        // operation.
        ipf_rule** ftail = fprev;
        {
            // With collect numbers 10, 20, 20, 30 and a new rule at 20, the walk stops at the
            // first 20 and the comparison starts from the 10. If every rule is below the new one,
            // no twin can exist and the search is skipped.
            ipf_rule** pp = fprev;
            ipf_rule* prev = nullptr;
            while (*pp != nullptr && (*pp)->fr_collect < fp->fr_collect) {
                prev = *pp;
                pp = &(*pp)->fr_next;
            }
            if (*pp != nullptr) {
                ipf_rule* start = prev != nullptr ? prev : *pp;
                for (ipf_rule* r = start; r != nullptr; r = r->fr_next)
                    if (same_rule(fp, r)) {
                        f = r;
                        break;
                    }
            }
        }

        if (f != nullptr) {
            switch (what) {
                case op::add:
                case op::insert:
                    // An identical rule is refused for add and insert alike, so a later delete has
                    // one rule to find.
                    return ld.fail(32, EEXIST);
                case op::del: {
                    if (makecopy && (f->fr_flags & FR_COPIED) == 0) return ld.fail(30, EPERM);
                    // A linked rule that was copied in has one reference for its place on the
                    // list. More than one means somebody else holds it, for instance an iteration
                    // token, and the delete is refused until that is released.
                    if (f->fr_ref > 1) return ld.fail(31, EBUSY);
                    if (unit == IPL_LOGAUTH) {
                        const int error = ipf_auth_precmd != nullptr ? ipf_auth_precmd(softc, req, f, nullptr) : EIO;
                        ld.undo();
                        return error;
                    }
                    // The rule that goes is f, the one on the list. undo() then releases the
                    // caller's copy, which served as the pattern for the search.
                    ipf_rule_delete(softc, f);
                    ld.undo();
                    return 0;
                }
                case op::zero: {
                    const int error = zero_out(softc, data, f, user_data, nullptr);
                    // The counters go out before they are reset, and are reset only if the caller
                    // received them, so a failed copy loses no counts.
                    if (error == 0) {
                        mutex_enter(&f->fr_lock);
                        f->fr_hits = 0;
                        f->fr_bytes = 0;
                        mutex_exit(&f->fr_lock);
                    }
                    ld.undo();
                    return error;
                }
            }
        }
        // No twin was found. That is an error for zero and delete, and what add and insert need to
        // go on.
        if (what == op::zero) return ld.fail(27, ESRCH);
        if (what == op::del) return ld.fail(29, ESRCH);

        // Position.
        if (what == op::add) {
            while (*ftail != nullptr && (*ftail)->fr_collect <= fp->fr_collect) ftail = &(*ftail)->fr_next;
        } else {
            while (*ftail != nullptr && (*ftail)->fr_collect < fp->fr_collect) ftail = &(*ftail)->fr_next;
            // Insert stops ahead of the rules with the same collect number, then moves past as
            // many of them as asked. With A, B and C at that number, position 0 puts the rule
            // before A, 2 puts it between B and C, and 9 puts it after C. It cannot stray among
            // rules with another number.
            for (uint64_t n = insert_pos; n > 0 && *ftail != nullptr && (*ftail)->fr_collect == fp->fr_collect; n--)
                ftail = &(*ftail)->fr_next;
        }
        if (unit == IPL_LOGAUTH) {
            // The authorization module links the rule itself, at the place found here. Without the
            // module the request fails with EIO and everything taken is released.
            const int error = ipf_auth_precmd != nullptr ? ipf_auth_precmd(softc, req, fp, ftail) : EIO;
            if (error != 0) {
                ld.undo();
                return error;
            }
            ld.fr = nullptr;
            ld.data = nullptr;
            ld.grp = nullptr;
            return 0;
        }

        // Link it.
        if (!makecopy) mutex_init(&fp->fr_lock, MUTEX_DEFAULT, IPF_MUTEX_IPL);
        // The lifetime is turned into an absolute tick count, with two ticks to the unit: a value
        // of 30 loaded at tick 1000 expires at 1060. Zero means the rule does not expire. The list
        // is kept in order of expiry, so the earliest is at its head.
        if (fp->fr_die != 0) {
            fp->fr_die = softc->ticks + 2 * fp->fr_die;
            ipf_rule** dp = &softc->expiring[set];
            while (*dp != nullptr && (*dp)->fr_die <= fp->fr_die) dp = &(*dp)->fr_dnext;
            fp->fr_dnext = *dp;
            if (*dp != nullptr) (*dp)->fr_pdnext = &fp->fr_dnext;
            fp->fr_pdnext = dp;
            *dp = fp;
        }
        // For an insert this field held the position until now, so it has to be cleared before the
        // rule starts counting packets.
        fp->fr_hits = 0;
        fp->fr_bytes = 0;
        // The list's own reference. A built-in rule keeps the count its owner gave it.
        if (makecopy) fp->fr_ref = 1;
        fp->fr_next = *ftail;
        if (*ftail != nullptr) (*ftail)->fr_pnext = &fp->fr_next;
        // fr_pnext holds the address of the link that points at this rule, which lets it be
        // unlinked without walking the list. still_listed also uses it to tell whether the rule is
        // in place.
        fp->fr_pnext = ftail;
        *ftail = fp;
        ipf_fixskip(fprev, fp, 1);
        // A rule that heads a group gets that group created or found with itself as the head. This
        // comes after linking, past the last point at which the request can be refused.
        if (fp->fr_icmphead != -1) {
            if (const char* n = name_at(fp, fp->fr_icmphead))
                fp->fr_icmpgrp = ipf_group_add(softc, n, fp, 0, gunit, set);
        }
        if (fp->fr_grhead != -1) {
            if (const char* n = name_at(fp, fp->fr_grhead))
                fp->fr_grphead = ipf_group_add(softc, n, fp, fp->fr_flags & FR_INOUT, gunit, set);
        }
        // The group reference taken above now belongs to the rule. Clearing ld afterwards marks
        // the rule, its data and the reference as no longer the request's to release.
        fp->fr_grp = ld.grp;
        ld.fr = nullptr;
        ld.data = nullptr;
        ld.grp = nullptr;
        return 0;
    }
};

}  // namespace

// Runs the steps in their required order: each relies on fields the one before has filled in or
// verified. A failing step releases what was taken before it returns, so there is nothing to clean
// up here. The rules lock is taken in the last step, after the rule has been allocated, copied in
// and checked.
int frrequest(ipf_main_soft* softc, int unit, unsigned long req, void* data, int set, int makecopy) {
    rule_request r(softc, unit, req, data, set, makecopy);
    if (int error = r.copy()) return error;
    if (int error = r.checks()) return error;
    if (int error = r.contents()) return error;
    return r.apply();
}

// ---------------------------------------------------------------------
// Iteration.

namespace {

// Whether a rule a token holds is still on its list: a flush takes rules
// off their lists whatever holds them, and an unlinked rule's next pointer
// leads nowhere safe.
bool still_listed(ipf_rule* fr) {
    using links = ilist<&ipf_rule::fr_next, &ipf_rule::fr_pnext>;
    // Linked fields alone are not enough: the link that fr_pnext refers to must also point back at
    // this rule.
    return links::linked(fr) && *fr->fr_pnext == fr;
}

}  // namespace

// Hands out one rule per call. The token remembers the rule last returned and holds a reference on
// it, so the walk can resume after the locks have been dropped. The rule is chosen under the rules
// lock, and the copying to the caller takes place without it.
int ipf_getnextrule(ipf_main_soft* softc, ipf_token* t, void* data) {
    if (data == nullptr || t == nullptr) return fail(softc, 84, EFAULT);
    ipf_ruleiter it;
    ipf_obj hdr;
    if (int error = ipf_inobj(softc, data, &hdr, &it, IPFOBJ_RULEITER)) return error;
    // The rule and its data go out in the caller's version: a 4.1 caller
    // gets its old layout through the object transport's conversions.
    const uint32_t rev = hdr.ipfo_rev;
    const bool old = rev < ipf_objbytes[IPFOBJ_RULE].minver;
    // A value of 0 or 1 selects the inbound or outbound filter rules and 2 or 3 the same for
    // accounting: 3 gives acct true and out 1. The bounds on this and on iri_active also keep the
    // list indexes below in range.
    if (it.iri_inout > 3) return fail(softc, 85, EINVAL);
    if (it.iri_active > 1) return fail(softc, 86, EINVAL);
    if (it.iri_nrules == 0) return fail(softc, 87, ENOSPC);
    if (it.iri_rule == 0) return fail(softc, 88, EFAULT);
    const bool acct = it.iri_inout >= 2;
    const int out = static_cast<int>(it.iri_inout & 1);
    const int unit = acct ? IPL_LOGCOUNT : IPL_LOGIPF;
    const int set = static_cast<int>(it.iri_active);
    // The group name comes from the caller and need not be terminated, yet it is searched for as a
    // string.
    it.iri_group[sizeof it.iri_group - 1] = '\0';

    ipf_rule* next = nullptr;
    ipf_rule* prev = static_cast<ipf_rule*>(t->ipt_data);
    {
        rw_guard g(&softc->rules_lock, RW_READER);
        // A token only ever names a rule it holds a reference on.
        if (prev != nullptr) {
            // If the rule was flushed between two calls its next pointer cannot be followed. next
            // stays null and the iteration ends early instead of walking a stale list.
            if (still_listed(prev)) {
                next = prev->fr_next;
                // At the end of one list the walk asks for the next rule from the set's remaining
                // lists.
                if (next == nullptr) next = ipf_nextrule(softc, set, unit, prev, out);
            }
        } else if (it.iri_group[0] != '\0') {
            ipf_group* fg = ipf_findgroup(softc, it.iri_group, unit, set, nullptr);
            next = fg != nullptr ? fg->fg_start : nullptr;
        } else {
            next = acct ? softc->acct[out][set] : softc->rules[out][set];
            if (next == nullptr) next = ipf_nextrule(softc, set, unit, nullptr, out);
        }
        if (next != nullptr) {
            // The reference is taken while the rules lock still keeps the rule on its list. It
            // keeps the rule in memory after the lock is dropped, while its contents are copied
            // out below.
            mutex_enter(&next->fr_lock);
            next->fr_ref++;
            mutex_exit(&next->fr_lock);
        }
    }
    // The token takes over the new reference before the old one is given up, so it does not point
    // at a rule it has no hold on.
    t->ipt_data = next;
    if (prev != nullptr) (void)ipf_derefrule(softc, &prev);

    int error;
    // The end of the walk is reported as a rule record full of zeros at the caller's rule address.
    // The token is then marked complete, whether or not the copy succeeded.
    if (next == nullptr) {
        ipf_rule_wire zero{};
        ipf_obj o;
        libkern::memcpy(&o, data, sizeof o);
        o.ipfo_ptr = it.iri_rule;
        o.ipfo_size = sizeof zero;
        o.ipfo_type = IPFOBJ_RULE;
        o.ipfo_rev = rev;
        error = ipf_outobjk(softc, &o, &zero);
        ipf_token_mark_complete(t);
        return error;
    }
    const bool has_data = next->fr_data != nullptr && next->fr_dsize > 0;
    const int kind = next->fr_type & ~FR_T_BUILTIN;
    // The data in its current form: the match record is rebuilt for the
    // caller, an expression array or other data goes as it is.
    ipf_match_wire mw;
    const void* dptr = next->fr_data;
    uint32_t dsize = has_data ? static_cast<uint32_t>(next->fr_dsize) : 0;
    // An object type of -1 marks data without a typed form, which is copied out as plain bytes
    // further down.
    int dtype = kind == FR_T_IPFEXPR ? IPFOBJ_MATCHARRAY : -1;
    if (has_data && kind == FR_T_IPF) {
        // The wire form has no use for the kernel's pointers, so the data pointer, size and type
        // are switched to the rebuilt record.
        ipf_match_to_wire(static_cast<const ipf_match*>(next->fr_data), &mw, nullptr);
        dptr = &mw;
        dsize = sizeof mw;
        dtype = IPFOBJ_MATCHREC;
    }
    // Where the rule record ends at the user address: the data follows it.
    const uint32_t rulesz = !old ? 0 : rev >= IPF_V4_1_34 ? uint32_t{IPF_OLD_RULE34_SZ} : uint32_t{IPF_OLD_RULE_SZ};
    size_t wsz = static_cast<size_t>(next->fr_size) < sizeof(ipf_rule_wire) ? sizeof(ipf_rule_wire)
                                                                             : static_cast<size_t>(next->fr_size);
    // A 4.1.34 record carries its data in the current form right after
    // it; the conversion takes it from behind the names.
    const size_t names_end = IPF_RULE_WIRE_BASE + ((static_cast<size_t>(next->fr_namelen) + 7u) & ~size_t{7});
    const bool inline_data = old && rev >= IPF_V4_1_34 && has_data;
    // The buffer has to hold the data as well when it travels inside the record. Without this the
    // copy below could run past the allocation.
    if (inline_data && wsz < names_end + dsize) wsz = names_end + dsize;
    auto* w = static_cast<ipf_rule_wire*>(kmem_zalloc(wsz, KM_SLEEPOK));
    ipf_rule_to_wire(next, w, nullptr);
    if (inline_data) {
        libkern::memcpy(reinterpret_cast<uint8_t*>(w) + names_end, dptr, dsize);
        w->fr_size = static_cast<int32_t>(wsz);  // the conversion reads no further than this
    }
    ipf_obj o{};
    o.ipfo_rev = rev;
    o.ipfo_type = IPFOBJ_RULE;
    o.ipfo_size = static_cast<uint32_t>(wsz);
    o.ipfo_ptr = it.iri_rule;
    // For a current caller the data comes right after the wsz bytes of the rule. An older caller
    // receives a rule of another length, so its data address is worked out from that length.
    const uint32_t dat = it.iri_rule + (old ? rulesz : static_cast<uint32_t>(wsz));
    // The data follows the rule as its own object.
    if (has_data) w->fr_data = dat;
    // The caller's data size is that of the record it receives.
    if (inline_data) w->fr_dsize = static_cast<int32_t>(dsize);
    else if (old && dtype == IPFOBJ_MATCHREC) w->fr_dsize = static_cast<int32_t>(IPF_OLD_MATCH_SZ);
    error = ipf_outobjk(softc, &o, w);
    // Data that already went out inside the record is not sent again, and nothing more is written
    // once the rule itself has failed.
    if (error == 0 && has_data && !inline_data) {
        ipf_obj d{};
        d.ipfo_rev = rev;
        d.ipfo_ptr = dat;
        if (dtype >= 0) {
            d.ipfo_type = dtype;
            d.ipfo_size = dsize;
            error = ipf_outobjk(softc, &d, const_cast<void*>(dptr));
        } else if (copyout(dptr, ipf_uaddr(dat), dsize) != 0) {
            error = fail(softc, 150, EFAULT);
        }
    }
    kmem_free(w, wsz);
    return error;
}

// Iterates over what other modules keep; the fragment cache is the one type handled. The module
// advances the token itself, and this function finds the token beforehand and releases it
// afterwards.
int ipf_genericiter(ipf_main_soft* softc, void* data, int uid, void* ctx) {
    struct ipf_genericiter it;
    if (int error = ipf_inobj(softc, data, nullptr, &it, IPFOBJ_GENITER)) return error;
    ipf_token* t = ipf_token_find(softc, static_cast<int>(it.igi_type), uid, ctx);
    if (t == nullptr) {
        softc->last_error = 93;
        return 0;
    }
    t->ipt_subtype = static_cast<int>(it.igi_type);
    int error;
    // An unknown type and a fragment module that is not linked in give the same error. Both still
    // reach the release of the token below.
    if (it.igi_type == IPFGENITER_FRAG && ipf_frag_pkt_next != nullptr)
        error = ipf_frag_pkt_next(softc, t, &it);
    else
        error = fail(softc, 92, EINVAL);
    rw_guard g(&softc->tokens_lock, RW_WRITER);
    ipf_token_deref(softc, t);
    return error;
}
