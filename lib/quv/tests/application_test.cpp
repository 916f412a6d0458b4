// The application class over a small tool with options -o FILE and -v,
// its standard error read back through a pipe.
#include "quv/application.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the host's getopt was last asked, seen by standing in front of it.
std::string g_last_optstring;

}  // namespace

// Defined in the test program itself, this takes the place of the host's getopt for
// platform_getopt as well. It records the option string and forwards the call, so parsing behaves
// as on the host.
extern "C" int getopt(int argc, char* const argv[], const char* optstring) noexcept {
    using getopt_fn = int (*)(int, char* const*, const char*);
    // RTLD_NEXT searches past this definition; an ordinary lookup could find this function again
    // and recurse without end.
    static const getopt_fn host = reinterpret_cast<getopt_fn>(dlsym(RTLD_NEXT, "getopt"));
    g_last_optstring = optstring;
    return host(argc, argv, optstring);
}

namespace {

using quv::application::app;
using quv::application::option;
using quv::application::options_set;
using quv::application::usage_error;

// How program_body ends. The four throwing values reach the four different catch clauses of run.
enum class body { returns, runtime_error, logic_error, integer, usage_error };

// One call of process_option. The argument is copied, since getopt's pointer leads into the words
// of a command_line that may be gone by the time of the comparison.
struct seen_option {
    int ch;
    std::optional<std::string> arg;
    bool operator==(const seen_option&) const = default;
};

class tool : public app {
public:
    // Handed out by specific_options, so a test changes it before run.
    options_set declared{option('o', "file", "output file"), option('v', "", "verbose")};
    body action = body::returns;
    int status = 0;

    // Grows over successive runs of one tool; run does not clear it.
    std::vector<seen_option> seen;
    bool body_ran = false;
    // Starts at a value that neither an operand count nor the -1 of an app that has not run can
    // equal.
    int body_argc = -2;
    std::vector<std::string> operands;

    tool() : app("a test tool", "MAN") {}
    using app::process_options;

private:
    options_set specific_options() const override { return declared; }
    void process_option(int ch, const char* arg) override {
        seen.push_back({ch, arg == nullptr ? std::nullopt : std::optional<std::string>(arg)});
    }
    // By now process_options has moved m_argc and m_argv past the program name and the options, so
    // index 0 is the first operand.
    int program_body() override {
        body_ran = true;
        body_argc = m_argc;
        for (int i = 0; i < m_argc; ++i) operands.push_back(m_argv[i]);
        switch (action) {
        case body::returns: return status;
        case body::runtime_error: throw std::runtime_error("boom");
        case body::logic_error: throw std::logic_error("bad state");
        case body::integer: throw 42;
        case body::usage_error: throw usage_error("Bad count %d.", 3);
        }
        // Each enumerator above returns or throws; this covers a value outside the enumeration.
        return status;
    }
};

// The argument strings, owned, and a vector of pointers into them that
// getopt may look at (and, on a permuting host, reorder).
class command_line {
    std::vector<std::string> m_words;
    // Points into the strings of m_words, which must therefore stay unchanged after construction.
    std::vector<char*> m_argv;

public:
    explicit command_line(std::vector<std::string> words) : m_words(std::move(words)) {
        for (std::string& w : m_words) m_argv.push_back(w.data());
        m_argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_words.size()); }
    char* const* argv() { return m_argv.data(); }
};

// Runs f with file descriptor 2 on a pipe; returns what it wrote there.
template <typename F>
std::string capture_stderr(F f) {
    // Text still buffered from before must go to the real standard error, not into the capture.
    std::cerr.flush();
    std::fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const int saved = dup(2);
    dup2(fds[1], 2);
    // Leaves descriptor 2 as the only write end, so that restoring it below closes the pipe for
    // writing and the read loop sees end of file instead of blocking.
    close(fds[1]);
    // Nothing reads the pipe until f has returned, so its output has to fit in the pipe's buffer.
    f();
    std::cerr.flush();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

struct run_case {
    const char* name;
    std::vector<std::string> words;
    body action;
    // What the body returns if it gets that far without throwing; the next field is what run must
    // return.
    int body_status;
    int status;
    std::string err;
    std::vector<seen_option> seen;
    std::optional<std::vector<std::string>> operands;  // nullopt: the body must not run
};

// Begins after the program name, which each row puts in front. It must stay above the table, whose
// initializers use it.
const std::string kSee = ": See MAN for usage details.\n";

// In "-vofile", v takes no argument, so the scan goes on to o, which takes the rest of the word,
// "file". In ".libs/lt-foo" the name is cut after the last slash to "lt-foo" and then to "foo",
// while "alt-foo" does not begin with "lt-" and stays whole.
const run_case kRunCases[] = {
    {"option_and_operand", {"prog", "-v", "x"}, body::returns, 7, 7, "", {{'v', std::nullopt}},
     std::vector<std::string>{"x"}},
    {"libtool_name_unknown_option", {".libs/lt-foo", "-x"}, body::returns, 0, 1,
     "foo: ERROR: Unknown option -x.\nfoo" + kSee, {}, std::nullopt},
    {"lt_only_when_leading", {"/opt/alt-foo", "-x"}, body::returns, 0, 1,
     "alt-foo: ERROR: Unknown option -x.\nalt-foo" + kSee, {}, std::nullopt},
    {"missing_argument", {"foo", "-o"}, body::returns, 0, 1,
     "foo: ERROR: Option -o requires an argument.\nfoo" + kSee, {}, std::nullopt},
    {"body_runtime_error", {"foo"}, body::runtime_error, 0, 1, "foo: ERROR: boom\n", {},
     std::vector<std::string>{}},
    {"body_logic_error", {"foo"}, body::logic_error, 0, 1, "foo: ERROR: Caught unexpected error: bad state\n", {},
     std::vector<std::string>{}},
    {"body_throws_int", {"foo"}, body::integer, 0, 1, "foo: ERROR: Caught unknown error\n", {},
     std::vector<std::string>{}},
    {"body_usage_error", {"bin/foo"}, body::usage_error, 0, 1, "foo: ERROR: Bad count 3.\nfoo" + kSee, {},
     std::vector<std::string>{}},
    {"stops_at_first_operand", {"prog", "a", "-o", "x"}, body::returns, 0, 0, "", {},
     std::vector<std::string>{"a", "-o", "x"}},
    {"double_dash_ends_options", {"prog", "-o", "out", "--", "-v"}, body::returns, 0, 0, "",
     {{'o', std::string("out")}}, std::vector<std::string>{"-v"}},
    {"cluster_with_attached_argument", {"prog", "-vofile", "y"}, body::returns, 0, 0, "",
     {{'v', std::nullopt}, {'o', std::string("file")}}, std::vector<std::string>{"y"}},
    {"trailing_slash_empty_name", {"foo/", "-x"}, body::returns, 0, 1, ": ERROR: Unknown option -x.\n" + kSee, {},
     std::nullopt},
};

// Lets googletest show a failing row by name instead of dumping its bytes.
void PrintTo(const run_case& c, std::ostream* os) { *os << c.name; }

class run_table : public testing::TestWithParam<run_case> {};

TEST_P(run_table, status_output_and_operands) {
    const run_case& c = GetParam();
    tool t;
    t.action = c.action;
    t.status = c.body_status;
    command_line cl(c.words);
    int status = -1;
    const std::string err = capture_stderr([&] { status = t.run(cl.argc(), cl.argv()); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(t.seen, c.seen);
    EXPECT_EQ(t.body_ran, c.operands.has_value());
    if (c.operands) {
        EXPECT_EQ(t.body_argc, static_cast<int>(c.operands->size()));
        EXPECT_EQ(t.operands, *c.operands);
    }
}

// The row names become test names, so they must be unique and keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(command_lines, run_table, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<run_case>& info) { return std::string(info.param.name); });

TEST(option_string, in_letter_order_once_per_letter) {
    tool t;
    // Declared out of order; the second -o (without an argument) must not
    // replace the first.
    t.declared = {};
    t.declared.insert(option('v', "", "verbose"));
    t.declared.insert(option('o', "file", "output"));
    t.declared.insert(option('a', "", "all"));
    t.declared.insert(option('o', "", "another -o"));
    EXPECT_EQ(t.declared.size(), 3u);
    command_line cl({"prog", "-a", "-o", "f"});
    EXPECT_EQ(t.run(cl.argc(), cl.argv()), 0);
    // The glibc prefix "+" and the ":" come first, then the set in letter order: "a", "o:" with
    // its argument, "v".
    EXPECT_EQ(g_last_optstring, "+:ao:v");
    EXPECT_EQ(t.seen, (std::vector<seen_option>{{'a', std::nullopt}, {'o', std::string("f")}}));
}

TEST(usage_error, long_message_cut_to_buffer) {
    const std::string text(5000, 'x');
    const usage_error e("%s", text.c_str());
    // The buffer holds 4096 characters, the last being the terminator, so 4095 of the 5000 remain.
    EXPECT_EQ(std::string(e.what()), text.substr(0, 4095));
    // The qualified call bypasses the override and shows the fixed text given to the base class.
    EXPECT_STREQ(e.std::runtime_error::what(), "usage_error; message unformatted");
}

TEST(usage_error, copy_keeps_message) {
    const usage_error e("Option -%c requires an argument.", 'q');
    const usage_error copy(e);
    EXPECT_STREQ(copy.what(), "Option -q requires an argument.");
}

// A refused option in the middle of a cluster ("-xv") leaves the host's
// scanner holding the rest of that word; the next run must not see it.
TEST(getopt_state, restored_and_next_run_parses_afresh) {
    // Differs from the 0 that run sets while scanning, so the check below can tell that the value
    // was put back.
    opterr = 1;
    tool t;
    {
        command_line bad({"foo", "-xv"});
        capture_stderr([&] { EXPECT_EQ(t.run(bad.argc(), bad.argv()), 1); });
    }
    EXPECT_EQ(opterr, 1);
    EXPECT_EQ(optind, 1);
    // x was refused before process_option was called, and v was never reached.
    EXPECT_TRUE(t.seen.empty());

    command_line good({"prog", "-o", "f", "z"});
    EXPECT_EQ(t.run(good.argc(), good.argv()), 0);
    EXPECT_EQ(opterr, 1);
    EXPECT_EQ(t.seen, (std::vector<seen_option>{{'o', std::string("f")}}));
    EXPECT_EQ(t.operands, (std::vector<std::string>{"z"}));

    // A plain getopt user after run starts from the first argument too.
    command_line later({"other", "-q"});
    // Bypasses platform_getopt, so optreset has no effect here; the scan relies on optind having
    // been left at 1.
    EXPECT_EQ(getopt(later.argc(), later.argv(), "+:q"), 'q');
}

using preconditions_death = testing::Test;

TEST(preconditions_death, run_without_arguments) {
    tool t;
    command_line cl({"prog"});
    // The abort happens in a child process, whose standard error is matched against the pattern.
    EXPECT_DEATH(t.run(0, cl.argv()), "application\\.cpp:[0-9]+: .*argc > 0");
}

TEST(preconditions_death, run_with_null_vector) {
    tool t;
    EXPECT_DEATH(t.run(1, nullptr), "application\\.cpp:[0-9]+: .*argv != NULL");
}

TEST(preconditions_death, process_options_before_run) {
    tool t;
    // The constructor leaves m_argc at -1, so inited() is false.
    EXPECT_DEATH(t.process_options(), "application\\.cpp:[0-9]+: .*inited\\(\\)");
}

TEST(preconditions_death, option_letter_getopt_reserves) {
    for (const char letter : {':', '?'}) {
        tool t;
        t.declared.insert(option(letter, "", "unexpressible"));
        command_line cl({"prog"});
        // The check runs inside run's try block, but it aborts rather than throws, so no handler
        // turns it into status 1.
        EXPECT_DEATH(t.run(cl.argc(), cl.argv()), "option letter other than");
    }
}

}  // namespace
