// USB MIDI streaming interfaces: each pair of jacks is one MIDI device.
// Outgoing bytes are packed into 4-byte event packets batched per bulk
// endpoint and sent whenever the endpoint is idle; incoming packets are
// unpacked to the MIDI layer byte by byte.

#include "dev/midi_if.h"
#include "dev/usb/umidivar.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/lock_annotations.h"
#include "sys/systm.h"

namespace {

// Binds a USB MIDI interface to the MIDI layer. Attach builds endpoints, then jacks with their
// cable numbers, then devices that pair the jacks, each step using the arrays of the one before.
// Output messages become packets appended to the endpoint's buffer; a softint or the previous
// transfer's completion sends them and asks the jacks for more. Input is a chain of transfers,
// each started from the completion of the last while a jack is open. Schedules and open counts
// change under sc_lock; sc_dying stops new work, and sc_refcnt lets detach wait for calls under
// way.
constexpr int kClassAudio = 1, kSubclassMidiStream = 3;
constexpr int kSubtypeHeader = 1, kSubtypeInJack = 2, kSubtypeOutJack = 3;

// Indexed by quirk type number, so the order of these strings has to follow the UMQ_TYPE values.
const char* const quirk_name[] = {
    "NULL", "Fixed Endpoint", "Yamaha Specific", "Midiman Packet Garbling", "Cable Numbers per Endpoint",
    "Cable Numbers Global", "Cable Numbers Fixed", "Unit Mapping Fixed",
};

int umidi_open(void*, int, void (*)(void*, int), void (*)(void*), void*);
void umidi_close(void*);
int umidi_rtmsg(void*, int);
void umidi_getinfo(void*, struct midi_hw_info*);
void umidi_get_locks(void*, kmutex_t**, kmutex_t**);
int umidi_commonmsg(void*, int, uint8_t*, int);
int umidi_sysex(void*, uint8_t*, int);

const struct midi_hw_if umidi_hw_if = {umidi_open, umidi_close, umidi_rtmsg, umidi_getinfo, nullptr, umidi_get_locks};
const struct midi_hw_extension umidi_hw_if_ext = {umidi_channelmsg, umidi_commonmsg, umidi_sysex, 0};
const struct midi_hw_extension umidi_hw_if_mm = {umidi_channelmsg, umidi_commonmsg, umidi_sysex, 1};

// Chooses the packet layout in both directions. Normally byte 0 holds cable and code and the data
// follow; with this quirk the data come first and byte 3 holds cable and length.
bool garbling(const umidi_softc* sc) { return UMQ_ISTYPE(sc, UMQ_TYPE_MIDIMAN_GARBLE); }

// Whole packets that still fit behind next_slot: with a 64-byte buffer and three packets queued,
// (64 - 12) / 4 = 13.
int free_slots(const umidi_endpoint* ep) {
    return static_cast<int>((ep->buffer + ep->buffer_size - ep->next_slot) / UMIDI_PACKET_SIZE);
}

void print_quirk(const umidi_quirk* q) {
    if (q == nullptr) {
        aprint_normal("(genuine USB-MIDI)\n");
        return;
    }
    aprint_normal("(");
    for (const umidi_quirk_entry* e = q->quirks; e->type != UMQ_TYPE_NONE; e++)
        aprint_normal("%s%s", quirk_name[e->type], e[1].type != UMQ_TYPE_NONE ? ", " : "");
    aprint_normal(")\n");
}

// ---- endpoints

usbd_status alloc_endpoints(umidi_softc* sc, int n) {
    // The byte length is kept for kmem_free, because the endpoint counts may end up smaller than
    // the number allocated here.
    sc->sc_endpoints_len = sizeof(umidi_endpoint) * static_cast<size_t>(n);
    // Zeroed memory matters: release_endpoint tells by null what was never set up, and the jack
    // tables start empty. For n = 0 there is no array and the result is still success.
    sc->sc_endpoints = n > 0 ? static_cast<umidi_endpoint*>(kmem_zalloc(sc->sc_endpoints_len, KM_SLEEPOK)) : nullptr;
    return n > 0 && sc->sc_endpoints == nullptr ? USBD_NOMEM : USBD_NORMAL_COMPLETION;
}

void free_endpoints(umidi_softc* sc) {
    if (sc->sc_endpoints != nullptr) kmem_free(sc->sc_endpoints, sc->sc_endpoints_len);
    sc->sc_endpoints = nullptr;
    sc->sc_endpoints_len = 0;
    sc->sc_out_num_endpoints = sc->sc_in_num_endpoints = 0;
}

// Takes the endpoints from the quirk's table, which lists the OUT ones first, then the IN ones.
// Its f.ep is an index into the interface's descriptors; the address used later comes from the
// descriptor found there. One missing or unsuitable endpoint drops the whole array.
usbd_status alloc_fixed_endpoints(umidi_softc* sc) {
    const auto* fp =
        static_cast<const umq_fixed_ep_desc*>(umidi_get_quirk_data_from_type(sc->sc_quirk, UMQ_TYPE_FIXED_EP));
    sc->sc_out_num_jacks = sc->sc_in_num_jacks = 0;
    sc->sc_out_num_endpoints = fp->num_out_ep;
    sc->sc_in_num_endpoints = fp->num_in_ep;
    if (alloc_endpoints(sc, fp->num_out_ep + fp->num_in_ep) != USBD_NORMAL_COMPLETION) return USBD_NOMEM;
    sc->sc_out_ep = sc->sc_out_num_endpoints ? sc->sc_endpoints : nullptr;
    sc->sc_in_ep = sc->sc_in_num_endpoints ? sc->sc_endpoints + sc->sc_out_num_endpoints : nullptr;
    for (int i = 0; i < fp->num_out_ep + fp->num_in_ep; i++) {
        const bool out = i < fp->num_out_ep;
        umidi_endpoint* ep = &sc->sc_endpoints[i];
        const umq_fixed_ep& f = fp->eps[i];
        const usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, f.ep);
        if (ed == nullptr) {
            aprint_error_dev(sc->sc_dev, "cannot get endpoint descriptor(%s:%d)\n", out ? "out" : "in", f.ep);
            free_endpoints(sc);
            return USBD_INVAL;
        }
        const int type = UE_GET_XFERTYPE(ed->bmAttributes);
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        // Output has to be a bulk OUT endpoint; input may be bulk or interrupt IN.
        const bool ok = out ? type == UE_BULK && !in : (type == UE_BULK || type == UE_INTERRUPT) && in;
        if (!ok) {
            aprint_error_dev(sc->sc_dev, "illegal endpoint(%s:%d)\n", out ? "out" : "in", f.ep);
            free_endpoints(sc);
            return USBD_INVAL;
        }
        ep->addr = ed->bEndpointAddress;
        ep->num_jacks = f.num_jacks;
        (out ? sc->sc_out_num_jacks : sc->sc_in_num_jacks) += f.num_jacks;
    }
    return USBD_NORMAL_COMPLETION;
}

// The descriptor after an interface descriptor, within the configuration.
const uint8_t* config_end(umidi_softc* sc) {
    // Gives the address just past the whole configuration descriptor, wTotalLength bytes from its
    // start. The descriptor walks below compare against it, so a wrong length byte ends them
    // instead of carrying them out of the data.
    const usb_config_descriptor_t* cd = usbd_get_config_descriptor(sc->sc_udev);
    return reinterpret_cast<const uint8_t*>(cd) + UGETW(cd->wTotalLength);
}

// Counts jack descriptors instead of reading a count per endpoint, and builds at most one OUT and
// one IN endpoint, each carrying all jacks of its direction. A direction that lacks either jacks
// or a bulk endpoint gets none.
usbd_status alloc_yamaha_endpoints(umidi_softc* sc) {
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->sc_iface);
    int out_addr = 0, in_addr = 0;
    // Runs from the last descriptor down and keeps the first hit per direction, so among several
    // bulk endpoints the one listed last is used.
    for (int i = id->bNumEndpoints - 1; i >= 0; i--) {
        const usb_endpoint_descriptor_t* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, static_cast<uint8_t>(i));
        if (ed == nullptr || UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) continue;
        int& addr = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? in_addr : out_addr;
        if (addr == 0) addr = ed->bEndpointAddress;
    }
    const uint8_t* end = config_end(sc);
    const uint8_t* hdr = reinterpret_cast<const uint8_t*>(id) + id->bLength;
    // The class header must directly follow the interface descriptor and hold at least seven
    // bytes, since bytes 5 and 6 are read next.
    if (end - hdr < 7 || hdr[0] < 7 || hdr[1] != UDESC_CS_INTERFACE || hdr[2] != kSubtypeHeader) return USBD_INVAL;
    const uint8_t* p = hdr + hdr[0];
    // Bytes 5 and 6 give the total length of the class descriptors, low byte first: 0x41 and 0x00
    // mean 65 bytes counted from hdr.
    const uint8_t* stop = hdr + (hdr[5] | hdr[6] << 8);
    if (stop > end) stop = end;
    int outs = 0, ins = 0;
    // A zero length would loop forever, and a descriptor reaching past stop ends the count.
    while (p + 2 <= stop && p[0] != 0 && p + p[0] <= stop) {
        if (p[1] == UDESC_CS_INTERFACE && p[0] >= 5) {
            if (p[2] == kSubtypeOutJack) outs++;
            if (p[2] == kSubtypeInJack) ins++;
        }
        p += p[0];
    }
    if (outs > UMIDI_MAX_CABLES) outs = UMIDI_MAX_CABLES;
    if (ins > UMIDI_MAX_CABLES) ins = UMIDI_MAX_CABLES;
    sc->sc_out_num_endpoints = outs > 0 && out_addr != 0;
    sc->sc_in_num_endpoints = ins > 0 && in_addr != 0;
    sc->sc_out_num_jacks = sc->sc_out_num_endpoints ? outs : 0;
    sc->sc_in_num_jacks = sc->sc_in_num_endpoints ? ins : 0;
    if (alloc_endpoints(sc, sc->sc_out_num_endpoints + sc->sc_in_num_endpoints) != USBD_NORMAL_COMPLETION)
        return USBD_NOMEM;
    umidi_endpoint* ep = sc->sc_endpoints;
    sc->sc_out_ep = sc->sc_out_num_endpoints ? ep : nullptr;
    if (sc->sc_out_num_endpoints) {
        ep->addr = out_addr;
        ep->num_jacks = sc->sc_out_num_jacks;
        ep++;
    }
    sc->sc_in_ep = sc->sc_in_num_endpoints ? ep : nullptr;
    if (sc->sc_in_num_endpoints) {
        ep->addr = in_addr;
        ep->num_jacks = sc->sc_in_num_jacks;
    }
    return USBD_NORMAL_COMPLETION;
}

// A class-compliant interface: every bulk endpoint followed by its
// class-specific descriptor (the number of embedded jacks), OUT first,
// then IN, each by ascending endpoint number.
usbd_status alloc_generic_endpoints(umidi_softc* sc) {
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(sc->sc_iface);
    const int max = id->bNumEndpoints;
    // Room for every endpoint of the interface; fewer may be filled, as only bulk ones with a
    // class descriptor count.
    if (alloc_endpoints(sc, max) != USBD_NORMAL_COMPLETION) return USBD_NOMEM;
    sc->sc_out_num_jacks = sc->sc_in_num_jacks = 0;
    sc->sc_out_num_endpoints = sc->sc_in_num_endpoints = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(usbd_get_config_descriptor(sc->sc_udev));
    const uint8_t* end = config_end(sc);
    int addr = 0, n = 0;
    while (end - p >= 2 && p[0] != 0 && p[0] <= end - p) {
        // A bulk endpoint is remembered only until the next descriptor, which clears or replaces
        // addr. So a class descriptor counts only directly after its endpoint.
        if (p[1] == UDESC_ENDPOINT && p[0] >= USB_ENDPOINT_DESCRIPTOR_SIZE &&
            UE_GET_XFERTYPE(p[3]) == UE_BULK) {
            addr = p[2];
        } else if (p[1] == UDESC_CS_ENDPOINT && addr != 0) {
            // The jack count is byte 3: a shorter descriptor has none.
            if (p[0] < 4) {
                free_endpoints(sc);
                return USBD_INVAL;
            }
            if (n < max) {
                sc->sc_endpoints[n].addr = addr;
                sc->sc_endpoints[n].num_jacks = p[3];
                if (UE_GET_DIR(addr) == UE_DIR_OUT) {
                    sc->sc_out_num_endpoints++;
                    sc->sc_out_num_jacks += p[3];
                } else {
                    sc->sc_in_num_endpoints++;
                    sc->sc_in_num_jacks += p[3];
                }
                n++;
            }
            addr = 0;
        } else {
            addr = 0;
        }
        p += p[0];
    }
    // Bit 8 sorts IN behind OUT: endpoint 1 IN gives 0x101, endpoint 2 OUT gives 0x002. sc_in_ep
    // is found by skipping the OUT count, so it relies on this order.
    auto key = [](int a) { return (UE_GET_DIR(a) == UE_DIR_IN ? 0x100 : 0) | UE_GET_ADDR(a); };
    for (int i = 0; i < n; i++) {
        int lo = i;
        for (int j = i + 1; j < n; j++)
            if (key(sc->sc_endpoints[j].addr) < key(sc->sc_endpoints[lo].addr)) lo = j;
        if (lo != i) {
            // Whole records can be swapped here because nothing points at them yet; jacks and
            // transfers take their addresses later.
            const umidi_endpoint t = sc->sc_endpoints[i];
            sc->sc_endpoints[i] = sc->sc_endpoints[lo];
            sc->sc_endpoints[lo] = t;
        }
    }
    sc->sc_out_ep = sc->sc_out_num_endpoints ? sc->sc_endpoints : nullptr;
    sc->sc_in_ep = sc->sc_in_num_endpoints ? sc->sc_endpoints + sc->sc_out_num_endpoints : nullptr;
    return USBD_NORMAL_COMPLETION;
}

void out_solicit(void* arg);

// Undoes whatever part of the setup was reached, and may be called again since each pointer is
// cleared. The pipe is aborted and closed before its transfer is freed, so that the transfer is no
// longer in use by then.
void release_endpoint(umidi_endpoint* ep) {
    if (ep->pipe != nullptr) {
        usbd_abort_pipe(ep->pipe);
        usbd_close_pipe(ep->pipe);
        ep->pipe = nullptr;
    }
    if (ep->xfer != nullptr) usbd_free_xfer(ep->xfer);
    ep->xfer = nullptr;
    if (ep->solicit_cookie != nullptr) softint_disestablish(ep->solicit_cookie);
    ep->solicit_cookie = nullptr;
}

void free_all_endpoints(umidi_softc* sc) {
    for (int i = 0; i < sc->sc_out_num_endpoints + sc->sc_in_num_endpoints; i++) release_endpoint(&sc->sc_endpoints[i]);
    free_endpoints(sc);
}

usbd_status alloc_all_endpoints(umidi_softc* sc) {
    usbd_status err;
    if (UMQ_ISTYPE(sc, UMQ_TYPE_FIXED_EP))
        err = alloc_fixed_endpoints(sc);
    else if (UMQ_ISTYPE(sc, UMQ_TYPE_YAMAHA))
        err = alloc_yamaha_endpoints(sc);
    else
        err = alloc_generic_endpoints(sc);
    if (err != USBD_NORMAL_COMPLETION) return err;
    const int n = sc->sc_out_num_endpoints + sc->sc_in_num_endpoints;
    for (int i = 0; i < n; i++) {
        umidi_endpoint* ep = &sc->sc_endpoints[i];
        const usb_endpoint_descriptor_t* ed =
            usbd_get_endpoint_descriptor(sc->sc_iface, static_cast<uint8_t>(ep->addr));
        ep->sc = sc;
        // Rounded down to whole packets: 64 gives 16 slots, 10 gives 8 bytes. A missing descriptor
        // or a packet size under 4 gives 0, which is refused below.
        ep->buffer_size = ed != nullptr ? UGETW(ed->wMaxPacketSize) / UMIDI_PACKET_SIZE * UMIDI_PACKET_SIZE : 0;
        ep->xfer = usbd_alloc_xfer(sc->sc_udev);
        err = ep->xfer == nullptr ? USBD_NOMEM : USBD_NORMAL_COMPLETION;
        if (err == USBD_NORMAL_COMPLETION && ep->buffer_size == 0) err = USBD_INVAL;
        if (err == USBD_NORMAL_COMPLETION) {
            ep->buffer = static_cast<uint8_t*>(usbd_alloc_buffer(ep->xfer, ep->buffer_size));
            if (ep->buffer == nullptr) err = USBD_NOMEM;
        }
        ep->next_slot = ep->buffer;
        if (err == USBD_NORMAL_COMPLETION)
            err = usbd_open_pipe(sc->sc_iface, static_cast<uint8_t>(ep->addr), USBD_MPSAFE, &ep->pipe);
        if (err == USBD_NORMAL_COMPLETION) {
            ep->solicit_cookie = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, out_solicit, ep);
            if (ep->solicit_cookie == nullptr) err = USBD_NOMEM;
        }
        if (err != USBD_NORMAL_COMPLETION) {
            // Includes endpoint i itself, which may be half built; the later ones own nothing yet.
            for (int j = 0; j <= i; j++) release_endpoint(&sc->sc_endpoints[j]);
            free_endpoints(sc);
            return err;
        }
    }
    return USBD_NORMAL_COMPLETION;
}

// ---- jacks and MIDI devices

usbd_status alloc_all_jacks(umidi_softc* sc) {
    const int total = sc->sc_out_num_jacks + sc->sc_in_num_jacks;
    const auto* fixed =
        static_cast<const umq_cn_fixed*>(umidi_get_quirk_data_from_type(sc->sc_quirk, UMQ_TYPE_CN_FIXED));
    sc->cblnums_global = !UMQ_ISTYPE(sc, UMQ_TYPE_CN_SEQ_PER_EP);
    if (total == 0) return USBD_INVAL;
    // The table is indexed by jack over both directions, OUT first, so it needs an entry for each.
    if (fixed != nullptr && fixed->count < total) return USBD_INVAL;
    sc->sc_jacks = static_cast<umidi_jack*>(kmem_zalloc(sizeof(umidi_jack) * static_cast<size_t>(total), KM_SLEEPOK));
    if (sc->sc_jacks == nullptr) return USBD_NOMEM;
    sc->sc_out_jacks = sc->sc_out_num_jacks ? sc->sc_jacks : nullptr;
    sc->sc_in_jacks = sc->sc_in_num_jacks ? sc->sc_jacks + sc->sc_out_num_jacks : nullptr;
    int jack = 0;
    for (int dir = 0; dir < 2; dir++) {
        umidi_endpoint* eps = dir == 0 ? sc->sc_out_ep : sc->sc_in_ep;
        const int neps = dir == 0 ? sc->sc_out_num_endpoints : sc->sc_in_num_endpoints;
        const int first = jack;
        for (int e = 0; e < neps; e++) {
            for (int j = 0; j < eps[e].num_jacks; j++, jack++) {
                umidi_jack* jp = &sc->sc_jacks[jack];
                // Two OUT endpoints with two jacks each get cables 0, 1, 2, 3 in global numbering
                // and 0, 1, 0, 1 per endpoint. A quirk table overrides both.
                const int cable = fixed != nullptr ? fixed->cables[jack] : sc->cblnums_global ? jack - first : j;
                // The packet's cable field has four bits: more jacks than that cannot be told apart.
                if (cable >= UMIDI_MAX_CABLES || eps[e].jacks[cable] != nullptr) {
                    // The endpoints' tables are cleared along with this, or they would keep
                    // pointing into the freed array.
                    kmem_free(sc->sc_jacks, sizeof(umidi_jack) * static_cast<size_t>(total));
                    for (int k = 0; k < sc->sc_out_num_endpoints + sc->sc_in_num_endpoints; k++)
                        memset(sc->sc_endpoints[k].jacks, 0, sizeof(sc->sc_endpoints[k].jacks));
                    sc->sc_jacks = sc->sc_out_jacks = sc->sc_in_jacks = nullptr;
                    return USBD_INVAL;
                }
                jp->endpoint = &eps[e];
                jp->cable_number = cable;
                eps[e].jacks[cable] = jp;
            }
        }
    }
    return USBD_NORMAL_COMPLETION;
}

void free_all_jacks(umidi_softc* sc) {
    mutex_enter(&sc->sc_lock);
    if (sc->sc_jacks != nullptr) {
        const size_t n = static_cast<size_t>(sc->sc_out_num_jacks + sc->sc_in_num_jacks);
        kmem_free(sc->sc_jacks, sizeof(umidi_jack) * n);
    }
    sc->sc_jacks = sc->sc_out_jacks = sc->sc_in_jacks = nullptr;
    mutex_exit(&sc->sc_lock);
}

// Either side may be null for a device with one direction. All checks come before the first
// change, so a refused call leaves no jack half bound.
usbd_status bind_jacks(umidi_mididev* md, umidi_jack* out, umidi_jack* in) {
    if ((out != nullptr && out->bound) || (in != nullptr && in->bound)) return USBD_IN_USE;
    if (md->out_jack != nullptr || md->in_jack != nullptr) return USBD_IN_USE;
    if (out != nullptr) out->bound = true;
    if (in != nullptr) in->bound = true;
    md->out_jack = out;
    md->in_jack = in;
    return USBD_NORMAL_COMPLETION;
}

void free_all_mididevs(umidi_softc* sc) {
    if (sc->sc_mididevs != nullptr)
        kmem_free(sc->sc_mididevs, sizeof(umidi_mididev) * static_cast<size_t>(sc->sc_num_mididevs));
    sc->sc_mididevs = nullptr;
    sc->sc_num_mididevs = 0;
}

// Makes as many devices as the larger direction has jacks: 4 OUT and 2 IN give 4 devices, the last
// two without input. A fixed map picks the pairs instead; an index beyond the jacks leaves that
// side empty, and a jack named twice fails with USBD_IN_USE.
usbd_status assign_all_jacks(umidi_softc* sc) {
    sc->sc_num_mididevs = sc->sc_out_num_jacks > sc->sc_in_num_jacks ? sc->sc_out_num_jacks : sc->sc_in_num_jacks;
    const size_t size = sizeof(umidi_mididev) * static_cast<size_t>(sc->sc_num_mididevs);
    sc->sc_mididevs = static_cast<umidi_mididev*>(kmem_zalloc(size, KM_SLEEPOK));
    if (sc->sc_mididevs == nullptr) return USBD_NOMEM;
    const auto* map = static_cast<const umq_md_fixed*>(umidi_get_quirk_data_from_type(sc->sc_quirk, UMQ_TYPE_MD_FIXED));
    for (int i = 0; i < sc->sc_num_mididevs; i++) {
        umidi_jack *out = nullptr, *in = nullptr;
        if (map != nullptr) {
            if (i < map->count && map->jacks[i][0] < sc->sc_out_num_jacks) out = &sc->sc_out_jacks[map->jacks[i][0]];
            if (i < map->count && map->jacks[i][1] < sc->sc_in_num_jacks) in = &sc->sc_in_jacks[map->jacks[i][1]];
        } else {
            if (i < sc->sc_out_num_jacks) out = &sc->sc_out_jacks[i];
            if (i < sc->sc_in_num_jacks) in = &sc->sc_in_jacks[i];
        }
        const usbd_status err = bind_jacks(&sc->sc_mididevs[i], out, in);
        if (err != USBD_NORMAL_COMPLETION) {
            for (int j = 0; j < sc->sc_out_num_jacks + sc->sc_in_num_jacks; j++) sc->sc_jacks[j].bound = false;
            free_all_mididevs(sc);
            return err;
        }
    }
    return USBD_NORMAL_COMPLETION;
}

// Builds a label such as "<0 >0 on umidi0" for cable 0 both ways. The endpoint address is added
// only with several endpoints in that direction and numbering per endpoint, where the cable number
// alone is ambiguous.
void describe_mididev(umidi_mididev* md) {
    umidi_softc* sc = md->sc;
    char in_part[16] = "", out_part[16] = "";
    if (md->in_jack != nullptr) {
        if (sc->sc_in_num_endpoints > 1 && !sc->cblnums_global)
            snprintf(in_part, sizeof(in_part), "<%d(%x) ", md->in_jack->cable_number, md->in_jack->endpoint->addr);
        else
            snprintf(in_part, sizeof(in_part), "<%d ", md->in_jack->cable_number);
    }
    if (md->out_jack != nullptr) {
        if (sc->sc_out_num_endpoints > 1 && !sc->cblnums_global)
            snprintf(out_part, sizeof(out_part), ">%d(%x) ", md->out_jack->cable_number, md->out_jack->endpoint->addr);
        else
            snprintf(out_part, sizeof(out_part), ">%d ", md->out_jack->cable_number);
    }
    const int len = snprintf(nullptr, 0, "%s%son %s", in_part, out_part, device_xname(sc->sc_dev));
    md->label_len = static_cast<size_t>(len) + 1;
    md->label = static_cast<char*>(kmem_alloc(md->label_len, KM_SLEEPOK));
    snprintf(md->label, md->label_len, "%s%son %s", in_part, out_part, device_xname(sc->sc_dev));
}

usbd_status attach_all_mididevs(umidi_softc* sc) {
    for (int i = 0; i < sc->sc_num_mididevs; i++) {
        umidi_mididev* md = &sc->sc_mididevs[i];
        if (md->sc != nullptr) return USBD_IN_USE;
        // Set before describe_mididev, which reads it; detach_mididevs skips records where it is
        // null.
        md->sc = sc;
        describe_mididev(md);
        md->mdev = midi_attach_mi(&umidi_hw_if, md, sc->sc_dev);
    }
    return USBD_NORMAL_COMPLETION;
}

// ---- output

void out_intr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status);

// Asks the jacks for output while each open jack not yet asked keeps a
// free slot, then sends what the buffer holds.  A transfer may complete
// inside its start (the lock is released there), so the round repeats
// until one stays in flight or nothing is left.  Entered with the device
// lock held, which it releases around the transfer's start.
void out_solicit_locked(umidi_endpoint* ep) NO_THREAD_SAFETY_ANALYSIS {
    umidi_softc* sc = ep->sc;
    for (;;) {
        // Strictly greater, because the jack asked stops counting as scheduled and then needs a
        // reserved slot itself. With 2 open and 1 scheduled, 1 free slot stops the loop, while 2
        // let that jack be asked.
        while (free_slots(ep) > ep->num_open - ep->num_scheduled) {
            // Jacks that send again land in next_schedule, taken up only when this_schedule is
            // empty. So a low cable that keeps sending cannot shut out a higher one.
            if (ep->this_schedule == 0) {
                if (ep->next_schedule == 0) break;
                ep->this_schedule = ep->next_schedule;
                ep->next_schedule = 0;
            }
            const int cable = __builtin_ctz(ep->this_schedule);
            ep->this_schedule &= static_cast<uint16_t>(~(1u << cable));
            ep->num_scheduled--;
            umidi_jack* j = ep->jacks[cable];
            // The callback may come back into out_jack_output, which adds a packet and sets the
            // jack's bit again. As soliciting is set, that call schedules no softint.
            if (j != nullptr && j->out_ready != nullptr) j->out_ready(j->arg);
        }
        if (ep->armed || ep->next_slot == ep->buffer || sc->sc_dying) break;
        // Set before the lock is dropped: a completion inside usbd_transfer clears it, and setting
        // it afterwards would leave the endpoint marked busy with nothing in flight.
        ep->armed = true;
        const uint32_t len = static_cast<uint32_t>(ep->next_slot - ep->buffer);
        // Packets about to be sent must not be topped up any more, so the jacks let go of partly
        // filled ones here.
        if (garbling(sc))
            for (int i = 0; i < sc->sc_out_num_jacks; i++) sc->sc_out_jacks[i].midiman_ppkt = nullptr;
        mutex_exit(&sc->sc_lock);
        usbd_setup_xfer(ep->xfer, ep->pipe, ep, ep->buffer, len, USBD_NO_COPY, USBD_NO_TIMEOUT, out_intr);
        const usbd_status err = usbd_transfer(ep->xfer);
        mutex_enter(&sc->sc_lock);
        // A transfer that did not start leaves its packets in the buffer; with armed clear, the
        // next output schedules another try.
        if (err != USBD_IN_PROGRESS && err != USBD_NORMAL_COMPLETION) {
            ep->armed = false;
            break;
        }
    }
    ep->soliciting = false;
}

void out_solicit(void* arg) {
    umidi_endpoint* ep = static_cast<umidi_endpoint*>(arg);
    mutex_enter(&ep->sc->sc_lock);
    out_solicit_locked(ep);
    mutex_exit(&ep->sc->sc_lock);
}

// Queues one message of 1 to 3 bytes on the jack's endpoint and marks the jack for another
// out_ready call. A bad length or a full buffer gives EIO. Runs with sc_lock held, and leaves the
// sending to the softint or to the round already in progress.
int out_jack_output(umidi_jack* j, const uint8_t* src, int len, int cin) {
    umidi_endpoint* ep = j->endpoint;
    umidi_softc* sc = ep->sc;
    if (sc->sc_dying) return EIO;
    if (!j->opened) return ENODEV;
    if (len < 1 || len > 3 || free_slots(ep) == 0) return EIO;
    sc->sc_refcnt++;
    uint8_t* pkt = ep->next_slot;
    ep->next_slot += UMIDI_PACKET_SIZE;
    memset(pkt, 0, UMIDI_PACKET_SIZE);
    if (!garbling(sc)) {
        // Cable 2 with code 0x9 gives 0x29. The memset above has zeroed the bytes a short message
        // leaves unused.
        pkt[0] = static_cast<uint8_t>(j->cable_number << 4 | (cin & 0xf));
        memcpy(pkt + 1, src, static_cast<size_t>(len));
    } else {
        if (uint8_t* pp = j->midiman_ppkt; pp != nullptr) {
            // Fills up the jack's last short packet first. With cable 1, two bytes waiting (tag
            // 0x12) and two new ones, the old packet becomes 0x13 and the remaining byte opens a
            // new one tagged 0x11.
            int have = pp[3] & 3;
            while (have < 3 && len > 0) pp[have++] = *src++, len--;
            pp[3] = static_cast<uint8_t>((pp[3] & 0xf0) | have);
            if (have == 3) j->midiman_ppkt = nullptr;
        }
        if (len == 0) {
            // All bytes went into the older packet, so the slot taken above is given back.
            ep->next_slot -= UMIDI_PACKET_SIZE;
        } else {
            memcpy(pkt, src, static_cast<size_t>(len));
            pkt[3] = static_cast<uint8_t>(j->cable_number << 4 | len);
            if (len < 3) j->midiman_ppkt = pkt;
        }
    }
    ep->next_schedule |= static_cast<uint16_t>(1u << j->cable_number);
    ep->num_scheduled++;
    // A transfer in flight or a solicit round under way picks up the new packet by itself. Going
    // through the softint keeps out_ready from being called inside the MIDI layer's own output
    // call.
    if (!ep->armed && !ep->soliciting) {
        ep->soliciting = true;
        softint_schedule(ep->solicit_cookie);
    }
    // sc_refcnt starts at 0 and detach takes one away. With one call in progress it goes from 1 to
    // 0 there, and to -1 here, which is the wake-up detach waits for.
    if (--sc->sc_refcnt < 0) cv_broadcast(&sc->sc_detach_cv);
    return 0;
}

int start_input_transfer(umidi_endpoint* ep);

void in_intr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status) {
    umidi_endpoint* ep = static_cast<umidi_endpoint*>(priv);
    umidi_softc* sc = ep->sc;
    // With no jack open the chain ends here; open_in_jack starts it again.
    if (sc->sc_dying || ep->num_open == 0) return;
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    mutex_enter(&sc->sc_lock);
    const bool garbled = garbling(sc);
    // Only whole packets within the received count are read; a short tail is dropped.
    for (const uint8_t* p = ep->buffer; p + UMIDI_PACKET_SIZE <= ep->buffer + count; p += UMIDI_PACKET_SIZE) {
        int cable, len;
        const uint8_t* data;
        if (garbled) {
            cable = p[3] >> 4;
            len = p[3] & 0xf;
            if (len > 3) len = 3;  // the packet holds three bytes
            data = p;
        } else {
            cable = p[0] >> 4;
            // The low four bits are the code, which fixes how many of the three data bytes count:
            // all three for 0x9, a note-on.
            len = umidi_packet_length[p[0] & 0xf];
            data = p + 1;
        }
        umidi_jack* j = ep->jacks[cable];
        if (j == nullptr || j->cable_number != cable) {
            // A packet for no jack: input stops here until the next first open.
            mutex_exit(&sc->sc_lock);
            return;
        }
        if (!j->bound || !j->opened || j->in_byte == nullptr) continue;
        for (int i = 0; i < len; i++) j->in_byte(j->arg, data[i]);
    }
    // The restart reuses the same buffer, so it has to wait until the last byte is handed on.
    mutex_exit(&sc->sc_lock);
    (void)start_input_transfer(ep);
}

int start_input_transfer(umidi_endpoint* ep) {
    usbd_setup_xfer(ep->xfer, ep->pipe, ep, ep->buffer, ep->buffer_size, USBD_SHORT_XFER_OK | USBD_NO_COPY,
                    USBD_NO_TIMEOUT, in_intr);
    return usbd_transfer(ep->xfer);
}

// ---- the MIDI layer's entries

void close_out_jack(umidi_jack* j) {
    umidi_endpoint* ep = j->endpoint;
    umidi_softc* sc = ep->sc;
    const uint16_t bit = static_cast<uint16_t>(1u << j->cable_number);
    // Waits until the jack's bit has left both schedules. The 10 ms time-out (EWOULDBLOCK) only
    // leads to another test; a signal or a dying device ends the wait early.
    while (!sc->sc_dying && ((ep->this_schedule | ep->next_schedule) & bit)) {
        const int err = cv_timedwait_sig(&sc->sc_cv, &sc->sc_lock, mstohz(10));
        if (err != 0 && err != EWOULDBLOCK) break;
    }
    j->opened = false;
    ep->num_open--;
    ep->this_schedule &= static_cast<uint16_t>(~bit);
    ep->next_schedule &= static_cast<uint16_t>(~bit);
}

// Lock held; released around the abort.
void close_in_jack(umidi_jack* j) NO_THREAD_SAFETY_ANALYSIS {
    umidi_endpoint* ep = j->endpoint;
    umidi_softc* sc = ep->sc;
    j->opened = false;
    // The count drops before the abort, so a completion that the abort brings about sees 0 and
    // starts no further transfer.
    if (--ep->num_open == 0) {
        mutex_exit(&sc->sc_lock);
        usbd_abort_pipe(ep->pipe);
        mutex_enter(&sc->sc_lock);
    }
}

usbd_status open_out_jack(umidi_jack* j, void* arg, void (*intr)(void*)) {
    umidi_endpoint* ep = j->endpoint;
    umidi_softc* sc = ep->sc;
    if (j->opened) return USBD_IN_USE;
    j->arg = arg;
    j->out_ready = intr;
    j->midiman_ppkt = nullptr;
    j->opened = true;
    ep->num_open++;
    // Every open jack not yet scheduled keeps one free slot.  Only output
    // under way frees slots: with none (an endpoint with more jacks than
    // its buffer has slots) the wait would never end.
    while (free_slots(ep) < ep->num_open - ep->num_scheduled) {
        const bool moving = ep->armed || ep->soliciting || ep->next_slot != ep->buffer;
        const int err = moving ? cv_timedwait_sig(&sc->sc_cv, &sc->sc_lock, mstohz(10)) : EIO;
        if ((err != 0 && err != EWOULDBLOCK) || sc->sc_dying) {
            // The jack was counted before the wait, so giving up has to take back both the count
            // and the open mark.
            ep->num_open--;
            j->opened = false;
            return USBD_IOERROR;
        }
    }
    return USBD_NORMAL_COMPLETION;
}

// Lock held; released around the first input transfer's start.
usbd_status open_in_jack(umidi_jack* j, void* arg, void (*intr)(void*, int)) NO_THREAD_SAFETY_ANALYSIS {
    umidi_endpoint* ep = j->endpoint;
    umidi_softc* sc = ep->sc;
    if (j->opened) return USBD_IN_USE;
    j->arg = arg;
    j->in_byte = intr;
    // Set before the transfer starts, as bytes may arrive at once and in_intr drops them for a
    // jack not opened.
    j->opened = true;
    // Only the first jack opened on an endpoint starts the chain; further ones share it, as
    // in_intr sorts packets by cable.
    if (ep->num_open++ == 0) {
        mutex_exit(&sc->sc_lock);
        const int err = start_input_transfer(ep);
        mutex_enter(&sc->sc_lock);
        if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) {
            ep->num_open--;
            j->opened = false;
            return USBD_IOERROR;
        }
    }
    return USBD_NORMAL_COMPLETION;
}

void out_intr(usbd_xfer_handle xfer, usbd_private_handle priv, usbd_status) {
    umidi_endpoint* ep = static_cast<umidi_endpoint*>(priv);
    umidi_softc* sc = ep->sc;
    if (sc->sc_dying) return;
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    mutex_enter(&sc->sc_lock);
    // The transfer carried what the buffer held when it started; packets
    // added since follow it.
    const uint32_t held = static_cast<uint32_t>(ep->next_slot - ep->buffer);
    // Rounding down keeps the buffer on packet boundaries. With 20 bytes held and 12 sent, the
    // last 8 move to the front and next_slot follows to offset 8.
    count -= count % UMIDI_PACKET_SIZE;
    if (count > 0) {
        memmove(ep->buffer, ep->buffer + count, held - count);
        ep->next_slot -= count;
    }
    // Wakes openers waiting for a free slot and closers waiting for their jack's turn.
    cv_broadcast(&sc->sc_cv);
    ep->armed = false;
    // Already set when this completion runs inside usbd_transfer or a softint is pending; that
    // round then goes on, finding armed clear.
    if (!ep->soliciting) {
        ep->soliciting = true;
        out_solicit_locked(ep);
    }
    mutex_exit(&sc->sc_lock);
}

// Opens the sides that flags ask for and the device has; asking for a missing side is no error.
// Output comes first, so a failing input open has to close it again. A jack in use gives EBUSY,
// other failures EIO.
int umidi_open(void* addr, int flags, void (*iintr)(void*, int), void (*ointr)(void*), void* arg) {
    umidi_mididev* md = static_cast<umidi_mididev*>(addr);
    umidi_softc* sc = md->sc;
    if (md->opened) return EBUSY;
    if (sc->sc_dying) return EIO;
    // Set before the jacks are opened, because those calls can let go of the lock; a second open
    // meanwhile gets EBUSY.
    md->opened = true;
    md->flags = flags;
    usbd_status err = USBD_NORMAL_COMPLETION;
    bool out_opened = false;
    if ((flags & FWRITE) && md->out_jack != nullptr) {
        err = open_out_jack(md->out_jack, arg, ointr);
        out_opened = err == USBD_NORMAL_COMPLETION;
    }
    if (err == USBD_NORMAL_COMPLETION && (flags & FREAD) && md->in_jack != nullptr)
        err = open_in_jack(md->in_jack, arg, iintr);
    if (err == USBD_NORMAL_COMPLETION) return 0;
    if (out_opened) close_out_jack(md->out_jack);
    md->opened = false;
    return err == USBD_IN_USE ? EBUSY : EIO;
}

// Both jack closes can let go of sc_lock, so closing stays set while they run: it turns away new
// output and a second umidi_close. The reference makes a detach that begins meanwhile wait until
// both are through.
void close_mididev_locked(umidi_mididev* md) {
    umidi_softc* sc = md->sc;
    md->closing = true;
    sc->sc_refcnt++;
    if ((md->flags & FWRITE) && md->out_jack != nullptr && md->out_jack->opened) close_out_jack(md->out_jack);
    if ((md->flags & FREAD) && md->in_jack != nullptr && md->in_jack->opened) close_in_jack(md->in_jack);
    if (--sc->sc_refcnt < 0) cv_broadcast(&sc->sc_detach_cv);
    md->opened = false;
    md->closing = false;
}

void umidi_close(void* addr) {
    umidi_mididev* md = static_cast<umidi_mididev*>(addr);
    if (md->closing) return;
    close_mididev_locked(md);
}

umidi_jack* sender_jack(void* addr) {
    umidi_mididev* md = static_cast<umidi_mididev*>(addr);
    return md->out_jack != nullptr && md->opened && !md->closing ? md->out_jack : nullptr;
}

int umidi_rtmsg(void* addr, int d) {
    umidi_jack* j = sender_jack(addr);
    if (j == nullptr) return EIO;
    const uint8_t b = static_cast<uint8_t>(d);
    // The high nibble serves as the code: 0xF8 gives 0xF, the code for a single byte.
    return out_jack_output(j, &b, 1, (b >> 4) & 0xf);
}

int umidi_commonmsg(void* addr, int, uint8_t* buf, int len) {
    umidi_jack* j = sender_jack(addr);
    if (j == nullptr) return EIO;
    // Indexed by length. Entry 0 is never used, as length 0 is refused just below.
    static constexpr int cin[4] = {-1, 0x5, 0x2, 0x3};
    if (len < 1 || len > 3) return EIO;
    return out_jack_output(j, buf, len, cin[len]);
}

int umidi_sysex(void* addr, uint8_t* buf, int len) {
    umidi_jack* j = sender_jack(addr);
    if (j == nullptr) return EIO;
    int cin;
    // One or two bytes are coded as the end of the message. Three are its end (0x7) only if the
    // last is 0xF7, else a part with more to follow (0x4): F0 7E 7F goes out as 0x4, 06 01 F7 as
    // 0x7.
    switch (len) {
        case 1: cin = 0x5; break;
        case 2: cin = 0x6; break;
        case 3: cin = buf[2] == 0xF7 ? 0x7 : 0x4; break;
        default: return EIO;
    }
    return out_jack_output(j, buf, len, cin);
}

void umidi_getinfo(void* addr, struct midi_hw_info* mi) {
    umidi_mididev* md = static_cast<umidi_mididev*>(addr);
    mi->name = md->label;
    mi->props = MIDI_PROP_OUT_INTR;
    if (md->in_jack != nullptr) mi->props |= MIDI_PROP_CAN_INPUT;
    midi_register_hw_if_ext(garbling(md->sc) ? &umidi_hw_if_mm : &umidi_hw_if_ext);
}

// Names sc_lock as the MIDI layer's thread lock and gives no interrupt lock. The open and close
// entries count on that: they sleep on sc_lock or drop it without having taken it.
void umidi_get_locks(void* addr, kmutex_t** intr, kmutex_t** thread) {
    *intr = nullptr;
    *thread = &static_cast<umidi_mididev*>(addr)->sc->sc_lock;
}

// Closes while the device still points to its jacks, since the close works through them; only then
// are the pointers dropped.
void unbind_jacks_from_mididev(umidi_mididev* md) {
    if (md->opened) close_mididev_locked(md);
    if (md->out_jack != nullptr) md->out_jack->bound = false;
    if (md->in_jack != nullptr) md->in_jack->bound = false;
    md->out_jack = md->in_jack = nullptr;
}

void detach_mididevs(umidi_softc* sc, int flags) {
    for (int i = 0; i < sc->sc_num_mididevs; i++) {
        umidi_mididev* md = &sc->sc_mididevs[i];
        if (md->sc == nullptr) continue;
        mutex_enter(&sc->sc_lock);
        unbind_jacks_from_mididev(md);
        mutex_exit(&sc->sc_lock);
        if (md->mdev != nullptr) config_detach(md->mdev, flags);
        md->mdev = nullptr;
        if (md->label != nullptr) kmem_free(md->label, md->label_len);
        md->label = nullptr;
        // Cleared last, because closing the device above goes through md->sc.
        md->sc = nullptr;
    }
}

}  // namespace

// Outside the anonymous namespace: the bench profiles it by name.
int umidi_channelmsg(void* addr, int status, int, uint8_t* buf, int len) {
    umidi_jack* j = sender_jack(addr);
    if (j == nullptr) return EIO;
    // The high nibble of the status is the code: 0x93, a note-on, gives 0x9. The channel stays in
    // the message's own first byte.
    return out_jack_output(j, buf, len, (status >> 4) & 0xf);
}

int umidi_match(device_t, struct cfdata*, void* aux) {
    const struct usbif_attach_arg* uaa = static_cast<struct usbif_attach_arg*>(aux);
    uint32_t mask;
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(uaa->iface);
    // A quirk row matches even when the interface reports another class. The mask is not used
    // here; attach looks the row up again and keeps it.
    if (umidi_search_quirk(uaa->vendor, uaa->product, id->bInterfaceNumber, &mask) != nullptr ||
        (uaa->class_ == kClassAudio && uaa->subclass == kSubclassMidiStream))
        return UMATCH_IFACECLASS_IFACESUBCLASS;
    return UMATCH_NONE;
}

void umidi_attach(device_t, device_t self, void* aux) {
    umidi_softc* sc = static_cast<umidi_softc*>(device_private(self));
    const struct usbif_attach_arg* uaa = static_cast<struct usbif_attach_arg*>(aux);
    sc->sc_dev = self;
    aprint_naive("\n");
    aprint_normal("\n");
    char* devinfo = usbd_devinfo_alloc(uaa->device, 0);
    aprint_normal_dev(self, "%s\n", devinfo);
    usbd_devinfo_free(devinfo);
    sc->sc_iface = uaa->iface;
    sc->sc_udev = uaa->device;
    const usb_interface_descriptor_t* id = usbd_get_interface_descriptor(uaa->iface);
    sc->sc_quirk = umidi_search_quirk(uaa->vendor, uaa->product, id->bInterfaceNumber, &sc->sc_quirk_mask);
    aprint_normal_dev(self, "%s", "");
    print_quirk(sc->sc_quirk);

    // Made before any step that can fail, because the error path below and a later detach take
    // this lock.
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_VM);
    cv_init(&sc->sc_cv, "umidopcl");
    cv_init(&sc->sc_detach_cv, "umidetcv");
    sc->sc_refcnt = 0;

    usbd_status err = alloc_all_endpoints(sc);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "alloc_all_endpoints failed. (err=%d)\n", err);
        goto out;
    }
    err = alloc_all_jacks(sc);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "alloc_all_jacks failed. (err=%d)\n", err);
        goto out_free_endpoints;
    }
    aprint_normal_dev(self, "out=%d, in=%d\n", sc->sc_out_num_jacks, sc->sc_in_num_jacks);
    err = assign_all_jacks(sc);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "assign_all_jacks_automatically failed. (err=%d)\n", err);
        goto out_free_jacks;
    }
    err = attach_all_mididevs(sc);
    if (err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "attach_all_mididevs failed. (err=%d)\n", err);
        goto out_free_jacks;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    return;

// The labels fall through, so a failure undoes the steps already completed in reverse order.
out_free_jacks:
    mutex_enter(&sc->sc_lock);
    for (int i = 0; i < sc->sc_out_num_jacks + sc->sc_in_num_jacks; i++) sc->sc_jacks[i].bound = false;
    mutex_exit(&sc->sc_lock);
    free_all_mididevs(sc);
    free_all_jacks(sc);
out_free_endpoints:
    free_all_endpoints(sc);
out:
    aprint_error_dev(self, "disabled.\n");
    sc->sc_dying = true;
}

// Frees nothing and does not wait: sc_dying stops new output and further transfers, and unbinding
// makes in_intr skip the jacks. The memory stays until umidi_detach.
int umidi_activate(device_t self, int act) {
    umidi_softc* sc = static_cast<umidi_softc*>(device_private(self));
    if (act != DEVICE_DEACTIVATE) return EOPNOTSUPP;
    mutex_enter(&sc->sc_lock);
    sc->sc_dying = true;
    for (int i = 0; i < sc->sc_num_mididevs; i++) {
        umidi_mididev* md = &sc->sc_mididevs[i];
        if (md->out_jack != nullptr) md->out_jack->bound = false;
        if (md->in_jack != nullptr) md->in_jack->bound = false;
    }
    mutex_exit(&sc->sc_lock);
    return 0;
}

void umidi_childdet(device_t self, device_t child) {
    umidi_softc* sc = static_cast<umidi_softc*>(device_private(self));
    for (int i = 0; i < sc->sc_num_mididevs; i++)
        if (sc->sc_mididevs[i].mdev == child) {
            // The child has already gone, so detach_mididevs must not detach it again.
            sc->sc_mididevs[i].mdev = nullptr;
            return;
        }
}

int umidi_detach(device_t self, int flags) {
    umidi_softc* sc = static_cast<umidi_softc*>(device_private(self));
    if (sc->sc_dev == nullptr) return 0;  // never attached
    mutex_enter(&sc->sc_lock);
    sc->sc_dying = true;
    // A count below zero means no call was in progress. Otherwise this waits for the last one,
    // which broadcasts as it takes the count to -1.
    if (--sc->sc_refcnt >= 0) usb_detach_wait(self, &sc->sc_detach_cv, &sc->sc_lock);
    mutex_exit(&sc->sc_lock);
    // Goes from users to what they use: children call into the devices, devices point to jacks,
    // and jacks point to endpoints. The lock is destroyed last, as these steps still take it.
    detach_mididevs(sc, flags);
    free_all_mididevs(sc);
    free_all_jacks(sc);
    free_all_endpoints(sc);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    mutex_destroy(&sc->sc_lock);
    cv_destroy(&sc->sc_cv);
    cv_destroy(&sc->sc_detach_cv);
    return 0;
}

struct cfattach umidi_ca = {
    "umidi", {}, sizeof(struct umidi_softc), DEVF_PRIV_ALLOC, umidi_match, umidi_attach, umidi_detach, umidi_activate,
    nullptr, umidi_childdet,
};
