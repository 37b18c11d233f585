// The control panel's client of the service's named pipe: connects to the pipe of this
// computer, hands every whole message from the service to OnPipeMessage on the main thread and
// sends the messages given to Write. One worker per connection does the reading and writing
// (the server's worker steps) and reports through the client's hidden window.
//
// Each connection has its own stop event and its own small link record: a worker left behind
// by a disconnect without waiting only sees its link (marked detached), never the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "controlpanel/objinst.h"
#include "service/Pipes.h"

namespace kw {

// What a connection's worker shares with the client that started it.
struct TPipeClientLink {
  std::atomic<bool> Attached{true};
  std::atomic<int32_t> ReturnValue{0};  // 1 once the worker has finished its work
};

class TPipeClient {
 public:
  // Main thread only, else "Must be in main thread to create a TPipeClient.".
  explicit TPipeClient(void* owner = nullptr);
  // Main thread only, else "Must be in main thread to destroy a TPipeClient.".
  ~TPipeClient() noexcept(false);
  TPipeClient(const TPipeClient&) = delete;
  TPipeClient& operator=(const TPipeClient&) = delete;

  // Connects unless connected (true then). A server part that names another computer, or
  // holds "/" or "..", fails with 53 or 123; a pipe whose socket does not exist fails at once
  // with 2; otherwise waits up to waitMs for the server. The reason stays as the last error.
  bool Connect(int32_t waitMs);
  // Stops the worker. With wait: serves the main loop until the worker has finished; without:
  // the worker is detached and ends on its own, raising no event.
  void Disconnect(bool wait);
  // Queues a copy when connected; the result is Connected.
  bool Write(const void* buffer, int64_t count);

  bool Connected() const { return FConnected; }
  plat::TargetId WindowHandle() const { return FHwnd; }
  uint32_t Pipe() const { return FPipe; }
  const std::u16string& PipeName() const { return FPipeName; }
  // "Cannot change property when client is connected!" while connected; then the name check.
  void SetPipeName(const std::u16string& value);
  const std::u16string& ServerName() const { return FServerName; }
  // The same exception while connected; checked when connecting.
  void SetServerName(const std::u16string& value);
  const std::u16string& FullPipeName() const { return FFullPipeName; }
  // 0 while a worker runs, 1 once it has finished.
  int32_t ReturnValue() const { return FLink ? FLink->ReturnValue.load() : 1; }

  void SetOnPipeDisconnect(TOnPipeDisconnect handler) { FOPD = std::move(handler); }
  void SetOnPipeMessage(TOnPipeMessage handler) { FOPM = std::move(handler); }
  void SetOnPipeSent(TOnPipeSent handler);
  void SetOnPipeError(TOnPipeError handler) { FOPE = std::move(handler); }

  // Serves the main loop every 50 ms until the queue is empty or the seconds have passed.
  void WaitUntilWriteQueueEmpty(int32_t seconds);
  bool Busy();
  PPipeWrite DequeueWrite() { return FWriteQueue->Dequeue(); }

 private:
  void NotifyWndProc(TMessage& message);
  void WorkerTerminated();

  void* FOwner;
  plat::TargetId FHwnd = 0;
  uint32_t FPipe = 0;  // the connection's id, 0 when none
  std::u16string FPipeName = u"PipeServer";
  std::u16string FServerName;
  std::u16string FFullPipeName;
  bool FConnected = false;
  bool FDestroying = false;
  std::shared_ptr<TWriteQueue> FWriteQueue;
  std::shared_ptr<TPipeShared> FShared;
  std::shared_ptr<TPipeClientLink> FLink;  // of the running worker
  std::shared_ptr<plat::Event> FKillEv;     // of the running worker
  TPipeSecurity FSA;
  TOnPipeError FOPE;
  TOnPipeDisconnect FOPD;
  TOnPipeMessage FOPM;
  TOnPipeSent FOPS;
  uint64_t FSerial = 0;
};

}  // namespace kw
