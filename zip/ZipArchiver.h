// The archiver that programs create: ZIP format, Zip64 off by default, Deflate unless the
// compression mode is 0.
#pragma once

#include "zip/ZABaseArchiver.h"

namespace kw {

class TZipArchiver : public TZABaseArchiver {
 public:
  explicit TZipArchiver(TZAComponent* owner = nullptr);

  void SetPassword(const std::string& value) override;
  void UpdateCompressionMethod() override;
  // Copies the entries of another archive (data and directory records) into this one, by
  // the overwrite rule of the options (ZAUpdateOperations.cpp).
  void MergeWith(const std::u16string& archiveFileName);
};

}  // namespace kw
