// The local sentence-embedding model against reference vectors and token ids
// made with sentence-transformers and the `tokenizers` package
// (tests/fixtures/make_embedding_reference.py). The model files come from the
// hub-style cache named by HALVANE_TEST_MODEL_DIR (tests/support/prepare_model.py);
// the tests skip when it is not set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "embedding/bert_backend.h"
#include "embedding/bert_isa.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"
#include "support/model_skip.h"

namespace halvane {

// Failure messages name the instruction set of a parameterised case.
static void PrintTo(EmbedIsa isa, std::ostream* os) { *os << embed_isa_name(isa); }

namespace {

namespace fs = std::filesystem;

struct Case {
  std::string text;
  std::vector<std::uint32_t> ids;
  std::vector<float> vector;
};

std::optional<fs::path> model_dir() {
  const char* d = std::getenv("HALVANE_TEST_MODEL_DIR");
  if (d == nullptr || *d == '\0') return std::nullopt;
  const fs::path repo = fs::path(d) / "models--sentence-transformers--all-MiniLM-L6-v2";
  if (!fs::exists(repo / "refs" / "main")) return std::nullopt;
  return fs::path(d);
}

// Options that load the model from the test's cache, offline.
BertEmbedderOptions local_options(const fs::path& dir, unsigned threads = 0) {
  BertEmbedderOptions o;
  HubOptions hub;
  hub.cache_dir = dir;
  hub.offline = true;
  o.hub = hub;
  o.threads = threads;
  return o;
}

std::vector<Case> load_cases() {
  // CTest names the source tree; __FILE__ may be relative to the build
  // folder when the compiler cache rewrites paths.
  const char* src = std::getenv("HALVANE_SOURCE_DIR");
  const fs::path tests = src != nullptr && *src != '\0' ? fs::path(src) / "tests"
                                                        : fs::path(__FILE__).parent_path().parent_path();
  const fs::path path = tests / "fixtures" / "embedding_reference.json";
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = parse_json(ss.str());
  std::vector<Case> out;
  if (!doc) return out;
  const JsonValue* cases = doc->find("cases");
  if (cases == nullptr || !cases->is_array()) return out;
  for (const JsonValue& c : *cases->as_array()) {
    Case k;
    k.text = *c.find("text")->as_string();
    for (const JsonValue& id : *c.find("ids")->as_array()) k.ids.push_back(static_cast<std::uint32_t>(*id.as_u64()));
    for (const JsonValue& x : *c.find("vector")->as_array()) k.vector.push_back(static_cast<float>(*x.as_f64()));
    out.push_back(std::move(k));
  }
  return out;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double{a[i]} * b[i];
    na += double{a[i]} * a[i];
    nb += double{b[i]} * b[i];
  }
  return dot / std::sqrt(na * nb);
}

class BertEmbedderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cases_ = new std::vector<Case>(load_cases());
    auto dir = model_dir();
    if (!dir) return;
    auto e = BertEmbedder::create(local_options(*dir));
    if (!e) {
      error_ = new std::string(e.error().message());
      return;
    }
    embedder_ = new std::shared_ptr<BertEmbedder>(*e);
  }
  static void TearDownTestSuite() {
    delete embedder_;
    delete cases_;
    delete error_;
    embedder_ = nullptr;
    cases_ = nullptr;
    error_ = nullptr;
  }
  void SetUp() override {
    if (error_ != nullptr) FAIL() << "model files present but construction failed: " << *error_;
    if (embedder_ == nullptr) HALVANE_SKIP_WITHOUT_MODEL();
    ASSERT_GE(cases_->size(), 20u) << "reference fixture missing or damaged";
  }
  const BertEmbedder& model() { return **embedder_; }

  static std::shared_ptr<BertEmbedder>* embedder_;
  static std::vector<Case>* cases_;
  static std::string* error_;
};

std::shared_ptr<BertEmbedder>* BertEmbedderTest::embedder_ = nullptr;
std::vector<Case>* BertEmbedderTest::cases_ = nullptr;
std::string* BertEmbedderTest::error_ = nullptr;

TEST_F(BertEmbedderTest, TokenIdsMatchTheReferenceTokenizer) {
  for (const Case& c : *cases_) {
    auto enc = model().tokenize(c.text);
    ASSERT_TRUE(enc.has_value()) << c.text << ": " << enc.error().message();
    EXPECT_EQ(enc->ids, c.ids) << c.text;
    EXPECT_EQ(enc->attention_mask, std::vector<std::uint32_t>(c.ids.size(), 1u));
  }
}

TEST_F(BertEmbedderTest, VectorsMatchTheReferenceModel) {
  for (const Case& c : *cases_) {
    auto v = model().embed(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    ASSERT_EQ(v->size(), 384u);
    EXPECT_GE(cosine(*v, c.vector), 0.9999) << c.text;
    double norm = 0;
    for (float x : *v) norm += double{x} * x;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5) << c.text;
  }
}

TEST_F(BertEmbedderTest, SurroundingWhiteSpaceIsIgnored) {
  auto a = model().embed(" hello ");
  auto b = model().embed("hello");
  auto c = model().embed("\u3000\t hello\n\u00a0");
  ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*c, *b);
}

TEST_F(BertEmbedderTest, BlankTextFailsWithoutTouchingTheModel) {
  for (const char* text : {"", " ", " \t\n\r ", "\u2003\u3000"}) {
    auto v = model().embed(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().kind(), EmbeddingError::EmptyText);
    EXPECT_EQ(v.error().message(), "empty text cannot be embedded");
  }
}

TEST_F(BertEmbedderTest, TextBeyond512TokensEmbedsItsBeginning) {
  const Case* longest = nullptr;
  for (const Case& c : *cases_) {
    if (c.ids.size() == 512) longest = &c;
  }
  ASSERT_NE(longest, nullptr) << "fixture needs a text that reaches 512 tokens";
  std::string huge = longest->text;
  for (int i = 0; i < 5; ++i) huge += " and then something else entirely " + std::to_string(i) + " " + longest->text;
  auto enc = model().tokenize(huge);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->ids.size(), 512u);
  EXPECT_EQ(enc->ids, longest->ids);
  auto v = model().embed(huge);
  auto w = model().embed(longest->text);
  ASSERT_TRUE(v.has_value() && w.has_value());
  EXPECT_EQ(*v, *w);
  EXPECT_GE(cosine(*v, longest->vector), 0.9999);
}

TEST_F(BertEmbedderTest, TwoThreadsEmbeddingAtOnceBothSucceed) {
  const std::string t1 = (*cases_)[3].text;
  const std::string t2 = (*cases_)[8].text;
  const auto want1 = model().embed(t1);
  const auto want2 = model().embed(t2);
  ASSERT_TRUE(want1.has_value() && want2.has_value());
  std::vector<float> got1, got2;
  bool ok1 = true, ok2 = true;
  std::thread a([&] {
    for (int i = 0; i < 5; ++i) {
      auto r = model().embed(t1);
      ok1 = ok1 && r.has_value() && *r == *want1;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 5; ++i) {
      auto r = model().embed(t2);
      ok2 = ok2 && r.has_value() && *r == *want2;
    }
  });
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

// Every fixture text, with blank and over-long ones mixed in, embedded in
// one batched call: each result is the text's own vector (within rounding of
// the packed pass) and failures stay with their texts.
TEST_F(BertEmbedderTest, BatchedVectorsEqualSingleOnes) {
  std::vector<std::string> texts;
  for (int round = 0; round < 2; ++round) {  // repeats included
    for (const Case& c : *cases_) texts.push_back(c.text);
  }
  texts.insert(texts.begin() + 3, " \t ");
  std::string over;
  for (int i = 0; i < 60; ++i) over += (*cases_)[4].text + " ";
  texts.push_back(over);  // cut to 512 tokens
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::size_t tokens = 0;
  for (const std::string& t : texts) {
    if (auto enc = model().tokenize(t)) tokens += enc->ids.size();
  }
  ASSERT_GT(tokens, BertEmbedder::kBatchTokens) << "the batch should need more than one pass";

  const auto got = model().embed_batch(views);
  ASSERT_EQ(got.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto want = model().embed(texts[i]);
    ASSERT_EQ(got[i].has_value(), want.has_value()) << i;
    if (!want) {
      EXPECT_EQ(got[i].error().kind(), want.error().kind()) << i;
      continue;
    }
    EXPECT_GE(cosine(*got[i], *want), 1.0 - 1e-5) << texts[i];
  }
  EXPECT_FALSE(got[3].has_value());
  EXPECT_TRUE(model().embed_batch({}).empty());
}

// One thread (no pool at all) and far more threads than a short text gives
// work for: the same vectors, single and batched.
TEST_F(BertEmbedderTest, ThreadCountsFromOneToMoreThanTheWork) {
  for (unsigned threads : {1u, 3u, 16u}) {
    auto e = BertEmbedder::create(local_options(*model_dir(), threads));
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ((*e)->threads(), threads);
    std::vector<std::string_view> views;
    for (const Case& c : *cases_) views.push_back(c.text);
    const auto batched = (*e)->embed_batch(views);
    for (std::size_t i = 0; i < cases_->size(); ++i) {
      const Case& c = (*cases_)[i];
      auto v = (*e)->embed(c.text);
      ASSERT_TRUE(v.has_value() && batched[i].has_value()) << threads << ": " << c.text;
      EXPECT_GE(cosine(*v, c.vector), 0.9999) << threads << " threads: " << c.text;
      EXPECT_GE(cosine(*batched[i], *v), 1.0 - 1e-5) << threads << " threads: " << c.text;
    }
  }
}

// The reference vectors on every instruction set this CPU runs (a case above
// it skips, named by its instruction set), at 1 and at 8 threads: the same
// fidelity on each path, and the thread count changes nothing beyond
// rounding. The 1-thread run takes the set from the options, the 8-thread
// run from HALVANE_EMBED_ISA.
class BertEmbedderIsaTest : public BertEmbedderTest, public ::testing::WithParamInterface<EmbedIsa> {};

TEST_P(BertEmbedderIsaTest, VectorsMatchTheReferenceAtOneAndEightThreads) {
  const EmbedIsa isa = GetParam();
  if (isa > cpu_embed_isa()) {
    GTEST_SKIP() << "needs " << embed_isa_name(isa) << "; this CPU has " << embed_isa_name(cpu_embed_isa());
  }
  const char* old = std::getenv(kEmbedIsaVariable);
  const std::string saved = old ? old : "";
  std::vector<std::vector<float>> one_thread;
  // A text of about a hundred tokens, whose products at 8 threads are cut
  // by rows as well as by panels.
  std::string long_text;
  for (int i = 0; i < 9; ++i) long_text += "The agent noted that replica " + std::to_string(i) + " restarted under load. ";
  std::vector<float> long_one_thread;
  for (unsigned threads : {1u, 8u}) {
    BertEmbedderOptions o = local_options(*model_dir(), threads);
    if (threads == 1) {
      o.isa = isa;
    } else {
      ::setenv(kEmbedIsaVariable, std::string(embed_isa_name(isa)).c_str(), 1);
    }
    auto e = BertEmbedder::create(o);
    if (old) {
      ::setenv(kEmbedIsaVariable, saved.c_str(), 1);
    } else {
      ::unsetenv(kEmbedIsaVariable);
    }
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ((*e)->isa(), isa) << threads;
    EXPECT_EQ((*e)->panels() != BertPanels::None, isa >= EmbedIsa::Avx2) << threads;
    EXPECT_EQ((*e)->tiled(), isa == EmbedIsa::Amx) << threads;
    double least = 1.0;
    for (std::size_t i = 0; i < cases_->size(); ++i) {
      const Case& c = (*cases_)[i];
      auto v = (*e)->embed(c.text);
      ASSERT_TRUE(v.has_value()) << c.text;
      least = std::min(least, cosine(*v, c.vector));
      EXPECT_GE(cosine(*v, c.vector), 0.9999) << threads << " threads: " << c.text;
      if (threads == 1) {
        one_thread.push_back(std::move(*v));
      } else if (isa >= EmbedIsa::Avx2) {
        // Each output of the vector kernels is one sum in one order, however
        // the work is split.
        EXPECT_EQ(*v, one_thread[i]) << c.text;
      } else {
        EXPECT_GE(cosine(*v, one_thread[i]), 1.0 - 1e-6) << c.text;
      }
    }
    auto long_v = (*e)->embed(long_text);
    ASSERT_TRUE(long_v.has_value());
    ASSERT_GE((*e)->tokenize(long_text)->ids.size(), 90u);
    if (threads == 1) {
      long_one_thread = std::move(*long_v);
    } else if (isa >= EmbedIsa::Avx2) {
      EXPECT_EQ(*long_v, long_one_thread);
    } else {
      EXPECT_GE(cosine(*long_v, long_one_thread), 1.0 - 1e-6);
    }
    RecordProperty("least_cosine_to_reference_" + std::to_string(threads) + "_threads", std::to_string(least));
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, BertEmbedderIsaTest,
                         ::testing::Values(EmbedIsa::Portable, EmbedIsa::Avx2, EmbedIsa::Avx512, EmbedIsa::Amx),
                         [](const ::testing::TestParamInfo<EmbedIsa>& info) {
                           return std::string(embed_isa_name(info.param));
                         });

TEST_F(BertEmbedderTest, FastAndPortableKernelsGiveTheSameHiddenStates) {
  // The packed vector products and attention against OpenBLAS, on the real
  // weights: texts of one token row tile, of several, and all of them in one
  // batch (rows of different sequences share row tiles there).
  const fs::path repo = *model_dir() / "models--sentence-transformers--all-MiniLM-L6-v2";
  std::ifstream ref(repo / "refs" / "main");
  std::string rev;
  ref >> rev;
  const fs::path snap = repo / "snapshots" / rev;
  std::ifstream cin(snap / "config.json");
  std::stringstream cs;
  cs << cin.rdbuf();
  auto config = parse_bert_config(cs.str());
  ASSERT_TRUE(config.has_value()) << config.error();
  auto file = SafetensorsFile::open(snap / "model.safetensors");
  ASSERT_TRUE(file.has_value()) << file.error();
  std::shared_ptr<const SafetensorsFile> weights(std::move(*file));
  auto fast = BertModel::build(weights, *config, 3, BertKernels::Fastest, cpu_embed_isa());
  auto portable = BertModel::build(weights, *config, 2, BertKernels::Portable);
  ASSERT_TRUE(fast.has_value() && portable.has_value());
  if (PackedLinear::supported(cpu_embed_isa())) {
    EXPECT_NE((*fast)->panels(), BertPanels::None);
  }
  EXPECT_EQ((*portable)->panels(), BertPanels::None);

  std::vector<Encoding> encs;
  for (const char* text : {"hello", "The quick brown fox jumps over the lazy dog.",
                           "The agent reviewed the deployment of the billing service on Tuesday and recorded that the "
                           "p99 latency rose from 180 to 420 milliseconds after the cache was resized, and rolled "
                           "back the change; follow-up: compare heap profiles before and after."}) {
    auto enc = model().tokenize(text);
    ASSERT_TRUE(enc.has_value());
    encs.push_back(std::move(*enc));
  }
  std::vector<std::vector<std::uint32_t>> types;
  std::vector<BertSequence> all;
  for (const Encoding& e : encs) types.emplace_back(e.ids.size(), 0u);
  for (std::size_t i = 0; i < encs.size(); ++i) all.push_back({encs[i].ids, types[i], encs[i].attention_mask});
  auto compare = [&](std::span<const BertSequence> seqs, const std::string& what) {
    BertWorkspace wa, wb;
    std::vector<float> a, b;
    ASSERT_TRUE((*fast)->forward_batch(seqs, wa, a).has_value()) << what;
    ASSERT_TRUE((*portable)->forward_batch(seqs, wb, b).has_value()) << what;
    ASSERT_EQ(a.size(), b.size()) << what;
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double{a[i]} - b[i]));
    EXPECT_LT(worst, 1e-4) << what;  // about 3e-6 seen
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    compare(std::span<const BertSequence>(&all[i], 1), "text " + std::to_string(i));
  }
  compare(all, "batch");
}

// Where tile units run the products (split bfloat16), the embeddings stay
// those of the fp32 vector kernels: texts of every length up to the limit,
// accents, CJK, emoji and punctuation, single and batched.
TEST_F(BertEmbedderTest, TiledProductsKeepTheFp32Embeddings) {
  if (!TiledLinear::supported()) GTEST_SKIP() << "needs amx (tile matrix units); this CPU has none";
  auto make = [&](BertKernels kernels) {
    BertEmbedderOptions o = local_options(*model_dir(), 3);
    o.kernels = kernels;
    return BertEmbedder::create(o);
  };
  auto tiled = make(BertKernels::Fastest);
  auto vec = make(BertKernels::Vector);
  ASSERT_TRUE(tiled.has_value() && vec.has_value());
  ASSERT_TRUE((*tiled)->tiled());
  ASSERT_FALSE((*vec)->tiled());
  static const char* const kWords[] = {"the", "agent", "deployment", "latency", "évaluation", "Straße", "東京",
                                       "数据库", "p99", "14:20", "😀", "don't", "https://example.org/x?y=1", "42",
                                       "antidisestablishmentarianism", "—", "(rolled", "back)", "cache", "ÜBER"};
  std::vector<std::string> texts;
  std::uint64_t state = 12345;
  for (int i = 0; i < 120; ++i) {
    const std::size_t words = i == 0 ? 600 : 1 + i * 7 % 90;  // the first is cut at 512 tokens
    std::string t;
    for (std::size_t w = 0; w < words; ++w) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      t += (w ? " " : "") + std::string(kWords[(state >> 33) % std::size(kWords)]);
    }
    texts.push_back(std::move(t));
  }
  std::vector<std::string_view> views(texts.begin(), texts.end());
  const auto a = (*tiled)->embed_batch(views);
  const auto b = (*vec)->embed_batch(views);
  double least = 1.0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(a[i].has_value() && b[i].has_value()) << i;
    least = std::min(least, cosine(*a[i], *b[i]));
    if (i % 10 == 0) {
      auto one = (*tiled)->embed(texts[i]);
      ASSERT_TRUE(one.has_value());
      EXPECT_GE(cosine(*one, *b[i]), 0.99999) << texts[i];
    }
  }
  EXPECT_GE(least, 0.99999);  // about 0.9999994 seen; plain bfloat16 gives 0.99997
  // And the reference model's vectors, as closely as the fp32 kernels.
  double least_ref_tiled = 1.0, least_ref_vec = 1.0;
  for (const Case& c : *cases_) {
    auto t = (*tiled)->embed(c.text);
    auto v = (*vec)->embed(c.text);
    ASSERT_TRUE(t.has_value() && v.has_value()) << c.text;
    least_ref_tiled = std::min(least_ref_tiled, cosine(*t, c.vector));
    least_ref_vec = std::min(least_ref_vec, cosine(*v, c.vector));
  }
  EXPECT_GE(least_ref_tiled, 0.9999);
  EXPECT_GE(least_ref_tiled, least_ref_vec - 1e-6);
  RecordProperty("least_cosine_tiled_vs_fp32", std::to_string(least));
  RecordProperty("least_cosine_to_reference_tiled", std::to_string(least_ref_tiled));
  RecordProperty("least_cosine_to_reference_fp32", std::to_string(least_ref_vec));
  if (std::getenv("HALVANE_PRINT_FIDELITY")) {
    std::printf("1 - least cosine: tiled vs fp32 %.3g; to the reference: tiled %.3g, fp32 %.3g\n", 1 - least,
                1 - least_ref_tiled, 1 - least_ref_vec);
  }
}

// The packed products are mapped from "model.panels" beside the weights: made
// by the first load, reused by the next, rebuilt when damaged; an unwritable
// folder leaves the portable products. The weights are linked into a folder
// of the test's own, as in a hub snapshot.
TEST_F(BertEmbedderTest, PanelsFileIsMadeOnceVerifiedAndRebuilt) {
  if (!PackedLinear::supported(cpu_embed_isa())) GTEST_SKIP() << "needs avx2; this CPU has neither it nor avx512";
  const fs::path repo = *model_dir() / "models--sentence-transformers--all-MiniLM-L6-v2";
  std::ifstream ref(repo / "refs" / "main");
  std::string rev;
  ref >> rev;
  const fs::path snap = repo / "snapshots" / rev;
  test::TempDir dir;
  const fs::path weights = dir.path() / "model.safetensors";
  fs::create_symlink(fs::absolute(snap / "model.safetensors"), weights);
  const fs::path panels = dir.path() / "model.panels";

  auto load = [&](BertPanels want, const std::string& what) {
    auto e = BertEmbedder::from_files(snap / "config.json", snap / "tokenizer.json", weights, 2, BertKernels::Fastest,
                                      cpu_embed_isa());
    ASSERT_TRUE(e.has_value()) << what << ": " << e.error().message();
    EXPECT_EQ((*e)->panels(), want) << what;
    for (const Case& c : *cases_) {
      auto v = (*e)->embed(c.text);
      ASSERT_TRUE(v.has_value()) << what << ": " << c.text;
      EXPECT_GE(cosine(*v, c.vector), 0.9999) << what << ": " << c.text;
    }
  };
  auto no_temporaries = [&](const std::string& what) {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << what << ": " << entry.path();
    }
  };
  auto bytes = [&] {
    std::ifstream in(panels, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // A temporary left by a build whose process died (no such pid) is
  // cleared by the next build.
  std::ofstream(dir.path() / "model.panels.tmp.999999999.0") << "half";
  load(BertPanels::Built, "first load");
  no_temporaries("first load");
  ASSERT_TRUE(fs::exists(panels));
  const std::string made = bytes();
  auto inode = [&] {
    struct stat st {};
    ::stat(panels.c_str(), &st);
    return st.st_ino;
  };
  const auto first = inode();
  load(BertPanels::Reused, "second load");
  EXPECT_EQ(inode(), first) << "the second load replaced the file";
  no_temporaries("reused");

  // One flipped byte in the header (the source hash), in the body, and a
  // cut-short file: each is noticed, rebuilt to the same bytes, then reused.
  struct Damage {
    const char* what;
    std::size_t at;  // byte to flip; npos: drop the last 64 bytes
  };
  for (const Damage& d : {Damage{"header byte", 33}, Damage{"body byte", 4096 + 1000},
                          Damage{"body end", made.size() - 5}, Damage{"truncated", std::string::npos}}) {
    std::string bad = made;
    if (d.at == std::string::npos) {
      bad.resize(bad.size() - 64);
    } else {
      bad[d.at] = static_cast<char>(bad[d.at] ^ 0x10);
    }
    {
      std::ofstream out(panels, std::ios::binary | std::ios::trunc);
      out << bad;
    }
    load(BertPanels::Built, d.what);
    EXPECT_TRUE(bytes() == made) << d.what << ": the rebuilt file differs";
    load(BertPanels::Reused, std::string(d.what) + ", then");
  }
  no_temporaries("rebuilt");

  // A folder that takes no writes: the portable products, no file left.
  fs::remove(panels);
  test::FaultFs disk(dir.path());
  disk.fail(test::FaultFs::Op::Write, "model.panels", EROFS, -1);
  {
    ScopedFileSystem installed(disk);
    load(BertPanels::None, "unwritable folder");
  }
  EXPECT_FALSE(fs::exists(panels));
  no_temporaries("unwritable");
}

TEST_F(BertEmbedderTest, IdentityAndDimension) {
  EXPECT_EQ(model().model_id(), "local:sentence-transformers/all-MiniLM-L6-v2");
  EXPECT_EQ(model().dimension(), 384u);
}

TEST_F(BertEmbedderTest, DefaultConstructionReadsTheCacheNamedByTheEnvironment) {
  const char* saved_cache = std::getenv("HF_HUB_CACHE");
  const char* saved_offline = std::getenv("HF_HUB_OFFLINE");
  const std::string keep_cache = saved_cache ? saved_cache : "";
  const std::string keep_offline = saved_offline ? saved_offline : "";
  ::setenv("HF_HUB_CACHE", std::getenv("HALVANE_TEST_MODEL_DIR"), 1);
  ::setenv("HF_HUB_OFFLINE", "1", 1);
  auto e = BertEmbedder::create();
  if (saved_cache) ::setenv("HF_HUB_CACHE", keep_cache.c_str(), 1); else ::unsetenv("HF_HUB_CACHE");
  if (saved_offline) ::setenv("HF_HUB_OFFLINE", keep_offline.c_str(), 1); else ::unsetenv("HF_HUB_OFFLINE");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(*(*e)->embed("hello"), *model().embed("hello"));
}

}  // namespace
}  // namespace halvane
