// The uBsec driver on the emulator's chip (--device ubsec,model=...), the
// machine configured as main's step does it, requests through the crypto
// framework.  Expected outputs are the host's (ubsec_vectors.h, written by
// python3-cryptography, hmac and pow).  The runs (tests/ktest/tests.cmake)
// give the boot word ubsec_board and ubsec_model=N, the model's number;
// the DMA error run gives ubsec_dmaerr instead (the chip with
// dma-error-after=2 and 1 ms a packet), the slow run ubsec_slow.

#include <stdint.h>

#include <machine/armreg.h>
#include <machine/bootconfig.h>
#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/pci/tests/ubsec_vectors.h"
#include "dev/pci/ubsecvar.h"
#include "kern/kern_module_standin.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/tests/socket_setup.h"
#include "opencrypto/cryptodev.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/rnd.h"
#include "sys/sched.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Sends packets and modular exponentiations through the crypto framework to the ubsec driver and
// compares the answers with stored vectors. A test returns at once unless its boot word is set,
// then calls configure_once(), which brings the machine up on the first call and looks the device
// up. A packet test then opens a session, fills a slot with build(), dispatches it, waits for the
// callback to raise ndone and hands the slot to check_result(), which also frees the request.
// ndone, slots, kreq and kbuf are shared by the tests, so ndone has to be zeroed before a dispatch
// and the buffers left alone until completion. Several tests dispatch at splvm to look at the
// driver's queues before completions can change them.
extern "C" int ubsec_modcmd(modcmd_t cmd, void* arg);

namespace {

using ubsec_vectors::modexp;
using ubsec_vectors::modexps;
using ubsec_vectors::packet;
using ubsec_vectors::packets;

// The word has to be found and its value has to be non-zero; on starts at 0, so a lookup that
// succeeds with a zero value still counts as off.
bool boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

// v starts as dflt and the lookup's result is dropped, so an absent word gives the default.
int boot_int(const char* w, int dflt) {
    int v = dflt;
    (void)get_bootconf_option(boot_args, w, BOOTOPT_TYPE_INT, &v);
    return v;
}

// Set before the set-up work starts and not cleared again, so autoconfiguration runs once per boot
// even if no ubsec device turned up.
bool configured;

// The softc is looked up by name on each call instead of being kept, so once the device has been
// detached this returns nullptr and not a stale pointer.
struct ubsec_softc* configure_once() {
    if (!configured) {
        configured = true;
        // This fixture covers the set-up alone and ends with the block; tests that need one
        // afterwards get their own from board.
        ktest_cpu::fixture f;
        prop_test_init();
        socket_test_setup();
        sysctl_basenode_init();
        if (rnd_process == nullptr) rnd_init_softint();
        config_init();
        // Clears the IRQ disable bit and sets nothing, so interrupts are already taken while
        // cpu_configure() attaches the devices.
        SetCPSR(I32_bit, 0);
        cpu_configure();
    }
    device_t d = device_find_by_xname("ubsec0");
    return d != nullptr ? static_cast<struct ubsec_softc*>(device_private(d)) : nullptr;
}

// Each test: threads, level 0, IRQs taken; the tunables back to their
// defaults afterwards.
class board {
public:
    // f_ is constructed before this body runs, so the IRQ bit is cleared after the fixture has
    // done its own set-up.
    board() { SetCPSR(I32_bit, 0); }
    ~board() {
        ubsec_maxbatch = 1;
        ubsec_maxaggr = 1;
    }

private:
    ktest_cpu::fixture f_;
};

// Written by the completion callbacks, which can run in interrupt context, and polled by the
// tests. Without volatile the bare spin loops further down could be compiled to read it once.
volatile int ndone;
volatile bool done_in_intr;

int note_done(struct cryptop*) {
    // Holds the context of the latest completion alone, so it says something definite only when
    // one request is outstanding.
    done_in_intr = cpu_intr_p();
    ndone = ndone + 1;
    return 0;
}

int note_kdone(struct cryptkop*) {
    ndone = ndone + 1;
    return 0;
}

// Until n completions were seen; the chip's work takes virtual time.
bool wait_done(int n) {
    // Gives up after 200000 rounds of 2 microseconds, about 0.4 s of delay, so a lost completion
    // becomes a false return and not a hang. The yield lets other threads run in between.
    for (int i = 0; i < 200000 && ndone < n; i++) {
        yield();
        delay(2);
    }
    return ndone >= n;
}

// Counts by walking the list. A total below UBS_MAX_NQUEUE once everything has completed means an
// entry was not given back.
int free_entries(struct ubsec_softc* sc) {
    int n = 0;
    for (struct ubsec_q* q = sc->sc_freequeue.first; q != nullptr; q = q->q_next) n++;
    return n;
}

// No key or state left in any chunk once requests are through (and no
// entry lost).
bool chunks_wiped(struct ubsec_softc* sc) {
    // Looks at the context area of each of the UBS_MAX_NQUEUE chunks, in use or not, so it makes
    // sense only when no request is outstanding.
    for (int i = 0; i < UBS_MAX_NQUEUE; i++) {
        const auto* c = static_cast<const struct ubsec_dmachunk*>(sc->sc_dmaa[i].dma_vaddr);
        for (uint8_t b : c->d_ctx)
            if (b != 0) return false;
    }
    return true;
}

// AES is the one algorithm that depends on the chip; packets with any other cipher, or none, count
// as supported.
bool supported(struct ubsec_softc* sc, const packet& p) {
    return p.cipher != CRYPTO_AES_CBC || (sc->sc_flags & UBS_FLAGS_AES) != 0;
}

// The cipher comes first in the session's chain whichever way the packet goes; the direction shows
// up later, in the descriptor order that build() chooses. Both descriptions are on the stack and
// last just for the call.
int open_session(const packet& p, uint64_t* sid) {
    struct cryptoinit enc = {}, mac = {};
    enc.cri_alg = p.cipher;
    enc.cri_klen = p.cipher_bits;
    enc.cri_key = const_cast<uint8_t*>(p.key);
    mac.cri_alg = p.mac;
    mac.cri_klen = p.mac_bits;
    mac.cri_key = p.mac_bits != 0 ? const_cast<uint8_t*>(p.mac_key) : nullptr;
    // A cipher number of 0 means a MAC-only packet, so the chain then starts, and ends, with the
    // MAC.
    struct cryptoinit* first = p.cipher != 0 ? &enc : &mac;
    if (p.cipher != 0 && p.mac != 0) enc.cri_next = &mac;
    return crypto_newsession(sid, first, 1);
}

// Request buffers: a two-piece uio (40 bytes, then the rest) with a MAC
// buffer, or an mbuf chain with room for the MAC after the data.
enum class buf_kind { uio, mbuf, mbuf_unaligned };

// Everything one request points at until it completes: the uio and its iovecs are here and not on
// build()'s stack because crp_buf keeps pointing at them. The two pieces hold 40 + 96 = 136 bytes,
// the longest input a uio request can carry.
struct slot {
    alignas(4) uint8_t a[40];
    alignas(4) uint8_t b[96];
    uint8_t mac[12];
    struct iovec iov[2];
    struct uio uio;
    struct mbuf* m;
    struct cryptop* crp;
};
// One more than the driver has entries, for the test that fills the queue and sends one further
// request.
slot slots[UBS_MAX_NQUEUE + 1];

// The first piece's length: 40 bytes, or half a short buffer (a multiple
// of 4 either way, as the chip needs of all pieces but the last).
int first_piece(int len) { return len > 40 ? 40 : (len / 2) & ~3; }

// The second mbuf takes the rest of the data plus 12 zeroed bytes for the MAC. For 100 bytes the
// aligned chain is 40 and 60 + 12; the unaligned one is 37 and 63 + 12.
struct mbuf* make_chain(const uint8_t* data, int len, bool unaligned) {
    struct mbuf* m1 = m_get(MBUF_NOWAIT, MT_DATA);
    struct mbuf* m2 = m_get(MBUF_NOWAIT, MT_DATA);
    // Either allocation may have failed alone, so both pointers go to m_freem(), which accepts a
    // null one.
    if (m1 == nullptr || m2 == nullptr) {
        m_freem(m1);
        m_freem(m2);
        return nullptr;
    }
    // Moves the start off its word boundary; with the 3 bytes taken off the length below, neither
    // the start nor the length of the first piece is a multiple of 4.
    if (unaligned) m1->m_data += 1;
    const int first = first_piece(len) - (unaligned ? 3 : 0);
    m1->m_len = first;
    m2->m_len = len + 12 - first;
    memcpy(m1->m_data, data, static_cast<size_t>(first));
    memcpy(m2->m_data, data + first, static_cast<size_t>(len - first));
    memset(m2->m_data + (len - first), 0, 12);
    m1->m_next = m2;
    return m1;
}

// A request for packet p in slot s; nullptr when none could be had.
struct cryptop* build(slot& s, const packet& p, uint64_t sid, buf_kind kind, int flags = CRYPTO_F_CBIMM) {
    // Each comparison counts as 0 or 1, giving one descriptor for a cipher or a MAC alone and two
    // for both.
    const int ndesc = (p.cipher != 0) + (p.mac != 0);
    struct cryptop* crp = crypto_getreq(ndesc);
    if (crp == nullptr) return nullptr;
    s.crp = crp;
    crp->crp_sid = sid;
    crp->crp_callback = note_done;
    crp->crp_flags = flags;
    crp->crp_ilen = p.len;
    if (kind == buf_kind::uio) {
        // Cleared because slots are used again: data or a MAC left from an earlier request could
        // otherwise pass for this one's answer.
        memset(s.a, 0, sizeof s.a);
        memset(s.b, 0, sizeof s.b);
        memset(s.mac, 0, sizeof s.mac);
        const int split = first_piece(p.len);
        memcpy(s.a, p.input, static_cast<size_t>(split));
        memcpy(s.b, p.input + split, static_cast<size_t>(p.len - split));
        s.iov[0] = {s.a, static_cast<size_t>(split)};
        s.iov[1] = {s.b, static_cast<size_t>(p.len - split)};
        s.uio = {};
        s.uio.uio_iov = s.iov;
        s.uio.uio_iovcnt = 2;
        // The residual has to equal the sum of the two iovec lengths, split and p.len - split.
        s.uio.uio_resid = static_cast<size_t>(p.len);
        uio_setup_sysspace(&s.uio);
        crp->crp_flags |= CRYPTO_F_IOV;
        crp->crp_buf = &s.uio;
        // With a uio the MAC goes to this separate buffer, and check_result() reads it from there
        // and not from behind the data.
        crp->crp_mac = s.mac;
    } else {
        s.m = make_chain(p.input, p.len, kind == buf_kind::mbuf_unaligned);
        // The request was already allocated, so it is given back before reporting failure.
        if (s.m == nullptr) {
            crypto_freereq(crp);
            return nullptr;
        }
        crp->crp_flags |= CRYPTO_F_IMBUF;
        crp->crp_buf = s.m;
    }
    struct cryptodesc* cipher = nullptr;
    struct cryptodesc* mac = nullptr;
    // Encrypt then MAC out; MAC then decrypt in.
    if (p.cipher != 0 && p.mac != 0) {
        // The first descriptor is the operation done first: the cipher when encrypting, the MAC
        // when decrypting. Tests that change crp_desc directly rely on this order.
        cipher = p.encrypt ? crp->crp_desc : crp->crp_desc->crd_next;
        mac = p.encrypt ? crp->crp_desc->crd_next : crp->crp_desc;
    } else if (p.cipher != 0) {
        cipher = crp->crp_desc;
    } else {
        mac = crp->crp_desc;
    }
    if (cipher != nullptr) {
        cipher->crd_alg = p.cipher;
        cipher->crd_klen = p.cipher_bits;
        cipher->crd_key = const_cast<uint8_t*>(p.key);
        cipher->crd_skip = p.cipher_skip;
        cipher->crd_len = p.cipher_len;
        cipher->crd_inject = p.iv_offset;
        if (p.encrypt) {
            // The explicit flag makes the IV come from crd_iv, which keeps the output comparable
            // with the stored answer. Without the present flag the IV is also written into the
            // buffer at crd_inject.
            cipher->crd_flags = CRD_F_ENCRYPT | CRD_F_IV_EXPLICIT | (p.iv_present ? CRD_F_IV_PRESENT : 0);
            // One cipher block: 16 bytes for AES, 8 for DES and 3DES.
            memcpy(cipher->crd_iv, p.iv, p.cipher == CRYPTO_AES_CBC ? 16 : 8);
        } else {
            cipher->crd_flags = CRD_F_IV_PRESENT;  // read from the buffer
        }
    }
    if (mac != nullptr) {
        mac->crd_alg = p.mac;
        mac->crd_klen = p.mac_bits;
        mac->crd_key = const_cast<uint8_t*>(p.mac_key);
        mac->crd_skip = p.mac_skip;
        mac->crd_len = p.mac_len;
        // Places the MAC directly behind the data, in the 12 bytes make_chain() reserved; this
        // offset lies outside crp_ilen.
        mac->crd_inject = p.len;
    }
    return crp;
}

// The finished request against the host's answer.
void check_result(slot& s, const packet& p, buf_kind kind) {
    // Uses the request up: the descriptor chain and any mbufs are freed here, so it may be called
    // once per request and the caller must not touch crp afterwards.
    struct cryptop* crp = s.crp;
    KT_EXPECT_EQ(crp->crp_etype, 0);
    // As large as the two uio pieces together (40 + 96), so the reassembled data of a uio request
    // fits.
    uint8_t data[136] = {};
    uint8_t mac[12] = {};
    if (kind == buf_kind::uio) {
        const int split = first_piece(p.len);
        memcpy(data, s.a, static_cast<size_t>(split));
        memcpy(data + split, s.b, static_cast<size_t>(p.len - split));
        memcpy(mac, s.mac, 12);
    } else {
        // Taken from the request and not from s.m, because the driver may have put a fresh chain
        // in crp_buf.
        auto* m = static_cast<struct mbuf*>(crp->crp_buf);
        m_copydata(m, 0, p.len, data);
        m_copydata(m, p.len, 12, mac);
        m_freem(m);
        s.m = nullptr;
    }
    // Names the packet, since the same comparison runs for many of them and the check below does
    // not say which one failed.
    if (memcmp(data, p.output, static_cast<size_t>(p.len)) != 0) printf("ubsec_board: %s: data differs\n", p.name);
    KT_EXPECT_MEMEQ(data, p.output, static_cast<size_t>(p.len));
    // A packet without a MAC has no digest to compare.
    if (p.digest != nullptr) {
        if (memcmp(mac, p.digest, 12) != 0) printf("ubsec_board: %s: MAC differs\n", p.name);
        KT_EXPECT_MEMEQ(mac, p.digest, 12);
    }
    crypto_freereq(crp);
    s.crp = nullptr;
}

// Returns nullptr for a name that is not in the table, so callers assert the result before using
// it.
const packet* find(const char* name) {
    for (const packet& p : packets)
        if (strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

// Pairs a model number with the exact sc_flags value expected for it.
struct product_case {
    int model;
    int flags;
};
constexpr product_case kProducts[] = {{5805, 0x11}, {5820, 0x1f}, {5860, 0xff}};

}  // namespace

KTEST_AT(ubsec_board, attaches_with_the_products_features, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_board")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    const int model = boot_int("ubsec_model", 0);
    // Stays -1 when the model is not in the table, including model 0 from a missing ubsec_model
    // word, so the flags comparison does not quietly match a real product's value.
    int flags = -1;
    for (const product_case& k : kProducts)
        if (k.model == model) flags = k.flags;
    KT_EXPECT_EQ(sc->sc_flags, flags);
    KT_EXPECT_EQ(sc->sc_maxaggr, model == 5860 ? 17 : 5);
    KT_EXPECT_EQ(free_entries(sc), UBS_MAX_NQUEUE);
    // Asserted and not just expected, because the id indexes crypto_drivers on the next line.
    KT_ASSERT_GE(sc->sc_cid, 0);
    const struct crypto_driver& drv = crypto_drivers[sc->sc_cid];
    static const int kAlgs[] = {CRYPTO_DES_CBC, CRYPTO_3DES_CBC, CRYPTO_MD5_HMAC_96, CRYPTO_SHA1_HMAC_96};
    for (int alg : kAlgs)
        KT_EXPECT_EQ(drv.cc_alg[alg] & CRYPTO_ALG_FLAG_SUPPORTED, CRYPTO_ALG_FLAG_SUPPORTED);
    // This and the key checks below derive from the table's flags and not from sc_flags, so the
    // registration is tested against the product and not against the driver's own idea of it.
    KT_EXPECT_EQ(drv.cc_alg[CRYPTO_AES_CBC] != 0, (flags & UBS_FLAGS_AES) != 0);
    // The truncated 96-bit variant is offered; the plain SHA1 HMAC number must stay unregistered.
    KT_EXPECT_EQ(static_cast<int>(drv.cc_alg[CRYPTO_SHA1_HMAC]), 0);
    KT_EXPECT_EQ(drv.cc_kalg[CRK_MOD_EXP] != 0, (flags & UBS_FLAGS_KEY) != 0);
    KT_EXPECT_EQ((sc->sc_statmask & UBS_STAT_MCR2_DONE) != 0, (flags & UBS_FLAGS_KEY) != 0);
    KT_EXPECT_EQ(drv.cc_flags & CRYPTOCAP_F_SOFTWARE, 0);
}

// Runs each supported packet alone, in a session of its own, so a failure belongs to one vector
// and the completion context in done_in_intr is unambiguous.
KTEST_AT(ubsec_board, packets_match_the_host_answers, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_board")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    board b;
    int ran = 0;
    for (const packet& p : packets) {
        if (!supported(sc, p)) continue;
        uint64_t sid = 0;
        KT_ASSERT_EQ(open_session(p, &sid), 0);
        // The upper half of a session id carries the driver's number, which shows that this driver
        // took the session.
        KT_EXPECT_EQ(static_cast<int32_t>(sid >> 32), sc->sc_cid);
        ndone = 0;
        done_in_intr = false;
        struct cryptop* crp = build(slots[0], p, sid, buf_kind::uio);
        KT_ASSERT_TRUE(crp != nullptr);
        KT_EXPECT_EQ(crypto_dispatch(crp), 0);
        KT_ASSERT_TRUE(wait_done(1));
        // Completed from the interrupt, under no sleeping lock.
        KT_EXPECT_TRUE(done_in_intr);
        check_result(slots[0], p, buf_kind::uio);
        KT_EXPECT_EQ(crypto_freesession(sid), 0);
        // The low 28 bits of the id index the driver's session table. The entry is read after the
        // session was freed, to see that the key and the inner HMAC state were cleared and not
        // merely marked unused.
        const struct ubsec_session& ses = sc->sc_sessions[static_cast<uint32_t>(sid) & 0x0fffffff];
        KT_EXPECT_EQ(ses.ses_used, 0);
        bool wiped = true;
        for (uint32_t w : ses.ses_key) wiped = wiped && w == 0;
        for (uint32_t w : ses.ses_hminner) wiped = wiped && w == 0;
        KT_EXPECT_TRUE(wiped);
        ran++;
    }
    // Guards against a run that passes because nearly every packet was skipped as unsupported.
    KT_EXPECT_GE(ran, 10);
    KT_EXPECT_TRUE(chunks_wiped(sc));
    KT_EXPECT_EQ(free_entries(sc), UBS_MAX_NQUEUE);
}

// Sends five packets, each once as a word-aligned chain and once as a misaligned one, and tells
// from crp_buf whether the driver worked in place.
KTEST_AT(ubsec_board, mbuf_chains_in_place_or_through_a_fresh_chain, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_board")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    board b;
    static const char* const kNames[] = {"3des_sha1_out", "3des_sha1_in", "des_md5_in", "3des_only_out", "sha1_only"};
    static const buf_kind kKinds[] = {buf_kind::mbuf, buf_kind::mbuf_unaligned};
    for (const char* name : kNames) {
        const packet* p = find(name);
        KT_ASSERT_TRUE(p != nullptr);
        for (buf_kind kind : kKinds) {
            uint64_t sid = 0;
            KT_ASSERT_EQ(open_session(*p, &sid), 0);
            ndone = 0;
            struct cryptop* crp = build(slots[0], *p, sid, kind);
            KT_ASSERT_TRUE(crp != nullptr);
            // Remembered before the dispatch, since the driver may replace crp_buf by the time the
            // request completes.
            struct mbuf* original = slots[0].m;
            // The statistics run on across tests, so the difference is checked and not the value.
            const uint32_t unaligned_before = ubsecstats.hst_unaligned;
            KT_EXPECT_EQ(crypto_dispatch(crp), 0);
            KT_ASSERT_TRUE(wait_done(1));
            // An unaligned chain with a cipher is answered in a copy.
            const bool copied = kind == buf_kind::mbuf_unaligned && p->cipher != 0;
            // For sha1_only both sides stay false even when misaligned: with no cipher there is no
            // output data to write back, just the MAC.
            KT_EXPECT_EQ(crp->crp_buf != original, copied);
            KT_EXPECT_EQ(ubsecstats.hst_unaligned - unaligned_before, copied ? 1u : 0u);
            check_result(slots[0], *p, kind);
            KT_EXPECT_EQ(crypto_freesession(sid), 0);
        }
    }
    KT_EXPECT_TRUE(chunks_wiped(sc));
    KT_EXPECT_EQ(free_entries(sc), UBS_MAX_NQUEUE);
}

KTEST_AT(ubsec_board, the_cipher_starts_in_words_after_the_mac_and_both_end_together, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_board")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    board b;
    const packet* p = find("3des_sha1_offset2");
    KT_ASSERT_TRUE(p != nullptr);
    // These two asserts pin the vector's shape, because the numbers checked further down (offset
    // 2, length 100, shortened cipher 88) follow from it.
    KT_ASSERT_EQ(p->mac_len, 100);
    KT_ASSERT_EQ(p->cipher_skip, 8);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session(*p, &sid), 0);

    // 0-99 and 8-99: on the chip with an offset of 2 words.
    ndone = 0;
    struct cryptop* crp = build(slots[0], *p, sid, buf_kind::uio);
    KT_ASSERT_TRUE(crp != nullptr);
    // Keeps the completion from being handled, so the entry is still on sc_qchip and its chunk
    // still filled in when they are read.
    int s = splvm();
    KT_EXPECT_EQ(crypto_dispatch(crp), 0);
    struct ubsec_q* q = sc->sc_qchip.first;
    KT_ASSERT_TRUE(q != nullptr);
    const auto* c = static_cast<const struct ubsec_dmachunk*>(q->q_dma->dma_vaddr);
    uint16_t offset, flags;
    // The flag selects which context layout the chip uses; reading the chunk through the other
    // structure would pick up the wrong fields.
    if (sc->sc_flags & UBS_FLAGS_LONGCTX) {
        const auto* ctx = reinterpret_cast<const struct ubsec_pktctx_long*>(c->d_ctx);
        offset = ctx->pc_offset, flags = ctx->pc_flags;
        KT_EXPECT_EQ(static_cast<int>(ctx->pc_len), 80);
    } else {
        const auto* ctx = reinterpret_cast<const struct ubsec_pktctx_short*>(c->d_ctx);
        offset = ctx->pc_offset, flags = ctx->pc_flags;
    }
    // The offset counts 32-bit words from the start of the MAC region: the cipher begins 8 bytes
    // in, and 8 / 4 = 2.
    KT_EXPECT_EQ(static_cast<int>(offset), 2);
    KT_EXPECT_EQ(static_cast<int>(flags), UBS_PKTCTX_ENC_3DES | UBS_PKTCTX_AUTH_SHA1);
    // The packet length covers the MAC region, 100 bytes; the cipher's part is the 92 bytes left
    // after the offset.
    KT_EXPECT_EQ(static_cast<int>(c->d_mcr.mcr_pktlen), 100);
    // Looked at while the chip has it: the lines read go again.
    bus_dmamap_sync(sc->sc_dmat, q->q_dma->dma_map, 0, sizeof(struct ubsec_dmachunk), BUS_DMASYNC_PREREAD);
    splx(s);
    KT_ASSERT_TRUE(wait_done(1));
    check_result(slots[0], *p, buf_kind::uio);
    KT_EXPECT_TRUE(chunks_wiped(sc));

    // 8-95 against 0-99: refused, completed with the error.
    crp = build(slots[0], *p, sid, buf_kind::uio);
    KT_ASSERT_TRUE(crp != nullptr);
    // The packet encrypts, so crp_desc is the cipher. Its region now ends 4 bytes before the
    // MAC's, which an offset at the start alone cannot express.
    crp->crp_desc->crd_len = 88;
    ndone = 0;
    KT_EXPECT_EQ(crypto_dispatch(crp), EINVAL);
    // No wait here: a refused request is completed before crypto_dispatch() returns.
    KT_EXPECT_EQ(ndone, 1);
    KT_EXPECT_EQ(crp->crp_etype, EINVAL);
    crypto_freereq(crp);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
    KT_EXPECT_EQ(free_entries(sc), UBS_MAX_NQUEUE);
}

// Encrypts twice in one session without giving an IV. The second request must carry the last
// ciphertext block of the first as its IV, as CBC chaining across requests requires.
KTEST_AT(ubsec_board, encryption_without_an_iv_chains_from_the_last_block, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_board")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    board b;
    const packet* p = find("3des_only_out");
    KT_ASSERT_TRUE(p != nullptr);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session(*p, &sid), 0);
    uint8_t last[8] = {};
    for (int round = 0; round < 2; round++) {
        ndone = 0;
        struct cryptop* crp = build(slots[0], *p, sid, buf_kind::uio);
        KT_ASSERT_TRUE(crp != nullptr);
        // Replaces what build() set. Without the explicit flag the session's IV is used, and
        // without the present flag it is written to the buffer, where the test can read it.
        crp->crp_desc->crd_flags = CRD_F_ENCRYPT;  // the session's IV, written at 0
        KT_EXPECT_EQ(crypto_dispatch(crp), 0);
        KT_ASSERT_TRUE(wait_done(1));
        KT_EXPECT_EQ(crp->crp_etype, 0);
        // Round 0 has nothing to compare with; it just supplies the block that round 1 must begin
        // with.
        if (round == 1) KT_EXPECT_MEMEQ(slots[0].a, last, 8);
        // The region's last block, in the second piece.
        memcpy(last, slots[0].b + (p->cipher_skip + p->cipher_len - 8 - 40), 8);
        // Freed directly and not through check_result(): the ciphertext depends on the session's
        // IV, so the stored answer does not apply.
        crypto_freereq(crp);
    }
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
}

KTEST_AT(ubsec_board, session_set_up_refuses_what_the_chip_cannot_do, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_board")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    board b;
    // Eighty bytes, enough for the longest key length in the table (80 * 8 bits); the bytes after
    // the third are zero.
    static const uint8_t key[80] = {1, 2, 3};
    const bool aes = (sc->sc_flags & UBS_FLAGS_AES) != 0;
    // A row describes a chain of one or two algorithms with key lengths in bits; alg2 of 0 means
    // there is no second one, and want is the expected error.
    const struct {
        int alg1, bits1, alg2, bits2, want;
    } cases[] = {
        {CRYPTO_SHA1_HMAC_96, 64 * 8, 0, 0, 0},
        {CRYPTO_SHA1_HMAC_96, 65 * 8, 0, 0, EINVAL},  // more than one block
        {CRYPTO_MD5_HMAC_96, 80 * 8, CRYPTO_3DES_CBC, 192, EINVAL},
        {CRYPTO_3DES_CBC, 192, CRYPTO_3DES_CBC, 192, EINVAL},  // two ciphers
        {CRYPTO_MD5_HMAC_96, 128, CRYPTO_SHA1_HMAC_96, 160, EINVAL},
        {CRYPTO_3DES_CBC, 128, 0, 0, EINVAL},
        {CRYPTO_DES_CBC, 64, CRYPTO_MD5_HMAC_96, 128, 0},
        {CRYPTO_AES_CBC, 160, 0, 0, EINVAL},  // no driver has it elsewhere
        {CRYPTO_AES_CBC, 256, 0, 0, aes ? 0 : EINVAL},
    };
    for (const auto& k : cases) {
        struct cryptoinit c1 = {}, c2 = {};
        c1.cri_alg = k.alg1;
        c1.cri_klen = k.bits1;
        c1.cri_key = const_cast<uint8_t*>(key);
        c2.cri_alg = k.alg2;
        c2.cri_klen = k.bits2;
        c2.cri_key = const_cast<uint8_t*>(key);
        if (k.alg2 != 0) c1.cri_next = &c2;
        uint64_t sid = 0;
        const int error = crypto_newsession(&sid, &c1, 1);
        KT_EXPECT_EQ(error, k.want);
        // Accepted sessions are closed at once so that they do not pile up in the driver.
        if (error == 0) KT_EXPECT_EQ(crypto_freesession(sid), 0);
    }
    // A 64-byte key stays as the caller gave it.
    KT_EXPECT_EQ(static_cast<int>(key[0]), 1);
    // This byte was zero to begin with. XORing an HMAC pad into the caller's buffer and leaving it
    // there would show up here.
    KT_EXPECT_EQ(static_cast<int>(key[3]), 0);
}

KTEST_AT(ubsec_board, four_of_six_waiting_share_one_mcr, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_board")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    board b;
    const packet* p = find("3des_sha1_out");
    KT_ASSERT_TRUE(p != nullptr);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session(*p, &sid), 0);
    // Four caps the packets in one MCR, while ten lets all six requests wait, so they should go
    // out as 4 and then 2.
    ubsec_maxaggr = 4;
    ubsec_maxbatch = 10;
    // Zeroed because the checks below want the absolute values: the largest batch, 4, and the
    // total, 4 + 2 = 6.
    ubsecstats.hst_totbatch = ubsecstats.hst_maxbatch = 0;
    ndone = 0;
    // Batched: the framework's soft interrupt hands them over back to back,
    // announcing each but the last.
    int s = splvm();
    for (int i = 0; i < 6; i++) {
        struct cryptop* crp = build(slots[i], *p, sid, buf_kind::uio, CRYPTO_F_CBIMM | CRYPTO_F_BATCH);
        KT_ASSERT_TRUE(crp != nullptr);
        KT_EXPECT_EQ(crypto_dispatch(crp), 0);
    }
    // Lowering the level lets the framework's soft interrupt run; until then the six requests just
    // collect in its queue.
    splx(s);
    KT_ASSERT_TRUE(wait_done(6));
    KT_EXPECT_EQ(ubsecstats.hst_maxbatch, 4u);
    KT_EXPECT_EQ(ubsecstats.hst_totbatch, 6u);  // then the other two together
    for (int i = 0; i < 6; i++) check_result(slots[i], *p, buf_kind::uio);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
    KT_EXPECT_EQ(free_entries(sc), UBS_MAX_NQUEUE);
}

// Fills all driver entries and sends one request more, to see it kept by the framework and not
// failed, and then picked up once entries come free.
KTEST_AT(ubsec_board, the_61st_request_waits_for_the_unblock, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_board")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    board b;
    const packet* p = find("des_md5_out");
    KT_ASSERT_TRUE(p != nullptr);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session(*p, &sid), 0);
    ndone = 0;
    const uint32_t full_before = ubsecstats.hst_queuefull;
    int s = splvm();
    // The bound is inclusive: with 60 entries this sends 61 requests, and the last dispatch
    // returns 0 as well because the framework keeps the request.
    for (int i = 0; i <= UBS_MAX_NQUEUE; i++) {
        struct cryptop* crp = build(slots[i], *p, sid, buf_kind::uio);
        KT_ASSERT_TRUE(crp != nullptr);
        KT_EXPECT_EQ(crypto_dispatch(crp), 0);
    }
    // Sixty taken; the last is held first in the framework's queue.
    KT_EXPECT_EQ(free_entries(sc), 0);
    KT_EXPECT_EQ(ubsecstats.hst_queuefull - full_before, 1u);
    KT_EXPECT_EQ(static_cast<int>(crypto_drivers[sc->sc_cid].cc_qblocked), 1);
    // At the head of the queue the held request is the next to go, so later requests do not
    // overtake it.
    KT_EXPECT_EQ(crp_q.tqh_first, slots[UBS_MAX_NQUEUE].crp);
    KT_EXPECT_EQ(ndone, 0);
    // Completions can run from here on; they free entries and clear the block, which lets the held
    // request through.
    splx(s);
    KT_ASSERT_TRUE(wait_done(UBS_MAX_NQUEUE + 1));
    KT_EXPECT_EQ(static_cast<int>(crypto_drivers[sc->sc_cid].cc_qblocked), 0);
    for (int i = 0; i <= UBS_MAX_NQUEUE; i++) check_result(slots[i], *p, buf_kind::uio);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
    KT_EXPECT_EQ(free_entries(sc), UBS_MAX_NQUEUE);
}

namespace {

// One key request at a time: the parameters point into kbuf, so neither may be refilled until the
// callback has run. The rows are base, exponent, modulus and result.
struct cryptkop kreq;
uint8_t kbuf[4][UBS_MODULUS_MAX];

// The result's size is separate from the operands' so that a test can offer too small a result
// parameter.
void key_request(const modexp& m, unsigned result_bits) {
    kreq = {};
    memset(kbuf, 0, sizeof kbuf);
    // Rounds up to whole bytes: 1000 bits take (1000 + 7) / 8 = 125 bytes.
    const size_t nb = (m.bits + 7) / 8;
    memcpy(kbuf[0], m.base, nb);
    memcpy(kbuf[1], m.exp, nb);
    memcpy(kbuf[2], m.mod, nb);
    kreq.krp_op = CRK_MOD_EXP;
    kreq.krp_iparams = 3;
    kreq.krp_oparams = 1;
    for (int i = 0; i < 3; i++) kreq.krp_param[i] = {kbuf[i], m.bits};
    kreq.krp_param[3] = {kbuf[3], result_bits};
    kreq.krp_callback = note_kdone;
    kreq.krp_flags = CRYPTO_F_CBIMM;
}

}  // namespace

KTEST_AT(ubsec_board, modular_exponentiation_matches_pow, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_board")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    board b;
    KT_ASSERT_TRUE((sc->sc_flags & UBS_FLAGS_KEY) != 0);
    const bool big = (sc->sc_flags & UBS_FLAGS_BIGKEY) != 0;
    const bool hwnorm = (sc->sc_flags & UBS_FLAGS_HWNORM) != 0;
    for (const modexp& m : modexps) {
        // Moduli above 1024 bits need the big-key feature; without it the request has to come back
        // as E2BIG.
        const bool fits = m.bits <= 1024 || big;
        key_request(m, m.bits);
        ndone = 0;
        // Holds off the completion so that the operation is still on sc_qchip2 when its context is
        // examined.
        int s = splvm();
        KT_EXPECT_EQ(crypto_kdispatch(&kreq), 0);
        if (fits) {
            // On the chip: 1000 bits go as 1024-bit operands, shifted up by
            // 24 where the chip does not normalise them itself.
            struct ubsec_q2* q2 = sc->sc_qchip2.first;
            KT_ASSERT_TRUE(q2 != nullptr);
            const auto* ctx =
                reinterpret_cast<const struct ubsec_ctx_modexp*>(static_cast<uint8_t*>(q2->q_area.dma_vaddr) + UBS_KAREA_CTX);
            if (m.bits == 1000) {
                // The next operand size above 1000 is 1024, and the difference of 24 bits is the
                // shift that brings the modulus's top bit to the top of the operand.
                KT_EXPECT_EQ(q2->q_normbits, 1024u);
                KT_EXPECT_EQ(q2->q_shiftbits, 24u);
                KT_EXPECT_EQ(static_cast<int>(ctx->me_len), 1024 / 8 + 8);
                KT_EXPECT_EQ(static_cast<int>(ctx->me_N_len), 1000);
                // Numbers are stored lowest byte first, so a shift by 24 bits moves them up 3
                // bytes: byte 0 becomes zero and mod[0] lands in me_N[3]. With hardware
                // normalising, the modulus is in place unshifted.
                KT_EXPECT_EQ(static_cast<int>(ctx->me_N[0]), hwnorm ? static_cast<int>(m.mod[0]) : 0);
                KT_EXPECT_EQ(static_cast<int>(ctx->me_N[3]), static_cast<int>(hwnorm ? m.mod[3] : m.mod[0]));
            }
            KT_EXPECT_EQ(static_cast<int>(ctx->me_op), UBS_CTXOP_MODEXP);
            bus_dmamap_sync(sc->sc_dmat, q2->q_area.dma_map, 0, UBS_KAREA_SIZE, BUS_DMASYNC_PREREAD);
        }
        splx(s);
        KT_ASSERT_TRUE(wait_done(1));
        if (!fits) {
            // The dispatch itself returned 0; the refusal arrives in krp_status through the
            // callback, and there is no result to compare.
            KT_EXPECT_EQ(kreq.krp_status, E2BIG);
            continue;
        }
        KT_EXPECT_EQ(kreq.krp_status, 0);
        if (memcmp(kbuf[3], m.result, (m.bits + 7) / 8) != 0) printf("ubsec_board: modexp %u differs\n", m.bits);
        KT_EXPECT_MEMEQ(kbuf[3], m.result, (m.bits + 7) / 8);
    }

    // A result parameter shorter than the modulus, and a zero modulus.
    key_request(modexps[0], modexps[0].bits - 1);
    ndone = 0;
    KT_EXPECT_EQ(crypto_kdispatch(&kreq), 0);
    // Checked without waiting, since a bad parameter is reported before the dispatch returns.
    KT_EXPECT_EQ(ndone, 1);
    KT_EXPECT_EQ(kreq.krp_status, ERANGE);
    key_request(modexps[0], modexps[0].bits);
    // Clears the value after key_request() filled it in; the declared bit count stays, so the
    // modulus is recognised as zero by its content.
    memset(kbuf[2], 0, sizeof kbuf[2]);
    ndone = 0;
    KT_EXPECT_EQ(crypto_kdispatch(&kreq), 0);
    KT_EXPECT_EQ(ndone, 1);
    KT_EXPECT_EQ(kreq.krp_status, EINVAL);
}

KTEST_AT(ubsec_board, the_module_makes_and_removes_its_tunables, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_board")) return;
    KT_ASSERT_TRUE(configure_once() != nullptr);
    // Creating a node that is there hands back the one there.
    int other = 0;
    // Tries to create hw-style nodes of the module's names backed by other. The sysctl_data of the
    // node that comes back then tells whose it is: the driver's tunable if the module's node
    // exists, or other if it had to be made.
    auto leaf = [&other](struct sysctllog** log, const char* name) -> const struct sysctlnode* {
        const struct sysctlnode* node = nullptr;
        const struct sysctlnode* child = nullptr;
        if (sysctl_createv(log, 0, nullptr, &node, 0, SYSCTL_T_NODE, "ubsec", nullptr, nullptr, 0, nullptr, 0, 6,
                           SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0 ||
            sysctl_createv(log, 0, &node, &child, SYSCTL_F_READWRITE, SYSCTL_T_INT, name, nullptr, nullptr, 0,
                           &other, sizeof other, SYSCTL_OP_CREATE, SYSCTL_PATH_END) != 0)
            return nullptr;
        return child;
    };
    KT_EXPECT_EQ(ubsec_modcmd(MODULE_CMD_INIT, nullptr), 0);
    const struct sysctlnode* n = leaf(nullptr, "maxaggr");
    KT_ASSERT_TRUE(n != nullptr);
    KT_EXPECT_TRUE(n->sysctl_data == &ubsec_maxaggr);
    KT_EXPECT_STREQ(n->sysctl_desc, "max ops to aggregate under one interrupt");
    n = leaf(nullptr, "maxbatch");
    KT_ASSERT_TRUE(n != nullptr);
    KT_EXPECT_TRUE(n->sysctl_data == &ubsec_maxbatch);
    KT_EXPECT_STREQ(n->sysctl_desc, "max ops to batch w/o interrupt");
    KT_EXPECT_EQ(ubsec_modcmd(MODULE_CMD_FINI, nullptr), 0);
    // Here the nodes really are created, so they are recorded in a log and can be removed again;
    // the earlier calls found existing ones and pass no log.
    struct sysctllog* log = nullptr;
    n = leaf(&log, "maxaggr");
    KT_ASSERT_TRUE(n != nullptr);
    KT_EXPECT_TRUE(n->sysctl_data == &other);  // made afresh: the module's went
    sysctl_teardown(&log);
    // A command other than init and fini is turned down with ENOTTY.
    KT_EXPECT_EQ(ubsec_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    KT_EXPECT_EQ(ubsec_maxbatch, 1);
    KT_EXPECT_EQ(ubsec_maxaggr, 1);
}

// With the chip's second MCR failing (dma-error-after=2) and four MCRs
// queued: the first completes, the three behind it come back EFAULT after
// the reset, and the two still waiting in the driver go to the fresh chip.
// The reset drops the chip's key queue too: its request fails, not hangs.
KTEST_AT(ubsec_board, a_dma_error_fails_the_requests_on_the_chip, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_dmaerr")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    board b;
    const packet* p = find("3des_sha1_out");
    KT_ASSERT_TRUE(p != nullptr);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session(*p, &sid), 0);
    ndone = 0;
    int s = splvm();
    // A 2048-bit key operation (4 ms) on the chip's other queue is lost to
    // the reset as well.
    KT_ASSERT_EQ(modexps[4].bits, 2048u);
    // The key operation goes first, so it is already running on its own queue when the packet side
    // fails.
    key_request(modexps[4], modexps[4].bits);
    KT_EXPECT_EQ(crypto_kdispatch(&kreq), 0);
    for (int i = 0; i < 6; i++) {
        struct cryptop* crp = build(slots[i], *p, sid, buf_kind::uio);
        KT_ASSERT_TRUE(crp != nullptr);
        KT_EXPECT_EQ(crypto_dispatch(crp), 0);
    }
    // With maxaggr at 1 each packet has an MCR of its own: four are with the chip and two wait in
    // the driver.
    KT_EXPECT_EQ(sc->sc_nqchip, 4);
    KT_EXPECT_EQ(sc->sc_nqueue, 2);
    // Still at splvm, so the chip moves on while the driver sees nothing. Three milliseconds are
    // enough for the first packet and the failing second one but less than the 4 ms key operation
    // needs.
    delay(3000);  // the chip (1 ms a packet) takes the first and fails the second
    splx(s);
    // Six packets and the key request, which counts in the same ndone.
    KT_ASSERT_TRUE(wait_done(7));
    KT_EXPECT_EQ(ubsecstats.hst_dmaerr, 1u);
    KT_EXPECT_EQ(kreq.krp_status, EFAULT);
    const int want[6] = {0, EFAULT, EFAULT, EFAULT, 0, 0};
    for (int i = 0; i < 6; i++) {
        KT_EXPECT_EQ(slots[i].crp->crp_etype, want[i]);
        // Requests that failed have no valid output, so they are just freed; check_result() would
        // expect etype 0.
        if (want[i] == 0) {
            check_result(slots[i], *p, buf_kind::uio);
        } else {
            crypto_freereq(slots[i].crp);
            slots[i].crp = nullptr;
        }
    }
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
    KT_EXPECT_TRUE(chunks_wiped(sc));
    KT_EXPECT_EQ(free_entries(sc), UBS_MAX_NQUEUE);
    // The chip works again, the key unit too.
    if (sc->sc_flags & UBS_FLAGS_KEY) {
        key_request(modexps[0], modexps[0].bits);
        ndone = 0;
        KT_EXPECT_EQ(crypto_kdispatch(&kreq), 0);
        KT_ASSERT_TRUE(wait_done(1));
        KT_EXPECT_EQ(kreq.krp_status, 0);
        KT_EXPECT_MEMEQ(kbuf[3], modexps[0].result, modexps[0].bits / 8);
    }
}

// A slow chip (1 ms a packet): the first completion's interrupt finds the
// second MCR not done yet and has read it; the second's interrupt must
// still see the chip's done flag and not the line read then.
KTEST_AT(ubsec_board, an_mcr_read_before_it_is_done_is_read_again, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_slow")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    board b;
    const packet* p = find("3des_sha1_out");
    KT_ASSERT_TRUE(p != nullptr);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session(*p, &sid), 0);
    ndone = 0;
    for (int i = 0; i < 2; i++) {
        struct cryptop* crp = build(slots[i], *p, sid, buf_kind::uio);
        KT_ASSERT_TRUE(crp != nullptr);
        KT_EXPECT_EQ(crypto_dispatch(crp), 0);
    }
    // Two separate MCRs of one packet each, which the test depends on: in a shared MCR both would
    // complete together.
    KT_EXPECT_EQ(sc->sc_nqchip, 2);
    // Spinning on the count alone: the first completion is seen before
    // the second is due, and nothing else passes through the data cache
    // to push out the line the interrupt read.
    for (int i = 0; i < 20000000 && ndone < 1; i++) continue;
    KT_ASSERT_EQ(ndone, 1);
    // The first interrupt must have retired just the finished MCR and left the other on the chip.
    KT_EXPECT_EQ(sc->sc_nqchip, 1);
    for (int i = 0; i < 20000000 && ndone < 2; i++) continue;
    KT_ASSERT_EQ(ndone, 2);
    for (int i = 0; i < 2; i++) check_result(slots[i], *p, buf_kind::uio);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
}

// Detach with a session open: the chip's interrupts off, every entry and
// chunk given back, and the session's next request moved to another driver
// (here none has the chain: EAGAIN from the framework, never a call into
// the driver that went).
KTEST_AT(ubsec_board, detach_leaves_sessions_to_move, KTEST_POINT_ROOT) {
    if (!boot_word("ubsec_slow")) return;
    struct ubsec_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    board b;
    const packet* p = find("des_md5_out");
    KT_ASSERT_TRUE(p != nullptr);
    uint64_t sid = 0;
    KT_ASSERT_EQ(open_session(*p, &sid), 0);
    // The id and the register handle are copied while the softc exists, because the detach takes
    // it away.
    const int32_t cid = sc->sc_cid;
    const bus_space_tag_t st = sc->sc_st;
    const bus_space_handle_t sh = sc->sc_sh;
    KT_EXPECT_NE(bus_space_read_4(st, sh, UBS_CTRL) & UBS_CTRL_MCR1INT, 0u);
    // Read before the detach, as the value is compared afterwards when the register is no longer
    // the driver's to use.
    const uint32_t ctrl_before = bus_space_read_4(st, sh, UBS_CTRL);
    KT_EXPECT_EQ(config_detach(sc->sc_dev, CFDETACH_FORCE | CFDETACH_QUIET), 0);
    KT_EXPECT_TRUE(device_find_by_xname("ubsec0") == nullptr);
    // With the process hook cleared the framework has no entry point left into the detached
    // driver.
    KT_EXPECT_TRUE(crypto_drivers[cid].cc_process == nullptr);
    KT_EXPECT_EQ(ctrl_before & UBS_CTRL_DMAERR, UBS_CTRL_DMAERR);
    ndone = 0;
    struct cryptop* crp = build(slots[0], *p, sid, buf_kind::uio);
    KT_ASSERT_TRUE(crp != nullptr);
    // Zero means the framework dealt with the request; the error is in crp_etype, and the callback
    // has already run by the time this returns.
    KT_EXPECT_EQ(crypto_dispatch(crp), 0);
    KT_EXPECT_EQ(ndone, 1);
    KT_EXPECT_EQ(crp->crp_etype, EAGAIN);
    // The device stays gone for the rest of the boot, since configure_once() does not configure
    // again. Tests in the same run that need it have to come before this one.
    crypto_freereq(crp);
}
