// Pulse-per-second capture: timestamps of the edges of a PPS signal taken
// against the active timecounter, and the ioctl interface that reads them.
// Binding the signal to the clock discipline is not supported.

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/timepps.h"
#include "sys/timetc.h"

namespace {

// The count now on th's counter; *gen becomes 0 if a windup rewrote th
// meanwhile.
uint64_t pps_count_now(struct timehands* th, unsigned* gen) {
    *gen = th->th_generation;
    // The generation is read before and after the count, so a windup in between shows up as a
    // mismatch. Zero then marks the count as unusable.
    const uint64_t count = th->th_offset_count + tc_delta(th);
    if (*gen != th->th_generation) *gen = 0;
    return count;
}

void pps_round_second(struct bintime* bt) {
    if (bt->frac >= (1ULL << 63)) bt->sec++;
    bt->frac = 0;
}

}  // namespace

extern "C" {

// The driver sets its capture bits in ppscap beforehand; the offset capabilities are derived from
// them here.
void pps_init(struct pps_state* pps) {
    pps->ppscap |= PPS_TSFMT_TSPEC;
    if (pps->ppscap & PPS_CAPTUREASSERT) pps->ppscap |= PPS_OFFSETASSERT;
    if (pps->ppscap & PPS_CAPTURECLEAR) pps->ppscap |= PPS_OFFSETCLEAR;
}

int pps_ioctl(unsigned long cmd, void* data, struct pps_state* pps) {
    switch (cmd) {
    case PPS_IOC_CREATE:
    case PPS_IOC_DESTROY:
        return 0;
    case PPS_IOC_SETPARAMS: {
        const auto* app = static_cast<const pps_params_t*>(data);
        // A mode bit outside ppscap is refused before anything is stored, so the old parameters
        // survive the error.
        if (app->mode & ~pps->ppscap) return EINVAL;
        pps->ppsparam = *app;
        return 0;
    }
    case PPS_IOC_GETPARAMS: {
        auto* app = static_cast<pps_params_t*>(data);
        *app = pps->ppsparam;
        app->api_version = PPS_API_VERS_1;
        return 0;
    }
    case PPS_IOC_GETCAP:
        *static_cast<int*>(data) = pps->ppscap;
        return 0;
    case PPS_IOC_FETCH:
        // No waiting: the last events as they stand.
        pps->ppsinfo.current_mode = pps->ppsparam.mode;
        *static_cast<pps_info_t*>(data) = pps->ppsinfo;
        return 0;
    case PPS_IOC_KCBIND:
        return EOPNOTSUPP;
    default:
        return EPASSTHROUGH;
    }
}

// Takes just the raw count, its timehands and their generation. The conversion to time is left to
// pps_ref_event, which uses capgen to tell whether the timehands still match.
void pps_capture(struct pps_state* pps) {
    struct timehands* th = timehands;
    unsigned gen;
    pps->capth = th;
    pps->capcount = pps_count_now(th, &gen);
    pps->capgen = gen;
}

void pps_event(struct pps_state* pps, int event) {
    pps_ref_event(pps, event, nullptr, PPS_REFEVNT_PPS | PPS_REFEVNT_CAPTURE);
}

void pps_ref_event(struct pps_state* pps, int event, const struct bintime* ref_ts, int refmode) {
    uint64_t now = 0;
    if (refmode & (PPS_REFEVNT_CURRENT | PPS_REFEVNT_CAPCUR)) {
        unsigned g;
        now = pps_count_now(timehands, &g);
        // The capture and the count taken now must belong to one unchanged generation; otherwise
        // the event is dropped with no trace in ppsinfo.
        if (pps->capgen == 0 || pps->capgen != pps->capth->th_generation || pps->capgen != g || g == 0) return;
    }

    const bool assert_edge = event == PPS_CAPTUREASSERT;
    struct timespec* tsp = assert_edge ? &pps->ppsinfo.assert_tu : &pps->ppsinfo.clear_tu;
    const struct timespec* osp = assert_edge ? &pps->ppsparam.assert_off_tu : &pps->ppsparam.clear_off_tu;
    const int foff = pps->ppsparam.mode & (assert_edge ? PPS_OFFSETASSERT : PPS_OFFSETCLEAR);
    uint64_t* pcount = &pps->ppscount[assert_edge ? 0 : 1];
    uint32_t* pseq = assert_edge ? &pps->ppsinfo.assert_sequence : &pps->ppsinfo.clear_sequence;

    uint64_t a;
    switch (refmode & 0xf) {
    case PPS_REFEVNT_CAPTURE:
        a = pps->capcount;
        break;
    case PPS_REFEVNT_CURRENT:
        a = now;
        break;
    case PPS_REFEVNT_CAPCUR:
        // The midpoint of the two counts: 1000 and 1010 give 1005. Halving the difference avoids
        // overflow in a sum.
        a = pps->capcount + ((now - pps->capcount) >> 1);
        break;
    default:
        return;
    }

    // Counts of two different counters cannot be compared: this event
    // only starts the new series.
    struct timehands* th = pps->capth;
    if (pps->ppstc != th->th_counter) {
        pps->ppstc = th->th_counter;
        pps->capcount = a;
        *pcount = a;
        pps->ppscount[2] = a;
        return;
    }

    // Event time is the offset at the last windup, plus the scaled counts since then, plus the
    // boot-time base.
    struct bintime bt = th->th_offset;
    bintime_addx(&bt, th->th_scale * (a - th->th_offset_count));
    bintime_add(&bt, &timebasebin);
    // Keeps the distance to the reference but moves it onto a whole second: an event at 10.2 with
    // reference 10.1 becomes 10 + 0.1.
    if (!(refmode & PPS_REFEVNT_PPS)) {
        struct bintime btd = bt;
        bintime_sub(&btd, ref_ts);
        pps_round_second(&bt);
        bintime_add(&bt, &btd);
    }
    struct timespec ts;
    bintime2timespec(&bt, &ts);
    // A windup during the conversion may have mixed old and new fields, so this test comes before
    // ppsinfo is touched.
    if (pps->capgen != th->th_generation) return;

    *pcount = a;
    (*pseq)++;
    *tsp = ts;
    // A negative offset can leave tv_nsec below zero: 5 s 100 ns with an offset of -300 ns gives
    // -200 ns, stored as 4 s 999999800 ns.
    if (foff) {
        timespecadd(tsp, osp, tsp);
        if (tsp->tv_nsec < 0) {
            tsp->tv_nsec += 1000000000L;
            tsp->tv_sec -= 1;
        }
    }
}

}  // extern "C"
