// Steps the filter's control devices share: integer arguments, the write
// check every writing command starts with, and the walk over a loaded
// match array.  The state and NAT devices both call these, so a bound or a
// permission rule is written once.
#pragma once

#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"       // ipf_addr
#include "netinet/ip_fil_obj.h"   // ipf_lock
#include "netinet/ip_fil_rule.h"  // IPF_EXP_END
#include "sys/kauth.h"

// An int argument read from or written to the command's argument area,
// which need not be aligned for int.
inline int ipf_ctl_int_in(const void* data)
{
    int v;
    libkern::memcpy(&v, data, sizeof v);
    return v;
}
inline void ipf_ctl_int_out(void* data, int v) { libkern::memcpy(data, &v, sizeof v); }

// Whether the caller of a writing open may not change the firewall.
inline bool ipf_ctl_write_denied(bool writable)
{
    return writable && kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_FIREWALL,
                                               KAUTH_REQ_NETWORK_FIREWALL_FW, nullptr, nullptr, nullptr) != 0;
}

// The lock command over a device's lock word, whatever its type.
template <class T>
int ipf_ctl_lock(void* data, T* lockp)
{
    int v = static_cast<int>(*lockp);
    const int error = ipf_lock(data, &v);
    *lockp = static_cast<T>(v);
    return error;
}

// Whether x is one of the first n values.
inline bool ipf_match_any_value(const uint32_t* vals, uint32_t n, uint32_t x)
{
    for (uint32_t i = 0; i < n; i++)
        if (vals[i] == x) return true;
    return false;
}

// Whether the first `words` words of a lie under pair = {address, mask}.
inline bool ipf_match_addr_under(const ipf_addr& a, const uint32_t* pair, int words)
{
    for (int i = 0; i < words; i++)
        if ((a.i6[i] & pair[words + i]) != pair[i]) return false;
    return true;
}

// Every element of a match array true (after its negate word) up to the end
// marker.  Elements are {command, negate, values, length}: the next one is
// length + 3 words on, the values fill the words between.  An element whose
// high half names a protocol other than `proto` ends with no match; the
// protocol is the low byte of that half, so commands with no protocol (0x100)
// hold for any object.  one(cmd, vals, nvals, avail) tests one element.
// Reads never leave the array.
template <class One>
bool ipf_match_walk(const uint32_t* array, uint32_t proto, One&& one)
{
    const uint32_t total = array[0];
    uint32_t i = 1;
    while (i < total) {
        const uint32_t cmd = array[i];
        if (cmd == IPF_EXP_END) break;
        if (total - i < 4) return false;
        const uint32_t neg = array[i + 1], nvals = array[i + 2], len = array[i + 3];
        if (len < 1 || len > total - i - 3) return false;
        const uint32_t cproto = (cmd >> 16) & 0xff;
        if ((cmd >> 16) != 0 && cproto != 0 && cproto != proto) return false;
        bool r = one(cmd, array + i + 4, nvals, len - 1);
        if (neg) r = !r;
        if (!r) return false;
        i += len + 3;
    }
    return true;
}
