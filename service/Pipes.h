// The named pipe of both programs: what server and client share (pending writes and the
// per-connection write queue, the registry of live pipe objects, the name check, the access
// settings, the notification messages and event types) and the server component TPipeServer.
//
// Wire protocol: see platform/pipes/NamedPipes.h (a socket per pipe name, each message framed by
// a 4-byte little-endian length, at most 100 MiB). The service sends one 796-byte status
// record per message to every client; any message from a client asks for a scan cycle.
//
// Threads: one listener per active server, one worker per connected client. Everything they
// observe reaches the component's events on the main thread through messages posted to the
// component's main-loop target (its hidden window). Workers take their writes straight from
// their connection's queue; queues, events and received messages are shared with the threads,
// so a thread that outlives its component never touches freed memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/QvAnsiStrings.h"
#include "foundation/QvThreads.h"
#include "foundation/RtlBase.h"
#include "platform/pipes/NamedPipes.h"
#include "platform/system/Errors.h"
#include "platform/threads/MainLoop.h"
#include "platform/threads/Threads.h"

namespace kw {

// Configuration errors of the pipe components.
class EPipeException : public Exception {
 public:
  using Exception::Exception;
};

// ---- pending writes and the write queue ----

// One pending write: a private copy of the bytes (nullptr for an empty write).
struct TPipeWrite {
  void* Buffer = nullptr;
  int32_t Count = 0;
};
using PPipeWrite = TPipeWrite*;

struct TWriteNode {
  PPipeWrite PipeWrite = nullptr;
  TWriteNode* NextNode = nullptr;
};
using PWriteNode = TWriteNode*;

// Copies count bytes of buffer. nullptr for a negative count or one above the message limit.
PPipeWrite NewPipeWrite(const void* buffer, int64_t count);
// Frees the copy and the record; nullptr is ignored.
void FreePipeWrite(PPipeWrite write);

// First-in first-out queue of writes, one per connection. Owns its nodes and writes; a write
// taken out belongs to the taker (FreePipeWrite). The data event is signalled exactly while
// the queue holds a write.
class TWriteQueue {
 public:
  TWriteQueue();
  ~TWriteQueue();
  TWriteQueue(const TWriteQueue&) = delete;
  TWriteQueue& operator=(const TWriteQueue&) = delete;

  void Enqueue(PPipeWrite write);
  // Appends unless the queue already holds maxCount writes, or holds any and the bytes would
  // pass maxBytes; false (the write is not taken) when it is full.
  bool EnqueueLimited(PPipeWrite write, int32_t maxCount, int64_t maxBytes);
  // The same, but a full queue makes room by dropping its oldest writes, unless its reader has
  // made no progress (TakeNote) for stalledMs: then false (the write is not taken).
  bool EnqueueNewest(PPipeWrite write, int32_t maxCount, int64_t maxBytes, int64_t stalledMs);
  // The reader made progress: it took writes, or its connection took bytes of one.
  void TakeNote();
  // The writes EnqueueNewest dropped so far to make room for newer ones.
  int64_t DroppedCount() const { return FDropped.load(); }
  // The oldest write, or nullptr when empty (or when the queue is no longer registered).
  PPipeWrite Dequeue();
  // Takes up to maxCount writes, and more than one only while they stay within maxBytes.
  size_t DequeueBatch(std::vector<PPipeWrite>& writes, size_t maxCount, int64_t maxBytes);
  int32_t GetCount();
  int64_t GetBytes();
  void Clear();
  // Drops the oldest writes until at most limit are left.
  void TrimTo(int32_t limit);
  plat::Event& DataEvent() { return FDataEv; }

 private:
  void Append(PPipeWrite write);
  plat::Event FDataEv;
  PWriteNode FHead = nullptr;
  PWriteNode FTail = nullptr;
  int32_t FCount = 0;
  int64_t FBytes = 0;
  std::atomic<int64_t> FLastProgress;  // monotonic milliseconds
  std::atomic<int64_t> FDropped{0};
  std::recursive_mutex FCritical;
  uint64_t FSerial = 0;
};

// ---- registry of live pipe objects ----
//
// Each registration gets a serial number of its own, so an object that was freed is never
// taken for a new object that happens to be given the same address.

struct TPipeObjectRef {
  const void* Object = nullptr;
  uint64_t Serial = 0;
};

// The serial of the new registration; 0 (nothing registered) without a registry.
uint64_t RegisterPipeObject(const void* object);
void UnregisterPipeObject(const void* object, uint64_t serial);
bool PipeObjectAlive(const void* object, uint64_t serial);
inline bool PipeObjectAlive(const TPipeObjectRef& ref) { return PipeObjectAlive(ref.Object, ref.Serial); }
// The module's start and end (run at program start and exit); later calls find no registry.
void InitializePipesModule();
void FinalizePipesModule();

// ---- names, access, messages, events ----

// "Invalid pipe name specified!" for an empty name, one longer than 63 characters, or one
// holding a backslash.
void CheckPipeName(std::u16string_view name);

// Who may use the pipe: root, the server's own user and the admin group (platform settings).
struct TPipeSecurity {
  bool Initialized = false;
  std::string AdminGroup;
};
void InitPipeSecurity(TPipeSecurity& attributes);
void FreePipeSecurity(TPipeSecurity& attributes);

enum TPipeContext : int32_t { pcListener = 0, pcWorker = 1 };

// Sender is the component (TPipeServer* or the client); Pipe identifies the connection.
using TOnPipeConnect = std::function<void(void* Sender, uint32_t Pipe)>;
using TOnPipeDisconnect = std::function<void(void* Sender, uint32_t Pipe)>;
// Stream: one whole message at position 0, valid only during the call.
using TOnPipeMessage = std::function<void(void* Sender, uint32_t Pipe, TAnsiMemoryStream& Stream)>;
using TOnPipeSent = std::function<void(void* Sender, uint32_t Pipe, uint32_t Size)>;
using TOnPipeError = std::function<void(void* Sender, uint32_t Pipe, TPipeContext PipeContext, int32_t ErrorCode)>;

// Messages to the component's target: wParam the pipe, lParam as noted.
constexpr uint32_t PIPE_NOTIFY_LISTENER_ERROR = plat::WM_USER + 100;  // Windows error
constexpr uint32_t PIPE_NOTIFY_WORKER_ERROR = plat::WM_USER + 101;    // Windows error
constexpr uint32_t PIPE_NOTIFY_CONNECT = plat::WM_USER + 102;         // 0
constexpr uint32_t PIPE_NOTIFY_DISCONNECT = plat::WM_USER + 103;      // 0
constexpr uint32_t PIPE_NOTIFY_SENT = plat::WM_USER + 104;            // bytes written
constexpr uint32_t PIPE_NOTIFY_MESSAGE = plat::WM_USER + 105;         // key of a received message

constexpr int64_t kMaxPipeWrite = plat::kMaxPipeMessage;

// The received messages of one connection that wait for the main thread. Its worker reads no
// more while the gate is shut, so a client that sends faster than its messages are handled
// fills its own socket, not this process's memory.
struct TReadGate {
  static constexpr int32_t kMaxWaitingMessages = 64;
  static constexpr int64_t kMaxWaitingBytes = 16 * 1024 * 1024;  // a longer single message still passes
  std::atomic<int32_t> Waiting{0};
  std::atomic<int64_t> WaitingBytes{0};
  plat::Event Room{true, false};  // set when a message is taken while the gate may be shut
  bool Open() const { return Waiting.load() < kMaxWaitingMessages && WaitingBytes.load() < kMaxWaitingBytes; }
  // How many messages the worker may read before it looks again.
  size_t RoomLeft() const {
    const int32_t left = kMaxWaitingMessages - Waiting.load();
    return left > 0 ? static_cast<size_t>(left) : 1;
  }
};

// What a component shares with its threads: its target and the received messages waiting for
// the main thread. Lives while the component or any of its threads holds it.
class TPipeShared {
 public:
  explicit TPipeShared(plat::TargetId target) : Target(target) {}
  const plat::TargetId Target;
  // Set while the component has an OnPipeSent handler: only then are sent notices posted.
  std::atomic<bool> WantSent{false};

  bool Post(uint32_t message, uint32_t pipe, intptr_t lParam);
  // Keeps a received message and posts PIPE_NOTIFY_MESSAGE with its key; the gate (if any)
  // counts it until it is taken.
  void PostMessageBlock(uint32_t pipe, std::string&& bytes, const std::shared_ptr<TReadGate>& gate = {});
  // The message of that key, taken out; false when there is none.
  bool TakeBlock(intptr_t key, std::string& bytes);
  // Received messages not taken yet.
  size_t WaitingBlocks();

 private:
  struct TBlock {
    std::string Bytes;
    std::shared_ptr<TReadGate> Gate;
  };
  static void Release(const TBlock& block);
  std::mutex FLock;
  std::unordered_map<intptr_t, TBlock> FBlocks;
  intptr_t FNextKey = 1;
};

// ---- threads ----

// Base of the pipe threads: a main-thread call that raises terminates the thread instead.
class TPipeThread : public TQvThread {
 public:
  using TQvThread::TQvThread;

 protected:
  void SafeSynchronize(std::function<void()> call);
};

// The read, write and wait steps of one connection, shared by the server's and the client's
// workers. Owns the connection; frees itself when it ends.
class TPipeIoThread : public TPipeThread {
 public:
  uint32_t Pipe() const { return FPipeId; }
  int32_t ErrorCode() const { return FErrorCode; }

 protected:
  // dropEv (may be null): signalled when the connection is to be given up.
  TPipeIoThread(std::u16string name, std::shared_ptr<TPipeShared> shared, std::shared_ptr<plat::Event> killEv,
                std::shared_ptr<plat::Event> dropEv, std::shared_ptr<TWriteQueue> queue,
                std::unique_ptr<plat::PipeConnection> pipe, uint32_t pipeId);
  ~TPipeIoThread() override;
  void Execute() override;

  virtual void Started() {}
  // An error that ends the connection without an error notice.
  virtual bool SilentError(uint32_t error) const = 0;
  // The next writes to send; the client takes none once detached.
  virtual size_t FetchWrites(std::vector<PPipeWrite>& writes);

  bool Alive() const { return PipeObjectAlive(this, FSerial); }
  void Register() { FSerial = RegisterPipeObject(this); }

  std::shared_ptr<TPipeShared> FShared;
  std::shared_ptr<TWriteQueue> FQueue;
  std::shared_ptr<TReadGate> FGate;  // none: every message is read as it comes
  uint32_t FPipeId;
  int32_t FErrorCode = 0;

 private:
  bool BeginWrite();
  bool FinishWrite();
  bool FinishRead();
  void WriteDone();

  std::unique_ptr<plat::PipeConnection> FPipe;
  std::shared_ptr<plat::Event> FKillEv;
  std::shared_ptr<plat::Event> FDropEv;
  std::vector<PPipeWrite> FPipeWrites;  // the writes in progress, owned here
  bool FPendingWrite = false;
  int64_t FUnread = -1;  // the peer's unread bytes when last looked at
  uint64_t FSerial = 0;
};

class TPipeServer;

class TPipeListenThread : public TPipeThread {
 public:
  TPipeListenThread(TPipeServer* server, std::shared_ptr<TPipeShared> shared, std::shared_ptr<plat::Event> killEv);
  ~TPipeListenThread() override;

  int32_t ErrorCode() const { return FErrorCode.load(); }
  // The socket is listening.
  bool InstanceValid() const { return FInstanceValid.load(); }
  // Stops and resumes taking new clients (they wait in the socket's queue meanwhile).
  void PauseAccepting();
  void ResumeAccepting();
  bool AcceptingPaused() const { return FPaused.load(); }

 protected:
  void Execute() override;

 private:
  bool CreateServerPipe();

  std::atomic<int32_t> FErrorCode{0};
  plat::PipeListener FPipe;
  std::string FPipeName;
  bool FConnected = false;
  bool FFirstInstance;
  std::shared_ptr<plat::Event> FKillEv;
  std::shared_ptr<TPipeShared> FShared;
  TPipeObjectRef FPipeServer;
  TPipeSecurity FSA;
  std::atomic<bool> FInstanceValid{false};
  std::atomic<bool> FPaused{false};
  plat::Event FResumeEv{true, false};
  uint64_t FSerial = 0;
};

class TPipeServerThread : public TPipeIoThread {
 public:
  TPipeServerThread(const std::u16string& serverName, std::shared_ptr<TPipeShared> shared,
                    std::shared_ptr<plat::Event> killEv, std::shared_ptr<plat::Event> dropEv,
                    std::shared_ptr<TWriteQueue> queue, std::unique_ptr<plat::PipeConnection> pipe, uint32_t pipeId);
  ~TPipeServerThread() override;

 protected:
  void Started() override;
  bool SilentError(uint32_t error) const override { return error == plat::ERROR_BROKEN_PIPE; }
};

// ---- the server component ----

// One connected client: its pipe, its queue and the event that gives the connection up.
struct TClientPipeEntry {
  uint32_t Pipe = 0;
  std::shared_ptr<TWriteQueue> Queue;
  std::shared_ptr<plat::Event> DropEv;
  bool Dropped = false;  // stalled; goes when its worker has ended
};

class TPipeServer {
 public:
  // A client's queue holds at most this much; a status record is a whole snapshot, so a client
  // that falls behind loses its oldest queued writes and keeps the newest.
  static constexpr int32_t kMaxQueuedWrites = 1000;
  static constexpr int64_t kMaxQueuedBytes = 16 * 1024 * 1024;
  // A client whose queue is full and that has read nothing for this long is dropped (and its
  // disconnect event raised).
  static constexpr int64_t kStalledClientMs = 60000;
  // Tests shorten the stall bound; 0 restores kStalledClientMs.
  static void SetStalledClientTimeout(int64_t milliseconds);
  // Above this many pipe threads no new client is taken until some have ended.
  static constexpr int32_t kMaxPipeThreads = 1001;

  // Main thread only, else "Must be in main thread to create a TPipeServer.".
  explicit TPipeServer(void* owner = nullptr);
  // Destroys the component: main thread only, else "Must be in main thread to destroy a
  // TPipeServer." and nothing is destroyed. Stops the server first when it is active.
  void Free();
  TPipeServer(const TPipeServer&) = delete;
  TPipeServer& operator=(const TPipeServer&) = delete;

  void* Owner() const { return FOwner; }
  const std::u16string& Name() const { return FName; }
  void SetName(std::u16string name) { FName = std::move(name); }

  bool Active() const { return FActive; }
  void SetActive(bool value);
  const std::u16string& PipeName() const { return FPipeName; }
  // "Cannot change property while server is active!" while active; then the name check.
  void SetPipeName(const std::u16string& value);
  bool MustBeFirstInstance() const { return FMustBeFirstInstance; }
  void SetMustBeFirstInstance(bool value) { FMustBeFirstInstance = value; }
  TPipeListenThread* Listener() const { return FListener; }
  plat::TargetId WindowHandle() const { return FHwnd; }
  int32_t ClientCount();

  const TOnPipeSent& OnPipeSent() const { return FOPS; }
  void SetOnPipeSent(TOnPipeSent handler);
  const TOnPipeConnect& OnPipeConnect() const { return FOPC; }
  void SetOnPipeConnect(TOnPipeConnect handler) { FOPC = std::move(handler); }
  const TOnPipeDisconnect& OnPipeDisconnect() const { return FOPD; }
  void SetOnPipeDisconnect(TOnPipeDisconnect handler) { FOPD = std::move(handler); }
  const TOnPipeMessage& OnPipeMessage() const { return FOPM; }
  void SetOnPipeMessage(TOnPipeMessage handler) { FOPM = std::move(handler); }
  const TOnPipeError& OnPipeError() const { return FOPE; }
  void SetOnPipeError(TOnPipeError handler) { FOPE = std::move(handler); }

  // Queues a copy of the bytes for that client (any thread). False when the client is not
  // connected, the count is negative or above 104,857,600, or the client's queue is full and
  // it has stalled (the client is then dropped).
  bool Write(uint32_t pipe, const void* buffer, int64_t count);
  // Queues a copy for every client, from the last to the first (any thread). False when the
  // count is refused (nothing is queued then); stalled clients are dropped and the others
  // still get the message.
  bool Broadcast(const void* buffer, int64_t count);
  uint32_t GetClientPipe(int32_t index);
  void ClearWriteQueues();
  void LimitWriteQueues(int32_t limit);
  // The writes queued for the client that has the most.
  int32_t MaxWriteQueueCount();
  // The writes dropped from the queues of the clients connected now to make room for newer ones.
  int64_t DroppedWriteCount();
  // Serves the main thread's messages until every queue is empty, at most the seconds.
  void WaitUntilWriteQueuesEmpty(int32_t seconds);
  // Serves the main thread's messages until PipeCreatedOK, at most about the milliseconds.
  void WaitUntilActive(int32_t milliseconds);
  bool PipeCreatedOK();
  // Received messages of all clients that wait for the main thread.
  size_t WaitingMessageCount() { return FShared->WaitingBlocks(); }
  // The oldest write queued for that client (main thread), or nullptr.
  PPipeWrite DequeueWrite(uint32_t pipe);

 private:
  friend class TPipeListenThread;
  ~TPipeServer();

  void StartListener();
  void StopServer();
  void AddClient(std::unique_ptr<plat::PipeConnection> pipe);
  void RemoveClient(uint32_t pipe);
  void WorkerTerminated(TQvThread* sender);
  void ListenerTerminated(TQvThread* sender);
  void NotifyWndProc(uint32_t message, uintptr_t wParam, intptr_t lParam);
  TClientPipeEntry* FindEntry(uint32_t pipe);
  bool WriteEntry(TClientPipeEntry& entry, const void* buffer, int64_t count);

  void* FOwner;
  std::u16string FName;
  plat::TargetId FHwnd = 0;
  std::u16string FPipeName;
  bool FActive = false;
  bool FInShutDown = false;
  std::shared_ptr<plat::Event> FKillEv;  // a fresh one per activation
  std::vector<TClientPipeEntry*> FClients;
  TPipeListenThread* FListener = nullptr;
  bool FMustBeFirstInstance = false;
  int32_t FThreadCount = 0;
  std::recursive_mutex FCritical;
  TPipeSecurity FSA;
  TOnPipeSent FOPS;
  TOnPipeConnect FOPC;
  TOnPipeDisconnect FOPD;
  TOnPipeMessage FOPM;
  TOnPipeError FOPE;
  std::shared_ptr<TPipeShared> FShared;
  uint64_t FSerial = 0;
};

}  // namespace kw
