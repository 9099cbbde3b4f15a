// The VFS every connection of the SQLite backend opens its files with: the platform's
// default VFS, except that a connection's appends to its write-ahead log, and a
// checkpoint's page writes to the database file, are gathered in memory and reach the file
// in one write, and that reads of a log come from memory where they can.
//
// Through the default VFS a commit costs two write calls per page (each frame's 24-byte
// header, then the page), so a commit of a 256-message batch made some 150 system calls
// before its sync. Gathered, it makes one. The gathered frames are written out:
//   - when the frame that commits a transaction has been appended: a commit becomes visible
//     to other connections through the WAL index right after its frames are written, and
//     they read the log through their own descriptors, so a committed frame is always in
//     the file (with synchronous=NORMAL no sync follows a commit);
//   - before the log is synced, read, truncated, sized, closed or written anywhere but right
//     after the gathered bytes, and when the gathered bytes would pass the buffer's size.
// Until one of those, nothing has been promised: SQLite counts a frame as stored only once
// the commit is written and, where it asks for one, synced.
//
// A checkpoint copies the log's pages into the database file one page per write, in page
// order; runs of consecutive pages are gathered the same way and written out before any
// other call on the file (its sync, above all, which comes before the checkpoint records
// what it copied). Temporary and journal files go straight to the default VFS.
//
// Reads: after each commit every other connection's page cache is stale, so the feed's
// reader fetches the new pages again, from the log, as does each checkpoint. The process
// keeps, for each log it has open, a mirror of the log's first bytes (up to 16 MiB) as its
// own handles wrote them, and answers reads inside it with a copy instead of a system
// call; likewise it keeps, for each database file, the last whole pages read from it or
// copied into it by a checkpoint (up to 1024 of them, 4 MiB of 4 KiB pages), dropped before
// any write or cut of the file touches them. That holds
// because every write to these files goes through this VFS, from this process: the data
// directory's lock keeps any other engine off them, and nothing else may write a database
// while the engine runs.
#pragma once

namespace ravo::engine::storage::sqlite {

// Registers the VFS with SQLite on first use (not as the default) and returns its name for
// sqlite3_open_v2.
const char* WalVfsName();

}  // namespace ravo::engine::storage::sqlite
