// Drives a run: the simulation on the main thread, paced against the clock,
// and the host threads that fire the triggers.
//
// Each trigger belongs to one host thread (trigger i to thread i modulo the
// thread count), so a trigger is never fired on two threads at once and its
// firings keep their order; different triggers fire in parallel.

#ifndef OCTHOST_RUNNER_H_
#define OCTHOST_RUNNER_H_

#include <atomic>
#include <cstdint>
#include <optional>

#include "host.h"
#include "library.h"
#include "simulation.h"

namespace octhost {

struct RunLimits {
  std::optional<uint64_t> firings;  // stop after this many firings
  std::optional<SimTime> duration;  // stop after this much wall-clock time
  double speed = 1;                 // simulated seconds per second; 0: no pacing
  double rate = 0;                  // at most this many firings per second; 0: no limit
  int threads = 1;
};

struct RunResult {
  uint64_t dispatched = 0;
  double seconds = 0;        // wall-clock time of the firing phase
  SimTime simulated = 0;     // simulated time covered
  std::vector<uint64_t> perTrigger;
  bool interrupted = false;
  // Host threads still inside OCTFireTrigger when the run was interrupted
  // and the wait for them ran out (a database that stopped answering).
  // They are left running: the process must then end without unloading
  // the add-on (see main).
  int stuckThreads = 0;
};

// How long an interrupted run waits for the host threads still firing.
constexpr int kStuckFiringWaitMs = 2000;

// Runs until a limit is reached, the simulation has nothing left to do, or
// stop becomes true (firings not yet started are then dropped).
RunResult runFirings(const Library& library, Host& host, Simulation& simulation,
                     const Scenario& scenario, const RunLimits& limits,
                     std::atomic<bool>& stop);

}  // namespace octhost

#endif  // OCTHOST_RUNNER_H_
