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
};

}  // namespace kw
