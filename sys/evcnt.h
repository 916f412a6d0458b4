// Event counters: named 64-bit counts that their owners increment with a
// plain add on ev_count.  The strings are not copied; they must live as
// long as the counter is attached.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/cdefs.h"

#define EVCNT_KIND_MISC 0
#define EVCNT_KIND_INTR 1
#define EVCNT_KIND_TRAP 2

struct evcnt {
    uint64_t ev_count;
    struct {
        struct evcnt* tqe_next;
        struct evcnt** tqe_prev;
    } ev_list;                      // link on the list of attached counters
    uint8_t ev_type;                // EVCNT_KIND_*
    uint8_t ev_grouplen;            // strlen(ev_group), truncated to 8 bits
    uint8_t ev_namelen;             // strlen(ev_name), truncated to 8 bits
    char ev_pad1;
    const struct evcnt* ev_parent;  // may be NULL
    const char* ev_group;
    const char* ev_name;
};

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct evcnt) == 32, "the 32-bit layout of the counter record");
#endif

// A counter declared statically, attached by evcnt_init through the link
// set link_set_evcnts.
#define EVCNT_INITIALIZER(type, parent, group, name) \
    {0, {nullptr, nullptr}, (type), 0, 0, 0, (parent), (group), (name)}
#define EVCNT_ATTACH_STATIC(ev) __link_set_add_rodata(evcnts, ev)

struct evcntlist {
    struct evcnt* tqh_first;
    struct evcnt** tqh_last;
};

extern "C" {
// Every attached counter, in attach order; guarded by evcnt_lock.
extern struct evcntlist allevents;
extern int evcnt_generation;  // incremented by every detach

// Sets up the list and attaches the link set's counters (start-up).
void evcnt_init(void);
// Fills the two lengths from the strings and attaches ev.
void evcnt_attach_static(struct evcnt* ev);
// Zeroes the whole record, fills it in and attaches it.
void evcnt_attach_dynamic(struct evcnt* ev, int type, const struct evcnt* parent, const char* group,
                          const char* name);
// The same, keeping the count.
void evcnt_attach_dynamic_nozero(struct evcnt* ev, int type, const struct evcnt* parent,
                                 const char* group, const char* name);
void evcnt_detach(struct evcnt* ev);
}
