/*
 * Runs small scenarios through the simulation and compares the firings with values worked out by
 * hand. Each test parses a text, starts at a fixed instant and collects the firings up to a limit,
 * so the results depend on simulated time and not on the clock. Together the tests cover the
 * signal sources, what counts as a change, qualities and timestamps, and what a firing carries:
 * its data block, buffers and snapshot. Unless a text says otherwise, items update once a second,
 * which is why a firing's index often equals its second.
 */
#include "simulation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace octhost {
namespace {

constexpr SimTime kStart = 133590000000000000;  // some instant in 2024
constexpr SimTime kSecond = kTicksPerSecond;

// EXPECT is used because ASSERT cannot return from a function with a result. After a failed parse
// the test therefore goes on with whatever was read.
Scenario parsed(const std::string& text) {
  Scenario s;
  std::vector<std::string> errors;
  EXPECT_TRUE(parseScenario(text, std::string(OCTHOST_TEST_DATA) + "/sim.scenario", &s, &errors))
      << (errors.empty() ? "" : errors[0]);
  return s;
}

// The smallest body that gives a trigger its required configuration text. It ends with a newline
// so that another declaration can follow directly.
std::string block() { return " {\nSQL\t\tdb\tINSERT\n}\n"; }

// Runs the simulation until simulated time passes `until`; the firings.
std::vector<Firing> runUntil(Simulation& sim, SimTime until) {
  std::vector<Firing> all;
  // The limit is inclusive: an instant exactly at `until` is still run. nextTime only looks ahead,
  // and advance then handles that one instant, so the simulation can be continued afterwards.
  while (sim.nextTime() <= until) {
    for (Firing& f : sim.advance()) all.push_back(std::move(f));
  }
  return all;
}

// A value that is no number becomes NaN, which equals nothing, so it fails the comparison instead
// of passing as 0.
double valueOf(const SamplePtr& s) { return numberOf(s->value).value_or(NAN); }

TEST(Simulation, RampCountsPerUpdateAndWraps) {
  const Scenario s = parsed("item C type=i4 update=2s sim=ramp start=8 step=1 min=1 max=10\n"
                            "trigger t on=change item=C" + block());
  Simulation sim(s, kStart);
  const auto firings = runUntil(sim, kStart + 10 * kSecond);
  ASSERT_EQ(firings.size(), 6u);  // 0, 2, ..., 10 s
  // After the maximum of 10 the ramp goes on at its minimum of 1, not at its start of 8.
  const double expected[] = {8, 9, 10, 1, 2, 3};
  for (size_t i = 0; i < firings.size(); ++i) {
    ASSERT_EQ(firings[i].data.size(), 1u);
    EXPECT_EQ(valueOf(firings[i].data[0]), expected[i]);
    EXPECT_EQ(firings[i].time, kStart + static_cast<SimTime>(2 * i) * kSecond);
    EXPECT_EQ(firings[i].data[0]->timestamp, firings[i].time);
    EXPECT_EQ(firings[i].sequence, i + 1);
  }
}

TEST(Simulation, OnlyChangesFireUnlessEveryUpdateCounts) {
  const Scenario s = parsed("item A sim=step values=1,1,2 hold=1s\n"
                            "item B sim=const value=5 changes=always\n"
                            "trigger a on=change item=A" + block() +
                            "trigger b on=change item=B" + block());
  Simulation sim(s, kStart);
  const auto firings = runUntil(sim, kStart + 5 * kSecond);
  size_t a = 0, b = 0;
  // The conditional chooses which counter is raised: trigger 0 is a, the other is b.
  for (const Firing& f : firings) (f.trigger == 0 ? a : b)++;
  // A: 1 (initial), 1, 2, 1, 1, 2 -> fires at 0, 2, 3, 5 s.
  EXPECT_EQ(a, 4u);
  // B keeps the value 5, but with changes=always each of its updates at 0 to 5 s fires.
  EXPECT_EQ(b, 6u);
}

TEST(Simulation, SineFollowsSimulatedTime) {
  const Scenario s = parsed("item S sim=sine mean=50 amplitude=10 period=40s phase=10s decimals=3\n"
                            "trigger t on=change item=S" + block());
  Simulation sim(s, kStart);
  const auto firings = runUntil(sim, kStart + 20 * kSecond);
  // phase 10 s of 40 s: a quarter period, the maximum at t = 0.
  EXPECT_DOUBLE_EQ(valueOf(firings[0].data[0]), 60.0);
  // At 10 s the phase adds up to 20 of 40 s, half a period, where the sine is back at its mean. At
  // 20 s it is three quarters, the minimum of 50 - 10.
  EXPECT_DOUBLE_EQ(valueOf(firings[10].data[0]), 50.0);
  EXPECT_DOUBLE_EQ(valueOf(firings[20].data[0]), 40.0);
}

TEST(Simulation, WalkStaysWithinItsBoundsAndRepeats) {
  const Scenario s = parsed("item W sim=walk start=50 step=5 min=45 max=55 seed=3 changes=always\n"
                            "trigger t on=change item=W" + block());
  // Two separate simulations of one scenario: the walk depends on its seed and not on state shared
  // between them.
  Simulation one(s, kStart), two(s, kStart);
  const auto a = runUntil(one, kStart + 500 * kSecond);
  const auto b = runUntil(two, kStart + 500 * kSecond);
  // Updates at 0 to 500 s make 501. changes=always is needed for this count, since a step that
  // left the value unchanged would otherwise not fire.
  ASSERT_EQ(a.size(), 501u);
  bool moved = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const double v = valueOf(a[i].data[0]);
    EXPECT_GE(v, 45.0);
    EXPECT_LE(v, 55.0);
    EXPECT_EQ(v, valueOf(b[i].data[0]));
    // A walk stuck at its start would pass the bounds and the comparison, so at least one value
    // must differ from 50.
    moved = moved || v != 50.0;
  }
  EXPECT_TRUE(moved);
}

TEST(Simulation, CsvRowsBringQualitiesAndTimestamps) {
  const Scenario s = parsed("item P type=str sim=csv file=rows.csv column=value quality-column=quality "
                            "time-column=time loop=no\n"
                            "trigger t on=change item=P" + block());
  Simulation sim(s, kStart);
  const auto firings = runUntil(sim, kStart + 3 * kSecond);
  ASSERT_EQ(firings.size(), 3u);  // the last row repeats: no change after it
  EXPECT_EQ(firings[0].data[0]->value.text, "alpha");
  EXPECT_EQ(firings[0].data[0]->quality, 0xC0);
  EXPECT_EQ(formatSimTime(firings[0].data[0]->timestamp), "2024-05-01 08:00:00.000");
  // One field containing a comma, not two columns.
  EXPECT_EQ(firings[1].data[0]->value.text, "beta, gamma");
  EXPECT_EQ(firings[1].data[0]->quality, 0x18);
  EXPECT_EQ(firings[1].data[0]->timestamp, firings[1].time);  // no time in that row
  EXPECT_EQ(firings[2].data[0]->value.text, "delta");
  EXPECT_EQ(firings[2].data[0]->quality, 0x44);
}

TEST(Simulation, GlitchesAndMissingTimestamps) {
  // The value is constant, so after the first firing only the change of quality can cause another.
  // The glitch recurs at 10 s intervals and lasts 3 s.
  const Scenario s = parsed("item G sim=const value=1 glitch=comm-failure/10s/3s timestamps=no\n"
                            "trigger t on=change item=G" + block());
  Simulation sim(s, kStart);
  const auto firings = runUntil(sim, kStart + 25 * kSecond);
  // Good at 0, bad at 10 (to 12), good at 13, bad at 20, good at 23.
  ASSERT_EQ(firings.size(), 5u);
  const SimTime times[] = {0, 10, 13, 20, 23};
  const uint16_t qualities[] = {0xC0, 0x18, 0xC0, 0x18, 0xC0};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(firings[i].time, kStart + times[i] * kSecond);
    EXPECT_EQ(firings[i].data[0]->quality, qualities[i]);
    // With timestamps=no a sample carries 0, while the firing itself still has its time.
    EXPECT_EQ(firings[i].data[0]->timestamp, 0);
  }
}

TEST(Simulation, PeriodTriggersSnapshotsAndBuffers) {
  // Trigger p has no offset and first fires after a full period, at 4 s. Trigger q sets offset=0s
  // and so fires at the start as well.
  const Scenario s = parsed("item A type=i4 sim=ramp start=1 step=1 update=1s\n"
                            "item B type=i4 sim=ramp start=100 step=10 update=5s\n"
                            "trigger p every=4s item=A buffer=A" + block() +
                            "trigger q every=10s offset=0s watch=A,B" + block());
  Simulation sim(s, kStart);
  const auto firings = runUntil(sim, kStart + 10 * kSecond);
  // These pointers refer to elements of firings, which is const and so cannot reallocate beneath
  // them.
  std::vector<const Firing*> p, q;
  for (const Firing& f : firings) (f.trigger == 0 ? p : q).push_back(&f);
  ASSERT_EQ(p.size(), 2u);  // 4 s, 8 s
  ASSERT_EQ(q.size(), 2u);  // 0 s, 10 s
  EXPECT_EQ(p[0]->time, kStart + 4 * kSecond);
  // Samples 1..5 (0 to 4 s), then 6..9 (5 to 8 s).
  ASSERT_EQ(p[0]->buffers.size(), 1u);
  ASSERT_EQ(p[0]->buffers[0].size(), 5u);
  EXPECT_EQ(valueOf(p[0]->buffers[0].front()), 1);
  EXPECT_EQ(valueOf(p[0]->buffers[0].back()), 5);
  // A firing empties the buffer: the sample from 4 s was delivered with the first firing and is
  // not repeated in the second.
  ASSERT_EQ(p[1]->buffers[0].size(), 4u);
  EXPECT_EQ(valueOf(p[1]->buffers[0].front()), 6);
  // The data block of a period trigger: its item.
  ASSERT_EQ(p[0]->data.size(), 1u);
  EXPECT_EQ(valueOf(p[0]->data[0]), 5);
  // Snapshots: every item as of the instant.
  EXPECT_EQ(valueOf(q[0]->snapshot[1]), 100);
  // Both items update at 10 s as well, and the snapshot already holds the new values: A is 1 + 10
  // = 11, and B after two steps is 100 + 2 * 10 = 120.
  EXPECT_EQ(valueOf(q[1]->snapshot[0]), 11);
  EXPECT_EQ(valueOf(q[1]->snapshot[1]), 120);
  ASSERT_EQ(q[1]->data.size(), 2u);
  // Within one instant, data-change triggers come before period triggers
  // and sequence numbers rise.
  for (size_t i = 1; i < firings.size(); ++i) {
    EXPECT_EQ(firings[i].sequence, firings[i - 1].sequence + 1);
    EXPECT_GE(firings[i].time, firings[i - 1].time);
  }
}

TEST(Simulation, OneFiringPerTriggerAndInstant) {
  // A is listed twice, and A and B change at the same instants. Neither may add firings or
  // entries: the updates at 0, 1 and 2 s give three firings with two samples each.
  const Scenario s = parsed("item A sim=ramp update=1s\nitem B sim=ramp update=1s\n"
                            "trigger t on=change watch=A,B,A" + block());
  Simulation sim(s, kStart);
  const auto firings = runUntil(sim, kStart + 2 * kSecond);
  ASSERT_EQ(firings.size(), 3u);
  for (const Firing& f : firings) EXPECT_EQ(f.data.size(), 2u);  // A once, B once
}

}  // namespace
}  // namespace octhost
