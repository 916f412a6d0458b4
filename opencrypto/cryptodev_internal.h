// The crypto device's per-open and session records and the routines the
// current and the old request forms share (opencrypto/cryptodev.cpp,
// opencrypto/ocryptodev.cpp).
#pragma once

#include <stdint.h>

#include "opencrypto/cryptodev.h"
#include "opencrypto/cryptosoft.h"
#include "sys/condvar.h"
#include "sys/cryptoio.h"
#include "sys/select.h"
#include "sys/time.h"

struct lwp;
struct file;
struct cdevsw;
struct fileops;

// The longest authenticator a session may deliver (HMAC-SHA2-512's).
#define CRYPTODEV_MAC_MAX 32

struct cse_link {
    struct cse* tqe_next;
    struct cse** tqe_prev;
};

// A session of one descriptor.
struct cse {
    struct cse_link next;
    uint64_t sid;  // the framework's
    uint32_t ses;  // the descriptor's number
    uint32_t cipher;
    const struct enc_xform* txform;
    uint32_t mac;  // as the caller gave it
    const struct auth_hash* thash;
    uint32_t comp_alg;
    const struct comp_algo* tcomp;
    void* key;
    int keylen;  // bytes
    void* mackey;
    int mackeylen;
    int error;  // of the last completion of one of its requests
    // Operations under way and list requests not yet collected hold it;
    // freed, it leaves the list at once and goes with the last of them.
    uint32_t refs;
    bool dead;
    struct fcr* fcr;  // the descriptor it is counted against
};

struct cse_q {
    struct cse* tqh_first;
    struct cse** tqh_last;
};

// One open descriptor.
struct fcr {
    struct cse_q csessions;
    struct cryptop_q crp_ret_mq;    // completed list operations
    struct cryptkop_q crp_ret_mkq;  // completed list key operations
    uint32_t sesn;                  // next session number
    struct selinfo sinfo;
    volatile uint32_t requestid;    // last request id
    struct timespec atime, mtime, btime;
    // List requests submitted and not yet on a completed list: close
    // waits for them on cv.
    uint32_t inflight;
    kcondvar_t cv;
    // What it holds (crypto_mtx): kernel bytes of its requests (data,
    // parameters, records) from submission to collection, and sessions
    // until freed.
    size_t held;
    uint32_t nsessions;
};

// The bounds on what user descriptors may hold, set by cryptoattach from
// the memory size; a session past them is ENOMEM, a request EAGAIN.
struct cryptodev_limits {
    size_t bytes_total, bytes_per_open;
    uint32_t sessions_total, sessions_per_open;
};

extern "C" {
extern const struct cdevsw crypto_cdevsw;  // major 160
extern const struct fileops cryptofops;
extern struct pool fcrpl;
extern struct pool csepl;
extern struct cryptodev_limits cryptodev_limits;
// What every descriptor holds together (crypto_mtx).
extern size_t cryptodev_held;
extern uint32_t cryptodev_nsessions;

int cryptodev_session(struct fcr* fcr, struct session_op* sop);
int cryptodev_op(struct cse* cse, struct crypt_op* cop, struct lwp* l);
int cryptodev_mop(struct fcr* fcr, struct crypt_n_op* cnop, int count, struct lwp* l);
int cryptodev_msession(struct fcr* fcr, struct session_n_op* sn_ops, int count);
// crypto_mtx held.
struct cse* cryptodev_csefind(struct fcr* fcr, uint32_t ses);
// crypto_mtx held: the session of that number with a hold taken, or NULL;
// cryptodev_cserele drops the hold (without crypto_mtx).
struct cse* cryptodev_csehold(struct fcr* fcr, uint32_t ses);
void cryptodev_cserele(struct cse* cse);
int csefree(struct cse* cse);
int cryptodev_cb(struct cryptop* crp);
int cryptodev_mcb(struct cryptop* crp);
int cryptodevkey_cb(struct cryptkop* krp);
int cryptodevkey_mcb(struct cryptkop* krp);

int ocryptof_ioctl(struct file* fp, unsigned long cmd, void* data);
int ocryptodev_session(struct fcr* fcr, struct osession_op* osop);
}

// The pseudo-device's attach (the compiled configuration's table names it
// with C++ linkage): starts the framework if need be and makes the pools.
extern "C" void cryptoattach(int count);
