// Node-information names, their matching, and which queries get which
// replies.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netinet6/nodeinfo.h"
#include "netinet6/tests/nd6rtr_world.h"
#include "sys/mbuf.h"

extern "C" {
// Tests the node-information code at two levels: the name encoder and matcher are called directly,
// and whole queries go through ni6_respond(). The answers depend on two kernel globals, the host
// name and icmp6_nodeinfo, so a test that sends a query sets icmp6_nodeinfo first. query() builds
// the packet, respond() or the test hands it over, and the reply is read from w().replies.
// ni6_respond() does not consume the query, so the caller frees it.
extern char hostname[];
extern int hostnamelen;
}

using namespace nd6rtr_test;

namespace {

// Takes the length explicitly because the encoded names contain zero bytes, at which a plain C
// string would end.
std::string bytes(const char* s, size_t n) { return std::string(s, n); }

// Stores no terminating zero; hostnamelen alone marks the end. The name must fit the kernel's
// buffer.
void set_hostname(const std::string& n) {
    memcpy(hostname, n.data(), n.size());
    hostnamelen = static_cast<int>(n.size());
}

struct Names : World {
    void TearDown() override {
        // Empties the name so that it does not carry over into the next test.
        set_hostname("");
        World::TearDown();
    }
};

TEST_F(Names, Encodings) {
    struct row {
        std::string name;
        int old;
        bool ok;
        std::string out;
    };
    const std::string l63(63, 'a'), l64(64, 'a');
    // A name with at most one dot ends in two zeros, marking it as possibly truncated: "host"
    // becomes 4, the letters, 0, 0, which is 7 bytes. With two dots it counts as full and ends in
    // one zero. Capitals become small. The old form is a length byte and the text unchanged,
    // without label checks, so "1host.Example" passes there as 13 and its letters. An empty name
    // is not a refusal: it yields an mbuf, of length 0 in the new form.
    const row rows[] = {
        {"host", 0, true, bytes("\4host\0\0", 7)},
        {"Host.Example", 0, true, bytes("\4host\7example\0\0", 15)},
        {"a.b.c", 0, true, bytes("\1a\1b\1c\0", 7)},
        {"a-1.b2", 0, true, bytes("\3a-1\2b2\0\0", 9)},
        {"host.", 0, true, bytes("\4host\0\0", 7)},
        {"", 0, true, ""},
        {"1host", 0, false, ""},
        {"host-", 0, false, ""},
        {"ho_st", 0, false, ""},
        {"a..b", 0, false, ""},
        {l63, 0, true, std::string(1, '\77') + l63 + bytes("\0\0", 2)},
        {l64, 0, false, ""},
        {"1host.Example", 1, true, bytes("\0151host.Example", 14)},
        {"", 1, true, bytes("\0", 1)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name + (r.old ? " (old form)" : ""));
        // A refused name gives a null pointer; otherwise the mbuf belongs to the test, which frees
        // it.
        struct mbuf* m = ni6_nametodns(r.name.data(), static_cast<int>(r.name.size()), r.old);
        if (!r.ok) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        // The comparison below reads just the first mbuf, so the result has to lie in one.
        EXPECT_EQ(m->m_next, nullptr);
        EXPECT_EQ(std::string(mtod(m, const char*), static_cast<size_t>(m->m_len)), r.out);
        m_freem(m);
    }
    // Names filling the 2048-byte buffer are refused rather than overrun.
    std::string big;
    // 40 labels of 63 letters and a dot make 2560 characters, each label valid by itself, so
    // length is the one reason for refusal.
    for (int i = 0; i < 40; i++) big += l63 + ".";
    EXPECT_EQ(ni6_nametodns(big.data(), static_cast<int>(big.size()), 0), nullptr);
}

TEST_F(Names, MatchingAllowsTruncatedSubjects) {
    const std::string host = bytes("\4host\7example\3com\0", 18);
    const std::string single = bytes("\4host\0\0", 7);
    struct row {
        std::string a, b;
        bool match;
    };
    // Here a is the subject and b our name. Two zeros after the labels let the shorter name match
    // the start of the longer, whichever side it is on; a single zero demands the same number of
    // labels. In the malformed rows the length bytes are octal: 100 is 64, above the limit, and
    // 011 is 9, more than the bytes that follow.
    const row rows[] = {
        {host, host, true},
        {bytes("\4host\0\0", 7), host, true},  // first label and two zeros: truncated
        {bytes("\4host\0", 6), host, false},   // one zero: a full name of one label
        {bytes("\4host\7example\0\0", 15), host, true},
        {bytes("\4HOST\7example\3com\0", 18), host, false},  // compared exactly
        {bytes("\4hosx\0\0", 7), host, false},
        {host, single, true},  // our own name is the truncated one
        {bytes("\4host\7example\3org\0", 18), host, false},
        {bytes("\100host\0", 6), single, false},  // label length above 63
        {bytes("\011host\0", 6), single, false},  // label past the end
        {bytes("\4host", 5), single, false},
        {bytes("\0", 1), single, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.a) + " vs " + testing::PrintToString(r.b));
        EXPECT_EQ(ni6_name_match(reinterpret_cast<const uint8_t*>(r.a.data()), static_cast<int>(r.a.size()),
                                 reinterpret_cast<const uint8_t*>(r.b.data()), static_cast<int>(r.b.size())) != 0,
                  r.match);
    }
}

// A query from fe80::99 on t to dst, ICMPv6 part: 16-byte header and subject.
struct mbuf* query(test_if* t, const char* dst, uint16_t qtype, uint8_t code, const std::string& subject,
                   uint16_t flags = 0) {
    // 40 bytes of IPv6 header and 16 of query header. The payload length and the checksum stay
    // zero, since the packet goes straight to ni6_respond() and skips ICMPv6 input.
    std::vector<uint8_t> b(40 + 16, 0);
    b[0] = 0x60;
    b[6] = 58;
    b[7] = 255;
    const struct in6_addr s = addr6("fe80::99"), d = addr6(dst);
    memcpy(&b[8], &s, 16);
    memcpy(&b[24], &d, 16);
    b[40] = ICMP6_NI_QUERY;
    b[41] = code;
    b[44] = static_cast<uint8_t>(qtype >> 8);
    b[45] = static_cast<uint8_t>(qtype);
    b[46] = static_cast<uint8_t>(flags >> 8);
    b[47] = static_cast<uint8_t>(flags);
    // The nonce, a0 to a7, which a reply must return; respond() checks its first byte.
    for (int i = 0; i < 8; i++) b[48 + i] = static_cast<uint8_t>(0xa0 + i);
    b.insert(b.end(), subject.begin(), subject.end());
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    // The copy below writes one contiguous run, so a packet too big for a header mbuf needs a
    // cluster.
    if (b.size() > MHLEN) m_clget(m, MBUF_WAIT);
    memcpy(mtod(m, uint8_t*), b.data(), b.size());
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(b.size());
    m->m_pkthdr.rcvif = &t->ifp;
    return m;
}

std::string addr_bytes(const char* a) {
    const struct in6_addr x = addr6(a);
    return std::string(reinterpret_cast<const char*>(&x), 16);
}

// The reply's ICMPv6 part after the 16-byte header, or "none".
std::string respond(struct mbuf* m) {
    // ni6_respond() returns nothing, so a reply is detected by the count growing. "none" then
    // differs from the empty string, which means a reply with no data after its header.
    const size_t before = w().replies.size();
    ni6_respond(m, 40);
    m_freem(m);
    if (w().replies.size() == before) return "none";
    const std::vector<uint8_t>& r = w().replies.back();
    EXPECT_EQ(r[40], ICMP6_NI_REPLY);
    EXPECT_EQ(r[41], 0);
    if (r.size() >= 56) { EXPECT_EQ(r[48], 0xa0) << "nonce returned"; }
    // The min keeps the start from passing the end when a reply is shorter than 56 bytes.
    return std::string(r.begin() + std::min<size_t>(56, r.size()), r.end());
}

TEST_F(Names, WhichQueriesAreAnswered) {
    test_if* t = attach("eth", 0);
    add_address(&t->ifp, "2001:db8::5", 64, 0);
    // The capital shows the difference between the two forms: the old one returns "Host.example"
    // as it is, the DNS one in small letters.
    set_hostname("Host.example");
    const std::string me = addr_bytes("2001:db8::5");
    const std::string dns = bytes("\4host\7example\0\0", 15);
    struct row {
        const char* what;
        int nodeinfo;
        const char* dst;
        uint16_t qtype;
        uint8_t code;
        std::string subject;
        std::string reply;
    };
    // Name replies of both forms carry these four bytes before the name.
    const std::string zero4 = bytes("\0\0\0\0", 4);
    // The code says what the subject is: 0 an IPv6 address, 1 a name, 2 an IPv4 address. An
    // address subject must be ours and equal the destination, which is why the same subject fails
    // when sent to ff02::1. The supported-types answer 0x0f sets bits 0 to 3: no-op, supported
    // types, name and node addresses. In nodeinfo, bit 1 allows name replies and bit 2 address
    // replies; at 0 even a no-op goes unanswered.
    const row rows[] = {
        {"no-op, name subject absent", 1, "2001:db8::5", NI_QTYPE_NOOP, 1, "", ""},
        {"no-op with code 0 needs a subject", 1, "2001:db8::5", NI_QTYPE_NOOP, 0, "", "none"},
        {"supported types", 1, "ff02::1", NI_QTYPE_SUPTYPES, 0, me, "none"},  // subject is not ff02::1
        {"supported types to us", 1, "2001:db8::5", NI_QTYPE_SUPTYPES, 0, me, bytes("\0\0\0\x0f", 4)},
        {"name, old form", 1, "2001:db8::5", NI_QTYPE_FQDN, 0, "", zero4 + bytes("\14Host.example", 13)},
        {"name about our address", 1, "2001:db8::5", NI_QTYPE_FQDN, 0, me, zero4 + dns},
        {"name about another address", 1, "2001:db8::5", NI_QTYPE_FQDN, 0, addr_bytes("2001:db8::6"), "none"},
        {"name by truncated name", 1, "ff02::1", NI_QTYPE_FQDN, 1, bytes("\4host\0\0", 7), zero4 + dns},
        {"name by another name", 1, "ff02::1", NI_QTYPE_FQDN, 1, bytes("\4hose\0\0", 7), "none"},
        {"name, code 2", 1, "2001:db8::5", NI_QTYPE_FQDN, 2, bytes("\300\0\2\1", 4), "none"},
        {"addresses need bit 2", 1, "2001:db8::5", NI_QTYPE_NODEADDR, 0, me, "none"},
        {"IPv4 addresses never", 3, "2001:db8::5", NI_QTYPE_IPV4ADDR, 0, me, "none"},
        {"names off", 2, "2001:db8::5", NI_QTYPE_FQDN, 0, "", "none"},
        {"nothing at 0", 0, "2001:db8::5", NI_QTYPE_NOOP, 1, "", "none"},
        {"global multicast", 1, "ff0e::1", NI_QTYPE_NOOP, 1, "", "none"},
        {"another node", 1, "2001:db8::77", NI_QTYPE_NOOP, 1, "", "none"},
        {"unknown type as old name query", 1, "2001:db8::5", 9, 1, "", zero4 + bytes("\14Host.example", 13)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        icmp6_nodeinfo = r.nodeinfo;
        EXPECT_EQ(respond(query(t, r.dst, r.qtype, r.code, r.subject)), r.reply);
    }
    // A name that cannot be encoded answers no DNS-form query.
    set_hostname("1host");
    icmp6_nodeinfo = 1;
    EXPECT_EQ(respond(query(t, "2001:db8::5", NI_QTYPE_FQDN, 0, me)), "none");
}

TEST_F(Names, WhoAreYouOnlyWithBitFour) {
    test_if* t = attach("eth", 0);
    add_address(&t->ifp, "2001:db8::5", 64, 0);
    set_hostname("host");
    // 5 is bit 4 together with bit 1; 1 shows that the name bit alone does not enable this old
    // query.
    for (int ni : {1, 5}) {
        SCOPED_TRACE(ni);
        icmp6_nodeinfo = ni;
        struct mbuf* m = query(t, "2001:db8::5", 0, 0, "");
        // Cuts the message to 12 bytes, less than the 16-byte query header; that length is what
        // makes it the old form.
        m->m_len = m->m_pkthdr.pktlen = 40 + 12;
        const size_t before = w().replies.size();
        ni6_respond(m, 40);
        m_freem(m);
        if (ni == 1) {
            EXPECT_EQ(w().replies.size(), before);
            continue;
        }
        ASSERT_EQ(w().replies.size(), before + 1);
        const std::vector<uint8_t>& r = w().replies.back();
        // Octal 214 is 140, the reply type. Four zero bytes follow the 8-byte header, and then the
        // name without a length byte.
        EXPECT_EQ(std::string(r.begin() + 40, r.end()),
                  bytes("\214\0\0\0\0\0\0\0", 8) + bytes("\0\0\0\0", 4) + "host");
    }
}

TEST_F(Names, AddressRepliesCarryTheSubjectsInterfacePreferredFirst) {
    test_if* a = attach("eth", 0);
    test_if* b = attach("eth", 1);
    add_address(&a->ifp, "2001:db8:a::1", 64, 0);
    // Added before the preferred 2001:db8:b::2 and yet expected after it, so the order cannot come
    // from the list alone.
    add_address(&b->ifp, "2001:db8:b::1", 64, IN6_IFF_DEPRECATED);
    add_address(&b->ifp, "fe80::b", 64, 0);
    // The 100 given here is the TTL expected in the reply below.
    add_address(&b->ifp, "2001:db8:b::2", 64, 0, 100, 50);
    add_address(&b->ifp, "2001:db8:b::3", 64, IN6_IFF_ANYCAST);
    icmp6_nodeinfo = 3;
    struct row {
        uint16_t flags;
        std::vector<std::string> addrs;
        uint16_t rflags;
    };
    // The anycast address appears only when its flag is asked for, and link-local and global
    // addresses are chosen separately. The ALL flag adds the other interface's address; without it
    // the answer stays with the interface holding the subject.
    const row rows[] = {
        {NI_NODEADDR_FLAG_GLOBAL, {"2001:db8:b::2", "2001:db8:b::1"}, NI_NODEADDR_FLAG_GLOBAL},
        {NI_NODEADDR_FLAG_GLOBAL | NI_NODEADDR_FLAG_ANYCAST,
         {"2001:db8:b::2", "2001:db8:b::3", "2001:db8:b::1"},
         NI_NODEADDR_FLAG_GLOBAL | NI_NODEADDR_FLAG_ANYCAST},
        {NI_NODEADDR_FLAG_LINKLOCAL, {"fe80::b"}, NI_NODEADDR_FLAG_LINKLOCAL},
        {NI_NODEADDR_FLAG_GLOBAL | NI_NODEADDR_FLAG_ALL,
         {"2001:db8:a::1", "2001:db8:b::2", "2001:db8:b::1"},
         NI_NODEADDR_FLAG_GLOBAL | NI_NODEADDR_FLAG_ALL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.flags);
        const size_t before = w().replies.size();
        struct mbuf* m = query(b, "2001:db8:b::2", NI_QTYPE_NODEADDR, 0, addr_bytes("2001:db8:b::2"), r.flags);
        ni6_respond(m, 40);
        m_freem(m);
        ASSERT_EQ(w().replies.size(), before + 1);
        const std::vector<uint8_t>& rep = w().replies.back();
        EXPECT_EQ((rep[46] << 8 | rep[47]), r.rflags);
        std::vector<std::string> got;
        // Each record is 20 bytes, a 4-byte TTL and the address, starting after the two headers at
        // 56.
        for (size_t o = 56; o + 20 <= rep.size(); o += 20) {
            struct in6_addr x;
            memcpy(&x, &rep[o + 4], 16);
            got.push_back(str6(x));
        }
        EXPECT_EQ(got, r.addrs);
        // Catches a partial record, which the loop above would pass over: two addresses must give
        // exactly 96 bytes.
        EXPECT_EQ(rep.size(), 56 + 20 * r.addrs.size());
        if (r.addrs[0] == "2001:db8:b::2") {
            const uint32_t ttl = static_cast<uint32_t>(rep[56] << 24 | rep[57] << 16 | rep[58] << 8 | rep[59]);
            EXPECT_EQ(ttl, 100u);
        }
    }
}

TEST_F(Names, AddressRepliesStopAt2048BytesAndSaySo) {
    test_if* t = attach("eth", 0);
    // 120 records would need 56 + 2400 = 2456 bytes, more than the 2048 allowed.
    for (int i = 1; i <= 120; i++) {
        char a[32];
        snprintf(a, sizeof(a), "2001:db8::%x", i);
        add_address(&t->ifp, a, 64, 0);
    }
    icmp6_nodeinfo = 2;
    struct mbuf* m = query(t, "2001:db8::1", NI_QTYPE_NODEADDR, 0, addr_bytes("2001:db8::1"), NI_NODEADDR_FLAG_GLOBAL);
    ni6_respond(m, 40);
    m_freem(m);
    ASSERT_EQ(w().replies.size(), 1u);
    const std::vector<uint8_t>& rep = w().replies.back();
    // 99 records end at 2036 bytes; a hundredth would reach 2056.
    EXPECT_EQ(rep.size(), 56u + 20 * 99) << "as many records as fit in 2048 bytes";
    // The truncate flag tells the asker that addresses were left out.
    EXPECT_EQ((rep[46] << 8 | rep[47]), NI_NODEADDR_FLAG_GLOBAL | NI_NODEADDR_FLAG_TRUNCATE);
}

}  // namespace
