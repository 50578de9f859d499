#include "process_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each check runs in a child process, so the test runner keeps its own state;
// the child's exit status says which check failed.

TEST(ProcessGuard, NoCoreFileAndNotDumpable) {
  EXPECT_EXIT(
      {
        forbid_core_dumps();
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(2);
        _exit(core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// True when `fd` is open on /dev/null.
bool on_dev_null(int fd) {
  struct stat held {
  }, null{};
  return fstat(fd, &held) == 0 && stat("/dev/null", &null) == 0 && held.st_rdev == null.st_rdev &&
         S_ISCHR(held.st_mode);
}

TEST(ProcessGuard, ClosedStandardStreamsAreHeldByDevNull) {
  EXPECT_EXIT(
      {
        close(0);
        close(1);
        const StandardStreams streams = reserve_standard_streams();
        if (streams.in || streams.out || !streams.err) _exit(2);
        if (!on_dev_null(0) || !on_dev_null(1)) _exit(3);
        // The next descriptor the run opens cannot take the place of standard output.
        const int next = open("/dev/null", O_RDONLY);
        _exit(next > 2 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        const StandardStreams streams = reserve_standard_streams();
        _exit(streams.in && streams.out && streams.err && !on_dev_null(2) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
