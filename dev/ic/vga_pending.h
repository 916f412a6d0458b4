// pending: wscore -- the display requests a text display driver answers
// and the character cell record, until the display layer's header has them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef WSDISPLAYIO_GTYPE
// The guard lets a definition seen earlier win, so the display layer's header belongs before this
// one; a later definition with a different value would clash. The same holds for the requests
// below.
#define WSDISPLAYIO_GTYPE 0x40045740UL
#endif
#ifndef WSDISPLAYIO_GINFO
#define WSDISPLAYIO_GINFO 0x40105741UL
#endif
#ifndef WSDISPLAYIO_GETCMAP
#define WSDISPLAYIO_GETCMAP 0x80145742UL
#endif
#ifndef WSDISPLAYIO_PUTCMAP
#define WSDISPLAYIO_PUTCMAP 0x80145743UL
#endif
#ifndef WSDISPLAYIO_GVIDEO
#define WSDISPLAYIO_GVIDEO 0x40045744UL
#endif
#ifndef WSDISPLAYIO_SVIDEO
#define WSDISPLAYIO_SVIDEO 0x80045745UL
#endif
#ifndef WSDISPLAYIO_GCURPOS
#define WSDISPLAYIO_GCURPOS 0x40085746UL
#endif
#ifndef WSDISPLAYIO_SCURPOS
#define WSDISPLAYIO_SCURPOS 0x80085747UL
#endif
#ifndef WSDISPLAYIO_GCURMAX
#define WSDISPLAYIO_GCURMAX 0x40085748UL
#endif
#ifndef WSDISPLAYIO_GCURSOR
#define WSDISPLAYIO_GCURSOR 0xC03C5749UL
#endif
#ifndef WSDISPLAYIO_SCURSOR
#define WSDISPLAYIO_SCURSOR 0x803C574AUL
#endif
#ifndef WSDISPLAYIO_GETWSCHAR
#define WSDISPLAYIO_GETWSCHAR 0xC0105755UL
#endif
#ifndef WSDISPLAYIO_PUTWSCHAR
#define WSDISPLAYIO_PUTWSCHAR 0xC0105756UL
#endif
#ifndef WSDISPLAYIO_GET_BUSID
#define WSDISPLAYIO_GET_BUSID 0x40245765UL
#endif
#ifndef WSDISPLAYIO_VIDEO_OFF
// Off and on share one guard: a header that defines WSDISPLAYIO_VIDEO_OFF must bring
// WSDISPLAYIO_VIDEO_ON too, because neither is defined here in that case.
#define WSDISPLAYIO_VIDEO_OFF 0
#define WSDISPLAYIO_VIDEO_ON 1
#endif
#ifndef WSDISPLAY_TYPE_PCIVGA
#define WSDISPLAY_TYPE_PCIVGA 8
#endif

// One character cell as the get-cell and put-cell requests carry it.
struct wsdisplay_char {
    // Unlike the macros, the record has no guard: a second definition of it in the same
    // translation unit does not compile.
    int32_t row;
    int32_t col;
    uint16_t letter;
    uint8_t background;  // colours 0-7
    uint8_t foreground;
    uint8_t flags;       // WSDISPLAY_CHAR_*
    uint8_t pad[3];
};
#define WSDISPLAY_CHAR_BRIGHT 0x1
#define WSDISPLAY_CHAR_BLINK 0x2
// The fields fill the record with no hidden padding: 4 + 4 + 2 + 1 + 1 + 1 + 3 = 16. Reordering or
// widening one stops the build here.
static_assert(sizeof(struct wsdisplay_char) == 16, "the character cell record is 16 bytes");
static_assert(offsetof(struct wsdisplay_char, letter) == 8);
static_assert(offsetof(struct wsdisplay_char, background) == 10);
static_assert(offsetof(struct wsdisplay_char, foreground) == 11);
static_assert(offsetof(struct wsdisplay_char, flags) == 12);
