// A JSON logger writing to a temporary file while it lives, for tests that
// check the events a library emits.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/logging.h"

namespace test_support {

class CapturedLog {
 public:
  explicit CapturedLog(std::string_view directives) : file_(std::tmpfile()) {
    tarn_runtime::reset_logger_for_testing();
    EXPECT_NE(file_, nullptr);
    EXPECT_TRUE(tarn_runtime::install_logger(directives, tarn_runtime::LogFormat::Json, file_));
  }
  ~CapturedLog() {
    tarn_runtime::reset_logger_for_testing();
    std::fclose(file_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace test_support
