# Sound card models, driven through their ports.
# The WAV host ends, read by sox.
emu_test(emu_audio_wav_tests dev/audio/tests/wav_test.cpp)
# The AD1848 codec model and the WSS card on the Plug-and-Play bus.
emu_test(emu_audio_wss_tests dev/audio/tests/wss_test.cpp)
# The SoundBlaster model on the Plug-and-Play bus.
emu_test(emu_audio_sb_tests dev/audio/tests/sb_test.cpp)
# The ESS AudioDrive model on the Plug-and-Play bus.
emu_test(emu_audio_ess_tests dev/audio/tests/ess_test.cpp)
