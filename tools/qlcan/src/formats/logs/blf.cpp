/*
 * Turns a BLF log into CAN frame records and back again, and offers both directions through
 * BlfFormat. When reading, file bytes collect in top_, ReadTop cuts them into top-level objects,
 * LoadContainer joins the inflated contents in inner_, and ParseInner takes frames from there.
 * When writing, Frame encodes into pending_, Flush hands a full buffer to a compression job, and
 * WriteOldest writes the results in order. Finish must come last, because it writes the remaining
 * containers and then puts the final header over the first one. Inflating and compressing run in
 * static functions that share no state with the decoder or encoder.
 */
#include "blf.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "log_formats.h"
#include "text_fields.h"
#include "wall_clock.h"

namespace qlcli::logs {
namespace {

constexpr uint32_t kCanMessage = 1;
constexpr uint32_t kLogContainer = 10;
constexpr uint32_t kCanErrorExt = 73;
constexpr uint32_t kCanMessage2 = 86;
constexpr uint32_t kCanFdMessage = 100;
constexpr uint32_t kCanFdMessage64 = 101;

// Counted from the layout in Header(): 40 bytes up to the start time, then two times of 16 bytes
// each, 40 + 32 = 72. A header shorter than this cannot hold the fields read here.
constexpr std::size_t kFileHeaderFields = 72;
constexpr uint32_t kFileHeaderSize = 144;
constexpr std::size_t kContainerLimit = 128 * 1024;  // uncompressed bytes per written container
constexpr std::size_t kPadSearch = 8;  // padding between objects found by looking this far

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Built from single bytes, so neither the host's byte order nor the alignment of p matters. The
// casts come before the shifts because a byte of 0x80 or more shifted by 24 does not fit a signed
// int.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) {
  return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

// Takes a 32-bit value and keeps the low 16 bits, so callers can pass wider values without a cast.
void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}
void Put64(std::vector<uint8_t>& out, uint64_t value) {
  Put32(out, static_cast<uint32_t>(value));
  Put32(out, static_cast<uint32_t>(value >> 32));
}

// The count is passed explicitly because the literals given here contain zero bytes, which would
// end a C string early.
void PutBytes(std::vector<uint8_t>& out, const char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(bytes[i]));
}

bool IsSignature(const uint8_t* p) {
  return std::memcmp(p, "LOBJ", 4) == 0;
}

// The types ParseInner decodes. A type added here also needs its own branch there, since whatever
// reaches the end of ParseInner is read as an error frame.
bool IsCanType(uint32_t type) {
  return type == kCanMessage || type == kCanMessage2 || type == kCanFdMessage ||
         type == kCanFdMessage64 || type == kCanErrorExt;
}

// Where "LOBJ" starts in [from, from + span) of `bytes` (size `size`), or `size`.
std::size_t FindSignature(const uint8_t* bytes, std::size_t size, std::size_t from,
                          std::size_t span) {
  // Compares span with what is left instead of computing from + span first, so a huge span cannot
  // wrap around. A start past the end leaves nothing to search.
  std::size_t stop = span >= size - std::min(from, size) ? size : from + span;
  for (std::size_t i = from; i < stop && i + 4 <= size; ++i) {
    if (IsSignature(bytes + i)) return i;
  }
  return size;
}

// Reads eight 16-bit fields; the weekday at byte 4 is passed over because the date already fixes
// it. Milliseconds over 999 make the whole time unknown.
int64_t SystemTimeToNs(const uint8_t* p) {
  CivilTime civil;
  civil.year = Le16(p);
  civil.month = Le16(p + 2);
  civil.day = Le16(p + 6);
  civil.hour = Le16(p + 8);
  civil.minute = Le16(p + 10);
  civil.second = Le16(p + 12);
  uint16_t millis = Le16(p + 14);
  if (millis > 999) return 0;
  civil.nanos = millis * kNsPerMs;
  // All zeros (or any date out of range) stands for an unknown start: times count from 0.
  return LocalToUnixNs(civil).value_or(0);
}

// Writes the same 16 bytes SystemTimeToNs reads, in local time. An unknown time becomes 16 zero
// bytes, and a fraction below a millisecond is dropped.
void PutSystemTime(std::vector<uint8_t>& out, int64_t ns, bool known) {
  if (!known) {
    out.insert(out.end(), 16, 0);
    return;
  }
  CivilTime civil = UnixNsToLocal(ns);
  Put16(out, static_cast<uint32_t>(civil.year));
  Put16(out, static_cast<uint32_t>(civil.month));
  Put16(out, static_cast<uint32_t>(civil.weekday));
  Put16(out, static_cast<uint32_t>(civil.day));
  Put16(out, static_cast<uint32_t>(civil.hour));
  Put16(out, static_cast<uint32_t>(civil.minute));
  Put16(out, static_cast<uint32_t>(civil.second));
  Put16(out, static_cast<uint32_t>(civil.nanos / kNsPerMs));
}

// Expects a record that already has its time and channel; it sets just the fields that make it an
// error frame.
void ErrorFrame(LogRecord& frame) {
  // The object holds no error class of the kind the Linux tools print: a bus error.
  frame.type = FrameType::kError;
  frame.id = 0x80;
  frame.dlc = 8;
  frame.length = 8;
}

}  // namespace

// Growth at least doubles the capacity, which keeps repeated appends cheap: steps to 256, 512 and
// 768 KiB allocate 256, 512 and 1024 KiB, and the next step to 1024 KiB allocates nothing. Growing
// moves the buffer, so pointers from data() must be fetched again. Shrinking keeps the memory.
void BlfBytes::resize(std::size_t size) {
  if (size > capacity_) {
    std::size_t capacity = std::max(size, capacity_ * 2);
    std::unique_ptr<uint8_t[]> bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
    bytes_ = std::move(bigger);
    capacity_ = capacity;
  }
  size_ = size;
}

// The source must not lie inside this buffer, because resize may free the old memory before the
// copy.
void BlfBytes::append(const uint8_t* bytes, std::size_t count) {
  std::size_t at = size_;
  resize(size_ + count);
  if (count > 0) std::memcpy(bytes_.get() + at, bytes, count);
}

// Moves the remaining bytes down with memmove, as the two ranges may overlap. A count beyond the
// size empties the buffer.
void BlfBytes::erase_front(std::size_t count) {
  if (count >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(bytes_.get(), bytes_.get() + count, size_ - count);
  size_ -= count;
}

void BlfDecoder::Warn(uint64_t offset, std::string why, bool fatal) {
  problems_.push_back(Problem{offset, std::move(why), fatal});
}

// Returns false when the source gives no more bytes; what did arrive stays in top_ for the caller
// to use. A true result may still have moved the buffer, so pointers into top_ do not survive a
// call.
bool BlfDecoder::FillTop(std::size_t size) {
  while (top_.size() - topPos_ < size) {
    // Read bytes are dropped once they make up at least half of the buffer, so no more bytes are
    // moved than are discarded. offset_ grows by the same amount, which keeps offset_ + topPos_
    // equal to the position in the file.
    if (topPos_ > 0 && topPos_ >= top_.size() / 2) {
      top_.erase(top_.begin(), top_.begin() + static_cast<std::ptrdiff_t>(topPos_));
      offset_ += topPos_;
      topPos_ = 0;
    }
    std::size_t want = std::max<std::size_t>(64 * 1024, size - (top_.size() - topPos_));
    std::size_t have = top_.size();
    top_.resize(have + want);
    std::size_t got = source_.Read(reinterpret_cast<char*>(top_.data() + have), want);
    top_.resize(have + got);
    if (got == 0) return false;
  }
  return true;
}

bool BlfDecoder::ReadHeader() {
  // Set before anything can fail, so a bad header is reported once and not tried again on the next
  // call.
  headerRead_ = true;
  if (!FillTop(kFileHeaderFields) || std::memcmp(top_.data(), "LOGG", 4) != 0) {
    Warn(0, "not a BLF file (no LOGG header)", true);
    return false;
  }
  uint32_t headerSize = Le32(top_.data() + 4);
  if (headerSize < kFileHeaderFields || headerSize > kBlfMaxHeader) {
    Warn(0, "not a BLF file (header size " + std::to_string(headerSize) + ")", true);
    return false;
  }
  // Byte 40 is where Header() puts the start time. Object stamps are offsets from it.
  startNs_ = SystemTimeToNs(top_.data() + 40);
  if (!FillTop(headerSize)) {
    Warn(0, "BLF file cut off inside its header", true);
    return false;
  }
  // Steps over the size the file states, not a fixed 144 bytes, so longer or shorter headers
  // within the limits work as well.
  topPos_ += headerSize;
  return true;
}

// Reads the next top-level object into chunk and leaves topPos_ behind it. Problems met on the way
// go into chunk.before and not into problems_, since this runs several containers ahead of the
// frames being returned.
bool BlfDecoder::ReadTop(Chunk& chunk) {
  std::size_t garbage = 0;
  for (;;) {
    if (!FillTop(16)) {
      // The end: zeros are padding; other bytes the start of an object cut off.
      chunk.end = true;
      // Runs of up to 8 stray bytes pass as padding without a word; longer ones are reported at
      // the offset where they began.
      if (garbage > kPadSearch) {
        chunk.before.push_back(
            Problem{offset_ + topPos_ - garbage,
                    "skipped " + std::to_string(garbage) + " bytes without an object", false});
      }
      if (std::any_of(top_.begin() + static_cast<std::ptrdiff_t>(topPos_), top_.end(),
                      [](uint8_t b) { return b != 0; })) {
        chunk.whole = false;
        chunk.at = offset_ + topPos_;
      }
      topPos_ = top_.size();
      return false;
    }
    const uint8_t* head = top_.data() + topPos_;
    uint32_t size = Le32(head + 8);
    uint32_t type = Le32(head + 12);
    // A size below 16 cannot even cover the header it stands in. Moving on by one byte, not by
    // that size, ensures progress and misses no later signature.
    if (!IsSignature(head) || size < 16) {
      // Padding between objects, or damage: look for the next signature.
      ++topPos_;
      ++garbage;
      continue;
    }
    uint64_t at = offset_ + topPos_;
    if (garbage > kPadSearch) {
      chunk.before.push_back(Problem{
          at - garbage, "skipped " + std::to_string(garbage) + " bytes without an object", false});
    }
    garbage = 0;
    if (size > kBlfMaxContainer) {
      chunk.before.push_back(Problem{at,
                                     "object of " + std::to_string(size) +
                                         " bytes is over the limit of " +
                                         std::to_string(kBlfMaxContainer) + " bytes: skipped",
                                     false});
      uint64_t left = size;  // dropped as it streams by
      while (left > 0) {
        if (!FillTop(1)) {
          chunk.end = true;
          return false;
        }
        std::size_t take =
            static_cast<std::size_t>(std::min<uint64_t>(left, top_.size() - topPos_));
        topPos_ += take;
        left -= take;
      }
      continue;
    }
    // False when the file ends inside this object. The bytes that are there are still used, so the
    // frames before the cut can be read.
    chunk.whole = FillTop(size);
    chunk.at = at;
    // FillTop may have moved or reallocated top_, so the pointer taken before it is no longer
    // usable.
    head = top_.data() + topPos_;
    std::size_t have = std::min<std::size_t>(size, top_.size() - topPos_);
    if (type != kLogContainer) {
      // An object outside any container is read as if a container held it.
      chunk.bytes.append(head, have);
    } else if (have >= 32) {
      // The container's own header is 32 bytes: the 16 common ones, the method at byte 16, and
      // further fields that are not needed here.
      chunk.method = Le16(head + 16);
      const uint8_t* payload = head + 32;
      std::size_t payloadSize = have - 32;
      if (chunk.method == 0) {
        chunk.bytes.append(payload, payloadSize);
      } else if (chunk.method == 2) {
        // Inflated on a thread of its own while the containers before it are read; a small one
        // when it is taken, where a thread would cost more than it saves.
        std::vector<uint8_t> bytes(payload, payload + payloadSize);
        bool whole = chunk.whole;
        std::launch how = payloadSize >= 16 * 1024 ? std::launch::async : std::launch::deferred;
        try {
          chunk.inflated = std::async(how, &BlfDecoder::Inflate, std::move(bytes), whole);
        } catch (const std::system_error&) {
          // The failed attempt may already have emptied bytes, so the payload is copied again from
          // top_. Deferred work needs no thread and runs when LoadContainer asks for the result.
          chunk.inflated = std::async(std::launch::deferred, &BlfDecoder::Inflate,
                                      std::vector<uint8_t>(payload, payload + payloadSize), whole);
        }
      }
    }
    if (!chunk.whole) {
      topPos_ = top_.size();
      return true;
    }
    topPos_ += size;
    // Padding of size % 4 bytes follows, as the common writers put it; other padding is found by
    // the search for the next signature.
    std::size_t pad = size % 4;
    // An object of 1033 bytes is followed by 1033 % 4 = 1 byte of padding. If the file ends first,
    // nothing is skipped and the next call deals with the rest.
    if (FillTop(pad)) topPos_ += pad;
    return true;
  }
}

// Appends the content of the next top-level object to whatever ParseInner left over. An object
// that began in one container and ends in the next thus lies in one piece in inner_.
bool BlfDecoder::LoadContainer() {
  if (innerPos_ > 0) {
    inner_.erase_front(innerPos_);
    innerPos_ = 0;
  }
  if (dropTail_) {
    // The object the last container began has no continuation after damage.
    inner_.clear();
    skipInner_ = 0;
    dropTail_ = false;
  }
  // Tops the queue up before taking from it, so later containers inflate while this one is parsed.
  // Reading ahead stops for good at the end of the file or at an object that is cut off.
  while (ahead_.size() < kReadAhead && !topEnded_) {
    ahead_.emplace_back();
    if (!ReadTop(ahead_.back()) || !ahead_.back().whole) topEnded_ = true;
  }
  if (ahead_.empty()) return false;
  Chunk chunk = std::move(ahead_.front());
  ahead_.pop_front();
  // Published when the chunk is taken, not when it was read, so these problems do not overtake
  // frames from earlier containers.
  for (Problem& problem : chunk.before) problems_.push_back(std::move(problem));
  if (!chunk.whole) {
    // Its whole objects are read first; the warning comes at the end.
    cut_ = true;
    cutAt_ = chunk.at;
  }
  if (chunk.end) return false;
  containerAt_ = chunk.at;
  if (chunk.inflated.valid()) {
    // Waits for the inflating thread, or does the work right here if it was deferred.
    Inflated result = chunk.inflated.get();
    // With nothing left over, the inflated buffer is taken as it is, which spares copying up to 64
    // MiB.
    if (inner_.size() == 0) {
      inner_ = std::move(result.bytes);
    } else {
      inner_.append(result.bytes.data(), result.bytes.size());
    }
    std::size_t produced = result.bytes.size();
    if (result.status == kNoZlib) {
      dropTail_ = true;
      Warn(chunk.at, "container holds no zlib data: skipped");
    } else if (result.status == Z_DATA_ERROR || result.status == Z_NEED_DICT ||
               result.status == Z_MEM_ERROR) {
      // The tail is dropped at the next load and not now, because whole objects among the bytes
      // that did inflate can still be read.
      dropTail_ = true;
      Warn(chunk.at, "container holds damaged zlib data: what follows its first " +
                         std::to_string(produced) + " bytes is lost");
    } else if (result.status != Z_STREAM_END && chunk.whole) {
      Warn(chunk.at, result.status == kTooLarge
                         ? "container inflates to more than " + std::to_string(kBlfMaxContainer) +
                               " bytes: the rest is dropped"
                         : std::string("container's zlib data end early"));
    }
  } else if (chunk.method != 0 && chunk.method != 2) {
    Warn(chunk.at, "container with compression method " + std::to_string(chunk.method) +
                       ", which is not known: skipped");
    // An object begun in an earlier container has lost its continuation, so its start and any skip
    // in progress are dropped together. innerPos_ is already 0 at this point.
    inner_.clear();
    skipInner_ = 0;
  } else {
    inner_.append(chunk.bytes.data(), chunk.bytes.size());
  }
  return true;
}

// Owns its copy of the payload, because top_ changes while this runs on another thread. Errors
// come back as a status, and LoadContainer words the warnings.
BlfDecoder::Inflated BlfDecoder::Inflate(std::vector<uint8_t> payload, bool whole) {
  Inflated result;
  std::size_t size = payload.size();
  const uint8_t* in = payload.data();
  // The zlib header checked here, the deflate data inflated raw: the Adler-32 sum at the end is
  // left unchecked, which spares a pass over every inflated byte.
  if (size < 2 && !whole) {
    result.status = Z_BUF_ERROR;  // cut off before its data: said at the end
    return result;
  }
  // The two header bytes must name deflate, a window of at most 32 KiB, a value divisible by 31
  // and no preset dictionary. For 0x78 0x01 the low nibble is 8, the high one 7, and 0x7801 =
  // 30721 = 31 * 991, so it passes.
  if (size < 2 || (in[0] & 0x0F) != 8 || (in[0] >> 4) > 7 || (in[0] << 8 | in[1]) % 31 != 0 ||
      (in[1] & 0x20) != 0) {
    result.status = kNoZlib;
    return result;
  }
  z_stream stream{};
  // Negative window bits tell zlib to expect raw deflate data without header or checksum; 15
  // allows the largest window.
  if (inflateInit2(&stream, -15) != Z_OK) {
    result.status = Z_MEM_ERROR;
    return result;
  }
  stream.next_in = const_cast<Bytef*>(in + 2);
  stream.avail_in = static_cast<uInt>(size - 2);
  std::size_t produced = 0;
  int status = Z_OK;
  // In steps, so that a container's claim of its size costs nothing before its bytes are seen.
  while (status == Z_OK && produced < kBlfMaxContainer) {
    std::size_t step = std::min<std::size_t>(256 * 1024, kBlfMaxContainer - produced);
    // Growing may move the buffer, so next_out is set anew from data() in each round.
    result.bytes.resize(produced + step);
    stream.next_out = result.bytes.data() + produced;
    stream.avail_out = static_cast<uInt>(step);
    status = inflate(&stream, Z_NO_FLUSH);
    produced += step - stream.avail_out;
    // Input used up with output space to spare means nothing more can come. If the output is full
    // instead, the loop goes on even without input, since zlib may still hold bytes it had no room
    // for.
    if (status == Z_BUF_ERROR ||
        (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) {
      break;  // the input is used up: a cut container
    }
  }
  inflateEnd(&stream);
  // Cuts off the part of the last step that inflate did not fill; those bytes were never set.
  result.bytes.resize(produced);
  result.status = status == Z_OK && produced >= kBlfMaxContainer ? kTooLarge : status;
  return result;
}

// Takes one object from inner_. kSkipped means progress was made and the caller should call again;
// kNeedMore means the rest of the data has to come from another container.
BlfDecoder::Inner BlfDecoder::ParseInner(LogRecord& frame) {
  if (skipInner_ > 0) {
    std::size_t take =
        static_cast<std::size_t>(std::min<uint64_t>(skipInner_, inner_.size() - innerPos_));
    innerPos_ += take;
    skipInner_ -= take;
    if (skipInner_ > 0) return Inner::kNeedMore;
  }
  std::size_t avail = inner_.size() - innerPos_;
  if (avail < 16) return Inner::kNeedMore;
  const uint8_t* bytes = inner_.data();
  // A signature within 8 bytes is accepted silently, which covers padding that was not stepped
  // over by size.
  std::size_t found = FindSignature(bytes, inner_.size(), innerPos_, kPadSearch);
  if (found == inner_.size()) {
    // No object where one should start: damage. Look further, keeping what may be the start of
    // a signature for the next container.
    found = FindSignature(bytes, inner_.size(), innerPos_, inner_.size());
    // The last 3 bytes stay because they may hold "LOB" with the final "J" in the next container.
    // At least 16 bytes are available here, so this does not move backwards.
    std::size_t until = found == inner_.size() ? inner_.size() - 3 : found;
    innerGarbage_ += until - innerPos_;
    innerPos_ = until;
    if (found == inner_.size()) return Inner::kNeedMore;
  }
  // Reported when an object turns up again, so a long damaged stretch gives one message with its
  // total, even when it spans containers.
  if (innerGarbage_ > 0) {
    Warn(containerAt_,
         "skipped " + std::to_string(innerGarbage_) + " bytes without an object in this container");
    innerGarbage_ = 0;
  }
  innerPos_ = found;
  avail = inner_.size() - innerPos_;
  if (avail < 16) return Inner::kNeedMore;
  const uint8_t* head = bytes + innerPos_;
  uint16_t headerSize = Le16(head + 4);
  uint16_t version = Le16(head + 6);
  uint32_t size = Le32(head + 8);
  uint32_t type = Le32(head + 12);
  if (size < 16) {
    // Steps past this signature so that the next search does not find it again, and counts it as
    // garbage.
    innerGarbage_ += 4;
    innerPos_ += 4;
    return Inner::kSkipped;
  }
  if (!IsCanType(type) || size > kBlfMaxCanObject) {
    // Skipped by its size, also across containers.
    if (size <= avail) {
      innerPos_ += size;
    } else {
      // With 100 bytes available of an object of 5000, the 4900 still to come are skipped as later
      // containers load, without being gathered first.
      skipInner_ = size - avail;
      innerPos_ = inner_.size();
    }
    return Inner::kSkipped;
  }
  // innerPos_ still points at the object, so it is parsed afresh once more bytes are appended.
  if (size > avail) return Inner::kNeedMore;
  innerPos_ += size;
  // Padding that has not fully arrived is left alone; the short search on the next call steps over
  // it.
  if (inner_.size() - innerPos_ >= size % 4) innerPos_ += size % 4;
  std::size_t body;
  if (version == 1) {
    // The time stamp ends at byte 32, so a smaller header size in the file is raised to that. A
    // larger one is kept and moves the start of the body.
    body = std::max<std::size_t>(headerSize, 32);
  } else if (version == 2) {
    body = std::max<std::size_t>(headerSize, 40);
  } else {
    if (!unknownVersionWarned_) {
      Warn(containerAt_, "objects with header version " + std::to_string(version) + " skipped");
      unknownVersionWarned_ = true;
    }
    return Inner::kSkipped;
  }
  // Also makes sure that the flags and time stamp read next lie inside the object.
  if (body > size) return Inner::kSkipped;
  uint32_t unitFlags = Le32(head + 16);
  uint64_t stamp = Le64(head + 24);
  int64_t unit = unitFlags == 1 ? 10000 : 1;  // 10 us, else ns
  // A quarter of the int64 range, about 73 years in nanoseconds, bounds the offset, so the
  // multiplication by unit cannot overflow. A stamp of 12345 in units of 10 us becomes 123,450,000
  // ns.
  uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 4) / static_cast<uint64_t>(unit);
  if (stamp > limit) stamp = limit;
  const uint8_t* p = head + body;
  std::size_t length = size - body;
  frame = LogRecord();
  frame.nanos = AddTime(startNs_, static_cast<int64_t>(stamp) * unit);

  // Fills the fields the CAN and CAN FD objects share. The top bit of the identifier marks an
  // extended one: 0x98FF1234 gives extended and 0x18FF1234. Raw DLCs 9 to 15 are kept, though a
  // classic frame carries at most 8 bytes.
  auto classic = [&frame](uint8_t flags, uint8_t dlc, uint32_t id) {
    frame.direction = (flags & 0x01) != 0 ? Direction::kTx : Direction::kRx;
    frame.type = (flags & 0x80) != 0 ? FrameType::kRemote : FrameType::kData;
    frame.dlc = dlc > 15 ? 15 : dlc;
    frame.extended = (id & 0x80000000u) != 0;
    frame.id = id & (frame.extended ? 0x1FFFFFFFu : 0x7FFu);
  };
  if (type == kCanMessage || type == kCanMessage2) {
    if (length < 16) return Inner::kSkipped;
    frame.channel = Le16(p);
    classic(p[2], p[3], Le32(p + 4));
    frame.length = std::min<uint8_t>(frame.dlc, 8);  // a remote frame: the length it requests
    if (frame.type == FrameType::kData) std::memcpy(frame.data.data(), p + 8, frame.length);
    return Inner::kFrame;
  }
  if (type == kCanFdMessage) {
    if (length < 20) return Inner::kSkipped;
    frame.channel = Le16(p);
    classic(p[2], p[3], Le32(p + 4));
    uint8_t fdFlags = p[13];
    std::size_t valid = p[14];
    std::size_t stored = std::min<std::size_t>(length - 20, 64);
    if ((fdFlags & 0x01) != 0) {
      frame.fd = true;
      // Overrides what the flag byte said, because CAN FD has no remote frames.
      frame.type = FrameType::kData;
      frame.brs = (fdFlags & 0x02) != 0;
      frame.esi = (fdFlags & 0x04) != 0;
      frame.length = DlcToFdLength(frame.dlc);
    } else {
      frame.length = std::min<uint8_t>(frame.dlc, 8);
      if (frame.type == FrameType::kRemote) return Inner::kFrame;
    }
    // Three bounds apply: the bytes in the object, the count it calls valid, and the length from
    // the DLC. With DLC 15, 48 valid and 64 stored, 48 bytes are copied while length stays 64.
    std::memcpy(frame.data.data(), p + 20, std::min({stored, valid, std::size_t{frame.length}}));
    return Inner::kFrame;
  }
  if (type == kCanFdMessage64) {
    if (length < 40) return Inner::kSkipped;
    frame.channel = p[0];
    uint32_t flags = Le32(p + 12);
    // This object keeps direction and remote in separate fields, so they are packed into the flag
    // byte classic expects; a sent remote frame gives 0x81.
    classic(static_cast<uint8_t>((p[34] != 0 ? 0x01 : 0) | ((flags & 0x10) != 0 ? 0x80 : 0)), p[1],
            Le32(p + 4));
    std::size_t valid = p[2];
    std::size_t dataEnd = length;
    if (p[35] >= 40 && p[35] < length) dataEnd = p[35];  // extended data follow the payload
    std::size_t stored = std::min<std::size_t>(dataEnd - 40, 64);
    if ((flags & 0x1000) != 0) {
      frame.fd = true;
      frame.type = FrameType::kData;
      frame.brs = (flags & 0x2000) != 0;
      frame.esi = (flags & 0x4000) != 0;
      frame.length = DlcToFdLength(frame.dlc);
    } else {
      frame.length = std::min<uint8_t>(frame.dlc, 8);
      if (frame.type == FrameType::kRemote) return Inner::kFrame;
    }
    // Real files may store fewer bytes than the length: the rest reads as 0.
    std::memcpy(frame.data.data(), p + 40, std::min({stored, valid, std::size_t{frame.length}}));
    return Inner::kFrame;
  }
  // CAN_ERROR_EXT
  if (length < 2) return Inner::kSkipped;
  frame.channel = Le16(p);
  ErrorFrame(frame);
  return Inner::kFrame;
}

// Alternates between parsing and loading until a frame or the end comes. Problems may be added on
// either outcome, so the caller should look at Problems() after each call.
BlfDecoder::Result BlfDecoder::Next(LogRecord& frame) {
  // With no header read, inner_ is empty and the loop ends at once, leaving the fatal problem as
  // the only result.
  if (!headerRead_ && !ReadHeader()) end_ = true;
  for (;;) {
    Inner inner = ParseInner(frame);
    if (inner == Inner::kFrame) return Result::kFrame;
    if (inner == Inner::kSkipped) continue;
    if (end_) break;
    // A cut container also sets end_, but its content is in inner_ by now, so the loop still
    // parses it before stopping.
    if (!LoadContainer() || cut_) end_ = true;
  }
  if (innerGarbage_ > 0) {
    Warn(containerAt_, "skipped " + std::to_string(innerGarbage_) + " bytes without an object");
    innerGarbage_ = 0;
  }
  std::size_t left = inner_.size() - innerPos_;
  bool zeros = std::all_of(inner_.data() + innerPos_, inner_.data() + inner_.size(),
                           [](uint8_t b) { return b == 0; });
  if (cut_) {
    Warn(cutAt_, "the file is cut off inside this container: read up to its last whole object");
    cut_ = false;
  } else if ((left > 0 && !zeros) || skipInner_ > 0) {
    Warn(containerAt_, "BLF file ends inside an object");
  }
  // Discards the leftovers so that another call returns kEnd again without repeating the warning.
  innerPos_ = inner_.size();
  skipInner_ = 0;
  return Result::kEnd;
}

void BlfEncoder::Send(const uint8_t* bytes, std::size_t size) {
  sink_.Write(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

std::vector<uint8_t> BlfEncoder::Header() const {
  std::vector<uint8_t> header;
  PutBytes(header, "LOGG", 4);
  Put32(header, kFileHeaderSize);
  PutBytes(header, "\0\0\0\0", 4);   // application: none registered
  PutBytes(header, "\2\6\10\1", 4);  // binlog version the common readers expect
  Put64(header, fileSize_);
  // Flush adds 32 bytes of container header plus the raw object bytes per container; the file
  // header is added here.
  Put64(header, uncompressedSize_ + kFileHeaderSize);
  Put32(header, objects_);
  Put32(header, 0);
  PutSystemTime(header, startNs_, started_);
  PutSystemTime(header, stopNs_, started_);
  header.resize(kFileHeaderSize, 0);
  return header;
}

// Appends one object with its 32-byte header to pending_. The layout must match what ParseInner
// reads: version 1, body at byte 32, then size % 4 bytes of padding.
void BlfEncoder::Object(uint32_t type, const uint8_t* body, std::size_t size, int64_t timeNs) {
  std::size_t objectSize = 32 + size;
  std::size_t total = objectSize + objectSize % 4;
  // Keeps containers within the limit without splitting an object: 2730 classic objects of 48
  // bytes make 131040, and the next would exceed 131072, so it starts a new container.
  if (!pending_.empty() && pending_.size() + total > kContainerLimit) Flush();
  PutBytes(pending_, "LOBJ", 4);
  Put16(pending_, 32);
  Put16(pending_, 1);
  Put32(pending_, static_cast<uint32_t>(objectSize));
  Put32(pending_, type);
  Put32(pending_, 2);  // time stamps in nanoseconds
  Put16(pending_, 0);
  Put16(pending_, 0);
  // A frame earlier than the first one would have a negative offset, which the unsigned field
  // cannot hold, so it is written as 0.
  Put64(pending_, static_cast<uint64_t>(std::max<int64_t>(SubTime(timeNs, startNs_), 0)));
  pending_.insert(pending_.end(), body, body + size);
  pending_.insert(pending_.end(), objectSize % 4, 0);
  ++objects_;
}

void BlfEncoder::Frame(const LogRecord& frame) {
  if (!started_) {
    started_ = true;
    // The header holds whole milliseconds; objects count from there, so times stay exact.
    startNs_ = FloorTo(frame.nanos, kNsPerMs);
    stopNs_ = frame.nanos;
    std::vector<uint8_t> header = Header();
    fileSize_ = header.size();
    headerSent_ = true;
    Send(header.data(), header.size());
  }
  // Frames may arrive out of time order, so the latest time is kept, not the last one seen.
  stopNs_ = std::max(stopNs_, frame.nanos);
  uint32_t id = frame.id | (frame.extended ? 0x80000000u : 0);
  // One buffer is reused for the bodies, which avoids an allocation per frame. Object copies it
  // into pending_.
  std::vector<uint8_t>& body = scratch_;
  body.clear();
  if (frame.type == FrameType::kError) {
    Put16(body, frame.channel);
    Put16(body, 0);                  // length
    Put32(body, 0);                  // flags
    // The escape \10 is octal, so the DLC written is 8.
    PutBytes(body, "\0\0\10\0", 4);  // ECC, position, DLC, reserved
    Put32(body, 0);                  // frame length
    Put32(body, 0);                  // identifier
    Put32(body, 0);                  // extended flags, reserved
    body.insert(body.end(), 8, 0);
    Object(kCanErrorExt, body.data(), body.size(), frame.nanos);
  } else if (frame.fd) {
    uint8_t length = std::min<uint8_t>(frame.length, 64);
    uint8_t dlc = LengthToDlc(length);
    // The length is taken back from the DLC, so the two stored fields agree whatever length the
    // record had.
    length = DlcToFdLength(dlc);
    uint32_t flags = 0x1000 | (frame.brs ? 0x2000 : 0) | (frame.esi ? 0x4000 : 0);
    if (frame.channel > 0xFF) {
      // Only the older FD object has room for a 16-bit channel.
      Put16(body, frame.channel);
      body.push_back((frame.direction == Direction::kTx) ? 0x01 : 0x00);
      body.push_back(dlc);
      Put32(body, id);
      Put32(body, 0);
      body.push_back(0);
      body.push_back(static_cast<uint8_t>(0x01 | (frame.brs ? 0x02 : 0) | (frame.esi ? 0x04 : 0)));
      body.push_back(length);
      body.insert(body.end(), 5, 0);
      body.insert(body.end(), frame.data.begin(), frame.data.begin() + length);
      // The body has a fixed size, 20 bytes of fields and 64 of data, so shorter payloads are
      // filled up with zeros.
      body.resize(84, 0);
      Object(kCanFdMessage, body.data(), body.size(), frame.nanos);
    } else {
      body.push_back(static_cast<uint8_t>(frame.channel));
      body.push_back(dlc);
      body.push_back(length);
      body.push_back(0);  // tx count
      Put32(body, id);
      Put32(body, 0);  // frame length
      Put32(body, flags);
      body.insert(body.end(), 16, 0);  // bit rates, BRS and CRC offsets
      Put16(body, 0);                  // bit count
      body.push_back((frame.direction == Direction::kTx) ? 1 : 0);
      body.push_back(0);  // no extended data
      Put32(body, 0);     // CRC
      body.insert(body.end(), frame.data.begin(), frame.data.begin() + length);
      Object(kCanFdMessage64, body.data(), body.size(), frame.nanos);
    }
  } else {
    Put16(body, frame.channel);
    bool remote = frame.type == FrameType::kRemote;
    body.push_back(
        static_cast<uint8_t>((frame.direction == Direction::kTx ? 0x01 : 0) | (remote ? 0x80 : 0)));
    body.push_back(ClassicDlc(frame));
    Put32(body, id);
    // A remote frame carries no data, but the DLC written above keeps the length it requests.
    std::size_t length = remote ? 0 : std::min<std::size_t>(frame.length, 8);
    body.insert(body.end(), frame.data.begin(), frame.data.begin() + length);
    body.resize(16, 0);
    Object(kCanMessage, body.data(), body.size(), frame.nanos);
  }
  if (pending_.size() >= kContainerLimit) Flush();
}

// Runs off the caller's thread, so it uses nothing but its argument. An exception thrown here is
// held by the future and comes out of get() in WriteOldest.
std::vector<uint8_t> BlfEncoder::Container(const std::vector<uint8_t>& objects) {
  uLongf bound = compressBound(static_cast<uLong>(objects.size()));
  // Room for the header, the worst case of the compressed data and up to 3 bytes of padding, so
  // nothing has to grow later.
  std::vector<uint8_t> container(32 + bound + 3);
  uLongf packed = bound;
  if (compress2(container.data() + 32, &packed, objects.data(), static_cast<uLong>(objects.size()),
                Z_BEST_SPEED) != Z_OK) {
    throw LogError("zlib could not compress a container");
  }
  uint32_t size = static_cast<uint32_t>(32 + packed);
  std::vector<uint8_t> head;
  PutBytes(head, "LOBJ", 4);
  Put16(head, 16);
  Put16(head, 1);
  Put32(head, size);
  Put32(head, kLogContainer);
  Put16(head, 2);  // zlib
  head.insert(head.end(), 6, 0);
  Put32(head, static_cast<uint32_t>(objects.size()));
  Put32(head, 0);
  std::memcpy(container.data(), head.data(), 32);
  container.resize(size + size % 4);
  std::memset(container.data() + size, 0, size % 4);
  return container;
}

void BlfEncoder::Flush() {
  if (pending_.empty()) return;
  // Containers are compressed on threads of their own, a few at a time, and written in order.
  std::size_t objects = pending_.size();
  std::future<std::vector<uint8_t>> job;
  try {
    job = std::async(std::launch::async, &BlfEncoder::Container, std::move(pending_));
  } catch (const std::system_error&) {
    job = std::async(std::launch::deferred, &BlfEncoder::Container, std::move(pending_));
  }
  pending_ = std::vector<uint8_t>();
  pending_.reserve(kContainerLimit + kBlfMaxCanObject);
  uncompressedSize_ += 32 + objects;
  jobs_.push_back(std::move(job));
  while (jobs_.size() > kCompressing) WriteOldest();
}

// Blocks until the oldest job is done. Taking jobs from the front keeps the containers in the
// order of their frames, whichever finishes first.
void BlfEncoder::WriteOldest() {
  std::vector<uint8_t> container = jobs_.front().get();
  jobs_.pop_front();
  fileSize_ += container.size();
  Send(container.data(), container.size());
}

void BlfEncoder::Finish() {
  // Without any frame no header has gone out yet; one with unknown times makes the empty log a
  // valid file.
  if (!headerSent_) {
    std::vector<uint8_t> header = Header();
    fileSize_ = header.size();
    headerSent_ = true;
    Send(header.data(), header.size());
  }
  Flush();
  while (!jobs_.empty()) WriteOldest();
  // The counts and the stop time, where the output can be rewritten; a pipe keeps the first
  // header, whose counts of 0 readers do not rely on.
  std::vector<uint8_t> header = Header();
  // The header has the same 144 bytes in both writes, so this covers exactly the first one and no
  // container.
  sink_.WriteAt(0, std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
}

namespace {

// Adapts the decoder, which collects problems in a list beside its frames, to an interface that
// returns one record or one problem per call. ended_ allows the last problems to be handed out
// before kEnd.
class BlfReader : public LogReader {
 public:
  explicit BlfReader(ByteSource& source) : decoder_(source) {}

  ReadStatus Next(LogRecord& record, Unreadable& unreadable) override {
    if (held_) {
      held_ = false;
      record = heldRecord_;
      return ReadStatus::kRecord;
    }
    if (next_ < decoder_.Problems().size()) return Problem(unreadable);
    // The old problems have been handed out, so the list and its index restart together before
    // more is decoded.
    decoder_.Problems().clear();
    next_ = 0;
    if (ended_) return ReadStatus::kEnd;
    BlfDecoder::Result result = decoder_.Next(record);
    if (result == BlfDecoder::Result::kEnd) ended_ = true;
    if (!decoder_.Problems().empty()) {
      // Problems found on the way to this frame come first.
      if (result == BlfDecoder::Result::kFrame) {
        // This call returns a problem instead, so the decoded frame is kept for a later one.
        heldRecord_ = record;
        held_ = true;
      }
      return Problem(unreadable);
    }
    return ended_ ? ReadStatus::kEnd : ReadStatus::kRecord;
  }

 private:
  ReadStatus Problem(Unreadable& unreadable) {
    BlfDecoder::Problem& problem = decoder_.Problems()[next_++];
    // A binary file has no lines; the byte offset tells where the problem lies.
    unreadable.line = 0;
    unreadable.offset = problem.offset;
    unreadable.text = {};
    unreadable.why = problem.why;
    unreadable.fatal = problem.fatal;
    return ReadStatus::kUnreadable;
  }

  BlfDecoder decoder_;
  std::size_t next_ = 0;
  bool ended_ = false;
  bool held_ = false;
  LogRecord heldRecord_;
};

// Destroying the writer flushes nothing: frames still pending or being compressed reach the sink
// through Finish, so it must be called.
class BlfWriter : public LogWriter {
 public:
  explicit BlfWriter(ByteSink& sink) : encoder_(sink) {}
  void Write(const LogRecord& record) override { encoder_.Frame(record); }
  void Finish() override { encoder_.Finish(); }

 private:
  BlfEncoder encoder_;
};

// The decoder keeps a reference to source, so the source must outlive the returned reader.
std::unique_ptr<LogReader> ReadBlf(ByteSource& source) {
  return std::make_unique<BlfReader>(source);
}
std::unique_ptr<LogWriter> WriteBlf(ByteSink& sink) {
  return std::make_unique<BlfWriter>(sink);
}

// A head shorter than 4 bytes gives a shorter substring and simply does not match.
bool SniffBlf(std::string_view head) {
  return head.substr(0, 4) == "LOGG";
}

}  // namespace

FormatInfo BlfFormat() {
  FormatInfo info;
  info.name = "blf";
  info.extension = ".blf";
  info.holds =
      "Vector BLF: CAN_MESSAGE(2), CAN_FD_MESSAGE(_64), CAN_ERROR_EXT in zlib "
      "containers; classic, CAN FD (BRS, ESI), remote and error frames (no error class), raw "
      "DLC, Rx/Tx, 1-based channels, nanosecond times";
  info.reader = ReadBlf;
  info.writer = WriteBlf;
  info.sniff = SniffBlf;
  return info;
}

}  // namespace qlcli::logs
