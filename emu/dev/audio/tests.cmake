# Sound card models, driven through their ports.
# The WAV host ends, read by sox.
emu_test(emu_audio_wav_tests dev/audio/tests/wav_test.cpp)
