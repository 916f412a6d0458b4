// The init of the USB keyboard and mouse boot (tests/input/input_board_check.py
// --case usb): the steps of the PC keyboard's boot that a keyboard of any
// kind must pass, typed on a USB keyboard that is the console keyboard (a
// line typed at the console and echoed, caps lock and its LED, raw scan
// codes and characters again), then the same motion read from the PS/2
// mouse (wsmouse0) and from a USB mouse (wsmouse1), which must give the
// same events; then an Apple keyboard's Fn combinations and ISO swap
// (wskbd1) and a digitizer pen's absolute position and switches (wsmouse2).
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

// The events of an open node, in order, against a list of (type, value).
static void exact_events(int fd, const char* name, const int (*want)[2], int nwant) {
    if (fd < 0) return;
    step(name);
    struct wsevent ev[16];
    const int n = events(fd, ev, 16, 5000, 500);
    int same_events = n == nwant;
    for (int i = 0; same_events && i < n; i++)
        same_events = ev[i].type == (unsigned)want[i][0] && ev[i].value == want[i][1];
    EXPECT(same_events);
    close(fd);
}

// Fn+F1 is 0xd1; Fn+Left Alt is Right Alt down and up; the ISO keyboard's
// Grave is the key next to the left Shift (0x64).
static const int kApple[][2] = {
    {WSCONS_EVENT_KEY_DOWN, 0xd1}, {WSCONS_EVENT_KEY_UP, 0xd1}, {WSCONS_EVENT_KEY_DOWN, 0xe6},
    {WSCONS_EVENT_KEY_UP, 0xe6},   {WSCONS_EVENT_KEY_DOWN, 0x64}, {WSCONS_EVENT_KEY_UP, 0x64},
};
// The pen moved to (100, 50): absolute and not negated; its tip is
// button 0 and its barrel switch, the second button, is bit 2.
static const int kPen[][2] = {
    {WSCONS_EVENT_MOUSE_ABSOLUTE_X, 100}, {WSCONS_EVENT_MOUSE_ABSOLUTE_Y, 50}, {WSCONS_EVENT_MOUSE_DOWN, 0},
    {WSCONS_EVENT_MOUSE_UP, 0},           {WSCONS_EVENT_MOUSE_DOWN, 2},       {WSCONS_EVENT_MOUSE_UP, 2},
};

int main(void) {
    if (board_start()) {
        // Open from the start, the Apple keyboard is out of the console's
        // multiplexer: the console keyboard alone answers for its LEDs.
        const int apple = open_events("/dev/wskbd1", WSKBDIO_SETVERSION);
        session();
        caps_lock();
        // The line's Enter comes up a report later than the PC keyboard's:
        // let it, so that raw mode starts with no key down.
        nap(200);
        raw_mode();
        mouse_node("/dev/wsmouse0");
        mouse_node("/dev/wsmouse1");
        exact_events(apple, "apple", kApple, 6);
        exact_events(open_events("/dev/wsmouse2", WSMOUSEIO_SETVERSION), "pen", kPen, 6);
        step("done");
    }
    // No keyboard answers the halt's prompt once the shutdown has reset the
    // USB controller: restart instead.
    board_end(0);
    return 0;
}
