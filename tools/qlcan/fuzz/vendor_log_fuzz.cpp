// Any bytes into the reader of one vendor log format (ASC, BLF or TRC, chosen when the target is
// built), handed out in reads of a size the first byte picks. Checked: the reader ends; every
// record is a frame CAN can carry; nothing follows a fatal problem; and every record, written
// alone by the same format's writer, reads back as the format keeps it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "log_formats.h"
#include "log_io.h"

#ifndef QLCLI_FUZZ_FORMAT
#error QLCLI_FUZZ_FORMAT names the format
#endif

namespace {

using namespace qlcli::logs;

class ChunkSource : public ByteSource {
 public:
  ChunkSource(std::string_view bytes, std::size_t chunk) : rest_(bytes), chunk_(chunk) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    std::size_t n = std::min({size, chunk_, rest_.size()});
    rest_.copy(buffer, n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t chunk_;
};

bool Valid(const LogRecord& r) {
  if (r.length > kMaxPayload || r.dlc > 15) return false;
  if (r.id > (r.extended ? 0x1FFFFFFFu : 0x7FFu)) return false;
  if (r.fd) {
    if (r.type != FrameType::kData || !IsFdLength(r.length)) return false;
    if (DlcToFdLength(r.dlc) != r.length) return false;
  } else {
    if (r.brs || r.esi || r.length > 8) return false;
    if (r.length < 8 ? r.dlc != r.length : r.dlc < 8) return false;
  }
  return true;
}

// What the format keeps of a record: microseconds in the text formats, no error class.
LogRecord Kept(LogRecord r, std::string_view format) {
  if (format != "blf") r.nanos -= ((r.nanos % 1000) + 1000) % 1000;
  if (r.type == FrameType::kError) {
    r.id = 0x80;
    r.extended = false;
    r.dlc = 8;
    r.length = 8;
    r.data.fill(0);
    if (format != "trc") r.direction = Direction::kRx;
  }
  if (r.type == FrameType::kRemote) r.data.fill(0);
  for (std::size_t i = r.type == FrameType::kData ? r.length : 0; i < kMaxPayload; ++i) {
    r.data[i] = 0;
  }
  return r;
}

bool Same(const LogRecord& a, const LogRecord& b) {
  return a.nanos == b.nanos && a.id == b.id && a.extended == b.extended && a.type == b.type &&
         a.fd == b.fd && a.brs == b.brs && a.esi == b.esi && a.length == b.length &&
         a.dlc == b.dlc && a.direction == b.direction && a.channel == b.channel && a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The formats' dates are local time: UTC has no gaps or repeats to move a time by an hour.
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view format = QLCLI_FUZZ_FORMAT;
  const FormatInfo* info = FormatByName(format);
  if (info == nullptr) std::abort();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 64 * 97;
  ChunkSource source(bytes, chunk);
  std::unique_ptr<LogReader> reader = info->reader(source);
  LogRecord record;
  Unreadable unreadable;
  std::size_t items = 0;
  std::size_t checked = 0;
  bool fatal = false;
  for (;;) {
    ReadStatus status = reader->Next(record, unreadable);
    if (status == ReadStatus::kEnd) break;
    if (fatal) std::abort();                // nothing after a fatal problem
    if (++items > size + 16) std::abort();  // every item takes bytes of its own
    if (status == ReadStatus::kUnreadable) {
      if (unreadable.why.empty() || unreadable.offset > size) std::abort();
      fatal = unreadable.fatal;
      continue;
    }
    if (!Valid(record)) std::abort();
    // Within the years the formats' dates hold, a record written alone reads back as kept.
    if (checked++ < 16 && record.nanos > -2000000000000000000 &&
        record.nanos < 6000000000000000000) {
      StringSink sink;
      std::unique_ptr<LogWriter> writer = info->writer(sink);
      writer->Write(record);
      writer->Finish();
      ChunkSource again(sink.Bytes(), 1 << 20);
      std::unique_ptr<LogReader> back = info->reader(again);
      LogRecord read;
      Unreadable problem;
      if (back->Next(read, problem) != ReadStatus::kRecord) std::abort();
      if (!Same(Kept(record, format), Kept(read, format))) std::abort();
      if (back->Next(read, problem) != ReadStatus::kEnd) std::abort();
    }
  }
  return 0;
}
