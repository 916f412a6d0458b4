// Mbuf chains against a flat byte model: random sequences of every chain
// operation, each step checking the bytes, the packet length and (at the
// end) that every mbuf and cluster went back to its pool; then the edge
// cases one by one, the tags, and kern.mbuf.

#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host_kernel.h"
#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Set by SetUpTestSuite() before mbinit() runs. 16384 pages of 4 KB make the 64 MB named there.
extern int physmem;

namespace {

using Bytes = std::vector<unsigned char>;

// Goes by m_data and m_len alone, so empty mbufs add nothing, a null chain gives an empty vector,
// and the packet header's length is not consulted. That keeps the byte comparison independent of
// pktlen.
Bytes flat(const struct mbuf* m) {
    Bytes b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
    return b;
}

// Sums the m_len fields without looking at the header, so that a test can hold the result against
// pktlen.
int total(const struct mbuf* m) {
    int n = 0;
    for (; m != nullptr; m = m->m_next) n += m->m_len;
    return n;
}

// Freed objects parked in the pool cache still count as out of the underlying pool. The invalidate
// pushes them back first, so that pr_nout stands for objects really in use and two readings can be
// compared.
unsigned out(pool_cache_t pc) {
    pool_cache_invalidate(pc);
    return pc->pc_pool.pr_nout;
}

// Leak check around each test: SetUp() notes how many mbufs and clusters are out, and TearDown()
// demands the same numbers. A test must therefore free every chain it still holds, including the
// copies.
class Mbuf : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once for each suite, so for Mbuf and again for MbufSysctl. The null checks make the
        // second run skip whatever the process has already set up, and mb_cache stands for the
        // whole mbinit() block.
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        if (mb_cache == nullptr) {
            physmem = 16384;  // 64 MB
            sysctl_basenode_init();
            mbinit();
        }
    }
    void SetUp() override {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        // The baseline need not be zero: mbufs that were already out before the test are not held
        // against it.
        mb0_ = out(mb_cache);
        mcl0_ = out(mcl_cache);
    }
    void TearDown() override {
        EXPECT_EQ(out(mb_cache), mb0_) << "mbufs not returned";
        EXPECT_EQ(out(mcl_cache), mcl0_) << "clusters not returned";
    }
    unsigned mb0_ = 0, mcl0_ = 0;
};

// A packet of the given piece lengths; pieces over 224 bytes (or marked
// negative) take clusters.  Byte i of the packet is seed + i.
struct mbuf* packet(std::initializer_list<int> pieces, unsigned char seed = 1) {
    struct mbuf* top = nullptr;
    struct mbuf** mp = &top;
    int at = 0;
    for (int p : pieces) {
        // The first mbuf has the lower threshold MHLEN, since its packet header takes part of the
        // internal data area. A negative piece forces a cluster even where the bytes would fit, as
        // with -100.
        const bool cl = p < 0 || p > MLEN || (top == nullptr && p > MHLEN);
        const int n = p < 0 ? -p : p;
        struct mbuf* m = top == nullptr ? m_gethdr(MBUF_WAIT, MT_DATA) : m_get(MBUF_WAIT, MT_DATA);
        if (cl) m_clget(m, MBUF_WAIT);
        // The value wraps at 256: with seed 1, byte 254 is 255 and byte 255 is 0. seq() wraps the
        // same way, so the two stay comparable for long packets.
        for (int i = 0; i < n; ++i) m->m_data[i] = static_cast<char>(seed + at + i);
        m->m_len = n;
        at += n;
        *mp = m;
        // mp points at the link to fill next, first top itself and then the m_next of the newest
        // mbuf, so the head needs no separate case.
        mp = &m->m_next;
    }
    top->m_pkthdr.pktlen = at;
    return top;
}

// What packet() with the same seed holds from offset from onwards. seq(100, 1, 10) starts with 11
// and equals bytes 10 to 109 of a seed 1 packet.
Bytes seq(int n, unsigned char seed = 1, int from = 0) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<unsigned char>(seed + from + i);
    return b;
}

// ---- Random sequences against the model.

struct Model {
    struct mbuf* m = nullptr;
    Bytes bytes;
    std::vector<std::pair<struct mbuf*, Bytes>> copies;  // shared copies and their bytes
};

// An ASSERT in here leaves just this function, not the test. The caller has to look at
// HasFatalFailure() to stop. The copies are compared too, because a write into a cluster they
// share would show up there and not in m.
void check(const Model& s, const char* step) {
    ASSERT_NE(s.m, nullptr) << step;
    ASSERT_TRUE(s.m->m_flags & M_PKTHDR) << step;
    ASSERT_EQ(s.m->m_pkthdr.pktlen, total(s.m)) << step;
    ASSERT_EQ(flat(s.m), s.bytes) << step;
    for (const auto& [c, b] : s.copies) ASSERT_EQ(flat(c), b) << step << ": a copy changed";
}

// Runs 60 seeds of 120 steps, 7200 operations in all. The generator is seeded with the traced
// number, so a failing sequence can be repeated from its seed. Each case applies one operation to
// the chain and the same change to s.bytes, and check() then compares the two.
TEST_F(Mbuf, RandomChainOperationsMatchAFlatModel) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        // Gives 0 to n - 1, and 0 for n of zero or less without drawing from the generator.
        // Callers add 1 to the argument when the upper bound itself is a wanted value, as in
        // rnd(len + 1).
        auto rnd = [&](int n) { return n <= 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(n)); };
        Model s;
        s.m = packet({100, 300, 50, -2000, 7}, static_cast<unsigned char>(seed));
        s.bytes = flat(s.m);
        for (int step = 0; step < 120; ++step) {
            const int len = static_cast<int>(s.bytes.size());
            const int op = rnd(16);
            std::string name = "op " + std::to_string(op) + " step " + std::to_string(step);
            switch (op) {
            case 0: {  // share: a copy that must never change afterwards
                const int off = rnd(len + 1), n = rnd(len - off + 1);
                struct mbuf* c = m_copym(s.m, off, n, MBUF_WAIT);
                // An empty range has no bytes to compare, and the case accepts a null result as
                // well as a chain: m_freem() takes either.
                if (n == 0) {
                    m_freem(c);
                    break;
                }
                ASSERT_NE(c, nullptr);
                Bytes want(s.bytes.begin() + off, s.bytes.begin() + off + n);
                ASSERT_EQ(flat(c), want);
                // At most four copies are kept, which bounds the memory in use while still leaving
                // shared clusters around for the later writes to run into.
                if (s.copies.size() < 4) s.copies.push_back({c, want});
                else m_freem(c);
                break;
            }
            case 1: {  // deep copy
                const int off = rnd(len), n = 1 + rnd(len - off);
                struct mbuf* c = m_dup(s.m, off, n, MBUF_WAIT);
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(flat(c), Bytes(s.bytes.begin() + off, s.bytes.begin() + off + n));
                // The packet length is checked just for copies that begin at the packet's start.
                if (off == 0) {
                    EXPECT_EQ(c->m_pkthdr.pktlen, n);
                }
                m_freem(c);
                break;
            }
            case 2: {  // copyback, possibly past the end
                // A write beyond the end must fill the gap with zeros. With len 100, off 130 and n
                // 10 the model grows to 140 and bytes 100 to 129 are 0. With n 0 at the same
                // offset it still grows to 130, so the chain is expected to be extended even when
                // no bytes are written.
                const int off = rnd(len + 50), n = rnd(600);
                Bytes b(static_cast<size_t>(n));
                for (auto& x : b) x = static_cast<unsigned char>(rng());
                m_copyback(s.m, off, n, b.data());
                if (off + n > len) s.bytes.resize(static_cast<size_t>(off + n), 0);
                std::copy(b.begin(), b.end(), s.bytes.begin() + off);
                break;
            }
            case 3: {  // copy-on-write copyback inside the packet
                if (len == 0) break;
                // The range stays within the packet because m_copyback_cow() does not extend it.
                // The result is assigned to s.m, as the chain may come back with a different head.
                const int off = rnd(len), n = rnd(len - off + 1);
                Bytes b(static_cast<size_t>(n));
                for (auto& x : b) x = static_cast<unsigned char>(rng());
                s.m = m_copyback_cow(s.m, off, n, b.data(), MBUF_WAIT);
                std::copy(b.begin(), b.end(), s.bytes.begin() + off);
                break;
            }
            case 4: {  // makewritable, then write through the pointers
                if (len == 0) break;
                const int off = rnd(len), n = 1 + rnd(len - off);
                ASSERT_EQ(m_makewritable(&s.m, off, n, MBUF_WAIT), 0);
                // Making the range writable must not change any byte. This is checked before the
                // loop below alters both sides.
                check(s, "makewritable");
                int at = 0;
                // at is the packet offset of the current mbuf's first byte; the update adds m_len
                // before moving on to the next mbuf. Bytes inside the range are complemented in
                // the chain and in the model, so each of them changes, and a write that leaks into
                // a shared copy is caught by check().
                for (struct mbuf* m = s.m; m != nullptr; at += m->m_len, m = m->m_next)
                    for (int i = 0; i < m->m_len; ++i)
                        if (at + i >= off && at + i < off + n) {
                            ASSERT_FALSE(M_READONLY(m)) << "byte " << at + i << " still read-only";
                            m->m_data[i] = static_cast<char>(~m->m_data[i]);
                            s.bytes[static_cast<size_t>(at + i)] = static_cast<unsigned char>(~s.bytes[static_cast<size_t>(at + i)]);
                        }
                break;
            }
            case 5: {  // trim the front or the back
                // A positive count trims the front and a negative one the back. n reaches len / 2
                // + 1, which exceeds len just when the packet is empty; std::min and std::max keep
                // the model in bounds there, as m_adj() is expected to do for the chain.
                const int n = rnd(len / 2 + 2);
                if (rnd(2)) {
                    m_adj(s.m, n);
                    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + std::min(n, len));
                } else {
                    m_adj(s.m, -n);
                    s.bytes.resize(static_cast<size_t>(std::max(0, len - n)));
                }
                break;
            }
            case 6: {  // pullup
                const int n = 1 + rnd(MHLEN);
                // A pullup of more bytes than the packet has would fail and free the chain, and
                // the model would have nothing left to go on with.
                if (n > len) break;
                s.m = m_pullup(s.m, n);
                ASSERT_NE(s.m, nullptr);
                ASSERT_GE(s.m->m_len, n);
                break;
            }
            case 7: {  // split and rejoin
                // Both ends are allowed. At 0 the front keeps its header and no bytes; at len the
                // tail is an empty mbuf with a header, so t is not null in either case.
                const int at = rnd(len + 1);
                struct mbuf* t = m_split(s.m, at, MBUF_WAIT);
                ASSERT_NE(t, nullptr);
                ASSERT_EQ(s.m->m_pkthdr.pktlen, at);
                ASSERT_EQ(t->m_pkthdr.pktlen, len - at);
                ASSERT_EQ(total(t), len - at);
                ASSERT_EQ(flat(s.m), Bytes(s.bytes.begin(), s.bytes.begin() + at));
                // The tail gives its header back before rejoining.
                m_tag_delete_chain(t, nullptr);
                // Without this the rejoined chain would carry a second packet header in its
                // middle. m_split() cut the front's length to at, so the full length is put back
                // by hand after m_cat().
                t->m_flags &= ~M_PKTHDR;
                m_cat(s.m, t);
                s.m->m_pkthdr.pktlen = len;
                break;
            }
            case 8: {  // prepend
                // n is at most MHLEN, so the new space lies in the first mbuf and can be filled
                // through its m_data. m_prepend() leaves both the contents and pktlen to the
                // caller, hence the fill and the addition here.
                const int n = 1 + rnd(MHLEN);
                s.m = m_prepend(s.m, n, MBUF_WAIT);
                ASSERT_NE(s.m, nullptr);
                for (int i = 0; i < n; ++i) s.m->m_data[i] = static_cast<char>(i * 3);
                s.m->m_pkthdr.pktlen += n;
                Bytes h(static_cast<size_t>(n));
                for (int i = 0; i < n; ++i) h[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 3);
                s.bytes.insert(s.bytes.begin(), h.begin(), h.end());
                break;
            }
            case 9: {  // append
                const int n = rnd(500);
                Bytes b(static_cast<size_t>(n), static_cast<unsigned char>(step));
                // 1 means that all bytes were stored. Unlike m_prepend(), m_append() updates
                // pktlen itself, which check() relies on. n may be 0.
                ASSERT_EQ(m_append(s.m, n, b.data()), 1);
                s.bytes.insert(s.bytes.end(), b.begin(), b.end());
                break;
            }
            case 10: {  // pulldown with or without an offset pointer
                if (len == 0) break;
                // The length is capped at MCLBYTES because the result must be contiguous in one
                // mbuf, and m_pulldown() refuses anything longer.
                const int off = rnd(len), n = 1 + rnd(std::min(len - off, MCLBYTES));
                int where = -1;
                const bool want_off = rnd(2);
                struct mbuf* p = m_pulldown(s.m, off, n, want_off ? &where : nullptr);
                ASSERT_NE(p, nullptr);
                // Without an offset pointer the wanted bytes must start right at p's m_data, so
                // the comparison below uses offset 0.
                if (!want_off) where = 0;
                ASSERT_GE(p->m_len - where, n);
                ASSERT_EQ(memcmp(p->m_data + where, s.bytes.data() + off, static_cast<size_t>(n)), 0);
                ASSERT_FALSE(M_READONLY(p));
                break;
            }
            case 11: {  // defragment
                struct mbuf* d = m_defrag(s.m, MBUF_WAIT);
                ASSERT_NE(d, nullptr);
                s.m = d;
                break;
            }
            case 12: {  // copy the whole packet, compare, free
                struct mbuf* c = m_copypacket(s.m, MBUF_WAIT);
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(flat(c), s.bytes);
                ASSERT_EQ(c->m_pkthdr.pktlen, len);
                m_freem(c);
                break;
            }
            case 13: {  // copydata of a random range
                const int off = rnd(len + 1), n = rnd(len - off + 1);
                Bytes b(static_cast<size_t>(n));
                m_copydata(s.m, off, n, b.data());
                ASSERT_EQ(b, Bytes(s.bytes.begin() + off, s.bytes.begin() + off + n));
                break;
            }
            case 14: {  // getptr
                // loc equal to len is a valid position with no byte behind it, so the mbuf is
                // required but the contents are compared just for loc below len.
                const int loc = rnd(len + 1);
                int o = -1;
                struct mbuf* p = m_getptr(s.m, loc, &o);
                ASSERT_NE(p, nullptr);
                if (loc < len) {
                    ASSERT_EQ(static_cast<unsigned char>(p->m_data[o]), s.bytes[static_cast<size_t>(loc)]);
                }
                break;
            }
            case 15: {  // drop a shared copy
                // Dropping copies in mid-run lets reference counts fall again, so later steps also
                // meet clusters that were shared once and have a single user now.
                if (s.copies.empty()) break;
                const size_t i = static_cast<size_t>(rnd(static_cast<int>(s.copies.size())));
                m_freem(s.copies[i].first);
                s.copies.erase(s.copies.begin() + static_cast<long>(i));
                break;
            }
            }
            check(s, name.c_str());
            // Needed for failures inside check(), which return from check() alone. The chains are
            // not freed on this path, so TearDown() may report leaks on top of the real failure.
            if (HasFatalFailure()) return;
        }
        for (auto& c : s.copies) m_freem(c.first);
        m_freem(s.m);
    }
}

// ---- Edge cases.

TEST_F(Mbuf, CopyAllKeepsThePacketLengthAndAnExplicitLengthSetsIt) {
    // M_COPYALL takes the length from the packet, 400. A copy of 150 bytes ends 50 bytes into the
    // second mbuf, and its header must say 150 rather than repeat the original's 400.
    struct mbuf* m = packet({100, 300});
    m->m_pkthdr.pktlen = 400;
    struct mbuf* a = m_copym(m, 0, M_COPYALL, MBUF_WAIT);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->m_pkthdr.pktlen, 400);
    EXPECT_EQ(flat(a), flat(m));
    struct mbuf* b = m_copym(m, 0, 150, MBUF_WAIT);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->m_pkthdr.pktlen, 150);
    EXPECT_EQ(total(b), 150);
    m_freem(a);
    m_freem(b);
    m_freem(m);
}

TEST_F(Mbuf, TheOwnerOfASharedClusterFreedFirstLivesUntilTheLastCopyGoes) {
    struct mbuf* m = packet({-1000});
    struct mbuf* c = m_copym(m, 10, 100, MBUF_WAIT);
    ASSERT_NE(c, nullptr);
    // Both users count, and while there are two of them neither may write, the owner included.
    EXPECT_EQ(m_ext_of(c)->ext_refcnt, 2u);
    EXPECT_TRUE(M_READONLY(c));
    EXPECT_TRUE(M_READONLY(m));
    const unsigned before = out(mcl_cache);
    m_freem(m);  // the owner: cluster and mbuf stay
    EXPECT_EQ(out(mcl_cache), before);
    EXPECT_EQ(m_ext_of(c)->ext_refcnt, 1u);
    // The copy began at offset 10, so it must still read 11, 12 and so on after the owner's
    // m_freem().
    EXPECT_EQ(flat(c), seq(100, 1, 10));
    EXPECT_FALSE(M_READONLY(c));  // the last user may write
    m_freem(c);  // now the cluster and both mbufs go (checked in TearDown)
    EXPECT_EQ(out(mcl_cache), before - 1);
}

TEST_F(Mbuf, SplitAtTheVeryEnd) {
    struct mbuf* m = packet({100, 50});
    struct mbuf* t = m_split(m, 150, MBUF_WAIT);  // with a header: an empty header mbuf
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->m_flags & M_PKTHDR);
    EXPECT_EQ(t->m_pkthdr.pktlen, 0);
    EXPECT_EQ(total(t), 0);
    EXPECT_EQ(m->m_pkthdr.pktlen, 150);
    m_freem(t);
    // Without a header: nothing to return.
    struct mbuf* second = m->m_next;
    // 50 is the full length of this plain mbuf. Null here means there is no tail, not that the
    // call failed, and the chain stays with the caller.
    EXPECT_EQ(m_split(second, 50, MBUF_WAIT), nullptr);
    EXPECT_EQ(second->m_len, 50);
    m_freem(m);
}

TEST_F(Mbuf, PullupOf201) {
    // A header first mbuf cannot hold 201 bytes: the chain is freed.
    const uint32_t before = MPFail;
    // The packets are handed over without keeping a pointer, since a failed pullup frees them;
    // TearDown() would notice if it did not. The first has a cluster at its head, the second keeps
    // its bytes in the header mbuf, and both must fail.
    EXPECT_EQ(m_pullup(packet({-1000, 300}), 201), nullptr);
    EXPECT_EQ(m_pullup(packet({100, 300}), 201), nullptr);
    EXPECT_EQ(MPFail, before + 2);
    // A plain first mbuf whose data starts early enough grows in place.
    struct mbuf* p = m_get(MBUF_WAIT, MT_DATA);
    p->m_len = 10;
    memcpy(p->m_data, seq(10).data(), 10);
    struct mbuf* q = m_get(MBUF_WAIT, MT_DATA);
    q->m_len = 200;
    memcpy(q->m_data, seq(200, 1, 10).data(), 200);
    p->m_next = q;
    // p needs 191 bytes more than its 10. They fit behind its data, so p itself comes back with
    // 201 bytes and q keeps the last 9.
    struct mbuf* r = m_pullup(p, 201);
    ASSERT_EQ(r, p);
    EXPECT_EQ(r->m_len, 201);
    EXPECT_EQ(flat(r), seq(210));
    m_freem(r);
}

TEST_F(Mbuf, PulldownOf2049FailsAnd2048OverTwoMbufsBuildsACluster) {
    // The packet has 3000 bytes, so the refusal comes from the length exceeding one cluster and
    // not from missing data. The chain is freed on failure, which is why no pointer to it is kept.
    EXPECT_EQ(m_pulldown(packet({-1500, -1500}), 0, 2049, nullptr), nullptr);
    struct mbuf* m = packet({-1500, -1500});
    int off = -1;
    // Bytes 100 to 2147 cross the boundary at 1500: 1400 come from the first mbuf and 648 from the
    // second. They fill a cluster exactly, and the rest of the packet must keep its order around
    // it.
    struct mbuf* p = m_pulldown(m, 100, 2048, &off);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->m_flags & M_EXT);
    EXPECT_GE(p->m_len - off, 2048);
    EXPECT_EQ(memcmp(p->m_data + off, seq(2048, 1, 100).data(), 2048), 0);
    EXPECT_EQ(flat(m), seq(3000));
    m_freem(m);
}

TEST_F(Mbuf, PulldownInsideASharedClusterMakesAPrivateCopy) {
    struct mbuf* m = packet({-1000});
    struct mbuf* c = m_copym(m, 0, M_COPYALL, MBUF_WAIT);
    int off = -1;
    // Bytes 100 to 149 are already contiguous, so the copy is made just because the cluster is
    // shared. The caller may write to what m_pulldown() returns, as the next lines do.
    struct mbuf* p = m_pulldown(c, 100, 50, &off);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(M_READONLY(p));
    p->m_data[off] = 'x';  // never seen by the original
    EXPECT_EQ(flat(m), seq(1000));
    Bytes want = seq(1000);
    want[100] = 'x';
    EXPECT_EQ(flat(c), want);
    m_freem(c);
    // Length 0 inside an mbuf with an offset pointer: that mbuf, unchanged.
    EXPECT_EQ(m_pulldown(m, 10, 0, &off), m);
    EXPECT_EQ(off, 10);
    EXPECT_EQ(flat(m), seq(1000));
    m_freem(m);
}

TEST_F(Mbuf, TrimFromTheBackPastTheLastMbuf) {
    struct mbuf* m = packet({100, 50, 20});
    // The packet has 170 bytes. Taking 60 off the end empties the last mbuf of its 20 and leaves
    // 10 of the 50 before it. The later trim of 1000 exceeds what is left and must stop at zero.
    m_adj(m, -60);
    EXPECT_EQ(m->m_pkthdr.pktlen, 110);
    EXPECT_EQ(flat(m), seq(110));
    EXPECT_EQ(m->m_next->m_len, 10);
    EXPECT_EQ(m->m_next->m_next->m_len, 0);  // stays in the chain, empty
    m_adj(m, -1000);
    EXPECT_EQ(m->m_pkthdr.pktlen, 0);
    EXPECT_EQ(total(m), 0);
    m_freem(m);
}

TEST_F(Mbuf, GetptrAtTheLength) {
    struct mbuf* m = packet({100, 50});
    int off = -1;
    // The position just past the last byte is reported as the last mbuf with its full length, 50,
    // as the offset. One step further, or a negative position, gives null.
    EXPECT_EQ(m_getptr(m, 150, &off), m->m_next);
    EXPECT_EQ(off, 50);
    EXPECT_EQ(m_getptr(m, 151, &off), nullptr);
    EXPECT_EQ(m_getptr(m, -1, &off), nullptr);
    m_freem(m);
}

TEST_F(Mbuf, CopybackOverASharedClusterLeavesTheOtherCopyAlone) {
    struct mbuf* m = packet({-1000});
    struct mbuf* c = m_copym(m, 0, M_COPYALL, MBUF_WAIT);
    const Bytes junk(300, 0xee);
    // The owner of the cluster does the writing here. Bytes 100 to 399 must change in m alone, and
    // since the range lies inside the packet, pktlen stays 1000.
    m_copyback(m, 100, 300, junk.data());
    EXPECT_EQ(flat(c), seq(1000));
    Bytes want = seq(1000);
    std::copy(junk.begin(), junk.end(), want.begin() + 100);
    EXPECT_EQ(flat(m), want);
    EXPECT_EQ(m->m_pkthdr.pktlen, 1000);
    m_freem(c);
    m_freem(m);
}

// A copy-back at offset 0 over a read-only first mbuf keeps the caller's
// head: the same mbuf, first, with its packet header, nothing lost or
// leaked (TearDown), the other copy untouched.  A head that can let go of
// its storage holds the new bytes itself.
TEST_F(Mbuf, CopybackOverAReadOnlyHeadKeepsTheHead) {
    struct Case {
        const char* what;
        int len;           // bytes written at offset 0
        bool into_copy;    // write into the sharing copy, not the owner
        bool private_ro;   // no copy: the head's own storage is read-only
        bool head_holds;   // the head ends up holding the first bytes
    };
    // The first mbuf of the packet below holds 300 bytes and the second 100. A write of 10 stays
    // within the head, while 350 replaces it entirely and runs 50 bytes into the second mbuf.
    const Case cases[] = {
        {"owner of a shared cluster", 10, false, false, false},
        {"owner, the whole first mbuf and more", 350, false, false, false},
        {"sharer of a cluster", 10, true, false, true},
        {"sharer, the whole first mbuf and more", 350, true, false, true},
        {"alone on read-only storage", 10, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct mbuf* m = packet({-300, 100});
        struct mbuf* other = nullptr;
        // Clearing M_EXT_RW makes the head read-only with nobody sharing it. other stays null in
        // that case, which the comparison and the m_freem() further down allow for.
        if (c.private_ro) m->m_flags &= ~M_EXT_RW;
        else other = m_copym(m, 0, M_COPYALL, MBUF_WAIT);
        struct mbuf* target = c.into_copy ? other : m;
        // target is the chain written to and other the one that must keep its bytes, so the roles
        // are swapped when the copy is the one being written.
        if (c.into_copy) other = m;
        ASSERT_TRUE(M_READONLY(target));
        const Bytes junk(static_cast<size_t>(c.len), 0xee);
        m_copyback(target, 0, c.len, junk.data());
        Bytes want = seq(400);
        std::copy(junk.begin(), junk.end(), want.begin());
        EXPECT_TRUE(target->m_flags & M_PKTHDR);
        EXPECT_EQ(target->m_pkthdr.pktlen, 400);
        EXPECT_EQ(flat(target), want);
        if (other != nullptr) { EXPECT_EQ(flat(other), seq(400)); }
        if (c.head_holds) {
            // Ten bytes is the shortest write in the table, so this much must be in the head
            // itself for each marked case.
            ASSERT_GE(target->m_len, 10);
            EXPECT_EQ(memcmp(mtod(target, char*), junk.data(), 10), 0);
        }
        m_freem(target);
        m_freem(other);
    }
}

// A write past the end of the chain that the chain does not reach (no
// extension, or a failed one) leaves the packet length at the chain's.
TEST_F(Mbuf, CopybackPastTheEndNeverSetsTheLengthPastTheChain) {
    const Bytes junk(3000, 0xee);
    struct mbuf* m = packet({100});
    // The packet ends at 100, so a copy-on-write at 150 has nothing to replace: it must not extend
    // the chain nor raise pktlen. m_makewritable() on a range past the end likewise succeeds and
    // changes nothing.
    m = m_copyback_cow(m, 150, 10, junk.data(), MBUF_WAIT);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_pkthdr.pktlen, 100);
    EXPECT_EQ(m_makewritable(&m, 120, 10, MBUF_WAIT), 0);
    EXPECT_EQ(m->m_pkthdr.pktlen, 100);
    // No cluster to be had: the extension stops at what plain mbufs and
    // the last one's room hold, or sooner.
    (void)out(mcl_cache);
    const unsigned limit = mcl_cache->pc_pool.pr_hardlimit;
    // The out() call has emptied the cache, so no free cluster is left to be handed out from
    // there. A hard limit equal to the number in use then makes the pool refuse any further
    // cluster.
    pool_sethardlimit(&mcl_cache->pc_pool, static_cast<int>(mcl_cache->pc_pool.pr_nout), nullptr, 0);
    m_copyback(m, 250, 3000, junk.data());
    // Put back before the checks, so that the tests after this one can get clusters again even
    // when a check fails.
    pool_sethardlimit(&mcl_cache->pc_pool, static_cast<int>(limit), nullptr, 0);
    // The gap from 100 to 250 was not bridged, so none of the data was written. What was added
    // along the way may stay, but pktlen must agree with it.
    EXPECT_LT(total(m), 250);
    EXPECT_EQ(m->m_pkthdr.pktlen, total(m));
    m_freem(m);
}

TEST_F(Mbuf, AppendAfterASharedClusterTakesNewMbufs) {
    struct mbuf* m = packet({-100});
    struct mbuf* c = m_copym(m, 0, M_COPYALL, MBUF_WAIT);
    const Bytes add(30, 7);
    EXPECT_EQ(m_append(m, 30, add.data()), 1);
    // The cluster has plenty of room behind the 100 bytes, but c shares it, so the 30 new bytes
    // must go into another mbuf.
    EXPECT_EQ(m->m_len, 100);  // not written into the shared cluster
    EXPECT_EQ(flat(c), seq(100));
    EXPECT_EQ(m->m_pkthdr.pktlen, 130);
    m_freem(c);
    m_freem(m);
}

TEST_F(Mbuf, DevgetBuildsAPacketAndRejectsBadTrailers) {
    Bytes buf = seq(1000);
    struct mbuf* m = m_devget(reinterpret_cast<char*>(buf.data()), 1000, 0, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_pkthdr.pktlen, 1000);
    EXPECT_EQ(flat(m), buf);
    m_freem(m);
    // Trailer form: from off0 + 4, wrapping to the start.
    m = m_devget(reinterpret_cast<char*>(buf.data()), 100, 20, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    Bytes want(buf.begin() + 24, buf.begin() + 100);
    want.insert(want.end(), buf.begin(), buf.begin() + 20);
    EXPECT_EQ(flat(m), want);
    m_freem(m);
    // 97 + 4 is 101, past the 100 bytes there are, so there is no room for the trailer. A packet
    // of length 0 is refused as well.
    EXPECT_EQ(m_devget(reinterpret_cast<char*>(buf.data()), 100, 97, nullptr, nullptr), nullptr);
    EXPECT_EQ(m_devget(reinterpret_cast<char*>(buf.data()), 0, 0, nullptr, nullptr), nullptr);
}

TEST_F(Mbuf, CopyPanicsNameTheBadArguments) {
    struct mbuf* m = packet({10});
    char b[20];
    HOST_EXPECT_PANIC(m_copydata(m, -1, 1, b), "m_copydata: off -1, len 1");
    // The messages give the state at the point of failure, with the original arguments in
    // parentheses. Here 5 of the 10 bytes were copied before the chain ended. In the last case 11
    // less the mbuf's 10 bytes leaves off 1.
    HOST_EXPECT_PANIC(m_copydata(m, 5, 10, b), "m=NULL, off=0 (5), len=5 (5)");
    HOST_EXPECT_PANIC(m_copym(m, 0, -2, MBUF_WAIT), "m_copym: off 0, len -2");
    HOST_EXPECT_PANIC(m_copym(m, 11, 1, MBUF_WAIT), "m_copym: m == 0, off 1");
    m_freem(m);
}

// ---- Tags.

TEST_F(Mbuf, TagsTravelWithCopiesAndDeleteFromTheMiddle) {
    struct mbuf* m = packet({10});
    for (int i = 1; i <= 4; ++i) {
        struct m_tag* t = m_tag_get(i, 4, MBUF_WAIT);
        ASSERT_NE(t, nullptr);
        memcpy(m_tag_data(t), &i, 4);
        m_tag_prepend(m, t);
    }
    // List: 4 3 2 1.
    struct m_tag* t3 = m_tag_find(m, 3, nullptr);
    ASSERT_NE(t3, nullptr);
    // The search resumes after the given tag, and no second tag with id 3 follows it.
    EXPECT_EQ(m_tag_find(m, 3, t3), nullptr);  // never the start tag itself
    struct mbuf* c = m_copypacket(m, MBUF_WAIT);
    std::vector<int> order;
    for (struct m_tag* t = m_tag_first(c); t != nullptr; t = m_tag_next(c, t)) order.push_back(t->m_tag_id);
    EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1}));
    // Deletes t3 and all tags behind it, that is 3, 2 and 1, so t3 must not be used afterwards.
    // The copy c has its own tags and is not affected.
    m_tag_delete_chain(m, t3);
    order.clear();
    for (struct m_tag* t = m_tag_first(m); t != nullptr; t = m_tag_next(m, t)) order.push_back(t->m_tag_id);
    EXPECT_EQ(order, (std::vector<int>{4}));
    // A length out of range gives null even with MBUF_WAIT, since waiting could not help.
    EXPECT_EQ(m_tag_get(1, -1, MBUF_WAIT), nullptr);
    EXPECT_EQ(m_tag_get(1, 70000, MBUF_WAIT), nullptr);
    m_freem(c);  // tags go with the packets
    m_freem(m);
}

// ---- kern.mbuf.

class MbufSysctl : public Mbuf {
protected:
    int sysctl(std::initializer_list<int> path, void* oldv, size_t* oldlenp, const void* newv, size_t newlen) {
        std::vector<int> name(path);
        const struct sys___sysctl_args a = {name.data(), static_cast<u_int>(name.size()), oldv, oldlenp, newv, newlen};
        register_t rv = 0;
        return sys___sysctl(curlwp, &a, &rv);
    }
    kauth_test::acting_as root_{kauth_test::kRoot};

public:
    // Public because type_count() is a free function and cannot call the protected sysctl().
    int stats(void* oldv, size_t* oldlenp) { return sysctl({1, KERN_MBUF, MBUF_STATS}, oldv, oldlenp, nullptr, 0); }
};

TEST_F(MbufSysctl, LeavesAndLimits) {
    int v = 0;
    size_t len = sizeof v;
    ASSERT_EQ(sysctl({1, KERN_MBUF, MBUF_MSIZE}, &v, &len, nullptr, 0), 0);
    EXPECT_EQ(v, 256);
    ASSERT_EQ(sysctl({1, KERN_MBUF, MBUF_MCLBYTES}, &v, &len, nullptr, 0), 0);
    EXPECT_EQ(v, 2048);
    ASSERT_EQ(sysctl({1, KERN_MBUF, MBUF_NMBCLUSTERS}, &v, &len, nullptr, 0), 0);
    EXPECT_EQ(v, nmbclusters);
    EXPECT_LE(nmbclusters_limit(), 16384);
    const int cur = nmbclusters;
    // The cluster limit can be raised but not lowered, so one below the current value is refused,
    // as is one above nmbclusters_limit(). Neither attempt may change the variable.
    int nv = cur - 1;
    EXPECT_EQ(sysctl({1, KERN_MBUF, MBUF_NMBCLUSTERS}, nullptr, nullptr, &nv, sizeof nv), EINVAL);
    nv = nmbclusters_limit() + 1;
    EXPECT_EQ(sysctl({1, KERN_MBUF, MBUF_NMBCLUSTERS}, nullptr, nullptr, &nv, sizeof nv), EINVAL);
    EXPECT_EQ(nmbclusters, cur);
    nv = -1;
    EXPECT_EQ(sysctl({1, KERN_MBUF, MBUF_MBLOWAT}, nullptr, nullptr, &nv, sizeof nv), EINVAL);
    nv = 20;
    EXPECT_EQ(sysctl({1, KERN_MBUF, MBUF_MCLLOWAT}, nullptr, nullptr, &nv, sizeof nv), 0);
    EXPECT_EQ(mcllowat, 20);
    nv = 8;
    EXPECT_EQ(sysctl({1, KERN_MBUF, MBUF_MCLLOWAT}, nullptr, nullptr, &nv, sizeof nv), 0);

    // The statistics record: 540 bytes, the drain counter seventh, the
    // per-type counts after it.
    struct mbuf* a = m_get(MBUF_WAIT, MT_SONAME);
    m_reclaim(nullptr, 0);
    unsigned char rec[600];
    len = sizeof rec;
    ASSERT_EQ(sysctl({1, KERN_MBUF, MBUF_STATS}, rec, &len, nullptr, 0), 0);
    ASSERT_EQ(len, 540u);
    uint32_t drain;
    // Six 4-byte counters come first, which puts the seventh at 24. The 2-byte type counts start
    // at 28, and 28 + 256 * 2 gives the 540 bytes.
    memcpy(&drain, rec + 24, 4);
    EXPECT_EQ(drain, mbstat.m_drain);
    EXPECT_GE(drain, 1u);
    uint16_t soname;
    memcpy(&soname, rec + 28 + 2 * MT_SONAME, 2);
    EXPECT_GE(soname, 1);
    m_free(a);
    len = sizeof rec;
    ASSERT_EQ(sysctl({1, KERN_MBUF, MBUF_STATS}, rec, &len, nullptr, 0), 0);
    uint16_t after;
    memcpy(&after, rec + 28 + 2 * MT_SONAME, 2);
    EXPECT_EQ(after, soname - 1);
}

}  // namespace

namespace {

// The per-type count of kern.mbuf.stats for type.
uint16_t type_count(MbufSysctl& t, int type) {
    unsigned char rec[540];
    size_t len = sizeof rec;
    EXPECT_EQ(t.stats(rec, &len), 0);
    uint16_t n;
    memcpy(&n, rec + 28 + 2 * type, 2);
    return n;
}

}  // namespace

// Enough packets to empty and refill the CPU's groups several times, so
// the counts go through the cached and the pool cache's own paths of both
// allocation and release; a shared cluster takes the storage release.
TEST_F(MbufSysctl, TypeCountsFollowEveryAllocationAndReleasePath) {
    // The counts are compared with this starting value, so mbufs of the type that were already out
    // do not matter.
    const uint16_t before = type_count(*this, MT_OOBDATA);
    constexpr int kPackets = 100;
    std::vector<struct mbuf*> packets;
    for (int i = 0; i < kPackets; ++i) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_OOBDATA);
        ASSERT_NE(m, nullptr);
        // Even packets get a cluster, 50 of the 100. packets[0] is among them, which the shared
        // copy below depends on.
        if (i % 2 == 0) {
            m_clget(m, MBUF_WAIT);
            ASSERT_TRUE(m->m_flags & M_EXT);
        }
        m->m_next = m_get(MBUF_WAIT, MT_OOBDATA);
        ASSERT_NE(m->m_next, nullptr);
        m->m_len = m->m_next->m_len = 10;
        m->m_pkthdr.pktlen = 20;
        packets.push_back(m);
    }
    EXPECT_EQ(type_count(*this, MT_OOBDATA), before + 2 * kPackets);
    struct mbuf* shared = m_copym(packets[0], 0, M_COPYALL, MBUF_WAIT);
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(shared->m_flags & M_EXT);
    EXPECT_EQ(type_count(*this, MT_OOBDATA), before + 2 * kPackets + 2);
    for (struct mbuf* m : packets) m_freem(m);
    // The owner of the shared cluster has been freed, though its mbuf stays until the last copy
    // goes. The count must already leave it out: just the two mbufs of the copy remain.
    EXPECT_EQ(type_count(*this, MT_OOBDATA), before + 2);
    m_freem(shared);
    EXPECT_EQ(type_count(*this, MT_OOBDATA), before);
}
