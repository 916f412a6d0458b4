// The crypto device's requests of earlier releases, whose records lack
// the compression fields: each is turned into the current record, run by
// the current code, and its results put back into the old record.

#include "opencrypto/cryptodev_internal.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/systm.h"

namespace {

// Answers the old request layout by building a current record from it, passing that to the
// matching cryptodev_ routine and copying the results back. Control enters at ocryptof_ioctl,
// which takes the fcr from the open file and picks the session, single or batch handler by
// command. The batch handler moves its array between user and kernel space itself, through the
// 32-bit address that uaddr widens to a pointer.
void* uaddr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

int ocryptodev_op(struct fcr* fcr, const struct ocrypt_op* oop) {
    mutex_enter(&crypto_mtx);
    // The lookup needs crypto_mtx, which is dropped before the operation runs; a session found
    // here is given back by cryptodev_cserele on success and error alike.
    struct cse* const cse = cryptodev_csehold(fcr, oop->ses);
    mutex_exit(&crypto_mtx);
    if (cse == nullptr) return EINVAL;
    struct crypt_op cop = {oop->ses, oop->op, oop->flags, oop->len, oop->src, oop->dst, oop->mac, oop->iv, 0};
    const int error = cryptodev_op(cse, &cop, curlwp);
    cryptodev_cserele(cse);
    return error;
}

int ocryptodev_mop(struct fcr* fcr, const struct crypt_list* l) {
    if (l->count < 1) return EINVAL;
    // Both bounds are tested before the cast, so the sizes below come from 1 to CRYPTODEV_MAXLIST
    // records.
    if (l->count > CRYPTODEV_MAXLIST) return E2BIG;
    const size_t count = static_cast<size_t>(l->count);
    auto* const onop = static_cast<struct ocrypt_n_op*>(kmem_alloc(count * sizeof(struct ocrypt_n_op), KM_SLEEPOK));
    auto* const cnop = static_cast<struct crypt_n_op*>(kmem_zalloc(count * sizeof(struct crypt_n_op), KM_SLEEPOK));
    int error = copyin(uaddr(l->addr), onop, count * sizeof *onop);
    if (error == 0) {
        for (size_t i = 0; i < count; i++) {
            // Works because the old record's layout is the leading part of the current one.
            libkern::memcpy(&cnop[i], &onop[i], sizeof onop[i]);
            cnop[i].dst_len = 0;
        }
        error = cryptodev_mop(fcr, cnop, l->count, curlwp);
        for (size_t i = 0; i < count; i++) {
            // Just these two fields return to the old record. If the batch call fails, the copyout
            // is skipped and the user's array stays as it was.
            onop[i].reqid = cnop[i].reqid;
            onop[i].status = cnop[i].status;
        }
        if (error == 0) error = copyout(onop, uaddr(l->addr), count * sizeof *onop);
    }
    kmem_free(cnop, count * sizeof *cnop);
    kmem_free(onop, count * sizeof *onop);
    return error;
}

}  // namespace

extern "C" {

int ocryptodev_session(struct fcr* fcr, struct osession_op* osop) {
    struct session_op sop = {osop->cipher, osop->mac, 0, osop->keylen, osop->key, osop->mackeylen, osop->mackey, 0};
    const int error = cryptodev_session(fcr, &sop);
    // Stored even on error; sop.ses starts at 0.
    osop->ses = sop.ses;
    return error;
}

int ocryptof_ioctl(struct file* fp, unsigned long cmd, void* data) {
    auto* const fcr = static_cast<struct fcr*>(fp->f_data);
    switch (cmd) {
    case OCRYPTODEV_SESSION: return ocryptodev_session(fcr, static_cast<struct osession_op*>(data));
    case OCRYPTODEV_OP: return ocryptodev_op(fcr, static_cast<struct ocrypt_op*>(data));
    case OCRYPTODEV_OP_N: return ocryptodev_mop(fcr, static_cast<struct crypt_list*>(data));
    default: return EINVAL;
    }
}

}  // extern "C"
