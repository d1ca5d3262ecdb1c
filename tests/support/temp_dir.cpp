/*
 * Makes a private temporary folder for a test and removes it again, with two small helpers that
 * read and write whole files byte for byte.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace brenvault::testing {

TempDir::TempDir() {
  // A fresh random name each try, made only for this account (create_directory fails on a taken name).
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = base / ("brenvault-test-" + std::to_string(random()));
    std::error_code error;
    // False means a taken name or any other error; both lead to another try, and a lasting error
    // ends in the throw below.
    if (!std::filesystem::create_directory(candidate, error)) continue;
    std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, error);
    path_ = candidate.string();
    return;
  }
  throw std::runtime_error("cannot create a temporary folder in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Gives the owner access back first, so a test that locked the folder does not stop its removal.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace brenvault::testing
