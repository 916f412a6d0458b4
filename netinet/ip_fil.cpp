// The packet filter's instance: module life cycle, tuneables, the slow
// timer, statistics and the status record, and small helpers the modules
// share.
//
// Locking: the tuneable chain is changed only while modules are created or
// destroyed and by the control commands, which the rules device serialises;
// the packet path never walks it.  Statistics are plain increments.
#include "netinet/ip_fil.h"

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/systm.h"

// `ipfmain` and the identification counter `ipid` are defined with the
// attachment code, which resets the counter on attach.

int icmpreplytype4[19];
// Both tables are indexed by the type of a query and hold the type that answers it, or -1 for
// none; ipf_main_load fills them and ipf_matchicmpqueryreply reads them. The sizes are the bounds
// that function tests before indexing: types 0 to 18 here above, 0 to 201 for IPv6.
int icmpreplytype6[202];

namespace {

using tq_list = ilist<&ipf_timeoutqueue::tq_next, &ipf_timeoutqueue::tq_pnext>;

// Rows made this way carry the offset of a field, not an address; they are of use only after
// ipf_tune_array_copy has bound them to an instance.
#define MAIN_ROW(field, name, min, max, flags, func) \
    IPF_TUNE_ROW(struct ipf_main_soft, field, name, min, max, flags, func)

// The main table; the timeout rows only reach the state and NAT queues.
const struct ipf_tuneable ipf_main_tuneables[] = {
    MAIN_ROW(flags, "ipf_flags", 0, 0xffffffff, 0, nullptr),
    MAIN_ROW(active, "active", 0, 0, IPFT_RDONLY, nullptr),
    MAIN_ROW(control_forwarding, "control_forwarding", 0, 1, 0, nullptr),
    MAIN_ROW(update_ipid, "update_ipid", 0, 1, 0, nullptr),
    MAIN_ROW(chksrc, "chksrc", 0, 1, 0, nullptr),
    MAIN_ROW(min_ttl, "min_ttl", 0, 1, 0, nullptr),
    MAIN_ROW(icmp_minfragmtu, "icmp_minfragmtu", 0, 1, 0, nullptr),
    MAIN_ROW(default_pass, "default_pass", 0, 0xffffffff, 0, nullptr),
    MAIN_ROW(tcp_idle_timeout, "tcp_idle_timeout", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(tcp_close_wait, "tcp_close_wait", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(tcp_last_ack, "tcp_last_ack", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(tcp_timeout, "tcp_timeout", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(tcp_syn_sent, "tcp_syn_sent", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(tcp_syn_received, "tcp_syn_received", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(tcp_closed, "tcp_closed", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(tcp_half_closed, "tcp_half_closed", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(tcp_time_wait, "tcp_time_wait", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(udp_timeout, "udp_timeout", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(udp_ack_timeout, "udp_ack_timeout", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(icmp_timeout, "icmp_timeout", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(icmp_ack_timeout, "icmp_ack_timeout", 1, 0x7fffffff, 0, ipf_settimeout),
    MAIN_ROW(ip_timeout, "ip_timeout", 1, 0x7fffffff, 0, ipf_settimeout),
    IPF_TUNE_END,
};

// The last row of the array that `row` starts (rows are consecutive up to
// the terminating row).
ipf_tuneable* array_last(ipf_tuneable* row) {
    while (row[1].tu_name != nullptr) row++;
    // The first row itself is never tested, so the caller must rule out an empty array beforehand,
    // as ipf_tune_array_unlink does; otherwise the walk would start beyond the terminating row.
    return row;
}

// Position of a row on the chain (1-based), 0 when absent.
uint32_t tune_cookie(const ipf_main_soft* softc, const ipf_tuneable* row) {
    // Counting from 1 leaves 0 free to mean "no row". A cookie is only a position: adding or
    // removing rows between two requests can make the same number name another row.
    uint32_t n = 1;
    for (const ipf_tuneable* t = softc->tuneables; t != nullptr; t = t->tu_next, n++)
        if (t == row) return n;
    return 0;
}

// The inverse of tune_cookie, by the same count. Cookie 0 and a cookie past the end of the chain
// both give null.
ipf_tuneable* tune_by_cookie(ipf_main_soft* softc, uint32_t cookie) {
    uint32_t n = 1;
    for (ipf_tuneable* t = softc->tuneables; t != nullptr; t = t->tu_next, n++)
        if (n == cookie) return t;
    return nullptr;
}

// The variable's value by its size; false for a size the rows never have.
bool tune_read(const ipf_tuneable* row, uint32_t* out) {
    // Smaller variables are widened without sign, so a one-byte 0xff reads as 255 and compares
    // correctly with the unsigned limits of the row.
    switch (row->tu_size) {
        case 1: *out = *static_cast<const uint8_t*>(row->tu_target.addr); return true;
        case 2: *out = *static_cast<const uint16_t*>(row->tu_target.addr); return true;
        case 4: *out = *static_cast<const uint32_t*>(row->tu_target.addr); return true;
        default: return false;
    }
}

// The default case writes four bytes whatever the size says, so the size must have been checked
// first; ipf_ipftune does that by reading the old value through tune_read.
void tune_write(const ipf_tuneable* row, uint32_t v) {
    switch (row->tu_size) {
        case 1: *static_cast<uint8_t*>(row->tu_target.addr) = static_cast<uint8_t>(v); break;
        case 2: *static_cast<uint16_t*>(row->tu_target.addr) = static_cast<uint16_t>(v); break;
        default: *static_cast<uint32_t*>(row->tu_target.addr) = v; break;
    }
}

// Fills the record from a row (the cookie is the caller's business).
int tune_fill(ipf_main_soft* softc, const ipf_tuneable* row, ipf_tunerec* rec) {
    // The value is read before the record is touched, so on an odd size the record keeps what the
    // caller put there.
    uint32_t v;
    if (!tune_read(row, &v)) {
        softc->last_error = 76;
        return EINVAL;
    }
    rec->tr_value = v;
    rec->tr_min = row->tu_min;
    rec->tr_max = row->tu_max;
    rec->tr_size = static_cast<uint32_t>(row->tu_size);
    rec->tr_flags = static_cast<uint32_t>(row->tu_flags);
    // Clearing the whole field first keeps bytes of the request or of an earlier name from
    // remaining behind a shorter one; strlcpy then cuts an overlong name and still ends it with a
    // NUL.
    memset(rec->tr_name, 0, sizeof rec->tr_name);
    strlcpy(rec->tr_name, row->tu_name, sizeof rec->tr_name);
    return 0;
}

// `ctx` is the instance's own slot, taken by reference and cleared before the module is destroyed,
// so a second call finds null and does nothing. Skipping null slots is what lets ipf_destroy_all
// clean up an instance that was only partly created.
template <class T>
int destroy_module(ipf_main_soft* softc, void*& ctx, T destroy) {
    if (ctx != nullptr) {
        void* c = ctx;
        ctx = nullptr;
        destroy(softc, c);
    }
    return 0;
}

}  // namespace

void ipf_mutex_init(kmutex_t* m) { mutex_init(m, MUTEX_DEFAULT, IPF_MUTEX_IPL); }

// Turns a kernel pointer into a record's slot. A null credential counts as not permitted, so a
// caller without one gets 0, which a reader can't tell from a null pointer.
uint32_t ipf_kaddr_out(const kauth_cred_t cred, const void* p) {
    if (p == nullptr || cred == nullptr) return 0;
    // The same test as the process tables use for showing kernel addresses.
    if (kauth_authorize_system(cred, KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_PRVT, nullptr, nullptr, nullptr) != 0)
        return 0;
    // The slots are 32 bits wide, so the low 32 bits of the address are what is shown.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// ---- Life cycle.

int ipf_main_load(void) {
    // The tables can't be left at zero, because 0 is a real IPv4 type (echo reply); -1 marks a
    // type that has no answer.
    for (int& t : icmpreplytype4) t = -1;
    // Echo, timestamp, information and address mask requests, each with its reply.
    icmpreplytype4[8] = 0;
    icmpreplytype4[13] = 14;
    icmpreplytype4[15] = 16;
    icmpreplytype4[17] = 18;
    for (int& t : icmpreplytype6) t = -1;
    // Echo, multicast listener, router, neighbour and node information queries, each with the type
    // that answers it.
    icmpreplytype6[128] = 129;
    icmpreplytype6[130] = 131;
    icmpreplytype6[133] = 134;
    icmpreplytype6[135] = 136;
    icmpreplytype6[139] = 140;
    return 0;
}

int ipf_main_unload(void) { return 0; }

// Stops at the first module that reports -1; the ones loaded before it stay loaded.
int ipf_load_all(void) {
    if (ipf_main_load() == -1) return -1;
    if (ipf_state_main_load() == -1) return -1;
    if (ipf_nat_main_load() == -1) return -1;
    if (ipf_frag_main_load() == -1) return -1;
    if (ipf_auth_main_load() == -1) return -1;
    if (ipf_proxy_main_load() == -1) return -1;
    return 0;
}

// Takes the modules down in the reverse of the order in which ipf_load_all brought them up, again
// stopping at the first -1.
int ipf_unload_all(void) {
    if (ipf_proxy_main_unload() == -1) return -1;
    if (ipf_auth_main_unload() == -1) return -1;
    if (ipf_frag_main_unload() == -1) return -1;
    if (ipf_nat_main_unload() == -1) return -1;
    if (ipf_state_main_unload() == -1) return -1;
    return 0;
}

// Builds the instance in `storage`, or in memory of its own when that is null. What comes back has
// its locks, an empty token list, its own copy of the main tuneables and the default values; the
// module slots are still null.
struct ipf_main_soft* ipf_main_soft_create(struct ipf_main_soft* storage) {
    ipf_main_soft* softc = storage;
    if (softc == nullptr) {
        // The allocation doesn't wait for memory, so null is an ordinary result that callers must
        // expect.
        softc = static_cast<ipf_main_soft*>(kmem_alloc(sizeof *softc, KM_NONBLOCK));
        if (softc == nullptr) return nullptr;
    }
    // The zeroing does real work later: null module slots and a null `main_tuneables` are how the
    // destroy functions know what was never made. `dynamic` has to be set after it.
    memset(softc, 0, sizeof *softc);
    softc->dynamic = storage == nullptr;
    // Locks first, so that the destroy below always finds them made.
    ipf_mutex_init(&softc->ipid_lock);
    ipf_mutex_init(&softc->queue_lock);
    rw_init(&softc->rules_lock);
    rw_init(&softc->frag_lock);
    rw_init(&softc->global_lock);
    rw_init(&softc->tokens_lock);
    rw_init(&softc->state_table_lock);
    rw_init(&softc->nat_table_lock);
    rw_init(&softc->lookup_lock);
    itailq<&ipf_token::ipt_next, &ipf_token::ipt_pnext>(softc->tokens_head, softc->tokens_tail).init();

    // The size covers the terminating row too, which the walks over the array need;
    // ipf_main_soft_destroy must free with the same size.
    softc->main_tuneables = ipf_tune_array_copy(softc, sizeof ipf_main_tuneables, ipf_main_tuneables);
    if (softc->main_tuneables == nullptr) {
        ipf_main_soft_destroy(softc);
        return nullptr;
    }
    // The main array starts the chain, and ipf_tune_array_link and ipf_tune_add append behind it,
    // so the cookies of the main rows begin at 1.
    softc->tuneables = softc->main_tuneables;

    softc->default_pass = IPF_DEFAULT_PASS;
    softc->min_ttl = 4;
    softc->icmp_minfragmtu = 68;
    softc->tcp_idle_timeout = 864000;
    softc->tcp_close_wait = 480;
    softc->tcp_last_ack = 60;
    softc->tcp_timeout = 480;
    softc->tcp_syn_sent = 480;
    softc->tcp_syn_received = 480;
    softc->tcp_closed = 60;
    softc->tcp_half_closed = 14400;
    softc->tcp_time_wait = 480;
    softc->udp_timeout = 240;
    softc->udp_ack_timeout = 24;
    softc->icmp_timeout = 120;
    softc->icmp_ack_timeout = 12;
    softc->ip_timeout = 120;
    return softc;
}

int ipf_main_soft_init(struct ipf_main_soft* softc) { return 0; }

// The flush results are dropped, so this step can't make ipf_fini_all fail.
int ipf_main_soft_fini(struct ipf_main_soft* softc) {
    // Inactive set first, then the active one; filter rules, then accounting.
    (void)ipf_flush(softc, 0, 0x400c000);
    (void)ipf_flush(softc, 0, 0xc000);
    (void)ipf_flush(softc, 7, 0x400c000);
    (void)ipf_flush(softc, 7, 0xc000);
    return 0;
}

// Also serves the failed copy in ipf_main_soft_create, where the locks exist but `main_tuneables`
// is null. The locks go first, so nothing else may be using the instance by now.
void ipf_main_soft_destroy(struct ipf_main_soft* softc) {
    if (softc == nullptr) return;
    mutex_destroy(&softc->ipid_lock);
    mutex_destroy(&softc->queue_lock);
    rw_destroy(&softc->rules_lock);
    rw_destroy(&softc->frag_lock);
    rw_destroy(&softc->global_lock);
    rw_destroy(&softc->tokens_lock);
    rw_destroy(&softc->state_table_lock);
    rw_destroy(&softc->nat_table_lock);
    rw_destroy(&softc->lookup_lock);
    if (softc->main_tuneables != nullptr) {
        (void)ipf_tune_array_unlink(softc, softc->main_tuneables);
        // The array must be off the chain before its memory goes, or the chain would lead into
        // freed rows.
        kmem_free(softc->main_tuneables, sizeof ipf_main_tuneables);
        softc->main_tuneables = nullptr;
    }
    // Storage handed in by the caller stays the caller's; only memory that ipf_main_soft_create
    // allocated is freed. The instance can't be touched after this.
    if (softc->dynamic) kmem_free(softc, sizeof *softc);
}

struct ipf_main_soft* ipf_create_all(struct ipf_main_soft* storage) {
    ipf_main_soft* softc = ipf_main_soft_create(storage);
    if (softc == nullptr) return nullptr;
    // The chain of tests stops at the first module that can't be created, leaving the later slots
    // null from the initial zeroing. ipf_destroy_all skips those and frees the rest together with
    // the instance.
    if ((softc->log_soft = ipf_log_soft_create(softc)) == nullptr ||
        (softc->lookup_soft = ipf_lookup_soft_create(softc)) == nullptr ||
        (softc->sync_soft = ipf_sync_soft_create(softc)) == nullptr ||
        (softc->state_soft = ipf_state_soft_create(softc)) == nullptr ||
        (softc->nat_soft = ipf_nat_soft_create(softc)) == nullptr ||
        (softc->frag_soft = ipf_frag_soft_create(softc)) == nullptr ||
        (softc->auth_soft = ipf_auth_soft_create(softc)) == nullptr ||
        (softc->proxy_soft = ipf_proxy_soft_create(softc)) == nullptr) {
        ipf_destroy_all(softc);
        return nullptr;
    }
    return softc;
}

// Initialises in the order of creation, the main part first. A failure returns at once and leaves
// the modules before it initialised.
int ipf_init_all(struct ipf_main_soft* softc) {
    if (ipf_main_soft_init(softc) != 0) return -1;
    if (ipf_log_soft_init(softc, softc->log_soft) != 0) return -1;
    if (ipf_lookup_soft_init(softc, softc->lookup_soft) != 0) return -1;
    if (ipf_sync_soft_init(softc, softc->sync_soft) != 0) return -1;
    if (ipf_state_soft_init(softc, softc->state_soft) != 0) return -1;
    if (ipf_nat_soft_init(softc, softc->nat_soft) != 0) return -1;
    if (ipf_frag_soft_init(softc, softc->frag_soft) != 0) return -1;
    if (ipf_auth_soft_init(softc, softc->auth_soft) != 0) return -1;
    if (ipf_proxy_soft_init(softc, softc->proxy_soft) != 0) return -1;
    return 0;
}

// Drops the tokens first, then finishes the modules in the reverse of the order of ipf_init_all,
// with the rules last. A module that fails stops the sequence, and those after it are not
// finished.
int ipf_fini_all(struct ipf_main_soft* softc) {
    {
        // One reference of every token goes; the last frees it.
        rw_guard g(&softc->tokens_lock, RW_WRITER);
        // The list object is only a view on the head and tail kept in the instance, so unlinking
        // through it changes the real list.
        itailq<&ipf_token::ipt_next, &ipf_token::ipt_pnext> tokens(softc->tokens_head, softc->tokens_tail);
        // The loop needs the safe walk because a token may be freed by the call, and its link with
        // it.
        for (ipf_token* t : tokens.safe()) (void)ipf_token_deref(softc, t);
    }
    if (ipf_proxy_soft_fini(softc, softc->proxy_soft) != 0) return -1;
    if (ipf_auth_soft_fini(softc, softc->auth_soft) != 0) return -1;
    if (ipf_frag_soft_fini(softc, softc->frag_soft) != 0) return -1;
    if (ipf_nat_soft_fini(softc, softc->nat_soft) != 0) return -1;
    if (ipf_state_soft_fini(softc, softc->state_soft) != 0) return -1;
    if (ipf_sync_soft_fini(softc, softc->sync_soft) != 0) return -1;
    if (ipf_lookup_soft_fini(softc, softc->lookup_soft) != 0) return -1;
    if (ipf_log_soft_fini(softc, softc->log_soft) != 0) return -1;
    if (ipf_main_soft_fini(softc) != 0) return -1;
    return 0;
}

// Frees the module contexts and then the instance. A null instance or null slots are fine, so it
// works after a failed ipf_create_all as well as after a full life.
void ipf_destroy_all(struct ipf_main_soft* softc) {
    if (softc == nullptr) return;
    destroy_module(softc, softc->state_soft, ipf_state_soft_destroy);
    destroy_module(softc, softc->nat_soft, ipf_nat_soft_destroy);
    destroy_module(softc, softc->frag_soft, ipf_frag_soft_destroy);
    destroy_module(softc, softc->auth_soft, ipf_auth_soft_destroy);
    destroy_module(softc, softc->proxy_soft, ipf_proxy_soft_destroy);
    destroy_module(softc, softc->sync_soft, ipf_sync_soft_destroy);
    destroy_module(softc, softc->lookup_soft, ipf_lookup_soft_destroy);
    destroy_module(softc, softc->log_soft, ipf_log_soft_destroy);
    ipf_main_soft_destroy(softc);
}

// ---- Tuneables.

struct ipf_tuneable* ipf_tune_array_copy(void* base, size_t size, const struct ipf_tuneable* tmpl) {
    // Makes an instance's private copy of a template. `size` is in bytes and should include the
    // terminating row; less than one row gives null, as does a failed allocation. The caller owns
    // the copy and frees it with the same size.
    if (size < sizeof(ipf_tuneable)) return nullptr;
    auto* copy = static_cast<ipf_tuneable*>(kmem_alloc(size, KM_NONBLOCK));
    if (copy == nullptr) return nullptr;
    memcpy(copy, tmpl, size);
    const size_t n = size / sizeof(ipf_tuneable);
    for (size_t i = 0; i < n && copy[i].tu_name != nullptr; i++) {
        // The offset is read from the template, not from the copy, whose target is being
        // overwritten with the address.
        copy[i].tu_target.addr = static_cast<char*>(base) + tmpl[i].tu_target.offset;
        // Rows are linked inside the array only: with three named rows and a terminator the links
        // run 0 to 1 to 2, and row 2 gets null.
        copy[i].tu_next = (i + 1 < n && copy[i + 1].tu_name != nullptr) ? &copy[i + 1] : nullptr;
    }
    return copy;
}

// Appends a whole array without looking for equal names, unlike ipf_tune_add. An empty array, or
// one whose first row is already on the chain, gives -1 and changes nothing.
int ipf_tune_array_link(struct ipf_main_soft* softc, struct ipf_tuneable* array) {
    if (array == nullptr || array[0].tu_name == nullptr) return -1;
    // `pp` points at the link rather than at the row, so an empty chain needs no case of its own
    // and after the loop it is the null link to fill.
    ipf_tuneable** pp = &softc->tuneables;
    while (*pp != nullptr) {
        if (*pp == array) return -1;  // already on the chain
        pp = &(*pp)->tu_next;
    }
    // The rows of one array follow each other, the last ends the chain.
    for (ipf_tuneable* t = array; t->tu_name != nullptr; t++) t->tu_next = t[1].tu_name != nullptr ? &t[1] : nullptr;
    *pp = array;
    return 0;
}

// Removes an array in one step by joining the link before its first row to whatever follows its
// last. This relies on the rows still standing together on the chain, as ipf_tune_array_link left
// them.
int ipf_tune_array_unlink(struct ipf_main_soft* softc, struct ipf_tuneable* array) {
    if (array == nullptr || array[0].tu_name == nullptr) return -1;
    for (ipf_tuneable** pp = &softc->tuneables; *pp != nullptr; pp = &(*pp)->tu_next) {
        if (*pp == array) {
            ipf_tuneable* last = array_last(array);
            *pp = last->tu_next;
            // The links between the rows stay; only the last is cut, so the detached array no
            // longer leads into the chain.
            last->tu_next = nullptr;
            return 0;
        }
    }
    return -1;
}

// The match is exact and case-sensitive, and the first row on the chain wins.
struct ipf_tuneable* ipf_tune_findbyname(struct ipf_main_soft* softc, const char* name) {
    for (ipf_tuneable* t = softc->tuneables; t != nullptr; t = t->tu_next)
        if (strcmp(t->tu_name, name) == 0) return t;
    return nullptr;
}

// Links the caller's row itself, not a copy, so the row must live until ipf_tune_del has removed
// it.
int ipf_tune_add(struct ipf_main_soft* softc, struct ipf_tuneable* row) {
    if (ipf_tune_findbyname(softc, row->tu_name) != nullptr) {
        softc->last_error = 74;
        return EEXIST;
    }
    ipf_tuneable** pp = &softc->tuneables;
    while (*pp != nullptr) pp = &(*pp)->tu_next;
    row->tu_next = nullptr;
    *pp = row;
    return 0;
}

// Finds the row by address, so another row of the same name is not taken for it.
int ipf_tune_del(struct ipf_main_soft* softc, struct ipf_tuneable* row) {
    for (ipf_tuneable** pp = &softc->tuneables; *pp != nullptr; pp = &(*pp)->tu_next) {
        if (*pp == row) {
            *pp = row->tu_next;
            row->tu_next = nullptr;
            return 0;
        }
    }
    softc->last_error = 75;
    return ESRCH;
}

// All or nothing. The loop steps through memory, not along `tu_next`, which ipf_tune_add rewrites.
int ipf_tune_add_array(struct ipf_main_soft* softc, struct ipf_tuneable* rows) {
    for (ipf_tuneable* t = rows; t->tu_name != nullptr; t++) {
        const int error = ipf_tune_add(softc, t);
        if (error != 0) {
            // Takes back the rows before the refused one, which itself was never linked. These
            // removals find their rows and so leave `last_error` at the refusal's code.
            for (ipf_tuneable* u = rows; u != t; u++) (void)ipf_tune_del(softc, u);
            return error;
        }
    }
    return 0;
}

// Goes on after a missing row, so that everything still linked comes off, and returns the first
// error met.
int ipf_tune_del_array(struct ipf_main_soft* softc, struct ipf_tuneable* rows) {
    int first = 0;
    for (ipf_tuneable* t = rows; t->tu_name != nullptr; t++) {
        const int error = ipf_tune_del(softc, t);
        if (error != 0 && first == 0) first = error;
    }
    return first;
}

int ipf_ipftune(struct ipf_main_soft* softc, u_long cmd, struct ipf_tunerec* rec) {
    // The name may fill the field without a NUL, and the lookup below uses strcmp.
    rec->tr_name[sizeof rec->tr_name - 1] = '\0';
    if (cmd == IPF_TUNE_GETNEXT) {
        // The cookie names the row to return, and the answer carries the cookie of the one after
        // it. With three rows, a walk sends 0, 2 and 3 and gets back 2, 3 and 0, where 0 means the
        // end.
        ipf_tuneable* row = rec->tr_cookie == 0 ? softc->tuneables : tune_by_cookie(softc, rec->tr_cookie);
        // An empty chain or a cookie beyond its end is not an error: the call succeeds with cookie
        // 0 and the other fields as they came.
        if (row == nullptr) {
            rec->tr_cookie = 0;
            return 0;
        }
        const int error = tune_fill(softc, row, rec);
        if (error != 0) return error;
        rec->tr_cookie = row->tu_next != nullptr ? tune_cookie(softc, row->tu_next) : 0;
        return 0;
    }
    if (cmd != IPF_TUNE_GET && cmd != IPF_TUNE_SET) {
        softc->last_error = 80;
        return EINVAL;
    }
    // A cookie takes precedence over a name; with neither, the row counts as not found.
    ipf_tuneable* row = nullptr;
    if (rec->tr_cookie != 0)
        row = tune_by_cookie(softc, rec->tr_cookie);
    else if (rec->tr_name[0] != '\0')
        row = ipf_tune_findbyname(softc, rec->tr_name);
    if (row == nullptr) {
        softc->last_error = 77;
        return ESRCH;
    }
    if (cmd == IPF_TUNE_GET) {
        const int error = tune_fill(softc, row, rec);
        if (error != 0) return error;
        // Here the cookie is that of the row itself, not of the next one as in the walk above.
        rec->tr_cookie = tune_cookie(softc, row);
        return 0;
    }
    // Read-only rows are not written: "active" would otherwise swap the
    // rule sets without rules_lock, the lock rows would bypass their locking.
    if ((row->tu_flags & IPFT_RDONLY) != 0) {
        softc->last_error = 78;
        return EPERM;
    }
    // These rows can be set only while the filter isn't running. The detail code is the same as
    // for read-only rows, so only EBUSY against EPERM tells the two apart.
    if ((row->tu_flags & IPFT_WRDISABLED) != 0 && softc->running > 0) {
        softc->last_error = 78;
        return EBUSY;
    }
    // Both limits are allowed values, and the comparison is unsigned. The test comes before the
    // handler, which therefore never sees a value outside the row's range.
    if (rec->tr_value < row->tu_min || rec->tr_value > row->tu_max) {
        softc->last_error = 79;
        return EINVAL;
    }
    // A row with a handler leaves the whole change to it: the variable is not written here, and
    // the record keeps the requested value instead of receiving the old one.
    if (row->tu_func != nullptr) {
        if (row->tu_func(softc, row, rec->tr_value) != 0) {
            softc->last_error = 79;
            return EINVAL;
        }
        return 0;
    }
    // Reading the old value also checks the size, which tune_write relies on.
    uint32_t old;
    if (!tune_read(row, &old)) {
        softc->last_error = 76;
        return EINVAL;
    }
    tune_write(row, rec->tr_value);
    // A successful plain set returns the previous value in the record: setting 1 where 0 stood
    // gives back 0.
    rec->tr_value = old;
    return 0;
}

// The NAT queues are tried only once the state queues have accepted the row.
int ipf_settimeout(struct ipf_main_soft* softc, struct ipf_tuneable* row, uint32_t value) {
    if (ipf_state_settimeout(softc, row, value) != 0) return -1;
    if (ipf_nat_settimeout(softc, row, value) != 0) return -1;
    return 0;
}

// Finds the queues of `table` that a row governs by the row's name and gives each the new timeout.
// One name can govern several: "tcp_timeout" sets queues 0, 3 and 7. A name not listed gives -1
// with nothing changed.
int ipf_settimeout_tcp(struct ipf_tuneable* row, uint32_t value, struct ipf_timeoutqueue* table) {
    static const struct {
        const char* name;
        // Indexes into the caller's table, which must reach at least to index 11; -1 fills unused
        // places.
        int8_t q[3];
    } map[] = {
        {"tcp_idle_timeout", {4, -1, -1}}, {"tcp_established", {4, -1, -1}},
        {"tcp_close_wait", {5, -1, -1}},   {"tcp_last_ack", {8, -1, -1}},
        {"tcp_timeout", {0, 3, 7}},        {"tcp_listen", {0, -1, -1}},
        {"tcp_half_established", {3, -1, -1}}, {"tcp_closing", {7, -1, -1}},
        {"tcp_syn_received", {2, -1, -1}}, {"tcp_syn_sent", {1, -1, -1}},
        {"tcp_closed", {11, -1, -1}},      {"tcp_half_closed", {11, -1, -1}},
        {"tcp_time_wait", {10, -1, -1}},
    };
    for (const auto& m : map) {
        if (strcmp(row->tu_name, m.name) != 0) continue;
        for (int8_t q : m.q)
            if (q >= 0) ipf_apply_timeout(&table[q], value);
        return 0;
    }
    return -1;
}

void ipf_apply_timeout(struct ipf_timeoutqueue* q, u_int seconds) {
    mutex_guard g(&q->tq_lock);
    const u_int oldttl = q->tq_ttl;
    // Queue times run in half seconds, so 120 seconds becomes 240. The largest value the main
    // table allows, 0x7fffffff, doubles to 0xfffffffe and still fits.
    const u_int newttl = seconds * 2;
    q->tq_ttl = newttl;
    // Entries keep the time they have already lived: a longer timeout moves
    // their expiry later, a shorter one earlier.
    const u_int delta = newttl - oldttl;
    // A shorter timeout makes the unsigned difference wrap, and adding it then subtracts: going
    // from 960 to 240 turns an expiry at 5000 into 4280. All entries move by the same amount, so
    // their order in the queue is kept.
    for (ipf_queueentry* e = q->tq_head; e != nullptr; e = e->qe_next) e->qe_die += delta;
}

// ---- The slow timer.

// The caller (the timer) holds global_lock for reading.
void ipf_slowtimer(struct ipf_main_soft* softc) {
    ipf_token_expire(softc);
    ipf_frag_expire(softc);
    ipf_state_expire(softc);
    ipf_nat_expire(softc);
    ipf_auth_expire(softc);
    ipf_lookup_expire(softc);
    ipf_rule_expire(softc);
    ipf_sync_expire(softc);
    // The count advances last, so the work of one pass is measured against one tick value.
    softc->ticks++;
}

void ipf_rule_expire(struct ipf_main_soft* softc) {
    // This look without the lock spares the writer lock on the usual tick with nothing to expire;
    // a rule that appears just afterwards is caught on the next tick.
    if (softc->expiring[0] == nullptr && softc->expiring[1] == nullptr) return;
    rw_guard g(&softc->rules_lock, RW_WRITER);
    // `head` refers to the list's real head, so the loop sees the change when ipf_rule_delete
    // unlinks the rule. It stops at the first rule not yet due, which requires each list to be
    // sorted by `fr_die`.
    for (ipf_rule*& head : softc->expiring) {
        while (head != nullptr && head->fr_die <= softc->ticks) {
            ipf_rule* fr = head;
            ipf_rule_delete(softc, fr);
            // Without this check a rule that stayed at the head would keep the loop running
            // forever with the lock held. Only the address is compared, since the rule may be
            // gone.
            if (head == fr) panic("ipf_rule_expire: rule %p stays on the expiry list", fr);
        }
    }
}

// ---- Statistics and the status record.

void ipf_getstat(struct ipf_main_soft* softc, const kauth_cred_t cred, struct ipf_statrec* rec, uint32_t version) {
    // The counters are copied as they are; the addresses that follow go through ipf_kaddr_out and
    // are 0 for a caller who may not see them.
    memcpy(rec->sr_stats, softc->stats, sizeof rec->sr_stats);
    for (int d = 0; d < 2; d++) {
        for (int s = 0; s < 2; s++) {
            rec->sr_rules[d][s] = ipf_kaddr_out(cred, softc->rules[d][s]);
            rec->sr_acct[d][s] = ipf_kaddr_out(cred, softc->acct[d][s]);
        }
    }
    for (int u = 0; u < 8; u++)
        for (int s = 0; s < 2; s++) rec->sr_groups[u][s] = ipf_kaddr_out(cred, softc->groups[u][s]);
    // The record's slots have 32 bits, so a larger counter shows only its low part.
    rec->sr_fastroute_ok = static_cast<uint32_t>(softc->fastroute_ok);
    rec->sr_fastroute_fail = static_cast<uint32_t>(softc->fastroute_fail);
    rec->sr_log_ok = ipf_log_logok(softc, 0);
    rec->sr_log_fail = ipf_log_failures(softc, 0);
    rec->sr_ht_nomem = static_cast<uint32_t>(softc->ht_nomem);
    rec->sr_ht_max_hits = static_cast<uint32_t>(softc->ht_max_hits);
    rec->sr_ticks = softc->ticks;
    for (uint32_t& w : rec->sr_minus1) w = 0xffffffffu;
    rec->sr_default_pass = softc->default_pass;
    rec->sr_active = softc->active;
    rec->sr_running = softc->running;
    rec->sr_one = 1;
    rec->sr_features = IPF_FEATURES;
    // Clears the bytes behind the text, which snprintf would leave as they were.
    memset(rec->sr_version, 0, sizeof rec->sr_version);
    // The version packs its parts as decimal digits: 5010200 gives 5, 1 and 2, hence "v5.1.2"; the
    // last two digits are not shown.
    snprintf(rec->sr_version, sizeof rec->sr_version, "IP Filter: v%d.%d.%d",
             static_cast<int>(version / 1000000 % 100), static_cast<int>(version / 10000 % 100),
             static_cast<int>(version / 100 % 100));
}

// Copying and clearing happen under one hold of the writer lock, so no other holder of
// `rules_lock` comes between them. A null `rec` only clears. The fastroute and `ht` counters lie
// outside `stats` and keep running.
int ipf_zerostats(struct ipf_main_soft* softc, const kauth_cred_t cred, struct ipf_statrec* rec, uint32_t version) {
    rw_guard g(&softc->rules_lock, RW_WRITER);
    if (rec != nullptr) ipf_getstat(softc, cred, rec, version);
    memset(softc->stats, 0, sizeof softc->stats);
    return 0;
}

// Returns the value before the increment; the guard lets go only after both, so two callers can't
// take the same step of the counter.
u_short ipf_nextipid(struct ipf_main_soft* softc) {
    mutex_guard g(&softc->ipid_lock);
    return ipid++;
}

// ---- The packet description as user space sees it.

void ipf_pktinfo_export(const kauth_cred_t cred, const struct ipf_pktinfo* pi, struct ipf_pktinfo_rec* out) {
    // Zeroing the whole record also covers padding between fields, which would otherwise carry old
    // memory contents to user space.
    memset(out, 0, sizeof *out);
    // Every pointer slot here and below passes through ipf_kaddr_out; a new pointer field must do
    // the same.
    out->pr_main_soft = ipf_kaddr_out(cred, pi->pi_main_soft);
    out->pr_ifp = ipf_kaddr_out(cred, pi->pi_ifp);
    out->pr_fr = ipf_kaddr_out(cred, pi->pi_fr);
    out->pr_out = pi->pi_out;
    out->pr_v = pi->pi_v;
    out->pr_tos = pi->pi_tos;
    out->pr_ttl = pi->pi_ttl;
    out->pr_p = pi->pi_p;
    out->pr_optmsk = pi->pi_optmsk;
    // All 16 bytes are copied for either IP version.
    memcpy(out->pr_src, pi->pi_src.bytes, 16);
    memcpy(out->pr_dst, pi->pi_dst.bytes, 16);
    out->pr_secmsk = pi->pi_secmsk;
    out->pr_auth = pi->pi_auth;
    out->pr_flx = pi->pi_flx;
    out->pr_data[0] = pi->pi_data[0];
    out->pr_data[1] = pi->pi_data[1];
    out->pr_tcpf = pi->pi_tcpf;
    out->pr_cipso_level = pi->pi_cipso_level;
    out->pr_dlen = pi->pi_dlen;
    out->pr_plen = pi->pi_plen;
    out->pr_rule = pi->pi_rule;
    out->pr_hlen = pi->pi_hlen;
    memcpy(out->pr_group, pi->pi_group, sizeof out->pr_group);
    out->pr_dp = ipf_kaddr_out(cred, pi->pi_dp);
    out->pr_crc = pi->pi_crc;
    out->pr_family = pi->pi_family;
    out->pr_icode = pi->pi_icode;
    out->pr_mtu = pi->pi_mtu;
    out->pr_rev = pi->pi_rev;
    out->pr_ipoff = pi->pi_ipoff;
    out->pr_id = pi->pi_id;
    out->pr_off = pi->pi_off;
    out->pr_depth = pi->pi_depth;
    out->pr_error = pi->pi_error;
    out->pr_cksum = pi->pi_cksum;
    out->pr_reason = pi->pi_reason;
    out->pr_pktnum = pi->pi_pktnum;
    out->pr_nattag = ipf_kaddr_out(cred, pi->pi_nattag);
    out->pr_dif = ipf_kaddr_out(cred, pi->pi_dif);
    out->pr_tif = ipf_kaddr_out(cred, pi->pi_tif);
    out->pr_ip = ipf_kaddr_out(cred, pi->pi_ip);
    out->pr_mp = ipf_kaddr_out(cred, pi->pi_mp);
    out->pr_m = ipf_kaddr_out(cred, pi->pi_m);
    out->pr_fraghdr = ipf_kaddr_out(cred, pi->pi_fraghdr);
}

// ---- Helpers shared by the modules.

int count4bits(uint32_t mask) {
    const uint32_t m = ntohl(mask);
    const int bits = __builtin_popcount(m);
    // An empty mask is answered here because the shift below would then be by 32, which is
    // undefined for a 32-bit value.
    if (bits == 0) return 0;
    return m == (0xffffffffu << (32 - bits)) ? bits : -1;
}

// Counts the ones wherever they stand, so byte order doesn't matter; unlike count4bits, it doesn't
// reject a mask with gaps.
int count6bits(const uint32_t* mask) {
    int bits = 0;
    for (int i = 0; i < 4; i++) bits += mask[i] == 0xffffffffu ? 32 : __builtin_popcount(mask[i]);
    return bits;
}

// Searches by length, so neither side needs a NUL and both may contain one. An empty pattern
// matches at the start of the buffer.
const char* memstr(const char* pattern, const char* buf, size_t plen, size_t blen) {
    if (plen > blen) return nullptr;
    for (size_t i = 0; i + plen <= blen; i++)
        if (memcmp(buf + i, pattern, plen) == 0) return buf + i;
    return nullptr;
}

// Tells whether an ICMP message belongs to a stored query. Going forward its type must equal the
// stored one; in reverse it must be the answer from the reply table, so a stored IPv4 type 8 needs
// a 0. The caller must make sure that six bytes of the message are readable.
int ipf_matchicmpqueryreply(int v, uint8_t stored_type, uint16_t stored_id, const uint8_t* icmp, int rev) {
    int want;
    int echoreply;
    if (v == 4) {
        want = !rev ? stored_type : (stored_type < 19 ? icmpreplytype4[stored_type] : -1);
        echoreply = 0;
    } else if (v == 6) {
        want = !rev ? stored_type : (stored_type < 202 ? icmpreplytype6[stored_type] : -1);
        echoreply = 129;
    } else {
        return 0;
    }
    if (want < 0 || icmp[0] != want) return 0;
    // The identifier is compared only when an echo reply is expected. It is taken as it lies in
    // the packet, through memcpy because the address may be unaligned, so `stored_id` must be in
    // packet byte order too.
    if (want == echoreply) {
        uint16_t id;
        memcpy(&id, icmp + 4, sizeof id);
        if (id != stored_id) return 0;
    }
    return 1;
}
