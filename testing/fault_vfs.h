// A SQLite VFS for tests that wraps the default one and makes chosen file
// operations fail, as SQLite's own test VFS does: the Nth write, sync or
// truncate after arming, a write that stops half-way, or a full disk. Every
// connection opened after install() goes through it; with no fault armed it
// only passes calls on. Needs nothing of the project, only sqlite3.h.
#pragma once

#include <cstdint>

namespace sorrel::testing {

enum class FaultKind {
  kWriteError,     // the write fails (SQLITE_IOERR_WRITE); nothing is written
  kShortWrite,     // the first half of the buffer is written, then the write fails
  kDiskFull,       // the write fails with SQLITE_FULL
  kSyncError,      // the sync fails (SQLITE_IOERR_FSYNC)
  kTruncateError,  // the truncation fails (SQLITE_IOERR_TRUNCATE)
  kReadError,      // the read fails (SQLITE_IOERR_READ)
};

// Which files a fault applies to.
enum class FaultFiles { kAny, kDatabase, kWriteAheadLog };

struct Fault {
  FaultKind kind = FaultKind::kWriteError;
  // The operation of the fault's kind, counted from arming, that fails: 1 is the next one.
  int64_t nth = 1;
  // Whether every later operation of that kind fails too, until disarmed (a full disk).
  bool persistent = false;
  FaultFiles files = FaultFiles::kAny;
};

// Registers the shim as the default VFS once per process (later calls do
// nothing). Connections opened before it keep the VFS they had.
void installFaultVfs();

// Arms one fault, replacing any armed before; counting starts now.
void armFault(const Fault& fault);
// Disarms the armed fault: every operation passes again.
void disarmFault();
// How many operations the shim has failed since it was installed.
int64_t faultsInjected();
// Whether the armed fault has failed an operation since it was armed.
bool faultFired();

}  // namespace sorrel::testing
