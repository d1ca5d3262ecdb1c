// Whether an answer Tally gave is data. Tally answers its errors in the shape of data (a STATUS 0
// header, a LINEERROR or EXCEPTION, an empty envelope, "Unknown Request"), so every answer is checked
// before anything decoded from it counts.
#pragma once

#include <string_view>

#include "core/result.h"
#include "tally/xml_stream.h"

namespace brenvault::tally {

// What a request asks for, and so what an answer must hold to be data.
enum class AnswerShape {
  kCollection,         // <root> > BODY > DATA > COLLECTION (it may hold no rows)
  kCollectionOrLines,  // a collection, or records directly under the root (report-style)
  kLines,              // a report: lines directly under the root
  kMayBeEmpty,         // a report that may have no line at all (bills, a stock summary)
};

// The error an answer that arrived whole is, or Ok when it is data. `company` is the company the
// request named ("" when none); `head` the answer's first bytes, for an answer that is not XML.
// Errors: kUnavailable when the company is not open or the answer holds nothing (the next run may
// succeed), kRefused when Tally cannot serve the request itself.
[[nodiscard]] Status CheckAnswerFrame(const AnswerFrame& frame, AnswerShape shape, std::string_view company,
                                      std::string_view head);

}  // namespace brenvault::tally
