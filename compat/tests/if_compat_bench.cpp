// Instruction cost of the old-code translation every interface request
// pays (doifioctl asks compat_cvtcmd first), profiled by
// tools/bench-kernel.sh: current codes, which it returns as they are, and
// the dearest old ones to look up.

#include "compat/common/if_compat.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/sockio.h"

namespace {

// A name no interface has: the translation comes before the lookup.
void request(u_long cmd, int want) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, "nosuch0", 7);
    KT_EXPECT_EQ(doifioctl(nullptr, cmd, &ifr, nullptr), want);
}

}  // namespace

KTEST(bench, cvtcmd_current) {
    static const u_long kCodes[] = {SIOCGIFFLAGS, SIOCGIFMTU, 0xc0906921u, SIOCSIFFLAGS};
    for (int i = 0; i < 250; i++)
        for (u_long c : kCodes) request(c, ENXIO);
}

// The dearest old codes: the last explicit row, the last candidate, and a
// code of the old length that is neither.
KTEST(bench, cvtcmd_old) {
    static const u_long kCodes[] = {0xC0206935u, 0xC02069F7u, 0x80206920u};
    for (int i = 0; i < 250; i++)
        for (u_long c : kCodes) request(c, ENXIO);
    KT_EXPECT_EQ(compat_cvtcmd(0xC02069F7u), 0xC09069F7u);
}
