// The DBC reader: a recursive descent over the characters, one statement at a time.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "dbc.h"
#include "dbc_layout.h"
#include "escape_text.h"

namespace qlcli::dbc {
namespace {
// In a BO_ identifier bit 31 marks the 29-bit extended kind, so 2147484672 (0x80000400) is
// extended identifier 0x400, while plain 1024 is the standard one.
constexpr uint32_t kExtendedBit = 0x80000000u;
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFFu;
constexpr uint32_t kMaxStandardId = 0x7FFu;
// This value has bit 30 set besides bit 31, so MessageStatement has to recognise it before the
// range checks, which would otherwise reject it.
constexpr uint32_t kIndependentSignals = 0xC0000000u;

// Thrown by the Fail functions. When strict it travels up to ParseDbc; when tolerated Run catches
// it and turns it into a warning, unless it is fatal.
struct Failure {
  std::size_t line;
  std::string what;
  bool fatal = false;  // a limit of the reader: the file is refused even when tolerated
};

// The keywords that begin a statement: a line starting with one ends a statement left open.
bool IsKeyword(std::string_view word) {
  // StartsStatement relies on this list to find where a broken statement stops, so a keyword not
  // listed here is swallowed by the unfinished statement before it.
  static constexpr std::string_view kKeywords[] = {
      "VERSION",       "NS_",         "BS_",         "BU_",
      "BO_",           "SG_",         "VAL_TABLE_",  "VAL_",
      "CM_",           "BA_DEF_",     "BA_DEF_DEF_", "BA_",
      "SIG_VALTYPE_",  "SG_MUL_VAL_", "BO_TX_BU_",   "EV_",
      "ENVVAR_DATA_",  "SGTYPE_",     "SGTYPE_VAL_", "SIG_GROUP_",
      "SIG_TYPE_REF_", "BA_DEF_REL_", "BA_REL_",     "BA_DEF_DEF_REL_",
      "BU_SG_REL_",    "BU_EV_REL_",  "BU_BO_REL_",  "FILTER",
      "CAT_DEF_",      "CAT_",        "EV_DATA_",    "ENVVAR_DATA_",
      "SIG_GROUP_",    "BA_SGTYPE_",  "VAL_TABLE_"};
  for (std::string_view keyword : kKeywords) {
    if (word == keyword) return true;
  }
  return false;
}

// Bytes from 0x80 up count as name characters, so names in UTF-8 stay whole. The parameter is
// unsigned because plain char may be negative for those bytes; callers cast first.
bool IsNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// A reference from a later statement to a signal: the raw identifier as written and a name.
struct SignalRef {
  uint32_t rawId = 0;
  std::string signal;
};

// One SG_MUL_VAL_ statement, kept by name until ResolveMultiplexing can turn both names into
// signal indices. The line is kept for messages raised that late.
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
  std::optional<uint64_t> value;  // mN
};

// Run reads statement after statement and hands each keyword to Statement. BO_ and SG_ build up
// messages_ with marks_ and lines_ in step; later statements find their target through byRawId_.
// Anything that depends on several statements, such as placement, defaults, label order and
// multiplexing, waits for Finish. The cursor is pos_ with line_, and end_ bounds it: when
// tolerated, end_ is narrowed to one statement so that a broken one cannot consume its neighbours.
class Parser {
 public:
  Parser(std::string_view text, std::string_view file, bool strict, ParseResult& result)
      : text_(text), file_(file), strict_(strict), result_(result), end_(text.size()) {}

  // To be called once, since the end moves the database and the messages out. When strict the
  // first Failure leaves this loop; when tolerated only a fatal one does.
  Database Run() {
    while (true) {
      SkipSpace();
      if (AtEnd()) break;
      if (Rest().substr(0, 2) == "//") {  // a comment line some writers leave
        SkipLine();
        continue;
      }
      std::size_t line = line_;
      if (strict_) {
        std::string_view word = Word();
        if (word.empty()) Fail("expected a keyword such as BO_ or SG_");
        Statement(word, line);
        continue;
      }
      // Tolerated: a statement ends at its ';' or at the next line that begins one, and one
      // that cannot be read is skipped with a warning.
      statementStart_ = pos_;
      statementLine_ = line;
      std::size_t extent = Extent(pos_);
      // Peeked at before Word() because Word() itself can throw on an overlong name, and the
      // handler below still needs a word for its message.
      std::string_view word = WordAt(pos_);
      if (word != "NS_") end_ = extent;  // the keyword list's lines begin with keywords
      try {
        word = Word();
        statementWord_ = word;
        if (word.empty()) Fail("expected a keyword such as BO_ or SG_");
        Statement(word, line);
      } catch (const Failure& failure) {
        if (failure.fatal) throw;
        // The whole text is opened again before moving on; the narrowed end belonged to the failed
        // statement only.
        end_ = text_.size();
        Warn(failure.line,
             failure.what + "; " +
                 (word.empty() || !IsKeyword(word) ? std::string("the line")
                                                   : "the " + std::string(word) + " statement") +
                 " skipped");
        if (word == "BO_") current_ = &scratch_;  // its signals go with it
        // On at the next line that begins a statement: text the failed statement seemed to
        // hold (an unclosed quote) is not trusted to belong to it.
        MoveTo(std::min(extent, NextStatement(statementLine_)));
      }
      // A statement may finish short of its extent. What is left is then read by the next round as
      // a statement of its own, and warned about if it is none.
      end_ = text_.size();
    }
    Finish();
    return std::move(db_);
  }

 private:
  // ---- characters ------------------------------------------------------------------------
  bool AtEnd() const { return pos_ >= end_; }
  // Yields a zero character at the end, so callers can compare or test for a digit without asking
  // AtEnd first.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  std::string_view Rest() const { return text_.substr(pos_); }

  // Whoever steps over a newline must count it in line_; here that happens for all white space
  // between tokens.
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
  // Moves past blanks but leaves the newline in place. BU_ lists, the sender and the receivers
  // have no closing mark, so the line's end is what ends them.
  bool AtLineEnd() {
    SkipBlanks();
    return AtEnd() || Peek() == '\n';
  }
  // Stops on the newline rather than after it, so that SkipSpace or the NS_ loop counts the line.
  void SkipLine() {
    while (!AtEnd() && text_[pos_] != '\n') ++pos_;
  }

  // Builds the "expected ..., found ..." message from the text at pos_. Callers that have already
  // consumed the bad token move pos_ back first, so that the token itself is quoted.
  [[noreturn]] void Fail(const std::string& expected) {
    SkipBlanks();
    std::string found;
    if (AtEnd()) {
      found = "the end of the file";
    } else if (Peek() == '\n') {
      found = "the end of the line";
    } else {
      // Quotes up to the next blank or line end and at most 24 bytes, then adds continuation bytes
      // so that a UTF-8 character is not cut. A two-byte character starting at the 24th byte makes
      // it 25.
      std::size_t end = pos_;
      while (end < end_ && end - pos_ < 24 && text_[end] != '\n' && text_[end] != '\r' &&
             (end == pos_ || (text_[end] != ' ' && text_[end] != '\t'))) {
        ++end;
      }
      // Not inside a character of more than one byte.
      while (end < end_ && end > pos_ &&
             (static_cast<unsigned char>(text_[end]) & 0xC0u) == 0x80u) {
        ++end;
      }
      found = "'" + std::string(text_.substr(pos_, end - pos_)) + "'";
    }
    throw Failure{line_, expected + ", found " + found};
  }
  [[noreturn]] void FailAt(std::size_t line, std::string what) {
    throw Failure{line, std::move(what)};
  }
  // A limit of the reader: never skipped.
  [[noreturn]] void FailLimit(std::size_t line, std::string what) {
    throw Failure{line, std::move(what), true};
  }

  // Something the file says that cannot be used: refused when strict, else a warning.
  void Skip(std::size_t line, const std::string& why, const std::string& skipped) {
    if (strict_) FailAt(line, why);
    Warn(line, why + "; " + skipped + " skipped");
  }
  void Warn(std::size_t line, std::string what) {
    // The count goes on after the list is full; WarningLines reports the difference.
    ++result_.warningCount;
    if (result_.warnings.size() < kMaxWarningsKept) {
      result_.warnings.push_back({std::string(file_), line, std::move(what)});
    }
  }
  // A ';' statement that reached its end without one: taken as it is, with a warning.
  bool OpenEnd() {
    if (strict_ || !AtEnd()) return false;
    std::size_t last = statementLine_;
    for (std::size_t i = statementStart_; i < pos_ && i < text_.size(); ++i) {
      last += text_[i] == '\n';
    }
    Warn(statementLine_, "the " + std::string(statementWord_) +
                             " statement has no ';' (taken to end " +
                             (end_ >= text_.size() ? std::string("at the end of the file")
                                                   : "on line " + std::to_string(last)) +
                             ")");
    return true;
  }
  // Takes the closing ';' of a statement, or accepts its absence through OpenEnd. Callers store
  // what they read only after this returns, so a statement that fails here changes nothing.
  void ExpectEnd(const char* what) {
    SkipSpace();
    if (Peek() == ';') {
      ++pos_;
      return;
    }
    if (OpenEnd()) return;
    Fail(std::string("expected ") + what);
  }

  // ---- statement boundaries (tolerant reading) ---------------------------------------------
  std::string_view WordAt(std::size_t at) const {
    std::size_t end = at;
    while (end < text_.size() && IsNameChar(static_cast<unsigned char>(text_[end]))) ++end;
    return text_.substr(at, end - at);
  }
  // Whether the line starting at `at` begins with a keyword.
  bool StartsStatement(std::size_t at) const {
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t')) ++at;
    return IsKeyword(WordAt(at));
  }
  // The end of the statement starting at `at`: past its ';', or the line end before the next
  // line that begins a statement, quoted text (which may span lines) not looked into.
  std::size_t Extent(std::size_t at) const {
    std::string_view word = WordAt(at);
    // In these statements quoted text stays on one line, so an open quote is dropped at the
    // newline. In the others, such as CM_ and BA_, the text may span lines and a keyword inside it
    // must not end the statement.
    bool spansLines = word != "BO_" && word != "SG_" && word != "VAL_" && word != "VAL_TABLE_" &&
                      word != "VERSION" && word != "BU_";
    bool quoted = false;
    for (std::size_t i = at; i < text_.size(); ++i) {
      char c = text_[i];
      // Cleared before the tests below, so that this same newline can still end the statement if a
      // keyword follows it.
      if (quoted && c == '\n' && !spansLines) quoted = false;
      if (quoted) {
        // The character after a backslash is passed over, so an escaped quote does not close the
        // text.
        if (c == '\\' && i + 1 < text_.size()) {
          ++i;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ';') {
        return i + 1;
      } else if (c == '\n' && StartsStatement(i + 1)) {
        // The newline is left outside the extent; SkipSpace steps over and counts it in the next
        // round.
        return i;
      }
    }
    return text_.size();
  }
  // The start of the first line after `line` that begins a statement.
  std::size_t NextStatement(std::size_t line) const {
    std::size_t at = statementStart_;
    std::size_t current = statementLine_;
    while (at < text_.size() && current <= line) {
      if (text_[at++] == '\n') ++current;
    }
    while (at < text_.size() && !StartsStatement(at)) {
      while (at < text_.size() && text_[at] != '\n') ++at;
      if (at < text_.size()) ++at;
    }
    return at;
  }
  // Recounts line_ from the statement's start, because the failed attempt may have moved the
  // cursor and the line to anywhere within the extent.
  void MoveTo(std::size_t target) {
    pos_ = statementStart_;
    line_ = statementLine_;
    for (; pos_ < target; ++pos_) line_ += text_[pos_] == '\n';
  }

  // Returns a view into the text, empty when the next character cannot be part of a name. Callers
  // can therefore step back by the word's size to point an error at it.
  std::string_view Word() {
    SkipSpace();
    std::size_t start = pos_;
    while (!AtEnd() && IsNameChar(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // An overlong name is an ordinary failure, not a reader limit, so when tolerated only its
    // statement is lost.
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
  // White space is consumed even when the character is not there, newlines included.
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
    if (Peek() == 'e' || Peek() == 'E') {
      // The exponent counts only with a digit behind it. For 5e+ the cursor returns to the e and
      // the number is 5.
      std::size_t mark = pos_++;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!std::isdigit(static_cast<unsigned char>(Peek()))) {
        pos_ = mark;
      } else {
        while (std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
      }
    }
    std::string_view number = text_.substr(start, pos_ - start);
    // from_chars does not accept a leading plus sign.
    if (!number.empty() && number[0] == '+') number.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Besides malformed text this refuses values out of double's range, such as 1e999, so factors,
    // offsets and ranges are finite.
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
      pos_ = start;
      Fail(std::string("expected ") + what);
    }
    return value;
  }
  // Takes digits only, without a sign. No digits, a value beyond 64 bits and a value above `max`
  // all fail, with the cursor put back so that the message quotes the number.
  uint64_t Unsigned(const char* what, uint64_t max) {
    SkipSpace();
    std::size_t start = pos_;
    while (std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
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
    // The signed reading goes first, so ordinary and negative values need no second attempt.
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc() && end == number.data() + number.size()) return value;
    // Reached when the text does not fit int64_t. 18446744073709551615 is read here and becomes
    // -1; a negative number too small fails again, as the unsigned conversion takes no minus sign.
    uint64_t wide = 0;
    auto [wideEnd, wideError] = std::from_chars(number.data(), number.data() + number.size(), wide);
    if (wideError == std::errc() && wideEnd == number.data() + number.size()) {
      return static_cast<int64_t>(wide);
    }
    pos_ = start;
    Fail("expected a raw value (an integer)");
  }
  uint32_t RawId() { return static_cast<uint32_t>(Unsigned("a message identifier", 0xFFFFFFFF)); }

  // Quoted text; only comments and attribute values span lines (a unit, a label or a name that
  // reaches the line's end has lost its closing quote).
  std::string Quoted(const char* what, bool spansLines = false) {
    SkipSpace();
    if (Peek() != '"') Fail(std::string("expected ") + what + " in double quotes");
    std::size_t openLine = line_;
    ++pos_;
    std::string out;
    while (true) {
      if (AtEnd() || (!spansLines && Peek() == '\n')) {
        FailAt(openLine, std::string("the quoted ") + what + " never ends ('\"')");
      }
      char c = text_[pos_++];
      if (c == '"') break;
      if (c == '\n') ++line_;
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
      // A ';' inside quotes does not end the statement, so quoted text is read as a unit; Quoted
      // counts its newlines.
      if (c == '"') {
        Quoted("text", true);
        continue;
      }
      if (c == '\n') ++line_;
      ++pos_;
    }
    if (OpenEnd()) return;
    FailAt(line, "expected ';' ending the " + std::string(keyword) + " statement begun here");
  }

  // ---- statements ------------------------------------------------------------------------
  void Statement(std::string_view word, std::size_t line) {
    if (word == "VERSION") {
      db_.version = Quoted("version text");
    } else if (word == "NS_") {
      // The keyword list: indented lines after "NS_ :".
      SkipLine();
      // Each round starts on a newline. The list goes on over blank and indented lines, and a line
      // with text in its first column ends it.
      while (!AtEnd()) {
        std::size_t lineStart = ++pos_;  // past the '\n'
        ++line_;
        SkipBlanks();
        bool blank = AtEnd() || Peek() == '\n';
        if (!blank && pos_ == lineStart) {
          // Steps back onto the newline and uncounts it, since SkipSpace will pass and count it
          // again.
          pos_ = lineStart - 1;  // the next statement begins on this line
          --line_;
          break;
        }
        SkipLine();
      }
    } else if (word == "BS_") {
      SkipLine();
    } else if (word == "BU_") {
      Expect(':', "':' after BU_");
      while (!AtLineEnd()) db_.nodes.push_back(Name("a node name"));
    } else if (word == "BO_") {
      MessageStatement(line);
    } else if (word == "SG_") {
      SignalStatement(line);
    } else if (word == "VAL_TABLE_") {
      // Named tables serve the editors; signals carry their own labels (VAL_).
      ValueTable table;
      table.name = Name("the value table's name");
      table.labels = Labels();
      db_.valueTables.push_back(std::move(table));
    } else if (word == "VAL_") {
      SkipSpace();
      // An identifier starts with a digit, an environment variable's name does not; that alone
      // tells the two forms of VAL_ apart.
      if (!std::isdigit(static_cast<unsigned char>(Peek()))) {
        SkipStatement(word, line);  // the labels of an environment variable
        return;
      }
      uint32_t rawId = RawId();
      std::string signal = Name("a signal name");
      std::vector<ValueLabel> labels = Labels();
      // Replaces labels from an earlier VAL_ for the same signal. They stay in file order until
      // Finish sorts them.
      if (Signal* found = FindSignal(rawId, signal)) found->labels = std::move(labels);
    } else if (word == "CM_") {
      Comment();
    } else if (word == "BA_DEF_DEF_") {
      std::string name = Quoted("the attribute name");
      SkipSpace();
      if (Peek() == '"') {
        Quoted("the attribute value", true);
      } else {
        double value = Number("the attribute's default value");
        // Of all attribute defaults only these two are kept. Finish applies them, so it does not
        // matter whether messages come before or after them.
        if (name == "GenMsgCycleTime") cycleDefault_ = value;
        if (name == "GenSigStartValue") startDefault_ = value;
      }
      ExpectEnd("';' after the attribute default");
    } else if (word == "BA_") {
      Attribute();
    } else if (word == "SIG_VALTYPE_") {
      uint32_t rawId = RawId();
      std::string signal = Name("a signal name");
      // The colon is optional here.
      Accept(':');
      uint64_t kind = Unsigned("the value type 0 (integer), 1 (float) or 2 (double)", 2);
      ExpectEnd("';' after the value type");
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
      do {
        MuxRange range;
        range.low = Unsigned("a multiplexer value range such as 3-5", UINT64_MAX);
        Expect('-', "'-' in a multiplexer value range such as 3-5");
        range.high = Unsigned("the range's upper end", UINT64_MAX);
        // Equal ends are allowed: 3-3 selects the single value 3.
        if (range.high < range.low) FailAt(line_, "a multiplexer value range that runs backwards");
        if (ref.ranges.size() >= kMaxMuxRanges) {
          FailLimit(line_, "more than " + std::to_string(kMaxMuxRanges) + " multiplexer ranges");
        }
        ref.ranges.push_back(range);
      } while (Accept(','));
      ExpectEnd("',' or ';' after a multiplexer value range");
      // Not resolved here: the indices are only final once Finish has dropped the signals that do
      // not fit.
      muxRefs_.push_back(std::move(ref));
    } else if (std::all_of(word.begin(), word.end(),
                           [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; })) {
      // Every other section (BO_TX_BU_, SIG_GROUP_, EV_, ENVVAR_DATA_, BA_DEF_, ...).
      SkipStatement(word, line);
    } else {
      // Back to the start of the word, so that Fail quotes it as what was found.
      pos_ -= word.size();
      Fail("expected a keyword such as BO_ or SG_");
    }
  }

  // Reads the whole BO_ line before judging it. Identifier and name must both be unique; only an
  // accepted message becomes the target of the SG_ lines that follow.
  void MessageStatement(std::size_t line) {
    uint32_t rawId = RawId();
    std::string name = Name("the message name");
    Expect(':', "':' after the message name");
    uint64_t length = Unsigned("the message length in bytes (0 to 64)", kMaxMessageBytes);
    std::string sender;
    // The sender may be missing; it is looked for on the same line only, or the next line's
    // keyword would be taken for it.
    if (!AtLineEnd()) sender = Name("the sender's node name");
    // Until the message is taken, its signals are read and dropped.
    scratch_ = Message();
    current_ = &scratch_;
    bool extended = (rawId & kExtendedBit) != 0;
    uint32_t id = rawId & ~kExtendedBit;
    // Both value and name must match. Its signals go to scratch_ without a warning, also when
    // strict.
    if (rawId == kIndependentSignals && name == "VECTOR__INDEPENDENT_SIG_MSG") {
      return;  // the editors' holder of signals that belong to no frame
    }
    std::string skipped = "message " + name;
    // Clearing bit 31 leaves up to 31 bits, so bits 29 and 30 still have to be ruled out.
    if (extended && id > kMaxExtendedId) {
      return Skip(line,
                  "identifier " + std::to_string(rawId) +
                      " has bit 29 or 30 set besides bit 31 (an extended identifier has 29 bits)",
                  skipped);
    }
    if (!extended && id > kMaxStandardId) {
      return Skip(line,
                  "identifier " + std::to_string(rawId) +
                      " is above 2047 without bit 31, the mark of an extended identifier",
                  skipped);
    }
    // The key is the raw identifier, so standard 0x100 and extended 0x100 are different messages
    // and may both exist.
    if (byRawId_.count(rawId) != 0) {
      return Skip(
          line,
          "message " + name + " has the identifier of message " + messages_[byRawId_[rawId]].name,
          "the second");
    }
    if (auto it = byName_.find(name); it != byName_.end()) {
      return Skip(line,
                  "a second message named " + name + " (the first is on line " +
                      std::to_string(lines_[it->second]) + ")",
                  "the second");
    }
    if (messages_.size() >= kMaxMessages) {
      FailLimit(line, "more than " + std::to_string(kMaxMessages) + " messages");
    }
    Message message;
    message.id = id;
    message.extended = extended;
    message.name = std::move(name);
    message.length = static_cast<uint16_t>(length);
    message.sender = sender;
    message.file = std::string(file_);
    // The size before the push is the index the message will have, so both maps must be filled
    // before it is added.
    byRawId_[rawId] = messages_.size();
    byName_[message.name] = messages_.size();
    messages_.push_back(std::move(message));
    lines_.push_back(line);
    // lines_ and marks_ grow together with messages_; Finish uses one index for all three.
    marks_.emplace_back();
    // Taken after the push, which may move the messages in memory. Every later BO_ sets current_
    // anew before it adds another.
    current_ = &messages_.back();
  }

  // Reads one SG_ line into a local signal and adds it to current_ only at the end, so a line that
  // fails halfway leaves no partial signal behind.
  void SignalStatement(std::size_t line) {
    if (current_ == nullptr) FailAt(line, "a signal (SG_) before any message (BO_)");
    Signal signal;
    signal.name = Name("the signal name");
    MuxMark mark;
    SkipSpace();
    // Anything between name and colon has to be a multiplexer mark.
    if (Peek() != ':') {
      std::string_view mux = Word();
      bool valid = !mux.empty();
      if (mux == "M") {
        mark.multiplexer = true;
      } else if (valid && mux[0] == 'm') {
        std::string_view digits = mux.substr(1);
        // For m3M the trailing M is taken off and the remaining 3 is the value. A bare m, or mM,
        // leaves no digits and is refused.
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
    // Bits are numbered from 0, hence the limit of one less than the bits of the longest message.
    // Whether the signal fits its own message is checked by PlaceSignal in Finish.
    signal.startBit = static_cast<uint16_t>(Unsigned("the start bit", 8 * kMaxMessageBytes - 1));
    Expect('|', "'|' between start bit and length");
    signal.length = static_cast<uint16_t>(Unsigned("the length in bits (1 to 64)", 64));
    if (signal.length == 0) FailAt(line_, "a signal of 0 bits");
    Expect('@', "'@' before the byte order");
    SkipSpace();
    char order = Peek();
    if (order != '0' && order != '1') Fail("expected the byte order 0 (big-endian) or 1 (little)");
    ++pos_;
    signal.order = order == '1' ? ByteOrder::kLittleEndian : ByteOrder::kBigEndian;
    // Read without skipping space: the sign must directly follow the byte order digit, as in @1+.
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
    // Receivers may be separated by commas, blanks or both, and there may be none. Only the line's
    // end finishes the list.
    while (!AtLineEnd()) {
      std::string receiver = Name("a receiving node");
      signal.receivers.push_back(std::move(receiver));
      SkipBlanks();
      if (Peek() == ',') ++pos_;
    }
    // Checked after the full line has been read, so a malformed signal is still reported when its
    // message is being dropped.
    if (current_ == &scratch_) return;
    for (const Signal& other : current_->signals) {
      if (other.name == signal.name) {
        return Skip(line, "message " + current_->name + " has two signals named " + signal.name,
                    "the second");
      }
    }
    if (current_->signals.size() >= kMaxSignalsPerMessage) {
      FailLimit(line, "more than " + std::to_string(kMaxSignalsPerMessage) +
                          " signals in message " + current_->name);
    }
    current_->signals.push_back(std::move(signal));
    // One mark per signal, in the same order. This relies on current_ being the last of messages_
    // whenever it is not scratch_.
    marks_.back().push_back({mark, line});
  }

  // Consumes the closing ';' as well, so its callers do not call ExpectEnd. An empty list is
  // valid.
  std::vector<ValueLabel> Labels() {
    std::vector<ValueLabel> labels;
    while (!Accept(';')) {
      SkipSpace();
      // At the extent's end the labels read so far are kept when tolerated, with OpenEnd's
      // warning.
      if (AtEnd()) {
        if (OpenEnd()) break;
        Fail("expected ';' after the value descriptions");
      }
      ValueLabel label;
      label.raw = LabelValue();
      label.label = Quoted("label");
      if (labels.size() >= kMaxLabelsPerSignal) {
        FailLimit(line_, "more than " + std::to_string(kMaxLabelsPerSignal) + " labels");
      }
      labels.push_back(std::move(label));
    }
    return labels;
  }

  // Keeps the comments of messages and signals. Those of the file, of nodes and of environment
  // variables are read for their syntax and thrown away.
  void Comment() {
    SkipSpace();
    if (Peek() == '"') {
      Quoted("comment", true);
    } else {
      std::string_view kind = Word();
      if (kind == "BO_") {
        uint32_t rawId = RawId();
        std::string text = Quoted("comment", true);
        if (Message* message = FindMessageRaw(rawId)) message->comment = std::move(text);
      } else if (kind == "SG_") {
        uint32_t rawId = RawId();
        std::string name = Name("a signal name");
        std::string text = Quoted("comment", true);
        if (Signal* signal = FindSignal(rawId, name)) signal->comment = std::move(text);
      } else if (kind == "BU_" || kind == "EV_") {
        Name("a name");
        Quoted("comment", true);
      } else {
        pos_ -= kind.size();
        Fail("expected a quoted comment or BU_, BO_, SG_ or EV_ after CM_");
      }
    }
    ExpectEnd("';' after the comment");
  }

  // Every attribute is read to its end, but only a message's GenMsgCycleTime and a signal's
  // GenSigStartValue are used.
  void Attribute() {
    std::string name = Quoted("the attribute name");
    SkipSpace();
    std::optional<uint32_t> rawId;
    std::string signal;
    // A quote, digit or minus sign means the value follows directly and the attribute belongs to
    // the whole file; otherwise an object kind is expected.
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
      Quoted("attribute value", true);
    } else {
      value = Number("the attribute value");
    }
    ExpectEnd("';' after the attribute value");
    // Quoted values leave `value` empty, so an attribute given as text is ignored even if it has
    // one of the names below.
    if (!value || !rawId) return;
    // An empty signal name means a BO_ attribute, since Name never returns an empty string.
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
    std::vector<std::size_t> dropped;  // messages whose multiplexing cannot be resolved
    for (std::size_t m = 0; m < messages_.size(); ++m) {
      Message& message = messages_[m];
      if (cycles_.count(&message) != 0) {
        message.cycleTimeMs = cycles_[&message];
      } else if (cycleDefault_) {
        // A message's own cycle time wins; the default fills in only where none was given.
        message.cycleTimeMs = cycleDefault_;
      }
      std::vector<bool> keep(message.signals.size(), true);
      for (std::size_t s = 0; s < message.signals.size(); ++s) {
        Signal& signal = message.signals[s];
        std::size_t line = marks_[m][s].second;
        if (!signal.startValue && startDefault_) signal.startValue = startDefault_;
        // A signal that does not fit ends the parse when strict; otherwise it is marked here and
        // removed by Keep after the loop, so that signals and marks stay aligned meanwhile.
        if (std::optional<std::string> error = PlaceSignal(message, signal)) {
          Skip(line, *error, "the signal");
          keep[s] = false;
          continue;
        }
        // IndexLabels needs the order by raw value. The stable sort leaves labels with the same
        // raw value in the file's order.
        std::stable_sort(signal.labels.begin(), signal.labels.end(),
                         [](const ValueLabel& a, const ValueLabel& b) { return a.raw < b.raw; });
        IndexLabels(signal);
      }
      Keep(m, keep);
      if (!ResolveMultiplexing(m)) {
        // Only noted here: erasing now would shift the later messages away from their entries in
        // marks_ and lines_.
        dropped.push_back(m);
        continue;
      }
      Summarise(message);
    }
    // From the back, so that the remaining indices stay right: with 1 and 3 dropped, erasing 3
    // first leaves 1 where it was.
    for (std::size_t i = dropped.size(); i-- > 0;) {
      messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(dropped[i]));
    }
    db_.messages = std::move(messages_);
    // Standard identifiers come first, then extended ones, each by number. No two compare equal,
    // because raw identifiers are unique.
    std::sort(db_.messages.begin(), db_.messages.end(), [](const Message& a, const Message& b) {
      return std::pair(a.extended, a.id) < std::pair(b.extended, b.id);
    });
    db_.files.push_back(std::string(file_));
  }

  // Drops the signals of message m that `keep` leaves out, the multiplexer indices remapped: a
  // signal whose multiplexer goes goes too.
  void Keep(std::size_t m, std::vector<bool> keep) {
    Message& message = messages_[m];
    // Repeats until nothing changes, since a multiplexer can come after its signals. If 0 hangs on
    // 1 and 1 on a dropped 2, the first pass drops 1 and the second drops 0.
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t s = 0; s < keep.size(); ++s) {
        int mux = message.signals[s].multiplexer;
        if (keep[s] && mux >= 0 && !keep[static_cast<std::size_t>(mux)]) {
          keep[s] = false;
          changed = true;
        }
      }
    }
    // Maps old positions to new ones: keeping the first and third of three signals gives 0, -1, 1,
    // so a multiplexer index of 2 becomes 1.
    std::vector<int> index(keep.size(), -1);
    std::size_t kept = 0;
    for (std::size_t s = 0; s < keep.size(); ++s) {
      if (!keep[s]) continue;
      index[s] = static_cast<int>(kept);
      // Skipped while nothing has been dropped yet, which also avoids moving a signal onto itself.
      if (kept != s) {
        message.signals[kept] = std::move(message.signals[s]);
        marks_[m][kept] = marks_[m][s];
      }
      ++kept;
    }
    message.signals.resize(kept);
    marks_[m].resize(kept);
    for (Signal& signal : message.signals) {
      if (signal.multiplexer >= 0)
        signal.multiplexer = index[static_cast<std::size_t>(signal.multiplexer)];
    }
  }

  // Joins two sources: the M and mN marks, and the SG_MUL_VAL_ statements, which win where both
  // speak of a signal. Returns false when the multiplexers form a cycle and the message must go.
  bool ResolveMultiplexing(std::size_t m) {
    Message& message = messages_[m];
    auto& marks = marks_[m];
    int plain = -1;  // the one multiplexer that is not multiplexed itself
    int plainCount = 0;
    for (std::size_t s = 0; s < message.signals.size(); ++s) {
      if (marks[s].first.multiplexer) message.signals[s].isMultiplexer = true;
      message.signals[s].muxMark = marks[s].first.value;
      // m3M is not counted: it is selected itself, so it cannot be the single root that a plain mN
      // refers to.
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
    // The references carry the identifier as written, so bit 31 is put back before comparing.
    uint32_t rawId = message.id | (message.extended ? kExtendedBit : 0);
    for (const MuxRef& ref : muxRefs_) {
      if (ref.rawId != rawId) continue;
      int s = indexOf(ref.signal);
      int mux = indexOf(ref.multiplexer);
      // Also the case for a signal that was dropped because it did not fit.
      if (s < 0) continue;  // a stale reference
      if (mux < 0 || mux == s) {
        Skip(ref.line,
             "signal " + ref.signal + " of message " + message.name + " is multiplexed by " +
                 ref.multiplexer + ", which is no signal of it",
             "the SG_MUL_VAL_ statement");
        continue;
      }
      Signal& signal = message.signals[static_cast<std::size_t>(s)];
      // The first statement for a signal starts its list afresh, and further ones for the same
      // signal add their ranges to it.
      if (!explicitMux[static_cast<std::size_t>(s)]) signal.muxValues.clear();
      explicitMux[static_cast<std::size_t>(s)] = true;
      signal.listedMux = true;
      signal.multiplexer = mux;
      message.signals[static_cast<std::size_t>(mux)].isMultiplexer = true;
      for (const MuxRange& range : ref.ranges) {
        // Checked again here because several statements, each within the limit, can add up to
        // more.
        if (signal.muxValues.size() >= kMaxMuxRanges) {
          FailLimit(ref.line, "more than " + std::to_string(kMaxMuxRanges) + " multiplexer ranges");
        }
        signal.muxValues.push_back(range);
      }
    }
    std::vector<bool> keep(message.signals.size(), true);
    for (std::size_t s = 0; s < message.signals.size(); ++s) {
      Signal& signal = message.signals[s];
      // Signals without mN, or already settled by SG_MUL_VAL_, need no guess at their multiplexer.
      if (!marks[s].first.value || explicitMux[s]) continue;
      // mN does not name its multiplexer, so it has a meaning only when the message has exactly
      // one plain M.
      if (plainCount != 1) {
        Skip(marks[s].second,
             "signal " + signal.name + " is multiplexed (m" +
                 std::to_string(*marks[s].first.value) + ") but message " + message.name +
                 (plainCount == 0 ? " has no multiplexer signal (M)"
                                  : " has several multiplexers and no SG_MUL_VAL_ for it"),
             "the signal");
        keep[s] = false;
        continue;
      }
      signal.multiplexer = plain;
      // A single value is stored as a range with equal ends: m3 becomes 3 to 3.
      signal.muxValues = {{*marks[s].first.value, *marks[s].first.value}};
    }
    // Before OrderSignals, because dropping signals changes the indices; signals that depended on
    // a dropped one go too.
    Keep(m, keep);
    if (!OrderSignals(message)) {
      Skip(lines_[m], "the multiplexers of message " + message.name + " select each other",
           "the message");
      return false;
    }
    return true;
  }

  std::string_view text_;
  std::string_view file_;
  bool strict_ = false;
  // The caller's result, written to directly, so warnings given before a fatal failure are still
  // there afterwards.
  ParseResult& result_;
  std::size_t end_;  // where the statement read ends: the text's end, or its extent
  std::size_t statementStart_ = 0;
  std::size_t statementLine_ = 1;
  std::string_view statementWord_;
  // pos_ and line_ belong together: code that moves one over a newline, forwards or back, adjusts
  // the other.
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  Database db_;
  std::vector<Message> messages_;  // in the file's order until the end
  // The BO_ line of each message, by the same index as messages_, for messages about duplicates
  // and multiplexer cycles.
  std::vector<std::size_t> lines_;
  // The second of each pair is the line of the SG_ statement.
  std::vector<std::vector<std::pair<MuxMark, std::size_t>>> marks_;  // per message, per signal
  std::unordered_map<uint32_t, std::size_t> byRawId_;
  std::unordered_map<std::string, std::size_t> byName_;
  std::unordered_map<const Message*, double> cycles_;
  std::vector<MuxRef> muxRefs_;
  std::optional<double> cycleDefault_;
  std::optional<double> startDefault_;
  // Where SG_ lines go: null before the first BO_, the last of messages_, or scratch_ when the
  // message is not taken.
  Message* current_ = nullptr;
  Message scratch_;
};

}  // namespace

std::string ParseError::Text() const {
  if (line == 0) return EscapeText(file + ": " + what);
  return EscapeText(file + " line " + std::to_string(line) + ": " + what);
}

std::vector<std::string> ParseResult::WarningLines() const {
  std::vector<std::string> lines;
  for (const ParseError& warning : warnings) lines.push_back(warning.Text());
  // With 120 warnings counted and 100 kept, for example, the last line says 20 more.
  if (warningCount > warnings.size()) {
    std::string file = warnings.empty() ? std::string() : warnings.front().file;
    lines.push_back(EscapeText(file + ": " + std::to_string(warningCount - warnings.size()) +
                               " more warnings"));
  }
  return lines;
}

// Only 0x80 to 0x9F need the table; every other byte is its own code point. 0x80 becomes 0x20AC
// and is written as E2 82 AC, while 0xB0 stays 0xB0 and is written as C2 B0. No code point here
// needs more than three bytes.
std::string Windows1252ToUtf8(std::string_view text) {
  // 0x80 to 0x9F; the five bytes Windows-1252 leaves unassigned keep their C1 code points.
  static constexpr uint16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    uint32_t code = byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : byte;
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

// On success `database` is set; on failure it stays empty and `error` tells why. Warnings may be
// present either way.
ParseResult ParseDbc(std::string_view text, std::string_view fileName, bool strict) {
  ParseResult result;
  result.error.file = std::string(fileName);
  // Checked before the encoding test and the conversion, so neither runs over an oversized text.
  if (text.size() > kMaxFileBytes) {
    result.error.what = "larger than " + std::to_string(kMaxFileBytes >> 20) +
                        " MiB, more than a DBC file this tool reads";
    return result;
  }
  // Left in, these bytes would count as name characters and stick to the first keyword.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte order mark
  // Declared outside the branch because `text` points into it from then on and the parser reads it
  // until Run returns.
  std::string converted;
  TextEncoding encoding = TextEncoding::kUtf8;
  // Text that is not valid UTF-8 as a whole is taken for Windows-1252, where every byte has a
  // reading, so the conversion cannot fail.
  if (!IsValidUtf8(text)) {
    converted = Windows1252ToUtf8(text);
    text = converted;
    encoding = TextEncoding::kWindows1252;
  }
  try {
    Parser parser(text, fileName, strict, result);
    // Assigned only when Run returns, so a failure never leaves a half-read database in the
    // result.
    result.database = parser.Run();
    result.database->encoding = encoding;
  } catch (const Failure& failure) {
    result.error.line = failure.line;
    result.error.what = failure.what;
  }
  return result;
}

}  // namespace qlcli::dbc
