// JSON forms of the executive context: the policy reader, the bundle writer
// and reader, and the receipt result writer.
#include <array>
#include <string>
#include <string_view>

#include "working_context/executive_context.h"
#include "typed_records/typed_records.h"

namespace halvane {

namespace {

// A null ends the read with an empty optional; otherwise the value is still unread and must be a
// number. For an item's confidence, null and a left-out key therefore mean the same.
JsonResult<std::optional<double>> read_optional_f64(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return std::optional<double>();
  HV_TRY_ASSIGN(double v, r.read_f64());
  return std::optional<double>(v);
}

// Like read_optional_f64. An empty string is a present value and stays distinct from null.
JsonResult<std::optional<std::string>> read_optional_string(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return std::optional<std::string>();
  std::string s;
  HV_TRY(r.read_string(s));
  return std::optional<std::string>(std::move(s));
}

// Writes null for an absent id because the caller has already written the key, which must be
// followed by a value.
void write_optional_event_id(JsonWriter& w, const std::optional<EventId>& id) {
  if (id)
    id->serialize(w);
  else
    w.null();
}

// Shared by the bundle and receipt writers, so both give exclusions the same shape. Its keys must
// match kExclusionFields for read_exclusion to accept a bundle's exclusions again.
void write_exclusion(JsonWriter& w, const ContextExclusion& e) {
  w.begin_object();
  w.key("event_id");
  e.event_id.serialize(w);
  w.key("reason");
  write_enum(w, e.reason);
  w.key("detail").string(e.detail);
  w.end_object();
}

// ---- policy

constexpr std::array<std::string_view, 8> kPolicyFields{
    "budget_tokens",   "max_items",         "min_relevance_score", "min_confidence",
    "max_per_subject", "allow_provisional", "allow_contested",     "prioritize_directives"};
// A name's position in kPolicyFields is the index that the switch in
// ExecutiveContextPolicy::from_json_text receives, so the names and the cases must be reordered
// together. The count follows the array, but the "8 elements" in the text is written by hand.
constexpr JsonStructSpec kPolicySpec{"struct ExecutiveContextPolicy",
                                     "struct ExecutiveContextPolicy with 8 elements",
                                     kPolicyFields, kPolicyFields.size()};

// ---- bundle

constexpr std::array<std::string_view, 3> kExclusionFields{"event_id", "reason", "detail"};
// The names are numbered for the switch in read_exclusion: 0 event_id, 1 reason, 2 detail.
constexpr JsonStructSpec kExclusionSpec{"struct ContextExclusion",
                                        "struct ContextExclusion with 3 elements",
                                        kExclusionFields, kExclusionFields.size()};

// These positions serve twice: as case numbers in read_item and as bit numbers in kItemOptional.
// kind is at 3 and subject at 6, hence the mask with bits 3 to 6 set. Inserting a name earlier
// shifts both.
constexpr std::array<std::string_view, 8> kItemFields{
    "record", "relevance_score", "estimated_tokens", "kind",
    "status", "confidence",      "subject",          "directive_priority"};
constexpr JsonStructSpec kItemSpec{"struct WorkingContextItem",
                                   "struct WorkingContextItem with 8 elements", kItemFields,
                                   kItemFields.size()};
// kind, status, confidence, subject
constexpr std::uint64_t kItemOptional = 0b0111'1000;

// The order matters to the switch in ExecutiveContextBundle::from_json_text, to kBundleOptional
// and to the array form, where a value has only its position to identify it.
constexpr std::array<std::string_view, 10> kBundleFields{
    "tenant_id",     "query",     "goal_event_id",        "selected",
    "excluded",      "used_tokens", "budget_tokens",      "truncated",
    "side_effect_executed", "biological_equivalence_claimed"};
constexpr JsonStructSpec kBundleSpec{"struct ExecutiveContextBundle",
                                     "struct ExecutiveContextBundle with 10 elements",
                                     kBundleFields, kBundleFields.size()};
// Bit 2, matching the index in kBundleFields.
constexpr std::uint64_t kBundleOptional = 0b100;  // goal_event_id

// json_read_struct hands the callback a field index and notes in seen which fields came;
// require_struct_fields then judges seen. read_item works the same way.
JsonResult<ContextExclusion> read_exclusion(JsonReader& r) {
  ContextExclusion e;
  std::uint64_t seen = 0;
  HV_TRY(json_read_struct(r, kExclusionSpec, seen,
                          [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
                            switch (i) {
                              case 0: {
                                HV_TRY_ASSIGN(e.event_id, EventId::deserialize(rr));
                                return {};
                              }
                              case 1: {
                                HV_TRY_ASSIGN(e.reason, read_enum<ContextExclusionReason>(rr));
                                return {};
                              }
                              // Stands for index 2, the last name. A fourth name without a case of
                              // its own would end up here and be read into detail.
                              default:
                                return rr.read_string(e.detail);
                            }
                          }));
  // No optional mask is passed, so all three fields are needed. Without this check an exclusion
  // lacking its reason would keep the default, Invalidated, and look like a real one.
  HV_TRY(require_struct_fields(r, seen, kExclusionFields));
  return e;
}

// Reads one element of "selected". A failed field returns at once and the partly filled item is
// dropped.
JsonResult<WorkingContextItem> read_item(JsonReader& r) {
  WorkingContextItem item;
  std::uint64_t seen = 0;
  HV_TRY(json_read_struct(r, kItemSpec, seen,
                          [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
                            switch (i) {
                              case 0: {
                                HV_TRY_ASSIGN(item.record, CausalRecord::deserialize(rr));
                                return {};
                              }
                              case 1: {
                                // Read at 32 bits, the width of the field and of the writer's f32
                                // call.
                                HV_TRY_ASSIGN(item.relevance_score, rr.read_f32());
                                return {};
                              }
                              case 2: {
                                HV_TRY_ASSIGN(item.estimated_tokens, rr.read_u64());
                                return {};
                              }
                              case 3: {
                                // kind, status, confidence and subject accept null, which is what
                                // to_json writes for an untyped record. The four are read
                                // independently, so a mix of present and absent ones is accepted.
                                HV_TRY_ASSIGN(item.kind, read_optional_enum<MemoryKind>(rr));
                                return {};
                              }
                              case 4: {
                                HV_TRY_ASSIGN(item.status,
                                              read_optional_enum<EpistemicStatus>(rr));
                                return {};
                              }
                              case 5: {
                                HV_TRY_ASSIGN(item.confidence, read_optional_f64(rr));
                                return {};
                              }
                              case 6: {
                                HV_TRY_ASSIGN(item.subject, read_optional_string(rr));
                                return {};
                              }
                              // Index 7, directive_priority, the last name in kItemFields.
                              default: {
                                HV_TRY_ASSIGN(item.directive_priority, rr.read_bool());
                                return {};
                              }
                            }
                          }));
  // With the mask, a left-out kind, status, confidence or subject stays empty, while a left-out
  // record, relevance_score, estimated_tokens or directive_priority is an error.
  HV_TRY(require_struct_fields(r, seen, kItemFields, kItemOptional));
  return item;
}

}  // namespace

// Parses without judging the values: a budget_tokens of 0 is read successfully here and refused
// later by validate, which assemble_executive_context calls first.
JsonResult<ExecutiveContextPolicy> ExecutiveContextPolicy::from_json_text(std::string_view text) {
  ExecutiveContextPolicy p;
  // No optional mask goes in, unlike for the bundle: the defaults in p are no fallback for keys
  // left out.
  HV_TRY(read_policy_json(text, kPolicySpec, [&](std::size_t i, JsonReader& r) -> JsonResult<void> {
    switch (i) {
      case 0: {
        HV_TRY_ASSIGN(p.budget_tokens, r.read_u64());
        return {};
      }
      case 1: {
        HV_TRY_ASSIGN(p.max_items, r.read_u64());
        return {};
      }
      case 2: {
        HV_TRY_ASSIGN(p.min_relevance_score, r.read_f32());
        return {};
      }
      case 3: {
        HV_TRY_ASSIGN(p.min_confidence, r.read_f64());
        return {};
      }
      case 4: {
        HV_TRY_ASSIGN(p.max_per_subject, r.read_u64());
        return {};
      }
      case 5: {
        HV_TRY_ASSIGN(p.allow_provisional, r.read_bool());
        return {};
      }
      case 6: {
        HV_TRY_ASSIGN(p.allow_contested, r.read_bool());
        return {};
      }
      default: {
        HV_TRY_ASSIGN(p.prioritize_directives, r.read_bool());
        return {};
      }
    }
  }));
  return p;
}

// The keys are written by hand in the order of kBundleFields, and those of an item in the order of
// kItemFields. A new field has to be added to the struct, the name array, this writer and the
// reader's switch together.
std::string ExecutiveContextBundle::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("tenant_id").string(tenant_id.value);
  w.key("query").string(query);
  w.key("goal_event_id");
  write_optional_event_id(w, goal_event_id);
  w.key("selected").begin_array();
  for (const WorkingContextItem& item : selected) {
    w.begin_object();
    w.key("record");
    item.record.serialize(w);
    // Written as a 32-bit float; widening 0.1f to a double first would expose digits such as
    // 0.10000000149.
    w.key("relevance_score").f32(item.relevance_score);
    w.key("estimated_tokens").u64(item.estimated_tokens);
    w.key("kind");
    write_optional_enum(w, item.kind);
    w.key("status");
    write_optional_enum(w, item.status);
    w.key("confidence");
    // Null keeps an untyped record apart from a typed one whose confidence is 0.
    if (item.confidence)
      w.f64(*item.confidence);
    else
      w.null();
    w.key("subject");
    if (item.subject)
      w.string(*item.subject);
    else
      w.null();
    w.key("directive_priority").boolean(item.directive_priority);
    w.end_object();
  }
  w.end_array();
  w.key("excluded").begin_array();
  for (const ContextExclusion& e : excluded) write_exclusion(w, e);
  w.end_array();
  w.key("used_tokens").u64(used_tokens);
  w.key("budget_tokens").u64(budget_tokens);
  w.key("truncated").boolean(truncated);
  w.key("side_effect_executed").boolean(side_effect_executed);
  w.key("biological_equivalence_claimed").boolean(biological_equivalence_claimed);
  w.end_object();
  return out;
}

// Fills a local bundle that is returned only when the whole text was read. Fields are not compared
// with each other: a used_tokens that differs from the sum of the items' estimates is accepted.
// The tenant, goal and selected ids are looked up again in record_executive_context.
JsonResult<ExecutiveContextBundle> ExecutiveContextBundle::from_json_text(std::string_view text) {
  ExecutiveContextBundle b;
  HV_TRY(read_struct_json(
      text, kBundleSpec, kBundleOptional, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
        switch (i) {
          case 0: {
            HV_TRY_ASSIGN(b.tenant_id, TenantId::deserialize(rr));
            return {};
          }
          case 1:
            return rr.read_string(b.query);
          // Null gives an empty goal, and so does a left-out key, through kBundleOptional.
          case 2: {
            HV_TRY_ASSIGN(b.goal_event_id, read_optional_event_id(rr));
            return {};
          }
          case 3:
            // Makes this case replace the list instead of adding to it, should it run more than
            // once for a bundle. The case for excluded does the same.
            b.selected.clear();
            // The callback runs once per array element; an error from read_item passes out through
            // it and fails the whole bundle.
            return rr.read_array("a sequence", [&](JsonReader& er) -> JsonResult<void> {
              HV_TRY_ASSIGN(WorkingContextItem item, read_item(er));
              b.selected.push_back(std::move(item));
              return {};
            });
          case 4:
            b.excluded.clear();
            return rr.read_array("a sequence", [&](JsonReader& er) -> JsonResult<void> {
              HV_TRY_ASSIGN(ContextExclusion e, read_exclusion(er));
              b.excluded.push_back(std::move(e));
              return {};
            });
          case 5: {
            HV_TRY_ASSIGN(b.used_tokens, rr.read_u64());
            return {};
          }
          case 6: {
            HV_TRY_ASSIGN(b.budget_tokens, rr.read_u64());
            return {};
          }
          case 7: {
            HV_TRY_ASSIGN(b.truncated, rr.read_bool());
            return {};
          }
          case 8: {
            HV_TRY_ASSIGN(b.side_effect_executed, rr.read_bool());
            return {};
          }
          // Index 9, biological_equivalence_claimed, the last name in kBundleFields.
          default: {
            HV_TRY_ASSIGN(b.biological_equivalence_claimed, rr.read_bool());
            return {};
          }
        }
      }));
  return b;
}

// Lists the selected records by id alone, where the bundle's JSON carries them in full. A receipt
// without a goal still has the goal_event_id key, with null.
std::string ExecutiveContextReceipt::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("receipt_event_id");
  receipt_event_id.serialize(w);
  w.key("goal_event_id");
  write_optional_event_id(w, goal_event_id);
  w.key("selected");
  write_event_id_list(w, selected);
  w.key("excluded").begin_array();
  for (const ContextExclusion& e : excluded) write_exclusion(w, e);
  w.end_array();
  w.key("used_tokens").u64(used_tokens);
  w.key("budget_tokens").u64(budget_tokens);
  w.end_object();
  return out;
}

}  // namespace halvane
