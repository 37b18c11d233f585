// The archiver object: the whole engine state of one archive (file name, options, masks,
// password, directory manager, volume state, progress counters, event handlers), its
// properties and the dispatchers that raise its events, and the volume logic that opens an
// archive as one file or as a split set and cuts written bytes into volumes
// (ZAVolumes.cpp). TZipArchiver is the concrete class programs create.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/BeneathPaths.h"
#include "zip/ZADirArray.h"
#include "zip/ZAOptions.h"
#include "zip/ZARecords.h"
#include "zip/ZAStreams.h"
#include "zip/ZAUtils.h"

namespace kw {

class TZABaseArchiver;
class TZADirManager;
class TZACoveredSpans;
struct TZACommitState;

using TZANotifyEvent = std::function<void(TZABaseArchiver* sender)>;
using TZAProgressEvent = std::function<void(TZABaseArchiver* sender, double progress, TZAProcessOperation operation,
                                            TZAProgressPhase phase, bool& cancel)>;
using TZAFileProgressEvent =
    std::function<void(TZABaseArchiver* sender, const std::u16string& fileName, double progress,
                       TZAProcessOperation operation, TZAProgressPhase phase, bool& cancel)>;
using TZACopyTempFileProgressEvent =
    std::function<void(TZABaseArchiver* sender, double progress, TZAProgressPhase phase, bool& cancel)>;
using TZAConfirmOverwriteEvent = std::function<void(TZABaseArchiver* sender, const std::u16string& sourceFileName,
                                                    std::u16string& destFileName, bool& confirm)>;
using TZAConfirmProcessFileEvent = std::function<void(TZABaseArchiver* sender, const std::u16string& fileName,
                                                      TZAProcessOperation operation, bool& confirm)>;
using TZAOnPasswordEvent = std::function<void(TZABaseArchiver* sender, const std::u16string& fileName,
                                              std::string& newPassword, bool& skipFile)>;
using TZAProcessFileFailureEvent =
    std::function<void(TZABaseArchiver* sender, const std::u16string& fileName, TZAProcessOperation operation,
                       int32_t nativeError, int32_t errorCode, const std::u16string& errorMessage, TZAAction& action)>;
using TZAOnRequestBlankVolumeEvent =
    std::function<void(TZABaseArchiver* sender, int32_t volumeNumber, std::u16string& volumeFileName, bool& cancel)>;
using TZAOnRequestFirstVolumeEvent =
    std::function<void(TZABaseArchiver* sender, std::u16string& volumeFileName, bool& cancel)>;
using TZAOnRequestLastVolumeEvent = TZAOnRequestFirstVolumeEvent;
using TZAOnRequestMiddleVolumeEvent = TZAOnRequestBlankVolumeEvent;
// Opens a file of an archive being read (the archive itself or a volume of its set) in the
// engine's place: the handler may hand over a stream it opened (stream), or refuse the file
// with the Windows error why (refused), which ends the request with code 45. Left as they are,
// the engine opens the file by its name.
using TZAOnOpenArchiveFileEvent = std::function<void(TZABaseArchiver* sender, const std::u16string& fileName,
                                                     std::unique_ptr<TStream>& stream, uint32_t& refused)>;
using TZAOnDiskFullEvent = std::function<void(TZABaseArchiver* sender, int32_t volumeNumber,
                                              const std::u16string& volumeFileName, bool& cancel)>;
using TZAProcessVolumeFailureEvent =
    std::function<void(TZABaseArchiver* sender, TZAProcessOperation operation, int32_t volumeNumber,
                       const std::u16string& volumeFileName, bool& cancel)>;
using TZAOnStoreFileEvent = std::function<void(TZABaseArchiver* sender, std::u16string& fileName, uint32_t& fileAttr,
                                               std::string& comment, const std::u16string& originalFileName)>;
using TZAOnExtractFileEvent = std::function<void(TZABaseArchiver* sender, std::u16string& fileName,
                                                 uint32_t& fileAttr, const std::string& comment)>;

// Open modes of the archive file.
constexpr uint16_t ZAModeReadWrite = fmOpenReadWrite | fmShareDenyWrite;  // 34
constexpr uint16_t ZAModeReadOnly = fmOpenRead | fmShareDenyNone;         // 64
constexpr uint16_t ZAModeCreate = fmCreate;                               // 65280

// How often one volume request asks again for a file that does not exist (or, spanning, an
// empty name) before it ends with code 45.
constexpr int ZAMaxVolumeRequests = 10;

// The plain owned-component base: an owner and a name.
class TZAComponent {
 public:
  explicit TZAComponent(TZAComponent* owner) : FOwner(owner) {}
  virtual ~TZAComponent() = default;
  TZAComponent(const TZAComponent&) = delete;
  TZAComponent& operator=(const TZAComponent&) = delete;

  TZAComponent* Owner() const { return FOwner; }
  const std::u16string& Name() const { return FName; }
  void SetName(std::u16string_view name) { FName = name; }

 private:
  TZAComponent* FOwner;
  std::u16string FName;
};

// --- entry selection (ZAProcessItems.cpp) ---
// The search state of FindFirst / FindNext. The mask is kept whole, however long it is.
struct TInternalSearchRec {
  int32_t ItemNo = 0;
  std::u16string CFindMask;
  bool FWildCards = false;
  int32_t FFindAttr = 0;
  std::u16string ExclusionMask;
  bool UseProperties = false;
};

// One entry found by FindFirst / FindNext.
struct TZAArchiveItem {
  std::u16string FileName;    // name part
  std::u16string StoredPath;  // folder part, "\" separators, with a trailing backslash
  int64_t CompressedSize = 0;
  int64_t UncompressedSize = 0;
  double CompressionRate = 0;
  bool Encrypted = false;
  uint16_t LastModFileDate = 0;
  uint16_t LastModFileTime = 0;
  uint32_t CRC = 0;
  uint32_t ExternalFileAttributes = 0;
  std::string Comment;
  TInternalSearchRec Handle;
};

// The wildcard test of one name against one mask ("*.*" is "*"; a mask ending in "." takes
// names without an extension).
bool NameMatchesMask(std::u16string_view name, std::u16string_view mask);
// No hidden, system, volume or folder bit in attr that searchAttr lacks.
bool AttributesMatch(uint32_t attr, int32_t searchAttr);

class TZABaseArchiver : public TZAComponent {
 public:
  explicit TZABaseArchiver(TZAComponent* owner = nullptr);
  ~TZABaseArchiver() override;

  // --- published properties ---
  bool ExtractCorruptedFiles() const { return FExtractCorruptedFiles; }
  void SetExtractCorruptedFiles(bool v) { FExtractCorruptedFiles = v; }
  TZACompressionLevel CompressionLevel() const { return FCompressionLevel; }
  void SetCompressionLevel(TZACompressionLevel level);
  uint8_t CompressionMode() const { return FCompressionMode; }
  void SetCompressionMode(uint8_t mode);  // 10 or more: EZAException 5
  int32_t ProcessedFileCount() const { return FProcessedFileCount; }
  int32_t TimeSkippedCount() const { return FTimeSkippedCount; }
  // " 5.02", formatted without the process's locale.
  std::u16string CurrentVersion() const;
  void SetCurrentVersion(std::u16string_view) {}
  const std::string& Password() const { return FPassword; }
  virtual void SetPassword(const std::string& value);
  // Takes the place of an empty password before an AES entry is opened. Set by whoever
  // configures the engine; empty by default.
  const std::string& FallbackPassword() const { return FFallbackPassword; }
  void SetFallbackPassword(const std::string& value) { FFallbackPassword = value; }
  const std::u16string& FileName() const { return FFileName; }
  void SetFileName(std::u16string_view v) { FFileName = v; }
  const std::u16string& BaseDir() const { return FBaseDir; }
  // A new base folder forgets the one held for the old.
  void SetBaseDir(std::u16string_view v) {
    FBaseDir = v;
    FBaseFolder = plat::BeneathFolder();
  }
  // The base folder as the caller holds it open: an extraction puts relative names beneath
  // this descriptor and never opens the base folder by its path. Set after SetBaseDir.
  void SetBaseFolder(const plat::BeneathFolder& folder) { FBaseFolder = folder; }
  const std::u16string& TempDir() const { return FTempDir; }
  void SetTempDir(std::u16string_view v) { FTempDir = v; }
  TZASpanningMode SpanningMode() const { return FSpanningMode; }
  // Refused while an archive is open.
  void SetSpanningMode(TZASpanningMode mode);
  TZASpanningOptions& SpanningOptions() { return *FSpanningOptions; }
  const std::u16string& SFXStub() const { return FSFXStub; }
  void SetSFXStub(std::u16string_view v) { FSFXStub = v; }
  TZAOptions& Options() { return *FOptions; }
  std::vector<std::u16string>& FileMasks() { return FFileMasks; }
  void SetFileMasks(const std::vector<std::u16string>& v) { FFileMasks = v; }
  std::vector<std::u16string>& ExclusionMasks() { return FExclusionMasks; }
  void SetExclusionMasks(const std::vector<std::u16string>& v) { FExclusionMasks = v; }
  std::vector<std::u16string>& NoCompressionMasks() { return FNoCompressionMasks; }
  void SetNoCompressionMasks(const std::vector<std::u16string>& v) { FNoCompressionMasks = v; }
  bool InMemory() const { return FInMemory; }
  void SetInMemory(bool value);
  TZip64Mode Zip64Mode() const { return FZip64Mode; }
  void SetZip64Mode(TZip64Mode v) { FZip64Mode = v; }
  bool UnicodeFilenames() const { return FUnicodeFilenames; }
  void SetUnicodeFilenames(bool v) { FUnicodeFilenames = v; }
  TZACryptoAlgorithm EncryptionMethod() const { return FZACryptoAlgorithm; }
  void SetEncryptionMethod(TZACryptoAlgorithm v) { FZACryptoAlgorithm = v; }

  TZANotifyEvent AfterOpen;
  TZAFileProgressEvent OnFileProgress;
  TZAProgressEvent OnOverallProgress;
  TZACopyTempFileProgressEvent OnCopyTempFileProgress;
  TZAConfirmOverwriteEvent OnConfirmOverwrite;
  TZAConfirmProcessFileEvent OnConfirmProcessFile;
  TZAOnPasswordEvent OnPassword;
  TZAProcessFileFailureEvent OnProcessFileFailure;
  TZAOnRequestBlankVolumeEvent OnRequestBlankVolume;
  TZAOnRequestFirstVolumeEvent OnRequestFirstVolume;
  TZAOnRequestLastVolumeEvent OnRequestLastVolume;
  TZAOnRequestMiddleVolumeEvent OnRequestMiddleVolume;
  TZAOnDiskFullEvent OnDiskFull;
  TZAOnOpenArchiveFileEvent OnOpenArchiveFile;
  TZAOnStoreFileEvent OnStoreFile;
  TZAOnExtractFileEvent OnExtractFile;
  TZAProcessVolumeFailureEvent FOnProcessVolumeFailure;

  // --- public properties ---
  TZAVolumeNumberInfo& VolumeNumberInfo() { return *FVolumeNumberInfo; }
  int64_t Size();       // EZAException 13 when closed
  int32_t FileCount();  // entries that are not folders; 13 when closed
  bool Exists() const;
  bool InUpdate() const { return FUpdateCount > 0; }
  bool Active() const { return FActive; }
  std::string Comment() const;
  void SetComment(const std::string& comment);
  bool OpenCorruptedArchives() const { return FOpenCorruptedArchives; }
  void SetOpenCorruptedArchives(bool v) { FOpenCorruptedArchives = v; }
  // The directory manager of the open archive (nil while closed).
  TZADirManager* DirManager() const { return DMHandle.get(); }
  TStream* ArchiveStream() const { return FCompressedStream; }
  uint16_t ArchiveFileOpenMode() const { return FileOpenMode; }
  void SetArchiveFileOpenMode(uint16_t mode) { FileOpenMode = mode; }
  const std::u16string& CurrentVolumeFileName() const { return VolumeFileName; }

  // --- opening and closing ---
  // Opens the archive over a caller's stream, which the archiver never frees. With create
  // the stream is emptied and an empty directory is written.
  void OpenArchive(TStream* stream, bool create);
  // Frees the stream (unless it is the caller's) and the directory manager. A new archive to
  // which nothing was written gets its empty directory first, so that the file is valid.
  void CloseArchive();
  // Closes a new archive that was never written (see OpenArchive) without writing it: nothing
  // appears under its name. Any other archive is closed as CloseArchive does.
  void AbandonNewArchive();

  // --- virtual dispatchers ---
  virtual void UpdateCompressionMethod();
  virtual void DoOverallProgress(TZAProcessOperation operation, TZAProgressPhase phase, double progress, bool& cancel);
  virtual void DoFileProgress(const std::u16string& fileName, TZAProcessOperation operation, double progress,
                              TZAProgressPhase phase, bool& cancel);
  virtual void DoCopyTempFileProgress(double progress, TZAProgressPhase phase, bool& cancel);
  virtual void DoConfirmOverwrite(const std::u16string& sourceFileName, std::u16string& destFileName, bool& confirm);
  virtual void DoConfirmProcessFile(const std::u16string& fileName, TZAProcessOperation operation, bool& confirm);
  virtual void DoPassword(const std::u16string& fileName, std::string& newPassword, bool& skipFile);
  virtual void DoProcessFileFailure(const std::u16string& fileName, TZAProcessOperation operation,
                                    int32_t nativeError, int32_t errorCode, const std::u16string& errorMessage,
                                    TZAAction& action);
  virtual void DoRequestBlankVolume(int32_t volumeNumber, std::u16string& volumeFileName, bool& cancel);
  virtual void DoRequestFirstVolume(std::u16string& volumeFileName, bool& cancel);
  virtual void DoRequestLastVolume(std::u16string& volumeFileName, bool& cancel);
  virtual void DoRequestMiddleVolume(int32_t volumeNumber, std::u16string& volumeFileName, bool& cancel);
  virtual void DoDiskFull(int32_t volumeNumber, const std::u16string& volumeFileName, bool& cancel);
  virtual void DoProcessVolumeFailure(TZAProcessOperation operation, int32_t volumeNumber,
                                      const std::u16string& volumeFileName, bool& cancel);
  virtual void DoStoreFile(std::u16string& fileName, uint32_t& fileAttr, std::string& comment,
                           const std::u16string& originalFileName);
  virtual void DoExtractFile(std::u16string& fileName, uint32_t& fileAttr, const std::string& comment);

  // --- volumes (ZAVolumes.cpp) ---
  // File name of volume number (counted from 0; -1: the last) of the archive named name.
  std::u16string GetVolumeFileName(std::u16string_view name, int32_t number, bool checkExists);
  // Makes the described volume the open one; code 45 when it is refused.
  void RequestVolume(const TZAVolumeNumberInfo& description);
  void OpenVolumeFile(std::u16string_view name);
  void InternalOpenArchive();
  void CreateNewArchive();
  // Writes data into the volumes (without spanning or splitting: into stream in one call);
  // returns the bytes taken. The first keepTogether bytes of data (-1: none) go onto one
  // volume; with no data, the volume is changed when that many bytes would not fit.
  int64_t VolumeWrite(const void* data, int64_t count, TMemoryStream* buffer, int64_t keepTogether,
                      TZAVolumeNumberInfo& description, TStream*& stream);
  // The same; code 46 when fewer than count bytes were taken.
  void VolumeWriteAll(const void* data, int64_t count, TMemoryStream* buffer, int64_t keepTogether,
                      TZAVolumeNumberInfo& description, TStream*& stream);
  // Copies count bytes of source (0: all of it from its start) into the volumes in blocks of
  // 1,000,000 bytes.
  void VolumeCopyFrom(TStream& source, int64_t count, bool progress, TZAVolumeNumberInfo& description,
                      TStream*& stream);
  // After the directory went into a volume that is not the archive's own file: that volume
  // gets the archive's name and becomes the archive stream again.
  void FinishLastVolume();
  static bool IsRemovableDrive(std::u16string_view path);

  // --- entry data (ZACompression.cpp) ---
  // Stores size bytes of source (negative: all of it from position) as the data of item at
  // dest's position and fills item's sizes, CRC and method. False when cancelled.
  bool CompressItem(TStream& source, TStream& dest, TDirItem& item, int64_t size, int64_t position);
  // Decodes the entry whose local header archiveStream stands at into outStream (count 0:
  // the whole entry, else count bytes from startPosition). False when a check failed, the
  // method is unsupported, the data is damaged, the operation was cancelled or the entry was
  // skipped (FSkipFile). Never writes more than the entry's declared size.
  bool ExtractItem(TStream& archiveStream, TStream& outStream, TDirItem& item, uint32_t count,
                   int64_t startPosition);
  // Writes all count bytes; a short write raises the disk-full event and tries again, and a
  // cancel there sets FProgressCancel and answers False.
  virtual bool WriteWithRetry(TStream& dest, const void* data, int64_t count);

  // --- entry selection and the extract and test loop (ZAProcessItems.cpp) ---
  bool FindFirst(TZAArchiveItem& F);
  bool FindFirst(const std::u16string& FileMask, TZAArchiveItem& F, int32_t SearchAttr,
                 const std::u16string& ExclusionMask);
  bool FindNext(TZAArchiveItem& F);
  void TagEntries();
  void TagEntriesByMask(const std::u16string& FileMask, int32_t SearchAttr, const std::u16string& ExclusionMask);
  // Runs operation over the tagged entries (itemIndex -1), or over entry itemIndex alone.
  // A failure of one entry goes to OnProcessFileFailure, never to the caller.
  void ProcessItems(TZAProcessOperation operation, int32_t itemIndex);
  // Decodes entry index into dest (count 0: all of it, else count bytes from startPosition).
  void ExtractEntryToStream(int32_t index, TStream& dest, uint32_t count, int64_t startPosition);
  void ExtractEntryToFile(int32_t index, const std::u16string& name, const std::u16string& destDir);
  // The folder a name of this run is placed beneath (rootPath: the target folder of a
  // relative name, or the mapped root of an absolute one), opened on first use and held for
  // the run; create: a missing target folder is made first. Not open, with error, when it
  // cannot be had.
  plat::BeneathFolder HeldRoot(const std::u16string& rootPath, bool relative, bool create, uint32_t& error);
  // An entry's DOS date-time (local) as a file time; false when it is no valid time.
  bool EntryFileTime(uint32_t dos, plat::FileTime& when);
  void TestEntry(int32_t index, const std::u16string& name);
  void DeleteEntry(int32_t index);
  void RemoveEntry(int32_t index);
  void UpdateEntryFromFile(int32_t index, const std::u16string& name, const std::u16string& destDir);

  // --- reading operations (ZAOperations.cpp) ---
  void ExtractFiles();
  void ExtractFiles(const std::u16string& FileMask, int32_t SearchAttr, const std::u16string& ExclusionMask);
  void TestFiles();
  void TestFiles(const std::u16string& FileMask, int32_t SearchAttr, const std::u16string& ExclusionMask);
  void ExtractToStream(const std::u16string& FileName, TStream* Stream);
  void ExtractToBuffer(const std::u16string& FileName, void* Buffer, uint32_t Count, int64_t StartPosition);
  // The entry's bytes as they are.
  void ExtractToString(const std::u16string& FileName, std::string& Text);
  bool IsFilePasswordValid(const std::u16string& FileName, const std::string& Password);
  bool IsValidArchiveFile();

  // --- opening (ZAOpenArchive.cpp) ---
  // Chooses the mode: read-write when the file can be opened so, read only when not, create
  // when it does not exist.
  void OpenArchive();
  // A new plain archive on disk (mode create) is held in memory until its first commit or
  // its close, and then written beside its final name and renamed into place.
  void OpenArchive(uint16_t mode);
  // True opens (OpenArchive without arguments), False closes; nothing when unchanged.
  void SetActive(bool value);

  // --- transactions and write operations (ZAUpdateOperations.cpp) ---
  void BeginUpdate();
  // The outer call commits. A commit that left out an entry nobody heard of (no
  // OnProcessFileFailure handler), or that a full disk cancelled, raises after it finished
  // or rolled back.
  void EndUpdate();
  // Ends the transaction without writing; the entry list goes back to the rollback copy.
  void CancelUpdate();
  void AddFiles();
  void AddFiles(const std::u16string& fileMask, int32_t searchAttr, const std::u16string& exclusionMask);
  void MoveFiles();
  void MoveFiles(const std::u16string& fileMask, int32_t searchAttr, const std::u16string& exclusionMask);
  void DeleteFiles();
  void DeleteFiles(const std::u16string& fileMask, int32_t searchAttr, const std::u16string& exclusionMask);
  void UpdateFiles();
  void UpdateFiles(const std::u16string& fileMask, int32_t searchAttr, const std::u16string& exclusionMask);
  // dateTime: local days since 1899-12-30; 0 means now. count < 0: the rest of the stream.
  void AddFromStream(const std::u16string& fileName, TStream* stream, bool copyToBuffer, int64_t position,
                     int64_t count, uint32_t attr, double dateTime);
  void AddFromBuffer(const std::u16string& fileName, const void* buffer, int32_t count, uint32_t attr,
                     double dateTime);
  // The text is stored as UTF-8.
  void AddFromString(const std::u16string& fileName, const std::u16string& text, uint32_t attr, double dateTime);
  // True when a progress handler cancelled.
  bool FastFileAppend(TFileStream& outFileStream, TFileStream& inFileStream, const std::u16string& fileName);
  void MakeSFX(const std::u16string& sfxFileName);
  void RenameFile(const std::u16string& oldName, const std::u16string& newName);
  void ChangeFilesAttr(const std::u16string& fileMask, uint32_t newAttr);
  void ChangeFilesIntAttr(const std::u16string& fileMask, uint32_t newAttr);
  void ChangeFilesComment(const std::u16string& fileMask, const std::string& newComment);
  void RepairArchive(const std::u16string& outputFileName);
  // Refills entry index from the disk file and marks it for storing anew (poUpdate).
  void PrepareEntryUpdate(int32_t index, const std::u16string& fileName);

  // --- adding (ZAAddFiles.cpp) ---
  void CollectFilesToAdd(const std::vector<std::u16string>& masks, int32_t searchAttr,
                         const std::vector<std::u16string>& exclusions, bool move, bool recurse);
  void SearchFiles(const std::u16string& dir, const std::u16string& startDir, const std::u16string& mask,
                   const std::u16string& currentDir, bool recurse);
  void ResolveAddMask(const std::u16string& mask, const std::u16string& baseDir, std::u16string& full,
                      bool& isRelative);
  bool FileMatchesMask(const std::u16string& fileName, const std::u16string& mask, bool isDir);
  bool CheckFoundFile(const TZASearchRec& sr, const std::u16string& folder, const std::u16string& startDir,
                      const std::u16string& currentDir);
  void AddFoundFile(const std::u16string& fileName, const std::u16string& startDir, const TZASearchRec& sr);
  // Index of the new or replaced entry; -1 when nothing was added.
  int32_t AddEntry(const std::u16string& fileName, const std::u16string& baseDir, double dateTime, uint32_t attr,
                   bool fromDisk);
  void FillEntryFromSource(int32_t index, const std::u16string& fileName, double dateTime, uint32_t attr,
                           bool fromDisk);

  // --- committing (ZACommitUpdate.cpp) ---
  void CommitUpdate();
  // Where the rewritten tail of the archive begins; start may move back (ZACommitUpdate.cpp).
  int64_t TailStart(int& start) const;
  // False when the entry was not stored; action tells the commit loop to retry or stop.
  bool StoreEntry(int32_t index, TZAAction& action);
  void CopyEntry(int32_t index, TStream& backup, int64_t tailStart);
  void RollbackUpdate();
  // A new empty file "FC..." in TempDir (or the private temp folder).
  std::u16string MakeTempArchiveName();

 protected:
  friend class TZADirManager;
  friend struct ZAEntryData;
  friend struct ZACommit;

  void OpenPlainArchive();
  void OpenExeArchive();
  void DetectSpanningMode(bool found);
  void FreeArchiveStream();
  bool SelfExtractorName(std::u16string_view name) const;
  // The existing file of a volume name, found without regard to case; empty when missing.
  static std::u16string ExistingVolumeFile(std::u16string_view name);
  void RequestVolumeForReading(const TZAVolumeNumberInfo& description);
  void RequestVolumeForWriting(const TZAVolumeNumberInfo& description);
  void CheckOpen() const;

  // --- selection and reading helpers (ZAProcessItems.cpp, ZAOperations.cpp) ---
  bool FindEntry(TZAArchiveItem& F);
  bool EntryMatchesSearch(int32_t index, const TZAArchiveItem& F);
  // The entry index of an exact stored name, else of the first entry the name finds as a
  // mask; EZAException 15 when there is none.
  int32_t FindEntryForExtract(const std::u16string& fileName);
  void CheckReadOperation();
  // ExtractFiles and TestFiles: every tagged entry, or the entries a mask selects.
  void ProcessAllTagged(TZAProcessOperation operation);
  void ProcessMatching(TZAProcessOperation operation, const std::u16string& FileMask, int32_t SearchAttr,
                       const std::u16string& ExclusionMask);

  std::u16string FCurrentDir;
  // While an extract or test loop runs: the archive bytes its entries took (no two may share
  // any), and the index of the entry being decoded.
  TZACoveredSpans* FCovered = nullptr;
  int32_t FCoveringEntry = -1;
  int32_t FUpdateCount = 0;
  bool FActive = false;
  bool isZIPFormat = false;
  bool IsCustomStream = false;
  std::u16string FFileName;
  std::u16string VolumeFileName;
  std::unique_ptr<TZAVolumeNumberInfo> FVolumeNumberInfo;
  uint16_t FileOpenMode = ZAModeReadOnly;
  std::u16string FTempDir;
  std::u16string FBaseDir;
  plat::BeneathFolder FBaseFolder;
  // The folders an extraction run writes beneath (the base folder, each mapped root of an
  // absolute name), each opened once for the whole run.
  std::vector<std::pair<std::u16string, plat::BeneathFolder>> FHeldRoots;
  // The folder the last extracted entry went to (its root and names as the key), held on for
  // the next entry of the same folder.
  std::pair<std::u16string, plat::BeneathFolder> FLastEntryFolder;
  // The last hour of a DOS time turned into a file time (the time zone's offset holds for a
  // whole hour): the next entry of that hour needs no conversion through the time zone.
  uint32_t FLastEntryHour = 0xFFFFFFFFu;
  plat::FileTime FLastEntryHourTime = 0;
  std::u16string FSFXStub;
  std::unique_ptr<TZAOptions> FOptions;
  std::vector<std::u16string> FFileMasks, FExclusionMasks, FNoCompressionMasks;
  bool FInMemory = false;
  int32_t FProcessedFileNo = 0;
  int32_t FProcessedFileCount = 0;
  int64_t FProcessedFilesTotalSize = 0;
  int64_t FProcessedFilesSize = 0;
  int32_t FTimeSkippedCount = 0;
  bool FProgressCancel = false;
  bool FProgressEnabled = false;
  bool FSkipFile = false;
  TZASpanningMode FSpanningMode = smNone;
  std::unique_ptr<TZASpanningOptions> FSpanningOptions;
  bool FExtractCorruptedFiles = false;
  bool FOpenCorruptedArchives = true;
  bool FUnicodeFilenames = true;
  int64_t FProgress = 0;
  int64_t FProgressMax = 0;
  bool FNoProgress = false;
  bool FSuppressPasswordEvent = false;
  bool FUpdated = false;
  std::unique_ptr<TZADirManager> DMHandle;
  uint16_t FCompressionMethod = 0;
  TZACompressionAlgorithm FCompressionAlgorithm = caZLIB;
  TZACryptoAlgorithm FZACryptoAlgorithm = caPkzipClassic;
  uint8_t FCompressionMode = 0;
  TZACompressionLevel FCompressionLevel = clNone;
  std::string FPassword;
  std::string FFallbackPassword;
  // The open archive stream; owned unless IsCustomStream.
  TStream* FCompressedStream = nullptr;
  TZip64Mode FZip64Mode = zmAuto;

  // --- adding and committing ---
  // The collection running in CollectFilesToAdd.
  bool FCollectMove = false;
  int32_t FCollectSearchAttr = 0;
  std::vector<std::u16string> FCollectExclusions;
  // The archive's file (device, inode) while files are collected: never one of its entries,
  // whatever name or link leads to it.
  std::optional<std::pair<uint64_t, uint64_t>> FCollectArchiveId;
  // A new archive on disk whose bytes are still in memory (OpenArchive with mode create).
  bool FPendingCreate = false;
  // The commit in progress (ZACommitUpdate.cpp); nil outside CommitUpdate.
  TZACommitState* FCommit = nullptr;
  // Writes a pending new archive beside its name and renames it into place.
  void FinishPendingCreate();
};

// Compression level of a mode and the mode of a level.
TZACompressionLevel LevelOfMode(uint8_t mode);
uint8_t ModeOfLevel(TZACompressionLevel level);

}  // namespace kw
