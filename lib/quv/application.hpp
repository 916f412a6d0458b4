// Base class of the command-line tools: a tool derives from `app`,
// declares its options, implements `program_body` and calls `run` from
// main.  `run` parses the options and turns every exception into one
// error line on standard error and exit status 1.
#ifndef QUV_APPLICATION_HPP
#define QUV_APPLICATION_HPP

#include <set>
#include <stdexcept>
#include <string>

namespace quv {
namespace application {

// One command-line option.  Options compare by letter only, so a set of
// them holds each letter once.
class option {
    char m_character;
    std::string m_argument;  // empty: the option takes no argument
    std::string m_description;

public:
    option(char character, std::string argument, std::string description);
    // Most options are written with literals: built in place, not moved.
    option(char character, const char* argument, const char* description)
        : m_character(character), m_argument(argument), m_description(description) {}

    char character() const { return m_character; }
    const std::string& argument() const { return m_argument; }
    const std::string& description() const { return m_description; }
    bool has_argument() const { return !m_argument.empty(); }

    bool operator<(const option& other) const { return m_character < other.m_character; }
};

typedef std::set<option> options_set;

// A mistake on the command line.  The message lives inside the object,
// so throwing one allocates nothing beyond the exception itself; a
// message longer than the buffer is cut.
class usage_error : public std::runtime_error {
    char m_text[4096];

public:
    explicit usage_error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~usage_error() noexcept override;
    const char* what() const noexcept override;
};

class app {
protected:
    int m_argc;             // -1 until run stores the arguments
    char* const* m_argv;    // after run: the operands only
    const char* m_prog_path;
    const char* m_prog_name;  // points into m_prog_path
    std::string m_description;
    std::string m_manpage;  // named in the hint after a usage error

    app(const std::string& description, const std::string& manpage);

    bool inited() const;
    options_set options() const;
    void process_options();

    // The slot order of these is part of the class's interface.
    virtual std::string specific_args() const;
    virtual options_set specific_options() const;
    virtual void process_option(int ch, const char* arg);
    virtual int program_body() = 0;

public:
    virtual ~app();

    // Exit status of the tool; never throws.
    int run(int argc, char* const* argv);
};

}  // namespace application
}  // namespace quv

#endif
