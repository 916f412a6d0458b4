// The timecounter layer: the kernel's only source of the time.  Every
// reading is the last snapshot (struct timehands) plus the counter ticks
// since then times the snapshot's scale.  tc_windup refreshes the ring of
// ten snapshots under timecounter_lock; readers never lock: they copy a
// snapshot and retry when its generation was 0 (being rewritten) or
// changed meanwhile.  With ten records a reader can be overtaken nine
// times before the record it reads is reused.

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "sys/kauth.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/timex.h"
#include "sys/xcall.h"

namespace {

// Before any driver registers: one microsecond per reading.
uint32_t dummy_get_timecount(struct timecounter*) {
    static uint32_t now;
    return ++now;
}

// The very low quality makes tc_init prefer a driver of quality 0 or more over it. tc_init links
// new counters in front of it.
struct timecounter dummy_timecounter = {
    dummy_get_timecount, nullptr, 0xffffffffu, 1000000, "dummy", -1000000, nullptr, nullptr,
};

}  // namespace

// The ring; th0 starts at uptime 1 s on the dummy counter.
extern struct timehands th0;
// Generation 0 marks a record that holds no usable snapshot yet. The links run th0, th1 and so on
// to th9, which leads back to th0.
struct timehands th9 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0, &th0};
struct timehands th8 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0, &th9};
struct timehands th7 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0, &th8};
struct timehands th6 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0, &th7};
struct timehands th5 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0, &th6};
struct timehands th4 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0, &th5};
struct timehands th3 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0, &th4};
struct timehands th2 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0, &th3};
struct timehands th1 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0, &th2};
// Generation 1 makes this record readable before the first tc_windup, and its scale matches the 1
// MHz of the dummy counter.
struct timehands th0 = {
    &dummy_timecounter, 0, BINTIME_USEC, 0, {1, 0}, {0, 0}, {0, 0}, {1, 0}, 1, &th1,
};

namespace {

// Raised without the lock by tc_gonebad and consumed by tc_ticktock, so a driver can report a
// failure without switching counters itself.
volatile unsigned timecounter_bad;

// Readers copy under the generation protocol: g nonzero and unchanged
// across the copy.
template <typename F>
void read_snapshot(F&& copy) {
    struct timehands* th;
    unsigned gen;
    do {
        // Pointer and generation are loaded afresh on each try, so a retry moves on to the newest
        // record. If the generation was 7 before the copy and tc_windup has since made it 0 or 8,
        // the copy may mix two snapshots and is made again. The copy functor can therefore run
        // several times and must only overwrite its output.
        th = timehands;
        gen = th->th_generation;
        membar_consumer();
        copy(th);
        membar_consumer();
    } while (gen == 0 || gen != th->th_generation);
}

// Two reads to let a counter settle before it is used.
void tc_warmup(struct timecounter* tc) {
    (void)tc->tc_get_timecount(tc);
    (void)tc->tc_get_timecount(tc);
}

// The best registered counter by quality, then strictly higher frequency;
// negative qualities take part.  Lock held.
void tc_pick(void) {
    // The list must hold at least one counter, since best is dereferenced at once. On a full tie
    // the counter nearer the head stays.
    struct timecounter* best = timecounters;
    for (struct timecounter* tc = best->tc_next; tc != nullptr; tc = tc->tc_next) {
        if (tc->tc_quality > best->tc_quality ||
            (tc->tc_quality == best->tc_quality && tc->tc_frequency > best->tc_frequency))
            best = tc;
    }
    tc_warmup(best);
    // This changes only the choice. Readings go on using the old counter until tc_windup puts the
    // new one into a snapshot.
    timecounter = best;
}

}  // namespace

extern "C" {

struct timehands* volatile timehands = &th0;
struct timecounter* volatile timecounter = &dummy_timecounter;
struct timecounter* timecounters = &dummy_timecounter;
// Wall-clock time minus uptime. Setting the clock and leap seconds change this value and leave
// uptime alone.
struct bintime timebasebin;
volatile time_t time_second = 1;
volatile time_t time_uptime = 1;
kmutex_t timecounter_lock;
int timestepwarnings;
// Starts at 1 because binuptime stores it in l_tcgen, where 0 means that no reading is in
// progress.
volatile unsigned timecounter_removals = 1;
// Counts changes to the list, so that sysctl_kern_timecounter_choice can tell whether its position
// survived a spell without the lock.
unsigned timecounter_mods;
int tc_tick;

void binuptime(struct bintime* bt) {
    struct lwp* l = curlwp;
    // Readings can nest when an interrupt reads the time on the same lwp. The inner one finds a
    // nonzero mark, leaves it and stores the same value back; only the outermost returns it to 0.
    // Clearing it outright would hide the outer reading from tc_detach.
    const int gen = l->l_tcgen;
    if (gen == 0) l->l_tcgen = static_cast<int>(timecounter_removals);
    read_snapshot([bt](struct timehands* th) {
        *bt = th->th_offset;
        // The scale is in units of 2^-64 s per tick, so 250 ticks of a 1 MHz counter add 250 us.
        // The product has 64 bits and so holds less than one second, which means snapshots must be
        // refreshed more often than that.
        bintime_addx(bt, th->th_scale * tc_delta(th));
    });
    l->l_tcgen = gen;
}

void nanouptime(struct timespec* ts) {
    struct bintime bt;
    binuptime(&bt);
    bintime2timespec(&bt, ts);
}

void microuptime(struct timeval* tv) {
    struct bintime bt;
    binuptime(&bt);
    bintime2timeval(&bt, tv);
}

void bintime(struct bintime* bt) {
    binuptime(bt);
    bintime_add(bt, &timebasebin);
}

void nanotime(struct timespec* ts) {
    struct bintime bt;
    bintime(&bt);
    bintime2timespec(&bt, ts);
}

void microtime(struct timeval* tv) {
    struct bintime bt;
    bintime(&bt);
    bintime2timeval(&bt, tv);
}

// Does not touch the counter, so it is cheap but stands still between windups. Having no counter
// call to protect, it needs no l_tcgen mark either.
void getbinuptime(struct bintime* bt) {
    read_snapshot([bt](struct timehands* th) { *bt = th->th_offset; });
}

void getnanouptime(struct timespec* ts) {
    struct bintime bt;
    getbinuptime(&bt);
    bintime2timespec(&bt, ts);
}

// Converted once a windup: disks read it twice a request.
void getmicrouptime(struct timeval* tv) {
    read_snapshot([tv](struct timehands* th) { *tv = th->th_microuptime; });
}

void getbintime(struct bintime* bt) {
    getbinuptime(bt);
    bintime_add(bt, &timebasebin);
}

void getnanotime(struct timespec* ts) {
    read_snapshot([ts](struct timehands* th) { *ts = th->th_nanotime; });
}

void getmicrotime(struct timeval* tv) {
    read_snapshot([tv](struct timehands* th) { *tv = th->th_microtime; });
}

// Call with timecounter_lock held, since two writers would fill the same record. The next record
// is built from the current one and published last, so readers can go on using the current one
// meanwhile.
void tc_windup(void) {
    struct timehands* tho = timehands;
    struct timehands* th = tho->th_next;
    unsigned ogen = th->th_generation;
    th->th_generation = 0;
    // Readers must see generation 0 before any changed field, or they could accept a half-written
    // record.
    membar_producer();
    th->th_counter = tho->th_counter;
    th->th_adjustment = tho->th_adjustment;
    th->th_scale = tho->th_scale;
    th->th_offset_count = tho->th_offset_count;
    th->th_offset = tho->th_offset;
    th->th_microtime = tho->th_microtime;
    th->th_nanotime = tho->th_nanotime;
    th->th_microuptime = tho->th_microuptime;

    // The counter switch below needs the new counter's count from the
    // same moment as the old one's.
    const uint32_t delta = tc_delta(th);
    // Loaded once, so that the count taken here and the switch further down concern the same
    // counter.
    struct timecounter* tc = timecounter;
    const uint32_t ncount = th->th_counter != tc ? tc->tc_get_timecount(tc) : 0;
    th->th_offset_count += delta;
    // The elapsed ticks are charged at the old scale, the one readers have been using. A new scale
    // or counter takes effect only from this point, so uptime does not jump.
    bintime_addx(&th->th_offset, th->th_scale * delta);
    bintime2timeval(&th->th_offset, &th->th_microuptime);

    if (tho->th_counter->tc_poll_pps != nullptr) tho->th_counter->tc_poll_pps(tho->th_counter);

    // Each second boundary crossed runs the NTP second; a step of more
    // than 200 s counts as two.
    struct bintime bt = th->th_offset;
    bintime_add(&bt, &timebasebin);
    // Counts the wall-clock seconds crossed since the last snapshot: from 99.99 to 102.01 gives 3.
    // The unsigned subtraction read as signed turns a step back from 100 to 50 into -50, and the
    // loop is skipped.
    int32_t i = static_cast<int32_t>(static_cast<uint32_t>(bt.sec) - static_cast<uint32_t>(tho->th_microtime.tv_sec));
    if (i > 200) i = 2;
    bool rescale = false;
    for (; i > 0; i--) {
        const time_t t = bt.sec;
        ntp_update_second(&th->th_adjustment, &bt.sec);
        // A leap second alters bt.sec, say from 1000 to 999. Moving timebasebin by the same -1
        // keeps bintime in step with the converted times stored below, while th_offset stays as it
        // is.
        if (bt.sec != t) timebasebin.sec += bt.sec - t;
        rescale = true;
    }
    bintime2timeval(&bt, &th->th_microtime);
    bintime2timespec(&bt, &th->th_nanotime);

    if (th->th_counter != tc) {
        // th_offset has already been advanced to this moment by the old counter, so the new one
        // only has to count on from ncount.
        th->th_counter = tc;
        th->th_offset_count = ncount;
        rescale = true;
    }
    if (rescale) {
        // 2^64 / frequency, with the NTP adjustment in ns/s << 32:
        // 2199 / 1024 is 2^64 / 10^9 / 2^32 to 0.02 ppm.
        uint64_t scale = (1ULL << 63) + static_cast<uint64_t>((th->th_adjustment / 1024) * 2199);
        // 2^64 does not fit in 64 bits, so half of it is divided and the result doubled. Without
        // adjustment, 1 MHz gives 9223372036854 and then 18446744073708. The frequency must not be
        // 0.
        scale /= th->th_counter->tc_frequency;
        th->th_scale = scale * 2;
    }

    // On wrap-around 0 is skipped, because readers would take it for a record being rewritten and
    // spin.
    if (++ogen == 0) ogen = 1;
    membar_producer();
    th->th_generation = ogen;

    time_second = th->th_microtime.tv_sec;
    time_uptime = th->th_offset.sec;
    // The record and its nonzero generation must be visible before the pointer leads new readers
    // to it.
    membar_producer();
    timehands = th;

    // Readers still on the old record retry.
    unsigned g = tho->th_generation + 1;
    if (g == 0) g = 1;
    tho->th_generation = g;
}

void tc_init(struct timecounter* tc) {
    // Estimates how often the counter wraps in a second, plus a tenth as margin. A 16-bit counter
    // at 100 MHz gives 1525, then 1677; with hz at 100 it could wrap unnoticed between ticks, so
    // it is demoted to a negative quality. It still joins the list and can be chosen by name.
    uint32_t u = static_cast<uint32_t>(tc->tc_frequency / tc->tc_counter_mask);
    u = u * 11 / 10;
    if (u > static_cast<uint32_t>(hz) && tc->tc_quality >= 0) {
        tc->tc_quality = -2000;
        aprint_verbose("timecounter: Timecounter \"%s\" frequency %ju Hz", tc->tc_name,
                       static_cast<uintmax_t>(tc->tc_frequency));
        aprint_verbose(" -- Insufficient hz, needs at least %u\n", static_cast<unsigned>(u));
    } else if (tc->tc_quality >= 0 || (boothowto & AB_VERBOSE)) {
        aprint_verbose("timecounter: Timecounter \"%s\" frequency %ju Hz quality %d\n", tc->tc_name,
                       static_cast<uintmax_t>(tc->tc_frequency), tc->tc_quality);
    }

    mutex_spin_enter(&timecounter_lock);
    timecounter_mods++;
    tc->tc_next = timecounters;
    timecounters = tc;
    struct timecounter* active = timecounter;
    // The newcomer must be strictly better. With equal quality and frequency the active counter
    // stays, and the new one is merely listed.
    if (tc->tc_quality < 0 || tc->tc_quality < active->tc_quality ||
        (tc->tc_quality == active->tc_quality && tc->tc_frequency <= active->tc_frequency)) {
        mutex_spin_exit(&timecounter_lock);
        return;
    }
    tc_warmup(tc);
    timecounter = tc;
    tc_windup();
    mutex_spin_exit(&timecounter_lock);
}

// May sleep, so call it from a thread that holds no spin lock. An unlisted target gives ESRCH and
// changes nothing.
int tc_detach(struct timecounter* target) {
    mutex_spin_enter(&timecounter_lock);
    struct timecounter** link = &timecounters;
    while (*link != nullptr && *link != target) link = &(*link)->tc_next;
    if (*link == nullptr) {
        mutex_spin_exit(&timecounter_lock);
        return ESRCH;
    }
    *link = target->tc_next;
    target->tc_next = nullptr;
    // The replacement comes from the remaining list, and the windup follows at once so that the
    // current snapshot no longer refers to target.
    if (timecounter == target) {
        tc_pick();
        tc_windup();
    }
    // Readers that started before the removal carry at most this number. If it is 4, a reader
    // marked 4 is waited for, while one marked 5 started afterwards and is ignored.
    const unsigned removals = timecounter_removals;
    timecounter_removals = removals + 1;
    timecounter_mods++;
    mutex_spin_exit(&timecounter_lock);

    // A reader that began before the removal either finished before the
    // cross-call ran on its CPU or shows its start in l_tcgen.
    for (;;) {
        xc_wait(xc_broadcast(0, [](void*, void*) {}, nullptr, nullptr));
        if (!tc_lwp_reading(removals)) return 0;
        (void)kpause("tcdetach", false, hz * 10 / 1000, nullptr);
    }
}

void tc_gonebad(struct timecounter* tc) {
    tc->tc_quality = -100;
    // The lowered quality must be visible before the flag, or tc_ticktock could consume the flag
    // and still find the counter good.
    membar_producer();
    atomic_inc_uint(&timecounter_bad);
}

uint64_t tc_getfrequency(void) { return timehands->th_counter->tc_frequency; }

void tc_setclock(const struct timespec* ts) {
    struct bintime now, bt;
    mutex_spin_enter(&timecounter_lock);
    binuptime(&now);
    timespec2bintime(ts, &bt);
    bintime_sub(&bt, &now);
    // Turns now into the old wall-clock time for the log message, so it has to come before
    // timebasebin is replaced.
    bintime_add(&now, &timebasebin);
    // The new base is the wanted time minus uptime: at uptime 500, setting 1000000 stores 999500.
    // The windup then refreshes the converted times, which would otherwise show the old time until
    // the next tick.
    timebasebin = bt;
    tc_windup();
    mutex_spin_exit(&timecounter_lock);
    if (timestepwarnings) {
        struct timespec old;
        bintime2timespec(&now, &old);
        log(LOG_INFO, "Time stepped from %lld.%09ld to %lld.%09ld\n", static_cast<long long>(old.tv_sec),
            static_cast<long>(old.tv_nsec), static_cast<long long>(ts->tv_sec), static_cast<long>(ts->tv_nsec));
    }
}

void tc_ticktock(void) {
    static int count;
    if (++count < tc_tick) return;
    count = 0;
    mutex_spin_enter(&timecounter_lock);
    // The flag is cleared before the quality is tested, so a report that arrives later raises it
    // again for the next round. A bad counter that is not the active one needs no switch.
    if (timecounter_bad != 0) {
        (void)atomic_swap_uint(&timecounter_bad, 0);
        if (timecounter->tc_quality < 0) tc_pick();
    }
    tc_windup();
    mutex_spin_exit(&timecounter_lock);
}

void inittimecounter(void) {
    mutex_init(&timecounter_lock, MUTEX_DEFAULT, SPL_HIGH);
    // Aims at roughly 1000 windups a second at high hz: 100 gives 1 tick, 2500 gives 3.
    tc_tick = hz > 1000 ? (hz + 500) / 1000 : 1;
    const int p = tc_tick * 1000000 / hz;
    aprint_verbose("timecounter: Timecounters tick every %d.%03u msec\n", p / 1000, static_cast<unsigned>(p % 1000));
    tc_warmup(timecounter);
}

// The workers behind the kern.timecounter handlers (below).
// The lock is taken only once the system is up (not cold).
int sysctl_kern_timecounter_hardware(struct lwp* l, const char* newname, char* oldname) NO_THREAD_SAFETY_ANALYSIS {
    // The old name is stored before any check, so the caller gets it even on failure. oldname must
    // have room for 64 bytes.
    strlcpy(oldname, timecounter->tc_name, 64);
    if (newname == nullptr) return 0;
    if (strncmp(newname, timecounter->tc_name, 64) == 0) return 0;
    if (l != nullptr) {
        const int error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_TIME, KAUTH_REQ_SYSTEM_TIME_TIMECOUNTERS,
                                                 const_cast<char*>(newname), nullptr, nullptr);
        if (error != 0) return error;
    }
    const bool locked = !cold;
    if (locked) mutex_spin_enter(&timecounter_lock);
    int error = EINVAL;
    for (struct timecounter* tc = timecounters; tc != nullptr; tc = tc->tc_next) {
        if (strcmp(newname, tc->tc_name) == 0) {
            tc_warmup(tc);
            // Quality is not considered, so a negative one can be chosen by name. Snapshots change
            // over at the next tc_windup.
            timecounter = tc;
            error = 0;
            break;
        }
    }
    if (locked) mutex_spin_exit(&timecounter_lock);
    return error;
}

int sysctl_kern_timecounter_choice(void* old, size_t* oldlenp, bool write, int namelen,
                                   int (*copyout_fn)(const void*, void*, size_t)) {
    if (write) return EPERM;
    if (namelen != 0) return EINVAL;
    constexpr size_t kEntry = 112;
    char buf[kEntry];
    int error = 0;
    mutex_spin_enter(&timecounter_lock);
restart:
    size_t needed = 0;
    size_t left = old != nullptr ? *oldlenp : 0;
    char* where = static_cast<char*>(old);
    const char* spacer = "";
    for (struct timecounter* tc = timecounters; tc != nullptr; tc = tc->tc_next) {
        if (where == nullptr) {
            // Without a buffer only a size estimate is made, 112 bytes for each counter: three
            // counters give 336.
            needed += kEntry;
            continue;
        }
        const int n = kern::snprintf(buf, sizeof buf, "%s%s(q=%d, f=%lld Hz)", spacer, tc->tc_name, tc->tc_quality,
                               static_cast<long long>(tc->tc_frequency));
        const size_t len = static_cast<size_t>(n);
        if (left < len + 1) break;
        // Copying to user space can fault and sleep, which a spin lock forbids. If the list
        // changed meanwhile, tc may be stale, and the whole text is built again from the start of
        // the buffer.
        const unsigned mods = timecounter_mods;
        mutex_spin_exit(&timecounter_lock);
        error = copyout_fn(buf, where, len + 1);
        mutex_spin_enter(&timecounter_lock);
        if (error != 0) break;
        if (mods != timecounter_mods) goto restart;
        // The terminating NUL is copied but not counted, so the next entry's leading space
        // overwrites it.
        left -= len;
        where += len;
        needed += len;
        spacer = " ";
    }
    mutex_spin_exit(&timecounter_lock);
    *oldlenp = needed;
    return error;
}

namespace {

int tc_copyout_thread(const void* kaddr, void* uaddr, size_t len) { return sysctl_copyout(curlwp, kaddr, uaddr, len); }

int tc_hardware_node(SYSCTLFN_ARGS) {
    char newname[64];
    char oldname[64];
    (void)sysctl_kern_timecounter_hardware(nullptr, nullptr, newname);
    // Works on a private copy of the node whose data is the stack buffer, so sysctl_lookup fills
    // newname and the active counter changes only through the worker, after its checks.
    struct sysctlnode node = *rnode;
    node.sysctl_data = newname;
    node.sysctl_size = sizeof newname;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr || newlen == 0) return error;
    return sysctl_kern_timecounter_hardware(l, newname, oldname);
}

int tc_choice_node(SYSCTLFN_ARGS) {
    (void)name;
    (void)oname;
    (void)rnode;
    if (oldlenp == nullptr) return EINVAL;
    // A null l means the kernel itself is asking, so the destination is kernel memory and kcopy is
    // used.
    return sysctl_kern_timecounter_choice(oldp, oldlenp, newp != nullptr && newlen != 0, static_cast<int>(namelen),
                                          l != nullptr ? tc_copyout_thread : kcopy);
}

}  // namespace

SYSCTL_SETUP(sysctl_timecounter_setup, "kern.timecounter") {
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(clog, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "timecounter",
                       "time counter information", nullptr, 0, nullptr, 0, 1, SYSCTL_OP_CREATE) != 0 ||
        node == nullptr)
        return;
    const int tcn = node->sysctl_num;
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRING, "choice",
                         "available counters", tc_choice_node, 0, nullptr, 0, 1, tcn, SYSCTL_OP_CREATE);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_STRING,
                         "hardware", "currently active time counter", tc_hardware_node, 0, nullptr, 64, 1, tcn,
                         SYSCTL_OP_CREATE);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "timestepwarnings", "log time steps", nullptr, 0, &timestepwarnings,
                         sizeof timestepwarnings, 1, tcn, SYSCTL_OP_CREATE);
}

}  // extern "C"
