// The i8254 interval timer at 0x40-0x43, as far as the speaker needs it:
// counter 2 makes the speaker's square wave.
#pragma once

#include "dev/isa/isavar.h"
#include "sys/device.h"

constexpr int IO_TIMER1 = 0x40;
constexpr bus_size_t ATTIMER_NPORTS = 4;

// Registers, as offsets from the base.
constexpr bus_size_t TIMER_CNTR2 = 2;
constexpr bus_size_t TIMER_MODE = 3;

// Control words: counter select, access, mode, binary count.
constexpr uint8_t TIMER_SEL2 = 0x80;
constexpr uint8_t TIMER_16BIT = 0x30;  // low byte, then high byte
constexpr uint8_t TIMER_SQWAVE = 0x06;
constexpr int TIMER_FREQ = 1193182;

// sc_flags.
constexpr int ATT_CONFIGURED = 0x01;  // serving the speaker
constexpr int ATT_ATTACHED = 0x02;    // mapped and usable

struct attimer_softc {
    device_t sc_dev;
    int sc_flags;
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;
    bus_size_t sc_size;
};

extern struct cfattach attimer_isa_ca;
extern struct cfdriver attimer_cd;

extern "C" {
int attimer_isa_match(device_t parent, struct cfdata* cf, void* aux);
void attimer_isa_attach(device_t parent, device_t self, void* aux);
// For a timer whose registers are mapped already.
void attimer_attach(struct attimer_softc* sc);
int attimer_detach(device_t self, int flags);

// The first usable timer not yet serving the speaker, claimed; or NULL.
device_t attimer_attach_speaker(void);
void attimer_detach_speaker(device_t dev);
void attimer_set_pitch(device_t dev, int pitch);
// The counter-2 divisor for `pitch` Hz, rounded to nearest.
int attimer_divisor(int pitch);
}
