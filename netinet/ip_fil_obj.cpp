// Object transport: typed, versioned records between the filter's control
// commands and user space, and the per-caller iteration tokens.
#include "netinet/ip_fil_obj.h"

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_ext.h"
#include "netinet/ip_fil_rule.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

const ipf_objsz ipf_objbytes[IPFOBJ_COUNT] = {
    {1, 408, 5010000},   // rule
    {1, 820, 5010000},   // status record
    {0, 204, 5010000},   // packet description
    {0, 48, 4010100},    // authorization statistics
    {0, 72, 5010000},    // fragment statistics
    {1, 496, 5010000},   // NAT rule
    {0, 1836, 5010000},  // NAT statistics
    {0, 1040, 5010000},  // state save record
    {1, 1360, 5010000},  // NAT save record
    {0, 64, 5010000},    // NAT lookup
    {1, 624, 5010000},   // state entry
    {0, 2348, 5010000},  // state statistics
    {0, 228, 5010000},   // authorization entry
    {0, 104, 4010100},   // tuneable record
    {0, 440, 5010000},   // NAT session
    {0, 36, 4011400},    // rule iterator
    {0, 12, 4011400},    // generic iterator
    {0, 8, 4011400},     // lookup table reference
    {0, 28, 4011400},    // lookup iterator
    {0, 576, 0},         // state timeout-queue table
    {1, 0, 0},           // match array
    {0, 52, 0},          // proxy control
    {0, 176, 5010000},   // rule match record
};

namespace {

int fail(ipf_main_soft* softc, int last, int error = EINVAL) {
    softc->last_error = last;
    return error;
}

bool bad_type(int type) { return type < 0 || type >= IPFOBJ_COUNT; }

}  // namespace

int ipf_inobj(ipf_main_soft* softc, void* data, ipf_obj* objp, void* ptr, int type) {
    if (bad_type(type)) return fail(softc, 49);
    ipf_obj obj;
    if (objp == nullptr) objp = &obj;
    libkern::memcpy(objp, data, sizeof *objp);
    if (objp->ipfo_type != type) return fail(softc, 50);
    const ipf_objsz& t = ipf_objbytes[type];
    if (objp->ipfo_rev < t.minver) return ipf_in_compat(softc, objp, ptr, 0);
    if (t.variable) {
        if (objp->ipfo_size < t.size) return fail(softc, 51);
    } else if (objp->ipfo_size != t.size) {
        return fail(softc, 52);
    }
    if (copyin(ipf_uaddr(objp->ipfo_ptr), ptr, t.size) != 0) return fail(softc, 55, EFAULT);
    return 0;
}

int ipf_inobjsz(ipf_main_soft* softc, void* data, void* ptr, int type, int size) {
    if (bad_type(type)) return fail(softc, 56);
    ipf_obj obj;
    libkern::memcpy(&obj, data, sizeof obj);
    if (obj.ipfo_type != type) return fail(softc, 58);
    const ipf_objsz& t = ipf_objbytes[type];
    if (obj.ipfo_rev < t.minver) return ipf_in_compat(softc, &obj, ptr, size);
    if (!t.variable || size < 0 || static_cast<uint32_t>(size) < t.size) return fail(softc, 57);
    if (copyin(ipf_uaddr(obj.ipfo_ptr), ptr, static_cast<size_t>(size)) != 0) return fail(softc, 61, EFAULT);
    return 0;
}

int ipf_outobj(ipf_main_soft* softc, void* data, void* ptr, int type) {
    if (bad_type(type)) return fail(softc, 67);
    ipf_obj obj;
    libkern::memcpy(&obj, data, sizeof obj);
    if (obj.ipfo_type != type) return fail(softc, 68);
    const ipf_objsz& t = ipf_objbytes[type];
    if (obj.ipfo_rev < t.minver) return ipf_out_compat(softc, &obj, ptr);
    if (t.variable) {
        if (obj.ipfo_size < t.size) return fail(softc, 69);
    } else if (obj.ipfo_size != t.size) {
        return fail(softc, 70);
    }
    if (copyout(ptr, ipf_uaddr(obj.ipfo_ptr), t.size) != 0) return fail(softc, 73, EFAULT);
    return 0;
}

int ipf_outobjsz(ipf_main_soft* softc, void* data, void* ptr, int type, int size) {
    if (bad_type(type)) return fail(softc, 62);
    ipf_obj obj;
    libkern::memcpy(&obj, data, sizeof obj);
    if (obj.ipfo_type != type) return fail(softc, 63);
    const ipf_objsz& t = ipf_objbytes[type];
    if (obj.ipfo_rev < t.minver) return ipf_out_compat(softc, &obj, ptr);
    if (t.variable && size >= 0 && static_cast<uint32_t>(size) >= t.size) {
        if (copyout(ptr, ipf_uaddr(obj.ipfo_ptr), static_cast<size_t>(size)) != 0)
            return fail(softc, 66, EFAULT);
        return 0;
    }
    return fail(softc, 146);
}

int ipf_outobjk(ipf_main_soft* softc, ipf_obj* objp, void* ptr) {
    const int type = objp->ipfo_type;
    if (bad_type(type)) return fail(softc, 147);
    const ipf_objsz& t = ipf_objbytes[type];
    if (objp->ipfo_rev < t.minver) return ipf_out_compat(softc, objp, ptr);
    if (t.variable) {
        if (objp->ipfo_size < t.size) return fail(softc, 148);
    } else if (objp->ipfo_size != t.size) {
        return fail(softc, 149);
    }
    if (copyout(ptr, ipf_uaddr(objp->ipfo_ptr), objp->ipfo_size) != 0) return fail(softc, 150, EFAULT);
    return 0;
}

int copyinptr(ipf_main_soft* softc, const void* src, void* dst, size_t size) {
    uint32_t ua;
    libkern::memcpy(&ua, src, sizeof ua);
    if (copyin(ipf_uaddr(ua), dst, size) != 0) return fail(softc, 3, EFAULT);
    return 0;
}

int copyoutptr(ipf_main_soft* softc, const void* src, void* dst, size_t size) {
    uint32_t ua;
    libkern::memcpy(&ua, dst, sizeof ua);
    if (copyout(src, ipf_uaddr(ua), size) != 0) return fail(softc, 4, EFAULT);
    return 0;
}

int ipf_lock(void* data, int* lockp) {
    int v;
    libkern::memcpy(&v, data, sizeof v);
    const int old = *lockp;
    *lockp = v;
    libkern::memcpy(data, &old, sizeof old);
    return 0;
}

// ---------------------------------------------------------------------
// Tokens: one per (caller, type, user id), oldest first on the instance's
// list, each holding a reference on the object its iteration stands on.

namespace {

using token_list = itailq<&ipf_token::ipt_next, &ipf_token::ipt_pnext>;
token_list tokens(ipf_main_soft* softc) { return token_list(softc->tokens_head, softc->tokens_tail); }

// Releases the object a token stands on, by the token's type.
void token_release(ipf_main_soft* softc, ipf_token* token) {
    void* data = token->ipt_data;
    token->ipt_data = nullptr;
    if (data == nullptr) return;
    switch (token->ipt_type) {
        case IPFTOKEN_RULE: {
            ipf_rule* fr = static_cast<ipf_rule*>(data);
            ipf_derefrule(softc, &fr);
            break;
        }
        case IPFTOKEN_NATSESSION:
            if (ipf_nat_deref != nullptr) {
                auto* nat = static_cast<ipf_nat_session*>(data);
                ipf_nat_deref(softc, &nat);
            }
            break;
        case IPFTOKEN_NATRULE:
            if (ipf_nat_rule_deref != nullptr) {
                auto* ipn = static_cast<ipf_nat_rule*>(data);
                rw_guard g(&softc->nat_table_lock, RW_WRITER);
                ipf_nat_rule_deref(softc, &ipn);
            }
            break;
        case IPFTOKEN_FRAG:
            if (ipf_frag_pkt_deref != nullptr) ipf_frag_pkt_deref(softc, data);
            break;
        case IPFTOKEN_STATE:
            if (ipf_state_deref != nullptr) {
                auto* is = static_cast<ipf_state_entry*>(data);
                ipf_state_deref(softc, &is);
            }
            break;
        case IPFTOKEN_NATFRAG:
            if (ipf_frag_nat_deref != nullptr) ipf_frag_nat_deref(softc, data);
            break;
        case IPFTOKEN_HOSTMAP:
            if (ipf_nat_hostmapdel != nullptr) {
                auto* hm = static_cast<ipf_hostmap_entry*>(data);
                rw_guard g(&softc->nat_table_lock, RW_WRITER);
                ipf_nat_hostmapdel(softc, &hm);
            }
            break;
        case IPFTOKEN_AUTHRULE:
            break;
        default:
            if (ipf_lookup_iterderef != nullptr)
                ipf_lookup_iterderef(softc, static_cast<uint32_t>(token->ipt_type), data);
            break;
    }
}

}  // namespace

ipf_token* ipf_token_find(ipf_main_soft* softc, int type, int uid, void* ctx) {
    rw_guard g(&softc->tokens_lock, RW_WRITER);
    token_list q = tokens(softc);
    ipf_token* it = nullptr;
    for (ipf_token* t : q) {
        if (t->ipt_ctx == ctx && t->ipt_type == type && t->ipt_uid == uid && t->ipt_complete < 2) {
            it = t;
            break;
        }
    }
    if (it != nullptr) {
        if (it->ipt_complete > 0) return nullptr;
        q.remove(it);
        q.insert_tail(it);
    } else {
        it = static_cast<ipf_token*>(kmem_zalloc(sizeof *it, KM_NONBLOCK));
        if (it == nullptr) return nullptr;
        it->ipt_ctx = ctx;
        it->ipt_uid = uid;
        it->ipt_type = type;
        it->ipt_ref = 1;
        q.insert_tail(it);
    }
    it->ipt_ref++;
    it->ipt_die = softc->ticks + 20;
    return it;
}

int ipf_token_deref(ipf_main_soft* softc, ipf_token* token) {
    if (--token->ipt_ref > 0) return token->ipt_ref;
    token_release(softc, token);
    tokens(softc).remove(token);
    kmem_free(token, sizeof *token);
    return 0;
}

void ipf_token_mark_complete(ipf_token* token) {
    if (token->ipt_complete == 0) token->ipt_complete = 1;
}

int ipf_token_del(ipf_main_soft* softc, int type, int uid, void* ctx) {
    rw_guard g(&softc->tokens_lock, RW_WRITER);
    for (ipf_token* t : tokens(softc)) {
        if (t->ipt_ctx == ctx && t->ipt_type == type && t->ipt_uid == uid && t->ipt_complete < 2) {
            t->ipt_complete = 2;
            ipf_token_deref(softc, t);
            return 0;
        }
    }
    return fail(softc, 82, ESRCH);
}

void ipf_token_expire(ipf_main_soft* softc) {
    rw_guard g(&softc->tokens_lock, RW_WRITER);
    token_list q = tokens(softc);
    while (ipf_token* t = q.first()) {
        if (static_cast<int32_t>(t->ipt_die - softc->ticks) > 0) break;
        while (ipf_token_deref(softc, t) > 0) {
        }
    }
}

void ipf_token_flush(ipf_main_soft* softc) {
    rw_guard g(&softc->tokens_lock, RW_WRITER);
    token_list q = tokens(softc);
    while (ipf_token* t = q.first()) {
        while (ipf_token_deref(softc, t) > 0) {
        }
    }
}
