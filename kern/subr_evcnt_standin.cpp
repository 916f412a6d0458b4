// Stand-ins for the event-counter list, until the event counters land:
// attaching fills the record (the count kept or zeroed) and links it on no
// list; detaching does nothing.  Weak, so the real ones replace them.

#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "sys/evcnt.h"

// stand-in: event counters
__attribute__((weak)) void evcnt_attach_dynamic_nozero(struct evcnt* ev, int type, const struct evcnt* parent, const char* group,
                                 const char* name) {
    ev->ev_type = static_cast<uint8_t>(type);
    ev->ev_parent = parent;
    ev->ev_group = group;
    ev->ev_name = name;
    ev->ev_grouplen = static_cast<uint8_t>(libkern::strlen(group));
    ev->ev_namelen = static_cast<uint8_t>(libkern::strlen(name));
}

__attribute__((weak)) void evcnt_attach_dynamic(struct evcnt* ev, int type, const struct evcnt* parent, const char* group,
                          const char* name) {
    libkern::memset(ev, 0, sizeof *ev);
    evcnt_attach_dynamic_nozero(ev, type, parent, group, name);
}

__attribute__((weak)) void evcnt_detach(struct evcnt*) {}
