// Status-record broadcast over the named pipe: 100,000 records of 796 bytes to 10 clients
// through TPipeServer::Broadcast (called the way NotifyPipe calls it: under a lock, after the
// record has been filled in), beside a bare loop that writes the same framed bytes to 10
// sockets itself. Both are read by the same client threads. Reports records per second, their
// ratio (target at least 0.5) and the latency from the broadcast call to the client's read
// (target: p99 under 5 ms), also at a paced rate like the service's own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QvAnsiStringUtils.h"
#include "platform/pipes/NamedPipes.h"
#include "platform/system/PlatformSettings.h"
#include "platform/threads/MainLoop.h"
#include "service/Pipes.h"

namespace {

constexpr int kClients = 10;
constexpr int kRecords = 100000;
constexpr size_t kRecordSize = 796;
constexpr int kPacedRecords = 5000;
constexpr int kPacedGapUs = 200;
using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Result {
  double recordsPerSecond = 0;
  double p50Us = 0, p99Us = 0, maxUs = 0;
};
std::vector<Result> gPipe, gBare, gPaced;

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// A private KESTROWAN_ROOT for the run.
struct ScratchRoot {
  std::string path;
  ScratchRoot() {
    char tmpl[] = "/tmp/kwbench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    path = tmpl;
    setenv("KESTROWAN_ROOT", path.c_str(), 1);
    kw::plat::ReloadSettings();
  }
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The record as NotifyPipe fills it in: the broadcast time stands where the local time goes.
struct RecordSource {
  std::mutex lock;
  unsigned char record[kRecordSize] = {};
  template <class Send>
  void Notify(int sequence, Send&& send) {
    std::lock_guard<std::mutex> guard(lock);
    const int64_t stamp = NowNs();
    std::memcpy(record, &stamp, 8);
    std::memcpy(record + 24, &sequence, 4);
    const std::string text = "Checking folder " + std::to_string(sequence);
    record[540] = static_cast<unsigned char>(text.size());
    std::memcpy(record + 541, text.data(), text.size());
    send(record, kRecordSize);
  }
};

// One client: reads whole messages from its socket (the same code for both servers).
struct Reader {
  std::unique_ptr<kw::plat::PipeConnection> conn;
  std::vector<double> latencyUs;
  int expected = 0;
  std::atomic<bool> done{false};
  bool ok = true;
  std::thread thread;

  void Start(int records) {
    expected = records;
    latencyUs.reserve(static_cast<size_t>(records));
    thread = std::thread([this] {
      std::string message;
      for (int i = 0; i < expected; ++i) {
        if (conn->ReadMessage(message, 20000) != 0 || message.size() != kRecordSize) {
          ok = false;
          break;
        }
        int64_t stamp;
        int32_t sequence;
        std::memcpy(&stamp, message.data(), 8);
        std::memcpy(&sequence, message.data() + 24, 4);
        if (sequence != i) ok = false;
        latencyUs.push_back(static_cast<double>(NowNs() - stamp) / 1000.0);
      }
      done = true;
    });
  }
};

Result Summarise(std::vector<std::unique_ptr<Reader>>& readers, double seconds, int records) {
  Result r;
  std::vector<double> all;
  for (auto& reader : readers) all.insert(all.end(), reader->latencyUs.begin(), reader->latencyUs.end());
  r.recordsPerSecond = records / seconds;
  r.p50Us = Percentile(all, 0.50);
  r.p99Us = Percentile(all, 0.99);
  r.maxUs = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  return r;
}

void Report(benchmark::State& state, const Result& r, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["records_per_s"] = r.recordsPerSecond;
  state.counters["p50_us"] = r.p50Us;
  state.counters["p99_us"] = r.p99Us;
  state.counters["max_us"] = r.maxUs;
}

template <class Pred>
bool Pump(Pred pred, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > end) return false;
    kw::plat::MainLoop::Main().WaitAndProcess(5);
  }
  return true;
}

// Through the pipe server. paced: a gap between records, as the service's own status lines.
void RunPipeServer(benchmark::State& state, int records, int gapUs, std::vector<Result>& results) {
  if (!kw::IsMainThread()) {
    state.SkipWithError("not on the main thread");
    return;
  }
  ScratchRoot root;
  kw::TPipeServer* server = new kw::TPipeServer;
  server->SetPipeName(u"KestrowanRemoteServiceCommPipe");
  server->SetActive(true);
  server->WaitUntilActive(3000);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kClients; ++i) {
    auto reader = std::make_unique<Reader>();
    if (kw::plat::ConnectPipe("KestrowanRemoteServiceCommPipe", 3000, reader->conn) != 0) {
      state.SkipWithError("connect failed");
      server->Free();
      return;
    }
    readers.push_back(std::move(reader));
  }
  Pump([&] { return server->ClientCount() == kClients; }, 5000);
  for (auto& reader : readers) reader->Start(records);
  RecordSource source;
  auto broadcast = [server](const unsigned char* data, size_t size) {
    server->Broadcast(data, static_cast<int64_t>(size));
  };
  const auto t0 = Clock::now();
  for (int i = 0; i < records; ++i) {
    // A producer far ahead of its readers waits rather than fill the queues to their limit.
    if ((i & 63) == 0)
      while (server->MaxWriteQueueCount() > 256) std::this_thread::yield();
    source.Notify(i, broadcast);
    if (gapUs > 0) {
      const auto until = Clock::now() + std::chrono::microseconds(gapUs);
      while (Clock::now() < until) {
      }
    }
  }
  Pump([&] { return std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->done.load(); }); }, 60000);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  bool ok = true;
  for (auto& reader : readers) {
    reader->thread.join();
    ok = ok && reader->ok;
  }
  server->Free();
  if (!ok) {
    state.SkipWithError("records lost or out of order");
    return;
  }
  const Result r = Summarise(readers, seconds, records);
  results.push_back(r);
  Report(state, r, seconds);
}

void BM_PipeServerBroadcast(benchmark::State& state) {
  for (auto _ : state) RunPipeServer(state, kRecords, 0, gPipe);
}

void BM_PipeServerPaced(benchmark::State& state) {
  for (auto _ : state) RunPipeServer(state, kPacedRecords, kPacedGapUs, gPaced);
}

// The bare loop: one thread writes each framed record to every socket in turn.
void BM_BareSocketLoop(benchmark::State& state) {
  for (auto _ : state) {
    ScratchRoot root;
    const std::string path = root.path + "/bare.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
      state.SkipWithError("bind failed");
      return;
    }
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<int> sockets;
    for (int i = 0; i < kClients; ++i) {
      const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("connect failed");
        return;
      }
      auto reader = std::make_unique<Reader>();
      reader->conn = std::make_unique<kw::plat::PipeConnection>(c);
      readers.push_back(std::move(reader));
      sockets.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    for (auto& reader : readers) reader->Start(kRecords);
    RecordSource source;
    unsigned char frame[4 + kRecordSize];
    const uint32_t length = kRecordSize;
    std::memcpy(frame, &length, 4);
    auto send = [&](const unsigned char* data, size_t size) {
      std::memcpy(frame + 4, data, size);
      for (int fd : sockets) {
        size_t off = 0;
        while (off < sizeof frame) {
          const ssize_t n = ::send(fd, frame + off, sizeof frame - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
    };
    const auto t0 = Clock::now();
    for (int i = 0; i < kRecords; ++i) source.Notify(i, send);
    for (auto& reader : readers) reader->thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    bool ok = true;
    for (auto& reader : readers) ok = ok && reader->ok;
    for (int fd : sockets) ::close(fd);
    ::close(listener);
    if (!ok) {
      state.SkipWithError("records lost");
      return;
    }
    const Result r = Summarise(readers, seconds, kRecords);
    gBare.push_back(r);
    Report(state, r, seconds);
  }
}

BENCHMARK(BM_PipeServerBroadcast)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSocketLoop)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeServerPaced)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double MedianOf(const std::vector<Result>& v, double Result::*field) {
  std::vector<double> values;
  for (const Result& r : v) values.push_back(r.*field);
  return Percentile(values, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!gPipe.empty() && !gBare.empty()) {
    const double pipe = MedianOf(gPipe, &Result::recordsPerSecond);
    const double bare = MedianOf(gBare, &Result::recordsPerSecond);
    std::printf("pipe server: %.0f records/s to %d clients, p99 latency %.0f us (median of runs)\n", pipe, kClients,
                MedianOf(gPipe, &Result::p99Us));
    std::printf("bare socket loop: %.0f records/s, p99 latency %.0f us\n", bare, MedianOf(gBare, &Result::p99Us));
    std::printf("ratio: %.2f (target at least 0.5)\n", pipe / bare);
  }
  if (!gPaced.empty())
    std::printf(
        "paced (%d records, one every %d us): p50 %.0f us, p99 %.0f us, max %.0f us (target p99 under 5000 us)\n",
        kPacedRecords, kPacedGapUs, gPaced[0].p50Us, gPaced[0].p99Us, gPaced[0].maxUs);
  return 0;
}
