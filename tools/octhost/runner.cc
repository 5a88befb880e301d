/*
 * Paces a simulation against the wall clock and hands its firings to worker threads, one bounded
 * queue per thread. The calling thread advances the simulation, waits until an instant is due and
 * pushes its firings; a worker pops from its own queue and calls host.fire until that queue is
 * closed and empty. Choosing the queue by trigger index modulo thread count keeps the firings of
 * one trigger in order. While pacing and pushing, the caller polls stop in short waits, and
 * closing the queues is what ends the workers.
 */
#include "runner.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace octhost {

namespace {

using Clock = std::chrono::steady_clock;

// Bounded hand-over from the pacing loop to one worker; mutex_ guards queue_ and closed_.
class FiringQueue {
 public:
  explicit FiringQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was closed meanwhile.
  bool push(Firing firing, std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A full queue holds the simulation back until the worker catches up. The wait is cut into 50
    // ms pieces because setting stop does not notify notFull_.
    while (queue_.size() >= capacity_ && !closed_) {
      if (stop.load()) return false;
      notFull_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (closed_) return false;
    queue_.push_back(std::move(firing));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until a firing or the close arrives. After close(false) the queued firings are still
  // handed out; nullopt comes once the queue is both closed and empty, and ends the worker's loop.
  std::optional<Firing> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    notEmpty_.wait(lock, [this]() { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Firing f = std::move(queue_.front());
    queue_.pop_front();
    notFull_.notify_one();
    return f;
  }

  // No more firings; with drop, the queued ones are discarded.
  void close(bool drop) {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    if (drop) queue_.clear();
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Firing> queue_;
  bool closed_ = false;
};

// Sleeps until deadline, in short slices so that stop is seen; false when
// stop came first.
bool sleepUntil(Clock::time_point deadline, std::atomic<bool>& stop) {
  while (Clock::now() < deadline) {
    if (stop.load()) return false;
    const auto left = deadline - Clock::now();
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return !stop.load();
}

}  // namespace

RunResult runFirings(const Library& library, Host& host, Simulation& simulation,
                     const Scenario& scenario, const RunLimits& limits,
                     std::atomic<bool>& stop) {
  RunResult result;
  result.perTrigger.assign(scenario.triggers.size(), 0);
  const int threads = limits.threads < 1 ? 1 : limits.threads;
  // The queues are shared with the workers: a worker that an interrupted
  // run leaves behind (stuck in a firing) still owns its queue.
  std::vector<std::shared_ptr<FiringQueue>> queues;
  for (int i = 0; i < threads; ++i) queues.push_back(std::make_shared<FiringQueue>(256));
  auto finished = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&library, &host, queue = queues[i], finished]() {
      while (auto firing = queue->pop()) host.fire(library, *firing);
      finished->fetch_add(1);
    });
  }

  const Clock::time_point wallStart = Clock::now();
  const bool timed = limits.duration.has_value();
  // The duration counts 100 ns ticks, so dividing by 10 gives microseconds: 20,000,000 / 10 is
  // 2,000,000 us, or 2 s.
  const Clock::time_point wallEnd =
      timed ? wallStart + std::chrono::microseconds(*limits.duration / 10) : Clock::time_point::max();
  const SimTime simStart = simulation.start();
  Clock::time_point nextSlot = wallStart;
  const auto slot = limits.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(1.0 / limits.rate))
                                    : Clock::duration::zero();
  bool done = false;
  SimTime lastInstant = simStart;
  while (!done && !stop.load()) {
    const SimTime instant = simulation.nextTime();
    if (instant == std::numeric_limits<SimTime>::max()) break;  // nothing left to simulate
    if (limits.speed > 0) {
      // At speed 10 an instant 20 simulated seconds after the start is due 2 s after wallStart.
      // Measuring from the start each time keeps lateness from adding up.
      const double seconds = static_cast<double>(instant - simStart) / kTicksPerSecond / limits.speed;
      Clock::time_point due = wallStart + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds));
      // The next instant lies past the time limit: wait out the rest of the run and fire nothing
      // more.
      if (timed && due > wallEnd) {
        sleepUntil(wallEnd, stop);
        break;
      }
      if (!sleepUntil(due, stop)) break;
    }
    if (timed && Clock::now() >= wallEnd) break;
    lastInstant = instant;
    for (Firing& f : simulation.advance()) {
      if (limits.firings && result.dispatched >= *limits.firings) {
        done = true;
        break;
      }
      if (limits.rate > 0) {
        // After a delay the schedule restarts from now, so missed slots are not made up in a
        // burst. At rate 4 the slots are 250 ms apart.
        if (nextSlot < Clock::now()) nextSlot = Clock::now();
        if (!sleepUntil(nextSlot, stop)) break;
        nextSlot += slot;
      }
      // Read before f is moved into the queue, because the counter below still needs it.
      const size_t t = f.trigger;
      if (!queues[t % static_cast<size_t>(threads)]->push(std::move(f), stop)) break;
      ++result.dispatched;
      ++result.perTrigger[t];
    }
    if (limits.firings && result.dispatched >= *limits.firings) done = true;
  }
  result.interrupted = stop.load();
  for (auto& q : queues) q->close(result.interrupted);
  if (result.interrupted) {
    // Ctrl-C during a hang: the firings in progress get a bound, then the
    // run ends without them (the add-on's terminate has a bound of its own).
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(kStuckFiringWaitMs);
    // std::thread has no join with a time limit, hence the polling of the counter that a worker
    // raises when it leaves its loop.
    while (finished->load() < threads && Clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (finished->load() < threads) {
      result.stuckThreads = threads - finished->load();
      // Joining would block on the stuck firing, and destroying a joinable std::thread ends the
      // process through std::terminate, so all workers are detached, finished ones included.
      for (std::thread& w : workers) w.detach();
      workers.clear();
    }
  }
  for (std::thread& w : workers) w.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
  result.simulated = lastInstant - simStart;
  return result;
}

}  // namespace octhost
