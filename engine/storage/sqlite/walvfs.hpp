// The VFS every connection of the SQLite backend opens its files with: the platform's
// default VFS, except that a connection's appends to its write-ahead log are gathered in
// memory and reach the file in one write.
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
// the commit is written and, where it asks for one, synced. Every other file (the database,
// its shared-memory index) goes straight to the default VFS.
#pragma once

namespace ravo::engine::storage::sqlite {

// Registers the VFS with SQLite on first use (not as the default) and returns its name for
// sqlite3_open_v2.
const char* WalVfsName();

}  // namespace ravo::engine::storage::sqlite
