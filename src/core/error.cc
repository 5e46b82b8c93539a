/*
 * Turns errors into text: a sentence for users, a structural form for diagnostics, and a bare
 * variant name. Both long forms visit the variant with one lambda per alternative, so adding an
 * alternative without extending both lists does not compile. The name comes from a table indexed
 * by the variant's position, which ties the table to the order of the alternatives and of the Kind
 * enumerators. Two helpers give the text of operating-system errors and of 128-bit numbers, for
 * which the standard library has no to_string.
 */
#include "core/error.h"

#include <cstring>

namespace halvane {

namespace {

// Inherits the call operators of all the lambdas it is built from, so that std::visit picks one by
// overload resolution on the alternative's type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the lambda types from the braced list, as closure types have no names that could be
// written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Smaller unsigned fields, such as the 32-bit depth and pid, widen to 64 bits without loss.
std::string u64s(std::uint64_t v) { return std::to_string(v); }

// Looked up by position: kind_name uses the enumerator's number as the index, so index 10 must be
// EventNotFound here, in Kind and in Variant alike. A new variant goes at the same place in each
// of the three.
constexpr std::string_view kKindNames[] = {
    "PolicyViolation",     "BudgetExceeded",   "IdempotencyConflict",
    "WriteConflict",       "TenantNotFound",   "ScopeViolation",
    "RateLimitExceeded",   "MemoryBudgetExceeded", "TenantQuotaExceeded",
    "SchemaMismatch",      "EventNotFound",    "CausalDepthExceeded",
    "WalCorruption",       "SstableError",     "CompactionError",
    "LockHeldByProcess",   "IncompatibleLockVersion", "ReadOnlyMode",
    "Io",                  "Serialization",    "QueryParse",
    "QueryExecution",      "InvalidTenantId",  "InputValidation",
    "Internal"};
// These two asserts compare lengths, so a forgotten name or alternative stops the build. Two names
// swapped by mistake would still compile; the order has to be kept by hand.
static_assert(std::size(kKindNames) == OrviError::kVariantCount);
static_assert(std::variant_size_v<OrviError::Variant> == OrviError::kVariantCount);

// Builds "Name { a: x, b: y }".
class DebugStruct {
 public:
  // Starts with the bare name and adds braces when a first field arrives. Name "EventNotFound"
  // with one field gives "EventNotFound { event_id: ... }", and without fields the result is just
  // the name.
  explicit DebugStruct(std::string_view name) : out_(name) {}
  // The value goes in as it stands, so callers quote text with debug_quote first and pass numbers
  // plain. Returning the object itself lets calls be chained on a temporary within one expression.
  DebugStruct& field(std::string_view name, const std::string& debug_value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += debug_value;
    return *this;
  }
  // Call it last and once, because it moves the text out of the object. The closing brace depends
  // on first_, so it appears just when an opening one was written.
  std::string finish() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string u128_to_string(unsigned __int128 v) {
  // Zero needs its own case, since the loop below would produce no digits and return empty text.
  if (v == 0) return "0";
  // The largest 128-bit value has 39 decimal digits, so 40 characters suffice. No terminator is
  // written, as n tracks the length.
  char buf[40];
  int n = 0;
  while (v) {
    // Digits come out lowest first: 305 is stored as 5, 0, 3. The second loop walks back from the
    // end and yields "305".
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string s;
  s.reserve(static_cast<std::size_t>(n));
  while (n) s += buf[--n];
  return s;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // Relies on the GNU form of strerror_r, which returns a pointer to the text. That pointer may
  // refer to a fixed string and not to buf, so the result is built from text; reading buf instead
  // could give garbage. The string is copied before buf goes out of scope.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

// Keeps the number in os_code as well as in the text. The caller passes the value in, so it must
// save errno before another call can overwrite it.
OrviError OrviError::io_errno(int errnum) { return Io{errnum, os_error_text(errnum)}; }

// No range check is made, so k has to be a declared enumerator.
std::string_view OrviError::kind_name(Kind k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view OrviError::kind_name() const { return kind_name(kind()); }

std::string OrviError::message() const {
  // std::visit requires the same return type from each lambda, here std::string. A new branch that
  // returned a bare literal would not compile.
  return std::visit(
      Overloaded{
          [](const PolicyViolation& e) {
            // The rule name is left out of this sentence; it appears in debug_string alone.
            return "Policy violation: " + std::string(debug_name(e.decision)) + " \u2014 " +
                   e.message;
          },
          [](const BudgetExceeded& e) {
            return "Budget exceeded: " + u64s(e.spent_cents) + " cents spent, " +
                   u64s(e.budget_cents) + " cents allowed";
          },
          [](const IdempotencyConflict& e) {
            // The existing id is optional, so it is rendered by a helper that takes the optional
            // itself.
            return "Idempotency conflict: event with key '" + e.key +
                   "' already exists (eid: " + debug_optional_event_id(e.existing_eid) + ")";
          },
          [](const WriteConflict& e) {
            return "Write conflict on event " + e.event_id.to_string() +
                   ": concurrent modification detected";
          },
          [](const TenantNotFound& e) { return "Tenant " + e.tenant_id.value + " not found"; },
          [](const ScopeViolation& e) {
            return "Scope violation: writer not authorized for scope " + e.scope;
          },
          [](const RateLimitExceeded& e) {
            // With current 120, limit 100 and a retry time of 250 this reads "Rate limit exceeded:
            // 120/sec, limit 100/sec (retry after 250ms)".
            return "Rate limit exceeded: " + u64s(e.current) + "/sec, limit " + u64s(e.limit) +
                   "/sec (retry after " + u64s(e.retry_after_ms) + "ms)";
          },
          [](const MemoryBudgetExceeded& e) {
            return "Memory budget exceeded: " + u64s(e.used_bytes) + " bytes used, " +
                   u64s(e.budget_bytes) + " bytes allowed (retry after " +
                   u64s(e.retry_after_ms) +
                   "ms). Wait for the next memtable flush or increase "
                   "total_memory_budget_bytes.";
          },
          [](const TenantQuotaExceeded& e) {
            return "Tenant " + e.tenant_id.value + " quota exceeded: " + e.quota_kind +
                   " limit " + u64s(e.limit) +
                   " reached. Upgrade the billing plan or wait for the quota window to reset.";
          },
          [](const SchemaMismatch& e) {
            return "Schema mismatch in " + e.context + ": expected v" + u64s(e.expected) +
                   ", got v" + u64s(e.got);
          },
          [](const EventNotFound& e) { return "Event " + e.event_id.to_string() + " not found"; },
          [](const CausalDepthExceeded& e) {
            return "Causal chain too deep: depth " + u64s(e.depth) + " exceeds limit " +
                   u64s(e.limit);
          },
          [](const WalCorruption& e) {
            // An empty segment means the file name is not known, and the sentence then ends after
            // the offset. debug_string applies the same rule.
            std::string m = "WAL corruption detected at offset " + u64s(e.offset);
            if (!e.segment.empty()) m += " in segment " + e.segment;
            return m;
          },
          [](const SstableError& e) { return "SSTable read error: " + e.message; },
          [](const CompactionError& e) { return "Compaction error: " + e.message; },
          [](const LockHeldByProcess& e) {
            // The opening time is a 128-bit number, hence u128_to_string where the pid uses u64s.
            return "Data directory " + e.data_dir +
                   " is locked by another HalvaneDB process (holder: pid=" + u64s(e.holder_pid) +
                   ", hostname=" + e.holder_hostname + ", version=" + e.holder_version +
                   ", opened_ts_ms=" + u128_to_string(e.holder_opened_ts_ms) +
                   "). Options: (a) connect via the holder's HTTP gateway if running, (b) open "
                   "in read-only secondary mode (ORVI_OPEN_AS_SECONDARY=true), (c) if the holder "
                   "is dead, run `orvi-doctor unlock <data-dir>`, (d) set ORVI_STRICT_LOCK=true "
                   "to refuse silent fallback in production.";
          },
          [](const IncompatibleLockVersion& e) {
            return "Incompatible LOCK file format: expected " + u64s(e.expected) + ", found " +
                   u64s(e.found) + " in " + e.data_dir +
                   ". Either downgrade the ORVI binary or run `orvi-doctor migrate " +
                   e.data_dir + "` (when available).";
          },
          [](const ReadOnlyMode&) {
            // The explicit std::string keeps this branch's return type equal to the others'; the
            // literal alone would be a const char pointer.
            return std::string(
                "ORVI is in read-only mode (secondary follower); writes are not permitted");
          },
          [](const Io& e) { return "IO error: " + e.message; },
          [](const Serialization& e) { return "Serialization error: " + e.error.to_string(); },
          [](const QueryParse& e) { return "Query parse error: " + e.message; },
          [](const QueryExecution& e) { return "Query execution error: " + e.message; },
          [](const InvalidTenantId& e) { return "Invalid tenant ID: " + e.message; },
          [](const InputValidation& e) { return "Input validation failed: " + e.message; },
          [](const Internal& e) { return "Internal error: " + e.message; },
      },
      v_);
}

// Variants with named fields are shown in braces, while Io, Serialization and Internal use the
// form Name("text"). Io leaves out os_code as a separate value; an error made by io_errno still
// shows the number inside its text.
std::string OrviError::debug_string() const {
  // Copied into a std::string because some branches join it with + to a literal. The lambdas
  // capture it by reference, which holds because std::visit runs them before this function
  // returns.
  const std::string name(kind_name());
  return std::visit(
      Overloaded{
          [&](const PolicyViolation& e) {
            return DebugStruct(name)
                .field("decision", std::string(debug_name(e.decision)))
                .field("rule_name", debug_quote(e.rule_name))
                .field("message", debug_quote(e.message))
                .finish();
          },
          [&](const BudgetExceeded& e) {
            return DebugStruct(name)
                .field("spent_cents", u64s(e.spent_cents))
                .field("budget_cents", u64s(e.budget_cents))
                .finish();
          },
          [&](const IdempotencyConflict& e) {
            return DebugStruct(name)
                .field("key", debug_quote(e.key))
                .field("existing_eid", debug_optional_event_id(e.existing_eid))
                .finish();
          },
          [&](const WriteConflict& e) {
            // Uses the id's debug form, where message uses to_string for the same field.
            return DebugStruct(name).field("event_id", e.event_id.debug_string()).finish();
          },
          [&](const TenantNotFound& e) {
            return DebugStruct(name).field("tenant_id", e.tenant_id.debug_string()).finish();
          },
          [&](const ScopeViolation& e) {
            return DebugStruct(name).field("scope", debug_quote(e.scope)).finish();
          },
          [&](const RateLimitExceeded& e) {
            return DebugStruct(name)
                .field("current", u64s(e.current))
                .field("limit", u64s(e.limit))
                .field("retry_after_ms", u64s(e.retry_after_ms))
                .finish();
          },
          [&](const MemoryBudgetExceeded& e) {
            return DebugStruct(name)
                .field("used_bytes", u64s(e.used_bytes))
                .field("budget_bytes", u64s(e.budget_bytes))
                .field("retry_after_ms", u64s(e.retry_after_ms))
                .finish();
          },
          [&](const TenantQuotaExceeded& e) {
            return DebugStruct(name)
                .field("tenant_id", e.tenant_id.debug_string())
                .field("quota_kind", debug_quote(e.quota_kind))
                .field("limit", u64s(e.limit))
                .finish();
          },
          [&](const SchemaMismatch& e) {
            return DebugStruct(name)
                .field("context", debug_quote(e.context))
                .field("expected", u64s(e.expected))
                .field("got", u64s(e.got))
                .finish();
          },
          [&](const EventNotFound& e) {
            return DebugStruct(name).field("event_id", e.event_id.debug_string()).finish();
          },
          [&](const CausalDepthExceeded& e) {
            return DebugStruct(name)
                .field("depth", u64s(e.depth))
                .field("limit", u64s(e.limit))
                .finish();
          },
          [&](const WalCorruption& e) {
            // Held in a named variable since the segment field is conditional, which a single
            // chain of calls could not express.
            auto d = DebugStruct(name);
            d.field("offset", u64s(e.offset));
            if (!e.segment.empty()) d.field("segment", debug_quote(e.segment));
            return d.finish();
          },
          [&](const SstableError& e) {
            return DebugStruct(name).field("message", debug_quote(e.message)).finish();
          },
          [&](const CompactionError& e) {
            return DebugStruct(name).field("message", debug_quote(e.message)).finish();
          },
          [&](const LockHeldByProcess& e) {
            return DebugStruct(name)
                .field("data_dir", debug_quote(e.data_dir))
                .field("holder_pid", u64s(e.holder_pid))
                .field("holder_hostname", debug_quote(e.holder_hostname))
                .field("holder_version", debug_quote(e.holder_version))
                .field("holder_opened_ts_ms", u128_to_string(e.holder_opened_ts_ms))
                .finish();
          },
          [&](const IncompatibleLockVersion& e) {
            return DebugStruct(name)
                .field("data_dir", debug_quote(e.data_dir))
                .field("expected", u64s(e.expected))
                .field("found", u64s(e.found))
                .finish();
          },
          [&](const ReadOnlyMode&) { return name; },
          [&](const Io& e) { return name + "(" + debug_quote(e.message) + ")"; },
          [&](const Serialization& e) { return name + "(" + debug_quote(e.error.to_string()) + ")"; },
          [&](const QueryParse& e) {
            return DebugStruct(name).field("message", debug_quote(e.message)).finish();
          },
          [&](const QueryExecution& e) {
            return DebugStruct(name).field("message", debug_quote(e.message)).finish();
          },
          [&](const InvalidTenantId& e) {
            return DebugStruct(name).field("message", debug_quote(e.message)).finish();
          },
          [&](const InputValidation& e) {
            return DebugStruct(name).field("message", debug_quote(e.message)).finish();
          },
          [&](const Internal& e) { return name + "(" + debug_quote(e.message) + ")"; },
      },
      v_);
}

}  // namespace halvane
