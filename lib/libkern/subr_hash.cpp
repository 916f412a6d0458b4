// Hash-table bucket arrays (declared in hash.h).

#include "lib/libkern/hash.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

struct tailq_head {
    void* tqh_first;
    void** tqh_last;
};

// Bytes of one bucket head, or 0 for an invalid type.
size_t head_size(int htype) {
    switch (htype) {
    case HT_LIST:
    case HT_SLIST:
        return sizeof(void*);
    case HT_TAILQ:
        return sizeof(tailq_head);
    default:
        return 0;
    }
}

}  // namespace

extern "C" {

void* hashinit(u_int elements, enum hashtype htype, bool waitok, u_long* hashmask) {
    const size_t head = head_size(htype);
    if (head == 0) panic("hashinit: invalid table type %d", static_cast<int>(htype));

    size_t count = 1;
    if (elements > 0x80000000u)
        count = 0x80000000u;
    else
        while (count < elements) count <<= 1;
    // The size in bytes must not wrap (a 32-bit size_t cannot hold 2^31
    // heads): a wrapped size would be a small table indexed as a large one.
    if (count > static_cast<size_t>(-1) / head) panic("hashinit: %u entries are too many", elements);

    void* table = kmem_alloc(count * head, waitok ? KM_SLEEPOK : KM_NONBLOCK);
    if (table == nullptr) return nullptr;
    if (htype == HT_TAILQ) {
        tailq_head* h = static_cast<tailq_head*>(table);
        for (size_t i = 0; i < count; ++i) ihead_init(h[i]);
    } else {
        void** h = static_cast<void**>(table);
        for (size_t i = 0; i < count; ++i) h[i] = nullptr;
    }
    *hashmask = static_cast<u_long>(count - 1);
    return table;
}

void hashdone(void* hashtbl, enum hashtype htype, u_long hashmask) {
    const size_t head = head_size(htype);
    if (head == 0) panic("hashdone: invalid table type");
    kmem_free(hashtbl, (static_cast<size_t>(hashmask) + 1) * head);
}

}  // extern "C"
