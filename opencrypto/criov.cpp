// Crypto request buffers described by a struct uio: copies, location and
// walks over the concatenation of its iovecs, counted from the first byte
// of the first iovec.  The uio's offset, residual count and address space
// are never read: the segments are kernel memory the caller owns.

#include "opencrypto/cryptodev.h"

#include "lib/libkern/libkern.h"
#include "sys/systm.h"

namespace {

// Steps over whole iovecs to off; an offset on a boundary starts the
// next iovec.  False when the iovecs run out first.
bool skip(const struct uio* uio, int& ind, int& off) {
    ind = 0;
    while (off > 0) {
        if (ind >= uio->uio_iovcnt) return false;
        const size_t len = uio->uio_iov[ind].iov_len;
        if (static_cast<size_t>(off) < len) break;
        off -= static_cast<int>(len);
        ind++;
    }
    return true;
}

uint8_t* base(const struct uio* uio, int ind) { return static_cast<uint8_t*>(uio->uio_iov[ind].iov_base); }

size_t piece(const struct uio* uio, int ind, int off, int len) {
    const size_t room = uio->uio_iov[ind].iov_len - static_cast<size_t>(off);
    return room < static_cast<size_t>(len) ? room : static_cast<size_t>(len);
}

}  // namespace

extern "C" {

void cuio_copydata(struct uio* uio, int off, int len, void* cp) {
    if (off < 0) panic("cuio_copydata: off %d < 0", off);
    if (len < 0) panic("cuio_copydata: len %d < 0", len);
    int ind;
    if (!skip(uio, ind, off)) panic("iov_copydata: empty in skip");
    auto* dst = static_cast<uint8_t*>(cp);
    while (len > 0) {
        if (ind >= uio->uio_iovcnt) panic("cuio_copydata: empty");
        const size_t count = piece(uio, ind, off, len);
        libkern::memcpy(dst, base(uio, ind) + off, count);
        dst += count;
        len -= static_cast<int>(count);
        off = 0;
        ind++;
    }
}

void cuio_copyback(struct uio* uio, int off, int len, const void* cp) {
    if (off < 0) panic("cuio_copyback: off %d < 0", off);
    if (len < 0) panic("cuio_copyback: len %d < 0", len);
    int ind;
    if (!skip(uio, ind, off)) return;
    auto* src = static_cast<const uint8_t*>(cp);
    while (len > 0) {
        // What does not fit is dropped.
        if (ind >= uio->uio_iovcnt) return;
        const size_t count = piece(uio, ind, off, len);
        libkern::memcpy(base(uio, ind) + off, src, count);
        src += count;
        len -= static_cast<int>(count);
        off = 0;
        ind++;
    }
}

int cuio_getptr(struct uio* uio, int loc, int* off) {
    if (loc < 0 || uio->uio_iovcnt <= 0) return -1;
    int ind = 0;
    for (; ind < uio->uio_iovcnt; ind++) {
        const size_t len = uio->uio_iov[ind].iov_len;
        if (static_cast<size_t>(loc) < len) {
            *off = loc;
            return ind;
        }
        loc -= static_cast<int>(len);
    }
    // The position just past the last byte.
    if (loc == 0) {
        *off = static_cast<int>(uio->uio_iov[ind - 1].iov_len);
        return ind - 1;
    }
    return -1;
}

int cuio_apply(struct uio* uio, int off, int len, int (*f)(void*, void*, unsigned int), void* arg) {
    if (len < 0) panic("%s: len %d < 0", "cuio_apply", len);
    if (off < 0) panic("%s: off %d < 0", "cuio_apply", off);
    int ind;
    if (!skip(uio, ind, off)) panic("cuio_apply: out of ivecs before data in uio");
    while (len > 0) {
        if (ind >= uio->uio_iovcnt) panic("cuio_apply: out of ivecs when processing uio");
        const size_t count = piece(uio, ind, off, len);
        // An empty iovec holds nothing to hand on.
        if (count == 0) {
            ind++;
            continue;
        }
        const int rval = (*f)(arg, base(uio, ind) + off, static_cast<unsigned int>(count));
        if (rval != 0) return rval;
        len -= static_cast<int>(count);
        off = 0;
        ind++;
    }
    return 0;
}

}  // extern "C"
