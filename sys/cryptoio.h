// The crypto device's request records and codes (group 'c'), a user
// interface: little-endian, 32-bit fields, user addresses held as 32-bit
// numbers so that the records have one layout on the board and in the
// host's tests.  Every record has the size its request code carries.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Operations of a request.
#define COP_ENCRYPT 1
#define COP_DECRYPT 2
#define COP_COMP 3
#define COP_DECOMP 4
// Its flags.
#define COP_F_BATCH 0x0008  // the framework may queue it
#define COP_F_MORE 0x0010   // more data follows (compression)

// The longest data of one request.
#define CRYPTODEV_MAXLEN 262140
// The longest list of one list request.
#define CRYPTODEV_MAXLIST 1024
// The longest parameter of a key request, in bits.
#define CRYPTODEV_MAXKEYBITS 2048

// Session request.
struct session_op {
    uint32_t cipher;     // algorithm number, 0 = none
    uint32_t mac;        // MAC or hash, 0 = none
    uint32_t comp_alg;   // compressor, 0 = none
    uint32_t keylen;     // cipher key, bytes
    uint32_t key;        // its user address
    int32_t mackeylen;   // MAC key, bytes
    uint32_t mackey;     // its user address
    uint32_t ses;        // out: the session number
};
static_assert(sizeof(struct session_op) == 32, "session request is 32 bytes");
static_assert(offsetof(struct session_op, mackeylen) == 20 && offsetof(struct session_op, ses) == 28,
              "session request offsets");

// Session entry of a list.
struct session_n_op {
    uint32_t cipher;
    uint32_t mac;
    uint32_t comp_alg;
    uint32_t keylen;
    uint32_t key;
    int32_t mackeylen;
    uint32_t mackey;
    uint32_t ses;
    int32_t status;  // out: 0 or the entry's error
};
static_assert(sizeof(struct session_n_op) == 36, "session entry is 36 bytes");
static_assert(offsetof(struct session_n_op, status) == 32, "session entry status");

// Operation request.
struct crypt_op {
    uint32_t ses;
    uint16_t op;     // COP_*
    uint16_t flags;  // COP_F_*
    uint32_t len;
    uint32_t src;
    uint32_t dst;      // 0: nothing copied back
    uint32_t mac;      // 0: no MAC copied out
    uint32_t iv;       // 0: the IV is the first bytes of the data
    uint32_t dst_len;  // compression: in, room at dst (0 = len); out, bytes produced
};
static_assert(sizeof(struct crypt_op) == 32, "operation request is 32 bytes");
static_assert(offsetof(struct crypt_op, op) == 4 && offsetof(struct crypt_op, flags) == 6 &&
                  offsetof(struct crypt_op, len) == 8 && offsetof(struct crypt_op, src) == 12 &&
                  offsetof(struct crypt_op, iv) == 24 && offsetof(struct crypt_op, dst_len) == 28,
              "operation request offsets");

// Operation entry of a list.
struct crypt_n_op {
    uint32_t ses;
    uint16_t op;
    uint16_t flags;
    uint32_t len;
    uint32_t reqid;   // out
    int32_t status;   // out
    uint32_t opaque;  // handed back with the result
    uint32_t pad[4];
    uint32_t src;
    uint32_t dst;
    uint32_t mac;
    uint32_t iv;
    uint32_t dst_len;  // compression: room at dst
};
static_assert(sizeof(struct crypt_n_op) == 60, "operation entry is 60 bytes");
static_assert(offsetof(struct crypt_n_op, reqid) == 12 && offsetof(struct crypt_n_op, status) == 16 &&
                  offsetof(struct crypt_n_op, opaque) == 20 && offsetof(struct crypt_n_op, src) == 40 &&
                  offsetof(struct crypt_n_op, iv) == 52 && offsetof(struct crypt_n_op, dst_len) == 56,
              "operation entry offsets");

// A key-request parameter: user address and length in bits.
struct crparam_user {
    uint32_t crp_uaddr;
    uint32_t crp_nbits;
};
static_assert(sizeof(struct crparam_user) == 8, "key parameter is 8 bytes");

#define CRK_MAXPARAM 8

// Key request: inputs first, then outputs.
struct crypt_kop {
    uint32_t crk_op;
    int32_t crk_status;  // out
    uint16_t crk_iparams;
    uint16_t crk_oparams;
    uint32_t crk_pad1;
    struct crparam_user crk_param[CRK_MAXPARAM];
};
static_assert(sizeof(struct crypt_kop) == 80, "key request is 80 bytes");
static_assert(offsetof(struct crypt_kop, crk_iparams) == 8 && offsetof(struct crypt_kop, crk_param) == 16,
              "key request offsets");

// Key entry of a list.
struct crypt_n_kop {
    uint32_t crk_op;
    int32_t crk_status;  // out
    uint16_t crk_iparams;
    uint16_t crk_oparams;
    uint32_t crk_reqid;  // out
    struct crparam_user crk_param[CRK_MAXPARAM];
    uint32_t crk_opaque;
};
static_assert(sizeof(struct crypt_n_kop) == 84, "key entry is 84 bytes");
static_assert(offsetof(struct crypt_n_kop, crk_reqid) == 12 && offsetof(struct crypt_n_kop, crk_param) == 16 &&
                  offsetof(struct crypt_n_kop, crk_opaque) == 80,
              "key entry offsets");

// List header: the count and the user address of the array.
struct crypt_list {
    int32_t count;
    uint32_t addr;
};
static_assert(sizeof(struct crypt_list) == 8, "list header is 8 bytes");

// Result record.
struct crypt_result {
    uint32_t reqid;  // in for CRYPTODEV_RESULT, out for CRYPTODEV_RESULT_N
    int32_t status;  // out
    uint32_t opaque;  // out
};
static_assert(sizeof(struct crypt_result) == 12, "result record is 12 bytes");

// The records of earlier releases, without the compression fields.
struct osession_op {
    uint32_t cipher;
    uint32_t mac;
    uint32_t keylen;
    uint32_t key;
    int32_t mackeylen;
    uint32_t mackey;
    uint32_t ses;
};
static_assert(sizeof(struct osession_op) == 28, "old session request is 28 bytes");

struct ocrypt_op {
    uint32_t ses;
    uint16_t op;
    uint16_t flags;
    uint32_t len;
    uint32_t src;
    uint32_t dst;
    uint32_t mac;
    uint32_t iv;
};
static_assert(sizeof(struct ocrypt_op) == 28, "old operation request is 28 bytes");

struct ocrypt_n_op {
    uint32_t ses;
    uint16_t op;
    uint16_t flags;
    uint32_t len;
    uint32_t reqid;
    int32_t status;
    uint32_t opaque;
    uint32_t pad[4];
    uint32_t src;
    uint32_t dst;
    uint32_t mac;
    uint32_t iv;
};
static_assert(sizeof(struct ocrypt_n_op) == 56, "old operation entry is 56 bytes");
static_assert(offsetof(struct ocrypt_n_op, src) == 40 && offsetof(struct ocrypt_n_op, iv) == 52,
              "old operation entry offsets");

// Request codes: direction, argument size, group 'c', number.
#define CRYPTODEV_CLONE 0xc0046364ul
#define OCRYPTODEV_SESSION 0xc01c6365ul
#define CRYPTODEV_FREESESSION 0x80046366ul
#define OCRYPTODEV_OP 0xc01c6367ul
#define CRYPTODEV_KEY 0xc0506368ul
#define CRYPTODEV_KEYFEATURES 0x40046369ul
#define OCRYPTODEV_OP_N 0xc008636bul
#define CRYPTODEV_KEY_N 0xc008636cul
#define CRYPTODEV_FREESESSION_N 0x8008636dul
#define CRYPTODEV_RESULT_N 0xc008636eul
#define CRYPTODEV_RESULT 0xc00c636ful
#define CRYPTODEV_SESSION 0xc0206370ul
#define CRYPTODEV_SESSION_N 0xc0086371ul
#define CRYPTODEV_OP 0xc0206372ul
#define CRYPTODEV_OP_N 0xc0086373ul

// The codes carry their records' sizes.
#define CRYPTODEV_IOCPARM_LEN(code) (((code) >> 16) & 0x1fff)
static_assert(CRYPTODEV_IOCPARM_LEN(CRYPTODEV_SESSION) == sizeof(struct session_op), "session code");
static_assert(CRYPTODEV_IOCPARM_LEN(CRYPTODEV_OP) == sizeof(struct crypt_op), "operation code");
static_assert(CRYPTODEV_IOCPARM_LEN(CRYPTODEV_KEY) == sizeof(struct crypt_kop), "key code");
static_assert(CRYPTODEV_IOCPARM_LEN(CRYPTODEV_RESULT) == sizeof(struct crypt_result), "result code");
static_assert(CRYPTODEV_IOCPARM_LEN(OCRYPTODEV_SESSION) == sizeof(struct osession_op), "old session code");
static_assert(CRYPTODEV_IOCPARM_LEN(OCRYPTODEV_OP) == sizeof(struct ocrypt_op), "old operation code");
static_assert(CRYPTODEV_IOCPARM_LEN(CRYPTODEV_OP_N) == sizeof(struct crypt_list), "list code");
