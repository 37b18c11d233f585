// The pipe client against the service's own pipe server over real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controlpanel/PipeClient.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Strings.h"
#include "platform/threads/MainLoop.h"
#include "tests/tools/TestSupport.h"

namespace kw {
namespace {

// Runs a TPipeClient and a TPipeServer in one process, connected through the pipe name below. A
// test that needs a server starts it, connects a client, then pumps the main loop until the
// expected effect shows up in ClientLog or in the fixture's received_. Those logs are plain
// vectors without a lock, so the handlers filling them must run on the thread that pumps. The
// remaining tests cover refusals: no server at all, names changed while connected, and server
// names that cannot be reached.
const std::u16string kName = u"KestrowanRemoteServiceCommPipe";

// Tests the condition before serving the loop, so one that already holds costs no wait. At the
// time-out it is evaluated once more, which lets a result that arrived during the last pass still
// count.
template <class Pred>
bool Pump(Pred pred, int timeoutMs = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    plat::MainLoop::Main().WaitAndProcess(10);
  }
  return true;
}
// The condition never holds, so the loop is served for the full time; used to give an unwanted
// late event its chance to arrive.
void PumpFor(int ms) { Pump([] { return false; }, ms); }

struct ClientLog {
  std::vector<std::string> messages;
  std::vector<int32_t> errors;
  int disconnects = 0;
  std::vector<std::string> order;
  // The handlers capture this, so the log must outlive the client. The tests declare the log
  // first, which makes it the last of the two to be destroyed.
  void Bind(TPipeClient& c) {
    c.SetOnPipeMessage([this](void*, uint32_t, TAnsiMemoryStream& s) { messages.push_back(s.Bytes()); });
    c.SetOnPipeError([this](void*, uint32_t, TPipeContext, int32_t e) {
      errors.push_back(e);
      // Errors and disconnects share one list because separate counters could not show which came
      // first.
      order.push_back("error");
    });
    c.SetOnPipeDisconnect([this](void*, uint32_t) {
      ++disconnects;
      order.push_back("disconnect");
    });
  }
};

class PipeClientTest : public ::testing::Test {
 protected:
  void StartServer() {
    server_ = new TPipeServer;
    server_->SetPipeName(kName);
    server_->SetOnPipeMessage([this](void*, uint32_t, TAnsiMemoryStream& s) { received_.push_back(s.Bytes()); });
    server_->SetActive(true);
    server_->WaitUntilActive(60000);
    ASSERT_TRUE(server_->PipeCreatedOK());
  }
  void StopServer() {
    // Clearing the pointer lets a test stop the server itself; TearDown then finds null and does
    // nothing. TearDown also runs before the fixture's members are destroyed, so received_ and the
    // scratch root still exist while the server is freed.
    if (server_) server_->Free();
    server_ = nullptr;
  }
  void TearDown() override { StopServer(); }

  kwtest::ScratchRoot root_;
  TPipeServer* server_ = nullptr;
  std::vector<std::string> received_;
};

TEST_F(PipeClientTest, ReceivesBroadcastsAndSendsWritesOnTheMainThread) {
  StartServer();
  ClientLog log;
  TPipeClient client;
  log.Bind(client);
  client.SetPipeName(kName);
  ASSERT_TRUE(client.Connect(1000));
  EXPECT_EQ(client.FullPipeName(), u"\\\\.\\pipe\\KestrowanRemoteServiceCommPipe");
  EXPECT_TRUE(client.Connect(1000));  // already connected: true, nothing else
  // A successful Connect does not prove that the server has counted the client yet, and a
  // broadcast sent too early could miss it.
  ASSERT_TRUE(Pump([&] { return server_->ClientCount() == 1; }));
  const std::string record(796, 'r');
  server_->Broadcast(record.data(), static_cast<int64_t>(record.size()));
  ASSERT_TRUE(Pump([&] { return log.messages.size() == 1; }));
  EXPECT_EQ(log.messages[0], record);
  EXPECT_TRUE(client.Write("Test Message", 12));
  ASSERT_TRUE(Pump([&] { return received_.size() == 1; }));
  EXPECT_EQ(received_[0], "Test Message");
  EXPECT_EQ(client.ReturnValue(), 0);
  client.Disconnect(true);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(log.disconnects, 0);  // a disconnect of our own raises no event
}

TEST_F(PipeClientTest, TheServiceClosingItsEndGivesError109ThenDisconnect) {
  StartServer();
  ClientLog log;
  TPipeClient client;
  log.Bind(client);
  client.SetPipeName(kName);
  ASSERT_TRUE(client.Connect(1000));
  ASSERT_TRUE(Pump([&] { return server_->ClientCount() == 1; }));
  StopServer();
  ASSERT_TRUE(Pump([&] { return log.disconnects == 1; }));
  // Comparing the whole list checks the order and also that each event came exactly once.
  EXPECT_EQ(log.order, (std::vector<std::string>{"error", "disconnect"}));
  EXPECT_EQ(log.errors, (std::vector<int32_t>{109}));
  EXPECT_FALSE(client.Connected());
}

TEST_F(PipeClientTest, DisconnectWithoutWaitingThenConnectAgain) {
  StartServer();
  ClientLog log;
  TPipeClient client;
  log.Bind(client);
  client.SetPipeName(kName);
  ASSERT_TRUE(client.Connect(1000));
  // Both names are fixed while connected. The same SetServerName call is accepted at the end of
  // the test, after the disconnect.
  EXPECT_THROW(client.SetServerName(u"other"), EPipeException);
  EXPECT_THROW(client.SetPipeName(u"other"), EPipeException);
  client.Disconnect(false);
  // Connects again without pumping in between, so the first connection's worker may still be
  // winding down beside the new one.
  ASSERT_TRUE(client.Connect(1000));
  ASSERT_TRUE(Pump([&] { return server_->ClientCount() == 1; }, 60000));
  PumpFor(200);
  EXPECT_EQ(log.disconnects, 0);  // the old worker ended quietly
  const std::string record(796, 'x');
  server_->Broadcast(record.data(), 796);
  ASSERT_TRUE(Pump([&] { return log.messages.size() == 1; }));
  client.Disconnect(false);
  EXPECT_NO_THROW(client.SetServerName(u"other"));
}

TEST_F(PipeClientTest, WritesWhileDisconnectedAreRefusedAndNothingIsQueued) {
  TPipeClient client;
  client.SetPipeName(kName);
  EXPECT_FALSE(client.Write("x", 1));
  EXPECT_FALSE(client.Busy());
}

TEST_F(PipeClientTest, AMissingSocketFailsAtOnce) {
  TPipeClient client;
  client.SetPipeName(kName);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Connect(60000));
  // The limit is half of the 60 seconds offered to Connect, so a slow machine passes but waiting
  // out the time-out does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // never the whole wait
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeClientTest, ServerNamesLocalOtherAndUnsafe) {
  StartServer();
  struct Case {
    std::u16string server;
    bool connects;
    uint32_t error;
    std::u16string path;
  };
  std::u16string host = plat::HostName();
  for (char16_t& c : host)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  // A name that fails to connect still appears in the full path. Names containing a slash give
  // ERROR_INVALID_NAME, while a well-formed unknown name gives ERROR_BAD_NETPATH. The error column
  // is compared only for rows that must fail.
  const Case cases[] = {
      {u"", true, 0, u"\\\\.\\pipe\\" + kName},
      {host, true, 0, u"\\\\.\\pipe\\" + kName},
      {u"FAR-AWAY", false, plat::ERROR_BAD_NETPATH, u"\\\\FAR-AWAY\\pipe\\" + kName},
      {u"../run", false, plat::ERROR_INVALID_NAME, u"\\\\../run\\pipe\\" + kName},
      {u"a/b", false, plat::ERROR_INVALID_NAME, u"\\\\a/b\\pipe\\" + kName},
  };
  for (const Case& c : cases) {
    TPipeClient client;
    client.SetPipeName(kName);
    client.SetServerName(c.server);
    EXPECT_EQ(client.Connect(500), c.connects) << plat::U8(c.server);
    if (!c.connects) {
      EXPECT_EQ(plat::GetLastError(), c.error) << plat::U8(c.server);
    }
    EXPECT_EQ(client.FullPipeName(), c.path);
    client.Disconnect(false);
  }
}

TEST_F(PipeClientTest, AClientFreedWhileItsWorkerRunsIsNotTouchedByIt) {
  StartServer();
  for (int i = 0; i < 20; ++i) {
    auto client = std::make_unique<TPipeClient>();
    client->SetPipeName(kName);
    int disconnects = 0;
    // The counter is captured by reference and lives for one pass of the loop, so a handler called
    // after the client is gone would write to a dead variable.
    client->SetOnPipeDisconnect([&](void*, uint32_t) { ++disconnects; });
    ASSERT_TRUE(client->Connect(1000));
    client.reset();
    EXPECT_EQ(disconnects, 0);
  }
  PumpFor(300);
  // A count of zero shows that all twenty connections really ended, although no client was
  // disconnected explicitly.
  ASSERT_TRUE(Pump([&] { return server_->ClientCount() == 0; }));
}

}  // namespace
}  // namespace kw
