/*
 * Captures the stack at C++ throws and turns stack addresses into readable names. The interposed
 * __cxa_throw stores a record in a thread-local slot and in a mutex-guarded map keyed by the
 * exception object, then passes DestroyTracked to the run-time in place of the object's
 * destructor, so the map entry goes when the object dies. Lookups copy records out, so callers
 * hold no pointers into the map. Naming is separate and lazy: the program's segments and symbols
 * are read on first need and kept, and addresses outside the program go to the dynamic linker.
 */
#include "platform/system/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace kw::plat {

namespace {

constexpr int kMaxFrames = 48;

struct Recorded {
  // The object's own destructor, which DestroyTracked must still run; null when the type needs
  // none.
  void (*destructor)(void*) = nullptr;
  int count = 0;
  void* frames[kMaxFrames];
};

struct ThreadLast {
  const void* object = nullptr;
  Recorded record;
};

std::atomic<bool> g_tracking{true};

// Live exception objects -> their throw records. Never destroyed: exceptions may be thrown
// and destroyed while the program ends.
struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, Recorded> records;
};

Registry& Records() {
  static Registry* registry = new Registry;
  return *registry;
}

// Set while this thread is inside the throw hook. If storing a record runs out of memory, the
// resulting bad_alloc enters the hook again with the registry mutex held; the flag sends it
// straight to the real throw instead of locking that mutex twice.
thread_local bool t_inHook = false;
thread_local ThreadLast t_last;

// Runs in place of the exception's destructor. The entry must go now, because the address may be
// reused by a later exception.
void DestroyTracked(void* object) {
  void (*destructor)(void*) = nullptr;
  {
    Registry& r = Records();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.records.find(object);
    if (it != r.records.end()) {
      destructor = it->second.destructor;
      r.records.erase(it);
    }
  }
  // Called after the lock is released: the destructor is foreign code that may itself throw or
  // destroy another tracked exception, which would need the same mutex.
  if (destructor) destructor(object);
}

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFunction RealThrow() {
  // RTLD_NEXT searches the objects after this one, so it finds the run-time's __cxa_throw and not
  // the interposed one, which would call itself for ever.
  static ThrowFunction real = reinterpret_cast<ThrowFunction>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

// ---- the program image ----

struct Symbol {
  // The address as written in the ELF file, without the load bias.
  uintptr_t value;
  uintptr_t size;
  uint32_t name;  // offset in the string table
};

struct ProgramImage {
  bool loaded = false;
  // What the loader added to the file's addresses: memory address minus bias gives the value to
  // look up in symbols.
  uintptr_t bias = 0;
  uintptr_t codeStart = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> segments;  // [start, end) in memory
  std::vector<Symbol> symbols;                            // functions, sorted by value
  std::string strings;
};

int FirstObject(dl_phdr_info* info, size_t, void* data) {
  auto* image = static_cast<ProgramImage*>(data);
  image->bias = info->dlpi_addr;
  bool haveCode = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    image->segments.emplace_back(start, start + ph.p_memsz);
    if ((ph.p_flags & PF_X) && !haveCode) {
      image->codeStart = start;
      haveCode = true;
    }
  }
  return 1;  // the first object is the program itself
}

bool ReadAt(int fd, void* buffer, size_t size, off_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, offset);
    // End of file counts as failure just like an error, so a truncated table is not used half
    // filled.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Reads the full symbol table from the executable on disk, which also names functions that are not
// exported. A stripped program or a failed read leaves symbols empty, and DescribeFrame then gives
// plain offsets.
void LoadSymbols(ProgramImage& image) {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  Elf64_Ehdr eh;
  if (ReadAt(fd, &eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum > 0) {
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff))) {
      for (const auto& sh : sections) {
        // sh_link is the section index of the matching string table, so it is checked before use
        // as an index. The entry size must match because the section is read straight into an
        // array of Elf64_Sym.
        if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(Elf64_Sym))
          continue;
        const auto& strSection = sections[sh.sh_link];
        std::vector<Elf64_Sym> syms(sh.sh_size / sizeof(Elf64_Sym));
        std::string strings(strSection.sh_size, '\0');
        if (!ReadAt(fd, syms.data(), syms.size() * sizeof(Elf64_Sym), static_cast<off_t>(sh.sh_offset)) ||
            !ReadAt(fd, strings.data(), strings.size(), static_cast<off_t>(strSection.sh_offset)))
          break;
        for (const auto& s : syms) {
          // Undefined functions have value 0 and are skipped. The bound on st_name keeps
          // strings.c_str() + name within the string, whose own terminator ends even an
          // unterminated last name.
          if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= strings.size()) continue;
          image.symbols.push_back(Symbol{s.st_value, s.st_size, s.st_name});
        }
        image.strings = std::move(strings);
        break;
      }
    }
  }
  ::close(fd);
  // DescribeFrame searches by bisection and relies on this order.
  std::sort(image.symbols.begin(), image.symbols.end(),
            [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
}

std::mutex g_imageMutex;

// Returns the one image, loading segments on the first call and symbols on the first call that
// asks for them. Callers read the result without the lock, so symbols and strings may be read only
// after a call with withSymbols true; once loaded, neither part changes.
ProgramImage& Image(bool withSymbols) {
  static ProgramImage& image = *new ProgramImage;  // kept for frames described at exit
  static bool symbolsLoaded = false;
  std::lock_guard<std::mutex> lock(g_imageMutex);
  if (!image.loaded) {
    ::dl_iterate_phdr(FirstObject, &image);
    image.loaded = true;
  }
  if (withSymbols && !symbolsLoaded) {
    LoadSymbols(image);
    // Set even when nothing was found, so the file is not read again for each frame.
    symbolsLoaded = true;
  }
  return image;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that is not a mangled C++ name is returned as it stands.
  if (status != 0 || !out) return name;
  std::string result = out;
  std::free(out);
  return result;
}

std::string Hex(uintptr_t value, int minDigits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", minDigits, static_cast<unsigned long long>(value));
  return buf;
}

std::string DescribeFrame(void* frame) {
  // A frame holds the return address. When a call that never returns is the last instruction of a
  // function, that address already belongs to the next function; one byte back lies in the right
  // one.
  const uintptr_t pc = reinterpret_cast<uintptr_t>(frame) - 1;  // inside the call instruction
  ProgramImage& image = Image(true);
  bool inProgram = false;
  for (const auto& seg : image.segments) {
    if (pc >= seg.first && pc < seg.second) inProgram = true;
  }
  if (inProgram) {
    const uintptr_t vaddr = pc - image.bias;
    // upper_bound finds the first symbol that starts after the address, so the one before it is
    // the candidate. With a function at 1200 of size 80 (hexadecimal) and a return address of
    // 1235, vaddr is 1234 and the text ends in "+ $34".
    auto it = std::upper_bound(image.symbols.begin(), image.symbols.end(), vaddr,
                               [](uintptr_t v, const Symbol& s) { return v < s.value; });
    if (it != image.symbols.begin()) {
      --it;
      // The size check keeps an address in a gap from being given to the function before it. A
      // symbol of size 0 matches only its own start.
      if (vaddr < it->value + std::max<uintptr_t>(it->size, 1))
        return Demangle(image.strings.c_str() + it->name) + " + $" + Hex(vaddr - it->value, 1);
    }
    return "$" + Hex(pc - image.bias, 8);
  }
  Dl_info info{};
  void* symbolEntry = nullptr;
  // dladdr1 is used instead of dladdr because it also hands out the symbol entry, whose size shows
  // whether the address is really inside the named function.
  if (::dladdr1(reinterpret_cast<void*>(pc), &info, &symbolEntry, RTLD_DL_SYMENT) != 0) {
    const auto* sym = static_cast<const ElfW(Sym)*>(symbolEntry);
    const uintptr_t saddr = reinterpret_cast<uintptr_t>(info.dli_saddr);
    if (info.dli_sname && saddr && (!sym || sym->st_size == 0 || pc - saddr < sym->st_size))
      return Demangle(info.dli_sname) + " + $" + Hex(pc - saddr, 1);
    return "$" + Hex(pc - reinterpret_cast<uintptr_t>(info.dli_fbase), 8);
  }
  // No module holds the address, so the absolute value is given.
  return "$" + Hex(pc, 8);
}

void CopyOut(const void* object, const Recorded& r, ThrowRecord& out) {
  out.object = object;
  out.frames.assign(r.frames, r.frames + r.count);
}

}  // namespace

uintptr_t ThrowRecord::ThrowAddress() const {
  // One byte back from the return address, as in DescribeFrame, so the result lies inside the
  // throwing function.
  return frames.empty() ? 0 : reinterpret_cast<uintptr_t>(frames.front()) - 1;
}

// Relaxed order is enough because the flag guards no other data. Switching off stops new records
// only; those already stored stay until their objects are destroyed.
void SetExceptionTracking(bool on) { g_tracking.store(on, std::memory_order_relaxed); }
bool ExceptionTracking() { return g_tracking.load(std::memory_order_relaxed); }

bool FindThrowRecord(const void* exceptionObject, ThrowRecord& record) {
  Registry& r = Records();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.records.find(exceptionObject);
  if (it == r.records.end()) return false;
  CopyOut(exceptionObject, it->second, record);
  return true;
}

bool LastThrowRecord(ThrowRecord& record) {
  // A count of 0 means no stack was recorded on this thread. The object in the record may already
  // be destroyed, so its address serves for comparison and not for access.
  if (t_last.record.count == 0) return false;
  CopyOut(t_last.object, t_last.record, record);
  return true;
}

std::vector<std::string> DescribeFrames(const std::vector<void*>& frames) {
  std::vector<std::string> lines;
  lines.reserve(frames.size());
  for (void* f : frames) lines.push_back(DescribeFrame(f));
  return lines;
}

std::string DemangledTypeName(const std::type_info& type) { return Demangle(type.name()); }

std::string CurrentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? DemangledTypeName(*type) : std::string();
}

uintptr_t ProgramCodeStart() { return Image(false).codeStart; }

bool ModuleOfAddress(uintptr_t address, std::string& fileName, uintptr_t& base, bool& isProgram) {
  ProgramImage& image = Image(false);
  isProgram = false;
  for (const auto& seg : image.segments) {
    if (address >= seg.first && address < seg.second) isProgram = true;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) {
    // Inside a program segment the answer is still known without dladdr: the first segment's start
    // serves as the base.
    if (!isProgram) return false;
    info.dli_fname = nullptr;
    info.dli_fbase = reinterpret_cast<void*>(image.segments.empty() ? 0 : image.segments.front().first);
  }
  base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  // For the program itself dladdr may give only the name it was started with, so the link in /proc
  // is read for the full path.
  if (isProgram || !info.dli_fname || !*info.dli_fname) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    fileName = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  } else {
    fileName = info.dli_fname;
  }
  return true;
}

}  // namespace kw::plat

// The interposed throw: records the throwing place, then hands over to the run-time's own.
extern "C" __attribute__((noreturn)) void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  using namespace kw::plat;
  if (g_tracking.load(std::memory_order_relaxed) && !t_inHook) {
    t_inHook = true;
    void* frames[kMaxFrames + 2];
    const int n = ::backtrace(frames, kMaxFrames + 2);
    // The stack starts at the throwing place: the frames of this function (and of a
    // sanitizer's own backtrace) come before it.
    void* const site = __builtin_return_address(0);
    // If the throwing place is not among the first four frames, only this function's own frame is
    // dropped.
    int skip = n > 1 ? 1 : 0;
    for (int i = 0; i < n && i < 4; ++i) {
      if (frames[i] == site) {
        skip = i;
        break;
      }
    }
    Recorded r;
    r.destructor = destructor;
    // The buffer has two spare places for skipped frames: of 50 captured with skip 1, 49 remain
    // and 48 are kept.
    r.count = std::min(n - skip, kMaxFrames);
    std::memcpy(r.frames, frames + skip, sizeof(void*) * static_cast<size_t>(r.count));
    // The thread's slot needs no allocation and is filled first, so LastThrowRecord works even
    // when the map cannot grow.
    t_last.object = object;
    t_last.record = r;
    try {
      Registry& reg = Records();
      std::lock_guard<std::mutex> lock(reg.mutex);
      reg.records[object] = r;
      // Swapped only after the record is stored. Otherwise DestroyTracked would find no entry and
      // the object's own destructor would not run.
      destructor = DestroyTracked;
    } catch (...) {
      // Out of memory: the exception goes on without its record.
    }
    t_inHook = false;
  }
  ThrowFunction real = RealThrow();
  if (!real) std::abort();
  real(object, type, destructor);
  std::abort();  // the real one never returns
}
