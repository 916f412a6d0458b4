// The debugger's state the serial console's magic respects, until the
// debugger exists.

#include "dev/ic/com_standin.h"

extern "C" {
// stand-in: debugger.  Never active: the magic is always fed.
__attribute__((weak)) int db_active = 0;
}
