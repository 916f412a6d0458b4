// The debugger state the serial console's magic respects, until the
// debugger exists.

#include "dev/ic/comvar.h"

// stand-in: ddb.  Never active: the magic is always fed.
extern "C" {
__attribute__((weak)) int db_active = 0;
}
