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

// A password that the password verifier of every AES entry of the archive refuses: the
// verifier is 2 bytes, so a fixed wrong password passes it once in 65,536 entries, and the
// outside tools salt each archive anew.
inline std::string RefusedAesPassword(const std::string& archive) {
  const auto pick = kwtest::RunPython(
      "import sys,zipfile,hashlib,struct\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "entries=[]\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "  if i.is_dir() or i.compress_type!=99: continue\n"
      "  o=i.header_offset\n"
      "  n,e=struct.unpack('<HH',d[o+26:o+30])\n"
      "  x=d[o+30+n:o+30+n+e]\n"
      "  p=0\n"
      "  while p+4<=len(x):\n"
      "    t,l=struct.unpack('<HH',x[p:p+4])\n"
      "    if t==0x9901: strength=x[p+8]\n"
      "    p+=4+l\n"
      "  salt={1:8,2:12,3:16}[strength]\n"
      "  s=o+30+n+e\n"
      "  entries.append((d[s:s+salt],d[s+salt:s+salt+2],salt*4))\n"
      "def refused(pw):\n"
      "  return all(hashlib.pbkdf2_hmac('sha1',pw.encode(),salt,1000,key+2)[-2:]!=v for salt,v,key in entries)\n"
      "print(next(p for p in ('wrong%d' % n for n in range(1000)) if refused(p)))\n",
      {archive});
  return pick.exitCode == 0 ? pick.output.substr(0, pick.output.find('\n')) : std::string();
}

}  // namespace kwzip
