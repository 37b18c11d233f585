// The ZIP work of the service: incoming packages unpacked into the places recorded in them,
// and listing parts packed into archives. TdmRemoteZIP owns one archiver and answers its
// events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QvFile.h"
#include "platform/fs/BeneathPaths.h"
#include "platform/fs/File.h"
#include "service/ServiceLink.h"
#include "zip/ZipArchiver.h"

namespace kw {

// Below each ZIP watch folder.
inline constexpr std::u16string_view IncomingPackagesFolder = u"Incoming Kestrowan Packages";
// The file in the state folder that holds the archiver's FallbackPassword (mode 0600).
inline constexpr std::string_view FallbackPasswordFile = "FallbackPassword";

class TdmRemoteZIP {
 public:
  TdmRemoteZIP();
  ~TdmRemoteZIP();
  TdmRemoteZIP(const TdmRemoteZIP&) = delete;
  TdmRemoteZIP& operator=(const TdmRemoteZIP&) = delete;

  std::unique_ptr<TZipArchiver> ZipArchiver1;
  std::u16string LastErrorMessage;
  int64_t LastErrorCode = 0;
  int64_t LastWin32Error = 0;
  std::u16string CurrentExtractPath;  // set: files come out flat into this folder
  std::u16string CurrentVirtualPath;  // set: the name every added file is stored under
  bool ErrorOccurred = false;
  // The entry (its target name) that the last failure hit; empty when it hit none.
  std::u16string LastErrorFile;
  // The last OpenArchive found no central directory: the package ends before it (still being
  // copied, or its copy broke).
  bool CutShort = false;
  // A file the package asked for as one of its volumes was not used: not a plain file of the
  // package's folder, another user's (root's may serve), or still open for writing. The
  // package fails as one whose volume cannot be had, also when this ended its open.
  bool VolumeRefused = false;
  // The files the package's volumes were read from since the last open, as their folder
  // stores the names: the package and its split parts.
  std::vector<std::u16string> OpenedVolumes;

  // True when the archive is open: Path, the package, a file of Folder (held open), and its
  // volumes are read only from there. An existing package that another process still holds
  // open for writing is not opened (it is still being copied), nor one that is cut short.
  // The package is then kept only when it is the file of its name beneath Folder (not one
  // reached through a folder swapped in meanwhile).
  bool OpenArchive(const plat::BeneathFolder& Folder, const std::u16string& Path);
  // Held: BaseDir as the caller holds it open, the folder relative names go beneath.
  void RestoreFiles(bool Relative, const std::u16string& BaseDir, const plat::BeneathFolder* Held = nullptr);
  void CloseArchive();
  // Forgets the failure and every other state of an earlier package.
  void ClearErrors();
  void MyFileExtract(std::u16string& FileName, bool IsDirectory);
  // Deletes the split parts read for the package (every opened volume but the one named
  // package), each only while its name still holds the file that was read.
  void DeleteOpenedParts(const std::u16string& package);

 private:
  struct TReadVolume {
    std::u16string Name;
    uint64_t Device = 0;
    uint64_t Inode = 0;
  };
  // 0 with Stream open on FileName, a volume beneath the package's folder, or the Windows
  // error why it is not the package's to read.
  uint32_t OpenPackageFile(const std::u16string& FileName, std::unique_ptr<TStream>& Stream);

  // The package held open while it is worked on, so that no writer can come in between.
  plat::File FHold;
  std::u16string FExtracting;  // the target name of the entry being extracted
  const plat::BeneathFolder* FFolder = nullptr;  // the package's folder, while one is open
  std::u16string FFolderPath;                     // its path, cleaned
  uint32_t FOwner = 0;                            // the package's owner
  std::vector<TReadVolume> FReadVolumes;
};

// The archiver's FallbackPassword as the administrator set it in the state folder; empty
// when the file is missing or anyone but its owner could read it (reported on stderr).
std::string ReadFallbackPassword();

// Deletes a package file or split part, or else the first file of its folder whose name is
// FileName followed by "*.$kestrowan": the name beneath Folder (the package's folder, held
// open), removed as itself (a link is never followed, a folder stays).
bool DeletePackagePart(const plat::BeneathFolder& Folder, const std::u16string& FileName);

// The packages of one ZIP watch folder; the result is always false.
bool ProcessIncomingPackages(const TServiceLink& Link, const std::u16string& Folder);

// Packs the files matching FileMask into the archive ArchivePath, each stored under the name
// VirtualPath. The archive is made as a new file under a temporary name beside ArchivePath
// (anything put at that name fails the packing, it is never written through) and takes its
// name only once it is complete; true then. False (or an exception) leaves nothing under
// ArchivePath, so the caller can deliver the file unpacked.
// Held: ArchivePath's folder as the caller holds it open (else it is opened by its path).
bool ZipListingPart(std::u16string_view FileMask, std::u16string_view ArchivePath, std::u16string_view VirtualPath,
                    const plat::BeneathFolder* Held = nullptr);

// For tests only.
namespace remotezip_testing {
struct THooks {
  // Called with the temporary name of a listing part's archive once what was left there is
  // gone, just before the archive is made under it.
  std::function<void(std::u16string_view buildingName)> ListingArchiveNameCleared;
  // Now (UTC, days) for the patience with packages cut short; unset: the clock.
  std::function<double()> Now;
};
// Reset to the defaults by assigning THooks{}.
THooks& Hooks();
}  // namespace remotezip_testing

}  // namespace kw
