// Recall results as Python values, and the recall methods of both classes.
#pragma once

#include <vector>

#include "python/convert.h"
#include "python/methods.h"
#include "python/py.h"
#include "engine/engine.h"

namespace halvane::python {

// The 14 keys of the record dict, then "score", "pinned" and
// "score_breakdown" (similarity, recency, causal_proximity, importance,
// tag_overlap), the single-precision values widened to Python floats.
PyObject* ranked_memory_to_pydict(const RankedMemory& m);
PyObject* ranked_memories_to_pylist(const std::vector<RankedMemory>& results);
// Recall results with their payload texts rendered in the engine work (see
// with_payload_texts in convert.h).
WithPayloadTexts<RankedMemory> with_payload_texts(std::vector<RankedMemory> results);
PyObject* ranked_memories_to_pylist(const WithPayloadTexts<RankedMemory>& results);

// HalvaneDB.recall and recall_skills; Session.recall and recall_skills.
void add_recall_query_methods(MethodTable& t);
void add_session_recall_methods(MethodTable& t);

}  // namespace halvane::python
