// The archiver's enumerations and its three option objects: the general options, the
// spanning options and the description of a volume of a multi-volume set.
#pragma once

#include <cstdint>

#include "foundation/RtlBase.h"

namespace kw {

enum TZACompressionLevel : uint8_t { clNone, clFastest, clNormal, clMax };
enum TZACompressionAlgorithm : uint8_t { caZLIB, caBZIP, caPPM };
enum TZAProgressPhase : uint8_t { ppStart, ppProcess, ppEnd };
enum TZAAction : uint8_t { fxaRetry, fxaIgnore, fxaAbort };
enum TZAOverwriteMode : uint8_t { omPrompt, omAlways, omNever, omIfNewer, omIfOlder };
enum TZAFileShareMode : uint8_t { smShareCompat, smShareExclusive, smShareDenyWrite, smShareDenyRead, smShareDenyNone };
enum TZAStorePathMode : uint8_t { spNoPath, spRelativePath, spFullPath, spFullPathWithDrive };
enum TZip64Mode : uint8_t { zmDisabled, zmAuto, zmAlways };
enum TZASpanningMode : uint8_t { smNone, smSpanning, smSplitting };
enum TZAVolumeSize : uint8_t {
  vsAutoDetect,
  vsCustom,
  vs1_44MB,
  vs100MB,
  vs200MB,
  vs250MB,
  vs600MB,
  vs650MB,
  vs700MB,
  vs4700MB
};
enum TZAVolumeNumberKind : uint8_t { vnkFirst, vnkLast, vnkCustom, vnkUnknown };

// What an assignment between unrelated option objects raises.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// The platform's persistent base: assigning from anything it does not know is refused.
class TZAPersistent {
 public:
  virtual ~TZAPersistent() = default;
  virtual void Assign(const TZAPersistent& source);
};

class TZAOptions : public TZAPersistent {
 public:
  TZAOptions() = default;
  void Assign(const TZAPersistent& source) override;

  TZAStorePathMode StorePath = spRelativePath;
  bool Recurse = true;
  TZAFileShareMode ShareMode = smShareDenyNone;
  TZAOverwriteMode OverwriteMode = omAlways;
  bool CreateDirs = true;
  bool ReplaceReadOnly = true;
  bool SetAttributes = true;
  int32_t SearchAttr = 0x28BF;
  bool FlushBuffers = true;
  bool OEMFileNames = true;
};

class TZAVolumeNumberInfo;

class TZASpanningOptions : public TZAPersistent {
 public:
  TZASpanningOptions() = default;
  void Assign(const TZAPersistent& source) override;

  bool AdvancedNaming = false;
  int64_t FirstVolumeSize = 0;
  TZAVolumeSize VolumeSize = vsAutoDetect;
  int64_t CustomVolumeSize() const { return FCustomVolumeSize; }
  // Values below 65,536 become 65,536.
  void SetCustomVolumeSize(int64_t value);
  bool FSaveDirToFirstVolume = false;

  // The size limit of a volume in bytes; -1: the free space of the medium decides.
  int64_t GetVolumeSize(const TZAVolumeNumberInfo& info) const;

 private:
  int64_t FCustomVolumeSize = 0;
};

// Which volume of a set: the first, the last (by number when known, else by kind) or a
// numbered one. Numbers count from 0; -1 is unknown.
class TZAVolumeNumberInfo {
 public:
  TZAVolumeNumberInfo() { Init(); }
  void Init();
  bool IsEqualTo(const TZAVolumeNumberInfo& other) const;

  bool FirstVolume() const { return FVolumeNumber == 0; }
  void SetFirstVolume(bool value);
  bool LastVolume() const;
  void SetLastVolume(bool value);
  int32_t VolumeNumber() const { return FVolumeNumber; }
  void SetVolumeNumber(int32_t value);
  int32_t LastVolumeNumber() const { return FLastVolumeNumber; }
  void SetLastVolumeNumber(int32_t value) { FLastVolumeNumber = value; }
  TZAVolumeNumberKind VolumeKind() const { return FVolumeKind; }

  TZAVolumeNumberKind FVolumeKind = vnkUnknown;
  int32_t FVolumeNumber = -1;
  int32_t FLastVolumeNumber = -1;
};

}  // namespace kw
