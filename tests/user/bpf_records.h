// The records one read of a capture descriptor returned, printed for the
// host to rebuild the capture: "<PREFIX>rec TAG OFF SEC USEC CAPLEN WIRELEN
// HDRLEN", then the captured bytes in "<PREFIX>data TAG HEX" pieces.  A
// record that runs past what was read ends the walk with a CHECK failure.
#pragma once

#include "sorvik_user.h"

static inline uint32_t bpf_rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static void bpf_print_records(const uint8_t* buf, int got, const char* prefix, const char* tag) {
    for (int off = 0; got > 0 && off < got;) {
        CHECK(off + 20 <= got);
        if (off + 20 > got) break;
        const uint32_t caplen = bpf_rd32(buf + off + 8), wirelen = bpf_rd32(buf + off + 12);
        uint16_t hdrlen;
        memcpy(&hdrlen, buf + off + 16, 2);
        printf("%srec %s %d %u %u %u %u %u\n", prefix, tag, off, (unsigned)bpf_rd32(buf + off),
               (unsigned)bpf_rd32(buf + off + 4), (unsigned)caplen, (unsigned)wirelen, hdrlen);
        CHECK(off + hdrlen + caplen <= (uint32_t)got);
        if (off + hdrlen + caplen > (uint32_t)got) break;
        static const char hex[] = "0123456789abcdef";
        const uint8_t* p = buf + off + hdrlen;
        for (uint32_t i = 0; i < caplen; i += 96) {
            char line[2 * 96 + 1];
            uint32_t j = 0;
            for (; j < 96 && i + j < caplen; j++) {
                line[2 * j] = hex[p[i + j] >> 4];
                line[2 * j + 1] = hex[p[i + j] & 15];
            }
            line[2 * j] = '\0';
            printf("%sdata %s %s\n", prefix, tag, line);
        }
        off = (int)((off + hdrlen + caplen + 3) & ~3u);
    }
}
