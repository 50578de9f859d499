/*
 * Runs files::OutputFile against a real file system and checks what its open and write leave
 * behind. Regular files are replaced by renaming a temporary file made in the target's directory,
 * while descriptors, devices and FIFOs are written where they are. The tests compare content, mode
 * and the directory's names, where a leftover temporary file would show. Some stop between open
 * and write, through a destructor, a direct clean-up or a signal to a child process, since the old
 * file must survive and the temporary one must go in each case.
 */
#include "platform/output_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/temporary_files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A file that cannot be opened reads as an empty string. On a FIFO this blocks until a writer
// opens it, then reads until the writer closes.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void put(const fs::path& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  // The stream above is a temporary object, closed at the end of its statement, so the content is
  // written by now. chmod ignores the umask, so the mode is exactly the one given.
  chmod(path.c_str(), mode);
}

// Opens `path` and writes `bytes` as its whole content; the failure of either step.
Result<void> write_file(const fs::path& path, std::string_view bytes) {
  auto file = files::OutputFile::open(path);
  if (!file) return fail(file.error());
  // Write gives up the descriptor, so a file can be written once. If it fails, the destructor
  // removes the temporary file on return.
  return file->write(bytes);
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  // Drops the file type and keeps the permission, set-ID and sticky bits. stat follows links, so a
  // link gives its target's mode.
  return info.st_mode & 07777;
}

// Gives each test an empty directory of its own. The fixture has the same name as the class under
// test, which the tests therefore spell files::OutputFile.
class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the name must be a writable array.
    char name[] = "/tmp/quorrel-output-XXXXXX";
    dir_ = mkdtemp(name);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The names in the directory, sorted: no temporary file may be left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    // The iterator's order is unspecified, hence the sort. It does list dot files, and the
    // temporary files are among them.
    for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path dir_;
};

TEST_F(OutputFile, NewFileIsForTheOwnerOnly) {
  // With this mask a plain open with 0666 would give 0644. The expected 0600 comes from mkostemp
  // instead.
  const mode_t old_mask = umask(022);
  ASSERT_TRUE(write_file(dir_ / "note.txt", "secret"));
  umask(old_mask);
  EXPECT_EQ(content_of(dir_ / "note.txt"), "secret");
  EXPECT_EQ(mode_of(dir_ / "note.txt"), 0600u);
  EXPECT_THAT(names(), ElementsAre("note.txt"));
}

TEST_F(OutputFile, ExistingFileIsReplacedKeepingItsMode) {
  // 0640 differs from the temporary file's 0600, so the mode must have been copied over. The old
  // text is longer than the new one, so a tail left behind would show.
  put(dir_ / "note.txt", "an older and longer text", 0640);
  ASSERT_TRUE(write_file(dir_ / "note.txt", "new"));
  EXPECT_EQ(content_of(dir_ / "note.txt"), "new");
  EXPECT_EQ(mode_of(dir_ / "note.txt"), 0640u);
  EXPECT_THAT(names(), ElementsAre("note.txt"));
}

TEST_F(OutputFile, WritesThroughSymbolicLinks) {
  fs::create_directory(dir_ / "real");
  put(dir_ / "real" / "target.txt", "old", 0644);
  // Both targets are relative and are resolved from the link's own directory, not from the working
  // directory.
  fs::create_symlink("real/target.txt", dir_ / "link");
  fs::create_symlink("real/absent.txt", dir_ / "dangling");
  ASSERT_TRUE(write_file(dir_ / "link", "through the link"));
  ASSERT_TRUE(write_file(dir_ / "dangling", "created behind it"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_EQ(content_of(dir_ / "real" / "target.txt"), "through the link");
  EXPECT_EQ(content_of(dir_ / "real" / "absent.txt"), "created behind it");
  EXPECT_EQ(mode_of(dir_ / "real" / "target.txt"), 0644u);
  EXPECT_THAT(names(), ElementsAre("dangling", "link", "real"));
}

TEST_F(OutputFile, FullDiskLeavesTheOldFileWhole) {
  put(dir_ / "note.txt", "old content", 0644);
  // A file size limit stands in for a full disk: writes past it fail with EFBIG.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // SIGXFSZ would end the process by default; once it is ignored, the write returns EFBIG instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again afterwards. The write of 1048576
  // bytes passes 4096 long before its end.
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  const auto written = write_file(dir_ / "note.txt", std::string(1 << 20, 'x'));
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // limit on the whole test process.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "File too large (os error 27)");
  EXPECT_EQ(content_of(dir_ / "note.txt"), "old content");
  EXPECT_THAT(names(), ElementsAre("note.txt"));
}

TEST_F(OutputFile, PathsThatCannotBeWrittenFailToOpen) {
  // A missing name is no error by itself, as the file could be created; here the directory is
  // missing too, so making the temporary file fails.
  const auto missing = files::OutputFile::open(dir_ / "absent" / "note.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // The link points to itself, so stat fails with something other than ENOENT and the plain open
  // reports the error.
  fs::create_symlink("loop", dir_ / "loop");
  EXPECT_FALSE(files::OutputFile::open(dir_ / "loop"));
  EXPECT_THAT(names(), ElementsAre("loop"));
}

TEST_F(OutputFile, OpeningChangesNothingUntilTheWrite) {
  put(dir_ / "note.txt", "old", 0644);
  {
    // Neither file is written, so the destructors at the end of this block must remove both
    // temporary files.
    auto abandoned = files::OutputFile::open(dir_ / "note.txt");
    ASSERT_TRUE(abandoned);
    EXPECT_EQ(content_of(dir_ / "note.txt"), "old");
    auto fresh = files::OutputFile::open(dir_ / "fresh.txt");
    ASSERT_TRUE(fresh);
  }
  EXPECT_EQ(content_of(dir_ / "note.txt"), "old");
  EXPECT_THAT(names(), ElementsAre("note.txt"));
}

// A name for an open descriptor is written through it: `-o /dev/stdout >> log`
// appends to the log instead of replacing it.
TEST_F(OutputFile, DescriptorNamesWriteThroughTheDescriptor) {
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const fs::path log = dir_ / "log";
    put(log, "earlier line\n", 0644);
    // The duplicate made by open shares this descriptor's append mode, so "note" lands after the
    // earlier line.
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat before {};
    stat(log.c_str(), &before);
    const auto written = write_file(prefix + std::to_string(fd), "note");
    // Write has closed only its duplicate; this descriptor is still the test's to close.
    close(fd);
    ASSERT_TRUE(written) << prefix << ": " << written.error().message;
    struct stat after {};
    stat(log.c_str(), &after);
    // A replacement by rename would have given the name a new inode.
    EXPECT_EQ(after.st_ino, before.st_ino) << prefix;
    EXPECT_EQ(content_of(log), "earlier line\nnote") << prefix;
    EXPECT_THAT(names(), ElementsAre("log"));
  }
}

TEST_F(OutputFile, DevicesAndFifosAreWrittenWhereTheyAre) {
  ASSERT_TRUE(write_file("/dev/null", "gone"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  // This device opens normally and fails each write with ENOSPC, so the error comes from write and
  // not from open.
  const auto full = write_file("/dev/full", "no room");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "No space left on device (os error 28)");
  EXPECT_TRUE(fs::is_character_file("/dev/full"));

  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing blocks until it has a reader, so the reader needs its own thread.
  std::thread reader([&] { received = content_of(fifo); });
  const auto written = write_file(fifo, "through the pipe");
  // Joined before the assertion: returning with a joinable thread would end the process, and
  // received may be read only once the thread is done.
  reader.join();
  ASSERT_TRUE(written);
  EXPECT_EQ(received, "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Running out of memory ends the run at once, without destructors, and
// removes tracked temporary files itself; a finished file is no longer one.
TEST_F(OutputFile, AnEndWithoutUnwindingLeavesNoTemporaryFile) {
  put(dir_ / "note.txt", "old", 0644);
  {
    auto replacing = files::OutputFile::open(dir_ / "note.txt");
    auto fresh = files::OutputFile::open(dir_ / "fresh.txt");
    ASSERT_TRUE(replacing && fresh);
    // The old file and two temporary ones; fresh.txt gets its name only on a write.
    ASSERT_EQ(names().size(), 3u);
    files::remove_temporary_files();
    EXPECT_THAT(names(), ElementsAre("note.txt"));
  }
  EXPECT_EQ(content_of(dir_ / "note.txt"), "old");

  auto written = files::OutputFile::open(dir_ / "note.txt");
  ASSERT_TRUE(written);
  // '.' sorts before 'n', so the temporary file comes first.
  const std::string temporary = names().front();
  ASSERT_TRUE(temporary.starts_with(".quorrel-")) << temporary;
  ASSERT_TRUE(written->write("new"));
  // Whatever now has the temporary file's name is not the run's to remove.
  put(dir_ / temporary, "someone else's", 0644);
  files::remove_temporary_files();
  EXPECT_THAT(names(), ElementsAre(temporary, "note.txt"));
  EXPECT_EQ(content_of(dir_ / "note.txt"), "new");
}

// A child that opens an output file, says so on `ready`, and waits to be stopped.
pid_t child_waiting_with_a_temporary_file(const fs::path& path, int ready, bool ignore_sighup) {
  const pid_t pid = fork();
  // Only the parent returns from here; the child either exits or waits below until a signal ends
  // it.
  if (pid != 0) return pid;
  // Set before the handlers are installed, as if the process had been started with SIGHUP ignored.
  if (ignore_sighup) signal(SIGHUP, SIG_IGN);
  files::remove_temporary_files_on_stop_signals();
  auto file = files::OutputFile::open(path);
  if (!file || write(ready, "!", 1) != 1) _exit(1);
  for (;;) pause();
}

TEST_F(OutputFile, StopSignalsRemoveTheTemporaryFileAndStillEndTheProcess) {
  struct Case {
    std::vector<int> signals;
    bool ignore_sighup;
    int ended_by;
  };
  const Case cases[] = {
      {{SIGINT}, false, SIGINT},
      {{SIGTERM}, false, SIGTERM},
      {{SIGHUP}, false, SIGHUP},
      // A signal the process was started ignoring stays ignored.
      {{SIGHUP, SIGTERM}, true, SIGTERM},
  };
  for (const auto& c : cases) {
    put(dir_ / "note.txt", "old", 0644);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid =
        child_waiting_with_a_temporary_file(dir_ / "note.txt", ready[1], c.ignore_sighup);
    // With the parent's copy closed, a child that dies early makes the read below return 0 instead
    // of blocking for ever.
    close(ready[1]);
    char byte = 0;
    const bool opened = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    EXPECT_TRUE(opened) << c.ended_by;
    EXPECT_EQ(names().size(), 2u) << c.ended_by;  // the temporary file is there
    // In the last case SIGHUP is sent first, so an end by SIGTERM shows that it was ignored.
    for (const int signal_number : c.signals) kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The process must die of the signal itself, so that its parent sees the true cause; an exit
    // with some status code would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ended_by)
        << c.ended_by << ": status " << status;
    EXPECT_THAT(names(), ElementsAre("note.txt")) << c.ended_by;
    EXPECT_EQ(content_of(dir_ / "note.txt"), "old");
  }
}

}  // namespace
