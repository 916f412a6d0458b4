// The software crypto driver "swcrypto": every symmetric algorithm on the
// main processor, each request finished and completed inside swcr_process.
//
// The session table and its chains change only in newsession and
// freesession, which the framework calls under crypto_mtx; the driver has
// no lock of its own.  Key schedules, hash contexts and key copies are
// cleared before they are released.
//
// Every range a request names is checked against its buffer first (a
// contiguous buffer is crp_ilen bytes), so a short buffer is EINVAL rather
// than a copy past its end.

#include "opencrypto/cryptosoft.h"

#include "crypto/aes_xcbc_mac.h"
#include "crypto/gmac.h"
#include "crypto/md5.h"
#include "crypto/rmd160.h"
#include "crypto/sha1.h"
#include "crypto/sha2.h"
#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/cprng.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pmf.h"
#include "sys/systm.h"

extern "C" {
struct swcr_entry** swcr_sessions;
uint32_t swcr_sesnum;
int32_t swcr_id = -1;
extern struct cfdriver swcrypto_cd;
}

namespace {

constexpr uint32_t kFirstSessions = 32;
constexpr int kMaxBlock = 16;
constexpr int kMaxHash = 64;

// The largest context any hash record names.
union any_ctx {
    MD5_CTX md5;
    SHA1_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
    RMD160_CTX rmd160;
    aes_xcbc_ctx xcbc;
    AES_GMAC_CTX gmac;
    int null;
};

const struct swcr_enc_xform* cipher_of(int alg) {
    switch (alg) {
    case CRYPTO_DES_CBC: return &swcr_enc_xform_des;
    case CRYPTO_3DES_CBC: return &swcr_enc_xform_3des;
    case CRYPTO_BLF_CBC: return &swcr_enc_xform_blf;
    case CRYPTO_CAST_CBC: return &swcr_enc_xform_cast5;
    case CRYPTO_SKIPJACK_CBC: return &swcr_enc_xform_skipjack;
    case CRYPTO_RIJNDAEL128_CBC: return &swcr_enc_xform_rijndael128;
    case CRYPTO_NULL_CBC: return &swcr_enc_xform_null;
    case CRYPTO_CAMELLIA_CBC: return &swcr_enc_xform_camellia;
    case CRYPTO_AES_CTR: return &swcr_enc_xform_aes_ctr;
    case CRYPTO_AES_GCM_16: return &swcr_enc_xform_aes_gcm;
    case CRYPTO_AES_GMAC: return &swcr_enc_xform_aes_gmac;
    default: return nullptr;
    }
}

enum class hash_kind { none, hmac, keyed, plain, keyed_mac };

hash_kind kind_of(int alg) {
    switch (alg) {
    case CRYPTO_MD5_HMAC:
    case CRYPTO_SHA1_HMAC:
    case CRYPTO_RIPEMD160_HMAC:
    case CRYPTO_SHA2_256_HMAC:
    case CRYPTO_NULL_HMAC:
    case CRYPTO_MD5_HMAC_96:
    case CRYPTO_SHA1_HMAC_96:
    case CRYPTO_RIPEMD160_HMAC_96:
    case CRYPTO_SHA2_384_HMAC:
    case CRYPTO_SHA2_512_HMAC: return hash_kind::hmac;
    case CRYPTO_MD5_KPDK:
    case CRYPTO_SHA1_KPDK: return hash_kind::keyed;
    case CRYPTO_MD5:
    case CRYPTO_SHA1: return hash_kind::plain;
    case CRYPTO_AES_XCBC_MAC_96:
    case CRYPTO_AES_128_GMAC:
    case CRYPTO_AES_192_GMAC:
    case CRYPTO_AES_256_GMAC: return hash_kind::keyed_mac;
    default: return hash_kind::none;
    }
}

const struct swcr_auth_hash* hash_of(int alg) {
    switch (alg) {
    case CRYPTO_MD5_HMAC: return &swcr_auth_hash_hmac_md5;
    case CRYPTO_SHA1_HMAC: return &swcr_auth_hash_hmac_sha1;
    case CRYPTO_RIPEMD160_HMAC: return &swcr_auth_hash_hmac_ripemd_160;
    case CRYPTO_SHA2_256_HMAC: return &swcr_auth_hash_hmac_sha2_256;
    case CRYPTO_NULL_HMAC: return &swcr_auth_hash_null;
    case CRYPTO_MD5_HMAC_96: return &swcr_auth_hash_hmac_md5_96;
    case CRYPTO_SHA1_HMAC_96: return &swcr_auth_hash_hmac_sha1_96;
    case CRYPTO_RIPEMD160_HMAC_96: return &swcr_auth_hash_hmac_ripemd_160_96;
    case CRYPTO_SHA2_384_HMAC: return &swcr_auth_hash_hmac_sha2_384;
    case CRYPTO_SHA2_512_HMAC: return &swcr_auth_hash_hmac_sha2_512;
    case CRYPTO_MD5_KPDK: return &swcr_auth_hash_key_md5;
    case CRYPTO_SHA1_KPDK: return &swcr_auth_hash_key_sha1;
    case CRYPTO_MD5: return &swcr_auth_hash_md5;
    case CRYPTO_SHA1: return &swcr_auth_hash_sha1;
    case CRYPTO_AES_XCBC_MAC_96: return &swcr_auth_hash_aes_xcbc_mac;
    case CRYPTO_AES_128_GMAC: return &swcr_auth_hash_gmac_aes_128;
    case CRYPTO_AES_192_GMAC: return &swcr_auth_hash_gmac_aes_192;
    case CRYPTO_AES_256_GMAC: return &swcr_auth_hash_gmac_aes_256;
    default: return nullptr;
    }
}

const struct swcr_comp_algo* comp_of(int alg) {
    switch (alg) {
    case CRYPTO_DEFLATE_COMP: return &swcr_comp_algo_deflate;
    case CRYPTO_GZIP_COMP: return &swcr_comp_algo_gzip;
    case CRYPTO_DEFLATE_COMP_NOGROW: return &swcr_comp_algo_deflate_nogrow;
    default: return nullptr;
    }
}

void* zalloc(size_t size) { return kmem_zalloc(size, KM_NONBLOCK); }

void clear_free(void* p, size_t size) {
    if (p == nullptr) return;
    libkern::explicit_memset(p, 0, size);
    kmem_free(p, size);
}

// Update takes at most 0xffff bytes a call: longer data goes in pieces.
int update_all(const struct swcr_auth_hash* axf, void* ctx, const uint8_t* data, size_t len) {
    while (len > 0) {
        const uint16_t n = len > 0xffff ? 0xffff : static_cast<uint16_t>(len);
        if (int e = (*axf->Update)(ctx, data, n)) return e;
        data += n;
        len -= n;
    }
    return 0;
}

// The keyed MD5 inner state: the key and its padding hashed, the state
// kept (MD5Final would clear it), as keyed SHA-1 keeps its own.
void md5_pad_keep(MD5_CTX* ctx) {
    uint8_t bits[8];
    for (int i = 0; i < 4; i++) {
        bits[i] = static_cast<uint8_t>(ctx->count[0] >> (8 * i));
        bits[4 + i] = static_cast<uint8_t>(ctx->count[1] >> (8 * i));
    }
    const uint32_t have = (ctx->count[0] >> 3) & 63;
    static const uint8_t pad[64] = {0x80};
    MD5Update(ctx, pad, have < 56 ? 56 - have : 120 - have);
    MD5Update(ctx, bits, 8);
}

// ---- Buffers.

enum class buf_kind { contig, mbuf, uio };

struct crbuf {
    buf_kind kind;
    void* p;
    int len;  // total bytes

    explicit crbuf(struct cryptop* crp) : p(crp->crp_buf) {
        if ((crp->crp_flags & CRYPTO_F_IMBUF) != 0) {
            kind = buf_kind::mbuf;
            long n = 0;
            for (struct mbuf* m = mb(); m != nullptr; m = m->m_next) n += m->m_len;
            len = n > __INT_MAX__ ? __INT_MAX__ : static_cast<int>(n);
        } else if ((crp->crp_flags & CRYPTO_F_IOV) != 0) {
            kind = buf_kind::uio;
            size_t n = 0;
            for (int i = 0; i < io()->uio_iovcnt; i++) n += io()->uio_iov[i].iov_len;
            len = n > __INT_MAX__ ? __INT_MAX__ : static_cast<int>(n);
        } else {
            kind = buf_kind::contig;
            len = crp->crp_ilen < 0 ? 0 : crp->crp_ilen;
        }
    }
    struct mbuf* mb() const { return static_cast<struct mbuf*>(p); }
    struct uio* io() const { return static_cast<struct uio*>(p); }
    uint8_t* flat() const { return static_cast<uint8_t*>(p); }

    bool holds(int off, int n) const { return off >= 0 && n >= 0 && off <= len && n <= len - off; }

    void copydata(int off, int n, void* dst) const {
        switch (kind) {
        case buf_kind::mbuf: m_copydata(mb(), off, n, dst); break;
        case buf_kind::uio: cuio_copydata(io(), off, n, dst); break;
        case buf_kind::contig: libkern::memcpy(dst, flat() + off, static_cast<size_t>(n)); break;
        }
    }
    // mbuf chains grow to take the bytes, uio buffers drop what does not
    // fit, contiguous buffers take only what fits.
    void copyback(int off, int n, const void* src) const {
        switch (kind) {
        case buf_kind::mbuf: m_copyback(mb(), off, n, src); break;
        case buf_kind::uio: cuio_copyback(io(), off, n, src); break;
        case buf_kind::contig:
            if (off >= 0 && off < len) {
                if (n > len - off) n = len - off;
                libkern::memcpy(flat() + off, src, static_cast<size_t>(n));
            }
            break;
        }
    }
};

// A position in a buffer: the current mbuf or iovec and the offset in it.
struct cursor {
    const crbuf& b;
    struct mbuf* m = nullptr;
    int ind = 0;
    uint8_t* base = nullptr;
    int seglen = 0;
    int off = 0;

    explicit cursor(const crbuf& buf) : b(buf) {}

    bool locate(int pos) {
        int o = 0;
        switch (b.kind) {
        case buf_kind::contig:
            if (pos > b.len) return false;
            base = b.flat();
            seglen = b.len;
            off = pos;
            return true;
        case buf_kind::mbuf:
            m = m_getptr(b.mb(), pos, &o);
            if (m == nullptr) return false;
            set_mbuf();
            break;
        case buf_kind::uio:
            ind = cuio_getptr(b.io(), pos, &o);
            if (ind < 0) return false;
            set_iov();
            break;
        }
        off = o;
        return true;
    }
    bool next() {
        off = 0;
        switch (b.kind) {
        case buf_kind::contig: return false;
        case buf_kind::mbuf:
            if (m == nullptr || (m = m->m_next) == nullptr) return false;
            set_mbuf();
            return true;
        case buf_kind::uio:
            if (++ind >= b.io()->uio_iovcnt) return false;
            set_iov();
            return true;
        }
        return false;
    }
    void set_mbuf() {
        base = reinterpret_cast<uint8_t*>(m->m_data);
        seglen = m->m_len;
    }
    void set_iov() {
        base = static_cast<uint8_t*>(b.io()->uio_iov[ind].iov_base);
        seglen = static_cast<int>(b.io()->uio_iov[ind].iov_len);
    }
};

// Runs fn(p, n) over the blk-byte blocks of [skip, skip + len): n whole
// blocks at p in place for each run that lies in one mbuf or iovec, and
// one block at a time through a scratch copy where a block straddles a
// boundary.
template <class Fn>
int each_block(const crbuf& b, int skip, int len, int blk, Fn&& fn) {
    cursor c(b);
    if (!c.locate(skip)) return EINVAL;
    int pos = skip;
    for (int left = len; left > 0;) {
        while (c.off >= c.seglen)
            if (!c.next()) return EINVAL;
        const int whole = (c.seglen - c.off) / blk;
        if (whole > 0) {
            const int n = whole < left / blk ? whole : left / blk;
            fn(c.base + c.off, n);
            c.off += n * blk;
            pos += n * blk;
            left -= n * blk;
            continue;
        }
        alignas(4) uint8_t scratch[kMaxBlock];
        b.copydata(pos, blk, scratch);
        fn(scratch, 1);
        b.copyback(pos, blk, scratch);
        libkern::explicit_memset(scratch, 0, sizeof scratch);
        pos += blk;
        left -= blk;
        if (left > 0 && !c.locate(pos)) return EINVAL;
    }
    return 0;
}

// CBC's chaining, a word at a time where both blocks are word-aligned
// (the crypto device's buffers are): the per-block work beside the cipher
// itself.
using chain_word = uint32_t __attribute__((may_alias));
inline bool words(const void* a, const void* b, int n) {
    return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b) | static_cast<uintptr_t>(n)) & 3) == 0;
}
// Both word-aligned.
inline void xor_block16(uint8_t* p, const uint8_t* q) {
    auto* pw = reinterpret_cast<chain_word*>(p);
    const auto* qw = reinterpret_cast<const chain_word*>(q);
    pw[0] ^= qw[0];
    pw[1] ^= qw[1];
    pw[2] ^= qw[2];
    pw[3] ^= qw[3];
}
inline void xor_block(uint8_t* p, const uint8_t* q, int n) {
    if (words(p, q, n)) {
        if (n == 16) {
            xor_block16(p, q);
            return;
        }
        auto* pw = reinterpret_cast<chain_word*>(p);
        const auto* qw = reinterpret_cast<const chain_word*>(q);
        for (int i = 0; i < n / 4; i++) pw[i] ^= qw[i];
        return;
    }
    for (int i = 0; i < n; i++) p[i] ^= q[i];
}
inline void copy_block(uint8_t* d, const uint8_t* s, int n) {
    if (words(d, s, n)) {
        auto* dw = reinterpret_cast<chain_word*>(d);
        const auto* sw = reinterpret_cast<const chain_word*>(s);
        for (int i = 0; i < n / 4; i++) dw[i] = sw[i];
        return;
    }
    libkern::memcpy(d, s, static_cast<size_t>(n));
}

// ---- Steps.

int swcr_encdec(struct cryptodesc* crd, struct swcr_entry* sw, const crbuf& b) {
    const struct swcr_enc_xform* exf = sw->sw_exf;
    const int blks = exf->txform->blocksize;
    const int ivlen = exf->txform->ivsize;
    if (blks <= 0 || blks > kMaxBlock || crd->crd_len % blks != 0) return EINVAL;
    if (!b.holds(crd->crd_skip, crd->crd_len)) return EINVAL;
    alignas(4) uint8_t iv[kMaxBlock] = {};
    const bool enc = (crd->crd_flags & CRD_F_ENCRYPT) != 0;
    if (enc) {
        if ((crd->crd_flags & CRD_F_IV_EXPLICIT) != 0) {
            libkern::memcpy(iv, crd->crd_iv, static_cast<size_t>(ivlen));
            if (exf->reinit != nullptr) (*exf->reinit)(sw->sw_kschedule, iv, nullptr);
        } else if (exf->reinit != nullptr) {
            (*exf->reinit)(sw->sw_kschedule, nullptr, iv);
        } else {
            for (int i = 0; i < kMaxBlock; i += 4) {
                const uint32_t r = cprng_fast32();
                libkern::memcpy(iv + i, &r, 4);
            }
        }
        if ((crd->crd_flags & CRD_F_IV_PRESENT) == 0) {
            if (b.kind != buf_kind::mbuf && !b.holds(crd->crd_inject, ivlen)) return EINVAL;
            b.copyback(crd->crd_inject, ivlen, iv);
        }
    } else {
        if ((crd->crd_flags & CRD_F_IV_EXPLICIT) != 0) {
            libkern::memcpy(iv, crd->crd_iv, static_cast<size_t>(ivlen));
        } else {
            if (!b.holds(crd->crd_inject, ivlen)) return EINVAL;
            b.copydata(crd->crd_inject, ivlen, iv);
        }
        if (exf->reinit != nullptr) (*exf->reinit)(sw->sw_kschedule, iv, nullptr);
    }
    void* ks = sw->sw_kschedule;
    int error;
    if (exf->reinit != nullptr) {
        auto crypt = enc ? exf->encrypt : exf->decrypt;
        error = each_block(b, crd->crd_skip, crd->crd_len, blks, [&](uint8_t* p, int n) {
            for (; n > 0; n--, p += blks) (*crypt)(ks, p);
        });
    } else if (enc) {
        // Within a run each block chains from the one before it.
        void (*const encrypt)(void*, uint8_t*) = exf->encrypt;
        error = each_block(b, crd->crd_skip, crd->crd_len, blks, [&](uint8_t* p, int n) {
            const uint8_t* prev = iv;
            if (blks == 16 && words(p, iv, 0)) {  // the 128-bit ciphers' run, aligned once for all
                for (; n > 0; n--, p += 16) {
                    xor_block16(p, prev);
                    (*encrypt)(ks, p);
                    prev = p;
                }
            }
            for (; n > 0; n--, p += blks) {
                xor_block(p, prev, blks);
                (*encrypt)(ks, p);
                prev = p;
            }
            copy_block(iv, prev, blks);
        });
    } else if (b.kind == buf_kind::contig) {
        // Backwards, so the ciphertext each block needs is still there.
        uint8_t* first = b.flat() + crd->crd_skip;
        for (int i = crd->crd_len - blks; i >= 0; i -= blks) {
            uint8_t* p = first + i;
            (*exf->decrypt)(ks, p);
            xor_block(p, i == 0 ? iv : p - blks, blks);
        }
        error = 0;
    } else {
        // A run backwards, its last ciphertext kept for the next run.
        alignas(4) uint8_t saved[kMaxBlock];
        error = each_block(b, crd->crd_skip, crd->crd_len, blks, [&](uint8_t* p, int n) {
            copy_block(saved, p + (n - 1) * blks, blks);
            for (int i = n - 1; i >= 0; i--) {
                uint8_t* const q = p + i * blks;
                (*exf->decrypt)(ks, q);
                xor_block(q, i == 0 ? iv : q - blks, blks);
            }
            copy_block(iv, saved, blks);
        });
        libkern::explicit_memset(saved, 0, sizeof saved);
    }
    libkern::explicit_memset(iv, 0, sizeof iv);
    return error;
}

struct update_arg {
    const struct swcr_auth_hash* axf;
    void* ctx;
};

int update_piece(void* arg, void* data, unsigned int len) {
    auto* a = static_cast<update_arg*>(arg);
    return update_all(a->axf, a->ctx, static_cast<const uint8_t*>(data), len);
}

// The authenticator goes into the data (mbuf chains, contiguous
// buffers) or the request's MAC buffer (uio buffers; without one, into
// the data as for the others).
int deliver(struct cryptop* crp, const crbuf& b, int inject, const uint8_t* res, int n) {
    if (b.kind == buf_kind::uio && crp->crp_mac != nullptr) {
        libkern::memcpy(crp->crp_mac, res, static_cast<size_t>(n));
        return 0;
    }
    if (b.kind != buf_kind::mbuf && !b.holds(inject, n)) return EINVAL;
    b.copyback(inject, n, res);
    return 0;
}

int swcr_authcompute(struct cryptop* crp, struct cryptodesc* crd, struct swcr_entry* sw, const crbuf& b) {
    const struct swcr_auth_hash* axf = sw->sw_axf;
    if (sw->sw_ictx == nullptr) return EINVAL;
    if (!b.holds(crd->crd_skip, crd->crd_len)) return EINVAL;
    any_ctx ctx;
    uint8_t res[kMaxHash];
    libkern::memcpy(&ctx, sw->sw_ictx, axf->ctxsize);
    update_arg ua{axf, &ctx};
    int error = 0;
    switch (b.kind) {
    case buf_kind::uio: error = cuio_apply(b.io(), crd->crd_skip, crd->crd_len, update_piece, &ua); break;
    case buf_kind::mbuf: error = m_apply(b.mb(), crd->crd_skip, crd->crd_len, update_piece, &ua); break;
    case buf_kind::contig:
        error = update_all(axf, &ctx, b.flat() + crd->crd_skip, static_cast<size_t>(crd->crd_len));
        break;
    }
    if (error == 0) {
        switch (kind_of(sw->sw_alg)) {
        case hash_kind::hmac:
            if (sw->sw_alg == CRYPTO_NULL_HMAC) {
                (*axf->Final)(res, &ctx);
                break;
            }
            if (sw->sw_octx == nullptr) {
                error = EINVAL;
                break;
            }
            (*axf->Final)(res, &ctx);
            libkern::memcpy(&ctx, sw->sw_octx, axf->ctxsize);
            (void)update_all(axf, &ctx, res, axf->auth_hash->hashsize);
            (*axf->Final)(res, &ctx);
            break;
        case hash_kind::keyed:
            if (sw->sw_octx == nullptr) {
                error = EINVAL;
                break;
            }
            (void)update_all(axf, &ctx, static_cast<const uint8_t*>(sw->sw_octx), sw->sw_klen);
            (*axf->Final)(res, &ctx);
            break;
        default: (*axf->Final)(res, &ctx); break;
        }
    }
    if (error == 0) error = deliver(crp, b, crd->crd_inject, res, axf->auth_hash->authsize);
    libkern::explicit_memset(&ctx, 0, sizeof ctx);
    libkern::explicit_memset(res, 0, sizeof res);
    return error;
}

struct swcr_entry* find(uint32_t lid, int alg) {
    for (struct swcr_entry* sw = swcr_sessions[lid]; sw != nullptr; sw = sw->sw_next)
        if (sw->sw_alg == alg) return sw;
    return nullptr;
}

// AES-GCM and AES-GMAC: the cipher descriptor and the GMAC descriptor
// together, the whole request at once.
int swcr_combined(struct cryptop* crp, uint32_t lid, const crbuf& b) {
    if (b.kind == buf_kind::contig) return EINVAL;
    struct cryptodesc *crde = nullptr, *crda = nullptr;
    struct swcr_entry *swe = nullptr, *swa = nullptr;
    for (struct cryptodesc* crd = crp->crp_desc; crd != nullptr; crd = crd->crd_next) {
        struct swcr_entry* sw = find(lid, crd->crd_alg);
        if (sw == nullptr) return EINVAL;
        switch (crd->crd_alg) {
        case CRYPTO_AES_GCM_16:
        case CRYPTO_AES_GMAC:
            swe = sw;
            crde = crd;
            break;
        case CRYPTO_AES_128_GMAC:
        case CRYPTO_AES_192_GMAC:
        case CRYPTO_AES_256_GMAC:
            if (sw->sw_ictx == nullptr) return EINVAL;
            swa = sw;
            crda = crd;
            break;
        default: return EINVAL;
        }
    }
    if (crde == nullptr || crda == nullptr) return EINVAL;
    const struct swcr_enc_xform* exf = swe->sw_exf;
    const struct swcr_auth_hash* axf = swa->sw_axf;
    if (crde->crd_alg == CRYPTO_AES_GMAC && crde->crd_len != 0) return EINVAL;
    if (!b.holds(crde->crd_skip, crde->crd_len) || !b.holds(crda->crd_skip, crda->crd_len)) return EINVAL;
    const int ivlen = exf->txform->ivsize;
    const int blksz = axf->auth_hash->blocksize;
    const bool enc = (crde->crd_flags & CRD_F_ENCRYPT) != 0;
    uint8_t iv[kMaxBlock] = {};
    if (enc) {
        if ((crde->crd_flags & CRD_F_IV_EXPLICIT) != 0) {
            libkern::memcpy(iv, crde->crd_iv, static_cast<size_t>(ivlen));
            (*exf->reinit)(swe->sw_kschedule, iv, nullptr);
        } else {
            (*exf->reinit)(swe->sw_kschedule, nullptr, iv);
        }
        if ((crde->crd_flags & CRD_F_IV_PRESENT) == 0) {
            if (b.kind != buf_kind::mbuf && !b.holds(crde->crd_inject, ivlen)) return EINVAL;
            b.copyback(crde->crd_inject, ivlen, iv);
        }
    } else {
        if ((crde->crd_flags & CRD_F_IV_EXPLICIT) != 0) {
            libkern::memcpy(iv, crde->crd_iv, static_cast<size_t>(ivlen));
        } else {
            if (!b.holds(crde->crd_inject, ivlen)) return EINVAL;
            b.copydata(crde->crd_inject, ivlen, iv);
        }
        (*exf->reinit)(swe->sw_kschedule, iv, nullptr);
    }
    any_ctx ctx;
    libkern::memcpy(&ctx, swa->sw_ictx, axf->ctxsize);
    (*axf->Reinit)(&ctx, iv, static_cast<uint16_t>(ivlen));
    uint8_t blk[kMaxBlock];
    for (int i = 0; i < crda->crd_len; i += blksz) {
        const int len = crda->crd_len - i < blksz ? crda->crd_len - i : blksz;
        b.copydata(crda->crd_skip + i, len, blk);
        (void)(*axf->Update)(&ctx, blk, static_cast<uint16_t>(len));
    }
    for (int i = 0; i < crde->crd_len; i += blksz) {
        const int len = crde->crd_len - i < blksz ? crde->crd_len - i : blksz;
        libkern::memset(blk, 0, sizeof blk);
        b.copydata(crde->crd_skip + i, len, blk);
        if (enc) {
            (*exf->encrypt)(swe->sw_kschedule, blk);
            (void)(*axf->Update)(&ctx, blk, static_cast<uint16_t>(len));
        } else {
            (void)(*axf->Update)(&ctx, blk, static_cast<uint16_t>(len));
            (*exf->decrypt)(swe->sw_kschedule, blk);
        }
        b.copyback(crde->crd_skip + i, len, blk);
    }
    // The lengths block: the authenticated and the enciphered bits.
    libkern::memset(blk, 0, sizeof blk);
    const uint32_t abits = static_cast<uint32_t>(crda->crd_len) * 8;
    const uint32_t ebits = static_cast<uint32_t>(crde->crd_len) * 8;
    for (int k = 0; k < 4; k++) {
        blk[4 + k] = static_cast<uint8_t>(abits >> (24 - 8 * k));
        blk[12 + k] = static_cast<uint8_t>(ebits >> (24 - 8 * k));
    }
    (void)(*axf->Update)(&ctx, blk, 16);
    uint8_t res[kMaxHash];
    (*axf->Final)(res, &ctx);
    const int error = deliver(crp, b, crda->crd_inject, res, axf->auth_hash->authsize);
    libkern::explicit_memset(&ctx, 0, sizeof ctx);
    libkern::explicit_memset(blk, 0, sizeof blk);
    libkern::explicit_memset(res, 0, sizeof res);
    libkern::explicit_memset(iv, 0, sizeof iv);
    return error;
}

int swcr_compdec(struct cryptop* crp, struct cryptodesc* crd, struct swcr_entry* sw, const crbuf& b) {
    const struct swcr_comp_algo* cxf = sw->sw_cxf;
    if (!b.holds(crd->crd_skip, crd->crd_len)) return EINVAL;
    const int len = crd->crd_len;
    auto* data = static_cast<uint8_t*>(kern_malloc(len > 0 ? static_cast<size_t>(len) : 1, M_NONBLOCK));
    if (data == nullptr) return EINVAL;
    b.copydata(crd->crd_skip, len, data);
    uint8_t* out = nullptr;
    const uint32_t result =
        (crd->crd_flags & CRD_F_COMP) != 0
            ? (*cxf->compress)(data, static_cast<uint32_t>(len), &out)
            : (*cxf->decompress)(data, static_cast<uint32_t>(len), &out, static_cast<uint32_t>(crp->crp_olen));
    kern_free(data);
    if (result == 0 || result > static_cast<uint32_t>(__INT_MAX__)) {
        kern_free(out);
        return EINVAL;
    }
    crp->crp_olen = static_cast<int>(result);
    // Never grow: a compressed form no smaller than the input is dropped.
    if (sw->sw_alg == CRYPTO_DEFLATE_COMP_NOGROW && (crd->crd_flags & CRD_F_COMP) != 0 &&
        result >= static_cast<uint32_t>(len)) {
        kern_free(out);
        return 0;
    }
    b.copyback(crd->crd_skip, static_cast<int>(result), out);
    if (b.kind == buf_kind::mbuf && result < static_cast<uint32_t>(len))
        m_adj(b.mb(), -(len - static_cast<int>(result)));
    kern_free(out);
    return 0;
}

void free_entry(struct swcr_entry* sw) {
    if (const struct swcr_enc_xform* exf = sw->sw_exf) {
        if (sw->sw_kschedule != nullptr) (*exf->zerokey)(&sw->sw_kschedule);
    }
    if (const struct swcr_auth_hash* axf = sw->sw_axf) {
        clear_free(sw->sw_ictx, axf->ctxsize);
        if (kind_of(sw->sw_alg) == hash_kind::hmac) clear_free(sw->sw_octx, axf->ctxsize);
        if (kind_of(sw->sw_alg) == hash_kind::keyed) clear_free(sw->sw_octx, sw->sw_klen > 0 ? sw->sw_klen : 1);
    }
    clear_free(sw, sizeof *sw);
}

// The inner and outer HMAC states of a key no longer than the block.
int hmac_setup(struct swcr_entry* sw, const uint8_t* key, int klen) {
    const struct swcr_auth_hash* axf = sw->sw_axf;
    const int blk = axf->auth_hash->blocksize;
    if (klen < 0 || klen > blk || klen > HMAC_MAX_BLOCK_LEN) return EINVAL;
    sw->sw_ictx = zalloc(axf->ctxsize);
    sw->sw_octx = zalloc(axf->ctxsize);
    if (sw->sw_ictx == nullptr || sw->sw_octx == nullptr) return ENOBUFS;
    // A copy of the key is padded, so the caller's key is never touched.
    uint8_t k[HMAC_MAX_BLOCK_LEN];
    if (klen > 0) libkern::memcpy(k, key, static_cast<size_t>(klen));
    for (int i = 0; i < klen; i++) k[i] ^= HMAC_IPAD_VAL;
    (*axf->Init)(sw->sw_ictx);
    (void)update_all(axf, sw->sw_ictx, k, static_cast<size_t>(klen));
    (void)update_all(axf, sw->sw_ictx, hmac_ipad_buffer, static_cast<size_t>(blk - klen));
    for (int i = 0; i < klen; i++) k[i] ^= HMAC_IPAD_VAL ^ HMAC_OPAD_VAL;
    (*axf->Init)(sw->sw_octx);
    (void)update_all(axf, sw->sw_octx, k, static_cast<size_t>(klen));
    (void)update_all(axf, sw->sw_octx, hmac_opad_buffer, static_cast<size_t>(blk - klen));
    libkern::explicit_memset(k, 0, sizeof k);
    return 0;
}

int setup_entry(struct swcr_entry* sw, const struct cryptoinit* cri) {
    const int alg = cri->cri_alg;
    const int klen = cri->cri_klen / 8;
    const auto* key = static_cast<const uint8_t*>(cri->cri_key);
    if (klen < 0 || (klen > 0 && key == nullptr)) return EINVAL;
    if (const struct swcr_enc_xform* exf = cipher_of(alg)) {
        sw->sw_exf = exf;
        return (*exf->setkey)(&sw->sw_kschedule, key, klen);
    }
    if (const struct swcr_comp_algo* cxf = comp_of(alg)) {
        sw->sw_cxf = cxf;
        return 0;
    }
    const struct swcr_auth_hash* axf = hash_of(alg);
    if (axf == nullptr) return EINVAL;
    sw->sw_axf = axf;
    switch (kind_of(alg)) {
    case hash_kind::hmac: return hmac_setup(sw, key, klen);
    case hash_kind::keyed:
        sw->sw_ictx = zalloc(axf->ctxsize);
        if (sw->sw_ictx == nullptr) return ENOBUFS;
        sw->sw_octx = zalloc(klen > 0 ? static_cast<size_t>(klen) : 1);
        if (sw->sw_octx == nullptr) return ENOBUFS;
        sw->sw_klen = static_cast<uint32_t>(klen);
        if (klen > 0) libkern::memcpy(sw->sw_octx, key, static_cast<size_t>(klen));
        (*axf->Init)(sw->sw_ictx);
        (void)update_all(axf, sw->sw_ictx, key, static_cast<size_t>(klen));
        if (alg == CRYPTO_MD5_KPDK)
            md5_pad_keep(static_cast<MD5_CTX*>(sw->sw_ictx));
        else
            (*axf->Final)(nullptr, sw->sw_ictx);
        return 0;
    case hash_kind::plain:
        sw->sw_ictx = zalloc(axf->ctxsize);
        if (sw->sw_ictx == nullptr) return ENOBUFS;
        (*axf->Init)(sw->sw_ictx);
        return 0;
    case hash_kind::keyed_mac:
        // The MAC routines take only their own key size.
        if (klen != axf->auth_hash->keysize) return EINVAL;
        sw->sw_ictx = zalloc(axf->ctxsize);
        if (sw->sw_ictx == nullptr) return ENOBUFS;
        (*axf->Init)(sw->sw_ictx);
        (*axf->Setkey)(sw->sw_ictx, key, static_cast<uint16_t>(klen));
        return 0;
    case hash_kind::none: break;
    }
    return EINVAL;
}

// ---- Autoconfiguration.

int swcrypto_match(device_t, struct cfdata*, void*) { return 1; }

void swcrypto_attach(device_t, device_t self, void*) {
    swcr_init();
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

int swcrypto_detach(device_t self, int) {
    pmf_device_deregister(self);
    if (swcr_id >= 0) (void)crypto_unregister_all(static_cast<uint32_t>(swcr_id));
    swcr_id = -1;
    return 0;
}

struct cfdata swcrypto_cfdata[] = {
    {"swcrypto", "swcrypto", 0, CFSTATE_STAR, nullptr, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};

// Whether the module attached the records itself (the compiled
// configuration may already hold them).
bool attached_cd, attached_ca;

}  // namespace

extern "C" {

struct cfattach swcrypto_ca = {
    "swcrypto", {}, 0, DEVF_PRIV_ALLOC, swcrypto_match, swcrypto_attach, swcrypto_detach, nullptr, nullptr, nullptr,
};

// Both the pseudo-device and the module start the driver; the second finds
// it registered, so one driver id owns the session table.
void swcr_init(void) {
    if (swcr_id >= 0) return;
    swcr_id = crypto_get_driverid(CRYPTOCAP_F_SOFTWARE);
    if (swcr_id < 0) panic("Software crypto device cannot initialize!");
    static const int algs[] = {
        CRYPTO_DES_CBC,       CRYPTO_3DES_CBC,        CRYPTO_BLF_CBC,         CRYPTO_CAST_CBC,
        CRYPTO_SKIPJACK_CBC,  CRYPTO_CAMELLIA_CBC,    CRYPTO_AES_CTR,         CRYPTO_AES_GCM_16,
        CRYPTO_AES_GMAC,      CRYPTO_NULL_CBC,        CRYPTO_MD5_HMAC,        CRYPTO_MD5_HMAC_96,
        CRYPTO_SHA1_HMAC,     CRYPTO_SHA1_HMAC_96,    CRYPTO_SHA2_256_HMAC,   CRYPTO_SHA2_384_HMAC,
        CRYPTO_SHA2_512_HMAC, CRYPTO_RIPEMD160_HMAC,  CRYPTO_RIPEMD160_HMAC_96, CRYPTO_NULL_HMAC,
        CRYPTO_MD5_KPDK,      CRYPTO_SHA1_KPDK,       CRYPTO_MD5,             CRYPTO_SHA1,
        CRYPTO_AES_XCBC_MAC_96, CRYPTO_AES_128_GMAC,  CRYPTO_AES_192_GMAC,    CRYPTO_AES_256_GMAC,
        CRYPTO_RIJNDAEL128_CBC, CRYPTO_DEFLATE_COMP,  CRYPTO_DEFLATE_COMP_NOGROW, CRYPTO_GZIP_COMP,
    };
    for (int alg : algs)
        (void)crypto_register(static_cast<uint32_t>(swcr_id), alg, 0, 0, swcr_newsession, swcr_freesession,
                              swcr_process, nullptr);
}

int swcr_newsession(void*, uint32_t* sid, struct cryptoinit* cri) {
    if (sid == nullptr || cri == nullptr) return EINVAL;
    uint32_t i;
    if (swcr_sessions == nullptr) {
        swcr_sessions = static_cast<struct swcr_entry**>(zalloc(kFirstSessions * sizeof(struct swcr_entry*)));
        if (swcr_sessions == nullptr) {
            swcr_sesnum = 0;
            return ENOBUFS;
        }
        swcr_sesnum = kFirstSessions;
        i = 1;
    } else {
        for (i = 1; i < swcr_sesnum; i++)
            if (swcr_sessions[i] == nullptr) break;
        if (i == swcr_sesnum) {
            if (swcr_sesnum > UINT32_MAX / 2 / sizeof(struct swcr_entry*)) return ENOBUFS;
            const uint32_t num = swcr_sesnum * 2;
            auto** table = static_cast<struct swcr_entry**>(zalloc(num * sizeof(struct swcr_entry*)));
            if (table == nullptr) return ENOBUFS;
            libkern::memcpy(table, swcr_sessions, swcr_sesnum * sizeof(struct swcr_entry*));
            kmem_free(swcr_sessions, swcr_sesnum * sizeof(struct swcr_entry*));
            swcr_sessions = table;
            i = swcr_sesnum;
            swcr_sesnum = num;
        }
    }
    *sid = i;
    struct swcr_entry** tail = &swcr_sessions[i];
    for (const struct cryptoinit* cr = cri; cr != nullptr; cr = cr->cri_next) {
        auto* sw = static_cast<struct swcr_entry*>(zalloc(sizeof(struct swcr_entry)));
        if (sw == nullptr) {
            (void)swcr_freesession(nullptr, i);
            return ENOBUFS;
        }
        sw->sw_alg = cr->cri_alg;
        *tail = sw;
        tail = &sw->sw_next;
        if (int error = setup_entry(sw, cr)) {
            (void)swcr_freesession(nullptr, i);
            return error;
        }
    }
    return 0;
}

int swcr_freesession(void*, uint64_t tid) {
    const uint32_t sid = static_cast<uint32_t>(tid);
    if (swcr_sessions == nullptr || sid >= swcr_sesnum || sid == 0 || swcr_sessions[sid] == nullptr) return EINVAL;
    while (struct swcr_entry* sw = swcr_sessions[sid]) {
        swcr_sessions[sid] = sw->sw_next;
        free_entry(sw);
    }
    return 0;
}

int swcr_process(void*, struct cryptop* crp, int) {
    if (crp == nullptr) return EINVAL;
    int error = 0;
    const uint32_t lid = CRYPTO_SESID2LID(crp->crp_sid);
    if (crp->crp_desc == nullptr || crp->crp_buf == nullptr) {
        error = EINVAL;
    } else if (lid == 0 || lid >= swcr_sesnum || swcr_sessions == nullptr || swcr_sessions[lid] == nullptr) {
        error = ENOENT;
    } else {
        const crbuf b(crp);
        for (struct cryptodesc* crd = crp->crp_desc; crd != nullptr && error == 0; crd = crd->crd_next) {
            struct swcr_entry* sw = find(lid, crd->crd_alg);
            if (sw == nullptr) {
                error = EINVAL;
                break;
            }
            const int alg = crd->crd_alg;
            if (alg == CRYPTO_AES_GCM_16 || (alg >= CRYPTO_AES_128_GMAC && alg <= CRYPTO_AES_GMAC)) {
                error = swcr_combined(crp, lid, b);
                break;
            }
            if (alg == CRYPTO_NULL_CBC) continue;
            if (sw->sw_exf != nullptr)
                error = swcr_encdec(crd, sw, b);
            else if (sw->sw_axf != nullptr)
                error = swcr_authcompute(crp, crd, sw, b);
            else if (sw->sw_cxf != nullptr)
                error = swcr_compdec(crp, crd, sw, b);
            else
                error = EINVAL;
        }
    }
    crp->crp_etype = error;
    crypto_done(crp);
    return 0;
}

void swcryptoattach(int) { swcr_init(); }

int swcrypto_modcmd(modcmd_t cmd, void*) {
    int error;
    switch (cmd) {
    case MODULE_CMD_INIT:
        error = config_cfdriver_attach(&swcrypto_cd);
        if (error != 0 && error != EEXIST) return error;
        attached_cd = error == 0;
        error = config_cfattach_attach(swcrypto_cd.cd_name, &swcrypto_ca);
        if (error != 0 && error != EEXIST) {
            if (attached_cd) (void)config_cfdriver_detach(&swcrypto_cd);
            kern::printf("%s: unable to register cfattach\n", swcrypto_cd.cd_name);
            return error;
        }
        attached_ca = error == 0;
        error = config_cfdata_attach(swcrypto_cfdata, 1);
        if (error != 0) {
            if (attached_ca) (void)config_cfattach_detach(swcrypto_cd.cd_name, &swcrypto_ca);
            if (attached_cd) (void)config_cfdriver_detach(&swcrypto_cd);
            kern::printf("%s: unable to register cfdata\n", swcrypto_cd.cd_name);
            return error;
        }
        (void)config_attach_pseudo(swcrypto_cfdata);
        return 0;
    case MODULE_CMD_FINI:
        error = config_cfdata_detach(swcrypto_cfdata);
        if (error != 0) return error;
        if (attached_ca) (void)config_cfattach_detach(swcrypto_cd.cd_name, &swcrypto_ca);
        if (attached_cd) (void)config_cfdriver_detach(&swcrypto_cd);
        attached_ca = attached_cd = false;
        return 0;
    default: return ENOTTY;
    }
}

}  // extern "C"

const modinfo_t modinfo_swcrypto = {MODULE_API_VERSION, MODULE_CLASS_DRIVER, swcrypto_modcmd, "swcrypto",
                                    "opencrypto,zlib,blowfish,des,cast128,camellia,skipjack"};
