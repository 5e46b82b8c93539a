// OrviError: the one error type of the engine. Each variant carries fixed
// fields and renders a fixed English message (`message()`); the Python layer
// maps the variant (`kind()`) to an exception class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/result.h"
#include "core/types.h"

namespace halvane {

// "<system text> (os error N)": the one form of every operating-system
// error text the engine reports.
std::string os_error_text(int errnum);

class OrviError {
 public:
  struct PolicyViolation {
    DecisionLabel decision;
    std::string rule_name;
    std::string message;
  };
  struct BudgetExceeded {
    std::uint64_t spent_cents;
    std::uint64_t budget_cents;
  };
  struct IdempotencyConflict {
    std::string key;
    std::optional<EventId> existing_eid;
  };
  struct WriteConflict {
    EventId event_id;
  };
  struct TenantNotFound {
    TenantId tenant_id;
  };
  struct ScopeViolation {
    std::string scope;
  };
  struct RateLimitExceeded {
    std::uint64_t current;
    std::uint64_t limit;
    std::uint64_t retry_after_ms;
  };
  struct MemoryBudgetExceeded {
    std::uint64_t used_bytes;
    std::uint64_t budget_bytes;
    std::uint64_t retry_after_ms;
  };
  struct TenantQuotaExceeded {
    TenantId tenant_id;
    std::string quota_kind;
    std::uint64_t limit;
  };
  struct SchemaMismatch {
    std::string context;
    std::uint32_t expected;
    std::uint32_t got;
  };
  struct EventNotFound {
    EventId event_id;
  };
  struct CausalDepthExceeded {
    std::uint32_t depth;
    std::uint32_t limit;
  };
  struct WalCorruption {
    std::uint64_t offset;
    // File name of the damaged log segment, when known (named in the message).
    std::string segment{};
  };
  struct SstableError {
    std::string message;
  };
  struct CompactionError {
    std::string message;
  };
  struct LockHeldByProcess {
    std::string data_dir;
    std::uint32_t holder_pid;
    std::string holder_hostname;
    std::string holder_version;
    unsigned __int128 holder_opened_ts_ms;
  };
  struct IncompatibleLockVersion {
    std::string data_dir;
    std::uint32_t expected;
    std::uint32_t found;
  };
  struct ReadOnlyMode {};
  // An operating-system failure; `message` is the OS error's own text
  // (e.g. "No such file or directory (os error 2)"), os_code 0 when none.
  struct Io {
    int os_code;
    std::string message;
  };
  // A failure of the JSON reader or writer.
  struct Serialization {
    JsonError error;
  };
  struct QueryParse {
    std::string message;
  };
  struct QueryExecution {
    std::string message;
  };
  struct InvalidTenantId {
    std::string message;
  };
  struct InputValidation {
    std::string message;
  };
  struct Internal {
    std::string message;
  };

  // Variants in declaration order; Kind follows the same order.
  using Variant =
      std::variant<PolicyViolation, BudgetExceeded, IdempotencyConflict, WriteConflict,
                   TenantNotFound, ScopeViolation, RateLimitExceeded, MemoryBudgetExceeded,
                   TenantQuotaExceeded, SchemaMismatch, EventNotFound, CausalDepthExceeded,
                   WalCorruption, SstableError, CompactionError, LockHeldByProcess,
                   IncompatibleLockVersion, ReadOnlyMode, Io, Serialization, QueryParse,
                   QueryExecution, InvalidTenantId, InputValidation, Internal>;

  enum class Kind : std::uint8_t {
    PolicyViolation,
    BudgetExceeded,
    IdempotencyConflict,
    WriteConflict,
    TenantNotFound,
    ScopeViolation,
    RateLimitExceeded,
    MemoryBudgetExceeded,
    TenantQuotaExceeded,
    SchemaMismatch,
    EventNotFound,
    CausalDepthExceeded,
    WalCorruption,
    SstableError,
    CompactionError,
    LockHeldByProcess,
    IncompatibleLockVersion,
    ReadOnlyMode,
    Io,
    Serialization,
    QueryParse,
    QueryExecution,
    InvalidTenantId,
    InputValidation,
    Internal
  };
  static constexpr std::size_t kVariantCount = 25;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  OrviError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT

  // Shorthands for the common variants.
  static OrviError internal(std::string message) { return Internal{std::move(message)}; }
  static OrviError input_validation(std::string message) {
    return InputValidation{std::move(message)};
  }
  static OrviError invalid_tenant_id(std::string message) {
    return InvalidTenantId{std::move(message)};
  }
  static OrviError serialization(JsonError e) { return Serialization{std::move(e)}; }
  static OrviError io(std::string message) { return Io{0, std::move(message)}; }
  // From an errno value: "<strerror> (os error N)".
  static OrviError io_errno(int errnum);
  static OrviError event_not_found(EventId id) { return EventNotFound{id}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The variant's name, e.g. "EventNotFound".
  std::string_view kind_name() const;
  static std::string_view kind_name(Kind k);

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  const Variant& variant() const { return v_; }

  // The display text users see.
  std::string message() const;
  // Structural form for diagnostics: "EventNotFound { event_id: EventId(...) }".
  std::string debug_string() const;

 private:
  Variant v_;
};

template <class T>
using Result = Expected<T, OrviError>;

// Decimal text of an unsigned 128-bit value.
std::string u128_to_string(unsigned __int128 v);

}  // namespace halvane
