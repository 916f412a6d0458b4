// I/O statistics records and their three read-only nodes under hw.

#include "sys/iostat.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

struct iostatlist_head iostatlist = {nullptr, &iostatlist.tqh_first};
int iostat_count;
krwlock_t iostatlist_lock;

namespace {

using stats_list = itailq<&iostat_entry::io_link>;

constexpr int kUsecPerSec = 1000000;

// a - b, with the microseconds kept in 0..999999.
struct timeval tv_sub(const struct timeval& a, const struct timeval& b) {
    struct timeval r = {a.tv_sec - b.tv_sec, a.tv_usec - b.tv_usec};
    if (r.tv_usec < 0) {
        r.tv_sec--;
        r.tv_usec += kUsecPerSec;
    }
    return r;
}

void tv_add(struct timeval* a, const struct timeval& b) {
    a->tv_sec += b.tv_sec;
    a->tv_usec += b.tv_usec;
    if (a->tv_usec >= kUsecPerSec) {
        a->tv_sec++;
        a->tv_usec -= kUsecPerSec;
    }
}

// The name lists: the names of the records (disks only when disk_only),
// one NUL-terminated string with single blanks between the names.  A
// piece that does not fit ends the list without error.
int iostati_getnames(int disk_only, SYSCTLFN_ARGS) {
    if (newp != nullptr) return EPERM;
    if (namelen != 0) return EINVAL;
    if (oldlenp == nullptr) return EINVAL;

    rw_guard hold(&iostatlist_lock, RW_READER);
    if (oldp == nullptr) {
        size_t need = 0;
        for (struct iostat_entry* st : stats_list(iostatlist)) {
            if (disk_only && st->io_type != IOSTAT_DISK) continue;
            need += strlen(st->io_name) + 1;
        }
        *oldlenp = need;
        return 0;
    }

    char* where = static_cast<char*>(oldp);
    const size_t room = *oldlenp;
    size_t pos = 0;
    bool first = true;
    int error = 0;
    for (struct iostat_entry* st : stats_list(iostatlist)) {
        if (disk_only && st->io_type != IOSTAT_DISK) continue;
        char piece[IOSTATNAMELEN + 2];
        const size_t n = static_cast<size_t>(kern::snprintf(piece, sizeof piece, "%s%s", first ? "" : " ", st->io_name));
        // Each piece goes out with its NUL; the next one starts on it.
        if (n + 1 > room - pos) break;
        error = sysctl_copyout(l, piece, where + pos, n + 1);
        if (error != 0) break;
        pos += n;
        first = false;
    }
    *oldlenp = pos;
    return error;
}

int sysctl_hw_disknames(SYSCTLFN_ARGS) { return iostati_getnames(1, SYSCTLFN_CALL(rnode)); }

int sysctl_hw_iostatnames(SYSCTLFN_ARGS) { return iostati_getnames(0, SYSCTLFN_CALL(rnode)); }

void fill_record(struct iostat_record* r, const struct iostat_entry* st) {
    memcpy(r->name, st->io_name, sizeof r->name);
    r->busy = st->io_busy;
    r->xfer = st->io_reads + st->io_writes;
    r->seek = st->io_seeks;
    r->bytes = st->io_bytes_read + st->io_bytes_written;
    r->attachtime_sec = static_cast<uint32_t>(st->io_attach_time.tv_sec);
    r->attachtime_usec = static_cast<uint32_t>(st->io_attach_time.tv_usec);
    r->timestamp_sec = static_cast<uint32_t>(st->io_timestamp.tv_sec);
    r->timestamp_usec = static_cast<uint32_t>(st->io_timestamp.tv_usec);
    r->time_sec = static_cast<uint32_t>(st->io_busy_time.tv_sec);
    r->time_usec = static_cast<uint32_t>(st->io_busy_time.tv_usec);
    r->rxfer = st->io_reads;
    r->rbytes = st->io_bytes_read;
    r->wxfer = st->io_writes;
    r->wbytes = st->io_bytes_written;
}

// The statistics records, at the caller's record size (the first extra
// name component; 16, the names alone, without one).  At most the 104
// bytes of a record are copied per slot; the slots advance by the
// caller's size.
int sysctl_hw_iostats(SYSCTLFN_ARGS) {
    if (newp != nullptr) return EPERM;
    if (oldlenp == nullptr) return EINVAL;
    // A size of 0 or less would never advance.
    const size_t r = namelen == 0 ? IOSTATNAMELEN : name[0] > 0 ? static_cast<size_t>(name[0]) : 0;
    if (r == 0) return EINVAL;

    rw_guard hold(&iostatlist_lock, RW_READER);
    if (oldp == nullptr) {
        *oldlenp = static_cast<size_t>(iostat_count) * r;
        return 0;
    }
    char* where = static_cast<char*>(oldp);
    size_t left = *oldlenp;
    size_t copied = 0;
    int error = 0;
    struct iostat_record rec;
    memset(&rec, 0, sizeof rec);
    const size_t n = r < sizeof rec ? r : sizeof rec;
    for (struct iostat_entry* st : stats_list(iostatlist)) {
        if (left < r) break;
        fill_record(&rec, st);
        error = sysctl_copyout(l, &rec, where, n);
        if (error != 0) break;
        where += r;
        left -= r;
        copied++;
    }
    *oldlenp = copied * r;
    return error;
}

struct hw_node {
    int num;
    int type;
    const char* name;
    const char* desc;
    sysctlfn func;
};

constexpr hw_node kNodes[] = {
    {HW_DISKNAMES, SYSCTL_T_STRING, "disknames", "List of disk drives present", sysctl_hw_disknames},
    {HW_IOSTATNAMES, SYSCTL_T_STRING, "iostatnames", "I/O stats are being collected for these devices",
     sysctl_hw_iostatnames},
    {HW_IOSTATS, SYSCTL_T_STRUCT, "iostats", "Statistics on device I/O operations", sysctl_hw_iostats},
};

constexpr int kCtlHw = 6;

}  // namespace

void iostat_init(void) {
    rw_init(&iostatlist_lock);
    for (const hw_node& n : kNodes)
        (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, n.type, n.name,
                             n.desc, n.func, 0, nullptr, 0, kCtlHw, n.num, SYSCTL_PATH_END);
}

struct iostat_entry* iostat_alloc(int type, void* parent, const char* name) {
    auto* st = static_cast<struct iostat_entry*>(kmem_zalloc(sizeof(struct iostat_entry), KM_SLEEPOK));
    if (st == nullptr) panic("iostat_alloc: cannot allocate memory for stats buffer");
    st->io_parent = parent;
    st->io_type = type;
    strlcpy(st->io_name, name, sizeof st->io_name);
    getmicrouptime(&st->io_attach_time);

    rw_guard hold(&iostatlist_lock, RW_WRITER);
    stats_list(iostatlist).insert_tail(st);
    iostat_count++;
    return st;
}

void iostat_free(struct iostat_entry* st) {
    {
        rw_guard hold(&iostatlist_lock, RW_WRITER);
        if (iostat_count == 0) panic("iostat_free: iostat_count == 0");
        stats_list(iostatlist).remove(st);
        iostat_count--;
    }
    kmem_free(st, sizeof *st);
}

struct iostat_entry* iostat_find(const char* name) {
    rw_guard hold(&iostatlist_lock, RW_READER);
    for (struct iostat_entry* st : stats_list(iostatlist))
        if (strcmp(st->io_name, name) == 0) return st;
    return nullptr;
}

void iostat_busy(struct iostat_entry* st) {
    if (st->io_busy++ == 0) getmicrouptime(&st->io_timestamp);
}

// Busy time runs from the 0 -> 1 step of iostat_busy; every completion
// adds the time since the last event, so the total is the time at least
// one transfer was outstanding.
void iostat_unbusy(struct iostat_entry* st, long bcount, int read) {
    if (st->io_busy == 0) {
        kern::printf("%s: busy < 0\n", st->io_name);
        panic("iostat_unbusy");
    }
    st->io_busy--;
    struct timeval now;
    getmicrouptime(&now);
    tv_add(&st->io_busy_time, tv_sub(now, st->io_timestamp));
    st->io_timestamp = now;
    if (bcount > 0) {
        if (read) {
            st->io_bytes_read += static_cast<uint64_t>(bcount);
            st->io_reads++;
        } else {
            st->io_bytes_written += static_cast<uint64_t>(bcount);
            st->io_writes++;
        }
    }
}

bool iostat_isbusy(struct iostat_entry* st) { return st->io_busy != 0; }

void iostat_seek(struct iostat_entry* st) { st->io_seeks++; }
