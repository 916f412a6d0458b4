// A --nic line opened as the board opens it, for tests that build a NIC
// model through its create function rather than by hand.
#pragma once

#include <memory>
#include <string>

#include "board/nic_registry.h"
#include "dev/net_backend.h"

namespace emu {

// The line's port on its backend; nullptr with a reason.
inline std::unique_ptr<NetPort> open_nic_port(const std::string& text, NicSpec& s, std::string& err) {
    if (!parse_nic_spec(text, 0, s, err)) return nullptr;
    auto be = open_net_backend(s.net, err);
    if (!be) return nullptr;
    return std::make_unique<NetPort>(s, std::move(be), nullptr);
}

// The model the line names, when it takes every key given; nullptr with a
// reason.
inline const NicModel* nic_model_for(const NicSpec& s, std::string& err) {
    const NicModel* model = find_nic_model(s.model);
    if (!model) {
        err = "no model " + s.model;
        return nullptr;
    }
    if (const std::string* k = nic_unknown_key(*model, s)) {
        err = "unknown key " + *k;
        return nullptr;
    }
    return model;
}

}  // namespace emu
