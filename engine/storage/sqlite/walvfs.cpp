#include "engine/storage/sqlite/walvfs.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace ravo::engine::storage::sqlite {
namespace {

constexpr const char* kName = "ravo-wal";
// The most bytes of log gathered before they are written (a commit of about 250 pages).
constexpr int kGatherMax = 1 << 20;
// The most bytes one write of the default VFS takes (it writes less than 128 KiB per call and
// reports a write of a multiple of 128 KiB as a full disk).
constexpr int kWriteMax = 120 * 1024;
// A log frame's header: page number, then the database size in pages after the commit for
// the frame that commits a transaction (zero for every other frame), salts and checksums.
constexpr int kFrameHeader = 24;

// The most bytes of a log a mirror holds: a log that outgrows it (a long read keeps it from
// starting over) is read from the file past that.
constexpr std::size_t kMirrorMax = std::size_t{16} << 20;

sqlite3_vfs* g_base = nullptr;

// What the process keeps per file and shares between all its handles on that file, found by
// the file's device and inode, and freed with the last handle.
template <typename T>
class PerFile {
 public:
  T* Acquire(const char* path) {
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) return nullptr;
    std::lock_guard lk(mu_);
    T*& t = held_[{st.st_dev, st.st_ino}];
    if (t == nullptr) t = new T;
    ++t->handles;
    return t;
  }
  void Release(T* t) {
    if (t == nullptr) return;
    std::lock_guard lk(mu_);
    if (--t->handles > 0) return;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->second == t) {
        held_.erase(it);
        break;
      }
    }
    delete t;
  }
  // Calls f with the file's entry, if one is held, under the registry's lock.
  template <typename F>
  void With(const struct stat& st, F f) {
    std::lock_guard lk(mu_);
    if (auto it = held_.find({st.st_dev, st.st_ino}); it != held_.end()) f(it->second);
  }

 private:
  std::mutex mu_;
  std::map<std::pair<dev_t, ino_t>, T*> held_;
};

// The first bytes of one log file, [0, len), exactly as this process wrote them, shared by
// every handle of the process on that file. Changed only by writes through this VFS, right
// after the file itself: a region is dropped before it is written and taken up again once
// the write has gone through, so the mirror never holds a byte the file does not.
struct Mirror {
  std::shared_mutex mu;
  std::vector<char> bytes;  // capacity grows; [0, len) is valid
  std::size_t len = 0;
  int handles = 0;  // under g_mirrors' lock
};

PerFile<Mirror> g_mirrors;


// Before [off, ...) of the file is written or cut off: the mirror ends at off at most.
void MirrorForget(Mirror* m, sqlite3_int64 off) {
  if (m == nullptr) return;
  std::unique_lock lk(m->mu);
  if (static_cast<std::size_t>(off) < m->len) m->len = static_cast<std::size_t>(off);
}

// After data went to the file at off: the mirror takes it when it continues what it holds.
void MirrorWrote(Mirror* m, const char* data, std::size_t n, sqlite3_int64 off) {
  if (m == nullptr) return;
  std::unique_lock lk(m->mu);
  if (static_cast<std::size_t>(off) != m->len || m->len + n > kMirrorMax) return;
  if (m->bytes.size() < m->len + n) {
    // Doubling, up to the bound: a log grows a commit at a time.
    m->bytes.resize(std::min(kMirrorMax, std::max(m->len + n, 2 * m->bytes.size())));
  }
  std::memcpy(m->bytes.data() + m->len, data, n);
  m->len += n;
}

// A read the mirror answers; false when it does not hold the whole range.
bool MirrorRead(Mirror* m, void* out, int amt, sqlite3_int64 off) {
  if (m == nullptr || off < 0) return false;
  std::shared_lock lk(m->mu);
  if (static_cast<std::size_t>(off) + static_cast<std::size_t>(amt) > m->len) return false;
  std::memcpy(out, m->bytes.data() + off, static_cast<std::size_t>(amt));
  return true;
}

// Pages of one database file as this process last read or wrote them, shared by every
// handle of the process on that file. After each commit every other connection's page
// cache is stale, so the feed's reader reads again the pages a commit did not change (the
// catalog's, the upper levels of the trees), and a consumer that lags by a checkpoint or more
// reads the pages the checkpoint has just copied into the database file: this answers both
// with a copy instead of a system call. Only whole pages (a power of two from 512 bytes, at a
// multiple of their size) are kept, one per slot, the slot picked by page number. The file changes only through this process's writes (see the top of
// walvfs.hpp): a write or a cut drops the slots it touches before it reaches the file, and a
// read keeps what it read only when no write went through meanwhile (gen), so a slot never
// holds a byte the file does not.
struct PageCache {
  static constexpr std::size_t kSlots = 1024;
  struct Slot {
    sqlite3_int64 off = -1;
    int amt = 0;
    std::unique_ptr<char[]> bytes;
  };
  std::shared_mutex mu;
  std::uint64_t gen = 0;  // odd while a write is under way
  int writing = 0;
  Slot slots[kSlots];
  int handles = 0;  // under g_pages' lock
};

PerFile<PageCache> g_pages;

bool Cacheable(int amt, sqlite3_int64 off) {
  return amt >= 512 && amt <= 65536 && (amt & (amt - 1)) == 0 && off >= 0 && off % amt == 0;
}

PageCache::Slot& SlotOf(PageCache* c, int amt, sqlite3_int64 off) {
  return c->slots[static_cast<std::size_t>(off / amt) % PageCache::kSlots];
}

// A read the cache answers; otherwise false, with the generation a read from the file must
// still find for what it read to be kept.
bool PagesRead(PageCache* c, void* out, int amt, sqlite3_int64 off, std::uint64_t& gen) {
  std::shared_lock lk(c->mu);
  gen = c->gen;
  const auto& s = SlotOf(c, amt, off);
  if (s.off != off || s.amt != amt) return false;
  std::memcpy(out, s.bytes.get(), static_cast<std::size_t>(amt));
  return true;
}

void PagesKeep(PageCache* c, const void* data, int amt, sqlite3_int64 off, std::uint64_t gen) {
  std::unique_lock lk(c->mu);
  if (c->gen != gen || c->writing != 0) return;
  auto& s = SlotOf(c, amt, off);
  if (s.amt != amt) {
    s.bytes.reset(new (std::nothrow) char[static_cast<std::size_t>(amt)]);
    s.off = -1;
    s.amt = s.bytes ? amt : 0;
    if (!s.bytes) return;
  }
  std::memcpy(s.bytes.get(), data, static_cast<std::size_t>(amt));
  s.off = off;
}

// Before bytes [from, to) of the file are written (to < 0: cut off from `from` on): every
// slot that overlaps goes, and reads under way keep nothing until PagesWrote.
void PagesWriting(PageCache* c, sqlite3_int64 from, sqlite3_int64 to) {
  if (c == nullptr) return;
  std::unique_lock lk(c->mu);
  ++c->writing;
  ++c->gen;
  for (auto& s : c->slots) {
    if (s.off < 0) continue;
    if (s.off + s.amt > from && (to < 0 || s.off < to)) s.off = -1;
  }
}

// After [off, off + amt) of the file was written with data (ok: in full): its whole pages
// are kept, those a lagging reader (the feed of a consumer behind by a checkpoint or more)
// reads next.
void PagesWrote(PageCache* c, const char* data = nullptr, int amt = 0, sqlite3_int64 off = 0, bool ok = false,
                int page = 0) {
  if (c == nullptr) return;
  std::unique_lock lk(c->mu);
  --c->writing;
  ++c->gen;
  if (!ok || c->writing != 0 || !Cacheable(page, off)) return;
  for (int at = 0; at + page <= amt; at += page) {
    auto& s = SlotOf(c, page, off + at);
    if (s.amt != page) {
      s.bytes.reset(new (std::nothrow) char[static_cast<std::size_t>(page)]);
      s.off = -1;
      s.amt = s.bytes ? page : 0;
      if (!s.bytes) continue;
    }
    std::memcpy(s.bytes.get(), data + at, static_cast<std::size_t>(page));
    s.off = off + at;
  }
}

// Our file handle; the default VFS's own handle lies right after it.
struct File {
  sqlite3_file head;  // must come first: SQLite sees this
  sqlite3_file* real;
  bool wal;
  bool db;              // the main database file: a checkpoint's page writes are gathered
  bool commitNext;      // the next append is the page of a frame that commits
  char* buf;            // gathered bytes, for the file range [start, start + len)
  int len;
  sqlite3_int64 start;
  Mirror* mirror;       // the log's, shared by the process's handles on it; null elsewhere
  PageCache* pages;     // the database file's, likewise; null elsewhere
  int pageSize;         // of the database file, as its page writes show it (0: none yet)
};

// So that the default VFS's handle that follows is as aligned as SQLite would make it.
constexpr int kHeadRoom = (sizeof(File) + 15) / 16 * 16;

File* F(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return F(f)->real; }

// Writes to the file itself, keeping the mirror (if any) in step.
int WriteThrough(File* f, const char* data, int amt, sqlite3_int64 off) {
  MirrorForget(f->mirror, off);
  PagesWriting(f->pages, off, off + amt);
  int rc = SQLITE_OK;
  for (int done = 0; done < amt;) {
    const int part = std::min(amt - done, kWriteMax);
    if (rc = f->real->pMethods->xWrite(f->real, data + done, part, off + done); rc != SQLITE_OK) break;
    MirrorWrote(f->mirror, data + done, static_cast<std::size_t>(part), off + done);
    done += part;
  }
  PagesWrote(f->pages, data, amt, off, rc == SQLITE_OK, f->pageSize);
  return rc;
}

int Flush(File* f) {
  const int n = f->len;
  f->len = 0;
  if (n == 0) return SQLITE_OK;
  return WriteThrough(f, f->buf, n, f->start);
}

int Close(sqlite3_file* p) {
  File* f = F(p);
  int rc = Flush(f);
  std::free(f->buf);
  f->buf = nullptr;
  g_mirrors.Release(f->mirror);
  f->mirror = nullptr;
  g_pages.Release(f->pages);
  f->pages = nullptr;
  int rc2 = f->real->pMethods->xClose(f->real);
  return rc != SQLITE_OK ? rc : rc2;
}

int Read(sqlite3_file* p, void* out, int amt, sqlite3_int64 off) {
  File* f = F(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  if (MirrorRead(f->mirror, out, amt, off)) return SQLITE_OK;
  if (f->pages == nullptr || !Cacheable(amt, off)) return Real(p)->pMethods->xRead(Real(p), out, amt, off);
  std::uint64_t gen = 0;
  if (PagesRead(f->pages, out, amt, off, gen)) return SQLITE_OK;
  int rc = Real(p)->pMethods->xRead(Real(p), out, amt, off);
  // (A short read, past the end, is not kept: the rest of out is zeros, not the file's.)
  if (rc == SQLITE_OK) PagesKeep(f->pages, out, amt, off, gen);
  return rc;
}

int Write(sqlite3_file* p, const void* data, int amt, sqlite3_int64 off) {
  File* f = F(p);
  const char* bytes = static_cast<const char*>(data);
  if (!f->wal && !f->db) return f->real->pMethods->xWrite(f->real, data, amt, off);
  const bool commits = f->wal && amt == kFrameHeader && std::memcmp(bytes + 4, "\0\0\0\0", 4) != 0;
  const bool follows = f->len > 0 && off == f->start + f->len && f->len + amt <= kGatherMax;
  if (!follows) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
    if (amt > kGatherMax) return WriteThrough(f, bytes, amt, off);
    if (f->buf == nullptr) {
      f->buf = static_cast<char*>(std::malloc(kGatherMax));
      if (f->buf == nullptr) return WriteThrough(f, bytes, amt, off);
    }
    f->start = off;
  }
  std::memcpy(f->buf + f->len, data, static_cast<std::size_t>(amt));
  f->len += amt;
  if (f->db && Cacheable(amt, off)) f->pageSize = amt;
  if (commits) {
    f->commitNext = true;
    return SQLITE_OK;
  }
  if (f->commitNext) {
    f->commitNext = false;
    return Flush(f);
  }
  return SQLITE_OK;
}

int Truncate(sqlite3_file* p, sqlite3_int64 size) {
  File* f = F(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  MirrorForget(f->mirror, size);
  PagesWriting(f->pages, size, -1);
  int rc = Real(p)->pMethods->xTruncate(Real(p), size);
  PagesWrote(f->pages);
  return rc;
}

int Sync(sqlite3_file* p, int flags) {
  if (int rc = Flush(F(p)); rc != SQLITE_OK) return rc;
  return Real(p)->pMethods->xSync(Real(p), flags);
}

int FileSize(sqlite3_file* p, sqlite3_int64* size) {
  if (int rc = Flush(F(p)); rc != SQLITE_OK) return rc;
  return Real(p)->pMethods->xFileSize(Real(p), size);
}

// Every method but a write that continues the gathered bytes writes them out first: the
// database file's gathered pages reach the file before anything else happens to it or to
// its shared-memory index. A checkpoint syncs the database file before it records, in the
// index, how far it copied (synchronous is FULL or NORMAL here, never OFF), so no other
// connection reads a copied page from the file before it is there.
int Lock(sqlite3_file* p, int level) {
  if (int rc = Flush(F(p)); rc != SQLITE_OK) return rc;
  return Real(p)->pMethods->xLock(Real(p), level);
}
int Unlock(sqlite3_file* p, int level) {
  if (int rc = Flush(F(p)); rc != SQLITE_OK) return rc;
  return Real(p)->pMethods->xUnlock(Real(p), level);
}
int CheckReservedLock(sqlite3_file* p, int* out) { return Real(p)->pMethods->xCheckReservedLock(Real(p), out); }
int FileControl(sqlite3_file* p, int op, void* arg) {
  // (The log's gathered frames wait for their commit: SQLite hints the log's size to it
  // while it appends.)
  if (F(p)->db) {
    if (int rc = Flush(F(p)); rc != SQLITE_OK) return rc;
  }
  return Real(p)->pMethods->xFileControl(Real(p), op, arg);
}
int SectorSize(sqlite3_file* p) { return Real(p)->pMethods->xSectorSize(Real(p)); }
int DeviceCharacteristics(sqlite3_file* p) { return Real(p)->pMethods->xDeviceCharacteristics(Real(p)); }

int ShmMap(sqlite3_file* p, int region, int size, int extend, void volatile** out) {
  if (int rc = Flush(F(p)); rc != SQLITE_OK) return rc;
  return Real(p)->pMethods->xShmMap(Real(p), region, size, extend, out);
}
int ShmLock(sqlite3_file* p, int offset, int n, int flags) {
  if (int rc = Flush(F(p)); rc != SQLITE_OK) return rc;
  return Real(p)->pMethods->xShmLock(Real(p), offset, n, flags);
}
void ShmBarrier(sqlite3_file* p) { Real(p)->pMethods->xShmBarrier(Real(p)); }
int ShmUnmap(sqlite3_file* p, int deleteFlag) {
  if (int rc = Flush(F(p)); rc != SQLITE_OK) return rc;
  return Real(p)->pMethods->xShmUnmap(Real(p), deleteFlag);
}

int Fetch(sqlite3_file* p, sqlite3_int64 off, int amt, void** out) {
  if (int rc = Flush(F(p)); rc != SQLITE_OK) return rc;
  return Real(p)->pMethods->xFetch(Real(p), off, amt, out);
}
int Unfetch(sqlite3_file* p, sqlite3_int64 off, void* ptr) { return Real(p)->pMethods->xUnfetch(Real(p), off, ptr); }

// Version 3 methods; the shared-memory and fetch entries are only called where the default
// VFS's handle has them too (it reports the version SQLite checks before calling them).
const sqlite3_io_methods kMethods = {
    3,          Close,        Read,         Write,      Truncate, Sync,     FileSize,
    Lock,       Unlock,       CheckReservedLock,       FileControl, SectorSize, DeviceCharacteristics,
    ShmMap,     ShmLock,      ShmBarrier,   ShmUnmap,   Fetch,    Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* outFlags) {
  File* f = F(p);
  f->head.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(p) + kHeadRoom);
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  f->db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  f->commitNext = false;
  f->buf = nullptr;
  f->len = 0;
  f->start = 0;
  f->mirror = nullptr;
  f->pages = nullptr;
  f->pageSize = 0;
  int rc = g_base->xOpen(g_base, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    return rc;
  }
  // The methods SQLite calls must not offer more than the default handle has.
  if (f->real->pMethods->iVersion < 3) {
    f->real->pMethods->xClose(f->real);
    return SQLITE_CANTOPEN;
  }
  if (f->wal) f->mirror = g_mirrors.Acquire(name);
  if (f->db) f->pages = g_pages.Acquire(name);
  f->head.pMethods = &kMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) {
  // A log deleted while a handle of ours still has it open (SQLite closes its own first)
  // must not come back, if one of that name is made again, with the old one's bytes.
  struct stat st {};
  if (name != nullptr && ::stat(name, &st) == 0) {
    g_mirrors.With(st, [](Mirror* m) { MirrorForget(m, 0); });
  }
  return g_base->xDelete(g_base, name, syncDir);
}

// The rest is the default VFS's own.
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_base->xDlSym(g_base, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

sqlite3_vfs g_vfs;

}  // namespace

const char* WalVfsName() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr || g_base->iVersion < 2) return;
    g_vfs = sqlite3_vfs{};
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = kHeadRoom + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = kName;
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) g_base = nullptr;
  });
  // Without a default VFS to build on (never on Linux), connections use the default itself.
  return g_base != nullptr ? kName : nullptr;
}

}  // namespace ravo::engine::storage::sqlite
