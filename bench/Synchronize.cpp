// Round trips from a worker thread to the main thread: TQvThread::Synchronize served by the
// main loop, beside a bare condition-variable ping-pong doing the same hand-over. Each
// benchmark times 100,000 single round trips and reports their median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvThreads.h"
#include "platform/threads/MainLoop.h"

namespace {

constexpr int kRoundTrips = 100000;
using Clock = std::chrono::steady_clock;

// Reorders the caller's vector and needs at least one element. For an even count it takes the
// upper of the two middle values: 100,000 trips give index 50,000, three medians give index 1.
double Median(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Each repetition appends one median here; main reads them after the benchmarks have run.
std::vector<double> gSynchronizeMedians, gPingPongMedians;

struct Counter {
  long n = 0;
  void Inc() { ++n; }
};

void BM_SynchronizeRoundTrip(benchmark::State& state) {
  if (!kw::IsMainThread()) {
    state.SkipWithError("not on the main thread");
    return;
  }
  for (auto _ : state) {
    Counter counter;
    const kw::TThreadMethod inc = kw::MethodOf<&Counter::Inc>(&counter);
    std::vector<double> trips(kRoundTrips);
    // The trips vector is sized beforehand, so storing a result allocates nothing between round
    // trips.
    std::thread worker([&] {
      for (int i = 0; i < kRoundTrips; ++i) {
        const auto t0 = Clock::now();
        kw::TQvThread::Synchronize(nullptr, inc);
        trips[static_cast<size_t>(i)] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      }
      // Ends the Run() below once the last call has returned; without it the main thread would
      // never reach join().
      kw::plat::MainLoop::Main().Quit();
    });
    kw::plat::MainLoop::Main().Run();
    worker.join();
    if (counter.n != kRoundTrips) state.SkipWithError("calls lost");
    const double median = Median(trips);
    gSynchronizeMedians.push_back(median);
    // Manual time is in seconds and stands for one round trip, not the whole batch: a median of
    // 5,000 ns is reported as 5 microseconds.
    state.SetIterationTime(median * 1e-9);
    state.counters["median_ns"] = median;
  }
}

void BM_ConditionVariablePingPong(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable toMain, toWorker;
    // All three flags are read and written only with m held.
    bool request = false, done = false, quit = false;
    long n = 0;
    std::vector<double> trips(kRoundTrips);
    std::thread worker([&] {
      for (int i = 0; i < kRoundTrips; ++i) {
        const auto t0 = Clock::now();
        {
          std::unique_lock<std::mutex> lock(m);
          request = true;
          toMain.notify_one();
          // Waiting releases m, which lets the main thread take the request; the predicate guards
          // against spurious wake-ups.
          toWorker.wait(lock, [&] { return done; });
          // Cleared before the next request, or the next wait would return at once on the old
          // answer.
          done = false;
        }
        trips[static_cast<size_t>(i)] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      }
      std::lock_guard<std::mutex> lock(m);
      quit = true;
      toMain.notify_one();
    });
    {
      std::unique_lock<std::mutex> lock(m);
      for (;;) {
        toMain.wait(lock, [&] { return request || quit; });
        if (request) {
          // Left set, this would let the next wait pass without a new request and count the same
          // one twice.
          request = false;
          ++n;  // the "call"
          done = true;
          toWorker.notify_one();
        } else {
          // The worker sets quit only after its last answer, so no request is pending here.
          break;
        }
      }
    }
    worker.join();
    if (n != kRoundTrips) state.SkipWithError("calls lost");
    const double median = Median(trips);
    gPingPongMedians.push_back(median);
    state.SetIterationTime(median * 1e-9);
    state.counters["median_ns"] = median;
  }
}

BENCHMARK(BM_SynchronizeRoundTrip)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConditionVariablePingPong)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter can leave either list empty, and Median cannot take an empty vector.
  if (!gSynchronizeMedians.empty() && !gPingPongMedians.empty()) {
    const double sync = Median(gSynchronizeMedians);
    const double pingPong = Median(gPingPongMedians);
    std::printf("Synchronize round trip (median): %.0f ns\n", sync);
    std::printf("condition-variable ping-pong (median): %.0f ns\n", pingPong);
    std::printf("ratio: %.2f (target at most 2)\n", sync / pingPong);
  }
  return 0;
}
