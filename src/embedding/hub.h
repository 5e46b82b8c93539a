// A client of the model hub: files of a model repository, fetched over HTTP(S)
// into the standard hub cache layout and reused from there.
//
//   <cache>/models--<org>--<name>/refs/<revision>       the commit of the revision
//   <cache>/models--<org>--<name>/blobs/<etag>          file contents
//   <cache>/models--<org>--<name>/snapshots/<commit>/<file> -> ../../blobs/<etag>
//
// A file present in the snapshot of the commit that refs/<revision> names is
// used without any request. The access token, when there is one, is sent only
// to the configured endpoint's own origin (scheme, host and port), never to a
// host a redirect leads to, and never appears in an error text.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halvane {

struct HubOptions {
  static constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";

  std::filesystem::path cache_dir;                // the hub cache folder
  std::optional<std::filesystem::path> token_path;  // the access-token file, if any
  std::string endpoint = std::string(kDefaultEndpoint);
  bool offline = false;   // never make a request; only the cache counts
  bool progress = true;   // show download progress when stderr is a terminal
  long connect_timeout_s = 30;
  long stall_timeout_s = 60;  // abort when fewer than 1 byte/s arrive for this long

  // From the environment, like other hub tools on the machine:
  //   cache: HF_HUB_CACHE, else HF_HOME/hub, else XDG_CACHE_HOME/huggingface/hub,
  //          else <home>/.cache/huggingface/hub (home: HOME, else the user database);
  //   token file: HF_TOKEN_PATH, else HF_HOME/token, else the "token" file in the
  //          folder above the default hub folder;
  //   endpoint: HF_ENDPOINT; offline: HF_HUB_OFFLINE set to 1/true/yes/on.
  // Fails when no cache folder can be determined.
  using Getenv = std::function<const char*(const char*)>;
  static Expected<HubOptions, std::string> from_environment(const Getenv& getenv = nullptr);
};

class HubClient {
 public:
  // Reads the access token (file missing, unreadable or blank: none) and
  // checks the endpoint.
  static Expected<std::unique_ptr<HubClient>, std::string> create(HubOptions options);
  ~HubClient();
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  // The local path of `filename` of `repo_id` ("org/name") at `revision`:
  // from the cache, or downloaded into it.
  Expected<std::filesystem::path, std::string> get(std::string_view repo_id,
                                                   std::string_view revision,
                                                   std::string_view filename);
  // The cached path, without any request (nothing when absent).
  std::optional<std::filesystem::path> cached(std::string_view repo_id, std::string_view revision,
                                              std::string_view filename) const;

  const HubOptions& options() const { return options_; }
  bool has_token() const { return !token_.empty(); }

  // "models--org--name" for "org/name".
  static std::string repo_folder_name(std::string_view repo_id);

 private:
  explicit HubClient(HubOptions options) : options_(std::move(options)) {}
  Expected<std::filesystem::path, std::string> download(std::string_view repo_id,
                                                        std::string_view revision,
                                                        std::string_view filename);

  HubOptions options_;
  std::string token_;
  std::string endpoint_origin_;  // scheme://host:port of the endpoint, lower case
};

}  // namespace halvane
