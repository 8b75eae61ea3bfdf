/*
 * Puts a wrapper in front of SQLite's default VFS so that a test can make chosen file operations
 * fail. installFaultVfs keeps the default as `base` and registers the shim; shimOpen then opens
 * the real file in memory right behind the wrapper and gives the wrapper its own method table.
 * Reads, writes, truncates and syncs ask shouldFail before going on to the real file, and other
 * calls are mostly passed straight through. The armed fault and its count are shared by all
 * connections under one mutex, so counting runs across files and threads.
 */
#include "testing/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace sorrel::testing {

namespace {

struct Armed {
  bool active = false;
  Fault fault;
  int64_t seen = 0;  // operations of the fault's kind since arming
  bool fired = false;
};

std::mutex armedLock;
Armed armed;
// Atomic, so it can be read without armedLock. Arming does not reset it: it is a total over all
// faults, unlike `fired`.
std::atomic<int64_t> injected{0};
// Set before the shim is registered, so the shim functions use it without a null check.
sqlite3_vfs* base = nullptr;
// Static, because SQLite keeps the pointer it is given at registration.
sqlite3_vfs shim;

enum class FileRole { kDatabase, kWriteAheadLog, kOther };

struct ShimFile {
  sqlite3_file file;  // first, so SQLite's pointer is ours
  // Points into the same block, just past this struct, so it is never freed on its own.
  sqlite3_file* real;
  // Fixed when the file is opened. A rollback journal, for example, is kOther, and only a fault on
  // kAny reaches it.
  FileRole role;
};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }

// Whether this operation of `kind` on `file` is to fail. Kinds that share
// an operation (the write errors) are counted by the one armed.
bool shouldFail(sqlite3_file* file, std::initializer_list<FaultKind> kinds, FaultKind* which) {
  // Held over the test and the count together, so two threads cannot both be the nth operation.
  // `which` is written only when the result is true.
  std::lock_guard<std::mutex> hold(armedLock);
  if (!armed.active) return false;
  bool matches = false;
  for (FaultKind kind : kinds) matches = matches || kind == armed.fault.kind;
  if (!matches) return false;
  FileRole role = reinterpret_cast<ShimFile*>(file)->role;
  // Files outside the fault's scope leave before the counter moves, so `nth` counts operations on
  // matching files only.
  if (armed.fault.files == FaultFiles::kDatabase && role != FileRole::kDatabase) return false;
  if (armed.fault.files == FaultFiles::kWriteAheadLog && role != FileRole::kWriteAheadLog) {
    return false;
  }
  ++armed.seen;
  // With nth = 3 the first two operations pass and the third fails. The fourth passes again unless
  // the fault is persistent.
  bool fail = armed.seen == armed.fault.nth || (armed.fault.persistent && armed.seen > armed.fault.nth);
  if (fail) {
    armed.fired = true;
    ++injected;
    *which = armed.fault.kind;
  }
  return fail;
}

int shimClose(sqlite3_file* file) {
  sqlite3_file* real = realOf(file);
  // Without methods the real file was never opened far enough to need closing. Clearing the
  // wrapper's own methods afterwards marks it closed for SQLite.
  int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  file->pMethods = nullptr;
  return rc;
}

int shimRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  FaultKind which;
  if (shouldFail(file, {FaultKind::kReadError}, &which)) return SQLITE_IOERR_READ;
  sqlite3_file* real = realOf(file);
  return real->pMethods->xRead(real, buffer, amount, offset);
}

int shimWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = realOf(file);
  FaultKind which;
  if (shouldFail(file, {FaultKind::kWriteError, FaultKind::kShortWrite, FaultKind::kDiskFull},
                 &which)) {
    if (which == FaultKind::kDiskFull) return SQLITE_FULL;
    // A 4096-byte write leaves its first 2048 bytes in the file and the rest as it was. A single
    // byte has no half, so nothing is written. The result of the partial write is dropped, since
    // the caller gets an error either way.
    if (which == FaultKind::kShortWrite && amount > 1) {
      (void)real->pMethods->xWrite(real, buffer, amount / 2, offset);
    }
    return SQLITE_IOERR_WRITE;
  }
  return real->pMethods->xWrite(real, buffer, amount, offset);
}

int shimTruncate(sqlite3_file* file, sqlite3_int64 size) {
  FaultKind which;
  if (shouldFail(file, {FaultKind::kTruncateError}, &which)) return SQLITE_IOERR_TRUNCATE;
  sqlite3_file* real = realOf(file);
  return real->pMethods->xTruncate(real, size);
}

int shimSync(sqlite3_file* file, int flags) {
  FaultKind which;
  // The real sync is skipped, but data written earlier stays in the file, so this does not imitate
  // the loss of unsynced pages.
  if (shouldFail(file, {FaultKind::kSyncError}, &which)) return SQLITE_IOERR_FSYNC;
  sqlite3_file* real = realOf(file);
  return real->pMethods->xSync(real, flags);
}

int shimFileSize(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = realOf(file);
  return real->pMethods->xFileSize(real, size);
}

int shimLock(sqlite3_file* file, int level) {
  sqlite3_file* real = realOf(file);
  return real->pMethods->xLock(real, level);
}

int shimUnlock(sqlite3_file* file, int level) {
  sqlite3_file* real = realOf(file);
  return real->pMethods->xUnlock(real, level);
}

int shimCheckReservedLock(sqlite3_file* file, int* out) {
  sqlite3_file* real = realOf(file);
  return real->pMethods->xCheckReservedLock(real, out);
}

int shimFileControl(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* real = realOf(file);
  return real->pMethods->xFileControl(real, op, arg);
}

int shimSectorSize(sqlite3_file* file) {
  sqlite3_file* real = realOf(file);
  return real->pMethods->xSectorSize(real);
}

int shimDeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* real = realOf(file);
  return real->pMethods->xDeviceCharacteristics(real);
}

int shimShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  sqlite3_file* real = realOf(file);
  return real->pMethods->xShmMap(real, page, size, extend, out);
}

int shimShmLock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = realOf(file);
  return real->pMethods->xShmLock(real, offset, n, flags);
}

void shimShmBarrier(sqlite3_file* file) {
  sqlite3_file* real = realOf(file);
  real->pMethods->xShmBarrier(real);
}

int shimShmUnmap(sqlite3_file* file, int deleteFlag) {
  sqlite3_file* real = realOf(file);
  return real->pMethods->xShmUnmap(real, deleteFlag);
}

int shimFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  // Pages read through a memory map would bypass the faults: none are mapped.
  (void)file;
  (void)offset;
  (void)amount;
  *out = nullptr;
  // SQLITE_OK with a null page tells SQLite to fall back on xRead, where read faults are counted.
  return SQLITE_OK;
}

int shimUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = realOf(file);
  // shimFetch hands out no pages, so there is none to give back. Only the null form, which
  // concerns the mapping as a whole, goes to the real file.
  if (page == nullptr) return real->pMethods->xUnfetch(real, offset, page);
  return SQLITE_OK;
}

// Filled by position, so the order has to follow sqlite3_io_methods. Version 3 is what makes
// SQLite look at the last two entries, xFetch and xUnfetch.
const sqlite3_io_methods kMethods = {
    3,           shimClose,         shimRead,       shimWrite,     shimTruncate,
    shimSync,    shimFileSize,      shimLock,       shimUnlock,    shimCheckReservedLock,
    shimFileControl, shimSectorSize, shimDeviceCharacteristics, shimShmMap, shimShmLock,
    shimShmBarrier, shimShmUnmap,  shimFetch,      shimUnfetch,
};

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  ShimFile* shimFile = reinterpret_cast<ShimFile*>(file);
  shimFile->file.pMethods = nullptr;
  // The first byte after the wrapper; szOsFile, set in installFaultVfs, reserves room for both
  // parts.
  shimFile->real = reinterpret_cast<sqlite3_file*>(shimFile + 1);
  shimFile->role = (flags & SQLITE_OPEN_MAIN_DB)  ? FileRole::kDatabase
                   : (flags & SQLITE_OPEN_WAL)    ? FileRole::kWriteAheadLog
                                                  : FileRole::kOther;
  int rc = base->xOpen(base, name, shimFile->real, flags, outFlags);
  // SQLite calls xClose even after a failed open if the methods are set. Following the real file
  // here, and not `rc`, means it is closed exactly when it asks for it.
  if (shimFile->real->pMethods != nullptr) shimFile->file.pMethods = &kMethods;
  return rc;
}

int shimDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return base->xDelete(base, name, syncDir);
}
int shimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base->xAccess(base, name, flags, out);
}
int shimFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base->xFullPathname(base, name, size, out);
}
void* shimDlOpen(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void shimDlError(sqlite3_vfs*, int size, char* out) { base->xDlError(base, size, out); }
void (*shimDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return base->xDlSym(base, handle, symbol);
}
void shimDlClose(sqlite3_vfs*, void* handle) { base->xDlClose(base, handle); }
int shimRandomness(sqlite3_vfs*, int size, char* out) { return base->xRandomness(base, size, out); }
int shimSleep(sqlite3_vfs*, int microseconds) { return base->xSleep(base, microseconds); }
int shimCurrentTime(sqlite3_vfs*, double* out) { return base->xCurrentTime(base, out); }
int shimGetLastError(sqlite3_vfs*, int size, char* out) {
  return base->xGetLastError != nullptr ? base->xGetLastError(base, size, out) : 0;
}
int shimCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return base->xCurrentTimeInt64(base, out);
}

}  // namespace

void installFaultVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Has to come before the registration below: once the shim is the default, this lookup would
    // return the shim and its calls would go round in a circle.
    base = sqlite3_vfs_find(nullptr);
    std::memset(&shim, 0, sizeof shim);
    // Version 2 is the one that adds xCurrentTimeInt64. The system-call methods of version 3 are
    // not offered.
    shim.iVersion = 2;
    // SQLite allocates this many bytes for each file: the wrapper first, then whatever the wrapped
    // VFS needs.
    shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + base->szOsFile;
    shim.mxPathname = base->mxPathname;
    shim.zName = "sorrel-fault";
    shim.xOpen = shimOpen;
    shim.xDelete = shimDelete;
    shim.xAccess = shimAccess;
    shim.xFullPathname = shimFullPathname;
    shim.xDlOpen = shimDlOpen;
    shim.xDlError = shimDlError;
    shim.xDlSym = shimDlSym;
    shim.xDlClose = shimDlClose;
    shim.xRandomness = shimRandomness;
    shim.xSleep = shimSleep;
    shim.xCurrentTime = shimCurrentTime;
    shim.xGetLastError = shimGetLastError;
    shim.xCurrentTimeInt64 = shimCurrentTimeInt64;
    // The 1 makes it the default, so connections that name no VFS get it.
    sqlite3_vfs_register(&shim, 1);
  });
}

void armFault(const Fault& fault) {
  std::lock_guard<std::mutex> hold(armedLock);
  // Replacing the whole struct sets the count and `fired` back together with the new fault.
  armed = Armed{true, fault, 0, false};
}

void disarmFault() {
  std::lock_guard<std::mutex> hold(armedLock);
  // Only `active` is cleared, so faultFired still answers for this fault after it is disarmed.
  armed.active = false;
}

int64_t faultsInjected() { return injected.load(); }

bool faultFired() {
  std::lock_guard<std::mutex> hold(armedLock);
  return armed.fired;
}

}  // namespace sorrel::testing
