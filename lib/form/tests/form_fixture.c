/* The model behind form_fixture.h.  Freestanding C apart from memset and
 * memcpy: the benchmark runs it on the board's processor without a C
 * library. */
#include <string.h>

#include "form_fixture.h"

/* The cast holds because form is the first member of struct fx_form, so both addresses are equal.
   A FORM that stands outside an fx_form must not come here. */
static struct fx_form *fx_of(FORM *form)
{
    return (struct fx_form *)form;
}

static struct fx_field *model_of(FIELD *field)
{
    return (struct fx_field *)field;
}

/* A full log keeps its oldest FX_LOG_MAX entries and only counts the later ones, so what is stored
   is an unbroken run from the start. */
static void record(struct fx_form *fx, enum fx_call call, int a, int b, int c)
{
    struct fx_record *r;

    if (fx->nlog == FX_LOG_MAX) {
        fx->log_lost++;
        return;
    }
    r = &fx->log[fx->nlog++];
    r->call = call;
    r->a = a;
    r->b = b;
    r->c = c;
}

/* Fields know their index but not their form; there is one form model at
 * a time in every program that uses the fixture. */
static struct fx_form *current_fx;

/* Also makes fx the form that calls given only a FIELD or a WINDOW are recorded in. Initialising a
   second form sends those records there. */
void fx_init(struct fx_form *fx, int page_count)
{
    memset(fx, 0, sizeof *fx);
    fx->form.posted = 1;
    fx->form.page_count = page_count;
    fx->form.win = &fx->win;
    current_fx = fx;
}

/* Relies on the zeroed memory from fx_init: len starts at 0 and no terminator is written. A
   refused field changes nothing, so the next call gets the same index. */
int fx_add_field(struct fx_form *fx, int page, unsigned int width, unsigned int opts, const char *text)
{
    int i = fx->form.field_count;
    struct fx_field *m;

    if (i == FX_MAX_FIELDS || width == 0 || width > FX_MAX_WIDTH)
        return -1;
    m = &fx->fields[i];
    m->field.opts = opts;
    m->field.index = i;
    m->width = width;
    m->page = page;
    /* Text longer than the field is cut: "abcd" in width 3 is stored as "abc". buf has one byte
       more than the greatest width, so a zero follows even a full field. */
    while (text && text[m->len] && m->len < width) {
        m->buf[m->len] = text[m->len];
        m->len++;
    }
    fx->ptrs[i] = &m->field;
    /* Marks the entry as not filled; fx_finish looks for this. */
    fx->sorted[i] = -1;
    fx->form.field_count = i + 1;
    return i;
}

void fx_finish(struct fx_form *fx)
{
    int i, n = fx->form.field_count;

    /* With no fields the pointers are null and sorted is not read, as n - 1 would be -1. */
    fx->form.fields = n ? fx->ptrs : 0;
    for (i = 0; i < n; i++)
        if (fx->sorted[i] < 0 || fx->sorted[i] >= n)
            break;
    /* The scan stopped early, so at least one entry is out of range and the whole order is
       replaced. With three fields, 2, -1, 0 becomes 0, 1, 2. */
    if (i < n)
        for (i = 0; i < n; i++)
            fx->sorted[i] = i;
    fx->form.sorted_first = n ? fx->ptrs[fx->sorted[0]] : 0;
    fx->form.sorted_last = n ? fx->ptrs[fx->sorted[n - 1]] : 0;
}

/* Sets all four links at once, so a negative argument also removes a link made earlier. The
   indices are not range-checked; the caller must pass existing fields. */
void fx_link(struct fx_form *fx, int i, int up, int down, int left, int right)
{
    FIELD *f = &fx->fields[i].field;

    f->up = up < 0 ? 0 : &fx->fields[up].field;
    f->down = down < 0 ? 0 : &fx->fields[down].field;
    f->left = left < 0 ? 0 : &fx->fields[left].field;
    f->right = right < 0 ? 0 : &fx->fields[right].field;
}

static void hook(FORM *form, enum fx_call call)
{
    struct fx_form *fx = fx_of(form);

    /* Recorded before the nested request, so the hook's entry comes ahead of whatever that request
       causes. */
    record(fx, call, form->cur_field, form->page, 0);
    /* hook_request stays set, so later hooks feed it too. hook_result keeps the result of the hook
       that finished last. */
    if (fx->hook_request)
        fx->hook_result = form_driver(form, fx->hook_request);
}

static void hook_field_init(FORM *form) { hook(form, FX_FIELD_INIT); }
static void hook_field_term(FORM *form) { hook(form, FX_FIELD_TERM); }
static void hook_form_init(FORM *form) { hook(form, FX_FORM_INIT); }
static void hook_form_term(FORM *form) { hook(form, FX_FORM_TERM); }

void fx_hooks(struct fx_form *fx)
{
    fx->form.field_init = hook_field_init;
    fx->form.field_term = hook_field_term;
    fx->form.form_init = hook_form_init;
    fx->form.form_term = hook_form_term;
}

void fx_clear_log(struct fx_form *fx)
{
    fx->nlog = 0;
    fx->log_lost = 0;
}

static int shown_on_page(const struct fx_form *fx, int i, int page)
{
    const struct fx_field *m = &fx->fields[i];

    /* Compares with the whole mask, since a plain nonzero test would accept a field that has only
       some of its bits. */
    return m->page == page && (m->field.opts & FIELD_OPT_SHOWN) == FIELD_OPT_SHOWN;
}

/* Reading the forced result clears it, so it applies to one move and the next one works normally. */
static int take_move_result(struct fx_form *fx)
{
    int r = fx->move_result;

    fx->move_result = 0;
    return r;
}

/* Form or sorted order, forward or backward, within the current page and
 * round to the start; a page whose only shown field is the current one
 * leaves it current. */
static int step_field(struct fx_form *fx, unsigned int direction, unsigned int use_sorted)
{
    int n = fx->form.field_count, at = fx->form.cur_field, k;

    /* at is a position in the order being walked. In sorted order the current field's position
       must first be looked up; in form order it is the field index itself. */
    if (use_sorted)
        for (at = 0; at < n && fx->sorted[at] != fx->form.cur_field; at++)
            ;
    /* Running k up to n brings the walk back to the current field last, after every other field
       has been tried. With no fields the loop does not run and the move is denied. */
    for (k = 1; k <= n; k++) {
        /* Adding n keeps the backward sum from going negative, where % would give a negative
           index. With four fields, back from 0 gives (0 - 1 + 4) % 4 = 3, and forward from 3 gives
           0. */
        int pos = direction == FORMI_FORWARD ? (at + k) % n : (at - k + n) % n;
        int i = use_sorted ? fx->sorted[pos] : pos;

        if (shown_on_page(fx, i, fx->form.page)) {
            fx->form.cur_field = i;
            return FORM_OK;
        }
    }
    return FORM_REQUEST_DENIED;
}

int _formi_validate_field(FORM *form)
{
    struct fx_form *fx = fx_of(form);

    record(fx, FX_VALIDATE, form->cur_field, 0, 0);
    /* The result is preset for the field; the buffer is not looked at. */
    return fx->fields[form->cur_field].validate_result;
}

int _formi_pos_first_field(FORM *form)
{
    struct fx_form *fx = fx_of(form);
    int i, r;

    /* Recorded before the forced result is taken, so a move made to fail still shows in the log. */
    record(fx, FX_POS_FIRST, form->page, 0, 0);
    if ((r = take_move_result(fx)) != 0)
        return r;
    for (i = 0; i < form->field_count; i++)
        if (shown_on_page(fx, i, form->page)) {
            form->cur_field = i;
            return FORM_OK;
        }
    return FORM_REQUEST_DENIED;
}

int _formi_pos_new_field(FORM *form, unsigned int direction, unsigned int use_sorted)
{
    struct fx_form *fx = fx_of(form);
    int r;

    record(fx, FX_POS_NEW, (int)direction, (int)use_sorted, 0);
    if ((r = take_move_result(fx)) != 0)
        return r;
    return step_field(fx, direction, use_sorted);
}

/* row_pos counts from the start of the text, cursor_col from start_char: position 7 with
   start_char 5 is column 2. */
static void set_cursor(struct fx_field *m, unsigned int pos)
{
    m->field.row_pos = pos;
    m->field.cursor_col = pos - m->field.start_char;
}

/* pos must be below len; on an empty field the decrement would wrap. Removing position 1 of "abcd"
   shifts "cd" left and zeroes the freed last byte, leaving "acd" terminated. */
static void remove_char(struct fx_field *m, unsigned int pos)
{
    unsigned int i;

    for (i = pos; i + 1 < m->len; i++)
        m->buf[i] = m->buf[i + 1];
    m->buf[--m->len] = 0;
}

/* The editing requests the model knows; the others succeed and do nothing. */
enum {
    /* form-script's request table carries the same values, so a change here needs one there. */
    FX_NEXT_CHAR = 849,
    FX_PREV_CHAR = 850,
    FX_BEGIN_FIELD = 851,
    FX_END_FIELD = 852,
    FX_DELETE_CHAR = 863,
    FX_CLEAR_TO_END = 864,
    FX_DELETE_PREV = 867,
};

int _formi_manipulate_field(FORM *form, int c)
{
    struct fx_form *fx = fx_of(form);
    struct fx_field *m = &fx->fields[form->cur_field];
    unsigned int pos = m->field.row_pos;

    record(fx, FX_MANIPULATE, c, 0, 0);
    switch (c) {
    /* Steps directly, without going through _formi_pos_new_field: no FX_POS_NEW is recorded and a
       pending move_result is left for a later move. */
    case FORM_NEXT_FIELD:
        return step_field(fx, FORMI_FORWARD, FORMI_FORM_ORDER);
    case FORM_PREV_FIELD:
        return step_field(fx, FORMI_BACKWARD, FORMI_FORM_ORDER);
    case FX_NEXT_CHAR:
        /* The cursor may rest at len, one past the last character, which is where typing appends. */
        if (pos >= m->len)
            return FORM_REQUEST_DENIED;
        set_cursor(m, pos + 1);
        return FORM_OK;
    case FX_PREV_CHAR:
        if (pos == 0)
            return FORM_REQUEST_DENIED;
        set_cursor(m, pos - 1);
        return FORM_OK;
    case FX_BEGIN_FIELD:
        set_cursor(m, 0);
        return FORM_OK;
    case FX_END_FIELD:
        set_cursor(m, m->len);
        return FORM_OK;
    case FX_DELETE_CHAR:
        if (pos >= m->len)
            return FORM_REQUEST_DENIED;
        remove_char(m, pos);
        return FORM_OK;
    case FX_CLEAR_TO_END:
        while (m->len > pos)
            m->buf[--m->len] = 0;
        return FORM_OK;
    case FX_DELETE_PREV:
        if (pos == 0)
            return FORM_REQUEST_DENIED;
        /* With "abc" and the cursor at 2, this removes "b" and leaves the cursor at 1, before "c". */
        remove_char(m, pos - 1);
        set_cursor(m, pos - 1);
        return FORM_OK;
    default:
        return FORM_OK;
    }
}

int _formi_add_char(FIELD *field, unsigned int pos, int c)
{
    struct fx_field *m = model_of(field);
    unsigned int i;

    /* Logs the position as the caller gave it, before it is limited to the text length. */
    record(current_fx, FX_ADD_CHAR, field->index, (int)pos, c);
    /* A forced result leaves the buffer and the cursor untouched. */
    if (m->add_result)
        return m->add_result;
    if (m->len >= m->width)
        return FORM_REQUEST_DENIED;
    if (pos > m->len)
        pos = m->len;
    /* Shifts from the end so that no character is overwritten before it is moved. The byte after
       the text needs no write: bytes beyond len are kept zero by all the editing functions. */
    for (i = m->len; i > pos; i--)
        m->buf[i] = m->buf[i - 1];
    m->buf[pos] = (char)c;
    m->len++;
    set_cursor(m, pos + 1);
    return FORM_OK;
}

/* Returns 1 when the current field lies on another page, after making that page current, and 0
   otherwise. old_field is only recorded. */
int _formi_update_field(FORM *form, int old_field)
{
    struct fx_form *fx = fx_of(form);
    int page = fx->fields[form->cur_field].page;

    record(fx, FX_UPDATE, old_field, 0, 0);
    if (page == form->page)
        return 0;
    form->page = page;
    return 1;
}

int _formi_field_choice(FORM *form, int c)
{
    struct fx_form *fx = fx_of(form);
    struct fx_field *m = &fx->fields[form->cur_field];
    const char *old, *text;
    unsigned int n;

    record(fx, FX_CHOICE, c, 0, 0);
    if (m->nchoices == 0)
        return 0;
    old = m->choices[m->choice];
    /* Going back adds nchoices - 1 to avoid a negative remainder: with three choices, 0 becomes (0
       + 2) % 3 = 2. Any request other than FORM_NEXT_CHOICE goes back. choice starts at 0, so the
       first step forward selects the second entry, whatever the buffer holds. */
    m->choice = (m->choice + (c == FORM_NEXT_CHOICE ? 1 : m->nchoices - 1)) % m->nchoices;
    text = m->choices[m->choice];
    /* Compares pointers, not text; a field with a single choice comes out here as unchanged. */
    if (text == old)
        return 0;
    for (n = 0; text[n] && n < m->width; n++)
        m->buf[n] = text[n];
    m->len = n;
    /* Clears up to and including buf[width], so nothing of a longer earlier choice remains. */
    while (n <= m->width)
        m->buf[n++] = 0;
    /* cursor_col keeps its old value until _formi_init_field_xpos or set_cursor computes it. */
    m->field.row_pos = m->len;
    return 1;
}

void _formi_init_field_xpos(FIELD *field)
{
    record(current_fx, FX_INIT_XPOS, field->index, 0, 0);
    field->cursor_col = field->row_pos - field->start_char;
}

void _formi_draw_page(FORM *form)
{
    record(fx_of(form), FX_DRAW_PAGE, form->page, 0, 0);
}

int pos_form_cursor(FORM *form)
{
    record(fx_of(form), FX_POS_CURSOR, form->cur_field, 0, 0);
    return FORM_OK;
}

int wrefresh(WINDOW *win)
{
    /* A WINDOW does not lead back to its form, so the record goes to the current one. */
    record(current_fx, FX_REFRESH, 0, 0, 0);
    win->refreshes++;
    return FORM_OK;
}
