// The capture device on the board, for the host's peer check
// (tests/peers/bpf_board_check.py): one descriptor on the test interface
// writes every corpus frame with feedback, two readers in immediate mode
// capture the fed-back copies through their programs, and every record is
// printed for the host to turn into a pcap file.
//
//   bpf_capture DEVICE IFNAME
//
// Lines printed (decimal unless noted):
//   bpfprog R N                    reader R's program has N instructions
//   bpfins R CODE JT JF K          one instruction
//   bpfread R BYTES                what one read returned
//   bpfrec R OFF SEC USEC CAPLEN WIRELEN HDRLEN
//   bpfdata R HEX                  the record's captured bytes, in pieces
//   bpfstats R RECEIVED DROPPED CAPTURED
// Reader 1 sees sent packets (the default), reader 2 does not: a written
// frame must reach each exactly once, as an incoming packet.

#include "bpf_corpus.h"
#include "bpf_ioctl.h"
#include "bpf_records.h"
#include "fs_user.h"
#include "sorvik_user.h"

struct ifreq_rec {
    char name[16];
    uint8_t rest[128];
};
struct program_rec {
    uint32_t count;
    const struct bpf_insn_rec* insns;
};
struct timeout_rec {
    int64_t sec;
    int32_t usec;
    int32_t pad;
};
struct stats_rec {
    uint64_t received, dropped, captured;
    uint64_t reserved[13];
};
_Static_assert(sizeof(struct ifreq_rec) == 144, "interface request");
_Static_assert(sizeof(struct program_rec) == 8, "program record");
_Static_assert(sizeof(struct timeout_rec) == 16, "time-out record");
_Static_assert(sizeof(struct stats_rec) == 128, "statistics record");

static const char* device = "/dev/bpf";

static int bind_to(const char* ifname) {
    const int fd = open(device, O_RDWR);
    CHECK(fd >= 0);
    if (fd < 0) return -1;
    struct ifreq_rec ifr;
    memset(&ifr, 0, sizeof ifr);
    for (int i = 0; i < 15 && ifname[i] != '\0'; i++) ifr.name[i] = ifname[i];
    CHECK(ioctl(fd, BIOCSETIF, &ifr) == 0);
    unsigned dlt = 0;
    CHECK(ioctl(fd, BIOCGDLT, &dlt) == 0 && dlt == 1);
    return fd;
}

static int reader(const char* ifname, const struct bpf_insn_rec* prog, uint32_t n, unsigned see_sent) {
    const int fd = bind_to(ifname);
    if (fd < 0) return -1;
    const struct program_rec pr = {n, prog};
    CHECK(ioctl(fd, BIOCSETF, &pr) == 0);
    unsigned on = 1;
    CHECK(ioctl(fd, BIOCIMMEDIATE, &on) == 0);
    CHECK(ioctl(fd, BIOCSSEESENT, &see_sent) == 0);
    // Nothing captured must not wait for ever.
    const struct timeout_rec t = {1, 0, 0};
    CHECK(ioctl(fd, BIOCSRTIMEOUT, &t) == 0);
    return fd;
}

static void print_program(int r, const struct bpf_insn_rec* prog, uint32_t n) {
    printf("bpfprog %d %u\n", r, (unsigned)n);
    for (uint32_t i = 0; i < n; i++)
        printf("bpfins %d %u %u %u %u\n", r, prog[i].code, prog[i].jt, prog[i].jf, (unsigned)prog[i].k);
}

static uint8_t buf[1 << 16];

static void drain(int r, int fd) {
    unsigned blen = 0;
    CHECK(ioctl(fd, BIOCGBLEN, &blen) == 0 && blen > 0 && blen <= sizeof buf);
    if (blen == 0 || blen > sizeof buf) return;
    const int got = read(fd, buf, blen);
    printf("bpfread %d %d\n", r, got);
    CHECK(got >= 0);
    char tag[12];
    snprintf(tag, sizeof tag, "%d", r);
    bpf_print_records(buf, got, "bpf", tag);
    struct stats_rec st;
    CHECK(ioctl(fd, BIOCGSTATS, &st) == 0);
    printf("bpfstats %d %u %u %u\n", r, (unsigned)st.received, (unsigned)st.dropped, (unsigned)st.captured);
}

int main(int argc, char** argv) {
    if (argc > 1) device = argv[1];
    const char* ifname = argc > 2 ? argv[2] : "etest0";
    const uint32_t nexpr = sizeof reader_expression / sizeof reader_expression[0];
    const uint32_t ntiers = sizeof reader_tiers / sizeof reader_tiers[0];
    const int r1 = reader(ifname, reader_expression, nexpr, 1);
    const int r2 = reader(ifname, reader_tiers, ntiers, 0);
    const int w = bind_to(ifname);
    if (r1 < 0 || r2 < 0 || w < 0) exit(1);
    unsigned on = 1;
    CHECK(ioctl(w, BIOCSFEEDBACK, &on) == 0);
    // The frames carry their own source addresses, which name them.
    CHECK(ioctl(w, BIOCSHDRCMPLT, &on) == 0);
    for (int i = 0; i < CORPUS_FRAMES; i++) {
        const int n = write(w, corpus_frames[i].bytes, corpus_frames[i].len);
        if (n != (int)corpus_frames[i].len) printf("write of frame %d: %d, errno %d\n", i + 1, n, errno);
        CHECK(n == (int)corpus_frames[i].len);
    }
    print_program(1, reader_expression, nexpr);
    print_program(2, reader_tiers, ntiers);
    drain(1, r1);
    drain(2, r2);
    close(w);
    close(r2);
    close(r1);
    exit(0);
}
