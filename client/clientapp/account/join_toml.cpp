/*
 * Rewrites a TOML file in place of its old content: reads it whole, parses it, applies a map of
 * changes to the top-level keys and hands the new text to WriteFile with mode 0600. A missing file
 * counts as an empty document, so the patch alone can create one. A read or parse failure returns
 * before anything is written.
 */
#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "client/clientapp/account/join.h"
#include "common/files.h"

namespace nv::clientapp {

Error patchClientTOML(const std::string& path, const std::map<std::string, TOMLValue>& patch) {
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return Error::FromErrno("open " + path, errno);
    if (fd >= 0) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int err = errno;
          ::close(fd);
          return Error::FromErrno("read " + path, err);
        }
        if (n == 0) break;
        text.append(buf, n);
      }
      ::close(fd);
    }
  }
  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Error::Wrap("toml", Error::New(std::string(e.description())));
  }
  for (const auto& [key, value] : patch) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      // An empty string asks for removal. False and an empty list are values like others and get
      // stored.
      if (s->empty()) {
        doc.erase(key);
      } else {
        doc.insert_or_assign(key, *s);
      }
    } else if (const auto* b = std::get_if<bool>(&value)) {
      doc.insert_or_assign(key, *b);
    } else {
      toml::array arr;
      for (const auto& item : std::get<std::vector<std::string>>(value)) arr.push_back(item);
      doc.insert_or_assign(key, std::move(arr));
    }
  }
  std::ostringstream out;
  out << toml::toml_formatter(doc) << "\n";
  std::string data = out.str();
  return WriteFile(path, data, 0600);
}

}  // namespace nv::clientapp
