// Published releases: an admin call stores one, the connector reads its manifest through a signed
// request and downloads its program files with plain GETs (directly or through a redirect).
#include <httplib.h>

#include "cloud_http.h"
#include "cloud_server.h"
#include "core/base64.h"
#include "core/hash.h"
#include "core/time_text.h"
#include "release_signer.h"

namespace brenvault::cloudsim {
namespace {

using nlohmann::json;

// The manifest before any release was published: this build's version, nothing to download.
json NoReleaseManifest() {
  const json none{{"version", ""}, {"url", ""}, {"checksum", ""}, {"size", 0}};
  return json{{"version", "1.0.4"},
              {"release_date", nullptr},
              {"required", false},
              {"components", {{"service", none}, {"app", none}}},
              {"changelog", ""}};
}

// Signs the manifest as the release pipeline would: for "channel" (default "stable"), expiring at
// "expires" (default in 30 days), under "key_id" (default the key's own); "unsigned": true leaves it
// unsigned.
Result<json> SignRelease(const json& body, const json& manifest, const std::string& key_file) {
  if (key_file.empty() || body.value("unsigned", false)) return manifest;
  auto signer = releasesign::Signer::FromPemFile(key_file);
  if (!signer) return signer.error();
  auto decoded = update::DecodeManifest(manifest.dump());
  if (!decoded) return decoded.error();
  decoded->channel = body.value("channel", "stable");
  decoded->expires =
      body.value("expires", FormatUtcSeconds(std::chrono::system_clock::now() + std::chrono::days(30)));
  if (Status signed_ok =
          signer->SignManifest(*decoded, body.value("key_id", releasesign::TestKeyID(signer->PublicKey())));
      !signed_ok) {
    return signed_ok.error();
  }
  auto encoded = update::EncodeManifest(*decoded);
  if (!encoded) return encoded.error();
  return json::parse(*encoded);
}

}  // namespace

// Body: {"version", "release_date", "required", "changelog", "redirect": bool, "components":
// {"service"|"app": {"version", "content" or "content_base64", optional "checksum"/"size"/"url"
// overrides for tests of broken manifests}}, and the signing fields of SignRelease}.
void CloudSimServer::ReleaseRoutes() {
  server_->Post("/admin/releases", [this](const httplib::Request& request, httplib::Response& response) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("version")) {
      return Reply(response, json{{"error", "a release is a JSON object with a version"}}, 400);
    }
    const std::string version = body.value("version", "");
    const bool redirect = body.value("redirect", false);
    json manifest{{"version", version},
                  {"release_date", body.value("release_date", json(nullptr))},
                  {"required", body.value("required", false)},
                  {"components", json::object()},
                  {"changelog", body.value("changelog", "")}};
    std::lock_guard lock(mutex_);
    for (const char* name : {"service", "app"}) {
      const json part = body.value("components", json::object()).value(name, json::object());
      std::string content = part.value("content", "");
      if (part.contains("content_base64")) {
        auto decoded = Base64Decode(part.value("content_base64", ""));
        if (!decoded) return Reply(response, json{{"error", "content_base64 is not Base64"}}, 400);
        content = std::move(*decoded);
      }
      const std::string file = version + "/" + name;
      downloads_[file] = content;
      const std::string route = redirect ? "/releases/" : "/downloads/";
      manifest["components"][name] =
          json{{"version", part.value("version", version)},
               {"url", part.value("url", public_base_ + route + file)},
               {"checksum", part.value("checksum", "sha256:" + Sha256Hex(content))},
               {"size", part.value("size", static_cast<int64_t>(content.size()))}};
    }
    auto signed_manifest = SignRelease(body, manifest, options_.release_key_file);
    if (!signed_manifest) return Reply(response, json{{"error", signed_manifest.error().Text()}}, 500);
    release_manifest_ = *signed_manifest;
    Reply(response, *signed_manifest);
  });

  server_->Get(std::string(kAPI) + "/updates/manifest",
               [this](const httplib::Request& request, httplib::Response& response) {
                 if (!Authenticate(request, response, false)) return;
                 std::lock_guard lock(mutex_);
                 Reply(response, release_manifest_ ? *release_manifest_ : NoReleaseManifest());
               });

  server_->Get(R"(/downloads/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    const auto found = downloads_.find(request.matches[1].str());
    if (found == downloads_.end()) return ReplyError(response, 404, "NOT_FOUND", "no such download");
    response.set_content(found->second, "application/octet-stream");
  });

  server_->Get(R"(/releases/(.+))", [](const httplib::Request& request, httplib::Response& response) {
    response.set_redirect("/downloads/" + request.matches[1].str());
  });
}

}  // namespace brenvault::cloudsim
