// The filter machine: programs the validator must refuse, the run-time
// rules for loads, division and shifts on flat buffers and on mbuf chains,
// contexts, and random validated programs run over packets held in
// exactly sized host allocations, so that any read outside the packet is
// caught by the address sanitizer.

#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "net/bpf.h"
#include "sys/mbuf.h"

namespace {

using Prog = std::vector<struct bpf_instruction>;

struct bpf_instruction I(uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) { return {code, jt, jf, k}; }

constexpr uint16_t LDW_ABS = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t LDH_ABS = BPF_LD | BPF_H | BPF_ABS;
constexpr uint16_t LDB_ABS = BPF_LD | BPF_B | BPF_ABS;
constexpr uint16_t LDH_IND = BPF_LD | BPF_H | BPF_IND;
constexpr uint16_t RET_K = BPF_RET | BPF_K;
constexpr uint16_t RET_A = BPF_RET | BPF_A;

// `tcpdump -ddd 'udp dst port 53'` (Ethernet).
const Prog kDns53 = {
    {40, 0, 0, 12}, {21, 0, 4, 34525}, {48, 0, 0, 20}, {21, 0, 11, 17}, {40, 0, 0, 56}, {21, 8, 9, 53},
    {21, 0, 8, 2048}, {48, 0, 0, 23}, {21, 0, 6, 17}, {40, 0, 0, 20}, {69, 4, 0, 8191}, {177, 0, 0, 14},
    {72, 0, 0, 16}, {21, 0, 1, 53}, {6, 0, 0, 262144}, {6, 0, 0, 0},
};

// A 60-byte Ethernet frame carrying IPv4/UDP to port dport.
std::vector<uint8_t> udp_frame(uint16_t dport) {
    std::vector<uint8_t> f(60, 0);
    f[12] = 0x08;
    f[14] = 0x45;
    f[23] = 17;
    f[36] = static_cast<uint8_t>(dport >> 8);
    f[37] = static_cast<uint8_t>(dport);
    return f;
}

// A chain whose mbufs hold the given pieces, each piece in a heap block of
// exactly its size so that reading past it is caught.
struct Chain {
    std::vector<std::unique_ptr<struct mbuf>> mbufs;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    const uint8_t* first() const { return reinterpret_cast<const uint8_t*>(mbufs[0].get()); }
};

Chain make_chain(const std::vector<uint8_t>& bytes, const std::vector<size_t>& cuts) {
    Chain c;
    size_t at = 0;
    std::vector<size_t> lens = cuts;
    size_t sum = 0;
    for (size_t n : lens) sum += n;
    lens.push_back(bytes.size() - sum);
    for (size_t n : lens) {
        auto m = std::make_unique<struct mbuf>();
        memset(m.get(), 0, sizeof(struct mbuf));
        auto b = std::unique_ptr<uint8_t[]>(new uint8_t[n == 0 ? 1 : n]);
        if (n != 0) memcpy(b.get(), bytes.data() + at, n);
        m->m_data = reinterpret_cast<char*>(b.get());
        m->m_len = static_cast<int>(n);
        at += n;
        if (!c.mbufs.empty()) c.mbufs.back()->m_next = m.get();
        c.mbufs.push_back(std::move(m));
        c.blocks.push_back(std::move(b));
    }
    return c;
}

uint32_t run_flat(const Prog& p, const std::vector<uint8_t>& pkt) {
    std::unique_ptr<uint8_t[]> b(new uint8_t[pkt.size()]);
    memcpy(b.get(), pkt.data(), pkt.size());
    return bpf_filter(p.data(), b.get(), static_cast<uint32_t>(pkt.size()), static_cast<uint32_t>(pkt.size()));
}

uint32_t run_chain(const Prog& p, const std::vector<uint8_t>& pkt, const std::vector<size_t>& cuts) {
    Chain c = make_chain(pkt, cuts);
    return bpf_filter(p.data(), c.first(), static_cast<uint32_t>(pkt.size()), 0);
}

bool valid(const Prog& p) { return bpf_validate(p.data(), static_cast<int>(p.size())); }

TEST(BpfValidate, RefusesMalformedPrograms) {
    Prog long_prog(513, I(RET_K, 1));
    Prog max_prog(512, I(RET_K, 1));
    const struct {
        const char* what;
        Prog prog;
        bool ok;
    } cases[] = {
        {"return k = 0xffffffff alone", {I(RET_K, 0xffffffffu)}, true},
        {"512 instructions", max_prog, true},
        {"513 instructions", long_prog, false},
        {"no final return", {I(BPF_LD | BPF_IMM, 1), I(BPF_ALU | BPF_ADD | BPF_K, 1)}, false},
        {"backward jump", {I(BPF_LD | BPF_IMM, 1), I(BPF_JMP | BPF_JA, 0xffffffffu), I(RET_A, 0)}, false},
        {"jump past the end", {I(BPF_JMP | BPF_JA, 1), I(RET_A, 0)}, false},
        {"jump to the last instruction", {I(BPF_JMP | BPF_JA, 1), I(RET_K, 0), I(RET_A, 0)}, true},
        {"conditional target past the end", {I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), I(RET_A, 0)}, false},
        {"division by the constant 0", {I(BPF_ALU | BPF_DIV | BPF_K, 0), I(RET_A, 0)}, false},
        {"division by X", {I(BPF_ALU | BPF_DIV | BPF_X, 0), I(RET_A, 0)}, true},
        {"exclusive or", {I(BPF_ALU | 0xa0 | BPF_K, 1), I(RET_A, 0)}, false},
        {"remainder", {I(BPF_ALU | 0x90 | BPF_K, 1), I(RET_A, 0)}, false},
        {"load mode 0xc0", {I(BPF_LD | 0xc0, 0), I(RET_A, 0)}, false},
        {"store to word 16", {I(BPF_ST, 16), I(RET_A, 0)}, false},
        {"scratch read before any store", {I(BPF_LD | BPF_MEM, 3), I(RET_A, 0)}, false},
        {"scratch read after a store", {I(BPF_ST, 3), I(BPF_LD | BPF_MEM, 3), I(RET_A, 0)}, true},
        // The store happens on the true path only; both reach the load.
        {"scratch read stored on one path",
         {I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), I(BPF_ST, 3), I(BPF_LDX | BPF_MEM, 3), I(RET_A, 0)},
         false},
        {"scratch read stored on both paths",
         {I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2), I(BPF_ST, 3), I(BPF_JMP | BPF_JA, 1), I(BPF_STX, 3),
          I(BPF_LD | BPF_MEM, 3), I(RET_A, 0)},
         true},
        // What follows a return is reached only by jumps.
        {"store on the only path to the load, after a return",
         {I(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), I(RET_K, 0), I(BPF_ST, 5), I(BPF_LD | BPF_MEM, 5), I(RET_A, 0)},
         true},
        {"co-processor call without context", {I(BPF_MISC | BPF_COP, 0), I(RET_A, 0)}, false},
        {"co-processor call by X without context", {I(BPF_MISC | BPF_COPX, 0), I(RET_A, 0)}, false},
        {"udp dst port 53", kDns53, true},
    };
    for (const auto& c : cases) EXPECT_EQ(valid(c.prog), c.ok) << c.what;
    EXPECT_FALSE(bpf_validate(nullptr, 1));
    EXPECT_FALSE(bpf_validate(kDns53.data(), 0));
}

uint32_t cop_add(const struct bpf_context*, struct bpf_run_args*, uint32_t A) { return A + 100; }

TEST(BpfValidate, ContextsAndExternalMemory) {
    struct bpf_context bc = {};
    static const bpf_copfunc_t funcs[2] = {cop_add, cop_add};
    EXPECT_EQ(bpf_set_cop(&bc, funcs, 2), 0);
    const Prog call1 = {I(BPF_MISC | BPF_COP, 1), I(RET_A, 0)};
    const Prog call2 = {I(BPF_MISC | BPF_COP, 2), I(RET_A, 0)};
    EXPECT_TRUE(bpf_validate_ext(&bc, call1.data(), 2));
    EXPECT_FALSE(bpf_validate_ext(&bc, call2.data(), 2));
    EXPECT_FALSE(bpf_validate(call1.data(), 2));

    EXPECT_EQ(bpf_set_extmem(&bc, 31, 0), 22);
    EXPECT_EQ(bpf_set_extmem(&bc, 4, 0x10), 22);
    EXPECT_EQ(bpf_set_extmem(&bc, 4, 0x8), 0);
    // Word 3 is filled by the caller, word 2 is not; word 4 does not exist.
    const Prog read3 = {I(BPF_LD | BPF_MEM, 3), I(RET_A, 0)};
    const Prog read2 = {I(BPF_LD | BPF_MEM, 2), I(RET_A, 0)};
    const Prog store4 = {I(BPF_ST, 4), I(RET_A, 0)};
    EXPECT_TRUE(bpf_validate_ext(&bc, read3.data(), 2));
    EXPECT_FALSE(bpf_validate_ext(&bc, read2.data(), 2));
    EXPECT_FALSE(bpf_validate_ext(&bc, store4.data(), 2));
    EXPECT_FALSE(bpf_validate(read3.data(), 2));

    // Register call X = 2 with two functions rejects at run time; X = 1 runs.
    uint32_t mem[4] = {0, 0, 0, 7};
    const uint8_t pkt[1] = {0};
    struct bpf_run_args args = {pkt, 1, 1, mem, nullptr};
    const Prog callx2 = {I(BPF_LDX | BPF_IMM, 2), I(BPF_LD | BPF_MEM, 3), I(BPF_MISC | BPF_COPX, 0), I(RET_A, 0)};
    const Prog callx1 = {I(BPF_LDX | BPF_IMM, 1), I(BPF_LD | BPF_MEM, 3), I(BPF_MISC | BPF_COPX, 0), I(RET_A, 0)};
    ASSERT_TRUE(bpf_validate_ext(&bc, callx2.data(), 4));
    EXPECT_EQ(bpf_filter_ext(&bc, callx2.data(), &args), 0u);
    EXPECT_EQ(bpf_filter_ext(&bc, callx1.data(), &args), 107u);
    // Without a context a call rejects.
    EXPECT_EQ(bpf_filter_ext(nullptr, callx1.data(), &args), 0u);
    EXPECT_EQ(bpf_filter_ext(&bc, nullptr, &args), BPF_ACCEPT_ALL);
}

TEST(BpfFilter, RunTimeRules) {
    std::vector<uint8_t> pkt(10);
    for (size_t i = 0; i < pkt.size(); i++) pkt[i] = static_cast<uint8_t>(0xa0 + i);
    const struct {
        const char* what;
        Prog prog;
        uint32_t want;
    } cases[] = {
        {"A / X with X = 0", {I(BPF_LD | BPF_IMM, 7), I(BPF_ALU | BPF_DIV | BPF_X, 0), I(RET_K, 99)}, 0},
        {"A / X", {I(BPF_LD | BPF_IMM, 7), I(BPF_LDX | BPF_IMM, 2), I(BPF_ALU | BPF_DIV | BPF_X, 0), I(RET_A, 0)}, 3},
        {"half word at the last byte", {I(LDH_ABS, 9), I(RET_K, 99)}, 0},
        {"half word ending at the last byte", {I(LDH_ABS, 8), I(RET_A, 0)}, 0xa8a9},
        {"word ending at the last byte", {I(LDW_ABS, 6), I(RET_A, 0)}, 0xa6a7a8a9},
        {"word one past", {I(LDW_ABS, 7), I(RET_K, 99)}, 0},
        {"byte at k = 0xffffffff", {I(LDB_ABS, 0xffffffffu), I(RET_K, 99)}, 0},
        {"word at k = 0xffffffff", {I(LDW_ABS, 0xffffffffu), I(RET_K, 99)}, 0},
        {"X + k wraps", {I(BPF_LDX | BPF_IMM, 2), I(LDH_IND, 0xffffffffu), I(RET_K, 99)}, 0},
        {"X + k", {I(BPF_LDX | BPF_IMM, 2), I(LDH_IND, 1), I(RET_A, 0)}, 0xa3a4},
        {"header length", {I(BPF_LDX | BPF_B | BPF_MSH, 1), I(BPF_MISC | BPF_TXA, 0), I(RET_A, 0)}, 4},
        {"wire length", {I(BPF_LD | BPF_W | BPF_LEN, 0), I(RET_A, 0)}, 10},
        {"shift left by 31", {I(BPF_LD | BPF_IMM, 1), I(BPF_ALU | BPF_LSH | BPF_K, 31), I(RET_A, 0)}, 0x80000000u},
        {"shift left by 32", {I(BPF_LD | BPF_IMM, 1), I(BPF_ALU | BPF_LSH | BPF_K, 32), I(RET_A, 0)}, 0},
        {"shift right by 256 + 1",
         {I(BPF_LD | BPF_IMM, 4), I(BPF_LDX | BPF_IMM, 257), I(BPF_ALU | BPF_RSH | BPF_X, 0), I(RET_A, 0)}, 2},
        {"negate", {I(BPF_LD | BPF_IMM, 1), I(BPF_ALU | BPF_NEG, 0), I(RET_A, 0)}, 0xffffffffu},
        {"unknown code", {I(0xff, 0), I(RET_K, 99)}, 0},
        {"return k", {I(RET_K, 0xffffffffu)}, 0xffffffffu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_flat(c.prog, pkt), c.want) << c.what << " (flat)";
        EXPECT_EQ(run_chain(c.prog, pkt, {3, 4}), c.want) << c.what << " (chain 3+4+3)";
    }
}

TEST(BpfFilter, ChainsSpanTwoMbufsAtMost) {
    std::vector<uint8_t> pkt = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const Prog ldh5 = {I(LDH_ABS, 5), I(RET_A, 0)};
    const Prog ldh4 = {I(LDH_ABS, 4), I(RET_A, 0)};
    const Prog ldw1 = {I(LDW_ABS, 1), I(RET_A, 0)};
    const Prog ldb5 = {I(LDB_ABS, 5), I(RET_A, 0)};
    // A half word at the last byte of the first mbuf takes its second byte
    // from the next one; at the last byte of the chain there is none.
    EXPECT_EQ(run_chain(ldh4, pkt, {5}), 0x5566u);
    EXPECT_EQ(run_chain(ldh5, pkt, {5}), 0u);
    // A word across two mbufs, wherever the cut falls.
    for (size_t cut = 2; cut <= 4; cut++) EXPECT_EQ(run_chain(ldw1, pkt, {cut}), 0x22334455u) << cut;
    // Empty mbufs in front are skipped.
    EXPECT_EQ(run_chain(ldb5, pkt, {0, 0, 5}), 0x66u);
    // Three mbufs under one word are more than the chain walk reads.
    EXPECT_EQ(run_chain(ldw1, pkt, {2, 1}), 0u);
    int err = 0;
    Chain c = make_chain(pkt, {2});
    EXPECT_EQ(m_xword(c.mbufs[0].get(), 1, &err), 0x22334455u);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(m_xhalf(c.mbufs[0].get(), 5, &err), 0u);
    EXPECT_NE(err, 0);
    EXPECT_EQ(m_xbyte(c.mbufs[0].get(), 6, &err), 0u);
    EXPECT_NE(err, 0);
}

TEST(BpfFilter, DnsProgramOnFlatAndChainedFrames) {
    const auto yes = udp_frame(53);
    const auto no = udp_frame(54);
    EXPECT_EQ(run_flat(kDns53, yes), 262144u);
    EXPECT_EQ(run_flat(kDns53, no), 0u);
    EXPECT_EQ(run_chain(kDns53, yes, {14}), 262144u);
    EXPECT_EQ(run_chain(kDns53, yes, {37}), 262144u);  // the port across the cut
    EXPECT_EQ(run_chain(kDns53, no, {14}), 0u);
    // Cut short inside the UDP header: rejected, never read past.
    std::vector<uint8_t> short_frame(yes.begin(), yes.begin() + 37);
    EXPECT_EQ(run_flat(kDns53, short_frame), 0u);
    EXPECT_EQ(run_chain(kDns53, short_frame, {20}), 0u);
}

// Random programs that pass the validator, over random short packets both
// flat and cut into random chains: the two forms give the same answer (a
// read the chain cannot serve across more than two mbufs aside, which
// only the flat form accepts), and nothing is read out of place.
TEST(BpfFilter, RandomValidProgramsStayInsideThePacket) {
    std::mt19937 rng(20261230);
    static const uint16_t codes[] = {
        BPF_LD | BPF_IMM, BPF_LDX | BPF_IMM, BPF_ST, BPF_STX, LDW_ABS, LDH_ABS, LDB_ABS,
        BPF_LD | BPF_W | BPF_IND, LDH_IND, BPF_LD | BPF_B | BPF_IND, BPF_LDX | BPF_B | BPF_MSH,
        BPF_LD | BPF_W | BPF_LEN, BPF_LD | BPF_MEM, BPF_LDX | BPF_MEM,
        BPF_ALU | BPF_ADD | BPF_K, BPF_ALU | BPF_SUB | BPF_X, BPF_ALU | BPF_MUL | BPF_K, BPF_ALU | BPF_DIV | BPF_X,
        BPF_ALU | BPF_DIV | BPF_K, BPF_ALU | BPF_AND | BPF_K, BPF_ALU | BPF_LSH | BPF_X, BPF_ALU | BPF_RSH | BPF_K,
        BPF_ALU | BPF_NEG, BPF_JMP | BPF_JA, BPF_JMP | BPF_JEQ | BPF_K, BPF_JMP | BPF_JGT | BPF_X,
        BPF_JMP | BPF_JSET | BPF_K, BPF_MISC | BPF_TAX, BPF_MISC | BPF_TXA, RET_A, RET_K,
    };
    int ran = 0;
    for (int round = 0; round < 20000; round++) {
        Prog p(1 + rng() % 12);
        for (auto& ins : p) {
            ins.code = codes[rng() % (sizeof codes / sizeof codes[0])];
            ins.jt = static_cast<uint8_t>(rng() % 4);
            ins.jf = static_cast<uint8_t>(rng() % 4);
            const uint32_t r = rng();
            ins.k = (r & 3) == 0 ? r : (r >> 2) % 40;
        }
        p.back() = I(RET_A, 0);
        if (!valid(p)) continue;
        ran++;
        std::vector<uint8_t> pkt(1 + rng() % 40);
        for (auto& b : pkt) b = static_cast<uint8_t>(rng());
        const uint32_t flat = run_flat(p, pkt);
        std::vector<size_t> cuts;
        size_t left = pkt.size();
        while (left > 0 && rng() % 3 != 0) {
            const size_t n = rng() % (left + 1);
            cuts.push_back(n);
            left -= n;
        }
        const uint32_t chained = run_chain(p, pkt, cuts);
        if (cuts.size() < 2 || chained != 0) {
            EXPECT_EQ(flat, chained) << "round " << round;
        }
    }
    EXPECT_GT(ran, 1000);
}

}  // namespace
