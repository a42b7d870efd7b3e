/*
 * Turns TOML files, defaults and environment variables into one nested tree of settings. Text is
 * first checked for key depth, then parsed by toml++ and copied node by node into the program's
 * own values. Each parsed file is merged into files_ with lower-case keys and also kept as written
 * in layers_. ReadConfigFile has to come before mergeConfD, since it empties both members before
 * adding its own layer. Settings changes neither: it flattens defaults and files to dotted paths,
 * lets the environment override them, and rebuilds the tables from those paths.
 */
#include "config/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/sys.h"
#include "base/text.h"

namespace keyferry::config {

namespace {

std::string twoDigits(int v) { return fmt::format("{:02d}", v); }

std::string dateText(const toml::date& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

// The fraction appears only when it is not zero, without trailing zeros: 500000000 nanoseconds
// give ".5", and 1000 give ".000001".
std::string timeText(const toml::time& t) {
  std::string out = fmt::format("{:02d}:{:02d}:{:02d}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09d}", t.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::string dateTimeText(const toml::date_time& dt) {
  std::string out = dateText(dt.date) + "T" + timeText(dt.time);
  if (dt.offset) {
    int m = dt.offset->minutes;
    if (m == 0) {
      out += "Z";
    } else {
      out += m < 0 ? "-" : "+";
      // The sign is written first and then dropped, because dividing a negative number would put a
      // minus into both parts: -90 becomes "-01:30".
      m = m < 0 ? -m : m;
      out += twoDigits(m / 60) + ":" + twoDigits(m % 60);
    }
  }
  return out;
}

Value fromNode(const toml::node& node);

ValueMap fromTable(const toml::table& table) {
  ValueMap out;
  for (const auto& [key, node] : table) out[std::string(key.str())] = fromNode(node);
  return out;
}

Value fromNode(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return fromTable(*node.as_table());
    case toml::node_type::array: {
      ValueList list;
      for (const auto& e : *node.as_array()) list.push_back(fromNode(e));
      return list;
    }
    case toml::node_type::string:
      return std::string(node.as_string()->get());
    case toml::node_type::integer:
      return node.as_integer()->get();
    case toml::node_type::floating_point:
      return node.as_floating_point()->get();
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    case toml::node_type::date:
      return DateTime{dateText(node.as_date()->get())};
    case toml::node_type::time:
      return DateTime{timeText(node.as_time()->get())};
    case toml::node_type::date_time:
      return DateTime{dateTimeText(node.as_date_time()->get())};
    case toml::node_type::none:
      break;
  }
  // Reached only for a node without a type; it yields a default Value.
  return Value();
}

// A later table merged key by key into an earlier one.
void mergeValue(Value& into, const Value& later);

// Merging into an empty map lowers the keys at every table depth and joins keys that differ only
// in letter case. Anything but a table is returned unchanged, so tables inside a list keep their
// spelling.
Value lowerKeys(const Value& v) {
  if (!v.is_map()) return v;
  ValueMap out;
  MergeLayer(out, v.as_map());
  return out;
}

void mergeValue(Value& into, const Value& later) {
  if (into.is_map()) {
    if (later.is_map()) MergeLayer(into.as_map(), later.as_map());
    // A table is never replaced by a value that is not a table.
    return;
  }
  into = lowerKeys(later);
}

// Writes each value that is not a table under its dotted path: a = {b = {c = 1}} gives "a.b.c". An
// empty table leaves no entry, and of two settings with the same path the one visited later wins.
void flatten(const ValueMap& m, const std::string& prefix, std::map<std::string, Value>& out) {
  for (const auto& [k, v] : m) {
    const std::string path = prefix.empty() ? k : prefix + "." + k;
    if (v.is_map()) {
      flatten(v.as_map(), path, out);
    } else {
      out[path] = v;
    }
  }
}

// Places a setting in the nested tree. Where a setting and a table meet at
// one path (a key with a dot in its name can cause that), the table stays.
void place(ValueMap& root, const std::vector<std::string>& parts, Value v) {
  ValueMap* m = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Value& next = (*m)[parts[i]];
    // A plain value standing where a table is needed gives way to an empty table, so the table
    // wins whichever of the two is placed first.
    if (!next.is_map()) next = ValueMap{};
    m = &next.as_map();
  }
  auto it = m->find(parts.back());
  if (it != m->end() && it->second.is_map()) return;
  (*m)[parts.back()] = std::move(v);
}

// The length is compared first because for a shorter s the subtraction would wrap around and
// substr would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The deepest nesting of tables that a document may build. toml++ parses
// dotted keys recursively and runs out of stack in the tens of thousands of
// levels; our own tree walks are recursive too. Real configurations stay
// within a handful of levels.
constexpr size_t kMaxKeyDepth = 1000;

// An upper bound of the table depth that the document's keys build: the
// parts of the last table header plus the parts of the key being read plus
// the open brackets. A "." counts wherever a key may stand, inside quoted
// keys too, since key paths are split at every "." later on. Values are
// skipped, so dots in numbers and texts do not count.
size_t keyDepthBound(std::string_view t) {
  // The key state outside a bracket, saved when it opens and restored when it closes.
  struct Open {
    char bracket;
    size_t key_dots;
    bool in_value;
  };
  std::vector<Open> stack;
  size_t header_dots = 0;
  size_t key_dots = 0;
  bool in_value = false;
  bool in_header = false;
  bool line_start = true;
  size_t max_depth = 0;
  auto dot = [&] {
    ++key_dots;
    // Under "[a.b]", the key c.d counts one header dot, one key dot and one more, so 3: the tables
    // a, b and c. Within a header the previous header's dots are left out, since a header path
    // starts again at the root. The maximum moves only at a dot.
    max_depth = std::max(max_depth, (in_header ? 0 : header_dots) + key_dots + stack.size() + 1);
  };
  const size_t n = t.size();
  for (size_t i = 0; i < n;) {
    const char c = t[i];
    if (c == '#') {
      while (i < n && t[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::string_view triple = c == '"' ? "\"\"\"" : "'''";
      if (t.substr(i, 3) == triple) {
        // Multi-line strings are values only.
        const size_t end = t.find(triple, i + 3);
        i = end == std::string_view::npos ? n : end + 3;
        line_start = false;
        continue;
      }
      const bool counts = in_header || !in_value;
      // Only double-quoted strings have escapes, so a backslash there skips the next character,
      // which may be a quote. An unclosed string ends before the newline, leaving it for the main
      // loop to reset the line's state.
      for (++i; i < n && t[i] != c && t[i] != '\n'; ++i) {
        if (c == '"' && t[i] == '\\') {
          ++i;
          continue;
        }
        if (counts && t[i] == '.') dot();
      }
      if (i < n && t[i] == c) ++i;
      line_start = false;
      continue;
    }
    ++i;
    if (c == '\n') {
      // A newline ends a key or header only outside brackets; an array running over several lines
      // keeps its state.
      if (stack.empty()) {
        if (in_header) header_dots = key_dots;
        in_header = false;
        in_value = false;
        key_dots = 0;
        line_start = true;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    // A bracket opening a line outside any other bracket starts a table header; elsewhere it opens
    // an array. The second bracket of "[[" falls under the header branch below and is ignored.
    if (line_start && stack.empty() && c == '[') {
      in_header = true;
      key_dots = 0;
      line_start = false;
      continue;
    }
    line_start = false;
    if (in_header) {
      if (c == '.') dot();
      continue;
    }
    switch (c) {
      case '{':
        // key_dots is not reset, so inner keys add to the outer ones: a.b = {c.d = 1} reaches 2
        // dots, 1 open bracket and 1 more, giving 4, above the real depth of 3.
        stack.push_back({c, key_dots, in_value});
        in_value = false;
        break;
      case '[':
        stack.push_back({c, key_dots, in_value});
        in_value = true;
        break;
      case '}':
      case ']':
        if (!stack.empty()) {
          key_dots = stack.back().key_dots;
          in_value = stack.back().in_value;
          stack.pop_back();
        }
        break;
      case '=':
        in_value = true;
        break;
      case ',':
        // In an inline table a comma starts the next key, which counts from the dots outside the
        // brace. In an array it only separates values.
        if (!stack.empty() && stack.back().bracket == '{') {
          in_value = false;
          key_dots = stack.back().key_dots;
        }
        break;
      case '.':
        if (!in_value) dot();
        break;
      default:
        break;
    }
  }
  return max_depth;
}

}  // namespace

// The result has at least one part, which place relies on: an empty path gives one empty part, and
// "a..b" gives "a", "" and "b".
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

Result<ValueMap> ParseTOML(std::string_view text, std::string_view source) {
  // This has to precede the parse, as running out of stack cannot be caught as an exception. A
  // bound of exactly 1000 is accepted.
  if (keyDepthBound(text) > kMaxKeyDepth) {
    return Failf(ErrorKind::kInvalidArgument, "toml: keys nested deeper than {} levels",
                 kMaxKeyDepth);
  }
  try {
    toml::table table = toml::parse(text, source);
    return fromTable(table);
  } catch (const toml::parse_error& e) {
    return Failf(ErrorKind::kInvalidArgument, "toml: line {}, column {}: {}", e.source().begin.line,
                 e.source().begin.column, LowerFirst(std::string(e.description())));
  } catch (const std::exception& e) {
    return Failf(ErrorKind::kInvalidArgument, "toml: {}", e.what());
  }
}

void MergeLayer(ValueMap& into, const ValueMap& later) {
  for (const auto& [key, value] : later) {
    const std::string k = ToLower(key);
    auto it = into.find(k);
    if (it == into.end()) {
      // The value's nested keys are lowered here too, so that later layers find them by lower-case
      // lookup.
      into.emplace(k, lowerKeys(value));
    } else {
      mergeValue(it->second, value);
    }
  }
}

Status Loader::ReadConfigFile(const std::string& path) {
  if (path.empty()) return Fail("no configuration file given", ErrorKind::kInvalidArgument);
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = ParseTOML(*text, path);
  if (!parsed) return std::unexpected(parsed.error());
  // Cleared only after reading and parsing succeeded, so a failed call leaves the earlier layers
  // in place.
  files_.clear();
  layers_.clear();
  Merge(std::move(*parsed), path);
  return Ok();
}

void Loader::Merge(ValueMap layer, std::string source) {
  // Merging copies from the layer, so it must come before the layer is moved into layers_.
  MergeLayer(files_, layer);
  layers_.push_back({std::move(source), std::move(layer)});
}

// With the prefix KEYFERRY, "groups.main.safety" becomes "KEYFERRY_GROUPS_MAIN_SAFETY". Dots and
// underscores end up alike, so "a.b" and "a_b" share one variable.
std::string Loader::EnvName(std::string_view key_path) const {
  std::string name = env_prefix_.empty() ? "" : env_prefix_ + "_";
  name += key_path;
  std::replace(name.begin(), name.end(), '.', '_');
  return ToUpper(name);
}

ValueMap Loader::Settings(const EnvLookup& env) const {
  // Flattening makes a default stored under the key "a.b" and a file's table a with setting b meet
  // at the same path, where the file's value replaces the default.
  std::map<std::string, Value> flat;
  flatten(defaults_, "", flat);
  std::map<std::string, Value> from_files;
  flatten(files_, "", from_files);
  for (auto& [k, v] : from_files) flat[k] = std::move(v);

  // An empty variable counts as unset.
  auto lookup = [&](std::string_view path) -> std::optional<std::string> {
    if (!env) return std::nullopt;
    auto v = env(EnvName(path));
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  // The loop further down visits only paths in flat, so a bound setting without a value needs an
  // entry here to be seen. Variables for other unknown paths have no effect.
  for (const std::string& key : env_only_) {
    if (flat.contains(key)) continue;
    if (auto v = lookup(key)) flat[key] = std::move(*v);
  }

  ValueMap tree;
  for (auto& [path, value] : flat) {
    const std::vector<std::string> parts = SplitPath(path);
    // A value from the environment is placed as text, whatever type the file or default had.
    if (auto v = lookup(path)) {
      place(tree, parts, std::move(*v));
      continue;
    }
    // A variable named after an enclosing table hides the setting.
    bool hidden = false;
    std::string parent;
    // For "a.b.c" this tries the variables of "a" and then "a.b". A hidden setting is left out of
    // the tree, but its own variable, checked above, still wins.
    for (size_t i = 0; i + 1 < parts.size() && !hidden; ++i) {
      parent += (i == 0 ? "" : ".") + parts[i];
      hidden = lookup(parent).has_value();
    }
    if (!hidden) place(tree, parts, std::move(value));
  }
  return tree;
}

Status mergeConfD(Loader& loader, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Ok();  // fragments are optional
    return WrapFail(fmt::format("reading {}", dir),
                    Error(fmt::format("open {}: {}", dir, ErrnoText(errno))));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // zeroed before each call, since the work in between may set it, and saved before closedir can
  // change it.
  errno = 0;
  int list_err = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  list_err = errno;
  ::closedir(d);
  if (list_err != 0) {
    return WrapFail(fmt::format("reading {}", dir),
                    Error(fmt::format("readdirent {}: {}", dir, ErrnoText(list_err))));
  }
  // Later fragments override earlier ones, so the order decides the result: "10-a.toml" is merged
  // before "9-b.toml".
  std::sort(names.begin(), names.end());  // byte order

  for (const std::string& name : names) {
    if (!endsWith(name, ".toml")) continue;
    const std::string path = (std::filesystem::path(dir) / name).string();
    struct stat st {};
    // Directories are skipped, also behind a symbolic link. When stat fails the name is still
    // opened, so that a dangling link is reported as an error instead of passed over.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    auto fd = OpenRead(path);
    if (!fd) return WrapFail(fmt::format("opening {}", name), fd.error());
    UniqueFd guard(*fd);
    auto text = ReadAll(guard.get(), path);
    if (!text) return WrapFail(fmt::format("merging {}", name), text.error());
    auto parsed = ParseTOML(*text, path);
    if (!parsed) return WrapFail(fmt::format("merging {}", name), parsed.error());
    // Fragments merged before a failing one stay in the loader when the error is returned.
    loader.Merge(std::move(*parsed), path);
  }
  return Ok();
}

}  // namespace keyferry::config
