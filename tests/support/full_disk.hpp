// A disk that fills up on request: while a FullDisk lives, connections opened
// meanwhile use a file system of its own that hands every call to the real
// one, except that a write into a database's own file fails as a full disk
// does (SQLITE_FULL) once fill() was called. The log and its index are
// written as usual, so a write that stays in the log goes through and a copy
// of the log into the file finds the disk full.
#pragma once

#include <sqlite3.h>

#include <atomic>

namespace test {

class FullDisk {
 public:
  FullDisk() {
    real() = sqlite3_vfs_find(nullptr);
    m_vfs = *real();
    m_vfs.zName = "crm-full-disk";
    m_vfs.szOsFile = static_cast<int>(sizeof(File)) + real()->szOsFile;
    m_vfs.xOpen = &open;
    full() = false;
    sqlite3_vfs_register(&m_vfs, 1);
  }
  ~FullDisk() {
    sqlite3_vfs_unregister(&m_vfs);
    sqlite3_vfs_register(real(), 1);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void fill() { full() = true; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool database;
  };

  static sqlite3_vfs*& real() {
    static sqlite3_vfs* vfs = nullptr;
    return vfs;
  }
  static std::atomic<bool>& full() {
    static std::atomic<bool> is_full{false};
    return is_full;
  }
  static sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* own = reinterpret_cast<File*>(file);
    own->real = reinterpret_cast<sqlite3_file*>(own + 1);
    own->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = real()->xOpen(real(), name, own->real, flags, out_flags);
    own->base.pMethods = own->real->pMethods ? &methods() : nullptr;
    return rc;
  }

  static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (reinterpret_cast<File*>(file)->database && full()) return SQLITE_FULL;
    return real_of(file)->pMethods->xWrite(real_of(file), data, amount, offset);
  }

  static const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods kMethods = {
        3,
        [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); },
        [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
          return real_of(f)->pMethods->xRead(real_of(f), data, amount, offset);
        },
        &write,
        [](sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); },
        [](sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); },
        [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xLock(real_of(f), lock); },
        [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xUnlock(real_of(f), lock); },
        [](sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); },
        [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
        [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
        [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
          return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
          return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
        },
        [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); },
        [](sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); },
        // No memory-mapped reads: every read goes through xRead.
        [](sqlite3_file*, sqlite3_int64, int, void** out) {
          *out = nullptr;
          return SQLITE_OK;
        },
        [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; },
    };
    return kMethods;
  }

  sqlite3_vfs m_vfs{};
};

}  // namespace test
