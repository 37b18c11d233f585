// Every program as a command-line program: --help (and -h) prints the usage, naming every
// switch, on standard output with exit 0; a wrong switch prints it on standard error with exit
// 2; the control panel without a display says so in one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/tools/TestSupport.h"

namespace {

const std::string kCliBuild = KESTROWAN_BUILD_DIR;
// Put in front of each command. QT_QPA_PLATFORM goes too, because a setting such as offscreen
// would let the control panel start without a display. The trailing space separates it from the
// program's path.
const std::string kCliNoDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";

struct CommandLineCase {
  std::string program;
  // Pasted into the shell line unquoted, so one string can hold several arguments; a case that
  // needs a literal character such as * must quote it itself.
  std::string arguments;
  int exitCode;
  bool usageOnStdout;  // else on standard error (or no usage at all, when exitCode is not 0 or 2)
  // Looked for anywhere in standard error; empty means the text is not checked.
  std::string errorHas;
};

// Any name not compared below gets the control panel's list, so a new program needs its own
// branch. The lists are static because a reference to them is returned.
const std::vector<std::string>& UsageSwitchesOf(const std::string& program) {
  static const std::vector<std::string> service = {"/INSTALL", "/UNINSTALL", "/SILENT", "/WINDOW", "--systemd",
                                                   "--help", "-h"};
  // The escaped entry stands for \\COMPUTER, with two backslashes in the usage text.
  static const std::vector<std::string> sc = {"start", "stop", "pause", "continue", "query", "interrogate",
                                              "control", "\\\\COMPUTER", "--help", "-h"};
  static const std::vector<std::string> zip = {"list", "test", "extract", "add", "delete", "rename", "--password",
                                               "--password-file", "KESTROWAN_ZIP_PASSWORD", "--failures",
                                               "--level", "--encrypt", "--split", "--zip64", "--comment", "--help",
                                               "-h"};
  static const std::vector<std::string> cpl = {"/INSTALL", "-platform", "-display", "-style", "--help", "-h"};
  if (program == "KestrowanRemoteService") return service;
  if (program == "kestrowan-sc") return sc;
  if (program == "kestrowan-zip") return zip;
  return cpl;
}

TEST(CommandLines, HelpAndWrongSwitches) {
  kwtest::ScratchRoot root;
  const std::string err = root.Path() + "/stderr";
  // /SILENTLY extends the valid /SILENT, so a program that compared only the beginning of a switch
  // would fail here. An unreadable password file counts as wrong usage as well: exit 2, with its
  // path in the message.
  const CommandLineCase cases[] = {
      {"KestrowanRemoteService", "--help", 0, true, ""},
      {"KestrowanRemoteService", "-h", 0, true, ""},
      {"KestrowanRemoteService", "/HELP", 0, true, ""},
      {"KestrowanRemoteService", "--bogus", 2, false, "unknown switch --bogus"},
      {"KestrowanRemoteService", "/INSTALL /SILENTLY", 2, false, "unknown switch /SILENTLY"},
      {"KestrowanRemoteService", "/WINDOW extra", 2, false, "unknown switch extra"},
      {"kestrowan-sc", "--help", 0, true, ""},
      {"kestrowan-sc", "-h", 0, true, ""},
      {"kestrowan-sc", "--bogus", 2, false, "kestrowan-sc: unknown switch --bogus\n"},
      {"kestrowan-sc", "", 2, false, "kestrowan-sc: no command given\n"},
      {"kestrowan-sc", "query", 2, false, "kestrowan-sc: no service named after query\n"},
      {"kestrowan-sc", "frobnicate Kestrowan_RemoteService", 2, false, "kestrowan-sc: unknown command frobnicate\n"},
      {"kestrowan-sc", "control x Kestrowan_RemoteService", 2, false, "kestrowan-sc: not a control code: x\n"},
      {"kestrowan-sc", "stop a b", 2, false, "kestrowan-sc: stop takes one service name, not b\n"},
      {"kestrowan-zip", "--help", 0, true, ""},
      {"kestrowan-zip", "-h", 0, true, ""},
      {"kestrowan-zip", "--bogus", 2, false, "unknown command --bogus"},
      {"kestrowan-zip", "list a.zip --bogus", 2, false, "unknown switch --bogus"},
      {"kestrowan-zip", "add a.zip . '*' --bogus x", 2, false, "unknown switch --bogus"},
      {"kestrowan-zip", "add a.zip --password-file", 2, false, "missing value of --password-file"},
      {"kestrowan-zip", "test a.zip --password-file /nonexistent/pw", 2, false, "/nonexistent/pw"},
      {"kestrowan-zip", "delete a.zip --bogus", 2, false, "unknown switch --bogus"},
      {"KestrowanRemoteServiceCPL", "--help", 0, true, ""},
      {"KestrowanRemoteServiceCPL", "-h", 0, true, ""},
      {"KestrowanRemoteServiceCPL", "--bogus", 2, false, "unknown switch --bogus"},
      {"KestrowanRemoteServiceCPL", "-platform", 2, false, "-platform needs a value"},
      // No window system: one line instead of Qt's abort.
      {"KestrowanRemoteServiceCPL", "", 1, false, "no display to show the window on"},
      {"KestrowanRemoteServiceCPL", "/INSTALL", 1, false, "no display to show the window on"},
  };
  for (const CommandLineCase& c : cases) {
    const std::string what = c.program + " " + c.arguments;
    // Running in the scratch directory keeps relative names such as a.zip out of the caller's
    // directory. Standard error goes to a file, overwritten by each case, so the two streams can
    // be judged apart. Input from /dev/null gives a program that reads it an immediate end instead
    // of a hang.
    const auto r = kwtest::Run("cd " + kwtest::Quote(root.Path()) + " && " + kCliNoDisplay +
                               kwtest::Quote(kCliBuild + "/" + c.program) + " " + c.arguments + " 2>" +
                               kwtest::Quote(err) + " </dev/null");
    const std::string error = kwtest::ReadFile(err);
    EXPECT_EQ(r.exitCode, c.exitCode) << what << "\n" << r.output << error;
    if (!c.errorHas.empty()) {
      EXPECT_NE(error.find(c.errorHas), std::string::npos) << what << "\n" << error;
    }
    if (c.exitCode == 0 || c.exitCode == 2) {
      const std::string& usage = c.usageOnStdout ? r.output : error;
      // The other stream must stay empty: help can be piped on without stray messages, and a wrong
      // switch puts nothing into a pipe.
      EXPECT_EQ((c.usageOnStdout ? error : r.output), "") << what;
      // The usage may open the text or follow an error message, but it has to begin a line. rfind
      // with position 0 tests the very start only.
      EXPECT_EQ(usage.rfind("usage: ", 0) == 0 || usage.find("\nusage: ") != std::string::npos, true)
          << what << "\n" << usage;
      for (const std::string& s : UsageSwitchesOf(c.program)) EXPECT_NE(usage.find(s), std::string::npos) << what << ": " << s;
    } else {
      EXPECT_EQ(r.output, "") << what;
      // Counts line ends, so a message without its final newline gives 0 and fails just as two
      // lines do.
      EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << what << "\n" << error;
    }
  }
}

}  // namespace
