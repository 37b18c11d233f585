/*
 * Holds the archiver's settings, opens an archive over a caller's stream, closes it, and passes
 * events to the program's handlers. An open archive consists of FActive, DMHandle and
 * FCompressedStream together, and CheckOpen refuses work when one is missing. Changes gather in
 * the directory manager and reach the stream through CommitUpdate, which CloseArchive also calls,
 * so closing completes pending work. Each dispatcher supplies a default answer or raises an error
 * when its handler is not set, and translates names and volume numbers where the handler's view
 * differs from the engine's.
 */
#include "zip/ZABaseArchiver.h"

#include "zip/ZACommitUpdate.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZAUtils.h"

namespace kw {

namespace {

// The engine's version number times 100.
constexpr int kVersionHundredths = 502;

void Slashes(std::u16string& s, char16_t from, char16_t to) {
  for (char16_t& c : s)
    if (c == from) c = to;
}

}  // namespace

// Mode 0 and anything above 9 give clNone. The mapping loses detail: mode 5 is clNormal, and
// ModeOfLevel turns that back into 6.
TZACompressionLevel LevelOfMode(uint8_t mode) {
  if (mode >= 1 && mode <= 3) return clFastest;
  if (mode >= 4 && mode <= 6) return clNormal;
  if (mode >= 7 && mode <= 9) return clMax;
  return clNone;
}

uint8_t ModeOfLevel(TZACompressionLevel level) {
  switch (level) {
    case clFastest:
      return 1;
    case clNormal:
      return 6;
    case clMax:
      return 9;
    case clNone:
      break;
  }
  return 0;
}

TZABaseArchiver::TZABaseArchiver(TZAComponent* owner) : TZAComponent(owner) {
  FNoProgress = false;
  FOptions = std::make_unique<TZAOptions>();
  // Also sets the mode to 1 and the method to 0xFFFF. UpdateCompressionMethod is virtual, but
  // during construction the version of this class runs, so a derived class has to call its own
  // afterwards.
  SetCompressionLevel(clFastest);
  FActive = false;
  FZACryptoAlgorithm = caPkzipClassic;
  FExtractCorruptedFiles = false;
  FOpenCorruptedArchives = true;
  FSpanningMode = smNone;
  FSpanningOptions = std::make_unique<TZASpanningOptions>();
  FZip64Mode = zmAuto;
  FVolumeNumberInfo = std::make_unique<TZAVolumeNumberInfo>();
  FSuppressPasswordEvent = false;
  FUnicodeFilenames = true;
}

// An exception leaving a destructor would end the program, so the fallback just frees the stream.
// Overrides in a derived class are already gone here, and a commit run from this close uses the
// dispatchers of this class.
TZABaseArchiver::~TZABaseArchiver() {
  try {
    CloseArchive();
  } catch (...) {
    FreeArchiveStream();
  }
}

void TZABaseArchiver::SetCompressionLevel(TZACompressionLevel level) {
  FCompressionLevel = level;
  FCompressionMode = ModeOfLevel(level);
  UpdateCompressionMethod();
}

void TZABaseArchiver::SetCompressionMode(uint8_t mode) {
  // Checked before anything is stored, so a refused value leaves the old mode and level in place.
  if (mode >= 10) throw EZAException(5, 0, Name());
  // The exact mode is kept and the level only names its range, so SetCompressionLevel is not used
  // here: it would turn 5 into 6.
  FCompressionMode = mode;
  FCompressionLevel = LevelOfMode(mode);
  UpdateCompressionMethod();
}

// 502 gives " 5.02" with its leading space: 502 / 100 is 5, 50 % 10 is 0 and 502 % 10 is 2.
std::u16string TZABaseArchiver::CurrentVersion() const {
  // Digits by hand: the number never meets a locale's decimal separator.
  std::u16string text = u" ";
  text += static_cast<char16_t>(u'0' + kVersionHundredths / 100);
  text += u'.';
  text += static_cast<char16_t>(u'0' + (kVersionHundredths / 10) % 10);
  text += static_cast<char16_t>(u'0' + kVersionHundredths % 10);
  return text;
}

void TZABaseArchiver::SetPassword(const std::string& value) { FPassword = value; }

void TZABaseArchiver::SetSpanningMode(TZASpanningMode mode) {
  if (FActive) throw Exception(u"Cannot set spanning mode on open archive");
  FSpanningMode = mode;
}

// While closed, this only records the choice. On an open archive, switching off writes the memory
// to FFileName and reopens it from disk. Switching on closes the archive and creates a new one,
// and no entries are copied over here.
void TZABaseArchiver::SetInMemory(bool value) {
  if (value == FInMemory) return;
  if (!FActive) {
    FInMemory = value;
    return;
  }
  if (!value) {
    if (FFileName.empty()) throw EZAException(29, 0, Name());
    // What is pending goes into the archive first, and an archive without entries gets its
    // directory: the file is to be a whole archive holding every entry. A failed commit
    // leaves the archive open in memory.
    CommitUpdate();
    if (DMHandle && FCompressedStream && FCompressedStream->Size() == DMHandle->StubSize)
      DMHandle->SaveDir(nullptr, true);
    auto* memory = dynamic_cast<TMemoryStream*>(FCompressedStream);
    // Written beside the target and renamed over it, by the commit's rules: no half-written
    // archive under its name, through a link the file the link names is replaced, and an
    // archive that was there keeps its owner and mode.
    const std::u16string target = ZALinkedArchiveName(FFileName);
    const std::u16string written = ZANewFileBeside(target);
    try {
      {
        // The inner block closes the file before it is renamed.
        TFileStream file(written, fmOpenReadWrite | fmShareExclusive);
        ZAKeepOwnerAndMode(file.Handle(), target);
        if (memory) memory->SaveToStream(file);
        if (FOptions->FlushBuffers) file.Flush();
      }
      ZAReplaceFile(written, target);
    } catch (...) {
      // The memory archive is closed only after the rename has worked, so a failure up to here
      // removes the unfinished file and leaves the archive open.
      ZADeleteFile(written);
      throw;
    }
    CloseArchive();
    FInMemory = false;
    FileOpenMode = ZAModeReadWrite;
    InternalOpenArchive();
  } else {
    CloseArchive();
    FInMemory = true;
    FileOpenMode = ZAModeCreate;
    CreateNewArchive();
  }
}

void TZABaseArchiver::CheckOpen() const {
  if (!FActive || !DMHandle || !FCompressedStream) throw EZAException(13, 0, Name());
}

int64_t TZABaseArchiver::Size() {
  CheckOpen();
  return FCompressedStream->Size();
}

// Only folders without hidden, system or volume bits are taken off the count. Of 10 entries with 3
// folders, one of them with attributes 0x12, the answer is 8.
int32_t TZABaseArchiver::FileCount() {
  CheckOpen();
  const TZADirArray& dir = *DMHandle->CDir;
  int32_t folders = 0;
  for (int i = 0; i < dir.Count(); ++i) {
    const TDirItem& item = dir.GetItem(i);
    const uint32_t attr = item.CentralDir.externalAttr;
    // Some writers set no DOS folder bit, so a trailing "/" in the name is enough.
    const bool folder = (attr & 0x10) || (!item.Name.empty() && item.Name.back() == u'/');
    // A search with the folder bit alone passes over hidden, system and volume entries.
    if (folder && (attr & 0x0E) == 0) ++folders;
  }
  return dir.Count() - folders;
}

bool TZABaseArchiver::Exists() const { return ZAFileExists(FFileName); }

// A closed archive answers with an empty comment, where SetComment raises error 13.
std::string TZABaseArchiver::Comment() const {
  if (!FActive || !DMHandle) return {};
  return DMHandle->ArchiveComment;
}

void TZABaseArchiver::SetComment(const std::string& comment) {
  CheckOpen();
  // A multi-volume archive is changed only inside a transaction.
  if (FUpdateCount <= 0 && FSpanningMode != smNone && DMHandle->CDir->Count() > 0) throw EZAException(52, 0, Name());
  // The ZIP format keeps the comment's length in 16 bits, so anything past 65,535 bytes is cut
  // off.
  const std::string value = comment.size() > 0xFFFF ? comment.substr(0, 0xFFFF) : comment;
  // Only the value in memory changes here. The commit that ends the transaction writes it.
  if (FUpdateCount > 0 || FSpanningMode != smNone) {
    DMHandle->ArchiveComment = value;
    return;
  }
  // Written at once, through a commit of its own: an archive file is rewritten beside its
  // name and renamed into place, never changed under it.
  const std::string old = DMHandle->ArchiveComment;
  BeginUpdate();
  try {
    DMHandle->ArchiveComment = value;
    EndUpdate();
  } catch (...) {
    // Ends the transaction opened above, so that FUpdateCount does not stay raised after the
    // error. DMHandle is tested before the old comment goes back, as the failure may have left
    // none.
    CancelUpdate();
    if (DMHandle) DMHandle->ArchiveComment = old;
    throw;
  }
}

// Needs IsCustomStream to still describe the current stream, since it decides who deletes it.
// CloseArchive therefore clears that flag only after this call. A second call does nothing.
void TZABaseArchiver::FreeArchiveStream() {
  if (!IsCustomStream) delete FCompressedStream;
  FCompressedStream = nullptr;
  DMHandle.reset();
}

void TZABaseArchiver::OpenArchive(TStream* stream, bool create) {
  if (FSpanningMode != smNone) throw EZAException(51, 0, Name());
  // Must come before IsCustomStream is set, or the previous archive's own stream would be taken
  // for a caller's and never deleted.
  CloseArchive();
  FUpdated = false;
  IsCustomStream = true;
  FCompressedStream = stream;
  if (create) stream->SetSize(0);
  DMHandle = std::make_unique<TZADirManager>(stream, this, create);
  if (create)
    DMHandle->SaveDir(nullptr, true);
  else
    DMHandle->LoadDir();
  // Set only once the directory is written or loaded. If that throws, the archive stays inactive,
  // and a later CloseArchive releases the parts without committing.
  FActive = true;
  if (AfterOpen) AfterOpen(this);
}

// Commits first, then gives an empty archive its directory, then puts a pending new file in place,
// as each step needs the result of the one before. The state is reset whether or not this worked,
// even in the middle of a transaction.
void TZABaseArchiver::CloseArchive() {
  if (FActive && DMHandle && FCompressedStream) {
    try {
      CommitUpdate();
      // A stream no longer than the stub holds neither entries nor a directory.
      if (FCompressedStream->Size() == DMHandle->StubSize && FileOpenMode != ZAModeReadOnly)
        DMHandle->SaveDir(nullptr, true);
      FinishPendingCreate();
    } catch (...) {
      // Closing never fails; an archive that could not be finished stays as it is.
    }
  }
  FActive = false;
  FPendingCreate = false;
  FUpdateCount = 0;
  FreeArchiveStream();
  IsCustomStream = false;
}

// Runs after each change of level or mode. It is virtual, so a derived class can put a concrete
// method here.
void TZABaseArchiver::UpdateCompressionMethod() { FCompressionMethod = 0xFFFF; }

// Without a handler, cancel is cleared. With one, it arrives as the caller left it, unlike in
// DoCopyTempFileProgress, which clears it first.
void TZABaseArchiver::DoOverallProgress(TZAProcessOperation operation, TZAProgressPhase phase, double progress,
                                        bool& cancel) {
  if (OnOverallProgress)
    OnOverallProgress(this, progress, operation, phase, cancel);
  else
    cancel = false;
}

void TZABaseArchiver::DoFileProgress(const std::u16string& fileName, TZAProcessOperation operation, double progress,
                                     TZAProgressPhase phase, bool& cancel) {
  if (OnFileProgress) {
    // The handler gets a copy with backslashes, and the engine's own name keeps its "/".
    std::u16string name = fileName;
    Slashes(name, u'/', u'\\');
    OnFileProgress(this, name, progress, operation, phase, cancel);
  } else {
    cancel = false;
  }
}

void TZABaseArchiver::DoCopyTempFileProgress(double progress, TZAProgressPhase phase, bool& cancel) {
  cancel = false;
  if (OnCopyTempFileProgress) OnCopyTempFileProgress(this, progress, phase, cancel);
}

void TZABaseArchiver::DoConfirmOverwrite(const std::u16string& sourceFileName, std::u16string& destFileName,
                                         bool& confirm) {
  confirm = true;
  if (OnConfirmOverwrite) OnConfirmOverwrite(this, sourceFileName, destFileName, confirm);
}

void TZABaseArchiver::DoConfirmProcessFile(const std::u16string& fileName, TZAProcessOperation operation,
                                           bool& confirm) {
  confirm = true;
  if (OnConfirmProcessFile) OnConfirmProcessFile(this, fileName, operation, confirm);
}

// There is no default answer to a password request, so a missing handler is error 67.
void TZABaseArchiver::DoPassword(const std::u16string& fileName, std::string& newPassword, bool& skipFile) {
  if (!OnPassword) throw EZAException(67, 0, Name());
  OnPassword(this, fileName, newPassword, skipFile);
}

void TZABaseArchiver::DoProcessFileFailure(const std::u16string& fileName, TZAProcessOperation operation,
                                           int32_t nativeError, int32_t errorCode,
                                           const std::u16string& errorMessage, TZAAction& action) {
  // Without a handler a failed entry is passed over. A handler can choose another action.
  action = fxaIgnore;
  if (OnProcessFileFailure) OnProcessFileFailure(this, fileName, operation, nativeError, errorCode, errorMessage, action);
}

// A handler gets a proposed name and decides for itself. Without one, a missing file cancels the
// request, except in create mode, where the volume is not expected to exist yet.
void TZABaseArchiver::DoRequestFirstVolume(std::u16string& volumeFileName, bool& cancel) {
  volumeFileName = GetVolumeFileName(FFileName, 0, !OnRequestFirstVolume);
  cancel = false;
  if (OnRequestFirstVolume)
    OnRequestFirstVolume(this, volumeFileName, cancel);
  else
    cancel = ExistingVolumeFile(volumeFileName).empty() && FileOpenMode != ZAModeCreate;
}

void TZABaseArchiver::DoRequestLastVolume(std::u16string& volumeFileName, bool& cancel) {
  volumeFileName = GetVolumeFileName(FFileName, -1, true);
  cancel = false;
  if (OnRequestLastVolume)
    OnRequestLastVolume(this, volumeFileName, cancel);
  else
    cancel = ExistingVolumeFile(volumeFileName).empty() && FileOpenMode != ZAModeCreate;
}

// Volumes count from 0 in the engine and from 1 for the handler, so volume 0 is reported as 1.
void TZABaseArchiver::DoRequestMiddleVolume(int32_t volumeNumber, std::u16string& volumeFileName, bool& cancel) {
  volumeFileName = GetVolumeFileName(FFileName, volumeNumber, !OnRequestMiddleVolume);
  cancel = false;
  if (OnRequestMiddleVolume)
    OnRequestMiddleVolume(this, volumeNumber + 1, volumeFileName, cancel);
  else
    cancel = ExistingVolumeFile(volumeFileName).empty() && FileOpenMode != ZAModeCreate;
}

// Someone has to make room or cancel, so a missing handler raises error 66 and does not let the
// write go on.
void TZABaseArchiver::DoDiskFull(int32_t volumeNumber, const std::u16string& volumeFileName, bool& cancel) {
  cancel = false;
  if (!OnDiskFull) throw EZAException(66, 0, Name());
  OnDiskFull(this, volumeNumber + 1, volumeFileName, cancel);
}

void TZABaseArchiver::DoProcessVolumeFailure(TZAProcessOperation operation, int32_t volumeNumber,
                                             const std::u16string& volumeFileName, bool& cancel) {
  if (FOnProcessVolumeFailure) FOnProcessVolumeFailure(this, operation, volumeNumber, volumeFileName, cancel);
}

// The handler works with backslashes, and its result is turned back because stored names use "/".
// Without a handler, the name, attributes and comment stay untouched.
void TZABaseArchiver::DoStoreFile(std::u16string& fileName, uint32_t& fileAttr, std::string& comment,
                                  const std::u16string& originalFileName) {
  if (!OnStoreFile) return;
  Slashes(fileName, u'/', u'\\');
  OnStoreFile(this, fileName, fileAttr, comment, originalFileName);
  Slashes(fileName, u'\\', u'/');
}

void TZABaseArchiver::DoExtractFile(std::u16string& fileName, uint32_t& fileAttr, const std::string& comment) {
  // Done even without a handler and not undone, so the caller goes on with a name in backslash
  // form.
  Slashes(fileName, u'/', u'\\');
  if (OnExtractFile) OnExtractFile(this, fileName, fileAttr, comment);
}

}  // namespace kw
