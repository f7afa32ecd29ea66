// A fresh, private directory for one test, on every platform (POSIX mkdtemp has no Windows
// counterpart in the C runtime).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace lp::test {

// Makes a new directory named <stem> plus random letters under GoogleTest's temporary directory.
inline std::filesystem::path makeTempDir(const std::string& stem) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::filesystem::path base(::testing::TempDir());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = stem;
    for (int i = 0; i < 8; ++i) name += static_cast<char>('a' + rng() % 26);
    // create_directory reports false when the name is taken: try another.
    if (std::filesystem::create_directory(base / name)) return base / name;
  }
  throw std::runtime_error("cannot make a temporary directory under " + base.string());
}

}  // namespace lp::test
