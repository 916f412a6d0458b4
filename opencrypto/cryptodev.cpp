// The crypto device: a cloning pseudo-device (character major 160) whose
// descriptors carry sessions, one-at-a-time operations that wait, list
// operations collected later by request id, and key operations.
//
// crypto_mtx guards every descriptor's lists, numbers, times and holds, and
// is the interlock of the waits.  Completion callbacks always run in the
// "cryptoret" thread (no request of this device asks for an immediate
// callback), so crypto_mtx, an adaptive lock, is never taken in a
// driver's interrupt.  A one-at-a-time request finished inside
// crypto_dispatch never reaches its callback (the device-thread flag); any
// other is waited for until its callback has run, so no callback can
// still be on its way to a request the ioctl has freed.

#include "opencrypto/cryptodev_internal.h"

#include <machine/atomic.h>
#include <machine/param.h>

#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/poll.h"
#include "sys/pool.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"

extern "C" {
// Holds the fcr record behind each open descriptor. cryptoattach makes this pool and csepl
// together, and pools_made tells whether they exist.
struct pool fcrpl;
struct pool csepl;
// Filled by set_limits at attach and read by hold and session_take before anything is allocated.
struct cryptodev_limits cryptodev_limits;
// The sum of the held field over all descriptors. It changes only together with that field, under
// crypto_mtx, so both go back to zero once the requests are released.
size_t cryptodev_held;
// Sessions counted over all descriptors, including one that is being built and one that is dead
// but still held by a request.
uint32_t cryptodev_nsessions;
}

namespace {

using cseq = itailq<&cse::next>;
using opq = itailq<&cryptop::crp_next>;
using kopq = itailq<&cryptkop::krp_next>;

// Keeps a second attach from initialising live pools again; crypto_detach clears it so that a
// later attach can rebuild them.
bool pools_made;

// A migrated request is sent again at most this often.
constexpr int kMaxResubmits = 8;

// User addresses arrive as 32-bit numbers and are zero-extended here. Address 0 becomes a null
// pointer, which op_result reads as "this output is not wanted".
void* uaddr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// ---- What descriptors hold.  Every kernel byte a user's request keeps
// (data, parameters, the request records) is counted from submission to
// collection against its descriptor and against all of them, and so is
// every session: no descriptor, nor many of them, can take the memory the
// rest of the system lives on.

// A request's records beside its data.
constexpr size_t kRequestCost = sizeof(struct cryptop) + 3 * sizeof(struct cryptodesc);
// The fixed part of a key request's charge; key_build adds the bytes of its parameters, and
// key_release works out the same sum again.
constexpr size_t kKeyCost = sizeof(struct cryptkop);

// With 1 GiB of memory this gives 64 MiB for all requests, 16 MiB for one descriptor and 32768
// sessions. With 8 MiB the floors apply: 1 MiB, 512 KiB and 1024 sessions.
void set_limits() {
    const size_t mem = static_cast<size_t>(physmem) * PAGE_SIZE;
    struct cryptodev_limits& l = cryptodev_limits;
    // A sixteenth of memory for request data, a quarter of that for one
    // descriptor, but always room for one request of the longest data.
    l.bytes_total = mem / 16 > (1u << 20) ? mem / 16 : (1u << 20);
    l.bytes_per_open = l.bytes_total / 4 > (512u << 10) ? l.bytes_total / 4 : (512u << 10);
    // A session of the software driver takes up to a few KiB.
    l.sessions_total = mem / (32u << 10) > 1024 ? static_cast<uint32_t>(mem / (32u << 10)) : 1024;
    l.sessions_per_open = 1024;
}

// Reserves n bytes against both limits or neither, and never waits: a full budget is EAGAIN at
// once. Callers reserve before they allocate, and must give back exactly the same n through
// unhold.
int hold(struct fcr* fcr, size_t n) {
    const struct cryptodev_limits& l = cryptodev_limits;
    int error = EAGAIN;
    mutex_enter(&crypto_mtx);
    // Comparing n with the room left avoids an overflow in held + n. The subtractions are unsigned
    // and would wrap if a total were above its limit, so the two tests on the next line refuse
    // that case. With a limit of 512 KiB and 500 KiB held, a request for 20 KiB fails because 12
    // KiB are left.
    if (n <= l.bytes_per_open - fcr->held && n <= l.bytes_total - cryptodev_held &&
        fcr->held <= l.bytes_per_open && cryptodev_held <= l.bytes_total) {
        fcr->held += n;
        cryptodev_held += n;
        error = 0;
    }
    mutex_exit(&crypto_mtx);
    return error;
}

void unhold(struct fcr* fcr, size_t n) {
    mutex_enter(&crypto_mtx);
    fcr->held -= n;
    cryptodev_held -= n;
    mutex_exit(&crypto_mtx);
}

// Reserves a place for one session before any of it is built. The place goes back through
// session_give, either on cryptodev_session's failure path or at the end of csefree.
int session_take(struct fcr* fcr) {
    const struct cryptodev_limits& l = cryptodev_limits;
    int error = ENOMEM;
    mutex_enter(&crypto_mtx);
    if (fcr->nsessions < l.sessions_per_open && cryptodev_nsessions < l.sessions_total) {
        fcr->nsessions++;
        cryptodev_nsessions++;
        error = 0;
    }
    mutex_exit(&crypto_mtx);
    return error;
}

void session_give(struct fcr* fcr) {
    mutex_enter(&crypto_mtx);
    fcr->nsessions--;
    cryptodev_nsessions--;
    mutex_exit(&crypto_mtx);
}

// A user can make copyins fail at will: the console hears of it once a
// second at most.
struct timeval copyin_report_last;
// The lock covers the shared time stamp that ratecheck reads and updates; the printing itself
// happens after the lock is dropped.
void copyin_failed(uint32_t src, int error) {
    static const struct timeval interval = {1, 0};
    mutex_enter(&crypto_mtx);
    const bool report = ratecheck(&copyin_report_last, &interval) != 0;
    mutex_exit(&crypto_mtx);
    if (report) kern::printf("copyin failed 0x%x %d \n", static_cast<unsigned>(src), error);
}

// ---- The algorithm map.

bool cipher_xform(uint32_t alg, const struct enc_xform** out) {
    // Algorithm 0 succeeds with a null transform, meaning that the session has no cipher, while an
    // unknown number returns false. Callers must keep the two apart. mac_xform and comp_xform
    // follow the same convention.
    switch (alg) {
    case 0: *out = nullptr; return true;
    case CRYPTO_DES_CBC: *out = &enc_xform_des; return true;
    case CRYPTO_3DES_CBC: *out = &enc_xform_3des; return true;
    case CRYPTO_BLF_CBC: *out = &enc_xform_blf; return true;
    case CRYPTO_CAST_CBC: *out = &enc_xform_cast5; return true;
    case CRYPTO_SKIPJACK_CBC: *out = &enc_xform_skipjack; return true;
    case CRYPTO_RIJNDAEL128_CBC: *out = &enc_xform_rijndael128; return true;
    case CRYPTO_ARC4: *out = &enc_xform_arc4; return true;
    case CRYPTO_NULL_CBC: *out = &enc_xform_null; return true;
    case CRYPTO_CAMELLIA_CBC: *out = &enc_xform_camellia; return true;
    case CRYPTO_AES_CTR: *out = &enc_xform_aes_ctr; return true;
    case CRYPTO_AES_GCM_16: *out = &enc_xform_aes_gcm; return true;
    case CRYPTO_AES_GMAC: *out = &enc_xform_aes_gmac; return true;
    default: return false;
    }
}

// MAC 15 names the SHA-2 family; the key length picks the member.
bool mac_xform(uint32_t alg, int32_t keylen, const struct auth_hash** out) {
    switch (alg) {
    case 0: *out = nullptr; return true;
    case CRYPTO_MD5_HMAC: *out = &auth_hash_hmac_md5; return true;
    case CRYPTO_SHA1_HMAC: *out = &auth_hash_hmac_sha1; return true;
    case CRYPTO_RIPEMD160_HMAC: *out = &auth_hash_hmac_ripemd_160; return true;
    case CRYPTO_MD5: *out = &auth_hash_md5; return true;
    case CRYPTO_SHA1: *out = &auth_hash_sha1; return true;
    case CRYPTO_SHA2_256_HMAC:
        // The length is in bytes, so 48 picks SHA-384. Any other length than these three leaves no
        // member to choose and is refused here; for the other MACs cryptodev_session compares the
        // length with the transform's key size.
        switch (keylen) {
        case 32: *out = &auth_hash_hmac_sha2_256; return true;
        case 48: *out = &auth_hash_hmac_sha2_384; return true;
        case 64: *out = &auth_hash_hmac_sha2_512; return true;
        default: return false;
        }
    case CRYPTO_NULL_HMAC: *out = &auth_hash_null; return true;
    case CRYPTO_MD5_HMAC_96: *out = &auth_hash_hmac_md5_96; return true;
    case CRYPTO_SHA1_HMAC_96: *out = &auth_hash_hmac_sha1_96; return true;
    case CRYPTO_RIPEMD160_HMAC_96: *out = &auth_hash_hmac_ripemd_160_96; return true;
    case CRYPTO_AES_XCBC_MAC_96: *out = &auth_hash_aes_xcbc_mac_96; return true;
    case CRYPTO_AES_128_GMAC: *out = &auth_hash_gmac_aes_128; return true;
    case CRYPTO_AES_192_GMAC: *out = &auth_hash_gmac_aes_192; return true;
    case CRYPTO_AES_256_GMAC: *out = &auth_hash_gmac_aes_256; return true;
    default: return false;
    }
}

bool comp_xform(uint32_t alg, const struct comp_algo** out) {
    switch (alg) {
    case 0: *out = nullptr; return true;
    case CRYPTO_DEFLATE_COMP: *out = &comp_algo_deflate; return true;
    case CRYPTO_GZIP_COMP: *out = &comp_algo_gzip; return true;
    default: return false;
    }
}

// Inputs and outputs each key operation takes.
constexpr struct {
    // The operation number itself is the index, so the order of the rows matters: operation 1
    // takes six inputs and one output, operation 3 seven inputs and none.
    uint8_t in, out;
} kKeyParams[CRK_ALGORITHM_MAX + 1] = {
    {3, 1}, {6, 1}, {5, 2}, {7, 0}, {3, 1}, {3, 1}, {2, 1}, {3, 1}, {3, 1}, {2, 1}, {2, 1},
};

// Key counts and sizes: EFBIG past 8 parameters, EINVAL for counts the
// operation does not take, E2BIG for a parameter past the bound.
int key_check(uint32_t op, uint16_t in, uint16_t out, const struct crparam_user* p) {
    // The 16-bit counts are added as int, so 65535 + 65535 cannot wrap to a small sum. This test
    // comes first because the loop below indexes the parameter array up to in + out.
    if (in + out > CRK_MAXPARAM) return EFBIG;
    // The range test has to stand before the table lookups, which would otherwise read past the
    // last row.
    if (op > CRK_ALGORITHM_MAX || kKeyParams[op].in != in || kKeyParams[op].out != out) return EINVAL;
    for (int i = 0; i < in + out; i++)
        if (p[i].crp_nbits > CRYPTODEV_MAXKEYBITS) return E2BIG;
    return 0;
}

// Rounds up to whole bytes: 0 bits need 0 bytes, 8 need 1 and 9 need 2. The value is widened
// before 7 is added, so on a 64-bit kernel the sum cannot wrap.
size_t param_bytes(uint32_t bits) { return (static_cast<size_t>(bits) + 7) / 8; }

// Undoes key_build, also when that stopped half way: buffers not yet allocated are still null and
// are skipped, yet their size counts, since the whole sum was held at the start. The descriptor is
// saved first because the record is wiped before unhold needs it.
void key_release(struct cryptkop* krp) {
    struct fcr* const fcr = krp->fcrp;
    size_t held = kKeyCost;
    for (int i = 0; i < CRK_MAXPARAM; i++) {
        const size_t n = param_bytes(krp->krp_param[i].crp_nbits);
        held += n;
        if (krp->krp_param[i].crp_p == nullptr) continue;
        // Parameters can be private key material. explicit_memset is used because a compiler may
        // drop a plain memset on memory that is about to be freed.
        explicit_memset(krp->krp_param[i].crp_p, 0, n);
        kmem_free(krp->krp_param[i].crp_p, n);
    }
    cv_destroy(&krp->krp_cv);
    explicit_memset(krp, 0, sizeof *krp);
    pool_put(&cryptkop_pool, krp);
    unhold(fcr, held);
}

// A key request of the descriptor with its parameter buffers and the
// inputs copied in.
int key_build(struct fcr* fcr, uint32_t op, uint16_t in, uint16_t out, const struct crparam_user* p,
              int (*cb)(struct cryptkop*), struct cryptkop** out_krp) {
    // The full cost is reserved before anything is allocated, so a refused request leaves nothing
    // to undo.
    size_t held = kKeyCost;
    for (int i = 0; i < in + out; i++) held += param_bytes(p[i].crp_nbits);
    if (int error = hold(fcr, held)) return error;
    auto* krp = static_cast<struct cryptkop*>(pool_get(&cryptkop_pool, PR_SLEEPOK));
    libkern::memset(krp, 0, sizeof *krp);
    krp->fcrp = fcr;
    cv_init(&krp->krp_cv, "crykdev");
    krp->krp_op = op;
    krp->krp_iparams = in;
    krp->krp_oparams = out;
    krp->krp_status = 0;
    krp->krp_callback = cb;
    for (int i = 0; i < CRK_MAXPARAM; i++) {
        // The user's parameter records are kept because key_copyout needs their addresses later.
        // Bit counts are set only for the parameters in use; the rest stay 0, and that makes
        // key_release arrive at the same total as was held here.
        krp->crk_param[i] = p[i];
        if (i < in + out) krp->krp_param[i].crp_nbits = p[i].crp_nbits;
    }
    for (int i = 0; i < in + out; i++) {
        const size_t n = param_bytes(p[i].crp_nbits);
        if (n == 0) continue;
        // The buffers start zeroed, so an output the driver fills only in part carries no stale
        // kernel memory to the user.
        krp->krp_param[i].crp_p = kmem_zalloc(n, KM_SLEEPOK);
        // Inputs come first in the array and outputs follow them. An output gets its buffer but
        // has nothing to copy in.
        if (i >= in) continue;
        if (int error = copyin(uaddr(p[i].crp_uaddr), krp->krp_param[i].crp_p, n)) {
            key_release(krp);
            return error;
        }
    }
    *out_krp = krp;
    return 0;
}

int key_copyout(struct cryptkop* krp) {
    // Outputs start right after the inputs: with three inputs and one output only index 3 is
    // copied. The data comes from the kernel buffer in krp_param, the destination from the user's
    // record in crk_param.
    for (int i = krp->krp_iparams; i < krp->krp_iparams + krp->krp_oparams; i++) {
        const size_t n = param_bytes(krp->krp_param[i].crp_nbits);
        if (n == 0) continue;
        if (int error = copyout(krp->krp_param[i].crp_p, uaddr(krp->crk_param[i].crp_uaddr), n)) return error;
    }
    return 0;
}

// ---- Sessions.

void key_free(void* key, int len) {
    // A null key is normal, for a session without that transform or with a key of length 0.
    // Otherwise len must be the length the key was allocated with, as kmem_free needs the exact
    // size.
    if (key == nullptr) return;
    explicit_memset(key, 0, static_cast<size_t>(len));
    kmem_free(key, static_cast<size_t>(len));
}

// ---- Operations.

// The fields an operation request, an operation entry and the old forms
// share.
struct op_args {
    // cryptodev_op and cryptodev_mop fill this structure by position, so a change in the order of
    // the fields must be made in both initialisers too.
    uint16_t op, flags;
    uint32_t len, src, dst, mac, iv, dst_len;
};

// The kernel data buffer of a request: the data (or the compression room
// when larger), then room for the authenticator, so that every request
// has its own.
size_t buffer_bytes(const struct cryptop* crp) {
    // request_free derives both the size to free and the bytes to unhold from this, so iov_len and
    // crp_mac must keep the values op_build gave them for as long as the request lives.
    return crp->iovec[0].iov_len + (crp->crp_mac != nullptr ? CRYPTODEV_MAC_MAX : 0);
}

// Reaches the descriptor through the request's session, so the session must still exist: a
// caller's hold on it is dropped only after this. The size and the descriptor are read before
// crypto_freereq takes the record away.
void request_free(struct cryptop* crp) {
    void* const buf = crp->iovec[0].iov_base;
    const size_t n = buffer_bytes(crp);
    if (buf != nullptr) kmem_free(buf, n);
    struct fcr* const fcr = static_cast<struct cse*>(crp->crp_opaque)->fcr;
    cv_destroy(&crp->crp_cv);
    crypto_freereq(crp);
    unhold(fcr, n + kRequestCost);
}

// An operation names a direction of one of the session's transforms: a
// cipher's 1 or 2, a compressor's 3 or 4 (a hash alone has none).
bool op_fits(const struct cse* cse, uint16_t op) {
    const bool cipher = cse->txform != nullptr, comp = cse->tcomp != nullptr;
    if (!cipher && !comp) return true;
    return (cipher && (op == COP_ENCRYPT || op == COP_DECRYPT)) || (comp && (op == COP_COMP || op == COP_DECOMP));
}

// Checks the operation against the session and builds its request:
// descriptors in the order compression, MAC, cipher; the data copied in.
// list: the list form's rules (its own errors, ARC4 the IV-less cipher).
int op_build(struct cse* cse, const op_args& a, bool list, struct cryptop** out) {
    // The length limits come before any sizing, so the sums of size, MAC room and request cost
    // further down stay small.
    if (a.len > CRYPTODEV_MAXLEN) return list ? EINVAL : E2BIG;
    if (cse->tcomp != nullptr && a.dst_len > CRYPTODEV_MAXLEN) return E2BIG;
    if (const struct enc_xform* tx = cse->txform) {
        // Without a separate IV the data itself begins with one, so the length has to cover the IV
        // and at least one block. With a 16-byte block and IV, 48 passes (16 of IV, 32 of data),
        // 40 leaves a partial block and 16 holds no data. The first test also keeps the unsigned
        // subtraction from wrapping.
        if (a.iv == 0) {
            if (a.len < static_cast<uint32_t>(tx->blocksize) + tx->ivsize ||
                (a.len - tx->ivsize) % tx->blocksize != 0)
                return EINVAL;
        } else if (a.len < tx->blocksize || a.len % tx->blocksize != 0) {
            return EINVAL;
        }
    }
    // One descriptor for each transform of the session. The chain from crypto_getreq is handed out
    // below by the same three conditions, so the count and the assignment must change together.
    const int ndesc = (cse->txform != nullptr) + (cse->thash != nullptr) + (cse->tcomp != nullptr);
    if (ndesc == 0) return EINVAL;
    if (a.mac != 0 && cse->thash == nullptr) return EINVAL;
    // A separate IV is refused when there is no cipher to use it or the cipher takes none. The
    // list form counts only ARC4 as such a cipher, the single form every cipher whose IV size is
    // 0.
    if (a.iv != 0 && (cse->txform == nullptr || (list ? cse->txform->type == CRYPTO_ARC4 : cse->txform->ivsize == 0)))
        return EINVAL;
    if (!op_fits(cse, a.op)) return EINVAL;

    size_t size = a.len;
    // Compressed or expanded data may need more room than the input: with len 1000 and dst_len
    // 4000 the buffer has 4000 bytes, of which the first 1000 are copied in.
    if (cse->tcomp != nullptr && a.dst_len > size) size = a.dst_len;
    const size_t macroom = a.mac != 0 ? CRYPTODEV_MAC_MAX : 0;
    // This must equal what request_free gives back, which is the buffer with its MAC room plus the
    // fixed cost.
    if (int error = hold(cse->fcr, size + macroom + kRequestCost)) return error;
    struct cryptop* crp = crypto_getreq(ndesc);
    if (crp == nullptr) {
        unhold(cse->fcr, size + macroom + kRequestCost);
        return ENOMEM;
    }
    crp->crp_opaque = cse;  // the caller sets the session id, under crypto_mtx
    uint8_t* buf = nullptr;
    if (size + macroom > 0) {
        // The data is copied over its part; the rest (compression room,
        // the MAC) starts zeroed, so no stale kernel bytes go out.
        buf = static_cast<uint8_t*>(kmem_alloc(size + macroom, KM_SLEEPOK));
        libkern::memset(buf + a.len, 0, size + macroom - a.len);
    }
    crp->iovec[0].iov_base = buf;
    crp->iovec[0].iov_len = size;
    crp->uio.uio_iov = crp->iovec;
    crp->uio.uio_iovcnt = 1;
    crp->uio.uio_offset = 0;
    crp->uio.uio_resid = size;
    crp->uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&crp->uio);
    // The MAC room lies right behind the data. This pointer and the condition variable are set up
    // before the first copyin because from there on failures go through request_free, which relies
    // on both.
    if (macroom != 0) crp->crp_mac = buf + size;
    cv_init(&crp->crp_cv, "crydev");

    if (int error = copyin(uaddr(a.src), buf, a.len)) {
        copyin_failed(a.src, error);
        request_free(crp);
        return list ? EINVAL : error;
    }

    // Hands out the chain in a fixed order, skipping the transforms the session lacks: a session
    // with cipher and MAC gives its first descriptor to the MAC and its second to the cipher.
    struct cryptodesc* crd = crp->crp_desc;
    struct cryptodesc *crde = nullptr, *crda = nullptr, *crdc = nullptr;
    if (cse->tcomp != nullptr) {
        crdc = crd;
        crd = crd->crd_next;
    }
    if (cse->thash != nullptr) {
        crda = crd;
        crd = crd->crd_next;
    }
    if (cse->txform != nullptr) crde = crd;

    if (crdc != nullptr) {
        if (a.op == COP_COMP) crdc->crd_flags |= CRD_F_COMP;
        crdc->crd_len = static_cast<int>(a.len);
        crdc->crd_inject = 0;
        crdc->crd_alg = static_cast<int>(cse->comp_alg);
        crdc->crd_key = nullptr;
        crdc->crd_klen = 0;
    }
    if (crda != nullptr) {
        crda->crd_skip = 0;
        crda->crd_len = static_cast<int>(a.len);
        crda->crd_inject = 0;
        crda->crd_alg = cse->thash->type;  // 15 stands for the member its key picked
        // The descriptor borrows the session's key rather than copying it, so the session has to
        // outlive the request. The caller's hold on the session sees to that.
        crda->crd_key = cse->mackey;
        // Sessions keep key lengths in bytes and descriptors carry bits: 32 becomes 256.
        crda->crd_klen = cse->mackeylen * 8;
    }
    if (crde != nullptr) {
        if (a.op == COP_ENCRYPT) crde->crd_flags |= CRD_F_ENCRYPT;
        crde->crd_len = static_cast<int>(a.len);
        crde->crd_inject = 0;
        // With GCM the data is left to the cipher descriptor, so the length set for the MAC
        // descriptor above is taken back to 0.
        if (cse->cipher == CRYPTO_AES_GCM_16 && crda != nullptr) crda->crd_len = 0;
        if (cse->cipher == CRYPTO_AES_GMAC) crde->crd_len = 0;
        crde->crd_alg = static_cast<int>(cse->cipher);
        crde->crd_key = cse->key;
        crde->crd_klen = cse->keylen * 8;
    }

    crp->crp_ilen = static_cast<int>(a.len);
    // The user's flags are not passed on as they are. Only the batch flag goes through and
    // COP_F_MORE is translated, so a user cannot set the framework's own state bits such as
    // CRYPTO_F_USER or CRYPTO_F_DONE.
    crp->crp_flags = CRYPTO_F_IOV | (a.flags & CRYPTO_F_BATCH) | ((a.flags & COP_F_MORE) != 0 ? CRYPTO_F_MORE : 0);
    crp->crp_buf = &crp->uio;

    if (a.iv != 0) {
        const int ivsize = cse->txform->ivsize;
        if (int error = copyin(uaddr(a.iv), crp->tmp_iv, static_cast<size_t>(ivsize))) {
            request_free(crp);
            return list ? EINVAL : error;
        }
        libkern::memcpy(crde->crd_iv, crp->tmp_iv, static_cast<size_t>(ivsize));
        // The flags say that the IV is in crd_iv and need not be placed in the data. The skip is
        // therefore 0 and the whole buffer is payload.
        crde->crd_flags |= CRD_F_IV_EXPLICIT | CRD_F_IV_PRESENT;
        crde->crd_skip = 0;
    } else if (crde != nullptr) {
        const int ivsize = cse->txform->ivsize;
        if (list ? cse->cipher == CRYPTO_ARC4 : ivsize == 0) {
            crde->crd_skip = 0;
        } else {
            // The IV occupies the front of the buffer. For decryption it came in with the data,
            // which the flag tells the driver; for encryption the flag stays clear.
            if ((crde->crd_flags & CRD_F_ENCRYPT) == 0) crde->crd_flags |= CRD_F_IV_PRESENT;
            // Steps over the IV and shortens the payload to match: len 48 with a 16-byte IV
            // becomes skip 16 and length 32.
            crde->crd_skip = ivsize;
            crde->crd_len -= ivsize;
        }
    }
    // The user's addresses are kept in the request for the list form, whose results op_result
    // copies out in a later ioctl.
    crp->dst = uaddr(a.dst);
    crp->mac = uaddr(a.mac);
    crp->len = static_cast<int>(a.len);
    *out = crp;
    return 0;
}

// A request came back with EAGAIN: its session has moved to another
// driver.  Decides, under crypto_mtx, whether it goes again: only when
// the framework found a new session, which the descriptor's session takes
// over.  When another request of the session moved it first, the new
// session this one got is surplus (*extra, freed by the caller without the
// lock) and the request takes the session's.
bool resubmit(struct cse* cse, struct cryptop* crp, uint64_t* extra, int* tries) {
    *extra = 0;
    // The order of the tests matters: tries counts only answers that really name a new session. An
    // EAGAIN with the session id unchanged is a plain failure and goes to the user.
    if (crp->crp_etype != EAGAIN || crp->crp_sid == crp->dev_sid || ++*tries > kMaxResubmits) return false;
    // Say two requests were sent under session A. The first comes back with B, and the
    // descriptor's session moves from A to B. The second comes back with C, finds B in place,
    // hands C over as surplus and goes again under B.
    if (cse->sid == crp->dev_sid) {
        cse->sid = crp->crp_sid;
    } else if (cse->sid != crp->crp_sid) {
        *extra = crp->crp_sid;
        crp->crp_sid = cse->sid;
    }
    // dev_sid records the session the request is sent under, so that the next answer can be
    // compared with it.
    crp->dev_sid = crp->crp_sid;
    crp->crp_etype = 0;
    // The callback may already have set this for the first round; left set, it would end the next
    // wait before the request is done.
    crp->dev_cbdone = 0;
    return true;
}

// Whether the request is done, read under crypto_ret_q_mtx (crypto_mtx
// held), with the device-thread flag cleared: from now on a completion
// goes through the callback.
bool finish_dispatch(struct cryptop* crp) {
    // Clearing the flag and reading the done bit have to be one step. A completion either came
    // before it and is seen here, or comes after it and runs the callback; with a gap between them
    // the waiter could sleep for a callback that never comes.
    mutex_spin_enter(&crypto_ret_q_mtx);
    crp->crp_flags &= ~CRYPTO_F_USER;
    const bool done = (crp->crp_flags & CRYPTO_F_DONE) != 0;
    mutex_spin_exit(&crypto_ret_q_mtx);
    return done;
}

void touch(struct fcr* fcr, bool modified) {
    struct timespec now;
    getnanotime(&now);
    mutex_enter(&crypto_mtx);
    fcr->atime = now;
    if (modified) fcr->mtime = now;
    mutex_exit(&crypto_mtx);
}

// A completed list request's result: its error, else the data and the MAC
// copied out.
int op_result(struct cryptop* crp) {
    auto* const cse = static_cast<struct cse*>(crp->crp_opaque);
    // Results of a session that was freed meanwhile are withheld. The record can still be read
    // because the request's own hold keeps it from being freed.
    if (cse->dead) return EINVAL;
    if (crp->crp_etype != 0) return crp->crp_etype;
    int error = 0;
    if (crp->dst != nullptr)
        error = copyout(crp->iovec[0].iov_base, crp->dst, static_cast<size_t>(crp->len));
    if (error == 0 && crp->mac != nullptr) error = copyout(crp->crp_mac, crp->mac, cse->thash->authsize);
    return error;
}

int kop_result(struct cryptkop* krp) { return krp->krp_status != 0 ? krp->krp_status : key_copyout(krp); }

// A list request leaves the descriptor: its buffer, its hold on the
// session and the request go.
void mreq_free(struct cryptop* crp) {
    auto* const cse = static_cast<struct cse*>(crp->crp_opaque);
    // The order is fixed: request_free finds the descriptor through the session, and
    // cryptodev_cserele may free that session.
    request_free(crp);
    cryptodev_cserele(cse);
}

int list_bounds(int count) {
    if (count < 1) return EINVAL;
    if (count > CRYPTODEV_MAXLIST) return E2BIG;
    return 0;
}

// ---- The descriptor.

struct fcr* fcr_alloc() {
    // This allocation may sleep, so it returns a record and the callers pass the result on without
    // a test.
    auto* fcr = static_cast<struct fcr*>(pool_get(&fcrpl, PR_SLEEPOK));
    libkern::memset(fcr, 0, sizeof *fcr);
    getnanotime(&fcr->btime);
    fcr->atime = fcr->mtime = fcr->btime;
    cv_init(&fcr->cv, "crydevcl");
    mutex_enter(&crypto_mtx);
    cseq(fcr->csessions).init();
    opq(fcr->crp_ret_mq).init();
    kopq(fcr->crp_ret_mkq).init();
    selinit(&fcr->sinfo);
    // Session ids start at 1, so 0 never names a session. The request counter also starts at 1 but
    // is incremented before use, so the first list request gets id 2.
    fcr->sesn = 1;
    fcr->requestid = 1;
    mutex_exit(&crypto_mtx);
    return fcr;
}

int cryptof_read(struct file*, off_t*, struct uio*, kauth_cred_t, int) { return EIO; }
int cryptof_write(struct file*, off_t*, struct uio*, kauth_cred_t, int) { return EIO; }
int cryptof_ioctl(struct file* fp, unsigned long cmd, void* data);
int cryptof_poll(struct file* fp, int events);
int cryptof_stat(struct file* fp, struct stat* st);
int cryptof_close(struct file* fp);

}  // namespace

extern "C" {

// Operations of a cloned descriptor, whose f_data is its fcr. Work goes through ioctl, and poll
// tells when list results are waiting; read and write fail with EIO.
const struct fileops cryptofops = {
    .fo_read = cryptof_read,
    .fo_write = cryptof_write,
    .fo_ioctl = cryptof_ioctl,
    .fo_fcntl = fnullop_fcntl,
    .fo_poll = cryptof_poll,
    .fo_stat = cryptof_stat,
    .fo_close = cryptof_close,
    .fo_kqfilter = fnullop_kqfilter,
    .fo_restart = fnullop_restart,
    .fo_mmap = nullptr,
};

int cryptoopen(dev_t, int flags, int, struct lwp*) {
    // Opening is refused as long as user access to the framework is switched off.
    if (crypto_usercrypto == 0) return ENXIO;
    struct file* fp;
    int fd;
    if (int error = fd_allocfile(&fp, &fd)) return error;
    // On NetBSD fd_clone reports success as EMOVEFD, which makes the open path give the caller the
    // new descriptor. A nonzero return is therefore the normal outcome here.
    return fd_clone(fp, static_cast<unsigned>(fd), flags, &cryptofops, fcr_alloc());
}

int cryptoread(dev_t, struct uio*, int) { return EIO; }
int cryptowrite(dev_t, struct uio*, int) { return EIO; }
int cryptoselect(dev_t, int, struct lwp*) { return 0; }

const struct cdevsw crypto_cdevsw = {
    .d_open = cryptoopen,
    .d_close = enodev,
    .d_read = cryptoread,
    .d_write = cryptowrite,
    .d_ioctl = enodev,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = cryptoselect,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = 0,  // other class
};

// The caller holds crypto_mtx. A freed session is taken off the list in the same locked step that
// marks it dead, so a dead one is not found even while requests still hold it.
struct cse* cryptodev_csefind(struct fcr* fcr, uint32_t ses) {
    for (struct cse* cse : cseq(fcr->csessions))
        if (cse->ses == ses) return cse;
    return nullptr;
}

// Lookup and hold must share one crypto_mtx section, or the session could be freed in between. The
// hold lasts until cryptodev_cserele; for a list request it stays with the request until the
// result is collected or the descriptor closes.
struct cse* cryptodev_csehold(struct fcr* fcr, uint32_t ses) {
    struct cse* cse = cryptodev_csefind(fcr, ses);
    if (cse != nullptr) cse->refs++;
    return cse;
}

void cryptodev_cserele(struct cse* cse) {
    mutex_enter(&crypto_mtx);
    // Both values are examined under the lock, so exactly one party frees a dead session: the
    // ioctl that marks it when no hold is left, otherwise the last one to release it. A session
    // that is not dead stays on the list with no holds.
    const bool last = --cse->refs == 0 && cse->dead;
    mutex_exit(&crypto_mtx);
    if (last) (void)csefree(cse);
}

// Call this without crypto_mtx, which session_give takes, and only for a session that is off its
// list and has no holds. The descriptor is read before the record is wiped, and must itself still
// exist.
int csefree(struct cse* cse) {
    const int error = crypto_freesession(cse->sid);
    struct fcr* const fcr = cse->fcr;
    key_free(cse->key, cse->keylen);
    key_free(cse->mackey, cse->mackeylen);
    explicit_memset(cse, 0, sizeof *cse);
    pool_put(&csepl, cse);
    session_give(fcr);
    return error;
}

int cryptodev_session(struct fcr* fcr, struct session_op* sop) {
    const struct enc_xform* txform;
    const struct auth_hash* thash;
    const struct comp_algo* tcomp;
    if (!cipher_xform(sop->cipher, &txform) || !mac_xform(sop->mac, sop->mackeylen, &thash) ||
        !comp_xform(sop->comp_alg, &tcomp))
        return EINVAL;
    // Each request reserves CRYPTODEV_MAC_MAX bytes for its authenticator, and results copy out
    // authsize bytes of it, so a longer one cannot be admitted.
    if (thash != nullptr && thash->authsize > CRYPTODEV_MAC_MAX) return EINVAL;
    // From here on a place is reserved, so failures below leave through bail, which gives it back.
    if (int error = session_take(fcr)) return error;
    struct cryptoinit crie = {}, cria = {}, crio = {};
    struct cryptoinit* chain = nullptr;
    // tail points at the link to fill next, so the transforms present form a chain in the order
    // compression, cipher, MAC without special cases for missing ones.
    struct cryptoinit** tail = &chain;
    if (tcomp != nullptr) {
        crio.cri_alg = tcomp->type;
        *tail = &crio;
        tail = &crio.cri_next;
    }
    int error = 0;
    if (txform != nullptr) {
        crie.cri_alg = txform->type;
        // The range check comes before the allocation, so the user cannot choose an arbitrary size
        // for it.
        if (sop->keylen < txform->minkey || sop->keylen > txform->maxkey) {
            error = EINVAL;
            goto bail;
        }
        crie.cri_klen = static_cast<int>(sop->keylen) * 8;
        if (sop->keylen > 0) {
            crie.cri_key = kmem_alloc(sop->keylen, KM_SLEEPOK);
            if ((error = copyin(uaddr(sop->key), crie.cri_key, sop->keylen)) != 0) goto bail;
        }
        *tail = &crie;
        tail = &crie.cri_next;
    }
    if (thash != nullptr) {
        cria.cri_alg = thash->type;
        // A MAC key must have exactly the transform's key size, whereas a cipher key may lie
        // anywhere in a range.
        if (sop->mackeylen != thash->keysize) {
            error = EINVAL;
            goto bail;
        }
        cria.cri_klen = sop->mackeylen * 8;
        if (sop->mackeylen > 0) {
            cria.cri_key = kmem_alloc(static_cast<size_t>(sop->mackeylen), KM_SLEEPOK);
            if ((error = copyin(uaddr(sop->mackey), cria.cri_key, static_cast<size_t>(sop->mackeylen))) != 0)
                goto bail;
        }
        *tail = &cria;
    }
    {
        // The node is the "hard" argument: 1 hardware only, 0 any driver,
        // negative software only.
        uint64_t sid;
        if ((error = crypto_newsession(&sid, chain, crypto_devallowsoft)) != 0) goto bail;
        auto* cse = static_cast<struct cse*>(pool_get(&csepl, PR_NONBLOCK));
        // This allocation does not wait and can fail. The framework's session exists by now and
        // has to be given up here, as bail knows only the keys and the reserved place.
        if (cse == nullptr) {
            (void)crypto_freesession(sid);
            error = EINVAL;
            goto bail;
        }
        libkern::memset(cse, 0, sizeof *cse);
        cse->sid = sid;
        // The session takes over the key buffers without copying them; on success csefree is what
        // wipes and frees them.
        cse->key = crie.cri_key;
        cse->keylen = static_cast<int>(sop->keylen);
        cse->mackey = cria.cri_key;
        cse->mackeylen = thash != nullptr ? sop->mackeylen : 0;
        cse->cipher = txform != nullptr ? sop->cipher : 0;
        cse->mac = sop->mac;
        cse->comp_alg = tcomp != nullptr ? sop->comp_alg : 0;
        cse->txform = txform;
        cse->thash = thash;
        cse->tcomp = tcomp;
        cse->fcr = fcr;
        // Without a cipher the user's key length has no meaning and no buffer belongs to it.
        if (txform == nullptr) cse->keylen = 0;
        mutex_enter(&crypto_mtx);
        // Ids run from 1 to 0xfffffffe and are never used twice on a descriptor; when they run out
        // new sessions are refused, so an old id cannot come to name a different session.
        if (fcr->sesn == 0xffffffffu) {
            mutex_exit(&crypto_mtx);
            // Only the record is given back here. The keys are still referenced by crie and cria,
            // and bail frees them, once.
            explicit_memset(cse, 0, sizeof *cse);
            pool_put(&csepl, cse);
            (void)crypto_freesession(sid);
            error = EINVAL;
            goto bail;
        }
        cse->ses = fcr->sesn++;
        cseq(fcr->csessions).insert_tail(cse);
        // The id is copied out before the lock is dropped: once the session is on the list,
        // another thread could free it.
        sop->ses = cse->ses;
        mutex_exit(&crypto_mtx);
        return 0;
    }
// Reached with any part of the session built. Keys that were never allocated are null and ignored,
// and the reserved place always goes back.
bail:
    key_free(crie.cri_key, static_cast<int>(sop->keylen));
    if (cria.cri_key != nullptr) key_free(cria.cri_key, sop->mackeylen);
    session_give(fcr);
    return error;
}

// Runs one operation to its end. The caller holds the session throughout, and the request is freed
// here on every path after op_build succeeded.
int cryptodev_op(struct cse* cse, struct crypt_op* cop, struct lwp*) {
    const op_args a = {cop->op, cop->flags, cop->len, cop->src, cop->dst, cop->mac, cop->iv, cop->dst_len};
    struct cryptop* crp;
    if (int error = op_build(cse, a, false, &crp)) return error;
    crp->crp_callback = cryptodev_cb;
    // Kept aside because the framework changes the flags while it works. Each round of the loop
    // starts from this clean set, without an old done bit.
    const int flags = crp->crp_flags;
    int error = 0;
    int tries = 0;
    mutex_enter(&crypto_mtx);
    crp->crp_sid = crp->dev_sid = cse->sid;
    mutex_exit(&crypto_mtx);
    for (;;) {
        crp->crp_flags = flags | CRYPTO_F_USER;
        error = crypto_dispatch(crp);
        // crypto_mtx is held from the check for completion until cv_wait sleeps. The callback
        // needs the same lock, so its signal cannot fall into the gap.
        mutex_enter(&crypto_mtx);
        const bool done = finish_dispatch(crp);
        if (error != 0) {
            mutex_exit(&crypto_mtx);
            goto out;
        }
        if (done)
            cse->error = crp->crp_etype;  // finished inside crypto_dispatch: no callback comes
        else
            while (crp->dev_cbdone == 0) cv_wait(&crp->crp_cv, &crypto_mtx);
        uint64_t extra;
        const bool again = resubmit(cse, crp, &extra, &tries);
        mutex_exit(&crypto_mtx);
        // Freed after the lock is dropped. Zero means that resubmit left no surplus session.
        if (extra != 0) (void)crypto_freesession(extra);
        if (!again) break;
    }
    if ((error = crp->crp_etype) != 0) goto out;
    if (crp->crp_olen != 0) {
        // A nonzero output length comes from an operation that changed the data's size. The user's
        // room is dst_len, or len when dst_len is 0: with len 4096, dst_len 0 and an output of
        // 5000 bytes the call ends with ENOMEM and copies nothing.
        const uint32_t room = cop->dst_len != 0 ? cop->dst_len : cop->len;
        if (room < static_cast<uint32_t>(crp->crp_olen)) {
            error = ENOMEM;
            goto out;
        }
        cop->dst_len = static_cast<uint32_t>(crp->crp_olen);
    } else {
        // Without an output length the data keeps its size, and dst_len reports the input length.
        // The copyout below uses dst_len in both cases.
        cop->dst_len = static_cast<uint32_t>(crp->crp_ilen);
    }
    if (cop->dst != 0 && (error = copyout(crp->iovec[0].iov_base, uaddr(cop->dst), cop->dst_len)) != 0) goto out;
    if (cop->mac != 0) error = copyout(crp->crp_mac, uaddr(cop->mac), cse->thash->authsize);
out:
    request_free(crp);
    return error;
}

int cryptodev_cb(struct cryptop* crp) {
    auto* const cse = static_cast<struct cse*>(crp->crp_opaque);
    mutex_enter(&crypto_mtx);
    cse->error = crp->crp_etype;
    // Set under the lock together with the signal, so the waiter in cryptodev_op cannot miss it.
    // The waiter may free the request as soon as the lock is released, so nothing may touch it
    // after that.
    crp->dev_cbdone = 1;
    cv_signal(&crp->crp_cv);
    mutex_exit(&crypto_mtx);
    return 0;
}

int cryptodev_msession(struct fcr* fcr, struct session_n_op* sn_ops, int count) {
    for (int i = 0; i < count; i++) {
        struct session_op s;
        // Relies on session_n_op beginning with the same layout as session_op. Each entry gets its
        // own status and a failed one does not stop the rest, so the function itself returns 0.
        libkern::memcpy(&s, &sn_ops[i], sizeof s);
        sn_ops[i].status = cryptodev_session(fcr, &s);
        sn_ops[i].ses = s.ses;
    }
    return 0;
}

// Submits each entry without waiting. A bad entry gets its error in status and the loop goes on.
// An accepted request belongs to the completion side from the dispatch on, together with the hold
// on its session.
int cryptodev_mop(struct fcr* fcr, struct crypt_n_op* cnop, int count, struct lwp*) {
    for (int i = 0; i < count; i++) {
        struct crypt_n_op* const e = &cnop[i];
        mutex_enter(&crypto_mtx);
        struct cse* const cse = cryptodev_csehold(fcr, e->ses);
        mutex_exit(&crypto_mtx);
        if (cse == nullptr) {
            e->status = EINVAL;
            continue;
        }
        const op_args a = {e->op, e->flags, e->len, e->src, e->dst, e->mac, e->iv, e->dst_len};
        struct cryptop* crp;
        if ((e->status = op_build(cse, a, true, &crp)) != 0) {
            cryptodev_cserele(cse);
            continue;
        }
        crp->crp_callback = cryptodev_mcb;
        crp->fcrp = fcr;
        // The id is stored before the dispatch because the request may complete, and even be
        // collected and freed, before crypto_dispatch returns.
        crp->crp_reqid = e->reqid = atomic_inc_32_nv(&fcr->requestid);
        crp->crp_usropaque = uaddr(e->opaque);
        mutex_enter(&crypto_mtx);
        crp->crp_sid = crp->dev_sid = cse->sid;
        // Counted before the dispatch, since the callback may decrement the number at once.
        // cryptof_close waits for it to reach 0.
        fcr->inflight++;
        mutex_exit(&crypto_mtx);
        // A refused request gets no callback, so its count, its hold and its memory are undone
        // here, and a waiting close is woken if this was the last one.
        if ((e->status = crypto_dispatch(crp)) != 0) {
            mutex_enter(&crypto_mtx);
            if (--fcr->inflight == 0) cv_broadcast(&fcr->cv);
            mutex_exit(&crypto_mtx);
            mreq_free(crp);
        }
    }
    return 0;
}

int cryptodev_mcb(struct cryptop* crp) {
    auto* const cse = static_cast<struct cse*>(crp->crp_opaque);
    struct fcr* const fcr = crp->fcrp;
    mutex_enter(&crypto_mtx);
    cse->error = crp->crp_etype;
    uint64_t extra;
    int tries = 0;  // a list request is sent again once per migration
    if (resubmit(cse, crp, &extra, &tries)) {
        mutex_exit(&crypto_mtx);
        if (extra != 0) (void)crypto_freesession(extra);
        // The done bit of the previous round must go before the request is handed in again.
        crp->crp_flags &= ~CRYPTO_F_DONE;
        const int error = crypto_dispatch(crp);
        // Accepted again, the request is still in flight: it is neither queued nor uncounted now,
        // and this callback runs once more when it completes.
        if (error == 0) return 0;
        // A failed resubmission becomes the request's result, and the user collects it like any
        // other error.
        crp->crp_etype = error;
        mutex_enter(&crypto_mtx);
    }
    crp->dev_cbdone = 1;
    cv_signal(&crp->crp_cv);
    // The request is queued before the count drops, all under one lock, so a close that sees 0 in
    // flight also finds the request on the list and frees it.
    opq(fcr->crp_ret_mq).insert_tail(crp);
    if (--fcr->inflight == 0) cv_broadcast(&fcr->cv);
    selnotify(&fcr->sinfo, 0, 0);
    mutex_exit(&crypto_mtx);
    return 0;
}

int cryptodevkey_cb(struct cryptkop* krp) {
    mutex_enter(&crypto_mtx);
    krp->dev_cbdone = 1;
    cv_signal(&krp->krp_cv);
    mutex_exit(&crypto_mtx);
    return 0;
}

// The list form's counterpart of cryptodevkey_cb: nobody waits for this request, so it is queued
// for collection, and close and poll are told.
int cryptodevkey_mcb(struct cryptkop* krp) {
    struct fcr* const fcr = krp->fcrp;
    mutex_enter(&crypto_mtx);
    krp->dev_cbdone = 1;
    cv_signal(&krp->krp_cv);
    kopq(fcr->crp_ret_mkq).insert_tail(krp);
    if (--fcr->inflight == 0) cv_broadcast(&fcr->cv);
    selnotify(&fcr->sinfo, 0, 0);
    mutex_exit(&crypto_mtx);
    return 0;
}

}  // extern "C"

// May be called more than once: the framework is initialised a single time, the limits are worked
// out anew, and the pools are left alone if they exist.
void cryptoattach(int) {
    (void)RUN_ONCE(&crypto_init_once, crypto_init);
    set_limits();
    if (pools_made) return;
    pool_init(&fcrpl, sizeof(struct fcr), 0, 0, 0, "fcrpl", nullptr, SPL_VM);
    pool_init(&csepl, sizeof(struct cse), 0, 0, 0, "csepl", nullptr, SPL_VM);
    // Priming only spares later allocations: a shortfall is no failure.
    (void)pool_prime(&fcrpl, 64);
    (void)pool_prime(&csepl, 320);
    pools_made = true;
}

namespace {

int cryptodev_key(struct fcr* fcr, struct crypt_kop* kop) {
    if (int error = key_check(kop->crk_op, kop->crk_iparams, kop->crk_oparams, kop->crk_param)) return error;
    struct cryptkop* krp;
    if (int error = key_build(fcr, kop->crk_op, kop->crk_iparams, kop->crk_oparams, kop->crk_param, cryptodevkey_cb,
                              &krp))
        return error;
    // A failed dispatch brings no callback, so the wait is skipped and the request can be released
    // straight away.
    int error = crypto_kdispatch(krp);
    if (error == 0) {
        mutex_enter(&crypto_mtx);
        while (krp->dev_cbdone == 0) cv_wait(&krp->krp_cv, &crypto_mtx);
        mutex_exit(&crypto_mtx);
        error = kop_result(krp);
    }
    // Taken before key_release wipes the record, and reported whether or not the call as a whole
    // succeeds.
    kop->crk_status = krp->krp_status;
    key_release(krp);
    return error;
}

int cryptodev_mkey(struct fcr* fcr, struct crypt_n_kop* kop, int count, bool* any) {
    *any = false;
    for (int i = 0; i < count; i++) {
        struct crypt_n_kop* const e = &kop[i];
        const int check = key_check(e->crk_op, e->crk_iparams, e->crk_oparams, e->crk_param);
        // Too many parameters ends the whole list. Entries before this one may already be in
        // flight, and their results are collected as usual.
        if (check == EFBIG) return EFBIG;
        // An entry with wrong counts is only marked and does not set any. An oversized parameter
        // (E2BIG) does set it and then fails on its own, so a list with nothing but wrong counts
        // is what the ioctl turns into EINVAL.
        if (check == EINVAL) {
            e->crk_status = EINVAL;
            continue;
        }
        *any = true;
        if ((e->crk_status = check) != 0) continue;
        struct cryptkop* krp;
        if ((e->crk_status = key_build(fcr, e->crk_op, e->crk_iparams, e->crk_oparams, e->crk_param, cryptodevkey_mcb,
                                       &krp)) != 0)
            continue;
        krp->krp_reqid = e->crk_reqid = atomic_inc_32_nv(&fcr->requestid);
        krp->krp_usropaque = uaddr(e->crk_opaque);
        mutex_enter(&crypto_mtx);
        fcr->inflight++;
        mutex_exit(&crypto_mtx);
        if ((e->crk_status = crypto_kdispatch(krp)) != 0) {
            mutex_enter(&crypto_mtx);
            if (--fcr->inflight == 0) cv_broadcast(&fcr->cv);
            mutex_exit(&crypto_mtx);
            key_release(krp);
        }
    }
    return 0;
}

// One result by id; EINPROGRESS when it has not completed.
int cryptodev_result(struct fcr* fcr, struct crypt_result* res) {
    mutex_enter(&crypto_mtx);
    for (struct cryptop* crp : opq(fcr->crp_ret_mq)) {
        if (crp->crp_reqid != res->reqid) continue;
        // Taking the request off the list under the lock makes this thread its only owner, so the
        // copying to user space and the freeing can go on without the lock.
        opq(fcr->crp_ret_mq).remove(crp);
        mutex_exit(&crypto_mtx);
        // Gives back the 32-bit value the user supplied; uaddr had only widened it, so nothing is
        // lost by narrowing.
        res->opaque = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(crp->crp_usropaque));
        res->status = op_result(crp);
        mreq_free(crp);
        return 0;
    }
    for (struct cryptkop* krp : kopq(fcr->crp_ret_mkq)) {
        if (krp->krp_reqid != res->reqid) continue;
        kopq(fcr->crp_ret_mkq).remove(krp);
        mutex_exit(&crypto_mtx);
        res->opaque = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(krp->krp_usropaque));
        res->status = kop_result(krp);
        key_release(krp);
        return 0;
    }
    mutex_exit(&crypto_mtx);
    return EINPROGRESS;
}

// Up to count completed requests, alternating the two kinds.  Every
// request taken gets its record, from the first on, and is counted, so no
// result is freed without being handed out: one whose session has gone
// reports EINVAL under its own id.
int cryptodev_results(struct fcr* fcr, struct crypt_result* res, int count, int* filled) {
    *filled = 0;
    opq sq(fcr->crp_ret_mq);
    kopq kq(fcr->crp_ret_mkq);
    for (;;) {
        mutex_enter(&crypto_mtx);
        struct cryptop* crp = nullptr;
        struct cryptkop* krp = nullptr;
        if (*filled < count) crp = sq.remove_head();
        // Counts the operation just taken before it takes a key request. With room for one record
        // and both lists filled, only the operation leaves its list, and the key request stays for
        // the next call.
        if (*filled + (crp != nullptr) < count) krp = kq.remove_head();
        mutex_exit(&crypto_mtx);
        // Ends the loop both when the lists are empty and when the array is full, because a full
        // array makes both tests above fail.
        if (crp == nullptr && krp == nullptr) return 0;
        if (crp != nullptr) {
            struct crypt_result* const r = &res[(*filled)++];
            r->reqid = crp->crp_reqid;
            r->opaque = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(crp->crp_usropaque));
            r->status = op_result(crp);
            mreq_free(crp);
        }
        if (krp != nullptr) {
            struct crypt_result* const r = &res[(*filled)++];
            r->reqid = krp->krp_reqid;
            r->opaque = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(krp->krp_usropaque));
            r->status = kop_result(krp);
            key_release(krp);
        }
    }
}

// A list request's array copied in: count bounded first.
template <class T>
int list_in(const struct crypt_list* l, T** out) {
    // Bounding the count first keeps the size positive and small. On success the caller must end
    // with list_free while l->count still has this value, since the size is worked out from it
    // again.
    if (int error = list_bounds(l->count)) return error;
    const size_t n = static_cast<size_t>(l->count) * sizeof(T);
    T* a = static_cast<T*>(kmem_alloc(n, KM_SLEEPOK));
    if (int error = copyin(uaddr(l->addr), a, n)) {
        kmem_free(a, n);
        return error;
    }
    *out = a;
    return 0;
}

template <class T>
void list_free(const struct crypt_list* l, T* a) {
    const size_t n = static_cast<size_t>(l->count) * sizeof(T);
    // The array can hold user addresses and request ids, and is wiped before the memory goes back.
    explicit_memset(a, 0, n);
    kmem_free(a, n);
}

int clone(int* fdout) {
    struct file* fp;
    int fd;
    if (int error = fd_allocfile(&fp, &fd)) return error;
    (void)fd_clone(fp, static_cast<unsigned>(fd), FREAD | FWRITE, &cryptofops, fcr_alloc());
    *fdout = fd;
    return 0;
}

int cryptof_ioctl(struct file* fp, unsigned long cmd, void* data) {
    auto* const fcr = static_cast<struct fcr*>(fp->f_data);
    // These commands set the modification time as well as the access time; the others handled
    // through touch set the access time alone.
    const bool modifies = cmd == CRYPTODEV_FREESESSION || cmd == CRYPTODEV_SESSION_N ||
                          cmd == CRYPTODEV_FREESESSION_N || cmd == CRYPTODEV_OP_N || cmd == CRYPTODEV_RESULT_N ||
                          cmd == CRYPTODEV_KEY_N;
    // CRYPTODEV_OP sets its times with its session lookup, under the one
    // lock.
    if (cmd != CRYPTODEV_OP) touch(fcr, modifies);
    int error = 0;
    switch (cmd) {
    case CRYPTODEV_CLONE: {
        int fd;
        if ((error = clone(&fd)) == 0) *static_cast<int32_t*>(data) = fd;
        return error;
    }
    case CRYPTODEV_SESSION: return cryptodev_session(fcr, static_cast<struct session_op*>(data));
    case CRYPTODEV_SESSION_N: {
        auto* const l = static_cast<struct crypt_list*>(data);
        struct session_n_op* a;
        if ((error = list_in(l, &a)) != 0) return error;
        (void)cryptodev_msession(fcr, a, l->count);
        error = copyout(a, uaddr(l->addr), static_cast<size_t>(l->count) * sizeof *a);
        list_free(l, a);
        return error;
    }
    case CRYPTODEV_FREESESSION: {
        const uint32_t ses = *static_cast<uint32_t*>(data);
        mutex_enter(&crypto_mtx);
        struct cse* const cse = cryptodev_csefind(fcr, ses);
        if (cse == nullptr) {
            mutex_exit(&crypto_mtx);
            return EINVAL;
        }
        cseq(fcr->csessions).remove(cse);
        cse->dead = true;
        // Off the list and dead, the session can gain no further holds, so a count of 0 is final
        // and it can be freed after the lock is dropped. Otherwise the ioctl returns 0 and the
        // last release frees it.
        const bool now = cse->refs == 0;
        mutex_exit(&crypto_mtx);
        return now ? csefree(cse) : 0;
    }
    case CRYPTODEV_FREESESSION_N: {
        auto* const l = static_cast<struct crypt_list*>(data);
        uint32_t* a;
        if ((error = list_in(l, &a)) != 0) return error;
        for (int i = 0; i < l->count; i++) {
            // The lock is taken for each id separately because csefree must run without it. An id
            // that names no session is passed over.
            mutex_enter(&crypto_mtx);
            struct cse* const cse = cryptodev_csefind(fcr, a[i]);
            bool now = false;
            if (cse != nullptr) {
                cseq(fcr->csessions).remove(cse);
                cse->dead = true;
                now = cse->refs == 0;
            }
            mutex_exit(&crypto_mtx);
            if (now) error = csefree(cse);
        }
        list_free(l, a);
        return error;
    }
    case CRYPTODEV_OP: {
        auto* const cop = static_cast<struct crypt_op*>(data);
        struct timespec now;
        getnanotime(&now);
        mutex_enter(&crypto_mtx);
        fcr->atime = fcr->mtime = now;
        // The hold keeps the session alive while cryptodev_op sleeps, even if another thread frees
        // it by id in the meantime; the release below then does the real freeing.
        struct cse* const cse = cryptodev_csehold(fcr, cop->ses);
        mutex_exit(&crypto_mtx);
        if (cse == nullptr) return EINVAL;
        error = cryptodev_op(cse, cop, curlwp);
        cryptodev_cserele(cse);
        return error;
    }
    case CRYPTODEV_OP_N: {
        auto* const l = static_cast<struct crypt_list*>(data);
        struct crypt_n_op* a;
        if ((error = list_in(l, &a)) != 0) return error;
        (void)cryptodev_mop(fcr, a, l->count, curlwp);
        error = copyout(a, uaddr(l->addr), static_cast<size_t>(l->count) * sizeof *a);
        list_free(l, a);
        return error;
    }
    case CRYPTODEV_KEY: return cryptodev_key(fcr, static_cast<struct crypt_kop*>(data));
    case CRYPTODEV_KEY_N: {
        auto* const l = static_cast<struct crypt_list*>(data);
        struct crypt_n_kop* a;
        if ((error = list_in(l, &a)) != 0) return error;
        bool any;
        error = cryptodev_mkey(fcr, a, l->count, &any);
        // On EFBIG the entries before the refused one carry their ids,
        // so the caller can collect what was submitted.
        if (error == 0 && !any)
            error = EINVAL;
        else {
            // Copied out even after an error, but a failure here is reported only when there was
            // none before, so EFBIG is not hidden.
            const int copied = copyout(a, uaddr(l->addr), static_cast<size_t>(l->count) * sizeof *a);
            if (error == 0) error = copied;
        }
        list_free(l, a);
        return error;
    }
    case CRYPTODEV_KEYFEATURES: return crypto_getfeat(static_cast<int*>(data));
    case CRYPTODEV_RESULT: return cryptodev_result(fcr, static_cast<struct crypt_result*>(data));
    case CRYPTODEV_RESULT_N: {
        auto* const l = static_cast<struct crypt_list*>(data);
        struct crypt_result* a;
        if ((error = list_in(l, &a)) != 0) return error;
        int filled;
        (void)cryptodev_results(fcr, a, l->count, &filled);
        // Only the records that were filled go back to the user.
        error = copyout(a, uaddr(l->addr), static_cast<size_t>(filled) * sizeof *a);
        list_free(l, a);
        // Set after list_free, which needs the original count for the size of the array. The user
        // learns from it how many records are valid.
        l->count = filled;
        return error;
    }
    // Commands not known here are tried as the old forms.
    default: return ocryptof_ioctl(fp, cmd, data);
    }
}

int cryptof_poll(struct file* fp, int events) {
    auto* const fcr = static_cast<struct fcr*>(fp->f_data);
    events &= POLLIN | POLLRDNORM;
    if (events == 0) return 0;
    mutex_enter(&crypto_mtx);
    int revents = 0;
    // The lists are checked and the poller recorded under the lock that the callbacks hold while
    // they queue a result and notify, so a result cannot slip in between unnoticed.
    if (opq(fcr->crp_ret_mq).empty() && kopq(fcr->crp_ret_mkq).empty())
        selrecord(curlwp, &fcr->sinfo);
    else
        revents = events;
    mutex_exit(&crypto_mtx);
    return revents;
}

int cryptof_stat(struct file* fp, struct stat* st) {
    auto* const fcr = static_cast<struct fcr*>(fp->f_data);
    libkern::memset(st, 0, sizeof *st);
    // Held so that the times come from one moment and not from the middle of an update.
    mutex_enter(&crypto_mtx);
    st->st_dev = devsw_dev(static_cast<uint32_t>(cdevsw_lookup_major(&crypto_cdevsw)), fcr->sesn);
    st->st_uid = kauth_cred_geteuid(fp->f_cred);
    st->st_gid = kauth_cred_getegid(fp->f_cred);
    st->st_atimespec = fcr->atime;
    st->st_mtimespec = fcr->mtime;
    st->st_ctimespec = fcr->btime;
    st->st_birthtimespec = fcr->btime;
    mutex_exit(&crypto_mtx);
    return 0;
}

// List requests still under way refer to the record: close waits for
// them, then frees them with what was never collected.
int cryptof_close(struct file* fp) {
    auto* const fcr = static_cast<struct fcr*>(fp->f_data);
    mutex_enter(&crypto_mtx);
    while (fcr->inflight != 0) cv_wait(&fcr->cv, &crypto_mtx);
    mutex_exit(&crypto_mtx);
    // Takes at most one request of each kind per round and frees it unlocked, because the release
    // functions take crypto_mtx themselves.
    for (;;) {
        mutex_enter(&crypto_mtx);
        struct cryptop* crp = opq(fcr->crp_ret_mq).remove_head();
        struct cryptkop* krp = kopq(fcr->crp_ret_mkq).remove_head();
        mutex_exit(&crypto_mtx);
        if (crp == nullptr && krp == nullptr) break;
        if (crp != nullptr) mreq_free(crp);
        if (krp != nullptr) key_release(krp);
    }
    // Sessions come after the requests: freeing those dropped their holds, and freed any session
    // that was already dead. What is still on the list has no request left, so it can be freed
    // without looking at refs.
    for (;;) {
        mutex_enter(&crypto_mtx);
        struct cse* cse = cseq(fcr->csessions).first();
        if (cse != nullptr) {
            cseq(fcr->csessions).remove(cse);
            cse->dead = true;
        }
        mutex_exit(&crypto_mtx);
        if (cse == nullptr) break;
        (void)csefree(cse);
    }
    mutex_enter(&crypto_mtx);
    seldestroy(&fcr->sinfo);
    fp->f_data = nullptr;
    mutex_exit(&crypto_mtx);
    // The record goes last, since each release above still settles its bytes or its session place
    // against it.
    cv_destroy(&fcr->cv);
    explicit_memset(fcr, 0, sizeof *fcr);
    pool_put(&fcrpl, fcr);
    return 0;
}

// ---- Autoconfiguration.

int crypto_match(device_t, struct cfdata*, void*) { return 1; }
void crypto_attach(device_t, device_t, void*) { cryptoattach(0); }
int crypto_detach(device_t, int) {
    // Does nothing when the pools are not there, so a repeated detach is harmless.
    if (pools_made) {
        pool_destroy(&fcrpl);
        pool_destroy(&csepl);
        pools_made = false;
    }
    return 0;
}

}  // namespace

extern "C" {

struct cfdriver crypto_cd = {{}, {}, nullptr, "crypto", DEVCLASS_OTHER, 0, nullptr};
struct cfattach crypto_ca = {
    "crypto", {}, 0, 0, crypto_match, crypto_attach, crypto_detach, nullptr, nullptr, nullptr,
};

// Loading and unloading need no work here, as the set-up is done by crypto_attach; other commands
// are refused with ENOTTY.
int crypto_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI: return 0;
    default: return ENOTTY;
    }
}

}  // extern "C"

const modinfo_t modinfo_crypto = {MODULE_API_VERSION, MODULE_CLASS_DRIVER, crypto_modcmd, "crypto", "opencrypto"};
