/*
 * Turns a caught exception into a text report and writes it to the shared exception log or to a
 * file the caller passes. SubjectOf reduces the exception to a Subject, Block renders that as
 * text, and WriteBlock writes it under a process-wide lock. Throw addresses and stack frames come
 * from the platform's exception tracking, which a static object here switches on at start-up and
 * off at exit. Soft exceptions, recognised by class name, get one line instead of a full block,
 * and on the main thread they are also passed to a note callback or to stderr.
 */
#include "foundation/QvExceptionReport.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "foundation/QvAnsiStringUtils.h"
#include "foundation/QvCheckpoints.h"
#include "foundation/QvGlobal.h"
#include "foundation/QvUtils.h"
#include "foundation/RtlBase.h"
#include "platform/fs/LogFiles.h"
#include "platform/system/Process.h"
#include "platform/system/StackTrace.h"
#include "platform/system/SystemInfo.h"
#include "platform/system/Time.h"
#include "platform/text/Strings.h"

namespace kw {

namespace {

// One report block at a time in this process; O_APPEND keeps blocks of other processes whole.
std::mutex gReportMutex;

std::mutex gNoteMutex;
// Allocated on first use and never deleted, so it can still be used while other static objects are
// being destroyed. Access it only with gNoteMutex held.
std::function<void(std::u16string_view)>& SoftNote() {
  static auto& note = *new std::function<void(std::u16string_view)>;
  return note;
}

struct Subject {
  std::u16string className;
  std::u16string message;
  bool isException = false;      // derives from std::exception
  const void* object = nullptr;  // the most-derived thrown object, when known
};

// A name with "<" is kept whole, because its last "::" may lie inside the template arguments.
// "kw::EStringListError" gives "EStringListError", while "std::runtime_error" stays as it is.
std::u16string ClassNameOf(const std::string& demangled) {
  // Our own classes are shown without their namespaces, as the class library names them.
  if (demangled.rfind("kw::", 0) == 0 && demangled.find('<') == std::string::npos) {
    const size_t last = demangled.rfind("::");
    return plat::W(demangled.substr(last + 2));
  }
  return plat::W(demangled);
}

Subject SubjectOf(const std::exception& e) {
  Subject s;
  s.className = ClassNameOf(plat::DemangledTypeName(typeid(e)));
  s.message = ExceptionMessage(e);
  s.isException = true;
  // The cast to void yields the start of the complete object, which can differ from &e under
  // multiple inheritance; RecordOf looks up the throw by this address.
  s.object = dynamic_cast<const void*>(&e);
  return s;
}

// An exception_ptr reveals its type only by being rethrown. A null pointer gives an empty Subject;
// a thrown value outside std::exception gives a class name but no message or object.
Subject SubjectOf(std::exception_ptr error) {
  Subject s;
  if (!error) return s;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    s = SubjectOf(e);
  } catch (...) {
    s.className = ClassNameOf(plat::CurrentExceptionTypeName());
  }
  return s;
}

// An exact match on the name after ClassNameOf has removed the namespace, so a class derived from
// this one is not soft.
bool IsSoft(const Subject& s) { return s.className == u"EIdConnClosedGracefully"; }

// A std::exception without a record of its own returns false, since the thread's last throw could
// belong to a different exception. Block then reports address 0 and an empty stack trace.
bool RecordOf(const Subject& s, plat::ThrowRecord& record) {
  if (s.object && plat::FindThrowRecord(s.object, record)) return true;
  // Objects of other types are not reachable by address: the thread's last throw stands in.
  return !s.isException && plat::LastThrowRecord(record);
}

std::string Block(const Subject& s, std::u16string_view where) {
  if (IsSoft(s)) return plat::WideToAnsi(s.message) + "\r\n";
  plat::ThrowRecord record;
  const bool haveRecord = RecordOf(s, record);
  // The offset of the throw from the start of the program's code, so it does not depend on where
  // the program was loaded: a throw at 0x401234 with code starting at 0x400000 gives 0x1234.
  uint32_t relative = 0;
  if (haveRecord && record.ThrowAddress() != 0)
    relative = static_cast<uint32_t>(record.ThrowAddress() - plat::ProgramCodeStart());

  std::u16string text;
  auto line = [&](std::u16string_view l) {
    text += l;
    text += u"\r\n";
  };
  line(u"Application Error At " + LongToHex(relative) + u" on " + plat::W(DateTimeText(plat::NowLocalDateTime())));
  line(u"Exception " + s.className + u": " + s.message);
  line(u"Where: " + std::u16string(where));
  const std::u16string program = plat::ProgramFilePath();
  line(u"Executable: " + program);
  const int64_t size = program.empty() ? -1 : FileSizeW(program);
  line(u"Size: " + IntToStr(size < 0 ? -1 : size));
  for (const std::string& argument : plat::ProgramArguments()) line(u"Parameter: " + plat::W(argument));
  line(u"");
  line(u"Stack Trace");
  line(u"-----------");
  if (haveRecord) {
    for (const std::string& frame : plat::DescribeFrames(record.frames)) line(plat::W(frame));
  }
  line(u"-----------");
  line(u"");
  return plat::WideToAnsi(text);
}

// The caller keeps ownership of a passed file, which is neither opened nor closed here. With
// nullptr the shared log is opened anew for each block, and the block is dropped if that fails.
// Report builds the text beforehand, so the lock covers only the output.
void WriteBlock(const std::string& block, plat::File* file) {
  std::lock_guard<std::mutex> lock(gReportMutex);
  if (file) {
    file->Write(block.data(), block.size());
    return;
  }
  plat::File log;
  if (plat::OpenForAppend(log, ExceptionLogPath()) != 0) return;
  log.Write(block.data(), block.size());
}

void Report(const Subject& s, std::u16string_view where, plat::File* file) {
  try {
    WriteBlock(Block(s, where), file);
  } catch (...) {
    // Nothing in the report raises to its caller.
  }
}

// Keeps the low 32 bits, padded to eight digits: 0x1234 gives "00001234" and 0x7F0012345678 gives
// "12345678".
std::string Hex8(uintptr_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v & 0xFFFFFFFFu));
  return buf;
}

std::u16string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return plat::W(slash == std::string::npos ? path : path.substr(slash + 1));
}

struct ExceptionReportLife {
  ExceptionReportLife() {
    Checkpoint(u"QvExceptionReport ini");
    plat::SetExceptionTracking(true);
    Checkpoint(u"QvExceptionReport ini done");
  }
  ~ExceptionReportLife() { plat::SetExceptionTracking(false); }
} gExceptionReportLife;

}  // namespace

// Any "%" left after expansion counts as an unexpanded name, so a folder whose real name contains
// one is replaced by the temp folder too.
std::u16string ExceptionLogPath() {
  std::u16string folder;
  try {
    folder = ExpandedPath(u"%TEMP%");
  } catch (...) {
    folder.clear();
  }
  // Linux sessions seldom set TEMP: the temp folder stands in for an unexpanded name.
  if (folder.empty() || folder.find(u'%') != std::u16string::npos) folder = TempFolder(false);
  return AddTrailingBackslash(folder) + u"VurnExceptions.log";
}

// The guard here covers SubjectOf, which runs before Report enters its own try block.
void WriteExceptionReport(std::exception_ptr error, std::u16string_view where, plat::File* file) {
  try {
    Report(SubjectOf(error), where, file);
  } catch (...) {
  }
}

void WriteExceptionReport(const std::exception& error, std::u16string_view where, plat::File* file) {
  try {
    Report(SubjectOf(error), where, file);
  } catch (...) {
  }
}

// Unlike WriteExceptionReport this has no guard, so a failure while building the text reaches the
// caller.
std::string ExceptionReportBlock(std::exception_ptr error, std::u16string_view where) {
  return Block(SubjectOf(error), where);
}

std::u16string ExceptionClassName(std::exception_ptr error) { return SubjectOf(error).className; }
std::u16string ExceptionMessage(std::exception_ptr error) { return SubjectOf(error).message; }
bool IsSoftException(std::exception_ptr error) { return IsSoft(SubjectOf(error)); }

// An empty function sends later notes to stderr again.
void SetSoftExceptionNote(std::function<void(std::u16string_view)> note) {
  std::lock_guard<std::mutex> lock(gNoteMutex);
  SoftNote() = std::move(note);
}

void HandleSoftException(std::exception_ptr error, bool log, bool showWithoutMainForm, std::u16string_view where) {
  (void)showWithoutMainForm;  // there is no report dialog to show
  try {
    const Subject s = SubjectOf(error);
    // Other exceptions are written only when log is set and the thread has a log file. The file
    // test matters because a null file would make WriteBlock use the shared exception log.
    if (!IsSoft(s)) {
      // The thread's diagnostic output is never opened in this system; its log may be.
      if (log && ThreadLogFile()) Report(s, where, ThreadLogFile());
      return;
    }
    if (ThreadLogFile()) Report(s, std::u16string(where) + u" (soft exception in separate thread)", ThreadLogFile());
    if (IsMainThread()) {
      const std::u16string text = std::u16string(where) + u"\r\n" + s.message;
      std::function<void(std::u16string_view)> note;
      {
        // The callback is copied under the lock and called after its release, so it may itself
        // call SetSoftExceptionNote without deadlock.
        std::lock_guard<std::mutex> lock(gNoteMutex);
        note = SoftNote();
      }
      if (note)
        note(text);
      else
        std::fprintf(stderr, "%s\n", plat::U8(text).c_str());
    }
  } catch (...) {
  }
}

// Returns the full length without the terminator, even when the buffer is missing or too small. A
// buffer of size 10 receives at most 9 characters and the terminating zero.
int ExceptionMessageText(std::exception_ptr error, uintptr_t address, char16_t* buffer, int size) {
  const Subject s = SubjectOf(error);
  std::string module;
  uintptr_t base = 0;
  bool isProgram = false;
  uintptr_t relative;
  if (plat::ModuleOfAddress(address, module, base, isProgram))
    relative = address - (isProgram ? plat::ProgramCodeStart() : base);
  else
    relative = address - 4096;
  std::u16string message = s.isException ? s.message : std::u16string();
  // Avoids a doubled full stop: "Disk full." stays as it is and "Disk full" gains one.
  const bool endsWithDot = !message.empty() && message.back() == u'.';
  const std::u16string text = u"Exception " + s.className + u" in module " + BaseName(module) + u" at " +
                              plat::W(Hex8(relative)) + u".\r\n\r\n" + message + (endsWithDot ? u"" : u".") +
                              u"\r\n\r\nPlease click OK to see more information.";
  if (buffer && size > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    text.copy(buffer, n);
    buffer[n] = u'\0';
  }
  return static_cast<int>(text.size());
}

void ShowExceptionMessage(std::exception_ptr error, uintptr_t address) {
  // The first call only measures; the second fills a buffer with one extra place for the
  // terminator, which the resize then cuts off.
  const int length = ExceptionMessageText(error, address, nullptr, 0);
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  ExceptionMessageText(error, address, text.data(), length + 1);
  text.resize(static_cast<size_t>(length));
  std::fprintf(stderr, "Application Error\n%s\n", plat::U8(text).c_str());
}

}  // namespace kw
