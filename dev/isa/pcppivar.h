// The PC speaker port (system control port B at 0x61) and its bell.
// The bell is what the console keyboard, sysbeep, the speaker music
// device and the speaker synthesizer ring; children attach below the port
// through the "pcppi" attribute with the port record as their cookie.
#pragma once

#include "dev/isa/isavar.h"
#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/device.h"

// Port B bits this driver drives: the timer-2 gate and the speaker data
// enable.  Every other bit is preserved.
constexpr uint8_t PIT_ENABLETMR2 = 0x01;
constexpr uint8_t PIT_SPKRDATA = 0x02;
constexpr uint8_t PIT_SPKR = PIT_ENABLETMR2 | PIT_SPKRDATA;

constexpr int IO_PPI = 0x61;
constexpr int IO_PPISIZE = 1;

// Flags of pcppi_bell.
constexpr int PCPPI_BELL_SLEEP = 0x01;  // wait until the bell ends
constexpr int PCPPI_BELL_POLL = 0x02;   // busy-wait the duration, then stop

typedef void* pcppi_tag_t;

struct pcppi_attach_args {
    pcppi_tag_t pa_cookie;
};

// Bell state (sc_bellactive .. sc_bell_ch) is guarded by tty_lock.
struct pcppi_softc {
    device_t sc_dv;
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ppi_ioh;
    bus_size_t sc_size;
    device_t sc_timer;  // the attimer serving the pitch, or NULL
    int sc_bellactive;
    int sc_bellpitch;
    int sc_timeout;
    kcondvar_t sc_slp;
    callout_t sc_bell_ch;
};

extern struct cfattach pcppi_ca;
extern struct cfattach sysbeep_isa_ca;
extern struct cfdriver pcppi_cd;

extern "C" {
int pcppi_match(device_t parent, struct cfdata* cf, void* aux);
void pcppi_isa_attach(device_t parent, device_t self, void* aux);
// The common attach once sc_iot, sc_ppi_ioh and sc_size are set.
void pcppi_attach(struct pcppi_softc* sc);
int pcppi_detach(device_t self, int flags);
void pcppi_childdet(device_t self, device_t child);
int pcppisearch(device_t parent, struct cfdata* cf, const int* locs, void* aux);
void pcppi_attach_speaker(device_t self);

// Rings the bell: `pitch` in Hz, `period` in clock ticks.  May sleep with
// PCPPI_BELL_SLEEP; takes tty_lock.
void pcppi_bell(pcppi_tag_t self, int pitch, int period, int flags);
// The same with tty_lock held (it is dropped while sleeping).
void pcppi_bell_locked(pcppi_tag_t self, int pitch, int period, int flags);
void pcppi_bell_stop(struct pcppi_softc* sc);
void pcppi_bell_callout(void* arg);
// The console keyboard's bell hook: `period` in milliseconds.
void pcppi_pckbd_bell(void* arg, unsigned int pitch, unsigned int period, unsigned int volume, int poll);

// Sounds the console bell; does nothing until sysbeep0 has attached.
void sysbeep(int pitch, int period);
int sysbeep_isa_match(device_t parent, struct cfdata* cf, void* aux);
void sysbeep_isa_attach(device_t parent, device_t self, void* aux);
}
