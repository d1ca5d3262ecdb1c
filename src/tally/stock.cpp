// Decoding stock items and the Stock Summary report's godown lines.
#include <map>

#include "tally/decoders.h"
#include "tally/requests.h"
#include "tally/values.h"

namespace brenvault::tally {
namespace {

// Returns the trimmed first text, or the trimmed second when the first is blank. Both blank gives
// an empty string, which callers test for.
std::string FirstNonEmpty(std::string_view a, std::string_view b) {
  const std::string_view first = TrimSpace(a);
  return std::string(first.empty() ? TrimSpace(b) : first);
}

// Looks in three places, in order: the NAME attribute, the NAME child, then the entries nested in
// LANGUAGENAME.LIST and NAME.LIST. In the nested lists the first non-blank entry wins. An empty
// result means no name was found, and OnElement turns that into an error.
std::string ResolveStockName(const XmlNode& element) {
  std::string name = FirstNonEmpty(element.Attribute("NAME"), element.ChildText("NAME"));
  if (!name.empty()) return name;
  for (const XmlNode& language : element.children) {
    if (language.name != "LANGUAGENAME.LIST") continue;
    for (const XmlNode& list : language.children) {
      if (list.name != "NAME.LIST") continue;
      for (const XmlNode& entry : list.children) {
        if (entry.name == "NAME" && !TrimSpace(entry.text).empty()) return Trimmed(entry.text);
      }
    }
  }
  return "";
}

std::optional<double> ParseStockReorderLevel(std::string_view reorder_base, std::string_view reorder_level) {
  // Presence decides, not size: a base of "0" returns 0 and the level is not looked at. The level
  // counts only when the base holds no number.
  if (auto base = ParseFirstNumericValueIfPresent(reorder_base)) return base;
  return ParseFirstNumericValueIfPresent(reorder_level);
}

}  // namespace

// The place is checked as well as the name, so a STOCKITEM element elsewhere in the answer is not
// taken for a record.
bool StockItemsDecoder::OnStart(const XmlPath& ancestors, std::string_view name) {
  return name == "STOCKITEM" && IsCollectionPlace(ancestors);
}

// Turns one STOCKITEM into either a single row or one row per usable godown detail. A missing GUID
// or name is an error, whereas missing figures become zero and a missing reorder level stays
// absent.
Status StockItemsDecoder::OnElement(XmlNode&& element, const XmlPath& /*ancestors*/) {
  StockItem item;
  item.tally_id = Trimmed(element.ChildText("GUID"));
  item.name = ResolveStockName(element);
  // The name is resolved before this check so that the message can say which item lacks its GUID.
  if (item.tally_id.empty()) return Error("stock item " + Quote(item.name) + " is missing GUID");
  if (item.name.empty()) return Error("stock item " + Quote(item.tally_id) + " is missing name");
  item.category = Trimmed(element.ChildText("CATEGORY"));
  item.unit = Trimmed(element.ChildText("BASEUNITS"));
  item.godown = FirstNonEmpty(element.ChildText("GODOWNNAME"), element.ChildText("GODOWN"));
  item.closing_balance = ParseFirstNumericValue(element.ChildText("CLOSINGBALANCE"));
  item.closing_value = ParseStockValue(element.ChildText("CLOSINGVALUE"));
  item.reorder_level =
      ParseStockReorderLevel(element.ChildText("REORDERBASE"), element.ChildText("REORDERLEVEL"));

  std::vector<StockItem> godown_rows;
  for (const XmlNode& detail : element.children) {
    if (detail.name != "GODOWNDETAILS.LIST") continue;
    std::string godown = FirstNonEmpty(detail.ChildText("GODOWNNAME"), detail.ChildText("NAME"));
    if (godown.empty()) continue;
    // A godown with neither figure is skipped. With just one of them present the row is kept and
    // the blank figure reads as 0.
    if (TrimSpace(detail.ChildText("CLOSINGBALANCE")).empty() &&
        TrimSpace(detail.ChildText("CLOSINGVALUE")).empty()) {
      continue;
    }
    // Copies the shared fields, then replaces godown and figures. It must be a copy, as later
    // details start from the same item.
    StockItem row = item;
    row.godown = std::move(godown);
    row.closing_balance = ParseFirstNumericValue(detail.ChildText("CLOSINGBALANCE"));
    row.closing_value = ParseStockValue(detail.ChildText("CLOSINGVALUE"));
    godown_rows.push_back(std::move(row));
  }
  // Godown rows take the place of the item's own row, so totals are not counted twice: an item of
  // 10 with godowns holding 6 and 4 gives the rows 6 and 4, without the 10.
  if (godown_rows.empty()) {
    items_.push_back(std::move(item));
  } else {
    for (StockItem& row : godown_rows) items_.push_back(std::move(row));
  }
  return Ok();
}

// Returns the names that occur exactly once. Rows are counted, not GUIDs, so two items sharing a
// name are both left out, and so is an item already split into two godown rows. Summary lines
// carry a name and no GUID, so a repeated name could not be tied to one row.
std::set<std::string> KnownUnambiguousStockNames(const std::vector<StockItem>& items) {
  std::map<std::string, int> counts;
  for (const StockItem& item : items) {
    const std::string_view name = TrimSpace(item.name);
    if (!name.empty()) ++counts[std::string(name)];
  }
  std::set<std::string> names;
  for (const auto& [name, count] : counts) {
    if (count == 1) names.insert(name);
  }
  return names;
}

// The summary is a flat run of elements whose meaning depends on their order, so these three are
// picked by name and put together in OnElement.
bool StockSummaryDecoder::OnStart(const XmlPath& /*ancestors*/, std::string_view name) {
  return name == "DSPACCNAME" || name == "SSBATCHNAME" || name == "DSPSTKINFO";
}

const char* StockSummaryDecoder::ElementErrorContext(std::string_view element) const {
  if (element == "DSPACCNAME") return "failed to parse stock summary display name";
  if (element == "SSBATCHNAME") return "failed to parse stock summary godown";
  if (element == "DSPSTKINFO") return "failed to parse stock summary closing values";
  return nullptr;
}

// Works as a small state machine. DSPACCNAME sets the current item, SSBATCHNAME pairs it with a
// godown in pending_, and the next DSPSTKINFO supplies the figures for that pair. For the sequence
// Bolt, Main, 5, Yard, 3 it stores two snapshots under Bolt. Figures that follow an item name
// directly, with no godown between, find nothing pending and are ignored.
Status StockSummaryDecoder::OnElement(XmlNode&& element, const XmlPath& /*ancestors*/) {
  if (element.name == "DSPACCNAME") {
    std::string name = Trimmed(element.ChildText("DSPDISPNAME"));
    // Without a names_ set any non-empty name is accepted. With one, a line whose name is not in
    // it clears the current item, so the godowns below it are not credited to the item before.
    const bool known = !name.empty() && (!names_ || names_->contains(name));
    current_item_ = known ? std::optional(std::move(name)) : std::nullopt;
    pending_.reset();
  } else if (element.name == "SSBATCHNAME") {
    std::string godown = Trimmed(element.ChildText("SSGODOWN"));
    if (current_item_ && !godown.empty()) {
      // Copies the item name, because further godowns may follow under the same item.
      pending_ = std::pair{*current_item_, std::move(godown)};
    } else {
      pending_.reset();
    }
  } else if (pending_) {  // DSPSTKINFO
    // Missing closing figures are read as empty text and so stored as 0; the snapshot itself is
    // still recorded.
    const XmlNode* closing = element.Child("DSPSTKCL");
    const std::string_view quantity =
        closing != nullptr ? closing->ChildText("DSPCLQTY") : std::string_view();
    const std::string_view value = closing != nullptr ? closing->ChildText("DSPCLAMTA") : std::string_view();
    snapshots_[pending_->first].push_back(
        GodownSnapshot{pending_->second, ParseFirstNumericValue(quantity), ParseStockValue(value)});
    // Each godown takes one set of figures; a second DSPSTKINFO without a new godown is ignored.
    pending_.reset();
  }
  return Ok();
}

// Replaces each item that has snapshots by one row per snapshot and passes the others through
// unchanged, keeping the item order. Names are compared exactly as stored. Two input rows with the
// same name would each receive all the snapshots, hence the use of KnownUnambiguousStockNames.
std::vector<StockItem> ApplyGodownSnapshots(const std::vector<StockItem>& items,
                                            const GodownSnapshots& snapshots) {
  std::vector<StockItem> rows;
  rows.reserve(items.size());
  for (const StockItem& item : items) {
    const auto found = snapshots.find(item.name);
    if (found == snapshots.end() || found->second.empty()) {
      rows.push_back(item);
      continue;
    }
    for (const GodownSnapshot& snapshot : found->second) {
      StockItem row = item;
      row.godown = snapshot.godown;
      row.closing_balance = snapshot.closing_balance;
      row.closing_value = snapshot.closing_value;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace brenvault::tally
