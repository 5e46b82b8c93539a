// The fixed table of canonical tenant ids and their legacy aliases. None of
// these functions validates its argument: any text is accepted, names compare
// as exact byte strings.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvane::tenant_aliases {

struct CanonicalTenant {
  std::string_view canonical;
  std::array<std::string_view, 1> aliases;
};

// Table order is the order of all_canonical_tenants and of the alias index.
inline constexpr std::array<CanonicalTenant, 3> CANONICAL_TENANTS{{
    {"ashgrove-ai-us", {"US"}},
    {"ashgrove-ai-in", {"IN"}},
    {"halvane-data", {"halvane"}},
}};

// Alias -> canonical id, built once on first use (thread-safe), then read
// without locks.
const std::unordered_map<std::string_view, std::string_view>& legacy_index();

// The canonical id for a legacy alias; any other text unchanged.
std::string canonical_tenant_for_write(std::string_view tenant_id);
// The canonical id followed by its aliases when the text is a canonical id or
// an alias; otherwise a one-element list holding the text.
std::vector<std::string> expand_tenant_for_read(std::string_view tenant_id);
bool is_canonical_tenant(std::string_view tenant_id);
bool is_legacy_tenant(std::string_view tenant_id);
// The three canonical ids in table order (a new list on every call).
std::vector<std::string> all_canonical_tenants();

}  // namespace halvane::tenant_aliases
