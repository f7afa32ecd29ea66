// Shared pieces of the configuration tests: scratch files, a captured console log, and a clean
// slate for the process-wide record and pattern tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "g/log.h"
#include "support/log_capture.h"

namespace lp::config::test {

// Files written for one test and removed after it.
class ScratchFiles {
 public:
  ScratchFiles() {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("lp_config_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  ~ScratchFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Names and the paths returned are UTF-8 text, as the program takes them.
  std::string write(std::string_view name, std::string_view content) {
    const auto p = dir_ / std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size());
    std::ofstream f(p, std::ios::binary);
    EXPECT_TRUE(f.is_open()) << utf8(p);
    f << content;
    return utf8(p);
  }
  std::string missing() const { return utf8(dir_ / "missing"); }

 private:
  static std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }

  std::filesystem::path dir_;
};

// Empties the pattern tables and the record before and after each test, and captures the log.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    log_.emplace(log::Level::debug);
  }
  void TearDown() override {
    log_.reset();
    reset();
  }
  static void reset() {
    Replace(Config{});
    mBlackPatterns.clear();
    mWritePatterns.clear();
    reBlacks.clear();
    reWrites.clear();
  }
  static void setVerbose(bool on) {
    Config c;
    c.Mitm.PassThrough.Verbose = on;
    Replace(std::move(c));
  }
  // The messages of the captured lines at the given level tag ("WARN", "DEBU").
  std::vector<std::string> messages(std::string_view tag) { return log_->Messages(tag); }
  std::vector<std::string> lines() { return log_->Lines(); }

  ScratchFiles files_;
  std::optional<lp::test::LogCapture> log_;
};

}  // namespace lp::config::test
