// The test init of the speaker runs: music strings and tone requests on
// the speaker music device, a pitch outside the table, a second opener,
// a BEL on the console, and a joystick reading.  The run's check compares
// the emulator's speaker log and WAV with what was played and the
// joystick line with the game port's axes.

#include "fs_user.h"
#include "sorvik_user.h"

struct pollfd;
int poll(struct pollfd* fds, unsigned nfds, int timeout);

struct tone {
    int32_t frequency, duration;
};
struct reading {
    int32_t x, y, b1, b2;
};

static void say_write(int fd, const char* s) {
    const int n = (int)strlen(s);
    const int w = write(fd, s, (size_t)n);
    printf("spkr-play: write \"%s\" -> %d\n", s, w < 0 ? -errno : w);
}

int main(void) {
    const int cons = user_console_open();
    if (cons < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    const int fd = open("/dev/speaker", O_WRONLY);
    if (fd < 0) {
        printf("spkr-play: open /dev/speaker: error %d\n", errno);
    } else {
        const int again = open("/dev/speaker", O_WRONLY);
        printf("spkr-play: second open -> %d\n", again < 0 ? errno : 0);
        say_write(fd, "T120 L4 C");   // 1047 Hz, 440 ms, then 60 ms
        say_write(fd, "O6 B# MN O2 A");  // no such pitch: a rest of 500 ms; then 440 Hz
        struct tone t = {880, 30};
        printf("spkr-play: tone -> %d\n", ioctl(fd, 0x80085301UL, &t) < 0 ? errno : 0);
        const struct tone tune[] = {{0, 20}, {2000, 25}, {0, 0}};
        printf("spkr-play: tune -> %d\n", ioctl(fd, 0x20005302UL, tune) < 0 ? errno : 0);
        (void)close(fd);
    }
    // The console's bell: on the display's console the keyboard rings it.
    printf("spkr-play: bell\n");
    user_console_drain();
    (void)write(cons, "\a\n", 2);
    user_console_drain();
    (void)poll(0, 0, 300);  // the bell's 100 ms pass

    const int joy = open("/dev/joy0", O_RDONLY);
    if (joy < 0) {
        printf("spkr-play: open /dev/joy0: error %d\n", errno);
    } else {
        int v = 10001;
        printf("spkr-play: timeout 10001 -> %d\n", ioctl(joy, 0x80044a01UL, &v) < 0 ? errno : 0);
        v = 5000;
        (void)ioctl(joy, 0x80044a01UL, &v);
        struct reading r;
        const int n = read(joy, &r, sizeof r);
        printf("spkr-play: joy %d bytes x=%d y=%d b1=%d b2=%d\n", n, (int)r.x, (int)r.y, (int)r.b1, (int)r.b2);
        (void)close(joy);
    }
    printf("spkr-play: done\n");
    user_console_drain();
    reboot(0, NULL);
    return 0;
}
