/*
 * Turns a JSON configuration and a set of mapped weight tensors into a BERT encoder and runs its
 * forward pass. parse_bert_config() yields checked sizes; BertModel::build() resolves the tensors
 * against them, settles the instruction set and, where it can, attaches prepacked products;
 * forward_batch() then runs the layers. Whether packed_ is empty decides for a whole pass if the
 * weight products go through packed_linear() or through linear() and OpenBLAS. Intermediate
 * results live in the caller's BertWorkspace, and steps are cut into pool tasks that write
 * disjoint parts of a buffer, so they need no locks.
 */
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
#include "embedding/bert_kernels.h"

namespace halvane {

namespace {

using ArrayMap = Eigen::Map<Eigen::ArrayXf>;

// Sizes far beyond any BERT; keeps every product of sizes well inside 64 bits.
constexpr std::uint64_t kMaxDim = 1u << 20;

// Reads one required size and accepts 1 to kMaxDim. A missing key, a value that is no unsigned
// integer and one out of range each give an error of their own that names the key.
Expected<std::uint64_t, std::string> size_field(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  if (v == nullptr) return unexpected(json_msg_missing_field(key));
  auto u = v->as_u64();
  if (!u) return unexpected(json_msg_invalid_type(json_describe(*v), "usize") + " for `" + std::string(key) + "`");
  // Zero is refused here because the sizes are used as divisors later, for example hidden_size %
  // num_attention_heads below and h / heads in the forward pass.
  if (*u == 0 || *u > kMaxDim) {
    return unexpected("invalid value " + std::to_string(*u) + " for `" + std::string(key) + "`");
  }
  return *u;
}

}  // namespace

// Stops at the first problem and returns its message, so a config is returned only when each check
// has passed. The divisibility check comes last since it needs two sizes already known to be
// nonzero.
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
  // The negated comparison also catches NaN, for which `>= 0.0` is false; the isfinite test is
  // then left with infinity. Zero is accepted.
  if (!eps_v || !(*eps_v >= 0.0) || !std::isfinite(*eps_v)) {
    return unexpected(json_msg_invalid_type(json_describe(*eps), "f64") + " for `layer_norm_eps`");
  }
  c.layer_norm_eps = *eps_v;

  // An absent key counts as "absolute". Other kinds are refused because the forward pass adds one
  // learned vector per position and has no other scheme.
  if (const JsonValue* pe = o->find("position_embedding_type")) {
    const std::string* s = pe->as_string();
    if (s == nullptr || *s != "absolute") {
      static constexpr std::string_view kPe[] = {"absolute"};
      return unexpected(s == nullptr ? json_msg_invalid_type(json_describe(*pe), "a string")
                                     : json_msg_unknown_variant(*s, kPe));
    }
  }
  // Each head takes hidden_size / num_attention_heads adjacent columns, e.g. 768 / 12 = 64. With a
  // remainder the last columns would belong to no head and their part of the attention result
  // would never be written.
  if (c.hidden_size % c.num_attention_heads != 0) {
    return unexpected("hidden_size " + std::to_string(c.hidden_size) +
                      " is not a multiple of num_attention_heads " +
                      std::to_string(c.num_attention_heads));
  }
  return c;
}

// Works in a fixed order: look up and check the tensors, settle the instruction set, then gather
// sources for the packed files from the tensor pointers. A missing or misshapen tensor fails the
// build, while a panels or tiles file that cannot be had only leads to a slower path. The model
// shares ownership of `weights`, which keeps the data its tensors point to alive.
Expected<std::unique_ptr<BertModel>, std::string> BertModel::build(
    std::shared_ptr<const SafetensorsFile> weights, const BertConfig& config, unsigned threads,
    BertKernels kernels, EmbedIsa isa) {
  std::unique_ptr<BertModel> m(new BertModel());
  m->weights_ = std::move(weights);
  m->config_ = config;
  const SafetensorsFile& w = *m->weights_;
  std::string prefix;
  // The word embeddings alone decide the prefix, which then applies to each name looked up. If
  // neither spelling exists the prefix stays empty, and the lookup of the word embeddings below
  // reports the failure.
  if (w.find("embeddings.word_embeddings.weight") == nullptr &&
      w.find("bert.embeddings.word_embeddings.weight") != nullptr) {
    prefix = "bert.";
  }
  auto get = [&](const std::string& name,
                 std::vector<std::uint64_t> shape) -> Expected<F32Tensor, std::string> {
    HV_TRY_ASSIGN(F32Tensor t, w.f32(prefix + name));
    // The order of the dimensions counts too: a transposed weight is refused even though it has
    // the right number of values. The products later index the raw data by these sizes without
    // checking again.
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
  // EmbedIsa is ordered from least to most capable, so std::min caps the request by what the CPU
  // has. The two lines below can only lower the result further.
  isa = std::min(isa, cpu_embed_isa());
  if (kernels == BertKernels::Portable) isa = EmbedIsa::Portable;
  if (kernels == BertKernels::Vector) isa = std::min(isa, EmbedIsa::Avx512);
  m->isa_ = isa;
  // The first size is 3 * h because query, key and value are stacked into a single product with h
  // inputs. If one of the shapes does not fit, packed_ stays empty and the passes use linear().
  if (PackedLinear::supported(isa) && PackedLinear::fits(3 * h, h) &&
      PackedLinear::fits(inter, h) && PackedLinear::fits(h, inter)) {
    // The panels file sits beside the weights ("model.safetensors" ->
    // "model.panels"); without it the portable products run on the
    // weights in place.
    std::vector<PanelsSource> sources;
    // Four sources per layer, in the order of the Product enum: kQkv, kAttnOut, kInter, kOut. The
    // loop that fills packed_ relies on this order, so a change here needs the same change there.
    for (const Layer& l : m->layers_) {
      sources.push_back({{{l.q.w.data, l.q.b.data, h}, {l.k.w.data, l.k.b.data, h}, {l.v.w.data, l.v.b.data, h}}, h});
      sources.push_back({{{l.attn_out.w.data, l.attn_out.b.data, h}}, h});
      sources.push_back({{{l.inter.w.data, l.inter.b.data, inter}}, h});
      sources.push_back({{{l.out.w.data, l.out.b.data, h}}, inter});
    }
    // Weights without a path have no place for a file beside them, so they also end up on the
    // portable products.
    if (!w.path().empty()) {
      std::filesystem::path panels_path = w.path();
      panels_path.replace_extension(".panels");
      auto panels = PanelsFile::open_or_build(panels_path, sources);
      if (panels) {
        // The origin must be read before the next statement moves the file out of `panels`.
        m->panels_origin_ =
            (*panels)->origin() == PanelsFile::Origin::Built ? BertPanels::Built : BertPanels::Reused;
        m->panels_ = std::move(*panels);
        const std::vector<PackedLinear>& p = m->panels_->products();
        // Where tile units run the products, their tiles are mapped from
        // "model.tiles" the same way; without that file the vector kernel
        // runs the panels.
        if (isa == EmbedIsa::Amx &&
            std::all_of(p.begin(), p.end(), [](const PackedLinear& l) { return TiledLinear::fits(l); })) {
          std::filesystem::path tiles_path = w.path();
          tiles_path.replace_extension(".tiles");
          auto tiles = PanelsFile::open_or_build(tiles_path, sources, PanelsFile::Layout::Tiles);
          if (tiles) m->tiles_ = std::move(*tiles);
        }
        // The tiles come from the same `sources`, so entry i + j means the same product in both
        // files. Without tiles the pointers are null, which is how packed_linear() tells which
        // kernel to run.
        const bool tiled = m->tiles_ != nullptr;
        // Each step of four products is one layer; 12 layers give 48 products and i runs 0, 4, …,
        // 44. The stored pointers lead into vectors owned by panels_ and tiles_, so packed_ must
        // not outlive those two.
        for (std::size_t i = 0; i + 3 < p.size(); i += 4) {
          PackedLayer layer{};
          for (std::size_t j = 0; j < kProducts; ++j) {
            layer.packed[j] = &p[i + j];
            layer.tiled[j] = tiled ? &m->tiles_->tiled()[i + j] : nullptr;
          }
          m->packed_.push_back(layer);
        }
      }
    }
  }
  // The pool does the splitting; OpenBLAS itself runs on the calling thread.
  openblas_set_num_threads(1);
  // A request for 0 threads becomes 1, since the calling thread takes part and tasks_for() needs a
  // pool size of at least 1 as its upper bound.
  m->pool_ = std::make_unique<ComputePool>(std::max(1u, threads));
  return m;
}

unsigned default_compute_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() returns 0 when the count is unknown; one thread is then used.
  return hw == 0 ? 1 : std::min(hw, 8u);
}

namespace {
// The least work (multiply-adds) worth a task of its own: below it, waking a
// thread costs more than the thread saves.
constexpr std::size_t kMinTaskWork = std::size_t{1} << 17;
}  // namespace

// Rounds down, so a task is added only for a full kMinTaskWork (131072). Work of 1,000,000 gives 7
// tasks if the pool has that many threads, and anything below 262144 stays on one.
std::size_t BertModel::tasks_for(std::size_t work) const {
  return std::clamp<std::size_t>(work / kMinTaskWork, 1, pool_->size());
}

// Works in place and on the calling thread; callers split the work by passing only the columns
// their own task produced.
void BertModel::activate(float* y, std::size_t count) const {
  ArrayMap a(y, static_cast<Eigen::Index>(count));
  switch (config_.hidden_act) {
    case BertActivation::Gelu:
      gelu_erf(y, count, isa_);
      break;
    case BertActivation::GeluTanh: {
      const float c = std::sqrt(2.0f / static_cast<float>(M_PI));
      // The tanh approximation of GELU. Reading and writing `a` in one expression needs no
      // temporary, because each result depends only on the element at its own index.
      a = 0.5f * a * (1.0f + (c * (a + 0.044715f * a.cube())).tanh());
      break;
    }
    case BertActivation::Relu:
      a = a.max(0.0f);
      break;
  }
}

// Cuts all jobs into one task list and runs it in a single pool call, so the query, key and value
// products proceed side by side. Each task owns a rectangle of its job's y, by whole rows or by
// column chunks.
void BertModel::linear(std::initializer_list<LinearJob> jobs, std::size_t n) const {
  // At most 3 jobs of at most one task per thread each.
  struct Task {
    const LinearJob* job;
    std::size_t r0, r1, c0, c1;
  };
  constexpr std::size_t kMaxTasks = 3 * 64;
  Task tasks[kMaxTasks];
  std::size_t count = 0;
  for (const LinearJob& j : jobs) {
    // Three jobs may have 64 parts each. Both ways of cutting round the chunk up, so a job never
    // yields more than `parts` tasks and `count` stays within kMaxTasks.
    const std::size_t parts = std::min<std::size_t>(tasks_for(n * j.in * j.out), kMaxTasks / jobs.size());
    if (n > j.out && n >= parts * 8) {
      // Many rows: each task takes whole rows, so the input is packed once.
      const std::size_t chunk = (n + parts - 1) / parts;
      for (std::size_t r = 0; r < n; r += chunk) tasks[count++] = {&j, r, std::min(n, r + chunk), 0, j.out};
    } else {
      // Column chunks of a multiple of 16.
      std::size_t chunk = (j.out + parts - 1) / parts;
      // For out = 384 and 5 parts the chunk is 77, rounded up to 80: four tasks of 80 columns and
      // a last one of 64. The rounding may leave fewer tasks than parts, but never more.
      chunk = std::max<std::size_t>(16, (chunk + 15) / 16 * 16);
      for (std::size_t c = 0; c < j.out; c += chunk) tasks[count++] = {&j, 0, n, c, std::min(j.out, c + chunk)};
    }
  }
  pool_->run(count, [&](std::size_t t) {
    const Task& k = tasks[t];
    const LinearJob& j = *k.job;
    const std::size_t cols = k.c1 - k.c0;
    const std::size_t rows = k.r1 - k.r0;
    // Bias and residual go into y first, because the product below runs with beta = 1 and adds to
    // what is there. The copy overwrites y before the residual is read, so `residual` must not be
    // the same memory as y.
    for (std::size_t r = k.r0; r < k.r1; ++r) {
      float* y = j.y + r * j.ldy + k.c0;
      std::memcpy(y, j.l->b.data + k.c0, cols * sizeof(float));
      if (j.residual != nullptr) {
        const float* res = j.residual + r * j.ldy + k.c0;
        for (std::size_t c = 0; c < cols; ++c) y[c] += res[c];
      }
    }
    // W is stored as [out, in], so a chunk of output columns is a run of W's rows, starting at c0
    // * in. The task's rows are selected by offsetting x and y by r0.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(cols),
                static_cast<int>(j.in), 1.0f, j.x + k.r0 * j.in, static_cast<int>(j.in), j.l->w.data + k.c0 * j.in,
                static_cast<int>(j.in), 1.0f, j.y + k.r0 * j.ldy + k.c0, static_cast<int>(j.ldy));
    // The activation has to wait for the finished sum of bias, residual and product. It covers
    // only this task's columns, so the gaps between rows when ldy exceeds `out` stay untouched.
    if (j.activate) {
      for (std::size_t r = k.r0; r < k.r1; ++r) activate(j.y + r * j.ldy + k.c0, cols);
    }
  });
}

// Picks one of three ways to split the product: by panels on the tiles if this product has them,
// by shrinking blocks below AVX-512 when more than one task is worthwhile, and otherwise by an
// even grid of panels and rows. The output rows lie `out` floats apart in all three.
void BertModel::packed_linear(const PackedLayer& layer, Product which, const float* x, std::size_t n, float* y,
                              const float* residual, bool activate_y, BertWorkspace& ws) const {
  const PackedLinear& l = *layer.packed[which];
  const std::size_t out = l.out();
  const std::size_t panels = l.panels();
  const std::size_t tasks = tasks_for(n * l.in() * out);
  // The erf GELU is left to the product kernel through this flag. The other activations run
  // afterwards on the task's own columns, so exactly one of the two applies when activate_y is
  // set.
  const bool fused_gelu = activate_y && config_.hidden_act == BertActivation::Gelu;
  if (const TiledLinear* t = layer.tiled[which]) {
    // The input is split once, its rows shared out; then each task takes
    // its panels over all rows, so the weights are streamed once in all.
    const std::size_t parts = std::min(tasks, panels);
    const std::size_t rows = TiledLinear::padded_rows(n);
    // At most one split task per group of kRows padded rows; a short input would otherwise give
    // some tasks an empty range.
    const std::size_t split_parts = std::min(parts, rows / TiledLinear::kRows);
    std::uint16_t* xs = ws.tiled_input.data();
    pool_->run(split_parts, [&](std::size_t task) {
      TiledLinear::split(x, n, l.in(), rows * task / split_parts, rows * (task + 1) / split_parts, xs);
    });
    // A separate pool call, because each task reads the split form of all n rows and so the split
    // has to be complete. The sums buffer is chosen by slot, not by task, since a thread may run
    // several tasks one after another.
    pool_->run(parts, [&](std::size_t task, unsigned slot) {
      // The end of one task is the start of the next by the same formula, so rounding leaves no
      // gap or overlap: 10 panels over 4 parts give 0–2, 2–5, 5–7 and 7–10.
      const std::size_t p0 = panels * task / parts, p1 = panels * (task + 1) / parts;
      t->product_split(xs, n, p0, p1, y, out, residual, fused_gelu, ws.tiled_sums[slot].data());
      if (activate_y && !fused_gelu) {
        const std::size_t c0 = p0 * PackedLinear::kPanel, c1 = p1 * PackedLinear::kPanel;
        for (std::size_t r = 0; r < n; ++r) activate(y + r * out + c0, c1 - c0);
      }
    });
    return;
  }
  if (isa_ < EmbedIsa::Avx512 && tasks > 1) {
    // The panels are cut into blocks taken by whichever thread is free,
    // large ones first and down to single panels (each half the remaining
    // work per thread, rounded up), so that a thread the system holds back
    // (the machine is busy, or a worker is still waking) or one that started
    // late delays the product by at most a small block, while each block
    // streams its panels once. Rows are cut too only where the panels give
    // fewer than kUnitsPerThread units per thread: every such cut streams
    // the weights once more.
    constexpr std::size_t kUnitsPerThread = 4;
    constexpr std::size_t kLeastRows = 12;
    // With 10 panels and 4 tasks, 16 units are wanted. For n = 24 the rows are cut in two, giving
    // 20 units; for n = 20 they stay whole, as halves would have only 10 rows.
    std::size_t gr = 1;
    while (panels * gr < tasks * kUnitsPerThread && n / (gr + 1) >= kLeastRows) ++gr;
    ws.blocks.clear();
    const std::size_t units = panels * gr;
    for (std::size_t u = 0; u < units;) {
      const std::size_t g = u / panels, p = u % panels;
      // With 48 units left and 4 tasks the sizes begin 6, 6, 5, 4 and fall to 1. The limit panels
      // - p ends a block at the last panel of its row group, because a block can describe only one
      // range of rows.
      const std::size_t size = std::min(panels - p, (units - u + 2 * tasks - 1) / (2 * tasks));
      ws.blocks.push_back({n * g / gr, n * (g + 1) / gr, p, p + size});
      u += size;
    }
    pool_->run(ws.blocks.size(), [&](std::size_t t) {
      const BertWorkspace::ProductBlock& b = ws.blocks[t];
      l.product(x, l.in(), b.r0, b.r1, b.p0, b.p1, y, out, residual, fused_gelu, isa_);
      if (activate_y && !fused_gelu) {
        for (std::size_t r = b.r0; r < b.r1; ++r) {
          activate(y + r * out + b.p0 * PackedLinear::kPanel, (b.p1 - b.p0) * PackedLinear::kPanel);
        }
      }
    });
    return;
  }
  // Blocks of panels × rows, one per task: a task's time grows with its
  // panels times (its rows + the rows' worth of time it takes to stream a
  // panel's weights). Ties keep the first found: fewer panel groups, then
  // fewer row groups.
  constexpr std::size_t kPanelCost = 6;
  // Tries the grids of at most `tasks` cells. With 6 panels, 24 rows and 4 tasks, 1×4 costs
  // 6·(6+6) = 72, 4×1 costs 2·(24+6) = 60 and 2×2 costs 3·(12+6) = 54, so 2×2 wins.
  std::size_t gp = 1, gr = 1, best = ~std::size_t{0};
  for (std::size_t p = 1; p <= std::min(tasks, panels); ++p) {
    for (std::size_t r = 1; p * r <= tasks && r <= n; ++r) {
      const std::size_t cost = (panels + p - 1) / p * ((n + r - 1) / r + kPanelCost);
      if (cost < best) {
        best = cost;
        gp = p;
        gr = r;
      }
    }
  }
  pool_->run(gp * gr, [&](std::size_t t) {
    // Numbers the grid cells with the panel group running fastest, so t from 0 to gp * gr - 1
    // meets each pair once.
    const std::size_t pp = t % gp, pr = t / gp;
    const std::size_t p0 = panels * pp / gp, p1 = panels * (pp + 1) / gp;
    const std::size_t r0 = n * pr / gr, r1 = n * (pr + 1) / gr;
    l.product(x, l.in(), r0, r1, p0, p1, y, out, residual, fused_gelu, isa_);
    if (activate_y && !fused_gelu) {
      const std::size_t c0 = p0 * PackedLinear::kPanel, c1 = p1 * PackedLinear::kPanel;
      for (std::size_t r = r0; r < r1; ++r) activate(y + r * out + c0, c1 - c0);
    }
  });
}

// Counts 16 multiply-adds per value when choosing the tasks: 100 rows of 384 values come to
// 614400, which is 4 tasks on a pool that large. A task reads and writes only its own rows, which
// is what allows dst to be src.
void BertModel::norm_rows(const Norm& nrm, const float* src, float* dst, std::size_t n) const {
  const std::size_t h = config_.hidden_size;
  const float eps = static_cast<float>(config_.layer_norm_eps);
  const std::size_t tasks = tasks_for(n * h * 16);
  pool_->run(tasks, [&](std::size_t t) {
    const std::size_t r0 = n * t / tasks, r1 = n * (t + 1) / tasks;
    layer_norm_rows(src + r0 * h, dst + r0 * h, r1 - r0, h, nrm.g.data, nrm.b.data, eps, isa_);
  });
}

Expected<void, std::string> BertModel::forward(std::span<const std::uint32_t> ids,
                                               std::span<const std::uint32_t> type_ids,
                                               std::span<const std::uint32_t> mask,
                                               BertWorkspace& ws, std::vector<float>& out) const {
  // A batch of one that only refers to the caller's arrays; the checks and results are those of
  // forward_batch().
  const BertSequence one{ids, type_ids, mask};
  return forward_batch(std::span<const BertSequence>(&one, 1), ws, out);
}

// Checks the whole batch before computing, and nothing after the checks returns an error, so `out`
// keeps its old contents on failure. ws.starts is rebuilt during the checks and may be left partly
// filled.
Expected<void, std::string> BertModel::forward_batch(std::span<const BertSequence> seqs, BertWorkspace& ws,
                                                     std::vector<float>& out) const {
  const std::size_t h = config_.hidden_size;
  const std::size_t heads = config_.num_attention_heads;
  const std::size_t d = h / heads;
  const std::size_t inter = config_.intermediate_size;
  if (seqs.empty()) return unexpected(std::string("empty input"));
  ws.starts.clear();
  std::size_t total = 0, longest = 0;
  for (const BertSequence& s : seqs) {
    const std::size_t n = s.ids.size();
    if (n == 0) return unexpected(std::string("empty input"));
    if (s.type_ids.size() != n || s.mask.size() != n) {
      return unexpected(std::string("ids, type ids and mask differ in length"));
    }
    // Position i of a sequence reads row i of the position table, so the length must not exceed
    // the table. The id checks below do the same for the other two tables, which are indexed
    // without further tests.
    if (n > config_.max_position_embeddings) {
      return unexpected("sequence of " + std::to_string(n) + " tokens exceeds " +
                        std::to_string(config_.max_position_embeddings) + " positions");
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (s.ids[i] >= config_.vocab_size) return unexpected("token id " + std::to_string(s.ids[i]) + " out of range");
      if (s.type_ids[i] >= config_.type_vocab_size) {
        return unexpected("token type id " + std::to_string(s.type_ids[i]) + " out of range");
      }
    }
    ws.starts.push_back(total);
    total += n;
    longest = std::max(longest, n);
  }
  // The closing total lets starts[s + 1] - starts[s] give the length of the last sequence too.
  // Lengths 3 and 5 give starts 0, 3, 8.
  ws.starts.push_back(total);
  const std::size_t t_rows = total;

  // Resized to the exact size even if the last pass was larger, because the whole of ws.x is
  // copied out at the end. Shrinking a vector keeps its capacity, so nothing is reallocated.
  ws.x.resize(t_rows * h);
  ws.qkv.resize(t_rows * 3 * h);
  ws.ctx.resize(t_rows * h);
  ws.tmp.resize(t_rows * h);
  ws.inter.resize(t_rows * inter);
  ws.mask_bias.resize(t_rows);
  ws.scores.resize(pool_->size());
  // Large enough for either attention path: the fallback needs up to longest × longest scores, the
  // vector kernel its own amount. Any slot may get any sequence, so each buffer is sized for the
  // longest one.
  const std::size_t scratch = std::max(longest * longest, attention_scratch_floats(longest, d));
  for (std::vector<float>& sc : ws.scores) {
    if (sc.size() < scratch) sc.resize(scratch);
  }
  if (tiles_ != nullptr) {
    // Sized for the widest input of a product: `inter` values per row for kOut, h for the other
    // three. One buffer serves them all because the products run one after another.
    const std::size_t split = TiledLinear::split_values(t_rows, std::max(h, inter));
    if (ws.tiled_input.size() < split) ws.tiled_input.resize(split);
    ws.tiled_sums.resize(pool_->size());
    for (std::vector<float>& sums : ws.tiled_sums) {
      if (sums.size() < TiledLinear::sums_floats(t_rows)) sums.resize(TiledLinear::sums_floats(t_rows));
    }
  }
  for (std::size_t s = 0; s < seqs.size(); ++s) {
    for (std::size_t i = 0; i < seqs[s].mask.size(); ++i) {
      // Any nonzero mask value attends. The bias is the lowest finite float and not −∞, since a
      // sequence with all its tokens masked would then have only −∞ scores, whose softmax is 0 /
      // 0.
      ws.mask_bias[ws.starts[s] + i] = seqs[s].mask[i] != 0 ? 0.0f : std::numeric_limits<float>::lowest();
    }
  }

  // Embeddings: word + position + token type, then layer norm.
  for (std::size_t s = 0; s < seqs.size(); ++s) {
    const BertSequence& seq = seqs[s];
    for (std::size_t i = 0; i < seq.ids.size(); ++i) {
      ArrayMap row(ws.tmp.data() + (ws.starts[s] + i) * h, static_cast<Eigen::Index>(h));
      Eigen::Map<const Eigen::ArrayXf> wv(word_.data + std::size_t{seq.ids[i]} * h, static_cast<Eigen::Index>(h));
      // Positions count from 0 in each sequence, although the output row is offset by the
      // sequence's start in the batch.
      Eigen::Map<const Eigen::ArrayXf> pv(pos_.data + i * h, static_cast<Eigen::Index>(h));
      Eigen::Map<const Eigen::ArrayXf> tv(type_.data + std::size_t{seq.type_ids[i]} * h,
                                          static_cast<Eigen::Index>(h));
      row = wv + pv + tv;
    }
  }
  norm_rows(emb_norm_, ws.tmp.data(), ws.x.data(), t_rows);

  // Attention work items: a sequence's head over a run of its queries,
  // taken one at a time by whichever thread is free (or all by the calling
  // thread, where the work is not worth waking another). Heads are cut into
  // runs only as far as needed for about two items per thread, by their
  // cost (about 2·n·d multiply-adds per query): every run sets up the
  // head's keys and values anew.
  std::size_t attn_work = 0;
  for (std::size_t s = 0; s < seqs.size(); ++s) {
    const std::size_t n = seqs[s].ids.size();
    attn_work += heads * 2 * n * n * d;
  }
  const std::size_t attn_tasks = std::min(seqs.size() * heads, tasks_for(attn_work));
  // Rounds up 2 · attn_tasks items over all heads. One sequence with 12 heads and 8 tasks gives 27
  // / 12 = 2 runs per head.
  const std::size_t runs = (2 * attn_tasks + seqs.size() * heads - 1) / (seqs.size() * heads);
  ws.attn_units.clear();
  for (std::size_t s = 0; s < seqs.size(); ++s) {
    const std::size_t n = seqs[s].ids.size();
    // Run lengths are multiples of 4, at least 4. For n = 100 and 2 runs, 50 becomes 52, so a head
    // is cut into queries 0–52 and 52–100.
    const std::size_t run = std::max<std::size_t>(4, ((n + runs - 1) / runs + 3) / 4 * 4);
    for (std::size_t hd = 0; hd < heads; ++hd) {
      for (std::size_t i = 0; i < n; i += run) ws.attn_units.push_back({s, hd, i, std::min(n, i + run)});
    }
  }
  const std::size_t units = ws.attn_units.size();
  // Either a single task that walks through all the units, or one task per unit; the loop bounds
  // in the task below cover both cases.
  const std::size_t attn_runs = attn_tasks == 1 ? 1 : units;

  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const int hi = static_cast<int>(h);
  const int di = static_cast<int>(d);
  const std::size_t h3 = 3 * h;
  const int h3i = static_cast<int>(h3);
  // ws.x holds the hidden states at the start and end of each layer. Both branches use the same
  // buffers in the same layout, so the attention step between them need not know which one ran.
  for (std::size_t li = 0; li < layers_.size(); ++li) {
    const Layer& layer = layers_[li];
    const PackedLayer* packed = packed_.empty() ? nullptr : &packed_[li];
    if (packed != nullptr) {
      packed_linear(*packed, kQkv, ws.x.data(), t_rows, ws.qkv.data(), nullptr, false, ws);
    } else {
      // The three outputs are interleaved by starting them at columns 0, h and 2h of rows 3h wide,
      // which matches the stacked kQkv product.
      linear({{&layer.q, ws.x.data(), h, h, ws.qkv.data(), h3},
              {&layer.k, ws.x.data(), h, h, ws.qkv.data() + h, h3},
              {&layer.v, ws.x.data(), h, h, ws.qkv.data() + 2 * h, h3}},
             t_rows);
    }
    // Per sequence and head: softmax(Q_h·K_hᵀ / sqrt(d) + mask bias) · V_h,
    // the scratch memory the running thread's own.
    pool_->run(attn_runs, [&](std::size_t task, unsigned slot) {
      float* scores = ws.scores[slot].data();
      for (std::size_t u = task * units / attn_runs; u < (task + 1) * units / attn_runs; ++u) {
        const BertWorkspace::AttentionUnit& au = ws.attn_units[u];
        const std::size_t row0 = ws.starts[au.seq];
        const std::size_t n = ws.starts[au.seq + 1] - row0;
        // Points at this head's queries; its keys lie h floats further on and its values 2h. For h
        // = 384, d = 32 and head 2 the columns are 64, 448 and 832.
        const float* q = ws.qkv.data() + row0 * h3 + au.head * d;
        const float* bias = ws.mask_bias.data() + row0;
        float* ctx = ws.ctx.data() + row0 * h + au.head * d;
        // Units write to different rows or columns of ctx, so they can run in any order. A false
        // return means nothing was written, and the three steps below compute the same unit
        // through OpenBLAS.
        if (attention_head(q, q + h, q + 2 * h, h3, n, d, au.first, au.last, scale, bias, ctx, h, scores, isa_)) {
          continue;
        }
        const int ni = static_cast<int>(n);
        const int mi = static_cast<int>(au.last - au.first);
        // One row of scores per query of the run, against all n keys of the sequence. Beta = 0
        // makes the scratch memory's old contents irrelevant.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, mi, ni, di, scale, q + au.first * h3, h3i, q + h, h3i,
                    0.0f, scores, ni);
        softmax_rows(scores, au.last - au.first, n, n, bias, isa_);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, mi, di, ni, 1.0f, scores, ni, q + 2 * h, h3i, 0.0f,
                    ctx + au.first * h, hi);
      }
    });
    if (packed != nullptr) {
      // The residual is the layer's input, still in ws.x, so the result goes to ws.tmp and only
      // the layer norm afterwards overwrites ws.x. The kOut product below depends on the same
      // order, with the normed attention output as its residual.
      packed_linear(*packed, kAttnOut, ws.ctx.data(), t_rows, ws.tmp.data(), ws.x.data(), false, ws);
      norm_rows(layer.attn_norm, ws.tmp.data(), ws.x.data(), t_rows);
      packed_linear(*packed, kInter, ws.x.data(), t_rows, ws.inter.data(), nullptr, true, ws);
      packed_linear(*packed, kOut, ws.inter.data(), t_rows, ws.tmp.data(), ws.x.data(), false, ws);
    } else {
      linear({{&layer.attn_out, ws.ctx.data(), h, h, ws.tmp.data(), h, ws.x.data()}}, t_rows);
      norm_rows(layer.attn_norm, ws.tmp.data(), ws.x.data(), t_rows);
      linear({{&layer.inter, ws.x.data(), h, inter, ws.inter.data(), inter, nullptr, true}}, t_rows);
      linear({{&layer.out, ws.inter.data(), inter, h, ws.tmp.data(), h, ws.x.data()}}, t_rows);
    }
    norm_rows(layer.out_norm, ws.tmp.data(), ws.x.data(), t_rows);
  }
  // Copied rather than moved, so the workspace keeps its buffer for the next pass.
  out.assign(ws.x.begin(), ws.x.end());
  return {};
}

}  // namespace halvane
