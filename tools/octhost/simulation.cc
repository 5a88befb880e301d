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

class RampSignal : public Signal {
 public:
  explicit RampSignal(const SignalSpec& s) : spec_(s), value_(s.start) {}
  SignalOutput next(SimTime, SimTime) override {
    if (!first_) {
      value_ += spec_.step;
      if (spec_.step >= 0 && spec_.max && value_ > *spec_.max) {
        value_ = spec_.min ? *spec_.min : spec_.start;
      } else if (spec_.step < 0 && spec_.min && value_ < *spec_.min) {
        value_ = spec_.max ? *spec_.max : spec_.start;
      }
    }
    first_ = false;
    return {SimValue::ofNumber(value_), {}, {}};
  }

 private:
  SignalSpec spec_;
  double value_;
  bool first_ = true;
};

class SineSignal : public Signal {
 public:
  explicit SineSignal(const SignalSpec& s) : spec_(s) {}
  SignalOutput next(SimTime now, SimTime start) override {
    const double x = static_cast<double>(now - start + spec_.phase) /
                     static_cast<double>(spec_.period);
    return {SimValue::ofNumber(spec_.mean + spec_.amplitude * std::sin(2 * kPi * x)), {}, {}};
  }

 private:
  SignalSpec spec_;
};

class WalkSignal : public Signal {
 public:
  WalkSignal(const SignalSpec& s, uint64_t salt)
      : spec_(s), random_(s.seed * 0x100000001B3ull + salt), value_(s.start) {}
  SignalOutput next(SimTime, SimTime) override {
    if (!first_) {
      value_ += (random_.unit() * 2 - 1) * spec_.step;
      // Reflect at the bounds, so the walk does not stick to them.
      if (spec_.max && value_ > *spec_.max) value_ = 2 * *spec_.max - value_;
      if (spec_.min && value_ < *spec_.min) value_ = 2 * *spec_.min - value_;
      if (spec_.max && value_ > *spec_.max) value_ = *spec_.max;
    }
    first_ = false;
    return {SimValue::ofNumber(value_), {}, {}};
  }

 private:
  SignalSpec spec_;
  Random random_;
  double value_;
  bool first_ = true;
};

class RandomSignal : public Signal {
 public:
  RandomSignal(const SignalSpec& s, uint64_t salt)
      : spec_(s), random_(s.seed * 0x100000001B3ull + salt) {}
  SignalOutput next(SimTime, SimTime) override {
    const double lo = spec_.min.value_or(0), hi = spec_.max.value_or(1);
    return {SimValue::ofNumber(lo + random_.unit() * (hi - lo)), {}, {}};
  }

 private:
  SignalSpec spec_;
  Random random_;
};

class StepSignal : public Signal {
 public:
  explicit StepSignal(const SignalSpec& s) : spec_(s) {}
  SignalOutput next(SimTime now, SimTime start) override {
    const auto n = static_cast<SimTime>(spec_.values.size());
    const SimTime k = ((now - start) / spec_.hold) % n;
    return {SimValue::ofText(spec_.values[static_cast<size_t>(k)]), {}, {}};
  }

 private:
  SignalSpec spec_;
};

class CsvSignal : public Signal {
 public:
  explicit CsvSignal(const SignalSpec& s) : spec_(s) {}
  SignalOutput next(SimTime, SimTime) override {
    const CsvRow& row = spec_.rows[row_];
    if (row_ + 1 < spec_.rows.size()) {
      ++row_;
    } else if (spec_.loop) {
      row_ = 0;
    }
    return {SimValue::ofText(row.value), row.quality, row.time};
  }

 private:
  SignalSpec spec_;
  size_t row_ = 0;
};

class ClockSignal : public Signal {
 public:
  SignalOutput next(SimTime now, SimTime) override { return {SimValue::ofTime(now), {}, {}}; }
};

}  // namespace

std::unique_ptr<Signal> makeSignal(const SignalSpec& spec, uint64_t salt) {
  switch (spec.kind) {
    case SignalKind::Const: return std::make_unique<ConstSignal>(spec.value);
    case SignalKind::Ramp: return std::make_unique<RampSignal>(spec);
    case SignalKind::Sine: return std::make_unique<SineSignal>(spec);
    case SignalKind::Walk: return std::make_unique<WalkSignal>(spec, salt);
    case SignalKind::Random: return std::make_unique<RandomSignal>(spec, salt);
    case SignalKind::Step: return std::make_unique<StepSignal>(spec);
    case SignalKind::Csv: return std::make_unique<CsvSignal>(spec);
    case SignalKind::Clock: return std::make_unique<ClockSignal>();
  }
  return std::make_unique<ConstSignal>("0");
}

Simulation::Simulation(const Scenario& scenario, SimTime start)
    : scenario_(scenario), start_(start) {
  items_.resize(scenario.items.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    items_[i].signal = makeSignal(scenario.items[i].signal, i + 1);
    items_[i].nextUpdate = start;
  }
  triggers_.resize(scenario.triggers.size());
  for (size_t t = 0; t < triggers_.size(); ++t) {
    const TriggerSpec& spec = scenario.triggers[t];
    triggers_[t].nextFiring =
        spec.mode == TriggerMode::Period ? start + spec.offset : std::numeric_limits<SimTime>::max();
    triggers_[t].buffers.resize(spec.buffer.size());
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
    const ItemSpec& spec = scenario_.items[i];
    state.nextUpdate += spec.update;
    SignalOutput out = state.signal->next(now, start_);
    auto sample = std::make_shared<Sample>();
    sample->item = i;
    sample->value = coerce(out.value, spec.type, spec.decimals);
    sample->quality = out.quality.value_or(spec.quality);
    if (spec.glitch.enabled) {
      const SimTime since = now - start_;
      if (since >= spec.glitch.every && since % spec.glitch.every < spec.glitch.length) {
        sample->quality = spec.glitch.quality;
      }
    }
    sample->timestamp = spec.timestamps ? out.time.value_or(now) : 0;
    sample->time = now;
    ++samples_;
    const Sample* before = state.current.get();
    changed[i] = spec.reportAll || before == nullptr || !(before->value == sample->value) ||
                 before->quality != sample->quality;
    state.current = std::move(sample);
    for (size_t t = 0; t < triggers_.size(); ++t) {
      const auto& buffer = scenario_.triggers[t].buffer;
      for (size_t b = 0; b < buffer.size(); ++b) {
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
    triggers_[t].buffers.assign(f.buffers.size(), {});
    firings.push_back(std::move(f));
  };
  for (size_t t = 0; t < triggers_.size(); ++t) {
    const TriggerSpec& spec = scenario_.triggers[t];
    if (spec.mode != TriggerMode::Change) continue;
    std::vector<SamplePtr> data;
    std::vector<bool> taken(items_.size(), false);
    for (size_t i : spec.watch) {
      if (changed[i] && !taken[i]) {
        taken[i] = true;
        data.push_back(items_[i].current);
      }
    }
    if (!data.empty()) fire(t, std::move(data));
  }
  for (size_t t = 0; t < triggers_.size(); ++t) {
    const TriggerSpec& spec = scenario_.triggers[t];
    if (spec.mode != TriggerMode::Period || triggers_[t].nextFiring != now) continue;
    triggers_[t].nextFiring += spec.every;
    std::vector<SamplePtr> data;
    for (size_t i : spec.watch) {
      if (items_[i].current) data.push_back(items_[i].current);
    }
    fire(t, std::move(data));
  }
  return firings;
}

}  // namespace octhost
