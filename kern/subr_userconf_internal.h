// The editor's parts, for its tests.
#pragma once

extern int userconf_base;
extern int userconf_lines;
extern int userconf_cnt;
extern int userconf_maxdev;

int userconf_parse(const char* cmd);
// Writes val only when it returns 0; both failure codes leave it as it was.
int userconf_number(const char* c, int* val);
int userconf_device(const char* cmd, int* len, short* unit, short* kind);
void userconf_pdev(short devno);
