#include "config/yaml_document.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <sstream>

namespace tolvar {

// Makes the nodes of the first document; the events of later documents are
// parsed (so that their errors count) and dropped.
class YamlDocument::Builder : public YAML::EventHandler {
 public:
  explicit Builder(YamlDocument& document) : document_(document) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    // yaml-cpp can report empty documents at one place without end (for a
    // text that starts with ", "); its own loader then fills the memory.
    if (document_started_ && mark.pos == last_document_start_) {
      throw YAML::ParserException(mark, "the parser makes no progress here");
    }
    document_started_ = true;
    last_document_start_ = mark.pos;
  }
  void OnDocumentEnd() override { first_done_ = true; }

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (YamlNode* node = make(YamlNode::Kind::null, {}, anchor)) complete(node);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (!first_done_) complete(anchors_.at(anchor));
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (YamlNode* node = make(YamlNode::Kind::scalar, tag, anchor)) {
      node->scalar = value;
      complete(node);
    }
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (YamlNode* node = make(YamlNode::Kind::sequence, tag, anchor)) open_.push_back({node});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (YamlNode* node = make(YamlNode::Kind::mapping, tag, anchor)) open_.push_back({node});
  }
  void OnMapEnd() override { close(); }

 private:
  // A collection being filled, and a mapping's key while its value comes.
  struct Open {
    YamlNode* node;
    const YamlNode* key = nullptr;
    bool has_key = false;
  };

  YamlNode* make(YamlNode::Kind kind, const std::string& tag, YAML::anchor_t anchor) {
    if (first_done_) return nullptr;
    YamlNode& node = document_.nodes_.emplace_back();
    node.kind = kind;
    node.tag = tag;
    // The parser numbers the anchors of a document from 1 in order; 0 is none.
    if (anchor != 0) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, nullptr);
      anchors_[anchor] = &node;
    }
    return &node;
  }

  void close() {
    if (first_done_) return;
    const YamlNode* node = open_.back().node;
    open_.pop_back();
    complete(node);
  }

  // A finished node goes into the collection around it, or is the root.
  void complete(const YamlNode* node) {
    if (open_.empty()) {
      document_.root_ = node;
      return;
    }
    Open& around = open_.back();
    if (around.node->kind == YamlNode::Kind::sequence) {
      around.node->entries.emplace_back(nullptr, node);
    } else if (!around.has_key) {
      around.key = node;
      around.has_key = true;
    } else {
      around.node->entries.emplace_back(around.key, node);
      around.has_key = false;
    }
  }

  YamlDocument& document_;
  std::vector<Open> open_;
  std::vector<const YamlNode*> anchors_;
  bool first_done_ = false;
  bool document_started_ = false;
  int last_document_start_ = 0;
};

YamlDocument::YamlDocument(std::string_view text) {
  std::istringstream stream{std::string(text)};
  YAML::Parser parser(stream);
  Builder builder(*this);
  while (parser.HandleNextDocument(builder)) {
  }
}

}  // namespace tolvar
