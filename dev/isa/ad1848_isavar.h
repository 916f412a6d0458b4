// The AD1848 codec family on the ISA bus: the record (the codec's first),
// DMA on one or two i8237 channels, and the audio entries that need them.
#pragma once

#include "dev/ic/ad1848var.h"
#include "dev/isa/isavar.h"

// OPTi MAD16 companion chips (none on the cards this attachment knows).
#define MAD_NONE 0

struct ad1848_isa_state {
    struct ad1848_state sc_ad1848;  // first: the audio entries take either
    isa_chipset_tag_t sc_ic;
    int sc_irq;
    void* sc_ih;
    int sc_playdrq;  // -1: none; sc_recdrq == sc_playdrq: one shared channel
    bus_size_t sc_play_maxsize;
    int sc_recdrq;
    bus_size_t sc_rec_maxsize;
    int sc_playrun;  // guarded by the interrupt lock
    int sc_recrun;
    void (*sc_pintr)(void*);
    void* sc_parg;
    void (*sc_rintr)(void*);
    void* sc_rarg;
    unsigned long sc_interrupts;
    // Called with 1 at open and 0 at close; may be null.
    void (*sc_power)(struct ad1848_isa_state*, int);
};

int ad1848_isa_read(struct ad1848_state* sc, int port);
void ad1848_isa_write(struct ad1848_state* sc, int port, int value);

// 1 when a codec answers at sc_iot/sc_ioh; names it and finds its mode.
int ad1848_isa_probe(struct ad1848_isa_state* isc);
void ad1848_isa_attach(struct ad1848_isa_state* isc);
// 1 when the interrupt was the codec's and a completion ran.
int ad1848_isa_intr(void* arg);

int ad1848_isa_open(void* hdl, int flags);
void ad1848_isa_close(void* hdl);
int ad1848_isa_trigger_output(void* hdl, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                              const struct audio_format_params* param);
int ad1848_isa_trigger_input(void* hdl, void* start, void* end, int blksize, void (*intr)(void*), void* arg,
                             const struct audio_format_params* param);
int ad1848_isa_halt_output(void* hdl);
int ad1848_isa_halt_input(void* hdl);
void* ad1848_isa_malloc(void* hdl, int direction, size_t size);
void ad1848_isa_free(void* hdl, void* addr, size_t size);
size_t ad1848_isa_round_buffersize(void* hdl, int direction, size_t size);
intptr_t ad1848_isa_mappage(void* hdl, void* mem, int64_t off, int prot);
int ad1848_isa_get_props(void* hdl);
