// The i8042 keyboard controller's registers: the data port, and the
// status/command port at a fixed offset from it.
#pragma once

#define I8042_DATA_PORT 0x60
#define I8042_CMD_OFFSET 4  // the command/status port, from the data port
#define I8042_NPORTS 5      // 0x60-0x64 as the bus sees it

// Status bits.
#define I8042_STAT_OBF 0x01  // a byte waits in the output buffer
#define I8042_STAT_IBF 0x02  // the input buffer is full: do not write
#define I8042_STAT_AUX 0x20  // the waiting byte comes from the auxiliary device

// Controller commands.
#define I8042_CMD_RDCMDBYTE 0x20
#define I8042_CMD_WRCMDBYTE 0x60  // the command byte follows on the data port
#define I8042_CMD_AUXDISABLE 0xa7
#define I8042_CMD_AUXENABLE 0xa8
#define I8042_CMD_SELFTEST 0xaa
#define I8042_CMD_KBDDISABLE 0xad
#define I8042_CMD_KBDENABLE 0xae
#define I8042_CMD_AUXECHO 0xd3   // the next data byte comes back as auxiliary input
#define I8042_CMD_AUXWRITE 0xd4  // the next data byte goes to the auxiliary device

#define I8042_SELFTEST_OK 0x55
#define I8042_AUXECHO_BYTE 0x5a

// Command byte bits.
#define I8042_CB_KBDINTR 0x01
#define I8042_CB_AUXINTR 0x02
#define I8042_CB_SYSFLAG 0x04
#define I8042_CB_TRANSLATE 0x40  // scan codes translated to set 1
