// Stand-ins for the buffer cache's calls of paging completions, until the
// buffer cache exists; weak.

#include "sys/buf.h"
#include "sys/systm.h"

extern "C" {
// stand-in: buffer cache
__attribute__((weak)) void putiobuf(struct buf*) {}
__attribute__((weak)) void vwakeup(struct buf* bp) { panic("vwakeup: buffer %p before vnodes exist", bp); }
}
