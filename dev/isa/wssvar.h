// The Windows Sound System card: the codec on the ISA bus, the card's own
// ports and its synthesizer child.
#pragma once

#include "dev/isa/ad1848_isavar.h"

// Mixer ports.
#define WSS_MIC_IN_LVL 0
#define WSS_LINE_IN_LVL 1
#define WSS_DAC_LVL 2
#define WSS_REC_LVL 3
#define WSS_MON_LVL 4
#define WSS_MIC_IN_MUTE 5
#define WSS_LINE_IN_MUTE 6
#define WSS_DAC_MUTE 7
#define WSS_MONITOR_MUTE 8
#define WSS_RECORD_SOURCE 9
#define WSS_INPUT_CLASS 10
#define WSS_RECORD_CLASS 11
#define WSS_MONITOR_CLASS 12

struct wss_state {
    struct ad1848_isa_state sc_ad1848;  // first: the codec's entries take the card
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;  // the card's own ports (the codec's lie inside)
    int mad_chip_type;          // MAD_NONE
    device_t sc_synth;          // the FM child, if any
};

extern const struct audio_hw_if wss_hw_if;

void wssattach(struct wss_state* sc);
int wss_intr(void* arg);
int wss_getdev(void* hdl, struct audio_device_name* ret);
int wss_mixer_set_port(void* hdl, struct mixer_control* cp);
int wss_mixer_get_port(void* hdl, struct mixer_control* cp);
int wss_query_devinfo(void* hdl, struct mixer_device_info* dip);

extern "C" {
int wss_isapnp_match(device_t parent, struct cfdata* cf, void* aux);
void wss_isapnp_attach(device_t parent, device_t self, void* aux);
}
