#include "update/update_origin.h"

#include "core/build_info.h"
#include "core/text.h"
#include "core/url.h"

namespace brenvault::update {

std::string UpdateBaseUrl(const std::string& configured) {
  return configured.empty() ? std::string(kDefaultAPIBaseURL) : configured;
}

Status CheckUpdateBaseUrl(const std::string& base_url) {
  const auto parts = ParseUrl(base_url);
  if (!parts || parts->authority.empty()) return Error("update origin " + Quote(base_url) + " is not a URL");
  if (parts->scheme == "https") return Ok();
  if (parts->scheme == "http" && IsLoopbackUrl(base_url)) return Ok();
  return Error("update origin " + Quote(base_url) + " must be https (plain http only to this machine)");
}

Status CheckDownloadAddress(const std::string& base_url, const std::string& component,
                            const std::string& url) {
  const auto parts = ParseUrl(url);
  if (!parts || parts->authority.empty() || (parts->scheme != "http" && parts->scheme != "https")) {
    return Error("download address for " + component + " is not http or https: " + Quote(url));
  }
  if (parts->scheme == "https") return Ok();
  const auto origin = ParseUrl(base_url);
  if (origin && origin->scheme == parts->scheme && origin->authority == parts->authority) return Ok();
  return Error("download address for " + component +
               " is neither https nor on the update origin: " + Quote(url));
}

}  // namespace brenvault::update
