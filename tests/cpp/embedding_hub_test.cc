// The model-hub client against real HTTP servers on 127.0.0.1: first use
// downloads the three model files into an empty cache, later use needs no
// network, the access token goes only to the endpoint's own origin and never
// into an error text. The model files come from HALVANE_TEST_MODEL_DIR (see
// embedding_model_test.cc); the download tests skip when it is not set.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "embedding/bert_backend.h"
#include "embedding/hub.h"
#include "support/temp_dir.h"
#include "support/model_skip.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "hf_SECRET_token_0123456789";
// Sent as X-Repo-Commit, so the download test expects this same value as the content of refs/main
// and as the snapshot directory's name.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
// FakeHub strips this prefix from the request path to get a file name: the prefix followed by
// "config.json" leaves "config.json". Any other path gets a 404.
constexpr const char* kResolve = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/";

// `authorization` stays empty when the header is absent, which is how a test can tell that the
// token was not sent.
struct Request {
  std::string method, path, authorization;
};

// serve() adds Content-Length and Connection itself, so a handler sets only the headers particular
// to its answer.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A one-request-per-connection HTTP/1.1 server on 127.0.0.1, port chosen by
// the system.
class LoopbackServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns. If bind or listen fails, no thread is started and port_ stays 0, which
  // ok() reports.
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Port 0 asked the system for a free port; reading the address back is how the server learns
    // which one it got.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackServer() { stop(); }

  // The order matters. stopping_ is set before shutdown wakes the blocked accept4, so loop() sees
  // it and returns; the join comes before close, so the thread never uses a descriptor number that
  // has been freed. With fd_ at -1 a second call does nothing, which lets the destructor follow an
  // explicit stop().
  void stop() {
    if (fd_ < 0) return;
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return port_ != 0; }
  // port_ survives stop(), so a test can still build the URL of a server that no longer answers.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, since the server thread may still be appending.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Connections are served one after another on this thread, so one server's handler never runs
  // twice at once. A failed accept ends the loop only after stop() has set stopping_.
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    // The header block may arrive in several pieces, so reading goes on until the blank line. A
    // peer that closes earlier gets no answer and is not recorded. A request body is not waited
    // for, which is enough for GET.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request r;
    std::istringstream lines(in.substr(0, in.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    first >> r.method >> r.path;
    while (std::getline(lines, line)) {
      // getline splits at the newline and leaves the carriage return, except on the last header,
      // whose line ending was cut off with the blank line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // HTTP header names are case-insensitive, so they are compared in lower case.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "authorization") r.authorization = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    {
      // Recorded before the answer goes out, so a client that has its response can count on the
      // request being in requests().
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(r);
    }
    const Response resp = handler_(r);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\nContent-Length: " +
                      std::to_string(resp.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    out += resp.body;
    std::size_t sent = 0;
    // send may take only part of a large body such as the weights. MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE that would end the test process.
    while (sent < out.size()) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

using test::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows refs/main to the snapshot directory it names. An unset or empty variable, an unreadable
// or empty ref, or a snapshot without the weights all give nullopt, and the download tests then
// skip.
std::optional<fs::path> model_snapshot() {
  const char* d = std::getenv("HALVANE_TEST_MODEL_DIR");
  if (d == nullptr || *d == '\0') return std::nullopt;
  const fs::path repo = fs::path(d) / "models--sentence-transformers--all-MiniLM-L6-v2";
  std::ifstream ref(repo / "refs" / "main");
  std::string rev;
  if (!std::getline(ref, rev)) return std::nullopt;
  const fs::path snap = repo / "snapshots" / rev;
  if (!fs::exists(snap / "model.safetensors")) return std::nullopt;
  return snap;
}

// Serves the model repository like the hub: small files directly, the
// weights through a redirect to a second ("CDN") server.
struct FakeHub {
  std::map<std::string, std::string> files;
  // Looked up before `files`, so an entry here wins over a file that exists. The server thread
  // reads it without a lock, so tests fill it before the first request.
  std::map<std::string, int> fail;  // file name -> status to answer instead
  bool send_commit = true;
  std::unique_ptr<LoopbackServer> cdn;
  std::unique_ptr<LoopbackServer> hub;

  // Both handlers capture `this`, so the object must stay where it was built. Members are
  // destroyed in reverse order: the hub's thread is joined while the CDN its redirects refer to,
  // and the maps both handlers read, still exist.
  explicit FakeHub(const fs::path& snapshot) {
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"}) files[f] = read_file(snapshot / f);
    cdn = std::make_unique<LoopbackServer>([this](const Request& r) {
      Response resp;
      if (r.path == "/cdn/model.safetensors") {
        resp.body = files["model.safetensors"];
        // Differs on purpose from the X-Linked-Etag of the redirect: the download test expects the
        // blob to be named after the latter, 64 times "a".
        resp.headers.push_back({"ETag", "\"cdn-etag\""});
      } else {
        resp.status = 404;
      }
      return resp;
    });
    hub = std::make_unique<LoopbackServer>([this](const Request& r) {
      Response resp;
      if (!r.path.starts_with(kResolve)) {
        resp.status = 404;
        return resp;
      }
      const std::string name = r.path.substr(std::string(kResolve).size());
      if (auto it = fail.find(name); it != fail.end()) {
        resp.status = it->second;
        resp.body = "nope";
        return resp;
      }
      if (!files.count(name)) {
        resp.status = 404;
        return resp;
      }
      if (send_commit) resp.headers.push_back({"X-Repo-Commit", kCommit});
      if (name == "model.safetensors") {
        resp.status = 302;
        resp.headers.push_back({"X-Linked-Etag", "\"" + std::string(64, 'a') + "\""});
        resp.headers.push_back({"Location", cdn->origin() + "/cdn/model.safetensors"});
      } else {
        // Quoted on the wire, but the blob name is expected without quotes: "config.json" gives
        // the tag "etag-config" and the blob blobs/etag-config.
        resp.headers.push_back({"ETag", "\"etag-" + name.substr(0, name.find('.')) + "\""});
        resp.body = files[name];
      }
      return resp;
    });
  }
};

class HubDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snapshot_ = model_snapshot();
    if (!snapshot_) HALVANE_SKIP_WITHOUT_MODEL();
    ::setenv("NO_PROXY", "127.0.0.1", 1);  // the servers are local whatever proxy is configured
    // The blanks and the newline must be trimmed by the client, as the test compares the whole
    // header with "Bearer " plus the bare token. The temporary stream closes at the end of the
    // statement, so the file is complete before it is read.
    std::ofstream(home_.path() / "token") << "  " << kToken << "\n";
  }
  BertEmbedderOptions options(const std::string& endpoint) {
    HubOptions h;
    h.cache_dir = home_.path() / "hub";
    h.token_path = home_.path() / "token";
    h.endpoint = endpoint;
    h.progress = false;
    h.connect_timeout_s = 5;
    BertEmbedderOptions o;
    o.hub = h;
    return o;
  }
  TempDir home_;
  std::optional<fs::path> snapshot_;
};

TEST_F(HubDownloadTest, FirstUseDownloadsThenTheCacheServesWithoutNetwork) {
  FakeHub fake(*snapshot_);
  ASSERT_TRUE(fake.hub->ok() && fake.cdn->ok());
  auto first = BertEmbedder::create(options(fake.hub->origin()));
  ASSERT_TRUE(first.has_value()) << first.error().message();

  // Three requests to the endpoint, each with the token; the weights came
  // from the other origin, which never saw the token.
  const auto hub_requests = fake.hub->requests();
  // The redirect for the weights counts as the third request here; the request that follows it is
  // counted at the CDN.
  ASSERT_EQ(hub_requests.size(), 3u);
  for (const Request& r : hub_requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kToken) << r.path;
  }
  const auto cdn_requests = fake.cdn->requests();
  ASSERT_EQ(cdn_requests.size(), 1u);
  EXPECT_EQ(cdn_requests[0].authorization, "");

  // The standard cache layout.
  const fs::path repo = home_.path() / "hub" / "models--sentence-transformers--all-MiniLM-L6-v2";
  EXPECT_EQ(read_file(repo / "refs" / "main"), kCommit);
  const fs::path snap = repo / "snapshots" / kCommit;
  // The links are relative: two levels up from snapshots/<commit> is the repository directory,
  // which holds blobs.
  EXPECT_EQ(fs::read_symlink(snap / "config.json"), fs::path("../../blobs/etag-config"));
  EXPECT_EQ(fs::read_symlink(snap / "model.safetensors"), fs::path("../../blobs/" + std::string(64, 'a')));
  for (const auto& [name, body] : fake.files) EXPECT_EQ(read_file(snap / name), body) << name;
  for (const auto& e : fs::directory_iterator(repo / "blobs")) {
    EXPECT_FALSE(e.path().string().ends_with(".incomplete")) << e.path();
  }

  // With both servers gone, the second create can only succeed from the files in the cache.
  fake.hub->stop();
  fake.cdn->stop();
  auto second = BertEmbedder::create(options(fake.hub->origin()));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto a = (*first)->embed("hello world");
  auto b = (*second)->embed("hello world");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
}

TEST_F(HubDownloadTest, FailuresNameTheFileAndNeverTheToken) {
  struct Case {
    const char* name;
    std::function<void(FakeHub&)> setup;
    // Only the start of the message is compared, because the port and the system's error text
    // after it vary from run to run.
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"404 on tokenizer", [](FakeHub& f) { f.fail["tokenizer.json"] = 404; },
       "failed to load model: tokenizer.json download failed: HTTP status 404 for http://127.0.0.1:"},
      {"401 on config", [](FakeHub& f) { f.fail["config.json"] = 401; },
       "failed to load model: config.json download failed: HTTP status 401"},
      {"500 on weights", [](FakeHub& f) { f.fail["model.safetensors"] = 500; },
       "failed to load model: model.safetensors download failed: HTTP status 500"},
      {"no commit header", [](FakeHub& f) { f.send_commit = false; },
       "failed to load model: config.json download failed: the hub sent no valid X-Repo-Commit header"},
      {"server down", [](FakeHub& f) { f.hub->stop(); },
       "failed to load model: config.json download failed: request failed: "},
  };
  for (const Case& c : cases) {
    // Each case gets its own cache, so a file downloaded by one case cannot spare the next one its
    // request.
    TempDir home;
    std::ofstream(home.path() / "token") << kToken;
    FakeHub fake(*snapshot_);
    const std::string endpoint = fake.hub->origin();
    c.setup(fake);
    auto o = options(endpoint);
    o.hub->cache_dir = home.path() / "hub";
    o.hub->token_path = home.path() / "token";
    auto e = BertEmbedder::create(o);
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_EQ(e.error().kind(), EmbeddingError::ModelLoad) << c.name;
    EXPECT_TRUE(e.error().message().starts_with(c.prefix)) << c.name << ": " << e.error().message();
    EXPECT_EQ(e.error().message().find(kToken), std::string::npos) << c.name;
    // Nothing half-written is left behind.
    std::error_code ec;
    // The hub directory may not exist after an early failure; with the error code the iterator is
    // then simply empty instead of throwing.
    for (const auto& f : fs::recursive_directory_iterator(home.path() / "hub", ec)) {
      EXPECT_FALSE(f.path().string().ends_with(".incomplete")) << c.name << ": " << f.path();
    }
  }
}

// Each write replaces the token file and each create makes a new client, so every check sees only
// the latest content.
TEST(HubClient, BlankOrMissingTokenFilesMeanNoToken) {
  TempDir dir;
  HubOptions o;
  o.cache_dir = dir.path() / "hub";
  o.token_path = dir.path() / "token";
  auto missing = HubClient::create(o);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE((*missing)->has_token());
  std::ofstream(dir.path() / "token") << " \n\t ";
  EXPECT_FALSE((*HubClient::create(o))->has_token());
  std::ofstream(dir.path() / "token") << "abc\n";
  EXPECT_TRUE((*HubClient::create(o))->has_token());
  // A token that would break the request header is not used.
  std::ofstream(dir.path() / "token") << "abc\r\nX-Evil: 1";
  EXPECT_FALSE((*HubClient::create(o))->has_token());
}

TEST(HubClient, UsesAFileOtherToolsCachedWithoutAnyRequest) {
  TempDir dir;
  const fs::path repo = dir.path() / "models--org--name";
  fs::create_directories(repo / "snapshots" / kCommit);
  fs::create_directories(repo / "refs");
  // The ref ends in a newline, which must not become part of the snapshot path.
  std::ofstream(repo / "refs" / "main") << kCommit << "\n";
  std::ofstream(repo / "snapshots" / kCommit / "config.json") << "{}";
  HubOptions o;
  o.cache_dir = dir.path();
  o.endpoint = "http://127.0.0.1:9";  // nothing listens there
  auto client = HubClient::create(o);
  ASSERT_TRUE(client.has_value());
  auto p = (*client)->get("org/name", "main", "config.json");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(*p, repo / "snapshots" / kCommit / "config.json");
  // A damaged ref counts as not cached.
  std::ofstream(repo / "refs" / "main") << "../../etc";
  // The snapshot and its config.json are still in place, so the ref's content alone makes this
  // lookup come back empty.
  EXPECT_FALSE((*client)->cached("org/name", "main", "config.json").has_value());
}

}  // namespace
}  // namespace halvane
