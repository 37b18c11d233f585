// Opening an archive by its file name: the choice of the open mode, and the new archive that
// stays in memory until it is first written beside its name and renamed into place.
#include <memory>

#include "zip/ZABaseArchiver.h"
#include "zip/ZACommitUpdate.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZAUtils.h"

namespace kw {

void TZABaseArchiver::OpenArchive() {
  FUpdated = false;
  if (!FInMemory && ZAExtractFileName(FFileName).empty()) throw EZAException(9, 0, Name());
  uint16_t mode = ZAModeCreate;
  if (!FInMemory && ZAFileExists(FFileName)) {
    // The write probe: read-write with other readers allowed, closed at once.
    try {
      TFileStream probe(FFileName, ZAModeReadWrite);
      mode = ZAModeReadWrite;
    } catch (const EStreamError&) {
      mode = ZAModeReadOnly;
    }
  }
  FileOpenMode = mode;
  OpenArchive(mode);
}

void TZABaseArchiver::OpenArchive(uint16_t mode) {
  FUpdated = false;
  if (!FInMemory && ZAExtractFileName(FFileName).empty()) throw EZAException(10, 0, Name());
  if (mode != ZAModeCreate && !ZAFileExists(FFileName) && FSpanningMode != smSpanning && !IsRemovableDrive(FFileName))
    throw EZAException(12, 0, Name(), {FFileName});
  if (mode != ZAModeCreate && FInMemory) throw EZAException(28, 0, Name(), {FFileName});
  CloseArchive();
  IsCustomStream = false;
  FileOpenMode = mode;
  if (mode != ZAModeCreate && !FInMemory) {
    FSpanningMode = smNone;
    FVolumeNumberInfo->Init();
    InternalOpenArchive();
    return;
  }
  if (FInMemory || FSpanningMode != smNone) {
    CreateNewArchive();
    return;
  }
  // A plain new archive: nothing appears under its name before it is complete.
  try {
    FCompressedStream = new TMemoryStream();
    FVolumeNumberInfo->Init();
    FVolumeNumberInfo->SetFirstVolume(true);
    DMHandle = std::make_unique<TZADirManager>(FCompressedStream, this, true);
  } catch (...) {
    FreeArchiveStream();
    throw;
  }
  FPendingCreate = true;
  FActive = true;
  if (AfterOpen) AfterOpen(this);
}

void TZABaseArchiver::SetActive(bool value) {
  if (value == FActive) return;
  if (value)
    OpenArchive();
  else
    CloseArchive();
}

void TZABaseArchiver::AbandonNewArchive() {
  if (FPendingCreate) {
    FUpdateCount = 0;
    FActive = false;
    FPendingCreate = false;
    FreeArchiveStream();
  }
  CloseArchive();
}

void TZABaseArchiver::FinishPendingCreate() {
  if (!FPendingCreate || !FCompressedStream || !DMHandle) return;
  auto* memory = dynamic_cast<TMemoryStream*>(FCompressedStream);
  if (!memory) return;
  // Written beside the target (same folder, so the rename is atomic), then renamed.
  const std::u16string beside = ZANewFileBeside(FFileName);
  try {
    {
      TFileStream out(beside, fmOpenReadWrite | fmShareExclusive);
      memory->SaveToStream(out);
      if (FOptions->FlushBuffers) out.Flush();
    }
    ZAReplaceFile(beside, FFileName);
  } catch (...) {
    ZADeleteFile(beside);
    throw;
  }
  auto* file = new TFileStream(FFileName, ZAModeReadWrite);
  delete FCompressedStream;
  FCompressedStream = file;
  DMHandle->FCompressedStream = file;
  FileOpenMode = ZAModeReadWrite;
  FPendingCreate = false;
}

}  // namespace kw
