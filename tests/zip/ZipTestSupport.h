// Helpers of the ZIP engine tests: the error code of a failing call, the engine's form of a
// native path, the outside views of ZIP records that tests/zip/zip_records.py gives (struct,
// zipfile, fnmatch), and a wrong password that surely fails a traditional archive.
#pragma once

#include <functional>
#include <string>

#include "platform/fs/PathMap.h"
#include "tests/tools/TestSupport.h"
#include "zip/ZAErrors.h"

namespace kwzip {

// The EZAException code a call raises; -1 when it raises none.
inline int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const kw::EZAException& e) {
    return e.NativeError;
  }
  return -1;
}

// The engine's (Windows) form of a native path.
inline std::u16string Win(const std::string& native) { return kw::plat::NativePathToWindows(native); }

// Runs zip_records.py with an argument text (its parts quoted by the caller where needed).
inline kwtest::CommandResult RunRecordsScript(const std::string& arguments) {
  return kwtest::Run(std::string(kwtest::Python()) + " " +
                     kwtest::Quote(kwtest::TestSourceDir() + "/zip/zip_records.py") + " " + arguments);
}

// A wrong password that Python's zipfile refuses for every entry of a traditionally encrypted
// archive. The header checks one byte, which a wrong password matches once in 256 times, so a
// fixed wrong password would pass now and then on archives whose headers are random.
inline std::string RefusedTraditionalPassword(const std::string& archive) {
  const auto pick = kwtest::RunPython(
      "import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "def refused(pw):\n"
      "  for i in z.infolist():\n"
      "    if i.is_dir(): continue\n"
      "    try: z.open(i, pwd=pw.encode()).close(); return False\n"
      "    except RuntimeError: pass\n"
      "  return True\n"
      "print(next(p for p in ('wrong%d' % n for n in range(1000)) if refused(p)))\n",
      {archive});
  return pick.exitCode == 0 ? pick.output.substr(0, pick.output.find('\n')) : std::string();
}

}  // namespace kwzip
