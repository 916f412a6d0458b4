# Sound card models and their host ends.
# WAV files the sound cards play into and capture from.
list(APPEND EMU_DEV_SOURCES dev/audio/wav.cpp)
