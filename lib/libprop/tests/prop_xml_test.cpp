// The XML form: the writer's exact layout and escapes, the reader's
// acceptance rules, and that nothing is left behind by a refused text.

#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/proplib.h"
#include "sys/systm.h"

namespace {

// An array rather than a pointer, so that sizeof gives the length of the joined literals plus the
// final zero byte.
const char HEADER[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Compares the body between the plist lines.
bool text_is(const char* text, const char* body) {
    size_t h = sizeof HEADER - 1;
    // A null text counts as a mismatch, so callers can pass the writer's result unchecked.
    if (text == nullptr || libkern::strncmp(text, HEADER, h) != 0) return false;
    size_t b = libkern::strlen(body);
    // The tail is looked at only once the first b bytes have matched, so text + h + b still lies
    // within the string. strcmp, unlike strncmp, also demands that nothing follows the closing
    // line.
    return libkern::strncmp(text + h, body, b) == 0 && libkern::strcmp(text + h + b, "</plist>\n") == 0;
}

// Frees the text itself; d stays with the caller and can be changed and written again.
bool externalizes_to(prop_dictionary_t d, const char* body) {
    char* t = prop_dictionary_externalize(d);
    bool ok = text_is(t, body);
    kern_free(t);
    return ok;
}

// The text of a dictionary holding one value under "v".
prop_object_t read_value(const char* xml_value, prop_dictionary_t* holder) {
    char buf[512];
    kern::snprintf(buf, sizeof buf, "<plist><dict><key>v</key>%s</dict></plist>", xml_value);
    *holder = prop_dictionary_internalize(buf);
    // The value is borrowed from the holder and lives only as long as it does. The caller releases
    // the holder, which is null when the text was refused.
    return *holder != nullptr ? prop_dictionary_get(*holder, "v") : nullptr;
}

}  // namespace

KTEST(prop_xml, writes_the_example_byte_for_byte) {
    // Comes before any object is made, because it records how many are out at the start; clean()
    // compares with that number after the releases.
    prop_fixture fx;
    prop_dictionary_t d = prop_dictionary_create();
    // Set before "ids" but expected after it: the writer's order does not follow the order of
    // insertion.
    prop_dictionary_set_cstring(d, "name", "wd0");
    prop_array_t ids = prop_array_create();
    // The form carries the signedness: unsigned 1 is written as 0x1, signed -2 as plain decimal.
    prop_array_add_and_rel(ids, prop_number_create_unsigned_integer(1));
    prop_array_add_and_rel(ids, prop_number_create_integer(-2));
    // Hands the reference to ids over to d, so releasing d at the end frees the array and its
    // numbers too.
    prop_dictionary_set_and_rel(d, "ids", ids);
    char* t = prop_dictionary_externalize(d);
    KT_EXPECT_TRUE(text_is(t,
                           "<dict>\n"
                           "\t<key>ids</key>\n"
                           "\t<array>\n"
                           "\t\t<integer>0x1</integer>\n"
                           "\t\t<integer>-2</integer>\n"
                           "\t</array>\n"
                           "\t<key>name</key>\n"
                           "\t<string>wd0</string>\n"
                           "</dict>\n"));
    prop_dictionary_t back = prop_dictionary_internalize(t);
    KT_EXPECT_TRUE(prop_dictionary_equals(d, back));
    kern_free(t);
    prop_object_release(back);
    prop_object_release(d);
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(prop_xml, writes_empty_containers_escapes_and_scalars) {
    prop_fixture fx;
    prop_dictionary_t d = prop_dictionary_create();
    KT_EXPECT_TRUE(externalizes_to(d, "<dict/>\n"));
    prop_dictionary_set_and_rel(d, "e", prop_array_create());
    KT_EXPECT_TRUE(externalizes_to(d, "<dict>\n\t<key>e</key>\n\t<array/>\n</dict>\n"));
    prop_object_release(d);

    // Each object is made once, here, and given away to an array in the loop. The lines start with
    // one tab because the value sits one level deep. For the padding, "ab" is 16 bits: 011000,
    // 010110 and 0010 filled up to 001000 give Y, W and I, then one = completes the group of four.
    struct {
        prop_object_t obj;
        const char* line;
    } cases[] = {
        {prop_string_create_cstring("a<b&c>\"d\""), "\t<string>a&lt;b&amp;c&gt;\"d\"</string>\n"},
        {prop_string_create(), "\t<string/>\n"},
        {prop_number_create_unsigned_integer(255), "\t<integer>0xff</integer>\n"},
        {prop_number_create_integer(255), "\t<integer>255</integer>\n"},
        {prop_number_create_integer(INT64_MIN), "\t<integer>-9223372036854775808</integer>\n"},
        {prop_number_create_unsigned_integer(UINT64_MAX), "\t<integer>0xffffffffffffffff</integer>\n"},
        {prop_data_create_data("abc", 3), "\t<data>YWJj</data>\n"},
        {prop_data_create_data("ab", 2), "\t<data>YWI=</data>\n"},
        {prop_data_create_data("a", 1), "\t<data>YQ==</data>\n"},
        {prop_data_create_data("\xff\xfe\x00\x01", 4), "\t<data>//4AAQ==</data>\n"},
        {prop_data_create_data(nullptr, 0), "\t<data/>\n"},
        {prop_bool_create(true), "\t<true/>\n"},
        {prop_bool_create(false), "\t<false/>\n"},
    };
    for (auto& c : cases) {
        prop_array_t a = prop_array_create();
        // From here the array holds the only reference to c.obj, which therefore stays valid just
        // until a is released at the end of the round.
        prop_array_add_and_rel(a, c.obj);
        char* t = prop_array_externalize(a);
        char body[128];
        kern::snprintf(body, sizeof body, "<array>\n%s</array>\n", c.line);
        KT_EXPECT_TRUE(text_is(t, body));
        // Every text the writer makes reads back equal, <data/> included.
        prop_array_t back = prop_array_internalize(t);
        KT_EXPECT_TRUE(prop_array_equals(a, back));
        if (back != nullptr) {
            // Signedness is checked apart from equality: 0xff must come back unsigned and 255
            // signed. For objects that are not numbers the two calls need only agree.
            KT_EXPECT_EQ(prop_number_unsigned(static_cast<prop_number_t>(prop_array_get(back, 0))),
                         prop_number_unsigned(static_cast<prop_number_t>(c.obj)));
        }
        kern_free(t);
        if (back != nullptr) prop_object_release(back);
        prop_object_release(a);
    }
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(prop_xml, reads_values) {
    prop_fixture fx;
    // The integer rows fix how the text picks base and sign: 0xff is unsigned, -0x10 signed, 010
    // is octal 8, and a decimal too large stops at INT64_MAX. The data rows show that white space
    // may stand anywhere, even between the padding signs, and that a size may be decimal or hex.
    struct {
        const char* xml;
        prop_type_t type;
        bool is_unsigned;
        // Bools use it as well, 1 for true and 0 for false. An unsigned number is given as its
        // signed reading, so 0xffffffffffffffff is listed as -1.
        int64_t value;        // numbers
        const char* content;  // strings and data (with size)
        size_t size;
    } cases[] = {
        {"<integer>0xff</integer>", PROP_TYPE_NUMBER, true, 255, nullptr, 0},
        {"<integer>255</integer>", PROP_TYPE_NUMBER, false, 255, nullptr, 0},
        {"<integer>-0x10</integer>", PROP_TYPE_NUMBER, false, -16, nullptr, 0},
        {"<integer>010</integer>", PROP_TYPE_NUMBER, false, 8, nullptr, 0},
        {"<integer>12 </integer>", PROP_TYPE_NUMBER, false, 12, nullptr, 0},
        {"<integer>99999999999999999999</integer>", PROP_TYPE_NUMBER, false, INT64_MAX, nullptr, 0},
        {"<integer>0xffffffffffffffff</integer>", PROP_TYPE_NUMBER, true, -1, nullptr, 0},
        {"<string>&lt;&amp;&gt;&apos;&quot;</string>", PROP_TYPE_STRING, false, 0, "<&>'\"", 5},
        {"<string/>", PROP_TYPE_STRING, false, 0, "", 0},
        {"<string></string>", PROP_TYPE_STRING, false, 0, "", 0},
        {"<string>\xc3\xa9t\xc3\xa9</string>", PROP_TYPE_STRING, false, 0, "\xc3\xa9t\xc3\xa9", 5},
        {"<data>YWJj</data>", PROP_TYPE_DATA, false, 0, "abc", 3},
        {"<data>\n\tYW\n Jj\n</data>", PROP_TYPE_DATA, false, 0, "abc", 3},
        {"<data>YWI=</data>", PROP_TYPE_DATA, false, 0, "ab", 2},
        {"<data>YQ = = </data>", PROP_TYPE_DATA, false, 0, "a", 1},
        {"<data size=\"3\">YWJj</data>", PROP_TYPE_DATA, false, 0, "abc", 3},
        {"<data size=\"0x2\">YWI=</data>", PROP_TYPE_DATA, false, 0, "ab", 2},
        {"<data/>", PROP_TYPE_DATA, false, 0, "", 0},
        {"<data></data>", PROP_TYPE_DATA, false, 0, "", 0},
        {"<true/>", PROP_TYPE_BOOL, false, 1, nullptr, 0},
        {"<false/>", PROP_TYPE_BOOL, false, 0, nullptr, 0},
        {"<!-- c --><array/>", PROP_TYPE_ARRAY, false, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        prop_dictionary_t holder;
        prop_object_t o = read_value(c.xml, &holder);
        KT_EXPECT_EQ(prop_object_type(o), c.type);
        // The type check above has already reported the failure. The holder can still exist here,
        // if the text was read but gave no "v", and must then be released or clean() would fail as
        // well.
        if (o == nullptr) {
            if (holder != nullptr) prop_object_release(holder);
            continue;
        }
        if (c.type == PROP_TYPE_NUMBER) {
            KT_EXPECT_EQ(prop_number_unsigned(static_cast<prop_number_t>(o)), c.is_unsigned);
            KT_EXPECT_EQ(prop_number_integer_value(static_cast<prop_number_t>(o)), c.value);
        } else if (c.type == PROP_TYPE_STRING) {
            KT_EXPECT_STREQ(prop_string_cstring_nocopy(static_cast<prop_string_t>(o)), c.content);
            // Sizes count bytes, not characters: the accented string has three characters but 2 +
            // 1 + 2 = 5 bytes.
            KT_EXPECT_EQ(prop_string_size(static_cast<prop_string_t>(o)), c.size);
        } else if (c.type == PROP_TYPE_DATA) {
            KT_EXPECT_TRUE(prop_data_equals_data(static_cast<prop_data_t>(o), c.content, c.size));
        } else if (c.type == PROP_TYPE_BOOL) {
            KT_EXPECT_EQ(prop_bool_true(static_cast<prop_bool_t>(o)), c.value != 0);
        }
        // Frees o along with the dictionary, so it has to follow the last look at the value.
        prop_object_release(holder);
    }
    KT_EXPECT_TRUE(fx.clean());
}

KTEST(prop_xml, accepts_and_refuses_whole_texts) {
    prop_fixture fx;
    char k128[200], k129[200];
    char key[130];
    libkern::memset(key, 'k', 129);
    key[129] = '\0';
    kern::snprintf(k129, sizeof k129, "<plist><dict><key>%s</key><true/></dict></plist>", key);
    // The order matters: the 129 character text is printed first, then key is cut to 128 by moving
    // the zero byte forward. The markup adds 46 characters, so the longer text needs 176 bytes of
    // the 200.
    key[128] = '\0';
    kern::snprintf(k128, sizeof k128, "<plist><dict><key>%s</key><true/></dict></plist>", key);
    // Accepted are comments and declarations before the plist, text after its end, and a repeated
    // key, which leaves one entry. Refused are unknown attributes, a missing version of the
    // closing tag, an empty key and an unknown entity. Base64 must come in whole groups of four
    // with nothing after the padding, so YWJ and YQ==YQ== both fail, and a given size must fit:
    // YWJj decodes to 3 bytes, not 2.
    struct {
        const char* xml;
        int count;  // entries of the dictionary read; -1: refused
    } cases[] = {
        {"<!-- first --><?xml version=\"1.0\"?><!DOCTYPE plist x><plist version=\"1.0\"><dict/></plist>", 0},
        {"<plist version=\"1.0\"><dict><key>k</key><string>v</string></dict></plist>", 1},
        {"<plist><dict/></plist>", 0},
        {" \r\n<plist>\n<dict>\n<!-- c -->\n<key>a</key>\n<!-- d --><true/>\n</dict>\n</plist>trailing", 1},
        {"<plist><dict><key>a</key><true/><key>a</key><false/></dict></plist>", 1},
        {k128, 1},
        {k129, -1},
        {"<plist version=\"1.0\"/>", -1},
        {"<plist><array/></plist>", -1},
        {"<plist lang=\"x\"><dict/></plist>", -1},
        {"<plist><dict/>", -1},
        {"<plist><dict></plist>", -1},
        {"<plist><dict><key>a</key></dict></plist>", -1},
        {"<plist><dict><key>a</key><integer>12</integer ></dict></plist>", -1},
        {"<plist><dict><key>a</key><integer/></dict></plist>", -1},
        {"<plist><dict><key>a</key><real>1</real></dict></plist>", -1},
        {"<plist><dict><key>a</key><true></true></dict></plist>", -1},
        {"<plist><dict><key>a</key><string>&foo;</string></dict></plist>", -1},
        {"<plist><dict><key>a</key><string>x</dict></plist>", -1},
        {"<plist><dict><key>a</key><data>YQ=</data></dict></plist>", -1},
        {"<plist><dict><key>a</key><data>Y===</data></dict></plist>", -1},
        {"<plist><dict><key>a</key><data>YQ==YQ==</data></dict></plist>", -1},
        {"<plist><dict><key>a</key><data>YWJ</data></dict></plist>", -1},
        {"<plist><dict><key>a</key><data>YW*j</data></dict></plist>", -1},
        {"<plist><dict><key>a</key><data size=\"2\">YWJj</data></dict></plist>", -1},
        {"<plist><dict><key>a</key><data len=\"3\">YWJj</data></dict></plist>", -1},
        {"<plist><dict><key>a</key><array><true/></dict></array></dict></plist>", -1},
        {"<plist><dict><key>a</key><array x=\"1\"/></dict></plist>", -1},
        {"<plist><dict><key/><true/></dict></plist>", -1},
        {"<plist><dict><!-- unterminated", -1},
        {"<plist><dict><key>a</key><array><dict><key>b</key><string>deep", -1},
        {"text<plist><dict/></plist>", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        prop_dictionary_t d = prop_dictionary_internalize(c.xml);
        KT_EXPECT_EQ(d != nullptr, c.count >= 0);
        if ((d != nullptr) != (c.count >= 0)) {
            // Meant to fail: the comparison puts the text of the offending row into the report,
            // which the check above does not name.
            KT_EXPECT_STREQ(c.xml, "a text read otherwise");
        }
        if (d != nullptr) {
            KT_EXPECT_EQ(prop_dictionary_count(d), static_cast<unsigned int>(c.count));
            prop_object_release(d);
        }
        // Checked in each round, so a leak is tied to the text that caused it. The rows that break
        // off inside nested containers matter most here, as the reader must free a half-built
        // tree.
        KT_EXPECT_TRUE(fx.clean());
    }
    // The reader wants the top type it was asked for.
    KT_EXPECT_EQ(prop_array_internalize("<plist><dict/></plist>"), (prop_array_t) nullptr);
    prop_array_t a = prop_array_internalize("<plist><array><array/><dict/><integer>1</integer></array></plist>");
    // Empty containers count as elements like any other, so the array, the dictionary and the
    // number make three.
    KT_EXPECT_EQ(prop_array_count(a), 3u);
    prop_object_release(a);
    KT_EXPECT_TRUE(fx.clean());
}
