#include "recipespec/internal/yaml_tree.h"

#include <exception>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "core/utf8.h"

namespace hv::recipespec::internal {

namespace {

// Thrown from inside the event callbacks to stop the parser; caught in Next.
struct TreeError {
  int line;
  std::string what;
};

class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(YamlDocument* doc) : doc_(doc) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode* n = Add(mark, YamlNode::Kind::kNull, "?");
    Finish(n, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // An anchor is known only once its node is complete, so an alias inside
    // the node it names (a cycle) ends up here too.
    if (it == anchors_.end())
      throw TreeError{mark.line + 1, "alias refers to an unfinished or unknown anchor"};
    Attach(it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Texts are Unicode; bytes that are not UTF-8, or escapes of lone
    // surrogates, would only fail later and further away (JSON, logs).
    if (!hv::ValidUtf8(value)) throw TreeError{mark.line + 1, "invalid UTF-8 in a scalar"};
    YamlNode* n = Add(mark, YamlNode::Kind::kScalar, tag);
    n->value = value;
    Finish(n, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back({Add(mark, YamlNode::Kind::kSequence, tag), anchor});
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back({Add(mark, YamlNode::Kind::kMapping, tag), anchor});
  }
  void OnMapEnd() override { Close(); }

 private:
  YamlNode* Add(const YAML::Mark& mark, YamlNode::Kind kind, const std::string& tag) {
    YamlNode& n = doc_->arena.emplace_back();
    n.kind = kind;
    n.tag = tag;
    n.line = mark.line + 1;
    Attach(&n);
    return &n;
  }

  void Attach(const YamlNode* n) {
    if (open_.empty()) {
      doc_->root = n;
    } else {
      open_.back().node->children.push_back(n);
    }
  }

  void Finish(const YamlNode* n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
  }

  void Close() {
    if (open_.empty()) return;
    auto [n, anchor] = open_.back();
    open_.pop_back();
    Finish(n, anchor);
  }

  struct Open {
    YamlNode* node;
    YAML::anchor_t anchor;
  };
  YamlDocument* doc_;
  std::vector<Open> open_;
  std::map<YAML::anchor_t, const YamlNode*> anchors_;
};

std::string SyntaxError(int line, const std::string& what) {
  if (line <= 0) return "yaml: " + what;
  return fmt::format("yaml: line {}: {}", line, what);
}

}  // namespace

YamlStream::YamlStream(std::string_view data)
    : data_(data),
      in_(std::make_unique<std::istringstream>(data_)),
      parser_(std::make_unique<YAML::Parser>(*in_)) {}

YamlStream::~YamlStream() = default;

Result<bool> YamlStream::Next(YamlDocument* doc) {
  *doc = YamlDocument{};
  try {
    TreeBuilder builder(doc);
    return parser_->HandleNextDocument(builder);
  } catch (const TreeError& e) {
    return Error(SyntaxError(e.line, e.what));
  } catch (const YAML::Exception& e) {
    return Error(SyntaxError(e.mark.is_null() ? 0 : e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Error(SyntaxError(0, e.what()));
  }
}

}  // namespace hv::recipespec::internal
