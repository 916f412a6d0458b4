// I/O statistics records: one per disk, tape drive or network file system
// mount, kept on iostatlist in creation order and exported read-only
// through hw.disknames, hw.iostatnames and hw.iostats.
//
// Locking: iostatlist and iostat_count change only with iostatlist_lock
// held as writer; lookups and the sysctl handlers hold it as reader.  The
// counters inside a record are the owner's: a driver serialises
// iostat_busy/iostat_unbusy on one record with its own lock or a raised
// interrupt level.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

#include "sys/rwlock.h"

#define IOSTATNAMELEN 16

// io_type
#define IOSTAT_DISK 0
#define IOSTAT_TAPE 1
#define IOSTAT_NFS 2

// The numbers of the nodes under hw.
#define HW_DISKNAMES 8
#define HW_IOSTATS 9
#define HW_IOSTATNAMES 15

struct iostat_entry {
    char io_name[IOSTATNAMELEN];  // NUL-terminated, at most 15 characters
    void* io_parent;              // the owner (a struct disk for disks)
    int io_type;                  // IOSTAT_*
    int io_busy;                  // transfers in progress
    uint64_t io_reads;
    uint64_t io_writes;
    uint64_t io_seeks;
    uint64_t io_bytes_read;
    uint64_t io_bytes_written;
    struct timeval io_attach_time;  // uptime at creation
    struct timeval io_timestamp;    // uptime of the last busy/unbusy event
    struct timeval io_busy_time;    // accumulated time with io_busy > 0
    struct {
        struct iostat_entry* tqe_next;
        struct iostat_entry** tqe_prev;
    } io_link;  // on iostatlist (iostatlist_lock)
};

struct iostatlist_head {
    struct iostat_entry* tqh_first;
    struct iostat_entry** tqh_last;
};

// The record hw.iostats gives per statistics entry: little-endian, every
// field naturally aligned, built field by field from a struct iostat_entry.
struct iostat_record {
    char name[IOSTATNAMELEN];
    int32_t busy;
    uint32_t reserved;  // always 0
    uint64_t xfer;      // reads + writes
    uint64_t seek;
    uint64_t bytes;     // read + written
    uint32_t attachtime_sec;  // low 32 bits of the uptime seconds
    uint32_t attachtime_usec;
    uint32_t timestamp_sec;
    uint32_t timestamp_usec;
    uint32_t time_sec;  // busy time
    uint32_t time_usec;
    uint64_t rxfer;
    uint64_t rbytes;
    uint64_t wxfer;
    uint64_t wbytes;
};
static_assert(sizeof(struct iostat_record) == 104, "hw.iostats record");
static_assert(offsetof(struct iostat_record, busy) == 16);
static_assert(offsetof(struct iostat_record, xfer) == 24);
static_assert(offsetof(struct iostat_record, attachtime_sec) == 48);
static_assert(offsetof(struct iostat_record, time_sec) == 64);
static_assert(offsetof(struct iostat_record, rxfer) == 72);
static_assert(offsetof(struct iostat_record, wbytes) == 96);

extern struct iostatlist_head iostatlist;
extern int iostat_count;
extern krwlock_t iostatlist_lock;

extern "C" {
// Once, from the start-up sequence: the list lock and the three hw nodes.
void iostat_init(void);

// A zero-filled record appended to iostatlist; may sleep.  name is copied
// (at most 15 characters kept).
struct iostat_entry* iostat_alloc(int type, void* parent, const char* name);
void iostat_free(struct iostat_entry* stats);
// The first record named name, or null.
struct iostat_entry* iostat_find(const char* name);

void iostat_busy(struct iostat_entry* stats);
// bcount: bytes actually moved; read: non-zero for a read.
void iostat_unbusy(struct iostat_entry* stats, long bcount, int read);
bool iostat_isbusy(struct iostat_entry* stats);
void iostat_seek(struct iostat_entry* stats);
}
