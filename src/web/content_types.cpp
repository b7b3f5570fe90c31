/*
 * Builds an in-memory map from file extension to content type and answers lookups from it. The
 * constructor fills the map in layers, and the insertion call decides who wins: emplace keeps an
 * existing row, insert_or_assign replaces it. Host lines are split with string views into the
 * current line, so strings are built only for rows that are stored. Lookups do not change the map.
 */
#include "web/content_types.h"

#include <fstream>
#include <utility>

#include "util/ascii.h"

namespace tally::web {

namespace {

// Keys carry the leading dot and are lower case, which the second try in lookup relies on.
const std::pair<const char*, const char*> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

using util::toLowerAscii;

std::string_view trim(std::string_view s) { return util::trim(s, util::kBlanks); }

// Host files name text types without a charset; the server sends UTF-8.
std::string withCharset(std::string_view type) {
  std::string out(type);
  // The search runs on a lower-case copy, so "text/html; Charset=x" is left as it is.
  if (type.starts_with("text/") && toLowerAscii(type).find("charset=") == std::string::npos)
    out += "; charset=utf-8";
  return out;
}

// Needs text on both sides of the first slash: "text/" and "/html" are refused.
bool plausibleType(std::string_view type) {
  const auto slash = type.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < type.size();
}

}  // namespace

ContentTypes::ContentTypes(const std::vector<std::string>& globFiles,
                           const std::vector<std::string>& mimeTypesFiles) {
  for (const auto& [ext, type] : kBuiltIn) types_.emplace(ext, type);

  for (const std::string& path : globFiles) {
    std::ifstream in(path);
    if (!in) continue;
    // Lines are sorted by weight, highest first, so the first row for an
    // extension is the one to keep.
    for (std::string line; std::getline(in, line);) {
      const std::string_view l = trim(line);
      if (l.empty() || l.front() == '#') continue;
      const auto c1 = l.find(':');
      const auto c2 = c1 == std::string_view::npos ? c1 : l.find(':', c1 + 1);
      if (c2 == std::string_view::npos) continue;
      // For "50:image/png:*.png", c1 is 2 and c2 is 12, so the type is the 9 characters from index
      // 3.
      const std::string_view type = l.substr(c1 + 1, c2 - c1 - 1);
      std::string_view glob = l.substr(c2 + 1);
      // Drops a trailing flags field: "*.c:cs" becomes "*.c"; without a colon the whole glob
      // stays.
      glob = glob.substr(0, glob.find(':'));
      // Only "*.ext" globs name an extension; the rest are patterns on whole names.
      if (!glob.starts_with("*.") || glob.size() < 3) continue;
      const std::string_view ext = glob.substr(1);
      // The search starts after the leading dot, so ".tar.gz" is skipped; the file server looks up
      // only what follows the last dot, dot included.
      if (ext.find_first_of("*?[.", 1) != std::string_view::npos) continue;
      if (!plausibleType(type)) continue;
      types_.emplace(std::string(ext), withCharset(type));
    }
    // Reached even if the opened file gave no usable row; the mime.types files are then not read.
    return;  // one glob file is enough
  }

  for (const std::string& path : mimeTypesFiles) {
    std::ifstream in(path);
    if (!in) continue;
    for (std::string line; std::getline(in, line);) {
      std::string_view l = line;
      l = trim(l.substr(0, l.find('#')));
      const auto fieldEnd = [](std::string_view s) { return s.find_first_of(" \t"); };
      const auto end = fieldEnd(l);
      if (end == std::string_view::npos) continue;  // a type without extensions
      const std::string_view type = l.substr(0, end);
      if (!plausibleType(type)) continue;
      const std::string full = withCharset(type);
      std::string_view rest = trim(l.substr(end));
      while (!rest.empty()) {
        const auto e = fieldEnd(rest);
        const std::string_view ext = rest.substr(0, e);
        // These files list extensions bare, so the dot is added to match the other keys.
        types_.insert_or_assign("." + std::string(ext), full);
        rest = e == std::string_view::npos ? std::string_view() : trim(rest.substr(e));
      }
    }
  }
}

std::optional<std::string> ContentTypes::lookup(std::string_view extension) const {
  if (auto it = types_.find(std::string(extension)); it != types_.end()) return it->second;
  // Finds ".PNG" under ".png"; a key stored with capitals matches only its exact spelling.
  if (auto it = types_.find(toLowerAscii(extension)); it != types_.end()) return it->second;
  return std::nullopt;
}

ContentTypes hostContentTypes() {
  // Order matters: the first globs2 that opens hides the second, while among mime.types files the
  // last to name an extension wins.
  return ContentTypes({"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
                      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                       "/etc/httpd/conf/mime.types"});
}

}  // namespace tally::web
