// A trace target over a file in host memory, for the host tests of the
// trace writer and the sample-trace program: no writer thread; the test
// takes the queue and hands it to ktrwrite itself.
#pragma once

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/kern_ktrace_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/uio.h"

namespace ktrace_host {

// What one write call saw and did.
struct write_call {
    int segments;
    size_t resid;
};

// The file's contents and a script: call n (0-based) takes at most
// limit(n) bytes (SIZE_MAX: all) and returns result(n).
struct memfile {
    std::string data;
    std::vector<write_call> calls;
    std::function<size_t(size_t)> limit = [](size_t) { return SIZE_MAX; };
    std::function<int(size_t)> result = [](size_t) { return 0; };
};

inline int mem_write(struct file* fp, off_t* offset, struct uio* uio, kauth_cred_t, int flags) {
    auto* m = static_cast<memfile*>(fp->f_data);
    const size_t n = m->calls.size();
    m->calls.push_back({uio->uio_iovcnt, uio->uio_resid});
    const int error = m->result(n);
    if (error != 0) return error;
    size_t want = uio->uio_resid < m->limit(n) ? uio->uio_resid : m->limit(n);
    std::string chunk(want, '\0');
    if (const int e = uiomove(chunk.data(), want, uio); e != 0) return e;
    m->data += chunk;
    if (flags & FILEIO_ADVANCE_OFFSET) *offset += static_cast<off_t>(want);
    return 0;
}

inline const struct fileops mem_ops = {
    nullptr, mem_write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Tracing's start-up, once per program.
inline void tracing_up() {
    kauth_test::scopes_up();
    if (ktrace_lock == nullptr) ktrinit();
}

// A target over m held by one reference (the caller's), on no list.
struct target {
    struct file fp {};
    struct ktrace_target ktd {};
    explicit target(memfile* m) {
        fp.f_type = FTYPE_VNODE;
        fp.f_ops = &mem_ops;
        fp.f_data = m;
        fp.f_count = 1;
        fp.f_flag = FWRITE;
        ktd.queue.first = nullptr;
        ktd.queue.last = &ktd.queue.first;
        callout_init(&ktd.wake_callout, CALLOUT_MPSAFE);
        cv_init(&ktd.drain_cv, "ktrsync");
        cv_init(&ktd.writer_cv, "ktrwait");
        // Every record wakes the writer at once: no callout is armed.
        ktd.wake_count = -1;
        ktd.refs = 1;
        ktd.file = &fp;
    }
    ~target() {
        callout_destroy(&ktd.wake_callout);
        cv_destroy(&ktd.drain_cv);
        cv_destroy(&ktd.writer_cv);
    }
    // The queue, detached as the writer does.
    struct ktrace_entry* take() {
        struct ktrace_entry* kte = ktd.queue.first;
        ktd.queue.first = nullptr;
        ktd.queue.last = &ktd.queue.first;
        ktd.queued = 0;
        return kte;
    }
};

// The calling thread as an LWP of p, traced to t with flags; undone when
// this goes.
struct traced_lwp {
    struct lwp* l;
    struct proc* saved_proc;
    int saved_lid;
    struct proc* p;
    traced_lwp(struct proc* tp, target* t, int flags) : l(curlwp), saved_proc(curlwp->l_proc), saved_lid(curlwp->l_lid), p(tp) {
        l->l_proc = p;
        l->l_lid = 1;
        mutex_enter(ktrace_lock);
        t->ktd.refs++;
        ktrace_on++;
        mutex_exit(ktrace_lock);
        p->p_tracep = &t->ktd;
        p->p_traceflag = flags;
    }
    ~traced_lwp() {
        ktrderef(p);
        l->l_proc = saved_proc;
        l->l_lid = saved_lid;
    }
};

}  // namespace ktrace_host
