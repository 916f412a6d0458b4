// The clock-control device: a program that may open its node sets and
// slews the clock without being the superuser.  The back ends are called
// with their own check off, so the node's mode is the only gate.

#include "dev/clockctl.h"

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timevar.h"
#include "sys/timex.h"

void clockctlattach(int) {
    clockctl_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, clockctl_listener_cb, nullptr);
}

extern "C" {

kauth_listener_t clockctl_listener;

// A time change asked for through the device carries a non-zero fourth
// argument; only that is allowed here.
int clockctl_listener_cb(kauth_cred_t, kauth_action_t action, void*, void* arg0, void*, void*, void* arg3) {
    if (action != KAUTH_SYSTEM_TIME) return KAUTH_RESULT_DEFER;
    if (static_cast<int>(reinterpret_cast<intptr_t>(arg0)) != KAUTH_REQ_SYSTEM_TIME_SYSTEM) return KAUTH_RESULT_DEFER;
    return arg3 != nullptr ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

int clockctlioctl(dev_t dev, unsigned long cmd, void* data, int flags, struct lwp* l) {
    switch (cmd) {
    case CLOCKCTL_SETTIMEOFDAY: {
        const auto* args = static_cast<const struct clockctl_settimeofday*>(data);
        return settimeofday1(args->tv, true, args->tzp, l, false);
    }
    case CLOCKCTL_ADJTIME: {
        const auto* args = static_cast<const struct clockctl_adjtime*>(data);
        struct timeval delta, olddelta;
        if (args->delta != nullptr) {
            const int error = copyin(args->delta, &delta, sizeof delta);
            if (error != 0) return error;
        }
        const int error = adjtime1(args->delta != nullptr ? &delta : nullptr,
                                   args->olddelta != nullptr ? &olddelta : nullptr, l->l_proc);
        if (error != 0) return error;
        if (args->olddelta != nullptr) return copyout(&olddelta, args->olddelta, sizeof olddelta);
        return 0;
    }
    case CLOCKCTL_CLOCK_SETTIME: {
        const auto* args = static_cast<const struct clockctl_clock_settime*>(data);
        struct timespec ts;
        const int error = copyin(args->tp, &ts, sizeof ts);
        if (error != 0) return error;
        return clock_settime1(l->l_proc, args->clock_id, &ts, false);
    }
    case CLOCKCTL_NTP_ADJTIME: {
        auto* args = static_cast<struct clockctl_ntp_adjtime*>(data);
        struct timex ntv;
        int error = copyin(args->tp, &ntv, sizeof ntv);
        if (error != 0) return error;
        ntp_adjtime1(&ntv);
        error = copyout(&ntv, args->tp, sizeof ntv);
        if (error != 0) return error;
        args->retval = ntp_timestatus();
        return 0;
    }
    default:
        return compat50_clockctlioctl(dev, cmd, data, flags, l);
    }
}

const struct cdevsw clockctl_cdevsw = {
    .d_open = nullop,
    .d_close = nullop,
    .d_read = enodev,
    .d_write = enodev,
    .d_ioctl = clockctlioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = enodev<intptr_t>,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = 0,
};

}  // extern "C"
