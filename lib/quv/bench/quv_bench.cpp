// Cost of the application class's command-line handling against a bare
// getopt loop over the same 16 options: one `run` of a tool declaring
// them (building its option set as a real tool does) and one scan of the
// host's getopt with the same option string, each timed over a batch and
// reported as the best of 20 batches, with the part of `run` that is the
// tool's own declaring of its options.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quv/application.hpp"
#include "quv/platform_getopt.h"

namespace {

using quv::application::option;
using quv::application::options_set;

constexpr int kBatch = 2000;
constexpr int kBatches = 20;

// -a ... -h alone, -i ... -p with an argument each.
bool takes_argument(char c) { return c >= 'i'; }

std::vector<std::string> command_line() {
    std::vector<std::string> words{"bench"};
    for (char c = 'a'; c <= 'p'; ++c) {
        words.push_back(std::string("-") + c);
        if (takes_argument(c)) words.push_back("value");
    }
    words.push_back("operand");
    return words;
}

class tool : public quv::application::app {
public:
    unsigned long seen = 0;
    tool() : app("benchmark", "quv-bench(1)") {}

    options_set declared() const { return specific_options(); }

private:
    options_set specific_options() const override {
        options_set opts;
        for (char c = 'a'; c <= 'p'; ++c)
            opts.insert(option(c, takes_argument(c) ? "arg" : "", "an option"));
        return opts;
    }
    void process_option(int ch, const char* arg) override { seen += static_cast<unsigned>(ch) + (arg != nullptr); }
    int program_body() override { return m_argc == 1 ? 0 : 1; }
};

template <typename F>
double batch_ns_per_call(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) f();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch;
}

}  // namespace

int main() {
    std::vector<std::string> words = command_line();
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    std::string optstr = QUV_GETOPT_PREFIX ":";
    for (char c = 'a'; c <= 'p'; ++c) {
        optstr += c;
        if (takes_argument(c)) optstr += ':';
    }

    unsigned long sink = 0;
    int failures = 0;
    const auto bare = [&] {
        optind = 1;
        optreset = 1;
        int ch;
        while ((ch = quv::platform_getopt(argc, argv.data(), optstr.c_str())) != -1)
            sink += static_cast<unsigned>(ch) + (optarg != nullptr);
        failures += optind != argc - 1;
    };
    const auto run = [&] {
        tool t;
        failures += t.run(argc, argv.data());
        sink += t.seen;
    };
    // What the tool itself spends in `run`: declaring its options.
    const auto declare = [&] {
        tool t;
        sink += t.declared().size();
    };
    // Interleaved, so that a change of the host's speed falls on all three.
    double best_bare = 1e30, best_run = 1e30, best_declare = 1e30;
    for (int b = 0; b < kBatches; ++b) {
        best_bare = std::min(best_bare, batch_ns_per_call(bare));
        best_run = std::min(best_run, batch_ns_per_call(run));
        best_declare = std::min(best_declare, batch_ns_per_call(declare));
    }
    if (failures != 0) {
        std::fprintf(stderr, "quv-bench: %d scans did not end at the operand\n", failures);
        return 1;
    }
    std::printf("getopt_loop_ns %.1f\nrun_ns %.1f\ndeclare_ns %.1f\nratio %.2f\nratio_without_declare %.2f\n",
                best_bare, best_run, best_declare, best_run / best_bare, (best_run - best_declare) / best_bare);
    return sink == 0 ? 1 : 0;
}
