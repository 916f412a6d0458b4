// Stand-ins for what the root selection decides (root_device and rootdev
// in sys/systm.h), until it exists.  Weak, so its definitions replace them.

#include "sys/cons.h"
#include "sys/systm.h"

// stand-in: root selection.  No root chosen yet.
__attribute__((weak)) device_t root_device;
extern "C" {
__attribute__((weak)) uint64_t rootdev = NODEV;
}
