/*
 * Runs a local pipe server in which a listener thread accepts connections and each client gets one
 * worker thread that both sends and receives. Writing to a client just appends to its queue; the
 * worker takes batches from there and hands them to the socket. What the threads have to report
 * goes the other way, as notifications posted to the main loop, with message bytes kept in a
 * shared table under a key until the main thread takes them. Threads may outlive the server, so
 * their callbacks hold a pointer plus a serial and check both against a registry of live objects
 * before touching it.
 */
#include "service/Pipes.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvCheckpoints.h"
#include "platform/system/PlatformSettings.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

// ---- the registry ----

std::mutex& RegistryLock() {
  static std::mutex& lock = *new std::mutex;  // threads may still unregister while the program ends
  return lock;
}

// The registry comes into being at the module's start, or at the first registration when a
// pipe object is made by another module's start-up before it; after the module's end there is
// none.
std::unordered_map<uint64_t, const void*>* gRegistry = nullptr;
// Tells "not started yet" from "already ended", both of which leave gRegistry null: a registration
// may create the map in the first case but not in the second.
bool gFinalized = false;
// Starts at 1 because serial 0 stands for "not registered": RegisterPipeObject returns it after
// the module's end and PipeObjectAlive rejects it at once.
uint64_t gNextSerial = 1;

std::atomic<uint32_t> gNextPipe{1};

// Connection identities count up instead of being reused, so a write meant for a client that
// has gone cannot reach a later one.
uint32_t NewPipeId() {
  // When the counter wraps, fetch_add hands out 0 once and the loop goes on to 1. Zero must stay
  // unused, since GetClientPipe returns it for a bad index and listener errors are posted with it
  // as their pipe.
  uint32_t id;
  do {
    id = gNextPipe.fetch_add(1, std::memory_order_relaxed);
  } while (id == 0);
  return id;
}

struct PipesLife {
  PipesLife() {
    Checkpoint(u"Pipes ini");
    InitializePipesModule();
    Checkpoint(u"Pipes ini done");
  }
  ~PipesLife() { FinalizePipesModule(); }
} gPipesLife;

constexpr size_t kBatchWrites = 64;       // writes sent by one system call at most
constexpr int64_t kBatchBytes = 1 << 20;  // ... and their bytes, unless a single write is larger
// While a send waits for the peer, this often (ms) the worker looks whether the peer read any
// of it (the socket is only reported writable again once most of its buffer has been read).
constexpr int kReadCheckMs = 1000;

}  // namespace

// Keeps a map that an earlier registration has already made, so objects registered before this
// module's start-up stay known.
void InitializePipesModule() {
  std::lock_guard<std::mutex> lock(RegistryLock());
  gFinalized = false;
  if (!gRegistry) gRegistry = new std::unordered_map<uint64_t, const void*>;
}

// From here on PipeObjectAlive answers false for everything, so the listener's loop ends at its
// next check and the queues hand out no more writes.
void FinalizePipesModule() {
  std::lock_guard<std::mutex> lock(RegistryLock());
  delete gRegistry;
  gRegistry = nullptr;
  gFinalized = true;
}

// The address alone does not identify an object, because freed memory can be used again. If an
// object with serial 5 is deleted and a new one at the same address gets serial 6, a reference
// holding 5 no longer finds anything.
uint64_t RegisterPipeObject(const void* object) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  if (!gRegistry && !gFinalized) gRegistry = new std::unordered_map<uint64_t, const void*>;
  if (!gRegistry) return 0;
  const uint64_t serial = gNextSerial++;
  gRegistry->emplace(serial, object);
  return serial;
}

void UnregisterPipeObject(const void* object, uint64_t serial) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  if (!gRegistry) return;
  const auto it = gRegistry->find(serial);
  if (it != gRegistry->end() && it->second == object) gRegistry->erase(it);
}

// The registry lock is released on return, so the answer stays true only while nothing can destroy
// the object. For the server that means asking on the main thread, the one thread on which Free
// agrees to run.
bool PipeObjectAlive(const void* object, uint64_t serial) {
  if (serial == 0) return false;
  std::lock_guard<std::mutex> lock(RegistryLock());
  if (!gRegistry) return false;
  const auto it = gRegistry->find(serial);
  return it != gRegistry->end() && it->second == object;
}

// ---- pending writes ----

PPipeWrite NewPipeWrite(const void* buffer, int64_t count) {
  // The bytes are copied, so the caller may reuse its buffer at once. A count out of range gives
  // null, while a count of 0 gives a valid write whose Buffer is null. The result belongs to the
  // caller until a queue accepts it.
  if (count < 0 || count > kMaxPipeWrite) return nullptr;
  auto* write = new TPipeWrite;
  write->Count = static_cast<int32_t>(count);
  if (count > 0) {
    write->Buffer = std::malloc(static_cast<size_t>(count));
    if (!write->Buffer) {
      delete write;
      throw std::bad_alloc();
    }
    std::memcpy(write->Buffer, buffer, static_cast<size_t>(count));
  }
  return write;
}

void FreePipeWrite(PPipeWrite write) {
  if (!write) return;
  std::free(write->Buffer);
  delete write;
}

// ---- TWriteQueue ----

TWriteQueue::TWriteQueue() : FDataEv(true, false), FLastProgress(plat::MonotonicMilliseconds()) {
  FSerial = RegisterPipeObject(this);
}

TWriteQueue::~TWriteQueue() {
  UnregisterPipeObject(this, FSerial);
  Clear();
}

// The caller must hold FCritical. FCount, FBytes and the data event change together here: the
// event is signalled while the queue holds something, and a null write counts as an entry of 0
// bytes.
void TWriteQueue::Append(PPipeWrite write) {
  auto* node = new TWriteNode{write, nullptr};
  if (FTail)
    FTail->NextNode = node;
  else
    FHead = node;
  FTail = node;
  ++FCount;
  FBytes += write ? write->Count : 0;
  // Only the change from empty needs the system call.
  if (FCount == 1) FDataEv.Set();
}

void TWriteQueue::Enqueue(PPipeWrite write) {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  Append(write);
}

// On false the write still belongs to the caller. The byte limit is not applied to an empty queue,
// so one oversized write can pass: with maxBytes 100 a write of 150 enters an empty queue, and a
// following one of 10 is refused because 160 is above 100.
bool TWriteQueue::EnqueueLimited(PPipeWrite write, int32_t maxCount, int64_t maxBytes) {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  const int64_t bytes = write ? write->Count : 0;
  if (FCount >= maxCount || (FCount > 0 && FBytes + bytes > maxBytes)) return false;
  Append(write);
  return true;
}

// Makes room by discarding the oldest writes instead of refusing the new one: with maxCount 3 and
// A, B, C queued, adding D frees A and leaves B, C, D. On false nothing was discarded and the
// write remains the caller's.
bool TWriteQueue::EnqueueNewest(PPipeWrite write, int32_t maxCount, int64_t maxBytes, int64_t stalledMs) {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  const int64_t bytes = write ? write->Count : 0;
  auto full = [&] { return FCount >= maxCount || (FCount > 0 && FBytes + bytes > maxBytes); };
  if (full()) {
    // The time since the last progress counts only once the queue is full, so a client that merely
    // had nothing to receive for a long while is not refused for that.
    if (plat::MonotonicMilliseconds() - FLastProgress.load() >= stalledMs) return false;
    while (FHead && full()) {
      PWriteNode node = FHead;
      FHead = node->NextNode;
      if (!FHead) FTail = nullptr;
      --FCount;
      FBytes -= node->PipeWrite ? node->PipeWrite->Count : 0;
      FreePipeWrite(node->PipeWrite);
      delete node;
      ++FDropped;
    }
    if (FCount == 0) FDataEv.Reset();
  }
  Append(write);
  return true;
}

// An atomic store, so the worker can record progress in the middle of a send without taking the
// queue's lock. EnqueueNewest measures a stall from this moment.
void TWriteQueue::TakeNote() { FLastProgress.store(plat::MonotonicMilliseconds()); }

PPipeWrite TWriteQueue::Dequeue() {
  // Asked before FCritical is locked, because the mutex is itself a part of the object whose
  // existence is in question.
  if (!PipeObjectAlive(this, FSerial)) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  PWriteNode node = FHead;
  if (!node) return nullptr;
  FHead = node->NextNode;
  if (!FHead) FTail = nullptr;
  PPipeWrite write = node->PipeWrite;
  delete node;
  --FCount;
  FBytes -= write ? write->Count : 0;
  // GetCount locks FCritical a second time on this thread, which works because the mutex is
  // recursive.
  if (GetCount() == 0) FDataEv.Reset();
  TakeNote();
  return write;
}

// Appends to writes and passes ownership of what it took to the caller. The first write is taken
// whatever its size, or an oversized one would block the queue for good. With maxBytes 1,048,576
// and writes of 600,000 and 500,000 bytes, the first is taken and the second waits, as their sum
// of 1,100,000 is too large.
size_t TWriteQueue::DequeueBatch(std::vector<PPipeWrite>& writes, size_t maxCount, int64_t maxBytes) {
  if (!PipeObjectAlive(this, FSerial)) return 0;
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  size_t taken = 0;
  int64_t bytes = 0;
  while (FHead && taken < maxCount) {
    const int64_t size = FHead->PipeWrite ? FHead->PipeWrite->Count : 0;
    if (taken > 0 && bytes + size > maxBytes) break;
    PWriteNode node = FHead;
    FHead = node->NextNode;
    if (!FHead) FTail = nullptr;
    writes.push_back(node->PipeWrite);
    delete node;
    --FCount;
    FBytes -= size;
    bytes += size;
    ++taken;
  }
  if (FCount == 0 && taken > 0) FDataEv.Reset();
  if (taken > 0) TakeNote();
  return taken;
}

int32_t TWriteQueue::GetCount() {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  return FCount;
}

int64_t TWriteQueue::GetBytes() {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  return FBytes;
}

// Frees the waiting writes but leaves FLastProgress and FDropped as they are: emptying the queue
// neither counts as progress by the peer nor as dropped writes. A batch that the worker has
// already taken is not affected.
void TWriteQueue::Clear() {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  FDataEv.Reset();
  while (FHead) {
    PWriteNode node = FHead;
    FHead = node->NextNode;
    FreePipeWrite(node->PipeWrite);
    delete node;
  }
  FTail = nullptr;
  FCount = 0;
  FBytes = 0;
}

void TWriteQueue::TrimTo(int32_t limit) {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  if (limit <= 0) {
    Clear();
    return;
  }
  while (FCount > limit) FreePipeWrite(Dequeue());
}

// ---- names and access ----

void CheckPipeName(std::u16string_view name) {
  // The length is counted in UTF-16 units: 1 to 63 are accepted, 64 raises.
  if (name.find(u'\\') != std::u16string_view::npos || name.size() > 63 || name.empty())
    throw EPipeException(u"Invalid pipe name specified!");
}

// Takes the group from the settings as they are now. The listener calls this in its own
// constructor, so a changed setting applies from the next activation and not to a listener already
// running.
void InitPipeSecurity(TPipeSecurity& attributes) {
  attributes.AdminGroup = plat::Settings().adminGroup;
  attributes.Initialized = true;
}

void FreePipeSecurity(TPipeSecurity& attributes) {
  attributes.AdminGroup.clear();
  attributes.Initialized = false;
}

// ---- TPipeShared ----

bool TPipeShared::Post(uint32_t message, uint32_t pipe, intptr_t lParam) {
  // Addresses the server by its loop target instead of by pointer, so a thread can still post once
  // the server has gone. The result then tells PostMessageBlock to take its block back.
  return plat::MainLoop::Main().PostMessage(Target, message, pipe, lParam);
}

// Both counters go down before Open is asked, so the worker waiting on Room is woken by the
// release that really makes space. The size is read from the block, which must therefore still
// hold its bytes.
void TPipeShared::Release(const TBlock& block) {
  TReadGate* gate = block.Gate.get();
  if (!gate) return;
  gate->WaitingBytes.fetch_sub(static_cast<int64_t>(block.Bytes.size()));
  gate->Waiting.fetch_sub(1);
  if (gate->Open()) gate->Room.Set();
}

// A notification carries just numbers, so the bytes wait in FBlocks and their key travels as
// lParam. Threads share this object by shared_ptr, which keeps the table valid for them after the
// server has been deleted.
void TPipeShared::PostMessageBlock(uint32_t pipe, std::string&& bytes, const std::shared_ptr<TReadGate>& gate) {
  intptr_t key;
  // The gate is charged before the key is posted: the main thread may take the block at any moment
  // after that, and Release must not subtract what has not been added yet.
  if (gate) {
    gate->Waiting.fetch_add(1);
    gate->WaitingBytes.fetch_add(static_cast<int64_t>(bytes.size()));
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    key = FNextKey++;
    FBlocks.emplace(key, TBlock{std::move(bytes), gate});
  }
  if (!Post(PIPE_NOTIFY_MESSAGE, pipe, key)) {
    // The component has gone: nobody will take the message.
    std::lock_guard<std::mutex> lock(FLock);
    const auto it = FBlocks.find(key);
    if (it != FBlocks.end()) {
      Release(it->second);
      FBlocks.erase(it);
    }
  }
}

// A key works once: a second call, or an unknown key, gives false and leaves bytes unchanged.
bool TPipeShared::TakeBlock(intptr_t key, std::string& bytes) {
  std::lock_guard<std::mutex> lock(FLock);
  const auto it = FBlocks.find(key);
  if (it == FBlocks.end()) return false;
  Release(it->second);  // counted with its size before it is moved out
  bytes = std::move(it->second.Bytes);
  FBlocks.erase(it);
  return true;
}

size_t TPipeShared::WaitingBlocks() {
  std::lock_guard<std::mutex> lock(FLock);
  return FBlocks.size();
}

// ---- threads ----

void TPipeThread::SafeSynchronize(std::function<void()> call) {
  // An exception from the call must not escape from the thread's Execute. It ends the thread in
  // the orderly way instead, since the loop tests Terminated on its next round.
  try {
    SynchronizeMethod(std::move(call));
  } catch (...) {
    Terminate();
  }
}

TPipeIoThread::TPipeIoThread(std::u16string name, std::shared_ptr<TPipeShared> shared,
                             std::shared_ptr<plat::Event> killEv, std::shared_ptr<plat::Event> dropEv,
                             std::shared_ptr<TWriteQueue> queue, std::unique_ptr<plat::PipeConnection> pipe,
                             uint32_t pipeId)
    : TPipeThread(true, std::move(name)),
      FShared(std::move(shared)),
      FQueue(std::move(queue)),
      FPipeId(pipeId),
      FPipe(std::move(pipe)),
      FKillEv(std::move(killEv)),
      FDropEv(std::move(dropEv)) {
  // The worker deletes itself when it ends. AddClient therefore keeps no pointer to it and reaches
  // it through the shared queue and events alone.
  SetFreeOnTerminate(true);
}

// Frees a batch that was taken from the queue but not completely sent, for instance when the
// connection failed halfway; the queue no longer owns those writes.
TPipeIoThread::~TPipeIoThread() {
  UnregisterPipeObject(this, FSerial);
  for (PPipeWrite w : FPipeWrites) FreePipeWrite(w);
}

size_t TPipeIoThread::FetchWrites(std::vector<PPipeWrite>& writes) {
  return FQueue ? FQueue->DequeueBatch(writes, kBatchWrites, kBatchBytes) : 0;
}

// Runs once the socket has accepted the whole batch, so PIPE_NOTIFY_SENT means handed to the
// system, not read by the peer. One notification is posted per write, in queue order, and WantSent
// is read once so that a batch is reported completely or not at all.
void TPipeIoThread::WriteDone() {
  const bool notify = FShared->WantSent.load(std::memory_order_relaxed);
  for (PPipeWrite w : FPipeWrites) {
    if (notify) FShared->Post(PIPE_NOTIFY_SENT, FPipeId, w->Count);
    FreePipeWrite(w);
  }
  FPipeWrites.clear();
  FPendingWrite = false;
}

// True means that the worker may go on, also when there was nothing to send; false means that
// FErrorCode is set. One batch is under way at a time, and FPipeWrites keeps its buffers alive
// until WriteDone, because the unsent rest is still read from them.
bool TPipeIoThread::BeginWrite() {
  if (FPendingWrite) return true;
  if (FetchWrites(FPipeWrites) == 0) return true;
  std::vector<plat::PipeConnection::Piece> pieces;
  pieces.reserve(FPipeWrites.size());
  for (PPipeWrite w : FPipeWrites) pieces.push_back({w->Buffer, static_cast<uint32_t>(w->Count)});
  const uint32_t e = FPipe->StartSend(pieces.data(), pieces.size());
  if (e == 0) {
    WriteDone();
    return true;
  }
  if (e == plat::ERROR_IO_PENDING) {
    FPendingWrite = true;
    return true;
  }
  FErrorCode = static_cast<int32_t>(e);
  return false;
}

bool TPipeIoThread::FinishWrite() {
  // The socket took bytes again: the peer reads, however slowly.
  if (FQueue) FQueue->TakeNote();
  const uint32_t e = FPipe->ContinueSend();
  if (e == 0) {
    WriteDone();
    return true;
  }
  if (e == plat::ERROR_IO_PENDING) return true;
  FErrorCode = static_cast<int32_t>(e);
  return false;
}

bool TPipeIoThread::FinishRead() {
  // The gate's remaining room limits how much is read, and PostMessageBlock charges the same gate,
  // so each message leaves less room until the main thread takes some. A worker without a gate
  // reads without this limit.
  const uint32_t e = FPipe->Receive(
      [this](std::string&& message) {
        // An empty message reaches no handler.
        if (!message.empty()) FShared->PostMessageBlock(FPipeId, std::move(message), FGate);
      },
      FGate ? FGate->RoomLeft() : SIZE_MAX);
  if (e == 0) return true;
  FErrorCode = static_cast<int32_t>(e);
  return false;
}

// Each round starts a batch if none is under way, decides whether reading is allowed, waits, and
// then serves what became ready. Started comes first, so a server worker posts its connect
// notification before any message of that client.
void TPipeIoThread::Execute() {
  Started();
  bool failed = false;
  while (Alive() && !Terminated()) {
    if (!BeginWrite()) {
      failed = true;
      break;
    }
    // While the main thread has not taken this client's messages, no more are read: the wait
    // is for the gate to open again (looked at again after the reset, so no opening is missed).
    bool read = true;
    if (FGate && !FGate->Open()) {
      FGate->Room.Reset();
      read = FGate->Open();
    }
    // While a write is outstanding the data event stays out of the wait: it stays signalled.
    plat::Event* events[4] = {FKillEv.get(), FDropEv.get(), FPendingWrite ? nullptr : &FQueue->DataEvent(),
                              read ? nullptr : &FGate->Room};
    plat::PipeConnection::Ready ready;
    // Unused places in the array are null instead of being left out, so index 0 stays the stop
    // event and 1 the drop event. Without a pending write the wait has no time limit.
    const uint32_t e = FPipe->Wait(events, 4, FPendingWrite ? kReadCheckMs : -1, ready, read);
    // Compares the bytes the peer has not read yet with those of the previous round: 5,000 falling
    // to 3,000 is progress, 3,000 staying at 3,000 is not, and the stall time runs on. A negative
    // value on either side means there is nothing to compare.
    if (FPendingWrite && FQueue) {
      // A peer that reads, however slowly, is making progress.
      const int64_t unread = FPipe->Unread();
      if (unread >= 0 && FUnread >= 0 && unread < FUnread) FQueue->TakeNote();
      FUnread = unread;
    }
    if (e == plat::ERROR_TIMEOUT) continue;
    if (e) {
      FErrorCode = static_cast<int32_t>(e);
      failed = true;
      break;
    }
    // Leaves with failed still false, so no error is reported.
    if (ready.event == 0 || ready.event == 1) break;  // stop, or the connection was given up
    if (ready.readable && !FinishRead()) {
      failed = true;
      break;
    }
    if (ready.writable && !FinishWrite()) {
      failed = true;
      break;
    }
  }
  if (failed && !SilentError(static_cast<uint32_t>(FErrorCode)))
    FShared->Post(PIPE_NOTIFY_WORKER_ERROR, FPipeId, FErrorCode);
  Terminate();
  FPipe.reset();  // what the socket still holds reaches the peer
}

// ---- listener ----

TPipeListenThread::TPipeListenThread(TPipeServer* server, std::shared_ptr<TPipeShared> shared,
                                     std::shared_ptr<plat::Event> killEv)
    : TPipeThread(true, u"PipeListenThread for " + server->Name()),
      FPipeName(plat::U8(server->PipeName())),
      FFirstInstance(server->MustBeFirstInstance()),
      FKillEv(std::move(killEv)),
      FShared(std::move(shared)),
      FPipeServer{server, server->FSerial} {
  // The constructor has copied the name and the first-instance flag, so the running thread does
  // not need the server for them. FPipeServer is used only after a registry check.
  SetFreeOnTerminate(true);
  InitPipeSecurity(FSA);
  FSerial = RegisterPipeObject(this);
}

TPipeListenThread::~TPipeListenThread() {
  UnregisterPipeObject(this, FSerial);
  FPipe.Close();
  FreePipeSecurity(FSA);
}

// The event is reset before the flag goes up, so a listener that sees the flag cannot run through
// its wait on a signal left over from an earlier resume.
void TPipeListenThread::PauseAccepting() {
  FResumeEv.Reset();
  FPaused.store(true);
}

// The flag goes down before the event is set, so the listener that wakes finds it cleared and
// leaves its waiting loop.
void TPipeListenThread::ResumeAccepting() {
  FPaused.store(false);
  FResumeEv.Set();
}

bool TPipeListenThread::CreateServerPipe() {
  // Only the first instance may insist on being the first; on this platform one listening
  // socket serves every client, so there is only that one.
  const uint32_t e = FPipe.Open(FPipeName, FFirstInstance, FSA.AdminGroup);
  FErrorCode.store(static_cast<int32_t>(e));
  FInstanceValid.store(e == 0);
  return e == 0;
}

void TPipeListenThread::Execute() {
  // The name is free again before the server learns that the listener has ended.
  struct CloseAtEnd {
    TPipeListenThread* self;
    ~CloseAtEnd() {
      self->FInstanceValid.store(false);
      self->FPipe.Close();
    }
  } closeAtEnd{this};
  while (PipeObjectAlive(this, FSerial) && !Terminated()) {
    FConnected = false;
    // After a failed open PipeCreatedOK stays false, and ListenerTerminated makes the server
    // inactive if no other thread is left.
    if (!FPipe.Valid() && !CreateServerPipe()) return;  // ends without an event
    while (FPaused.load() && !Terminated()) {
      plat::Event* events[2] = {FKillEv.get(), &FResumeEv};
      if (plat::WaitForEvents(events, 2, -1) == 0) Terminate();
    }
    if (Terminated()) break;
    std::unique_ptr<plat::PipeConnection> client;
    const uint32_t e = FPipe.Accept(*FKillEv, client);
    if (e == plat::ERROR_OPERATION_ABORTED) break;
    if (e == 0) {
      FConnected = true;
      const TPipeObjectRef server = FPipeServer;
      // The registry check and AddClient run together on the main thread, where the server is also
      // freed, so it cannot vanish between them. The client may be captured by reference because
      // this thread waits for the call to finish.
      SafeSynchronize([server, &client] {
        if (PipeObjectAlive(server))
          static_cast<TPipeServer*>(const_cast<void*>(server.Object))->AddClient(std::move(client));
      });
      continue;  // a server that is gone leaves the client to be closed here
    }
    // Reached for failures other than an abort. ERROR_NO_DATA is retried without telling the
    // owner. The pause that follows waits on the stop event, so stopping the server cuts it short.
    FErrorCode.store(static_cast<int32_t>(e));
    if (e != plat::ERROR_NO_DATA) FShared->Post(PIPE_NOTIFY_LISTENER_ERROR, 0, static_cast<intptr_t>(e));
    // A failing accept (no descriptors left) is not retried at full speed.
    FKillEv->Wait(100);
  }
}

// ---- server worker ----

TPipeServerThread::TPipeServerThread(const std::u16string& serverName, std::shared_ptr<TPipeShared> shared,
                                     std::shared_ptr<plat::Event> killEv, std::shared_ptr<plat::Event> dropEv,
                                     std::shared_ptr<TWriteQueue> queue, std::unique_ptr<plat::PipeConnection> pipe,
                                     uint32_t pipeId)
    : TPipeIoThread(u"PipeServerThread for " + serverName, std::move(shared), std::move(killEv), std::move(dropEv),
                    std::move(queue), std::move(pipe), pipeId) {
  // Whatever a client sends, what waits of it for the main thread stays bounded.
  FGate = std::make_shared<TReadGate>();
  Register();
}

TPipeServerThread::~TPipeServerThread() = default;

// Posted by the worker, which AddClient starts only after the client has been entered in FClients,
// so the connect handler can already write to this pipe.
void TPipeServerThread::Started() { FShared->Post(PIPE_NOTIFY_CONNECT, FPipeId, 0); }

// ---- TPipeServer ----

TPipeServer::TPipeServer(void* owner) : FOwner(owner) {
  if (!IsMainThread()) throw Exception(u"Must be in main thread to create a TPipeServer.");
  InitPipeSecurity(FSA);
  FPipeName = u"PipeServer";
  FKillEv = std::make_shared<plat::Event>(true, false);
  // The target must exist before FShared, which carries it as the address for posts, and FShared
  // before any thread is created.
  FHwnd = plat::MainLoop::Main().RegisterTarget(
      [this](uint32_t message, uintptr_t wParam, intptr_t lParam) { NotifyWndProc(message, wParam, lParam); });
  FShared = std::make_shared<TPipeShared>(FHwnd);
  FSerial = RegisterPipeObject(this);
}

void TPipeServer::Free() {
  if (!IsMainThread()) throw Exception(u"Must be in main thread to destroy a TPipeServer.");
  delete this;
}

TPipeServer::~TPipeServer() {
  // The server stays registered until the end of this destructor: the termination handlers that
  // StopServer waits for check the registry before they lower FThreadCount.
  StopServer();
  // Threads that outlived the stop end on their own, without their server.
  if (FKillEv) FKillEv->Set();
  FKillEv.reset();
  {
    std::lock_guard<std::recursive_mutex> lock(FCritical);
    for (TClientPipeEntry* entry : FClients) delete entry;  // threads still running keep their queue
    FClients.clear();
  }
  FreePipeSecurity(FSA);
  plat::MainLoop::Main().UnregisterTarget(FHwnd);
  UnregisterPipeObject(this, FSerial);
}

void TPipeServer::SetActive(bool value) {
  if (value == FActive) return;
  if (FActive) StopServer();
  if (value) StartListener();
}

void TPipeServer::SetPipeName(const std::u16string& value) {
  if (FActive) throw EPipeException(u"Cannot change property while server is active!");
  CheckPipeName(value);
  FPipeName = value;
}

// WantSent mirrors whether a handler is set, so that workers do not post a notification per write
// when nobody listens.
void TPipeServer::SetOnPipeSent(TOnPipeSent handler) {
  FOPS = std::move(handler);
  FShared->WantSent.store(static_cast<bool>(FOPS));
}

int32_t TPipeServer::ClientCount() {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  return static_cast<int32_t>(FClients.size());
}

void TPipeServer::StartListener() {
  if (FActive) return;
  // Threads of an earlier activation that outlived its stop keep their own, signalled event.
  FKillEv = std::make_shared<plat::Event>(true, false);
  // Counted before the thread exists, and the termination handler is attached before Resume, so
  // even a listener that fails at once gives its count back.
  ++FThreadCount;
  auto* listener = TQvThread::Create<TPipeListenThread>(this, FShared, FKillEv);
  const TPipeObjectRef self{this, FSerial};
  listener->SetOnTerminate([self](TQvThread* sender) {
    if (PipeObjectAlive(self)) static_cast<TPipeServer*>(const_cast<void*>(self.Object))->ListenerTerminated(sender);
  });
  FListener = listener;
  FActive = true;
  listener->Resume();
}

// Waits at most about a second, in slices of up to 50 ms, and then returns even if threads remain;
// those stay in FThreadCount until their handlers run. FInShutDown holds back error and disconnect
// notifications and keeps the listener paused meanwhile.
void TPipeServer::StopServer() {
  if (!FActive) return;
  FInShutDown = true;
  FKillEv->Set();
  const int64_t start = plat::MonotonicMilliseconds();
  plat::MainLoop& loop = plat::MainLoop::Main();
  // The threads' termination handlers run on this thread: serve them while waiting.
  while (FThreadCount > 0) {
    const int64_t left = 1000 - (plat::MonotonicMilliseconds() - start);
    if (left <= 0) break;
    loop.WaitAndProcess(static_cast<int>(std::min<int64_t>(left, 50)));
  }
  FInShutDown = false;
  FActive = false;
}

// Runs on the main thread. FThreadCount includes the listener, and the two limits differ on
// purpose of hysteresis: with a maximum of N, accepting pauses when a client arrives at N + 1
// threads, and that client is still served; WorkerTerminated resumes it when the count has fallen
// to N - 1.
void TPipeServer::AddClient(std::unique_ptr<plat::PipeConnection> pipe) {
  if (FThreadCount > kMaxPipeThreads && FListener) FListener->PauseAccepting();
  auto* entry = new TClientPipeEntry;
  entry->Pipe = NewPipeId();
  entry->Queue = std::make_shared<TWriteQueue>();
  entry->DropEv = std::make_shared<plat::Event>(true, false);
  {
    std::lock_guard<std::recursive_mutex> lock(FCritical);
    FClients.push_back(entry);
  }
  ++FThreadCount;
  auto* worker = TQvThread::Create<TPipeServerThread>(FName, FShared, FKillEv, entry->DropEv, entry->Queue,
                                                      std::move(pipe), entry->Pipe);
  const TPipeObjectRef self{this, FSerial};
  worker->SetOnTerminate([self](TQvThread* sender) {
    if (PipeObjectAlive(self)) static_cast<TPipeServer*>(const_cast<void*>(self.Object))->WorkerTerminated(sender);
  });
  worker->Resume();
}

// The caller must hold FCritical and may use the entry only while holding it, since RemoveClient
// deletes entries under the same lock.
TClientPipeEntry* TPipeServer::FindEntry(uint32_t pipe) {
  for (size_t i = FClients.size(); i-- > 0;)
    if (FClients[i]->Pipe == pipe) return FClients[i];
  return nullptr;
}

// Walks backwards so that erasing an entry does not shift those still to be visited. Deleting the
// entry does not pull the queue from under a worker, which holds its own reference. The disconnect
// is posted only if a handler is set by then.
void TPipeServer::RemoveClient(uint32_t pipe) {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  for (size_t i = FClients.size(); i-- > 0;) {
    try {
      TClientPipeEntry* entry = FClients[i];
      if (entry->Pipe != pipe) continue;
      FClients.erase(FClients.begin() + static_cast<std::ptrdiff_t>(i));
      entry->Queue->Clear();
      delete entry;
      if (!FInShutDown && FOPD) FShared->Post(PIPE_NOTIFY_DISCONNECT, pipe, 0);
    } catch (...) {
      // One bad entry does not stop the search.
    }
  }
}

void TPipeServer::WorkerTerminated(TQvThread* sender) {
  // The cast holds because AddClient, which creates TPipeServerThread objects, is the one place
  // that attaches this handler.
  RemoveClient(static_cast<TPipeServerThread*>(sender)->Pipe());
  --FThreadCount;
  if (!FInShutDown && FThreadCount < kMaxPipeThreads && FListener) FListener->ResumeAccepting();
  // A server whose listener has ended becomes inactive with its last client.
  if (!FInShutDown && !FListener && FThreadCount == 0) FActive = false;
}

void TPipeServer::ListenerTerminated(TQvThread* sender) {
  --FThreadCount;
  // A listener of an earlier activation must not take the current one with it.
  if (FListener == sender) FListener = nullptr;
  if (!FInShutDown && !FListener && FThreadCount == 0) FActive = false;
}

namespace {
std::atomic<int64_t> gStalledClientMs{TPipeServer::kStalledClientMs};
}  // namespace

// Applies to all servers of the process, and a value of 0 or less restores the default.
void TPipeServer::SetStalledClientTimeout(int64_t milliseconds) {
  gStalledClientMs.store(milliseconds > 0 ? milliseconds : kStalledClientMs);
}

// Called with FCritical held. True means queued, possibly at the cost of older writes. After a
// refusal Dropped stays set, so further writes fail at once while the worker, woken by DropEv,
// ends and its termination handler removes the entry.
bool TPipeServer::WriteEntry(TClientPipeEntry& entry, const void* buffer, int64_t count) {
  if (entry.Dropped) return false;
  PPipeWrite write = NewPipeWrite(buffer, count);
  if (entry.Queue->EnqueueNewest(write, kMaxQueuedWrites, kMaxQueuedBytes, gStalledClientMs.load())) return true;
  FreePipeWrite(write);
  // A client that has stopped reading is given up rather than sent writes nobody takes.
  entry.Dropped = true;
  entry.Queue->Clear();
  entry.DropEv->Set();
  return false;
}

bool TPipeServer::Write(uint32_t pipe, const void* buffer, int64_t count) {
  if (count < 0 || count > kMaxPipeWrite) return false;
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  TClientPipeEntry* entry = FindEntry(pipe);
  return entry && WriteEntry(*entry, buffer, count);
}

// Each client gets its own copy, because each queue frees its writes separately. The result tells
// only that the size was acceptable: it is true without clients and also when some of them refused
// the write.
bool TPipeServer::Broadcast(const void* buffer, int64_t count) {
  if (count < 0 || count > kMaxPipeWrite) return false;
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  for (size_t i = FClients.size(); i-- > 0;) WriteEntry(*FClients[i], buffer, count);
  return true;
}

uint32_t TPipeServer::GetClientPipe(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  if (index < 0 || static_cast<size_t>(index) >= FClients.size()) return 0;
  return FClients[static_cast<size_t>(index)]->Pipe;
}

void TPipeServer::ClearWriteQueues() {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  for (TClientPipeEntry* entry : FClients) entry->Queue->Clear();
}

void TPipeServer::LimitWriteQueues(int32_t limit) {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  for (TClientPipeEntry* entry : FClients) entry->Queue->TrimTo(limit);
}

int32_t TPipeServer::MaxWriteQueueCount() {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  int32_t most = 0;
  for (TClientPipeEntry* entry : FClients) most = std::max(most, entry->Queue->GetCount());
  return most;
}

// Sums over the clients connected now, so the figure can fall when one of them leaves.
int64_t TPipeServer::DroppedWriteCount() {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  int64_t dropped = 0;
  for (TClientPipeEntry* entry : FClients) dropped += entry->Queue->DroppedCount();
  return dropped;
}

// Makes 20 passes of 50 ms per second asked for, so 3 gives 60 passes, plus the time spent in
// handlers. On the main thread handlers can run inside this call. An empty queue means that the
// workers have taken the writes, not that the peers have received them.
void TPipeServer::WaitUntilWriteQueuesEmpty(int32_t seconds) {
  for (int64_t pass = 0; pass < 20 * static_cast<int64_t>(seconds); ++pass) {
    if (MaxWriteQueueCount() == 0) return;
    if (IsMainThread()) plat::MainLoop::Main().ProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Gives up silently, so the caller must ask PipeCreatedOK afterwards. With 120 ms it sleeps after
// the checks at 0, 50 and 100 and returns at 150.
void TPipeServer::WaitUntilActive(int32_t milliseconds) {
  for (int64_t passes = 0; !PipeCreatedOK(); ++passes) {
    if (passes * 50 > milliseconds) return;
    if (IsMainThread()) plat::MainLoop::Main().ProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// FActive alone is not enough: StartListener sets it before the listener thread has opened the
// name.
bool TPipeServer::PipeCreatedOK() { return FActive && FListener && FListener->InstanceValid(); }

// The caller becomes the owner of the write and must free it. Null stands for an unknown pipe as
// well as for an empty queue.
PPipeWrite TPipeServer::DequeueWrite(uint32_t pipe) {
  std::lock_guard<std::recursive_mutex> lock(FCritical);
  TClientPipeEntry* entry = FindEntry(pipe);
  return entry ? entry->Queue->Dequeue() : nullptr;
}

// Runs on the main thread. The meaning of lParam depends on the message: an error code, a byte
// count or a block key. Handlers are copied before the call, so one may replace its own property
// while it runs.
void TPipeServer::NotifyWndProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  const auto pipe = static_cast<uint32_t>(wParam);
  switch (message) {
    case PIPE_NOTIFY_LISTENER_ERROR:
    case PIPE_NOTIFY_WORKER_ERROR: {
      if (FInShutDown) return;
      const TOnPipeError handler = FOPE;
      if (handler)
        handler(this, pipe, message == PIPE_NOTIFY_LISTENER_ERROR ? pcListener : pcWorker,
                static_cast<int32_t>(lParam));
      return;
    }
    case PIPE_NOTIFY_CONNECT: {
      const TOnPipeConnect handler = FOPC;
      if (handler) handler(this, pipe);
      return;
    }
    case PIPE_NOTIFY_DISCONNECT: {
      const TOnPipeDisconnect handler = FOPD;
      if (handler) handler(this, pipe);
      return;
    }
    case PIPE_NOTIFY_SENT: {
      const TOnPipeSent handler = FOPS;
      if (handler) handler(this, pipe, static_cast<uint32_t>(lParam));
      return;
    }
    case PIPE_NOTIFY_MESSAGE: {
      // The message is taken out in every case, also without a handler.
      std::string bytes;
      // Taking the block also gives its room back to the client's read gate; blocks left in the
      // table would in time stop the worker from reading.
      if (!FShared->TakeBlock(lParam, bytes) || bytes.empty()) return;
      const TOnPipeMessage handler = FOPM;
      if (!handler) return;
      // The stream owns the bytes and ends with this call, so a handler must copy whatever it
      // wants to keep.
      TAnsiMemoryStream stream(std::move(bytes));
      stream.SetPosition(0);
      handler(this, pipe, stream);
      return;
    }
    default:
      return;
  }
}

}  // namespace kw
