// The test init of the sequencer run: it plays the tune of
// seq_tune_records.h through /dev/sequencer to the FM synthesizer's port
// (found by its name), waits until the sequencer has played it, and halts.
// The run's check holds the emulator's FM register log to the tune.

#include "fs_user.h"
#include "seq_tune_records.h"
#include "sorvik_user.h"

#define SEQUENCER_SYNC 0x20005101UL
#define SEQUENCER_INFO 0xc0385102UL
#define SEQUENCER_NRMIDIS 0x4004510bUL
#define SEQUENCER_TMR_TIMEBASE 0xc0045401UL

struct seq_port_info {
    char name[32];
    int device;
    int synth_type, synth_subtype, nr_voices, instr_bank_size;
    unsigned capabilities;
};

// The count is cast to int so it compares with the signed loop index; recs is a writable copy of
// the table because the port is filled in at run time.
#define NREC (int)(sizeof seq_tune_records / sizeof seq_tune_records[0])
static unsigned char recs[NREC][8];

// The tests run left to right and stop at the first mismatch, so a name ending in "OP" reads its
// terminator and nothing past it.
static int names_fm(const char* s) {
    for (; *s != '\0'; s++)
        if (s[0] == 'O' && s[1] == 'P' && s[2] == 'L') return 1;
    return 0;
}

// Gives the lowest matching port; -1 stands alike for a failed request, no ports and no match.
static int fm_port(int fd) {
    int n = 0;
    if (ioctl(fd, SEQUENCER_NRMIDIS, &n) != 0) return -1;
    for (int i = 0; i < n; i++) {
        struct seq_port_info si;
        memset(&si, 0, sizeof si);
        // Set after the memset, since this field tells the request which port to describe.
        si.device = i;
        if (ioctl(fd, SEQUENCER_INFO, &si) != 0) return -1;
        printf("seq-play: port %d: %s\n", i, si.name);
        if (names_fm(si.name)) return i;
    }
    return -1;
}

int main(void) {
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    const int fd = open("/dev/sequencer", O_WRONLY);
    if (fd < 0) {
        printf("seq-play: open /dev/sequencer: error %d\n", errno);
    } else {
        const int port = fm_port(fd);
        int tb = SEQ_TUNE_TIMEBASE;
        // The request can write tb back, so success also needs the value unchanged.
        if (port < 0) {
            printf("seq-play: no FM port\n");
        } else if (ioctl(fd, SEQUENCER_TMR_TIMEBASE, &tb) != 0 || tb != SEQ_TUNE_TIMEBASE) {
            printf("seq-play: time base: error %d\n", errno);
        } else {
            for (int i = 0; i < NREC; i++) {
                memcpy(recs[i], seq_tune_records[i], 8);
                // With port 2, a record starting 0x93 0 goes out as 0x93 2; records with other
                // first bytes stay as in the table.
                if (recs[i][0] == 0x92 || recs[i][0] == 0x93) recs[i][1] = (unsigned char)port;
            }
            const int w = write(fd, recs, sizeof recs);
            // Sync is tried only after a full write, and it waits for playback before the close
            // and halt below.
            if (w != (int)sizeof recs) printf("seq-play: write: %d, error %d\n", w, errno);
            else if (ioctl(fd, SEQUENCER_SYNC) != 0) printf("seq-play: sync: error %d\n", errno);
            else printf("seq-play: %d records played on port %d\n", NREC, port);
        }
        if (close(fd) != 0) printf("seq-play: close: error %d\n", errno);
    }
    printf("seq-play: done\n");
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
