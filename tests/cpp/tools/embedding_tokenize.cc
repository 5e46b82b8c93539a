// Encodes texts with the embedding tokenizer, for Python tests that compare
// token ids with another implementation.
//
//   embedding_tokenize TOKENIZER_JSON < texts
//
// Each input line is one JSON string; each output line is the ids of that
// text (special tokens added, truncated to 512 tokens) separated by blanks,
// or "ERROR <message>".
#include <iostream>
#include <string>

#include "core/json.h"
#include "embedding/tokenizer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: embedding_tokenize TOKENIZER_JSON < texts\n";
    return 2;
  }
  auto tok = halvane::Tokenizer::from_file(argv[1]);
  if (!tok) {
    std::cerr << "cannot load tokenizer: " << tok.error() << "\n";
    return 1;
  }
  halvane::TruncationParams trunc;
  trunc.max_length = 512;
  if (auto r = (*tok)->set_truncation(trunc); !r) {
    std::cerr << r.error() << "\n";
    return 1;
  }
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    auto v = halvane::parse_json(line);
    out.clear();
    if (!v || !v->is_string()) {
      out = "ERROR input line is not a JSON string";
    } else if (auto enc = (*tok)->encode(*v->as_string(), true); !enc) {
      out = "ERROR " + enc.error();
    } else {
      for (std::size_t i = 0; i < enc->ids.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += std::to_string(enc->ids[i]);
      }
    }
    out.push_back('\n');
    std::cout << out;
  }
  return 0;
}
