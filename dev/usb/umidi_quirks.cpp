// The USB MIDI devices that are not class compliant, and how each one
// lays out its endpoints, jacks and packets.

#include "dev/usb/umidivar.h"

namespace {

// Out index 0 with N jacks, in index 1 with M.
constexpr umq_fixed_ep_desc kFixed1x1 = {1, 1, {{0, 1}, {1, 1}}};
constexpr umq_fixed_ep_desc kFixed2x2 = {1, 1, {{0, 2}, {1, 2}}};
constexpr umq_fixed_ep_desc kFixed2x3 = {1, 1, {{0, 2}, {1, 3}}};
constexpr umq_fixed_ep_desc kFixed3x3 = {1, 1, {{0, 3}, {1, 3}}};
constexpr umq_fixed_ep_desc kFixed4x4 = {1, 1, {{0, 4}, {1, 4}}};
constexpr umq_fixed_ep_desc kFixed5x5 = {1, 1, {{0, 5}, {1, 5}}};
constexpr umq_fixed_ep_desc kFixed6x6 = {1, 1, {{0, 6}, {1, 6}}};
constexpr umq_fixed_ep_desc kFixed9x9 = {1, 1, {{0, 9}, {1, 9}}};
constexpr umq_fixed_ep_desc kFixed16x8 = {1, 1, {{0, 16}, {1, 8}}};
constexpr umidi_quirk_entry kQFixed1x1[] = {{UMQ_TYPE_FIXED_EP, &kFixed1x1}, {UMQ_TYPE_NONE, nullptr}};
constexpr umidi_quirk_entry kQFixed2x2[] = {{UMQ_TYPE_FIXED_EP, &kFixed2x2}, {UMQ_TYPE_NONE, nullptr}};
constexpr umidi_quirk_entry kQFixed2x3[] = {{UMQ_TYPE_FIXED_EP, &kFixed2x3}, {UMQ_TYPE_NONE, nullptr}};
constexpr umidi_quirk_entry kQFixed3x3[] = {{UMQ_TYPE_FIXED_EP, &kFixed3x3}, {UMQ_TYPE_NONE, nullptr}};
constexpr umidi_quirk_entry kQFixed4x4[] = {{UMQ_TYPE_FIXED_EP, &kFixed4x4}, {UMQ_TYPE_NONE, nullptr}};
constexpr umidi_quirk_entry kQFixed5x5[] = {{UMQ_TYPE_FIXED_EP, &kFixed5x5}, {UMQ_TYPE_NONE, nullptr}};
constexpr umidi_quirk_entry kQFixed6x6[] = {{UMQ_TYPE_FIXED_EP, &kFixed6x6}, {UMQ_TYPE_NONE, nullptr}};
constexpr umidi_quirk_entry kQFixed9x9[] = {{UMQ_TYPE_FIXED_EP, &kFixed9x9}, {UMQ_TYPE_NONE, nullptr}};
constexpr umidi_quirk_entry kQFixed16x8[] = {{UMQ_TYPE_FIXED_EP, &kFixed16x8}, {UMQ_TYPE_NONE, nullptr}};
constexpr umidi_quirk_entry kQYamaha[] = {{UMQ_TYPE_YAMAHA, nullptr}, {UMQ_TYPE_NONE, nullptr}};

// The 2x4 interface: two out endpoints, one in, cables out of order, and
// the garbled packet layout.
constexpr umq_fixed_ep_desc kMidisportEps = {2, 1, {{2, 2}, {4, 2}, {0, 2}}};
constexpr umq_cn_fixed kMidisportCables = {6, {0, 2, 1, 3, 0, 1}};
constexpr umq_md_fixed kMidisportUnits = {4, {{0, 0}, {2, 1}, {1, 0xFF}, {3, 0xFF}}};
constexpr umidi_quirk_entry kQMidisport[] = {
    {UMQ_TYPE_FIXED_EP, &kMidisportEps},   {UMQ_TYPE_CN_FIXED, &kMidisportCables},
    {UMQ_TYPE_MD_FIXED, &kMidisportUnits}, {UMQ_TYPE_MIDIMAN_GARBLE, nullptr},
    {UMQ_TYPE_NONE, nullptr},
};

constexpr umidi_quirk kQuirks[] = {
    {0x0499, 0x1000, -1, kQFixed16x8},
    {0x0499, -1, -1, kQYamaha},
    {0x0582, 0x0009, 2, kQFixed1x1},
    {0x0582, 0x0003, 2, kQFixed6x6},
    {0x0582, 0x0016, 2, kQFixed4x4},
    {0x0582, 0x0014, 0, kQFixed9x9},
    {0x0582, 0x0000, 2, kQFixed3x3},
    {0x0582, 0x0002, 2, kQFixed4x4},
    {0x0582, 0x0004, 2, kQFixed2x2},
    {0x0582, 0x0005, 2, kQFixed2x2},
    {0x0582, 0x0007, 2, kQFixed5x5},
    {0x0582, 0x0008, 2, kQFixed1x1},
    {0x0582, 0x000b, 2, kQFixed5x5},
    {0x0582, 0x000c, 2, kQFixed3x3},
    {0x0582, 0x0012, 0, kQFixed1x1},
    {0x0582, 0x0023, 0, kQFixed6x6},
    {0x0582, 0x0027, 0, kQFixed2x3},
    {0x0582, 0x0029, 0, kQFixed4x4},
    {0x0582, 0x002b, 3, kQFixed2x2},
    {0x0582, 0x0044, 3, kQFixed2x2},
    {0x0582, 0x007d, 2, kQFixed2x2},
    {0x0582, 0x008d, 2, kQFixed2x2},
    {0x0582, 0x006d, 0, kQFixed1x1},
    {0x0582, 0x0034, 0, kQFixed3x3},
    {0x0582, 0x009a, 0, kQFixed3x3},
    {0x0582, 0x0074, 2, kQFixed1x1},
    {0x0582, 0x00a3, 2, kQFixed1x1},
    {0x0582, 0x00c2, 2, kQFixed1x1},
    {0x0582, 0x012a, -1, kQFixed1x1},
    {0x0763, 0x1041, -1, kQMidisport},
    {0, 0, 0, nullptr},
};

}  // namespace

const uint8_t umidi_packet_length[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

const struct umidi_quirk* umidi_search_quirk(int vendor, int product, int ifaceno, uint32_t* mask) {
    *mask = 0;
    for (const umidi_quirk* q = kQuirks; q->vendor != 0; q++) {
        if ((q->vendor != -1 && q->vendor != vendor) || (q->product != -1 && q->product != product) ||
            (q->iface != -1 && q->iface != ifaceno))
            continue;
        for (const umidi_quirk_entry* e = q->quirks; e->type != UMQ_TYPE_NONE; e++) *mask |= 1u << (e->type - 1);
        return q;
    }
    return nullptr;
}

const void* umidi_get_quirk_data_from_type(const struct umidi_quirk* q, int type) {
    if (q == nullptr) return nullptr;
    for (const umidi_quirk_entry* e = q->quirks; e->type != UMQ_TYPE_NONE; e++)
        if (e->type == type) return e->data;
    return nullptr;
}
