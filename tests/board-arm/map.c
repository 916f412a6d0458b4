/* The physical map as a guest sees it: every window answers (or aborts)
   as the board wires it. */
#include "board.h"

static uint32_t probe(uint32_t va) {
    dabt_count = 0;
    return *(volatile uint32_t*)va;
}

static void show(const char* what, uint32_t v) {
    puts_(what);
    puts_(" ");
    if (dabt_count) {
        puts_("abort far ");
        put_hex(dabt_far);
    } else {
        put_hex(v);
    }
    puts_("\n");
}

void initarm(const uint32_t* bi) {
    board_map(bi);
    map_section(bi, 0xfd100000, 0x50000000, SECTION_MEM);  /* cache clean */
    map_section(bi, 0xfd500000, 0x41000000, SECTION_DEV);  /* boot ROM */
    map_section(bi, 0xfd300000, 0x79000000, SECTION_DEV);  /* IACK */
    map_section(bi, 0xffc00000, 0x7bc00000, SECTION_DEV);  /* config type 0, bus 0 */
    map_section(bi, 0xfd200000, 0x7c000000, SECTION_DEV);  /* PCI I/O */
    map_section(bi, 0xfd600000, 0x60000000, SECTION_DEV);  /* nothing */
    map_section(bi, 0xfd700000, 0x04000000, SECTION_DEV);  /* just past 64 MiB */
    map_section(bi, 0xfd800000, 0x03f00000, SECTION_DEV);  /* last MiB of RAM */
    show("bridge-id", probe(CSR_VA + 0));
    show("cache-clean", probe(0xfd100000 + 0x40));
    show("rom", probe(0xfd500000));
    show("cfg-absent", probe(0xff000000 + 0xc00000 + (3u << 11)));
    show("cfg-isa-bridge", probe(0xff000000 + 0xc00000 + (7u << 11)));
    show("hole", probe(0xfd600000 + 0x1234));
    show("past-ram", probe(0xfd700000));
    show("ram-top", probe(0xfd800000 + 0x10000) == 0 ? 0 : 1);
    /* A floating ISA port reads all ones without an abort. */
    show("isa-float", *(volatile uint8_t*)(0xfd200000 + 0x2e8));
    puts_("done\n");
    board_reset();
}
