/* Forms: the records the request driver works on, its request values
 * and its return values.  Plain C, for C and C++ programs alike. */
#ifndef SORVIK_LIB_FORM_FORM_H
#define SORVIK_LIB_FORM_FORM_H

#ifdef __cplusplus
extern "C" {
#endif

/* The screen library's window; the driver only hands it to wrefresh. */
typedef struct window WINDOW;

typedef struct form FORM;
typedef struct field FIELD;
typedef void (*form_hook)(FORM *);

/* Return values. */
#define FORM_OK 0
#define FORM_BAD_ARGUMENT (-2)
#define FORM_BAD_STATE (-5)
#define FORM_NO_ROOM (-6)
#define FORM_NOT_POSTED (-7)
#define FORM_UNKNOWN_REQUEST (-8)
#define FORM_REQUEST_DENIED (-12)
#define FORM_INVALID_FIELD (-13)

/* Form options. */
#define FORM_OPT_BACK_AT_START 0x1u /* 867 at a field's start: previous field */
#define FORM_OPT_NEXT_AT_START 0x2u /* 863 and 867 at a field's start: next field */

/* Field options. */
#define FIELD_OPT_ACTIVE 0x1u
#define FIELD_OPT_VISIBLE 0x2u
#define FIELD_OPT_SHOWN (FIELD_OPT_ACTIVE | FIELD_OPT_VISIBLE)
#define FIELD_OPT_EDITABLE 0x8u
#define FIELD_OPT_SKIP_WHEN_FULL 0x40u

/* Requests; a value up to FORM_MAX_CHAR is a character. */
#define FORM_MAX_CHAR 832
#define FORM_NEXT_PAGE 833
#define FORM_PREV_PAGE 834
#define FORM_FIRST_PAGE 835
#define FORM_LAST_PAGE 836
#define FORM_NEXT_FIELD 837
#define FORM_PREV_FIELD 838
#define FORM_FIRST_FIELD 839
#define FORM_LAST_FIELD 840
#define FORM_SNEXT_FIELD 841
#define FORM_SPREV_FIELD 842
#define FORM_SFIRST_FIELD 843
#define FORM_SLAST_FIELD 844
#define FORM_LEFT_FIELD 845
#define FORM_RIGHT_FIELD 846
#define FORM_UP_FIELD 847
#define FORM_DOWN_FIELD 848
/* Editing requests, carried out by the field-editing routines: 849-862
 * and 875-886 in any field, 863-874 with the rules the driver applies. */
#define FORM_EDIT_FIRST 849
#define FORM_EDIT_863 863
#define FORM_EDIT_867 867
#define FORM_EDIT_WRITES_LAST 874 /* 863-874 need an editable field */
#define FORM_EDIT_LAST 886
#define FORM_VALIDATE 887
#define FORM_NEXT_CHOICE 888
#define FORM_PREV_CHOICE 889
#define FORM_MAX_REQUEST 889

struct field {
    unsigned int opts;
    FIELD *up;
    FIELD *down;
    FIELD *left;
    FIELD *right;
    unsigned int cursor_row;
    unsigned int start_char;
    unsigned int cursor_col;
    unsigned int row_pos;
    unsigned int first_char_pos;
    int index;
};

struct form {
    int in_hook;
    int posted;
    int field_count;
    int cur_field;
    int page;
    int page_count;
    unsigned int opts;
    WINDOW *win;
    FIELD **fields;
    FIELD *sorted_first;
    FIELD *sorted_last;
    form_hook field_init;
    form_hook field_term;
    form_hook form_init;
    form_hook form_term;
};

/* Feeds one character or request to a posted form. */
int form_driver(FORM *form, int c);

/* The rest of the form library and the screen library, which the driver
 * calls.  Directions and orders of _formi_pos_new_field: */
#define FORMI_FORWARD 1
#define FORMI_BACKWARD 0
#define FORMI_SORTED 1
#define FORMI_FORM_ORDER 0
int _formi_validate_field(FORM *form);
/* Makes the first field of the current page current. */
int _formi_pos_first_field(FORM *form);
int _formi_pos_new_field(FORM *form, unsigned int direction, unsigned int use_sorted);
int _formi_manipulate_field(FORM *form, int c);
/* Adds c at position pos of the field's current row. */
int _formi_add_char(FIELD *field, unsigned int pos, int c);
/* Shows the changes of field old_field; nonzero asks for the page to be
 * drawn again (the current field lies on another page now). */
int _formi_update_field(FORM *form, int old_field);
/* Nonzero when the choice changed the current field. */
int _formi_field_choice(FORM *form, int c);
void _formi_init_field_xpos(FIELD *field);
void _formi_draw_page(FORM *form);
int pos_form_cursor(FORM *form);
int wrefresh(WINDOW *win);

#ifdef __cplusplus
}
#endif

#endif
