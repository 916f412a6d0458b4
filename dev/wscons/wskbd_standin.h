// What the keyboard layer needs of the debugger and of the multiplexers
// before they exist; the definitions are the weak stand-ins of
// wskbd_standin.cpp.
#pragma once

#include "dev/ic/com_standin.h"  // db_active
#include "dev/wscons/wseventvar.h"

extern "C" {
// Non-zero: the console keyboard's debugger key enters the debugger.
extern int db_fromconsole;
}

// Takes a source out of its multiplexer, closing it there first when the
// multiplexer has it open.
void wsmux_detach_sc(struct wsevsrc* me);
