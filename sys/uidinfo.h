// Per-user counts: processes, threads, advisory locks and socket-buffer
// bytes for each user id (kern/kern_uidinfo.cpp).
//
// Entries are made on first use and never freed; chains only grow at the
// head by compare-and-swap, so lookups take no lock.  The counters change
// by atomic addition only.
#pragma once

#include <stdint.h>

#include <machine/types.h>

struct uidinfo {
    struct uidinfo* ui_next;  // next entry of the hash chain
    uint32_t ui_uid;
    volatile uint32_t ui_proccnt;
    volatile uint32_t ui_lwpcnt;
    volatile uint32_t ui_lockcnt;
    volatile uint32_t ui_sbsize;
};

extern "C" {
// The chains and their mask (a uid's chain is uid & uihash).
extern struct uidinfo** uihashtbl;
extern u_long uihash;

// Creates the table, uid 0's entry and kern.uidinfo.  Start-up, once.
void uid_init(void);
// uid's entry, made if needed; may sleep, never fails.
struct uidinfo* uid_find(uint32_t uid);
// Add diff (may be negative) to uid's process or thread count; the new count.
int chgproccnt(uint32_t uid, int diff);
int chglwpcnt(uint32_t uid, int diff);
// Moves uip's socket-buffer total by to - *hiwat.  Growth that takes the
// total past xmax is undone and gives 0; otherwise *hiwat = to and 1.
int chgsbsize(struct uidinfo* uip, u_long* hiwat, u_long to, uint64_t xmax);
}
