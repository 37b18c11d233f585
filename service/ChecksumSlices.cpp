#include "service/ChecksumSlices.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs/BlockReads.h"
#include "platform/fs/File.h"
#include "platform/system/AlignedMemory.h"
#include "platform/system/Errors.h"
#include "platform/system/Md5.h"
#include "platform/threads/WorkerGroup.h"
#include "service/QvMD5Utils.h"

namespace kw {

namespace {

// Per hashing thread: its running digest and its read buffer.
struct THashState {
  plat::Md5 Md5;
  uint8_t* Buffer;
  THashState() : Buffer(static_cast<uint8_t*>(plat::AllocatePageAligned(ChecksumBlockBytes))) {}
  ~THashState() { plat::FreePageAligned(Buffer); }
  THashState(const THashState&) = delete;
  THashState& operator=(const THashState&) = delete;
};

// What an interruption test before a block says.
enum class TGoOn { Yes, Stop, Abandon };

// The chunks of a job: runs of whole slices, the last one possibly shorter.
struct TChunks {
  int64_t Slices = 1;  // per chunk
  int64_t Count = 0;
  explicit TChunks(const TSliceHashing& job) {
    Slices = job.WholeFile ? job.Count : std::max<int64_t>(1, ChecksumChunkBytes / job.SliceSize);
    Count = job.Count / Slices + (job.Count % Slices != 0 ? 1 : 0);
  }
  int64_t First(int64_t chunk) const { return chunk * Slices; }
  int64_t Length(int64_t chunk, int64_t total) const { return std::min(Slices, total - chunk * Slices); }
};

// Reads and hashes the slices first .. first + n - 1 (0-based) into out (16 bytes each; whole
// file: 16 bytes). report: on the calling thread, with its step labels and progress lines.
// goOn is asked before each block but the file's first.
uint32_t HashChunk(const TSliceHashing& job, int64_t first, int64_t n, THashState& state, uint8_t* out, bool report,
                   const std::function<TGoOn()>& goOn, TGoOn& interrupted) {
  std::string scratch;
  std::string& step = report && job.Step ? *job.Step : scratch;
  const int64_t sliceSize = job.SliceSize;
  const int64_t lastLength = job.Size - (job.Count - 1) * sliceSize;
  const int64_t start = first * sliceSize;
  const int64_t end = std::min(job.Size, (first + n) * sliceSize);
  int64_t slice = first + 1;  // the slice being fed (1-based)
  int64_t sliceFed = 0;       // its bytes fed so far
  uint8_t* digest = out;
  for (int64_t pos = start; pos < end;) {
    if (pos > 0) {
      interrupted = goOn();
      if (interrupted != TGoOn::Yes) return plat::ERROR_OPERATION_ABORTED;
    }
    const int64_t want = std::min(ChecksumBlockBytes, end - pos);
    if (report) step = "7";
    uint32_t error = job.ReadFault ? job.ReadFault(pos) : 0;
    const int64_t got = error ? -1 : plat::ReadFileAt(*job.File, pos, state.Buffer, static_cast<size_t>(want), error);
    if (report) step = "8";
    if (got != want) {
      if (report) step = "8a";
      if (got >= 0) error = 0;
      if (report) step = "8b";
      return error ? error : plat::ERROR_HANDLE_EOF;
    }
    pos += got;
    int64_t offset = 0;
    while (offset < got) {
      if (sliceFed == 0 && !job.WholeFile) {
        // The whole slices of full length in the buffer, in one go (many at a time where the
        // processor can).
        const int64_t fullSlices = lastLength == sliceSize ? job.Count : job.Count - 1;
        const int64_t run = std::min((got - offset) / sliceSize, fullSlices - (slice - 1));
        if (run > 0) {
          if (report) {
            step = "5";
            if (job.ProgressEvery > 0 && job.Progress) {
              for (int64_t s = ((slice - 1) / job.ProgressEvery + 1) * job.ProgressEvery; s < slice + run;
                   s += job.ProgressEvery)
                job.Progress(s);
            }
            step = "9";
          }
          plat::Md5Slices(state.Buffer + offset, static_cast<size_t>(sliceSize), static_cast<size_t>(run), digest);
          if (report) step = "9a";
          digest += run * MD5DigestSize;
          offset += run * sliceSize;
          slice += run;
          continue;
        }
      }
      if (sliceFed == 0 && report) {
        step = "5";
        if (job.ProgressEvery > 0 && slice % job.ProgressEvery == 0 && job.Progress) job.Progress(slice);
      }
      const int64_t length = slice < job.Count ? sliceSize : lastLength;
      const int64_t take = std::min(got - offset, length - sliceFed);
      if (report) step = "9";
      state.Md5.Update(state.Buffer + offset, static_cast<size_t>(take));
      offset += take;
      sliceFed += take;
      if (sliceFed == length) {
        if (!job.WholeFile) {
          state.Md5.Final(digest);
          digest += MD5DigestSize;
        }
        if (report) step = "9a";
        ++slice;
        sliceFed = 0;
      }
    }
  }
  if (job.WholeFile) state.Md5.Final(out);
  return 0;
}

// One thread: chunk after chunk, stored as they are done.
uint32_t HashOnThisThread(const TSliceHashing& job, const TChunks& chunks, bool& stopped) {
  THashState state;
  std::vector<uint8_t> digests(static_cast<size_t>(job.WholeFile ? MD5DigestSize : chunks.Slices * MD5DigestSize));
  const std::function<TGoOn()> goOn = [&] { return job.Stop && job.Stop() ? TGoOn::Stop : TGoOn::Yes; };
  for (int64_t c = 0; c < chunks.Count; ++c) {
    const int64_t first = chunks.First(c), n = chunks.Length(c, job.Count);
    TGoOn interrupted = TGoOn::Yes;
    const uint32_t error = HashChunk(job, first, n, state, digests.data(), true, goOn, interrupted);
    if (interrupted == TGoOn::Stop) {
      stopped = true;
      return plat::ERROR_OPERATION_ABORTED;
    }
    if (error) return error;
    job.Store(first, digests.data(), job.WholeFile ? 1 : n);
  }
  return 0;
}

// Several threads take chunks in file order; the calling thread stores each chunk's digests
// once it and all chunks before it are done. A window of slots bounds how far the threads
// run ahead of the stored digests.
class TParallelHashing {
 public:
  TParallelHashing(const TSliceHashing& job, const TChunks& chunks, int threads)
      : job_(job), chunks_(chunks), slots_(static_cast<size_t>(4 * threads)) {
    for (auto& s : slots_) s.Digests.resize(static_cast<size_t>(chunks.Slices * MD5DigestSize));
  }

  // Called by each hashing thread.
  void Work() {
    try {
      THashState state;
      while (!abort_.load()) {
        const int64_t c = next_.fetch_add(1);
        if (c >= chunks_.Count) break;
        TSlot* slot = nullptr;
        {
          std::unique_lock<std::mutex> lock(lock_);
          freed_.wait(lock, [&] { return abort_.load() || c < committed_ + Window(); });
          if (abort_.load()) break;
          slot = &slots_[static_cast<size_t>(c % Window())];
        }
        TGoOn interrupted = TGoOn::Yes;
        const std::function<TGoOn()> goOn = [&] {
          if (abort_.load() || c > firstFailed_.load()) return TGoOn::Abandon;
          if (job_.Stop && job_.Stop()) return TGoOn::Stop;
          return TGoOn::Yes;
        };
        const uint32_t error =
            HashChunk(job_, chunks_.First(c), chunks_.Length(c, job_.Count), state, slot->Digests.data(), false, goOn, interrupted);
        if (interrupted == TGoOn::Stop) {
          stopped_.store(true);
          Abort();
          break;
        }
        if (interrupted == TGoOn::Abandon) continue;  // an earlier chunk failed: this one does not count
        if (error) {
          int64_t seen = firstFailed_.load();
          while (c < seen && !firstFailed_.compare_exchange_weak(seen, c)) {
          }
        }
        {
          std::lock_guard<std::mutex> lock(lock_);
          slot->Chunk = c;
          slot->Error = error;
        }
        done_.notify_one();
      }
    } catch (...) {
      Abort();
      throw;
    }
  }

  // On the calling thread, while the hashing threads run.
  uint32_t Collect(bool& stopped) {
    for (int64_t c = 0; c < chunks_.Count; ++c) {
      TSlot* slot = &slots_[static_cast<size_t>(c % Window())];
      {
        std::unique_lock<std::mutex> lock(lock_);
        done_.wait(lock, [&] { return abort_.load() || slot->Chunk == c; });
        if (slot->Chunk != c || stopped_.load()) {
          // A stop, or a hashing thread's exception (Join passes it on).
          if (stopped_.load()) stopped = true;
          return plat::ERROR_OPERATION_ABORTED;
        }
      }
      if (slot->Error) return slot->Error;
      const int64_t first = chunks_.First(c), n = chunks_.Length(c, job_.Count);
      if (job_.ProgressEvery > 0 && job_.Progress) {
        for (int64_t s = (first / job_.ProgressEvery + 1) * job_.ProgressEvery; s <= first + n; s += job_.ProgressEvery)
          job_.Progress(s);
      }
      job_.Store(first, slot->Digests.data(), n);
      {
        std::lock_guard<std::mutex> lock(lock_);
        slot->Chunk = -1;
        ++committed_;
      }
      freed_.notify_all();
    }
    return 0;
  }

  // Ends the work of every hashing thread at its next block.
  void Abort() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      abort_.store(true);
    }
    freed_.notify_all();
    done_.notify_all();
  }

 private:
  struct TSlot {
    std::vector<uint8_t> Digests;  // written by the thread that took the chunk, read once it is done
    int64_t Chunk = -1;            // the chunk whose digests are here, once done
    uint32_t Error = 0;
  };
  int64_t Window() const { return static_cast<int64_t>(slots_.size()); }

  const TSliceHashing& job_;
  const TChunks& chunks_;
  std::vector<TSlot> slots_;  // chunk c in slot c % Window()
  std::atomic<int64_t> next_{0};
  std::atomic<bool> abort_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> firstFailed_{std::numeric_limits<int64_t>::max()};
  std::mutex lock_;  // guards the slots' Chunk and Error and committed_
  std::condition_variable done_, freed_;
  int64_t committed_ = 0;
};

}  // namespace

uint32_t HashSlices(const TSliceHashing& job, bool& stopped) {
  stopped = false;
  if (job.Count <= 0) return 0;
  const TChunks chunks(job);
  const int threads = job.WholeFile ? 1 : static_cast<int>(std::clamp<int64_t>(job.Threads, 1, chunks.Count));
  if (threads <= 1) return HashOnThisThread(job, chunks, stopped);

  TParallelHashing hashing(job, chunks, threads);
  plat::WorkerGroup group;
  uint32_t result = 0;
  try {
    if (group.Start(threads, [&](int) { hashing.Work(); }) == 0) return HashOnThisThread(job, chunks, stopped);
    result = hashing.Collect(stopped);
  } catch (...) {
    hashing.Abort();
    try {
      group.Join();
    } catch (...) {
    }
    throw;
  }
  // Whatever ended the collection (the last chunk, a failed one, a stop) ends the threads.
  hashing.Abort();
  group.Join();
  return result;
}

}  // namespace kw
