// The USB audio driver's data path: parameters, block sizes, the
// isochronous play and record channels, halts and drain.
// Until the channels are built, no setting is taken and nothing starts.

#include "dev/usb/uaudiovar.h"
#include "sys/errno.h"

int uaudio_drain(void*) { return 0; }

int uaudio_set_params(void* addr, int, int, audio_params_t*, audio_params_t*, stream_filter_list_t*,
                      stream_filter_list_t*) {
    return static_cast<struct uaudio_softc*>(addr)->sc_dying ? EIO : EINVAL;
}

int uaudio_round_blocksize(void*, int blk, int, const audio_params_t*) { return blk; }

int uaudio_halt_out_dma(void*) { return 0; }

int uaudio_halt_in_dma(void*) { return 0; }

int uaudio_trigger_output(void*, void*, void*, int, void (*)(void*), void*, const audio_params_t*) { return EIO; }

int uaudio_trigger_input(void*, void*, void*, int, void (*)(void*), void*, const audio_params_t*) { return EIO; }
