/*
 * Translates between what the user types and what the engine uses, in both directions. EnginePath
 * turns a native path into an absolute one with backslashes; ShownWithTypedPaths repeats that
 * conversion for each typed path, searches the message for the result and puts the typed form
 * back. This works only while the current folder stays the same between the two conversions. Shown
 * text passes through ShownText last, so control characters from either source are escaped.
 */
#include "zip/tools/ToolText.h"

#include <fstream>
#include <utility>
#include <vector>

#include "platform/fs/CurrentFolder.h"
#include "platform/fs/PathMap.h"
#include "platform/text/Strings.h"

namespace kw {

const char kZipToolUsage[] =
    "usage: kestrowan-zip list ARCHIVE\n"
    "       kestrowan-zip test ARCHIVE [--password PW | --password-file FILE]\n"
    "       kestrowan-zip extract ARCHIVE TARGET [--password PW | --password-file FILE] [--failures FILE]\n"
    "       kestrowan-zip add ARCHIVE BASEDIR MASK... [--level 0-9] [--encrypt zip20|aes128|aes192|aes256]\n"
    "                     [--password PW | --password-file FILE] [--split BYTES] [--zip64 auto|always|never]\n"
    "                     [--comment TEXT]\n"
    "       kestrowan-zip delete ARCHIVE MASK...\n"
    "       kestrowan-zip rename ARCHIVE OLD NEW\n"
    "       kestrowan-zip --help | -h\n"
    "--password-file FILE reads the password from the first line of FILE; without either switch the\n"
    "password is taken from KESTROWAN_ZIP_PASSWORD when it is set (for add only with --encrypt).\n"
    "Exit status: 0 when every entry succeeded, 1 when any failed, 2 on a usage error.\n";

bool NameBelowTarget(std::u16string& name) {
  auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  if (name.size() >= 2 && name[1] == u':') return false;
  if (name.size() >= 2 && separator(name[0]) && separator(name[1])) return false;
  std::u16string single;
  single.reserve(name.size());
  // Only the first separator of a run is kept, whichever kind follows: "a\/b" becomes "a\b". When
  // false is returned above, name is unchanged.
  for (const char16_t c : name)
    if (!separator(c) || single.empty() || !separator(single.back())) single += c;
  name = std::move(single);
  return true;
}

std::u16string EnginePath(const std::string& native) {
  std::u16string full;
  if (!native.empty() && native[0] == '/') {
    full = plat::NativePathToWindows(native);
  } else {
    full = plat::GetCurrentFolder();
    size_t i = 0;
    // The bound includes the size, so an empty path still makes one round and yields the current
    // folder. Empty segments from doubled or trailing slashes are dropped below.
    while (i <= native.size()) {
      size_t j = native.find('/', i);
      if (j == std::string::npos) j = native.size();
      full += u'\\';
      full += plat::NativeNameToWide(native.substr(i, j - i));
      i = j + 1;
    }
  }
  // "\a\.\b\..\c" -> "\a\c"; ".." stops at the root.
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find(u'\\', i);
    if (j == std::u16string::npos) j = full.size();
    std::u16string part = full.substr(i, j - i);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::u16string r;
  for (const std::u16string& p : parts) r += u'\\' + p;
  return r.empty() ? u"\\" : r;
}

std::string ShownWithTypedPaths(const std::u16string& text, const std::vector<std::string>& typed) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t best = std::u16string::npos, bestLength = 0;
    std::string bestTyped;
    for (const std::string& t : typed) {
      const std::u16string engine = EnginePath(t);
      if (engine.size() <= 1) continue;  // the root alone would match everywhere
      const size_t at = text.find(engine, i);
      if (at == std::u16string::npos) continue;
      // Only a whole path: what follows is a separator, a quote, a blank or the end.
      const size_t end = at + engine.size();
      if (end < text.size() && text[end] != u'\\' && text[end] != u'"' && text[end] != u'\'' && text[end] != u' ')
        continue;
      // The earliest match wins, and the longest at the same place: with "/srv" and "/srv/a.zip"
      // typed, "\srv\a.zip" is shown by the second.
      if (at < best || (at == best && engine.size() > bestLength)) {
        best = at;
        bestLength = engine.size();
        bestTyped = t;
      }
    }
    if (best == std::u16string::npos) {
      out.append(text, i, std::u16string::npos);
      break;
    }
    out.append(text, i, best - i);
    while (bestTyped.size() > 1 && bestTyped.back() == '/') bestTyped.pop_back();
    out += plat::W(bestTyped);
    size_t j = best + bestLength;
    // The rest of the path, up to a quote or the end, gets forward slashes. A typed "data/" has
    // lost its final slash by now, so "\x.txt" after it gives "data/x.txt" and not "data//x.txt".
    for (; j < text.size() && text[j] != u'"' && text[j] != u'\''; ++j) out += text[j] == u'\\' ? u'/' : text[j];
    i = j;
  }
  return ShownText(out);
}

std::string PasswordWords(int nativeError, bool passwordGiven) {
  if (nativeError != 67) return {};
  return passwordGiven ? "wrong password" : "the entry is encrypted and no password was given";
}

bool ReadPasswordFile(const std::string& file, std::string& password, std::string& problem) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    problem = "cannot read the password file " + file;
    return false;
  }
  std::getline(in, password);
  // Binary mode keeps the carriage return of a Windows line end, which would otherwise become part
  // of the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    problem = "the password file " + file + " holds no password on its first line";
    return false;
  }
  return true;
}

std::string ShownText(const std::u16string& text) {
  std::string out;
  for (const char c : plat::U8(text)) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += '^';
      // Flipping bit 0x40 gives the caret letter: 0x0A becomes 0x4A, "J", and 0x7F becomes 0x3F,
      // "?".
      out += static_cast<char>(b ^ 0x40);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kw
