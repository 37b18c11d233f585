// The generic access rights of Windows, shared by the file objects and the service manager, so
// that one unit can use both.
#pragma once

#include <cstdint>

namespace kw::plat {

constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
constexpr uint32_t GENERIC_ALL = 0x10000000;

}  // namespace kw::plat
