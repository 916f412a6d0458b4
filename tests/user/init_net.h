// init's network (tests/user/init_net.c).
#pragma once

// Gives the interfaces the addresses the boot line's inet= and inet6=
// words name, reporting each; whether there was any such word.  *inet4 and
// *inet6: an address of that family was added.
int init_net_configure(int* inet4, int* inet6);

// Serves TCP echo on port 7 (of the families added) until a key arrives
// on the console (descriptor console), which is read a key at a time.
void init_net_serve(int console, int inet4, int inet6);
