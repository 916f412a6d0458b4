// The state device's commands: flushes, the log switches, removal of one
// entry, statistics, bucket lengths, save and restore, iteration, the TCP
// queue table and removal by match expression.
//
// Records from user space are checked, never trusted: a restored entry
// comes through its wire form (no pointer, link, lock or reference of the
// saved copy survives) and a rule travelling with it keeps its names
// inside the 408 bytes the record holds; saved addresses are only
// compared with live objects; what goes back carries kernel addresses only
// for a caller allowed to see them.  Commands that change the table need a
// descriptor open for writing, and a writing descriptor needs the firewall
// authorization.
#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip_fil_ctl_util.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_log.h"
#include "netinet/ip_nat_rec.h"
#include "netinet/ip_state_ctl.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

namespace {

inline int fail(ipf_main_soft* softc, int last, int error)
{
    softc->last_error = last;
    return error;
}

uint32_t kaddr(const void* p) { return ipf_kaddr_out(kauth_cred_get(), p); }

int int_in(const void* data) { return ipf_ctl_int_in(data); }
void int_out(void* data, int v) { ipf_ctl_int_out(data, v); }

// Scratch records of the control path, freed on scope exit.
template <class T>
class kbuf {
    T* p_;

public:
    kbuf() : p_(static_cast<T*>(kmem_zalloc(sizeof(T), KM_SLEEPOK))) {}
    ~kbuf()
    {
        if (p_ != nullptr) kmem_free(p_, sizeof(T));
    }
    kbuf(const kbuf&) = delete;
    kbuf& operator=(const kbuf&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
};

// The entry the saved cursor names, if it is still on the global list.
ipf_state_entry* entry_by_addr(ipf_state_soft* softs, uint32_t addr)
{
    for (ipf_state_entry* is = softs->ipf_state_list; is != nullptr; is = is->is_next)
        if (kaddr(is) == addr) return is;
    return nullptr;
}

int flush(ipf_main_soft* softc, void* data, int version)
{
    const int which = int_in(data);
    int n;
    {
        rw_guard g(&softc->state_table_lock, RW_WRITER);
        n = ipf_state_flush(softc, which, version);
    }
    int_out(data, n);
    return 0;
}

// ---- removal of one entry

int remove_one(ipf_main_soft* softc, ipf_state_soft* softs, void* data)
{
    kbuf<ipf_state_entry_wire> w;
    if (w.get() == nullptr) return fail(softc, 100001, ENOMEM);
    int error = ipf_inobj(softc, data, nullptr, w.get(), IPFOBJ_STATE);
    if (error != 0) return error;
    rw_guard g(&softc->state_table_lock, RW_WRITER);
    for (ipf_state_entry* is = softs->ipf_state_list; is != nullptr; is = is->is_next) {
        if (is->is_p != w->is_p || is->is_v != w->is_v) continue;
        if (libkern::memcmp(&is->is_src, w->is_src, 16) != 0 || libkern::memcmp(&is->is_dst, w->is_dst, 16) != 0)
            continue;
        if (libkern::memcmp(&is->is_ps, w->is_ps, sizeof w->is_ps) != 0) continue;
        (void)ipf_state_del(softc, is, ISL_REMOVE);
        return 0;
    }
    return fail(softc, 100001, ESRCH);
}

// ---- statistics, bucket lengths, TCP queues

int stats_out(ipf_main_soft* softc, void* data)
{
    kbuf<ipf_state_statistics> st;
    if (st.get() == nullptr) return fail(softc, 100030, ENOMEM);
    {
        rw_guard g(&softc->state_table_lock, RW_READER);
        ipf_state_stats_export(softc, kauth_cred_get(), st.get());
    }
    return ipf_outobj(softc, data, st.get(), IPFOBJ_STATESTAT);
}

int bucket_lengths(ipf_main_soft* softc, ipf_state_soft* softs, void* data)
{
    ipf_state_table_req req;
    int error = ipf_inobj(softc, data, nullptr, &req, IPFOBJ_LOOKUPREF);
    if (error != 0) return error;
    if (req.ita_type != 1) return fail(softc, 100031, EINVAL);
    for (;;) {
        uint32_t n;
        {
            rw_guard g(&softc->state_table_lock, RW_READER);
            n = softs->ipf_state_size;
        }
        const size_t bytes = static_cast<size_t>(n) * sizeof(uint32_t);
        auto* copy = static_cast<uint32_t*>(kmem_zalloc(bytes, KM_SLEEPOK));
        if (copy == nullptr) return fail(softc, 100032, ENOMEM);
        bool same;
        {
            rw_guard g(&softc->state_table_lock, RW_READER);
            same = softs->ipf_state_size == n;
            if (same && softs->ipf_state_bucketlen != nullptr)
                for (uint32_t i = 0; i < n; i++) copy[i] = softs->ipf_state_bucketlen[i];
        }
        if (same) {
            error = copyout(copy, ipf_uaddr(req.ita_table), bytes) != 0 ? fail(softc, 100032, EFAULT) : 0;
            kmem_free(copy, bytes);
            return error;
        }
        kmem_free(copy, bytes);  // resized meanwhile: again at the new size
    }
}

int tcp_queue_table(ipf_main_soft* softc, ipf_state_soft* softs, void* data)
{
    ipf_tq_rec tab[IPF_TCP_NSTATES];
    static_assert(sizeof tab == 576);
    libkern::memset(tab, 0, sizeof tab);
    for (int i = 0; i < IPF_TCP_NSTATES; i++) {
        ipf_timeoutqueue& q = softs->ipf_state_tcptq[i];
        mutex_enter(&q.tq_lock);
        tab[i].tq_ttl = q.tq_ttl;
        tab[i].tq_head = kaddr(q.tq_head);
        tab[i].tq_tail = kaddr(q.tq_tail);
        tab[i].tq_next = kaddr(q.tq_next);
        tab[i].tq_pnext = kaddr(q.tq_pnext);
        tab[i].tq_ref = q.tq_ref;
        tab[i].tq_flags = q.tq_flags;
        mutex_exit(&q.tq_lock);
    }
    return ipf_outobj(softc, data, tab, IPFOBJ_STATETQTAB);
}

// ---- iteration

int iterate(ipf_main_soft* softc, ipf_state_soft* softs, void* data, int uid, void* ctx)
{
    struct ipf_genericiter it;
    ipf_obj hdr;
    int error = ipf_inobj(softc, data, &hdr, &it, IPFOBJ_GENITER);
    if (error != 0) return error;
    ipf_token* token = ipf_token_find(softc, IPFTOKEN_STATE, uid, ctx);
    if (token == nullptr) return fail(softc, 100018, ESRCH);

    if (it.igi_data == 0) {
        error = fail(softc, 100026, EFAULT);
    } else if (it.igi_nitems < 1) {
        error = fail(softc, 100027, ENOSPC);
    } else if (it.igi_type != IPFTOKEN_STATE) {
        error = fail(softc, 100028, EINVAL);
    } else if (token->ipt_data == reinterpret_cast<void*>(-1)) {
        error = fail(softc, 100029, ESRCH);
    } else {
        kbuf<ipf_state_entry_wire> w;
        if (w.get() == nullptr) {
            error = fail(softc, 100026, ENOMEM);
        } else {
            auto* prev = static_cast<ipf_state_entry*>(token->ipt_data);
            ipf_state_entry* next;
            {
                rw_guard g(&softc->state_table_lock, RW_READER);
                // A held entry stays on the global list until its last
                // reference goes, so its successor link is still good.
                next = prev != nullptr ? prev->is_next : softs->ipf_state_list;
                if (next != nullptr) {
                    mutex_enter(&next->is_lock);
                    next->is_ref++;
                    mutex_exit(&next->is_lock);
                    ipf_state_to_wire(next, w.get(), kauth_cred_get());
                    if (next->is_next == nullptr) ipf_token_mark_complete(token);
                } else {
                    ipf_token_mark_complete(token);
                }
            }
            token->ipt_data = next;
            // One record whatever the count, in the caller's version.
            ipf_obj o{};
            o.ipfo_rev = hdr.ipfo_rev;
            o.ipfo_size = sizeof(ipf_state_entry_wire);
            o.ipfo_ptr = it.igi_data;
            o.ipfo_type = IPFOBJ_STATE;
            if (hdr.ipfo_rev < ipf_objbytes[IPFOBJ_STATE].minver) o.ipfo_size = 0;
            error = ipf_outobjk(softc, &o, w.get());
            if (prev != nullptr) ipf_state_deref(softc, &prev);
        }
    }
    rw_guard g(&softc->tokens_lock, RW_WRITER);
    (void)ipf_token_deref(softc, token);
    return error;
}

// ---- match expressions

constexpr auto any_value = ipf_match_any_value;
constexpr auto addr_under = ipf_match_addr_under;

bool match_addrs(const ipf_state_entry* is, const uint32_t* vals, uint32_t nvals, uint32_t avail, int v, bool src,
                 bool dst)
{
    if (is->is_v != v) return false;
    const int words = v == 4 ? 1 : 4;
    for (uint32_t i = 0; i < nvals && (i + 1) * 2 * static_cast<uint32_t>(words) <= avail; i++) {
        const uint32_t* pair = vals + i * 2 * static_cast<uint32_t>(words);
        if (src && addr_under(is->is_src, pair, words)) return true;
        if (dst && addr_under(is->is_dst, pair, words)) return true;
    }
    return false;
}

bool match_one(ipf_main_soft* softc, const ipf_state_entry* is, uint32_t cmd, const uint32_t* vals, uint32_t nvals,
               uint32_t avail)
{
    const uint32_t n = nvals < avail ? nvals : avail;
    const bool ported = is->is_p == IPPROTO_TCP || is->is_p == IPPROTO_UDP;
    const uint32_t sport = ported ? ntohs(static_cast<uint16_t>(is->is_ps.is_ts.ts_sport)) : 0;
    const uint32_t dport = ported ? ntohs(static_cast<uint16_t>(is->is_ps.is_ts.ts_dport)) : 0;
    switch (cmd) {
    case IPF_EXP_IP_PR:
        return any_value(vals, n, is->is_p);
    case IPF_EXP_IP_ADDR:
        return match_addrs(is, vals, nvals, avail, 4, true, true);
    case IPF_EXP_IP_SRCADDR:
        return match_addrs(is, vals, nvals, avail, 4, true, false);
    case IPF_EXP_IP_DSTADDR:
        return match_addrs(is, vals, nvals, avail, 4, false, true);
    case IPF_EXP_IP6_ADDR:
        return match_addrs(is, vals, nvals, avail, 6, true, true);
    case IPF_EXP_IP6_SRCADDR:
        return match_addrs(is, vals, nvals, avail, 6, true, false);
    case IPF_EXP_IP6_DSTADDR:
        return match_addrs(is, vals, nvals, avail, 6, false, true);
    case IPF_EXP_TCP_PORT:
    case IPF_EXP_UDP_PORT:
        return any_value(vals, n, sport) || any_value(vals, n, dport);
    case IPF_EXP_TCP_SPORT:
    case IPF_EXP_UDP_SPORT:
        return any_value(vals, n, sport);
    case IPF_EXP_TCP_DPORT:
    case IPF_EXP_UDP_DPORT:
        return any_value(vals, n, dport);
    case IPF_EXP_STATE_IDLE_GT:
        return n >= 1 && vals[0] < softc->ticks - is->is_sti.qe_touched;
    case IPF_EXP_STATE_TCP_STATE:
        return any_value(vals, n, is->is_sti.qe_state[0]) || any_value(vals, n, is->is_sti.qe_state[1]);
    default:
        return false;
    }
}

}  // namespace

// Every item true (after its negate word) up to the end marker.  An item
// whose high half names a protocol other than the entry's ends with no
// match; the protocol is the low byte of that half, so the idle test
// (0x100: none) holds for any entry and the TCP-state test (0x106) for TCP
// ones.  Reads never leave the array.
bool ipf_state_matcharray(ipf_main_soft* softc, const ipf_state_entry* is, const uint32_t* array)
{
    return ipf_match_walk(array, is->is_p, [&](uint32_t cmd, const uint32_t* vals, uint32_t nvals, uint32_t avail) {
        return match_one(softc, is, cmd, vals, nvals, avail);
    });
}

int ipf_state_matchflush(ipf_main_soft* softc, void* data)
{
    ipf_state_soft* softs = ipf_state_softc(softc);
    uint32_t* array = nullptr;
    int error = ipf_matcharray_load(softc, data, nullptr, &array);
    if (error != 0) return error;
    uint32_t removed = 0;
    {
        rw_guard g(&softc->state_table_lock, RW_WRITER);
        for (ipf_state_entry *is = softs->ipf_state_list, *next; is != nullptr; is = next) {
            next = is->is_next;
            if (ipf_state_matcharray(softc, is, array)) {
                (void)ipf_state_del(softc, is, ISL_FLUSH);
                removed++;
            }
        }
    }
    kern_free(array);  // allocated by ipf_matcharray_load
    libkern::memcpy(static_cast<uint8_t*>(data) + IPF_OBJ_RETVAL_OFF, &removed, sizeof removed);
    return 0;
}

// ---- save and restore

int ipf_state_getent(ipf_main_soft* softc, void* data)
{
    ipf_state_soft* softs = ipf_state_softc(softc);
    kbuf<ipf_state_save> rec;
    if (rec.get() == nullptr) return fail(softc, 100021, ENOMEM);
    int error = ipf_inobj(softc, data, nullptr, rec.get(), IPFOBJ_STATESAVE);
    if (error != 0) return error;
    const uint32_t cursor = rec->ips_next;
    const kauth_cred_t cred = kauth_cred_get();
    libkern::memset(rec.get(), 0, sizeof(ipf_state_save));
    {
        rw_guard g(&softc->state_table_lock, RW_READER);
        ipf_state_entry* is;
        if (cursor != 0) {
            is = entry_by_addr(softs, cursor);
            if (is == nullptr) return fail(softc, 100022, ESRCH);
        } else {
            is = softs->ipf_state_list;
            if (is == nullptr) return fail(softc, 100021, ENOENT);
        }
        rec->ips_next = kaddr(is->is_next);
        ipf_state_to_wire(is, &rec->ips_is, cred);
        if (is->is_rule != nullptr) {
            // The slot holds the rule's base and the first 8 bytes of its
            // names, recorded as such.
            const ipf_rule* fr = is->is_rule;
            const size_t room = sizeof(ipf_rule_wire) + (fr->fr_namelen > 0 ? static_cast<size_t>(fr->fr_namelen) : 0);
            auto* tmp = static_cast<uint8_t*>(kmem_zalloc(room, KM_NONBLOCK));
            if (tmp == nullptr) return fail(softc, 100021, ENOMEM);
            auto* w = reinterpret_cast<ipf_rule_wire*>(tmp);
            ipf_rule_to_wire(fr, w, cred);
            if (w->fr_namelen > static_cast<int32_t>(sizeof(ipf_rule_wire) - IPF_RULE_WIRE_BASE))
                w->fr_namelen = sizeof(ipf_rule_wire) - IPF_RULE_WIRE_BASE;
            w->fr_size = sizeof(ipf_rule_wire);
            libkern::memcpy(&rec->ips_fr, tmp, sizeof(ipf_rule_wire));
            kmem_free(tmp, room);
        }
    }
    return ipf_outobj(softc, data, rec.get(), IPFOBJ_STATESAVE);
}

namespace {

// A name offset of a travelling rule that stays inside its names area.
int32_t bounded(int32_t off, int32_t namelen) { return off >= 0 && off < namelen ? off : -1; }

// Entries come from the interrupt-safe allocator, as the table's own do.
void entry_free(ipf_state_entry* is) { kmem_intr_free(is, sizeof *is); }

// A rule's to, reply-to and dup-to.
struct rule_dests {
    ipf_dest* d[3];
    ipf_dest* const* begin() const { return d; }
    ipf_dest* const* end() const { return d + 3; }
};
rule_dests dests(ipf_rule* fr) { return {{&fr->fr_tifs[0], &fr->fr_tifs[1], &fr->fr_dif}}; }

// The travelling rule of a save record, made private to the entry: it
// keeps no pointer, reference, data or type of the saved copy, its names
// stay inside the 408 bytes the record carries, and it matches no packet
// list.
ipf_rule* rule_in(ipf_main_soft* softc, const ipf_rule_wire* saved)
{
    ipf_rule_wire w;
    libkern::memcpy(&w, saved, sizeof w);
    const int32_t room = static_cast<int32_t>(sizeof w - IPF_RULE_WIRE_BASE);
    if (w.fr_namelen < 0 || w.fr_namelen > room) w.fr_namelen = 0;
    w.fr_size = sizeof w;
    ipf_rule* fr = ipf_rule_alloc(w.fr_namelen);
    if (fr == nullptr) return nullptr;
    ipf_rule_from_wire(&w, sizeof w, fr);
    const int32_t nl = fr->fr_namelen;
    fr->fr_group = bounded(fr->fr_group, nl);
    fr->fr_grhead = bounded(fr->fr_grhead, nl);
    fr->fr_icmphead = bounded(fr->fr_icmphead, nl);
    for (int i = 0; i < 4; i++) fr->fr_ifnames[i] = bounded(fr->fr_ifnames[i], nl);
    for (ipf_dest* d : dests(fr)) {
        d->fd_name = bounded(d->fd_name, nl);
        d->fd_ptr = nullptr;
    }
    ipf_mutex_init(&fr->fr_lock);
    fr->fr_ref = 0;
    fr->fr_data = nullptr;
    fr->fr_dsize = 0;
    fr->fr_type = 0;
    fr->fr_flags |= FR_COPIED;
    const int v = fr->fr_family == AF_INET6 ? 6 : 4;
    for (int i = 0; i < 4; i++) {
        const char* name = ipf_rule_name(fr, fr->fr_ifnames[i]);
        fr->fr_ifas[i] = name != nullptr ? ipf_resolvenic(softc, name, v) : nullptr;
    }
    for (ipf_dest* d : dests(fr))
        if (ipf_resolvedest(softc, fr->fr_names, d, v) != 0) d->fd_ptr = nullptr;
    return fr;
}

// The entry's own destinations name interfaces or lists in its rule's
// names area; without a rule they are empty.
void entry_dests(ipf_main_soft* softc, ipf_state_entry* is, const ipf_rule* fr)
{
    const int v = is->is_v == 6 ? 6 : 4;
    ipf_dest* const all[3] = {&is->is_tifs[0], &is->is_tifs[1], &is->is_dif};
    for (ipf_dest* d : all) {
        d->fd_ptr = nullptr;
        d->fd_name = fr != nullptr ? bounded(d->fd_name, fr->fr_namelen) : -1;
        if (fr != nullptr && d->fd_name >= 0 && ipf_resolvedest(softc, fr->fr_names, d, v) != 0) d->fd_ptr = nullptr;
    }
}

}  // namespace

int ipf_state_putent(ipf_main_soft* softc, void* data)
{
    ipf_state_soft* softs = ipf_state_softc(softc);
    kbuf<ipf_state_save> rec;
    if (rec.get() == nullptr) return fail(softc, 100023, ENOMEM);
    int error = ipf_inobj(softc, data, nullptr, rec.get(), IPFOBJ_STATESAVE);
    if (error != 0) return error;

    auto* is = static_cast<ipf_state_entry*>(kmem_intr_zalloc(sizeof(ipf_state_entry), KM_NONBLOCK));
    if (is == nullptr) return fail(softc, 100023, ENOMEM);
    ipf_state_from_wire(&rec->ips_is, is);
    is->is_sti.qe_parent = is;
    is->is_ref = 1;
    for (int i = 0; i < 4; i++) is->is_ifname[i][LIFNAMSIZ - 1] = '\0';
    is->is_group[FR_GROUPLEN - 1] = '\0';
    const int v = is->is_v == 6 ? 6 : 4;
    for (int i = 0; i < 4; i++) is->is_ifp[i] = ipf_resolvenic(softc, is->is_ifname[i], v);

    const uint32_t saved_rule = rec->ips_is.is_rule;
    ipf_rule* own = nullptr;
    if (saved_rule != 0 && (is->is_flags & SI_NEWFR) != 0) {
        own = rule_in(softc, &rec->ips_fr);
        if (own == nullptr) {
            entry_free(is);
            return fail(softc, 100024, ENOMEM);
        }
        is->is_rule = own;
        entry_dests(softc, is, own);
        rec->ips_is.is_rule = kaddr(own);
        error = ipf_outobj(softc, data, rec.get(), IPFOBJ_STATESAVE);
        if (error != 0) {
            ipf_rule_free(own);
            entry_free(is);
            return fail(softc, 100025, EFAULT);
        }
    }

    rw_guard g(&softc->state_table_lock, RW_READER);
    if (saved_rule != 0 && own == nullptr) {
        // The rule a live entry holds: the restored one shares it.
        for (ipf_state_entry* o = softs->ipf_state_list; o != nullptr; o = o->is_next)
            if (o->is_rule != nullptr && kaddr(o->is_rule) == saved_rule) {
                is->is_rule = o->is_rule;
                break;
            }
        if (is->is_rule == nullptr) {
            entry_free(is);
            return fail(softc, 100033, ESRCH);
        }
        entry_dests(softc, is, is->is_rule);
    } else if (saved_rule == 0) {
        entry_dests(softc, is, nullptr);
    }
    ipf_mutex_init(&is->is_lock);
    if (ipf_state_insert(softc, is, 0) != 0) {
        // Refused (the rule's per-source limit): nothing of it stays.
        if (own != nullptr) ipf_rule_free(own);
        mutex_destroy(&is->is_lock);
        entry_free(is);
        return fail(softc, 100037, ENOSPC);
    }
    return 0;
}

// ---- entry point

int ipf_state_ioctl(ipf_main_soft* softc, void* data, uint32_t cmd, int mode, int uid, void* ctx)
{
    ipf_state_soft* softs = ipf_state_softc(softc);
    const bool writable = (mode & IPF_FWRITE) != 0;

    if (ipf_ctl_write_denied(writable)) return fail(softc, 100002, EPERM);

    switch (cmd) {
    case IPFC_STATE_FLUSH:
        if (!writable) return fail(softc, 100003, EPERM);
        return flush(softc, data, 4);
    case IPFC_STATE_FLUSH6:
        if (!writable) return fail(softc, 100003, EPERM);
        return flush(softc, data, 6);
    case IPFC_STATE_SETLOG:
        if (!writable) return fail(softc, 100010, EPERM);
        softs->ipf_state_logging = static_cast<uint32_t>(int_in(data));
        return 0;
    case IPFC_STATE_GETLOG:
        int_out(data, static_cast<int>(softs->ipf_state_logging));
        return 0;
    case IPFC_STATE_LOCK:
        if (!writable) return fail(softc, 100014, EPERM);
        return ipf_ctl_lock(data, &softs->ipf_state_lock);
    case IPFC_STATE_LOG_CLEAR:
        if (!writable) return fail(softc, 100008, EPERM);
        int_out(data, ipf_log_clear(softc, IPL_LOGSTATE));
        return 0;
    case IPFC_STATE_LOG_WAITING:
        int_out(data, ipf_log_bytesused(softc, IPL_LOGSTATE));
        return 0;
    case IPFC_STATE_REMOVE:
        if (!writable) return fail(softc, 100004, EPERM);
        return remove_one(softc, softs, data);
    case IPFC_STATE_STATS:
        return stats_out(softc, data);
    case IPFC_STATE_BUCKETS_INLINE:
        // The argument area holds 52 bytes, the lengths state_size words:
        // the table command delivers them whole.
        return fail(softc, 100020, EINVAL);
    case IPFC_STATE_PUTENT:
        if (!softs->ipf_state_lock) return fail(softc, 100015, EACCES);
        if (!writable) return fail(softc, 100009, EPERM);
        return ipf_state_putent(softc, data);
    case IPFC_STATE_GETENT:
        if (!softs->ipf_state_lock) return fail(softc, 100016, EACCES);
        return ipf_state_getent(softc, data);
    case IPFC_STATE_ITER:
        return iterate(softc, softs, data, uid, ctx);
    case IPFC_STATE_TABLE:
        return bucket_lengths(softc, softs, data);
    case IPFC_STATE_TOKEN_DEL:
        return ipf_token_del(softc, int_in(data), uid, ctx);
    case IPFC_STATE_TQTAB:
        return tcp_queue_table(softc, softs, data);
    case IPFC_STATE_MATCHFLUSH:
        if (!writable) return fail(softc, 100005, EPERM);
        return ipf_state_matchflush(softc, data);
    default:
        return fail(softc, 100020, EINVAL);
    }
}
