/*
 * Builds a BERT-style WordPiece tokenizer from a JSON definition and encodes text with it.
 * from_json() fills an Impl with vocabulary, added tokens, normalizer, compiled pre-tokenizer and
 * template, and refuses component types it does not implement. encode() cuts out added tokens,
 * normalizes the remaining text, splits it into words, maps these to ids, truncates, and lastly
 * wraps the result in the template's special tokens. Truncation relies on the limit having passed
 * set_truncation(), which in turn needs the template to be loaded first.
 */
#include "embedding/tokenizer.h"

#include <oniguruma.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/json.h"
#include "embedding/bert_unicode.h"

namespace halvane {

namespace {

// Together with std::equal_to<> this lets the vocabulary be searched with a string_view, without
// building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Decodes the next code point; false on invalid UTF-8.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& c) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // utf8proc_iterate returns the number of bytes consumed, or a negative code for a malformed
  // sequence. On failure i stays where it was, so a caller that loops on i has to stop or know
  // that its text is valid.
  if (n <= 0) return false;
  i += static_cast<std::size_t>(n);
  c = static_cast<char32_t>(cp);
  return true;
}

// Counts the bytes that are not of the form 10xxxxxx, that is, one lead byte per character. The
// text must be valid UTF-8 for the count to be right.
std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

// Works in passes whose order matters: cleaning and spacing first, then accent stripping, then
// lower case. Only the first pass can meet invalid UTF-8, since the later ones read text that this
// code or utf8proc has encoded.
struct BertNormalizer {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  std::optional<bool> strip_accents;
  bool lowercase = true;

  Expected<std::string, std::string> normalize(std::string_view in) const {
    std::string s;
    s.reserve(in.size() + 8);
    for (std::size_t i = 0; i < in.size();) {
      char32_t c;
      if (!next_code_point(in, i, c)) return unexpected(std::string("invalid UTF-8 in input"));
      if (clean_text) {
        // The control test comes before the white space test, so a character that both accept is
        // dropped and does not become a space.
        if (c == 0 || c == 0xFFFD || bert_is_control(c)) continue;
        if (bert_is_whitespace(c)) c = ' ';
      }
      if (handle_chinese_chars && bert_is_chinese_char(c)) {
        // The spaces make the pre-tokenizer treat the character as a word of its own: with X
        // standing for such a character, aXb becomes "a X b" and yields three words.
        s.push_back(' ');
        append_utf8(s, c);
        s.push_back(' ');
      } else {
        append_utf8(s, c);
      }
    }
    // An unset strip_accents follows lowercase, so a lowercasing normalizer also strips accents
    // unless the definition says otherwise.
    const bool strip = strip_accents.value_or(lowercase);
    if (!strip && !lowercase) return s;
    if (strip) {
      utf8proc_uint8_t* nfd = nullptr;
      // Canonical decomposition separates a letter from its accents, so that the loop below can
      // drop the marks: U+00E9 becomes e and U+0301, and only e is kept. The text is not composed
      // again afterwards, so other characters stay in decomposed form.
      const auto len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &nfd,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
      if (len < 0) return unexpected(std::string(utf8proc_errmsg(len)));
      std::string d(reinterpret_cast<const char*>(nfd), static_cast<std::size_t>(len));
      // utf8proc_map allocates the buffer with malloc and leaves it to the caller; it is copied
      // into d first.
      std::free(nfd);
      s.clear();
      for (std::size_t i = 0; i < d.size();) {
        char32_t c = 0;
        next_code_point(d, i, c);
        if (bert_is_nonspacing_mark(c)) continue;
        append_utf8(s, c);
      }
    }
    if (lowercase) {
      std::string l;
      l.reserve(s.size());
      for (std::size_t i = 0; i < s.size();) {
        char32_t c = 0;
        next_code_point(s, i, c);
        if (c == 0x130) {  // the one unconditional lower case of two characters
          l.push_back('i');
          append_utf8(l, 0x307);
        } else {
          append_utf8(l, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
      }
      s = std::move(l);
    }
    return s;
  }
};

// Splits on white space (dropped) and isolates every punctuation character:
// Unicode punctuation and the ASCII symbols !"#$%&'()*+,-./:;<=>?@[\]^_`{|}~.
class BertPreTokenizer {
 public:
  BertPreTokenizer() = default;
  // The object owns the compiled regex through a raw pointer, so a copy would free it twice.
  BertPreTokenizer(const BertPreTokenizer&) = delete;
  BertPreTokenizer& operator=(const BertPreTokenizer&) = delete;
  ~BertPreTokenizer() {
    if (re_ != nullptr) onig_free(re_);
  }
  Expected<void, std::string> compile() {
    // Oniguruma's initialization is process-wide, so it runs once however many tokenizers are
    // created, also from several threads.
    static std::once_flag once;
    std::call_once(once, [] {
      OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
      onig_initialize(encs, 1);
    });
    // Runs of characters that are neither white space nor punctuation, or
    // one punctuation character.
    const std::string punct = bert_punctuation_class();
    // The same class text serves both alternatives: what it keeps out of a run is matched alone by
    // the second one. White space matches neither, so the search steps over it. "don't stop" gives
    // don, ', t and stop.
    const std::string pattern = "[^\\p{White_Space}" + punct + "]+|" + punct;
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    int r = onig_new(&re_, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                     ONIG_SYNTAX_DEFAULT, &info);
    if (r != ONIG_NORMAL) {
      OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(msg, r, &info);
      // Keeps the destructor from freeing a regex that was never built.
      re_ = nullptr;
      return unexpected(std::string(reinterpret_cast<const char*>(msg)));
    }
    return {};
  }

  // Appends views into s to words, so s must outlive them. compile() must have succeeded before.
  // Empty text adds nothing, as the loop is never entered.
  Expected<void, std::string> split(std::string_view s, std::vector<std::string_view>& words) const {
    const auto* begin = reinterpret_cast<const OnigUChar*>(s.data());
    const auto* end = begin + s.size();
    OnigRegion* region = onig_region_new();
    const OnigUChar* at = begin;
    std::string error;
    while (at < end) {
      // The search starts at `at`, but the subject still starts at begin, so the region's offsets
      // count from begin and can be used on s directly.
      int r = onig_search(re_, begin, end, at, end, region, ONIG_OPTION_NONE);
      // No further match means that the rest is white space, which is a normal end; other negative
      // results are errors.
      if (r == ONIG_MISMATCH) break;
      if (r < 0) {
        OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(msg, r);
        error = reinterpret_cast<const char*>(msg);
        break;
      }
      const auto mb = static_cast<std::size_t>(region->beg[0]);
      const auto me = static_cast<std::size_t>(region->end[0]);
      if (me <= mb) break;  // the pattern never matches empty; stop rather than loop
      words.push_back(s.substr(mb, me - mb));
      at = begin + me;
    }
    // Errors leave the loop by break and not by return, so that the region is freed on that path
    // too.
    onig_region_free(region, 1);
    if (!error.empty()) return unexpected(error);
    return {};
  }

 private:
  OnigRegex re_ = nullptr;
};

struct WordPiece {
  Vocab vocab;
  std::vector<std::string> id_to_token;
  std::string unk_token = "[UNK]";
  std::uint32_t unk_id = 0;
  std::string prefix = "##";
  std::size_t max_input_chars_per_word = 100;

  // Takes the longest vocabulary entry at the current position, then continues behind it with the
  // prefix added. With un, ##aff and ##able in the vocabulary, "unaffable" becomes these three
  // pieces. It does not go back to try a shorter earlier piece when a later position fails. An
  // empty word adds no id.
  void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
    // The limit counts characters, not bytes, and a word of exactly that length is still split. It
    // also bounds the work, because the number of lookups can grow with the square of the word
    // length.
    if (count_code_points(word) > max_input_chars_per_word) {
      ids.push_back(unk_id);
      return;
    }
    // ids may already hold earlier words, so a failure must cut back only to this point.
    const std::size_t mark = ids.size();
    std::string candidate;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      bool found = false;
      while (start < end) {
        candidate.clear();
        if (start > 0) candidate += prefix;
        candidate.append(word.substr(start, end - start));
        auto it = vocab.find(std::string_view(candidate));
        if (it != vocab.end()) {
          ids.push_back(it->second);
          found = true;
          break;
        }
        // Step back one whole character.
        do {
          // Continuation bytes are skipped so that a candidate never ends inside a character. For
          // "aé", bytes 61 C3 A9, end goes from 3 past A9 to 1, leaving "a".
          --end;
        } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      if (!found) {
        // One unmatched position makes the whole word unknown: the pieces found so far are removed
        // and a single unk_id takes their place.
        ids.resize(mark);
        ids.push_back(unk_id);
        return;
      }
      start = end;
    }
  }
};

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool normalized = false;
};

// One piece of the post-processor's template for a single sequence.
struct TemplatePiece {
  // True for the place where the encoded text goes; ids and tokens then stay empty. Otherwise they
  // run in parallel, tokens[k] being the text of ids[k].
  bool is_sequence = false;
  std::vector<std::uint32_t> ids;  // special token ids
  std::vector<std::string> tokens;
  std::uint32_t type_id = 0;
};

std::string kind_text(const JsonValue& v) { return json_describe(v); }

// A null v means an absent field and gets its own message. Negative, fractional or oversized
// numbers are refused rather than narrowed: 4294967296 fails, 4294967295 passes.
Expected<std::uint32_t, std::string> read_u32(const JsonValue* v, std::string_view what) {
  if (v == nullptr) return unexpected("missing field `" + std::string(what) + "`");
  auto u = v->as_u64();
  if (!u || *u > UINT32_MAX) {
    return unexpected("invalid value " + kind_text(*v) + " for `" + std::string(what) + "`");
  }
  return static_cast<std::uint32_t>(*u);
}

Expected<std::string, std::string> read_string(const JsonValue* v, std::string_view what) {
  if (v == nullptr) return unexpected("missing field `" + std::string(what) + "`");
  const std::string* s = v->as_string();
  if (s == nullptr) {
    return unexpected("invalid type " + kind_text(*v) + " for `" + std::string(what) + "`, expected a string");
  }
  return *s;
}

// A value for which as_bool() gives nothing is treated like an absent one and yields the fallback,
// not an error.
bool read_bool_or(const JsonValue* v, bool fallback) {
  if (v == nullptr) return fallback;
  auto b = v->as_bool();
  return b ? *b : fallback;
}

}  // namespace

struct Tokenizer::Impl {
  std::vector<AddedToken> added;  // longest content first
  std::optional<BertNormalizer> normalizer;
  BertPreTokenizer pre_tokenizer;
  WordPiece model;
  std::vector<TemplatePiece> single;  // post-processor template for one sequence
  bool has_post_processor = false;

  // Splits `s` at the leftmost-longest occurrences of added tokens whose
  // `normalized` flag equals `normalized`; calls piece(text, id) for each part
  // (id set for an added token).
  template <class F>
  Expected<void, std::string> split_added(std::string_view s, bool normalized, F&& piece) const {
    // last marks the end of the previous match and i the position being tried, so the text between
    // them is still to be handed out as an ordinary part.
    std::size_t last = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      const AddedToken* match = nullptr;
      for (const AddedToken& t : added) {  // longest first: the first hit is the longest
        // Empty contents are skipped because they would match everywhere and never advance i.
        // compare() shortens its range at the end of s, so a token reaching past the end simply
        // fails to match.
        if (t.normalized == normalized && !t.content.empty() &&
            s.compare(i, t.content.size(), t.content) == 0) {
          match = &t;
          break;
        }
      }
      if (match == nullptr) {
        // Stepping by bytes is enough: a token that begins with a UTF-8 lead byte cannot match in
        // the middle of a character.
        ++i;
        continue;
      }
      // Text before the match goes out first to keep the pieces in order, and only if there is
      // any, so two adjacent tokens produce no empty part between them. An error from piece ends
      // the split at once.
      if (i > last) HV_TRY(piece(s.substr(last, i - last), std::optional<std::uint32_t>()));
      HV_TRY(piece(s.substr(i, match->content.size()), std::optional<std::uint32_t>(match->id)));
      i += match->content.size();
      last = i;
    }
    if (last < s.size()) HV_TRY(piece(s.substr(last), std::optional<std::uint32_t>()));
    return {};
  }

  Expected<void, std::string> encode_words(std::string_view normalized_text,
                                           std::vector<std::uint32_t>& ids) const {
    std::vector<std::string_view> words;
    HV_TRY(pre_tokenizer.split(normalized_text, words));
    for (std::string_view w : words) model.tokenize(w, ids);
    return {};
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
Tokenizer::~Tokenizer() = default;

Expected<std::unique_ptr<Tokenizer>, std::string> Tokenizer::from_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected("cannot open " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return unexpected("cannot read " + path.string());
  return from_json(ss.str());
}

// Reads the sections in the order their checks need: the unknown token after the vocabulary,
// truncation after the post-processor. Any error drops the half-built Impl and returns only the
// message.
Expected<std::unique_ptr<Tokenizer>, std::string> Tokenizer::from_json(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return unexpected(parsed.error().to_string());
  const JsonObject* root = parsed->as_object();
  if (root == nullptr) return unexpected(std::string("tokenizer definition is not a JSON object"));
  auto impl = std::make_unique<Impl>();

  // Model.
  const JsonValue* model = root->find("model");
  if (model == nullptr || !model->is_object()) return unexpected(std::string("missing field `model`"));
  HV_TRY_ASSIGN(std::string model_type, read_string(model->find("type"), "model.type"));
  if (model_type != "WordPiece") return unexpected("unsupported model type: " + model_type);
  const JsonValue* vocab = model->find("vocab");
  if (vocab == nullptr || !vocab->is_object()) return unexpected(std::string("missing field `vocab`"));
  WordPiece& wp = impl->model;
  wp.vocab.reserve(vocab->as_object()->size());
  for (const JsonMember& m : *vocab->as_object()) {
    HV_TRY_ASSIGN(std::uint32_t id, read_u32(&m.value, "vocab"));
    wp.vocab.emplace(m.key, id);
    if (id >= wp.id_to_token.size()) {
      // Checked before the resize, so that one huge id cannot demand a huge table. The table never
      // grows beyond 10,000,001 entries, so every id over the limit reaches this test.
      if (id > 10'000'000) return unexpected("vocabulary id " + std::to_string(id) + " too large");
      // Ids the vocabulary leaves out keep an empty string: ids 0 and 5 alone give six entries,
      // four of them empty.
      wp.id_to_token.resize(id + 1);
    }
    wp.id_to_token[id] = m.key;
  }
  if (const JsonValue* v = model->find("unk_token")) {
    HV_TRY_ASSIGN(wp.unk_token, read_string(v, "unk_token"));
  }
  if (const JsonValue* v = model->find("continuing_subword_prefix")) {
    HV_TRY_ASSIGN(wp.prefix, read_string(v, "continuing_subword_prefix"));
  }
  if (const JsonValue* v = model->find("max_input_chars_per_word")) {
    HV_TRY_ASSIGN(std::uint32_t n, read_u32(v, "max_input_chars_per_word"));
    wp.max_input_chars_per_word = n;
  }
  auto unk = wp.vocab.find(std::string_view(wp.unk_token));
  // tokenize() uses unk_id without a check, so a vocabulary lacking the unknown token is refused
  // here.
  if (unk == wp.vocab.end()) return unexpected("WordPiece error: Missing " + wp.unk_token + " token from the vocabulary");
  wp.unk_id = unk->second;

  // Added tokens.
  if (const JsonValue* added = root->find("added_tokens"); added != nullptr && !added->is_null()) {
    const JsonArray* arr = added->as_array();
    if (arr == nullptr) return unexpected(std::string("`added_tokens` is not an array"));
    for (const JsonValue& t : *arr) {
      if (!t.is_object()) return unexpected(std::string("invalid added token"));
      AddedToken a;
      HV_TRY_ASSIGN(a.content, read_string(t.find("content"), "content"));
      HV_TRY_ASSIGN(a.id, read_u32(t.find("id"), "id"));
      a.normalized = read_bool_or(t.find("normalized"), false);
      // split_added() compares literal text only and cannot honour word boundaries or absorb
      // neighbouring spaces, so such tokens are refused instead of being matched differently.
      if (read_bool_or(t.find("single_word"), false) || read_bool_or(t.find("lstrip"), false) ||
          read_bool_or(t.find("rstrip"), false)) {
        return unexpected("unsupported options on added token " + a.content);
      }
      impl->added.push_back(std::move(a));
    }
    // split_added() takes the first hit, so this order gives the longest match: of "<a>" and
    // "<a>b", the second must be tried first. Tokens of equal length keep their file order.
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });
  }

  // Normalizer.
  if (const JsonValue* n = root->find("normalizer"); n != nullptr && !n->is_null()) {
    HV_TRY_ASSIGN(std::string type, read_string(n->find("type"), "normalizer.type"));
    if (type != "BertNormalizer") return unexpected("unsupported normalizer type: " + type);
    BertNormalizer bn;
    bn.clean_text = read_bool_or(n->find("clean_text"), true);
    bn.handle_chinese_chars = read_bool_or(n->find("handle_chinese_chars"), true);
    // null is accepted and leaves the option unset, which differs from false: unset follows
    // lowercase, false keeps the accents.
    if (const JsonValue* sa = n->find("strip_accents"); sa != nullptr && !sa->is_null()) {
      auto b = sa->as_bool();
      if (!b) return unexpected(std::string("invalid `strip_accents`"));
      bn.strip_accents = *b;
    }
    bn.lowercase = read_bool_or(n->find("lowercase"), true);
    impl->normalizer = bn;
  }

  // Pre-tokenizer.
  const JsonValue* pre = root->find("pre_tokenizer");
  if (pre == nullptr || pre->is_null()) return unexpected(std::string("missing pre_tokenizer"));
  HV_TRY_ASSIGN(std::string pre_type, read_string(pre->find("type"), "pre_tokenizer.type"));
  if (pre_type != "BertPreTokenizer") return unexpected("unsupported pre_tokenizer type: " + pre_type);
  HV_TRY(impl->pre_tokenizer.compile());

  // Post-processor.
  if (const JsonValue* post = root->find("post_processor"); post != nullptr && !post->is_null()) {
    HV_TRY_ASSIGN(std::string type, read_string(post->find("type"), "post_processor.type"));
    impl->has_post_processor = true;
    if (type == "TemplateProcessing") {
      const JsonValue* single = post->find("single");
      const JsonValue* specials = post->find("special_tokens");
      if (single == nullptr || !single->is_array()) return unexpected(std::string("missing template `single`"));
      for (const JsonValue& p : *single->as_array()) {
        TemplatePiece piece;
        if (const JsonValue* st = p.find("SpecialToken")) {
          HV_TRY_ASSIGN(std::string id, read_string(st->find("id"), "SpecialToken.id"));
          HV_TRY_ASSIGN(piece.type_id, read_u32(st->find("type_id"), "type_id"));
          const JsonValue* spec = specials != nullptr ? specials->find(id) : nullptr;
          if (spec == nullptr) return unexpected("missing special token " + id + " in template");
          const JsonValue* ids = spec->find("ids");
          const JsonValue* toks = spec->find("tokens");
          // encode() uses one index for both lists, so unequal lengths are refused.
          if (ids == nullptr || !ids->is_array() || toks == nullptr || !toks->is_array() ||
              ids->as_array()->size() != toks->as_array()->size()) {
            return unexpected("invalid special token " + id);
          }
          for (std::size_t k = 0; k < ids->as_array()->size(); ++k) {
            HV_TRY_ASSIGN(std::uint32_t tid, read_u32(&(*ids->as_array())[k], "ids"));
            HV_TRY_ASSIGN(std::string tok, read_string(&(*toks->as_array())[k], "tokens"));
            piece.ids.push_back(tid);
            piece.tokens.push_back(std::move(tok));
          }
        } else if (const JsonValue* seq = p.find("Sequence")) {
          piece.is_sequence = true;
          HV_TRY_ASSIGN(piece.type_id, read_u32(seq->find("type_id"), "type_id"));
        } else {
          return unexpected(std::string("invalid template piece"));
        }
        impl->single.push_back(std::move(piece));
      }
    } else if (type == "BertProcessing") {
      // Reads a [text, id] pair into a special-token piece. Its type_id keeps the default 0, as
      // does that of the sequence piece below.
      auto pair = [&](std::string_view key, TemplatePiece& piece) -> Expected<void, std::string> {
        const JsonValue* v = post->find(key);
        if (v == nullptr || !v->is_array() || v->as_array()->size() != 2) {
          return unexpected("invalid `" + std::string(key) + "` of BertProcessing");
        }
        HV_TRY_ASSIGN(std::string tok, read_string(&(*v->as_array())[0], key));
        HV_TRY_ASSIGN(std::uint32_t id, read_u32(&(*v->as_array())[1], key));
        piece.tokens.push_back(std::move(tok));
        piece.ids.push_back(id);
        return {};
      };
      TemplatePiece cls, seq, sep;
      HV_TRY(pair("cls", cls));
      HV_TRY(pair("sep", sep));
      seq.is_sequence = true;
      impl->single = {std::move(cls), std::move(seq), std::move(sep)};
    } else {
      return unexpected("unsupported post_processor type: " + type);
    }
  }

  // Built before truncation is read, because set_truncation() counts the special tokens of the
  // template loaded above.
  std::unique_ptr<Tokenizer> tok(new Tokenizer(std::move(impl)));

  // Truncation as the file states it (callers usually replace it).
  if (const JsonValue* tr = root->find("truncation"); tr != nullptr && !tr->is_null()) {
    TruncationParams p;
    HV_TRY_ASSIGN(std::uint32_t max_len, read_u32(tr->find("max_length"), "max_length"));
    p.max_length = max_len;
    if (const JsonValue* st = tr->find("stride")) {
      HV_TRY_ASSIGN(std::uint32_t stride, read_u32(st, "stride"));
      p.stride = stride;
    }
    if (const JsonValue* s = tr->find("strategy")) {
      HV_TRY_ASSIGN(std::string name, read_string(s, "strategy"));
      if (name == "LongestFirst") p.strategy = TruncationParams::Strategy::LongestFirst;
      else if (name == "OnlyFirst") p.strategy = TruncationParams::Strategy::OnlyFirst;
      else if (name == "OnlySecond") p.strategy = TruncationParams::Strategy::OnlySecond;
      else return unexpected("unknown truncation strategy " + name);
    }
    if (const JsonValue* d = tr->find("direction")) {
      HV_TRY_ASSIGN(std::string name, read_string(d, "direction"));
      if (name == "Right") p.direction = TruncationParams::Direction::Right;
      else if (name == "Left") p.direction = TruncationParams::Direction::Left;
      else return unexpected("unknown truncation direction " + name);
    }
    HV_TRY(tok->set_truncation(p));
  }
  return tok;
}

// Counts ids, not pieces, since one special token may expand to several ids. Without a
// post-processor the template is empty and the result is 0.
std::size_t Tokenizer::num_special_tokens() const {
  std::size_t n = 0;
  for (const TemplatePiece& p : impl_->single) n += p.ids.size();
  return n;
}

// nullopt turns truncation off. On an error the earlier setting stays in force, as truncation_ is
// assigned only after the checks.
Expected<void, std::string> Tokenizer::set_truncation(std::optional<TruncationParams> params) {
  if (params) {
    // Must come first: it keeps the subtraction below, and the one in encode(), from wrapping
    // below zero. A limit equal to the number of special tokens passes and leaves no room for
    // text.
    if (params->max_length < num_special_tokens()) {
      return unexpected(std::string(
          "Truncation error: Specified max length is too low to respect the various constraints"));
    }
    // The stride is compared with the room left for text: a max_length of 512 with 2 special
    // tokens allows strides up to 509. Stride 0 is accepted even when that room is 0.
    if (params->stride >= params->max_length - num_special_tokens() && params->max_length > 0 &&
        params->stride != 0) {
      return unexpected(std::string("Truncation error: stride must be smaller than the max length"));
    }
  }
  truncation_ = params;
  return {};
}

// Searches the model vocabulary only; the list of added tokens is not consulted.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  auto it = impl_->model.vocab.find(token);
  if (it == impl_->model.vocab.end()) return std::nullopt;
  return it->second;
}

Expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const Impl& im = *impl_;
  std::vector<std::uint32_t> seq;
  // Added tokens matched on the raw text first; the rest is normalized,
  // split again on normalized added tokens, pre-tokenized and WordPiece'd.
  HV_TRY(im.split_added(text, false,
                        [&](std::string_view part, std::optional<std::uint32_t> id) -> Expected<void, std::string> {
                          if (id) {
                            // An added token found in the raw text goes straight to its id, so
                            // normalization cannot change it, for instance by lowercasing it.
                            seq.push_back(*id);
                            return {};
                          }
                          // Has to live until the inner split returns, since the parts and words
                          // taken from it are views into this string.
                          std::string normalized;
                          if (im.normalizer) {
                            HV_TRY_ASSIGN(normalized, im.normalizer->normalize(part));
                          } else {
                            normalized.assign(part);
                          }
                          return im.split_added(
                              normalized, true,
                              [&](std::string_view p2, std::optional<std::uint32_t> id2) -> Expected<void, std::string> {
                                if (id2) {
                                  seq.push_back(*id2);
                                  return {};
                                }
                                return im.encode_words(p2, seq);
                              });
                        }));

  if (truncation_) {
    // Room is reserved for special tokens only when they will be added, and the cut happens before
    // the template is applied, so they survive it. With max_length 8 and 2 special tokens, a
    // sequence of 10 ids keeps 6: the first six for Right, the last six for Left.
    const std::size_t added = add_special_tokens ? num_special_tokens() : 0;
    const std::size_t room = truncation_->max_length - added;
    if (seq.size() > room) {
      if (truncation_->direction == TruncationParams::Direction::Right) {
        seq.resize(room);
      } else {
        seq.erase(seq.begin(), seq.end() - static_cast<std::ptrdiff_t>(room));
      }
    }
  }

  Encoding enc;
  // Appends to all four lists at once, which keeps them the same length. An id beyond the
  // vocabulary table gets an empty token text.
  auto push = [&](std::uint32_t id, std::uint32_t type_id) {
    enc.ids.push_back(id);
    enc.type_ids.push_back(type_id);
    enc.attention_mask.push_back(1);
    enc.tokens.push_back(id < im.model.id_to_token.size() ? im.model.id_to_token[id] : std::string());
  };
  if (add_special_tokens && im.has_post_processor) {
    for (const TemplatePiece& p : im.single) {
      if (p.is_sequence) {
        for (std::uint32_t id : seq) push(id, p.type_id);
      } else {
        for (std::size_t k = 0; k < p.ids.size(); ++k) {
          push(p.ids[k], p.type_id);
          // Replaces the text that push() looked up with the one from the template, which also
          // holds when the vocabulary has no entry for the id.
          enc.tokens.back() = p.tokens[k];
        }
      }
    }
  } else {
    // Without a template, or when the caller wants no special tokens, the sequence stands alone
    // with type id 0.
    for (std::uint32_t id : seq) push(id, 0);
  }
  return enc;
}

}  // namespace halvane
