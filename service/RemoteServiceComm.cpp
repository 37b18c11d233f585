/*
 * Converts the status record to its fixed 796-byte wire form and back, and keeps the live record
 * that status lines update. NotifyPipe stamps the record, encodes it and hands the bytes to the
 * broadcast under FLock, which the setters and Snapshot also take. The setters send nothing
 * themselves, so a new LastSuccess or RunningSince reaches clients with the next NotifyPipe.
 */
#include "service/RemoteServiceComm.h"

#include <cstring>

#include "platform/system/Time.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

void PutU32(uint8_t* at, uint32_t v) {
  // Shifting makes the byte order independent of the host: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutU64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

uint64_t GetU64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

void PutDouble(uint8_t* at, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  PutU64(at, bits);
}

double GetDouble(const uint8_t* at) {
  const uint64_t bits = GetU64(at);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The cap at 255 lets the length fit its single byte. Bytes behind the text are not written, so
// the caller must supply a zeroed area.
void PutShortString(uint8_t* at, const std::string& s) {
  const size_t n = s.size() < StatusTextMax ? s.size() : StatusTextMax;
  at[0] = static_cast<uint8_t>(n);
  std::memcpy(at + 1, s.data(), n);
}

std::string GetShortString(const uint8_t* at) { return std::string(reinterpret_cast<const char*>(at + 1), at[0]); }

// Each text field takes 256 bytes, so 28 + 256 = 284, 284 + 256 = 540, and 540 + 256 = 796 ends
// the record.
constexpr size_t kLocalTime = 0, kRunningSince = 8, kExitCode = 16, kErrorAddr = 20, kRow = 24, kLastSuccess = 28,
                 kLastError = 284, kCurrentAction = 540;

}  // namespace

TStatusRecordBytes tStatusRecord::Encode() const {
  TStatusRecordBytes b{};
  PutDouble(&b[kLocalTime], LocalTime);
  PutDouble(&b[kRunningSince], RunningSince);
  PutU32(&b[kExitCode], static_cast<uint32_t>(ExitCode));
  PutU32(&b[kErrorAddr], ErrorAddr);
  PutU32(&b[kRow], static_cast<uint32_t>(CurrentActionRow));
  PutShortString(&b[kLastSuccess], LastSuccess);
  PutShortString(&b[kLastError], LastError);
  PutShortString(&b[kCurrentAction], CurrentAction);
  return b;
}

bool tStatusRecord::Decode(const uint8_t* data, size_t size, tStatusRecord& r) {
  // This exact size check bounds all the reads below: even a length byte of 255 at offset 540 ends
  // at byte 795. On failure r stays untouched.
  if (data == nullptr || size != StatusRecordSize) return false;
  r.LocalTime = GetDouble(data + kLocalTime);
  r.RunningSince = GetDouble(data + kRunningSince);
  r.ExitCode = static_cast<int32_t>(GetU32(data + kExitCode));
  r.ErrorAddr = GetU32(data + kErrorAddr);
  r.CurrentActionRow = static_cast<int32_t>(GetU32(data + kRow));
  r.LastSuccess = GetShortString(data + kLastSuccess);
  r.LastError = GetShortString(data + kLastError);
  r.CurrentAction = GetShortString(data + kCurrentAction);
  return true;
}

std::string StatusText(std::u16string_view text) {
  std::string s = plat::WideToAnsi(text);
  if (s.size() > StatusTextMax) s.resize(StatusTextMax);
  return s;
}

void TStatusNotifier::SetBroadcast(TStatusBroadcast broadcast) {
  std::lock_guard<std::mutex> guard(FLock);
  FBroadcast = std::move(broadcast);
}

void TStatusNotifier::SetRunningSince(double dateTime) {
  std::lock_guard<std::mutex> guard(FLock);
  FRecord.RunningSince = dateTime;
}

void TStatusNotifier::NotifyPipe(int32_t actionRow, std::u16string_view msg) {
  // Converted before the lock is taken; only the record change and the hand-over are inside.
  const std::string text = msg.empty() ? std::string() : StatusText(msg);
  const double now = plat::NowLocalDateTime();
  std::lock_guard<std::mutex> guard(FLock);
  FRecord.LocalTime = now;
  // An empty message only refreshes LocalTime; the previous action and its row stay and are sent
  // again.
  if (!msg.empty()) {
    FRecord.CurrentAction = text;
    FRecord.CurrentActionRow = actionRow;
  }
  if (FBroadcast) {
    const TStatusRecordBytes bytes = FRecord.Encode();
    try {
      // Runs with FLock held, so the broadcast must not call back into this notifier: the mutex is
      // not recursive. The bytes are a local array, valid only during the call.
      FBroadcast(bytes.data(), bytes.size());
    } catch (...) {
      // A failed broadcast changes nothing here; the pipe server deals with its clients.
    }
  }
}

void TStatusNotifier::SetLastSuccess(std::u16string_view text) { SetLastSuccessBytes(StatusText(text)); }

void TStatusNotifier::SetLastSuccessBytes(std::string_view text) {
  std::lock_guard<std::mutex> guard(FLock);
  FRecord.LastSuccess.assign(text.substr(0, StatusTextMax));
}

tStatusRecord TStatusNotifier::Snapshot() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FRecord;
}

}  // namespace kw
