/*
 * Replays one file as an HTTP answer: the header handler gets status 200 first, then the body
 * handler gets the bytes in chunks of at most 64 KiB, so the file is never held whole.
 */
#include "file_answer_client.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace brenvault::cli {

Result<net::HttpOutcome> FileAnswerHttpClient::Send(const net::HttpRequest& /*request*/,
                                                    const net::HttpHandlers& handlers) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return Error("open " + path_ + ": " + SystemErrorText(errno));
  if (handlers.on_headers) handlers.on_headers(200);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    if (handlers.on_body) {
      // A body handler that refuses a chunk ends the read at once, and its error becomes the
      // request's result.
      if (Status consumed = handlers.on_body(std::string_view(buffer.data(), got)); !consumed) {
        return consumed.error();
      }
    }
  }
  if (in.bad()) return Error("read " + path_ + ": " + SystemErrorText(errno));
  return net::HttpOutcome{200, {}};
}

}  // namespace brenvault::cli
