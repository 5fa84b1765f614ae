#pragma once

// Cutting a run of the store at a chosen step, and failing chosen calls, for
// the power-cut check's probe and for the tests that sweep every step.
//
// The program that links StepCut.cpp defines the file-system calls that
// change the disk or make a change durable (fsync, fdatasync, sync, syncfs,
// rename, renameat, renameat2, unlink, unlinkat, rmdir, mkdir, mkdirat,
// link, linkat, creat, and open, open64, openat, openat64 when they may
// create), so that the store's calls reach these definitions first. Between
// Begin and End, on the thread that called Begin, each such call is a step,
// counted from 1 whether it succeeds or not.
//
// A step is the disk as it is just before that call: the call has not been
// made. Step N + 1, for a run of N calls, is the disk after the last call.
// Together they are every state the run passes through. write, fchmod and
// fchmodat are not steps: they only change what the run has just created,
// and the cut before the next fsync already holds whatever of it the disk
// has.
//
// At the step a plan names, the run is cut one of three ways: the process
// stops (SIGSTOP, after writing a marker, so that a driver can copy the disk
// there), the process ends at once (SIGKILL: no clean-up of any kind), or the
// call is not made and fails with an error the plan gives.
//
// With StepLookups set, a lookup of an entry below the hive root (fstatat,
// fstatat64, stat, lstat, and an open that does not create) is a step as
// well, so that a run can be stopped between what it looked at and what it
// did about it: where two processes share a disk unlocked, that is where one
// can overtake the other.
//
// Apart from steps, chosen reads can be made to fail: opening, reading or
// looking up an entry of a given name, and taking a lock (see FailCalls).
//
// Environment read by Configure (the probe's "save" and "start"):
//   POWERCUT_STEPS=FILE        after the run, one line per call: "K NAME
//                              WHAT", WHAT the path(s) below the hive root
//   POWERCUT_STOP_AT=K         stop at step K (1 to N + 1): write the marker,
//                              then stop the whole process with SIGSTOP
//   POWERCUT_STOP_MARKER=FILE  the marker, one line as in POWERCUT_STEPS
//                              ("K return" for step N + 1); needed with
//                              POWERCUT_STOP_AT

#include <cerrno>
#include <string>
#include <vector>

namespace Cut {

enum class Action {
    Stop, // write the marker, then stop the whole process with SIGSTOP
    Kill, // end the process at once with SIGKILL
    Fail, // the call is not made; it answers -1 with Error
};

struct Plan
{
    long At = 0; // the step, from 1; 0 for none
    Action How = Action::Stop;
    int Error = EIO; // with Fail
    std::string Marker; // with Stop: written just before the process stops
};

// The plan for the next runs, in place of any before.
void Arm(const Plan &plan);

// Paths in step descriptions are given below this folder.
void SetHiveRoot(const std::string &hiveRoot);

// Reads the plan from the environment (above) and sets the hive root. False,
// with the reason, when the environment is malformed.
bool Configure(const std::string &hiveRoot, std::string *error);

// Whether lookups below the hive root are steps too (see above); off until set.
void StepLookups(bool on);

// A run: its steps are counted from Begin to End, on the calling thread.
void Begin();
void End();

// The steps of the current or last run, "NAME WHAT" each, in order.
const std::vector<std::string> &Steps();

// After End: cuts at step N + 1 when the plan names it (Stop or Kill; a Fail
// there has no call to fail). True when it did nothing, or Stop went on.
void AtEnd();

// After End: AtEnd, then the steps file when the environment asked for one.
// False, with the reason, when a file could not be written or the step asked
// for lies beyond the run.
bool Finish(std::string *error);

// Reads that fail, in every thread, until ClearFaults. name is the entry's
// last path component ("%journal", "Mount%deleted"); an empty name matches
// every entry. A lock is a file lock taken with fcntl or flock on a
// descriptor of that name; its error 0 grants the lock without taking it,
// as a lock kept to one machine of two would.
enum class Call {
    Open, // open without creating: open, open64, openat, openat64
    Read, // read of a descriptor of that name
    Stat, // fstatat, fstatat64, stat, lstat
    Lock, // fcntl F_SETLK(W), F_OFD_SETLK(W) other than unlocking; flock
};
void FailCalls(Call call, const std::string &name, int error);
void ClearFaults();
// How many calls the faults have failed (or granted) since the last
// ClearFaults: a test that arms a fault checks that it was reached.
long FaultsHit();

} // namespace Cut
