// Measures decoding of a large voucher answer: clean + decode into Voucher records, and the support
// command's decode, against libxml2 and expat tokenising the same bytes with empty handlers, and the
// peak memory of each.
//
// usage: tally_decode_bench [MEGABYTES=256] [FILE]
// Each phase runs in a child process of its own, so each peak resident size is that phase's alone.
// BENCH_ROUNDS (3) sets how many times each phase runs; the fastest run counts.
#include <expat.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim_answers.h"
#include "sim_world.h"
#include "tally/decoders.h"
#include "tally/xml_cleaner.h"
#include "tally/xml_stream.h"

namespace {

using namespace brenvault;
// The table's label for the read phase states this size as text, so change both together.
constexpr size_t kChunk = 64 * 1024;

// Crosses a pipe as raw bytes in InChild, so it must stay free of strings, pointers and other
// owning members. What records holds depends on the phase: bytes for the plain read, vouchers for
// the decodes, a success mark for the tokenisers and the support command. A negative value means
// failure.
struct PhaseResult {
  double seconds = 0;
  long peak_rss_kb = 0;
  long long records = 0;
};

void GenerateAnswer(const std::string& path, size_t megabytes) {
  tallysim::GeneratorOptions options;
  // The world is built without vouchers; they are made batch by batch below, so memory stays small
  // whatever the size of the file.
  options.vouchers = 0;
  options.companies = 1;
  tallysim::SimWorld world = tallysim::GenerateWorld(options);
  tallysim::SimCompany& company = world.companies[0];
  std::ofstream out(path, std::ios::binary);
  size_t written = 0;
  std::vector<tallysim::SimVoucher> batch;
  uint64_t index = 0;
  const auto write = [&](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    written += piece.size();
    return true;
  };
  // One collection answer written in batches: the header once, vouchers, the footer once.
  std::string header, footer;
  // Writing an empty collection gives just the wrapping text, which is cut at the closing tag into
  // the part before the vouchers and the part after them.
  tallysim::WriteVoucherCollection({}, [&](std::string_view piece) {
    header += piece;
    return true;
  });
  const size_t split = header.find("</COLLECTION>");
  footer = header.substr(split);
  header.resize(split);
  write(header);
  // The size is checked only between batches, so the file ends up over the target by up to one
  // batch plus the footer. The speeds therefore use the measured size.
  while (written < megabytes * 1024 * 1024) {
    batch.clear();
    for (int i = 0; i < 2000; ++i) {
      // The last argument rises by one every 1000 vouchers: 99 for indexes 0 to 999, 100 for 1000
      // to 1999.
      batch.push_back(tallysim::MakeVoucher(company, index, "20250101", 99 + index / 1000));
      ++index;
    }
    std::string body;
    tallysim::WriteVoucherCollection(batch, [&](std::string_view piece) {
      body += piece;
      return true;
    });
    // Each batch comes out as a whole document, so its wrapping is cut off: with a header of 100
    // bytes and a footer of 50, a body of 1000 contributes the 850 bytes from offset 100. This
    // relies on the wrapping being the same length for every batch.
    write(std::string_view(body).substr(header.size(), body.size() - header.size() - footer.size()));
  }
  write(footer);
}

// Hands the file over in order, the last piece usually short: 150 KiB arrives as 64, 64 and 22.
// The view points into a buffer that the next read overwrites, so consume must not keep it. A file
// that can't be opened gives no calls at all.
void ForEachChunk(const std::string& path, const std::function<void(std::string_view)>& consume) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(kChunk);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(in.gcount());
    // A short last read already puts the stream in a failed state, yet its bytes still count, so
    // gcount decides and not the stream. Zero comes up when the size is an exact multiple of the
    // chunk.
    if (got == 0) break;
    consume(std::string_view(buffer.data(), got));
  }
}

// The floor for the other in-process phases, which read the file the same way and so include this
// cost.
PhaseResult ReadOnly(const std::string& path) {
  PhaseResult result;
  ForEachChunk(path, [&](std::string_view chunk) { result.records += static_cast<long long>(chunk.size()); });
  return result;
}

PhaseResult RawTokenise(const std::string& path) {
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  // Without this mark libxml2 does not use the namespace-aware element callbacks set below. The
  // memset before it leaves every other callback null, so those events cost no handler call.
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = [](void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**,
                              int, int, const xmlChar**) {};
  handler.endElementNs = [](void*, const xmlChar*, const xmlChar*, const xmlChar*) {};
  handler.characters = [](void*, const xmlChar*, int) {};
  xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
  // XML_PARSE_HUGE lifts the parser's built-in size limits, which a large answer could run into;
  // XML_PARSE_NONET forbids network access.
  xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_HUGE);
  ForEachChunk(path, [&](std::string_view chunk) {
    xmlParseChunk(context, chunk.data(), static_cast<int>(chunk.size()), 0);
  });
  // The closing call with the terminate flag lets the parser notice a document that stops too
  // early; only then is wellFormed final.
  xmlParseChunk(context, nullptr, 0, 1);
  PhaseResult result;
  result.records = context->wellFormed;
  xmlFreeParserCtxt(context);
  return result;
}

PhaseResult RawExpat(const std::string& path) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(
      parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
  bool ok = true;
  ForEachChunk(path, [&](std::string_view chunk) {
    // After the first error the remaining chunks are still read but no longer parsed, and ok stays
    // false.
    ok = ok && XML_Parse(parser, chunk.data(), static_cast<int>(chunk.size()), 0) == XML_STATUS_OK;
  });
  ok = ok && XML_Parse(parser, nullptr, 0, 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  PhaseResult result;
  result.records = ok ? 1 : -1;
  return result;
}

// The support command as a user runs it, its lines thrown away; its own time and peak memory.
PhaseResult CliDecode(const std::string& path) {
  // The clock starts before the fork, so unlike the InChild phases this one includes starting a
  // program.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execl(BRENVAULT_CLI_BINARY, BRENVAULT_CLI_BINARY, "decode", "vouchers", path.c_str(), nullptr);
    // Reached only when execl fails. _exit leaves the stdio buffers copied from the parent
    // unflushed, so nothing is printed twice, and 127 makes the result a failure.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 returns the usage of this one child, where getrusage for children would give the largest
  // of all those waited for so far.
  wait4(pid, &status, 0, &usage);
  PhaseResult result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peak_rss_kb = usage.ru_maxrss;
  result.records = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
  return result;
}

// Counts vouchers without keeping them: shows the memory of streaming itself.
class CountingDecoder {
 public:
  // The callback holds this, so a CountingDecoder must not be copied or moved once built.
  tally::VouchersDecoder decoder{[this](tally::Voucher&&) {
    ++count;
    return Ok();
  }};
  long long count = 0;
};

PhaseResult CleanAndDecode(const std::string& path, bool keep_records) {
  tally::XmlCleaner cleaner;
  tally::VouchersDecoder keeping;
  CountingDecoder counting;
  // Both decoders exist in either mode but only the chosen one gets events, so the other adds next
  // to nothing to the peak.
  tally::XmlDecoder& decoder = keep_records ? static_cast<tally::XmlDecoder&>(keeping) : counting.decoder;
  tally::XmlStreamParser parser(decoder);
  std::string cleaned;
  bool ok = true;
  ForEachChunk(path,
               [&](std::string_view chunk) { ok = ok && parser.Feed(cleaner.Clean(chunk, cleaned)).ok(); });
  // Emptied first, so what is fed next is only what the cleaner's Finish puts there and not the
  // last chunk again. The cleaner has to finish before the parser, which must see that tail before
  // it is told the input is over.
  cleaned.clear();
  cleaner.Finish(cleaned);
  ok = ok && parser.Feed(cleaned).ok() && parser.Finish().ok();
  PhaseResult result;
  // A failure anywhere gives -1 and not the partial count, so a half-read answer can't pass for a
  // small one.
  result.records = !ok ? -1 : keep_records ? static_cast<long long>(keeping.Finish().size()) : counting.count;
  return result;
}

// Runs a phase in a child process and reports its time, its own peak memory and its count.
PhaseResult InChild(const std::function<PhaseResult()>& phase) {
  // A process's peak memory never goes down, so phases sharing one process would report the
  // largest peak so far. The result comes back through a pipe, since a child's memory is not
  // shared with the parent.
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Timed inside the child, which leaves out the fork and the pipe.
    const auto start = std::chrono::steady_clock::now();
    PhaseResult result = phase();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    result.peak_rss_kb = usage.ru_maxrss;
    _exit(write(fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result) ? 0 : 1);
  }
  // The parent must drop its copy of the write end, or the read below would wait forever when a
  // child dies without writing. As it is, the read comes back short and records becomes -1.
  close(fds[1]);
  PhaseResult result;
  if (read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) result.records = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 256;
  // FILE names where the generated answer is written, not an input: whatever is there is
  // overwritten, and removed at the end unless KEEP_BENCH_FILE is set.
  const std::string path = argc > 2 ? argv[2] : "/tmp/brenvault-bench-vouchers.xml";
  std::printf("generating a voucher answer of %zu MB at %s ...\n", megabytes, path.c_str());
  GenerateAnswer(path, megabytes);
  std::ifstream sized(path, std::ios::binary | std::ios::ate);
  const double mb = static_cast<double>(sized.tellg()) / (1024.0 * 1024.0);

  // This machine's speed wanders by tens of percent from one second to the next: every phase runs once
  // per round, rounds interleaved, and keeps its fastest time and its highest peak.
  const int rounds =
      std::getenv("BENCH_ROUNDS") != nullptr ? std::max(1, std::atoi(std::getenv("BENCH_ROUNDS"))) : 3;
  PhaseResult read_only, raw, expat, streamed, kept, cli;
  // Time and peak are kept separately and may come from different rounds. The count comes from the
  // first round and only a failure replaces it: 500, -1, 500 leaves -1, so one bad round is not
  // hidden by a later good one.
  const auto best = [](PhaseResult& kept_result, const PhaseResult& run, bool first) {
    if (first || run.seconds < kept_result.seconds) kept_result.seconds = run.seconds;
    kept_result.peak_rss_kb = std::max(kept_result.peak_rss_kb, run.peak_rss_kb);
    if (first || run.records < 0) kept_result.records = run.records;
  };
  for (int round = 0; round < rounds; ++round) {
    const bool first = round == 0;
    best(read_only, InChild([&] { return ReadOnly(path); }), first);
    best(raw, InChild([&] { return RawTokenise(path); }), first);
    best(expat, InChild([&] { return RawExpat(path); }), first);
    best(streamed, InChild([&] { return CleanAndDecode(path, false); }), first);
    best(kept, InChild([&] { return CleanAndDecode(path, true); }), first);
    // Called without InChild because it forks and measures its own child.
    best(cli, CliDecode(path), first);
  }

  std::printf("answer: %.1f MB, %lld vouchers; fastest of %d rounds\n\n", mb, kept.records, rounds);
  std::printf("%-44s %10s %10s %14s\n", "phase", "seconds", "MB/s", "peak RSS (MB)");
  const auto row = [&](const char* name, const PhaseResult& r) {
    std::printf("%-44s %10.2f %10.1f %14.1f\n", name, r.seconds, mb / r.seconds,
                static_cast<double>(r.peak_rss_kb) / 1024.0);
  };
  row("read the file in 64 KiB chunks", read_only);
  row("libxml2 SAX2 tokenise, empty handlers", raw);
  row("expat tokenise, empty handlers", expat);
  row("clean + decode vouchers, count only", streamed);
  row("clean + decode vouchers, keep records", kept);
  row("brenvault-cli decode vouchers > /dev/null", cli);
  // Both phases read the same bytes, so the ratio of times inverts into one of speeds: a tokeniser
  // at 1 s against a decode at 2 s prints 0.50, half as fast.
  std::printf("\ndecode speed / raw tokeniser speed: %.2f (count only), %.2f (records kept)\n",
              raw.seconds / streamed.seconds, raw.seconds / kept.seconds);
  if (std::getenv("KEEP_BENCH_FILE") == nullptr) std::remove(path.c_str());
  if (cli.records < 0) std::printf("brenvault-cli decode failed\n");
  // Succeeds only if both decodes found the same, non-zero number of vouchers and the support
  // command and expat also got through the file.
  return kept.records > 0 && streamed.records == kept.records && cli.records > 0 && expat.records > 0 ? 0 : 1;
}
