// Engine error classes and their sentinels.
//
// The engine reports every failure as text. The few cases the rest of the system must tell
// apart are sorted by classify into four sentinels; callers then test with
// err.Is(ravodb::ErrExists) and never compare messages.
#pragma once

#include "base/error.hpp"
#include "base/result.hpp"

#include <optional>

namespace ravo::ravodb {

// "ravodb: already exists": creating something (database, table) that exists.
extern const base::Error ErrExists;
// "ravodb: no such database": the database named at connect does not exist.
extern const base::Error ErrNoDatabase;
// "ravodb: rows-table feed": a sync question put to a rows table (it has r_rev, not r_seq).
extern const base::Error ErrRowsFeed;
// "ravodb: cursor refused, resync in full": the engine can no longer serve a feed cursor,
// or the cursor belongs to an older sync epoch.
extern const base::Error ErrResyncInFull;

// Sorts an engine error into a sentinel by its text, testing in this order: "resync in full"
// -> ErrResyncInFull, "r_rev" -> ErrRowsFeed, "no such database" -> ErrNoDatabase,
// "already exist" -> ErrExists. A match gives an error whose message is still the engine's
// own text and which matches the sentinel (engine errors are plain texts, so nothing else is
// lost); an error that matches none comes back unchanged.
base::Error classify(const base::Error& err);
// The same on an optional error (absent stays absent).
std::optional<base::Error> classify(const std::optional<base::Error>& err);

// Success when r succeeded or its error classifies as ErrExists; otherwise r's error itself,
// unchanged (not wrapped).
base::Result<void> IgnoreExists(const base::Result<void>& r);

}  // namespace ravo::ravodb
