// The Hifn driver on the emulator's chip, attached by autoconfiguration as
// main's step does it, driven through the crypto framework (sessions with
// crypto_newsession, requests with crypto_dispatch) and held against
// answers computed on the host (hifn_vectors.h).  The runs (see
// tests/ktest/tests.cmake) give the emulator the chip with --cache strict
// and say what to expect in further boot words: hifn_maxses=N,
// hifn_ramkb=N, hifn_dram=0|1; "hifn_abort" selects the abort test, which
// wants the chip to abort the third command it takes up.

#include <stdint.h>

#include <machine/intr.h>

#include "dev/ata/tests/disk_board_support.h"
#include "dev/pci/hifn7751var.h"
#include "dev/pci/tests/hifn_vectors.h"
#include "kern/kern_module_standin.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/tests/mbuf_setup.h"
#include "opencrypto/cryptodev.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/rnd.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

using disk_board::boot_int;
using disk_board::boot_word;

// Guard shared by the tests of one boot. It is set before the bring-up starts, so a bring-up that
// fails is not tried again by the next test, which then only sees the lookup come back null.
bool configured;

// The first caller brings up the device tree and later callers only look the device up again, so
// each test can start with this call. The result is null when no hifn0 attached, which the tests
// assert on before they touch the softc. The CPU fixture lives only for the bring-up block, not
// for the test that follows.
struct hifn_softc* hifn_once() {
    if (!configured) {
        configured = true;
        ktest_cpu::fixture f;
        prop_test_init();
        mbuf_test_setup();
        disk_board::start_disk_stack();
        // Autoconfiguration may still have work pending after the start call returns. The wait is
        // bounded to 2000 one-tick sleeps, and if it runs out the lookup below decides the
        // outcome.
        for (int i = 0; i < 2000 && config_pending > 0; i++) kpause("hifnwait", false, 1, nullptr);
    }
    device_t d = device_find_by_xname("hifn0");
    return d != nullptr ? static_cast<struct hifn_softc*>(device_private(d)) : nullptr;
}

// Completions: how many, and whether each ran in interrupt context.
volatile int completions;
// A subset of completions. Neither counter is ever reset, so tests take a snapshot first and
// compare against that value plus the callbacks they expect.
volatile int in_intr;
volatile bool last_done;

// Declared ahead because the callback needs adopt, while adopt needs the full buffer type defined
// further down.
struct buffer;
void adopt(struct buffer* b, struct cryptop* crp);

// Completion callback of each request built by make_request. The order matters: the waiter polls
// completions, so the buffer's chain and the interrupt count are brought up to date before that
// counter moves. The request is not freed here, since the tests still read its error and buffer
// afterwards.
int note(struct cryptop* crp) {
    if (crp->crp_opaque != nullptr) adopt(static_cast<struct buffer*>(crp->crp_opaque), crp);
    if (cpu_intr_p()) in_intr = in_intr + 1;
    completions = completions + 1;
    last_done = true;
    return 0;
}

// Polls until the counter reaches an absolute value, not a number of further events. Each round
// yields so that other threads can run and then spins 20 microseconds, so the 20000 rounds spend
// at least 0.4 seconds in delays before giving up. It returns false on a timeout instead of
// hanging the run. It must not be used where the caller may not give up the CPU.
bool wait_for(volatile int& counter, int want) {
    for (int i = 0; i < 20000 && counter < want; i++) {
        yield();
        delay(20);
    }
    return counter >= want;
}

// The shapes of memory the driver has to handle: one cluster holding everything, a chain of two
// pieces with an odd start, and a single kernel iovec over the static array flat.
enum class kind { aligned_mbuf, misaligned_mbuf, uio };
constexpr kind kKinds[] = {kind::aligned_mbuf, kind::misaligned_mbuf, kind::uio};
const char* kind_name(kind k) {
    return k == kind::aligned_mbuf ? "aligned mbuf" : k == kind::misaligned_mbuf ? "misaligned mbuf" : "uio";
}

constexpr int kBufMax = 4096 + 64;
// Backing store of each uio buffer. There is just one, so two uio buffers must not be in use at
// the same time, and init relies on the caller to keep total within kBufMax, 4160 bytes.
alignas(32) uint8_t flat[kBufMax];
// Receives the MAC of uio requests, unless a test clears crp_mac. Its 20 bytes fit a full SHA1
// digest, and it is shared like flat.
alignas(32) uint8_t mac_out[20];

// A request's buffer of total bytes holding data.
struct buffer {
    kind k;
    // Owned by this object and freed in the destructor. It stays null for a uio, before init, and
    // when no mbuf header could be had.
    struct mbuf* m = nullptr;
    struct iovec iov = {};
    struct uio uio = {};

    // Allows arrays of buffers, as the ring tests use them; each element gets its storage later
    // through init and is harmless to destroy before that.
    buffer() : k(kind::aligned_mbuf) {}
    buffer(kind kk, const uint8_t* data, int total) { init(kk, data, total); }
    // A copy would free the same chain twice, and its uio would still point at the iovec of the
    // object it was copied from. Requests also keep the object's address in crp_opaque, so it has
    // to stay where it is until its request completes.
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    // Must be called once per object: a second call on an mbuf kind would overwrite m and lose the
    // first chain.
    void init(kind kk, const uint8_t* data, int total) {
        k = kk;
        if (k == kind::uio) {
            memcpy(flat, data, static_cast<size_t>(total));
            iov.iov_base = flat;
            iov.iov_len = static_cast<size_t>(total);
            uio.uio_iov = &iov;
            uio.uio_iovcnt = 1;
            uio.uio_resid = static_cast<size_t>(total);
            uio.uio_rw = UIO_WRITE;
            uio_setup_sysspace(&uio);
            return;
        }
        m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        // Leaves m null for the caller to notice; the destructor copes with that.
        if (m == nullptr) return;
        if (k == kind::aligned_mbuf) {
            m_clget(m, MBUF_NOWAIT);
            m->m_len = total;
        } else {
            // An odd start and a short first piece: the chip cannot write
            // it in place, so the driver builds a fresh chain.
            m->m_data += 1;
            // A total of 84 becomes pieces of 13 and 71 bytes, so the split also falls inside a
            // cipher block. With 13 bytes or fewer the chain stays a single mbuf.
            const int first = total < 13 ? total : 13;
            m->m_len = first;
            if (total > first) {
                struct mbuf* n = m_get(MBUF_NOWAIT, MT_DATA);
                m_clget(n, MBUF_NOWAIT);
                n->m_len = total - first;
                m->m_next = n;
            }
        }
        // The piece lengths and the packet length already describe the full total at this point,
        // so m_copyback overwrites existing space from offset 0 and has no need to extend the
        // chain.
        m->m_pkthdr.pktlen = total;
        m_copyback(m, 0, total, data);
    }
    // Frees the chain held at the end, which after a completed request is the one adopt recorded.
    // The request must have completed by then, as the driver works on this memory and the callback
    // writes to this object.
    ~buffer() {
        if (m != nullptr) m_freem(m);
    }
    // The pointer is untyped, and only the value from flags tells the framework whether it is a
    // uio or an mbuf chain, so the two must always be used together.
    void* buf() { return k == kind::uio ? static_cast<void*>(&uio) : static_cast<void*>(m); }
    int flags() const { return k == kind::uio ? CRYPTO_F_IOV : CRYPTO_F_IMBUF; }
    // What the request left (a new chain may have taken the old one's
    // place: adopt follows it at completion).
    void read(struct cryptop*, int off, int len, uint8_t* to) {
        // The uio case reads the static array directly, so the offset counts from the start of
        // flat and not from wherever iov_base points.
        if (k == kind::uio)
            memcpy(to, flat + off, static_cast<size_t>(len));
        else
            m_copydata(m, off, len, to);
    }
};

// The driver may have put a fresh chain in crp_buf. Taking it over here keeps read on the result
// and keeps the destructor from freeing a chain that has been replaced. A uio is skipped because
// its crp_buf is the address of the uio member, not an mbuf.
void adopt(struct buffer* b, struct cryptop* crp) {
    if (b->k != kind::uio) b->m = static_cast<struct mbuf*>(crp->crp_buf);
}

// An algorithm of 0 means that half is absent. Key lengths are in bytes here, whereas the
// framework counts bits.
struct session_spec {
    int cipher, mac;
    int klen, mklen;
    const void *key, *mkey;
};

// Chains up to two algorithm records, cipher first and MAC second, and leaves out an absent half.
// With cipher 0 the list starts at the MAC record, and with mac 0 the cipher record ends it. A
// 24-byte key goes in as 192 bits. The return value is the framework's error, which several tests
// expect to be nonzero.
int open_session(const session_spec& s, uint64_t* sid) {
    struct cryptoinit c = {}, h = {};
    c.cri_alg = s.cipher;
    c.cri_klen = s.klen * 8;
    c.cri_key = const_cast<void*>(s.key);
    h.cri_alg = s.mac;
    h.cri_klen = s.mklen * 8;
    h.cri_key = const_cast<void*>(s.mkey);
    struct cryptoinit* first = s.cipher ? &c : &h;
    if (s.cipher && s.mac) c.cri_next = &h;
    return crypto_newsession(sid, first, 1);
}

// Plain form of one descriptor. Skip and len bound the bytes worked on, and inject is the buffer
// offset of the MAC, or of the IV for a cipher. A null iv leaves the descriptor's own IV bytes
// untouched.
struct desc_spec {
    int alg;
    int skip, len, inject, flags;
    int klen;
    const void* key;
    const uint8_t* iv;
};

// One request with up to two descriptors in this order; its error, -1 when
// it did not complete.
struct cryptop* make_request(uint64_t sid, buffer& b, int total, const desc_spec* d, int n) {
    // Builds the request without dispatching it, so a test can still change a field first, as the
    // uio test does with crp_mac. The caller frees it with crypto_freereq, and the buffer must
    // outlive its completion.
    struct cryptop* crp = crypto_getreq(n);
    if (crp == nullptr) return nullptr;
    crp->crp_sid = sid;
    crp->crp_buf = b.buf();
    crp->crp_ilen = total;
    // CRYPTO_F_CBIMM asks for the callback straight from the completion instead of from a separate
    // thread. The interrupt-context checks depend on it, because cpu_intr_p in the callback would
    // otherwise say nothing about the driver's handler.
    crp->crp_flags = b.flags() | CRYPTO_F_CBIMM;
    crp->crp_callback = note;
    // For mbufs the digest is expected in the chain at the inject offset. A uio request gets it in
    // a separate array instead.
    crp->crp_mac = b.k == kind::uio ? mac_out : nullptr;
    crp->crp_opaque = &b;
    struct cryptodesc* crd = crp->crp_desc;
    // Follows the list that crypto_getreq linked for n descriptors, so list order equals the order
    // in d. That order is significant to the driver, which refuses some combinations.
    for (int i = 0; i < n; i++, crd = crd->crd_next) {
        crd->crd_alg = d[i].alg;
        crd->crd_skip = d[i].skip;
        crd->crd_len = d[i].len;
        crd->crd_inject = d[i].inject;
        crd->crd_flags = d[i].flags;
        crd->crd_klen = d[i].klen * 8;
        crd->crd_key = const_cast<void*>(d[i].key);
        // Copies 16 bytes whatever the cipher's block size, so even an IV for 3DES, which uses 8,
        // must come from an array of at least 16.
        if (d[i].iv != nullptr) memcpy(crd->crd_iv, d[i].iv, 16);
    }
    return crp;
}

// Returns the request's own error, or -1 when the dispatch was refused or no completion came in
// time. Errno values are positive, so the two cannot be confused. The request still belongs to the
// caller.
int run_request(struct cryptop* crp) {
    // Taken before the dispatch because a refused request can complete inside crypto_dispatch; a
    // snapshot taken afterwards would wait for a second callback that never comes.
    const int before = completions;
    last_done = false;
    if (crypto_dispatch(crp) != 0) return -1;
    if (!wait_for(completions, before + 1)) return -1;
    return crp->crp_etype;
}

// The descriptors of a known-answer case, MAC first when decrypting.
int vector_descs(const hifn_vectors::vector& v, desc_spec* d) {
    // With the IV both explicit and present, it is taken from the descriptor and not written into
    // the buffer. The text can therefore start at offset 0 and be compared from there.
    desc_spec c = {v.cipher, 0, v.len, 0, (v.encrypt ? CRD_F_ENCRYPT : 0) | CRD_F_IV_EXPLICIT | CRD_F_IV_PRESENT,
                   v.klen, v.key, v.iv};
    // The digest goes directly behind the text: for 64 bytes of text it starts at offset 64. This
    // is why the callers allocate len plus maclen.
    desc_spec h = {v.mac, 0, v.len, v.len, 0, v.mklen, v.mkey, nullptr};
    if (!v.cipher) {
        d[0] = h;
        return 1;
    }
    if (!v.mac) {
        d[0] = c;
        return 1;
    }
    // Either way the MAC covers the ciphertext: it is computed after encryption, and before
    // decryption replaces that text with the plaintext.
    d[0] = v.encrypt ? c : h;
    d[1] = v.encrypt ? h : c;
    return 2;
}

bool aes_chip(const struct hifn_softc* sc) { return (sc->sc_flags & HIFN_HAS_AES) != 0; }

// Declared as a local before hifn_once is called, so the clock object exists during bring-up and
// for the rest of the test's scope.
struct suite_guard {
    running_clock clock;
};

}  // namespace

KTEST_AT(hifn, attach_sizes_the_ram_and_registers_by_level, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr);
    KT_ASSERT_TRUE(sc->sc_attached);
    // The boot word counts kilobytes and the softc bytes, so hifn_ramkb=128 expects 131072. The
    // default of -1 cannot match a real size, so a run that forgets the word fails instead of
    // passing unchecked.
    KT_EXPECT_EQ(sc->sc_ramsize, boot_int("hifn_ramkb", -1) * 1024);
    KT_EXPECT_EQ(sc->sc_drammodel, boot_int("hifn_dram", -1));
    KT_EXPECT_EQ(sc->sc_maxses, boot_int("hifn_maxses", -1));
    // Guards the array access below, which uses the driver number as its index.
    KT_ASSERT_GE(sc->sc_cid, 0);
    const struct crypto_driver* cap = &crypto_drivers[sc->sc_cid];
    KT_EXPECT_EQ(cap->cc_flags & CRYPTOCAP_F_SOFTWARE, 0);
    static constexpr int kLevel11[] = {CRYPTO_3DES_CBC, CRYPTO_ARC4,        CRYPTO_MD5,    CRYPTO_SHA1,
                                       CRYPTO_MD5_HMAC_96, CRYPTO_SHA1_HMAC_96, CRYPTO_DES_CBC};
    for (int alg : kLevel11) KT_EXPECT_TRUE(cap->cc_alg[alg] != 0);
    // Checked in both directions: a chip with AES has to offer it, and one without must not.
    KT_EXPECT_EQ(cap->cc_alg[CRYPTO_AES_CBC] != 0, aes_chip(sc));
    // Only the HMAC forms cut to 96 bits are registered, so the full-length one has to be absent,
    // as does Blowfish.
    KT_EXPECT_TRUE(cap->cc_alg[CRYPTO_SHA1_HMAC] == 0);
    KT_EXPECT_TRUE(cap->cc_alg[CRYPTO_BLF_CBC] == 0);
    // The built-in module of the driver.
    KT_EXPECT_STREQ(modinfo_hifn.mi_name, "hifn");
    KT_EXPECT_STREQ(modinfo_hifn.mi_required, "pci,opencrypto");
    // These calls run while the chip is attached and in use by other tests of the same boot, so
    // INIT and FINI have to succeed without disturbing it.
    KT_EXPECT_EQ(modinfo_hifn.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    KT_EXPECT_EQ(modinfo_hifn.mi_modcmd(MODULE_CMD_FINI, nullptr), 0);
    KT_EXPECT_EQ(modinfo_hifn.mi_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    KT_EXPECT_EQ(modinfo_hifn.mi_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
}

KTEST_AT(hifn, sessions_up_to_the_limit_then_enomem, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    const session_spec s = {0, CRYPTO_SHA1, 0, 0, nullptr, nullptr};
    // Static to keep an array of this size off the kernel stack.
    static uint64_t sids[HIFN_SESSIONS_MAX];
    int opened = 0;
    // Expects every session to be free at the start. A test that leaks one would make this loop
    // stop early, which is why the tests here free what they open.
    for (; opened < sc->sc_maxses; opened++)
        if (open_session(s, &sids[opened]) != 0) break;
    KT_EXPECT_EQ(opened, sc->sc_maxses);
    uint64_t extra = 0;
    KT_EXPECT_EQ(open_session(s, &extra), ENOMEM);
    // Numbers carry the unit in their top bits; a freed one is the next taken.
    if (opened > 3) {
        // The cast drops the upper half with the driver number and leaves the session number.
        // Numbers are handed out from 0, so the fourth session opened is 3.
        KT_EXPECT_EQ(static_cast<uint32_t>(sids[3]), 3u);
        KT_EXPECT_EQ(crypto_freesession(sids[3]), 0);
        KT_EXPECT_EQ(open_session(s, &sids[3]), 0);
        KT_EXPECT_EQ(static_cast<uint32_t>(sids[3]), 3u);
    }
    for (int i = 0; i < opened; i++) KT_EXPECT_EQ(crypto_freesession(sids[i]), 0);
}

KTEST_AT(hifn, bad_keys_are_refused_at_session_creation_and_in_requests, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    static const uint8_t key[65] = {1, 2, 3};
    uint64_t sid = 0;
    // The MAC key field holds 64 bytes; the ARC4 expansion needs a byte.
    KT_EXPECT_EQ(open_session({0, CRYPTO_SHA1_HMAC_96, 0, 65, nullptr, key}, &sid), EINVAL);
    KT_EXPECT_EQ(open_session({0, CRYPTO_MD5_HMAC_96, 0, 65, nullptr, key}, &sid), EINVAL);
    KT_EXPECT_EQ(open_session({CRYPTO_ARC4, 0, 0, 0, key, nullptr}, &sid), EINVAL);
    // 64 bytes is the longest MAC key accepted, so this pins the limit from the other side and
    // also supplies the valid session for the request below.
    KT_ASSERT_EQ(open_session({0, CRYPTO_SHA1_HMAC_96, 0, 64, nullptr, key}, &sid), 0);

    // A request whose own key is too long never reaches the chip.
    alignas(4) static uint8_t data[64 + 12];
    const uint32_t in_before = hifnstats.hst_ipackets, invalid_before = hifnstats.hst_invalid;
    buffer b(kind::aligned_mbuf, data, sizeof data);
    // The session's key is fine, but the descriptor brings its own of 65 bytes. The key array
    // really is that long, so the driver has nothing out of bounds to read even if it looked at
    // all of it.
    const desc_spec d = {CRYPTO_SHA1_HMAC_96, 0, 64, 64, 0, 65, key, nullptr};
    struct cryptop* crp = make_request(sid, b, sizeof data, &d, 1);
    KT_ASSERT_TRUE(crp != nullptr);
    KT_EXPECT_EQ(run_request(crp), EINVAL);
    // An unchanged packet count together with one more invalid request shows that the refusal came
    // before submission, not as an error from the chip.
    KT_EXPECT_EQ(hifnstats.hst_ipackets, in_before);
    KT_EXPECT_EQ(hifnstats.hst_invalid, invalid_before + 1);
    crypto_freereq(crp);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
}

KTEST_AT(hifn, every_algorithm_matches_the_host_on_every_buffer_kind, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    // Sized for the longest text and digest the loop can handle, 128 and 20 bytes. A longer vector
    // would need this array and the input array below enlarged together.
    uint8_t got[128 + 20];
    for (const hifn_vectors::vector& v : hifn_vectors::vectors) {
        // A session each: ARC4 goes on with its stream while the direction
        // stays, so every run starts with the key loaded afresh.
        for (kind k : kKinds) {
            uint64_t sid = 0;
            const int err = open_session({v.cipher, v.mac, v.klen, v.mklen, v.key, v.mkey}, &sid);
            // On a chip without AES the refusal is the expected result. No session was opened, so
            // the loop goes on without freeing one.
            if (v.cipher == CRYPTO_AES_CBC && !aes_chip(sc)) {
                KT_EXPECT_EQ(err, EINVAL);
                continue;
            }
            KT_ASSERT_EQ(err, 0);
            const int total = v.len + v.maclen;
            uint8_t in[128 + 20] = {};
            memcpy(in, v.in, static_cast<size_t>(v.len));
            buffer b(k, in, total);
            KT_ASSERT_TRUE(k == kind::uio || b.m != nullptr);
            desc_spec d[2];
            const int n = vector_descs(v, d);
            struct cryptop* crp = make_request(sid, b, total, d, n);
            KT_ASSERT_TRUE(crp != nullptr);
            // Clears the previous digest, since the same vector runs on several buffer kinds and a
            // stale but correct value would hide a MAC that was never written.
            memset(mac_out, 0, sizeof mac_out);
            const int before = in_intr;
            const int e = run_request(crp);
            if (e != 0) printf("# %s on %s: error %d\n", v.name, kind_name(k), e);
            KT_EXPECT_EQ(e, 0);
            KT_EXPECT_EQ(in_intr, before + 1);  // completed from the chip's interrupt
            b.read(crp, 0, v.len, got);
            if (memcmp(got, v.out, static_cast<size_t>(v.len)) != 0)
                printf("# %s on %s: output differs\n", v.name, kind_name(k));
            KT_EXPECT_MEMEQ(got, v.out, static_cast<size_t>(v.len));
            if (v.maclen) {
                if (k == kind::uio)
                    memcpy(got, mac_out, static_cast<size_t>(v.maclen));
                else
                    b.read(crp, v.len, v.maclen, got);
                if (memcmp(got, v.digest, static_cast<size_t>(v.maclen)) != 0)
                    printf("# %s on %s: digest differs\n", v.name, kind_name(k));
                KT_EXPECT_MEMEQ(got, v.digest, static_cast<size_t>(v.maclen));
            }
            if (k != kind::uio) {
                // Looks at the chain the request ended with, which for a misaligned buffer may be
                // one the driver built. Its header length and the sum of its pieces must both
                // equal the total, or later users of the packet would see too much or too little
                // data.
                const struct mbuf* m = static_cast<struct mbuf*>(crp->crp_buf);
                KT_EXPECT_EQ(m->m_pkthdr.pktlen, total);
                int sum = 0;
                for (const struct mbuf* n2 = m; n2 != nullptr; n2 = n2->m_next) sum += n2->m_len;
                KT_EXPECT_EQ(sum, total);
            }
            crypto_freereq(crp);
            KT_EXPECT_EQ(crypto_freesession(sid), 0);
        }
    }
}

// A uio hash without a MAC buffer gets the MAC at the inject offset; a uio
// the chip cannot write in place (no fresh chain can stand in) is EINVAL.
KTEST_AT(hifn, uio_mac_without_a_mac_buffer_and_misaligned_uio, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session({0, CRYPTO_SHA1, 0, 0, nullptr, nullptr}, &sid), 0);
    static const uint8_t data[4 + 20] = {'a', 'b', 'c'};
    static const uint8_t sha1_abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                         0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    const desc_spec d = {CRYPTO_SHA1, 0, 3, 4, 0, 0, nullptr, nullptr};
    {
        buffer b(kind::uio, data, sizeof data);
        struct cryptop* crp = make_request(sid, b, sizeof data, &d, 1);
        KT_ASSERT_TRUE(crp != nullptr);
        // Undoes the default of make_request, so the digest has to go into the buffer: the 3 bytes
        // of text at offset 0, one byte of padding, and the digest from offset 4 to 23.
        crp->crp_mac = nullptr;
        KT_EXPECT_EQ(run_request(crp), 0);
        KT_EXPECT_MEMEQ(flat + 4, sha1_abc, 20);
        crypto_freereq(crp);
    }
    {
        buffer b(kind::uio, data, sizeof data);
        b.iov.iov_base = flat + 1;
        // Both lengths shrink with the shifted base, so the iovec still ends at the same byte: 1 +
        // 23 = 24.
        b.iov.iov_len = b.uio.uio_resid = sizeof data - 1;
        struct cryptop* crp = make_request(sid, b, sizeof data - 1, &d, 1);
        KT_ASSERT_TRUE(crp != nullptr);
        KT_EXPECT_EQ(run_request(crp), EINVAL);
        crypto_freereq(crp);
    }
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
}

KTEST_AT(hifn, encryption_without_iv_chains_the_last_block, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    static const uint8_t key[24] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67,
                                    0x89, 0xab, 0xcd, 0xef, 0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87};
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session({CRYPTO_3DES_CBC, 0, 24, 0, key, nullptr}, &sid), 0);
    // [IV][32 bytes]: the driver writes the IV it used in front.
    uint8_t plain[8 + 32], first[8 + 32], second[8 + 32];
    for (int i = 0; i < 40; i++) plain[i] = static_cast<uint8_t>(i * 7 + 1);
    // Bytes 0 to 7 receive the IV and bytes 8 to 39 are encrypted. Without the explicit and
    // present flags, the choice of IV is left to the driver.
    const desc_spec enc = {CRYPTO_3DES_CBC, 8, 32, 0, CRD_F_ENCRYPT, 24, key, nullptr};
    uint8_t* outs[2] = {first, second};
    // The same plaintext goes through one session twice, so the second run has a previous
    // ciphertext block to chain from.
    for (uint8_t* out : outs) {
        buffer b(kind::aligned_mbuf, plain, sizeof plain);
        struct cryptop* crp = make_request(sid, b, sizeof plain, &enc, 1);
        KT_ASSERT_TRUE(crp != nullptr);
        KT_EXPECT_EQ(run_request(crp), 0);
        b.read(crp, 0, sizeof plain, out);
        crypto_freereq(crp);
    }
    // Compares the IV of the second output with the last cipher block of the first, which starts
    // at 8 + 24 = 32 and ends with the buffer at byte 39.
    KT_EXPECT_MEMEQ(second, first + 8 + 24, 8);
    // Decryption takes its IV from the buffer and gives the data back.
    const desc_spec dec = {CRYPTO_3DES_CBC, 8, 32, 0, 0, 24, key, nullptr};
    buffer b(kind::aligned_mbuf, second, sizeof second);
    struct cryptop* crp = make_request(sid, b, sizeof second, &dec, 1);
    KT_ASSERT_TRUE(crp != nullptr);
    KT_EXPECT_EQ(run_request(crp), 0);
    uint8_t back[40];
    b.read(crp, 0, sizeof back, back);
    // Only the text is compared. The first 8 bytes hold the IV after encryption and no longer
    // match the original pattern.
    KT_EXPECT_MEMEQ(back + 8, plain + 8, 32);
    crypto_freereq(crp);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
}

KTEST_AT(hifn, arc4_reloads_its_key_when_the_direction_changes, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    const hifn_vectors::vector* v = nullptr;
    for (const hifn_vectors::vector& x : hifn_vectors::vectors)
        if (x.cipher == CRYPTO_ARC4) v = &x;
    KT_ASSERT_TRUE(v != nullptr);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session({CRYPTO_ARC4, 0, v->klen, 0, v->key, nullptr}, &sid), 0);
    // Strips the session id down to the index into the driver's own table, so that its state can
    // be inspected below.
    const int ses = static_cast<int>(HIFN_SESSION(static_cast<uint32_t>(sid)));
    const desc_spec enc = {CRYPTO_ARC4, 0, v->len, 0, CRD_F_ENCRYPT, v->klen, v->key, nullptr};
    // ARC4 encrypts and decrypts with the same XOR, so only the missing encrypt flag tells the
    // driver that the direction has changed.
    const desc_spec dec = {CRYPTO_ARC4, 0, v->len, 0, 0, v->klen, v->key, nullptr};
    uint8_t got[128];
    {
        buffer b(kind::aligned_mbuf, v->in, v->len);
        struct cryptop* crp = make_request(sid, b, v->len, &enc, 1);
        KT_ASSERT_TRUE(crp != nullptr);
        KT_EXPECT_EQ(run_request(crp), 0);
        b.read(crp, 0, v->len, got);
        KT_EXPECT_MEMEQ(got, v->out, static_cast<size_t>(v->len));
        crypto_freereq(crp);
    }
    // After one request the session keeps this state, so the reload in the next block has to come
    // from the change of direction and not from a session that was still fresh.
    KT_EXPECT_EQ(sc->sc_sessions[ses].hs_state, HS_STATE_KEY);
    {
        // Without a new key the chip would go on with the stream.
        buffer b(kind::aligned_mbuf, v->out, v->len);
        struct cryptop* crp = make_request(sid, b, v->len, &dec, 1);
        KT_ASSERT_TRUE(crp != nullptr);
        KT_EXPECT_EQ(run_request(crp), 0);
        b.read(crp, 0, v->len, got);
        KT_EXPECT_MEMEQ(got, v->in, static_cast<size_t>(v->len));
        crypto_freereq(crp);
    }
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
}

KTEST_AT(hifn, bad_key_lengths_and_descriptor_orders_fail_einval, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    static const uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    static const uint8_t iv[16] = {};
    alignas(4) static uint8_t data[64 + 12];
    // Each case opens a valid session and then sends one request that must fail. With 76 bytes in
    // the buffer, an 8-byte IV at 70 would end at 78, data from 10 for 70 bytes at 80, and a
    // 20-byte MAC at 60 also at 80. The 20-byte 3DES text is not a multiple of the 8-byte block.
    // The two ordering cases reverse the cipher and MAC order that vector_descs uses.
    struct {
        const char* what;
        session_spec s;
        desc_spec d[2];
        int n;
        bool aes;
    } const cases[] = {
        {"20-byte AES key",
         {CRYPTO_AES_CBC, 0, 20, 0, key, nullptr},
         {{CRYPTO_AES_CBC, 0, 64, 0, CRD_F_ENCRYPT | CRD_F_IV_EXPLICIT | CRD_F_IV_PRESENT, 20, key, iv}, {}},
         1,
         true},
        {"MAC then encryption",
         {CRYPTO_3DES_CBC, CRYPTO_SHA1_HMAC_96, 24, 20, key, key},
         {{CRYPTO_SHA1_HMAC_96, 0, 64, 64, 0, 20, key, nullptr},
          {CRYPTO_3DES_CBC, 0, 64, 0, CRD_F_ENCRYPT | CRD_F_IV_EXPLICIT | CRD_F_IV_PRESENT, 24, key, iv}},
         2,
         false},
        {"decryption then MAC",
         {CRYPTO_3DES_CBC, CRYPTO_SHA1_HMAC_96, 24, 20, key, key},
         {{CRYPTO_3DES_CBC, 0, 64, 0, CRD_F_IV_EXPLICIT, 24, key, iv},
          {CRYPTO_SHA1_HMAC_96, 0, 64, 64, 0, 20, key, nullptr}},
         2,
         false},
        // Regions outside the 76-byte buffer, which the copies of the IV
        // and the MAC would run past.
        {"IV read past the end",
         {CRYPTO_3DES_CBC, 0, 24, 0, key, nullptr},
         {{CRYPTO_3DES_CBC, 0, 64, 70, 0, 24, key, nullptr}, {}},
         1,
         false},
        {"3DES over 20 bytes",
         {CRYPTO_3DES_CBC, 0, 24, 0, key, nullptr},
         {{CRYPTO_3DES_CBC, 0, 20, 0, CRD_F_ENCRYPT | CRD_F_IV_EXPLICIT | CRD_F_IV_PRESENT, 24, key, iv}, {}},
         1,
         false},
        {"data past the end",
         {0, CRYPTO_SHA1, 0, 0, nullptr, nullptr},
         {{CRYPTO_SHA1, 10, 70, 0, 0, 0, nullptr, nullptr}, {}},
         1,
         false},
        {"MAC past the end",
         {0, CRYPTO_SHA1, 0, 0, nullptr, nullptr},
         {{CRYPTO_SHA1, 0, 64, 60, 0, 0, nullptr, nullptr}, {}},
         1,
         false},
        {"negative skip",
         {0, CRYPTO_SHA1, 0, 0, nullptr, nullptr},
         {{CRYPTO_SHA1, -4, 8, 20, 0, 0, nullptr, nullptr}, {}},
         1,
         false},
    };
    for (const auto& c : cases) {
        // Without AES the session itself would be refused, and the assertion below would fail for
        // the wrong reason.
        if (c.aes && !aes_chip(sc)) continue;
        uint64_t sid = 0;
        // Creation has to succeed in each case, including the 20-byte AES key, so that the EINVAL
        // checked later can only come from the request.
        KT_ASSERT_EQ(open_session(c.s, &sid), 0);
        buffer b(kind::aligned_mbuf, data, sizeof data);
        struct cryptop* crp = make_request(sid, b, sizeof data, c.d, c.n);
        KT_ASSERT_TRUE(crp != nullptr);
        const int e = run_request(crp);
        if (e != EINVAL) printf("# %s: %d\n", c.what, e);
        KT_EXPECT_EQ(e, EINVAL);
        crypto_freereq(crp);
        KT_EXPECT_EQ(crypto_freesession(sid), 0);
    }
}

KTEST_AT(hifn, the_25th_command_fails_enomem_and_the_rest_complete, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session({0, CRYPTO_SHA1, 0, 0, nullptr, nullptr}, &sid), 0);
    constexpr int kN = HIFN_D_CMD_RSIZE + 1;
    static const uint8_t data[16 + 20] = {'a', 'b', 'c'};
    buffer bufs[kN];
    struct cryptop* crps[kN];
    const desc_spec d = {CRYPTO_SHA1, 0, 3, 16, 0, 0, nullptr, nullptr};
    const int before = completions;
    // With the interrupt held off nothing retires: the rings fill.
    const int s = splvm();
    // Dispatch returns 0 for the surplus request as well: its failure is reported through the
    // callback and crp_etype, not through the return value.
    for (int i = 0; i < kN; i++) {
        bufs[i].init(kind::aligned_mbuf, data, sizeof data);
        crps[i] = make_request(sid, bufs[i], sizeof data, &d, 1);
        KT_ASSERT_TRUE(crps[i] != nullptr);
        KT_EXPECT_EQ(crypto_dispatch(crps[i]), 0);
    }
    // The ring is exactly full, so the refused request did not take a slot.
    KT_EXPECT_EQ(sc->sc_dma->cmdu, HIFN_D_CMD_RSIZE);
    // A busy wait, because the thread must not sleep at the raised interrupt level. It gives the
    // chip time to finish work while its handler stays blocked, so the single completion counted
    // next is that of the refused request.
    delay(2000);
    KT_EXPECT_EQ(completions, before + 1);
    KT_EXPECT_EQ(crps[kN - 1]->crp_etype, ENOMEM);
    // Lowering the level lets the pending interrupt in, and the handler can then retire the queued
    // commands.
    splx(s);
    KT_EXPECT_TRUE(wait_for(completions, before + kN));
    static const uint8_t sha1_abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                         0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    for (int i = 0; i < kN - 1; i++) {
        KT_EXPECT_EQ(crps[i]->crp_etype, 0);
        uint8_t got[20];
        bufs[i].read(crps[i], 16, 20, got);
        KT_EXPECT_MEMEQ(got, sha1_abc, 20);
    }
    for (int i = 0; i < kN; i++) crypto_freereq(crps[i]);
    // Counts left above zero would mean slots that were never given back, and later requests would
    // run out of ring space sooner.
    KT_EXPECT_EQ(sc->sc_dma->cmdu, 0);
    KT_EXPECT_EQ(sc->sc_dma->resu, 0);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
}

// The framework's own lock is adaptive: a completion in interrupt context
// that took it while the interrupted thread holds it would stop on
// "locking against myself".  Held here across a request that completes
// from the chip's interrupt.
KTEST_AT(hifn, completion_in_interrupt_takes_no_adaptive_lock, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session({0, CRYPTO_MD5, 0, 0, nullptr, nullptr}, &sid), 0);
    static const uint8_t data[8 + 16] = {'a', 'b', 'c'};
    buffer b(kind::aligned_mbuf, data, sizeof data);
    const desc_spec d = {CRYPTO_MD5, 0, 3, 8, 0, 0, nullptr, nullptr};
    struct cryptop* crp = make_request(sid, b, sizeof data, &d, 1);
    KT_ASSERT_TRUE(crp != nullptr);
    const int before = completions, intr_before = in_intr;
    mutex_enter(&crypto_mtx);
    // Dispatching with the lock held also requires that the submission path does not take it.
    KT_EXPECT_EQ(crypto_dispatch(crp), 0);
    // Spins with delay instead of using wait_for, whose yield could switch away from the thread
    // that holds the lock. The interrupt has to arrive on top of this very thread for the test to
    // mean anything. The limit is about 0.2 seconds.
    for (int i = 0; i < 20000 && completions == before; i++) delay(10);
    mutex_exit(&crypto_mtx);
    KT_EXPECT_EQ(completions, before + 1);
    // Without this check the test could pass on a completion that came from thread context and
    // never met the condition.
    KT_EXPECT_EQ(in_intr, intr_before + 1);
    static const uint8_t md5_abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                        0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    uint8_t got[16];
    b.read(crp, 8, 16, got);
    KT_EXPECT_MEMEQ(got, md5_abc, 16);
    crypto_freereq(crp);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
}

KTEST_AT(hifn, random_bits_reach_the_pool_as_the_device, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    krndsource_t* found = nullptr;
    // The source list belongs to the entropy pool and may only be walked under its spin mutex.
    mutex_spin_enter(&rndpool_mtx);
    for (krndsource_t* rs = rnd_sources; rs != nullptr; rs = rs->list.le_next)
        if (strcmp(rs->name, "hifn0") == 0) found = rs;
    mutex_spin_exit(&rndpool_mtx);
    // A chip without the generator must not have registered a source, so absence is checked here
    // instead of skipping the test.
    if (!(sc->sc_flags & HIFN_HAS_RNG)) {
        KT_EXPECT_TRUE(found == nullptr);
        return;
    }
    // Comparing addresses proves that the entry is the one embedded in this softc and not merely
    // one with the same name. It also rules out null before the fields are read.
    KT_ASSERT_TRUE(found == &sc->sc_rnd_source);
    KT_EXPECT_EQ(found->type, static_cast<uint32_t>(RND_TYPE_RNG));
    KT_EXPECT_NE(found->flags & RND_FLAG_HASCB, 0u);
    // The device may have contributed since it attached, so the test looks for growth and not for
    // a particular total.
    const uint32_t before = found->total;
    // As the pool asks when it runs short.
    for (int round = 0; round < 20 && found->total == before; round++) {
        mutex_spin_enter(&rndpool_mtx);
        // Called with the pool mutex held, which is then released before kpause, since a thread
        // may not sleep while holding a spin mutex. With about a tenth of a second per round, the
        // device gets roughly two seconds to deliver.
        rnd_getmore(256);
        mutex_spin_exit(&rndpool_mtx);
        kpause("hifnrng", false, hz / 10 + 1, nullptr);
    }
    KT_EXPECT_GT(found->total, before);
}

// Last in the file: five idle seconds after the requests above.
KTEST_AT(hifn, idle_rings_are_disabled_after_five_seconds, KTEST_POINT_ROOT) {
    if (!boot_word("hifn")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session({0, CRYPTO_SHA1, 0, 0, nullptr, nullptr}, &sid), 0);
    static const uint8_t data[4 + 20] = {1, 2, 3, 4};
    buffer b(kind::aligned_mbuf, data, sizeof data);
    const desc_spec d = {CRYPTO_SHA1, 0, 4, 4, 0, 0, nullptr, nullptr};
    struct cryptop* crp = make_request(sid, b, sizeof data, &d, 1);
    KT_ASSERT_TRUE(crp != nullptr);
    // A request that has just finished gives the idle period a known starting point, and its rings
    // must still be enabled right afterwards.
    KT_EXPECT_EQ(run_request(crp), 0);
    crypto_freereq(crp);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
    const uint32_t enables = HIFN_DMACSR_C_CTRL_ENA | HIFN_DMACSR_S_CTRL_ENA | HIFN_DMACSR_R_CTRL_ENA |
                             HIFN_DMACSR_D_CTRL_ENA;
    KT_EXPECT_EQ(bus_space_read_4(sc->sc_st1, sc->sc_sh1, HIFN_1_DMA_CSR) & enables, enables);
    // Three seconds is inside the idle limit, so a driver that turned the rings off early would be
    // caught by the next line.
    kpause("hifnidle", false, 3 * hz, nullptr);
    KT_EXPECT_EQ(bus_space_read_4(sc->sc_st1, sc->sc_sh1, HIFN_1_DMA_CSR) & enables, enables);
    // Brings the total to about 6.5 seconds, which leaves margin past the fifth second for a timer
    // that only runs at intervals.
    kpause("hifnidle", false, 3 * hz + hz / 2, nullptr);
    KT_EXPECT_EQ(bus_space_read_4(sc->sc_st1, sc->sc_sh1, HIFN_1_DMA_CSR) & enables, 0u);
    KT_EXPECT_EQ(sc->sc_c_busy + sc->sc_s_busy + sc->sc_r_busy + sc->sc_d_busy, 0);
}

// Run alone, with the chip set to abort the third command it takes up.
KTEST_AT(hifn_abort, finished_requests_are_salvaged_and_the_chip_reset, KTEST_POINT_ROOT) {
    if (!boot_word("hifn_abort")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session({0, CRYPTO_SHA1, 0, 0, nullptr, nullptr}, &sid), 0);
    static const uint8_t data[16 + 20] = {'a', 'b', 'c'};
    static const uint8_t sha1_abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                         0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    const desc_spec d = {CRYPTO_SHA1, 0, 3, 16, 0, 0, nullptr, nullptr};
    constexpr int kN = 3;
    // The additional element is for the request sent after the reset.
    buffer bufs[kN + 1];
    struct cryptop* crps[kN + 1];
    const uint32_t aborts = hifnstats.hst_abort;
    const int before = completions;
    // Holds the handler off until the abort has happened, so that it finds two finished commands
    // and one aborted command in the same pass and has to tell them apart.
    const int s = splvm();
    for (int i = 0; i < kN; i++) {
        bufs[i].init(kind::aligned_mbuf, data, sizeof data);
        crps[i] = make_request(sid, bufs[i], sizeof data, &d, 1);
        KT_ASSERT_TRUE(crps[i] != nullptr);
        KT_EXPECT_EQ(crypto_dispatch(crps[i]), 0);
    }
    delay(2000);  // the first two done, the third aborted
    splx(s);
    KT_EXPECT_TRUE(wait_for(completions, before + kN));
    KT_EXPECT_EQ(hifnstats.hst_abort, aborts + 1);
    for (int i = 0; i < kN - 1; i++) {
        KT_EXPECT_EQ(crps[i]->crp_etype, 0);
        uint8_t got[20];
        bufs[i].read(crps[i], 16, 20, got);
        KT_EXPECT_MEMEQ(got, sha1_abc, 20);
    }
    // The aborted command is reported as failed and not sent again, so its caller has to decide
    // whether to repeat it.
    KT_EXPECT_EQ(crps[kN - 1]->crp_etype, ENOMEM);
    KT_EXPECT_EQ(sc->sc_dma->resu, 0);
    // After the reset the chip takes work again.
    bufs[kN].init(kind::aligned_mbuf, data, sizeof data);
    // Uses the session opened before the abort, so the reset must leave existing sessions usable
    // and not just bring the chip back.
    crps[kN] = make_request(sid, bufs[kN], sizeof data, &d, 1);
    KT_ASSERT_TRUE(crps[kN] != nullptr);
    KT_EXPECT_EQ(run_request(crps[kN]), 0);
    uint8_t got[20];
    bufs[kN].read(crps[kN], 16, 20, got);
    KT_EXPECT_MEMEQ(got, sha1_abc, 20);
    for (int i = 0; i <= kN; i++) crypto_freereq(crps[i]);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
}

// Run alone: the chip detached under a live session, whose next request
// the framework moves on (EAGAIN), the entropy source gone with it.
KTEST_AT(hifn_detach, detach_unregisters_and_old_sessions_migrate, KTEST_POINT_ROOT) {
    if (!boot_word("hifn_detach")) return;
    suite_guard g;
    struct hifn_softc* sc = hifn_once();
    KT_ASSERT_TRUE(sc != nullptr && sc->sc_attached);
    // Saved now because the softc goes away with the device and must not be read after the detach.
    const int32_t cid = sc->sc_cid;
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session({0, CRYPTO_SHA1, 0, 0, nullptr, nullptr}, &sid), 0);
    // The upper 32 bits of a session id name the driver, which is also how the end of this test
    // tells whether the session has moved.
    KT_EXPECT_EQ(static_cast<int32_t>(sid >> 32), cid);
    device_t d = device_find_by_xname("hifn0");
    KT_ASSERT_TRUE(d != nullptr);
    KT_EXPECT_EQ(config_detach(d, DETACH_FORCE), 0);
    KT_EXPECT_TRUE(device_find_by_xname("hifn0") == nullptr);
    // A cleared process hook shows that the driver's slot in the framework's table no longer leads
    // into the detached driver.
    KT_EXPECT_TRUE(crypto_drivers[cid].cc_process == nullptr);
    mutex_spin_enter(&rndpool_mtx);
    bool source = false;
    for (krndsource_t* rs = rnd_sources; rs != nullptr; rs = rs->list.le_next)
        if (strcmp(rs->name, "hifn0") == 0) source = true;
    mutex_spin_exit(&rndpool_mtx);
    KT_EXPECT_FALSE(source);
    static const uint8_t data[4 + 20] = {'a', 'b', 'c'};
    buffer b(kind::aligned_mbuf, data, sizeof data);
    const desc_spec dd = {CRYPTO_SHA1, 0, 3, 4, 0, 0, nullptr, nullptr};
    struct cryptop* crp = make_request(sid, b, sizeof data, &dd, 1);
    KT_ASSERT_TRUE(crp != nullptr);
    KT_EXPECT_EQ(run_request(crp), EAGAIN);
    // If the framework opened a replacement session on another driver, its id is now in the
    // request and has to be freed here. When the driver number is unchanged there was no move, and
    // the old session went with its driver.
    if (static_cast<int32_t>(crp->crp_sid >> 32) != cid) (void)crypto_freesession(crp->crp_sid);
    crypto_freereq(crp);
}
