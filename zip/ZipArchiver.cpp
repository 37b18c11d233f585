#include "zip/ZipArchiver.h"

namespace kw {

TZipArchiver::TZipArchiver(TZAComponent* owner) : TZABaseArchiver(owner) {
  isZIPFormat = true;
  FZip64Mode = zmDisabled;
  // The base constructor ran the base class's method choice.
  UpdateCompressionMethod();
}

void TZipArchiver::SetPassword(const std::string& value) { FPassword = value; }

void TZipArchiver::UpdateCompressionMethod() { FCompressionMethod = FCompressionMode != 0 ? 8 : 0; }

}  // namespace kw
