/*
 * Pins down the socketcand text protocol from both ends: cutting a byte stream into bracketed
 * elements, parsing the text inside one, and writing elements out again. ElementReader hands over
 * the text between the brackets and ParseCommand takes just that text, so tests that parse a
 * formatted element strip its first and last byte before. Parsed holds either a Command or a
 * ParseError, and Command in turn holds one of the cmd types, which is why the checks unwrap in
 * two steps. Where a test runs over a table, the input is usually streamed into the failure
 * message so that the failing row can be told.
 */
#include "socketcand_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlcli::socketcand {
namespace {

// Every event the reader reports for `stream`, fed in pieces of `piece` bytes; elements as
// their text, the other events as "<stray>" and "<too long>".
std::vector<std::string> Events(std::string_view stream, std::size_t piece) {
  // One reader serves the whole stream, because an element cut by a piece boundary can only be
  // finished with the state kept from earlier pieces.
  ElementReader reader;
  std::vector<std::string> events;
  // `piece` must be above 0 or the loop would not advance; substr shortens the last chunk to what
  // is left.
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    std::string_view chunk = stream.substr(at, piece);
    std::size_t done = 0;
    while (done < chunk.size()) {
      std::size_t used = 0;
      ElementReader::Result result;
      // One chunk can hold several events, so each call resumes where the bytes used so far end.
      bool event = reader.Next(chunk.data() + done, chunk.size() - done, &used, &result);
      done += used;
      // Without an event the rest of the chunk is not offered again: the loop relies on the reader
      // having taken in any unfinished element.
      if (!event) break;
      if (result.event == ElementReader::Event::kElement) events.emplace_back(result.text);
      if (result.event == ElementReader::Event::kStray) events.emplace_back("<stray>");
      if (result.event == ElementReader::Event::kTooLong) events.emplace_back("<too long>");
    }
  }
  return events;
}

TEST(SocketcandReader, ElementsWhateverTheCut) {
  const std::string stream = "< open qlcan0 >\n<rawmode>  < send 123 2 11 22 >";
  const std::vector<std::string> expected = {" open qlcan0 ", "rawmode", " send 123 2 11 22 "};
  // Sizes run from single bytes to the whole 47-byte stream in one piece, so each boundary inside
  // an element is hit at least once. The newline and the blanks between elements must not show up
  // as stray text.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    EXPECT_EQ(Events(stream, piece), expected) << "pieces of " << piece;
  }
}

TEST(SocketcandReader, StrayTextOnceBetweenElementsAndTooLongElements) {
  // In threes the stream arrives as "jun", "k  ", "mor", "e< " and so on. The first stray run
  // spans four pieces and contains blanks, yet is reported once; the element in between rearms the
  // report, so the final "x" counts again.
  EXPECT_EQ(Events("junk  more< echo >x", 3),
            (std::vector<std::string>{"<stray>", " echo ", "<stray>"}));
  // The longest element allowed passes whole; one byte more is refused before its end.
  std::string longest = "<" + std::string(kMaxElement - 2, 'a') + ">";
  // The limit counts the brackets: kMaxElement - 2 letters plus "<" and ">" make exactly
  // kMaxElement bytes.
  EXPECT_EQ(Events(longest, 7), (std::vector<std::string>{std::string(kMaxElement - 2, 'a')}));
  std::string tooLong = "<" + std::string(kMaxElement - 1, 'a') + ">";
  // After the refusal the reader is outside an element again, so what remains of this one, its ">"
  // included, is reported as stray text.
  EXPECT_EQ(Events(tooLong, 7), (std::vector<std::string>{"<too long>", "<stray>"}));
}

// The data length follows from `data`, which must fit into Frame's data since the copy does not
// check; the callers here pass 8 bytes at most. Bytes past the length stay as a default Frame has
// them.
Frame MakeFrame(uint32_t id, bool extended, std::vector<uint8_t> data) {
  Frame frame;
  frame.id = id;
  frame.extended = extended;
  frame.dlc = static_cast<uint8_t>(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) frame.data[i] = data[i];
  return frame;
}

// Compares the whole data array and not just the first dlc bytes, so a parser that leaves
// something behind the last byte fails too. EXPECT lets one run show all the fields that differ.
void ExpectFrame(const Frame& got, const Frame& want, std::string_view text) {
  EXPECT_EQ(got.id, want.id) << text;
  EXPECT_EQ(got.extended, want.extended) << text;
  EXPECT_EQ(got.dlc, want.dlc) << text;
  EXPECT_EQ(got.data, want.data) << text;
}

TEST(SocketcandCommands, SendIdentifiersAndData) {
  // Both the digits and the value decide the identifier's kind. Eight digits mean extended even
  // for 00000123; with four digits the value decides, 07FF being standard and 0800 extended; a
  // single digit such as 1 is a standard identifier.
  const struct {
    const char* text;
    Frame frame;
  } cases[] = {
      {" send 123 2 11 22 ", MakeFrame(0x123, false, {0x11, 0x22})},
      {"send 7FF 0", MakeFrame(0x7FF, false, {})},
      {"send 1 1 a", MakeFrame(0x001, false, {0x0A})},
      // python-can: upper-case identifier without padding, lower-case bytes
      {"send 1ABCDE 8 1 2 3 4 5 6 7 ff", MakeFrame(0x1ABCDE, true, {1, 2, 3, 4, 5, 6, 7, 0xFF})},
      {"send 0800 1 0", MakeFrame(0x800, true, {0})},
      {"send 07FF 0", MakeFrame(0x7FF, false, {})},
      {"send 00000123 1 0", MakeFrame(0x123, true, {0})},
      {"send 1FFFFFFF 0", MakeFrame(0x1FFFFFFF, true, {})},
  };
  for (const auto& c : cases) {
    Parsed parsed = ParseCommand(c.text);
    // Has to end the test on failure: std::get on a Parsed that holds a ParseError would throw.
    ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << c.text;
    const auto* send = std::get_if<cmd::Send>(&std::get<Command>(parsed));
    ASSERT_NE(send, nullptr) << c.text;
    ExpectFrame(send->frame, c.frame, c.text);
  }
}

TEST(SocketcandCommands, BcmAndControlCommands) {
  // Uses EXPECT because the ASSERT macros return without a value, which a lambda returning Command
  // cannot do. After a failure it returns a default Command, and a std::get for another type then
  // throws and fails the test.
  auto command = [](const char* text) {
    Parsed parsed = ParseCommand(text);
    EXPECT_TRUE(std::holds_alternative<Command>(parsed)) << text;
    return std::holds_alternative<Command>(parsed) ? std::get<Command>(parsed) : Command{};
  };
  auto add = std::get<cmd::Add>(command("add 1 500 18FF0001 2 AB cd"));
  // Seconds and microseconds are added up: 1 * 1000000 + 500 = 1000500.
  EXPECT_EQ(add.intervalUs, 1000500u);
  ExpectFrame(add.frame, MakeFrame(0x18FF0001, true, {0xAB, 0xCD}), "add");

  auto update = std::get<cmd::Update>(command("update 123 1 5"));
  ExpectFrame(update.frame, MakeFrame(0x123, false, {5}), "update");

  auto del = std::get<cmd::Delete>(command("delete 00000123"));
  EXPECT_EQ(del.id, 0x123u);
  // 0x123 would fit a standard identifier; the eight digits alone make it extended.
  EXPECT_TRUE(del.extended);

  auto subscribe = std::get<cmd::Subscribe>(command("subscribe 0 200000 123"));
  EXPECT_EQ(subscribe.intervalUs, 200000u);
  EXPECT_EQ(subscribe.id, 0x123u);
  EXPECT_FALSE(subscribe.extended);
  EXPECT_FALSE(subscribe.changesOnly);

  // `filter` gives the same type as `subscribe`, told apart by changesOnly. After the identifier
  // come a count and that many mask bytes, here 2 and then FF 0F.
  auto filter = std::get<cmd::Subscribe>(command("filter 0 0 456 2 FF 0F"));
  EXPECT_TRUE(filter.changesOnly);
  EXPECT_EQ(filter.maskLength, 2);
  EXPECT_EQ(filter.mask[0], 0xFF);
  EXPECT_EQ(filter.mask[1], 0x0F);

  auto unsubscribe = std::get<cmd::Unsubscribe>(command("unsubscribe 456"));
  EXPECT_EQ(unsubscribe.id, 0x456u);

  EXPECT_EQ(std::get<cmd::Statistics>(command("statistics 1000")).periodMs, 1000u);
  EXPECT_EQ(std::get<cmd::Open>(command("open qlcan0")).bus, "qlcan0");
  // These two are checked by type alone, as the commands take no arguments.
  EXPECT_TRUE(std::holds_alternative<cmd::RawMode>(command("rawmode")));
  EXPECT_TRUE(std::holds_alternative<cmd::Echo>(command(" echo ")));
}

TEST(SocketcandCommands, IsotpConfAndSendPdu) {
  // Every value: FLAGS and the bytes after WFTMAX hex, BS and WFTMAX decimal.
  Parsed parsed = ParseCommand("isotpconf 18DA10F1 18DAF110 20E 15 F5 3 CC 55 F1 10");
  // std::get_if returns null for a null argument, so the one check below covers both a ParseError
  // and a wrong command.
  const auto* conf = std::get_if<cmd::IsotpConf>(std::get_if<Command>(&parsed));
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->txId, 0x18DA10F1u);
  EXPECT_TRUE(conf->txExtended);
  EXPECT_EQ(conf->rxId, 0x18DAF110u);
  EXPECT_EQ(conf->flags, 0x20Eu);
  // The digits-only values show the base: "15" must be read as decimal 15 and not 0x15, whereas
  // the final "10" must become 0x10.
  EXPECT_EQ(conf->blockSize, 15);
  EXPECT_EQ(conf->stmin, 0xF5);
  EXPECT_EQ(conf->wftMax, 3);
  EXPECT_EQ(conf->txPad, 0xCC);
  EXPECT_EQ(conf->rxPad, 0x55);
  EXPECT_EQ(conf->extAddress, 0xF1);
  EXPECT_EQ(conf->rxExtAddress, 0x10);
  // The shortest form: a standard pair, no flags.
  parsed = ParseCommand("isotpconf 7E0 7E8 0 0 0");
  conf = std::get_if<cmd::IsotpConf>(std::get_if<Command>(&parsed));
  ASSERT_NE(conf, nullptr);
  EXPECT_FALSE(conf->txExtended || conf->rxExtended);
  // The OR is 0 only if all four are; WFTMAX, absent from the text, must therefore default to 0.
  EXPECT_EQ(conf->flags | conf->blockSize | conf->stmin | conf->wftMax, 0u);

  // Two digits a byte: 8190 digits give 4095 bytes of 0xAA. With "sendpdu " the text is 8198 bytes
  // long and with brackets and blanks 8202, which the reader's limit must still admit.
  std::string longest = "sendpdu " + std::string(2 * 4095, 'a');
  parsed = ParseCommand(longest);
  const auto* pdu = std::get_if<cmd::SendPdu>(std::get_if<Command>(&parsed));
  ASSERT_NE(pdu, nullptr);
  EXPECT_EQ(pdu->payload, std::vector<uint8_t>(4095, 0xAA));
  EXPECT_LE(longest.size() + 4, kMaxElement);  // "< " and " >" around it
}

TEST(SocketcandCommands, MalformedElementsNameTheFault) {
  // `error` is only a part of the expected message. Several rows sit just past a limit: nine data
  // bytes that do match their count, a bus name of 17 letters, an isotpconf with four values where
  // five are the least, or with eleven where ten are the most. In the "ask for" rows the flags
  // call for a value that the text ends before.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty element"},
      {"   ", "empty element"},
      {"frobnicate", "unknown command"},
      {"SEND 123 0", "unknown command"},
      {"send", "expected ID DLC"},
      {"send 123", "expected ID DLC"},
      {"send 123 2 11", "expected 2 data bytes"},
      {"send 123 1 11 22", "expected 1 data bytes"},
      {"send 123 9 1 2 3 4 5 6 7 8 9", "bad data length"},
      {"send 123 x", "bad data length"},
      {"send 123 10 1", "bad data length"},
      {"send 800 0", "bad identifier"},  // 3 digits: standard, and above 7FF
      {"send FFF 1 0", "bad identifier"},
      {"delete 800", "expected delete ID"},
      {"subscribe 0 0 800", "malformed subscribe"},
      {"send 20000000 0", "bad identifier"},
      {"send 123456789 0", "bad identifier"},
      {"send 12G 0", "bad identifier"},
      {"send 123 1 100", "bad data byte"},
      {"send 123 1 zz", "bad data byte"},
      {"open", "expected open BUS"},
      {"open a b", "expected open BUS"},
      {"open abcdefghijklmnopq", "longer than 16"},
      {"rawmode now", "takes no arguments"},
      {"add 0 10000 123", "expected add"},
      {"add x 10000 123 0", "bad interval"},
      {"add 0 99999999999 123 0", "bad interval"},
      {"add 0 10000 123 2 1", "expected 2 data bytes"},
      {"update 123", "expected ID DLC"},
      {"delete", "expected delete ID"},
      {"delete 1 2", "expected delete ID"},
      {"unsubscribe zz", "expected unsubscribe ID"},
      {"subscribe 0 0", "expected subscribe"},
      {"subscribe 0 a 123", "malformed subscribe"},
      {"filter 0 0 123 2 FF", "expected 2 data bytes"},
      {"statistics", "expected statistics MS"},
      {"statistics -5", "expected statistics MS"},
      {"isotpconf 7E0 7E8 0 0", "expected isotpconf"},
      {"isotpconf 7E0 7E8 0 0 0 0 0 0 0 0 0", "expected isotpconf"},
      {"isotpconf 7E0 7E8 008 0 0 0 CC", "ask for RXPAD"},
      {"isotpconf 7E0 7E8 202 0 0 0 0 0 F1", "ask for RXEXT"},
      {"isotpconf 7E0 7E8 0 0 100", "STMIN"},
      {"isotpconf 7E0 7E8 0 0 0 256", "WFTMAX"},
      {"isotpconf 7E0 7E8 004 0 0 0 1CC", "TXPAD"},
      {"sendpdu", "expected sendpdu HEX"},
      {"sendpdu 00 11", "expected sendpdu HEX"},
  };
  for (const auto& c : cases) {
    Parsed parsed = ParseCommand(c.text);
    const auto* error = std::get_if<ParseError>(&parsed);
    ASSERT_NE(error, nullptr) << "'" << c.text << "' was taken";
    EXPECT_NE(error->text.find(c.error), std::string::npos)
        << "'" << c.text << "': " << error->text;
    // The message is later wrapped into an error element, where a bracket of its own would break
    // the framing for the peer.
    EXPECT_EQ(error->text.find_first_of("<>"), std::string::npos) << error->text;
  }
}

TEST(SocketcandFormat, FramesAsClientsReadThem) {
  // Standard identifiers are padded to three digits and extended ones to eight, which is how a
  // reader tells them apart. The microseconds always fill six places, so 1700000000000001 ends in
  // .000001, and a frame without data keeps both blanks before the bracket.
  const struct {
    Frame frame;
    int64_t micros;
    const char* text;
  } cases[] = {
      {MakeFrame(0x123, false, {0x11, 0x22, 0x33, 0x44}), 1700000000123456,
       "< frame 123 1700000000.123456 11223344 >"},
      {MakeFrame(0x5, false, {}), 1700000000000001, "< frame 005 1700000000.000001  >"},
      {MakeFrame(0x1ABCDE, true, {0xDE, 0xAD}), 1700000001000000,
       "< frame 001ABCDE 1700000001.000000 DEAD >"},
      {MakeFrame(0x1FFFFFFF, true, {0, 1, 2, 3, 4, 5, 6, 0xFF}), 5,
       "< frame 1FFFFFFF 0.000005 00010203040506FF >"},
  };
  for (const auto& c : cases) {
    char text[kMaxFrameElement];
    std::size_t n = FormatFrame(c.frame, c.micros, text, sizeof text);
    // The returned length delimits the text, so the comparison does not depend on a terminator.
    EXPECT_EQ(std::string(text, n), c.text);
  }
  // A data length code above 8 shows the 8 bytes there are.
  Frame twelve = MakeFrame(0x7FF, false, {1, 2, 3, 4, 5, 6, 7, 8});
  // Set after MakeFrame, which would derive 8 from the data.
  twelve.dlc = 12;
  char text[kMaxFrameElement];
  std::size_t n = FormatFrame(twelve, 0, text, sizeof text);
  EXPECT_EQ(std::string(text, n), "< frame 7FF 0.000000 0102030405060708 >");

  const uint8_t pdu[] = {0x62, 0xF1, 0x90, 0x0A};
  EXPECT_EQ(FormatPdu(1700000000000042, pdu, sizeof pdu), "< pdu 1700000000.000042 62F1900A >");
  EXPECT_EQ(FormatStat(10, 2, 3, 1), "< stat 10 2 3 1 >");
  EXPECT_EQ(FormatDropped(7), "< dropped 7 >");
  EXPECT_EQ(FormatError("unknown command"), "< error unknown command >");
  // A peer's bytes quoted in an error go back escaped, never raw.
  EXPECT_EQ(FormatError("malformed send: bad frame '\x1B[2J\xFF'"),
            "< error malformed send: bad frame '\\x1B[2J\\xFF' >");
}

// ---- The client's side ----

bool SameFrame(const Frame& a, const Frame& b) {
  return a.id == b.id && a.extended == b.extended && a.dlc == b.dlc && a.data == b.data;
}

TEST(SocketcandClient, WhatTheClientSendsTheServerReadsAsTheSameFrame) {
  const Frame frames[] = {
      MakeFrame(0x123, false, {0xDE, 0xAD}),
      MakeFrame(0x7FF, false, {}),
      MakeFrame(0x001, false, {0, 1, 2, 3, 4, 5, 6, 7}),
      MakeFrame(0x5, true, {0xFF}),  // extended below 0x800: the 8 digits keep it extended
      MakeFrame(0x1FFFFFFF, true, {1, 2, 3}),
  };
  for (const Frame& frame : frames) {
    std::string element = FormatSend(frame);
    ASSERT_EQ(element.front(), '<');
    ASSERT_EQ(element.back(), '>');
    // Drops the brackets, as ElementReader would have done. The view points into `element`, which
    // outlives the parsing.
    Parsed parsed = ParseCommand(std::string_view(element).substr(1, element.size() - 2));
    const auto* command = std::get_if<Command>(&parsed);
    ASSERT_NE(command, nullptr) << element;
    const auto* send = std::get_if<cmd::Send>(command);
    ASSERT_NE(send, nullptr) << element;
    EXPECT_TRUE(SameFrame(send->frame, frame)) << element;
  }
  EXPECT_EQ(FormatSend(MakeFrame(0x5, true, {0xAB})), "< send 00000005 1 AB >");
  Frame twelve = MakeFrame(0x123, false, {1, 2, 3, 4, 5, 6, 7, 8});
  twelve.dlc = 12;
  // The length is written as 8 along with the bytes, since ParseCommand refuses a data length
  // above 8 and 12 would be lost on the server.
  EXPECT_EQ(FormatSend(twelve), "< send 123 8 01 02 03 04 05 06 07 08 >");
}

TEST(SocketcandClient, FrameElementsOfAServerJoinedOrSpaced) {
  // What our server writes reads back as the same frame and time.
  const Frame frames[] = {MakeFrame(0x123, false, {0x11, 0x22}), MakeFrame(0x5, false, {}),
                          MakeFrame(0x1ABCDE, true, {0, 1, 2, 3, 4, 5, 6, 7})};
  for (const Frame& frame : frames) {
    char text[kMaxFrameElement];
    std::size_t n = FormatFrame(frame, 1700000000123456, text, sizeof text);
    // Skips "<" and leaves out ">", hence two bytes fewer than were written.
    std::optional<ReceivedFrame> got = ParseFrameElement(std::string_view(text + 1, n - 2));
    ASSERT_TRUE(got) << text;
    EXPECT_TRUE(SameFrame(got->frame, frame)) << text;
    EXPECT_EQ(got->micros, 1700000000123456) << text;
  }
  struct Case {
    const char* element;
    bool parses;
    uint32_t id;
    bool extended;
    uint8_t dlc;
    int64_t micros;
  };
  // The fraction is scaled to six places: 1.5 gives 1500000, and 0.1234567 is cut to 123456 where
  // rounding would give 123457. Rows that do not parse leave the remaining fields unused.
  const Case cases[] = {
      {" frame 123 1.5 11 22 33 ", true, 0x123, false, 3, 1500000},  // bytes spaced, as documented
      {" frame 800 2 ", false, 0, false, 0, 0},  // 3 digits above 7FF: no identifier
      {" frame 123 0.1234567 AA ", true, 0x123, false, 1, 123456},    // finer than microseconds
      {" frame 123 1.0 112 ", false, 0, false, 0, 0},                 // half a byte
      {" frame 123 1.0 001122334455667788 ", false, 0, false, 0, 0},  // nine bytes
      {" frame 20000000 1.0 ", false, 0, false, 0, 0},
      {" frame 123 x 11 ", false, 0, false, 0, 0},
      {" frame 123 ", false, 0, false, 0, 0},
      {" ok ", false, 0, false, 0, 0},
      {" error unknown command ", false, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    std::optional<ReceivedFrame> got = ParseFrameElement(c.element);
    ASSERT_EQ(got.has_value(), c.parses) << c.element;
    if (!got) continue;
    EXPECT_EQ(got->frame.id, c.id) << c.element;
    EXPECT_EQ(got->frame.extended, c.extended) << c.element;
    EXPECT_EQ(got->frame.dlc, c.dlc) << c.element;
    EXPECT_EQ(got->micros, c.micros) << c.element;
  }
}

TEST(SocketcandClient, ServerAddresses) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
    const char* bus;
  };
  // Port and bus are optional and default to 29536 and qlcan0. An IPv6 host needs brackets,
  // because a bare colon introduces the port. Ports 0 and 65536 lie just outside the accepted
  // range, and the refused long bus name has 17 characters.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 29536, "qlcan0"},
      {"bench:1234", "bench", 1234, "qlcan0"},
      {"bench/can1", "bench", 29536, "can1"},
      {"10.0.0.2:29537/qlcan1", "10.0.0.2", 29537, "qlcan1"},
      {"[::1]:4000/b", "::1", 4000, "b"},
      {"[::1]", "::1", 29536, "qlcan0"},
      {"", nullptr, 0, ""},
      {":29536", nullptr, 0, ""},
      {"host:", nullptr, 0, ""},
      {"host:0", nullptr, 0, ""},
      {"host:65536", nullptr, 0, ""},
      {"host:x", nullptr, 0, ""},
      {"host/", nullptr, 0, ""},
      {"host/a/b", nullptr, 0, ""},
      {"host/seventeen-chars-x", nullptr, 0, ""},
      {"::1", nullptr, 0, ""},
      {"[::1", nullptr, 0, ""},
      {"[::1]x", nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    std::string why;
    std::optional<ServerAddress> address = ParseServerAddress(c.text, &why);
    ASSERT_EQ(address.has_value(), c.host != nullptr) << c.text << ": " << why;
    if (!address) {
      // rfind with position 0 tests only the start of the string: the reason must open with the
      // refused text in quotes, so that "host:0" gives a message beginning 'host:0': and a blank.
      EXPECT_EQ(why.rfind(std::string("'") + c.text + "': ", 0), 0u) << why;
      continue;
    }
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
    EXPECT_EQ(address->bus, c.bus) << c.text;
  }
}

}  // namespace
}  // namespace qlcli::socketcand
