// The keyboard port layer over a controller double (what is sent, what a
// polled read finds, interrupt bytes handed in by the test), and the i8042
// driver over a model of its two ports: programmable device answers, the
// command byte, the self-test and the auxiliary echo.  Slot devices are
// fixture drivers attached through autoconfiguration.
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_autoconf.h"
#include "tests/host/host_isa.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

#include "dev/ic/i8042reg.h"
#include "dev/ic/pckbcvar.h"
#include "dev/isa/pckbc_isavar.h"
#include "dev/pckbport/pckbportvar.h"
#include "kern/kern_rnd_internal.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

// ---- Fixture slot drivers under a fixture controller device.

const struct cfiattrdata pckbport_iattr = {"pckbport", 1, {{"slot", "-1", -1}}};
// Carrying the pckbport attribute is what lets slot devices attach below tkbc; tslot is a leaf and
// carries none.
const struct cfiattrdata* const tkbc_attrs[] = {&pckbport_iattr, nullptr};
struct cfdriver tkbc_cd = {{}, {}, nullptr, "tkbc", DEVCLASS_OTHER, 0, tkbc_attrs};
struct cfdriver tslot_cd = {{}, {}, nullptr, "tslot", DEVCLASS_OTHER, 0, nullptr};

int match_one(device_t, struct cfdata*, void*) { return 1; }
void attach_none(device_t, device_t, void*) {}
int detach_ok(device_t, int) { return 0; }
// Attaching tkbc probes no slot by itself. A test calls pckbport_attach_slot, or the driver under
// test, with this device as the parent when it wants its slots looked at.
struct cfattach tkbc_ca = {"tkbc", {}, 0, DEVF_PRIV_ALLOC, match_one, attach_none, detach_ok, nullptr, nullptr,
                           nullptr};

// What a slot device is and what it received through its input handler.
struct SlotDev {
    bool present = false;
    bool translate_on_attach = false;  // asks for translation as a keyboard driver would
    // -2 lies outside the 1, 0 and -1 that the translation call returns, so it marks a slot that
    // never asked.
    int translate_result = -2;
    pckbport_tag_t tag = nullptr;
    std::vector<int> input;
};
// Indexed by slot number. It is global because the autoconfiguration callbacks receive no pointer
// to the test, and SetUp resets it so that nothing carries over.
SlotDev slotdevs[PCKBPORT_NSLOTS];

void slot_input(void* arg, int data) { static_cast<SlotDev*>(arg)->input.push_back(data); }

// A test populates a slot by setting present before the attach; otherwise the slot is found but
// left without a device.
int tslot_match(device_t, struct cfdata*, void* aux) {
    auto* pa = static_cast<struct pckbport_attach_args*>(aux);
    return slotdevs[pa->pa_slot].present ? 1 : 0;
}
void tslot_attach(device_t, device_t self, void* aux) {
    auto* pa = static_cast<struct pckbport_attach_args*>(aux);
    SlotDev& d = slotdevs[pa->pa_slot];
    aprint_normal("\n");
    d.tag = pa->pa_tag;
    // Translation is requested during attach, before the handler is installed, and the result is
    // kept for the test to look at.
    if (d.translate_on_attach) d.translate_result = pckbport_xt_translation(pa->pa_tag, pa->pa_slot, 1);
    pckbport_set_inputhandler(pa->pa_tag, pa->pa_slot, slot_input, &d, device_xname(self));
}
struct cfattach tslot_ca = {"tslot", {}, 0, DEVF_PRIV_ALLOC, tslot_match, tslot_attach, detach_ok, nullptr, nullptr,
                            nullptr};

const struct cfparent under_tkbc = {"pckbport", "tkbc", DEVUNIT_ANY};
// -1 is the slot locator's default, so the single starred row below can match either slot, and
// both within one test.
int any_slot[1] = {-1};
struct cfdata slot_rows[] = {
    {"tslot", "tslot", 0, CFSTATE_STAR, any_slot, 0, &under_tkbc},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};

// Common ground for both halves of the file: a freshly initialised autoconfiguration with one
// fixture controller, kbc, as the parent for slot devices. Derived fixtures call this SetUp first
// and this TearDown last, since what they build hangs on kbc and on the console capture.
class slots : public ::testing::Test {
protected:
    void SetUp() override {
        host::reset_machine_state();
        // Console output is captured, so that tests can compare messages with console_take, which
        // also empties the capture.
        cn_tab = &host::capture_cons;
        rnd_reset_for_test();
        rnd_init();
        prop_test_init();
        config_init();
        // Drivers are registered before their attachments, because an attachment is looked up
        // under its driver's name; the rows come last.
        ASSERT_EQ(config_cfdriver_attach(&tkbc_cd), 0);
        ASSERT_EQ(config_cfdriver_attach(&tslot_cd), 0);
        ASSERT_EQ(config_cfattach_attach("tkbc", &tkbc_ca), 0);
        ASSERT_EQ(config_cfattach_attach("tslot", &tslot_ca), 0);
        ASSERT_EQ(config_cfdata_attach(slot_rows, 0), 0);
        // The row is a member, not a local, because the device refers to it for as long as it
        // exists.
        kbc_row = {"tkbc", "tkbc", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};
        kbc = config_attach_pseudo(&kbc_row);
        ASSERT_NE(kbc, nullptr);
        for (auto& d : slotdevs) d = SlotDev{};
        host::delay_total_us = 0;
        (void)host::console_take();
    }
    void TearDown() override {
        // The device goes first: rows, attachments and drivers cannot be withdrawn cleanly while
        // an instance of them is attached.
        ASSERT_EQ(config_detach(kbc, CFDETACH_FORCE | CFDETACH_QUIET), 0);
        EXPECT_EQ(config_cfdata_detach(slot_rows), 0);
        EXPECT_EQ(config_cfattach_detach("tkbc", &tkbc_ca), 0);
        EXPECT_EQ(config_cfattach_detach("tslot", &tslot_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&tkbc_cd), 0);
        EXPECT_EQ(config_cfdriver_detach(&tslot_cd), 0);
        (void)host::console_take();
    }
    // The tag and its slot data go with the test.
    static void free_tag(pckbport_tag_t t) {
        // pckbport_cntag is a static object and must not reach kmem_free; a null tag belongs to a
        // test that never attached the port layer.
        if (t == nullptr || t == &pckbport_cntag) return;
        // The callout is embedded in the tag, so a time-out still pending after the free would run
        // on released memory.
        callout_stop(&t->t_cleanup);
        for (auto*& sd : t->t_slotdata)
            if (sd != nullptr) kmem_free(sd, sizeof *sd), sd = nullptr;
        kmem_free(t, sizeof *t);
    }

    struct cfdata kbc_row;
    device_t kbc = nullptr;
};

// ---- The port layer over a controller double.

// Each byte sent takes the next answer list of its slot's script; a polled
// read takes the next answer (-1: nothing arrived this poll).
struct FakeCtl {
    std::vector<std::pair<int, int>> sent;
    // One list is used up per byte sent, whatever the byte is. An empty list therefore means a
    // byte that gets no answer, while the lists after it stay in step.
    std::deque<std::vector<int>> script[PCKBPORT_NSLOTS];
    std::deque<int> pending[PCKBPORT_NSLOTS];
    bool send_fails = false;
    int established[PCKBPORT_NSLOTS] = {};
    std::vector<std::pair<int, int>> set_polls;
};

FakeCtl* ctl(void* c) { return static_cast<FakeCtl*>(c); }
int fake_xt(void*, pckbport_slot_t, int) { return 1; }
// A refused send is neither recorded nor allowed to use up a script entry, so sent holds just the
// bytes the controller accepted.
int fake_send(void* c, pckbport_slot_t slot, unsigned char b) {
    if (ctl(c)->send_fails) return 0;
    ctl(c)->sent.push_back({slot, b});
    auto& s = ctl(c)->script[slot];
    if (!s.empty()) {
        for (int a : s.front()) ctl(c)->pending[slot].push_back(a);
        s.pop_front();
    }
    return 1;
}
int fake_poll(void* c, pckbport_slot_t slot) {
    auto& p = ctl(c)->pending[slot];
    // An empty queue and a scripted -1 look the same to the caller; the scripted one uses up a
    // queue entry, which is how a test delays an answer by a number of polls.
    if (p.empty()) return -1;
    const int v = p.front();
    p.pop_front();
    return v;
}
void fake_enable(void*, pckbport_slot_t, int) {}
void fake_establish(void* c, pckbport_slot_t slot) { ctl(c)->established[slot]++; }
void fake_set_poll(void* c, pckbport_slot_t slot, int on) { ctl(c)->set_polls.push_back({slot, on}); }
const struct pckbport_accessops fake_ops = {fake_xt, fake_send, fake_poll, fake_enable, fake_establish, fake_set_poll};

std::vector<int> repeat(int byte, int n) { return std::vector<int>(static_cast<size_t>(n), byte); }
std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs the port layer with FakeCtl in place of a controller. Scripted answers are seen by polled
// reads alone; for interrupt-driven commands the test plays the device itself and passes each byte
// to pckbportintr.
class pckbport : public slots {
protected:
    void SetUp() override {
        slots::SetUp();
        // The port layer keeps the address of fc as its cookie, so tests may assign a new FakeCtl
        // to fc but must not replace the object.
        tag = pckbport_attach(&fc, &fake_ops);
        ASSERT_NE(tag, nullptr);
    }
    void TearDown() override {
        free_tag(tag);
        slots::TearDown();
    }
    void attach_kbd() {
        slotdevs[PCKBPORT_KBD_SLOT].present = true;
        // Gives the keyboard slot its data and input handler. The attach message is discarded so
        // that later console comparisons start empty.
        ASSERT_NE(pckbport_attach_slot(kbc, tag, PCKBPORT_KBD_SLOT), nullptr);
        (void)host::console_take();
    }
    int enqueue_async(std::initializer_list<unsigned char> cmd, int resplen = 0) {
        std::vector<unsigned char> c(cmd);
        return pckbport_enqueue_cmd(tag, PCKBPORT_KBD_SLOT, c.data(), static_cast<int>(c.size()), resplen, 0,
                                    nullptr);
    }
    std::vector<int> sent_bytes() const {
        std::vector<int> out;
        for (auto [slot, b] : fc.sent) out.push_back(b);
        return out;
    }
    // Five entries are free: five asynchronous commands queue, a sixth
    // finds none.  They are then flushed by the time-out.
    void expect_five_free_entries() {
        for (int i = 0; i < PCKBPORT_NCMD; i++) EXPECT_EQ(enqueue_async({0xf4}), 0) << i;
        EXPECT_EQ(enqueue_async({0xf4}), ENOMEM);
        // Added after the first 0xf4 has gone out, so that with an otherwise empty script the next
        // byte sent, the time-out's reset, takes these answers.
        fc.script[0].push_back({PCKBPORT_ACK, PCKBPORT_BAT_DONE, 0});
        host::clock_advance(hz);
        (void)host::console_take();
    }

    FakeCtl fc;
    pckbport_tag_t tag = nullptr;
};

TEST_F(pckbport, slot_attach_names_the_slot_and_forgets_an_empty_one) {
    slotdevs[PCKBPORT_AUX_SLOT].present = true;
    EXPECT_EQ(pckbport_attach_slot(kbc, tag, PCKBPORT_KBD_SLOT), nullptr);
    // Null is the mark for a slot with nothing attached, so the data set up for the probe has to
    // be gone again.
    EXPECT_EQ(tag->t_slotdata[PCKBPORT_KBD_SLOT], nullptr);
    (void)host::console_take();
    device_t aux = pckbport_attach_slot(kbc, tag, PCKBPORT_AUX_SLOT);
    ASSERT_NE(aux, nullptr);
    EXPECT_NE(tag->t_slotdata[PCKBPORT_AUX_SLOT], nullptr);
    EXPECT_EQ(host::console_take(), std::string(device_xname(aux)) + " at tkbc0 (aux slot)\n");
    EXPECT_EQ(fc.established[PCKBPORT_AUX_SLOT], 1) << "the input handler hooks the slot's interrupt";
    // Slots are numbered 0 and 1, so 2 is the first number out of range.
    HOST_EXPECT_PANIC(pckbport_set_inputhandler(tag, 2, slot_input, nullptr, "x"),
                      "pckbport_set_inputhandler: bad slot 2");
}

// Polled execution: acknowledgement per byte, resend requests (and
// self-test bytes) retried five times, stray bytes resent, response bytes
// within 10 polls (100 when slow).
TEST_F(pckbport, polled_command_retries_and_collects_the_response) {
    // Spells out an empty poll in a script: nine of them before 0xfa put the answer on the tenth
    // poll, ten put it one poll too late.
    const int N = -1;  // a poll that finds nothing
    // Six sends are the first one plus five retries, so the sixth resend request finds no retry
    // left and gives EIO. A stray 0x1c causes another send without using up a retry, which is why
    // that case sends seven times.
    const struct {
        const char* name;
        std::vector<unsigned char> cmd;
        int resplen, slow;
        // Counted by sends, not by position in cmd: each resend of the same byte takes the next
        // list.
        std::vector<std::vector<int>> answers;  // per byte sent
        int result;
        std::vector<int> sent;
        std::vector<unsigned char> resp;
    } cases[] = {
        {"acknowledged", {0xf3, 0x20}, 0, 0, {{0xfa}, {0xfa}}, 0, {0xf3, 0x20}, {}},
        {"five resends then ack", {0xed}, 0, 0,
         {{0xfe}, {0xfe}, {0xfe}, {0xfe}, {0xfe}, {0xfa}}, 0, repeat(0xed, 6), {}},
        {"sixth resend", {0xed}, 0, 0, {{0xfe}, {0xfe}, {0xfe}, {0xfe}, {0xfe}, {0xfe}}, EIO, repeat(0xed, 6), {}},
        {"self-test bytes count as resends", {0xed}, 0, 0,
         {{0xfc}, {0xaa}, {0xfe}, {0xfc}, {0xaa}, {0xfc}}, EIO, repeat(0xed, 6), {}},
        {"stray answer resent, not counted", {0xf4}, 0, 0,
         {{0x1c}, {0xfe}, {0xfe}, {0xfe}, {0xfe}, {0xfe}, {0xfa}}, 0, repeat(0xf4, 7), {}},
        {"no answer", {0xf4}, 0, 0, {}, EIO, {0xf4}, {}},
        {"answer on the tenth poll", {0xf4}, 0, 0, {join(repeat(N, 9), {0xfa})}, 0, {0xf4}, {}},
        {"answer after ten polls", {0xf4}, 0, 0, {join(repeat(N, 10), {0xfa})}, EIO, {0xf4}, {}},
        {"response", {0xf2}, 1, 0, {{0xfa, 0x03}}, 0, {0xf2}, {0x03}},
        {"response short", {0xff}, 2, 0, {{0xfa, 0xaa}}, ETIMEDOUT, {0xff}, {}},
        {"late response, fast", {0xff}, 1, 0, {join({0xfa}, join(repeat(N, 50), {0xaa}))}, ETIMEDOUT, {0xff}, {}},
        {"late response, slow", {0xff}, 1, 1, {join({0xfa}, join(repeat(N, 50), {0xaa}))}, 0, {0xff}, {0xaa}},
        {"command too long", {1, 2, 3, 4, 5}, 0, 0, {}, EINVAL, {}, {}},
        {"response too long", {0xf2}, 5, 0, {}, EINVAL, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new double for each case; an answer left in pending would be taken for the reply to
        // the next command.
        fc = FakeCtl{};
        for (const auto& a : c.answers) fc.script[0].push_back(a);
        // A filler that none of the answers contains, so an unwanted copy shows. The array holds
        // four bytes, the longest response allowed, so the request for five must be refused before
        // anything is stored.
        unsigned char resp[4] = {0x99, 0x99, 0x99, 0x99};
        // No device is attached to the slot in this test, so polled commands have to work before
        // any slot data exists. With 50 empty polls before the response, the fast limit of 10
        // expires, while the slow limit of 100 reaches the byte on poll 51.
        EXPECT_EQ(pckbport_poll_cmd(tag, 0, c.cmd.data(), static_cast<int>(c.cmd.size()), c.resplen, resp, c.slow),
                  c.result);
        EXPECT_EQ(sent_bytes(), c.sent);
        if (c.result == 0) {
            EXPECT_EQ(std::vector<unsigned char>(resp, resp + c.resp.size()), c.resp);
        } else {
            EXPECT_EQ(resp[0], 0x99) << "a failed command copies nothing out";
        }
    }
    fc = FakeCtl{};
    // The controller refuses the byte itself. The result is EIO, as for a missing acknowledgement,
    // and the console message tells the two apart.
    fc.send_fails = true;
    const unsigned char cmd = 0xf4;
    EXPECT_EQ(pckbport_poll_cmd(tag, 0, &cmd, 1, 0, nullptr, 0), EIO);
    EXPECT_EQ(host::console_take(), "pckbport_cmd: send error\n");
}

// Interrupt-driven: each acknowledgement sends the next byte; bytes that
// are neither acknowledgement nor resend while sending are input.
TEST_F(pckbport, interrupt_command_sends_on_acknowledgement_and_passes_other_bytes_on) {
    attach_kbd();
    ASSERT_EQ(enqueue_async({0xed, 0x02}), 0);
    EXPECT_EQ(sent_bytes(), (std::vector<int>{0xed}));
    // While a command is being sent, a key press can arrive before the acknowledgement. It must
    // reach the device and must neither advance nor repeat the command.
    pckbportintr(tag, 0, 0x55);
    EXPECT_EQ(slotdevs[0].input, (std::vector<int>{0x55})) << "not an answer: input";
    EXPECT_EQ(sent_bytes(), (std::vector<int>{0xed}));
    // The resend request repeats 0xed; the acknowledgement after it then moves on to 0x02.
    pckbportintr(tag, 0, PCKBPORT_RESEND);
    pckbportintr(tag, 0, PCKBPORT_ACK);
    EXPECT_EQ(sent_bytes(), (std::vector<int>{0xed, 0xed, 0x02}));
    ASSERT_EQ(enqueue_async({0xf4}), 0);
    EXPECT_EQ(sent_bytes().size(), 3u) << "queued behind the first";
    // This acknowledges 0x02, the last byte of the first command, so the head leaves the queue and
    // the waiting 0xf4 goes out.
    pckbportintr(tag, 0, PCKBPORT_ACK);
    EXPECT_EQ(sent_bytes(), (std::vector<int>{0xed, 0xed, 0x02, 0xf4})) << "the next starts on completion";
    // The first of these two acknowledgements finishes 0xf4. The second finds no command and is
    // delivered as input.
    pckbportintr(tag, 0, PCKBPORT_ACK);
    pckbportintr(tag, 0, PCKBPORT_ACK);
    EXPECT_EQ(slotdevs[0].input, (std::vector<int>{0x55, PCKBPORT_ACK})) << "no command left to answer";
    // Well past the one-second limit: a time-out left running by a finished command would print
    // its message here.
    host::clock_advance(2 * hz);
    EXPECT_EQ(host::console_take(), "") << "completion stops the time-out";
    expect_five_free_entries();
}

// An asynchronous command nobody acknowledges: after one second the
// message, both queues flushed, the keyboard reset by polling.
TEST_F(pckbport, unacknowledged_led_command_times_out_and_resets_the_keyboard) {
    attach_kbd();
    ASSERT_EQ(enqueue_async({0xed, 0x04}), 0);
    ASSERT_EQ(enqueue_async({0xf4}), 0);
    // 0xed has already been sent and took nothing from the script, so these answers are left for
    // the reset.
    fc.script[0].push_back({PCKBPORT_ACK, PCKBPORT_BAT_DONE, 0x00});  // the reset's answers
    // One tick short of a second, to pin the time-out to the exact tick.
    host::clock_advance(hz - 1);
    EXPECT_EQ(host::console_take(), "");
    host::clock_advance(1);
    EXPECT_EQ(host::console_take(), "pckbport: command timeout\n");
    // Neither the operand 0x04 nor the queued 0xf4 may go out: after the first byte, the reset is
    // all that is sent.
    EXPECT_EQ(sent_bytes(), (std::vector<int>{0xed, PCKBPORT_RESET}));
    EXPECT_TRUE(fc.pending[0].empty()) << "the byte after the reset's response is read and dropped";
    // Had the flush left a command on the queue, this byte would be consumed as its
    // acknowledgement instead of arriving as input.
    pckbportintr(tag, 0, PCKBPORT_ACK);
    EXPECT_EQ(slotdevs[0].input, (std::vector<int>{PCKBPORT_ACK})) << "the flushed commands answer nothing";
    expect_five_free_entries();
}

// Carries one call into a host thread and its result back. The record must stay in place until the
// thread finishes. -100 is not a value the call returns, so it shows that the caller is still
// asleep.
struct SyncCall {
    pckbport_tag_t tag;
    std::vector<unsigned char> cmd;
    int resplen;
    unsigned char resp[4];
    int result = -100;
};
void sync_thread(void* arg) {
    auto* s = static_cast<SyncCall*>(arg);
    // The length comes from the vector, and the 1 asks for a sleeping command, which is why it
    // needs a thread of its own.
    s->result = pckbport_enqueue_cmd(s->tag, 0, s->cmd.data(), static_cast<int>(s->cmd.size()), s->resplen, 1,
                                     s->resp);
}

// A synchronous command sleeps until the interrupt completes it, or one
// second; five resends are retried, a sixth fails it.
TEST_F(pckbport, sync_command_completes_fails_or_times_out) {
    const struct {
        const char* name;
        std::vector<int> bytes;  // delivered through the interrupt
        int result;
        std::vector<unsigned char> resp;
        const char* log;
    } cases[] = {
        {"answered", {0xfa, 0xab, 0x83}, 0, {0xab, 0x83}, ""},
        {"five resends", join(repeat(0xfe, 5), {0xfa, 0xab, 0x83}), 0, {0xab, 0x83}, ""},
        {"sixth resend", repeat(0xfe, 6), EIO, {}, ""},
        {"no answer", {}, EWOULDBLOCK, {}, "pckbport: command timeout\n"},
    };
    attach_kbd();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fc.sent.clear();
        fc.script[0].clear();
        fc.pending[0].clear();
        // 0xf2 takes the empty list, because its answers come through pckbportintr. The next list
        // serves the reset after a time-out; if the byte is resent instead, that list lands in
        // pending, which is cleared before the next case.
        fc.script[0].push_back({});
        fc.script[0].push_back({PCKBPORT_ACK, PCKBPORT_BAT_DONE, 0});  // a reset, if one comes
        SyncCall s{tag, {0xf2}, 2, {}};
        host::thread_start("kbccmd", sync_thread, &s, 50);
        // Lets the thread run until it sleeps, without reaching its time-out; run_all further down
        // carries it to the end, including the full second when no answer comes.
        host::run_ready();
        EXPECT_EQ(s.result, -100) << "asleep";
        for (int b : c.bytes) pckbportintr(tag, 0, b);
        host::run_all();
        EXPECT_EQ(s.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::vector<unsigned char>(s.resp, s.resp + 2), c.resp);
        }
        EXPECT_EQ(host::console_take(), c.log);
        if (c.result == EIO) {
            // The original send and five retries; the sixth request fails the command instead of
            // sending again.
            EXPECT_EQ(fc.sent.size(), 6u);
        }
    }
    expect_five_free_entries();
}

// The asynchronous command ahead times out first: the flush takes the
// sleeper's entry off the queue without waking it, and the sleeper, after
// its own second, gives the entry back once.
TEST_F(pckbport, flush_leaves_a_sleepers_entry_to_the_sleeper) {
    attach_kbd();
    ASSERT_EQ(enqueue_async({0xed, 0x02}), 0);
    // Puts the two deadlines half a second apart: the asynchronous command expires at hz, the
    // sleeper at one and a half times hz.
    host::clock_advance(hz / 2);
    SyncCall s{tag, {0xf4}, 0, {}};
    host::thread_start("kbccmd", sync_thread, &s, 50);
    host::run_ready();
    // Two lists, because two time-outs follow, first the asynchronous command's and then the
    // sleeper's, and each one resets the keyboard.
    fc.script[0].push_back({PCKBPORT_ACK, PCKBPORT_BAT_DONE, 0});
    fc.script[0].push_back({PCKBPORT_ACK, PCKBPORT_BAT_DONE, 0});
    // Reaches the first deadline. The flush empties the queue while the sleeper still holds its
    // entry, so the entry must not go to the free list yet.
    host::clock_advance(hz / 2);
    EXPECT_EQ(host::console_take(), "pckbport: command timeout\n");
    EXPECT_EQ(s.result, -100) << "still asleep";
    host::run_all();
    EXPECT_EQ(s.result, EWOULDBLOCK);
    EXPECT_EQ(host::console_take(), "pckbport: command timeout\n");
    EXPECT_EQ(sent_bytes(), (std::vector<int>{0xed, PCKBPORT_RESET, PCKBPORT_RESET})) << "the sleeper's byte never went";
    // An entry returned twice would corrupt the free list, and one never returned would make the
    // fifth command fail; both would show here.
    expect_five_free_entries();
}

// Five sleepers hold all five entries; a sixth request finds none.  They
// complete one after the other.
TEST_F(pckbport, five_sync_sleepers_leave_no_entry_for_a_sixth) {
    // One thread per entry. Each keeps the address of its own element, so the array must outlive
    // run_all.
    attach_kbd();
    SyncCall calls[PCKBPORT_NCMD];
    for (auto& s : calls) {
        s = SyncCall{tag, {0xf4}, 0, {}};
        host::thread_start("kbccmd", sync_thread, &s, 50);
    }
    host::run_ready();
    // Sleeping and asynchronous commands draw on the same five entries, so an asynchronous request
    // is turned away as well.
    EXPECT_EQ(enqueue_async({0xf4}), ENOMEM);
    // Each acknowledgement completes the command at the head and starts the next, so five in a row
    // finish all five before any sleeper has run again.
    for (int i = 0; i < PCKBPORT_NCMD; i++) pckbportintr(tag, 0, PCKBPORT_ACK);
    host::run_all();
    for (auto& s : calls) EXPECT_EQ(s.result, 0);
    EXPECT_EQ(sent_bytes(), repeat(0xf4, PCKBPORT_NCMD));
    EXPECT_EQ(host::console_take(), "");
    expect_five_free_entries();
}

// On a polling slot a synchronous command runs at once; commands queued
// from interrupt mode are dropped first, and their entries freed.
TEST_F(pckbport, sync_command_on_polling_slot_discards_the_queue) {
    attach_kbd();
    ASSERT_EQ(enqueue_async({0xed, 0x01}), 0);
    ASSERT_EQ(enqueue_async({0xf3, 0x00}), 0);
    pckbport_set_poll(tag, 0, 1);
    EXPECT_EQ(fc.set_polls, (std::vector<std::pair<int, int>>{{0, 1}}));
    fc.script[0].push_back({PCKBPORT_ACK, 0x41});
    const unsigned char cmd = 0xf2;
    unsigned char resp = 0;
    // Called straight from the test body rather than from a host thread, as on a polling slot the
    // command must finish without sleeping.
    EXPECT_EQ(pckbport_enqueue_cmd(tag, 0, &cmd, 1, 1, 1, &resp), 0);
    EXPECT_EQ(resp, 0x41);
    // 0x01, 0xf3 and 0x00 are missing: the old queue was dropped, not completed.
    EXPECT_EQ(sent_bytes(), (std::vector<int>{0xed, 0xf2}));
    pckbport_set_poll(tag, 0, 0);
    pckbportintr(tag, 0, PCKBPORT_ACK);
    EXPECT_EQ(slotdevs[0].input, (std::vector<int>{PCKBPORT_ACK})) << "nothing left waiting for answers";
    expect_five_free_entries();
}

TEST_F(pckbport, byte_for_an_empty_slot_is_reported_and_dropped) {
    attach_kbd();
    // Only the keyboard slot has data. The byte must not end up with the keyboard, and its arrival
    // is reported with the slot number.
    pckbportintr(tag, PCKBPORT_AUX_SLOT, 0x08);
    EXPECT_EQ(host::console_take(), "pckbportintr: no dev for slot 1\n");
    EXPECT_TRUE(slotdevs[0].input.empty());
    EXPECT_TRUE(slotdevs[1].input.empty());
}

// ---- The i8042 driver over a model of its ports.

// A controller with a keyboard and (optionally) an auxiliary port: one
// output queue, bytes tagged with the slot they come from.
struct Kbc {
    // Both ports share one queue, as on the real chip, so a byte from one port can stand in front
    // of a byte from the other.
    std::deque<std::pair<uint8_t, bool>> out;  // byte, from the auxiliary port
    uint8_t cmdbyte = 0x45;                    // as firmware may leave it
    // Names the controller command whose operand the next write to the data port supplies; 0 means
    // that the write goes to the keyboard.
    uint8_t pending = 0;                       // command awaiting its data byte
    bool busy = false;                         // input buffer stuck full
    bool has_aux = true;
    bool can_translate = true;
    uint8_t selftest = I8042_SELFTEST_OK;
    bool map_fails = false;
    bool floating = false;  // nothing on the bus: every read is all ones
    int maps = 0, unmaps = 0;
    int reads = 0;
    std::vector<std::string> log;  // "c xx" commands, "k xx" keyboard bytes, "a xx" auxiliary bytes
    std::function<std::vector<uint8_t>(uint8_t)> kbd = [](uint8_t) { return std::vector<uint8_t>{0xfa}; };
    std::function<std::vector<uint8_t>(uint8_t)> aux = [](uint8_t) { return std::vector<uint8_t>{0xfa}; };

    // Describes the byte at the front of the queue alone: the auxiliary bit tells whose byte the
    // next data read will return, so a driver has to read the status first.
    uint8_t status() const {
        uint8_t s = busy ? I8042_STAT_IBF : 0;
        if (!out.empty()) s |= I8042_STAT_OBF | (out.front().second ? I8042_STAT_AUX : 0);
        return s;
    }
    uint8_t read(bus_addr_t a) {
        reads++;
        // Tested before the address, so the status port reads all ones too. A driver then sees
        // both buffers full at once, which cannot be told from a busy controller by the
        // input-buffer bit alone.
        if (floating) return 0xff;
        if (a == I8042_DATA_PORT + I8042_CMD_OFFSET) return status();
        if (out.empty()) return 0;
        const uint8_t v = out.front().first;
        out.pop_front();
        return v;
    }
    static std::string hex(const char* what, uint8_t v) {
        const char* digits = "0123456789abcdef";
        return std::string(what) + " " + digits[v >> 4] + digits[v & 15];
    }
    void write(bus_addr_t a, uint8_t v) {
        if (a == I8042_DATA_PORT + I8042_CMD_OFFSET) {
            log.push_back(hex("c", v));
            // Commands that return something queue it as a byte not from the auxiliary port.
            // Commands with an operand only note themselves in pending, and the rest, such as the
            // port enables, leave just a log line.
            switch (v) {
            case I8042_CMD_RDCMDBYTE: out.push_back({cmdbyte, false}); break;
            case I8042_CMD_WRCMDBYTE:
            case I8042_CMD_AUXECHO:
            case I8042_CMD_AUXWRITE: pending = v; break;
            case I8042_CMD_SELFTEST: out.push_back({selftest, false}); break;
            default: break;
            }
            return;
        }
        // Fetched and cleared together, so one command claims exactly one data byte and the next
        // one goes to the keyboard again.
        const uint8_t p = pending;
        pending = 0;
        if (p == I8042_CMD_WRCMDBYTE) {
            // A controller without translation accepts the write but drops the bit: 0x45 is stored
            // as 0x05, which a driver notices only by reading the command byte back.
            cmdbyte = can_translate ? v : static_cast<uint8_t>(v & ~I8042_CB_TRANSLATE);
            log.push_back(hex("w", v));
        } else if (p == I8042_CMD_AUXECHO) {
            // The echo comes back marked as auxiliary when that port exists, and not at all
            // otherwise, which is how the driver can find out whether there is one.
            if (has_aux) out.push_back({v, true});
        } else if (p == I8042_CMD_AUXWRITE) {
            log.push_back(hex("a", v));
            if (has_aux)
                for (uint8_t b : aux(v)) out.push_back({b, true});
        } else {
            log.push_back(hex("k", v));
            for (uint8_t b : kbd(v)) out.push_back({b, false});
        }
    }
};

Kbc* kbcp(void* c) { return static_cast<Kbc*>(c); }
// kbc_map hands out the bus address as the handle, so handle plus offset is again an address that
// Kbc can compare with its two ports.
uint8_t kbc_r1(void* c, bus_space_handle_t h, bus_size_t o) { return kbcp(c)->read(h + o); }
void kbc_w1(void* c, bus_space_handle_t h, bus_size_t o, uint8_t v) { kbcp(c)->write(h + o, v); }
int kbc_map(void* c, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) {
    if (kbcp(c)->map_fails) return EBUSY;
    // Counted on success only, so that equal maps and unmaps mean that no mapping was left behind,
    // also in the cases where mapping fails.
    kbcp(c)->maps++;
    *hp = a;
    return 0;
}
void kbc_unmap(void* c, bus_space_handle_t, bus_size_t) { kbcp(c)->unmaps++; }

std::vector<int> established_slots;
void record_establish(struct pckbc_softc*, pckbport_slot_t slot) { established_slots.push_back(slot); }

// Builds by hand the records a bus front end would prepare, with hw behind the bus space
// functions. Tests may assign a new Kbc to hw at any time, because the cookie is its address.
class pckbc : public slots {
protected:
    void SetUp() override {
        slots::SetUp();
        bst.bs_cookie = &hw;
        bst.bs_r_1 = kbc_r1;
        bst.bs_w_1 = kbc_w1;
        bst.bs_map = kbc_map;
        bst.bs_unmap = kbc_unmap;
        id.t_iot = &bst;
        id.t_ioh_d = I8042_DATA_PORT;
        id.t_ioh_c = I8042_DATA_PORT + I8042_CMD_OFFSET;
        id.t_addr = I8042_DATA_PORT;
        // The recorded command byte starts with the system flag alone: no interrupts and no
        // translation until an attached slot asks for them.
        id.t_cmdbyte = I8042_CB_SYSFLAG;
        id.t_sc = &sc;
        sc.sc_dv = kbc;
        sc.id = &id;
        sc.intr_establish = record_establish;
        established_slots.clear();
    }
    void TearDown() override {
        for (auto*& sd : id.t_slotdata) {
            if (sd == nullptr) continue;
            // A null le_prev means the source was never attached. An attached one must leave the
            // entropy list before the free, since its links lie inside the freed slot data.
            if (sd->rnd_source.list.le_prev != nullptr) rnd_detach_source(&sd->rnd_source);
            kmem_free(sd, sizeof *sd);
            sd = nullptr;
        }
        // The tag was allocated by the port layer and is freed separately; id itself is a member
        // of the fixture and is not.
        free_tag(id.t_pt);
        slots::TearDown();
    }

    Kbc hw;
    struct bus_space bst {};
    struct pckbc_internal id {};
    struct pckbc_softc sc {};
};

// ISA attach arguments with -1 in each locator, meaning unspecified. ia points into the object's
// own members, so an instance must not be copied or moved.
struct isa_args {
    struct isa_io io{-1, 0};
    struct isa_iomem mem{-1, 0};
    struct isa_irq irq{-1};
    struct isa_drq drq[2] = {{-1}, {-1}};
    struct isa_attach_info ia {};
    explicit isa_args(struct bus_space* t) {
        ia.iai_iot = t;
        ia.iai_ic = &host_isa_chipset;
        ia.iai_io = &io;
        ia.iai_nio = 1;
        ia.iai_iomem = &mem;
        ia.iai_niomem = 1;
        ia.iai_irq = &irq;
        ia.iai_nirq = 1;
        ia.iai_drq = drq;
        ia.iai_ndrq = 2;
    }
};

TEST_F(pckbc, isa_match_needs_the_self_test_answer) {
    char pnp[] = "PNP0303";
    const struct {
        const char* name;
        uint8_t selftest;
        bool busy, map_fails, pnp;
        int port, irq, iomem, drq, result;
    } cases[] = {
        {"good controller", 0x55, false, false, false, -1, -1, -1, -1, 1},
        {"row gives the usual port and irq", 0x55, false, false, false, 0x60, 1, -1, -1, 1},
        {"self-test fails", 0xfc, false, false, false, -1, -1, -1, -1, 0},
        {"self-test answers 0x00", 0x00, false, false, false, -1, -1, -1, -1, 0},
        {"controller stays busy", 0x55, true, false, false, -1, -1, -1, -1, 0},
        {"ports cannot be mapped", 0x55, false, true, false, -1, -1, -1, -1, 0},
        {"Plug-and-Play", 0x55, false, false, true, -1, -1, -1, -1, 0},
        {"other port", 0x55, false, false, false, 0x3f8, -1, -1, -1, 0},
        {"other irq", 0x55, false, false, false, -1, 5, -1, -1, 0},
        {"memory range", 0x55, false, false, false, -1, -1, 0xd0000, -1, 0},
        {"dma channel", 0x55, false, false, false, -1, -1, -1, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw = Kbc{};
        hw.selftest = c.selftest;
        hw.busy = c.busy;
        hw.map_fails = c.map_fails;
        // Sits in front of the self-test answer. Unless the driver drains the queue first, it
        // reads 0x1c and rejects a good controller.
        hw.out.push_back({0x1c, false});  // a stale key byte
        isa_args a(&bst);
        a.io.ir_addr = c.port;
        a.irq.ir_irq = c.irq;
        a.mem.ir_addr = c.iomem;
        a.drq[0].ir_drq = c.drq;
        if (c.pnp) a.ia.iai_pnpname = pnp;
        EXPECT_EQ(pckbc_isa_match(nullptr, nullptr, &a.ia), c.result);
        // Checked for matches and refusals alike, because the probe has to give the ports back
        // whatever it finds.
        EXPECT_EQ(hw.maps, hw.unmaps) << "ports left mapped";
        // A match rewrites the arguments to what the device claims: one port range of 5 from 0x60,
        // which covers the data port 0x60 and the command port 0x64, and no memory, interrupt or
        // DMA channel.
        if (c.result) {
            EXPECT_EQ(a.ia.iai_nio, 1);
            EXPECT_EQ(a.io.ir_addr, 0x60);
            EXPECT_EQ(a.io.ir_size, 5);
            EXPECT_EQ(a.ia.iai_niomem, 0);
            EXPECT_EQ(a.ia.iai_nirq, 0);
            EXPECT_EQ(a.ia.iai_ndrq, 0);
        }
    }
    // A bus without a controller is told at the first status read, not
    // after the full write wait.
    hw = Kbc{};
    hw.floating = true;
    isa_args a(&bst);
    EXPECT_EQ(pckbc_isa_match(nullptr, nullptr, &a.ia), 0);
    EXPECT_EQ(hw.maps, hw.unmaps);
    // A bound on port reads rather than on time; waiting for the busy bit to clear would poll the
    // status far more often.
    EXPECT_LT(hw.reads, 10);
}

// The command byte ends with the interrupts of the slots that got a
// device, the system flag, and translation when the keyboard asked.
TEST_F(pckbc, attach_enables_interrupts_of_attached_slots) {
    const struct {
        const char* name;
        bool kbd, aux_driver, aux_port, translate;
        // Made up of 0x04 for the system flag, 0x01 for the keyboard interrupt, 0x02 for the
        // auxiliary interrupt and 0x40 for translation; keyboard and mouse together give 4 + 1 + 2
        // = 7.
        uint8_t cmdbyte;
        int haveaux;
        std::vector<int> established;
    } cases[] = {
        {"keyboard, no auxiliary port", true, true, false, false, 0x05, 0, {0}},
        {"keyboard asking for translation", true, false, false, true, 0x45, 0, {0}},
        {"keyboard and mouse", true, true, true, false, 0x07, 1, {0, 1}},
        {"mouse only", false, true, true, false, 0x06, 1, {1}},
        {"auxiliary port without a driver", true, false, true, false, 0x05, 1, {0}},
        {"nothing", false, false, false, false, 0x04, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw = Kbc{};
        hw.has_aux = c.aux_port;
        // SetUp runs once for the whole table, so what the previous case attached is undone by
        // hand before the next pckbc_attach.
        for (auto*& sd : id.t_slotdata)
            if (sd != nullptr) {
                rnd_detach_source(&sd->rnd_source);
                kmem_free(sd, sizeof *sd);
                sd = nullptr;
            }
        free_tag(id.t_pt);
        id.t_pt = nullptr;
        id.t_cmdbyte = I8042_CB_SYSFLAG;
        id.t_haveaux = 0;
        established_slots.clear();
        slotdevs[0] = SlotDev{};
        slotdevs[0].present = c.kbd;
        slotdevs[0].translate_on_attach = c.translate;
        slotdevs[1] = SlotDev{};
        slotdevs[1].present = c.aux_driver;
        pckbc_attach(&sc);
        // The chip and the driver's recorded copy must agree, since later changes start from the
        // copy.
        EXPECT_EQ(hw.cmdbyte, c.cmdbyte);
        EXPECT_EQ(id.t_cmdbyte, c.cmdbyte);
        EXPECT_EQ(id.t_haveaux, c.haveaux);
        EXPECT_EQ(established_slots, c.established);
        if (c.translate) {
            EXPECT_EQ(slotdevs[0].translate_result, 1);
        }
        EXPECT_EQ(id.t_slotdata[0] != nullptr, c.kbd);
        // A mouse driver alone is not enough: without an echo from the auxiliary port, the slot is
        // not offered to it.
        EXPECT_EQ(id.t_slotdata[1] != nullptr, c.aux_driver && c.aux_port);
        const std::string log = host::console_take();
        EXPECT_EQ(log.find("error"), std::string::npos) << log;
        // The echo went out as 0xd3 then 0x5a, never to the keyboard.
        EXPECT_EQ(std::count(hw.log.begin(), hw.log.end(), "c d3"), 1);
        EXPECT_EQ(std::count(hw.log.begin(), hw.log.end(), "k 5a"), 0);
    }
}

TEST_F(pckbc, translation_switch) {
    const struct {
        const char* name;
        int slot, on;
        uint8_t before;
        int flags;
        bool can_translate, busy;
        int result;
        uint8_t after;
        // Whether the command byte is written at all. Asking for the state already in force must
        // succeed without a write, and the auxiliary slot, which has no translation, never causes
        // one.
        bool written;
    } cases[] = {
        {"keyboard on", 0, 1, 0x05, 0, true, false, 1, 0x45, true},
        {"keyboard off", 0, 0, 0x45, 0, true, false, 1, 0x05, true},
        {"already on", 0, 1, 0x45, 0, true, false, 1, 0x45, false},
        {"controller keeps it off", 0, 1, 0x05, 0, false, false, 0, 0x05, true},
        {"controller busy", 0, 1, 0x05, 0, true, true, 0, 0x05, false},
        {"auxiliary on", 1, 1, 0x07, 0, true, false, 0, 0x07, false},
        {"auxiliary off", 1, 0, 0x07, 0, true, false, 1, 0x07, false},
        {"cannot translate", 0, 1, 0x05, PCKBC_CANT_TRANSLATE, true, false, -1, 0x05, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw = Kbc{};
        hw.cmdbyte = c.before;
        hw.can_translate = c.can_translate;
        hw.busy = c.busy;
        id.t_cmdbyte = c.before;
        id.t_flags = c.flags;
        EXPECT_EQ(pckbc_ops.t_xt_translation(&id, c.slot, c.on), c.result);
        // When the controller drops the bit, the recorded copy has to follow the value read back:
        // 0x45 was written, 0x05 remains and the call reports 0.
        EXPECT_EQ(id.t_cmdbyte, c.after);
        EXPECT_EQ(std::count(hw.log.begin(), hw.log.end(), "c 60") == 1, c.written);
    }
}

// Polling one slot drops the other slot's bytes, each costing a try.
TEST_F(pckbc, polled_read_drops_the_other_slots_bytes) {
    id.t_haveaux = 1;
    // The poll drops 0x08, returns 0x1c and stops there, so 0x09 is still queued for the second
    // poll to drop.
    hw.out = {{0x08, true}, {0x1c, false}, {0x09, true}};
    EXPECT_EQ(pckbc_poll_data1(&id, PCKBPORT_KBD_SLOT), 0x1c);
    EXPECT_EQ(hw.out.size(), 1u) << "the mouse byte before the key is gone";
    host::delay_total_us = 0;
    EXPECT_EQ(pckbc_poll_data1(&id, PCKBPORT_KBD_SLOT), -1);
    EXPECT_TRUE(hw.out.empty());
    // The lower bound shows that the poll really waits for a late byte, the upper one that the
    // wait ends.
    EXPECT_GE(host::delay_total_us, 100000u) << "about 100 ms before giving up";
    EXPECT_LT(host::delay_total_us, 110000u);
    // With no auxiliary port known, the status bit is ignored, so the same byte that was dropped
    // above is now accepted.
    id.t_haveaux = 0;
    hw.out = {{0x08, true}};
    EXPECT_EQ(pckbc_poll_data1(&id, PCKBPORT_KBD_SLOT), 0x08) << "without an auxiliary port every byte is the keyboard's";
}

// Bytes go to their slot's device with an entropy sample; a slot without
// a device gets the port layer's message and no sample; a polling slot's
// byte stays for the poller.
TEST_F(pckbc, interrupt_routes_bytes_and_feeds_entropy) {
    slotdevs[0].present = true;
    pckbc_attach(&sc);  // keyboard only, auxiliary port present
    ASSERT_EQ(id.t_haveaux, 1);
    ASSERT_NE(id.t_slotdata[0], nullptr);
    ASSERT_EQ(id.t_slotdata[1], nullptr);
    krndsource_t* rs = &id.t_slotdata[0]->rnd_source;
    EXPECT_EQ(rs->type, static_cast<uint32_t>(RND_TYPE_TTY));
    EXPECT_EQ(rs->flags & 0xf000u, 0x7000u);
    (void)host::console_take();

    hw.out = {{0x1c, false}, {0x08, true}, {0x9c, false}};
    // One call empties the whole queue: all three bytes are routed by their own status before it
    // returns 1 for a handled interrupt.
    EXPECT_EQ(pckbcintr(&sc), 1);
    EXPECT_EQ(slotdevs[0].input, (std::vector<int>{0x1c, 0x9c}));
    EXPECT_EQ(host::console_take(), "pckbportintr: no dev for slot 1\n");
    EXPECT_EQ(rs->value_delta.insamples, 2) << "keyboard bytes only";
    // The last sample comes from 0x9c, read with status 0x01: 1 * 256 + 0x9c = 0x019c.
    EXPECT_EQ(rs->value_delta.x, 0x019c) << "status * 256 + byte";

    EXPECT_EQ(pckbcintr(&sc), 0) << "nothing waiting";
    pckbport_set_poll(id.t_pt, 0, 1);
    hw.out = {{0x1e, false}};
    EXPECT_EQ(pckbcintr(&sc), 0);
    EXPECT_EQ(hw.out.size(), 1u) << "left for the poller";
    // The interrupt for 0x1e has already come and been declined, so leaving polling mode has to
    // fetch the byte itself or it would stay in the controller.
    pckbport_set_poll(id.t_pt, 0, 0);
    EXPECT_TRUE(hw.out.empty()) << "delivered when polling ends";
    EXPECT_EQ(slotdevs[0].input.back(), 0x1e);
}

// Every write waits for the input buffer; a controller that stays busy
// fails the operation after a bounded wait, with the slot-enable message.
TEST_F(pckbc, device_bytes_and_port_enables) {
    const struct {
        const char* name;
        // Receives the driver's record as the cookie, just as the port layer passes it to the
        // pckbc_ops functions.
        std::function<void(struct pckbc_internal*)> op;
        bool busy;
        std::vector<std::string> log;
        const char* message;
    } cases[] = {
        {"keyboard byte", [](auto* t) { EXPECT_EQ(pckbc_ops.t_send_devcmd(t, 0, 0xf4), 1); }, false, {"k f4"}, ""},
        {"auxiliary byte", [](auto* t) { EXPECT_EQ(pckbc_ops.t_send_devcmd(t, 1, 0xf4), 1); }, false,
         {"c d4", "a f4"}, ""},
        {"busy", [](auto* t) { EXPECT_EQ(pckbc_ops.t_send_devcmd(t, 1, 0xf4), 0); }, true, {}, ""},
        {"enable keyboard", [](auto* t) { pckbc_ops.t_slot_enable(t, 0, 1); }, false, {"c ae"}, ""},
        {"disable keyboard", [](auto* t) { pckbc_ops.t_slot_enable(t, 0, 0); }, false, {"c ad"}, ""},
        {"enable auxiliary", [](auto* t) { pckbc_ops.t_slot_enable(t, 1, 1); }, false, {"c a8"}, ""},
        {"disable auxiliary", [](auto* t) { pckbc_ops.t_slot_enable(t, 1, 0); }, false, {"c a7"}, ""},
        {"enable while busy", [](auto* t) { pckbc_ops.t_slot_enable(t, 1, 1); }, true, {},
         "pckbc: pckbc_slot_enable(1) failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw = Kbc{};
        hw.busy = c.busy;
        c.op(&id);
        // The exact sequence matters: an auxiliary byte needs the d4 command right before it, and
        // a busy controller must receive nothing at all.
        EXPECT_EQ(hw.log, c.log);
        EXPECT_EQ(host::console_take(), c.message);
    }
}

// The console controller without a keyboard driver to take it: the error
// comes back and the ports are given back, and the controller is not
// taken for the console.
TEST_F(pckbc, console_attach_failures_give_the_ports_back) {
    const struct {
        const char* name;
        bool busy, map_fails;
        const char* message;
    } cases[] = {
        {"controller busy", true, false, "pckbc: cmd word write error\n"},
        {"ports cannot be mapped", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw = Kbc{};
        hw.busy = c.busy;
        hw.map_fails = c.map_fails;
        // The two failures differ in their code: ports that cannot be mapped give ENXIO before any
        // access, and a controller that takes no command gives EIO.
        EXPECT_EQ(pckbc_cnattach(&bst, 0x60, 4, 0, 0), c.map_fails ? ENXIO : EIO);
        EXPECT_EQ(hw.maps, hw.unmaps);
        EXPECT_EQ(pckbc_console, 0);
        EXPECT_EQ(pckbc_is_console(&bst, 0x60), 0);
        EXPECT_EQ(host::console_take(), c.message);
    }
    hw = Kbc{};
    hw.floating = true;
    EXPECT_EQ(pckbc_cnattach(&bst, 0x60, 4, 0, 0), ENXIO) << "no controller";
    EXPECT_EQ(hw.maps, hw.unmaps);
    EXPECT_LT(hw.reads, 10);
    EXPECT_EQ(host::console_take(), "");

    hw = Kbc{};
    hw.kbd = [](uint8_t) { return std::vector<uint8_t>{}; };  // no keyboard answers
    const int res = pckbc_cnattach(&bst, 0x60, 4, 0, 0);
    // Either outcome is accepted here. What must hold on failure is that the ports are unmapped
    // and the console flag is still 0.
    if (res != 0) {
        EXPECT_EQ(hw.maps, hw.unmaps);
        EXPECT_EQ(pckbc_console, 0);
    }
    // Translation may end up on or off, so its bit is masked out; of the rest, the system flag
    // alone may be set.
    EXPECT_EQ(hw.cmdbyte & ~I8042_CB_TRANSLATE, I8042_CB_SYSFLAG) << "interrupts off for the console";
    (void)host::console_take();
}

// The ISA front end: the slots' interrupts from the row (one for both,
// two in slot order) or 1 and 12; a controller of its own at 0x60/0x64,
// command byte from 0x04.
struct cfdriver tisakbc_cd = {{}, {}, nullptr, "tisakbc", DEVCLASS_OTHER, 0, tkbc_attrs};
// Its own attach does nothing, so that each case can call pckbc_isa_attach with arguments of its
// choosing, while the softc still comes from autoconfiguration.
struct cfattach tisakbc_ca = {"tisakbc", {}, sizeof(struct pckbc_isa_softc), DEVF_PRIV_ALLOC, match_one,
                              attach_none, detach_ok, nullptr, nullptr, nullptr};

TEST_F(pckbc, isa_attach_takes_the_rows_interrupts_or_1_and_12) {
    ASSERT_EQ(config_cfdriver_attach(&tisakbc_cd), 0);
    ASSERT_EQ(config_cfattach_attach("tisakbc", &tisakbc_ca), 0);
    // Used whole by the last case; the one-interrupt case points at its second element and so gets
    // 9 for both slots.
    struct isa_irq two[2] = {{5}, {9}};
    const struct {
        const char* name;
        int nirq;
        struct isa_irq* irqs;
        int kbd, aux;
    } cases[] = {
        {"none given", 0, nullptr, 1, 12},
        {"one for both", 1, &two[1], 9, 9},
        {"two in slot order", 2, two, 5, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw = Kbc{};
        struct cfdata row = {"tisakbc", "tisakbc", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};
        device_t dev = config_attach_pseudo(&row);
        ASSERT_NE(dev, nullptr);
        isa_args a(&bst);
        a.ia.iai_nirq = c.nirq;
        a.ia.iai_irq = c.irqs;
        (void)host::console_take();
        pckbc_isa_attach(nullptr, dev, &a.ia);
        auto* isc = static_cast<struct pckbc_isa_softc*>(device_private(dev));
        EXPECT_EQ(isc->sc_irq[0], c.kbd);
        EXPECT_EQ(isc->sc_irq[1], c.aux);
        struct pckbc_internal* t = isc->sc_pckbc.id;
        ASSERT_NE(t, nullptr);
        // No console attach has succeeded in this test, so the front end has to allocate a record
        // of its own, which is freed by hand below.
        EXPECT_NE(t, &pckbc_consdata) << "not the console's";
        EXPECT_EQ(t->t_addr, 0x60u);
        EXPECT_EQ(t->t_ioh_c, 0x64u);
        EXPECT_EQ(hw.cmdbyte, I8042_CB_SYSFLAG) << "no slot device: interrupts stay off";
        EXPECT_EQ(host::console_take(),
                  "\npckbport at tisakbc0 (kbd slot) not configured\npckbport at tisakbc0 (aux slot) not configured\n");
        // The tag goes first, because the pointer to it is read from the record that the next line
        // frees.
        free_tag(t->t_pt);
        kmem_free(t, sizeof *t);
        EXPECT_EQ(config_detach(dev, CFDETACH_FORCE | CFDETACH_QUIET), 0);
    }
    EXPECT_EQ(config_cfattach_detach("tisakbc", &tisakbc_ca), 0);
    EXPECT_EQ(config_cfdriver_detach(&tisakbc_cd), 0);
}

TEST_F(pckbc, isa_interrupts_are_edge_triggered_at_vm_once_per_slot) {
    struct pckbc_isa_softc isc {};
    isc.sc_pckbc.sc_dv = kbc;
    isc.sc_ic = &host_isa_chipset;
    isc.sc_irq[0] = 1;
    isc.sc_irq[1] = 12;
    host::isa_calls = {};
    host::isa_accept = true;
    pckbc_isa_intr_establish(&isc.sc_pckbc, 1);
    EXPECT_EQ(host::isa_calls.establishes, 1);
    EXPECT_EQ(host::isa_calls.irq, 12);
    EXPECT_EQ(host::isa_calls.type, IST_EDGE);
    EXPECT_EQ(host::isa_calls.level, SPL_VM);
    EXPECT_EQ(host::console_take(), "tkbc0: using irq 12 for aux slot\n");
    // The same slot again: the handler is already in place, so the count stays at 1.
    pckbc_isa_intr_establish(&isc.sc_pckbc, 1);
    EXPECT_EQ(host::isa_calls.establishes, 1) << "a device attaching again reuses it";
    host::isa_accept = false;
    // Slot 0 has no handler yet, so this call really asks the chipset, which now refuses; the
    // failure is reported with the slot's name and does not panic.
    pckbc_isa_intr_establish(&isc.sc_pckbc, 0);
    EXPECT_EQ(host::console_take(), "tkbc0: unable to establish interrupt for kbd slot\n");
}

}  // namespace
