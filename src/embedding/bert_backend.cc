/*
 * Turns text into normalised sentence vectors with a BERT model loaded from local files or fetched
 * through the hub client. Building goes from the hub to file paths, then to a parsed config, a
 * truncating tokenizer and a model over the weights file. Embedding trims the text, tokenizes it,
 * runs the encoder into a shared hidden-state buffer and pools that buffer into one vector. The
 * tokenizer, workspace and buffers are reused between calls, so one mutex is held from tokenizing
 * until pooling has read the result. Library exceptions in loading, tokenizing, the model pass and
 * pooling become error values.
 */
#include "embedding/bert_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>

#include <utf8proc.h>

#include "embedding/bert_unicode.h"

namespace halvane {

namespace {

// Decodes the code point that starts at `i`; 0xFFFFFFFF for invalid bytes.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  // The caller keeps i below s.size(). Invalid input reports a length of 1, so a scan still moves
  // forward, and the returned value lies outside the Unicode range, so it cannot be mistaken for a
  // real character.
  utf8proc_int32_t cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  len = n > 0 ? static_cast<std::size_t>(n) : 1;
  return n > 0 ? static_cast<char32_t>(cp) : 0xFFFFFFFFu;
}

EmbedResult<std::string> read_text_file(const std::filesystem::path& path) {
  // Reads errno when called, so it must run straight after the failing system call.
  auto fail = [] { return unexpected(EmbeddingError::io(std::error_code(errno, std::generic_category()))); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  std::string text;
  char buf[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // The error is captured before close, which may overwrite errno.
      auto err = fail();
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// Scans forward for the first character to keep, then backward for the last. Text that is all
// white space leaves b at the end, so the second loop is skipped and the view is empty. The result
// points into the caller's bytes and lives no longer than they do.
std::string_view trim_white_space(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t len;
    if (!is_unicode_white_space(code_point_at(text, b, len))) break;
    b += len;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Find the start of the last code point before e.
    std::size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    std::size_t len;
    const char32_t c = code_point_at(text, s, len);
    // The decoded character must end exactly at e. In the bytes 61 20 80 the backward step passes
    // the stray 80 and lands on the space, but 1 + 1 is not 3, so trimming stops and the malformed
    // tail is kept. In 61 C2 A0 the no-break space starts at 1, is 2 long, ends at 3 and is
    // removed.
    if (s + len != e || !is_unicode_white_space(c)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

// The environment is consulted only when the options carry no hub settings. The files are fetched
// one after another and the first failure ends the call, with a message that tells which file it
// was.
EmbedResult<std::shared_ptr<BertEmbedder>> BertEmbedder::create(const BertEmbedderOptions& options) {
  HubOptions hub_options;
  if (options.hub) {
    hub_options = *options.hub;
  } else {
    auto env = HubOptions::from_environment();
    if (!env) return unexpected(EmbeddingError::model_load("HF Hub init failed: " + env.error()));
    hub_options = std::move(*env);
  }
  auto client = HubClient::create(std::move(hub_options));
  if (!client) return unexpected(EmbeddingError::model_load("HF Hub init failed: " + client.error()));
  HubClient& hub = **client;

  auto config = hub.get(options.repo, options.revision, "config.json");
  if (!config) return unexpected(EmbeddingError::model_load("config.json download failed: " + config.error()));
  auto tokenizer = hub.get(options.repo, options.revision, "tokenizer.json");
  if (!tokenizer) {
    return unexpected(EmbeddingError::model_load("tokenizer.json download failed: " + tokenizer.error()));
  }
  auto weights = hub.get(options.repo, options.revision, "model.safetensors");
  if (!weights) {
    return unexpected(EmbeddingError::model_load("model.safetensors download failed: " + weights.error()));
  }
  return from_files(*config, *tokenizer, *weights, options.threads, options.kernels,
                    options.isa.value_or(embed_isa()));
}

EmbedResult<std::shared_ptr<BertEmbedder>> BertEmbedder::from_files(const std::filesystem::path& config_path,
                                                                    const std::filesystem::path& tokenizer_path,
                                                                    const std::filesystem::path& weights_path,
                                                                    unsigned threads, BertKernels kernels,
                                                                    EmbedIsa isa) {
  try {
    HV_TRY_ASSIGN(std::string config_text, read_text_file(config_path));
    auto config = parse_bert_config(config_text);
    if (!config) return unexpected(EmbeddingError::model_load("config parse: " + config.error()));

    auto tokenizer = Tokenizer::from_file(tokenizer_path);
    if (!tokenizer) return unexpected(EmbeddingError::tokenizer(tokenizer.error()));
    // Truncation is set before the tokenizer is put to use, so a long text is shortened to
    // kMaxTokens rather than refused by the limit check in encode_locked.
    TruncationParams trunc;
    trunc.max_length = kMaxTokens;
    trunc.strategy = TruncationParams::Strategy::LongestFirst;
    trunc.stride = 0;
    trunc.direction = TruncationParams::Direction::Right;
    if (auto r = (*tokenizer)->set_truncation(trunc); !r) {
      return unexpected(EmbeddingError::tokenizer(r.error()));
    }

    auto weights = SafetensorsFile::open(weights_path);
    if (!weights) return unexpected(EmbeddingError::model_load("safetensors load: " + weights.error()));
    // The weights file is passed as a shared pointer, so the model can keep it alive after this
    // function returns. A thread count of 0 is replaced here by the machine default.
    auto model = BertModel::build(std::shared_ptr<const SafetensorsFile>(std::move(*weights)), *config,
                                  threads == 0 ? default_compute_threads() : threads, kernels, isa);
    if (!model) return unexpected(EmbeddingError::model_load("BERT build: " + model.error()));

    // The constructor is private, which rules out make_shared. The object is made only after each
    // part has loaded, so no half-built embedder gets out.
    std::shared_ptr<BertEmbedder> e(new BertEmbedder());
    e->tokenizer_ = std::move(*tokenizer);
    e->model_ = std::move(*model);
    return e;
  } catch (const std::exception& ex) {
    return unexpected(EmbeddingError::model_load(ex.what()));
  }
}

std::string BertEmbedder::model_id() const {
  return std::string(kLocalBackendName) + ":" + std::string(kLocalModelRepo);
}

unsigned BertEmbedder::threads() const { return model_->threads(); }

EmbedResult<Encoding> BertEmbedder::tokenize(std::string_view text) const {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return unexpected(EmbeddingError::empty_text());
  // The tokenizer is shared with embed and embed_batch, so even this tokenize-only call takes the
  // mutex.
  std::lock_guard<std::mutex> lock(mu_);
  try {
    auto enc = tokenizer_->encode(trimmed, true);
    if (!enc) return unexpected(EmbeddingError::tokenizer(enc.error()));
    return std::move(*enc);
  } catch (const std::exception& ex) {
    return unexpected(EmbeddingError::tokenizer(ex.what()));
  }
}

// The caller must already hold mu_. Locking here would deadlock, since std::mutex is not recursive
// and both embed and embed_batch call this with it held.
EmbedResult<Encoding> BertEmbedder::encode_locked(std::string_view trimmed) const {
  Encoding enc;
  try {
    auto e = tokenizer_->encode(trimmed, true);
    if (!e) return unexpected(EmbeddingError::tokenizer(e.error()));
    enc = std::move(*e);
  } catch (const std::exception& ex) {
    return unexpected(EmbeddingError::tokenizer(ex.what()));
  }
  if (enc.ids.size() > kMaxTokens) return unexpected(EmbeddingError::input_too_long(enc.ids.size(), kMaxTokens));
  return enc;
}

EmbedResult<std::vector<float>> BertEmbedder::embed(std::string_view text) const {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return unexpected(EmbeddingError::empty_text());
  // Held through run as well, because the pass writes ws_ and hidden_ and pooling then reads
  // hidden_. Empty text is refused before any waiting.
  std::lock_guard<std::mutex> lock(mu_);
  HV_TRY_ASSIGN(Encoding enc, encode_locked(trimmed));
  return run(enc);
}

std::vector<EmbedResult<std::vector<float>>> BertEmbedder::embed_batch(
    std::span<const std::string_view> texts) const {
  // Gets exactly one entry per text, in input order, so out[i] answers texts[i].
  std::vector<EmbedResult<std::vector<float>>> out;
  out.reserve(texts.size());
  std::lock_guard<std::mutex> lock(mu_);
  // Tokenize everything first; failures are final, the rest waits for a pass.
  std::vector<Encoding> encs(texts.size());
  // Indices of texts that tokenized. For "a", a blank and "b", out starts as placeholder, error,
  // placeholder, and pending holds 0 and 2.
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view trimmed = trim_white_space(texts[i]);
    if (trimmed.empty()) {
      out.push_back(unexpected(EmbeddingError::empty_text()));
      continue;
    }
    auto enc = encode_locked(trimmed);
    if (!enc) {
      out.push_back(unexpected(std::move(enc).error()));
      continue;
    }
    encs[i] = std::move(*enc);
    // Placeholder that keeps the positions aligned; the pass that covers this index overwrites it.
    out.push_back(std::vector<float>{});
    pending.push_back(i);
  }

  std::vector<BertSequence> batch;
  for (std::size_t b = 0; b < pending.size();) {
    // The next pass: consecutive texts up to kBatchTokens tokens (at least one).
    std::size_t e = b, tokens = 0;
    // With token counts 100, 120 and 50, the first two make 220; a third would make 270, above
    // 256, so it opens the next pass. The e == b case admits a single text of 300 tokens, without
    // which the outer loop would never advance.
    while (e < pending.size() && (e == b || tokens + encs[pending[e]].ids.size() <= kBatchTokens)) {
      tokens += encs[pending[e]].ids.size();
      ++e;
    }
    std::size_t longest = 0;
    for (std::size_t i = b; i < e; ++i) longest = std::max(longest, encs[pending[i]].ids.size());
    // Must grow before the spans below are taken, since assign can move the storage and leave
    // earlier spans dangling. That is why the longest sequence is found first.
    if (zeros_.size() < longest) zeros_.assign(longest, 0);
    batch.clear();
    for (std::size_t i = b; i < e; ++i) {
      const Encoding& enc = encs[pending[i]];
      // The entries are views into encs and zeros_, neither of which changes while the pass runs.
      batch.push_back({enc.ids, std::span<const std::uint32_t>(zeros_.data(), enc.ids.size()), enc.attention_mask});
    }
    bool ran = false;
    try {
      // The pass's own error text is dropped on purpose, as the retry below produces one for each
      // text.
      ran = model_->forward_batch(batch, ws_, hidden_).has_value();
    } catch (const std::exception&) {
      ran = false;
    }
    const std::size_t h = model_->config().hidden_size;
    for (std::size_t i = b; i < e; ++i) {
      // starts holds the first hidden row of each sequence in the pass, and multiplying by h turns
      // that row into a float offset. A retry through run overwrites ws_ and hidden_, which is
      // harmless because ran is then false for the whole pass and no later text reads the batch
      // rows.
      const std::size_t k = pending[i];
      // A failed pass is retried text by text, so each text gets its own error.
      out[k] = ran ? pool(hidden_.data() + ws_.starts[i - b] * h, encs[k]) : run(encs[k]);
    }
    b = e;
  }
  return out;
}

// The tensor steps after tokenisation; the caller holds the mutex.
EmbedResult<std::vector<float>> BertEmbedder::run(const Encoding& enc) const {
  try {
    const std::size_t n = enc.ids.size();
    if (zeros_.size() < n) zeros_.assign(n, 0);
    auto fwd = model_->forward(enc.ids, std::span<const std::uint32_t>(zeros_.data(), n), enc.attention_mask, ws_,
                               hidden_);
    if (!fwd) return unexpected(EmbeddingError::inference("BERT forward: " + fwd.error()));
  } catch (const std::exception& ex) {
    return unexpected(EmbeddingError::inference(std::string("BERT forward: ") + ex.what()));
  }
  // A lone sequence has its rows at the start of hidden_, so no offset is needed.
  return pool(hidden_.data(), enc);
}

EmbedResult<std::vector<float>> BertEmbedder::pool(const float* hidden, const Encoding& enc) const {
  // Names the stage in progress, so an exception is reported with the step it came from.
  const char* step = "mask mul";
  try {
    const std::size_t n = enc.ids.size();
    const std::size_t h = model_->config().hidden_size;
    // Masked mean over the tokens, then L2 normalisation, all in f32.
    std::vector<float> out(h, 0.0f);
    float count = 0.0f;
    for (std::size_t t = 0; t < n; ++t) {
      // Masked-out tokens add nothing to the sum or the count. For one column with values 2, 4, 9
      // and mask 1, 1, 0, the sum is 6, the count 2 and the mean 3.
      const float m = static_cast<float>(enc.attention_mask[t]);
      const float* row = hidden + t * h;
      for (std::size_t j = 0; j < h; ++j) out[j] += row[j] * m;
      count += m;
    }
    step = "mean pool div";
    // If the mask is all zeros the count is 0; the floor makes the result 0 instead of NaN from
    // 0/0.
    const float denom = count < 1e-9f ? 1e-9f : count;
    for (std::size_t j = 0; j < h; ++j) out[j] /= denom;
    step = "norm sum";
    float sq = 0.0f;
    for (std::size_t j = 0; j < h; ++j) sq += out[j] * out[j];
    float norm = std::sqrt(sq);
    // Same protection for an all-zero mean, which stays zero rather than becoming unit length.
    // Ordinarily (3, 4) has norm 5 and becomes (0.6, 0.8).
    if (norm < 1e-12f) norm = 1e-12f;
    step = "normalize div";
    for (std::size_t j = 0; j < h; ++j) out[j] /= norm;
    // The vector length comes from the loaded config, so a model with another hidden size is
    // rejected here, on each embedding, rather than at load time.
    if (out.size() != kDimension) {
      return unexpected(EmbeddingError::inference("expected " + std::to_string(kDimension) + "-dim output, got " +
                                                  std::to_string(out.size())));
    }
    return out;
  } catch (const std::exception& ex) {
    return unexpected(EmbeddingError::inference(std::string(step) + ": " + ex.what()));
  }
}

}  // namespace halvane
