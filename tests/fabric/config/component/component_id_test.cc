// Component identifiers: kinds and names, and their refusals.
#include "fabric/config/component/component_id.h"

#include <gtest/gtest.h>

namespace parlanx::fabric::config::component {
namespace {

TEST(ComponentKind, Validation) {
  EXPECT_EQ(ComponentKind::create("kova")->text(), "kova");
  // 63 characters is the longest kind accepted; the table below refuses 64.
  EXPECT_TRUE(ComponentKind::create(std::string(63, 'a')));
  for (const char* one : {"k", "Z"}) EXPECT_TRUE(ComponentKind::create(one)) << one;
  // The members own their text because some entries are built from temporaries; a view into those
  // would dangle once the table is initialised.
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"", "id cannot be empty"},
      {"1kova", "kind contains invalid character(s): 1kova"},
      {"_kova", "kind contains invalid character(s): _kova"},
      {"ko-va", "kind contains invalid character(s): ko-va"},
      {"kova\n", "kind contains invalid character(s): kova\n"},
      {std::string(64, 'a'), "kind contains invalid character(s): " + std::string(64, 'a')},
  };
  // The final newline case guards against a pattern whose end anchor also matches just before a
  // closing line break.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ComponentKind::create(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.out);
  }
}

TEST(ComponentId, NameValidation) {
  auto kind = *ComponentKind::create("kova");
  // An empty name is valid and means the component has none, whereas an empty kind is refused.
  auto unnamed = ComponentId::new_with_name(kind, "");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name(), "");
  // Names may start with a digit or a hyphen, which kinds may not.
  for (const char* good : {"svc-1", "0123", "-svc", "svc-", "-"}) {
    SCOPED_TRACE(good);
    auto id = ComponentId::new_with_name(kind, good);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->name(), good);
  }
  // The limit is inclusive: 1024 characters pass and 1025 fail.
  EXPECT_TRUE(ComponentId::new_with_name(kind, std::string(1024, 'a')));
  auto too_long = ComponentId::new_with_name(kind, std::string(1025, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, ComponentIdError::Kind::NameTooLong);
  EXPECT_EQ(too_long.error().text(), "name part is too long: " + std::string(1025, 'a'));
  // Length is checked before characters.
  EXPECT_EQ(ComponentId::new_with_name(kind, std::string(1025, '!')).error().kind,
            ComponentIdError::Kind::NameTooLong);
  // Upper-case letters and underscores are refused in a name, though a kind may be the single
  // letter "Z".
  for (std::string bad : {"Svc", "a_b", "a.b", "a/b", "a b", "svc\n"}) {
    SCOPED_TRACE(bad);
    auto r = ComponentId::new_with_name(kind, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "kind contains invalid character(s): " + bad);
  }
  // The debug form shows the error's variant and its quoted value, while text() gives the sentence
  // meant for users.
  EXPECT_EQ(ComponentId::new_with_name(kind, "A").error().debug_text(), R"(InvalidCharacter("A"))");
  EXPECT_EQ(ComponentKind::create("").error().debug_text(), "Empty");
}

}  // namespace
}  // namespace parlanx::fabric::config::component
