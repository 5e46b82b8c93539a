// Typed memories as the storage tests write them.
#pragma once

#include <string>
#include <utility>

#include "core/epistemic.h"
#include "core/json.h"

namespace halvane::testing {

// An envelope observed at (and valid from) wall time 1000, with no end of
// validity, provenance or relationships.
inline EpistemicEnvelope test_envelope(MemoryKind kind, EpistemicStatus status,
                                       std::string source, std::string subject,
                                       double confidence) {
  EpistemicEnvelope e;
  e.kind = kind;
  e.status = status;
  e.source = std::move(source);
  e.subject = std::move(subject);
  e.observed_at = HybridTimestamp{1000, 0};
  e.confidence = confidence;
  e.validity.valid_from = HybridTimestamp{1000, 0};
  return e;
}

// A payload {"body": text}.
inline JsonValue body_payload(const std::string& text) {
  JsonObject o;
  o.insert_or_assign("body", JsonValue(text));
  return JsonValue(std::move(o));
}

}  // namespace halvane::testing
