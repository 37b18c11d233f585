// Status-record broadcast over the named pipe: 100,000 records of 796 bytes to 10 clients
// through TPipeServer::Broadcast (called the way NotifyPipe calls it: under a lock, after the
// record has been filled in), beside a bare loop that writes the same framed bytes to 10
// sockets itself. Both are read by the same client threads. Reports records per second, their
// ratio (target at least 0.5) and the latency from the broadcast call to the client's read
// (target: p99 under 5 ms), also at a paced rate like the service's own.
// BM_BroadcastDuringListing / BM_BareDuringListing: while a listing of the tree in
// $KW_LISTING_TREE (answer in $KW_LISTING_WORK) runs in the same process, one thread broadcasts
// status records (as fast as it can, or 9,000 a second) to a client that reads as fast as it can
// and one that reads 100 a second; reports the records sent per second, each client's lag (from the broadcast to
// its read) and whether it was dropped. The bare side writes each record to both sockets with
// blocking sends (nothing lost, the sender waits for the slow client).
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
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QvAnsiStringUtils.h"
#include "platform/fs/PathMap.h"
#include "platform/pipes/NamedPipes.h"
#include "platform/system/PlatformSettings.h"
#include "platform/threads/MainLoop.h"
#include "platform/text/Strings.h"
#include "service/MakeListing.h"
#include "service/Pipes.h"
#include "service/RemoteServiceConfig.h"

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

// The bare side: each record framed as the pipe frames it and written to every socket with
// blocking sends.
class BareSender {
 public:
  explicit BareSender(const std::vector<int>& sockets) : sockets_(sockets) {
    const uint32_t length = kRecordSize;
    std::memcpy(frame_, &length, 4);
  }
  void operator()(const unsigned char* data, size_t size) {
    std::memcpy(frame_ + 4, data, size);
    for (int fd : sockets_) {
      size_t off = 0;
      while (off < sizeof frame_) {
        const ssize_t n = ::send(fd, frame_ + off, sizeof frame_ - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  }

 private:
  const std::vector<int>& sockets_;
  unsigned char frame_[4 + kRecordSize];
};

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
    BareSender send(sockets);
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

// ---- broadcasting while a listing runs ----

// A client that reads until the end (or until it is dropped), with a pause after each record.
struct LagReader {
  std::unique_ptr<kw::plat::PipeConnection> conn;
  int pauseUs = 0;
  std::vector<double> lagUs;
  int64_t received = 0;
  bool dropped = false, ordered = true;
  std::atomic<bool> stop{false};
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      std::string message;
      int32_t last = -1;
      while (!stop.load()) {
        const uint32_t e = conn->ReadMessage(message, 200);
        if (e == kw::plat::ERROR_TIMEOUT) continue;
        if (e != 0 || message.size() != kRecordSize) {
          dropped = true;
          break;
        }
        int64_t stamp;
        int32_t sequence;
        std::memcpy(&stamp, message.data(), 8);
        std::memcpy(&sequence, message.data() + 24, 4);
        if (sequence <= last) ordered = false;
        last = sequence;
        ++received;
        lagUs.push_back(static_cast<double>(NowNs() - stamp) / 1000.0);
        if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
      }
    });
  }
};

struct ListingRun {
  std::string requestNative, answerNative;
  std::u16string folder, requestFile;
  bool Prepare(benchmark::State& state) {
    const char* t = std::getenv("KW_LISTING_TREE");
    const char* w = std::getenv("KW_LISTING_WORK");
    if (!t || t[0] != '/' || !w || w[0] != '/') {
      state.SkipWithError("set KW_LISTING_TREE and KW_LISTING_WORK to native absolute paths");
      return false;
    }
    const std::string work = w;
    requestNative = work + "/Kestrowan.listrequest$$$1";
    answerNative = work + "/Kestrowan.list$$$1";
    folder = kw::plat::NativePathToWindows(work) + u"\\";
    requestFile = folder + u"Kestrowan.listrequest$$$1";
    std::remove(answerNative.c_str());
    std::ofstream request(requestNative, std::ios::binary | std::ios::trunc);
    request << "BASEPATH:" << kw::plat::WideToAnsi(kw::plat::NativePathToWindows(t)) << "\r\n";
    std::lock_guard<std::mutex> guard(kw::RemoteServiceOptionsLock());
    kw::RemoteServiceOptions.CPUUsage = 20;  // no throttle
    return true;
  }
  bool Run() { return kw::ProcessListingRequest(kw::TServiceLink{}, requestFile, folder); }
  ~ListingRun() {
    std::remove(answerNative.c_str());
    std::remove(requestNative.c_str());
  }
};

constexpr int kSlowPauseUs = 10000;  // the slow client: 100 records a second

void ReportDuringListing(benchmark::State& state, int64_t sent, double seconds, LagReader& fast, LagReader& slow) {
  state.SetIterationTime(seconds);
  state.counters["records_per_s"] = static_cast<double>(sent) / seconds;
  LagReader* readers[2] = {&fast, &slow};
  const char* names[2] = {"fast", "slow"};
  for (int i = 0; i < 2; ++i) {
    LagReader& r = *readers[i];
    const std::string n = names[i];
    state.counters[n + "_read_per_s"] = static_cast<double>(r.received) / seconds;
    state.counters[n + "_lag_p50_us"] = Percentile(r.lagUs, 0.50);
    state.counters[n + "_lag_p99_us"] = Percentile(r.lagUs, 0.99);
    state.counters[n + "_lag_max_us"] = r.lagUs.empty() ? 0 : *std::max_element(r.lagUs.begin(), r.lagUs.end());
    state.counters[n + "_dropped"] = r.dropped ? 1 : 0;
    if (!r.ordered) state.SkipWithError("records out of order");
  }
}

void BM_BroadcastDuringListing(benchmark::State& state) {
  for (auto _ : state) {
    if (!kw::IsMainThread()) {
      state.SkipWithError("not on the main thread");
      return;
    }
    ScratchRoot root;
    ListingRun listing;
    if (!listing.Prepare(state)) return;
    kw::TPipeServer* server = new kw::TPipeServer;
    server->SetPipeName(u"KestrowanRemoteServiceCommPipe");
    server->SetActive(true);
    server->WaitUntilActive(3000);
    LagReader fast, slow;
    slow.pauseUs = kSlowPauseUs;
    for (LagReader* r : {&fast, &slow})
      if (kw::plat::ConnectPipe("KestrowanRemoteServiceCommPipe", 3000, r->conn) != 0) {
        state.SkipWithError("connect failed");
        server->Free();
        return;
      }
    Pump([&] { return server->ClientCount() == 2; }, 5000);
    fast.Start();
    slow.Start();
    std::atomic<bool> listed{false}, ok{false};
    std::atomic<int64_t> sent{0};
    RecordSource source;
    const auto t0 = Clock::now();
    std::thread lister([&] {
      ok = listing.Run();
      listed = true;
    });
    std::thread producer([&] {
      auto broadcast = [server](const unsigned char* data, size_t size) {
        server->Broadcast(data, static_cast<int64_t>(size));
      };
      const int64_t rate = state.range(0);  // records a second; 0: as fast as they come
      const int64_t start = NowNs();
      for (int i = 0; !listed.load(); ++i) {
        if (rate > 0) {
          const int64_t due = start + static_cast<int64_t>(i) * 1000000000 / rate;
          while (NowNs() < due && !listed.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        source.Notify(i, broadcast);
        sent.store(i + 1);
      }
    });
    Pump([&] { return listed.load(); }, 600000);
    lister.join();
    producer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Pump([] { return false; }, 500);  // what is queued reaches the clients
    for (LagReader* r : {&fast, &slow}) {
      r->stop = true;
      r->thread.join();
    }
    server->Free();
    if (!ok) {
      state.SkipWithError("the listing failed");
      return;
    }
    ReportDuringListing(state, sent.load(), seconds, fast, slow);
  }
}

void BM_BareDuringListing(benchmark::State& state) {
  for (auto _ : state) {
    ScratchRoot root;
    ListingRun listing;
    if (!listing.Prepare(state)) return;
    const std::string path = root.path + "/bare.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) {
      state.SkipWithError("bind failed");
      return;
    }
    LagReader fast, slow;
    slow.pauseUs = kSlowPauseUs;
    std::vector<int> sockets;
    for (LagReader* r : {&fast, &slow}) {
      const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("connect failed");
        return;
      }
      r->conn = std::make_unique<kw::plat::PipeConnection>(c);
      sockets.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    fast.Start();
    slow.Start();
    std::atomic<bool> listed{false}, ok{false};
    int64_t sent = 0;
    RecordSource source;
    BareSender send(sockets);
    const auto t0 = Clock::now();
    std::thread lister([&] {
      ok = listing.Run();
      listed = true;
    });
    for (int i = 0; !listed.load(); ++i) {
      source.Notify(i, send);
      sent = i + 1;
    }
    lister.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int fd : sockets) ::shutdown(fd, SHUT_WR);
    for (LagReader* r : {&fast, &slow}) r->thread.join();  // each reads to the end of its stream
    for (int fd : sockets) ::close(fd);
    ::close(listener);
    if (!ok) {
      state.SkipWithError("the listing failed");
      return;
    }
    // The end of the stream is no drop here.
    fast.dropped = slow.dropped = false;
    ReportDuringListing(state, sent, seconds, fast, slow);
  }
}

// As fast as the records come, and at the 9,000 a second the service was seen to send under load.
BENCHMARK(BM_BroadcastDuringListing)->Arg(0)->Arg(9000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDuringListing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
