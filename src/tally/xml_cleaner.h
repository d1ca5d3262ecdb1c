// Cleans a Tally answer before XML parsing: drops invalid UTF-8, references to control characters and
// raw control characters, which Tally emits in names and narrations and an XML 1.0 parser rejects.
#pragma once

#include <string>
#include <string_view>

namespace brenvault::tally {

// Cleans an answer as it arrives. Feeding it in any number of chunks gives the same bytes as
// SanitizeXml of the whole answer: bytes that might belong to the next chunk are held back.
class XmlCleaner {
 public:
  // Appends the cleaned bytes that are final so far to `out`.
  void Feed(std::string_view chunk, std::string& out);
  // The cleaned bytes of `chunk`: the chunk itself when nothing in it needs cleaning (the usual
  // case, which saves a copy), otherwise `scratch` filled with them.
  std::string_view Clean(std::string_view chunk, std::string& scratch);
  // Appends what was held back; call once at the end of the answer.
  void Finish(std::string& out);

 private:
  void FeedReferenceByte(char c, std::string& out);
  // Continues Feed at `start`, everything before it being plain and already in `out`.
  void FeedFrom(std::string_view chunk, size_t start, std::string& out);

  std::string partial_utf8_;  // the start of a multi-byte character cut by the chunk end
  std::string reference_;     // "&#..." that may still become a removable reference
};

// The whole answer at once.
std::string SanitizeXml(std::string_view body);

}  // namespace brenvault::tally
