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

class Database {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  [[nodiscard]] Status Execute(const std::string& sql, const std::vector<SqlValue>& values = {});
  [[nodiscard]] Result<std::vector<SqlRow>> Query(const std::string& sql,
                                                  const std::vector<SqlValue>& values = {});

 private:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_;
};

std::string Text(const SqlValue& value);
int64_t Integer(const SqlValue& value);

}  // namespace brenvault::cloudsim
