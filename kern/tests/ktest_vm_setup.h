// The test images' early set-up (kern/tests/ktest_vm_setup.cpp): the VM
// system and the first process.  Runs once; the set-ups of later points
// call it too, since a point's set-ups run only when one of its tests is
// selected.
#pragma once

void ktest_early_setup();
// The control register as the kernel's cpu_startup sets it (caches, write
// buffer, alignment faults, system protection);
// ktest_early_setup begins with it.  Runs once.
void ktest_caches_on();
