// Helpers of the ZIP engine tests: the error code of a failing call, the engine's form of a
// native path, and the outside views of ZIP records that tests/zip/zip_records.py gives
// (struct, zipfile, fnmatch).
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

}  // namespace kwzip
