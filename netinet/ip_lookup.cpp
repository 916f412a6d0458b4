// The lookup framework: one context per backend, the lookup device's
// commands, name resolution for rule loading, and expiry, interface
// re-synchronisation and reference drops passed on to the backends.
#include "netinet/ip_lookup.h"

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

// Dispatches lookup requests to the three object backends, which it addresses by slot number so
// that slot i of the backend table and `ipf_back[i]` always belong together. Device commands come
// in through `ipf_lookup_ioctl`, which checks permission for changes and then checks unit and type
// before calling the backend's hook. Rule loading takes object references by name and gives them
// back through the deref call. `lookup_lock` is held around most backend calls, for writing where
// objects may change or go away. Create runs before init, and destroy is the last step because it
// frees the contexts.
void* ipf_rx_zalloc(size_t size);
void ipf_rx_free(void* p, size_t size);

// The hash-table backend's find without a reference, when linked in.
__attribute__((weak)) void* ipf_htable_find(void* arg, int unit, const char* name);

namespace {

// Stores the detailed number in the instance and hands back the errno, so a caller can record and
// return a failure in one statement.
int fail(ipf_main_soft* softc, int last, int error) {
    softc->last_error = last;
    return error;
}

// The case numbers are the slots of `ipf_back`, so changing the order here changes which context a
// backend receives. Slots 1 and 2 are weak symbols whose address may be null, which is why callers
// test the result.
const ipf_lookup_backend* backend_at(int i) {
    switch (i) {
        case 0:
            return &ipf_pool_backend;
        case 1:
            return &ipf_htable_backend;
        case 2:
            return &ipf_dstlist_backend;
        default:
            return nullptr;
    }
}

ipf_lookup_softc* lookup_soft(ipf_main_soft* softc) { return static_cast<ipf_lookup_softc*>(softc->lookup_soft); }

// The slot of the backend whose type number is `type`, or -1.
int slot_of(int type) {
    // Compares with the type each backend declares, so a type whose backend is not linked in gives
    // -1 just like an unknown one. A result of 0 or more therefore also guarantees that
    // `backend_at` is not null.
    for (int i = 0; i < IPLT_NBACKENDS; i++) {
        const ipf_lookup_backend* b = backend_at(i);
        if (b != nullptr && b->ipfl_type == type) return i;
    }
    return -1;
}

bool unit_ok(int unit) { return unit >= IPL_LOGALL && unit <= IPL_LOOKUP_MAXUNIT; }

// Changes need a descriptor open for writing and the firewall
// authorization of the calling thread.
int may_change(ipf_main_soft* softc, int mode, void* ctx) {
    if ((mode & IPF_FWRITE) == 0) return fail(softc, IPFL_ERR_NOWRITE, EPERM);
    // `ctx` is taken to be the calling lwp; a request without one is refused rather than treated
    // as coming from the kernel.
    if (ctx == nullptr || ipf_priv_check(static_cast<struct lwp*>(ctx)) != 0)
        return fail(softc, IPFL_ERR_NOAUTH, EPERM);
    return 0;
}

// The order must match the rows of `errs` in `op_command`, which is indexed by the enumerator.
// `stats` is 2 and so picks the row with 50032 for a bad unit and 50033 for a bad type.
enum class op_kind { table_add, table_del, stats, node_add, node_del };

int op_command(ipf_main_soft* softc, void* data, op_kind kind, int uid) {
    static constexpr int errs[][2] = {
        {IPFL_ERR_ADDTABLE_UNIT, IPFL_ERR_ADDTABLE_TYPE}, {IPFL_ERR_DELTABLE_UNIT, IPFL_ERR_DELTABLE_TYPE},
        {IPFL_ERR_STAT_UNIT, IPFL_ERR_STAT_TYPE},         {IPFL_ERR_ADDNODE_UNIT, IPFL_ERR_ADDNODE_TYPE},
        {IPFL_ERR_DELNODE_UNIT, IPFL_ERR_DELNODE_TYPE},
    };
    const int* e = errs[static_cast<int>(kind)];
    auto* op = static_cast<ipf_lookup_op*>(data);
    // The request is edited in place, so that backends can treat the name as a C string even when
    // all 16 bytes were filled.
    op->iplo_name[sizeof op->iplo_name - 1] = '\0';
    if (!unit_ok(op->iplo_unit)) return fail(softc, e[0], EINVAL);
    const int slot = slot_of(op->iplo_type);
    if (slot < 0) return fail(softc, e[1], EINVAL);
    const ipf_lookup_backend* b = backend_at(slot);
    void* arg = lookup_soft(softc)->ipf_back[slot];
    // Held until the hook has returned, statistics included. A hook must therefore not call back
    // into functions here that take `lookup_lock`, such as `ipf_lookup_deref`.
    rw_guard g(&softc->lookup_lock, RW_WRITER);
    // These five hooks are called without a null test, so a linked backend has to supply them;
    // only expire and sync are treated as optional.
    switch (kind) {
        case op_kind::table_add:
            return b->ipfl_table_add(softc, arg, op);
        case op_kind::table_del:
            return b->ipfl_table_del(softc, arg, op);
        case op_kind::stats:
            return b->ipfl_stats_get(softc, arg, op);
        case op_kind::node_add:
            return b->ipfl_node_add(softc, arg, op, uid);
        case op_kind::node_del:
            return b->ipfl_node_del(softc, arg, op, uid);
    }
    return EINVAL;
}

int flush_command(ipf_main_soft* softc, void* data) {
    auto* fl = static_cast<ipf_lookup_flush*>(data);
    fl->iplf_name[sizeof fl->iplf_name - 1] = '\0';
    if (!unit_ok(fl->iplf_unit)) return fail(softc, IPFL_ERR_FLUSH_UNIT, EINVAL);
    // Stored first; it stays even when a backend flushes.
    softc->last_error = IPFL_ERR_FLUSH_TYPE;
    size_t n = 0;
    bool any = false;
    rw_guard g(&softc->lookup_lock, RW_WRITER);
    for (int i = 0; i < IPLT_NBACKENDS; i++) {
        const ipf_lookup_backend* b = backend_at(i);
        // `IPLT_ALL` matches each linked backend, any other value just the backend of that type.
        if (b == nullptr || (fl->iplf_type != IPLT_ALL && fl->iplf_type != b->ipfl_type)) continue;
        any = true;
        n += b->ipfl_flush(softc, lookup_soft(softc)->ipf_back[i], fl);
    }
    // Reached when no linked backend has the type; the detailed error was already stored above. A
    // flush that matched but removed nothing still succeeds, with a count of 0.
    if (!any) return EINVAL;
    fl->iplf_count = static_cast<uint32_t>(n);
    return 0;
}

int iter_command(ipf_main_soft* softc, void* data, int uid, void* ctx) {
    ipf_lookup_iter it;
    int error = ipf_inobj(softc, data, nullptr, &it, IPFOBJ_LOOKUPITER);
    if (error != 0) return error;
    if (it.ili_key != IPFGENITER_LOOKUP) return fail(softc, IPFL_ERR_ITER_CLASS, EINVAL);
    it.ili_name[sizeof it.ili_name - 1] = '\0';
    // The word covers class, type, list-or-node and unit, so walks differing in one of these use
    // different tokens. The table name is not part of it.
    ipf_token* token = ipf_token_find(softc, static_cast<int>(ipf_lookup_iter_tokentype(&it)), uid, ctx);
    if (token == nullptr) return fail(softc, IPFL_ERR_ITER_TOKEN, ESRCH);
    const int slot = slot_of(it.ili_type);
    if (slot < 0) {
        error = fail(softc, IPFL_ERR_ITER_TYPE, EINVAL);
    } else {
        // Runs without `lookup_lock`, unlike the hooks in `op_command`, so locking during the walk
        // is left to the backend.
        error = backend_at(slot)->ipfl_iter_next(softc, lookup_soft(softc)->ipf_back[slot], token, &it);
    }
    // Also reached after a bad type, because the token found above has to be given back on both
    // paths.
    rw_guard g(&softc->tokens_lock, RW_WRITER);
    (void)ipf_token_deref(softc, token);
    return error;
}

}  // namespace

uint32_t ipf_lookup_iter_tokentype(const ipf_lookup_iter* it) {
    uint32_t t;
    // With class 8, type 2, node walk 1 and unit 3 the bytes are 08 02 01 03, which a
    // little-endian machine reads as 0x03010208. `ipf_lookup_iterderef` splits the word by the
    // same native byte order.
    libkern::memcpy(&t, &it->ili_key, sizeof t);
    return t;
}

void* ipf_lookup_backend_soft(ipf_main_soft* softc, int type) {
    const int slot = slot_of(type);
    if (slot < 0 || softc->lookup_soft == nullptr) return nullptr;
    return lookup_soft(softc)->ipf_back[slot];
}

// ---------------------------------------------------------------------
// Life cycle.

void* ipf_lookup_soft_create(ipf_main_soft* softc) {
    // The zeroed memory matters: if a later backend fails, destroy passes over the slots that are
    // still null.
    auto* ls = static_cast<ipf_lookup_softc*>(ipf_rx_zalloc(sizeof(ipf_lookup_softc)));
    if (ls == nullptr) return nullptr;
    for (int i = 0; i < IPLT_NBACKENDS; i++) {
        const ipf_lookup_backend* b = backend_at(i);
        if (b == nullptr) continue;
        ls->ipf_back[i] = b->ipfl_create(softc);
        // A linked backend must return a non-null context, even if it has no state to keep, or the
        // whole creation fails.
        if (ls->ipf_back[i] == nullptr) {
            ipf_lookup_soft_destroy(softc, ls);
            return nullptr;
        }
    }
    return ls;
}

int ipf_lookup_soft_init(ipf_main_soft* softc, void* arg) {
    auto* ls = static_cast<ipf_lookup_softc*>(arg);
    for (int i = 0; i < IPLT_NBACKENDS; i++) {
        const ipf_lookup_backend* b = backend_at(i);
        if (b == nullptr || ls->ipf_back[i] == nullptr) continue;
        // Stops at the first error and undoes nothing here; backends initialised earlier stay that
        // way.
        if (int error = b->ipfl_init(softc, ls->ipf_back[i]); error != 0) return error;
    }
    return 0;
}

int ipf_lookup_soft_fini(ipf_main_soft* softc, void* arg) {
    auto* ls = static_cast<ipf_lookup_softc*>(arg);
    for (int i = 0; i < IPLT_NBACKENDS; i++) {
        const ipf_lookup_backend* b = backend_at(i);
        // The contexts survive this step, as `ipf_lookup_soft_destroy` still needs them.
        if (b != nullptr && ls->ipf_back[i] != nullptr) b->ipfl_fini(softc, ls->ipf_back[i]);
    }
    return 0;
}

void ipf_lookup_soft_destroy(ipf_main_soft* softc, void* arg) {
    auto* ls = static_cast<ipf_lookup_softc*>(arg);
    if (ls == nullptr) return;
    for (int i = 0; i < IPLT_NBACKENDS; i++) {
        const ipf_lookup_backend* b = backend_at(i);
        if (b != nullptr && ls->ipf_back[i] != nullptr) b->ipfl_destroy(softc, ls->ipf_back[i]);
        ls->ipf_back[i] = nullptr;
    }
    ipf_rx_free(ls, sizeof *ls);
}

// ---------------------------------------------------------------------
// For the rest of the filter.

void ipf_lookup_expire(ipf_main_soft* softc) {
    if (softc->lookup_soft == nullptr) return;
    // Taken for writing because expiry can remove entries, whereas the interface sync below takes
    // it for reading.
    rw_guard g(&softc->lookup_lock, RW_WRITER);
    for (int i = 0; i < IPLT_NBACKENDS; i++) {
        const ipf_lookup_backend* b = backend_at(i);
        void* arg = lookup_soft(softc)->ipf_back[i];
        if (b != nullptr && arg != nullptr && b->ipfl_expire != nullptr) b->ipfl_expire(softc, arg);
    }
}

// The interface argument is ignored: backends are asked to resync whichever interface changed.
void ipf_lookup_sync(ipf_main_soft* softc, void*) {
    if (softc->lookup_soft == nullptr) return;
    rw_guard g(&softc->lookup_lock, RW_READER);
    for (int i = 0; i < IPLT_NBACKENDS; i++) {
        const ipf_lookup_backend* b = backend_at(i);
        void* arg = lookup_soft(softc)->ipf_back[i];
        if (b != nullptr && arg != nullptr && b->ipfl_sync != nullptr) b->ipfl_sync(softc, arg);
    }
}

void* ipf_lookup_res_name(ipf_main_soft* softc, int unit, uint32_t type, const char* name, ipf_lookupfunc_t* funcptr) {
    const int slot = slot_of(static_cast<int>(type));
    if (slot < 0 || softc->lookup_soft == nullptr) {
        if (funcptr != nullptr) *funcptr = nullptr;
        return nullptr;
    }
    const ipf_lookup_backend* b = backend_at(slot);
    // Find and reference happen under one hold of the lock, so the object cannot be removed
    // between them. The caller returns the reference with `ipf_lookup_deref` and the same type.
    rw_guard g(&softc->lookup_lock, RW_READER);
    void* ptr = b->ipfl_select_add_ref(lookup_soft(softc)->ipf_back[slot], unit, name);
    // If the name is not found `*funcptr` keeps its former value, so callers should judge by the
    // returned pointer.
    if (ptr != nullptr && funcptr != nullptr) *funcptr = b->ipfl_addr_find;
    return ptr;
}

void* ipf_lookup_res_num(ipf_main_soft* softc, int unit, uint32_t type, uint32_t number, ipf_lookupfunc_t* funcptr) {
    char name[16];
    // Numbered objects are found by their decimal name, 7 becoming "7". The largest value,
    // 4294967295, needs 11 bytes with its NUL and fits.
    snprintf(name, sizeof name, "%u", static_cast<unsigned>(number));
    return ipf_lookup_res_name(softc, unit, type, name, funcptr);
}

void* ipf_lookup_find_htable(ipf_main_soft* softc, int unit, const char* name) {
    void* arg = ipf_lookup_backend_soft(softc, IPLT_HASH);
    // The weak function may have a null address even when the context exists, so it is tested
    // before the call.
    if (arg == nullptr || ipf_htable_find == nullptr) return nullptr;
    // The lock is released on return and no reference is held, so the pointer stays good only
    // while something else keeps the table.
    rw_guard g(&softc->lookup_lock, RW_READER);
    return ipf_htable_find(arg, unit, name);
}

void ipf_lookup_deref(ipf_main_soft* softc, int type, void* ptr) {
    if (ptr == nullptr) return;
    const int slot = slot_of(type);
    if (slot < 0 || softc->lookup_soft == nullptr) return;
    // Writing is needed since dropping the last reference may free the table. Callers must not
    // already hold this lock.
    rw_guard g(&softc->lookup_lock, RW_WRITER);
    (void)backend_at(slot)->ipfl_table_deref(softc, lookup_soft(softc)->ipf_back[slot], ptr);
}

void ipf_lookup_iterderef(ipf_main_soft* softc, uint32_t type, void* data) {
    uint8_t b[4];
    // Undoes `ipf_lookup_iter_tokentype`: bytes 08 02 01 03 give class 8, type 2, node walk 1 and
    // unit 3. The last byte is cast to signed so that 0xff becomes unit -1.
    libkern::memcpy(b, &type, sizeof b);
    if (b[0] != IPFGENITER_LOOKUP || softc->lookup_soft == nullptr) return;
    const int slot = slot_of(b[1]);
    if (slot < 0) return;
    rw_guard g(&softc->lookup_lock, RW_WRITER);
    (void)backend_at(slot)->ipfl_iter_deref(softc, lookup_soft(softc)->ipf_back[slot], b[2],
                                            static_cast<int8_t>(b[3]), data);
}

int ipf_lookup_ioctl(ipf_main_soft* softc, void* data, uint32_t cmd, int mode, int uid, void* ctx) {
    switch (cmd) {
        case IPFC_LOOKUP_ADDTABLE: {
            if (int error = may_change(softc, mode, ctx); error != 0) return error;
            return op_command(softc, data, op_kind::table_add, uid);
        }
        case IPFC_LOOKUP_DELTABLE:
            if (int error = may_change(softc, mode, ctx); error != 0) return error;
            return op_command(softc, data, op_kind::table_del, uid);
        // The two numbers carry the same request and differ just in the direction bits at the top,
        // as do the add and delete node pairs. Reading statistics needs no write permission.
        case IPFC_LOOKUP_STAT:
        case IPFC_LOOKUP_STAT_IN:
            return op_command(softc, data, op_kind::stats, uid);
        case IPFC_LOOKUP_FLUSH:
            if (int error = may_change(softc, mode, ctx); error != 0) return error;
            return flush_command(softc, data);
        case IPFC_LOOKUP_ADDNODE:
        case IPFC_LOOKUP_ADDNODE_IN:
            if (int error = may_change(softc, mode, ctx); error != 0) return error;
            return op_command(softc, data, op_kind::node_add, uid);
        case IPFC_LOOKUP_DELNODE:
        case IPFC_LOOKUP_DELNODE_IN:
            if (int error = may_change(softc, mode, ctx); error != 0) return error;
            return op_command(softc, data, op_kind::node_del, uid);
        case IPFC_LOOKUP_ITER:
            return iter_command(softc, data, uid, ctx);
        // The argument here is a bare token type, not a request structure. The caller's `uid` and
        // `ctx` are passed along to pick out the token.
        case IPFC_TOKEN_DEL: {
            int type;
            libkern::memcpy(&type, data, sizeof type);
            return ipf_token_del(softc, type, uid, ctx);
        }
        default:
            return fail(softc, IPFL_ERR_BADCMD, EINVAL);
    }
}
