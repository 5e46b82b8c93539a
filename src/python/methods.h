// The method tables of the two classes, assembled from the files that
// define the methods (one function per group).
#pragma once

#include <vector>

#include "python/py.h"

namespace halvane::python {

using MethodTable = std::vector<PyMethodDef>;

// HalvaneDB
void add_construction_methods(MethodTable& t);  // vector_index_strategy, embedder_model_id, open_session
void add_write_methods(MethodTable& t);         // write, write_epistemic
void add_read_methods(MethodTable& t);          // get, get_scoped, query, query_observed_time
void add_recall_methods(MethodTable& t);        // recall, recall_skills, recall_feedback, weights
void add_admin_methods(MethodTable& t);         // sync, drain, counters, stats, checks, gc_sweep
void add_lifecycle_methods(MethodTable& t);     // soft_delete, supersede, heads, reconsolidate, revoke, recall_epistemic
void add_causal_methods(MethodTable& t);        // causes_of, effects_of, trace_cause, load_cycle, replay_cycle
void add_policy_methods(MethodTable& t);        // check_policy and the policy slots
void add_portability_methods(MethodTable& t);   // snapshots, import_memory, reembed
void add_report_methods(MethodTable& t);        // summarize, get_summaries, introspect, export, verify_rebuildable
void add_prospective_methods(MethodTable& t);   // register, evaluate, list eligible, transition intentions
void add_context_methods(MethodTable& t);       // executive context and metamemory, with receipts
void add_retention_methods(MethodTable& t);     // assess_salience, transition_retention, reconcile_skill_retention
void add_hypothesis_methods(MethodTable& t);    // hypotheses and adaptation proposals
void add_consolidation_methods(MethodTable& t);  // replay, proposals, promotion gate, detect_skills

// Session
void add_session_methods(MethodTable& t);

// Module functions
void add_alias_functions(MethodTable& t);  // the five tenant-alias functions
void add_skill_functions(MethodTable& t);  // the eleven skill-registry functions

// Casts a vectorcall method to the table's function type.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Table entries.
template <class F>
PyMethodDef fastcall(const char* name, F f, const char* doc) {
  return PyMethodDef{name, as_cfunction(f), METH_FASTCALL | METH_KEYWORDS, doc};
}
template <class F>
PyMethodDef noargs(const char* name, F f, const char* doc) {
  return PyMethodDef{name, as_cfunction(f), METH_NOARGS, doc};
}

}  // namespace halvane::python
