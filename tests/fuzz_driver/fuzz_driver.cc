// A small stand-in for a fuzzing engine: it runs a libFuzzer-form harness over every file of
// the given corpus directories, then over random mutations of those inputs until the time
// budget is spent. Usage:
//   <harness> [--seconds N] [--runs N] [--seed N] [corpus dir or file]...
// The seed defaults to a fixed value so a run can be repeated; PARLANX_FUZZ_SEED overrides
// it. A crash or sanitizer report ends the process, which fails the test.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte strings that matter to many text formats; mutations splice them in.
constexpr std::string_view kTokens[] = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\\",
    "\\u",
    "null",
    "true",
    "false",
    "0",
    "-1",
    "1e400",
    "\\ud83d",
    "\\ude00",
    " ",
    "\n",
    "\xEF\xBB\xBF",
    "\xFF",
    "\xC3\xA9",
    "18446744073709551616",
    "\"type\"",
    "\"id\"",
    "[[[[",
    "{\"a\":",
};

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run_one(const Bytes& input) {
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

Bytes mutate(const std::vector<Bytes>& corpus, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  Bytes out = corpus.empty() ? Bytes{} : corpus[pick(corpus.size())];
  const int rounds = 1 + static_cast<int>(pick(4));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(7)) {
      case 0:  // flip a bit
        if (!out.empty()) out[pick(out.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // replace a byte
        if (!out.empty()) out[pick(out.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2:  // insert a random byte
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)),
                   static_cast<std::uint8_t>(rng()));
        break;
      case 3: {  // erase a run
        if (out.empty()) break;
        std::size_t at = pick(out.size());
        std::size_t len = 1 + pick(std::min<std::size_t>(16, out.size() - at));
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                  out.begin() + static_cast<std::ptrdiff_t>(at + len));
        break;
      }
      case 4: {  // insert a token
        std::string_view t = kTokens[pick(std::size(kTokens))];
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), t.begin(),
                   t.end());
        break;
      }
      case 5: {  // duplicate a run
        if (out.empty()) break;
        std::size_t at = pick(out.size());
        std::size_t len = 1 + pick(std::min<std::size_t>(32, out.size() - at));
        Bytes run(out.begin() + static_cast<std::ptrdiff_t>(at),
                  out.begin() + static_cast<std::ptrdiff_t>(at + len));
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), run.begin(),
                   run.end());
        break;
      }
      case 6: {  // splice with another input
        if (corpus.empty()) break;
        const Bytes& other = corpus[pick(corpus.size())];
        std::size_t keep = pick(out.size() + 1);
        std::size_t from = pick(other.size() + 1);
        out.resize(keep);
        out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
    }
  }
  if (out.size() > 64 * 1024) out.resize(64 * 1024);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::uint64_t max_runs = UINT64_MAX;
  std::uint64_t seed = 0x5eed;
  if (const char* env = std::getenv("PARLANX_FUZZ_SEED")) seed = std::strtoull(env, nullptr, 0);
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--runs" && i + 1 < argc) {
      max_runs = std::strtoull(argv[++i], nullptr, 0);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 0);
    } else {
      std::error_code ec;
      std::filesystem::path p(arg);
      if (std::filesystem::is_directory(p, ec)) {
        for (const auto& entry : std::filesystem::directory_iterator(p, ec))
          if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
      } else if (std::filesystem::is_regular_file(p, ec)) {
        corpus.push_back(read_file(p));
      } else {
        std::fprintf(stderr, "fuzz driver: no such corpus: %s\n", argv[i]);
        return 2;
      }
    }
  }

  // The empty input is always worth one run.
  run_one(Bytes{});
  for (const auto& input : corpus) run_one(input);

  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  std::uint64_t runs = 0;
  while (runs < max_runs && std::chrono::steady_clock::now() < deadline) {
    run_one(mutate(corpus, rng));
    ++runs;
  }
  std::printf("fuzz driver: seed %llu, %zu corpus inputs, %llu mutated inputs\n",
              static_cast<unsigned long long>(seed), corpus.size() + 1,
              static_cast<unsigned long long>(runs));
  return 0;
}
