// Random dates through the calendar conversions, printed for
// subr_clock_dates_check.py to check against the host's calendar: for each
// random count of seconds its broken-down date, and for each random date
// its count of seconds.  The seed is the first argument (else the time)
// and is printed first, so a failure can be replayed.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <random>

#include "sys/clock.h"

int main(int argc, char** argv) {
    const unsigned long seed = argc > 1 ? strtoul(argv[1], nullptr, 0) : static_cast<unsigned long>(::time(nullptr));
    const int n = argc > 2 ? atoi(argv[2]) : 20000;
    printf("seed %lu\n", seed);
    std::mt19937_64 rng(seed);
    // Up to the end of year 9999, the host calendar's last.
    std::uniform_int_distribution<long long> secs(0, 253402300799LL);
    for (int i = 0; i < n; i++) {
        // Half of them near a day boundary.
        long long s = secs(rng);
        if (i % 2 == 1) s = s / 86400 * 86400 + static_cast<long long>(rng() % 3) - 1;
        if (s < 0) s = 0;
        struct clock_ymdhms dt;
        if (clock_secs_to_ymdhms(s, &dt) != 0) {
            printf("error %lld\n", s);
            continue;
        }
        printf("S %lld %lld %d %d %d %d %d %d\n", s, static_cast<long long>(dt.dt_year), dt.dt_mon, dt.dt_day,
               dt.dt_wday, dt.dt_hour, dt.dt_min, dt.dt_sec);
        // A date of its own, its day drawn within its month.
        struct clock_ymdhms d = {};
        d.dt_year = 1970 + static_cast<long long>(rng() % 8030);
        d.dt_mon = static_cast<uint8_t>(1 + rng() % 12);
        static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        d.dt_day = static_cast<uint8_t>(1 + rng() % kDays[d.dt_mon - 1]);
        d.dt_hour = static_cast<uint8_t>(rng() % 24);
        d.dt_min = static_cast<uint8_t>(rng() % 60);
        d.dt_sec = static_cast<uint8_t>(rng() % 60);
        printf("D %lld %d %d %d %d %d %lld\n", static_cast<long long>(d.dt_year), d.dt_mon, d.dt_day, d.dt_hour,
               d.dt_min, d.dt_sec, static_cast<long long>(clock_ymdhms_to_secs(&d)));
    }
    return 0;
}
