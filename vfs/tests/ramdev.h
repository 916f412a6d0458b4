// A RAM block device behind a test vnode, for the buffer-cache tests: the
// vnode's strategy moves bytes between the buffer and the device's memory
// and completes the request at once, or later (held until the test
// completes it, or from a callout so that the waiting thread really
// sleeps).  It counts what it was asked to do.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/buf.h"
#include "sys/callout.h"
#include "sys/mount.h"
#include "sys/vnode.h"

namespace ramdev {

// now: inside the strategy call; held: when the test says; callout: one
// tick later; thread: by the "ramdevd" thread, woken by the strategy call,
// which runs once the requester sleeps (as_interrupt then plays a
// hardware interrupt around biodone).
enum class completion { now, held, callout, thread };

constexpr int kMaxHeld = 32;
constexpr size_t kBytes = 256 * 1024;

struct device {
    uint8_t* data;        // bytes of them, from kmem (kept across opens of one size)
    size_t bytes;
    completion mode;
    int reads, writes;    // strategy calls
    int fail_next;        // the next transfer fails with this, once
    int short_next;       // the next transfer moves this many bytes fewer, once
    struct buf* held[kMaxHeld];
    int nheld;
    int putpages_calls;
    int putpages_flags;   // of the last call
    int fsync_calls;
    bool as_interrupt;    // thread mode: complete as from an interrupt
    int completed;        // requests completed
};
extern device dev;

struct vnode_fixture {
    struct vnode vn;
    struct mount mnt;
};

// The buffer cache made once (bufinit; bufinit2 is the caller's, after
// its soft interrupts exist), a fresh device and a
// fresh vnode on it, of type VREG on a mount with 512-byte blocks; the
// device holds `bytes` (zeroed).
struct vnode* open(size_t bytes = kBytes);
// Discards the vnode's buffers unwritten and checks that none is left
// busy or held.
void close(struct vnode* vp);
// Completes the held requests in order; as_interrupt: from a played
// hardware interrupt (the "bio" soft interrupt finishes them).
int complete_held(bool as_interrupt);
// The device's block (512 bytes) as written last.
const uint8_t* block(int64_t blkno);

}  // namespace ramdev
