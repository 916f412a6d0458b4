// Helpers the old-release calls and the old-program loaders share.

#include "compat/common/compat_util.h"

extern "C" {

uint32_t emul_flags_translate(const struct emul_flags_entry* table, uint32_t flags, uint32_t* leftover) {
    uint32_t out = 0;
    for (const struct emul_flags_entry* e = table; e->mask != 0; ++e) {
        if ((flags & e->mask) != e->value) continue;
        out |= e->result;
        flags &= ~e->mask;
    }
    if (leftover != nullptr) *leftover = flags;
    return out;
}

}  // extern "C"
