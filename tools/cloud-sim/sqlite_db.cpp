/*
 * Runs SQL on one SQLite connection, binding C++ values as parameters and reading columns back
 * into the same variant type. Execute with values, Query and Prepare go through PrepareBound,
 * which compiles the SQL and calls Bind; Execute without values hands the text to sqlite3_exec. A
 * PreparedStatement borrows the connection and must be destroyed before its Database, because
 * sqlite3_close refuses to close while statements are unfinalized.
 */
#include "sqlite_db.h"

namespace brenvault::cloudsim {
namespace {

using Statement = std::unique_ptr<sqlite3_stmt, detail::StatementDeleter>;

// Text is bound without a copy when the caller keeps the values alive until the statement is reset.
void Bind(sqlite3_stmt* raw, const std::vector<SqlValue>& values, sqlite3_destructor_type text_lifetime) {
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
    const int index = static_cast<int>(i) + 1;
    const SqlValue& value = values[i];
    if (std::holds_alternative<int64_t>(value)) {
      sqlite3_bind_int64(raw, index, std::get<int64_t>(value));
    } else if (std::holds_alternative<double>(value)) {
      sqlite3_bind_double(raw, index, std::get<double>(value));
    } else if (std::holds_alternative<std::string>(value)) {
      // Taken by reference because under SQLITE_STATIC SQLite keeps this pointer; a local copy
      // would be gone before the step.
      const std::string& text = std::get<std::string>(value);
      sqlite3_bind_text(raw, index, text.data(), static_cast<int>(text.size()), text_lifetime);
    } else {
      sqlite3_bind_null(raw, index);
    }
  }
}

// Compiles just the first statement in sql, as no tail pointer is asked for. SQLite copies the
// text values, so the returned statement does not depend on how long they live.
Result<Statement> PrepareBound(sqlite3* db, const std::string& sql, const std::vector<SqlValue>& values) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return Error(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  Statement statement(raw);
  Bind(raw, values, SQLITE_TRANSIENT);
  return statement;
}

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  sqlite3* handle = nullptr;
  if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) {
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : "out of memory";
    // A failed open usually still leaves a handle to close. Its message is copied first, since
    // closing frees it; closing null does nothing.
    sqlite3_close(handle);
    return Error("open database " + path + ": " + message);
  }
  return std::unique_ptr<Database>(new Database(handle));
}

Database::~Database() { sqlite3_close(handle_); }

Status Database::Execute(const std::string& sql, const std::vector<SqlValue>& values) {
  // sqlite3_exec runs each statement in the text, so a script of several works here; with values,
  // only the first would run.
  if (values.empty()) {
    char* message = nullptr;
    if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      Error error(std::string("sql: ") + (message != nullptr ? message : "failed"));
      // SQLite allocated the message, so it is freed here, after the error has taken its copy.
      sqlite3_free(message);
      return error;
    }
    return Ok();
  }
  auto statement = PrepareBound(handle_, sql, values);
  if (!statement) return statement.error();
  const int code = sqlite3_step(statement->get());
  if (code != SQLITE_DONE && code != SQLITE_ROW) return Error(std::string("sql: ") + sqlite3_errmsg(handle_));
  return Ok();
}

Result<std::vector<SqlRow>> Database::Query(const std::string& sql, const std::vector<SqlValue>& values) {
  auto statement = PrepareBound(handle_, sql, values);
  if (!statement) return statement.error();
  std::vector<SqlRow> rows;
  for (;;) {
    const int code = sqlite3_step(statement->get());
    if (code == SQLITE_DONE) break;
    if (code != SQLITE_ROW) return Error(std::string("sql: ") + sqlite3_errmsg(handle_));
    SqlRow row;
    const int columns = sqlite3_column_count(statement->get());
    for (int c = 0; c < columns; ++c) {
      // The type belongs to the value, not the column, so one column may give different variants
      // in different rows.
      switch (sqlite3_column_type(statement->get(), c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(statement->get(), c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(statement->get(), c));
          break;
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        default: {
          // Text and blobs both arrive here. The text call comes first because it may convert the
          // value, which changes the byte count read next.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), c));
          row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement->get(), c))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<PreparedStatement> Database::Prepare(const std::string& sql) {
  auto statement = PrepareBound(handle_, sql, {});
  if (!statement) return statement.error();
  return PreparedStatement(handle_, statement->release());
}

Status PreparedStatement::Run(const std::vector<SqlValue>& values) {
  Bind(statement_.get(), values, SQLITE_STATIC);
  const int code = sqlite3_step(statement_.get());
  // The statement must be reset before it can be bound again. Clearing the bindings then drops the
  // uncopied pointers into the caller's values.
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
  if (code != SQLITE_DONE && code != SQLITE_ROW) return Error(std::string("sql: ") + sqlite3_errmsg(db_));
  return Ok();
}

std::string Text(const SqlValue& value) {
  if (std::holds_alternative<std::string>(value)) return std::get<std::string>(value);
  if (std::holds_alternative<int64_t>(value)) return std::to_string(std::get<int64_t>(value));
  return "";
}

// Text is parsed as a decimal number, so "42" gives 42; NULL gives 0.
int64_t Integer(const SqlValue& value) {
  if (std::holds_alternative<int64_t>(value)) return std::get<int64_t>(value);
  if (std::holds_alternative<std::string>(value)) return std::stoll(std::get<std::string>(value));
  return 0;
}

}  // namespace brenvault::cloudsim
