// The fixture's record of calls as text: one word per call, in order.
#pragma once

#include <string>

#include "form_fixture.h"

// Formats one record, reading only the operands its call fills. A character "x" added to field 0
// at position 2 gives add:0@2'x'.
inline std::string fx_word(const fx_record& r)
{
    auto n = [](int v) { return std::to_string(v); };
    switch (r.call) {
    case FX_VALIDATE: return "validate:" + n(r.a);
    case FX_POS_FIRST: return "first-field:" + n(r.a);
    case FX_POS_NEW:
        return std::string("new-field:") + (r.a == FORMI_FORWARD ? "fwd" : "back") + (r.b ? ",sorted" : "");
    case FX_MANIPULATE: return "edit:" + n(r.a);
    case FX_ADD_CHAR: return "add:" + n(r.a) + "@" + n(r.b) + "'" + std::string(1, char(r.c)) + "'";
    case FX_UPDATE: return "update:" + n(r.a);
    case FX_CHOICE: return "choice:" + n(r.a);
    case FX_INIT_XPOS: return "xpos:" + n(r.a);
    case FX_DRAW_PAGE: return "draw:" + n(r.a);
    case FX_POS_CURSOR: return "cursor:" + n(r.a);
    case FX_REFRESH: return "refresh";
    case FX_FIELD_INIT: return "field-init:" + n(r.a) + "/" + n(r.b);
    case FX_FIELD_TERM: return "field-term:" + n(r.a) + "/" + n(r.b);
    case FX_FORM_INIT: return "form-init:" + n(r.a) + "/" + n(r.b);
    case FX_FORM_TERM: return "form-term:" + n(r.a) + "/" + n(r.b);
    }
    // Reached only by a value outside the enumeration. With no default case above, a compiler that
    // checks switches can point out a call that was added without a word.
    return "?";
}

inline std::string fx_trace(const fx_form& fx)
{
    std::string s;
    for (int i = 0; i < fx.nlog; i++) {
        if (i)
            s += ' ';
        s += fx_word(fx.log[i]);
    }
    // The log drops the newest calls when full, so the lost ones belong after the last word
    // printed.
    if (fx.log_lost)
        s += " (" + std::to_string(fx.log_lost) + " lost)";
    return s;
}
