// The pieces behind fast and batched embedding that need no model files: the
// kernels of every instruction set the CPU runs (portable, AVX2, AVX-512,
// tile units) against plain reference arithmetic, the choice of instruction
// set, the compute pool's per-thread slots, and embed_cached_batch against
// embed_cached text by text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "embedding/bert_gemm.h"
#include "embedding/bert_isa.h"
#include "embedding/bert_kernels.h"
#include "embedding/bert_panels.h"
#include "embedding/bert_tiles.h"
#include "embedding/cache.h"
#include "embedding/compute_pool.h"
#include "support/temp_dir.h"

namespace halvane {

// Failure messages name the instruction set of a parameterised case.
static void PrintTo(EmbedIsa isa, std::ostream* os) { *os << embed_isa_name(isa); }

namespace {

// ---------------------------------------------------------------------------
// Instruction sets

TEST(EmbedIsa, TheVariableCapsWhatTheCpuHas) {
  struct Case {
    const char* value;  // null: unset
    EmbedIsa cpu, want;
  };
  const Case cases[] = {
      {nullptr, EmbedIsa::Amx, EmbedIsa::Amx},
      {nullptr, EmbedIsa::Avx2, EmbedIsa::Avx2},
      {"avx2", EmbedIsa::Amx, EmbedIsa::Avx2},
      {"AVX512", EmbedIsa::Amx, EmbedIsa::Avx512},
      {"portable", EmbedIsa::Avx512, EmbedIsa::Portable},
      {"amx", EmbedIsa::Amx, EmbedIsa::Amx},
      // Above what the CPU has: the best it has.
      {"amx", EmbedIsa::Avx2, EmbedIsa::Avx2},
      {"avx512", EmbedIsa::Portable, EmbedIsa::Portable},
      // Empty or unknown: the CPU decides.
      {"", EmbedIsa::Avx512, EmbedIsa::Avx512},
      {"sse4", EmbedIsa::Avx2, EmbedIsa::Avx2},
      {"avx2 ", EmbedIsa::Avx512, EmbedIsa::Avx512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(embed_isa_for(c.value, c.cpu), c.want)
        << (c.value ? c.value : "(unset)") << " on " << embed_isa_name(c.cpu);
  }
  // The process's own reading goes through the same rule.
  const char* old = std::getenv(kEmbedIsaVariable);
  const std::string saved = old ? old : "";
  ::setenv(kEmbedIsaVariable, "portable", 1);
  EXPECT_EQ(embed_isa(), EmbedIsa::Portable);
  ::unsetenv(kEmbedIsaVariable);
  EXPECT_EQ(embed_isa(), cpu_embed_isa());
  if (old) ::setenv(kEmbedIsaVariable, saved.c_str(), 1);
}

// ---------------------------------------------------------------------------
// Kernels, once per instruction set: a case above what this CPU has skips,
// named by its instruction set.

std::string isa_case_name(const ::testing::TestParamInfo<EmbedIsa>& info) {
  return std::string(embed_isa_name(info.param));
}

class BertKernelsIsa : public ::testing::TestWithParam<EmbedIsa> {
 protected:
  void SetUp() override {
    if (GetParam() > cpu_embed_isa()) {
      GTEST_SKIP() << "needs " << embed_isa_name(GetParam()) << "; this CPU has " << embed_isa_name(cpu_embed_isa());
    }
  }
  EmbedIsa isa() const { return GetParam(); }
};

// Softmax, GELU and layer norm have a body for each set below the tiles.
class BertKernelsEveryIsa : public BertKernelsIsa {};
INSTANTIATE_TEST_SUITE_P(Isa, BertKernelsEveryIsa,
                         ::testing::Values(EmbedIsa::Portable, EmbedIsa::Avx2, EmbedIsa::Avx512), isa_case_name);
// The packed products and the attention head have vector bodies only.
class BertKernelsVectorIsa : public BertKernelsIsa {};
INSTANTIATE_TEST_SUITE_P(Isa, BertKernelsVectorIsa, ::testing::Values(EmbedIsa::Avx2, EmbedIsa::Avx512),
                         isa_case_name);

TEST_P(BertKernelsEveryIsa, GeluMatchesTheErfForm) {
  // Around zero, in the bulk, far out on both sides, and a tail that does
  // not fill a vector register.
  std::vector<float> xs = {-20.0f, -10.0f, -5.5f, -3.0f, -1.0f, -0.5f, -1e-3f, -1e-30f, 0.0f, 1e-30f,
                           1e-3f,  0.25f,  0.7071f, 1.0f, 2.0f, 3.5f, 6.0f, 12.0f, 40.0f};
  for (int i = 0; i < 37; ++i) xs.push_back(-4.0f + 0.23f * static_cast<float>(i));
  std::vector<float> got = xs;
  gelu_erf(got.data(), got.size(), isa());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    const double want = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    EXPECT_NEAR(got[i], want, 3e-7 * std::max(1.0, std::abs(x))) << "x = " << x;
    if (x < -10) {
      EXPECT_EQ(got[i], 0.0f) << "x = " << x;  // no negative zero noise or NaN
    }
  }
  gelu_erf(got.data(), 0, isa());  // nothing to do
}

TEST_P(BertKernelsEveryIsa, SoftmaxRowsMatchesExpAndDropsMaskedKeys) {
  const float masked = std::numeric_limits<float>::lowest();
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<float> bias;
  };
  const std::vector<Case> cases = {
      {"one key", {3.0f}, {0.0f}},
      {"equal scores", {1.0f, 1.0f, 1.0f, 1.0f}, {0, 0, 0, 0}},
      {"wide range", {-80.0f, 0.0f, 5.0f, 30.0f, -1.0f}, {0, 0, 0, 0, 0}},
      {"masked keys", {2.0f, 9.0f, 1.0f, 7.0f}, {0.0f, masked, 0.0f, masked}},
      {"17 keys (vector and tail)", std::vector<float>(17, 0.5f), std::vector<float>(17, 0.0f)},
      {"7 keys (tail only)", std::vector<float>(7, -2.0f), std::vector<float>(7, 0.0f)},
      {"masked in the tail", {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 50.0f},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, masked}},
  };
  for (Case c : cases) {
    const std::size_t n = c.scores.size();
    for (std::size_t j = 0; j < n; ++j) c.scores[j] += 0.01f * static_cast<float>(j);
    // Two rows, the second `stride` apart, so strides are honoured.
    const std::size_t stride = n + 3;
    std::vector<float> rows(2 * stride, -7.0f);
    for (std::size_t j = 0; j < n; ++j) rows[j] = rows[stride + j] = c.scores[j];
    softmax_rows(rows.data(), 2, n, stride, c.bias.data(), isa());
    double mx = -1e300;
    for (std::size_t j = 0; j < n; ++j) {
      if (c.bias[j] == 0.0f) mx = std::max(mx, double{c.scores[j]});
    }
    double sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += c.bias[j] == 0.0f ? std::exp(c.scores[j] - mx) : 0.0;
    for (int r = 0; r < 2; ++r) {
      for (std::size_t j = 0; j < n; ++j) {
        const double want = c.bias[j] == 0.0f ? std::exp(c.scores[j] - mx) / sum : 0.0;
        EXPECT_NEAR(rows[r * stride + j], want, 2e-7 + 2e-6 * want) << c.name << " row " << r << " key " << j;
      }
      for (std::size_t j = n; j < stride && r == 0; ++j) EXPECT_EQ(rows[j], -7.0f) << c.name << ": wrote past the row";
    }
  }
}

TEST_P(BertKernelsVectorIsa, PackedProductMatchesAPlainProduct) {
  ASSERT_TRUE(PackedLinear::supported(isa()));
  struct Case {
    const char* name;
    std::vector<std::size_t> outs;  // stacked parts
    std::size_t in, n, r0, r1, p0, p1;
    bool residual, gelu;
  };
  // Row counts around the 12-row (AVX-512) and 6-row (AVX2) tiles, blocks of
  // rows and panels that leave neighbours untouched, stacked parts, residual
  // and GELU epilogues.
  const std::vector<Case> cases = {
      {"one row", {32}, 16, 1, 0, 1, 0, 1, false, false},
      {"one tile", {64}, 48, 12, 0, 12, 0, 2, false, false},
      {"13 rows, second panel", {64}, 384, 13, 0, 13, 1, 2, true, false},
      {"row block inside", {96}, 64, 30, 7, 26, 1, 3, false, true},
      {"stacked q k v", {48, 48, 96}, 32, 5, 0, 5, 0, 6, true, true},
      {"7 rows, deep", {32}, 1536, 7, 0, 7, 0, 1, true, true},
  };
  for (const Case& c : cases) {
    std::size_t out = 0;
    for (std::size_t o : c.outs) out += o;
    std::vector<std::vector<float>> ws, bs;
    std::vector<PackedLinear::Part> parts;
    std::size_t seed = 0;
    for (std::size_t o : c.outs) {
      ws.emplace_back(o * c.in);
      bs.emplace_back(o);
      for (float& v : ws.back()) v = std::cos(0.11f * static_cast<float>(seed++));
      for (float& v : bs.back()) v = 0.5f * std::sin(0.7f * static_cast<float>(seed++));
      parts.push_back({ws.back().data(), bs.back().data(), o});
    }
    const PackedLinear pl = PackedLinear::pack(parts, c.in);
    ASSERT_EQ(pl.out(), out);
    ASSERT_EQ(pl.panels(), out / PackedLinear::kPanel);
    // x rows wider than `in`, so the stride is honoured.
    const std::size_t ldx = c.in + 5;
    std::vector<float> x(c.n * ldx), res(c.n * out), y(c.n * out, -9.0f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.2f * std::sin(0.37f * static_cast<float>(i));
    for (std::size_t i = 0; i < res.size(); ++i) res[i] = std::cos(0.05f * static_cast<float>(i));
    pl.product(x.data(), ldx, c.r0, c.r1, c.p0, c.p1, y.data(), out, c.residual ? res.data() : nullptr, c.gelu,
               isa());
    // The same rows split in two calls (as two pool tasks take them) give
    // the same values to the bit: each output is one sum in one order.
    if (c.r1 - c.r0 > 1) {
      std::vector<float> y2(c.n * out, -9.0f);
      const std::size_t cut = c.r0 + (c.r1 - c.r0) / 3;
      for (auto [a, b] : {std::pair{c.r0, cut}, std::pair{cut, c.r1}}) {
        pl.product(x.data(), ldx, a, b, c.p0, c.p1, y2.data(), out, c.residual ? res.data() : nullptr, c.gelu,
                   isa());
      }
      ASSERT_EQ(y2, y) << c.name;
    }
    for (std::size_t r = 0; r < c.n; ++r) {
      for (std::size_t col = 0; col < out; ++col) {
        const bool inside = r >= c.r0 && r < c.r1 && col >= c.p0 * PackedLinear::kPanel &&
                            col < c.p1 * PackedLinear::kPanel;
        if (!inside) {
          ASSERT_EQ(y[r * out + col], -9.0f) << c.name << ": wrote outside the block at " << r << "," << col;
          continue;
        }
        std::size_t part = 0, o = col;
        while (o >= c.outs[part]) o -= c.outs[part++];
        double want = bs[part][o];
        for (std::size_t i = 0; i < c.in; ++i) want += double{x[r * ldx + i]} * ws[part][o * c.in + i];
        if (c.residual) want += res[r * out + col];
        if (c.gelu) want = 0.5 * want * (1.0 + std::erf(want / std::sqrt(2.0)));
        ASSERT_NEAR(y[r * out + col], want, 1e-5 * std::sqrt(double(c.in)) + 1e-6)
            << c.name << " row " << r << " col " << col;
      }
    }
  }
}

TEST(BertKernels, TiledProductMatchesAPlainProduct) {
  if (!TiledLinear::supported()) GTEST_SKIP() << "needs amx (tile matrix units); this CPU has none";
  struct Case {
    const char* name;
    std::size_t out, in, n, p0, p1;
    bool residual, gelu;
  };
  // Row counts around the 16-row tile and its pairs (a last single block,
  // padding rows), input counts of one, several and a partial run of
  // 32-input steps, panel ranges that leave neighbours untouched, and the
  // residual and GELU epilogues.
  const std::vector<Case> cases = {
      {"one row, one step", 32, 32, 1, 0, 1, false, false},
      {"one block", 64, 64, 16, 0, 2, false, true},
      {"block pair and a single one", 96, 160, 33, 1, 3, true, false},
      {"91 rows, middle panels", 128, 384, 91, 1, 3, true, true},
      {"two pairs, deep", 64, 1536, 64, 0, 2, false, false},
  };
  for (const Case& c : cases) {
    std::vector<float> w(c.out * c.in), b(c.out);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.08f * std::cos(0.11f * static_cast<float>(i));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.5f * std::sin(0.7f * static_cast<float>(i));
    const PackedLinear::Part part{w.data(), b.data(), c.out};
    const PackedLinear pl = PackedLinear::pack({&part, 1}, c.in);
    ASSERT_TRUE(TiledLinear::fits(pl));
    const TiledLinear tl = TiledLinear::from(pl);
    ASSERT_EQ(tl.panels(), pl.panels());
    std::vector<float> x(c.n * c.in), res(c.n * c.out), y(c.n * c.out, -9.0f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i)) + 1e-3f;
    for (std::size_t i = 0; i < res.size(); ++i) res[i] = std::cos(0.05f * static_cast<float>(i));
    // Scratch left dirty by an earlier, larger call must not leak in.
    std::vector<std::uint16_t> scratch(TiledLinear::scratch_values(c.n, c.in), 0xBEEF);
    tl.product(x.data(), c.n, c.p0, c.p1, y.data(), c.out, c.residual ? res.data() : nullptr, c.gelu,
               scratch.data());
    // The split made in uneven row ranges (as pool tasks make it) gives the
    // same result to the bit.
    {
      const std::size_t rows = TiledLinear::padded_rows(c.n);
      std::vector<std::uint16_t> xs(TiledLinear::split_values(c.n, c.in), 0xBEEF);
      std::vector<float> sums(TiledLinear::sums_floats(c.n)), y2(c.n * c.out, -9.0f);
      const std::size_t cuts[] = {0, rows / 3, rows / 3 + 1, rows};
      for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
        TiledLinear::split(x.data(), c.n, c.in, cuts[i], cuts[i + 1], xs.data());
      }
      tl.product_split(xs.data(), c.n, c.p0, c.p1, y2.data(), c.out, c.residual ? res.data() : nullptr, c.gelu,
                       sums.data());
      ASSERT_EQ(y2, y) << c.name;
    }
    for (std::size_t r = 0; r < c.n; ++r) {
      for (std::size_t col = 0; col < c.out; ++col) {
        if (col < c.p0 * PackedLinear::kPanel || col >= c.p1 * PackedLinear::kPanel) {
          ASSERT_EQ(y[r * c.out + col], -9.0f) << c.name << ": wrote outside the panels at " << r << "," << col;
          continue;
        }
        double want = b[col], size = 0;
        for (std::size_t i = 0; i < c.in; ++i) {
          want += double{x[r * c.in + i]} * w[col * c.in + i];
          size += std::abs(double{x[r * c.in + i]} * w[col * c.in + i]);
        }
        if (c.residual) want += res[r * c.out + col];
        if (c.gelu) want = 0.5 * want * (1.0 + std::erf(want / std::sqrt(2.0)));
        // The split halves leave about 2^-16 of each product's size; plain
        // bfloat16 would be off by 2^-9.
        ASSERT_NEAR(y[r * c.out + col], want, 4e-5 * size + 2e-6) << c.name << " row " << r << " col " << col;
      }
    }
  }
}

// The tiles are kept in a file of their own and mapped, like the panels: a
// file made from two products gives bit for bit the products of tiles
// converted in memory, is reused by the next open, and is rebuilt to the
// same bytes when damaged.
TEST(BertKernels, TilesFileGivesTheProductsOfTilesMadeInMemory) {
  if (!TiledLinear::supported()) GTEST_SKIP() << "needs amx (tile matrix units); this CPU has none";
  namespace fs = std::filesystem;
  const std::size_t in = 64, outs[] = {64, 96};
  std::vector<std::vector<float>> ws, bs;
  std::vector<PanelsSource> sources;
  for (std::size_t k = 0; k < 2; ++k) {
    ws.emplace_back(outs[k] * in);
    bs.emplace_back(outs[k]);
    for (std::size_t i = 0; i < ws[k].size(); ++i) ws[k][i] = 0.05f * std::sin(0.3f * static_cast<float>(i + k));
    for (std::size_t i = 0; i < bs[k].size(); ++i) bs[k][i] = 0.1f * static_cast<float>(i % 7);
    sources.push_back({{{ws[k].data(), bs[k].data(), outs[k]}}, in});
  }
  test::TempDir dir;
  const fs::path path = dir.path() / "model.tiles";
  auto inode = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  };
  auto bytes = [&] {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  auto check = [&](PanelsFile::Origin want, const std::string& what) {
    auto file = PanelsFile::open_or_build(path, sources, PanelsFile::Layout::Tiles);
    ASSERT_TRUE(file.has_value()) << what << ": " << file.error();
    EXPECT_EQ((*file)->origin(), want) << what;
    ASSERT_EQ((*file)->tiled().size(), 2u) << what;
    EXPECT_TRUE((*file)->products().empty()) << what;
    const std::size_t n = 20;
    std::vector<float> x(n * in);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.21f * static_cast<float>(i));
    for (std::size_t k = 0; k < 2; ++k) {
      const PackedLinear pl = PackedLinear::pack({&sources[k].parts[0], 1}, in);
      const TiledLinear mem = TiledLinear::from(pl);
      const TiledLinear& mapped = (*file)->tiled()[k];
      std::vector<std::uint16_t> scratch(TiledLinear::scratch_values(n, in));
      std::vector<float> a(n * outs[k]), b(n * outs[k]);
      mem.product(x.data(), n, 0, mem.panels(), a.data(), outs[k], nullptr, true, scratch.data());
      mapped.product(x.data(), n, 0, mapped.panels(), b.data(), outs[k], nullptr, true, scratch.data());
      ASSERT_EQ(a, b) << what << ": product " << k;
    }
  };
  check(PanelsFile::Origin::Built, "first open");
  const std::string made = bytes();
  ASSERT_EQ(made.substr(0, 8), "HVBTILES");
  const auto first = inode();
  check(PanelsFile::Origin::Reused, "second open");
  EXPECT_EQ(inode(), first);
  std::string bad = made;
  bad[4096 + 300] = static_cast<char>(bad[4096 + 300] ^ 0x01);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bad;
  }
  check(PanelsFile::Origin::Built, "damaged body");
  EXPECT_TRUE(bytes() == made) << "the rebuilt file differs";
  // A panels file at that name is not taken for tiles.
  {
    auto panels = PanelsFile::open_or_build(dir.path() / "model.panels", sources);
    ASSERT_TRUE(panels.has_value());
    fs::copy_file(dir.path() / "model.panels", path, fs::copy_options::overwrite_existing);
  }
  check(PanelsFile::Origin::Built, "a panels file in its place");
}

TEST_P(BertKernelsVectorIsa, AttentionHeadMatchesPlainSoftmaxAttention) {
  const float masked = std::numeric_limits<float>::lowest();
  struct Case {
    std::size_t n, d;
    std::vector<std::size_t> masked_keys;
  };
  // One token; counts around the 4-query block and the 16-key vector; every
  // supported head width; masked keys.
  const std::vector<Case> cases = {{1, 32, {}},  {3, 16, {}},  {5, 32, {1}},     {16, 48, {}},
                                   {17, 64, {0, 16}}, {40, 32, {}}, {91, 32, {3, 90}}};
  for (const Case& c : cases) {
    const std::size_t ld = 3 * c.d + 7;  // q, k, v side by side, then a gap
    std::vector<float> qkv(c.n * ld);
    for (std::size_t i = 0; i < qkv.size(); ++i) qkv[i] = 1.5f * std::sin(0.173f * static_cast<float>(i));
    std::vector<float> bias(c.n, 0.0f);
    for (std::size_t j : c.masked_keys) bias[j] = masked;
    const std::size_t ldc = c.d + 3;
    std::vector<float> ctx(c.n * ldc, -9.0f), scratch(attention_scratch_floats(c.n, c.d));
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    const float* q = qkv.data();
    // The queries in two ranges, as two tasks would take them.
    const std::size_t mid = c.n / 3;
    if (mid > 0) {
      ASSERT_TRUE(attention_head(q, q + c.d, q + 2 * c.d, ld, c.n, c.d, 0, mid, scale, bias.data(), ctx.data(), ldc,
                                 scratch.data(), isa()));
    }
    ASSERT_TRUE(attention_head(q, q + c.d, q + 2 * c.d, ld, c.n, c.d, mid, c.n, scale, bias.data(), ctx.data(), ldc,
                               scratch.data(), isa()));
    for (std::size_t i = 0; i < c.n; ++i) {
      std::vector<double> p(c.n);
      double mx = -1e300, sum = 0;
      for (std::size_t j = 0; j < c.n; ++j) {
        double dot = 0;
        for (std::size_t e = 0; e < c.d; ++e) dot += double{q[i * ld + e]} * q[j * ld + c.d + e];
        p[j] = dot * scale;
        if (bias[j] == 0.0f) mx = std::max(mx, p[j]);
      }
      for (std::size_t j = 0; j < c.n; ++j) sum += p[j] = bias[j] == 0.0f ? std::exp(p[j] - mx) : 0.0;
      for (std::size_t e = 0; e < ldc; ++e) {
        if (e >= c.d) {
          ASSERT_EQ(ctx[i * ldc + e], -9.0f) << "n=" << c.n << ": wrote past the head";
          continue;
        }
        double want = 0;
        for (std::size_t j = 0; j < c.n; ++j) want += p[j] / sum * q[j * ld + 2 * c.d + e];
        ASSERT_NEAR(ctx[i * ldc + e], want, 2e-5) << "n=" << c.n << " d=" << c.d << " row " << i << " col " << e;
      }
    }
  }
  // Head widths without a vector body are left to the caller.
  std::vector<float> buf(64, 0.0f);
  EXPECT_FALSE(attention_head(buf.data(), buf.data(), buf.data(), 24, 2, 24, 0, 2, 1.0f, buf.data(), buf.data(), 24,
                              buf.data(), isa()));
  // So is an empty or out-of-range query range, and the portable path.
  EXPECT_FALSE(attention_head(buf.data(), buf.data(), buf.data(), 32, 2, 16, 1, 1, 1.0f, buf.data(), buf.data(), 32,
                              buf.data(), isa()));
  EXPECT_FALSE(attention_head(buf.data(), buf.data(), buf.data(), 32, 2, 16, 0, 3, 1.0f, buf.data(), buf.data(), 32,
                              buf.data(), isa()));
  EXPECT_FALSE(attention_head(buf.data(), buf.data(), buf.data(), 32, 2, 16, 0, 2, 1.0f, buf.data(), buf.data(), 32,
                              buf.data(), EmbedIsa::Portable));
}

TEST_P(BertKernelsEveryIsa, LayerNormRowsNormalisesEachRow) {
  // Widths with vector bodies (16- and 8-float steps, an odd count of
  // 8-float steps) and one without; in place and not.
  for (std::size_t h : {384u, 40u, 20u}) {
    const std::size_t n = 3;
    std::vector<float> src(n * h), g(h), b(h);
    for (std::size_t i = 0; i < src.size(); ++i) {
      src[i] = 4.0f * std::sin(0.31f * static_cast<float>(i)) + 2.0f * static_cast<float>(i / h);
    }
    for (std::size_t j = 0; j < h; ++j) {
      g[j] = 1.0f + 0.01f * static_cast<float>(j % 7);
      b[j] = 0.1f * std::cos(static_cast<float>(j));
    }
    std::vector<float> dst(src.size()), in_place = src;
    layer_norm_rows(src.data(), dst.data(), n, h, g.data(), b.data(), 1e-12f, isa());
    layer_norm_rows(in_place.data(), in_place.data(), n, h, g.data(), b.data(), 1e-12f, isa());
    for (std::size_t r = 0; r < n; ++r) {
      double mean = 0, var = 0;
      for (std::size_t j = 0; j < h; ++j) mean += src[r * h + j];
      mean /= double(h);
      for (std::size_t j = 0; j < h; ++j) var += (src[r * h + j] - mean) * (src[r * h + j] - mean);
      var /= double(h);
      for (std::size_t j = 0; j < h; ++j) {
        const double want = (src[r * h + j] - mean) / std::sqrt(var + 1e-12) * g[j] + b[j];
        ASSERT_NEAR(dst[r * h + j], want, 2e-5) << "h=" << h << " row " << r << " col " << j;
        ASSERT_EQ(in_place[r * h + j], dst[r * h + j]) << "h=" << h;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Compute pool

TEST(ComputePool, SlotsAreDistinctAmongRunningTasks) {
  // More threads than tasks, as many, and fewer.
  for (unsigned threads : {1u, 3u, 8u}) {
    ComputePool pool(threads);
    for (std::size_t n : {1u, 2u, 7u, 64u}) {
      std::vector<std::atomic<int>> busy(pool.size());
      std::atomic<int> clashes{0}, out_of_range{0};
      std::vector<std::atomic<int>> hits(n);
      for (int round = 0; round < 20; ++round) {
        for (auto& h : hits) h.store(0);
        pool.run(n, [&](std::size_t task, unsigned slot) {
          if (slot >= busy.size()) {
            ++out_of_range;
            return;
          }
          if (busy[slot].exchange(1) != 0) ++clashes;
          volatile double spin = 0;
          for (int i = 0; i < 2000; ++i) spin = spin + i;
          busy[slot].store(0);
          hits[task].fetch_add(1);
        });
        for (std::size_t t = 0; t < n; ++t) ASSERT_EQ(hits[t].load(), 1) << threads << " threads, task " << t;
      }
      EXPECT_EQ(clashes.load(), 0) << threads << " threads, " << n << " tasks";
      EXPECT_EQ(out_of_range.load(), 0);
    }
  }
}

// ---------------------------------------------------------------------------
// embed_cached_batch

// Vectors that depend on the text; counts texts per embed and embed_batch call.
class TextEmbedder : public Embedder {
 public:
  EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    ++single_calls;
    return make(text);
  }
  std::vector<EmbedResult<std::vector<float>>> embed_batch(std::span<const std::string_view> texts) const override {
    ++batch_calls;
    batch_texts += texts.size();
    std::vector<EmbedResult<std::vector<float>>> out;
    for (std::string_view t : texts) out.push_back(make(t));
    return out;
  }
  std::size_t dimension() const override { return 2; }
  std::string model_id() const override { return "local:text"; }

  static EmbedResult<std::vector<float>> make(std::string_view text) {
    if (text == "bad") return unexpected(EmbeddingError::inference("bad text"));
    return std::vector<float>{static_cast<float>(text.size()), static_cast<float>(text.empty() ? 0 : text[0])};
  }
  mutable int single_calls = 0, batch_calls = 0;
  mutable std::size_t batch_texts = 0;
};

TEST(EmbedCachedBatch, SameResultsAndCacheOrderAsOneByOne) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::string> warm;   // cached beforehand, in this order
    std::vector<std::string> texts;  // then embedded
    std::size_t model_texts;         // texts the batch hands to the model
  };
  const std::vector<Case> cases = {
      {"all misses", 10, {}, {"a", "bb", "ccc"}, 3},
      {"hits are served and refreshed", 10, {"a", "bb"}, {"bb", "x", "a"}, 1},
      {"duplicates embedded once", 10, {}, {"q", "q", "r", "q"}, 2},
      {"errors are per text and not cached", 10, {}, {"ok", "bad", "ok2"}, 3},
      {"capacity smaller than the batch", 2, {"a"}, {"a", "b", "c", "d", "a"}, 3},
      {"cache disabled", 0, {}, {"a", "a"}, 1},
  };
  for (const Case& c : cases) {
    TextEmbedder one, many;
    EmbeddingCache seq_cache(c.capacity, "local:text"), batch_cache(c.capacity, "local:text");
    for (const std::string& w : c.warm) {
      seq_cache.insert(w, *TextEmbedder::make(w));
      batch_cache.insert(w, *TextEmbedder::make(w));
    }
    std::vector<std::string_view> views(c.texts.begin(), c.texts.end());
    auto got = embed_cached_batch(many, &batch_cache, views);
    ASSERT_EQ(got.size(), c.texts.size()) << c.name;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      auto want = embed_cached(one, &seq_cache, c.texts[i]);
      ASSERT_EQ(got[i].has_value(), want.has_value()) << c.name << " text " << i;
      if (want) {
        EXPECT_EQ(*got[i], *want) << c.name << " text " << i;
      } else {
        EXPECT_EQ(got[i].error().message(), want.error().message()) << c.name;
      }
    }
    EXPECT_EQ(batch_cache.keys(), seq_cache.keys()) << c.name;
    EXPECT_EQ(many.batch_calls, 1) << c.name;
    EXPECT_EQ(many.batch_texts, c.model_texts) << c.name;
  }
}

}  // namespace
}  // namespace halvane
