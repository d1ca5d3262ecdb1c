/*
 * Converts the release manifest and the pending update command between JSON and their structs.
 * Both decoders go through ReadManifest and both encoders through WriteManifest, so a manifest
 * inside a command meets the same checks and keeps the same form as one on its own. Decoding
 * checks shape and types only; the signature, expiry, channel and version order are judged in
 * VerifyRelease. A field that SignedStatement covers must survive encoding and decoding unchanged,
 * or the signature no longer matches.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/time_text.h"

namespace brenvault::update {
namespace {

using nlohmann::json;

// A missing or null member is not an error: it gives a component with empty texts and size 0. A
// member of another type, such as an array, is refused. The name serves only to say in the error
// which component was wrong.
Result<Component> ReadComponent(const json* member, const char* name) {
  Component component;
  if (member == nullptr || member->is_null()) return component;
  if (!member->is_object()) return Error(std::string("components.") + name + " is not an object");
  Status read = FieldReader(*member)
                    .Text("version", component.version)
                    .Text("url", component.url)
                    .Text("checksum", component.checksum)
                    .Int("size", component.size)
                    .Done();
  if (!read) return read.error().Wrap(std::string("components.") + name);
  return component;
}

// Fills a local manifest and returns it only when every step has passed, so a caller gets either a
// complete record or an error, not a partly read one.
Result<Manifest> ReadManifest(const json& object) {
  if (!object.is_object()) return Error("the manifest is not a JSON object");
  Manifest manifest;
  Status read = FieldReader(object)
                    .Text("version", manifest.version)
                    .OptionalText("release_date", manifest.release_date)
                    .Bool("required", manifest.required)
                    .Text("changelog", manifest.changelog)
                    .Text("channel", manifest.channel)
                    .Text("expires", manifest.expires)
                    .Done();
  if (!read) return read.error();
  // An absent or null signature leaves the optional empty and still decodes; VerifyRelease is what
  // refuses an unsigned manifest. When the object is there, its fields are read into a local
  // first, so the optional is set only after they were read without error.
  if (const json* signature = FindMember(object, "signature");
      signature != nullptr && !signature->is_null()) {
    if (!signature->is_object()) return Error("signature is not an object");
    ManifestSignature signed_by;
    Status fields = FieldReader(*signature)
                        .Text("key_id", signed_by.key_id)
                        .Text("algorithm", signed_by.algorithm)
                        .Text("value", signed_by.value)
                        .Done();
    if (!fields) return fields.error().Wrap("signature");
    manifest.signature = std::move(signed_by);
  }
  // Only a date that is present is checked, and it is kept as the text received. The expiry gets
  // no such check here: VerifyRelease parses it once the signature holds.
  if (manifest.release_date && !IsRfc3339(*manifest.release_date)) {
    return Error("release_date " + *manifest.release_date + " is not an RFC 3339 date-time");
  }
  // Without this member both components keep their empty defaults. Otherwise both are read before
  // either is stored, and an error in one refuses the manifest.
  if (const json* components = FindMember(object, "components");
      components != nullptr && !components->is_null()) {
    if (!components->is_object()) return Error("components is not an object");
    auto service = ReadComponent(FindMember(*components, "service"), "service");
    if (!service) return service.error();
    auto app = ReadComponent(FindMember(*components, "app"), "app");
    if (!app) return app.error();
    manifest.components = {std::move(*service), std::move(*app)};
  }
  return manifest;
}

void WriteComponent(JsonWriter& writer, const Component& component) {
  writer.BeginObject()
      .Member("version", component.version)
      .Member("url", component.url)
      .Member("checksum", component.checksum)
      .Member("size", component.size)
      .EndObject();
}

// Member order and spacing do not affect the signature, because SignedStatement is built from the
// decoded values and not from this JSON. A new signed field has to be added here and in
// ReadManifest together, or it is lost on the way through the pending command.
void WriteManifest(JsonWriter& writer, const Manifest& manifest) {
  writer.BeginObject().Member("version", manifest.version).Member("release_date", manifest.release_date);
  writer.Member("required", manifest.required).Key("components").BeginObject().Key("service");
  WriteComponent(writer, manifest.components.service);
  writer.Key("app");
  WriteComponent(writer, manifest.components.app);
  writer.EndObject().Member("changelog", manifest.changelog);
  writer.Member("channel", manifest.channel).Member("expires", manifest.expires);
  // The member is left out when there is no signature, which ReadManifest reads back as an empty
  // optional.
  if (manifest.signature) {
    writer.Key("signature")
        .BeginObject()
        .Member("key_id", manifest.signature->key_id)
        .Member("algorithm", manifest.signature->algorithm)
        .Member("value", manifest.signature->value)
        .EndObject();
  }
  writer.EndObject();
}

}  // namespace

Result<Manifest> DecodeManifest(std::string_view body) {
  auto parsed = ParseJsonBody(body);
  if (!parsed) return parsed.error();
  return ReadManifest(*parsed);
}

// Reads the outer object first, then passes the nested one to ReadManifest, whose errors are
// wrapped so the log shows that they came from inside the command.
Result<UpdateCommand> DecodeUpdateCommand(std::string_view body) {
  auto parsed = ParseJsonBody(body);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the update command is not a JSON object");
  UpdateCommand command;
  if (Status read = FieldReader(*parsed).Text("current_version", command.current_version).Done(); !read) {
    return read.error();
  }
  const json* manifest = FindMember(*parsed, "manifest");
  // Unlike a component, the manifest may not be missing or null: a command without one names
  // nothing to install.
  if (manifest == nullptr || manifest->is_null()) return Error("the update command holds no manifest");
  auto decoded = ReadManifest(*manifest);
  if (!decoded) return decoded.error().Wrap("manifest");
  command.manifest = std::move(*decoded);
  return command;
}

Result<std::string> EncodeManifest(const Manifest& manifest) {
  JsonWriter writer;
  WriteManifest(writer, manifest);
  return std::move(writer).Finish();
}

// Uses one writer for the outer object and the nested manifest. WriteManifest opens and closes its
// own object, so it must directly follow the key.
Result<std::string> EncodeUpdateCommand(const UpdateCommand& command) {
  JsonWriter writer;
  writer.BeginObject().Key("manifest");
  WriteManifest(writer, command.manifest);
  writer.Member("current_version", command.current_version).EndObject();
  return std::move(writer).Finish();
}

}  // namespace brenvault::update
