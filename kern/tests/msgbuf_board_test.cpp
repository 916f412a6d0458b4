// The message buffer across a warm reboot, on the board: the area the
// boot code placed at msgbufaddr keeps its text when RAM is kept.
//
// The run that checks it boots twice (the emulator's --reboots 1) with
// the boot word "msgbuf_reboot".  The first boot finds no marker at
// msgbufaddr, adopts the area, logs the marker and resets; the second
// finds the header intact and the marker in the text, and passes.
// Without the boot word the test only adopts the area and finds its own
// marker in it, without resetting.

#include <machine/bootconfig.h>
#include <machine/cpu.h>
#include <machine/param.h>
#include <machine/pmap.h>
#include <machine/types.h>

#include "sys/ktest.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"

namespace {

constexpr size_t kMsgbufSize = 2 * PAGE_SIZE;
const char kMarker[] = "msgbuf: warm reboot marker 7f3a";

// Whether the boolean boot option w is given (and true).
bool boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

// Whether the ring's readable text holds the marker.
bool holds_marker(const struct msgbuf* mbp) {
    const int32_t bufs = mbp->msg_bufs;
    const int n = msgbuf_readable(mbp);
    const size_t mlen = sizeof kMarker - 1;
    for (int start = 0; start + static_cast<int>(mlen) <= n; ++start) {
        size_t i = 0;
        while (i < mlen && mbp->msg_bufc[(mbp->msg_bufr + start + static_cast<int32_t>(i)) % bufs] == kMarker[i])
            ++i;
        if (i == mlen) return true;
    }
    return false;
}

bool header_intact(const struct msgbuf* mbp) {
    return mbp->msg_magic == MSG_MAGIC && mbp->msg_bufs == static_cast<int32_t>(kMsgbufSize - MSGBUF_HDRSIZE) &&
           mbp->msg_bufx >= 0 && mbp->msg_bufx < mbp->msg_bufs && mbp->msg_bufr >= 0 &&
           mbp->msg_bufr < mbp->msg_bufs;
}

}  // namespace

KTEST(msgbuf, survives_warm_reboot) {
    KT_ASSERT_NE(msgbufaddr, static_cast<vaddr_t>(0));
    auto* mbp = reinterpret_cast<struct msgbuf*>(msgbufaddr);
    struct msgbuf* const saved_p = msgbufp;
    const int saved_enabled = msgbufenabled;
    const int saved_open = log_open;

    if (header_intact(mbp) && holds_marker(mbp)) {
        // The second boot: adopting keeps what the first one wrote.
        const int32_t x = mbp->msg_bufx, r = mbp->msg_bufr;
        initmsgbuf(mbp, kMsgbufSize);
        KT_EXPECT_EQ(mbp->msg_bufx, x);
        KT_EXPECT_EQ(mbp->msg_bufr, r);
        KT_EXPECT_TRUE(holds_marker(mbp));
    } else {
        initmsgbuf(mbp, kMsgbufSize);
        log_open = 1;  // the marker to the buffer only
        log(LOG_INFO, "%s\n", kMarker);
        log_open = saved_open;
        KT_EXPECT_TRUE(holds_marker(mbp));
        if (boot_word("msgbuf_reboot")) cpu_reset();
    }
    msgbufp = saved_p;
    msgbufenabled = saved_enabled;
}
