#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvar {

// One node of a YAML document: what the configuration reads of it.
struct YamlNode {
  enum class Kind { null, scalar, sequence, mapping };
  Kind kind = Kind::null;
  // The tag as the parser reports it: "?" for a plain scalar, "!" for a
  // quoted or block one, else the resolved tag ("tag:yaml.org,2002:str").
  std::string tag;
  std::string scalar;
  // A mapping's key and value pairs in the order of the text, repeated keys
  // included; a sequence's items have no key (nullptr).
  std::vector<std::pair<const YamlNode*, const YamlNode*>> entries;
};

// The first document of a YAML text as a tree of YamlNodes, built from the
// events of yaml-cpp's parser. yaml-cpp's own node tree takes several times
// as long to build as the parse, and five times the memory, which shows with
// configurations of hundreds of thousands of hosts. An alias is the node it
// names, shared.
class YamlDocument {
 public:
  // Parses every document of the text, as yaml-cpp's loader does (an error
  // in a later document fails too: YAML::Exception), and keeps the first.
  explicit YamlDocument(std::string_view text);
  // Nodes point at each other: a copy would point into the original.
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  // The root of the first document; nullptr when the text holds none.
  const YamlNode* root() const { return root_; }

 private:
  class Builder;

  std::deque<YamlNode> nodes_;  // a deque never moves what it holds
  const YamlNode* root_ = nullptr;
};

}  // namespace tolvar
