// The page's files, built into the program (generated from web/ and the chart library).
#pragma once

#include <cstddef>
#include <string>

namespace qlcli::monitor {

struct Asset {
  const char* path;  // "/index.html"
  const char* type;  // its Content-Type
  const unsigned char* data;
  std::size_t size;
};

// The file at `path`, or nullptr.
const Asset* FindAsset(const std::string& path);

}  // namespace qlcli::monitor
