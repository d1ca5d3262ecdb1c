// man-pages: writes brenvault-cli.1 and brenvault-service.8 from the programs' own help texts.
//   man-pages OUTPUT-FOLDER VERSION DATE
#include <cstdio>
#include <fstream>
#include <string>

#include "manual/manual.h"

namespace {

// The file name is the program's name and its manual section, so section 8 of brenvault-service
// becomes brenvault-service.8.
bool WritePage(const std::string& folder, const brenvault::ProgramManual& manual, const std::string& version,
               const std::string& date) {
  const std::string path = folder + "/" + manual.name + "." + std::to_string(manual.section);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << brenvault::ManPage(manual, version, date);
  // Closing flushes the buffer, so a full disk may show up only here; the stream is tested
  // afterwards for that reason.
  out.close();
  if (!out) static_cast<void>(std::fprintf(stderr, "man-pages: cannot write %s\n", path.c_str()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    static_cast<void>(std::fputs("usage: man-pages OUTPUT-FOLDER VERSION DATE\n", stderr));
    return 2;
  }
  // The second page is not attempted if the first fails. Wrong usage exits with 2, a failed write
  // with 1.
  const bool written = WritePage(argv[1], brenvault::CliManual(), argv[2], argv[3]) &&
                       WritePage(argv[1], brenvault::ServiceManual(), argv[2], argv[3]);
  return written ? 0 : 1;
}
