# The crypto accelerators (--device hifn, --device ubsec) and their libcrypto engine.
list(APPEND EMU_DEV_SOURCES dev/crypto/crypto_engine.cpp dev/crypto/hifn.cpp dev/crypto/ubsec.cpp)
