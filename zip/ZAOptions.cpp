/*
 * Copies option objects and works out how large a volume of a multi-volume set may be and which
 * volume is meant. Each Assign override takes a source of its own class and hands others to the
 * base, which throws. The volume setters store a number and a kind together, so the last volume
 * can be told by kind while its number is unknown.
 */
#include "zip/ZAOptions.h"

namespace kw {

void TZAPersistent::Assign(const TZAPersistent&) {
  throw EConvertError(u"Cannot assign a foreign object to an options object");
}

void TZAOptions::Assign(const TZAPersistent& source) {
  if (const auto* o = dynamic_cast<const TZAOptions*>(&source)) {
    if (o != this) *this = *o;
    return;
  }
  TZAPersistent::Assign(source);
}

void TZASpanningOptions::Assign(const TZAPersistent& source) {
  if (const auto* o = dynamic_cast<const TZASpanningOptions*>(&source)) {
    if (o != this) *this = *o;
    return;
  }
  TZAPersistent::Assign(source);
}

void TZASpanningOptions::SetCustomVolumeSize(int64_t value) { FCustomVolumeSize = value < 65536 ? 65536 : value; }

int64_t TZASpanningOptions::GetVolumeSize(const TZAVolumeNumberInfo& info) const {
  // With FirstVolumeSize 1000, volume 0 gets 1000 and volume 1 the limit that VolumeSize selects.
  if (info.VolumeNumber() == 0 && FirstVolumeSize > 0) return FirstVolumeSize;
  switch (VolumeSize) {
    case vsAutoDetect:
      return -1;
    case vsCustom:
      return FCustomVolumeSize;
    case vs1_44MB:
      return 1457664;
    case vs100MB:
      return 104857600;
    case vs200MB:
      return 209715200;
    case vs250MB:
      return 262144000;
    case vs600MB:
      return 629145600;
    case vs650MB:
      return 681574400;
    case vs700MB:
      return 734003200;
    case vs4700MB:
      return 4928307200LL;
  }
  return -1;
}

void TZAVolumeNumberInfo::Init() {
  FVolumeKind = vnkUnknown;
  FVolumeNumber = -1;
  FLastVolumeNumber = -1;
}

void TZAVolumeNumberInfo::SetFirstVolume(bool value) {
  if (!value) return;
  FVolumeNumber = 0;
  FVolumeKind = vnkFirst;
}

bool TZAVolumeNumberInfo::LastVolume() const {
  if (FLastVolumeNumber != -1) return FVolumeNumber == FLastVolumeNumber;
  return FVolumeKind == vnkLast;
}

void TZAVolumeNumberInfo::SetLastVolume(bool value) {
  if (!value) return;
  // While the last number is unknown this stores -1, and LastVolume then answers by the kind set
  // below.
  FVolumeNumber = FLastVolumeNumber;
  FVolumeKind = vnkLast;
}

void TZAVolumeNumberInfo::SetVolumeNumber(int32_t value) {
  FVolumeNumber = value;
  FVolumeKind = vnkCustom;
}

bool TZAVolumeNumberInfo::IsEqualTo(const TZAVolumeNumberInfo& other) const {
  // Last is tested before the numbers, so volume 3 of a set ending at 3 equals volume 5 of one
  // ending at 5.
  if (LastVolume()) return other.LastVolume();
  if (FirstVolume()) return other.FirstVolume();
  if (FVolumeNumber < 0) return FVolumeKind == other.FVolumeKind;
  return FVolumeNumber == other.FVolumeNumber;
}

}  // namespace kw
