/*
 * Fetches single files of a model repository over HTTP and keeps them in a local cache laid out as
 * blobs, snapshots and refs. A lookup first resolves the revision to a commit and looks for the
 * file in that commit's snapshot; on a miss, unless offline, the file is downloaded. The download
 * streams into a temporary file through curl callbacks that share one state object, and follows
 * redirects one by one. The body is then renamed to a blob named after its entity tag, linked from
 * the snapshot, and a named revision is recorded last.
 */
#include "embedding/hub.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

namespace halvane {

namespace fs = std::filesystem;

namespace {

// Hop 0 is the first request, so up to 11 requests are made; a tenth redirect is still followed,
// an eleventh is an error.
constexpr int kMaxRedirects = 10;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 0x7F.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Returns a view into the argument, so the text behind it must outlive the result. Blank input
// gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Unset, or any word other than these four, means false; case and surrounding blanks are ignored,
// so " TRUE " counts as true.
bool env_flag(const char* v) {
  if (v == nullptr) return false;
  const std::string s = lower(trim_ascii(v));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// The explicit empty check is needed because all_of is true for an empty range.
bool is_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// A revision of exactly 40 hex digits is taken as the commit itself; any other, such as a shorter
// hash, is treated as a name and goes through refs.
bool is_commit_hash(std::string_view s) { return s.size() == 40 && is_hex(s); }

// A path segment made of safe characters, not "." or "..".
bool safe_segment(std::string_view s, bool allow_slash) {
  // The 255 limit covers the whole string, including its slashes, not each segment.
  if (s.empty() || s.size() > 255) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = allow_slash ? s.find('/', start) : std::string_view::npos;
    // With slashes allowed, "a/b" is checked as "a" and then "b". A leading, trailing or doubled
    // slash yields an empty segment and is refused.
    const std::string_view seg = s.substr(start, end == std::string_view::npos ? end : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Accepts "name" or "owner/name". A second slash stays in the part after the first and is refused
// there as a character outside the permitted set.
bool valid_repo_id(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return safe_segment(id, false);
  return safe_segment(id.substr(0, slash), false) && safe_segment(id.substr(slash + 1), false);
}

// An entity tag from a response header, without W/ and quotes; only
// characters that are safe as a file name.
std::optional<std::string> clean_etag(std::string_view v) {
  // The order matters: blanks, then the weak prefix, then the quotes, so W/"abc" becomes abc.
  v = trim_ascii(v);
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty() || v.size() > 128 || !safe_segment(v, false) || v.front() == '.') return std::nullopt;
  return std::string(v);
}

// A non-empty HOME wins; otherwise the password database entry of the effective user is used.
std::optional<std::string> home_directory(const HubOptions::Getenv& getenv) {
  if (const char* h = getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr && res->pw_dir[0] != '\0') {
    return std::string(res->pw_dir);
  }
  return std::nullopt;
}

// Every create passes through here, and call_once keeps concurrent calls from initialising curl
// twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "scheme://host:port" of an absolute http(s) URL, lower case; nothing when
// the URL cannot be parsed.
std::optional<std::string> url_origin(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = lower(scheme) + "://" + lower(host) + ":" + port;
  }
  // The pointers start as null and curl_free accepts null, so this cleanup also fits a parse that
  // stopped halfway.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// State shared by the curl callbacks and the download loop. One object serves all hops; the loop
// clears headers before each request.
struct Transfer {
  int fd = -1;
  CURL* curl = nullptr;
  std::map<std::string, std::string> headers;  // lower-case names, this hop only
  int write_errno = 0;
  bool show_progress = false;
  std::string label;
  std::chrono::steady_clock::time_point last_progress{};
};

// curl calls this once per header line, which is not null-terminated. A repeated header keeps its
// last value, and returning less than the full size would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after 100 Continue, for example)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers[lower(trim_ascii(line.substr(0, colon)))] = std::string(trim_ascii(line.substr(colon + 1)));
  }
  return size * n;
}

// Appends the body to the temporary file. The status is already known here because the headers
// precede the body.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return size * n;  // redirect or error bodies are dropped
  const char* p = data;
  std::size_t left = size * n;
  while (left > 0) {
    ssize_t w = ::write(t->fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_errno = errno;
      // A count other than the one given makes curl fail the transfer; download then reports the
      // saved errno instead of curl's own text.
      return 0;
    }
    p += w;
    // write may accept only part of the data, so the loop goes on with the rest.
    left -= static_cast<std::size_t>(w);
  }
  return size * n;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A total of 0 means the size is not known, so nothing is printed. Returning 0 lets the transfer
  // continue.
  if (!t->show_progress || total <= 0) return 0;
  const auto tick = std::chrono::steady_clock::now();
  // Limits output to one line per 200 ms, except that the completed state is printed regardless of
  // the interval.
  if (now < total && tick - t->last_progress < std::chrono::milliseconds(200)) return 0;
  t->last_progress = tick;
  std::fprintf(stderr, "\rDownloading %s: %.1f / %.1f MiB", t->label.c_str(),
               static_cast<double>(now) / 1048576.0, static_cast<double>(total) / 1048576.0);
  if (now >= total) std::fputc('\n', stderr);
  std::fflush(stderr);
  return 0;
}

// Writes `text` to `path` through a temporary sibling and a rename.
Expected<void, std::string> write_small_file(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(errno_text(errno));
  const ssize_t w = ::write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (w != static_cast<ssize_t>(text.size())) return unexpected(errno_text(w < 0 ? e : EIO));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return unexpected(errno_text(errno));
  return {};
}

}  // namespace

// The cache root comes from HF_HOME, then XDG_CACHE_HOME, then the home directory; HF_HUB_CACHE
// and HF_TOKEN_PATH override the paths derived from it. With HF_HUB_CACHE set, a missing home
// directory is no error, and the token path keeps its default.
Expected<HubOptions, std::string> HubOptions::from_environment(const Getenv& getenv_fn) {
  const Getenv getenv = getenv_fn ? getenv_fn : Getenv([](const char* n) { return std::getenv(n); });
  auto var = [&](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    // A variable set to the empty string counts as unset.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  HubOptions o;
  std::optional<fs::path> hf_home;
  if (auto v = var("HF_HOME")) {
    hf_home = fs::path(*v);
  } else if (auto x = var("XDG_CACHE_HOME")) {
    hf_home = fs::path(*x) / "huggingface";
  } else if (auto home = home_directory(getenv)) {
    hf_home = fs::path(*home) / ".cache" / "huggingface";
  }
  if (auto v = var("HF_HUB_CACHE")) {
    o.cache_dir = fs::path(*v);
  } else if (hf_home) {
    o.cache_dir = *hf_home / "hub";
  } else {
    return unexpected(std::string("no home directory to hold the model cache"));
  }
  if (auto v = var("HF_TOKEN_PATH")) {
    o.token_path = fs::path(*v);
  } else if (hf_home) {
    o.token_path = *hf_home / "token";
  }
  if (auto v = var("HF_ENDPOINT")) {
    std::string e = *v;
    while (!e.empty() && e.back() == '/') e.pop_back();
    o.endpoint = e;
  }
  o.offline = env_flag(getenv("HF_HUB_OFFLINE"));
  return o;
}

// Checks the options before any request is made. Trailing slashes are removed because download
// joins the endpoint and the path with its own slash.
Expected<std::unique_ptr<HubClient>, std::string> HubClient::create(HubOptions options) {
  global_init();
  while (!options.endpoint.empty() && options.endpoint.back() == '/') options.endpoint.pop_back();
  auto origin = url_origin(options.endpoint);
  if (!origin || !(origin->starts_with("https://") || origin->starts_with("http://"))) {
    return unexpected("invalid endpoint URL: " + options.endpoint);
  }
  if (options.cache_dir.empty()) return unexpected(std::string("no cache directory"));
  std::unique_ptr<HubClient> c(new HubClient(std::move(options)));
  // Kept for download, which sends the token and reads the hub's headers only on hops with this
  // same origin.
  c->endpoint_origin_ = *origin;
  if (c->options_.token_path) {
    // A token file that cannot be opened is not an error: the client then works without a token.
    std::ifstream in(*c->options_.token_path, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      std::string_view t = trim_ascii(text);
      // A token is one header value: refuse anything that could break the header.
      const bool clean = std::none_of(t.begin(), t.end(), [](char ch) {
        return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
      });
      if (clean) c->token_.assign(t);
      ::explicit_bzero(text.data(), text.size());
    }
  }
  return c;
}

HubClient::~HubClient() {
  // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (!token_.empty()) ::explicit_bzero(token_.data(), token_.size());
}

// "org/name" becomes "models--org--name", so each repository is a single directory under the cache
// root.
std::string HubClient::repo_folder_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Looks only at the local disk. Arguments that fail validation count as a miss here, while get
// reports them as errors.
std::optional<fs::path> HubClient::cached(std::string_view repo_id, std::string_view revision,
                                          std::string_view filename) const {
  if (!valid_repo_id(repo_id) || !safe_segment(revision, true) || !safe_segment(filename, true)) {
    return std::nullopt;
  }
  const fs::path repo = options_.cache_dir / repo_folder_name(repo_id);
  std::string commit;
  if (is_commit_hash(revision)) {
    commit.assign(revision);
  } else {
    std::ifstream in(repo / "refs" / fs::path(std::string(revision)));
    if (!in) return std::nullopt;
    std::getline(in, commit);
    commit = std::string(trim_ascii(commit));
    // The text read from the ref becomes a directory name below, so anything but 1 to 64 hex
    // digits is treated as a miss.
    if (!is_hex(commit) || commit.size() > 64) return std::nullopt;
  }
  const fs::path p = repo / "snapshots" / commit / fs::path(std::string(filename));
  std::error_code ec;
  // The check follows symbolic links, so a snapshot link whose blob is gone is a miss and the file
  // is fetched again.
  if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

// Validates all three parts first, since they end up in both the URL and the cache paths; then
// tries the cache, and only then the network.
Expected<fs::path, std::string> HubClient::get(std::string_view repo_id, std::string_view revision,
                                               std::string_view filename) {
  if (!valid_repo_id(repo_id)) return unexpected("invalid repository id " + std::string(repo_id));
  if (!safe_segment(revision, true)) return unexpected("invalid revision " + std::string(revision));
  if (!safe_segment(filename, true)) return unexpected("invalid file name " + std::string(filename));
  if (auto p = cached(repo_id, revision, filename)) return *p;
  if (options_.offline) {
    return unexpected(std::string(filename) + " is not in the cache and offline mode is on");
  }
  return download(repo_id, revision, filename);
}

Expected<fs::path, std::string> HubClient::download(std::string_view repo_id, std::string_view revision,
                                                    std::string_view filename) {
  const fs::path repo = options_.cache_dir / repo_folder_name(repo_id);
  const fs::path blobs = repo / "blobs";
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) return unexpected("cannot create " + blobs.string() + ": " + ec.message());

  // The temporary file lives in the blobs directory so that the later rename stays within one file
  // system.
  std::string tmp_name = (blobs / "download.XXXXXX.incomplete").string();
  // mkostemps replaces the X characters in place, so tmp_name then holds the real name; the suffix
  // length tells it where they end.
  int fd = ::mkostemps(tmp_name.data(), static_cast<int>(std::string_view(".incomplete").size()), O_CLOEXEC);
  if (fd < 0) return unexpected("cannot create a file in " + blobs.string() + ": " + errno_text(errno));
  // Closes and removes the temporary file on every early return. It holds fd by reference, so
  // setting fd to -1 after closing prevents a second close.
  struct Cleanup {
    int& fd;
    std::string& path;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{fd, tmp_name};

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return unexpected(std::string("cannot create an HTTP handle"));
  struct CurlGuard {
    CURL* c;
    curl_slist* headers = nullptr;
    ~CurlGuard() {
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
    }
  } guard{curl};

  Transfer t;
  t.fd = fd;
  t.curl = curl;
  t.label.assign(filename);
  t.show_progress = options_.progress && ::isatty(STDERR_FILENO) == 1;
  char errbuf[CURL_ERROR_SIZE];

  std::string url = options_.endpoint + "/" + std::string(repo_id) + "/resolve/" + std::string(revision) +
                    "/" + std::string(filename);
  std::optional<std::string> commit;
  std::optional<std::string> etag;
  std::optional<std::string> linked_etag;
  // Redirects are followed by hand so that each hop decides anew whether the token may be sent and
  // whether its headers count.
  for (int hop = 0;; ++hop) {
    if (hop > kMaxRedirects) return unexpected(std::string("too many redirects"));
    const auto origin = url_origin(url);
    if (!origin) return unexpected("invalid URL " + url);
    const bool same_origin = *origin == endpoint_origin_;

    // The reset drops all options of the previous hop, so everything is set again below. It also
    // comes before freeing the header list, which the handle still refers to.
    curl_easy_reset(curl);
    curl_slist_free_all(guard.headers);
    guard.headers = nullptr;
    if (same_origin && !token_.empty()) {
      std::string h = "Authorization: Bearer " + token_;
      // curl_slist_append copies the string, so the local one can be cleared right after.
      guard.headers = curl_slist_append(nullptr, h.c_str());
      ::explicit_bzero(h.data(), h.size());
      if (guard.headers == nullptr) return unexpected(std::string("out of memory"));
    }
    errbuf[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_s);
    // There is no limit on the total time; a transfer is given up when it stays below 1 byte per
    // second for stall_timeout_s seconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.stall_timeout_s);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "halvane_db/0.2.14");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, guard.headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // curl calls the progress callback only when NOPROGRESS is off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    t.headers.clear();
    // Empties the file before each hop, so the body starts at offset 0.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      return unexpected("cannot write " + tmp_name + ": " + errno_text(errno));
    }

    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      if (t.write_errno != 0) return unexpected("cannot write " + tmp_name + ": " + errno_text(t.write_errno));
      return unexpected(std::string("request failed: ") + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The first endpoint response that carries a header wins, so values seen before a redirect to
    // another host are kept and that host's own are ignored.
    if (same_origin) {
      auto header = [&](const char* name) -> const std::string* {
        auto it = t.headers.find(name);
        return it == t.headers.end() ? nullptr : &it->second;
      };
      if (const std::string* c = header("x-repo-commit"); c != nullptr && !commit) commit = *c;
      if (const std::string* e = header("x-linked-etag"); e != nullptr && !linked_etag) linked_etag = *e;
      if (const std::string* e = header("etag"); e != nullptr && !etag) etag = *e;
    }
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      // The handle owns this string, and curl has already made a relative location absolute. It is
      // copied into url before the next reset.
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) return unexpected("redirect without a location from " + url);
      url = next;
      continue;
    }
    if (status < 200 || status >= 300) {
      return unexpected("HTTP status " + std::to_string(status) + " for " + url);
    }
    break;
  }

  // The commit names a snapshot directory, so it gets the same hex and length check that cached
  // applies to a ref.
  if (!commit || !is_hex(trim_ascii(*commit)) || trim_ascii(*commit).size() > 64) {
    return unexpected(std::string("the hub sent no valid X-Repo-Commit header"));
  }
  const std::string commit_hash(trim_ascii(*commit));
  // The linked tag is preferred over the plain one when both were sent.
  const auto blob_name = clean_etag(linked_etag ? *linked_etag : etag ? *etag : std::string());
  if (!blob_name) return unexpected(std::string("the hub sent no valid ETag header"));

  // Flushed before the rename, so that the final blob name is not given to data still waiting to
  // reach the disk.
  if (::fsync(fd) != 0) return unexpected("cannot write " + tmp_name + ": " + errno_text(errno));
  ::close(fd);
  fd = -1;
  const fs::path blob = blobs / *blob_name;
  // rename replaces an existing blob of the same name in one step.
  if (::rename(tmp_name.c_str(), blob.c_str()) != 0) {
    return unexpected("cannot store " + blob.string() + ": " + errno_text(errno));
  }
  // The temporary name no longer exists after the rename, so there is nothing left to unlink.
  cleanup.keep = true;

  const fs::path snapshot = repo / "snapshots" / commit_hash / fs::path(std::string(filename));
  fs::create_directories(snapshot.parent_path(), ec);
  if (ec) return unexpected("cannot create " + snapshot.parent_path().string() + ": " + ec.message());
  // symlink fails if the name exists, for example as a dangling link left by a removed blob.
  fs::remove(snapshot, ec);
  // Relative to the link's directory: two steps up leave the commit and snapshots directories,
  // plus one for each slash in the name. "a/b.json" gives "../../../blobs/" and the blob name.
  std::string target = "../../";
  for (char c : filename) {
    if (c == '/') target += "../";
  }
  target += "blobs/" + *blob_name;
  if (::symlink(target.c_str(), snapshot.c_str()) != 0) {
    // Where a link cannot be made, the snapshot gets its own copy of the blob.
    fs::copy_file(blob, snapshot, fs::copy_options::overwrite_existing, ec);
    if (ec) return unexpected("cannot store " + snapshot.string() + ": " + ec.message());
  }
  // Written after the snapshot entry exists, so a first download does not publish a ref before its
  // file. A full commit hash needs no ref, because cached uses it directly.
  if (!is_commit_hash(revision)) {
    const fs::path ref = repo / "refs" / fs::path(std::string(revision));
    fs::create_directories(ref.parent_path(), ec);
    if (ec) return unexpected("cannot create " + ref.parent_path().string() + ": " + ec.message());
    HV_TRY(write_small_file(ref, commit_hash));
  }
  return snapshot;
}

}  // namespace halvane
