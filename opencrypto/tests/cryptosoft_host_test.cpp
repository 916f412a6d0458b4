// The software crypto driver through the framework: every cipher, hash
// and MAC over flat buffers, mbuf chains and uio buffers cut at random
// places (empty pieces among them), checked against python3-cryptography
// and hashlib by cryptosoft_oracle.py; and, on their own, the transform
// tables, registration, session set-up and its refusals, the request
// errors, counter-mode IVs, compression results and the session table's
// growth.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "host_kernel.h"
#include "host_kthread.h"
#include "host_run.h"
#include "kern/kern_rnd_internal.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "crypto/sha2.h"
#include "opencrypto/crypto_seam.h"
#include "opencrypto/cryptosoft.h"
#include "opencrypto/tests/swcr_test_reset.h"
#include "kern/kern_module_standin.h"
#include "sys/cprng.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/rnd.h"
#include "sys/sysctl.h"

// Drives the software crypto driver through the framework's own calls and, for refusals and module
// handling, through the driver's functions. The usual path is session() to register keys, a buffer
// holding the data in one of three layouts, run() to dispatch one request, and an outcome copied
// out before the request is freed. The round-trip test writes its results as text lines that an
// external program recomputes, while the other tests compare against values worked out here. The
// fixture's SetUp resets the framework and the driver before each test, so session numbers start
// again from 1 and tests may rely on exact ids. The compressors are replaced by a fake steered
// through one shared record, which a test must fill before it dispatches.
extern int physmem;

using Bytes = std::vector<uint8_t>;

// The compressors, wrapped: what they were asked and what they answer.
namespace {
// The test sets out_len before a request and the fake fills in the other three. SetUp zeroes the
// whole record, so a compression that no test prepared for fails.
struct {
    int calls;
    int decomp;
    uint32_t hint;
    uint32_t out_len;  // 0: fail
} comp;

// Stands in for both compressors: the answer is out_len bytes long, made by repeating the input
// and flipping each byte with 0x5a. With 200 bytes in and 260 asked for, byte 200 of the answer is
// data[0] ^ 0x5a again. The caller receives the allocation through *out, and the fake keeps no
// pointer to it.
uint32_t fake_compress(uint8_t* data, uint32_t size, int decomp, uint8_t** out, uint32_t hint) {
    comp.calls++;
    comp.decomp = decomp;
    comp.hint = hint;
    *out = nullptr;
    if (comp.out_len == 0) return 0;
    *out = static_cast<uint8_t*>(kern_malloc(comp.out_len, 0));
    // The size test keeps an empty input from causing a division by zero in the modulo.
    for (uint32_t i = 0; i < comp.out_len; i++) (*out)[i] = static_cast<uint8_t>((size ? data[i % size] : 0) ^ 0x5a);
    return comp.out_len;
}
}  // namespace

// The name follows the linker's --wrap convention around the mangled C++ symbol, which also
// encodes the parameter types. If the signature of deflate_global changes, its symbol changes too,
// and this name has to change with it. The C linkage keeps the compiler from mangling the name a
// second time.
extern "C" uint32_t __wrap__Z14deflate_globalPhjiPS_j(uint8_t* d, uint32_t n, int dc, uint8_t** o, uint32_t h) {
    return fake_compress(d, n, dc, o, h);
}
// Both wrappers write to the same record, so comp.calls is a joint count and does not tell which
// of the two compressors was reached.
extern "C" uint32_t __wrap__Z11gzip_globalPhjiPS_j(uint8_t* d, uint32_t n, int dc, uint8_t** o, uint32_t h) {
    return fake_compress(d, n, dc, o, h);
}

namespace {

std::string hex(const Bytes& b) {
    // Fields in the result lines are separated by spaces, so an empty value needs a visible mark
    // to keep the later fields in their places.
    if (b.empty()) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Nothing is checked here: off + n must not exceed b.size().
Bytes slice(const Bytes& b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

// The order matters: pick_kind in ResultsMatchPython casts a random 0, 1 or 2 straight to this
// type.
enum class kind { flat, chain, iov };
const char* kind_name(kind k) { return k == kind::flat ? "flat" : k == kind::chain ? "mbuf" : "uio"; }

// A request buffer of one of the three kinds, cut into pieces of the
// given lengths (mbufs and iovecs; 0 makes an empty one).
struct buffer {
    kind k;
    Bytes flatbuf;
    // Owned by the buffer and null unless the kind is chain. The driver may lengthen or trim the
    // chain in place, and this stays the head through which the result is read.
    struct mbuf* m = nullptr;
    // Holds the bytes of a uio buffer, one vector for each piece. The iovecs point into these, so
    // what the driver writes through the uio shows up here.
    std::vector<Bytes> store;
    std::vector<struct iovec> iov;
    struct uio uio = {};
    // Receives the digest of a uio request, because run() passes it as crp_mac for that kind only.
    // For the other kinds it stays zero.
    uint8_t mac[64] = {};

    // The cuts must add up to data.size() for the whole of data to be laid out, as {10, 0, 30, 24}
    // does for 64 bytes. A flat buffer ignores them, which is why callers can pass an empty list
    // for it.
    buffer(kind kk, const Bytes& data, const std::vector<size_t>& cuts) : k(kk) {
        switch (k) {
        case kind::flat: flatbuf = data; break;
        case kind::chain: {
            // mp points at the link to fill next: first m itself, then the m_next of the mbuf just
            // added. The chain keeps its order without a special case for its head.
            struct mbuf** mp = &m;
            size_t at = 0;
            for (size_t n : cuts) {
                struct mbuf* x = m_get(MBUF_WAIT, MT_DATA);
                libkern::memcpy(mtod(x, char*), data.data() + at, n);
                // The length is set even when n is 0, which leaves a real but empty mbuf in the
                // chain for the driver to step over.
                x->m_len = static_cast<int>(n);
                at += n;
                *mp = x;
                mp = &x->m_next;
            }
            break;
        }
        case kind::iov: {
            size_t at = 0;
            for (size_t n : cuts) {
                store.emplace_back(data.begin() + at, data.begin() + at + n);
                at += n;
            }
            for (auto& s : store) iov.push_back({s.data(), s.size()});
            // Taken after the last push_back, since a growing vector may move its array. Only the
            // array and its count are set; the remaining uio fields stay zero.
            uio.uio_iov = iov.data();
            uio.uio_iovcnt = static_cast<int>(iov.size());
            break;
        }
        }
    }
    // Runs for all three kinds, and m is null for two of them. Copying a buffer would free one
    // chain twice and leave the uio pointing into the other object, so buffers are passed by
    // reference.
    ~buffer() { m_freem(m); }
    // Gives crp_buf, whose meaning depends on the flag from flags(): the bytes themselves, the
    // first mbuf, or the uio. The two must be used together, or the driver would read one
    // structure as another.
    void* ptr() {
        switch (k) {
        case kind::flat: return flatbuf.data();
        case kind::chain: return m;
        case kind::iov: return &uio;
        }
        return nullptr;
    }
    int flags() const { return k == kind::chain ? CRYPTO_F_IMBUF : k == kind::iov ? CRYPTO_F_IOV : 0; }
    // Reads the present contents, not the ones given at construction. For a chain it follows
    // m_len, so a result that grew or trimmed the chain changes the length returned.
    Bytes bytes() const {
        Bytes b;
        if (k == kind::flat) return flatbuf;
        if (k == kind::chain)
            for (const struct mbuf* x = m; x != nullptr; x = x->m_next) b.insert(b.end(), x->m_data, x->m_data + x->m_len);
        else
            for (const auto& s : store) b.insert(b.end(), s.begin(), s.end());
        return b;
    }
};

// Random cuts of n bytes: pieces of 0 to 23 bytes, so most blocks
// straddle a boundary; mbufs hold at most MLEN.
std::vector<size_t> cuts_of(std::mt19937& rng, size_t n, size_t most = 23) {
    std::vector<size_t> cuts;
    while (n > 0) {
        // A draw of 0 is kept as an empty piece and makes no progress, so the loop simply draws
        // again. The cap on the next line makes the pieces add up to exactly n.
        size_t c = rng() % (most + 1);
        if (c > n) c = n;
        cuts.push_back(c);
        n -= c;
    }
    // About half the lists end in an empty piece, to cover a walk that finishes its data before it
    // reaches the end of the chain or vector.
    if (rng() % 2) cuts.push_back(0);
    return cuts;
}

// One operation in the shape of a cryptodesc. The offsets count from the start of the buffer, not
// from skip. For a cipher, inject is where the IV lies; for a hash or MAC it is where the digest
// goes.
struct desc {
    int alg;
    int skip, len, inject, flags;
    Bytes iv;
};

// Copies of what the request and the buffer held on completion, so they outlive crypto_freereq.
// The -1 in etype is neither success nor an errno value.
struct outcome {
    int etype = -1;
    Bytes data;
    Bytes mac;
    int olen = 0;
};

int done_count;
int note_done(struct cryptop*) {
    done_count++;
    return 0;
}

// One request with the given descriptors on a buffer; completes at once.
outcome run(uint64_t sid, buffer& b, const std::vector<desc>& ds, int ilen = -1, int olen = 0) {
    // The request comes with one linked descriptor for each entry of ds, and the loop below walks
    // that list in step with ds.
    struct cryptop* crp = crypto_getreq(static_cast<int>(ds.size()));
    EXPECT_NE(crp, nullptr);
    crp->crp_sid = sid;
    // CRYPTO_F_CBIMM has the callback run directly at completion instead of being queued for
    // later. The code below depends on this, because it reads the results as soon as
    // crypto_dispatch returns.
    crp->crp_flags = b.flags() | CRYPTO_F_CBIMM;
    crp->crp_buf = b.ptr();
    // A negative ilen stands for the whole buffer; 0 would be passed on as a real length.
    crp->crp_ilen = ilen >= 0 ? ilen : static_cast<int>(b.bytes().size());
    crp->crp_olen = olen;
    crp->crp_callback = note_done;
    // Gives a uio request a separate place for its digest. Without it the digest goes into the
    // data at the inject offset, which UioHashWithoutMacBufferGoesIntoTheData checks.
    if (b.k == kind::iov) crp->crp_mac = b.mac;
    struct cryptodesc* crd = crp->crp_desc;
    for (const desc& d : ds) {
        crd->crd_alg = d.alg;
        crd->crd_skip = d.skip;
        crd->crd_len = d.len;
        crd->crd_inject = d.inject;
        crd->crd_flags = d.flags;
        libkern::memcpy(crd->crd_iv, d.iv.data(), d.iv.size());
        crd = crd->crd_next;
    }
    const int before = done_count;
    // Dispatch is expected to return 0 even for a request that fails, since the failure is
    // reported in crp_etype. Comparing the count with its earlier value shows that the callback
    // ran exactly once.
    EXPECT_EQ(crypto_dispatch(crp), 0);
    EXPECT_EQ(done_count, before + 1) << "the request was not completed";
    outcome o;
    o.etype = crp->crp_etype;
    o.olen = crp->crp_olen;
    o.data = b.bytes();
    o.mac.assign(b.mac, b.mac + sizeof b.mac);
    crypto_freereq(crp);
    return o;
}

// Takes the list by value so that the key pointers stay valid and writable until crypto_newsession
// returns. Pass error when a refusal is acceptable; without it, any error fails the test.
uint64_t session(std::vector<std::pair<int, Bytes>> algs, int* error = nullptr) {
    std::vector<struct cryptoinit> c(algs.size());
    for (size_t i = 0; i < algs.size(); i++) {
        c[i] = {};
        c[i].cri_alg = algs[i].first;
        // Key lengths are given in bits, so a 16-byte key is passed as 128.
        c[i].cri_klen = static_cast<int>(algs[i].second.size() * 8);
        c[i].cri_key = algs[i].second.data();
        // The entries link to each other by address, which works because the vector already has
        // its final size and does not move.
        c[i].cri_next = i + 1 < algs.size() ? &c[i + 1] : nullptr;
    }
    uint64_t sid = 0;
    const int e = crypto_newsession(&sid, c.data(), 0);
    if (error != nullptr)
        *error = e;
    else
        EXPECT_EQ(e, 0);
    return sid;
}

Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
}

class Swcrypto : public ::testing::Test {
protected:
    // Does the set-up that lasts for the whole process. Each step tests for its own result first,
    // so it is harmless if something else in the same program has already done it.
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        if (mb_cache == nullptr) {
            physmem = 16384;
            sysctl_basenode_init();
            mbinit();
        }
    }
    // Rebuilds the random sources before it resets the framework and the driver, so that a test
    // starts with working generators, an empty session table and the driver registered in slot 0.
    void SetUp() override {
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        rnd_reset_for_test();
        rnd_init();
        kern_cprng = cprng_strong_create("kernel", 5, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        host::softints_enable(true);
        cprng_fast_init();
        crypto_test_reset();
        swcr_test_reset();
        comp = {};
    }
};

TEST_F(Swcrypto, TransformTables) {
    // The type numbers are written out rather than taken from the headers, so a renumbered
    // constant fails here. Key sizes are in bytes. The counter-mode entries run from 20 to 36
    // because a 4-byte nonce follows the AES key: 16 + 4 up to 32 + 4.
    const struct {
        const struct enc_xform* x;
        int type;
        const char* name;
        int block, iv, kmin, kmax;
    } enc[] = {
        {&enc_xform_null, 17, "NULL", 4, 0, 0, 256},
        {&enc_xform_des, 1, "DES", 8, 8, 8, 8},
        {&enc_xform_3des, 2, "3DES", 8, 8, 24, 24},
        {&enc_xform_blf, 3, "Blowfish", 8, 8, 5, 56},
        {&enc_xform_cast5, 4, "CAST-128", 8, 8, 5, 16},
        {&enc_xform_skipjack, 5, "Skipjack", 8, 8, 10, 10},
        {&enc_xform_rijndael128, 11, "Rijndael-128/AES", 16, 16, 16, 32},
        {&enc_xform_arc4, 12, "ARC4", 1, 0, 1, 32},
        {&enc_xform_camellia, 26, "Camellia", 16, 16, 8, 32},
        {&enc_xform_aes_ctr, 27, "AES-CTR", 16, 8, 20, 36},
        {&enc_xform_aes_gcm, 29, "AES-GCM", 4, 8, 20, 36},
        {&enc_xform_aes_gmac, 33, "AES-GMAC", 4, 8, 20, 36},
    };
    for (const auto& t : enc) {
        EXPECT_EQ(t.x->type, t.type);
        EXPECT_STREQ(t.x->name, t.name);
        EXPECT_EQ(t.x->blocksize, t.block) << t.name;
        EXPECT_EQ(t.x->ivsize, t.iv) << t.name;
        EXPECT_EQ(t.x->minkey, t.kmin) << t.name;
        EXPECT_EQ(t.x->maxkey, t.kmax) << t.name;
    }
    // hash is the full digest length and auth the number of bytes delivered. HMAC-SHA2 with 32 and
    // 16 therefore computes 32 bytes and hands out the first 16.
    const struct {
        const struct auth_hash* a;
        int type;
        const char* name;
        int key, hash, auth, block;
    } auth[] = {
        {&auth_hash_null, 16, "NULL-HMAC", 0, 0, 12, 64},
        {&auth_hash_hmac_md5, 6, "HMAC-MD5", 16, 16, 16, 64},
        {&auth_hash_hmac_sha1, 7, "HMAC-SHA1", 20, 20, 20, 64},
        {&auth_hash_hmac_ripemd_160, 8, "HMAC-RIPEMD-160", 20, 20, 20, 64},
        {&auth_hash_hmac_md5_96, 19, "HMAC-MD5-96", 16, 16, 12, 64},
        {&auth_hash_hmac_sha1_96, 20, "HMAC-SHA1-96", 20, 20, 12, 64},
        {&auth_hash_hmac_ripemd_160_96, 21, "HMAC-RIPEMD-160", 20, 20, 12, 64},
        {&auth_hash_key_md5, 9, "Keyed MD5", 0, 16, 16, 0},
        {&auth_hash_key_sha1, 10, "Keyed SHA1", 0, 20, 20, 0},
        {&auth_hash_md5, 13, "MD5", 0, 16, 16, 0},
        {&auth_hash_sha1, 14, "SHA1", 0, 20, 20, 0},
        {&auth_hash_hmac_sha2_256, 15, "HMAC-SHA2", 32, 32, 16, 64},
        {&auth_hash_hmac_sha2_384, 24, "HMAC-SHA2-384", 48, 48, 24, 128},
        {&auth_hash_hmac_sha2_512, 25, "HMAC-SHA2-512", 64, 64, 32, 128},
        {&auth_hash_aes_xcbc_mac_96, 28, "AES-XCBC-MAC-96", 16, 16, 12, 0},
        {&auth_hash_gmac_aes_128, 30, "GMAC-AES-128", 20, 16, 16, 16},
        {&auth_hash_gmac_aes_192, 31, "GMAC-AES-192", 28, 16, 16, 16},
        {&auth_hash_gmac_aes_256, 32, "GMAC-AES-256", 36, 16, 16, 16},
    };
    for (const auto& t : auth) {
        EXPECT_EQ(t.a->type, t.type);
        EXPECT_STREQ(t.a->name, t.name);
        EXPECT_EQ(t.a->keysize, t.key) << t.type;
        EXPECT_EQ(t.a->hashsize, t.hash) << t.type;
        EXPECT_EQ(t.a->authsize, t.auth) << t.type;
        EXPECT_EQ(t.a->blocksize, t.block) << t.type;
    }
    const struct {
        const struct comp_algo* c;
        int type;
        const char* name;
    } cmp[] = {{&comp_algo_deflate, 18, "Deflate"}, {&comp_algo_deflate_nogrow, 23, "Deflate"}, {&comp_algo_gzip, 22, "GZIP"}};
    for (const auto& t : cmp) {
        EXPECT_EQ(t.c->type, t.type);
        EXPECT_STREQ(t.c->name, t.name);
        EXPECT_EQ(t.c->minlen, 90u);
    }
    for (int i = 0; i < HMAC_MAX_BLOCK_LEN; i++) {
        ASSERT_EQ(hmac_ipad_buffer[i], 0x36);
        ASSERT_EQ(hmac_opad_buffer[i], 0x5c);
    }
    // The driver's records name their transforms.
    EXPECT_EQ(swcr_enc_xform_cast5.txform, &enc_xform_cast5);
    EXPECT_EQ(swcr_enc_xform_skipjack.txform, &enc_xform_skipjack);
    EXPECT_EQ(swcr_comp_algo_gzip.comp_algo, &comp_algo_deflate);
    EXPECT_EQ(swcr_auth_hash_hmac_sha2_512.ctxsize, sizeof(SHA512_CTX));
}

TEST_F(Swcrypto, RegistersEveryAlgorithmButArc4) {
    ASSERT_EQ(swcr_id, 0);
    const struct crypto_driver& cap = crypto_drivers[swcr_id];
    EXPECT_EQ(cap.cc_flags, CRYPTOCAP_F_SOFTWARE);
    EXPECT_EQ(cap.cc_process, swcr_process);
    EXPECT_EQ(cap.cc_arg, nullptr);
    // Starts at 1 because the check is over real algorithm numbers. ARC4 has a transform in the
    // table above, yet the driver must not offer it.
    for (int alg = 1; alg <= CRYPTO_ALGORITHM_MAX; alg++)
        EXPECT_EQ(cap.cc_alg[alg], alg == CRYPTO_ARC4 ? 0 : CRYPTO_ALG_FLAG_SUPPORTED) << alg;
    // With no request there is no crp_etype to hold the error, so here it has to be the return
    // value.
    EXPECT_EQ(swcr_process(nullptr, nullptr, 0), EINVAL);
}

// Every cipher, hash and MAC over random buffers of the three kinds, each
// result written for the oracle; ciphertexts are also decrypted here.
TEST_F(Swcrypto, ResultsMatchPython) {
    // Each run uses different data. The trace below prints the seed with any failure, and putting
    // that number here repeats the run.
    const unsigned seed = static_cast<unsigned>(time(nullptr));
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string lines;
    // Appends one line of six fields: name, key, IV, additional data, input and output. The oracle
    // depends on this order, and on the IV being the one actually used.
    auto rec = [&](const char* name, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& in,
                   const Bytes& out) {
        lines += std::string(name) + " " + hex(key) + " " + hex(iv) + " " + hex(aad) + " " + hex(in) + " " + hex(out) + "\n";
    };
    // With flat_ok false the draw is 0 or 1 and is mapped to chain or uio. The GCM rounds need
    // this because the driver refuses GCM on a flat buffer.
    auto pick_kind = [&](bool flat_ok = true) {
        const int r = static_cast<int>(rng() % (flat_ok ? 3 : 2));
        return flat_ok ? static_cast<kind>(r) : r == 0 ? kind::chain : kind::iov;
    };

    const struct {
        int alg;
        const char* name;
        std::vector<size_t> keys;
        int block, ivlen;
    } ciphers[] = {
        {CRYPTO_DES_CBC, "cbc-des", {8}, 8, 8},
        {CRYPTO_3DES_CBC, "cbc-3des", {24}, 8, 8},
        {CRYPTO_BLF_CBC, "cbc-bf", {5, 16, 56}, 8, 8},
        {CRYPTO_AES_CBC, "cbc-aes", {16, 24, 32}, 16, 16},
        {CRYPTO_CAMELLIA_CBC, "cbc-camellia", {16, 24, 32}, 16, 16},
        {CRYPTO_AES_CTR, "ctr-aes", {20, 28, 36}, 16, 8},
    };
    for (const auto& c : ciphers) {
        for (int round = 0; round < 16; round++) {
            const Bytes key = random_bytes(rng, c.keys[rng() % c.keys.size()]);
            const uint64_t sid = session({{c.alg, key}});
            // Zero to nineteen whole blocks, so an empty request is among them. A length off the
            // block is an error, covered by RequestErrorsAreCompleted.
            const int n = c.block * static_cast<int>(rng() % 20);
            const Bytes plain = random_bytes(rng, static_cast<size_t>(n));
            // The IV goes first in the buffer; rounds alternate an explicit
            // IV and one the driver makes up.
            const bool explicit_iv = round % 2 == 0;
            const Bytes iv = explicit_iv ? random_bytes(rng, static_cast<size_t>(c.ivlen)) : Bytes{};
            Bytes data(static_cast<size_t>(c.ivlen), 0);
            data.insert(data.end(), plain.begin(), plain.end());
            const kind k = pick_kind();
            buffer b(k, data, cuts_of(rng, data.size()));
            // The data follows the IV, so skip equals the IV length and inject is 0. For AES-CBC
            // with n = 32, bytes 0 to 15 are the IV and 16 to 47 are encrypted in place.
            desc d{c.alg, c.ivlen, n, 0, CRD_F_ENCRYPT | (explicit_iv ? CRD_F_IV_EXPLICIT : 0), iv};
            outcome o = run(sid, b, {d});
            ASSERT_EQ(o.etype, 0) << c.name << " " << kind_name(k);
            // Read from the buffer in both cases, because that is the only place where an IV
            // chosen by the driver can be seen.
            const Bytes used = slice(o.data, 0, static_cast<size_t>(c.ivlen));
            if (explicit_iv) {
                EXPECT_EQ(used, iv) << c.name;
            }
            const Bytes ct = slice(o.data, static_cast<size_t>(c.ivlen), static_cast<size_t>(n));
            rec(c.name, key, used, {}, plain, ct);
            // Back again, the IV read from the buffer.
            const kind k2 = pick_kind();
            // The ciphertext gets a layout and cuts of its own, so encryption and decryption
            // seldom cross piece boundaries at the same places.
            buffer back(k2, o.data, cuts_of(rng, o.data.size()));
            outcome p = run(sid, back, {{c.alg, c.ivlen, n, 0, 0, {}}});
            ASSERT_EQ(p.etype, 0);
            EXPECT_EQ(slice(p.data, static_cast<size_t>(c.ivlen), static_cast<size_t>(n)), plain)
                << c.name << " " << kind_name(k) << " then " << kind_name(k2);
            EXPECT_EQ(crypto_freesession(sid), 0);
        }
    }

    // The number at the end of an HMAC name is the tag length in bytes, the same as auth. It lets
    // the oracle tell the full and the truncated forms of one hash apart.
    const struct {
        int alg;
        const char* name;
        size_t key;
        size_t auth;
    } hashes[] = {
        {CRYPTO_MD5_HMAC, "hmac-md5-16", 16, 16},          {CRYPTO_MD5_HMAC_96, "hmac-md5-12", 16, 12},
        {CRYPTO_SHA1_HMAC, "hmac-sha1-20", 20, 20},        {CRYPTO_SHA1_HMAC_96, "hmac-sha1-12", 20, 12},
        {CRYPTO_RIPEMD160_HMAC, "hmac-ripemd160-20", 20, 20}, {CRYPTO_RIPEMD160_HMAC_96, "hmac-ripemd160-12", 20, 12},
        {CRYPTO_SHA2_256_HMAC, "hmac-sha256-16", 32, 16},  {CRYPTO_SHA2_384_HMAC, "hmac-sha384-24", 48, 24},
        {CRYPTO_SHA2_512_HMAC, "hmac-sha512-32", 64, 32},  {CRYPTO_MD5, "md5", 0, 16},
        {CRYPTO_SHA1, "sha1", 0, 20},                      {CRYPTO_MD5_KPDK, "kmd5", 16, 16},
        {CRYPTO_SHA1_KPDK, "ksha1", 20, 20},               {CRYPTO_AES_XCBC_MAC_96, "xcbc", 16, 12},
    };
    for (const auto& h : hashes) {
        for (int round = 0; round < 16; round++) {
            // Keyed hashes take keys of any length.
            const size_t klen = h.alg == CRYPTO_MD5_KPDK || h.alg == CRYPTO_SHA1_KPDK ? rng() % 40 : h.key;
            const Bytes key = random_bytes(rng, klen);
            const uint64_t sid = session({{h.alg, key}});
            const size_t n = rng() % 300;
            const Bytes data = random_bytes(rng, n);
            Bytes room = data;
            // Leaves space after the data for the digest, which is injected at offset n. A uio
            // request leaves this space alone, since its digest goes to the separate MAC buffer.
            room.resize(n + h.auth, 0);
            const kind k = pick_kind();
            buffer b(k, room, cuts_of(rng, room.size()));
            outcome o = run(sid, b, {{h.alg, 0, static_cast<int>(n), static_cast<int>(n), 0, {}}});
            ASSERT_EQ(o.etype, 0) << h.name;
            const Bytes mac = k == kind::iov ? slice(o.mac, 0, h.auth) : slice(o.data, n, h.auth);
            rec(h.name, key, {}, {}, data, mac);
            // Hashing must not alter its input.
            EXPECT_EQ(slice(o.data, 0, n), data);
            EXPECT_EQ(crypto_freesession(sid), 0);
        }
    }

    // An HMAC over more than 65535 bytes in one piece.
    {
        const Bytes key = random_bytes(rng, 20);
        const uint64_t sid = session({{CRYPTO_SHA1_HMAC, key}});
        const Bytes data = random_bytes(rng, 100000);
        // Chains are left out because the buffer is a single piece of 100020 bytes, far more than
        // one mbuf holds.
        for (kind k : {kind::flat, kind::iov}) {
            Bytes room = data;
            room.resize(data.size() + 20);
            buffer b(k, room, {room.size()});
            outcome o = run(sid, b, {{CRYPTO_SHA1_HMAC, 0, 100000, 100000, 0, {}}});
            ASSERT_EQ(o.etype, 0);
            rec("hmac-sha1-20", key, {}, {}, data, k == kind::iov ? slice(o.mac, 0, 20) : slice(o.data, 100000, 20));
        }
    }

    // AES-GCM with GMAC, and GMAC alone; buffer: IV, AAD, data, tag.
    const int gmacs[] = {CRYPTO_AES_128_GMAC, CRYPTO_AES_192_GMAC, CRYPTO_AES_256_GMAC};
    // Since 3 and 4 share no factor, 36 rounds pair every key size with both modes: 9 rounds of
    // GMAC alone, 3 for each size, and 27 of GCM, 9 for each size.
    for (int round = 0; round < 36; round++) {
        const int which = round % 3;
        const bool gmac_only = round % 4 == 3;
        // An AES key of 16, 24 or 32 bytes followed by 4 bytes of salt, which gives 20, 28 or 36.
        const Bytes key = random_bytes(rng, 16 + 8 * static_cast<size_t>(which) + 4);
        const int calg = gmac_only ? CRYPTO_AES_GMAC : CRYPTO_AES_GCM_16;
        // Both halves of the session get the same key. They work as a pair: a GCM request without
        // its MAC descriptor is refused.
        const uint64_t sid = session({{calg, key}, {gmacs[which], key}});
        const Bytes iv = random_bytes(rng, 8);
        const Bytes aad = random_bytes(rng, rng() % 40);
        // The length need not be a multiple of 16, as GCM works on a byte stream and pads only
        // inside its hash.
        const Bytes plain = gmac_only ? Bytes{} : random_bytes(rng, rng() % 100);
        const int a = static_cast<int>(aad.size()), n = static_cast<int>(plain.size());
        Bytes data(8, 0);
        data.insert(data.end(), aad.begin(), aad.end());
        data.insert(data.end(), plain.begin(), plain.end());
        data.resize(data.size() + 16, 0);
        const kind k = pick_kind(false);
        buffer b(k, data, cuts_of(rng, data.size()));
        // With a = 10 and n = 20 the IV is at 0 to 7, the AAD at 8 to 17, the data at 18 to 37 and
        // the tag at 38 to 53. The MAC descriptor spans just the AAD; the ciphertext is described
        // by the cipher's descriptor.
        const std::vector<desc> enc = {{calg, 8 + a, n, 0, CRD_F_ENCRYPT | CRD_F_IV_EXPLICIT, iv},
                                       {gmacs[which], 8, a, 8 + a + n, 0, {}}};
        outcome o = run(sid, b, enc);
        ASSERT_EQ(o.etype, 0) << round;
        EXPECT_EQ(slice(o.data, 0, 8), iv);
        const Bytes tag = k == kind::iov ? slice(o.mac, 0, 16) : slice(o.data, static_cast<size_t>(8 + a + n), 16);
        // The oracle gets the ciphertext and the tag joined in one field, so for GMAC alone the
        // field is just the tag.
        Bytes out = slice(o.data, static_cast<size_t>(8 + a), static_cast<size_t>(n));
        out.insert(out.end(), tag.begin(), tag.end());
        rec(gmac_only ? "gmac-aes" : "gcm-aes", key, iv, aad, plain, out);
        // Decrypting gives the data back and the same tag.
        const kind k2 = pick_kind(false);
        buffer back(k2, o.data, cuts_of(rng, o.data.size()));
        // The new tag is aimed 16 bytes past the old one, to keep the old one intact. In the
        // example above that is offset 54, the very end of the buffer, so a chain has to grow to
        // 70 bytes.
        outcome p = run(sid, back, {{calg, 8 + a, n, 0, 0, {}}, {gmacs[which], 8, a, 8 + a + n + 16, 0, {}}},
                        -1);
        // The tag goes after the first one in a chain, into the MAC
        // buffer for a uio buffer.
        ASSERT_EQ(p.etype, 0);
        const Bytes tag2 = k2 == kind::chain ? slice(p.data, static_cast<size_t>(8 + a + n + 16), 16) : slice(p.mac, 0, 16);
        // Decryption only writes out the tag it computed; comparing it with the sender's is left
        // to the caller, as done here.
        EXPECT_EQ(tag2, tag);
        EXPECT_EQ(slice(p.data, static_cast<size_t>(8 + a), static_cast<size_t>(n)), plain);
        EXPECT_EQ(crypto_freesession(sid), 0);
    }

    // Counter mode without explicit IVs: consecutive IVs from the
    // session's generator.
    {
        const Bytes key = random_bytes(rng, 20);
        const uint64_t sid = session({{CRYPTO_AES_CTR, key}});
        uint64_t ivs[2];
        for (uint64_t& v : ivs) {
            const Bytes plain = random_bytes(rng, 48);
            Bytes data(8, 0);
            data.insert(data.end(), plain.begin(), plain.end());
            buffer b(kind::flat, data, {});
            outcome o = run(sid, b, {{CRYPTO_AES_CTR, 8, 48, 0, CRD_F_ENCRYPT, {}}});
            ASSERT_EQ(o.etype, 0);
            // The 8 IV bytes are read as a native integer, because the generator counts in that
            // form.
            libkern::memcpy(&v, o.data.data(), 8);
            rec("ctr-aes", key, slice(o.data, 0, 8), {}, plain, slice(o.data, 8, 48));
        }
        // Two messages under one key must not share a counter-mode IV, since that would repeat the
        // key stream. Counting upwards prevents this within a session.
        EXPECT_EQ(ivs[1], ivs[0] + 1);
    }

    char path[] = "/tmp/cryptosoft-results-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(fd);
    int status = 0;
    const std::string out = host_run(std::string(CRYPTOSOFT_PYTHON) + " " + CRYPTOSOFT_ORACLE + " " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // A match at position 0 means the output begins with "ok ". It is checked besides the exit
    // status, so a script that ends quietly without comparing anything does not pass.
    EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;
    // On failure the file stays, so the oracle can be run on it again by hand.
    if (status == 0) unlink(path);
    fprintf(stderr, "%s", out.c_str());
}

TEST_F(Swcrypto, SessionRefusalsEmptyTheSlot) {
    const Bytes aes(16, 1), hkey(20, 2), longkey(65, 3);
    // Each entry breaks one rule. The 20-byte AES key has no valid size, and the 8-byte Camellia
    // key is refused although the transform table gives 8 as the least. The 65-byte HMAC key
    // exceeds the 64-byte block, and 3 bytes cannot even hold the counter-mode nonce. Where a good
    // algorithm comes before a bad one, the part already set up has to be undone.
    const struct {
        std::vector<std::pair<int, Bytes>> algs;
        int error;
    } cases[] = {
        {{{CRYPTO_ARC4, aes}}, EINVAL},
        {{{CRYPTO_AES_CBC, aes}, {CRYPTO_ARC4, aes}}, EINVAL},
        {{{CRYPTO_AES_CBC, Bytes(20, 1)}}, EINVAL},
        {{{CRYPTO_CAMELLIA_CBC, Bytes(8, 1)}}, EINVAL},
        {{{CRYPTO_SHA1_HMAC, hkey}, {CRYPTO_AES_CBC, Bytes(15, 1)}}, EINVAL},
        {{{CRYPTO_SHA1_HMAC, longkey}}, EINVAL},  // longer than the block
        {{{CRYPTO_AES_CTR, Bytes(3, 1)}}, EINVAL},
        {{{CRYPTO_AES_XCBC_MAC_96, Bytes(15, 1)}}, EINVAL},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const auto& algs = cases[i].algs;
        std::vector<struct cryptoinit> c(algs.size());
        for (size_t j = 0; j < algs.size(); j++) {
            c[j] = {};
            c[j].cri_alg = algs[j].first;
            c[j].cri_klen = static_cast<int>(algs[j].second.size() * 8);
            c[j].cri_key = const_cast<uint8_t*>(algs[j].second.data());
            c[j].cri_next = j + 1 < algs.size() ? &c[j + 1] : nullptr;
        }
        uint32_t lid = 0;
        // Calls the driver directly, because the slot number has to be seen even when the session
        // is refused.
        EXPECT_EQ(swcr_newsession(nullptr, &lid, c.data()), cases[i].error) << i;
        ASSERT_NE(swcr_sessions, nullptr);
        // Every round is given slot 1 again, which holds only if the previous refusal emptied it.
        EXPECT_EQ(lid, 1u);
        EXPECT_EQ(swcr_sessions[1], nullptr) << i;
    }
    EXPECT_EQ(crypto_drivers[swcr_id].cc_sessions, 0u);
    struct cryptoinit c = {};
    c.cri_alg = CRYPTO_AES_CBC;
    EXPECT_EQ(swcr_newsession(nullptr, nullptr, &c), EINVAL);
    uint32_t lid;
    EXPECT_EQ(swcr_newsession(nullptr, &lid, nullptr), EINVAL);
    // The caller's key is left as it was.
    Bytes key = hkey;
    const uint64_t sid = session({{CRYPTO_SHA1_HMAC, key}});
    EXPECT_EQ(key, hkey);
    // The low 32 bits of a session id are the driver's own number. Getting 1 here shows that none
    // of the refusals used up a slot.
    EXPECT_EQ(static_cast<uint32_t>(sid), 1u);
}

TEST_F(Swcrypto, RequestErrorsAreCompleted) {
    const Bytes key(16, 7);
    // These take driver sessions 1 and 2, so sid + 5 further down names slot 6, which is unused.
    const uint64_t sid = session({{CRYPTO_AES_CBC, key}, {CRYPTO_SHA1, {}}});
    const uint64_t gcm = session({{CRYPTO_AES_GCM_16, Bytes(20, 1)}, {CRYPTO_AES_128_GMAC, Bytes(20, 1)}});
    const Bytes data(64, 0x11);
    // The offsets are chosen against the 64 bytes of data: 16 + 64 ends at 80, an IV at 60 would
    // end at 76, and a hash over 8 + 60 ends at 68. Clearing the low 32 bits of sid keeps the
    // driver and asks for its session 0, which is never handed out.
    const struct {
        const char* what;
        kind k;
        desc d;
        uint64_t sid;
        int error;
    } cases[] = {
        {"length off the block", kind::flat, {CRYPTO_AES_CBC, 16, 15, 0, CRD_F_ENCRYPT, {}}, sid, EINVAL},
        {"length off the block", kind::chain, {CRYPTO_AES_CBC, 16, 17, 0, CRD_F_ENCRYPT, {}}, sid, EINVAL},
        {"past the buffer", kind::chain, {CRYPTO_AES_CBC, 16, 64, 0, CRD_F_ENCRYPT, {}}, sid, EINVAL},
        {"past the buffer", kind::iov, {CRYPTO_AES_CBC, 16, 64, 0, CRD_F_ENCRYPT, {}}, sid, EINVAL},
        {"past the buffer", kind::flat, {CRYPTO_AES_CBC, 16, 64, 0, CRD_F_ENCRYPT, {}}, sid, EINVAL},
        {"IV past the buffer", kind::iov, {CRYPTO_AES_CBC, 0, 16, 60, 0, {}}, sid, EINVAL},
        {"hash past the buffer", kind::chain, {CRYPTO_SHA1, 8, 60, 0, 0, {}}, sid, EINVAL},
        {"not in the session", kind::flat, {CRYPTO_DES_CBC, 0, 8, 0, CRD_F_ENCRYPT, {}}, sid, EINVAL},
        {"no such session", kind::flat, {CRYPTO_AES_CBC, 0, 16, 0, CRD_F_ENCRYPT, {}}, sid + 5, ENOENT},
        {"session 0", kind::flat, {CRYPTO_AES_CBC, 0, 16, 0, CRD_F_ENCRYPT, {}}, sid & ~uint64_t{0xffffffff}, ENOENT},
        {"GCM on a flat buffer", kind::flat, {CRYPTO_AES_GCM_16, 0, 16, 0, CRD_F_ENCRYPT, {}}, gcm, EINVAL},
        {"GCM without its MAC", kind::chain, {CRYPTO_AES_GCM_16, 0, 16, 0, CRD_F_ENCRYPT, {}}, gcm, EINVAL},
    };
    for (const auto& t : cases) {
        buffer b(t.k, data, {10, 0, 30, 24});
        outcome o = run(t.sid, b, {t.d});
        EXPECT_EQ(o.etype, t.error) << t.what << " " << kind_name(t.k);
    }
    // No buffer.
    struct cryptop* crp = crypto_getreq(1);
    // Built by hand because run() sets crp_buf from a buffer. The failed request is still
    // completed, and the caller still has to free it.
    crp->crp_sid = sid;
    crp->crp_flags = CRYPTO_F_CBIMM;
    crp->crp_callback = note_done;
    EXPECT_EQ(crypto_dispatch(crp), 0);
    EXPECT_EQ(crp->crp_etype, EINVAL);
    crypto_freereq(crp);
}

TEST_F(Swcrypto, UioHashWithoutMacBufferGoesIntoTheData) {
    const uint64_t sid = session({{CRYPTO_SHA1, {}}});
    Bytes data(40, 0x61);
    // The 20 hashed bytes span the first and third pieces with the empty one between, and the
    // digest at 20 to 39 lies within the third.
    buffer b(kind::iov, data, {7, 0, 33});
    struct cryptop* crp = crypto_getreq(1);
    // run() is not used because it would supply crp_mac for a uio buffer, and this test needs it
    // absent.
    crp->crp_sid = sid;
    crp->crp_flags = CRYPTO_F_IOV | CRYPTO_F_CBIMM;
    crp->crp_buf = b.ptr();
    crp->crp_callback = note_done;
    crp->crp_desc->crd_alg = CRYPTO_SHA1;
    crp->crp_desc->crd_len = 20;
    crp->crp_desc->crd_inject = 20;
    EXPECT_EQ(crypto_dispatch(crp), 0);
    EXPECT_EQ(crp->crp_etype, 0);
    crypto_freereq(crp);
    // SHA-1 of twenty "a"s.
    const Bytes want = {0x38, 0x66, 0x6b, 0x8b, 0xa5, 0x00, 0xfa, 0xa5, 0xc2, 0x40,
                        0x6f, 0x45, 0x75, 0xd4, 0x2a, 0x92, 0x37, 0x98, 0x44, 0xc2};
    EXPECT_EQ(slice(b.bytes(), 20, 20), want);
}

TEST_F(Swcrypto, NullTransforms) {
    const uint64_t sid = session({{CRYPTO_NULL_CBC, {}}, {CRYPTO_NULL_HMAC, {}}});
    const Bytes data(40, 0x33);
    buffer b(kind::chain, data, {5, 35});
    outcome o = run(sid, b, {{CRYPTO_NULL_CBC, 0, 16, 0, CRD_F_ENCRYPT, {}}, {CRYPTO_NULL_HMAC, 0, 16, 20, 0, {}}});
    EXPECT_EQ(o.etype, 0);
    Bytes want = data;
    // The null cipher leaves its data alone, but the null MAC still delivers its 12 bytes, as
    // zeros: offsets 20 to 31 are overwritten and 32 onwards is untouched.
    for (int i = 20; i < 32; i++) want[i] = 0;
    EXPECT_EQ(o.data, want);
}

TEST_F(Swcrypto, CompressionResults) {
    std::mt19937 rng(3);
    const Bytes data = random_bytes(rng, 200);
    // The no-grow form keeps the original unless the result is strictly shorter, so 200 bytes from
    // 200 count as no gain. The plain form stores the result even when it is longer.
    const struct {
        int alg;
        int flags;
        uint32_t out_len;
        int error;
        bool replaced;  // the result is in the buffer
    } cases[] = {
        {CRYPTO_DEFLATE_COMP_NOGROW, CRD_F_COMP, 205, 0, false},  // would grow: kept as it was
        {CRYPTO_DEFLATE_COMP_NOGROW, CRD_F_COMP, 200, 0, false},
        {CRYPTO_DEFLATE_COMP_NOGROW, CRD_F_COMP, 120, 0, true},
        {CRYPTO_DEFLATE_COMP, CRD_F_COMP, 205, 0, true},
        {CRYPTO_GZIP_COMP, CRD_F_COMP, 150, 0, true},
        {CRYPTO_DEFLATE_COMP, 0, 260, 0, true},
        {CRYPTO_DEFLATE_COMP, CRD_F_COMP, 0, EINVAL, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.alg) + " -> " + std::to_string(t.out_len));
        const uint64_t sid = session({{t.alg, {}}});
        comp.out_len = t.out_len;
        comp.calls = 0;
        // 8 bytes before the data, 8 after.
        Bytes room(8, 0xcc);
        room.insert(room.end(), data.begin(), data.end());
        room.insert(room.end(), 8, 0xdd);
        buffer b(kind::chain, room, cuts_of(rng, room.size(), 200));
        outcome o = run(sid, b, {{t.alg, 8, 200, 0, t.flags, {}}}, -1, 333);
        EXPECT_EQ(o.etype, t.error);
        EXPECT_EQ(comp.calls, 1);
        // The driver's flag says compress and the compressor's argument says decompress, so the
        // two are opposites.
        EXPECT_EQ(comp.decomp, (t.flags & CRD_F_COMP) != 0 ? 0 : 1);
        if ((t.flags & CRD_F_COMP) == 0) {
            // The crp_olen given by the caller reaches the compressor as its size hint when
            // decompressing.
            EXPECT_EQ(comp.hint, 333u);
        }
        if (t.error != 0) continue;
        // Checked before the kept cases leave the loop: even when the data stays as it was,
        // crp_olen reports the compressed size, which is how a caller can tell that nothing was
        // gained.
        EXPECT_EQ(o.olen, static_cast<int>(t.out_len));
        if (!t.replaced) {
            EXPECT_EQ(o.data, room);
            continue;
        }
        // The result over the data (a chain grows to take it); a shorter
        // one trims the chain's tail by the difference.
        Bytes want = room;
        // The chain starts at 8 + 200 + 8 = 216 bytes. A 205-byte result ends at 213 and
        // overwrites 5 of the trailing bytes without changing the length, while a 260-byte one
        // extends the chain to 268.
        if (8 + t.out_len > want.size()) want.resize(8 + t.out_len);
        for (uint32_t i = 0; i < t.out_len; i++) want[8 + i] = data[i % 200] ^ 0x5a;
        // A 120-byte result ends at 128 and the chain is cut to 216 - 80 = 136. Trimming takes
        // bytes from the end and moves nothing, so the last 8 bytes are old input data and not the
        // 0xdd bytes.
        if (t.out_len < 200) want.resize(want.size() - (200 - t.out_len));
        EXPECT_EQ(o.data, want);
        EXPECT_EQ(crypto_freesession(sid), 0);
    }
}

TEST_F(Swcrypto, SessionTableGrowsWhenFull) {
    const Bytes key(20, 9);
    std::vector<uint64_t> sids;
    // Sessions 1 to 31 fill a table of 32, as slot 0 is left empty.
    for (int i = 1; i <= 31; i++) {
        sids.push_back(session({{CRYPTO_SHA1_HMAC, key}}));
        EXPECT_EQ(static_cast<uint32_t>(sids.back()), static_cast<uint32_t>(i));
    }
    EXPECT_EQ(swcr_sesnum, 32u);
    // Slot 0 is never used: the 32nd session needs the 33rd slot.
    sids.push_back(session({{CRYPTO_SHA1_HMAC, key}}));
    EXPECT_EQ(static_cast<uint32_t>(sids.back()), 32u);
    EXPECT_EQ(swcr_sesnum, 64u);
    sids.push_back(session({{CRYPTO_SHA1_HMAC, key}}));
    EXPECT_EQ(static_cast<uint32_t>(sids.back()), 33u);
    // The first and the last give the same MAC.
    Bytes macs[2];
    // The first session was made before the table grew and the last one after it, so equal results
    // show that the growth carried the older session over.
    for (int i = 0; i < 2; i++) {
        buffer b(kind::flat, Bytes(40, 0x42), {});
        outcome o = run(i == 0 ? sids.front() : sids.back(), b, {{CRYPTO_SHA1_HMAC, 0, 20, 20, 0, {}}});
        EXPECT_EQ(o.etype, 0);
        macs[i] = slice(o.data, 20, 20);
    }
    EXPECT_EQ(macs[0], macs[1]);
    // Three ways to name no session: 64 is just past the table, 0 is the reserved slot, and 40 is
    // inside the table but was never handed out.
    EXPECT_EQ(swcr_freesession(nullptr, 64), EINVAL);
    EXPECT_EQ(swcr_freesession(nullptr, 0), EINVAL);
    EXPECT_EQ(swcr_freesession(nullptr, 40), EINVAL);
    // sids[3] is session 4, as the ids start at 1. Freeing it a second time must be refused, and
    // the lowest free slot is then 4.
    EXPECT_EQ(crypto_freesession(sids[3]), 0);
    EXPECT_EQ(swcr_freesession(nullptr, sids[3]), EINVAL);
    // The freed slot is the next one handed out.
    EXPECT_EQ(static_cast<uint32_t>(session({{CRYPTO_MD5, {}}})), 4u);
}

}  // namespace

namespace {

// Every place a chain or a vector can be cut in two, with an empty piece
// between, gives the flat buffer's result, for a block cipher and a counter
// mode, both ways.
TEST_F(Swcrypto, EveryCutGivesTheFlatResult) {
    // A fixed seed is enough here, since the cuts are exhaustive and only the keys and data are
    // random.
    std::mt19937 rng(11);
    const struct {
        int alg;
        size_t key;
        int ivlen;
    } ciphers[] = {{CRYPTO_AES_CBC, 16, 16}, {CRYPTO_3DES_CBC, 24, 8}, {CRYPTO_AES_CTR, 20, 8}};
    for (const auto& c : ciphers) {
        const uint64_t sid = session({{c.alg, random_bytes(rng, c.key)}});
        const Bytes iv = random_bytes(rng, static_cast<size_t>(c.ivlen));
        Bytes data(static_cast<size_t>(c.ivlen), 0);
        const Bytes plain = random_bytes(rng, 48);
        data.insert(data.end(), plain.begin(), plain.end());
        const desc enc{c.alg, c.ivlen, 48, 0, CRD_F_ENCRYPT | CRD_F_IV_EXPLICIT, iv};
        buffer flat(kind::flat, data, {});
        // The flat result is the reference for all cuts; whether it is correct in itself is
        // checked in ResultsMatchPython.
        const Bytes want = run(sid, flat, {enc}).data;
        for (kind k : {kind::chain, kind::iov}) {
            // Both ends are included, so the first or the last piece may be empty as well as the
            // middle one. Cuts below ivlen split the IV itself, which the driver must then read or
            // write across two pieces.
            for (size_t cut = 0; cut <= data.size(); cut++) {
                buffer b(k, data, {cut, 0, data.size() - cut});
                const outcome o = run(sid, b, {enc});
                ASSERT_EQ(o.etype, 0);
                EXPECT_EQ(o.data, want) << c.alg << " " << kind_name(k) << " cut at " << cut;
                // Starts with an empty piece and cuts at the mirrored place. For AES data of 64
                // bytes and a cut of 10, the pieces are 0, 54 and 10 bytes.
                buffer back(k, o.data, {0, data.size() - cut, cut});
                const outcome p = run(sid, back, {{c.alg, c.ivlen, 48, 0, 0, {}}});
                EXPECT_EQ(slice(p.data, static_cast<size_t>(c.ivlen), 48), plain)
                    << c.alg << " " << kind_name(k) << " cut at " << data.size() - cut;
            }
        }
        EXPECT_EQ(crypto_freesession(sid), 0);
    }
}

}  // namespace

namespace {

TEST_F(Swcrypto, ModuleAttachesAndDetachesItsPseudoDevice) {
    // The property library and the autoconfiguration tables must be ready before the module
    // command attaches a pseudo-device.
    prop_test_init();
    config_init();
    const int32_t first = swcr_id;
    ASSERT_GE(first, 0);
    ASSERT_EQ(swcrypto_modcmd(MODULE_CMD_INIT, nullptr), 0);
    ASSERT_NE(device_find_by_xname("swcrypto0"), nullptr);
    // Already registered (as the pseudo-device does at start-up): one id.
    EXPECT_EQ(swcr_id, first);
    EXPECT_EQ(crypto_drivers[first].cc_process, swcr_process);
    // The next slot being empty shows that attaching did not register the driver a second time.
    EXPECT_EQ(crypto_drivers[first + 1].cc_process, nullptr);
    EXPECT_EQ(swcrypto_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    EXPECT_EQ(swcrypto_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(device_find_by_xname("swcrypto0"), nullptr);
    EXPECT_EQ(crypto_drivers[first].cc_process, nullptr);
    // The id has to return to -1, because a negative id marks the driver as unregistered, and the
    // load below must register it again.
    EXPECT_EQ(swcr_id, -1);
    // Loaded again, it registers afresh.
    ASSERT_EQ(swcrypto_modcmd(MODULE_CMD_INIT, nullptr), 0);
    EXPECT_GE(swcr_id, 0);
    EXPECT_EQ(crypto_drivers[swcr_id].cc_process, swcr_process);
    EXPECT_EQ(swcrypto_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_STREQ(modinfo_swcrypto.mi_name, "swcrypto");
    EXPECT_STREQ(modinfo_swcrypto.mi_required, "opencrypto,zlib,blowfish,des,cast128,camellia,skipjack");
    EXPECT_EQ(modinfo_swcrypto.mi_class, MODULE_CLASS_DRIVER);
}

}  // namespace
