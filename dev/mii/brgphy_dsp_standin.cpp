// stand-in: the Broadcom PHY DSP patches
// The patch values come from the chip maker's documentation, which this
// system does not have: the lists hold no write, and each keeps its place
// in the reset so that filling one in is all it takes.
#include "dev/mii/brgphyreg.h"

__attribute__((weak)) extern const struct brgphy_dsp brgphy_dsp_5401[] = {{0, 0}};
__attribute__((weak)) extern const struct brgphy_dsp brgphy_dsp_5411[] = {{0, 0}};
__attribute__((weak)) extern const struct brgphy_dsp brgphy_dsp_54k2[] = {{0, 0}};
__attribute__((weak)) extern const struct brgphy_dsp brgphy_dsp_flag4[] = {{0, 0}};
__attribute__((weak)) extern const struct brgphy_dsp brgphy_dsp_flag8[] = {{0, 0}};
__attribute__((weak)) extern const struct brgphy_dsp brgphy_dsp_ber[] = {{0, 0}};
__attribute__((weak)) extern const struct brgphy_dsp brgphy_dsp_flag2[] = {{0, 0}};
