// The tests that need the embedding model's files (HALVANE_TEST_MODEL_DIR,
// prepared by tests/support/prepare_model.py) skip without them; in CI
// (CI=true) they fail instead, since CI must test the embeddings.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace halvane::test {

inline bool ci_requires_model() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace halvane::test

// Ends the current test (or its SetUp) for want of the model: a skip, or a
// failure in CI.
#define HALVANE_SKIP_WITHOUT_MODEL()                                            \
  do {                                                                         \
    if (::halvane::test::ci_requires_model()) {                                \
      FAIL() << "CI needs the embedding model: HALVANE_TEST_MODEL_DIR does "   \
                "not name a prepared model cache";                             \
    }                                                                          \
    GTEST_SKIP() << "HALVANE_TEST_MODEL_DIR does not name a prepared model "   \
                    "cache";                                                   \
  } while (0)
