// The serial-line CAN protocol without terminal or adapter: line splitting, command parsing,
// frame text, the acceptance filter, the bit-rate table and the session's answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slcan_protocol.h"

namespace qlcli {
namespace {

// The two vectors run in step: index i in both describes the i-th line the reader handed out.
struct Fed {
  std::vector<std::string> lines;
  std::vector<bool> overlong;
};

// Take yields a line only on the byte that completes it, so bytes after the last CR stay in the
// reader and do not show up in the result. The reader is passed by reference and keeps its state
// from one call to the next, which lets a test feed one stream in pieces.
Fed Feed(SlcanLineReader& reader, std::string_view bytes) {
  Fed fed;
  for (char byte : bytes) {
    if (auto line = reader.Take(byte)) {
      // The text is copied into a string of its own, so the result does not depend on what the
      // reader does with later bytes.
      fed.lines.emplace_back(line->text);
      fed.overlong.push_back(line->overlong);
    }
  }
  return fed;
}

TEST(SlcanLines, SplitsAtCrSkipsLfAfterItAndDiscardsOverlongLines) {
  SlcanLineReader reader;
  // T, eight identifier digits, the length 8 and 16 data digits make 26 characters, the longest
  // command a line can hold.
  std::string longest = "T1FFFFFFF8" + std::string(16, 'A');
  // Ties the literal to the constant: if the bound changed, the next line would no longer test the
  // exact limit and one character past it.
  ASSERT_EQ(longest.size(), kSlcanMaxCommand);
  Fed fed = Feed(reader, "V\r\nN\r" + longest + "\r" + longest + "B\rF\r\r");
  // Both the overlong line and the bare CR at the end give an empty text; only the flag tells them
  // apart. The LF after the first CR leaves no empty line between V and N.
  EXPECT_EQ(fed.lines, (std::vector<std::string>{"V", "N", longest, "", "F", ""}));
  EXPECT_EQ(fed.overlong, (std::vector<bool>{false, false, false, true, false, false}));

  // A line far beyond the bound is discarded whole; the next one is read as usual.
  fed = Feed(reader, std::string(100000, 't') + "\rV\r");
  EXPECT_EQ(fed.lines, (std::vector<std::string>{"", "V"}));
  // The overlong state must end with its own CR, or the V after it would be dropped too.
  EXPECT_EQ(fed.overlong, (std::vector<bool>{true, false}));

  // A LF inside a line is part of it (and makes it malformed).
  fed = Feed(reader, "V\nN\r");
  EXPECT_EQ(fed.lines, (std::vector<std::string>{"V\nN"}));
}

TEST(SlcanParse, EveryCommandAndItsValue) {
  struct Case {
    const char* line;
    SlcanKind kind;
    uint32_t value;
  };
  // Commands without an argument must report the value 0. S takes one decimal digit, s four
  // hexadecimal digits, M and m eight, and the digits may be in either case.
  const Case cases[] = {
      {"O", SlcanKind::kOpen, 0},           {"L", SlcanKind::kListen, 0},
      {"C", SlcanKind::kClose, 0},          {"V", SlcanKind::kVersion, 0},
      {"N", SlcanKind::kSerial, 0},         {"F", SlcanKind::kFlags, 0},
      {"S0", SlcanKind::kBitrate, 0},       {"S9", SlcanKind::kBitrate, 9},
      {"s031C", SlcanKind::kBitTiming, 0x031C}, {"sabcd", SlcanKind::kBitTiming, 0xABCD},
      {"Z0", SlcanKind::kTimestamps, 0},    {"Z1", SlcanKind::kTimestamps, 1},
      {"M12345678", SlcanKind::kAcceptCode, 0x12345678},
      {"mFFFFffff", SlcanKind::kAcceptMask, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SlcanCommand command = ParseSlcanCommand(c.line);
    EXPECT_EQ(command.kind, c.kind) << c.line;
    EXPECT_EQ(command.value, c.value) << c.line;
  }
}

TEST(SlcanParse, FramesWithEveryLengthAndBothIdentifierKinds) {
  for (uint8_t dlc = 0; dlc <= 8; ++dlc) {
    std::string data;
    // Mixes upper and lower case digits on purpose: length 3 gives C3abC3, so the standard line
    // reads t7fF3C3abC3.
    for (uint8_t i = 0; i < dlc; ++i) data += i % 2 ? "ab" : "C3";
    SlcanCommand standard = ParseSlcanCommand("t7fF" + std::to_string(dlc) + data);
    // A frame of the wrong kind ends the test here, as its fields would mean nothing. int{dlc}
    // makes the message show a number; a uint8_t would be streamed as a character.
    ASSERT_EQ(standard.kind, SlcanKind::kFrame) << int{dlc};
    EXPECT_EQ(standard.frame.id, 0x7FFu);
    EXPECT_FALSE(standard.frame.extended);
    EXPECT_EQ(standard.frame.dlc, dlc);
    SlcanCommand extended = ParseSlcanCommand("T1fffFFFF" + std::to_string(dlc) + data);
    ASSERT_EQ(extended.kind, SlcanKind::kFrame) << int{dlc};
    EXPECT_EQ(extended.frame.id, 0x1FFFFFFFu);
    EXPECT_TRUE(extended.frame.extended);
    // Runs to 8 and not to dlc: the bytes beyond the length must be 0, not left unset.
    for (uint8_t i = 0; i < 8; ++i) {
      uint8_t expected = i < dlc ? (i % 2 ? 0xAB : 0xC3) : 0;
      EXPECT_EQ(standard.frame.data[i], expected);
      EXPECT_EQ(extended.frame.data[i], expected);
    }
  }
  // Eight identifier digits 00000123, then the length 5. A remote frame carries a length but no
  // data digits, so the line ends there.
  SlcanCommand remote = ParseSlcanCommand("R000001235");
  EXPECT_EQ(remote.kind, SlcanKind::kRemote);
  EXPECT_EQ(remote.frame.id, 0x123u);
  EXPECT_EQ(remote.frame.dlc, 5);
  EXPECT_EQ(ParseSlcanCommand("r7FF0").kind, SlcanKind::kRemote);
}

TEST(SlcanParse, MalformedCommandsAreInvalid) {
  // Among the less obvious cases, t8000 is identifier 0x800, one above the 11-bit limit, and
  // T200000000 is one above the 29-bit limit. t1232112 has three data digits where length 2 needs
  // four, t12311223 has two too many, and r12311 adds data to a remote frame. A sign or a space
  // must not pass as part of a number, as a lenient library conversion might allow.
  const char* lines[] = {
      "",          "o",          "O1",         "C0",         "VV",         "N1",
      "F0",        "S",          "SA",         "S10",        "s031",       "s031C0",
      "s03G1",     "Z",          "Z2",         "Z10",        "M1234567",   "m123456789",
      "M1234567G", "t",          "t123",       "t8000",      "t12391122334455667788",
      "t1231",     "t12311X",    "t1232112",   "t12311223",  "t-121122",   "t12 0",
      "T1234567",  "T200000000", "T123456781", "T1234567811FF", "r123",   "r12311",
      "R1234567",  "R200000000", "X",          "\a",         "t123\x80",
  };
  for (const char* line : lines) {
    EXPECT_EQ(ParseSlcanCommand(line).kind, SlcanKind::kInvalid) << '"' << line << '"';
  }
}

TEST(SlcanFormat, FramesAndTimeStamps) {
  // The identifier is padded to three digits, 012, and the fourth byte 0xFF must not appear
  // because the length is 3.
  CanFrame standard{0x12, false, 3, {0xDE, 0xAD, 0x0F, 0xFF}};
  EXPECT_EQ(FormatSlcanFrame(standard, std::nullopt), "t0123DEAD0F");
  CanFrame extended{0xABCDE, true, 0, {}};
  EXPECT_EQ(FormatSlcanFrame(extended, std::nullopt), "T000ABCDE0");
  CanFrame full{0x1FFFFFFF, true, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
  // A time stamp of 0 is still a time stamp and adds 0000; only nullopt leaves the four digits
  // out.
  EXPECT_EQ(FormatSlcanFrame(full, 0u), "T1FFFFFFF801020304050607080000");
  // A data length code above 8 carries the adapter's 8 bytes and says 8.
  CanFrame long_{0x7FF, false, 12, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(FormatSlcanFrame(long_, std::nullopt), "t7FF80102030405060708");
  // Milliseconds modulo 60000: 0000 to EA5F.
  EXPECT_EQ(FormatSlcanFrame(extended, 59999u), "T000ABCDE0EA5F");
  EXPECT_EQ(FormatSlcanFrame(extended, 60000u), "T000ABCDE00000");
  EXPECT_EQ(FormatSlcanFrame(extended, 0xFFFFFFFFu), "T000ABCDE0B8BF");  // 4294967295 % 60000 = 47295
}

// A mask bit of 1 means that bit is ignored. For a standard frame the identifier sits in bits 31
// to 21, the first data byte in bits 19 to 12 and the second in bits 11 to 4. For an extended
// frame the identifier fills bits 31 to 3 and bit 2 is the remote bit.
TEST(SlcanFilter, CodeAndMaskInTheSingleFilterLayout) {
  struct Case {
    uint32_t code, mask;
    CanFrame frame;
    bool passes;
  };
  // In the range case the mask 0x01FFFFFF also ignores bits 21 to 24, the low four identifier
  // bits. 0x12F therefore still matches 0x120, while 0x130 differs in bit 25 and is stopped.
  const Case cases[] = {
      {0, 0xFFFFFFFF, {0x7FF, false, 0, {}}, true},
      {0, 0xFFFFFFFF, {0x1FFFFFFF, true, 0, {}}, true},
      // Standard identifier 0x123 exactly, data ignored.
      {0x123u << 21, 0x001FFFFF, {0x123, false, 2, {9, 9}}, true},
      {0x123u << 21, 0x001FFFFF, {0x124, false, 2, {9, 9}}, false},
      // Identifiers 0x120..0x12F.
      {0x120u << 21, 0x01FFFFFF, {0x12F, false, 0, {}}, true},
      {0x120u << 21, 0x01FFFFFF, {0x130, false, 0, {}}, false},
      // The first data byte takes part; a frame without it matches.
      {0x123u << 21 | 0x55u << 12, 0x00000FFF, {0x123, false, 1, {0x55}}, true},
      {0x123u << 21 | 0x55u << 12, 0x00000FFF, {0x123, false, 1, {0x56}}, false},
      {0x123u << 21 | 0x55u << 12, 0x00000FFF, {0x123, false, 0, {}}, true},
      // The second data byte likewise.
      {0x123u << 21 | 0x66u << 4, 0x000FF00F, {0x123, false, 2, {0, 0x66}}, true},
      {0x123u << 21 | 0x66u << 4, 0x000FF00F, {0x123, false, 2, {0, 0x67}}, false},
      // Extended identifier exactly; the remote bit must be 0 and is.
      {0x18FF0001u << 3, 0x00000003, {0x18FF0001, true, 8, {}}, true},
      {0x18FF0001u << 3, 0x00000003, {0x18FF0002, true, 8, {}}, false},
      {0x18FF0001u << 3 | 0x4, 0x00000003, {0x18FF0001, true, 8, {}}, false},
  };
  for (const Case& c : cases) {
    SlcanFilter filter{c.code, c.mask};
    EXPECT_EQ(filter.Passes(c.frame), c.passes)
        << std::hex << c.code << "/" << c.mask << " id " << c.frame.id;
  }
}

TEST(SlcanSetupTable, EntriesAndTheirErrors) {
  SlcanSetupTable table;
  std::string why;
  EXPECT_TRUE(AddSlcanSetupEntry("S6=0x1F4", table, &why));
  // The largest 32-bit value is accepted, and 4294967296 further down is refused. The key is
  // stored as s031C, so lower case digits in the option and upper case ones in a command find the
  // same entry.
  EXPECT_TRUE(AddSlcanSetupEntry("s031c=4294967295", table, &why));
  EXPECT_TRUE(AddSlcanSetupEntry("S6=7", table, &why));  // a later entry wins
  EXPECT_EQ(table, (SlcanSetupTable{{"S6", 7}, {"s031C", 0xFFFFFFFF}}));
  const char* bad[] = {"S6",       "S6=",       "X6=1",  "S10=1", "O=1",
                       "S6=0x",    "S6=0x1G",   "S6=-1", "S6=4294967296",
                       "S6=0x100000000", "t1230=1"};
  for (const char* text : bad) {
    // Cleared before each entry, so that a message left by the one before cannot pass for this
    // one's.
    why.clear();
    EXPECT_FALSE(AddSlcanSetupEntry(text, table, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  // None of the refused entries may have added a key.
  EXPECT_EQ(table.size(), 2u);
}

// Records what the session asks of the adapter. A call is recorded even when it is set to fail, so
// the vectors count attempts and not successes; a command the session refuses by itself leaves no
// trace in them.
class FakePort : public SlcanPort {
 public:
  bool OpenChannel(uint32_t setupValue) override {
    opened.push_back(setupValue);
    return openWorks;
  }
  bool SendFrame(const CanFrame& frame) override {
    sent.push_back(frame);
    return sendWorks;
  }
  // Hands out the flags without clearing them, so a value a test sets stays for later F commands.
  uint8_t TakeStatusFlags() override { return flags; }
  std::vector<uint32_t> opened;
  std::vector<CanFrame> sent;
  bool openWorks = true;
  bool sendWorks = true;
  uint8_t flags = 0;
};

class SlcanSessionTest : public ::testing::Test {
 protected:
  // Starts with an empty reply and an empty note, because Handle appends to the reply and a
  // command without a note leaves the old one in place. An empty note afterwards thus means that
  // this command gave none.
  std::string Run(SlcanSession& session, const std::string& line) {
    std::string reply;
    note.clear();
    session.Handle(ParseSlcanCommand(line), reply, note);
    return reply;
  }
  FakePort port;
  std::string note;
};

TEST_F(SlcanSessionTest, OpenCloseSendAndTheStatesThatRefuse) {
  SlcanSession session(port, {"V0107", "N0001"}, 0x42, {}, false);
  EXPECT_EQ(Run(session, "t1230"), "\a");  // closed
  EXPECT_EQ(Run(session, "C"), "\r");      // closing a closed channel does no harm
  EXPECT_EQ(Run(session, "O"), "\r");
  EXPECT_EQ(Run(session, "O"), "\a");      // open already
  EXPECT_EQ(Run(session, "L"), "\a");
  EXPECT_EQ(Run(session, "S4"), "\a");     // bit rate only while closed
  EXPECT_EQ(Run(session, "s031C"), "\a");
  EXPECT_EQ(Run(session, "t12321122"), "\r");
  EXPECT_EQ(Run(session, "r1232"), "\a");  // no remote frames
  EXPECT_EQ(Run(session, "R000001232"), "\a");
  port.sendWorks = false;
  EXPECT_EQ(Run(session, "T000001230"), "\a");
  EXPECT_EQ(Run(session, "C"), "\r");
  EXPECT_EQ(Run(session, "L"), "\r");      // L opens as O does
  // Only t12321122 and T000001230 reached the port, the second although sending failed. The frame
  // sent while closed and both remote frames were refused before that.
  ASSERT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(port.sent[0].id, 0x123u);
  EXPECT_EQ(port.sent[0].dlc, 2);
  EXPECT_EQ(port.sent[0].data[0], 0x11);
  EXPECT_EQ(port.sent[0].data[1], 0x22);
  EXPECT_TRUE(port.sent[1].extended);
  // The refused O and L on the open channel did not open it again, and the refused S4 and s031C
  // left the set-up value at 0x42.
  EXPECT_EQ(port.opened, (std::vector<uint32_t>{0x42, 0x42}));

  port.openWorks = false;
  EXPECT_EQ(Run(session, "C"), "\r");
  EXPECT_EQ(Run(session, "O"), "\a");  // the adapter did not take the set-up
  // A failed opening must leave the session closed, so the frame after it is refused as well.
  EXPECT_FALSE(session.Open());
  EXPECT_EQ(Run(session, "t1230"), "\a");
}

TEST_F(SlcanSessionTest, AnswersOfVersionSerialFlagsAndInvalidLines) {
  // The channel stays closed throughout, so these answers must not depend on an O before them.
  SlcanSession session(port, {"V0107", "N0001"}, 0, {}, false);
  EXPECT_EQ(Run(session, "V"), "V0107\r");
  EXPECT_EQ(Run(session, "N"), "N0001\r");
  EXPECT_EQ(Run(session, "F"), "F00\r");
  port.flags = 0x08;
  EXPECT_EQ(Run(session, "F"), "F08\r");
  EXPECT_EQ(Run(session, "Z1"), "\r");
  EXPECT_EQ(Run(session, "M00000000"), "\r");
  EXPECT_EQ(Run(session, "mFFFFFFFF"), "\r");
  EXPECT_EQ(Run(session, "Q"), "\a");
  EXPECT_EQ(Run(session, ""), "\a");
}

// One command with the answer and the note it must give; an empty note means that none may be
// written.
struct SessionStep {
  const char* line;
  const char* answer;
  const char* note;
};

TEST_F(SlcanSessionTest, BitRateCommandsPickFromTheTableOrAreRefused) {
  // With a set-up value the user chose, a command without an entry is refused with a note and
  // the next O keeps the value picked before it.
  SlcanSession session(
      port, {}, 0x99, {{"S6", 0x1F4}, {"s031C", 0x7D}}, false,
      [](const std::string& key) { return "none for " + key; }, SlcanDefaultSetup::kChosen);
  // Each refusal follows a pick that has not been opened yet. This tells the value picked last
  // from the value opened last: at the refused S4 these are 0x7D and 0x1F4, and the next O must
  // use 0x7D.
  for (const SessionStep& step :
       {SessionStep{"O", "\r", ""}, SessionStep{"C", "\r", ""}, SessionStep{"S6", "\r", ""},
        SessionStep{"O", "\r", ""}, SessionStep{"C", "\r", ""}, SessionStep{"s031c", "\r", ""},
        SessionStep{"S4", "\a",
                    "S4 refused, the next O keeps the set-up value before it: none for S4"},
        SessionStep{"O", "\r", ""}, SessionStep{"C", "\r", ""}, SessionStep{"S6", "\r", ""},
        SessionStep{"s1234", "\a",
                    "s1234 refused, the next O keeps the set-up value before it: none for s1234"},
        SessionStep{"O", "\r", ""}}) {
    EXPECT_EQ(Run(session, step.line), step.answer) << step.line;
    EXPECT_EQ(note, step.note) << step.line;
  }
  // In order: the default, S6, s031c kept across the refused S4, and S6 kept across the refused
  // s1234.
  EXPECT_EQ(port.opened, (std::vector<uint32_t>{0x99, 0x1F4, 0x7D, 0x1F4}));

  // Without a table every bit-rate command is refused; the chosen default stays.
  FakePort plain;
  SlcanSession untabled(plain, {}, 5, {}, false, {}, SlcanDefaultSetup::kChosen);
  std::string reply;
  untabled.Handle(ParseSlcanCommand("S8"), reply, note);
  untabled.Handle(ParseSlcanCommand("O"), reply, note);
  // Both answers stand in one string, since Handle appends to the reply.
  EXPECT_EQ(reply, "\a\r");
  // The successful O left the note of S8 untouched. With no function given to explain a missing
  // entry, the session supplies its own reason.
  EXPECT_EQ(note,
            "S8 refused, the next O keeps the set-up value before it: no set-up value for S8");
  EXPECT_EQ(plain.opened, (std::vector<uint32_t>{5}));
}

TEST_F(SlcanSessionTest, ARefusedBitRateKeepsTheChannelClosedUntilOneWithAValue) {
  // No set-up value chosen by the user: a client that opens after a refused bit rate (as one
  // that reads no answers does) would run at another rate than it believes; O and L are refused
  // with the note until a bit-rate command with a value comes.
  SlcanSession session(port, {}, 0x99, {{"S6", 0x1F4}, {"s031C", 0x7D}}, false,
                       [](const std::string& key) { return "none for " + key; });
  const char* refusedO =
      "O refused: S4 had no set-up value, and the channel opens only at the rate asked for: none "
      "for S4";
  const char* refusedL =
      "L refused: S4 had no set-up value, and the channel opens only at the rate asked for: none "
      "for S4";
  const char* refusedS4 =
      "S4 refused, and O and L with it until a bit-rate command with a set-up value: none for S4";
  // The block lasts through repeated O and L and through a frame command, and S6 or s031C lifts
  // it. A later S4 sets it again even though a good rate was in use before, and a second S4 in a
  // row changes nothing.
  for (const SessionStep& step :
       {SessionStep{"S4", "\a", refusedS4}, SessionStep{"O", "\a", refusedO},
        SessionStep{"L", "\a", refusedL}, SessionStep{"t1230", "\a", ""},
        SessionStep{"O", "\a", refusedO}, SessionStep{"S6", "\r", ""}, SessionStep{"O", "\r", ""},
        SessionStep{"C", "\r", ""}, SessionStep{"S4", "\a", refusedS4},
        SessionStep{"s031C", "\r", ""}, SessionStep{"L", "\r", ""}, SessionStep{"C", "\r", ""},
        SessionStep{"S4", "\a", refusedS4}, SessionStep{"S4", "\a", refusedS4},
        SessionStep{"O", "\a", refusedO}}) {
    EXPECT_EQ(Run(session, step.line), step.answer) << step.line;
    EXPECT_EQ(note, step.note) << step.line;
  }
  EXPECT_FALSE(session.Open());
  // The refused openings never reached the port, and the default 0x99 was not used as a fallback.
  EXPECT_EQ(port.opened, (std::vector<uint32_t>{0x1F4, 0x7D}));

  // Before any bit-rate command the channel opens at the default.
  FakePort plain;
  // The default was not chosen by the user here either, but no refused bit rate stands in the way,
  // so O opens with 5.
  SlcanSession fresh(plain, {}, 5, {}, false);
  std::string reply;
  fresh.Handle(ParseSlcanCommand("O"), reply, note);
  EXPECT_EQ(reply, "\r");
  EXPECT_EQ(plain.opened, (std::vector<uint32_t>{5}));
}

TEST_F(SlcanSessionTest, ReceivedFramesOnlyWhileOpenFilteredAndStamped) {
  SlcanSession session(port, {}, 0, {}, true);  // time stamps from the start
  CanFrame frame{0x123, false, 1, {0xAA}};
  EXPECT_FALSE(session.Received(frame, 5));
  Run(session, "O");
  // 60005 modulo 60000 is 5, hence the stamp 0005 after the data byte AA.
  EXPECT_EQ(session.Received(frame, 60005), "t1231AA0005");
  Run(session, "Z0");
  EXPECT_EQ(session.Received(frame, 60005), "t1231AA");
  // 0x123 shifted left by 21 is 0x24600000; the mask sent next ignores everything below the
  // identifier. Both commands take effect while the channel is open.
  Run(session, "M24600000");  // 0x123 exactly
  Run(session, "m001FFFFF");
  EXPECT_EQ(session.Received(frame, 0), "t1231AA");
  // 0x122 gives 0x24400000, which differs from the code in bit 21, a bit the mask does not ignore.
  EXPECT_FALSE(session.Received(CanFrame{0x122, false, 1, {0xAA}}, 0));
  Run(session, "C");
  // The frame passes the filter, so only the closed channel can hold it back.
  EXPECT_FALSE(session.Received(frame, 0));
}

}  // namespace
}  // namespace qlcli
