// The emulator's Initio model on a SCSI bus of its own with disk targets,
// for host tests that run the kernel driver against it.  Plain types only:
// the emulator's headers stay in iha_model_bus.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

struct iha_model;

// One disk target: its ID and keys, each either a target bus key
// (sync=P/O, wide=0|1, disconnect=..., initiate=..., parity@cmdN=...) or a
// unit key (busy@cmdN, sense@cmdN=K/ASC/ASCQ, ...).
struct iha_model_target {
    unsigned id;
    std::vector<std::pair<std::string, std::string>> keys;
};

// The chip's bus-master accesses; false is a master abort.
using iha_model_dma = bool (*)(void* ctx, uint32_t addr, void* buf, size_t n, bool to_memory);

// eeprom: the 93C46's words (empty: the model's default image).
// reset_at_ms: a bus reset by another initiator then (0: none).
iha_model* iha_model_create(const std::vector<iha_model_target>& targets, const std::vector<uint16_t>& eeprom,
                            uint64_t reset_at_ms, iha_model_dma dma, void* ctx, std::string& err);
void iha_model_destroy(iha_model* m);
uint32_t iha_model_read(iha_model* m, uint32_t off, unsigned size);
void iha_model_write(iha_model* m, uint32_t off, unsigned size, uint32_t v);
// Lets virtual time pass up to `us` microseconds since creation.
void iha_model_run_to_us(iha_model* m, uint64_t us);
bool iha_model_intx(iha_model* m);
// Every byte the chip sent in message out.
std::vector<uint8_t> iha_model_msgout(iha_model* m);
// The target's disk contents (1 MiB).
std::vector<uint8_t>& iha_model_medium(iha_model* m, unsigned target);
// What the target agreed: period factor, offset, width exponent.
void iha_model_agreement(iha_model* m, unsigned target, int& period, int& offset, int& width);
// Another initiator resets the bus `us` microseconds of virtual time from now.
void iha_model_reset_at_us(iha_model* m, uint64_t us);
size_t iha_model_tasks(iha_model* m, unsigned target);
uint64_t iha_model_resets(iha_model* m);
// The bus's event log, one line each.
std::string iha_model_log(iha_model* m);
