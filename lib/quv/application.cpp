#include "application.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include "platform_getopt.h"
#include "sanity.hpp"

#if defined(__GLIBC__)
int optreset;
#endif

namespace quv {
namespace application {

option::option(char character, std::string argument, std::string description)
    : m_character(character), m_argument(std::move(argument)), m_description(std::move(description)) {}

usage_error::usage_error(const char* format, ...) : std::runtime_error("usage_error; message unformatted") {
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts and terminates; on an encoding error it may leave the
    // buffer untouched.
    m_text[0] = '\0';
    std::vsnprintf(m_text, sizeof(m_text), format, ap);
    va_end(ap);
}

usage_error::~usage_error() noexcept = default;

const char* usage_error::what() const noexcept { return m_text; }

app::app(const std::string& description, const std::string& manpage)
    : m_argc(-1),
      m_argv(nullptr),
      m_prog_path(nullptr),
      m_prog_name(nullptr),
      m_description(description),
      m_manpage(manpage) {}

app::~app() = default;

bool app::inited() const { return m_argc != -1; }

options_set app::options() const { return specific_options(); }

std::string app::specific_args() const { return ""; }

options_set app::specific_options() const { return options_set(); }

void app::process_option(int, const char*) {}

namespace {

// Leaves getopt as a later scan expects it on every way out, a refused
// option included: messages as they were, the next scan from the start.
class getopt_state_guard {
    int m_opterr;

public:
    getopt_state_guard() : m_opterr(opterr) { opterr = 0; }
    ~getopt_state_guard() {
        opterr = m_opterr;
        optind = 1;
        optreset = 1;
    }
    getopt_state_guard(const getopt_state_guard&) = delete;
    getopt_state_guard& operator=(const getopt_state_guard&) = delete;
};

}  // namespace

void app::process_options() {
    QUV_PRE(inited());

    // ":" (and the host's prefix), then at most two characters for each
    // of the 256 letters a set can hold: no allocation on this path.
    char optstr[sizeof(QUV_GETOPT_PREFIX) + 1 + 2 * 256];
    size_t len = 0;
    for (const char* p = QUV_GETOPT_PREFIX ":"; *p != '\0'; ++p) optstr[len++] = *p;
    const options_set opts = options();
    for (const option& opt : opts) {
        // getopt gives these two letters their own meaning, and a NUL
        // would end the string.
        QUV_PRE_MSG(opt.character() != ':' && opt.character() != '?' && opt.character() != '\0',
                    "option letter other than ':', '?' and NUL");
        optstr[len++] = opt.character();
        if (opt.has_argument()) optstr[len++] = ':';
    }
    optstr[len] = '\0';

    int consumed;
    {
        getopt_state_guard guard;
        optind = 1;
        optreset = 1;
        int ch;
        while ((ch = platform_getopt(m_argc, m_argv, optstr)) != -1) {
            if (ch == ':')
                throw usage_error("Option -%c requires an argument.", optopt);
            if (ch == '?')
                throw usage_error("Unknown option -%c.", optopt);
            process_option(ch, optarg);
        }
        consumed = optind;
    }
    m_argc -= consumed;
    m_argv += consumed;
}

int app::run(int argc, char* const* argv) {
    QUV_PRE(argc > 0);
    QUV_PRE(argv != NULL);

    m_argc = argc;
    m_argv = argv;
    m_prog_path = argv[0];
    const char* slash = std::strrchr(m_prog_path, '/');
    m_prog_name = slash == nullptr ? m_prog_path : slash + 1;
    // libtool's wrapper scripts run the real program as ".libs/lt-NAME".
    if (std::strncmp(m_prog_name, "lt-", 3) == 0) m_prog_name += 3;

    try {
        process_options();
        return program_body();
    } catch (const usage_error& e) {
        std::cerr << m_prog_name << ": ERROR: " << e.what() << "\n"
                  << m_prog_name << ": See " << m_manpage << " for usage details.\n";
    } catch (const std::runtime_error& e) {
        std::cerr << m_prog_name << ": ERROR: " << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cerr << m_prog_name << ": ERROR: Caught unexpected error: " << e.what() << "\n";
    } catch (...) {
        std::cerr << m_prog_name << ": ERROR: Caught unknown error\n";
    }
    std::cerr.flush();
    return 1;
}

}  // namespace application
}  // namespace quv
