// Host tests: the software driver with a fresh session table, registered
// anew with a framework crypto_test_reset has just emptied.
#pragma once

#include "opencrypto/crypto_seam.h"
#include "opencrypto/cryptosoft.h"
#include "sys/kmem.h"

inline void swcr_test_reset() {
    for (uint32_t i = 1; i < swcr_sesnum; i++)
        if (swcr_sessions[i] != nullptr) (void)swcr_freesession(nullptr, i);
    if (swcr_sessions != nullptr) kmem_free(swcr_sessions, swcr_sesnum * sizeof(struct swcr_entry*));
    swcr_sessions = nullptr;
    swcr_sesnum = 0;
    swcr_id = -1;
    swcr_init();
}
