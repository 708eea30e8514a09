// The DBC reader: a recursive descent over the characters, one statement at a time, and the
// bit extraction behind decoding and encoding.
#include "dbc.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

namespace qlcli::dbc {
namespace {

// Holds up to 16 bytes in one integer. A 64-bit signal that starts inside a byte touches 9 bytes
// (72 bits), more than uint64_t can gather before the shift in Load and Store.
__extension__ typedef unsigned __int128 Wide;

// Bit 31 of a raw identifier marks an extended frame and the rest is the identifier: raw
// 0x80000123 is extended 0x123.
constexpr uint32_t kExtendedBit = 0x80000000u;
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFFu;
constexpr uint32_t kMaxStandardId = 0x7FFu;

// Thrown by Parser's Fail and FailAt and caught in ParseDbc, which copies both fields into its
// result.
struct Failure {
  std::size_t line;
  std::string what;
};

// Bytes from 0x80 up count as letters, so names in UTF-8 or an 8-bit character set pass through
// unchanged. The parameter is unsigned because a plain char may be negative and would fail that
// test.
bool IsNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// A reference from a later statement to a signal: the raw identifier as written and a name.
struct SignalRef {
  uint32_t rawId = 0;
  std::string signal;
};

// One SG_MUL_VAL_ statement, kept by name until Finish looks up the signals' indices. `line` lets
// ResolveMultiplexing blame the statement itself.
struct MuxRef {
  std::size_t line = 0;
  uint32_t rawId = 0;
  std::string signal;
  std::string multiplexer;
  std::vector<MuxRange> ranges;
};

// What a signal's multiplexing token said before the messages are resolved.
struct MuxMark {
  bool multiplexer = false;
  // Empty for a plain M. m3 gives 3, and m3M gives 3 with `multiplexer` set as well.
  std::optional<uint64_t> value;  // mN
};

// Reads one file in a single pass and is used once, as Run moves the result out. Statements fill
// messages_ while lines_ and marks_ grow beside it, index for index; what depends on later
// statements, such as bit positions, multiplexers and defaults, is worked out in Finish. Code that
// steps over a '\n' must count it in line_. The text and the file name are only viewed, so they
// must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, std::string_view file) : text_(text), file_(file) {}

  Database Run() {
    while (true) {
      SkipSpace();
      if (AtEnd()) break;
      if (Rest().substr(0, 2) == "//") {  // a comment line some writers leave
        SkipLine();
        continue;
      }
      // Taken before the statement is read, so an error found at its end can still point to the
      // line it began on.
      std::size_t line = line_;
      std::string_view word = Word();
      // An empty word would pass Statement's test for uppercase keywords and be skipped up to the
      // next ';'.
      if (word.empty()) Fail("expected a keyword such as BO_ or SG_");
      Statement(word, line);
    }
    Finish();
    return std::move(db_);
  }

 private:
  // ---- characters ------------------------------------------------------------------------
  bool AtEnd() const { return pos_ >= text_.size(); }
  // The '\0' at the end lets callers compare a character or test for a digit without asking AtEnd
  // first.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  std::string_view Rest() const { return text_.substr(pos_); }

  // Crosses lines and counts them, so a statement may run over several. SkipBlanks stops at '\n'
  // for the lists that end with their line, such as nodes and receivers.
  void SkipSpace() {
    while (!AtEnd()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') {
        break;
      }
      ++pos_;
    }
  }
  // White space within a line.
  void SkipBlanks() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r')) ++pos_;
  }
  bool AtLineEnd() {
    SkipBlanks();
    return AtEnd() || Peek() == '\n';
  }
  // Stops on the '\n' without taking it, so that SkipSpace or the NS_ loop counts the line.
  void SkipLine() {
    while (!AtEnd() && text_[pos_] != '\n') ++pos_;
  }

  // Reports what stands at pos_, so callers that have already read the bad text move pos_ back
  // first. The excerpt ends at a blank, at the line's end or after 24 bytes.
  [[noreturn]] void Fail(const std::string& expected) {
    SkipBlanks();
    std::string found;
    if (AtEnd()) {
      found = "the end of the file";
    } else if (Peek() == '\n') {
      found = "the end of the line";
    } else {
      std::size_t end = pos_;
      while (end < text_.size() && end - pos_ < 24 && text_[end] != '\n' && text_[end] != '\r' &&
             (end == pos_ || (text_[end] != ' ' && text_[end] != '\t'))) {
        ++end;
      }
      found = "'" + std::string(text_.substr(pos_, end - pos_)) + "'";
    }
    throw Failure{line_, expected + ", found " + found};
  }
  [[noreturn]] void FailAt(std::size_t line, std::string what) {
    throw Failure{line, std::move(what)};
  }

  // Returns a view into text_, empty when no name starts here. The view ends at pos_, so `pos_ -=
  // word.size()` steps back to its start, which the error paths use.
  std::string_view Word() {
    SkipSpace();
    std::size_t start = pos_;
    while (!AtEnd() && IsNameChar(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (pos_ - start > kMaxNameBytes) {
      FailAt(line_, "a name longer than " + std::to_string(kMaxNameBytes) + " bytes");
    }
    return text_.substr(start, pos_ - start);
  }
  std::string Name(const char* what) {
    std::string_view word = Word();
    if (word.empty()) Fail(std::string("expected ") + what);
    return std::string(word);
  }
  void Expect(char c, const char* what) {
    SkipSpace();
    if (Peek() != c) Fail(std::string("expected ") + what);
    ++pos_;
  }
  bool Accept(char c) {
    SkipSpace();
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  // A decimal number, possibly signed, with fraction and exponent.
  double Number(const char* what) {
    SkipSpace();
    std::size_t start = pos_;
    if (Peek() == '+' || Peek() == '-') ++pos_;
    std::size_t digits = pos_;
    while (!AtEnd() && (std::isdigit(static_cast<unsigned char>(Peek())) || Peek() == '.')) ++pos_;
    if (pos_ == digits) {
      pos_ = start;
      Fail(std::string("expected ") + what);
    }
    // An 'e' counts only when digits follow, with or without a sign: 1e-3 is one number, while 1em
    // reads as 1 and leaves em.
    if (Peek() == 'e' || Peek() == 'E') {
      std::size_t mark = pos_++;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!std::isdigit(static_cast<unsigned char>(Peek()))) {
        pos_ = mark;
      } else {
        while (std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
      }
    }
    std::string_view number = text_.substr(start, pos_ - start);
    // std::from_chars takes a leading '-' but no '+'.
    if (!number.empty() && number[0] == '+') number.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The scan above lets several dots through, so for 1.2.3 from_chars stops early and the end
    // test refuses it. A value out of range, such as 1e999, is refused too.
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
      pos_ = start;
      Fail(std::string("expected ") + what);
    }
    return value;
  }
  uint64_t Unsigned(const char* what, uint64_t max) {
    SkipSpace();
    std::size_t start = pos_;
    while (std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
    // No digits, a value above `max` and one that overflows 64 bits fail alike. pos_ goes back
    // first so that the message quotes the number.
    if (pos_ == start || error != std::errc() || value > max) {
      pos_ = start;
      Fail(std::string("expected ") + what);
    }
    (void)end;
    return value;
  }
  // A label's raw value: signed, or unsigned up to 2^64 - 1 kept as its bit pattern.
  int64_t LabelValue() {
    SkipSpace();
    std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    while (std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
    std::string_view number = text_.substr(start, pos_ - start);
    int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The signed reading comes first, so -1 and 5 end here. 18446744073709551615 overflows it, is
    // read as unsigned and kept as the bit pattern of -1, the key LabelKey forms for a 64-bit
    // signal with all bits set.
    if (error == std::errc() && end == number.data() + number.size()) return value;
    uint64_t wide = 0;
    auto [wideEnd, wideError] = std::from_chars(number.data(), number.data() + number.size(), wide);
    if (wideError == std::errc() && wideEnd == number.data() + number.size()) {
      return static_cast<int64_t>(wide);
    }
    pos_ = start;
    Fail("expected a raw value (an integer)");
  }
  uint32_t RawId() { return static_cast<uint32_t>(Unsigned("a message identifier", 0xFFFFFFFF)); }

  // Strings may run over lines, so newlines are counted here. One that never ends is reported at
  // its opening line, since the reader stands at the end of the file by then.
  std::string Quoted(const char* what) {
    SkipSpace();
    if (Peek() != '"') Fail(std::string("expected ") + what + " in double quotes");
    std::size_t openLine = line_;
    ++pos_;
    std::string out;
    while (true) {
      if (AtEnd()) FailAt(openLine, std::string("the quoted ") + what + " never ends ('\"')");
      char c = text_[pos_++];
      if (c == '"') break;
      if (c == '\n') ++line_;
      // A backslash escapes only a quote or another backslash; before any other character it stays
      // in the text, so C:\temp is kept as written.
      if (c == '\\' && !AtEnd() && (Peek() == '"' || Peek() == '\\')) c = text_[pos_++];
      out.push_back(c);
    }
    return out;
  }

  // Skips a statement this reader has no use for: to its ';', strings included.
  void SkipStatement(std::string_view keyword, std::size_t line) {
    while (!AtEnd()) {
      char c = Peek();
      if (c == ';') {
        ++pos_;
        return;
      }
      // A ';' inside a string does not end the statement, so strings go through Quoted, which
      // counts their lines as well.
      if (c == '"') {
        Quoted("text");
        continue;
      }
      if (c == '\n') ++line_;
      ++pos_;
    }
    FailAt(line, "expected ';' ending the " + std::string(keyword) + " statement begun here");
  }

  // ---- statements ------------------------------------------------------------------------
  void Statement(std::string_view word, std::size_t line) {
    if (word == "VERSION") {
      db_.version = Quoted("version text");
    } else if (word == "NS_") {
      // The keyword list: indented lines after "NS_ :".
      SkipLine();
      while (!AtEnd()) {
        // Each round starts on the '\n' where SkipLine stopped. Blank and indented lines belong to
        // the list. Text in the first column ends it: pos_ and line_ go back to that '\n', and
        // Run's SkipSpace passes and counts it again.
        std::size_t lineStart = ++pos_;  // past the '\n'
        ++line_;
        SkipBlanks();
        bool blank = AtEnd() || Peek() == '\n';
        if (!blank && pos_ == lineStart) {
          pos_ = lineStart - 1;  // the next statement begins on this line
          --line_;
          break;
        }
        SkipLine();
      }
    } else if (word == "BS_") {
      SkipLine();
    } else if (word == "BU_") {
      // The names run to the end of the line, as BU_ has no closing ';'.
      Expect(':', "':' after BU_");
      while (!AtLineEnd()) db_.nodes.push_back(Name("a node name"));
    } else if (word == "BO_") {
      MessageStatement(line);
    } else if (word == "SG_") {
      SignalStatement(line);
    } else if (word == "VAL_TABLE_") {
      // Named tables serve the editors; signals carry their own labels (VAL_).
      Name("the value table's name");
      // Read only to check the syntax and move past it.
      Labels();
    } else if (word == "VAL_") {
      SkipSpace();
      if (!std::isdigit(static_cast<unsigned char>(Peek()))) {
        SkipStatement(word, line);  // the labels of an environment variable
        return;
      }
      uint32_t rawId = RawId();
      std::string signal = Name("a signal name");
      std::vector<ValueLabel> labels = Labels();
      // Labels stay in the file's order until Finish sorts them. A second VAL_ for the same signal
      // replaces the first.
      if (Signal* found = FindSignal(rawId, signal)) found->labels = std::move(labels);
    } else if (word == "CM_") {
      Comment();
    } else if (word == "BA_DEF_DEF_") {
      std::string name = Quoted("the attribute name");
      SkipSpace();
      if (Peek() == '"') {
        Quoted("the attribute value");
      } else {
        double value = Number("the attribute's default value");
        // Defaults are only noted here. Finish gives them to what has no value of its own, so
        // BA_DEF_DEF_ may stand before or after the BA_ lines.
        if (name == "GenMsgCycleTime") cycleDefault_ = value;
        if (name == "GenSigStartValue") startDefault_ = value;
      }
      Expect(';', "';' after the attribute default");
    } else if (word == "BA_") {
      Attribute();
    } else if (word == "SIG_VALTYPE_") {
      uint32_t rawId = RawId();
      std::string signal = Name("a signal name");
      Accept(':');
      uint64_t kind = Unsigned("the value type 0 (integer), 1 (float) or 2 (double)", 2);
      Expect(';', "';' after the value type");
      // Only the type is set here; Place checks later that a float has 32 bits and a double 64.
      if (Signal* found = FindSignal(rawId, signal)) {
        found->type = kind == 1   ? ValueType::kFloat
                      : kind == 2 ? ValueType::kDouble
                                  : ValueType::kInteger;
      }
    } else if (word == "SG_MUL_VAL_") {
      MuxRef ref;
      ref.line = line;
      ref.rawId = RawId();
      ref.signal = Name("a signal name");
      ref.multiplexer = Name("the multiplexer's name");
      // The loop body runs at least once, so a stored MuxRef has a range. Encode relies on that
      // when it prints muxValues[0].
      do {
        MuxRange range;
        range.low = Unsigned("a multiplexer value range such as 3-5", UINT64_MAX);
        Expect('-', "'-' in a multiplexer value range such as 3-5");
        range.high = Unsigned("the range's upper end", UINT64_MAX);
        if (range.high < range.low) FailAt(line_, "a multiplexer value range that runs backwards");
        if (ref.ranges.size() >= kMaxMuxRanges) {
          FailAt(line_, "more than " + std::to_string(kMaxMuxRanges) + " multiplexer ranges");
        }
        ref.ranges.push_back(range);
      } while (Accept(','));
      Expect(';', "',' or ';' after a multiplexer value range");
      muxRefs_.push_back(std::move(ref));
    } else if (std::all_of(word.begin(), word.end(),
                           [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; })) {
      // Every other section (BO_TX_BU_, SIG_GROUP_, EV_, ENVVAR_DATA_, BA_DEF_, ...).
      SkipStatement(word, line);
    } else {
      // Back to the start of the word, so that Fail quotes it and not what follows.
      pos_ -= word.size();
      Fail("expected a keyword such as BO_ or SG_");
    }
  }

  // Starts a message and makes it the target of the SG_ lines that follow. The checks come before
  // any container is touched; then messages_, lines_ and marks_ grow together, because Finish uses
  // one index for all three.
  void MessageStatement(std::size_t line) {
    uint32_t rawId = RawId();
    std::string name = Name("the message name");
    Expect(':', "':' after the message name");
    uint64_t length = Unsigned("the message length in bytes (0 to 64)", kMaxMessageBytes);
    std::string sender;
    if (!AtLineEnd()) sender = Name("the sender's node name");
    current_ = nullptr;
    bool extended = (rawId & kExtendedBit) != 0;
    // Raw 0xC0000000 leaves 0x40000000 once bit 31 is cleared, above the 29-bit limit, and so
    // takes the scratch path. Raw 2048 has no bit 31 and fails below as too large for 11 bits.
    uint32_t id = rawId & ~kExtendedBit;
    if (extended && id > kMaxExtendedId) {
      // The pseudo-message of signals that belong to no frame (0xC0000000): its signals are
      // read and dropped.
      scratch_ = Message();
      // The scratch message is not entered in byRawId_, so later comments, labels and attributes
      // for it find nothing and are dropped.
      current_ = &scratch_;
      return;
    }
    if (!extended && id > kMaxStandardId) {
      FailAt(line, "identifier " + std::to_string(rawId) +
                       " is above 2047 without bit 31, the mark of an extended identifier");
    }
    // The key includes bit 31, so standard 0x123 and extended 0x123 are two different messages.
    if (byRawId_.count(rawId) != 0) {
      FailAt(line, "message " + name + " has the identifier of message " +
                       messages_[byRawId_[rawId]].name);
    }
    if (auto it = byName_.find(name); it != byName_.end()) {
      FailAt(line, "a second message named " + name + " (the first is on line " +
                       std::to_string(lines_[it->second]) + ")");
    }
    if (messages_.size() >= kMaxMessages) {
      FailAt(line, "more than " + std::to_string(kMaxMessages) + " messages");
    }
    Message message;
    message.id = id;
    message.extended = extended;
    message.name = std::move(name);
    message.length = static_cast<uint16_t>(length);
    message.sender = sender;
    message.file = std::string(file_);
    byRawId_[rawId] = messages_.size();
    byName_[message.name] = messages_.size();
    messages_.push_back(std::move(message));
    lines_.push_back(line);
    marks_.emplace_back();
    // push_back may move the messages in memory, so the pointer is taken afresh after it.
    current_ = &messages_.back();
  }

  // Reads a line such as `SG_ Speed m3 : 7|12@0+ (0.1,-40) [0|100] "km/h" A,B`. The layout is only
  // stored here; Place tests whether it fits once later statements, such as SIG_VALTYPE_, have
  // been read.
  void SignalStatement(std::size_t line) {
    if (current_ == nullptr) FailAt(line, "a signal (SG_) before any message (BO_)");
    Signal signal;
    signal.name = Name("the signal name");
    MuxMark mark;
    SkipSpace();
    if (Peek() != ':') {
      std::string_view mux = Word();
      bool valid = !mux.empty();
      if (mux == "M") {
        mark.multiplexer = true;
      } else if (valid && mux[0] == 'm') {
        // For m3M the digits are 3M, and dropping the M leaves 3. A bare m leaves no digits, and
        // m3x leaves text that from_chars does not take whole, so both are refused.
        std::string_view digits = mux.substr(1);
        if (!digits.empty() && digits.back() == 'M') {
          mark.multiplexer = true;
          digits.remove_suffix(1);
        }
        uint64_t value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        valid = !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
        mark.value = value;
      } else {
        valid = false;
      }
      if (!valid) {
        pos_ -= mux.size();
        Fail("expected ':' or a multiplexer mark (M, m3, m3M) after the signal name");
      }
    }
    Expect(':', "':' after the signal name");
    signal.startBit = static_cast<uint16_t>(Unsigned("the start bit", 8 * kMaxMessageBytes - 1));
    Expect('|', "'|' between start bit and length");
    signal.length = static_cast<uint16_t>(Unsigned("the length in bits (1 to 64)", 64));
    // Later shifts count on at least one bit: RawOf shifts by 64 - length, which is undefined for
    // a length of 0.
    if (signal.length == 0) FailAt(line_, "a signal of 0 bits");
    Expect('@', "'@' before the byte order");
    SkipSpace();
    char order = Peek();
    if (order != '0' && order != '1') Fail("expected the byte order 0 (big-endian) or 1 (little)");
    ++pos_;
    signal.order = order == '1' ? ByteOrder::kLittleEndian : ByteOrder::kBigEndian;
    // White space is not skipped here, so the sign must follow the order digit directly, as in
    // @1+.
    char sign = Peek();
    if (sign != '+' && sign != '-') Fail("expected '+' (unsigned) or '-' (signed) after @0/@1");
    ++pos_;
    signal.isSigned = sign == '-';
    Expect('(', "'(' before factor and offset");
    signal.factor = Number("the factor");
    Expect(',', "',' between factor and offset");
    signal.offset = Number("the offset");
    Expect(')', "')' after the offset");
    Expect('[', "'[' before the range");
    signal.minimum = Number("the minimum");
    Expect('|', "'|' between minimum and maximum");
    signal.maximum = Number("the maximum");
    Expect(']', "']' after the maximum");
    signal.unit = Quoted("unit");
    // Receivers are separated by commas, blanks or both. AtLineEnd is asked first because Name
    // would cross to the next line and take its keyword for a node.
    while (!AtLineEnd()) {
      std::string receiver = Name("a receiving node");
      signal.receivers.push_back(std::move(receiver));
      SkipBlanks();
      if (Peek() == ',') ++pos_;
    }
    // Signals of the pseudo-message are parsed in full, so their syntax errors still count. They
    // are not stored, and no mark is added, because marks_.back() belongs to the last real
    // message.
    if (current_ == &scratch_) return;
    // Labels, SG_MUL_VAL_ and Encode find a signal by its name, so a name may stand only once in a
    // message.
    for (const Signal& other : current_->signals) {
      if (other.name == signal.name) {
        FailAt(line, "message " + current_->name + " has two signals named " + signal.name);
      }
    }
    if (current_->signals.size() >= kMaxSignalsPerMessage) {
      FailAt(line, "more than " + std::to_string(kMaxSignalsPerMessage) + " signals in message " +
                       current_->name);
    }
    current_->signals.push_back(std::move(signal));
    // Pushed along with the signal, so marks_[m][s] always describes messages_[m].signals[s].
    marks_.back().push_back({mark, line});
  }

  // Reads pairs of raw value and text up to the ';', as in `0 "Off" 1 "On" ;`. No pairs at all
  // gives an empty list. Equal raw values are all kept, and the lookup later finds the first of
  // them.
  std::vector<ValueLabel> Labels() {
    std::vector<ValueLabel> labels;
    while (!Accept(';')) {
      SkipSpace();
      if (AtEnd()) Fail("expected ';' after the value descriptions");
      ValueLabel label;
      label.raw = LabelValue();
      label.label = Quoted("label");
      if (labels.size() >= kMaxLabelsPerSignal) {
        FailAt(line_, "more than " + std::to_string(kMaxLabelsPerSignal) + " labels");
      }
      labels.push_back(std::move(label));
    }
    return labels;
  }

  // Comments on messages and signals are kept, a later one replacing an earlier. Those on the
  // file, on nodes and on environment variables are read and dropped.
  void Comment() {
    SkipSpace();
    if (Peek() == '"') {
      Quoted("comment");
    } else {
      std::string_view kind = Word();
      if (kind == "BO_") {
        uint32_t rawId = RawId();
        std::string text = Quoted("comment");
        if (Message* message = FindMessageRaw(rawId)) message->comment = std::move(text);
      } else if (kind == "SG_") {
        uint32_t rawId = RawId();
        std::string name = Name("a signal name");
        std::string text = Quoted("comment");
        if (Signal* signal = FindSignal(rawId, name)) signal->comment = std::move(text);
      } else if (kind == "BU_" || kind == "EV_") {
        Name("a name");
        Quoted("comment");
      } else {
        pos_ -= kind.size();
        Fail("expected a quoted comment or BU_, BO_, SG_ or EV_ after CM_");
      }
    }
    Expect(';', "';' after the comment");
  }

  // Parses any attribute, but only a numeric GenMsgCycleTime on a message and a numeric
  // GenSigStartValue on a signal are used. `BA_ "GenMsgCycleTime" BO_ 291 100;` records 100 for
  // message 0x123.
  void Attribute() {
    std::string name = Quoted("the attribute name");
    SkipSpace();
    std::optional<uint32_t> rawId;
    std::string signal;
    // A quote, a digit or '-' begins the value itself, which makes it an attribute of the whole
    // file. Otherwise a keyword first says what it belongs to.
    if (Peek() != '"' && !std::isdigit(static_cast<unsigned char>(Peek())) && Peek() != '-') {
      std::string_view kind = Word();
      if (kind == "BO_") {
        rawId = RawId();
      } else if (kind == "SG_") {
        rawId = RawId();
        signal = Name("a signal name");
      } else if (kind == "BU_" || kind == "EV_") {
        Name("a name");
      } else {
        pos_ -= kind.size();
        Fail("expected a value or BU_, BO_, SG_ or EV_ after the attribute name");
      }
    }
    SkipSpace();
    std::optional<double> value;
    if (Peek() == '"') {
      Quoted("attribute value");
    } else {
      value = Number("the attribute value");
    }
    Expect(';', "';' after the attribute value");
    // Text values, and attributes of the file, a node or an environment variable, go no further.
    if (!value || !rawId) return;
    if (name == "GenMsgCycleTime" && signal.empty()) {
      if (Message* message = FindMessageRaw(*rawId)) cycles_[message] = *value;
    } else if (name == "GenSigStartValue" && !signal.empty()) {
      if (Signal* found = FindSignal(*rawId, signal)) found->startValue = *value;
    }
  }

  Message* FindMessageRaw(uint32_t rawId) {
    auto it = byRawId_.find(rawId);
    return it == byRawId_.end() ? nullptr : &messages_[it->second];
  }
  // A reference to a message or signal the file does not define is dropped, as the editors
  // leave such stale references behind.
  Signal* FindSignal(uint32_t rawId, std::string_view name) {
    Message* message = FindMessageRaw(rawId);
    if (message == nullptr) return nullptr;
    for (Signal& signal : message->signals) {
      if (signal.name == name) return &signal;
    }
    return nullptr;
  }

  // ---- after the last statement ----------------------------------------------------------
  void Finish() {
    // Works in the file's order, one message at a time: defaults, bit positions and labels of its
    // signals, then multiplexing, then the two summary fields Decode tests for its fast path. The
    // order matters, because usedBytes needs lastByte from Place and `multiplexed` needs the
    // result of ResolveMultiplexing.
    for (std::size_t m = 0; m < messages_.size(); ++m) {
      Message& message = messages_[m];
      if (cycles_.count(&message) != 0) {
        message.cycleTimeMs = cycles_[&message];
      } else if (cycleDefault_) {
        message.cycleTimeMs = cycleDefault_;
      }
      for (std::size_t s = 0; s < message.signals.size(); ++s) {
        Signal& signal = message.signals[s];
        std::size_t line = marks_[m][s].second;
        // A signal's own start value wins over the file's default. With neither, Encode sends zero
        // bits.
        if (!signal.startValue && startDefault_) signal.startValue = startDefault_;
        Place(message, signal, line);
        // FindLabel's binary search needs this order. The sort is stable so that, of equal raw
        // values, the first in the file stays in front.
        std::stable_sort(signal.labels.begin(), signal.labels.end(),
                         [](const ValueLabel& a, const ValueLabel& b) { return a.raw < b.raw; });
        IndexLabels(signal);
      }
      ResolveMultiplexing(m);
      for (const Signal& signal : message.signals) {
        message.multiplexed = message.multiplexed || signal.multiplexer >= 0;
        message.usedBytes = std::max<uint16_t>(message.usedBytes, signal.lastByte + 1u);
      }
    }
    // lines_ and marks_ hold positions in the file's order, so the sort waits until nothing uses
    // them any more. FindMessage needs the new order: standard before extended, then by
    // identifier. Indices between signals stay right, as the signals inside a message are not
    // moved.
    db_.messages = std::move(messages_);
    std::sort(db_.messages.begin(), db_.messages.end(), [](const Message& a, const Message& b) {
      return std::pair(a.extended, a.id) < std::pair(b.extended, b.id);
    });
    db_.files.push_back(std::string(file_));
  }

  // A direct index when the raw values lie close together (at most 4 slots per label).
  static void IndexLabels(Signal& signal) {
    if (signal.labels.empty()) return;
    int64_t low = signal.labels.front().raw;
    int64_t high = signal.labels.back().raw;
    // The span is taken in unsigned arithmetic, where raw values from both ends of the int64_t
    // range cannot overflow. With 3 labels it must be below 4 * 3 + 16 = 28: raws 0, 1 and 27 get
    // an index of 28 slots, while 0, 1 and 28 are left to the binary search.
    if (high < low ||
        static_cast<uint64_t>(high) - static_cast<uint64_t>(low) >= 4 * signal.labels.size() + 16) {
      return;
    }
    signal.labelBase = low;
    // -1 marks a raw value without a label.
    signal.labelIndex.assign(static_cast<std::size_t>(high - low) + 1, -1);
    for (std::size_t i = signal.labels.size(); i-- > 0;) {  // the first of equal raws wins
      signal.labelIndex[static_cast<std::size_t>(signal.labels[i].raw - low)] =
          static_cast<int32_t>(i);
    }
  }

  // Turns start bit and length into the bytes the signal touches and the right shifts that bring
  // its lowest bit to bit 0: `shift` for bytes firstByte to lastByte joined into one number,
  // `wordShift` for the frame's first 8 bytes. Load, Store and Decode rely on the check made here
  // that the signal lies inside its message.
  void Place(const Message& message, Signal& signal, std::size_t line) {
    if (signal.type == ValueType::kFloat && signal.length != 32) {
      FailAt(line, "float signal " + signal.name + " has " + std::to_string(signal.length) +
                       " bits, not 32");
    }
    if (signal.type == ValueType::kDouble && signal.length != 64) {
      FailAt(line, "double signal " + signal.name + " has " + std::to_string(signal.length) +
                       " bits, not 64");
    }
    unsigned first = 0;  // the first position in the bit string the shift below refers to
    unsigned end = 0;
    if (signal.order == ByteOrder::kLittleEndian) {
      // A little-endian start bit is the signal's lowest bit. Start 12 with length 8 covers bits
      // 12 to 19: bytes 1 and 2, shift 4, wordShift 12.
      first = signal.startBit;
      end = first + signal.length;
    } else {
      // Position of the start bit in the message read as one big-endian bit string.
      first = 8 * (signal.startBit / 8u) + 7 - signal.startBit % 8u;
      end = first + signal.length;
    }
    // In an 8-byte message, 4 little-endian bits from start bit 62 would end at 66, beyond its 64
    // bits, and are refused.
    if (end > 8u * message.length) {
      FailAt(line, "signal " + signal.name + " (start bit " + std::to_string(signal.startBit) +
                       ", " + std::to_string(signal.length) + " bits) does not fit in the " +
                       std::to_string(message.length) + " bytes of message " + message.name);
    }
    signal.firstByte = static_cast<uint16_t>(first / 8);
    signal.lastByte = static_cast<uint16_t>((end - 1) / 8);
    // Shifting a 64-bit one by 64 is undefined, hence the separate case for a full-width signal.
    signal.mask = signal.length == 64 ? UINT64_MAX : (uint64_t{1} << signal.length) - 1;
    if (signal.order == ByteOrder::kLittleEndian) {
      signal.shift = static_cast<uint16_t>(first - 8u * signal.firstByte);
      // wordShift has a meaning only for a signal that ends within the first 8 bytes; Decode goes
      // through Load and `shift` for one that ends later.
      signal.wordShift = static_cast<uint8_t>(first);
    } else {
      signal.shift = static_cast<uint16_t>(8u * (signal.lastByte + 1u) - end);
      signal.wordShift = static_cast<uint8_t>(end <= 64 ? 64 - end : 0);
    }
  }

  // Gives each multiplexed signal the index of its multiplexer and the values that select it, then
  // works out the order for decoding. SG_MUL_VAL_ statements are applied first and win over a mark
  // such as m3; the marks serve the signals that have no statement.
  void ResolveMultiplexing(std::size_t m) {
    Message& message = messages_[m];
    auto& marks = marks_[m];
    int plain = -1;  // the one multiplexer that is not multiplexed itself
    int plainCount = 0;
    for (std::size_t s = 0; s < message.signals.size(); ++s) {
      if (marks[s].first.multiplexer) message.signals[s].isMultiplexer = true;
      // An m3M signal is itself selected by another multiplexer, so only a plain M can be what a
      // mark such as m3 refers to.
      if (marks[s].first.multiplexer && !marks[s].first.value) {
        plain = static_cast<int>(s);
        ++plainCount;
      }
    }
    auto indexOf = [&](std::string_view name) {
      for (std::size_t s = 0; s < message.signals.size(); ++s) {
        if (message.signals[s].name == name) return static_cast<int>(s);
      }
      return -1;
    };
    std::vector<bool> explicitMux(message.signals.size(), false);
    // Back to the raw form in which SG_MUL_VAL_ names its message.
    uint32_t rawId = message.id | (message.extended ? kExtendedBit : 0);
    for (const MuxRef& ref : muxRefs_) {
      if (ref.rawId != rawId) continue;
      int s = indexOf(ref.signal);
      int mux = indexOf(ref.multiplexer);
      if (s < 0) continue;  // a stale reference
      // An unknown multiplexer is an error, unlike an unknown signal: the signal exists, and
      // without its selector Decode could not tell when it is present.
      if (mux < 0 || mux == s) {
        FailAt(ref.line, "signal " + ref.signal + " of message " + message.name +
                             " is multiplexed by " + ref.multiplexer +
                             ", which is no signal of it");
      }
      Signal& signal = message.signals[static_cast<std::size_t>(s)];
      // Cleared at the first statement only, so further statements for the same signal add their
      // ranges.
      if (!explicitMux[static_cast<std::size_t>(s)]) signal.muxValues.clear();
      explicitMux[static_cast<std::size_t>(s)] = true;
      signal.multiplexer = mux;
      message.signals[static_cast<std::size_t>(mux)].isMultiplexer = true;
      for (const MuxRange& range : ref.ranges) {
        if (signal.muxValues.size() >= kMaxMuxRanges) {
          FailAt(ref.line, "more than " + std::to_string(kMaxMuxRanges) + " multiplexer ranges");
        }
        signal.muxValues.push_back(range);
      }
    }
    for (std::size_t s = 0; s < message.signals.size(); ++s) {
      Signal& signal = message.signals[s];
      if (!marks[s].first.value || explicitMux[s]) continue;
      // A mark does not say which multiplexer it means, so there must be exactly one plain M.
      if (plainCount != 1) {
        FailAt(marks[s].second,
               "signal " + signal.name + " is multiplexed (m" +
                   std::to_string(*marks[s].first.value) + ") but message " + message.name +
                   (plainCount == 0 ? " has no multiplexer signal (M)"
                                    : " has several multiplexers and no SG_MUL_VAL_ for it"));
      }
      signal.multiplexer = plain;
      // m3 becomes the range 3 to 3.
      signal.muxValues = {{*marks[s].first.value, *marks[s].first.value}};
    }
    // Multiplexers before the signals they select; a loop is an error.
    std::vector<uint8_t> state(message.signals.size(), 0);  // 0 new, 1 on the path, 2 placed
    // Climbs from a signal through its multiplexers, then places the collected chain from the top
    // down. If signal 1 selects signal 0, the climb collects 0, 1 and decodeOrder becomes 1, 0. A
    // climb ends at a signal already placed, so each signal enters once; meeting one still on the
    // path means a loop.
    for (std::size_t s = 0; s < message.signals.size(); ++s) {
      std::vector<std::size_t> chain;
      std::size_t at = s;
      while (state[at] == 0) {
        state[at] = 1;
        chain.push_back(at);
        int mux = message.signals[at].multiplexer;
        if (mux < 0) break;
        at = static_cast<std::size_t>(mux);
        if (state[at] == 1) {
          FailAt(lines_[m], "the multiplexers of message " + message.name + " select each other");
        }
      }
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        state[*it] = 2;
        message.decodeOrder.push_back(static_cast<uint16_t>(*it));
      }
    }
  }

  std::string_view text_;
  std::string_view file_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  Database db_;
  std::vector<Message> messages_;  // in the file's order until the end
  // The line of each message's BO_, for errors found after it was read.
  std::vector<std::size_t> lines_;
  std::vector<std::vector<std::pair<MuxMark, std::size_t>>> marks_;  // per message, per signal
  // From the raw identifier, bit 31 included, to the position in messages_.
  std::unordered_map<uint32_t, std::size_t> byRawId_;
  std::unordered_map<std::string, std::size_t> byName_;
  std::unordered_map<const Message*, double> cycles_;
  std::vector<MuxRef> muxRefs_;
  std::optional<double> cycleDefault_;
  std::optional<double> startDefault_;
  // The message the next SG_ belongs to: null before the first BO_, &scratch_ for the
  // pseudo-message.
  Message* current_ = nullptr;
  Message scratch_;
};

// Joins the bytes into one number, the most significant first, then shifts and masks. Take start
// 12, length 8, little-endian, with 0x50 and 0x03 in bytes 1 and 2: they join to 0x0350, and the
// shift by 4 leaves 0x35. The caller makes sure that `last` lies inside the data.
uint64_t Load(const uint8_t* data, std::size_t first, std::size_t last, bool bigEndian,
              unsigned shift, uint64_t mask) {
  Wide acc = 0;
  if (bigEndian) {
    for (std::size_t b = first; b <= last; ++b) acc = (acc << 8) | data[b];
  } else {
    // Testing before the decrement lets b come down to `first` even when that is 0, without
    // wrapping.
    for (std::size_t b = last + 1; b-- > first;) acc = (acc << 8) | data[b];
  }
  return static_cast<uint64_t>(acc >> shift) & mask;
}

// The reverse of Load: reads the touched bytes, replaces the signal's bits and writes them back,
// so neighbours that share a byte keep theirs. `data` must reach lastByte, which Place assures for
// a buffer of message.length bytes.
void Store(uint8_t* data, const Signal& signal, uint64_t bits) {
  bool bigEndian = signal.order == ByteOrder::kBigEndian;
  std::size_t first = signal.firstByte;
  std::size_t last = signal.lastByte;
  Wide acc = 0;
  if (bigEndian) {
    for (std::size_t b = first; b <= last; ++b) acc = (acc << 8) | data[b];
  } else {
    for (std::size_t b = last + 1; b-- > first;) acc = (acc << 8) | data[b];
  }
  Wide mask = static_cast<Wide>(signal.mask) << signal.shift;
  acc = (acc & ~mask) | ((static_cast<Wide>(bits & signal.mask) << signal.shift) & mask);
  // The lowest byte of acc belongs in the last byte for big-endian and in the first for
  // little-endian, hence the two directions.
  if (bigEndian) {
    for (std::size_t b = last + 1; b-- > first;) {
      data[b] = static_cast<uint8_t>(acc);
      acc >>= 8;
    }
  } else {
    for (std::size_t b = first; b <= last; ++b) {
      data[b] = static_cast<uint8_t>(acc);
      acc >>= 8;
    }
  }
}

double RawOf(const Signal& signal, uint64_t bits) {
  if (signal.type == ValueType::kInteger) {
    if (signal.isSigned) {
      // The signal's top bit moves to bit 63 and is copied down on the way back: 12 bits of 0xFFF
      // go up by 52 and return as -1.
      unsigned unused = 64u - signal.length;  // sign extension by an arithmetic shift
      return static_cast<double>(static_cast<int64_t>(bits << unused) >> unused);
    }
    // Below 2^63 the signed conversion is the one machine instruction.
    return signal.length < 64 ? static_cast<double>(static_cast<int64_t>(bits))
                              : static_cast<double>(bits);
  }
  if (signal.type == ValueType::kFloat) {
    // Place has made sure of 32 bits, so the cast loses nothing. memcpy reads the pattern as a
    // float without breaking the aliasing rules.
    uint32_t word = static_cast<uint32_t>(bits);
    float value = 0;
    std::memcpy(&value, &word, sizeof value);
    return value;
  }
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The integer a label is keyed by.
int64_t LabelKey(const Signal& signal, uint64_t bits) {
  // 4 signed bits of 0xE have their top bit set, so the bits above the mask are filled with ones,
  // which gives -2. An unsigned 64-bit value keeps its bit pattern, as LabelValue stores it.
  if (signal.isSigned && signal.length < 64 && (bits >> (signal.length - 1)) != 0) {
    return static_cast<int64_t>(bits | ~signal.mask);
  }
  return static_cast<int64_t>(bits);
}

const std::string* FindLabel(const Signal& signal, uint64_t bits) {
  if (signal.labels.empty() || signal.type != ValueType::kInteger) return nullptr;
  int64_t key = LabelKey(signal, bits);
  if (!signal.labelIndex.empty()) {
    // Unsigned subtraction turns a key below labelBase into a huge slot, so the one comparison
    // covers both ends.
    uint64_t slot = static_cast<uint64_t>(key) - static_cast<uint64_t>(signal.labelBase);
    if (slot >= signal.labelIndex.size()) return nullptr;
    int32_t index = signal.labelIndex[slot];
    return index < 0 ? nullptr : &signal.labels[static_cast<std::size_t>(index)].label;
  }
  auto it = std::lower_bound(signal.labels.begin(), signal.labels.end(), key,
                             [](const ValueLabel& label, int64_t raw) { return label.raw < raw; });
  return it != signal.labels.end() && it->raw == key ? &it->label : nullptr;
}

// Ranges include both ends. `muxBits` are the multiplexer's raw bits, taken as unsigned and before
// factor and offset.
bool Selects(const Signal& signal, uint64_t muxBits) {
  for (const MuxRange& range : signal.muxValues) {
    if (muxBits >= range.low && muxBits <= range.high) return true;
  }
  return false;
}

std::string MessageKey(const Message& message) {
  // 32 bits need at most 8 hex digits, so the conversion cannot run out of room.
  char text[16];
  auto [end, error] = std::to_chars(text, text + sizeof text, message.id, 16);
  (void)error;
  std::string hex(text, end);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return (message.extended ? "extended 0x" : "0x") + hex;
}

}  // namespace

std::string ParseError::Text() const {
  if (line == 0) return file + ": " + what;
  return file + " line " + std::to_string(line) + ": " + what;
}

// The database is assigned only once Run has finished, so a failure part of the way hands out no
// half-read one. The size limit is checked before any parsing.
ParseResult ParseDbc(std::string_view text, std::string_view fileName) {
  ParseResult result;
  result.error.file = std::string(fileName);
  if (text.size() > kMaxFileBytes) {
    result.error.what = "larger than " + std::to_string(kMaxFileBytes >> 20) +
                        " MiB, more than a DBC file this tool reads";
    return result;
  }
  try {
    Parser parser(text, fileName);
    result.database = parser.Run();
  } catch (const Failure& failure) {
    result.error.line = failure.line;
    result.error.what = failure.what;
  }
  return result;
}

// Looks for every conflict before it changes anything, so both databases are as they were when an
// error text comes back. Conflicts inside `from` are not looked for, as the parser refuses those.
// The two maps point into into.messages and must not be used once messages are appended.
std::optional<std::string> Merge(Database& into, Database&& from) {
  std::unordered_map<uint64_t, const Message*> byId;
  std::unordered_map<std::string_view, const Message*> byName;
  for (const Message& have : into.messages) {
    // The extended flag sits above the 32 identifier bits, so standard and extended 0x123 have
    // different keys.
    byId[(uint64_t{have.extended} << 32) | have.id] = &have;
    byName[have.name] = &have;
  }
  for (const Message& message : from.messages) {
    auto id = byId.find((uint64_t{message.extended} << 32) | message.id);
    if (id != byId.end()) {
      return "message " + message.name + " (" + MessageKey(message) + ") in " + message.file +
             " has the identifier of message " + id->second->name + " in " + id->second->file;
    }
    auto name = byName.find(message.name);
    if (name != byName.end()) {
      const Message& have = *name->second;
      return "message " + message.name + " (" + MessageKey(message) + ") in " + message.file +
             " has the name of message " + have.name + " (" + MessageKey(have) + ") in " +
             have.file;
    }
  }
  if (into.version.empty()) into.version = from.version;
  for (std::string& node : from.nodes) {
    if (std::find(into.nodes.begin(), into.nodes.end(), node) == into.nodes.end()) {
      into.nodes.push_back(std::move(node));
    }
  }
  for (Message& message : from.messages) into.messages.push_back(std::move(message));
  // Appending breaks the order FindMessage's binary search depends on, so it is restored here.
  std::sort(into.messages.begin(), into.messages.end(), [](const Message& a, const Message& b) {
    return std::pair(a.extended, a.id) < std::pair(b.extended, b.id);
  });
  for (std::string& file : from.files) into.files.push_back(std::move(file));
  return std::nullopt;
}

// A binary search that needs the order Finish and Merge leave. lower_bound gives the first message
// not below the key, so an exact match still has to be checked. The pointer holds as long as
// database.messages is unchanged.
const Message* FindMessage(const Database& database, uint32_t id, bool extended) {
  auto it =
      std::lower_bound(database.messages.begin(), database.messages.end(), std::pair(extended, id),
                       [](const Message& m, std::pair<bool, uint32_t> key) {
                         return std::pair(m.extended, m.id) < key;
                       });
  if (it == database.messages.end() || it->id != id || it->extended != extended) return nullptr;
  return &*it;
}

// Messages are not ordered by name, so they are walked in turn.
const Message* FindMessageByName(const Database& database, std::string_view name) {
  for (const Message& message : database.messages) {
    if (message.name == name) return &message;
  }
  return nullptr;
}

// Leaves the signals present in the frame at the front of `out`, in the message's own order, and
// returns their number. `capacity` must cover all signals even when fewer come out, because out[i]
// is also the working slot of signal i; a smaller one gives 0. The slots point into `message`,
// which must outlive them.
std::size_t Decode(const Message& message, const uint8_t* data, std::size_t length,
                   DecodedSignal* out, std::size_t capacity) {
  std::size_t count = message.signals.size();
  if (capacity < count) return 0;
  uint64_t little = 0;
  uint64_t big = 0;
  bool word = length >= 8;
  if (word) {
    // Byte 0 ends up lowest in `little` and highest in `big`, so a signal of either order within 8
    // bytes takes one shift and one mask.
    for (int b = 7; b >= 0; --b) little = (little << 8) | data[b];
    for (int b = 0; b < 8; ++b) big = (big << 8) | data[b];
  }
  if (word && !message.multiplexed && message.usedBytes <= 8) {
    // The common case: every signal present, each from one of the two words.
    const uint64_t words[2] = {little, big};
    for (std::size_t i = 0; i < count; ++i) {
      const Signal& signal = message.signals[i];
      // For start 7, length 12, big-endian, and a frame that begins AB CD, wordShift 52 leaves
      // 0xABC.
      uint64_t bits =
          (words[signal.order == ByteOrder::kBigEndian] >> signal.wordShift) & signal.mask;
      DecodedSignal& slot = out[i];
      slot.signal = &signal;
      slot.bits = bits;
      slot.raw = RawOf(signal, bits);
      slot.physical = slot.raw * signal.factor + signal.offset;
      slot.label = signal.labels.empty() ? nullptr : FindLabel(signal, bits);
    }
    return count;
  }
  // out[i] holds signal i while multiplexers are looked at; absent ones have no signal.
  for (uint16_t index : message.decodeOrder) {
    const Signal& signal = message.signals[index];
    DecodedSignal& slot = out[index];
    slot.signal = nullptr;
    // A frame shorter than the message loses the signals it cuts off and, through the next test,
    // those that they select.
    if (signal.lastByte >= length) continue;
    if (signal.multiplexer >= 0) {
      // decodeOrder has already settled the multiplexer's slot. An absent multiplexer hides its
      // signals, so absence passes down a whole chain.
      const DecodedSignal& mux = out[signal.multiplexer];
      if (mux.signal == nullptr || !Selects(signal, mux.bits)) continue;
    }
    uint64_t bits = 0;
    bool bigEndian = signal.order == ByteOrder::kBigEndian;
    if (word && signal.lastByte < 8) {
      bits = ((bigEndian ? big : little) >> signal.wordShift) & signal.mask;
    } else {
      bits = Load(data, signal.firstByte, signal.lastByte, bigEndian, signal.shift, signal.mask);
    }
    slot.signal = &signal;
    slot.bits = bits;
    slot.raw = RawOf(signal, bits);
    slot.physical = slot.raw * signal.factor + signal.offset;
    slot.label = FindLabel(signal, bits);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (out[i].signal == nullptr) continue;
    // Present signals move down over absent ones. `kept` is never above i, so no slot is
    // overwritten before it is read. From here on a slot's position no longer tells the signal's
    // index.
    if (kept != i) out[kept] = out[i];
    ++kept;
  }
  return kept;
}

// Splits NAME=VALUE at the first '=', so a label may contain one. A value that reads as a number
// from end to end is taken as one; anything else is kept as a label for Encode to look up.
// Trim=-0x10 gives -16 with `whole` 16 and `negative` set, and Gear=Reverse gives a label. An
// empty name or value gives nothing.
std::optional<SignalValue> ParseSignalValue(std::string_view text) {
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  SignalValue value;
  value.name = std::string(text.substr(0, equals));
  std::string_view given = text.substr(equals + 1);
  if (given.empty()) return std::nullopt;
  std::string_view number = given;
  bool negative = false;
  if (!number.empty() && (number[0] == '-' || number[0] == '+')) {
    negative = number[0] == '-';
    number.remove_prefix(1);
  }
  bool hex = number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X');
  if (hex) number.remove_prefix(2);
  uint64_t whole = 0;
  auto [wholeEnd, wholeError] =
      std::from_chars(number.data(), number.data() + number.size(), whole, hex ? 16 : 10);
  // One sign was already removed, so a second, as in --5, makes the text a label.
  if (!number.empty() && number[0] != '-' && number[0] != '+' && wholeError == std::errc() &&
      wholeEnd == number.data() + number.size()) {
    value.number = negative ? -static_cast<double>(whole) : static_cast<double>(whole);
    // Keeps all 64 bits for WholeToBits, where the double rounds integers above 2^53.
    value.whole = whole;
    value.negative = negative;
    return value;
  }
  if (!hex && !number.empty() && number[0] != '-' && number[0] != '+') {
    double parsed = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    // Integers too large for uint64_t come here as well and get no `whole`. from_chars also reads
    // inf and nan; isfinite leaves those to be labels.
    if (!number.empty() && error == std::errc() && end == number.data() + number.size() &&
        std::isfinite(parsed)) {
      value.number = negative ? -parsed : parsed;
      return value;
    }
  }
  value.label = std::string(given);
  return value;
}

namespace {

// The raw bits of a physical value, or an error.
std::optional<uint64_t> ToBits(const Signal& signal, double raw, std::string* why) {
  if (signal.type == ValueType::kFloat) {
    float value = static_cast<float>(raw);
    if (std::isinf(value) && !std::isinf(raw)) {
      *why = "it is beyond what a float holds";
      return std::nullopt;
    }
    uint32_t word = 0;
    std::memcpy(&word, &value, sizeof word);
    return word;
  }
  if (signal.type == ValueType::kDouble) {
    uint64_t bits = 0;
    std::memcpy(&bits, &raw, sizeof bits);
    return bits;
  }
  // In the default rounding mode a tie goes to the even neighbour: 2.5 becomes 2 and 3.5 becomes
  // 4.
  double rounded = std::nearbyint(raw);
  // 8 bits give -128 to 127 when signed and 0 to 255 when unsigned.
  double low = signal.isSigned ? -std::ldexp(1.0, signal.length - 1) : 0.0;
  double high =
      signal.isSigned ? std::ldexp(1.0, signal.length - 1) - 1 : std::ldexp(1.0, signal.length) - 1;
  // The test is negated so that NaN, for which both comparisons are false, is refused too.
  if (!(rounded >= low && rounded <= high)) {
    *why = "its raw value " + FormatValue(rounded) + " is outside what " +
           std::to_string(signal.length) + (signal.isSigned ? " signed" : " unsigned") +
           " bits hold (" + FormatValue(low) + " to " + FormatValue(high) + ")";
    return std::nullopt;
  }
  if (signal.isSigned) {
    // 2^63 - 1 is not a double: the top of a 64-bit signed range is clamped to it.
    int64_t value = rounded >= 9.2233720368547758e18 ? INT64_MAX : static_cast<int64_t>(rounded);
    return static_cast<uint64_t>(value) & signal.mask;
  }
  // For 64 bits `high` rounds up to 2^64, so a raw value of 2^64 gets this far; casting it would
  // be undefined, hence the clamp.
  return rounded >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<uint64_t>(rounded);
}

// A whole raw value, exactly: the same limits as ToBits without the detour through a double.
std::optional<uint64_t> WholeToBits(const Signal& signal, uint64_t magnitude, bool negative,
                                    std::string* why) {
  unsigned length = signal.length;
  bool fits = false;
  if (signal.isSigned) {
    // For 8 bits the limit is 128, so -128 fits and 128 does not.
    uint64_t limit = uint64_t{1} << (length - 1);  // -limit .. limit - 1
    fits = negative ? magnitude <= limit : magnitude < limit;
  } else {
    // -0 counts as 0 for an unsigned signal; any other negative value does not fit.
    fits = (!negative || magnitude == 0) && (magnitude & ~signal.mask) == 0;
  }
  if (!fits) {
    return ToBits(signal,
                  negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude),
                  why);  // which words the refusal
  }
  // Negation in unsigned arithmetic: magnitude 1 becomes 64 ones, of which the mask leaves 0xFF
  // for 8 bits.
  uint64_t bits = negative ? ~magnitude + 1 : magnitude;
  return bits & signal.mask;
}

}  // namespace

// Works in passes: given values to bits, start values for the rest, which signals are present, and
// last the bytes. A failure returns before `data` is filled, so an error comes without a partial
// frame. Giving a signal does not set its multiplexer; that must be given too, or already select
// the signal by its start value or 0.
EncodeResult Encode(const Message& message, const std::vector<SignalValue>& values) {
  EncodeResult result;
  std::size_t count = message.signals.size();
  std::vector<uint64_t> bits(count, 0);
  std::vector<bool> given(count, false);
  auto fail = [&](std::string why) {
    result.error = std::move(why);
    return result;
  };
  for (const SignalValue& value : values) {
    std::size_t index = count;
    for (std::size_t s = 0; s < count; ++s) {
      if (message.signals[s].name == value.name) index = s;
    }
    if (index == count) return fail("message " + message.name + " has no signal " + value.name);
    if (given[index]) return fail("signal " + value.name + " is given twice");
    given[index] = true;
    const Signal& signal = message.signals[index];
    std::string why;
    std::optional<uint64_t> encoded;
    if (!value.number) {
      const ValueLabel* found = nullptr;
      for (const ValueLabel& label : signal.labels) {
        if (label.label == value.label) found = &label;
      }
      if (found == nullptr) {
        std::string known;
        for (std::size_t i = 0; i < signal.labels.size() && i < 8; ++i) {
          known += (i == 0 ? "" : ", ") + signal.labels[i].label;
        }
        if (signal.labels.size() > 8) known += ", ...";
        return fail("'" + value.label + "' is neither a number nor a label of signal " +
                    signal.name +
                    (known.empty() ? " (it has no value table)" : " (" + known + ")"));
      }
      // A label stands for a raw value, so range, factor and offset do not apply to it.
      encoded = ToBits(signal, static_cast<double>(found->raw), &why);
    } else {
      double physical = *value.number;
      // A maximum that is not above the minimum, as in [0|0], sets no limit. The slack takes in
      // the rounding of decimal fractions; for 0 to 100 it is 1e-7.
      if (signal.maximum > signal.minimum) {
        double slack = 1e-9 * std::max(1.0, std::fabs(signal.maximum - signal.minimum));
        if (physical < signal.minimum - slack || physical > signal.maximum + slack) {
          return fail("signal " + signal.name + " = " + FormatValue(physical) +
                      " is outside its range [" + FormatValue(signal.minimum) + "|" +
                      FormatValue(signal.maximum) + "]");
        }
      }
      if (signal.factor == 0) return fail("signal " + signal.name + " has a factor of 0");
      // With factor 1 and offset 0 the given integer is the raw value, so it can stay exact.
      // Otherwise the scaling is undone: with factor 0.5 and offset -40, a value of 25 becomes (25
      // + 40) / 0.5 = 130.
      if (value.whole && signal.type == ValueType::kInteger && signal.factor == 1 &&
          signal.offset == 0) {
        encoded = WholeToBits(signal, *value.whole, value.negative, &why);
      } else {
        encoded = ToBits(signal, (physical - signal.offset) / signal.factor, &why);
      }
    }
    if (!encoded) return fail("signal " + signal.name + " cannot take that value: " + why);
    bits[index] = *encoded;
  }
  for (std::size_t s = 0; s < count; ++s) {
    const Signal& signal = message.signals[s];
    if (given[s] || !signal.startValue) continue;
    std::string why;
    // A start value is raw, so it is not scaled. It is set before presence is worked out, because
    // a multiplexer that was not given selects by its start value, or by 0 without one.
    std::optional<uint64_t> encoded = ToBits(signal, *signal.startValue, &why);
    if (!encoded) {
      return fail("the start value of signal " + signal.name + " does not fit: " + why +
                  "; give the signal a value");
    }
    bits[s] = *encoded;
  }
  std::vector<bool> present(count, false);
  for (uint16_t index : message.decodeOrder) {
    const Signal& signal = message.signals[index];
    present[index] = signal.multiplexer < 0 ||
                     (present[static_cast<std::size_t>(signal.multiplexer)] &&
                      Selects(signal, bits[static_cast<std::size_t>(signal.multiplexer)]));
    // Only a multiplexed signal can be absent, so its multiplexer index is valid in this branch.
    if (given[index] && !present[index]) {
      const Signal& mux = message.signals[static_cast<std::size_t>(signal.multiplexer)];
      return fail("signal " + signal.name + " is not sent when multiplexer " + mux.name + " is " +
                  std::to_string(bits[static_cast<std::size_t>(signal.multiplexer)]) +
                  " (it needs " + mux.name + " = " + std::to_string(signal.muxValues[0].low) + ")");
    }
  }
  // Zeroed first, so bits that belong to no signal are sent as 0. Absent signals are not stored,
  // as signals selected by different values may share the same bits.
  result.data.assign(message.length, 0);
  for (std::size_t s = 0; s < count; ++s) {
    if (present[s]) Store(result.data.data(), message.signals[s], bits[s]);
  }
  return result;
}

std::string FormatValue(double value) {
  if (value == 0) value = 0;  // no "-0"
  char text[40];
  // 15 significant digits hide the noise of scaling: 0.1 + 0.2 prints as 0.3. The longest such
  // text stays well below 40 characters.
  auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);
  (void)error;
  return std::string(text, end);
}

// Goes through the text to reach the double nearest to the 15-digit decimal, so
// 0.30000000000000004 becomes 0.3.
double RoundValue(double value) {
  std::string text = FormatValue(value);
  double rounded = value;
  std::from_chars(text.data(), text.data() + text.size(), rounded);
  return rounded;
}

// Takes the slots as Decode returns them, with `signal` set in each of the first `count`. The
// result looks like ` :: Engine(Speed: 12.5 km/h, Gear: Reverse)`; with no signals the parentheses
// stay empty.
std::string Annotation(const Message& message, const DecodedSignal* decoded, std::size_t count) {
  std::string out = " :: " + message.name + "(";
  for (std::size_t i = 0; i < count; ++i) {
    const DecodedSignal& one = decoded[i];
    if (i > 0) out += ", ";
    out += one.signal->name;
    out += ": ";
    // A label stands in place of both the number and the unit.
    if (one.label != nullptr) {
      out += *one.label;
    } else {
      out += FormatValue(one.physical);
      if (!one.signal->unit.empty()) out += " " + one.signal->unit;
    }
  }
  out += ")";
  return out;
}

}  // namespace qlcli::dbc
