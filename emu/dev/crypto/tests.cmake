# The PCI crypto accelerators, against published known answers.
emu_test(emu_crypto_accel_tests dev/crypto/tests/hifn_test.cpp dev/crypto/tests/ubsec_test.cpp)
