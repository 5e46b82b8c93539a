// Recall feedback: an agent reports which recalled records it used, and their
// importance moves up or down. Uses only the engine's public interface (the
// engine's importance update); runs without the interpreter lock.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"
#include "engine/engine.h"

namespace halvane {

// Importance steps of feedback: a used record gains 0.05 (capped at 1.0) and
// one access; an unused one loses 0.01 (floored at 0.0).
inline constexpr double kFeedbackUsedStep = 0.05;
inline constexpr double kFeedbackUnusedStep = 0.01;

// Adjusts the importance of the tenant's records: first every id of `used`,
// then every id of `unused`, in order (an id listed twice is adjusted twice).
// Unknown ids and other tenants' records are skipped. A copy resident in a
// memtable is changed in place; a record that lives only in table files (or
// in a memtable a flush has already copied) gets an updated copy in the
// active memtable, logged so that recovery brings it back. Returns the
// number of records changed.
std::uint64_t apply_recall_feedback(StorageEngine& engine, const TenantId& tenant,
                                    const std::vector<EventId>& used,
                                    const std::vector<EventId>& unused);

}  // namespace halvane
