// Vector's binary log (BLF): a file header ("LOGG"), then objects ("LOBJ"), at the top level
// LOG_CONTAINER objects whose zlib-compressed payload is a run of further objects. An object may
// start in one container and end in the next. Little-endian throughout.
//
// Read: CAN_MESSAGE, CAN_MESSAGE2, CAN_FD_MESSAGE, CAN_FD_MESSAGE_64 and CAN_ERROR_EXT; other
// objects are skipped by their size. Written: CAN_MESSAGE for classic frames, CAN_FD_MESSAGE_64
// for CAN FD, CAN_ERROR_EXT for error frames, in zlib containers of at most 128 KiB.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "draft_frame.h"

namespace qlcli {

// Limits: a file header of at most 64 KiB, a container of at most 64 MiB on disk and 64 MiB
// inflated, a CAN object of at most 4 KiB; larger objects of other types are skipped unread.
inline constexpr uint32_t kBlfMaxHeader = 64 * 1024;
inline constexpr uint32_t kBlfMaxContainer = 64 * 1024 * 1024;
inline constexpr uint32_t kBlfMaxCanObject = 4096;

class BlfDecoder {
 public:
  // `pull` fills up to `size` bytes and returns how many; 0 only at the end of the input.
  using Pull = std::function<std::size_t(uint8_t* buffer, std::size_t size)>;
  explicit BlfDecoder(Pull pull);

  enum class Result { kFrame, kEnd, kBad };
  // The next frame; kBad when the input is no BLF file at all (its header), with `why` saying
  // so. Damage further in ends the frames or skips objects with a warning instead.
  Result Next(LogFrame& frame, std::string& why);

  // Warnings since the last call (cut files, skipped containers, bytes without objects).
  std::vector<std::string> TakeWarnings();

 private:
  bool ReadHeader(std::string& why);
  bool LoadContainer();  // false at the end of the input
  std::size_t PullSome(uint8_t* buffer, std::size_t size);
  bool FillTop(std::size_t size);  // at least `size` bytes in top_ from topPos_
  void Warn(std::string text);
  enum class Inner { kFrame, kNeedMore, kSkipped };
  Inner ParseInner(LogFrame& frame);

  Pull pull_;
  bool headerRead_ = false;
  bool end_ = false;
  int64_t startNs_ = 0;
  std::vector<uint8_t> top_;  // unread bytes of the file
  std::size_t topPos_ = 0;
  std::vector<uint8_t> inner_;  // inflated objects not yet taken
  std::size_t innerPos_ = 0;
  uint64_t skipInner_ = 0;  // bytes of a large skipped object still to come
  uint64_t offset_ = 0;     // file offset of top_[0]
  uint64_t containers_ = 0;
  std::vector<std::string> warnings_;
  std::size_t innerGarbage_ = 0;
  bool cut_ = false;
  bool unknownVersionWarned_ = false;
};

class BlfEncoder {
 public:
  // `emit` takes the bytes of the file in order; the header first, with counts of 0: at the end,
  // Header() gives the finished one to write over it where the output can be rewritten.
  using Emit = std::function<bool(const uint8_t* bytes, std::size_t size)>;
  explicit BlfEncoder(Emit emit);
  bool Frame(const LogFrame& frame);
  // Writes the last container.
  bool Finish();
  // The file header as it stands (144 bytes).
  std::vector<uint8_t> Header() const;

 private:
  bool Flush();
  void Object(uint32_t type, const uint8_t* body, std::size_t size, int64_t timeNs);

  Emit emit_;
  bool started_ = false;
  bool headerSent_ = false;
  int64_t startNs_ = 0;
  int64_t stopNs_ = 0;
  uint64_t fileSize_ = 0;
  uint64_t uncompressedSize_ = 0;
  uint32_t objects_ = 0;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> compressed_;
  std::vector<uint8_t> scratch_;
  bool ok_ = true;
};

}  // namespace qlcli
