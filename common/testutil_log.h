// Test helper: captures what the package logs, as lines without the date prefix and newline,
// with a blocking wait for a line to appear (the code under test logs from its own tasks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace nv {

class LogLines {
 public:
  LogLines() {
    log::SetSink([this](std::string_view line) {
      std::string l(line);
      // "YYYY/MM/DD HH:MM:SS " then the text.
      if (l.size() > 20 && l[4] == '/' && l[19] == ' ') l = l.substr(20);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(std::move(l));
      cv_.notify_all();
    });
  }
  ~LogLines() { log::SetSink(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Index of the first line at or after `from` containing text; -1 after 10 s of real time.
  int Wait(const std::string& text, size_t from = 0) {
    std::unique_lock<std::mutex> g(mu_);
    int found = -1;
    cv_.wait_for(g, std::chrono::seconds(10), [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Lines containing text.
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace nv
