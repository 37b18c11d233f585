// Throw-site stacks for exception reports.
//
// The C++ run-time's __cxa_throw is interposed: while tracking is on, every throw records
// the stack of the throwing place (backtrace()) for its exception object, until that object
// is destroyed; each thread also keeps its most recent throw. Frames are named with dladdr,
// and for the program's own functions from its symbol table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

namespace kw::plat {

struct ThrowRecord {
  const void* object = nullptr;  // the thrown object
  std::vector<void*> frames;     // frames[0]: the place of the throw; then its callers
  // The address of the throw itself (inside the throwing function), 0 when unknown.
  uintptr_t ThrowAddress() const;
};

// On by default; the exception report module switches it at its start and end.
void SetExceptionTracking(bool on);
bool ExceptionTracking();

// The record of a live exception object, found by the address of its most-derived object.
bool FindThrowRecord(const void* exceptionObject, ThrowRecord& record);
// The calling thread's most recent throw.
bool LastThrowRecord(ThrowRecord& record);

// One text per frame: "function + $offset" (the offset in hexadecimal), or "$offset" within
// its module when no name is known.
std::vector<std::string> DescribeFrames(const std::vector<void*>& frames);

// "kw::EThread" -> "kw::EThread" (demangled); the type of the exception being handled, inside
// a catch handler ("" when none).
std::string DemangledTypeName(const std::type_info& type);
std::string CurrentExceptionTypeName();

// Start of the program's code (its first executable segment) in memory.
uintptr_t ProgramCodeStart();
// The module (program or shared library) that holds an address: its file and base address.
// isProgram tells the program itself. False when no module holds it.
bool ModuleOfAddress(uintptr_t address, std::string& fileName, uintptr_t& base, bool& isProgram);

}  // namespace kw::plat
