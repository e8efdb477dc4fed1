/*
 * Turns the XML text of a daemon list into a DaemonList in one forward pass. A single Reader holds
 * the position in the text, and ParseDaemonList and its two helpers advance it in turn, so each
 * helper has to be called just after the opening tag it belongs to. The first problem ends the
 * parse with a "plist: ..." error and no partial result. Nothing after the closing tag of the
 * top-level dictionary is read.
 */
#include "platform/macemu/plist.h"

#include <cctype>

namespace nv::macemu {
namespace {

// A tiny reader for the elements property lists use: no attributes matter, no mixed content.
class Reader {
 public:
  // Keeps a reference, not a copy, so the string must outlive the reader.
  explicit Reader(const std::string& s) : s_(s) {}

  // Skips the prolog, comments, the doctype and white space.
  void SkipMisc() {
    for (;;) {
      while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) pos_++;
      // Comments are tested before the general "<!" case because a comment may contain '>', which
      // would end the skip too early there. An unterminated one moves to the end of the text,
      // where NextTag returns nullopt.
      if (s_.compare(pos_, 4, "<!--") == 0) {
        size_t e = s_.find("-->", pos_);
        pos_ = e == std::string::npos ? s_.size() : e + 3;
      } else if (s_.compare(pos_, 2, "<?") == 0 || s_.compare(pos_, 2, "<!") == 0) {
        size_t e = s_.find('>', pos_);
        pos_ = e == std::string::npos ? s_.size() : e + 1;
      } else {
        return;
      }
    }
  }
  // The next tag: name, and whether it is a closing or empty one.
  struct Tag {
    std::string name;
    bool closing = false, empty = false;
  };
  std::optional<Tag> NextTag() {
    SkipMisc();
    // Stray text in front of a tag also gives nullopt, so mixed content surfaces as the caller's
    // error.
    if (pos_ >= s_.size() || s_[pos_] != '<') return std::nullopt;
    size_t e = s_.find('>', pos_);
    if (e == std::string::npos) return std::nullopt;
    std::string body = s_.substr(pos_ + 1, e - pos_ - 1);
    pos_ = e + 1;
    Tag t;
    if (!body.empty() && body[0] == '/') {
      t.closing = true;
      body.erase(0, 1);
    }
    // For "<true/>" the body is "true/", which becomes the name "true" with empty set. Callers
    // must then not look for a closing tag.
    if (!body.empty() && body.back() == '/') {
      t.empty = true;
      body.pop_back();
    }
    size_t sp = body.find_first_of(" \t\r\n");
    t.name = body.substr(0, sp);
    return t;
  }
  // Text up to the closing tag of name, entities decoded.
  std::optional<std::string> TextUntil(const std::string& name) {
    std::string close = "</" + name + ">";
    size_t e = s_.find(close, pos_);
    if (e == std::string::npos) return std::nullopt;
    std::string raw = s_.substr(pos_, e - pos_);
    pos_ = e + close.size();
    // A '<' before the closing tag means a nested element or a comment, which a plain string
    // cannot hold.
    if (raw.find('<') != std::string::npos) return std::nullopt;
    return Decode(raw);
  }

 private:
  static std::string Decode(const std::string& raw) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<". An entity
    // outside the table is copied unchanged.
    for (size_t i = 0; i < raw.size();) {
      bool done = false;
      for (const auto& [ent, ch] : kEntities) {
        if (raw.compare(i, std::char_traits<char>::length(ent), ent) == 0) {
          out += ch;
          i += std::char_traits<char>::length(ent);
          done = true;
          break;
        }
      }
      if (!done) out += raw[i++];
    }
    return out;
  }
  const std::string& s_;
  size_t pos_ = 0;
};

Error Bad(const std::string& what) { return Error::New("plist: " + what); }

Result<std::vector<std::string>> StringArray(Reader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto t = r.NextTag();
    if (!t) return Bad("unterminated array");
    if (t->closing && t->name == "array") return out;
    if (t->name != "string") return Bad("array holds a " + t->name);
    // An empty element still takes a slot, so the arguments after it keep their positions.
    if (t->empty) {
      out.emplace_back();
      continue;
    }
    auto text = r.TextUntil("string");
    if (!text) return Bad("bad string");
    out.push_back(*text);
  }
}

Result<std::map<std::string, std::string>> StringDict(Reader& r) {
  std::map<std::string, std::string> out;
  for (;;) {
    auto t = r.NextTag();
    if (!t) return Bad("unterminated dict");
    if (t->closing && t->name == "dict") return out;
    if (t->name != "key") return Bad("dict holds a " + t->name);
    auto key = r.TextUntil("key");
    auto v = r.NextTag();
    if (!key || !v || v->name != "string") return Bad("dict value is not a string");
    std::string value;
    if (!v->empty) {
      auto text = r.TextUntil("string");
      if (!text) return Bad("bad string");
      value = *text;
    }
    // A repeated key keeps its last value.
    out[*key] = value;
  }
}

}  // namespace

Result<DaemonList> ParseDaemonList(const std::string& xml) {
  Reader r(xml);
  auto plist = r.NextTag();
  if (!plist || plist->name != "plist") return Bad("no plist element");
  auto dict = r.NextTag();
  if (!dict || dict->name != "dict") return Bad("top level is not a dict");
  DaemonList d;
  // Values of unknown keys are still parsed, then dropped, because the reader has to move past
  // them to reach the next key. A known key with a value of another supported type is dropped the
  // same way.
  for (;;) {
    auto t = r.NextTag();
    if (!t) return Bad("unterminated dict");
    if (t->closing && t->name == "dict") break;
    if (t->name != "key") return Bad("expected a key");
    auto key = r.TextUntil("key");
    if (!key) return Bad("bad key");
    auto v = r.NextTag();
    if (!v) return Bad("missing value of " + *key);
    if (v->name == "string") {
      std::string text;
      if (!v->empty) {
        auto t2 = r.TextUntil("string");
        if (!t2) return Bad("bad string");
        text = *t2;
      }
      if (*key == "Label") d.label = text;
      if (*key == "StandardOutPath") d.stdout_path = text;
      if (*key == "StandardErrorPath") d.stderr_path = text;
    } else if (v->name == "true" || v->name == "false") {
      // The long form "<true></true>" leaves a closing tag that has to be consumed here.
      if (!v->empty && !r.NextTag()) return Bad("bad boolean");
      bool b = v->name == "true";
      if (*key == "RunAtLoad") d.run_at_load = b;
      if (*key == "KeepAlive") d.keep_alive = b;
    } else if (v->name == "array" && !v->empty) {
      auto a = StringArray(r);
      if (!a.ok()) return a.error();
      if (*key == "ProgramArguments") d.program_arguments = *a;
    } else if (v->name == "dict" && !v->empty) {
      auto m = StringDict(r);
      if (!m.ok()) return m.error();
      if (*key == "EnvironmentVariables") d.environment = *m;
    } else {
      return Bad("unsupported value " + v->name + " of " + *key);
    }
  }
  // An absent Label, an empty one and one of the wrong type all end here, as each leaves the field
  // empty.
  if (d.label.empty()) return Bad("no Label");
  if (d.program_arguments.empty()) return Bad("no ProgramArguments");
  return d;
}

}  // namespace nv::macemu
