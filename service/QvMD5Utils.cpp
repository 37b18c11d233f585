#include "service/QvMD5Utils.h"

#include "foundation/RtlBase.h"
#include "platform/system/Md5.h"

namespace kw {

void CalcMD5(const void* buffer, int64_t length, uint8_t* digest) {
  if (!digest) throw Exception(u"CalcMD5: PMD5 is nil");
  plat::Md5OneShot(buffer, length > 0 ? static_cast<size_t>(length) : 0, digest);
}

int64_t CalcMD5SliceCount(int64_t fileSize, int64_t sliceSize) {
  if (sliceSize < MinMD5SliceSize) throw Exception(u"Error: CalcMD5SliceCount called with no slice size");
  if (fileSize <= 0) return 0;
  // The same as (fileSize + sliceSize - 1) div sliceSize, without overflow near the top.
  return fileSize / sliceSize + (fileSize % sliceSize != 0 ? 1 : 0);
}

}  // namespace kw
