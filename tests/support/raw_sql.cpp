/*
 * Runs SQL on a database file over a short-lived connection and checks the result with gtest
 * assertions.
 */
#include "support/raw_sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qel::test {

void raw_sql(const std::filesystem::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.string().c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // Copied before the buffer is freed, for the assertion after closing.
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
}

}  // namespace qel::test
