// Runs the Rego conformance cases in tests/data/rego (see its README for the format and how
// results are scored) and prints the pass rate per category. A case that fails and is not in
// conformance_skips.txt fails this test; so does a skip entry whose cases all pass.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "policy/rego/engine.h"
#include "policy/rego/parser.h"

namespace rego = parlanx::policy::rego;
namespace fs = std::filesystem;

namespace {

// Both paths start from the source directory, so the test does not depend on the directory it is
// run from.
const fs::path kDataDir = fs::path(PARLANX_SOURCE_DIR) / "tests/data/rego";
const fs::path kSkipFile = fs::path(PARLANX_SOURCE_DIR) / "tests/policy/rego/conformance_skips.txt";

// YAML as the cases write it: quoted scalars are strings, plain ones follow the core schema.
rego::Value from_yaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    // A node that is absent reads the same as an explicit null.
    case YAML::NodeType::Undefined:
      return rego::Value();
    case YAML::NodeType::Sequence: {
      rego::Value::Array a;
      for (const auto& e : n) a.push_back(from_yaml(e));
      return rego::Value::array(std::move(a));
    }
    case YAML::NodeType::Map: {
      rego::Value::Object o;
      // Keys are taken as their raw text, so a plain key 1 becomes the string "1", the form
      // jsonify gives to results. A repeated key keeps its last value.
      for (const auto& kv : n)
        o.insert_or_assign(rego::Value(kv.first.Scalar()), from_yaml(kv.second));
      return rego::Value::object(std::move(o));
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // yaml-cpp gives the tag "?" to plain scalars without a tag of their own. Others, such as a
      // quoted "1" or "true", stay strings and skip the conversions below.
      if (n.Tag() != "?") return rego::Value(s);
      if (s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty()) return rego::Value();
      if (s == "true" || s == "True" || s == "TRUE") return rego::Value(true);
      if (s == "false" || s == "False" || s == "FALSE") return rego::Value(false);
      // The leading plus is removed for the number parser alone: +5 gives 5, while +abc fails to
      // parse and is returned below as a string with its sign.
      std::string num = !s.empty() && s[0] == '+' ? s.substr(1) : s;
      if (auto v = rego::Number::parse(num)) return rego::Value(*v);
      return rego::Value(s);
    }
  }
  return rego::Value();
}

// The form results are compared in: sets as arrays, keys that are not strings as their JSON.
rego::Value jsonify(const rego::Value& v) {
  // Works from the inside out, so sets and keys nested at any depth are converted as well.
  switch (v.kind()) {
    case rego::Value::Kind::Array: {
      rego::Value::Array a;
      for (const auto& e : v.as_array()) a.push_back(jsonify(e));
      return rego::Value::array(std::move(a));
    }
    case rego::Value::Kind::Set: {
      rego::Value::Array a;
      for (const auto& e : v.as_set()) a.push_back(jsonify(e));
      return rego::Value::array(std::move(a));
    }
    case rego::Value::Kind::Object: {
      rego::Value::Object o;
      // The key 1 becomes "1", to match the string keys that from_yaml builds for the expected
      // rows.
      for (const auto& [k, e] : v.as_object())
        o.insert_or_assign(k.is_string() ? k : rego::Value(k.to_json()), jsonify(e));
      return rego::Value::object(std::move(o));
    }
    default:
      return v;
  }
}

using Row = std::map<std::string, rego::Value>;

// Makes the comparison independent of order. The arrays must be sorted before the rows, because
// the row comparison reads them. Just the array bound directly to a name is sorted; arrays nested
// inside it keep their order.
void sort_arrays(std::vector<Row>& rows) {
  for (auto& row : rows) {
    for (auto& [_, v] : row) {
      if (!v.is_array()) continue;
      auto a = v.as_array();
      std::sort(a.begin(), a.end(), rego::ValueLess{});
      v = rego::Value::array(std::move(a));
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    // Compares the rows pair by pair, name first and then value: x=1 comes before x=2, and x=9
    // before y=0. A row that is a prefix of another sorts first.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const auto& x, const auto& y) {
                                          if (x.first != y.first) return x.first < y.first;
                                          return rego::compare(x.second, y.second) < 0;
                                        });
  });
}

// For failure messages. One row binding x to 1 prints as "[{x: 1, } ]".
std::string show(const std::vector<Row>& rows) {
  std::string out = "[";
  for (const auto& row : rows) {
    out += "{";
    for (const auto& [k, v] : row) out += k + ": " + v.to_json() + ", ";
    out += "} ";
  }
  return out + "]";
}

// Starts out as failed, so an early return needs to set just the detail. The two message fields
// feed the report and do not change passed.
struct Outcome {
  bool passed = false;
  bool message_checked = false;
  bool message_agrees = false;
  std::string detail;
};

const std::set<std::string> kKnownFields = {
    "note",        "query",         "modules",         "data",       "input",       "input_term",
    "want_result", "sort_bindings", "want_error_code", "want_error", "strict_error"};

Outcome run_case(const YAML::Node& c) {
  Outcome out;
  for (const auto& kv : c) {
    // A misspelt field would otherwise be ignored and the case could pass without testing what it
    // was written for. A new field must be added to the list as well as handled below.
    if (!kKnownFields.count(kv.first.Scalar())) {
      out.detail = "unknown field " + kv.first.Scalar();
      return out;
    }
  }
  rego::Engine engine;
  // The first operand tests that the field exists, as as<bool>() throws on a missing node.
  engine.set_strict_builtin_errors(c["strict_error"] && c["strict_error"].as<bool>());
  bool want_error = c["want_error_code"] || c["want_error"];
  // Returns a copy of out with passed still false. A setup error therefore fails the case even
  // when it expects an error, since expected errors are scored on the query alone.
  auto fail_setup = [&](const rego::RegoError& e) {
    out.detail = "setup error: " + e.text();
    return out;
  };
  if (c["modules"]) {
    std::vector<rego::Engine::Module> modules;
    for (const auto& m : c["modules"])
      modules.push_back({"test-" + std::to_string(modules.size()) + ".rego", m.Scalar()});
    // The modules go in with one call, under names numbered from test-0.rego.
    auto r = engine.add_policies(modules);
    if (!r) return fail_setup(r.error());
  }
  if (c["data"]) {
    auto r = engine.set_data(from_yaml(c["data"]));
    if (!r) return fail_setup(r.error());
  }
  if (c["input"]) engine.set_input(from_yaml(c["input"]));
  // This field holds the text of a Rego term, read by the Rego parser instead of from_yaml. It is
  // set after the plain input, so it wins if a case has both.
  if (c["input_term"]) {
    auto v = rego::parse_term_value(c["input_term"].Scalar());
    if (!v) return fail_setup(v.error());
    engine.set_input(*v);
  }
  auto result = engine.eval_query(c["query"].Scalar());
  if (want_error) {
    if (result) {
      out.detail = "expected an error, got " + std::to_string(result->size()) + " rows";
      return out;
    }
    std::string code = c["want_error_code"] ? c["want_error_code"].Scalar() : std::string();
    // With no code given, any error passes. A differing message does not fail the case; it is
    // counted below and shown if REGO_SHOW_MESSAGES is set.
    out.passed = code.empty() || result.error().code_name() == code;
    if (!out.passed) out.detail = "error " + result.error().text() + ", expected code " + code;
    if (c["want_error"]) {
      out.message_checked = true;
      out.message_agrees =
          result.error().text().find(c["want_error"].Scalar()) != std::string::npos;
      if (!out.message_agrees && std::getenv("REGO_SHOW_MESSAGES"))
        std::cout << "message: " << result.error().text()
                  << "\n   want: " << c["want_error"].Scalar() << "\n";
    }
    return out;
  }
  if (!result) {
    out.detail = "error: " + result.error().text();
    return out;
  }
  std::vector<Row> got;
  for (const auto& r : *result) {
    Row row;
    // Rows are maps, so the order of the bindings within a row does not matter. The expected rows
    // need no jsonify, as from_yaml builds neither sets nor keys that are not strings.
    for (const auto& [name, v] : r.bindings) row[name] = jsonify(v);
    got.push_back(std::move(row));
  }
  std::vector<Row> want;
  // A case without want_result has nothing to loop over here, so it expects a result with no rows.
  for (const auto& r : c["want_result"]) {
    Row row;
    for (const auto& kv : r) row[kv.first.Scalar()] = from_yaml(kv.second);
    want.push_back(std::move(row));
  }
  if (c["sort_bindings"] && c["sort_bindings"].as<bool>()) {
    sort_arrays(got);
    sort_arrays(want);
  }
  // Unless sort_bindings is set, the order of the rows and of their arrays has to match too.
  out.passed = got == want;
  if (!out.passed) out.detail = "got " + show(got) + "\n  want " + show(want);
  return out;
}

// One entry covers all cases in its file with the same note, hence the counts. They are filled in
// by the test and compared at the end.
struct SkipEntry {
  std::string reason;
  int cases = 0;
  int would_pass = 0;
};

std::map<std::pair<std::string, std::string>, SkipEntry> read_skips() {
  std::map<std::pair<std::string, std::string>, SkipEntry> skips;
  std::ifstream in(kSkipFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto t1 = line.find('\t');
    // If the first tab is missing, t1 + 1 wraps to 0 and this search finds nothing either, so one
    // test below handles both.
    auto t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) {
      ADD_FAILURE() << "malformed skip entry: " << line;
      continue;
    }
    // For "a.yaml", tab, "n", tab, "why", the tabs are at 6 and 8, which gives the key a.yaml and
    // n and the reason why. Further tabs stay in the reason, and a later line with the same key
    // replaces the earlier one.
    skips[{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1)}] = SkipEntry{line.substr(t2 + 1)};
  }
  return skips;
}

struct Tally {
  int run = 0, passed = 0, failed = 0, skipped = 0, messages = 0, messages_agree = 0;
};

TEST(RegoConformance, AllCategories) {
  ASSERT_TRUE(fs::is_directory(kDataDir)) << kDataDir;
  auto skips = read_skips();
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kDataDir))
    if (e.is_regular_file() && e.path().extension() == ".yaml") files.push_back(e.path());
  // Directory iteration has no fixed order; sorting keeps the order of failures the same from run
  // to run.
  std::sort(files.begin(), files.end());
  std::map<std::string, Tally> tally;
  int total_cases = 0;
  for (const auto& path : files) {
    // The generic form uses forward slashes on each platform, so the path matches the skip file
    // and can be split at '/' below.
    std::string rel = fs::relative(path, kDataDir).generic_string();
    // The first directory names the category: sets/union.yaml counts under sets. A file directly
    // in the data directory is a category of its own.
    std::string category = rel.substr(0, rel.find('/'));
    YAML::Node doc = YAML::LoadFile(path.string());
    for (const auto& c : doc["cases"]) {
      ++total_cases;
      std::string note = c["note"].Scalar();
      Tally& t = tally[category];
      auto skip = skips.find({rel, note});
      // Skipped cases run too, so that an entry that is no longer needed shows up.
      Outcome o = run_case(c);
      // Counted before the skip test, so skipped cases are part of the message totals.
      if (o.message_checked) {
        ++t.messages;
        if (o.message_agrees) ++t.messages_agree;
      }
      if (skip != skips.end()) {
        ++skip->second.cases;
        if (o.passed) ++skip->second.would_pass;
        ++t.skipped;
        continue;
      }
      ++t.run;
      if (o.passed) {
        ++t.passed;
      } else {
        ++t.failed;
        ADD_FAILURE() << rel << ": " << note << "\n  " << o.detail;
      }
    }
  }
  for (const auto& [key, entry] : skips) {
    EXPECT_GT(entry.cases, 0) << "skip entry matches no case: " << key.first << "\t" << key.second;
    // An entry stays valid while at least one of its cases still fails: 2 of 3 passing is
    // accepted, 3 of 3 is reported.
    EXPECT_LT(entry.would_pass, entry.cases)
        << "skip entry no longer needed: " << key.first << "\t" << key.second;
  }
  Tally total;
  std::ostringstream report;
  report << std::left << std::setw(26) << "category" << std::right << std::setw(6) << "run"
         << std::setw(8) << "passed" << std::setw(8) << "failed" << std::setw(8) << "skipped"
         << std::setw(10) << "pass%"
         << "\n";
  for (const auto& [category, t] : tally) {
    // Skipped cases count in the divisor, so skipping does not raise the rate: 8 passed, 1 failed
    // and 1 skipped give 80.0%.
    int cases = t.run + t.skipped;
    report << std::left << std::setw(26) << category << std::right << std::setw(6) << t.run
           << std::setw(8) << t.passed << std::setw(8) << t.failed << std::setw(8) << t.skipped
           << std::setw(9) << std::fixed << std::setprecision(1)
           << (cases ? 100.0 * t.passed / cases : 0.0) << "%\n";
    total.run += t.run;
    total.passed += t.passed;
    total.failed += t.failed;
    total.skipped += t.skipped;
    total.messages += t.messages;
    total.messages_agree += t.messages_agree;
  }
  int cases = total.run + total.skipped;
  report << std::left << std::setw(26) << "total" << std::right << std::setw(6) << total.run
         << std::setw(8) << total.passed << std::setw(8) << total.failed << std::setw(8)
         << total.skipped << std::setw(9) << std::fixed << std::setprecision(1)
         << (cases ? 100.0 * total.passed / cases : 0.0) << "%\n";
  report << "error messages agreeing with want_error: " << total.messages_agree << " of "
         << total.messages << "\n";
  std::cout << report.str();
  // Guards against cases that silently stop being found, for example when a file is lost. The
  // number includes skipped cases and must change whenever cases are added or removed.
  EXPECT_EQ(total_cases, 658);
}

}  // namespace
