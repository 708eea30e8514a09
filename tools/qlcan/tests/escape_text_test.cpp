// Text of files and peers in the tool's messages: what is kept and what is escaped.
#include "escape_text.h"

#include <gtest/gtest.h>

namespace qlcli {
namespace {

TEST(EscapeText, KeepsPrintableUtf8AndEscapesEverythingElse) {
  struct Case {
    std::string raw;
    std::string shown;
    bool validUtf8;
  };
  const Case cases[] = {
      {"plain text, 100%", "plain text, 100%", true},
      {"\xC2\xB0"
       "C \xC3\x9C"
       "berhitzt \xE2\x82\xAC \xF0\x9F\x9A\x97",
       "\xC2\xB0"
       "C \xC3\x9C"
       "berhitzt \xE2\x82\xAC \xF0\x9F\x9A\x97",
       true},
      {"\xB0"
       "C",
       "\\xB0C", false},               // Windows-1252 degree sign
      {"caf\xE9", "caf\\xE9", false},  // a lead byte with nothing after it
      {"a\nb\tc\r\x1B[2J\x7F", "a\\x0Ab\\x09c\\x0D\\x1B[2J\\x7F", true},
      {std::string("nul\0x", 5), "nul\\x00x", true},
      {"\xC2\x85", "\\xC2\\x85", true},  // C1 control, valid UTF-8
      {"\xE2\x80\xAE"
       "evil",
       "\\xE2\\x80\\xAEevil", true},                        // right-to-left override
      {"\xE2\x81\xA6", "\\xE2\\x81\\xA6", true},            // an isolate
      {"\xC0\xAF", "\\xC0\\xAF", false},                    // overlong '/'
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF", false},           // overlong, three bytes
      {"\xED\xA0\x80", "\\xED\\xA0\\x80", false},           // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", false},  // above U+10FFFF
      {"\xE2\x82", "\\xE2\\x82", false},                    // cut short
      {"\x80"
       "a",
       "\\x80a", false},  // a stray continuation byte
      {"\xE2\x82"
       "A",
       "\\xE2\\x82A", false},  // broken sequence, the letter after kept
      {"C:\\temp\\a.dbc", "C:\\temp\\a.dbc", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeText(c.raw), c.shown) << c.shown;
    EXPECT_EQ(IsValidUtf8(c.raw), c.validUtf8) << c.shown;
  }
}

}  // namespace
}  // namespace qlcli
