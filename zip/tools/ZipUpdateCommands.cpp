/*
 * Carries out the add, delete and rename commands and turns their outcome into the exit status.
 * Each command checks its arguments, fills gTypedPaths, installs the failure handler and passes
 * its work as a lambda to RunOnArchive, which closes the archive and turns exceptions into
 * messages. gTypedPaths must be filled first with the archive path in front, because RunOnArchive
 * reads its first element. Add and delete group their changes between BeginUpdate and EndUpdate
 * and cancel them when anything throws.
 */
#include "zip/tools/ZipUpdateCommands.h"

#include <cstdio>
#include <optional>

#include "platform/fs/File.h"
#include "platform/fs/FileKind.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PathMap.h"
#include "platform/system/Errors.h"
#include "platform/system/Process.h"
#include "platform/text/Strings.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZipArchiver.h"
#include "zip/tools/ToolText.h"

namespace kw {

namespace {

constexpr int32_t kAllAttributes = 0x28BF;

void Say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Returns the exit status for usage errors, so that a caller can report and leave in one
// statement.
int Usage(const std::string& what) {
  Say("kestrowan-zip: " + what);
  std::fputs(kZipToolUsage, stderr);
  return 2;
}

// The paths the user typed, as messages show them.
std::vector<std::string> gTypedPaths;

// Whether the archiver holds a password decides between the words for a wrong one and those for a
// missing one. Other error codes leave the text as it is.
std::string WithWords(const std::string& text, int nativeError, const TZipArchiver& arc) {
  const std::string words = PasswordWords(nativeError, !arc.Password().empty());
  return words.empty() ? text : text + ": " + words;
}

// Counts and reports every entry the engine could not process.
void ReportFailures(TZipArchiver& arc, int& failures) {
  // The counter is captured by reference, so the handler counts into the same variable that
  // RunOnArchive turns into the exit status.
  arc.OnProcessFileFailure = [&failures, &arc](TZABaseArchiver*, const std::u16string& fileName, TZAProcessOperation,
                                               int32_t nativeError, int32_t, const std::u16string& message,
                                               TZAAction& action) {
    ++failures;
    Say(WithWords(std::to_string(nativeError) + " " + ShownWithTypedPaths(fileName, gTypedPaths) + ": " +
                      ShownWithTypedPaths(message, gTypedPaths),
                  nativeError, arc));
    // The failure is already counted and printed, so the engine is told to pass over this entry.
    action = fxaIgnore;
  };
}

// True when the archive is held for writing by another process (the engine then finds it
// read only, code 32).
bool ChangedElsewhere(const std::string& archive) {
  // The probe asks for write access while sharing both ways, so a sharing violation comes from
  // another holder. Any other result, such as a missing file, counts as false.
  plat::File probe;
  return probe.Open(EnginePath(archive), plat::GENERIC_READ | plat::GENERIC_WRITE,
                    plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, plat::Disposition::OpenExisting,
                    plat::FILE_ATTRIBUTE_NORMAL) == plat::ERROR_SHARING_VIOLATION;
}

// A failed command leaves everything as it was: a new archive is not written.
template <typename Body>
int RunOnArchive(TZipArchiver& arc, int& failures, Body body) {
  const std::string& archive = gTypedPaths.front();
  try {
    body();
    // Closing is inside the try block, so errors that appear only then are reported in the same
    // way.
    arc.CloseArchive();
  } catch (const EZAException& e) {
    arc.AbandonNewArchive();
    // Code 32 alone says only that the archive is read only; the probe tells whether another
    // process is the cause.
    if (e.NativeError == 32 && ChangedElsewhere(archive)) {
      Say("kestrowan-zip: " + archive + ": another process is changing the archive");
      return 1;
    }
    Say(WithWords(std::to_string(e.NativeError) + " " + ShownWithTypedPaths(e.Message(), gTypedPaths), e.NativeError,
                  arc));
    return 1;
  } catch (const Exception& e) {
    // An archive that cannot be opened (a FIFO, a device, a folder), as the reading commands say it.
    arc.AbandonNewArchive();
    if (ChangedElsewhere(archive)) {
      Say("kestrowan-zip: " + archive + ": another process is changing the archive");
      return 1;
    }
    Say("kestrowan-zip: " + archive + ": " + ShownWithTypedPaths(e.Message(), gTypedPaths));
    return 1;
  } catch (const std::exception& e) {
    arc.AbandonNewArchive();
    Say(e.what());
    return 1;
  }
  // Without an exception, single entries may still have failed, and these also give status 1.
  return failures > 0 ? 1 : 0;
}

bool ParseNumber(const std::string& text, int64_t& value) {
  // Eighteen digits stay below the 64-bit limit of about 9.2e18, so stoll cannot overflow. Signs
  // and blanks are refused as well.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoll(text);
  return true;
}

}  // namespace

int RunZipAdd(const std::vector<std::string>& args) {
  std::vector<std::string> plain;
  // The optionals keep "not given" apart from a given value: level 0 is a real choice, and an
  // absent level leaves the archiver's own setting.
  std::optional<int64_t> level, split;
  std::optional<std::string> encrypt, password, zip64, comment;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      plain.push_back(a);
      continue;
    }
    if (i + 1 >= args.size()) return Usage("missing value of " + a);
    // The next argument is taken as the value whatever it looks like, so a password or comment may
    // itself begin with "--".
    const std::string& v = args[++i];
    int64_t n = 0;
    if (a == "--level") {
      if (!ParseNumber(v, n) || n > 9) return Usage("--level takes 0 to 9");
      level = n;
    } else if (a == "--encrypt") {
      if (v != "zip20" && v != "aes128" && v != "aes192" && v != "aes256")
        return Usage("--encrypt takes zip20, aes128, aes192 or aes256");
      encrypt = v;
    } else if (a == "--password" || a == "--password-file") {
      // Both switches fill the same variable, so this also refuses one switch given twice.
      if (password) return Usage("one password only (--password or --password-file)");
      if (a == "--password") {
        password = v;
      } else {
        std::string fromFile, problem;
        if (!ReadPasswordFile(v, fromFile, problem)) return Usage(problem);
        password = fromFile;
      }
    } else if (a == "--split") {
      if (!ParseNumber(v, n) || n < 65536) return Usage("--split takes a volume size of at least 65536 bytes");
      split = n;
    } else if (a == "--zip64") {
      if (v != "auto" && v != "always" && v != "never") return Usage("--zip64 takes auto, always or never");
      zip64 = v;
    } else if (a == "--comment") {
      if (v.size() > 0xFFFF) return Usage("--comment takes at most 65535 bytes");
      comment = v;
    } else {
      return Usage("unknown switch " + a);
    }
  }
  if (plain.size() < 3) return Usage("add ARCHIVE BASEDIR MASK... [switches]");
  // A password of the environment only where encryption was asked for: it must not encrypt
  // what its holder meant to pack plainly.
  if (!password && encrypt) {
    const std::string fromEnvironment = plat::GetEnvironment(kZipPasswordVariable);
    if (!fromEnvironment.empty()) password = fromEnvironment;
  }
  if (encrypt && (!password || password->empty()))
    return Usage(std::string("--encrypt needs --password, --password-file or ") + kZipPasswordVariable);
  // Reached with an empty password only when no encryption was asked for; the check above handles
  // the other case.
  if (password && password->empty()) return Usage("--password needs a text");

  gTypedPaths = {plain[0], plain[1]};
  // A base folder that is missing (or a file) would give an empty archive that looks like success.
  const uint32_t baseAttributes = plat::GetFileAttributes(EnginePath(plain[1]));
  // Read at once, before another file call can replace the error of the attribute query.
  const uint32_t baseError = plat::GetLastError();
  // (A link is followed by the engine; only what is plainly no folder is refused here.)
  if (baseAttributes == plat::INVALID_FILE_ATTRIBUTES ||
      !(baseAttributes & (plat::FILE_ATTRIBUTE_DIRECTORY | plat::FILE_ATTRIBUTE_REPARSE_POINT))) {
    // An existing path that is no folder has no error of its own and gets ERROR_DIRECTORY. A
    // missing one is always reported as a missing path.
    uint32_t error = baseAttributes != plat::INVALID_FILE_ATTRIBUTES ? plat::ERROR_DIRECTORY : baseError;
    if (error == plat::ERROR_FILE_NOT_FOUND || error == 0) error = plat::ERROR_PATH_NOT_FOUND;
    Say("kestrowan-zip: base folder " + plain[1] + ": " + plat::WinErrorText(error));
    return 1;
  }
  // An archive name that leads to a folder, FIFO or device is refused before anything is
  // written (the new archive would otherwise take the place of a link to a folder).
  if (plat::GetFileAttributes(EnginePath(plain[0])) != plat::INVALID_FILE_ATTRIBUTES) {
    const uint32_t error = plat::ProbeOpenForReading(EnginePath(plain[0]), plat::ReadProbe::RegularFile);
    if (error == plat::ERROR_SHARING_VIOLATION) {
      Say("kestrowan-zip: " + plain[0] + ": another process is changing the archive");
      return 1;
    }
    // The not-found codes pass, because add may create the archive.
    if (error != 0 && error != plat::ERROR_FILE_NOT_FOUND && error != plat::ERROR_PATH_NOT_FOUND) {
      Say("kestrowan-zip: " + plain[0] + ": Cannot open file \"" + plain[0] + "\". " + plat::WinErrorText(error));
      return 1;
    }
  }
  TZipArchiver arc;
  int failures = 0;
  ReportFailures(arc, failures);
  arc.SetFileName(EnginePath(plain[0]));
  arc.SetBaseDir(EnginePath(plain[1]));
  if (level) arc.SetCompressionMode(static_cast<uint8_t>(*level));
  if (password) arc.SetPassword(*password);
  if (encrypt) {
    const std::string& e = *encrypt;
    // The last branch needs no test of its own, since the parser let only these four names
    // through.
    arc.SetEncryptionMethod(e == "zip20"    ? caPkzipClassic
                            : e == "aes128" ? caAES_128
                            : e == "aes192" ? caAES_192
                                            : caAES_256);
  }
  // Without the switch the mode set by the TZipArchiver constructor stays: disabled.
  if (zip64) arc.SetZip64Mode(*zip64 == "always" ? zmAlways : *zip64 == "auto" ? zmAuto : zmDisabled);
  if (split) {
    // Exists needs the file name set above, and the check must come before the archive is opened
    // in create mode.
    if (arc.Exists()) return Usage("--split makes a new archive; " + plain[0] + " exists");
    arc.SetSpanningMode(smSplitting);
    arc.SpanningOptions().VolumeSize = vsCustom;
    arc.SpanningOptions().SetCustomVolumeSize(*split);
  }
  // Carries the "nothing to do" result out of the lambda, which ends normally in that case, so
  // RunOnArchive alone could report success.
  bool nothing = false;
  const int status = RunOnArchive(arc, failures, [&] {
    if (split)
      arc.OpenArchive(ZAModeCreate);
    else
      arc.OpenArchive();
    // Begun outside the try block, so CancelUpdate runs only for an update that was really
    // started.
    arc.BeginUpdate();
    try {
      if (comment) arc.SetComment(*comment);
      for (size_t i = 2; i < plain.size(); ++i) {
        std::u16string mask = plat::W(plain[i]);
        for (char16_t& c : mask)
          if (c == u'/') c = u'\\';
        arc.AddFiles(mask, kAllAttributes, u"");
      }
      const TZADirArray& list = *arc.DirManager()->CDir;
      bool found = false;
      // Entries whose only change is a comment do not count as added files, so a comment cannot
      // make an unmatched mask look like success.
      for (int i = 0; i < list.Count() && !found; ++i)
        found = list.GetItem(i).Modified && list.GetItem(i).Operation != poChangeComment;
      if (!found) {
        // As zip says it: an add of no file makes no archive and changes none.
        arc.CancelUpdate();
        arc.AbandonNewArchive();
        Say("kestrowan-zip: nothing to do: no file matches");
        nothing = true;
        return;
      }
      arc.EndUpdate();
    } catch (...) {
      // The changes are dropped here, then the exception goes on to RunOnArchive for the message
      // and the status.
      arc.CancelUpdate();
      throw;
    }
  });
  return nothing ? 1 : status;
}

int RunZipDelete(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage("delete ARCHIVE MASK...");
  gTypedPaths = {args[0]};
  // Delete has no switches, so an argument beginning with "--" is refused before the archive is
  // touched.
  for (const std::string& a : args)
    if (a.rfind("--", 0) == 0) return Usage("unknown switch " + a);
  TZipArchiver arc;
  int failures = 0;
  ReportFailures(arc, failures);
  arc.SetFileName(EnginePath(args[0]));
  return RunOnArchive(arc, failures, [&] {
    arc.OpenArchive(ZAModeReadWrite);
    arc.BeginUpdate();
    try {
      for (size_t i = 1; i < args.size(); ++i) {
        // Matching is judged by the shrinking directory: 5 entries before and 5 after mean that
        // the mask found nothing. The exception also cancels the deletions of earlier masks. In
        // "*.txt a.txt" the second mask fails, because the first has already taken that entry.
        const int before = arc.DirManager()->CDir->Count();
        arc.DeleteFiles(plat::W(args[i]), kAllAttributes, u"");
        // A mask that names nothing is a failure the caller should see.
        if (arc.DirManager()->CDir->Count() == before) throw EZAException(30, 0, {}, {plat::W(args[i])});
      }
      arc.EndUpdate();
    } catch (...) {
      arc.CancelUpdate();
      throw;
    }
  });
}

int RunZipRename(const std::vector<std::string>& args) {
  if (args.size() != 3) return Usage("rename ARCHIVE OLD NEW");
  gTypedPaths = {args[0]};
  TZipArchiver arc;
  int failures = 0;
  ReportFailures(arc, failures);
  arc.SetFileName(EnginePath(args[0]));
  return RunOnArchive(arc, failures, [&] {
    arc.OpenArchive(ZAModeReadWrite);
    // A single change needs no update group; an exception goes straight to RunOnArchive.
    arc.RenameFile(plat::W(args[1]), plat::W(args[2]));
  });
}

}  // namespace kw
