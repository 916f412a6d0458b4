// The release-5.0 random-source requests: the current request is issued
// through the file's own ioctl operation and each source widened to the
// old record.

#include "compat/common/rnd_compat.h"

#include "dev/rnd.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/rndio.h"

static_assert(RND_IOC_SIZE(RNDGETSRCNUM50) == sizeof(struct rndstat50));
static_assert(RND_IOC_SIZE(RNDGETSRCNAME50) == sizeof(struct rndstat_name50));

namespace {

void widen(const rndsource_t* r, struct rndsource50* o) {
    memset(o, 0, sizeof *o);
    const size_t n = strnlen(r->name, sizeof o->name - 1);
    memcpy(o->name, r->name, n);
    o->total = r->total;
    o->type = r->type;
    o->flags = r->flags;
}

}  // namespace

extern "C" {

int compat_50_rnd_ioctl(struct file* fp, unsigned long cmd, void* data) {
    switch (cmd) {
    case RNDGETSRCNAME50: {
        auto* old = static_cast<struct rndstat_name50*>(data);
        rndstat_name_t cur;
        memset(&cur, 0, sizeof cur);
        memcpy(cur.name, old->name, sizeof cur.name);
        const int error = fp->f_ops->fo_ioctl(fp, RNDGETSRCNAME, &cur);
        if (error != 0) return error;
        widen(&cur.source, &old->source);
        return 0;
    }
    case RNDGETSRCNUM50: {
        auto* old = static_cast<struct rndstat50*>(data);
        if (old->count > RND50_MAXSTATCOUNT) return EINVAL;
        rndstat_t cur;
        memset(&cur, 0, sizeof cur);
        cur.start = old->start;
        cur.count = old->count;
        const int error = fp->f_ops->fo_ioctl(fp, RNDGETSRCNUM, &cur);
        if (error != 0) return error;
        // The device never returns more than asked; the bound keeps a
        // wrong answer inside both arrays.
        const uint32_t n = cur.count < old->count ? cur.count : old->count;
        for (uint32_t i = 0; i < n; i++) widen(&cur.source[i], &old->source[i]);
        memset(&old->source[n], 0, (RND50_MAXSTATCOUNT - n) * sizeof old->source[0]);
        old->count = n;
        return 0;
    }
    default:
        return ENOTTY;
    }
}

}  // extern "C"
