#include "service/SyncRemoteZIP.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/QvAnsiStrings.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "foundation/SysUtilsW.h"
#include "platform/fs/BeneathPaths.h"
#include "platform/fs/File.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/FolderOwner.h"
#include "platform/fs/RefuseLinks.h"
#include "platform/fs/PrivateFiles.h"
#include "platform/system/Errors.h"
#include "platform/system/Locations.h"
#include "platform/system/PlatformSettings.h"
#include "platform/system/Time.h"
#include "platform/text/Strings.h"
#include "service/RequestFolderScan.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"

namespace kw {

namespace {

constexpr int32_t kRowLifecycle = 1;
constexpr int32_t kRowPackages = 2;
constexpr uint32_t kAnyFile = 0x3F;
constexpr uint32_t kDirectoryBit = 0x10;
constexpr int32_t kListingSearchAttr = 0x28BF;
constexpr const char16_t* kPasswordText = u"Password incorrect or missing - encryption may not be supported";
constexpr const char16_t* kCutShortText =
    u"The package ends before its central directory: it was copied only in part and nothing has written to it "
    u"for an hour";
// A package cut short waits this long (days) after its last write for the rest of its copy.
constexpr double kCutShortPatience = 1.0 / 24;

// Cut-short packages dated ahead of the clock, by path: as they were when first seen so (size
// and last-write time), since when, and when last seen (days, UTC).
struct TAheadSighting {
  uint64_t Size = 0;
  plat::FileTime Written = 0;
  double Since = 0;
  double Seen = 0;
};
std::mutex g_aheadLock;
std::map<std::u16string, TAheadSighting> g_ahead;

double NowUtc() {
  const auto& now = remotezip_testing::Hooks().Now;
  return now ? now() : plat::NowUtcDateTime();
}

// How long (days) nothing has written to a package cut short: since its last-write time, or,
// when that lies ahead of now, since the service first saw it as it is now (a date ahead would
// otherwise keep it waiting for ever).
double CutShortAge(const std::u16string& Path, const plat::FindData& Data, double Now) {
  const double written = FileTimeToUtcDateTime(Data.lastWriteTime);
  std::lock_guard<std::mutex> l(g_aheadLock);
  // Sightings of packages gone or mended are dropped after a day.
  std::erase_if(g_ahead, [Now](const auto& e) { return Now - e.second.Seen > 1; });
  if (written <= Now) {
    g_ahead.erase(Path);
    return Now - written;
  }
  TAheadSighting& s = g_ahead[Path];
  if (s.Since == 0 || s.Size != Data.size || s.Written != Data.lastWriteTime)
    s = {Data.size, Data.lastWriteTime, Now, Now};
  s.Seen = Now;
  return Now - s.Since;
}

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

// The drive or share form of an extended-length name ("\\?\D:\x" is "D:\x", "\\?\UNC\s\h\x"
// is "\\s\h\x"); false for every other device or object-manager form. A device name
// ("\\.\D:\x") is none of them: the long-path layer takes it for the share "D:" of the
// server ".", which no share map holds.
bool PlainFormOf(std::u16string& name) {
  if (name.size() < 4 || !IsSep(name[0]) || !IsSep(name[1]) || !IsSep(name[3])) return true;
  if (name[2] == u'.') return false;
  if (name[2] != u'?') return true;
  std::u16string rest = name.substr(4);
  if (rest.size() >= 3 && rest[1] == u':' && IsSep(rest[2]) &&
      ((rest[0] >= u'A' && rest[0] <= u'Z') || (rest[0] >= u'a' && rest[0] <= u'z'))) {
    name = rest;
    return true;
  }
  if (rest.size() > 4 && UpperCaseW(rest.substr(0, 3)) == u"UNC" && IsSep(rest[3])) {
    name = u"\\\\" + rest.substr(4);
    return true;
  }
  return false;
}

// An absolute target that no drive or share of the platform settings maps.
bool Unmapped(const std::u16string& name) {
  const plat::PlatformSettings& settings = plat::Settings();
  if (name.size() >= 2 && name[1] == u':') {
    const char16_t letter = (name[0] >= u'a' && name[0] <= u'z') ? static_cast<char16_t>(name[0] - 32) : name[0];
    return settings.drives.count(letter) == 0;
  }
  if (name.size() >= 2 && IsSep(name[0]) && IsSep(name[1])) {
    const size_t server = name.find_first_of(u"\\/", 2);
    if (server == std::u16string::npos) return true;
    const size_t share = name.find_first_of(u"\\/", server + 1);
    std::u16string key = name.substr(2, (share == std::u16string::npos ? name.size() : share) - 2);
    for (char16_t& c : key)
      if (c == u'/') c = u'\\';
    return settings.shares.count(UpperCaseW(key)) == 0;
  }
  return false;
}

std::u16string Cleaned(const std::u16string& path) {
  std::u16string clean;
  CleanPath(path, u'\\', clean);
  return clean;
}

// The first file whose name is Name followed by "*.$kestrowan", in Name's folder; "" if none.
std::u16string KestrowanPartOf(const std::u16string& name) {
  const std::u16string actual = ActualFileName(name + u"*.$kestrowan");
  if (actual.empty()) return {};
  return ExtractFilePathW(name) + actual;
}

// The file of the folder whose name is path's without regard to case ("set.Z01" proposed,
// "set.z01" on disk); "" if none.
std::u16string SameNameAnyCase(const std::u16string& path) {
  const std::u16string name = ExtractFileNameW(path);
  if (name.empty()) return {};
  // A pattern ("?" in place of the last character) searches without regard to case.
  std::u16string pattern = path;
  pattern.back() = u'?';
  std::u16string found;
  TSearchRecW rec;
  if (FindFirstW(pattern, 0x27, rec) == 0) {
    do {
      if (UpperCaseW(rec.Name) == UpperCaseW(name)) {
        found = ExtractFilePathW(path) + rec.Name;
        break;
      }
    } while (FindNextW(rec) == 0);
  }
  FindCloseW(rec);
  return found;
}

// Answers a volume request with the file's name as it stands in the folder. Whether that file
// may serve the package is judged when it is opened (OpenPackageFile).
void AnswerVolumeRequest(std::u16string& volumeFileName, bool& cancel) {
  if (!FileExistsW(volumeFileName)) {
    const std::u16string other = SameNameAnyCase(volumeFileName);
    const std::u16string candidate = other.empty() ? KestrowanPartOf(volumeFileName) : std::u16string();
    if (!other.empty()) {
      volumeFileName = other;
    } else if (!candidate.empty() && FileExistsW(candidate)) {
      volumeFileName = candidate;
    } else {
      cancel = true;
      return;
    }
  }
}

// ---- the package's own files in its folder ------------------------------------------------
// Others can write into the incoming folder: every name the unpacker renames, deletes or
// writes there is taken beneath the folder's descriptor, no link is followed, and an entry
// found at a name is acted on as itself, never through it.

bool NameIn(const plat::BeneathFolder& folder, std::u16string_view name, plat::BeneathEntry& entry) {
  return folder.IsOpen() && folder.ResolveParent(name, plat::LinkRule::Refuse, entry) == 0;
}

// Removes the name (a file, or a link or FIFO as itself; a folder stays).
bool DeleteNameIn(const plat::BeneathFolder& folder, std::u16string_view name) {
  plat::BeneathEntry entry;
  return NameIn(folder, name, entry) && plat::DeleteEntry(entry) == 0;
}

// Renames without replacing anything at the new name.
bool RenameNameIn(const plat::BeneathFolder& folder, std::u16string_view from, std::u16string_view to) {
  plat::BeneathEntry source, target;
  return NameIn(folder, from, source) && NameIn(folder, to, target) && plat::RenameEntry(source, target, false) == 0;
}

// Writes bytes as the file name: made new under a name of its own beside it, then renamed
// over it, so that a link, FIFO or hard link at the name is replaced as itself and a folder
// there keeps the file out. Nothing is left behind on failure.
bool WriteNewFileIn(const plat::BeneathFolder& folder, std::u16string_view name, std::string_view bytes) {
  plat::BeneathEntry entry;
  if (!NameIn(folder, name, entry)) return false;
  static std::atomic<uint32_t> counter{0};
  plat::File file;
  plat::BeneathEntry temp;
  uint32_t created = plat::ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 8 && created == plat::ERROR_FILE_EXISTS; ++attempt) {
    const uint32_t n = counter.fetch_add(1) ^ (static_cast<uint32_t>(plat::NowFileTime()) * 2654435761u);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "$%08x", n);
    temp = entry.WithSuffix(suffix);
    created = file.OpenEntry(temp, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, plat::Disposition::CreateNew);
  }
  if (created != 0) return false;
  const bool written = file.Write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size());
  file.Close();
  if (written && plat::RenameEntry(temp, entry, true) == 0) return true;
  plat::DeleteEntry(temp);
  return false;
}

std::string PackageLog(const std::u16string& path, const TdmRemoteZIP& zip) {
  std::u16string text = u"Error extracting ZIP file. Renaming to .err: " + path + u"\r\n";
  text += u"\r\n";
  text += u"LastErrorMessage: " + zip.LastErrorMessage + u"\r\n";
  text += u"LastErrorCode:    " + plat::Utf8ToUtf16(std::to_string(zip.LastErrorCode)) + u"\r\n";
  text += u"LastWin32Error:   " + plat::Utf8ToUtf16(std::to_string(zip.LastWin32Error)) + u"\r\n";
  text += u"OpenError:        FALSE\r\n";
  return plat::WideToAnsi(text);
}

}  // namespace

// ---- the wrapper ------------------------------------------------------------------------------

TdmRemoteZIP::TdmRemoteZIP() : ZipArchiver1(std::make_unique<TZipArchiver>()) {
  ZipArchiver1->SetFallbackPassword(ReadFallbackPassword());
  ZipArchiver1->OnStoreFile = [this](TZABaseArchiver*, std::u16string& FileName, uint32_t&, std::string&,
                                     const std::u16string&) {
    // The one name the entry is stored under: the last element of the virtual path, so that
    // the entry is a plain relative name.
    if (!CurrentVirtualPath.empty()) FileName = ExtractFileNameW(CurrentVirtualPath);
  };
  ZipArchiver1->OnExtractFile = [this](TZABaseArchiver*, std::u16string& FileName, uint32_t& FileAttr,
                                       const std::string&) {
    FExtracting = FileName;
    MyFileExtract(FileName, (FileAttr & kDirectoryBit) != 0);
    FExtracting = FileName;
  };
  ZipArchiver1->OnDiskFull = [this](TZABaseArchiver*, int32_t, const std::u16string&, bool& Cancel) {
    Cancel = true;
    ErrorOccurred = true;
    LastWin32Error = plat::ERROR_DISK_FULL;
    LastErrorFile = FExtracting;
    std::u16string text;
    LastErrorMessage = SysErrorText(u"", u"", true, text, false, plat::ERROR_DISK_FULL);
  };
  ZipArchiver1->OnPassword = [this](TZABaseArchiver*, const std::u16string&, std::string&, bool&) {
    ErrorOccurred = true;
    LastErrorMessage = kPasswordText;
    throw Exception(kPasswordText);
  };
  ZipArchiver1->OnRequestFirstVolume = [](TZABaseArchiver*, std::u16string& VolumeFileName, bool& Cancel) {
    AnswerVolumeRequest(VolumeFileName, Cancel);
  };
  ZipArchiver1->OnRequestMiddleVolume = [](TZABaseArchiver*, int32_t, std::u16string& VolumeFileName,
                                            bool& Cancel) {
    AnswerVolumeRequest(VolumeFileName, Cancel);
  };
  ZipArchiver1->OnRequestLastVolume = [](TZABaseArchiver*, std::u16string& VolumeFileName, bool& Cancel) {
    AnswerVolumeRequest(VolumeFileName, Cancel);
  };
  ZipArchiver1->OnOpenArchiveFile = [this](TZABaseArchiver*, const std::u16string& FileName,
                                            std::unique_ptr<TStream>& Stream, uint32_t& Refused) {
    if (!FFolder) return;  // no package: a listing part, which the engine opens itself
    Refused = OpenPackageFile(FileName, Stream);
    if (Refused != 0) VolumeRefused = true;
  };
  ZipArchiver1->OnProcessFileFailure = [this](TZABaseArchiver*, const std::u16string& FileName, TZAProcessOperation,
                                              int32_t NativeError, int32_t ErrorCode,
                                              const std::u16string& ErrorMessage, TZAAction& Action) {
    LastWin32Error = plat::GetLastError();
    Action = fxaIgnore;
    ErrorOccurred = true;
    LastErrorCode = ErrorCode;
    LastErrorMessage = ErrorMessage;
    LastErrorFile = FileName.empty() ? FExtracting : FileName;
    if (LastWin32Error == 0 && NativeError == 33) LastWin32Error = plat::ERROR_ACCESS_DENIED;
  };
}

TdmRemoteZIP::~TdmRemoteZIP() {
  try {
    ZipArchiver1.reset();
  } catch (...) {
  }
  FHold.Close();
}

void TdmRemoteZIP::ClearErrors() {
  LastErrorMessage.clear();
  LastErrorCode = 0;
  LastWin32Error = 0;
  LastErrorFile.clear();
  FExtracting.clear();
  ErrorOccurred = false;
  CutShort = false;
  VolumeRefused = false;
  OpenedVolumes.clear();
  FReadVolumes.clear();
}

bool TdmRemoteZIP::OpenArchive(const plat::BeneathFolder& Folder, const std::u16string& Path) {
  ErrorOccurred = false;
  CutShort = false;
  VolumeRefused = false;
  OpenedVolumes.clear();
  FReadVolumes.clear();
  FHold.Close();
  FFolder = &Folder;
  FFolderPath = Cleaned(ExtractFilePathW(Path));
  FOwner = 0;
  ZipArchiver1->SetFileName(Path);
  ZipArchiver1->SetPassword(std::string());
  try {
    if (FileExistsW(Path)) {
      // Still being copied: another process holds it open for writing. It waits for the
      // next cycle instead of being read half-written.
      plat::BeneathEntry entry;
      uint32_t e = Folder.ResolveParent(ExtractFileNameW(Path), plat::LinkRule::Refuse, entry);
      if (e == 0) e = FHold.OpenEntry(entry, plat::GENERIC_READ, plat::FILE_SHARE_READ, plat::Disposition::OpenExisting);
      plat::File::Status status;
      if (e == 0 && !FHold.GetStatus(status)) e = FHold.LastError();
      if (e != 0) {
        FHold.Close();
        std::u16string text;
        LastErrorMessage = SysErrorText(u"", u"", true, text, false, e);
        return false;
      }
      FOwner = status.owner;
    }
    // Only ever read: a package is never made under its name, whatever it holds meanwhile.
    ZipArchiver1->OpenArchive(ZAModeReadOnly);
    if (ZipArchiver1->Active()) {
      auto* file = dynamic_cast<TFileStream*>(ZipArchiver1->ArchiveStream());
      plat::BeneathEntry entry;
      if (!file || Folder.ResolveParent(ExtractFileNameW(Path), plat::LinkRule::Refuse, entry) != 0 ||
          !plat::EntryIsFile(entry, file->Handle())) {
        ZipArchiver1->CloseArchive();
        FHold.Close();
        LastErrorMessage = u"The package is no longer the file of its name in its folder";
        return false;
      }
    }
    // A directory rebuilt from local headers cannot tell a whole package from one whose copy
    // has not reached its end: nothing is delivered from it.
    if (ZipArchiver1->Active() && ZipArchiver1->DirManager() && ZipArchiver1->DirManager()->Rebuilt) {
      CutShort = true;
      LastErrorMessage = kCutShortText;
    }
  } catch (const std::exception& e) {
    const auto* own = dynamic_cast<const Exception*>(&e);
    LastErrorMessage = own ? own->Message() : plat::Utf8ToUtf16(e.what());
    // A volume the directory needed was refused: the package fails with this in its log.
    const auto* engine = dynamic_cast<const EZAException*>(&e);
    if (VolumeRefused && engine) {
      ErrorOccurred = true;
      LastErrorCode = engine->ErrorCode;
      LastWin32Error = engine->Win32Error;
    }
  }
  if (CutShort) {
    try {
      ZipArchiver1->CloseArchive();
    } catch (...) {
    }
    FHold.Close();
    return false;
  }
  if (!ZipArchiver1->Active()) FHold.Close();
  return ZipArchiver1->Active();
}

uint32_t TdmRemoteZIP::OpenPackageFile(const std::u16string& FileName, std::unique_ptr<TStream>& Stream) {
  // A shared incoming folder holds files of several users: what the package pulls in beside it
  // serves only when it is a plain file of the package's folder, of the package's owner (or
  // root's), that nobody still writes (the open denies writers, as the package's own does).
  if (Cleaned(ExtractFilePathW(FileName)) != FFolderPath) return plat::ERROR_ACCESS_DENIED;
  plat::BeneathEntry entry;
  plat::File file;
  uint32_t e = FFolder->ResolveParent(ExtractFileNameW(FileName), plat::LinkRule::Refuse, entry);
  if (e == 0) e = file.OpenEntry(entry, plat::GENERIC_READ, plat::FILE_SHARE_READ, plat::Disposition::OpenExisting);
  plat::File::Status status;
  if (e == 0 && !file.GetStatus(status)) e = file.LastError();
  if (e == 0 && status.owner != FOwner && status.owner != 0) e = plat::ERROR_ACCESS_DENIED;
  // A second name of someone else's file (the package too) is not that user's to send.
  if (e == 0 && plat::ForeignHardLink(file.Descriptor(), entry.FolderDescriptor())) e = plat::ERROR_ACCESS_DENIED;
  if (e != 0) return e;
  const std::u16string name = ExtractFileNameW(FileName);
  if (std::none_of(FReadVolumes.begin(), FReadVolumes.end(), [&](const TReadVolume& v) { return v.Name == name; })) {
    FReadVolumes.push_back({name, status.device, status.inode});
    OpenedVolumes.push_back(FileName);
  }
  Stream = std::make_unique<TFileStream>(std::move(file), FileName);
  return 0;
}

void TdmRemoteZIP::DeleteOpenedParts(const std::u16string& package) {
  if (!FFolder) return;
  for (const TReadVolume& v : FReadVolumes) {
    if (v.Name == package) continue;
    plat::BeneathEntry entry;
    plat::EntryStatus now;
    if (NameIn(*FFolder, v.Name, entry) && plat::StatEntry(entry, now) == 0 && now.regular &&
        now.device == v.Device && now.inode == v.Inode)
      plat::DeleteEntry(entry);
  }
}

void TdmRemoteZIP::RestoreFiles(bool Relative, const std::u16string& BaseDir, const plat::BeneathFolder* Held) {
  CurrentExtractPath.clear();
  ZipArchiver1->SetBaseDir(BaseDir);
  if (Held) ZipArchiver1->SetBaseFolder(*Held);
  ErrorOccurred = false;
  ZipArchiver1->Options().StorePath = Relative ? spRelativePath : spFullPath;
  ZipArchiver1->FileMasks().assign(1, u"*");
  ZipArchiver1->ExtractFiles();
}

void TdmRemoteZIP::CloseArchive() {
  try {
    ZipArchiver1->CloseArchive();
  } catch (...) {
    FHold.Close();
    throw;
  }
  FHold.Close();
}

void TdmRemoteZIP::MyFileExtract(std::u16string& FileName, bool IsDirectory) {
  if (CurrentExtractPath.empty()) {
    if (FileName.size() >= 3 && (FileName[0] == u'C' || FileName[0] == u'c') && FileName[1] == u':' &&
        FileName[2] == u'\\')
      FileName.erase(0, 3);
    if (FileName.size() >= 2 && FileName[1] == u'\u00F7') FileName[1] = u':';
    // Outside input names where the service writes as root: an absolute target only through
    // a mapped drive or share. A name from the native root ("\etc\x") and a device or object
    // form ("\\.\x", "\\?\GLOBALROOT\x") fail as that entry.
    const bool extended = FileName.size() >= 4 && IsSep(FileName[0]) && IsSep(FileName[1]);
    const bool share = FileName.size() >= 2 && IsSep(FileName[0]) && IsSep(FileName[1]);
    if (extended ? !PlainFormOf(FileName) : (!share && !FileName.empty() && IsSep(FileName[0])))
      throw EZAException(19, 0, ZipArchiver1->Name(), {FileName});
    if (Unmapped(FileName)) throw EZAException(19, 0, ZipArchiver1->Name(), {FileName});
    return;
  }
  if (!IsDirectory) FileName = Cleaned(CurrentExtractPath + u"\\" + ExtractFileNameW(FileName));
}

// ---- settings ---------------------------------------------------------------------------------

std::string ReadFallbackPassword() {
  std::string bytes;
  const std::string path = plat::StateFolder() + "/" + std::string(FallbackPasswordFile);
  const uint32_t e = plat::ReadPrivateFile(path, 4096, bytes);
  if (e == plat::ERROR_ACCESS_DENIED)
    std::fprintf(stderr, "%s is not used: it must be a file of this user that nobody else can read (mode 0600).\n",
                 path.c_str());
  if (e != 0) return {};
  const size_t end = bytes.find_first_of("\r\n");
  if (end != std::string::npos) bytes.resize(end);
  return bytes;
}

// ---- packages ---------------------------------------------------------------------------------

bool DeletePackagePart(const plat::BeneathFolder& Folder, const std::u16string& FileName) {
  std::u16string name = FileName;
  if (!FileExistsW(name)) name = ExtractFilePathW(FileName) + ActualFileName(FileName + u"*.$kestrowan");
  return DeleteNameIn(Folder, ExtractFileNameW(name));
}

namespace {
// The name beneath the held folder is a plain file (no link, FIFO or device), judged by what
// opening it without blocking gave.
bool PlainFileIn(const plat::BeneathFolder& Folder, const std::u16string& Name) {
  plat::BeneathEntry entry;
  if (Folder.ResolveParent(Name, plat::LinkRule::Refuse, entry) != 0) return false;
  plat::File file;
  constexpr uint32_t share = plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE | plat::FILE_SHARE_DELETE;
  return file.OpenEntry(entry, plat::GENERIC_READ, share, plat::Disposition::OpenExisting) == 0;
}
}  // namespace

bool ProcessIncomingPackages(const TServiceLink& Link, const std::u16string& FolderIn) {
  if (FolderIn.empty()) return false;
  const std::u16string Folder = Cleaned(FolderIn + u"\\" + std::u16string(IncomingPackagesFolder) + u"\\");
  Link.NotifyPipe(kRowPackages, u"Checking:\r\n" + Folder + u"*.zip");

  TSearchRecW rec;
  if (FindFirstW(Folder + u"*.zip", kAnyFile, rec) != 0) {
    Link.NotifyPipe(kRowLifecycle, u"Unzipper: Idle. Watching \r\n" + Folder + u"*.zip");
    Link.DebugLine(dlLabel2, u" Unzipper: Idle. Watching " + Folder + u"*.zip");
    FindCloseW(rec);
    return false;
  }
  // The folder held open for the whole scan, reached from the watch folder (the
  // administrator's path) with no link followed: what is written, renamed or deleted for its
  // packages stays in it, whatever is put in the place of the folder meanwhile.
  plat::BeneathFolder watch, incoming;
  uint32_t reach = watch.Open(LongPathName(Cleaned(FolderIn + u"\\")));
  if (reach == 0) reach = incoming.OpenBelow(watch, IncomingPackagesFolder);
  if (reach != 0) {
    FindCloseW(rec);
    std::u16string text;
    SysErrorText(u"", u"", true, text, false, reach);
    Link.NotifyPipe(kRowPackages, u"Packages left for the next cycle, their folder is not reached from its watch folder "
                                  u"without following a link: " + text + u" " + Folder);
    return false;
  }
  TdmRemoteZIP zip;
  do {
    if (rec.Attr & kDirectoryBit) continue;
    const std::u16string name = rec.Name;
    Link.SetLastSuccess(u"Extract:" + name);
    const std::u16string Path = Cleaned(Folder + name);
    Link.NotifyPipe(kRowPackages, u"Extracting ZIP file:\r\n" + Path);
    Link.DebugLine(dlLabel6, u" Extracting ZIP file:" + Path);

    // Each package's log names its own failure.
    zip.ClearErrors();
    bool ok = false;
    // A link or FIFO planted under a package's name is never opened: it stays as it is.
    const bool plain = (rec.Attr & plat::FILE_ATTRIBUTE_REPARSE_POINT) == 0 && PlainFileIn(incoming, name);
    // No link is followed from here on: not to the package or its volumes (one swapped in
    // after the search is not opened), not on the way to a target, even one that stays inside.
    const plat::RefuseLinksScope links;
    const bool opened = plain && zip.OpenArchive(incoming, Path);
    // Cut short, it waits as a package still being copied does; once nothing has written to it
    // for the patience it fails with its log (and stays, as ".err").
    const bool givenUp =
        plain && !opened && zip.CutShort && CutShortAge(Path, rec.FindData, NowUtc()) > kCutShortPatience;
    if (opened) {
      try {
        // What a package makes belongs to whoever owns the folder it lands in, not to root.
        const plat::FolderOwnerScope owners;
        zip.RestoreFiles(true, Folder, &incoming);
        ok = !zip.ErrorOccurred && !zip.VolumeRefused;
        zip.CloseArchive();
      } catch (...) {
        try {
          zip.CloseArchive();
        } catch (...) {
        }
        ok = false;
      }
    }
    if (ok) {
      Link.NotifyPipe(kRowPackages, u"Deleting file\r\n" + Path);
      DeletePackagePart(incoming, Path);
      // The split parts are the files the volumes were read from, in the case the folder
      // stores their names ("PKG.Z01" as well as "pkg.z01"), and only those.
      zip.DeleteOpenedParts(name);
      Link.NotifyPipe(kRowPackages, u"Done with file\r\n" + Path);
      Link.DebugLine(dlLabel7, u" Done with ZIP file:" + Path);
    } else if (opened || givenUp || (plain && zip.VolumeRefused)) {
      Link.NotifyPipe(kRowPackages, u"Error extracting ZIP file. Renaming to .err:\r\n" + Path);
      Link.DebugLine(dlLabel7, u" Error extracting ZIP file. Renaming to .err:" + Path);
      // What went wrong, and with which entry, in the log too (not only in the package's own).
      if (!zip.LastErrorMessage.empty())
        Link.NotifyPipe(kRowPackages, u"Error extracting ZIP file " + Path + u": " + zip.LastErrorMessage +
                                          (zip.LastErrorFile.empty() ? u"" : u" (" + zip.LastErrorFile + u")"));
      std::u16string extension;
      do {
        extension += u".err";
        if (RenameNameIn(incoming, name, name + extension)) break;
      } while (extension.size() <= 100);
      try {
        WriteNewFileIn(incoming, name + extension + u".log", PackageLog(Path, zip));
      } catch (...) {
      }
    }
  } while (FindNextW(rec) == 0);
  FindCloseW(rec);
  return false;
}

// ---- listing parts ----------------------------------------------------------------------------

namespace remotezip_testing {
THooks& Hooks() {
  static THooks hooks;
  return hooks;
}
}  // namespace remotezip_testing

bool ZipListingPart(std::u16string_view FileMask, std::u16string_view ArchivePath, std::u16string_view VirtualPath,
                    const plat::BeneathFolder* Held) {
  const std::u16string finalPath(ArchivePath);
  // Beside the final name, and never one a request scan or the parts' clean-up looks for.
  const std::u16string building = finalPath + u".zip$tmp";
  // The request's folder is open to others: both names are taken beneath it, no link
  // followed, and the archive is made there as a new file and written only through the
  // descriptor that made it. A link, FIFO, hard link or folder put at its name meanwhile
  // fails the packing instead of being written through.
  plat::BeneathFolder opened;
  if (!Held && opened.Open(LongPathName(ExtractFilePathW(finalPath))) != 0) return false;
  const plat::BeneathFolder& folder = Held ? *Held : opened;
  plat::BeneathEntry entry, final;
  if (folder.ResolveParent(ExtractFileNameW(building), plat::LinkRule::Refuse, entry) != 0 ||
      folder.ResolveParent(ExtractFileNameW(finalPath), plat::LinkRule::Refuse, final) != 0)
    return false;
  plat::DeleteEntry(entry);  // what an earlier run left; a link or FIFO as itself
  if (const auto& cleared = remotezip_testing::Hooks().ListingArchiveNameCleared) cleared(building);
  plat::File file;
  {
    const plat::FolderOwnerScope owners;  // written as the folder's owner, within their quota
    if (file.OpenEntry(entry, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, plat::Disposition::CreateNew) != 0)
      return false;  // what is there now is not ours: it stays as it is
  }
  bool committed = false;
  std::exception_ptr failure;
  {
    // The part itself is read without following a link either.
    const plat::RefuseLinksScope links;
    TFileStream archive(std::move(file), building);
    TdmRemoteZIP zip;  // closed before the stream it writes to
    zip.ZipArchiver1->SetFileName(building);
    zip.ZipArchiver1->SetPassword(std::string());
    zip.CurrentVirtualPath = VirtualPath;
    try {
      zip.ZipArchiver1->OpenArchive(&archive, true);
      zip.ZipArchiver1->AddFiles(std::u16string(FileMask), kListingSearchAttr, u"");
      const bool stored = zip.ZipArchiver1->FileCount() > 0;
      zip.CloseArchive();
      committed = stored && !zip.ErrorOccurred;
    } catch (...) {
      try {
        zip.CloseArchive();
      } catch (...) {
      }
      failure = std::current_exception();
    }
  }
  // The archive is closed now: it can be renamed or deleted.
  if (!failure && committed && plat::RenameEntry(entry, final, false) == 0) return true;
  plat::DeleteEntry(entry);
  if (failure) std::rethrow_exception(failure);
  return false;
}

}  // namespace kw
