#include "tally/answer_check.h"

#include <string>

#include "core/text.h"

namespace brenvault::tally {
namespace {

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsIgnoreCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Tally's own words, on one line and short enough for a status line.
std::string Said(std::string_view text) {
  std::string said;
  bool space = false;
  for (const char c : TrimSpace(text)) {
    const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (blank) {
      space = true;
      continue;
    }
    if (space && !said.empty()) said += ' ';
    space = false;
    said += c;
  }
  constexpr size_t kLimit = 200;
  if (said.size() > kLimit) {
    size_t cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(said[cut]) & 0xC0) == 0x80) --cut;
    said = said.substr(0, cut) + "...";
  }
  return said;
}

Error NotOpen(std::string_view company, const std::string& said) {
  if (company.empty())
    return Error("Tally has no company open (Tally said: " + said + ")", ErrorCode::kUnavailable);
  return Error("the company \"" + std::string(company) + "\" is not open in Tally (Tally said: " + said + ")",
               ErrorCode::kUnavailable);
}

Status CheckSaidError(const AnswerFrame& frame, std::string_view company) {
  const bool status_failed = frame.status && *frame.status != "1";
  if (!frame.error_element && !status_failed) return Ok();
  std::string said = Said(frame.error_text);
  if (said.empty()) {
    said = frame.error_element ? "an empty " + *frame.error_element : "STATUS " + Said(*frame.status);
  }
  // Tally sets the company a request names before it reads anything: failing that, or answering
  // STATUS 0 with nothing to say, is what it does when the company is not loaded.
  if (ContainsIgnoringCase(frame.error_text, "SVCurrentCompany") ||
      (status_failed && TrimSpace(frame.error_text).empty())) {
    return NotOpen(company, said);
  }
  return Error("Tally could not answer the request (Tally said: " + said + ")", ErrorCode::kRefused);
}

}  // namespace

Status CheckAnswerFrame(const AnswerFrame& frame, AnswerShape shape, std::string_view company,
                        std::string_view head) {
  if (Status said = CheckSaidError(frame, company); !said) return said;
  if (ContainsIgnoringCase(frame.root_text, "Unknown Request") ||
      (frame.root.empty() && ContainsIgnoringCase(head.substr(0, 200), "Unknown Request"))) {
    const std::string said =
        Said(frame.root.empty() ? head.substr(0, 200) : std::string_view(frame.root_text));
    return Error("Tally does not know the request (Tally said: " + said + ")", ErrorCode::kRefused);
  }
  const std::string root = "<" + (frame.root.empty() ? std::string("ENVELOPE") : frame.root) + ">";
  switch (shape) {
    case AnswerShape::kCollection:
      if (frame.has_collection) return Ok();
      break;
    case AnswerShape::kCollectionOrLines:
      if (frame.has_collection || frame.has_lines) return Ok();
      break;
    case AnswerShape::kLines:
      if (frame.has_lines) return Ok();
      break;
    case AnswerShape::kMayBeEmpty:
      return Ok();
  }
  if (!frame.has_body && !frame.has_lines) {
    return Error("Tally answered an empty " + root + ", not the data asked for", ErrorCode::kUnavailable);
  }
  return Error("Tally's answer holds no " +
                   std::string(shape == AnswerShape::kLines ? "report lines" : "COLLECTION") + " in its " +
                   root + ", not the data asked for",
               ErrorCode::kUnavailable);
}

}  // namespace brenvault::tally
