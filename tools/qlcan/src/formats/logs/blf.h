// Vector's binary log (BLF): a file header ("LOGG"), then objects ("LOBJ"), at the top level
// LOG_CONTAINER objects whose zlib-compressed payload is a run of further objects. An object may
// start in one container and end in the next. Little-endian throughout.
//
// Read: CAN_MESSAGE, CAN_MESSAGE2, CAN_FD_MESSAGE, CAN_FD_MESSAGE_64 and CAN_ERROR_EXT; other
// objects are skipped by their size. Written: CAN_MESSAGE for classic frames, CAN_FD_MESSAGE_64
// for CAN FD, CAN_ERROR_EXT for error frames, in zlib containers of at most 128 KiB.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "log_io.h"
#include "log_record.h"

namespace qlcli::logs {

// Limits: a file header of at most 64 KiB, a container of at most 64 MiB on disk and 64 MiB
// inflated, a CAN object of at most 4 KiB; larger objects of other types are skipped unread.
inline constexpr uint32_t kBlfMaxHeader = 64 * 1024;
inline constexpr uint32_t kBlfMaxContainer = 64 * 1024 * 1024;
inline constexpr uint32_t kBlfMaxCanObject = 4096;

// Bytes that grow without being filled with zeros first (inflated containers are large).
class BlfBytes {
 public:
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  void resize(std::size_t size);  // new bytes are left as they are
  void clear() { size_ = 0; }
  void append(const uint8_t* bytes, std::size_t count);
  void erase_front(std::size_t count);

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Decodes a BLF file pulled from `source`. A file that is no BLF file (no "LOGG" header) gives
// one fatal problem; damage further in (cut files, broken or unknown containers, bytes where no
// object starts) is reported as a problem at its offset, and reading goes on where it can.
class BlfDecoder {
 public:
  explicit BlfDecoder(ByteSource& source) : source_(source) {}

  struct Problem {
    uint64_t offset = 0;
    std::string why;
    bool fatal = false;
  };
  enum class Result { kFrame, kEnd };
  Result Next(LogRecord& frame);
  // Problems found since the last call, in file order.
  std::vector<Problem>& Problems() { return problems_; }

 private:
  // A top-level object read ahead: its bytes, or their inflation under way.
  struct Inflated {
    BlfBytes bytes;
    int status = 0;  // zlib's, or one of the two below
  };
  static constexpr int kNoZlib = -100;
  static constexpr int kTooLarge = -101;
  struct Chunk {
    uint64_t at = 0;
    bool whole = true;  // false: the file ends inside it
    bool end = false;   // no object, the end of the file
    uint16_t method = 0;
    std::vector<Problem> before;  // found on the way to it
    BlfBytes bytes;
    std::future<Inflated> inflated;
  };
  static constexpr std::size_t kReadAhead = 4;  // containers inflated at once
  static Inflated Inflate(std::vector<uint8_t> payload, bool whole);
  bool ReadTop(Chunk& chunk);  // false at the end of the file

  bool ReadHeader();
  bool LoadContainer();            // false at the end of the input
  bool FillTop(std::size_t size);  // at least `size` bytes in top_ from topPos_
  void Warn(uint64_t offset, std::string why, bool fatal = false);
  enum class Inner { kFrame, kNeedMore, kSkipped };
  Inner ParseInner(LogRecord& frame);

  ByteSource& source_;
  bool headerRead_ = false;
  bool end_ = false;
  bool cut_ = false;
  uint64_t cutAt_ = 0;
  bool dropTail_ = false;
  bool unknownVersionWarned_ = false;
  int64_t startNs_ = 0;
  std::vector<uint8_t> top_;  // unread bytes of the file
  std::size_t topPos_ = 0;
  uint64_t offset_ = 0;  // file offset of top_[0]
  BlfBytes inner_;       // inflated objects not yet taken
  std::size_t innerPos_ = 0;
  uint64_t skipInner_ = 0;    // bytes of a large skipped object still to come
  uint64_t containerAt_ = 0;  // file offset of the container the inner objects came from
  std::size_t innerGarbage_ = 0;
  std::vector<Problem> problems_;
  std::deque<Chunk> ahead_;
  bool topEnded_ = false;
};

// Writes a BLF file to `sink`: the header when the first frame comes (its start time is that
// frame's time in whole milliseconds, so that object times stay exact), containers as they fill,
// and at the end the header again with its counts where the sink can be rewritten.
class BlfEncoder {
 public:
  explicit BlfEncoder(ByteSink& sink) : sink_(sink) {}
  void Frame(const LogRecord& frame);
  void Finish();
  // The file header as it stands (144 bytes).
  std::vector<uint8_t> Header() const;

 private:
  void Flush();
  void WriteOldest();
  static std::vector<uint8_t> Container(const std::vector<uint8_t>& objects);
  void Object(uint32_t type, const uint8_t* body, std::size_t size, int64_t timeNs);
  void Send(const uint8_t* bytes, std::size_t size);

  ByteSink& sink_;
  bool started_ = false;
  bool headerSent_ = false;
  int64_t startNs_ = 0;
  int64_t stopNs_ = 0;
  uint64_t fileSize_ = 0;
  uint64_t uncompressedSize_ = 0;
  uint32_t objects_ = 0;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> scratch_;
  static constexpr std::size_t kCompressing = 4;  // containers compressed at once
  std::deque<std::future<std::vector<uint8_t>>> jobs_;
};

}  // namespace qlcli::logs
