// The crypto framework: algorithm numbers, session set-up records,
// symmetric and key requests, the driver table and the calls drivers and
// consumers make (opencrypto/crypto.cpp).
//
// A session id is 64 bits: the driver id in the high word (only its low 24
// bits are used), the driver's own session number in the low word.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/condvar.h"
#include "sys/cryptoio.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/pool.h"
#include "sys/uio.h"

// Algorithm numbers: one space for ciphers, hashes, MACs and compressors.
#define CRYPTO_DES_CBC 1
#define CRYPTO_3DES_CBC 2
#define CRYPTO_BLF_CBC 3
#define CRYPTO_CAST_CBC 4
#define CRYPTO_SKIPJACK_CBC 5
#define CRYPTO_MD5_HMAC 6
#define CRYPTO_SHA1_HMAC 7
#define CRYPTO_RIPEMD160_HMAC 8
#define CRYPTO_MD5_KPDK 9
#define CRYPTO_SHA1_KPDK 10
#define CRYPTO_RIJNDAEL128_CBC 11
#define CRYPTO_AES_CBC CRYPTO_RIJNDAEL128_CBC
#define CRYPTO_ARC4 12
#define CRYPTO_MD5 13
#define CRYPTO_SHA1 14
#define CRYPTO_SHA2_256_HMAC 15
#define CRYPTO_SHA2_HMAC CRYPTO_SHA2_256_HMAC
#define CRYPTO_NULL_HMAC 16
#define CRYPTO_NULL_CBC 17
#define CRYPTO_DEFLATE_COMP 18
#define CRYPTO_MD5_HMAC_96 19
#define CRYPTO_SHA1_HMAC_96 20
#define CRYPTO_RIPEMD160_HMAC_96 21
#define CRYPTO_GZIP_COMP 22
#define CRYPTO_DEFLATE_COMP_NOGROW 23
#define CRYPTO_SHA2_384_HMAC 24
#define CRYPTO_SHA2_512_HMAC 25
#define CRYPTO_CAMELLIA_CBC 26
#define CRYPTO_AES_CTR 27
#define CRYPTO_AES_XCBC_MAC_96 28
#define CRYPTO_AES_GCM_16 29
#define CRYPTO_AES_128_GMAC 30
#define CRYPTO_AES_192_GMAC 31
#define CRYPTO_AES_256_GMAC 32
#define CRYPTO_AES_GMAC 33
#define CRYPTO_ALGORITHM_MAX 33

// Key operations.
#define CRK_MOD_EXP 0
#define CRK_MOD_EXP_CRT 1
#define CRK_DSA_SIGN 2
#define CRK_DSA_VERIFY 3
#define CRK_DH_COMPUTE_KEY 4
#define CRK_MOD_ADD 5
#define CRK_MOD_ADDINV 6
#define CRK_MOD_SUB 7
#define CRK_MOD_MULT 8
#define CRK_MOD_MULTINV 9
#define CRK_MOD 10
#define CRK_ALGORITHM_MAX 10

// Algorithm and key-operation flags of a driver.
#define CRYPTO_ALG_FLAG_SUPPORTED 0x01

// Driver flags.
#define CRYPTOCAP_F_CLEANUP 0x01   // unregistered, sessions remain
#define CRYPTOCAP_F_SOFTWARE 0x02  // runs on the main processor

#define CRYPTO_MAX_IV 16

// Session set-up: one record per algorithm of a session, chained.
struct cryptoinit {
    int cri_alg;     // algorithm number
    int cri_klen;    // key length in bits
    int cri_rnd;     // rounds
    void* cri_key;   // key bytes
    uint8_t cri_iv[CRYPTO_MAX_IV];
    struct cryptoinit* cri_next;
};

// Descriptor flags.
#define CRD_F_ENCRYPT 0x01
#define CRD_F_IV_PRESENT 0x02
#define CRD_F_IV_EXPLICIT 0x04
#define CRD_F_COMP 0x10

// One descriptor per algorithm of a request.
struct cryptodesc {
    int crd_skip;    // bytes before the data
    int crd_len;     // bytes of data
    int crd_inject;  // where the hash result or the IV goes in the buffer
    int crd_flags;
    struct cryptoinit CRD_INI;  // algorithm, key and IV; also for migration
    struct cryptodesc* crd_next;
};
#define crd_iv CRD_INI.cri_iv
#define crd_key CRD_INI.cri_key
#define crd_rnd CRD_INI.cri_rnd
#define crd_alg CRD_INI.cri_alg
#define crd_klen CRD_INI.cri_klen

struct fcr;
struct cryptop;
struct cryptkop;

// Request flags.
#define CRYPTO_F_IMBUF 0x0001     // the buffer is an mbuf chain
#define CRYPTO_F_IOV 0x0002       // the buffer is a struct uio
#define CRYPTO_F_BATCH 0x0008     // queue rather than invoke at once
#define CRYPTO_F_CBIMM 0x0010     // callback in the completing context
#define CRYPTO_F_DONE 0x0020      // completed
#define CRYPTO_F_ONRETQ 0x0080    // on a return queue
#define CRYPTO_F_USER 0x0100      // issued by the crypto device's ioctl thread
#define CRYPTO_F_MORE 0x0200      // more data follows (compression)

struct cryptop_link {
    struct cryptop* tqe_next;
    struct cryptop** tqe_prev;
};

// A symmetric request.
struct cryptop {
    struct cryptop_link crp_next;
    uint64_t crp_sid;
    int crp_ilen;
    int crp_olen;
    int crp_etype;  // 0 or the completed request's error
    int crp_flags;
    void* crp_buf;
    void* crp_opaque;
    struct cryptodesc* crp_desc;
    int (*crp_callback)(struct cryptop*);
    void* crp_mac;  // where a hash result goes instead of the buffer
    // The crypto device's list interface and its one-at-a-time waits.
    uint32_t crp_reqid;
    void* crp_usropaque;
    kcondvar_t crp_cv;
    struct fcr* fcrp;
    void* dst;
    void* mac;
    int len;
    uint8_t tmp_iv[CRYPTO_MAX_IV];
    struct iovec iovec[1];
    struct uio uio;
    // The device's own: the session id it submitted with (a migrated
    // request comes back with another) and whether its completion
    // callback has run.
    uint64_t dev_sid;
    int dev_cbdone;
};

// A big number of a key request.
struct crparam {
    void* crp_p;
    uint32_t crp_nbits;
};

struct cryptkop_link {
    struct cryptkop* tqe_next;
    struct cryptkop** tqe_prev;
};

// A key request.
struct cryptkop {
    struct cryptkop_link krp_next;
    uint32_t krp_reqid;
    void* krp_usropaque;
    uint32_t krp_op;
    int krp_status;
    uint16_t krp_iparams;
    uint16_t krp_oparams;
    uint32_t krp_hid;  // driver id
    struct crparam krp_param[CRK_MAXPARAM];  // inputs, then outputs
    int (*krp_callback)(struct cryptkop*);
    int krp_flags;  // CRYPTO_F_CBIMM, CRYPTO_F_DONE, CRYPTO_F_ONRETQ
    kcondvar_t krp_cv;
    struct fcr* fcrp;
    struct crparam_user crk_param[CRK_MAXPARAM];
    int dev_cbdone;  // the device's: its completion callback has run
};

struct cryptop_q {
    struct cryptop* tqh_first;
    struct cryptop** tqh_last;
};
struct cryptkop_q {
    struct cryptkop* tqh_first;
    struct cryptkop** tqh_last;
};

typedef int (*crypto_newsession_fn)(void* arg, uint32_t* sid, struct cryptoinit* cri);
typedef int (*crypto_freesession_fn)(void* arg, uint64_t sid);
typedef int (*crypto_process_fn)(void* arg, struct cryptop* crp, int hint);
typedef int (*crypto_kprocess_fn)(void* arg, struct cryptkop* krp, int hint);

// One record per driver id.
struct crypto_driver {
    uint32_t cc_sessions;  // 1 while reserved and not yet registered
    uint16_t cc_max_op_len[CRYPTO_ALGORITHM_MAX + 1];
    uint8_t cc_alg[CRYPTO_ALGORITHM_MAX + 1];
    uint8_t cc_kalg[CRK_ALGORITHM_MAX + 1];
    uint8_t cc_flags;
    uint8_t cc_qblocked;
    uint8_t cc_kqblocked;
    void* cc_arg;
    crypto_newsession_fn cc_newsession;
    crypto_process_fn cc_process;
    crypto_freesession_fn cc_freesession;
    void* cc_karg;
    crypto_kprocess_fn cc_kprocess;
};

static_assert(sizeof(((struct crypto_driver*)nullptr)->cc_alg) == 34, "one flag per algorithm number 0 to 33");
static_assert(sizeof(((struct crypto_driver*)nullptr)->cc_max_op_len) == 34 * 2);
static_assert(sizeof(((struct crypto_driver*)nullptr)->cc_kalg) == 11, "one flag per key operation 0 to 10");
static_assert(sizeof(((struct cryptoinit*)nullptr)->cri_iv) == 16);
static_assert(sizeof(((struct cryptop*)nullptr)->tmp_iv) == 16);

// The framework's statistics; nothing reads them.
struct cryptostats {
    uint32_t cs_ops;
    uint32_t cs_errs;
    uint32_t cs_kops;
    uint32_t cs_kerrs;
    uint32_t cs_intrs;
    uint32_t cs_rets;
    uint32_t cs_blocks;
};

#define CRYPTO_SESID2HID(sid) ((uint32_t)(((sid) >> 32) & 0x00ffffff))
#define CRYPTO_SESID2LID(sid) ((uint32_t)(sid))

extern "C" {

extern kmutex_t crypto_mtx;
extern kmutex_t crypto_q_mtx;
extern kmutex_t crypto_ret_q_mtx;
extern kcondvar_t cryptoret_cv;
extern struct crypto_driver* crypto_drivers;
extern int crypto_drivers_num;
extern struct cryptop_q crp_q;
extern struct cryptkop_q crp_kq;
extern struct cryptop_q crp_ret_q;
extern struct cryptkop_q crp_ret_kq;
extern struct cryptostats cryptostats;
extern int crypto_usercrypto;
extern int crypto_userasymcrypto;
extern int crypto_devallowsoft;

// Run once, through crypto_init_once, by crypto_get_driverid and by the
// crypto device's attach.
int crypto_init(void);
extern once_t crypto_init_once;

// Drivers.
int32_t crypto_get_driverid(uint32_t flags);
int crypto_register(uint32_t driverid, int alg, uint16_t maxoplen, uint32_t flags,
                    crypto_newsession_fn newses, crypto_freesession_fn freeses, crypto_process_fn process,
                    void* arg);
int crypto_kregister(uint32_t driverid, int kalg, uint32_t flags, crypto_kprocess_fn kprocess, void* karg);
int crypto_unregister(uint32_t driverid, int alg);
int crypto_unregister_all(uint32_t driverid);
int crypto_unblock(uint32_t driverid, int what);
void crypto_done(struct cryptop* crp);
void crypto_kdone(struct cryptkop* krp);

// Consumers.
int crypto_newsession(uint64_t* sid, struct cryptoinit* cri, int hard);
int crypto_freesession(uint64_t sid);
struct cryptop* crypto_getreq(int num);
void crypto_freereq(struct cryptop* crp);
int crypto_dispatch(struct cryptop* crp);
int crypto_kdispatch(struct cryptkop* krp);
int crypto_getfeat(int* featp);
// With crypto_ret_q_mtx held: takes a request off its return queue; 1
// when it was there.
int crypto_ret_q_remove(struct cryptop* crp);
int crypto_ret_kq_remove(struct cryptkop* krp);

// Buffers described by a struct uio, as mbuf chains have m_copydata,
// m_copyback, m_getptr and m_apply (opencrypto/criov.cpp).
void cuio_copydata(struct uio* uio, int off, int len, void* cp);
void cuio_copyback(struct uio* uio, int off, int len, const void* cp);
int cuio_getptr(struct uio* uio, int loc, int* off);
int cuio_apply(struct uio* uio, int off, int len, int (*f)(void*, void*, unsigned int), void* arg);

// The dispatch soft interrupt and the completion thread.
void cryptointr(void* arg);
void cryptoret(void* arg);

// The key-request pool, for the consumers that allocate them.
extern struct pool cryptkop_pool;

}  // extern "C"

// Queue bits of crypto_unblock.
#define CRYPTO_SYMQ 0x1
#define CRYPTO_ASYMQ 0x2
