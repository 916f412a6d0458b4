// The debugger's variables: its settings (also the "ddb" sysctl nodes),
// then the machine layer's registers; the set command.

#include "ddb/db_variables.h"

#include "ddb/db_command.h"
#include "ddb/db_output.h"
#include "ddb/db_sym.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Searched before the registers.
const struct db_variable db_vars[] = {
    {"radix", &db_radix, db_rw_internal_variable, nullptr},
    {"maxoff", &db_maxoff, db_rw_internal_variable, nullptr},
    {"maxwidth", &db_max_width, db_rw_internal_variable, nullptr},
    {"tabstops", &db_tab_stop_width, db_rw_internal_variable, nullptr},
    {"lines", &db_max_line, db_rw_internal_variable, nullptr},
    {"onpanic", &db_onpanic, db_rw_internal_variable, nullptr},
    {"fromconsole", &db_fromconsole, db_rw_internal_variable, nullptr},
    {"tee_msgbuf", &db_tee_msgbuf, db_rw_internal_variable, nullptr},
};

// Walks the half-open range [first, end), so an empty range gives null. Names must match whole and
// in case: "Radix" does not find "radix".
const struct db_variable* lookup(const struct db_variable* first, const struct db_variable* end,
                                 const char* name) {
    for (const struct db_variable* vp = first; vp < end; vp++)
        if (strcmp(vp->name, name) == 0) return vp;
    return nullptr;
}

}  // namespace

// Any op other than DB_VAR_GET is taken as a write, and it changes the live setting at once.
int db_rw_internal_variable(const struct db_variable* vp, db_expr_t* valuep, int op) {
    if (op == DB_VAR_GET)
        *valuep = *vp->valuep;
    else
        *vp->valuep = *valuep;
    return 0;
}

// Starts at the name itself: the "$" must already have been consumed, as db_set_cmd does. One
// token is taken even when it is not an identifier.
bool db_find_variable(const struct db_variable** varp) {
    if (db_read_token() == tIDENT) {
        const struct db_variable* vp = lookup(db_vars, db_vars + sizeof db_vars / sizeof db_vars[0], db_tok_string);
        // Registers are tried only when no setting matches, so a setting hides a register of the
        // same name.
        if (vp == nullptr) vp = lookup(db_regs, db_eregs, db_tok_string);
        if (vp != nullptr) {
            *varp = vp;
            return true;
        }
    }
    // Reached for a token that is not an identifier as well as for an unknown name. db_error does
    // not come back, so no return follows it.
    db_error("Unknown variable\n");
}

bool db_get_variable(db_expr_t* valuep) {
    const struct db_variable* vp;
    if (!db_find_variable(&vp)) return false;
    db_read_variable(vp, valuep);
    return true;
}

bool db_set_variable(db_expr_t value) {
    const struct db_variable* vp;
    if (!db_find_variable(&vp)) return false;
    db_write_variable(vp, &value);
    return true;
}

// With an accessor, the meaning of vp->valuep is the accessor's business, so a variable's value
// has to be fetched through here and not from the word directly.
void db_read_variable(const struct db_variable* vp, db_expr_t* valuep) {
    if (vp->fcn == nullptr)
        *valuep = *vp->valuep;
    else
        (void)(*vp->fcn)(vp, valuep, DB_VAR_GET);
}

void db_write_variable(const struct db_variable* vp, db_expr_t* valuep) {
    if (vp->fcn == nullptr)
        *vp->valuep = *valuep;
    else
        (void)(*vp->fcn)(vp, valuep, DB_VAR_SET);
}

// Takes "$name = value" or "$name value" from the lexer and ignores its own arguments. The write
// comes last, so a bad expression or trailing text leaves the variable as it was.
void db_set_cmd(db_expr_t, bool, db_expr_t, const char*) {
    if (db_read_token() != tDOLLAR) db_error("Unknown variable\n");
    const struct db_variable* vp;
    if (!db_find_variable(&vp)) db_error("Unknown variable\n");
    int t = db_read_token();
    if (t != tEQ) db_unread_token(t);
    db_expr_t value;
    if (!db_expression(&value)) db_error("No value\n");
    if (db_read_token() != tEOL) db_error("?\n");
    db_expr_t old;
    db_read_variable(vp, &old);
    // One conversion buffer: old and new go out separately.
    db_printf("$%s\t\t%s = ", vp->name, db_num_to_str(old));
    db_printf("%s\n", db_num_to_str(value));
    db_write_variable(vp, &value);
}

// ---- The "ddb" nodes.

namespace {

constexpr int kDdbNode = 9;

// Every setting can make the next debugger entry run commands (the
// on-enter text, or a panic or console break that now enters), so writes
// need the sysctl modify right (sysctl_lookup asks for it) and stop once
// the securelevel is raised.
int sysctl_ddb_setting(SYSCTLFN_ARGS) {
    char copy[DB_CMD_ON_ENTER_SIZE];
    const size_t size = rnode->sysctl_size;
    // The buffer has the size of the on-enter text; a larger node is refused before the memcpy
    // could run past it.
    if (size > sizeof copy) return EINVAL;
    memcpy(copy, rnode->sysctl_data, size);
    struct sysctlnode node = *rnode;
    node.sysctl_data = copy;
    // The lookup works on a node whose data is the copy, so a new value lands there and the live
    // setting stays untouched until the securelevel test has passed.
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    // A plain read ends here, which keeps the settings readable at a raised securelevel.
    if (error != 0 || newp == nullptr || newlen == 0) return error;
    if (is_securelevel_above(0)) return EPERM;
    memcpy(rnode->sysctl_data, copy, size);
    return 0;
}

// The size must be that of the object at data, since sysctl_ddb_setting copies that many bytes out
// of it and back.
struct ddb_node {
    const char* name;
    int num;
    int type;
    void* data;
    size_t size;
    const char* desc;
};

}  // namespace

SYSCTL_SETUP(sysctl_ddb_setup, "ddb") {
    const ddb_node nodes[] = {
        {"radix", 1, SYSCTL_T_INT, &db_radix, sizeof db_radix, "Input and output radix"},
        {"maxoff", 2, SYSCTL_T_INT, &db_maxoff, sizeof db_maxoff, "Maximum symbol offset"},
        {"maxwidth", 3, SYSCTL_T_INT, &db_max_width, sizeof db_max_width, "Maximum output line width"},
        {"lines", 4, SYSCTL_T_INT, &db_max_line, sizeof db_max_line, "Number of display lines"},
        {"tabstops", 5, SYSCTL_T_INT, &db_tab_stop_width, sizeof db_tab_stop_width, "Output tab width"},
        {"onpanic", 6, SYSCTL_T_INT, &db_onpanic, sizeof db_onpanic, "Whether to enter ddb on a kernel panic"},
        {"fromconsole", 7, SYSCTL_T_INT, &db_fromconsole, sizeof db_fromconsole,
         "Whether ddb can be entered from the console"},
        {"tee_msgbuf", SYSCTL_OP_CREATE, SYSCTL_T_INT, &db_tee_msgbuf, sizeof db_tee_msgbuf,
         "Whether to tee ddb output to the msgbuf"},
        {"commandonenter", SYSCTL_OP_CREATE, SYSCTL_T_STRING, db_cmd_on_enter, sizeof db_cmd_on_enter,
         "Command to be executed on each ddb enter"},
    };
    // Results are dropped, so a node that cannot be created does not keep the later ones from
    // being tried.
    for (const ddb_node& n : nodes)
        (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, n.type, n.name,
                             n.desc, sysctl_ddb_setting, 0, n.data, n.size, kDdbNode, n.num, SYSCTL_PATH_END);
}
