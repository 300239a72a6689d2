#pragma once
// Runs one of the node scripts in interop/crypto_classic/ on a JSON request and returns its JSON
// answer. The exchange goes through files in the test's temporary directory, so neither side
// can block on a full pipe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace parlanx::crypto::testing {

inline nlohmann::json run_node_peer(const std::string& script, const nlohmann::json& request) {
  static int counter = 0;
  const std::string base = ::testing::TempDir() + "/crypto_peer_" + std::to_string(::getpid()) +
                           "_" + std::to_string(counter++);
  const std::string in_path = base + ".in.json", out_path = base + ".out.json",
                    err_path = base + ".err.txt";
  {
    std::ofstream in(in_path);
    in << request.dump();
  }
  const std::string cmd = "node '" + std::string(PARLANX_SOURCE_DIR) + "/interop/crypto_classic/" +
                          script + "' < '" + in_path + "' > '" + out_path + "' 2> '" + err_path +
                          "'";
  const int rc = std::system(cmd.c_str());
  std::ifstream out(out_path), err(err_path);
  std::stringstream out_text, err_text;
  out_text << out.rdbuf();
  err_text << err.rdbuf();
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  EXPECT_EQ(rc, 0) << "node " << script << " failed: " << err_text.str();
  if (rc != 0) return nlohmann::json();
  return nlohmann::json::parse(out_text.str(), nullptr, false);
}

}  // namespace parlanx::crypto::testing
