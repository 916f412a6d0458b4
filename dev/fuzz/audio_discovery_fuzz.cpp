// libFuzzer target: the audio device's attach over a driver whose mixer
// descriptions come from the input (as a USB device's descriptors reach
// the USB audio driver's mixer), then suspend, resume, the volume keys, an
// open and a close, and detach.  Nothing may hang or fault, and the port
// groups must stay within their four ports and name only devices that
// exist.
//
// Input: one byte of what query_devinfo writes back into the index (0xff:
// the right index, else that value), then records of five bytes and
// their members: type (& 3), class index (signed), name (an index into
// the names below, or raw), member count (signed; 0x7f means 1000),
// delta, then per member (at most 40 read) a name byte and an ordinal.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dev/tests/audio_test_rig.h"
#include "netinet/fuzz/fuzz_no_rtsock.h"
#include "sys/file.h"

namespace {

const char* const names[] = {"inputs", "outputs", "record", "monitor", "master",     "source",   "select",
                             "dac",    "volume",  "mic",    "line",    "cd",         "speaker",  "headphones",
                             "mixerout", "record", "monitor"};
constexpr int kNames = sizeof names / sizeof names[0];

void set_name(char* to, uint8_t b) {
    if (b < kNames) {
        strncpy(to, names[b], MAX_AUDIO_DEV_LEN);
    } else {
        // Sixteen bytes with no terminator.
        memset(to, 'a' + b % 26, MAX_AUDIO_DEV_LEN);
    }
}

struct reader {
    const uint8_t* p;
    size_t n;
    bool byte(uint8_t* out) {
        if (n == 0) return false;
        *out = *p++;
        n--;
        return true;
    }
};

void check_group(const struct au_port_group& g, int ndevs, const char* what) {
    bool ok = g.nports >= 0 && g.nports <= AUDIO_MAX_PORTS && g.select_dev >= -1 && g.select_dev < ndevs &&
              g.master_dev >= -1 && g.master_dev < ndevs;
    for (int i = 0; ok && i < g.nports; i++) ok = g.gain_devs[i] >= -1 && g.gain_devs[i] < ndevs;
    if (!ok) {
        fprintf(stderr, "%s group unsound: %d ports, select %d, master %d\n", what, g.nports, g.select_dev,
                g.master_dev);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host::reset_machine_state();
    prop_test_init();
    config_init();
    using namespace audiotest;
    if (config_cfdriver_attach(&taud_cd) != 0 || config_cfattach_attach("taud", &taud_ca) != 0 ||
        config_cfdata_attach(audio_rows, 0) != 0)
        abort();
    taud_row.cf_fstate = CFSTATE_NOTFOUND;
    device_t parent = config_attach_pseudo(&taud_row);
    if (parent == nullptr) abort();
    {
        test_hw hw;
        reader r{data, size};
        uint8_t idx;
        if (r.byte(&idx) && idx != 0xff) hw.devinfo_writes_index = idx;
        uint8_t rec[5];
        while (hw.devs.size() < 64 && r.n >= sizeof rec) {
            for (uint8_t& b : rec) (void)r.byte(&b);
            struct mixer_device_info mi = {};
            mi.index = int(hw.devs.size());
            mi.type = rec[0] & 3;
            mi.mixer_class = int8_t(rec[1]);
            set_name(mi.label.name, rec[2]);
            const int count = rec[3] == 0x7f ? 1000 : int(int8_t(rec[3]));
            if (mi.type == AUDIO_MIXER_VALUE) {
                mi.un.v.num_channels = count;
                mi.un.v.delta = int8_t(rec[4]);
            } else {
                mi.un.e.num_mem = count;
                const int stored = count < 0 ? 0 : count > AUDIO_MIXER_MAX_MEMBERS ? AUDIO_MIXER_MAX_MEMBERS : count;
                for (int j = 0; j < stored && j < 40; j++) {
                    uint8_t nb = 0, ord = 0;
                    (void)r.byte(&nb);
                    (void)r.byte(&ord);
                    set_name(mi.un.e.member[j].label.name, nb);
                    mi.un.e.member[j].ord = ord;
                }
            }
            hw.devs.push_back(mi);
            struct mixer_control v = {};
            v.dev = mi.index;
            v.type = mi.type;
            v.un.value.num_channels = mi.type == AUDIO_MIXER_VALUE ? (count & 7) + 1 : 0;
            hw.values[mi.index] = v;
        }
        device_t child = audio_attach_mi(&test_hw_if, &hw, parent);
        if (child == nullptr) abort();
        auto* sc = static_cast<struct audio_softc*>(device_private(child));
        const int ndevs = int(hw.devs.size());
        check_group(sc->in_ports, ndevs, "input");
        check_group(sc->out_ports, ndevs, "output");
        if (sc->mixer_state_count != ndevs) abort();
        (void)audio_suspend(child, nullptr);
        (void)audio_resume(child, nullptr);
        audio_volume_up(child);
        audio_volume_down(child);
        audio_volume_toggle(child);
        audio_volume_toggle(child);
        const dev_t d = minor_of(AUDIO_DEVICE, device_unit(child));
        if (audioopen(d, FREAD | FWRITE, 0, nullptr) == 0) (void)audioclose(d, FREAD | FWRITE, 0, nullptr);
        (void)config_detach(child, CFDETACH_FORCE);
    }
    (void)config_detach(parent, CFDETACH_FORCE);
    (void)config_cfdata_detach(audio_rows);
    (void)config_cfattach_detach("taud", &taud_ca);
    (void)config_cfdriver_detach(&taud_cd);
    return 0;
}
