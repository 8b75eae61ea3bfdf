// Several processes on one workspace file, simulated in one process: random
// schedules of tool calls, writes by hand, schema changes, journal pruning,
// checkpoints, restarts and injected file faults. After every step each
// process that took in the file holds what a fresh start reads, every
// acknowledged write is stored, a failed call's change is seen by no one
// else, and memory stays within a bound of the data.
//
// ctest runs it for a few seconds with a fixed seed. For a long run:
//   SORREL_SIM_SECONDS=3600 build/sorrel_sim_tests
// (a new seed for every schedule; SORREL_SIM_SEED=N fixes the first). A
// failure prints its seed and the shortest schedule found that shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "testing/fault_vfs.h"
#include "tests/sim/world.h"

namespace sorrel::sim {
namespace {

constexpr int kProcesses = 3;

using Clock = std::chrono::steady_clock;

// The first failure of a schedule run from a fresh workspace, if any. Steps
// past `deadline` are not run.
std::optional<std::string> runSchedule(const std::vector<Step>& steps, Figures* figures,
                                       Clock::time_point deadline = Clock::time_point::max()) {
  World world(kProcesses, figures);
  ++figures->schedules;
  for (size_t i = 0; i < steps.size() && Clock::now() < deadline; ++i) {
    std::optional<std::string> failure = world.run(steps[i], static_cast<int>(i));
    if (failure) return "step " + std::to_string(i) + " (" + describe(steps[i]) + "): " + *failure;
  }
  return std::nullopt;
}

// Drops steps while the schedule still fails, within a bounded time. Tool
// calls make identifiers from the clock, so a shorter run may fail
// differently: any failure counts.
std::vector<Step> shrink(std::vector<Step> steps, std::string* failure) {
  auto deadline = Clock::now() + std::chrono::seconds(120);
  Figures scratch;
  for (size_t chunk = steps.size() / 2; chunk >= 1; chunk /= 2) {
    for (size_t start = 0; start + chunk <= steps.size();) {
      if (Clock::now() > deadline) return steps;
      std::vector<Step> shorter(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(start));
      shorter.insert(shorter.end(), steps.begin() + static_cast<std::ptrdiff_t>(start + chunk),
                     steps.end());
      if (auto found = runSchedule(shorter, &scratch)) {
        steps = std::move(shorter);
        *failure = *found;
      } else {
        start += chunk;
      }
    }
  }
  return steps;
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

void printFigures(const Figures& figures, int64_t faults) {
  std::cout << "simulation: " << figures.schedules << " schedules, " << figures.steps
            << " steps, " << figures.calls << " tool calls (" << figures.failedCalls
            << " failed, " << figures.faultyCalls << " with a fault armed), " << faults
            << " faults injected, " << figures.pendingChanges
            << " changes held after a failed save (" << figures.pendingLanded
            << " saved later), " << figures.handEdits << " hand steps, " << figures.syncs
            << " full comparisons" << std::endl;
}

TEST(Simulation, EveryProcessEndsWhereAFreshStartIs) {
  testing::installFaultVfs();
  const char* seconds = std::getenv("SORREL_SIM_SECONDS");
  const char* seedText = std::getenv("SORREL_SIM_SEED");
  const bool longRun = seconds != nullptr;
  const double limit = longRun ? std::atof(seconds) : 4.0;
  const uint64_t seed = seedText != nullptr ? std::strtoull(seedText, nullptr, 10)
                        : longRun           ? std::random_device{}()
                                            : 20261215;
  std::cout << "simulation: seed " << seed << ", " << limit << " s\n";
  Figures figures;
  int64_t faultsBefore = testing::faultsInjected();
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(limit));
  for (uint64_t n = 0; Clock::now() < deadline; ++n) {
    uint64_t scheduleSeed = n == 0 ? seed : mix(seed + n);
    int length = 30 + static_cast<int>(mix(scheduleSeed) % 150);
    std::vector<Step> steps = makeSchedule(scheduleSeed, kProcesses, length);
    std::optional<std::string> failure = runSchedule(steps, &figures, deadline);
    if (!failure) continue;
    printFigures(figures, testing::faultsInjected() - faultsBefore);
    std::cout << "schedule seed " << scheduleSeed << " failed: " << *failure << "\n"
              << "shrinking...\n";
    std::string last = *failure;
    std::vector<Step> shortest =
        std::getenv("SORREL_SIM_NO_SHRINK") != nullptr ? steps : shrink(steps, &last);
    std::string shown;
    for (size_t i = 0; i < shortest.size(); ++i) {
      shown += "  " + std::to_string(i) + ": " + describe(shortest[i]) + "\n";
    }
    FAIL() << "schedule seed " << scheduleSeed << " (run again with SORREL_SIM_SEED="
           << scheduleSeed << "): " << *failure << "\nshortest schedule found (" << shortest.size()
           << " of " << steps.size() << " steps), failing with: " << last << "\n"
           << shown;
  }
  printFigures(figures, testing::faultsInjected() - faultsBefore);
}

}  // namespace
}  // namespace sorrel::sim
