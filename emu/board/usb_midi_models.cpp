/*
 * Creates the USB-MIDI device, writes what the host sends to one file per out jack and can preload
 * input from a file. The factory validates the keys, lets a quirk row adjust the layout, reads the
 * input file whole and only then builds the device and queues that input. During the run the sink
 * installed by the constructor passes each chunk to OutFiles, which opens files as jacks first
 * speak.
 */
#include "board/usb_midi_models.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "board/usb_models.h"
#include "dev/usb/usb_midi.h"

namespace emu {

namespace {

// One file per out jack: FILE for the first, FILE.N for jack N.
struct OutFiles {
    std::string base;
    // Indexed by jack; null marks a jack whose file is not open. The destructor closes these
    // handles, so the struct must not be copied.
    std::vector<std::FILE*> files;
    ~OutFiles() {
        for (std::FILE* f : files)
            if (f) std::fclose(f);
    }
    void write(unsigned jack, const uint8_t* d, size_t n) {
        // With one entry, output on jack 3 grows the list to four and leaves 1 and 2 null, so no
        // files appear for them.
        if (jack >= files.size()) files.resize(jack + 1, nullptr);
        if (!files[jack]) {
            const std::string name = jack == 0 ? base : base + "." + std::to_string(jack);
            // Opening truncates, but happens once per jack. If it fails the slot stays null: this
            // chunk is dropped and the next one tries again.
            files[jack] = std::fopen(name.c_str(), "wb");
        }
        if (files[jack]) {
            std::fwrite(d, 1, n, files[jack]);
            std::fflush(files[jack]);
        }
    }
};

class BoardMidi : public usb::MidiFunction {
public:
    BoardMidi(Clock& clock, const usb::MidiOptions& o, const usb::DeviceFaults& f, std::string out)
        : MidiFunction(clock, o, f) {
        if (out.empty()) return;
        files_.base = std::move(out);
        // Present (and empty) from the start, so a run without output leaves an empty file.
        if (std::FILE* f0 = std::fopen(files_.base.c_str(), "wb")) files_.files.push_back(f0);
        // The sink captures this, and files_ is destroyed before the MidiFunction base, so the
        // base must not call the sink while it is being destroyed.
        set_sink([this](unsigned jack, const uint8_t* d, size_t n) { files_.write(jack, d, n); });
    }

private:
    OutFiles files_;
};

}  // namespace

std::unique_ptr<usb::Device> make_usb_midi_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                  std::string& err) {
    // err is left untouched, so the caller has to pass it in empty.
    if (spec.name != "midi") return nullptr;
    for (const auto& [k, v] : spec.args)
        if (!usb_common_key(k) && k != "jacks" && k != "eps" && k != "cables" && k != "garble" && k != "out" &&
            k != "in" && k != "vid" && k != "pid" && k != "mps") {
            err = "unknown key '" + k + "'";
            return nullptr;
        }
    usb::MidiOptions o;
    uint64_t vid, pid, eps, mps;
    if (!usb_spec_number(spec, "vid", o.vid, 0, 0xffff, vid, err) ||
        !usb_spec_number(spec, "pid", o.pid, 0, 0xffff, pid, err) ||
        !usb_spec_number(spec, "eps", 1, 1, 15, eps, err) || !usb_spec_number(spec, "mps", 64, 4, 64, mps, err))
        return nullptr;
    // The ids have to be in o before midi_quirk_layout looks them up further down.
    o.vid = static_cast<uint16_t>(vid);
    o.pid = static_cast<uint16_t>(pid);
    o.eps = static_cast<unsigned>(eps);
    o.mps = static_cast<uint16_t>(mps);
    if (const std::string* j = spec.get("jacks")) {
        unsigned a, b;
        char tail;
        // The extra %c catches trailing text: "2/3" converts two items, "2/3x" three and is
        // refused.
        if (std::sscanf(j->c_str(), "%u/%u%c", &a, &b, &tail) != 2 || a > 32 || b > 32 || a + b == 0) {
            err = "jacks must be O/I, each 0-32";
            return nullptr;
        }
        o.out_jacks = a;
        o.in_jacks = b;
    }
    // Each jack pair takes two of the 255 jack identifiers.
    if ((o.out_jacks + o.in_jacks) * o.eps * 2 > 254) {
        // jacks=16/16 with eps=3 gives 192 and passes; with eps=4 it gives 256 and ends here.
        err = "jacks=O/I and eps=N: at most 127 jack pairs";
        return nullptr;
    }
    if (const std::string* c = spec.get("cables")) {
        if (*c != "global" && *c != "per-ep") {
            err = "cables must be global or per-ep";
            return nullptr;
        }
        o.cables_per_ep = *c == "per-ep";
    }
    if (const std::string* g = spec.get("garble")) {
        if (!g->empty()) {
            err = "garble takes no value";
            return nullptr;
        }
        o.garble = true;
    }
    // A quirk row's ids take the layout that row describes.
    usb::midi_quirk_layout(o.vid, o.pid, o);
    std::vector<uint8_t> input;
    if (const std::string* in = spec.get("in")) {
        std::ifstream s(*in, std::ios::binary);
        if (!s) {
            err = "cannot read " + *in;
            return nullptr;
        }
        input.assign(std::istreambuf_iterator<char>(s), std::istreambuf_iterator<char>());
    }
    const std::string* out = spec.get("out");
    // A missing out= and an empty one both mean no sink and no files.
    auto dev = std::make_unique<BoardMidi>(clock, o, f, out ? *out : std::string());
    if (!input.empty()) dev->queue_input(input);
    return dev;
}

}  // namespace emu
