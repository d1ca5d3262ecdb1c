#include "sync/known_guid_file.h"

#include <functional>
#include <string_view>

#include "platform/files.h"
#include "sync/state_lines.h"

namespace brenvault::sync {
namespace {

// A JSON string this connector writes as it is: printable ASCII, no quote, no backslash.
bool Plain(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// `line` is `indent` spaces, a quoted plain string and then exactly `tail`; the string into `value`.
bool Quoted(std::string_view line, size_t indent, std::string_view tail, std::string_view& value) {
  if (line.size() < indent + 2 + tail.size() || line.find_first_not_of(' ') != indent) return false;
  line.remove_prefix(indent);
  if (line.front() != '"' || !line.ends_with(tail)) return false;
  line.remove_suffix(tail.size());
  if (line.size() < 2 || line.back() != '"') return false;
  value = line.substr(1, line.size() - 2);
  return Plain(value);
}

// The file's lines as the store's writer lays them out (two spaces a level), checked one at a time:
// each is classified, and anything else (or a company given twice) is not the written form.
class WrittenForm {
 public:
  enum class Line { kFrame, kCompany, kListStart, kGuid, kListEnd, kEmptyList, kUpdated, kCompanyEnd };

  explicit WrittenForm(std::string_view list_key) : list_key_(list_key) {}

  // False when `text` cannot come next; else what it is, and the name of a company or a GUID.
  bool Next(std::string_view text, Line& line, std::string_view& value) {
    std::string_view key;
    switch (state_) {
      case State::kStart:
        if (text == "{}") return Go(State::kDone, line, Line::kFrame);
        return text == "{" && Go(State::kCompanies, line, Line::kFrame);
      case State::kCompanies:
        return text == "  \"companies\": {" && Go(State::kCompany, line, Line::kFrame);
      case State::kCompany:
        if (!Quoted(text, 4, ": {", value) || !seen_.insert(std::string(value)).second) return false;
        return Go(State::kList, line, Line::kCompany);
      case State::kList:
        if (Quoted(text, 6, ": [", key) && key == list_key_) return Go(State::kGuid, line, Line::kListStart);
        if (Quoted(text, 6, ": [],", key) && key == list_key_)
          return Go(State::kUpdated, line, Line::kEmptyList);
        if (Quoted(text, 6, ": []", key) && key == list_key_)
          return Go(State::kCompanyEnd, line, Line::kEmptyList);
        return false;
      case State::kGuid:
        if (Quoted(text, 8, ",", value)) return Go(State::kGuid, line, Line::kGuid);
        return Quoted(text, 8, "", value) && Go(State::kListEnd, line, Line::kGuid);
      case State::kListEnd:
        if (text == "      ],") return Go(State::kUpdated, line, Line::kListEnd);
        return text == "      ]" && Go(State::kCompanyEnd, line, Line::kListEnd);
      case State::kUpdated:
        return UpdatedAt(text, value) && Go(State::kCompanyEnd, line, Line::kUpdated);
      case State::kCompanyEnd:
        if (text == "    },") return Go(State::kCompany, line, Line::kCompanyEnd);
        return text == "    }" && Go(State::kCompaniesEnd, line, Line::kCompanyEnd);
      case State::kCompaniesEnd:
        return text == "  }" && Go(State::kClose, line, Line::kFrame);
      case State::kClose:
        return text == "}" && Go(State::kDone, line, Line::kFrame);
      case State::kDone:
        return false;
    }
    return false;
  }

  [[nodiscard]] bool Finished() const { return state_ == State::kDone; }

 private:
  enum class State {
    kStart,
    kCompanies,
    kCompany,
    kList,
    kGuid,
    kListEnd,
    kUpdated,
    kCompanyEnd,
    kCompaniesEnd,
    kClose,
    kDone
  };

  bool Go(State next, Line& line, Line kind) {
    state_ = next;
    line = kind;
    return true;
  }
  static bool UpdatedAt(std::string_view text, std::string_view& value) {
    constexpr std::string_view kKey = "      \"updatedAt\": \"";
    if (!text.starts_with(kKey) || !text.ends_with('"') || text.size() < kKey.size() + 1) return false;
    value = text.substr(kKey.size(), text.size() - kKey.size() - 1);
    return Plain(value);
  }

  std::string_view list_key_;
  State state_ = State::kStart;
  GUIDNames seen_;
};

// Lines joined by line ends (none after the last, as the writer leaves it), sent to the file a piece
// at a time.
class PieceWriter {
 public:
  explicit PieceWriter(platform::ReplacingFile& file) : file_(file) {}
  void Line(std::string_view text) {
    if (!first_) text_ += '\n';
    first_ = false;
    text_.append(text);
    if (text_.size() >= kPieceBytes) Flush();
  }
  [[nodiscard]] Status Finish() {
    Flush();
    return failed_ ? Status(*failed_) : Ok();
  }

 private:
  static constexpr size_t kPieceBytes = 1 << 20;
  void Flush() {
    if (!failed_ && !text_.empty()) {
      if (Status written = file_.Write(text_); !written) failed_ = written.error();
    }
    text_.clear();
  }

  platform::ReplacingFile& file_;
  std::string text_;
  bool first_ = true;
  std::optional<Error> failed_;
};

// The changed company's list as the writer lays it out: the kept GUIDs and the added ones in order,
// the list's opening written once its first element is known (an empty list is "[]").
class ChangedList {
 public:
  ChangedList(PieceWriter& out, std::string_view list_key, const GUIDNames& add, const GUIDNames& remove)
      : out_(out), list_key_(list_key), add_(add), next_add_(add.begin()), remove_(remove) {}

  void Kept(std::string_view guid) {
    for (; next_add_ != add_.end() && std::string_view(*next_add_) < guid; ++next_add_) Put(*next_add_);
    if (next_add_ != add_.end() && *next_add_ == guid) ++next_add_;
    if (!guid.empty() && !remove_.contains(guid)) Put(guid);
  }
  void Close(std::string_view updated_at) {
    for (; next_add_ != add_.end(); ++next_add_) Put(*next_add_);
    if (!opened_) {
      out_.Line("      \"" + std::string(list_key_) + "\": [],");
    } else {
      out_.Line("        \"" + pending_ + "\"");
      out_.Line("      ],");
    }
    out_.Line("      \"updatedAt\": \"" + std::string(updated_at) + "\"");
  }

 private:
  void Put(std::string_view guid) {
    if (!opened_) {
      out_.Line("      \"" + std::string(list_key_) + "\": [");
      opened_ = true;
    } else {
      out_.Line("        \"" + pending_ + "\",");
    }
    pending_ = std::string(guid);
  }

  PieceWriter& out_;
  std::string_view list_key_;
  const GUIDNames& add_;
  GUIDNames::const_iterator next_add_;
  const GUIDNames& remove_;
  bool opened_ = false;
  std::string pending_;
};

// Each line of the file with what the written form makes of it; false as soon as a line is not the
// written form (or `each` stops), and at the end unless the form was whole.
Result<bool> ForEachWrittenLine(
    const KnownGUIDFile& file,
    const std::function<bool(std::string_view text, WrittenForm::Line line, std::string_view value)>& each) {
  WrittenForm form(file.list_key);
  bool ended = true;
  auto read = ForEachStateLine(
      file.path, file.max_bytes,
      [&](std::string_view text) {
        WrittenForm::Line line{};
        std::string_view value;
        return form.Next(text, line, value) && each(text, line, value);
      },
      ended);
  if (!read) return read.error();
  return *read && form.Finished();
}

}  // namespace

Result<std::optional<KnownGUIDLook>> KnownGUIDFile::Look(const std::string& company,
                                                         const GUIDNames& asked) const {
  if (!Plain(company)) return std::optional<KnownGUIDLook>();
  KnownGUIDLook look;
  bool in_company = false;
  auto read =
      ForEachWrittenLine(*this, [&](std::string_view, WrittenForm::Line line, std::string_view value) {
        if (line == WrittenForm::Line::kCompany) {
          in_company = value == company;
          look.has_baseline = look.has_baseline || in_company;
        } else if (line == WrittenForm::Line::kGuid && in_company && !value.empty()) {
          ++look.size;
          if (const auto found = asked.find(value); found != asked.end()) look.present.insert(*found);
        }
        return true;
      });
  if (!read) {
    if (read.error().Is(ErrorCode::kNotFound)) return std::optional<KnownGUIDLook>(KnownGUIDLook{});
    return read.error();
  }
  if (!*read) return std::optional<KnownGUIDLook>();
  return std::optional<KnownGUIDLook>(std::move(look));
}

Result<bool> KnownGUIDFile::Change(const std::string& company, const GUIDNames& add, const GUIDNames& remove,
                                   const std::string& updated_at) const {
  if (!Plain(company) || !Plain(updated_at)) return false;
  for (const std::string& guid : add) {
    if (guid.empty() || !Plain(guid)) return false;
  }
  auto file = platform::ReplacingFile::Begin(path, platform::FileAccess::kShared);
  if (!file) return file.error();
  PieceWriter out(*file);
  std::optional<ChangedList> changing;
  bool found = false;
  auto read =
      ForEachWrittenLine(*this, [&](std::string_view text, WrittenForm::Line line, std::string_view value) {
        if (line == WrittenForm::Line::kCompany && value == company) {
          found = true;
          out.Line(text);
          changing.emplace(out, list_key, add, remove);
          return true;
        }
        if (!changing) {
          out.Line(text);
          return true;
        }
        switch (line) {
          case WrittenForm::Line::kGuid:
            changing->Kept(value);
            break;
          case WrittenForm::Line::kListEnd:
          case WrittenForm::Line::kEmptyList:
            changing->Close(updated_at);
            break;
          case WrittenForm::Line::kCompanyEnd:
            out.Line(text);
            changing.reset();
            break;
          default:  // the list's opening and the old time: written anew above
            break;
        }
        return true;
      });
  if (!read) return read.error();
  if (!*read || !found) return false;
  if (Status written = out.Finish(); !written) return written.error();
  if (Status committed = file->Commit(); !committed) return committed.error();
  return true;
}

}  // namespace brenvault::sync
