// The simulated plant: items that change over simulated time, and the
// trigger firings those changes and the periods produce.
//
// Simulation is deterministic: the same scenario and start time give the
// same samples and firings, whatever the speed. Each call of advance()
// processes one instant of simulated time: first every item due at that
// instant takes its next sample (in declaration order), then every
// data-change trigger whose watched items changed fires once, then every
// period trigger due fires once. A firing carries everything the host needs
// to answer the add-on: the data-changed samples, the samples of every item
// and variable at that instant, and the samples buffered since the
// trigger's previous firing. Samples are immutable and shared.

#ifndef OCTHOST_SIMULATION_H_
#define OCTHOST_SIMULATION_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "scenario.h"

namespace octhost {

struct Sample {
  size_t item = 0;
  SimValue value;
  uint16_t quality = 0xC0;
  SimTime timestamp = 0;  // the FILETIME handed to the add-on; 0: none
  SimTime time = 0;       // the instant that produced it
};
using SamplePtr = std::shared_ptr<const Sample>;

struct Firing {
  uint64_t sequence = 0;  // 1, 2, ... over the whole run
  size_t trigger = 0;
  SimTime time = 0;
  std::vector<SamplePtr> data;      // the data-changed block
  std::vector<SamplePtr> snapshot;  // by item index: every item and variable
  std::vector<std::vector<SamplePtr>> buffers;  // parallel to TriggerDecl::buffer
};

// One source of values. next() is called once per update of the item, in
// the order of time.
struct SignalOutput {
  SimValue value;
  std::optional<uint16_t> quality;
  std::optional<SimTime> time;
};

class Signal {
 public:
  virtual ~Signal() = default;
  virtual SignalOutput next(SimTime now, SimTime start) = 0;
};

std::unique_ptr<Signal> makeSignal(const SignalDecl& decl, uint64_t salt);

class Simulation {
 public:
  Simulation(const Scenario& scenario, SimTime start);

  SimTime start() const { return start_; }
  // The instant advance() processes next.
  SimTime nextTime() const;
  // Processes that instant; the firings in trigger order.
  std::vector<Firing> advance();
  // The current sample of an item (null before its first update).
  SamplePtr current(size_t item) const { return items_[item].current; }
  uint64_t samples() const { return samples_; }

 private:
  struct ItemState {
    std::unique_ptr<Signal> signal;
    SimTime nextUpdate = 0;
    SamplePtr current;
  };
  struct TriggerState {
    SimTime nextFiring = 0;
    std::vector<std::vector<SamplePtr>> buffers;
  };

  const Scenario& scenario_;
  SimTime start_;
  std::vector<ItemState> items_;
  std::vector<TriggerState> triggers_;
  uint64_t sequence_ = 0;
  uint64_t samples_ = 0;
};

}  // namespace octhost

#endif  // OCTHOST_SIMULATION_H_
