// The tenant-alias module functions over the fixed table of canonical tenant
// ids and their legacy aliases. They take any text (no tenant-id rules) and
// keep the interpreter lock.
#include <string>

#include "core/tenant_aliases.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/methods.h"

namespace halvane::python {

namespace {

// The one `tenant_id` argument of a function.
bool tenant_text(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 std::string& out) {
  // Conversion runs only once binding has succeeded. Either failure leaves a Python exception set,
  // which is why the callers just return nullptr.
  BoundArgs a;
  return a.bind(sig, args, nargs, kwnames) && to_str(a, 0, out);
}

PyObject* canonical_tenant_for_write(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  // Static so that the parameter names interned on the first keyword call are kept for later
  // calls. Its one parameter is required, so a call without it fails in bind.
  static const Signature sig{"canonical_tenant_for_write", {"tenant_id"}, 1};
  std::string tenant;
  if (!tenant_text(sig, args, nargs, kwnames, tenant)) return nullptr;
  // The lookup works on a copied std::string, and the result becomes a new str owned by the
  // caller, even when the text is the same as the argument.
  return new_str(tenant_aliases::canonical_tenant_for_write(tenant));
}

PyObject* expand_tenant_for_read(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Signature sig{"expand_tenant_for_read", {"tenant_id"}, 1};
  std::string tenant;
  if (!tenant_text(sig, args, nargs, kwnames, tenant)) return nullptr;
  // Each entry passes through new_str, so bytes that are not valid UTF-8 would show up as
  // replacement characters rather than raise.
  return new_str_list(tenant_aliases::expand_tenant_for_read(tenant));
}

PyObject* is_canonical_tenant(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature sig{"is_canonical_tenant", {"tenant_id"}, 1};
  std::string tenant;
  if (!tenant_text(sig, args, nargs, kwnames, tenant)) return nullptr;
  // PyBool_FromLong returns a new reference to True or False, as the calling convention requires.
  return PyBool_FromLong(tenant_aliases::is_canonical_tenant(tenant) ? 1 : 0);
}

PyObject* is_legacy_tenant(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{"is_legacy_tenant", {"tenant_id"}, 1};
  std::string tenant;
  if (!tenant_text(sig, args, nargs, kwnames, tenant)) return nullptr;
  return PyBool_FromLong(tenant_aliases::is_legacy_tenant(tenant) ? 1 : 0);
}

// The interpreter itself rejects arguments for a function registered as taking none, so neither
// parameter is looked at.
PyObject* all_canonical_tenants(PyObject*, PyObject*) {
  return new_str_list(tenant_aliases::all_canonical_tenants());
}

}  // namespace

// The first line of each docstring, followed by "--" and a blank line, is the form CPython parses
// into __text_signature__. Keep the parameter name there equal to the one in the function's
// Signature, or help() will show a keyword that the binder refuses.
void add_alias_functions(MethodTable& t) {
  t.push_back(fastcall("canonical_tenant_for_write", canonical_tenant_for_write,
                       "canonical_tenant_for_write(tenant_id)\n--\n\n"
                       "Canonicalize a (possibly-legacy) tenant_id to the new naming.\n\n"
                       "`US` \u2192 `ashgrove-ai-us`, `IN` \u2192 `ashgrove-ai-in`,\n"
                       "`halvane` \u2192 `halvane-data`. Anything unrecognized is\n"
                       "returned unchanged."));
  t.push_back(fastcall("expand_tenant_for_read", expand_tenant_for_read,
                       "expand_tenant_for_read(tenant_id)\n--\n\n"
                       "Return `[canonical, ...legacy]` partitions for a read fan-out.\n\n"
                       "Calling with either a canonical or a legacy id yields the same\n"
                       "list, in canonical-first order, so result merges land newer-first."));
  t.push_back(fastcall("is_canonical_tenant", is_canonical_tenant,
                       "is_canonical_tenant(tenant_id)\n--\n\n"
                       "Whether this tenant_id is in the new naming. Diagnostics helper."));
  t.push_back(fastcall("is_legacy_tenant", is_legacy_tenant,
                       "is_legacy_tenant(tenant_id)\n--\n\n"
                       "Whether this tenant_id is a legacy alias. Diagnostics helper."));
  // Registered through noargs, since this function has the two-parameter C signature and cannot
  // receive an argument array.
  t.push_back(noargs("all_canonical_tenants", all_canonical_tenants,
                     "all_canonical_tenants()\n--\n\n"
                     "All canonical (new) tenant ids \u2014 what the console dropdown shows."));
}

}  // namespace halvane::python
