// Stand-ins for what the audio and MIDI layers call before their owners
// exist.  Weak, so the owners' definitions replace them.

#include "dev/audio_standin.h"

#include "dev/midivar.h"

#include "lib/libkern/libkern.h"
#include "sys/systm.h"
