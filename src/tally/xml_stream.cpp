#include "tally/xml_stream.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/text.h"

namespace brenvault::tally {
namespace {

// What a decoder answered about each element name. The parser interns names, so one name always arrives
// as the same pointer: a record's hundred elements cost a pointer hash each, no string comparison.
// Open addressing over a power-of-two table; an answer has a few dozen names.
template <typename Answer>
class AnswersByName {
 public:
  // The answer for `name`, asking `ask` the first time the name is seen.
  template <typename Ask>
  const Answer& Find(const xmlChar* name, Ask&& ask) {
    if (slots_.empty()) slots_.resize(64);
    for (size_t i = SlotOf(name);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.name == name) return slot.answer;
      if (slot.name != nullptr) continue;
      if (2 * (used_ + 1) > slots_.size()) {
        Grow();
        return Find(name, ask);
      }
      ++used_;
      slot.name = name;
      slot.answer = ask(name);
      return slot.answer;
    }
  }

 private:
  struct Slot {
    const xmlChar* name = nullptr;
    Answer answer{};
  };
  [[nodiscard]] size_t SlotOf(const xmlChar* name) const {
    // Fibonacci hashing spreads the pointers' low bits, which allocation alignment keeps alike.
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ULL) >> 32) &
           (slots_.size() - 1);
  }
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.name != nullptr) Find(slot.name, [&](const xmlChar*) { return slot.answer; });
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace

struct XmlStreamParser::State {
  XmlDecoder* decoder = nullptr;
  xmlParserCtxtPtr context = nullptr;
  XmlPath ancestors;
  // Elements being taken whole; empty when events go to the decoder.
  std::vector<XmlNode> capture;
  // The last record's root, emptied: the next one reuses its storage instead of allocating anew.
  XmlNode spare_root;
  AnswersByName<bool> keeps_inner;
  // The record being read flat, when the decoder reads its records that way.
  const FlatRecordShape* flat_shape = nullptr;
  FlatRecord flat;
  // How many elements of that record are open, its root included; 0 when none is being read.
  size_t flat_depth = 0;
  FlatRecord::Row* flat_row = nullptr;  // the row open below the root
  size_t flat_row_kind = 0;
  std::string* flat_text = nullptr;  // where the innermost open element's own text goes, if anywhere
  bool flat_had_child = false;
  AnswersByName<FlatRecordShape::Roles> flat_roles;
  // The depth inside an element being skipped; 0 when none is.
  size_t skip_depth = 0;
  size_t elements_held = 0;
  size_t peak_elements_held = 0;
  std::optional<Error> error;
  // The answer's frame, followed at every depth whatever the decoder takes or skips.
  AnswerFrame frame;
  size_t depth = 0;                           // open elements, the root included
  std::array<std::string_view, 4> top_names;  // the open elements' names down to depth 4
  size_t watch_depth = 0;                     // the depth of the element whose text is read, or 0
  std::string* watch_text = nullptr;
  // The header said the request failed: the rest reaches no decoder, only the frame (for Tally's
  // LINEERROR, which follows in the body).
  bool muted = false;
};

namespace {

using State = XmlStreamParser::State;

State& StateOf(void* context) {
  auto* parser_context = static_cast<xmlParserCtxtPtr>(context);
  return *static_cast<State*>(parser_context->_private);
}

std::string_view View(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

void Stop(State& state, Error error) {
  if (!state.error) state.error = std::move(error);
  xmlStopParser(state.context);
}

// Without entity substitution the parser hands "&amp;" in attribute values on as "&#38;".
std::string AttributeValue(const xmlChar* begin, const xmlChar* end) {
  std::string value(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
  for (size_t pos = value.find("&#38;"); pos != std::string::npos; pos = value.find("&#38;", pos + 1)) {
    value.replace(pos, 5, "&");
  }
  return value;
}

const FlatRecordShape::Roles& FlatRolesOf(State& state, const xmlChar* localname) {
  return state.flat_roles.Find(localname,
                               [&](const xmlChar* name) { return state.flat_shape->RolesOf(View(name)); });
}

void OpenFlatText(State& state, std::string& text) {
  text.clear();  // a repeated field: the last one counts
  state.flat_text = &text;
  state.flat_had_child = false;
  ++state.flat_depth;
}

// Below the root only fields and rows are open, below a row only its fields; anything else is
// skipped with all it holds, and only marks that the element around it had a child.
void OpenInFlatRecord(State& state, const xmlChar* localname) {
  const FlatRecordShape::Roles& roles = FlatRolesOf(state, localname);
  constexpr uint8_t kNone = FlatRecordShape::Roles::kNone;
  if (state.flat_depth == 1 && roles.field != kNone) {
    OpenFlatText(state, state.flat.MutableField(roles.field));
  } else if (state.flat_depth == 1 && roles.row_kind != kNone) {
    state.flat_row_kind = roles.row_kind;
    state.flat_row = &state.flat.AddRow(state.flat_row_kind);
    state.flat_text = nullptr;
    ++state.flat_depth;
  } else if (state.flat_depth == 2 && state.flat_row != nullptr &&
             roles.row_field[state.flat_row_kind] != kNone) {
    OpenFlatText(state, state.flat_row->fields[roles.row_field[state.flat_row_kind]]);
  } else {
    state.flat_had_child = true;
    state.skip_depth = 1;
    return;
  }
  state.peak_elements_held = std::max(state.peak_elements_held, state.flat_depth);
}

void CloseInFlatRecord(State& state) {
  // Only the innermost open element takes text, and what is around it takes none.
  state.flat_text = nullptr;
  if (--state.flat_depth == 1) state.flat_row = nullptr;
  if (state.flat_depth > 0) return;
  if (Status decoded = state.decoder->OnRecord(state.flat, state.ancestors); !decoded) {
    Stop(state, decoded.error());
  }
}

constexpr size_t kFrameTextLimit = 500;

bool IsErrorElement(std::string_view name) { return name == "LINEERROR" || name == "EXCEPTION"; }

void Watch(State& state, std::string& text) {
  state.watch_depth = state.depth;
  state.watch_text = &text;
}

// Follows the answer's frame as an element opens; `state.depth` already counts it.
void FrameStart(State& state, std::string_view name) {
  AnswerFrame& frame = state.frame;
  const size_t depth = state.depth;
  if (depth <= state.top_names.size()) state.top_names[depth - 1] = name;
  if (depth == 1) frame.root = name;
  if (depth == 2) {
    if (name == "BODY") {
      frame.has_body = true;
    } else if (name != "HEADER") {
      frame.has_lines = true;
    }
  }
  if (depth == 4 && name == "COLLECTION" && state.top_names[1] == "BODY" && state.top_names[2] == "DATA") {
    frame.has_collection = true;
  }
  if (state.watch_depth != 0) return;
  if (IsErrorElement(name) && !frame.error_element) {
    frame.error_element = std::string(name);
    Watch(state, frame.error_text);
  } else if (depth == 3 && name == "STATUS" && state.top_names[1] == "HEADER" && !frame.status) {
    frame.status.emplace();
    Watch(state, *frame.status);
  }
}

// Answers true when the element that closes ends the answer's data: Tally said it failed.
bool FrameEnd(State& state) {
  const bool watched = state.watch_depth != 0 && state.watch_depth == state.depth;
  --state.depth;
  if (!watched) return false;
  state.watch_depth = 0;
  state.watch_text = nullptr;
  AnswerFrame& frame = state.frame;
  if (frame.status && !frame.error_element) {
    *frame.status = std::string(TrimSpace(*frame.status));
    state.muted = *frame.status != "1";
    return false;
  }
  return true;
}

void WatchCharacters(State& state, const xmlChar* text, int length) {
  std::string* into = state.watch_text;
  if (into == nullptr && state.depth == 1) into = &state.frame.root_text;
  if (into == nullptr || into->size() >= kFrameTextLimit) return;
  into->append(reinterpret_cast<const char*>(text),
               std::min(static_cast<size_t>(length), kFrameTextLimit - into->size()));
}

void OnStartElement(void* context, const xmlChar* localname, const xmlChar* /*prefix*/,
                    const xmlChar* /*uri*/, int /*namespaces*/, const xmlChar** /*namespace_list*/,
                    int attribute_count, int /*defaulted*/, const xmlChar** attributes) {
  State& state = StateOf(context);
  if (state.error) return;
  const std::string_view name = View(localname);
  ++state.depth;
  FrameStart(state, name);
  if (state.muted && state.skip_depth == 0 && state.flat_depth == 0 && state.capture.empty()) {
    state.skip_depth = 1;
    return;
  }
  if (state.skip_depth > 0) {
    ++state.skip_depth;
    return;
  }
  if (state.flat_depth > 0) return OpenInFlatRecord(state, localname);
  if (state.capture.empty() && !state.decoder->OnStart(state.ancestors, name)) {
    state.ancestors.emplace_back(name);
    return;
  }
  if (state.capture.empty() && state.flat_shape != nullptr) {
    state.flat.Begin(name);
    state.flat_depth = 1;
    state.flat_text = nullptr;
    state.peak_elements_held = std::max<size_t>(state.peak_elements_held, 1);
    return;
  }
  if (!state.capture.empty()) {
    state.capture.back().had_child = true;
    const bool keeps = state.keeps_inner.Find(
        localname, [&](const xmlChar* /*name*/) { return state.decoder->KeepsInner(name); });
    if (!keeps) {
      state.skip_depth = 1;
      return;
    }
  }
  state.peak_elements_held = std::max(state.peak_elements_held, ++state.elements_held);
  XmlNode node;
  if (state.capture.empty()) {
    node = std::move(state.spare_root);
    // A record's root collects a few dozen children; growing from empty would move them repeatedly.
    node.children.reserve(32);
  }
  node.name = name;
  for (int i = 0; i < attribute_count; ++i) {
    const xmlChar** attribute = attributes + static_cast<ptrdiff_t>(i) * 5;
    node.attributes.emplace_back(View(attribute[0]), AttributeValue(attribute[3], attribute[4]));
  }
  state.capture.push_back(std::move(node));
}

void KeepForReuse(State& state, XmlNode& root) {
  root.children.clear();
  root.attributes.clear();
  root.text.clear();
  root.had_child = false;
  state.spare_root = std::move(root);
}

void CloseElement(State& state, const xmlChar* localname) {
  if (state.skip_depth > 0) {
    --state.skip_depth;
    return;
  }
  if (state.flat_depth > 0) return CloseInFlatRecord(state);
  if (state.capture.empty()) {
    state.ancestors.pop_back();
    state.decoder->OnEnd(View(localname));
    return;
  }
  XmlNode node = std::move(state.capture.back());
  state.capture.pop_back();
  if (!state.capture.empty()) {
    std::vector<XmlNode>& siblings = state.capture.back().children;
    // The entry lists of a voucher hold a handful of values each; most elements hold none.
    if (siblings.capacity() == 0) siblings.reserve(8);
    siblings.push_back(std::move(node));
    return;
  }
  state.elements_held = 0;
  Status decoded = state.decoder->OnElement(std::move(node), state.ancestors);
  // OnElement takes the node by reference: whatever the decoder left in it is cleared, and its storage
  // serves the next record.
  KeepForReuse(state, node);  // NOLINT(bugprone-use-after-move)
  if (!decoded) Stop(state, decoded.error());
}

void OnEndElement(void* context, const xmlChar* localname, const xmlChar* /*prefix*/,
                  const xmlChar* /*uri*/) {
  State& state = StateOf(context);
  if (state.error) return;
  const bool said_error = FrameEnd(state);
  // The decoder sees the element first: one that reads Tally's error itself words it.
  CloseElement(state, localname);
  if (said_error) Stop(state, Error("Tally answered with an error", ErrorCode::kRefused));
}

bool IsBlank(const xmlChar* text, int length) {
  for (int i = 0; i < length; ++i) {
    if (text[i] != ' ' && text[i] != '\n' && text[i] != '\r' && text[i] != '\t') return false;
  }
  return true;
}

void AppendOwnText(std::string& own, bool had_child, const xmlChar* text, int length) {
  // Indentation around child elements carries nothing; every reader trims the texts it uses.
  if ((own.empty() || had_child) && IsBlank(text, length)) return;
  own.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

void OnCharacters(void* context, const xmlChar* text, int length) {
  State& state = StateOf(context);
  WatchCharacters(state, text, length);
  if (state.skip_depth > 0) return;
  if (state.flat_text != nullptr) return AppendOwnText(*state.flat_text, state.flat_had_child, text, length);
  if (state.capture.empty()) return;
  XmlNode& node = state.capture.back();
  AppendOwnText(node.text, node.had_child, text, length);
}

void OnInternalSubset(void* context, const xmlChar* /*name*/, const xmlChar* /*external_id*/,
                      const xmlChar* /*system_id*/) {
  Stop(StateOf(context), Error("DOCTYPE is not allowed in a Tally answer", ErrorCode::kInvalidInput));
}

// Called once the XML declaration, if any, has been read.
void OnStartDocument(void* context) {
  const auto* parser_context = static_cast<xmlParserCtxtPtr>(context);
  const std::string_view version =
      parser_context->version != nullptr ? View(parser_context->version) : std::string_view("1.0");
  if (version != "1.0") {
    Stop(StateOf(context),
         Error("XML version " + std::string(version) + " is not supported: a Tally answer is XML 1.0",
               ErrorCode::kInvalidInput));
  }
}

xmlEntityPtr OnGetEntity(void* /*context*/, const xmlChar* name) {
  return xmlGetPredefinedEntity(name);  // nothing else exists: there is no DTD
}

void OnStructuredError(void* context, xmlErrorPtr error) {
  // Only fatal errors break well-formedness; namespace complaints (Tally's UDF: prefixes) do not.
  if (error == nullptr || error->level != XML_ERR_FATAL) return;
  auto* parser_context = static_cast<xmlParserCtxtPtr>(error->ctxt != nullptr ? error->ctxt : context);
  if (parser_context == nullptr || parser_context->_private == nullptr) return;
  State& state = *static_cast<State*>(parser_context->_private);
  std::string message = error->message != nullptr ? error->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (state.error) return;
  Error syntax("XML syntax error on line " + std::to_string(error->line) + ": " + message,
               ErrorCode::kInvalidInput);
  const char* element_context = state.flat_depth > 0 ? state.decoder->ElementErrorContext(state.flat.name())
                                : state.capture.empty()
                                    ? nullptr
                                    : state.decoder->ElementErrorContext(state.capture.front().name);
  // An element that fails to decode is its own error, not one of the whole answer.
  state.error =
      element_context != nullptr ? Error(std::string(element_context) + ": " + syntax.Text()) : syntax;
}

xmlSAXHandler MakeHandler() {
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = OnStartElement;
  handler.endElementNs = OnEndElement;
  handler.characters = OnCharacters;
  handler.cdataBlock = OnCharacters;
  handler.startDocument = OnStartDocument;
  handler.internalSubset = OnInternalSubset;
  handler.getEntity = OnGetEntity;
  handler.serror = OnStructuredError;
  return handler;
}

}  // namespace

const XmlNode* XmlNode::Child(std::string_view child_name) const {
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (it->name == child_name) return &*it;
  }
  return nullptr;
}

std::string_view XmlNode::ChildText(std::string_view child_name) const {
  const XmlNode* child = Child(child_name);
  return child != nullptr ? std::string_view(child->text) : std::string_view();
}

std::string_view XmlNode::Attribute(std::string_view attribute_name) const {
  for (const auto& [key, value] : attributes) {
    if (key == attribute_name) return value;
  }
  return {};
}

Status XmlDecoder::OnElement(XmlNode&& element, const XmlPath& /*ancestors*/) {
  return Error("the decoder takes no <" + std::string(element.name) + "> as a tree");
}

Status XmlDecoder::OnRecord(const FlatRecord& record, const XmlPath& /*ancestors*/) {
  return Error("the decoder reads no <" + std::string(record.name()) + "> as a flat record");
}

XmlStreamParser::XmlStreamParser(XmlDecoder& decoder) : state_(std::make_unique<State>()) {
  state_->decoder = &decoder;
  state_->flat_shape = decoder.FlatShape();
  if (state_->flat_shape != nullptr) state_->flat = FlatRecord(*state_->flat_shape);
}

XmlStreamParser::~XmlStreamParser() {
  if (state_->context != nullptr) {
    xmlFreeParserCtxt(state_->context);
  }
}

Status XmlStreamParser::Feed(std::string_view chunk) {
  State& state = *state_;
  if (state.error) return *state.error;
  if (chunk.empty()) return Ok();
  if (state.context == nullptr) {
    xmlSAXHandler handler = MakeHandler();
    state.context = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
    if (state.context == nullptr) return Error("cannot create XML parser");
    state.context->_private = &state;
    // The answer was cleaned to UTF-8: an encoding its declaration names would decode it a second time.
    xmlCtxtUseOptions(state.context, XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_IGNORE_ENC);
    state.context->replaceEntities = 0;
    xmlSwitchEncoding(state.context, XML_CHAR_ENCODING_UTF8);
  }
  const int result = xmlParseChunk(state.context, chunk.data(), static_cast<int>(chunk.size()), 0);
  if (state.error) return *state.error;
  if (result != 0) return Error("XML parse error " + std::to_string(result), ErrorCode::kInvalidInput);
  return Ok();
}

Status XmlStreamParser::Finish() {
  State& state = *state_;
  if (state.error) return *state.error;
  if (state.context == nullptr) return Error("EOF: the answer is empty", ErrorCode::kInvalidInput);
  const int result = xmlParseChunk(state.context, nullptr, 0, 1);
  if (state.error) return *state.error;
  if (result != 0 || state.context->wellFormed == 0) {
    return Error("XML parse error " + std::to_string(result), ErrorCode::kInvalidInput);
  }
  return Ok();
}

size_t XmlStreamParser::PeakElementsHeld() const { return state_->peak_elements_held; }

const AnswerFrame& XmlStreamParser::Frame() const { return state_->frame; }

Status DecodeXml(std::string_view document, XmlDecoder& decoder, size_t* peak_elements_held) {
  XmlStreamParser parser(decoder);
  Status decoded = parser.Feed(document);
  if (decoded) decoded = parser.Finish();
  if (peak_elements_held != nullptr) *peak_elements_held = parser.PeakElementsHeld();
  return decoded;
}

bool IsCollectionPlace(const XmlPath& ancestors) {
  return ancestors.size() == 4 && ancestors[1] == "BODY" && ancestors[2] == "DATA" &&
         ancestors[3] == "COLLECTION";
}

}  // namespace brenvault::tally
