// config and mem: the firmware's configuration words and stream, and single memory bytes.
#include <qlcan.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "commands.h"
#include "options.h"

namespace qlcli {
namespace {

// The firmware takes the configuration stream in pieces of at most QL_STREAM_PIECE_MAX bytes.
constexpr std::size_t kStreamPiece = QL_STREAM_PIECE_MAX;
// A stream read hands out at most QL_RESPONSE_MAX bytes, so a longer stream could not be read
// back.
constexpr std::size_t kStreamMax = QL_RESPONSE_MAX;

// Writes rows of 16 bytes, each led by its address padded to addressDigits: 18 bytes from 0x1FF8
// with 4 digits give a full row "1FF8:" and a row "2008:" with two bytes. No bytes give no output.
void PrintBytes(std::ostream& out, uint32_t address, const std::vector<uint8_t>& bytes,
                int addressDigits) {
  for (std::size_t i = 0; i < bytes.size(); i += 16) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X:", addressDigits, static_cast<unsigned>(address + i));
    out << text;
    for (std::size_t k = i; k < bytes.size() && k < i + 16; ++k) {
      std::snprintf(text, sizeof text, " %02X", bytes[k]);
      out << text;
    }
    out << "\n";
  }
}

void RunConfigGet(Context& context) {
  std::string serial = ChooseAdapter(context.globals);
  // Holds the adapter open for the configuration call; the destructor closes it when the function
  // is left.
  OpenAdapter open(serial);
  uint16_t words[4] = {};
  if (qlCFG_Read(&words[0], &words[1], &words[2], &words[3]) != 0) {
    Fail("adapter " + serial + " did not answer the configuration read: power-cycle it and retry");
  }
  // JSON has no hexadecimal numbers, so the words are printed in decimal there.
  if (context.globals.json) {
    context.io.out << "[" << words[0] << "," << words[1] << "," << words[2] << "," << words[3]
                   << "]\n";
  } else {
    context.io.out << Hex16(words[0]) << " " << Hex16(words[1]) << " " << Hex16(words[2]) << " "
                   << Hex16(words[3]) << "\n";
  }
}

// Indexes four words without a check; the option's expected(4) ensures that they are there.
void RunConfigSet(Context& context, const std::vector<uint16_t>& words) {
  std::string serial = ChooseAdapter(context.globals);
  OpenAdapter open(serial);
  if (qlCFG_Write(words[0], words[1], words[2], words[3]) != 0) {
    Fail("adapter " + serial +
         " did not answer the configuration write: check with 'qlcan config get' and retry");
  }
}

void RunStreamRead(Context& context, const std::string& path) {
  std::string serial = ChooseAdapter(context.globals);
  OpenAdapter open(serial);
  // Has room for the longest answer a stream read hands out, as the call is given no buffer size.
  uint8_t buffer[QL_RESPONSE_MAX] = {};
  int32_t count = qlCFG_Stream_Read(buffer);
  // Only a negative count is a failure. Zero is an empty stream and yields no output or an empty
  // file.
  if (count < 0) Fail("reading the configuration stream failed");
  std::vector<uint8_t> bytes(buffer, buffer + count);
  // No FILE was given. The rows then start at offset 0, with three digits.
  if (path.empty()) {
    PrintBytes(context.io.out, 0, bytes, 3);
    return;
  }
  // Opening truncates the file, so it waits until the stream has been read: a failed read leaves
  // an existing file as it was.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) Fail("cannot write " + path + ": check the path");
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(count));
  // Flushes and checks, so that a full disk is reported instead of being lost when the destructor
  // closes the file.
  CheckWritten(file, path);
}

void RunStreamWrite(Context& context, const std::string& path, bool save) {
  // A longer stream could not be read back.
  std::string content = ReadInputFile(path, kStreamMax, "stream file");
  std::vector<uint8_t> bytes(content.begin(), content.end());
  std::string serial = ChooseAdapter(context.globals);
  OpenAdapter open(serial);
  // Rounds up: one byte more than a full piece makes two pieces. An empty file still makes one
  // piece of length 0, so that a write is sent at all.
  std::size_t pieces = bytes.empty() ? 1 : (bytes.size() + kStreamPiece - 1) / kStreamPiece;
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    std::size_t first = piece * kStreamPiece;
    // The last piece carries what is left, which may be less than a full piece.
    std::size_t count = std::min(kStreamPiece, bytes.size() - first);
    if (qlCFG_Stream_Write(bytes.data() + first, static_cast<uint32_t>(count)) != 0) {
      Fail("adapter " + serial + " did not answer configuration stream piece " +
           std::to_string(piece + 1) + " of " + std::to_string(pieces) + " (bytes " +
           std::to_string(first) + " to " + std::to_string(first + count) +
           "): the stream is incomplete, write it again");
    }
  }
  // A save piece without data keeps the whole working stream; one with data would stand alone.
  if (save && qlCFG_Stream_Save(nullptr, 0) != 0) {
    Fail("adapter " + serial + " did not answer the save of the configuration stream: save again");
  }
}

// Reads byte by byte and stops at the first failure, but still prints what came before it.
void RunMemRead(Context& context, uint32_t address, uint32_t count) {
  // The end may equal 0x10000: one byte at 0xFFFF passes, two are refused. Both values are limited
  // by their options, so the 32-bit sum cannot wrap.
  if (address + count > 0x10000) UsageFail("the memory ends at 0xFFFF: read fewer bytes");
  std::string serial = ChooseAdapter(context.globals);
  // The memory calls take an address but no adapter, so the chosen one has to be the device they
  // reach.
  RequireDeviceZero(serial, "the memory command");
  std::vector<uint8_t> bytes;
  std::string failure;
  for (uint32_t i = 0; i < count && failure.empty(); ++i) {
    int32_t value = qlMEM_Read_Byte(static_cast<uint16_t>(address + i));
    if (value < 0) {
      // The failure is kept rather than raised here, because the close and the printing below must
      // come first.
      failure = "adapter " + serial + " did not answer the memory read at " +
                Hex16(static_cast<uint16_t>(address + i));
    } else {
      bytes.push_back(static_cast<uint8_t>(value));
    }
  }
  // No OpenAdapter object is held in this function, so the close is written out.
  qlCAN_Close();
  PrintBytes(context.io.out, address, bytes, 4);
  if (!failure.empty()) Fail(failure);
}

void RunMemWrite(Context& context, uint32_t address, const std::vector<uint8_t>& bytes) {
  // Checked before an adapter is looked for, so a range that runs past the end writes nothing at
  // all.
  if (address + bytes.size() > 0x10000) UsageFail("the memory ends at 0xFFFF: write fewer bytes");
  std::string serial = ChooseAdapter(context.globals);
  RequireDeviceZero(serial, "the memory command");
  std::string failure;
  // Stops at the first byte without an answer. There i equals the number of bytes written before
  // it: when the third byte fails, i is 2.
  for (std::size_t i = 0; i < bytes.size() && failure.empty(); ++i) {
    if (qlMEM_Write_Byte(static_cast<uint16_t>(address + i), bytes[i]) != 0) {
      failure = "adapter " + serial + " did not answer the memory write at " +
                Hex16(static_cast<uint16_t>(address + i)) + "; " + std::to_string(i) +
                " bytes before it were written";
    }
  }
  // Comes before Fail, which does not return.
  qlCAN_Close();
  if (!failure.empty()) Fail(failure);
}

// One set of values serves the subcommands of both config and mem. They can share fields such as
// streamFile and address because a command line runs one of them.
struct ServiceOptions {
  std::vector<uint16_t> words;
  std::string streamFile;
  uint32_t address = 0;
  // Stays at 1 when COUNT is left out.
  uint32_t count = 1;
  std::vector<uint8_t> bytes;
};

}  // namespace

void AddServiceCommands(CLI::App& app, Context& context) {
  // Shared with the callbacks, which run during parsing, after this function has returned.
  auto options = std::make_shared<ServiceOptions>();

  CLI::App* config = app.add_subcommand("config", "the firmware's configuration");
  // Without this a bare "config" would be accepted and do nothing; stream and mem do the same
  // below.
  config->require_subcommand(1);
  config->add_subcommand("get", "print the four configuration words")->callback([&context] {
    RunConfigGet(context);
  });
  CLI::App* set = config->add_subcommand("set", "write the four configuration words");
  set->add_option("words", options->words, "W0 W1 W2 W3, each 0 to 0xFFFF")
      ->required()
      ->expected(4)
      ->transform(NumberIn(0, 0xFFFF, Range::kHex))
      ->type_name("W");
  set->callback([&context, options] { RunConfigSet(context, options->words); });

  CLI::App* stream = config->add_subcommand("stream", "the configuration stream");
  stream->require_subcommand(1);
  CLI::App* read = stream->add_subcommand("read", "read it: to FILE, or as hex to the output");
  // Not required, unlike for write and save: left out, streamFile stays empty and the bytes are
  // printed.
  read->add_option("file", options->streamFile, "file for the raw bytes")->type_name("FILE");
  read->callback([&context, options] { RunStreamRead(context, options->streamFile); });
  const std::string pieces = "write FILE in pieces of " + std::to_string(kStreamPiece) + " bytes";
  CLI::App* write = stream->add_subcommand("write", pieces);
  write->add_option("file", options->streamFile, "raw bytes")->required()->type_name("FILE");
  write->callback([&context, options] { RunStreamWrite(context, options->streamFile, false); });
  CLI::App* save =
      stream->add_subcommand("save", pieces + ", then have the adapter save the stream");
  save->add_option("file", options->streamFile, "raw bytes")->required()->type_name("FILE");
  // Sends the file just as write does; the flag adds the save request after the last piece.
  save->callback([&context, options] { RunStreamWrite(context, options->streamFile, true); });

  CLI::App* mem = app.add_subcommand("mem", "single bytes of the adapter's 64 KiB memory");
  mem->require_subcommand(1);
  CLI::App* memRead = mem->add_subcommand("read", "print COUNT bytes (default 1) from ADDR");
  memRead->add_option("address", options->address, "0 to 0xFFFF")
      ->required()
      ->transform(NumberIn(0, 0xFFFF, Range::kHex))
      ->type_name("ADDR");
  // The upper limit of 65536 allows the whole memory to be read from address 0. With a higher
  // address RunMemRead refuses what runs past the end.
  memRead->add_option("count", options->count, "number of bytes, 0 to 65536 (default 1)")
      ->transform(NumberIn(0, 0x10000))
      ->type_name("COUNT");
  memRead->callback([&context, options] { RunMemRead(context, options->address, options->count); });
  CLI::App* memWrite = mem->add_subcommand("write", "write BYTE... from ADDR on");
  memWrite->add_option("address", options->address, "0 to 0xFFFF")
      ->required()
      ->transform(NumberIn(0, 0xFFFF, Range::kHex))
      ->type_name("ADDR");
  // A vector option takes several values, so the remaining arguments become the bytes in their
  // order.
  memWrite->add_option("bytes", options->bytes, "bytes, 0 to 0xFF")
      ->required()
      ->transform(NumberIn(0, 0xFF, Range::kHex))
      ->type_name("BYTE");
  memWrite->callback(
      [&context, options] { RunMemWrite(context, options->address, options->bytes); });
}

}  // namespace qlcli
