// An HTTP client that answers every request with the bytes of one file, so a saved Tally answer
// goes through exactly the code a live one does.
#pragma once

#include <string>

#include "net/http_client.h"

namespace brenvault::cli {

class FileAnswerHttpClient final : public net::HttpClient {
 public:
  explicit FileAnswerHttpClient(std::string path) : path_(std::move(path)) {}
  Result<net::HttpOutcome> Send(const net::HttpRequest& request, const net::HttpHandlers& handlers) override;

 private:
  std::string path_;
};

}  // namespace brenvault::cli
