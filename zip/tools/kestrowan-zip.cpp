// kestrowan-zip: a thin command-line front end over the archiver, for administrators checking
// a package and for tests with outside tools. Each command is one archiver operation with the
// default options unless a switch says otherwise.
//
//   kestrowan-zip list ARCHIVE
//   kestrowan-zip test ARCHIVE [--password PW | --password-file FILE]
//   kestrowan-zip extract ARCHIVE TARGET [--password PW | --password-file FILE] [--failures FILE]
//   kestrowan-zip add | delete | rename ...   (ZipUpdateCommands.h)
//
// Exit status: 0 when every entry succeeded, 1 when any failed, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/PathMap.h"
#include "platform/system/Process.h"
#include "platform/text/Strings.h"
#include "zip/ZADirManager.h"
#include "zip/ZAErrors.h"
#include "zip/ZAUtils.h"
#include "zip/ZipArchiver.h"
#include "zip/tools/ToolText.h"
#include "zip/tools/ZipUpdateCommands.h"

namespace {

using namespace kw;
using plat::U8;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kRebuiltText =
    "no valid central directory: the entries were read from their local headers, and the archive "
    "may be cut short or damaged";

int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "kestrowan-zip: %s\n", problem);
  std::fputs(kZipToolUsage, stderr);
  return kExitUsage;
}

struct ReadArgs {
  std::vector<std::string> positional;
  std::optional<std::string> password;
  std::optional<std::string> failures;
};

// Switches of the reading commands; false (with a message) on anything else.
bool ParseReadArgs(const std::vector<std::string>& args, bool allowFailures, ReadArgs& out, std::string& problem) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--password" || a == "--password-file" || (a == "--failures" && allowFailures)) {
      if (i + 1 >= args.size()) {
        problem = a + " needs a value";
        return false;
      }
      if (out.password && a != "--failures") {
        problem = "one password only (--password or --password-file)";
        return false;
      }
      const std::string& value = args[++i];
      if (a == "--failures") {
        out.failures = value;
      } else if (a == "--password") {
        out.password = value;
      } else {
        std::string password;
        if (!ReadPasswordFile(value, password, problem)) return false;
        out.password = password;
      }
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      problem = "unknown switch " + a;
      return false;
    } else {
      out.positional.push_back(a);
    }
  }
  return true;
}

// The paths the user typed, as messages show them.
std::vector<std::string> gTypedPaths;

void PrintError(const std::string& what, const std::u16string& message, const std::string& words = {}) {
  std::fprintf(stderr, "kestrowan-zip: %s: %s%s%s\n", what.c_str(), ShownWithTypedPaths(message, gTypedPaths).c_str(),
               words.empty() ? "" : ": ", words.c_str());
}

// Opens the archive for reading; never creates or changes it. False when it did not open.
bool OpenForReading(TZipArchiver& arc, const std::string& archive, int& code) {
  arc.SetFileName(EnginePath(archive));
  // The engine would say a folder is not found; the administrator who typed it is told what it is.
  if (ZADirectoryExists(EnginePath(archive))) {
    code = 12;
    std::fprintf(stderr, "kestrowan-zip: %s: a folder, not a ZIP archive\n", ShownText(plat::W(archive)).c_str());
    return false;
  }
  try {
    arc.OpenArchive(ZAModeReadOnly);
    return true;
  } catch (const EZAException& e) {
    code = e.NativeError;
    PrintError(archive, e.Message(), PasswordWords(e.NativeError, !arc.Password().empty()));
  } catch (const Exception& e) {
    code = 0;
    PrintError(archive, e.Message());
  }
  return false;
}

// An archive whose directory had to be rebuilt from the local headers (none found, or
// damaged) may have lost entries that nothing lists: said so, and the command fails.
bool SaidRebuilt(TZipArchiver& arc, const std::string& archive) {
  if (!arc.Active() || !arc.DirManager() || !arc.DirManager()->Rebuilt) return false;
  std::fprintf(stderr, "kestrowan-zip: %s: %s\n", ShownText(plat::W(archive)).c_str(), kRebuiltText);
  return true;
}

const char* EncryptionOf(const TDirItem& item) {
  if ((item.CentralDir.genPurposeFlag & 1) == 0) return "none";
  switch (item.ZAEncryptionAlgorithm) {
    case caAES_128:
      return "aes128";
    case caAES_192:
      return "aes192";
    case caAES_256:
      return "aes256";
    case caPkzipClassic:
      break;
  }
  return "zip20";
}

int RunList(const std::vector<std::string>& args) {
  ReadArgs a;
  std::string problem;
  if (!ParseReadArgs(args, false, a, problem)) return Usage(problem.c_str());
  if (a.password) return Usage("list takes no password");
  if (a.positional.size() != 1) return Usage("list needs ARCHIVE");
  gTypedPaths = a.positional;
  TZipArchiver arc;
  int code = 0;
  if (!OpenForReading(arc, a.positional[0], code)) return kExitFailed;
  TZAArchiveItem F;
  for (bool found = arc.FindFirst(u"*", F, 0x28BF, u""); found; found = arc.FindNext(F)) {
    const TDirItem& item = arc.DirManager()->CDir->GetItem(F.Handle.ItemNo);
    const unsigned date = F.LastModFileDate, time = F.LastModFileTime;
    std::printf("%s\t%lld\t%lld\t%u\t%08x\t%08x\t%04u-%02u-%02u %02u:%02u:%02u\t%s\n", ShownText(item.Name).c_str(),
                static_cast<long long>(F.UncompressedSize), static_cast<long long>(F.CompressedSize),
                static_cast<unsigned>(item.CompressionMethod), F.CRC, F.ExternalFileAttributes, 1980 + (date >> 9),
                (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2, EncryptionOf(item));
  }
  const bool rebuilt = SaidRebuilt(arc, a.positional[0]);
  arc.CloseArchive();
  return rebuilt ? kExitFailed : kExitOk;
}

// Test and extract: every failure the loop reports is counted, shown and, when asked, listed.
int RunLoop(const std::vector<std::string>& args, bool extract) {
  ReadArgs a;
  std::string problem;
  if (!ParseReadArgs(args, extract, a, problem)) return Usage(problem.c_str());
  if (a.positional.size() != (extract ? 2u : 1u)) return Usage(extract ? "extract needs ARCHIVE TARGET" : "test needs ARCHIVE");
  if (!a.password) {
    const std::string fromEnvironment = plat::GetEnvironment(kZipPasswordVariable);
    if (!fromEnvironment.empty()) a.password = fromEnvironment;
  }
  gTypedPaths = a.positional;
  std::ofstream failuresFile;
  if (a.failures) {
    failuresFile.open(*a.failures, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!failuresFile) {
      std::fprintf(stderr, "kestrowan-zip: cannot write %s\n", a.failures->c_str());
      return kExitUsage;
    }
  }
  TZipArchiver arc;
  arc.SetOpenCorruptedArchives(true);
  arc.SetExtractCorruptedFiles(false);
  if (a.password) arc.SetPassword(*a.password);
  int failures = 0;
  arc.OnProcessFileFailure = [&](TZABaseArchiver*, const std::u16string& fileName, TZAProcessOperation,
                                 int32_t nativeError, int32_t, const std::u16string& message, TZAAction& action) {
    ++failures;
    PrintError(ShownText(fileName), message, PasswordWords(nativeError, a.password.has_value()));
    if (failuresFile) failuresFile << nativeError << ' ' << ShownText(fileName) << '\n';
    action = fxaIgnore;
  };
  // Names of the archive are outside input: every entry stays below TARGET (and a test says
  // what extracting would refuse). A drive or share would be mapped to the folder behind it.
  arc.OnExtractFile = [](TZABaseArchiver* sender, std::u16string& fileName, uint32_t&, const std::string&) {
    const std::u16string stored = fileName;
    if (!NameBelowTarget(fileName)) throw EZAException(19, 0, sender->Name(), {stored});
  };
  int code = 0;
  if (!OpenForReading(arc, a.positional[0], code)) {
    if (failuresFile) failuresFile << code << " <open>\n";
    return kExitFailed;
  }
  try {
    if (extract) {
      arc.SetBaseDir(EnginePath(a.positional[1]));
      arc.Options().CreateDirs = true;
      arc.Options().OverwriteMode = omAlways;
      arc.FileMasks() = {u"*"};
      arc.ExtractFiles();
    } else {
      arc.FileMasks() = {u"*"};
      arc.TestFiles();
    }
  } catch (const Exception& e) {
    PrintError(a.positional[0], e.Message());
    arc.CloseArchive();
    return kExitFailed;
  }
  const bool rebuilt = SaidRebuilt(arc, a.positional[0]);
  arc.CloseArchive();
  return failures == 0 && !rebuilt ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(nullptr);
  const std::string command = argv[1];
  if ((command == "--help" || command == "-h") && argc == 2) {
    std::fputs(kZipToolUsage, stdout);
    return kExitOk;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "list") return RunList(args);
    if (command == "test") return RunLoop(args, false);
    if (command == "extract") return RunLoop(args, true);
    if (command == "add") return RunZipAdd(args);
    if (command == "delete") return RunZipDelete(args);
    if (command == "rename") return RunZipRename(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrowan-zip: %s\n", e.what());
    return kExitFailed;
  }
  return Usage(("unknown command " + command).c_str());
}
