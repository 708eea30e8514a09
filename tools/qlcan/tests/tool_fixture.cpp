/*
 * Reads text back for checks and manages scratch files: TempFile records each path it creates, and
 * TearDown removes the recorded ones.
 */
#include "tool_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qlcli::test {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool OneLine(const std::string& text) {
  // The empty check is needed: without it npos would equal 0 - 1 and empty text would pass.
  return !text.empty() && text.find('\n') == text.size() - 1;
}

void ToolTest::TearDown() {
  for (const std::string& path : files_) std::remove(path.c_str());
}

std::string ToolTest::TempFile(const std::string& content) {
  char path[] = "/tmp/qlcan-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  // The temporary stream closes at the end of this statement, so the content is written before the
  // path is returned.
  std::ofstream(path, std::ios::binary) << content;
  files_.emplace_back(path);
  return path;
}

}  // namespace qlcli::test
