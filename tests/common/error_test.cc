#include "common/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace parlanx::common {
namespace {

// A leaf error: a text and nothing below it.
struct Leaf {
  std::string t;
  std::string text() const { return t; }
};

// A wrapping error that keeps its cause, as component errors do.
struct Wrapper {
  std::string t;
  std::optional<Leaf> cause;
  std::string text() const { return t; }
  std::vector<std::string> cause_chain() const {
    return cause ? chain_of(*cause) : std::vector<std::string>{};
  }
};

struct Outer {
  std::string t;
  Wrapper cause;
  std::string text() const { return t; }
  std::vector<std::string> cause_chain() const { return chain_of(cause); }
};

TEST(ErrorChain, RendersTextThenOneArrowLinePerCause) {
  EXPECT_EQ(error_chain(Leaf{"plain"}), "plain");
  EXPECT_EQ(error_chain(Wrapper{"no cause", std::nullopt}), "no cause");
  EXPECT_EQ(error_chain(Wrapper{"datapath error", Leaf{"connection error"}}),
            "datapath error\nCaused by:\n  -> connection error");
  // The direct cause first, then its own cause; no line break after the last line.
  EXPECT_EQ(error_chain(Outer{"a", Wrapper{"b", Leaf{"c"}}}), "a\nCaused by:\n  -> b\n  -> c");
  EXPECT_EQ(chain_of(Outer{"a", Wrapper{"b", Leaf{"c"}}}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(error_chain(MessageError{"only text"}), "only text");
}

}  // namespace
}  // namespace parlanx::common
