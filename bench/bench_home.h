// A temporary home for benchmarks: QEL_HOME points at a fresh folder for the
// object's life; on destruction the folder is removed and QEL_HOME gets back
// the value it had (or is unset again). Nests: an inner home restores the
// outer one. Not thread-safe: create and destroy on one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "common/env.h"

namespace qel::bench {

class BenchHome {
 public:
  BenchHome() : saved_(env_text("QEL_HOME")) {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("qel-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
    env_set("QEL_HOME", path_.string());
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  ~BenchHome() {
    if (saved_) {
      env_set("QEL_HOME", *saved_);
    } else {
      env_unset("QEL_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<std::string> saved_;
  std::filesystem::path path_;
};

}  // namespace qel::bench
