// The sequencer device's user records and requests: fixed 8-byte event
// records (multi-byte fields little-endian), the port-information record
// and the request words.
#pragma once

#include <stdint.h>

constexpr int SEQ_EVENT_SIZE = 8;

// Byte 0 of an event record.
constexpr uint8_t SEQ_CMD_PUTBYTE = 0x05;   // 1: byte, 2: port
constexpr uint8_t SEQ_CMD_TIMER = 0x81;     // 1: subcommand, 4-7: parameter
constexpr uint8_t SEQ_CMD_CHN_COMMON = 0x92;  // 1: port, 2: command, 3: channel, 4: p1, 5: p2, 6-7: value
constexpr uint8_t SEQ_CMD_CHN_VOICE = 0x93;   // 1: port, 2: command, 3: channel, 4: note, 5: velocity
constexpr uint8_t SEQ_CMD_SYSEX = 0x94;       // 1: port, 2-7: data, 0xFF ends
constexpr uint8_t SEQ_CMD_FULLSIZE = 0xfd;    // 1: 0x05, 2-3: port, 4-7: count; the bytes follow

// Timer subcommands.
constexpr uint8_t TMR_RESET = 0;
constexpr uint8_t TMR_WAIT_REL = 1;
constexpr uint8_t TMR_WAIT_ABS = 2;
constexpr uint8_t TMR_STOP = 3;
constexpr uint8_t TMR_START = 4;
constexpr uint8_t TMR_CONTINUE = 5;
constexpr uint8_t TMR_TEMPO = 6;
constexpr uint8_t TMR_ECHO = 8;

union seq_event_rec {
    uint8_t arr[SEQ_EVENT_SIZE];
};
static_assert(sizeof(union seq_event_rec) == 8, "event record");

constexpr int SEQ_NAME_LEN = 32;

struct seq_port_info {
    char name[SEQ_NAME_LEN];
    int32_t device;  // in: the port index
    int32_t synth_type;
    int32_t synth_subtype;
    int32_t nr_voices;
    int32_t instr_bank_size;
    uint32_t capabilities;
};
static_assert(sizeof(struct seq_port_info) == 56, "port information record");
static_assert(__builtin_offsetof(struct seq_port_info, device) == 32);
static_assert(__builtin_offsetof(struct seq_port_info, synth_type) == 36);
static_assert(__builtin_offsetof(struct seq_port_info, synth_subtype) == 40);
static_assert(__builtin_offsetof(struct seq_port_info, nr_voices) == 44);
static_assert(__builtin_offsetof(struct seq_port_info, instr_bank_size) == 48);
static_assert(__builtin_offsetof(struct seq_port_info, capabilities) == 52);

constexpr int32_t SEQ_PORT_TYPE = 2;
constexpr uint32_t SEQ_PORT_CAN_RECEIVE = 4;

constexpr unsigned long SEQUENCER_RESET = 0x20005100;
constexpr unsigned long SEQUENCER_SYNC = 0x20005101;
constexpr unsigned long SEQUENCER_INFO = 0xc0385102;
constexpr unsigned long SEQUENCER_CTRLRATE = 0xc0045103;
constexpr unsigned long SEQUENCER_NRSYNTHS = 0x4004510a;
constexpr unsigned long SEQUENCER_NRMIDIS = 0x4004510b;
constexpr unsigned long SEQUENCER_THRESHOLD = 0x8004510d;
constexpr unsigned long SEQUENCER_PANIC = 0x20005111;
constexpr unsigned long SEQUENCER_OUTOFBAND = 0x80085112;
constexpr unsigned long SEQUENCER_GETTIME = 0x40045113;
constexpr unsigned long SEQUENCER_TMR_TIMEBASE = 0xc0045401;
constexpr unsigned long SEQUENCER_TMR_START = 0x20005402;
constexpr unsigned long SEQUENCER_TMR_STOP = 0x20005403;
constexpr unsigned long SEQUENCER_TMR_CONTINUE = 0x20005404;
constexpr unsigned long SEQUENCER_TMR_TEMPO = 0xc0045405;
constexpr unsigned long SEQUENCER_TMR_SOURCE = 0xc0045406;
constexpr unsigned long SEQUENCER_TMR_METRONOME = 0x80045407;
