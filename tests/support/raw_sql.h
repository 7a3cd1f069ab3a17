// Raw SQL against a store's file (a spool or the registry), for states the
// product never writes itself: old schemas, rows no operation would write,
// triggers that make a statement fail part way.
#pragma once

#include <filesystem>
#include <string>

namespace qel::test {

// Runs `sql` (one or more statements) on `db_file` through a plain
// connection of its own; a failure fails the calling test with SQLite's
// message.
void raw_sql(const std::filesystem::path& db_file, const std::string& sql);

}  // namespace qel::test
