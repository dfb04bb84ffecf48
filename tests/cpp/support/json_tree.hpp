#pragma once
// A JSON text parsed into a tree that keeps every object's members in text
// order and every number's literal, for tests that check key orders, value
// forms and digits of written texts. Fails the test on malformed input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serialize/json_read/cursor.hpp"
#include "serialize/json_read/record.hpp"

namespace vostrel::test {

struct JsonNode {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool flag = false;
  std::string text;  // a number's literal or a string's decoded text
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;

  bool is_null() const { return kind == Kind::Null; }
  double number() const { return std::strtod(text.c_str(), nullptr); }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto& [name, v] : members) k.push_back(name);
    return k;
  }
  // The member's value; fails the test when absent.
  const JsonNode& operator[](std::string_view key) const {
    for (const auto& [name, v] : members)
      if (name == key) return v;
    ADD_FAILURE() << "no member " << key;
    static const JsonNode none;
    return none;
  }
  const JsonNode& operator[](std::size_t i) const { return items.at(i); }
};

namespace detail {

inline Result<JsonNode> read_node(JsonCursor& c) {
  JsonNode n;
  const int b = c.peek();
  if (b == '{') {
    n.kind = JsonNode::Kind::Object;
    VOSTREL_CHECK(c.open_container());
    if (c.peek() != '}') {
      for (;;) {
        std::string key(VOSTREL_TRY(c.read_string_token()));
        if (c.peek() != ':') return fail(c.error_here("expected `:`"));
        c.bump();
        n.members.emplace_back(std::move(key), VOSTREL_TRY(read_node(c)));
        const int s = c.peek();
        if (s == '}') break;
        if (s != ',') return fail(c.error_here("expected `,` or `}`"));
        c.bump();
        c.peek();
      }
    }
    c.close_container();
  } else if (b == '[') {
    n.kind = JsonNode::Kind::Array;
    VOSTREL_CHECK(c.open_container());
    if (c.peek() != ']') {
      do {
        n.items.push_back(VOSTREL_TRY(read_node(c)));
      } while (VOSTREL_TRY(next_list_element(c)));
    }
    c.close_container();
  } else if (b == '"') {
    n.kind = JsonNode::Kind::String;
    n.text = std::string(VOSTREL_TRY(c.read_string_token()));
  } else if (b == 'n') {
    VOSTREL_CHECK(c.expect_ident("null"));
  } else if (b == 't' || b == 'f') {
    n.kind = JsonNode::Kind::Bool;
    n.flag = VOSTREL_TRY(c.read_bool_literal());
  } else {
    n.kind = JsonNode::Kind::Number;
    n.text = std::string(VOSTREL_TRY(c.read_number_token()).text);
  }
  return n;
}

}  // namespace detail

inline JsonNode parse_json_tree(std::string_view text) {
  auto r = read_json_text(text, detail::read_node);
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().message);
  return r ? std::move(*r) : JsonNode{};
}

}  // namespace vostrel::test
