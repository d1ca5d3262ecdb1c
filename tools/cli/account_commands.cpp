/*
 * Carries out four commands and returns the exit code for each. Pairing obtains a code and a poll
 * token, then polls with that token until the code is claimed or expires. Unpairing and identity
 * work on the local store alone, while control sends one request to a port and prints the reply.
 * Arguments are checked before a store or client is created, and replies printed to stdout pass
 * through Printable or TerminalJson first.
 */
#include "account_commands.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/client.h"
#include "api/pairing.h"
#include "config/store.h"
#include "console.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "exit_codes.h"
#include "ipc/client.h"
#include "logging/logger.h"

namespace brenvault::cli {
namespace {

constexpr std::chrono::seconds kPollInterval{3};

int Fail(const std::string& text) { return FailWith(kExitFailed, text); }

}  // namespace

int RunPairCommand(const std::vector<std::string>& args) {
  if (!args.empty()) return Fail("usage: brenvault-cli pair");
  const Logger logger = ConsoleLogger();
  Store store(logger);
  // A person is at the terminal: no app to bring up, no policy beyond the error text.
  api::Client client(store, logger, net::MakeHttpClient());
  api::PairingService pairing(client, store, logger);

  auto started = pairing.InitConnector();
  if (!started) return Fail(started.error().Text());
  std::printf("Pairing code: %s\n", Printable(started->pairing_code).c_str());
  std::printf("Open the Brenvault app on your phone and enter this code to link this connector%s.\n",
              started->restore_mode ? " (this machine was linked before)" : "");
  std::printf("Waiting for the code to be claimed...\n");
  // When stdout is a pipe or a file it is buffered, and without the flush the code could stay
  // unseen during the whole wait.
  static_cast<void>(std::fflush(stdout));

  for (;;) {
    std::this_thread::sleep_for(kPollInterval);
    auto polled = pairing.PollForClaimOnce(started->poll_token);
    if (!polled) {
      // A passing network failure should not end the attempt; the code stays valid until it expires.
      static_cast<void>(std::fprintf(stderr, "%s\n", Printable(polled.error().Text()).c_str()));
      // Goes back through the sleep, so an outage is retried at the polling pace rather than in a
      // tight loop.
      continue;
    }
    if (polled->status == "CLAIMED") {
      std::printf("Paired. Connector ID: %s\n", Printable(polled->connector_id).c_str());
      return 0;
    }
    if (polled->status == "EXPIRED")
      return Fail("The pairing code expired. Run \"brenvault-cli pair\" again.");
  }
}

int RunUnpairCommand(const std::vector<std::string>& args) {
  if (!args.empty()) return Fail("usage: brenvault-cli unpair");
  Store store(ConsoleLogger());
  // Clears just the two credentials, with no request to a server.
  store.SetAPIKey(std::nullopt);
  store.SetAPISecret(std::nullopt);
  std::printf("Connector unpaired.\n");
  return 0;
}

int RunWhoamiCommand(const std::vector<std::string>& args) {
  if (!args.empty()) return Fail("usage: brenvault-cli whoami");
  Store store(ConsoleLogger());
  JsonWriter json;
  json.BeginObject()
      .Member("connectorId", store.GetConnectorID())
      .Member("paired", store.IsPaired())
      .Member("apiBaseUrl", store.GetAPIBaseURL())
      .EndObject();
  std::printf("%s\n", TerminalJson(json.text()).c_str());
  return 0;
}

int RunControlCommand(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  int port = ipc::kControlPort;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      const std::string& text = args[++i];
      const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
      // The whole text must be a number in range: 80x is refused because parsing stops at the x,
      // and 70000 parses but exceeds 65535.
      if (failure != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
        return Fail("invalid port: " + text);
      }
      continue;
    }
    rest.push_back(args[i]);
  }
  if (rest.empty() || rest.size() > 2) {
    static_cast<void>(std::fputs("usage: brenvault-cli control [--port P] TYPE [PAYLOAD-JSON]\n", stderr));
    return 2;
  }
  // With TYPE alone the payload stays a JSON null.
  ipc::Request request{rest[0], nullptr};
  if (rest.size() == 2) {
    request.payload = ParseJsonBounded(rest[1]);
    // One test covers malformed JSON too, since a discarded parse result is no object; a valid
    // array such as [1] is refused as well.
    if (!request.payload.is_object()) return Fail("the payload must be a JSON object");
  }
  ipc::Client client(ConsoleLogger(), net::MakeHttpClient(), port);
  auto answer = client.Send(request);
  if (!answer) return Fail(answer.error().Text());
  JsonWriter json;
  ipc::WriteJsonValue(json, *answer);
  std::printf("%s\n", TerminalJson(json.text()).c_str());
  return 0;
}

}  // namespace brenvault::cli
