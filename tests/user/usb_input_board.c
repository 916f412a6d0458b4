// The init of the USB keyboard and mouse boot (tests/input/input_board_check.py
// --case usb): the steps of the PC keyboard's boot that a keyboard of any
// kind must pass, typed on a USB keyboard that is the console keyboard (a
// line typed at the console and echoed, caps lock and its LED, raw scan
// codes and characters again), then the same motion read from the PS/2
// mouse (wsmouse0) and from a USB mouse (wsmouse1), which must give the
// same events.
#define INPUT_BOARD_STEPS_ONLY
#pragma GCC diagnostic ignored "-Wunused-function"
#include "input_board.c"

static void mouse_node(const char* path) {
    const int fd = open_events(path, WSMOUSEIO_SETVERSION);
    if (fd < 0) return;
    step("mouse");
    mouse_events(fd);
    close(fd);
}

int main(void) {
    if (board_start()) {
        session();
        caps_lock();
        // The line's Enter comes up a report later than the PC keyboard's:
        // let it, so that raw mode starts with no key down.
        nap(200);
        raw_mode();
        mouse_node("/dev/wsmouse0");
        mouse_node("/dev/wsmouse1");
        step("done");
    }
    // No keyboard answers the halt's prompt once the shutdown has reset the
    // USB controller: restart instead.
    board_end(0);
    return 0;
}
