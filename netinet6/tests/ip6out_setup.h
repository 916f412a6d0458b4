// What the IPv6 output tests start from: the IPv4 tests' mbuf counts,
// packets and fake interface, IPv6 addresses from text, interfaces in the
// index table, routes of the tests' own, and the recorders that stand in
// for neighbour discovery, ICMPv6, zones and group records (linked with
// --wrap, so the real services can land without changing the tests).
#pragma once

#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/tests/inet_host_setup.h"
#include "sys/cprng.h"
#include "sys/kauth.h"
#include "sys/module.h"
#include "sys/socketvar.h"
#include "sys/rnd.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"

namespace ip6out_test {

using inet_test::Bytes;
using inet_test::chain;
using inet_test::flat;
using inet_test::get16;
using inet_test::put16;

// Hexadecimal groups with at most one "::" (the host's parser would
// bring the host's socket headers along).
inline struct in6_addr a6(const char* text) {
    std::vector<uint16_t> head, tail;
    std::vector<uint16_t>* cur = &head;
    const char* p = text;
    if (p[0] == ':' && p[1] == ':') {
        cur = &tail;
        p += 2;
    }
    while (*p != 0) {
        uint32_t v = 0;
        int digits = 0;
        for (; *p != 0 && *p != ':'; p++, digits++) {
            const char ch = *p;
            v = v * 16 + static_cast<uint32_t>(ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10);
        }
        EXPECT_TRUE(digits > 0 && digits <= 4) << text;
        cur->push_back(static_cast<uint16_t>(v));
        if (*p == ':') {
            p++;
            if (*p == ':') {
                EXPECT_EQ(cur, &head) << text;
                cur = &tail;
                p++;
            }
        }
    }
    EXPECT_LE(head.size() + tail.size(), 8u) << text;
    struct in6_addr a = {};
    for (size_t i = 0; i < head.size(); i++) a.s6_addr16[i] = htons(head[i]);
    for (size_t i = 0; i < tail.size(); i++) a.s6_addr16[8 - tail.size() + i] = htons(tail[i]);
    return a;
}

inline struct sockaddr_in6 sa6(const struct in6_addr& a) { return sin6_of(a); }

inline uint32_t get32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

inline struct in6_addr addr_at(const Bytes& b, size_t at) {
    struct in6_addr a;
    memcpy(&a, &b[at], 16);
    return a;
}

inline bool same(const struct in6_addr& x, const struct in6_addr& y) { return memcmp(&x, &y, 16) == 0; }

// An IPv6 packet: the fixed header (payload length left 0, as transports
// hand it over) and len payload bytes seed + i.
inline Bytes packet6(const struct in6_addr& src, const struct in6_addr& dst, int len, uint8_t nxt = 17,
                     uint8_t hlim = 64, uint8_t seed = 1) {
    Bytes b(40 + static_cast<size_t>(len));
    b[0] = 0x60;
    b[6] = nxt;
    b[7] = hlim;
    memcpy(&b[8], &src, 16);
    memcpy(&b[24], &dst, 16);
    for (int i = 0; i < len; i++) b[40 + static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i);
    return b;
}

// The ones'-complement sum of RFC 1071 over the wire form: the
// pseudo-header of RFC 8200 and len bytes at off of the packet.
inline uint16_t wire_cksum6(const Bytes& b, size_t off, size_t len, uint8_t nxt) {
    uint32_t sum = 0;
    for (size_t i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(b[i]) << 8 | b[i + 1];
    sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff) + nxt;
    return inet_test::cksum(b, off, len, sum);
}

// The mbuf counts, and the random generators as start-up leaves them.
class Ip6Test : public inet_test::MbufCount {
protected:
    void SetUp() override {
        MbufCount::SetUp();
        static bool once;
        if (!once) {
            net_host_random();
            // The production superuser model: root may ask for the
            // privileged network requests.
            if (secmodel_lookup(SECMODEL_SUSER_ID) == nullptr) {
                kauth_test::models_down();
                EXPECT_EQ(suser_modcmd(MODULE_CMD_INIT, nullptr), 0);
            }
            once = true;
        }
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    }
};

// Interfaces the tests put into the index table (and take out again).
struct IndexTable {
    struct ifnet** saved = nullptr;
    size_t saved_lim = 0;
    struct ifnet* slots[8] = {};
    void install() {
        saved = ifindex2ifnet;
        saved_lim = if_indexlim;
        ifindex2ifnet = slots;
        if_indexlim = 8;
    }
    void add(struct ifnet* ifp, uint16_t index) {
        ifp->if_index = index;
        slots[index] = ifp;
    }
    void restore() {
        ifindex2ifnet = saved;
        if_indexlim = saved_lim;
    }
};

// A route through ifp, and a cache that holds it for dst.
struct TestRoute {
    struct rtentry rt {};
    struct route_cache ro {};
    struct sockaddr_in6 key {};
    struct sockaddr_in6 gw {};
    void through(struct ifnet* ifp, u_long mtu = 0) {
        rt.rt_flags = RTF_UP;
        rt.rt_ifp = ifp;
        rt.rt_rmx.rmx_mtu = mtu;
        rt.rt_refcnt = 1000;  // never released by the tests' caches
    }
    void via(const struct in6_addr& gateway) {
        gw = sa6(gateway);
        rt.rt_gateway = reinterpret_cast<struct sockaddr*>(&gw);
        rt.rt_flags |= RTF_GATEWAY;
    }
    // The cache of route_cache c points at this route for dst.
    void cache(struct route_cache* c, struct sockaddr_in6* keyp, const struct in6_addr& dst) {
        *keyp = sa6(dst);
        c->ro_sa = reinterpret_cast<struct sockaddr*>(keyp);
        c->ro_rt = &rt;
        c->ro_invalid = 0;
    }
    void cache(const struct in6_addr& dst) { cache(&ro, &key, dst); }
};

// A cache the test made and the code under test may have re-pointed:
// whatever it holds now is released without touching the test's own.
inline void release(struct route_cache* c, const struct sockaddr_in6* test_key) {
    c->ro_rt = nullptr;  // the tests' routes hold no counts to drop
    if (c->ro_sa != nullptr && c->ro_sa != reinterpret_cast<const struct sockaddr*>(test_key)) rtcache_free(c);
    c->ro_sa = nullptr;
}

// What the wrapped services saw.
struct IcmpError {
    int type, code, param;
    Bytes quoted;
};
struct Recorder {
    std::vector<IcmpError> errors;
    std::vector<Bytes> redirects;
    std::vector<Bytes> looped;
    std::vector<struct in6_addr> joined;  // live memberships
    bool neighbour = false;  // what the neighbour cache says of any address
    struct in6_ifaddr* source = nullptr;  // what the address lookup finds
    // The order of events: 's' sent, 'r' redirect, 'e' error.
    std::string events;
    void clear() { *this = Recorder(); }
};
Recorder& rec();

}  // namespace ip6out_test
