// The fake host controller of the USB core's host tests (usb_fake_hc.h).

#include "dev/usb/tests/usb_fake_hc.h"
#include "dev/usb/tests/usb_host_dma.h"

#include <stdlib.h>
#include <string.h>

#include <machine/bus_funcs.h>

#include "sys/kmem.h"

namespace usbfake {

namespace {

// ---- Device models.

fake_hc* hc_of(struct usbd_xfer* xfer) { return reinterpret_cast<fake_hc*>(xfer->ux_pipe->up_dev->ud_bus); }

// The first match answers, so at most one model should sit at address 0 at a time. A model whose
// address is -1 matches no device, and run() turns a null result into USBD_IOERROR.
device_model* model_at(fake_hc* hc, int addr) {
    for (device_model* m : hc->models)
        if (m->addr == addr) return m;
    return nullptr;
}

std::vector<uint8_t> le16(unsigned v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }

// The length byte counts the two header bytes and two per unit, so two units give 6. It is a
// single byte, so at most 126 units fit.
std::vector<uint8_t> string_bytes(const std::vector<uint16_t>& units) {
    std::vector<uint8_t> b = {(uint8_t)(2 + 2 * units.size()), UDESC_STRING};
    for (uint16_t u : units) {
        b.push_back((uint8_t)u);
        b.push_back((uint8_t)(u >> 8));
    }
    return b;
}

// A hub-class request; false when it is not one.
bool hub_request(device_model* m, const usb_device_request_t& r, usbd_status* st, std::vector<uint8_t>* in) {
    hub_model* h = m->hub.get();
    const int value = UGETW(r.wValue), index = UGETW(r.wIndex);
    // Ports count from 1 in wIndex but from 0 in the vector. Index 0 or one past the last port
    // leaves pm null, which the two per-port cases below answer with a stall.
    port_model* pm = index >= 1 && index <= (int)h->ports.size() ? &h->ports[index - 1] : nullptr;
    switch (r.bmRequestType) {
    case UT_READ_CLASS_DEVICE:
        if (r.bRequest == UR_GET_DESCRIPTOR && (value >> 8) == UDESC_HUB) {
            *in = h->hubdesc;
            return true;
        }
        if (r.bRequest == UR_GET_STATUS) {
            *in = le16(h->hub_status);
            // Status word first, then change word, four bytes in all; port status below has the
            // same layout.
            auto c = le16(h->hub_change);
            in->insert(in->end(), c.begin(), c.end());
            return true;
        }
        // Falls through to control(), whose switch has no class entries, so the request succeeds
        // with no data.
        return false;
    case UT_WRITE_CLASS_DEVICE:
        if (r.bRequest == UR_CLEAR_FEATURE) {
            if (value == UHF_C_HUB_LOCAL_POWER) h->hub_change &= ~UHS_LOCAL_POWER;
            if (value == UHF_C_HUB_OVER_CURRENT) h->hub_change &= ~UHS_OVER_CURRENT;
        }
        return true;
    case UT_READ_CLASS_OTHER:
        if (pm == nullptr) {
            *st = USBD_STALLED;
            return true;
        }
        // An injected error waits until the port is enabled, then costs it the enable bit on a
        // status read. With a count of 1, that read already reports the port disabled and changed,
        // and the change bit stays until it is cleared. port_errors is keyed by the port number
        // itself, not by the vector index.
        if (h->port_errors[index] > 0 && (pm->status & UPS_PORT_ENABLED) != 0) {
            h->port_errors[index]--;
            pm->status &= ~UPS_PORT_ENABLED;
            pm->change |= UPS_C_PORT_ENABLED;
        }
        *in = le16(pm->status);
        {
            auto c = le16(pm->change);
            in->insert(in->end(), c.begin(), c.end());
        }
        return true;
    case UT_WRITE_CLASS_OTHER:
        if (pm == nullptr) {
            *st = USBD_STALLED;
            return true;
        }
        if (r.bRequest == UR_SET_FEATURE) {
            if (value == UHF_PORT_POWER) pm->status |= UPS_PORT_POWER;
            // A reset finishes within the request. If reset_fails is set or nothing is connected,
            // neither the enable nor the change bit is set, so the caller never sees the reset
            // complete.
            if (value == UHF_PORT_RESET && !pm->reset_fails && (pm->status & UPS_CURRENT_CONNECT_STATUS) != 0) {
                pm->status |= UPS_PORT_ENABLED;
                if (pm->dev != nullptr && pm->dev->low_speed) pm->status |= UPS_LOW_SPEED;
                pm->change |= UPS_C_PORT_RESET;
                // A reset device answers at address 0 again until SET_ADDRESS gives it a new one.
                if (pm->dev != nullptr) pm->dev->addr = 0;
            }
        } else if (r.bRequest == UR_CLEAR_FEATURE) {
            if (value == UHF_C_PORT_CONNECTION) pm->change &= ~UPS_C_CONNECT_STATUS;
            if (value == UHF_C_PORT_ENABLE) pm->change &= ~UPS_C_PORT_ENABLED;
            if (value == UHF_C_PORT_RESET) pm->change &= ~UPS_C_PORT_RESET;
            if (value == UHF_PORT_ENABLE) {
                pm->status &= ~UPS_PORT_ENABLED;
                // Takes a device that was never given an address off address 0, so that it can't
                // answer for the next one reset. A device with an address keeps it here.
                if (pm->dev != nullptr && pm->dev->addr == 0) pm->dev->addr = -1;
            }
        }
        return true;
    default:
        return false;
    }
}

void control(fake_hc* hc, device_model* m, const usb_device_request_t& r, usbd_status* st,
             std::vector<uint8_t>* in) {
    const int value = UGETW(r.wValue), index = UGETW(r.wIndex);
    // The test's hook comes before everything else, so it can refuse hub and standard requests
    // alike. This path alone marks endpoint 0 halted; the stalls further down don't.
    if (m->stall && m->stall(r)) {
        *st = USBD_STALLED;
        m->ep0_halted = true;
        return;
    }
    if (m->hub && hub_request(m, r, st, in)) return;
    // Type and request share one key: a device GET_DESCRIPTOR is 0x80 and 0x06, so 0x8006.
    switch ((r.bmRequestType << 8) | r.bRequest) {
    case (UT_READ_DEVICE << 8) | UR_GET_DESCRIPTOR:
        switch (value >> 8) {
        case UDESC_DEVICE:
            // Fails the given number of reads, then serves the descriptor as usual.
            if (m->fail_ddesc > 0) {
                m->fail_ddesc--;
                *st = USBD_IOERROR;
                return;
            }
            *in = m->ddesc;
            return;
        case UDESC_CONFIG:
            // The high byte of wValue is the descriptor type and the low byte the index: 0x0201
            // asks for the second configuration.
            if ((value & 0xff) >= (int)m->configs.size()) {
                *st = USBD_STALLED;
                return;
            }
            *in = m->configs[value & 0xff];
            return;
        case UDESC_STRING: {
            const int si = value & 0xff;
            if (si == 0) {
                if (m->langtable.empty()) {
                    *st = USBD_STALLED;
                    return;
                }
                *in = m->langtable;
                return;
            }
            // Raw answers take precedence over strings and may change from read to read. With two
            // answers, reads one, two and three return the first, the second and the second again.
            // The list must hold at least one answer, as the last is found by size() - 1.
            auto raw = m->raw_strings.find(si);
            if (raw != m->raw_strings.end()) {
                if ((int)m->string_reads.size() <= si) m->string_reads.resize(si + 1);
                const int n = m->string_reads[si]++;
                *in = raw->second[n < (int)raw->second.size() ? n : raw->second.size() - 1];
                return;
            }
            auto s = m->strings.find(si);
            if (s == m->strings.end()) {
                *st = USBD_STALLED;
                return;
            }
            *in = string_bytes(s->second);
            return;
        }
        default:
            *st = USBD_STALLED;
            return;
        }
    case (UT_WRITE_DEVICE << 8) | UR_SET_ADDRESS:
        if (m->setaddr_fails) {
            *st = USBD_IOERROR;
            return;
        }
        // Takes effect at once, so the next request must already use the new address.
        m->addr = value;
        return;
    case (UT_READ_DEVICE << 8) | UR_GET_CONFIG:
        *in = {(uint8_t)m->config};
        return;
    case (UT_WRITE_DEVICE << 8) | UR_SET_CONFIG:
        m->config = value;
        return;
    case (UT_READ_ENDPOINT << 8) | UR_GET_STATUS:
        *in = le16(index == 0 && m->ep0_halted ? UES_HALT : 0);
        return;
    case (UT_WRITE_ENDPOINT << 8) | UR_CLEAR_FEATURE:
        if (index == 0) m->ep0_halted = false;
        return;
    case (UT_READ_DEVICE << 8) | UR_GET_STATUS:
        *in = le16(0);
        return;
    // Requests not listed succeed without data. Vendor writes such as the EZ-USB loader's are
    // accepted here, and run() then logs them.
    default:
        (void)hc;
        return;
    }
}

// Completes a transfer with the given status, with the bus lock held. Direction comes from the
// request type for control transfers and from the endpoint address for others. On failure neither
// the buffer nor ux_actlen is touched.
void finish(struct usbd_xfer* xfer, usbd_status st, const std::vector<uint8_t>& in, uint32_t extra) {
    const bool isin = (xfer->ux_rqflags & URQ_REQUEST) != 0
                          ? (xfer->ux_request.bmRequestType & UT_READ) != 0
                          : UE_GET_DIR(xfer->ux_pipe->up_endpoint->edesc->bEndpointAddress) == UE_DIR_IN;
    xfer->ux_status = st;
    if (st == USBD_NORMAL_COMPLETION) {
        if (isin) {
            // The copy is cut to the buffer, but ux_actlen below reports the full answer plus
            // extra. An 18-byte answer to an 8-byte read copies 8 and reports 18, which lets a
            // test show the core a count above the length it asked for.
            const size_t n = in.size() < xfer->ux_length ? in.size() : xfer->ux_length;
            if (n != 0) memcpy(KERNADDR(&xfer->ux_dmabuf, 0), in.data(), n);
            xfer->ux_actlen = (uint32_t)in.size() + extra;
        } else {
            xfer->ux_actlen = xfer->ux_length;
        }
    }
    usb_transfer_complete(xfer);
}

// Bus lock held.
void run(fake_hc* hc, struct usbd_xfer* xfer) {
    struct usbd_pipe* pipe = xfer->ux_pipe;
    device_model* m = model_at(hc, pipe->up_dev->ud_addr);
    if ((xfer->ux_rqflags & URQ_REQUEST) != 0) {
        const usb_device_request_t& r = xfer->ux_request;
        // Logged before the model is consulted, so held requests and those to an address nobody
        // answers are listed too.
        hc->requests.push_back({pipe->up_dev->ud_addr, r.bmRequestType, r.bRequest, UGETW(r.wValue),
                                UGETW(r.wIndex), UGETW(r.wLength)});
        // The transfer stays at the head of its pipe until complete_head() or an abort finishes
        // it.
        if (m != nullptr && m->hold_control) return;
        usbd_status st = USBD_NORMAL_COMPLETION;
        std::vector<uint8_t> in;
        if (m == nullptr)
            st = USBD_IOERROR;
        else
            control(hc, m, r, &st, &in);
        // Only successful writes with a data stage are kept; SET_ADDRESS, having none, shows up in
        // requests alone. The bytes are copied before finish() hands the transfer back to the
        // core.
        if (m != nullptr && st == USBD_NORMAL_COMPLETION && (r.bmRequestType & UT_READ) == 0 && UGETW(r.wLength) != 0) {
            const uint8_t* p = static_cast<const uint8_t*>(KERNADDR(&xfer->ux_dmabuf, 0));
            m->control_out.push_back({r.bmRequestType, r.bRequest, UGETW(r.wValue), UGETW(r.wIndex),
                                      std::vector<uint8_t>(p, p + UGETW(r.wLength))});
        }
        finish(xfer, st, in, m != nullptr ? m->overreport : 0);
        return;
    }
    const int ep = pipe->up_endpoint->edesc->bEndpointAddress;
    if (m == nullptr) {
        finish(xfer, USBD_IOERROR, {}, 0);
        return;
    }
    if (UE_GET_DIR(ep) == UE_DIR_IN) {
        if (auto q = m->in_queue.find(ep); q != m->in_queue.end() && !q->second.empty()) {
            // A copy, because the erase would leave a reference dangling. Queued answers are used
            // once each, in order; after that in_data, if set, answers every read.
            const std::vector<uint8_t> answer = q->second.front();
            q->second.erase(q->second.begin());
            finish(xfer, USBD_NORMAL_COMPLETION, answer, m->overreport);
            return;
        }
        auto it = m->in_data.find(ep);
        if (it == m->in_data.end()) return;  // stays queued
        finish(xfer, USBD_NORMAL_COMPLETION, it->second, m->overreport);
        return;
    }
    if (m->hold_out) return;  // stays queued
    std::vector<uint8_t> out(xfer->ux_length);
    if (xfer->ux_length != 0) memcpy(out.data(), KERNADDR(&xfer->ux_dmabuf, 0), xfer->ux_length);
    m->out_data.push_back(out);
    finish(xfer, USBD_NORMAL_COMPLETION, {}, 0);
}

// Takes the bus lock itself, so it must be entered without it. It reports USBD_IN_PROGRESS even
// when run() has already completed the transfer; the result travels through the completion.
usbd_status pipe_start(struct usbd_xfer* xfer) {
    fake_hc* hc = hc_of(xfer);
    mutex_enter(&hc->lock);
    run(hc, xfer);
    mutex_exit(&hc->lock);
    return USBD_IN_PROGRESS;
}

usbd_status pipe_transfer(struct usbd_xfer* xfer) {
    fake_hc* hc = hc_of(xfer);
    // An injected failure returns before the transfer is queued, so no completion follows it.
    if (hc->fail_transfers > 0) {
        hc->fail_transfers--;
        return hc->fail_status;
    }
    mutex_enter(&hc->lock);
    usbd_status err = usb_insert_transfer(xfer);
    mutex_exit(&hc->lock);
    // Normal completion means the pipe was idle and its head must be started here. Otherwise the
    // pipe is busy and the transfer waits its turn. The lock was dropped above because
    // pipe_start() takes it again.
    if (err != USBD_NORMAL_COMPLETION) return err;
    return pipe_start(xfer->ux_pipe->up_qhead);
}

// Takes no lock, unlike pipe_start(), and completes the transfer at once since no hardware has to
// let go of it.
void pipe_abort(struct usbd_xfer* xfer) {
    fake_hc* hc = hc_of(xfer);
    hc->aborts++;
    xfer->ux_status = USBD_CANCELLED;
    usb_transfer_complete(xfer);
}
void pipe_close(struct usbd_pipe*) {}
void pipe_cleartoggle(struct usbd_pipe* pipe) {
    reinterpret_cast<fake_hc*>(pipe->up_dev->ud_bus)->cleartoggles++;
}
void pipe_done(struct usbd_xfer* xfer) { hc_of(xfer)->done_calls++; }

const struct usbd_pipe_methods pipe_methods = {pipe_transfer, pipe_start, pipe_abort, pipe_close, pipe_cleartoggle,
                                               pipe_done};

usbd_status open_pipe(struct usbd_pipe* pipe) {
    // Every endpoint gets the same methods, so run() has to tell control, IN and OUT transfers
    // apart.
    pipe->up_methods = &pipe_methods;
    return USBD_NORMAL_COMPLETION;
}
void soft_intr(void* bus) { reinterpret_cast<fake_hc*>(bus)->soft_intrs++; }
void do_poll(struct usbd_bus*) {}
usbd_status allocm(struct usbd_bus* bus, usb_dma_t* dma, uint32_t size) {
    fake_hc* hc = reinterpret_cast<fake_hc*>(bus);
    hc->allocm_calls++;
    // Counted so that a test can check whether the core allocates DMA memory with the bus lock
    // held.
    if (mutex_owned(&hc->lock)) hc->allocm_under_lock++;
    return usb_allocmem(bus, size, 0, dma);
}
void freem(struct usbd_bus* bus, usb_dma_t* dma) {
    fake_hc* hc = reinterpret_cast<fake_hc*>(bus);
    hc->freem_calls++;
    if (mutex_owned(&hc->lock)) hc->freem_under_lock++;
    usb_freemem(bus, dma);
}
struct usbd_xfer* allocx(struct usbd_bus* bus) {
    fake_hc* hc = reinterpret_cast<fake_hc*>(bus);
    auto* x = static_cast<struct usbd_xfer*>(kmem_zalloc(sizeof(struct usbd_xfer), KM_SLEEPOK));
    // Listed until freex() removes it, so whatever remains is a transfer the core hasn't given
    // back.
    hc->live_xfers.push_back(x);
    return x;
}
void freex(struct usbd_bus* bus, struct usbd_xfer* xfer) {
    fake_hc* hc = reinterpret_cast<fake_hc*>(bus);
    std::erase(hc->live_xfers, xfer);
    kmem_free(xfer, sizeof *xfer);
}
void get_lock(struct usbd_bus* bus, kmutex_t** lock) { *lock = &reinterpret_cast<fake_hc*>(bus)->lock; }

const struct usbd_bus_methods bus_methods = {open_pipe, soft_intr, do_poll, allocm, freem,
                                             allocx,    freex,     get_lock, nullptr};

}  // namespace

bus_dma_tag_t dma_tag() { return usbhostdma::tag(); }
int dmamem_allocs() { return usbhostdma::allocs(); }

void init(fake_hc* hc) {
    // Clears the bus alone; the models, logs and counters in fake_hc keep their values.
    memset(&hc->bus, 0, sizeof hc->bus);
    // Adaptive, so that the tests can ask who holds it; the core does not mind.
    mutex_init(&hc->lock, MUTEX_DEFAULT, SPL_NONE);
    // The methods above cast the bus pointer straight to fake_hc instead of reading this, so bus
    // must stay at the start of the struct.
    hc->bus.ub_hcpriv = hc;
    hc->bus.ub_methods = &bus_methods;
    hc->bus.ub_pipesize = sizeof(struct usbd_pipe);
    // Needs ub_methods set first. ub_lock then points into hc, which must not move while the bus
    // is in use.
    hc->bus.ub_methods->get_lock(&hc->bus, &hc->bus.ub_lock);
    hc->bus.ub_revision = USBREV_1_0;
    hc->bus.ub_dmatag = dma_tag();
    cv_init(&hc->bus.ub_needsexplore_cv, "usbevt");
}

void fini(fake_hc* hc) {
    cv_destroy(&hc->bus.ub_needsexplore_cv);
    mutex_destroy(&hc->lock);
}

// Finishes by hand a transfer that run() left queued, and does nothing on an idle pipe. Overreport
// isn't applied, and a held control write completed this way doesn't enter control_out.
void complete_head(fake_hc* hc, struct usbd_pipe* pipe, const std::vector<uint8_t>& data, usbd_status status) {
    mutex_enter(&hc->lock);
    struct usbd_xfer* xfer = pipe->up_qhead;
    if (xfer != nullptr) finish(xfer, status, data, 0);
    mutex_exit(&hc->lock);
}

struct usbd_device* device_at(fake_hc* hc, int addr) { return hc->bus.ub_devices[addr]; }

// ---- Descriptor builders.

std::vector<uint8_t> device_desc(uint16_t vid, uint16_t pid, uint16_t bcd, int cls, int nconf, int mps, int imanuf,
                                 int iproduct, int iserial) {
    // Words go low byte first, so vendor 0x1527 is stored as 27 15. The fixed 0x10, 0x01 is USB
    // 1.10, printed as the first half of "rev 1.10/0.01"; a bcd of 0x0001 gives the second half.
    return {18,
            UDESC_DEVICE,
            0x10,
            0x01,
            (uint8_t)cls,
            0,
            0,
            (uint8_t)mps,
            (uint8_t)vid,
            (uint8_t)(vid >> 8),
            (uint8_t)pid,
            (uint8_t)(pid >> 8),
            (uint8_t)bcd,
            (uint8_t)(bcd >> 8),
            (uint8_t)imanuf,
            (uint8_t)iproduct,
            (uint8_t)iserial,
            (uint8_t)nconf};
}

std::vector<uint8_t> config_desc(int value, int attrs, int maxpower_2ma, const std::vector<iface_spec>& ifaces) {
    std::vector<uint8_t> b = {9, UDESC_CONFIG, 0, 0, 0, (uint8_t)value, 0, (uint8_t)attrs, (uint8_t)maxpower_2ma};
    int nifc = 0, last = -1;
    for (const iface_spec& i : ifaces) {
        // Counts changes of number, so alternates of one interface must be adjacent: 0, 0, 1
        // counts two interfaces, while 0, 1, 0 would count three. Starting from -1 lets interface
        // 0 count.
        if (i.number != last) nifc++;
        last = i.number;
        b.insert(b.end(), {9, UDESC_INTERFACE, (uint8_t)i.number, (uint8_t)i.alt, (uint8_t)i.eps.size(),
                           (uint8_t)i.cls, (uint8_t)i.subclass, (uint8_t)i.proto, 0});
        for (const endpoint_spec& e : i.eps)
            b.insert(b.end(), {7, UDESC_ENDPOINT, (uint8_t)e.addr, (uint8_t)e.attrs, (uint8_t)e.mps,
                               (uint8_t)(e.mps >> 8), (uint8_t)e.interval});
    }
    // The total length is known only now. One interface with one endpoint makes 9 + 9 + 7 = 25,
    // stored as 25, 0.
    b[2] = (uint8_t)b.size();
    b[3] = (uint8_t)(b.size() >> 8);
    b[4] = (uint8_t)nifc;
    return b;
}

std::vector<uint8_t> hub_desc(int nports, uint8_t removable_mask0, int pwron) {
    std::vector<uint8_t> b = {0, UDESC_HUB, (uint8_t)nports, 0, 0, (uint8_t)pwron, 0};
    // Bit 0 of the port masks is reserved, so 7 ports fit in one byte and 8 need two. With two
    // masks, the descriptor is 9 bytes long for 7 ports and 11 for 8.
    const int bytes = nports / 8 + 1;
    for (int i = 0; i < bytes; i++) b.push_back(i == 0 ? removable_mask0 : 0);
    for (int i = 0; i < bytes; i++) b.push_back(0xff);
    b[0] = (uint8_t)b.size();
    return b;
}

std::unique_ptr<device_model> make_hub(int nports, bool self_powered) {
    auto m = std::make_unique<device_model>();
    m->ddesc = device_desc(0x1111, 0x2222, 0x0100, UDCLASS_HUB, 1);
    // The single endpoint is the interrupt IN pipe for status changes. No in_data is set for it,
    // so the core's read stays queued until a test supplies an answer.
    m->configs.push_back(config_desc(1, self_powered ? UC_SELF_POWERED | UC_BUS_POWERED : UC_BUS_POWERED, 50,
                                     {{0, 0, UICLASS_HUB, 0, 0, {{0x81, UE_INTERRUPT, 1, 255}}}}));
    m->hub = std::make_unique<hub_model>();
    m->hub->hubdesc = hub_desc(nports);
    // Must match the count in hubdesc: the core learns the number of ports from the descriptor,
    // while hub_request() checks wIndex against this vector.
    m->hub->ports.resize((size_t)nports);
    return m;
}

}  // namespace usbfake
