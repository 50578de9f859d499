#include "process_guard.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

void forbid_core_dumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

StandardStreams reserve_standard_streams() {
  bool open_at_start[3] = {true, true, true};
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    open_at_start[fd] = false;
    // open() takes the lowest free number, which is this one: the lower ones are open by now.
    const int reserved = open("/dev/null", O_RDWR);
    if (reserved != -1 && reserved != fd) close(reserved);
  }
  return {open_at_start[0], open_at_start[1], open_at_start[2]};
}
