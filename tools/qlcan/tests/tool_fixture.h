// What the tests of the tool's commands share, in process or with the built tool as its own
// process: the outcome of a run, files made for a test and removed after it, and reading text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlcli::test {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
  long maxRssKiB = 0;  // the tool as its own process only
  double seconds = 0;  // the same
};

// The whole file at `path`; empty when it cannot be read.
std::string ReadText(const std::string& path);

std::vector<std::string> Lines(const std::string& text);

// One line on standard error: what a failing command must leave.
bool OneLine(const std::string& text);

// A test with files of its own: each TempFile is removed when the test ends.
class ToolTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // A new file in /tmp holding `content`.
  std::string TempFile(const std::string& content = "");

 private:
  std::vector<std::string> files_;
};

// The commands run in process (RunCli) against the linked-in simulator, reset before each test,
// with the simulator's bit-rate table and no user's table of the machine running the tests.
class CliTest : public ToolTest {
 protected:
  void SetUp() override;

  // `qlcan args...`; `terminal` tells the command that standard error is a terminal.
  Outcome Run(std::vector<std::string> args, bool terminal = false);
};

}  // namespace qlcli::test
