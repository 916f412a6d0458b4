// NTP clock discipline: the phase- and frequency-locked loop a time daemon
// feeds through ntp_adjtime, the leap-second state machine and the adjtime
// slew.  The windup calls ntp_update_second once per second and scales
// the clock by the adjustment it returns.  All state is guarded by
// timecounter_lock.

#include "sys/kauth.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/syscallargs_time.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/timevar.h"
#include "sys/timex.h"

namespace {

// Fixed point: signed 64 bits, 32 of them fraction.  Integer part and
// right shifts truncate towards zero.
constexpr int64_t lfp(int64_t a) { return static_cast<int64_t>(static_cast<uint64_t>(a) << 32); }
// Negating first makes the shift truncate towards zero: -1.5 gives -1, where a plain arithmetic
// shift would give -2.
constexpr int64_t lfp_int(int64_t v) { return v < 0 ? -((-v) >> 32) : v >> 32; }
constexpr int64_t lfp_rshift(int64_t v, int n) { return v < 0 ? -((-v) >> n) : v >> n; }

}  // namespace

extern "C" {

int time_state = TIME_OK;
int time_status = STA_UNSYNC;
long time_tai;
long time_monitor;
// An exponent, not a duration: each step halves the share of the offset applied per second and
// quarters the phase term's gain on the frequency.
long time_constant;
long time_maxerror = 500000;
long time_esterror = 500000;
// Phase correction still to be applied, in nanoseconds with 32 fraction bits. time_freq and
// time_adj use the same scale, per second.
int64_t time_offset;
int64_t time_freq;
// Second of the last hardupdate; zero means there has been none yet.
time_t time_reftime;
int64_t time_adj;
// What is left of the adjtime slew, in whole microseconds, unlike the fixed-point values above.
int64_t time_adjtime;

void ntp_init(void) {
    time_adj = 0;
    time_offset = 0;
    time_freq = 0;
}

// Takes a new offset in nanoseconds, with timecounter_lock held by the caller. Without STA_PLL the
// sample is dropped. While a PPS signal governs the phase, time_monitor and time_offset keep their
// earlier values.
void hardupdate(long offset) {
    if (!(time_status & STA_PLL)) return;
    if (!((time_status & STA_PPSTIME) && (time_status & STA_PPSSIGNAL))) {
        if (offset > MAXPHASE)
            time_monitor = MAXPHASE;
        else if (offset < -MAXPHASE)
            time_monitor = -MAXPHASE;
        else
            time_monitor = offset;
        time_offset = lfp(time_monitor);
    }
    if ((time_status & STA_PPSFREQ) && (time_status & STA_PPSSIGNAL)) {
        time_reftime = time_second;
        return;
    }
    // Makes m zero on a first update or a held frequency, so the phase term below adds nothing.
    if ((time_status & STA_FREQHOLD) || time_reftime == 0) time_reftime = time_second;
    const int64_t m = time_second - time_reftime;
    int64_t ftemp = lfp_rshift(lfp(time_monitor), static_cast<int>((SHIFT_PLL + 2 + time_constant) * 2));
    time_freq += ftemp * m;
    // STA_MODE tells whether the latest update used the frequency-locked term.
    time_status &= ~STA_MODE;
    if (m >= MINSEC && ((time_status & STA_FLL) || m > MAXSEC)) {
        // The extra four bits keep a fraction through the integer division, and the longer shift
        // removes them: 1000 over 300 s becomes 16000 / 300 = 53, that is 3.3125 rather than 3.
        ftemp = lfp_rshift(lfp((static_cast<int64_t>(time_monitor) << 4) / m), SHIFT_FLL + 4);
        time_freq += ftemp;
        time_status |= STA_MODE;
    }
    time_reftime = time_second;
    if (lfp_int(time_freq) > MAXFREQ)
        time_freq = lfp(MAXFREQ);
    else if (lfp_int(time_freq) < -MAXFREQ)
        time_freq = lfp(-MAXFREQ);
}

void ntp_update_second(int64_t* adjustment, time_t* newsec) {
    // The error bound grows every second until a caller sets it again with MOD_MAXERROR.
    time_maxerror += 500;
    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS)
            time_state = TIME_INS;
        else if (time_status & STA_DEL)
            time_state = TIME_DEL;
        break;
    case TIME_INS:
        if (!(time_status & STA_INS)) {
            // Withdrawing the flag before midnight cancels the leap. Otherwise a newsec of 86400
            // becomes 86399, and the TIME_OOP state lets the following second pass without another
            // step back.
            time_state = TIME_OK;
        } else if (*newsec % 86400 == 0) {
            // 23:59:59 again.
            (*newsec)--;
            time_tai++;
            time_state = TIME_OOP;
        }
        break;
    case TIME_DEL:
        if (!(time_status & STA_DEL)) {
            // The mirror case: a newsec of 86399 becomes 86400, so 23:59:59 is skipped.
            time_state = TIME_OK;
        } else if ((*newsec + 1) % 86400 == 0) {
            (*newsec)++;
            time_tai--;
            time_state = TIME_WAIT;
        }
        break;
    case TIME_OOP:
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        // Waits for both flags to clear; a flag left set would otherwise cause another leap at the
        // next midnight.
        if (!(time_status & (STA_INS | STA_DEL))) time_state = TIME_OK;
        break;
    default:
        break;
    }

    // Applies a fixed fraction of the remaining offset each second, so the correction decays
    // exponentially. Truncation towards zero keeps it from overshooting.
    const int64_t ftemp = lfp_rshift(time_offset, static_cast<int>(SHIFT_PLL + time_constant));
    time_adj = ftemp;
    time_offset -= ftemp;
    time_adj += time_freq;

    // Slews in bounded steps on top of the NTP correction. 1200 us goes as 500, 500 and 200, after
    // which the slew is finished.
    if (time_adjtime != 0) {
        int64_t rate;
        if (time_adjtime > 1000000)
            rate = 5000;
        else if (time_adjtime < -1000000)
            rate = -5000;
        else if (time_adjtime > 500)
            rate = 500;
        else if (time_adjtime < -500)
            rate = -500;
        else
            rate = time_adjtime;
        time_adjtime -= rate;
        time_adj += lfp(rate * 1000);
    }
    *adjustment = time_adj;
}

// Applies the fields selected by modes, then overwrites ntv with the resulting state. Status,
// units and time constant must be settled before MOD_OFFSET, because the offset scaling and
// hardupdate read them.
void ntp_adjtime1(struct timex* ntv) {
    mutex_spin_enter(&timecounter_lock);
    const uint32_t modes = ntv->modes;
    if (modes != 0) time_adjusted = time_adjusted | 2;
    if (modes & MOD_MAXERROR) time_maxerror = ntv->maxerror;
    if (modes & MOD_ESTERROR) time_esterror = ntv->esterror;
    if (modes & MOD_STATUS) {
        // Turning the PLL off also abandons any leap second in progress.
        if ((time_status & STA_PLL) && !(ntv->status & STA_PLL)) {
            time_state = TIME_OK;
            time_status = STA_UNSYNC;
        }
        // Callers cannot change the read-only bits: the kernel's are kept and theirs masked out.
        time_status &= STA_RONLY;
        time_status |= ntv->status & ~STA_RONLY;
    }
    if (modes & MOD_TIMECONST) {
        if (ntv->constant < 0)
            time_constant = 0;
        else if (ntv->constant > MAXTC)
            time_constant = MAXTC;
        else
            time_constant = ntv->constant;
    }
    // Shares the constant field with MOD_TIMECONST; zero or negative values are ignored.
    if ((modes & MOD_TAI) && ntv->constant > 0) time_tai = ntv->constant;
    if (modes & MOD_NANO) time_status |= STA_NANO;
    if (modes & MOD_MICRO) time_status &= ~STA_NANO;
    if (modes & MOD_CLKB) time_status |= STA_CLK;
    if (modes & MOD_CLKA) time_status &= ~STA_CLK;
    if (modes & MOD_FREQUENCY) {
        // freq is parts per million with 16 fraction bits. 65536, or 1 ppm, gives f = 1000 ns/s,
        // and the unclamped branch stores exactly lfp(1000).
        const int64_t f = (static_cast<int64_t>(ntv->freq) * 1000) >> 16;
        if (f > MAXFREQ)
            time_freq = lfp(MAXFREQ);
        else if (f < -MAXFREQ)
            time_freq = lfp(-MAXFREQ);
        else
            time_freq = static_cast<int64_t>(ntv->freq) * 1000 * 65536;
    }
    if (modes & MOD_OFFSET) {
        // Microseconds are clamped before scaling: long is 32 bits here.
        int64_t offset = ntv->offset;
        if (!(time_status & STA_NANO)) offset *= 1000;
        if (offset > MAXPHASE) offset = MAXPHASE;
        if (offset < -MAXPHASE) offset = -MAXPHASE;
        hardupdate(static_cast<long>(offset));
    }

    if (time_status & STA_NANO)
        ntv->offset = static_cast<int32_t>(lfp_int(time_offset));
    else
        ntv->offset = static_cast<int32_t>(lfp_int(time_offset) / 1000);
    // Dividing before multiplying avoids overflow: lfp(500000) * 65536 would not fit in 64 bits.
    ntv->freq = static_cast<int32_t>(lfp_int((time_freq / 1000) * 65536));
    ntv->maxerror = static_cast<int32_t>(time_maxerror);
    ntv->esterror = static_cast<int32_t>(time_esterror);
    ntv->status = time_status;
    ntv->constant = static_cast<int32_t>(time_constant);
    ntv->precision = (time_status & STA_NANO) ? 1 : 0;
    ntv->tolerance = NTP_TOLERANCE;
    mutex_spin_exit(&timecounter_lock);
}

// One lock hold covers the time, TAI offset and leap state, so they belong to the same moment.
void ntp_gettime(struct ntptimeval* ntv) {
    mutex_spin_enter(&timecounter_lock);
    nanotime(&ntv->time);
    ntv->maxerror = static_cast<int32_t>(time_maxerror);
    ntv->esterror = static_cast<int32_t>(time_esterror);
    ntv->tai = static_cast<int32_t>(time_tai);
    ntv->time_state = time_state;
    mutex_spin_exit(&timecounter_lock);
}

// Any clock or PPS fault hides the leap state behind TIME_ERROR. It takes timecounter_lock itself,
// so callers must have released it.
int ntp_timestatus(void) {
    mutex_spin_enter(&timecounter_lock);
    const int s = time_status;
    const bool error = (s & (STA_UNSYNC | STA_CLOCKERR)) ||
                       ((s & (STA_PPSFREQ | STA_PPSTIME)) && !(s & STA_PPSSIGNAL)) ||
                       ((s & STA_PPSTIME) && (s & STA_PPSJITTER)) ||
                       ((s & STA_PPSFREQ) && (s & (STA_PPSWANDER | STA_PPSERROR)));
    const int r = error ? TIME_ERROR : time_state;
    mutex_spin_exit(&timecounter_lock);
    return r;
}

int sysctl_kern_ntptime(SYSCTLFN_ARGS) {
    struct ntptimeval ntv;
    ntp_gettime(&ntv);
    // A private copy of the node points at the stack snapshot, leaving the shared node untouched.
    struct sysctlnode node = *rnode;
    node.sysctl_data = &ntv;
    node.sysctl_size = sizeof ntv;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

SYSCTL_SETUP(sysctl_kern_ntptime_setup, "kern.ntptime") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "ntptime",
                         "Kernel clock values for NTP", sysctl_kern_ntptime, 0, nullptr, sizeof(struct ntptimeval),
                         1, 25, SYSCTL_PATH_END);
}

int sys_ntp_adjtime(struct lwp* l, const struct sys_ntp_adjtime_args* uap, register_t* retval) {
    struct timex ntv;
    int error = copyin(SCARG(uap, tp), &ntv, sizeof ntv);
    if (error != 0) return error;
    // Reading with modes zero needs no privilege.
    if (ntv.modes != 0) {
        error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_TIME, KAUTH_REQ_SYSTEM_TIME_NTPADJTIME, nullptr,
                                       nullptr, nullptr);
        if (error != 0) return error;
    }
    ntp_adjtime1(&ntv);
    // A failed copyout returns an error, but the changes have already taken effect.
    error = copyout(&ntv, SCARG(uap, tp), sizeof ntv);
    if (error == 0) retval[0] = ntp_timestatus();
    return error;
}

int sys___ntp_gettime50(struct lwp*, const struct sys___ntp_gettime50_args* uap, register_t* retval) {
    // A null ntvp is allowed and fetches just the clock state.
    if (SCARG(uap, ntvp) != nullptr) {
        struct ntptimeval ntv;
        ntp_gettime(&ntv);
        const int error = copyout(&ntv, SCARG(uap, ntvp), sizeof ntv);
        if (error != 0) return error;
    }
    retval[0] = ntp_timestatus();
    return 0;
}

}  // extern "C"
