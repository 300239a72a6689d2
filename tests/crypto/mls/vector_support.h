#pragma once
// Loading the MLS interop vectors of tests/data/mls and counting the cases that pass per file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/json/document.h"
#include "crypto/mls/codec.h"
#include "support/hex.h"

namespace parlanx::crypto::mls::testing {

inline nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(std::string(PARLANX_SOURCE_DIR) + "/tests/data/mls/" + name);
  return nlohmann::json::parse(in);
}

inline Bytes unhex(const nlohmann::json& v) {
  return crypto::testing::unhex(v.get<std::string>());
}

using crypto::testing::hex;

/// PassCount prints "<file>: <passed> of <total> cases passed" when the test ends, and the test
/// fails unless every case passed.
class PassCount {
 public:
  explicit PassCount(std::string file) : file_(std::move(file)) {}
  ~PassCount() {
    std::printf("[vectors] %s: %d of %d cases passed\n", file_.c_str(), passed_, total_);
    EXPECT_EQ(passed_, total_) << file_;
    EXPECT_GT(total_, 0) << file_;
  }
  /// run counts one case: it passes when `body` adds no failure.
  template <class F>
  void run(const std::string& label, F&& body) {
    ++total_;
    SCOPED_TRACE(file_ + " case " + label);
    const int before = failures();
    body();
    if (failures() == before) ++passed_;
  }

 private:
  static int failures() {
    const auto* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i)
      if (r->GetTestPartResult(i).failed()) ++n;
    return n;
  }
  std::string file_;
  int passed_ = 0;
  int total_ = 0;
};

}  // namespace parlanx::crypto::mls::testing
