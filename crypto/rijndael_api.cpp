// The classic AES interface: instances, modes and padding over the block
// routines of rijndael.cpp.

#include "crypto/rijndael_api.h"

#include "lib/libkern/libkern.h"

extern "C" {

// Applies AES to longer inputs in ECB, CBC and CFB-1, with optional padding for the first two.
// rijndael_makeKey and rijndael_cipherInit must succeed before an instance is used. ECB and CBC
// then run on key->rk, the schedule for the key's direction, while CFB-1 runs on key->ek both
// ways. The IV in the cipher instance is the state carried between calls, so a new message needs a
// fresh rijndael_cipherInit wherever an earlier call moved it. The block functions count in bits
// and the padding functions in bytes.
void xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

// All arguments are checked before the first write, so a refused call leaves the instance as it
// was.
int rijndael_makeKey(keyInstance* key, uint8_t direction, int keyLen, const uint8_t* keyMaterial) {
    if (key == nullptr) return BAD_KEY_INSTANCE;
    if (direction != DIR_ENCRYPT && direction != DIR_DECRYPT) return BAD_KEY_DIR;
    if (keyLen != 128 && keyLen != 192 && keyLen != 256) return BAD_KEY_MAT;
    key->direction = direction;
    key->keyLen = keyLen;
    // With NULL, the instance's keyMaterial must already hold keyLen / 8 bytes, as both schedules
    // are built from it.
    if (keyMaterial != nullptr) libkern::memcpy(key->keyMaterial, keyMaterial, keyLen / 8);
    // Built for decryption keys too, because CFB-1 decrypts with the forward cipher.
    key->Nr = rijndaelKeySetupEnc(key->ek, key->keyMaterial, keyLen);
    if (direction == DIR_ENCRYPT)
        libkern::memcpy(key->rk, key->ek, sizeof key->rk);
    else
        rijndaelKeySetupDec(key->rk, key->keyMaterial, keyLen);
    return 1;
}

int rijndael_cipherInit(cipherInstance* cipher, uint8_t mode, const uint8_t* IV) {
    // Checked first, so a bad mode changes neither the mode nor the IV.
    if (mode != MODE_ECB && mode != MODE_CBC && mode != MODE_CFB1) return BAD_CIPHER_MODE;
    cipher->mode = mode;
    if (IV != nullptr)
        libkern::memcpy(cipher->IV, IV, MAX_IV_SIZE);
    else
        libkern::memset(cipher->IV, 0, MAX_IV_SIZE);
    return 1;
}

namespace {

// One bit of CFB-1 per step: the top bit of E(IV) masks the input bit, and
// the ciphertext bit shifts into the IV from the right.
void cfb1(cipherInstance* cipher, const keyInstance* key, const uint8_t* in, uint8_t* out, int blocks,
          bool decrypt) {
    // Points into the instance, so the shifted IV carries over to the next block and the next
    // call.
    uint8_t* iv = cipher->IV;
    for (int b = 0; b < blocks; ++b, in += 16, out += 16) {
        // Collects the output until all 128 bits are done, since writing early would destroy
        // unread input when in and out are the same.
        uint8_t res[16];
        for (int k = 0; k < 128; ++k) {
            uint8_t e[16];
            rijndaelEncrypt(key->ek, key->Nr, iv, e);
            // Bits go from the top of each byte down: k = 10 is byte 1, mask 0x20.
            uint8_t mask = static_cast<uint8_t>(0x80 >> (k & 7));
            uint8_t inbit = (in[k >> 3] & mask) ? 1 : 0;
            uint8_t outbit = inbit ^ (e[0] >> 7);
            // The feedback is the ciphertext bit, which is the input when decrypting and the
            // output when encrypting.
            uint8_t cbit = decrypt ? inbit : outbit;
            // Going upwards reads the top bit of iv[i + 1] before that byte is itself shifted.
            for (int i = 0; i < 15; ++i) iv[i] = static_cast<uint8_t>((iv[i] << 1) | (iv[i + 1] >> 7));
            iv[15] = static_cast<uint8_t>((iv[15] << 1) | cbit);
            // res starts uninitialised, so each byte is cleared at its first bit.
            if ((k & 7) == 0) res[k >> 3] = 0;
            if (outbit) res[k >> 3] |= mask;
        }
        libkern::memcpy(out, res, 16);
    }
}

}  // namespace

int rijndael_blockEncrypt(cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputLen,
                          uint8_t* outBuffer) {
    if (cipher == nullptr || key == nullptr || key->direction == DIR_DECRYPT) return BAD_CIPHER_STATE;
    if (input == nullptr || inputLen <= 0) return 0;
    // A partial block is ignored: 300 bits give two blocks and a return of 256, and fewer than 128
    // give 0.
    int blocks = inputLen / 128;
    switch (cipher->mode) {
    case MODE_ECB:
        for (int i = 0; i < blocks; ++i) rijndaelEncrypt(key->rk, key->Nr, input + 16 * i, outBuffer + 16 * i);
        break;
    case MODE_CBC: {
        // Chains through a local pointer to the previous ciphertext block in outBuffer, so
        // cipher->IV is only read.
        const uint8_t* iv = cipher->IV;
        for (int i = 0; i < blocks; ++i) {
            uint8_t block[16];
            xor16(block, input + 16 * i, iv);
            rijndaelEncrypt(key->rk, key->Nr, block, outBuffer + 16 * i);
            iv = outBuffer + 16 * i;
        }
        break;
    }
    case MODE_CFB1: cfb1(cipher, key, input, outBuffer, blocks, false); break;
    default: return BAD_CIPHER_STATE;
    }
    return 128 * blocks;
}

int rijndael_blockDecrypt(cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputLen,
                          uint8_t* outBuffer) {
    if (cipher == nullptr || key == nullptr) return BAD_CIPHER_STATE;
    // CFB-1 is exempt because it uses only ek, which rijndael_makeKey fills for either direction.
    if (cipher->mode != MODE_CFB1 && key->direction == DIR_ENCRYPT) return BAD_CIPHER_STATE;
    if (input == nullptr || inputLen <= 0) return 0;
    int blocks = inputLen / 128;
    switch (cipher->mode) {
    case MODE_ECB:
        for (int i = 0; i < blocks; ++i) rijndaelDecrypt(key->rk, key->Nr, input + 16 * i, outBuffer + 16 * i);
        break;
    case MODE_CBC:
        for (int i = 0; i < blocks; ++i) {
            uint8_t c[16], p[16];
            libkern::memcpy(c, input + 16 * i, 16);  // input may be the output
            rijndaelDecrypt(key->rk, key->Nr, c, p);
            xor16(outBuffer + 16 * i, p, cipher->IV);
            // Must follow the XOR, which still needs the previous ciphertext block. The copy in c
            // is used because the input may have just been overwritten.
            libkern::memcpy(cipher->IV, c, 16);
        }
        break;
    case MODE_CFB1: cfb1(cipher, key, input, outBuffer, blocks, true); break;
    default: return BAD_CIPHER_STATE;
    }
    return 128 * blocks;
}

int rijndael_padEncrypt(cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputOctets,
                        uint8_t* outBuffer) {
    if (cipher == nullptr || key == nullptr || key->direction == DIR_DECRYPT) return BAD_CIPHER_STATE;
    if (input == nullptr || inputOctets <= 0) return 0;
    if (cipher->mode != MODE_ECB && cipher->mode != MODE_CBC) return BAD_CIPHER_STATE;
    int blocks = inputOctets / 16;
    // Always 1 to 16. For 20 bytes, blocks is 1, padLen is 12 and 32 bytes come out; for 32 bytes,
    // a whole block of padding is added and 48 come out.
    int padLen = 16 - (inputOctets - 16 * blocks);
    const uint8_t* iv = cipher->IV;
    uint8_t block[16];
    // Runs one pass more than there are whole blocks, so outBuffer needs room for 16 * (blocks +
    // 1) bytes.
    for (int i = 0; i <= blocks; ++i) {
        if (i < blocks) {
            libkern::memcpy(block, input + 16 * i, 16);
        } else {
            libkern::memcpy(block, input + 16 * i, 16 - padLen);
            libkern::memset(block + 16 - padLen, padLen, padLen);
        }
        if (cipher->mode == MODE_CBC) xor16(block, block, iv);
        rijndaelEncrypt(key->rk, key->Nr, block, outBuffer + 16 * i);
        iv = outBuffer + 16 * i;
    }
    return 16 * (blocks + 1);
}

int rijndael_padDecrypt(cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputOctets,
                        uint8_t* outBuffer) {
    if (cipher == nullptr || key == nullptr || key->direction == DIR_ENCRYPT) return BAD_CIPHER_STATE;
    if (input == nullptr || inputOctets <= 0) return 0;
    if (inputOctets % 16 != 0) return BAD_DATA;
    if (cipher->mode != MODE_ECB && cipher->mode != MODE_CBC) return BAD_CIPHER_STATE;
    int blocks = inputOctets / 16;
    uint8_t c[16], p[16];
    for (int i = 0; i < blocks; ++i) {
        libkern::memcpy(c, input + 16 * i, 16);
        rijndaelDecrypt(key->rk, key->Nr, c, p);
        if (cipher->mode == MODE_CBC) {
            xor16(p, p, cipher->IV);
            libkern::memcpy(cipher->IV, c, 16);
        }
        // Earlier blocks are written as they are decrypted, before the padding is looked at, so a
        // BAD_DATA from the checks below can leave output in outBuffer and a moved IV.
        if (i < blocks - 1) {
            libkern::memcpy(outBuffer + 16 * i, p, 16);
            continue;
        }
        int padLen = p[15];
        // The range check comes first, as padLen sets both the start of the next loop and the copy
        // length.
        if (padLen == 0 || padLen > 16) return BAD_DATA;
        for (int k = 16 - padLen; k < 16; ++k)
            if (p[k] != padLen) return BAD_DATA;
        libkern::memcpy(outBuffer + 16 * i, p, 16 - padLen);
        // Two blocks ending in 12 bytes of padding return 20. A single block of nothing but
        // padding returns 0.
        return 16 * blocks - padLen;
    }
    // Not reached: a positive multiple of 16 gives at least one block, and the last block returns
    // from inside the loop.
    return 0;
}

}  // extern "C"
