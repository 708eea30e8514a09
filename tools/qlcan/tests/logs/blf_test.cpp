// Vector BLF: a file cut inside its last container, damaged files, records written and read
// back, across containers and through every cut.
#include <gtest/gtest.h>

#include <cstring>

#include "vendor_test_util.h"

namespace qlcli::logs {
namespace {

using namespace testing;

uint32_t Le32At(const std::string& bytes, std::size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

TEST(Blf, ReadsAFileCutInsideItsLastContainer) {
  InUtc();
  // tests/data/logs/make_blf.py writes it: objects of header versions 1 and 2, time stamps in
  // nanoseconds and in 10 us, an object of another type between the frames, an object that
  // starts in one container and ends in the next (which is stored, not compressed), FD data
  // shorter than its length, then a third container cut ten bytes into its third object.
  EXPECT_EQ(
      Lines(ReadFormat("blf", DataFile("cut.blf"))),
      (std::vector<std::string>{
          "1700000000124000000 /1 Rx data 123 4/4 DEADBEEF",
          "1700000000125000000 /2 Tx data 1F334455x 2/2 0102",
          "1700000000126000000 /1 Rx fd+brs 456 12/9 000102030405060708090A0B",
          Cat("1700000000127000000 /2 Tx fd+esi 18DB33F1x 64/15 A0A1A2A3A4A5A6A7A8A9",
              std::string(108, '0')),
          "1700000000128000000 /1 Rx error 80 8/8 0000000000000000",
          "1700000000129000000 /1 Rx remote 7FF 8/8 ", "1700000000130000000 /1 Rx data 100 1/1 AA",
          "1700000000131000000 /1 Rx data 101 1/1 AB",
          "@528: the file is cut off inside this container: read up to its last whole object"}));
}

TEST(Blf, WrittenRecordsReadBackAcrossContainers) {
  InUtc();
  std::vector<LogRecord> records = EveryKind(1700000000123456789);
  // Enough 64-byte frames for several containers of 128 KiB.
  for (int i = 0; i < 3000; ++i) {
    records.push_back(Make(1700000100000000000 + i * 1000003LL, 1 + i % 2, Direction::kTx,
                           FrameType::kData, true, static_cast<uint32_t>(i), true, 64, 15,
                           static_cast<uint8_t>(i)));
  }
  std::string bytes = WriteFormat("blf", records);
  EXPECT_EQ(bytes.substr(0, 4), "LOGG");
  EXPECT_EQ(Le32At(bytes, 16), bytes.size());    // file size, patched at the end
  EXPECT_EQ(Le32At(bytes, 32), records.size());  // object count
  // Start and stop times (SYSTEMTIME: year, month, weekday, day, hour, minute, second, ms).
  auto systemTime = [&bytes](std::size_t at) {
    std::string text;
    for (std::size_t i = 0; i < 8; ++i) {
      text += std::to_string(static_cast<uint8_t>(bytes[at + 2 * i]) |
                             static_cast<uint8_t>(bytes[at + 2 * i + 1]) << 8);
      text += i < 7 ? " " : "";
    }
    return text;
  };
  EXPECT_EQ(systemTime(40), "2023 11 2 14 22 13 20 123");
  EXPECT_EQ(systemTime(56), "2023 11 2 14 22 15 2 999");  // the last frame's
  // Into a pipe, the header stays as written before the first container: no counts, and the
  // first frame's time as start and stop.
  struct PipeSink : ByteSink {
    std::string bytes;
    void Write(std::string_view more) override { bytes.append(more); }
  } pipe;
  std::unique_ptr<LogWriter> writer = FormatByName("blf")->writer(pipe);
  for (const LogRecord& record : records) writer->Write(record);
  writer->Finish();
  EXPECT_EQ(Le32At(pipe.bytes, 32), 0u);
  EXPECT_EQ(pipe.bytes.substr(144), bytes.substr(144));
  std::swap(bytes, pipe.bytes);
  EXPECT_EQ(systemTime(40), "2023 11 2 14 22 13 20 123");
  EXPECT_EQ(systemTime(56), "2023 11 2 14 22 13 20 123");
  std::swap(bytes, pipe.bytes);
  std::vector<std::string> kept = Kept(records, 1, false);
  EXPECT_EQ(Lines(ReadFormat("blf", bytes)), kept);
  EXPECT_EQ(Lines(ReadFormat("blf", bytes, 1000)), kept);
}

TEST(Blf, EveryCutReadsAPrefixThenSaysWhere) {
  std::vector<LogRecord> records;
  for (int i = 0; i < 6000; ++i) {
    records.push_back(Make(i * 1000LL, 1, Direction::kRx, FrameType::kData, false,
                           static_cast<uint32_t>(i % 0x800), false, 8, 8, static_cast<uint8_t>(i)));
  }
  std::string bytes = WriteFormat("blf", records);
  std::vector<std::string> all = Lines(ReadFormat("blf", bytes));
  ASSERT_EQ(all.size(), records.size());
  // Where a container ends, its padding included: a cut there leaves whole containers.
  std::vector<std::pair<std::size_t, std::size_t>> ends;
  for (std::size_t at = 144; at + 16 <= bytes.size();) {
    uint32_t size = Le32At(bytes, at + 8);
    ends.emplace_back(at + size, at + size + size % 4);
    at += size + size % 4;
  }
  auto atEnd = [&ends](std::size_t cut) {
    for (auto [from, to] : ends) {
      if (cut >= from && cut <= to) return true;
    }
    return false;
  };
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n < 400; ++n) cuts.push_back(n);
  for (std::size_t n = 400; n < bytes.size(); n += 997) cuts.push_back(n);
  for (std::size_t cut : cuts) {
    std::vector<std::string> read =
        Lines(ReadFormat("blf", std::string_view(bytes).substr(0, cut)));
    std::size_t frames = 0;
    while (frames < read.size() && read[frames][0] != '@') ++frames;
    ASSERT_LE(frames, all.size()) << cut;
    for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(read[i], all[i]) << cut;
    if (cut < 144) {
      ASSERT_EQ(read.size(), 1u) << cut;
      // The fields of the header are 72 bytes, padded to the 144 it says it has.
      EXPECT_NE(read[0].find(cut < 72 ? "not a BLF file" : "cut off inside its header"),
                std::string::npos)
          << read[0];
    } else if (cut > 144 && !atEnd(cut)) {
      ASSERT_EQ(read.size(), frames + 1) << cut;
      EXPECT_NE(read.back().find("cut off inside this container"), std::string::npos)
          << read.back();
    } else {
      EXPECT_EQ(read.size(), frames) << cut;  // whole containers, or the header alone
    }
  }
}

TEST(Blf, DamageIsSkippedWithAWordAndTheRestIsRead) {
  std::vector<LogRecord> records;
  for (int i = 0; i < 9000; ++i) {
    records.push_back(Make(i * 1000LL, 2, Direction::kTx, FrameType::kData, false, 0x123, false, 4,
                           4, static_cast<uint8_t>(i)));
  }
  std::string good = WriteFormat("blf", records);
  // The containers' offsets.
  std::vector<std::size_t> containers;
  for (std::size_t at = 144; at + 16 <= good.size();) {
    containers.push_back(at);
    uint32_t size = Le32At(good, at + 8);
    at += size + size % 4;
  }
  ASSERT_GE(containers.size(), 3u);
  std::size_t second = containers[1];
  std::size_t perContainer = 0;
  for (const std::string& line : Lines(ReadFormat("blf", good.substr(0, second)))) {
    if (line[0] != '@') ++perContainer;
  }
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string why;
  } cases[] = {
      {"unknown compression", [&](std::string& b) { b[second + 16] = 7; },
       Cat("@", std::to_string(second),
           ": container with compression method 7, which is not known: skipped")},
      {"broken zlib data", [&](std::string& b) { std::memset(&b[second + 40], 0xFF, 64); },
       Cat("@", std::to_string(second), ": container holds damaged zlib data")},
      {"bytes between containers", [&](std::string& b) { b.insert(second, 100, 'x'); },
       Cat("@", std::to_string(second), ": skipped 100 bytes without an object")},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    std::vector<std::string> lines = Lines(ReadFormat("blf", bytes));
    std::size_t frames = 0;
    std::vector<std::string> problems;
    for (const std::string& line : lines) {
      if (line[0] == '@') {
        problems.push_back(line);
      } else {
        ++frames;
      }
    }
    ASSERT_EQ(problems.size(), 1u) << c.what;
    EXPECT_EQ(problems[0].substr(0, c.why.size()), c.why) << c.what;
    // The other containers are read whole; a damaged one up to where its damage starts.
    EXPECT_GE(frames, records.size() - perContainer) << c.what;
    EXPECT_EQ(lines.back(), Summary(records.back())) << c.what;
  }
}

TEST(Blf, RefusesWhatIsNoBlfFile) {
  const char* cases[] = {"", "LOGG", "(1700000000.000000) can0 123#00\n",
                         ("LOGG\xFF\xFF\xFF\xFF                                                   "
                          "                            ")};
  for (const char* bytes : cases) {
    std::vector<Item> items = ReadFormat("blf", bytes);
    ASSERT_EQ(items.size(), 1u) << bytes;
    EXPECT_FALSE(items[0].record);
    EXPECT_TRUE(items[0].fatal);
    EXPECT_NE(items[0].why.find("not a BLF file"), std::string::npos) << items[0].why;
  }
}

}  // namespace
}  // namespace qlcli::logs
