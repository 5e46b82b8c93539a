// The engine's bound on open files: an option or HALVANE_MAX_OPEN_FILES,
// held whatever the number of tenants.

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/open_fds.h"
#include "support/engine_fixture.h"
#include "support/scoped_env.h"

namespace halvane {
namespace {

using test::open_fds;

std::string tenant(std::size_t i) { return "t" + std::to_string(i); }

TEST(StorageOpenFiles, TheEngineKeepsItsFilesWithinTheBound) {
  test::TempDir tmp;
  EngineOptions options;
  options.max_open_files = 16;
  // Descriptors the process holds already, such as the standard streams, are subtracted so that
  // the count is the engine's own.
  const std::size_t before = open_fds();
  std::size_t most = 0;
  std::vector<EventId> ids;
  {
    auto engine = testing::open_test_engine(tmp / "data", options);
    ASSERT_NE(engine, nullptr);
    // Each record goes to a tenant of its own, so an engine that kept one file open per tenant
    // would pass 16 long before the 300th write.
    for (std::size_t i = 0; i < 300; ++i) {
      auto id = engine->write_auto(testing::make_record(tenant(i), testing::note("n")));
      ASSERT_TRUE(id.has_value()) << id.error().message();
      ids.push_back(*id);
      // Sampled once a write has returned; a peak inside a call goes unseen.
      most = std::max(most, open_fds() - before);
    }
    ASSERT_TRUE(engine->sync());
  }
  EXPECT_LE(most, 16u);
  auto engine = testing::open_test_engine(tmp / "data", options);
  ASSERT_NE(engine, nullptr);
  // Keeping to the bound must not cost data: every tenant's record is read back by a new engine
  // under the same bound.
  for (const EventId& id : ids) EXPECT_TRUE(engine->get(id).has_value());
}

TEST(StorageOpenFiles, TheBoundComesFromTheEnvironment) {
  struct Case {
    const char* value;
    bool ok;
    std::size_t bound;
  };
  // An empty value gives the default, while "12x" is refused whole, not read as 12.
  const std::vector<Case> cases = {
      {"", true, kDefaultMaxOpenFiles}, {"64", true, 64},   {"100000", true, 100000},
      {"7", false, 0},                  {"abc", false, 0}, {"12x", false, 0},
      {"-5", false, 0},
  };
  // Whatever the variable says, the bound stays within half the process's
  // own limit.
  const std::size_t cap = open_files_cap().value_or(SIZE_MAX);
  for (const Case& c : cases) {
    test::ScopedEnv env(kMaxOpenFilesEnv, c.value);
    auto bound = max_open_files(EngineOptions{});
    ASSERT_EQ(bound.has_value(), c.ok) << c.value;
    if (c.ok) {
      // With a cap of 512, "100000" must give 512 and "64" stays 64.
      EXPECT_EQ(*bound, std::min(c.bound, cap)) << c.value;
    } else {
      EXPECT_NE(bound.error().message().find(kMaxOpenFilesEnv), std::string::npos);
    }
  }
  test::ScopedEnv env(kMaxOpenFilesEnv, "64");
  EngineOptions set;
  // The option wins over a valid variable: 9, not 64.
  set.max_open_files = 9;
  EXPECT_EQ(*max_open_files(set), 9u);
}

// The bound leaves the host at least half of its own limit, whether it is
// the default, the variable's or the option's.
TEST(StorageOpenFiles, TheBoundTakesAtMostHalfTheProcessLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t soft;
    const char* env;  // the variable's value ("" counts as unset)
    // 0 leaves the choice to the variable or the default.
    std::size_t option;
    std::size_t bound;
  };
  // A soft limit of 64 allows 32, so 1000 is cut to 32 but 20 stands. Half of 10 is 5, where the
  // minimum applies instead.
  const Case cases[] = {
      {100, "", 0, 50},
      {256, "", 0, 128},
      {1024, "", 0, kDefaultMaxOpenFiles},
      {10, "", 0, kMinMaxOpenFiles},
      {64, "1000", 0, 32},
      {64, "20", 0, 20},
      {1024, "1000", 0, 512},
      {4096, "1000", 0, 1000},
      {10, "1000", 0, kMinMaxOpenFiles},
      {64, "", 1000, 32},
      {64, "", 9, 9},
  };
  for (const Case& c : cases) {
    // A soft limit above the hard one would make setrlimit fail.
    if (c.soft > saved.rlim_max) continue;
    test::ScopedEnv env(kMaxOpenFilesEnv, c.env);
    EngineOptions options;
    options.max_open_files = c.option;
    // The hard limit stays as it was, since an unprivileged process could not raise it again.
    rlimit lowered = saved;
    lowered.rlim_cur = c.soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto bound = max_open_files(options);
    // Restored before the result is checked, so a failed assertion cannot leave later tests with
    // the lowered limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(*bound, c.bound) << "soft limit " << c.soft << ", variable '" << c.env
                               << "', option " << c.option;
  }
}

}  // namespace
}  // namespace halvane
