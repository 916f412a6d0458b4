// Shared by the security models: identifier comparison and their sysctl
// nodes under security.models.
#pragma once

#include "sys/kauth.h"
#include "sys/sysctl.h"

// Case-insensitive equality, as model identifiers and queries compare.
bool secmodel_name_eq(const char* a, const char* b);

// Creates, or finds when already there, the permanent node name under
// parent (security.models when parent is NULL); NULL on failure.
const struct sysctlnode* secmodel_sysctl_node(struct sysctllog** log, const struct sysctlnode* parent,
                                              const char* name);
// A permanent read-only string leaf under parent.
void secmodel_sysctl_name(struct sysctllog** log, const struct sysctlnode* parent, const char* value);

// The root test of the superuser model: a credential whose effective user
// id is 0 (never the NULL of a thread without one).
bool secmodel_cred_is_root(kauth_cred_t cred);
