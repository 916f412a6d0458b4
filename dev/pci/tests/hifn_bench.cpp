// Instruction cost of the Hifn driver's work per request (bench.hifn_3des,
// profiled by tools/bench-kernel.sh on a board booted with --device hifn):
// 16 requests of 4 KiB, 3DES-CBC then HMAC-SHA1-96, on one session, each
// through hifn_process, the chip's interrupt (hifn_intr) and its
// completion, one after the other.

#include <machine/cpu.h>

#include "dev/pci/hifn7751var.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/tests/mbuf_setup.h"
#include "opencrypto/cryptodev.h"
#include "sys/cprng.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/rnd.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" {

// Volatile because the request loop spins on it while the completion changes it. The plain
// read-add-write is enough: requests run one at a time, and only the callback writes it.
volatile int bench_hifn_completed;

// Leaves the request alone: the loop still reads crp_etype after the count moves, and frees the
// request itself.
__attribute__((noinline)) int bench_hifn_done(struct cryptop*) {
    bench_hifn_completed = bench_hifn_completed + 1;
    return 0;
}
}

namespace {

constexpr int kRequests = 16;
constexpr int kLen = 4096;
// Page alignment keeps the 4096 bytes within a single 4 KiB page.
alignas(4096) uint8_t data[kLen];
uint8_t mac[12];

}  // namespace

KTEST(bench, hifn_3des) {
    {
        ktest_cpu::fixture f;
        prop_test_init();
        // What main has done by the configuration step: the entropy pool,
        // the generators (sessions draw their IVs), the mbuf layer.
        if (cprng_fast_percpu == nullptr) {
            rnd_initial_entropy = 1;
            rnd_init();
            cprng_init();
            kern_cprng = cprng_strong_create("kernel", SPL_VM, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
            cprng_fast_init();
        }
        if (rnd_process == nullptr) rnd_init_softint();
        mbuf_test_setup();
        config_init();
        // Clears the IRQ mask bit, letting interrupts through, before the devices are configured.
        SetCPSR(I32_bit, 0);
        cpu_configure();
    }
    // Started only after the fixture's scope has closed; kpause below needs ticks to return.
    ktest_clock::running_clock clock;
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("hifnbcfg", false, 1, nullptr);
    device_t d = device_find_by_xname("hifn0");
    KT_ASSERT_TRUE(d != nullptr);
    static const uint8_t key[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    static const uint8_t mkey[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                     0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
    struct cryptoinit c = {}, h = {};
    c.cri_alg = CRYPTO_3DES_CBC;
    // Key lengths are in bits: 192 for the 24 bytes of key, 160 for the 20 bytes of mkey.
    c.cri_klen = 192;
    c.cri_key = const_cast<uint8_t*>(key);
    c.cri_next = &h;
    h.cri_alg = CRYPTO_SHA1_HMAC_96;
    h.cri_klen = 160;
    h.cri_key = const_cast<uint8_t*>(mkey);
    uint64_t sid = 0;
    KT_ASSERT_EQ(crypto_newsession(&sid, &c, 1), 0);
    for (int i = 0; i < kLen; i++) data[i] = static_cast<uint8_t>(i);
    static const uint8_t iv[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    int failed = 0;
    for (int r = 0; r < kRequests; r++) {
        struct cryptop* crp = crypto_getreq(2);
        KT_ASSERT_TRUE(crp != nullptr);
        crp->iovec[0].iov_base = data;
        crp->iovec[0].iov_len = kLen;
        crp->uio.uio_iov = crp->iovec;
        crp->uio.uio_iovcnt = 1;
        crp->uio.uio_resid = kLen;
        crp->uio.uio_rw = UIO_WRITE;
        uio_setup_sysspace(&crp->uio);
        crp->crp_sid = sid;
        crp->crp_buf = &crp->uio;
        crp->crp_ilen = kLen;
        // CBIMM has the framework call bench_hifn_done directly at completion instead of queueing
        // it for its callback thread, which would add a switch to the measured cost.
        crp->crp_flags = CRYPTO_F_IOV | CRYPTO_F_CBIMM;
        crp->crp_callback = bench_hifn_done;
        crp->crp_mac = mac;
        struct cryptodesc* e = crp->crp_desc;
        // The descriptors run in chain order, so the MAC covers the ciphertext.
        struct cryptodesc* m = e->crd_next;
        e->crd_alg = CRYPTO_3DES_CBC;
        e->crd_len = kLen;
        // The IV comes from crd_iv, not the session, and counts as already present, so it is not
        // written into the buffer.
        e->crd_flags = CRD_F_ENCRYPT | CRD_F_IV_EXPLICIT | CRD_F_IV_PRESENT;
        e->crd_klen = 192;
        e->crd_key = const_cast<uint8_t*>(key);
        memcpy(e->crd_iv, iv, sizeof iv);
        m->crd_alg = CRYPTO_SHA1_HMAC_96;
        m->crd_len = kLen;
        m->crd_klen = 160;
        m->crd_key = const_cast<uint8_t*>(mkey);
        // Read before dispatch, since the completion may run before crypto_dispatch returns; a
        // later snapshot would already include it and the loop would wait out its full 1000 steps
        // of 10 microseconds, 10 ms.
        const int before = bench_hifn_completed;
        KT_EXPECT_EQ(crypto_dispatch(crp), 0);
        for (int t = 0; t < 1000 && bench_hifn_completed == before; t++) delay(10);
        if (bench_hifn_completed == before || crp->crp_etype != 0) failed++;
        crypto_freereq(crp);
    }
    printf("# hifn_bench: %d requests of %d bytes, %d failed\n", kRequests, kLen, failed);
    KT_EXPECT_EQ(failed, 0);
    KT_EXPECT_EQ(crypto_freesession(sid), 0);
}
