#pragma once

// Cutting a save at a chosen step, for scripts/powercut-check.
//
// The probe defines the file-system calls that change the disk or make a
// change durable (fsync, fdatasync, sync, syncfs, rename, renameat,
// renameat2, unlink, unlinkat, rmdir, mkdir, mkdirat, link, linkat, creat,
// and open, open64, openat, openat64 when they may create), so that the
// store's calls reach these definitions first. While the close handler
// runs, on its thread, each such call is a step of the save, counted from 1
// whether it succeeds or not.
//
// A step is the disk as it is just before that call: the call has not been
// made. Step N + 1, for a save of N calls, is the disk after the last call,
// as the handler returns. Together they are every state the save passes
// through. write, fchmod and fchmodat are not steps: they only change what
// the save has just created, and the cut before the next fsync already
// holds whatever of it the disk has.
//
// Environment of "powercut_probe save":
//   POWERCUT_STEPS=FILE        after the handler, one line per call: "K NAME
//                              WHAT", WHAT the path(s) below the hive root
//   POWERCUT_STOP_AT=K         stop at step K (1 to N + 1): write the marker,
//                              then stop the whole process with SIGSTOP
//   POWERCUT_STOP_MARKER=FILE  the marker, one line as in POWERCUT_STEPS
//                              ("K return" for step N + 1); needed with
//                              POWERCUT_STOP_AT

#include <string>

namespace Cut {

// Reads the environment; hiveRoot is what step descriptions are relative to.
// False, with the reason, when the environment is malformed.
bool Configure(const std::string &hiveRoot, std::string *error);

// Around the close handler, on the thread that runs it.
void HandlerStarts();
void HandlerEnds();

// After HandlerEnds: stops at step N + 1 if asked and writes the steps file.
// False, with the reason, when a file could not be written or the step asked
// for lies beyond the save.
bool Finish(std::string *error);

} // namespace Cut
