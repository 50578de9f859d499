#pragma once

// Process set-up the entry does before anything else, so that no secret of
// the run can leak through a core file, a debugger attach or a closed stream.

// Which of the standard descriptors were open when the process started.
struct StandardStreams {
  bool in = true;
  bool out = true;
  bool err = true;
};

// Makes the process non-dumpable (no core file, no attach by other processes
// of the same user, no /proc/<pid>/mem for them) and sets the core-file size
// limit to zero. Failures are ignored: a run goes on without the guard.
void forbid_core_dumps();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// socket or file the run opens later takes its number and receives output
// meant for the terminal. Returns which of them were open before.
StandardStreams reserve_standard_streams();
