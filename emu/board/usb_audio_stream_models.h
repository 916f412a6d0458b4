// The audio kind's WAV data path on the board (usb_audio_stream_models.cpp).
#pragma once

namespace emu {

// A --stats line per audio function with out= or in=: takes played,
// frames, wrong-length frames, gaps, bytes recorded.
void print_usb_audio_stream_stats();

}  // namespace emu
