/*
 * Picks the address updates are asked of and decides which addresses are acceptable, first for
 * that origin and then for each download a caller passes in. HTTPS passes in both checks; plain
 * HTTP needs a further reason.
 */
#include "update/update_origin.h"

#include "core/build_info.h"
#include "core/text.h"
#include "core/url.h"

namespace brenvault::update {

std::string UpdateBaseURL(const std::string& configured) {
  return configured.empty() ? std::string(kDefaultAPIBaseURL) : configured;
}

Status CheckUpdateBaseURL(const std::string& base_url) {
  const auto parts = ParseURL(base_url);
  if (!parts || parts->authority.empty()) return Error("update origin " + Quote(base_url) + " is not a URL");
  if (parts->scheme == "https") return Ok();
  if (parts->scheme == "http" && IsLoopbackURL(base_url)) return Ok();
  return Error("update origin " + Quote(base_url) + " must be https (plain http only to this machine)");
}

Status CheckDownloadAddress(const std::string& base_url, const std::string& component,
                            const std::string& url) {
  const auto parts = ParseURL(url);
  if (!parts || parts->authority.empty() || (parts->scheme != "http" && parts->scheme != "https")) {
    return Error("download address for " + component + " is not http or https: " + Quote(url));
  }
  if (parts->scheme == "https") return Ok();
  const auto origin = ParseURL(base_url);
  if (origin && origin->scheme == parts->scheme && origin->authority == parts->authority) return Ok();
  return Error("download address for " + component +
               " is neither https nor on the update origin: " + Quote(url));
}

}  // namespace brenvault::update
