// A small RAII layer over SQLite: one connection, prepared statements with bound values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace brenvault::cloudsim {

using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

namespace detail {
struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
}  // namespace detail

// One statement prepared once and run many times (an import runs the same INSERT for every row).
class PreparedStatement {
 public:
  [[nodiscard]] Status Run(const std::vector<SqlValue>& values);

 private:
  friend class Database;
  PreparedStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, detail::StatementDeleter> statement_;
};

class Database {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  [[nodiscard]] Status Execute(const std::string& sql, const std::vector<SqlValue>& values = {});
  [[nodiscard]] Result<std::vector<SqlRow>> Query(const std::string& sql,
                                                  const std::vector<SqlValue>& values = {});
  [[nodiscard]] Result<PreparedStatement> Prepare(const std::string& sql);

 private:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_;
};

std::string Text(const SqlValue& value);
int64_t Integer(const SqlValue& value);

}  // namespace brenvault::cloudsim
