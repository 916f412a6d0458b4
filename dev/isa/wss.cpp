// The Windows Sound System card: its audio entries, mixer ports and the
// attachment common to its bus front ends.

#include "dev/isa/wssvar.h"

#include <machine/intr.h>

#include "dev/ic/ad1848reg.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/systm.h"

// Joins the shared ad1848 codec code to the audio layer for this card. A bus front end fills in
// the codec state, probes the chip and then calls wssattach, which sets up locks and the interrupt
// before it registers this table. After that, interrupts enter through wss_intr, and mixer
// requests reach the codec through the mappings table. The WSS_ port numbers key both that table
// and the descriptions in wss_query_devinfo, so a new control needs an entry in each. The
// initializers here are positional: an unused slot must keep its nullptr or later entries shift.
const struct audio_hw_if wss_hw_if = {
    ad1848_isa_open,
    ad1848_isa_close,
    nullptr,  // drain
    ad1848_query_encoding,
    ad1848_set_params,
    ad1848_round_blocksize,
    ad1848_commit_settings,
    nullptr,  // init_output
    nullptr,  // init_input
    nullptr,  // start_output
    nullptr,  // start_input
    ad1848_isa_halt_output,
    ad1848_isa_halt_input,
    nullptr,  // speaker_ctl
    wss_getdev,
    nullptr,  // setfd
    wss_mixer_set_port,
    wss_mixer_get_port,
    wss_query_devinfo,
    ad1848_isa_malloc,
    ad1848_isa_free,
    ad1848_isa_round_buffersize,
    ad1848_isa_mappage,
    ad1848_isa_get_props,
    ad1848_isa_trigger_output,
    ad1848_isa_trigger_input,
    nullptr,  // dev_ioctl
    ad1848_get_locks,
};

namespace {

// Setting and getting share these rows, so a port reads back from the channel it was written to.
// The two record rows carry -1 because they name no channel.
const struct ad1848_devmap mappings[] = {
    {WSS_MIC_IN_LVL, AD1848_KIND_LVL, AD1848_AUX2_CHANNEL},
    {WSS_LINE_IN_LVL, AD1848_KIND_LVL, AD1848_AUX1_CHANNEL},
    {WSS_DAC_LVL, AD1848_KIND_LVL, AD1848_DAC_CHANNEL},
    {WSS_MON_LVL, AD1848_KIND_LVL, AD1848_MONO_CHANNEL},
    {WSS_MIC_IN_MUTE, AD1848_KIND_MUTE, AD1848_AUX2_CHANNEL},
    {WSS_LINE_IN_MUTE, AD1848_KIND_MUTE, AD1848_AUX1_CHANNEL},
    {WSS_DAC_MUTE, AD1848_KIND_MUTE, AD1848_DAC_CHANNEL},
    {WSS_MONITOR_MUTE, AD1848_KIND_MUTE, AD1848_MONO_CHANNEL},
    {WSS_REC_LVL, AD1848_KIND_RECORDGAIN, -1},
    {WSS_RECORD_SOURCE, AD1848_KIND_RECORDSOURCE, -1},
};
constexpr int kNumMappings = sizeof mappings / sizeof mappings[0];

void set_name(struct audio_mixer_name* n, const char* s) {
    strlcpy(n->name, s, sizeof n->name);
    n->msg_id = 0;
}

}  // namespace

int wss_intr(void* arg) {
    auto* sc = static_cast<struct wss_state*>(arg);
    // The codec's interrupt lock is held across the whole handler, so ad1848_isa_intr runs with it
    // already taken.
    mutex_spin_enter(&sc->sc_ad1848.sc_ad1848.sc_intr_lock);
    const int handled = ad1848_isa_intr(&sc->sc_ad1848);
    mutex_spin_exit(&sc->sc_ad1848.sc_ad1848.sc_intr_lock);
    return handled;
}

void wssattach(struct wss_state* sc) {
    struct ad1848_isa_state* isc = &sc->sc_ad1848;
    struct ad1848_state* ac = &isc->sc_ad1848;
    // The locks must exist before the interrupt is established, since wss_intr takes one of them
    // as soon as it runs. The failure path below destroys them again.
    ad1848_init_locks(ac, AD1848_IPL);
    isc->sc_ih = isa_intr_establish(isc->sc_ic, isc->sc_irq, IST_EDGE, AD1848_IPL, wss_intr, sc);
    if (isc->sc_ih == nullptr) {
        aprint_error_dev(ac->sc_dev, "couldn't establish interrupt\n");
        ad1848_destroy_locks(ac);
        return;
    }
    ad1848_isa_attach(isc);
    aprint_normal("\n");
    // The handle registered here is the codec's ISA state, not the wss_state. The mixer entries
    // cast it straight to ad1848_state, which holds only while that structure is the first member.
    audio_attach_mi(&wss_hw_if, &sc->sc_ad1848, ac->sc_dev);
}

int wss_getdev(void*, struct audio_device_name* ret) {
    memset(ret, 0, sizeof *ret);
    strlcpy(ret->name, "wss,ad1848", sizeof ret->name);
    strlcpy(ret->config, "WSS", sizeof ret->config);
    return 0;
}

int wss_mixer_set_port(void* hdl, struct mixer_control* cp) {
    return ad1848_mixer_set_port(static_cast<struct ad1848_state*>(hdl), mappings, kNumMappings, cp);
}

int wss_mixer_get_port(void* hdl, struct mixer_control* cp) {
    return ad1848_mixer_get_port(static_cast<struct ad1848_state*>(hdl), mappings, kNumMappings, cp);
}

int wss_query_devinfo(void*, struct mixer_device_info* dip) {
    // The index is the caller's input inside the record about to be cleared; without this copy
    // every query would look like port 0.
    const int index = dip->index;
    memset(dip, 0, sizeof *dip);
    dip->index = index;
    // Both links start as chain ends, and the helpers fill in one side each. Port 0, the mic
    // level, gets next 5, and port 5, its mute, gets prev 0, making a chain of two.
    dip->prev = dip->next = AUDIO_MIXER_LAST;
    auto value = [&](const char* name, int cls, int next, int channels) {
        dip->type = AUDIO_MIXER_VALUE;
        dip->mixer_class = cls;
        dip->next = next;
        set_name(&dip->label, name);
        dip->un.v.num_channels = channels;
        set_name(&dip->un.v.units, "volume");
    };
    auto onoff = [&](int cls, int prev) {
        dip->type = AUDIO_MIXER_ENUM;
        dip->mixer_class = cls;
        dip->prev = prev;
        set_name(&dip->label, "mute");
        dip->un.e.num_mem = 2;
        set_name(&dip->un.e.member[0].label, "off");
        dip->un.e.member[0].ord = 0;
        set_name(&dip->un.e.member[1].label, "on");
        dip->un.e.member[1].ord = 1;
    };
    auto cls = [&](const char* name, int c) {
        dip->type = AUDIO_MIXER_CLASS;
        dip->mixer_class = c;
        set_name(&dip->label, name);
    };
    switch (index) {
        case WSS_MIC_IN_LVL: value("mic", WSS_INPUT_CLASS, WSS_MIC_IN_MUTE, 2); break;
        case WSS_LINE_IN_LVL: value("cd", WSS_INPUT_CLASS, WSS_LINE_IN_MUTE, 2); break;
        case WSS_DAC_LVL: value("dac", WSS_INPUT_CLASS, WSS_DAC_MUTE, 2); break;
        case WSS_REC_LVL: value("record", WSS_RECORD_CLASS, WSS_RECORD_SOURCE, 2); break;
        case WSS_MON_LVL: value("monitor", WSS_MONITOR_CLASS, WSS_MONITOR_MUTE, 1); break;
        case WSS_MIC_IN_MUTE: onoff(WSS_INPUT_CLASS, WSS_MIC_IN_LVL); break;
        case WSS_LINE_IN_MUTE: onoff(WSS_INPUT_CLASS, WSS_LINE_IN_LVL); break;
        case WSS_DAC_MUTE: onoff(WSS_INPUT_CLASS, WSS_DAC_LVL); break;
        case WSS_MONITOR_MUTE: onoff(WSS_MONITOR_CLASS, WSS_MON_LVL); break;
        case WSS_RECORD_SOURCE:
            dip->type = AUDIO_MIXER_ENUM;
            dip->mixer_class = WSS_RECORD_CLASS;
            dip->prev = WSS_REC_LVL;
            set_name(&dip->label, "source");
            dip->un.e.num_mem = 3;
            set_name(&dip->un.e.member[0].label, "mic");
            // These ordinals are the codec's port constants, not list positions as in the mute
            // controls.
            dip->un.e.member[0].ord = MIC_IN_PORT;
            set_name(&dip->un.e.member[1].label, "cd");
            dip->un.e.member[1].ord = LINE_IN_PORT;
            set_name(&dip->un.e.member[2].label, "dac");
            dip->un.e.member[2].ord = AUX1_IN_PORT;
            break;
        case WSS_INPUT_CLASS: cls("inputs", WSS_INPUT_CLASS); break;
        case WSS_RECORD_CLASS: cls("record", WSS_RECORD_CLASS); break;
        case WSS_MONITOR_CLASS: cls("monitor", WSS_MONITOR_CLASS); break;
        // Indexes run from 0 to 12 without gaps, so a caller counting upwards gets its first ENXIO
        // at 13.
        default: return ENXIO;
    }
    return 0;
}
