#include "controlpanel/PipeClient.h"

#include <chrono>
#include <thread>

#include "foundation/QvAnsiStringUtils.h"
#include "platform/pipes/NamedPipes.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

std::atomic<uint32_t> gNextPipe{1};
constexpr uint32_t kWM_QUERYENDSESSION = 0x0011;
// The worker of a connection has ended (its pipe number): posted behind the worker's own
// messages, so that its error is raised before the disconnect.
constexpr uint32_t kWorkerEnded = PIPE_NOTIFY_MESSAGE + 1;

bool SameTextAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The worker of one connection: the server's read and write steps; it reaches its client
// only through the link and the posted messages.
class TPipeClientThread : public TPipeIoThread {
 public:
  TPipeClientThread(std::shared_ptr<TPipeShared> shared, std::shared_ptr<plat::Event> killEv,
                    std::shared_ptr<TWriteQueue> queue, std::unique_ptr<plat::PipeConnection> pipe, uint32_t pipeId,
                    std::shared_ptr<TPipeClientLink> link)
      : TPipeIoThread(u"", std::move(shared), std::move(killEv), nullptr, std::move(queue), std::move(pipe), pipeId),
        FLink(std::move(link)) {
    Register();
  }

 protected:
  void Execute() override {
    FLink->ReturnValue.store(0);
    TPipeIoThread::Execute();
    FLink->ReturnValue.store(1);
  }
  bool SilentError(uint32_t error) const override { return error == plat::ERROR_PIPE_NOT_CONNECTED; }
  size_t FetchWrites(std::vector<PPipeWrite>& writes) override {
    if (!FLink->Attached.load()) return 0;
    return TPipeIoThread::FetchWrites(writes);
  }

 private:
  std::shared_ptr<TPipeClientLink> FLink;
};

}  // namespace

TPipeClient::TPipeClient(void* owner) : FOwner(owner) {
  if (!IsMainThread()) throw Exception(u"Must be in main thread to create a TPipeClient.");
  InitPipeSecurity(FSA);
  FWriteQueue = std::make_shared<TWriteQueue>();
  FHwnd = AllocateObjWindow([this](TMessage& m) { NotifyWndProc(m); });
  FShared = std::make_shared<TPipeShared>(FHwnd);
  FSerial = RegisterPipeObject(this);
}

TPipeClient::~TPipeClient() noexcept(false) {
  if (!IsMainThread()) throw Exception(u"Must be in main thread to destroy a TPipeClient.");
  FDestroying = true;
  UnregisterPipeObject(this, FSerial);
  Disconnect(false);
  FreePipeSecurity(FSA);
  DeallocateObjWindow(FHwnd);
}

void TPipeClient::SetPipeName(const std::u16string& value) {
  if (FConnected) throw EPipeException(u"Cannot change property when client is connected!");
  CheckPipeName(value);
  FPipeName = value;
}

void TPipeClient::SetServerName(const std::u16string& value) {
  if (FConnected) throw EPipeException(u"Cannot change property when client is connected!");
  FServerName = value;
}

void TPipeClient::SetOnPipeSent(TOnPipeSent handler) {
  FOPS = std::move(handler);
  FShared->WantSent.store(static_cast<bool>(FOPS));
}

bool TPipeClient::Connect(int32_t waitMs) {
  if (FConnected) return true;
  std::u16string server = u".";
  if (!FServerName.empty() && !SameTextAscii(FServerName, plat::HostName())) server = FServerName;
  FFullPipeName = u"\\\\" + server + u"\\pipe\\" + FPipeName;
  // The server part becomes no part of a path: only this computer has the pipe.
  if (server.find(u'/') != std::u16string::npos || server.find(u"..") != std::u16string::npos ||
      server.find(u'\\') != std::u16string::npos) {
    plat::SetLastError(plat::ERROR_INVALID_NAME);
    return false;
  }
  if (server != u".") {
    plat::SetLastError(plat::ERROR_BAD_NETPATH);
    return false;
  }
  const std::string name = plat::U8(FPipeName);
  // No socket, no server: the tick must not wait for one every second.
  const bool present = plat::PipeExists(name);
  std::unique_ptr<plat::PipeConnection> connection;
  const uint32_t e = plat::ConnectPipe(name, present ? waitMs : 0, connection);
  if (e != 0 || !connection) {
    plat::SetLastError(e ? e : plat::ERROR_FILE_NOT_FOUND);
    return false;
  }
  FKillEv = std::make_shared<plat::Event>(true, false);
  FLink = std::make_shared<TPipeClientLink>();
  FPipe = gNextPipe.fetch_add(1);
  auto* worker = TQvThread::Create<TPipeClientThread>(FShared, FKillEv, FWriteQueue, std::move(connection), FPipe, FLink);
  const std::shared_ptr<TPipeClientLink> link = FLink;
  const std::shared_ptr<TPipeShared> shared = FShared;
  const uint32_t pipe = FPipe;
  worker->SetOnTerminate([link, shared, pipe](TQvThread*) {
    // A detached worker reaches nobody; a client that is gone has no window to post to. The
    // end handler runs through the thread queue, the worker's error came as a message: the
    // end goes the error's way, behind it.
    if (link->Attached.load()) shared->Post(kWorkerEnded, pipe, 0);
  });
  worker->Resume();
  FConnected = true;
  plat::SetLastError(0);
  return true;
}

void TPipeClient::WorkerTerminated() {
  if (!FConnected) return;
  const uint32_t pipe = FPipe;
  FLink.reset();
  FKillEv.reset();
  FPipe = 0;
  FConnected = false;
  if (!FDestroying && FOPD) FOPD(this, pipe);
}

void TPipeClient::Disconnect(bool wait) {
  if (!FConnected) return;
  FKillEv->Set();
  if (wait) {
    const std::shared_ptr<TPipeClientLink> link = FLink;
    // Detached at once, so the worker's end raises no event while we wait for it here.
    link->Attached.store(false);
    while (link->ReturnValue.load() != 1) {
      // The main loop's turn runs the main-thread queue too, and shows what fails there.
      plat::MainLoop::Main().ProcessPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } else {
    FLink->Attached.store(false);
  }
  FLink.reset();
  FKillEv.reset();
  FPipe = 0;
  FConnected = false;
}

bool TPipeClient::Write(const void* buffer, int64_t count) {
  if (!FConnected) return false;
  PPipeWrite write = NewPipeWrite(buffer, count);
  if (!write) return false;
  FWriteQueue->Enqueue(write);
  return FConnected;
}

void TPipeClient::WaitUntilWriteQueueEmpty(int32_t seconds) {
  for (int64_t pass = 0; pass < 20 * static_cast<int64_t>(seconds); ++pass) {
    try {
      if (FWriteQueue->GetCount() == 0) return;
    } catch (...) {
    }
    plat::MainLoop::Main().ProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool TPipeClient::Busy() { return FWriteQueue->GetCount() > 0 || (FLink && FLink->ReturnValue.load() == 0); }

void TPipeClient::NotifyWndProc(TMessage& m) {
  const auto pipe = static_cast<uint32_t>(m.WParam);
  switch (m.Msg) {
    case PIPE_NOTIFY_WORKER_ERROR:
      if (FOPE) FOPE(this, pipe, pcWorker, static_cast<int32_t>(m.LParam));
      return;
    case PIPE_NOTIFY_DISCONNECT:
      if (FOPD) FOPD(this, pipe);
      return;
    case kWorkerEnded:
      // Only the connection that ended, and only while it is still attached.
      if (FConnected && pipe == FPipe && FLink && FLink->Attached.load()) WorkerTerminated();
      return;
    case PIPE_NOTIFY_SENT:
      if (FOPS) FOPS(this, pipe, static_cast<uint32_t>(m.LParam));
      return;
    case PIPE_NOTIFY_MESSAGE: {
      std::string bytes;
      if (!FShared->TakeBlock(m.LParam, bytes) || bytes.empty() || !FOPM) return;
      TAnsiMemoryStream stream(std::move(bytes));
      stream.SetPosition(0);
      FOPM(this, pipe, stream);
      return;
    }
    case kWM_QUERYENDSESSION:
      m.Result = 1;
      return;
    default:
      return;
  }
}

}  // namespace kw
