#include "embedding/bert_model.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <Eigen/Core>
#include <unsupported/Eigen/SpecialFunctions>

#include "core/json.h"

namespace halvane {

namespace {

using ArrayMap = Eigen::Map<Eigen::ArrayXf>;

// Sizes far beyond any BERT; keeps every product of sizes well inside 64 bits.
constexpr std::uint64_t kMaxDim = 1u << 20;

Expected<std::uint64_t, std::string> size_field(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  if (v == nullptr) return unexpected(json_msg_missing_field(key));
  auto u = v->as_u64();
  if (!u) return unexpected(json_msg_invalid_type(json_describe(*v), "usize") + " for `" + std::string(key) + "`");
  if (*u == 0 || *u > kMaxDim) {
    return unexpected("invalid value " + std::to_string(*u) + " for `" + std::string(key) + "`");
  }
  return *u;
}

}  // namespace

Expected<BertConfig, std::string> parse_bert_config(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return unexpected(parsed.error().to_string());
  const JsonObject* o = parsed->as_object();
  if (o == nullptr) return unexpected(json_msg_invalid_type(json_describe(*parsed), "struct Config"));
  BertConfig c;
  HV_TRY_ASSIGN(c.vocab_size, size_field(*o, "vocab_size"));
  HV_TRY_ASSIGN(c.hidden_size, size_field(*o, "hidden_size"));
  HV_TRY_ASSIGN(c.num_hidden_layers, size_field(*o, "num_hidden_layers"));
  HV_TRY_ASSIGN(c.num_attention_heads, size_field(*o, "num_attention_heads"));
  HV_TRY_ASSIGN(c.intermediate_size, size_field(*o, "intermediate_size"));
  HV_TRY_ASSIGN(c.max_position_embeddings, size_field(*o, "max_position_embeddings"));
  HV_TRY_ASSIGN(c.type_vocab_size, size_field(*o, "type_vocab_size"));

  const JsonValue* act = o->find("hidden_act");
  if (act == nullptr) return unexpected(json_msg_missing_field("hidden_act"));
  const std::string* act_name = act->as_string();
  if (act_name == nullptr) return unexpected(json_msg_invalid_type(json_describe(*act), "a string") + " for `hidden_act`");
  if (*act_name == "gelu") {
    c.hidden_act = BertActivation::Gelu;
  } else if (*act_name == "gelu_new" || *act_name == "gelu_pytorch_tanh" ||
             *act_name == "gelu_approximate") {
    c.hidden_act = BertActivation::GeluTanh;
  } else if (*act_name == "relu") {
    c.hidden_act = BertActivation::Relu;
  } else {
    static constexpr std::string_view kActs[] = {"gelu", "gelu_new", "gelu_pytorch_tanh",
                                                 "gelu_approximate", "relu"};
    return unexpected(json_msg_unknown_variant(*act_name, kActs));
  }

  const JsonValue* eps = o->find("layer_norm_eps");
  if (eps == nullptr) return unexpected(json_msg_missing_field("layer_norm_eps"));
  auto eps_v = eps->as_f64();
  if (!eps_v || !(*eps_v >= 0.0) || !std::isfinite(*eps_v)) {
    return unexpected(json_msg_invalid_type(json_describe(*eps), "f64") + " for `layer_norm_eps`");
  }
  c.layer_norm_eps = *eps_v;

  if (const JsonValue* pe = o->find("position_embedding_type")) {
    const std::string* s = pe->as_string();
    if (s == nullptr || *s != "absolute") {
      static constexpr std::string_view kPe[] = {"absolute"};
      return unexpected(s == nullptr ? json_msg_invalid_type(json_describe(*pe), "a string")
                                     : json_msg_unknown_variant(*s, kPe));
    }
  }
  if (c.hidden_size % c.num_attention_heads != 0) {
    return unexpected("hidden_size " + std::to_string(c.hidden_size) +
                      " is not a multiple of num_attention_heads " +
                      std::to_string(c.num_attention_heads));
  }
  return c;
}

Expected<std::unique_ptr<BertModel>, std::string> BertModel::build(
    std::shared_ptr<const SafetensorsFile> weights, const BertConfig& config, unsigned threads) {
  std::unique_ptr<BertModel> m(new BertModel());
  m->weights_ = std::move(weights);
  m->config_ = config;
  const SafetensorsFile& w = *m->weights_;
  std::string prefix;
  if (w.find("embeddings.word_embeddings.weight") == nullptr &&
      w.find("bert.embeddings.word_embeddings.weight") != nullptr) {
    prefix = "bert.";
  }
  auto get = [&](const std::string& name,
                 std::vector<std::uint64_t> shape) -> Expected<F32Tensor, std::string> {
    HV_TRY_ASSIGN(F32Tensor t, w.f32(prefix + name));
    if (t.shape != shape) {
      auto dims = [](const std::vector<std::uint64_t>& s) {
        std::string r = "[";
        for (std::size_t i = 0; i < s.size(); ++i) r += (i ? ", " : "") + std::to_string(s[i]);
        return r + "]";
      };
      return unexpected("shape mismatch for " + prefix + name + ", expected " + dims(shape) +
                        ", got " + dims(t.shape));
    }
    return t;
  };
  const std::uint64_t h = config.hidden_size;
  const std::uint64_t inter = config.intermediate_size;
  HV_TRY_ASSIGN(m->word_, get("embeddings.word_embeddings.weight", {config.vocab_size, h}));
  HV_TRY_ASSIGN(m->pos_,
                get("embeddings.position_embeddings.weight", {config.max_position_embeddings, h}));
  HV_TRY_ASSIGN(m->type_, get("embeddings.token_type_embeddings.weight", {config.type_vocab_size, h}));
  HV_TRY_ASSIGN(m->emb_norm_.g, get("embeddings.LayerNorm.weight", {h}));
  HV_TRY_ASSIGN(m->emb_norm_.b, get("embeddings.LayerNorm.bias", {h}));
  auto linear = [&](const std::string& name, std::uint64_t out,
                    std::uint64_t in) -> Expected<Linear, std::string> {
    Linear l;
    HV_TRY_ASSIGN(l.w, get(name + ".weight", {out, in}));
    HV_TRY_ASSIGN(l.b, get(name + ".bias", {out}));
    return l;
  };
  auto norm = [&](const std::string& name) -> Expected<Norm, std::string> {
    Norm n;
    HV_TRY_ASSIGN(n.g, get(name + ".weight", {h}));
    HV_TRY_ASSIGN(n.b, get(name + ".bias", {h}));
    return n;
  };
  for (std::uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    Layer l;
    HV_TRY_ASSIGN(l.q, linear(p + "attention.self.query", h, h));
    HV_TRY_ASSIGN(l.k, linear(p + "attention.self.key", h, h));
    HV_TRY_ASSIGN(l.v, linear(p + "attention.self.value", h, h));
    HV_TRY_ASSIGN(l.attn_out, linear(p + "attention.output.dense", h, h));
    HV_TRY_ASSIGN(l.attn_norm, norm(p + "attention.output.LayerNorm"));
    HV_TRY_ASSIGN(l.inter, linear(p + "intermediate.dense", inter, h));
    HV_TRY_ASSIGN(l.out, linear(p + "output.dense", h, inter));
    HV_TRY_ASSIGN(l.out_norm, norm(p + "output.LayerNorm"));
    m->layers_.push_back(std::move(l));
  }
  // The pool does the splitting; OpenBLAS itself runs on the calling thread.
  openblas_set_num_threads(1);
  m->pool_ = std::make_unique<ComputePool>(std::max(1u, threads));
  return m;
}

unsigned default_compute_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : std::min(hw, 8u);
}

void BertModel::linear(std::initializer_list<LinearJob> jobs, std::size_t n) const {
  const std::size_t threads = pool_->size();
  // Column chunks of a multiple of 16, about one per thread and job.
  struct Task {
    const LinearJob* job;
    std::size_t c0, c1;
  };
  std::vector<Task> tasks;
  for (const LinearJob& j : jobs) {
    std::size_t chunk = (j.out + threads - 1) / threads;
    chunk = std::max<std::size_t>(16, (chunk + 15) / 16 * 16);
    for (std::size_t c = 0; c < j.out; c += chunk) tasks.push_back({&j, c, std::min(j.out, c + chunk)});
  }
  pool_->run(tasks.size(), [&](std::size_t t) {
    const Task& k = tasks[t];
    const LinearJob& j = *k.job;
    const std::size_t cols = k.c1 - k.c0;
    for (std::size_t r = 0; r < n; ++r) std::memcpy(j.y + r * j.out + k.c0, j.l->b.data + k.c0, cols * sizeof(float));
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(cols),
                static_cast<int>(j.in), 1.0f, j.x, static_cast<int>(j.in), j.l->w.data + k.c0 * j.in,
                static_cast<int>(j.in), 1.0f, j.y + k.c0, static_cast<int>(j.out));
  });
}

void BertModel::add_norm(const Norm& nrm, float* x, const float* add, std::size_t n) const {
  const std::size_t h = config_.hidden_size;
  const float eps = static_cast<float>(config_.layer_norm_eps);
  const std::size_t tasks = std::min<std::size_t>(pool_->size(), (n + 15) / 16);
  const std::size_t per = (n + tasks - 1) / tasks;
  pool_->run(tasks, [&](std::size_t t) {
    Eigen::Map<const Eigen::ArrayXf> g(nrm.g.data, static_cast<Eigen::Index>(h));
    Eigen::Map<const Eigen::ArrayXf> b(nrm.b.data, static_cast<Eigen::Index>(h));
    for (std::size_t r = t * per; r < std::min(n, (t + 1) * per); ++r) {
      ArrayMap row(x + r * h, static_cast<Eigen::Index>(h));
      if (add != nullptr) row += Eigen::Map<const Eigen::ArrayXf>(add + r * h, static_cast<Eigen::Index>(h));
      const float mean = row.sum() / static_cast<float>(h);
      row -= mean;
      const float var = row.square().sum() / static_cast<float>(h);
      row = row * (1.0f / std::sqrt(var + eps)) * g + b;
    }
  });
}

Expected<void, std::string> BertModel::forward(std::span<const std::uint32_t> ids,
                                               std::span<const std::uint32_t> type_ids,
                                               std::span<const std::uint32_t> mask,
                                               BertWorkspace& ws, std::vector<float>& out) const {
  const std::size_t n = ids.size();
  const std::size_t h = config_.hidden_size;
  const std::size_t heads = config_.num_attention_heads;
  const std::size_t d = h / heads;
  const std::size_t inter = config_.intermediate_size;
  if (n == 0) return unexpected(std::string("empty input"));
  if (type_ids.size() != n || mask.size() != n) {
    return unexpected(std::string("ids, type ids and mask differ in length"));
  }
  if (n > config_.max_position_embeddings) {
    return unexpected("sequence of " + std::to_string(n) + " tokens exceeds " +
                      std::to_string(config_.max_position_embeddings) + " positions");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (ids[i] >= config_.vocab_size) return unexpected("token id " + std::to_string(ids[i]) + " out of range");
    if (type_ids[i] >= config_.type_vocab_size) {
      return unexpected("token type id " + std::to_string(type_ids[i]) + " out of range");
    }
  }

  ws.x.resize(n * h);
  ws.q.resize(n * h);
  ws.k.resize(n * h);
  ws.v.resize(n * h);
  ws.ctx.resize(n * h);
  ws.tmp.resize(n * h);
  ws.inter.resize(n * inter);
  ws.scores.resize(heads * n * n);
  ws.mask_bias.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    ws.mask_bias[i] = mask[i] != 0 ? 0.0f : std::numeric_limits<float>::lowest();
  }

  // Embeddings: word + position + token type, then layer norm.
  for (std::size_t i = 0; i < n; ++i) {
    ArrayMap row(ws.x.data() + i * h, static_cast<Eigen::Index>(h));
    Eigen::Map<const Eigen::ArrayXf> wv(word_.data + std::size_t{ids[i]} * h, static_cast<Eigen::Index>(h));
    Eigen::Map<const Eigen::ArrayXf> pv(pos_.data + i * h, static_cast<Eigen::Index>(h));
    Eigen::Map<const Eigen::ArrayXf> tv(type_.data + std::size_t{type_ids[i]} * h, static_cast<Eigen::Index>(h));
    row = wv + pv + tv;
  }
  add_norm(emb_norm_, ws.x.data(), nullptr, n);

  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const int ni = static_cast<int>(n);
  const int hi = static_cast<int>(h);
  const int di = static_cast<int>(d);
  const std::size_t threads = pool_->size();
  for (const Layer& layer : layers_) {
    linear({{&layer.q, ws.x.data(), h, h, ws.q.data()},
            {&layer.k, ws.x.data(), h, h, ws.k.data()},
            {&layer.v, ws.x.data(), h, h, ws.v.data()}},
           n);
    // Per head: softmax(Q_h·K_hᵀ / sqrt(d) + mask bias) · V_h.
    pool_->run(heads, [&](std::size_t hd) {
      float* scores = ws.scores.data() + hd * n * n;
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ni, ni, di, scale, ws.q.data() + hd * d, hi,
                  ws.k.data() + hd * d, hi, 0.0f, scores, ni);
      Eigen::Map<const Eigen::ArrayXf> bias(ws.mask_bias.data(), static_cast<Eigen::Index>(n));
      for (std::size_t r = 0; r < n; ++r) {
        ArrayMap row(scores + r * n, static_cast<Eigen::Index>(n));
        row += bias;
        row = (row - row.maxCoeff()).exp();
        row *= 1.0f / row.sum();
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, ni, di, ni, 1.0f, scores, ni, ws.v.data() + hd * d,
                  hi, 0.0f, ws.ctx.data() + hd * d, hi);
    });
    linear({{&layer.attn_out, ws.ctx.data(), h, h, ws.tmp.data()}}, n);
    add_norm(layer.attn_norm, ws.x.data(), ws.tmp.data(), n);

    linear({{&layer.inter, ws.x.data(), h, inter, ws.inter.data()}}, n);
    const std::size_t total = n * inter;
    const std::size_t per = ((total + threads - 1) / threads + 15) / 16 * 16;
    pool_->run((total + per - 1) / per, [&](std::size_t t) {
      const std::size_t b = t * per;
      ArrayMap a(ws.inter.data() + b, static_cast<Eigen::Index>(std::min(total, b + per) - b));
      switch (config_.hidden_act) {
        case BertActivation::Gelu:
          a = 0.5f * a * (1.0f + (a * static_cast<float>(M_SQRT1_2)).erf());
          break;
        case BertActivation::GeluTanh: {
          const float c = std::sqrt(2.0f / static_cast<float>(M_PI));
          a = 0.5f * a * (1.0f + (c * (a + 0.044715f * a.cube())).tanh());
          break;
        }
        case BertActivation::Relu:
          a = a.max(0.0f);
          break;
      }
    });
    linear({{&layer.out, ws.inter.data(), inter, h, ws.tmp.data()}}, n);
    add_norm(layer.out_norm, ws.x.data(), ws.tmp.data(), n);
  }
  out.assign(ws.x.begin(), ws.x.end());
  return {};
}

}  // namespace halvane
