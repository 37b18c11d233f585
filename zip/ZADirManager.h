// The directory manager: turns an archive stream into the in-memory directory and back. It
// finds the end records (Zip64 ones included), reads the central directory, rebuilds the
// directory from local headers when there is no usable one, recognises a self-extractor
// stub in front of the archive and shifts the entry offsets for it, and writes the
// directory and end records when the archive changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zip/ZADirArray.h"
#include "zip/ZARecords.h"

namespace kw {

class TStream;
class TZABaseArchiver;

class TZADirManager {
 public:
  TZADirManager(TStream* stream, TZABaseArchiver* archiver, bool create);
  ~TZADirManager();
  TZADirManager(const TZADirManager&) = delete;
  TZADirManager& operator=(const TZADirManager&) = delete;

  void LoadDir();
  // Writes the directory at the known directory start (noSearch: at the end of the stream),
  // cutting the stream there first. A non-nil stream replaces the manager's stream first.
  void SaveDir(TStream* stream, bool noSearch);
  // The end-record search (fills CentralDirEnd and ArchiveComment when it finds one). With
  // OpenCorruptedArchives set it answers True whatever it found.
  bool HasCentralDirEnd();
  bool IsSFXArchive() const;
  bool IsEncrypted() const;
  // Adds StubSize to the local header offset of every entry (moving it into the Zip64 value
  // when it no longer fits 32 bits).
  void ApplyStubOffset();
  // Appends the other manager's tagged entries with offsets shifted by CentralDirOffset.
  void MergeWith(TZADirManager& other);

  // The end-record search on its own: the record's position, -1 when none passes.
  static int64_t FindCentralDirEnd(TStream& stream, TZAZipCentralDirEnd& record, std::string& comment);

  TStream* FCompressedStream;
  bool FCreate;
  bool FIsCustomStream;
  TZABaseArchiver* FArc;
  std::unique_ptr<TZADirArray> RBCDir;
  std::unique_ptr<TZADirArray> CDir;
  std::string ArchiveComment;
  TZAZip64CentralDirEndLocator Zip64CentralDirEndLocator{};
  TZAZip64CentralDirEnd Zip64CentralDirEnd{};
  TZAZipCentralDirEnd CentralDirEnd{};
  int64_t StubSize = 0;
  bool FZip64 = false;
  int64_t CentralDirOffset = 0;
  // The directory was rebuilt from local headers on the last LoadDir.
  bool Rebuilt = false;

 private:
  void ResetDir();
  bool Multivolume() const;
  // Reads the entries of the central directory; false when the count or sizes cannot be
  // right (the caller then rebuilds).
  bool ReadEntries(int64_t position, uint64_t count, uint64_t size, bool countUnknown);
  void ReadEntriesFromVolumes(int64_t position, int count);
  // Reads on into the next volumes when the current one ends.
  void ReadAcrossVolumes(void* buffer, int64_t count);
  void RebuildFromLocalHeaders(bool hasEndRecord);
  int64_t FirstLocalHeaderPosition();
  void DetectStub(int64_t dirPosition, int64_t recordedDirOffset);
  void ReadExact(int64_t position, void* buffer, int64_t count);
  void WriteAll(const void* data, int64_t count, int64_t keepTogether);
};

}  // namespace kw
