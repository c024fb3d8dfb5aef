#include "quillon/app/gamefolder.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// A config file larger than this is no launcher's or desktop's settings: it is not read.
constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isfolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The sub-folder `name` of `folder` as spelled on disk (names from the game's Windows world are
// matched without regard to letter case), or empty.
fs::path child(const fs::path& folder, std::string_view name) {
  const fs::path exact = folder / std::string(name);
  if (isfolder(exact)) return exact;
  const std::string wanted = lowered(name);
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (lowered(it->path().filename().string()) == wanted && isfolder(it->path()))
      found.push_back(it->path());
  // Two spellings of one name: the same one every time.
  std::sort(found.begin(), found.end());
  return found.empty() ? fs::path() : found.front();
}

// The sub-folders of `folder`, sorted by name (links to folders included).
std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (isfolder(it->path())) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string readsmall(const fs::path& p) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec || size > kMaxConfigBytes) return {};
  std::ifstream in(p, std::ios::binary);
  std::string s(static_cast<size_t>(size), '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  return s;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The lines of a text, without their ends.
std::vector<std::string_view> linesof(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// `path` with the home folder written "~", as the player knows it.
std::string tilde(const std::string& path, const std::string& home) {
  if (home.empty() || home == "/") return path;
  const std::string h = home.back() == '/' ? home.substr(0, home.size() - 1) : home;
  if (path == h) return "~";
  if (path.size() > h.size() && path.compare(0, h.size(), h) == 0 && path[h.size()] == '/')
    return "~" + path.substr(h.size());
  return path;
}

struct Finder {
  std::vector<GameFolder> found;
  std::set<std::string> seen;  // real paths of the user folders found

  // Adds `documents` when it holds the game's folder tree.
  void documents(const fs::path& docs, const std::string& label) {
    if (docs.empty()) return;
    const fs::path krv = child(docs, "KRV 2003");
    const fs::path user = krv.empty() ? fs::path() : child(krv, "USER");
    if (user.empty()) return;
    std::error_code ec;
    const fs::path real = fs::canonical(user, ec);
    if (!seen.insert(ec ? user.string() : real.string()).second) return;
    found.push_back({docs.string(), user.string(), label});
  }

  // Each user's documents folder of a Wine prefix.
  void prefix(const fs::path& prefix, const std::string& label) {
    if (prefix.empty()) return;
    const fs::path users = child(prefix / "drive_c", "users");
    if (users.empty()) return;
    const size_t before = found.size();
    for (const fs::path& user : subfolders(users))
      for (std::string_view name : {"Documents", "My Documents"}) documents(child(user, name), label);
    // Several users of one prefix with the game: each says whose it is.
    if (found.size() - before > 1)
      for (size_t i = before; i < found.size(); ++i) {
        const fs::path user = fs::path(found[i].documents).parent_path();
        found[i].label += " (user " + user.filename().string() + ")";
      }
  }
};

}  // namespace

std::string gamefolder_xdgdocuments(std::string_view userdirs, const std::string& home) {
  std::string found;
  for (std::string_view line : linesof(userdirs)) {
    line = trimmed(line);
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view value = line.substr(kKey.size());
    // The file's own form is "$HOME/name" or an absolute path, in double quotes.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string path;
    if (value == "$HOME" || value == "$HOME/")
      path = home;
    else if (value.substr(0, 6) == "$HOME/")
      path = home + (home.ends_with('/') ? "" : "/") + std::string(value.substr(6));
    else if (value.substr(0, 1) == "/")
      path = value;
    else
      continue;
    found = path;  // the last line that sets it holds
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return found == h ? std::string() : found;
}

std::string gamefolder_lutrisprefix(std::string_view yaml, const std::string& home) {
  bool ingame = false;
  for (std::string_view line : linesof(yaml)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trimmed(line).empty() || trimmed(line).front() == '#') continue;
    const bool indented = std::isspace(static_cast<unsigned char>(line.front()));
    if (!indented) {
      ingame = trimmed(line) == "game:";
      continue;
    }
    if (!ingame) continue;
    std::string_view entry = trimmed(line);
    constexpr std::string_view kKey = "prefix:";
    if (entry.substr(0, kKey.size()) != kKey) continue;
    std::string_view value = trimmed(entry.substr(kKey.size()));
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.substr(0, 2) == "~/")
      return home + (home.ends_with('/') ? "" : "/") + std::string(value.substr(2));
    return value.substr(0, 1) == "/" ? std::string(value) : std::string();
  }
  return {};
}

GameFolderPlaces gamefolder_places() {
  GameFolderPlaces p;
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  p.home = env("HOME");
  p.wineprefix = env("WINEPREFIX");
  p.config = env("XDG_CONFIG_HOME");
  p.data = env("XDG_DATA_HOME");
  const fs::path config = p.config.empty() ? fs::path(p.home) / ".config" : fs::path(p.config);
  p.documents = gamefolder_xdgdocuments(readsmall(config / "user-dirs.dirs"), p.home);
  return p;
}

std::vector<GameFolder> gamefolder_find(const GameFolderPlaces& places) {
  Finder f;
  // Without a home only the places given outright are looked at: a relative path would look in
  // whatever folder the program was started from.
  const bool hashome = !places.home.empty();
  const fs::path home = places.home;
  const fs::path config = !places.config.empty() ? fs::path(places.config)
                          : hashome              ? home / ".config"
                                                 : fs::path();
  const fs::path data = !places.data.empty() ? fs::path(places.data)
                        : hashome            ? home / ".local/share"
                                             : fs::path();
  const auto inhome = [&](const char* path) { return hashome ? home / path : fs::path(); };
  const auto under = [](const fs::path& base, const char* path) {
    return base.empty() ? fs::path() : base / path;
  };

  f.documents(places.documents.empty() ? inhome("Documents") : fs::path(places.documents),
              "Documents folder");
  if (!places.wineprefix.empty())
    f.prefix(places.wineprefix, "Wine prefix " + tilde(places.wineprefix, places.home));
  f.prefix(inhome(".wine"), "Wine prefix ~/.wine");

  // Lutris: its games folder holds one prefix per game; its game files may name others.
  for (const fs::path& game : subfolders(inhome("Games")))
    f.prefix(game, "Lutris game " + game.filename().string());
  for (const fs::path& games : {under(config, "lutris/games"), under(data, "lutris/games")}) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(games, ec), end; !games.empty() && !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".yml") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string prefix = gamefolder_lutrisprefix(readsmall(file), places.home);
      // The file is named after the game and a number: "hockey-2003-1234567890.yml".
      std::string name = file.stem().string();
      const size_t dash = name.rfind('-');
      if (dash != std::string::npos && dash + 1 < name.size() &&
          std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, name.end(),
                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
        name.resize(dash);
      if (!prefix.empty()) f.prefix(prefix, "Lutris game " + name);
    }
  }

  for (const fs::path& bottles :
       {under(data, "bottles/bottles"), inhome(".var/app/com.usebottles.bottles/data/bottles/bottles")})
    for (const fs::path& bottle : subfolders(bottles))
      f.prefix(bottle, "Bottles bottle " + bottle.filename().string());

  for (const fs::path& steam : {inhome(".steam/steam"), under(data, "Steam"), inhome(".local/share/Steam"),
                                inhome(".var/app/com.valvesoftware.Steam/.local/share/Steam")})
    for (const fs::path& app : subfolders(under(steam, "steamapps/compatdata")))
      f.prefix(app / "pfx", "Steam prefix " + app.filename().string());
  return std::move(f.found);
}
