/*
 * Translates tenant names between legacy aliases and canonical ids. For writes, a hash index built
 * from the constant table replaces an alias by its canonical id; for reads, a name is widened to
 * the canonical id plus its aliases. Checks for canonical ids scan the table itself, while checks
 * for aliases use the index.
 */
#include "core/tenant_aliases.h"

namespace halvane::tenant_aliases {

const std::unordered_map<std::string_view, std::string_view>& legacy_index() {
  // Function-local static: initialised once, concurrent first callers wait.
  static const std::unordered_map<std::string_view, std::string_view> index = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    // The views point into the constant table, which outlives the map. Were an alias listed twice,
    // the later row would win.
    for (const CanonicalTenant& t : CANONICAL_TENANTS)
      for (std::string_view alias : t.aliases) m.insert_or_assign(alias, t.canonical);
    return m;
  }();
  return index;
}

std::string canonical_tenant_for_write(std::string_view tenant_id) {
  const auto& idx = legacy_index();
  auto it = idx.find(tenant_id);
  if (it != idx.end()) return std::string(it->second);
  return std::string(tenant_id);
}

std::vector<std::string> expand_tenant_for_read(std::string_view tenant_id) {
  // Folding to the canonical id first makes "US" and the canonical id of its row give the same
  // list.
  std::string canonical = canonical_tenant_for_write(tenant_id);
  for (const CanonicalTenant& t : CANONICAL_TENANTS) {
    if (t.canonical == canonical) {
      std::vector<std::string> out;
      out.emplace_back(t.canonical);
      for (std::string_view alias : t.aliases) out.emplace_back(alias);
      return out;
    }
  }
  return {std::string(tenant_id)};
}

bool is_canonical_tenant(std::string_view tenant_id) {
  for (const CanonicalTenant& t : CANONICAL_TENANTS)
    if (t.canonical == tenant_id) return true;
  return false;
}

bool is_legacy_tenant(std::string_view tenant_id) {
  return legacy_index().count(tenant_id) != 0;
}

std::vector<std::string> all_canonical_tenants() {
  std::vector<std::string> out;
  out.reserve(CANONICAL_TENANTS.size());
  for (const CanonicalTenant& t : CANONICAL_TENANTS) out.emplace_back(t.canonical);
  return out;
}

}  // namespace halvane::tenant_aliases
