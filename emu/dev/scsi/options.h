// The KEY[=VALUE] options that configure a logical unit, as --disk takes
// them for packet devices (and later adapters take them for their
// targets).  Keys are recorded as given and applied over the type's
// defaults once the type is known.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dev/scsi/target.h"

namespace emu::scsi {

using LunKeys = std::vector<std::pair<std::string, std::string>>;

// The unit a type answers as before any key: identity, INQUIRY version and
// format, block size.
LunConfig lun_defaults(LunConfig::Type type);

// `known` is false when the key is not a unit option; otherwise false with
// a reason for a bad value.  Keys that take lists (sessions=, pages=) take
// their further items as keys of their own that are bare numbers: see
// lun_list_key().
bool check_lun_option(const std::string& key, const std::string& value, bool& known, std::string& err);
// The key whose list a bare number continues ("sessions", "pages") or null.
const char* lun_list_key(const std::string& key);

// The type's defaults with the keys applied; false when a key does not fit
// the type or its value does not fit the unit.
bool build_lun_config(LunConfig::Type type, const LunKeys& keys, LunConfig& out, std::string& err);

const char* lun_options_help();

}  // namespace emu::scsi
