// The debugger's command-line lexer and expression evaluator.  One line at
// a time, one character of look-ahead and one token of look-back; every
// error leaves through db_error to the command loop's recovery point.
// Nothing here sleeps or allocates.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Expression values are 32-bit signed; addresses are the same bits
// unsigned.
typedef int32_t db_expr_t;
typedef uint32_t db_addr_t;

#define DB_LINE_SIZE 120

// The command line the line editor fills, and the unread part of whatever
// text the lexer reads now (db_set_line may point it elsewhere).
extern char db_line[DB_LINE_SIZE];
extern const char* db_lp;
extern const char* db_endlp;

// Tokens.  0 is "no token" for the look-back slot, so none is 0.
#define tEOF (-1)  // after a bad character
#define tEOL 1
#define tNUMBER 2
#define tIDENT 3
#define tPLUS 4
#define tMINUS 5
#define tDOT 6
#define tSTAR 7
#define tSLASH 8
#define tEQ 9
#define tLPAREN 10
#define tRPAREN 11
#define tPCT 12
#define tHASH 13
#define tCOMMA 14
#define tDITTO 15
#define tDOLLAR 16
#define tEXCL 17
#define tSHIFT_L 18
#define tSHIFT_R 19
#define tDOTDOT 20

// The value of the last number token, the text of the last identifier
// (at most DB_LINE_SIZE - 1 characters and a NUL).
extern db_expr_t db_tok_number;
extern char db_tok_string[DB_LINE_SIZE];

// Input and output radix (a debugger variable).
extern int db_radix;

int db_read_token(void);
// Pushes one token back; a second push replaces the first.
void db_unread_token(int t);
int db_lex(void);
// Empties the line and both look-aheads.
void db_flush_lex(void);
void db_skip_to_eol(void);
// Reads a line into db_line with the line editor and points the lexer at
// it; returns its length (a zero length leaves the lexer where it was).
int db_read_line(void);
// Points the lexer at [start, end).
void db_set_line(const char* start, const char* end);
// Prints msg (when not null), flushes the line and returns to the
// recovery point db_recover; never returns.
[[noreturn]] void db_error(const char* msg);
// The value in db_radix (16 lower-case hex, 8 octal, else unsigned
// decimal), in one static buffer that the next call overwrites.
const char* db_num_to_str(db_expr_t val);
// Parses one expression into *valuep; false (the token pushed back) when
// none starts here.  Errors inside one go through db_error.
bool db_expression(db_expr_t* valuep);
