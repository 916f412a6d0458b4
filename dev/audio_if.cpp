// What the audio and MIDI layers share of the hardware interface: the
// encoding names and the print routine of their attach arguments.

#include "dev/audio_if.h"

#include "sys/systm.h"

const char* const encoding_names[AUDIO_NENCODINGS] = {
    "",           "mulaw",          "alaw",           "",
    "",           "adpcm",          "slinear_le",     "slinear_be",
    "ulinear_le", "ulinear_be",     "slinear",        "ulinear",
    "mpeg_l1_stream", "mpeg_l1_packets", "mpeg_l1_system", "mpeg_l2_stream",
    "mpeg_l2_packets", "mpeg_l2_system", "ac3",
};

int audioprint(void* aux, const char* pnp) {
    const auto* arg = static_cast<const struct audio_attach_info*>(aux);
    const char* type;
    switch (arg->type) {
        case AUDIODEV_TYPE_AUDIO: type = "audio"; break;
        case AUDIODEV_TYPE_MIDI: type = "midi"; break;
        case AUDIODEV_TYPE_OPL: type = "opl"; break;
        case AUDIODEV_TYPE_MPU: type = "mpu"; break;
        default: panic("audioprint: unknown type %d", arg->type);
    }
    if (pnp != nullptr) aprint_normal("%s at %s", type, pnp);
    return UNCONF;
}
