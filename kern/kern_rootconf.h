// The choice of the root and dump devices at start-up (kern/kern_rootconf.cpp)
// and what the machine's start-up learned about the boot device.
#pragma once

#include <stdint.h>

#include "sys/systm.h"

typedef uint64_t dev_t;

// Filled by the machine's cpu_rootconf before rootconf runs; the start
// block and count are 0 when unknown.
extern device_t booted_device;
extern int booted_partition;
extern int64_t booted_startblk;
extern uint64_t booted_nblks;

extern const char* rootspec;
extern const char* dumpspec;
extern int md_is_root;
extern dev_t dumpdev;
extern dev_t dumpcdev;

// Derives the booted partition (or wedge) and chooses the root.
void rootconf(void);
// Sets root_device, rootdev, rootfstype, dumpdev and dumpcdev, asking the
// operator when RB_ASKNAME is set in boothowto or nothing else decides.
void setroot(device_t bootdv, int bootpartition);
// The device str[0..len) names (a trailing 'a'..'p' picks the partition,
// defpart otherwise); *devp gets its block device number.  str is
// modified during the call and restored.  "halt" and "reboot" do so;
// "ddb" enters the debugger first, when the console may enter it.
device_t parsedisk(char* str, int len, int defpart, dev_t* devp);
// By device name, or by wedge name after "wedge:".
device_t finddevice(const char* name);
// parsedisk, printing the choices when the name finds nothing (isdump:
// the dump question, which offers "none" and no interfaces).
device_t getdisk(char* str, int len, int defpart, dev_t* devp, bool isdump);

// The prompts' "ddb": enters the debugger when db_fromconsole allows the
// console to.
void prompt_debugger();

// One line from the console (at most size - 1 characters, NUL-ended, with
// echo); its length.
int console_getline(char* buf, int size);

// Counts, in *count, one more answer to the start-up question about `what`
// ("root device", "init path") that chose nothing.  After
// kPromptMaxRefused of them in a row the system halts: a console that
// keeps sending lines nobody types (a pipe, line noise) would otherwise
// hold the boot at the question for ever.
constexpr int kPromptMaxRefused = 10;
void prompt_refused(int* count, const char* what);

// Boot flags read here (boothowto).
#define RB_ASKNAME 0x1
#define RB_SINGLE 0x2
