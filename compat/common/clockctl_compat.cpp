// The release-5.0 clock-control requests: 32-bit seconds, widened for the
// current back ends; the old NTP request is the current one renumbered.

#include "compat/common/clockctl_compat.h"

#include "compat/common/kern_time_compat.h"
#include "dev/clockctl.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timevar.h"

namespace {

void* user_ptr(uint32_t word) { return reinterpret_cast<void*>(static_cast<uintptr_t>(word)); }

}  // namespace

extern "C" {

int compat50_clockctlioctl(dev_t dev, unsigned long cmd, void* data, int flags, struct lwp* l) {
    const struct cdevsw* d = cdevsw_lookup(dev);
    if (d == nullptr || d->d_ioctl == nullptr) return ENXIO;
    switch (cmd) {
    case CLOCKCTL_OSETTIMEOFDAY: {
        const auto* args = static_cast<const struct clockctl50_settimeofday*>(data);
        struct timeval50 otv;
        if (const int error = copyin(user_ptr(args->tv), &otv, sizeof otv); error != 0) return error;
        struct timeval tv;
        timeval50_to_timeval(&otv, &tv);
        // As the current request: the node's mode is the gate.
        return settimeofday1(&tv, false, user_ptr(args->tzp), l, false);
    }
    case CLOCKCTL_OADJTIME: {
        const auto* args = static_cast<const struct clockctl50_adjtime*>(data);
        struct timeval delta, olddelta;
        if (args->delta != 0) {
            struct timeval50 od;
            if (const int error = copyin(user_ptr(args->delta), &od, sizeof od); error != 0) return error;
            timeval50_to_timeval(&od, &delta);
        }
        const int error = adjtime1(args->delta != 0 ? &delta : nullptr, args->olddelta != 0 ? &olddelta : nullptr,
                                   l->l_proc);
        if (error != 0 || args->olddelta == 0) return error;
        struct timeval50 ood;
        timeval_to_timeval50(&olddelta, &ood);
        return copyout(&ood, user_ptr(args->olddelta), sizeof ood);
    }
    case CLOCKCTL_OCLOCK_SETTIME: {
        const auto* args = static_cast<const struct clockctl50_clock_settime*>(data);
        struct timespec50 ots;
        if (const int error = copyin(user_ptr(args->tp), &ots, sizeof ots); error != 0) return error;
        struct timespec ts;
        timespec50_to_timespec(&ots, &ts);
        return clock_settime1(l->l_proc, args->clock_id, &ts, true);
    }
    case CLOCKCTL_ONTP_ADJTIME:
        // The record did not change: only its number did.
        return d->d_ioctl(dev, CLOCKCTL_NTP_ADJTIME, data, flags, l);
    default:
        return EINVAL;
    }
}

}  // extern "C"
