// pending: wscore
// The display layer's answers and bell, until it is linked in.
#include "dev/wscons/wsemulvar.h"

__attribute__((weak)) void wsdisplay_emulinput(void*, const unsigned char*, unsigned int) {}
__attribute__((weak)) void wsdisplay_emulbell(void*) {}
