// One description per digest, so that a test runs over all of them from a
// table: context size, the three calls behind a common shape, and sizes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto/md4.h"
#include "crypto/md5.h"
#include "crypto/rmd160.h"
#include "crypto/sha1.h"
#include "crypto/sha2.h"

// Lets a caller run any digest in the table without knowing its context type. The macro wraps each
// digest's own functions in lambdas that cast a void pointer back to the right context, and
// digest_by_name finds an entry by its label. A caller provides the storage, for instance an
// AnyDigestCtx, then calls init, update as often as needed, and final.
struct DigestDesc {
    const char* name;
    size_t ctx_size;
    size_t digest_len;
    size_t block_len;
    void (*init)(void* ctx);
    void (*update)(void* ctx, const void* data, uint32_t len);
    void (*final)(uint8_t* digest, void* ctx);
};

// The lambdas capture nothing, so they convert to plain function pointers. The void casts drop
// results such as SHA256_Init's, which the common shape has no place for.
#define DIGEST_DESC(label, Ctx, Init, Update, Final, dlen, blen)                                          \
    DigestDesc {                                                                                          \
        label, sizeof(Ctx), dlen, blen, [](void* c) { (void)Init(static_cast<Ctx*>(c)); },               \
            [](void* c, const void* d, uint32_t n) { (void)Update(static_cast<Ctx*>(c), d, n); },        \
            [](uint8_t* out, void* c) { (void)Final(out, static_cast<Ctx*>(c)); }                         \
    }

inline const DigestDesc kDigests[] = {
    DIGEST_DESC("md4", MD4_CTX, MD4Init, MD4Update, MD4Final, 16, 64),
    DIGEST_DESC("md5", MD5_CTX, MD5Init, MD5Update, MD5Final, 16, 64),
    DIGEST_DESC("sha1", SHA1_CTX, SHA1Init, SHA1Update, SHA1Final, 20, 64),
    DIGEST_DESC("rmd160", RMD160_CTX, RMD160Init, RMD160Update, RMD160Final, 20, 64),
    DIGEST_DESC("sha224", SHA256_CTX, SHA224_Init, SHA224_Update, SHA224_Final, 28, 64),
    DIGEST_DESC("sha256", SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, 32, 64),
    DIGEST_DESC("sha384", SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final, 48, 128),
    DIGEST_DESC("sha512", SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, 64, 128),
};

inline const DigestDesc* digest_by_name(const char* name) {
    for (const DigestDesc& d : kDigests) {
        const char* a = d.name;
        const char* b = name;
        while (*a != '\0' && *a == *b) ++a, ++b;
        // The loop stops at the first difference or at the end of the table's name, so equality
        // here means both strings ended: "sha2" does not match "sha224". An unknown name gives
        // null.
        if (*a == *b) return &d;
    }
    return nullptr;
}

// The largest context, so that a test can hold any of them.
union AnyDigestCtx {
    MD4_CTX md4;
    MD5_CTX md5;
    SHA1_CTX sha1;
    RMD160_CTX rmd160;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
};
