#include "zip/tools/ToolText.h"

#include <vector>

#include "platform/fs/CurrentFolder.h"
#include "platform/fs/PathMap.h"
#include "platform/text/Strings.h"

namespace kw {

std::u16string EnginePath(const std::string& native) {
  std::u16string full;
  if (!native.empty() && native[0] == '/') {
    full = plat::NativePathToWindows(native);
  } else {
    full = plat::GetCurrentFolder();
    size_t i = 0;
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

std::string ShownText(const std::u16string& text) {
  std::string out;
  for (const char c : plat::U8(text)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += '^';
      out += static_cast<char>(b ^ 0x40);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kw
