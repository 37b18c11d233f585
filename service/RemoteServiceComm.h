// The status record that the service broadcasts to every pipe client whenever its state
// changes, and the one notification routine through which each status line goes.
//
// Wire layout, 796 bytes, little-endian, no padding:
//     0  8  LocalTime         double, days since 1899-12-30 (local time of the line)
//     8  8  RunningSince      double, same encoding (creation of the service object)
//    16  4  ExitCode          int32, always 0
//    20  4  ErrorAddr         uint32, always 0
//    24  4  CurrentActionRow  int32, 1-4 (0 before the first line)
//    28 256 LastSuccess       length byte + 255 bytes of 8-bit text
//   284 256 LastError         length byte + 255 bytes, always empty
//   540 256 CurrentAction     length byte + 255 bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kw {

constexpr size_t StatusRecordSize = 796;
constexpr size_t StatusTextMax = 255;
using TStatusRecordBytes = std::array<uint8_t, StatusRecordSize>;

// Rows of CurrentActionRow.
constexpr int32_t RowLifecycle = 1;  // lifecycle, scan-cycle start and failures, options
constexpr int32_t RowPackages = 2;   // packages and deletion of finished request files
constexpr int32_t RowFolders = 3;    // folder checks and folder monitors
constexpr int32_t RowRequests = 4;   // request processing

struct tStatusRecord {
  double LocalTime = 0;
  double RunningSince = 0;
  int32_t ExitCode = 0;
  uint32_t ErrorAddr = 0;
  int32_t CurrentActionRow = 0;
  std::string LastSuccess;    // 8-bit text, at most 255 bytes
  std::string LastError;      // 8-bit text, at most 255 bytes
  std::string CurrentAction;  // 8-bit text, at most 255 bytes

  // The wire form; texts longer than 255 bytes are cut, bytes behind a text are zero.
  TStatusRecordBytes Encode() const;
  // False unless exactly StatusRecordSize bytes are given.
  static bool Decode(const uint8_t* data, size_t size, tStatusRecord& record);
};

// Text in the system's 8-bit code page, cut to 255 bytes.
std::string StatusText(std::u16string_view text);

// Hands one encoded record to every pipe client (the pipe server's Broadcast).
using TStatusBroadcast = std::function<void(const uint8_t* buffer, size_t count)>;

// The record and its lock: one notification changes the record and hands a copy of it to the
// broadcast as one unit, so no client sees the text of one line with the row of another.
class TStatusNotifier {
 public:
  TStatusNotifier() = default;
  TStatusNotifier(const TStatusNotifier&) = delete;
  TStatusNotifier& operator=(const TStatusNotifier&) = delete;

  // An empty broadcast sends nothing (no pipe server, or not active).
  void SetBroadcast(TStatusBroadcast broadcast);
  void SetRunningSince(double dateTime);
  // Stamps LocalTime; a non-empty text becomes CurrentAction with its row; then broadcasts.
  void NotifyPipe(int32_t actionRow, std::u16string_view msg);
  void SetLastSuccess(std::u16string_view text);
  void SetLastSuccessBytes(std::string_view text);
  tStatusRecord Snapshot() const;

 private:
  mutable std::mutex FLock;
  tStatusRecord FRecord;
  TStatusBroadcast FBroadcast;
};

}  // namespace kw
