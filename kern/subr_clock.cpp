// Calendar conversions between broken-down UTC (Gregorian, proleptic) and
// seconds since 1970-01-01 00:00:00 UTC.

#include "sys/clock.h"
#include "sys/errno.h"

namespace {

constexpr bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Leap years in 1 .. y.
constexpr int64_t leaps_through(int64_t y) { return y / 4 - y / 100 + y / 400; }

constexpr uint8_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

extern "C" {

time_t clock_ymdhms_to_secs(const struct clock_ymdhms* dt) {
    const int64_t year = dt->dt_year;
    if (year < POSIX_BASE_YEAR) return -1;
    // Leap days are counted for complete years only. For 2000 this is 365 * 30 + 484 - 477 = 10957
    // days.
    int64_t days = 365 * (year - POSIX_BASE_YEAR) + leaps_through(year - 1) - leaps_through(POSIX_BASE_YEAR - 1);
    for (int m = 1; m < dt->dt_mon && m <= 12; m++) days += month_days[m - 1] + (m == 2 && is_leap(year) ? 1 : 0);
    days += dt->dt_day - 1;
    // The fields are not range-checked; an excess carries over, so second 60 becomes the next
    // minute.
    const int64_t secs = days * SECS_PER_DAY + dt->dt_hour * 3600 + dt->dt_min * 60 + dt->dt_sec;
    return secs < 0 ? -1 : secs;
}

int clock_secs_to_ymdhms(time_t secs, struct clock_ymdhms* dt) {
    if (secs < 0) return EINVAL;
    int64_t days = secs / SECS_PER_DAY;
    int64_t rsec = secs % SECS_PER_DAY;
    // 1970-01-01 was a Thursday, day 4 when Sunday is 0.
    dt->dt_wday = static_cast<uint8_t>((days + 4) % 7);
    // Counted in 400-year eras from 0000-03-01, so that the leap day ends
    // each year: 719468 days from there to 1970-01-01.
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;                                    // 0 .. 146096
    // Takes out the leap days first, so that dividing by 365 gives whole years.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0 .. 399
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // 0 .. 365, from March
    // Five months from March have 153 days. For doy = 31, mp is 157 / 153 = 1, April, and the day
    // is 31 - 31 + 1 = 1.
    const int64_t mp = (5 * doy + 2) / 153;                                  // 0 = March
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began in March, so they belong to the next calendar
    // year.
    dt->dt_year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    dt->dt_mon = static_cast<uint8_t>(month);
    dt->dt_day = static_cast<uint8_t>(doy - (153 * mp + 2) / 5 + 1);
    dt->dt_hour = static_cast<uint8_t>(rsec / 3600);
    rsec %= 3600;
    dt->dt_min = static_cast<uint8_t>(rsec / 60);
    dt->dt_sec = static_cast<uint8_t>(rsec % 60);
    return 0;
}

}  // extern "C"
