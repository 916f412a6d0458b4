// Stand-ins for what the keyboard layer calls in the debugger and the
// multiplexers.  Weak, so their owners' definitions replace them.

#include "dev/wscons/wskbd_standin.h"

extern "C" {
// stand-in: debugger.  Off: the console keyboard never enters the
// debugger unless someone turns this on.
__attribute__((weak)) int db_fromconsole = 0;
// stand-in: debugger.  Never active (the serial console's stand-in has
// the same; host programs without that one still link).
__attribute__((weak)) int db_active = 0;
}

// stand-in: input.  Leaves the multiplexer's list alone: no source
// joins one before the multiplexers exist.
__attribute__((weak)) void wsmux_detach_sc(struct wsevsrc* me) {
    if (me->me_parent == nullptr) return;
    if (me->me_evp != nullptr) (void)me->me_ops->dclose(me);
    me->me_parent = nullptr;
}
