// cloud-sim: a simulated cloud service on a loopback port, for tests and the demo.
#include <cstdio>
#include <string>

#include "cloud_server.h"
#include "platform/signals.h"

namespace {

constexpr char kUsage[] =
    "usage: cloud-sim [--host 127.0.0.1] [--port 0] [--db FILE] [--pairing-ttl SECONDS] [--auto-claim]\n"
    "                 [--release-key PEM-FILE|\"\"]\n"
    "Prints \"cloud-sim listening on HOST:PORT\" once it serves; the API is under /api/v1.\n"
    "Releases published at /admin/releases are signed with the build's test key, or the given one (\"\": unsigned).\n";

}  // namespace

int main(int argc, char** argv) {
  // Comes before the server is built and started, because on POSIX systems new threads inherit the
  // signal mask of the thread that creates them.
  brenvault::platform::BlockTerminationSignals();
  brenvault::cloudsim::CloudOptions options;
  std::string host = "127.0.0.1";
  // Port 0 lets the system pick a free port; the one actually bound is printed below.
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (flag == "--auto-claim") {
      options.auto_claim = true;
      continue;
    }
    // Flags handled from here on take a value, so one that ends the command line gets the usage
    // text and exit code 2.
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const std::string value = argv[++i];
    try {
      if (flag == "--host")
        host = value;
      else if (flag == "--port")
        port = std::stoi(value);
      else if (flag == "--db")
        options.database = value;
      else if (flag == "--release-key")
        options.release_key_file = value;
      else if (flag == "--pairing-ttl")
        options.pairing_ttl = std::chrono::seconds(std::stoi(value));
      else
        throw std::invalid_argument(flag);
    } catch (const std::exception&) {
      std::fprintf(stderr, "cloud-sim: bad option %s %s\n%s", flag.c_str(), value.c_str(), kUsage);
      return 2;
    }
  }
  brenvault::cloudsim::CloudSimServer server(options);
  auto bound = server.Start(host, port);
  if (!bound) {
    std::fprintf(stderr, "cloud-sim: %s\n", bound.error().Text().c_str());
    return 1;
  }
  std::printf("cloud-sim listening on %s:%d\n", host.c_str(), *bound);
  // Output to a pipe is usually buffered in full, so without the flush a parent process waiting
  // for this line might not see it while main blocks below.
  std::fflush(stdout);
  brenvault::platform::WaitForTerminationSignal();
  server.Stop();
  return 0;
}
