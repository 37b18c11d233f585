#include "service/MakeListing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvAnsiStrings.h"
#include "foundation/QvFile.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "foundation/SysUtilsW.h"
#include "platform/fs/BeneathPaths.h"
#include "platform/fs/FileIdentity.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/FolderFiles.h"
#include "platform/fs/FolderOwner.h"
#include "platform/system/Errors.h"
#include "platform/text/Locale.h"
#include "platform/text/Strings.h"
#include "service/RequestFiles.h"
#include "service/SyncRemoteZIP.h"

namespace kw {

namespace {

constexpr int32_t kDefaultSplitAfter = 2000000;
constexpr int32_t kMinimumSplitAfter = 100000;
constexpr uint32_t kSearchAttributes = 0x1F7;  // every entry but volume labels
constexpr int kLoadAttempts = 10;
constexpr int kKeywordLines = 15;
constexpr int64_t kReopenIntervalMs = 15000;
constexpr int32_t kStatusRow = 4;

std::atomic<int32_t> g_retryWaitMs{500};

thread_local std::string tStage;
thread_local std::u16string tSearchPattern;
thread_local int64_t tReopenClock = 0;  // steady milliseconds of the last re-open; 0: none yet

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The folder of the listing below the base: base + "\" + rel (+ "\" + more), cleaned.
std::u16string ListingPath(const ListingJob& job, std::u16string_view rel, std::u16string_view more) {
  std::u16string p = job.BasePath;
  p += u'\\';
  p += rel;
  if (!more.empty()) {
    p += u'\\';
    p += more;
  }
  return CleanedPath(p);
}

// Eight upper-case hexadecimal digits of v at p.
void PutHex8(char* p, uint32_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    p[i] = kDigits[v & 0xF];
    v >>= 4;
  }
}

void WriteErrorLine(TListingOutput& out, uint32_t code) {
  out.WriteLine("\"ERR\":" + std::to_string(code));
}

// Reads the request (the one request reader); false when it is still being written or cannot
// be opened or read. A request too long to be one is refused and deleted at once: no retry
// makes it shorter.
bool LoadRequest(const TServiceLink& link, std::u16string_view path, std::string& bytes,
                 const plat::BeneathFolder& folder) {
  TRequestRetries retries;
  retries.Attempts = kLoadAttempts;
  retries.WaitMs = g_retryWaitMs.load();
  retries.WaitAfterLast = true;
  const uint32_t error = LoadRequestFile(path, retries, bytes, &folder);
  if (error == plat::ERROR_FILE_TOO_LARGE) {
    link.NotifyPipe(kStatusRow, u"Listing request refused, it is too long:\r\n" + std::u16string(path));
    DeleteRequestFile(std::u16string(path), &folder);
  }
  return error == 0;
}

// The name part of a Windows path.
std::u16string_view NamePart(std::u16string_view path) {
  const size_t cut = path.find_last_of(u"\\/:");
  return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

// The characters that may follow a "request" that the answer's name leaves out.
bool EndsRequestWord(char16_t c) {
  return std::u16string_view(u" !\"$%&'()+,-/;=[\\]{}").find(c) != std::u16string_view::npos;
}

// Where "request" first stands in name, A to Z in any case; npos if nowhere.
size_t FindRequestWord(std::u16string_view name) {
  static constexpr std::u16string_view kWord = u"REQUEST";
  for (size_t at = 0; at + kWord.size() <= name.size(); ++at) {
    size_t k = 0;
    while (k < kWord.size() && plat::UpperCaseAZ(name[at + k]) == kWord[k]) ++k;
    if (k == kWord.size()) return at;
  }
  return std::u16string_view::npos;
}

// End of a folder: the periodic close and re-open, then the part-full test.
void FolderDone(ListingJob& job) {
  const int64_t now = SteadyMs();
  if (now - tReopenClock > kReopenIntervalMs) {
    tReopenClock = now;
    job.Output->Reopen();
  }
  if (job.PartEntries > job.SplitAfter) job.PartFull = true;
}

// True when the subfolder name sorts after the element of the resume path that lies at this
// level: the resume folder is gone and the walk has passed the place where it was.
bool PassedResumePoint(const ListingJob& job, std::u16string_view relPath, const std::u16string& name) {
  const size_t start = relPath.size() + 1;
  if (job.ResumeFrom.size() <= start || job.ResumeFrom.compare(0, relPath.size(), relPath) != 0 ||
      job.ResumeFrom[relPath.size()] != u'\\')
    return false;
  const size_t end = job.ResumeFrom.find(u'\\', start);
  const std::vector<std::u16string> pair = {name, job.ResumeFrom.substr(start, end - start)};
  return CompareListingNames(pair, 0, 1) > 0;
}

bool IsOpenFolder(const ListingJob& job, const std::pair<uint64_t, uint64_t>& id) {
  return std::find(job.OpenFolders.begin(), job.OpenFolders.end(), id) != job.OpenFolders.end();
}

}  // namespace

// ---- output ---------------------------------------------------------------------------------

TListingOutput::~TListingOutput() {
  if (FFile.IsOpen()) FFile.Close();
}

uint32_t TListingOutput::Create(std::u16string_view path) {
  FPath = LongPathName(path);
  FBuffer.clear();
  FBuffer.reserve(kFlushSize + 4096);
  FPendingError = 0;
  const uint32_t e = FFile.Open(FPath, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, plat::Disposition::CreateNew);
  return e;
}

uint32_t TListingOutput::Create(const plat::BeneathEntry& entry) {
  FPath.clear();
  FBuffer.clear();
  FBuffer.reserve(kFlushSize + 4096);
  FPendingError = 0;
  if (!entry.IsValid()) return plat::ERROR_PATH_NOT_FOUND;
  return FFile.OpenEntry(entry, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, plat::Disposition::CreateNew);
}

void TListingOutput::WriteLine(std::string_view bytes) {
  FBuffer.append(bytes);
  FBuffer.append("\r\n", 2);
  LineWritten();
}

uint32_t TListingOutput::Flush() {
  if (FPendingError) return FPendingError;
  if (!FFile.IsOpen()) {
    FPendingError = plat::ERROR_INVALID_HANDLE;
    return FPendingError;
  }
  size_t done = 0;
  while (done < FBuffer.size()) {
    const int64_t n = FFile.Write(FBuffer.data() + done, FBuffer.size() - done);
    if (n <= 0) {
      FPendingError = n < 0 ? FFile.LastError() : plat::ERROR_DISK_FULL;
      if (FPendingError == 0) FPendingError = plat::ERROR_GEN_FAILURE;
      return FPendingError;
    }
    done += static_cast<size_t>(n);
  }
  FBuffer.clear();
  return 0;
}

void TListingOutput::FlushOrRaise() {
  if (const uint32_t e = Flush()) throw EOSError(e);
}

bool TListingOutput::Close() {
  const bool ok = FFile.IsOpen() && Flush() == 0;
  if (FFile.IsOpen()) FFile.Close();
  return ok;
}

void TListingOutput::Reopen() {
  // The lines so far go to the file; the descriptor stays open. Opening the part again by its
  // name would take whatever was put there meanwhile: a FIFO blocks the task, a hard link gets
  // the listing appended to the file it shares.
  FlushOrRaise();
}

// ---- line formats -----------------------------------------------------------------------------

namespace {

template <class Bytes>
void AppendUtf8To(Bytes& out, char32_t c) {
  char b[4];
  size_t n;
  if (c < 0x800) {
    b[0] = static_cast<char>(0xC0 | (c >> 6));
    n = 2;
  } else if (c < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (c >> 12));
    b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (c >> 18));
    b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    n = 4;
  }
  b[n - 1] = static_cast<char>(0x80 | (c & 0x3F));
  out.append(b, n);
}

template <class Bytes>
void AppendNameTo(Bytes& out, std::u16string_view name) {
  // UTF-8 (a stand-in for a name byte that is no UTF-8 in its 3-byte form, any other lone
  // surrogate as U+FFFD); each byte below 32 as 255 and the byte plus 32. UTF-8 never holds the
  // byte 255, so that needs no escape of its own.
  const size_t n = name.size();
  for (size_t i = 0; i < n; ++i) {
    // A run of plain printable ASCII goes in at once.
    size_t run = i;
    while (run < n && name[run] >= 32 && name[run] < 0x80) ++run;
    if (run > i) {
      const size_t start = out.size();
      out.resize(start + (run - i));
      for (size_t k = i; k < run; ++k) out[start + (k - i)] = static_cast<char>(name[k]);
      i = run;
      if (i == n) break;
    }
    char32_t c = name[i];
    if (c < 0x80) {
      if (c < 32) {
        out += '\xFF';
        out += static_cast<char>(c + 32);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF && !plat::IsNameByteStandIn(c)) {
      c = 0xFFFD;
    }
    AppendUtf8To(out, c);
  }
}

template <class Bytes>
void AppendAttributesTo(Bytes& out, const plat::FindData& data) {
  char line[56] = {'A', ':', 0, 0, 0, 0, 0, 0, 0, 0, 'S', ':'};
  PutHex8(line + 2, data.attributes);
  PutHex8(line + 12, static_cast<uint32_t>(data.size >> 32));
  PutHex8(line + 20, static_cast<uint32_t>(data.size));
  line[28] = 'M';
  line[29] = ':';
  PutHex8(line + 30, static_cast<uint32_t>(data.lastWriteTime >> 32));
  PutHex8(line + 38, static_cast<uint32_t>(data.lastWriteTime));
  line[46] = 'R';
  line[47] = ':';
  PutHex8(line + 48, data.reparseTag);
  out.append(line, sizeof line);
}

}  // namespace

void AppendListingName(std::string& out, std::u16string_view name) { AppendNameTo(out, name); }
void AppendListingName(plat::PageAlignedString& out, std::u16string_view name) { AppendNameTo(out, name); }
void AppendListingAttributes(std::string& out, const plat::FindData& data) { AppendAttributesTo(out, data); }
void AppendListingAttributes(plat::PageAlignedString& out, const plat::FindData& data) {
  AppendAttributesTo(out, data);
}

// ---- request --------------------------------------------------------------------------------

int32_t ListingSplitAfter(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int64_t v = 0;
  const size_t digits = i;
  for (; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') {
      v = 0;
      break;
    }
    v = v * 10 + (value[i] - '0');
    if (v > static_cast<int64_t>(INT32_MAX) + 1) {
      v = 0;
      break;
    }
  }
  if (i == digits) v = 0;  // no digits
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) v = 0;
  const auto n = static_cast<int32_t>(v);
  if (n == 0) return kDefaultSplitAfter;
  return n < kMinimumSplitAfter ? kMinimumSplitAfter : n;
}

std::u16string ListingAnswerName(std::u16string_view requestName) {
  std::u16string name(requestName);
  // The first occurrence goes while the end of the name or a separator follows it; what the
  // removal joins is searched again.
  for (size_t at = FindRequestWord(name); at != std::u16string::npos; at = FindRequestWord(name)) {
    const size_t after = at + 7;
    if (after < name.size() && !EndsRequestWord(name[after])) break;
    name.erase(at, 7);
  }
  return name;
}

std::u16string ListingPartSuffix(int32_t part) {
  if (part == 0) return {};
  if (part > 999) throw Exception(u"Too many listing parts");
  return u"." + plat::W(SpacesToZeros(plat::U8(IntToStrWidth(part, 3))));
}

bool SplitListingRequest(std::string_view bytes, std::vector<std::string>& lines) {
  std::string text;
  const bool utf8 = DecodeRequestBytes(bytes, text);
  // One line per keyword is all that is ever looked at: the rest is not split at all.
  SplitRequestLines(text, kKeywordLines, lines);
  return utf8;
}

void ReadListingRequest(const std::vector<std::string>& lines, bool valuesAreUtf8, std::u16string_view folder,
                        ListingJob& job, bool& subfolderSelection) {
  size_t idx = 0;
  std::string value;
  // A keyword with a colon: the line begins with it; its value is the rest.
  auto prefixed = [&](std::string_view keyword) {
    if (idx >= lines.size() || lines[idx].compare(0, keyword.size(), keyword) != 0) return false;
    value = lines[idx].substr(keyword.size());
    ++idx;
    return true;
  };
  // A keyword without a colon: the whole line.
  auto whole = [&](std::string_view keyword) {
    if (idx >= lines.size() || lines[idx] != keyword) return false;
    ++idx;
    return true;
  };
  // Names come back as the listing writes them.
  auto utf8Value = [&] { return plat::NameUtf8ToUtf16(value); };
  // What a request may make the selection hold is bounded.
  size_t itemCount = 0;
  auto count = [&](size_t n) {
    itemCount += n;
    if (itemCount > MaxListingRequestItems) throw Exception(u"Too many items in listing request");
  };
  auto list = [&]() {
    auto items = std::make_unique<TSelStrings>();
    ReadCommaText(utf8Value(), *items);
    count(items->size());
    return items;
  };
  auto maskList = [&]() {
    std::vector<std::u16string> items;
    ReadCommaText(utf8Value(), items);
    count(items.size());
    auto masks = std::make_unique<TMaskList>();
    for (auto& item : items) masks->push_back(TMaskListItem{std::move(item), nullptr});
    return masks;
  };

  tSyncSelection& sel = *job.Selection;
  job.SplitAfter = kDefaultSplitAfter;
  if (prefixed("SPLITAFTER:")) job.SplitAfter = ListingSplitAfter(std::string_view(value).substr(0, 100));
  job.BasePath = std::u16string(folder);
  if (prefixed("BASEPATH:")) job.BasePath = valuesAreUtf8 ? utf8Value() : plat::AnsiToWide(value);
  job.ZipOK = whole("ZIPOK");
  if (prefixed("INCLUDE:")) sel.UseFileMaskList = maskList();
  if (prefixed("EXCLUDE:")) sel.UseExcludeFileMaskList = maskList();
  if (prefixed("ADDITEMS:")) sel.AdditionalItems = list();
  if (prefixed("ADDITEMSUC:")) sel.AdditionalItemsUC = list();
  if (prefixed("EXCLUDEITEMS:")) sel.ExcludedItems = list();
  std::u16string subfolders, leftPath, rightPath;
  subfolderSelection = prefixed("SUBFOLDERS:");
  if (subfolderSelection) {
    subfolders = utf8Value();
    std::vector<std::u16string> items;  // the selection makes three entries of each
    ReadCommaText(subfolders, items);
    count(items.size());
  }
  if (prefixed("LEFTPATHHERE:")) leftPath = utf8Value();
  if (prefixed("RIGHTPATHHERE:")) rightPath = utf8Value();
  whole("ONLYSELECTED");
  job.FolderMasks.clear();
  if (prefixed("FOLDERMASKS:")) job.FolderMasks = utf8Value();
  job.ScanWholeTree = whole("SCANWHOLETREEFORFOLDERMASKS");
  job.IncludeAllSubfolders = whole("INCLUDEALLSUBFOLDERSOFMATCHINGFOLDERS");

  sel.MakeMaskObjects();
  sel.DoPrepareFolderAndFileSelection(job.FolderMasks, subfolders, leftPath, rightPath, subfolderSelection, true,
                                      false, false);
}

// ---- folder writer ----------------------------------------------------------------------------

int32_t CompareListingNames(const std::vector<std::u16string>& List, int32_t Index1, int32_t Index2) {
  const std::u16string& a = List[static_cast<size_t>(Index1)];
  const std::u16string& b = List[static_cast<size_t>(Index2)];
  int r = CompareTextLocale(a, b);
  if (r == 0) r = plat::LocaleCompare(a, b);
  if (r == 0) r = a.compare(b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

bool WriteFolderListing(ListingJob& Job, std::u16string_view RelPath, bool OnlySelected, bool ApplyFolderMasks) {
  TListingOutput& out = *Job.Output;
  bool notResuming = Job.ResumeFrom.empty();
  {
    plat::PageAlignedString& buf = out.Buffer();
    buf += "\"DIR\":";
    AppendListingName(buf, RelPath);
    buf += "\r\n";
    out.LineWritten();
  }

  if (RelPath.empty()) {
    // The walk starts: the base is the first open folder.
    Job.OpenFolders.clear();
    uint64_t dev = 0, ino = 0;
    if (plat::GetFileIdentity(LongPathName(ListingPath(Job, u"", u"")), dev, ino)) Job.OpenFolders.emplace_back(dev, ino);
  }

  tSearchPattern = LongPathName(ListingPath(Job, RelPath, u"*"));
  // Unthrottled, the entries' metadata is fetched ahead on the worker pool; a throttled
  // listing keeps its own pace, one entry at a time.
  const int32_t throttle = Job.Link.CPUUsage();
  // Every folder the walk searches lies where outside input may reach (the base path is the
  // request's, and links are followed): another one is searched as an unmapped drive is.
  const uint32_t searchFlags = fsSkipDots | fsInReach | (throttle >= 20 ? fsLargeFetch : 0);
  TSearchRecW rec;
  int res = FindFirstW(tSearchPattern, kSearchAttributes, rec, searchFlags);
  if (res != 0) {
    // An empty result is no error: without "." and "..", an empty folder is "file not found".
    if (res != static_cast<int>(plat::ERROR_NO_MORE_FILES) && res != static_cast<int>(plat::ERROR_FILE_NOT_FOUND))
      WriteErrorLine(out, static_cast<uint32_t>(res));
    tSearchPattern.clear();
    FolderDone(Job);
    return true;
  }

  int64_t counter = 0;
  bool stopped = false;
  std::vector<std::u16string> subfolders;
  for (;;) {
    const std::u16string& name = rec.Name;
    const uint32_t attr = rec.FindData.attributes;
    const bool isDir = (attr & plat::FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool skip = name == u"." || name == u".." || name == Job.RequestFileName || name == Job.TmpFileName;
    // A linked folder whose contents cannot be searched is left out; so is one that leads out
    // of what outside input may reach: its contents are not ours to search.
    if (!skip && isDir && (attr & plat::FILE_ATTRIBUTE_REPARSE_POINT) &&
        !CanListFolder(ListingPath(Job, RelPath, name + u"\\*"), fsInReach))
      skip = true;
    if (!skip) {
      if (notResuming || isDir) {
        plat::PageAlignedString& buf = out.Buffer();
        AppendListingName(buf, name);
        buf += "\r\n";
        AppendListingAttributes(buf, rec.FindData);
        buf += "\r\n";
        out.LineWritten();
        if (notResuming) ++Job.PartEntries;
      }
      if (isDir) subfolders.push_back(name);
      if (const int32_t pause = ListingThrottleMs(throttle, ++counter))
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    if (Job.Link.StopRequested()) {
      stopped = true;
      break;
    }
    res = FindNextW(rec);
    if (res != 0) break;
  }
  FindCloseW(rec);

  bool result = true;
  if (stopped || Job.Link.StopRequested()) {
    out.WriteLine("\"ERR\":Service stopped");
    result = false;
  } else if (res != static_cast<int>(plat::ERROR_NO_MORE_FILES)) {
    WriteErrorLine(out, static_cast<uint32_t>(res));
    result = false;
  }

  if (result) {
    std::vector<int32_t> order(subfolders.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    std::sort(order.begin(), order.end(),
              [&](int32_t a, int32_t b) { return CompareListingNames(subfolders, a, b) < 0; });
    // Unthrottled, the sub-folders are read ahead on the worker pool in the order they are
    // listed: only what the walk costs changes.
    std::optional<plat::FoldersAhead> ahead;
    if ((searchFlags & fsLargeFetch) && notResuming && !order.empty()) {
      std::vector<std::u16string> searches;
      searches.reserve(order.size());
      for (const int32_t index : order)
        searches.push_back(
            LongPathName(ListingPath(Job, std::u16string(RelPath) + u'\\' + subfolders[static_cast<size_t>(index)], u"*")));
      ahead.emplace(searches);
    }
    const tSyncSelection& sel = *Job.Selection;
    const std::u16string upperRel = UpperCaseW(RelPath);
    for (const int32_t index : order) {
      const std::u16string& n = subfolders[static_cast<size_t>(index)];
      std::u16string childRel(RelPath);
      childRel += u'\\';
      childRel += n;
      bool follow = false, skipChild = false;
      if (!notResuming) {
        const std::u16string key = childRel + u'\\';
        if (key == Job.ResumeFrom) {
          skipChild = true;
          notResuming = true;
          Job.ResumeFrom.clear();
        } else if (StartsWith(Job.ResumeFrom, key)) {
          follow = true;
          notResuming = true;
        } else if (PassedResumePoint(Job, RelPath, n)) {
          // The resume folder is gone: go on with what follows it.
          notResuming = true;
          Job.ResumeFrom.clear();
        } else {
          skipChild = true;
        }
      }
      if (!skipChild) {
        const bool nameMatches = sel.NameMatchesSelection(n, childRel, true, false);
        const bool selected =
            nameMatches &&
            sel.SelectedLevel(upperRel, UpperCaseW(n), sel.TheLeftPath, sel.TheRightPath, true, false, false, false) > 0;
        const bool masks = !Job.FolderMasks.empty();
        const bool enter = selected || (masks && (Job.ScanWholeTree || !ApplyFolderMasks));
        if (enter) {
          bool childApply = false;
          if (masks) childApply = ApplyFolderMasks ? !nameMatches : (Job.IncludeAllSubfolders ? false : !nameMatches);
          uint64_t dev = 0, ino = 0;
          const bool known = plat::GetFileIdentity(LongPathName(ListingPath(Job, childRel, u"")), dev, ino);
          // A folder that is one of the folders being walked (a link back up the tree) is not
          // entered again.
          if (!known || !IsOpenFolder(Job, {dev, ino})) {
            if (known) Job.OpenFolders.emplace_back(dev, ino);
            WriteFolderListing(Job, childRel, OnlySelected, childApply);
            if (known) Job.OpenFolders.pop_back();
          }
        }
        // Whatever the followed folder held, the resume point is behind us now.
        if (follow) Job.ResumeFrom.clear();
      }
      if (Job.PartFull) {
        if (Job.NextResume.empty()) Job.NextResume = childRel;
        break;
      }
    }
  }
  tSearchPattern.clear();
  FolderDone(Job);
  return result;
}

// ---- request processor ------------------------------------------------------------------------

namespace {

// A request is always answered from its start: whatever an earlier run of it left under the
// answer's names (a run cut short by a stop or a crash) goes first, so no part of that run
// stands beside the new ones and every rename finds its name free.
void DeleteStaleParts(const std::u16string& answerPath, const plat::BeneathFolder& folder) {
  const std::u16string name = ExtractFileNameW(answerPath);
  // A name that still holds "request" could be another request's: nothing is cleared then.
  if (UpperCaseW(name).find(u"REQUEST") != std::u16string::npos) return;
  std::vector<std::u16string> names = {name + u".tmp", name};
  for (int32_t part = 1; part <= 999; ++part) names.push_back(name + ListingPartSuffix(part));
  plat::DeleteFilesInFolder(folder, names);
}

// Writes the parts of the answer; true when every part was delivered.
bool WriteListingParts(ListingJob& job, const std::u16string& requestPath, const std::u16string& answerPath,
                       const plat::BeneathFolder& folder) {
  const std::u16string tmpPath = answerPath + u".tmp";
  // The request's folder, held open for the whole answer: others can write into it, so the
  // temporary file and the parts' names are taken beneath it, no link followed, whatever is
  // put in the folder's place meanwhile.
  auto nameIn = [&folder](const std::u16string& path) {
    plat::BeneathEntry entry;
    if (folder.IsOpen()) folder.ResolveParent(ExtractFileNameW(path), plat::LinkRule::Refuse, entry);
    return entry;
  };
  const plat::BeneathEntry tmp = nameIn(tmpPath);
  auto deleteTmp = [&tmp] {
    if (tmp.IsValid()) plat::DeleteEntry(tmp);
  };
  int32_t part = 0;
  bool allok = true;
  job.NextResume.clear();
  DeleteStaleParts(answerPath, folder);
  do {
    job.ResumeFrom = job.NextResume;
    job.NextResume.clear();
    if (!job.ResumeFrom.empty() && job.ResumeFrom.back() != u'\\') job.ResumeFrom += u'\\';
    job.PartFull = false;
    job.PartEntries = 0;
    const std::u16string finalPath = answerPath + ListingPartSuffix(part);

    TListingOutput out;
    job.Output = &out;
    // A stale temporary file goes first (a link or FIFO there as itself): the part is always
    // made as a new file.
    deleteTmp();
    uint32_t e = 0;
    {
      // The folder's owner's file, written as that owner: it counts against their quota.
      const plat::FolderOwnerScope owners;
      e = out.Create(tmp);
    }
    if (e == 0) {
      out.WriteLine("\"VER\":1.3");
      e = out.Flush();
      if (e != 0) {
        out.Close();
        deleteTmp();
      }
    }
    if (e != 0) {
      job.Output = nullptr;
      throw Exception(u"IO error A " + IntToStr(e));
    }

    allok = true;
    try {
      allok = WriteFolderListing(job, u"", false, !job.FolderMasks.empty());
    } catch (...) {
      allok = false;
    }
    if (out.PendingError() != 0) allok = false;
    try {
      out.WriteLine(job.NextResume.empty() ? ":::END" : ":::PARTEND");
    } catch (...) {
      allok = false;
    }
    const bool closed = out.Close();
    job.Output = nullptr;
    // A part that could not be written (a full disk) says why and where, not only allok=0.
    if (const uint32_t e = out.PendingError())
      job.Link.NotifyPipe(kStatusRow, tmpPath + u": error writing: " + plat::W(plat::WinErrorText(e)));
    // A part that a stop cut short is never delivered: the request stays for the next start.
    const bool stopped = job.Link.StopRequested();

    if (allok && closed && !stopped) {
      bool packed = false;
      if (job.ZipOK) {
        try {
          packed = ZipListingPart(tmpPath, finalPath, finalPath, &folder);
        } catch (...) {
          packed = false;
        }
      }
      const plat::BeneathEntry final = nameIn(finalPath);
      if (packed)
        deleteTmp();
      else if (!tmp.IsValid() || !final.IsValid() || plat::RenameEntry(tmp, final, false) != 0)
        allok = false;  // the temporary file stays
    } else {
      if (!stopped) DeleteRequestFile(requestPath, &folder);
      deleteTmp();
      allok = false;
    }
    ++part;
  } while (allok && !job.NextResume.empty());
  return allok;
}

}  // namespace

bool ProcessListingRequestWith(const TServiceLink& link, std::u16string_view RequestFile, const std::u16string& Folder,
                               const std::function<void(ListingJob&)>& adjustJob, const plat::BeneathFolder* held) {
  // The folder is the caller's own when it is not given held open.
  plat::BeneathFolder opened;
  if (!held) opened.Open(LongPathName(ExtractFilePathW(std::u16string(RequestFile))));
  const plat::BeneathFolder& folder = held ? *held : opened;
  ListingJob job;
  job.Link = link;
  job.Selection = std::make_unique<tSyncSelection>();
  tStage = "A";
  bool allok = false;
  const std::u16string requestPath(RequestFile);
  std::string bytes;
  if (folder.IsOpen() && LoadRequest(link, requestPath, bytes, folder)) {
    try {
      std::vector<std::string> lines;
      const bool utf8 = SplitListingRequest(bytes, lines);
      bool subfolderSelection = false;
      ReadListingRequest(lines, utf8, Folder, job, subfolderSelection);
      if (adjustJob) adjustJob(job);

      tStage = "B";
      const std::u16string requestName(NamePart(requestPath));
      const std::u16string answerName = ListingAnswerName(requestName);
      job.RequestFileName = requestName;
      job.TmpFileName = answerName + u".tmp";
      if (answerName == requestName) {
        // Its answer would carry its own name, and its ".tmp" would look like a new request.
        link.NotifyPipe(kStatusRow, u"Listing request refused, its answer would have its own name:\r\n" + requestPath);
        DeleteRequestFile(requestPath, &folder);
        allok = false;
      } else {
        const std::u16string answerPath = ExtractFilePathW(requestPath) + answerName;
        allok = WriteListingParts(job, requestPath, answerPath, folder);
        tStage = "E";
        link.NotifyPipe(kStatusRow, std::u16string(u"Done with listing request, allok=") + (allok ? u"1" : u"0"));
      }
    } catch (const std::exception& e) {
      const std::u16string stage = plat::AnsiToWide(tStage);
      const std::u16string message = ExceptionMessage(e);
      link.SetLastSuccess(u"Listing exception " + stage + u": " + message);
      link.NotifyPipe(kStatusRow, u"Listing exception: " + stage + u": " + message);
      allok = false;
    } catch (...) {
      const std::u16string stage = plat::AnsiToWide(tStage);
      link.SetLastSuccess(u"Listing exception " + stage + u": unknown exception");
      link.NotifyPipe(kStatusRow, u"Listing exception: " + stage + u": unknown exception");
      allok = false;
    }
  }
  job.Selection.reset();
  tStage.clear();
  tSearchPattern.clear();
  return allok;
}

bool ProcessListingRequest(const TServiceLink& link, std::u16string_view RequestFile, const std::u16string& Folder,
                           const plat::BeneathFolder* held) {
  return ProcessListingRequestWith(link, RequestFile, Folder, nullptr, held);
}

int32_t ListingThrottleMs(int32_t level, int64_t counter) {
  if (level >= 20) return 0;
  if (level < 10) return 10 - std::max(level, 0);  // a negative level pauses as 0 does
  return counter % (level - 8) == 0 ? 1 : 0;
}

std::string& ListingStage() { return tStage; }
std::u16string& ListingSearchPattern() { return tSearchPattern; }

void SetListingRequestRetryWait(int32_t milliseconds) { g_retryWaitMs.store(std::max(0, milliseconds)); }

}  // namespace kw
