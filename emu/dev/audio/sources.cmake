# Sound card models and their host ends.
# WAV files the sound cards play into and capture from.
list(APPEND EMU_DEV_SOURCES dev/audio/wav.cpp)
# The AD1848 codec family and the Windows Sound System card.
list(APPEND EMU_DEV_SOURCES dev/audio/wss.cpp)
# The SoundBlaster family (DSP, mixers, FM chip at the base).
list(APPEND EMU_DEV_SOURCES dev/audio/sb.cpp)
# What the sound card models share: host files, resource-data pieces.
list(APPEND EMU_DEV_SOURCES dev/audio/card_host.cpp)
# The ESS AudioDrive family (DSP, extended registers, mixer, Audio 1 and 2).
list(APPEND EMU_DEV_SOURCES dev/audio/ess.cpp)
