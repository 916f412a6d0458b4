// Stand-ins for what the audio and MIDI layers call before their owners
// exist.  Weak, so the owners' definitions replace them.

#include "dev/audio_standin.h"

#include "dev/midivar.h"

#include "lib/libkern/libkern.h"
#include "sys/systm.h"

// stand-in: audio sequencer input.  Nothing takes the port's messages.
__attribute__((weak)) void midiseq_in(struct seq_port*, uint8_t*, int) {}
