#pragma once
// Runs one request against a node peer script of interop/crypto_pq/: the request goes to the
// script's standard input as JSON, the answer comes back from its standard output as JSON.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace parlanx::crypto::testing {

inline std::string peer_script(const std::string& name) {
  return std::string(PARLANX_SOURCE_DIR) + "/interop/crypto_pq/" + name;
}

/// run_node_peer gives the script's answer, or a JSON object with "error" when the script could
/// not run or failed.
inline nlohmann::json run_node_peer(const std::string& script, const nlohmann::json& request) {
  static int counter = 0;
  const std::string input = ::testing::TempDir() + "/node_peer_" + std::to_string(getpid()) + "_" +
                            std::to_string(counter++) + ".json";
  {
    std::ofstream out(input);
    out << request.dump();
  }
  const std::string cmd = "node '" + script + "' < '" + input + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {{"error", "popen failed"}};
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) text.append(buf, n);
  const int status = pclose(pipe);
  std::remove(input.c_str());
  auto answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded()) return {{"error", "unreadable answer: " + text}};
  if (status != 0 && !answer.contains("error"))
    answer["error"] = "exit status " + std::to_string(status);
  return answer;
}

}  // namespace parlanx::crypto::testing
