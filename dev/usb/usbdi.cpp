// Pipes and transfers: opening and closing pipes, the transfer life cycle
// with automatic DMA buffers, completion in queue order, polling, and the
// small accessors drivers use.

#include "dev/usb/usbdi.h"

#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

// Sleep priority for the tsleep in usb_detach_waitold; the condvar version, usb_detach_wait, has
// no use for one.
constexpr int kDetachWaitPri = 22;

// Indexed by the usbd_status value itself, so the order must follow the status codes. The
// assertion below checks only the number of entries, not their order.
const char* const usbd_error_strs[] = {
    "NORMAL_COMPLETION", "IN_PROGRESS", "PENDING_REQUESTS", "NOT_STARTED", "INVAL",
    "NOMEM", "CANCELLED", "BAD_ADDRESS", "IN_USE", "NO_ADDR",
    "SET_ADDR_FAILED", "NO_POWER", "TOO_DEEP", "IOERROR", "NOT_CONFIGURED",
    "TIMEOUT", "SHORT_XFER", "STALLED", "INTERRUPTED", "XXX",
};
static_assert(sizeof(usbd_error_strs) / sizeof(usbd_error_strs[0]) == USBD_ERROR_MAX + 1);

// In (device to host) by the request for control transfers, else by the
// endpoint address.
bool xfer_is_in(const struct usbd_xfer* xfer) {
    // A control endpoint carries data both ways under one address, so the request's direction bit
    // decides: bmRequestType 0x80 reads from the device, 0x00 writes to it. Elsewhere the address
    // tells, as in 0x81 for IN endpoint 1.
    if ((xfer->ux_rqflags & URQ_REQUEST) != 0) return (xfer->ux_request.bmRequestType & UT_READ) != 0;
    return UE_GET_DIR(xfer->ux_pipe->up_endpoint->edesc->bEndpointAddress) == UE_DIR_IN;
}

// The flag is cleared together with the free, so that neither usbd_transfer nor usbd_free_xfer
// gives the same buffer back again.
void free_auto_dmabuf(struct usbd_bus* bus, struct usbd_xfer* xfer) {
    xfer->ux_rqflags &= ~URQ_AUTO_DMABUF;
    bus->ub_methods->freem(bus, &xfer->ux_dmabuf);
}

// Starts the queue's new head after a completion; bus lock held.
// Entered with the bus lock held, under a name of the caller's the analysis cannot match.
void usbd_start_next(struct usbd_pipe* pipe) NO_THREAD_SAFETY_ANALYSIS {
    struct usbd_xfer* xfer = pipe->up_qhead;
    // Clearing up_running on an empty queue is what makes usb_insert_transfer report the pipe as
    // idle to the next submitter.
    if (xfer == nullptr) {
        pipe->up_running = 0;
        return;
    }
    kmutex_t* lock = pipe->up_dev->ud_bus->ub_lock;
    // The start method runs without the bus lock, so callers must not expect bus state to be
    // unchanged across this call. up_running is still 1 in the gap, so a transfer submitted then
    // joins the queue instead of being started a second time.
    mutex_exit(lock);
    usbd_status err = pipe->up_methods->start(xfer);
    mutex_enter(lock);
    if (err != USBD_IN_PROGRESS) {
        kern::printf("usbd_start_next: error=%d\n", err);
        pipe->up_running = 0;
    }
}

}  // namespace

const char* usbd_errstr(usbd_status err) {
    static char buffer[5];
    // The unsigned cast sends negative codes to the numeric branch too. The comparison is strict,
    // so a code equal to USBD_ERROR_MAX is printed as a number and the last table entry is not
    // returned.
    if ((unsigned)err < USBD_ERROR_MAX) return usbd_error_strs[err];
    kern::snprintf(buffer, sizeof buffer, "%d", (int)err);
    return buffer;
}

// ---- Pipes.

usbd_status usbd_open_pipe(usbd_interface_handle iface, uint8_t address, uint8_t flags, usbd_pipe_handle* pipe) {
    return usbd_open_pipe_ival(iface, address, flags, pipe, USBD_DEFAULT_INTERVAL);
}

usbd_status usbd_open_pipe_ival(usbd_interface_handle iface, uint8_t address, uint8_t flags,
                                usbd_pipe_handle* pipe, int ival) {
    struct usbd_endpoint* ep = nullptr;
    for (int i = 0; i < iface->ui_idesc->bNumEndpoints; i++) {
        ep = &iface->ui_endpoints[i];
        if (ep->edesc == nullptr) return USBD_IOERROR;
        if (ep->edesc->bEndpointAddress == address) break;
        // Reset on each mismatch, so ep is non-null after the loop only when the break was taken.
        ep = nullptr;
    }
    if (ep == nullptr) return USBD_BAD_ADDRESS;
    // The endpoint's refcnt is given back in usbd_close_pipe, so an exclusive open fails for as
    // long as another pipe on this endpoint is open.
    if ((flags & USBD_EXCLUSIVE_USE) != 0 && ep->refcnt != 0) return USBD_IN_USE;
    struct usbd_pipe* p;
    usbd_status err = usbd_setup_pipe_flags(iface->ui_dev, iface, ep, ival, &p, flags);
    if (err != USBD_NORMAL_COMPLETION) return err;
    // Pushed at the head of the interface's list, which usbd_close_pipe searches to unlink the
    // pipe again.
    p->up_next = iface->ui_pipes;
    iface->ui_pipes = p;
    *pipe = p;
    return USBD_NORMAL_COMPLETION;
}

// Opens an exclusive pipe and keeps one transfer going on it. The pipe owns that transfer through
// up_intrxfer: usbd_close_pipe frees it, so the caller must not.
usbd_status usbd_open_pipe_intr(usbd_interface_handle iface, uint8_t address, uint8_t flags,
                                usbd_pipe_handle* pipe, usbd_private_handle priv, void* buffer, uint32_t len,
                                usbd_callback cb, int ival) {
    struct usbd_pipe* ipipe;
    usbd_status err = usbd_open_pipe_ival(iface, address, USBD_EXCLUSIVE_USE | (flags & 0x80), &ipipe, ival);
    if (err != USBD_NORMAL_COMPLETION) return err;
    struct usbd_xfer* xfer = usbd_alloc_xfer(iface->ui_dev);
    if (xfer == nullptr) {
        err = USBD_NOMEM;
        goto bad1;
    }
    usbd_setup_xfer(xfer, ipipe, priv, buffer, len, flags, USBD_NO_TIMEOUT, cb);
    ipipe->up_intrxfer = xfer;
    // Set before the submit, because the first completion can come before usbd_transfer returns,
    // and usb_transfer_complete reads up_repeat to decide whether the transfer stays queued.
    ipipe->up_repeat = 1;
    err = usbd_transfer(xfer);
    *pipe = ipipe;
    if (err != USBD_IN_PROGRESS) goto bad2;
    return USBD_NORMAL_COMPLETION;

bad2:
    // Cleared first because usbd_close_pipe frees whatever up_intrxfer holds, which would free
    // this transfer a second time.
    ipipe->up_intrxfer = nullptr;
    ipipe->up_repeat = 0;
    usbd_free_xfer(xfer);
bad1:
    usbd_close_pipe(ipipe);
    return err;
}

usbd_status usbd_close_pipe(usbd_pipe_handle pipe) {
    kmutex_t* lock = pipe->up_dev->ud_bus->ub_lock;
    mutex_enter(lock);
    // Only the last reference closes the pipe: with a count of 2 the first call leaves 1 and
    // reports success.
    if (--pipe->up_refcnt != 0) {
        mutex_exit(lock);
        return USBD_NORMAL_COMPLETION;
    }
    if (pipe->up_qhead != nullptr) {
        // Refused: the caller still holds its reference, so a later close
        // (after an abort) must find the count it had.
        pipe->up_refcnt++;
        mutex_exit(lock);
        return USBD_PENDING_REQUESTS;
    }
    struct usbd_interface* iface = pipe->up_iface;
    // A pipe without an interface is on no ui_pipes list, so there is nothing to unlink.
    if (iface != nullptr) {
        for (struct usbd_pipe** pp = &iface->ui_pipes; *pp != nullptr; pp = &(*pp)->up_next) {
            if (*pp == pipe) {
                *pp = pipe->up_next;
                break;
            }
        }
    }
    pipe->up_endpoint->refcnt--;
    pipe->up_methods->close(pipe);
    mutex_exit(lock);
    // The task is embedded in the pipe, so it has to leave its task queue before the pipe's memory
    // is freed. This takes the task queue's mutex, here after the bus lock has been released.
    usb_rem_task(pipe->up_dev, &pipe->up_async_task);
    if (pipe->up_intrxfer != nullptr) usbd_free_xfer(pipe->up_intrxfer);
    // The size comes from the bus, not from sizeof *pipe, and must equal the size the pipe was
    // allocated with.
    kmem_free(pipe, pipe->up_dev->ud_bus->ub_pipesize);
    return USBD_NORMAL_COMPLETION;
}

namespace {
// Bus lock held.
void usbd_ar_pipe(struct usbd_pipe* pipe) {
    // With up_repeat still set, usb_transfer_complete would leave the transfer at the head and the
    // loop below would never find the queue empty.
    pipe->up_repeat = 0;
    // While this is set usbd_transfer answers USBD_CANCELLED, so a callback that resubmits cannot
    // refill the queue as it is being drained.
    pipe->up_aborting = 1;
    struct usbd_xfer* xfer;
    while ((xfer = pipe->up_qhead) != nullptr) pipe->up_methods->abort(xfer);
    pipe->up_aborting = 0;
}
}  // namespace

usbd_status usbd_abort_pipe(usbd_pipe_handle pipe) {
    kmutex_t* lock = pipe->up_dev->ud_bus->ub_lock;
    mutex_enter(lock);
    usbd_ar_pipe(pipe);
    mutex_exit(lock);
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_abort_default_pipe(usbd_device_handle dev) { return usbd_abort_pipe(dev->ud_pipe0); }

void usbd_clear_endpoint_toggle(usbd_pipe_handle pipe) { pipe->up_methods->cleartoggle(pipe); }

usbd_device_handle usbd_pipe2device_handle(usbd_pipe_handle pipe) { return pipe->up_dev; }

// ---- Transfers.

usbd_xfer_handle usbd_alloc_xfer(usbd_device_handle dev) {
    struct usbd_bus* bus = dev->ud_bus;
    struct usbd_xfer* xfer = bus->ub_methods->allocx(bus);
    if (xfer == nullptr) return nullptr;
    // The free and buffer functions find the bus through ux_dev, which works even before the
    // transfer has been given a pipe.
    xfer->ux_dev = dev;
    callout_init(&xfer->ux_callout, CALLOUT_MPSAFE);
    cv_init(&xfer->ux_cv, "usbxfer");
    cv_init(&xfer->ux_hccv, "usbhcxfer");
    return xfer;
}

usbd_status usbd_free_xfer(usbd_xfer_handle xfer) {
    struct usbd_bus* bus = xfer->ux_dev->ud_bus;
    // The buffer's descriptor lies inside the transfer, so the buffer must go before freex takes
    // the transfer back.
    if ((xfer->ux_rqflags & (URQ_DEV_DMABUF | URQ_AUTO_DMABUF)) != 0) usbd_free_buffer(xfer);
    cv_destroy(&xfer->ux_cv);
    cv_destroy(&xfer->ux_hccv);
    callout_destroy(&xfer->ux_callout);
    bus->ub_methods->freex(bus, xfer);
    return USBD_NORMAL_COMPLETION;
}

void* usbd_alloc_buffer(usbd_xfer_handle xfer, uint32_t size) {
    struct usbd_bus* bus = xfer->ux_dev->ud_bus;
    if (bus->ub_methods->allocm(bus, &xfer->ux_dmabuf, size) != USBD_NORMAL_COMPLETION) return nullptr;
    // Marks a buffer the driver keeps across transfers: usbd_transfer then allocates none of its
    // own and completion does not free this one. After a failed allocation the flag is not set.
    xfer->ux_rqflags |= URQ_DEV_DMABUF;
    return KERNADDR(&xfer->ux_dmabuf, 0);
}

void usbd_free_buffer(usbd_xfer_handle xfer) {
    struct usbd_bus* bus = xfer->ux_dev->ud_bus;
    xfer->ux_rqflags &= ~(URQ_DEV_DMABUF | URQ_AUTO_DMABUF);
    bus->ub_methods->freem(bus, &xfer->ux_dmabuf);
}

void* usbd_get_buffer(usbd_xfer_handle xfer) {
    // Hands out only a buffer from usbd_alloc_buffer. An automatic one belongs to the transfer
    // cycle and may go at completion, so it yields null here.
    if ((xfer->ux_rqflags & URQ_DEV_DMABUF) == 0) return nullptr;
    return KERNADDR(&xfer->ux_dmabuf, 0);
}

void usbd_setup_xfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe, usbd_private_handle priv, void* buffer,
                     uint32_t length, uint16_t flags, uint32_t timeout, usbd_callback cb) {
    xfer->ux_pipe = pipe;
    xfer->ux_priv = priv;
    xfer->ux_buffer = buffer;
    xfer->ux_length = length;
    xfer->ux_actlen = 0;
    xfer->ux_flags = flags;
    xfer->ux_timeout = timeout;
    xfer->ux_status = USBD_NOT_STARTED;
    xfer->ux_callback = cb;
    // Only the request bit is cleared. The DMA buffer flags survive, so a transfer can be set up
    // again and again and still own its buffer.
    xfer->ux_rqflags &= ~URQ_REQUEST;
    xfer->ux_nframes = 0;
}

void usbd_setup_default_xfer(usbd_xfer_handle xfer, usbd_device_handle dev, usbd_private_handle priv,
                             uint32_t timeout, const usb_device_request_t* req, void* buffer, uint32_t length,
                             uint16_t flags, usbd_callback cb) {
    xfer->ux_pipe = dev->ud_pipe0;
    xfer->ux_priv = priv;
    xfer->ux_buffer = buffer;
    xfer->ux_length = length;
    xfer->ux_actlen = 0;
    xfer->ux_flags = flags;
    xfer->ux_timeout = timeout;
    xfer->ux_status = USBD_NOT_STARTED;
    xfer->ux_callback = cb;
    // Copied by value, so the caller's request need not outlive this call.
    xfer->ux_request = *req;
    xfer->ux_rqflags |= URQ_REQUEST;
    xfer->ux_nframes = 0;
}

void usbd_setup_isoc_xfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe, usbd_private_handle priv,
                          uint16_t* frlengths, uint32_t nframes, uint16_t flags, usbd_callback cb) {
    xfer->ux_pipe = pipe;
    xfer->ux_priv = priv;
    xfer->ux_buffer = nullptr;
    // With length 0 usbd_transfer neither allocates a DMA buffer nor copies, so the data has to
    // lie in one from usbd_alloc_buffer. For inbound data without USBD_NO_COPY, completion cuts
    // ux_actlen to this 0, which also keeps it from copying to the null ux_buffer.
    xfer->ux_length = 0;
    xfer->ux_actlen = 0;
    xfer->ux_flags = flags;
    xfer->ux_timeout = USBD_NO_TIMEOUT;
    xfer->ux_status = USBD_NOT_STARTED;
    xfer->ux_callback = cb;
    xfer->ux_rqflags &= ~URQ_REQUEST;
    // Only the pointer is stored, so the array must stay valid until the transfer has finished.
    xfer->ux_frlengths = frlengths;
    xfer->ux_nframes = (int)nframes;
}

void usbd_get_xfer_status(usbd_xfer_handle xfer, usbd_private_handle* priv, void** buffer, uint32_t* count,
                          usbd_status* status) {
    // Each result is optional; a null pointer skips it.
    if (priv != nullptr) *priv = xfer->ux_priv;
    if (buffer != nullptr) *buffer = xfer->ux_buffer;
    if (count != nullptr) *count = xfer->ux_actlen;
    if (status != nullptr) *status = xfer->ux_status;
}

// An asynchronous submit returns the controller's answer, and the outcome arrives later through
// the callback. With USBD_SYNCHRONOUS the call sleeps until usb_transfer_complete sets ux_done,
// then returns ux_status.
usbd_status usbd_transfer(usbd_xfer_handle xfer) {
    struct usbd_pipe* pipe = xfer->ux_pipe;
    struct usbd_bus* bus = pipe->up_dev->ud_bus;
    xfer->ux_done = 0;
    // Nothing has been queued yet, so this refusal reaches the caller only as a return value, with
    // no callback.
    if (pipe->up_aborting) return USBD_CANCELLED;

    // A buffer left from a completion that could not free it (polling
    // with the bus lock held) goes now, outside every spin lock.
    if ((xfer->ux_rqflags & URQ_AUTO_DMABUF) != 0) free_auto_dmabuf(bus, xfer);

    uint32_t size = xfer->ux_length;
    // No buffer is needed when the driver brought its own or when there is no data, as in a
    // control request without a data stage.
    if ((xfer->ux_rqflags & URQ_DEV_DMABUF) == 0 && size != 0) {
        usbd_status err = bus->ub_methods->allocm(bus, &xfer->ux_dmabuf, size);
        if (err != USBD_NORMAL_COMPLETION) return err;
        xfer->ux_rqflags |= URQ_AUTO_DMABUF;
    }
    if ((xfer->ux_flags & USBD_NO_COPY) == 0 && size != 0 && !xfer_is_in(xfer))
        memcpy(KERNADDR(&xfer->ux_dmabuf, 0), xfer->ux_buffer, size);

    usbd_status err = pipe->up_methods->transfer(xfer);
    // Both codes count as an accepted submit. For any other the automatic buffer is given back
    // here instead of at completion.
    if (err != USBD_IN_PROGRESS && err != USBD_NORMAL_COMPLETION) {
        if ((xfer->ux_rqflags & URQ_AUTO_DMABUF) != 0) free_auto_dmabuf(bus, xfer);
    }
    if ((xfer->ux_flags & USBD_SYNCHRONOUS) == 0 || err != USBD_IN_PROGRESS) return err;

    mutex_enter(bus->ub_lock);
    while (!xfer->ux_done) {
        // usb_transfer_complete sends no wakeup while polling, so sleeping here could last
        // forever.
        if (bus->ub_usepolling) panic("usbd_transfer: not done");
        int werr = 0;
        if ((xfer->ux_flags & USBD_SYNCHRONOUS_SIG) != 0)
            werr = cv_wait_sig(&xfer->ux_cv, bus->ub_lock);
        else
            cv_wait(&xfer->ux_cv, bus->ub_lock);
        if (werr != 0) {
            // A signal ended the wait. The transfer may have completed before the lock was
            // retaken, so ux_done is looked at again and a finished transfer is not aborted.
            if (!xfer->ux_done) pipe->up_methods->abort(xfer);
            break;
        }
    }
    mutex_exit(bus->ub_lock);
    return xfer->ux_status;
}

usbd_status usbd_sync_transfer(usbd_xfer_handle xfer) {
    // Added to the flags from the setup call; it stays on the transfer until the next setup
    // overwrites ux_flags.
    xfer->ux_flags |= USBD_SYNCHRONOUS;
    return usbd_transfer(xfer);
}

usbd_status usbd_sync_transfer_sig(usbd_xfer_handle xfer) {
    xfer->ux_flags |= USBD_SYNCHRONOUS | USBD_SYNCHRONOUS_SIG;
    return usbd_transfer(xfer);
}

// Queues the transfer and tells the caller whether to start it. USBD_NORMAL_COMPLETION means the
// pipe was idle and the caller must start the queue; USBD_IN_PROGRESS means usbd_start_next will
// get to it. Submitting A and then B to an idle pipe gives the first answer for A and the second
// for B.
usbd_status usb_insert_transfer(struct usbd_xfer* xfer) {
    struct usbd_pipe* pipe = xfer->ux_pipe;
    xfer->ux_status = USBD_IN_PROGRESS;
    usb_pipe_queue(pipe).insert_tail(xfer);
    if (pipe->up_running) return USBD_IN_PROGRESS;
    pipe->up_running = 1;
    return USBD_NORMAL_COMPLETION;
}

// The bus lock is let go around the callback only when not polling.
void usb_transfer_complete(struct usbd_xfer* xfer) NO_THREAD_SAFETY_ANALYSIS {
    struct usbd_pipe* pipe = xfer->ux_pipe;
    struct usbd_bus* bus = pipe->up_dev->ud_bus;
    // Sampled once, so the unlock and relock around the callback stay paired even if the polling
    // count changes meanwhile.
    const bool polling = bus->ub_usepolling != 0;
    // Flags and status are saved now because the callback may set the transfer up anew or free it.
    const uint16_t flags = xfer->ux_flags;
    const usbd_status status = xfer->ux_status;
    const bool repeat = pipe->up_repeat != 0;
    // A cancelled or timed-out transfer stops an interface pipe's queue
    // until the next transfer is submitted.
    const bool stops = !repeat && (status == USBD_CANCELLED || status == USBD_TIMEOUT) && pipe->up_iface != nullptr;

    // The queue keeps running while polling too: a callback's next
    // transfer on this pipe then waits in the queue and the restart below
    // starts it once (cleared here, the callback would start it and the
    // restart would hand the same transfer to the controller again).

    uint32_t actlen = xfer->ux_actlen;
    // Only inbound data is copied back. If 64 bytes were asked for and 80 reported, actlen becomes
    // 64 and the copy stays within the caller's buffer.
    if ((flags & USBD_NO_COPY) == 0 && actlen != 0 && xfer_is_in(xfer)) {
        // A controller may report more than was asked for.
        if (actlen > xfer->ux_length) xfer->ux_actlen = actlen = xfer->ux_length;
        if (actlen != 0) memcpy(xfer->ux_buffer, KERNADDR(&xfer->ux_dmabuf, 0), actlen);
    }

    // The automatic buffer is given back once the bus lock is released
    // below: the memory lists' mutex is never taken under the bus lock.
    // While polling the lock stays as it is, so the buffer stays with the
    // transfer until its next start or its release.
    usb_dma_t dmabuf;
    bool free_dmabuf = false;
    // A repeating transfer keeps its buffer, since it is about to be armed again.
    if ((xfer->ux_rqflags & URQ_AUTO_DMABUF) != 0 && !repeat && !polling) {
        // The descriptor is copied out and the flag cleared under the lock, so once the lock is
        // dropped the transfer no longer claims the buffer and it is freed just once.
        dmabuf = xfer->ux_dmabuf;
        xfer->ux_rqflags &= ~URQ_AUTO_DMABUF;
        free_dmabuf = true;
    }

    // remove_head takes whatever is first, so the test keeps a different transfer from being
    // dropped.
    if (!repeat && pipe->up_qhead == xfer) (void)usb_pipe_queue(pipe).remove_head();

    // Counted by transfer type whatever the outcome, failures included.
    bus->ub_stats.uds_requests[pipe->up_endpoint->edesc->bmAttributes & UE_XFERTYPE]++;

    xfer->ux_done = 1;
    // Asking for 512 bytes and getting 100 turns success into USBD_SHORT_XFER unless the driver
    // allowed it. An error status is left alone.
    if (status == USBD_NORMAL_COMPLETION && actlen < xfer->ux_length && (flags & USBD_SHORT_XFER_OK) == 0)
        xfer->ux_status = USBD_SHORT_XFER;

    // A repeating pipe's callback comes before its done method (which
    // re-arms the transfer), every other one after it.
    // Without a callback or a buffer to give back the lock stays held.
    if (!repeat) pipe->up_methods->done(xfer);
    // Stopped before the callback: a transfer it submits starts the queue
    // again, rather than waiting behind a running flag cleared after it.
    if (stops) pipe->up_running = 0;
    const usbd_callback callback = xfer->ux_callback;
    if (callback != nullptr || free_dmabuf) {
        kmutex_t* lock = bus->ub_lock;
        if (!polling) mutex_spin_exit(lock);
        if (free_dmabuf) bus->ub_methods->freem(bus, &dmabuf);
        if (callback != nullptr) callback(xfer, xfer->ux_priv, xfer->ux_status);
        if (!polling) mutex_spin_enter(lock);
    }
    if (repeat) pipe->up_methods->done(xfer);

    // Tests the saved flags, so an asynchronous transfer that its callback freed is not touched
    // here.
    if ((flags & USBD_SYNCHRONOUS) != 0 && !polling) cv_broadcast(&xfer->ux_cv);

    // up_running stays set as the queue moves on. After a stop the remaining transfers wait until
    // usb_insert_transfer finds the pipe idle.
    if (!repeat && !stops) usbd_start_next(pipe);
}

// ---- Accessors.

usb_config_descriptor_t* usbd_get_config_descriptor(usbd_device_handle dev) {
    // Configuration 0 is the unconfigured state in USB, so no descriptor is given out then even if
    // one is stored.
    if (dev->ud_cdesc == nullptr || dev->ud_config == 0) return nullptr;
    return dev->ud_cdesc;
}

usb_device_descriptor_t* usbd_get_device_descriptor(usbd_device_handle dev) { return &dev->ud_ddesc; }

usb_interface_descriptor_t* usbd_get_interface_descriptor(usbd_interface_handle iface) {
    return iface->ui_idesc;
}

usb_endpoint_descriptor_t* usbd_interface2endpoint_descriptor(usbd_interface_handle iface, uint8_t index) {
    // Takes a position from 0 to bNumEndpoints - 1, unlike usbd_get_endpoint_descriptor, which
    // takes an endpoint address.
    if (index >= iface->ui_idesc->bNumEndpoints) return nullptr;
    return iface->ui_endpoints[index].edesc;
}

usb_endpoint_descriptor_t* usbd_get_endpoint_descriptor(usbd_interface_handle iface, uint8_t address) {
    for (int i = 0; i < iface->ui_idesc->bNumEndpoints; i++) {
        usb_endpoint_descriptor_t* ed = iface->ui_endpoints[i].edesc;
        // The address includes the direction bit, so 0x81 and 0x01 are different endpoints.
        if (ed != nullptr && ed->bEndpointAddress == address) return ed;
    }
    return nullptr;
}

usbd_status usbd_endpoint_count(usbd_interface_handle iface, uint8_t* count) {
    *count = iface->ui_idesc->bNumEndpoints;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_interface_count(usbd_device_handle dev, uint8_t* count) {
    if (dev->ud_cdesc == nullptr || dev->ud_config == 0) return USBD_NOT_CONFIGURED;
    *count = dev->ud_cdesc->bNumInterface;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_device2interface_handle(usbd_device_handle dev, uint8_t ifaceno, usbd_interface_handle* iface) {
    if (dev->ud_cdesc == nullptr || dev->ud_config == 0) return USBD_NOT_CONFIGURED;
    // ifaceno is an index into ud_ifaces: with two interfaces 0 and 1 are valid, and 2 gives
    // USBD_INVAL.
    if (ifaceno >= dev->ud_cdesc->bNumInterface) return USBD_INVAL;
    *iface = &dev->ud_ifaces[ifaceno];
    return USBD_NORMAL_COMPLETION;
}

void usbd_interface2device_handle(usbd_interface_handle iface, usbd_device_handle* dev) { *dev = iface->ui_dev; }

int usbd_get_interface_altindex(usbd_interface_handle iface) { return iface->ui_altindex; }

// Counts the interface descriptors that carry this number, the default setting included:
// alternates 0, 1 and 2 give 3. It walks the whole configuration block, so cdesc must be followed
// by all of its wTotalLength bytes.
int usbd_get_no_alts(const usb_config_descriptor_t* cdesc, int ifaceno) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(cdesc);
    const uint8_t* end = p + UGETW(cdesc->wTotalLength);
    int n = 0;
    while (p < end) {
        const usb_interface_descriptor_t* d = reinterpret_cast<const usb_interface_descriptor_t*>(p);
        // A zero length would keep the walk in place forever, and one that runs past the end would
        // lead outside the block; either ends the count with what was found so far.
        if (d->bLength == 0 || p + d->bLength > end) break;
        // bInterfaceNumber is the descriptor's third byte, hence the minimum length of 3.
        if (d->bDescriptorType == UDESC_INTERFACE && d->bLength >= 3 && d->bInterfaceNumber == ifaceno) n++;
        p += d->bLength;
    }
    return n;
}

const struct usbd_quirks* usbd_get_quirks(usbd_device_handle dev) { return dev->ud_quirks; }

// ---- Polling and utilities.

void usbd_set_polling(usbd_device_handle dev, int on) {
    struct usbd_bus* bus = dev->ud_bus;
    // A count, not a switch, so calls nest: after two calls with on set, polling ends only with
    // the second call that clears it.
    if (on)
        bus->ub_usepolling++;
    else
        bus->ub_usepolling--;
    mutex_enter(bus->ub_lock);
    // Run after either change of the count, with the bus lock held.
    bus->ub_methods->soft_intr(bus);
    mutex_exit(bus->ub_lock);
}

void usbd_dopoll(usbd_interface_handle iface) {
    struct usbd_bus* bus = iface->ui_dev->ud_bus;
    // Polls the whole bus the interface's device is on, not just that interface.
    bus->ub_methods->do_poll(bus);
}

int usbd_ratecheck(struct timeval* last) {
    // 250000 microseconds, so at most about four messages a second get through for each caller's
    // own last.
    static const struct timeval errinterval = {0, 250000};
    return ratecheck(last, &errinterval);
}

// size is the stride between entries, which lets a driver embed usb_devno at the start of a larger
// struct: with size 8, entry 3 is at byte 24. The first match wins, so an entry for a specific
// product must come before a USB_PRODUCT_ANY entry of the same vendor.
const struct usb_devno* usb_match_device(const struct usb_devno* tbl, unsigned nentries, unsigned size,
                                         uint16_t vendor, uint16_t product) {
    const char* p = reinterpret_cast<const char*>(tbl);
    for (unsigned i = 0; i < nentries; i++, p += size) {
        const struct usb_devno* e = reinterpret_cast<const struct usb_devno*>(p);
        if (e->ud_vendor == vendor && (e->ud_product == product || e->ud_product == USB_PRODUCT_ANY)) return e;
    }
    return nullptr;
}

void usb_detach_wait(device_t dv, struct kcondvar* cv, struct kmutex* lock) {
    // The caller must hold lock, which the wait releases and retakes. After 60 seconds it prints a
    // message and returns, and the caller is not told which of the two happened.
    if (cv_timedwait(cv, lock, 60 * hz) != 0) kern::printf("usb_detach_wait: %s didn't detach\n", device_xname(dv));
}

void usb_detach_broadcast(device_t, struct kcondvar* cv) { cv_broadcast(cv); }

void usb_detach_waitold(device_t dv) {
    // The device handle itself is the sleep channel, so usb_detach_wakeupold must be given the
    // same dv.
    if (tsleep(dv, kDetachWaitPri, "usbdet", 60 * hz) != 0)
        kern::printf("usb_detach_waitold: %s didn't detach\n", device_xname(dv));
}

void usb_detach_wakeupold(device_t dv) { wakeup(dv); }
