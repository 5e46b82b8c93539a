// JSON values written as text in tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/json.h"

namespace halvane::testing {

// The value `text` holds; fails the test (and gives null) when it does not
// parse.
inline JsonValue parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

}  // namespace halvane::testing
