/*
 * Turns a log of JSON lines, one object for each agent run, into AgentRun records in the order
 * they were written, so a test can check what a child program was given.
 */
#pragma once
// Reading what the fake agent programs (tests/fixtures/agents) recorded about their runs.
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/read.h"

namespace parlanx::adapters::testing {

struct AgentRun {
  std::string name;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::optional<std::string> stdin_text;
  bool stdout_is_file = false;
};

// A log that does not exist gives an empty result, which is how a test sees that nothing was
// started.
inline std::vector<AgentRun> read_agent_runs(const std::string& log_path) {
  std::vector<AgentRun> runs;
  std::ifstream in(log_path);
  std::string line;
  while (std::getline(in, line)) {
    auto v = common::json::parse(line);
    // A line that does not parse is passed over without an error, such as one still half written.
    if (!v) continue;
    AgentRun r;
    r.name = v->find("name")->as_string();
    for (const auto& a : v->find("argv")->as_array()) r.argv.push_back(a.as_string());
    for (const auto& m : v->find("env")->as_object()) r.env[m.key] = m.value.as_string();
    r.cwd = v->find("cwd")->as_string();
    if (const auto* s = v->find("stdin"); s && !s->is_null()) r.stdin_text = s->as_string();
    if (const auto* f = v->find("stdout_is_file")) r.stdout_is_file = f->as_bool();
    runs.push_back(std::move(r));
  }
  return runs;
}

}  // namespace parlanx::adapters::testing
