// The boot-time RPC client against a scripted server on the fixture's
// wire: reserved ports, which replies krpccheck lets through and what the
// rest become, the port mapper, and the XDR helpers on chains.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "netinet/in.h"
#include "nfs/krpc.h"
#include "nfs/nfsdiskless.h"
#include "nfs/tests/nfsboot_host_env.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/time.h"

using namespace nfsboot_host;

namespace {

// Calls go out through a Peer that stands in for the network: the fixture gives the interface an
// address, a test sets peer.serve to a function building the reply from the transaction id, and
// call() runs one exchange and flattens what comes back. The tests then check the result, the
// error and the datagrams kept in peer.sent. The XDR tests need no peer; they build chains with
// chain_of, often cut small, and compare the flattened bytes with words().
constexpr uint32_t kProg = 200001;

// Flattens without freeing; the chain stays the caller's.
Bytes chain_bytes(struct mbuf* m) {
    Bytes b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
    return b;
}

// A cut of 0 fills each mbuf up to MLEN. Empty input still gives one mbuf of length 0, so the
// result is never null: the loop runs once because head is null, and n == 0 ends it.
struct mbuf* chain_of(const Bytes& b, size_t cut = 0) {
    struct mbuf* head = nullptr;
    struct mbuf** tail = &head;
    for (size_t at = 0; at < b.size() || head == nullptr;) {
        struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
        const size_t n = std::min(b.size() - at, cut != 0 ? cut : static_cast<size_t>(MLEN));
        if (n != 0) memcpy(mtod(m, void*), b.data() + at, n);
        m->m_len = static_cast<int>(n);
        *tail = m;
        tail = &m->m_next;
        at += n;
        if (n == 0) break;
    }
    return head;
}

// The interface holds kClient/24 for unicast calls to kServer.
class NfsbootKrpc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nfs_boot_setaddress(peer.ifp(), curlwp, htonl(kClient), htonl(kMask), 0), 0);
        server = {16, AF_INET, htons(700), {htonl(kServer)}, {}};
    }
    // Runs while peer is still alive, so the sockets are closed before the world they belong to
    // goes away.
    void TearDown() override {
        for (struct socket* so : held) (void)soclose(so);
    }
    // One call with args; the results (or NULL) in *out.
    int call(const Bytes& args, Bytes* out = nullptr) {
        struct mbuf* m = chain_of(args);
        // m goes in as the arguments and comes out as the results, so the one m_freem below serves
        // both outcomes; after a failure m is null and freeing it does nothing.
        const int error = krpc_call(&server, kProg, 1, 7, &m, nullptr, curlwp);
        if (error == 0 && out != nullptr) *out = chain_bytes(m);
        if (error != 0) {
            EXPECT_EQ(m, nullptr) << "arguments freed on failure";
        }
        m_freem(m);
        return error;
    }
    // Answers every call with reply(xid).
    void answer_with(std::function<Bytes(uint32_t)> reply) {
        // The reply function is captured by value because peer.serve outlives this call. The
        // answer swaps the request's ports, and its first word is the id the client waits for.
        peer.serve = [this, reply](const Datagram& d) {
            peer.answer(kServer, d.dport, d.src, d.sport, reply(get32(d.payload, 0)));
        };
    }
    void occupy(uint16_t port) {
        struct socket* so = nullptr;
        ASSERT_EQ(socreate(AF_INET, &so, SOCK_DGRAM, 0, curlwp, nullptr), 0);
        // Recorded before the bind, so that TearDown closes the socket even when the bind
        // assertion returns early.
        held.push_back(so);
        ASSERT_EQ(nfs_boot_sobind_ipport(so, port, curlwp), 0) << port;
    }
    Peer peer;
    struct sockaddr_in server;
    std::vector<struct socket*> held;
};

// Each value becomes four bytes, most significant first, as on the wire.
Bytes words(std::initializer_list<uint32_t> w) {
    Bytes b;
    for (uint32_t v : w) put32(b, b.size(), v);
    return b;
}

TEST_F(NfsbootKrpc, CallHeaderAndTransactionIds) {
    answer_with([](uint32_t xid) { return words({xid, 1, 0, 0, 0, 0, 42}); });
    Bytes out;
    ASSERT_EQ(call(words({9, 8}), &out), 0);
    ASSERT_EQ(call({}), 0);
    ASSERT_EQ(peer.sent.size(), 2u);
    const Bytes& p = peer.sent[0].payload;
    // 17 words: the id, five words from message type to procedure, 8 + 20 bytes of credential, 8
    // of empty verifier, then the two arguments. 24 + 28 + 8 + 8 = 68.
    ASSERT_EQ(p.size(), 68u);
    const uint32_t xid = get32(p, 0);
    // After flavour 1 and length 20 come seven zero words: five are the credential body, two the
    // null verifier.
    EXPECT_EQ(Bytes(p.begin() + 4, p.end()),
              words({0, 2, kProg, 1, 7, 1, 20, 0, 0, 0, 0, 0, 0, 0, 9, 8}));
    EXPECT_EQ(get32(peer.sent[1].payload, 0), xid + 1);
    EXPECT_EQ(peer.sent[0].sport, 1023);
    EXPECT_EQ(peer.sent[0].dport, 700);
    EXPECT_EQ(out, words({42}));
}

TEST_F(NfsbootKrpc, ForeignTransactionIsIgnoredAndTheWaitGoesOn) {
    peer.serve = [this](const Datagram& d) {
        const uint32_t xid = get32(d.payload, 0);
        // The wrong id arrives first and carries result 1, so taking it would show up as 1 instead
        // of 2 below.
        peer.answer(kServer, 700, d.src, d.sport, words({xid + 1, 1, 0, 0, 0, 0, 1}));
        peer.answer(kServer, 700, d.src, d.sport, words({xid, 1, 0, 0, 0, 0, 2}), hz / 2);
    };
    Bytes out;
    ASSERT_EQ(call({}, &out), 0);
    EXPECT_EQ(out, words({2}));
    EXPECT_EQ(peer.sent.size(), 1u) << "no resend: the right reply came within the first second";
}

TEST_F(NfsbootKrpc, ReservedPortsTriedDownTo512) {
    // Leaves 512 as the one port still free in the range.
    for (uint16_t port = 1023; port >= 513; port--) occupy(port);
    answer_with([](uint32_t xid) { return words({xid, 1, 0, 0, 0, 0}); });
    ASSERT_EQ(call({}), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0].sport, 512);
    // This bind succeeds only if the finished call has given 512 back.
    occupy(512);
    EXPECT_EQ(call({}), EADDRINUSE);
    EXPECT_EQ(peer.sent.size(), 1u) << "nothing sent without a reserved port";
    EXPECT_EQ(peer.log_count("bind failed\n"), 1);
}

TEST_F(NfsbootKrpc, RepliesAndTheirResults) {
    // Words after the id are: 1 for a reply, 0 accepted or 1 denied, then verifier flavour, length
    // and body, then the accept status. A 5-byte verifier takes 8 bytes on the wire, so two words
    // are skipped before status 0 and result 5. For a denial the fourth word is the reject status.
    const struct {
        const char* name;
        std::function<Bytes(uint32_t)> reply;
        int error;
        Bytes results;
    } cases[] = {
        {"verifier body stripped", [](uint32_t x) { return words({x, 1, 0, 6, 8, 0xaaaa, 0xbbbb, 0, 5}); }, 0,
         words({5})},
        {"verifier of 5 bytes padded", [](uint32_t x) { return words({x, 1, 0, 6, 5, 0xaaaa, 0xbb000000, 0, 5}); },
         0, words({5})},
        {"version mismatch", [](uint32_t x) { return words({x, 1, 1, 0, 2, 2}); }, ERPCMISMATCH, {}},
        {"authentication", [](uint32_t x) { return words({x, 1, 1, 1, 1, 0}); }, EAUTH, {}},
        {"other denial", [](uint32_t x) { return words({x, 1, 1, 7, 0, 0}); }, EBADRPC, {}},
        {"program unavailable", [](uint32_t x) { return words({x, 1, 0, 0, 0, 1}); }, EPROGUNAVAIL, {}},
        {"program mismatch", [](uint32_t x) { return words({x, 1, 0, 0, 0, 2, 1, 1}); }, EPROGMISMATCH, {}},
        {"procedure unavailable", [](uint32_t x) { return words({x, 1, 0, 0, 0, 3}); }, EPROCUNAVAIL, {}},
        {"garbage arguments", [](uint32_t x) { return words({x, 1, 0, 0, 0, 4}); }, EBADRPC, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_with(c.reply);
        Bytes out;
        EXPECT_EQ(call({}, &out), c.error);
        // call() leaves out untouched on an error, so there is nothing to compare then.
        if (c.error == 0) {
            EXPECT_EQ(out, c.results);
        }
    }
}

// Replies that cannot be read whole are not taken: the exchange waits on
// to its end.
TEST_F(NfsbootKrpc, UnreadableRepliesAreRefused) {
    // An accepted reply needs 24 bytes even with an empty verifier, which is why 23 is the closest
    // short case.
    const struct {
        const char* name;
        std::function<Bytes(uint32_t)> reply;
    } cases[] = {
        {"16 bytes", [](uint32_t x) { return words({x, 1, 0, 0}); }},
        {"23 bytes", [](uint32_t x) { Bytes b = words({x, 1, 0, 0, 0, 0}); b.pop_back(); return b; }},
        {"verifier past the data", [](uint32_t x) { return words({x, 1, 0, 6, 400, 0}); }},
        {"verifier over 400 bytes", [](uint32_t x) {
             Bytes b = words({x, 1, 0, 6, 404});
             // 404 bytes of verifier and 4 of status are all present and zero, so only the
             // 400-byte limit can refuse this one.
             b.resize(b.size() + 408, 0);
             return b;
         }},
        {"a call, not a reply", [](uint32_t x) { return words({x, 0, 0, 0, 0, 0}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_with(c.reply);
        // The peer lives through all the cases; without this the count of 8 sends would add up.
        peer.sent.clear();
        EXPECT_EQ(call({}), ETIMEDOUT);
        EXPECT_EQ(peer.sent.size(), 8u);
    }
}

TEST_F(NfsbootKrpc, PortMapper) {
    uint16_t port = 0;
    ASSERT_EQ(krpc_portmap(&server, PMAPPROG, 2, IPPROTO_UDP, &port, curlwp), 0);
    EXPECT_EQ(ntohs(port), 111);
    EXPECT_TRUE(peer.sent.empty()) << "the port mapper's own port is known";

    // 0x00010801 is 65536 + 2049, so a port taken from the whole word would differ.
    answer_with([](uint32_t x) { return words({x, 1, 0, 0, 0, 0, 0x00010801}); });
    ASSERT_EQ(krpc_portmap(&server, 100003, 3, IPPROTO_UDP, &port, curlwp), 0);
    EXPECT_EQ(ntohs(port), 2049) << "the low 16 bits";
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0].dport, 111);
    // Bytes 12 to 24 are program, version and procedure: the port mapper, version 2, procedure 3.
    EXPECT_EQ(Bytes(peer.sent[0].payload.begin() + 12, peer.sent[0].payload.begin() + 24),
              words({100000, 2, 3}));
    // The arguments start after 24 + 28 + 8 = 60 bytes: program, version, protocol 17 (UDP) and a
    // zero port.
    EXPECT_EQ(Bytes(peer.sent[0].payload.begin() + 60, peer.sent[0].payload.end()), words({100003, 3, 17, 0}));

    answer_with([](uint32_t x) { return words({x, 1, 0, 0, 0, 0}); });
    EXPECT_EQ(krpc_portmap(&server, 100003, 3, IPPROTO_UDP, &port, curlwp), ENOBUFS) << "no port word";
}

TEST(NfsbootXdr, Strings) {
    world_up();
    const struct {
        // Encoded size is 4 plus the length rounded up to 4: 5 gives 4 + 8 = 12. 2044 fills 2048
        // exactly; 2045 would need 2052 and is refused.
        size_t len;
        bool fits;
        size_t encoded;
    } sizes[] = {{0, true, 4}, {5, true, 12}, {220, true, 224}, {221, true, 228}, {2044, true, 2048},
                 {2045, false, 0}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.len);
        const std::string str(s.len, 'x');
        struct mbuf* m = xdr_string_encode(str.data(), str.size());
        ASSERT_EQ(m != nullptr, s.fits);
        if (m == nullptr) continue;
        Bytes b = chain_bytes(m);
        ASSERT_EQ(b.size(), s.encoded);
        EXPECT_EQ(get32(b, 0), s.len);
        for (size_t i = 4 + s.len; i < b.size(); i++) EXPECT_EQ(b[i], 0) << "pad " << i;
        // Decoded from a chain cut every 3 bytes, with a word after it.
        b.insert(b.end(), {0, 0, 0, 9});
        m_freem(m);
        // With 3-byte pieces even the length word spans two mbufs.
        m = chain_of(b, 3);
        char buf[2100];
        // len is the room for characters on entry, one byte being kept for the terminating NUL,
        // and the copied length on return.
        size_t len = sizeof buf - 1;
        m = xdr_string_decode(m, buf, &len);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(len, s.len);
        EXPECT_EQ(std::string(buf), str);
        // Only the following word remains, so the padding was stripped with the string.
        EXPECT_EQ(chain_bytes(m), words({9}));
        m_freem(m);
    }
}

TEST(NfsbootXdr, StringDecodeLimits) {
    world_up();
    // Copied up to the buffer, stripped whole.
    struct mbuf* m = chain_of(Bytes{0, 0, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0, 0, 0, 0, 1});
    char buf[4];
    size_t len = 3;
    m = xdr_string_decode(m, buf, &len);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(len, 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(chain_bytes(m), words({1}));
    m_freem(m);
    // Longer than the chain: nothing.
    for (const Bytes& b : {Bytes{0, 0, 0, 8, 'a', 'b', 'c', 'd'}, Bytes{0xff, 0xff, 0xff, 0xff, 'a'}, Bytes{0, 0}}) {
        // len is both input and output, so it is set again for each case.
        len = 3;
        EXPECT_EQ(xdr_string_decode(chain_of(b), buf, &len), nullptr);
    }
}

TEST(NfsbootXdr, Addresses) {
    world_up();
    const struct in_addr a = {htonl(0xc6336432)};
    struct mbuf* m = xdr_inaddr_encode(&a);
    ASSERT_NE(m, nullptr);
    // A type word of 1, then each address byte in a word of its own: 20 bytes for 198.51.100.50.
    EXPECT_EQ(chain_bytes(m), words({1, 198, 51, 100, 50}));
    struct in_addr back = {};
    m = xdr_inaddr_decode(m, &back);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(back.s_addr, a.s_addr);
    m_freem(m);
    // Another address type gives 0.0.0.0; the 20 bytes still go.
    m = xdr_inaddr_decode(chain_of(words({2, 198, 51, 100, 50, 7}), 6), &back);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(back.s_addr, 0u);
    EXPECT_EQ(chain_bytes(m), words({7}));
    m_freem(m);
    // Four words are 16 bytes, one short of a whole address.
    EXPECT_EQ(xdr_inaddr_decode(chain_of(words({1, 1, 2, 3})), &back), nullptr);
}

}  // namespace
