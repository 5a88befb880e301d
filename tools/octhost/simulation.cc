/*
 * Turns declared signals into samples and firings by stepping from one due time to the next. Each
 * item owns a Signal built by makeSignal and remembers when its next update is due, and each
 * period trigger remembers its next firing. nextTime() takes the smallest of these times, and
 * advance() handles whatever is due exactly then and moves those due times on. Samples are stored
 * before any trigger is looked at, so a firing already sees the new values of its own instant.
 */
#include "simulation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace octhost {

namespace {

constexpr double kPi = 3.14159265358979323846;

// splitmix64: small, fast and good enough for simulated noise.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t state_;
};

class ConstSignal : public Signal {
 public:
  explicit ConstSignal(std::string value) : value_(std::move(value)) {}
  SignalOutput next(SimTime, SimTime) override { return {SimValue::ofText(value_), {}, {}}; }

 private:
  std::string value_;
};

// The first call returns start unchanged; later calls add step and wrap at the bound in the
// direction of travel. With start=0, step=4, min=0, max=10 the values are 0, 4, 8, 0: the 12 is
// dropped, not carried over. Without a bound in that direction the ramp never wraps.
class RampSignal : public Signal {
 public:
  explicit RampSignal(const SignalDecl& s) : decl_(s), value_(s.start) {}
  SignalOutput next(SimTime, SimTime) override {
    if (!first_) {
      value_ += decl_.step;
      if (decl_.step >= 0 && decl_.max && value_ > *decl_.max) {
        value_ = decl_.min ? *decl_.min : decl_.start;
      } else if (decl_.step < 0 && decl_.min && value_ < *decl_.min) {
        value_ = decl_.max ? *decl_.max : decl_.start;
      }
    }
    first_ = false;
    return {SimValue::ofNumber(value_), {}, {}};
  }

 private:
  SignalDecl decl_;
  double value_;
  bool first_ = true;
};

class SineSignal : public Signal {
 public:
  explicit SineSignal(const SignalDecl& s) : decl_(s) {}
  SignalOutput next(SimTime now, SimTime start) override {
    // Computed from elapsed time, so no error builds up over a long run. With mean=60,
    // amplitude=25, period=5m and no phase, 75 s after the start gives x=0.25 and the value 85.
    const double x = static_cast<double>(now - start + decl_.phase) /
                     static_cast<double>(decl_.period);
    return {SimValue::ofNumber(decl_.mean + decl_.amplitude * std::sin(2 * kPi * x)), {}, {}};
  }

 private:
  SignalDecl decl_;
};

// The salt is mixed into the seed so that items sharing a seed still walk differently, while a
// rerun repeats each walk.
class WalkSignal : public Signal {
 public:
  WalkSignal(const SignalDecl& s, uint64_t salt)
      : decl_(s), random_(s.seed * 0x100000001B3ull + salt), value_(s.start) {}
  SignalOutput next(SimTime, SimTime) override {
    if (!first_) {
      value_ += (random_.unit() * 2 - 1) * decl_.step;
      // Reflect at the bounds, so the walk does not stick to them.
      if (decl_.max && value_ > *decl_.max) value_ = 2 * *decl_.max - value_;
      if (decl_.min && value_ < *decl_.min) value_ = 2 * *decl_.min - value_;
      // A step wider than the range can be reflected past the other bound: with min=0 and max=10,
      // -13 becomes 13 and is cut to 10 here.
      if (decl_.max && value_ > *decl_.max) value_ = *decl_.max;
    }
    first_ = false;
    return {SimValue::ofNumber(value_), {}, {}};
  }

 private:
  SignalDecl decl_;
  Random random_;
  double value_;
  bool first_ = true;
};

class RandomSignal : public Signal {
 public:
  RandomSignal(const SignalDecl& s, uint64_t salt)
      : decl_(s), random_(s.seed * 0x100000001B3ull + salt) {}
  SignalOutput next(SimTime, SimTime) override {
    const double lo = decl_.min.value_or(0), hi = decl_.max.value_or(1);
    return {SimValue::ofNumber(lo + random_.unit() * (hi - lo)), {}, {}};
  }

 private:
  SignalDecl decl_;
  Random random_;
};

class StepSignal : public Signal {
 public:
  explicit StepSignal(const SignalDecl& s) : decl_(s) {}
  SignalOutput next(SimTime now, SimTime start) override {
    const auto n = static_cast<SimTime>(decl_.values.size());
    // Depends only on elapsed time, not on the number of calls. With hold=8h and values A,B,C, 17
    // h gives 17/8=2, so C, and 24 h gives 3%3=0, so A again. Needs a nonzero hold and at least
    // one value.
    const SimTime k = ((now - start) / decl_.hold) % n;
    return {SimValue::ofText(decl_.values[static_cast<size_t>(k)]), {}, {}};
  }

 private:
  SignalDecl decl_;
};

// Hands out one row per update, whatever the time. After the last row it starts over, or repeats
// that row when loop is off. Needs at least one row.
class CsvSignal : public Signal {
 public:
  explicit CsvSignal(const SignalDecl& s) : decl_(s) {}
  SignalOutput next(SimTime, SimTime) override {
    const CsvRow& row = decl_.rows[row_];
    if (row_ + 1 < decl_.rows.size()) {
      ++row_;
    } else if (decl_.loop) {
      row_ = 0;
    }
    return {SimValue::ofText(row.value), row.quality, row.time};
  }

 private:
  SignalDecl decl_;
  size_t row_ = 0;
};

class ClockSignal : public Signal {
 public:
  SignalOutput next(SimTime now, SimTime) override { return {SimValue::ofTime(now), {}, {}}; }
};

}  // namespace

std::unique_ptr<Signal> makeSignal(const SignalDecl& decl, uint64_t salt) {
  switch (decl.kind) {
    case SignalKind::Const: return std::make_unique<ConstSignal>(decl.value);
    case SignalKind::Ramp: return std::make_unique<RampSignal>(decl);
    case SignalKind::Sine: return std::make_unique<SineSignal>(decl);
    case SignalKind::Walk: return std::make_unique<WalkSignal>(decl, salt);
    case SignalKind::Random: return std::make_unique<RandomSignal>(decl, salt);
    case SignalKind::Step: return std::make_unique<StepSignal>(decl);
    case SignalKind::Csv: return std::make_unique<CsvSignal>(decl);
    case SignalKind::Clock: return std::make_unique<ClockSignal>();
  }
  // Reached only if kind holds none of the listed enumerators.
  return std::make_unique<ConstSignal>("0");
}

// Keeps a reference to the scenario, which must outlive this object and keep its item and trigger
// order, since the states are matched to it by index.
Simulation::Simulation(const Scenario& scenario, SimTime start)
    : scenario_(scenario), start_(start) {
  items_.resize(scenario.items.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    items_[i].signal = makeSignal(scenario.items[i].signal, i + 1);
    items_[i].nextUpdate = start;
  }
  triggers_.resize(scenario.triggers.size());
  for (size_t t = 0; t < triggers_.size(); ++t) {
    const TriggerDecl& decl = scenario.triggers[t];
    // A change trigger gets the largest time, so it never determines nextTime(); it fires only
    // from changes found in advance().
    triggers_[t].nextFiring =
        decl.mode == TriggerMode::Period ? start + decl.offset : std::numeric_limits<SimTime>::max();
    triggers_[t].buffers.resize(decl.buffer.size());
  }
}

SimTime Simulation::nextTime() const {
  SimTime next = std::numeric_limits<SimTime>::max();
  for (const ItemState& item : items_) next = std::min(next, item.nextUpdate);
  for (const TriggerState& trigger : triggers_) next = std::min(next, trigger.nextFiring);
  return next;
}

std::vector<Firing> Simulation::advance() {
  const SimTime now = nextTime();
  std::vector<bool> changed(items_.size(), false);
  for (size_t i = 0; i < items_.size(); ++i) {
    ItemState& state = items_[i];
    if (state.nextUpdate != now) continue;
    const ItemDecl& decl = scenario_.items[i];
    // Counted from the due time, so updates stay on a fixed grid from the start.
    state.nextUpdate += decl.update;
    SignalOutput out = state.signal->next(now, start_);
    auto sample = std::make_shared<Sample>();
    sample->item = i;
    sample->value = coerce(out.value, decl.type, decl.decimals);
    sample->quality = out.quality.value_or(decl.quality);
    if (decl.glitch.enabled) {
      const SimTime since = now - start_;
      // The first interval has no glitch. With every=60s and length=5s, updates from 60 s up to
      // but not including 65 s get the glitch quality, then those from 120 s.
      if (since >= decl.glitch.every && since % decl.glitch.every < decl.glitch.length) {
        sample->quality = decl.glitch.quality;
      }
    }
    sample->timestamp = decl.timestamps ? out.time.value_or(now) : 0;
    sample->time = now;
    ++samples_;
    const Sample* before = state.current.get();
    // Must run before current is replaced below, as that may free the previous sample. A differing
    // timestamp alone is no change; the first sample always is.
    changed[i] = decl.reportAll || before == nullptr || !(before->value == sample->value) ||
                 before->quality != sample->quality;
    state.current = std::move(sample);
    for (size_t t = 0; t < triggers_.size(); ++t) {
      const auto& buffer = scenario_.triggers[t].buffer;
      for (size_t b = 0; b < buffer.size(); ++b) {
        // Buffers collect unchanged samples too.
        if (buffer[b] == i) triggers_[t].buffers[b].push_back(state.current);
      }
    }
  }

  std::vector<Firing> firings;
  const auto fire = [&](size_t t, std::vector<SamplePtr> data) {
    Firing f;
    f.sequence = ++sequence_;
    f.trigger = t;
    f.time = now;
    f.data = std::move(data);
    f.snapshot.reserve(items_.size());
    for (const ItemState& item : items_) f.snapshot.push_back(item.current);
    f.buffers.swap(triggers_[t].buffers);
    // Swapping hands the collected samples to the firing; the same number of empty buffers must be
    // put back because advance() indexes them by position.
    triggers_[t].buffers.assign(f.buffers.size(), {});
    firings.push_back(std::move(f));
  };
  for (size_t t = 0; t < triggers_.size(); ++t) {
    const TriggerDecl& decl = scenario_.triggers[t];
    if (decl.mode != TriggerMode::Change) continue;
    std::vector<SamplePtr> data;
    // An item watched twice is reported once.
    std::vector<bool> taken(items_.size(), false);
    for (size_t i : decl.watch) {
      if (changed[i] && !taken[i]) {
        taken[i] = true;
        data.push_back(items_[i].current);
      }
    }
    if (!data.empty()) fire(t, std::move(data));
  }
  for (size_t t = 0; t < triggers_.size(); ++t) {
    const TriggerDecl& decl = scenario_.triggers[t];
    if (decl.mode != TriggerMode::Period || triggers_[t].nextFiring != now) continue;
    triggers_[t].nextFiring += decl.every;
    std::vector<SamplePtr> data;
    for (size_t i : decl.watch) {
      if (items_[i].current) data.push_back(items_[i].current);
    }
    // Unlike a change trigger, a period trigger fires even with no data.
    fire(t, std::move(data));
  }
  return firings;
}

}  // namespace octhost
