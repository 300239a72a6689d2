/*
 * Checks a model in which participants are pulled toward their own preference and toward their
 * neighbours' values. line and create validate the input and solve a linear system for the
 * equilibrium. An engine then collects one announced value per participant, and the last one
 * closes the epoch and updates the current values together. With g = 2·beta, node i moves to
 * (g·sum of its neighbours' values + c_i) / (g·d_i + 1). Expected numbers are worked by hand,
 * except for one random graph that numpy solves.
 */
#include "korvo_mas/engines/preference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>

#include "outcome_printing.h"
#include "support/process.h"

namespace parlanx::korvo_mas::engines {
namespace {

// Closes the open epoch with every participant announcing its printed value.
SubmitOutcome announce_printed(PreferenceEngine& engine) {
  SubmitOutcome last;
  // Current values stay put until the last submit, so later participants still announce what they
  // held when the epoch opened. The epoch is part of the identifier because a repeated identifier
  // is rejected. The outcome returned is that of the closing message.
  for (const auto& name : engine.instance().participants()) {
    auto value = engine.local_value(name);
    last = engine.submit(engine.announcement(
        name, engine.epoch(), *value, "ann-" + name + "-e" + std::to_string(engine.epoch())));
  }
  return last;
}

TEST(PreferenceInstance, LineOfTwo) {
  auto instance = PreferenceInstance::line({"a", "b"}, 8.0, 0.75);
  ASSERT_TRUE(instance.has_value()) << instance.error().text();
  EXPECT_EQ(instance->preferences(), (std::vector<double>{0.0, 8.0}));
  EXPECT_EQ(instance->neighbors(), (std::vector<std::vector<std::size_t>>{{1}, {0}}));
  // g = 1.5 gives 2.5·x0 - 1.5·x1 = 0 and 2.5·x1 - 1.5·x0 = 8, hence 3 and 5.
  EXPECT_EQ(instance->equilibrium(), (std::vector<double>{3.0, 5.0}));

  PreferenceEngine engine(*instance, 0);
  // The engine starts at the preferences, so this is the distance from (0, 8) to (3, 5), sqrt(9 +
  // 9).
  EXPECT_EQ(format_fixed6(engine.distance_to_equilibrium()), "4.242641");
  EXPECT_EQ(engine.local_view("a"),
            "agent=a\nz_i=0.000000\nc_i=0.000000\nbeta=0.750000\nd_i=1\ninbound=b=8.000000");
  EXPECT_EQ(announce_printed(engine), finalized(0, 2, 2));
  // a moves to 1.5·8 / 2.5 and b to (1.5·0 + 8) / 2.5. Both use the values announced before the
  // update, so the two cross over.
  EXPECT_EQ(engine.current(), (std::vector<double>{4.8, 3.2}));
  EXPECT_EQ(engine.local_value("b"), 3.2);
  EXPECT_EQ(format_fixed6(engine.distance_to_equilibrium()), "2.545584");
}

TEST(PreferenceInstance, LineOfThreeReachesEquilibriumInOneEpoch) {
  auto instance = PreferenceInstance::line({"a", "b", "c"}, 8.0, 0.75);
  ASSERT_TRUE(instance.has_value());
  EXPECT_EQ(instance->preferences(), (std::vector<double>{0.0, 4.0, 8.0}));
  EXPECT_EQ(instance->neighbors(), (std::vector<std::vector<std::size_t>>{{1}, {0, 2}, {1}}));
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(format_fixed6(instance->equilibrium()[i]),
              (std::vector<std::string>{"2.400000", "4.000000", "5.600000"})[i]);
  PreferenceEngine engine(*instance, 0);
  // The ends move to 1.5·4 / 2.5 = 2.4 and (1.5·4 + 8) / 2.5 = 5.6, while the middle one stays at
  // (1.5·8 + 4) / 4 = 4. The middle already sits at its equilibrium, which is why one step is
  // enough here.
  EXPECT_EQ(announce_printed(engine), finalized(0, 3, 3));
  EXPECT_EQ(engine.current(), (std::vector<double>{2.4, 4.0, 5.6}));
  EXPECT_EQ(format_fixed6(engine.distance_to_equilibrium()), "0.000000");
}

// Where an input has two faults, the expected text shows which check comes first: lengths before
// beta, and neighbour entries in list order. A node that names itself gets the same message as an
// index past the end.
TEST(PreferenceInstance, ConstructionErrors) {
  using N = std::vector<std::vector<std::size_t>>;
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::vector<std::string> participants;
    N neighbors;
    std::vector<double> preferences;
    double beta;
    std::string error;
  } kCases[] = {
      {"no participants", {}, {}, {}, 0.75, "preference instance needs at least one participant"},
      {"neighbour lists short",
       {"a", "b"},
       {{1}},
       {0, 1},
       0.75,
       "participants, neighbors, and preferences must have the same length"},
      {"lengths before beta",
       {"a", "b"},
       {{1}, {0}},
       {0},
       -1.0,
       "participants, neighbors, and preferences must have the same length"},
      {"beta zero", {"a"}, {{}}, {3}, 0.0, "beta must be a positive finite number"},
      {"beta negative", {"a"}, {{}}, {3}, -1.0, "beta must be a positive finite number"},
      {"beta infinite", {"a"}, {{}}, {3}, kInf, "beta must be a positive finite number"},
      {"beta NaN", {"a"}, {{}}, {3}, std::nan(""), "beta must be a positive finite number"},
      {"self neighbour",
       {"a", "b", "c"},
       {{1}, {0, 1}, {1}},
       {0, 1, 2},
       0.75,
       "invalid neighbor 1 of node 1"},
      {"out of range",
       {"a", "b", "c"},
       {{1, 5}, {0}, {0}},
       {0, 1, 2},
       0.75,
       "invalid neighbor 5 of node 0"},
      {"first bad entry in order",
       {"a", "b"},
       {{1}, {7, 1}},
       {0, 1},
       0.75,
       "invalid neighbor 7 of node 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = PreferenceInstance::create(c.participants, c.neighbors, c.preferences, c.beta);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // line refuses a single participant, although create accepts a lone node.
  for (std::size_t n : {0u, 1u}) {
    auto r = PreferenceInstance::line(std::vector<std::string>(n, "a"), 8.0, 0.75);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "line needs n >= 2");
  }
}

TEST(PreferenceInstance, SingleNodeAndTinyBeta) {
  auto single = PreferenceInstance::create({"a"}, {{}}, {3.0}, 0.75);
  ASSERT_TRUE(single.has_value());
  // Without neighbours the row reduces to x = c.
  EXPECT_EQ(single->equilibrium(), (std::vector<double>{3.0}));
  PreferenceEngine engine(*single, 0);
  EXPECT_EQ(engine.local_view("a"),
            "agent=a\nz_i=3.000000\nc_i=3.000000\nbeta=0.750000\nd_i=0\ninbound=");
  // The smallest positive subnormal is a valid beta.
  auto tiny = PreferenceInstance::create({"a", "b"}, {{1}, {0}}, {1.0, 2.0},
                                         std::numeric_limits<double>::denorm_min());
  ASSERT_TRUE(tiny.has_value());
}

TEST(PreferenceInstance, SingularSystemIsAnError) {
  // With a positive beta every row is strictly diagonally dominant, so only the solver itself can
  // be handed a singular system: g = -0.5 makes both rows (0.5, 0.5).
  auto singular = solve_preference_equilibrium({{1}, {0}}, {1.0, 1.0}, -0.25);
  // The solver does not check beta itself; create refuses a negative one before solving.
  // Subtracting one of the equal rows from the other leaves a zero pivot, and that is what gets
  // reported.
  ASSERT_FALSE(singular.has_value());
  EXPECT_EQ(singular.error().text(), "singular preference Laplacian system");
  // A NaN pivot is not below the threshold: the solve goes through with NaN results.
  auto nan = solve_preference_equilibrium({{1}, {0}}, {1.0, 1.0}, std::nan(""));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan((*nan)[0]));
}

TEST(PreferenceEngine, RepeatedNeighbourCountsTwice) {
  // Node 0 lists node 1 twice: d_0 = 2 and node 1's value enters the sum twice.
  auto instance = PreferenceInstance::create({"a", "b"}, {{1, 1}, {0}}, {0.0, 8.0}, 0.75);
  ASSERT_TRUE(instance.has_value());
  PreferenceEngine engine(*instance, 0);
  EXPECT_TRUE(engine.local_view("a").ends_with("\nd_i=2\ninbound=b=8.000000,b=8.000000"));
  engine.submit(engine.announcement("a", 0, 1.0, "1"));
  engine.submit(engine.announcement("b", 0, 2.0, "2"));
  // (2 + 2)·1.5 / (1.5·2 + 1) and (1·1.5 + 8) / (1.5 + 1)
  EXPECT_EQ(engine.current(), (std::vector<double>{(4.0 * 1.5 + 0.0) / 4.0, 9.5 / 2.5}));
  // The fixed point of that update is the equilibrium.
  const auto& x = engine.instance().equilibrium();
  EXPECT_NEAR(x[0], ((x[1] + x[1]) * 1.5) / 4.0, 1e-12);
  EXPECT_NEAR(x[1], (x[0] * 1.5 + 8.0) / 2.5, 1e-12);
}

TEST(PreferenceEngine, NeighboursSeeAnnouncedNotPrintedValues) {
  // Neighbour lists are one-way: a listens to b and c, which listen to nobody.
  auto instance =
      PreferenceInstance::create({"a", "b", "c"}, {{1, 2}, {}, {}}, {0.0, 1.0, 2.5}, 0.75);
  ASSERT_TRUE(instance.has_value());
  PreferenceEngine engine(*instance, 0);
  // The view shows the engine's own values, 1.0 and 2.5. The 10 and 20 announced below differ from
  // them, so the result tells which ones the update used.
  EXPECT_TRUE(engine.local_view("a").ends_with("\ninbound=b=1.000000,c=2.500000"));
  engine.submit(engine.announcement("a", 0, 0.0, "1"));
  engine.submit(engine.announcement("b", 0, 10.0, "2"));
  EXPECT_EQ(engine.submit(engine.announcement("c", 0, 20.0, "3")), finalized(0, 3, 3));
  // a: (0 + 10 + 20)·1.5 / (1.5·2 + 1); b and c have no neighbours and fall back to c_i.
  EXPECT_EQ(engine.current(), (std::vector<double>{(30.0 * 1.5 + 0.0) / 4.0, 1.0, 2.5}));
}

// Builds a random connected, asymmetric graph and compares the elimination with numpy's solver.
TEST(PreferenceInstance, EquilibriumMatchesIndependentSolver) {
  // The first interpreter on PATH may be one without numpy; the system one usually has it.
  std::string python;
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
    if (test_support::run_shell(std::string(candidate) + " -c 'import numpy' >/dev/null 2>&1")
            .status == 0) {
      python = candidate;
      break;
    }
  }
  if (python.empty()) GTEST_SKIP() << "python3 with numpy is not available";
  // The fixed seed repeats the graph with a given standard library. Another library may draw
  // different numbers, which does no harm, since the expected values are computed from the same
  // graph.
  std::mt19937 rng(7);
  const std::size_t n = 9;
  std::vector<std::vector<std::size_t>> neighbors(n);
  std::vector<double> preferences(n);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  std::uniform_real_distribution<double> pref(-5.0, 5.0);
  for (std::size_t i = 0; i < n; ++i) {
    preferences[i] = pref(rng);
    for (int k = 0; k < 3; ++k) {
      std::size_t j = pick(rng);
      // create rejects a self neighbour, so such draws are dropped and a node may end up with
      // fewer than three entries. Repeated draws stay and count twice in both solvers.
      if (j != i) neighbors[i].push_back(j);
    }
  }
  const double beta = 0.6;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) names.push_back("p" + std::to_string(i));
  auto instance = PreferenceInstance::create(names, neighbors, preferences, beta);
  ASSERT_TRUE(instance.has_value()) << instance.error().text();

  std::ostringstream script;
  // 17 significant digits carry a double through text unchanged, so both solvers get the same
  // input.
  script.precision(17);
  script << "import numpy as np\nn=" << n << "\ng=" << beta << "*2\nA=np.zeros((n,n))\nc=[";
  for (double c : preferences) script << c << ",";
  script << "]\nnb=[";
  for (const auto& list : neighbors) {
    script << "[";
    for (auto j : list) script << j << ",";
    script << "],";
  }
  // The diagonal gets g·d_i + 1, and g is taken off once per list entry, so a neighbour listed
  // twice is subtracted twice. repr prints enough digits to read the doubles back exactly.
  script << "]\nfor i in range(n):\n A[i][i]+=g*len(nb[i])+1\n for j in nb[i]: A[i][j]-=g\n"
            "print(' '.join(repr(float(v)) for v in np.linalg.solve(A,np.array(c))))\n";
  const std::string path = ::testing::TempDir() + "preference_oracle.py";
  {
    // The file is closed before the interpreter starts, because buffered text might not have been
    // written yet.
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.str().c_str(), f);
    std::fclose(f);
  }
  const auto oracle = test_support::run_shell(python + " " + path);
  ASSERT_EQ(oracle.status, 0) << oracle.output << oracle.errors;
  std::istringstream values(oracle.output);
  for (std::size_t i = 0; i < n; ++i) {
    double want = 0;
    ASSERT_TRUE(values >> want);
    // The two eliminations may round differently, so a small tolerance takes the place of
    // equality.
    EXPECT_NEAR(instance->equilibrium()[i], want, 1e-9) << "node " << i;
  }
}

}  // namespace
}  // namespace parlanx::korvo_mas::engines
