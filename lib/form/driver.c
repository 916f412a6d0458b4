/* The form request driver: the one entry through which keystrokes and
 * editing requests reach a posted form. */
#include <ctype.h>

#include "form.h"

#define IS_SHOWN(f) (((f)->opts & FIELD_OPT_SHOWN) == FIELD_OPT_SHOWN)

static void run_hook(FORM *form, form_hook hook)
{
    if (hook == 0)
        return;
    form->in_hook = 1;
    hook(form);
    form->in_hook = 0;
}

/* Follows one neighbour link from the current field until a shown field
 * turns up.  Links may form a loop that never passes the start again, so
 * the walk takes at most as many steps as the form has fields. */
static int walk_neighbours(FORM *form, int request)
{
    FIELD *start = form->fields[form->cur_field];
    FIELD *f = start;
    int steps;

    for (steps = 0; steps < form->field_count; steps++) {
        switch (request) {
        case FORM_LEFT_FIELD: f = f->left; break;
        case FORM_RIGHT_FIELD: f = f->right; break;
        case FORM_UP_FIELD: f = f->up; break;
        default: f = f->down; break;
        }
        if (f == 0 || f == start)
            return FORM_REQUEST_DENIED;
        if (IS_SHOWN(f)) {
            form->cur_field = f->index;
            return FORM_OK;
        }
    }
    return FORM_REQUEST_DENIED;
}

/* Moves to a page: restores the page when its first field cannot be
 * made current. */
static int go_to_page(FORM *form, int page)
{
    int old = form->page;

    form->page = page;
    if (_formi_pos_first_field(form) != FORM_OK) {
        form->page = old;
        return FORM_REQUEST_DENIED;
    }
    return FORM_OK;
}

static int move(FORM *form, int request)
{
    switch (request) {
    case FORM_NEXT_PAGE:
        if (form->page + 1 >= form->page_count)
            return FORM_REQUEST_DENIED;
        return go_to_page(form, form->page + 1);
    case FORM_PREV_PAGE:
        if (form->page < 1)
            return FORM_REQUEST_DENIED;
        return go_to_page(form, form->page - 1);
    case FORM_FIRST_PAGE:
        return go_to_page(form, 0);
    case FORM_LAST_PAGE:
        return go_to_page(form, form->page_count - 1);
    case FORM_NEXT_FIELD:
        return _formi_pos_new_field(form, FORMI_FORWARD, FORMI_FORM_ORDER);
    case FORM_PREV_FIELD:
        return _formi_pos_new_field(form, FORMI_BACKWARD, FORMI_FORM_ORDER);
    case FORM_FIRST_FIELD:
        form->cur_field = 0;
        return FORM_OK;
    case FORM_LAST_FIELD:
        form->cur_field = form->field_count - 1;
        return FORM_OK;
    case FORM_SNEXT_FIELD:
        return _formi_pos_new_field(form, FORMI_FORWARD, FORMI_SORTED);
    case FORM_SPREV_FIELD:
        return _formi_pos_new_field(form, FORMI_BACKWARD, FORMI_SORTED);
    case FORM_SFIRST_FIELD:
        if (form->sorted_first == 0)
            return FORM_REQUEST_DENIED;
        form->cur_field = form->sorted_first->index;
        return FORM_OK;
    case FORM_SLAST_FIELD:
        if (form->sorted_last == 0)
            return FORM_REQUEST_DENIED;
        form->cur_field = form->sorted_last->index;
        return FORM_OK;
    default:
        return walk_neighbours(form, request);
    }
}

static int at_field_start(const FIELD *f)
{
    return f->cursor_row == 0 && f->start_char == 0 && f->cursor_col == 0;
}

/* Editing requests 849-886: which request the field-editing routines
 * carry out, or FORM_REQUEST_DENIED for a read-only field. */
static int edit_request(const FORM *form, const FIELD *cur, int c)
{
    int at_start = at_field_start(cur);

    if (c == FORM_EDIT_867 && at_start && (form->opts & FORM_OPT_BACK_AT_START))
        return FORM_PREV_FIELD;
    if ((c == FORM_EDIT_863 || c == FORM_EDIT_867) && at_start &&
        (form->opts & FORM_OPT_NEXT_AT_START))
        return FORM_NEXT_FIELD;
    if (c >= FORM_EDIT_863 && c <= FORM_EDIT_WRITES_LAST && !(cur->opts & FIELD_OPT_EDITABLE))
        return FORM_REQUEST_DENIED;
    return c;
}

/* Adds a printable character at the cursor, skipping on through full
 * fields that have the skip option. */
static int add_character(FORM *form, int c)
{
    int start = form->cur_field;

    for (;;) {
        FIELD *cur = form->fields[form->cur_field];
        int from = form->cur_field;
        int status;

        if (!(cur->opts & FIELD_OPT_EDITABLE))
            return FORM_REQUEST_DENIED;
        status = _formi_add_char(cur, cur->row_pos, c);
        if (status == FORM_REQUEST_DENIED && (cur->opts & FIELD_OPT_SKIP_WHEN_FULL)) {
            status = form_driver(form, FORM_NEXT_FIELD);
            if (status != FORM_OK)
                return status;
            /* Every field full: the walk comes round to where it began. */
            if (form->cur_field == from || form->cur_field == start)
                return FORM_REQUEST_DENIED;
            continue;
        }
        if (status == FORM_NO_ROOM)
            return FORM_REQUEST_DENIED;
        return status;
    }
}

int form_driver(FORM *form, int c)
{
    int old_field, status, draw_page = 0, changed = 0;
    FIELD *cur;

    if (form == 0)
        return FORM_BAD_ARGUMENT;
    if (form->fields == 0 || form->field_count == 0)
        return FORM_INVALID_FIELD;
    if (!form->posted)
        return FORM_NOT_POSTED;
    if (form->in_hook)
        return FORM_BAD_STATE;
    if (c > FORM_MAX_REQUEST)
        return FORM_UNKNOWN_REQUEST;

    old_field = form->cur_field;
    cur = form->fields[old_field];

    if (c >= FORM_NEXT_PAGE && c <= FORM_DOWN_FIELD) {
        int page_move = c <= FORM_LAST_PAGE;

        if (_formi_validate_field(form) != FORM_OK)
            return FORM_INVALID_FIELD;
        run_hook(form, form->field_term);
        if (page_move)
            run_hook(form, form->form_term);
        status = move(form, c);
        run_hook(form, form->field_init);
        if (page_move)
            run_hook(form, form->form_init);
        if (status != FORM_OK)
            return status;
        cur = form->fields[form->cur_field];
        cur->cursor_row = 0;
        cur->start_char = 0;
        cur->cursor_col = 0;
        cur->row_pos = 0;
        _formi_init_field_xpos(cur);
        if (page_move)
            draw_page = 1;
        else
            draw_page = _formi_update_field(form, old_field);
        changed = 1;
    } else if (c >= FORM_EDIT_FIRST && c <= FORM_EDIT_LAST) {
        int request = edit_request(form, cur, c);

        if (request == FORM_REQUEST_DENIED)
            return FORM_REQUEST_DENIED;
        status = _formi_manipulate_field(form, request);
        if (status != FORM_OK)
            return status;
        draw_page = _formi_update_field(form, old_field);
        changed = 1;
    } else if (c == FORM_VALIDATE) {
        status = _formi_validate_field(form);
        if (status != FORM_OK)
            return status;
    } else if (c == FORM_NEXT_CHOICE || c == FORM_PREV_CHOICE) {
        if (_formi_field_choice(form, c)) {
            _formi_init_field_xpos(cur);
            cur->first_char_pos = 0;
            draw_page = _formi_update_field(form, old_field);
            changed = 1;
        }
    } else {
        /* The classification is defined for unsigned chars only. */
        if (c < 0 || c > 255 || !isprint(c))
            return FORM_REQUEST_DENIED;
        status = add_character(form, c);
        if (status != FORM_OK)
            return status;
        draw_page = _formi_update_field(form, form->cur_field);
        changed = 1;
    }

    if (draw_page) {
        _formi_draw_page(form);
        pos_form_cursor(form);
    } else {
        pos_form_cursor(form);
        if (!changed)
            return FORM_OK;
    }
    wrefresh(form->win);
    return FORM_OK;
}
