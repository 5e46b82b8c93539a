#include "engine/compaction.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

#include "index/sharded_map.h"
#include "sstable/stream.h"
#include "engine/lifecycle.h"

namespace halvane {

namespace {

// Whether copy `r` replaces the kept copy `k` of the same record.
bool replaces(const MergedCopy& r, const MergedCopy& k) {
  if (r.write_ts() != k.write_ts()) return r.write_ts() > k.write_ts();
  const int marks =
      compare_copy_marks(r.deleted_at(), r.superseded, k.deleted_at(), k.superseded);
  if (marks != 0) return marks > 0;
  return r.embedded && !k.embedded;
}

// Where each event id's copy is in `copies`: open addressing over positions
// in the copies (the ids themselves are not stored twice), at most half
// full; 4 bytes a slot.
class CopySlots {
 public:
  CopySlots(const std::vector<MergedCopy>& copies, size_t expected) : copies_(copies) {
    size_t want = 16;
    while (want < 2 * expected) want *= 2;
    slots_.assign(want, kFree);
  }

  // The position of `id`'s copy, or the slot where it goes (found false).
  struct Found {
    uint32_t* slot;
    bool found;
  };
  Found find(const EventId& id) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = spread_hash(std::hash<EventId>()(id)) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == kFree) return {&slots_[i], false};
      if (copies_[slots_[i]].event_id == id) return {&slots_[i], true};
    }
  }
  // Fills the free slot `f` with the position of a new copy.
  void insert(Found f, uint32_t position) {
    *f.slot = position;
    if (2 * ++size_ > slots_.size()) grow();
  }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;
  void grow() {
    std::vector<uint32_t> old(slots_.size() * 2, kFree);
    old.swap(slots_);
    for (uint32_t p : old)
      if (p != kFree) *find(copies_[p].event_id).slot = p;
  }

  const std::vector<MergedCopy>& copies_;
  std::vector<uint32_t> slots_;
  size_t size_ = 0;
};

}  // namespace

SstResult<L0Merge> L0Merge::collect(std::span<const std::filesystem::path> tables,
                                    const std::filesystem::path& scratch_dir,
                                    size_t expected_records) {
  HV_TRY_ASSIGN(ScratchFile texts, ScratchFile::create(scratch_dir));
  L0Merge m(std::move(texts));
  m.copies_.reserve(expected_records);
  CopySlots slots(m.copies_, expected_records);
  std::unordered_map<std::string, uint32_t> tenant_index;
  std::string text;
  for (const std::filesystem::path& table : tables) {
    HV_TRY(sst_for_each_record(table, [&](CausalRecord&& r) -> SstResult<void> {
      MergedCopy c;
      c.event_id = r.event_id;
      c.write_wall_ms = r.write_ts.wall_ms;
      c.write_logical = r.write_ts.logical;
      if (r.deleted_at) {
        c.deleted = true;
        c.deleted_wall_ms = r.deleted_at->wall_ms;
        c.deleted_logical = r.deleted_at->logical;
      }
      c.superseded = r.superseded_by.has_value();
      c.embedded = r.embedding.has_value();
      auto [t, new_tenant] =
          tenant_index.try_emplace(r.tenant_id.value, static_cast<uint32_t>(m.tenants_.size()));
      if (new_tenant) m.tenants_.push_back(r.tenant_id);
      c.tenant = t->second;

      const CopySlots::Found at = slots.find(r.event_id);
      if (at.found && !replaces(c, m.copies_[*at.slot])) return {};
      // The text of every copy that is kept for now; one replaced later
      // leaves its text unused in the scratch file.
      text.clear();
      r.serialize(text);
      c.text_offset = m.texts_.size();
      c.text_len = static_cast<uint32_t>(text.size());
      HV_TRY(m.texts_.append(text));
      if (at.found) {
        m.copies_[*at.slot] = c;
      } else {
        if (m.copies_.size() >= UINT32_MAX) {
          return unexpected(SstError::io("too many records for one compaction"));
        }
        m.copies_.push_back(c);
        slots.insert(at, static_cast<uint32_t>(m.copies_.size() - 1));
      }
      return {};
    }));
  }
  HV_TRY(m.texts_.flush());
  return m;
}

SstResult<CausalRecord> L0Merge::record(const MergedCopy& c) {
  std::string text;
  HV_TRY(texts_.read(c.text_offset, c.text_len, text));
  auto r = CausalRecord::deserialize(text);
  if (!r) return unexpected(SstError::json(r.error().to_string()));
  return std::move(r).value();
}

SstResult<SstSummary> L0Merge::write(const std::filesystem::path& path) {
  // Tenants ranked by byte order, so that sorting compares small numbers.
  std::vector<uint32_t> by_name(tenants_.size());
  std::iota(by_name.begin(), by_name.end(), 0u);
  std::sort(by_name.begin(), by_name.end(),
            [&](uint32_t a, uint32_t b) { return tenants_[a].value < tenants_[b].value; });
  std::vector<uint32_t> rank(tenants_.size());
  for (uint32_t i = 0; i < by_name.size(); ++i) rank[by_name[i]] = i;

  std::vector<uint32_t> order;
  order.reserve(copies_.size());
  for (uint32_t i = 0; i < copies_.size(); ++i)
    if (!copies_[i].dropped) order.push_back(i);
  // Stable: equal keys keep the order the ids were first met.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const MergedCopy& x = copies_[a];
    const MergedCopy& y = copies_[b];
    if (x.tenant != y.tenant) return rank[x.tenant] < rank[y.tenant];
    return x.write_ts() < y.write_ts();
  });

  HV_TRY_ASSIGN(SstStreamWriter out, SstStreamWriter::create(path, order.size()));
  // The texts are read in place through a mapping of the scratch file (one
  // system call per record would cost more than the record's copy), whose
  // pages are handed back as the writer goes.
  HV_TRY(texts_.flush());
  FileMapping texts;
  HV_TRY(texts.map(texts_.fd(), static_cast<size_t>(texts_.size()), /*writable=*/false));
  {
    PageReleaser releaser(texts, nullptr);
    for (uint32_t i : order) {
      const MergedCopy& c = copies_[i];
      HV_TRY(out.append_json(std::string_view(texts.data() + c.text_offset, c.text_len),
                             tenants_[c.tenant], c.write_ts(), c.event_id));
    }
  }
  texts.reset();
  // What follows a compaction's write (the manifest's rewrite) does not
  // need the copies: they go before it.
  std::vector<uint32_t>().swap(order);
  std::vector<MergedCopy>().swap(copies_);
  return std::move(out).finish();
}

}  // namespace halvane
