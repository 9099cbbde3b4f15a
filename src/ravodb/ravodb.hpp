// The engine client library: the only code that talks to the storage engine.
//
//   conn.hpp    Config, Connect, Conn (statements, batches, synced inserts, guarded updates,
//               feeds, notifications, listings), ResultSet, SyncStatus, Feed
//   cell.hpp    Cell, Literal/Lit/BytesLit, DecodeBytes/AsInt64/AsBool, ValidIdent
//   insert.hpp  Insert, NewInsert
//   errors.hpp  ErrExists, ErrNoDatabase, ErrRowsFeed, ErrResyncInFull, classify, IgnoreExists
#pragma once

#include "ravodb/cell.hpp"
#include "ravodb/conn.hpp"
#include "ravodb/errors.hpp"
#include "ravodb/insert.hpp"
