// form-script: feeds keystrokes to a form through form_driver, over the
// fixture's model of the rest of the library, and prints what each one
// did.  The driver's end-to-end tests are scripts for it.
//
//   form-script -f FORM -k KEYS [-v]
//
// FORM is a text file, one item a line ('#' starts a comment):
//   options N                       form options (0x1, 0x2)
//   page                            starts the next page
//   field NAME width=N [opts=edit,skip,inactive,hidden] [text="..."]
//         [invalid] [choices=a|b|c] a field of the current page
//   link NAME [up=F] [down=F] [left=F] [right=F]
//   sorted NAME...                  the sorted order (default: form order)
// KEYS are printable characters and requests: <next-field>, <#NNN> for any
// value, \< and \\ for the characters themselves.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "form_fixture.h"
#include "fx_trace.hpp"
#include "quv/application.hpp"

namespace {

using quv::application::options_set;
using quv::application::usage_error;

// The driver's requests, and the editing requests the fixture's model
// carries out (the others do nothing in it).
const std::map<std::string, int> kRequests = {
    {"next-page", FORM_NEXT_PAGE},
    {"prev-page", FORM_PREV_PAGE},
    {"first-page", FORM_FIRST_PAGE},
    {"last-page", FORM_LAST_PAGE},
    {"next-field", FORM_NEXT_FIELD},
    {"prev-field", FORM_PREV_FIELD},
    {"first-field", FORM_FIRST_FIELD},
    {"last-field", FORM_LAST_FIELD},
    {"snext-field", FORM_SNEXT_FIELD},
    {"sprev-field", FORM_SPREV_FIELD},
    {"sfirst-field", FORM_SFIRST_FIELD},
    {"slast-field", FORM_SLAST_FIELD},
    {"left-field", FORM_LEFT_FIELD},
    {"right-field", FORM_RIGHT_FIELD},
    {"up-field", FORM_UP_FIELD},
    {"down-field", FORM_DOWN_FIELD},
    {"next-char", 849},
    {"prev-char", 850},
    {"begin-field", 851},
    {"end-field", 852},
    {"del-char", FORM_EDIT_863},
    {"clear-to-end", 864},
    {"backspace", FORM_EDIT_867},
    {"validate", FORM_VALIDATE},
    {"next-choice", FORM_NEXT_CHOICE},
    {"prev-choice", FORM_PREV_CHOICE},
};

// value goes to form_driver; shown is the label printed at the start of the result line.
struct key {
    int value;
    std::string shown;
};

// Turns the whole string into keys before any is used, so a mistake near the end stops the run
// before the first keystroke is fed.
std::vector<key> parse_keys(const std::string& s)
{
    std::vector<key> keys;
    for (size_t i = 0; i < s.size(); i++) {
        // The character after a backslash is taken literally, whichever it is. A backslash at the
        // very end has nothing to quote and falls through as an ordinary character.
        if (s[i] == '\\' && i + 1 < s.size()) {
            i++;
            // Going through unsigned char keeps bytes above 127 positive where plain char is
            // signed.
            keys.push_back({(unsigned char)s[i], std::string("'") + s[i] + "'"});
            continue;
        }
        if (s[i] != '<') {
            keys.push_back({(unsigned char)s[i], std::string("'") + s[i] + "'"});
            continue;
        }
        size_t end = s.find('>', i);
        if (end == std::string::npos)
            throw usage_error("Unterminated request in the keys: %s", s.c_str() + i);
        std::string name = s.substr(i + 1, end - i - 1);
        int value;
        if (!name.empty() && name[0] == '#') {
            char* rest;
            errno = 0;
            // Base 0 accepts decimal, hexadecimal and octal: <#849> and <#0x351> are the same
            // request.
            long v = std::strtol(name.c_str() + 1, &rest, 0);
            // The size test catches a lone "#", for which strtol returns 0 without an error. The
            // range makes the conversion to int lossless.
            if (name.size() == 1 || *rest || errno || v < -100000 || v > 100000)
                throw usage_error("Bad request value <%s>.", name.c_str());
            value = int(v);
        } else {
            auto it = kRequests.find(name);
            if (it == kRequests.end())
                throw usage_error("Unknown request <%s>.", name.c_str());
            value = it->second;
        }
        keys.push_back({value, "<" + name + ">"});
        // Leaves i on the '>', and the loop's increment steps past it.
        i = end;
    }
    return keys;
}

// Splits a line into words; a double-quoted part may hold blanks.
std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::string w;
    // any tells an empty word from no word: a pair of quotes with nothing between them yields an
    // empty word, while a run of blanks yields none.
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            // The quotes are dropped and may open in the middle of a word, so text="a b" becomes
            // the single word text=a b.
            quoted = !quoted;
            any = true;
        } else if (!quoted && c == '#') {
            // A '#' ends the line even inside an unquoted word; the part before it is still kept
            // below.
            break;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any)
                words.push_back(w);
            w.clear();
            any = false;
        } else {
            w += c;
            any = true;
        }
    }
    if (quoted)
        throw std::runtime_error("unterminated quote");
    if (any)
        words.push_back(w);
    return words;
}

// strtoul accepts a minus sign and wraps the value, so "-1" becomes a huge number that the upper
// limit rejects. Base 0 allows the 0x form used for options.
unsigned long number(const std::string& s)
{
    char* rest;
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), &rest, 0);
    if (s.empty() || *rest || errno || v > 0xffff)
        throw std::runtime_error("bad number '" + s + "'");
    return v;
}

class form_script : public quv::application::app {
public:
    form_script() : app("Drives a form with keystrokes.", "lib/form/tests/form_script.cpp") {}

private:
    std::string m_form_file, m_keys;
    bool m_keys_given = false, m_verbose = false;
    fx_form m_fx{};
    // Entry i names m_fx.fields[i]; add_field extends both together, and index_of and show depend
    // on it.
    std::vector<std::string> m_names;
    // A deque leaves its elements in place as it grows at the end. A vector could move the strings
    // and leave the fields' pointers dangling.
    std::deque<std::string> m_choices; // the fields point into these

    options_set specific_options() const override
    {
        return {
            {'f', "form", "the form file"},
            {'k', "keys", "the keystrokes"},
            {'v', "", "print every call the driver makes"},
        };
    }

    void process_option(int ch, const char* arg) override
    {
        switch (ch) {
        case 'f': m_form_file = arg; break;
        // The flag sets an empty -k apart from a missing one; with no keys, only the starting
        // state is printed.
        case 'k': m_keys = arg; m_keys_given = true; break;
        case 'v': m_verbose = true; break;
        }
    }

    int index_of(const std::string& name) const
    {
        for (size_t i = 0; i < m_names.size(); i++)
            if (m_names[i] == name)
                return int(i);
        throw std::runtime_error("no field '" + name + "'");
    }

    // pages counts the page lines read so far, so the field goes on page pages - 1, counted from
    // 0. Errors are thrown without a position; load adds the file and line.
    void add_field(const std::vector<std::string>& w, int pages)
    {
        if (w.size() < 2)
            throw std::runtime_error("a field needs a name");
        if (pages == 0)
            throw std::runtime_error("a field before the first page");
        for (const std::string& n : m_names)
            if (n == w[1])
                throw std::runtime_error("field '" + w[1] + "' twice");
        // Fields start out shown, and "inactive" or "hidden" takes a bit away. A width left at 0
        // is refused by fx_add_field, which makes width a required item.
        unsigned width = 0, opts = FIELD_OPT_SHOWN;
        std::string text;
        bool invalid = false;
        std::vector<std::string> choices;
        for (size_t i = 2; i < w.size(); i++) {
            // Without a '=' find gives npos, so the key is the whole word and the value stays
            // empty, as for "invalid".
            std::string k = w[i].substr(0, w[i].find('=')), v;
            if (w[i].find('=') != std::string::npos)
                v = w[i].substr(w[i].find('=') + 1);
            if (k == "width") {
                width = unsigned(number(v));
            } else if (k == "text") {
                text = v;
            } else if (k == "invalid") {
                invalid = true;
            } else if (k == "opts") {
                std::istringstream in(v);
                for (std::string o; std::getline(in, o, ',');) {
                    if (o == "edit") opts |= FIELD_OPT_EDITABLE;
                    else if (o == "skip") opts |= FIELD_OPT_SKIP_WHEN_FULL;
                    else if (o == "inactive") opts &= ~FIELD_OPT_ACTIVE;
                    else if (o == "hidden") opts &= ~FIELD_OPT_VISIBLE;
                    else throw std::runtime_error("unknown field option '" + o + "'");
                }
            } else if (k == "choices") {
                std::istringstream in(v);
                for (std::string c; std::getline(in, c, '|');)
                    choices.push_back(c);
                // Must come before the copy below, which fills the fixture's fixed array without a
                // check of its own.
                if (choices.size() > FX_MAX_CHOICES)
                    throw std::runtime_error("more than " + std::to_string(FX_MAX_CHOICES) + " choices");
            } else {
                throw std::runtime_error("unknown field item '" + w[i] + "'");
            }
        }
        // fx_add_field would cut the text silently, so the script reports it here instead.
        if (text.size() > width)
            throw std::runtime_error("text longer than the field");
        int i = fx_add_field(&m_fx, pages - 1, width, opts, text.c_str());
        if (i < 0)
            throw std::runtime_error("width from 1 to " + std::to_string(FX_MAX_WIDTH) + ", at most " +
                                     std::to_string(FX_MAX_FIELDS) + " fields");
        // Added only once the fixture has accepted the field, so names and indices stay in step.
        m_names.push_back(w[1]);
        fx_field& m = m_fx.fields[i];
        m.validate_result = invalid ? FORM_INVALID_FIELD : FORM_OK;
        for (const std::string& c : choices) {
            m_choices.push_back(c);
            // Points into the stored copy, since the local list is gone when this method returns.
            m.choices[m.nchoices++] = m_choices.back().c_str();
        }
    }

    // Changes only the directions named on the line, so several link lines for one field add up;
    // fx_link would reset the others.
    void link(const std::vector<std::string>& w)
    {
        if (w.size() < 2)
            throw std::runtime_error("a link needs a field");
        FIELD& f = m_fx.fields[index_of(w[1])].field;
        for (size_t i = 2; i < w.size(); i++) {
            size_t eq = w[i].find('=');
            std::string k = w[i].substr(0, eq);
            if (eq == std::string::npos)
                throw std::runtime_error("a link is direction=field");
            FIELD* to = &m_fx.fields[index_of(w[i].substr(eq + 1))].field;
            if (k == "up") f.up = to;
            else if (k == "down") f.down = to;
            else if (k == "left") f.left = to;
            else if (k == "right") f.right = to;
            else throw std::runtime_error("unknown direction '" + k + "'");
        }
    }

    void load()
    {
        std::ifstream in(m_form_file);
        if (!in)
            throw std::runtime_error("cannot read " + m_form_file);
        // The page count is not known yet; it is set after the whole file has been read.
        fx_init(&m_fx, 0);
        int pages = 0, lineno = 0;
        unsigned form_opts = 0;
        std::vector<std::vector<std::string>> links, sorted;
        for (std::string line; std::getline(in, line);) {
            lineno++;
            // Gives every error from a line the form file's name and line number, so the helpers
            // need not know them.
            try {
                std::vector<std::string> w = words_of(line);
                if (w.empty())
                    continue;
                if (w[0] == "page" && w.size() == 1)
                    pages++;
                else if (w[0] == "options" && w.size() == 2)
                    form_opts = unsigned(number(w[1]));
                else if (w[0] == "field")
                    add_field(w, pages);
                else if (w[0] == "link")
                    links.push_back(w);
                else if (w[0] == "sorted")
                    sorted.push_back(w);
                else
                    throw std::runtime_error("unknown line");
            } catch (const std::runtime_error& e) {
                throw std::runtime_error(m_form_file + ":" + std::to_string(lineno) + ": " + e.what());
            }
        }
        if (m_names.empty())
            throw std::runtime_error(m_form_file + ": no fields");
        // Links and the sorted order may name fields defined after them.
        for (const auto& w : links)
            link(w);
        for (const auto& w : sorted) {
            // The extra one is the word "sorted" itself: three fields need four words. As each
            // accepted line fills every entry, the last such line wins.
            if (w.size() != m_names.size() + 1)
                throw std::runtime_error("the sorted order names every field once");
            for (size_t i = 1; i < w.size(); i++)
                m_fx.sorted[i - 1] = index_of(w[i]);
        }
        // Has to follow the sorted lines, because it checks the order and takes the first and last
        // sorted fields from it.
        fx_finish(&m_fx);
        fx_hooks(&m_fx);
        m_fx.form.page_count = pages;
        m_fx.form.opts = form_opts;
        // Posted on the first page, at its first shown field.
        if (_formi_pos_first_field(&m_fx.form) != FORM_OK)
            throw std::runtime_error(m_form_file + ": the first page has no field to start in");
    }

    // Prints the state after a key: label, result, page counted from 0, current field and then
    // every buffer, so a change in a field other than the current one shows too.
    void show(const std::string& shown, int result)
    {
        const FORM& f = m_fx.form;
        std::printf("%-14s %4d  page %d field %s |", shown.c_str(), result, f.page, m_names[f.cur_field].c_str());
        for (size_t i = 0; i < m_names.size(); i++)
            std::printf(" %s=\"%s\"", m_names[i].c_str(), m_fx.fields[i].buf);
        std::printf("\n");
        if (m_verbose && m_fx.nlog)
            std::printf("  %s\n", fx_trace(m_fx).c_str());
    }

    int program_body() override
    {
        if (m_form_file.empty() || !m_keys_given)
            throw usage_error("Both -f FORM and -k KEYS are needed.");
        if (m_argc != 0)
            throw usage_error("No operands are taken.");
        // Parsed before the form is loaded, so a bad key string is reported first.
        std::vector<key> keys = parse_keys(m_keys);
        load();
        // Drops the record left by placing the form on its first field, so the start line has no
        // calls below it even with -v.
        fx_clear_log(&m_fx);
        show("(start)", 0);
        for (const key& k : keys) {
            // Cleared for each key, so a trace covers that key alone and has the whole log to
            // itself.
            fx_clear_log(&m_fx);
            // A refused or failed request does not end the run; its result is printed and the next
            // key follows.
            int r = form_driver(&m_fx.form, k.value);
            show(k.shown, r);
        }
        return 0;
    }
};

} // namespace

int main(int argc, char** argv)
{
    form_script tool;
    return tool.run(argc, argv);
}
