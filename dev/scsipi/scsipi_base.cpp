// The SCSI/ATAPI midlayer's execution core: transfer records with their
// openings and tags, the periph table of each channel, the wait queue and
// the order it is served in, completion from the adapters, the decisions
// after an error (retry, fetch sense, back off, fail), the per-channel
// completion thread, freezes, events and draining.
//
// Everything runs at splbio (uniprocessor).  Adapters are called for
// AREQ_RUN_XFER with the level restored; the other requests are sent with
// it raised.

#include <machine/intr.h>

#include "dev/scsipi/scsipiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/bitops.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/clock_intr.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr int kPriBio = 0;       // sleeps of the block-I/O layer
constexpr int kPoolPrime = 24;   // enough for the disk's start routine at interrupt level
// Requeues without a retry spent (power-on UNIT ATTENTION, TASK SET FULL,
// adapter requeue) are otherwise unbounded: a device stuck answering one of
// them would hold its issuer for ever.
constexpr int kMaxRequeue = 256;
// Nor may they hold it longer than this, however few (a unit becoming ready
// is asked again only every 5 seconds).
constexpr int kMaxRequeueSeconds = 120;

// A cache over the pool: the completion of every command frees a record,
// often at interrupt level.
pool_cache_t scsipi_xfer_cache;
// Set before the pool is built and never cleared, so scsipi_channel_init can call scsipi_init for
// each channel and the later calls return at once.
bool scsipi_inited;

using chan_queue = itailq<&scsipi_xfer::channel_q>;
using periph_xfers = itailq<&scsipi_xfer::device_q>;
using periph_bucket = ilist<&scsipi_periph::periph_hash>;

// The wrapper is built on the spot over the head kept in the channel, so a change made through it
// is a change to the channel's own queue. Both channel queues link records through channel_q, so a
// record must leave one before it is put on the other.
chan_queue waitq(struct scsipi_channel* chan) { return chan_queue(chan->chan_queue); }
chan_queue completeq(struct scsipi_channel* chan) { return chan_queue(chan->chan_complete); }

void printaddr(struct scsipi_periph* periph) { periph->periph_channel->chan_bustype->bustype_printaddr(periph); }

// Folds both numbers in as eight bytes each, low byte first. Since 257 is 1 modulo 256, the low
// eight bits are just 5 (from 5381) plus the sum of the bytes: 2:1 gives 8, and so does 1:2.
// Different units can thus share a bucket, which is why scsipi_lookup_periph compares target and
// LUN again. The mask needs a bucket count that is a power of two.
uint32_t periph_hash(int target, int lun) {
    uint32_t h = 5381;
    const int64_t t = target, l = lun;
    for (int i = 0; i < 8; i++) h = h * 257 + static_cast<uint8_t>(static_cast<uint64_t>(t) >> (8 * i));
    h *= 257;
    for (int i = 0; i < 8; i++) h = h * 257 + static_cast<uint8_t>(static_cast<uint64_t>(l) >> (8 * i));
    return h & (SCSIPI_CHAN_PERIPH_BUCKETS - 1);
}

// Adapter resources: the channel's openings or the adapter's.
bool get_resource(struct scsipi_channel* chan) {
    // A reference, so the decrement below reaches the counter itself. put_resource picks the
    // counter by the same flag; CF_OPENINGS must not change while commands are out, or one counter
    // would leak into the other.
    int& count = (chan->chan_flags & CF_OPENINGS) ? chan->chan_openings : chan->chan_adapter->adapt_openings;
    if (count <= 0) return false;
    count--;
    return true;
}

void put_resource(struct scsipi_channel* chan) {
    if (chan->chan_flags & CF_OPENINGS)
        chan->chan_openings++;
    else
        chan->chan_adapter->adapt_openings++;
}

// A set bit means a free tag, and the lowest one is taken: word 1, bit 5 is tag 37. The caller
// holds splbio, as the search and the clearing of the bit must not be split by a completion that
// returns a tag.
void get_tag(struct scsipi_periph* periph, struct scsipi_xfer* xs) {
    for (int word = 0; word < SCSIPI_NTAGWORDS; word++) {
        if (periph->periph_freetags[word] == 0) continue;
        const int bit = lowest_set_bit(periph->periph_freetags[word]);
        periph->periph_freetags[word] &= ~(1u << bit);
        const int tag = word * 32 + bit;
        // scsipi_run_queue sends only while periph_sent is below periph_openings, and the lowest
        // free tag is never above the number in use: with two commands out it is at most 2. A
        // larger tag therefore means the counts have gone astray; it is reported and still used.
        if (tag >= periph->periph_openings) {
            printaddr(periph);
            kern::printf("WARNING: tag %d greater than available openings %d\n", tag, periph->periph_openings);
        }
        xs->xs_tag_id = static_cast<uint8_t>(tag);
        return;
    }
    // Openings never exceed the adapter's per-periph maximum, which the
    // bus attachment clamps to 256.
    panic("scsipi_get_tag: all 256 tags of %d:%d in use", periph->periph_target, periph->periph_lun);
}

// The inverse of get_tag: tag 37 goes back to word 37 >> 5 = 1, bit 37 & 31 = 5.
void put_tag(struct scsipi_periph* periph, int tag) { periph->periph_freetags[tag >> 5] |= 1u << (tag & 31); }

// Every command starts from a zeroed record: ten block stores of four
// words clear it, where the library fill spends as much again on its
// alignment and length tests before the first store.
inline void clear_xfer(struct scsipi_xfer* xs) {
#if defined(__arm__)
    // Ten stores of 16 bytes make exactly 160. When the record changes size the build stops here,
    // and the repeat count below has to be changed together with this number.
    static_assert(sizeof(struct scsipi_xfer) == 160 && alignof(struct scsipi_xfer) >= 4,
                  "clear_xfer stores 160 bytes");
    // The registers are pinned because a stmia register list is written in ascending order, which
    // a free choice by the compiler would not guarantee.
    register uint32_t a0 asm("r4") = 0;
    register uint32_t a1 asm("r5") = 0;
    register uint32_t a2 asm("r6") = 0;
    register uint32_t a3 asm("r7") = 0;
    void* p = xs;
    // The store advances its pointer, so a copy of xs is passed as a read-write operand and xs
    // itself stays intact. The memory clobber tells the compiler that the record's fields have
    // changed.
    asm volatile(
        ".rept 10\n\t"
        "stmia %[p]!, {%[a0], %[a1], %[a2], %[a3]}\n\t"
        ".endr"
        : [p] "+r"(p)
        : [a0] "r"(a0), [a1] "r"(a1), [a2] "r"(a2), [a3] "r"(a3)
        : "memory");
#else
    memset(xs, 0, sizeof *xs);
#endif
}

// Issues a nested command to the same periph and turns its result into a new xs->error, on which
// scsipi_complete then decides. The freeze count stays balanced: scsipi_done left it at 1 for the
// failed command, queueing the REQUEST SENSE thaws it to 0 so that it can be sent, its completion
// freezes it to 1 again, and the end of xs brings it to 0.
void request_sense(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    int flags = XC_URGENT | XC_DATA_IN | XC_REQSENSE | XC_THAW_PERIPH | XC_FREEZE_PERIPH;
    // A polled command may have no context to sleep in, so its sense fetch must neither wait for a
    // record nor wait for an interrupt.
    if (xs->xs_control & XC_POLL) flags |= XC_NOSLEEP | XC_POLL;
    const uint8_t cmd[6] = {SCSI_REQUEST_SENSE, 0, 0, 0, sizeof(struct scsi_sense_data), 0};
    const int error =
        scsipi_command(periph, cmd, sizeof cmd, &xs->sense.scsi_sense, sizeof xs->sense.scsi_sense, 0, 1000, nullptr,
                       flags);
    const int s = splbio();
    // Ends the hold that scsipi_done set up. Until here scsipi_get_xs and scsipi_run_queue let
    // nothing but urgent commands through to this periph.
    periph->periph_xscheck = nullptr;
    periph->periph_flags &= ~PF_SENSE;
    splx(s);
    switch (error) {
    case 0:
        xs->error = XE_SENSE;
        break;
    case EINTR:
        xs->error = XE_RESET;  // a bus reset ended the sense fetch
        break;
    case EIO:
        xs->error = XE_DRIVER_FAILURE;
        break;
    default:
        xs->error = XE_DRIVER_FAILURE;
        printaddr(periph);
        kern::printf("request sense failed with error %d\n", error);
        break;
    }
}

// The periph's transfer awaiting sense is ended by a bus reset before its
// REQUEST SENSE was sent: nothing else clears the sense hold then.
void drop_sense_hold(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    // The hold may by now belong to another transfer; only its owner may lift it.
    if (periph->periph_xscheck != xs) return;
    periph->periph_xscheck = nullptr;
    periph->periph_flags &= ~PF_SENSE;
}

}  // namespace

extern "C" {

void scsipi_init(void) {
    if (scsipi_inited) return;
    scsipi_inited = true;
    scsipi_xfer_cache = pool_cache_init(sizeof(struct scsipi_xfer), 0, 0, 0, "scxspl", nullptr, SPL_VM, nullptr,
                                        nullptr, nullptr);
    // Failure to set the records aside is no more than a warning, since scsipi_get_xs can still
    // allocate them one by one.
    if (pool_prime(&scsipi_xfer_cache->pc_pool, kPoolPrime) == ENOMEM)
        kern::printf("WARNING: not enough memory for scsipi_xfer_pool\n");
}

// Reserves a place on the periph, then allocates a record. Ordinary commands are counted in
// periph_active; urgent ones are not, and are held to one at a time by PF_RECOVERY_ACTIVE. With 4
// openings and 4 active, an ordinary caller waits and an urgent one goes on. Null is returned when
// XC_NOSLEEP forbids waiting or no memory is found; otherwise the caller owns the record until
// scsipi_put_xs.
struct scsipi_xfer* scsipi_get_xs(struct scsipi_periph* periph, int flags) {
    const bool urgent = (flags & XC_URGENT) != 0;
    const int s = splbio();
    for (;;) {
        bool wait;
        if (urgent) {
            // Error recovery may go one command beyond the openings.
            wait = periph->periph_active > periph->periph_openings;
            // While sense is pending only the REQUEST SENSE itself may pass. It does not take
            // PF_RECOVERY_ACTIVE, because the recovery command that holds that flag may be the
            // very one whose sense is being fetched; waiting for the flag would then never end.
            if (!wait) {
                if (periph->periph_flags & PF_SENSE)
                    wait = (flags & XC_REQSENSE) == 0;
                else if (periph->periph_flags & PF_RECOVERY_ACTIVE)
                    wait = true;
                else
                    periph->periph_flags |= PF_RECOVERY_ACTIVE;
            }
        } else {
            // Ordinary commands also stay out while the periph is recovering, so that they do not
            // get in between the steps of the recovery.
            wait = periph->periph_active >= periph->periph_openings || (periph->periph_flags & PF_RECOVERING);
            if (!wait) periph->periph_active++;
        }
        if (!wait) break;
        // Nothing has been reserved yet at this point, so there is nothing to give back.
        if (flags & XC_NOSLEEP) {
            splx(s);
            return nullptr;
        }
        // Asks scsipi_put_xs and scsipi_periph_thaw for a wakeup. That wakes all sleepers on the
        // periph, perhaps for a single free place, so the loop tests everything afresh.
        periph->periph_flags |= PF_WAITING;
        (void)tsleep(periph, kPriBio, "getxs", 0);
    }

    // splbio is the cache's level: its cached case needs no raise of its own.
    void* obj;
    // The place on the periph is already taken here, so a sleep in the slower allocation cannot
    // lose it to another caller.
    if (!pool_cache_get_cached(scsipi_xfer_cache, &obj, nullptr))
        obj = pool_cache_get(scsipi_xfer_cache, (flags & XC_NOSLEEP) ? PR_NONBLOCK : PR_SLEEPOK);
    auto* xs = static_cast<struct scsipi_xfer*>(obj);
    if (xs == nullptr) {
        // Undoes exactly what was reserved above, by the same distinction of ordinary, recovery
        // and sense commands.
        if (!urgent)
            periph->periph_active--;
        else if ((flags & XC_REQSENSE) == 0)
            periph->periph_flags &= ~PF_RECOVERY_ACTIVE;
        splx(s);
        printaddr(periph);
        kern::printf("unable to allocate %sscsipi_xfer\n", urgent ? "URGENT " : "");
        return nullptr;
    }
    clear_xfer(xs);
    callout_init(&xs->xs_callout, 0);
    xs->xs_periph = periph;
    // scsipi_put_xs reads XC_URGENT and XC_REQSENSE from here to learn which reservation to
    // release, so those two bits must stay as they are for the life of the record.
    xs->xs_control = static_cast<uint32_t>(flags);
    xs->xs_status = 0;
    // The record stays on this list from here to scsipi_put_xs, whatever channel queue it is on
    // meanwhile; the list has a link of its own, device_q.
    periph_xfers(periph->periph_xferq).insert_tail(xs);
    splx(s);
    return xs;
}

// Callers hold splbio. The freed place goes either to sleepers in scsipi_get_xs or, if there are
// none, to the driver's start routine.
void scsipi_put_xs(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    // Copied first, because the record may not be read once it is back in the cache.
    const uint32_t flags = xs->xs_control;
    periph_xfers(periph->periph_xferq).remove(xs);
    callout_destroy(&xs->xs_callout);
    pool_cache_put(scsipi_xfer_cache, xs);

    if (flags & XC_URGENT) {
        if ((flags & XC_REQSENSE) == 0) periph->periph_flags &= ~PF_RECOVERY_ACTIVE;
    } else {
        periph->periph_active--;
    }
    // Urgent commands are not in periph_active, so a drain ends when the last ordinary command is
    // gone.
    if (periph->periph_active == 0 && (periph->periph_flags & PF_WAITDRAIN)) {
        periph->periph_flags &= ~PF_WAITDRAIN;
        wakeup(&periph->periph_active);
    }
    if (periph->periph_flags & PF_WAITING) {
        periph->periph_flags &= ~PF_WAITING;
        wakeup(periph);
    } else if (periph->periph_switch != nullptr && periph->periph_switch->psw_start != nullptr &&
               periph->periph_dev != nullptr && device_is_active(periph->periph_dev)) {
        // Runs at the caller's splbio with the place already free, so the driver can take a new
        // record from inside this call.
        periph->periph_switch->psw_start(periph);
    }
}

// The new periph is not yet in a channel's table; scsipi_insert_periph does that once target and
// LUN are set. Null is possible when PR_NOWAIT is given and memory is short.
struct scsipi_periph* scsipi_alloc_periph(int flags) {
    auto* periph = static_cast<struct scsipi_periph*>(
        kmem_zalloc(sizeof(struct scsipi_periph), (flags & PR_NOWAIT) ? KM_NONBLOCK : KM_SLEEPOK));
    if (periph == nullptr) return nullptr;
    // One command at a time until a larger number is set for the periph.
    periph->periph_openings = 1;
    for (uint32_t& w : periph->periph_freetags) w = 0xffffffffu;
    periph_xfers(periph->periph_xferq).init();
    callout_init(&periph->periph_callout, 0);
    return periph;
}

// The queues and the table must be ready before the thread is created, since it looks at the
// completion queue as soon as it runs. chan_name must be set by the caller. Failure to create the
// thread panics, so a return is always 0.
int scsipi_channel_init(struct scsipi_channel* chan) {
    scsipi_init();
    waitq(chan).init();
    completeq(chan).init();
    for (auto& bucket : chan->chan_periphtab) periph_bucket(bucket).init();
    if (kthread_create(PRI_NONE, 0, nullptr, scsipi_completion_thread, chan, &chan->chan_thread, "%s",
                       chan->chan_name) != 0) {
        aprint_error_dev(chan->chan_adapter->adapt_dev, "unable to create completion thread for channel %d\n",
                         chan->chan_channel);
        panic("scsipi_channel_init");
    }
    return 0;
}

// Waits until the completion thread has cleared chan_thread on its way out. It must not be called
// from that thread, which would then wait for itself.
void scsipi_channel_shutdown(struct scsipi_channel* chan) {
    const int s = splbio();
    chan->chan_tflags |= CT_SHUTDOWN;
    // The address the idle completion thread sleeps on, not the one this function waits on.
    wakeup(&chan->chan_complete);
    while (chan->chan_thread != nullptr) (void)tsleep(&chan->chan_thread, kPriBio, "scshut", 0);
    splx(s);
}

// Duplicates are not checked for. Target and LUN must not change while the periph is in the table,
// because scsipi_remove_periph finds the bucket by hashing them again.
void scsipi_insert_periph(struct scsipi_channel* chan, struct scsipi_periph* periph) {
    const int s = splbio();
    periph_bucket(chan->chan_periphtab[periph_hash(periph->periph_target, periph->periph_lun)]).insert_head(periph);
    splx(s);
}

void scsipi_remove_periph(struct scsipi_channel* chan, struct scsipi_periph* periph) {
    const int s = splbio();
    periph_bucket(chan->chan_periphtab[periph_hash(periph->periph_target, periph->periph_lun)]).remove(periph);
    splx(s);
}

// Numbers out of range, -1 among them, give null, so callers need no check of their own. No
// reference is taken: the caller must see to it that the periph is not detached while the result
// is in use.
struct scsipi_periph* scsipi_lookup_periph(struct scsipi_channel* chan, int target, int lun) {
    if (target < 0 || lun < 0 || target >= chan->chan_ntargets || lun >= chan->chan_nluns) return nullptr;
    const int s = splbio();
    struct scsipi_periph* found = nullptr;
    for (struct scsipi_periph* p : periph_bucket(chan->chan_periphtab[periph_hash(target, lun)]))
        if (p->periph_target == target && p->periph_lun == lun) {
            found = p;
            break;
        }
    splx(s);
    return found;
}

// The first user switches the adapter on. If that fails the count drops back from 1 to 0, so the
// next caller tries again instead of taking the adapter for enabled.
int scsipi_adapter_addref(struct scsipi_adapter* adapt) {
    const int s = splbio();
    int error = 0;
    if (adapt->adapt_refcnt++ == 0 && adapt->adapt_enable != nullptr) {
        error = adapt->adapt_enable(adapt->adapt_dev, 1);
        if (error != 0) adapt->adapt_refcnt--;
    }
    splx(s);
    return error;
}

void scsipi_adapter_delref(struct scsipi_adapter* adapt) {
    const int s = splbio();
    if (--adapt->adapt_refcnt == 0 && adapt->adapt_enable != nullptr) (void)adapt->adapt_enable(adapt->adapt_dev, 0);
    splx(s);
}

// With -1 all targets or LUNs are covered. The adapter's own ID is an error when named but is
// skipped in a sweep: with 8 targets and ID 7, -1 covers 0 to 6. The first detach that fails ends
// the sweep, and the devices before it stay detached.
int scsipi_target_detach(struct scsipi_channel* chan, int target, int lun, int flags) {
    int tmin, tmax, lmin, lmax;
    if (target == -1) {
        tmin = 0;
        tmax = chan->chan_ntargets - 1;
    } else {
        if (target == chan->chan_id || target < 0 || target >= chan->chan_ntargets) return EINVAL;
        tmin = tmax = target;
    }
    if (lun == -1) {
        lmin = 0;
        lmax = chan->chan_nluns - 1;
    } else {
        if (lun < 0 || lun >= chan->chan_nluns) return EINVAL;
        lmin = lmax = lun;
    }
    for (int t = tmin; t <= tmax; t++) {
        if (t == chan->chan_id) continue;
        for (int l = lmin; l <= lmax; l++) {
            struct scsipi_periph* periph = scsipi_lookup_periph(chan, t, l);
            if (periph == nullptr || periph->periph_dev == nullptr) continue;
            const int error = config_detach(periph->periph_dev, flags);
            if (error != 0) return error;
        }
    }
    return 0;
}

int scsipi_enqueue(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    struct scsipi_channel* chan = periph->periph_channel;
    chan_queue q = waitq(chan);
    const int s = splbio();
    // A polled command cannot wait behind others: nothing would run them.
    if ((xs->xs_control & XC_POLL) && !q.empty()) {
        // The record is not queued and XC_THAW_PERIPH is not acted on; the caller still owns it
        // and has to finish it.
        xs->error = XE_DRIVER_FAILURE;
        splx(s);
        return EAGAIN;
    }
    if (xs->xs_control & XC_URGENT) {
        q.insert_head(xs);
    } else if (xs->xs_requeuecnt != 0) {
        // A retry keeps its place among the periph's commands.
        struct scsipi_xfer* after = nullptr;
        for (struct scsipi_xfer* qxs : q)
            if (qxs->xs_periph == periph && qxs->xs_requeuecnt < xs->xs_requeuecnt) {
                after = qxs;
                break;
            }
        if (after != nullptr)
            q.insert_after(after, xs);
        else
            q.insert_tail(xs);
    } else {
        q.insert_tail(xs);
    }
    // Done under the same splbio as the insertion, so when the freeze ends the REQUEST SENSE is
    // already at the head of the queue.
    if (xs->xs_control & XC_THAW_PERIPH) scsipi_periph_thaw(periph, 1);
    splx(s);
    return 0;
}

// Sends as many commands as the openings and the adapter's resources allow. It picks the first one
// that can go, not simply the head, so a frozen or full periph does not hold up the others on the
// channel. It must be called after whatever may make a command runnable, such as a thaw, a
// completion or an insertion.
void scsipi_run_queue(struct scsipi_channel* chan) {
    for (;;) {
        // Most calls find the queue empty, at the end of a round or after
        // a completion.  One word read needs no raise: whatever queues a
        // command later runs the queue itself.
        if (waitq(chan).empty()) return;
        const int s = splbio();
        if (chan->chan_qfreeze != 0) {
            splx(s);
            return;
        }
        struct scsipi_xfer* xs = nullptr;
        for (struct scsipi_xfer* qxs : waitq(chan)) {
            struct scsipi_periph* p = qxs->xs_periph;
            // PF_UNTAGGED means a command without a tag is out; nothing more is sent to that
            // periph until it is done.
            if (p->periph_sent >= p->periph_openings || p->periph_qfreeze != 0 || (p->periph_flags & PF_UNTAGGED))
                continue;
            if ((p->periph_flags & (PF_RECOVERING | PF_SENSE)) && (qxs->xs_control & XC_URGENT) == 0) continue;
            xs = qxs;
            break;
        }
        if (xs == nullptr) {
            splx(s);
            return;
        }
        if (!get_resource(chan)) {
            bool got = false;
            if (chan->chan_flags & CF_CANGROW) {
                if ((chan->chan_flags & CF_THREAD_ACTIVE) == 0) {
                    chan->chan_adapter->adapt_request(chan, AREQ_GROW_RESOURCES, nullptr);
                    got = get_resource(chan);
                } else {
                    // The freeze keeps further calls from asking again while the thread works. The
                    // thread's thaw after AREQ_GROW_RESOURCES lifts it and runs the queue anew.
                    scsipi_channel_freeze(chan, 1);
                    chan->chan_tflags |= CT_GROWRES;
                    wakeup(&chan->chan_complete);
                }
            }
            // The command has not been taken off the queue yet, so it simply waits for the next
            // run.
            if (!got) {
                if (xs->xs_control & XC_POLL) {
                    printaddr(xs->xs_periph);
                    kern::printf("polling command but no adapter resources");
                }
                splx(s);
                return;
            }
        }
        struct scsipi_periph* periph = xs->xs_periph;
        // Resource, tag and sent count are all settled before the level drops, because scsipi_done
        // may come at any moment afterwards and gives back all three.
        waitq(chan).remove(xs);
        if (xs->xs_tag_type != 0)
            get_tag(periph, xs);
        else
            periph->periph_flags |= PF_UNTAGGED;
        periph->periph_sent++;
        splx(s);
        // The adapter may finish the command before this returns, and an asynchronous record may
        // then already be freed, so xs must not be touched after the call.
        chan->chan_adapter->adapt_request(chan, AREQ_RUN_XFER, xs);
    }
}

// Takes over the record: by the time it returns, xs has been freed or, if asynchronous, belongs to
// the completion path. A synchronous caller sleeps or polls here until retries are over and gets
// the final errno; an asynchronous one gets 0 and learns the outcome from psw_done.
int scsipi_execute_xs(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    struct scsipi_channel* chan = periph->periph_channel;

    chan->chan_bustype->bustype_cmd(xs);
    // Counts the whole transfer as outstanding until the adapter reports otherwise.
    xs->resid = xs->datalen;
    xs->xs_status = xs->xs_status & ~XST_DONE;
    xs->error = XE_NOERROR;
    xs->status = SCSI_OK;

    if ((periph->periph_flags & PF_MODE_VALID) && (periph->periph_mode & PCAP_TAGGED)) {
        // Without a tag the REQUEST SENSE takes PF_UNTAGGED in scsipi_run_queue, so nothing else
        // goes to the periph before the sense has been read.
        if (xs->xs_control & XC_REQSENSE) {
            xs->xs_control &= ~XC_TAGMASK;
            xs->xs_tag_type = 0;
        } else {
            // A command that names no tag type is kept in order with the others, or goes to the
            // head of the device's queue if it is urgent.
            if ((xs->xs_control & XC_TAGMASK) == 0)
                xs->xs_control |= (xs->xs_control & XC_URGENT) ? XC_HEAD_TAG : XC_ORDERED_TAG;
            switch (xs->xs_control & XC_TAGMASK) {
            case XC_SIMPLE_TAG:
                xs->xs_tag_type = MSG_SIMPLE_Q_TAG;
                break;
            case XC_ORDERED_TAG:
                xs->xs_tag_type = MSG_ORDERED_Q_TAG;
                break;
            case XC_HEAD_TAG:
                xs->xs_tag_type = MSG_HEAD_OF_Q_TAG;
                break;
            default:
                printaddr(periph);
                kern::printf("invalid tag mask 0x%08x\n", static_cast<unsigned>(xs->xs_control & XC_TAGMASK));
                panic("scsipi_execute_xs");
            }
        }
    } else {
        // With no tag type set, scsipi_run_queue sends one command at a time to this periph.
        xs->xs_control &= ~XC_TAGMASK;
        xs->xs_tag_type = 0;
    }

    if (chan->chan_adapter->adapt_flags & AF_POLL_ONLY) xs->xs_control |= XC_POLL;
    const bool poll = (xs->xs_control & XC_POLL) != 0;
    bool oasync = false;
    // Errors of asynchronous commands are handled by the completion thread. With no thread, or
    // when polling, the command is run synchronously instead; clearing XC_ASYNC also makes this
    // function, not scsipi_complete, free the record.
    if ((xs->xs_control & XC_ASYNC) && ((chan->chan_flags & CF_THREAD_ACTIVE) == 0 || poll)) {
        xs->xs_control &= ~XC_ASYNC;
        oasync = true;
    }
    // Kept in a local because xs may be gone once the queue has been run.
    const bool async = (xs->xs_control & XC_ASYNC) != 0;

    int error = scsipi_enqueue(xs);
    if (error != 0) {
        if (!poll) {
            printaddr(periph);
            kern::printf("not polling, but enqueue failed with %d\n", error);
            panic("scsipi_execute_xs");
        }
        printaddr(periph);
        kern::printf("should have flushed queue?\n");
        const int s = splbio();
        // The refused command ends here without psw_done; running the queue then moves along the
        // commands that were in its way.
        scsipi_put_xs(xs);
        splx(s);
        scsipi_run_queue(chan);
        return error;
    }

    scsipi_run_queue(chan);
    if (async) return 0;
    for (;;) {
        const int s = splbio();
        // Tested at splbio so that a completion cannot fall between the test and the sleep and its
        // wakeup be lost.
        while ((xs->xs_status & XST_DONE) == 0) {
            // For a polled command the adapter must have called scsipi_done before its request
            // returned; nothing would finish it later.
            if (poll) {
                printaddr(periph);
                kern::printf("polling command not done\n");
                panic("scsipi_execute_xs");
            }
            (void)tsleep(xs, kPriBio, "xscmd", 0);
        }
        splx(s);
        error = scsipi_complete(xs);
        // ERESTART means scsipi_complete has already queued xs again and cleared XST_DONE, so it
        // only needs sending and waiting for once more.
        if (error != ERESTART) break;
        scsipi_run_queue(chan);
    }
    if (oasync) error = 0;  // the done hook has had the outcome
    const int s = splbio();
    scsipi_put_xs(xs);
    splx(s);
    scsipi_run_queue(chan);
    return error;
}

// Called by the adapter, often at interrupt level, when a command has ended. It gives back what
// scsipi_run_queue took, and then hands the command on: a synchronous one to its sleeping issuer,
// an asynchronous success straight to scsipi_complete, an asynchronous failure to the completion
// thread, since recovery may sleep.
void scsipi_done(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    struct scsipi_channel* chan = periph->periph_channel;
    int s = splbio();
    // A second report of the same command is ignored; otherwise its opening and tag would be given
    // back twice.
    if (xs->xs_status & XST_DONE) {
        splx(s);
        scsipi_run_queue(chan);
        return;
    }
    put_resource(chan);
    periph->periph_sent--;
    if (xs->xs_tag_type != 0)
        put_tag(periph, xs->xs_tag_id);
    else
        periph->periph_flags &= ~PF_UNTAGGED;
    xs->xs_status = xs->xs_status | XST_DONE;

    // Stops new commands to the periph until scsipi_complete has decided about this error; each
    // way through that function has one thaw to match.
    if (xs->error != XE_NOERROR) scsipi_periph_freeze(periph, 1);
    if (xs->xs_control & XC_FREEZE_PERIPH) scsipi_periph_freeze(periph, 1);
    if (xs->error == XE_BUSY && xs->status == SCSI_CHECK) {
        // The hold is set here, at splbio, and not in scsipi_complete, which may run much later: a
        // command sent in between could make the device drop the sense data.
        periph->periph_xscheck = xs;
        periph->periph_flags |= PF_SENSE;
    }

    if ((xs->xs_control & XC_ASYNC) == 0) {
        splx(s);
        if (xs->xs_control & XC_POLL) return;  // the issuer runs the queue
        wakeup(xs);
    } else if (xs->error == XE_NOERROR) {
        splx(s);
        (void)scsipi_complete(xs);
    } else {
        completeq(chan).insert_tail(xs);
        splx(s);
        wakeup(&chan->chan_complete);
    }
    scsipi_run_queue(chan);
}

// Decides what becomes of a finished command. The result is 0, an errno, or ERESTART when xs is
// back on the wait queue and the caller must run it. Unless ERESTART is returned, an asynchronous
// record has been freed by then. Apart from asynchronous successes it runs in a thread or in a
// polling issuer, as it may issue a REQUEST SENSE or pause.
int scsipi_complete(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    struct scsipi_channel* chan = periph->periph_channel;
    int error;

    if (xs->error == XE_BUSY && xs->status == SCSI_CHECK) {
        if (xs->xs_control & XC_REQSENSE) {
            printaddr(periph);
            kern::printf("request sense for a request sense ?\n");
            // scsipi_done froze the periph twice for this command, once for the error and once for
            // XC_FREEZE_PERIPH. One thaw leaves the freeze that the command awaiting sense will
            // undo.
            scsipi_periph_thaw(periph, 1);
            if (xs->resid < xs->datalen) {
                kern::printf("we read %d bytes of sense anyway:\n", xs->datalen - xs->resid);
                scsipi_print_sense_data(reinterpret_cast<const struct scsi_sense_data*>(xs->data), 0);
            }
            return EINVAL;
        }
        const int s = splbio();
        periph->periph_flags |= PF_SENSE;
        splx(s);
        request_sense(xs);
    } else if (periph->periph_xscheck == xs) {
        // A bus reset has replaced the error of the command awaiting sense, so the branch above
        // was not taken and the hold has to be lifted here.
        const int s = splbio();
        drop_sense_hold(xs);
        splx(s);
    }

    // User commands get no retry and no psw_done; the raw result goes to scsipi_user_done.
    if (xs->xs_control & XC_USERCMD) {
        if (xs->error != XE_NOERROR) scsipi_periph_thaw(periph, 1);
        scsipi_user_done(xs);
        return 0;
    }

    switch (xs->error) {
    case XE_NOERROR:
        error = 0;
        break;
    case XE_SENSE:
    case XE_SHORTSENSE:
        error = chan->chan_bustype->bustype_interpret_sense(xs);
        break;
    case XE_DRIVER_FAILURE:
        printaddr(periph);
        kern::printf("generic HBA error\n");
        error = EIO;
        break;
    case XE_SELTIMEOUT:
    case XE_TIMEOUT:
        // A periph that is not in the channel's table gets no retry, so its timeout is final at
        // once.
        if (scsipi_lookup_periph(chan, periph->periph_target, periph->periph_lun) == periph && xs->xs_retries != 0) {
            xs->xs_retries--;
            error = ERESTART;
        } else {
            error = EIO;
        }
        break;
    case XE_RESOURCE_SHORTAGE:
    case XE_BUSY:
        if (xs->error == XE_RESOURCE_SHORTAGE) {
            printaddr(periph);
            kern::printf("adapter resource shortage\n");
        } else if (xs->status == SCSI_QUEUE_FULL) {
            struct scsipi_max_openings mo;
            mo.mo_target = periph->periph_target;
            mo.mo_lun = periph->periph_lun;
            // The command just refused is among the active ones, so the device can hold one fewer:
            // 8 active of 16 openings gives 7. A single active command would give 0, which is
            // raised to 1 so that the periph can go on. No retry is spent; the requeue limits
            // below bound this.
            mo.mo_openings =
                (periph->periph_active < periph->periph_openings ? periph->periph_active : periph->periph_openings) -
                1;
            if (mo.mo_openings <= 0) {
                printaddr(periph);
                kern::printf("QUEUE FULL resulted in 0 openings\n");
                mo.mo_openings = 1;
            }
            scsipi_async_event(chan, AEV_MAX_OPENINGS, &mo);
            error = ERESTART;
            break;
        }
        if (xs->xs_retries == 0) {
            error = EBUSY;
            break;
        }
        xs->xs_retries--;
        if ((xs->xs_control & XC_POLL) == 0 && (chan->chan_flags & CF_THREAD_ACTIVE)) {
            const int s = splbio();
            // One callout serves the whole periph and makes one thaw. If it is pending, its freeze
            // already holds the queue, and a second freeze would have nothing to undo it.
            if (!callout_pending(&periph->periph_callout)) {
                scsipi_periph_freeze(periph, 1);
                callout_reset(&periph->periph_callout, hz, scsipi_periph_timed_thaw, periph);
            }
            splx(s);
        } else {
            (void)kpause("xsbusy", false, hz, nullptr);
        }
        error = ERESTART;
        break;
    case XE_RESET:
        // EINTR tells request_sense that a reset ended the fetch; it passes this on to the
        // original command as XE_RESET.
        if (xs->xs_control & XC_REQSENSE) {
            error = EINTR;
        } else if (xs->xs_retries != 0) {
            xs->xs_retries--;
            error = ERESTART;
        } else {
            error = EIO;
        }
        break;
    case XE_REQUEUE:
        error = ERESTART;
        break;
    default:
        printaddr(periph);
        kern::printf("invalid return code from adapter: %d\n", xs->error);
        error = EIO;
        break;
    }

    const int s = splbio();
    if (error == ERESTART) {
        // The clock starts at the first requeue, not at the first sending. At 100 ticks a second
        // the limit is reached after 12000 ticks.
        if (xs->xs_requeuecnt == 0) xs->xs_requeue_since = hardclock_ticks;
        const int held = hardclock_ticks - xs->xs_requeue_since;
        if (xs->xs_requeuecnt >= kMaxRequeue) {
            printaddr(periph);
            kern::printf("giving up after %d requeues\n", xs->xs_requeuecnt);
            error = EIO;
        } else if (hz > 0 && held / hz >= kMaxRequeueSeconds) {
            printaddr(periph);
            kern::printf("giving up after %d seconds of requeues\n", held / hz);
            error = EIO;
        } else {
            // The command must look unfinished again, or the issuer would not wait for it and
            // scsipi_done would ignore its next completion.
            xs->xs_status = xs->xs_status & ~XST_DONE;
            xs->xs_requeuecnt++;
            xs->error = XE_NOERROR;
            xs->status = SCSI_OK;
            xs->resid = xs->datalen;
            error = scsipi_enqueue(xs);
            if (error == 0) {
                // Undoes the freeze of scsipi_done only now that the command is queued again.
                scsipi_periph_thaw(periph, 1);
                splx(s);
                return ERESTART;
            }
        }
    }
    // The ways of giving up above leave xs->error set, and a refused scsipi_enqueue sets it
    // afresh, so the freeze is undone in those cases too.
    if (xs->error != XE_NOERROR) scsipi_periph_thaw(periph, 1);
    if (periph->periph_switch != nullptr && periph->periph_switch->psw_done != nullptr)
        periph->periph_switch->psw_done(xs, error);
    // A synchronous record is left for scsipi_execute_xs, which still reads it.
    if (xs->xs_control & XC_ASYNC) scsipi_put_xs(xs);
    splx(s);
    return error;
}

// Does the work that must not be done at interrupt level: failed asynchronous commands, callbacks,
// requests for more resources and delayed queue runs. Each pass handles one item and starts over,
// the flags in chan_tflags going before the completion queue.
void scsipi_completion_thread(void* arg) {
    auto* chan = static_cast<struct scsipi_channel*>(arg);
    // Runs before CF_THREAD_ACTIVE is set, so asynchronous commands issued from it are run
    // synchronously and do not wait for this very thread.
    if (chan->chan_init_cb != nullptr) chan->chan_init_cb(chan, chan->chan_init_cb_arg);
    int s = splbio();
    chan->chan_flags |= CF_THREAD_ACTIVE;
    splx(s);
    for (;;) {
        s = splbio();
        struct scsipi_xfer* xs = completeq(chan).first();
        if (xs == nullptr && chan->chan_tflags == 0) {
            (void)tsleep(&chan->chan_complete, kPriBio, "sccomp", 0);
            splx(s);
            continue;
        }
        if (chan->chan_tflags & CT_CALLBACK) {
            // Cleared before the call, so the callback may register another one. The freeze made
            // by scsipi_thread_call_callback is not lifted here; the channel stays frozen until
            // something thaws it.
            chan->chan_tflags &= ~CT_CALLBACK;
            splx(s);
            chan->chan_callback(chan, chan->chan_callback_arg);
            continue;
        }
        if (chan->chan_tflags & CT_GROWRES) {
            chan->chan_tflags &= ~CT_GROWRES;
            chan->chan_adapter->adapt_request(chan, AREQ_GROW_RESOURCES, nullptr);
            scsipi_channel_thaw(chan, 1);
            // The thaw has just run the queue. If that fell short of resources again, it set the
            // flag anew, and a tenth of a second passes before the next request; the floor of 1
            // tick serves clocks with hz below 10.
            if (chan->chan_tflags & CT_GROWRES) (void)kpause("scsizzz", false, hz / 10 > 0 ? hz / 10 : 1, nullptr);
            splx(s);
            continue;
        }
        if (chan->chan_tflags & CT_KICK) {
            chan->chan_tflags &= ~CT_KICK;
            splx(s);
            scsipi_run_queue(chan);
            continue;
        }
        if (chan->chan_tflags & CT_SHUTDOWN) {
            splx(s);
            break;
        }
        if (xs != nullptr) {
            completeq(chan).remove(xs);
            splx(s);
            (void)scsipi_complete(xs);
            scsipi_run_queue(chan);
            continue;
        }
        splx(s);
    }
    s = splbio();
    chan->chan_flags &= ~CF_THREAD_ACTIVE;
    // scsipi_channel_shutdown waits for this to become null, and may let the channel go
    // afterwards, so the rest of the loop's state is settled first.
    chan->chan_thread = nullptr;
    wakeup(&chan->chan_thread);
    splx(s);
    kthread_exit(0);
}

// Freezes are counted, so several holders can overlap; sending resumes when the last has thawed.
// Commands already with the adapter are not affected.
void scsipi_channel_freeze(struct scsipi_channel* chan, int count) {
    const int s = splbio();
    chan->chan_qfreeze += count;
    splx(s);
}

void scsipi_channel_thaw(struct scsipi_channel* chan, int count) {
    const int s = splbio();
    chan->chan_qfreeze -= count;
    // A thaw too many is absorbed here and does not cancel a later freeze.
    if (chan->chan_qfreeze < 0) chan->chan_qfreeze = 0;
    const bool run = chan->chan_qfreeze == 0;
    splx(s);
    if (run) scsipi_run_queue(chan);
}

void scsipi_channel_timed_thaw(void* arg) { scsipi_channel_thaw(static_cast<struct scsipi_channel*>(arg), 1); }

void scsipi_periph_freeze(struct scsipi_periph* periph, int count) {
    const int s = splbio();
    periph->periph_qfreeze += count;
    splx(s);
}

// Does not run the queue; that is left to the caller. Unlike the channel's, this count is not held
// at zero, and scsipi_run_queue sends only when it is exactly 0, so thaws must match freezes one
// for one.
void scsipi_periph_thaw(struct scsipi_periph* periph, int count) {
    const int s = splbio();
    periph->periph_qfreeze -= count;
    if (periph->periph_qfreeze == 0 && (periph->periph_flags & PF_WAITING)) wakeup(periph);
    splx(s);
}

// The callout set after a busy status ends here. The queue run is passed to the completion thread
// by CT_KICK when there is one, and is done on the spot otherwise.
void scsipi_periph_timed_thaw(void* arg) {
    auto* periph = static_cast<struct scsipi_periph*>(arg);
    struct scsipi_channel* chan = periph->periph_channel;
    callout_stop(&periph->periph_callout);
    const int s = splbio();
    scsipi_periph_thaw(periph, 1);
    if (chan->chan_flags & CF_THREAD_ACTIVE) {
        chan->chan_tflags |= CT_KICK;
        wakeup(&chan->chan_complete);
        splx(s);
    } else {
        splx(s);
        scsipi_run_queue(chan);
    }
}

void scsipi_async_event(struct scsipi_channel* chan, scsipi_async_event_t event, void* arg) {
    const int s = splbio();
    switch (event) {
    case AEV_MAX_OPENINGS: {
        auto* mo = static_cast<struct scsipi_max_openings*>(arg);
        // A negative LUN stands for all LUNs of the target.
        const int lmin = mo->mo_lun < 0 ? 0 : mo->mo_lun;
        const int lmax = mo->mo_lun < 0 ? chan->chan_nluns - 1 : mo->mo_lun;
        for (int lun = lmin; lun <= lmax; lun++) {
            struct scsipi_periph* periph = scsipi_lookup_periph(chan, mo->mo_target, lun);
            if (periph == nullptr) continue;
            // A lower number is always taken, a higher one only with PF_GROW_OPENINGS: 8 to 5
            // takes effect at once, 5 back to 8 needs the flag.
            if (mo->mo_openings < periph->periph_openings ||
                (mo->mo_openings > periph->periph_openings && (periph->periph_flags & PF_GROW_OPENINGS)))
                periph->periph_openings = mo->mo_openings;
        }
        break;
    }
    case AEV_XFER_MODE:
        if (chan->chan_bustype->bustype_async_event_xfer_mode != nullptr)
            chan->chan_bustype->bustype_async_event_xfer_mode(chan, arg);
        break;
    case AEV_RESET: {
        // A queued REQUEST SENSE never reached the adapter, so scsipi_done
        // will not run for it: it ends here, with the freezes scsipi_done
        // would have applied (the error and XC_FREEZE_PERIPH) for the
        // thaws of scsipi_complete to undo, and nothing given back that
        // was never taken (resource, sent count, tag).
        chan_queue q = waitq(chan);
        for (struct scsipi_xfer* xs : q.safe()) {
            if ((xs->xs_control & XC_REQSENSE) == 0) continue;
            q.remove(xs);
            xs->error = XE_RESET;
            xs->xs_status = xs->xs_status | XST_DONE;
            scsipi_periph_freeze(xs->xs_periph, (xs->xs_control & XC_FREEZE_PERIPH) ? 2 : 1);
            if (xs->xs_control & XC_ASYNC)
                completeq(chan).insert_tail(xs);
            else
                wakeup(xs);
        }
        wakeup(&chan->chan_complete);
        for (int t = 0; t < chan->chan_ntargets; t++) {
            if (t == chan->chan_id) continue;
            for (int lun = 0; lun < chan->chan_nluns; lun++) {
                struct scsipi_periph* periph = scsipi_lookup_periph(chan, t, lun);
                // Replacing the error makes scsipi_complete skip the sense fetch for this command,
                // drop its hold and treat it as ended by the reset.
                if (periph != nullptr && periph->periph_xscheck != nullptr) periph->periph_xscheck->error = XE_RESET;
            }
        }
        break;
    }
    }
    splx(s);
}

// Returns when no ordinary command is left. It does not keep new ones out, so the caller must have
// stopped them or the wait may go on. The flag is set on each pass because scsipi_put_xs clears it
// when waking.
void scsipi_wait_drain(struct scsipi_periph* periph) {
    const int s = splbio();
    while (periph->periph_active != 0) {
        periph->periph_flags |= PF_WAITDRAIN;
        (void)tsleep(&periph->periph_active, kPriBio, "sxdrn", 0);
    }
    splx(s);
}

void scsipi_kill_pending(struct scsipi_periph* periph) {
    periph->periph_channel->chan_bustype->bustype_kill_pending(periph);
    scsipi_wait_drain(periph);
}

// Returns before fn has run. There is room for one callback: EBUSY means an earlier one has not
// been picked up yet, ESRCH that no thread is running. On success the channel is frozen, so no
// further command is sent until a thaw.
int scsipi_thread_call_callback(struct scsipi_channel* chan, void (*fn)(struct scsipi_channel*, void*), void* arg) {
    const int s = splbio();
    if ((chan->chan_flags & CF_THREAD_ACTIVE) == 0) {
        splx(s);
        return ESRCH;
    }
    if (chan->chan_tflags & CT_CALLBACK) {
        splx(s);
        return EBUSY;
    }
    scsipi_channel_freeze(chan, 1);
    chan->chan_callback = fn;
    chan->chan_callback_arg = arg;
    chan->chan_tflags |= CT_CALLBACK;
    wakeup(&chan->chan_complete);
    splx(s);
    return 0;
}

// Takes the capabilities of the first LUN found at the target as those of the whole target, and
// does nothing if there is none.
void scsipi_set_xfer_mode(struct scsipi_channel* chan, int target, int immed) {
    struct scsipi_periph* periph = nullptr;
    for (int lun = 0; lun < chan->chan_nluns && periph == nullptr; lun++)
        periph = scsipi_lookup_periph(chan, target, lun);
    if (periph == nullptr) return;
    struct scsipi_xfer_mode xm;
    xm.xm_target = target;
    xm.xm_mode = periph->periph_cap;
    xm.xm_period = 0;
    xm.xm_offset = 0;
    const int s = splbio();
    chan->chan_adapter->adapt_request(chan, AREQ_SET_XFER_MODE, &xm);
    splx(s);
    // A command makes the target renegotiate at once.
    if (immed)
        (void)scsipi_test_unit_ready(periph,
                                     XC_DISCOVERY | XC_IGN_NOT_READY | XC_IGN_MEDIA_CHANGE | XC_IGN_ILLEGAL_REQ);
}

}  // extern "C"
