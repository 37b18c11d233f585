// Ini files with 8-bit strings: the abstract ini class with every typed read and write built
// on two string operations, and the private-profile ini file on disk.
//
// A write reads the file, changes it and replaces it whole (temporary file, fsync, rename)
// while holding the file's lock file "<name>.lock", so a reader never sees half a file and
// two processes writing one file never lose each other's sections or keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/QvAnsiStrings.h"
#include "foundation/RtlBase.h"

namespace kw {

class EQvIniFileException : public Exception {
 public:
  using Exception::Exception;
};

class TQvCustomINIFile {
 public:
  // A "?" in the name becomes "x" (under a debugger: "Bad INI filename: " is raised).
  explicit TQvCustomINIFile(std::string_view fileName);
  virtual ~TQvCustomINIFile() = default;
  TQvCustomINIFile(const TQvCustomINIFile&) = delete;
  TQvCustomINIFile& operator=(const TQvCustomINIFile&) = delete;

  const std::string& FileName() const { return FFileName; }

  virtual std::string ReadString(std::string_view section, std::string_view ident, std::string_view def) = 0;
  virtual void WriteString(std::string_view section, std::string_view ident, std::string_view value) = 0;
  // Decimal, or hexadecimal after "0x"; Default when the text is no number.
  virtual int32_t ReadInteger(std::string_view section, std::string_view ident, int32_t def);
  virtual void WriteInteger(std::string_view section, std::string_view ident, int32_t value);
  virtual bool ReadBool(std::string_view section, std::string_view ident, bool def);
  virtual void WriteBool(std::string_view section, std::string_view ident, bool value);
  // Bytes as two upper-case hex digits each; the stream gets them at its position, which is
  // restored. Result: the number of bytes.
  virtual int32_t ReadBinaryStream(std::string_view section, std::string_view name, TAnsiMemoryStream& stream);
  // Date-time values are day counts since 1899-12-30, as text "yyyy-mm-dd", "hh:nn:ss" or both.
  virtual double ReadDate(std::string_view section, std::string_view name, double def);
  virtual double ReadDateTime(std::string_view section, std::string_view name, double def);
  virtual double ReadFloat(std::string_view section, std::string_view name, double def);
  virtual double ReadTime(std::string_view section, std::string_view name, double def);
  // The stream's bytes from its position to its end.
  virtual void WriteBinaryStream(std::string_view section, std::string_view name, TAnsiMemoryStream& stream);
  virtual void WriteDate(std::string_view section, std::string_view name, double value);
  virtual void WriteDateTime(std::string_view section, std::string_view name, double value);
  virtual void WriteFloat(std::string_view section, std::string_view name, double value);
  virtual void WriteTime(std::string_view section, std::string_view name, double value);
  virtual void ReadSection(std::string_view section, TAnsiStrings& strings) = 0;
  virtual void ReadSections(TAnsiStrings& strings) = 0;
  // The sections whose names begin with the prefix (case ignored).
  virtual void ReadSections(std::string_view prefix, TAnsiStrings& strings);
  virtual void ReadSectionValues(std::string_view section, TAnsiStrings& strings) = 0;
  virtual void EraseSection(std::string_view section) = 0;
  virtual void DeleteKey(std::string_view section, std::string_view ident) = 0;
  virtual void UpdateFile() = 0;
  virtual bool ValueExists(std::string_view section, std::string_view ident);
  // The longest value one ReadString returns whole.
  virtual int32_t MaxStringLength() { return 10000; }

  bool SectionExists(std::string_view section);

 protected:
  std::string FFileName;
};

// The ini file on disk (the private-profile functions of this system).
class TQvIniFile : public TQvCustomINIFile {
 public:
  using TQvCustomINIFile::TQvCustomINIFile;
  ~TQvIniFile() override;

  // At most 10000 characters; the default for a missing file, section or key.
  std::string ReadString(std::string_view section, std::string_view ident, std::string_view def) override;
  // Raises "Error N writing to INI file NAME" CR LF + the error's text. An empty section
  // writes nothing.
  void WriteString(std::string_view section, std::string_view ident, std::string_view value) override;
  void ReadSection(std::string_view section, TAnsiStrings& strings) override;
  void ReadSections(TAnsiStrings& strings) override;
  using TQvCustomINIFile::ReadSections;
  void ReadSectionValues(std::string_view section, TAnsiStrings& strings) override;
  // Raises "Unable to write to NAME".
  void EraseSection(std::string_view section) override;
  void DeleteKey(std::string_view section, std::string_view ident) override;
  // Every write is on disk when it returns; nothing is cached.
  void UpdateFile() override {}
};

// The ini class a caller asks a fresh ini object of.
using TQvIniFileClass = std::unique_ptr<TQvCustomINIFile> (*)(std::string_view fileName);
std::unique_ptr<TQvCustomINIFile> NewQvIniFile(std::string_view fileName);

// The buffer sizes of the name queries (sections, keys); they start at 163840 bytes and grow
// ten-fold, for the rest of the process, when a result does not fit.
int32_t IniSectionNamesBufferSize();
int32_t IniKeyNamesBufferSize();

// The private-profile functions behind TQvIniFile, for 8-bit text. The file name is a path
// in Windows syntax. Section and key names compare without regard to case (A to Z).
// section or key null: the names of all sections / of the section's keys, each followed by a
// zero byte, cut to size - 2 bytes (the result is then size - 2).
int32_t GetPrivateProfileStringA(const char* section, const char* key, const char* def, std::string& buffer,
                                 int32_t size, std::string_view fileName);
// key null: the section goes; value null: the key goes; all null: flush. False with the
// thread's last error set.
bool WritePrivateProfileStringA(const char* section, const char* key, const char* value, std::string_view fileName);

}  // namespace kw
