#include "open_elsewhere.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace server::sqlite {

// Every connection to a database in write-ahead-log mode holds a read lock
// on the "DMS" byte of its shared-memory file (offset 128) while it is open.
// A lock another process holds conflicts with the write lock asked about
// here; our own connection's lock does not. SQLite keeps the file beside
// the database a symbolic link leads to, so the probe looks there too.
Result<bool> open_elsewhere(const std::string& path) {
  std::error_code unresolved;
  const auto database = std::filesystem::canonical(path, unresolved);
  const std::string shm = (unresolved ? path : database.string()) + "-shm";
  const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 128;
  probe.l_len = 1;
  const int asked = ::fcntl(fd, F_GETLK, &probe);
  ::close(fd);
  if (asked != 0) return fail("cannot tell whether " + shm + " is in use");
  return probe.l_type != F_UNLCK;
}

}  // namespace server::sqlite
