// Reading input of unknown length: every byte kept, in order, whether it
// fits the staged space, fills it exactly or outgrows it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include "platform/files.h"

namespace {

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

// Writes `bytes` into a pipe from another thread and reads them back.
Result<std::string> through_pipe(const std::string& bytes, std::size_t staging_size) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    EXPECT_TRUE(files::write_all(ends[1], bytes));
    close(ends[1]);
  });
  auto read = files::read_unsized(ends[0], staging_size);
  writer.join();
  close(ends[0]);
  return read;
}

TEST(ReadUnsized, KeepsEveryByteWhateverTheStagedSpace) {
  constexpr std::size_t kPage = 4096;
  const struct {
    std::size_t size;
    std::size_t staging;
  } cases[] = {
      {0, 1 << 20},                 // nothing at all
      {1, 1 << 20},                 // one byte
      {(9 << 20) + 7, 64 << 20},    // several slices and a part
      {4 * kPage, 4 * kPage},       // fills the staged space exactly
      {(3 << 20) + 5, 16 * kPage},  // outgrows it and goes on by doubling
      {100000, 0},                  // no space staged at all
  };
  for (const auto& c : cases) {
    const std::string bytes = pattern(c.size);
    auto read = through_pipe(bytes, c.staging);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(*read == bytes) << c.size << " bytes, " << c.staging << " staged";
  }
}

TEST(ReadUnsized, ReportsAReadFailure) {
  auto read = files::read_unsized(-1, 1 << 20);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Bad file descriptor (os error 9)");
}

}  // namespace
