// Bus space and bus DMA for drivers: the tag and map types and the calls.
#pragma once

#include <machine/bus_defs.h>
#include <machine/bus_funcs.h>

// Destroys the maps an array of n slots holds in member map, clearing each;
// slots an attach never reached hold none.
template <class Slot>
inline void bus_dmamap_destroy_slots(bus_dma_tag_t t, Slot* slots, int n, bus_dmamap_t Slot::*map) {
    for (int i = 0; i < n; i++)
        if (slots[i].*map != nullptr) {
            bus_dmamap_destroy(t, slots[i].*map);
            slots[i].*map = nullptr;
        }
}
