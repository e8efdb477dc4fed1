#include "client/auth/account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <vector>

#include "common/approver.h"
#include "common/gofmt.h"

namespace nv::auth {
namespace {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::mutex gMu;
std::optional<Account> gAccount;
thread_local int tDepth = 0;

// The raw system calls change only the calling thread's credentials; the C library's wrappers
// of setgroups would change every thread's.
int ThreadSetGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

}  // namespace

Error SetFilesAccount(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return Errorf("account uid {}: no such account", uid);
  }
  Account a{uid, pw.pw_gid, {}};
  int n = 64;
  a.groups.resize(static_cast<size_t>(n));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, a.groups.data(), &n) < 0) {
    a.groups.resize(static_cast<size_t>(n));
  }
  a.groups.resize(static_cast<size_t>(n));
  std::lock_guard<std::mutex> l(gMu);
  gAccount = std::move(a);
  return {};
}

std::optional<uid_t> FilesAccount() {
  std::lock_guard<std::mutex> l(gMu);
  if (!gAccount) return std::nullopt;
  return gAccount->uid;
}

uid_t AskingAccount() {
  if (auto a = FilesAccount()) return *a;
  return ApprovingAccount().value_or(::getuid());
}

void ClearFilesAccount() {
  std::lock_guard<std::mutex> l(gMu);
  gAccount.reset();
}

bool ActingAsFilesAccount() { return tDepth > 0; }

AsFilesAccount::AsFilesAccount() {
  if (tDepth > 0) {
    ++tDepth;
    switched_ = true;
    return;
  }
  if (::geteuid() != 0) return;
  std::optional<Account> a;
  {
    std::lock_guard<std::mutex> l(gMu);
    a = gAccount;
  }
  if (!a) return;
  int n = ::getgroups(0, nullptr);
  saved_.resize(static_cast<size_t>(std::max(n, 0)));
  if (n > 0 && ::getgroups(n, saved_.data()) != n) saved_.clear();
  if (ThreadSetGroups(a->groups) != 0) {
    err_ = Error::FromErrno("setgroups", errno);
    return;
  }
  ::setfsgid(a->gid);
  ::setfsuid(a->uid);
  // Both calls answer with the previous id; an invalid id asks for the current one.
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != a->uid ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != a->gid) {
    ::setfsuid(0);
    ::setfsgid(0);
    ThreadSetGroups(saved_);
    err_ = Errorf("cannot take the rights of uid {}", a->uid);
    return;
  }
  tDepth = 1;
  switched_ = true;
}

AsFilesAccount::~AsFilesAccount() {
  if (!switched_) return;
  if (--tDepth > 0) return;
  ::setfsuid(0);
  ::setfsgid(0);
  ThreadSetGroups(saved_);
}

}  // namespace nv::auth
