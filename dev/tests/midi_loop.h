// The test image's MIDI cable (dev/tests/midi_loop.cpp): two ports,
// "mloop0" and "mloop1", each one's output the other's input, with a MIDI
// device on each.
#pragma once

// Attaches the pair once; the MIDI device units of its two ends (-1 when
// an end did not attach).
void midi_loop_attach(int* unit0, int* unit1);
