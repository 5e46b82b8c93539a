// The module's exception classes and the mapping of engine errors to them.
//
// `OrviError` derives from Exception; the 23 others derive from `OrviError`.
// An engine error is raised either through `orvi_err_to_pyerr` (class by
// variant, message "<label>: <engine message>") or as a RuntimeError with a
// fixed prefix; each method says which (ErrorMapping).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "python/py.h"

namespace halvane::python {

// The exception classes, in the order the module registers them.
enum class Exc : std::uint8_t {
  OrviError,
  PolicyViolationError,
  BudgetExceededError,
  RateLimitedError,
  TenantQuotaExceededError,
  MemoryBudgetExceededError,
  IdempotencyConflictError,
  WriteConflictError,
  ScopeViolationError,
  EventNotFoundError,
  TenantNotFoundError,
  CausalDepthExceededError,
  InvalidTenantIdError,
  InputValidationError,
  SchemaMismatchError,
  QueryParseError,
  ReadOnlyModeError,
  LockHeldByProcessError,
  IncompatibleLockVersionError,
  WalCorruptionError,
  SstableError,
  CompactionError,
  QueryExecutionError,
  InternalError,
};
inline constexpr std::size_t kExceptionCount = 24;

// The bare class name ("EventNotFoundError").
const char* exception_name(Exc e);
// The class object (borrowed), created on first need under the interpreter
// lock; nullptr with an error set when the host cannot create it.
PyObject* exception_class(Exc e);
// The class raised for an engine error variant.
Exc exception_for(OrviError::Kind kind);

// An engine error on its way to Python: the class and the message, turned
// into Python objects only when raised. Safe to build without the
// interpreter lock.
struct PendingError {
  Exc cls;
  std::string message;
  // Sets the Python error (needs the interpreter lock); returns nullptr.
  PyObject* raise() const;
};

// The exception for an engine error: the class of its variant, the message
// "<label>: <the error's message>".
PendingError orvi_err_to_pyerr(std::string_view label, const OrviError& error);

// How a method reports engine errors.
struct ErrorMapping {
  enum class Kind : std::uint8_t { Label, RuntimePrefix } kind;
  std::string_view text;

  // Raises `error` this way; returns nullptr.
  PyObject* raise(const OrviError& error) const;
};
// orvi_err_to_pyerr with this label.
constexpr ErrorMapping label(std::string_view text) {
  return ErrorMapping{ErrorMapping::Kind::Label, text};
}
// RuntimeError "<prefix><the error's message>" ("Recall failed: " ...).
constexpr ErrorMapping runtime_prefix(std::string_view text) {
  return ErrorMapping{ErrorMapping::Kind::RuntimePrefix, text};
}

// A rejected tenant id: InvalidTenantIdError under the label "tenant_id".
PyObject* raise_invalid_tenant(const std::string& validator_message);
// TenantId::validate, raising as above on rejection.
bool validate_tenant(const std::string& tenant_id);

// ValueError / RuntimeError / TypeError with a UTF-8 message; return nullptr.
PyObject* raise_value_error(std::string_view message);
PyObject* raise_runtime_error(std::string_view message);
PyObject* raise_type_error(std::string_view message);

// Creates every exception class (module initialisation); false on failure.
bool create_exception_classes();

}  // namespace halvane::python
