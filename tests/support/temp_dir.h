#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace test_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when dropped.
class TempDir {
 public:
  TempDir() {
    static int created = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("quorrel-server-test-" + std::to_string(getpid()) + "-" + std::to_string(created++));
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path_); }

  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
