// The named pipe over real sockets: shared pieces, the server component, access checks, and a
// peer written in Python from the wire format alone (pipe_client.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/QvAnsiStringUtils.h"
#include "platform/pipes/NamedPipes.h"
#include "platform/pipes/PeerAccess.h"
#include "platform/system/PlatformSettings.h"
#include "platform/text/Strings.h"
#include "platform/threads/MainLoop.h"
#include "service/Pipes.h"
#include "tests/tools/TestSupport.h"

namespace kw {
namespace {

namespace fs = std::filesystem;

const std::u16string kName = u"KestrowanRemoteServiceCommPipe";

// Serves the main loop until the condition holds (or a minute has passed).
template <class Pred>
bool Pump(Pred pred, int timeoutMs = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    plat::MainLoop::Main().WaitAndProcess(10);
  }
  return true;
}

// Serves the main loop for a while (events that must not come).
void PumpFor(int ms) {
  Pump([] { return false; }, ms);
}

struct ServerPtr {
  TPipeServer* p = nullptr;
  ServerPtr() : p(new TPipeServer) {}
  ~ServerPtr() {
    if (p) p->Free();
  }
  TPipeServer* operator->() const { return p; }
};

// Everything the server reports. Declared before the server: its last events come while it is freed.
struct Recorder {
  std::vector<uint32_t> connects, disconnects;
  std::vector<std::tuple<uint32_t, TPipeContext, int32_t>> errors;
  std::vector<std::pair<uint32_t, std::string>> messages;
  std::vector<std::pair<uint32_t, uint32_t>> sent;
  std::vector<size_t> positions;

  void Bind(TPipeServer* s, bool disconnect = true) {
    s->SetOnPipeConnect([this](void*, uint32_t pipe) { connects.push_back(pipe); });
    if (disconnect) s->SetOnPipeDisconnect([this](void*, uint32_t pipe) { disconnects.push_back(pipe); });
    s->SetOnPipeError([this](void*, uint32_t pipe, TPipeContext c, int32_t e) { errors.emplace_back(pipe, c, e); });
    s->SetOnPipeMessage([this](void*, uint32_t pipe, TAnsiMemoryStream& stream) {
      positions.push_back(stream.GetPosition());
      messages.emplace_back(pipe, stream.Bytes());
    });
  }
};

// A 796-byte status record laid out by hand: doubles and int32s little-endian, then three
// texts of a length byte and 255 bytes.
std::string MakeRecord(int32_t row, const std::string& action, const std::string& success = "") {
  std::string r(796, '\0');
  const double now = 45000.5, since = 45000.25;
  std::memcpy(&r[0], &now, 8);
  std::memcpy(&r[8], &since, 8);
  std::memcpy(&r[24], &row, 4);
  r[28] = static_cast<char>(success.size());
  std::memcpy(&r[29], success.data(), success.size());
  r[540] = static_cast<char>(action.size());
  std::memcpy(&r[541], action.data(), action.size());
  return r;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

std::string SocketPath() { return plat::PipeSocketPath(plat::U8(kName)); }

// A prefix runs it as another user: the interpreter itself, which that user can run.
std::string PythonClient(const std::string& args, const std::string& prefix = "") {
  return prefix + (prefix.empty() ? kwtest::Python() : kwtest::RealPython()) + " " +
         kwtest::Quote(kwtest::TestSourceDir() + "/service/pipe_client.py") + " " + args + " 2>&1";
}

std::future<kwtest::CommandResult> RunAsync(const std::string& command) {
  return std::async(std::launch::async, [command] { return kwtest::Run(command); });
}

bool Ready(std::future<kwtest::CommandResult>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::unique_ptr<plat::PipeConnection> Connect() {
  std::unique_ptr<plat::PipeConnection> c;
  EXPECT_EQ(plat::ConnectPipe(plat::U8(kName), 2000, c), 0u);
  return c;
}

class PipesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(IsMainThread()); }

  // An active server on kName with the recorder bound.
  void Start(ServerPtr& server, Recorder& rec, bool disconnect = true) {
    server->SetPipeName(kName);
    rec.Bind(server.p, disconnect);
    server->SetActive(true);
    server->WaitUntilActive(60000);
    ASSERT_TRUE(server->PipeCreatedOK());
  }

  kwtest::ScratchRoot root_;
};

// ---- shared pieces ----

TEST_F(PipesTest, PipeNameCheck) {
  struct Case {
    std::u16string name;
    bool valid;
  };
  const Case cases[] = {
      {std::u16string(63, u'a'), true},
      {std::u16string(64, u'a'), false},
      {u"", false},
      {u"a\\b", false},
      {u"\\", false},
      {u"x", true},
      {kName, true},
      {u"\\\\.\\pipe\\x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::U8(c.name));
    if (c.valid) {
      EXPECT_NO_THROW(CheckPipeName(c.name));
    } else {
      try {
        CheckPipeName(c.name);
        ADD_FAILURE() << "accepted";
      } catch (const EPipeException& e) {
        EXPECT_EQ(e.Message(), u"Invalid pipe name specified!");
      }
    }
    // The property writer keeps the old name on a refusal.
    ServerPtr server;
    if (c.valid) {
      server->SetPipeName(c.name);
      EXPECT_EQ(server->PipeName(), c.name);
    } else {
      EXPECT_THROW(server->SetPipeName(c.name), EPipeException);
      EXPECT_EQ(server->PipeName(), u"PipeServer");
    }
  }
}

TEST_F(PipesTest, PipeWriteCopiesTheBytes) {
  std::string bytes = "status";
  PPipeWrite w = NewPipeWrite(bytes.data(), static_cast<int64_t>(bytes.size()));
  ASSERT_NE(w, nullptr);
  bytes[0] = 'X';
  EXPECT_EQ(std::string(static_cast<char*>(w->Buffer), static_cast<size_t>(w->Count)), "status");
  FreePipeWrite(w);
  PPipeWrite empty = NewPipeWrite(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Buffer, nullptr);
  EXPECT_EQ(empty->Count, 0);
  FreePipeWrite(empty);
  FreePipeWrite(nullptr);
  EXPECT_EQ(NewPipeWrite("x", -1), nullptr);
  EXPECT_EQ(NewPipeWrite("x", kMaxPipeWrite + 1), nullptr);
}

TEST_F(PipesTest, WriteQueueOrderAndDataEvent) {
  TWriteQueue q;
  EXPECT_FALSE(q.DataEvent().Wait(0));
  EXPECT_EQ(q.Dequeue(), nullptr);

  PPipeWrite a = NewPipeWrite("a", 1);
  q.Enqueue(a);
  EXPECT_TRUE(q.DataEvent().Wait(0));
  EXPECT_EQ(q.Dequeue(), a);
  EXPECT_FALSE(q.DataEvent().Wait(0));
  FreePipeWrite(a);

  PPipeWrite b = NewPipeWrite("b", 1), c = NewPipeWrite("cc", 2);
  q.Enqueue(b);
  q.Enqueue(c);
  EXPECT_EQ(q.GetCount(), 2);
  EXPECT_EQ(q.GetBytes(), 3);
  EXPECT_EQ(q.Dequeue(), b);
  EXPECT_TRUE(q.DataEvent().Wait(0));
  FreePipeWrite(b);
  EXPECT_EQ(q.Dequeue(), c);
  FreePipeWrite(c);

  // Clear frees every write (the sanitizer build checks) and resets the event.
  for (int i = 0; i < 5; ++i) q.Enqueue(NewPipeWrite("xyz", 3));
  q.Clear();
  EXPECT_EQ(q.GetCount(), 0);
  EXPECT_EQ(q.GetBytes(), 0);
  EXPECT_FALSE(q.DataEvent().Wait(0));

  for (int i = 0; i < 5; ++i) q.Enqueue(NewPipeWrite(std::to_string(i).c_str(), 1));
  q.TrimTo(2);
  ASSERT_EQ(q.GetCount(), 2);
  PPipeWrite oldest = q.Dequeue();
  EXPECT_EQ(static_cast<char*>(oldest->Buffer)[0], '3');
  FreePipeWrite(oldest);
  // The destructor frees what is left.
}

TEST_F(PipesTest, WriteQueueLimits) {
  struct Case {
    int32_t maxCount;
    int64_t maxBytes;
    int32_t size;
    int accepted;  // writes taken before the first refusal
  };
  const Case cases[] = {
      {3, 1000, 10, 3},     // by count
      {100, 25, 10, 2},     // by bytes
      {100, 5, 10, 1},      // one write larger than the limit still fits an empty queue
      {100, 1000, 0, 100},  // empty writes count as writes
  };
  for (const Case& c : cases) {
    TWriteQueue q;
    const std::string bytes(static_cast<size_t>(c.size), 'x');
    int taken = 0;
    for (;;) {
      PPipeWrite w = NewPipeWrite(bytes.data(), c.size);
      if (!q.EnqueueLimited(w, c.maxCount, c.maxBytes)) {
        FreePipeWrite(w);
        break;
      }
      ++taken;
    }
    EXPECT_EQ(taken, c.accepted) << c.maxCount << " " << c.maxBytes << " " << c.size;
  }
}

TEST_F(PipesTest, RegistryTellsReusedAddressesApart) {
  alignas(8) static char slot[16];
  const uint64_t first = RegisterPipeObject(slot);
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(PipeObjectAlive(slot, first));
  UnregisterPipeObject(slot, first);
  EXPECT_FALSE(PipeObjectAlive(slot, first));
  // A new object at the same address is not the freed one.
  const uint64_t second = RegisterPipeObject(slot);
  EXPECT_NE(second, first);
  EXPECT_FALSE(PipeObjectAlive(slot, first));
  EXPECT_TRUE(PipeObjectAlive(slot, second));
  UnregisterPipeObject(slot, first);  // a stale removal leaves the new one alone
  EXPECT_TRUE(PipeObjectAlive(slot, second));
  UnregisterPipeObject(slot, second);
  EXPECT_FALSE(PipeObjectAlive(slot, second));
  EXPECT_FALSE(PipeObjectAlive(nullptr, 0));
}

// An object that unregisters first thing in its destructor, as the pipe objects do.
struct Probe {
  uint64_t serial = RegisterPipeObject(this);
  bool* aliveInDestructor;
  explicit Probe(bool* flag) : aliveInDestructor(flag) {}
  ~Probe() {
    UnregisterPipeObject(this, serial);
    *aliveInDestructor = PipeObjectAlive(this, serial);
  }
};

TEST_F(PipesTest, RegistryAfterDestructorStartsAndAfterFinalization) {
  bool alive = true;
  delete new Probe(&alive);
  EXPECT_FALSE(alive);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static char object;
        const uint64_t serial = RegisterPipeObject(&object);
        FinalizePipesModule();
        const bool ok = serial != 0 && !PipeObjectAlive(&object, serial) && RegisterPipeObject(&object) == 0;
        UnregisterPipeObject(&object, serial);  // no registry: nothing happens
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PipesTest, PeerAdmission) {
  struct Case {
    uint32_t uid, gid;
    const char* group;
    bool admitted;
  };
  const Case cases[] = {
      {0, 0, "sudo", true},             // root
      {65534, 65534, "nogroup", true},  // primary group is the admin group
      {65534, 1, "nogroup", true},      // the user's group in the database
      {1, 1, "nogroup", false},         // daemon is no member
      {65534, 65534, "sudo", false},    //
      {65534, 65534, "kw-no-such-group", false},
      {65534, 65534, "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plat::UserAdmitted(c.uid, c.gid, c.group), c.admitted) << c.uid << " " << c.gid << " " << c.group;
}

// ---- the server component ----

TEST_F(PipesTest, CreateAndDestroyOnlyOnTheMainThread) {
  std::string createError;
  std::thread([&] {
    try {
      TPipeServer* s = new TPipeServer;
      s->Free();
    } catch (const Exception& e) {
      createError = plat::U8(e.Message());
    }
  }).join();
  EXPECT_EQ(createError, "Must be in main thread to create a TPipeServer.");

  TPipeServer* server = new TPipeServer;
  std::string destroyError;
  std::thread([&] {
    try {
      server->Free();
    } catch (const Exception& e) {
      destroyError = plat::U8(e.Message());
    }
  }).join();
  EXPECT_EQ(destroyError, "Must be in main thread to destroy a TPipeServer.");
  // Nothing was destroyed: the server still works.
  server->SetPipeName(kName);
  server->SetActive(true);
  server->WaitUntilActive(60000);
  EXPECT_TRUE(server->PipeCreatedOK());
  server->Free();
}

TEST_F(PipesTest, PropertiesWhileActive) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  EXPECT_EQ(server->PipeName(), kName);
  try {
    server->SetPipeName(u"Other");
    ADD_FAILURE() << "changed while active";
  } catch (const EPipeException& e) {
    EXPECT_EQ(e.Message(), u"Cannot change property while server is active!");
  }
  EXPECT_EQ(server->PipeName(), kName);
  // Setting Active to the value it has does nothing.
  TPipeListenThread* listener = server->Listener();
  server->SetActive(true);
  EXPECT_EQ(server->Listener(), listener);
  server->SetActive(false);
  EXPECT_FALSE(server->Active());
  server->SetActive(false);
  EXPECT_FALSE(server->Active());
  EXPECT_FALSE(fs::exists(SocketPath()));  // the socket file goes with the listener
  server->SetPipeName(u"Other");
  EXPECT_EQ(server->PipeName(), u"Other");
}

TEST_F(PipesTest, FolderModeGroupAndSocketFile) {
  struct Case {
    std::string group;     // admin group setting
    std::string expected;  // group of the folder and socket
  };
  const Case cases[] = {{"sudo", "sudo"}, {"kw-no-such-group", "root"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    root_.WriteConfig("[Access]\nAdminGroup=" + c.group + "\n");
    Recorder rec;
    ServerPtr server;
    Start(server, rec);
    const auto folder = kwtest::Run("stat -c '%a %U %G %F' " + kwtest::Quote(plat::PipeFolder()));
    EXPECT_EQ(folder.output, "750 root " + c.expected + " directory\n");
    const auto sock = kwtest::Run("stat -c '%a %U %G %F' " + kwtest::Quote(SocketPath()));
    EXPECT_EQ(sock.output, "660 root " + c.expected + " socket\n");
  }
}

TEST_F(PipesTest, FolderOfAnotherUserIsRefused) {
  fs::create_directories(plat::PipeFolder());
  ASSERT_EQ(kwtest::Run("chown 65534 " + kwtest::Quote(plat::PipeFolder())).exitCode, 0);
  Recorder rec;
  ServerPtr server;
  server->SetPipeName(kName);
  rec.Bind(server.p);
  server->SetActive(true);
  // The listener cannot create its instance and ends without an event; the server goes inactive.
  EXPECT_TRUE(Pump([&] { return !server->Active(); }));
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_FALSE(fs::exists(SocketPath()));
}

TEST_F(PipesTest, DescriptorsAreCloseOnExec) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  auto client = Connect();
  ASSERT_TRUE(Pump([&] { return server->ClientCount() == 1; }));
  // A program started now inherits none of the sockets and events.
  const auto fds = kwtest::Run("ls -l /proc/self/fd/");
  EXPECT_EQ(fds.output.find("socket:"), std::string::npos) << fds.output;
  EXPECT_EQ(fds.output.find("eventfd"), std::string::npos) << fds.output;
}

TEST_F(PipesTest, BroadcastReachesEveryClientWhole) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(Pump([&] { return rec.connects.size() == 2; }));
  EXPECT_EQ(server->ClientCount(), 2);
  EXPECT_NE(rec.connects[0], rec.connects[1]);
  EXPECT_NE(server->GetClientPipe(0), 0u);
  EXPECT_EQ(server->GetClientPipe(2), 0u);
  EXPECT_EQ(server->GetClientPipe(-1), 0u);

  const std::string record = MakeRecord(4, "Checking folder");
  EXPECT_TRUE(server->Broadcast(record.data(), static_cast<int64_t>(record.size())));
  for (auto* c : {a.get(), b.get()}) {
    std::string got;
    ASSERT_EQ(c->ReadMessage(got, 3000), 0u);
    EXPECT_EQ(got, record);
  }
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(PipesTest, PythonClientDecodesBroadcastRecordsAndALateClientGetsTheNext) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  // Nobody is connected yet: this one reaches no one.
  const std::string early = MakeRecord(1, "Service started");
  EXPECT_TRUE(server->Broadcast(early.data(), 796));

  auto python = RunAsync(PythonClient(kwtest::Quote(SocketPath()) + " --frames 2 --decode"));
  ASSERT_TRUE(Pump([&] { return server->ClientCount() == 1 || Ready(python); }));
  const std::string first = MakeRecord(4, "Listing C:\\Data", "Checksums written");
  const std::string second = MakeRecord(3, "Watching 2 folders");
  EXPECT_TRUE(server->Broadcast(first.data(), 796));
  EXPECT_TRUE(server->Broadcast(second.data(), 796));
  ASSERT_TRUE(Pump([&] { return Ready(python); }));
  EXPECT_EQ(python.get().output,
            "CONNECTED\n"
            "RECORD row=4 success=Checksums written error= action=Listing C:\\Data exit=0 addr=0 time=45000.500000 "
            "since=45000.250000\n"
            "RECORD row=3 success= error= action=Watching 2 folders exit=0 addr=0 time=45000.500000 "
            "since=45000.250000\n");
  EXPECT_TRUE(Pump([&] { return rec.disconnects.size() == 1; }));
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(PipesTest, ServerSendsLongAndEmptyMessagesWhole) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  auto python = RunAsync(PythonClient(kwtest::Quote(SocketPath()) + " --frames 3"));
  ASSERT_TRUE(Pump([&] { return rec.connects.size() == 1 || Ready(python); }));
  ASSERT_EQ(rec.connects.size(), 1u);
  const uint32_t pipe = rec.connects[0];
  const std::string big = Pattern(10000);
  EXPECT_TRUE(server->Write(pipe, big.data(), 10000));
  EXPECT_TRUE(server->Write(pipe, nullptr, 0));
  EXPECT_TRUE(server->Write(pipe, "\xab\xcd\xef", 3));
  ASSERT_TRUE(Pump([&] { return Ready(python); }));
  EXPECT_EQ(python.get().output, "CONNECTED\nFRAME 10000 " + kwtest::Hex(big) + "\nFRAME 0 \nFRAME 3 abcdef\n");
}

TEST_F(PipesTest, ClientMessagesArriveWholeAndEmptyOnesReachNoHandler) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  const size_t sizes[] = {1, 12, 796, 4095, 4096, 4097, 5000, 10000, 70000};
  auto client = Connect();
  for (size_t n : sizes) ASSERT_EQ(client->WriteMessage(Pattern(n), 3000), 0u);
  ASSERT_EQ(client->WriteMessage("", 3000), 0u);
  ASSERT_EQ(client->WriteMessage("Test Message", 3000), 0u);
  ASSERT_TRUE(Pump([&] { return rec.messages.size() == std::size(sizes) + 1; }));
  PumpFor(50);
  ASSERT_EQ(rec.messages.size(), std::size(sizes) + 1);  // the empty message is not among them
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(rec.messages[i].second, Pattern(sizes[i])) << sizes[i];
    EXPECT_EQ(rec.messages[i].first, rec.connects.at(0));
  }
  EXPECT_EQ(rec.messages.back().second, "Test Message");
  for (size_t p : rec.positions) EXPECT_EQ(p, 0u);

  // The same from the outside peer: an empty and a 10,000-byte message, in one go.
  rec.messages.clear();
  auto python = RunAsync(PythonClient(kwtest::Quote(SocketPath()) + " --send '' --send " + kwtest::Hex(Pattern(10000))));
  ASSERT_TRUE(Pump([&] { return rec.messages.size() == 1 && Ready(python); }));
  EXPECT_EQ(rec.messages[0].second, Pattern(10000));
  EXPECT_TRUE(rec.errors.empty());
}

// A client that sends as fast as it can while the main thread does not keep up: its reading
// waits while its messages wait, so what waits stays bounded; every message still arrives, in
// order, once the main thread takes them.
TEST_F(PipesTest, AClientSendingWithoutPauseWaitsWhileItsMessagesWait) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  constexpr int kMessages = 200000;
  std::atomic<int> sent{0};
  auto client = Connect();
  ASSERT_TRUE(Pump([&] { return rec.connects.size() == 1; }));
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (client->WriteMessage(std::string(1, static_cast<char>(i)), 60000) != 0) return;
      sent.store(i + 1);
    }
  });
  // The main thread does not take messages for a while: the client runs ahead only as far as
  // the bound and the socket let it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (sent.load() < kMessages && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t waiting = server->WaitingMessageCount();
  EXPECT_LE(waiting, 2000u);
  EXPECT_LT(sent.load(), kMessages);
  size_t most = 0;
  server->SetOnPipeMessage([&](void*, uint32_t pipe, TAnsiMemoryStream& stream) {
    most = std::max(most, server->WaitingMessageCount());
    rec.messages.emplace_back(pipe, stream.Bytes());
  });
  ASSERT_TRUE(Pump([&] { return rec.messages.size() == static_cast<size_t>(kMessages); }));
  sender.join();
  EXPECT_LE(most, 2000u);
  for (int i = 0; i < kMessages; ++i)
    if (rec.messages[static_cast<size_t>(i)].second != std::string(1, static_cast<char>(i))) {
      ADD_FAILURE() << "message " << i << " out of order";
      break;
    }
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(PipesTest, WriteLimitsAndUnknownPipes) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  auto client = Connect();
  ASSERT_TRUE(Pump([&] { return rec.connects.size() == 1; }));
  const uint32_t pipe = rec.connects[0];
  EXPECT_FALSE(server->Write(pipe + 1000, "x", 1));  // no such client: nothing queued
  EXPECT_FALSE(server->Write(pipe, "x", -1));
  // Refused on the count alone: the bytes are never looked at.
  EXPECT_FALSE(server->Write(pipe, "x", kMaxPipeWrite + 1));
  EXPECT_FALSE(server->Broadcast("x", kMaxPipeWrite + 1));
  EXPECT_EQ(server->MaxWriteQueueCount(), 0);
  {
    std::string huge(static_cast<size_t>(kMaxPipeWrite), 'h');
    EXPECT_TRUE(server->Write(pipe, huge.data(), kMaxPipeWrite));
  }
  std::string got;
  ASSERT_EQ(client->ReadMessage(got, 60000), 0u);
  EXPECT_EQ(got.size(), static_cast<size_t>(kMaxPipeWrite));
  EXPECT_TRUE(server->Broadcast(nullptr, 0));
  ASSERT_EQ(client->ReadMessage(got, 3000), 0u);
  EXPECT_TRUE(got.empty());
}

TEST_F(PipesTest, SentNoticesOnlyWithAHandler) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  server->SetOnPipeSent([&](void* sender, uint32_t pipe, uint32_t size) {
    EXPECT_EQ(sender, server.p);
    rec.sent.emplace_back(pipe, size);
  });
  auto client = Connect();
  ASSERT_TRUE(Pump([&] { return rec.connects.size() == 1; }));
  const std::string record = MakeRecord(2, "Package unpacked");
  EXPECT_TRUE(server->Broadcast(record.data(), 796));
  EXPECT_TRUE(server->Broadcast(record.data(), 10));
  ASSERT_TRUE(Pump([&] { return rec.sent.size() == 2; }));
  EXPECT_EQ(rec.sent[0], std::make_pair(rec.connects[0], 796u));
  EXPECT_EQ(rec.sent[1], std::make_pair(rec.connects[0], 10u));
}

TEST_F(PipesTest, ClientClosingItsEndIsNoError) {
  struct Case {
    bool disconnectHandler;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    Recorder rec;
    ServerPtr server;
    Start(server, rec, c.disconnectHandler);
    auto client = Connect();
    ASSERT_TRUE(Pump([&] { return rec.connects.size() == 1; }));
    client.reset();
    ASSERT_TRUE(Pump([&] { return server->ClientCount() == 0; }));
    PumpFor(30);
    EXPECT_TRUE(rec.errors.empty());
    if (c.disconnectHandler) {
      ASSERT_EQ(rec.disconnects.size(), 1u);
      EXPECT_EQ(rec.disconnects[0], rec.connects[0]);
    }
    const std::string record = MakeRecord(1, "after");
    EXPECT_FALSE(server->Write(rec.connects[0], record.data(), 796));
  }
}

TEST_F(PipesTest, ClientGoingAwayMidBroadcast) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  auto a = Connect(), leaver = Connect(), b = Connect();
  ASSERT_TRUE(Pump([&] { return rec.connects.size() == 3; }));
  constexpr int kRecords = 300;
  for (int i = 0; i < kRecords; ++i) {
    std::string record = MakeRecord(4, "record " + std::to_string(i));
    ASSERT_TRUE(server->Broadcast(record.data(), 796));
    if (i == 30) {
      std::string got;
      for (int k = 0; k < 5; ++k) ASSERT_EQ(leaver->ReadMessage(got, 3000), 0u);
      leaver.reset();  // with unread records in its buffer
    }
  }
  for (auto* c : {a.get(), b.get()}) {
    for (int i = 0; i < kRecords; ++i) {
      std::string got;
      ASSERT_EQ(c->ReadMessage(got, 3000), 0u);
      ASSERT_EQ(got, MakeRecord(4, "record " + std::to_string(i)));
    }
  }
  ASSERT_TRUE(Pump([&] { return rec.disconnects.size() == 1; }));
  // Pipes are numbered in the order in which the clients were taken.
  std::sort(rec.connects.begin(), rec.connects.end());
  EXPECT_EQ(rec.disconnects[0], rec.connects[1]);
  EXPECT_EQ(server->ClientCount(), 2);
  EXPECT_TRUE(rec.errors.empty());
}

// A client that reads nothing is dropped once it has stalled for the bound, not before; until
// then its queue keeps its newest writes within the limits.
TEST_F(PipesTest, ClientThatNeverReadsIsDropped) {
  struct Case {
    size_t size;
  };
  constexpr int64_t kBound = 1000;
  TPipeServer::SetStalledClientTimeout(kBound);
  // By the number of queued writes, and by their bytes.
  for (const Case c : {Case{796}, Case{200000}}) {
    SCOPED_TRACE(c.size);
    Recorder rec;
    ServerPtr server;
    Start(server, rec);
    auto stuck = Connect();
    auto reader = Connect();
    ASSERT_TRUE(Pump([&] { return rec.connects.size() == 2; }));
    const uint32_t stuckPipe = std::min(rec.connects[0], rec.connects[1]);  // the first one taken
    const std::string message = Pattern(c.size);
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(60);
    int accepted = 0;
    while (std::chrono::steady_clock::now() < end && server->Write(stuckPipe, message.data(), static_cast<int64_t>(c.size))) {
      ++accepted;
      EXPECT_LE(server->MaxWriteQueueCount(), TPipeServer::kMaxQueuedWrites);
      if (accepted % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kBound));
    EXPECT_LT(std::chrono::steady_clock::now(), end);
    ASSERT_TRUE(Pump([&] { return rec.disconnects.size() == 1; }));
    EXPECT_EQ(rec.disconnects[0], stuckPipe);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(server->ClientCount(), 1);
    // The other client is not affected.
    EXPECT_TRUE(server->Broadcast("ok", 2));
    std::string got;
    ASSERT_EQ(reader->ReadMessage(got, 3000), 0u);
    EXPECT_EQ(got, "ok");
  }
  TPipeServer::SetStalledClientTimeout(0);
}

// A client that reads far slower than the records come (200 a second, while a thousand come)
// is never dropped: it loses the oldest queued records, reads the ones it gets in order, and ends
// with the newest. It reads nothing until its queue has dropped records, so that it has lost some
// however slow the sender is made by a busy machine.
TEST_F(PipesTest, SlowReaderIsNeverDroppedAndEndsWithTheNewestRecord) {
  // A socket that takes no bytes for this long is given up (the test above). The slow reader's
  // socket takes bytes again only once it has read a good part of what the socket holds, which
  // on a loaded machine can take seconds: the bound is far beyond that.
  constexpr int64_t kBound = 60000;
  constexpr int kSlowPhaseMs = 7500;
  TPipeServer::SetStalledClientTimeout(kBound);
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  auto slow = Connect();
  ASSERT_TRUE(Pump([&] { return rec.connects.size() == 1; }));
  auto record = [](int i) {
    std::string r = "record " + std::to_string(i);
    r.resize(796, ' ');
    return r;
  };
  std::atomic<bool> fast{false};
  std::vector<int> seen;
  std::atomic<bool> done{false};
  std::promise<void> start;
  std::thread reader([&, started = start.get_future()] {
    started.wait();
    std::string got;
    while (slow->ReadMessage(got, 30000) == 0) {
      seen.push_back(std::stoi(got.substr(7)));
      if (seen.back() < 0) break;
      if (!fast.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
  });
  // Records at once until the full queue has dropped some (the socket takes what it can hold,
  // the queue a thousand more): well within the bound, the socket took bytes just before.
  int sent = 0;
  const auto fill = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound / 2);
  while (server->DroppedWriteCount() == 0 && std::chrono::steady_clock::now() < fill) {
    const std::string r = record(sent++);
    EXPECT_TRUE(server->Broadcast(r.data(), 796));
  }
  const int64_t droppedUnread = server->DroppedWriteCount();
  start.set_value();
  EXPECT_GT(droppedUnread, 0) << sent << " records sent";
  // Then one a millisecond for 7.5 s, while the reader takes one each 5 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSlowPhaseMs);
  while (std::chrono::steady_clock::now() < end) {
    const std::string r = record(sent++);
    EXPECT_TRUE(server->Broadcast(r.data(), 796));
    plat::MainLoop::Main().WaitAndProcess(1);
  }
  EXPECT_TRUE(rec.disconnects.empty());
  fast = true;
  const std::string last = record(-1);
  EXPECT_TRUE(server->Broadcast(last.data(), 796));
  EXPECT_TRUE(Pump([&] { return done.load(); }, 60000));
  reader.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), -1) << "the newest record comes last";
  seen.pop_back();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_LE(seen.size() + static_cast<size_t>(droppedUnread), static_cast<size_t>(sent))
      << "the oldest queued records were dropped";
  PumpFor(200);
  EXPECT_TRUE(rec.disconnects.empty());
  EXPECT_EQ(server->ClientCount(), 1);
  EXPECT_TRUE(rec.errors.empty());
  TPipeServer::SetStalledClientTimeout(0);
}

TEST_F(PipesTest, OversizedAnnouncedLengthDropsThePeer) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  // 104,857,601 little-endian, then a few bytes.
  auto python = RunAsync(PythonClient(kwtest::Quote(SocketPath()) + " --raw 0100400661626364 --wait-eof"));
  ASSERT_TRUE(Pump([&] { return Ready(python) && rec.disconnects.size() == 1; }));
  EXPECT_EQ(python.get().output, "CONNECTED\nEOF\n");
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(std::get<0>(rec.errors[0]), rec.connects.at(0));
  EXPECT_EQ(std::get<1>(rec.errors[0]), pcWorker);
  EXPECT_EQ(std::get<2>(rec.errors[0]), static_cast<int32_t>(plat::ERROR_INVALID_DATA));
  EXPECT_TRUE(rec.messages.empty());
}

TEST_F(PipesTest, StopWithConnectedClients) {
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  auto a = Connect(), b = Connect();
  ASSERT_TRUE(Pump([&] { return rec.connects.size() == 2; }));
  server->SetActive(false);
  // Returned with every thread ended (not by giving up the wait): no client and no listener
  // are left, and no error or disconnect event came during the shutdown.
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(server->ClientCount(), 0);
  EXPECT_EQ(server->Listener(), nullptr);
  PumpFor(30);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(rec.disconnects.empty());
  std::string got;
  EXPECT_EQ(a->ReadMessage(got, 3000), plat::ERROR_BROKEN_PIPE);
  EXPECT_FALSE(fs::exists(SocketPath()));

  // And it starts again on the same name.
  server->SetActive(true);
  server->WaitUntilActive(60000);
  ASSERT_TRUE(server->PipeCreatedOK());
  auto c = Connect();
  ASSERT_TRUE(Pump([&] { return server->ClientCount() == 1; }));
  EXPECT_TRUE(server->Broadcast("again", 5));
  ASSERT_EQ(c->ReadMessage(got, 3000), 0u);
  EXPECT_EQ(got, "again");
}

TEST_F(PipesTest, FreeWhileClientsAreConnected) {
  auto* server = new TPipeServer;
  Recorder rec;
  server->SetPipeName(kName);
  rec.Bind(server);
  server->SetActive(true);
  server->WaitUntilActive(60000);
  auto a = Connect();
  ASSERT_TRUE(Pump([&] { return server->ClientCount() == 1; }));
  ASSERT_EQ(a->WriteMessage("scan", 3000), 0u);  // may still be on its way
  server->Free();
  PumpFor(30);
  std::string got;
  EXPECT_EQ(a->ReadMessage(got, 3000), plat::ERROR_BROKEN_PIPE);
}

TEST_F(PipesTest, NameHeldByAnotherServer) {
  struct Case {
    bool mustBeFirst;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    Recorder rec1;
    ServerPtr first;
    Start(first, rec1);
    Recorder rec2;
    ServerPtr second;
    second->SetPipeName(kName);
    second->SetMustBeFirstInstance(c.mustBeFirst);
    rec2.Bind(second.p);
    second->SetActive(true);
    EXPECT_TRUE(Pump([&] { return !second->Active(); }));
    EXPECT_TRUE(rec2.errors.empty());
    // The first server still serves.
    auto client = Connect();
    ASSERT_TRUE(Pump([&] { return first->ClientCount() == 1; }));
    EXPECT_TRUE(first->PipeCreatedOK());
  }
}

TEST_F(PipesTest, StaleSocketFileIsReplaced) {
  fs::create_directories(plat::PipeFolder());
  // A socket file that nobody listens on any more.
  ASSERT_EQ(kwtest::Run(std::string(kwtest::Python()) + " -c " +
                        kwtest::Quote("import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])") + " " +
                        kwtest::Quote(SocketPath()))
                .exitCode,
            0);
  ASSERT_TRUE(fs::is_socket(SocketPath()));
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  auto client = Connect();
  ASSERT_TRUE(Pump([&] { return server->ClientCount() == 1; }));
}

TEST_F(PipesTest, LongRootIsReachedThroughTheFolder) {
  // More than a socket address holds.
  const std::string deep = root_.Path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  fs::create_directories(deep);
  setenv("KESTROWAN_ROOT", deep.c_str(), 1);
  plat::ReloadSettings();
  ASSERT_GT(SocketPath().size(), 108u);
  Recorder rec;
  ServerPtr server;
  Start(server, rec);
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(Pump([&] { return server->ClientCount() == 1; }));
  EXPECT_TRUE(server->Broadcast("deep", 4));
  std::string got;
  ASSERT_EQ(client->ReadMessage(got, 3000), 0u);
  EXPECT_EQ(got, "deep");
  server->SetActive(false);
  EXPECT_FALSE(fs::exists(SocketPath()));
}

// ---- access ----

// Opens the scratch root so that another user can reach the run folder.
void OpenScratchRoot(const std::string& root) {
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

TEST_F(PipesTest, PeersThatAreNotAdmitted) {
  struct Case {
    const char* group;     // admin group setting
    const char* user;      // setpriv arguments
    bool openFolder;       // widen the folder to reach the credential check behind it
    const char* expected;  // what the client reports
  };
  const Case cases[] = {
      {"sudo", "--reuid=65534 --regid=65534 --clear-groups", false, "CONNECT-ERROR EACCES\n"},
      {"sudo", "--reuid=65534 --regid=65534 --clear-groups", true, "CONNECTED\nEOF\n"},
      {"nogroup", "--reuid=1 --regid=1 --clear-groups", true, "CONNECTED\nEOF\n"},
      {"nogroup", "--reuid=65534 --regid=65534 --clear-groups", false, "CONNECTED\nFRAME 5 6869686968\n"},
      // The user's group in the database does not count: the process dropped it.
      {"nogroup", "--reuid=65534 --regid=1 --clear-groups", true, "CONNECTED\nEOF\n"},
      {"nogroup", "--reuid=65534 --regid=1 --groups=65534", true, "CONNECTED\nFRAME 5 6869686968\n"},
  };
  OpenScratchRoot(root_.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.user + (c.openFolder ? " open" : ""));
    root_.WriteConfig(std::string("[Access]\nAdminGroup=") + c.group + "\n");
    Recorder rec;
    ServerPtr server;
    Start(server, rec);
    if (c.openFolder) {
      fs::permissions(plat::PipeFolder(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
      fs::permissions(SocketPath(), fs::perms::others_read | fs::perms::others_write, fs::perm_options::add);
    }
    auto python = RunAsync(
        PythonClient(kwtest::Quote(SocketPath()) + " --frames 1 --timeout 3", std::string("setpriv ") + c.user + " "));
    ASSERT_TRUE(Pump([&] {
      if (server->ClientCount() == 1) server->Broadcast("hihih", 5);
      return Ready(python);
    }));
    EXPECT_EQ(python.get().output, c.expected);
    const bool admitted = std::string(c.expected).find("FRAME") != std::string::npos;
    if (admitted)
      EXPECT_TRUE(Pump([&] { return rec.connects.size() == 1; }));
    else
      PumpFor(20);
    EXPECT_EQ(rec.connects.size(), admitted ? 1u : 0u);
    EXPECT_TRUE(rec.errors.empty());
  }
}

TEST_F(PipesTest, ClientBelievesOnlyRootOrItsOwnUser) {
  struct Case {
    const char* prefix;  // the user the pretend server runs as
    uint32_t expected;
  };
  const Case cases[] = {{"setpriv --reuid=65534 --regid=65534 --clear-groups ", plat::ERROR_ACCESS_DENIED}, {"", 0}};
  OpenScratchRoot(root_.Path());
  for (const Case& c : cases) {
    fs::remove_all(plat::PipeFolder());
    fs::create_directories(plat::PipeFolder());
    ASSERT_EQ(kwtest::Run("chown 65534 " + kwtest::Quote(plat::PipeFolder())).exitCode, 0);
    auto python = RunAsync(PythonClient(kwtest::Quote(SocketPath()) + " --listen --timeout 3", c.prefix));
    ASSERT_TRUE(Pump([&] { return fs::exists(SocketPath()) || Ready(python); }));
    std::unique_ptr<plat::PipeConnection> conn;
    EXPECT_EQ(plat::ConnectPipe(plat::U8(kName), 2000, conn), c.expected);
    if (c.expected == 0) {
      std::string got;
      ASSERT_EQ(conn->ReadMessage(got, 3000), 0u);
      EXPECT_EQ(got, "hello");
    }
    conn.reset();
    ASSERT_TRUE(Pump([&] { return Ready(python); }));
    EXPECT_NE(python.get().output.find("LISTENING"), std::string::npos);
  }
}

TEST_F(PipesTest, ConnectWithoutServer) {
  std::unique_ptr<plat::PipeConnection> conn;
  EXPECT_EQ(plat::ConnectPipe(plat::U8(kName), 0, conn), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat::ConnectPipe("a/b", 0, conn), plat::ERROR_INVALID_NAME);
  EXPECT_EQ(plat::ConnectPipe("..", 0, conn), plat::ERROR_INVALID_NAME);
  EXPECT_EQ(conn, nullptr);
}

}  // namespace
}  // namespace kw
