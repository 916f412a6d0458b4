/* A small model of the rest of the form and screen libraries, for the
 * driver's tests, form-script and the benchmark: single-row fields with a
 * width, a buffer and a cursor, on pages, every call recorded. */
#ifndef SORVIK_LIB_FORM_TESTS_FORM_FIXTURE_H
#define SORVIK_LIB_FORM_TESTS_FORM_FIXTURE_H

#include "form.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FX_MAX_FIELDS 16
#define FX_MAX_WIDTH 32
#define FX_MAX_CHOICES 4
#define FX_LOG_MAX 256

enum fx_call {
    FX_VALIDATE,      /* a: current field */
    FX_POS_FIRST,     /* a: page */
    FX_POS_NEW,       /* a: direction, b: sorted */
    FX_MANIPULATE,    /* a: request */
    FX_ADD_CHAR,      /* a: field, b: position, c: character */
    FX_UPDATE,        /* a: field */
    FX_CHOICE,        /* a: request */
    FX_INIT_XPOS,     /* a: field */
    FX_DRAW_PAGE,     /* a: page */
    FX_POS_CURSOR,    /* a: current field */
    FX_REFRESH,
    FX_FIELD_INIT,    /* the hooks; a: current field, b: page */
    FX_FIELD_TERM,
    FX_FORM_INIT,
    FX_FORM_TERM,
};

struct fx_record {
    enum fx_call call;
    int a, b, c;
};

struct window {
    int refreshes;
};

struct fx_field {
    FIELD field; /* first: the driver's FIELD pointer is the model's */
    char buf[FX_MAX_WIDTH + 1];
    unsigned int width;
    unsigned int len;
    int page;
    int validate_result; /* what validation of this field returns */
    int add_result;      /* nonzero: what adding a character returns */
    const char *choices[FX_MAX_CHOICES];
    int nchoices;
    int choice;
};

struct fx_form {
    FORM form; /* first, as in fx_field */
    struct window win;
    FIELD *ptrs[FX_MAX_FIELDS];
    struct fx_field fields[FX_MAX_FIELDS];
    int sorted[FX_MAX_FIELDS]; /* field indices in sorted order */
    int move_result;           /* nonzero: the next page or field move fails so */
    int hook_request;          /* nonzero: every hook feeds it to the driver */
    int hook_result;
    struct fx_record log[FX_LOG_MAX];
    int nlog;
    int log_lost;
};

/* A posted form of page_count pages and no fields yet. */
void fx_init(struct fx_form *fx, int page_count);
/* Adds a field on a page (in page order) and returns its index, or -1. */
int fx_add_field(struct fx_form *fx, int page, unsigned int width, unsigned int opts, const char *text);
/* Sets the field array, the count and the sorted order (form order unless
 * fx->sorted was filled for every field); call after the last field. */
void fx_finish(struct fx_form *fx);
/* Links field i to its neighbours (-1: none). */
void fx_link(struct fx_form *fx, int i, int up, int down, int left, int right);
/* Installs the four recording hooks. */
void fx_hooks(struct fx_form *fx);
void fx_clear_log(struct fx_form *fx);

#ifdef __cplusplus
}
#endif

#endif
