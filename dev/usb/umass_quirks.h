// The mass-storage quirk table and the attach hooks its rows name.
#pragma once

#include "dev/usb/umassvar.h"

#define UMASS_NQUIRKS 31
extern const struct umass_quirk umass_quirks[UMASS_NQUIRKS];

// Sony cameras with a vendor-specific subclass speak RBC.
void umass_fixup_sony(struct umass_softc* sc);
// The Shuttle bridge wants a vendor read of two bytes before it answers.
usbd_status umass_init_shuttle(struct umass_softc* sc);
// The In-System Design cable has its endpoints on alternate setting 1.
usbd_status umass_init_insystem(struct umass_softc* sc);
