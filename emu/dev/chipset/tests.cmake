emu_test(emu_isa_tests dev/chipset/tests/isa_i8259_test.cpp dev/chipset/tests/isa_i8237_test.cpp
         dev/chipset/tests/isa_ds1687_test.cpp dev/chipset/tests/isa_pnp_test.cpp dev/chipset/tests/isa_misc_test.cpp)
emu_test(emu_dc21285_tests dev/chipset/tests/dc21285_test.cpp dev/chipset/tests/pci_test.cpp
         dev/chipset/tests/pci_models_test.cpp)
