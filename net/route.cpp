// The routing table (net/route.h): per-family trees, route entries, the
// request engine, cloning lookups, redirects and interface-address routes.

#include "net/route.h"

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/pool.h"
#include "sys/systm.h"

extern "C" {
// Keeps one radix tree of route entries per address family and runs every change to them through
// rtrequest1. Lookups go through rtalloc1, which may ask rtrequest1 to clone an entry for one
// destination; redirects and interface-address changes end in the same engine. An entry stays
// allocated while it is up in a tree or referenced: deletion clears RTF_UP, and the last rtfree
// after that releases it. Callers of rtalloc1 own one reference and give it back. rt_init must run
// before anything else here.
struct radix_head* rt_tables[RT_TABLES_SLOTS];
struct rt_statistics rtstat;
int rttrash;
struct pool rtentry_pool;
struct pool rttimer_pool;
}

namespace {

kauth_listener_t route_listener;

// Room for any socket address (the length byte is 8 bits).
union sockaddr_buf {
    struct sockaddr sa;
    uint8_t bytes[256];
};

struct walk_arg {
    int (*f)(struct rtentry*, void*);
    void* v;
};

// The tree hands out nodes, and the cast turns one into its entry. That works only while rt_nodes
// is the first member of rtentry, a rule the lookups below rely on too.
int rt_walktree_visitor(struct radix_treenode* rn, void* v) {
    auto* w = static_cast<struct walk_arg*>(v);
    return w->f(reinterpret_cast<struct rtentry*>(rn), w->v);
}

// Reading a route is allowed to everyone; any other action or message type is left to the other
// listeners.
int route_listener_cb(kauth_cred_t, kauth_action_t action, void*, void*, void* arg1, void*, void*) {
    // The message's type is its fourth byte.
    if (action == KAUTH_NETWORK_ROUTE && arg1 != nullptr && static_cast<const uint8_t*>(arg1)[3] == RTM_GET)
        return KAUTH_RESULT_ALLOW;
    return KAUTH_RESULT_DEFER;
}

// Longer keys than the family keeps would be compared against end markers
// of max_keylen bytes.
bool key_fits(const struct sockaddr* sa) {
    // Two limits apply: the longest key of all trees, then the family's own. With dom_maxrtkey 16,
    // a 28-byte address is refused even if max_keylen is 28. A family with no domain or a zero
    // limit gets the first check only.
    if (sa->sa_len > max_keylen) return false;
    const struct domain* dom = pffinddomain(sa->sa_family);
    return dom == nullptr || dom->dom_maxrtkey == 0 || sa->sa_len <= dom->dom_maxrtkey;
}

// Keeps the pointer and its bit in rti_addrs in step: slot 2 with an address sets 0x4, and a null
// address clears it again.
void info_set(struct rt_addrinfo* info, int slot, const struct sockaddr* sa) {
    info->rti_info[slot] = sa;
    if (sa != nullptr)
        info->rti_addrs |= 1 << slot;
    else
        info->rti_addrs &= ~(1 << slot);
}


// The entry's copies and the entry itself, for an entry never in a tree.
void rt_destroy(struct rtentry* rt) {
    // The gateway route is a counted reference, so it is released by rtfree and not freed
    // outright. References to rt_ifa and rt_parent are not dropped here; the caller does that
    // first.
    if (rt->rt_gwroute != nullptr) rtfree(rt->rt_gwroute);
    if (rt->_rt_key != nullptr) sockaddr_free(rt->_rt_key);
    if (rt->rt_gateway != nullptr) sockaddr_free(rt->rt_gateway);
    if (rt->rt_tag != nullptr) sockaddr_free(rt->rt_tag);
    pool_put(&rtentry_pool, rt);
}

}  // namespace

// ---- Tables.

struct radix_head* rt_gettable(sa_family_t af) {
    if (af >= RT_TABLES_SLOTS) return nullptr;
    return rt_tables[af];
}

int rt_inithead(void** head, int off) {
    // A slot that already has a tree is left as it is and counts as success.
    if (*head != nullptr) return 1;
    auto* rnh = static_cast<struct radix_head*>(kern_malloc(sizeof(struct radix_head), 0));
    if (rnh == nullptr) return 0;
    *head = rnh;
    return rn_inithead0(rnh, off);
}

void rtbl_init(void) {
    for (struct domain* dom = domains; dom != nullptr; dom = dom->dom_next) {
        // A family skipped here keeps a null slot, and rtrequest1 answers ESRCH for it.
        if (dom->dom_rtattach == nullptr || dom->dom_family < 0 || dom->dom_family >= RT_TABLES_SLOTS) continue;
        (void)dom->dom_rtattach(reinterpret_cast<void**>(&rt_tables[dom->dom_family]), dom->dom_rtoffset);
    }
}

struct rtentry* rt_matchaddr(struct radix_head* rnh, const struct sockaddr* dst) {
    struct radix_treenode* rn = rnh->rnh_matchaddr(dst, rnh);
    // The end markers embedded in the head can come back from a match. They are not part of any
    // rtentry, so they must be turned into "no route" before the cast. No reference is taken for
    // the caller.
    if (rn == nullptr || (rn->rn_flags & RNF_ROOT) != 0) return nullptr;
    return reinterpret_cast<struct rtentry*>(rn);
}

struct rtentry* rt_lookup(struct radix_head* rnh, const struct sockaddr* dst, const struct sockaddr* netmask) {
    struct radix_treenode* rn = rnh->rnh_lookup(dst, netmask, rnh);
    if (rn == nullptr || (rn->rn_flags & RNF_ROOT) != 0) return nullptr;
    return reinterpret_cast<struct rtentry*>(rn);
}

int rt_addaddr(struct radix_head* rnh, struct rtentry* rt, const struct sockaddr* netmask) {
    // The tree is built from nodes inside the entry itself, so the entry must not be freed until
    // rt_deladdr has taken it out.
    struct radix_treenode* rn = rnh->rnh_addaddr(rt_getkey(rt), netmask, rnh, rt->rt_nodes);
    return rn == nullptr ? EEXIST : 0;
}

struct rtentry* rt_deladdr(struct radix_head* rnh, const struct sockaddr* dst, const struct sockaddr* netmask) {
    struct radix_treenode* rn = rnh->rnh_deladdr(dst, netmask, rnh);
    if (rn == nullptr) return nullptr;
    if ((rn->rn_flags & (RNF_ACTIVE | RNF_ROOT)) != 0) panic("%s", "rt_deladdr");
    return reinterpret_cast<struct rtentry*>(rn);
}

int rt_walktree(sa_family_t family, int (*f)(struct rtentry*, void*), void* v) {
    struct radix_head* rnh = rt_gettable(family);
    if (rnh == nullptr) return 0;
    struct walk_arg w = {f, v};
    return rn_walktree(rnh, rt_walktree_visitor, &w);
}

void rt_assert_inactive(const struct rtentry* rt) {
    if ((rt->rt_nodes[0].rn_flags & (RNF_ACTIVE | RNF_ROOT)) != 0) panic("rtfree 2");
}

void rt_init(void) {
    pool_init(&rtentry_pool, sizeof(struct rtentry), 0, 0, 0, "rtentpl", nullptr, SPL_SOFTNET);
    pool_init(&rttimer_pool, sizeof(struct rttimer), 0, 0, 0, "rttmrpl", nullptr, SPL_SOFTNET);
    // rn_init precedes rtbl_init because the attach hooks create trees, which need the largest key
    // length to be known.
    rn_init();
    rtbl_init();
    route_listener = kauth_listen_scope(KAUTH_SCOPE_NETWORK, route_listener_cb, nullptr);
}

// ---- Entries.

void rtfree(struct rtentry* rt) {
    rt->rt_refcnt--;
    // Two things keep an entry: references, and being up. An entry in the table may sit at 0
    // references, and a deleted one lives on until its last holder calls this.
    if (rt->rt_refcnt != 0 || (rt->rt_flags & RTF_UP) != 0) return;
    rt_assert_inactive(rt);
    // Balances the increment made by RTM_DELETE: rttrash counts entries that are out of the table
    // but not yet freed. The gateway route and parent were already let go there.
    rttrash--;
    rt_timer_remove_all(rt, 0);
    struct ifaddr* ifa = rt->rt_ifa;
    rt->rt_ifa = nullptr;
    if (ifa != nullptr) ifafree(ifa);
    rt->rt_ifp = nullptr;
    if (rt->_rt_key != nullptr) sockaddr_free(rt->_rt_key);
    if (rt->rt_gateway != nullptr) sockaddr_free(rt->rt_gateway);
    if (rt->rt_tag != nullptr) sockaddr_free(rt->rt_tag);
    pool_put(&rtentry_pool, rt);
}

// Drops one reference, the pair of ifaref; the last frees the record.
void ifafree(struct ifaddr* ifa) {
    if (--ifa->ifa_refcnt <= 0) kern_free(ifa);
}

void rt_maskedcopy(const struct sockaddr* src, struct sockaddr* dst, const struct sockaddr* netmask) {
    const auto* cp1 = reinterpret_cast<const uint8_t*>(src);
    const auto* cp3 = reinterpret_cast<const uint8_t*>(netmask);
    auto* cp2 = reinterpret_cast<uint8_t*>(dst);
    const int srclen = src->sa_len;
    int lim = netmask->sa_len < srclen ? netmask->sa_len : srclen;
    cp2[0] = cp1[0];
    cp2[1] = cp1[1];
    int i = 2;
    for (; i < lim; i++) cp2[i] = cp1[i] & cp3[i];
    for (; i < srclen; i++) cp2[i] = 0;
}

int rt_setgate(struct rtentry* rt, const struct sockaddr* gate) {
    // The old gateway's route goes first, even if the copy below then fails; in that case the
    // entry keeps its old gateway address but has no cached route to it.
    if (rt->rt_gwroute != nullptr) {
        rtfree(rt->rt_gwroute);
        rt->rt_gwroute = nullptr;
    }
    struct sockaddr* copy = sockaddr_dup(gate, M_NONBLOCK);
    if (copy == nullptr) return ENOMEM;
    if (rt->rt_gateway != nullptr) sockaddr_free(rt->rt_gateway);
    rt->rt_gateway = copy;
    if ((rt->rt_flags & RTF_GATEWAY) != 0) {
        // The reference returned by rtalloc1 is kept in rt_gwroute until the gateway changes or
        // the entry is deleted.
        struct rtentry* gw = rtalloc1(gate, 1);
        rt->rt_gwroute = gw;
        // An unlocked, nonzero MTU may not exceed that of the route to the gateway: 9000 over a
        // 1500 route becomes 1500. An entry being added still has zero metrics at this point, so
        // this acts on later gateway changes.
        if (gw != nullptr && (rt->rt_rmx.rmx_locks & RTV_MTU) == 0 && rt->rt_rmx.rmx_mtu != 0 &&
            rt->rt_rmx.rmx_mtu > gw->rt_rmx.rmx_mtu)
            rt->rt_rmx.rmx_mtu = gw->rt_rmx.rmx_mtu;
    }
    return 0;
}

void rt_settag(struct rtentry* rt, const struct sockaddr* tag) {
    // Without this test, passing the entry's own tag would free it and then copy from the freed
    // memory.
    if (rt->rt_tag == tag) return;
    if (rt->rt_tag != nullptr) sockaddr_free(rt->rt_tag);
    rt->rt_tag = sockaddr_dup(tag, M_NONBLOCK);
}

struct sockaddr* rt_gettag(struct rtentry* rt) { return rt->rt_tag; }

bool rt_ifa_connected(const struct rtentry* rt, const struct ifaddr* ifa) {
    const struct sockaddr* key = rt_getkey(rt);
    const struct sockaddr* dst;
    union sockaddr_buf buf;
    if ((rt->rt_flags & RTF_HOST) != 0) {
        dst = ifa->ifa_dstaddr;
    } else {
        if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) return false;
        rt_maskedcopy(ifa->ifa_addr, &buf.sa, ifa->ifa_netmask);
        dst = &buf.sa;
    }
    // Equal lengths are required first, so the comparison below covers the whole of both
    // addresses.
    if (dst == nullptr || dst->sa_family != key->sa_family || dst->sa_len != key->sa_len) return false;
    return memcmp(dst, key, key->sa_len) == 0;
}

void rt_replace_ifa(struct rtentry* rt, struct ifaddr* ifa) {
    struct ifaddr* old = rt->rt_ifa;
    // IFA_ROUTE marks an address whose connected route is installed. The mark leaves the old
    // address only if this entry is that route, and passes to the new one only if the entry is its
    // connected route as well.
    if (old != nullptr && old != ifa && (old->ifa_flags & IFA_ROUTE) != 0 && rt_ifa_connected(rt, old)) {
        old->ifa_flags &= ~IFA_ROUTE;
        if (rt_ifa_connected(rt, ifa)) ifa->ifa_flags |= IFA_ROUTE;
    }
    // The new reference is taken before the old one is dropped. If both are the same record with
    // one reference, the count goes 1, 2, 1; the other order would free it at 0.
    ifaref(ifa);
    if (old != nullptr) ifafree(old);
    rt->rt_ifa = ifa;
    rt->rt_ifa_seqno = ifa->ifa_seqno != nullptr ? *ifa->ifa_seqno : 0;
}

struct ifaddr* rt_get_ifa(struct rtentry* rt) {
    struct ifaddr* ifa = rt->rt_ifa;
    if (ifa == nullptr || ifa->ifa_getifa == nullptr) return ifa;
    // An address with this hook can choose another per destination, and the choice is stored in
    // the entry. If the hook gives none, the caller gets null and the entry keeps its old address.
    // The result carries no extra reference.
    struct ifaddr* chosen = ifa->ifa_getifa(ifa, rt_getkey(rt));
    if (chosen == nullptr) return nullptr;
    rt_replace_ifa(rt, chosen);
    return chosen;
}

struct ifaddr* ifa_ifwithroute(int flags, const struct sockaddr* dst, const struct sockaddr* gateway) {
    struct ifaddr* ifa = nullptr;
    if ((flags & RTF_GATEWAY) == 0) {
        // A host route to a point-to-point peer names the peer as gateway.
        if ((flags & RTF_HOST) != 0 && gateway->sa_family != AF_LINK) ifa = ifa_ifwithdstaddr(dst);
        if (ifa == nullptr) ifa = ifa_ifwithaddr(gateway);
    } else {
        // The gateway may be the far end of a point-to-point link, so that is tried before the
        // attached networks.
        ifa = ifa_ifwithdstaddr(gateway);
    }
    if (ifa == nullptr) ifa = ifa_ifwithnet(gateway);
    if (ifa == nullptr) {
        // As a last resort, the address of the present route to dst is borrowed. The reference is
        // dropped at once, as only rt_ifa is read, and report 0 avoids cloning and messages.
        struct rtentry* rt = rtalloc1(dst, 0);
        if (rt == nullptr) return nullptr;
        rt->rt_refcnt--;
        if ((ifa = rt->rt_ifa) == nullptr) return nullptr;
    }
    // The search by gateway can end at an address of another family. One of dst's family on the
    // same interface is preferred, and the first find is kept if there is none.
    if (ifa->ifa_addr->sa_family != dst->sa_family) {
        struct ifaddr* oifa = ifa;
        ifa = ifaof_ifpforaddr(dst, ifa->ifa_ifp);
        if (ifa == nullptr) ifa = oifa;
    }
    return ifa;
}

int rt_getifa(struct rt_addrinfo* info) {
    const struct sockaddr* dst = info->rti_info[RTAX_DST];
    const struct sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
    const struct sockaddr* ifaaddr = info->rti_info[RTAX_IFA];
    const struct sockaddr* ifpaddr = info->rti_info[RTAX_IFP];
    const int flags = info->rti_flags;

    // A link-level address names the interface; an interface already set by the caller wins.
    if (info->rti_ifp == nullptr && ifpaddr != nullptr && ifpaddr->sa_family == AF_LINK) {
        struct ifaddr* ifa = ifa_ifwithnet(ifpaddr);
        if (ifa != nullptr) info->rti_ifp = ifa->ifa_ifp;
    }
    if (info->rti_ifa == nullptr) {
        if (ifaaddr != nullptr) info->rti_ifa = ifa_ifwithaddr(ifaaddr);
        if (info->rti_ifa == nullptr) {
            // With no usable explicit address, the search key is the requested interface address,
            // then the gateway, then the destination. A known interface limits the search to its
            // own addresses.
            const struct sockaddr* sa = ifaaddr != nullptr ? ifaaddr : (gateway != nullptr ? gateway : dst);
            if (sa == nullptr) return ENETUNREACH;
            if (info->rti_ifp != nullptr)
                info->rti_ifa = ifaof_ifpforaddr(sa, info->rti_ifp);
            else if (dst != nullptr && gateway != nullptr)
                info->rti_ifa = ifa_ifwithroute(flags, dst, gateway);
            else
                info->rti_ifa = ifa_ifwithroute(flags, sa, sa);
        }
    }
    if (info->rti_ifa == nullptr) return ENETUNREACH;
    struct ifaddr* ifa = info->rti_ifa;
    // The found address may hand over to another one, so the interface is filled in only after
    // this.
    if (ifa->ifa_getifa != nullptr) {
        info->rti_ifa = ifa->ifa_getifa(ifa, dst);
        if (info->rti_ifa == nullptr) return ENETUNREACH;
    }
    if (info->rti_ifp == nullptr) info->rti_ifp = info->rti_ifa->ifa_ifp;
    return 0;
}

int rtrequest1(int req, struct rt_addrinfo* info, struct rtentry** ret_nrt) {
    const struct sockaddr* dst = info->rti_info[RTAX_DST];
    const struct sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
    const struct sockaddr* netmask = info->rti_info[RTAX_NETMASK];
    union sockaddr_buf maskeddst;
    struct rtentry* rt = nullptr;
    struct ifaddr* ifa = nullptr;
    int flags = 0;
    int error = 0;

    if (dst == nullptr) return EINVAL;
    struct radix_head* rnh = rt_gettable(dst->sa_family);
    if (rnh == nullptr) return ESRCH;
    if (!key_fits(dst)) return EINVAL;
    if ((info->rti_flags & RTF_HOST) != 0) netmask = nullptr;

    // A delete or get names its entry by the masked key.
    if ((req == RTM_DELETE || req == RTM_GET) && netmask != nullptr) {
        rt_maskedcopy(dst, &maskeddst.sa, netmask);
        dst = &maskeddst.sa;
    }
    // The checks above return directly; from here on each exit must break out to the splx at the
    // end.
    const int s = splsoftnet();
    switch (req) {
        case RTM_DELETE:
            if ((rt = rt_lookup(rnh, dst, netmask)) == nullptr) {
                error = ESRCH;
                break;
            }
            // Clones go while their parent is still in the tree, since they point to it through
            // rt_parent. Each is deleted by a nested call to this function, which goes no deeper
            // because clones lack RTF_CLONING.
            if ((rt->rt_flags & RTF_CLONING) != 0) (void)rt_walktree(dst->sa_family, rtflushclone1, rt);
            if ((rt = rt_deladdr(rnh, dst, netmask)) == nullptr) {
                error = ESRCH;
                break;
            }
            if (rt->rt_gwroute != nullptr) {
                rtfree(rt->rt_gwroute);
                rt->rt_gwroute = nullptr;
            }
            if (rt->rt_parent != nullptr) {
                rt->rt_parent->rt_refcnt--;
                rt->rt_parent = nullptr;
            }
            // With RTF_UP cleared, the last rtfree can release the entry.
            rt->rt_flags &= ~RTF_UP;
            rt_timer_remove_all(rt, 0);
            if ((ifa = rt->rt_ifa) != nullptr) {
                if ((ifa->ifa_flags & IFA_ROUTE) != 0 && rt_ifa_connected(rt, ifa)) ifa->ifa_flags &= ~IFA_ROUTE;
                if (ifa->ifa_rtrequest != nullptr) ifa->ifa_rtrequest(RTM_DELETE, rt, info);
            }
            rttrash++;
            // A caller that asks for the entry gets it without an added reference and must release
            // it itself when the count is 0, as rtdeletemsg and rtinit do.
            if (ret_nrt != nullptr) {
                *ret_nrt = rt;
            } else if (rt->rt_refcnt <= 0) {
                // rtfree decrements before it tests, so a count of 0 is raised to 1 for it to
                // reach 0 and release the entry.
                rt->rt_refcnt++;
                rtfree(rt);
            }
            break;

        case RTM_GET:
            if ((rt = rt_lookup(rnh, dst, netmask)) == nullptr) {
                error = ESRCH;
                break;
            }
            if (ret_nrt != nullptr) {
                *ret_nrt = rt;
                rt->rt_refcnt++;
            }
            break;

        case RTM_RESOLVE:
        case RTM_ADD: {
            struct rtentry* parent = nullptr;
            if (req == RTM_RESOLVE) {
                // For a resolve, *ret_nrt is both input and output: the cloning route comes in,
                // and the new clone replaces it on success.
                if (ret_nrt == nullptr || (parent = *ret_nrt) == nullptr || (parent->rt_flags & RTF_CLONING) == 0) {
                    error = EINVAL;
                    break;
                }
                ifa = parent->rt_ifa;
                // The clone is a host route for the exact destination: it loses the parent's
                // RTF_CLONING and RTF_STATIC, gains RTF_CLONED and RTF_HOST, and has no mask. It
                // uses the parent's gateway and interface address.
                flags = parent->rt_flags & ~(RTF_CLONING | RTF_STATIC);
                flags |= RTF_CLONED | RTF_HOST;
                gateway = parent->rt_gateway;
                netmask = nullptr;
            } else {
                if (info->rti_ifa == nullptr && (error = rt_getifa(info)) != 0) break;
                ifa = info->rti_ifa;
                flags = info->rti_flags;
            }
            if (gateway == nullptr || ifa == nullptr) {
                error = EINVAL;
                break;
            }
            rt = static_cast<struct rtentry*>(pool_get(&rtentry_pool, PR_NONBLOCK));
            if (rt == nullptr) {
                error = ENOBUFS;
                break;
            }
            // rt_destroy tells what to release by testing pointers for null, so the entry must be
            // zeroed before the first step that can fail.
            memset(rt, 0, sizeof(*rt));
            rt->rt_flags = RTF_UP | flags;
            rt->_rt_key = sockaddr_dup(dst, M_NONBLOCK);
            if (rt->_rt_key == nullptr || rt_setgate(rt, gateway) != 0) {
                rt_destroy(rt);
                error = ENOBUFS;
                break;
            }
            {
                struct sockaddr* key = sockaddr_dup(dst, M_NONBLOCK);
                if (key == nullptr) {
                    rt_destroy(rt);
                    error = ENOBUFS;
                    break;
                }
                if (netmask != nullptr) rt_maskedcopy(dst, key, netmask);
                sockaddr_free(rt->_rt_key);
                rt->_rt_key = key;
            }
            ifaref(ifa);
            rt->rt_ifa = ifa;
            rt->rt_ifa_seqno = ifa->ifa_seqno != nullptr ? *ifa->ifa_seqno : 0;
            if (info->rti_info[RTAX_TAG] != nullptr) rt_settag(rt, info->rti_info[RTAX_TAG]);
            rt->rt_ifp = ifa->ifa_ifp;
            // An explicitly named interface overrides the one the address belongs to; if it can't
            // be found, the address's interface stays.
            if (info->rti_info[RTAX_IFP] != nullptr) {
                struct ifaddr* ifa2 = ifa_ifwithnet(info->rti_info[RTAX_IFP]);
                if (ifa2 != nullptr && ifa2->ifa_ifp != nullptr) rt->rt_ifp = ifa2->ifa_ifp;
            }
            if (parent != nullptr) {
                rt->rt_rmx = parent->rt_rmx;
                rt->rt_parent = parent;
                // The clone's reference keeps the parent allocated until the clone is deleted or
                // its insertion fails.
                parent->rt_refcnt++;
            }
            error = rt_addaddr(rnh, rt, netmask);
            if (error != 0) {
                // A clone in the way gives way to the route it was made for.
                struct rtentry* rt2 = rtalloc1(rt_getkey(rt), 0);
                // The reference from rtalloc1 keeps rt2 allocated through rtdeletemsg, so its
                // flags and memory stay valid until the rtfree below. The insertion is retried
                // once, and other routes in the way leave the error standing.
                if (rt2 != nullptr) {
                    if ((rt2->rt_flags & RTF_CLONED) != 0) {
                        (void)rtdeletemsg(rt2);
                        error = rt_addaddr(rnh, rt, netmask);
                    }
                    rtfree(rt2);
                }
            }
            if (error != 0) {
                // Undoes the references taken above, on the address and on the parent, before
                // rt_destroy frees the copies and the entry.
                ifafree(ifa);
                rt->rt_ifa = nullptr;
                if (rt->rt_parent != nullptr) rtfree(rt->rt_parent);
                rt_destroy(rt);
                break;
            }
            if (ifa->ifa_rtrequest != nullptr) ifa->ifa_rtrequest(req, rt, info);
            if (ret_nrt != nullptr) {
                *ret_nrt = rt;
                // Unlike a delete, an add, resolve or get returns the entry with a reference for
                // the caller.
                rt->rt_refcnt++;
            }
            if ((rt->rt_flags & RTF_CLONING) != 0) (void)rt_walktree(dst->sa_family, rtflushclone1, rt);
            rtflushall(dst->sa_family);
            break;
        }
        default:
            break;
    }
    splx(s);
    return error;
}

int rtrequest(int req, const struct sockaddr* dst, const struct sockaddr* gateway, const struct sockaddr* netmask,
              int flags, struct rtentry** ret_nrt) {
    struct rt_addrinfo info = {};
    // No interface address is supplied, so an add has rt_getifa work one out from the gateway and
    // destination.
    info_set(&info, RTAX_DST, dst);
    info_set(&info, RTAX_GATEWAY, gateway);
    info_set(&info, RTAX_NETMASK, netmask);
    info.rti_flags = flags;
    return rtrequest1(req, &info, ret_nrt);
}

struct rtentry* rtalloc1(const struct sockaddr* dst, int report) {
    struct rtentry* newrt = nullptr;
    struct rt_addrinfo info = {};
    int msgtype = RTM_MISS;
    int error = 0;
    const int s = splsoftnet();
    struct radix_head* rnh = rt_gettable(dst->sa_family);
    struct rtentry* rt = nullptr;
    if (rnh != nullptr && key_fits(dst)) rt = rt_matchaddr(rnh, dst);
    if (rt == nullptr) {
        // Counted for quiet lookups too; report only governs messages and cloning.
        rtstat.rts_unreach++;
        if (report != 0) {
            info_set(&info, RTAX_DST, dst);
            rt_missmsg(msgtype, &info, 0, error);
        }
    } else if (report != 0 && (rt->rt_flags & RTF_CLONING) != 0) {
        // Hands the cloning route in as the parent; on success newrt becomes the clone, already
        // referenced.
        newrt = rt;
        error = rtrequest(RTM_RESOLVE, dst, nullptr, nullptr, 0, &newrt);
        if (error != 0) {
            // When cloning fails, the caller still gets a usable route: the cloning entry itself,
            // with its own reference, while listeners are told of a miss.
            newrt = rt;
            rt->rt_refcnt++;
            info_set(&info, RTAX_DST, dst);
            rt_missmsg(RTM_MISS, &info, 0, error);
        } else if ((newrt->rt_flags & RTF_XRESOLVE) != 0) {
            info_set(&info, RTAX_DST, dst);
            rt_missmsg(RTM_RESOLVE, &info, 0, 0);
        } else {
            info_set(&info, RTAX_DST, rt_getkey(newrt));
            info_set(&info, RTAX_GATEWAY, newrt->rt_gateway);
            info_set(&info, RTAX_NETMASK, rt_mask(newrt));
            if (newrt->rt_ifp != nullptr) {
                struct ifnet* ifp = newrt->rt_ifp;
                info_set(&info, RTAX_IFP, ifp->if_dl != nullptr ? ifp->if_dl->ifa_addr : nullptr);
                info_set(&info, RTAX_IFA, newrt->rt_ifa != nullptr ? newrt->rt_ifa->ifa_addr : nullptr);
            }
            rt_missmsg(RTM_ADD, &info, newrt->rt_flags, 0);
        }
    } else {
        newrt = rt;
        rt->rt_refcnt++;
    }
    splx(s);
    return newrt;
}

void rtredirect(const struct sockaddr* dst, const struct sockaddr* gateway, const struct sockaddr* netmask,
                int flags, const struct sockaddr* src, struct rtentry** rtp) {
    struct rtentry* rt = nullptr;
    uint64_t* stat = nullptr;
    struct rt_addrinfo info;
    int error = 0;
    // The new gateway must lie on a directly attached network, otherwise the redirect is refused
    // with ENETUNREACH.
    struct ifaddr* ifa = ifa_ifwithnet(gateway);
    if (ifa == nullptr) {
        error = ENETUNREACH;
    } else {
        rt = rtalloc1(dst, 0);
        // Unless RTF_DONE is set, a redirect for an existing route counts only if it comes from
        // that route's present gateway and over the same interface address. One that points to an
        // address of this host is refused too.
        if ((flags & RTF_DONE) == 0 && rt != nullptr &&
            (sockaddr_cmp(src, rt->rt_gateway) != 0 || rt->rt_ifa != ifa))
            error = EINVAL;
        else if (ifa_ifwithaddr(gateway) != nullptr)
            error = EHOSTUNREACH;
        if (error == 0) {
            // A mask shorter than 2 bytes covers nothing past the length byte, so it is the
            // default route's. Changing that entry, or a network route for a host redirect, would
            // move other destinations as well, so a new entry is added instead.
            const bool wildcard = rt != nullptr && rt_mask(rt) != nullptr && rt_mask(rt)->sa_len < 2;
            if (rt == nullptr || wildcard || ((rt->rt_flags & RTF_HOST) == 0 && (flags & RTF_HOST) != 0)) {
                if (rt != nullptr) {
                    rtfree(rt);
                    // Cleared because its reference is gone; if the add fails, the release below
                    // must not see the old entry.
                    rt = nullptr;
                }
                flags |= RTF_GATEWAY | RTF_DYNAMIC;
                info = {};
                info_set(&info, RTAX_DST, dst);
                info_set(&info, RTAX_GATEWAY, gateway);
                info_set(&info, RTAX_NETMASK, netmask);
                info.rti_ifa = ifa;
                info.rti_flags = flags;
                error = rtrequest1(RTM_ADD, &info, &rt);
                if (rt != nullptr) flags = rt->rt_flags;
                stat = &rtstat.rts_dynamic;
            } else if ((rt->rt_flags & RTF_GATEWAY) != 0) {
                // The route already fits the redirect's scope and uses a gateway, so just its
                // gateway is replaced.
                rt->rt_flags |= RTF_MODIFIED;
                flags |= RTF_MODIFIED;
                stat = &rtstat.rts_newgateway;
                (void)rt_setgate(rt, gateway);
            } else {
                error = EHOSTUNREACH;
            }
        }
        if (rt != nullptr) {
            // The reference moves to the caller on success; otherwise it ends here.
            if (rtp != nullptr && error == 0)
                *rtp = rt;
            else
                rtfree(rt);
        }
    }
    if (error != 0)
        rtstat.rts_badredirect++;
    else if (stat != nullptr)
        (*stat)++;
    info = {};
    info_set(&info, RTAX_DST, dst);
    info_set(&info, RTAX_GATEWAY, gateway);
    info_set(&info, RTAX_NETMASK, netmask);
    info_set(&info, RTAX_AUTHOR, src);
    // Listeners hear of refused redirects too, with the error that stopped them.
    rt_missmsg(RTM_REDIRECT, &info, flags, error);
}

int rtdeletemsg(struct rtentry* rt) {
    struct rt_addrinfo info = {};
    info_set(&info, RTAX_DST, rt_getkey(rt));
    info_set(&info, RTAX_NETMASK, rt_mask(rt));
    info_set(&info, RTAX_GATEWAY, rt->rt_gateway);
    info.rti_flags = rt->rt_flags;
    // Passing &rt stops rtrequest1 from freeing the entry. The message below needs that, since
    // info still points to the entry's own key and gateway.
    const int error = rtrequest1(RTM_DELETE, &info, &rt);
    rt_missmsg(RTM_DELETE, &info, info.rti_flags, error);
    if (error == 0 && rt->rt_refcnt <= 0) {
        rt->rt_refcnt++;
        rtfree(rt);
    }
    return error;
}

int rtflushclone1(struct rtentry* rt, void* arg) {
    // Matching on rt_parent limits the walk to clones of one route; clones of others in the same
    // tree stay.
    if ((rt->rt_flags & RTF_CLONED) != 0 && rt->rt_parent == static_cast<struct rtentry*>(arg)) (void)rtdeletemsg(rt);
    return 0;
}

int rtinit(struct ifaddr* ifa, int cmd, int flags) {
    const struct sockaddr* dst = (flags & RTF_HOST) != 0 ? ifa->ifa_dstaddr : ifa->ifa_addr;
    union sockaddr_buf deldst;
    if (dst == nullptr) return EINVAL;
    if (cmd == RTM_DELETE) {
        if ((flags & RTF_HOST) == 0 && ifa->ifa_netmask != nullptr) {
            rt_maskedcopy(dst, &deldst.sa, ifa->ifa_netmask);
            dst = &deldst.sa;
        }
        struct rtentry* rt = rtalloc1(dst, 0);
        if (rt != nullptr) {
            rt->rt_refcnt--;
            // The route belongs to another address, so this one may not delete it. The reference
            // was dropped before, since only a comparison is left.
            if (rt->rt_ifa != ifa) return (flags & RTF_HOST) != 0 ? EHOSTUNREACH : ENETUNREACH;
        }
    }
    struct rt_addrinfo info = {};
    info.rti_ifa = ifa;
    info.rti_flags = flags | static_cast<int>(ifa->ifa_flags);
    info_set(&info, RTAX_DST, dst);
    info_set(&info, RTAX_GATEWAY, ifa->ifa_addr);
    // An update looks for the host entry of the address itself, so it passes no mask; with one,
    // the get would search for the network.
    if (cmd != RTM_LLINFO_UPD) info_set(&info, RTAX_NETMASK, ifa->ifa_netmask);
    struct rtentry* rt = nullptr;
    const int error = rtrequest1(cmd == RTM_LLINFO_UPD ? RTM_GET : cmd, &info, &rt);
    if (error != 0 || rt == nullptr) return error;
    switch (cmd) {
        case RTM_DELETE:
            rt_newaddrmsg(cmd, ifa, error, rt);
            if (rt->rt_refcnt <= 0) {
                rt->rt_refcnt++;
                rtfree(rt);
            }
            break;
        case RTM_LLINFO_UPD: {
            // The reference from the get is returned early; the entry remains in the table while
            // it is used here.
            rt->rt_refcnt--;
            struct ifnet* ifp = ifa->ifa_ifp;
            // The interface's link-level address is written into the entry's gateway in place, and
            // EINVAL means that it didn't fit.
            if ((rt->rt_flags & RTF_LLINFO) != 0 && rt->rt_gateway->sa_family == AF_LINK && ifp != nullptr &&
                ifp->if_sadl != nullptr &&
                sockaddr_dl_setaddr(satosdl(rt->rt_gateway), rt->rt_gateway->sa_len, CLLADDR(ifp->if_sadl),
                                    ifp->if_addrlen) == nullptr)
                return EINVAL;
            if (ifa->ifa_rtrequest != nullptr) ifa->ifa_rtrequest(RTM_LLINFO_UPD, rt, &info);
            rt_newaddrmsg(RTM_CHANGE, ifa, error, rt);
            break;
        }
        case RTM_ADD:
            rt->rt_refcnt--;
            if (rt->rt_ifa != ifa) {
                printf("rtinit: wrong ifa (%p) was (%p)\n", static_cast<void*>(ifa), static_cast<void*>(rt->rt_ifa));
                // The old address's hook is told of the removal while the entry still points to
                // it, and the new one's hook runs after the switch. rt_ifp is set by hand because
                // rt_replace_ifa leaves it alone.
                if (rt->rt_ifa->ifa_rtrequest != nullptr) rt->rt_ifa->ifa_rtrequest(RTM_DELETE, rt, &info);
                rt_replace_ifa(rt, ifa);
                rt->rt_ifp = ifa->ifa_ifp;
                if (ifa->ifa_rtrequest != nullptr) ifa->ifa_rtrequest(RTM_ADD, rt, &info);
            }
            rt_newaddrmsg(cmd, ifa, error, rt);
            break;
        default:
            break;
    }
    return 0;
}
