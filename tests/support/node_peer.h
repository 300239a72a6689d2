#pragma once
// Runs one request against a node peer script of interop/: the request goes to the script's
// standard input as JSON, the answer comes back from its standard output as JSON. The exchange
// goes through files in the test's temporary directory, so neither side can block on a full
// pipe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/json/document.h"

namespace parlanx::crypto::testing {

/// node_peer_script: the path of script `name` in interop/`folder`/.
inline std::string node_peer_script(std::string_view folder, std::string_view name) {
  return std::string(PARLANX_SOURCE_DIR) + "/interop/" + std::string(folder) + "/" +
         std::string(name);
}

/// run_node_peer gives the script's answer. A script that could not run or failed fails the
/// test, and gives a JSON object with "error" (as does an answer that is no JSON).
inline nlohmann::json run_node_peer(const std::string& script, const nlohmann::json& request) {
  static int counter = 0;
  const std::string base = ::testing::TempDir() + "/node_peer_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter++);
  const std::string in_path = base + ".in.json", out_path = base + ".out.json",
                    err_path = base + ".err.txt";
  {
    std::ofstream in(in_path);
    in << request.dump();
  }
  const std::string cmd =
      "node '" + script + "' < '" + in_path + "' > '" + out_path + "' 2> '" + err_path + "'";
  const int rc = std::system(cmd.c_str());
  std::ifstream out(out_path), err(err_path);
  std::stringstream out_text, err_text;
  out_text << out.rdbuf();
  err_text << err.rdbuf();
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  EXPECT_EQ(rc, 0) << "node " << script << " failed: " << err_text.str();
  auto answer = nlohmann::json::parse(out_text.str(), nullptr, false);
  if (answer.is_discarded()) return {{"error", "unreadable answer: " + out_text.str()}};
  if (rc != 0 && answer.is_object() && !answer.contains("error"))
    answer["error"] = "exit status " + std::to_string(rc);
  return answer;
}

}  // namespace parlanx::crypto::testing
