/*
 * Turns engine errors and plain messages into Python exceptions. An engine error's variant is
 * mapped to an Exc value, which indexes both a table of names and a cache of class objects; the
 * class is created on first use and then raised with the composed message. Raising functions end
 * in one helper that sets the error and returns nullptr, so a method can return their result
 * directly. Mapping and message building use no Python objects, while creating a class or raising
 * needs the interpreter lock.
 */
#include "python/errors.h"

#include <array>

#include "python/args.h"

namespace halvane::python {

namespace {

// Indexed by the numeric value of Exc, so the order must match the enum exactly; a swapped pair
// would compile and give classes each other's names. A name too many fails to compile, but a
// missing one would leave a null pointer at the end.
constexpr std::array<const char*, kExceptionCount> kNames = {
    "OrviError",
    "PolicyViolationError",
    "BudgetExceededError",
    "RateLimitedError",
    "TenantQuotaExceededError",
    "MemoryBudgetExceededError",
    "IdempotencyConflictError",
    "WriteConflictError",
    "ScopeViolationError",
    "EventNotFoundError",
    "TenantNotFoundError",
    "CausalDepthExceededError",
    "InvalidTenantIdError",
    "InputValidationError",
    "SchemaMismatchError",
    "QueryParseError",
    "ReadOnlyModeError",
    "LockHeldByProcessError",
    "IncompatibleLockVersionError",
    "WalCorruptionError",
    "SstableError",
    "CompactionError",
    "QueryExecutionError",
    "InternalError",
};

// Created once per process, kept for its life.
std::array<PyObject*, kExceptionCount> g_classes{};

// PyErr_SetObject takes its own reference to the text, so the one made here is released
// afterwards. If the string cannot be created, the requested exception is not set.
PyObject* raise_with(PyObject* cls, std::string_view message) {
  PyObject* text = new_str(message);
  if (text == nullptr) return nullptr;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  return nullptr;
}

}  // namespace

const char* exception_name(Exc e) { return kNames[static_cast<std::size_t>(e)]; }

// Returns a borrowed reference; the cache owns the class. A failed creation leaves the slot null,
// so a later call tries again.
PyObject* exception_class(Exc e) {
  const auto i = static_cast<std::size_t>(e);
  if (g_classes[i] != nullptr) return g_classes[i];
  PyObject* base = PyExc_Exception;
  // The recursion goes one level deep, because OrviError itself takes Exception as its base. This
  // makes the base exist whichever class is asked for first.
  if (e != Exc::OrviError) {
    base = exception_class(Exc::OrviError);
    if (base == nullptr) return nullptr;
  }
  // PyErr_NewException requires a dotted name and takes the part before the last dot as the
  // module: "halvane_db.EventNotFoundError" gives a class EventNotFoundError whose __module__ is
  // halvane_db.
  const std::string qualified = std::string("halvane_db.") + kNames[i];
  g_classes[i] = PyErr_NewException(qualified.c_str(), base, nullptr);
  return g_classes[i];
}

// Creating the classes at start-up makes later exception_class calls plain cache lookups. It stops
// at the first failure, leaving that Python error set for the caller.
bool create_exception_classes() {
  for (std::size_t i = 0; i < kExceptionCount; ++i) {
    if (exception_class(static_cast<Exc>(i)) == nullptr) return false;
  }
  return true;
}

Exc exception_for(OrviError::Kind kind) {
  using K = OrviError::Kind;
  // Without a default label, compilers can warn when a new Kind has no case. Io, Serialization and
  // Internal all become InternalError, so Python code can tell them apart only by the message.
  switch (kind) {
    case K::PolicyViolation: return Exc::PolicyViolationError;
    case K::BudgetExceeded: return Exc::BudgetExceededError;
    case K::IdempotencyConflict: return Exc::IdempotencyConflictError;
    case K::WriteConflict: return Exc::WriteConflictError;
    case K::TenantNotFound: return Exc::TenantNotFoundError;
    case K::ScopeViolation: return Exc::ScopeViolationError;
    case K::RateLimitExceeded: return Exc::RateLimitedError;
    case K::MemoryBudgetExceeded: return Exc::MemoryBudgetExceededError;
    case K::TenantQuotaExceeded: return Exc::TenantQuotaExceededError;
    case K::SchemaMismatch: return Exc::SchemaMismatchError;
    case K::EventNotFound: return Exc::EventNotFoundError;
    case K::CausalDepthExceeded: return Exc::CausalDepthExceededError;
    case K::WalCorruption: return Exc::WalCorruptionError;
    case K::SstableError: return Exc::SstableError;
    case K::CompactionError: return Exc::CompactionError;
    case K::LockHeldByProcess: return Exc::LockHeldByProcessError;
    case K::IncompatibleLockVersion: return Exc::IncompatibleLockVersionError;
    case K::ReadOnlyMode: return Exc::ReadOnlyModeError;
    case K::Io: return Exc::InternalError;
    case K::Serialization: return Exc::InternalError;
    case K::QueryParse: return Exc::QueryParseError;
    case K::QueryExecution: return Exc::QueryExecutionError;
    case K::InvalidTenantId: return Exc::InvalidTenantIdError;
    case K::InputValidation: return Exc::InputValidationError;
    case K::Internal: return Exc::InternalError;
  }
  // Reached only for a value outside the listed kinds.
  return Exc::InternalError;
}

PyObject* PendingError::raise() const {
  PyObject* c = exception_class(cls);
  if (c == nullptr) return nullptr;
  return raise_with(c, message);
}

// For label "write_auto" and engine message "disk full", the text is "write_auto: disk full".
PendingError orvi_err_to_pyerr(std::string_view label, const OrviError& error) {
  std::string message(label);
  message += ": ";
  message += error.message();
  return PendingError{exception_for(error.kind()), std::move(message)};
}

// A label gets ": " added and keeps the class of the variant. A runtime prefix is joined as it
// stands, so it must carry its own separator, and the variant is lost: "Recall failed: " plus
// "timeout" is RuntimeError "Recall failed: timeout".
PyObject* ErrorMapping::raise(const OrviError& error) const {
  if (kind == Kind::Label) return orvi_err_to_pyerr(text, error).raise();
  std::string message(text);
  message += error.message();
  return raise_with(PyExc_RuntimeError, message);
}

// Wraps the validator's text in an engine error first, so a rejection found here gets the same
// class and message form as one reported by the engine under this label.
PyObject* raise_invalid_tenant(const std::string& validator_message) {
  return orvi_err_to_pyerr("tenant_id", OrviError::invalid_tenant_id(validator_message)).raise();
}

// On false the Python error is already set; callers return nullptr or, as db_write does, hold it
// for later.
bool validate_tenant(const std::string& tenant_id) {
  auto v = TenantId::validate(tenant_id);
  if (v) return true;
  raise_invalid_tenant(v.error());
  return false;
}

// The built-in exception classes used by these three helpers exist before the module creates its
// own.
PyObject* raise_value_error(std::string_view message) {
  return raise_with(PyExc_ValueError, message);
}
PyObject* raise_runtime_error(std::string_view message) {
  return raise_with(PyExc_RuntimeError, message);
}
PyObject* raise_type_error(std::string_view message) {
  return raise_with(PyExc_TypeError, message);
}

}  // namespace halvane::python
