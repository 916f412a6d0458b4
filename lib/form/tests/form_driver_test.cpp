// The request driver over the fixture's model of the rest of the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <ctype.h>

#include <string>
#include <vector>

#include "form_fixture.h"
#include "fx_trace.hpp"

// The host's character classification table reaches to 255 only.  This
// program's table continues past it with every class set, so a character
// above 255 handed to the classification shows up as printable instead of
// reading whatever lies after the host's table.
#ifndef __GLIBC__
#error "the classification table below is the host C library's"
#endif
extern "C" const unsigned short** __ctype_b_loc(void)
{
    static unsigned short table[128 + FORM_MAX_CHAR + 1];
    static const unsigned short* base;
    if (!base) {
        using loc_fn = const unsigned short** (*)(void);
        auto host = reinterpret_cast<loc_fn>(dlsym(RTLD_NEXT, "__ctype_b_loc"));
        const unsigned short* host_table = *host();
        for (int c = -128; c <= FORM_MAX_CHAR; c++)
            table[128 + c] = c <= 255 ? host_table[c] : 0xffff;
        base = table + 128;
    }
    return &base;
}

namespace {

constexpr unsigned kEdit = FIELD_OPT_SHOWN | FIELD_OPT_EDITABLE;
constexpr unsigned kSkip = kEdit | FIELD_OPT_SKIP_WHEN_FULL;
constexpr unsigned kReadOnly = FIELD_OPT_SHOWN;

struct Spec {
    int page;
    unsigned width;
    unsigned opts;
    const char* text;
};

class Driver : public ::testing::Test {
protected:
    fx_form fx;
    FORM* form = &fx.form;

    void build(int pages, std::vector<Spec> specs, bool hooks = true)
    {
        fx_init(&fx, pages);
        for (const Spec& s : specs)
            ASSERT_GE(fx_add_field(&fx, s.page, s.width, s.opts, s.text), 0);
        fx_finish(&fx);
        if (hooks)
            fx_hooks(&fx);
    }
    FIELD& field(int i) { return fx.fields[i].field; }
    std::string text(int i) const { return fx.fields[i].buf; }
    // The request's result and the calls it made.
    std::pair<int, std::string> drive(int c)
    {
        fx_clear_log(&fx);
        int r = form_driver(form, c);
        return {r, fx_trace(fx)};
    }
};

// Two pages: fields 0-1 on page 0, 2-4 on page 1.
const std::vector<Spec> kTwoPages = {
    {0, 4, kEdit, ""}, {0, 4, kEdit, ""}, {1, 4, kEdit, ""}, {1, 4, kEdit, ""}, {1, 4, kEdit, ""},
};

TEST_F(Driver, ChecksComeInOrder)
{
    EXPECT_EQ(form_driver(nullptr, 'a'), FORM_BAD_ARGUMENT);

    build(1, {});
    form->posted = 0;
    EXPECT_EQ(form_driver(form, 'a'), FORM_INVALID_FIELD) << "no fields";
    build(1, {{0, 4, kEdit, ""}});
    form->fields = nullptr;
    form->posted = 0;
    EXPECT_EQ(form_driver(form, 'a'), FORM_INVALID_FIELD) << "no field array";
    build(1, {{0, 4, kEdit, ""}});
    form->field_count = 0;
    form->posted = 0;
    EXPECT_EQ(form_driver(form, 'a'), FORM_INVALID_FIELD) << "an empty one";

    build(1, {{0, 4, kEdit, ""}});
    form->posted = 0;
    form->in_hook = 1;
    for (int c = -1; c <= FORM_MAX_REQUEST + 1; c++)
        ASSERT_EQ(form_driver(form, c), FORM_NOT_POSTED) << c;
    form->posted = 1;
    EXPECT_EQ(form_driver(form, FORM_MAX_REQUEST + 1), FORM_BAD_STATE);
    form->in_hook = 0;
    EXPECT_EQ(drive(FORM_MAX_REQUEST + 1), std::make_pair(FORM_UNKNOWN_REQUEST, std::string()));
    EXPECT_EQ(form_driver(form, 100000), FORM_UNKNOWN_REQUEST);
}

TEST_F(Driver, HookCallingTheDriverIsRefused)
{
    build(2, kTwoPages);
    fx.hook_request = 'x';
    auto [r, calls] = drive(FORM_NEXT_PAGE);
    EXPECT_EQ(r, FORM_OK);
    EXPECT_EQ(fx.hook_result, FORM_BAD_STATE);
    EXPECT_EQ(calls.find("add:"), std::string::npos) << calls;
    EXPECT_EQ(form->in_hook, 0);
    fx.hook_request = 0;
    EXPECT_EQ(form_driver(form, 'x'), FORM_OK) << "the status is cleared after the hooks";
}

struct PageCase {
    int start;
    int request;
    int result;
    int page;
    int field;
};

TEST_F(Driver, PageMovesStayWithinThePages)
{
    const PageCase cases[] = {
        {0, FORM_PREV_PAGE, FORM_REQUEST_DENIED, 0, 0},
        {2, FORM_NEXT_PAGE, FORM_REQUEST_DENIED, 2, 3},
        {0, FORM_NEXT_PAGE, FORM_OK, 1, 1},
        {2, FORM_PREV_PAGE, FORM_OK, 1, 1},
        {2, FORM_FIRST_PAGE, FORM_OK, 0, 0},
        {0, FORM_LAST_PAGE, FORM_OK, 2, 3},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.start << " request " << c.request);
        build(3, {{0, 4, kEdit, ""}, {1, 4, kEdit, ""}, {1, 4, kEdit, ""}, {2, 4, kEdit, ""}});
        form->page = c.start;
        form->cur_field = c.start == 0 ? 0 : 3;
        EXPECT_EQ(form_driver(form, c.request), c.result);
        EXPECT_EQ(form->page, c.page);
        EXPECT_EQ(form->cur_field, c.field);
    }
}

TEST_F(Driver, PageWithoutAFieldToEnterIsRestored)
{
    build(2, {{0, 4, kEdit, ""}, {1, 4, kEdit & ~FIELD_OPT_ACTIVE, ""}});
    auto [r, calls] = drive(FORM_NEXT_PAGE);
    EXPECT_EQ(r, FORM_REQUEST_DENIED);
    EXPECT_EQ(form->page, 0);
    EXPECT_EQ(calls, "validate:0 field-term:0/0 form-term:0/0 first-field:1 field-init:0/0 form-init:0/0");
}

TEST_F(Driver, PageMoveRunsHooksAroundTheMove)
{
    build(2, kTwoPages);
    field(2).row_pos = field(2).cursor_col = 3;
    field(2).start_char = 1;
    auto [r, calls] = drive(FORM_NEXT_PAGE);
    EXPECT_EQ(r, FORM_OK);
    EXPECT_EQ(calls, "validate:0 field-term:0/0 form-term:0/0 first-field:1 field-init:2/1 form-init:2/1 "
                     "xpos:2 draw:1 cursor:2 refresh");
    EXPECT_EQ(field(2).row_pos, 0u);
    EXPECT_EQ(field(2).start_char, 0u);
    EXPECT_EQ(field(2).cursor_col, 0u);
}

TEST_F(Driver, FailedMoveReturnsItsErrorAfterTheInitialisationHooks)
{
    build(2, kTwoPages);
    fx.move_result = FORM_NO_ROOM;
    auto [r, calls] = drive(FORM_NEXT_FIELD);
    EXPECT_EQ(r, FORM_NO_ROOM);
    EXPECT_EQ(calls, "validate:0 field-term:0/0 new-field:fwd field-init:0/0");

    build(1, {{0, 4, kEdit, ""}, {0, 4, kEdit, ""}}, false);
    fx.move_result = FORM_NO_ROOM;
    EXPECT_EQ(drive(FORM_NEXT_FIELD), std::make_pair(FORM_NO_ROOM, std::string("validate:0 new-field:fwd")))
        << "no hooks set";
}

TEST_F(Driver, FailedValidationStopsEveryMoveBeforeItsHooks)
{
    for (int c = FORM_NEXT_PAGE; c <= FORM_DOWN_FIELD; c++) {
        build(2, kTwoPages);
        fx_link(&fx, 0, 1, 1, 1, 1);
        fx.fields[0].validate_result = FORM_INVALID_FIELD;
        EXPECT_EQ(drive(c), std::make_pair(FORM_INVALID_FIELD, std::string("validate:0"))) << c;
        EXPECT_EQ(form->cur_field, 0);
        EXPECT_EQ(form->page, 0);
    }
}

struct FieldCase {
    int request;
    int start;
    int field;
};

TEST_F(Driver, FieldMoves)
{
    // Page 0 holds 0-3 with 2 inactive, page 1 holds 4; sorted order 3 0 2 4 1.
    const FieldCase cases[] = {
        {FORM_NEXT_FIELD, 1, 3},   {FORM_NEXT_FIELD, 3, 0},   {FORM_PREV_FIELD, 0, 3},
        {FORM_FIRST_FIELD, 3, 0},  {FORM_SNEXT_FIELD, 3, 0},  {FORM_SNEXT_FIELD, 0, 1},
        {FORM_SPREV_FIELD, 1, 0},  {FORM_SPREV_FIELD, 3, 1},  {FORM_SFIRST_FIELD, 1, 3},
        {FORM_SLAST_FIELD, 3, 1},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << c.request << " from " << c.start);
        fx_init(&fx, 2);
        for (int i = 0; i < 4; i++)
            fx_add_field(&fx, 0, 4, i == 2 ? kEdit & ~FIELD_OPT_ACTIVE : kEdit, "ab");
        fx_add_field(&fx, 1, 4, kEdit, "");
        const int sorted[] = {3, 0, 2, 4, 1};
        for (int i = 0; i < 5; i++)
            fx.sorted[i] = sorted[i];
        fx_finish(&fx);
        fx_hooks(&fx);
        form->cur_field = c.start;
        field(c.field).row_pos = 2;
        auto [r, calls] = drive(c.request);
        EXPECT_EQ(r, FORM_OK);
        EXPECT_EQ(form->cur_field, c.field);
        EXPECT_EQ(field(c.field).row_pos, 0u);
        std::string s = std::to_string(c.start), f = std::to_string(c.field);
        EXPECT_EQ(calls.substr(calls.find("field-init")),
                  "field-init:" + f + "/0 xpos:" + f + " update:" + s + " cursor:" + f + " refresh");
    }
}

TEST_F(Driver, FieldMoveOntoAnotherPageRedrawsIt)
{
    build(2, kTwoPages);
    auto [r, calls] = drive(FORM_LAST_FIELD);
    EXPECT_EQ(r, FORM_OK);
    EXPECT_EQ(form->page, 1);
    EXPECT_EQ(calls, "validate:0 field-term:0/0 field-init:4/0 xpos:4 update:0 draw:1 cursor:4 refresh");
}

TEST_F(Driver, NonPrintableCharactersAreRefused)
{
    build(1, {{0, 4, kEdit, ""}});
    std::vector<int> refused = {-1, 0, 7, 31, 127, 255};
    for (int c = 256; c <= FORM_MAX_CHAR; c++)
        refused.push_back(c);
    const unsigned short* classes = *__ctype_b_loc();
    ASSERT_TRUE((classes['a'] & _ISprint) && !(classes[7] & _ISprint) && (classes[300] & _ISprint));
    for (int c : refused) {
        EXPECT_EQ(drive(c), std::make_pair(FORM_REQUEST_DENIED, std::string())) << c;
    }
    EXPECT_EQ(text(0), "");
}

TEST_F(Driver, CharacterGoesInAtTheCursor)
{
    build(1, {{0, 4, kEdit, "ac"}});
    field(0).row_pos = field(0).cursor_col = 1;
    auto [r, calls] = drive('b');
    EXPECT_EQ(r, FORM_OK);
    EXPECT_EQ(calls, "add:0@1'b' update:0 cursor:0 refresh");
    EXPECT_EQ(text(0), "abc");

    build(1, {{0, 4, kReadOnly, "ac"}});
    EXPECT_EQ(drive('b'), std::make_pair(FORM_REQUEST_DENIED, std::string()));
}

TEST_F(Driver, FullFieldSkipsOnOnlyWithTheOption)
{
    build(1, {{0, 2, kSkip, "ab"}, {0, 2, kEdit, ""}});
    field(0).row_pos = 2;
    auto [r, calls] = drive('c');
    EXPECT_EQ(r, FORM_OK);
    EXPECT_EQ(calls, "add:0@2'c' validate:0 field-term:0/0 new-field:fwd field-init:1/0 xpos:1 update:0 "
                     "cursor:1 refresh add:1@0'c' update:1 cursor:1 refresh");
    EXPECT_EQ(text(0), "ab");
    EXPECT_EQ(text(1), "c");
    EXPECT_EQ(form->cur_field, 1);

    build(1, {{0, 2, kEdit, "ab"}, {0, 2, kEdit, ""}});
    field(0).row_pos = 2;
    EXPECT_EQ(drive('c'), std::make_pair(FORM_REQUEST_DENIED, std::string("add:0@2'c'")));
    EXPECT_EQ(text(0), "ab");
    EXPECT_EQ(text(1), "");
    EXPECT_EQ(form->cur_field, 0);
}

TEST_F(Driver, SkippingEndsWhereItBegan)
{
    build(1, {{0, 2, kSkip, "ab"}});
    EXPECT_EQ(form_driver(form, 'c'), FORM_REQUEST_DENIED) << "the only field";
    EXPECT_EQ(text(0), "ab");

    build(1, {{0, 1, kSkip, "a"}, {0, 1, kSkip, "b"}, {0, 1, kSkip, "c"}});
    form->cur_field = 1;
    auto [r, calls] = drive('d');
    EXPECT_EQ(r, FORM_REQUEST_DENIED) << "every field full";
    EXPECT_EQ(form->cur_field, 1);
    EXPECT_EQ(fx.log_lost, 0) << calls;
}

TEST_F(Driver, SkipPassesOnTheNextFieldsRefusal)
{
    struct {
        unsigned next_opts;
        int validate;
        int add;
        int result;
    } cases[] = {
        {kReadOnly, FORM_OK, 0, FORM_REQUEST_DENIED},
        {kEdit, FORM_INVALID_FIELD, 0, FORM_INVALID_FIELD},
        {kEdit, FORM_OK, FORM_NO_ROOM, FORM_REQUEST_DENIED},
        {kEdit, FORM_OK, FORM_INVALID_FIELD, FORM_INVALID_FIELD},
    };
    for (const auto& c : cases) {
        build(1, {{0, 1, kSkip, "a"}, {0, 2, c.next_opts, ""}});
        fx.fields[0].validate_result = c.validate;
        fx.fields[1].add_result = c.add;
        EXPECT_EQ(form_driver(form, 'b'), c.result) << c.next_opts << " " << c.validate << " " << c.add;
        EXPECT_EQ(text(1), "");
    }
}

TEST_F(Driver, NeighbourWalks)
{
    // 0 is the start; 1 and 3 are inactive.
    struct {
        int request;
        int links[4][4]; // per field: up, down, left, right
        int result;
        int field;
    } cases[] = {
        {FORM_LEFT_FIELD, {{-1, -1, -1, 2}, {}, {}, {}}, FORM_REQUEST_DENIED, 0},
        {FORM_RIGHT_FIELD, {{-1, -1, -1, 2}, {}, {}, {}}, FORM_OK, 2},
        {FORM_RIGHT_FIELD, {{-1, -1, -1, 1}, {-1, -1, -1, 3}, {}, {-1, -1, -1, 2}}, FORM_OK, 2},
        {FORM_UP_FIELD, {{1, -1, -1, -1}, {2, -1, -1, -1}, {}, {}}, FORM_OK, 2},
        {FORM_DOWN_FIELD, {{-1, 3, -1, -1}, {}, {}, {-1, 2, -1, -1}}, FORM_OK, 2},
        {FORM_DOWN_FIELD, {{-1, 3, -1, -1}, {}, {}, {-1, -1, -1, -1}}, FORM_REQUEST_DENIED, 0},
        {FORM_LEFT_FIELD, {{-1, -1, 1, -1}, {-1, -1, 0, -1}, {}, {}}, FORM_REQUEST_DENIED, 0},
        // 0 -> 1 -> 3 -> 1 ..., never passing 0 again
        {FORM_LEFT_FIELD, {{-1, -1, 1, -1}, {-1, -1, 3, -1}, {}, {-1, -1, 1, -1}}, FORM_REQUEST_DENIED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case of request " << c.request << " ending " << c.field);
        build(1, {{0, 4, kEdit, ""},
                  {0, 4, kEdit & ~FIELD_OPT_ACTIVE, ""},
                  {0, 4, kEdit, ""},
                  {0, 4, kEdit & ~FIELD_OPT_VISIBLE, ""}});
        for (int i = 0; i < 4; i++) {
            const int* l = c.links[i];
            bool none = !l[0] && !l[1] && !l[2] && !l[3];
            fx_link(&fx, i, none ? -1 : l[0], none ? -1 : l[1], none ? -1 : l[2], none ? -1 : l[3]);
        }
        EXPECT_EQ(form_driver(form, c.request), c.result);
        EXPECT_EQ(form->cur_field, c.field);
    }
}

TEST_F(Driver, StartOfFieldRules)
{
    enum { kStart, kMidColumn, kMidStartChar, kMidRow };
    struct {
        int request;
        unsigned form_opts;
        unsigned opts;
        int where;
        int result; // the request carried out, or the error
    } cases[] = {
        {FORM_EDIT_863, 0x2, kReadOnly, kStart, FORM_NEXT_FIELD},
        {FORM_EDIT_863, 0x1, kReadOnly, kStart, FORM_REQUEST_DENIED},
        {FORM_EDIT_863, 0x1, kEdit, kStart, FORM_EDIT_863},
        {FORM_EDIT_863, 0x2, kReadOnly, kMidColumn, FORM_REQUEST_DENIED},
        {FORM_EDIT_863, 0x2, kEdit, kMidColumn, FORM_EDIT_863},
        {FORM_EDIT_867, 0x1, kReadOnly, kStart, FORM_PREV_FIELD},
        {FORM_EDIT_867, 0x3, kReadOnly, kStart, FORM_PREV_FIELD},
        {FORM_EDIT_867, 0x2, kReadOnly, kStart, FORM_NEXT_FIELD},
        {FORM_EDIT_867, 0x0, kReadOnly, kStart, FORM_REQUEST_DENIED},
        {FORM_EDIT_867, 0x0, kEdit, kStart, FORM_EDIT_867},
        {FORM_EDIT_867, 0x1, kEdit, kMidStartChar, FORM_EDIT_867},
        {FORM_EDIT_867, 0x3, kReadOnly, kMidRow, FORM_REQUEST_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request << " options " << c.form_opts << " field " << c.opts
                                        << " position " << c.where);
        build(1, {{0, 4, kEdit, "ab"}, {0, 4, c.opts, "ab"}, {0, 4, kEdit, "ab"}});
        form->cur_field = 1;
        form->opts = c.form_opts;
        field(1).row_pos = 1; // the editing routines' own business
        field(1).cursor_col = c.where == kMidColumn ? 1 : 0;
        field(1).start_char = c.where == kMidStartChar ? 1 : 0;
        field(1).cursor_row = c.where == kMidRow ? 1 : 0;
        auto [r, calls] = drive(c.request);
        if (c.result == FORM_REQUEST_DENIED) {
            EXPECT_EQ(r, FORM_REQUEST_DENIED);
            EXPECT_EQ(calls, "");
            continue;
        }
        EXPECT_EQ(r, FORM_OK);
        int now = c.result == FORM_NEXT_FIELD ? 2 : c.result == FORM_PREV_FIELD ? 0 : 1;
        EXPECT_EQ(form->cur_field, now);
        EXPECT_EQ(calls, "edit:" + std::to_string(c.result) + " update:1 cursor:" + std::to_string(now) +
                             " refresh") << "no hooks, no validation";
    }
}

TEST_F(Driver, EditingRequestsAndReadOnlyFields)
{
    for (int c = FORM_EDIT_FIRST; c <= FORM_EDIT_LAST; c++) {
        bool needs_edit = c >= 864 && c <= 874 && c != FORM_EDIT_867;
        build(1, {{0, 4, kReadOnly, "ab"}});
        field(0).row_pos = field(0).cursor_col = 1;
        auto [r, calls] = drive(c);
        if (needs_edit || c == FORM_EDIT_863 || c == FORM_EDIT_867) {
            EXPECT_EQ(r, FORM_REQUEST_DENIED) << c;
            EXPECT_EQ(calls, "") << c;
        } else {
            EXPECT_EQ(r, FORM_OK) << c;
            EXPECT_EQ(calls, "edit:" + std::to_string(c) + " update:0 cursor:0 refresh") << c;
        }
        build(1, {{0, 4, kEdit, "ab"}});
        field(0).row_pos = field(0).cursor_col = 1;
        EXPECT_EQ(form_driver(form, c), FORM_OK) << c;
    }
}

TEST_F(Driver, FailedEditIsReturnedWithoutRefresh)
{
    build(1, {{0, 4, kEdit, "ab"}});
    field(0).row_pos = field(0).cursor_col = 2;
    EXPECT_EQ(drive(849), std::make_pair(FORM_REQUEST_DENIED, std::string("edit:849")));
}

TEST_F(Driver, ValidationRequestReturnsTheResult)
{
    build(1, {{0, 4, kEdit, "ab"}});
    EXPECT_EQ(drive(FORM_VALIDATE), std::make_pair(FORM_OK, std::string("validate:0 cursor:0")));
    fx.fields[0].validate_result = FORM_INVALID_FIELD;
    EXPECT_EQ(drive(FORM_VALIDATE), std::make_pair(FORM_INVALID_FIELD, std::string("validate:0")));
}

TEST_F(Driver, ChoiceResetsThePositionOnlyOnAChange)
{
    static const char one[] = "one", two[] = "two";
    for (int c : {FORM_NEXT_CHOICE, FORM_PREV_CHOICE}) {
        build(1, {{0, 4, kEdit, "one"}});
        fx.fields[0].choices[0] = one;
        fx.fields[0].nchoices = 1;
        field(0).first_char_pos = 2;
        field(0).row_pos = field(0).cursor_col = 1;
        EXPECT_EQ(drive(c), std::make_pair(FORM_OK, "choice:" + std::to_string(c) + " cursor:0"));
        EXPECT_EQ(field(0).first_char_pos, 2u);
        EXPECT_EQ(fx.win.refreshes, 0);

        fx.fields[0].choices[1] = two;
        fx.fields[0].nchoices = 2;
        EXPECT_EQ(drive(c),
                  std::make_pair(FORM_OK, "choice:" + std::to_string(c) + " xpos:0 update:0 cursor:0 refresh"));
        EXPECT_EQ(text(0), "two");
        EXPECT_EQ(field(0).first_char_pos, 0u);
        EXPECT_EQ(field(0).cursor_col, 3u);
    }
}

} // namespace
