// A host controller for the USB core's host tests: bus and pipe methods
// whose transfers complete at once from scripted device models (or stay
// queued until the test completes them), over a DMA tag of plain host
// memory.  Device models answer the chapter-9 requests, hubs the hub-class
// ones; a port reset puts its device at address 0, where the next
// enumeration finds it.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dev/usb/usbdivar.h"

namespace usbfake {

// What a device model was asked.
struct request_record {
    int addr;
    int type, request, value, index, length;
};

struct hub_model;
struct control_write {
    int type, request, value, index;
    std::vector<uint8_t> data;
};

struct device_model {
    int addr = -1;  // -1: not answering (unplugged or never reset)
    bool low_speed = false;
    std::vector<uint8_t> ddesc;                 // 18 bytes
    std::vector<std::vector<uint8_t>> configs;  // by index, whole
    std::vector<uint8_t> langtable = {4, 3, 0x09, 0x04};  // empty: STALL
    std::map<int, std::vector<uint16_t>> strings;        // units by index
    // Raw answers by string index, each read in turn (the last repeats).
    std::map<int, std::vector<std::vector<uint8_t>>> raw_strings;
    int fail_ddesc = 0;         // that many initial descriptor reads fail
    bool setaddr_fails = false;
    bool ep0_halted = false;    // GET_STATUS(endpoint) reports the halt
    bool hold_control = false;  // control transfers stay queued
    int config = 0;
    // A request answered STALL when this says so.
    std::function<bool(const usb_device_request_t&)> stall;
    // Bytes the bulk/interrupt IN endpoints answer, by address; an endpoint
    // without an entry keeps its transfers queued.
    std::map<int, std::vector<uint8_t>> in_data;
    // Answers taken one per IN transfer, before in_data (a driver that
    // resubmits from its callback meets an empty queue and waits).
    std::map<int, std::vector<std::vector<uint8_t>>> in_queue;
    uint32_t overreport = 0;    // added to every IN transfer's count
    std::vector<std::vector<uint8_t>> out_data;  // what OUT transfers carried
    bool hold_out = false;  // bulk/interrupt OUT transfers stay queued (complete_head ends them)
    std::vector<control_write> control_out;  // control writes answered, with their data
    std::unique_ptr<hub_model> hub;
    std::vector<int> string_reads;  // per raw string index: reads so far
};

struct port_model {
    device_model* dev = nullptr;
    uint16_t status = 0, change = 0;
    bool reset_fails = false;
};

struct hub_model {
    std::vector<uint8_t> hubdesc;  // as the hub answers GET_DESCRIPTOR(0x29)
    std::vector<port_model> ports;  // [0] is port 1
    uint16_t hub_status = 0, hub_change = 0;
    // Port error injected on the next GET_PORT_STATUS of these ports.
    std::map<int, int> port_errors;
};

struct fake_hc {
    struct usbd_bus bus;  // first: the core's bus record
    kmutex_t lock;
    std::vector<device_model*> models;  // every model, for routing by address
    std::vector<request_record> requests;
    int allocm_calls = 0, freem_calls = 0;
    int freem_under_lock = 0, allocm_under_lock = 0;
    int aborts = 0, done_calls = 0, cleartoggles = 0, soft_intrs = 0;
    std::vector<struct usbd_xfer*> live_xfers;
    // The next n transfer methods fail with this status.
    int fail_transfers = 0;
    usbd_status fail_status = USBD_IOERROR;
};

void init(fake_hc* hc);
void fini(fake_hc* hc);
// The DMA tag every fake bus uses, and the DMA memory it has handed out.
bus_dma_tag_t dma_tag();
int dmamem_allocs();

// Completes the head of a pipe's queue with these bytes (IN) and status.
void complete_head(fake_hc* hc, struct usbd_pipe* pipe, const std::vector<uint8_t>& data, usbd_status status);
// The device record on the bus at an address, or null.
struct usbd_device* device_at(fake_hc* hc, int addr);

// Descriptor builders.
std::vector<uint8_t> device_desc(uint16_t vid, uint16_t pid, uint16_t bcd, int cls, int nconf, int mps = 64,
                                 int imanuf = 0, int iproduct = 0, int iserial = 0);
struct endpoint_spec {
    int addr, attrs, mps, interval;
};
struct iface_spec {
    int number, alt, cls, subclass, proto;
    std::vector<endpoint_spec> eps;
};
std::vector<uint8_t> config_desc(int value, int attrs, int maxpower_2ma, const std::vector<iface_spec>& ifaces);
std::vector<uint8_t> hub_desc(int nports, uint8_t removable_mask0 = 0, int pwron = 50);
// A hub model with nports empty ports and its descriptors.
std::unique_ptr<device_model> make_hub(int nports, bool self_powered);

}  // namespace usbfake
