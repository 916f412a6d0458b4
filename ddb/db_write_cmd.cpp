// The debugger's write command: values stored one after another from an
// address, each shown (with the old value for a lower-case size).

#include "ddb/db_access.h"
#include "ddb/db_command.h"
#include "ddb/db_sym.h"
#include "sys/systm.h"

void db_write_cmd(db_expr_t address, bool, db_expr_t, const char* modif) {
    size_t size;
    bool show_old = true;
    switch (modif[0]) {
    case 'B':
        show_old = false;
        [[fallthrough]];
    case 'b':
        size = 1;
        break;
    case 'H':
        show_old = false;
        [[fallthrough]];
    case 'h':
        size = 2;
        break;
    case 'L':
        show_old = false;
        [[fallthrough]];
    case 'l':
    case '\0':
        size = 4;
        break;
    default:
        db_error("Unknown size\n");
    }

    db_addr_t addr = static_cast<db_addr_t>(address);
    bool wrote = false;
    db_expr_t new_value;
    while (db_expression(&new_value)) {
        db_printsym(static_cast<db_expr_t>(addr), DB_STGY_ANY, db_printf);
        if (show_old) {
            // One conversion buffer: old and new go out separately.
            db_printf("\t\t%s = ", db_num_to_str(db_get_value(addr, size, false)));
            db_printf("%s\n", db_num_to_str(new_value));
        } else {
            db_printf("\t\t= %s\n", db_num_to_str(new_value));
        }
        db_put_value(addr, size, new_value);
        addr += static_cast<db_addr_t>(size);
        wrote = true;
    }
    if (!wrote) db_error("Nothing written.\n");
    db_next = addr;
    db_prev = addr - static_cast<db_addr_t>(size);
    db_skip_to_eol();
}
