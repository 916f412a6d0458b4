// The debugger's expression evaluator: recursive descent over the lexer,
// 32-bit values that wrap as the machine's do.

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_lex.h"
#include "ddb/db_sym.h"
#include "ddb/db_variables.h"

namespace {

// Each nesting level costs several frames of the stack the debugger runs
// on, which a line of brackets or signs could otherwise exhaust.
constexpr int kMaxDepth = 20;
int db_expr_depth;

// No destructor may stand between db_error and the recovery point (the
// jump would skip it), so the count is kept by hand.  Every expression
// starts from 0, so a jump out of a deep one leaves nothing behind.
void enter_level() {
    if (++db_expr_depth > kMaxDepth) db_error("Syntax error\n");
}
void leave_level() { --db_expr_depth; }

db_expr_t wrap(uint32_t v) { return static_cast<db_expr_t>(v); }
uint32_t bits(db_expr_t v) { return static_cast<uint32_t>(v); }

// Truncating signed division and remainder; the one quotient that does
// not fit (INT32_MIN / -1) wraps, as the multiply does.
db_expr_t div32(db_expr_t l, db_expr_t r) { return r == -1 ? wrap(0u - bits(l)) : l / r; }
db_expr_t rem32(db_expr_t l, db_expr_t r) { return r == -1 ? 0 : l % r; }

bool db_shift_expr(db_expr_t* valuep);

// An identifier that names no symbol is a number in the current radix.
db_expr_t ident_as_number(const char* s) {
    uint32_t value = 0;
    for (; *s != '\0'; ++s) {
        int c = static_cast<unsigned char>(*s);
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (db_radix == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (db_radix == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            db_error("Symbol not found\n");
        }
        value = value * static_cast<uint32_t>(db_radix) + static_cast<uint32_t>(d);
    }
    return wrap(value);
}

bool db_term(db_expr_t* valuep) {
    int t = db_read_token();
    switch (t) {
    case tIDENT:
        if (!db_value_of_name(db_tok_string, valuep)) *valuep = ident_as_number(db_tok_string);
        return true;
    case tNUMBER:
        *valuep = db_tok_number;
        return true;
    case tDOT:
        *valuep = static_cast<db_expr_t>(db_dot);
        return true;
    case tDOTDOT:
        *valuep = static_cast<db_expr_t>(db_prev);
        return true;
    case tPLUS:
        *valuep = static_cast<db_expr_t>(db_next);
        return true;
    case tDITTO:
        *valuep = static_cast<db_expr_t>(db_last_addr);
        return true;
    case tDOLLAR:
        if (!db_get_variable(valuep)) db_error("Unknown variable\n");
        return true;
    case tLPAREN:
        enter_level();
        if (!db_shift_expr(valuep)) db_error("Syntax error\n");
        if (db_read_token() != tRPAREN) db_error("Syntax error\n");
        leave_level();
        return true;
    default:
        db_unread_token(t);
        return false;
    }
}

bool db_unary(db_expr_t* valuep) {
    int t = db_read_token();
    if (t == tMINUS || t == tSTAR) {
        enter_level();
        if (!db_unary(valuep)) db_error("Syntax error\n");
        leave_level();
        if (t == tMINUS)
            *valuep = wrap(0u - bits(*valuep));
        else
            *valuep = db_get_value(bits(*valuep), 4, false);
        return true;
    }
    db_unread_token(t);
    return db_term(valuep);
}

// The right operand is a term, not a unary expression: "2 * -3" is an
// error, "2 * (-3)" is not.
bool db_mult_expr(db_expr_t* valuep) {
    db_expr_t lhs;
    if (!db_unary(&lhs)) return false;
    for (;;) {
        int t = db_read_token();
        if (t != tSTAR && t != tSLASH && t != tPCT && t != tHASH) {
            db_unread_token(t);
            break;
        }
        db_expr_t rhs;
        if (!db_term(&rhs)) db_error("Syntax error\n");
        if (t == tSTAR) {
            lhs = wrap(bits(lhs) * bits(rhs));
            continue;
        }
        if (rhs == 0) db_error("Divide by 0\n");
        if (t == tSLASH)
            lhs = div32(lhs, rhs);
        else if (t == tPCT)
            lhs = rem32(lhs, rhs);
        else  // round up to a multiple
            lhs = wrap(bits(div32(wrap(bits(lhs) + bits(rhs) - 1u), rhs)) * bits(rhs));
    }
    *valuep = lhs;
    return true;
}

bool db_add_expr(db_expr_t* valuep) {
    db_expr_t lhs;
    if (!db_mult_expr(&lhs)) return false;
    for (;;) {
        int t = db_read_token();
        if (t != tPLUS && t != tMINUS) {
            db_unread_token(t);
            break;
        }
        db_expr_t rhs;
        if (!db_mult_expr(&rhs)) db_error("Syntax error\n");
        lhs = t == tPLUS ? wrap(bits(lhs) + bits(rhs)) : wrap(bits(lhs) - bits(rhs));
    }
    *valuep = lhs;
    return true;
}

bool db_shift_expr(db_expr_t* valuep) {
    db_expr_t lhs;
    if (!db_add_expr(&lhs)) return false;
    for (;;) {
        int t = db_read_token();
        if (t != tSHIFT_L && t != tSHIFT_R) {
            db_unread_token(t);
            break;
        }
        db_expr_t rhs;
        if (!db_add_expr(&rhs)) db_error("Syntax error\n");
        if (rhs < 0) db_error("Negative shift amount\n");
        uint32_t count = bits(rhs) & 0xff;
        if (count >= 32)
            lhs = 0;
        else
            lhs = t == tSHIFT_L ? wrap(bits(lhs) << count) : wrap(bits(lhs) >> count);
    }
    *valuep = lhs;
    return true;
}

}  // namespace

// Only the evaluator itself nests, so every call here is a whole
// expression.
bool db_expression(db_expr_t* valuep) {
    db_expr_depth = 0;
    return db_shift_expr(valuep);
}
