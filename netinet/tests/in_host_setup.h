// The IPv4 address tests' set-up: interfaces of the tests' own whose
// driver calls are recorded, the request helpers, and the routes of the
// Internet table as text.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "sys/socketvar.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/cprng.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/rnd.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "tests/host/host_kthread.h"

// Runs the IPv4 address code against interfaces that exist just in memory, on a network stack
// brought up once per program and shared by its tests. SetUp prepares the host, the random
// generators, the stack and root's credentials in that order; attach then makes interfaces, and
// ifreq_call and alias send requests through in_control, whose driver calls end in test_ioctl.
// TearDown purges the interfaces before it checks that no address, group or route is left, since a
// leftover would reach the next test. Addresses and routes are compared as text.
extern "C" struct domain inetdomain;

// Each test program file gets its own copy.
namespace in_test {
namespace {

// ifp has to stay the first member: owner casts the ifnet pointer straight to the enclosing
// test_if.
struct test_if {
    struct ifnet ifp;
    int init_error = 0;  // answer to the address initialisation
    int mcast_error = 0;  // answer to group changes
    int inits = 0;
    // An entry goes when its count returns to zero, so an empty map means that joins and leaves
    // balanced; an unmatched leave would stay behind as -1.
    std::map<uint32_t, int> groups;  // group (host order) -> filter count
};

test_if* owner(struct ifnet* ifp) { return reinterpret_cast<test_if*>(ifp); }

// An output routine owns the packet it is given, so it frees it even though nothing is sent.
int test_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}

int test_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    test_if* t = owner(ifp);
    switch (cmd) {
        case SIOCINITIFADDR:
            t->inits++;
            return t->init_error;
        // A peer change gets the same answer as an address initialisation but is not counted in
        // inits.
        case SIOCSIFDSTADDR:
            return t->init_error;
        case SIOCADDMULTI:
        case SIOCDELMULTI: {
            // The refusal comes before the map is touched, so a refused join leaves no entry.
            if (t->mcast_error != 0) return t->mcast_error;
            const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&static_cast<struct ifreq*>(data)->ifr_addr);
            int& n = t->groups[ntohl(sin->sin_addr.s_addr)];
            n += cmd == SIOCADDMULTI ? 1 : -1;
            if (n == 0) t->groups.erase(ntohl(sin->sin_addr.s_addr));
            return 0;
        }
        default:
            return ifioctl_common(ifp, cmd, data);
    }
}

// Defers instead of denying for other users, since a kauth deny would overrule any other listener
// that allows the action.
int net_root_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_NETWORK_INTERFACE && cred != nullptr && kauth_cred_geteuid(cred) == 0
               ? KAUTH_RESULT_ALLOW
               : KAUTH_RESULT_DEFER;
}

struct in_addr inaddr(const char* s) {
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << s;
    return in_addr{htonl(a << 24 | b << 16 | c << 8 | d)};
}
std::string str(struct in_addr a) { return in_fmtaddr(a); }

// Family and length are parameters so that a test can send a wrong one; a null string leaves the
// address 0.0.0.0.
struct sockaddr_in sin_of(const char* s, uint8_t family = AF_INET, uint8_t len = sizeof(struct sockaddr_in)) {
    struct sockaddr_in sin = {};
    sin.sin_length = len;
    sin.sin_family = family;
    if (s != nullptr) sin.sin_addr = inaddr(s);
    return sin;
}

// The routes of the Internet table: "key/len via address".
int collect(struct rtentry* rt, void* v) {
    auto* out = static_cast<std::vector<std::string>*>(v);
    const auto* key = satocsin(rt_getkey(rt));
    std::string s = str(key->sin_addr);
    if ((rt->rt_flags & RTF_HOST) != 0) {
        s += " host";
    } else if (rt_mask(rt) != nullptr) {
        struct in_addr m = {};
        // Mask socket addresses may be cut after their last non-zero byte, so just the bytes
        // present are copied after the 4 of length, family and port. A /24 of length 7 gives 3
        // bytes, and the fourth stays zero.
        memcpy(&m, reinterpret_cast<const uint8_t*>(rt_mask(rt)) + 4,
               rt_mask(rt)->sa_len > 4 ? std::min<size_t>(4, rt_mask(rt)->sa_len - 4) : 0);
        // Counting the set bits gives the prefix length of a contiguous mask in either byte order.
        s += "/" + std::to_string(__builtin_popcount(m.s_addr));
    }
    s += " via " + str(satocsin(rt->rt_ifa->ifa_addr)->sin_addr);
    out->push_back(s);
    return 0;
}
std::vector<std::string> routes() {
    std::vector<std::string> out;
    (void)rt_walktree(AF_INET, collect, &out);
    // Sorted so that expectations do not depend on the order of the table walk.
    std::sort(out.begin(), out.end());
    return out;
}

struct InAddr : ::testing::Test {
    // Made once, in the first test: the Internet domain's start arms
    // route timers, which need the machine a test runs on.
    static void once_up() {
        // An existing address hash table marks the stack as already up.
        if (in_ifaddrhashtbl != nullptr) return;
        sysctl_init();
        kauth_test::models_up();
        (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, net_root_cb, nullptr);
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        domain_attach(&linkdomain);
        domain_attach(&inetdomain);
        rt_init();
        ifinit1();
        in_init();
    }
    void SetUp() override {
        net_host_setup();
        // The fast generator for the identification salts, as start-up
        // leaves it; the host machine takes soft interrupts down per test.
        host::softints_enable(true);
        net_host_random();
        once_up();
        // Root from here on, so that plain requests pass; a test that needs fewer rights nests its
        // own acting_as.
        root = std::make_unique<kauth_test::acting_as>(kauth_test::kRoot);
    }
    void TearDown() override {
        // Addresses are purged while the interface is still attached, and the memory goes last
        // because both calls work on it.
        for (test_if* t : made) {
            in_purgeif(&t->ifp);
            if_detach(&t->ifp);
            delete t;
        }
        made.clear();
        root.reset();
        EXPECT_EQ(in_ifaddrhead.tqh_first, nullptr) << "every address removed";
        EXPECT_EQ(in_multientries, 0) << "every group left";
        EXPECT_TRUE(routes().empty());
        // Tests change these two globals, so the defaults are put back for the next one.
        hostzeroisbroadcast = 1;
        subnetsarelocal = 1;
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }

    // The interface belongs to made and is freed in TearDown, so a test must not delete it.
    test_if* attach(const char* name, int unit, short flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST) {
        auto* t = new test_if{};
        if_initname(&t->ifp, name, unit);
        t->ifp.if_output = test_output;
        t->ifp.if_ioctl = test_ioctl;
        t->ifp.if_type = (flags & IFF_LOOPBACK) != 0 ? IFT_LOOP : IFT_OTHER;
        t->ifp.if_mtu = 1500;
        if_attach(&t->ifp);
        t->ifp.if_flags = flags;
        made.push_back(t);
        return t;
    }

    // ifreq and alias requests on the heap at their exact sizes, so that a
    // read past them is caught.
    struct heap_ifreq {
        struct ifreq* r = static_cast<struct ifreq*>(calloc(1, sizeof(struct ifreq)));
        ~heap_ifreq() { free(r); }
    };
    // A null interface sends the name "none" and passes null on. out receives the request as the
    // call left it, on failure too.
    static int ifreq_call(struct ifnet* ifp, u_long cmd, const struct sockaddr_in& a, struct ifreq* out = nullptr) {
        heap_ifreq h;
        strncpy(h.r->ifr_name, ifp != nullptr ? ifp->if_xname : "none", IFNAMSIZ - 1);
        memcpy(&h.r->ifr_addr, &a, sizeof(a));
        const int error = in_control(nullptr, cmd, h.r, ifp);
        if (out != nullptr) *out = *h.r;
        return error;
    }
    static int set_addr(test_if* t, const char* a) { return ifreq_call(&t->ifp, SIOCSIFADDR, sin_of(a)); }
    // A null mask or peer leaves that socket address zeroed with length 0, which is how a request
    // says that it is not given.
    static int alias(test_if* t, const char* a, const char* mask, const char* dst = nullptr,
                     u_long cmd = SIOCAIFADDR, struct in_alias_request* out = nullptr) {
        auto* r = static_cast<struct in_alias_request*>(calloc(1, sizeof(struct in_alias_request)));
        strncpy(r->name, t->ifp.if_xname, IFNAMSIZ - 1);
        r->addr = sin_of(a);
        if (mask != nullptr) r->mask = sin_of(mask);
        if (dst != nullptr) r->dstaddr = sin_of(dst);
        const int error = in_control(nullptr, cmd, r, &t->ifp);
        if (out != nullptr) *out = *r;
        free(r);
        return error;
    }
    static struct in_ifaddr* ia_of(test_if* t, const char* a) { return in_get_ia_on_iface(inaddr(a), &t->ifp); }

    std::vector<test_if*> made;
    std::unique_ptr<kauth_test::acting_as> root;
};

}  // namespace
}  // namespace in_test
