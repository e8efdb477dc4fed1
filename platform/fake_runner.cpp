/*
 * Keeps the whole state of the fake behind one mutex: the setup calls fill the script, the
 * prefixes and the hook, Run reads them and appends to the call lists, and the getters return
 * copies. The setup calls return the object itself, so they can be chained.
 */
#include "platform/fake_runner.h"

#include "common/gofmt.h"

namespace nv::platform {

FakeRunner& FakeRunner::On(const std::string& line, std::string output, Error err) {
  std::lock_guard<std::mutex> l(mu_);
  script_[line].push_back({std::move(output), std::move(err)});
  return *this;
}

FakeRunner& FakeRunner::Fail(const std::string& line, std::string output, const std::string& err) {
  // Takes no lock here: On locks the mutex, which is not recursive.
  return On(line, std::move(output), Error::New(err));
}

FakeRunner& FakeRunner::AllowPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> l(mu_);
  prefixes_.push_back(prefix);
  return *this;
}

FakeRunner& FakeRunner::OnRun(std::function<void(const Command&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  on_run_ = std::move(fn);
  return *this;
}

CommandResult FakeRunner::Run(const Command& cmd) {
  // The hook is copied under the lock and called after its release, so it may itself call On or
  // Calls without deadlocking.
  std::function<void(const Command&)> hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    hook = on_run_;
  }
  if (hook) hook(cmd);
  std::lock_guard<std::mutex> l(mu_);
  calls_.push_back(cmd);
  std::string line = cmd.Line();
  auto it = script_.find(line);
  if (it != script_.end() && !it->second.empty()) {
    Reply r = it->second.front();
    // With replies A and B, the first run gets A and removes it; later runs find only B and keep
    // it.
    if (it->second.size() > 1) it->second.pop_front();
    return {r.output, r.err};
  }
  for (const auto& p : prefixes_) {
    if (line.rfind(p, 0) == 0) return {};
  }
  unexpected_.push_back(line);
  return {"fake: unexpected command\n", Error::New("exit status 127")};
}

std::vector<std::string> FakeRunner::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    std::string s = c.Line();
    if (c.stdin_data) s += " <<< " + GoQuote(*c.stdin_data);
    out.push_back(s);
  }
  return out;
}

std::vector<Command> FakeRunner::Commands() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::Unexpected() const {
  std::lock_guard<std::mutex> l(mu_);
  return unexpected_;
}

void FakeRunner::ClearCalls() {
  std::lock_guard<std::mutex> l(mu_);
  calls_.clear();
  unexpected_.clear();
}

}  // namespace nv::platform
