// A YAML document as a plain tree, built from yaml-cpp's event parser.
//
// yaml-cpp's own node loader quietly keeps duplicate keys and reads past the
// first document, and it lets an alias refer to the node that contains it;
// strict decoding needs to see all of that, so the decoder works on this tree
// instead. Nodes live in one arena owned by the document (no recursion when
// it is destroyed); an alias is a second pointer to the node it names.
#pragma once

#include <cstddef>
#include <deque>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace YAML {
class Parser;
}

namespace hv::recipespec::internal {

struct YamlNode {
  enum class Kind { kNull, kScalar, kSequence, kMapping };

  Kind kind = Kind::kNull;
  // yaml-cpp's tag text: "?" for a plain scalar or an untagged collection,
  // "!" for a quoted or block scalar, otherwise the resolved tag
  // ("tag:yaml.org,2002:str", "!custom").
  std::string tag;
  std::string value;  // scalars only
  int line = 0;       // from 1
  // Sequence items, or mapping keys and values alternating.
  std::vector<const YamlNode*> children;
};

struct YamlDocument {
  const YamlNode* root = nullptr;
  std::deque<YamlNode> arena;
};

// Reads the documents of one YAML stream one after another.
class YamlStream {
 public:
  explicit YamlStream(std::string_view data);
  ~YamlStream();
  YamlStream(const YamlStream&) = delete;
  YamlStream& operator=(const YamlStream&) = delete;

  // The next document into *doc; false at the end of the input. A syntax
  // error is returned as "yaml: line N: <what>".
  Result<bool> Next(YamlDocument* doc);

 private:
  std::string data_;
  std::unique_ptr<std::istream> in_;
  std::unique_ptr<YAML::Parser> parser_;
};

}  // namespace hv::recipespec::internal
