// Any bytes into the candump text reader (every log and screen form) or the pcap/pcapng reader,
// chosen when the target is built, handed out in reads of a size the first byte picks. Checked:
// the reader ends; every record is a frame CAN can carry; nothing follows a fatal problem; and
// every record, written alone by the format's writer, reads back as the format keeps it.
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
  uint32_t most = r.type == FrameType::kError || r.extended ? 0x1FFFFFFFu : 0x7FFu;
  if (r.id > most || (r.type == FrameType::kError && r.extended)) return false;
  if (r.fd) {
    if (r.type != FrameType::kData || !IsFdLength(r.length)) return false;
    if (DlcToFdLength(r.dlc) != r.length) return false;
  } else {
    if (r.brs || r.esi || r.length > 8) return false;
    if (r.length < 8 ? r.dlc != r.length : r.dlc < 8) return false;
  }
  return true;
}

// What the format keeps of a record: microseconds; candump the channel's name and the direction,
// pcap neither.
LogRecord Kept(LogRecord r, std::string_view format) {
  r.nanos -= r.nanos % 1000;
  if (format == "pcap") {
    r.direction = Direction::kRx;
    r.channelName.clear();
  } else {
    r.channelName = ChannelNameOf(r);
  }
  r.channel = 0;
  r.timeKnown = true;
  for (std::size_t i = r.type == FrameType::kRemote ? 0 : r.length; i < kMaxPayload; ++i) {
    r.data[i] = 0;
  }
  return r;
}

bool Same(const LogRecord& a, const LogRecord& b) {
  return a.nanos == b.nanos && a.id == b.id && a.extended == b.extended && a.type == b.type &&
         a.fd == b.fd && a.brs == b.brs && a.esi == b.esi && a.length == b.length &&
         a.dlc == b.dlc && a.direction == b.direction && a.channelName == b.channelName &&
         a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);  // candump -t A's dates are local time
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
  std::size_t items = 0, checked = 0;
  bool fatal = false;
  for (;;) {
    ReadStatus status = reader->Next(record, unreadable);
    if (status == ReadStatus::kEnd) break;
    if (fatal) std::abort();                // nothing after a fatal problem
    if (++items > size + 16) std::abort();  // every item takes bytes of its own
    if (status == ReadStatus::kUnreadable) {
      if (unreadable.why.empty() || unreadable.offset > size) std::abort();
      if (unreadable.text.size() > LineReader::kMaxLine) std::abort();
      fatal = unreadable.fatal;
      continue;
    }
    if (!Valid(record)) std::abort();
    // Times the writers hold (from the epoch on, within pcap's 32 bits of seconds).
    if (checked++ < 16 && record.nanos >= 0 && record.nanos < 4000000000000000000) {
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
