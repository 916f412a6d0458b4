// The FMV-18x board layer over the MB86960 core.
#include "dev/isa/fmvvar.h"

#include <machine/cpu.h>  // delay

#include "dev/ic/mb86960reg.h"
#include "dev/ic/mb86960var.h"
#include "net/if_ether.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

struct fmv_model {
    uint8_t type;   // board type bits
    int revision;   // -1: any
    int code;
    const char* name;
};

// First match wins: the revisions of a type before its catch-all.
constexpr fmv_model fmv_models[] = {
    {5, 1, FE_TYPE_FMV181A, "FMV-181A"}, {5, -1, FE_TYPE_FMV181, "FMV-181"},
    {3, 1, FE_TYPE_FMV182A, "FMV-182A"}, {3, 8, FE_TYPE_FMV184, "FMV-184"},
    {3, -1, FE_TYPE_FMV182, "FMV-182"},  {4, -1, FE_TYPE_FMV183, "FMV-183"},
};

}  // namespace

int fmv_detect(bus_space_tag_t iot, bus_space_handle_t ioh, uint8_t* enaddr) {
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) enaddr[i] = bus_space_read_1(iot, ioh, FE_FMV4 + static_cast<bus_size_t>(i));
    // A group or locally administered address, or no manufacturer, is not
    // an ID ROM.
    if (enaddr[0] & 0x03) return 0;
    if (enaddr[0] == 0 && enaddr[1] == 0 && enaddr[2] == 0) return 0;
    const uint8_t type = bus_space_read_1(iot, ioh, FE_FMV0) & FE_FMV0_MEDIA;
    const int rev = bus_space_read_1(iot, ioh, FE_FMV1) & FE_FMV1_REV;
    for (const fmv_model& m : fmv_models)
        if (m.type == type && (m.revision < 0 || m.revision == rev)) return m.code;
    return 0;
}

const char* fmv_model_name(int type) {
    for (const fmv_model& m : fmv_models)
        if (m.code == type) return m.name;
    return nullptr;
}

int fmv_attach(struct mb86960_state* sc) {
    bus_space_tag_t iot = sc->reg_tag;
    bus_space_handle_t ioh = sc->reg_handle;
    uint8_t myea[ETHER_ADDR_LEN];
    const char* name = fmv_model_name(fmv_detect(iot, ioh, myea));
    if (name == nullptr) {
        // The chip of a board nobody knows is left as it is.
        aprint_normal("\n");
        aprint_error("%s: unknown FMV-18x card\n", device_xname(sc->dev));
        return 1;
    }
    aprint_normal(": %s Ethernet\n", name);
    sc->status |= FE_STAT_ENABLED;

    // Interrupts off while the chip is set up.
    bus_space_write_1(iot, ioh, FE_FMV3, 0);
    bus_space_write_1(iot, ioh, FE_FMV10, 0);
    delay(200);

    sc->chip_options = 0;  // an MB86965 with a 16-bit port and fast buffer memory
    mb86960_attach(sc, myea);
    bus_space_write_1(iot, ioh, FE_FMV3, FE_FMV3_IRQENB);
    mb86960_config(sc, nullptr, 0, 0);
    return 0;
}
