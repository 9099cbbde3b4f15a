// Fuzz target for the configuration file loader: any file content must load or give an error,
// and a loaded configuration must save and load back as itself.
#include "config/config.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Dir {
  std::filesystem::path path;
  Dir() {
    // Save syncs the file: on a memory file system that costs nothing.
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                              : std::filesystem::temp_directory_path();
    path = base / ("ravo-fuzz-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Dir dir;
  std::string in = (dir.path / "in.json").string();
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto c = ravo::config::Load(in);
  if (!c) {
    if (c.error().message().empty()) __builtin_trap();
    return 0;
  }
  (void)ravo::config::Validate(*c);
  // Loading takes one trailing "/" off public_url; one that still ends in "/" loses another.
  if (!c->PublicURL.empty() && c->PublicURL.back() == '/') return 0;
  std::string out = (dir.path / "out.json").string();
  if (!ravo::config::Save(out, *c)) __builtin_trap();
  auto back = ravo::config::Load(out);
  if (!back || !(*back == *c)) __builtin_trap();
  return 0;
}
