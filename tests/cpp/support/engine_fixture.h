// Engine tests start here: a temporary data directory and an engine opened on
// it with the no-op embedder (the engine's default).
//
//   class MyTest : public halvane::testing::EngineTest {};
//   TEST_F(MyTest, Writes) { auto id = write_text("acme", "hello"); ... }
//
// or, outside a fixture: auto dir = TempDir(); auto e = open_test_engine(dir.path());
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/record.h"
#include "engine/engine_internal.h"
#include "wal/manager.h"
#include "temp_dir.h"

namespace halvane::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
using test::TempDir;

// The configuration of a test engine: every default, no log key.
inline OrviConfig test_config(const std::filesystem::path& data_dir) {
  OrviConfig c;
  c.data_dir = data_dir.string();
  c.wal_hmac_key.reset();
  return c;
}

// Opens an engine on `data_dir`; fails the test (and returns null) when
// opening fails.
inline std::shared_ptr<StorageEngine> open_test_engine(const std::filesystem::path& data_dir,
                                                       EngineOptions options = {},
                                                       OrviConfig config = {}) {
  if (config.data_dir.empty()) config = test_config(data_dir);
  auto e = StorageEngine::open(std::move(config), std::move(options));
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// A record of `tenant` with the given payload (scope user, type long_term).
inline CausalRecord make_record(const std::string& tenant, JsonValue payload,
                                MemoryScope scope = MemoryScope::User) {
  return CausalRecord::make_new(TenantId(tenant), scope, MemoryType::LongTerm,
                                std::move(payload));
}

// A payload {"note": text} (no embedded text field).
inline JsonValue note(const std::string& text) {
  JsonObject o;
  o.insert_or_assign("note", JsonValue(text));
  return JsonValue(std::move(o));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // (Re)opens the engine on the fixture's directory with `config` and
  // `options` as they stand.
  void open() {
    engine.reset();
    engine = open_test_engine(data_dir(), options, config);
    ASSERT_NE(engine, nullptr);
  }
  // Drops the engine (no drain: memtables come back from the log) and opens
  // it again.
  void reopen() { open(); }

  // Stores records exactly as given, past the checks of a write and of an
  // import (how a store written before those checks may hold them): the
  // engine is dropped, each record is appended to its log as an insert at
  // its write_ts, and the engine reopens and replays them.
  void plant(const std::vector<CausalRecord>& records) {
    engine.reset();
    {
      auto wal = WalManager::open(data_dir() / WalManager::kDirName, std::nullopt);
      ASSERT_TRUE(wal.has_value()) << wal.error().message();
      for (const CausalRecord& r : records) {
        std::string data;
        r.serialize(data);
        ASSERT_TRUE((*wal)->append(WalEntry::insert_of(r, r.write_ts, std::move(data))));
      }
      ASSERT_TRUE((*wal)->sync());
    }
    open();
  }

  std::filesystem::path data_dir() const { return tmp.path() / "data"; }

  EventId write_note(const std::string& tenant, const std::string& text) {
    auto id = engine->write_auto(make_record(tenant, note(text)));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }

  TempDir tmp;
  OrviConfig config = test_config(tmp.path() / "data");
  EngineOptions options;
  std::shared_ptr<StorageEngine> engine;
};

}  // namespace halvane::testing
