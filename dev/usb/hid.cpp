// The HID report descriptor parser (HID 1.11, section 6.2.2).  A malformed
// descriptor from a device must never make it read past the descriptor,
// the Push stack or the usage list: an item cut off by the end ends the
// walk, a Pop without a Push is ignored, and a variable item without any
// usage gets usage 0.

#include "dev/usb/hid.h"

#include "sys/malloc.h"
#include "sys/systm.h"

struct hid_data {
    const uint8_t* start;
    const uint8_t* end;
    const uint8_t* p;
    struct hid_item cur;
    uint32_t usages[HID_MAX_USAGES];
    int nu;
    int minset;
    uint32_t multi;     // next field of a variable item being expanded
    uint32_t multimax;  // its field count; 0 when none is
    enum hid_kind kind;
};

namespace {

void hid_clear_local(struct hid_item* c) {
    c->usage = 0;
    c->usage_minimum = 0;
    c->usage_maximum = 0;
    c->designator_index = 0;
    c->designator_minimum = 0;
    c->designator_maximum = 0;
    c->string_index = 0;
    c->string_minimum = 0;
    c->string_maximum = 0;
    c->set_delimiter = 0;
}

// Usages min..max, the list's last slot taking whatever no longer fits.
// Bounded by the list's size however wide the range is.
void hid_append_range(struct hid_data* s, uint32_t min, uint32_t max) {
    if (max < min) return;
    for (uint32_t u = min;; u++) {
        s->usages[s->nu] = u;
        if (s->nu < HID_MAX_USAGES - 1) {
            s->nu++;
        } else {
            s->usages[s->nu] = max;
            return;
        }
        if (u == max) return;
    }
}

// The next field of the variable item under expansion, if any is left.
bool hid_next_field(struct hid_data* s, struct hid_item* h) {
    struct hid_item* c = &s->cur;
    if (s->multimax == 0) return false;
    if (s->multi < s->multimax) {
        if (s->nu == 0)
            c->usage = 0;
        else
            c->usage = static_cast<int32_t>(s->usages[s->multi < static_cast<uint32_t>(s->nu) ? s->multi : s->nu - 1]);
        s->multi++;
        *h = *c;
        h->next = nullptr;
        c->loc.pos += c->loc.size;
        return true;
    }
    c->loc.count = s->multimax;
    s->multimax = 0;
    s->nu = 0;
    hid_clear_local(c);
    return false;
}

// A main item: 1 when it is returned in *h, 0 to go on reading, 2 to expand
// a variable item.
int hid_main_item(struct hid_data* s, struct hid_item* h, int tag, uint32_t dval) {
    struct hid_item* c = &s->cur;
    enum hid_kind k;
    switch (tag) {
    case 8: k = hid_input; break;
    case 9: k = hid_output; break;
    case 11: k = hid_feature; break;
    case 10:
        c->collevel++;
        c->kind = hid_collection;
        c->collection = static_cast<int32_t>(dval);
        *h = *c;
        hid_clear_local(c);
        s->nu = 0;
        return 1;
    case 12:
        c->collevel--;
        c->kind = hid_endcollection;
        *h = *c;
        s->nu = 0;
        return 1;
    default:
        kern::printf("Main bTag=%d\n", tag);
        return 0;
    }
    if (s->kind != k) {
        s->minset = 0;
        s->nu = 0;
        hid_clear_local(c);
        return 0;
    }
    c->kind = k;
    c->flags = dval;
    if ((dval & HIO_VARIABLE) == 0) {
        c->usage = c->_usage_page;
        *h = *c;
        h->next = nullptr;
        s->minset = 0;
        s->nu = 0;
        hid_clear_local(c);
        c->loc.pos += c->loc.size * c->loc.count;
        return 1;
    }
    s->multimax = c->loc.count;
    s->multi = 0;
    c->loc.count = 1;
    if (s->minset)
        hid_append_range(s, static_cast<uint32_t>(c->usage_minimum), static_cast<uint32_t>(c->usage_maximum));
    s->minset = 0;
    return 2;
}

void hid_global_item(struct hid_data* s, int tag, uint32_t dval) {
    struct hid_item* c = &s->cur;
    const int32_t v = static_cast<int32_t>(dval);
    switch (tag) {
    case 0: c->_usage_page = static_cast<int32_t>(dval << 16); break;
    case 1: c->logical_minimum = v; break;
    case 2: c->logical_maximum = v; break;
    case 3: c->physical_minimum = v; break;
    case 4: c->physical_maximum = v; break;
    case 5: c->unit_exponent = v; break;
    case 6: c->unit = v; break;
    case 7: c->loc.size = dval; break;
    case 8:
        c->report_ID = v;
        c->loc.pos = 0;
        break;
    case 9: c->loc.count = dval; break;
    case 10: {
        struct hid_item* hi = static_cast<struct hid_item*>(kern_malloc(sizeof(*hi), M_NONBLOCK));
        if (hi == nullptr) break;
        *hi = *c;
        c->next = hi;
        break;
    }
    case 11: {
        struct hid_item* hi = c->next;
        if (hi == nullptr) break;  // Pop without Push
        const uint32_t pos = c->loc.pos;
        *c = *hi;
        c->loc.pos = pos;
        kern_free(hi);
        break;
    }
    default: kern::printf("Global bTag=%d\n", tag); break;
    }
}

void hid_local_item(struct hid_data* s, int tag, int bsize, uint32_t dval) {
    struct hid_item* c = &s->cur;
    if ((tag == 0 || tag == 1 || tag == 2) && (bsize == 1 || bsize == 2))
        dval |= static_cast<uint32_t>(c->_usage_page);
    const int32_t v = static_cast<int32_t>(dval);
    switch (tag) {
    case 0:
        c->usage = v;
        if (s->nu < HID_MAX_USAGES) s->usages[s->nu++] = dval;
        break;
    case 1:
        s->minset = 1;
        c->usage_minimum = v;
        break;
    case 2: c->usage_maximum = v; break;
    case 3: c->designator_index = v; break;
    case 4: c->designator_minimum = v; break;
    case 5: c->designator_maximum = v; break;
    case 7: c->string_index = v; break;
    case 8: c->string_minimum = v; break;
    case 9: c->string_maximum = v; break;
    case 10: c->set_delimiter = v; break;
    default: kern::printf("Local bTag=%d\n", tag); break;
    }
}

}  // namespace

struct hid_data* hid_start_parse(const void* d, int len, enum hid_kind kind) {
    struct hid_data* s = static_cast<struct hid_data*>(kern_malloc(sizeof(*s), M_ZEROFILL));
    if (s == nullptr) return nullptr;
    s->start = s->p = static_cast<const uint8_t*>(d);
    s->end = s->start + (len > 0 ? len : 0);
    s->kind = kind;
    return s;
}

void hid_end_parse(struct hid_data* s) {
    if (s == nullptr) return;
    while (s->cur.next != nullptr) {
        struct hid_item* hi = s->cur.next->next;
        kern_free(s->cur.next);
        s->cur.next = hi;
    }
    kern_free(s);
}

int hid_get_item(struct hid_data* s, struct hid_item* h) {
    if (hid_next_field(s, h)) return 1;
    for (;;) {
        const uint8_t* p = s->p;
        if (p >= s->end) return 0;
        int bsize = *p++;
        int btag, btype;
        if (bsize == 0xfe) {
            if (s->end - p < 3) break;
            bsize = p[0] | (p[1] << 8);
            btag = p[2];
            btype = 0xff;
            p += 3;
        } else {
            btag = bsize >> 4;
            btype = (bsize >> 2) & 3;
            bsize &= 3;
            if (bsize == 3) bsize = 4;
        }
        const uint8_t* data = p;
        if (s->end - p < bsize) break;  // an item cut off by the end
        s->p = p + bsize;
        uint32_t dval;
        switch (bsize) {
        case 0: dval = 0; break;
        case 1: dval = data[0]; break;
        case 2: dval = data[0] | (static_cast<uint32_t>(data[1]) << 8); break;
        case 4:
            dval = data[0] | (static_cast<uint32_t>(data[1]) << 8) | (static_cast<uint32_t>(data[2]) << 16) |
                   (static_cast<uint32_t>(data[3]) << 24);
            break;
        default: kern::printf("BAD LENGTH %d\n", bsize); continue;
        }
        switch (btype) {
        case 0: {
            const int r = hid_main_item(s, h, btag, dval);
            if (r == 1) return 1;
            if (r == 2 && hid_next_field(s, h)) return 1;
            break;
        }
        case 1: hid_global_item(s, btag, dval); break;
        case 2: hid_local_item(s, btag, bsize, dval); break;
        default: kern::printf("default bType=%d\n", btype); break;
        }
    }
    s->p = s->end;
    return 0;
}

int hid_report_size(const void* buf, int len, enum hid_kind k, uint8_t id) {
    struct hid_data* d = hid_start_parse(buf, len, k);
    if (d == nullptr) return 0;
    struct hid_item h;
    int lo = 0, hi = 0;
    bool any = false;
    while (hid_get_item(d, &h)) {
        if (h.kind != k || h.report_ID != id) continue;
        const int end = static_cast<int>(h.loc.pos + h.loc.size * h.loc.count);
        if (!any) lo = static_cast<int>(h.loc.pos);
        any = true;
        hi = end;
    }
    hid_end_parse(d);
    return any ? (hi - lo + 7) / 8 : 0;
}

int hid_locate(const void* desc, int size, uint32_t u, uint8_t id, enum hid_kind k, struct hid_location* loc,
               uint32_t* flags) {
    struct hid_data* d = hid_start_parse(desc, size, k);
    if (d != nullptr) {
        struct hid_item h;
        while (hid_get_item(d, &h)) {
            if (h.kind == k && (h.flags & HIO_CONST) == 0 && static_cast<uint32_t>(h.usage) == u &&
                h.report_ID == id) {
                if (loc != nullptr) *loc = h.loc;
                if (flags != nullptr) *flags = h.flags;
                hid_end_parse(d);
                return 1;
            }
        }
        hid_end_parse(d);
    }
    if (loc != nullptr) loc->size = 0;
    return 0;
}

int hid_is_collection(const void* desc, int size, uint8_t id, uint32_t usage) {
    struct hid_data* d = hid_start_parse(desc, size, hid_input);
    if (d == nullptr) return 0;
    struct hid_item h;
    uint32_t coll_usage = ~0u;
    int found = 0;
    while (hid_get_item(d, &h)) {
        if (h.kind == hid_collection && h.collection == HCOLL_APPLICATION) {
            coll_usage = static_cast<uint32_t>(h.usage);
        } else if (h.kind == hid_endcollection) {
            coll_usage = ~0u;
        } else if (h.kind == hid_input && coll_usage == usage && h.report_ID == id) {
            found = 1;
            break;
        }
    }
    hid_end_parse(d);
    return found;
}

uint32_t hid_get_udata_len(const uint8_t* buf, int len, const struct hid_location* loc) {
    const uint32_t size = loc->size;
    if (size == 0) return 0;
    const uint32_t pos = loc->pos;
    const uint32_t first = pos / 8;
    const uint32_t last = (pos + size + 7) / 8 - 1;
    uint32_t data = 0;
    for (uint32_t i = first, shift = 0; i <= last && shift < 32; i++, shift += 8) {
        if (len >= 0 && i >= static_cast<uint32_t>(len)) break;
        data |= static_cast<uint32_t>(buf[i]) << shift;
    }
    data >>= pos % 8;
    if (size < 32) data &= (1u << size) - 1;
    return data;
}

int32_t hid_get_data_len(const uint8_t* buf, int len, const struct hid_location* loc) {
    const uint32_t size = loc->size;
    if (size == 0) return 0;
    const uint32_t data = hid_get_udata_len(buf, len, loc);
    if (size < 32 && data >= (1u << (size - 1)))
        return static_cast<int32_t>(static_cast<int64_t>(data) - (static_cast<int64_t>(1) << size));
    return static_cast<int32_t>(data);
}

uint32_t hid_get_udata(const uint8_t* buf, const struct hid_location* loc) { return hid_get_udata_len(buf, -1, loc); }

int32_t hid_get_data(const uint8_t* buf, const struct hid_location* loc) { return hid_get_data_len(buf, -1, loc); }
