emu_test(emu_isa_tests dev/tests/isa_i8259_test.cpp dev/tests/isa_i8237_test.cpp
         dev/tests/isa_ds1687_test.cpp dev/tests/isa_pnp_test.cpp dev/tests/isa_misc_test.cpp)
emu_test(emu_dc21285_tests dev/tests/dc21285_test.cpp dev/tests/pci_test.cpp dev/tests/pci_models_test.cpp)
emu_test(emu_ide_tests dev/tests/ide_test.cpp)
