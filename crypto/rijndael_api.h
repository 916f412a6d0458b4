// The classic AES block-cipher interface over crypto/rijndael.h: key and
// cipher instances, ECB, CBC and CFB-1 on whole blocks, and ECB or CBC with
// padding.  Kept for completeness; nothing in the kernel calls it.
#pragma once

#include <stdint.h>

#include "crypto/rijndael.h"

#define DIR_ENCRYPT 0
#define DIR_DECRYPT 1
#define MODE_ECB 1
#define MODE_CBC 2
#define MODE_CFB1 3
#define MAX_KEY_SIZE 32
#define MAX_IV_SIZE 16

#define BAD_KEY_DIR (-1)
#define BAD_KEY_MAT (-2)
#define BAD_KEY_INSTANCE (-3)
#define BAD_CIPHER_MODE (-4)
#define BAD_CIPHER_STATE (-5)
#define BAD_DATA (-8)

struct keyInstance {
    uint8_t direction;  // DIR_ENCRYPT or DIR_DECRYPT
    int keyLen;         // bits
    uint8_t keyMaterial[MAX_KEY_SIZE];
    int Nr;
    uint32_t rk[AES_SCHEDULE_WORDS];  // the direction's schedule
    uint32_t ek[AES_SCHEDULE_WORDS];  // the encryption schedule, for CFB-1
};

struct cipherInstance {
    uint8_t mode;
    uint8_t IV[MAX_IV_SIZE];
};

extern "C" {
// keyMaterial: keyLen / 8 raw bytes, or NULL to key from the instance's own
// material.  Returns 1, or BAD_KEY_INSTANCE, BAD_KEY_DIR, BAD_KEY_MAT.
int rijndael_makeKey(keyInstance* key, uint8_t direction, int keyLen, const uint8_t* keyMaterial);
// IV: 16 bytes, or NULL for zeros.  Returns 1 or BAD_CIPHER_MODE.
int rijndael_cipherInit(cipherInstance* cipher, uint8_t mode, const uint8_t* IV);
// inputLen in bits; whole blocks only.  Return the bits processed, 0 for no
// input, BAD_CIPHER_STATE for a missing instance or a key of the wrong
// direction (CFB-1 decryption takes either).  CBC encryption leaves the
// IV as it was, CBC decryption leaves the last ciphertext block in it, and
// CFB-1 shifts it bit by bit.
int rijndael_blockEncrypt(cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputLen,
                          uint8_t* outBuffer);
int rijndael_blockDecrypt(cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputLen,
                          uint8_t* outBuffer);
// inputOctets in bytes; ECB or CBC, with 1 to 16 bytes of padding each
// holding the pad length.  Return the output length in bytes, 0 for no
// input, BAD_CIPHER_STATE for a bad mode or instance, BAD_DATA for input
// not a multiple of 16 bytes or bad padding on decryption.
int rijndael_padEncrypt(cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputOctets,
                        uint8_t* outBuffer);
int rijndael_padDecrypt(cipherInstance* cipher, const keyInstance* key, const uint8_t* input, int inputOctets,
                        uint8_t* outBuffer);
// dst = a XOR b, 16 bytes; dst may be either operand.
void xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b);
}
