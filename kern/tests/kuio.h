// A uio over one kernel buffer, for tests that call device and discipline
// read and write routines directly.
#pragma once

#include <stddef.h>
#include "lib/libkern/libkern.h"

#include "sys/uio.h"

struct kuio {
    struct iovec iov;
    struct uio uio;
    kuio(void* buf, size_t len, enum uio_rw rw) {
        iov.iov_base = buf;
        iov.iov_len = len;
        memset(&uio, 0, sizeof uio);
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = len;
        uio.uio_rw = rw;
        uio_setup_sysspace(&uio);
    }
};
