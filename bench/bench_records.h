// The records the storage benchmarks write: an agent's observation of about
// 300 bytes of text, four tenants, two tags. Header-only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/record.h"

namespace halvane::bench {

// Text, step, tenant and tags depend on `i` alone, so a repeated index gives the same payload;
// successive indexes rotate through tenants t0 to t3.
inline CausalRecord observation_record(std::uint64_t i) {
  // Whole phrases are appended until the text reaches 280 bytes, so it ends slightly above that:
  // for i = 0, a 15-byte prefix and six 46-byte phrases make 291.
  std::string note = "observation " + std::to_string(i) + ": ";
  while (note.size() < 280) note += "the build finished, the tests passed, step " + std::to_string(i % 977) + "; ";
  JsonObject o;
  o.insert_or_assign("text", JsonValue(note));
  o.insert_or_assign("step", JsonValue(static_cast<std::int64_t>(i)));
  CausalRecord r = CausalRecord::make_new(TenantId("t" + std::to_string(i % 4)), MemoryScope::User,
                                          MemoryType::Session, JsonValue(std::move(o)));
  // Index 1234 gives tenant t2 and tag step-34. As 4 and 50 share the factor 2, each tenant meets
  // only 25 of the 50 step tags.
  r.tags = {"build", "step-" + std::to_string(i % 50)};
  return r;
}

// An observation of about 230 bytes under the key "note", for `tenant`.
inline CausalRecord note_record(std::uint64_t i, TenantId tenant) {
  JsonObject o;
  // No padding loop here: the length varies only with the digits of `i`.
  o.insert_or_assign("note", JsonValue("observation " + std::to_string(i) +
                                       ": the build finished and the tests passed, the "
                                       "deployment went out to the staging cluster and the "
                                       "smoke checks reported no regressions in latency or "
                                       "error rate over the last window of measurements"));
  o.insert_or_assign("step", JsonValue(static_cast<std::int64_t>(i)));
  CausalRecord r = CausalRecord::make_new(std::move(tenant), MemoryScope::User, MemoryType::Session,
                                          JsonValue(std::move(o)));
  r.tags = {"build", "step-" + std::to_string(i % 50)};
  return r;
}

}  // namespace halvane::bench
