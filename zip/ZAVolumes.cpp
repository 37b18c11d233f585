// The volume logic of the archiver: opening an archive as one file, inside a self-extractor
// or as the last file of a split set; naming and finding the volume files; writing bytes
// into volumes of a set that is being created.
#include <algorithm>
#include <string>

#include "zip/ZABaseArchiver.h"
#include "platform/system/AlignedMemory.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZAUtils.h"
#include "zip/ZAWildcard.h"

namespace kw {

namespace {

// The free space of a target is not measured; this is what it is taken to be.
constexpr int64_t kAssumedFreeSpace = 21474836470LL;
// Upper bound of the buffer that VolumeCopyFrom allocates; a shorter copy gets a block of its own
// size.
constexpr int64_t kVolumeCopyBlock = 1000000;

// Decimal digits without any locale: at least width digits, zero-padded.
std::u16string Digits(int64_t value, int width) {
  std::string s = std::to_string(value);
  // The width is a minimum and nothing is cut: 7 with width 3 gives "007", while 1234 with width 3
  // stays "1234".
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return std::u16string(s.begin(), s.end());
}

// Finds ".exe" anywhere in the text, in either case, not only at its end. Callers pass a bare
// extension or a whole file name.
bool HoldsExe(std::u16string_view text) { return ZALowerCase(text).find(u".exe") != std::u16string::npos; }

}  // namespace

// The constant answer makes DetectSpanningMode choose smNone whenever no end record is found.
bool TZABaseArchiver::IsRemovableDrive(std::u16string_view) { return false; }

// Any one of three signs is enough: stub bytes found in the loaded archive, a stub set for
// writing, or the extension. DMHandle is tested first because names are also asked for before a
// directory manager exists.
bool TZABaseArchiver::SelfExtractorName(std::u16string_view name) const {
  return (DMHandle && DMHandle->StubSize > 0) || !FSFXStub.empty() || HoldsExe(ZAExtractFileExt(name));
}

std::u16string TZABaseArchiver::ExistingVolumeFile(std::u16string_view name) { return ZAFindFileIgnoringCase(name); }

// Numbers count from 0 and -1 means the last volume. For "set.zip" in split mode, number 0 gives
// "set.Z01", or "set_001.zip" with advanced naming, and -1 gives "set.zip" itself. Only the
// spanning branch looks at the disk, and only when checkExists is set.
std::u16string TZABaseArchiver::GetVolumeFileName(std::u16string_view name, int32_t number, bool checkExists) {
  const std::u16string path = ZAExtractFilePath(name);
  const std::u16string file = ZAExtractFileName(name);
  const std::u16string ext = ZAExtractFileExt(file);
  const std::u16string base = file.substr(0, file.size() - ext.size());
  const bool sfx = SelfExtractorName(name);
  const bool last = number == -1;
  // Widened before the addition, so that the largest 32-bit number cannot overflow.
  const int64_t shown = static_cast<int64_t>(number) + 1;
  switch (FSpanningMode) {
    case smNone:
      return std::u16string(name);
    case smSplitting:
      // In a self-extracting split set the first volume takes ".exe", so the last one needs
      // another name: "set.exe" gives "set.exe" for 0, "set.Z02" for 1 and "set.ZIP" for -1.
      if (number == 0 && sfx) return path + base + u".exe";
      if (last) return sfx ? path + base + u".ZIP" : std::u16string(name);
      if (FSpanningOptions->AdvancedNaming) return path + base + u"_" + Digits(shown, 3) + ext;
      return path + base + u".Z" + Digits(shown, 2);
    case smSpanning: {
      if (last) return std::u16string(name);
      const std::u16string tail = sfx ? u".exe" : ext;
      const std::u16string advanced = path + base + u"_" + Digits(shown, 3) + tail;
      const std::u16string plain = path + base + tail;
      const std::u16string& chosen = FSpanningOptions->AdvancedNaming ? advanced : plain;
      const std::u16string& other = FSpanningOptions->AdvancedNaming ? plain : advanced;
      // The other naming wins only when its file is there and the preferred one is not. With
      // neither present the preferred name is returned.
      if (checkExists && ExistingVolumeFile(chosen).empty() && !ExistingVolumeFile(other).empty()) return other;
      return chosen;
    }
  }
  return std::u16string(name);
}

// Replaces the current stream by the named volume. The old stream is deleted unless it is a custom
// one, and a directory manager that shared it is moved to the new stream. If opening throws,
// FCompressedStream stays null and VolumeFileName keeps its former value.
void TZABaseArchiver::OpenVolumeFile(std::u16string_view name) {
  TStream* old = FCompressedStream;
  if (!IsCustomStream) delete FCompressedStream;
  FCompressedStream = nullptr;
  if (DMHandle && DMHandle->FCompressedStream == old) DMHandle->FCompressedStream = nullptr;
  IsCustomStream = false;
  std::unique_ptr<TStream> supplied;
  // A handler may supply the stream for an existing archive, but is not asked in create mode. A
  // non-zero refused value becomes part of error 45. IsCustomStream is already false here, so a
  // supplied stream is deleted like one opened by name.
  if (FileOpenMode != ZAModeCreate && OnOpenArchiveFile) {
    uint32_t refused = 0;
    OnOpenArchiveFile(this, std::u16string(name), supplied, refused);
    if (refused != 0) throw EZAException(45, refused, Name());
  }
  FCompressedStream = supplied ? supplied.release() : new TFileStream(name, FileOpenMode);
  VolumeFileName = name;
  if (DMHandle && !DMHandle->FCompressedStream) DMHandle->FCompressedStream = FCompressedStream;
}

namespace {

void TakeVolumeState(TZAVolumeNumberInfo& state, const TZAVolumeNumberInfo& description) {
  state.FVolumeNumber = description.FVolumeNumber;
  state.FVolumeKind = description.FVolumeKind;
  // -1 stands for an unknown last volume and must not wipe out a number learnt earlier, for
  // example from the end record.
  if (description.FLastVolumeNumber != -1) state.FLastVolumeNumber = description.FLastVolumeNumber;
}

}  // namespace

// Creating a plain, unsplit file also takes the reading path: there OpenVolumeFile simply opens
// FFileName with the create mode.
void TZABaseArchiver::RequestVolume(const TZAVolumeNumberInfo& description) {
  if (FileOpenMode == ZAModeCreate && FSpanningMode != smNone)
    RequestVolumeForWriting(description);
  else
    RequestVolumeForReading(description);
}

void TZABaseArchiver::RequestVolumeForReading(const TZAVolumeNumberInfo& description) {
  if (FSpanningMode == smNone) {
    // A single file is opened once. Later requests keep the stream and change only the recorded
    // volume state, which OpenExeArchive relies on.
    if (!FCompressedStream) OpenVolumeFile(FFileName);
    TakeVolumeState(*FVolumeNumberInfo, description);
    return;
  }
  // The wanted volume is already open, so its stream and position are left alone.
  if (FVolumeNumberInfo->IsEqualTo(description)) return;
  // A handler that keeps naming a file that is not there is not asked for ever.
  for (int asked = 0; asked < ZAMaxVolumeRequests; ++asked) {
    std::u16string name;
    bool cancel = false;
    if (description.FirstVolume())
      DoRequestFirstVolume(name, cancel);
    else if (description.LastVolume())
      DoRequestLastVolume(name, cancel);
    else
      DoRequestMiddleVolume(description.VolumeNumber(), name, cancel);
    if (cancel) throw EZAException(45, 0, Name());
    if (name.empty()) {
      // In split mode an empty name ends the request with the current stream and state unchanged;
      // in spanning mode the question is repeated.
      if (FSpanningMode == smSplitting) return;
      continue;
    }
    // The name found on disk is the one opened, so a computed ".Z01" can lead to a file written as
    // ".z01".
    const std::u16string existing = ExistingVolumeFile(name);
    if (existing.empty()) continue;
    OpenVolumeFile(existing);
    TakeVolumeState(*FVolumeNumberInfo, description);
    return;
  }
  throw EZAException(45, 0, Name());
}

void TZABaseArchiver::RequestVolumeForWriting(const TZAVolumeNumberInfo& description) {
  if (!IsCustomStream) {
    // The comparison must come before the delete, while both pointers still refer to a live
    // stream. The finished volume is closed before a name for the next one is asked for.
    if (DMHandle && DMHandle->FCompressedStream == FCompressedStream) DMHandle->FCompressedStream = nullptr;
    delete FCompressedStream;
    FCompressedStream = nullptr;
  }
  const int64_t limit = FSpanningOptions->GetVolumeSize(description);
  std::u16string name;
  for (int asked = 0;; ++asked) {
    if (asked >= ZAMaxVolumeRequests) throw EZAException(45, 0, Name());
    bool cancel = false;
    DoRequestBlankVolume(description.VolumeNumber(), name, cancel);
    if (cancel) throw EZAException(45, 0, Name());
    // With the assumed constant the first test is false, so only a spanning volume size above
    // 21474836470 bytes counts as a full disk. Each such round lets DoDiskFull cancel, and
    // ZAMaxVolumeRequests bounds the rounds.
    const bool full =
        kAssumedFreeSpace <= 65536 || (FSpanningMode == smSpanning && limit > 0 && kAssumedFreeSpace < limit);
    if (!full) break;
    DoDiskFull(description.VolumeNumber(), name, cancel);
    if (cancel) throw EZAException(45, 0, Name());
  }
  OpenVolumeFile(name);
  TakeVolumeState(*FVolumeNumberInfo, description);
}

void TZABaseArchiver::DoRequestBlankVolume(int32_t volumeNumber, std::u16string& volumeFileName, bool& cancel) {
  // A negative number is named like the first volume.
  volumeFileName = GetVolumeFileName(FFileName, volumeNumber < 0 ? 0 : volumeNumber, false);
  // Our split volumes are written as ".z01", ".z02" ...: the names Info-ZIP writes and
  // expects when it joins a set (on a case-sensitive file system ".Z01" would not be found).
  if (FSpanningMode == smSplitting && !FSpanningOptions->AdvancedNaming) {
    // Searching for the separators too keeps a dot in a folder name from being taken for the
    // extension. The digit test spares ".ZIP": "set.Z01" becomes "set.z01", "set.ZIP" stays. This
    // happens before the handler runs, so a name chosen by the handler is not changed.
    const size_t dot = volumeFileName.find_last_of(u".\\:");
    if (dot != std::u16string::npos && volumeFileName.compare(dot, 2, u".Z") == 0 &&
        volumeFileName.size() > dot + 2 && volumeFileName[dot + 2] >= u'0' && volumeFileName[dot + 2] <= u'9')
      volumeFileName[dot + 1] = u'z';
  }
  cancel = false;
  if (OnRequestBlankVolume) OnRequestBlankVolume(this, volumeNumber + 1, volumeFileName, cancel);
}

// Decides from the end record whether the opened file stands alone or ends a set, and which naming
// the set uses. It may flip AdvancedNaming in the options, and later volume names depend on that.
void TZABaseArchiver::DetectSpanningMode(bool found) {
  if (!found) {
    FSpanningMode = IsRemovableDrive(FFileName) ? smSpanning : smNone;
    return;
  }
  const uint16_t diskNumber = DMHandle->CentralDirEnd.diskNumber;
  if (diskNumber == 0) {
    FSpanningMode = smNone;
    return;
  }
  FSpanningMode = smSplitting;
  // The volume just before the last is the probe. With disk number 4 in "set.zip", number 3 is
  // looked for as "set.Z04" under plain naming, then as "set_004.zip" after the flip.
  const int32_t before = static_cast<int32_t>(diskNumber) - 1;
  if (!ExistingVolumeFile(GetVolumeFileName(FFileName, before, false)).empty()) return;
  FSpanningOptions->AdvancedNaming = !FSpanningOptions->AdvancedNaming;
  if (!ExistingVolumeFile(GetVolumeFileName(FFileName, before, false)).empty()) return;
  FSpanningOptions->AdvancedNaming = !FSpanningOptions->AdvancedNaming;
  // Neither naming found a volume. An executable is then treated as a single file, while any other
  // name stays in split mode with the naming option restored.
  if (HoldsExe(FFileName)) FSpanningMode = smNone;
}

namespace {

// Switches OpenCorruptedArchives off for a probe, so that the end-record test tells the truth.
class TruthfulProbe {
 public:
  explicit TruthfulProbe(bool& flag) : flag_(flag), saved_(flag) { flag_ = false; }
  // The destructor puts the caller's setting back even when the probe throws.
  ~TruthfulProbe() { flag_ = saved_; }
  TruthfulProbe(const TruthfulProbe&) = delete;
  TruthfulProbe& operator=(const TruthfulProbe&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

TZAVolumeNumberInfo LastVolumeDescription() {
  TZAVolumeNumberInfo last;
  last.SetLastVolume(true);
  return last;
}

}  // namespace

void TZABaseArchiver::OpenPlainArchive() {
  TruthfulProbe probe(FOpenCorruptedArchives);
  // A missing end record could only select spanning on removable media, and nothing here
  // is removable: the loop ends after its first or second round.
  for (int round = 0; round < 2; ++round) {
    // The directory manager works on the stream that the request may replace, so it goes first.
    DMHandle.reset();
    FVolumeNumberInfo->Init();
    RequestVolume(LastVolumeDescription());
    DMHandle = std::make_unique<TZADirManager>(FCompressedStream, this, false);
    const bool found = DMHandle->HasCentralDirEnd();
    DetectSpanningMode(found);
    if (found || FSpanningMode == smNone) break;
  }
}

// Tries the executable itself first. Without an end record in it, the executable may be the first
// volume of a split set whose directory lies in a ".ZIP" file beside it.
void TZABaseArchiver::OpenExeArchive() {
  {
    TruthfulProbe probe(FOpenCorruptedArchives);
    RequestVolume(LastVolumeDescription());
    DMHandle = std::make_unique<TZADirManager>(FCompressedStream, this, false);
    if (DMHandle->HasCentralDirEnd()) {
      DetectSpanningMode(true);
      return;
    }
    DMHandle.reset();
    FSpanningMode = smSplitting;
    const std::u16string lastName = GetVolumeFileName(FFileName, -1, false);
    if (!ExistingVolumeFile(lastName).empty()) {
      // The state still describes the last volume from the first request. Without the reset, the
      // request in split mode could be taken as already fulfilled and the executable would stay
      // open.
      FVolumeNumberInfo->Init();
      RequestVolume(LastVolumeDescription());
    }
    // Back in single-file mode, OpenPlainArchive finds a stream already open and reads that one:
    // the ".ZIP" file if it was there, otherwise the executable again. Its own probe then detects
    // the real mode.
    FSpanningMode = smNone;
  }
  OpenPlainArchive();
}

void TZABaseArchiver::InternalOpenArchive() {
  FSpanningMode = smNone;
  FVolumeNumberInfo->Init();
  try {
    if (HoldsExe(ZAExtractFileExt(FFileName)))
      OpenExeArchive();
    else
      OpenPlainArchive();
    // The probes have restored the flag by now, so the user's setting decides whether a missing
    // end record is an error.
    if (!DMHandle->HasCentralDirEnd() && !FOpenCorruptedArchives) throw EZAException(48, 0, Name());
    if (FSpanningMode != smNone) {
      // The set's last volume is known from its end record.
      TZAVolumeNumberInfo& info = *FVolumeNumberInfo;
      const uint16_t last = DMHandle->CentralDirEnd.diskNumber;
      if (last != ZASentinel16) {
        info.SetLastVolumeNumber(last);
        // A negative number means that the open volume is known only as the last one. With disk
        // number 4 in the end record it becomes volume 4.
        if (info.VolumeNumber() < 0) info.FVolumeNumber = last;
      }
    }
    DMHandle->LoadDir();
  } catch (...) {
    FreeArchiveStream();
    throw;
  }
  // Set only after the directory has loaded. AfterOpen runs outside the try block, so an exception
  // from the handler does not release the stream.
  FActive = true;
  if (AfterOpen) AfterOpen(this);
}

void TZABaseArchiver::CreateNewArchive() {
  try {
    if (FInMemory) {
      if (!IsCustomStream) delete FCompressedStream;
      IsCustomStream = false;
      FCompressedStream = new TMemoryStream();
    } else {
      TZAVolumeNumberInfo first;
      // Writing starts at the first volume, whereas opening starts at the last, where the end
      // record lies.
      first.SetFirstVolume(true);
      RequestVolume(first);
    }
    DMHandle = std::make_unique<TZADirManager>(FCompressedStream, this, true);
  } catch (...) {
    FreeArchiveStream();
    throw;
  }
  FActive = true;
  if (AfterOpen) AfterOpen(this);
}

// Places bytes on the current volume and moves to the next when its room is used up. Waiting
// buffer bytes count as used: limit 100000, stream 99000 and buffer 600 leave room for 400.
// Returns the number of bytes placed, which is short only when nothing more can be taken.
int64_t TZABaseArchiver::VolumeWrite(const void* data, int64_t count, TMemoryStream* buffer, int64_t keepTogether,
                                     TZAVolumeNumberInfo& description, TStream*& stream) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (FSpanningMode == smNone) return count > 0 ? stream->Write(bytes, count) : 0;
  int64_t done = 0;
  for (;;) {
    const int64_t waiting = buffer ? buffer->Size() : 0;
    int64_t room = kAssumedFreeSpace - waiting;
    const int64_t limit = FSpanningOptions->GetVolumeSize(description);
    if (limit > 0) room = std::min(room, limit - stream->Size() - waiting);
    // A volume already past its limit gives a negative room. Zero is needed for the piece == 0
    // test below to end the loop.
    room = std::max<int64_t>(room, 0);
    const bool emptyVolume = stream->Size() == 0 && waiting == 0;
    // The first keepTogether bytes go onto one volume, unless even an empty one cannot hold them.
    const int64_t together = (keepTogether > 0 && done == 0) ? keepTogether : 0;
    // With 30 bytes to keep together and room for 12, a used volume is left at once, but an empty
    // one is filled, since the next would be no larger help.
    bool next = together > room && !emptyVolume;
    if (!next) {
      const int64_t piece = std::min(count - done, room);
      if (piece > 0) {
        if (buffer)
          buffer->WriteBuffer(bytes + done, piece);
        else
          stream->WriteBuffer(bytes + done, piece);
        done += piece;
      }
      // Bytes put into the buffer may still be waiting there; this method saves them only on a
      // change of volume.
      if (done >= count) return done;
      if (piece == 0 && emptyVolume) return done;  // no volume takes anything
      next = true;
    }
    // The buffered bytes belong to the old volume, so they must reach its stream before
    // RequestVolume closes it.
    if (buffer && buffer->Size() > 0) {
      buffer->SaveToStream(*stream);
      buffer->Clear();
    }
    if (FSpanningMode == smSpanning)
      if (auto* file = dynamic_cast<TFileStream*>(stream)) file->Flush();
    description.SetVolumeNumber(description.VolumeNumber() + 1);
    RequestVolume(description);
    // The old stream may be deleted by now. The caller's pointer and description are both updated
    // through their references and must be used from here on.
    stream = FCompressedStream;
  }
}

void TZABaseArchiver::VolumeWriteAll(const void* data, int64_t count, TMemoryStream* buffer, int64_t keepTogether,
                                     TZAVolumeNumberInfo& description, TStream*& stream) {
  if (VolumeWrite(data, count, buffer, keepTogether, description, stream) < count) throw EZAException(46, 0, Name());
}

void TZABaseArchiver::VolumeCopyFrom(TStream& source, int64_t count, bool progress, TZAVolumeNumberInfo& description,
                                     TStream*& stream) {
  // A count of 0 means the whole source from its start; any other count copies from the current
  // position. An empty source leaves count at 0 and the loop does not run.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  bool cancel = false;
  if (progress) DoCopyTempFileProgress(0, ppStart, cancel);
  plat::PageAlignedBytes block(static_cast<size_t>(std::min(count, kVolumeCopyBlock)));
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(block.size()));
    source.ReadBuffer(block.data(), n);
    // Without a buffer or a keep-together length, a block may be divided between two volumes.
    VolumeWriteAll(block.data(), n, nullptr, -1, description, stream);
    done += n;
    if (progress) DoCopyTempFileProgress(static_cast<double>(done) * 100.0 / static_cast<double>(count), ppProcess, cancel);
  }
  if (progress) DoCopyTempFileProgress(100, ppEnd, cancel);
}

// Gives the last volume, written under a numbered name such as "set.z03", the archive's own name
// "set.zip". That is where opening the set begins.
void TZABaseArchiver::FinishLastVolume() {
  if (FSpanningMode == smNone || VolumeFileName.empty() || VolumeFileName == FFileName) return;
  // The stream is closed before the rename, and the directory manager must not keep a pointer to
  // it.
  if (DMHandle && DMHandle->FCompressedStream == FCompressedStream) DMHandle->FCompressedStream = nullptr;
  if (!IsCustomStream) delete FCompressedStream;
  FCompressedStream = nullptr;
  // A file already bearing the archive's name is removed to free the name for the rename.
  if (ZAFileExists(FFileName)) ZADeleteFile(FFileName);
  if (!ZARenameFile(VolumeFileName, FFileName)) throw EZAException(46, 0, Name());
  FCompressedStream = new TFileStream(FFileName, fmOpenReadWrite | fmShareDenyNone);
  IsCustomStream = false;
  VolumeFileName = FFileName;
  // The directory manager gets the reopened stream, since its pointer was cleared or went stale
  // with the old one.
  if (DMHandle) DMHandle->FCompressedStream = FCompressedStream;
}

}  // namespace kw
