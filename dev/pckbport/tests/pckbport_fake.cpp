/*
 * Stands in for the port, keyboard and mouse layers, so that the drivers run without hardware. A
 * command, polled or queued, goes through run, which turns the tag back into its Port, logs the
 * command and has the slot's device model answer at once. Input goes the other way, through the
 * handler the driver registered, and what the driver passes up lands in global records. Those
 * records outlast a test and need reset() before the next one, while a Port's logs vanish with the
 * object.
 */
#include "dev/pckbport/tests/pckbport_fake.h"

#include "sys/errno.h"

#include <algorithm>

namespace fake {

struct device kbd_layer, mouse_layer;
int wrong_device;
std::vector<KeyEvent> keys;
std::vector<uint8_t> raw;
std::vector<MouseReport> reports;
int cnattaches;
const struct wskbd_consops* cn_ops;
void* cn_cookie;
const struct wskbd_mapdata* cn_map;
std::vector<struct wskbddev_attach_args> kbd_attach;
std::vector<struct wsmousedev_attach_args> mouse_attach;

void reset() {
    wrong_device = 0;
    keys.clear();
    raw.clear();
    reports.clear();
    cnattaches = 0;
    cn_ops = nullptr;
    cn_cookie = nullptr;
    cn_map = nullptr;
    kbd_attach.clear();
    mouse_attach.clear();
}

namespace {
// Looks at the first byte only, so 0xf0 in the list fails both {0xf0, 1} and {0xf0, 2}. The
// command must not be empty.
bool fails(const std::vector<uint8_t>& failing, const Cmd& c) {
    return std::find(failing.begin(), failing.end(), c.bytes[0]) != failing.end();
}
// Undoes Port::tag(), so the tag must come from a Port that still exists.
Port* port(pckbport_tag_t t) { return reinterpret_cast<Port*>(t); }

int run(pckbport_tag_t t, pckbport_slot_t slot, const unsigned char* cmd, int len, int resplen, int sync,
        unsigned char* resp, bool polled, int slow) {
    Port* p = port(t);
    Cmd c{polled, slot, std::vector<uint8_t>(cmd, cmd + len), resplen, sync, slow};
    // Logged before the model is asked, so refused commands show up in cmds too.
    p->cmds.push_back(c);
    // A slot without a model accepts each command and returns no bytes.
    Answer a = p->device[slot] ? p->device[slot](c) : Answer{0, {}};
    // Fills the whole response, with zeros past what the model gave: resplen 2 with the answer
    // {0xaa} yields 0xaa, 0. A failed command yields zeros only.
    if (resp != nullptr)
        for (int i = 0; i < resplen; i++) resp[i] = i < static_cast<int>(a.resp.size()) ? a.resp[i] : 0;
    return a.error;
}
}  // namespace

Answer Keyboard::answer(const Cmd& c) {
    // Checked first, so a refused LED command leaves nothing in leds.
    if (fails(failing, c)) return {fail_error, {}};
    switch (c.bytes[0]) {
        case 0xff: return {0, {reset_answer}};
        case 0xed:
            if (c.bytes.size() > 1) leds.push_back(c.bytes[1]);
            return {0, {}};
        default: return {0, {}};
    }
}

Answer Mouse::answer(const Cmd& c) {
    if (fails(failing, c)) return {5, {}};
    switch (c.bytes[0]) {
        case 0xff:
            rates.clear();
            resets++;
            return {0, {0xaa, reset_id}};
        case 0xf3:
            rates.push_back(c.bytes.size() > 1 ? c.bytes[1] : 0);
            return {0, {}};
        case 0xf2: {
            uint8_t id = 0;
            const size_t n = rates.size();
            // Only the last three rates count, and fewer than three leave the identifier at 0.
            // After 200, 200, 80 a wheel5 mouse answers 4; after 200, 100, 80 both wheel kinds
            // answer 3. The middle rate keeps the two tests apart.
            if (n >= 3) {
                const int a = rates[n - 3], b = rates[n - 2], d = rates[n - 1];
                if (kind == wheel5 && a == 200 && b == 200 && d == 80) id = 4;
                if (kind != ps2 && a == 200 && b == 100 && d == 80) id = 3;
            }
            return {0, {id}};
        }
        default: return {0, {}};
    }
}

std::vector<std::vector<uint8_t>> Port::sent(int slot) const {
    std::vector<std::vector<uint8_t>> out;
    for (const Cmd& c : cmds)
        if (c.slot == slot) out.push_back(c.bytes);
    return out;
}

void Port::feed(int slot, std::initializer_list<int> bytes) {
    for (int b : bytes) handler[slot](handler_arg[slot], b);
}

}  // namespace fake

using fake::Port;

// ---- The port layer.
int pckbport_xt_translation(pckbport_tag_t t, pckbport_slot_t, int on) {
    fake::port(t)->xt_calls.push_back(on);
    return fake::port(t)->xt;
}
int pckbport_poll_cmd(pckbport_tag_t t, pckbport_slot_t slot, const unsigned char* cmd, int len, int responselen,
                      unsigned char* respbuf, int slow) {
    // Polled commands are logged with sync 1, so sync tells something only about queued ones.
    return fake::run(t, slot, cmd, len, responselen, 1, respbuf, true, slow);
}
int pckbport_enqueue_cmd(pckbport_tag_t t, pckbport_slot_t slot, const unsigned char* cmd, int len, int responselen,
                         int sync, unsigned char* respbuf) {
    return fake::run(t, slot, cmd, len, responselen, sync, respbuf, false, 0);
}
int pckbport_poll_data(pckbport_tag_t t, pckbport_slot_t slot) {
    auto& q = fake::port(t)->data[slot];
    if (q.empty()) return -1;
    const int b = q.front();
    q.pop_front();
    return b;
}
void pckbport_flush(pckbport_tag_t t, pckbport_slot_t slot) {
    // Counts the call and drops at most one queued byte: with three waiting, two remain.
    fake::port(t)->flushes[slot]++;
    (void)pckbport_poll_data(t, slot);
}
void pckbport_set_poll(pckbport_tag_t t, pckbport_slot_t slot, int on) { fake::port(t)->polls.push_back({slot, on}); }
void pckbport_slot_enable(pckbport_tag_t t, pckbport_slot_t slot, int on) {
    fake::port(t)->enables.push_back({slot, on});
}
void pckbport_set_inputhandler(pckbport_tag_t t, pckbport_slot_t slot, pckbport_inputfcn func, void* arg,
                               const char* name) {
    Port* p = fake::port(t);
    p->handler[slot] = func;
    p->handler_arg[slot] = arg;
    p->handler_name[slot] = name;
}

// ---- The keyboard and mouse layers.
void wskbd_input(device_t dev, unsigned int type, int value) {
    if (dev != &fake::kbd_layer) fake::wrong_device++;
    fake::keys.push_back({type, value});
}
void wskbd_rawinput(device_t dev, const unsigned char* tbuf, int len) {
    if (dev != &fake::kbd_layer) fake::wrong_device++;
    // Bytes from successive calls run together, so tests compare the stream and not how it was
    // split.
    fake::raw.insert(fake::raw.end(), tbuf, tbuf + len);
}
void wskbd_cnattach(const struct wskbd_consops* consops, void* conscookie, const struct wskbd_mapdata* mapdata) {
    fake::cnattaches++;
    fake::cn_ops = consops;
    fake::cn_cookie = conscookie;
    fake::cn_map = mapdata;
}
void wsmouse_input(device_t dev, unsigned int btns, int x, int y, int z, int w, unsigned int flags) {
    if (dev != &fake::mouse_layer) fake::wrong_device++;
    fake::reports.push_back({btns, x, y, z, w, flags});
}
// No layer attaches below the drivers here: autoconfiguration prints the
// child as not found, which hands these the attach arguments.
int wskbddevprint(void* aux, const char*) {
    // Copied, since the argument block may be gone once the attach returns.
    fake::kbd_attach.push_back(*static_cast<struct wskbddev_attach_args*>(aux));
    return 0;
}
int wsmousedevprint(void* aux, const char*) {
    fake::mouse_attach.push_back(*static_cast<struct wsmousedev_attach_args*>(aux));
    return 0;
}
// The multiplexer stays in (the display needs it); no layer can join it here.
int wskbd_add_mux(int, struct wsmux_softc*) { return ENXIO; }
int wsmouse_add_mux(int, struct wsmux_softc*) { return ENXIO; }
// The display stays in too; it finds no keyboard layer here.
struct wsevsrc* wskbd_set_console_display(device_t, struct wsmux_softc*) { return nullptr; }
int wskbd_pickfree(void) { return -1; }
