// The debugger's lexer and expression evaluator: numbers in each radix,
// identifiers read as numbers, every operator with its binding and its
// errors, the terms of the shared addresses, and the bounds that keep a
// hostile line from crashing the debugger.

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "ddb/db_command.h"
#include "ddb/db_lex.h"
#include "ddb/tests/db_console_fixture.h"

namespace {

using ddbtest::DdbConsole;
using ddbtest::run_recovering;

void set_text(const std::string& text) {
    ASSERT_LT(text.size(), sizeof db_line);
    memcpy(db_line, text.data(), text.size());
    db_flush_lex();
    db_set_line(db_line, db_line + text.size());
}

struct Outcome {
    bool finished;      // no db_error
    bool found;         // an expression was there
    db_expr_t value;
    int next_token;     // what followed it
    std::string printed;
};

Outcome evaluate(const std::string& text) {
    set_text(text);
    ddbtest::out.clear();
    static bool found;
    static db_expr_t value;
    static int next;
    found = false;
    value = 0;
    next = 0;
    bool finished = run_recovering([] {
        found = db_expression(&value);
        next = db_read_token();
    });
    return {finished, found, value, next, ddbtest::out};
}

struct ExprCase {
    int radix;
    const char* text;
    db_expr_t value;   // when error is null
    const char* error; // the message printed, or null
};

// Every expression must be whole: the token after it is the end of line.
void check(const ExprCase& c) {
    db_radix = c.radix;
    Outcome o = evaluate(c.text);
    SCOPED_TRACE(std::string("radix ") + std::to_string(c.radix) + ": \"" + c.text + "\"");
    if (c.error != nullptr) {
        EXPECT_FALSE(o.finished);
        EXPECT_EQ(o.printed, c.error);
        // The rest of the line is gone.
        EXPECT_EQ(db_read_token(), tEOL);
    } else {
        ASSERT_TRUE(o.finished) << o.printed;
        EXPECT_TRUE(o.found);
        EXPECT_EQ(o.value, c.value);
        EXPECT_EQ(o.next_token, tEOL);
        EXPECT_EQ(o.printed, "");
    }
}

using Lexer = DdbConsole;

TEST_F(Lexer, NumbersInEachRadix) {
    const ExprCase cases[] = {
        {16, "10", 16, nullptr},
        {16, "0t10", 10, nullptr},
        {16, "0o17", 15, nullptr},
        {16, "0x1f", 31, nullptr},
        {16, "0X1F", 31, nullptr},
        {16, "0T99", 99, nullptr},
        {16, "0x", 0, nullptr},
        {16, "0", 0, nullptr},
        {16, "0ff", 255, nullptr},
        {16, "100000000", 0, nullptr},  // 32 bits, no overflow check
        {16, "0t1a", 0, "Bad character in number\n"},
        {16, "0o8", 0, "Bad character in number\n"},
        {16, "12g", 0, "Bad character in number\n"},
        {16, "1_", 0, "Bad character in number\n"},
        {10, "1f", 0, "Bad character in number\n"},
        {10, "0x1f", 31, nullptr},
        {10, "4294967295", -1, nullptr},
        {8, "17", 15, nullptr},
        {8, "18", 0, "Bad character in number\n"},
        {8, "0t18", 18, nullptr},
    };
    for (const ExprCase& c : cases) check(c);
}

// A name that is no symbol is a number in the radix, or an error.
TEST_F(Lexer, IdentifiersAsNumbers) {
    const ExprCase cases[] = {
        {16, "deadbeef", static_cast<db_expr_t>(0xdeadbeef), nullptr},
        {16, "DeadBeef", static_cast<db_expr_t>(0xdeadbeef), nullptr},
        {16, "f00", 0xf00, nullptr},
        {16, "g", 0, "Symbol not found\n"},
        {16, "abc_d", 0, "Symbol not found\n"},
        {16, "\\1a", 0x1a, nullptr},  // an escaped first digit starts a name
        {10, "zz", 0, "Symbol not found\n"},
        {10, "a", 0, "Symbol not found\n"},
        {16, "$radix", 16, nullptr},
        {10, "$radix + 1", 11, nullptr},
        {16, "$nosuch", 0, "Unknown variable\n"},
    };
    for (const ExprCase& c : cases) check(c);
}

TEST_F(Lexer, OperatorsAndBinding) {
    const ExprCase cases[] = {
        {16, "7 # 4", 8, nullptr},
        {16, "8 # 4", 8, nullptr},
        {16, "-7 / 2", -3, nullptr},
        {16, "-7 % 2", -1, nullptr},
        {16, "7 % -2", 0, "Syntax error\n"},
        {16, "7 % (-2)", 1, nullptr},
        {16, "1 << 32", 0, nullptr},
        {16, "1 << 0x120", 0, nullptr},   // count 0x20 after the low 8 bits
        {16, "1 << 0x101", 2, nullptr},   // count 1
        {10, "0x80000000 >> 31", 1, nullptr},
        {16, "0x80000000 >> 31", 0, nullptr},  // 0x31 bits
        {16, "0x80000000 >> 0t31", 1, nullptr},
        {16, "-1 >> 1", 0x7fffffff, nullptr},  // logical
        {16, "2 * -3", 0, "Syntax error\n"},
        {16, "2 * (-3)", -6, nullptr},
        {16, "-2 * 3", -6, nullptr},
        {16, "1 + 2 * 3", 7, nullptr},
        {16, "(1 + 2) * 3", 9, nullptr},
        {16, "10 - 2 - 3", 11, nullptr},
        {16, "0x40 / 4 / 2", 8, nullptr},
        {16, "1 << 2 + 1", 8, nullptr},
        {16, "2 * 3 # 4", 8, nullptr},
        {16, "--5", 5, nullptr},
        {16, "-(-5)", 5, nullptr},
        {16, "0x7fffffff + 1", INT32_MIN, nullptr},
        {16, "-0x80000000 / (-1)", INT32_MIN, nullptr},
        {16, "-0x80000000 % (-1)", 0, nullptr},
        {16, "7 # (-4)", 0, nullptr},
        {16, "0x10000 * 0x10000", 0, nullptr},
        {16, "5 / 0", 0, "Divide by 0\n"},
        {16, "5 % 0", 0, "Divide by 0\n"},
        {16, "5 # 0", 0, "Divide by 0\n"},
        {16, "1 << -1", 0, "Negative shift amount\n"},
        {16, "1 +", 0, "Syntax error\n"},
        {16, "1 <<", 0, "Syntax error\n"},
        {16, "1 *", 0, "Syntax error\n"},
        {16, "-", 0, "Syntax error\n"},
        {16, "*", 0, "Syntax error\n"},
        {16, "(1", 0, "Syntax error\n"},
        {16, "()", 0, "Syntax error\n"},
        {16, "(1 2)", 0, "Syntax error\n"},
        {16, "1 + @", 0, "Bad character\nSyntax error\n"},
        {16, "*0x1000", 0, nullptr},  // the tests' memory reads as zero
    };
    for (const ExprCase& c : cases) check(c);
}

TEST_F(Lexer, AddressTerms) {
    db_dot = 0x100;
    db_prev = 0x200;
    db_next = 0x300;
    db_last_addr = 0x400;
    const ExprCase cases[] = {
        {16, ". + 4", 0x104, nullptr},
        {16, "..", 0x200, nullptr},
        {16, "+", 0x300, nullptr},
        {16, "+ + 1", 0x301, nullptr},
        {16, "\"", 0x400, nullptr},
        {16, ".. - .", 0x100, nullptr},
    };
    for (const ExprCase& c : cases) check(c);
}

TEST_F(Lexer, NoExpressionPushesTheTokenBack) {
    for (const char* text : {"", ",4", ")", "/x"}) {
        Outcome o = evaluate(text);
        SCOPED_TRACE(text);
        EXPECT_TRUE(o.finished);
        EXPECT_FALSE(o.found);
        EXPECT_EQ(o.printed, "");
    }
    set_text(",4");
    db_expr_t v;
    EXPECT_FALSE(db_expression(&v));
    EXPECT_EQ(db_read_token(), tCOMMA);
}

// The tokens of a line, and the text of its identifiers.
std::string token_list(const std::string& text) {
    set_text(text);
    std::string r;
    for (int i = 0; i < 40; i++) {
        int t = db_read_token();
        r += std::to_string(t);
        if (t == tIDENT) r += std::string("[") + db_tok_string + "]";
        if (t == tNUMBER) r += "=" + std::to_string(db_tok_number);
        if (t == tEOL || t == tEOF) break;
        r += " ";
    }
    return r;
}

TEST_F(Lexer, Tokens) {
    const auto id = [](const char* s) { return std::to_string(tIDENT) + "[" + s + "]"; };
    const auto tk = [](int t) { return std::to_string(t); };
    const struct {
        const char* text;
        std::string tokens;
    } cases[] = {
        {"a..b", id("a") + " " + tk(tDOTDOT) + " " + id("b") + " " + tk(tEOL)},
        {"sym:name", id("sym:name") + " " + tk(tEOL)},
        {"a.b", id("a") + " " + tk(tDOT) + " " + id("b") + " " + tk(tEOL)},
        {"a\\ b\\+", id("a b+") + " " + tk(tEOL)},
        {"_x9", id("_x9") + " " + tk(tEOL)},
        {"+-*/=()%#,\"$!<<>>",
         tk(tPLUS) + " " + tk(tMINUS) + " " + tk(tSTAR) + " " + tk(tSLASH) + " " + tk(tEQ) + " " + tk(tLPAREN) +
             " " + tk(tRPAREN) + " " + tk(tPCT) + " " + tk(tHASH) + " " + tk(tCOMMA) + " " + tk(tDITTO) + " " +
             tk(tDOLLAR) + " " + tk(tEXCL) + " " + tk(tSHIFT_L) + " " + tk(tSHIFT_R) + " " + tk(tEOL)},
        // Control characters and bytes above 126 are white space.
        {"\t1\x01\x7f\xff" "2 \n3", tk(tNUMBER) + "=1 " + tk(tNUMBER) + "=2 " + tk(tEOL)},
        {"x/4", id("x") + " " + tk(tSLASH) + " " + tk(tNUMBER) + "=4 " + tk(tEOL)},
    };
    for (const auto& c : cases) EXPECT_EQ(token_list(c.text), c.tokens) << c.text;
}

// A bad character prints its message and ends the line without an error
// return, as do a lone "<" and ">".
TEST_F(Lexer, BadCharacterEndsTheLine) {
    for (const char* text : {"@ 1", "< 1", "<>", "> 1", "[", "{", "~", "`", "&", "|", "^", "'", "?", ";", "]"}) {
        ddbtest::out.clear();
        EXPECT_EQ(token_list(text), std::to_string(tEOF)) << text;
        EXPECT_EQ(ddbtest::out, "Bad character\n") << text;
        EXPECT_EQ(db_read_token(), tEOL) << text;
    }
}

TEST_F(Lexer, IdentifierLengthAndEscapes) {
    const std::string longest(119, 'q');
    set_text(longest);
    static int t;
    EXPECT_TRUE(run_recovering([] { t = db_read_token(); }));
    EXPECT_EQ(t, tIDENT);
    EXPECT_EQ(std::string(db_tok_string), longest);

    for (const char* text : {"r\\", "r\\\n"}) {
        Outcome o = evaluate(text);
        EXPECT_FALSE(o.finished) << text;
        EXPECT_EQ(o.printed, "Bad escape\n") << text;
    }
}

TEST_F(Lexer, TooLongAnIdentifier) {
    // Longer than the line itself, through another text.
    static char text[200];
    memset(text, 'q', sizeof text);
    for (size_t len : {size_t{120}, size_t{200}}) {
        db_set_line(text, text + len);
        ddbtest::out.clear();
        EXPECT_FALSE(run_recovering([] { (void)db_read_token(); })) << len;
        EXPECT_EQ(ddbtest::out, "String too long\n");
        EXPECT_EQ(db_read_token(), tEOL);
    }
}

// Brackets and signs nest only so deep: the debugger runs on a small
// kernel stack.  The guard resets after each error.
TEST_F(Lexer, DeepNestingIsASyntaxError) {
    const std::string deep = std::string(50, '(') + "1" + std::string(50, ')');
    for (int round = 0; round < 3; round++) {
        check({16, deep.c_str(), 0, "Syntax error\n"});
        check({16, std::string(110, '-').append("1").c_str(), 0, "Syntax error\n"});
        check({16, "((((((((1))))))))", 1, nullptr});
        check({16, "--------5", 5, nullptr});
    }
    // Twenty levels of brackets and signs together are the most.
    const auto nested = [](int parens, int signs) {
        return std::string(static_cast<size_t>(parens), '(') + std::string(static_cast<size_t>(signs), '-') + "7" +
               std::string(static_cast<size_t>(parens), ')');
    };
    check({16, nested(20, 0).c_str(), 7, nullptr});
    check({16, nested(10, 10).c_str(), 7, nullptr});
    check({16, nested(21, 0).c_str(), 0, "Syntax error\n"});
    check({16, nested(10, 11).c_str(), 0, "Syntax error\n"});
}

TEST_F(Lexer, NumberToText) {
    const struct {
        int radix;
        db_expr_t v;
        const char* text;
    } cases[] = {
        {16, -1, "ffffffff"}, {16, 0xabc, "abc"}, {10, -1, "4294967295"}, {10, 42, "42"},
        {8, 8, "10"},         {8, -1, "37777777777"}, {2, 5, "5"},
    };
    for (const auto& c : cases) {
        db_radix = c.radix;
        EXPECT_STREQ(db_num_to_str(c.v), c.text) << c.radix;
    }
}

// A line from the editor reaches the lexer.
TEST_F(Lexer, ReadLineFeedsTheLexer) {
    ddbtest::keys = "3 * (1 + 2)\n";
    EXPECT_EQ(db_read_line(), 12);
    db_expr_t v = 0;
    EXPECT_TRUE(db_expression(&v));
    EXPECT_EQ(v, 9);
    EXPECT_EQ(db_read_token(), tEOL);
    EXPECT_EQ(db_read_token(), tEOL);
}

// Without a recovery point there is nowhere to go back to.
TEST_F(Lexer, ErrorWithoutRecoveryPanics) {
    ASSERT_EQ(db_recover, nullptr);
    EXPECT_THROW(db_error("Syntax error\n"), std::runtime_error);
}

}  // namespace

namespace {

// Seeded random lines of the expression alphabet: each one either
// evaluates or ends in db_error, and the evaluator is whole afterwards.
TEST_F(Lexer, RandomLinesNeverBreakTheEvaluator) {
    static const char alphabet[] = "0123456789abcdefxotXOT_g:\\+-*/%#<>()$.\"!=, \t@";
    uint32_t seed = 0xddb0;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xffff;
    };
    SCOPED_TRACE("seed 0xddb0");
    for (int round = 0; round < 20000; round++) {
        db_radix = round % 3 == 0 ? 10 : round % 3 == 1 ? 16 : 8;
        std::string text;
        size_t n = next() % 119;
        for (size_t i = 0; i < n; i++) text += alphabet[next() % (sizeof alphabet - 1)];
        db_output_line = 0;  // as the command loop does before each line
        (void)evaluate(text);
        Outcome o = evaluate("(1 + 2) * 3");
        ASSERT_TRUE(o.finished && o.value == 9) << "after \"" << text << "\"";
    }
}

}  // namespace
