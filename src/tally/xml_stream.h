// Strict streaming XML 1.0 decoding of Tally answers: a push parser feeding a decoder that may take
// any element whole as a small tree, so memory holds one record, never the whole answer.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "tally/flat_record.h"

namespace brenvault::tally {

// The names of the open elements above an element, root first.
using XmlPath = std::vector<std::string_view>;

// One element taken whole: attributes, its own character data and child elements. Names point into
// the parser's dictionary: a node is valid while the parse that made it runs.
struct XmlNode {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string>> attributes;
  std::string text;
  std::vector<XmlNode> children;
  // Whether any child element was seen, kept or skipped (white space between children is dropped).
  bool had_child = false;

  // The last child of that name (a repeated single-valued child overrides the earlier one).
  [[nodiscard]] const XmlNode* Child(std::string_view child_name) const;
  // The character data of that child, "" when there is none.
  [[nodiscard]] std::string_view ChildText(std::string_view child_name) const;
  [[nodiscard]] std::string_view Attribute(std::string_view attribute_name) const;
};

// What a decoder sees of the document.
class XmlDecoder {
 public:
  virtual ~XmlDecoder() = default;
  // `ancestors` are the names of the open elements above this one, root first. Answer true to take
  // the element whole through OnElement; its inner events are then not reported.
  virtual bool OnStart(const XmlPath& ancestors, std::string_view name) = 0;
  // Whether an element inside an element taken whole as a tree is kept; one that is not is skipped with
  // all it holds, so what a record costs is bounded by what its decoder reads.
  [[nodiscard]] virtual bool KeepsInner(std::string_view /*name*/) const { return true; }
  virtual void OnEnd(std::string_view /*name*/) {}
  // An element taken whole. An error stops the parse and becomes its result.
  virtual Status OnElement(XmlNode&& element, const XmlPath& ancestors);
  // A decoder that reads only texts of a record and of its rows names them: its records are then read
  // from the parser's events into one reused FlatRecord, with no element tree, and reach OnRecord
  // instead of OnElement. The shape must outlive the parse.
  [[nodiscard]] virtual const FlatRecordShape* FlatShape() const { return nullptr; }
  // A record read flat; valid during the call. An error stops the parse and becomes its result.
  virtual Status OnRecord(const FlatRecord& record, const XmlPath& ancestors);
  // The context a syntax error gets when it breaks an element being taken whole ("failed to parse
  // profit and loss amount"); none leaves it a document error.
  [[nodiscard]] virtual const char* ElementErrorContext(std::string_view /*element*/) const {
    return nullptr;
  }
};

// What the parser saw of the answer's own frame, whatever the decoder took: Tally answers its errors
// in the shape of data (a STATUS 0 header, a LINEERROR or EXCEPTION anywhere, an envelope without a
// body), so these are read before anything decoded from the answer counts.
struct AnswerFrame {
  std::string root;                          // the root element's name
  std::string root_text;                     // its own text, the start of it ("Unknown Request, ...")
  bool has_body = false;                     // <root> > BODY
  bool has_collection = false;               // <root> > BODY > DATA > COLLECTION
  bool has_lines = false;                    // an element under the root other than HEADER and BODY
  std::optional<std::string> status;         // <root> > HEADER > STATUS, trimmed
  std::optional<std::string> error_element;  // "LINEERROR" or "EXCEPTION"
  std::string error_text;                    // its text, the start of it
};

// Push parser: feed the answer in chunks of any size, then Finish. Refuses a DOCTYPE, resolves only
// the five predefined entities and character references, and never reaches the network.
class XmlStreamParser {
 public:
  explicit XmlStreamParser(XmlDecoder& decoder);
  ~XmlStreamParser();
  XmlStreamParser(const XmlStreamParser&) = delete;
  XmlStreamParser& operator=(const XmlStreamParser&) = delete;

  [[nodiscard]] Status Feed(std::string_view chunk);
  [[nodiscard]] Status Finish();
  // The most elements one element taken whole held at once, itself included.
  [[nodiscard]] size_t PeakElementsHeld() const;
  // The parse stops with an error of code kRefused at the end of a LINEERROR or EXCEPTION; after a
  // header STATUS other than 1 the decoder is given nothing more. Either way what it got is no data.
  [[nodiscard]] const AnswerFrame& Frame() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Decodes a whole answer held in memory; `peak_elements_held`, when given, gets the parser's figure.
[[nodiscard]] Status DecodeXml(std::string_view document, XmlDecoder& decoder,
                               size_t* peak_elements_held = nullptr);

inline bool NameIsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (const std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// Whether the ancestors are <root> > BODY > DATA > COLLECTION, where collection answers keep records.
bool IsCollectionPlace(const XmlPath& ancestors);

}  // namespace brenvault::tally
