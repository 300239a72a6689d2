// The agents' shared pieces (message ids, the reply preview) and the helpers the coordinator
// and the listeners share (trace box bodies, local dispatch, name and value collection, the
// development run log).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "cli/commands/coordinate/local_dispatch.h"
#include "cli/commands/coordinate/run_helpers.h"
#include "cli/commands/trace_box.h"
#include "fakes.h"
#include "korvo_mas/agents.h"
#include "korvo_mas/engines/preference.h"

namespace parlanx::cli::coordinate::testing {
namespace {

namespace eng = korvo_mas::engines;
using korvo_mas::preview_line;

// The message id joins kind, agent name and epoch: prop, claude-code and 0 give
// prop-claude-code-e0. The byte FF cannot occur in UTF-8, and decoding puts U+FFFD in its place
// instead of failing.
TEST(SendExecutePrompt, CarriesKindNameAndEpochAndDecodesLossily) {
  auto fake = fake_agent("claude-code", replying("ok \xFF"));
  auto reply = korvo_mas::send_execute_prompt(fake.agent, "do it", "prop", 0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "ok \uFFFD");
  ASSERT_EQ(fake.requests->size(), 1u);
  EXPECT_EQ((*fake.requests)[0].message_id, "prop-claude-code-e0");
  EXPECT_EQ((*fake.requests)[0].payload, "do it");

  // A failing agent's error text comes back without a prefix. Its request is recorded all the
  // same, so the id and epoch can still be checked.
  auto bad = fake_agent("b", failing("boom"));
  auto err = korvo_mas::send_execute_prompt(bad.agent, "x", "vote", 3);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "boom");
  EXPECT_EQ((*bad.requests)[0].message_id, "vote-b-e3");
  EXPECT_EQ((*bad.requests)[0].epoch, 3u);
}

// The limit counts bytes and the ellipsis comes on top of it: 121 letters at limit 120 give 120
// letters and the ellipsis, while exactly 120 stay as they are. In the last case the accented
// letter fills the third and fourth bytes, so a limit of 3 would split it and the cut moves back
// to 2.
TEST(PreviewLine, FirstNonBlankLineCutAtLimit) {
  const std::string a121(121, 'a');
  const std::string a120(120, 'a');
  const struct {
    std::string text;
    std::size_t limit;
    std::string want;
  } kCases[] = {
      {"\n  \nsecond line\nthird", 120, "second line"},
      {"  indented\r\nnext", 120, "  indented"},  // the line itself, untrimmed
      {a121, 120, a120 + "\u2026"},
      {a120, 120, a120},
      {" \n\t\n", 120, " \n\t\n"},  // only blank lines: the whole text
      {"", 5, ""},
      {"ab\u00e9cd", 3, "ab\u2026"},  // never splits a character: the cut falls before it
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(preview_line(c.text, c.limit), c.want);
  }
}

// Verbose prints the lines behind the box edge without their carriage returns. A final newline
// starts no further line, so empty text prints nothing and a lone newline prints one empty row.
// Otherwise a single preview line is printed, here cut at 4 bytes: abcdefgh becomes abcd and an
// ellipsis.
TEST(TraceBoxBody, VerboseAndPreview) {
  const struct {
    std::string text;
    bool verbose;
    std::string want;
  } kCases[] = {
      {"a\r\nb\n", true, "\u2502  a\n\u2502  b\n"},
      {"", true, ""},
      {"\n", true, "\u2502  \n"},
      {"\n \nthr\n", false, "\u2502  thr\n"},
      {"abcdefgh", false, "\u2502  abcd\u2026\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    print_trace_box_body(out, c.text, 4, c.verbose);
    EXPECT_EQ(out.str(), c.want);
  }
}

/// A ToolAdapter that records its prompts and answers with a fixed text or error.
class RecordingAdapter final : public adapters::ToolAdapter {
 public:
  // Taking a whole result lets one constructor serve both uses: a string makes execute succeed, an
  // unexpected makes it fail.
  explicit RecordingAdapter(adapters::AdapterResult<std::string> answer)
      : answer_(std::move(answer)) {}
  const std::string& name() const override { return name_; }
  adapters::AdapterResult<adapters::ContextPacket> snapshot() override {
    return std::unexpected(adapters::AdapterError::protocol("unused"));
  }
  adapters::AdapterResult<void> inject(const adapters::ContextPacket&) override { return {}; }
  adapters::AdapterResult<std::string> execute(std::string_view prompt) override {
    // The view is copied into a string, since the caller's text need not outlive the call.
    prompts.emplace_back(prompt);
    return answer_;
  }
  // The first argument is ignored, and the prompt is recorded through execute.
  adapters::AdapterResult<std::string> execute_in_session(std::string_view,
                                                          std::string_view prompt) override {
    return execute(prompt);
  }
  void cleanup() override {}
  std::vector<std::string> prompts;

 private:
  std::string name_ = "recording";
  adapters::AdapterResult<std::string> answer_;
};

// An empty answer is still a success. The reply takes its id and epoch from the request and only
// its payload from the adapter.
TEST(DispatchToLocalAdapter, CopiesIdAndEpochAndAnswerUnchanged) {
  RecordingAdapter adapter{std::string()};
  auto reply =
      dispatch_to_local_adapter(adapter, korvo_mas::DispatchMessage{"prompt", "prop-a-e2", 2});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (korvo_mas::DispatchMessage{"", "prop-a-e2", 2}));
  EXPECT_EQ(adapter.prompts, std::vector<std::string>{"prompt"});
}

// C3 opens a two-byte sequence that the text ends without completing, so the prompt is valid only
// up to index 2, the position the error names. The check comes before the adapter is called, which
// is why its prompt list stays empty.
TEST(DispatchToLocalAdapter, RefusesInvalidUtf8BeforeAskingAndPassesAdapterErrors) {
  RecordingAdapter adapter{std::string("unused")};
  auto bad = dispatch_to_local_adapter(adapter, korvo_mas::DispatchMessage{"ab\xC3", {}, 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("index 2"), std::string::npos) << bad.error().text();
  EXPECT_NE(bad.error().get<korvo_mas::DispatchError::Message>(), nullptr);
  EXPECT_TRUE(adapter.prompts.empty());

  RecordingAdapter broken{std::unexpected(adapters::AdapterError::subprocess("exit 3"))};
  auto err = dispatch_to_local_adapter(broken, korvo_mas::DispatchMessage{"p", {}, 0});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), adapters::AdapterError::subprocess("exit 3").text());
  // The adapter's error is kept, not only its text.
  const auto* failed = err.error().get<korvo_mas::DispatchError::Adapter>();
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->cause.is_subprocess());
}

TEST(RunHelpers, NamesAndValuesFollowTheAgentsAndUnknownNamesGetNaN) {
  EXPECT_TRUE(collect_agent_names({}).empty());
  auto a = fake_agent("a", replying(""));
  auto b = fake_agent("b", replying(""));
  auto stranger = fake_agent("A", replying(""));  // names compare exactly
  auto instance =
      eng::PreferenceInstance::line({"a", "b"}, eng::kPreferenceLineSpan, eng::kPreferenceLineBeta);
  ASSERT_TRUE(instance.has_value()) << instance.error().text();
  eng::PreferenceEngine engine(std::move(*instance), 0);
  // The values follow the order of the agents passed in, not that of the engine's names. The
  // stranger keeps its place with NaN, which needs isnan because NaN equals nothing, not even
  // itself.
  const auto values = collect_agent_values(agents_of({b, stranger, a}), engine);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].first, "b");
  EXPECT_EQ(values[0].second, *engine.local_value("b"));
  EXPECT_EQ(values[1].first, "A");
  EXPECT_TRUE(std::isnan(values[1].second));
  EXPECT_EQ(values[2].second, *engine.local_value("a"));
  EXPECT_EQ(collect_agent_names(agents_of({b, a})), (std::vector<std::string>{"b", "a"}));
}

TEST(RunHelpers, RecordsEveryMessageWithItsOutcomeInOrder) {
  DevelopmentRun run{eng::DevelopmentEngine({"a", "b"}, 2), {}};
  // The author goes into both the claim and the body, so it is copied, while the id is used once
  // and moved.
  auto proposal = [](std::string author, std::string id) {
    eng::ConvergeMessage m;
    m.claim = eng::SenderClaim{eng::SenderClaim::Agent{author}};
    m.message_id = std::move(id);
    m.kind = eng::kDevelopmentProposalKind;
    m.body = "text of " + author;
    m.pattern = eng::pattern_code(korvo_mas::CoordinationPattern::Development);
    return m;
  };
  record_coordination_message(run, proposal("a", "p1"));
  record_coordination_message(run, proposal("a", "p1"));  // duplicate id
  auto closing = record_coordination_message(run, proposal("b", "p2"));
  // The rejected duplicate is logged too, and it did not close the run: b's proposal, the third
  // message, finalizes it.
  ASSERT_EQ(run.run_log.size(), 3u);
  EXPECT_EQ(run.run_log[0].message_id, "p1");
  EXPECT_EQ(run.run_log[1].message_id, "p1");
  EXPECT_EQ(run.run_log[2].message_id, "p2");
  EXPECT_EQ(run.run_log[1].outcome.tag(), 3);  // Rejected
  EXPECT_EQ(closing.tag(), 2);                 // Finalized, returned and logged alike
  EXPECT_EQ(run.run_log[2].outcome, closing);
}

}  // namespace
}  // namespace parlanx::cli::coordinate::testing
