// STAND-INS for the services the CPU identification uses before their
// owners provide them: the boot-argument parser (boolean options only),
// the machine model string of the machine-independent CPU layer, and the
// attachment of event counters (in the host build, which has no other).
// Weak, so the real ones replace them; this file goes when they have
// landed.

#include <stdarg.h>

#include "lib/libkern/libkern.h"
#include "sys/evcnt.h"
#include "sys/systm.h"

namespace {
bool blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

// Boolean options only ("name", "!name", "name=N"); anything else is "not
// found".  Returns 1 when found, 0 otherwise.
__attribute__((weak)) int get_bootconf_option(char* opts, const char* name, int type, void* result) {
    if ((type & 7) != 0 || opts == nullptr) return 0;
    const char* p = opts;
    for (;;) {
        while (blank(*p)) ++p;
        if (*p == '\0') return 0;
        bool neg = false;
        if (*p == '!') {
            neg = true;
            ++p;
        }
        const char* w = p;
        while (*p != '\0' && !blank(*p) && *p != '=') ++p;
        const long len = p - w;
        bool match = len > 0;
        for (long i = 0; match && i < len; ++i)
            if (name[i] != w[i]) match = false;
        if (match) {
            int v = neg ? 0 : 1;
            if (*p == '=') {
                ++p;
                long n = 0;
                while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
                v = n != 0;
            }
            *static_cast<int*>(result) = v;
            return 1;
        }
        while (*p != '\0' && !blank(*p)) ++p;
    }
}

__attribute__((weak)) char cpu_model[128];

__attribute__((weak)) void cpu_setmodel(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kern::vsnprintf(cpu_model, sizeof cpu_model, fmt, ap);
    va_end(ap);
}

__attribute__((weak)) const char* cpu_getmodel(void) { return cpu_model; }

// Fills the record, keeps the count, links it on no list.
__attribute__((weak)) void evcnt_attach_dynamic_nozero(struct evcnt* ev, int type,
                                                       const struct evcnt* parent,
                                                       const char* group, const char* name) {
    ev->ev_type = static_cast<uint8_t>(type);
    ev->ev_parent = parent;
    ev->ev_group = group;
    ev->ev_name = name;
    ev->ev_grouplen = static_cast<uint8_t>(libkern::strlen(group));
    ev->ev_namelen = static_cast<uint8_t>(libkern::strlen(name));
}
