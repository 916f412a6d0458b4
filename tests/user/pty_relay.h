// The board's null-modem between two pseudo-terminals: a child process
// copies what each master reads to the other master, so that the two
// slaves' line disciplines talk (tests/user/pty_relay.c).
#pragma once

struct relay_ctl {
    int cmd;  // commands to the relay, one byte each
    int ack;  // the relay echoes each command once it is in force
    int pid;
};

// Starts the relay of masters a and b, and of c and d (c -1: none); spare
// is a master that the command 's' puts in a's place.  Command 'c' flips one bit in the middle
// of the next write from a to b (never making or unmaking a flag or an
// escape); 'r' prints the bytes relayed
// each way.  0, or -1 with errno.
int relay_start(struct relay_ctl* ctl, int a, int b, int c, int d, int spare);
