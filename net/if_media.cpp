// Interface media: a driver's list of media words, the selected entry, the
// user's get-media and set-media requests, and the bit rate of a word.

#include "net/if_media.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

using media_list = itailq<&ifmedia_entry::ifm_list>;

// Builds a short-lived list view over the head stored in ifm; changes made through it land in the
// structure itself.
media_list entries(struct ifmedia* ifm) { return media_list(ifm->ifm_list); }

// Unlinks before freeing and clears ifm_cur when it points at this entry, so the selection never
// refers to freed memory. The size must equal the one ifmedia_add allocated.
void free_entry(struct ifmedia* ifm, struct ifmedia_entry* ife) {
    entries(ifm).remove(ife);
    if (ifm->ifm_cur == ife) ifm->ifm_cur = nullptr;
    kmem_free(ife, sizeof *ife);
}

}  // namespace

// In increasing word order; the zero row ends it.
const struct ifmedia_baudrate ifmedia_baudrate_descriptions[] = {
    {0x23, 10000000ULL},    {0x24, 10000000ULL},    {0x25, 10000000ULL},     {0x26, 100000000ULL},
    {0x27, 100000000ULL},   {0x28, 100000000ULL},   {0x29, 100000000ULL},    {0x2a, 100000000ULL},
    {0x2b, 1000000000ULL},  {0x2c, 10000000ULL},    {0x2d, 10000000ULL},     {0x2e, 1000000000ULL},
    {0x2f, 1000000000ULL},  {0x30, 1000000000ULL},  {0x31, 1000000ULL},      {0x32, 10000000000ULL},
    {0x33, 10000000000ULL}, {0x34, 10000000000ULL}, {0x35, 2500000000ULL},   {0x43, 4000000ULL},
    {0x44, 16000000ULL},    {0x45, 4000000ULL},     {0x46, 16000000ULL},     {0x63, 100000000ULL},
    {0x64, 100000000ULL},   {0x65, 100000000ULL},   {0x83, 1000000ULL},      {0x84, 2000000ULL},
    {0x85, 2000000ULL},     {0x86, 5500000ULL},     {0x87, 11000000ULL},     {0x88, 1000000ULL},
    {0x89, 22000000ULL},    {0x8a, 6000000ULL},     {0x8b, 9000000ULL},      {0x8c, 12000000ULL},
    {0x8d, 18000000ULL},    {0x8e, 24000000ULL},    {0x8f, 36000000ULL},     {0x90, 48000000ULL},
    {0x91, 54000000ULL},    {0x92, 72000000ULL},    {0, 0},
};

void ifmedia_init(struct ifmedia* ifm, int mask, ifm_change_cb_t change, ifm_stat_cb_t status) {
    entries(ifm).init();
    ifm->ifm_cur = nullptr;
    ifm->ifm_media = 0;
    ifm->ifm_mask = mask;
    ifm->ifm_change = change;
    ifm->ifm_status = status;
}

// Drivers add their media at attach time and have no error path: wait for
// the memory rather than lose an entry.
void ifmedia_add(struct ifmedia* ifm, int word, int data, void* aux) {
    auto* ife = static_cast<struct ifmedia_entry*>(kmem_zalloc(sizeof(struct ifmedia_entry), KM_SLEEPOK));
    ife->ifm_media = word;
    ife->ifm_data = data;
    ife->ifm_aux = aux;
    entries(ifm).insert_tail(ife);
}

void ifmedia_list_add(struct ifmedia* ifm, const struct ifmedia_entry* list, int count) {
    for (int i = 0; i < count; i++) ifmedia_add(ifm, list[i].ifm_media, list[i].ifm_data, list[i].ifm_aux);
}

// Bits set in mask are ignored and the first entry in list order wins. With mask 0xf0000000, entry
// 0x10000026 matches word 0x26: the XOR is 0x10000000, and the complemented mask clears it.
struct ifmedia_entry* ifmedia_match(struct ifmedia* ifm, int word, int mask) {
    const unsigned care = ~static_cast<unsigned>(mask);
    for (struct ifmedia_entry* ife : entries(ifm))
        if (((static_cast<unsigned>(ife->ifm_media) ^ static_cast<unsigned>(word)) & care) == 0) return ife;
    return nullptr;
}

// Always leaves an entry selected. If word has no match, it falls back to the "none" word of the
// same type, adding that entry when the list lacks it: 0x29 becomes 0x20 | 2 = 0x22. Neither
// ifm_media nor the driver's change callback is touched.
void ifmedia_set(struct ifmedia* ifm, int word) {
    struct ifmedia_entry* ife = ifmedia_match(ifm, word, ifm->ifm_mask);
    if (ife == nullptr) {
        kern::printf("ifmedia_set: no match for 0x%x/0x%x\n", static_cast<unsigned>(word),
                     ~static_cast<unsigned>(ifm->ifm_mask));
        word = IFM_TYPE(word) | IFM_NONE;
        ife = ifmedia_match(ifm, word, ifm->ifm_mask);
        if (ife == nullptr) {
            ifmedia_add(ifm, word, 0, nullptr);
            ife = ifmedia_match(ifm, word, ifm->ifm_mask);
        }
    }
    ifm->ifm_cur = ife;
}

int ifmedia_change(struct ifmedia* ifm, struct ifnet* ifp) { return ifm->ifm_change(ifp); }

int ifmedia_ioctl(struct ifnet* ifp, struct ifreq* req, struct ifmedia* ifm, unsigned long cmd) {
    if (ifp == nullptr || req == nullptr || ifm == nullptr) return EINVAL;
    switch (cmd) {
    case SIOCSIFMEDIA: {
        int word;
        libkern::memcpy(&word, reinterpret_cast<char*>(req) + 16, sizeof word);
        struct ifmedia_entry* match = ifmedia_match(ifm, word, ifm->ifm_mask);
        if (match == nullptr) return EINVAL;
        // The same fixed media again changes nothing; automatic selection
        // always goes to the driver, so that negotiation starts over.
        if (IFM_SUBTYPE(word) != IFM_AUTO && word == ifm->ifm_media && match == ifm->ifm_cur) return 0;
        struct ifmedia_entry* old_cur = ifm->ifm_cur;
        const int old_media = ifm->ifm_media;
        // The new selection is stored before the callback so that the driver can read it from ifm.
        // A callback error puts both old values back.
        ifm->ifm_cur = match;
        ifm->ifm_media = word;
        const int error = ifm->ifm_change != nullptr ? ifm->ifm_change(ifp) : 0;
        if (error != 0) {
            ifm->ifm_cur = old_cur;
            ifm->ifm_media = old_media;
        }
        return error;
    }
    case SIOCGIFMEDIA: {
        auto* ifmr = reinterpret_cast<struct ifmediareq*>(req);
        if (ifmr->ifm_count < 0) return EINVAL;
        // The active word starts out equal to the selected one; the status callback, which runs
        // after this, may replace it with what was negotiated.
        ifmr->ifm_active = ifmr->ifm_current = ifm->ifm_cur != nullptr ? ifm->ifm_cur->ifm_media : IFM_NONE;
        ifmr->ifm_mask = ifm->ifm_mask;
        ifmr->ifm_status = 0;
        if (ifm->ifm_status != nullptr) ifm->ifm_status(ifp, ifmr);
        int n = 0;
        for (struct ifmedia_entry* ife : entries(ifm)) {
            (void)ife;
            n++;
        }
        int error = 0;
        // A count of 0 only asks how many entries there are. With 12 entries and room for 4, four
        // words are copied, the result is E2BIG and ifm_count comes back as 12, so the caller can
        // retry with a larger array.
        if (ifmr->ifm_count != 0) {
            const int room = ifmr->ifm_count < n ? ifmr->ifm_count : n;
            int i = 0;
            for (struct ifmedia_entry* ife : entries(ifm)) {
                if (i == room) break;
                error = copyout(&ife->ifm_media, ifmr->ifm_ulist + i, sizeof(int));
                if (error != 0) break;
                i++;
            }
            if (error == 0 && room < n) error = E2BIG;
        }
        ifmr->ifm_count = n;
        return error;
    }
    default:
        return EINVAL;
    }
}

void ifmedia_delete_instance(struct ifmedia* ifm, int instance) {
    // The safe iteration is needed because free_entry releases the current entry inside the loop.
    // IFM_INST yields 0 to 15, so IFM_INST_ANY (-1) cannot be mistaken for a real instance.
    for (struct ifmedia_entry* ife : entries(ifm).safe())
        if (instance == IFM_INST_ANY || static_cast<int>(IFM_INST(ife->ifm_media)) == instance) free_entry(ifm, ife);
}

void ifmedia_removeall(struct ifmedia* ifm) { ifmedia_delete_instance(ifm, IFM_INST_ANY); }

// Looks up type and subtype only, ignoring instance and options: 0x10000026 reduces to 0x26 and
// gives 100000000. A word without a row, such as 0x20 for automatic selection, gives 0.
uint64_t ifmedia_baudrate(int word) {
    const int key = word & 0xff;
    for (const struct ifmedia_baudrate* row = ifmedia_baudrate_descriptions; row->ifmb_word != 0; row++)
        if (row->ifmb_word == key) return row->ifmb_baudrate;
    return 0;
}
