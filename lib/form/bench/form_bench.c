/* Emulated instructions of form_driver (tools/bench-kernel.sh): ROUNDS of
 * one operation, either through the driver or as the very calls the
 * driver makes into the fixture, so the difference of two runs over
 * ROUNDS is the driver's own cost per operation.
 *   OP 1: a typed character; OP 2: a next-field request.
 *   FIXTURE_ONLY 1: the fixture's calls without the driver. */
#include "rt/rt.h"

#include "form_fixture.h"

#ifndef ROUNDS
#define ROUNDS 1000
#endif

static struct fx_form fx;

static void build(void)
{
    int i;

    fx_init(&fx, 1);
    for (i = 0; i < 4; i++)
        fx_add_field(&fx, 0, 8, FIELD_OPT_SHOWN | FIELD_OPT_EDITABLE | FIELD_OPT_SKIP_WHEN_FULL, "");
    fx_finish(&fx);
}

/* Every round starts from the same state, through or around the driver. */
static void reset(void)
{
    struct fx_field *m = &fx.fields[fx.form.cur_field];

    m->len = 0;
    m->buf[0] = 0;
    m->field.row_pos = 0;
    m->field.cursor_col = 0;
    fx_clear_log(&fx);
}

static int typed_char(void)
{
#if FIXTURE_ONLY
    FIELD *cur = fx.form.fields[fx.form.cur_field];
    int r = _formi_add_char(cur, cur->row_pos, 'a');

    _formi_update_field(&fx.form, fx.form.cur_field);
    pos_form_cursor(&fx.form);
    wrefresh(fx.form.win);
    return r;
#else
    return form_driver(&fx.form, 'a');
#endif
}

static int next_field(void)
{
#if FIXTURE_ONLY
    int old = fx.form.cur_field, r = _formi_validate_field(&fx.form);
    FIELD *cur;

    r |= _formi_pos_new_field(&fx.form, FORMI_FORWARD, FORMI_FORM_ORDER);
    cur = fx.form.fields[fx.form.cur_field];
    _formi_init_field_xpos(cur);
    _formi_update_field(&fx.form, old);
    pos_form_cursor(&fx.form);
    wrefresh(fx.form.win);
    return r;
#else
    return form_driver(&fx.form, FORM_NEXT_FIELD);
#endif
}

int main(void)
{
    int i, bad = 0;

    build();
    for (i = 0; i < ROUNDS; i++) {
        reset();
        bad |= OP == 1 ? typed_char() : next_field();
    }
    rt_printf("form-bench op %d fixture-only %d rounds %d result %d\n", OP, FIXTURE_ONLY, ROUNDS, bad);
    return bad ? 1 : 0;
}
