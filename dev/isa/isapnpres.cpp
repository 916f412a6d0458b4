// ISA Plug-and-Play resource data: reading a card's items and turning them
// into one configuration record per logical device or dependent function.

#include <stdint.h>

#include <machine/cpu.h>

#include "dev/isa/isapnpvar.h"
#include "lib/libkern/libkern.h"
#include "sys/endian.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

constexpr int kMaxErrors = 10;
constexpr int kMaxItemLength = 255;
// Resource bytes read from one card, identifier included, before the
// parse gives up on finding its end tag: real cards send a few hundred.
constexpr int kMaxResourceBytes = 4096;

enum class Stop { kNone, kTimeout, kTooManyErrors, kTooLong };

struct Parse {
    struct isapnp_bus_state* sc;
    int card;                              // index, 0-based
    struct isapnp_attach_info* holder;     // the card record
    struct isapnp_attach_info* dev;        // current logical device
    struct isapnp_attach_info* alt;        // current dependent function
    int errors;
    bool warned;
    Stop stop;
    int bytes;  // resource bytes read so far
};

struct isapnp_attach_info* new_record() {
    return static_cast<struct isapnp_attach_info*>(kern_malloc(sizeof(struct isapnp_attach_info), M_ZEROFILL));
}

void append(struct isapnp_attach_info** head, struct isapnp_attach_info* r) {
    while (*head != nullptr) head = &(*head)->ipi_sibling;
    *head = r;
}

bool get_byte(Parse& p, uint8_t* v) {
    if (p.bytes == kMaxResourceBytes) {
        p.stop = Stop::kTooLong;
        return false;
    }
    p.bytes++;
    if (isapnp_wait_status(p.sc) != 0) {
        p.stop = Stop::kTimeout;
        return false;
    }
    *v = isapnp_read_reg(p.sc, ISAPNP_RESOURCE_DATA);
    return true;
}

// Counts an error; the tenth stops the parse.
void count_error(Parse& p) {
    if (++p.errors >= kMaxErrors) p.stop = Stop::kTooManyErrors;
}

void no_current_device(Parse& p) {
    aprint_error_dev(p.sc->sc_dev, "No current device for tag, card %d\n", p.card + 1);
    count_error(p);
}

// Entries past a record's arrays are dropped and counted, so device data
// can never overrun the record.
void too_many(Parse& p) {
    aprint_error_dev(p.sc->sc_dev, "Too many resources of one kind, card %d\n", p.card + 1);
    count_error(p);
}

void add_region(Parse& p, struct isapnp_region* arr, uint8_t* count, int max, const struct isapnp_region& r) {
    if (r.length == 0) return;
    if (*count >= max) {
        too_many(p);
        return;
    }
    arr[(*count)++] = r;
}

void add_pin(Parse& p, struct isapnp_pin* arr, uint8_t* count, int max, const struct isapnp_pin& pin) {
    if (*count >= max) {
        too_many(p);
        return;
    }
    arr[(*count)++] = pin;
}

void copy_string(char* dst, size_t dstsize, const uint8_t* src, size_t len) {
    if (len > dstsize - 1) len = dstsize - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

void resource_item(Parse& p, uint8_t name, const uint8_t* b, int len) {
    struct isapnp_attach_info* r = p.alt != nullptr ? p.alt : p.dev;
    if (r == nullptr) {
        no_current_device(p);
        return;
    }
    struct isapnp_region reg = {};
    switch (name) {
    case ISAPNP_TAG_FIXED_IO_PORT_DESC:
        reg.minbase = reg.maxbase = le16dec(b);
        reg.length = b[2];
        reg.align = 1;
        add_region(p, r->ipi_io, &r->ipi_nio, ISAPNP_NUM_IO, reg);
        break;
    case ISAPNP_TAG_IO_PORT_DESC:
        reg.flags = b[0];
        reg.minbase = le16dec(b + 1);
        reg.maxbase = le16dec(b + 3);
        reg.align = b[5];
        reg.length = b[6];
        add_region(p, r->ipi_io, &r->ipi_nio, ISAPNP_NUM_IO, reg);
        break;
    case ISAPNP_TAG_MEM_RANGE_DESC:
        reg.flags = b[0];
        reg.minbase = le16dec(b + 1) << 8;
        reg.maxbase = le16dec(b + 3) << 8;
        reg.align = le16dec(b + 5);
        reg.length = le16dec(b + 7) << 8;
        add_region(p, r->ipi_mem, &r->ipi_nmem, ISAPNP_NUM_MEM, reg);
        break;
    case ISAPNP_TAG_MEM32_RANGE_DESC:
        reg.flags = b[0];
        reg.minbase = le32dec(b + 1);
        reg.maxbase = le32dec(b + 5);
        reg.align = le32dec(b + 9);
        reg.length = le32dec(b + 13);
        add_region(p, r->ipi_mem32, &r->ipi_nmem32, ISAPNP_NUM_MEM32, reg);
        break;
    case ISAPNP_TAG_FIXED_MEM32_RANGE_DESC:
        reg.flags = b[0];
        reg.minbase = reg.maxbase = le32dec(b + 1);
        reg.length = le32dec(b + 5);
        reg.align = 1;
        add_region(p, r->ipi_mem32, &r->ipi_nmem32, ISAPNP_NUM_MEM32, reg);
        break;
    case ISAPNP_TAG_IRQ_FORMAT: {
        if (len < 2) return;
        struct isapnp_pin pin = {};
        pin.bits = static_cast<uint16_t>(le16dec(b));
        pin.flags = len == 3 ? b[2] : ISAPNP_IRQTYPE_EDGE_PLUS;
        add_pin(p, r->ipi_irq, &r->ipi_nirq, ISAPNP_NUM_IRQ, pin);
        break;
    }
    case ISAPNP_TAG_DMA_FORMAT: {
        if (b[0] == 0) return;
        struct isapnp_pin pin = {};
        pin.bits = b[0];
        pin.flags = b[1] & 0xf;
        add_pin(p, r->ipi_drq, &r->ipi_ndrq, ISAPNP_NUM_DRQ, pin);
        break;
    }
    default:
        break;
    }
}

// Names that carry nothing this parse keeps.
constexpr uint8_t kTagVendorSmall = 0x0e;
constexpr uint8_t kTagUnicodeIdentString = 0x83;
constexpr uint8_t kTagVendorLarge = 0x84;

// Acts on one item; true when it was the end tag.
bool item(Parse& p, uint8_t name, const uint8_t* b, int len) {
    switch (name) {
    case ISAPNP_TAG_DEP_START: {
        if (p.dev == nullptr) {
            no_current_device(p);
            return false;
        }
        struct isapnp_attach_info* a = new_record();
        memcpy(a->ipi_devident, p.dev->ipi_devident, sizeof a->ipi_devident);
        memcpy(a->ipi_devlogic, p.dev->ipi_devlogic, sizeof a->ipi_devlogic);
        memcpy(a->ipi_devcompat, p.dev->ipi_devcompat, sizeof a->ipi_devcompat);
        memcpy(a->ipi_devstring, p.dev->ipi_devstring, sizeof a->ipi_devstring);
        a->ipi_pref = len == 0 ? ISAPNP_DEP_ACCEPTABLE : b[0];
        append(&p.dev->ipi_child, a);
        p.alt = a;
        return false;
    }
    case ISAPNP_TAG_DEP_END:
        p.alt = nullptr;
        return false;
    case ISAPNP_TAG_END:
        return true;
    case ISAPNP_TAG_ANSI_IDENT_STRING:
        if (p.dev == nullptr)
            copy_string(p.holder->ipi_devident, sizeof p.holder->ipi_devident, b, static_cast<size_t>(len));
        else
            copy_string(p.dev->ipi_devstring, sizeof p.dev->ipi_devstring, b, static_cast<size_t>(len));
        return false;
    case ISAPNP_TAG_LOGICAL_DEV_ID: {
        struct isapnp_attach_info* d = new_record();
        d->ipi_pref = ISAPNP_DEP_ACCEPTABLE;
        memcpy(d->ipi_devident, p.holder->ipi_devident, sizeof d->ipi_devident);
        isapnp_id_to_vendor(d->ipi_devlogic, b);
        append(&p.holder->ipi_child, d);
        p.dev = d;
        return false;
    }
    case ISAPNP_TAG_COMPAT_DEV_ID:
        if (p.dev == nullptr) {
            no_current_device(p);
            return false;
        }
        if (p.dev->ipi_devcompat[0] == '\0') isapnp_id_to_vendor(p.dev->ipi_devcompat, b);
        return false;
    case ISAPNP_TAG_FIXED_IO_PORT_DESC:
    case ISAPNP_TAG_IO_PORT_DESC:
    case ISAPNP_TAG_MEM_RANGE_DESC:
    case ISAPNP_TAG_MEM32_RANGE_DESC:
    case ISAPNP_TAG_FIXED_MEM32_RANGE_DESC:
    case ISAPNP_TAG_IRQ_FORMAT:
    case ISAPNP_TAG_DMA_FORMAT:
        resource_item(p, name, b, len);
        return false;
    case ISAPNP_TAG_VERSION_NUM:
    case kTagVendorSmall:
    case kTagUnicodeIdentString:
    case kTagVendorLarge:
        return false;
    default:
        // A reserved name: the stream is not resource data (a card that
        // sends nothing more reads as zeros), so it counts as an error.
        aprint_error_dev(p.sc->sc_dev, "Unknown tag 0x%02x, card %d\n", name, p.card + 1);
        count_error(p);
        return false;
    }
}

template <typename T>
void append_entries(T* dst, uint8_t* ndst, int max, const T* src, int nsrc) {
    for (int i = 0; i < nsrc && *ndst < max; i++) dst[(*ndst)++] = src[i];
}

}  // namespace

int isapnp_wait_status(struct isapnp_bus_state* sc) {
    for (int i = 0; i < 10; i++) {
        if ((isapnp_read_reg(sc, ISAPNP_STATUS) & 1) != 0) return 0;
        delay(100);
    }
    return 1;
}

void isapnp_free_list(struct isapnp_attach_info* list) {
    while (list != nullptr) {
        struct isapnp_attach_info* next = list->ipi_sibling;
        kern_free(list);
        list = next;
    }
}

struct isapnp_attach_info* isapnp_flatten(struct isapnp_attach_info* card) {
    struct isapnp_attach_info* devs = card->ipi_child;
    kern_free(card);
    struct isapnp_attach_info* result = nullptr;
    struct isapnp_attach_info** tail = &result;
    while (devs != nullptr) {
        struct isapnp_attach_info* dev = devs;
        devs = dev->ipi_sibling;
        dev->ipi_sibling = nullptr;
        if (dev->ipi_child == nullptr) {
            *tail = dev;
            tail = &dev->ipi_sibling;
            continue;
        }
        // Each alternative holds its own resources first, then the common
        // ones; entries past the arrays are dropped.
        for (struct isapnp_attach_info* a = dev->ipi_child; a != nullptr;) {
            struct isapnp_attach_info* next = a->ipi_sibling;
            append_entries(a->ipi_io, &a->ipi_nio, ISAPNP_NUM_IO, dev->ipi_io,
                                                 dev->ipi_nio);
            append_entries(a->ipi_mem, &a->ipi_nmem, ISAPNP_NUM_MEM, dev->ipi_mem,
                                                 dev->ipi_nmem);
            append_entries(a->ipi_mem32, &a->ipi_nmem32, ISAPNP_NUM_MEM32,
                                                 dev->ipi_mem32, dev->ipi_nmem32);
            append_entries(a->ipi_irq, &a->ipi_nirq, ISAPNP_NUM_IRQ, dev->ipi_irq,
                                              dev->ipi_nirq);
            append_entries(a->ipi_drq, &a->ipi_ndrq, ISAPNP_NUM_DRQ, dev->ipi_drq,
                                              dev->ipi_ndrq);
            a->ipi_sibling = nullptr;
            *tail = a;
            tail = &a->ipi_sibling;
            a = next;
        }
        kern_free(dev);
    }
    return result;
}

struct isapnp_attach_info* isapnp_get_resource(struct isapnp_bus_state* sc, int c) {
    Parse p = {sc, c, new_record(), nullptr, nullptr, 0, false, Stop::kNone, 0};
    uint8_t buf[kMaxItemLength + 1];
    uint8_t v = 0;
    bool pending = false;  // v already holds the first item header

    // The serial identifier comes first; a card that sends none starts
    // with its first item.
    for (int i = 0; i < ISAPNP_SERIAL_SIZE; i++) {
        if (!get_byte(p, &v)) goto stop;
        if (v == sc->sc_id[c][i]) continue;
        if (i == ISAPNP_SERIAL_SIZE - 1) break;  // the checksum byte
        if (!p.warned) {
            aprint_error_dev(sc->sc_dev, "card %d violates PnP spec; byte %d\n", c + 1, i);
            p.warned = true;
        }
        if (i == 0) {
            pending = true;
            break;
        }
    }

    for (;;) {
        if (!pending && !get_byte(p, &v)) goto stop;
        pending = false;
        uint8_t name;
        int len;
        memset(buf, 0, sizeof buf);
        if ((v & ISAPNP_LARGE_TAG) != 0) {
            name = v;
            if (!get_byte(p, &buf[0]) || !get_byte(p, &buf[1])) goto stop;
            len = buf[0] | (buf[1] << 8);
        } else {
            name = ISAPNP_SMALL_TAG_NAME(v);
            len = ISAPNP_SMALL_TAG_LEN(v);
        }
        // The whole item is read so the stream stays in step; what does
        // not fit the buffer is dropped.
        int keep = len;
        if (len > kMaxItemLength) {
            aprint_error_dev(sc->sc_dev, "Maximum tag size exceeded, card %d\n", c + 1);
            count_error(p);
            if (p.stop != Stop::kNone) goto stop;
            keep = kMaxItemLength;
        }
        for (int i = 0; i < len; i++) {
            uint8_t d;
            if (!get_byte(p, &d)) goto stop;
            if (i < keep) buf[i] = d;
        }
        if (item(p, name, buf, keep)) return isapnp_flatten(p.holder);
        if (p.stop != Stop::kNone) goto stop;
    }

stop:
    isapnp_free_list(isapnp_flatten(p.holder));
    const char* why = p.stop == Stop::kTooLong ? "Resource data without an end tag"
                      : p.errors > 9           ? "Too many tag errors"
                                               : "Resource timeout";
    aprint_normal_dev(sc->sc_dev, "%s, card %d\n", why, c + 1);
    return nullptr;
}
