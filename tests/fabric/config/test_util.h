#pragma once
// Reading helpers shared by the configuration tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json/read.h"

namespace parlanx::fabric::config::testing {

/// error_of gives the error text of reading `text` as T, or "ok".
template <class T>
std::string error_of(std::string_view text) {
  auto r = ::parlanx::common::json::from_text<T>(text);
  return r ? std::string("ok") : r.error().text();
}

/// message_of is error_of without the place.
template <class T>
std::string message_of(std::string_view text) {
  auto r = ::parlanx::common::json::from_text<T>(text);
  return r ? std::string("ok") : r.error().message;
}

template <class T>
T read_ok(std::string_view text) {
  auto r = ::parlanx::common::json::from_text<T>(text);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? std::move(*r) : T{};
}

struct ErrorCase {
  std::string_view in;
  std::string_view out;
};

}  // namespace parlanx::fabric::config::testing
