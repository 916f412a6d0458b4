// For board tests that check what the kernel logs: a message buffer of
// the test's own for a scope (the test image may have none), the one in
// use put back after.
#pragma once

#include "lib/libkern/libkern.h"
#include "sys/msgbuf.h"

namespace ktest_log {

struct own_msgbuf {
    alignas(8) static inline char buf[4096];
    struct msgbuf* const saved = msgbufp;
    const int saved_enabled = msgbufenabled;
    own_msgbuf() { initmsgbuf(buf, sizeof buf); }
    ~own_msgbuf() {
        msgbufp = saved;
        msgbufenabled = saved_enabled;
    }
    // Occurrences of text in what was logged.
    int count(const char* text) const {
        const struct msgbuf* mbp = reinterpret_cast<const struct msgbuf*>(buf);
        const int n = msgbuf_readable(mbp);
        const int len = static_cast<int>(libkern::strlen(text));
        int found = 0;
        for (int start = 0; start + len <= n; start++) {
            int i = 0;
            while (i < len && mbp->msg_bufc[(mbp->msg_bufr + start + i) % mbp->msg_bufs] == text[i]) i++;
            if (i == len) found++;
        }
        return found;
    }
};

}  // namespace ktest_log
